/*
 * Pins down the results of numeric helpers at the edges where plain C++ casts and operators are
 * undefined or round differently: values out of range, NaN, zero divisors, INT64_MIN by -1 and
 * shift counts outside the width. Tables of inputs and expected results drive the loops, and
 * SCOPED_TRACE names the failing row. Single checks after the loops cover cases that do not fit
 * the table.
 */
#include "Vorn/NumericRules.h"

#include <gtest/gtest.h>

#include <math.h>
#include <string.h>

using namespace Vorn;

namespace
{

// One input is checked in both widths, since a value such as 2147483648.0 saturates as32 but still
// fits as64.
struct ConversionCase
{
    double input;
    int32_t as32;
    int64_t as64;
};

} // namespace

TEST(NumberConversion, TruncatesTowardZeroAndSaturatesOutsideTheRange)
{
    // No double equals INT64_MAX, so 2^63 is the first double past the range. 9223372036854774784
    // is 2^63 - 1024, the largest double below it, and must convert exactly. NaN gives 0, not a
    // limit.
    const ConversionCase cases[] = {
        {0.0, 0, 0},
        {-0.0, 0, 0},
        {2.9, 2, 2},
        {-2.9, -2, -2},
        {2147483647.5, INT32_MAX, 2147483647},
        {2147483648.0, INT32_MAX, 2147483648ll},
        {-2147483648.5, INT32_MIN, -2147483648ll},
        {-2147483649.0, INT32_MIN, -2147483649ll},
        {9223372036854775808.0, INT32_MAX, INT64_MAX},
        {-9223372036854775808.0, INT32_MIN, INT64_MIN},
        {9223372036854774784.0, INT32_MAX, 9223372036854774784ll},
        {1e300, INT32_MAX, INT64_MAX},
        {-1e300, INT32_MIN, INT64_MIN},
        {HUGE_VAL, INT32_MAX, INT64_MAX},
        {-HUGE_VAL, INT32_MIN, INT64_MIN},
        {NAN, 0, 0},
    };

    for (const ConversionCase& c : cases)
    {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(saturateToInt32(c.input), c.as32);
        EXPECT_EQ(saturateToInt64(c.input), c.as64);
    }
}

namespace
{

// The remainder takes the divisor's sign: -7 by 3 gives quotient -3 and remainder 2, since -3 * 3
// + 2 = -7.
struct FloorCase
{
    double a, b;
    double quotient, remainder;
};

// The remainder belongs to truncated division and follows the dividend's sign, while modulo
// belongs to floor division and follows the divisor's: for -7 and 2 they are -1 and 1.
struct IntegerDivisionCase
{
    int64_t a, b;
    int64_t quotient, remainder, modulo;
};

// A negative count shifts the other way, so x = 8 with count -2 gives left 2 and right 32.
struct ShiftCase
{
    uint64_t x;
    int64_t count;
    uint64_t left, right, arith;
};

// Tells 0.0 from -0.0, which == does not. NaNs can differ in their bits, so the caller tests for
// them separately.
bool sameBits(double a, double b)
{
    return memcmp(&a, &b, sizeof(double)) == 0;
}

} // namespace

TEST(NumericRules, FloorDivisionAndModuloFollowTheDivisorsSign)
{
    // The row 1 by infinity expects NaN, as a - floor(a / b) * b gives through 0 * infinity; fmod
    // would return 1.
    const FloorCase cases[] = {
        {7, 3, 2, 1},
        {-7, 3, -3, 2},
        {7, -3, -3, -2},
        {-7, -3, 2, -1},
        {5.5, 2, 2, 1.5},
        {1, 0, INFINITY, NAN},
        {-1, 0, -INFINITY, NAN},
        {0, 0, NAN, NAN},
        {1, INFINITY, 0, NAN},
        // one rounding: a separate product would lose the low bits of the remainder
        {1.1, 0.1, 11, 2.7755575615628914e-17},
    };

    for (const FloorCase& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.a << " // " << c.b);
        EXPECT_TRUE(sameBits(floorDivide(c.a, c.b), c.quotient) || (isNan(c.quotient) && isNan(floorDivide(c.a, c.b))));
        EXPECT_TRUE(sameBits(floorModulo(c.a, c.b), c.remainder) || (isNan(c.remainder) && isNan(floorModulo(c.a, c.b))));
    }

    // a vector component divides in double precision: rounded to single precision first the quotient would be 10
    EXPECT_EQ(floorDivide(1.0f, 0.1f), 9.0f);
}

