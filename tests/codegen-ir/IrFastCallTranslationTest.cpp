/*
 * Pins the IR built for fast calls, where a FASTCALL instruction precedes the ordinary call it can
 * replace. Most tests assemble bytecode words by hand, build the IR from them and compare the
 * listing, the MARK_DEAD ranges or parts of the text; the last one goes through the compiler.
 * Three outcomes appear: a complete translation that drops the ordinary call, a translation that
 * keeps it in a fallback block, and a declined builtin that invokes the generic fast function and
 * falls back when its result check fails.
 */
#include "../common/ScopedFlag.h"
#include "BytecodeFixture.h"
#include "Vorn/Test/LoadedFunction.h"
#include "Vorn/Test/IrVerifier.h"

#include "Vorn/IrBuilder.h"
#include "Vorn/IrDump.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

// The tests below switch both flags, and each changes what the builder emits.
VORN_FASTFLAG(VornCodegenBuilinDeadRange)
VORN_FASTFLAG(VornCodegenInteger3)

namespace Vorn
{
namespace CodeGen
{
namespace
{

// The ordinary call after a fast call: the callee in R1 (an upvalue stands in for the import),
// the arguments from R2.
uint32_t callR1(int nparams, int nresults)
{
    // CALL stores both counts plus one, which leaves zero to mean open: callR1(1, -1) encodes 2
    // and 0, one argument and all results.
    return insnABC(VOP_CALL, 1, nparams + 1, nresults + 1);
}

// Builds the IR of hand-made code whose constant K0 is given.
struct FastCallFunction
{
    FastCallFunction(std::vector<uint32_t> code, lua_TValue k0)
    {
        fixture.code = std::move(code);
        fixture.constants.push_back(k0);
        // Translation runs here, inside the constructor. The code and constants must be in the
        // fixture already, and any flag a test wants must be set before the object is made.
        build.buildFunctionIr(fixture.get());
    }

    std::string listing()
    {
        return toString(build.function, IncludeUseInfo::No);
    }

    // The first register of each MARK_DEAD range, in order.
    std::vector<uint32_t> deadFrom() const
    {
        std::vector<uint32_t> first;
        for (const IrInst& inst : build.function.instructions)
        {
            if (inst.cmd == IrCmd::MARK_DEAD)
                first.push_back(inst.ops[0].index);
        }
        return first;
    }

