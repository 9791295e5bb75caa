/*
 * Checks the control-flow analysis of the IR: block edges, dominators, walk orderings and iterated
 * dominance frontiers. Most tests give a graph as lists of successors, which buildGraph turns into
 * real IR and analyses before the test reads the function's cfg. The expected values are written
 * by hand, except in the random test, which works dominators out from the same lists by a slow
 * search that follows the definition. Two tests fill their blocks themselves, for shapes and steps
 * the lists cannot express, and compute the edges alone.
 */
#include "Vorn/Test/IrFixture.h"

#include "Vorn/IrAnalysis.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

using namespace Vorn::CodeGen;

namespace
{

using Graph = std::vector<std::vector<uint32_t>>;

// One block per row: every successor but the last is the target of a CHECK_TAG inside the block,
// the last one that of the closing JUMP; a block without successors returns.
IrFunction buildGraph(const Graph& graph)
{
    IrFixture fx;
    std::vector<IrOp> blocks;
    // The blocks exist before the first one is filled, so a row can name a later block or itself
    // as a target.
    for (size_t i = 0; i < graph.size(); i++)
        blocks.push_back(fx.block());

    for (size_t i = 0; i < graph.size(); i++)
    {
        fx.begin(blocks[i]);
        const std::vector<uint32_t>& succs = graph[i];
        if (succs.empty())
        {
            fx.inst(IrCmd::RETURN, {vmReg(0), fx.constInt(0)});
            continue;
        }

        IrOp tag = fx.inst(IrCmd::LOAD_TAG, {vmReg(0)});
        // For a row {4, 5} this emits one CHECK_TAG to block 4 and the JUMP below goes to 5; a row
        // of one successor gets the JUMP alone.
        for (size_t k = 0; k + 1 < succs.size(); k++)
            fx.inst(IrCmd::CHECK_TAG, {tag, fx.constTag(3), blocks[succs[k]]});
        fx.inst(IrCmd::JUMP, {blocks[succs.back()]});
    }

    updateUseCounts(fx.function);
    computeCfgInfo(fx.function);
    // A member of a local is not moved implicitly on return, so without std::move the whole
    // function would be copied.
    return std::move(fx.function);
}

std::vector<uint32_t> toVector(BlockIndexSpan span)
{
    return std::vector<uint32_t>(span.begin(), span.end());
}

// Blocks reachable from block 0 when removed is taken out of the graph.
std::vector<bool> reachableWithout(const Graph& graph, uint32_t removed)
{
    std::vector<bool> seen(graph.size(), false);
    // Without the entry nothing can be reached, so bruteForceIdoms sees block 0 dominating each
    // reachable block.
    if (removed == 0)
        return seen;

    std::vector<uint32_t> stack{0};
    seen[0] = true;
    while (!stack.empty())
    {
        uint32_t block = stack.back();
        stack.pop_back();
        for (uint32_t succ : graph[block])
        {
            if (succ != removed && !seen[succ])
            {
                // Marking at the push, not at the pop, puts a block on the stack at most once, so
                // loops, self edges and repeated targets still end.
                seen[succ] = true;
                stack.push_back(succ);
            }
        }
    }
    return seen;
}

// The immediate dominators by the definition: v dominates w when w cannot be reached once v is
// gone; the immediate one is the strict dominator that all the others dominate.
std::vector<uint32_t> bruteForceIdoms(const Graph& graph)
{
    size_t n = graph.size();
    // kNoIndex matches no block number, so nothing is removed and this is plain reachability.
    std::vector<bool> reachable = reachableWithout(graph, kNoIndex);
    std::vector<std::vector<bool>> dominates(n, std::vector<bool>(n, false));
    for (uint32_t v = 0; v < n; v++)
    {
        std::vector<bool> seen = reachableWithout(graph, v);
        // A reachable block dominates itself here, since a removed block is not seen; an
        // unreachable w is dominated by nothing.
        for (uint32_t w = 0; w < n; w++)
            dominates[v][w] = reachable[w] && !seen[w];
    }

    std::vector<uint32_t> idoms(n, kNoIndex);
    for (uint32_t w = 1; w < n; w++)
    {
        if (!reachable[w])
            continue;
        for (uint32_t d = 0; d < n; d++)
        {
            if (d == w || !dominates[d][w])
                continue;
            bool dominatedByAllOthers = true;
            // In the chain 0 -> 1 -> 2 with w = 2, d = 0 fails because 1 dominates 2 but not 0,
            // while d = 1 passes because 0 dominates 1 too.
            for (uint32_t other = 0; other < n; other++)
            {
                if (other != w && other != d && dominates[other][w] && !dominates[other][d])
                    dominatedByAllOthers = false;
            }
            if (dominatedByAllOthers)
                idoms[w] = d;
        }
    }
    return idoms;
}

// Targets are drawn from the whole graph, so self loops, repeated targets, edges back to the entry
// and unreachable blocks can all turn up.
Graph randomGraph(std::mt19937& rng)
{
    size_t n = std::uniform_int_distribution<size_t>(1, 8)(rng);
    Graph graph(n);
    for (std::vector<uint32_t>& succs : graph)
    {
        size_t count = std::uniform_int_distribution<size_t>(0, 3)(rng);
        for (size_t k = 0; k < count; k++)
            succs.push_back(std::uniform_int_distribution<uint32_t>(0, uint32_t(n - 1))(rng));
    }
    return graph;
}

} // namespace

