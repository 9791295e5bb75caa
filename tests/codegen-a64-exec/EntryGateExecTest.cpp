// The arm64 gates run for code in a later block of a context's executable memory.
#include "../codegen-runtime/GateStubExec.h"

#include "Vorn/AssemblyBuilderA64.h"
#include "Vorn/EmitCommonA64.h"

#include <stddef.h>
#include <unistd.h>

using namespace Vorn::CodeGen;
using namespace Vorn::CodeGen::A64;

TEST(EntryGateExecA64, CodeInALaterBlockRunsAndUnwindsInTheGatesFrame)
{
    ASSERT_TRUE(isUnwindSupported());

    // A block of one page holds the gates alone
    size_t page = size_t(sysconf(_SC_PAGESIZE));
    BaseCodeGenContext context(page, 16 * page, nullptr, nullptr);
    ASSERT_TRUE(initHeaderFunctions(context));

    AssemblyBuilderA64 build(nullptr, false, 0);
    build.adr(x9, (unsigned long long)uintptr_t(&Vorn::Test::gateStubCallee));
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

    Vorn::Test::expectStubReturnsAndUnwinds(context, stub);
}
