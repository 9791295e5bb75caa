/*
 * Derives control flow facts from a function's blocks into function.cfg, and iterated dominance
 * frontiers from those. Per-block lists are stored flat, as one array plus a start for each block,
 * and read through blockSlice. The steps build on each other: dominators read the edges, the tree
 * reads the dominators, and the frontier walk reads the edges, the tree and domOrdering. After a
 * change to blocks or branches they must be rerun in the order computeCfgInfo uses. Block 0 is
 * taken as the entry.
 */
#include "Vorn/IrAnalysis.h"

#include <algorithm>
#include <utility>

namespace Vorn
{
namespace CodeGen
{

// A slice ends where the next block's begins, and the last one at the end of the list. With starts
// 0, 2, 3 and five entries, block 1 has entry 2 and block 2 has entries 3 and 4. The span points
// into the vector, so resizing the list invalidates it.
static BlockIndexSpan blockSlice(const std::vector<uint32_t>& list, const std::vector<uint32_t>& starts, uint32_t block)
{
    VORN_ASSERT(block < starts.size());
    uint32_t first = starts[block];
    uint32_t last = block + 1 < starts.size() ? starts[block + 1] : uint32_t(list.size());
    return BlockIndexSpan{list.data() + first, last - first};
}

BlockIndexSpan predecessors(const CfgInfo& cfg, uint32_t block)
{
    return blockSlice(cfg.predecessors, cfg.predecessorStarts, block);
}

BlockIndexSpan successors(const CfgInfo& cfg, uint32_t block)
{
    return blockSlice(cfg.successors, cfg.successorStarts, block);
}

BlockIndexSpan domChildren(const CfgInfo& cfg, uint32_t block)
{
    return blockSlice(cfg.domChildren, cfg.domChildrenStarts, block);
}

void computeCfgInfo(IrFunction& function)
{
    computeCfgBlockEdges(function);
    computeCfgImmediateDominators(function);
    computeCfgDominanceTreeChildren(function);
    computeCfgLiveInOutRegSets(function);
}

// useCount must equal the number of operands naming the block in the instructions walked here, or
// the slices would overlap or keep unfilled entries. A branch naming the same block twice yields
// two entries on both sides.
void computeCfgBlockEdges(IrFunction& function)
{
    CfgInfo& cfg = function.cfg;

    // A block has as many predecessor entries as operands name it, so the use counts lay out the
    // slices; the starts serve as fill cursors and are moved back afterwards.
    cfg.predecessorStarts.clear();
    cfg.predecessorStarts.reserve(function.blocks.size());
    cfg.successorStarts.clear();
    cfg.successorStarts.reserve(function.blocks.size());

    uint32_t edgeCount = 0;
    // Use counts 0, 1 and 2 give the starts 0, 0 and 1, and three edges.
    for (const IrBlock& block : function.blocks)
    {
        cfg.predecessorStarts.push_back(edgeCount);
        edgeCount += block.useCount;
    }

    cfg.predecessors.resize(edgeCount);
    cfg.successors.resize(edgeCount);

    uint32_t successorCursor = 0;
    for (uint32_t i = 0; i < function.blocks.size(); i++)
    {
        const IrBlock& block = function.blocks[i];
        cfg.successorStarts.push_back(successorCursor);

        // The start is already pushed, so a skipped block gets an empty successor slice and the
        // starts stay indexed by block.
        if (block.kind == IrBlockKind::Dead || block.start == kNoIndex || block.finish == kNoIndex)
            continue;

        for (uint32_t instIdx = block.start; instIdx <= block.finish; instIdx++)
        {
            for (IrOp op : function.instructions[instIdx].ops)
            {
                if (op.kind != IrOpKind::Block)
                    continue;

                VORN_ASSERT(successorCursor < edgeCount && cfg.predecessorStarts[op.index] < edgeCount);
                cfg.predecessors[cfg.predecessorStarts[op.index]++] = i;
                cfg.successors[successorCursor++] = op.index;
            }
        }
    }

    for (uint32_t i = 0; i < function.blocks.size(); i++)
        cfg.predecessorStarts[i] -= function.blocks[i].useCount;
}

// Numbers blocks depth first from block 0, with an explicit stack so that a long chain of blocks
// cannot exhaust the call stack. Unreached blocks keep a default BlockOrdering and are missing
// from postOrder, which is appended to without being cleared.
template<BlockIndexSpan (*childrenOf)(const CfgInfo&, uint32_t)>
void computeBlockOrdering(IrFunction& function, std::vector<BlockOrdering>& ordering, std::vector<uint32_t>* postOrder)
{
    const CfgInfo& cfg = function.cfg;

    ordering.assign(function.blocks.size(), BlockOrdering{});
    if (postOrder)
        postOrder->reserve(function.blocks.size());

    if (function.blocks.empty())
        return;

    // (block, position of its next child to look at)
    std::vector<std::pair<uint32_t, uint32_t>> stack;
    uint32_t nextPreOrder = 1;
    uint32_t nextPostOrder = 0;

    ordering[0].visited = true;
    stack.push_back({0, 0});

    while (!stack.empty())
    {
        // Both names refer into the top entry, so advancing childPos is remembered for the next
        // turn. push_back may move the entry, so neither is used after it.
        auto& [block, childPos] = stack.back();
        BlockIndexSpan children = childrenOf(cfg, block);

        if (childPos < children.size())
        {
            uint32_t child = children[childPos++];
            BlockOrdering& childOrdering = ordering[child];
            if (!childOrdering.visited)
            {
                // Marking on push, before the child's own children are seen, keeps a cycle from
                // pushing it again.
                childOrdering.visited = true;
                // The stack holds the path down to the parent, so its size is the child's depth: 1
                // for a child of block 0.
                childOrdering.depth = uint32_t(stack.size());
                childOrdering.preOrder = nextPreOrder++;
                stack.push_back({child, 0});
            }
        }
        else
        {
            ordering[block].postOrder = nextPostOrder++;
            if (postOrder)
                postOrder->push_back(block);
            stack.pop_back();
        }
    }
}

// The template body is in a source file, so other sources can link only to the instantiations
// listed here.
template void computeBlockOrdering<successors>(IrFunction&, std::vector<BlockOrdering>&, std::vector<uint32_t>*);
template void computeBlockOrdering<domChildren>(IrFunction&, std::vector<BlockOrdering>&, std::vector<uint32_t>*);

// The two-finger walk up the dominator tree being built, by post-order numbers.
static uint32_t intersectDominators(const std::vector<uint32_t>& idoms, const std::vector<BlockOrdering>& ordering, uint32_t a, uint32_t b)
{
    // A dominator completes after the blocks it dominates, so the side with the lower number moves
    // up. Both meet at block 0 at the latest.
    while (a != b)
    {
        while (ordering[a].postOrder < ordering[b].postOrder)
            a = idoms[a];
        while (ordering[b].postOrder < ordering[a].postOrder)
            b = idoms[b];
    }
    return a;
}

// Repeats passes until no dominator changes. Block 0 and blocks it cannot reach end up with
// kNoIndex.
void computeCfgImmediateDominators(IrFunction& function)
{
    CfgInfo& cfg = function.cfg;
    std::vector<uint32_t>& idoms = cfg.immediateDominators;

    idoms.assign(function.blocks.size(), kNoIndex);
    if (function.blocks.empty())
        return;

    std::vector<BlockOrdering> ordering;
    std::vector<uint32_t> postOrder;
    computeBlockOrdering<successors>(function, ordering, &postOrder);

    // Lets block 0 count as processed and gives the upward walk an end; undone once the result is
    // stable.
    idoms[0] = 0;

    for (bool changed = true; changed;)
    {
        changed = false;

        // Reverse post-order without block 0, which completes last.
        for (size_t i = postOrder.size() - 1; i-- > 0;)
        {
            uint32_t block = postOrder[i];
            uint32_t newIdom = kNoIndex;

            for (uint32_t pred : predecessors(cfg, block))
            {
                // Such a predecessor is unreachable or not processed yet. At least one other is
                // set, because in this order a block's depth-first parent comes before it.
                if (idoms[pred] == kNoIndex)
                    continue;

                newIdom = newIdom == kNoIndex ? pred : intersectDominators(idoms, ordering, newIdom, pred);
            }

            if (newIdom != idoms[block])
            {
                idoms[block] = newIdom;
                changed = true;
            }
        }
    }

    idoms[0] = kNoIndex;
}

void computeCfgDominanceTreeChildren(IrFunction& function)
{
    CfgInfo& cfg = function.cfg;
    std::vector<uint32_t>& starts = cfg.domChildrenStarts;

    cfg.domChildren.clear();
    starts.assign(function.blocks.size(), 0);

    for (uint32_t idom : cfg.immediateDominators)
    {
        if (idom != kNoIndex)
            starts[idom]++;
    }

    // Turns counts into starts. If block 0 dominates 1 and 2, and 1 dominates 3, counts 2, 1, 0, 0
    // become starts 0, 2, 3, 3. Filling leaves 2, 3, 3, 3, and the shift brings back 0, 2, 3, 3.
    uint32_t total = 0;
    for (uint32_t& start : starts)
    {
        uint32_t count = start;
        start = total;
        total += count;
    }

    cfg.domChildren.resize(total);

    // Filling advances each start to the next block's start; shifting by one restores them.
    for (uint32_t block = 0; block < cfg.immediateDominators.size(); block++)
    {
        uint32_t idom = cfg.immediateDominators[block];
        if (idom != kNoIndex)
            cfg.domChildren[starts[idom]++] = block;
    }

    for (size_t i = starts.size(); i-- > 1;)
        starts[i] = starts[i - 1];
    if (!starts.empty())
        starts[0] = 0;

    // Run over the tree, the ordering's depth is the depth in the dominator tree, which the
    // frontier walk compares.
    computeBlockOrdering<domChildren>(function, cfg.domOrdering, nullptr);
}

static bool contains(const std::vector<uint32_t>& list, uint32_t value)
{
    return std::find(list.begin(), list.end(), value) != list.end();
}

// Collects in ctx.idf the blocks where values from defBlocks can meet other paths, limited to
// liveInBlocks. The context is reset first, so it can be reused between calls.
void computeIteratedDominanceFrontierForDefs(
    IdfContext& ctx, const IrFunction& function, const std::vector<uint32_t>& defBlocks, const std::vector<uint32_t>& liveInBlocks)
{
    const CfgInfo& cfg = function.cfg;
    VORN_ASSERT(cfg.domOrdering.size() == function.blocks.size());

    ctx.idf.clear();
    ctx.worklist.clear();
    ctx.queue = {};
    ctx.visits.assign(function.blocks.size(), IdfContext::IdfVisitMarks{});

    for (uint32_t block : defBlocks)
        ctx.queue.push({block, cfg.domOrdering[block]});

    while (!ctx.queue.empty())
    {
        IdfContext::BlockAndOrdering root = ctx.queue.top();
        ctx.queue.pop();

        ctx.worklist.push_back(root.blockIdx);
        ctx.visits[root.blockIdx].seenInWorklist = true;

        while (!ctx.worklist.empty())
        {
            uint32_t block = ctx.worklist.back();
            ctx.worklist.pop_back();

            for (uint32_t succ : successors(cfg, block))
            {
                IdfContext::IdfVisitMarks& marks = ctx.visits[succ];
                // The walk stays in the root's dominator subtree, so a successor deeper than the
                // root is still dominated by it and is no frontier block.
                if (cfg.domOrdering[succ].depth > root.ordering.depth || marks.seenInQueue)
                    continue;

                // Set before the live-in test, so a rejected block is not searched for again.
                marks.seenInQueue = true;
                if (!contains(liveInBlocks, succ))
                    continue;

                ctx.idf.push_back(succ);
                // A frontier block acts as a new definition, so its own frontier is needed too.
                // Blocks in defBlocks were queued at the start.
                if (!contains(defBlocks, succ))
                    ctx.queue.push({succ, cfg.domOrdering[succ]});
            }

            for (uint32_t child : domChildren(cfg, block))
            {
                // The marks outlast a root, so a subtree walked for one root is not walked again
                // for another.
                if (!ctx.visits[child].seenInWorklist)
                {
                    ctx.visits[child].seenInWorklist = true;
                    ctx.worklist.push_back(child);
                }
            }
        }
    }
}

} // namespace CodeGen
} // namespace Vorn
