#include "Vorn/OptimizeMemoryOperandsX64.h"

#include "Vorn/IrUtils.h"

#include <utility>

namespace Vorn
{
namespace CodeGen
{
namespace
{

// The operand positions that can be read from memory, with the load that can be folded there.
struct FoldRule
{
    IrCmd cmd;
    uint8_t op;
    IrCmd load;
    bool vmSourceOnly; // the load must read a VM register or VM constant, not an address
};

constexpr uint8_t A = 0, B = 1;

const FoldRule kFoldRules[] = {
    {IrCmd::ADD_NUM, B, IrCmd::LOAD_DOUBLE, true},
    {IrCmd::SUB_NUM, B, IrCmd::LOAD_DOUBLE, true},
    {IrCmd::MUL_NUM, B, IrCmd::LOAD_DOUBLE, true},
    {IrCmd::DIV_NUM, B, IrCmd::LOAD_DOUBLE, true},
    {IrCmd::IDIV_NUM, B, IrCmd::LOAD_DOUBLE, true},
    {IrCmd::MOD_NUM, B, IrCmd::LOAD_DOUBLE, true},
    {IrCmd::MIN_NUM, B, IrCmd::LOAD_DOUBLE, true},
    {IrCmd::MAX_NUM, B, IrCmd::LOAD_DOUBLE, true},
    {IrCmd::FLOOR_NUM, A, IrCmd::LOAD_DOUBLE, true},
    {IrCmd::CEIL_NUM, A, IrCmd::LOAD_DOUBLE, true},
    {IrCmd::ROUND_NUM, A, IrCmd::LOAD_DOUBLE, true},
    {IrCmd::SQRT_NUM, A, IrCmd::LOAD_DOUBLE, true},
    {IrCmd::ABS_NUM, A, IrCmd::LOAD_DOUBLE, true},
    {IrCmd::JUMP_CMP_NUM, A, IrCmd::LOAD_DOUBLE, false},
    {IrCmd::JUMP_EQ_TAG, A, IrCmd::LOAD_TAG, true},
    {IrCmd::CHECK_TAG, A, IrCmd::LOAD_TAG, true},
    {IrCmd::CHECK_TRUTHY, A, IrCmd::LOAD_TAG, true},
    {IrCmd::CHECK_TRUTHY, B, IrCmd::LOAD_INT, false},
};

bool isVmSource(IrOp op)
{
    return op.kind == IrOpKind::VmReg || op.kind == IrOpKind::VmConst;
}

bool isFoldable(const IrFunction& function, IrOp op, const FoldRule& rule)
{
    if (op.kind != IrOpKind::Inst)
        return false;
    const IrInst& load = function.instructions[op.index];
    return load.useCount == 1 && load.cmd == rule.load && !load.ops.empty() && (!rule.vmSourceOnly || isVmSource(load.ops[0]));
}

// Replacing the only use of the load kills it.
void fold(IrFunction& function, IrOp& op)
{
    replace(function, op, function.instOp(op).ops[0]);
}

void foldOperand(IrFunction& function, IrInst& inst, const FoldRule& rule)
{
    if (rule.op >= inst.ops.size())
        return;
    IrOp& op = inst.ops[rule.op];
    if (isFoldable(function, op, rule))
    {
        fold(function, op);
    }
    else if (inst.cmd == IrCmd::JUMP_EQ_TAG && inst.ops.size() > B && isFoldable(function, inst.ops[B], rule))
    {
        // Tag equality is symmetric, and only operand A can be read from memory.
        std::swap(inst.ops[A], inst.ops[B]);
        fold(function, op);
    }
}

void foldInstruction(IrFunction& function, IrInst& inst)
{
    for (const FoldRule& rule : kFoldRules)
        if (rule.cmd == inst.cmd)
            foldOperand(function, inst, rule);
}

} // namespace

void optimizeMemoryOperandsX64(IrFunction& function)
{
    for (IrBlock& block : function.blocks)
    {
        if (block.kind == IrBlockKind::Exit || block.kind == IrBlockKind::Dead || block.start == kNoIndex)
            continue;
        for (uint32_t index = block.start; index <= block.finish; ++index)
            foldInstruction(function, function.instructions[index]);
    }
}

} // namespace CodeGen
} // namespace Vorn
