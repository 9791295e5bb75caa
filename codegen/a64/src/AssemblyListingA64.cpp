// The listing lines of the arm64 assembler, one per emitted instruction or bound label.
#include "Vorn/AssemblyBuilderA64.h"

#include "Vorn/Common.h"

namespace Vorn
{
namespace CodeGen
{
namespace A64
{

namespace
{

// How one register kind prints: the prefix goes before the index, unless the index is 31 and the
// kind has a special name for it.
struct RegisterName
{
    const char* prefix;
    const char* at31; // null: index 31 prints as a number too
};

// Indexed by the numeric value of the register kind, so the rows must stay in the order of that
// enum.
const RegisterName kRegisterNames[] = {
    {"", "sp"}, // none
    {"w", "wzr"}, // w
    {"x", "xzr"}, // x
    {"s", nullptr},
    {"d", nullptr},
    {"q", nullptr},
};

// Index 31 is tested before the kind, which is how a register of kind none with that index prints
// as sp. With any other index, kind none appends nothing. Index 31 of the x row gives xzr, while
// in the s row it gives s31.
void appendRegister(std::string& out, RegisterA64 reg)
{
    const RegisterName& name = kRegisterNames[unsigned(reg.kind)];

    if (reg.index == 31 && name.at31)
        out += name.at31;
    else if (reg.kind != KindA64::none)
        formatAppend(out, "%s%d", name.prefix, reg.index);
}

std::string registerList(std::initializer_list<RegisterA64> regs)
{
    std::string out;
    for (RegisterA64 reg : regs)
    {
        // The comma depends on text already written, not on position, so a leading register that
        // prints nothing leaves no stray comma.
        if (!out.empty())
            out += ',';
        appendRegister(out, reg);
    }
    return out;
}

bool isZeroRegister(RegisterA64 reg)
{
    return reg == wzr || reg == xzr;
}

// The compare and test forms pass the zero register as their destination, which is not shown.
std::string registerListAfter(RegisterA64 dst, std::initializer_list<RegisterA64> rest)
{
    // The comma goes away together with the hidden destination: xzr, x1, x2 gives "x1,x2", while
    // x0, x1, x2 gives "x0,x1,x2".
    std::string out = isZeroRegister(dst) ? std::string() : registerList({dst}) + ",";
    return out + registerList(rest);
}

void appendAddress(std::string& out, AddressA64 address)
{
    out += '[';
    appendRegister(out, address.base);

    // A zero offset is left out in the three immediate forms. With 16 they print as [x1,#16],
    // [x1,#16]! and [x1],#16, so the bracket and the exclamation mark tell when the base is
    // updated.
    switch (address.kind)
    {
    case AddressKindA64::reg:
        out += ',';
        appendRegister(out, address.offset);
        out += ']';
        break;
    case AddressKindA64::imm:
        if (address.data != 0)
            formatAppend(out, ",#%d", address.data);
        out += ']';
        break;
    case AddressKindA64::pre:
        if (address.data != 0)
            formatAppend(out, ",#%d", address.data);
        out += "]!";
        break;
    case AddressKindA64::post:
        out += ']';
        if (address.data != 0)
            formatAppend(out, ",#%d", address.data);
        break;
    }
}

// Skips two characters of the shared branch text, so "b.eq" yields "eq". Each entry of that table
// must keep its two-character prefix.
const char* conditionText(ConditionA64 cond)
{
    // without the branch's "b."
    return textForCondition(cond) + 2;
}

} // namespace

void AssemblyBuilderA64::log(const char* opcode, RegisterA64 dst, RegisterA64 src)
{
    logLine(opcode, registerList({dst, src}));
}

// The sign of shift picks the direction: 3 prints LSL #3 and -3 prints LSR #3, negated as unsigned
// so that even the smallest int is well defined. Zero prints no suffix, except in the x plus w
// form, which shows UXTW #0.
void AssemblyBuilderA64::log(const char* opcode, RegisterA64 dst, RegisterA64 src1, RegisterA64 src2, int shift)
{
    std::string operands = registerListAfter(dst, {src1, src2});

    // An x register plus a w register: the w register is zero-extended, shifted left
    if (src1.kind == KindA64::x && src2.kind == KindA64::w)
        formatAppend(operands, " UXTW #%d", shift);
    else if (shift > 0)
        formatAppend(operands, " LSL #%d", shift);
    else if (shift < 0)
        formatAppend(operands, " LSR #%u", 0u - unsigned(shift));

    logLine(opcode, operands);
}

void AssemblyBuilderA64::log(const char* opcode, RegisterA64 dst, RegisterA64 src1, RegisterA64 src2, RegisterA64 src3)
{
    logLine(opcode, registerList({dst, src1, src2, src3}));
}

void AssemblyBuilderA64::log(const char* opcode, RegisterA64 dst, RegisterA64 src, int imm)
{
    logLine(opcode, registerListAfter(dst, {src}) + format(",#%d", imm));
}

void AssemblyBuilderA64::log(const char* opcode, RegisterA64 dst, int imm, int shift)
{
    std::string operands = registerList({dst}) + format(",#%d", imm);
    if (shift > 0)
        formatAppend(operands, " LSL #%d", shift);

    logLine(opcode, operands);
}

void AssemblyBuilderA64::log(const char* opcode, RegisterA64 dst, double imm)
{
    // Seventeen significant digits are enough to read back the same double; 0.1 shows as
    // 0.10000000000000001.
    logLine(opcode, registerList({dst}) + format(",#%.17g", imm));
}

void AssemblyBuilderA64::log(const char* opcode, RegisterA64 reg, AddressA64 address)
{
    std::string operands = registerList({reg}) + ",";
    appendAddress(operands, address);
    logLine(opcode, operands);
}

void AssemblyBuilderA64::log(const char* opcode, RegisterA64 reg1, RegisterA64 reg2, AddressA64 address)
{
    std::string operands = registerList({reg1, reg2}) + ",";
    appendAddress(operands, address);
    logLine(opcode, operands);
}

void AssemblyBuilderA64::log(const char* opcode, RegisterA64 dst, RegisterA64 src1, RegisterA64 src2, ConditionA64 cond)
{
    // cset selects between two zero registers, which are not shown
    bool bothZero = isZeroRegister(src1) && isZeroRegister(src2);
    // One zero source alone is still an operand worth seeing, so all three registers are printed
    // then.
    std::string operands = bothZero ? registerList({dst}) : registerList({dst, src1, src2});
    logLine(opcode, operands + "," + conditionText(cond));
}

void AssemblyBuilderA64::log(const char* opcode, RegisterA64 src1, RegisterA64 src2, uint8_t nzcv, ConditionA64 cond)
{
    // The uint8_t flags are promoted to int when passed on, so they print as a number and not as a
    // character.
    logLine(opcode, registerList({src1, src2}) + format(",#%d,%s", nzcv, conditionText(cond)));
}

void AssemblyBuilderA64::log(const char* opcode, RegisterA64 src, int imm, uint8_t nzcv, ConditionA64 cond)
{
    logLine(opcode, registerList({src}) + format(",#%d,#%d,%s", imm, nzcv, conditionText(cond)));
}

void AssemblyBuilderA64::log(const char* opcode, RegisterA64 reg, Label label, int bit)
{
    std::string operands = registerList({reg}) + ",";
    // A negative bit means the instruction tests no single bit: -1 gives "x0,.L3", while 31 gives
    // "x0,#31,.L3".
    if (bit >= 0)
        formatAppend(operands, "#%d,", bit);

    logLine(opcode, operands + format(".L%d", label.id));
}

void AssemblyBuilderA64::log(const char* opcode, RegisterA64 reg)
{
    logLine(opcode, registerList({reg}));
}

} // namespace A64
} // namespace CodeGen
} // namespace Vorn
