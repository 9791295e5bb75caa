// The numeric rules that the math library and the builtins' fast paths share, so both give the same bits.
#pragma once

#include <math.h>
#include <stdint.h>
#include <string.h>

constexpr double kRadiansPerDegree = 0.017453292519943295;

inline double luai_deg(double x)
{
    return x / kRadiansPerDegree;
}

inline double luai_rad(double x)
{
    return x * kRadiansPerDegree;
}

// 0 for both zeros and for NaN.
inline double luai_sign(double x)
{
    return x > 0 ? 1 : x < 0 ? -1 : 0;
}

// Halfway cases go away from zero and the sign stays, so -0.4 gives -0.
inline double luai_round(double x)
{
    return round(x);
}

// Callers have checked lo <= hi; a NaN x stays NaN, since neither comparison holds for it.
inline double luai_clamp(double x, double lo, double hi)
{
    double r = x < lo ? lo : x;
    return hi < r ? hi : r;
}

// t = 1 gives b exactly, which the fused form does not promise.
inline double luai_lerp(double a, double b, double t)
{
    return t == 1 ? b : fma(b - a, t, a);
}

// Bases 2 and 10 take their own routines, which are exact at the powers.
inline double luai_logbase(double x, double base)
{
    if (base == 2)
        return log2(x);
    if (base == 10)
        return log10(x);
    return log(x) / log(base);
}

// The running value of max and min gives way to x; a NaN x never takes over, a NaN running value stays.
inline bool luai_maxreplaces(double running, double x)
{
    return running < x;
}

inline bool luai_minreplaces(double running, double x)
{
    return x < running;
}

inline uint64_t luai_magnitudebits(double x)
{
    uint64_t bits;
    memcpy(&bits, &x, sizeof(bits));
    return bits & ~(uint64_t(1) << 63);
}

constexpr uint64_t kInfinityBits = 0x7FF0000000000000ull;

inline bool luai_isnan(double x)
{
    return x != x;
}

inline bool luai_isinf(double x)
{
    return luai_magnitudebits(x) == kInfinityBits;
}

inline bool luai_isfinite(double x)
{
    return luai_magnitudebits(x) < kInfinityBits;
}