TEST(IrCfg, OneBlockHasNoEdgesNoDominatorAndOrderingZero)
{
    // The outer braces hold one row and the inner pair is that row, left empty, so the graph is a
    // single returning block.
    IrFunction function = buildGraph({{}});
    const CfgInfo& cfg = function.cfg;

    EXPECT_TRUE(predecessors(cfg, 0).empty());
    EXPECT_TRUE(successors(cfg, 0).empty());
    EXPECT_EQ(cfg.immediateDominators, std::vector<uint32_t>{kNoIndex});
    EXPECT_TRUE(domChildren(cfg, 0).empty());

    ASSERT_EQ(cfg.domOrdering.size(), 1u);
    EXPECT_EQ(cfg.domOrdering[0].depth, 0u);
    EXPECT_EQ(cfg.domOrdering[0].preOrder, 0u);
    EXPECT_EQ(cfg.domOrdering[0].postOrder, 0u);
    EXPECT_TRUE(cfg.domOrdering[0].visited);
}

TEST(IrCfg, UnreachableBlockHasNoDominatorAndIsNotWalked)
{
    // Block 2 jumps to block 1 but nothing reaches block 2.
    IrFunction function = buildGraph({{1}, {}, {1}});
    const CfgInfo& cfg = function.cfg;

    // Edges are kept whether or not their source is reachable, so block 2 is listed here, yet it
    // does not stop block 0 from dominating block 1.
    EXPECT_EQ(toVector(predecessors(cfg, 1)), (std::vector<uint32_t>{0, 2}));
    EXPECT_EQ(cfg.immediateDominators, (std::vector<uint32_t>{kNoIndex, 0, kNoIndex}));
    EXPECT_FALSE(cfg.domOrdering[2].visited);

    std::vector<BlockOrdering> ordering;
    std::vector<uint32_t> postOrder;
    computeBlockOrdering<successors>(function, ordering, &postOrder);
    EXPECT_EQ(postOrder, (std::vector<uint32_t>{1, 0}));
    EXPECT_FALSE(ordering[2].visited);
}

