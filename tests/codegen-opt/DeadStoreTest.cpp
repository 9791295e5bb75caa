// Dead store removal on IR built by hand: each case builds a whole function and compares the
// listing of its first block with what the pass leaves of it.
#include "ConstPropFixture.h"

#include "../common/ScopedFlag.h"

#include "Vorn/OptimizeDeadStore.h"
#include "Vorn/Test/IrVerifier.h"

#include "lua.h"

#include <gtest/gtest.h>

#include <string>

// Builds small functions from single IR commands, runs markDeadStoresInBlockChains over them and
// looks at what is left. For the two tables, runDeadStore emits the body, prepares the function
// and runs the pass; the tests then compare the text of bb_0 and have the verifier check the whole
// function. The other tests go through every guard command, look at the hints left for killed
// stores, and record the register effects of one instruction without running the pass. A number
// such as %3 in a listing is an instruction index, and removed instructions keep theirs, so gaps
// are to be expected.
VORN_FASTFLAG(VornCodegenDseRestoreHints)

namespace Vorn
{
namespace CodeGen
{
namespace
{

IrOp tnumber(IrBuilder& b)
{
    return b.constTag(LUA_TNUMBER);
}

using FunctionBody = void (*)(IrBuilder& b);

struct DeadStoreCase
{
    const char* name;
    // A plain function pointer, so the lambda of a case cannot capture anything and has to make
    // all it needs from the builder.
    FunctionBody body;
    const char* expected; // bb_0's instructions after the pass but a return, "; " between them
};

// The body must have written all its blocks before prepare() runs, and the pass comes last because
// it works on the prepared function.
void runDeadStore(ConstPropFixture& f, FunctionBody body)
{
    body(f.build);
    f.prepare();
    markDeadStoresInBlockChains(f.build);
}

// One block: the body's instructions, then a return of R0 up to R(count-1).
#define RETURNING(count, ...) \
    [](IrBuilder& b) { \
        b.beginBlock(b.block(IrBlockKind::Internal)); \
        __VA_ARGS__; \
        b.inst(IrCmd::RETURN, b.vmReg(0), b.constInt(count)); \
    }
// The return reads only R0, so stores to R1 or R2 are expected to vanish unless something earlier
// in the block keeps them.
#define ONE_BLOCK(...) RETURNING(1, __VA_ARGS__)

// In the first row the tag store is %0, the loads are %1 and %3 and the value stores %2 and %4. At
// %4 the pending tag moves into the new store, which becomes STORE_SPLIT_TVALUE; %0 and %2 die,
// and %1 goes with its only use. A lone value store whose tag is unknown outlives a full
// overwrite, while a tag and value pair does not. Rows that need two loads for one check put the
// first in a local, because C++ leaves the order of evaluating arguments open and the numbers in
// the listing depend on it.
const DeadStoreCase kStoreCases[] = {
    {"TagAndValueStoresMergeIntoTheLastValueStore",
        RETURNING(2, b.inst(IrCmd::STORE_TAG, b.vmReg(1), tnumber(b));
                  b.inst(IrCmd::STORE_DOUBLE, b.vmReg(1), b.inst(IrCmd::LOAD_DOUBLE, b.vmReg(5)));
                  b.inst(IrCmd::STORE_DOUBLE, b.vmReg(1), b.inst(IrCmd::LOAD_DOUBLE, b.vmReg(6)))),
        "%3 = LOAD_DOUBLE R6; STORE_SPLIT_TVALUE R1, tnumber, %3"},
    {"ValueStoreOfUnknownTagSurvivesADefinition",
        ONE_BLOCK(b.inst(IrCmd::STORE_DOUBLE, b.vmReg(1), b.constDouble(2.0));
                  b.inst(IrCmd::DO_ARITH, b.vmReg(1), b.vmReg(2), b.vmReg(3), b.constInt(0))),
        "STORE_DOUBLE R1, 2; DO_ARITH R1, R2, R3, 0i"},
    {"CompletePairDiesAtADefinition",
        ONE_BLOCK(b.inst(IrCmd::STORE_TAG, b.vmReg(1), tnumber(b)); b.inst(IrCmd::STORE_DOUBLE, b.vmReg(1), b.constDouble(2.0));
                  b.inst(IrCmd::DO_ARITH, b.vmReg(1), b.vmReg(2), b.vmReg(3), b.constInt(0))),
        "DO_ARITH R1, R2, R3, 0i"},
    {"NilTagOverAPendingPairStandsForTheWholeValue",
        RETURNING(2, b.inst(IrCmd::STORE_TAG, b.vmReg(1), tnumber(b)); b.inst(IrCmd::STORE_DOUBLE, b.vmReg(1), b.constDouble(2.0));
                  b.inst(IrCmd::STORE_TAG, b.vmReg(1), b.constTag(LUA_TNIL))),
        "STORE_TAG R1, tnil"},
    {"VectorStoreTakesThePendingTag",
        RETURNING(2, b.inst(IrCmd::STORE_TAG, b.vmReg(1), b.constTag(LUA_TVECTOR));
                  b.inst(IrCmd::STORE_VECTOR, b.vmReg(1), b.constDouble(1.0), b.constDouble(2.0), b.constDouble(3.0));
                  b.inst(IrCmd::STORE_VECTOR, b.vmReg(1), b.constDouble(4.0), b.constDouble(5.0), b.constDouble(6.0))),
        "STORE_VECTOR R1, 4, 5, 6, tvector"},
    {"CapturedRegisterKeepsEveryStore",
        ONE_BLOCK(b.inst(IrCmd::CAPTURE, b.vmReg(1), b.constUint(1)); b.inst(IrCmd::STORE_TAG, b.vmReg(1), tnumber(b));
                  b.inst(IrCmd::STORE_DOUBLE, b.vmReg(1), b.constDouble(2.0)); b.inst(IrCmd::STORE_DOUBLE, b.vmReg(1), b.constDouble(3.0))),
        "CAPTURE R1, 1u; STORE_TAG R1, tnumber; STORE_DOUBLE R1, 2; STORE_DOUBLE R1, 3"},
    {"StoresNotReadAfterAReturnAreKilled",
        ONE_BLOCK(b.inst(IrCmd::STORE_TAG, b.vmReg(1), tnumber(b)); b.inst(IrCmd::STORE_DOUBLE, b.vmReg(1), b.constDouble(2.0));
                  b.inst(IrCmd::STORE_TVALUE, b.vmReg(2), b.inst(IrCmd::LOAD_TVALUE, b.vmReg(4)))),
        ""},
    {"ReturnedRegisterKeepsItsStores",
        ONE_BLOCK(b.inst(IrCmd::STORE_TAG, b.vmReg(0), tnumber(b)); b.inst(IrCmd::STORE_DOUBLE, b.vmReg(0), b.constDouble(2.0))),
        "STORE_TAG R0, tnumber; STORE_DOUBLE R0, 2"},
    {"ExitToTheInterpreterKeepsWhatItMayRead",
        ONE_BLOCK(b.inst(IrCmd::STORE_TAG, b.vmReg(1), tnumber(b)); b.inst(IrCmd::STORE_DOUBLE, b.vmReg(1), b.constDouble(2.0));
                  IrOp tag = b.inst(IrCmd::LOAD_TAG, b.vmReg(3)); b.inst(IrCmd::CHECK_TRUTHY, tag, b.inst(IrCmd::LOAD_INT, b.vmReg(3)), b.vmExit(4))),
        "STORE_TAG R1, tnumber; STORE_DOUBLE R1, 2; %2 = LOAD_TAG R3; %3 = LOAD_INT R3; CHECK_TRUTHY %2, %3, exit(4)"},
    {"DivisionCheckExitKeepsWhatItMayRead",
        ONE_BLOCK(b.inst(IrCmd::STORE_TAG, b.vmReg(1), tnumber(b)); b.inst(IrCmd::STORE_DOUBLE, b.vmReg(1), b.constDouble(2.0));
                  b.inst(IrCmd::CHECK_DIV_INT64, b.inst(IrCmd::LOAD_INT64, b.vmReg(3)), b.constInt64(0), b.vmExit(4))),
        "STORE_TAG R1, tnumber; STORE_DOUBLE R1, 2; %2 = LOAD_INT64 R3; CHECK_DIV_INT64 %2, 0i, exit(4)"},
    {"RegisterMarkedDeadIsNotKeptForAnExit",
        ONE_BLOCK(b.inst(IrCmd::STORE_TAG, b.vmReg(1), tnumber(b)); b.inst(IrCmd::STORE_DOUBLE, b.vmReg(1), b.constDouble(2.0));
                  b.inst(IrCmd::MARK_DEAD, b.vmReg(1), b.constInt(1)); IrOp tag = b.inst(IrCmd::LOAD_TAG, b.vmReg(3));
                  b.inst(IrCmd::CHECK_TRUTHY, tag, b.inst(IrCmd::LOAD_INT, b.vmReg(3)), b.vmExit(4))),
        "%3 = LOAD_TAG R3; %4 = LOAD_INT R3; CHECK_TRUTHY %3, %4, exit(4)"},
    {"DeadRegisterHoldingAnObjectIsKeptForAnExit",
        ONE_BLOCK(b.inst(IrCmd::STORE_TVALUE, b.vmReg(1), b.inst(IrCmd::LOAD_TVALUE, b.vmReg(4)));
                  b.inst(IrCmd::MARK_DEAD, b.vmReg(1), b.constInt(1)); IrOp tag = b.inst(IrCmd::LOAD_TAG, b.vmReg(3));
                  b.inst(IrCmd::CHECK_TRUTHY, tag, b.inst(IrCmd::LOAD_INT, b.vmReg(3)), b.vmExit(4))),
        "%0 = LOAD_TVALUE R4; STORE_TVALUE R1, %0; %3 = LOAD_TAG R3; %4 = LOAD_INT R3; CHECK_TRUTHY %3, %4, exit(4)"},
    {"ObjectStillUsedAfterTheCollectorIsKept",
        ONE_BLOCK(IrOp t = b.inst(IrCmd::LOAD_TVALUE, b.vmReg(4)); b.inst(IrCmd::STORE_TVALUE, b.vmReg(1), t); b.inst(IrCmd::CHECK_GC);
                  b.inst(IrCmd::STORE_TVALUE, b.vmReg(2), t)),
        "%0 = LOAD_TVALUE R4; STORE_TVALUE R1, %0; CHECK_GC"},
    {"ObjectNotUsedAfterTheCollectorStaysRemovable",
        ONE_BLOCK(b.inst(IrCmd::STORE_TVALUE, b.vmReg(1), b.inst(IrCmd::LOAD_TVALUE, b.vmReg(4))); b.inst(IrCmd::CHECK_GC)), "CHECK_GC"},
    {"UserdataOnlyWrittenVanishes",
        ONE_BLOCK(IrOp u = b.inst(IrCmd::NEW_USERDATA, b.constInt(8), b.constInt(0));
                  b.inst(IrCmd::BUFFER_WRITEI32, u, b.constInt(0), b.constInt(7), b.constTag(LUA_TUSERDATA));
                  b.inst(IrCmd::BUFFER_WRITEF64, u, b.constInt(0), b.constDouble(1.0), b.constTag(LUA_TUSERDATA))),
        ""},
    {"UserdataReadOnceKeepsEveryWrite",
        ONE_BLOCK(IrOp u = b.inst(IrCmd::NEW_USERDATA, b.constInt(8), b.constInt(0));
                  b.inst(IrCmd::BUFFER_WRITEI32, u, b.constInt(0), b.constInt(7), b.constTag(LUA_TUSERDATA));
                  b.inst(IrCmd::STORE_INT, b.vmReg(0), b.inst(IrCmd::BUFFER_READI32, u, b.constInt(0), b.constTag(LUA_TUSERDATA)))),
        "%0 = NEW_USERDATA 8i, 0i; BUFFER_WRITEI32 %0, 0i, 7i, tuserdata; %2 = BUFFER_READI32 %0, 0i, tuserdata; STORE_INT R0, %2"},
};

class DeadStoreStores : public ::testing::TestWithParam<DeadStoreCase>
{
};

// Some rows are best read in pairs. After MARK_DEAD a number in R1 is not kept for an exit, but a
// whole value of unknown type is, as it may be an object. A stored object is kept across CHECK_GC
// only if the loaded value is used again afterwards. That later use may itself be a dead store:
// the one to R2 is gone from the listing, yet the one to R1 stays. Writes into new userdata vanish
// together with it, but a single read keeps them all.
TEST_P(DeadStoreStores, LeaveTheBlockAsExpected)
{
    ConstPropFixture f;
    runDeadStore(f, GetParam().body);
    EXPECT_EQ(firstBlockBody(f.function), GetParam().expected);
    // merged stores keep to their commands' operand kinds
    EXPECT_EQ(verifyIr(f.function), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(DeadStore, DeadStoreStores, ::testing::ValuesIn(kStoreCases),
    [](const ::testing::TestParamInfo<DeadStoreCase>& info) { return std::string(info.param.name); });

// Across blocks: bb_0 stores R1 and R2 and ends as the case says; R2 is read on every path after it.
const DeadStoreCase kBlockCases[] = {
    {"ConditionalJumpKillsWhatIsNotLiveOut",
        [](IrBuilder& b) {
            // The blocks are made before any code so that the jump can name them, and in this
            // order they are printed as bb_0, bb_1 and bb_2.
            IrOp entry = b.block(IrBlockKind::Internal), yes = b.block(IrBlockKind::Internal), no = b.block(IrBlockKind::Internal);
            b.beginBlock(entry);
            b.inst(IrCmd::STORE_TAG, b.vmReg(1), tnumber(b));
            b.inst(IrCmd::STORE_DOUBLE, b.vmReg(1), b.constDouble(2.0));
            b.inst(IrCmd::STORE_TAG, b.vmReg(2), tnumber(b));
            b.inst(IrCmd::STORE_DOUBLE, b.vmReg(2), b.constDouble(3.0));
            // Both targets return R2 and neither touches R1, so at this jump the pair in R1 is
            // dead and the pair in R2 is not.
            b.inst(IrCmd::JUMP_IF_TRUTHY, b.vmReg(0), yes, no);
            for (IrOp target : {yes, no})
            {
                b.beginBlock(target);
                b.inst(IrCmd::RETURN, b.vmReg(2), b.constInt(1));
            }
        },
        "STORE_TAG R2, tnumber; STORE_DOUBLE R2, 3; JUMP_IF_TRUTHY R0, bb_1, bb_2"},
    {"JumpOutOfTheChainKeepsEveryStore",
        [](IrBuilder& b) {
            IrOp entry = b.block(IrBlockKind::Internal), loop = b.block(IrBlockKind::Internal), exit = b.block(IrBlockKind::Internal);
            b.beginBlock(entry);
            b.inst(IrCmd::STORE_TAG, b.vmReg(1), tnumber(b));
            b.inst(IrCmd::STORE_DOUBLE, b.vmReg(1), b.constDouble(2.0));
            b.inst(IrCmd::JUMP, loop);
            b.beginBlock(loop);
            // The block jumps to itself and so has two predecessors. The chain from the entry
            // cannot go on into it, and the pass keeps the stores to R1 at the jump although no
            // block here reads that register.
            b.inst(IrCmd::JUMP_IF_TRUTHY, b.vmReg(0), loop, exit);
            b.beginBlock(exit);
            b.inst(IrCmd::RETURN, b.vmReg(2), b.constInt(1));
        },
        "STORE_TAG R1, tnumber; STORE_DOUBLE R1, 2; JUMP bb_1"},
    {"ChainGoesOnThroughASinglePredecessorJump",
        [](IrBuilder& b) {
            IrOp entry = b.block(IrBlockKind::Internal), next = b.block(IrBlockKind::Internal);
            b.beginBlock(entry);
            b.inst(IrCmd::STORE_TAG, b.vmReg(1), tnumber(b));
            b.inst(IrCmd::STORE_DOUBLE, b.vmReg(1), b.constDouble(2.0));
            b.inst(IrCmd::JUMP, next);
            b.beginBlock(next);
            // The entry is the only predecessor of this block, so the pass still holds the pair
            // stored there when it gets here. This store overwrites the value, which lets both
            // earlier stores die and leaves nothing but the jump in bb_0.
            b.inst(IrCmd::STORE_DOUBLE, b.vmReg(1), b.constDouble(4.0));
            b.inst(IrCmd::RETURN, b.vmReg(1), b.constInt(1));
        },
        "JUMP bb_1"},
    {"CheckIntoABlockKeepsWhatThatBlockReads",
        [](IrBuilder& b) {
            IrOp entry = b.block(IrBlockKind::Internal), fail = b.block(IrBlockKind::Internal);
            b.beginBlock(entry);
            b.inst(IrCmd::STORE_TAG, b.vmReg(1), tnumber(b));
            b.inst(IrCmd::STORE_DOUBLE, b.vmReg(1), b.constDouble(2.0));
            b.inst(IrCmd::STORE_TAG, b.vmReg(2), tnumber(b));
            b.inst(IrCmd::STORE_DOUBLE, b.vmReg(2), b.constDouble(3.0));
            // A failed check goes to a block that returns R2, so the pair in R2 must be in place
            // here. R1 is read neither there nor by the return below, so its pair dies. Four
            // stores come first, which makes the load %4.
            b.inst(IrCmd::CHECK_TAG, b.inst(IrCmd::LOAD_TAG, b.vmReg(3)), tnumber(b), fail);
            b.inst(IrCmd::RETURN, b.vmReg(0), b.constInt(1));
            b.beginBlock(fail);
            b.inst(IrCmd::RETURN, b.vmReg(2), b.constInt(1));
        },
        "STORE_TAG R2, tnumber; STORE_DOUBLE R2, 3; %4 = LOAD_TAG R3; CHECK_TAG %4, tnumber, bb_1"},
};

class DeadStoreBlocks : public ::testing::TestWithParam<DeadStoreCase>
{
};

TEST_P(DeadStoreBlocks, LeaveTheFirstBlockAsExpected)
{
    ConstPropFixture f;
    runDeadStore(f, GetParam().body);
    // Only bb_0 is compared as text; changes the pass makes in later blocks are seen by the
    // verifier alone.
    EXPECT_EQ(firstBlockBody(f.function), GetParam().expected);
    // merged stores keep to their commands' operand kinds
    EXPECT_EQ(verifyIr(f.function), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(DeadStore, DeadStoreBlocks, ::testing::ValuesIn(kBlockCases),
    [](const ::testing::TestParamInfo<DeadStoreCase>& info) { return std::string(info.param.name); });

// An operand a row lets stand at a position, the guard target being the block given.
IrOp anyOperandFor(IrBuilder& b, IrOpKindMask kinds, IrOp target)
{
    // Asked first so that a position that allows a block gets the target even if it allows other
    // kinds too. Otherwise the guard might have no way into the fail block, and nothing would keep
    // the stores to R2.
    if (kinds & irOpKindBit(IrOpKind::Block))
        return target;
    if (kinds & irOpKindBit(IrOpKind::Constant))
        return b.constInt(0);
    // R3 is not stored or returned in the test that uses this, so a guard that reads it keeps
    // neither R1 nor R2 alive.
    if (kinds & irOpKindBit(IrOpKind::VmReg))
        return b.vmReg(3);
    if (kinds & irOpKindBit(IrOpKind::VmConst))
        return b.vmConst(0);
    if (kinds & irOpKindBit(IrOpKind::Condition))
        return b.cond(IrCondition::Eq);
    // A position that takes none of these kinds is left empty. The test does not run the verifier,
    // so the operands need only do for the pass.
    return IrOp();
}

// Every guard of the command table keeps the stores the block it may leave for reads, and only those.
TEST(DeadStore, EveryGuardKeepsWhatItsTargetReads)
{
    // Walking the whole command table covers a newly added guard without a new row here.
    for (unsigned c = 0; c < kIrCmdCount; c++)
    {
        IrCmd cmd = IrCmd(c);
        if (!isGuardCmd(cmd))
            continue;
        SCOPED_TRACE(getCmdName(cmd));

        ConstPropFixture f;
        IrBuilder& b = f.build;
        IrOp entry = b.block(IrBlockKind::Internal), fail = b.block(IrBlockKind::Internal);
        b.beginBlock(entry);
        b.inst(IrCmd::STORE_TAG, b.vmReg(1), tnumber(b));
        b.inst(IrCmd::STORE_DOUBLE, b.vmReg(1), b.constDouble(2.0));
        b.inst(IrCmd::STORE_TAG, b.vmReg(2), tnumber(b));
        b.inst(IrCmd::STORE_DOUBLE, b.vmReg(2), b.constDouble(3.0));
        const IrCmdRoles& roles = getCmdRoles(cmd);
        SmallVector<IrOp, 6> ops;
        for (uint8_t k = 0; k < roles.opCount; k++)
            ops.push_back(anyOperandFor(b, roles.ops[k], fail));
        b.inst(cmd, ops);
        // Both registers are overwritten after the guard, so on the way straight on the first
        // pairs are dead. What becomes of them depends only on the fail block, which reads R2 and
        // not R1.
        b.inst(IrCmd::STORE_DOUBLE, b.vmReg(1), b.constDouble(4.0));
        b.inst(IrCmd::STORE_DOUBLE, b.vmReg(2), b.constDouble(5.0));
        // Returns R0 to R2, which keeps the later stores alive.
        b.inst(IrCmd::RETURN, b.vmReg(0), b.constInt(3));
        b.beginBlock(fail);
        b.inst(IrCmd::RETURN, b.vmReg(2), b.constInt(1));
        f.prepare();
        markDeadStoresInBlockChains(b);

        std::string body = firstBlockBody(f.function);
        // The value is part of the text searched for, since it tells the first store to a register
        // from the later one. Of the pairs stored before the guard, the 2 in R1 must be gone and
        // the 3 in R2 must still be there.
        EXPECT_EQ(body.find("STORE_DOUBLE R1, 2"), std::string::npos) << body;
        EXPECT_NE(body.find("STORE_DOUBLE R2, 3"), std::string::npos) << body;
    }
}

// A store removed by a later one leaves where its value went, unless the switch is off; a tag
// store stands for no value and leaves nothing.
TEST(DeadStore, KilledValueStoresLeaveRestoreHints)
{
    for (bool hints : {true, false})
    {
        // Set before the function is built and the pass is run, and in force until the end of this
        // turn of the loop.
        ScopedFlag<bool> flag(FFlag::VornCodegenDseRestoreHints, hints);
        ConstPropFixture f;
        IrOp first;
        IrOp value;
        f.build.beginBlock(f.build.block(IrBlockKind::Internal));
        IrBuilder& b = f.build;
        IrOp tagStore = b.inst(IrCmd::STORE_TAG, b.vmReg(1), tnumber(b));
        value = b.inst(IrCmd::ADD_NUM, b.inst(IrCmd::LOAD_DOUBLE, b.vmReg(5)), b.constDouble(1.0));
        first = b.inst(IrCmd::STORE_DOUBLE, b.vmReg(1), value);
        // This second use keeps the addition in the function after the first store to R1 is
        // killed, so the hint names an instruction that still exists.
        b.inst(IrCmd::STORE_DOUBLE, b.vmReg(2), value);
        b.inst(IrCmd::STORE_DOUBLE, b.vmReg(1), b.constDouble(0.0));
        b.inst(IrCmd::RETURN, b.vmReg(0), b.constInt(3));
        f.prepare();
        markDeadStoresInBlockChains(f.build);

        // The store is killed with the flag on or off; the flag decides only whether a hint is
        // left. The index stays valid because a killed store turns into a NOP in its place.
        ASSERT_EQ(f.function.instructions[first.index].cmd, IrCmd::NOP);
        EXPECT_EQ(f.function.storeLocationHints.find(tagStore.index), nullptr);
        // Hints are kept under the index of the killed store, not under that of the value.
        const StoreLocationHint* hint = f.function.storeLocationHints.find(first.index);
        if (!hints)
        {
            EXPECT_EQ(hint, nullptr);
            continue;
        }
        ASSERT_NE(hint, nullptr);
        // Together these fields say that the double made by the addition belongs in R1, the
        // register the killed store would have written.
        EXPECT_EQ(hint->location, b.vmReg(1));
        EXPECT_EQ(hint->inst, value.index);
        EXPECT_EQ(hint->kind, uint8_t(IrValueKind::Double));
    }
}

// A visitor for visitVmRegDefsUses that writes each callback down in the order it arrives, u for a
// use and d for a definition. A test can then compare both the effects and their order as one
// string.
struct RecordedEffects
{
    std::string text;

    // A count of 1 is left out, so a range of one register reads the same as a single register.
    // Any other count is written as it came, even a negative one: a definition of two registers
    // from R5 is d5+2.
    void add(char kind, int start, int count)
    {
        text += (text.empty() ? "" : " ") + std::string(1, kind) + std::to_string(start);
        if (count != 1)
            text += "+" + std::to_string(count);
    }

    void useReg(uint8_t reg)
    {
        add('u', reg, 1);
    }
    void defReg(uint8_t reg)
    {
        add('d', reg, 1);
    }
    void useRange(int start, int count)
    {
        add('u', start, count);
    }
    void defRange(int start, int count)
    {
        add('d', start, count);
    }
};

// The loop fallback's count is read whole: with the array-iteration flag in its high bits it
// names no range of variables.
TEST(DeadStore, LoopFallbackCountIsReadWhole)
{
    ConstPropFixture f;
    IrBuilder& b = f.build;
    // Stands for both jump targets. The instruction is only visited and never added to a function,
    // so no such block has to exist.
    IrOp block(IrOpKind::Block, 0);
    // With its base at R2 the fallback reads R2 to R4, writes R4 and then defines the loop
    // variables from R5 on. A count of 2 gives d5+2. With the top bit set, 0x80000002 as a signed
    // int is -2147483648 + 2 = -2147483646, and that number reaches the visitor unmasked.
    const std::pair<int, const char*> cases[] = {{2, "u2 u3 u4 d4 d5+2"}, {int(0x80000002u), "u2 u3 u4 d4 d5+-2147483646"}};
    for (const auto& [count, effects] : cases)
    {
        IrInst inst{IrCmd::FORGLOOP_FALLBACK, {b.vmReg(2), b.constInt(count), block, block}};
        RecordedEffects recorded;
        visitVmRegDefsUses(recorded, f.function, inst);
        EXPECT_EQ(recorded.text, effects) << count;
    }
}

} // namespace
} // namespace CodeGen
} // namespace Vorn
