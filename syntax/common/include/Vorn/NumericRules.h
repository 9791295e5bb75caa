// The numeric rules that the compiler's folding, the interpreter with its libraries and fast functions, and the
// IR's folding all apply, so that a value computed ahead of time has the bits the running program would give.
// Every operation is defined for its whole input range: doubles from outside convert without undefined
// behaviour, no shift is ever by the width or more or by a negative count, and no division here is by 0 or of
// the most negative value by -1 unless the caller has refused those first.
#pragma once

#include <math.h>
#include <stdint.h>
#include <string.h>

namespace Vorn
{

// Conversions of doubles: they truncate toward zero, values beyond the target's range saturate and NaN gives 0.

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

// A bit32 operand: the low 32 bits of the number truncated to a saturated 64-bit integer.
inline uint32_t numberToUint32(double x)
{
    return uint32_t(uint64_t(saturateToInt64(x)));
}

// The integer equal to x, when x is whole and inside the range; NaN and fractions have none. The saturating
// conversion makes the round trip exact.
inline bool exactInt32(double x, int32_t* result)
{
    int32_t truncated = saturateToInt32(x);
    if (double(truncated) != x)
        return false;
    *result = truncated;
    return true;
}

inline bool exactInt64(double x, int64_t* result)
{
    int64_t truncated = saturateToInt64(x);
    // 2^63 saturates to a value that converts back to 2^63, so the range is tested apart
    if (!(x >= -9223372036854775808.0 && x < 9223372036854775808.0 && x == double(truncated)))
        return false;
    *result = truncated;
    return true;
}

// Floor division and its remainder, for numbers and for vector components; a component divides in double
// precision. The remainder takes one rounding, as a fused multiply-add.
template<typename T>
inline T floorDivide(T a, T b)
{
    return T(floor(double(a) / double(b)));
}

template<typename T>
inline T floorModulo(T a, T b)
{
    return T(fma(-floor(double(a) / double(b)), double(b), double(a)));
}

constexpr double kRadiansPerDegree = 0.017453292519943295;

inline double toDegrees(double x)
{
    return x / kRadiansPerDegree;
}

inline double toRadians(double x)
{
    return x * kRadiansPerDegree;
}

// 0 for both zeros and for NaN.
inline double numberSign(double x)
{
    return x > 0 ? 1 : x < 0 ? -1 : 0;
}

// Halfway cases go away from zero and the sign stays, so -0.4 gives -0.
inline double numberRound(double x)
{
    return round(x);
}

// Callers have checked lo <= hi; a NaN x stays NaN, since neither comparison holds for it.
inline double numberClamp(double x, double lo, double hi)
{
    double r = x < lo ? lo : x;
    return hi < r ? hi : r;
}

// t = 1 gives b exactly, which the fused form does not promise.
inline double numberLerp(double a, double b, double t)
{
    return t == 1 ? b : fma(b - a, t, a);
}

// Bases 2 and 10 take their own routines, which are exact at the powers.
inline double logBase(double x, double base)
{
    if (base == 2)
        return log2(x);
    if (base == 10)
        return log10(x);
    return log(x) / log(base);
}

// The running value of max and min gives way to x; a NaN x never takes over, a NaN running value stays.
template<typename T>
inline bool maxReplaces(T running, T x)
{
    return running < x;
}

template<typename T>
inline bool minReplaces(T running, T x)
{
    return x < running;
}

inline uint64_t magnitudeBits(double x)
{
    uint64_t bits;
    memcpy(&bits, &x, sizeof(bits));
    return bits & ~(uint64_t(1) << 63);
}

constexpr uint64_t kInfinityBits = 0x7FF0000000000000ull;

inline bool isNan(double x)
{
    return x != x;
}

inline bool isInf(double x)
{
    return magnitudeBits(x) == kInfinityBits;
}

inline bool isFinite(double x)
{
    return magnitudeBits(x) < kInfinityBits;
}

// Bit operations of both widths: 32 bits for bit32, 64 for the integer type.
template<typename T>
inline T bitAnd(T a, T b)
{
    return a & b;
}

template<typename T>
inline T bitOr(T a, T b)
{
    return a | b;
}

template<typename T>
inline T bitXor(T a, T b)
{
    return a ^ b;
}

template<typename T>
inline T bitNot(T a)
{
    return ~a;
}

// A count past the width leaves nothing; a negative count shifts the other way.
inline uint32_t shiftLeft32(uint32_t x, int disp)
{
    if (disp >= 32 || disp <= -32)
        return 0;
    return disp >= 0 ? x << disp : x >> -disp;
}

inline uint32_t shiftRight32(uint32_t x, int disp)
{
    if (disp >= 32 || disp <= -32)
        return 0;
    return disp >= 0 ? x >> disp : x << -disp;
}

// To the right the sign bit fills the vacated bits; to the left zeros come in.
inline uint32_t shiftRightArith32(uint32_t x, int disp)
{
    if (disp < 0)
        return disp < -31 ? 0 : x << -disp;
    uint32_t fill = (x & 0x80000000u) ? 0xFFFFFFFFu : 0;
    if (disp >= 32)
        return fill;
    return disp == 0 ? x : (x >> disp) | (fill << (32 - disp));
}

// Counts are taken modulo 32, so a negative count rotates the other way.
inline uint32_t rotateLeft32(uint32_t x, int disp)
{
    unsigned n = unsigned(disp) & 31;
    return n == 0 ? x : (x << n) | (x >> (32 - n));
}

inline uint32_t rotateRight32(uint32_t x, int disp)
{
    return rotateLeft32(x, int(32 - (unsigned(disp) & 31)));
}

// The mask of a field w bits wide, 1 to 32, without shifting by 32.
inline uint32_t fieldMask32(int w)
{
    return ~(0xFFFFFFFEu << (w - 1));
}

// The mask of a field w bits wide, 1 to 64.
inline uint64_t fieldMask64(int64_t w)
{
    return ~uint64_t(0) >> (64 - w);
}

// A field at bit f, w bits wide, lies inside a value of width bits; compared so that no sum can wrap.
inline bool fieldFits(int64_t f, int64_t w, int64_t width)
{
    return f >= 0 && w >= 1 && w <= width - f;
}

// extract and replace of a field that fits.
inline uint32_t extractField32(uint32_t x, int f, int w)
{
    return (x >> f) & fieldMask32(w);
}

inline uint32_t replaceField32(uint32_t x, uint32_t v, int f, int w)
{
    uint32_t mask = fieldMask32(w);
    return (x & ~(mask << f)) | ((v & mask) << f);
}

inline uint64_t extractField64(uint64_t x, int64_t f, int64_t w)
{
    return (x >> f) & fieldMask64(w);
}

inline uint64_t replaceField64(uint64_t x, uint64_t v, int64_t f, int64_t w)
{
    uint64_t mask = fieldMask64(w);
    return (x & ~(mask << f)) | ((v & mask) << f);
}

// Leading and trailing zero bits, the width for 0.
template<typename T>
inline T countLeadingZeros(T x)
{
    T n = 0;
    for (T bit = T(1) << (sizeof(T) * 8 - 1); bit && !(x & bit); bit >>= 1)
        ++n;
    return n;
}

template<typename T>
inline T countTrailingZeros(T x)
{
    T n = 0;
    for (T bit = 1; bit && !(x & bit); bit <<= 1)
        ++n;
    return n;
}

inline uint32_t byteSwap32(uint32_t x)
{
    return (x >> 24) | ((x >> 8) & 0xFF00u) | ((x << 8) & 0xFF0000u) | (x << 24);
}

inline uint64_t byteSwap64(uint64_t a)
{
    uint64_t r = 0;
    for (int i = 0; i < 8; ++i, a >>= 8)
        r = (r << 8) | (a & 0xFF);
    return r;
}

// 64-bit shifts by a signed count: a negative count shifts the other way, and past 63 every bit is gone.
inline uint64_t shiftLeft64(uint64_t a, int64_t n)
{
    if (n < -63 || n > 63)
        return 0;
    return n >= 0 ? a << n : a >> -n;
}

inline uint64_t shiftRight64(uint64_t a, int64_t n)
{
    if (n < -63 || n > 63)
        return 0;
    return n >= 0 ? a >> n : a << -n;
}

// Past 63 to the right every bit is a copy of the sign.
inline uint64_t shiftRightArith64(uint64_t a, int64_t n)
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
inline uint64_t rotateLeft64(uint64_t a, int64_t n)
{
    unsigned s = unsigned(uint64_t(n) & 63);
    return s == 0 ? a : (a << s) | (a >> (64 - s));
}

inline uint64_t rotateRight64(uint64_t a, int64_t n)
{
    return rotateLeft64(a, int64_t(64 - (uint64_t(n) & 63)));
}

// Integer arithmetic wraps modulo 2^64, so it works on the unsigned patterns.
inline uint64_t wrappingNeg64(uint64_t a)
{
    return 0 - a;
}

inline uint64_t wrappingAdd64(uint64_t a, uint64_t b)
{
    return a + b;
}

inline uint64_t wrappingSub64(uint64_t a, uint64_t b)
{
    return a - b;
}

inline uint64_t wrappingMul64(uint64_t a, uint64_t b)
{
    return a * b;
}

// The signed and unsigned comparisons of two integers held as their bit patterns.
inline bool signedLt64(uint64_t a, uint64_t b)
{
    return int64_t(a) < int64_t(b);
}

inline bool signedLe64(uint64_t a, uint64_t b)
{
    return !signedLt64(b, a);
}

inline bool signedGt64(uint64_t a, uint64_t b)
{
    return signedLt64(b, a);
}

inline bool signedGe64(uint64_t a, uint64_t b)
{
    return !signedLt64(a, b);
}

inline bool unsignedLt64(uint64_t a, uint64_t b)
{
    return a < b;
}

inline bool unsignedLe64(uint64_t a, uint64_t b)
{
    return a <= b;
}

inline bool unsignedGt64(uint64_t a, uint64_t b)
{
    return a > b;
}

inline bool unsignedGe64(uint64_t a, uint64_t b)
{
    return a >= b;
}

inline uint64_t signedMin64(uint64_t a, uint64_t b)
{
    return signedLt64(b, a) ? b : a;
}

inline uint64_t signedMax64(uint64_t a, uint64_t b)
{
    return signedLt64(a, b) ? b : a;
}

// Callers have checked lo <= hi.
inline int64_t signedClamp64(int64_t x, int64_t lo, int64_t hi)
{
    return x < lo ? lo : x < hi ? x : hi;
}

// Signed 64-bit division. The one quotient that does not fit is the most negative value divided by -1, which
// division refuses like a zero divisor, while the remainders give 0 for it.
inline bool divisionOverflows(int64_t a, int64_t b)
{
    return a == INT64_MIN && b == -1;
}

inline bool divisionTraps(int64_t a, int64_t b)
{
    return b == 0 || divisionOverflows(a, b);
}

// The remainder of the division rounded toward zero: it takes the dividend's sign.
inline int64_t truncatedRemainder64(int64_t a, int64_t b)
{
    return divisionOverflows(a, b) ? 0 : a % b;
}

// Floor division: a truncated quotient with a remainder of the other sign than the divisor is one too high.
inline int64_t floorDivide64(int64_t a, int64_t b)
{
    int64_t q = a / b;
    return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

// The remainder of the floor division: it takes the divisor's sign.
inline int64_t floorModulo64(int64_t a, int64_t b)
{
    int64_t r = truncatedRemainder64(a, b);
    return r != 0 && ((a < 0) != (b < 0)) ? r + b : r;
}

} // namespace Vorn
