/*
 * Answers queries about IR commands and names the values of IR enums, with constant tables as its
 * only data. The rows of VORN_IR_COMMANDS become kCmdRows at compile time, holding a command's
 * name, value kind, accepted operand kinds and register effects, and static assertions check that
 * these agree. At run time getCmdRow picks the row by the command's number, so row order must
 * follow IrCmd. The queries about guards, stores, captures and counts then apply that row to the
 * operands of a given instruction.
 */
#include "Vorn/IrData.h"

#include "Vorn/IrCommandRoles.h"

#include <initializer_list>

namespace Vorn
{
namespace CodeGen
{

namespace
{

// The vocabulary of the command table's columns.
namespace CmdTable
{

// Operand kinds: a value is an instruction's result or an IR constant; a target is where a guard
// goes when it fails (undef: never).
constexpr IrOpKindMask None = irOpKindBit(IrOpKind::None);
constexpr IrOpKindMask Undef = irOpKindBit(IrOpKind::Undef);
constexpr IrOpKindMask Imm = irOpKindBit(IrOpKind::Constant);
constexpr IrOpKindMask Cond = irOpKindBit(IrOpKind::Condition);
constexpr IrOpKindMask Val = irOpKindBit(IrOpKind::Inst) | Imm;
constexpr IrOpKindMask Blk = irOpKindBit(IrOpKind::Block);
constexpr IrOpKindMask Reg = irOpKindBit(IrOpKind::VmReg);
constexpr IrOpKindMask VmK = irOpKindBit(IrOpKind::VmConst);
constexpr IrOpKindMask Upv = irOpKindBit(IrOpKind::VmUpvalue);
constexpr IrOpKindMask Exit = irOpKindBit(IrOpKind::VmExit);
// guardTargetPosition recognises a guard by this full combination, so an operand that accepts just
// a block or just an exit does not make its command a guard.
constexpr IrOpKindMask Target = Blk | Exit | Undef;
// Not described: the passes or lowerings that emit the command choose its operands.
constexpr IrOpKindMask Any = IrOpKindMask(~0u);

// Operand positions.
constexpr uint8_t A = 0, B = 1, C = 2, D = 3, F = 5, G = 6;

// The last two fields depend on the others. countArg is a number for Fixed but an operand position
// for the counted kinds; valueOp is the stored value for Store and the by-reference flag for
// Capture. Unused ones stay 0, which is also a valid position, so check count or access before
// reading them.
constexpr IrRegEffect effect(IrRegAccess access, uint8_t op, uint8_t offset, IrRegCount count, uint8_t countArg = 0, uint8_t valueOp = 0)
{
    return {access, op, offset, count, countArg, valueOp};
}

constexpr IrRegEffect use(uint8_t op, uint8_t offset = 0)
{
    return effect(IrRegAccess::Use, op, offset, IrRegCount::One);
}

// count is the number of registers itself, whereas countOp in useCount is the position of the
// operand that holds it.
constexpr IrRegEffect useFixed(uint8_t op, uint8_t count)
{
    return effect(IrRegAccess::Use, op, 0, IrRegCount::Fixed, count);
}

constexpr IrRegEffect useCount(uint8_t op, uint8_t countOp, uint8_t offset = 0)
{
    return effect(IrRegAccess::Use, op, offset, IrRegCount::Operand, countOp);
}

constexpr IrRegEffect load(uint8_t op)
{
    return effect(IrRegAccess::Load, op, 0, IrRegCount::One);
}

constexpr IrRegEffect capture(uint8_t op, uint8_t byReferenceOp)
{
    return effect(IrRegAccess::Capture, op, 0, IrRegCount::One, 0, byReferenceOp);
}

constexpr IrRegEffect fastCallArgs(uint8_t op, uint8_t countOp)
{
    return effect(IrRegAccess::Use, op, 0, IrRegCount::FastCallArgs, countOp);
}

constexpr IrRegEffect def(uint8_t op, uint8_t offset = 0)
{
    return effect(IrRegAccess::Def, op, offset, IrRegCount::One);
}

constexpr IrRegEffect defTag(uint8_t op)
{
    return effect(IrRegAccess::DefTag, op, 0, IrRegCount::One);
}

constexpr IrRegEffect store(uint8_t op, uint8_t valueOp)
{
    return effect(IrRegAccess::Store, op, 0, IrRegCount::One, 0, valueOp);
}

constexpr IrRegEffect defFixed(uint8_t op, uint8_t count)
{
    return effect(IrRegAccess::Def, op, 0, IrRegCount::Fixed, count);
}

constexpr IrRegEffect defCount(uint8_t op, uint8_t countOp, uint8_t offset = 0)
{
    return effect(IrRegAccess::Def, op, offset, IrRegCount::Operand, countOp);
}

constexpr IrRegEffect defLowByteCount(uint8_t op, uint8_t countOp, uint8_t offset)
{
    return effect(IrRegAccess::Def, op, offset, IrRegCount::OperandLowByte, countOp);
}

constexpr IrRegEffect defToTop(uint8_t op)
{
    return effect(IrRegAccess::Def, op, 0, IrRegCount::ToTop);
}

constexpr IrRegEffect clobberToTop(uint8_t op, uint8_t offset = 0)
{
    return effect(IrRegAccess::Clobber, op, offset, IrRegCount::ToTop);
}

// A lone Any leaves opCount at 0 and opsDescribed false, so lookups by operand position find
// nothing in that row. Since this runs while the constexpr table is built, a row with more entries
// than the arrays can hold fails to compile.
constexpr IrCmdRoles roles(std::initializer_list<IrOpKindMask> ops, std::initializer_list<IrRegEffect> effects)
{
    IrCmdRoles result{};
    result.opsDescribed = !(ops.size() == 1 && *ops.begin() == Any);
    if (result.opsDescribed)
    {
        for (IrOpKindMask mask : ops)
            result.ops[result.opCount++] = mask;
    }
    for (const IrRegEffect& e : effects)
        result.effects[result.effectCount++] = e;
    return result;
}

struct CmdRow
{
    const char* name;
    IrValueKind valueKind;
    IrCmdRoles roles;
};

// A row's lists come in parentheses so that their commas do not split the macro arguments.
// Unwrapped inside braces, (Reg, Val) becomes {Reg, Val}. The traits column is dropped here.
#define VORN_UNPAREN(...) __VA_ARGS__
#define VORN_IR_ROW(name, kind, traits, ops, effects) {#name, IrValueKind::kind, roles({VORN_UNPAREN ops}, {VORN_UNPAREN effects})},
// The rows use the short names declared above, so the table has to be expanded inside this
// namespace.
constexpr CmdRow kCmdRows[] = {VORN_IR_COMMANDS(VORN_IR_ROW)};
#undef VORN_IR_ROW
#undef VORN_UNPAREN

static_assert(sizeof(kCmdRows) / sizeof(kCmdRows[0]) == kIrCmdCount, "one row per command");

// One shared kind is enough. A position past the described operands gives false, so a mistyped
// position in a row fails the assertion below instead of reading outside the row.
constexpr bool takes(const IrCmdRoles& roles, uint8_t op, IrOpKindMask kinds)
{
    return op < roles.opCount && (roles.ops[op] & kinds) != 0;
}

// Where a row describes its operands, each effect names an operand that can be a register, and
// its count or flag an operand that can be a constant.
constexpr bool effectsFitOperands()
{
    for (const CmdRow& row : kCmdRows)
    {
        const IrCmdRoles& r = row.roles;
        // Rows without described operands are skipped, because takes would be false for each of
        // their effects.
        for (size_t i = 0; r.opsDescribed && i < r.effectCount; ++i)
        {
            const IrRegEffect& e = r.effects[i];
            bool countedByOperand = e.count == IrRegCount::Operand || e.count == IrRegCount::OperandLowByte || e.count == IrRegCount::FastCallArgs;
            bool flagged = e.access == IrRegAccess::Capture;
            if (!takes(r, e.op, Reg) || (countedByOperand && !takes(r, e.countArg, Imm)) || (flagged && !takes(r, e.valueOp, Imm)))
                return false;
            if (e.access == IrRegAccess::Store && !takes(r, e.valueOp, Val))
                return false;
        }
    }
    return true;
}
static_assert(effectsFitOperands(), "a register effect names an operand its row does not describe so");

} // namespace CmdTable

const CmdTable::CmdRow& getCmdRow(IrCmd cmd)
{
    // An out-of-range command would read past the table.
    VORN_ASSERT(unsigned(cmd) < kIrCmdCount);
    return CmdTable::kCmdRows[unsigned(cmd)];
}

} // namespace

const char* getCmdName(IrCmd cmd)
{
    return getCmdRow(cmd).name;
}

IrValueKind getCmdValueKind(IrCmd cmd)
{
    return getCmdRow(cmd).valueKind;
}

// The operand position that takes every kind of target, or -1.
constexpr int guardTargetPosition(const IrCmdRoles& roles)
{
    // Testing for equality with the whole mask demands all three target kinds; a nonzero test
    // would also match a plain jump's block operand.
    for (uint8_t i = 0; i < roles.opCount; ++i)
        if ((roles.ops[i] & CmdTable::Target) == CmdTable::Target)
            return i;
    return -1;
}

bool isGuardCmd(IrCmd cmd)
{
    // A command whose operands are not described has no positions to search and so is reported as
    // no guard.
    return guardTargetPosition(getCmdRoles(cmd)) >= 0;
}

IrOp getGuardTarget(const IrInst& inst)
{
    int position = guardTargetPosition(getCmdRoles(inst.cmd));
    // The instruction may carry fewer operands than its row describes; a default IrOp then means
    // there is no target, as it does for commands that are no guards.
    return position >= 0 && size_t(position) < inst.ops.size() ? inst.ops[position] : IrOp();
}

const IrCmdRoles& getCmdRoles(IrCmd cmd)
{
    return getCmdRow(cmd).roles;
}

// Returns how many registers the effect covers, or -1 for everything up to the top. A count taken
// from an operand is returned with its sign, so callers must expect negative values there too.
int getRegEffectCount(const IrFunction& function, const IrInst& inst, const IrRegEffect& effect)
{
    switch (effect.count)
    {
    case IrRegCount::One:
        return 1;
    case IrRegCount::Fixed:
        return effect.countArg;
    case IrRegCount::ToTop:
        return -1;
    case IrRegCount::Operand:
    case IrRegCount::OperandLowByte:
    case IrRegCount::FastCallArgs:
        break;
    }

    VORN_ASSERT(effect.countArg < inst.ops.size());
    const IrConst& constant = function.constOp(inst.ops[effect.countArg]);
    // Reads the union member that matches the constant's kind; kinds other than Uint are read as
    // Int, so a count operand should be one of these two.
    int count = constant.kind == IrConstKind::Uint ? int(constant.valueUint) : constant.valueInt;
    // The low byte of 0x0103 is 3, and -1 becomes 255, so this form is never negative.
    return effect.count == IrRegCount::OperandLowByte ? count & 0xff : count;
}

// Looks at Store effects only, and the first one decides. A Def also writes a register but names
// no operand as the value, so it yields a default IrOp.
IrOp getStoredValue(const IrInst& inst)
{
    const IrCmdRoles& roles = getCmdRoles(inst.cmd);
    for (size_t i = 0; i < roles.effectCount; ++i)
    {
        const IrRegEffect& effect = roles.effects[i];
        if (effect.access == IrRegAccess::Store)
            return effect.valueOp < inst.ops.size() ? inst.ops[effect.valueOp] : IrOp();
    }
    return IrOp();
}

// Returns the register's index, or -1 if nothing is captured by reference; 0 is a valid register,
// so test the sign.
int getCapturedByReference(const IrFunction& function, const IrInst& inst)
{
    const IrCmdRoles& roles = getCmdRoles(inst.cmd);
    for (size_t i = 0; i < roles.effectCount; ++i)
    {
        const IrRegEffect& effect = roles.effects[i];
        IrOp op = effectOperand(inst, effect);
        // The order matters: access and operand count are tested before valueOp is used, since for
        // other effects it is just 0 and may not name a constant.
        if (effect.access == IrRegAccess::Capture && op.kind != IrOpKind::None && effect.valueOp < inst.ops.size() &&
            function.constOp(inst.ops[effect.valueOp]).valueInt == 1)
            return int(op.index);
    }
    return -1;
}

const char* getBlockKindName(IrBlockKind kind)
{
    switch (kind)
    {
    case IrBlockKind::Bytecode:
        return "bb_bytecode";
    case IrBlockKind::Fallback:
        return "bb_fallback";
    case IrBlockKind::Internal:
        return "bb";
    case IrBlockKind::Linear:
        return "bb_linear";
    case IrBlockKind::Exit:
        return "bb_exit";
    case IrBlockKind::Dead:
        return "dead";
    }
    // Without a default case, compilers can warn about an enumerator left out above. A string
    // literal is never null, so its negation is false and the assertion fires whenever it is
    // reached.
    VORN_ASSERT(!"unknown block kind");
    return "";
}

const char* getValueKindName(IrValueKind kind)
{
    switch (kind)
    {
    case IrValueKind::Unknown:
        return "unknown";
    case IrValueKind::None:
        return "none";
    case IrValueKind::Tag:
        return "tag";
    case IrValueKind::Int:
        return "int";
    case IrValueKind::Int64:
        return "int64";
    case IrValueKind::Pointer:
        return "pointer";
    case IrValueKind::Float:
        return "float";
    case IrValueKind::Double:
        return "double";
    case IrValueKind::Tvalue:
        return "tvalue";
    }
    VORN_ASSERT(!"unknown value kind");
    return "";
}

// Indexed by IrCondition, so the order must match the enum. As Count sets the size, a forgotten
// entry leaves a null pointer at the end instead of a compile error, while one too many does not
// compile.
const char* const textForCondition[size_t(IrCondition::Count)] = {
    "eq", "not_eq", "lt", "not_lt", "le", "not_le", "gt", "not_gt", "ge", "not_ge", "u_lt", "u_le", "u_gt", "u_ge"};

} // namespace CodeGen
} // namespace Vorn
