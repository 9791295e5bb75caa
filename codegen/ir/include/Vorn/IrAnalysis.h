// Facts about one function's IR that the builder does not keep as it goes: the control-flow
// graph, dominators, walk orderings, value uses and the VM registers live at block borders.
#pragma once

#include "Vorn/IrData.h"

#include <stddef.h>
#include <stdint.h>

#include <algorithm>
#include <bitset>
#include <queue>
#include <utility>
#include <vector>

namespace Vorn
{
namespace CodeGen
{

// A read-only view of one block's slice of a CfgInfo list.
struct BlockIndexSpan
{
    const uint32_t* first = nullptr;
    size_t count = 0;

    const uint32_t* begin() const
    {
        return first;
    }
    const uint32_t* end() const
    {
        return first + count;
    }
    size_t size() const
    {
        return count;
    }
    bool empty() const
    {
        return count == 0;
    }
    uint32_t operator[](size_t i) const
    {
        return first[i];
    }
};

BlockIndexSpan predecessors(const CfgInfo& cfg, uint32_t block);
BlockIndexSpan successors(const CfgInfo& cfg, uint32_t block);
BlockIndexSpan domChildren(const CfgInfo& cfg, uint32_t block);

// Edges, immediate dominators, the dominator tree and the VM register sets, in that order.
// Block use counts must be exact.
void computeCfgInfo(IrFunction& function);
// Every Block operand of a live block's instructions is an edge, checks in mid-block included;
// a block naming one target twice lists it twice.
void computeCfgBlockEdges(IrFunction& function);
void computeCfgImmediateDominators(IrFunction& function);
void computeCfgDominanceTreeChildren(IrFunction& function);
// Fills in, def, out and captured of the CFG and the function's definedRegs; needs the edges.
void computeCfgLiveInOutRegSets(IrFunction& function);

// Depth-first numbering from block 0 over the children that childrenOf gives (successors or
// domChildren, the two instances there are); postOrder, when given, receives the blocks in the
// order they complete.
template<BlockIndexSpan (*childrenOf)(const CfgInfo&, uint32_t)>
void computeBlockOrdering(IrFunction& function, std::vector<BlockOrdering>& ordering, std::vector<uint32_t>* postOrder);

// Work state of the frontier computation, reusable between calls.
struct IdfContext
{
    struct BlockAndOrdering
    {
        uint32_t blockIdx;
        BlockOrdering ordering;

        // The queue yields the deepest block first, and the latest visited among equal depths.
        bool operator<(const BlockAndOrdering& other) const
        {
            if (ordering.depth != other.ordering.depth)
                return ordering.depth < other.ordering.depth;
            return ordering.preOrder < other.ordering.preOrder;
        }
    };

    struct IdfVisitMarks
    {
        bool seenInQueue = false;
        bool seenInWorklist = false;
    };

    std::priority_queue<BlockAndOrdering> queue;
    std::vector<uint32_t> worklist;
    std::vector<IdfVisitMarks> visits;
    std::vector<uint32_t> idf;
};

// The iterated dominance frontier of defBlocks, kept to the blocks in liveInBlocks, into ctx.idf
// in discovery order. Needs computeCfgInfo.
void computeIteratedDominanceFrontierForDefs(
    IdfContext& ctx, const IrFunction& function, const std::vector<uint32_t>& defBlocks, const std::vector<uint32_t>& liveInBlocks);

// Recounts every instruction's and every block's uses from all operands of all instructions.
void updateUseCounts(IrFunction& function);

// Sets each value's lastUse to its last use in the given block order; a value an exit block
// stores back is used by the jump into that block. A value without uses keeps its lastUse.
void updateLastUseLocations(IrFunction& function, const std::vector<uint32_t>& sortedBlocks);
void updateLastUseLocationsInBlock(IrFunction& function, uint32_t block);

// Whether the VM exit of instruction inst stores value back.
bool isUsedInVmExitSync(IrFunction& function, uint32_t inst, uint32_t value);
// The first use of value at or after start, up to its lastUse (returned when there is none).
// isExitSyncUse becomes true when that use is a jump into an exit block that stores it back.
uint32_t getNextInstUse(IrFunction& function, uint32_t value, uint32_t start, bool& isExitSyncUse);

// Uses of values defined outside the block (or its chain, with visitChain) and uses outside of
// values defined inside it: (live-in, live-out).
std::pair<uint32_t, uint32_t> getLiveInOutValueCount(IrFunction& function, IrBlock& block, bool visitChain);
uint32_t getLiveInValueCount(IrFunction& function, IrBlock& block);
uint32_t getLiveOutValueCount(IrFunction& function, IrBlock& block);

// Adds to sourceRs what a variadic use from varargStart reads when the block has written defRs.
void requireVariadicSequence(RegisterSet& sourceRs, const RegisterSet& defRs, uint8_t varargStart);

// Walks one block's instructions, collecting the VM registers it reads before writing them.
struct BlockVmRegLiveInComputation
{
    RegisterSet& defRs;
    std::bitset<256>& capturedRegs;
    RegisterSet inRs;

    BlockVmRegLiveInComputation(RegisterSet& defined, std::bitset<256>& captured);

    void useReg(int reg);
    void defReg(int reg);
    // A count of -1 is a variadic sequence.
    void useRange(int start, int count);
    void defRange(int start, int count);
    void useVarargs(int start);
    void defVarargs(int start);

    // Applies the VM register uses and definitions of one command, and its capture by reference.
    void visit(const IrFunction& function, const IrInst& inst);
};

// Gives each register live at the block's entry the tag all its predecessors agree on at their
// exits: setTag(reg, tag) with the first predecessor's tag, then setTag(reg, 0xff) wherever a
// further predecessor disagrees with getTag(reg). Needs the edges and the register sets.
template<typename GetTag, typename SetTag>
void propagateTagsFromPredecessors(const IrFunction& function, const IrBlock& block, GetTag getTag, SetTag setTag)
{
    const CfgInfo& cfg = function.cfg;
    uint32_t blockIdx = function.getBlockIndex(block);

    if (blockIdx >= cfg.predecessorStarts.size())
        return;

    BlockIndexSpan preds = predecessors(cfg, blockIdx);
    if (preds.empty())
        return;

    size_t regCount = ~size_t(0);
    for (uint32_t pred : preds)
    {
        if (pred >= function.blockExitTags.size())
            return;
        regCount = std::min(regCount, function.blockExitTags[pred].size());
    }

    const RegisterSet& liveIn = cfg.in[blockIdx];
    auto isLiveIn = [&liveIn](size_t reg) { return liveIn.regs.test(reg) || (liveIn.hasVarargTail && reg >= liveIn.varargTailStart); };

    for (size_t i = 0; i < preds.size(); i++)
    {
        const std::vector<uint8_t>& exitTags = function.blockExitTags[preds[i]];
        for (size_t reg = 0; reg < regCount && reg < 256; reg++)
        {
            if (!isLiveIn(reg))
                continue;

            if (i == 0)
                setTag(uint8_t(reg), exitTags[reg]);
            else if (uint8_t known = getTag(uint8_t(reg)); known != 0xff && known != exitTags[reg])
                setTag(uint8_t(reg), uint8_t(0xff));
        }
    }
}

} // namespace CodeGen
} // namespace Vorn
