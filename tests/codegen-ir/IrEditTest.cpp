/*
 * Checks the operations that edit IR in place and keep use counts in step: killing, replacing and
 * substituting instructions, and adding or releasing single uses. The tests build a small function
 * and run updateUseCounts before editing, since a release decides by the stored count whether
 * something dies. A dead instruction becomes a NOP without operands and a dead block loses its
 * range; either way its own operands are released, so death can spread through values and blocks.
 * The last two tests cover counts that no longer fit their field.
 */
#include "Vorn/Test/IrFixture.h"

#include "Vorn/IrAnalysis.h"

#include <gtest/gtest.h>

using namespace Vorn::CodeGen;

namespace
{

// Looks at the range as well as the kind, so a block marked dead that still claims instructions
// does not pass.
bool isDead(const IrBlock& block)
{
    return block.kind == IrBlockKind::Dead && block.start == kNoIndex && block.finish == kNoIndex;
}

} // namespace

TEST(IrEdit, LastUseOfABlockKillsItAndItsUnusedInstructionsButNeverBlockZero)
{
    IrFixture ir;
    IrOp entry = ir.block();
    IrOp body = ir.block();
    IrOp next = ir.block();

    ir.begin(entry);
    // The jump names entry itself as operand 1. That gives block 0 a single use, which the second
    // half of the test takes away.
    IrOp entryJump = ir.inst(IrCmd::JUMP_IF_TRUTHY, {vmReg(0), entry, next});
    ir.begin(body);
    // Read only from next, so its one use lies outside the block that is about to die.
    IrOp sharedValue = ir.inst(IrCmd::LOAD_DOUBLE, {vmReg(1)});
    IrOp localValue = ir.inst(IrCmd::LOAD_DOUBLE, {vmReg(2)});
    // Uses localValue twice, so both uses have to be released before that load can go.
    IrOp sum = ir.inst(IrCmd::ADD_NUM, {localValue, localValue});
    ir.inst(IrCmd::STORE_DOUBLE, {vmReg(3), sum});
    IrOp bodyJump = ir.inst(IrCmd::JUMP, {next});
    ir.begin(next);
    ir.inst(IrCmd::STORE_DOUBLE, {vmReg(4), sharedValue});
    ir.inst(IrCmd::RETURN, {vmReg(0), ir.constInt(1)});
    updateUseCounts(ir.function);

    // Nothing names body, so it goes; the value the next block reads stays.
    killUnusedBlocks(ir.function);
    EXPECT_TRUE(isDead(ir.blockAt(body)));
    EXPECT_EQ(ir.at(sharedValue).cmd, IrCmd::LOAD_DOUBLE);
    EXPECT_EQ(ir.at(localValue).cmd, IrCmd::NOP);
    EXPECT_EQ(ir.at(sum).cmd, IrCmd::NOP);
    EXPECT_EQ(ir.at(bodyJump).cmd, IrCmd::NOP);
    EXPECT_TRUE(ir.at(bodyJump).ops.empty());
    // The block had two uses, from the entry jump and from the jump in body; the second was
    // released along with body.
    EXPECT_EQ(ir.blockAt(next).useCount, 1);
    EXPECT_EQ(ir.at(sharedValue).useCount, 1);

    // Block 0 only loses its count.
    ASSERT_EQ(ir.blockAt(entry).useCount, 1);
    // This drops the count of block 0 from 1 to 0, which would kill another block. Block 0 is
    // where the function is entered, so a count of zero does not make it unreachable, neither here
    // nor in the sweep below.
    replace(ir.function, ir.at(entryJump).ops[1], next);
    EXPECT_EQ(ir.blockAt(entry).useCount, 0);
    EXPECT_EQ(ir.blockAt(entry).kind, IrBlockKind::Internal);
    EXPECT_EQ(ir.at(entryJump).cmd, IrCmd::JUMP_IF_TRUTHY);
    killUnusedBlocks(ir.function);
    EXPECT_EQ(ir.blockAt(entry).kind, IrBlockKind::Internal);
}

