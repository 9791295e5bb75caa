// The bit32 and integer libraries: edge tables with their errors, and randomized comparisons against plain
// uint32_t and 128-bit references written here from the definitions.
#include "NumberArgs.h"
#include "StateFixture.h"

#include "lualib.h"

#include <gtest/gtest.h>

#include <math.h>
#include <stdint.h>

#include <random>
#include <string>
#include <vector>

namespace
{

// What a call gave: an error message, or its one result.
struct Outcome
{
    // Filled only when the protected call fails, so an empty string marks success; the error
    // tables rely on this, because a call that wrongly succeeds compares as "" against the
    // expected message.
    std::string error;
    // Stays LUA_TNOVALUE after a failed call, which matches no real result type, so the type
    // checks in bit32() and integer() fail along with the error check.
    int type = LUA_TNOVALUE;
    double n = 0;
    long long i = 0;
    bool b = false;
};

// Runs each case on the inherited state L. Functions are looked up by global library name and
// called straight from C, so arguments reach them exactly as pushed, with no script compiled in
// between.
class BitLib : public OpenState
{
protected:
    void SetUp() override
    {
        OpenState::SetUp();
        // Each opener is called with its results discarded; what matters is the global table it
        // leaves behind, since call() finds the libraries with lua_getglobal. The base SetUp has
        // to run first to provide L.
        for (lua_CFunction open : {luaopen_bit32, luaopen_integer})
        {
            lua_pushcfunction(L, open, nullptr);
            lua_call(L, 0, 0);
        }
    }

    // Looks up library.name, calls it with args under lua_pcall and copies what came back into an
    // Outcome. Raised errors are returned as data, so the same path serves the value tables and
    // the error tables.
    Outcome call(const char* library, const char* name, const std::vector<Arg>& args)
    {
        lua_getglobal(L, library);
        lua_getfield(L, -1, name);
        // Drops the library table from beneath the function, leaving the function with its
        // arguments directly above it, the layout lua_pcall expects.
        lua_remove(L, -2);
        for (const Arg& a : args)
            pushArg(L, a);
        Outcome o;
        if (lua_pcall(L, int(args.size()), 1, 0) != 0)
            o.error = lua_tostring(L, -1);
        else
        {
            // All the conversions are read whatever the result is, and type tells which of them
            // means something. lua_toboolean is true for anything but nil and false, so b by
            // itself doesn't prove that a boolean came back.
            o.type = lua_type(L, -1);
            o.n = lua_tonumberx(L, -1, nullptr);
            o.i = lua_tointeger64(L, -1, nullptr);
            o.b = lua_toboolean(L, -1);
        }
        // Clears the result or the error message so that calls can't pile up on the stack over
        // thousands of rounds. The message has already been copied into a std::string, so it no
        // longer depends on the Lua string.
        lua_settop(L, 0);
        return o;
    }

    // For functions that must succeed with a number. EXPECT is used because the fatal ASSERT
    // macros can't appear in a function that returns a value; after a failed call this returns the
    // default 0 and the test goes on.
    double bit32(const char* name, const std::vector<Arg>& args)
    {
        Outcome o = call("bit32", name, args);
        EXPECT_EQ(o.error, "") << name;
        EXPECT_EQ(o.type, LUA_TNUMBER) << name;
        return o.n;
    }

