#include "Vorn/NumberConversion.h"

#include <gtest/gtest.h>

#include <math.h>

using namespace Vorn;

namespace
{

struct ConversionCase
{
    double input;
    int32_t as32;
    int64_t as64;
};

} // namespace

TEST(NumberConversion, TruncatesTowardZeroAndSaturatesOutsideTheRange)
{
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