TEST(IrEdit, KillingAStoreKillsTheValuesThatOnlyFedIt)
{
    IrFixture ir;
    ir.begin(ir.block());
    IrOp left = ir.inst(IrCmd::LOAD_DOUBLE, {vmReg(1)});
    IrOp right = ir.inst(IrCmd::LOAD_DOUBLE, {vmReg(2)});
    IrOp kept = ir.inst(IrCmd::LOAD_DOUBLE, {vmReg(5)});
    IrOp sum = ir.inst(IrCmd::ADD_NUM, {left, right});
    IrOp store = ir.inst(IrCmd::STORE_DOUBLE, {vmReg(3), sum});
    ir.inst(IrCmd::STORE_DOUBLE, {vmReg(4), kept});
    ir.inst(IrCmd::RETURN, {vmReg(0), ir.constInt(0)});
    updateUseCounts(ir.function);

    // The store held the only use of sum, so sum dies and in turn releases left and right, each
    // used once. The load in kept feeds a different store and is not touched.
    kill(ir.function, ir.at(store));

    for (IrOp op : {store, sum, left, right})
    {
        EXPECT_EQ(ir.at(op).cmd, IrCmd::NOP) << op.index;
        EXPECT_TRUE(ir.at(op).ops.empty());
    }
    EXPECT_EQ(ir.at(kept).cmd, IrCmd::LOAD_DOUBLE);
    EXPECT_EQ(ir.at(kept).useCount, 1);
}

TEST(IrEdit, ReplacingAnOperandByItselfKillsNothing)
{
    IrFixture ir;
    IrOp entry = ir.block();
    IrOp target = ir.block();
    ir.begin(entry);
    IrOp value = ir.inst(IrCmd::LOAD_DOUBLE, {vmReg(1)});
    IrOp store = ir.inst(IrCmd::STORE_DOUBLE, {vmReg(2), value});
    IrOp jump = ir.inst(IrCmd::JUMP, {target});
    ir.begin(target);
    ir.inst(IrCmd::RETURN, {vmReg(0), ir.constInt(0)});
    updateUseCounts(ir.function);

    // The value has exactly one use. Releasing the old operand before counting the new one would
    // take it through zero and kill it, although the result is the same operand; the jump target
    // below is in the same position.
    replace(ir.function, ir.at(store).ops[1], value);
    replace(ir.function, ir.at(jump).ops[0], target);

    EXPECT_EQ(ir.at(value).cmd, IrCmd::LOAD_DOUBLE);
    EXPECT_EQ(ir.at(value).useCount, 1);
    EXPECT_EQ(ir.blockAt(target).kind, IrBlockKind::Internal);
    EXPECT_EQ(ir.blockAt(target).useCount, 1);
}

TEST(IrEdit, ATerminatorInTheMiddleEndsTheBlockThere)
{
    IrFixture ir;
    IrOp entry = ir.block();
    IrOp fallback = ir.block(IrBlockKind::Fallback);
    IrOp exit = ir.block();
    IrOp other = ir.block();

    ir.begin(entry);
    // Feeds only the check, so it dies when the check is overwritten, even though it lies before
    // the new end of the block.
    IrOp tag = ir.inst(IrCmd::LOAD_TAG, {vmReg(1)});
    IrOp check = ir.inst(IrCmd::CHECK_TAG, {tag, ir.constTag(3), fallback});
    // Its reader is in the block other, so it must outlive the tail of entry in which it stands.
    IrOp usedElsewhere = ir.inst(IrCmd::LOAD_DOUBLE, {vmReg(1)});
    IrOp usedHere = ir.inst(IrCmd::LOAD_DOUBLE, {vmReg(2)});
    IrOp store = ir.inst(IrCmd::STORE_DOUBLE, {vmReg(3), usedHere});
    IrOp jump = ir.inst(IrCmd::JUMP, {exit});
    ir.begin(fallback);
    ir.inst(IrCmd::JUMP, {other});
    ir.begin(exit);
    ir.inst(IrCmd::RETURN, {vmReg(0), ir.constInt(0)});
    ir.begin(other);
    ir.inst(IrCmd::STORE_DOUBLE, {vmReg(4), usedElsewhere});
    ir.inst(IrCmd::JUMP, {exit});
    updateUseCounts(ir.function);

    // A jump in place of the check makes the rest of the block unreachable. The finish moves back
    // to the check, and what follows is killed unless another block still reads it.
    replace(ir.function, ir.blockAt(entry), check.index, IrInst{IrCmd::JUMP, {other}});

    EXPECT_EQ(ir.blockAt(entry).finish, check.index);
    EXPECT_EQ(ir.at(check).cmd, IrCmd::JUMP);
    EXPECT_EQ(ir.at(tag).cmd, IrCmd::NOP);
    EXPECT_EQ(ir.at(usedElsewhere).cmd, IrCmd::LOAD_DOUBLE);
    for (IrOp op : {usedHere, store, jump})
        EXPECT_EQ(ir.at(op).cmd, IrCmd::NOP) << op.index;

    // The old CHECK_TAG named the fallback block, which nothing names now.
    EXPECT_TRUE(isDead(ir.blockAt(fallback)));
    // One use gained from the new jump and one lost with the fallback block, whose jump was the
    // earlier use: 1 + 1 - 1 = 1.
    EXPECT_EQ(ir.blockAt(other).useCount, 1);
    // Falls from 2 to 1, because the jump that used to end entry is gone and the one in other
    // remains.
    EXPECT_EQ(ir.blockAt(exit).useCount, 1);
}

