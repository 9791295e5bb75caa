// The vector and floating-point encoders: every one a three-byte VEX prefix, an opcode and the
// ModRM bytes of the general-purpose encoders.
#include "Vorn/AssemblyBuilderX64.h"

#include "OperandRulesX64.h"

namespace Vorn
{
namespace CodeGen
{
namespace X64
{

// One VEX opcode: its map, implied prefix and W bit, and whether it has a 256-bit form (packed
// operations) or works on xmm registers alone (scalar ones).
struct AvxFormX64
{
    // The byte written after the prefix. It does not identify an instruction alone: 0x58 is the
    // addition of packed or scalar, float or double values, and pp tells the four apart.
    uint8_t opcode;
    // Goes unshifted into the low five bits of the second VEX byte, so a value of 32 or more would
    // spill into the inverted B, X and R bits above it.
    uint8_t map;
    // Fills the two low bits of the third VEX byte; a value above 3 would run into the L bit.
    uint8_t pp;
    // The placeAvx and placeAvxMove methods pass this on as the W bit. The conversions, vcvttsd2si
    // and vmovq hand placeVex a W of their own instead.
    bool w;
    // Makes isVectorOf accept ymm registers. Scalar forms refuse them, which keeps the L bit clear
    // for those instructions.
    bool packed;
};

namespace
{

// Opcode map numbers as VEX encodes them. They stand in for the escape bytes 0F, 0F 38 and 0F 3A,
// which are not emitted separately.
constexpr uint8_t k0F = 1;
constexpr uint8_t k0F38 = 2;
constexpr uint8_t k0F3A = 3;

// VEX numbers for the implied legacy prefix. The order is none, 66, F3, F2, so F3 is 2 and F2 is
// 3.
constexpr uint8_t kNone = 0;
constexpr uint8_t k66 = 1;
constexpr uint8_t kF3 = 2;
constexpr uint8_t kF2 = 3;

// The defaults suit the common case, map 0F with W clear. A form that needs W has to spell out its
// map too, as kVfmadd213pd does.
constexpr AvxFormX64 packed(uint8_t opcode, uint8_t pp, uint8_t map = k0F, bool w = false)
{
    return {opcode, map, pp, w, true};
}

constexpr AvxFormX64 scalar(uint8_t opcode, uint8_t pp, uint8_t map = k0F, bool w = false)
{
    return {opcode, map, pp, w, false};
}

// In the arithmetic forms that follow, pp selects the element type: none for packed float, 66 for
// packed double, F3 for scalar float and F2 for scalar double.
constexpr AvxFormX64 kVaddpd = packed(0x58, k66);
constexpr AvxFormX64 kVaddps = packed(0x58, kNone);
constexpr AvxFormX64 kVaddsd = scalar(0x58, kF2);
constexpr AvxFormX64 kVaddss = scalar(0x58, kF3);
constexpr AvxFormX64 kVsubsd = scalar(0x5C, kF2);
constexpr AvxFormX64 kVsubss = scalar(0x5C, kF3);
constexpr AvxFormX64 kVsubps = packed(0x5C, kNone);
constexpr AvxFormX64 kVmulsd = scalar(0x59, kF2);
constexpr AvxFormX64 kVmulss = scalar(0x59, kF3);
constexpr AvxFormX64 kVmulps = packed(0x59, kNone);
constexpr AvxFormX64 kVdivsd = scalar(0x5E, kF2);
constexpr AvxFormX64 kVdivss = scalar(0x5E, kF3);
constexpr AvxFormX64 kVdivps = packed(0x5E, kNone);
constexpr AvxFormX64 kVandps = packed(0x54, kNone);
constexpr AvxFormX64 kVandpd = packed(0x54, k66);
constexpr AvxFormX64 kVandnpd = packed(0x55, k66);
constexpr AvxFormX64 kVorps = packed(0x56, kNone);
constexpr AvxFormX64 kVorpd = packed(0x56, k66);
constexpr AvxFormX64 kVxorps = packed(0x57, kNone);
constexpr AvxFormX64 kVxorpd = packed(0x57, k66);
constexpr AvxFormX64 kVmaxps = packed(0x5F, kNone);
constexpr AvxFormX64 kVmaxsd = scalar(0x5F, kF2);
constexpr AvxFormX64 kVmaxss = scalar(0x5F, kF3);
constexpr AvxFormX64 kVminps = packed(0x5D, kNone);
constexpr AvxFormX64 kVminsd = scalar(0x5D, kF2);
constexpr AvxFormX64 kVminss = scalar(0x5D, kF3);
constexpr AvxFormX64 kVsqrtsd = scalar(0x51, kF2);
constexpr AvxFormX64 kVsqrtss = scalar(0x51, kF3);
constexpr AvxFormX64 kVsqrtpd = packed(0x51, k66);
constexpr AvxFormX64 kVsqrtps = packed(0x51, kNone);
constexpr AvxFormX64 kVucomisd = scalar(0x2E, k66);
constexpr AvxFormX64 kVucomiss = scalar(0x2E, kNone);
constexpr AvxFormX64 kVcvttsd2si = scalar(0x2C, kF2);
constexpr AvxFormX64 kVcvtsi2sd = scalar(0x2A, kF2);
constexpr AvxFormX64 kVcvtsi2ss = scalar(0x2A, kF3);
constexpr AvxFormX64 kVcvtsd2ss = scalar(0x5A, kF2);
constexpr AvxFormX64 kVcvtss2sd = scalar(0x5A, kF3);
// Moves come in pairs because the direction is part of the opcode: the load has its destination in
// the reg field, the store its source. placeAvxMove picks between them.
constexpr AvxFormX64 kVmovsdLoad = scalar(0x10, kF2);
constexpr AvxFormX64 kVmovsdStore = scalar(0x11, kF2);
constexpr AvxFormX64 kVmovssLoad = scalar(0x10, kF3);
constexpr AvxFormX64 kVmovssStore = scalar(0x11, kF3);
constexpr AvxFormX64 kVmovapdLoad = packed(0x28, k66);
constexpr AvxFormX64 kVmovapdStore = packed(0x29, k66);
constexpr AvxFormX64 kVmovapsLoad = packed(0x28, kNone);
constexpr AvxFormX64 kVmovapsStore = packed(0x29, kNone);
constexpr AvxFormX64 kVmovupdLoad = packed(0x10, k66);
constexpr AvxFormX64 kVmovupdStore = packed(0x11, k66);
constexpr AvxFormX64 kVmovupsLoad = packed(0x10, kNone);
constexpr AvxFormX64 kVmovupsStore = packed(0x11, kNone);
// W widens these from a 32-bit to a 64-bit move. The vector register sits in the reg field in both
// directions.
constexpr AvxFormX64 kVmovqToGeneral = scalar(0x7E, k66, k0F, true);
constexpr AvxFormX64 kVmovqToVector = scalar(0x6E, k66, k0F, true);
// The float and double forms share opcode, map and prefix, so W alone separates them.
constexpr AvxFormX64 kVfmadd213ps = packed(0xA8, k66, k0F38);
constexpr AvxFormX64 kVfmadd213pd = packed(0xA8, k66, k0F38, true);
constexpr AvxFormX64 kVroundsd = scalar(0x0B, k66, k0F3A);
constexpr AvxFormX64 kVroundss = scalar(0x0A, k66, k0F3A);
constexpr AvxFormX64 kVroundps = packed(0x08, k66, k0F3A);
constexpr AvxFormX64 kVcmpsd = scalar(0xC2, kF2);
constexpr AvxFormX64 kVcmpss = scalar(0xC2, kF3);
constexpr AvxFormX64 kVcmpps = packed(0xC2, kNone);
constexpr AvxFormX64 kVblendvps = packed(0x4A, k66, k0F3A);
constexpr AvxFormX64 kVblendvpd = packed(0x4B, k66, k0F3A);
constexpr AvxFormX64 kVshufps = packed(0xC6, kNone);
// W clear means a 32-bit lane here and in kVpextrd; with W set, the same opcodes move 64-bit
// lanes.
constexpr AvxFormX64 kVpinsrd = scalar(0x22, k66, k0F3A);
constexpr AvxFormX64 kVdpps = packed(0x40, k66, k0F3A);
constexpr AvxFormX64 kVpextrd = scalar(0x16, k66, k0F3A);

// The comparison predicates of vcmp*
constexpr uint8_t kCmpEqual = 0;
// Ordered predicates: a comparison with NaN gives a zero mask, for equal as well as for less.
constexpr uint8_t kCmpLess = 1;

// Supplies the L bit, which is set for 256-bit operations. Memory operands give false whatever
// their size, so callers must ask about the register operand.
bool isYmm(OperandX64 op)
{
    return isReg(op) && op.base.size == SizeX64::ymmword;
}

// A vector register the form takes: xmm, or ymm for the packed forms.
bool isVectorOf(OperandX64 op, const AvxFormX64& form)
{
    return isVectorReg(op) && (form.packed || op.base.size == SizeX64::xmmword);
}

// A vector register of the same size as dst, or memory.
bool isVectorRegMemLike(OperandX64 op, OperandX64 dst)
{
    // Registers of unequal size are refused because one L bit governs the whole instruction. The
    // declared size of a memory operand is not compared with dst.
    return (isVectorReg(op) && op.base.size == dst.base.size) || isAddress(op);
}

bool isDwordOrQword(SizeX64 size)
{
    return size == SizeX64::dword || size == SizeX64::qword;
}

// Combines the mode in the low bits with the suppress bit, so a mode of value 1 gives the
// immediate 9.
uint8_t roundingImmediate(RoundingModeX64 mode)
{
    // Bit 3 suppresses the precision exception.
    return uint8_t(unsigned(mode) | 8);
}

} // namespace

void AssemblyBuilderX64::vaddpd(OperandX64 dst, OperandX64 src1, OperandX64 src2)
{
    placeAvx("vaddpd", dst, src1, src2, kVaddpd);
}

void AssemblyBuilderX64::vaddps(OperandX64 dst, OperandX64 src1, OperandX64 src2)
{
    placeAvx("vaddps", dst, src1, src2, kVaddps);
}

void AssemblyBuilderX64::vaddsd(OperandX64 dst, OperandX64 src1, OperandX64 src2)
{
    placeAvx("vaddsd", dst, src1, src2, kVaddsd);
}

void AssemblyBuilderX64::vaddss(OperandX64 dst, OperandX64 src1, OperandX64 src2)
{
    placeAvx("vaddss", dst, src1, src2, kVaddss);
}

void AssemblyBuilderX64::vsubsd(OperandX64 dst, OperandX64 src1, OperandX64 src2)
{
    placeAvx("vsubsd", dst, src1, src2, kVsubsd);
}

void AssemblyBuilderX64::vsubss(OperandX64 dst, OperandX64 src1, OperandX64 src2)
{
    placeAvx("vsubss", dst, src1, src2, kVsubss);
}

void AssemblyBuilderX64::vsubps(OperandX64 dst, OperandX64 src1, OperandX64 src2)
{
    placeAvx("vsubps", dst, src1, src2, kVsubps);
}

void AssemblyBuilderX64::vmulsd(OperandX64 dst, OperandX64 src1, OperandX64 src2)
{
    placeAvx("vmulsd", dst, src1, src2, kVmulsd);
}

void AssemblyBuilderX64::vmulss(OperandX64 dst, OperandX64 src1, OperandX64 src2)
{
    placeAvx("vmulss", dst, src1, src2, kVmulss);
}

void AssemblyBuilderX64::vmulps(OperandX64 dst, OperandX64 src1, OperandX64 src2)
{
    placeAvx("vmulps", dst, src1, src2, kVmulps);
}

void AssemblyBuilderX64::vdivsd(OperandX64 dst, OperandX64 src1, OperandX64 src2)
{
    placeAvx("vdivsd", dst, src1, src2, kVdivsd);
}

void AssemblyBuilderX64::vdivss(OperandX64 dst, OperandX64 src1, OperandX64 src2)
{
    placeAvx("vdivss", dst, src1, src2, kVdivss);
}

void AssemblyBuilderX64::vdivps(OperandX64 dst, OperandX64 src1, OperandX64 src2)
{
    placeAvx("vdivps", dst, src1, src2, kVdivps);
}

void AssemblyBuilderX64::vandps(OperandX64 dst, OperandX64 src1, OperandX64 src2)
{
    placeAvx("vandps", dst, src1, src2, kVandps);
}

void AssemblyBuilderX64::vandpd(OperandX64 dst, OperandX64 src1, OperandX64 src2)
{
    placeAvx("vandpd", dst, src1, src2, kVandpd);
}

// Not symmetric: src1 is the operand that gets inverted, so the result is ~src1 & src2 and
// swapping the sources changes it.
void AssemblyBuilderX64::vandnpd(OperandX64 dst, OperandX64 src1, OperandX64 src2)
{
    placeAvx("vandnpd", dst, src1, src2, kVandnpd);
}

void AssemblyBuilderX64::vorps(OperandX64 dst, OperandX64 src1, OperandX64 src2)
{
    placeAvx("vorps", dst, src1, src2, kVorps);
}

void AssemblyBuilderX64::vorpd(OperandX64 dst, OperandX64 src1, OperandX64 src2)
{
    placeAvx("vorpd", dst, src1, src2, kVorpd);
}

void AssemblyBuilderX64::vxorps(OperandX64 dst, OperandX64 src1, OperandX64 src2)
{
    placeAvx("vxorps", dst, src1, src2, kVxorps);
}

void AssemblyBuilderX64::vxorpd(OperandX64 dst, OperandX64 src1, OperandX64 src2)
{
    placeAvx("vxorpd", dst, src1, src2, kVxorpd);
}

void AssemblyBuilderX64::vmaxps(OperandX64 dst, OperandX64 src1, OperandX64 src2)
{
    placeAvx("vmaxps", dst, src1, src2, kVmaxps);
}

void AssemblyBuilderX64::vmaxsd(OperandX64 dst, OperandX64 src1, OperandX64 src2)
{
    placeAvx("vmaxsd", dst, src1, src2, kVmaxsd);
}

void AssemblyBuilderX64::vmaxss(OperandX64 dst, OperandX64 src1, OperandX64 src2)
{
    placeAvx("vmaxss", dst, src1, src2, kVmaxss);
}

void AssemblyBuilderX64::vminps(OperandX64 dst, OperandX64 src1, OperandX64 src2)
{
    placeAvx("vminps", dst, src1, src2, kVminps);
}

void AssemblyBuilderX64::vminsd(OperandX64 dst, OperandX64 src1, OperandX64 src2)
{
    placeAvx("vminsd", dst, src1, src2, kVminsd);
}

void AssemblyBuilderX64::vminss(OperandX64 dst, OperandX64 src1, OperandX64 src2)
{
    placeAvx("vminss", dst, src1, src2, kVminss);
}

// The root is taken of src2 alone; src1 supplies the upper half of the result. The packed forms
// below have no such operand and use the two-operand placeAvx.
void AssemblyBuilderX64::vsqrtsd(OperandX64 dst, OperandX64 src1, OperandX64 src2)
{
    placeAvx("vsqrtsd", dst, src1, src2, kVsqrtsd);
}

void AssemblyBuilderX64::vsqrtss(OperandX64 dst, OperandX64 src1, OperandX64 src2)
{
    placeAvx("vsqrtss", dst, src1, src2, kVsqrtss);
}

void AssemblyBuilderX64::vsqrtpd(OperandX64 dst, OperandX64 src)
{
    placeAvx("vsqrtpd", dst, src, kVsqrtpd);
}

void AssemblyBuilderX64::vsqrtps(OperandX64 dst, OperandX64 src)
{
    placeAvx("vsqrtps", dst, src, kVsqrtps);
}

// Both operands are read and the result goes to the flags, so src1 takes the place of dst in the
// two-operand placeAvx. An unordered comparison sets ZF, PF and CF together, so equality tests
// must check the parity flag too.
void AssemblyBuilderX64::vucomisd(OperandX64 src1, OperandX64 src2)
{
    placeAvx("vucomisd", src1, src2, kVucomisd);
}

void AssemblyBuilderX64::vucomiss(OperandX64 src1, OperandX64 src2)
{
    placeAvx("vucomiss", src1, src2, kVucomiss);
}

// Truncates toward zero. It needs its own checks because the destination is a general register,
// which placeAvx would reject.
void AssemblyBuilderX64::vcvttsd2si(OperandX64 dst, OperandX64 src)
{
    bool source = isVectorOf(src, kVcvttsd2si) || isAddress(src);
    if (!isGeneralReg(dst) || !isDwordOrQword(dst.base.size) || !source)
        return reject();

    if (logText)
        log("vcvttsd2si", {dst, src});

    // The destination's size decides W: eax gives a 32-bit result with W clear, rax a 64-bit one
    // with W set.
    placeVex(dst.base, src, noreg, dst.base.size == SizeX64::qword, false, kVcvttsd2si, 0);
    commit();
}

void AssemblyBuilderX64::vcvtsi2sd(OperandX64 dst, OperandX64 src1, OperandX64 src2)
{
    placeAvxConversion("vcvtsi2sd", dst, src1, src2, kVcvtsi2sd, true);
}

void AssemblyBuilderX64::vcvtsi2ss(OperandX64 dst, OperandX64 src1, OperandX64 src2)
{
    placeAvxConversion("vcvtsi2ss", dst, src1, src2, kVcvtsi2ss, true);
}

// The last argument lets a qword memory source set W; an xmm source leaves it clear. The
// instruction ignores the bit.
void AssemblyBuilderX64::vcvtsd2ss(OperandX64 dst, OperandX64 src1, OperandX64 src2)
{
    placeAvxConversion("vcvtsd2ss", dst, src1, src2, kVcvtsd2ss, true);
}

void AssemblyBuilderX64::vcvtss2sd(OperandX64 dst, OperandX64 src1, OperandX64 src2)
{
    placeAvxConversion("vcvtss2sd", dst, src1, src2, kVcvtss2sd, false);
}

// Takes a load or a store. Two registers are rejected by placeAvxMove and need the three-operand
// overload.
void AssemblyBuilderX64::vmovsd(OperandX64 dst, OperandX64 src)
{
    placeAvxMove("vmovsd", dst, src, kVmovsdLoad, kVmovsdStore);
}

void AssemblyBuilderX64::vmovsd(OperandX64 dst, OperandX64 src1, OperandX64 src2)
{
    // With memory in r/m this opcode is the plain load, which has no place for src1, so placeAvx's
    // acceptance of memory must be narrowed here. With registers, the low double comes from src2
    // and the upper half from src1.
    if (!isVectorReg(src2))
        return reject();

    placeAvx("vmovsd", dst, src1, src2, kVmovsdLoad);
}

void AssemblyBuilderX64::vmovss(OperandX64 dst, OperandX64 src)
{
    placeAvxMove("vmovss", dst, src, kVmovssLoad, kVmovssStore);
}

void AssemblyBuilderX64::vmovss(OperandX64 dst, OperandX64 src1, OperandX64 src2)
{
    if (!isVectorReg(src2))
        return reject();

    placeAvx("vmovss", dst, src1, src2, kVmovssLoad);
}

// The aligned moves fault at run time unless the address is a multiple of the vector size, 16
// bytes for xmm and 32 for ymm. The vmovu variants drop that demand.
void AssemblyBuilderX64::vmovapd(OperandX64 dst, OperandX64 src)
{
    placeAvxMove("vmovapd", dst, src, kVmovapdLoad, kVmovapdStore);
}

void AssemblyBuilderX64::vmovaps(OperandX64 dst, OperandX64 src)
{
    placeAvxMove("vmovaps", dst, src, kVmovapsLoad, kVmovapsStore);
}

void AssemblyBuilderX64::vmovupd(OperandX64 dst, OperandX64 src)
{
    placeAvxMove("vmovupd", dst, src, kVmovupdLoad, kVmovupdStore);
}

void AssemblyBuilderX64::vmovups(OperandX64 dst, OperandX64 src)
{
    placeAvxMove("vmovups", dst, src, kVmovupsLoad, kVmovupsStore);
}

// The operand kinds choose the opcode. Memory is accepted as a source but not as a destination, so
// storing a vector register to memory ends in reject.
void AssemblyBuilderX64::vmovq(OperandX64 dst, OperandX64 src)
{
    if (isGeneralReg(dst, SizeX64::qword) && isVectorOf(src, kVmovqToGeneral))
    {
        // Listed in the order of the reg and r/m fields
        if (logText)
            log("vmovq", {src, dst});

        // This opcode keeps its source in the reg field, so the operands are handed over in
        // reverse: src as reg, dst as r/m.
        placeVex(src.base, dst, noreg, true, false, kVmovqToGeneral, 0);
        commit();
    }
    else if (isVectorOf(dst, kVmovqToVector) && (isGeneralReg(src, SizeX64::qword) || isAddress(src)))
    {
        if (logText)
            log("vmovq", {dst, src});

        placeVex(dst.base, src, noreg, true, false, kVmovqToVector, 0);
        commit();
    }
    else
    {
        reject();
    }
}

// Computes src1 * dst + src2, so dst is an input as well and must hold one of the factors
// beforehand.
void AssemblyBuilderX64::vfmadd213ps(OperandX64 dst, OperandX64 src1, OperandX64 src2)
{
    placeAvx("vfmadd213ps", dst, src1, src2, kVfmadd213ps);
}

void AssemblyBuilderX64::vfmadd213pd(OperandX64 dst, OperandX64 src1, OperandX64 src2)
{
    placeAvx("vfmadd213pd", dst, src1, src2, kVfmadd213pd);
}

// The rounded value comes from src2 and the upper half of the result from src1. The extra byte
// argument selects the placeAvx overload that appends an immediate.
void AssemblyBuilderX64::vroundsd(OperandX64 dst, OperandX64 src1, OperandX64 src2, RoundingModeX64 roundingMode)
{
    placeAvx("vroundsd", dst, src1, src2, roundingImmediate(roundingMode), kVroundsd);
}

void AssemblyBuilderX64::vroundss(OperandX64 dst, OperandX64 src1, OperandX64 src2, RoundingModeX64 roundingMode)
{
    placeAvx("vroundss", dst, src1, src2, roundingImmediate(roundingMode), kVroundss);
}

void AssemblyBuilderX64::vroundps(OperandX64 dst, OperandX64 src, RoundingModeX64 roundingMode)
{
    // Encoded here because the immediate overload of placeAvx insists on a register src1, and the
    // packed form has no second source.
    if (!isVectorOf(dst, kVroundps) || !isVectorRegMemLike(src, dst))
        return reject();

    uint8_t imm8 = roundingImmediate(roundingMode);
    if (logText)
        log("vroundps", {dst, src, imm8});

    // The final 1 announces the immediate byte that placeImm writes next; the two must agree.
    placeVex(dst.base, src, noreg, kVroundps.w, isYmm(dst), kVroundps, 1);
    placeImm(imm8, 1);
    commit();
}

// The comparisons leave a mask of all ones or all zeros in dst, not flags. The predicate is the
// immediate, so equal and less share one opcode.
void AssemblyBuilderX64::vcmpeqsd(OperandX64 dst, OperandX64 src1, OperandX64 src2)
{
    placeAvx("vcmpeqsd", dst, src1, src2, kCmpEqual, kVcmpsd);
}

void AssemblyBuilderX64::vcmpltsd(OperandX64 dst, OperandX64 src1, OperandX64 src2)
{
    placeAvx("vcmpltsd", dst, src1, src2, kCmpLess, kVcmpsd);
}

void AssemblyBuilderX64::vcmpltss(OperandX64 dst, OperandX64 src1, OperandX64 src2)
{
    placeAvx("vcmpltss", dst, src1, src2, kCmpLess, kVcmpss);
}

void AssemblyBuilderX64::vcmpeqps(OperandX64 dst, OperandX64 src1, OperandX64 src2)
{
    placeAvx("vcmpeqps", dst, src1, src2, kCmpEqual, kVcmpps);
}

void AssemblyBuilderX64::vblendvps(RegisterX64 dst, RegisterX64 src1, OperandX64 src2, RegisterX64 mask)
{
    // The mask register travels in the immediate's upper half.
    if (!isVector(mask) || mask.size != dst.size)
        return reject();

    // A set sign bit in a mask element picks src2, a clear one src1. With xmm10 as mask the
    // immediate is 10 << 4 = 0xA0, and the listing shows that number, not the register name.
    placeAvx("vblendvps", dst, src1, src2, uint8_t(mask.index << 4), kVblendvps);
}

void AssemblyBuilderX64::vblendvpd(RegisterX64 dst, RegisterX64 src1, OperandX64 src2, RegisterX64 mask)
{
    // The size check matters because the immediate carries just the register number: a ymm mask
    // would otherwise be taken silently for the xmm register of the same number.
    if (!isVector(mask) || mask.size != dst.size)
        return reject();

    placeAvx("vblendvpd", dst, src1, src2, uint8_t(mask.index << 4), kVblendvpd);
}

// Uses the shufps opcode. The two low result lanes come from src1 and the two high ones from src2,
// with two bits of shuffle per lane. With the same register as both sources, 0x1B (lanes 3, 2, 1,
// 0) reverses the vector; a ymm operation does this within each 128-bit half.
void AssemblyBuilderX64::vpshufps(RegisterX64 dst, RegisterX64 src1, OperandX64 src2, uint8_t shuffle)
{
    placeAvx("vpshufps", dst, src1, src2, shuffle, kVshufps);
}

void AssemblyBuilderX64::vpinsrd(RegisterX64 dst, RegisterX64 src1, OperandX64 src2, uint8_t lane)
{
    OperandX64 target(dst);
    // The inserted value is a general register or memory, which is why the shared placeAvx cannot
    // be used. The lanes not written are copied from src1.
    bool source = isGeneralReg(src2, SizeX64::dword) || isAddress(src2);
    if (!isVectorOf(target, kVpinsrd) || !isVectorOf(src1, kVpinsrd) || !source)
        return reject();

    if (logText)
        log("vpinsrd", {dst, src1, src2, lane});

    placeVex(dst, src2, src1, kVpinsrd.w, false, kVpinsrd, 1);
    // The processor looks at the two low bits of the lane, so 5 would select lane 1.
    placeImm(lane, 1);
    commit();
}

// The upper four bits of mask choose which products enter the sum and the lower four which result
// lanes receive it. 0x7F adds the first three products and writes the sum to all four lanes.
void AssemblyBuilderX64::vdpps(OperandX64 dst, OperandX64 src1, OperandX64 src2, uint8_t mask)
{
    placeAvx("vdpps", dst, src1, src2, mask, kVdpps);
}

void AssemblyBuilderX64::vpextrd(RegisterX64 dst, RegisterX64 src, uint8_t lane)
{
    if (!isGeneral(dst) || dst.size != SizeX64::dword || !isVectorOf(src, kVpextrd))
        return reject();

    if (logText)
        log("vpextrd", {dst, src, lane});

    // As with vmovq to a general register, the vector source belongs in the reg field and the
    // destination in r/m, so the arguments are the reverse of the listing order.
    placeVex(src, dst, noreg, kVpextrd.w, false, kVpextrd, 1);
    placeImm(lane, 1);
    commit();
}

void AssemblyBuilderX64::placeAvx(const char* name, OperandX64 dst, OperandX64 src1, OperandX64 src2, const AvxFormX64& form)
{
    // src1 travels in the vvvv bits, which can name a register but not memory, hence the extra
    // isReg test. Checks come before logging and encoding, so rejected operands leave no listing
    // line and no partial instruction from here.
    if (!isVectorOf(dst, form) || !isVectorRegMemLike(src1, dst) || !isReg(src1) || !isVectorRegMemLike(src2, dst))
        return reject();

    if (logText)
        log(name, {dst, src1, src2});

    // dst goes in the reg field and src2 in r/m. After the size checks dst can speak for all
    // register operands when L is chosen.
    placeVex(dst.base, src2, src1.base, form.w, isYmm(dst), form, 0);
    commit();
}

void AssemblyBuilderX64::placeAvx(const char* name, OperandX64 dst, OperandX64 src, const AvxFormX64& form)
{
    if (!isVectorOf(dst, form) || !isVectorRegMemLike(src, dst))
        return reject();

    if (logText)
        log(name, {dst, src});

    // noreg marks vvvv as unused, which these instructions require.
    placeVex(dst.base, src, noreg, form.w, isYmm(dst), form, 0);
    commit();
}

void AssemblyBuilderX64::placeAvxMove(const char* name, OperandX64 dst, OperandX64 src, const AvxFormX64& load, const AvxFormX64& store)
{
    // The scalar moves between registers are the three-operand merge form.
    bool registers = isVectorReg(dst) && isVectorReg(src);
    // Packed moves between registers pass this test and are encoded with the load opcode below.
    if (registers && !load.packed)
        return reject();

    if (isAddress(dst))
    {
        // Requiring a vector source also rules out a move from memory to memory.
        if (!isVectorOf(src, store))
            return reject();

        if (logText)
            log(name, {dst, src});

        // In a store the memory operand is dst, so it takes r/m, and the vector size for L has to
        // be read from src.
        placeVex(src.base, dst, noreg, store.w, isYmm(src), store, 0);
    }
    else
    {
        if (!isVectorOf(dst, load) || !isVectorRegMemLike(src, dst))
            return reject();

        if (logText)
            log(name, {dst, src});

        placeVex(dst.base, src, noreg, load.w, isYmm(dst), load, 0);
    }
    // Reached from both branches, after exactly one instruction has been placed.
    commit();
}

// Differs from the first overload by the byte before form. That byte may be a predicate, a
// rounding mode, a shuffle or a mask register; it is written as given.
void AssemblyBuilderX64::placeAvx(const char* name, OperandX64 dst, OperandX64 src1, OperandX64 src2, uint8_t imm8, const AvxFormX64& form)
{
    if (!isVectorOf(dst, form) || !isReg(src1) || !isVectorRegMemLike(src1, dst) || !isVectorRegMemLike(src2, dst))
        return reject();

    if (logText)
        log(name, {dst, src1, src2, imm8});

    placeVex(dst.base, src2, src1.base, form.w, isYmm(dst), form, 1);
    placeImm(imm8, 1);
    commit();
}

void AssemblyBuilderX64::placeAvxConversion(
    const char* name, OperandX64 dst, OperandX64 src1, OperandX64 src2, const AvxFormX64& form, bool wideSourceSetsW)
{
    // From a general register (or an integer in memory), or from the other float size
    bool fromInteger = form.opcode == kVcvtsi2sd.opcode;
    // An integer in memory must declare dword or qword, since the address alone does not tell how
    // wide the value is. A floating-point source in memory is not checked for size.
    bool source = fromInteger ? (isGeneralReg(src2) || isAddress(src2)) && isDwordOrQword(sizeOf(src2)) : isVectorOf(src2, form) || isAddress(src2);
    if (!isVectorOf(dst, form) || !isVectorOf(src1, form) || !source)
        return reject();

    if (logText)
        log(name, {dst, src1, src2});

    // For integer sources W gives the width: rax or a qword in memory sets it, eax leaves it
    // clear. L is false because isVectorOf has limited the registers to xmm.
    placeVex(dst.base, src2, src1.base, wideSourceSetsW && sizeOf(src2) == SizeX64::qword, false, form, 0);
    commit();
}

// Writes prefix, opcode and operand bytes but does not commit, so the caller can append an
// immediate. immSize must state that immediate's length beforehand, because rip-relative addresses
// count from the end of the instruction.
void AssemblyBuilderX64::placeVex(RegisterX64 reg, OperandX64 rm, RegisterX64 src1, bool w, bool l, const AvxFormX64& form, int immSize)
{
    uint8_t x = 0;
    uint8_t b = 0;
    if (isReg(rm))
    {
        // A register in r/m is extended by B alone; X stays 0 and is stored as 1.
        b = high(rm.base);
    }
    else
    {
        // In an address, X extends the index register and B the base, giving access to r8 through
        // r15.
        x = high(rm.index);
        b = high(rm.base);
    }

    // R, X, B and vvvv are stored inverted; no source register is 1111.
    write(0xC4);
    // For vaddpd xmm1, xmm2, xmm3 the three extension bits are 0 and stored as 1, which with map 1
    // gives 0xE1. With xmm9 as destination R is stored as 0 and the byte becomes 0x61.
    write(uint8_t((high(reg) ^ 1) << 7 | (x ^ 1) << 6 | (b ^ 1) << 5 | form.map));
    // In the same example src1 is 2, inverted to 13 and shifted to 0x68; pp 1 makes it 0x69. The
    // whole instruction is C4 E1 69 58 CB. noreg must have zeros in its low four index bits to
    // come out as 1111.
    write(uint8_t((w ? 0x80 : 0) | (~src1.index & 0xF) << 3 | (l ? 4 : 0) | form.pp));
    write(form.opcode);
    placeModRegMem(rm, reg.index, immSize);
}

} // namespace X64
} // namespace CodeGen
} // namespace Vorn
