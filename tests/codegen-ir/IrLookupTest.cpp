/*
 * Checks the small lookup and classification functions that the IR code relies on, mostly by
 * comparing them with tables written out by hand. The tables cover jump decoding, condition
 * negation and evaluation, the mapping from bytecode types to value tags, and the numbering of
 * metamethods. Apart from the operand tag test, which builds a few instructions in a fixture, the
 * tests call pure functions on plain values, so they share no state and can run in any order. Many
 * rows sit on the edge of a range or use a number outside the enum, because the result for such
 * input is part of what callers get.
 */
#include "Vorn/Test/IrFixture.h"

#include "Vorn/Bytecode.h"
#include "lua.h"

#include <gtest/gtest.h>

#include <math.h>

#include <set>

using namespace Vorn::CodeGen;
using Vorn::getJumpTarget;

// Targets count from the instruction after the jump, so a signed D of -4 at pc 10 gives 10 + 1 - 4
// = 7. A fast call with C = 3 gives 10 + 3 + 2 = 15, one further than the plain sum because the
// CALL it replaces is stepped over as well. An instruction that does not jump gives -1.
TEST(IrLookup, JumpTargetsOfTheBytecode)
{
    struct Case
    {
        uint32_t insn;
        uint32_t pc;
        int target;
    };
    // The operands are packed by hand: A from bit 8, B from bit 16, C from bit 24, and D as the
    // upper 16 bits. The cast to uint16_t keeps the sign bits of a negative D from spilling over
    // the opcode byte.
    const Case cases[] = {
        {VOP_LOADB | 1 << 8 | 1 << 16, 10, -1}, // C = 0: no skip
        {VOP_FASTCALL | 3u << 24, 10, 15}, // past the fallback CALL
        {VOP_JUMPBACK | uint32_t(uint16_t(-4)) << 16, 10, 7},
    };
    for (const Case& c : cases)
        EXPECT_EQ(getJumpTarget(c.insn, c.pc), c.target) << c.insn;
}

TEST(IrLookup, OpcodesByHowTheirJumpsAreEncoded)
{
    const std::set<int> jumpD = {VOP_JUMP, VOP_JUMPBACK, VOP_JUMPIF, VOP_JUMPIFNOT, VOP_JUMPIFEQ, VOP_JUMPIFLE, VOP_JUMPIFLT, VOP_JUMPIFNOTEQ,
        VOP_JUMPIFNOTLE, VOP_JUMPIFNOTLT, VOP_FORNPREP, VOP_FORNLOOP, VOP_FORGLOOP, VOP_FORGPREP_INEXT, VOP_FORGPREP_NEXT, VOP_FORGPREP,
        VOP_JUMPXEQKNIL, VOP_JUMPXEQKB, VOP_JUMPXEQKN, VOP_JUMPXEQKS, VOP_CMPPROTO};
    const std::set<int> fastCalls = {VOP_FASTCALL, VOP_FASTCALL1, VOP_FASTCALL2, VOP_FASTCALL2K, VOP_FASTCALL3};

    // The loop runs over all values an opcode byte can hold, so a number that names no opcode must
    // be turned down by all three predicates too. A new opcode with a D jump fails here until it
    // is added to the set above.
    for (int op = 0; op < 256; ++op)
    {
        EXPECT_EQ(isJumpD(VornOpcode(op)), jumpD.count(op) == 1) << op;
        EXPECT_EQ(isFastCall(VornOpcode(op)), fastCalls.count(op) == 1) << op;
        EXPECT_EQ(isSkipC(VornOpcode(op)), op == VOP_LOADB) << op;
    }
}

// The signed conditions negate to a Not form and not to the opposite comparison, because Lt and Ge
// are both false for NaN. The unsigned ones never see NaN, so ULt can pair with UGe directly.
TEST(IrLookup, ConditionsNegateToTheirPartners)
{
    const std::pair<IrCondition, IrCondition> pairs[] = {
        {IrCondition::Eq, IrCondition::NotEq},
        {IrCondition::Lt, IrCondition::NotLt},
        {IrCondition::Le, IrCondition::NotLe},
        {IrCondition::Gt, IrCondition::NotGt},
        {IrCondition::Ge, IrCondition::NotGe},
        {IrCondition::ULt, IrCondition::UGe},
        {IrCondition::ULe, IrCondition::UGt},
    };
    for (auto [a, b] : pairs)
    {
        // Checking both directions proves that negating twice gives back the first condition.
        EXPECT_EQ(getNegatedCondition(a), b) << int(a);
        EXPECT_EQ(getNegatedCondition(b), a) << int(b);
    }

    // Numbers outside the pairs have no partner and come back as Count.
    for (int cond : {14, 15, 200, 255})
        EXPECT_EQ(getNegatedCondition(IrCondition(cond)), IrCondition::Count) << cond;
}

