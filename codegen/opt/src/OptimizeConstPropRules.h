// The rules of constant propagation, by the kind of command they handle; the pass's dispatch in
// OptimizeConstProp.cpp hands each instruction to them.
#pragma once

#include "Vorn/IrUtils.h"
#include "Vorn/OptimizeConstProp.h"

#include <optional>
#include <vector>

namespace Vorn
{
namespace CodeGen
{

inline bool inRegisterSet(const RegisterSet& set, uint32_t reg)
{
    return set.regs.test(reg) || (set.hasVarargTail && reg >= set.varargTailStart);
}

// The block a chain goes on with after block: the target of its closing JUMP when that block has
// no other predecessor, is not a fallback and has not been visited; otherwise null. Constant
// propagation and dead store removal walk the same chains.
IrBlock* nextBlockInChain(IrFunction& function, const IrBlock& block, const std::vector<uint8_t>& visited);

// The instructions of the block with the state as it stands, until the block ends or dies; a
// block flagged with an implicit safe-environment check sets inSafeEnv first.
void constPropInBlock(IrBuilder& build, IrFunction& function, IrBlock& block, ConstPropState& state);

// What every rule works on: the instruction at index inside block, and the pass's state.
struct InstRules
{
    ConstPropState& state;
    IrBuilder& build;
    IrFunction& function;
    IrBlock& block;
    IrInst& inst;
    uint32_t index;

    IrOp op(size_t k) const
    {
        return k < inst.ops.size() ? inst.ops[k] : IrOp();
    }

    // The defining instruction of the value when it has the command.
    const IrInst* definedBy(IrOp value, IrCmd cmd) const
    {
        if (value.kind != IrOpKind::Inst || function.instOp(value).cmd != cmd)
            return nullptr;
        return &function.instOp(value);
    }

    const IrInst* definedBy(size_t k, IrCmd cmd) const
    {
        return definedBy(op(k), cmd);
    }

    // The operand itself when it is a constant, else what its register is known to hold.
    IrOp constantOf(IrOp value)
    {
        return value.kind == IrOpKind::Constant ? value : state.tryGetValue(value);
    }

    std::optional<double> doubleConstant(IrOp value)
    {
        IrOp constant = constantOf(value);
        if (constant.kind != IrOpKind::Constant || function.constOp(constant).kind != IrConstKind::Double)
            return std::nullopt;
        return function.constOp(constant).valueDouble;
    }

    std::optional<int> intConstant(IrOp value)
    {
        IrOp constant = constantOf(value);
        if (constant.kind != IrOpKind::Constant || function.constOp(constant).kind != IrConstKind::Int)
            return std::nullopt;
        return function.constOp(constant).valueInt;
    }

    void valueNumber()
    {
        state.substituteOrRecord(inst, index);
    }

    void substituteBy(IrOp value)
    {
        substitute(function, inst, value);
    }
};

// Register, table slot, upvalue and buffer loads and stores; false for any other command.
bool constPropMemoryInst(ConstPropState& state, IrBuilder& build, IrFunction& function, IrBlock& block, IrInst& inst, uint32_t index);

// Jumps, guards, heap facts, barriers, calls and fallbacks; false for any other command.
bool constPropGuardInst(ConstPropState& state, IrBuilder& build, IrFunction& function, IrBlock& block, IrInst& inst, uint32_t index);

// Forgets what is known of every VM register the command overwrites, by its register roles: what
// a command no rule handles leaves there is unknown.
void forgetDefinedRegisters(ConstPropState& state, const IrFunction& function, const IrInst& inst);

// Integer, number, float and vector arithmetic, selections and conversions; any other command
// forgets the registers it defines.
void constPropPureInst(ConstPropState& state, IrBuilder& build, IrFunction& function, IrBlock& block, IrInst& inst, uint32_t index);

} // namespace CodeGen
} // namespace Vorn
