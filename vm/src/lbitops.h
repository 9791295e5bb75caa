// Bit operations on 32-bit (bit32) and 64-bit (integer) values, and the integer arithmetic, that the libraries
// and the builtins' fast paths share. Every count is defined for its whole range: no shift here is ever by the
// width or more, or negative; no division here is ever by 0 or of the most negative value by -1.
#pragma once

#include "Vorn/NumberConversion.h"

#include <stdint.h>

// The folds of band, bor, bxor and btest, and bnot, for both widths.
template<typename T>
inline T luai_band(T a, T b)
{
    return a & b;
}

template<typename T>
inline T luai_bor(T a, T b)
{
    return a | b;
}

template<typename T>
inline T luai_bxor(T a, T b)
{
    return a ^ b;
}

template<typename T>
inline T luai_bnot(T a)
{
    return ~a;
}

// A count past the width leaves nothing; a negative count shifts the other way.
inline uint32_t luai_lshift32(uint32_t x, int disp)
{
    if (disp >= 32 || disp <= -32)
        return 0;
    return disp >= 0 ? x << disp : x >> -disp;
}

inline uint32_t luai_rshift32(uint32_t x, int disp)
{
    if (disp >= 32 || disp <= -32)
        return 0;
    return disp >= 0 ? x >> disp : x << -disp;
}

// To the right the sign bit fills the vacated bits; to the left zeros come in.
inline uint32_t luai_arshift32(uint32_t x, int disp)
{
    if (disp < 0)
        return disp < -31 ? 0 : x << -disp;
    uint32_t fill = (x & 0x80000000u) ? 0xFFFFFFFFu : 0;
    if (disp >= 32)
        return fill;
    return disp == 0 ? x : (x >> disp) | (fill << (32 - disp));
}

// Counts are taken modulo 32, so a negative count rotates the other way.
inline uint32_t luai_lrotate32(uint32_t x, int disp)
{
    unsigned n = unsigned(disp) & 31;
    return n == 0 ? x : (x << n) | (x >> (32 - n));
}

inline uint32_t luai_rrotate32(uint32_t x, int disp)
{
    return luai_lrotate32(x, int(32 - (unsigned(disp) & 31)));
}

// The mask of a field w bits wide, 1 to 32, without shifting by 32.
inline uint32_t luai_fieldmask32(int w)
{
    return ~(0xFFFFFFFEu << (w - 1));
}

// The mask of a field w bits wide, 1 to 64.
inline uint64_t luai_fieldmask64(int64_t w)
{
    return ~uint64_t(0) >> (64 - w);
}

// A field at bit f, w bits wide, lies inside a value of width bits; compared so that no sum can wrap.
inline bool luai_fieldfits(int64_t f, int64_t w, int64_t width)
{
    return f >= 0 && w >= 1 && w <= width - f;
}

// extract and replace of a field that fits.
inline uint32_t luai_extract32(uint32_t x, int f, int w)
{
    return (x >> f) & luai_fieldmask32(w);
}

inline uint32_t luai_replace32(uint32_t x, uint32_t v, int f, int w)
{
    uint32_t mask = luai_fieldmask32(w);
    return (x & ~(mask << f)) | ((v & mask) << f);
}

inline uint64_t luai_extract64(uint64_t x, int64_t f, int64_t w)
{
    return (x >> f) & luai_fieldmask64(w);
}

inline uint64_t luai_replace64(uint64_t x, uint64_t v, int64_t f, int64_t w)
{
    uint64_t mask = luai_fieldmask64(w);
    return (x & ~(mask << f)) | ((v & mask) << f);
}

// Leading and trailing zero bits, the width for 0.
template<typename T>
inline T luai_countlz(T x)
{
    T n = 0;
    for (T bit = T(1) << (sizeof(T) * 8 - 1); bit && !(x & bit); bit >>= 1)
        ++n;
    return n;
}

template<typename T>
inline T luai_countrz(T x)
{
    T n = 0;
    for (T bit = 1; bit && !(x & bit); bit <<= 1)
        ++n;
    return n;
}

inline uint32_t luai_byteswap32(uint32_t x)
{
    return (x >> 24) | ((x >> 8) & 0xFF00u) | ((x << 8) & 0xFF0000u) | (x << 24);
}

// 64-bit shifts by a signed count: a negative count shifts the other way, and past 63 every bit is gone.
inline uint64_t luai_lshift64(uint64_t a, int64_t n)
{
    if (n < -63 || n > 63)
        return 0;
    return n >= 0 ? a << n : a >> -n;
}

