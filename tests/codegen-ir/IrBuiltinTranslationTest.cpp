/*
 * Runs single builtin calls through translateBuiltin and compares the IR that comes out, so a
 * change in any emitted instruction, guard or conversion shows up as a failed test. Each check
 * builds a fresh BuiltinSite, which fixes the registers, the exit and the fallback block, then
 * translates one call and inspects the result kind, the instruction list or the printed listing.
 * Two tables of cases cover exact output and refused calls, while loops over the builtin ids cover
 * operand kinds, open argument counts and the feature flags. The flags are global state, so a test
 * sets the ones it depends on before it translates anything.
 */
#include "../common/ScopedFlag.h"
#include "BytecodeFixture.h"
#include "Vorn/Test/IrVerifier.h"

#include "Vorn/IrBuilder.h"
#include "Vorn/IrDump.h"
#include "Vorn/BuiltinFunctions.h"
#include "Vorn/IrTranslateBuiltins.h"

#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

// The first flag turns on the integer builtins and the second the two buffer builtins that read
// and write integers. They work independently of each other, which FlagsGateTheIntegerBuiltins
// checks in all four combinations.
VORN_FASTFLAG(VornCodegenInteger3)
VORN_FASTFLAG(VornCodegenBufferInteger)

namespace Vorn
{
namespace CodeGen
{
namespace
{

// A call site in the form of the generic fast call: results from R0, the first argument in R1,
// args R2, extraArg R3 and further arguments from R4; guards exit at 7. K0 is the string 'x'.
struct BuiltinSite
{
    // The order of these steps shows in the listings. The internal block is created first and
    // prints as bb_0, the fallback second and prints as bb_fallback_1, so the first block a
    // translator adds is bb_2. Creating another block here would renumber the jump targets in the
    // clamp listings.
    BuiltinSite()
    {
        // The first constant added gets index 0, which is what makeOperand relies on when it asks
        // for vmConst(0) and what the table.insert listing prints as K0 ('x').
        fixture.stringConstant("x");
        build.function.proto = fixture.get();
        build.beginBlock(build.block(IrBlockKind::Internal));
        // The block is created but never begun, so it stays empty. It only gives translators a
        // target to branch to when they cannot finish a call inline.
        fallback = build.fallbackBlock(0);
    }

    BuiltinTranslationResult translate(int bfid, int nparams, int nresults, IrOp args, IrOp extraArg)
    {
        // The literals are the result register R0, the first argument register R1 and the exit
        // position 7, which the listings show as exit(7). Changing one of them means changing the
        // expected texts as well.
        return translateBuiltin(build, bfid, 0, 1, args, extraArg, nparams, nresults, fallback, 7);
    }

    // Shorthand for calls whose operands are all in registers. R2 and R3 continue from the first
    // argument in R1, so argument n of such a call is in register n.
    BuiltinTranslationResult translate(int bfid, int nparams, int nresults)
    {
        return translate(bfid, nparams, nresults, build.vmReg(2), build.vmReg(3));
    }

    // The emitted instructions, without the fallback block while nothing branches there.
    std::string listing()
    {
        // Use information is kept out of the text, so that the expected listings hold instructions
        // and operands only.
        std::string text = toString(build.function, IncludeUseInfo::No);
        // The text is matched exactly, so the block is cut out only while it is empty. The clamp
        // listings jump to bb_fallback_1 and still expect no text for the block itself; if a
        // translator put instructions into it, they would stay in the listing and the comparison
        // would fail.
        const std::string unused = "bb_fallback_1:\n *empty*\n\n";
        if (size_t at = text.find(unused); at != std::string::npos)
            text.erase(at, unused.size());
        return text;
    }

    // Looks at instructions alone. The two blocks made by the constructor and the constants made
    // by makeOperand exist before any translation and must not count as output.
    bool emittedNothing() const
    {
        return build.function.instructions.empty();
    }

    // Declared before the builder because the builder's function keeps the proto obtained from
    // here. Members are destroyed in reverse order, so the fixture outlives the builder.
    ProtoFixture fixture;
    // Has to stay above build, whose initializer takes it: members are initialized in the order of
    // their declaration, whatever order a constructor lists them in.
    HostIrHooks hooks;
    IrBuilder build{hooks};
    IrOp fallback;
};

// A numeric argument as the fast-call translation passes it: a register, or an IR constant.
struct Operand
{
    // Number and Integer are separate kinds because translators tell them apart: integer.btest
    // accepts the integer constant 5, while integer.add declines the number constant 1.
    enum Kind
    {
        Register,
        Number,
        Integer,
        VmConstant,
    };

