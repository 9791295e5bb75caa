// The corners of the encodings and of the listing: padding, the constant area, REX, ModRM and VEX
// fields, and the texts of operands.
#include "../codegen-a64/ListingText.h"

#include "Vorn/AssemblyBuilderX64.h"

#include <gtest/gtest.h>

#include <string.h>

using namespace Vorn::CodeGen;
using namespace Vorn::CodeGen::X64;

namespace
{

// Sixteen bytes fill the data area exactly in the row that uses them, so the operand is listed at
// .start-16.
const uint8_t kBytes16[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

// Copies the bits instead of converting the number: floatWithBits(5) is a tiny denormal, not 5.0.
// Its pattern equals that of i32(5), which lets a row show that the two share one 4-byte slot,
// both listed as .start-4.
float floatWithBits(uint32_t bits)
{
    float value;
    memcpy(&value, &bits, sizeof(value));
    return value;
}

// One case: a few builder calls and all that they should leave behind. Displacements in the
// expected bytes count from the end of the instruction. For "first dword constant" the data sits
// at -4 and the instruction is 6 bytes long, so the field holds -10, or F6 FF FF FF. Where an
// immediate follows, its bytes count as well: the cmp with an imm8 is 7 bytes long and holds -11,
// or F5, and the mov with an imm32 is 10 bytes long and holds -14, or F2.
struct EdgeRow
{
    // Names the row in failure messages, so it should be unique.
    const char* what;
    // A plain function pointer, so the lambdas can't capture anything. A row that needs a label
    // creates it inside its own body.
    void (*emit)(AssemblyBuilderX64& build);
    // The code alone, without the constants, and complete: a missing or an extra byte fails the
    // row. For "align with ud2 at 27" five bytes are needed to reach 32, which gives two ud2 of 2
    // bytes and one int3 for the odd byte.
    std::vector<uint8_t> bytes;
    // An empty string means that the call lists nothing. Labels and alignments have lines of their
    // own, so the number of lines can differ from the instruction count.
    const char* listing; // lines separated by '|'
    // What the builder counts, not what a decoder would find. A nop of 20 bytes counts as 3, one
    // for each nop emitted. Padding with ud2 or int3 counts as 1 however long it is, even when the
    // position is already aligned, whereas a lone ud2 adds nothing. Padding with nops counts the
    // nops: ret and a 7-byte nop make 2.
    unsigned instructions;
    // Includes the gaps left for alignment. Constants are placed downwards from the code: an
    // 8-byte one takes .start-8, and a 16-byte one after it must start at a multiple of 16, so it
    // goes to .start-32 and the total is 32, not 24. The size also shows sharing: two equal
    // doubles take 8 bytes, while 0.0 and -0.0 differ in their bits and take 16. Two dwords of -1
    // take 8, since all ones isn't shared.
    size_t dataSize;
};

// The longest nop that the padding rows expect. It expands to a bare list of bytes, so it can be
// repeated inside a braced initializer: 27 bytes of padding are written as three of them.
#define NOP9 0x66, 0x0F, 0x1F, 0x84, 0x00, 0x00, 0x00, 0x00, 0x00
// The listing line that belongs to each NOP9. Being a string literal, it joins with the "|"
// separators beside it at compile time. A row has to repeat both macros equally often, or its
// bytes and text disagree.
#define NOP9_LINE " nop         word ptr[rax+rax] ; 9-byte nop"

// clang-format off
const EdgeRow kEdgeRows[] = {
    // padding
    {"nop of nothing", [](AssemblyBuilderX64& a) { a.nop(0); }, {}, "", 0, 0},
    {"nop of 10 bytes", [](AssemblyBuilderX64& a) { a.nop(10); }, {NOP9, 0x90}, NOP9_LINE "| nop", 2, 0},
    {"nop of 20 bytes", [](AssemblyBuilderX64& a) { a.nop(20); }, {NOP9, NOP9, 0x66, 0x90},
        NOP9_LINE "|" NOP9_LINE "| xchg        ax, ax ; 2-byte nop", 3, 0},
    {"align with ud2 at 27", [](AssemblyBuilderX64& a) { a.nop(27); a.align(32, AlignmentDataX64::Ud2); },
        {NOP9, NOP9, NOP9, 0x0F, 0x0B, 0x0F, 0x0B, 0xCC}, NOP9_LINE "|" NOP9_LINE "|" NOP9_LINE "|; align 32 using ud2", 4, 0},
    {"align when aligned", [](AssemblyBuilderX64& a) { a.align(32, AlignmentDataX64::Ud2); }, {}, "; align 32 using ud2", 1, 0},
    {"align with int3", [](AssemblyBuilderX64& a) { a.ret(); a.align(16, AlignmentDataX64::Int3); },
        {0xC3, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC}, "ret|; align 16 using int3", 2, 0},
    {"align with nops", [](AssemblyBuilderX64& a) { a.ret(); a.align(8); }, {0xC3, 0x0F, 0x1F, 0x80, 0x00, 0x00, 0x00, 0x00},
        "ret|; align 8| nop         dword ptr[rax] ; 7-byte nop", 2, 0},
    {"ud2 is not counted", [](AssemblyBuilderX64& a) { a.ud2(); }, {0x0F, 0x0B}, "ud2", 0, 0},

    // the constant area: displacements from the first code byte, sharing of equal bit patterns
    {"first dword constant", [](AssemblyBuilderX64& a) { a.mov(eax, a.i32(5)); }, {0x8B, 0x05, 0xF6, 0xFF, 0xFF, 0xFF},
        "mov eax,dword ptr [.start-4]", 1, 4},
    {"qword then 16-byte constant", [](AssemblyBuilderX64& a) { a.vmovsd(xmm0, a.i64(7)); a.vmovups(xmm1, a.u32x4(1, 2, 3, 4)); },
        {0xC4, 0xE1, 0x7B, 0x10, 0x05, 0xEF, 0xFF, 0xFF, 0xFF, 0xC4, 0xE1, 0x78, 0x10, 0x0D, 0xCE, 0xFF, 0xFF, 0xFF},
        "vmovsd xmm0,qword ptr [.start-8]|vmovups xmm1,xmmword ptr [.start-32]", 2, 32},
    {"integer and float of one pattern", [](AssemblyBuilderX64& a) { a.mov(eax, a.i32(5)); a.vmovss(xmm0, a.f32(floatWithBits(5))); },
        {0x8B, 0x05, 0xF6, 0xFF, 0xFF, 0xFF, 0xC4, 0xE1, 0x7A, 0x10, 0x05, 0xED, 0xFF, 0xFF, 0xFF},
        "mov eax,dword ptr [.start-4]|vmovss xmm0,dword ptr [.start-4]", 2, 4},
    {"all ones is never shared", [](AssemblyBuilderX64& a) { a.mov(eax, a.i32(-1)); a.mov(ecx, a.i32(-1)); },
        {0x8B, 0x05, 0xF6, 0xFF, 0xFF, 0xFF, 0x8B, 0x0D, 0xEC, 0xFF, 0xFF, 0xFF},
        "mov eax,dword ptr [.start-4]|mov ecx,dword ptr [.start-8]", 2, 8},
    {"equal doubles shared", [](AssemblyBuilderX64& a) { a.vmovsd(xmm0, a.f64(1.0)); a.vmovsd(xmm1, a.f64(1.0)); },
        {0xC4, 0xE1, 0x7B, 0x10, 0x05, 0xEF, 0xFF, 0xFF, 0xFF, 0xC4, 0xE1, 0x7B, 0x10, 0x0D, 0xE6, 0xFF, 0xFF, 0xFF},
        "vmovsd xmm0,qword ptr [.start-8]|vmovsd xmm1,qword ptr [.start-8]", 2, 8},
    {"zero and negative zero apart", [](AssemblyBuilderX64& a) { a.vmovsd(xmm0, a.f64(0.0)); a.vmovsd(xmm1, a.f64(-0.0)); },
        {0xC4, 0xE1, 0x7B, 0x10, 0x05, 0xEF, 0xFF, 0xFF, 0xFF, 0xC4, 0xE1, 0x7B, 0x10, 0x0D, 0xDE, 0xFF, 0xFF, 0xFF},
        "vmovsd xmm0,qword ptr [.start-8]|vmovsd xmm1,qword ptr [.start-16]", 2, 16},
    {"bytes without a size", [](AssemblyBuilderX64& a) { a.lea(rax, a.bytes(kBytes16, sizeof(kBytes16))); },
        {0x48, 0x8D, 0x05, 0xE9, 0xFF, 0xFF, 0xFF}, "lea rax,[.start-16]", 1, 16},
    {"constant before an imm8", [](AssemblyBuilderX64& a) { a.cmp(a.i32(3), 7); }, {0x83, 0x3D, 0xF5, 0xFF, 0xFF, 0xFF, 0x07},
        "cmp dword ptr [.start-4],7", 1, 4},
    {"constant before an imm32", [](AssemblyBuilderX64& a) { a.mov(a.i32(3), 1000); },
        {0xC7, 0x05, 0xF2, 0xFF, 0xFF, 0xFF, 0xE8, 0x03, 0x00, 0x00}, "mov dword ptr [.start-4],3E8h", 1, 4},
    {"constant as a second vector source", [](AssemblyBuilderX64& a) { a.vaddsd(xmm0, xmm1, a.f64(2.0)); },
        {0xC4, 0xE1, 0x73, 0x58, 0x05, 0xEF, 0xFF, 0xFF, 0xFF}, "vaddsd xmm0,xmm1,qword ptr [.start-8]", 1, 8},
    {"constant before a rounding mode", [](AssemblyBuilderX64& a) { a.vroundsd(xmm0, xmm0, a.f64(2.0), RoundingModeX64::RoundToZero); },
        {0xC4, 0xE3, 0x79, 0x0B, 0x05, 0xEE, 0xFF, 0xFF, 0xFF, 0x0B}, "vroundsd xmm0,xmm0,qword ptr [.start-8],Bh", 1, 8},

    // REX and ModRM
    {"sil needs a REX", [](AssemblyBuilderX64& a) { a.mov(sil, 1); }, {0x40, 0xB6, 0x01}, "mov sil,1", 1, 0},
    {"r8b", [](AssemblyBuilderX64& a) { a.mov(r8b, 1); }, {0x41, 0xB0, 0x01}, "mov r8b,1", 1, 0},
    {"rbp base takes disp8 0", [](AssemblyBuilderX64& a) { a.mov(rax, qword[rbp]); }, {0x48, 0x8B, 0x45, 0x00}, "mov rax,qword ptr [rbp]", 1, 0},
    {"r13 base takes disp8 0", [](AssemblyBuilderX64& a) { a.mov(rax, qword[r13]); }, {0x49, 0x8B, 0x45, 0x00}, "mov rax,qword ptr [r13]", 1, 0},
    {"rsp base takes a SIB", [](AssemblyBuilderX64& a) { a.mov(qword[rsp + 8], rax); }, {0x48, 0x89, 0x44, 0x24, 0x08},
        "mov qword ptr [rsp+8],rax", 1, 0},
    {"index by 1 keeps its SIB", [](AssemblyBuilderX64& a) { a.mov(eax, dword[rcx * 1]); }, {0x8B, 0x04, 0x0D, 0x00, 0x00, 0x00, 0x00},
        "mov eax,dword ptr [rcx]", 1, 0},
    {"index without a base", [](AssemblyBuilderX64& a) { a.mov(eax, dword[rcx * 4]); }, {0x8B, 0x04, 0x8D, 0x00, 0x00, 0x00, 0x00},
        "mov eax,dword ptr [rcx*4]", 1, 0},
    {"base, index and disp8", [](AssemblyBuilderX64& a) { a.lea(rax, qword[rcx + rdx * 8 - 16]); }, {0x48, 0x8D, 0x44, 0xD1, 0xF0},
        "lea rax,qword ptr [rcx+rdx*8-010h]", 1, 0},
    {"base, index and disp32", [](AssemblyBuilderX64& a) { a.lea(rax, qword[rcx + rdx * 4 + 200]); },
        {0x48, 0x8D, 0x84, 0x91, 0xC8, 0x00, 0x00, 0x00}, "lea rax,qword ptr [rcx+rdx*4+0C8h]", 1, 0},
    {"negative disp8 text", [](AssemblyBuilderX64& a) { a.mov(eax, dword[rbp - 8]); }, {0x8B, 0x45, 0xF8}, "mov eax,dword ptr [rbp-08h]", 1, 0},
    {"push rbp", [](AssemblyBuilderX64& a) { a.push(rbp); }, {0x48, 0x55}, "push rbp", 1, 0},
    {"push r12", [](AssemblyBuilderX64& a) { a.push(r12); }, {0x49, 0x54}, "push r12", 1, 0},
    {"jmp rax", [](AssemblyBuilderX64& a) { a.jmp(rax); }, {0xFF, 0xE0}, "jmp rax", 1, 0},
    {"jmp r9", [](AssemblyBuilderX64& a) { a.jmp(r9); }, {0x41, 0xFF, 0xE1}, "jmp r9", 1, 0},

    // immediates and their texts
    {"imm of 9", [](AssemblyBuilderX64& a) { a.mov(eax, 9); }, {0xB8, 0x09, 0x00, 0x00, 0x00}, "mov eax,9", 1, 0},
    {"imm of 10", [](AssemblyBuilderX64& a) { a.mov(eax, 10); }, {0xB8, 0x0A, 0x00, 0x00, 0x00}, "mov eax,Ah", 1, 0},
    {"imm of -1", [](AssemblyBuilderX64& a) { a.mov(eax, -1); }, {0xB8, 0xFF, 0xFF, 0xFF, 0xFF}, "mov eax,FFFFFFFFh", 1, 0},
    {"qword register takes eight bytes", [](AssemblyBuilderX64& a) { a.mov(rax, -1); },
        {0x48, 0xB8, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, "mov rax,FFFFFFFFh", 1, 0},
    {"mov64", [](AssemblyBuilderX64& a) { a.mov64(rax, 0x123456789ABCDEF0ll); },
        {0x48, 0xB8, 0xF0, 0xDE, 0xBC, 0x9A, 0x78, 0x56, 0x34, 0x12}, "mov rax,123456789ABCDEF0h", 1, 0},
    {"add of imm8", [](AssemblyBuilderX64& a) { a.add(rsp, 8); }, {0x48, 0x83, 0xC4, 0x08}, "add rsp,8", 1, 0},
    {"add of imm32 to eax", [](AssemblyBuilderX64& a) { a.add(eax, 1000); }, {0x81, 0xC0, 0xE8, 0x03, 0x00, 0x00}, "add eax,3E8h", 1, 0},
    {"test is always imm32", [](AssemblyBuilderX64& a) { a.test(eax, 1); }, {0xF7, 0xC0, 0x01, 0x00, 0x00, 0x00}, "test eax,1", 1, 0},
    {"shift by 1", [](AssemblyBuilderX64& a) { a.shl(eax, 1); }, {0xD1, 0xE0}, "shl eax,1", 1, 0},
    {"shift by 4", [](AssemblyBuilderX64& a) { a.shl(eax, 4); }, {0xC1, 0xE0, 0x04}, "shl eax,4", 1, 0},
    {"shift by cl", [](AssemblyBuilderX64& a) { a.shl(rax, cl); }, {0x48, 0xD3, 0xE0}, "shl rax,cl", 1, 0},

    // VEX
    {"VEX without extensions", [](AssemblyBuilderX64& a) { a.vaddsd(xmm0, xmm1, xmm2); }, {0xC4, 0xE1, 0x73, 0x58, 0xC2}, "vaddsd xmm0,xmm1,xmm2", 1, 0},
    {"VEX with R, B and vvvv high", [](AssemblyBuilderX64& a) { a.vaddsd(xmm8, xmm9, xmm10); }, {0xC4, 0x41, 0x33, 0x58, 0xC2},
        "vaddsd xmm8,xmm9,xmm10", 1, 0},
    {"store form", [](AssemblyBuilderX64& a) { a.vmovsd(qword[rsp + 8], xmm1); }, {0xC4, 0xE1, 0x7B, 0x11, 0x4C, 0x24, 0x08},
        "vmovsd qword ptr [rsp+8],xmm1", 1, 0},
    {"ymm sets L", [](AssemblyBuilderX64& a) { a.vmovups(ymm0, ymm1); }, {0xC4, 0xE1, 0x7C, 0x10, 0xC1}, "vmovups ymm0,ymm1", 1, 0},
    {"qword source sets W", [](AssemblyBuilderX64& a) { a.vcvtsi2sd(xmm0, xmm0, rax); }, {0xC4, 0xE1, 0xFB, 0x2A, 0xC0},
        "vcvtsi2sd xmm0,xmm0,rax", 1, 0},
    {"dword source leaves W", [](AssemblyBuilderX64& a) { a.vcvtsi2sd(xmm0, xmm0, eax); }, {0xC4, 0xE1, 0x7B, 0x2A, 0xC0},
        "vcvtsi2sd xmm0,xmm0,eax", 1, 0},
    {"vmovq into a general register", [](AssemblyBuilderX64& a) { a.vmovq(rax, xmm0); }, {0xC4, 0xE1, 0xF9, 0x7E, 0xC0}, "vmovq xmm0,rax", 1, 0},
    {"vmovq into a vector register", [](AssemblyBuilderX64& a) { a.vmovq(xmm0, rax); }, {0xC4, 0xE1, 0xF9, 0x6E, 0xC0}, "vmovq xmm0,rax", 1, 0},
    {"vmovq from memory", [](AssemblyBuilderX64& a) { a.vmovq(xmm1, qword[rax]); }, {0xC4, 0xE1, 0xF9, 0x6E, 0x08},
        "vmovq xmm1,qword ptr [rax]", 1, 0},
    {"floor sets bit 3", [](AssemblyBuilderX64& a) { a.vroundsd(xmm0, xmm0, xmm1, RoundingModeX64::RoundToNegativeInfinity); },
        {0xC4, 0xE3, 0x79, 0x0B, 0xC1, 0x09}, "vroundsd xmm0,xmm0,xmm1,9", 1, 0},

    // labels
    {"backward jump", [](AssemblyBuilderX64& a) { Label l = a.setLabel(); a.jmp(l); }, {0xE9, 0xFB, 0xFF, 0xFF, 0xFF}, ".L1:|jmp .L1", 1, 0},
    {"forward jump", [](AssemblyBuilderX64& a) { Label l; a.jmp(l); a.setLabel(l); }, {0xE9, 0x00, 0x00, 0x00, 0x00}, "jmp .L1|.L1:", 1, 0},
    {"condition keeps its mnemonic", [](AssemblyBuilderX64& a) { Label l; a.jcc(ConditionX64::NotAboveEqual, l); a.setcc(ConditionX64::Carry, al); a.setLabel(l); },
        {0x0F, 0x82, 0x03, 0x00, 0x00, 0x00, 0x0F, 0x92, 0xC0}, "jnae .L1|setc al|.L1:", 2, 0},
};
// clang-format on

TEST(AssemblyBuilderX64EdgeCases, EachCallPlacesItsBytesAndListsItsLines)
{
    // Rows are independent and may be reordered or added freely. Each passes through the same
    // steps: emit, count, finalize, then compare the code, the text and the size of the data.
    for (const EdgeRow& row : kEdgeRows)
    {
        // Adds the row's name to any failure below, as the checks themselves would show only bytes
        // and text.
        SCOPED_TRACE(row.what);

        // A new builder for each row, so that code offsets start at zero, labels number from .L1
        // and no constant of an earlier row can be shared. The expected bytes and displacements
        // depend on all three.
        AssemblyBuilderX64 build(nullptr, true);
        row.emit(build);
        EXPECT_EQ(build.getInstructionCount(), row.instructions);
        // Labels and constants are checked in their final form, so this comes before the
        // comparisons. A failure here ends the whole test, leaving later rows unchecked, while a
        // failed EXPECT lets the loop go on.
        ASSERT_TRUE(build.finalize());

        // Compares length and content together, so rows that emit nothing also prove that no stray
        // byte appears.
        EXPECT_EQ(build.code, row.bytes);
        // The expected lines are laid out by listingText, splitting at '|'. A row with an empty
        // listing is compared with an empty string directly, since it has no line to lay out.
        EXPECT_EQ(build.text, row.listing[0] ? Vorn::Test::listingText(row.listing, '|') : "");
        // Only the size is compared. The contents of the constants aren't looked at here; where
        // they lie shows in the displacements checked above.
        EXPECT_EQ(build.data.size(), row.dataSize);
    }
}

} // namespace
