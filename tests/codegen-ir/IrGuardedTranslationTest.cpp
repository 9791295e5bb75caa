/*
 * Checks the IR built for comparisons, arithmetic and length by matching its printed text.
 * Hand-encoded bytecode goes through isDirectCompare or HandProto where exact instruction words
 * matter, and script source goes through listingOf or an IrBuilder where the path from source to
 * IR matters. The tests are mainly tables of input and expected text, so value numbers, block
 * names and block order are all part of what is pinned down. Two pieces of state outlive a single
 * build: the integer flag, which is restored after use, and the recorded hook call, which is
 * cleared before each build.
 */
#include "IrHandProto.h"
#include "Vorn/Test/LoadedFunction.h"

#include "Vorn/IrDump.h"
#include "Vorn/IrTranslation.h"
#include "Vorn/IrUtils.h"

#include <gtest/gtest.h>

#include <vector>

// Makes the flag reachable as FFlag::VornCodegenInteger3, which listingWithIntegerFlag switches on
// and off.
VORN_FASTFLAG(VornCodegenInteger3)

namespace Vorn
{
namespace CodeGen
{
namespace
{

// A compare whose two outcomes only load false or true into one register can be translated as a
// single value instead of a branch. isDirectCompare recognises that shape, and the rows fix its
// boundaries: the jump distance, both opcodes, the shared register, both loaded values, both skip
// counts and the end of the code.
TEST(IrCompareTranslation, DirectCompareTruthTable)
{
    // Operands are target register, boolean value and number of instructions to skip. At index 2
    // this stores false in R3 and skips one, so execution continues at 2 + 1 + 1 = 4 and the load
    // of true at 3 is passed over.
    const uint32_t loadFalseSkip = abc(VOP_LOADB, 3, 0, 1);
    // The jump target of the idiom: stores true in R3 and skips nothing, so both outcomes meet at
    // index 4.
    const uint32_t loadTrue = abc(VOP_LOADB, 3, 1, 0);
    // The distance counts from the word after the opcode. From index 0 a distance of 2 lands on 0
    // + 1 + 2 = 3, the load of true, while the fall-through passes the aux word at 1 and reaches
    // the load of false at 2.
    const uint32_t compare = ad(VOP_JUMPIFEQ, 0, 2);
    const uint32_t ret = abc(VOP_RETURN, 3, 2, 0);

    // The literal 1 after the compare in each row is its aux word, which names the right-hand
    // register. It takes up an index of its own, so the pair of loads is expected at 2 and 3.
    struct Case
    {
        const char* name;
        std::vector<uint32_t> code;
        // True only for the complete idiom. The instruction after the pair is not part of it: with
        // four words, ending at index 3, the answer is still true although both outcomes continue
        // at 4. With three words index 3 does not exist, and the answer has to be false.
        bool direct;
    } cases[] = {
        {"the idiom", {compare, 1, loadFalseSkip, loadTrue, ret}, true},
        {"the pair ending the function", {compare, 1, loadFalseSkip, loadTrue}, true},
        {"the function ends before the pair", {compare, 1, loadFalseSkip}, false},
        {"jump distance other than two", {ad(VOP_JUMPIFEQ, 0, 3), 1, loadFalseSkip, loadTrue, ret}, false},
        {"first is not a LOADB", {compare, 1, abc(VOP_LOADNIL, 3, 0, 0), loadTrue, ret}, false},
        {"second is not a LOADB", {compare, 1, loadFalseSkip, abc(VOP_MOVE, 3, 0, 0), ret}, false},
        {"different registers", {compare, 1, loadFalseSkip, abc(VOP_LOADB, 4, 1, 0), ret}, false},
        {"first loads true", {compare, 1, abc(VOP_LOADB, 3, 1, 1), loadTrue, ret}, false},
        {"first does not skip", {compare, 1, abc(VOP_LOADB, 3, 0, 0), loadTrue, ret}, false},
        {"second loads false", {compare, 1, loadFalseSkip, abc(VOP_LOADB, 3, 0, 0), ret}, false},
        {"second skips", {compare, 1, loadFalseSkip, abc(VOP_LOADB, 3, 1, 1), ret}, false},
    };

    for (const Case& c : cases)
    {
        // Value-initialised, so the fields not assigned below are zero or null. Only the code
        // pointer and its length are supplied to the check.
        Proto proto{};
        // Proto holds a non-const code pointer, hence the cast. The words stay owned by the table
        // row, which outlives this local.
        proto.code = const_cast<uint32_t*>(c.code.data());
        // The length is what lets the check tell a missing second load from a present one, so it
        // has to match the row's exact word count.
        proto.sizecode = int(c.code.size());
        EXPECT_EQ(isDirectCompare(&proto, proto.code, 0), c.direct) << c.name;
    }
}

// The branches of a compare at 0 whose fall-through returns R0 (at 2, listed as bb_2) and whose
// jump returns R1 (at 3, listed as bb_bytecode_1).
std::string branchesOf(VornOpcode op, uint32_t aux)
{
    // The two returns use different registers so that the outcomes stay separate blocks. The aux
    // word is always placed at 1, which keeps the fall-through at 2 and the jump target at 0 + 1 +
    // 2 = 3 for every opcode tried.
    HandProto hand({ad(op, 0, 2), aux, abc(VOP_RETURN, 0, 2, 0), abc(VOP_RETURN, 1, 2, 0)});
    // The constant is set whatever the opcode. The JUMPXEQKN rows select it with a constant index
    // of 0, and it appears in their expected text as the literal 3.
    hand.constant.value.n = 3.0;
    hand.constant.tt = LUA_TNUMBER;

    std::string branches;
    std::string text = hand.listing();
    // Walks the listing line by line. Each line, the last one included, has to end in a newline,
    // because the next position is computed from the newline just found.
    for (size_t line = 0; line < text.size();)
    {
        size_t end = text.find('\n', line);
        std::string current = text.substr(line, end - line);
        // The underscore matters: it selects conditional branches such as JUMP_EQ_TAG and leaves
        // out the plain "JUMP bb_2" form. The text is kept from "JUMP_" onwards, which drops the
        // indentation, and lines are collected in listing order, so a fast-path branch comes
        // before the one in its fallback block.
        if (current.find("JUMP_") != std::string::npos)
            branches += current.substr(current.find("JUMP_")) + "\n";
        line = end + 1;
    }
    return branches;
}

// Guards against swapped branch targets. An opcode and its negated form must send the same outcome
// to opposite blocks, and where an opcode has both a fast path and a generic path, the two must
// agree. Hand-built bytecode lets every opcode and aux value be tried directly, whatever a
// compiler would choose to emit.
TEST(IrCompareTranslation, BranchPolarity)
{
    // The top bit of the aux word reverses the sense of the JUMPXEQK opcodes, while the low bits
    // still carry the constant index or boolean value. For example, negated | 1 on JUMPXEQKB means
    // "jump if not equal to true".
    const uint32_t negated = 1u << 31;

    // In the expected lines the first block is taken when the condition holds and the second when
    // it doesn't. For JUMPIFEQ, not_eq goes to bb_2, the fall-through, and equality goes to
    // bb_bytecode_1. Its generic path tests the CMP_ANY result against 0, which means "not equal",
    // and so also names bb_2 first.
    struct Case
    {
        VornOpcode op;
        // Its meaning depends on the opcode: a register number for the two-register compares (1 is
        // R1), a constant index or boolean with the negation bit for JUMPXEQK, and the function id
        // to match for CMPPROTO, printed as 7u.
        uint32_t aux;
        // The negated orderings are written not_le and not_lt rather than as the opposite
        // ordering, because with a NaN operand both a < b and a >= b are false, and JUMPIFNOTLT
        // must still jump. In the constant compares a wrong tag already decides the result: it
        // goes to bb_2 for a plain compare and to bb_bytecode_1 for a negated one, and only a
        // matching tag continues to the value test in bb_3.
        const char* expected;
    } cases[] = {
        {VOP_JUMPIFEQ, 1,
            "JUMP_CMP_NUM %4, %5, not_eq, bb_2, bb_bytecode_1\n"
            "JUMP_CMP_INT %8, 0i, eq, bb_2, bb_bytecode_1\n"},
        {VOP_JUMPIFNOTEQ, 1,
            "JUMP_CMP_NUM %4, %5, not_eq, bb_bytecode_1, bb_2\n"
            "JUMP_CMP_INT %8, 0i, eq, bb_bytecode_1, bb_2\n"},
        {VOP_JUMPIFLE, 1,
            "JUMP_CMP_NUM %4, %5, le, bb_bytecode_1, bb_2\n"
            "JUMP_CMP_INT %8, 0i, eq, bb_2, bb_bytecode_1\n"},
        {VOP_JUMPIFNOTLE, 1,
            "JUMP_CMP_NUM %4, %5, not_le, bb_bytecode_1, bb_2\n"
            "JUMP_CMP_INT %8, 0i, eq, bb_bytecode_1, bb_2\n"},
        {VOP_JUMPIFLT, 1,
            "JUMP_CMP_NUM %4, %5, lt, bb_bytecode_1, bb_2\n"
            "JUMP_CMP_INT %8, 0i, eq, bb_2, bb_bytecode_1\n"},
        {VOP_JUMPIFNOTLT, 1,
            "JUMP_CMP_NUM %4, %5, not_lt, bb_bytecode_1, bb_2\n"
            "JUMP_CMP_INT %8, 0i, eq, bb_bytecode_1, bb_2\n"},
        {VOP_JUMPXEQKNIL, 0, "JUMP_EQ_TAG %0, tnil, bb_bytecode_1, bb_2\n"},
        {VOP_JUMPXEQKNIL, negated, "JUMP_EQ_TAG %0, tnil, bb_2, bb_bytecode_1\n"},
        {VOP_JUMPXEQKB, 1,
            "JUMP_EQ_TAG %0, tboolean, bb_3, bb_2\n"
            "JUMP_CMP_INT %2, 1i, eq, bb_bytecode_1, bb_2\n"},
        {VOP_JUMPXEQKB, negated | 1,
            "JUMP_EQ_TAG %0, tboolean, bb_3, bb_bytecode_1\n"
            "JUMP_CMP_INT %2, 1i, eq, bb_2, bb_bytecode_1\n"},
        {VOP_JUMPXEQKN, 0,
            "JUMP_EQ_TAG %0, tnumber, bb_3, bb_2\n"
            "JUMP_CMP_NUM %2, 3, not_eq, bb_2, bb_bytecode_1\n"},
        {VOP_JUMPXEQKN, negated,
            "JUMP_EQ_TAG %0, tnumber, bb_3, bb_bytecode_1\n"
            "JUMP_CMP_NUM %2, 3, not_eq, bb_bytecode_1, bb_2\n"},
        {VOP_JUMPXEQKS, 0,
            "JUMP_EQ_TAG %0, tstring, bb_3, bb_2\n"
            "JUMP_EQ_POINTER %2, %3, bb_bytecode_1, bb_2\n"},
        {VOP_JUMPXEQKS, negated,
            "JUMP_EQ_TAG %0, tstring, bb_3, bb_bytecode_1\n"
            "JUMP_EQ_POINTER %2, %3, bb_2, bb_bytecode_1\n"},
        {VOP_CMPPROTO, 7,
            "JUMP_EQ_TAG %0, tfunction, bb_3, bb_bytecode_1\n"
            "JUMP_CMP_PROTOID %2, 7u, bb_2, bb_bytecode_1\n"},
    };

    // The opcode and aux value are printed on failure because several rows share an opcode and
    // differ only in aux.
    for (const Case& c : cases)
        EXPECT_EQ(branchesOf(c.op, c.aux), c.expected) << "opcode " << int(c.op) << " aux " << c.aux;
}

// Covers whole functions, so the tag checks, fallbacks and stores around the branch are pinned as
// well as its targets. The sources come in two groups: `if` statements, which keep a real branch,
// and `return a == b` forms, which match the direct compare idiom and become a computed boolean.
TEST(IrCompareTranslation, Listings)
{
    // Annotated parameters are checked once in an entry block that leaves through exit(entry), and
    // this block then reaches the body through a separate jump block. With no annotated parameter
    // the listing starts directly at bb_bytecode_0.
    struct Case
    {
        // Annotations choose the path. With `a: number` and an untyped b, the compare has a
        // numeric fast path and a fallback to CMP_ANY. With `a: string` numbers are ruled out, so
        // CMP_ANY is emitted straight away and there is no fallback block.
        const char* source;
        // The numbers after INTERRUPT are bytecode positions. In the `if` cases the compare takes
        // 0 and 1, the first arm loads at 2 and returns at 3, and the second loads at 4 and
        // returns at 5, giving 3u and 5u. In the direct cases the loads sit at 2 and 3 and the
        // return at 4. SET_SAVEDPC 1u is one past the compare at 0 and comes before the generic
        // call.
        const char* expected;
    } cases[] = {
        {"local function f(a: number, b) if a < b then return 1 end return 2 end",
            "bb_0:\n"
            "   %0 = LOAD_TAG R0\n"
            "   CHECK_TAG %0, tnumber, exit(entry)\n"
            "   JUMP bb_3\n"
            "\n"
            "bb_bytecode_1:\n"
            "   %4 = LOAD_TAG R0\n"
            "   CHECK_TAG %4, tnumber, bb_fallback_5\n"
            "   %6 = LOAD_TAG R1\n"
            "   CHECK_TAG %6, tnumber, bb_fallback_5\n"
            "   %8 = LOAD_DOUBLE R0\n"
            "   %9 = LOAD_DOUBLE R1\n"
            "   JUMP_CMP_NUM %8, %9, not_lt, bb_bytecode_2, bb_4\n"
            "\n"
            "bb_bytecode_2:\n"
            "   STORE_DOUBLE R2, 2\n"
            "   STORE_TAG R2, tnumber\n"
            "   INTERRUPT 5u\n"
            "   RETURN R2, 1i\n"
            "\n"
            "bb_3:\n"
            "   JUMP bb_bytecode_1\n"
            "\n"
            "bb_4:\n"
            "   STORE_DOUBLE R2, 1\n"
            "   STORE_TAG R2, tnumber\n"
            "   INTERRUPT 3u\n"
            "   RETURN R2, 1i\n"
            "\n"
            "bb_fallback_5:\n"
            "   SET_SAVEDPC 1u\n"
            "   %12 = CMP_ANY R0, R1, lt\n"
            "   JUMP_CMP_INT %12, 0i, eq, bb_bytecode_2, bb_4\n"
            "\n"},
        {"local function f(a: string, b) if a < b then return 1 end return 2 end",
            "bb_0:\n"
            "   %0 = LOAD_TAG R0\n"
            "   CHECK_TAG %0, tstring, exit(entry)\n"
            "   JUMP bb_3\n"
            "\n"
            "bb_bytecode_1:\n"
            "   SET_SAVEDPC 1u\n"
            "   %5 = CMP_ANY R0, R1, lt\n"
            "   JUMP_CMP_INT %5, 0i, eq, bb_bytecode_2, bb_4\n"
            "\n"
            "bb_bytecode_2:\n"
            "   STORE_DOUBLE R2, 2\n"
            "   STORE_TAG R2, tnumber\n"
            "   INTERRUPT 5u\n"
            "   RETURN R2, 1i\n"
            "\n"
            "bb_3:\n"
            "   JUMP bb_bytecode_1\n"
            "\n"
            "bb_4:\n"
            "   STORE_DOUBLE R2, 1\n"
            "   STORE_TAG R2, tnumber\n"
            "   INTERRUPT 3u\n"
            "   RETURN R2, 1i\n"
            "\n"},
        {"local function f(a: number, b) return a == b end",
            "bb_0:\n"
            "   %0 = LOAD_TAG R0\n"
            "   CHECK_TAG %0, tnumber, exit(entry)\n"
            "   JUMP bb_4\n"
            "\n"
            "bb_bytecode_1:\n"
            "   %4 = LOAD_TAG R0\n"
            "   CHECK_TAG %4, tnumber, exit(0)\n"
            "   %6 = LOAD_TAG R1\n"
            "   CHECK_TAG %6, tnumber, bb_fallback_5\n"
            "   %8 = LOAD_DOUBLE R0\n"
            "   %9 = LOAD_DOUBLE R1\n"
            "   %10 = CMP_SPLIT_TVALUE tnumber, tnumber, %8, %9, eq\n"
            "   STORE_INT R2, %10\n"
            "   STORE_TAG R2, tboolean\n"
            "   JUMP bb_bytecode_3\n"
            "\n"
            "bb_bytecode_2:\n"
            "   STORE_INT R2, 1i\n"
            "   STORE_TAG R2, tboolean\n"
            "   JUMP bb_bytecode_3\n"
            "\n"
            "bb_bytecode_3:\n"
            "   INTERRUPT 4u\n"
            "   RETURN R2, 1i\n"
            "\n"
            "bb_4:\n"
            "   JUMP bb_bytecode_1\n"
            "\n"
            "bb_fallback_5:\n"
            "   SET_SAVEDPC 1u\n"
            "   %15 = CMP_ANY R0, R1, eq\n"
            "   STORE_INT R2, %15\n"
            "   STORE_TAG R2, tboolean\n"
            "   JUMP bb_bytecode_3\n"
            "\n"},
        {"local function f(a, b) return a ~= b end",
            "bb_bytecode_0:\n"
            "   %0 = LOAD_TAG R0\n"
            "   CHECK_TAG %0, tnumber, bb_fallback_3\n"
            "   %2 = LOAD_TAG R1\n"
            "   CHECK_TAG %2, tnumber, bb_fallback_3\n"
            "   %4 = LOAD_DOUBLE R0\n"
            "   %5 = LOAD_DOUBLE R1\n"
            "   %6 = CMP_SPLIT_TVALUE tnumber, tnumber, %4, %5, not_eq\n"
            "   STORE_INT R2, %6\n"
            "   STORE_TAG R2, tboolean\n"
            "   JUMP bb_bytecode_2\n"
            "\n"
            "bb_bytecode_1:\n"
            "   STORE_INT R2, 1i\n"
            "   STORE_TAG R2, tboolean\n"
            "   JUMP bb_bytecode_2\n"
            "\n"
            "bb_bytecode_2:\n"
            "   INTERRUPT 4u\n"
            "   RETURN R2, 1i\n"
            "\n"
            "bb_fallback_3:\n"
            "   SET_SAVEDPC 1u\n"
            "   %11 = CMP_ANY R0, R1, eq\n"
            "   %12 = SUB_INT 1i, %11\n"
            "   STORE_INT R2, %12\n"
            "   STORE_TAG R2, tboolean\n"
            "   JUMP bb_bytecode_2\n"
            "\n"},
        {"local function f(a) if a == nil then return 1 end return 2 end",
            "bb_bytecode_0:\n"
            "   %0 = LOAD_TAG R0\n"
            "   JUMP_EQ_TAG %0, tnil, bb_2, bb_bytecode_1\n"
            "\n"
            "bb_bytecode_1:\n"
            "   STORE_DOUBLE R1, 2\n"
            "   STORE_TAG R1, tnumber\n"
            "   INTERRUPT 5u\n"
            "   RETURN R1, 1i\n"
            "\n"
            "bb_2:\n"
            "   STORE_DOUBLE R1, 1\n"
            "   STORE_TAG R1, tnumber\n"
            "   INTERRUPT 3u\n"
            "   RETURN R1, 1i\n"
            "\n"},
        {"local function f(a) if a ~= true then return 1 end return 2 end",
            "bb_bytecode_0:\n"
            "   %0 = LOAD_TAG R0\n"
            "   JUMP_EQ_TAG %0, tboolean, bb_3, bb_2\n"
            "\n"
            "bb_bytecode_1:\n"
            "   STORE_DOUBLE R1, 2\n"
            "   STORE_TAG R1, tnumber\n"
            "   INTERRUPT 5u\n"
            "   RETURN R1, 1i\n"
            "\n"
            "bb_2:\n"
            "   STORE_DOUBLE R1, 1\n"
            "   STORE_TAG R1, tnumber\n"
            "   INTERRUPT 3u\n"
            "   RETURN R1, 1i\n"
            "\n"
            "bb_3:\n"
            "   %2 = LOAD_INT R0\n"
            "   JUMP_CMP_INT %2, 1i, eq, bb_bytecode_1, bb_2\n"
            "\n"},
        {"local function f(a) if a == 3 then return 1 end return 2 end",
            "bb_bytecode_0:\n"
            "   %0 = LOAD_TAG R0\n"
            "   JUMP_EQ_TAG %0, tnumber, bb_3, bb_bytecode_1\n"
            "\n"
            "bb_bytecode_1:\n"
            "   STORE_DOUBLE R1, 2\n"
            "   STORE_TAG R1, tnumber\n"
            "   INTERRUPT 5u\n"
            "   RETURN R1, 1i\n"
            "\n"
            "bb_2:\n"
            "   STORE_DOUBLE R1, 1\n"
            "   STORE_TAG R1, tnumber\n"
            "   INTERRUPT 3u\n"
            "   RETURN R1, 1i\n"
            "\n"
            "bb_3:\n"
            "   %2 = LOAD_DOUBLE R0\n"
            "   JUMP_CMP_NUM %2, 3, not_eq, bb_bytecode_1, bb_2\n"
            "\n"},
        {"local function f(a) if a ~= 'x' then return 1 end return 2 end",
            "bb_bytecode_0:\n"
            "   %0 = LOAD_TAG R0\n"
            "   JUMP_EQ_TAG %0, tstring, bb_3, bb_2\n"
            "\n"
            "bb_bytecode_1:\n"
            "   STORE_DOUBLE R1, 2\n"
            "   STORE_TAG R1, tnumber\n"
            "   INTERRUPT 5u\n"
            "   RETURN R1, 1i\n"
            "\n"
            "bb_2:\n"
            "   STORE_DOUBLE R1, 1\n"
            "   STORE_TAG R1, tnumber\n"
            "   INTERRUPT 3u\n"
            "   RETURN R1, 1i\n"
            "\n"
            "bb_3:\n"
            "   %2 = LOAD_POINTER R0\n"
            "   %3 = LOAD_POINTER K0 ('x')\n"
            "   JUMP_EQ_POINTER %2, %3, bb_bytecode_1, bb_2\n"
            "\n"},
        {"local function f(a) return a ~= nil end",
            "bb_bytecode_0:\n"
            "   %0 = LOAD_TAG R0\n"
            "   %1 = CMP_TAG %0, tnil, not_eq\n"
            "   STORE_TAG R1, tboolean\n"
            "   STORE_INT R1, %1\n"
            "   JUMP bb_bytecode_2\n"
            "\n"
            "bb_bytecode_1:\n"
            "   STORE_INT R1, 1i\n"
            "   STORE_TAG R1, tboolean\n"
            "   JUMP bb_bytecode_2\n"
            "\n"
            "bb_bytecode_2:\n"
            "   INTERRUPT 4u\n"
            "   RETURN R1, 1i\n"
            "\n"},
        {"local function f(a) return a == false end",
            "bb_bytecode_0:\n"
            "   %0 = LOAD_TAG R0\n"
            "   %1 = LOAD_INT R0\n"
            "   %2 = CMP_SPLIT_TVALUE %0, tboolean, %1, 0i, eq\n"
            "   STORE_TAG R1, tboolean\n"
            "   STORE_INT R1, %2\n"
            "   JUMP bb_bytecode_2\n"
            "\n"
            "bb_bytecode_1:\n"
            "   STORE_INT R1, 1i\n"
            "   STORE_TAG R1, tboolean\n"
            "   JUMP bb_bytecode_2\n"
            "\n"
            "bb_bytecode_2:\n"
            "   INTERRUPT 4u\n"
            "   RETURN R1, 1i\n"
            "\n"},
        {"local function f(a) return a ~= 3 end",
            "bb_bytecode_0:\n"
            "   %0 = LOAD_TAG R0\n"
            "   %1 = LOAD_DOUBLE R0\n"
            "   %2 = CMP_SPLIT_TVALUE %0, tnumber, %1, 3, not_eq\n"
            "   STORE_TAG R1, tboolean\n"
            "   STORE_INT R1, %2\n"
            "   JUMP bb_bytecode_2\n"
            "\n"
            "bb_bytecode_1:\n"
            "   STORE_INT R1, 1i\n"
            "   STORE_TAG R1, tboolean\n"
            "   JUMP bb_bytecode_2\n"
            "\n"
            "bb_bytecode_2:\n"
            "   INTERRUPT 4u\n"
            "   RETURN R1, 1i\n"
            "\n"},
        {"local function f(a) return a == 'x' end",
            "bb_bytecode_0:\n"
            "   %0 = LOAD_TAG R0\n"
            "   %1 = LOAD_POINTER R0\n"
            "   %2 = LOAD_POINTER K0 ('x')\n"
            "   %3 = CMP_SPLIT_TVALUE %0, tstring, %1, %2, eq\n"
            "   STORE_TAG R1, tboolean\n"
            "   STORE_INT R1, %3\n"
            "   JUMP bb_bytecode_2\n"
            "\n"
            "bb_bytecode_1:\n"
            "   STORE_INT R1, 1i\n"
            "   STORE_TAG R1, tboolean\n"
            "   JUMP bb_bytecode_2\n"
            "\n"
            "bb_bytecode_2:\n"
            "   INTERRUPT 4u\n"
            "   RETURN R1, 1i\n"
            "\n"},
    };

    // In the direct cases the block holding the load of true is still listed, although no jump
    // leads to it, because the computed boolean goes straight to the return block. For `a ~= b`
    // the numeric path uses not_eq, while the fallback has only an equality result and inverts it
    // as 1 - result, so 1 becomes 0.
    for (const Case& c : cases)
        EXPECT_EQ(listingOf(c.source), c.expected) << c.source;
}

// Pins how operand types select between a straight numeric or vector sequence, a guarded sequence
// with a generic fallback, and the generic call alone. When a fallback exists both paths store to
// the same register and meet in a later block, and when it doesn't the return follows in the same
// block.
TEST(IrArithmeticTranslation, Listings)
{
    // A failed check on an operand annotated with the expected type leaves through exit(0), while
    // an unannotated one goes to the fallback block. `a + b` with both typed number therefore has
    // no fallback, and with only a typed it has one that calls DO_ARITH.
    struct Case
    {
        // Small constant powers avoid the library call: `a ^ 2` is one multiplication, `a ^ 3` is
        // two and `a ^ 0.5` is a square root, while `a ^ 4` goes to INVOKE_LIBM. In `b = b + b`
        // the shared operand is tag-checked once, and no tag is stored because R1 already holds a
        // number.
        const char* source;
        // Number with vector depends on the operator. For `a * v` the number is widened to a
        // vector and multiplied, whereas `a + v` takes the numeric path, so its vector operand
        // fails the number check and ends in DO_ARITH. Unary minus passes its operand twice to
        // DO_ARITH, which takes two operands.
        const char* expected;
    } cases[] = {
        {"local function f(a: number, b: number) return a + b end",
            "bb_0:\n"
            "   %0 = LOAD_TAG R0\n"
            "   CHECK_TAG %0, tnumber, exit(entry)\n"
            "   %2 = LOAD_TAG R1\n"
            "   CHECK_TAG %2, tnumber, exit(entry)\n"
            "   JUMP bb_2\n"
            "\n"
            "bb_bytecode_1:\n"
            "   %6 = LOAD_TAG R0\n"
            "   CHECK_TAG %6, tnumber, exit(0)\n"
            "   %8 = LOAD_TAG R1\n"
            "   CHECK_TAG %8, tnumber, exit(0)\n"
            "   %10 = LOAD_DOUBLE R0\n"
            "   %11 = LOAD_DOUBLE R1\n"
            "   %12 = ADD_NUM %10, %11\n"
            "   STORE_DOUBLE R2, %12\n"
            "   STORE_TAG R2, tnumber\n"
            "   INTERRUPT 1u\n"
            "   RETURN R2, 1i\n"
            "\n"
            "bb_2:\n"
            "   JUMP bb_bytecode_1\n"
            "\n"},
        {"local function f(a: number, b) return a + b end",
            "bb_0:\n"
            "   %0 = LOAD_TAG R0\n"
            "   CHECK_TAG %0, tnumber, exit(entry)\n"
            "   JUMP bb_2\n"
            "\n"
            "bb_bytecode_1:\n"
            "   %4 = LOAD_TAG R0\n"
            "   CHECK_TAG %4, tnumber, exit(0)\n"
            "   %6 = LOAD_TAG R1\n"
            "   CHECK_TAG %6, tnumber, bb_fallback_3\n"
            "   %8 = LOAD_DOUBLE R0\n"
            "   %9 = LOAD_DOUBLE R1\n"
            "   %10 = ADD_NUM %8, %9\n"
            "   STORE_DOUBLE R2, %10\n"
            "   STORE_TAG R2, tnumber\n"
            "   JUMP bb_4\n"
            "\n"
            "bb_2:\n"
            "   JUMP bb_bytecode_1\n"
            "\n"
            "bb_fallback_3:\n"
            "   SET_SAVEDPC 1u\n"
            "   DO_ARITH R2, R0, R1, 8i\n"
            "   JUMP bb_4\n"
            "\n"
            "bb_4:\n"
            "   INTERRUPT 1u\n"
            "   RETURN R2, 1i\n"
            "\n"},
        {"local function f(a, b: number) b = b + b return b end",
            "bb_0:\n"
            "   %0 = LOAD_TAG R1\n"
            "   CHECK_TAG %0, tnumber, exit(entry)\n"
            "   JUMP bb_2\n"
            "\n"
            "bb_bytecode_1:\n"
            "   %4 = LOAD_TAG R1\n"
            "   CHECK_TAG %4, tnumber, exit(0)\n"
            "   %6 = LOAD_DOUBLE R1\n"
            "   %7 = LOAD_DOUBLE R1\n"
            "   %8 = ADD_NUM %6, %7\n"
            "   STORE_DOUBLE R1, %8\n"
            "   INTERRUPT 1u\n"
            "   RETURN R1, 1i\n"
            "\n"
            "bb_2:\n"
            "   JUMP bb_bytecode_1\n"
            "\n"},
        {"local function f(a: number) return a ^ 2 end",
            "bb_0:\n"
            "   %0 = LOAD_TAG R0\n"
            "   CHECK_TAG %0, tnumber, exit(entry)\n"
            "   JUMP bb_2\n"
            "\n"
            "bb_bytecode_1:\n"
            "   %4 = LOAD_TAG R0\n"
            "   CHECK_TAG %4, tnumber, exit(0)\n"
            "   %6 = LOAD_DOUBLE R0\n"
            "   %7 = MUL_NUM %6, %6\n"
            "   STORE_DOUBLE R1, %7\n"
            "   STORE_TAG R1, tnumber\n"
            "   INTERRUPT 1u\n"
            "   RETURN R1, 1i\n"
            "\n"
            "bb_2:\n"
            "   JUMP bb_bytecode_1\n"
            "\n"},
        {"local function f(a: number) return a ^ 0.5 end",
            "bb_0:\n"
            "   %0 = LOAD_TAG R0\n"
            "   CHECK_TAG %0, tnumber, exit(entry)\n"
            "   JUMP bb_2\n"
            "\n"
            "bb_bytecode_1:\n"
            "   %4 = LOAD_TAG R0\n"
            "   CHECK_TAG %4, tnumber, exit(0)\n"
            "   %6 = LOAD_DOUBLE R0\n"
            "   %7 = SQRT_NUM %6\n"
            "   STORE_DOUBLE R1, %7\n"
            "   STORE_TAG R1, tnumber\n"
            "   INTERRUPT 1u\n"
            "   RETURN R1, 1i\n"
            "\n"
            "bb_2:\n"
            "   JUMP bb_bytecode_1\n"
            "\n"},
        {"local function f(a: number) return a ^ 3 end",
            "bb_0:\n"
            "   %0 = LOAD_TAG R0\n"
            "   CHECK_TAG %0, tnumber, exit(entry)\n"
            "   JUMP bb_2\n"
            "\n"
            "bb_bytecode_1:\n"
            "   %4 = LOAD_TAG R0\n"
            "   CHECK_TAG %4, tnumber, exit(0)\n"
            "   %6 = LOAD_DOUBLE R0\n"
            "   %7 = MUL_NUM %6, %6\n"
            "   %8 = MUL_NUM %6, %7\n"
            "   STORE_DOUBLE R1, %8\n"
            "   STORE_TAG R1, tnumber\n"
            "   INTERRUPT 1u\n"
            "   RETURN R1, 1i\n"
            "\n"
            "bb_2:\n"
            "   JUMP bb_bytecode_1\n"
            "\n"},
        {"local function f(a: number) return a ^ 4 end",
            "bb_0:\n"
            "   %0 = LOAD_TAG R0\n"
            "   CHECK_TAG %0, tnumber, exit(entry)\n"
            "   JUMP bb_2\n"
            "\n"
            "bb_bytecode_1:\n"
            "   %4 = LOAD_TAG R0\n"
            "   CHECK_TAG %4, tnumber, exit(0)\n"
            "   %6 = LOAD_DOUBLE R0\n"
            "   %7 = INVOKE_LIBM 21u, %6, 4\n"
            "   STORE_DOUBLE R1, %7\n"
            "   STORE_TAG R1, tnumber\n"
            "   INTERRUPT 1u\n"
            "   RETURN R1, 1i\n"
            "\n"
            "bb_2:\n"
            "   JUMP bb_bytecode_1\n"
            "\n"},
        {"local function f(a) return 1 - a end",
            "bb_bytecode_0:\n"
            "   %0 = LOAD_TAG R0\n"
            "   CHECK_TAG %0, tnumber, bb_fallback_1\n"
            "   %2 = LOAD_DOUBLE R0\n"
            "   %3 = SUB_NUM 1, %2\n"
            "   STORE_DOUBLE R1, %3\n"
            "   STORE_TAG R1, tnumber\n"
            "   JUMP bb_2\n"
            "\n"
            "bb_fallback_1:\n"
            "   SET_SAVEDPC 1u\n"
            "   DO_ARITH R1, K0 (1), R0, 9i\n"
            "   JUMP bb_2\n"
            "\n"
            "bb_2:\n"
            "   INTERRUPT 1u\n"
            "   RETURN R1, 1i\n"
            "\n"},
        {"local function f(t: {number}) return #t end",
            "bb_0:\n"
            "   %0 = LOAD_TAG R0\n"
            "   CHECK_TAG %0, ttable, exit(entry)\n"
            "   JUMP bb_2\n"
            "\n"
            "bb_bytecode_1:\n"
            "   %4 = LOAD_TAG R0\n"
            "   CHECK_TAG %4, ttable, exit(0)\n"
            "   %6 = LOAD_POINTER R0\n"
            "   CHECK_NO_METATABLE %6, bb_fallback_3\n"
            "   %8 = TABLE_LEN %6\n"
            "   %9 = INT_TO_NUM %8\n"
            "   STORE_DOUBLE R1, %9\n"
            "   STORE_TAG R1, tnumber\n"
            "   JUMP bb_4\n"
            "\n"
            "bb_2:\n"
            "   JUMP bb_bytecode_1\n"
            "\n"
            "bb_fallback_3:\n"
            "   SET_SAVEDPC 1u\n"
            "   DO_LEN R1, R0\n"
            "   JUMP bb_4\n"
            "\n"
            "bb_4:\n"
            "   INTERRUPT 1u\n"
            "   RETURN R1, 1i\n"
            "\n"},
        {"local function f(a) return -a end",
            "bb_bytecode_0:\n"
            "   %0 = LOAD_TAG R0\n"
            "   CHECK_TAG %0, tnumber, bb_fallback_1\n"
            "   %2 = LOAD_DOUBLE R0\n"
            "   %3 = UNM_NUM %2\n"
            "   STORE_DOUBLE R1, %3\n"
            "   STORE_TAG R1, tnumber\n"
            "   JUMP bb_2\n"
            "\n"
            "bb_fallback_1:\n"
            "   SET_SAVEDPC 1u\n"
            "   DO_ARITH R1, R0, R0, 15i\n"
            "   JUMP bb_2\n"
            "\n"
            "bb_2:\n"
            "   INTERRUPT 1u\n"
            "   RETURN R1, 1i\n"
            "\n"},
        {"local function f(a: vector, b: vector) return a + b end",
            "bb_0:\n"
            "   %0 = LOAD_TAG R0\n"
            "   CHECK_TAG %0, tvector, exit(entry)\n"
            "   %2 = LOAD_TAG R1\n"
            "   CHECK_TAG %2, tvector, exit(entry)\n"
            "   JUMP bb_2\n"
            "\n"
            "bb_bytecode_1:\n"
            "   %6 = LOAD_TAG R0\n"
            "   CHECK_TAG %6, tvector, exit(0)\n"
            "   %8 = LOAD_TAG R1\n"
            "   CHECK_TAG %8, tvector, exit(0)\n"
            "   %10 = LOAD_TVALUE R0\n"
            "   %11 = LOAD_TVALUE R1\n"
            "   %12 = ADD_VEC %10, %11\n"
            "   %13 = TAG_VECTOR %12\n"
            "   STORE_TVALUE R2, %13\n"
            "   INTERRUPT 1u\n"
            "   RETURN R2, 1i\n"
            "\n"
            "bb_2:\n"
            "   JUMP bb_bytecode_1\n"
            "\n"},
        {"local function f(a: number, v: vector) return a + v end",
            "bb_0:\n"
            "   %0 = LOAD_TAG R0\n"
            "   CHECK_TAG %0, tnumber, exit(entry)\n"
            "   %2 = LOAD_TAG R1\n"
            "   CHECK_TAG %2, tvector, exit(entry)\n"
            "   JUMP bb_2\n"
            "\n"
            "bb_bytecode_1:\n"
            "   %6 = LOAD_TAG R0\n"
            "   CHECK_TAG %6, tnumber, exit(0)\n"
            "   %8 = LOAD_TAG R1\n"
            "   CHECK_TAG %8, tnumber, bb_fallback_3\n"
            "   %10 = LOAD_DOUBLE R0\n"
            "   %11 = LOAD_DOUBLE R1\n"
            "   %12 = ADD_NUM %10, %11\n"
            "   STORE_DOUBLE R2, %12\n"
            "   STORE_TAG R2, tnumber\n"
            "   JUMP bb_4\n"
            "\n"
            "bb_2:\n"
            "   JUMP bb_bytecode_1\n"
            "\n"
            "bb_fallback_3:\n"
            "   SET_SAVEDPC 1u\n"
            "   DO_ARITH R2, R0, R1, 8i\n"
            "   JUMP bb_4\n"
            "\n"
            "bb_4:\n"
            "   INTERRUPT 1u\n"
            "   RETURN R2, 1i\n"
            "\n"},
        {"local function f(p: Point) return -p end",
            "bb_0:\n"
            "   %0 = LOAD_TAG R0\n"
            "   CHECK_TAG %0, tuserdata, exit(entry)\n"
            "   JUMP bb_2\n"
            "\n"
            "bb_bytecode_1:\n"
            "   SET_SAVEDPC 1u\n"
            "   DO_ARITH R1, R0, R0, 15i\n"
            "   INTERRUPT 1u\n"
            "   RETURN R1, 1i\n"
            "\n"
            "bb_2:\n"
            "   JUMP bb_bytecode_1\n"
            "\n"},
        {"local function f(p: Point) return #p end",
            "bb_0:\n"
            "   %0 = LOAD_TAG R0\n"
            "   CHECK_TAG %0, tuserdata, exit(entry)\n"
            "   JUMP bb_2\n"
            "\n"
            "bb_bytecode_1:\n"
            "   SET_SAVEDPC 1u\n"
            "   DO_LEN R1, R0\n"
            "   INTERRUPT 1u\n"
            "   RETURN R1, 1i\n"
            "\n"
            "bb_2:\n"
            "   JUMP bb_bytecode_1\n"
            "\n"},
        {"local function f(a: number, v: vector) return a * v end",
            "bb_0:\n"
            "   %0 = LOAD_TAG R0\n"
            "   CHECK_TAG %0, tnumber, exit(entry)\n"
            "   %2 = LOAD_TAG R1\n"
            "   CHECK_TAG %2, tvector, exit(entry)\n"
            "   JUMP bb_2\n"
            "\n"
            "bb_bytecode_1:\n"
            "   %6 = LOAD_TAG R0\n"
            "   CHECK_TAG %6, tnumber, exit(0)\n"
            "   %8 = LOAD_TAG R1\n"
            "   CHECK_TAG %8, tvector, exit(0)\n"
            "   %10 = LOAD_DOUBLE R0\n"
            "   %11 = NUM_TO_FLOAT %10\n"
            "   %12 = FLOAT_TO_VEC %11\n"
            "   %13 = LOAD_TVALUE R1\n"
            "   %14 = MUL_VEC %12, %13\n"
            "   %15 = TAG_VECTOR %14\n"
            "   STORE_TVALUE R2, %15\n"
            "   INTERRUPT 1u\n"
            "   RETURN R2, 1i\n"
            "\n"
            "bb_2:\n"
            "   JUMP bb_bytecode_1\n"
            "\n"},
    };

    // The Point rows show what happens when no host hook handles the operator: DO_ARITH or DO_LEN
    // is emitted with no fast path. UserdataOperatorsGoToTheHostHook repeats `-p` and `#p` with a
    // hook installed.
    for (const Case& c : cases)
        EXPECT_EQ(listingOf(c.source), c.expected) << c.source;
}

// Builds the listing under a chosen flag value and puts the earlier value back, so the result
// doesn't depend on how the flag was set and later tests are unaffected.
std::string listingWithIntegerFlag(const char* source, bool on)
{
    // A reference, so the assignments below change the global flag itself and not a local copy.
    FValue<bool>& flag = FFlag::VornCodegenInteger3;
    bool saved = flag.value;
    // Has to be set before listingOf, since the flag is consulted while the IR is being built.
    flag.value = on;
    std::string text = listingOf(source);
    flag.value = saved;
    return text;
}

// Integer operands have a fast equality only with the integer flag on.
TEST(IrCompareTranslation, IntegerShortcutFollowsTheFlag)
{
    const char* source = "local function f(a: integer, b: integer) return a == b end";

    std::string on = listingWithIntegerFlag(source, true);
    // Searches for fragments and not a full listing, so unrelated changes in numbering don't break
    // the test. Both tags appear as constants because both operands have been checked before the
    // compare.
    EXPECT_NE(on.find("CMP_SPLIT_TVALUE tinteger, tinteger"), std::string::npos) << on;
    EXPECT_NE(on.find("LOAD_INT64 R1"), std::string::npos) << on;
    // With both parameters annotated as integer there is no untyped operand left to need a
    // fallback, so the generic compare must be absent altogether.
    EXPECT_EQ(on.find("CMP_ANY"), std::string::npos) << on;

    std::string off = listingWithIntegerFlag(source, false);
    // With the flag off the same source must lose the fast compare completely and rely on CMP_ANY
    // for its result.
    EXPECT_EQ(off.find("CMP_SPLIT_TVALUE"), std::string::npos) << off;
    EXPECT_NE(off.find("CMP_ANY"), std::string::npos) << off;
}

// Holds the arguments of the latest hook call together with a running count. The member order
// matters, because handleUserdataMetamethod fills it with a positional brace list.
struct RecordedMetamethod
{
    uint8_t lhsType = 0;
    uint8_t rhsType = 0;
    // Starts at -1, which isn't a register number, so an untouched record can be told from a call
    // that targeted R0.
    int resultReg = -1;
    HostMetamethod method = HostMetamethod::Add;
    int calls = 0;
};

// The hook's parameters leave no room for test data, so it reports through this shared object. The
// test clears it before each build and reads it afterwards.
RecordedMetamethod recorded;

// Stands in for a host that handles every operator. It emits no IR through the builder it is
// given, so any generic call found in the listing must have come from the translation itself.
bool handleUserdataMetamethod(IrBuilder&, uint8_t lhsType, uint8_t rhsType, int resultReg, IrOp, IrOp, HostMetamethod method, int)
{
    // The new record is built from the old count before it is assigned, so calls goes up by one
    // while the other fields are replaced.
    recorded = {lhsType, rhsType, resultReg, method, recorded.calls + 1};
    // Reports the operator as handled, which tells the translation not to emit its own generic
    // version.
    return true;
}

// Operations on host userdata are the host's to emit: when its hook handles one, nothing else is.
TEST(IrArithmeticTranslation, UserdataOperatorsGoToTheHostHook)
{
    struct Case
    {
        const char* source;
        // One binary operator, one unary operator and length are covered. In the Listings test the
        // last two go through different generic instructions, DO_ARITH and DO_LEN.
        HostMetamethod method;
    } cases[] = {
        {"local function f(p: Point, q: Point) return p * q end", HostMetamethod::Mul},
        {"local function f(p: Point) return -p end", HostMetamethod::Unm},
        {"local function f(p: Point) return #p end", HostMetamethod::Len},
    };

    for (const Case& c : cases)
    {
        // Supplies the proto that the builder reads below, so it has to stay alive until the build
        // is done. The type options are needed for the Point annotation to reach the translation
        // as a userdata type.
        LoadedFunction f(c.source, 0, typedOptions());
        HostIrHooks hooks;
        // Installed before the builder is constructed from these hooks, so that it is in place
        // when translation starts.
        hooks.translateUserdataMetamethod = handleUserdataMetamethod;
        IrBuilder build(hooks);
        // Without this reset the count would carry over between rows: the second row would see 2
        // calls, and a row whose hook never ran could pass on the method left by an earlier one.
        recorded = {};
        build.buildFunctionIr(f.proto);

        std::string text = toString(build.function, IncludeUseInfo::No);
        // Exactly one call is expected, as each source has a single operator. Zero would mean the
        // hook was bypassed, and two that the operator was offered twice.
        EXPECT_EQ(recorded.calls, 1) << c.source;
        EXPECT_EQ(recorded.method, c.method) << c.source;
        // Only the left type is checked, because it is the operand that all three rows share: `-p`
        // and `#p` have no separate right-hand value.
        EXPECT_TRUE(isUserdataBytecodeType(recorded.lhsType)) << c.source;
        // The prefix matches both DO_ARITH and DO_LEN, so one search rules out either generic
        // call.
        EXPECT_EQ(text.find("DO_"), std::string::npos) << c.source;
        // The saved position is written just ahead of a generic call, so it must disappear along
        // with the call when the host takes over.
        EXPECT_EQ(text.find("SET_SAVEDPC"), std::string::npos) << c.source;
    }
}

} // namespace
} // namespace CodeGen
} // namespace Vorn