    ProtoFixture fixture;
    // Has to stay above build, whose initializer uses it.
    HostIrHooks hooks;
    IrBuilder build{hooks};
};

// The tag and the union member have to agree: a number is stored in value.n and an integer in
// value.l, with the other fields left at zero.
lua_TValue numberConstant(double value)
{
    lua_TValue k{};
    k.tt = LUA_TNUMBER;
    k.value.n = value;
    return k;
}

lua_TValue integerConstant(long long value)
{
    lua_TValue k{};
    k.tt = LUA_TINTEGER;
    k.value.l = value;
    return k;
}

// f(R0, K0) of builtin bfid through FASTCALL2K, its result returned.
std::vector<uint32_t> callWithConstant(int bfid)
{
    // The jump operand counts from the word after the FASTCALL and leads to the CALL: 0 + 1 + 4 =
    // 5, so a skipped call resumes at 6. Word 1 is the extra word holding the constant index 0.
    // Words 2 to 4 prepare the ordinary call by copying R0 to R2, K0 to R3 and the callee to R1.
    return {insnABC(VOP_FASTCALL2K, bfid, 0, 4), 0, insnABC(VOP_MOVE, 2, 0, 0), insnAD(VOP_LOADK, 3, 0), insnABC(VOP_GETUPVAL, 1, 0, 0), callR1(2, 1),
        insnABC(VOP_RETURN, 1, 2, 0)};
}

// Guards of a translated builtin leave through the first instruction of the ordinary sequence, so
// the interpreter then performs the real call: exit(2) after a FASTCALL with an extra word,
// exit(1) after FASTCALL1 at position 0. In the open-argument case the FASTCALL stands at 1, which
// again gives exit(2).
TEST(IrFastCallTranslation, Listings)
{
    struct Case
    {
        const char* name;
        // In the clamp case the extra word packs two registers, 4 in the low byte and 5 in the
        // next one. In the open-argument case the 0 in CALL means that the arguments run up to the
        // stack top, and it reaches INVOKE_FASTCALL as -1i.
        std::vector<uint32_t> code;
        // Blocks are listed by index and not by the order in which they were filled. That is why
        // the clamp fallback shows %17 to %23 ahead of bb_2 with %10 to %12. It is entered when
        // the lower limit in R4 is not less than or equal to the upper one in R5.
        const char* expected;
    } cases[] = {
        {"a complete translation skips the ordinary call and gets the constant as a double", callWithConstant(VBF_MATH_MAX),
            "bb_bytecode_0:\n"
            "   implicit CHECK_SAFE_ENV exit(0)\n"
            "   CHECK_SAFE_ENV exit(2)\n"
            "   %1 = LOAD_TAG R0\n"
            "   CHECK_TAG %1, tnumber, exit(2)\n"
            "   %3 = LOAD_DOUBLE R0\n"
            "   %4 = MAX_NUM 2.5, %3\n"
            "   STORE_DOUBLE R1, %4\n"
            "   STORE_TAG R1, tnumber\n"
            "   INTERRUPT 6u\n"
            "   RETURN R1, 1i\n"
            "\n"},
        {"a declined builtin calls the fast function with the VM constant, the ordinary call as fallback", callWithConstant(VBF_RAWGET),
            "bb_bytecode_0:\n"
            "   implicit CHECK_SAFE_ENV exit(0)\n"
            "   CHECK_SAFE_ENV exit(2)\n"
            "   SET_SAVEDPC 2u\n"
            "   %2 = INVOKE_FASTCALL 50u, R1, R0, K0 (2.5), undef, 2i, 1i\n"
            "   CHECK_FASTCALL_RES %2, bb_fallback_1\n"
            "   JUMP bb_2\n"
            "\n"
            "bb_fallback_1:\n"
            "   %5 = LOAD_TVALUE R0\n"
            "   STORE_TVALUE R2, %5\n"
            "   STORE_DOUBLE R3, 2.5\n"
            "   STORE_TAG R3, tnumber\n"
            "   %9 = GET_UPVALUE U0\n"
            "   STORE_TVALUE R1, %9\n"
            "   INTERRUPT 5u\n"
            "   SET_SAVEDPC 6u\n"
            "   CALL R1, 2i, 1i\n"
            "   JUMP bb_2\n"
            "\n"
            "bb_2:\n"
            "   INTERRUPT 6u\n"
            "   RETURN R1, 1i\n"
            "\n"},
        {"a translation with fallback jumps over the argument setup and the ordinary call",
            {insnABC(VOP_FASTCALL3, VBF_MATH_CLAMP, 0, 5), 4 | (5 << 8), insnABC(VOP_MOVE, 2, 0, 0), insnABC(VOP_MOVE, 3, 4, 0),
                insnABC(VOP_MOVE, 4, 5, 0), insnABC(VOP_GETUPVAL, 1, 0, 0), callR1(3, 1), insnABC(VOP_RETURN, 1, 2, 0)},
            "bb_bytecode_0:\n"
            "   implicit CHECK_SAFE_ENV exit(0)\n"
            "   CHECK_SAFE_ENV exit(2)\n"
            "   %1 = LOAD_TAG R0\n"
            "   CHECK_TAG %1, tnumber, exit(2)\n"
            "   %3 = LOAD_TAG R4\n"
            "   CHECK_TAG %3, tnumber, exit(2)\n"
            "   %5 = LOAD_TAG R5\n"
            "   CHECK_TAG %5, tnumber, exit(2)\n"
            "   %7 = LOAD_DOUBLE R4\n"
            "   %8 = LOAD_DOUBLE R5\n"
            "   JUMP_CMP_NUM %7, %8, not_le, bb_fallback_1, bb_2\n"
            "\n"
            "bb_fallback_1:\n"
            "   %17 = LOAD_TVALUE R0\n"
            "   STORE_TVALUE R2, %17\n"
            "   %19 = LOAD_TVALUE R4\n"
            "   STORE_TVALUE R3, %19\n"
            "   %21 = LOAD_TVALUE R5\n"
            "   STORE_TVALUE R4, %21\n"
            "   %23 = GET_UPVALUE U0\n"
            "   STORE_TVALUE R1, %23\n"
            "   INTERRUPT 6u\n"
            "   SET_SAVEDPC 7u\n"
            "   CALL R1, 3i, 1i\n"
            "   JUMP bb_3\n"
            "\n"
            "bb_2:\n"
            "   %10 = LOAD_DOUBLE R0\n"
            "   %11 = MAX_NUM %7, %10\n"
            "   %12 = MIN_NUM %8, %11\n"
            "   STORE_DOUBLE R1, %12\n"
            "   STORE_TAG R1, tnumber\n"
            "   JUMP bb_3\n"
            "\n"
            "bb_3:\n"
            "   INTERRUPT 7u\n"
            "   RETURN R1, 1i\n"
            "\n"},
        {"all results wanted: the stack ends after the translated one",
            {insnABC(VOP_FASTCALL1, VBF_MATH_ABS, 0, 2), insnABC(VOP_MOVE, 2, 0, 0), insnABC(VOP_GETUPVAL, 1, 0, 0), callR1(1, -1),
                insnABC(VOP_RETURN, 1, 0, 0)},
            "bb_bytecode_0:\n"
            "   implicit CHECK_SAFE_ENV exit(0)\n"
            "   CHECK_SAFE_ENV exit(1)\n"
            "   %1 = LOAD_TAG R0\n"
            "   CHECK_TAG %1, tnumber, exit(1)\n"
            "   %3 = LOAD_DOUBLE R0\n"
            "   %4 = ABS_NUM %3\n"
            "   STORE_DOUBLE R1, %4\n"
            "   STORE_TAG R1, tnumber\n"
            "   ADJUST_STACK_TO_REG R1, 1i\n"
            "   INTERRUPT 4u\n"
            "   RETURN R1, -1i\n"
            "\n"},
        {"open arguments: the generic call, and the stack top set again after it",
            {insnABC(VOP_GETVARARGS, 2, 0, 0), insnABC(VOP_FASTCALL, VBF_MATH_MAX, 0, 1), insnABC(VOP_GETUPVAL, 1, 0, 0), insnABC(VOP_CALL, 1, 0, 2),
                insnABC(VOP_RETURN, 1, 2, 0)},
            "bb_bytecode_0:\n"
            "   implicit CHECK_SAFE_ENV exit(0)\n"
            "   FALLBACK_GETVARARGS 0u, R2, -1i\n"
            "   CHECK_SAFE_ENV exit(2)\n"
            "   SET_SAVEDPC 2u\n"
            "   %3 = INVOKE_FASTCALL 18u, R1, R2, R3, undef, -1i, 1i\n"
            "   CHECK_FASTCALL_RES %3, bb_fallback_1\n"
            "   ADJUST_STACK_TO_TOP\n"
            "   JUMP bb_2\n"
            "\n"
            "bb_fallback_1:\n"
            "   %7 = GET_UPVALUE U0\n"
            "   STORE_TVALUE R1, %7\n"
            "   INTERRUPT 3u\n"
            "   SET_SAVEDPC 4u\n"
            "   CALL R1, -1i, 1i\n"
            "   JUMP bb_2\n"
            "\n"
            "bb_2:\n"
            "   INTERRUPT 4u\n"
            "   RETURN R1, 1i\n"
            "\n"},
    };

    for (const Case& c : cases)
    {
        // Every case gets K0 = 2.5, although only the two built by callWithConstant refer to it.
        FastCallFunction function(c.code, numberConstant(2.5));
        EXPECT_EQ(function.listing(), c.expected) << c.name;
        // The verifier returns a list of messages, so an empty list means it found nothing wrong
        // with the structure behind the text.
        EXPECT_EQ(verifyIr(function.build.function), std::vector<std::string>{}) << c.name;
    }
}

// The registers above a translated builtin's results are dead: from the first register after
// them with the dead-range flag, from the one after the first result without it.
TEST(IrFastCallTranslation, DeadRegistersAfterTheResults)
{
    // The call asks for two results, in R1 and R2, and the RETURN passes both on.
    const std::vector<uint32_t> frexpTwoResults = {insnABC(VOP_FASTCALL1, VBF_MATH_FREXP, 0, 2), insnABC(VOP_MOVE, 2, 0, 0),
        insnABC(VOP_GETUPVAL, 1, 0, 0), callR1(1, 2), insnABC(VOP_RETURN, 1, 3, 0)};
    // Used as a statement, the call wants no results, so not even R1 holds anything worth keeping
    // afterwards.
    const std::vector<uint32_t> assertStatement = {insnABC(VOP_FASTCALL1, VBF_ASSERT, 0, 2), insnABC(VOP_MOVE, 2, 0, 0),
        insnABC(VOP_GETUPVAL, 1, 0, 0), callR1(1, 0), insnABC(VOP_RETURN, 0, 1, 0)};

    struct Case
    {
        const char* name;
        std::vector<uint32_t> code;
        bool deadRange;
        // Results start at R1. With the flag on, the first dead register is 1 plus the result
        // count: 3, 2 and 1 for two, one and no results. With it off the answer is 2 in all three
        // cases.
        uint32_t firstDead;
    } cases[] = {
        {"two results, flag off", frexpTwoResults, false, 2},
        {"two results, flag on", frexpTwoResults, true, 3},
        {"one result, flag off", callWithConstant(VBF_MATH_MAX), false, 2},
        {"one result, flag on", callWithConstant(VBF_MATH_MAX), true, 2},
        {"no result, flag off", assertStatement, false, 2},
        {"no result, flag on", assertStatement, true, 1},
    };

    for (const Case& c : cases)
    {
        // Must come before the next line, because constructing the function already translates it.
        ScopedFlag<bool> deadRange(FFlag::VornCodegenBuilinDeadRange, c.deadRange);
        FastCallFunction function(c.code, numberConstant(2.5));
        EXPECT_EQ(function.deadFrom(), std::vector<uint32_t>{c.firstDead}) << c.name;
    }

    // A declined builtin marks nothing: the fast function's result count is only known at run time.
    FastCallFunction declined(callWithConstant(VBF_RAWGET), numberConstant(2.5));
    EXPECT_TRUE(declined.deadFrom().empty());
}

// Integer constants reach the integer builtins as Int64 constants with integer code generation;
// the generic call always gets the VM constant.
TEST(IrFastCallTranslation, IntegerConstants)
{
    {
        ScopedFlag<bool> integers(FFlag::VornCodegenInteger3, true);
        FastCallFunction function(callWithConstant(VBF_INTEGER_ADD), integerConstant(5));
        std::string text = function.listing();
        // Only the shape is matched: an ADD_INT64 whose first operand is a computed value and, in
        // the next check, a line that ends in the constant 5 itself and not in K0.
        EXPECT_NE(text.find("= ADD_INT64 %"), std::string::npos) << text;
        EXPECT_NE(text.find(", 5i\n"), std::string::npos) << text;
    }
    {
        ScopedFlag<bool> integers(FFlag::VornCodegenInteger3, false);
        FastCallFunction function(callWithConstant(VBF_INTEGER_ADD), integerConstant(5));
        std::string text = function.listing();
        // With the flag off the builtin is declined, so the addition is absent and the generic
        // call receives K0, printed with its value as K0 (5i).
        EXPECT_EQ(text.find("ADD_INT64"), std::string::npos) << text;
        EXPECT_NE(text.find("INVOKE_FASTCALL 97u, R1, R0, K0 (5i), undef, 2i, 1i"), std::string::npos) << text;
    }
}

// Through the compiler: assert as a statement keeps its ordinary call as the fallback and resumes
// after it; table.insert of a constant number is complete and its call is skipped.
TEST(IrFastCallTranslation, CompiledCalls)
{
    // The assert sequence covers positions 0 to 4, so both ways past it meet in bb_2 at position
    // 5. Its guards leave through exit(1), while the ordinary call is still laid out as
    // bb_fallback_1. For the insert, the new index is the table length plus 1, the constant is
    // stored directly as a double, and the next bytecode translated is the RETURN at 12.
    EXPECT_EQ(listingOf("local function f(t, x) assert(x) table.insert(t, 1) end"),
        "bb_bytecode_0:\n"
        "   implicit CHECK_SAFE_ENV exit(0)\n"
        "   CHECK_SAFE_ENV exit(1)\n"
        "   %1 = LOAD_TAG R1\n"
        "   %2 = LOAD_INT R1\n"
        "   CHECK_TRUTHY %1, %2, exit(1)\n"
        "   JUMP bb_2\n"
        "\n"
        "bb_fallback_1:\n"
        "   implicit CHECK_SAFE_ENV exit(0)\n"
        "   %6 = LOAD_TVALUE R1\n"
        "   STORE_TVALUE R3, %6\n"
        "   CHECK_SAFE_ENV exit(2)\n"
        "   GET_CACHED_IMPORT R2, K1 (nil), 1073741824u ('assert'), 3u\n"
        "   INTERRUPT 4u\n"
        "   SET_SAVEDPC 5u\n"
        "   CALL R2, 1i, 0i\n"
        "   JUMP bb_2\n"
        "\n"
        "bb_2:\n"
        "   implicit CHECK_SAFE_ENV exit(5)\n"
        "   CHECK_SAFE_ENV exit(7)\n"
        "   %15 = LOAD_TAG R0\n"
        "   CHECK_TAG %15, ttable, exit(7)\n"
        "   %17 = LOAD_POINTER R0\n"
        "   CHECK_READONLY %17, exit(7)\n"
        "   %19 = TABLE_LEN %17\n"
        "   %20 = ADD_INT %19, 1i\n"
        "   %21 = TABLE_SETNUM %17, %20\n"
        "   STORE_DOUBLE %21, 1\n"
        "   STORE_TAG %21, tnumber\n"
        "   INTERRUPT 12u\n"
        "   RETURN R0, 0i\n"
        "\n");
}

} // namespace
} // namespace CodeGen
} // namespace Vorn