inline uint64_t luai_rshift64(uint64_t a, int64_t n)
{
    if (n < -63 || n > 63)
        return 0;
    return n >= 0 ? a >> n : a << -n;
}

inline uint64_t luai_arshift64(uint64_t a, int64_t n)
{
    if (n < -63)
        return 0;
    if (n < 0)
        return a << -n;
    uint64_t fill = (a >> 63) ? ~uint64_t(0) : 0;
    int64_t s = n > 63 ? 63 : n;
    return s == 0 ? a : (a >> s) | (fill << (64 - s));
}

// Counts are taken modulo 64.
inline uint64_t luai_lrotate64(uint64_t a, int64_t n)
{
    unsigned s = unsigned(uint64_t(n) & 63);
    return s == 0 ? a : (a << s) | (a >> (64 - s));
}

inline uint64_t luai_rrotate64(uint64_t a, int64_t n)
{
    return luai_lrotate64(a, int64_t(64 - (uint64_t(n) & 63)));
}

inline uint64_t luai_bswap64(uint64_t a)
{
    uint64_t r = 0;
    for (int i = 0; i < 8; ++i, a >>= 8)
        r = (r << 8) | (a & 0xFF);
    return r;
}

// Integer arithmetic wraps modulo 2^64, so it works on the unsigned patterns.
inline uint64_t luai_neg64(uint64_t a)
{
    return 0 - a;
}

inline uint64_t luai_add64(uint64_t a, uint64_t b)
{
    return a + b;
}

inline uint64_t luai_sub64(uint64_t a, uint64_t b)
{
    return a - b;
}

inline uint64_t luai_mul64(uint64_t a, uint64_t b)
{
    return a * b;
}

inline uint64_t luai_min64(uint64_t a, uint64_t b)
{
    return int64_t(b) < int64_t(a) ? b : a;
}

inline uint64_t luai_max64(uint64_t a, uint64_t b)
{
    return int64_t(a) < int64_t(b) ? b : a;
}

// Callers have checked lo <= hi.
inline int64_t luai_clamp64(int64_t x, int64_t lo, int64_t hi)
{
    return x < lo ? lo : x < hi ? x : hi;
}

// Signed 64-bit division. The callers refuse a zero divisor first; the one quotient that does not fit is the
// most negative value divided by -1, which div and idiv refuse too, while rem and mod give 0 for it.
inline bool luai_divoverflows(int64_t a, int64_t b)
{
    return a == INT64_MIN && b == -1;
}

inline int64_t luai_rem64(int64_t a, int64_t b)
{
    return luai_divoverflows(a, b) ? 0 : a % b;
}

// Floor division: a truncated quotient with a remainder of the other sign than the divisor is one too high.
inline int64_t luai_idiv64(int64_t a, int64_t b)
{
    int64_t q = a / b;
    return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

// The remainder of the floor division: it takes the divisor's sign.
inline int64_t luai_mod64(int64_t a, int64_t b)
{
    int64_t r = luai_rem64(a, b);
    return r != 0 && ((a < 0) != (b < 0)) ? r + b : r;
}

// The signed and unsigned comparisons of two integers held as their bit patterns.
inline bool luai_lt64(uint64_t a, uint64_t b)
{
    return int64_t(a) < int64_t(b);
}

inline bool luai_le64(uint64_t a, uint64_t b)
{
    return !luai_lt64(b, a);
}

inline bool luai_gt64(uint64_t a, uint64_t b)
{
    return luai_lt64(b, a);
}

inline bool luai_ge64(uint64_t a, uint64_t b)
{
    return !luai_lt64(a, b);
}

inline bool luai_ult64(uint64_t a, uint64_t b)
{
    return a < b;
}

inline bool luai_ule64(uint64_t a, uint64_t b)
{
    return a <= b;
}

inline bool luai_ugt64(uint64_t a, uint64_t b)
{
    return a > b;
}

inline bool luai_uge64(uint64_t a, uint64_t b)
{
    return a >= b;
}

// The integer equal to x, when x is integral and inside the 64-bit range; NaN and fractions have none.
inline bool luai_integerfromnumber(double x, int64_t* result)
{
    int64_t truncated = Vorn::saturateToInt64(x);
    if (!(x >= -9223372036854775808.0 && x < 9223372036854775808.0 && x == double(truncated)))
        return false;
    *result = truncated;
    return true;
}