TEST(IrLookup, ComparisonsFollowTheirConditions)
{
    // Each row: the condition and its result for (1, 2), (2, 2), (2, 1), (1, -1).
    struct Case
    {
        IrCondition cond;
        bool less, equal, greater, againstMinusOne;
    };
    // The last column separates signed from unsigned: -1 read as unsigned is the largest value, so
    // 1 is below it for ULt but above it for Lt. Count and a number outside the enum must be false
    // for all inputs.
    const Case cases[] = {
        {IrCondition::Eq, false, true, false, false},
        {IrCondition::NotEq, true, false, true, true},
        {IrCondition::Lt, true, false, false, false},
        {IrCondition::NotLt, false, true, true, true},
        {IrCondition::Le, true, true, false, false},
        {IrCondition::NotLe, false, false, true, true},
        {IrCondition::Gt, false, false, true, true},
        {IrCondition::NotGt, true, true, false, false},
        {IrCondition::Ge, false, true, true, true},
        {IrCondition::NotGe, true, false, false, false},
        {IrCondition::ULt, true, false, false, true},
        {IrCondition::ULe, true, true, false, true},
        {IrCondition::UGt, false, false, true, false},
        {IrCondition::UGe, false, true, true, false},
        {IrCondition::Count, false, false, false, false},
        {IrCondition(99), false, false, false, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(int(c.cond));
        EXPECT_EQ(compare(1, 2, c.cond), c.less);
        EXPECT_EQ(compare(2, 2, c.cond), c.equal);
        EXPECT_EQ(compare(2, 1, c.cond), c.greater);
        EXPECT_EQ(compare(1, -1, c.cond), c.againstMinusOne);
        EXPECT_EQ(compare(1ll, 2ll, c.cond), c.less);
        EXPECT_EQ(compare(2ll, 2ll, c.cond), c.equal);
        EXPECT_EQ(compare(2ll, 1ll, c.cond), c.greater);
        EXPECT_EQ(compare(1ll, -1ll, c.cond), c.againstMinusOne);

        // The unsigned conditions come after the signed ones in the enum, and so do Count and 99.
        // For doubles all of these are expected to be false.
        bool isUnsigned = c.cond >= IrCondition::ULt;
        EXPECT_EQ(compare(1.0, 2.0, c.cond), isUnsigned ? false : c.less);
        EXPECT_EQ(compare(2.0, 2.0, c.cond), isUnsigned ? false : c.equal);
        EXPECT_EQ(compare(2.0, 1.0, c.cond), isUnsigned ? false : c.greater);
    }

    // The 64-bit form compares all 64 bits.
    EXPECT_TRUE(compare(1ll << 40, 1ll << 41, IrCondition::Lt));
    // As unsigned, -1 is 2^64 - 1 and lies above 2^40; a signed comparison would give false here.
    EXPECT_TRUE(compare(1ll << 40, -1ll, IrCondition::ULt));
}

TEST(IrLookup, ComparisonsWithNaNAreFalseAndTheirNegationsTrue)
{
    const double nan = NAN;
    for (int cond = 0; cond < int(IrCondition::ULt); ++cond)
    {
        // The signed conditions alternate between a plain form and its negation, starting with Eq
        // at 0, so the odd numbers are the Not forms. Inserting a condition between them would
        // break this test's parity rule.
        bool negatedForm = cond % 2 == 1;
        EXPECT_EQ(compare(nan, nan, IrCondition(cond)), negatedForm) << cond;
        EXPECT_EQ(compare(nan, 1.0, IrCondition(cond)), negatedForm) << cond;
        EXPECT_EQ(compare(1.0, nan, IrCondition(cond)), negatedForm) << cond;
    }
    EXPECT_FALSE(compare(1.0, 2.0, IrCondition::ULt));
}

TEST(IrLookup, BytecodeTypesToValueTags)
{
    // The position in this array is the bytecode type number, so the order of the entries is what
    // is being tested: type 2 must give LUA_TNUMBER.
    const uint8_t tags[] = {LUA_TNIL, LUA_TBOOLEAN, LUA_TNUMBER, LUA_TSTRING, LUA_TTABLE, LUA_TFUNCTION, LUA_TTHREAD, LUA_TUSERDATA, LUA_TVECTOR,
        LUA_TBUFFER, LUA_TINTEGER};
    for (uint8_t type = 0; type < std::size(tags); ++type)
    {
        // The flag says whether the optional bit may be ignored. Without it an optional type gives
        // no tag, since the value could also be nil.
        EXPECT_EQ(tryGetVornTagForBcType(type, false), tags[type]) << int(type);
        EXPECT_EQ(tryGetVornTagForBcType(uint8_t(type | VBT_OPTIONAL_BIT), true), tags[type]) << int(type);
        EXPECT_EQ(tryGetVornTagForBcType(uint8_t(type | VBT_OPTIONAL_BIT), false), std::nullopt) << int(type);
    }

    // 0x82 is the optional bit over type 2, written as a plain number so that the encoding itself
    // is pinned.
    EXPECT_EQ(tryGetVornTagForBcType(0x82, true), LUA_TNUMBER);
    EXPECT_EQ(tryGetVornTagForBcType(0x82, false), std::nullopt);
    EXPECT_EQ(tryGetVornTagForBcType(64, false), LUA_TUSERDATA);
    EXPECT_EQ(tryGetVornTagForBcType(70, false), LUA_TUSERDATA);
    EXPECT_EQ(tryGetVornTagForBcType(95, false), LUA_TUSERDATA);
    EXPECT_EQ(tryGetVornTagForBcType(70 | VBT_OPTIONAL_BIT, true), LUA_TUSERDATA);
    // 63 and 96 lie just outside the range 64 to 95 that maps to userdata. 0x8f shows that
    // ignoring the optional bit does not help when the type below it, 15, has no tag.
    for (int type : {11, 14, 15, 16, 63, 96, 127, 0x8f})
        EXPECT_EQ(tryGetVornTagForBcType(uint8_t(type), true), std::nullopt) << type;
}

TEST(IrLookup, UserdataAndCollectableTests)
{
    struct Case
    {
        uint8_t type;
        bool userdata, custom;
    };
    // Both predicates look at the whole byte, so an optional userdata type is rejected; a caller
    // that wants to accept it has to strip the bit first.
    const Case cases[] = {
        {VBT_USERDATA, true, false},
        {64, true, true},
        {95, true, true},
        {96, false, false},
        {63, false, false},
        {64 | VBT_OPTIONAL_BIT, false, false},
        {VBT_USERDATA | VBT_OPTIONAL_BIT, false, false},
        {VBT_ANY, false, false},
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(isUserdataBytecodeType(c.type), c.userdata) << int(c.type);
        EXPECT_EQ(isCustomUserdataBytecodeType(c.type), c.custom) << int(c.type);
    }

    EXPECT_TRUE(isExpectedOrUnknownBytecodeType(VBT_ANY, VBT_STRING));
    EXPECT_TRUE(isExpectedOrUnknownBytecodeType(VBT_STRING, VBT_STRING));
    // An optional string may be nil, so it does not count as the expected string.
    EXPECT_FALSE(isExpectedOrUnknownBytecodeType(VBT_STRING | VBT_OPTIONAL_BIT, VBT_STRING));
    EXPECT_FALSE(isExpectedOrUnknownBytecodeType(VBT_NUMBER, VBT_STRING));

    // Collectable tags must form one block from LUA_TSTRING upwards, because a single comparison
    // decides it. The loop runs a little past LUA_T_COUNT to include the tags behind it.
    for (int tag = 0; tag < LUA_T_COUNT + 3; ++tag)
        EXPECT_EQ(isGCO(uint8_t(tag)), tag >= LUA_TSTRING) << tag;
    EXPECT_FALSE(isGCO(LUA_TVECTOR));
}

TEST(IrLookup, OperandTagsKnownFromTheProducingInstruction)
{
    IrFixture ir;
    ir.begin(ir.block());
    // The tag is the third operand of LOAD_TVALUE. It can be a constant, an empty operand or left
    // out altogether, and the last two must both give no tag.
    IrOp tagged = ir.inst(IrCmd::LOAD_TVALUE, {vmReg(1), ir.constInt(0), ir.constTag(LUA_TTABLE)});
    IrOp untagged = ir.inst(IrCmd::LOAD_TVALUE, {vmReg(1), ir.constInt(0), IrOp()});
    IrOp short_ = ir.inst(IrCmd::LOAD_TVALUE, {vmReg(1)});
    // The result of TAG_VECTOR has a known tag even though its input has none.
    IrOp vector = ir.inst(IrCmd::TAG_VECTOR, {untagged});
    IrOp other = ir.inst(IrCmd::LOAD_TAG, {vmReg(1)});

    EXPECT_EQ(tryGetOperandTag(ir.function, tagged), LUA_TTABLE);
    EXPECT_EQ(tryGetOperandTag(ir.function, untagged), std::nullopt);
    EXPECT_EQ(tryGetOperandTag(ir.function, short_), std::nullopt);
    EXPECT_EQ(tryGetOperandTag(ir.function, vector), LUA_TVECTOR);
    // LOAD_TAG yields a tag as its value, which says nothing at translation time about the
    // register it read.
    EXPECT_EQ(tryGetOperandTag(ir.function, other), std::nullopt);
    EXPECT_EQ(tryGetOperandTag(ir.function, vmReg(1)), std::nullopt);
}

TEST(IrLookup, MetamethodEventsForHostHooks)
{
    // Events by number, with the operator kind each gives.
    const std::pair<int, int> cases[] = {
        {6, 11},
        {7, 8},
        {8, 0},
        {9, 1},
        {10, 2},
        {11, 3},
        {12, 4},
        {13, 5},
        {14, 6},
        {15, 7},
        {16, 9},
        {17, 10},
        {18, 12},
    };
    for (auto [event, kind] : cases)
        EXPECT_EQ(int(tmToHostMetamethod(event)), kind) << event;

    // 5 and 19 are the numbers right outside the table, and events without an operator kind fall
    // back to Add.
    for (int event : {0, 5, 19, 20})
        EXPECT_EQ(tmToHostMetamethod(event), HostMetamethod::Add) << event;
}
