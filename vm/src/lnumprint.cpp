// Number to text. The digits are those of the shortest decimal in the rounding interval of the
// double (Schubfach: round-to-odd products with a 128-bit scale per decimal exponent), laid out
// in fixed-point form near 1 and in exponent form far from it.
#include "lnumutils.h"

#include "lnumpow10.h"

#include <cstring>

namespace
{

// Both compilers we build with have it; the digit search needs the high half of 64x64 products.
typedef unsigned __int128 uint128;

const int kLargestPow10 = 292;
const int kMaxFixedDigits = 21; // a point further right than this gives exponent form
const int kMinFixedPoint = -5; // and so does a point further left

const uint64_t kFractionMask = (uint64_t(1) << 52) - 1;

const char kDigitTable[] = "00010203040506070809"
                           "10111213141516171819"
                           "20212223242526272829"
                           "30313233343536373839"
                           "40414243444546474849"
                           "50515253545556575859"
                           "60616263646566676869"
                           "70717273747576777879"
                           "80818283848586878889"
                           "90919293949596979899";

const uint64_t kPowersOf10[] = {
    1u,
    10u,
    100u,
    1000u,
    10000u,
    100000u,
    1000000u,
    10000000u,
    100000000u,
    1000000000u,
    10000000000u,
    100000000000u,
    1000000000000u,
    10000000000000u,
    100000000000000u,
    1000000000000000u,
    10000000000000000u,
    100000000000000000u,
    1000000000000000000u,
};
const int kMaxDigits = sizeof(kPowersOf10) / sizeof(kPowersOf10[0]);

// A positive number as f * 10^e.
struct Decimal
{
    uint64_t digits;
    int exponent;
};

// For values below 10^19, which covers the magnitude of every 64-bit integer.
int countDigits(uint64_t v)
{
    int n = 1;
    while (n < kMaxDigits && v >= kPowersOf10[n])
        n++;
    return n;
}

void writePair(char* p, unsigned v)
{
    memcpy(p, kDigitTable + 2 * v, 2);
}

// Writes the decimal digits of v so that they end at end.
void writeDigitsBefore(char* end, uint64_t v)
{
    while (v >= 100000000)
    {
        uint64_t rest = v / 10000;
        unsigned low = unsigned(v - rest * 10000);
        end -= 4;
        writePair(end, low / 100);
        writePair(end + 2, low % 100);
        v = rest;
    }
    unsigned w = unsigned(v);
    while (w >= 100)
    {
        end -= 2;
        writePair(end, w % 100);
        w /= 100;
    }
    if (w >= 10)
        writePair(end - 2, w);
    else
        end[-1] = char('0' + w);
}

char* writeText(char* p, const char* text)
{
    size_t length = strlen(text);
    memcpy(p, text, length);
    return p + length;
}

// The end of [begin, end) without its trailing zeros.
char* trimZeros(char* begin, char* end)
{
    while (end > begin && end[-1] == '0')
        end--;
    return end;
}

// The n digits of f with a point after the first `point` of them; trailing zeros of the fraction
// go, and the point with them when nothing follows it.
char* writeWithPoint(char* p, uint64_t f, int n, int point)
{
    writeDigitsBefore(p + 1 + n, f);
    memmove(p, p + 1, point);
    p[point] = '.';
    char* end = trimZeros(p + point + 1, p + 1 + n);
    return end == p + point + 1 ? p + point : end;
}

char* writeExponent(char* p, int exponent)
{
    *p++ = exponent < 0 ? '-' : '+';
    unsigned magnitude = unsigned(exponent < 0 ? -exponent : exponent);
    if (magnitude >= 100)
    {
        *p++ = char('0' + magnitude / 100);
        magnitude %= 100;
    }
    writePair(p, magnitude);
    return p + 2;
}

char* writeDecimal(char* p, Decimal decimal)
{
    uint64_t f = decimal.digits;
    int e = decimal.exponent;
    int n = countDigits(f);
    int point = n + e; // where the point falls, counted from the first digit

    if (point < kMinFixedPoint || point > kMaxFixedDigits)
    {
        p = writeWithPoint(p, f, n, 1);
        *p++ = 'e';
        return writeExponent(p, point - 1);
    }
    if (point <= 0)
    {
        int zeros = 1 - point; // the one before the point and those after it
        memset(p, '0', zeros + 1);
        p[1] = '.';
        char* digits = p + 1 + zeros;
        writeDigitsBefore(digits + n, f);
        return trimZeros(digits, digits + n);
    }
    if (e < 0)
        return writeWithPoint(p, f, n, point);
    writeDigitsBefore(p + n, f);
    memset(p + n, '0', e);
    return p + n + e;
}

// x rounded to odd: the high 64 bits of the 192-bit product g * cp, with the lowest bit set when
// anything below them is lost.
uint64_t roundToOdd(uint64_t g1, uint64_t g0, uint64_t cp)
{
    uint128 x = (uint128(g0) * cp) >> 64;
    uint128 y = uint128(g1) * cp + x;
    return uint64_t(y >> 64) | (uint64_t(y) > 1 ? 1 : 0);
}

// The shortest decimal in the rounding interval of c * 2^q, the closest to it when several are.
Decimal shortestDecimal(uint64_t c, int q)
{
    uint64_t out = c & 1; // an odd significand excludes the interval's bounds
    bool irregular = c == uint64_t(1) << 52 && q != -1074; // the lower neighbour is closer
    uint64_t cb = 4 * c;
    uint64_t cbr = cb + 2;
    uint64_t cbl = cb - 2 + (irregular ? 1 : 0);

    // k = floor(log10 of the interval's width) and h = q + floor(-k log2 10) + 1, by fixed-point
    // logarithms; the shifts of negative products are arithmetic, which makes them floors.
    int k = (q * 315652 + (irregular ? -131008 : 0)) >> 20;
    int h = q + ((-k * 1741647) >> 19) + 1;

    uint64_t g1, g0;
    luai_pow10(k, &g1, &g0);
    uint64_t vbl = roundToOdd(g1, g0, cbl << h);
    uint64_t vb = roundToOdd(g1, g0, cb << h);
    uint64_t vbr = roundToOdd(g1, g0, cbr << h);

    uint64_t s = vb >> 2;
    if (s >= 10)
    {
        uint64_t sp = s / 10;
        bool upin = vbl + out <= 40 * sp;
        bool wpin = 40 * sp + 40 + out <= vbr;
        if (upin != wpin)
            return {upin ? sp : sp + 1, k + 1};
    }

    uint64_t t = s + 1;
    bool upin = vbl + out <= 4 * s;
    bool wpin = 4 * t + out <= vbr;
    if (upin != wpin)
        return {upin ? s : t, k};
    bool roundUp = vb > 4 * s + 2 || (vb == 4 * s + 2 && (s & 1) != 0);
    return {roundUp ? t : s, k};
}

} // namespace

