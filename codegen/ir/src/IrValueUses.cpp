/*
 * Finds where IR values are used: the last position that reads a value, the next use from a given
 * position, and how many uses cross the border of a block or chain. A value that a VM exit stores
 * back is no operand of the jump into the exit, so that instruction's sync list is consulted
 * beside its operands. The last-use passes write lastUse into the instructions, and the next-use
 * search takes it as its bound, so a pass has to run first.
 */
#include "Vorn/IrAnalysis.h"

#include "Vorn/IrUtils.h"

#include <algorithm>

VORN_FASTFLAG(VornCodegenA64ExitUseCheck)

namespace Vorn
{
namespace CodeGen
{

// The values that the exit into block stores back, when that exit's sync list is known.
static const SmallVector<IrOp, 2>* findExitBlockSyncValues(IrFunction& function, uint32_t block)
{
    // Sync lists are keyed by the jumping instruction, so the block is mapped to that instruction
    // first. Either lookup may miss, and the exit block's operands then count as ordinary uses.
    const uint32_t* inst = function.exitBlockInst.find(block);
    if (!inst)
        return nullptr;

    const VmExitSyncInfo* info = function.exitSyncInfo.find(*inst);
    return info ? &info->usedValues : nullptr;
}

static void updateLastUseForOp(IrFunction& function, IrOp op, uint32_t position)
{
    if (op.kind == IrOpKind::Inst)
    {
        function.instructions[op.index].lastUse = position;
    }
    else if (op.kind == IrOpKind::Block && function.blocks[op.index].kind == IrBlockKind::Exit)
    {
        // The values an exit block stores back are used by the jump into it.
        if (const VmExitSyncInfo* info = function.exitSyncInfo.find(position))
        {
            for (IrOp value : info->usedValues)
                updateLastUseForOp(function, value, position);
        }
    }
}

// A later write replaces an earlier one without comparing positions, so the order of sortedBlocks
// decides which use ends up as the last.
void updateLastUseLocations(IrFunction& function, const std::vector<uint32_t>& sortedBlocks)
{
    for (uint32_t blockIdx : sortedBlocks)
    {
        IrBlock& block = function.blocks[blockIdx];
        if (block.kind == IrBlockKind::Dead)
            continue;

        const SmallVector<IrOp, 2>* syncValues = block.kind == IrBlockKind::Exit ? findExitBlockSyncValues(function, blockIdx) : nullptr;

        for (uint32_t i = block.start; i <= block.finish; i++)
        {
            IrInst& inst = function.instructions[i];
            if (isPseudoCmd(inst.cmd))
                continue;

            for (IrOp op : inst.ops)
            {
                // These values are charged to the jump into the exit; counting the exit block's
                // own reads too would move their last use to this block.
                if (syncValues && std::find(syncValues->begin(), syncValues->end(), op) != syncValues->end())
                    continue;

                updateLastUseForOp(function, op, i);
            }
        }
    }
}

// Refreshes direct operand uses only; values in exit sync lists keep the position they had.
void updateLastUseLocationsInBlock(IrFunction& function, uint32_t blockIdx)
{
    IrBlock& block = function.blocks[blockIdx];

    for (uint32_t i = block.start; i <= block.finish; i++)
    {
        for (IrOp op : function.instructions[i].ops)
        {
            if (op.kind == IrOpKind::Inst)
                function.instructions[op.index].lastUse = i;
        }
    }
}

static bool listsValue(const SmallVector<IrOp, 2>& values, uint32_t value)
{
    return std::any_of(values.begin(), values.end(), [value](IrOp op) { return op.index == value; });
}

bool isUsedInVmExitSync(IrFunction& function, uint32_t inst, uint32_t value)
{
    const VmExitSyncInfo* info = function.exitSyncInfo.find(inst);
    return info && listsValue(info->usedValues, value);
}

uint32_t getNextInstUse(IrFunction& function, uint32_t value, uint32_t start, bool& isExitSyncUse)
{
    uint32_t lastUse = function.instructions[value].lastUse;
    // With no use left from start on, the result lies before start.
    if (start > lastUse)
        return lastUse;

    for (uint32_t i = start; i <= lastUse; i++)
    {
        const IrInst& inst = function.instructions[i];
        if (isPseudoCmd(inst.cmd))
            continue;

        for (IrOp op : inst.ops)
        {
            if (op.kind == IrOpKind::Inst && op.index == value)
                return i;

            if (op.kind != IrOpKind::Block || function.blocks[op.index].kind != IrBlockKind::Exit)
                continue;

            if (isUsedInVmExitSync(function, i, value))
            {
                isExitSyncUse = true;
                return i;
            }

            if (FFlag::VornCodegenA64ExitUseCheck.value)
                isExitSyncUse = false;
        }
    }

    // No operand or sync list matched on the way, so the recorded position stands as the answer.
    return lastUse;
}

// Whether the instruction lies in one of the blocks.
static bool isInsideBlocks(const std::vector<IrBlock*>& blocks, uint32_t inst)
{
    return std::any_of(blocks.begin(), blocks.end(), [inst](const IrBlock* block) { return inst >= block->start && inst <= block->finish; });
}

// Counts uses, not distinct values: an outside value read twice adds two live-ins. Each
// instruction adds its whole useCount to the live-outs and a read inside takes one back, so a
// value with useCount 3 that is read twice inside leaves 1. This needs useCount to be current.
// With visitChain, values passed between blocks of the chain count as neither.
std::pair<uint32_t, uint32_t> getLiveInOutValueCount(IrFunction& function, IrBlock& block, bool visitChain)
{
    std::vector<IrBlock*> blocks{&block};
    if (visitChain)
    {
        for (IrBlock* next = tryGetNextBlockInChain(function, block); next; next = tryGetNextBlockInChain(function, *next))
            blocks.push_back(next);
    }

    uint32_t liveIns = 0;
    uint32_t liveOuts = 0;

    for (const IrBlock* current : blocks)
    {
        for (uint32_t i = current->start; i <= current->finish; i++)
        {
            const IrInst& inst = function.instructions[i];
            if (isPseudoCmd(inst.cmd))
                continue;

            liveOuts += inst.useCount;

            for (IrOp op : inst.ops)
            {
                if (op.kind != IrOpKind::Inst)
                    continue;

                if (isInsideBlocks(blocks, op.index))
                    liveOuts--;
                else
                    liveIns++;
            }
        }
    }

    return {liveIns, liveOuts};
}

uint32_t getLiveInValueCount(IrFunction& function, IrBlock& block)
{
    return getLiveInOutValueCount(function, block, false).first;
}

uint32_t getLiveOutValueCount(IrFunction& function, IrBlock& block)
{
    return getLiveInOutValueCount(function, block, false).second;
}

} // namespace CodeGen
} // namespace Vorn
