/*
 * Checks the folding of builtin calls over constant arguments. Small constructors make the
 * argument constants, and most tests hand a table of cases to checkFolds. It calls
 * Compile::foldBuiltin for each row, compares the result as text and then compares its type with
 * the builtin table. Two tests call the folder directly, because the identity of an interned
 * string and the exact bits of a number do not show in that text.
 */
#include "FoldingTestHelpers.h"

#include "Vorn/BuiltinFunctions.h"

#include <cmath>

#include <limits>

using namespace Vorn;
using namespace Vorn::FoldingTest;

namespace
{

const double kNan = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

Constant num(double value)
{
    Constant c;
    c.type = Constant::Type_Number;
    c.valueNumber = value;
    return c;
}

// The length comes from strlen, so a string with an embedded zero cannot be built here. The text
// must outlive the constant; the tests pass literals.
Constant str(const char* text)
{
    Constant c;
    c.type = Constant::Type_String;
    c.valueString = text;
    c.stringLength = unsigned(strlen(text));
    return c;
}

Constant nil()
{
    Constant c;
    c.type = Constant::Type_Nil;
    return c;
}

Constant vec(float x, float y, float z)
{
    Constant c;
    c.type = Constant::Type_Vector;
    c.valueVector[0] = x;
    c.valueVector[1] = y;
    c.valueVector[2] = z;
    c.valueVector[3] = 0;
    return c;
}

Constant integer(int64_t value)
{
    Constant c;
    c.type = Constant::Type_Integer;
    c.valueInteger = value;
    return c;
}

// Nil and integer constants fall to VBT_ANY, so a fold that gave one would pass the type check
// only for a builtin whose listed result type is VBT_ANY.
VornBytecodeType bytecodeTypeOf(const Constant& c)
{
    switch (c.type)
    {
    case Constant::Type_Boolean:
        return VBT_BOOLEAN;
    case Constant::Type_Number:
        return VBT_NUMBER;
    case Constant::Type_String:
        return VBT_STRING;
    case Constant::Type_Vector:
        return VBT_VECTOR;
    default:
        return VBT_ANY;
    }
}

struct FoldCase
{
    int id;
    std::vector<Constant> args;
    // A borrowed pointer, so the text has to live until checkFolds returns.
    const char* expected; // as describe() writes it; "?" for no fold
};

void checkFolds(const std::vector<FoldCase>& cases)
{
    // One name table serves all rows and outlives each folded value, so an interned string result
    // is still readable when it is described. The allocator comes first because the table is built
    // on it.
    Allocator allocator;
    AstNameTable names(allocator);

    for (size_t i = 0; i < cases.size(); ++i)
    {
        const FoldCase& c = cases[i];
        // A failed EXPECT does not stop the loop, so the trace gives the zero-based row and the
        // id.
        SCOPED_TRACE("case " + std::to_string(i) + ", builtin " + std::to_string(c.id));

        Constant folded = Compile::foldBuiltin(names, c.id, c.args.data(), c.args.size());
        // Comparing text keeps apart values that == would confuse: 0 equals -0 as a double, and
        // NaN does not equal itself.
        EXPECT_EQ(describe(folded), c.expected);

        // a folded value is of the type the builtin's result is known to have
        if (folded.type != Constant::Type_Unknown)
        {
            EXPECT_EQ(bytecodeTypeOf(folded), getBuiltinFunction(c.id).resultType);
        }
    }
}

} // namespace