TEST(IrCfg, DiamondIsDominatedByItsTop)
{
    IrFunction function = buildGraph({{1, 2}, {3}, {3}, {}});
    const CfgInfo& cfg = function.cfg;

    // Block 3 can be entered through 1 or 2, so neither lies on every path to it and its dominator
    // is block 0.
    EXPECT_EQ(cfg.immediateDominators, (std::vector<uint32_t>{kNoIndex, 0, 0, 0}));
    EXPECT_EQ(toVector(domChildren(cfg, 0)), (std::vector<uint32_t>{1, 2, 3}));
    EXPECT_EQ(toVector(predecessors(cfg, 3)), (std::vector<uint32_t>{1, 2}));

    for (uint32_t child : {1u, 2u, 3u})
        EXPECT_EQ(cfg.domOrdering[child].depth, 1u);
    // The dominator tree is walked as 0, 1, 2, 3, so block 3 is entered last, and block 0 is the
    // last of the four to finish.
    EXPECT_EQ(cfg.domOrdering[3].preOrder, 3u);
    EXPECT_EQ(cfg.domOrdering[0].postOrder, 3u);

    // The walk over successors goes down the first branch to the join first.
    std::vector<BlockOrdering> ordering;
    std::vector<uint32_t> postOrder;
    computeBlockOrdering<successors>(function, ordering, &postOrder);
    // Block 3 finishes first, then 1; block 2 finds 3 already visited and finishes, then 0. The
    // blocks are entered as 0, 1, 3, 2, which gives block 2 preorder 3 and block 3 depth 2.
    EXPECT_EQ(postOrder, (std::vector<uint32_t>{3, 1, 2, 0}));
    EXPECT_EQ(ordering[3].depth, 2u);
    EXPECT_EQ(ordering[2].preOrder, 3u);
}

TEST(IrCfg, LoopBackEdgeKeepsTheHeadersDominator)
{
    // 0 -> 1 (header) -> 2 (body) -> 1, header exits to 3.
    IrFunction function = buildGraph({{1}, {2, 3}, {1}, {}});
    const CfgInfo& cfg = function.cfg;

    // Every path to block 2 has already passed the header, so the edge 2 -> 1 brings no new way
    // into it.
    EXPECT_EQ(cfg.immediateDominators, (std::vector<uint32_t>{kNoIndex, 0, 1, 1}));
    EXPECT_EQ(toVector(predecessors(cfg, 1)), (std::vector<uint32_t>{0, 2}));
    EXPECT_EQ(toVector(domChildren(cfg, 1)), (std::vector<uint32_t>{2, 3}));
    EXPECT_EQ(cfg.domOrdering[3].depth, 2u);
}

TEST(IrCfg, CheckInsideABlockAndATargetNamedTwiceAreEdges)
{
    IrFixture fx;
    IrOp entry = fx.block();
    IrOp fallback = fx.block(IrBlockKind::Fallback);
    IrOp next = fx.block();

    fx.begin(entry);
    IrOp tag = fx.inst(IrCmd::LOAD_TAG, {vmReg(1)});
    fx.inst(IrCmd::CHECK_TAG, {tag, fx.constTag(3), fallback});
    fx.inst(IrCmd::JUMP_IF_TRUTHY, {vmReg(0), next, next});
    fx.begin(fallback);
    fx.inst(IrCmd::JUMP, {next});
    fx.begin(next);
    fx.inst(IrCmd::RETURN, {vmReg(0), fx.constInt(0)});

    updateUseCounts(fx.function);
    computeCfgBlockEdges(fx.function);
    const CfgInfo& cfg = fx.function.cfg;

    // Successors come in operand order, the target of the check before those of the jump, and a
    // block named by both arms is listed twice.
    EXPECT_EQ(toVector(successors(cfg, 0)), (std::vector<uint32_t>{1, 2, 2}));
    EXPECT_EQ(toVector(predecessors(cfg, 1)), (std::vector<uint32_t>{0}));
    EXPECT_EQ(toVector(predecessors(cfg, 2)), (std::vector<uint32_t>{0, 0, 1}));
}

