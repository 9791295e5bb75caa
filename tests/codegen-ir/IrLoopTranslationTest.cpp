/*
 * Pins the IR that loop bytecode is translated to. Most cases compile a short source text and
 * compare the complete listing; the last test feeds instructions encoded by hand, to reach loop
 * shapes chosen one instruction at a time. Numeric loops hold limit, step and index in three
 * registers in a row, and the tests follow how the step decides the form of the entry test and of
 * the test at the loop's end. Generic loops are followed through their inline path and the
 * fallback blocks that hand over to the VM.
 */
#include "IrHandProto.h"
#include "Vorn/Test/LoadedFunction.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace Vorn
{
namespace CodeGen
{
namespace
{

// A constant step fixes the direction of the loop test at translation time, a step computed at
// run time is guarded and tested by JUMP_FORN_LOOP_COND; loops over ipairs and pairs walk the
// table inline behind a check of the safe environment, any other generic loop calls its generator
// through the VM.
TEST(IrLoopTranslation, Listings)
{
    // With step 1 the loop is left at entry when index <= limit does not hold, and repeated while
    // it does: for n = 3 the index runs 1, 2, 3 and stops at 4. With step -1 the operands are
    // swapped, so the test reads limit <= index. The entry test uses not_le and not gt, so a NaN
    // limit skips the body.
    struct Case
    {
        // The loop registers' tags are checked once at entry and not again at the loop's end. A
        // constant step needs no tag check, while a step from a variable gets one, as the
        // CHECK_TAG on R3 in the third case shows.
        const char* source;
        // Picks the function by its position among the children of the chunk; 0 is the first one
        // declared.
        int child;
        // In the ipairs case R4 holds the next zero-based position. It starts at 0, and each round
        // reads that element, stores position + 1 back and gives the same number to R5 as the
        // visible index. Reaching the array size or a nil element leaves for bb_6. The walk is
        // entered only if the state is a table and the control value is the number 0; anything
        // else goes to the fallback block.
        const char* expected;
    } cases[] = {
        {"local function f(n) local s = 0 for i = 1, n do s = s + i end return s end", 0,
            "bb_bytecode_0:\n"
            "   STORE_DOUBLE R1, 0\n"
            "   STORE_TAG R1, tnumber\n"
            "   STORE_DOUBLE R4, 1\n"
            "   STORE_TAG R4, tnumber\n"
            "   %4 = LOAD_TVALUE R0\n"
            "   STORE_TVALUE R2, %4\n"
            "   STORE_DOUBLE R3, 1\n"
            "   STORE_TAG R3, tnumber\n"
            "   %8 = LOAD_TAG R2\n"
            "   CHECK_TAG %8, tnumber, exit(4)\n"
            "   %10 = LOAD_TAG R4\n"
            "   CHECK_TAG %10, tnumber, exit(4)\n"
            "   %12 = LOAD_DOUBLE R2\n"
            "   %13 = LOAD_DOUBLE R4\n"
            "   JUMP_CMP_NUM %13, %12, not_le, bb_bytecode_2, bb_bytecode_1\n"
            "\n"
            "bb_bytecode_1:\n"
            "   INTERRUPT 5u\n"
            "   %16 = LOAD_TAG R1\n"
            "   CHECK_TAG %16, tnumber, exit(5)\n"
            "   %18 = LOAD_TAG R4\n"
            "   CHECK_TAG %18, tnumber, exit(5)\n"
            "   %20 = LOAD_DOUBLE R1\n"
            "   %21 = LOAD_DOUBLE R4\n"
            "   %22 = ADD_NUM %20, %21\n"
            "   STORE_DOUBLE R1, %22\n"
            "   %24 = LOAD_DOUBLE R2\n"
            "   %25 = LOAD_DOUBLE R4\n"
            "   %26 = ADD_NUM %25, 1\n"
            "   STORE_DOUBLE R4, %26\n"
            "   JUMP_CMP_NUM %26, %24, le, bb_bytecode_1, bb_bytecode_2\n"
            "\n"
            "bb_bytecode_2:\n"
            "   INTERRUPT 7u\n"
            "   RETURN R1, 1i\n"
            "\n"},
        {"local function f(n) for i = n, 1, -1 do end end", 0,
            "bb_bytecode_0:\n"
            "   %0 = LOAD_TVALUE R0\n"
            "   STORE_TVALUE R3, %0\n"
            "   STORE_DOUBLE R1, 1\n"
            "   STORE_TAG R1, tnumber\n"
            "   STORE_DOUBLE R2, -1\n"
            "   STORE_TAG R2, tnumber\n"
            "   %6 = LOAD_TAG R1\n"
            "   CHECK_TAG %6, tnumber, exit(3)\n"
            "   %8 = LOAD_TAG R3\n"
            "   CHECK_TAG %8, tnumber, exit(3)\n"
            "   %10 = LOAD_DOUBLE R1\n"
            "   %11 = LOAD_DOUBLE R3\n"
            "   JUMP_CMP_NUM %10, %11, not_le, bb_bytecode_2, bb_bytecode_1\n"
            "\n"
            "bb_bytecode_1:\n"
            "   INTERRUPT 4u\n"
            "   %14 = LOAD_DOUBLE R1\n"
            "   %15 = LOAD_DOUBLE R3\n"
            "   %16 = ADD_NUM %15, -1\n"
            "   STORE_DOUBLE R3, %16\n"
            "   JUMP_CMP_NUM %14, %16, le, bb_bytecode_1, bb_bytecode_2\n"
            "\n"
            "bb_bytecode_2:\n"
            "   INTERRUPT 5u\n"
            "   RETURN R0, 0i\n"
            "\n"},
        {"local function f(n, k) for i = 1, n, k do end end", 0,
            "bb_bytecode_0:\n"
            "   STORE_DOUBLE R4, 1\n"
            "   STORE_TAG R4, tnumber\n"
            "   %2 = LOAD_TVALUE R0\n"
            "   STORE_TVALUE R2, %2\n"
            "   %4 = LOAD_TVALUE R1\n"
            "   STORE_TVALUE R3, %4\n"
            "   %6 = LOAD_TAG R2\n"
            "   CHECK_TAG %6, tnumber, exit(3)\n"
            "   %8 = LOAD_TAG R4\n"
            "   CHECK_TAG %8, tnumber, exit(3)\n"
            "   %10 = LOAD_DOUBLE R2\n"
            "   %11 = LOAD_DOUBLE R4\n"
            "   %12 = LOAD_TAG R3\n"
            "   CHECK_TAG %12, tnumber, exit(3)\n"
            "   %14 = LOAD_DOUBLE R3\n"
            "   JUMP_FORN_LOOP_COND %11, %10, %14, bb_bytecode_1, bb_bytecode_2\n"
            "\n"
            "bb_bytecode_1:\n"
            "   INTERRUPT 4u\n"
            "   %17 = LOAD_DOUBLE R2\n"
            "   %18 = LOAD_DOUBLE R3\n"
            "   %19 = LOAD_DOUBLE R4\n"
            "   %20 = ADD_NUM %19, %18\n"
            "   STORE_DOUBLE R4, %20\n"
            "   JUMP_FORN_LOOP_COND %20, %17, %18, bb_bytecode_1, bb_bytecode_2\n"
            "\n"
            "bb_bytecode_2:\n"
            "   INTERRUPT 5u\n"
            "   RETURN R0, 0i\n"
            "\n"},
        {"local function f(t) local s = 0 for _, v in ipairs(t) do s = s + v end return s end", 0,
            "bb_bytecode_0:\n"
            "   implicit CHECK_SAFE_ENV exit(0)\n"
            "   STORE_DOUBLE R1, 0\n"
            "   STORE_TAG R1, tnumber\n"
            "   CHECK_SAFE_ENV exit(1)\n"
            "   GET_CACHED_IMPORT R2, K1 (nil), 1073741824u ('ipairs'), 2u\n"
            "   %4 = LOAD_TVALUE R0\n"
            "   STORE_TVALUE R3, %4\n"
            "   INTERRUPT 4u\n"
            "   SET_SAVEDPC 5u\n"
            "   CALL R2, 1i, 3i\n"
            "   CHECK_SAFE_ENV exit(5)\n"
            "   %10 = LOAD_TAG R3\n"
            "   CHECK_TAG %10, ttable, bb_fallback_3\n"
            "   %12 = LOAD_TAG R4\n"
            "   CHECK_TAG %12, tnumber, bb_fallback_3\n"
            "   %14 = LOAD_DOUBLE R4\n"
            "   JUMP_CMP_NUM %14, 0, not_eq, bb_fallback_3, bb_4\n"
            "\n"
            "bb_bytecode_1:\n"
            "   %22 = LOAD_TAG R1\n"
            "   CHECK_TAG %22, tnumber, exit(6)\n"
            "   %24 = LOAD_TAG R6\n"
            "   CHECK_TAG %24, tnumber, bb_fallback_5\n"
            "   %26 = LOAD_DOUBLE R1\n"
            "   %27 = LOAD_DOUBLE R6\n"
            "   %28 = ADD_NUM %26, %27\n"
            "   STORE_DOUBLE R1, %28\n"
            "   JUMP bb_bytecode_2\n"
            "\n"
            "bb_bytecode_2:\n"
            "   INTERRUPT 7u\n"
            "   %35 = LOAD_TAG R2\n"
            "   CHECK_TAG %35, tnil, bb_fallback_7\n"
            "   %37 = LOAD_POINTER R3\n"
            "   %38 = LOAD_INT R4\n"
            "   %39 = GET_ARR_ADDR %37, %38\n"
            "   CHECK_ARRAY_SIZE %37, %38, bb_6\n"
            "   %41 = LOAD_TAG %39\n"
            "   JUMP_EQ_TAG %41, tnil, bb_6, bb_8\n"
            "\n"
            "bb_fallback_3:\n"
            "   FORGPREP_XNEXT_FALLBACK 5u, R2, bb_bytecode_2\n"
            "\n"
            "bb_4:\n"
            "   STORE_TAG R2, tnil\n"
            "   STORE_POINTER R4, 0i\n"
            "   STORE_EXTRA R4, 128i\n"
            "   STORE_TAG R4, tlightuserdata\n"
            "   JUMP bb_bytecode_2\n"
            "\n"
            "bb_fallback_5:\n"
            "   SET_SAVEDPC 7u\n"
            "   DO_ARITH R1, R1, R6, 8i\n"
            "   JUMP bb_bytecode_2\n"
            "\n"
            "bb_6:\n"
            "   INTERRUPT 9u\n"
            "   RETURN R1, 1i\n"
            "\n"
            "bb_fallback_7:\n"
            "   SET_SAVEDPC 8u\n"
            "   FORGLOOP_FALLBACK R2, -2147483646i, bb_bytecode_1, bb_6\n"
            "\n"
            "bb_8:\n"
            "   %43 = ADD_INT %38, 1i\n"
            "   STORE_INT R4, %43\n"
            "   %45 = INT_TO_NUM %43\n"
            "   STORE_DOUBLE R5, %45\n"
            "   STORE_TAG R5, tnumber\n"
            "   %48 = LOAD_TVALUE %39\n"
            "   STORE_TVALUE R6, %48\n"
            "   JUMP bb_bytecode_1\n"
            "\n"},
        {"local function f(t) for k, v in pairs(t) do end end", 0,
            "bb_bytecode_0:\n"
            "   implicit CHECK_SAFE_ENV exit(0)\n"
            "   CHECK_SAFE_ENV exit(0)\n"
            "   GET_CACHED_IMPORT R1, K1 (nil), 1073741824u ('pairs'), 1u\n"
            "   %2 = LOAD_TVALUE R0\n"
            "   STORE_TVALUE R2, %2\n"
            "   INTERRUPT 3u\n"
            "   SET_SAVEDPC 4u\n"
            "   CALL R1, 1i, 3i\n"
            "   CHECK_SAFE_ENV exit(4)\n"
            "   %8 = LOAD_TAG R2\n"
            "   CHECK_TAG %8, ttable, bb_fallback_2\n"
            "   %10 = LOAD_TAG R3\n"
            "   CHECK_TAG %10, tnil, bb_fallback_2\n"
            "   STORE_TAG R1, tnil\n"
            "   STORE_POINTER R3, 0i\n"
            "   STORE_EXTRA R3, 128i\n"
            "   STORE_TAG R3, tlightuserdata\n"
            "   JUMP bb_bytecode_1\n"
            "\n"
            "bb_bytecode_1:\n"
            "   INTERRUPT 5u\n"
            "   %19 = LOAD_TAG R1\n"
            "   CHECK_TAG %19, tnil, bb_fallback_4\n"
            "   FORGLOOP R1, 2i, bb_bytecode_1, bb_3\n"
            "\n"
            "bb_fallback_2:\n"
            "   FORGPREP_XNEXT_FALLBACK 4u, R1, bb_bytecode_1\n"
            "\n"
            "bb_3:\n"
            "   INTERRUPT 7u\n"
            "   RETURN R0, 0i\n"
            "\n"
            "bb_fallback_4:\n"
            "   SET_SAVEDPC 6u\n"
            "   FORGLOOP_FALLBACK R1, 2i, bb_bytecode_1, bb_3\n"
            "\n"},
        {"local function f(g) for k in g do end end", 0,
            "bb_bytecode_0:\n"
            "   %0 = LOAD_TVALUE R0\n"
            "   STORE_TVALUE R1, %0\n"
            "   STORE_TAG R2, tnil\n"
            "   STORE_TAG R3, tnil\n"
            "   FALLBACK_FORGPREP 3u, R1, bb_bytecode_1\n"
            "\n"
            "bb_bytecode_1:\n"
            "   INTERRUPT 4u\n"
            "   %6 = LOAD_TAG R1\n"
            "   CHECK_TAG %6, tnil, bb_fallback_3\n"
            "   FORGLOOP R1, 1i, bb_bytecode_1, bb_2\n"
            "\n"
            "bb_2:\n"
            "   INTERRUPT 6u\n"
            "   RETURN R0, 0i\n"
            "\n"
            "bb_fallback_3:\n"
            "   SET_SAVEDPC 5u\n"
            "   FORGLOOP_FALLBACK R1, 1i, bb_bytecode_1, bb_2\n"
            "\n"},

    };

    // The comparison covers the whole text, so a change in instruction numbering or block order
    // fails a case even when the loop still behaves the same. A nil in the first loop register
    // marks the inline walk: the loop tests it each round and takes the fallback when it finds
    // anything else, which is how a generator function gets called in the last case.
    for (const Case& c : cases)
        EXPECT_EQ(listingOf(c.source, c.child), c.expected) << c.source;
}

// Counts occurrences that do not overlap, moving on by the length of the part after each hit. The
// part must not be empty, as the search would then stay at the same position forever.
size_t count(const std::string& text, const std::string& part)
{
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++n;
    return n;
}

// Each loop instruction uses the step of its own loop, also when loops nest; the constant step's
// register stays read for the interpreter (MARK_USED has no line in the listing).
TEST(IrLoopTranslation, NestedLoopsKeepTheirOwnStep)
{
    // The outer loop uses R2 to R4 with its step k known only at run time, the inner one R5 to R7
    // with the constant step -1. The inner loop ends first, so the translator has to go back to
    // the outer step afterwards; if it kept the last one, the outer loop would count down by 1.
    LoadedFunction f("local function f(n, k) for i = 1, n, k do for j = n, 1, -1 do end end end", 0, typedOptions());
    std::string text = toString(f.build.function, IncludeUseInfo::No);

    // Each loop tests twice, once at entry and once at its end, so each form appears twice.
    EXPECT_EQ(count(text, "JUMP_FORN_LOOP_COND"), 2u) << text;
    EXPECT_EQ(count(text, "JUMP_CMP_NUM"), 2u) << text;
    // The inner loop adds its step as a constant, while the outer one adds the value loaded from
    // its step register just before the index. The value numbers depend on all instructions before
    // them and shift when the translation of the loop entry changes.
    EXPECT_EQ(count(text, "ADD_NUM %32, -1\n"), 1u) << text;
    EXPECT_EQ(count(text, "ADD_NUM %39, %38\n"), 1u) << text;

    std::vector<IrOp> markedUsed;
    for (const IrInst& inst : f.build.function.instructions)
        if (inst.cmd == IrCmd::MARK_USED)
            markedUsed.push_back(inst.ops[0]);
    // R6 is the inner step. The listing's instructions no longer read it, so without the mark its
    // store could look unneeded, although the interpreter still needs the register after an exit.
    // The outer step is loaded by the loop itself and gets no mark.
    EXPECT_EQ(markedUsed, std::vector<IrOp>{f.build.vmReg(6)});
}

// limit R0, step R1, index R2; the body runs from 4 to 5 and FORNLOOP at 6 jumps back to 4 or 5.
TEST(IrLoopTranslation, InterruptAndStepFromTheCodeBeforeTheLoop)
{
    // The step is 1 in all cases; what varies is whether its LOADN comes directly before FORNPREP,
    // and where the loop jumps back to.
    struct Case
    {
        const char* name;
        bool stepLoadedLast;
        int loopTarget;
        bool loopInterrupt;
    } cases[] = {
        {"back to the body start", true, 4, false},
        {"back into the body", true, 5, true},
        {"step loaded before the index", false, 4, false},
    };

    for (const Case& c : cases)
    {
        uint32_t step = ad(VOP_LOADN, 1, 1);
        uint32_t index = ad(VOP_LOADN, 2, 1);
        // The entry jump at 3 has D = 3 and leads to 3 + 1 + 3 = 7, the RETURN. FORNLOOP at 6
        // counts from 7, hence the subtraction: target 4 gives D = -3. The object is built in
        // place and not copied, because its prototype points into its own members.
        HandProto hand({ad(VOP_LOADN, 0, 3), c.stepLoadedLast ? index : step, c.stepLoadedLast ? step : index, ad(VOP_FORNPREP, 0, 3),
            abc(VOP_LOADNIL, 3, 0, 0), abc(VOP_LOADNIL, 4, 0, 0), ad(VOP_FORNLOOP, 0, c.loopTarget - 7), abc(VOP_RETURN, 0, 1, 0)});
        std::string text = hand.listing();

        // The block at the start of the body carries an interrupt in all cases.
        EXPECT_EQ(count(text, "INTERRUPT 4u"), 1u) << c.name << "\n" << text;
        // A jump back to 5 passes by the interrupt at 4, so the loop instruction has to bring its
        // own; otherwise the loop could run without ever being interruptible. With the jump to 4 a
        // second one would only cost time.
        EXPECT_EQ(count(text, "INTERRUPT 6u"), c.loopInterrupt ? 1u : 0u) << c.name << "\n" << text;
        // When the index is loaded in between, the step is treated as unknown although it is still
        // the constant 1, and both the entry and the end of the loop use the run-time test.
        EXPECT_EQ(count(text, "JUMP_FORN_LOOP_COND"), c.stepLoadedLast ? 0u : 2u) << c.name << "\n" << text;
    }
}

} // namespace
} // namespace CodeGen
} // namespace Vorn