// The fmod result takes the sign of the dividend, so -7 and 3 give -1. The ldexp exponent is
// truncated: 3 with 2.9 is 3 * 2^2 = 12. NaN loses in max unless it comes first, as a comparison
// with it is false and the first value stays. Clamp is not folded when its bounds are reversed or
// one is NaN. Round takes halves away from zero.
TEST(BuiltinsFolding, Math)
{
    checkFolds({
        {VBF_MATH_ABS, {num(-0.0)}, "n:0"},
        {VBF_MATH_ABS, {num(-kInf)}, "n:inf"},
        {VBF_MATH_CEIL, {num(-0.5)}, "n:-0"},
        {VBF_MATH_FLOOR, {num(-0.5)}, "n:-1"},
        {VBF_MATH_SQRT, {num(-1)}, "n:nan"},
        {VBF_MATH_FMOD, {num(-7), num(3)}, "n:-1"},
        {VBF_MATH_POW, {num(2), num(10)}, "n:1024"},
        {VBF_MATH_LDEXP, {num(1), num(1e300)}, "n:inf"},
        {VBF_MATH_LDEXP, {num(3), num(2.9)}, "n:12"},
        {VBF_MATH_LOG, {num(8), num(2)}, "n:3"},
        {VBF_MATH_LOG, {num(1000), num(10)}, "n:3"},
        {VBF_MATH_LOG, {num(1)}, "n:0"},
        {VBF_MATH_MAX, {num(1), num(kNan)}, "n:1"},
        {VBF_MATH_MAX, {num(kNan), num(1)}, "n:nan"},
        {VBF_MATH_MIN, {num(2), num(-1), num(3)}, "n:-1"},
        {VBF_MATH_MAX, {}, "?"},
        {VBF_MATH_CLAMP, {num(5), num(3), num(1)}, "?"},
        {VBF_MATH_CLAMP, {num(5), num(1), num(3)}, "n:3"},
        {VBF_MATH_CLAMP, {num(-5), num(1), num(3)}, "n:1"},
        {VBF_MATH_CLAMP, {num(2), num(kNan), num(3)}, "?"},
        {VBF_MATH_SIGN, {num(-3)}, "n:-1"},
        {VBF_MATH_SIGN, {num(kNan)}, "n:0"},
        {VBF_MATH_ROUND, {num(-2.5)}, "n:-3"},
        {VBF_MATH_ROUND, {num(2.5)}, "n:3"},
        {VBF_MATH_LERP, {num(1), num(3), num(1)}, "n:3"},
        {VBF_MATH_LERP, {num(0), num(10), num(0.25)}, "n:2.5"},
        {VBF_MATH_ISNAN, {num(kNan)}, "true"},
        {VBF_MATH_ISINF, {num(-kInf)}, "true"},
        {VBF_MATH_ISFINITE, {num(kInf)}, "false"},
        // a wrong count or kind is left to run time
        {VBF_MATH_ABS, {num(1), num(2)}, "?"},
        {VBF_MATH_ABS, {str("1")}, "?"},
        {VBF_MATH_CLAMP, {num(1), num(2)}, "?"},
        {VBF_MATH_FREXP, {num(1)}, "?"},
        {VBF_MATH_MODF, {num(1.5)}, "?"},
    });
}

// Arguments wrap to 32 bits, so -1 is 4294967295. Shifts fold only for counts 0 to 31, while
// rotations take the count modulo 32: 0x80000000 rotated left by 33 moves one place and gives 1. A
// bit field needs a width of at least 1 and must end within 32 bits, so position 31 with width 2
// is refused. Replacing four bits at position 4 of 0xFF with 0 leaves 15.
TEST(BuiltinsFolding, Bit32)
{
    checkFolds({
        {VBF_BIT32_BAND, {num(-1)}, "n:4294967295"},
        {VBF_BIT32_BAND, {num(0xF0F), num(0xFF)}, "n:15"},
        {VBF_BIT32_BOR, {num(1), num(2), num(4)}, "n:7"},
        {VBF_BIT32_BXOR, {num(3), num(5)}, "n:6"},
        {VBF_BIT32_BNOT, {num(0)}, "n:4294967295"},
        {VBF_BIT32_BTEST, {num(1), num(2)}, "false"},
        {VBF_BIT32_BTEST, {num(3), num(2)}, "true"},
        {VBF_BIT32_LSHIFT, {num(1), num(32)}, "?"},
        {VBF_BIT32_LSHIFT, {num(1), num(31)}, "n:2147483648"},
        {VBF_BIT32_LSHIFT, {num(1), num(-1)}, "?"},
        {VBF_BIT32_ARSHIFT, {num(-2), num(1)}, "n:4294967295"},
        {VBF_BIT32_ARSHIFT, {num(0x40000000), num(1)}, "n:536870912"},
        {VBF_BIT32_RSHIFT, {num(-2), num(1)}, "n:2147483647"},
        {VBF_BIT32_EXTRACT, {num(255), num(4), num(4)}, "n:15"},
        {VBF_BIT32_EXTRACT, {num(5), num(2)}, "n:1"},
        {VBF_BIT32_EXTRACT, {num(-1), num(0), num(32)}, "n:4294967295"},
        {VBF_BIT32_EXTRACT, {num(1), num(31), num(2)}, "?"},
        {VBF_BIT32_EXTRACT, {num(1), num(0), num(0)}, "?"},
        {VBF_BIT32_REPLACE, {num(0), num(1), num(31)}, "n:2147483648"},
        {VBF_BIT32_REPLACE, {num(0xFF), num(0), num(4), num(4)}, "n:15"},
        {VBF_BIT32_REPLACE, {num(0), num(1), num(32)}, "?"},
        {VBF_BIT32_LROTATE, {num(1), num(-1)}, "n:2147483648"},
        {VBF_BIT32_LROTATE, {num(0x80000000), num(33)}, "n:1"},
        {VBF_BIT32_RROTATE, {num(1), num(1)}, "n:2147483648"},
        {VBF_BIT32_RROTATE, {num(1), num(-1)}, "n:2"},
        {VBF_BIT32_COUNTLZ, {num(1)}, "?"},
        {VBF_BIT32_BYTESWAP, {num(1)}, "?"},
        {VBF_BIT32_BAND, {num(1), str("x")}, "?"},
    });
}

