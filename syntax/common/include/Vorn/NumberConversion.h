#pragma once

#include <stdint.h>

namespace Vorn
{

// Conversions of doubles that may come from outside: they truncate toward zero, values beyond
// the target's range saturate and NaN gives 0, so no conversion is undefined.

inline int32_t saturateToInt32(double x)
{
    if (x != x)
        return 0;
    if (x >= 2147483647.0)
        return INT32_MAX;
    if (x <= -2147483648.0)
        return INT32_MIN;
    return int32_t(x);
}

inline int64_t saturateToInt64(double x)
{
    if (x != x)
        return 0;
    if (x >= 9223372036854775808.0)
        return INT64_MAX;
    if (x <= -9223372036854775808.0)
        return INT64_MIN;
    return int64_t(x);
}

} // namespace Vorn
