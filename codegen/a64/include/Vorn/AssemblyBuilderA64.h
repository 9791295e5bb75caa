// The arm64 assembler: A64 instruction words on the shared core, whose code units are the words.
#pragma once

#include "Vorn/AddressA64.h"
#include "Vorn/AssemblerCore.h"
#include "Vorn/ConditionA64.h"
#include "Vorn/RegisterA64.h"
#include "Vorn/StringUtils.h"

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

namespace Vorn
{
namespace CodeGen
{
namespace A64
{

// Declarations are enough here, because the private methods take these types only by pointer or
// reference.
struct LoadStoreForm;
struct MoveForm;
struct FloatForm;

// Single bits, to be combined with | into the constructor's featureBits; the unscoped enum
// converts to unsigned without a cast.
enum FeaturesA64 : unsigned
{
    Feature_JSCVT = 1 << 0,
    Feature_AdvSIMD = 1 << 1,
};

// Overloads are told apart by operand type, so one mnemonic covers register and immediate forms.
// The private place functions group instructions by operand layout and mostly take the fixed
// opcode bits as an argument.
class AssemblyBuilderA64 : public AssemblerCore<uint32_t>
{
public:
    AssemblyBuilderA64(LogBuilder* log, bool wantText, unsigned featureBits);

    // Integer arithmetic and logic; a positive shift is LSL, a negative one LSR. add and sub of an
    // x and a w register zero-extend the w register (shift 0..4).
    void add(RegisterA64 dst, RegisterA64 src1, RegisterA64 src2, int shift = 0);
    void sub(RegisterA64 dst, RegisterA64 src1, RegisterA64 src2, int shift = 0);
    // The underscore is needed because "and" is an operator token in C++.
    void and_(RegisterA64 dst, RegisterA64 src1, RegisterA64 src2, int shift = 0);
    void orr(RegisterA64 dst, RegisterA64 src1, RegisterA64 src2, int shift = 0);
    void eor(RegisterA64 dst, RegisterA64 src1, RegisterA64 src2, int shift = 0);
    void bic(RegisterA64 dst, RegisterA64 src1, RegisterA64 src2, int shift = 0);
    void tst(RegisterA64 src1, RegisterA64 src2, int shift = 0);
    void cmp(RegisterA64 src1, RegisterA64 src2);
    void mul(RegisterA64 dst, RegisterA64 src1, RegisterA64 src2);
    // A64 division doesn't trap: a zero divisor gives 0, and the smallest signed value divided by
    // -1 gives itself. Code that needs another result must test the operands first.
    void sdiv(RegisterA64 dst, RegisterA64 src1, RegisterA64 src2);
    void udiv(RegisterA64 dst, RegisterA64 src1, RegisterA64 src2);
    // Shifts by register use the amount modulo the register width, so shifting a w register by 33
    // shifts it by 1.
    void lsl(RegisterA64 dst, RegisterA64 src1, RegisterA64 src2);
    void lsr(RegisterA64 dst, RegisterA64 src1, RegisterA64 src2);
    void asr(RegisterA64 dst, RegisterA64 src1, RegisterA64 src2);
    void ror(RegisterA64 dst, RegisterA64 src1, RegisterA64 src2);
    // dst = src3 - src1 * src2
    void msub(RegisterA64 dst, RegisterA64 src1, RegisterA64 src2, RegisterA64 src3);
    // dst = src1 - dst * src2: dst already holds the quotient src1 / src2
    void rem(RegisterA64 dst, RegisterA64 src1, RegisterA64 src2);

    void mov(RegisterA64 dst, RegisterA64 src);
    void mvn_(RegisterA64 dst, RegisterA64 src);
    void neg(RegisterA64 dst, RegisterA64 src);
    // A zero source gives the register width, 32 or 64.
    void clz(RegisterA64 dst, RegisterA64 src);
    // With clz this counts trailing zeros: 8 in a w register has bit 3 set, rbit moves it to bit
    // 28, and clz then gives 3.
    void rbit(RegisterA64 dst, RegisterA64 src);
    void rev(RegisterA64 dst, RegisterA64 src);