// Conversions of numbers that fit no integer saturate, and NaN reads as 0.
TEST(BuiltinsFolding, IntegerConversionsOfExtremeNumbers)
{
    // The expected masks fit a clamp to 64 bits followed by keeping the low 32: the largest value
    // has them all set, the smallest has none. A rotation by 1e300 therefore moves 31 places. NaN
    // as a field position reads bit 0, but as a width it is 0 and is refused. For string.sub, an
    // end of NaN is position 0, before the first character, which gives an empty string.
    checkFolds({
        {VBF_BIT32_BAND, {num(1e300)}, "n:4294967295"},
        {VBF_BIT32_BAND, {num(kInf)}, "n:4294967295"},
        {VBF_BIT32_BAND, {num(-1e300)}, "n:0"},
        {VBF_BIT32_BAND, {num(kNan)}, "n:0"},
        {VBF_BIT32_BAND, {num(4294967296.0 + 5)}, "n:5"},
        {VBF_BIT32_BAND, {num(-2.9)}, "n:4294967294"},
        {VBF_BIT32_LSHIFT, {num(1), num(1e300)}, "?"},
        {VBF_BIT32_LSHIFT, {num(1), num(kNan)}, "n:1"},
        {VBF_BIT32_LROTATE, {num(1), num(1e300)}, "n:2147483648"},
        {VBF_BIT32_EXTRACT, {num(1), num(1e300), num(1e300)}, "?"},
        {VBF_BIT32_EXTRACT, {num(1), num(kNan), num(kNan)}, "?"},
        {VBF_BIT32_EXTRACT, {num(3), num(kNan)}, "n:1"},
        {VBF_BIT32_REPLACE, {num(0), num(1), num(-1e300), num(1e300)}, "?"},
        {VBF_STRING_CHAR, {num(1e300)}, "?"},
        {VBF_STRING_CHAR, {num(-kInf)}, "?"},
        {VBF_STRING_BYTE, {str("abc"), num(1e300)}, "?"},
        {VBF_STRING_SUB, {str("hello"), num(-1e300)}, "s:hello"},
        {VBF_STRING_SUB, {str("hello"), num(2), num(1e300)}, "s:ello"},
        {VBF_STRING_SUB, {str("hello"), num(2), num(-1e300)}, "s:"},
        {VBF_STRING_SUB, {str("hello"), num(kNan), num(kNan)}, "s:"},
    });
}

// Only one result can be folded, so string.byte over a range is refused, as is a position outside
// 1 to the length. Bytes are unsigned, hence 255 for \xff. In string.sub negative positions count
// from the end: for "hello", -2 is position 4, so 2 to -2 gives "ell". Positions past either end
// are clamped.
TEST(BuiltinsFolding, Strings)
{
    // One argument more than the longest string.char call that still folds, which is 127.
    std::vector<Constant> many(128, num(65));

    // The 127-letter expectation points into a temporary string. It lives until this whole call
    // expression ends, so the rows may be read inside checkFolds but not kept.
    checkFolds({
        {VBF_STRING_BYTE, {str("A")}, "n:65"},
        {VBF_STRING_BYTE, {str("\xff")}, "n:255"},
        {VBF_STRING_BYTE, {str("abc"), num(3)}, "n:99"},
        {VBF_STRING_BYTE, {str("")}, "?"},
        {VBF_STRING_BYTE, {str(""), num(1)}, "?"},
        {VBF_STRING_BYTE, {str("abc"), num(-1)}, "?"},
        {VBF_STRING_BYTE, {str("abc"), num(4)}, "?"},
        {VBF_STRING_BYTE, {str("abc"), num(1), num(2)}, "?"},
        {VBF_STRING_CHAR, {}, "s:"},
        {VBF_STRING_CHAR, {num(104), num(105.9)}, "s:hi"},
        {VBF_STRING_CHAR, {num(256)}, "?"},
        {VBF_STRING_CHAR, {num(-1)}, "?"},
        {VBF_STRING_CHAR, many, "?"},
        {VBF_STRING_CHAR, std::vector<Constant>(127, num(65)), ("s:" + std::string(127, 'A')).c_str()},
        {VBF_STRING_LEN, {str("abc")}, "n:3"},
        {VBF_STRING_LEN, {num(3)}, "?"},
        {VBF_STRING_SUB, {str("hello"), num(2), num(-2)}, "s:ell"},
        {VBF_STRING_SUB, {str("hello"), num(-3)}, "s:llo"},
        {VBF_STRING_SUB, {str("hello"), num(4), num(2)}, "s:"},
        {VBF_STRING_SUB, {str("hello"), num(0), num(100)}, "s:hello"},
        {VBF_STRING_SUB, {str("hello"), num(2), num(0)}, "s:"},
        {VBF_STRING_SUB, {str("hello"), num(2), num(3), str("ignored")}, "s:el"},
        {VBF_STRING_SUB, {str("hello")}, "?"},
        {VBF_STRING_SUB, {str("hello"), str("2")}, "?"},
    });
}

