#include "Vorn/OptimizeConstProp.h"

#include "OptimizeConstPropRules.h"

#include "Vorn/IrAnalysis.h"
#include "Vorn/IrFolding.h"
#include "Vorn/IrUtils.h"

#include <vector>

// The shortest path of blocks that linear block creation copies.
VORN_FASTINTVARIABLE(VornCodeGenMinLinearBlockPath, 3)
// The most entries a cache of earlier instructions takes, so a long block scans a bounded list.
VORN_FASTINTVARIABLE(VornCodeGenReuseSlotLimit, 64)
VORN_FASTINTVARIABLE(VornCodeGenReuseUdataTagLimit, 64)
// The most cached slot addresses live at once when one of them is reused.
VORN_FASTINTVARIABLE(VornCodeGenLiveSlotReuseLimit, 8)
// A check proven redundant stays with an undef exit, which the lowerings turn into a trap.
VORN_FASTFLAGVARIABLE(DebugVornAbortingChecks)
// Register loads of a copied value read the register it was copied from.
VORN_FASTFLAGVARIABLE(VornCodegenLoadPropagateOrigin)
// An instruction rewritten into a cheaper one is numbered again, so it can merge with an equal one.
VORN_FASTFLAGVARIABLE(VornCodegenSubstituteReplacements)

namespace Vorn
{
namespace CodeGen
{

namespace
{

// Arguments that no block overwrites and no closure can change keep their declared type
// wherever the function goes.
void tagUnchangedArguments(IrFunction& function, ConstPropState& state)
{
    const std::vector<uint8_t>& argTypes = function.loadedTypeInfo.argTypes;
    for (size_t i = 0; i < argTypes.size() && i < 256; ++i)
    {
        uint8_t type = argTypes[i];
        if ((type & VBT_OPTIONAL_BIT) || type == VBT_ANY)
            continue;
        if (inRegisterSet(function.definedRegs, uint32_t(i)) || inRegisterSet(function.cfg.captured, uint32_t(i)))
            continue;
        if (std::optional<uint8_t> tag = tryGetVornTagForBcType(type, /* ignoreOptional */ true))
            state.updateTag(IrOp(IrOpKind::VmReg, uint32_t(i)), *tag);
    }
}

void snapshotExitTags(IrFunction& function, uint32_t blockIdx, const ConstPropState& state)
{
    std::vector<uint8_t>& tags = function.blockExitTags[blockIdx];
    tags.clear();
    for (int reg = 0; reg <= state.maxReg; ++reg)
        tags.push_back(state.regs[reg].tag);
}

// Walks one chain from its first block; returns when a block ends it.
void constPropInChain(IrBuilder& build, IrFunction& function, uint32_t first, std::vector<uint8_t>& visited, ConstPropState& state)
{
    state.clear();
    setupBlockEntryState(build, function, function.blocks[first], state);

    uint32_t chainKey = function.blocks[first].sortKey;
    uint32_t chainPos = 0;

    for (IrBlock* block = &function.blocks[first]; block;)
    {
        uint32_t blockIdx = function.getBlockIndex(*block);
        visited[blockIdx] = true;

        // The check a block begins with is already made when the chain made it before.
        if ((block->flags & kBlockFlagImplicitSafeEnvCheck) && state.inSafeEnv)
            block->flags &= ~kBlockFlagImplicitSafeEnvCheck;

        constPropInBlock(build, function, *block, state);
        if (block->kind == IrBlockKind::Dead)
            return;

        block->sortKey = chainKey;
        block->chainPos = chainPos++;

        IrBlock* next = nextBlockInChain(function, *block, visited);
        // Values the next block defines for blocks outside it would have to outlive the chain.
        if (next && getLiveOutValueCount(function, *next) != 0)
            return;

        if (next)
            block->gluedTo = function.getBlockIndex(*next);

        snapshotExitTags(function, blockIdx, state);
        block = next;
    }
}

} // namespace

IrBlock* nextBlockInChain(IrFunction& function, const IrBlock& block, const std::vector<uint8_t>& visited)
{
    const IrInst& last = function.instructions[block.finish];
    if (last.cmd != IrCmd::JUMP || last.ops.empty() || last.ops[0].kind != IrOpKind::Block)
        return nullptr;

    IrBlock& target = function.blockOp(last.ops[0]);
    if (target.useCount != 1 || visited[last.ops[0].index] || target.kind == IrBlockKind::Fallback)
        return nullptr;
    return &target;
}

void setupBlockEntryState(IrBuilder&, IrFunction& function, IrBlock& block, ConstPropState& state)
{
    if (block.flags & kBlockFlagEntryArgCheck)
        return;

    tagUnchangedArguments(function, state);

    propagateTagsFromPredecessors(
        function, block, [&state](uint8_t reg) { return state.regs[reg].tag; },
        [&state](uint8_t reg, uint8_t tag) { state.updateTag(IrOp(IrOpKind::VmReg, reg), tag); });
}

void constPropInBlock(IrBuilder& build, IrFunction& function, IrBlock& block, ConstPropState& state)
{
    if (block.flags & kBlockFlagImplicitSafeEnvCheck)
        state.inSafeEnv = true;

    // Rewrites may end the block early, so its finish is read again after each instruction.
    for (uint32_t index = block.start; index <= block.finish; ++index)
    {
        applySubstitutions(function, function.instructions[index]);
        foldConstants(build, function, block, index);
        constPropInInst(state, build, function, block, function.instructions[index], index);

        if (block.kind == IrBlockKind::Dead)
            return;
    }
}

void constPropInInst(ConstPropState& state, IrBuilder& build, IrFunction& function, IrBlock& block, IrInst& inst, uint32_t index)
{
    state.instCounter++;

    // A rewrite may turn an instruction into a command of another group: it is not seen twice.
    if (constPropMemoryInst(state, build, function, block, inst, index))
        return;
    if (constPropGuardInst(state, build, function, block, inst, index))
        return;
    constPropPureInst(state, build, function, block, inst, index);
}

void constPropInBlockChains(IrBuilder& build)
{
    IrFunction& function = build.function;
    ConstPropState state(build, function);

    std::vector<uint8_t> visited(function.blocks.size(), false);
    function.blockExitTags.resize(function.blocks.size());

    for (uint32_t blockIdx = 0; blockIdx < visited.size(); ++blockIdx)
    {
        const IrBlock& block = function.blocks[blockIdx];
        if (visited[blockIdx] || block.kind == IrBlockKind::Fallback || block.kind == IrBlockKind::Dead || block.start == kNoIndex)
            continue;

        constPropInChain(build, function, blockIdx, visited, state);
    }
}

} // namespace CodeGen
} // namespace Vorn
