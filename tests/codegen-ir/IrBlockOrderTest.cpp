/*
 * Tests how blocks are laid out and how control is followed through that layout. Sorting puts
 * main-line blocks first, then fallbacks, then exits, and orders each group by sortKey, then
 * chainPos, then block index. The resulting order feeds the search for the next live block, while
 * chain following reads a block's closing jump together with the key and position of its target.
 */
#include "Vorn/Test/IrFixture.h"

#include "Vorn/IrAnalysis.h"

#include <gtest/gtest.h>

using namespace Vorn::CodeGen;

namespace
{

struct LayoutBlock
{
    IrBlockKind kind;
    uint32_t sortKey;
    uint32_t chainPos;
};

// Builds blocks with no instructions, just the kind and the two sort fields, in list order, so a
// block's index is its place in the list.
IrFunction functionOf(std::initializer_list<LayoutBlock> layout)
{
    IrFunction function;
    for (const LayoutBlock& b : layout)
    {
        IrBlock& block = function.blocks.emplace_back(b.kind);
        block.sortKey = b.sortKey;
        block.chainPos = b.chainPos;
    }
    return function;
}

} // namespace

TEST(IrBlockOrder, MainLineThenFallbacksThenExitsEachByKeyAndChainPosition)
{
    struct Case
    {
        const char* name;
        std::initializer_list<LayoutBlock> blocks;
        std::vector<uint32_t> order;
    };
    // In the first case blocks 3 and 0 lead with keys 2 and 5, although the fallback and the exit
    // have the smaller keys 1 and 0. In the chain case the blocks with key 7 hold positions 2, 0
    // and 1, which gives 2, 3, 1. A signed comparison would put 0x80000000 and kNoIndex before 1.
    const Case cases[] = {
        {"groups before keys",
            {{IrBlockKind::Bytecode, 5, 0}, {IrBlockKind::Fallback, 1, 0}, {IrBlockKind::Exit, 0, 0}, {IrBlockKind::Bytecode, 2, 0}}, {3, 0, 1, 2}},
        {"a dead block sorts with the main line",
            {{IrBlockKind::Internal, 4, 0}, {IrBlockKind::Dead, 1, 0}, {IrBlockKind::Linear, 2, 0}, {IrBlockKind::Fallback, 0, 0}}, {1, 2, 0, 3}},
        {"a chain follows its positions",
            {{IrBlockKind::Bytecode, 0, 0}, {IrBlockKind::Internal, 7, 2}, {IrBlockKind::Internal, 7, 0}, {IrBlockKind::Internal, 7, 1}},
            {0, 2, 3, 1}},
        {"keys compare unsigned, ~0 last",
            {{IrBlockKind::Bytecode, kNoIndex, 0}, {IrBlockKind::Bytecode, 0x80000000u, 0}, {IrBlockKind::Bytecode, 1, 0}}, {2, 1, 0}},
        {"equal keys keep block order",
            {{IrBlockKind::Fallback, 3, 0}, {IrBlockKind::Bytecode, 3, 0}, {IrBlockKind::Fallback, 3, 0}, {IrBlockKind::Internal, 3, 0}},
            {1, 3, 0, 2}},
    };

    for (const Case& c : cases)
    {
        IrFunction function = functionOf(c.blocks);
        EXPECT_EQ(getSortedBlockOrder(function), c.order) << c.name;
    }
}

TEST(IrBlockOrder, NextBlockSkipsDeadBlocksAndFallsBackToItself)
{
    IrFunction function =
        functionOf({{IrBlockKind::Bytecode, 0, 0}, {IrBlockKind::Dead, 1, 0}, {IrBlockKind::Internal, 2, 0}, {IrBlockKind::Dead, 3, 0}});
    // The keys ascend and no block is a fallback or an exit, so the order is 0, 1, 2, 3 and a
    // position in it equals the block index.
    std::vector<uint32_t> order = getSortedBlockOrder(function);

    EXPECT_EQ(&getNextBlock(function, order, function.blocks[0], 0), &function.blocks[2]);
    // Just a dead block follows, so the search runs off the end and returns the block it was
    // given.
    EXPECT_EQ(&getNextBlock(function, order, function.blocks[2], 2), &function.blocks[2]);
    EXPECT_EQ(&getNextBlock(function, order, function.blocks[3], 3), &function.blocks[3]);
}

TEST(IrBlockOrder, ChainsContinueThroughAJumpToTheNextPosition)
{
    IrFixture ir;
    IrOp head = ir.block();
    IrOp link = ir.block();
    IrOp elsewhere = ir.block();
    IrOp exit = ir.block();
    ir.begin(head);
    ir.inst(IrCmd::JUMP, {link});
    ir.begin(link);
    ir.inst(IrCmd::JUMP, {elsewhere});
    ir.begin(elsewhere);
    ir.inst(IrCmd::JUMP, {exit});
    ir.begin(exit);
    ir.inst(IrCmd::JUMP, {vmExit(3)});
    // Gives head and link one key and adjacent positions, which makes them a chain. The exit block
    // shares a key with elsewhere but sits at position 2 where 1 would continue it.
    ir.blockAt(link).sortKey = ir.blockAt(head).sortKey;
    ir.blockAt(link).chainPos = 1;
    ir.blockAt(exit).sortKey = ir.blockAt(elsewhere).sortKey;
    ir.blockAt(exit).chainPos = 2;
    // The jumps were added by hand, so the uses of their target blocks are counted here: link is
    // used by head's jump, while nothing jumps to head.
    updateUseCounts(ir.function);

    EXPECT_EQ(tryGetNextBlockInChain(ir.function, ir.blockAt(head)), &ir.blockAt(link));
    EXPECT_EQ(tryGetNextBlockInChain(ir.function, ir.blockAt(link)), nullptr) << "another key";
    EXPECT_EQ(tryGetNextBlockInChain(ir.function, ir.blockAt(elsewhere)), nullptr) << "a position too far";
    EXPECT_EQ(tryGetNextBlockInChain(ir.function, ir.blockAt(exit)), nullptr) << "a jump to a VM exit";

    EXPECT_TRUE(isEntryBlock(ir.blockAt(head)));
    EXPECT_FALSE(isEntryBlock(ir.blockAt(link)));
    kill(ir.function, ir.blockAt(head));
    EXPECT_FALSE(isEntryBlock(ir.blockAt(head)));
    // The key and position of link still fit, but a killed block leads nowhere.
    EXPECT_EQ(tryGetNextBlockInChain(ir.function, ir.blockAt(head)), nullptr);
}
