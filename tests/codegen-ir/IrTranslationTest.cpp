/*
 * Bytecode is turned into IR here and the printed listing is compared as exact text, so a changed
 * number, register or blank line fails a test. Two routes lead to a listing: instruction words put
 * together by hand go through HandProto, while source text is compiled by LoadedFunction and its
 * build.function is printed with use counts. The first route pins down single instructions and
 * their odd operands, the second whole calls and returns. One codegen flag is shared state: the
 * table relies on it being off, and the test that turns it on puts it back.
 */
#include "IrHandProto.h"
#include "Vorn/Test/LoadedFunction.h"

#include "Vorn/IrDump.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

VORN_FASTFLAG(VornCodegenInteger3)

namespace Vorn
{
namespace CodeGen
{
namespace
{

struct TranslationCase
{
    const char* name;
    // Auxiliary words stand here as plain numbers and take up a bytecode position of their own, so
    // the words after them count one higher: NEWTABLE at 0 with its auxiliary word at 1 puts the
    // return at 2, hence INTERRUPT 2u.
    std::vector<uint32_t> code;
    // The whole listing, including the blank line that closes each block.
    const char* expected;
};

// Value numbers count instructions that yield no value too. In the row of moves, %0 is a load and
// its store takes number 1, so the next load prints as %2.
TEST(IrTranslation, SimpleInstructions)
{
    // The second operand holds the count plus one, so 1 prints as 0i, no results. By the same
    // encoding the 0 in GETVARARGS and SETLIST below prints as -1i, an open count.
    const uint32_t ret = abc(VOP_RETURN, 0, 1, 0);

    // Some operands are encoded. LOADB with a skip of 2 goes from 0 to 0 + 1 + 2 = 3, so the two
    // LOADNILs leave no trace. The NEWTABLE operand 5 means a hash part of 1 << (5 - 1) = 16, and
    // 0 means none. The capture of unknown type emits nothing but still takes position 3, so the
    // return is at 4. In the last row NEWCLASSMEMBER at 6 becomes a jump to exit(6), which ends
    // the block, so the return after it is not translated.
    const TranslationCase cases[] = {
        {"LOADB without a skip", {abc(VOP_LOADB, 0, 1, 0), ret},
            "bb_bytecode_0:\n"
            "   STORE_INT R0, 1i\n"
            "   STORE_TAG R0, tboolean\n"
            "   INTERRUPT 1u\n"
            "   RETURN R0, 0i\n"
            "\n"},
        {"LOADB skipping two instructions", {abc(VOP_LOADB, 0, 0, 2), abc(VOP_LOADNIL, 1, 0, 0), abc(VOP_LOADNIL, 2, 0, 0), ret},
            "bb_bytecode_0:\n"
            "   STORE_INT R0, 0i\n"
            "   STORE_TAG R0, tboolean\n"
            "   JUMP bb_bytecode_1\n"
            "\n"
            "bb_bytecode_1:\n"
            "   INTERRUPT 3u\n"
            "   RETURN R0, 0i\n"
            "\n"},
        {"NEWTABLE without a hash part", {abc(VOP_NEWTABLE, 1, 0, 0), 3, ret},
            "bb_bytecode_0:\n"
            "   SET_SAVEDPC 1u\n"
            "   %1 = NEW_TABLE 3u, 0u\n"
            "   STORE_POINTER R1, %1\n"
            "   STORE_TAG R1, ttable\n"
            "   CHECK_GC\n"
            "   INTERRUPT 2u\n"
            "   RETURN R0, 0i\n"
            "\n"},
        {"NEWTABLE with a hash part of 16", {abc(VOP_NEWTABLE, 1, 5, 0), 0, ret},
            "bb_bytecode_0:\n"
            "   SET_SAVEDPC 1u\n"
            "   %1 = NEW_TABLE 0u, 16u\n"
            "   STORE_POINTER R1, %1\n"
            "   STORE_TAG R1, ttable\n"
            "   CHECK_GC\n"
            "   INTERRUPT 2u\n"
            "   RETURN R0, 0i\n"
            "\n"},
        {"NEWCLOSURE of a child without upvalues", {ad(VOP_NEWCLOSURE, 2, 0), ret},
            "bb_bytecode_0:\n"
            "   SET_SAVEDPC 1u\n"
            "   %1 = LOAD_ENV\n"
            "   %2 = NEWCLOSURE 0u, %1, 0u\n"
            "   STORE_POINTER R2, %2\n"
            "   STORE_TAG R2, tfunction\n"
            "   CHECK_GC\n"
            "   INTERRUPT 1u\n"
            "   RETURN R0, 0i\n"
            "\n"},
        {"CAPTURE of each type, an unknown one giving nothing",
            {abc(VOP_CAPTURE, VCAP_VAL, 1, 0), abc(VOP_CAPTURE, VCAP_REF, 2, 0), abc(VOP_CAPTURE, VCAP_UPVAL, 3, 0), abc(VOP_CAPTURE, 3, 4, 0), ret},
            "bb_bytecode_0:\n"
            "   CAPTURE R1, 0u\n"
            "   CAPTURE R2, 1u\n"
            "   CAPTURE U3, 0u\n"
            "   INTERRUPT 4u\n"
            "   RETURN R0, 0i\n"
            "\n"},
        {"LOADK of an integer copies the whole value", {ad(VOP_LOADK, 1, 0), ret},
            "bb_bytecode_0:\n"
            "   %0 = LOAD_TVALUE K0, 0i, tinteger\n"
            "   STORE_TVALUE R1, %0\n"
            "   INTERRUPT 1u\n"
            "   RETURN R0, 0i\n"
            "\n"},
        {"moves, upvalues and logic",
            {abc(VOP_MOVE, 1, 0, 0), abc(VOP_GETUPVAL, 2, 1, 0), abc(VOP_SETUPVAL, 2, 0, 0), abc(VOP_NOT, 3, 1, 0), abc(VOP_AND, 4, 1, 2),
                abc(VOP_ORK, 4, 1, 0), abc(VOP_CLOSEUPVALS, 1, 0, 0), ret},
            "bb_bytecode_0:\n"
            "   %0 = LOAD_TVALUE R0\n"
            "   STORE_TVALUE R1, %0\n"
            "   %2 = GET_UPVALUE U1\n"
            "   STORE_TVALUE R2, %2\n"
            "   %4 = LOAD_TVALUE R2\n"
            "   SET_UPVALUE U0, %4, undef\n"
            "   %6 = LOAD_TAG R1\n"
            "   %7 = LOAD_INT R1\n"
            "   %8 = NOT_ANY %6, %7\n"
            "   STORE_INT R3, %8\n"
            "   STORE_TAG R3, tboolean\n"
            "   %11 = LOAD_TVALUE R1\n"
            "   %12 = LOAD_TVALUE R2\n"
            "   %13 = SELECT_IF_TRUTHY %11, %12, %11\n"
            "   STORE_TVALUE R4, %13\n"
            "   %15 = LOAD_TVALUE R1\n"
            "   %16 = LOAD_TVALUE K0\n"
            "   %17 = SELECT_IF_TRUTHY %15, %15, %16\n"
            "   STORE_TVALUE R4, %17\n"
            "   CLOSE_UPVALS R1\n"
            "   INTERRUPT 7u\n"
            "   RETURN R0, 0i\n"
            "\n"},
        {"concatenation, varargs, lists and what the VM keeps",
            {abc(VOP_CONCAT, 0, 1, 3), abc(VOP_GETVARARGS, 1, 0, 0), abc(VOP_SETLIST, 0, 1, 0), 1, ad(VOP_DUPCLOSURE, 2, 0),
                abc(VOP_COVERAGE, 0, 0, 0), abc(VOP_NEWCLASSMEMBER, 0, 0, 0), ret},
            "bb_bytecode_0:\n"
            "   SET_SAVEDPC 1u\n"
            "   CONCAT R1, 3u\n"
            "   %2 = LOAD_TVALUE R1\n"
            "   STORE_TVALUE R0, %2\n"
            "   CHECK_GC\n"
            "   FALLBACK_GETVARARGS 1u, R1, -1i\n"
            "   SETLIST 2u, R0, R1, -1i, 1u, undef\n"
            "   FALLBACK_DUPCLOSURE 4u, R2, K0\n"
            "   COVERAGE 5u\n"
            "   JUMP exit(6)\n"
            "\n"},
    };

    for (const TranslationCase& c : cases)
    {
        // A new prototype for each row makes block and value numbers start from zero again.
        HandProto hand(c.code);
        EXPECT_EQ(hand.listing(), c.expected) << c.name;
    }
}

// The bytecode is the same as in the table's integer LOADK row, but with the flag on the constant
// is written straight into the register as payload and tag, with no load in between.
TEST(IrTranslation, IntegerConstantsStoreInt64WithTheFlag)
{
    FValue<bool>& flag = FFlag::VornCodegenInteger3;
    // Kept so that the flag can be put back; the LOADK row of the table above expects the listing
    // made without it.
    bool saved = flag.value;
    flag.value = true;

    HandProto hand({ad(VOP_LOADK, 1, 0), abc(VOP_RETURN, 0, 1, 0)});
    // The text is taken while the flag is still on, so the comparison can wait until the flag has
    // its old value again.
    std::string result = hand.listing();
    flag.value = saved;

    EXPECT_EQ(result,
        "bb_bytecode_0:\n"
        "   STORE_INT64 R1, -5i\n"
        "   STORE_TAG R1, tinteger\n"
        "   INTERRUPT 1u\n"
        "   RETURN R0, 0i\n"
        "\n");
}

// Use counts and columns as the listing prints them: every call into the VM after SET_SAVEDPC of
// the next instruction, calls and returns after INTERRUPT of their own.
TEST(IrTranslation, CallAndMultipleReturnListings)
{
    // f and x sit in R0 and R1 and are copied to R2 and R3, with the number 2 in R4, because a
    // call wants the function and its arguments in a row. The call is at bytecode 5, so its
    // INTERRUPT says 5u and the saved pc is 6u, the next instruction. lastUse prints %0 even for
    // %2, which %3 reads, since last uses have not been worked out at this stage.
    LoadedFunction call("local f, x = ... f(x, 2)");
    EXPECT_EQ(toString(call.build.function, IncludeUseInfo::Yes),
        "bb_bytecode_0:                                              ; useCount: 0\n"
        "   FALLBACK_PREPVARARGS 0u, 0i                               ; %0\n"
        "   FALLBACK_GETVARARGS 1u, R0, 2i                            ; %1\n"
        "   %2 = LOAD_TVALUE R0                                       ; useCount: 1, lastUse: %0\n"
        "   STORE_TVALUE R2, %2                                       ; %3\n"
        "   %4 = LOAD_TVALUE R1                                       ; useCount: 1, lastUse: %0\n"
        "   STORE_TVALUE R3, %4                                       ; %5\n"
        "   STORE_DOUBLE R4, 2                                        ; %6\n"
        "   STORE_TAG R4, tnumber                                     ; %7\n"
        "   INTERRUPT 5u                                              ; %8\n"
        "   SET_SAVEDPC 6u                                            ; %9\n"
        "   CALL R2, 2i, 0i                                           ; %10\n"
        "   INTERRUPT 6u                                              ; %11\n"
        "   RETURN R0, 0i                                             ; %12\n"
        "\n");

    // The returned values are gathered in R2 to R4, which gives RETURN R2, 3i. The string
    // constant's tag is known at translation, so its load names tstring, while the loads from
    // registers carry no tag. Unlike the call above, the return has no SET_SAVEDPC.
    LoadedFunction values("local a, b = ... return a, b, 'text'");
    EXPECT_EQ(toString(values.build.function, IncludeUseInfo::Yes),
        "bb_bytecode_0:                                              ; useCount: 0\n"
        "   FALLBACK_PREPVARARGS 0u, 0i                               ; %0\n"
        "   FALLBACK_GETVARARGS 1u, R0, 2i                            ; %1\n"
        "   %2 = LOAD_TVALUE R0                                       ; useCount: 1, lastUse: %0\n"
        "   STORE_TVALUE R2, %2                                       ; %3\n"
        "   %4 = LOAD_TVALUE R1                                       ; useCount: 1, lastUse: %0\n"
        "   STORE_TVALUE R3, %4                                       ; %5\n"
        "   %6 = LOAD_TVALUE K0 ('text'), 0i, tstring                 ; useCount: 1, lastUse: %0\n"
        "   STORE_TVALUE R4, %6                                       ; %7\n"
        "   INTERRUPT 5u                                              ; %8\n"
        "   RETURN R2, 3i                                             ; %9\n"
        "\n");
}

} // namespace
} // namespace CodeGen
} // namespace Vorn