TEST(IrEdit, ATerminatorThatWouldKillItsOwnLoopingBlockIsDropped)
{
    IrFixture ir;
    IrOp entry = ir.block();
    IrOp loop = ir.block();
    IrOp after = ir.block();
    ir.begin(entry);
    ir.inst(IrCmd::JUMP, {after});
    ir.begin(after);
    ir.inst(IrCmd::RETURN, {vmReg(0), ir.constInt(0)});
    // Nothing outside the block enters it; its single use is the jump at its own end.
    ir.begin(loop);
    IrOp check = ir.inst(IrCmd::CHECK_SAFE_ENV, {vmExit(4)});
    ir.inst(IrCmd::JUMP, {loop});
    updateUseCounts(ir.function);
    ASSERT_EQ(ir.blockAt(loop).useCount, 1);

    // The new terminator cuts off the jump back to loop, which held the block's last use. The
    // block dies while it is being edited, so the instruction just placed in it must not survive
    // either.
    replace(ir.function, ir.blockAt(loop), check.index, IrInst{IrCmd::JUMP_IF_TRUTHY, {vmReg(1), after, after}});

    EXPECT_TRUE(isDead(ir.blockAt(loop)));
    EXPECT_EQ(ir.at(check).cmd, IrCmd::NOP);
    // Only the jump in entry still counts. The two uses named by the dropped terminator must not
    // remain in the total.
    EXPECT_EQ(ir.blockAt(after).useCount, 1);
    EXPECT_EQ(ir.blockAt(after).kind, IrBlockKind::Internal);
}

TEST(IrEdit, RedirectingTheOnlyJumpIntoALoopingBlockReleasesEachUseOnce)
{
    IrFixture ir;
    IrOp entry = ir.block();
    IrOp loop = ir.block();
    IrOp after = ir.block();
    ir.begin(entry);
    ir.inst(IrCmd::JUMP, {after});
    ir.begin(loop);
    IrOp value = ir.inst(IrCmd::LOAD_INT, {vmReg(1)});
    // Operand 3 is the target when the comparison holds and operand 4 the other one, so this
    // instruction uses loop and after once each.
    IrOp backEdge = ir.inst(IrCmd::JUMP_CMP_INT, {value, ir.constInt(0), IrOp(IrOpKind::Condition, 0), loop, after});
    ir.begin(after);
    ir.inst(IrCmd::RETURN, {vmReg(0), ir.constInt(0)});
    updateUseCounts(ir.function);
    ASSERT_EQ(ir.blockAt(after).useCount, 2);

    // The loop's only use is its own back edge: taking it away kills the block, and with it the
    // very instruction whose operand is being replaced.
    replace(ir.function, ir.at(backEdge).ops[3], after);

    // The operand handed to replace lies inside an instruction that the same call ends up killing.
    EXPECT_TRUE(isDead(ir.blockAt(loop)));
    EXPECT_EQ(ir.blockAt(loop).useCount, 0);
    EXPECT_EQ(ir.at(backEdge).cmd, IrCmd::NOP);
    EXPECT_EQ(ir.at(value).cmd, IrCmd::NOP);
    // Starts at 2, gains one from the new operand and loses both that the dying jump then holds: 2
    // + 1 - 2 = 1. Releasing one of them twice would bring it to 0 and kill the block.
    EXPECT_EQ(ir.blockAt(after).useCount, 1);
    EXPECT_EQ(ir.blockAt(after).kind, IrBlockKind::Internal);
}