    // Immediates: 0..4095 for add, sub, cmp and cmn; a mask must pass isMaskSupported.
    void add(RegisterA64 dst, RegisterA64 src, uint16_t imm);
    // An int argument is cut to 16 bits on the way in, so 65537 arrives as 1. Check the range
    // before the call.
    void sub(RegisterA64 dst, RegisterA64 src, uint16_t imm);
    void cmp(RegisterA64 src, uint16_t imm);
    // Sets the flags of src + imm, which compares src with -imm: cmn with 5 tests for -5, a value
    // cmp can't take as an immediate.
    void cmn(RegisterA64 src, uint16_t imm);
    void movz(RegisterA64 dst, uint16_t imm, int shift = 0);
    // Replaces 16 bits and keeps the others, whereas movz clears them, so movz comes first:
    // 0x12345678 is movz 0x5678, then movk 0x1234 with shift 16.
    void movk(RegisterA64 dst, uint16_t imm, int shift = 0);
    // Writes the inverted value, which suits small negative numbers: an imm of 4 gives -5.
    void movn(RegisterA64 dst, uint16_t imm, int shift = 0);
    void and_(RegisterA64 dst, RegisterA64 src, uint32_t mask);
    void orr(RegisterA64 dst, RegisterA64 src, uint32_t mask);
    void eor(RegisterA64 dst, RegisterA64 src, uint32_t mask);
    void tst(RegisterA64 src, uint32_t mask);
    void lsl(RegisterA64 dst, RegisterA64 src, uint8_t shift);
    void lsr(RegisterA64 dst, RegisterA64 src, uint8_t shift);
    void asr(RegisterA64 dst, RegisterA64 src, uint8_t shift);
    void ror(RegisterA64 dst, RegisterA64 src, uint8_t shift);
    // Moves the low w bits of src up to bit f and clears the rest: with f 4 and w 8, 0xABC becomes
    // 0xBC0. f + w must not exceed the register width.
    void ubfiz(RegisterA64 dst, RegisterA64 src, uint8_t f, uint8_t w);
    // The reverse of ubfiz, taking w bits from bit f down to bit 0: with f 4 and w 8, 0xABCD
    // becomes 0xBC.
    void ubfx(RegisterA64 dst, RegisterA64 src, uint8_t f, uint8_t w);
    void sbfiz(RegisterA64 dst, RegisterA64 src, uint8_t f, uint8_t w);
    // Like ubfx, but the field's top bit fills the bits above it: with f 0 and w 8, 0x80 becomes
    // -128.
    void sbfx(RegisterA64 dst, RegisterA64 src, uint8_t f, uint8_t w);
    // One or two move-wide words; for x destinations the value is sign-extended.
    void mov(RegisterA64 dst, int imm);

    void csel(RegisterA64 dst, RegisterA64 src1, RegisterA64 src2, ConditionA64 cond);
    void cset(RegisterA64 dst, ConditionA64 cond);
    // Compares only if cond holds, and otherwise loads the flags from nzcv (N 8, Z 4, C 2, V 1).
    // This chains tests without branches: after a cmp, a ccmp on equality with nzcv 0 ends up
    // equal only if both pairs match.
    void ccmp(RegisterA64 src1, RegisterA64 src2, ConditionA64 cond, uint8_t nzcv);
    void ccmn(RegisterA64 src1, RegisterA64 src2, ConditionA64 cond, uint8_t nzcv);
    // imm 0..31
    void ccmn(RegisterA64 src, uint8_t imm, ConditionA64 cond, uint8_t nzcv);
    void fcsel(RegisterA64 dst, RegisterA64 src1, RegisterA64 src2, ConditionA64 cond);