    // Counterpart of bit32() for 64-bit results. Requiring LUA_TINTEGER means that a plain number
    // with the right value still fails.
    long long integer(const char* name, const std::vector<Arg>& args)
    {
        Outcome o = call("integer", name, args);
        EXPECT_EQ(o.error, "") << name;
        EXPECT_EQ(o.type, LUA_TINTEGER) << name;
        return o.i;
    }
};

struct Bit32Case
{
    const char* name;
    std::vector<Arg> args;
    double result;
};

TEST_F(BitLib, Bit32EdgeCases)
{
    // Negative shift counts reverse the direction, and counts of 32 or more push out every bit:
    // rshift(1, -31) is 1 << 31, while arshift(2^31, 40) leaves 32 copies of the sign bit.
    // Rotations take the count modulo 32, so rrotate(1, 33) moves by 1. In replace, value bits
    // beyond the width are dropped: 0xFFFF at field 28, width 4 gives 0xF0000000.
    const Bit32Case cases[] = {
        {"band", {}, 4294967295.0},
        {"bor", {}, 0},
        {"bxor", {N(5), N(3), N(1)}, 7},
        {"band", {N(4294967301.0), N(7)}, 5}, // 2^32 + 5 acts as 5
        {"bnot", {N(-1)}, 0},
        {"bnot", {N(0.9)}, 4294967295.0},
        {"bnot", {N(NAN)}, 4294967295.0},
        {"lshift", {N(1), N(31)}, 2147483648.0},
        {"lshift", {N(1), N(32)}, 0},
        {"lshift", {N(2), N(-1)}, 1},
        {"lshift", {N(1), N(-2147483648.0)}, 0},
        {"lshift", {N(1), N(1e300)}, 0},
        {"rshift", {N(2147483648.0), N(31)}, 1},
        {"rshift", {N(1), N(-31)}, 2147483648.0},
        {"rshift", {N(1), N(-32)}, 0},
        {"arshift", {N(2147483648.0), N(1)}, 3221225472.0},
        {"arshift", {N(2147483648.0), N(40)}, 4294967295.0},
        {"arshift", {N(1073741824.0), N(40)}, 0},
        {"arshift", {N(1), N(-31)}, 2147483648.0},
        {"arshift", {N(1), N(-32)}, 0},
        {"arshift", {N(-1), N(2147483647.0)}, 4294967295.0},
        {"lrotate", {N(1), N(-1)}, 2147483648.0},
        {"lrotate", {N(0x80000001), N(-2147483648.0)}, 0x80000001},
        {"rrotate", {N(1), N(33)}, 2147483648.0},
        {"rrotate", {N(6), N(-2147483647.0)}, 3}, // the count is 1 modulo 32
        {"extract", {N(0xF0), N(4), N(4)}, 15},
        {"extract", {N(0x80000000), N(31)}, 1},
        {"extract", {N(0xDEADBEEF), N(0), N(32)}, 0xDEADBEEF},
        {"replace", {N(0), N(0xFFFF), N(28), N(4)}, 0xF0000000},
        {"replace", {N(0xFFFFFFFF), N(0), N(0), N(32)}, 0},
        {"replace", {N(0), N(1), N(31)}, 2147483648.0},
        {"countlz", {N(1)}, 31},
        {"countlz", {N(0)}, 32},
        {"countrz", {N(0x80000000)}, 31},
        {"countrz", {N(0)}, 32},
        {"byteswap", {N(0x11223344)}, 0x44332211},
    };
    for (const Bit32Case& c : cases)
        EXPECT_EQ(bit32(c.name, c.args), c.result) << c.name;

    // btest returns a boolean, so it goes through call() instead of bit32(), which insists on a
    // number. With no operands the AND is its identity, all ones, which is nonzero and hence true;
    // 1 & 2 is 0 and hence false.
    EXPECT_TRUE(call("bit32", "btest", {}).b);
    EXPECT_FALSE(call("bit32", "btest", {N(1), N(2)}).b);
    EXPECT_TRUE(call("bit32", "btest", {N(3), N(2)}).b);
}

struct ErrorCase
{
    const char* library;
    const char* name;
    std::vector<Arg> args;
    // Matched in full, so the argument number, function name and wording are all fixed by the
    // table.
    const char* error;
};

TEST_F(BitLib, FieldAndDivisionErrors)
{
    // The field rows sit just past the limit, as in 30 + 3 = 33 bits out of 32. INT64_MIN / -1
    // would be 2^63, one more than INT64_MAX, hence the overflow; with a zero divisor the same
    // dividend reports division by zero. The two number kinds don't mix: bit32 refuses integers
    // and integer refuses numbers. Bases 1 and 37 lie just outside 2 to 36.
    const ErrorCase cases[] = {
        {"bit32", "extract", {N(1), N(-1)}, "invalid argument #2 to 'extract' (field cannot be negative)"},
        {"bit32", "extract", {N(1), N(0), N(0)}, "invalid argument #3 to 'extract' (width must be positive)"},
        {"bit32", "extract", {N(1), N(30), N(3)}, "trying to access non-existent bits"},
        {"bit32", "extract", {N(1), N(32)}, "trying to access non-existent bits"},
        // field + width would wrap in int arithmetic
        {"bit32", "extract", {N(1), N(2147483647.0), N(1)}, "trying to access non-existent bits"},
        {"bit32", "extract", {N(1), N(1), N(2147483647.0)}, "trying to access non-existent bits"},
        {"bit32", "replace", {N(1), N(1), N(-5)}, "invalid argument #3 to 'replace' (field cannot be negative)"},
        {"bit32", "replace", {N(1), N(1), N(2147483647.0), N(1)}, "trying to access non-existent bits"},
        {"bit32", "replace", {N(1), N(1), N(0), N(-1)}, "invalid argument #4 to 'replace' (width must be positive)"},
        {"bit32", "lrotate", {N(1)}, "missing argument #2 to 'lrotate' (number expected)"},
        {"bit32", "band", {N(1), I(1)}, "invalid argument #2 to 'band' (number expected, got integer)"},
        {"integer", "div", {I(1), I(0)}, "division by zero"},
        {"integer", "div", {I(INT64_MIN), I(-1)}, "integer overflow"},
        {"integer", "idiv", {I(INT64_MIN), I(-1)}, "integer overflow"},
        {"integer", "idiv", {I(INT64_MIN), I(0)}, "division by zero"},
        {"integer", "rem", {I(INT64_MIN), I(0)}, "division by zero"},
        {"integer", "mod", {I(1), I(0)}, "division by zero"},
        {"integer", "udiv", {I(1), I(0)}, "division by zero"},
        {"integer", "urem", {I(1), I(0)}, "division by zero"},
        {"integer", "clamp", {I(1), I(2), I(1)}, "invalid argument #3 to 'clamp' (max must be greater than or equal to min)"},
        {"integer", "extract", {I(1), I(60), I(5)}, "trying to access non-existent bits"},
        {"integer", "extract", {I(1), I(-1)}, "invalid argument #2 to 'extract' (field cannot be negative)"},
        {"integer", "extract", {I(1), I(64)}, "invalid argument #2 to 'extract' (field cannot be negative)"},
        {"integer", "extract", {I(1), I(0), I(0)}, "invalid argument #3 to 'extract' (width must be positive)"},
        {"integer", "extract", {I(1), I(63), I(INT64_MAX)}, "trying to access non-existent bits"},
        {"integer", "replace", {I(1), I(1), I(1), I(64)}, "trying to access non-existent bits"},
        {"integer", "add", {I(1), N(1)}, "invalid argument #2 to 'add' (integer expected, got number)"},
        {"integer", "lshift", {I(1), N(3)}, "invalid argument #2 to 'lshift' (integer expected, got number)"},
        {"integer", "min", {}, "missing argument #1 to 'min' (integer expected)"},
        {"integer", "fromstring", {N(10), N(1)}, "invalid argument #2 to 'fromstring' (base out of range)"},
        {"integer", "fromstring", {N(10), N(37)}, "invalid argument #2 to 'fromstring' (base out of range)"},
    };
    for (const ErrorCase& c : cases)
        EXPECT_EQ(call(c.library, c.name, c.args).error, c.error) << c.library << "." << c.name;
}

struct IntegerCase
{
    const char* name;
    std::vector<Arg> args;
    long long result;
};

TEST_F(BitLib, IntegerEdgeCases)
{
    // Arithmetic wraps, while div truncates and idiv floors: -7 by 2 gives -3 and -4. mod follows
    // idiv: INT64_MIN by INT64_MAX floors to -2, leaving -2^63 + 2 * (2^63 - 1) = INT64_MAX - 1.
    // Unsigned functions read -1 as 2^64 - 1, whose remainder by 10 is 5. INT64_MIN as a shift
    // count matters because its negation doesn't fit in 64 bits.
    const IntegerCase cases[] = {
        {"create", {N(-9223372036854775808.0)}, INT64_MIN},
        {"create", {N(3)}, 3},
        {"neg", {I(INT64_MIN)}, INT64_MIN},
        {"add", {I(INT64_MAX), I(1)}, INT64_MIN},
        {"mul", {I(INT64_MIN), I(-1)}, INT64_MIN},
        {"div", {I(-7), I(2)}, -3},
        {"rem", {I(INT64_MIN), I(-1)}, 0},
        {"rem", {I(-7), I(2)}, -1},
        // floor division, the quotient whose remainder takes the divisor's sign
        {"idiv", {I(-7), I(2)}, -4},
        {"idiv", {I(-1), I(2)}, -1},
        {"idiv", {I(1), I(-2)}, -1},
        {"idiv", {I(-8), I(2)}, -4},
        {"idiv", {I(INT64_MIN), I(1)}, INT64_MIN},
        {"idiv", {I(INT64_MIN), I(2)}, INT64_MIN / 2},
        {"mod", {I(-1), I(2)}, 1},
        {"mod", {I(7), I(-2)}, -1},
        {"mod", {I(INT64_MIN), I(-1)}, 0},
        {"mod", {I(INT64_MIN), I(INT64_MAX)}, INT64_MAX - 1},
        {"udiv", {I(-1), I(2)}, INT64_MAX},
        {"urem", {I(-1), I(10)}, 5},
        {"min", {I(3)}, 3},
        {"min", {I(3), I(-9), I(5)}, -9},
        {"max", {I(INT64_MIN), I(-1)}, -1},
        {"clamp", {I(5), I(1), I(3)}, 3},
        {"clamp", {I(-5), I(1), I(3)}, 1},
        {"band", {}, -1},
        {"bor", {I(1), I(2), I(4)}, 7},
        {"bxor", {}, 0},
        {"lshift", {I(1), I(63)}, INT64_MIN},
        {"lshift", {I(1), I(64)}, 0},
        {"lshift", {I(8), I(-2)}, 2},
        {"lshift", {I(1), I(INT64_MIN)}, 0},
        {"rshift", {I(-1), I(60)}, 15},
        {"rshift", {I(1), I(-63)}, INT64_MIN},
        {"rshift", {I(1), I(INT64_MIN)}, 0},
        {"arshift", {I(-8), I(100)}, -1},
        {"arshift", {I(-8), I(-1)}, -16},
        {"arshift", {I(-8), I(-100)}, 0},
        {"arshift", {I(8), I(INT64_MAX)}, 0},
        {"lrotate", {I(INT64_MIN), I(1)}, 1},
        {"lrotate", {I(1), I(INT64_MIN + 1)}, 2},
        {"rrotate", {I(1), I(-1)}, 2},
        {"extract", {I(-1), I(0), I(64)}, -1},
        {"extract", {I(INT64_MIN), I(63)}, 1},
        {"replace", {I(0), I(-1), I(60), I(4)}, int64_t(0xF000000000000000ull)},
        {"countrz", {I(0)}, 64},
        {"countlz", {I(1)}, 63},
        {"bswap", {I(0x0102030405060708)}, 0x0807060504030201},
        {"fromstring", {N(255)}, 255},
        {"fromstring", {N(-255)}, -255},
    };
    for (const IntegerCase& c : cases)
        EXPECT_EQ(integer(c.name, c.args), c.result) << c.name;

    // A double with no exact 64-bit integer gives nil, not an error. 2^63 is the first value too
    // large, whereas -2^63 is accepted in the table above.
    for (double x : {9223372036854775808.0, 1.5, double(NAN), double(INFINITY)})
        EXPECT_EQ(call("integer", "create", {N(x)}).type, LUA_TNIL) << x;
    // A double holds 53 significant bits, so INT64_MAX = 2^63 - 1 rounds up to 2^63.
    EXPECT_EQ(call("integer", "tonumber", {I(INT64_MAX)}).n, 9223372036854775808.0);
    EXPECT_TRUE(call("integer", "btest", {}).b);
    EXPECT_FALSE(call("integer", "btest", {I(1), I(2)}).b);
    // The same operands separate the two orderings: as unsigned, -1 is the largest value, so 1 is
    // below it; as signed it is not.
    EXPECT_TRUE(call("integer", "ult", {I(1), I(-1)}).b);
    EXPECT_FALSE(call("integer", "lt", {I(1), I(-1)}).b);

    lua_getglobal(L, "integer");
    lua_getfield(L, -1, "maxsigned");
    EXPECT_EQ(lua_tointeger64(L, -1, nullptr), INT64_MAX);
    // The library table is now one slot deeper, under the maxsigned value pushed before, hence -2.
    lua_getfield(L, -2, "minsigned");
    EXPECT_EQ(lua_tointeger64(L, -1, nullptr), INT64_MIN);
    lua_settop(L, 0);
}

TEST_F(BitLib, IntegerFromString)
{
    struct Case
    {
        const char* text;
        // Given explicitly because a text may contain a NUL, where strlen would stop early.
        size_t len;
        int base;
        bool valid;
        long long result;
    };
    // "0x10" reads as 16 although the base is 10, so the prefix is honoured there, and surrounding
    // spaces are skipped. "zz" is 35 * 36 + 35 = 1295. The NUL case is split into two literals
    // because "\03" would be read as one octal escape, not as a NUL followed by the digit 3.
    const Case cases[] = {
        {"ff", 2, 16, true, 255}, {"0x10", 4, 10, true, 16}, {"  -42  ", 7, 10, true, -42},
        {"9223372036854775808", 19, 10, true, INT64_MAX}, // base 10 saturates
        {"-9223372036854775809", 20, 10, true, INT64_MIN}, {"ffffffffffffffff", 16, 16, true, -1}, // other bases wrap
        {"zz", 2, 36, true, 35 * 36 + 35}, {"12abc", 5, 10, false, 0}, {"", 0, 10, false, 0}, {"  ", 2, 10, false, 0}, {"2", 1, 2, false, 0},
        {"12\0"
         "3",
            4, 10, false, 0}, // text past a NUL is not ignored
    };
    for (const Case& c : cases)
    {
        lua_getglobal(L, "integer");
        lua_getfield(L, -1, "fromstring");
        lua_pushlstring(L, c.text, c.len);
        lua_pushnumber(L, c.base);
        // ASSERT ends the test here on an error, since the stack would then hold a message and not
        // a result. Text that can't be parsed isn't an error: it comes back as nil, checked next.
        ASSERT_EQ(lua_pcall(L, 2, 1, 0), 0) << lua_tostring(L, -1);
        EXPECT_EQ(lua_type(L, -1), c.valid ? LUA_TINTEGER : LUA_TNIL) << c.text;
        if (c.valid)
        {
            EXPECT_EQ(lua_tointeger64(L, -1, nullptr), c.result) << c.text;
        }
        lua_settop(L, 0);
    }
}

// References for the randomized comparisons: 64-bit arithmetic for bit32, 128-bit for integer.
using i128 = __int128;
using u128 = unsigned __int128;

// Logical shift where a negative left means right. Counts of 32 or more either way return early,
// which also keeps the 64-bit shifts below within their defined range; the final cast discards the
// bits that moved past bit 31.
uint32_t refShift32(uint32_t x, int64_t left)
{
    if (left >= 32 || left <= -32)
        return 0;
    return left >= 0 ? uint32_t(uint64_t(x) << left) : uint32_t(uint64_t(x) >> -left);
}

// Floor division, from the definition: the truncated quotient is one too high when it is inexact and negative.
i128 floorDiv(i128 a, i128 b)
{
    i128 q = a / b;
    // For -7 / 2, q is -3 and -3 * 2 is not -7, and the signs differ, so the result is -4. For -8
    // / 2 the product matches and q stays -4. b must not be zero.
    return q * b != a && (a < 0) != (b < 0) ? q - 1 : q;
}

// To the right the sign-extended value is divided by 2^disp, rounding down.
uint32_t refArshift32(uint32_t x, int64_t disp)
{
    if (disp < 0)
        return refShift32(x, -disp);
    // The cast to int32_t turns bit 31 into the sign. Capping the count at 40 keeps the 128-bit
    // shift defined without changing the answer: a 32-bit value divided by 2^40 already floors to
    // 0 or -1, the latter giving 0xFFFFFFFF.
    return uint32_t(int64_t(floorDiv(int32_t(x), i128(1) << (disp > 40 ? 40 : disp))));
}

uint32_t refRotate32(uint32_t x, int64_t left)
{
    // In C++ the remainder keeps the sign of the dividend, so 32 is added to bring n into 0 to 31.
    // With x = 1 and left = -1, n is 31 and the doubled value 0x100000001 shifted right by 1
    // yields 0x80000000. For n = 0 the shift is 32 and returns the upper copy, x itself.
    int64_t n = ((left % 32) + 32) % 32;
    uint64_t doubled = (uint64_t(x) << 32) | x;
    return uint32_t(doubled >> (32 - n));
}

// Operands that reach the edges often: bit patterns, counts near the widths, and doubles beyond 2^32.
double randomOperand(std::mt19937_64& rng)
{
    // Every magnitude stays below 2^63, which the test's casts to int64_t need: case 2 keeps 53
    // bits, so the double is exact, and the default reaches at most about 10^6 * 2^39. The added
    // 0.5 exercises truncation while the value is small enough to hold a fraction.
    switch (rng() % 4)
    {
    case 0:
        return double(uint32_t(rng()));
    case 1:
        return double(int64_t(rng() % 200) - 100);
    case 2:
        return double(int64_t(rng() >> 11)) * ((rng() & 1) ? 1 : -1);
    default:
        return ldexp(double(rng() % 1000000), int(rng() % 40)) + 0.5;
    }
}

TEST_F(BitLib, Bit32AgreesWithReferences)
{
    // The fixed seed gives the same operands on each run, so a failing round can be repeated.
    std::mt19937_64 rng(20261228);
    for (int round = 0; round < 2000; ++round)
    {
        double a = randomOperand(rng), b = randomOperand(rng);
        // luaL_checkunsigned: truncated toward zero to 64 bits, taken modulo 2^32
        uint32_t x = uint32_t(uint64_t(int64_t(trunc(a)))), y = uint32_t(uint64_t(int64_t(trunc(b))));
        int64_t disp = int64_t(trunc(b));
        // Clamping matters most for the rotations, which reduce the count afterwards: 2^40 becomes
        // INT32_MAX, which is 31 modulo 32, while the unclamped count would be 0.
        if (disp > INT32_MAX || disp < INT32_MIN)
            disp = disp > 0 ? INT32_MAX : INT32_MIN; // luaL_checkinteger saturates
        SCOPED_TRACE(std::to_string(a) + ", " + std::to_string(b));
        EXPECT_EQ(bit32("band", {N(a), N(b)}), double(x & y));
        EXPECT_EQ(bit32("bor", {N(a), N(b)}), double(x | y));
        EXPECT_EQ(bit32("bxor", {N(a), N(b)}), double(x ^ y));
        EXPECT_EQ(bit32("bnot", {N(a)}), double(uint32_t(~x)));
        EXPECT_EQ(bit32("lshift", {N(a), N(b)}), double(refShift32(x, disp)));
        EXPECT_EQ(bit32("rshift", {N(a), N(b)}), double(refShift32(x, -disp)));
        EXPECT_EQ(bit32("arshift", {N(a), N(b)}), double(refArshift32(x, disp)));
        EXPECT_EQ(bit32("lrotate", {N(a), N(b)}), double(refRotate32(x, disp)));
        EXPECT_EQ(bit32("rrotate", {N(a), N(b)}), double(refRotate32(x, -disp)));
        // Keeps f + w at 32 or less, so the calls never hit the "non-existent bits" error, which
        // the error table covers.
        int f = int(rng() % 32), w = 1 + int(rng() % (32 - f));
        // Computed in 64 bits because w can be 32, where a 32-bit shift by the full width would be
        // undefined.
        uint32_t mask = uint32_t((uint64_t(1) << w) - 1);
        EXPECT_EQ(bit32("extract", {N(a), N(f), N(w)}), double((x >> f) & mask));
        EXPECT_EQ(bit32("replace", {N(a), N(b), N(f), N(w)}), double((x & ~(mask << f)) | ((y & mask) << f)));
    }
}

// Keeps the low 64 bits of an exact result, as two's complement overflow does: INT64_MAX + 1
// becomes INT64_MIN.
int64_t wrap(i128 v)
{
    return int64_t(uint64_t(u128(v)));
}

int64_t randomInteger(std::mt19937_64& rng)
{
    const int64_t edges[] = {0, 1, -1, 2, -2, 63, 64, -63, -64, INT64_MIN, INT64_MAX, INT64_MIN + 1};
    // Half the draws are full-range values. The rest are split between the edges and -130 to 129,
    // about twice the width in both directions, so shifts and rotations often get counts that
    // matter.
    switch (rng() % 4)
    {
    case 0:
        return edges[rng() % (sizeof(edges) / sizeof(edges[0]))];
    case 1:
        return int64_t(rng() % 260) - 130;
    default:
        return int64_t(rng());
    }
}

TEST_F(BitLib, IntegerAgreesWithReferences)
{
    std::mt19937_64 rng(5318008);
    for (int round = 0; round < 2000; ++round)
    {
        int64_t a = randomInteger(rng), b = randomInteger(rng);
        SCOPED_TRACE(std::to_string(a) + ", " + std::to_string(b));
        // Sums, products and quotients of 64-bit values all fit in 128 bits, so the references
        // can't overflow, even for INT64_MIN * INT64_MIN.
        i128 A = a, B = b;
        EXPECT_EQ(integer("add", {I(a), I(b)}), wrap(A + B));
        EXPECT_EQ(integer("sub", {I(a), I(b)}), wrap(A - B));
        EXPECT_EQ(integer("mul", {I(a), I(b)}), wrap(A * B));
        EXPECT_EQ(integer("neg", {I(a)}), wrap(-A));
        // The references would themselves divide by zero; those errors are checked in the table
        // instead.
        if (b != 0)
        {
            i128 quotient = A / B, floored = floorDiv(A, B);
            // True only for INT64_MIN / -1, whose exact quotient is 2^63.
            if (quotient > INT64_MAX)
                EXPECT_EQ(call("integer", "div", {I(a), I(b)}).error, "integer overflow");
            else
                EXPECT_EQ(integer("div", {I(a), I(b)}), int64_t(quotient));
            if (floored > INT64_MAX)
                EXPECT_EQ(call("integer", "idiv", {I(a), I(b)}).error, "integer overflow");
            else
                EXPECT_EQ(integer("idiv", {I(a), I(b)}), int64_t(floored));
            // Uses the exact 128-bit quotient, so it also holds where div overflows: -2^63 - 2^63
            // * -1 is 0, the result expected from rem.
            EXPECT_EQ(integer("rem", {I(a), I(b)}), int64_t(A - quotient * B));
            EXPECT_EQ(integer("mod", {I(a), I(b)}), int64_t(A - floored * B));
            EXPECT_EQ(integer("udiv", {I(a), I(b)}), int64_t(uint64_t(a) / uint64_t(b)));
            EXPECT_EQ(integer("urem", {I(a), I(b)}), int64_t(uint64_t(a) % uint64_t(b)));
        }
        EXPECT_EQ(call("integer", "lt", {I(a), I(b)}).b, A < B);
        EXPECT_EQ(call("integer", "ule", {I(a), I(b)}).b, uint64_t(a) <= uint64_t(b));
        EXPECT_EQ(call("integer", "ugt", {I(a), I(b)}).b, uint64_t(a) > uint64_t(b));
        EXPECT_EQ(call("integer", "ge", {I(a), I(b)}).b, A >= B);

        int64_t n = b % 80; // counts around the width, both signs
        // Passing through uint64_t fills the upper half with zeros. Converting a directly would
        // extend its sign, and the right shifts would then bring in ones.
        u128 bits = uint64_t(a);
        // Counts of 64 to 79 fail the guards and leave 0, the expected result once every bit is
        // shifted out. The next line does the same for negative counts with the directions
        // swapped.
        uint64_t left = n >= 0 && n < 64 ? uint64_t(bits << n) : 0, right = n >= 0 && n < 64 ? uint64_t(bits >> n) : 0;
        uint64_t negLeft = n < 0 && n > -64 ? uint64_t(bits >> -n) : 0, negRight = n < 0 && n > -64 ? uint64_t(bits << -n) : 0;
        EXPECT_EQ(integer("lshift", {I(a), I(n)}), int64_t(n >= 0 ? left : negLeft));
        EXPECT_EQ(integer("rshift", {I(a), I(n)}), int64_t(n >= 0 ? right : negRight));
        // A cap of 63 is enough, since any 64-bit value divided by 2^63 floors to 0 or -1; -8
        // shifted by 70 gives -1. A negative count is a plain left shift, taken from negRight.
        i128 shifted = n >= 0 ? floorDiv(A, i128(1) << (n > 63 ? 63 : n)) : i128(int64_t(negRight));
        EXPECT_EQ(integer("arshift", {I(a), I(n)}), int64_t(shifted));
        u128 doubled = (bits << 64) | bits;
        // Rotations use the full b, not the reduced n, so very large counts are covered too. r
        // lies in 0 to 63, and 64 - r in 1 to 64 is a valid shift for the 128-bit doubled value.
        int64_t r = ((b % 64) + 64) % 64;
        EXPECT_EQ(integer("lrotate", {I(a), I(b)}), int64_t(uint64_t(doubled >> (64 - r))));
        EXPECT_EQ(integer("rrotate", {I(a), I(b)}), int64_t(uint64_t(doubled >> r)));
        int64_t f = int64_t(rng() % 64), w = 1 + int64_t(rng() % uint64_t(64 - f));
        // Needs 128 bits because w reaches 64 when f is 0, and 2^64 - 1 must come out as all ones.
        uint64_t mask = uint64_t((u128(1) << w) - 1);
        EXPECT_EQ(integer("extract", {I(a), I(f), I(w)}), int64_t((uint64_t(a) >> f) & mask));
        EXPECT_EQ(integer("replace", {I(a), I(b), I(f), I(w)}), int64_t((uint64_t(a) & ~(mask << f)) | ((uint64_t(b) & mask) << f)));
    }
}

} // namespace
