// A double's bit pattern and back, for tests where the sign of zero or a NaN payload matters.
#pragma once

#include <stdint.h>
#include <string.h>

inline double fromBits(uint64_t bits)
{
    double d;
    memcpy(&d, &bits, sizeof(d));
    return d;
}

inline uint64_t toBits(double d)
{
    uint64_t bits;
    memcpy(&bits, &d, sizeof(bits));
    return bits;
}