    // The AddressA64 constructors are not explicit, so a bare base register may be passed and
    // means offset 0.
    void ldr(RegisterA64 dst, AddressA64 src);
    void ldrb(RegisterA64 dst, AddressA64 src);
    void ldrh(RegisterA64 dst, AddressA64 src);
    void ldrsb(RegisterA64 dst, AddressA64 src);
    void ldrsh(RegisterA64 dst, AddressA64 src);
    void ldrsw(RegisterA64 dst, AddressA64 src);
    // The pair forms have no register offset, and their immediate is a signed 7-bit count of
    // register-sized units: -512..504 for x registers. The two destinations must differ.
    void ldp(RegisterA64 dst1, RegisterA64 dst2, AddressA64 src);
    void str(RegisterA64 src, AddressA64 dst);
    void strb(RegisterA64 src, AddressA64 dst);
    void strh(RegisterA64 src, AddressA64 dst);
    void stp(RegisterA64 src1, RegisterA64 src2, AddressA64 dst);

    void b(Label& label);
    // Overwrites x30 with the return address, so a function that calls others must save its own
    // x30 first. blr does the same.
    void bl(Label& label);
    void b(ConditionA64 cond, Label& label);
    void cbz(RegisterA64 src, Label& label);
    void cbnz(RegisterA64 src, Label& label);
    void tbz(RegisterA64 src, uint8_t bit, Label& label);
    void tbnz(RegisterA64 src, uint8_t bit, Label& label);
    void br(RegisterA64 src);
    void blr(RegisterA64 src);
    void ret();

    // Address of a label, or of a constant copied into the data area.
    void adr(RegisterA64 dst, Label& label);
    void adr(RegisterA64 dst, const void* ptr, size_t size);
    // The argument's type picks the constant's size: 1.0 stores 8 bytes and 1.0f stores 4. A plain
    // int literal is ambiguous between these overloads and needs a cast or suffix.
    void adr(RegisterA64 dst, unsigned long long value);
    void adr(RegisterA64 dst, float value);
    void adr(RegisterA64 dst, double value);

    // s and d registers; q registers as four single-precision lanes.
    void fadd(RegisterA64 dst, RegisterA64 src1, RegisterA64 src2);
    void fsub(RegisterA64 dst, RegisterA64 src1, RegisterA64 src2);
    void fmul(RegisterA64 dst, RegisterA64 src1, RegisterA64 src2);
    void fdiv(RegisterA64 dst, RegisterA64 src1, RegisterA64 src2);
    // dst += src1 * src2
    void fmla(RegisterA64 dst, RegisterA64 src1, RegisterA64 src2);

    void fabs(RegisterA64 dst, RegisterA64 src);
    void fneg(RegisterA64 dst, RegisterA64 src);
    void fsqrt(RegisterA64 dst, RegisterA64 src);
    // The three roundings differ in direction: frinta goes to nearest with ties away from zero,
    // frintm down, frintp up. For -2.5 they give -3, -3 and -2.
    void frinta(RegisterA64 dst, RegisterA64 src);
    void frintm(RegisterA64 dst, RegisterA64 src);
    void frintp(RegisterA64 dst, RegisterA64 src);
    // Adds the two low lanes of src
    void faddp(RegisterA64 dst, RegisterA64 src);
    // A NaN operand clears N and Z and sets C and V. The integer "lt" condition (N differs from V)
    // then holds, so choose conditions that come out right for unordered operands.
    void fcmp(RegisterA64 src1, RegisterA64 src2);
    void fcmpz(RegisterA64 src);

