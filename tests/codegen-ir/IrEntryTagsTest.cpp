/*
 * Checks how a block's register tags are seeded from the tags its predecessors leave behind. Each
 * test fills blockExitTags with one row per block, indexed by register, lets the fixture propagate
 * into join and examines the recorded calls. The value 0xff stands for no known tag.
 */
#include "Vorn/Test/IrFixture.h"

#include "Vorn/IrAnalysis.h"

#include <gtest/gtest.h>

#include <array>
#include <utility>
#include <vector>

using namespace Vorn::CodeGen;

namespace
{

// Blocks 1 and 2 both lead to block 3, which reads R0 and R1, or the open sequence from R1.
struct JoinFixture : IrFixture
{
    // The block propagated into; one test points it at the entry block instead.
    IrOp join;
    std::array<uint8_t, 256> tags;
    std::vector<std::pair<int, int>> setCalls;

    explicit JoinFixture(bool readsTail)
    {
        tags.fill(0xff);

        IrOp entry = block();
        IrOp left = block();
        IrOp right = block();
        join = block();

        begin(entry);
        inst(IrCmd::JUMP_IF_TRUTHY, {vmReg(5), left, right});
        begin(left);
        inst(IrCmd::JUMP, {join});
        begin(right);
        inst(IrCmd::JUMP, {join});
        begin(join);
        if (readsTail)
        {
            inst(IrCmd::RETURN, {vmReg(1), constInt(-1)});
        }
        else
        {
            inst(IrCmd::LOAD_TAG, {vmReg(0)});
            inst(IrCmd::LOAD_TAG, {vmReg(1)});
            inst(IrCmd::RETURN, {vmReg(0), constInt(0)});
        }

        updateUseCounts(function);
        computeCfgInfo(function);
    }

    std::vector<std::pair<int, int>> propagate()
    {
        // Reading and writing share one array, so the second predecessor is compared with what the
        // first one left there.
        propagateTagsFromPredecessors(
            function, blockAt(join), [this](uint8_t reg) { return tags[reg]; },
            [this](uint8_t reg, uint8_t tag) {
                tags[reg] = tag;
                setCalls.push_back({reg, tag});
            });
        return setCalls;
    }
};

using Calls = std::vector<std::pair<int, int>>;

} // namespace

TEST(IrEntryTags, LiveRegistersTakeTheTagTheirPredecessorsAgreeOn)
{
    JoinFixture fx(false);
    // Rows belong to blocks 0, 1 and 2. For R1, block 1 offers 3 and block 2 offers 7, hence the
    // set to 3 followed by the reset to 0xff.
    fx.function.blockExitTags = {{}, {3, 3, 5}, {3, 7, 5}};

    // R0 agrees on 3, R1 first takes 3 and then loses it; R2 is not read in the block.
    EXPECT_EQ(fx.propagate(), (Calls{{0, 3}, {1, 3}, {1, 0xff}}));
}

TEST(IrEntryTags, OpenSequenceIsLiveUpToTheShortestRow)
{
    JoinFixture fx(true);
    // The rows hold three and two registers, so the open sequence is compared only at R1, where
    // both say 2. R0 differs but is not read.
    fx.function.blockExitTags = {{}, {1, 2, 3}, {9, 2}};

    EXPECT_EQ(fx.propagate(), (Calls{{1, 2}}));
}

TEST(IrEntryTags, NothingIsSetWithoutEveryPredecessorsRowOrWithoutTheGraph)
{
    // The table ends before the row of block 2, so what block 1 offers must not be used on its
    // own.
    JoinFixture missingRow(false);
    missingRow.function.blockExitTags = {{}, {3, 3}};
    EXPECT_TRUE(missingRow.propagate().empty());

    JoinFixture emptyRow(false);
    emptyRow.function.blockExitTags = {{}, {3, 3}, {}};
    EXPECT_TRUE(emptyRow.propagate().empty());

    JoinFixture noGraph(false);
    noGraph.function.blockExitTags = {{}, {3, 3}, {3, 3}};
    noGraph.function.cfg = CfgInfo{};
    EXPECT_TRUE(noGraph.propagate().empty());

    // The entry block has no predecessors.
    JoinFixture entry(false);
    entry.function.blockExitTags = {{3}, {3}, {3}};
    entry.join = IrOp(IrOpKind::Block, 0);
    EXPECT_TRUE(entry.propagate().empty());
}
