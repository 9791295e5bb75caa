// x64 memory-operand folding on IR built by hand: each case builds bb_0 (and the exit bb_1 its
// guards and jumps take) and compares bb_0's instructions with what the pass leaves of them.
#include "ConstPropFixture.h"

#include "Vorn/OptimizeMemoryOperandsX64.h"
#include "Vorn/Test/IrFixture.h"
#include "Vorn/Test/IrVerifier.h"

#include "lua.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace Vorn
{
namespace CodeGen
{
namespace
{

// Checks which loads the x64 folding pass turns into direct register or constant operands and
// which it must leave. For a table case, foldFirstBlock opens the entry block, lets the body emit
// into it, closes both blocks through finishCase, runs the pass and returns the text that is
// compared with the expected string. The two tests after the table build their own IR and look at
// operands instead of text. The function is prepared before the pass runs: by prepare() inside
// finishCase, or by updateUseCounts in the last test.
void finishCase(ConstPropFixture& f, IrOp exit)
{
    IrBuilder& b = f.build;
    // Bodies that end in a jump, such as the JUMP_EQ_TAG ones, have already closed the block. The
    // others, which end in a store or a check, still need a terminator here.
    if (!b.inTerminatedBlock)
        b.inst(IrCmd::RETURN, b.vmReg(0), b.constInt(1));
    // Filled after the entry block, so its RETURN takes a later instruction number and cannot
    // shift the %n in the expected texts.
    b.beginBlock(exit);
    b.inst(IrCmd::RETURN, b.vmReg(0), b.constInt(0));
    f.prepare();
}

std::string foldFirstBlock(CaseBody body)
{
    ConstPropFixture f;
    IrBuilder& b = f.build;
    // Both blocks exist before the body runs, entry first. That order fixes their names as bb_0
    // and bb_1, which the expected texts rely on.
    IrOp entry = b.block(IrBlockKind::Internal);
    IrOp exit = b.block(IrBlockKind::Internal);
    b.beginBlock(entry);
    body(b, exit);
    finishCase(f, exit);

    optimizeMemoryOperandsX64(f.function);
    // These are EXPECTs because an ASSERT needs a function returning void. A case can therefore
    // fail on malformed IR even when its text matches.
    EXPECT_EQ(verifyIr(f.function), std::vector<std::string>{});
    EXPECT_EQ(verifyOperandKinds(f.function), std::vector<std::string>{});
    return firstBlockBody(f.function);
}

struct FoldCase
{
    // Also serves as the test name, so it has to be unique in the table and made of letters,
    // digits and underscores.
    const char* name;
    CaseBody body;
    const char* expected; // bb_0 after the pass, but its return; "; " between instructions
};

// Variadic, so that a comma outside parentheses in a body would not split it into several macro
// arguments. The cast to void avoids an unused parameter warning in bodies that take no exit.
#define CASE(...) \
    [](IrBuilder& b, IrOp exit) { \
        (void)exit; \
        __VA_ARGS__; \
    }

IrOp tnumber(IrBuilder& b)
{
    return b.constTag(LUA_TNUMBER);
}

// The listing shows vmConst(2) as K2.
IrOp vmConst(uint32_t index)
{
    return IrOp(IrOpKind::VmConst, index);
}

// Instructions keep the numbers they were built with, so a folded load shows as a gap. In the
// first case y is %1; once ADD_NUM reads R3 directly, %1 is gone and the text runs from %0 to %2.
// A load with a second reader stays, because removing it would leave that reader without a value.
// TagJumpFoldsOneOperandOnly fits x64, where a compare can take one operand from memory: %0
// becomes R1 and %1 stays loaded.
const FoldCase kFoldCases[] = {
    {"ArithmeticReadsBFromTheRegisterAndNeverA",
        CASE(IrOp x = b.inst(IrCmd::LOAD_DOUBLE, b.vmReg(1)); IrOp y = b.inst(IrCmd::LOAD_DOUBLE, b.vmReg(3));
             b.inst(IrCmd::STORE_DOUBLE, b.vmReg(0), b.inst(IrCmd::ADD_NUM, x, y))),
        "%0 = LOAD_DOUBLE R1; %2 = ADD_NUM %0, R3; STORE_DOUBLE R0, %2"},
    {"ASecondUseKeepsTheLoad",
        CASE(IrOp x = b.inst(IrCmd::LOAD_DOUBLE, b.vmReg(1)); IrOp y = b.inst(IrCmd::LOAD_DOUBLE, b.vmReg(3));
             b.inst(IrCmd::STORE_DOUBLE, b.vmReg(0), b.inst(IrCmd::ADD_NUM, x, y)); b.inst(IrCmd::STORE_DOUBLE, b.vmReg(2), y)),
        "%0 = LOAD_DOUBLE R1; %1 = LOAD_DOUBLE R3; %2 = ADD_NUM %0, %1; STORE_DOUBLE R0, %2; STORE_DOUBLE R2, %1"},
    {"AVmConstantFoldsIntoARoot", CASE(b.inst(IrCmd::STORE_DOUBLE, b.vmReg(0), b.inst(IrCmd::SQRT_NUM, b.inst(IrCmd::LOAD_DOUBLE, vmConst(2))))),
        "%1 = SQRT_NUM K2; STORE_DOUBLE R0, %1"},
    {"OnlyTheLoadOfTheRightKindFolds",
        CASE(b.inst(IrCmd::STORE_DOUBLE, b.vmReg(0), b.inst(IrCmd::FLOOR_NUM, b.inst(IrCmd::INT_TO_NUM, b.inst(IrCmd::LOAD_INT, b.vmReg(1)))))),
        "%0 = LOAD_INT R1; %1 = INT_TO_NUM %0; %2 = FLOOR_NUM %1; STORE_DOUBLE R0, %2"},
    {"NegationAndMultiplyAddKeepTheirLoads",
        CASE(IrOp x = b.inst(IrCmd::LOAD_DOUBLE, b.vmReg(1)); IrOp y = b.inst(IrCmd::LOAD_DOUBLE, b.vmReg(2));
             IrOp z = b.inst(IrCmd::LOAD_DOUBLE, b.vmReg(3)); b.inst(IrCmd::STORE_DOUBLE, b.vmReg(0), b.inst(IrCmd::MULADD_NUM, x, y, z));
             b.inst(IrCmd::STORE_DOUBLE, b.vmReg(4), b.inst(IrCmd::UNM_NUM, b.inst(IrCmd::LOAD_DOUBLE, b.vmReg(5))))),
        "%0 = LOAD_DOUBLE R1; %1 = LOAD_DOUBLE R2; %2 = LOAD_DOUBLE R3; %3 = MULADD_NUM %0, %1, %2; STORE_DOUBLE R0, %3; "
        "%5 = LOAD_DOUBLE R5; %6 = UNM_NUM %5; STORE_DOUBLE R4, %6"},
    {"NumberJumpReadsAFromTheRegister",
        CASE(IrOp x = b.inst(IrCmd::LOAD_DOUBLE, b.vmReg(1)); IrOp y = b.inst(IrCmd::LOAD_DOUBLE, b.vmReg(2));
             b.inst(IrCmd::JUMP_CMP_NUM, x, y, b.cond(IrCondition::Lt), exit, exit)),
        "%1 = LOAD_DOUBLE R2; JUMP_CMP_NUM R1, %1, lt, bb_1, bb_1"},
    {"TagJumpReadsAFromTheRegister", CASE(b.inst(IrCmd::JUMP_EQ_TAG, b.inst(IrCmd::LOAD_TAG, b.vmReg(1)), tnumber(b), exit, exit)),
        "JUMP_EQ_TAG R1, tnumber, bb_1, bb_1"},
    {"TagJumpSwapsALoadInB", CASE(b.inst(IrCmd::JUMP_EQ_TAG, tnumber(b), b.inst(IrCmd::LOAD_TAG, b.vmReg(1)), exit, exit)),
        "JUMP_EQ_TAG R1, tnumber, bb_1, bb_1"},
    {"TagJumpFoldsOneOperandOnly",
        CASE(IrOp x = b.inst(IrCmd::LOAD_TAG, b.vmReg(1)); IrOp y = b.inst(IrCmd::LOAD_TAG, b.vmReg(2));
             b.inst(IrCmd::JUMP_EQ_TAG, x, y, exit, exit)),
        "%1 = LOAD_TAG R2; JUMP_EQ_TAG R1, %1, bb_1, bb_1"},
    {"TagJumpKeepsASharedLoadInB",
        CASE(IrOp t = b.inst(IrCmd::LOAD_TAG, b.vmReg(1)); b.inst(IrCmd::STORE_TAG, b.vmReg(2), t);
             b.inst(IrCmd::JUMP_EQ_TAG, tnumber(b), t, exit, exit)),
        "%0 = LOAD_TAG R1; STORE_TAG R2, %0; JUMP_EQ_TAG tnumber, %0, bb_1, bb_1"},
    {"TagCheckReadsTheRegister", CASE(b.inst(IrCmd::CHECK_TAG, b.inst(IrCmd::LOAD_TAG, b.vmReg(1)), tnumber(b), exit)),
        "CHECK_TAG R1, tnumber, bb_1"},
    {"TagOfAnAddressStaysLoaded",
        CASE(IrOp slot = b.inst(IrCmd::GET_ARR_ADDR, b.inst(IrCmd::LOAD_POINTER, b.vmReg(1)), b.constInt(0));
             b.inst(IrCmd::CHECK_TAG, b.inst(IrCmd::LOAD_TAG, slot), tnumber(b), exit)),
        "%0 = LOAD_POINTER R1; %1 = GET_ARR_ADDR %0, 0i; %2 = LOAD_TAG %1; CHECK_TAG %2, tnumber, bb_1"},
    {"TruthCheckFoldsTagAndValue", CASE(b.inst(IrCmd::CHECK_TRUTHY, b.inst(IrCmd::LOAD_TAG, b.vmReg(2)), b.inst(IrCmd::LOAD_INT, b.vmReg(2)), exit)),
        "CHECK_TRUTHY R2, R2, bb_1"},
    {"TruthCheckFoldsTheValueWhenTheTagIsShared",
        CASE(IrOp t = b.inst(IrCmd::LOAD_TAG, b.vmReg(2)); b.inst(IrCmd::STORE_TAG, b.vmReg(3), t);
             b.inst(IrCmd::CHECK_TRUTHY, t, b.inst(IrCmd::LOAD_INT, b.vmReg(2)), exit)),
        "%0 = LOAD_TAG R2; STORE_TAG R3, %0; CHECK_TRUTHY %0, R2, bb_1"},
    {"TruthCheckFoldsTheTagWhenTheValueIsShared",
        CASE(IrOp v = b.inst(IrCmd::LOAD_INT, b.vmReg(2)); b.inst(IrCmd::STORE_INT, b.vmReg(3), v);
             b.inst(IrCmd::CHECK_TRUTHY, b.inst(IrCmd::LOAD_TAG, b.vmReg(2)), v, exit)),
        "%0 = LOAD_INT R2; STORE_INT R3, %0; CHECK_TRUTHY R2, %0, bb_1"},
};

class MemoryOperandFold : public ::testing::TestWithParam<FoldCase>
{
};

TEST_P(MemoryOperandFold, LeavesTheExpectedBlock)
{
    EXPECT_EQ(foldFirstBlock(GetParam().body), GetParam().expected);
}

// The prefix registers these as Cases/MemoryOperandFold, so the plain tests below can share the
// suite name without a clash of fixture classes.
INSTANTIATE_TEST_SUITE_P(Cases, MemoryOperandFold, ::testing::ValuesIn(kFoldCases), [](const auto& info) { return std::string(info.param.name); });

// Every number command that can read an operand from memory takes it there: B of the binary
// ones, A of the unary ones.
TEST(MemoryOperandFold, EveryNumberCommandFoldsItsMemoryOperand)
{
    // The number is the index in ops of the operand that must fold: 1 is B, 0 is A.
    const std::pair<IrCmd, size_t> positions[] = {{IrCmd::ADD_NUM, 1}, {IrCmd::SUB_NUM, 1}, {IrCmd::MUL_NUM, 1}, {IrCmd::DIV_NUM, 1},
        {IrCmd::IDIV_NUM, 1}, {IrCmd::MOD_NUM, 1}, {IrCmd::MIN_NUM, 1}, {IrCmd::MAX_NUM, 1}, {IrCmd::FLOOR_NUM, 0}, {IrCmd::CEIL_NUM, 0},
        {IrCmd::ROUND_NUM, 0}, {IrCmd::SQRT_NUM, 0}, {IrCmd::ABS_NUM, 0}};

    for (auto [cmd, position] : positions)
    {
        ConstPropFixture f;
        IrBuilder& b = f.build;
        IrOp entry = b.block(IrBlockKind::Internal);
        IrOp exit = b.block(IrBlockKind::Internal);
        b.beginBlock(entry);
        SmallVector<IrOp, 6> ops;
        // A constant fills A of the binary commands, which puts the load in B. The unary ones get
        // the load as their first operand.
        if (position == 1)
            ops.push_back(b.constDouble(1.0));
        ops.push_back(b.inst(IrCmd::LOAD_DOUBLE, b.vmReg(3)));
        IrOp result = b.inst(cmd, ops);
        b.inst(IrCmd::STORE_DOUBLE, b.vmReg(0), result);
        finishCase(f, exit);

        optimizeMemoryOperandsX64(f.function);
        // The result still names the same instruction after the pass, since operands are rewritten
        // in place. The command name tells failures apart, because the loop goes on after one.
        EXPECT_EQ(f.function.instOp(result).ops[position], b.vmReg(3)) << getCmdName(cmd);
        EXPECT_EQ(verifyOperandKinds(f.function), std::vector<std::string>{}) << getCmdName(cmd);
    }
}

// Exit blocks and dead blocks keep their loads; the live block beside them folds.
TEST(MemoryOperandFold, ExitAndDeadBlocksAreLeftAlone)
{
    for (IrBlockKind kind : {IrBlockKind::Exit, IrBlockKind::Dead})
    {
        IrFixture f;
        IrOp live = f.block();
        IrOp other = f.block(kind);
        f.begin(live);
        // The live block's guard fails into the other block.
        IrOp liveCheck = f.inst(IrCmd::CHECK_TAG, {f.inst(IrCmd::LOAD_TAG, {vmReg(1)}), f.constTag(LUA_TNUMBER), other});
        f.inst(IrCmd::RETURN, {vmReg(0), f.constInt(0)});
        f.begin(other);
        // The same load with one use as in the live block, so it would fold here too if the
        // block's kind did not prevent it.
        IrOp otherCheck = f.inst(IrCmd::CHECK_TAG, {f.inst(IrCmd::LOAD_TAG, {vmReg(1)}), f.constTag(LUA_TNUMBER), vmExit(0)});
        f.inst(IrCmd::JUMP, {vmExit(0)});
        // No prepare() here, so the counts are computed directly. The pass depends on them to tell
        // a load with one use from a shared one.
        updateUseCounts(f.function);

        optimizeMemoryOperandsX64(f.function);
        EXPECT_EQ(f.at(liveCheck).ops[0], vmReg(1));
        EXPECT_EQ(f.at(otherCheck).ops[0].kind, IrOpKind::Inst) << (kind == IrBlockKind::Exit ? "bb_exit" : "dead");
    }
}

} // namespace
} // namespace CodeGen
} // namespace Vorn
