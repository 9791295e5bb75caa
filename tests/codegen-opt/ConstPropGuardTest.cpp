// Guards, jumps, calls and heap facts through the pass, compared as listing text; type names
// against the VM's own; buffer check merges against the checks they replace.
#include "ConstPropFixture.h"

#include "Vorn/Test/LoadedFunction.h"

#include "../common/ScopedFlag.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

// Runs the pass on small pieces of IR and checks what it leaves, mainly as text of the first
// block. Table cases hand a builder lambda to a parameterized test, which lays out the blocks,
// runs the pass through ConstPropFixture and compares the listing from firstBlockBody with the
// expected string. The type name cases start from compiled Lua source instead and look for the
// kind of comparison that remains. The last test makes random pairs of buffer checks and evaluates
// the surviving operands for a range of buffer lengths. Guard cases run once per setting of
// DebugVornAbortingChecks, because that flag decides whether a redundant check disappears or stays
// without an exit.
VORN_FASTFLAG(DebugVornAbortingChecks)

namespace Vorn
{
namespace CodeGen
{
namespace
{

struct GuardCase
{
    const char* name;
    CaseBody body;
    const char* expected; // bb_0's instructions after the pass, "; " between them
    // A null here means both flag settings must give the same text, as for the merged buffer
    // checks and the second CHECK_GC.
    const char* expectedAborting = nullptr; // with DebugVornAbortingChecks, when it differs
};

IrOp tag(IrBuilder& b, uint8_t t)
{
    return b.constTag(t);
}

// The check covers the bytes from index + low up to, but not including, index + high. The fifth
// operand starts as undef because the index is already an integer here; the pass may fill it with
// a double when it merges checks whose indices were converted from numbers.
IrOp bufferCheck(IrBuilder& b, IrOp buffer, IrOp index, int low, int high, IrOp exit)
{
    return b.inst(IrCmd::CHECK_BUFFER_LEN, buffer, index, b.constInt(low), b.constInt(high), b.undef(), exit);
}

// In the expected text, %n is an instruction's position in the function, and stores and removed
// instructions take a number too. Gaps are therefore normal, and adding an instruction to a lambda
// shifts the numbers after it. bb_1 is the exit handed to the lambda, and undef in its place marks
// a check the pass proved redundant but kept in aborting mode.
const GuardCase kGuardCases[] = {
    {"RepeatedTagCheck",
        [](IrBuilder& b, IrOp exit) {
            IrOp t = b.inst(IrCmd::LOAD_TAG, b.vmReg(0));
            // Once this check has passed, the tag of %0 is known to be number, so the same check
            // again cannot fail. With the flag off it vanishes; with the flag on it stays, with
            // undef for its exit.
            b.inst(IrCmd::CHECK_TAG, t, tag(b, LUA_TNUMBER), exit);
            b.inst(IrCmd::CHECK_TAG, t, tag(b, LUA_TNUMBER), exit);
        },
        "%0 = LOAD_TAG R0; CHECK_TAG %0, tnumber, bb_1", "%0 = LOAD_TAG R0; CHECK_TAG %0, tnumber, bb_1; CHECK_TAG %0, tnumber, undef"},
    {"TagCheckOfKnownNumberFails",
        [](IrBuilder& b, IrOp exit) {
            // Storing a double constant is enough for the pass to treat R0 as a number, though no
            // tag is stored. The string check must then fail, so it turns into a jump to its exit,
            // and the STORE_INT behind it goes because control no longer gets there.
            b.inst(IrCmd::STORE_DOUBLE, b.vmReg(0), b.constDouble(2.0));
            b.inst(IrCmd::CHECK_TAG, b.inst(IrCmd::LOAD_TAG, b.vmReg(0)), tag(b, LUA_TSTRING), exit);
            b.inst(IrCmd::STORE_INT, b.vmReg(1), b.constInt(1));
        },
        "STORE_DOUBLE R0, 2; JUMP bb_1"},
    {"CheckedTagIsTheWholeValuesTag",
        [](IrBuilder& b, IrOp exit) {
            // The whole value is loaded before the tag is checked, with no store to R0 in between,
            // so the checked tag also holds for %0. It follows the copy into R1, and the tag read
            // back from R1 becomes the constant ttable.
            IrOp value = b.inst(IrCmd::LOAD_TVALUE, b.vmReg(0));
            b.inst(IrCmd::CHECK_TAG, b.inst(IrCmd::LOAD_TAG, b.vmReg(0)), tag(b, LUA_TTABLE), exit);
            b.inst(IrCmd::STORE_TVALUE, b.vmReg(1), value);
            b.inst(IrCmd::STORE_TAG, b.vmReg(2), b.inst(IrCmd::LOAD_TAG, b.vmReg(1)));
        },
        "%0 = LOAD_TVALUE R0; %1 = LOAD_TAG R0; CHECK_TAG %1, ttable, bb_1; STORE_TVALUE R1, %0; STORE_TAG R2, ttable"},
    {"SmallerArrayIndexAfterLarger",
        [](IrBuilder& b, IrOp exit) {
            IrOp t = b.inst(IrCmd::LOAD_POINTER, b.vmReg(0));
            // Index 5 being inside means the array has at least 6 elements, so index 3 needs no
            // check of its own.
            b.inst(IrCmd::CHECK_ARRAY_SIZE, t, b.constInt(5), exit);
            b.inst(IrCmd::CHECK_ARRAY_SIZE, t, b.constInt(3), exit);
        },
        "%0 = LOAD_POINTER R0; CHECK_ARRAY_SIZE %0, 5i, bb_1", "%0 = LOAD_POINTER R0; CHECK_ARRAY_SIZE %0, 5i, bb_1; CHECK_ARRAY_SIZE %0, 3i, undef"},
    {"LargerArrayIndexAfterSmaller",
        [](IrBuilder& b, IrOp exit) {
            IrOp t = b.inst(IrCmd::LOAD_POINTER, b.vmReg(0));
            // The reverse order proves less: index 3 being inside promises 4 elements, while index
            // 5 needs 6. The second check has to stay with its real exit.
            b.inst(IrCmd::CHECK_ARRAY_SIZE, t, b.constInt(3), exit);
            b.inst(IrCmd::CHECK_ARRAY_SIZE, t, b.constInt(5), exit);
        },
        "%0 = LOAD_POINTER R0; CHECK_ARRAY_SIZE %0, 3i, bb_1; CHECK_ARRAY_SIZE %0, 5i, bb_1"},
    {"NewTableArrayInside",
        [](IrBuilder& b, IrOp exit) {
            // A new table with 4 array elements has valid indices 0 to 3, no metatable and no
            // readonly mark, so the three guards below are decided without running them. Aborting
            // mode keeps all three with undef exits.
            IrOp t = b.inst(IrCmd::NEW_TABLE, b.constUint(4), b.constUint(0));
            b.inst(IrCmd::STORE_POINTER, b.vmReg(1), t);
            b.inst(IrCmd::CHECK_ARRAY_SIZE, t, b.constInt(3), exit);
            b.inst(IrCmd::CHECK_NO_METATABLE, t, exit);
            b.inst(IrCmd::CHECK_READONLY, t, exit);
        },
        "%0 = NEW_TABLE 4u, 0u; STORE_POINTER R1, %0",
        "%0 = NEW_TABLE 4u, 0u; STORE_POINTER R1, %0; CHECK_ARRAY_SIZE %0, 3i, undef; CHECK_NO_METATABLE %0, undef; CHECK_READONLY %0, undef"},
    {"NewTableArrayOutside",
        [](IrBuilder& b, IrOp exit) {
            // Index 4 is one past the last valid index of a 4 element array, so this guard is
            // known to fail and becomes a plain jump to bb_1. Together with the case before, it
            // pins the boundary between 3 and 4.
            IrOp t = b.inst(IrCmd::NEW_TABLE, b.constUint(4), b.constUint(0));
            b.inst(IrCmd::STORE_POINTER, b.vmReg(1), t);
            b.inst(IrCmd::CHECK_ARRAY_SIZE, t, b.constInt(4), exit);
        },
        "%0 = NEW_TABLE 4u, 0u; STORE_POINTER R1, %0; JUMP bb_1"},
    {"CallForgetsHeapFacts",
        [](IrBuilder& b, IrOp exit) {
            IrOp t = b.inst(IrCmd::NEW_TABLE, b.constUint(4), b.constUint(0));
            b.inst(IrCmd::STORE_POINTER, b.vmReg(1), t);
            // The call can run code that reaches the table and gives it a metatable. What was
            // known since NEW_TABLE is dropped, and the guard after the call keeps bb_1 as its
            // exit.
            b.inst(IrCmd::CALL, b.vmReg(2), b.constInt(0), b.constInt(1));
            b.inst(IrCmd::CHECK_NO_METATABLE, t, exit);
        },
        "%0 = NEW_TABLE 4u, 0u; STORE_POINTER R1, %0; CALL R2, 0i, 1i; CHECK_NO_METATABLE %0, bb_1"},
    {"CallForgetsRegistersFromItsFunctionUp",
        [](IrBuilder& b, IrOp) {
            // The call starts at R2, so the pass forgets R2 and the registers above it but keeps
            // what it knows of those below. Storing 1 to R1 again is redundant and is removed,
            // while the same store to R3 has to be repeated.
            b.inst(IrCmd::STORE_DOUBLE, b.vmReg(1), b.constDouble(1.0));
            b.inst(IrCmd::STORE_DOUBLE, b.vmReg(3), b.constDouble(1.0));
            b.inst(IrCmd::CALL, b.vmReg(2), b.constInt(0), b.constInt(1));
            b.inst(IrCmd::STORE_DOUBLE, b.vmReg(1), b.constDouble(1.0));
            b.inst(IrCmd::STORE_DOUBLE, b.vmReg(3), b.constDouble(1.0));
        },
        "STORE_DOUBLE R1, 1; STORE_DOUBLE R3, 1; CALL R2, 0i, 1i; STORE_DOUBLE R3, 1"},
    {"FrexpResultsAreNumbers",
        [](IrBuilder& b, IrOp) {
            // Two results land in R1 and R2, with the argument in R3. The pass knows both results
            // are numbers, so both tag loads fold to tnumber. The listing prints the builtin by
            // its numeric id, so the expected 14u depends on the value of VBF_MATH_FREXP.
            b.inst(IrCmd::FASTCALL, b.constUint(VBF_MATH_FREXP), b.vmReg(1), b.vmReg(3), b.constInt(2));
            b.inst(IrCmd::STORE_TAG, b.vmReg(4), b.inst(IrCmd::LOAD_TAG, b.vmReg(1)));
            b.inst(IrCmd::STORE_TAG, b.vmReg(5), b.inst(IrCmd::LOAD_TAG, b.vmReg(2)));
        },
        "FASTCALL 14u, R1, R3, 2i; STORE_TAG R4, tnumber; STORE_TAG R5, tnumber"},
    {"UserdataTagOfNewUserdata",
        [](IrBuilder& b, IrOp exit) {
            // The allocation fixes the userdata tag at 3, so the check for 3 is redundant. The
            // check for 4 is left standing with its exit rather than turned into a jump, which is
            // why the STORE_POINTER after it survives in the expected text.
            IrOp u = b.inst(IrCmd::NEW_USERDATA, b.constInt(8), b.constInt(3));
            b.inst(IrCmd::CHECK_USERDATA_TAG, u, b.constInt(3), exit);
            b.inst(IrCmd::CHECK_USERDATA_TAG, u, b.constInt(4), exit);
            b.inst(IrCmd::STORE_POINTER, b.vmReg(1), u);
        },
        "%0 = NEW_USERDATA 8i, 3i; CHECK_USERDATA_TAG %0, 4i, bb_1; STORE_POINTER R1, %0",
        "%0 = NEW_USERDATA 8i, 3i; CHECK_USERDATA_TAG %0, 3i, undef; CHECK_USERDATA_TAG %0, 4i, bb_1; STORE_POINTER R1, %0"},
    {"BufferChecksAtNearIndicesMerge",
        [](IrBuilder& b, IrOp exit) {
            IrOp buffer = b.inst(IrCmd::LOAD_POINTER, b.vmReg(0));
            // The two checks cover bytes 0 to 4 and 8 to 12 of one buffer. They become a single
            // check at index 0 with end offset 12, and a buffer of 10 bytes leaves through bb_1
            // either way because both share that exit.
            bufferCheck(b, buffer, b.constInt(0), 0, 4, exit);
            bufferCheck(b, buffer, b.constInt(8), 0, 4, exit);
        },
        "%0 = LOAD_POINTER R0; CHECK_BUFFER_LEN %0, 0i, 0i, 12i, undef, bb_1"},
    {"BufferChecksAtFarIndicesStay",
        [](IrBuilder& b, IrOp exit) {
            IrOp buffer = b.inst(IrCmd::LOAD_POINTER, b.vmReg(0));
            // The indices are 5000 apart, too far for one check to cover both, so each keeps its
            // own range.
            bufferCheck(b, buffer, b.constInt(0), 0, 4, exit);
            bufferCheck(b, buffer, b.constInt(5000), 0, 4, exit);
        },
        "%0 = LOAD_POINTER R0; CHECK_BUFFER_LEN %0, 0i, 0i, 4i, undef, bb_1; CHECK_BUFFER_LEN %0, 5000i, 0i, 4i, undef, bb_1"},
    {"BufferChecksAtNumberOffsetsMerge",
        [](IrBuilder& b, IrOp exit) {
            IrOp buffer = b.inst(IrCmd::LOAD_POINTER, b.vmReg(0));
            IrOp x = b.inst(IrCmd::LOAD_DOUBLE, b.vmReg(1));
            // Both indices are conversions of doubles that differ by the constant 4, so the first
            // check widens from 4 to 8 bytes and takes the double %1 as its fifth operand. The
            // second index is then computed in integers as %2 + 4, which leaves the double
            // addition without a use.
            IrOp first = b.inst(IrCmd::NUM_TO_INT, x);
            bufferCheck(b, buffer, first, 0, 4, exit);
            b.inst(IrCmd::STORE_INT, b.vmReg(2), b.inst(IrCmd::BUFFER_READI32, buffer, first, b.constTag(LUA_TBUFFER)));
            IrOp second = b.inst(IrCmd::NUM_TO_INT, b.inst(IrCmd::ADD_NUM, x, b.constDouble(4.0)));
            bufferCheck(b, buffer, second, 0, 4, exit);
            b.inst(IrCmd::STORE_INT, b.vmReg(3), b.inst(IrCmd::BUFFER_READI32, buffer, second, b.constTag(LUA_TBUFFER)));
        },
        "%0 = LOAD_POINTER R0; %1 = LOAD_DOUBLE R1; %2 = NUM_TO_INT %1; CHECK_BUFFER_LEN %0, %2, 0i, 8i, %1, bb_1; "
        "%4 = BUFFER_READI32 %0, %2, tbuffer; STORE_INT R2, %4; %7 = ADD_INT %2, 4i; %9 = BUFFER_READI32 %0, %7, tbuffer; "
        "STORE_INT R3, %9"},
    {"BarrierOfKnownTags",
        [](IrBuilder& b, IrOp) {
            IrOp t = b.inst(IrCmd::LOAD_POINTER, b.vmReg(0));
            b.inst(IrCmd::STORE_TAG, b.vmReg(1), b.constTag(LUA_TSTRING));
            b.inst(IrCmd::STORE_TAG, b.vmReg(2), b.constTag(LUA_TNUMBER));
            // A string is collectable, so the barrier stays and gets the known tag as an operand.
            // A number is not, so the barrier for R2 is removed. Nothing is known of R3, so its
            // barrier keeps undef and has to find the tag at run time.
            b.inst(IrCmd::BARRIER_OBJ, t, b.vmReg(1), b.undef());
            b.inst(IrCmd::BARRIER_OBJ, t, b.vmReg(2), b.undef());
            b.inst(IrCmd::BARRIER_OBJ, t, b.vmReg(3), b.undef());
        },
        "%0 = LOAD_POINTER R0; STORE_TAG R1, tstring; STORE_TAG R2, tnumber; BARRIER_OBJ %0, R1, tstring; BARRIER_OBJ %0, R3, undef"},
    {"RepeatedSlotMatch",
        [](IrBuilder& b, IrOp exit) {
            IrOp slot = b.inst(IrCmd::GET_SLOT_NODE_ADDR, b.inst(IrCmd::LOAD_POINTER, b.vmReg(0)), b.constUint(1), b.vmConst(7));
            // Nothing is written between the two checks, so the slot still holds key K7 with a
            // value. The second one is removed in both flag settings, so this case has no separate
            // aborting text.
            b.inst(IrCmd::CHECK_SLOT_MATCH, slot, b.vmConst(7), exit);
            b.inst(IrCmd::CHECK_SLOT_MATCH, slot, b.vmConst(7), exit);
        },
        "%0 = LOAD_POINTER R0; %1 = GET_SLOT_NODE_ADDR %0, 1u, K7; CHECK_SLOT_MATCH %1, K7, bb_1"},
    // Another table's slot of the same key may be this one, and the store may have made it nil.
    {"SlotMatchAfterStoreOfUnknownTagToThatKey",
        [](IrBuilder& b, IrOp exit) {
            IrOp slot = b.inst(IrCmd::GET_SLOT_NODE_ADDR, b.inst(IrCmd::LOAD_POINTER, b.vmReg(0)), b.constUint(1), b.vmConst(7));
            b.inst(IrCmd::CHECK_SLOT_MATCH, slot, b.vmConst(7), exit);
            IrOp other = b.inst(IrCmd::GET_SLOT_NODE_ADDR, b.inst(IrCmd::LOAD_POINTER, b.vmReg(1)), b.constUint(2), b.vmConst(7));
            // Storing to the slot cannot change which key it holds, but it can change the value.
            // The repeated match is therefore weakened to CHECK_NODE_VALUE on %1, which tests just
            // the part that is no longer known.
            b.inst(IrCmd::STORE_TVALUE, other, b.inst(IrCmd::LOAD_TVALUE, b.vmReg(2)));
            b.inst(IrCmd::CHECK_SLOT_MATCH, slot, b.vmConst(7), exit);
        },
        "%0 = LOAD_POINTER R0; %1 = GET_SLOT_NODE_ADDR %0, 1u, K7; CHECK_SLOT_MATCH %1, K7, bb_1; %3 = LOAD_POINTER R1; "
        "%4 = GET_SLOT_NODE_ADDR %3, 2u, K7; %5 = LOAD_TVALUE R2; STORE_TVALUE %4, %5; CHECK_NODE_VALUE %1, bb_1"},
    {"SecondGcCheckIsKilled",
        [](IrBuilder& b, IrOp) {
            // No allocation happens between the two, so the second check would have nothing new to
            // act on.
            b.inst(IrCmd::CHECK_GC);
            b.inst(IrCmd::CHECK_GC);
        },
        "CHECK_GC"},
};

// GoogleTest finds this by argument lookup and prints the case name on failure instead of the
// bytes of the struct.
void PrintTo(const GuardCase& c, std::ostream* os)
{
    *os << c.name;
}

class ConstPropGuard : public ::testing::TestWithParam<GuardCase>
{
};

TEST_P(ConstPropGuard, RewritesAsListed)
{
    // The pass edits the IR in place, so each flag setting builds the case again in its own
    // fixture. The flag must be set before runCase, since the pass reads it while it rewrites.
    const GuardCase& c = GetParam();
    for (bool aborting : {false, true})
    {
        SCOPED_TRACE(aborting ? "redundant checks abort" : "redundant checks are killed");
        ScopedFlag<bool> flag(FFlag::DebugVornAbortingChecks, aborting);
        ConstPropFixture f;
        runCase(f, c.body);
        // The condition groups as (aborting && c.expectedAborting), so the aborting text is picked
        // when the flag is on and the case has one; otherwise the common text is used.
        EXPECT_EQ(firstBlockBody(f.function), aborting && c.expectedAborting ? c.expectedAborting : c.expected);
    }
}

// The case name becomes part of the test name, so it must be unique in its table and made of
// letters, digits and underscores. The tables below follow the same rule.
INSTANTIATE_TEST_SUITE_P(Cases, ConstPropGuard, ::testing::ValuesIn(kGuardCases), [](const auto& info) { return std::string(info.param.name); });

// bb_0 computes a condition from R0 and R1 and jumps by it to bb_1 or bb_2, which return.
struct JumpCase
{
    const char* name;
    // Has to emit the jump that ends bb_0. The test ignores the returned operand and works from
    // the listing alone; taken is bb_1 and other is bb_2.
    IrOp (*jump)(IrBuilder& b, IrOp taken, IrOp other);
    const char* expected;
};

const JumpCase kJumpCases[] = {
    {"UnsignedCompareOfKnownInts",
        [](IrBuilder& b, IrOp taken, IrOp other) {
            // Read as unsigned, -1 is 4294967295, which is above 1, so the jump goes to bb_1. A
            // fold that compared the values as signed would choose bb_2.
            b.inst(IrCmd::STORE_INT, b.vmReg(1), b.constInt(-1));
            return b.inst(IrCmd::JUMP_CMP_INT, b.inst(IrCmd::LOAD_INT, b.vmReg(1)), b.constInt(1), b.cond(IrCondition::UGt), taken, other);
        },
        "STORE_INT R1, -1i; JUMP bb_1"},
    {"TruthyOfKnownNil",
        [](IrBuilder& b, IrOp taken, IrOp other) {
            // Nil is false in a condition, so the tag alone decides the jump.
            b.inst(IrCmd::STORE_TAG, b.vmReg(1), b.constTag(LUA_TNIL));
            return b.inst(IrCmd::JUMP_IF_TRUTHY, b.vmReg(1), taken, other);
        },
        "STORE_TAG R1, tnil; JUMP bb_2"},
    {"FalsyOfKnownTable",
        [](IrBuilder& b, IrOp taken, IrOp other) {
            // Tables are true in a condition, so a jump for false values goes to its other target.
            b.inst(IrCmd::STORE_TAG, b.vmReg(1), b.constTag(LUA_TTABLE));
            return b.inst(IrCmd::JUMP_IF_FALSY, b.vmReg(1), taken, other);
        },
        "STORE_TAG R1, ttable; JUMP bb_2"},
    {"TagOfABooleanDecidesNothing",
        [](IrBuilder& b, IrOp taken, IrOp other) {
            // A boolean may be true or false, so its tag is not enough and the jump stays; it
            // could fold only if the value were known as well.
            b.inst(IrCmd::STORE_TAG, b.vmReg(1), b.constTag(LUA_TBOOLEAN));
            return b.inst(IrCmd::JUMP_IF_TRUTHY, b.vmReg(1), taken, other);
        },
        "STORE_TAG R1, tboolean; JUMP_IF_TRUTHY R1, bb_1, bb_2"},
    {"TagEqualityOfKnownTags",
        [](IrBuilder& b, IrOp taken, IrOp other) {
            b.inst(IrCmd::STORE_TAG, b.vmReg(1), b.constTag(LUA_TSTRING));
            return b.inst(IrCmd::JUMP_EQ_TAG, b.inst(IrCmd::LOAD_TAG, b.vmReg(0)), b.inst(IrCmd::LOAD_TAG, b.vmReg(0)), taken, other);
        },
        "STORE_TAG R1, tstring; JUMP bb_1"},
    {"CountingUpLoopWithUnknownIndex",
        [](IrBuilder& b, IrOp taken, IrOp other) {
            // With a positive step the loop goes on while index <= 10. The pass writes this as
            // not_le with the targets exchanged, so that a NaN index, for which <= is false, takes
            // not_le to bb_2 and leaves the loop.
            IrOp index = b.inst(IrCmd::LOAD_DOUBLE, b.vmReg(0));
            return b.inst(IrCmd::JUMP_FORN_LOOP_COND, index, b.constDouble(10.0), b.constDouble(1.0), taken, other);
        },
        "%0 = LOAD_DOUBLE R0; JUMP_CMP_NUM %0, 10, not_le, bb_2, bb_1"},
    {"CountingDownLoopWithUnknownIndex",
        [](IrBuilder& b, IrOp taken, IrOp other) {
            // With a negative step the loop goes on while 10 <= index, so the operands trade
            // places; the condition and the exchanged targets are the same as when counting up.
            IrOp index = b.inst(IrCmd::LOAD_DOUBLE, b.vmReg(0));
            return b.inst(IrCmd::JUMP_FORN_LOOP_COND, index, b.constDouble(10.0), b.constDouble(-1.0), taken, other);
        },
        "%0 = LOAD_DOUBLE R0; JUMP_CMP_NUM 10, %0, not_le, bb_2, bb_1"},
    {"LoopPastItsLimit",
        [](IrBuilder& b, IrOp taken, IrOp other) {
            // With index, limit and step all constant, the test is decided: 11 <= 10 is false, so
            // the loop is left for bb_2.
            b.inst(IrCmd::STORE_DOUBLE, b.vmReg(0), b.constDouble(11.0));
            IrOp index = b.inst(IrCmd::LOAD_DOUBLE, b.vmReg(0));
            return b.inst(IrCmd::JUMP_FORN_LOOP_COND, index, b.constDouble(10.0), b.constDouble(1.0), taken, other);
        },
        "STORE_DOUBLE R0, 11; JUMP bb_2"},
};

void PrintTo(const JumpCase& c, std::ostream* os)
{
    *os << c.name;
}

class ConstPropJump : public ::testing::TestWithParam<JumpCase>
{
};

TEST_P(ConstPropJump, FoldsAsListed)
{
    ConstPropFixture f;
    IrBuilder& b = f.build;
    // The order of creation gives the numbers bb_0, bb_1 and bb_2 that the expected texts use.
    IrOp entry = b.block(IrBlockKind::Internal), taken = b.block(IrBlockKind::Internal), other = b.block(IrBlockKind::Internal);
    b.beginBlock(entry);
    GetParam().jump(b, taken, other);
    // Both targets need an ending of their own, whichever way the jump folds.
    for (IrOp target : {taken, other})
    {
        b.beginBlock(target);
        b.inst(IrCmd::RETURN, b.vmReg(0), b.constInt(0));
    }
    f.runPass();
    EXPECT_EQ(firstBlockBody(f.function), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, ConstPropJump, ::testing::ValuesIn(kJumpCases), [](const auto& info) { return std::string(info.param.name); });

// One Lua function and whether its comparison with a type name can be replaced by a comparison of
// tags. The test checks both directions, so a false case also demands that the name comparison is
// still there.
struct TypeNameCase
{
    const char* name;
    const char* source;
    bool becomesTagCompare;
};

// The sources compare once as a returned value and once as an if condition, which is why the test
// accepts either a CMP or a JUMP form. The two false cases use names that do not stand for exactly
// one tag.
const TypeNameCase kTypeNameCases[] = {
    {"TypeOfNumber", "local function f(x) return type(x) == 'number' end", true},
    {"TypeOfNumberNegated", "local function f(x) if type(x) ~= 'table' then return 1 end return 2 end", true},
    {"TypeofVectorMayBeUserdata", "local function f(v) return typeof(v) == 'vector' end", false},
    {"TypeOfUserdataIsNoTag", "local function f(x) return type(x) == 'userdata' end", false},
};

void PrintTo(const TypeNameCase& c, std::ostream* os)
{
    *os << c.name;
}

class ConstPropTypeName : public ::testing::TestWithParam<TypeNameCase>
{
};

TEST_P(ConstPropTypeName, ComparisonOfNamesBecomesOneOfTags)
{
    const TypeNameCase& c = GetParam();
    CompileOptions options;
    options.optimizationLevel = 1;
    LoadedFunction loaded(c.source, 0, options);
    IrFunction& function = loaded.build.function;
    // Translated IR already has its use counts, so unlike ConstPropFixture::prepare this starts
    // with the removal of unused blocks. The cfg has to be filled after that removal and before
    // the pass.
    killUnusedBlocks(function);
    computeCfgInfo(function);
    constPropInBlockChains(loaded.build);

    // The name may still be stored to its register; only the comparison changes.
    std::string listing = toString(function, IncludeUseInfo::No);
    auto has = [&listing](const char* text) { return listing.find(text) != std::string::npos; };
    // The two expectations complement each other: a rewritten comparison must leave no name
    // comparison behind, and a refused one must leave no tag comparison.
    EXPECT_EQ(has("CMP_SPLIT_TVALUE") || has("JUMP_EQ_POINTER"), !c.becomesTagCompare) << listing;
    EXPECT_EQ(has("CMP_TAG") || has("JUMP_EQ_TAG"), c.becomesTagCompare) << listing;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ConstPropTypeName, ::testing::ValuesIn(kTypeNameCases), [](const auto& info) { return std::string(info.param.name); });

// The names the VM's type() gives map back to the tags they name; typeof() may give "vector" for
// a host's userdata, and no name stands for all userdata.
TEST(ConstPropTypeName, VmNamesMapBackToTheirTags)
{
    // The names are read from a live state rather than written out here, so the mapping is tested
    // against the strings the VM itself uses.
    lua_State* L = luaL_newstate();
    for (uint8_t t :
        {LUA_TNIL, LUA_TBOOLEAN, LUA_TNUMBER, LUA_TINTEGER, LUA_TVECTOR, LUA_TSTRING, LUA_TTABLE, LUA_TFUNCTION, LUA_TTHREAD, LUA_TBUFFER})
    {
        const TString* name = L->global->ttname[t];
        std::string_view text(getstr(name), name->len);
        SCOPED_TRACE(std::string(text));
        // The second argument tells whether the name came from typeof. Both calls agree for the
        // tags in this list except vector, which is unknown for typeof.
        EXPECT_EQ(int(tryGetTagForTypename(text, false)), int(t));
        EXPECT_EQ(int(tryGetTagForTypename(text, true)), int(t == LUA_TVECTOR ? kUnknownTag : t));
    }

    const TString* userdata = L->global->ttname[LUA_TUSERDATA];
    EXPECT_EQ(int(tryGetTagForTypename(std::string_view(getstr(userdata), userdata->len), false)), int(kUnknownTag));
    // The string views point into strings owned by the state, so it is closed after the last of
    // them has been used.
    lua_close(L);
}

// A buffer of len bytes passes a check at a constant index when the index is not negative and
// the buffer reaches the end offset past it, as the lowerings test it.
bool passes(int index, int, int high, long long len)
{
    // The sum is made in long long so that a large index plus its offset cannot overflow int. For
    // example, index 60 with end offset 4 passes at length 64 and fails at 63.
    return index >= 0 && (long long)index + high <= len;
}

TEST(ConstPropBufferChecks, MergedCheckAcceptsExactlyWhatBothDo)
{
    // The fixed seed makes the rounds repeatable, so a round number in a failure message leads
    // back to the same two checks.
    std::mt19937 random(59);
    for (int round = 0; round < 3000; ++round)
    {
        ConstPropFixture f;
        IrBuilder& b = f.build;
        int indices[2], lows[2], highs[2];
        for (int k = 0; k < 2; ++k)
        {
            // Indices run from 0 to 63, low offsets from -4 to 4, and each range is 1 to 8 bytes
            // long. The largest end is therefore 63 + 4 + 8 = 75.
            indices[k] = int(random() % 64);
            lows[k] = int(random() % 9) - 4;
            highs[k] = lows[k] + 1 + int(random() % 8);
        }

        IrOp entry = b.block(IrBlockKind::Internal), exit = b.block(IrBlockKind::Internal);
        b.beginBlock(entry);
        IrOp buffer = b.inst(IrCmd::LOAD_POINTER, b.vmReg(0));
        // Both checks use the same buffer and the same exit, so failing early at a merged check
        // ends in the same place as failing at the second one.
        IrOp first = bufferCheck(b, buffer, b.constInt(indices[0]), lows[0], highs[0], exit);
        IrOp second = bufferCheck(b, buffer, b.constInt(indices[1]), lows[1], highs[1], exit);
        b.inst(IrCmd::RETURN, b.vmReg(0), b.constInt(0));
        b.beginBlock(exit);
        b.inst(IrCmd::RETURN, b.vmReg(0), b.constInt(0));
        f.runPass();

        // Whatever stands of the checks, with the operands the pass left them.
        auto remaining = [&](long long len) {
            // The operands kept from building still name the same instructions after the pass,
            // because it rewrites them in place. A jump means no length gets through, a removed
            // check asks for nothing, and a check that remains is evaluated with its new operands.
            bool ok = true;
            for (IrOp check : {first, second})
            {
                const IrInst& inst = f.function.instOp(check);
                if (inst.cmd == IrCmd::JUMP)
                    return false;
                if (inst.cmd != IrCmd::CHECK_BUFFER_LEN)
                    continue;
                ok = ok &&
                    passes(f.function.constOp(inst.ops[1]).valueInt, f.function.constOp(inst.ops[2]).valueInt,
                        f.function.constOp(inst.ops[3]).valueInt, len);
            }
            return ok;
        };

        // Lengths 0 to 95 reach beyond the largest possible end of 75, so a merged check that is
        // one byte too strict or too loose shows up. For ranges ending at 4 and 12, the result has
        // to change from false to true at length 12.
        for (long long len = 0; len < 96; ++len)
        {
            bool both = passes(indices[0], lows[0], highs[0], len) && passes(indices[1], lows[1], highs[1], len);
            ASSERT_EQ(remaining(len), both) << "round " << round << ", length " << len << "\n" << toString(f.function, IncludeUseInfo::No);
        }
    }
}

} // namespace
} // namespace CodeGen
} // namespace Vorn