    void fmov(RegisterA64 dst, RegisterA64 src);
    // The value must pass isFmovSupportedFp64 / isFmovSupportedFp32; into q it fills every lane.
    void fmov(RegisterA64 dst, double src);
    void fmov(RegisterA64 dst, float src);
    void fcvt(RegisterA64 dst, RegisterA64 src);
    // Truncates toward zero and saturates: 3e9 into a w register gives 2147483647, and NaN gives
    // 0.
    void fcvtzs(RegisterA64 dst, RegisterA64 src);
    void fcvtzu(RegisterA64 dst, RegisterA64 src);
    void scvtf(RegisterA64 dst, RegisterA64 src);
    void ucvtf(RegisterA64 dst, RegisterA64 src);
    // Only on targets with Feature_JSCVT
    void fjcvtzs(RegisterA64 dst, RegisterA64 src);

    // Lanes of 32 bits, 0..3
    void ins_4s(RegisterA64 dst, RegisterA64 src, uint8_t index);
    void ins_4s(RegisterA64 dst, uint8_t dstIndex, RegisterA64 src, uint8_t srcIndex);
    void dup_4s(RegisterA64 dst, RegisterA64 src, uint8_t index);
    void umov_4s(RegisterA64 dst, RegisterA64 src, uint8_t index);
    // Each lane becomes all ones or all zeros, a mask that fits src2 of bit and bif.
    void fcmeq_4s(RegisterA64 dst, RegisterA64 src1, RegisterA64 src2);
    void fcmgt_4s(RegisterA64 dst, RegisterA64 src1, RegisterA64 src2);
    // Bitwise insert of src1 where src2 is set (bit) or clear (bif)
    void bit(RegisterA64 dst, RegisterA64 src1, RegisterA64 src2);
    void bif(RegisterA64 dst, RegisterA64 src1, RegisterA64 src2);

    void udf();
    // bytes / 4 no-op words
    void nop(uint32_t bytes = 4);

    // A64 builds logical immediates from rotated, repeated runs of ones, so 0 and 0xffffffff have
    // no encoding. A mask that fails must go through a register instead.
    static bool isMaskSupported(uint32_t mask);
    // The 8-bit immediate covers n / 16 * 2^r with n 16..31 and r -3..4, of either sign: 0.125 to
    // 31.0 in magnitude. 0.1 doesn't fit.
    static bool isFmovSupportedFp64(double value);
    static bool isFmovSupportedFp32(float value);

private:
    // The displacement fields of branches and adr, in words
    enum Fixup : uint32_t
    {
        // Signed, so it reaches 2^25 words, or 128 MiB, either way.
        Imm26,
        // Reaches 1 MiB either way. adr counts bytes in 21 bits, but a word-aligned target leaves
        // the low two zero, so the upper 19 hold the distance in words.
        Imm19,
        // Used by tbz and tbnz, which reach only 32 KiB either way; a farther target needs the
        // opposite test around a plain b.
        Imm14,
    };