TEST(IrEdit, SubstitutedUsesMoveOneAtATime)
{
    IrFixture ir;
    ir.begin(ir.block());
    IrOp x = ir.inst(IrCmd::LOAD_DOUBLE, {vmReg(1)});
    IrOp y = ir.inst(IrCmd::LOAD_DOUBLE, {vmReg(2)});
    IrOp sum = ir.inst(IrCmd::ADD_NUM, {x, y});
    IrOp firstUser = ir.inst(IrCmd::STORE_DOUBLE, {vmReg(3), sum});
    IrOp secondUser = ir.inst(IrCmd::STORE_DOUBLE, {vmReg(4), sum});
    ir.inst(IrCmd::RETURN, {vmReg(0), ir.constInt(0)});
    updateUseCounts(ir.function);

    // The sum turns into a marker whose only operand is its replacement. Its two users still point
    // at it, so it keeps its count of 2; x now has its single use from the marker, and y has lost
    // its only use.
    substitute(ir.function, ir.at(sum), x);
    EXPECT_EQ(ir.at(sum).cmd, IrCmd::SUBSTITUTE);
    ASSERT_EQ(ir.at(sum).ops.size(), 1u);
    EXPECT_EQ(ir.at(sum).ops[0], x);
    EXPECT_EQ(ir.at(sum).useCount, 2);
    EXPECT_EQ(ir.at(x).useCount, 1);
    EXPECT_EQ(ir.at(y).cmd, IrCmd::NOP);

    // Moves just this user across: one use leaves the marker and x gains it.
    applySubstitutions(ir.function, ir.at(firstUser));
    EXPECT_EQ(ir.at(firstUser).ops[1], x);
    EXPECT_EQ(ir.at(sum).useCount, 1);
    EXPECT_EQ(ir.at(x).useCount, 2);

    // The last user leaves, so the marker dies and releases its own use of x. The count of x is
    // therefore 2 + 1 - 1 = 2, one for each store.
    applySubstitutions(ir.function, ir.at(secondUser));
    EXPECT_EQ(ir.at(secondUser).ops[1], x);
    EXPECT_EQ(ir.at(sum).cmd, IrCmd::NOP);
    EXPECT_TRUE(ir.at(sum).ops.empty());
    EXPECT_EQ(ir.at(x).useCount, 2);

    // Only substitutions are resolved.
    applySubstitutions(ir.function, ir.at(secondUser));
    EXPECT_EQ(ir.at(secondUser).ops[1], x);
    EXPECT_EQ(ir.at(x).useCount, 2);
}

TEST(IrEdit, ARangeKillGoesFromTheEndDownAndSparesWhatIsUsed)
{
    IrFixture ir;
    ir.begin(ir.block());
    IrOp a = ir.inst(IrCmd::LOAD_INT, {vmReg(1)});
    // Each addition uses the previous value twice, which leaves c as the only one of the three
    // without a use.
    IrOp b = ir.inst(IrCmd::ADD_INT, {a, a});
    IrOp c = ir.inst(IrCmd::ADD_INT, {b, b});
    IrOp used = ir.inst(IrCmd::LOAD_INT, {vmReg(2)});
    ir.inst(IrCmd::STORE_INT, {vmReg(3), used});
    updateUseCounts(ir.function);

    kill(ir.function, c.index, a.index); // last below first: nothing
    EXPECT_EQ(ir.at(c).cmd, IrCmd::ADD_INT);

    // Going down from the end, c is already unused, its death frees b, and that frees a. Going up,
    // a would still have two uses when visited and would be spared. The range ends at used, which
    // its store outside the range keeps alive.
    kill(ir.function, a.index, used.index);
    for (IrOp op : {a, b, c})
        EXPECT_EQ(ir.at(op).cmd, IrCmd::NOP) << op.index;
    EXPECT_EQ(ir.at(used).cmd, IrCmd::LOAD_INT);
}