void luai_pow10(int k, uint64_t* hi, uint64_t* lo)
{
    int i = kLargestPow10 - k;
    const uint64_t* entry = kPow10Table[i >> 4];
    int j = i & 15;

    // The top 128 bits of the stored power times 5^j, then its correction to the exact value.
    uint128 low = uint128(entry[1]) * kPow5Table[j];
    uint128 top = uint128(entry[0]) * kPow5Table[j] + (low >> 64);
    unsigned correction = unsigned(entry[2] >> (4 * j)) & 15;
    if (correction & 8)
        top <<= 1;
    *hi = uint64_t(top >> 64);
    *lo = uint64_t(top) + 4 - (correction & 7);
}

char* luai_num2str(char* buf, double n)
{
    uint64_t bits;
    memcpy(&bits, &n, sizeof(bits));
    uint64_t fraction = bits & kFractionMask;
    int biased = int(bits >> 52) & 0x7ff;
    bool negative = (bits >> 63) != 0;

    if (biased == 0x7ff)
        return writeText(buf, fraction != 0 ? "nan" : negative ? "-inf" : "inf");

    char* p = buf;
    *p = '-';
    p += negative ? 1 : 0;
    if (biased == 0 && fraction == 0)
    {
        *p = '0';
        return p + 1;
    }

    uint64_t c = biased == 0 ? fraction : fraction | (uint64_t(1) << 52);
    int q = biased == 0 ? -1074 : biased - 1075;

    // Integers below 2^53 are exact in their own digits.
    if (q <= 0 && q >= -52 && (c & ((uint64_t(1) << -q) - 1)) == 0)
        return writeDecimal(p, {c >> -q, 0});
    return writeDecimal(p, shortestDecimal(c, q));
}

char* luai_int2str(char* buf, long long n)
{
    // Negating in unsigned arithmetic leaves the most negative value its magnitude.
    unsigned long long magnitude = n < 0 ? 0ull - static_cast<unsigned long long>(n) : static_cast<unsigned long long>(n);
    char* p = buf;
    *p = '-';
    p += n < 0 ? 1 : 0;
    p += countDigits(magnitude);
    writeDigitsBefore(p, magnitude);
    *p = '\0';
    return p;
}
