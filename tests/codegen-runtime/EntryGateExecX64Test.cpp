// The x64 gates run on this machine for code in a later block of a context's executable memory.
#if defined(__x86_64__)

#include "GateStubExec.h"

#include "Vorn/AssemblyBuilderX64.h"
#include "Vorn/EmitCommonX64.h"

#include <stddef.h>
#include <unistd.h>

using namespace Vorn::CodeGen;
using namespace Vorn::CodeGen::X64;

TEST(EntryGateExecX64, CodeInALaterBlockRunsAndUnwindsInTheGatesFrame)
{
    ASSERT_TRUE(isUnwindSupported());

    // A block of one page holds the gates alone
    size_t page = size_t(sysconf(_SC_PAGESIZE));
    BaseCodeGenContext context(page, 16 * page, nullptr, nullptr);
    ASSERT_TRUE(initHeaderFunctions(context));

    AssemblyBuilderX64 build(nullptr, false);
    build.mov(rax, build.i64(int64_t(uintptr_t(&Vorn::Test::gateStubCallee))));
    build.call(rax);
    build.mov(eax, 1);
    build.jmp(qword[regNativeContext + int32_t(offsetof(NativeContext, gateExit))]);
    ASSERT_TRUE(build.finalize());

    CodeAllocationData stub = context.codeAllocator.allocate(build.data.data(), build.data.size(), build.code.data(), build.code.size());
    ASSERT_EQ(context.codeAllocator.blocks.size(), 2u);
    // 128 bytes of records, then the gate prologue's 22 bytes, rounded to 32
    EXPECT_EQ(stub.start, context.codeAllocator.blocks[1] + 160);

    Vorn::Test::expectStubReturnsAndUnwinds(context, stub);
}

#endif
