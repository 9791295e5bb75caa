/*
 * Turns x64 instructions, given as operands, into machine code bytes and an optional text listing.
 * Instruction methods choose a name and opcode, and most leave the work to a shared place helper,
 * which tests the operands, calls reject() before a byte is written if no encoding fits, then
 * logs, writes and commits. Bytes have to go out in the order the processor reads them: 0x66
 * prefix, REX, opcode, ModRM with its address bytes, immediate. Constants go into a data area in
 * front of the code and come back as rip operands whose displacement counts from the first code
 * byte; placeModRegMem makes it relative to the instruction when one uses it.
 */
#include "Vorn/AssemblyBuilderX64.h"

#include "OperandRulesX64.h"

#include "Vorn/Common.h"

#include <string.h>

namespace Vorn
{
namespace CodeGen
{
namespace X64
{

// Opcodes of one binary operation: with an immediate (byte operand, imm32, sign-extended imm8),
// memory destination with a register (byte, wider), register destination (byte, wider), and the
// ModRM extension of the immediate forms.
struct BinaryFormX64
{
    uint8_t codeImm8;
    uint8_t codeImm;
    // Equal to codeImm when the operation has no short form; placeBinary compares the two before
    // it uses this one.
    uint8_t codeImmImm8;
    uint8_t code8rev;
    // Used for a memory destination alone. Between two registers placeBinary takes the
    // register-destination opcode, as it tests that case first.
    uint8_t coderev;
    uint8_t code8;
    uint8_t code;
    uint8_t opreg;
};

namespace
{

// Every encoder writes at most this many bytes, so the free space is checked once per instruction.
constexpr uint32_t kCodeReserve = 16;

// Every label reference is a 32-bit displacement from the end of its field.
const FixupKind kFixups[] = {{32, 0, 4, true}};
// An index into kFixups, handed to referenceLabel by placeLabel.
constexpr uint32_t kRel32 = 0;

// Opcodes above 0xFF are two bytes, the first 0x0F.
constexpr uint16_t kTwoByte = 0x0F00;

// In this family the register opcodes are opreg * 8 plus 0 to 3: sub has opreg 5, so its four
// start at 0x28.
const BinaryFormX64 kAdd = {0x80, 0x81, 0x83, 0x00, 0x01, 0x02, 0x03, 0};
const BinaryFormX64 kOr = {0x80, 0x81, 0x83, 0x08, 0x09, 0x0A, 0x0B, 1};
const BinaryFormX64 kAnd = {0x80, 0x81, 0x83, 0x20, 0x21, 0x22, 0x23, 4};
const BinaryFormX64 kSub = {0x80, 0x81, 0x83, 0x28, 0x29, 0x2A, 0x2B, 5};
const BinaryFormX64 kXor = {0x80, 0x81, 0x83, 0x30, 0x31, 0x32, 0x33, 6};
const BinaryFormX64 kCmp = {0x80, 0x81, 0x83, 0x38, 0x39, 0x3A, 0x3B, 7};
// No sign-extended imm8 form: the immediate is always 32 bits wide.
const BinaryFormX64 kTest = {0xF6, 0xF7, 0xF7, 0x84, 0x85, 0x84, 0x85, 0};

// The no-op of each length from one byte to nine
const uint8_t kNop1[] = {0x90};
const uint8_t kNop2[] = {0x66, 0x90};
const uint8_t kNop3[] = {0x0F, 0x1F, 0x00};
const uint8_t kNop4[] = {0x0F, 0x1F, 0x40, 0x00};
const uint8_t kNop5[] = {0x0F, 0x1F, 0x44, 0x00, 0x00};
const uint8_t kNop6[] = {0x66, 0x0F, 0x1F, 0x44, 0x00, 0x00};
const uint8_t kNop7[] = {0x0F, 0x1F, 0x80, 0x00, 0x00, 0x00, 0x00};
const uint8_t kNop8[] = {0x0F, 0x1F, 0x84, 0x00, 0x00, 0x00, 0x00, 0x00};
const uint8_t kNop9[] = {0x66, 0x0F, 0x1F, 0x84, 0x00, 0x00, 0x00, 0x00, 0x00};

// Sorted by length: entry i is i + 1 bytes long. The listing texts take that length as %u, except
// the plain one-byte nop.
const PaddingPiece<uint8_t> kPadding[] = {
    {kNop1, " nop\n"},
    {kNop2, " xchg        ax, ax ; %u-byte nop\n"},
    {kNop3, " nop         dword ptr[rax] ; %u-byte nop\n"},
    {kNop4, " nop         dword ptr[rax] ; %u-byte nop\n"},
    {kNop5, " nop         dword ptr[rax+rax] ; %u-byte nop\n"},
    {kNop6, " nop         word ptr[rax+rax] ; %u-byte nop\n"},
    {kNop7, " nop         dword ptr[rax] ; %u-byte nop\n"},
    {kNop8, " nop         dword ptr[rax+rax] ; %u-byte nop\n"},
    {kNop9, " nop         word ptr[rax+rax] ; %u-byte nop\n"},
};

const AssemblerTarget<uint8_t> kTarget = {kCodeReserve, kFixups, kPadding, 9};

} // namespace

// All ones is the empty key of both caches, so placeConstant32 and placeConstant64 must keep that
// value out of them; the keys here and the tests there have to change together.
AssemblyBuilderX64::AssemblyBuilderX64(LogBuilder* log, bool wantText, ABIX64 abiKind, unsigned featureBits)
    : AssemblerCore(kTarget, log, wantText, featureBits)
    , abi(abiKind)
    , constCache32(~0u)
    , constCache64(~0ull)
{
}

// Without an ABI argument the builder assumes SystemV on every host, so code for another
// convention has to name it.
AssemblyBuilderX64::AssemblyBuilderX64(LogBuilder* log, bool wantText, unsigned featureBits)
    : AssemblyBuilderX64(log, wantText, ABIX64::SystemV, featureBits)
{
}

AssemblyBuilderX64::~AssemblyBuilderX64() = default;

void AssemblyBuilderX64::add(OperandX64 lhs, OperandX64 rhs)
{
    placeBinary("add", lhs, rhs, kAdd);
}

void AssemblyBuilderX64::sub(OperandX64 lhs, OperandX64 rhs)
{
    placeBinary("sub", lhs, rhs, kSub);
}

// Sets the flags of a subtraction and leaves lhs unchanged, so a conditional instruction has to
// follow before the flags are overwritten.
void AssemblyBuilderX64::cmp(OperandX64 lhs, OperandX64 rhs)
{
    placeBinary("cmp", lhs, rhs, kCmp);
}

void AssemblyBuilderX64::and_(OperandX64 lhs, OperandX64 rhs)
{
    placeBinary("and", lhs, rhs, kAnd);
}

void AssemblyBuilderX64::or_(OperandX64 lhs, OperandX64 rhs)
{
    placeBinary("or", lhs, rhs, kOr);
}

void AssemblyBuilderX64::xor_(OperandX64 lhs, OperandX64 rhs)
{
    placeBinary("xor", lhs, rhs, kXor);
}

// The operation is symmetric, so both operand orders share opcodes 0x84 and 0x85. With an
// immediate it is longer than its neighbours: test rax, 1 takes seven bytes where add rax, 1 takes
// four.
void AssemblyBuilderX64::test(OperandX64 lhs, OperandX64 rhs)
{
    placeBinary("test", lhs, rhs, kTest);
}

// Same encoding as shl, extension 4; only the name in the listing differs.
void AssemblyBuilderX64::sal(OperandX64 lhs, OperandX64 rhs)
{
    placeShift("sal", lhs, rhs, 4);
}

void AssemblyBuilderX64::shl(OperandX64 lhs, OperandX64 rhs)
{
    placeShift("shl", lhs, rhs, 4);
}

void AssemblyBuilderX64::shr(OperandX64 lhs, OperandX64 rhs)
{
    placeShift("shr", lhs, rhs, 5);
}

// Fills with copies of the sign bit, where shr fills with zeros.
void AssemblyBuilderX64::sar(OperandX64 lhs, OperandX64 rhs)
{
    placeShift("sar", lhs, rhs, 7);
}

void AssemblyBuilderX64::rol(OperandX64 lhs, OperandX64 rhs)
{
    placeShift("rol", lhs, rhs, 0);
}

void AssemblyBuilderX64::ror(OperandX64 lhs, OperandX64 rhs)
{
    placeShift("ror", lhs, rhs, 1);
}

// Has its own immediate forms, so it shares only the register and memory path with the arithmetic
// operations. Memory to memory has no encoding and ends in reject().
void AssemblyBuilderX64::mov(OperandX64 lhs, OperandX64 rhs)
{
    if (isGeneralReg(lhs) && isImm(rhs))
    {
        SizeX64 size = lhs.base.size;
        if (!fitsField(rhs.imm, size))
            return reject();

        if (logText)
            log("mov", {lhs, rhs});

        placeOperandSize(size);
        // The register number sits in the opcode byte, not in ModRM, so its fourth bit goes where
        // that of an rm operand would: REX.B.
        placeRex(size == SizeX64::qword, noreg, lhs);
        write(uint8_t((size == SizeX64::byte ? 0xB0 : 0xB8) | low3(lhs.base)));
        // A qword register takes all eight bytes: the immediate sign-extended.
        placeImm(rhs.imm, size == SizeX64::qword ? 8 : immediateSize(size));
        commit();
    }
    else if (isAddress(lhs) && isImm(rhs))
    {
        // Neither operand is a register here, so the address has to state the width itself.
        SizeX64 size = lhs.memSize;
        if (!isGeneralSize(size) || !fitsField(rhs.imm, size))
            return reject();

        if (logText)
            log("mov", {lhs, rhs});

        // x64 has no store of an eight-byte immediate: a qword store sign-extends a 32-bit one. A
        // wider value has to go through a register with mov64.
        int immSize = immediateSize(size);
        placeOperandSize(size);
        placeRex(size == SizeX64::qword, noreg, lhs);
        write(size == SizeX64::byte ? 0xC6 : 0xC7);
        placeModRegMem(lhs, 0, immSize);
        placeImm(rhs.imm, immSize);
        commit();
    }
    else if (isGeneralReg(lhs) && isRegMemOfSize(rhs, lhs.base.size))
    {
        if (logText)
            log("mov", {lhs, rhs});

        placeBinaryRegAndRegMem(lhs, rhs, 0x8A, 0x8B);
        commit();
    }
    else if (isAddress(lhs) && isGeneralReg(rhs))
    {
        if (logText)
            log("mov", {lhs, rhs});

        // The operands are swapped because the helper wants the register first; opcodes 0x88 and
        // 0x89 make it the source.
        placeBinaryRegAndRegMem(rhs, lhs, 0x88, 0x89);
        commit();
    }
    else
    {
        reject();
    }
}

// Takes any 64-bit value and always writes the full ten bytes, even for a small one.
void AssemblyBuilderX64::mov64(RegisterX64 lhs, int64_t imm)
{
    if (!isQwordReg(lhs))
        return reject();

    if (logText)
        logAppend(" %-12s%s,%llXh\n", "mov", getRegisterName(lhs), (unsigned long long)imm);

    placeRex(true, noreg, lhs);
    write(uint8_t(0xB8 | low3(lhs)));
    placeImm(imm, 8);
    commit();
}

// Sources are bytes and words; placeExtend rejects a dword source.
void AssemblyBuilderX64::movsx(RegisterX64 lhs, OperandX64 rhs)
{
    placeExtend("movsx", lhs, rhs, kTwoByte | 0xBE, kTwoByte | 0xBF);
}

void AssemblyBuilderX64::movzx(RegisterX64 lhs, OperandX64 rhs)
{
    placeExtend("movzx", lhs, rhs, kTwoByte | 0xB6, kTwoByte | 0xB7);
}

// Divides the rdx:rax pair, or edx:eax for a dword, so the upper half has to be set beforehand, to
// zero for a plain unsigned division. The quotient lands in rax and the remainder in rdx.
void AssemblyBuilderX64::div(OperandX64 op)
{
    placeUnaryModRegMem("div", op, 0xF6, 0xF7, 6);
}

// The signed dividend needs its upper half filled by cqo, or by cdq for a dword, first.
void AssemblyBuilderX64::idiv(OperandX64 op)
{
    placeUnaryModRegMem("idiv", op, 0xF6, 0xF7, 7);
}

void AssemblyBuilderX64::mul(OperandX64 op)
{
    placeUnaryModRegMem("mul", op, 0xF6, 0xF7, 4);
}

// The one-operand form multiplies by rax and overwrites rdx with the upper half, except for a
// byte; the forms with a destination leave rdx alone.
void AssemblyBuilderX64::imul(OperandX64 op)
{
    placeUnaryModRegMem("imul", op, 0xF6, 0xF7, 5);
}

void AssemblyBuilderX64::neg(OperandX64 op)
{
    placeUnaryModRegMem("neg", op, 0xF6, 0xF7, 3);
}

void AssemblyBuilderX64::not_(OperandX64 op)
{
    placeUnaryModRegMem("not", op, 0xF6, 0xF7, 2);
}

// Leaves the carry flag unchanged, unlike sub with 1; inc does the same against add.
void AssemblyBuilderX64::dec(OperandX64 op)
{
    placeUnaryModRegMem("dec", op, 0xFE, 0xFF, 1);
}

void AssemblyBuilderX64::inc(OperandX64 op)
{
    placeUnaryModRegMem("inc", op, 0xFE, 0xFF, 0);
}

void AssemblyBuilderX64::imul(OperandX64 lhs, OperandX64 rhs)
{
    // Tested before lhs.base is passed on, since for a memory operand that field is the address
    // base and not a destination.
    if (!isReg(lhs))
        return reject();

    placeRegAndRegMem("imul", lhs.base, rhs, kTwoByte | 0xAF);
}

void AssemblyBuilderX64::imul(OperandX64 dst, OperandX64 lhs, int32_t rhs)
{
    SizeX64 size = sizeOf(dst);
    if (!isGeneralReg(dst) || size == SizeX64::byte || !isRegMemOfSize(lhs, size) || !fitsField(rhs, size))
        return reject();

    if (logText)
        log("imul", {dst, lhs, rhs});

    // The short form saves three bytes on a dword: imul eax, ecx, 10 is 6B C1 0A, while a factor
    // of 1000 gives 69 C1 E8 03 00 00.
    bool short8 = fitsSigned8(rhs);
    int immSize = short8 ? 1 : immediateSize(size);
    placeOperandSize(size);
    placeRex(size == SizeX64::qword, dst.base, lhs);
    write(short8 ? 0x6B : 0x69);
    placeModRegMem(lhs, dst.base.index, immSize);
    placeImm(rhs, immSize);
    commit();
}

// Computes the address without reading memory, so rhs can be any sum the addressing form can
// express.
void AssemblyBuilderX64::lea(OperandX64 lhs, OperandX64 rhs)
{
    if (!isReg(lhs) || !isAddress(rhs))
        return reject();

    placeRegAndRegMem("lea", lhs.base, rhs, 0x8D);
}

void AssemblyBuilderX64::lea(RegisterX64 lhs, Label& label)
{
    if (!isGeneral(lhs) || lhs.size == SizeX64::byte)
        return reject();

    // The id has to exist before the listing line that prints it.
    giveLabelId(label);

    if (logText)
        log("lea", lhs, label);

    // lea reg, [rip+0] with the label's field in place of the displacement
    OperandX64 here(SizeX64::none, noreg, 1, rip, 0);
    placeOperandSize(lhs.size);
    placeRex(lhs.size == SizeX64::qword, lhs, here);
    write(0x8D);
    // ModRM with mod 00 and rm 101 means rip plus a 32-bit field. For r9 the bytes are 4C 8D 0D,
    // then the field.
    write(uint8_t(0x05 | low3(lhs) << 3));
    placeLabel(label);
    commit();
}

void AssemblyBuilderX64::push(OperandX64 op)
{
    placeStack("push", op, 0x50);
}

void AssemblyBuilderX64::pop(OperandX64 op)
{
    placeStack("pop", op, 0x58);
}

void AssemblyBuilderX64::ret()
{
    place0("ret", {0xC3});
}

// Writes a single byte and leaves the rest of the register alone, so a caller that wants a
// full-width 0 or 1 has to clear or extend it. The condition is tested first because it selects
// both the name and the opcode.
void AssemblyBuilderX64::setcc(ConditionX64 cond, OperandX64 op)
{
    if (cond >= ConditionX64::Count || !isRegMemOfSize(op, SizeX64::byte) || sizeOf(op) != SizeX64::byte)
        return reject();

    if (logText)
        log(format("set%s", textForCondition(cond)).c_str(), {op});

    placeRex(false, noreg, op);
    // Condition codes are added to a base opcode. Equal has code 4, so it gives 0F 94 here, 0F 44
    // in cmov and 0F 84 in jcc.
    placeOpcode(uint16_t(kTwoByte | (0x90 + codeForCondition(cond))));
    placeModRegMem(op, 0, 0);
    commit();
}

// A memory source is read even when the condition fails, so this cannot stand in for a branch that
// guards a load. There is no byte form.
void AssemblyBuilderX64::cmov(ConditionX64 cond, RegisterX64 lhs, OperandX64 rhs)
{
    if (cond >= ConditionX64::Count)
        return reject();

    placeRegAndRegMem(format("cmov%s", textForCondition(cond)).c_str(), lhs, rhs, uint16_t(kTwoByte | (0x40 + codeForCondition(cond))));
}

// The long form is used whatever the distance, six bytes, so code size never depends on where the
// label ends up.
void AssemblyBuilderX64::jcc(ConditionX64 cond, Label& label)
{
    if (cond >= ConditionX64::Count)
        return reject();

    placeBranch(format("j%s", textForCondition(cond)).c_str(), label, uint16_t(kTwoByte | (0x80 + codeForCondition(cond))));
}

void AssemblyBuilderX64::jmp(Label& label)
{
    placeBranch("jmp", label, 0xE9);
}

void AssemblyBuilderX64::jmp(OperandX64 op)
{
    placeIndirect("jmp", op, 4);
}

void AssemblyBuilderX64::call(Label& label)
{
    placeBranch("call", label, 0xE8);
}

void AssemblyBuilderX64::call(OperandX64 op)
{
    placeIndirect("call", op, 2);
}

void AssemblyBuilderX64::int3()
{
    place0("int3", {0xCC});
}

void AssemblyBuilderX64::ud2()
{
    if (logText)
        log("ud2");

    // commit() is not called for this one, so the space for the next instruction is asked for
    // directly after the bytes.
    write(0x0F);
    write(0x0B);
    // A trap, not an instruction of the function's body
    makeRoom(kCodeReserve);
}

// Copies the sign of rax through rdx, ready for a qword idiv; the 0x48 is the REX prefix that sets
// it apart from cdq.
void AssemblyBuilderX64::cqo()
{
    place0("cqo", {0x48, 0x99});
}

void AssemblyBuilderX64::cdq()
{
    place0("cdq", {0x99});
}

// Gives the index of the highest set bit: 4 for 0x10. A zero source sets the zero flag and gives
// no dependable result, so callers have to handle zero themselves. bsf has the same limit.
void AssemblyBuilderX64::bsr(RegisterX64 dst, OperandX64 src)
{
    placeRegAndRegMem("bsr", dst, src, kTwoByte | 0xBD);
}

void AssemblyBuilderX64::bsf(RegisterX64 dst, OperandX64 src)
{
    placeRegAndRegMem("bsf", dst, src, kTwoByte | 0xBC);
}

void AssemblyBuilderX64::bswap(RegisterX64 dst)
{
    // The word form is excluded because its result is undefined on x64.
    if (!isGeneral(dst) || (dst.size != SizeX64::dword && dst.size != SizeX64::qword))
        return reject();

    if (logText)
        log("bswap", {dst});

    placeRex(dst.size == SizeX64::qword, noreg, dst);
    write(0x0F);
    write(uint8_t(0xC8 | low3(dst)));
    commit();
}

// The length counts bytes, not instructions.
void AssemblyBuilderX64::nop(uint32_t length)
{
    pad(length);
}

void AssemblyBuilderX64::align(uint32_t alignment, AlignmentDataX64 filler)
{
    // Zero needs its own test, since 0 & (0 - 1) is 0 and would pass as a power of two.
    if (alignment == 0 || (alignment & (alignment - 1)) != 0)
        return reject();

    // Bytes up to the next multiple, counted from the start of the code: at size 13 with alignment
    // 16 this is 3, and at size 16 it is 0.
    uint32_t fill = (0u - getCodeSize()) & (alignment - 1);

    switch (filler)
    {
    case AlignmentDataX64::Nop:
        if (logText)
            logAppend("; align %u\n", alignment);
        pad(fill);
        break;
    case AlignmentDataX64::Int3:
    case AlignmentDataX64::Ud2:
        if (logText)
            logAppend("; align %u using %s\n", alignment, filler == AlignmentDataX64::Int3 ? "int3" : "ud2");

        // The fill can be longer than the reserve.
        makeRoom(fill);

        if (filler == AlignmentDataX64::Int3)
        {
            for (uint32_t i = 0; i < fill; i++)
                write(0xCC);
        }
        else
        {
            // ud2 is two bytes long, so an odd fill ends in one int3: a fill of 5 is two ud2 and
            // 0xCC.
            for (uint32_t i = 0; i < fill / 2; i++)
            {
                write(0x0F);
                write(0x0B);
            }
            if (fill % 2 != 0)
                write(0xCC);
        }
        commit();
        break;
    }
}

// Shares its cache with f32, keyed by bit pattern: i32(0x3F800000) and f32(1.0f) return the same
// address.
OperandX64 AssemblyBuilderX64::i32(int32_t value)
{
    return placeConstant32(uint32_t(value), SizeX64::dword);
}

OperandX64 AssemblyBuilderX64::i64(int64_t value)
{
    return placeConstant64(uint64_t(value), SizeX64::qword);
}

OperandX64 AssemblyBuilderX64::f32(float value)
{
    uint32_t bits;
    // Copying the bits, not converting the value, keeps 0.0 and -0.0 as separate constants and
    // preserves NaN payloads.
    memcpy(&bits, &value, sizeof(bits));
    return placeConstant32(bits, SizeX64::dword);
}

OperandX64 AssemblyBuilderX64::f64(double value)
{
    uint64_t bits;
    memcpy(&bits, &value, sizeof(bits));
    return placeConstant64(bits, SizeX64::qword);
}

OperandX64 AssemblyBuilderX64::u32x4(uint32_t x, uint32_t y, uint32_t z, uint32_t w)
{
    // x is at the lowest address and so in the lowest lane. The 16-byte alignment is what SSE
    // instructions without a VEX prefix demand of most memory operands. Vectors bypass the caches,
    // so equal ones are stored again on each call.
    const uint32_t values[4] = {x, y, z, w};
    return placeConstant(values, sizeof(values), 16, SizeX64::xmmword);
}

OperandX64 AssemblyBuilderX64::f32x4(float x, float y, float z, float w)
{
    const float values[4] = {x, y, z, w};
    return placeConstant(values, sizeof(values), 16, SizeX64::xmmword);
}

OperandX64 AssemblyBuilderX64::f64x2(double x, double y)
{
    const double values[2] = {x, y};
    return placeConstant(values, sizeof(values), 16, SizeX64::xmmword);
}

OperandX64 AssemblyBuilderX64::bytes(const void* ptr, size_t size, size_t align)
{
    // No access size is attached; the user of the address supplies it with a size word.
    return placeConstant(ptr, size, align, SizeX64::none);
}

// Chooses among immediate, register destination and memory destination, in that order. Nothing is
// logged or written until a case matches, so a rejected pair leaves no partial instruction behind.
void AssemblyBuilderX64::placeBinary(const char* name, OperandX64 lhs, OperandX64 rhs, const BinaryFormX64& form)
{
    if (isGeneralRegMem(lhs) && isImm(rhs))
    {
        SizeX64 size = sizeOf(lhs);
        if (!isGeneralSize(size) || !fitsField(rhs.imm, size))
            return reject();

        if (logText)
            log(name, {lhs, rhs});

        placeOperandSize(size);
        placeRex(size == SizeX64::qword, noreg, lhs);

        // Bytes come first because their immediate is already one byte and has an opcode of its
        // own.
        if (size == SizeX64::byte)
        {
            write(form.codeImm8);
            placeModRegMem(lhs, form.opreg, 1);
            placeImm(rhs.imm, 1);
        }
        else if (fitsSigned8(rhs.imm) && form.codeImmImm8 != form.codeImm)
        {
            // The processor sign-extends the byte: add rax, 8 is 48 83 C0 08, while add rax, 1000
            // needs 48 81 C0 E8 03 00 00.
            write(form.codeImmImm8);
            placeModRegMem(lhs, form.opreg, 1);
            placeImm(rhs.imm, 1);
        }
        else
        {
            int immSize = immediateSize(size);
            write(form.codeImm);
            placeModRegMem(lhs, form.opreg, immSize);
            placeImm(rhs.imm, immSize);
        }
        commit();
    }
    else if (isGeneralReg(lhs) && isRegMemOfSize(rhs, lhs.base.size))
    {
        if (logText)
            log(name, {lhs, rhs});

        placeBinaryRegAndRegMem(lhs, rhs, form.code8, form.code);
        commit();
    }
    else if (isAddress(lhs) && isGeneralReg(rhs))
    {
        if (logText)
            log(name, {lhs, rhs});

        placeBinaryRegAndRegMem(rhs, lhs, form.code8rev, form.coderev);
        commit();
    }
    else
    {
        reject();
    }
}

// Writes prefixes, opcode and ModRM only; tests, listing and commit belong to the caller. reg
// always fills the ModRM reg field, so the opcode alone decides which operand is the destination.
// Example: sub r8, qword[rbx + 16] gives 4C 2B 43 10.
void AssemblyBuilderX64::placeBinaryRegAndRegMem(OperandX64 reg, OperandX64 rm, uint8_t opcode8, uint16_t opcode)
{
    SizeX64 size = reg.base.size;
    placeOperandSize(size);
    placeRex(size == SizeX64::qword, reg.base, rm);
    placeOpcode(size == SizeX64::byte ? opcode8 : opcode);
    placeModRegMem(rm, reg.base.index, 0);
}

void AssemblyBuilderX64::placeShift(const char* name, OperandX64 lhs, OperandX64 rhs, uint8_t opreg)
{
    SizeX64 size = sizeOf(lhs);
    // The hardware takes a variable count from cl and nowhere else. It also masks the count to
    // five bits, or six for a qword, so shifting a dword by 32 changes nothing.
    bool byCl = isReg(rhs) && rhs.base == cl;
    bool byImm = isImm(rhs) && fitsField(rhs.imm, SizeX64::byte);
    if (!isGeneralRegMem(lhs) || !isGeneralSize(size) || (!byCl && !byImm))
        return reject();

    if (logText)
        log(name, {lhs, rhs});

    // The lowest opcode bit selects byte or wider in all three forms below.
    uint8_t wide = size == SizeX64::byte ? 0 : 1;
    placeOperandSize(size);
    placeRex(size == SizeX64::qword, noreg, lhs);

    if (byImm && rhs.imm == 1)
    {
        // Shifting by one has its own opcode without an immediate: shl eax, 1 is D1 E0, shl eax, 3
        // is C1 E0 03.
        write(uint8_t(0xD0 | wide));
        placeModRegMem(lhs, opreg, 0);
    }
    else if (byImm)
    {
        write(uint8_t(0xC0 | wide));
        placeModRegMem(lhs, opreg, 1);
        placeImm(rhs.imm, 1);
    }
    else
    {
        write(uint8_t(0xD2 | wide));
        placeModRegMem(lhs, opreg, 0);
    }
    commit();
}

// These operations share an opcode and differ in the ModRM reg field, which holds opreg: neg rcx
// is 48 F7 D9, where D9 carries the 3.
void AssemblyBuilderX64::placeUnaryModRegMem(const char* name, OperandX64 op, uint8_t opcode8, uint8_t opcode, uint8_t opreg)
{
    SizeX64 size = sizeOf(op);
    if (!isGeneralRegMem(op) || !isGeneralSize(size))
        return reject();

    if (logText)
        log(name, {op});

    placeOperandSize(size);
    placeRex(size == SizeX64::qword, noreg, op);
    write(size == SizeX64::byte ? opcode8 : opcode);
    placeModRegMem(op, opreg, 0);
    commit();
}

void AssemblyBuilderX64::placeRegAndRegMem(const char* name, RegisterX64 reg, OperandX64 rm, uint16_t opcode)
{
    if (!isGeneral(reg) || reg.size == SizeX64::byte || !isRegMemOfSize(rm, reg.size))
        return reject();

    if (logText)
        log(name, {reg, rm});

    // The zero byte opcode is never written, because byte registers were rejected above.
    placeBinaryRegAndRegMem(reg, rm, 0, opcode);
    commit();
}

void AssemblyBuilderX64::placeBranch(const char* name, Label& label, uint16_t opcode)
{
    // The listing names the label by its id.
    giveLabelId(label);

    if (logText)
        log(name, label);

    placeOpcode(opcode);
    placeLabel(label);
    commit();
}

void AssemblyBuilderX64::placeIndirect(const char* name, OperandX64 op, uint8_t opreg)
{
    // The exact size is demanded on top of the first test, so an address without a size word is
    // refused.
    if (!isRegMemOfSize(op, SizeX64::qword) || sizeOf(op) != SizeX64::qword)
        return reject();

    if (logText)
        log(name, {op});

    // The target is always 64 bits wide: no W.
    placeRex(false, noreg, op);
    // call r10, for example, becomes 41 FF D2: the REX prefix is there just for the register's
    // fourth bit.
    write(0xFF);
    placeModRegMem(op, opreg, 0);
    commit();
}

void AssemblyBuilderX64::placeStack(const char* name, OperandX64 op, uint8_t opcode)
{
    if (!isGeneralReg(op, SizeX64::qword))
        return reject();

    if (logText)
        log(name, {op});

    // The operand is 64 bits wide with or without W, so setting it only makes every push and pop
    // two bytes: push rax is 48 50 and push r12 is 49 54.
    placeRex(true, noreg, op);
    write(uint8_t(opcode | low3(op.base)));
    commit();
}

void AssemblyBuilderX64::placeExtend(const char* name, RegisterX64 lhs, OperandX64 rhs, uint16_t code8, uint16_t code16)
{
    // Two sizes are in play: the source picks the opcode, the destination picks the 0x66 prefix
    // and W. movzx eax, sil is 40 0F B6 C6, its REX needed only to reach sil.
    SizeX64 from = sizeOf(rhs);
    bool source = (isGeneralReg(rhs) || isAddress(rhs)) && (from == SizeX64::byte || from == SizeX64::word);
    if (!isGeneral(lhs) || lhs.size == SizeX64::byte || !source)
        return reject();

    if (logText)
        log(name, {lhs, rhs});

    placeOperandSize(lhs.size);
    placeRex(lhs.size == SizeX64::qword, lhs, rhs);
    placeOpcode(from == SizeX64::byte ? code8 : code16);
    placeModRegMem(rhs, lhs.index, 0);
    commit();
}

// The bytes have to be complete, prefixes included, since nothing is added to them.
void AssemblyBuilderX64::place0(const char* name, std::initializer_list<uint8_t> bytes)
{
    if (logText)
        log(name);

    for (uint8_t value : bytes)
        write(value);
    commit();
}

void AssemblyBuilderX64::placeOperandSize(SizeX64 size)
{
    // Has to run before placeRex: the processor ignores a REX prefix that does not directly
    // precede the opcode.
    if (size == SizeX64::word)
        write(0x66);
}

void AssemblyBuilderX64::placeRex(bool w, RegisterX64 reg, OperandX64 rm)
{
    // REX bits are W 8, R 4, X 2 and B 1; R extends the ModRM reg field.
    uint8_t rex = uint8_t((w ? 8 : 0) | high(reg) << 2);
    bool forced = forcesRex(reg);

    if (isReg(rm))
    {
        rex |= high(rm.base);
        forced = forced || forcesRex(rm.base);
    }
    else if (rm.cat == CategoryX64::mem)
    {
        // Absent parts arrive as noreg, so high() has to give 0 for it. With r8 as base and r9 as
        // index, a qword load gets X and B beside W: 0x4B.
        rex |= high(rm.index) << 1 | high(rm.base);
    }

    // An all-zero prefix is left out unless a byte register needs it to be named at all.
    if (rex != 0 || forced)
        write(uint8_t(0x40 | rex));
}

void AssemblyBuilderX64::placeOpcode(uint16_t opcode)
{
    if (opcode > 0xFF)
        write(uint8_t(opcode >> 8));
    write(uint8_t(opcode));
}

// regField is a register index or an opcode extension; only three bits fit here, and the fourth
// bit of a register is placeRex's part. immSize is the number of immediate bytes the caller writes
// afterwards, and a wrong count would shift every rip address.
void AssemblyBuilderX64::placeModRegMem(OperandX64 rm, uint8_t regField, int immSize)
{
    uint8_t reg = uint8_t((regField & 7) << 3);

    if (isReg(rm))
    {
        write(uint8_t(0xC0 | reg | low3(rm.base)));
        return;
    }

    if (rm.cat != CategoryX64::mem)
        return;

    int32_t disp = rm.imm;

    // Tested before the general path, where rip's index 0 would encode as rax.
    if (rm.base == rip)
    {
        // The displacement is from the first code byte; the field is from the instruction's end.
        write(uint8_t(0x05 | reg));
        // The code size is now the offset of the field itself. For a constant at -8 loaded by 48
        // 8B 05, the field is at 3 and the instruction ends at 7, so -15 is written.
        placeImm(int64_t(disp) - int64_t(getCodeSize() + 4 + immSize), 4);
        return;
    }

    if (rm.base == noreg)
    {
        write(uint8_t(0x04 | reg));
        // Base bits 101 under mod 00 mean no base, and a 32-bit displacement always follows. 0x25
        // also has no index, an absolute address; index rcx with scale 8 gives 0xCD.
        write(rm.index == noreg ? 0x25 : uint8_t(scaleBits(rm.scale) << 6 | low3(rm.index) << 3 | 5));
        placeImm(disp, 4);
        return;
    }

    // rbp and r13 have no form without a displacement.
    uint8_t mod = disp == 0 && low3(rm.base) != 5 ? 0 : fitsSigned8(disp) ? 1 : 2;

    if (rm.index == noreg && low3(rm.base) != 4)
    {
        // mod gives the displacement's length: none for [rbx], one byte up to 127, four from 128
        // on. [rbp] becomes 45 00, with an explicit zero byte.
        write(uint8_t(mod << 6 | reg | low3(rm.base)));
    }
    else
    {
        // rsp and r12 as a base need the SIB byte; its index 100 means none.
        uint8_t index = rm.index == noreg ? 4 : low3(rm.index);
        write(uint8_t(mod << 6 | reg | 4));
        // For [rsp + 8] the two bytes are 44 24, then 08. r12 still works as an index, because
        // REX.X tells it from the 100 that means none.
        write(uint8_t(scaleBits(rm.scale) << 6 | index << 3 | low3(rm.base)));
    }

    if (mod == 1)
        placeImm(disp, 1);
    else if (mod == 2)
        placeImm(disp, 4);
}

// Writes the lowest byte first and drops what lies above size bytes, so the range has to be
// checked by the caller. With size 8 a negative int32 arrives already sign-extended.
void AssemblyBuilderX64::placeImm(int64_t imm, int size)
{
    uint64_t bits = uint64_t(imm);
    for (int i = 0; i < size; i++)
        write(uint8_t(bits >> (8 * i)));
}

void AssemblyBuilderX64::placeLabel(Label& label)
{
    // Taken before the four zero bytes, so it is the offset of the field. The field has to be the
    // instruction's last part, since the displacement counts from the field's end.
    uint32_t location = getCodeSize();
    placeImm(0, 4);
    referenceLabel(label, kRel32, location);
}

OperandX64 AssemblyBuilderX64::placeConstant(const void* value, size_t size, size_t align, SizeX64 memSize)
{
    // An empty constant still gets an address but nothing is copied, so value is not passed on
    // when size is 0.
    size_t pos = size == 0 ? allocateData(0, align) : placeData(value, size, align);

    // Distance before the first code byte, which the final layout keeps whatever the area grows to.
    return OperandX64(memSize, noreg, 1, rip, -int32_t(distanceToCode(pos)));
}

OperandX64 AssemblyBuilderX64::placeConstant32(uint32_t bits, SizeX64 memSize)
{
    // All ones is the cache's empty key: such a constant is never shared.
    bool cached = bits != ~0u;
    // The cache holds displacements, not operands, so one stored value can serve callers that ask
    // for different access sizes.
    if (const int32_t* disp = cached ? constCache32.find(bits) : nullptr)
        return OperandX64(memSize, noreg, 1, rip, *disp);

    // Aligned to its own size. i32(-1) comes here on every call and is stored anew each time.
    OperandX64 result = placeConstant(&bits, sizeof(bits), sizeof(bits), memSize);
    if (cached)
        constCache32[bits] = result.imm;
    return result;
}

OperandX64 AssemblyBuilderX64::placeConstant64(uint64_t bits, SizeX64 memSize)
{
    // The 64-bit cache is separate, so a value is never matched with half of a wider one; i64 and
    // f64 share entries by bit pattern.
    bool cached = bits != ~0ull;
    if (const int32_t* disp = cached ? constCache64.find(bits) : nullptr)
        return OperandX64(memSize, noreg, 1, rip, *disp);

    OperandX64 result = placeConstant(&bits, sizeof(bits), sizeof(bits), memSize);
    if (cached)
        constCache64[bits] = result.imm;
    return result;
}

} // namespace X64
} // namespace CodeGen
} // namespace Vorn
