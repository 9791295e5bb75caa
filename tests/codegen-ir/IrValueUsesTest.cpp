#include "Vorn/Test/IrFixture.h"

#include "../common/ScopedFlag.h"
#include "Vorn/IrAnalysis.h"

#include <gtest/gtest.h>

VORN_FASTFLAG(VornCodegenA64ExitUseCheck)

using namespace Vorn::CodeGen;

namespace
{

// Block 0 checks a tag on the way to block 1; the check's exit block stores %1 back, a value
// that only the exit needs.
struct ExitSyncFixture : IrFixture
{
    IrOp entry = block(IrBlockKind::Bytecode);
    IrOp next = block(IrBlockKind::Bytecode);
    IrOp exit = block(IrBlockKind::Exit);
    IrOp number, sum, tag, check;

    ExitSyncFixture()
    {
        begin(entry);
        number = inst(IrCmd::LOAD_DOUBLE, {vmReg(0)}); // 0
        sum = inst(IrCmd::ADD_NUM, {number, number}); // 1
        tag = inst(IrCmd::LOAD_TAG, {vmReg(2)}); // 2
        check = inst(IrCmd::CHECK_TAG, {tag, constTag(3), exit}); // 3
        inst(IrCmd::STORE_DOUBLE, {vmReg(3), number}); // 4
        inst(IrCmd::JUMP, {next}); // 5

        begin(next);
        inst(IrCmd::STORE_DOUBLE, {vmReg(4), number}); // 6
        inst(IrCmd::RETURN, {vmReg(0), constInt(0)}); // 7

        begin(exit);
        inst(IrCmd::STORE_DOUBLE, {vmReg(1), sum}); // 8
        inst(IrCmd::JUMP, {vmExit(1)}); // 9

        updateUseCounts(function);
    }

    void addExitSync()
    {
        function.exitSyncInfo[check.index].usedValues.push_back(sum);
        function.exitBlockInst[exit.index] = check.index;
    }

    uint32_t lastUse(IrOp value)
    {
        return at(value).lastUse;
    }
};

} // namespace

TEST(IrValueUses, LastUsesFollowTheBlockOrder)
{
    ExitSyncFixture fx;
    updateLastUseLocations(fx.function, {0, 1, 2});
    EXPECT_EQ(fx.lastUse(fx.number), 6u);
    EXPECT_EQ(fx.lastUse(fx.sum), 8u);
    EXPECT_EQ(fx.lastUse(fx.tag), 3u);

    // The last block walked decides, not the highest index.
    updateLastUseLocations(fx.function, {1, 0, 2});
    EXPECT_EQ(fx.lastUse(fx.number), 4u);
}

TEST(IrValueUses, ValueStoredBackByAnExitIsUsedByTheJumpIntoIt)
{
    ExitSyncFixture fx;
    fx.addExitSync();
    updateLastUseLocations(fx.function, {0, 1, 2});
    EXPECT_EQ(fx.lastUse(fx.sum), 3u);

    // Within the block alone the store in the exit block is the use.
    updateLastUseLocationsInBlock(fx.function, 2);
    EXPECT_EQ(fx.lastUse(fx.sum), 8u);
}

TEST(IrValueUses, ValueThatLostItsUsesKeepsItsLastUse)
{
    ExitSyncFixture fx;
    updateLastUseLocations(fx.function, {0, 1, 2});
    replace(fx.function, fx.at(fx.check).ops[0], fx.number);

    updateLastUseLocations(fx.function, {0, 1, 2});
    EXPECT_EQ(fx.lastUse(fx.tag), 3u);
    EXPECT_EQ(fx.at(fx.tag).cmd, IrCmd::NOP);
}

TEST(IrValueUses, NextUseAndExitSyncUses)
{
    ExitSyncFixture fx;
    fx.addExitSync();
    updateLastUseLocations(fx.function, {0, 1, 2});

    EXPECT_TRUE(isUsedInVmExitSync(fx.function, fx.check.index, fx.sum.index));
    EXPECT_FALSE(isUsedInVmExitSync(fx.function, fx.check.index, fx.number.index));
    EXPECT_FALSE(isUsedInVmExitSync(fx.function, 4, fx.sum.index));

    struct Case
    {
        IrOp value;
        uint32_t start;
        bool exitUseCheck;
        uint32_t next;
        bool isExitSyncUse; // the caller passes true, to see whether the call clears it
    };
    const Case cases[] = {
        {fx.number, 2, false, 4, true},
        {fx.number, 2, true, 4, false}, // passes the jump to an exit that does not store it
        {fx.number, 5, false, 6, true},
        {fx.sum, 2, false, 3, true},
        {fx.sum, 2, true, 3, true},
        {fx.sum, 4, false, 3, true}, // past the last use
        {fx.tag, 0, false, 3, true},
    };

    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << "value %" << c.value.index << " from " << c.start << " check " << c.exitUseCheck);
        Vorn::ScopedFlag<bool> flag(FFlag::VornCodegenA64ExitUseCheck, c.exitUseCheck);
        bool isExitSyncUse = true;
        EXPECT_EQ(getNextInstUse(fx.function, c.value.index, c.start, isExitSyncUse), c.next);
        EXPECT_EQ(isExitSyncUse, c.isExitSyncUse);
    }

    // Without sync lists a use through an exit does not count.
    ExitSyncFixture plain;
    updateLastUseLocations(plain.function, {0, 1, 2});
    bool isExitSyncUse = false;
    EXPECT_EQ(getNextInstUse(plain.function, plain.sum.index, 2, isExitSyncUse), 8u);
    EXPECT_FALSE(isExitSyncUse);
}

TEST(IrValueUses, LiveInAndLiveOutValueCounts)
{
    ExitSyncFixture fx;

    // %0 is used in block 1 and %1 in the exit block.
    EXPECT_EQ(getLiveInOutValueCount(fx.function, fx.blockAt(fx.entry), false), std::make_pair(0u, 2u));
    EXPECT_EQ(getLiveInValueCount(fx.function, fx.blockAt(fx.next)), 1u);
    EXPECT_EQ(getLiveOutValueCount(fx.function, fx.blockAt(fx.next)), 0u);

    // With block 1 in the entry block's chain, only the exit block's use crosses the border.
    fx.blockAt(fx.next).sortKey = fx.blockAt(fx.entry).sortKey;
    fx.blockAt(fx.next).chainPos = 1;
    EXPECT_EQ(getLiveInOutValueCount(fx.function, fx.blockAt(fx.entry), true), std::make_pair(0u, 1u));

    IrFixture local;
    IrOp only = local.block();
    local.begin(only);
    IrOp value = local.inst(IrCmd::LOAD_DOUBLE, {vmReg(0)});
    local.inst(IrCmd::STORE_DOUBLE, {vmReg(1), value});
    local.inst(IrCmd::RETURN, {vmReg(0), local.constInt(0)});
    updateUseCounts(local.function);
    EXPECT_EQ(getLiveInOutValueCount(local.function, local.blockAt(only), true), std::make_pair(0u, 0u));
}
