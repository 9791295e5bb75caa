/*
 * Assembles an IrFunction by hand, with no bytecode behind it. A block is first created and later
 * begun, and instructions go into one shared array, so a block is the index range from its start
 * to its finish. Each helper that adds something returns an IrOp holding its index, ready to be an
 * operand of a later instruction.
 */
#pragma once

#include "Vorn/IrData.h"
#include "Vorn/IrUtils.h"

#include <initializer_list>

namespace Vorn
{
namespace CodeGen
{

// Builds IR by hand: blocks begin in order, and a terminator ends the block it is appended to.
struct IrFixture
{
    IrFunction function;
    // Set by begin and used as an index when a terminator is appended, so begin must come before
    // the first terminator.
    uint32_t activeBlock = kNoIndex;

    IrOp block(IrBlockKind kind = IrBlockKind::Internal)
    {
        function.blocks.emplace_back(kind);
        return IrOp(IrOpKind::Block, uint32_t(function.blocks.size() - 1));
    }

    // A block can be a jump target before it begins. With 3 instructions already appended, its
    // start becomes 3, the index the next one gets.
    void begin(IrOp block)
    {
        activeBlock = block.index;
        IrBlock& target = function.blockOp(block);
        target.start = uint32_t(function.instructions.size());
        target.sortKey = target.start;
    }

    IrOp inst(IrCmd cmd, std::initializer_list<IrOp> ops = {})
    {
        uint32_t index = uint32_t(function.instructions.size());
        function.instructions.push_back(IrInst{cmd, SmallVector<IrOp, 6>(ops)});
        if (isBlockTerminator(cmd))
            function.blocks[activeBlock].finish = index;
        return IrOp(IrOpKind::Inst, index);
    }

    IrOp constInt(int value)
    {
        IrConst constant{IrConstKind::Int, {}};
        constant.valueInt = value;
        return addConst(constant);
    }

    IrOp constUint(unsigned value)
    {
        IrConst constant{IrConstKind::Uint, {}};
        constant.valueUint = value;
        return addConst(constant);
    }

    IrOp constInt64(long long value)
    {
        IrConst constant{IrConstKind::Int64, {}};
        constant.valueInt64 = value;
        return addConst(constant);
    }

    IrOp constDouble(double value)
    {
        IrConst constant{IrConstKind::Double, {}};
        constant.valueDouble = value;
        return addConst(constant);
    }

    IrOp constTag(uint8_t tag)
    {
        IrConst constant{IrConstKind::Tag, {}};
        constant.valueTag = tag;
        return addConst(constant);
    }

    // Equal constants are not merged; each call adds an entry.
    IrOp addConst(const IrConst& constant)
    {
        function.constants.push_back(constant);
        return IrOp(IrOpKind::Constant, uint32_t(function.constants.size() - 1));
    }

    // The reference points into the instruction vector, so a later inst call can invalidate it.
    IrInst& at(IrOp op)
    {
        return function.instOp(op);
    }

    IrBlock& blockAt(IrOp op)
    {
        return function.blockOp(op);
    }
};

inline IrOp vmReg(uint8_t reg)
{
    return IrOp(IrOpKind::VmReg, reg);
}

inline IrOp vmExit(uint32_t pc)
{
    return IrOp(IrOpKind::VmExit, pc);
}

} // namespace CodeGen
} // namespace Vorn
