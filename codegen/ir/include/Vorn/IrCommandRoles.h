// What the operands of a command are and what the command does to the VM registers they name,
// from its row of the command table. Liveness, value-location tracking, the passes that keep
// per-register state and the verifier all read these roles rather than knowing the commands.
#pragma once

#include "Vorn/IrData.h"

#include <stddef.h>
#include <stdint.h>

namespace Vorn
{
namespace CodeGen
{

// The operand kinds one operand position takes, one bit per IrOpKind.
using IrOpKindMask = uint16_t;

constexpr IrOpKindMask irOpKindBit(IrOpKind kind)
{
    return IrOpKindMask(1u << unsigned(kind));
}

enum class IrRegAccess : uint8_t
{
    Use,
    Load, // a use after which the result can be reloaded from the operand (register or VM constant)
    Capture, // a use; captured by reference when the flag operand holds 1
    Def,
    DefTag, // writes the tag alone, so a number or pointer payload stays in place
    Store, // a definition with the value of the value operand
    Clobber, // overwritten, nothing defined: the frame of a call above its base
};

enum class IrRegCount : uint8_t
{
    One,
    Fixed, // countArg registers
    Operand, // the Int constant operand countArg, -1 meaning up to the frame's top
    OperandLowByte, // the low byte of the constant operand countArg
    ToTop, // up to the frame's top
    FastCallArgs, // a fast call's arguments: their count in operand countArg, the second and
    // third argument in the two operands after the first register
};

struct IrRegEffect
{
    IrRegAccess access;
    uint8_t op; // the operand naming the register
    uint8_t offset; // the effect starts that many registers above it
    IrRegCount count;
    uint8_t countArg;
    uint8_t valueOp; // Store: the stored value; Capture: the by-reference flag
};

constexpr size_t kMaxIrOpRoles = 7;
constexpr size_t kMaxIrRegEffects = 6;

struct IrCmdRoles
{
    // Commands whose operands the passes or lowerings choose are not described.
    bool opsDescribed;
    uint8_t opCount;
    IrOpKindMask ops[kMaxIrOpRoles]; // positions past opCount take only None
    uint8_t effectCount;
    IrRegEffect effects[kMaxIrRegEffects]; // uses before definitions
};

const IrCmdRoles& getCmdRoles(IrCmd cmd);

inline bool isRegUse(IrRegAccess access)
{
    return access == IrRegAccess::Use || access == IrRegAccess::Load || access == IrRegAccess::Capture;
}

inline IrOp effectOperand(const IrInst& inst, const IrRegEffect& effect)
{
    return effect.op < inst.ops.size() ? inst.ops[effect.op] : IrOp();
}

// The number of registers of a ranged effect in this instruction; -1 reaches the frame's top.
int getRegEffectCount(const IrFunction& function, const IrInst& inst, const IrRegEffect& effect);

// The operand a store writes whole into its location (its Store effect's value); None for others.
IrOp getStoredValue(const IrInst& inst);

// The register the instruction captures by reference, or -1.
int getCapturedByReference(const IrFunction& function, const IrInst& inst);

template<typename Visitor>
void visitFastCallArgs(const IrFunction& function, const IrInst& inst, const IrRegEffect& effect, Visitor& visitor)
{
    int argCount = getRegEffectCount(function, inst, effect);
    int first = int(effectOperand(inst, effect).index);
    IrOp second = effect.op + 1u < inst.ops.size() ? inst.ops[effect.op + 1] : IrOp();
    IrOp third = effect.op + 2u < inst.ops.size() ? inst.ops[effect.op + 2] : IrOp();
    auto useIfReg = [&visitor](IrOp op) {
        if (op.kind == IrOpKind::VmReg)
            visitor.useReg(int(op.index));
    };

    if (argCount == -1)
    {
        visitor.useRange(first, -1);
    }
    else if (argCount == 1 || argCount == 2)
    {
        visitor.useReg(first);
        if (argCount == 2)
            useIfReg(second);
    }
    else if (argCount >= 3)
    {
        // Arguments past the third come from consecutive registers; then the third is not passed apart.
        if (third.kind == IrOpKind::Undef)
        {
            visitor.useRange(first, argCount);
        }
        else
        {
            visitor.useReg(first);
            useIfReg(second);
            useIfReg(third);
        }
    }
}

// Tells the visitor which VM registers the instruction reads and which it overwrites with a value,
// all uses before any definition: useReg(reg), useRange(start, count), defReg(reg), defRange(start,
// count), where a count of -1 reaches the frame's top (the visitor knows where that is).
template<typename Visitor>
void visitVmRegDefsUses(const IrFunction& function, const IrInst& inst, Visitor& visitor)
{
    const IrCmdRoles& roles = getCmdRoles(inst.cmd);
    for (size_t i = 0; i < roles.effectCount; ++i)
    {
        const IrRegEffect& effect = roles.effects[i];
        IrOp op = effectOperand(inst, effect);
        if (op.kind != IrOpKind::VmReg || effect.access == IrRegAccess::Clobber)
            continue;

        if (effect.count == IrRegCount::FastCallArgs)
        {
            visitFastCallArgs(function, inst, effect, visitor);
            continue;
        }

        int start = int(op.index) + effect.offset;
        bool use = isRegUse(effect.access);
        if (effect.count == IrRegCount::One)
        {
            if (use)
                visitor.useReg(start);
            else
                visitor.defReg(start);
            continue;
        }

        int count = getRegEffectCount(function, inst, effect);
        if (use)
            visitor.useRange(start, count);
        else
            visitor.defRange(start, count);
    }
}

} // namespace CodeGen
} // namespace Vorn
