// Calls the instruction set has no encoding for: nothing is placed or listed, so the result must be
// refused rather than silently lack an instruction or carry an operand the bytes do not say.
#include "Vorn/AssemblyBuilderX64.h"

#include <gtest/gtest.h>

using namespace Vorn::CodeGen;
using namespace Vorn::CodeGen::X64;

namespace
{

// Checks that the x64 assembler refuses calls it has no encoding for. Each table row pairs a
// description with a function that makes one such call; the first test gives every row a builder
// of its own and expects no bytes, no counted instruction, an empty listing and a failed finalize.
// The second test puts a refused call between two valid ones and expects the neighbours to stay.
// Emission carries on after a refusal, and the tests read the failure from the result of finalize.
struct RefusedCall
{
    // Shown by the trace when a check fails, since the emit pointer alone would not tell which row
    // it was.
    const char* what;
    // A plain function pointer, so the lambdas in the table can't capture anything. Each makes
    // exactly one call, which is what lets the test expect counts of zero.
    void (*emit)(AssemblyBuilderX64& build);
};

// clang-format off
const RefusedCall kRefusedCalls[] = {
    // operand categories without a form
    {"mov of an immediate destination", [](AssemblyBuilderX64& a) { a.mov(5, eax); }},
    {"mov between memory operands", [](AssemblyBuilderX64& a) { a.mov(qword[rax], qword[rbx]); }},
    {"add of an immediate destination", [](AssemblyBuilderX64& a) { a.add(1, 2); }},
    {"cmp between memory operands", [](AssemblyBuilderX64& a) { a.cmp(dword[rax], dword[rcx]); }},
    {"lea of a register source", [](AssemblyBuilderX64& a) { a.lea(rax, rbx); }},
    {"lea into memory", [](AssemblyBuilderX64& a) { a.lea(qword[rax], qword[rbx]); }},
    {"push of memory", [](AssemblyBuilderX64& a) { a.push(qword[rax]); }},
    {"push of an immediate", [](AssemblyBuilderX64& a) { a.push(5); }},
    {"shift by a register other than cl", [](AssemblyBuilderX64& a) { a.shl(eax, edx); }},
    {"shift of an immediate", [](AssemblyBuilderX64& a) { a.sar(4, 1); }},
    {"neg of an immediate", [](AssemblyBuilderX64& a) { a.neg(5); }},
    {"imul into memory", [](AssemblyBuilderX64& a) { a.imul(dword[rax], ecx); }},
    {"jmp through an immediate", [](AssemblyBuilderX64& a) { a.jmp(OperandX64(16)); }},
    {"vaddsd into memory", [](AssemblyBuilderX64& a) { a.vaddsd(qword[rax], xmm1, xmm2); }},
    {"vaddsd with a memory first source", [](AssemblyBuilderX64& a) { a.vaddsd(xmm0, qword[rax], xmm2); }},
    {"vmovsd between memory operands", [](AssemblyBuilderX64& a) { a.vmovsd(qword[rax], qword[rbx]); }},
    {"vmovq into memory", [](AssemblyBuilderX64& a) { a.vmovq(qword[rax], xmm0); }},
    {"vmovq between vector registers", [](AssemblyBuilderX64& a) { a.vmovq(xmm0, xmm1); }},

    // sizes without a form
    {"add of registers of two sizes", [](AssemblyBuilderX64& a) { a.add(eax, rbx); }},
    {"mov of registers of two sizes", [](AssemblyBuilderX64& a) { a.mov(rax, ecx); }},
    {"add of vector registers", [](AssemblyBuilderX64& a) { a.add(xmm0, xmm1); }},
    {"mov of an immediate into unsized memory", [](AssemblyBuilderX64& a) { a.mov(unsized[rax], 1); }},
    {"inc of unsized memory", [](AssemblyBuilderX64& a) { a.inc(unsized[rax]); }},
    {"push of a dword register", [](AssemblyBuilderX64& a) { a.push(eax); }},
    {"pop of a word register", [](AssemblyBuilderX64& a) { a.pop(ax); }},
    {"mov64 into a dword register", [](AssemblyBuilderX64& a) { a.mov64(eax, 1); }},
    {"movzx from a dword", [](AssemblyBuilderX64& a) { a.movzx(rax, dword[rcx]); }},
    {"movsx into a byte register", [](AssemblyBuilderX64& a) { a.movsx(al, cl); }},
    {"setcc of a dword register", [](AssemblyBuilderX64& a) { a.setcc(ConditionX64::Equal, eax); }},
    {"cmov into a byte register", [](AssemblyBuilderX64& a) { a.cmov(ConditionX64::Equal, al, cl); }},
    {"bswap of a word register", [](AssemblyBuilderX64& a) { a.bswap(ax); }},
    {"call through a dword register", [](AssemblyBuilderX64& a) { a.call(eax); }},
    {"jmp through dword memory", [](AssemblyBuilderX64& a) { a.jmp(dword[rax]); }},
    {"vaddsd of ymm registers", [](AssemblyBuilderX64& a) { a.vaddsd(ymm0, ymm1, ymm2); }},
    {"vaddps of mixed widths", [](AssemblyBuilderX64& a) { a.vaddps(ymm0, xmm1, ymm2); }},
    {"vaddps of general registers", [](AssemblyBuilderX64& a) { a.vaddps(rax, rcx, rdx); }},
    {"vmovsd between registers", [](AssemblyBuilderX64& a) { a.vmovsd(xmm0, xmm1); }},
    {"vcvtsi2sd from a word register", [](AssemblyBuilderX64& a) { a.vcvtsi2sd(xmm0, xmm0, ax); }},
    {"vcvttsd2si into a byte register", [](AssemblyBuilderX64& a) { a.vcvttsd2si(al, xmm0); }},
    {"vpextrd into a qword register", [](AssemblyBuilderX64& a) { a.vpextrd(rax, xmm0, 1); }},
    {"vblendvps with a general mask", [](AssemblyBuilderX64& a) { a.vblendvps(xmm0, xmm1, xmm2, rax); }},

    // addresses the ModRM and SIB bytes can't express
    {"scale of 3", [](AssemblyBuilderX64& a) { a.mov(rax, qword[rbx + rcx * 3]); }},
    {"scale of 16", [](AssemblyBuilderX64& a) { a.lea(rax, unsized[rcx * 16]); }},
    {"scale of 17 kept from wrapping to 1", [](AssemblyBuilderX64& a) { a.lea(rax, unsized[rcx * 17]); }},
    {"rsp as an index", [](AssemblyBuilderX64& a) { a.mov(rax, qword[rbx + rsp]); }},
    {"rsp as an index in a store", [](AssemblyBuilderX64& a) { a.vmovups(xmmword[rsp * 2], xmm0); }},
    {"dword base register", [](AssemblyBuilderX64& a) { a.mov(eax, dword[ecx]); }},
    {"vector register as a base", [](AssemblyBuilderX64& a) { a.mov(eax, dword[xmm1 + 8]); }},
    {"rip with an index", [](AssemblyBuilderX64& a) { a.mov(eax, dword[rip + rcx]); }},

    // immediates too wide for their field
    {"byte immediate of 256", [](AssemblyBuilderX64& a) { a.mov(al, 256); }},
    {"byte immediate of -129", [](AssemblyBuilderX64& a) { a.add(byte[rax], -129); }},
    {"word immediate of 65536", [](AssemblyBuilderX64& a) { a.mov(word[rax], 65536); }},
    {"word immediate of -32769", [](AssemblyBuilderX64& a) { a.cmp(cx, -32769); }},
    {"shift count of 256", [](AssemblyBuilderX64& a) { a.shl(eax, 256); }},
    {"word multiplier of 70000", [](AssemblyBuilderX64& a) { a.imul(ax, cx, 70000); }},

    // not a power of two
    {"alignment of 3", [](AssemblyBuilderX64& a) { a.align(3); }},
    {"alignment of 0", [](AssemblyBuilderX64& a) { a.align(0, AlignmentDataX64::Int3); }},
};
// clang-format on

TEST(AssemblyBuilderX64Refusals, UnencodableCallsPlaceNothingAndFailFinalize)
{
    for (const RefusedCall& call : kRefusedCalls)
    {
        // The checks below are the same for every row, so the trace is what ties a failure to its
        // call.
        SCOPED_TRACE(call.what);

        // A new builder per row keeps one refusal from failing finalize for the next row. The
        // listing is asked for, so that the empty text below means something.
        AssemblyBuilderX64 build(nullptr, true);
        call.emit(build);

        // Size, count and listing are read before finalize, so they show what the call itself left
        // behind.
        EXPECT_EQ(build.getCodeSize(), 0u);
        EXPECT_EQ(build.getInstructionCount(), 0u);
        EXPECT_EQ(build.text, "");
        // The one place where the caller learns of the refusal. Without it a skipped instruction
        // would look like a finished function.
        EXPECT_FALSE(build.finalize());
    }
}

// Guards against a refusal that wipes earlier output or stops later calls from being placed.
TEST(AssemblyBuilderX64Refusals, TheCallsAroundARefusalStay)
{
    AssemblyBuilderX64 build(nullptr, true);
    build.ret();
    // The SIB byte holds its scale in two bits, which can say 1, 2, 4 or 8, so a scale of 3 has no
    // encoding.
    build.mov(rax, qword[rbx + rcx * 3]);
    build.int3();

    // The ret and the int3 are counted and the mov between them is not.
    EXPECT_EQ(build.getInstructionCount(), 2u);
    EXPECT_FALSE(build.finalize());
    // The code can still be read after the failed finalize: C3 is the ret and CC the int3, side by
    // side with no gap where the mov was asked for.
    EXPECT_EQ(build.code, (std::vector<uint8_t>{0xC3, 0xCC}));
    // The listing leaves out the same call as the bytes, so the two still describe the same code.
    EXPECT_EQ(build.text, " ret\n int3\n");
}

} // namespace