TEST(IrCfg, DeadBlockHasNoSuccessors)
{
    IrFixture fx;
    IrOp entry = fx.block();
    IrOp dead = fx.block();
    IrOp exit = fx.block();

    fx.begin(entry);
    fx.inst(IrCmd::JUMP, {exit});
    fx.begin(dead);
    fx.inst(IrCmd::JUMP, {exit});
    fx.begin(exit);
    fx.inst(IrCmd::RETURN, {vmReg(0), fx.constInt(0)});

    updateUseCounts(fx.function);
    // Killing the block after the use counts and before the edges means its jump to exit must no
    // longer appear as an edge.
    kill(fx.function, fx.blockAt(dead));
    computeCfgBlockEdges(fx.function);

    EXPECT_TRUE(successors(fx.function.cfg, 1).empty());
    EXPECT_EQ(toVector(predecessors(fx.function.cfg, 2)), (std::vector<uint32_t>{0}));
}

TEST(IrCfg, RandomGraphsMatchTheDefinitionOfDominanceAndAreSymmetric)
{
    // The fixed seed repeats the same graphs from run to run; another standard library may draw
    // others, as the distributions are not specified bit for bit.
    std::mt19937 rng(20261228);
    for (int round = 0; round < 300; round++)
    {
        Graph graph = randomGraph(rng);
        IrFunction function = buildGraph(graph);
        const CfgInfo& cfg = function.cfg;
        SCOPED_TRACE(round);

        EXPECT_EQ(cfg.immediateDominators, bruteForceIdoms(graph));

        size_t useCountSum = 0;
        for (uint32_t b = 0; b < graph.size(); b++)
        {
            useCountSum += function.blocks[b].useCount;
            EXPECT_EQ(toVector(successors(cfg, b)), graph[b]);

            for (uint32_t succ : successors(cfg, b))
            {
                BlockIndexSpan preds = predecessors(cfg, succ);
                // Repeated edges must match in number: a row {2, 2} in block 0 needs block 0 twice
                // among the predecessors of 2.
                EXPECT_EQ(std::count(preds.begin(), preds.end(), b), std::count(graph[b].begin(), graph[b].end(), succ));
            }

            // A tree child sits one level below its dominator.
            for (uint32_t child : domChildren(cfg, b))
            {
                EXPECT_EQ(cfg.immediateDominators[child], b);
                EXPECT_EQ(cfg.domOrdering[child].depth, cfg.domOrdering[b].depth + 1);
            }
        }
        // Each edge is one operand naming a block, so the use counts of the blocks add up to the
        // number of edges, repeats included.
        EXPECT_EQ(cfg.successors.size(), useCountSum);
        EXPECT_EQ(cfg.predecessors.size(), useCountSum);
    }
}

TEST(IrCfg, IteratedDominanceFrontierKeepsLiveInBlocks)
{
    // 0 -> 1, 2 -> 3 -> 4 -> 3 (loop) and 3 -> 5.
    IrFunction function = buildGraph({{1, 2}, {3}, {3}, {4, 5}, {3}, {}});

    struct Case
    {
        std::vector<uint32_t> defBlocks;
        std::vector<uint32_t> liveInBlocks;
        std::vector<uint32_t> idf;
    };
    // A definition in block 1 meets the path through 2 at block 3, which is kept if the value is
    // live there and dropped if not. Block 0 dominates the whole graph, so its definition has no
    // frontier.
    const Case cases[] = {
        {{1}, {3}, {3}},
        {{1}, {}, {}},
        // The loop body's definition reaches the header it jumps back to.
        {{4}, {3, 4, 5}, {3}},
        {{0}, {0, 1, 2, 3}, {}},
    };

    // One context serves all the cases, so a result left over from an earlier case would show up
    // in the next.
    IdfContext ctx;
    for (const Case& c : cases)
    {
        computeIteratedDominanceFrontierForDefs(ctx, function, c.defBlocks, c.liveInBlocks);
        EXPECT_EQ(ctx.idf, c.idf);
    }
}
