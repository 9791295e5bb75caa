/*
 * Checks the conversion of doubles and 64-bit integers to text. Fixed tables pin down the layout,
 * while seeded random families compare digits with the standard library, which needs a layout-free
 * form because the two write the same number differently. The powers of ten behind the conversion
 * are verified separately, with a small big-integer arithmetic that tests each one exactly instead
 * of trusting floating point. Seeds are constants, so a failing value comes up again on the next
 * run.
 */
#include "DoubleBits.h"
#include "lnumutils.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace
{

// The text's length is taken from the returned end pointer, so no terminator is needed in the
// buffer.
std::string numberText(double n)
{
    char buf[LUAI_MAXNUM2STR];
    char* end = luai_num2str(buf, n);
    return std::string(buf, end);
}

struct TextCase
{
    double value;
    const char* text;
};

TEST(NumberText, WritesEachRangeInItsLayout)
{
    // Digits stop at the shortest run that identifies the double, and zeros fill the rest. 2^63 is
    // 9223372036854775808, but the 16 digits 9223372036854776 already single it out, so three
    // zeros follow.
    const TextCase cases[] = {
        // Zeros, integers and the fixed-point range up to 21 digits before the point.
        {0.0, "0"},
        {-0.0, "-0"},
        {1.0, "1"},
        {100.0, "100"},
        {-1.5, "-1.5"},
        {123.456, "123.456"},
        {0x1p53, "9007199254740992"},
        {0x1p53 + 2, "9007199254740994"},
        {0x1p52 - 0.5, "4503599627370495.5"},
        {1e16, "10000000000000000"},
        {0x1p63, "9223372036854776000"},
        {1e20, "100000000000000000000"},
        {123456789012345680000.0, "123456789012345680000"},
        {0.1 + 0.2, "0.30000000000000004"},
        {1.0 / 3, "0.3333333333333333"},
        // Small numbers keep fixed-point form while at most five zeros follow the point.
        {0.1, "0.1"},
        {1e-5, "0.00001"},
        {0.0000123, "0.0000123"},
        {1e-6, "0.000001"},
        {1.25e-6, "0.00000125"},
        {-1.5e-6, "-0.0000015"},
        // Exponent form beyond those ranges, with at least two exponent digits.
        {1e21, "1e+21"},
        {1e22, "1e+22"},
        {1.2345678901234568e21, "1.2345678901234568e+21"},
        {1e100, "1e+100"},
        {1.5e300, "1.5e+300"},
        {DBL_MAX, "1.7976931348623157e+308"},
        {1e-7, "1e-07"},
        {-1.5e-7, "-1.5e-07"},
        {-1e-300, "-1e-300"},
        {DBL_MIN, "2.2250738585072014e-308"},
        {fromBits(0x000fffffffffffff), "2.225073858507201e-308"},
        {std::numeric_limits<double>::denorm_min(), "5e-324"},
        // Values that are not numbers, whatever their sign and payload.
        {std::numeric_limits<double>::infinity(), "inf"},
        {-std::numeric_limits<double>::infinity(), "-inf"},
        {std::numeric_limits<double>::quiet_NaN(), "nan"},
        {-std::numeric_limits<double>::quiet_NaN(), "nan"},
        {fromBits(0x7ff0000000000001), "nan"},
        {fromBits(0xfff8000000000123), "nan"},
    };
    for (const TextCase& c : cases)
        EXPECT_EQ(numberText(c.value), c.text) << "bits " << std::hex << toBits(c.value);
}

// The significant digits of a decimal text without leading or trailing zeros, and the position of
// the point relative to the first of them, whatever the layout.
struct Significand
{
    char digits[32];
    int length = 0;
    int point = 0;

    bool operator==(const Significand& other) const
    {
        // The lengths are compared first, so memcmp reads only digits that were set in both; the
        // rest of the array is uninitialized.
        return length == other.length && point == other.point && memcmp(digits, other.digits, length) == 0;
    }
};

// Both layouts of one number must give one result. "0.0000123" yields digits 123 and point -4,
// from the four zeros after the point. "1.23e-05" yields 123 with the point after one digit, and 1
// - 5 is also -4.
Significand significandOf(const char* text)
{
    Significand result;
    const char* p = text + (*text == '-' ? 1 : 0);
    int pointAt = -1;
    for (; *p && *p != 'e'; p++)
    {
        if (*p == '.')
            pointAt = result.length;
        else if (*p != '0' || result.length > 0)
            result.digits[result.length++] = *p;
        else if (pointAt >= 0)
            result.point--; // a zero between the point and the first significant digit
    }
    // Without a written point it stands after the last digit: "100" gives 3, and "1e+02" gives 1 +
    // 2 = 3. Trailing zeros count here, so they may be stripped only afterwards.
    result.point += (pointAt < 0 ? result.length : pointAt) + (*p == 'e' ? atoi(p + 1) : 0);
    while (result.length > 0 && result.digits[result.length - 1] == '0')
        result.length--;
    return result;
}

// Checks that n's text reads back as n and has the digits of the standard library's shortest
// round-trip form, which is also the closest to n among the shortest.
bool writesShortestRoundTrip(double n, std::string& failure)
{
    char text[LUAI_MAXNUM2STR];
    char* end = luai_num2str(text, n);
    *end = '\0';

    // Comparing bits rather than values tells -0 from 0, which == would treat as equal.
    if (toBits(strtod(text, nullptr)) != toBits(n))
    {
        failure = std::string(text) + " does not read back";
        return false;
    }
    char reference[64];
    // With a format but no precision, to_chars writes the shortest digits that read back. One byte
    // is held back for the terminator added next, as to_chars writes none.
    std::to_chars_result written = std::to_chars(reference, reference + sizeof(reference) - 1, n, std::chars_format::scientific);
    *written.ptr = '\0';
    if (!(significandOf(text) == significandOf(reference)))
    {
        failure = std::string(text) + " has other digits than the shortest " + reference;
        return false;
    }
    return true;
}

struct RandomFamily
{
    const char* name;
    int count;
    std::function<double(std::mt19937_64&)> draw;
};

// The bound must not be zero. The standard fixes the output of mt19937_64 but not that of its
// distributions, so a plain remainder gives the same draws with every library.
uint64_t below(std::mt19937_64& rng, uint64_t bound)
{
    return rng() % bound;
}

double randomSign(std::mt19937_64& rng, double magnitude)
{
    return rng() & 1 ? -magnitude : magnitude;
}

// Every power of two and of ten with the doubles next to it, walked in order.
std::vector<double> powersAndNeighbours()
{
    std::vector<double> values;
    auto addWithNeighbours = [&](double v) {
        values.push_back(v);
        values.push_back(std::nextafter(v, 0.0));
        values.push_back(std::nextafter(v, HUGE_VAL));
    };
    // These exponents run from the smallest subnormal to the largest finite power of two. With the
    // powers of ten that makes 2098 + 632 = 2730 values, or 8190 with their neighbours.
    for (int e = -1074; e <= 1023; e++)
        addWithNeighbours(std::ldexp(1.0, e));
    for (int e = -323; e <= 308; e++)
    {
        char text[16];
        snprintf(text, sizeof(text), "1e%d", e);
        addWithNeighbours(strtod(text, nullptr));
    }
    return values;
}

TEST(NumberText, ReadsBackWithTheShortestDigits)
{
    const std::vector<double> powers = powersAndNeighbours();
    // The power family advances this index on each draw and ignores the generator. Its count must
    // stay equal to powers.size(), or the index would run past the end.
    size_t nextPower = 0;

    const RandomFamily families[] = {
        {"any finite bit pattern", 400000,
            [](std::mt19937_64& rng) {
                uint64_t bits = rng();
                // An exponent field of all ones means infinity or NaN. Flipping its top bit turns
                // 0x7ff into 0x3ff, which is finite.
                if ((bits >> 52 & 0x7ff) == 0x7ff)
                    bits ^= uint64_t(1) << 62;
                return fromBits(bits);
            }},
        // Subnormals of every width, down to a single bit.
        {"subnormal", 100000,
            [](std::mt19937_64& rng) {
                // The shift by 0 to 51 spreads the draws over all widths. A fraction shifted down
                // to zero is replaced by 1, as zero is not subnormal.
                uint64_t fraction = (rng() & ((uint64_t(1) << 52) - 1)) >> below(rng, 52);
                return randomSign(rng, fromBits(fraction == 0 ? 1 : fraction));
            }},
        {"power of two or ten, or next to one", int(powers.size()), [&](std::mt19937_64&) { return powers[nextPower++]; }},
        {"integer near 2^53", 100000, [](std::mt19937_64& rng) { return randomSign(rng, double((uint64_t(1) << 53) - 4096 + below(rng, 8192))); }},
        {"integer near 2^63", 100000,
            [](std::mt19937_64& rng) {
                uint64_t offset = below(rng, uint64_t(1) << 41);
                uint64_t magnitude = rng() & 1 ? (uint64_t(1) << 63) + offset : (uint64_t(1) << 63) - offset;
                return randomSign(rng, double(magnitude));
            }},
        // Decimals of few digits, where the shortest text is much shorter than 17 digits.
        {"short decimal", 300000,
            [](std::mt19937_64& rng) {
                char text[48];
                int digits = 1 + int(below(rng, 16));
                uint64_t significand = 1 + below(rng, uint64_t(std::pow(10.0, digits)) - 1);
                // Exponents run from -335 to 314, past both ends of the double range, so some
                // draws are zero or infinity. These pass the check as well: "inf" reads back, and
                // its letters compare equal to the reference's.
                snprintf(text, sizeof(text), "%llue%d", static_cast<unsigned long long>(significand), int(below(rng, 650)) - 335);
                return randomSign(rng, strtod(text, nullptr));
            }},
    };

    std::mt19937_64 rng(0x5eed);
    int total = 0;
    for (const RandomFamily& family : families)
    {
        int failures = 0;
        std::string firstFailure;
        for (int i = 0; i < family.count; i++)
        {
            std::string failure;
            // Failures are all counted, but only the first message is kept for the report.
            if (!writesShortestRoundTrip(family.draw(rng), failure) && failures++ == 0)
                firstFailure = failure;
        }
        EXPECT_EQ(failures, 0) << family.name << ": " << firstFailure;
        total += family.count;
    }
    EXPECT_GE(total, 1000000);
}

// Enough of a big unsigned integer to check the scales exactly: little-endian 32-bit limbs.
typedef std::vector<uint32_t> BigInt;

BigInt bigFromWords(uint64_t hi, uint64_t lo)
{
    return {uint32_t(lo), uint32_t(lo >> 32), uint32_t(hi), uint32_t(hi >> 32)};
}

BigInt multiply(const BigInt& a, const BigInt& b)
{
    BigInt product(a.size() + b.size(), 0);
    for (size_t i = 0; i < a.size(); i++)
    {
        uint64_t carry = 0;
        for (size_t j = 0; j < b.size(); j++)
        {
            // This cannot overflow: (2^32 - 1)^2 plus twice 2^32 - 1 is exactly 2^64 - 1.
            uint64_t sum = uint64_t(a[i]) * b[j] + product[i + j] + carry;
            product[i + j] = uint32_t(sum);
            carry = sum >> 32;
        }
        // Earlier rows end one limb below this one, so it is still zero and can be assigned
        // instead of added to.
        product[i + b.size()] = uint32_t(carry);
    }
    // Top zero limbs are removed because lessThan takes the longer number for the larger one. Zero
    // becomes an empty vector.
    while (!product.empty() && product.back() == 0)
        product.pop_back();
    return product;
}

BigInt powerOf(uint32_t base, int exponent)
{
    BigInt result = {1};
    for (int i = 0; i < exponent; i++)
        result = multiply(result, {base});
    return result;
}

// Needs a trimmed, nonzero number, since it reads the top limb. Ten, 1010 in binary, gives 4.
int bitLength(const BigInt& x)
{
    int bits = 32 * int(x.size() - 1);
    for (uint32_t top = x.back(); top != 0; top >>= 1)
        bits++;
    return bits;
}

bool lessThan(const BigInt& a, const BigInt& b)
{
    if (a.size() != b.size())
        return a.size() < b.size();
    for (size_t i = a.size(); i-- > 0;)
        if (a[i] != b[i])
            return a[i] < b[i];
    return false;
}

// Whether g = ceil(a / b), given as g * b >= a > (g - 1) * b.
bool isCeilingOfQuotient(uint64_t hi, uint64_t lo, const BigInt& a, const BigInt& b)
{
    BigInt g = bigFromWords(hi, lo);
    // Subtracts one across the two words: when the low word is zero, it borrows from the high word
    // and becomes all ones.
    BigInt gLess = lo != 0 ? bigFromWords(hi, lo - 1) : bigFromWords(hi - 1, ~uint64_t(0));
    return !lessThan(multiply(g, b), a) && lessThan(multiply(gLess, b), a);
}

TEST(NumberText, ScalesAreTheExactPowersOfTen)
{
    // Stored entries, which the scales for the exponents between them are derived from.
    struct StoredEntry
    {
        int k;
        uint64_t hi, lo;
    };
    const StoredEntry stored[] = {
        {292, 0xff77b1fcbebcdc4f, 0x25e8e89c13bb0f7b},
        {276, 0x8dd01fad907ffc3b, 0xae3da7d97f6792e4},
        {4, 0xd1b71758e219652b, 0xd3c36113404ea4a9},
    };
    for (const StoredEntry& entry : stored)
    {
        uint64_t hi, lo;
        luai_pow10(entry.k, &hi, &lo);
        EXPECT_EQ(hi, entry.hi) << entry.k;
        EXPECT_EQ(lo, entry.lo) << entry.k;
    }

    // ceil(10^-k * 2^r) with r putting it in [2^127, 2^128), for every exponent the search uses.
    for (int k = -324; k <= 292; k++)
    {
        uint64_t hi, lo;
        luai_pow10(k, &hi, &lo);
        ASSERT_TRUE(hi >> 63) << k;
        if (k <= 0)
        {
            BigInt t = powerOf(10, -k);
            // For k = 0, t is 1 with one bit, so r = 127 and the scale is 2^127. When t has more
            // than 128 bits r is negative, and the power of two moves to the divisor to keep both
            // sides whole.
            int r = 128 - bitLength(t);
            BigInt a = r >= 0 ? multiply(t, powerOf(2, r)) : t;
            EXPECT_TRUE(isCeilingOfQuotient(hi, lo, a, powerOf(2, r >= 0 ? 0 : -r))) << k;
        }
        else
        {
            BigInt d = powerOf(10, k);
            // For k = 1 the divisor 10 has 4 bits, and 2^131 / 10 is 1.6 * 2^127, inside the
            // wanted range.
            EXPECT_TRUE(isCeilingOfQuotient(hi, lo, powerOf(2, 127 + bitLength(d)), d)) << k;
        }
    }
}

std::string integerText(long long n)
{
    char buf[LUAI_MAXNUM2STR];
    char* end = luai_int2str(buf, n);
    // The integer writer must terminate its text itself. EXPECT is used because ASSERT does not
    // compile in a function that returns a value.
    EXPECT_EQ(*end, '\0');
    return std::string(buf, end);
}

TEST(IntegerText, WritesEveryWidthAndSign)
{
    struct IntegerCase
    {
        long long value;
        const char* text;
    };
    const IntegerCase cases[] = {
        {0, "0"},
        {7, "7"},
        {-7, "-7"},
        {10, "10"},
        {99, "99"},
        {-100, "-100"},
        {12345678, "12345678"},
        {123456789, "123456789"},
        {-1000000000000000000, "-1000000000000000000"},
        {std::numeric_limits<long long>::max(), "9223372036854775807"},
        {std::numeric_limits<long long>::min(), "-9223372036854775808"},
    };
    for (const IntegerCase& c : cases)
        EXPECT_EQ(integerText(c.value), c.text);
}

TEST(IntegerText, AgreesWithPrintfAtEveryWidth)
{
    std::mt19937_64 rng(0x1e57);
    for (int i = 0; i < 100000; i++)
    {
        // Shifting by 0 to 63 bits makes short numbers as common as long ones; unshifted draws
        // would nearly all have 18 or more digits.
        long long n = static_cast<long long>(rng() >> below(rng, 64));
        // Taking -n - 1 instead of -n turns 0 into -1 and the largest value into the smallest, so
        // the negative side is covered to its end.
        n = rng() & 1 ? n : -n - 1;
        char expected[32];
        snprintf(expected, sizeof(expected), "%lld", n);
        ASSERT_EQ(integerText(n), expected);
    }
}

} // namespace