    // Register is the default, so an empty pair of braces in a case table means that the argument
    // is in its usual register.
    Kind kind = Register;
    // Read for Number and Integer only. Integers are stored here as doubles too, so a test value
    // must stay within 2^53 in magnitude to come back exactly.
    double value = 0;
};

Operand number(double value)
{
    return {Operand::Number, value};
}

Operand integer(long long value)
{
    // The explicit conversion is required, because turning a long long variable into a double
    // inside braces is a narrowing conversion and would not compile.
    return {Operand::Integer, double(value)};
}

Operand vmConstant()
{
    return {Operand::VmConstant, 0};
}

// Turns the description of an operand into an operand of this site's builder. Constants are
// created in that builder, so operands have to be made again for every site. The register number
// matters only for the Register kind.
IrOp makeOperand(BuiltinSite& site, Operand operand, uint8_t reg)
{
    switch (operand.kind)
    {
    case Operand::Number:
        return site.build.constDouble(operand.value);
    case Operand::Integer:
        return site.build.constInt64((long long)operand.value);
    case Operand::VmConstant:
        // The stored value is ignored here. The operand is constant 0, the string that the
        // BuiltinSite constructor added.
        return site.build.vmConst(0);
    default:
        return site.build.vmReg(reg);
    }
}

// One row of a case table: the call, followed by what is expected of it. The first part up to
// extraArg describes the input, and the fields after it have defaults so that a row for a declined
// call can end there.
struct TranslationCase
{
    const char* name;
    int bfid;
    int nparams;
    int nresults;
    Operand args;
    Operand extraArg;
    // The default is the answer that the Declines table expects. A row in Listings has to name its
    // kind, since every row there is a call that gets translated.
    BuiltinTranslationKind kind = BuiltinTranslationKind::NotTranslated;
    int resultCount = -1;
    // Null in rows that expect no translation. A row in the Listings table must set it, because
    // the result is compared with a std::string, and that comparison may not be given a null
    // pointer.
    const char* listing = nullptr;
};

BuiltinTranslationResult translateCase(BuiltinSite& site, const TranslationCase& c)
{
    // Both operands are made even if the call has fewer arguments. A translator has to go by
    // nparams: math.log of one argument is handed R2 and R3 as well, and its listing touches
    // neither.
    return site.translate(c.bfid, c.nparams, c.nresults, makeOperand(site, c.args, 2), makeOperand(site, c.extraArg, 3));
}

// The listings are compared as whole strings, so order and spacing count too. The number after %
// is the position of the instruction, and instructions without a result take a number as well:
// LOAD_TAG is %0, the CHECK_TAG after it takes 1 silently, and the next load is %2. One inserted
// instruction therefore shifts every later number in its listing.
TEST(IrBuiltinTranslation, Listings)
{
    // Both flags are needed here. With the first off the integer rows would be declined, and with
    // the second off the buffer.writeinteger row would be.
    ScopedFlag<bool> integers(FFlag::VornCodegenInteger3, true);
    ScopedFlag<bool> bufferIntegers(FFlag::VornCodegenBufferInteger, true);

    // bit32.extract bounds field and width only from below, so their sum can wrap: 2147483647 + 1
    // turns negative, which compared unsigned is far above 32 and exits. Its mask is ~(-2 <<
    // (width - 1)). Width 8 gives 255, and width 32 gives all ones with a shift of 31, where
    // shifting by the width itself would be out of range. integer.extract bounds both parts from
    // both sides, so an accepted sum has not wrapped, and it builds the mask for width 8 as -1 >>
    // 56, again 255.
    const TranslationCase cases[] = {
        {"math.log of one argument", VBF_MATH_LOG, 1, 1, {}, {}, BuiltinTranslationKind::Complete, 1,
            "bb_0:\n"
            "   %0 = LOAD_TAG R1\n"
            "   CHECK_TAG %0, tnumber, exit(7)\n"
            "   %2 = LOAD_DOUBLE R1\n"
            "   %3 = INVOKE_LIBM 17u, %2\n"
            "   STORE_DOUBLE R0, %3\n"
            "   STORE_TAG R0, tnumber\n"
            "\n"},
        {"math.log to base 2 calls log2", VBF_MATH_LOG, 2, 1, number(2), {}, BuiltinTranslationKind::Complete, 1,
            "bb_0:\n"
            "   %0 = LOAD_TAG R1\n"
            "   CHECK_TAG %0, tnumber, exit(7)\n"
            "   %2 = LOAD_DOUBLE R1\n"
            "   %3 = INVOKE_LIBM 256u, %2\n"
            "   STORE_DOUBLE R0, %3\n"
            "   STORE_TAG R0, tnumber\n"
            "\n"},
        {"math.log to base 10 calls log10", VBF_MATH_LOG, 2, 1, number(10), {}, BuiltinTranslationKind::Complete, 1,
            "bb_0:\n"
            "   %0 = LOAD_TAG R1\n"
            "   CHECK_TAG %0, tnumber, exit(7)\n"
            "   %2 = LOAD_DOUBLE R1\n"
            "   %3 = INVOKE_LIBM 16u, %2\n"
            "   STORE_DOUBLE R0, %3\n"
            "   STORE_TAG R0, tnumber\n"
            "\n"},
        {"math.log to another base divides by its logarithm", VBF_MATH_LOG, 2, 1, number(3), {}, BuiltinTranslationKind::Complete, 1,
            "bb_0:\n"
            "   %0 = LOAD_TAG R1\n"
            "   CHECK_TAG %0, tnumber, exit(7)\n"
            "   %2 = LOAD_DOUBLE R1\n"
            "   %3 = INVOKE_LIBM 17u, %2\n"
            "   %4 = DIV_NUM %3, 1.0986122886681098\n"
            "   STORE_DOUBLE R0, %4\n"
            "   STORE_TAG R0, tnumber\n"
            "\n"},
        {"math.max of five arguments", VBF_MATH_MAX, 5, 1, {}, {}, BuiltinTranslationKind::Complete, 1,
            "bb_0:\n"
            "   %0 = LOAD_TAG R1\n"
            "   CHECK_TAG %0, tnumber, exit(7)\n"
            "   %2 = LOAD_TAG R2\n"
            "   CHECK_TAG %2, tnumber, exit(7)\n"
            "   %4 = LOAD_TAG R3\n"
            "   CHECK_TAG %4, tnumber, exit(7)\n"
            "   %6 = LOAD_TAG R4\n"
            "   CHECK_TAG %6, tnumber, exit(7)\n"
            "   %8 = LOAD_TAG R5\n"
            "   CHECK_TAG %8, tnumber, exit(7)\n"
            "   %10 = LOAD_DOUBLE R1\n"
            "   %11 = LOAD_DOUBLE R2\n"
            "   %12 = MAX_NUM %11, %10\n"
            "   %13 = LOAD_DOUBLE R3\n"
            "   %14 = MAX_NUM %13, %12\n"
            "   %15 = LOAD_DOUBLE R4\n"
            "   %16 = MAX_NUM %15, %14\n"
            "   %17 = LOAD_DOUBLE R5\n"
            "   %18 = MAX_NUM %17, %16\n"
            "   STORE_DOUBLE R0, %18\n"
            "   STORE_TAG R0, tnumber\n"
            "\n"},
        {"math.clamp branches to the fallback on unordered bounds", VBF_MATH_CLAMP, 3, 1, {}, number(5), BuiltinTranslationKind::WithFallback, 1,
            "bb_0:\n"
            "   %0 = LOAD_TAG R1\n"
            "   CHECK_TAG %0, tnumber, exit(7)\n"
            "   %2 = LOAD_TAG R2\n"
            "   CHECK_TAG %2, tnumber, exit(7)\n"
            "   %4 = LOAD_DOUBLE R2\n"
            "   JUMP_CMP_NUM %4, 5, not_le, bb_fallback_1, bb_2\n"
            "\n"
            "bb_2:\n"
            "   %6 = LOAD_DOUBLE R1\n"
            "   %7 = MAX_NUM %4, %6\n"
            "   %8 = MIN_NUM 5, %7\n"
            "   STORE_DOUBLE R0, %8\n"
            "   STORE_TAG R0, tnumber\n"
            "\n"},
        {"bit32.lshift by a constant in range has no count guard", VBF_BIT32_LSHIFT, 2, 1, number(3), {}, BuiltinTranslationKind::Complete, 1,
            "bb_0:\n"
            "   %0 = LOAD_TAG R1\n"
            "   CHECK_TAG %0, tnumber, exit(7)\n"
            "   %2 = LOAD_DOUBLE R1\n"
            "   %3 = NUM_TO_UINT %2\n"
            "   %4 = BITLSHIFT_UINT %3, 3i\n"
            "   %5 = UINT_TO_NUM %4\n"
            "   STORE_DOUBLE R0, %5\n"
            "   STORE_TAG R0, tnumber\n"
            "\n"},
        {"bit32.lshift by the constant 32 keeps the guard, which always exits", VBF_BIT32_LSHIFT, 2, 1, number(32), {},
            BuiltinTranslationKind::Complete, 1,
            "bb_0:\n"
            "   %0 = LOAD_TAG R1\n"
            "   CHECK_TAG %0, tnumber, exit(7)\n"
            "   CHECK_CMP_INT 32i, 32i, u_lt, exit(7)\n"
            "   %3 = LOAD_DOUBLE R1\n"
            "   %4 = NUM_TO_UINT %3\n"
            "   %5 = BITLSHIFT_UINT %4, 32i\n"
            "   %6 = UINT_TO_NUM %5\n"
            "   STORE_DOUBLE R0, %6\n"
            "   STORE_TAG R0, tnumber\n"
            "\n"},
        {"bit32.extract of the constant bit 31 needs no mask", VBF_BIT32_EXTRACT, 2, 1, number(31), {}, BuiltinTranslationKind::Complete, 1,
            "bb_0:\n"
            "   %0 = LOAD_TAG R1\n"
            "   CHECK_TAG %0, tnumber, exit(7)\n"
            "   %2 = LOAD_DOUBLE R1\n"
            "   %3 = NUM_TO_UINT %2\n"
            "   %4 = BITRSHIFT_UINT %3, 31i\n"
            "   %5 = UINT_TO_NUM %4\n"
            "   STORE_DOUBLE R0, %5\n"
            "   STORE_TAG R0, tnumber\n"
            "\n"},
        {"bit32.extract of a field compares its end unsigned", VBF_BIT32_EXTRACT, 3, 1, {}, {}, BuiltinTranslationKind::Complete, 1,
            "bb_0:\n"
            "   %0 = LOAD_TAG R1\n"
            "   CHECK_TAG %0, tnumber, exit(7)\n"
            "   %2 = LOAD_TAG R2\n"
            "   CHECK_TAG %2, tnumber, exit(7)\n"
            "   %4 = LOAD_DOUBLE R1\n"
            "   %5 = NUM_TO_UINT %4\n"
            "   %6 = LOAD_DOUBLE R2\n"
            "   %7 = NUM_TO_INT %6\n"
            "   %8 = LOAD_TAG R3\n"
            "   CHECK_TAG %8, tnumber, exit(7)\n"
            "   %10 = LOAD_DOUBLE R3\n"
            "   %11 = NUM_TO_INT %10\n"
            "   %12 = ADD_INT %7, %11\n"
            "   CHECK_CMP_INT %7, 0i, ge, exit(7)\n"
            "   CHECK_CMP_INT %11, 0i, gt, exit(7)\n"
            "   CHECK_CMP_INT %12, 32i, u_le, exit(7)\n"
            "   %16 = SUB_INT %11, 1i\n"
            "   %17 = BITLSHIFT_UINT -2i, %16\n"
            "   %18 = BITNOT_UINT %17\n"
            "   %19 = BITRSHIFT_UINT %5, %7\n"
            "   %20 = BITAND_UINT %19, %18\n"
            "   %21 = UINT_TO_NUM %20\n"
            "   STORE_DOUBLE R0, %21\n"
            "   STORE_TAG R0, tnumber\n"
            "\n"},
        {"bit32.replace of a field compares its end unsigned", VBF_BIT32_REPLACE, 4, 1, {}, {}, BuiltinTranslationKind::Complete, 1,
            "bb_0:\n"
            "   %0 = LOAD_TAG R1\n"
            "   CHECK_TAG %0, tnumber, exit(7)\n"
            "   %2 = LOAD_TAG R2\n"
            "   CHECK_TAG %2, tnumber, exit(7)\n"
            "   %4 = LOAD_TAG R3\n"
            "   CHECK_TAG %4, tnumber, exit(7)\n"
            "   %6 = LOAD_DOUBLE R1\n"
            "   %7 = NUM_TO_UINT %6\n"
            "   %8 = LOAD_DOUBLE R2\n"
            "   %9 = NUM_TO_UINT %8\n"
            "   %10 = LOAD_DOUBLE R3\n"
            "   %11 = NUM_TO_INT %10\n"
            "   %12 = LOAD_TAG R4\n"
            "   CHECK_TAG %12, tnumber, exit(7)\n"
            "   %14 = LOAD_DOUBLE R4\n"
            "   %15 = NUM_TO_INT %14\n"
            "   %16 = ADD_INT %11, %15\n"
            "   CHECK_CMP_INT %11, 0i, ge, exit(7)\n"
            "   CHECK_CMP_INT %15, 0i, gt, exit(7)\n"
            "   CHECK_CMP_INT %16, 32i, u_le, exit(7)\n"
            "   %20 = SUB_INT %15, 1i\n"
            "   %21 = BITLSHIFT_UINT -2i, %20\n"
            "   %22 = BITNOT_UINT %21\n"
            "   %23 = BITLSHIFT_UINT %22, %11\n"
            "   %24 = BITNOT_UINT %23\n"
            "   %25 = BITAND_UINT %7, %24\n"
            "   %26 = BITAND_UINT %9, %22\n"
            "   %27 = BITLSHIFT_UINT %26, %11\n"
            "   %28 = BITOR_UINT %25, %27\n"
            "   %29 = UINT_TO_NUM %28\n"
            "   STORE_DOUBLE R0, %29\n"
            "   STORE_TAG R0, tnumber\n"
            "\n"},
        {"bit32 extract with the constant field 3 and width 8", VBF_BIT32_EXTRACTK, 2, 1, number(3 + (7 << 5)), {}, BuiltinTranslationKind::Complete,
            1,
            "bb_0:\n"
            "   %0 = LOAD_TAG R1\n"
            "   CHECK_TAG %0, tnumber, exit(7)\n"
            "   %2 = LOAD_DOUBLE R1\n"
            "   %3 = NUM_TO_UINT %2\n"
            "   %4 = BITRSHIFT_UINT %3, 3i\n"
            "   %5 = BITAND_UINT %4, 255i\n"
            "   %6 = UINT_TO_NUM %5\n"
            "   STORE_DOUBLE R0, %6\n"
            "   STORE_TAG R0, tnumber\n"
            "\n"},
        {"assert as a statement is one truthiness check", VBF_ASSERT, 1, 0, {}, {}, BuiltinTranslationKind::WithFallback, 0,
            "bb_0:\n"
            "   %0 = LOAD_TAG R1\n"
            "   %1 = LOAD_INT R1\n"
            "   CHECK_TRUTHY %0, %1, exit(7)\n"
            "\n"},
        {"table.insert of a number constant needs no barrier", VBF_TABLE_INSERT, 2, 0, number(1), {}, BuiltinTranslationKind::Complete, 0,
            "bb_0:\n"
            "   %0 = LOAD_TAG R1\n"
            "   CHECK_TAG %0, ttable, exit(7)\n"
            "   %2 = LOAD_POINTER R1\n"
            "   CHECK_READONLY %2, exit(7)\n"
            "   %4 = TABLE_LEN %2\n"
            "   %5 = ADD_INT %4, 1i\n"
            "   %6 = TABLE_SETNUM %2, %5\n"
            "   STORE_DOUBLE %6, 1\n"
            "   STORE_TAG %6, tnumber\n"
            "\n"},
        {"table.insert of a VM constant knows its tag", VBF_TABLE_INSERT, 2, 0, vmConstant(), {}, BuiltinTranslationKind::Complete, 0,
            "bb_0:\n"
            "   %0 = LOAD_TAG R1\n"
            "   CHECK_TAG %0, ttable, exit(7)\n"
            "   %2 = LOAD_POINTER R1\n"
            "   CHECK_READONLY %2, exit(7)\n"
            "   %4 = TABLE_LEN %2\n"
            "   %5 = ADD_INT %4, 1i\n"
            "   %6 = TABLE_SETNUM %2, %5\n"
            "   %7 = LOAD_TVALUE K0 ('x')\n"
            "   STORE_TVALUE %6, %7\n"
            "   BARRIER_TABLE_BACK %2, K0 ('x'), tstring\n"
            "\n"},
        {"math.frexp calls the fast function for its two results", VBF_MATH_FREXP, 1, 2, {}, {}, BuiltinTranslationKind::Complete, 2,
            "bb_0:\n"
            "   %0 = LOAD_TAG R1\n"
            "   CHECK_TAG %0, tnumber, exit(7)\n"
            "   FASTCALL 14u, R0, R1, 2i\n"
            "\n"},
        {"vector.create of two components stores a zero z", VBF_VECTOR, 2, 1, {}, {}, BuiltinTranslationKind::Complete, 1,
            "bb_0:\n"
            "   %0 = LOAD_TAG R1\n"
            "   CHECK_TAG %0, tnumber, exit(7)\n"
            "   %2 = LOAD_TAG R2\n"
            "   CHECK_TAG %2, tnumber, exit(7)\n"
            "   %4 = LOAD_DOUBLE R1\n"
            "   %5 = LOAD_DOUBLE R2\n"
            "   %6 = NUM_TO_FLOAT %4\n"
            "   %7 = NUM_TO_FLOAT %5\n"
            "   STORE_VECTOR R0, %6, %7, 0\n"
            "   STORE_TAG R0, tvector\n"
            "\n"},
        {"vector.clamp checks the bounds component by component", VBF_VECTOR_CLAMP, 3, 1, {}, {}, BuiltinTranslationKind::WithFallback, 1,
            "bb_0:\n"
            "   %0 = LOAD_TAG R1\n"
            "   CHECK_TAG %0, tvector, exit(7)\n"
            "   %2 = LOAD_TAG R2\n"
            "   CHECK_TAG %2, tvector, exit(7)\n"
            "   %4 = LOAD_TAG R3\n"
            "   CHECK_TAG %4, tvector, exit(7)\n"
            "   %6 = LOAD_FLOAT R1, 0i\n"
            "   %7 = LOAD_FLOAT R2, 0i\n"
            "   %8 = LOAD_FLOAT R3, 0i\n"
            "   JUMP_CMP_FLOAT %7, %8, not_le, bb_fallback_1, bb_2\n"
            "\n"
            "bb_2:\n"
            "   %10 = LOAD_FLOAT R1, 4i\n"
            "   %11 = LOAD_FLOAT R2, 4i\n"
            "   %12 = LOAD_FLOAT R3, 4i\n"
            "   JUMP_CMP_FLOAT %11, %12, not_le, bb_fallback_1, bb_3\n"
            "\n"
            "bb_3:\n"
            "   %14 = LOAD_FLOAT R1, 8i\n"
            "   %15 = LOAD_FLOAT R2, 8i\n"
            "   %16 = LOAD_FLOAT R3, 8i\n"
            "   JUMP_CMP_FLOAT %15, %16, not_le, bb_fallback_1, bb_4\n"
            "\n"
            "bb_4:\n"
            "   %18 = MAX_FLOAT %7, %6\n"
            "   %19 = MIN_FLOAT %8, %18\n"
            "   %20 = MAX_FLOAT %11, %10\n"
            "   %21 = MIN_FLOAT %12, %20\n"
            "   %22 = MAX_FLOAT %15, %14\n"
            "   %23 = MIN_FLOAT %16, %22\n"
            "   STORE_VECTOR R0, %19, %21, %23\n"
            "   STORE_TAG R0, tvector\n"
            "\n"},
        {"vector.min takes the second vector as the first operand", VBF_VECTOR_MIN, 2, 1, {}, {}, BuiltinTranslationKind::Complete, 1,
            "bb_0:\n"
            "   %0 = LOAD_TAG R1\n"
            "   CHECK_TAG %0, tvector, exit(7)\n"
            "   %2 = LOAD_TAG R2\n"
            "   CHECK_TAG %2, tvector, exit(7)\n"
            "   %4 = LOAD_TVALUE R1\n"
            "   %5 = LOAD_TVALUE R2\n"
            "   %6 = MIN_VEC %5, %4\n"
            "   %7 = TAG_VECTOR %6\n"
            "   STORE_TVALUE R0, %7\n"
            "\n"},
        {"vector.normalize multiplies by the inverse length", VBF_VECTOR_NORMALIZE, 1, 1, {}, {}, BuiltinTranslationKind::Complete, 1,
            "bb_0:\n"
            "   %0 = LOAD_TAG R1\n"
            "   CHECK_TAG %0, tvector, exit(7)\n"
            "   %2 = LOAD_TVALUE R1, 0i\n"
            "   %3 = DOT_VEC %2, %2\n"
            "   %4 = SQRT_FLOAT %3\n"
            "   %5 = DIV_FLOAT 1, %4\n"
            "   %6 = FLOAT_TO_VEC %5\n"
            "   %7 = MUL_VEC %2, %6\n"
            "   %8 = TAG_VECTOR %7\n"
            "   STORE_TVALUE R0, %8\n"
            "\n"},
        {"vector.cross by components", VBF_VECTOR_CROSS, 2, 1, {}, {}, BuiltinTranslationKind::Complete, 1,
            "bb_0:\n"
            "   %0 = LOAD_TAG R1\n"
            "   CHECK_TAG %0, tvector, exit(7)\n"
            "   %2 = LOAD_TAG R2\n"
            "   CHECK_TAG %2, tvector, exit(7)\n"
            "   %4 = LOAD_FLOAT R1, 0i\n"
            "   %5 = LOAD_FLOAT R2, 0i\n"
            "   %6 = LOAD_FLOAT R1, 4i\n"
            "   %7 = LOAD_FLOAT R2, 4i\n"
            "   %8 = LOAD_FLOAT R1, 8i\n"
            "   %9 = LOAD_FLOAT R2, 8i\n"
            "   %10 = MUL_FLOAT %6, %9\n"
            "   %11 = MUL_FLOAT %8, %7\n"
            "   %12 = SUB_FLOAT %10, %11\n"
            "   %13 = MUL_FLOAT %8, %5\n"
            "   %14 = MUL_FLOAT %4, %9\n"
            "   %15 = SUB_FLOAT %13, %14\n"
            "   %16 = MUL_FLOAT %4, %7\n"
            "   %17 = MUL_FLOAT %6, %5\n"
            "   %18 = SUB_FLOAT %16, %17\n"
            "   STORE_VECTOR R0, %12, %15, %18\n"
            "   STORE_TAG R0, tvector\n"
            "\n"},
        {"vector.lerp is exact at the end point", VBF_VECTOR_LERP, 3, 1, {}, {}, BuiltinTranslationKind::Complete, 1,
            "bb_0:\n"
            "   %0 = LOAD_TAG R1\n"
            "   CHECK_TAG %0, tvector, exit(7)\n"
            "   %2 = LOAD_TAG R2\n"
            "   CHECK_TAG %2, tvector, exit(7)\n"
            "   %4 = LOAD_TAG R3\n"
            "   CHECK_TAG %4, tnumber, exit(7)\n"
            "   %6 = LOAD_TVALUE R1\n"
            "   %7 = LOAD_TVALUE R2\n"
            "   %8 = LOAD_DOUBLE R3\n"
            "   %9 = NUM_TO_FLOAT %8\n"
            "   %10 = FLOAT_TO_VEC %9\n"
            "   %11 = FLOAT_TO_VEC 1\n"
            "   %12 = SUB_VEC %7, %6\n"
            "   %13 = MULADD_VEC %12, %10, %6\n"
            "   %14 = SELECT_VEC %13, %7, %10, %11\n"
            "   %15 = TAG_VECTOR %14\n"
            "   STORE_TVALUE R0, %15\n"
            "\n"},
        {"buffer.readu32 reads 32 bits and converts unsigned", VBF_BUFFER_READU32, 2, 1, {}, {}, BuiltinTranslationKind::Complete, 1,
            "bb_0:\n"
            "   %0 = LOAD_TAG R1\n"
            "   CHECK_TAG %0, tbuffer, exit(7)\n"
            "   %2 = LOAD_TAG R2\n"
            "   CHECK_TAG %2, tnumber, exit(7)\n"
            "   %4 = LOAD_POINTER R1\n"
            "   %5 = LOAD_DOUBLE R2\n"
            "   %6 = NUM_TO_INT %5\n"
            "   CHECK_BUFFER_LEN %4, %6, 0i, 4i, undef, exit(7)\n"
            "   %8 = BUFFER_READI32 %4, %6, tbuffer\n"
            "   %9 = UINT_TO_NUM %8\n"
            "   STORE_DOUBLE R0, %9\n"
            "   STORE_TAG R0, tnumber\n"
            "\n"},
        {"buffer.writef32 converts to float", VBF_BUFFER_WRITEF32, 3, 0, {}, {}, BuiltinTranslationKind::Complete, 0,
            "bb_0:\n"
            "   %0 = LOAD_TAG R1\n"
            "   CHECK_TAG %0, tbuffer, exit(7)\n"
            "   %2 = LOAD_TAG R2\n"
            "   CHECK_TAG %2, tnumber, exit(7)\n"
            "   %4 = LOAD_TAG R3\n"
            "   CHECK_TAG %4, tnumber, exit(7)\n"
            "   %6 = LOAD_POINTER R1\n"
            "   %7 = LOAD_DOUBLE R2\n"
            "   %8 = NUM_TO_INT %7\n"
            "   CHECK_BUFFER_LEN %6, %8, 0i, 4i, undef, exit(7)\n"
            "   %10 = LOAD_DOUBLE R3\n"
            "   %11 = NUM_TO_FLOAT %10\n"
            "   BUFFER_WRITEF32 %6, %8, %11, tbuffer\n"
            "\n"},
        {"buffer.writeinteger of constants", VBF_BUFFER_WRITEINTEGER, 3, 0, number(4), integer(9), BuiltinTranslationKind::Complete, 0,
            "bb_0:\n"
            "   %0 = LOAD_TAG R1\n"
            "   CHECK_TAG %0, tbuffer, exit(7)\n"
            "   %2 = LOAD_POINTER R1\n"
            "   %3 = NUM_TO_INT 4\n"
            "   CHECK_BUFFER_LEN %2, %3, 0i, 8i, undef, exit(7)\n"
            "   BUFFER_WRITEI64 %2, %3, 9i, tbuffer\n"
            "\n"},
        {"integer.band without arguments is all ones", VBF_INTEGER_BAND, 0, 1, {}, {}, BuiltinTranslationKind::Complete, 1,
            "bb_0:\n"
            "   STORE_INT64 R0, -1i\n"
            "   STORE_TAG R0, tinteger\n"
            "\n"},
        {"integer.btest without arguments is true", VBF_INTEGER_BTEST, 0, 1, {}, {}, BuiltinTranslationKind::Complete, 1,
            "bb_0:\n"
            "   STORE_INT R0, 1i\n"
            "   STORE_TAG R0, tboolean\n"
            "\n"},
        {"integer.btest of a constant mask", VBF_INTEGER_BTEST, 2, 1, integer(5), {}, BuiltinTranslationKind::Complete, 1,
            "bb_0:\n"
            "   %0 = LOAD_TAG R1\n"
            "   CHECK_TAG %0, tinteger, exit(7)\n"
            "   %2 = LOAD_INT64 R1\n"
            "   %3 = BITAND_INT64 %2, 5i\n"
            "   %4 = CMP_INT64 %3, 0i, not_eq\n"
            "   STORE_INT R0, %4\n"
            "   STORE_TAG R0, tboolean\n"
            "\n"},
        {"integer.extract bounds field and width before their sum", VBF_INTEGER_EXTRACT, 3, 1, {}, {}, BuiltinTranslationKind::Complete, 1,
            "bb_0:\n"
            "   %0 = LOAD_TAG R1\n"
            "   CHECK_TAG %0, tinteger, exit(7)\n"
            "   %2 = LOAD_TAG R2\n"
            "   CHECK_TAG %2, tinteger, exit(7)\n"
            "   %4 = LOAD_INT64 R1\n"
            "   %5 = LOAD_INT64 R2\n"
            "   %6 = LOAD_TAG R3\n"
            "   CHECK_TAG %6, tinteger, exit(7)\n"
            "   %8 = LOAD_INT64 R3\n"
            "   %9 = ADD_INT64 %5, %8\n"
            "   CHECK_CMP_INT64 %5, 0i, ge, exit(7)\n"
            "   CHECK_CMP_INT64 %5, 63i, le, exit(7)\n"
            "   CHECK_CMP_INT64 %8, 1i, ge, exit(7)\n"
            "   CHECK_CMP_INT64 %8, 64i, le, exit(7)\n"
            "   CHECK_CMP_INT64 %9, 64i, le, exit(7)\n"
            "   %15 = SUB_INT64 64i, %8\n"
            "   %16 = BITRSHIFT_INT64 -1i, %15\n"
            "   %17 = BITRSHIFT_INT64 %4, %5\n"
            "   %18 = BITAND_INT64 %17, %16\n"
            "   STORE_INT64 R0, %18\n"
            "   STORE_TAG R0, tinteger\n"
            "\n"},
        {"integer.create needs the number to survive the round trip", VBF_INTEGER_CREATE, 1, 1, {}, {}, BuiltinTranslationKind::Complete, 1,
            "bb_0:\n"
            "   %0 = LOAD_TAG R1\n"
            "   CHECK_TAG %0, tnumber, exit(7)\n"
            "   %2 = LOAD_DOUBLE R1\n"
            "   %3 = NUM_TO_INT64 %2\n"
            "   %4 = INT64_TO_NUM %3\n"
            "   CHECK_CMP_NUM %4, %2, eq, exit(7)\n"
            "   STORE_INT64 R0, %3\n"
            "   STORE_TAG R0, tinteger\n"
            "\n"},
    };

    for (const TranslationCase& c : cases)
    {
        // A new site for each row starts the numbering at %0 and bb_0 again and keeps instructions
        // of an earlier row out of the listing.
        BuiltinSite site;
        BuiltinTranslationResult result = translateCase(site, c);
        EXPECT_EQ(result.kind, c.kind) << c.name;
        // The number of results the translation says it produced: 0 for calls used as statements
        // such as assert or buffer writes, 2 for math.frexp, and 1 for the others in the table.
        EXPECT_EQ(result.resultCount, c.resultCount) << c.name;
        EXPECT_EQ(site.listing(), c.listing) << c.name;
    }
}

// Counts and constant shapes a translator does not handle leave everything to the generic call.
TEST(IrBuiltinTranslation, Declines)
{
    // With the flags off, the integer rows would be declined for that reason alone, and the test
    // would pass without looking at their argument counts or constants.
    ScopedFlag<bool> integers(FFlag::VornCodegenInteger3, true);
    ScopedFlag<bool> bufferIntegers(FFlag::VornCodegenBufferInteger, true);

    // Many rows sit just past something that Listings accepts: math.max takes five arguments but
    // not six, and bit32.extract takes the constant bit 31 but not 40 or -1. The last two rows use
    // ids outside the valid range on either side, 0 and VBF_COUNT, which have to be declined like
    // any other call.
    const TranslationCase cases[] = {
        {"math.log to a base in a register", VBF_MATH_LOG, 2, 1, {}, {}},
        {"math.max of six arguments", VBF_MATH_MAX, 6, 1, {}, {}},
        {"math.max of an integer constant", VBF_MATH_MAX, 2, 1, integer(2), {}},
        {"bit32.band of an integer constant", VBF_BIT32_BAND, 2, 1, integer(2), {}},
        {"bit32.band of six arguments", VBF_BIT32_BAND, 6, 1, {}, {}},
        {"bit32.extract of the constant bit 40", VBF_BIT32_EXTRACT, 2, 1, number(40), {}},
        {"bit32.extract of the constant bit -1", VBF_BIT32_EXTRACT, 2, 1, number(-1), {}},
        {"assert used as a value", VBF_ASSERT, 1, 1, {}, {}},
        {"table.insert at a position", VBF_TABLE_INSERT, 3, 0, {}, {}},
        {"table.insert used as a value", VBF_TABLE_INSERT, 2, 1, {}, {}},
        {"math.frexp wanting three results", VBF_MATH_FREXP, 1, 3, {}, {}},
        {"math.abs wanting two results", VBF_MATH_ABS, 1, 2, {}, {}},
        {"vector.cross with a constant", VBF_VECTOR_CROSS, 2, 1, number(1), {}},
        {"vector.min with a constant", VBF_VECTOR_MIN, 2, 1, number(1), {}},
        {"vector.min of three vectors", VBF_VECTOR_MIN, 3, 1, {}, {}},
        {"vector.create of one number", VBF_VECTOR, 1, 1, {}, {}},
        {"buffer.readi8 without an offset", VBF_BUFFER_READI8, 1, 1, {}, {}},
        {"buffer.writeu8 used as a value", VBF_BUFFER_WRITEU8, 3, 1, {}, {}},
        {"integer.neg of two arguments", VBF_INTEGER_NEG, 2, 1, {}, {}},
        {"integer.add of a number constant", VBF_INTEGER_ADD, 2, 1, number(1), {}},
        {"integer.band of six arguments", VBF_INTEGER_BAND, 6, 1, {}, {}},
        {"buffer.writeinteger of a number constant", VBF_BUFFER_WRITEINTEGER, 3, 0, {}, number(1)},
        {"no builtin", 0, 1, 1, {}, {}},
        {"an id past the table", VBF_COUNT, 1, 1, {}, {}},
    };

    for (const TranslationCase& c : cases)
    {
        BuiltinSite site;
        EXPECT_EQ(translateCase(site, c).kind, BuiltinTranslationKind::NotTranslated) << c.name;
        // Declining must leave no trace, because the generic call is then emitted in the same
        // place. A translator therefore has to check counts and constants before its first
        // instruction; a tag check on R1 emitted ahead of that decision would fail here.
        EXPECT_TRUE(site.emittedNothing()) << c.name;
    }
}

// The builtins without an inline form.
bool hasNoInlineForm(int bfid)
{
    // This list is kept by hand and has to match the translators. Giving one of these ids an
    // inline form means removing its label, or EveryIdTranslatesOrDeclines fails. math.frexp is
    // not listed: it has no arithmetic of its own, but its FASTCALL counts as a translation.
    switch (bfid)
    {
    case VBF_STRING_BYTE:
    case VBF_STRING_CHAR:
    case VBF_STRING_SUB:
    case VBF_RAWSET:
    case VBF_RAWGET:
    case VBF_RAWEQUAL:
    case VBF_TABLE_UNPACK:
    case VBF_SELECT:
    case VBF_RAWLEN:
    case VBF_GETMETATABLE:
    case VBF_SETMETATABLE:
    case VBF_TONUMBER:
    case VBF_TOSTRING:
    case VBF_MATH_ISINF:
    case VBF_MATH_ISFINITE:
        return true;
    // An id that is not listed is expected to translate, so a newly added builtin fails the test
    // until it gets a translator or a label above.
    default:
        return false;
    }
}

// A call with the counts the builtin is recognised for; open counts become two arguments (three for
// bit32.replace, one for math.log) and one result.
BuiltinTranslationResult translateTypicalCall(int bfid, BuiltinSite& site)
{
    const BuiltinFunction& builtin = getBuiltinFunction(bfid);
    // A negative count in the table marks an open count. It has to be replaced by a real one,
    // since translators decline a call whose argument count is open.
    int nparams = builtin.params >= 0 ? builtin.params : 2;
    int nresults = builtin.results >= 0 ? builtin.results : 1;

    // With two arguments the base would be in R2, and a base in a register is declined. One
    // argument keeps the call translatable.
    if (bfid == VBF_MATH_LOG)
        nparams = 1;
    // The value, the replacement and the field are all needed, so the two arguments assumed for
    // open counts would be too few.
    if (bfid == VBF_BIT32_REPLACE)
        nparams = 3;
    // assert translates only as a statement; the Declines table has it with one result.
    if (bfid == VBF_ASSERT)
        nresults = 0;

    // This builtin gets field and width packed in one number constant, the field in the low five
    // bits and the width minus one above them. The 3 used here is field 3 with width 1, while 3 +
    // (7 << 5) = 227 in Listings is field 3 with width 8.
    IrOp args = bfid == VBF_BIT32_EXTRACTK ? site.build.constDouble(3) : site.build.vmReg(2);
    return site.translate(bfid, nparams, nresults, args, site.build.vmReg(3));
}

// For callers that need only the result. The site and the IR in it are gone on return, so a test
// that looks at instructions has to use the overload above.
BuiltinTranslationResult translateTypicalCall(int bfid)
{
    BuiltinSite site;
    return translateTypicalCall(bfid, site);
}

TEST(IrBuiltinTranslation, EveryIdTranslatesOrDeclines)
{
    ScopedFlag<bool> integers(FFlag::VornCodegenInteger3, true);
    ScopedFlag<bool> bufferIntegers(FFlag::VornCodegenBufferInteger, true);

    // Starts at 1 because id 0 stands for no builtin and is covered by Declines.
    for (int bfid = 1; bfid < VBF_COUNT; bfid++)
    {
        BuiltinSite site;
        BuiltinTranslationResult result = translateTypicalCall(bfid, site);
        // Compared with an empty vector instead of tested for emptiness, so that a failure prints
        // the messages. A declined call has no instructions and passes trivially.
        EXPECT_EQ(verifyOperandKinds(site.build.function), std::vector<std::string>{}) << "builtin " << bfid;

        // Complete is the normal outcome. The three exceptions below are assert and the two
        // clamps; the clamps are the ones whose listings branch to the fallback block, when the
        // lower bound is not less than or equal to the upper.
        BuiltinTranslationKind expected = BuiltinTranslationKind::Complete;
        if (hasNoInlineForm(bfid))
            expected = BuiltinTranslationKind::NotTranslated;
        else if (bfid == VBF_ASSERT || bfid == VBF_MATH_CLAMP || bfid == VBF_VECTOR_CLAMP)
            expected = BuiltinTranslationKind::WithFallback;

        EXPECT_EQ(result.kind, expected) << "builtin " << bfid;

        // The generic call alone knows how many arguments an open call passes.
        BuiltinSite open;
        // A count of -1 has to be declined even by builtins that accept many counts, and again
        // without emitting anything.
        EXPECT_EQ(open.translate(bfid, -1, 1).kind, BuiltinTranslationKind::NotTranslated) << "builtin " << bfid;
        EXPECT_TRUE(open.emittedNothing()) << "builtin " << bfid;
    }
}

TEST(IrBuiltinTranslation, FlagsGateTheIntegerBuiltins)
{
    for (bool integers : {false, true})
    {
        // Set inside the loop body, so that each round starts with its own value and the old one
        // is put back before the next.
        ScopedFlag<bool> integerFlag(FFlag::VornCodegenInteger3, integers);

        for (bool bufferIntegers : {false, true})
        {
            ScopedFlag<bool> bufferFlag(FFlag::VornCodegenBufferInteger, bufferIntegers);

            // Depends on the order of the ids: everything from VBF_INTEGER_CREATE to the end must
            // be controlled by one of the two flags. A builtin without a flag appended after them
            // would translate with both flags off and fail here.
            for (int bfid = VBF_INTEGER_CREATE; bfid < VBF_COUNT; bfid++)
            {
                // The buffer pair follows its own flag alone, so it translates even while the
                // other integer builtins are off.
                bool isBuffer = bfid == VBF_BUFFER_READINTEGER || bfid == VBF_BUFFER_WRITEINTEGER;
                bool on = isBuffer ? bufferIntegers : integers;
                // Only translated or not is compared, which leaves the exact kind to
                // EveryIdTranslatesOrDeclines. It also means that each id in this range needs an
                // inline form once its flag is on.
                EXPECT_EQ(translateTypicalCall(bfid).kind != BuiltinTranslationKind::NotTranslated, on)
                    << "builtin " << bfid << " integers " << integers << " buffer integers " << bufferIntegers;
            }
        }
    }
}

TEST(IrBuiltinTranslation, IntegerMinMaxTakeAnyNumberOfArguments)
{
    ScopedFlag<bool> integers(FFlag::VornCodegenInteger3, true);

    for (int bfid : {VBF_INTEGER_MIN, VBF_INTEGER_MAX})
    {
        BuiltinSite site;
        // Nine is well past the five arguments at which math.max and integer.band stop. The
        // assertion ends the test on failure, as the counts below would mean nothing without
        // instructions.
        ASSERT_EQ(site.translate(bfid, 9, 1).kind, BuiltinTranslationKind::Complete);

        int selects = 0;
        // Keeps the register of the latest load, which belongs to the last argument if the
        // arguments are loaded in order. The start value 0 is not an argument register, so a
        // translation without loads fails as well.
        uint32_t lastRegister = 0;
        for (const IrInst& inst : site.build.function.instructions)
        {
            // The comparison adds 1 for a select and 0 for anything else.
            selects += inst.cmd == IrCmd::SELECT_INT64;
            if (inst.cmd == IrCmd::LOAD_INT64)
                lastRegister = inst.ops[0].index;
        }
        // Folding nine values into one takes one select for each value after the first, so eight.
        EXPECT_EQ(selects, 8) << bfid;
        // Argument 2 is in R2, the args operand, and later ones follow without a gap, which puts
        // argument 9 in R2 + 7 = R9.
        EXPECT_EQ(lastRegister, 9u) << "the ninth argument follows args by seven registers";
    }
}

// Every accessor reads or writes its own width with its own conversion; an unsigned 32-bit read
// shares the signed read and differs in the conversion only.
TEST(IrBuiltinTranslation, BufferAccessors)
{
    ScopedFlag<bool> integers(FFlag::VornCodegenInteger3, true);
    ScopedFlag<bool> bufferIntegers(FFlag::VornCodegenBufferInteger, true);

    struct Case
    {
        int bfid;
        // The IR instruction, whose name can differ from the builtin's: the unsigned writes use
        // the I8, I16 and I32 forms, since the stored bits are the same for either sign.
        const char* access;
        // Width in bytes, which is also the end of the range that the length check has to cover.
        int size;
        const char* conversion; // null: none
        // The tag the written value must have. Being null for reads, it also tells the loop below
        // which rows are writes.
        const char* valueGuard; // writes only
    } cases[] = {
        {VBF_BUFFER_READI8, "BUFFER_READI8", 1, "INT_TO_NUM", nullptr},
        {VBF_BUFFER_READU8, "BUFFER_READU8", 1, "INT_TO_NUM", nullptr},
        {VBF_BUFFER_READI16, "BUFFER_READI16", 2, "INT_TO_NUM", nullptr},
        {VBF_BUFFER_READU16, "BUFFER_READU16", 2, "INT_TO_NUM", nullptr},
        {VBF_BUFFER_READI32, "BUFFER_READI32", 4, "INT_TO_NUM", nullptr},
        {VBF_BUFFER_READU32, "BUFFER_READI32", 4, "UINT_TO_NUM", nullptr},
        {VBF_BUFFER_READF32, "BUFFER_READF32", 4, "FLOAT_TO_NUM", nullptr},
        {VBF_BUFFER_READF64, "BUFFER_READF64", 8, nullptr, nullptr},
        {VBF_BUFFER_READINTEGER, "BUFFER_READI64", 8, nullptr, nullptr},
        {VBF_BUFFER_WRITEU8, "BUFFER_WRITEI8", 1, "NUM_TO_UINT", "tnumber"},
        {VBF_BUFFER_WRITEU16, "BUFFER_WRITEI16", 2, "NUM_TO_UINT", "tnumber"},
        {VBF_BUFFER_WRITEU32, "BUFFER_WRITEI32", 4, "NUM_TO_UINT", "tnumber"},
        {VBF_BUFFER_WRITEF32, "BUFFER_WRITEF32", 4, "NUM_TO_FLOAT", "tnumber"},
        {VBF_BUFFER_WRITEF64, "BUFFER_WRITEF64", 8, nullptr, "tnumber"},
        {VBF_BUFFER_WRITEINTEGER, "BUFFER_WRITEI64", 8, nullptr, "tinteger"},
    };

    // Each row is checked against all of these, so an extra or wrong conversion is noticed and not
    // just a missing one. NUM_TO_INT is left out because it converts the offset in every accessor
    // and says nothing about the value.
    const char* conversions[] = {"INT_TO_NUM", "UINT_TO_NUM", "FLOAT_TO_NUM", "NUM_TO_UINT", "NUM_TO_FLOAT"};

    for (const Case& c : cases)
    {
        // A fourth argument changes nothing: the value is still the third.
        BuiltinSite site;
        int nparams = c.valueGuard ? 4 : 2;
        // Writes are requested with no results, because a write used as a value is declined.
        ASSERT_NE(site.translate(c.bfid, nparams, c.valueGuard ? 0 : 1).kind, BuiltinTranslationKind::NotTranslated) << c.bfid;
        std::string text = site.listing();

        // The space and percent sign end the instruction name and require the first operand, the
        // buffer pointer, to be the result of an earlier instruction.
        EXPECT_NE(text.find(std::string(c.access) + " %"), std::string::npos) << text;
        // Matches the tail of CHECK_BUFFER_LEN, where the accessed bytes run from 0 to the size: a
        // four-byte access has to print 0i, 4i.
        EXPECT_NE(text.find(", 0i, " + std::to_string(c.size) + "i, undef, exit(7)"), std::string::npos) << text;
        for (const char* conversion : conversions)
        {
            // A row without a conversion makes this false for every name, so none of them may
            // appear. The texts are compared with strcmp because equal string literals need not
            // share an address.
            bool expected = c.conversion && strcmp(conversion, c.conversion) == 0;
            // The leading equals sign and space are needed to match the whole name: INT_TO_NUM is
            // also the tail of UINT_TO_NUM and would otherwise be found in the unsigned read.
            EXPECT_EQ(text.find("= " + std::string(conversion) + " %") != std::string::npos, expected) << conversion << "\n" << text;
        }
        // The tag checks of R1 and R2 take positions 0 to 3, so the tag of the value in R3 is %4.
        // This holds with four arguments too and shows that the third is the one being guarded.
        // Reads have no value to guard, so the tag of their result is checked instead.
        if (c.valueGuard)
            EXPECT_NE(text.find("LOAD_TAG R3\n   CHECK_TAG %4, " + std::string(c.valueGuard)), std::string::npos) << text;
        else
            EXPECT_NE(text.find(c.bfid == VBF_BUFFER_READINTEGER ? "STORE_TAG R0, tinteger" : "STORE_TAG R0, tnumber"), std::string::npos) << text;
    }
}

} // namespace
} // namespace CodeGen
} // namespace Vorn
