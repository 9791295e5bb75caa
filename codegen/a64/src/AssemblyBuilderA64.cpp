/*
 * Encodes arm64 instructions as 32-bit words and lists them as text when logText is set. An
 * emitter usually picks an opcode constant and passes it with its operands to the place helper of
 * its encoding family, which checks ranges, logs, merges the register fields into the opcode and
 * ends in place(). Operands without an encoding go to reject() instead. Label branches write their
 * word with an empty displacement and then register a fixup for the word just written, so that
 * order matters. Constants go into the data ahead of the code and are reached with a negative ADR
 * displacement.
 */
#include "Vorn/AssemblyBuilderA64.h"

#include "Vorn/Common.h"

#include <string.h>

namespace Vorn
{
namespace CodeGen
{
namespace A64
{

namespace
{

// Bit 31 turns a 32-bit general-register encoding into its 64-bit form. Opcodes passed to helpers
// that call sf() are written without it.
constexpr uint32_t kSf = 1u << 31;

// ADR reaches this many words back from the instruction, a whole word being four bytes.
constexpr uint32_t kMaxAdrWords = 0x3FFFF;

// Branch displacements count from the branch itself; the most negative one is left out, so both
// directions reach equally far.
const FixupKind kFixups[] = {
    {26, 0, 0, false}, // Imm26
    {19, 5, 0, false}, // Imm19
    {14, 5, 0, false}, // Imm14
};

// A named object rather than a literal, because kPadding stores its address.
const uint32_t kNop = 0xD503201F;
const PaddingPiece<uint32_t> kPadding[] = {{&kNop, " nop\n"}};

// Static storage, as the constructor hands this object to AssemblerCore.
const AssemblerTarget<uint32_t> kTarget = {1, kFixups, kPadding, 1};

// Only x sets the bit. sp has kind none and yields 0, which is why the immediate add and sub
// choose their 64-bit opcode themselves.
uint32_t sf(RegisterA64 reg)
{
    return reg.kind == KindA64::x ? kSf : 0;
}

// For instructions where the general register may be on either side, such as conversions between
// register files.
uint32_t sfEither(RegisterA64 reg1, RegisterA64 reg2)
{
    return sf(reg1) | sf(reg2);
}

// Every kind but x counts as 32 bits, so this is meaningful for general registers only.
int sizeInBits(RegisterA64 reg)
{
    return reg.kind == KindA64::x ? 64 : 32;
}

// True for wzr and xzr but not for sp, whose kind is none; mov() therefore tests for sp before it
// asks this.
bool isGeneral(RegisterA64 reg)
{
    return reg.kind == KindA64::w || reg.kind == KindA64::x;
}

// Gives compares a destination of the source's width, so that the helpers derive the operand size
// from it as usual.
RegisterA64 zeroRegisterFor(RegisterA64 reg)
{
    return reg.kind == KindA64::x ? xzr : wzr;
}

// The four field helpers place an index at bits 0, 5, 16 and 10. For x3 they give 0x3, 0x60,
// 0x30000 and 0xC00.
uint32_t rd(RegisterA64 reg)
{
    return reg.index;
}

uint32_t rn(RegisterA64 reg)
{
    return uint32_t(reg.index) << 5;
}

uint32_t rm(RegisterA64 reg)
{
    return uint32_t(reg.index) << 16;
}

// The third source of msub, and also the field where a register pair keeps its second register.
uint32_t ra(RegisterA64 reg)
{
    return uint32_t(reg.index) << 10;
}

// Copies the bits with memcpy, as reading a double through an integer pointer would be undefined.
// Comparing bits also keeps -0.0 apart from 0.0.
uint64_t bitsOf(double value)
{
    uint64_t bits;
    memcpy(&bits, &value, sizeof(bits));
    return bits;
}

uint32_t bitsOf(float value)
{
    uint32_t bits;
    memcpy(&bits, &value, sizeof(bits));
    return bits;
}

// The 8-bit floating-point immediate: sign, then the low exponent bits and the top of the fraction.
uint32_t fmovImm8(double value)
{
    // 1.0 is 0x3FF0000000000000: the top 16 bits are 0x3FF0, their low seven give 0x70, and the
    // sign adds nothing. The result only means something when isFmovSupportedFp64 accepts the
    // value.
    uint64_t bits = bitsOf(value);
    return uint32_t(bits >> 63) << 7 | (uint32_t(bits >> 48) & 0x7F);
}

uint32_t fmovImm8(float value)
{
    // The same immediate from the narrower layout: 1.0f is 0x3F800000, shifted right by 19 it is
    // 0x7F0, and the low seven bits are again 0x70.
    uint32_t bits = bitsOf(value);
    return (bits >> 31) << 7 | ((bits >> 19) & 0x7F);
}

} // namespace

// The encodings of one load or store emitter by the kind of its register.
struct LoadStoreForm
{
    KindA64 kind;
    // The unscaled-offset encoding with empty register fields; placeAddress supplies the bits that
    // switch it to another addressing mode.
    uint32_t op;
    int scale; // log2 of the access size
};

// The encodings of one move or conversion between register files by the kinds of its operands.
struct MoveForm
{
    KindA64 dst;
    KindA64 src;
    uint32_t op;
};

// The encodings of a floating-point instruction on s, d and q (four single lanes); 0 where there is none.
struct FloatForm
{
    // For each field 0 means that no such form exists, which floatOp passes on and the callers
    // turn into a rejection.
    uint32_t opS;
    uint32_t opD;
    uint32_t opQ;
};

namespace
{

// A kind missing from a table makes formFor return null and the emitter reject. The scale must
// match the access size, since placeAddress divides immediate offsets by it.
const LoadStoreForm kLdr[] = {
    {KindA64::w, 0xB8400000, 2}, {KindA64::x, 0xF8400000, 3}, {KindA64::s, 0xBC400000, 2}, {KindA64::d, 0xFC400000, 3}, {KindA64::q, 0x3CC00000, 4}};
const LoadStoreForm kLdrb[] = {{KindA64::w, 0x38400000, 0}};
const LoadStoreForm kLdrh[] = {{KindA64::w, 0x78400000, 1}};
// The destination kind selects how far the sign is extended, so w and x have different opcodes
// rather than differing in bit 31.
const LoadStoreForm kLdrsb[] = {{KindA64::w, 0x38C00000, 0}, {KindA64::x, 0x38800000, 0}};
const LoadStoreForm kLdrsh[] = {{KindA64::w, 0x78C00000, 1}, {KindA64::x, 0x78800000, 1}};
const LoadStoreForm kLdrsw[] = {{KindA64::x, 0xB8800000, 2}};
const LoadStoreForm kStr[] = {
    {KindA64::w, 0xB8000000, 2}, {KindA64::x, 0xF8000000, 3}, {KindA64::s, 0xBC000000, 2}, {KindA64::d, 0xFC000000, 3}, {KindA64::q, 0x3C800000, 4}};
const LoadStoreForm kStrb[] = {{KindA64::w, 0x38000000, 0}};
const LoadStoreForm kStrh[] = {{KindA64::w, 0x78000000, 1}};

// Only the listed pairs can be moved. There is no q row; whole vectors are copied by mov().
const MoveForm kFmov[] = {{KindA64::d, KindA64::d, 0x1E604000}, {KindA64::s, KindA64::s, 0x1E204000}, {KindA64::s, KindA64::w, 0x1E270000},
    {KindA64::x, KindA64::d, 0x9E660000}, {KindA64::d, KindA64::x, 0x9E670000}};
const MoveForm kFcvt[] = {{KindA64::s, KindA64::d, 0x1E624000}, {KindA64::d, KindA64::s, 0x1E22C000}};
// Both rows share one opcode because placeConversion adds the 64-bit bit when either operand is an
// x register.
const MoveForm kFcvtzs[] = {{KindA64::w, KindA64::d, 0x1E780000}, {KindA64::x, KindA64::d, 0x1E780000}};
const MoveForm kFcvtzu[] = {{KindA64::w, KindA64::d, 0x1E790000}, {KindA64::x, KindA64::d, 0x1E790000}};
const MoveForm kScvtf[] = {{KindA64::d, KindA64::w, 0x1E620000}, {KindA64::d, KindA64::x, 0x1E620000}};
const MoveForm kUcvtf[] = {{KindA64::d, KindA64::w, 0x1E630000}, {KindA64::d, KindA64::x, 0x1E630000}, {KindA64::s, KindA64::w, 0x1E230000},
    {KindA64::s, KindA64::x, 0x1E230000}};
const MoveForm kFjcvtzs[] = {{KindA64::w, KindA64::d, 0x1E7E0000}};

// Returns a pointer into a static table, or null when the register kind has no row; placeA rejects
// on null.
template<size_t N>
const LoadStoreForm* formFor(RegisterA64 reg, const LoadStoreForm (&forms)[N])
{
    for (const LoadStoreForm& form : forms)
        if (form.kind == reg.kind)
            return &form;
    return nullptr;
}

// Both kinds must match, so a pair that exists only in the opposite direction gives null.
template<size_t N>
const MoveForm* formFor(RegisterA64 dst, RegisterA64 src, const MoveForm (&forms)[N])
{
    for (const MoveForm& form : forms)
        if (form.dst == dst.kind && form.src == src.kind)
            return &form;
    return nullptr;
}

// Returns 0 for general registers and for kind none as well, so one test against 0 in the caller
// covers both a wrong kind and a missing form.
uint32_t floatOp(const FloatForm& form, RegisterA64 reg)
{
    switch (reg.kind)
    {
    case KindA64::s:
        return form.opS;
    case KindA64::d:
        return form.opD;
    case KindA64::q:
        return form.opQ;
    default:
        return 0;
    }
}

} // namespace

AssemblyBuilderA64::AssemblyBuilderA64(LogBuilder* log, bool wantText, unsigned featureBits)
    : AssemblerCore(kTarget, log, wantText, featureBits)
{
}

// A 64-bit first source with a w second source takes the extended-register form, which
// zero-extends the w value before adding. That form shifts left by at most 4, while the plain one
// takes any shift below the register width.
void AssemblyBuilderA64::add(RegisterA64 dst, RegisterA64 src1, RegisterA64 src2, int shift)
{
    if (src1.kind == KindA64::x && src2.kind == KindA64::w)
        placeER("add", dst, src1, src2, 0x0B204000, shift);
    else
        placeSR3("add", dst, src1, src2, 0x0B000000, shift);
}

// Chooses between the two forms in the same way as add().
void AssemblyBuilderA64::sub(RegisterA64 dst, RegisterA64 src1, RegisterA64 src2, int shift)
{
    if (src1.kind == KindA64::x && src2.kind == KindA64::w)
        placeER("sub", dst, src1, src2, 0x4B204000, shift);
    else
        placeSR3("sub", dst, src1, src2, 0x4B000000, shift);
}

// In this and the other logical register forms a positive shift moves src2 left and a negative one
// moves it right; placeSR3 decodes the sign.
void AssemblyBuilderA64::and_(RegisterA64 dst, RegisterA64 src1, RegisterA64 src2, int shift)
{
    placeSR3("and", dst, src1, src2, 0x0A000000, shift);
}

void AssemblyBuilderA64::orr(RegisterA64 dst, RegisterA64 src1, RegisterA64 src2, int shift)
{
    placeSR3("orr", dst, src1, src2, 0x2A000000, shift);
}

void AssemblyBuilderA64::eor(RegisterA64 dst, RegisterA64 src1, RegisterA64 src2, int shift)
{
    placeSR3("eor", dst, src1, src2, 0x4A000000, shift);
}

void AssemblyBuilderA64::bic(RegisterA64 dst, RegisterA64 src1, RegisterA64 src2, int shift)
{
    placeSR3("bic", dst, src1, src2, 0x0A200000, shift);
}

// An AND that keeps only the flags: the opcode already names register 31 as destination, and the
// zero register passed here sets the operand width.
void AssemblyBuilderA64::tst(RegisterA64 src1, RegisterA64 src2, int shift)
{
    placeSR3("tst", zeroRegisterFor(src1), src1, src2, 0x6A00001F, shift);
}

// A subtraction that keeps only the flags. It has no extending form, so both sources should have
// the same width.
void AssemblyBuilderA64::cmp(RegisterA64 src1, RegisterA64 src2)
{
    placeSR3("cmp", zeroRegisterFor(src1), src1, src2, 0x6B00001F);
}

// The multiply-add encoding with the zero register preset as the addend: 0x7C00 is 31 in the ra
// field.
void AssemblyBuilderA64::mul(RegisterA64 dst, RegisterA64 src1, RegisterA64 src2)
{
    placeR3("mul", dst, src1, src2, 0x1B007C00);
}

void AssemblyBuilderA64::sdiv(RegisterA64 dst, RegisterA64 src1, RegisterA64 src2)
{
    placeR3("sdiv", dst, src1, src2, 0x1AC00C00);
}

void AssemblyBuilderA64::udiv(RegisterA64 dst, RegisterA64 src1, RegisterA64 src2)
{
    placeR3("udiv", dst, src1, src2, 0x1AC00800);
}

// In this and the next three emitters the hardware takes the shift amount from src2 modulo the
// register width.
void AssemblyBuilderA64::lsl(RegisterA64 dst, RegisterA64 src1, RegisterA64 src2)
{
    placeR3("lsl", dst, src1, src2, 0x1AC02000);
}

void AssemblyBuilderA64::lsr(RegisterA64 dst, RegisterA64 src1, RegisterA64 src2)
{
    placeR3("lsr", dst, src1, src2, 0x1AC02400);
}

void AssemblyBuilderA64::asr(RegisterA64 dst, RegisterA64 src1, RegisterA64 src2)
{
    placeR3("asr", dst, src1, src2, 0x1AC02800);
}

void AssemblyBuilderA64::ror(RegisterA64 dst, RegisterA64 src1, RegisterA64 src2)
{
    placeR3("ror", dst, src1, src2, 0x1AC02C00);
}

// Computes src3 - src1 * src2.
void AssemblyBuilderA64::msub(RegisterA64 dst, RegisterA64 src1, RegisterA64 src2, RegisterA64 src3)
{
    if (logText)
        log("msub", dst, src1, src2, src3);

    place(0x1B008000 | sf(dst) | rm(src2) | ra(src3) | rn(src1) | rd(dst));
}

// Only the second half of a remainder: dst must already hold the quotient src1 / src2, and this
// emits dst = src1 - dst * src2. dst therefore can't share a register with src1 or src2. With 17
// and 5, a quotient of 3 in dst gives 17 - 15 = 2.
void AssemblyBuilderA64::rem(RegisterA64 dst, RegisterA64 src1, RegisterA64 src2)
{
    msub(dst, dst, src2, src1);
}

void AssemblyBuilderA64::mov(RegisterA64 dst, RegisterA64 src)
{
    uint32_t word;
    // Three encodings: a vector copy is an ORR of the source with itself, a move involving sp is
    // an ADD of 0, and a general move is an ORR with the zero register. The sp case must come
    // before the general one, because index 31 in ORR means the zero register.
    if (dst.kind == KindA64::q && src.kind == KindA64::q)
        word = 0x4EA01C00 | rm(src) | rn(src) | rd(dst);
    else if (dst == sp || src == sp)
        word = (dst.kind == KindA64::x || src.kind == KindA64::x ? 0x91000000 : 0x11000000) | rn(src) | rd(dst);
    else if (isGeneral(dst) && isGeneral(src))
        word = 0x2A0003E0 | sf(dst) | rm(src) | rd(dst);
    else
        return reject();

    if (logText)
        log("mov", dst, src);

    place(word);
}

// Like neg(), this is a two-source instruction whose first source is preset to the zero register:
// 0x3E0 is 31 in the rn field.
void AssemblyBuilderA64::mvn_(RegisterA64 dst, RegisterA64 src)
{
    placeSR2("mvn", dst, src, 0x2A2003E0);
}

void AssemblyBuilderA64::neg(RegisterA64 dst, RegisterA64 src)
{
    placeSR2("neg", dst, src, 0x4B0003E0);
}

void AssemblyBuilderA64::clz(RegisterA64 dst, RegisterA64 src)
{
    placeR1("clz", dst, src, 0x5AC01000);
}

void AssemblyBuilderA64::rbit(RegisterA64 dst, RegisterA64 src)
{
    placeR1("rbit", dst, src, 0x5AC00000);
}

void AssemblyBuilderA64::rev(RegisterA64 dst, RegisterA64 src)
{
    // The 64-bit byte reverse has its own opcode bit besides sf.
    placeR1("rev", dst, src, 0x5AC00800 | (dst.kind == KindA64::x ? 0x400 : 0));
}

void AssemblyBuilderA64::add(RegisterA64 dst, RegisterA64 src, uint16_t imm)
{
    // sp counts as 64-bit
    placeI12("add", dst, src, imm, dst.kind == KindA64::w ? 0x11000000 : 0x91000000);
}

void AssemblyBuilderA64::sub(RegisterA64 dst, RegisterA64 src, uint16_t imm)
{
    // As in add(), any kind but w takes the 64-bit opcode, so sp works as an operand. imm is
    // limited to 4095 by placeI12.
    placeI12("sub", dst, src, imm, dst.kind == KindA64::w ? 0x51000000 : 0xD1000000);
}

void AssemblyBuilderA64::cmp(RegisterA64 src, uint16_t imm)
{
    placeI12("cmp", zeroRegisterFor(src), src, imm, src.kind == KindA64::w ? 0x7100001F : 0xF100001F);
}

// Adds imm and keeps only the flags, which compares src with -imm; the immediate field itself is
// unsigned.
void AssemblyBuilderA64::cmn(RegisterA64 src, uint16_t imm)
{
    placeI12("cmn", zeroRegisterFor(src), src, imm, src.kind == KindA64::w ? 0x3100001F : 0xB100001F);
}

// Sets the 16 bits at shift and clears the rest of the register.
void AssemblyBuilderA64::movz(RegisterA64 dst, uint16_t imm, int shift)
{
    placeI16("movz", dst, imm, 0x52800000, shift);
}

// Replaces the 16 bits at shift and keeps the others, so it has to follow an instruction that set
// the rest.
void AssemblyBuilderA64::movk(RegisterA64 dst, uint16_t imm, int shift)
{
    placeI16("movk", dst, imm, 0x72800000, shift);
}

// Writes the complement of the shifted immediate, so every bit outside the 16-bit field becomes
// one.
void AssemblyBuilderA64::movn(RegisterA64 dst, uint16_t imm, int shift)
{
    placeI16("movn", dst, imm, 0x12800000, shift);
}

// The mask has to satisfy isMaskSupported, here and in the other mask overloads; anything else is
// rejected.
void AssemblyBuilderA64::and_(RegisterA64 dst, RegisterA64 src, uint32_t mask)
{
    placeBM("and", dst, src, mask, 0x12000000);
}

void AssemblyBuilderA64::orr(RegisterA64 dst, RegisterA64 src, uint32_t mask)
{
    placeBM("orr", dst, src, mask, 0x32000000);
}

void AssemblyBuilderA64::eor(RegisterA64 dst, RegisterA64 src, uint32_t mask)
{
    placeBM("eor", dst, src, mask, 0x52000000);
}

void AssemblyBuilderA64::tst(RegisterA64 src, uint32_t mask)
{
    placeBM("tst", zeroRegisterFor(src), src, mask, 0x7200001F);
}

void AssemblyBuilderA64::lsl(RegisterA64 dst, RegisterA64 src, uint8_t shift)
{
    int size = sizeInBits(dst);
    // A left shift is a bitfield move rotated right by size - shift. In a w register a shift of 3
    // gives immr 29 and imms 28. The modulo turns a shift of 0 into immr 0 rather than 32, which
    // has no encoding.
    placeBFM("lsl", dst, src, shift, 0x53000000, 0xD3400000, shift < size, (size - shift) % size, size - 1 - shift);
}

void AssemblyBuilderA64::lsr(RegisterA64 dst, RegisterA64 src, uint8_t shift)
{
    int size = sizeInBits(dst);
    // Takes the bits from shift up to the top of the register. asr() uses the same numbers with
    // the sign-extending opcodes.
    placeBFM("lsr", dst, src, shift, 0x53000000, 0xD3400000, shift < size, shift, size - 1);
}

void AssemblyBuilderA64::asr(RegisterA64 dst, RegisterA64 src, uint8_t shift)
{
    int size = sizeInBits(dst);
    placeBFM("asr", dst, src, shift, 0x13000000, 0x93400000, shift < size, shift, size - 1);
}

void AssemblyBuilderA64::ror(RegisterA64 dst, RegisterA64 src, uint8_t shift)
{
    // EXTR of the register with itself: its second source sits where the bitfield forms keep immr.
    placeBFM("ror", dst, src, shift, 0x13800000, 0x93C00000, shift < sizeInBits(dst), src.index, shift);
}

// Takes the low w bits of src and places them at bit f of dst with zeros around them.
void AssemblyBuilderA64::ubfiz(RegisterA64 dst, RegisterA64 src, uint8_t f, uint8_t w)
{
    placeBitfield("ubfiz", dst, src, f, w, true, 0x53000000, 0xD3400000);
}

// Takes w bits of src starting at bit f and puts them at bit 0 of dst, zero-extended. The sbfiz
// and sbfx forms sign-extend the field instead.
void AssemblyBuilderA64::ubfx(RegisterA64 dst, RegisterA64 src, uint8_t f, uint8_t w)
{
    placeBitfield("ubfx", dst, src, f, w, false, 0x53000000, 0xD3400000);
}

void AssemblyBuilderA64::sbfiz(RegisterA64 dst, RegisterA64 src, uint8_t f, uint8_t w)
{
    placeBitfield("sbfiz", dst, src, f, w, true, 0x13000000, 0x93400000);
}

void AssemblyBuilderA64::sbfx(RegisterA64 dst, RegisterA64 src, uint8_t f, uint8_t w)
{
    placeBitfield("sbfx", dst, src, f, w, false, 0x13000000, 0x93400000);
}

void AssemblyBuilderA64::mov(RegisterA64 dst, int imm)
{
    // Uses one instruction when 17 bits of signed range suffice, two otherwise. Negative values
    // start from movn so that the upper bits are ones, which also sign-extends the value in an x
    // register.
    if (imm < 0)
    {
        movn(dst, uint16_t(~imm & 0xFFFF));
        // -65536 still fits: its complement is 0xFFFF, and movn restores it. -65537 doesn't: movn
        // with 0 leaves -1, and the movk below puts 0xFFFE in the upper half, giving 0xFFFEFFFF.
        if (imm >= -65536)
            return;
    }
    else
    {
        movz(dst, uint16_t(imm & 0xFFFF));
        if (imm < 65536)
            return;
    }

    // Comes second because movk keeps the low half that movz or movn has just written.
    movk(dst, uint16_t((imm >> 16) & 0xFFFF), 16);
}

// dst becomes src1 when cond holds and src2 otherwise.
void AssemblyBuilderA64::csel(RegisterA64 dst, RegisterA64 src1, RegisterA64 src2, ConditionA64 cond)
{
    placeCS("csel", dst, src1, src2, cond, 0x1A800000);
}

void AssemblyBuilderA64::cset(RegisterA64 dst, ConditionA64 cond)
{
    // CSINC of the zero register on the inverted condition; "always" has no inverse that holds never.
    if (cond == ConditionA64::Always)
        return reject();

    RegisterA64 zero = zeroRegisterFor(dst);
    if (logText)
        log("cset", dst, zero, zero, cond);

    // The opcode carries register 31 as both sources, so the result is 0 when the encoded
    // condition holds and 0 + 1 otherwise. Flipping the low bit of a condition code inverts it,
    // which makes the result 1 exactly when cond holds.
    place(0x1A9F07E0 | sf(dst) | (codeForCondition(cond) ^ 1) << 12 | rd(dst));
}

// Compares src1 with src2 when cond holds; otherwise the flags are set to nzcv directly. This lets
// several conditions be chained without a branch.
void AssemblyBuilderA64::ccmp(RegisterA64 src1, RegisterA64 src2, ConditionA64 cond, uint8_t nzcv)
{
    placeCCMP("ccmp", src1, src2, cond, nzcv, 0x7A400000);
}

void AssemblyBuilderA64::ccmn(RegisterA64 src1, RegisterA64 src2, ConditionA64 cond, uint8_t nzcv)
{
    placeCCMP("ccmn", src1, src2, cond, nzcv, 0x3A400000);
}

void AssemblyBuilderA64::ccmn(RegisterA64 src, uint8_t imm, ConditionA64 cond, uint8_t nzcv)
{
    // The immediate takes the place of the second register, a five-bit field.
    if (imm > 31)
        return reject();

    if (logText)
        log("ccmn", src, imm, nzcv, cond);

    place(0x3A400800 | sf(src) | uint32_t(imm) << 16 | codeForCondition(cond) << 12 | rn(src) | (nzcv & 15));
}

void AssemblyBuilderA64::fcsel(RegisterA64 dst, RegisterA64 src1, RegisterA64 src2, ConditionA64 cond)
{
    // The opcode follows the kind of src1; the other operands are expected to have the same kind.
    if (src1.kind != KindA64::s && src1.kind != KindA64::d)
        return reject();

    placeCS("fcsel", dst, src1, src2, cond, src1.kind == KindA64::s ? 0x1E200C00 : 0x1E600C00);
}

void AssemblyBuilderA64::ldr(RegisterA64 dst, AddressA64 src)
{
    placeA("ldr", dst, src, formFor(dst, kLdr));
}

void AssemblyBuilderA64::ldrb(RegisterA64 dst, AddressA64 src)
{
    placeA("ldrb", dst, src, formFor(dst, kLdrb));
}

void AssemblyBuilderA64::ldrh(RegisterA64 dst, AddressA64 src)
{
    placeA("ldrh", dst, src, formFor(dst, kLdrh));
}

void AssemblyBuilderA64::ldrsb(RegisterA64 dst, AddressA64 src)
{
    placeA("ldrsb", dst, src, formFor(dst, kLdrsb));
}

void AssemblyBuilderA64::ldrsh(RegisterA64 dst, AddressA64 src)
{
    placeA("ldrsh", dst, src, formFor(dst, kLdrsh));
}

void AssemblyBuilderA64::ldrsw(RegisterA64 dst, AddressA64 src)
{
    placeA("ldrsw", dst, src, formFor(dst, kLdrsw));
}

// Loads two registers of the same width from consecutive places; the limits on the address are in
// placeP.
void AssemblyBuilderA64::ldp(RegisterA64 dst1, RegisterA64 dst2, AddressA64 src)
{
    placeP("ldp", dst1, dst2, src, 0x29400000);
}

void AssemblyBuilderA64::str(RegisterA64 src, AddressA64 dst)
{
    placeA("str", src, dst, formFor(src, kStr));
}

void AssemblyBuilderA64::strb(RegisterA64 src, AddressA64 dst)
{
    placeA("strb", src, dst, formFor(src, kStrb));
}

void AssemblyBuilderA64::strh(RegisterA64 src, AddressA64 dst)
{
    placeA("strh", src, dst, formFor(src, kStrh));
}

void AssemblyBuilderA64::stp(RegisterA64 src1, RegisterA64 src2, AddressA64 dst)
{
    placeP("stp", src1, src2, dst, 0x29000000);
}

// The target may be bound before or after the branch is emitted, as only a reference to the label
// is recorded here.
void AssemblyBuilderA64::b(Label& label)
{
    placeB("b", label, 0x14000000);
}

// Same reach as b(), but leaves the return address in x30.
void AssemblyBuilderA64::bl(Label& label)
{
    placeB("bl", label, 0x94000000);
}

void AssemblyBuilderA64::b(ConditionA64 cond, Label& label)
{
    placeBC(cond, label);
}

void AssemblyBuilderA64::cbz(RegisterA64 src, Label& label)
{
    placeBCR("cbz", src, label, 0x34000000);
}

void AssemblyBuilderA64::cbnz(RegisterA64 src, Label& label)
{
    placeBCR("cbnz", src, label, 0x35000000);
}

void AssemblyBuilderA64::tbz(RegisterA64 src, uint8_t bit, Label& label)
{
    placeBTR("tbz", src, bit, label, 0x36000000);
}

void AssemblyBuilderA64::tbnz(RegisterA64 src, uint8_t bit, Label& label)
{
    placeBTR("tbnz", src, bit, label, 0x37000000);
}

void AssemblyBuilderA64::br(RegisterA64 src)
{
    placeBR("br", src, 0xD61F0000);
}

void AssemblyBuilderA64::blr(RegisterA64 src)
{
    placeBR("blr", src, 0xD63F0000);
}

// Returns through x30, which is already encoded in the word.
void AssemblyBuilderA64::ret()
{
    place0("ret", 0xD65F03C0);
}

// Uses the 19-bit fixup also used by conditional branches. ADR keeps its two lowest address bits
// elsewhere, and they stay 0 because labels lie on whole words.
void AssemblyBuilderA64::adr(RegisterA64 dst, Label& label)
{
    giveLabelId(label);
    if (logText)
        log("adr", dst, label);

    place(0x10000000 | rd(dst));
    placeLabelReference(label, Imm19);
}

// The data is aligned to four bytes, which ADR needs here because the displacement is counted in
// words.
void AssemblyBuilderA64::adr(RegisterA64 dst, const void* ptr, size_t size)
{
    placeConstant(dst, ptr, size, 4);
}

// Eight-byte alignment suits a 64-bit load through dst; dst receives the address, not the value.
void AssemblyBuilderA64::adr(RegisterA64 dst, unsigned long long value)
{
    placeConstant(dst, &value, sizeof(value), 8);
}

void AssemblyBuilderA64::adr(RegisterA64 dst, float value)
{
    placeConstant(dst, &value, sizeof(value), 4);
}

void AssemblyBuilderA64::adr(RegisterA64 dst, double value)
{
    placeConstant(dst, &value, sizeof(value), 8);
}

void AssemblyBuilderA64::fadd(RegisterA64 dst, RegisterA64 src1, RegisterA64 src2)
{
    placeF3("fadd", dst, src1, src2, {0x1E202800, 0x1E602800, 0x4E20D400});
}

void AssemblyBuilderA64::fsub(RegisterA64 dst, RegisterA64 src1, RegisterA64 src2)
{
    placeF3("fsub", dst, src1, src2, {0x1E203800, 0x1E603800, 0x4EA0D400});
}

void AssemblyBuilderA64::fmul(RegisterA64 dst, RegisterA64 src1, RegisterA64 src2)
{
    placeF3("fmul", dst, src1, src2, {0x1E200800, 0x1E600800, 0x6E20DC00});
}

void AssemblyBuilderA64::fdiv(RegisterA64 dst, RegisterA64 src1, RegisterA64 src2)
{
    placeF3("fdiv", dst, src1, src2, {0x1E201800, 0x1E601800, 0x6E20FC00});
}

void AssemblyBuilderA64::fmla(RegisterA64 dst, RegisterA64 src1, RegisterA64 src2)
{
    // Scalars go through the two-lane vector forms; the listing still names them as scalars.
    placeF3("fmla", dst, src1, src2, {0x0E20CC00, 0x4E60CC00, 0x4E20CC00});
}

void AssemblyBuilderA64::fabs(RegisterA64 dst, RegisterA64 src)
{
    placeF2("fabs", dst, src, {0x1E20C000, 0x1E60C000, 0x4EA0F800});
}

void AssemblyBuilderA64::fneg(RegisterA64 dst, RegisterA64 src)
{
    placeF2("fneg", dst, src, {0x1E214000, 0x1E614000, 0x6EA0F800});
}

// The zero for q makes placeF2 reject vectors; faddp() does the same.
void AssemblyBuilderA64::fsqrt(RegisterA64 dst, RegisterA64 src)
{
    placeF2("fsqrt", dst, src, {0x1E21C000, 0x1E61C000, 0});
}

void AssemblyBuilderA64::frinta(RegisterA64 dst, RegisterA64 src)
{
    placeF2("frinta", dst, src, {0x1E264000, 0x1E664000, 0x6E218800});
}

void AssemblyBuilderA64::frintm(RegisterA64 dst, RegisterA64 src)
{
    placeF2("frintm", dst, src, {0x1E254000, 0x1E654000, 0x4E219800});
}

void AssemblyBuilderA64::frintp(RegisterA64 dst, RegisterA64 src)
{
    placeF2("frintp", dst, src, {0x1E24C000, 0x1E64C000, 0x4EA18800});
}

// Adds the two lowest lanes of src. The kind of dst chooses the lane width, so an s destination
// sums two singles and a d destination two doubles.
void AssemblyBuilderA64::faddp(RegisterA64 dst, RegisterA64 src)
{
    placeF2("faddp", dst, src, {0x7E30D800, 0x7E70D800, 0});
}

void AssemblyBuilderA64::fcmp(RegisterA64 src1, RegisterA64 src2)
{
    // The kind of src1 alone chooses the opcode; vectors have none and are rejected.
    placeFCMP("fcmp", src1, src2, floatOp({0x1E202000, 0x1E602000, 0}, src1));
}

void AssemblyBuilderA64::fcmpz(RegisterA64 src)
{
    // Compares with an implied 0.0, so no second register is needed.
    uint32_t op = floatOp({0x1E202008, 0x1E602008, 0}, src);
    if (op == 0)
        return reject();

    if (logText)
        log("fcmp", src, 0);

    place(op | rn(src));
}

void AssemblyBuilderA64::fmov(RegisterA64 dst, RegisterA64 src)
{
    placeConversion("fmov", dst, src, formFor(dst, src, kFmov));
}

void AssemblyBuilderA64::fmov(RegisterA64 dst, double src)
{
    // For a q register the value is placed in all four single lanes, not in two double lanes.
    if (dst.kind != KindA64::d && dst.kind != KindA64::q)
        return reject();

    // The immediate is computed even if the value can't be encoded; placeFMOV looks at the two
    // flags before using it. -0.0 isn't zero bitwise and has no immediate, so it is rejected.
    placeFMOV(dst, src, bitsOf(src) == 0, isFmovSupportedFp64(src), fmovImm8(src));
}

void AssemblyBuilderA64::fmov(RegisterA64 dst, float src)
{
    if (dst.kind != KindA64::s && dst.kind != KindA64::q)
        return reject();

    placeFMOV(dst, src, bitsOf(src) == 0, isFmovSupportedFp32(src), fmovImm8(src));
}

void AssemblyBuilderA64::fcvt(RegisterA64 dst, RegisterA64 src)
{
    placeConversion("fcvt", dst, src, formFor(dst, src, kFcvt));
}

void AssemblyBuilderA64::fcvtzs(RegisterA64 dst, RegisterA64 src)
{
    placeConversion("fcvtzs", dst, src, formFor(dst, src, kFcvtzs));
}

void AssemblyBuilderA64::fcvtzu(RegisterA64 dst, RegisterA64 src)
{
    placeConversion("fcvtzu", dst, src, formFor(dst, src, kFcvtzu));
}

void AssemblyBuilderA64::scvtf(RegisterA64 dst, RegisterA64 src)
{
    placeConversion("scvtf", dst, src, formFor(dst, src, kScvtf));
}

void AssemblyBuilderA64::ucvtf(RegisterA64 dst, RegisterA64 src)
{
    placeConversion("ucvtf", dst, src, formFor(dst, src, kUcvtf));
}

void AssemblyBuilderA64::fjcvtzs(RegisterA64 dst, RegisterA64 src)
{
    placeConversion("fjcvtzs", dst, src, formFor(dst, src, kFjcvtzs));
}

// Replaces one lane from a w register and leaves the other three as they were.
void AssemblyBuilderA64::ins_4s(RegisterA64 dst, RegisterA64 src, uint8_t index)
{
    placeLane("ins", format("v%d.s[%d],w%d", dst.index, index, src.index), 0x4E041C00 | uint32_t(index) << 19 | rn(src) | rd(dst), index);
}

void AssemblyBuilderA64::ins_4s(RegisterA64 dst, uint8_t dstIndex, RegisterA64 src, uint8_t srcIndex)
{
    // The OR of the two lane numbers exceeds 3 exactly when one of them does, so placeLane checks
    // both with a single comparison.
    placeLane("ins", format("v%d.s[%d],v%d.s[%d]", dst.index, dstIndex, src.index, srcIndex),
        0x6E040400 | uint32_t(dstIndex) << 19 | uint32_t(srcIndex) << 13 | rn(src) | rd(dst), dstIndex | srcIndex);
}

// Copies one lane of src either to an s register or to all four lanes of dst, depending on the
// kind of dst.
void AssemblyBuilderA64::dup_4s(RegisterA64 dst, RegisterA64 src, uint8_t index)
{
    bool scalar = dst.kind == KindA64::s;
    placeLane("dup", format(scalar ? "s%d,v%d.s[%d]" : "v%d.4s,v%d.s[%d]", dst.index, src.index, index),
        (scalar ? 0x5E040400 : 0x4E040400) | uint32_t(index) << 19 | rn(src) | rd(dst), index);
}

void AssemblyBuilderA64::umov_4s(RegisterA64 dst, RegisterA64 src, uint8_t index)
{
    placeLane("umov", format("w%d,v%d.s[%d]", dst.index, src.index, index), 0x0E043C00 | uint32_t(index) << 19 | rn(src) | rd(dst), index);
}

// Each lane of dst becomes all ones where the comparison holds and all zeros where it doesn't,
// which suits it as the mask of bit() and bif().
void AssemblyBuilderA64::fcmeq_4s(RegisterA64 dst, RegisterA64 src1, RegisterA64 src2)
{
    placeVR("fcmeq", dst, src1, src2, 0x4E20E400, ".4s");
}

void AssemblyBuilderA64::fcmgt_4s(RegisterA64 dst, RegisterA64 src1, RegisterA64 src2)
{
    placeVR("fcmgt", dst, src1, src2, 0x6EA0E400, ".4s");
}

// Copies the bits of src1 into dst where src2 has ones and keeps dst elsewhere; bif() copies where
// src2 has zeros. Both read dst.
void AssemblyBuilderA64::bit(RegisterA64 dst, RegisterA64 src1, RegisterA64 src2)
{
    placeVR("bit", dst, src1, src2, 0x6EA01C00, ".16b");
}

void AssemblyBuilderA64::bif(RegisterA64 dst, RegisterA64 src1, RegisterA64 src2)
{
    placeVR("bif", dst, src1, src2, 0x6EE01C00, ".16b");
}

void AssemblyBuilderA64::udf()
{
    place0("udf", 0);
}

void AssemblyBuilderA64::nop(uint32_t bytes)
{
    // Counted in whole instructions, so a remainder below four bytes is dropped.
    pad(bytes / 4);
}

bool AssemblyBuilderA64::isMaskSupported(uint32_t mask)
{
    // Counting the leading or trailing zeros of 0 with these builtins is undefined, so 0 has to be
    // ruled out first.
    if (mask == 0)
        return false;

    // For 0xFF0 this gives lz 20 and tz 4, leaving a run of 8: 0xFF0 >> 4 equals (1 << 8) - 1.
    // Checking lz + tz > 0 first also avoids a shift by 32.
    int lz = __builtin_clz(mask);
    int tz = __builtin_ctz(mask);

    // One run of ones, not all 32 bits; runs wrapping around bit 31 have no single-element form here.
    return lz + tz > 0 && (mask >> tz) == (1u << (32 - lz - tz)) - 1;
}

bool AssemblyBuilderA64::isFmovSupportedFp64(double value)
{
    uint64_t bits = bitsOf(value);
    // Zero has no FMOV immediate, but fmov() emits it as a MOVI, so it counts as supported.
    if (bits == 0)
        return true;

    // The nine bits below the sign must be a one followed by eight zeros or the reverse, as the
    // immediate keeps only one of them and the hardware rebuilds the rest. 1.0 gives 0xFF and 2.0
    // gives 0x100; 0.1 already fails on its low 48 bits.
    uint64_t exponent = (bits >> 54) & 0x1FF;
    return (bits & 0xFFFFFFFFFFFFull) == 0 && (exponent == 0x100 || exponent == 0xFF);
}

bool AssemblyBuilderA64::isFmovSupportedFp32(float value)
{
    uint32_t bits = bitsOf(value);
    if (bits == 0)
        return true;

    // The same rule with six bits below the sign: 1.0f gives 0x1F and 2.0f gives 0x20.
    uint32_t exponent = (bits >> 25) & 0x3F;
    return (bits & 0x7FFFF) == 0 && (exponent == 0x20 || exponent == 0x1F);
}

void AssemblyBuilderA64::placeSR3(const char* name, RegisterA64 dst, RegisterA64 src1, RegisterA64 src2, uint32_t op, int shift)
{
    // The sign of shift encodes the direction. Negating in unsigned arithmetic is defined for
    // every int, and an amount as wide as the register or wider is rejected.
    uint32_t amount = shift < 0 ? 0u - uint32_t(shift) : uint32_t(shift);
    if (amount >= uint32_t(sizeInBits(dst)))
        return reject();

    if (logText)
        log(name, dst, src1, src2, shift);

    // Sets the shift type to a logical right shift; 0 means left. A shift of -3 becomes amount 3
    // with this bit set.
    uint32_t shiftType = shift < 0 ? 1u << 22 : 0;
    place(op | sf(dst) | shiftType | rm(src2) | amount << 10 | rn(src1) | rd(dst));
}

void AssemblyBuilderA64::placeSR2(const char* name, RegisterA64 dst, RegisterA64 src, uint32_t op)
{
    if (logText)
        log(name, dst, src);

    place(op | sf(dst) | rm(src) | rd(dst));
}

void AssemblyBuilderA64::placeR3(const char* name, RegisterA64 dst, RegisterA64 src1, RegisterA64 src2, uint32_t op)
{
    if (logText)
        log(name, dst, src1, src2);

    place(op | sf(dst) | rm(src2) | rn(src1) | rd(dst));
}

void AssemblyBuilderA64::placeR1(const char* name, RegisterA64 dst, RegisterA64 src, uint32_t op)
{
    if (logText)
        log(name, dst, src);

    // Takes the width from either operand, so one x register is enough to select the 64-bit form.
    place(op | sfEither(dst, src) | rn(src) | rd(dst));
}

void AssemblyBuilderA64::placeI12(const char* name, RegisterA64 dst, RegisterA64 src, int imm, uint32_t op)
{
    // The field holds 12 bits, and the option to shift it left by 12 isn't used. The opcode
    // arrives with its width bit set, so sf() isn't applied.
    if (imm > 4095)
        return reject();

    if (logText)
        log(name, dst, src, imm);

    place(op | uint32_t(imm) << 10 | rn(src) | rd(dst));
}

void AssemblyBuilderA64::placeI16(const char* name, RegisterA64 dst, int imm, uint32_t op, int shift)
{
    // The upper two halves exist only in a 64-bit register.
    int maxShift = dst.kind == KindA64::x ? 48 : 16;
    // Shifts select a 16-bit half: 0 or 16 for w, up to 48 for x. The encoding stores the shift
    // divided by 16.
    if (shift < 0 || shift > maxShift || shift % 16 != 0)
        return reject();

    if (logText)
        log(name, dst, imm, shift);

    place(op | sf(dst) | uint32_t(shift / 16) << 21 | uint32_t(imm) << 5 | rd(dst));
}

void AssemblyBuilderA64::placeBM(const char* name, RegisterA64 dst, RegisterA64 src, uint32_t mask, uint32_t op)
{
    if (!isMaskSupported(mask))
        return reject();

    if (logText)
        log(name, dst, src, int(mask));

    int lz = __builtin_clz(mask);
    int tz = __builtin_ctz(mask);

    // The encoding describes a run of ones at bit 0 that is rotated right into place. For 0xFF0,
    // with tz 4 and eight ones, immr is 28 and imms is 7.
    uint32_t immr = uint32_t(-tz) & 31;
    uint32_t imms = uint32_t(31 - (lz + tz));

    place(op | sf(dst) | immr << 16 | imms << 10 | rn(src) | rd(dst));
}

// Callers pass the finished immr and imms together with fits. The two may be nonsense when fits is
// false, so the check has to come before they are used.
void AssemblyBuilderA64::placeBFM(
    const char* name, RegisterA64 dst, RegisterA64 src, int listed, uint32_t op32, uint32_t op64, bool fits, uint32_t immr, uint32_t imms)
{
    if (!fits)
        return reject();

    if (logText)
        log(name, dst, src, listed);

    place((dst.kind == KindA64::x ? op64 : op32) | immr << 16 | imms << 10 | rn(src) | rd(dst));
}

void AssemblyBuilderA64::placeBitfield(
    const char* name, RegisterA64 dst, RegisterA64 src, uint8_t f, uint8_t w, bool insert, uint32_t op32, uint32_t op64)
{
    int size = sizeInBits(dst);
    // The field needs at least one bit and must end within the register: at f = 28 in a w
    // register, w may be 1 to 4.
    bool fits = f < size && w >= 1 && w <= size - f;

    // An insert places the field at f (a rotation right by size - f); an extract takes it from f.
    uint32_t immr = insert ? uint32_t(size - f) % uint32_t(size) : f;
    // For f = 8 and w = 4 in a w register an insert gives immr 24 and imms 3, an extract immr 8
    // and imms 11.
    uint32_t imms = insert ? uint32_t(w - 1) : uint32_t(f + w - 1);

    // Both numbers in one immediate of the listing
    placeBFM(name, dst, src, f * 100 + w, op32, op64, fits, fits ? immr : 0, fits ? imms : 0);
}

void AssemblyBuilderA64::placeER(const char* name, RegisterA64 dst, RegisterA64 src1, RegisterA64 src2, uint32_t op, int shift)
{
    // The extended-register form shifts left only, by 0 to 4, after extending src2.
    if (shift < 0 || shift > 4)
        return reject();

    if (logText)
        log(name, dst, src1, src2, shift);

    place(op | sf(dst) | rm(src2) | uint32_t(shift) << 10 | rn(src1) | rd(dst));
}

void AssemblyBuilderA64::placeCS(const char* name, RegisterA64 dst, RegisterA64 src1, RegisterA64 src2, ConditionA64 cond, uint32_t op)
{
    if (logText)
        log(name, dst, src1, src2, cond);

    // Also serves fcsel: its s and d registers make sf() yield 0, leaving the opcode as passed.
    place(op | sf(dst) | rm(src2) | codeForCondition(cond) << 12 | rn(src1) | rd(dst));
}

void AssemblyBuilderA64::placeCCMP(const char* name, RegisterA64 src1, RegisterA64 src2, ConditionA64 cond, uint8_t nzcv, uint32_t op)
{
    if (logText)
        log(name, src1, src2, nzcv, cond);

    // These instructions have no destination; the low four bits hold the flags to use when the
    // condition fails.
    place(op | sf(src1) | rm(src2) | codeForCondition(cond) << 12 | rn(src1) | (nzcv & 15));
}

void AssemblyBuilderA64::placeA(const char* name, RegisterA64 reg, AddressA64 address, const LoadStoreForm* form)
{
    if (!form)
        return reject();

    if (logText)
        log(name, reg, address);

    bool encodable = true;
    // Returns the offset and mode bits, and clears encodable when the offset doesn't fit the
    // address kind.
    uint32_t addressPart = placeAddress(address, form->scale, encodable);
    if (!encodable)
        return reject();

    place(form->op | addressPart | rn(address.base) | rd(reg));
}

uint32_t AssemblyBuilderA64::placeAddress(AddressA64 address, int scale, bool& encodable)
{
    int offset = address.data;
    // The unscaled, pre- and post-indexed forms all hold a signed nine-bit byte offset.
    bool fitsUnscaled = offset >= -256 && offset <= 255;
    uint32_t unscaled = uint32_t(offset & 0x1FF) << 12;

    switch (address.kind)
    {
    case AddressKindA64::reg:
        // Register offset, LSL with no shift
        return rm(address.offset) | 0x206800;
    case AddressKindA64::imm:
        // Prefers the scaled form, for multiples of the access size up to 1023 units: with an
        // 8-byte access, offset 16 is stored as 2. Negative or unaligned offsets fall back to the
        // unscaled form, where -8 is stored as 0x1F8.
        if (offset >= 0 && offset % (1 << scale) == 0 && (offset >> scale) <= 1023)
            return 0x1000000 | uint32_t(offset >> scale) << 10;
        encodable = fitsUnscaled;
        return unscaled;
    case AddressKindA64::pre:
        // Pre-indexing updates the base register before the access, post-indexing after it.
        encodable = fitsUnscaled;
        return unscaled | 0xC00;
    case AddressKindA64::post:
        encodable = fitsUnscaled;
        return unscaled | 0x400;
    }

    encodable = false;
    return 0;
}

void AssemblyBuilderA64::placeP(const char* name, RegisterA64 reg1, RegisterA64 reg2, AddressA64 address, uint32_t op)
{
    // Only the signed-offset form: a pre- or post-indexed pair would silently lose its write-back.
    int scale = reg1.kind == KindA64::x ? 3 : 2;
    int offset = address.data;
    // Offsets are stored in units of the register size as a signed seven-bit number: -512 to 504
    // bytes for x, -256 to 252 for w. Only general registers of one kind can form a pair.
    int units = offset / (1 << scale);
    if (!isGeneral(reg1) || reg2.kind != reg1.kind || address.kind != AddressKindA64::imm || offset % (1 << scale) != 0 || units < -64 || units > 63)
        return reject();

    if (logText)
        log(name, reg1, reg2, address);

    place(op | sf(reg1) | (uint32_t(units) & 0x7F) << 15 | ra(reg2) | rn(address.base) | rd(reg1));
}

void AssemblyBuilderA64::placeB(const char* name, Label& label, uint32_t op)
{
    // The label gets its id before logging, since the listing names it. The same order holds in
    // the other label emitters.
    giveLabelId(label);
    if (logText)
        log(name, label);

    place(op);
    // Has to follow place(), because the reference is attached to the last word written.
    placeLabelReference(label, Imm26);
}

void AssemblyBuilderA64::placeBC(ConditionA64 cond, Label& label)
{
    giveLabelId(label);
    if (logText)
        log(textForCondition(cond), label);

    place(0x54000000 | codeForCondition(cond));
    placeLabelReference(label, Imm19);
}

void AssemblyBuilderA64::placeBCR(const char* name, RegisterA64 reg, Label& label, uint32_t op)
{
    giveLabelId(label);
    if (logText)
        log(name, reg, label);

    // The tested register sits in the lowest field, where other instructions keep their
    // destination.
    place(op | sf(reg) | rd(reg));
    placeLabelReference(label, Imm19);
}

void AssemblyBuilderA64::placeBTR(const char* name, RegisterA64 reg, uint8_t bit, Label& label, uint32_t op)
{
    if (bit > 63)
        return reject();

    giveLabelId(label);
    if (logText)
        log(name, reg, label, bit);

    // The bit number is split: its top bit goes to bit 31 of the word and the low five to bit 19.
    // Bit 37 becomes 1 and 5.
    place(op | uint32_t(bit >> 5) << 31 | uint32_t(bit & 31) << 19 | rd(reg));
    // The 14-bit displacement gives these branches a much shorter reach than the other conditional
    // ones.
    placeLabelReference(label, Imm14);
}

void AssemblyBuilderA64::placeBR(const char* name, RegisterA64 reg, uint32_t op)
{
    if (logText)
        log(name, reg);

    place(op | rn(reg));
}

void AssemblyBuilderA64::placeFMOV(RegisterA64 dst, double listed, bool zero, bool encodable, uint32_t imm8)
{
    bool vector = dst.kind == KindA64::q;

    // Zero must be handled before the immediate, which can't express it; MOVI clears the register
    // instead.
    if (zero)
    {
        if (logText)
            log(vector ? "movi.4s" : "movi", dst, 0);

        place((vector ? 0x4F000400 : 0x2F00E400) | rd(dst));
        return;
    }

    if (!encodable)
        return reject();

    if (logText)
        log(vector ? "fmov.4s" : "fmov", dst, listed);

    // The vector form splits the immediate, with its top three bits at bit 16 and the low five at
    // bit 5, while the scalar form keeps all eight together at bit 13. For 1.0, 0x70 splits into 3
    // and 16.
    if (vector)
        place(0x4F00F400 | (imm8 >> 5) << 16 | (imm8 & 31) << 5 | rd(dst));
    else
        place((dst.kind == KindA64::d ? 0x1E601000 : 0x1E201000) | imm8 << 13 | rd(dst));
}

void AssemblyBuilderA64::placeVR(const char* name, RegisterA64 dst, RegisterA64 src1, RegisterA64 src2, uint32_t op, const char* arrangement)
{
    // Builds the operand text itself because the arrangement suffix isn't part of a register
    // operand. The kinds aren't examined here.
    if (logText)
        logLine(name, format("v%d%s,v%d%s,v%d%s", dst.index, arrangement, src1.index, arrangement, src2.index, arrangement));

    place(op | rm(src2) | rn(src1) | rd(dst));
}

void AssemblyBuilderA64::placeF3(const char* name, RegisterA64 dst, RegisterA64 src1, RegisterA64 src2, const FloatForm& form)
{
    // The kind of dst chooses the form; the sources are not checked against it.
    uint32_t op = floatOp(form, dst);
    if (op == 0)
        return reject();

    if (dst.kind == KindA64::q)
        return placeVR(name, dst, src1, src2, op, ".4s");

    if (logText)
        log(name, dst, src1, src2);

    place(op | rm(src2) | rn(src1) | rd(dst));
}

void AssemblyBuilderA64::placeF2(const char* name, RegisterA64 dst, RegisterA64 src, const FloatForm& form)
{
    uint32_t op = floatOp(form, dst);
    if (op == 0)
        return reject();

    if (logText)
        log(name, dst, src);

    place(op | rn(src) | rd(dst));
}

void AssemblyBuilderA64::placeFCMP(const char* name, RegisterA64 src1, RegisterA64 src2, uint32_t op)
{
    if (op == 0)
        return reject();

    if (logText)
        log(name, src1, src2);

    // Sets flags only, so the destination field stays clear.
    place(op | rm(src2) | rn(src1));
}

void AssemblyBuilderA64::placeConversion(const char* name, RegisterA64 dst, RegisterA64 src, const MoveForm* form)
{
    if (!form)
        return reject();

    if (logText)
        log(name, dst, src);

    // An x register on either side sets the 64-bit bit; for moves between floating-point registers
    // it adds nothing.
    place(form->op | sfEither(dst, src) | rn(src) | rd(dst));
}

void AssemblyBuilderA64::placeLane(const char* name, const std::string& operands, uint32_t word, uint8_t lanes)
{
    // Lanes above 3 would spill into the element-size bits.
    if (lanes > 3)
        return reject();

    // The operand text arrives already formatted, so callers build it even when no listing is
    // wanted.
    if (logText)
        logLine(name, operands);

    place(word);
}

void AssemblyBuilderA64::place0(const char* name, uint32_t word)
{
    if (logText)
        log(name);

    place(word);
}

void AssemblyBuilderA64::placeConstant(RegisterA64 dst, const void* value, size_t size, size_t align)
{
    // Stored before the ADR is written, so that its position is known when the displacement is
    // computed.
    size_t pos = placeData(value, size, align);

    if (logText)
        log("adr", dst);

    // The index of the ADR word, read before place() advances the code size.
    uint32_t location = getCodeSize();
    place(0x10000000 | rd(dst));

    // The constant lies before the code, so the displacement is negative.
    uint64_t distance = location + distanceToCode(pos) / 4;
    if (distance > kMaxAdrWords)
        reject();
    else
        code[location] |= (uint32_t(-int32_t(distance)) & 0x7FFFF) << 5;
}

void AssemblyBuilderA64::place(uint32_t word)
{
    // One word per instruction, committed right after it is written.
    write(word);
    commit();
}

void AssemblyBuilderA64::placeLabelReference(Label& label, Fixup kind)
{
    // getCodeSize() counts words, so minus one is the instruction just placed. Nothing may be
    // emitted between that instruction and this call.
    referenceLabel(label, kind, getCodeSize() - 1);
}

} // namespace A64
} // namespace CodeGen
} // namespace Vorn
