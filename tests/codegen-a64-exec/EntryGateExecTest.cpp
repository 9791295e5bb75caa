// The gates a code generation context places, entered for code in a later block of its executable
// memory: the code leaves through the exit gate, and an exception raised in a function it calls
// unwinds through it to the gate's caller.
#include "Vorn/AssemblyBuilderA64.h"
#include "Vorn/CodeGenContext.h"
#include "Vorn/EmitCommonA64.h"

#include "lua.h"
#include "lualib.h"
#include "lobject.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <stdexcept>

using namespace Vorn::CodeGen;
using namespace Vorn::CodeGen::A64;

namespace
{

using GateEntry = uint64_t (*)(lua_State* L, Proto* proto, uintptr_t target, NativeContext* context);

int calls = 0;
bool raising = false;

void calledFromNativeCode()
{
    calls++;
    if (raising)
        throw std::runtime_error("raised below native code");
}

} // namespace

TEST(EntryGateExecA64, CodeInALaterBlockRunsAndUnwindsInTheGatesFrame)
{
    // A block of one page holds the gates alone
    size_t page = size_t(sysconf(_SC_PAGESIZE));
    BaseCodeGenContext context(page, 16 * page, nullptr, nullptr);
    ASSERT_TRUE(initHeaderFunctions(context));

    AssemblyBuilderA64 build(nullptr, false, 0);
    build.adr(x9, (unsigned long long)uintptr_t(&calledFromNativeCode));
    build.ldr(x9, AddressA64(x9));
    build.blr(x9);
    build.mov(x0, 1);
    build.ldr(x1, AddressA64(regNativeContext, offsetof(NativeContext, gateExit)));
    build.br(x1);
    ASSERT_TRUE(build.finalize());

    CodeAllocationData stub = context.codeAllocator.allocate(
        build.data.data(), build.data.size(), reinterpret_cast<const uint8_t*>(build.code.data()), build.code.size() * sizeof(uint32_t));
    ASSERT_EQ(context.codeAllocator.blocks.size(), 2u);
    // 96 bytes of records, then the gate prologue's 28 bytes, rounded to 32
    EXPECT_EQ(stub.start, context.codeAllocator.blocks[1] + 128);

    lua_State* L = luaL_newstate();
    Proto proto = {};
    auto gateEntry = reinterpret_cast<GateEntry>(context.nativeContext.gateEntry);

    calls = 0;
    raising = false;
    EXPECT_EQ(gateEntry(L, &proto, uintptr_t(stub.codeStart), &context.nativeContext), 1u);
    EXPECT_EQ(calls, 1);

    raising = true;
    try
    {
        gateEntry(L, &proto, uintptr_t(stub.codeStart), &context.nativeContext);
        ADD_FAILURE() << "the exception did not reach the gate's caller";
    }
    catch (const std::runtime_error& error)
    {
        EXPECT_STREQ(error.what(), "raised below native code");
    }
    EXPECT_EQ(calls, 2);

    lua_close(L);
}
