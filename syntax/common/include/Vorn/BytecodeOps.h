#pragma once

#include "Vorn/Bytecode.h"

#include <stddef.h>
#include <stdint.h>

// One row per opcode: mnemonic, length, operands and jump rule. Every walker, printer and
// checker of code reads these rows, so that an opcode is described in one place.

namespace Vorn
{

// Where an operand's value sits in the instruction's words.
enum class OpField : uint8_t
{
    A,
    B,
    C,
    D, // signed
    E, // signed
    Aux,
    AuxByte0, // bits 0-7 of AUX
    AuxByte1, // bits 8-15 of AUX
    AuxLow16,
    AuxLow24,
    AuxBit0,
    AuxBit31,
};

// What an operand means. Counts and loop variables are relative to the base register: the
// nearest register operand before them in the row.
enum class OpRole : uint8_t
{
    Register,
    RegisterPair, // R(x) and R(x + 1)
    LoopRegisters, // R(x) to R(x + 2), the loop's control registers
    RangeStart, // the first register of a counted range, which may be empty
    RangeEnd, // the last register of a range that starts at the base register
    ValueCount, // x - 1 registers from the base, 0 meaning up to the stack top
    ArgumentCount, // x - 1 registers after the base, 0 meaning up to the stack top
    LoopVariables, // x registers after the base's three control registers
    Constant, // any kind of constant
    StringConstant,
    NumberConstant,
    ImportConstant,
    TableConstant,
    ClosureConstant,
    MemberName, // a string constant naming a class member
    Upvalue,
    Child, // index into the function's child functions
    Prototype, // a function prototype id
    Integer,
    Boolean,
    ArrayIndex, // table index x + 1
    HashSizeLog, // 0 for no hash part, else k + 1 for 2^k slots
    ArraySize,
    ListIndex, // first array index that SETLIST stores into
    Builtin, // builtin function id
    Jump, // an offset that the row's jump rule turns into a target
    Skip, // as Jump, but 0 means no jump at all
    Inverted, // flag: the test's result is inverted
    InextLoop, // flag: the loop was prepared by FORGPREP_INEXT
    CaptureKind, // a VornCaptureType
    Captured, // a register or an enclosing upvalue, by the capture kind
    HashHint, // hash byte of a constant key
    ImportPath, // import id of the import constant
    FeedbackSlot,
    FixedParams, // number of fixed parameters
    Counter,
};

// How the target of a jumping instruction at pc is found.
enum class OpJump : uint8_t
{
    None,
    OffsetD, // pc + D + 1
    OffsetE, // pc + E + 1
    PastFallback, // pc + C + 2: past the CALL that falls back on the builtin
    SkipC, // pc + C + 1 when C is not 0
};

struct OpOperand
{
    OpField field;
    OpRole role;
};

struct OpInfo
{
    VornOpcode op; // VOP__COUNT for the values past the last opcode
    const char* name; // mnemonic; nullptr for opcodes that listings leave out
    uint8_t length; // words, AUX included
    OpJump jump;
    uint8_t operandCount;
    OpOperand operands[5]; // in listing order
};

namespace OpTable
{

constexpr OpOperand op(OpField field, OpRole role)
{
    return {field, role};
}

constexpr OpOperand R(OpField field)
{
    return {field, OpRole::Register};
}

constexpr OpOperand K(OpField field)
{
    return {field, OpRole::Constant};
}

constexpr OpOperand KS(OpField field)
{
    return {field, OpRole::StringConstant};
}

constexpr OpOperand L(OpField field)
{
    return {field, OpRole::Jump};
}

constexpr OpOperand hint()
{
    return {OpField::C, OpRole::HashHint};
}

constexpr OpInfo row(VornOpcode op, const char* name, uint8_t length, OpJump jump)
{
    return {op, name, length, jump, 0, {}};
}

template<typename... Operands>
constexpr OpInfo row(VornOpcode op, const char* name, uint8_t length, OpJump jump, Operands... operands)
{
    return {op, name, length, jump, uint8_t(sizeof...(operands)), {operands...}};
}

// The mnemonic is the enumerator's name.
#define VORN_OP(name, ...) row(VOP_##name, #name, __VA_ARGS__)
#define VORN_UNLISTED_OP(name, ...) row(VOP_##name, nullptr, __VA_ARGS__)

using F = OpField;
using J = OpJump;
using Role = OpRole;

// Indexed by opcode, which each row names; the order is checked below.
constexpr OpInfo kRows[VOP__COUNT] = {
    VORN_UNLISTED_OP(NOP, 1, J::None),
    VORN_OP(BREAK, 1, J::None),
    VORN_OP(LOADNIL, 1, J::None, R(F::A)),
    VORN_OP(LOADB, 1, J::SkipC, R(F::A), op(F::B, Role::Boolean), op(F::C, Role::Skip)),
    VORN_OP(LOADN, 1, J::None, R(F::A), op(F::D, Role::Integer)),
    VORN_OP(LOADK, 1, J::None, R(F::A), K(F::D)),
    VORN_OP(MOVE, 1, J::None, R(F::A), R(F::B)),
    VORN_OP(GETGLOBAL, 2, J::None, R(F::A), KS(F::Aux), hint()),
    VORN_OP(SETGLOBAL, 2, J::None, R(F::A), KS(F::Aux), hint()),
    VORN_OP(GETUPVAL, 1, J::None, R(F::A), op(F::B, Role::Upvalue)),
    VORN_OP(SETUPVAL, 1, J::None, R(F::A), op(F::B, Role::Upvalue)),
    VORN_OP(CLOSEUPVALS, 1, J::None, R(F::A)),
    VORN_OP(GETIMPORT, 2, J::None, R(F::A), op(F::D, Role::ImportConstant), op(F::Aux, Role::ImportPath)),
    VORN_OP(GETTABLE, 1, J::None, R(F::A), R(F::B), R(F::C)),
    VORN_OP(SETTABLE, 1, J::None, R(F::A), R(F::B), R(F::C)),
    VORN_OP(GETTABLEKS, 2, J::None, R(F::A), R(F::B), KS(F::Aux), hint()),
    VORN_OP(SETTABLEKS, 2, J::None, R(F::A), R(F::B), KS(F::Aux), hint()),
    VORN_OP(GETTABLEN, 1, J::None, R(F::A), R(F::B), op(F::C, Role::ArrayIndex)),
    VORN_OP(SETTABLEN, 1, J::None, R(F::A), R(F::B), op(F::C, Role::ArrayIndex)),
    VORN_OP(NEWCLOSURE, 1, J::None, R(F::A), op(F::D, Role::Child)),
    VORN_OP(NAMECALL, 2, J::None, op(F::A, Role::RegisterPair), R(F::B), KS(F::Aux), hint()),
    VORN_OP(CALL, 1, J::None, R(F::A), op(F::B, Role::ArgumentCount), op(F::C, Role::ValueCount)),
    VORN_OP(RETURN, 1, J::None, op(F::A, Role::RangeStart), op(F::B, Role::ValueCount)),
    VORN_OP(JUMP, 1, J::OffsetD, L(F::D)),
    VORN_OP(JUMPBACK, 1, J::OffsetD, L(F::D)),
    VORN_OP(JUMPIF, 1, J::OffsetD, R(F::A), L(F::D)),
    VORN_OP(JUMPIFNOT, 1, J::OffsetD, R(F::A), L(F::D)),
    VORN_OP(JUMPIFEQ, 2, J::OffsetD, R(F::A), R(F::Aux), L(F::D)),
    VORN_OP(JUMPIFLE, 2, J::OffsetD, R(F::A), R(F::Aux), L(F::D)),
    VORN_OP(JUMPIFLT, 2, J::OffsetD, R(F::A), R(F::Aux), L(F::D)),
    VORN_OP(JUMPIFNOTEQ, 2, J::OffsetD, R(F::A), R(F::Aux), L(F::D)),
    VORN_OP(JUMPIFNOTLE, 2, J::OffsetD, R(F::A), R(F::Aux), L(F::D)),
    VORN_OP(JUMPIFNOTLT, 2, J::OffsetD, R(F::A), R(F::Aux), L(F::D)),
    VORN_OP(ADD, 1, J::None, R(F::A), R(F::B), R(F::C)),
    VORN_OP(SUB, 1, J::None, R(F::A), R(F::B), R(F::C)),
    VORN_OP(MUL, 1, J::None, R(F::A), R(F::B), R(F::C)),
    VORN_OP(DIV, 1, J::None, R(F::A), R(F::B), R(F::C)),
    VORN_OP(MOD, 1, J::None, R(F::A), R(F::B), R(F::C)),
    VORN_OP(POW, 1, J::None, R(F::A), R(F::B), R(F::C)),
    VORN_OP(ADDK, 1, J::None, R(F::A), R(F::B), K(F::C)),
    VORN_OP(SUBK, 1, J::None, R(F::A), R(F::B), K(F::C)),
    VORN_OP(MULK, 1, J::None, R(F::A), R(F::B), K(F::C)),
    VORN_OP(DIVK, 1, J::None, R(F::A), R(F::B), K(F::C)),
    VORN_OP(MODK, 1, J::None, R(F::A), R(F::B), K(F::C)),
    VORN_OP(POWK, 1, J::None, R(F::A), R(F::B), K(F::C)),
    VORN_OP(AND, 1, J::None, R(F::A), R(F::B), R(F::C)),
    VORN_OP(OR, 1, J::None, R(F::A), R(F::B), R(F::C)),
    VORN_OP(ANDK, 1, J::None, R(F::A), R(F::B), K(F::C)),
    VORN_OP(ORK, 1, J::None, R(F::A), R(F::B), K(F::C)),
    VORN_OP(CONCAT, 1, J::None, R(F::A), R(F::B), op(F::C, Role::RangeEnd)),
    VORN_OP(NOT, 1, J::None, R(F::A), R(F::B)),
    VORN_OP(MINUS, 1, J::None, R(F::A), R(F::B)),
    VORN_OP(LENGTH, 1, J::None, R(F::A), R(F::B)),
    VORN_OP(NEWTABLE, 2, J::None, R(F::A), op(F::B, Role::HashSizeLog), op(F::Aux, Role::ArraySize)),
    VORN_OP(DUPTABLE, 1, J::None, R(F::A), op(F::D, Role::TableConstant)),
    VORN_OP(SETLIST, 2, J::None, R(F::A), op(F::B, Role::RangeStart), op(F::C, Role::ValueCount), op(F::Aux, Role::ListIndex)),
    VORN_OP(FORNPREP, 1, J::OffsetD, op(F::A, Role::LoopRegisters), L(F::D)),
    VORN_OP(FORNLOOP, 1, J::OffsetD, op(F::A, Role::LoopRegisters), L(F::D)),
    VORN_OP(FORGLOOP, 2, J::OffsetD, op(F::A, Role::LoopRegisters), L(F::D), op(F::AuxByte0, Role::LoopVariables), op(F::AuxBit31, Role::InextLoop)),
    VORN_OP(FORGPREP_INEXT, 1, J::OffsetD, op(F::A, Role::LoopRegisters), L(F::D)),
    VORN_OP(FASTCALL3, 2, J::PastFallback, op(F::A, Role::Builtin), R(F::B), R(F::AuxByte0), R(F::AuxByte1), L(F::C)),
    VORN_OP(FORGPREP_NEXT, 1, J::OffsetD, op(F::A, Role::LoopRegisters), L(F::D)),
    VORN_UNLISTED_OP(NATIVECALL, 1, J::None),
    VORN_OP(GETVARARGS, 1, J::None, op(F::A, Role::RangeStart), op(F::B, Role::ValueCount)),
    VORN_OP(DUPCLOSURE, 1, J::None, R(F::A), op(F::D, Role::ClosureConstant)),
    VORN_UNLISTED_OP(PREPVARARGS, 1, J::None, op(F::A, Role::FixedParams)),
    VORN_OP(LOADKX, 2, J::None, R(F::A), K(F::Aux)),
    VORN_OP(JUMPX, 1, J::OffsetE, L(F::E)),
    VORN_OP(FASTCALL, 1, J::PastFallback, op(F::A, Role::Builtin), L(F::C)),
    VORN_OP(COVERAGE, 1, J::None, op(F::E, Role::Counter)),
    VORN_OP(CAPTURE, 1, J::None, op(F::A, Role::CaptureKind), op(F::B, Role::Captured)),
    VORN_OP(SUBRK, 1, J::None, R(F::A), K(F::B), R(F::C)),
    VORN_OP(DIVRK, 1, J::None, R(F::A), K(F::B), R(F::C)),
    VORN_OP(FASTCALL1, 1, J::PastFallback, op(F::A, Role::Builtin), R(F::B), L(F::C)),
    VORN_OP(FASTCALL2, 2, J::PastFallback, op(F::A, Role::Builtin), R(F::B), R(F::Aux), L(F::C)),
    VORN_OP(FASTCALL2K, 2, J::PastFallback, op(F::A, Role::Builtin), R(F::B), K(F::Aux), L(F::C)),
    VORN_OP(FORGPREP, 1, J::OffsetD, op(F::A, Role::LoopRegisters), L(F::D)),
    VORN_OP(JUMPXEQKNIL, 2, J::OffsetD, R(F::A), L(F::D), op(F::AuxBit31, Role::Inverted)),
    VORN_OP(JUMPXEQKB, 2, J::OffsetD, R(F::A), op(F::AuxBit0, Role::Boolean), L(F::D), op(F::AuxBit31, Role::Inverted)),
    VORN_OP(JUMPXEQKN, 2, J::OffsetD, R(F::A), op(F::AuxLow24, Role::NumberConstant), L(F::D), op(F::AuxBit31, Role::Inverted)),
    VORN_OP(JUMPXEQKS, 2, J::OffsetD, R(F::A), op(F::AuxLow24, Role::StringConstant), L(F::D), op(F::AuxBit31, Role::Inverted)),
    VORN_OP(IDIV, 1, J::None, R(F::A), R(F::B), R(F::C)),
    VORN_OP(IDIVK, 1, J::None, R(F::A), R(F::B), K(F::C)),
    VORN_OP(GETUDATAKS, 2, J::None, R(F::A), R(F::B), op(F::AuxLow16, Role::StringConstant), hint()),
    VORN_OP(SETUDATAKS, 2, J::None, R(F::A), R(F::B), op(F::AuxLow16, Role::StringConstant), hint()),
    VORN_OP(NAMECALLUDATA, 2, J::None, op(F::A, Role::RegisterPair), R(F::B), op(F::AuxLow16, Role::StringConstant), hint()),
    VORN_OP(NEWCLASSMEMBER, 2, J::None, R(F::A), R(F::C), op(F::Aux, Role::MemberName)),
    VORN_OP(CALLFB, 2, J::None, R(F::A), op(F::B, Role::ArgumentCount), op(F::C, Role::ValueCount), op(F::Aux, Role::FeedbackSlot)),
    VORN_OP(CMPPROTO, 2, J::OffsetD, R(F::A), op(F::Aux, Role::Prototype), L(F::D)),
};

#undef VORN_OP
#undef VORN_UNLISTED_OP

// Opcodes 89 to 255 have no row: one word, no operands, nothing listed.
constexpr OpInfo kUnknown = row(VOP__COUNT, nullptr, 1, J::None);

} // namespace OpTable

constexpr const OpInfo& getOpInfo(uint8_t op)
{
    return op < VOP__COUNT ? OpTable::kRows[op] : OpTable::kUnknown;
}

// The value of an operand field in the instruction `insn` with auxiliary word `aux`.
constexpr int32_t getOperandValue(OpField field, uint32_t insn, uint32_t aux)
{
    switch (field)
    {
    case OpField::A:
        return int32_t(INSN_A(insn));
    case OpField::B:
        return int32_t(INSN_B(insn));
    case OpField::C:
        return int32_t(INSN_C(insn));
    case OpField::D:
        return INSN_D(insn);
    case OpField::E:
        return INSN_E(insn);
    case OpField::Aux:
        return int32_t(aux);
    case OpField::AuxByte0:
        return int32_t(aux & 0xff);
    case OpField::AuxByte1:
        return int32_t((aux >> 8) & 0xff);
    case OpField::AuxLow16:
        return int32_t(aux & 0xffff);
    case OpField::AuxLow24:
        return int32_t(aux & 0xffffff);
    case OpField::AuxBit0:
        return int32_t(aux & 1);
    case OpField::AuxBit31:
        return int32_t(aux >> 31);
    }
    return 0;
}

constexpr bool isConstantRole(OpRole role)
{
    return role >= OpRole::Constant && role <= OpRole::MemberName;
}

// Registers named directly; counts and loop variables count from the last of these before them.
constexpr bool isRegisterRole(OpRole role)
{
    return role <= OpRole::RangeEnd;
}

constexpr bool isJumpRole(OpRole role)
{
    return role == OpRole::Jump || role == OpRole::Skip;
}

// The field that a jump rule reads its offset from.
constexpr OpField getJumpField(OpJump jump)
{
    return jump == OpJump::OffsetD ? OpField::D : jump == OpJump::OffsetE ? OpField::E : OpField::C;
}

namespace OpTable
{

// Every row is one or two words long, and names its jump offset exactly when it has a jump rule.
constexpr bool rowIsConsistent(const OpInfo& info)
{
    int jumps = 0;
    for (int i = 0; i < info.operandCount; ++i)
    {
        const OpOperand& operand = info.operands[i];
        if (!isJumpRole(operand.role))
            continue;
        if (info.jump == OpJump::None || operand.field != getJumpField(info.jump))
            return false;
        if ((operand.role == OpRole::Skip) != (info.jump == OpJump::SkipC))
            return false;
        jumps++;
    }
    return (info.length == 1 || info.length == 2) && jumps == (info.jump == OpJump::None ? 0 : 1);
}

constexpr bool tableIsConsistent()
{
    for (int opcode = 0; opcode < VOP__COUNT; ++opcode)
        if (kRows[opcode].op != opcode || !rowIsConsistent(kRows[opcode]))
            return false;
    return true;
}

static_assert(tableIsConsistent(), "an opcode row is malformed or missing");

} // namespace OpTable

} // namespace Vorn