TEST(BuiltinsFolding, StringResultsAreInterned)
{
    Allocator allocator;
    AstNameTable names(allocator);

    Constant args[] = {str("hello"), num(2), num(3)};
    Constant sub = Compile::foldBuiltin(names, VBF_STRING_SUB, args, 3);

    ASSERT_EQ(sub.type, Constant::Type_String);
    // Both sides are character pointers, so this compares addresses: the same letters stored
    // elsewhere would fail. The table gives one address for each distinct text.
    EXPECT_EQ(sub.valueString, names.get("el").value);

    // With a count of 0 the argument pointer is not needed, so null is accepted.
    Constant none = Compile::foldBuiltin(names, VBF_STRING_CHAR, nullptr, 0);
    ASSERT_EQ(none.type, Constant::Type_String);
    EXPECT_EQ(none.stringLength, 0u);
    // An empty result still has a real pointer, so code that reads the text needs no special case.
    EXPECT_NE(none.valueString, nullptr);
}

// A vector takes two to four numbers, and missing components become 0. Components are stored as
// floats, which is why 0.1 reads back as 0.100000001 and 1e300 as infinity. The type of a vector
// folds, but typeof on the same value does not.
TEST(BuiltinsFolding, TypesAndVectors)
{
    checkFolds({
        {VBF_TYPE, {nil()}, "s:nil"},
        {VBF_TYPE, {integer(5)}, "s:integer"},
        {VBF_TYPE, {vec(1, 2, 3)}, "s:vector"},
        {VBF_TYPE, {str("")}, "s:string"},
        {VBF_TYPEOF, {num(1)}, "s:number"},
        {VBF_TYPEOF, {vec(1, 2, 3)}, "?"},
        {VBF_TYPE, {nil(), nil()}, "?"},
        {VBF_VECTOR, {num(1), num(2)}, "v:1,2,0,0"},
        {VBF_VECTOR, {num(1), num(2), num(3), num(4)}, "v:1,2,3,4"},
        {VBF_VECTOR, {num(0.1), num(1e300), num(-0.0)}, "v:0.100000001,inf,-0,0"},
        {VBF_VECTOR, {num(1)}, "?"},
        {VBF_VECTOR, {num(1), num(2), num(3), num(4), num(5)}, "?"},
        // builtins whose results depend on more than their arguments' values
        {VBF_ASSERT, {num(1)}, "?"},
        {VBF_TOSTRING, {num(1)}, "?"},
        {VBF_TONUMBER, {str("1")}, "?"},
        {VBF_RAWEQUAL, {num(1), num(1)}, "?"},
        {VBF_VECTOR_MAGNITUDE, {vec(3, 4, 0)}, "?"},
        {VBF_INTEGER_ADD, {integer(1), integer(2)}, "?"},
    });
}

TEST(BuiltinsFolding, MathLibraryConstantsBitExact)
{
    // The expected values are computed through the math library, so a mistyped digit in a folded
    // constant shows up as different bits.
    const double pi = std::acos(-1.0);

    struct Case
    {
        const char* name;
        double value;
    } cases[] = {
        {"pi", pi},
        {"huge", kInf},
        {"nan", kNan},
        {"e", std::exp(1.0)},
        {"phi", (1 + std::sqrt(5.0)) / 2},
        {"sqrt2", std::sqrt(2.0)},
        {"tau", 2 * pi},
    };

    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        Constant value = Compile::foldBuiltinMath(AstName(c.name));

        // Stops the test on a mismatch, since valueNumber has meaning only for a number.
        ASSERT_EQ(value.type, Constant::Type_Number);
        uint64_t bits, expected;
        // Bits are compared because NaN is unequal to itself. This also catches an error in the
        // last digit.
        memcpy(&bits, &value.valueNumber, sizeof(bits));
        memcpy(&expected, &c.value, sizeof(expected));
        EXPECT_EQ(bits, expected);
    }

    // A library function is not a constant, names are case sensitive, and an empty AstName has to
    // be answered without a match.
    EXPECT_EQ(Compile::foldBuiltinMath(AstName("abs")).type, Constant::Type_Unknown);
    EXPECT_EQ(Compile::foldBuiltinMath(AstName("Pi")).type, Constant::Type_Unknown);
    EXPECT_EQ(Compile::foldBuiltinMath(AstName()).type, Constant::Type_Unknown);
}