    // Instruction shapes
    void placeSR3(const char* name, RegisterA64 dst, RegisterA64 src1, RegisterA64 src2, uint32_t op, int shift = 0);
    void placeSR2(const char* name, RegisterA64 dst, RegisterA64 src, uint32_t op);
    void placeR3(const char* name, RegisterA64 dst, RegisterA64 src1, RegisterA64 src2, uint32_t op);
    void placeR1(const char* name, RegisterA64 dst, RegisterA64 src, uint32_t op);
    void placeI12(const char* name, RegisterA64 dst, RegisterA64 src, int imm, uint32_t op);
    void placeI16(const char* name, RegisterA64 dst, int imm, uint32_t op, int shift);
    void placeBM(const char* name, RegisterA64 dst, RegisterA64 src, uint32_t mask, uint32_t op);
    void placeBFM(
        const char* name, RegisterA64 dst, RegisterA64 src, int listed, uint32_t op32, uint32_t op64, bool fits, uint32_t immr, uint32_t imms);
    void placeBitfield(const char* name, RegisterA64 dst, RegisterA64 src, uint8_t f, uint8_t w, bool insert, uint32_t op32, uint32_t op64);
    void placeER(const char* name, RegisterA64 dst, RegisterA64 src1, RegisterA64 src2, uint32_t op, int shift);
    void placeCS(const char* name, RegisterA64 dst, RegisterA64 src1, RegisterA64 src2, ConditionA64 cond, uint32_t op);
    void placeCCMP(const char* name, RegisterA64 src1, RegisterA64 src2, ConditionA64 cond, uint8_t nzcv, uint32_t op);
    void placeA(const char* name, RegisterA64 reg, AddressA64 address, const LoadStoreForm* form);
    void placeP(const char* name, RegisterA64 reg1, RegisterA64 reg2, AddressA64 address, uint32_t op);
    void placeB(const char* name, Label& label, uint32_t op);
    void placeBC(ConditionA64 cond, Label& label);
    void placeBCR(const char* name, RegisterA64 reg, Label& label, uint32_t op);
    void placeBTR(const char* name, RegisterA64 reg, uint8_t bit, Label& label, uint32_t op);
    void placeBR(const char* name, RegisterA64 reg, uint32_t op);
    // Zero has its own parameter because it is not among the values of the 8-bit fmov immediate.
    void placeFMOV(RegisterA64 dst, double listed, bool zero, bool encodable, uint32_t imm8);
    void placeVR(const char* name, RegisterA64 dst, RegisterA64 src1, RegisterA64 src2, uint32_t op, const char* arrangement);
    void placeF3(const char* name, RegisterA64 dst, RegisterA64 src1, RegisterA64 src2, const FloatForm& form);
    void placeF2(const char* name, RegisterA64 dst, RegisterA64 src, const FloatForm& form);
    void placeFCMP(const char* name, RegisterA64 src1, RegisterA64 src2, uint32_t op);
    void placeConversion(const char* name, RegisterA64 dst, RegisterA64 src, const MoveForm* form);
    void placeLane(const char* name, const std::string& operands, uint32_t word, uint8_t lanes);
    void place0(const char* name, uint32_t word);
    void placeConstant(RegisterA64 dst, const void* value, size_t size, size_t align);
    uint32_t placeAddress(AddressA64 address, int scale, bool& encodable);

    // One whole instruction word
    void place(uint32_t word);
    // The word just placed refers to the label.
    void placeLabelReference(Label& label, Fixup kind);

    // One listing line per operand shape
    using AssemblerCore::log;
    // Declaring log in this class hides the core's overloads of the same name, which is why the
    // using line above is needed.
    void log(const char* opcode, RegisterA64 dst, RegisterA64 src);
    void log(const char* opcode, RegisterA64 dst, RegisterA64 src1, RegisterA64 src2, int shift = 0);
    void log(const char* opcode, RegisterA64 dst, RegisterA64 src1, RegisterA64 src2, RegisterA64 src3);
    void log(const char* opcode, RegisterA64 dst, RegisterA64 src, int imm);
    void log(const char* opcode, RegisterA64 dst, int imm, int shift = 0);
    void log(const char* opcode, RegisterA64 dst, double imm);
    void log(const char* opcode, RegisterA64 reg, AddressA64 address);
    void log(const char* opcode, RegisterA64 reg1, RegisterA64 reg2, AddressA64 address);
    void log(const char* opcode, RegisterA64 dst, RegisterA64 src1, RegisterA64 src2, ConditionA64 cond);
    void log(const char* opcode, RegisterA64 src1, RegisterA64 src2, uint8_t nzcv, ConditionA64 cond);
    void log(const char* opcode, RegisterA64 src, int imm, uint8_t nzcv, ConditionA64 cond);
    // Bit numbers start at 0, so -1 can stand for a branch without a bit operand.
    void log(const char* opcode, RegisterA64 reg, Label label, int bit = -1);
    void log(const char* opcode, RegisterA64 reg);
};

} // namespace A64
} // namespace CodeGen
} // namespace Vorn
