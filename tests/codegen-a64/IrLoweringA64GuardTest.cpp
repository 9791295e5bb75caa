// Every guard of the command table, lowered with each kind of target: a VM exit leaves through
// the function's one handler for that pc, undef traps, and a block is branched to directly.
#include "LoweringFixtureA64.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>

using namespace Vorn;
using namespace Vorn::CodeGen;
using namespace Vorn::CodeGen::A64;

using F = LoweringFixtureA64;

namespace
{

using GuardBuilder = std::function<void(F& f, IrOp target)>;

// The load is emitted into the block under construction at the moment of the call. Operands in a
// braced list are evaluated left to right, so the loads of a guard come out in operand order,
// ahead of the guard.
IrOp load(F& f, IrCmd cmd, uint32_t reg)
{
    return f.inst(cmd, {F::vmReg(reg)});
}

// Per guard, the guard on values of the kinds it checks
const std::map<std::string, GuardBuilder>& guardBuilders()
{
    // Keys must match getCmdName exactly, since the test looks the cases up by that text. Each
    // builder puts the target it is given in the guard's last operand.
    static const std::map<std::string, GuardBuilder> builders = {
        {"CHECK_DIV_INT64", [](F& f, IrOp t) { f.inst(IrCmd::CHECK_DIV_INT64, {load(f, IrCmd::LOAD_INT64, 1), load(f, IrCmd::LOAD_INT64, 2), t}); }},
        {"TRY_NUM_TO_INDEX", [](F& f, IrOp t) { f.inst(IrCmd::TRY_NUM_TO_INDEX, {load(f, IrCmd::LOAD_DOUBLE, 1), t}); }},
        {"TRY_CALL_FASTGETTM", [](F& f, IrOp t) { f.inst(IrCmd::TRY_CALL_FASTGETTM, {load(f, IrCmd::LOAD_POINTER, 1), f.constInt(0), t}); }},
        {"CHECK_FASTCALL_RES", [](F& f, IrOp t) { f.inst(IrCmd::CHECK_FASTCALL_RES, {load(f, IrCmd::LOAD_INT, 1), t}); }},
        {"CHECK_TAG", [](F& f, IrOp t) { f.inst(IrCmd::CHECK_TAG, {load(f, IrCmd::LOAD_TAG, 1), f.constTag(3), t}); }},
        {"CHECK_TRUTHY", [](F& f, IrOp t) { f.inst(IrCmd::CHECK_TRUTHY, {load(f, IrCmd::LOAD_TAG, 1), load(f, IrCmd::LOAD_INT, 1), t}); }},
        {"CHECK_READONLY", [](F& f, IrOp t) { f.inst(IrCmd::CHECK_READONLY, {load(f, IrCmd::LOAD_POINTER, 1), t}); }},
        {"CHECK_NO_METATABLE", [](F& f, IrOp t) { f.inst(IrCmd::CHECK_NO_METATABLE, {load(f, IrCmd::LOAD_POINTER, 1), t}); }},
        {"CHECK_SAFE_ENV", [](F& f, IrOp t) { f.inst(IrCmd::CHECK_SAFE_ENV, {t}); }},
        {"CHECK_ARRAY_SIZE", [](F& f, IrOp t) { f.inst(IrCmd::CHECK_ARRAY_SIZE, {load(f, IrCmd::LOAD_POINTER, 1), load(f, IrCmd::LOAD_INT, 2), t}); }},
        {"CHECK_SLOT_MATCH", [](F& f, IrOp t) { f.inst(IrCmd::CHECK_SLOT_MATCH, {load(f, IrCmd::LOAD_POINTER, 1), F::vmConst(0), t}); }},
        {"CHECK_NODE_NO_NEXT", [](F& f, IrOp t) { f.inst(IrCmd::CHECK_NODE_NO_NEXT, {load(f, IrCmd::LOAD_POINTER, 1), t}); }},
        {"CHECK_NODE_VALUE", [](F& f, IrOp t) { f.inst(IrCmd::CHECK_NODE_VALUE, {load(f, IrCmd::LOAD_POINTER, 1), t}); }},
        {"CHECK_BUFFER_LEN",
            [](F& f, IrOp t) {
                // The Undef in fifth place is an operand of its own and not the target, which is
                // the sixth. The exit and block runs therefore still expect no udf here.
                f.inst(IrCmd::CHECK_BUFFER_LEN,
                    {load(f, IrCmd::LOAD_POINTER, 1), load(f, IrCmd::LOAD_INT, 2), f.constInt(0), f.constInt(1), {IrOpKind::Undef, 0}, t});
            }},
        {"CHECK_USERDATA_TAG", [](F& f, IrOp t) { f.inst(IrCmd::CHECK_USERDATA_TAG, {load(f, IrCmd::LOAD_POINTER, 1), f.constInt(3), t}); }},
        {"CHECK_CMP_NUM",
            [](F& f, IrOp t) {
                // The condition is the one under which execution goes on; the target is taken when
                // it does not hold.
                f.inst(IrCmd::CHECK_CMP_NUM, {load(f, IrCmd::LOAD_DOUBLE, 1), load(f, IrCmd::LOAD_DOUBLE, 2), F::cond(IrCondition::Lt), t});
            }},
        {"CHECK_CMP_INT",
            [](F& f, IrOp t) { f.inst(IrCmd::CHECK_CMP_INT, {load(f, IrCmd::LOAD_INT, 1), load(f, IrCmd::LOAD_INT, 2), F::cond(IrCondition::Lt), t}); }},
        {"CHECK_CMP_INT64",
            [](F& f, IrOp t) {
                f.inst(IrCmd::CHECK_CMP_INT64, {load(f, IrCmd::LOAD_INT64, 1), load(f, IrCmd::LOAD_INT64, 2), F::cond(IrCondition::Lt), t});
            }},
    };
    return builders;
}

enum class TargetKind
{
    Exit,
    Undef,
    Block,
};

// Holds copies, because the fixture that produced them is gone once lowerGuard returns.
struct Lowered
{
    std::string body;
    // One entry per handler the lowering recorded, duplicates kept, so two handlers for the same
    // pc show up as two entries.
    std::vector<uint32_t> exitPcs;
};

// Block 0 holds the guard, block 1 stands where a target could wrongly resolve to.
Lowered lowerGuard(const GuardBuilder& guard, TargetKind kind)
{
    F f;
    // The block is created for all three kinds but not begun yet, so that the guard still lands in
    // block 0.
    IrOp other = f.block(IrBlockKind::Fallback);
    // The exit's pc 1 equals the number of the other block, so an exit misread as a block would
    // find a block to branch to instead of failing by luck.
    IrOp target = kind == TargetKind::Exit ? F::vmExit(1) : kind == TargetKind::Undef ? IrOp{IrOpKind::Undef, 0} : other;
    guard(f, target);
    f.begin(other);
    // Gives block 1 code of its own, so it is not empty when a guard branches to it.
    f.inst(IrCmd::STORE_INT, {F::vmReg(3), f.constInt(77)});

    // Text logging has to be on, because the test searches the listing for udf.
    AssemblyBuilderA64 build(nullptr, /* logText */ true, 0);
    // EXPECT and not ASSERT: gtest's ASSERT macros return without a value and cannot be used in a
    // function that returns one.
    EXPECT_TRUE(f.lower(build));

    Lowered lowered{f.body, {}};
    for (const ExitHandler& handler : f.lowering->exitHandlers)
        lowered.exitPcs.push_back(handler.pcpos);
    return lowered;
}

TEST(LoweringA64, EveryGuardLeavesForItsTarget)
{
    // Walking the whole command range, and not the map, is what makes a guard without a builder
    // fail.
    for (unsigned c = 0; c < kIrCmdCount; c++)
    {
        IrCmd cmd = IrCmd(c);
        if (!isGuardCmd(cmd))
            continue;
        SCOPED_TRACE(getCmdName(cmd));
        auto builder = guardBuilders().find(getCmdName(cmd));
        // Has to stop the test, as the iterator is dereferenced right below.
        ASSERT_NE(builder, guardBuilders().end()) << "a guard without a case here";

        Lowered exit = lowerGuard(builder->second, TargetKind::Exit);
        // Guards that branch out twice, such as CHECK_DIV_INT64 for a zero divisor and for
        // overflow, must still share a single handler.
        EXPECT_EQ(exit.exitPcs, std::vector<uint32_t>{1});
        EXPECT_EQ(exit.body.find("udf"), std::string::npos) << exit.body;

        Lowered undef = lowerGuard(builder->second, TargetKind::Undef);
        // A trap needs no way back to a pc, so no handler may be recorded for it.
        EXPECT_TRUE(undef.exitPcs.empty());
        EXPECT_NE(undef.body.find("udf"), std::string::npos) << undef.body;

        Lowered block = lowerGuard(builder->second, TargetKind::Block);
        // A block target must produce neither a handler nor a trap.
        EXPECT_TRUE(block.exitPcs.empty());
        EXPECT_EQ(block.body.find("udf"), std::string::npos) << block.body;
    }
}

} // namespace
