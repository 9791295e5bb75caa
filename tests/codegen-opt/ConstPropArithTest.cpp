// Pure computations through the pass: each case builds one block that loads an input from R0,
// computes, and stores the result to R1. The rewritten block is compared as listing text, and
// the block before and after the pass is evaluated by constant folding with the input replaced
// by each value of an edge grid: both must give the same bits.
#include "ConstPropFixture.h"
#include "Vorn/Test/IrVerifier.h"

#include "Vorn/IrFolding.h"

#include "../common/ScopedFlag.h"

#include "lua.h"

#include <gtest/gtest.h>

#include <math.h>
#include <string.h>

#include <limits>
#include <optional>
#include <vector>

// With the flag on, an instruction the pass has rewritten is numbered again and can be matched
// with an equal one; the tests run under both settings.
VORN_FASTFLAG(VornCodegenSubstituteReplacements)

namespace Vorn
{
namespace CodeGen
{
namespace
{

// Selects how R0 is loaded and which grid of values stands in for it during evaluation.
enum class Input
{
    Double,
    Float,
    Uint,
    Int64,
    Tvalue, // not evaluated: folding knows no vector arithmetic
};

using Body = IrOp (*)(IrBuilder& b, IrOp x, IrOp exit);

struct ArithCase
{
    const char* name;
    Input input;
    // Emits the computation after the input load and returns the instruction whose value goes to
    // R1; exit is the block its guards may leave to. It is a plain function pointer, so the
    // lambdas in the table cannot capture anything.
    Body body;
    const char* expected; // the block between the input load and the return, flag off
    // Null means that the listing is the same under both flag settings.
    const char* expectedWithRenumbering = nullptr; // with VornCodegenSubstituteReplacements, when it differs
    const char* verifierFault = nullptr; // what the IR verifier reports on the result, if anything
};

IrOp loadInput(IrBuilder& b, Input input)
{
    switch (input)
    {
    case Input::Double:
        return b.inst(IrCmd::LOAD_DOUBLE, b.vmReg(0));
    case Input::Float:
        return b.inst(IrCmd::LOAD_FLOAT, b.vmReg(0), b.constInt(0));
    case Input::Uint:
        return b.inst(IrCmd::LOAD_INT, b.vmReg(0));
    case Input::Int64:
        return b.inst(IrCmd::LOAD_INT64, b.vmReg(0));
    case Input::Tvalue:
        return b.inst(IrCmd::LOAD_TVALUE, b.vmReg(0));
    }
    return IrOp();
}

// Picks the store by the kind of value the result's command produces, so a case need not name it.
// The body has to return an instruction and not a constant, because its command is looked up here.
void storeResult(IrBuilder& b, IrOp result)
{
    switch (getCmdValueKind(b.function.instOp(result).cmd))
    {
    case IrValueKind::Int:
        b.inst(IrCmd::STORE_INT, b.vmReg(1), result);
        break;
    case IrValueKind::Int64:
        b.inst(IrCmd::STORE_INT64, b.vmReg(1), result);
        break;
    case IrValueKind::Float:
        // A float is widened before it is stored, which is why the listings of float results end
        // in FLOAT_TO_NUM and STORE_DOUBLE.
        b.inst(IrCmd::STORE_DOUBLE, b.vmReg(1), b.inst(IrCmd::FLOAT_TO_NUM, result));
        break;
    case IrValueKind::Double:
        b.inst(IrCmd::STORE_DOUBLE, b.vmReg(1), result);
        break;
    default:
        b.inst(IrCmd::STORE_TVALUE, b.vmReg(1), result);
        break;
    }
}

// bb_0 computes and returns; bb_1 is the exit a guard of the body may take.
void buildCase(ConstPropFixture& f, const ArithCase& c)
{
    IrBuilder& b = f.build;
    // Created first, so it is block 0, which bodyOf finds as bb_0 and evaluate as blocks[0]. The
    // exit is then bb_1, the name the expected listings use.
    IrOp entry = b.block(IrBlockKind::Internal);
    IrOp exit = b.block(IrBlockKind::Internal);
    b.beginBlock(entry);
    // The first instruction of the function, hence %0 in each listing; what the body emits is
    // numbered from %1.
    IrOp x = loadInput(b, c.input);
    storeResult(b, c.body(b, x, exit));
    b.inst(IrCmd::RETURN, b.vmReg(1), b.constInt(1));
    b.beginBlock(exit);
    b.inst(IrCmd::RETURN, b.vmReg(0), b.constInt(0));
}

// The instruction lines of bb_0 between the input load and the return, joined by "; ".
std::string bodyOf(const IrFunction& function)
{
    std::string listing = listingWithoutCfg(function);
    std::vector<std::string> lines;
    // Skips the label and its line break, six characters.
    size_t begin = listing.find("bb_0:\n") + 6;
    // Takes line after line until an empty line or the end of the text, and cuts the three
    // characters of indentation from each.
    for (size_t end; (end = listing.find('\n', begin)) != std::string::npos && end > begin; begin = end + 1)
        lines.push_back(listing.substr(begin + 3, end - begin - 3));

    std::string body;
    // Leaves out the first line, the input load, and the last, the return. Writing the bound as i
    // + 1 keeps it from wrapping around when there are no lines.
    for (size_t i = 1; i + 1 < lines.size(); ++i)
        body += (body.empty() ? "" : "; ") + lines[i];
    return body;
}

// Matches a load from any VM register, not just R0. A body that also loads R2 is thus evaluated
// with the same value for both of its inputs.
bool isInputLoad(const IrInst& inst)
{
    bool load = inst.cmd == IrCmd::LOAD_DOUBLE || inst.cmd == IrCmd::LOAD_FLOAT || inst.cmd == IrCmd::LOAD_INT || inst.cmd == IrCmd::LOAD_INT64;
    return load && inst.ops[0].kind == IrOpKind::VmReg;
}

// Only a store to R1 counts as the result; the stores some bodies make to R0 or R2 are passed
// over.
bool storesResult(const IrInst& inst)
{
    bool store = inst.cmd == IrCmd::STORE_DOUBLE || inst.cmd == IrCmd::STORE_INT || inst.cmd == IrCmd::STORE_INT64;
    return store && inst.ops[0].index == 1;
}

// Every input load takes the value; then the block folds as the pass walks it. The result is
// the constant stored to R1, or nothing when folding left it open.
std::optional<IrConst> evaluate(ConstPropFixture& f, IrOp value)
{
    IrFunction& function = f.function;
    IrBlock& block = function.blocks[0];
    // The block's kind and end are read anew on each round, so a fold that shortens or kills the
    // block also ends the walk.
    for (uint32_t i = block.start; block.kind != IrBlockKind::Dead && i <= block.finish; ++i)
    {
        IrInst& inst = function.instructions[i];
        // Must come before the fold: operands that refer to an instruction already replaced by a
        // constant become that constant here, and foldConstants can work only on constant
        // operands.
        applySubstitutions(function, inst);
        if (isInputLoad(inst))
            substitute(function, inst, value);
        else
            foldConstants(f.build, function, block, i);

        if (storesResult(inst))
            return inst.ops[1].kind == IrOpKind::Constant ? std::optional<IrConst>(function.constOp(inst.ops[1])) : std::nullopt;
    }
    // The walk ended without reaching a store to R1, for example because the block left through
    // its exit.
    return std::nullopt;
}

// The two overloads differ in the field they fill, and the kind has to match it: a Double kind
// with a double, an Int64 kind with a long long. A 32-bit constant fits neither, so gridFor fills
// valueInt itself.
IrConst constant(IrConstKind kind, double value)
{
    IrConst c{kind, {}};
    c.valueDouble = value;
    return c;
}

IrConst constant(IrConstKind kind, long long value)
{
    IrConst c{kind, {}};
    c.valueInt64 = value;
    return c;
}

// The returned operand refers to a constant of this builder's function, so the original and the
// optimized function each need their own.
IrOp addConstant(IrBuilder& b, const IrConst& c)
{
    switch (c.kind)
    {
    case IrConstKind::Int:
        return b.constInt(c.valueInt);
    case IrConstKind::Int64:
        return b.constInt64(c.valueInt64);
    default:
        return b.constDouble(c.valueDouble);
    }
}

// The signed zeros, the infinities, NaN, subnormals, 2^+-1000, the 32-bit limits and the
// neighbours of 2^53, each as the input kind holds it.
std::vector<IrConst> gridFor(Input input)
{
    const double inf = std::numeric_limits<double>::infinity();
    const long long twoTo53 = 1ll << 53;
    std::vector<IrConst> grid;
    switch (input)
    {
    case Input::Double:
    case Input::Float:
        // For a float input each value is rounded to float and then kept as a double constant:
        // 1.0000000001 becomes 1 and 4294967295 becomes 4294967296.
        for (double v : {0.0, -0.0, inf, -inf, std::numeric_limits<double>::quiet_NaN(), 4.9406564584124654e-324, -4.9406564584124654e-324,
                 2.2250738585072009e-308, ldexp(1, 1000), -ldexp(1, 1000), ldexp(1, -1000), 1.0, -1.0, 0.5, 3.0, 1.0000000001, 4294967295.0,
                 4294967296.0, -4294967295.0, 2147483648.0, ldexp(1, 127), ldexp(1, -149)})
            grid.push_back(constant(IrConstKind::Double, input == Input::Float ? double(float(v)) : v));
        break;
    case Input::Uint:
        // Values with the top bit set tell the signed reading from the unsigned one: 0xffffffff is
        // -1 to INT_TO_NUM and 4294967295 to UINT_TO_NUM.
        for (uint32_t v : {0u, 1u, 0x7fffffffu, 0x80000000u, 0xfffffffeu, 0xffffffffu})
        {
            IrConst c{IrConstKind::Int, {}};
            c.valueInt = int32_t(v);
            grid.push_back(c);
        }
        break;
    case Input::Int64:
        // 2^53 + 1 has no exact double and rounds to 2^53. A pass that took a trip through a
        // number for an identity would give a different result here.
        for (long long v : {0ll, 1ll, -1ll, twoTo53, twoTo53 + 1, -(twoTo53 + 1), (1ll << 62) + 1, std::numeric_limits<long long>::max(),
                 std::numeric_limits<long long>::min()})
            grid.push_back(constant(IrConstKind::Int64, v));
        break;
    // An empty grid would fail the count at the end of expectSameValues, so these cases are kept
    // away from it by evaluableCases.
    case Input::Tvalue:
        break;
    }
    return grid;
}

uint64_t bitsOf(const IrConst& c)
{
    switch (c.kind)
    {
    case IrConstKind::Int:
        // Widened without sign, so that -1 gives 0xffffffff and not 64 set bits.
        return uint32_t(c.valueInt);
    case IrConstKind::Double:
    {
        // Arithmetic may give NaNs that differ in sign or payload, and those differences are not
        // compared. All other doubles are compared bit by bit, which also separates 0 from -0,
        // values that == takes for equal.
        if (isnan(c.valueDouble))
            return 0x7ff8000000000000ull; // every NaN alike
        uint64_t bits;
        memcpy(&bits, &c.valueDouble, sizeof(bits));
        return bits;
    }
    default:
        return uint64_t(c.valueInt64);
    }
}

void expectSameValues(const ArithCase& c)
{
    size_t folded = 0;
    for (const IrConst& input : gridFor(c.input))
    {
        std::string inputText;
        toString(inputText, nullptr, input);
        SCOPED_TRACE("input " + inputText);

        // Evaluation rewrites the function in place, so each input needs two newly built blocks.
        ConstPropFixture original, optimized;
        buildCase(original, c);
        buildCase(optimized, c);
        // The original is only made ready for folding, while the other goes through the pass. A
        // difference in the results therefore comes from the rewriting.
        original.prepare();
        optimized.runPass();

        std::optional<IrConst> expected = evaluate(original, addConstant(original.build, input));
        std::optional<IrConst> actual = evaluate(optimized, addConstant(optimized.build, input));
        // An input the original leaves unfolded is one the conversion does not define.
        if (!expected)
            continue;
        folded++;

        // The rule runs one way: where the original folds, the rewritten block must fold too. The
        // assertion leaves the function on failure, before actual is read.
        ASSERT_TRUE(actual) << "the rewritten block does not fold";
        // Equal bits are not enough, since the integer 0 and the number 0 have the same ones.
        EXPECT_EQ(int(actual->kind), int(expected->kind));
        EXPECT_EQ(bitsOf(*actual), bitsOf(*expected));
    }
    // Without this, a case in which no input folds would pass with nothing compared.
    EXPECT_GT(folded, 0u) << "no input of the grid folded";
}

IrOp d(IrBuilder& b, double v)
{
    return b.constDouble(v);
}

// Numbers in the listings are instruction positions, and stores and removed instructions count
// too, so gaps are expected: where FLOAT_TO_NUM is %2 and no %1 is listed, the operation at %1 was
// dropped. A division turns into a multiplication only if the reciprocal is exact, as 0.125 is for
// 8, while 1/3 is not. Cases whose name ends in Stays fix the limits of a rewrite; widening a
// rewrite means changing them on purpose.
const ArithCase kArithCases[] = {
    // A zero added or subtracted is an identity only with the sign that keeps -0.
    {"AddPositiveZeroStays", Input::Double, [](IrBuilder& b, IrOp x, IrOp) { return b.inst(IrCmd::ADD_NUM, x, d(b, 0.0)); },
        "%1 = ADD_NUM %0, 0; STORE_DOUBLE R1, %1"},
    {"AddNegativeZero", Input::Double, [](IrBuilder& b, IrOp x, IrOp) { return b.inst(IrCmd::ADD_NUM, x, d(b, -0.0)); }, "STORE_DOUBLE R1, %0"},
    {"SubPositiveZero", Input::Double, [](IrBuilder& b, IrOp x, IrOp) { return b.inst(IrCmd::SUB_NUM, x, d(b, 0.0)); }, "STORE_DOUBLE R1, %0"},
    {"SubNegativeZeroStays", Input::Double, [](IrBuilder& b, IrOp x, IrOp) { return b.inst(IrCmd::SUB_NUM, x, d(b, -0.0)); },
        "%1 = SUB_NUM %0, -0; STORE_DOUBLE R1, %1"},

    {"MulByOne", Input::Double, [](IrBuilder& b, IrOp x, IrOp) { return b.inst(IrCmd::MUL_NUM, x, d(b, 1.0)); }, "STORE_DOUBLE R1, %0"},
    {"MulByTwo", Input::Double, [](IrBuilder& b, IrOp x, IrOp) { return b.inst(IrCmd::MUL_NUM, x, d(b, 2.0)); },
        "%1 = ADD_NUM %0, %0; STORE_DOUBLE R1, %1"},
    {"MulByMinusOne", Input::Double, [](IrBuilder& b, IrOp x, IrOp) { return b.inst(IrCmd::MUL_NUM, x, d(b, -1.0)); },
        "%1 = UNM_NUM %0; STORE_DOUBLE R1, %1"},
    {"MulByNearlyOneStays", Input::Double, [](IrBuilder& b, IrOp x, IrOp) { return b.inst(IrCmd::MUL_NUM, x, d(b, 1.0000000001)); },
        "%1 = MUL_NUM %0, 1.0000000001; STORE_DOUBLE R1, %1"},

    {"DivByOne", Input::Double, [](IrBuilder& b, IrOp x, IrOp) { return b.inst(IrCmd::DIV_NUM, x, d(b, 1.0)); }, "STORE_DOUBLE R1, %0"},
    {"DivByMinusOne", Input::Double, [](IrBuilder& b, IrOp x, IrOp) { return b.inst(IrCmd::DIV_NUM, x, d(b, -1.0)); },
        "%1 = UNM_NUM %0; STORE_DOUBLE R1, %1"},
    {"DivByEight", Input::Double, [](IrBuilder& b, IrOp x, IrOp) { return b.inst(IrCmd::DIV_NUM, x, d(b, 8.0)); },
        "%1 = MUL_NUM %0, 0.125; STORE_DOUBLE R1, %1"},
    {"DivByHalf", Input::Double, [](IrBuilder& b, IrOp x, IrOp) { return b.inst(IrCmd::DIV_NUM, x, d(b, 0.5)); },
        "%1 = MUL_NUM %0, 2; STORE_DOUBLE R1, %1"},
    {"DivByMinusEightStays", Input::Double, [](IrBuilder& b, IrOp x, IrOp) { return b.inst(IrCmd::DIV_NUM, x, d(b, -8.0)); },
        "%1 = DIV_NUM %0, -8; STORE_DOUBLE R1, %1"},
    {"DivByThreeStays", Input::Double, [](IrBuilder& b, IrOp x, IrOp) { return b.inst(IrCmd::DIV_NUM, x, d(b, 3.0)); },
        "%1 = DIV_NUM %0, 3; STORE_DOUBLE R1, %1"},
    // The largest and smallest powers of two with the exponent in range, and one past each.
    {"DivByTwoTo999", Input::Double, [](IrBuilder& b, IrOp x, IrOp) { return b.inst(IrCmd::DIV_NUM, x, d(b, ldexp(1, 999))); },
        "%1 = MUL_NUM %0, 1.8665272370064378e-301; STORE_DOUBLE R1, %1"},
    {"DivByTwoTo1000Stays", Input::Double, [](IrBuilder& b, IrOp x, IrOp) { return b.inst(IrCmd::DIV_NUM, x, d(b, ldexp(1, 1000))); },
        "%1 = DIV_NUM %0, 1.0715086071862673e+301; STORE_DOUBLE R1, %1"},
    {"DivByTwoToMinus1001", Input::Double, [](IrBuilder& b, IrOp x, IrOp) { return b.inst(IrCmd::DIV_NUM, x, d(b, ldexp(1, -1001))); },
        "%1 = MUL_NUM %0, 2.1430172143725346e+301; STORE_DOUBLE R1, %1"},
    {"DivByTwoToMinus1002Stays", Input::Double, [](IrBuilder& b, IrOp x, IrOp) { return b.inst(IrCmd::DIV_NUM, x, d(b, ldexp(1, -1002))); },
        "%1 = DIV_NUM %0, 2.3331590462580472e-302; STORE_DOUBLE R1, %1"},
    {"DivByInfinityStays", Input::Double,
        [](IrBuilder& b, IrOp x, IrOp) { return b.inst(IrCmd::DIV_NUM, x, d(b, std::numeric_limits<double>::infinity())); },
        "%1 = DIV_NUM %0, inf; STORE_DOUBLE R1, %1"},

    // The float forms see their constant as a float.
    {"FloatAddTinyNegativeIsZero", Input::Float, [](IrBuilder& b, IrOp x, IrOp) { return b.inst(IrCmd::ADD_FLOAT, x, d(b, -1e-50)); },
        "%2 = FLOAT_TO_NUM %0; STORE_DOUBLE R1, %2"},
    {"FloatAddTinyPositiveStays", Input::Float, [](IrBuilder& b, IrOp x, IrOp) { return b.inst(IrCmd::ADD_FLOAT, x, d(b, 1e-50)); },
        "%1 = ADD_FLOAT %0, 1e-50; %2 = FLOAT_TO_NUM %1; STORE_DOUBLE R1, %2"},
    {"FloatSubTinyPositiveIsZero", Input::Float, [](IrBuilder& b, IrOp x, IrOp) { return b.inst(IrCmd::SUB_FLOAT, x, d(b, 1e-50)); },
        "%2 = FLOAT_TO_NUM %0; STORE_DOUBLE R1, %2"},
    {"FloatMulByNearlyTwo", Input::Float, [](IrBuilder& b, IrOp x, IrOp) { return b.inst(IrCmd::MUL_FLOAT, x, d(b, 2.0000000001)); },
        "%1 = ADD_FLOAT %0, %0; %2 = FLOAT_TO_NUM %1; STORE_DOUBLE R1, %2"},
    {"FloatMulByMinusOne", Input::Float, [](IrBuilder& b, IrOp x, IrOp) { return b.inst(IrCmd::MUL_FLOAT, x, d(b, -1.0)); },
        "%1 = UNM_FLOAT %0; %2 = FLOAT_TO_NUM %1; STORE_DOUBLE R1, %2"},
    {"FloatDivByNearlyOne", Input::Float, [](IrBuilder& b, IrOp x, IrOp) { return b.inst(IrCmd::DIV_FLOAT, x, d(b, 1.0000000001)); },
        "%2 = FLOAT_TO_NUM %0; STORE_DOUBLE R1, %2"},
    {"FloatDivByQuarter", Input::Float, [](IrBuilder& b, IrOp x, IrOp) { return b.inst(IrCmd::DIV_FLOAT, x, d(b, 0.25)); },
        "%1 = MUL_FLOAT %0, 4; %2 = FLOAT_TO_NUM %1; STORE_DOUBLE R1, %2"},
    {"FloatDivByTwoTo127", Input::Float, [](IrBuilder& b, IrOp x, IrOp) { return b.inst(IrCmd::DIV_FLOAT, x, d(b, ldexp(1, 127))); },
        "%1 = MUL_FLOAT %0, 5.8774717541114375e-39; %2 = FLOAT_TO_NUM %1; STORE_DOUBLE R1, %2"},
    {"FloatDivByThreeStays", Input::Float, [](IrBuilder& b, IrOp x, IrOp) { return b.inst(IrCmd::DIV_FLOAT, x, d(b, 3.0)); },
        "%1 = DIV_FLOAT %0, 3; %2 = FLOAT_TO_NUM %1; STORE_DOUBLE R1, %2"},

    // A rewritten instruction matches an earlier equal one only when it is numbered again.
    {"RewriteMatchesEarlierInstruction", Input::Double,
        [](IrBuilder& b, IrOp x, IrOp) {
            // The sum is there first, and the product becomes an equal sum later. Without
            // renumbering both sums remain; with it the second goes away and R1 is stored from %1.
            b.inst(IrCmd::STORE_DOUBLE, b.vmReg(2), b.inst(IrCmd::ADD_NUM, x, x));
            return b.inst(IrCmd::MUL_NUM, x, d(b, 2.0));
        },
        "%1 = ADD_NUM %0, %0; STORE_DOUBLE R2, %1; %3 = ADD_NUM %0, %0; STORE_DOUBLE R1, %3",
        "%1 = ADD_NUM %0, %0; STORE_DOUBLE R2, %1; STORE_DOUBLE R1, %1"},
    {"LaterInstructionMatchesRewrite", Input::Double,
        [](IrBuilder& b, IrOp x, IrOp) {
            // The reverse order: the rewritten product comes first and the plain sum second. The
            // sum finds its equal only if the rewritten instruction was entered under its new
            // form.
            b.inst(IrCmd::STORE_DOUBLE, b.vmReg(2), b.inst(IrCmd::MUL_NUM, x, d(b, 2.0)));
            return b.inst(IrCmd::ADD_NUM, x, x);
        },
        "%1 = ADD_NUM %0, %0; STORE_DOUBLE R2, %1; %3 = ADD_NUM %0, %0; STORE_DOUBLE R1, %3",
        "%1 = ADD_NUM %0, %0; STORE_DOUBLE R2, %1; STORE_DOUBLE R1, %1"},
    // Registers are not operands: a store between equal computations keeps them equal.
    {"EqualIntegerAddsAcrossStore", Input::Uint,
        [](IrBuilder& b, IrOp x, IrOp) {
            IrOp y = b.inst(IrCmd::LOAD_INT, b.vmReg(2));
            // Overwrites R0, from which x was loaded. The second sum still matches, because its
            // operands are the loaded values %0 and %1 and not the registers.
            b.inst(IrCmd::STORE_INT, b.vmReg(0), b.inst(IrCmd::ADD_INT, x, y));
            return b.inst(IrCmd::ADD_INT, x, y);
        },
        "%1 = LOAD_INT R2; %2 = ADD_INT %0, %1; STORE_INT R0, %2; STORE_INT R1, %2"},
    {"EqualDivisionChecks", Input::Int64,
        [](IrBuilder& b, IrOp x, IrOp exit) {
            // With -1 as divisor, the smallest int64 is the one dividend whose quotient overflows,
            // and the grid contains it. The first check must therefore stay, and only its repeat
            // is redundant.
            b.inst(IrCmd::CHECK_DIV_INT64, x, b.constInt64(-1), exit);
            b.inst(IrCmd::CHECK_DIV_INT64, x, b.constInt64(-1), exit);
            return b.inst(IrCmd::DIV_INT64, x, b.constInt64(-1));
        },
        "CHECK_DIV_INT64 %0, -1i, bb_1; %3 = DIV_INT64 %0, -1i; STORE_INT64 R1, %3", nullptr,
        // The repeat becomes an unused SUBSTITUTE of the first check, which the verifier, taking
        // every operand for a value, reports.
        "%2 (SUBSTITUTE) uses %1 (CHECK_DIV_INT64), which has no value"},

    // Conversions that undo each other.
    {"IntThroughNumber", Input::Uint, [](IrBuilder& b, IrOp x, IrOp) { return b.inst(IrCmd::NUM_TO_INT, b.inst(IrCmd::INT_TO_NUM, x)); },
        "STORE_INT R1, %0"},
    {"UintThroughNumberToInt", Input::Uint, [](IrBuilder& b, IrOp x, IrOp) { return b.inst(IrCmd::NUM_TO_INT, b.inst(IrCmd::UINT_TO_NUM, x)); },
        "STORE_INT R1, %0"},
    {"UintThroughNumberToUint", Input::Uint, [](IrBuilder& b, IrOp x, IrOp) { return b.inst(IrCmd::NUM_TO_UINT, b.inst(IrCmd::UINT_TO_NUM, x)); },
        "STORE_INT R1, %0"},
    {"IntThroughNumberToUint", Input::Uint, [](IrBuilder& b, IrOp x, IrOp) { return b.inst(IrCmd::NUM_TO_UINT, b.inst(IrCmd::INT_TO_NUM, x)); },
        "STORE_INT R1, %0"},
    {"WideUintThroughNumberIsTruncated", Input::Double,
        [](IrBuilder& b, IrOp x, IrOp) { return b.inst(IrCmd::NUM_TO_INT, b.inst(IrCmd::UINT_TO_NUM, b.inst(IrCmd::NUM_TO_UINT, x))); },
        // The truncation the conversion becomes is dropped again by the store, which keeps the
        // low 32 bits anyway.
        "%1 = NUM_TO_UINT %0; STORE_INT R1, %1"},
    {"AddedZeroBeforeIntConversion", Input::Double,
        [](IrBuilder& b, IrOp x, IrOp) { return b.inst(IrCmd::NUM_TO_INT, b.inst(IrCmd::ADD_NUM, d(b, 0.0), x)); },
        "%2 = NUM_TO_INT %0; STORE_INT R1, %2"},
    {"AddedZeroBeforeInt64Conversion", Input::Double,
        [](IrBuilder& b, IrOp x, IrOp) { return b.inst(IrCmd::NUM_TO_INT64, b.inst(IrCmd::ADD_NUM, x, d(b, 0.0))); },
        "%2 = NUM_TO_INT64 %0; STORE_INT64 R1, %2"},
    // Beyond 2^53 the number rounds the integer, so the pair is no identity.
    {"Int64ThroughNumberStays", Input::Int64, [](IrBuilder& b, IrOp x, IrOp) { return b.inst(IrCmd::NUM_TO_INT64, b.inst(IrCmd::INT64_TO_NUM, x)); },
        "%1 = INT64_TO_NUM %0; %2 = NUM_TO_INT64 %1; STORE_INT64 R1, %2"},
    {"UintToFloatDirectly", Input::Uint, [](IrBuilder& b, IrOp x, IrOp) { return b.inst(IrCmd::NUM_TO_FLOAT, b.inst(IrCmd::UINT_TO_NUM, x)); },
        "%2 = UINT_TO_FLOAT %0; %3 = FLOAT_TO_NUM %2; STORE_DOUBLE R1, %3"},
    {"FloatThroughNumber", Input::Float, [](IrBuilder& b, IrOp x, IrOp) { return b.inst(IrCmd::NUM_TO_FLOAT, b.inst(IrCmd::FLOAT_TO_NUM, x)); },
        "%3 = FLOAT_TO_NUM %0; STORE_DOUBLE R1, %3"},
    {"TruncatedUintReadWithoutTruncation", Input::Double,
        [](IrBuilder& b, IrOp x, IrOp) { return b.inst(IrCmd::UINT_TO_NUM, b.inst(IrCmd::TRUNCATE_UINT, b.inst(IrCmd::NUM_TO_UINT, x))); },
        "%1 = NUM_TO_UINT %0; %3 = UINT_TO_NUM %1; STORE_DOUBLE R1, %3"},
    {"TruncationOfPlainIntegerDropped", Input::Uint, [](IrBuilder& b, IrOp x, IrOp) { return b.inst(IrCmd::TRUNCATE_UINT, x); }, "STORE_INT R1, %0"},

    // Number arithmetic on 32-bit integers taken back to 32 bits is integer arithmetic.
    {"UintSubOne", Input::Uint,
        [](IrBuilder& b, IrOp x, IrOp) { return b.inst(IrCmd::NUM_TO_UINT, b.inst(IrCmd::SUB_NUM, b.inst(IrCmd::UINT_TO_NUM, x), d(b, 1.0))); },
        "%3 = SUB_INT %0, 1i; STORE_INT R1, %3"},
    {"UintAddUint", Input::Uint,
        [](IrBuilder& b, IrOp x, IrOp) {
            // The sum of two 32-bit values is exact in a double, so its low 32 bits are those of
            // the wrapping integer sum: 4294967295 + 4294967295 is 8589934590, which leaves
            // 4294967294, just as ADD_INT does.
            IrOp y = b.inst(IrCmd::UINT_TO_NUM, b.inst(IrCmd::LOAD_INT, b.vmReg(2)));
            return b.inst(IrCmd::NUM_TO_UINT, b.inst(IrCmd::ADD_NUM, b.inst(IrCmd::UINT_TO_NUM, x), y));
        },
        "%1 = LOAD_INT R2; %5 = ADD_INT %0, %1; STORE_INT R1, %5"},
    {"LargestConstantMinusUint", Input::Uint,
        [](IrBuilder& b, IrOp x, IrOp) {
            // Modulo 2^32 the constant -4294967295 equals 1, as -4294967295 + 4294967296 = 1, so
            // the subtraction becomes 1 - x.
            return b.inst(IrCmd::NUM_TO_UINT, b.inst(IrCmd::SUB_NUM, d(b, -4294967295.0), b.inst(IrCmd::UINT_TO_NUM, x)));
        },
        "%3 = SUB_INT 1i, %0; STORE_INT R1, %3"},
    {"ConstantBeyond32BitsStays", Input::Uint,
        [](IrBuilder& b, IrOp x, IrOp) {
            // 2^32 is one more than the magnitude accepted in the case above. The number
            // arithmetic stays, although adding 2^32 would not change the low 32 bits.
            return b.inst(IrCmd::NUM_TO_UINT, b.inst(IrCmd::ADD_NUM, b.inst(IrCmd::UINT_TO_NUM, x), d(b, 4294967296.0)));
        },
        "%1 = UINT_TO_NUM %0; %2 = ADD_NUM %1, 4294967296; %3 = NUM_TO_UINT %2; STORE_INT R1, %3"},
    {"FractionalConstantStays", Input::Uint,
        [](IrBuilder& b, IrOp x, IrOp) { return b.inst(IrCmd::NUM_TO_UINT, b.inst(IrCmd::ADD_NUM, b.inst(IrCmd::UINT_TO_NUM, x), d(b, 0.5))); },
        "%1 = UINT_TO_NUM %0; %2 = ADD_NUM %1, 0.5; %3 = NUM_TO_UINT %2; STORE_INT R1, %3"},

    {"RepeatedIndexConversion", Input::Double,
        [](IrBuilder& b, IrOp x, IrOp exit) {
            // Both conversions have the same input and the same exit. Once the first has passed,
            // the second cannot leave the block, and its result is %1.
            b.inst(IrCmd::STORE_INT, b.vmReg(2), b.inst(IrCmd::TRY_NUM_TO_INDEX, x, exit));
            return b.inst(IrCmd::TRY_NUM_TO_INDEX, x, exit);
        },
        "%1 = TRY_NUM_TO_INDEX %0, bb_1; STORE_INT R2, %1; STORE_INT R1, %1"},

    {"VectorTagsStripped", Input::Tvalue,
        [](IrBuilder& b, IrOp x, IrOp) {
            // The two TAG_VECTOR instructions would be %2 and %3; they disappear because the
            // addition takes the untagged values directly, and only the number %4 shows that they
            // were there.
            IrOp y = b.inst(IrCmd::LOAD_TVALUE, b.vmReg(2));
            return b.inst(IrCmd::ADD_VEC, b.inst(IrCmd::TAG_VECTOR, x), b.inst(IrCmd::TAG_VECTOR, y));
        },
        "%1 = LOAD_TVALUE R2; %4 = ADD_VEC %0, %1; STORE_TVALUE R1, %4"},
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// ArithCase. Without it, a failing case would be printed as raw bytes instead of its name.
void PrintTo(const ArithCase& c, std::ostream* os)
{
    *os << c.name;
}

class ConstPropArith : public ::testing::TestWithParam<ArithCase>
{
};

TEST_P(ConstPropArith, RewritesAsListed)
{
    const ArithCase& c = GetParam();
    for (bool renumber : {false, true})
    {
        SCOPED_TRACE(renumber ? "replacements numbered again" : "replacements left unnumbered");
        ScopedFlag<bool> flag(FFlag::VornCodegenSubstituteReplacements, renumber);
        // Built anew under each setting, because the pass changes the function in place.
        ConstPropFixture f;
        buildCase(f, c);
        f.runPass();
        // The second listing applies only with the flag on and only where the case gives one.
        EXPECT_EQ(bodyOf(f.function), renumber && c.expectedWithRenumbering ? c.expectedWithRenumbering : c.expected);
        std::vector<std::string> faults = verifyIr(f.function);
        // Compares the whole list of faults, so a case that names a fault also fails when the
        // fault is no longer reported.
        EXPECT_EQ(faults, c.verifierFault ? std::vector<std::string>{c.verifierFault} : std::vector<std::string>{});
    }
}

// The case name becomes part of the test's name, for which GoogleTest requires unique names made
// of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, ConstPropArith, ::testing::ValuesIn(kArithCases), [](const auto& info) { return std::string(info.param.name); });

// A fixture class of its own, since the values test is instantiated with a filtered list and the
// listing test with the whole table.
class ConstPropArithValues : public ::testing::TestWithParam<ArithCase>
{
};

TEST_P(ConstPropArithValues, KeepsValuesOverEdgeGrid)
{
    const ArithCase& c = GetParam();
    for (bool renumber : {false, true})
    {
        // Set before the blocks are built and the pass runs, so both rewritten forms of a case are
        // evaluated against its original.
        ScopedFlag<bool> flag(FFlag::VornCodegenSubstituteReplacements, renumber);
        expectSameValues(c);
    }
}

// Folding knows no vector arithmetic, so those cases are compared as listings only.
std::vector<ArithCase> evaluableCases()
{
    std::vector<ArithCase> cases;
    for (const ArithCase& c : kArithCases)
        if (c.input != Input::Tvalue)
            cases.push_back(c);
    return cases;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ConstPropArithValues, ::testing::ValuesIn(evaluableCases()), [](const auto& info) { return std::string(info.param.name); });

// The selection between a value and its alternative when the value's tag is known: nil is
// falsy, every tag but boolean is truthy, and a boolean's truth is in its payload.
TEST(ConstPropSelect, KnownTagDecides)
{
    struct TagCase
    {
        uint8_t tag;
        // Counts the operands of SELECT_IF_TRUTHY from 0, so 1 is the result for a truthy
        // condition and 2 the one for a falsy condition.
        int chosen; // the operand that replaces the selection, -1 when it stays
    };
    for (TagCase c : {TagCase{kUnknownTag, -1}, TagCase{LUA_TBOOLEAN, -1}, TagCase{LUA_TNIL, 2}, TagCase{LUA_TNUMBER, 1}, TagCase{LUA_TSTRING, 1}})
    {
        SCOPED_TRACE(int(c.tag));
        ConstPropFixture f;
        IrBuilder& b = f.build;
        IrOp entry = b.block(IrBlockKind::Bytecode);
        b.beginBlock(entry);
        IrOp value = b.inst(IrCmd::LOAD_TVALUE, b.vmReg(0));
        IrOp other = b.inst(IrCmd::LOAD_TVALUE, b.vmReg(1));
        // The condition is also the falsy result, the shape of "value and other": nil gives back
        // value itself, while a number or a string gives other.
        IrOp select = b.inst(IrCmd::SELECT_IF_TRUTHY, value, other, value);
        b.inst(IrCmd::STORE_TVALUE, b.vmReg(2), select);
        b.inst(IrCmd::RETURN, b.vmReg(2), b.constInt(1));
        // The whole pass is not run. The test sets up the known facts by hand and sends just the
        // selection through constPropInInst.
        f.prepare();

        ConstPropState state(b, f.function);
        // Ties the loaded value to R0. The tag set next is recorded for the register, and only
        // through this link does it say something about the selection's condition.
        state.createRegLink(value.index, b.vmReg(0));
        state.updateTag(b.vmReg(0), c.tag);
        IrInst& inst = f.function.instOp(select);
        constPropInInst(state, b, f.function, f.function.blockOp(entry), inst, select.index);

        if (c.chosen < 0)
        {
            EXPECT_EQ(inst.cmd, IrCmd::SELECT_IF_TRUTHY);
        }
        else
        {
            // The instruction is replaced in place: it becomes a SUBSTITUTE whose first operand is
            // the chosen value. The assertion comes first because ops[0] has that meaning only
            // then.
            ASSERT_EQ(inst.cmd, IrCmd::SUBSTITUTE);
            EXPECT_EQ(inst.ops[0], c.chosen == 1 ? other : value);
        }
    }
}

} // namespace
} // namespace CodeGen
} // namespace Vorn