TEST(NumericRules, IntegerDivisionRoundsTowardMinusInfinityAndNeverOverflows)
{
    const IntegerDivisionCase cases[] = {
        {7, 2, 3, 1, 1},
        {-7, 2, -4, -1, 1},
        {7, -2, -4, 1, -1},
        {-7, -2, 3, -1, -1},
        {-6, 3, -2, 0, 0},
        {INT64_MIN, 1, INT64_MIN, 0, 0},
        {INT64_MAX, -1, -INT64_MAX, 0, 0},
    };

    for (const IntegerDivisionCase& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.a << " / " << c.b);
        EXPECT_FALSE(divisionTraps(c.a, c.b));
        EXPECT_EQ(floorDivide64(c.a, c.b), c.quotient);
        EXPECT_EQ(truncatedRemainder64(c.a, c.b), c.remainder);
        EXPECT_EQ(floorModulo64(c.a, c.b), c.modulo);
    }

    // INT64_MIN / -1 would be 2^63, which does not fit, so it counts as trapping like a zero
    // divisor. The remainder functions must still answer 0 for it.
    EXPECT_TRUE(divisionTraps(1, 0));
    EXPECT_TRUE(divisionTraps(INT64_MIN, -1));
    EXPECT_EQ(truncatedRemainder64(INT64_MIN, -1), 0);
    EXPECT_EQ(floorModulo64(INT64_MIN, -1), 0);
}

TEST(NumericRules, ShiftsTakeEveryCount)
{
    const uint64_t top = uint64_t(1) << 63;
    // Counts of 64 or more push out every bit, except that the arithmetic shift keeps filling with
    // the sign bit: top by 100 gives all ones. INT64_MIN as a count has no positive counterpart,
    // so reversing the direction by plain negation would overflow.
    const ShiftCase cases64[] = {
        {1, 0, 1, 1, 1},
        {8, 2, 32, 2, 2},
        {8, -2, 2, 32, 32},
        {1, 63, top, 0, 0},
        {1, 64, 0, 0, 0},
        {top, 63, 0, 1, ~uint64_t(0)},
        {top, 100, 0, 0, ~uint64_t(0)},
        {top, -100, 0, 0, 0},
        {~uint64_t(0), INT64_MIN, 0, 0, 0},
        {~uint64_t(0), INT64_MAX, 0, 0, ~uint64_t(0)},
    };

    for (const ShiftCase& c : cases64)
    {
        SCOPED_TRACE(testing::Message() << c.x << " by " << c.count);
        EXPECT_EQ(shiftLeft64(c.x, c.count), c.left);
        EXPECT_EQ(shiftRight64(c.x, c.count), c.right);
        EXPECT_EQ(shiftRightArith64(c.x, c.count), c.arith);
    }

    const ShiftCase cases32[] = {
        {0x80000000u, 31, 0, 1, 0xFFFFFFFFu},
        {0x80000000u, 32, 0, 0, 0xFFFFFFFFu},
        {1, -1, 0, 2, 2},
        {1, -32, 0, 0, 0},
        {0xFFFFFFFFu, INT32_MIN, 0, 0, 0},
        {0xFFFFFFFFu, INT32_MAX, 0, 0, 0xFFFFFFFFu},
    };

    for (const ShiftCase& c : cases32)
    {
        SCOPED_TRACE(testing::Message() << c.x << " by " << c.count);
        EXPECT_EQ(shiftLeft32(uint32_t(c.x), int(c.count)), c.left);
        EXPECT_EQ(shiftRight32(uint32_t(c.x), int(c.count)), c.right);
        EXPECT_EQ(shiftRightArith32(uint32_t(c.x), int(c.count)), c.arith);
    }

    // rotations take the count modulo the width, so a negative count turns the other way
    EXPECT_EQ(rotateLeft32(1, -1), 0x80000000u);
    // 33 modulo 32 is 1, so bit 0 wraps round to bit 31.
    EXPECT_EQ(rotateRight32(1, 33), 0x80000000u);
    EXPECT_EQ(rotateLeft64(top, 65), 1u);
    // INT64_MIN is a multiple of 64, so nothing moves.
    EXPECT_EQ(rotateRight64(1, INT64_MIN), 1u);
}

TEST(NumericRules, ExactIntegersAreWholeAndInRange)
{
    int32_t i32 = 7;
    int64_t i64 = 7;

    EXPECT_TRUE(exactInt32(-2147483648.0, &i32));
    EXPECT_EQ(i32, INT32_MIN);
    EXPECT_TRUE(exactInt32(-0.0, &i32));
    EXPECT_EQ(i32, 0);
    EXPECT_TRUE(exactInt64(-9223372036854775808.0, &i64));
    EXPECT_EQ(i64, INT64_MIN);

    // One past INT32_MAX, a fraction, NaN and infinity have no exact int32_t.
    for (double x : {2147483648.0, 2.5, double(NAN), double(INFINITY)})
    {
        SCOPED_TRACE(x);
        EXPECT_FALSE(exactInt32(x, &i32));
    }
    // 2^63 saturates to the largest integer, which converts back to 2^63
    for (double x : {9223372036854775808.0, -0.5, double(NAN), double(-INFINITY)})
    {
        SCOPED_TRACE(x);
        EXPECT_FALSE(exactInt64(x, &i64));
    }
    // 4294967301 is 2^32 + 5 and keeps its low 32 bits, 5. For 1e300 the expected all ones are
    // also the low half of INT64_MAX, the value it saturates to.
    EXPECT_EQ(numberToUint32(-1), 0xFFFFFFFFu);
    EXPECT_EQ(numberToUint32(4294967301.0), 5u);
    EXPECT_EQ(numberToUint32(1e300), 0xFFFFFFFFu);
}