TEST(IrEdit, AChainOfAnyLengthDiesWithoutDeepRecursion)
{
    IrFixture ir;
    ir.begin(ir.block());
    IrOp value = ir.inst(IrCmd::LOAD_INT, {vmReg(1)});
    IrOp first = value;
    // Every addition is the sole user of the one before it, so killing the store brings down
    // 200000 in a row. One nested call per value could exhaust the stack.
    for (int i = 0; i < 200000; ++i)
        value = ir.inst(IrCmd::ADD_INT, {value, ir.constInt(1)});
    IrOp store = ir.inst(IrCmd::STORE_INT, {vmReg(2), value});
    updateUseCounts(ir.function);

    kill(ir.function, ir.at(store));

    EXPECT_EQ(ir.at(first).cmd, IrCmd::NOP);
    // Stops at the first survivor, since a broken chain could otherwise report up to 200002
    // failures.
    for (const IrInst& inst : ir.function.instructions)
        ASSERT_EQ(inst.cmd, IrCmd::NOP);
}

TEST(IrEdit, UseCountsSaturateAndMarkTheFunctionInsteadOfWrapping)
{
    IrFixture ir;
    IrOp entry = ir.block();
    IrOp target = ir.block();
    ir.begin(entry);
    IrOp value = ir.inst(IrCmd::LOAD_INT, {vmReg(1)});
    ir.inst(IrCmd::JUMP, {target});
    ir.begin(target);
    IrOp store = ir.inst(IrCmd::STORE_INT, {vmReg(2), value});
    ir.inst(IrCmd::RETURN, {vmReg(0), ir.constInt(0)});
    updateUseCounts(ir.function);
    ASSERT_EQ(ir.at(value).useCount, 1);
    ASSERT_EQ(ir.blockAt(target).useCount, 1);

    // Starts at 1 because the recount already found one real use: 1 + 65534 gives 65535, the
    // largest value the count holds.
    for (int i = 1; i < 0xffff; ++i)
    {
        addUse(ir.function, value);
        addUse(ir.function, target);
    }
    EXPECT_EQ(ir.at(value).useCount, 0xffff);
    EXPECT_EQ(ir.blockAt(target).useCount, 0xffff);
    EXPECT_FALSE(ir.function.useCountOverflow) << "65535 uses still fit";

    // Use number 65536 does not fit. The count stays at its maximum and the function is marked,
    // where wrapping to 0 would make a used value look unused.
    addUse(ir.function, value);
    addUse(ir.function, target);
    EXPECT_TRUE(ir.function.useCountOverflow);
    EXPECT_EQ(ir.at(value).useCount, 0xffff);
    EXPECT_EQ(ir.blockAt(target).useCount, 0xffff);

    // Far more releases than the count holds: what is still in use is never killed.
    for (int i = 0; i < 0x10010; ++i)
    {
        // There are 65552 releases against a stored 65535. Once the function is marked the counts
        // are no longer exact, so a release cannot tell that it was the last one and must kill
        // nothing.
        removeUse(ir.function, value);
        removeUse(ir.function, target);
    }
    EXPECT_EQ(ir.at(value).cmd, IrCmd::LOAD_INT);
    EXPECT_EQ(ir.blockAt(target).kind, IrBlockKind::Internal);
    EXPECT_EQ(ir.at(store).cmd, IrCmd::STORE_INT);

    // A full recount that fits makes the counts exact again.
    updateUseCounts(ir.function);
    // The extra uses were never backed by operands, so counting from the instructions finds just
    // the one store and clears the mark.
    EXPECT_FALSE(ir.function.useCountOverflow);
    EXPECT_EQ(ir.at(value).useCount, 1);
}

TEST(IrEdit, RecountingMoreUsesThanACountHoldsMarksTheFunction)
{
    IrFixture ir;
    ir.begin(ir.block());
    IrOp value = ir.inst(IrCmd::LOAD_INT, {vmReg(1)});
    // 65536 stores are one more than the count can hold, so here the recount itself runs into the
    // limit.
    for (int i = 0; i < 0x10000; ++i)
        ir.inst(IrCmd::STORE_INT, {vmReg(2), value});
    ir.inst(IrCmd::RETURN, {vmReg(0), ir.constInt(0)});

    updateUseCounts(ir.function);

    EXPECT_TRUE(ir.function.useCountOverflow);
    EXPECT_EQ(ir.at(value).useCount, 0xffff);

    // Killing every store the count could hold leaves the value alive.
    kill(ir.function, value.index + 1, value.index + 0xffff);
    // Those were 65535 of the 65536 stores; the last one still reads the value.
    EXPECT_EQ(ir.at(value).cmd, IrCmd::LOAD_INT);
}
