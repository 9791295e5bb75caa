// The builtins' fast functions called directly: what they write, and that a declining call writes nothing.
#include "CountingAllocator.h"

#include "../common/ScopedFlag.h"

#include "lbuiltins.h"
#include "lstring.h"
#include "lualib.h"

#include "Vorn/BuiltinFunctions.h"

#include <gtest/gtest.h>

#include <math.h>
#include <string.h>

#include <string>
#include <vector>

VORN_FASTFLAG(VornIntegerLibrary)

namespace
{

// Describes an argument or an expected result without needing a Lua state, so the case tables can
// be constants. push turns it into a real stack value and matches compares a result with it. The
// kind decides which of the other fields are read.
struct V
{
    enum Kind
    {
        Nil,
        Bool,
        Num,
        Str,
        Table,
        Frozen,
        Int,
        Vec,
        Buf,
    };
    Kind kind;
    // Also holds a boolean, as 1 or 0.
    double n = 0;
    const char* s = nullptr; // a string, or the bytes of a buffer
    long long i = 0; // an integer, or the length of a buffer
    float v[3] = {};
};

// The helpers fill the fields in declaration order and leave the rest at their defaults, so
// reordering the fields of V would break them.
V N(double x)
{
    return {V::Num, x};
}

V S(const char* s)
{
    return {V::Str, 0, s};
}

V B(bool b)
{
    return {V::Bool, b ? 1.0 : 0.0};
}

V I(long long i)
{
    return {V::Int, 0, nullptr, i};
}

V VEC(float x, float y, float z)
{
    return {V::Vec, 0, nullptr, 0, {x, y, z}};
}

template<size_t N>
V BUF(const char (&bytes)[N])
{
    // The array is taken by reference to keep its size, so zero bytes inside the literal count.
    // The literal's own terminator is dropped: eight written bytes make an array of nine and a
    // buffer of eight.
    return {V::Buf, 0, bytes, (long long)(N - 1)};
}

const V NIL{V::Nil};
const V TABLE{V::Table}; // the array {10, 20, 30}
const V FROZEN{V::Frozen}; // the same, read-only
const V INT = I(7);
// The byte at offset k is k + 1, which makes the byte order visible: a 16-bit read at offset 6
// gives 0x0807.
const V B8 = BUF("\x01\x02\x03\x04\x05\x06\x07\x08");
// Bytes with the top bit set show whether a read extends the sign. At offset 1 the bytes 7f 80
// form 0x807f, which is 32895 unsigned and -32641 signed.
const V SIGNED = BUF("\xff\x7f\x80\xff\0\0\0\0");
// Just four bytes long, so a float read at offset 1 already runs past the end.
const V F32 = BUF("\xcd\xcc\xcc\x3d"); // 0.1 as a float
const V F64 = BUF("\0\0\0\0\0\0\xf8\x3f"); // 1.5

const double kNaN = nan("");
const double kInf = INFINITY;

// Tables and buffers are created anew on each push. Two TABLE arguments are therefore different
// objects, which is why rawequal on them is expected to be false, and a case that changes its
// argument does not affect the next.
void push(lua_State* L, const V& v)
{
    switch (v.kind)
    {
    case V::Nil:
        lua_pushnil(L);
        break;
    case V::Bool:
        lua_pushboolean(L, v.n != 0);
        break;
    case V::Num:
        lua_pushnumber(L, v.n);
        break;
    case V::Str:
        lua_pushstring(L, v.s);
        break;
    case V::Table:
    case V::Frozen:
        lua_createtable(L, 3, 0);
        for (int i = 1; i <= 3; ++i)
        {
            lua_pushnumber(L, i * 10);
            lua_rawseti(L, -2, i);
        }
        // Must follow the filling loop, since storing into a read-only table raises an error.
        if (v.kind == V::Frozen)
            lua_setreadonly(L, -1, 1);
        break;
    case V::Int:
        lua_pushinteger64(L, v.i);
        break;
    case V::Vec:
        lua_pushvector(L, v.v[0], v.v[1], v.v[2]);
        break;
    case V::Buf:
        // The buffer gets its own copy of the bytes, so a write under test does not reach the
        // shared constant.
        memcpy(lua_newbuffer(L, size_t(v.i)), v.s, size_t(v.i));
        break;
    }
}

// Any NaN matches any NaN. Other values are compared by their bits, so 0 and -0, which == calls
// equal, count as different.
bool samefloat(float a, float b)
{
    return a != a ? b != b : memcmp(&a, &b, sizeof(a)) == 0;
}

// Used for failure messages and not for deciding a match.
std::string describe(const lua_TValue* o)
{
    switch (ttype(o))
    {
    case LUA_TNIL:
        return "nil";
    case LUA_TBOOLEAN:
        return o->value.b ? "true" : "false";
    case LUA_TNUMBER:
    {
        // std::to_string prints six decimals, so two numbers that differ in their last bit would
        // look alike. The bit pattern shows the difference.
        uint64_t bits;
        memcpy(&bits, &o->value.n, sizeof(bits));
        return std::to_string(o->value.n) + " (bits " + std::to_string(bits) + ")";
    }
    case LUA_TSTRING:
        return "'" + std::string(getstr(tsvalue(o)), tsvalue(o)->len) + "'";
    case LUA_TVECTOR:
        return "(" + std::to_string(o->value.v[0]) + ", " + std::to_string(o->value.v[1]) + ", " + std::to_string(vecz(o)) + ")";
    case LUA_TINTEGER:
        return "integer " + std::to_string(o->value.l);
    default:
        return "tag " + std::to_string(ttype(o));
    }
}

// Numbers match bit for bit, except that any NaN matches a NaN.
bool matches(const lua_TValue* o, const V& want)
{
    // Chosen by the wanted kind, so a result of another type fails its tag check before its value
    // is read. Tables, read-only tables and buffers have no case here and end in false, so they
    // cannot serve as expected results.
    switch (want.kind)
    {
    case V::Nil:
        return ttisnil(o);
    case V::Bool:
        return ttisboolean(o) && o->value.b == (want.n != 0);
    case V::Num:
        if (!ttisnumber(o))
            return false;
        // A number that differs from itself is a NaN, and comparing bits would tie the test to one
        // payload.
        if (want.n != want.n)
            return nvalue(o) != nvalue(o);
        // The bits carry the sign of zero: math.ceil of -0.5 must give -0, and == would accept 0
        // as well.
        return memcmp(&o->value.n, &want.n, sizeof(double)) == 0;
    case V::Int:
        return ttype(o) == LUA_TINTEGER && o->value.l == want.i;
    case V::Vec:
        return ttisvector(o) && samefloat(o->value.v[0], want.v[0]) && samefloat(o->value.v[1], want.v[1]) && samefloat(vecz(o), want.v[2]);
    case V::Str:
        // The lengths are compared first, so a result that merely starts with the wanted text
        // fails. The wanted text ends at its first zero byte.
        return ttisstring(o) && tsvalue(o)->len == strlen(want.s) && memcmp(getstr(tsvalue(o)), want.s, strlen(want.s)) == 0;
    default:
        return false;
    }
}

// What a fast function returns to leave the work to the ordinary call.
const int kDeclines = -1;

// One direct call and its outcome. When written is positive, results must hold at least that many
// values, because the test reads them by index.
struct FastCase
{
    // Used directly as the index into vornF_table.
    int id;
    std::vector<V> args;
    // How many results the caller wants, with -1 meaning as many as there are.
    int nresults;
    int written; // kDeclines, or the count the function returns
    std::vector<V> results;
};

// Most rows pair an answer with a nearby input that declines or is rounded. Bit32 inputs wrap, so
// 2^32 + 5 and 7 gives 5. The packed extract argument holds the position in its low five bits and
// the width less one above them: 4 | (3 << 5) takes four bits from position 4 of 0xF0, which is
// 15. Adding 0.5 to 0.49999999999999994 would round up to 1, so math.round needs another way to
// reach 0. For integers, DIV truncates (-7 by 2 is -3) while IDIV floors (-3 by 2 is -2).
const FastCase kCases[] = {
    {VBF_ASSERT, {N(1)}, 0, 0, {}},
    {VBF_ASSERT, {N(1)}, 1, kDeclines, {}},
    {VBF_ASSERT, {B(false)}, 0, kDeclines, {}},
    {VBF_ASSERT, {}, 0, kDeclines, {}},

    {VBF_MATH_ABS, {N(-0.0)}, 1, 1, {N(0.0)}},
    {VBF_MATH_ABS, {S("1")}, 1, kDeclines, {}},
    {VBF_MATH_ABS, {N(1)}, 2, kDeclines, {}},
    {VBF_MATH_FLOOR, {N(-2.5)}, 1, 1, {N(-3)}},
    {VBF_MATH_CEIL, {N(-0.5)}, -1, 1, {N(-0.0)}},
    {VBF_MATH_DEG, {N(M_PI)}, 1, 1, {N(M_PI / 0.017453292519943295)}},
    {VBF_MATH_FMOD, {N(7), N(-3)}, 1, 1, {N(1)}},
    {VBF_MATH_FMOD, {N(7)}, 1, kDeclines, {}},
    {VBF_MATH_FREXP, {N(8)}, 1, 2, {N(0.5), N(4)}},
    {VBF_MATH_FREXP, {N(8)}, 3, kDeclines, {}},
    {VBF_MATH_MODF, {N(-3.25)}, 2, 2, {N(-3), N(-0.25)}},
    {VBF_MATH_LDEXP, {N(1), N(kNaN)}, 1, 1, {N(1)}},
    {VBF_MATH_LDEXP, {N(1), N(1e300)}, 1, 1, {N(kInf)}},
    {VBF_MATH_LOG, {N(8), N(2)}, 1, 1, {N(3)}},
    {VBF_MATH_LOG, {N(100), N(10)}, 1, 1, {N(2)}},
    {VBF_MATH_LOG, {N(27), N(3)}, 1, 1, {N(log(27.0) / log(3.0))}},
    {VBF_MATH_LOG, {N(8), S("2")}, 1, kDeclines, {}},
    {VBF_MATH_MAX, {N(1), N(kNaN)}, 1, 1, {N(1)}},
    {VBF_MATH_MAX, {N(kNaN), N(1)}, 1, 1, {N(kNaN)}},
    {VBF_MATH_MAX, {N(1), N(5), N(3)}, 1, 1, {N(5)}},
    {VBF_MATH_MAX, {N(1), N(5), NIL}, 1, kDeclines, {}},
    {VBF_MATH_MAX, {N(1)}, 1, kDeclines, {}},
    {VBF_MATH_MIN, {N(4), N(-1), N(2)}, 1, 1, {N(-1)}},
    {VBF_MATH_CLAMP, {N(5), N(3), N(1)}, 1, kDeclines, {}},
    {VBF_MATH_CLAMP, {N(kNaN), N(1), N(2)}, 1, 1, {N(kNaN)}},
    {VBF_MATH_CLAMP, {N(0), N(1), N(kNaN)}, 1, kDeclines, {}},
    {VBF_MATH_CLAMP, {N(9), N(1), N(2)}, 1, 1, {N(2)}},
    {VBF_MATH_SIGN, {N(-0.0)}, 1, 1, {N(0)}},
    {VBF_MATH_SIGN, {N(kNaN)}, 1, 1, {N(0)}},
    {VBF_MATH_SIGN, {N(-kInf)}, 1, 1, {N(-1)}},
    {VBF_MATH_ROUND, {N(2.5)}, 1, 1, {N(3)}},
    {VBF_MATH_ROUND, {N(-2.5)}, 1, 1, {N(-3)}},
    {VBF_MATH_ROUND, {N(-0.4)}, 1, 1, {N(-0.0)}},
    {VBF_MATH_ROUND, {N(0.49999999999999994)}, 1, 1, {N(0)}},
    {VBF_MATH_LERP, {N(0.1), N(0.7), N(1)}, 1, 1, {N(0.7)}},
    {VBF_MATH_LERP, {N(1), N(3), N(0.5)}, 1, 1, {N(2)}},
    {VBF_MATH_ISNAN, {N(kNaN)}, 1, 1, {B(true)}},
    {VBF_MATH_ISINF, {N(-kInf)}, 1, 1, {B(true)}},
    {VBF_MATH_ISINF, {N(kNaN)}, 1, 1, {B(false)}},
    {VBF_MATH_ISFINITE, {N(kNaN)}, 1, 1, {B(false)}},
    {VBF_MATH_ISFINITE, {N(-1e308)}, 1, 1, {B(true)}},

    {VBF_BIT32_LSHIFT, {N(1), N(32)}, 1, kDeclines, {}},
    {VBF_BIT32_LSHIFT, {N(1), N(-1)}, 1, kDeclines, {}},
    {VBF_BIT32_LSHIFT, {N(3), N(31)}, 1, 1, {N(2147483648.0)}},
    {VBF_BIT32_RSHIFT, {N(-1), N(28)}, 1, 1, {N(15)}},
    {VBF_BIT32_ARSHIFT, {N(2147483648.0), N(31)}, 1, 1, {N(4294967295.0)}},
    {VBF_BIT32_BAND, {N(4294967296.0 + 5), N(7)}, 1, 1, {N(5)}},
    {VBF_BIT32_BAND, {N(kNaN), N(7)}, 1, 1, {N(0)}},
    {VBF_BIT32_BAND, {N(-1), N(1e300)}, 1, 1, {N(4294967295.0)}},
    {VBF_BIT32_BAND, {N(1), N(3), S("x")}, 1, kDeclines, {}},
    {VBF_BIT32_BOR, {N(1), N(2), N(4)}, 1, 1, {N(7)}},
    {VBF_BIT32_BXOR, {N(3), N(5)}, 1, 1, {N(6)}},
    {VBF_BIT32_BTEST, {N(2), N(5)}, 1, 1, {B(false)}},
    {VBF_BIT32_BNOT, {N(0)}, 1, 1, {N(4294967295.0)}},
    {VBF_BIT32_LROTATE, {N(1), N(-1)}, 1, 1, {N(2147483648.0)}},
    {VBF_BIT32_RROTATE, {N(1), N(33)}, 1, 1, {N(2147483648.0)}},
    {VBF_BIT32_EXTRACT, {N(2147483648.0), N(31)}, 1, 1, {N(1)}},
    {VBF_BIT32_EXTRACT, {N(1), N(32)}, 1, kDeclines, {}},
    {VBF_BIT32_EXTRACT, {N(1), N(30), N(3)}, 1, kDeclines, {}},
    {VBF_BIT32_EXTRACT, {N(-1), N(0), N(32)}, 1, 1, {N(4294967295.0)}},
    {VBF_BIT32_EXTRACT, {N(0xF0), N(4), N(4)}, 1, 1, {N(15)}},
    {VBF_BIT32_EXTRACT, {N(1), N(2147483647.0), N(1)}, 1, kDeclines, {}},
    {VBF_BIT32_EXTRACT, {N(1), N(1), N(2147483647.0)}, 1, kDeclines, {}},
    {VBF_BIT32_REPLACE, {N(0), N(1), N(31)}, 1, 1, {N(2147483648.0)}},
    {VBF_BIT32_REPLACE, {N(0xFF), N(0), N(4), N(4)}, 1, 1, {N(0x0F)}},
    {VBF_BIT32_REPLACE, {N(0), N(1), N(2147483647.0), N(1)}, 1, kDeclines, {}},
    {VBF_BIT32_REPLACE, {N(0), N(1), N(-1)}, 1, kDeclines, {}},
    {VBF_BIT32_EXTRACTK, {N(0xF0), N(4 | (3 << 5))}, 1, 1, {N(15)}},
    {VBF_BIT32_COUNTLZ, {N(0)}, 1, 1, {N(32)}},
    {VBF_BIT32_COUNTLZ, {N(1)}, 1, 1, {N(31)}},
    {VBF_BIT32_COUNTRZ, {N(8)}, 1, 1, {N(3)}},
    {VBF_BIT32_BYTESWAP, {N(0x01020304)}, 1, 1, {N(0x04030201)}},

    {VBF_TYPE, {NIL}, 1, 1, {S("nil")}},
    {VBF_TYPE, {TABLE}, 1, 1, {S("table")}},
    {VBF_TYPEOF, {N(1)}, 1, 1, {S("number")}},
    {VBF_STRING_BYTE, {S("abc"), N(1), N(3)}, 3, 3, {N(97), N(98), N(99)}},
    {VBF_STRING_BYTE, {S("abc"), N(1), N(3)}, -1, kDeclines, {}},
    {VBF_STRING_BYTE, {S("abc"), N(2)}, -1, 1, {N(98)}},
    {VBF_STRING_BYTE, {S("abc"), N(0)}, 1, kDeclines, {}},
    {VBF_STRING_BYTE, {S("abc"), N(-1)}, 1, kDeclines, {}},
    {VBF_STRING_BYTE, {S("abc"), N(1)}, 0, kDeclines, {}},
    {VBF_STRING_BYTE, {S("abc"), N(3), N(4)}, 2, kDeclines, {}},
    {VBF_STRING_CHAR, {}, 1, 1, {S("")}},
    {VBF_STRING_CHAR, {N(104), N(105)}, 1, 1, {S("hi")}},
    {VBF_STRING_CHAR, {N(1), N(2), N(3), N(4), N(5), N(6), N(7), N(8)}, 1, kDeclines, {}},
    {VBF_STRING_CHAR, {N(256)}, 1, kDeclines, {}},
    {VBF_STRING_CHAR, {N(-1)}, 1, kDeclines, {}},
    {VBF_STRING_LEN, {S("hello")}, 1, 1, {N(5)}},
    {VBF_STRING_LEN, {N(5)}, 1, kDeclines, {}},
    {VBF_STRING_SUB, {S("hello"), N(2), N(5)}, 1, 1, {S("ello")}},
    {VBF_STRING_SUB, {S("hello"), N(2), N(10)}, 1, kDeclines, {}},
    {VBF_STRING_SUB, {S("hello"), N(3), N(2)}, 1, kDeclines, {}},
    {VBF_STRING_SUB, {S("hello"), N(2)}, 1, kDeclines, {}},

    {VBF_RAWGET, {TABLE, N(2)}, 1, 1, {N(20)}},
    {VBF_RAWGET, {TABLE, S("x")}, 1, 1, {NIL}},
    {VBF_RAWGET, {S("x"), N(1)}, 1, kDeclines, {}},
    {VBF_RAWSET, {TABLE, N(kNaN), N(1)}, 1, kDeclines, {}},
    {VBF_RAWSET, {TABLE, NIL, N(1)}, 1, kDeclines, {}},
    {VBF_RAWSET, {FROZEN, N(1), N(1)}, 1, kDeclines, {}},
    {VBF_RAWEQUAL, {N(1), N(1)}, 1, 1, {B(true)}},
    {VBF_RAWEQUAL, {TABLE, TABLE}, 1, 1, {B(false)}},
    {VBF_RAWLEN, {TABLE}, 1, 1, {N(3)}},
    {VBF_RAWLEN, {S("ab")}, 1, 1, {N(2)}},
    {VBF_RAWLEN, {N(2)}, 1, kDeclines, {}},
    {VBF_TABLE_INSERT, {TABLE, N(1)}, 0, 0, {}},
    {VBF_TABLE_INSERT, {FROZEN, N(1)}, 0, kDeclines, {}},
    {VBF_TABLE_INSERT, {TABLE, N(1), N(1)}, 0, kDeclines, {}},
    {VBF_TABLE_UNPACK, {TABLE}, -1, 3, {N(10), N(20), N(30)}},
    {VBF_TABLE_UNPACK, {TABLE, N(1), N(2)}, -1, 2, {N(10), N(20)}},
    {VBF_TABLE_UNPACK, {TABLE, N(2), N(3)}, -1, kDeclines, {}},
    {VBF_TABLE_UNPACK, {TABLE, N(1), N(4)}, -1, kDeclines, {}},
    {VBF_TABLE_UNPACK, {TABLE}, 1, kDeclines, {}},
    {VBF_SETMETATABLE, {TABLE, NIL}, 1, kDeclines, {}},
    {VBF_SETMETATABLE, {FROZEN, TABLE}, 1, kDeclines, {}},
    {VBF_GETMETATABLE, {TABLE}, 1, 1, {NIL}},
    {VBF_GETMETATABLE, {N(1)}, 1, 1, {NIL}},
    {VBF_TONUMBER, {S("abc")}, 1, 1, {NIL}},
    {VBF_TONUMBER, {S(" 0x10 ")}, 1, 1, {N(16)}},
    {VBF_TONUMBER, {S("10"), N(16)}, 1, kDeclines, {}},
    {VBF_TONUMBER, {INT}, 1, 1, {NIL}},
    {VBF_TOSTRING, {NIL}, 1, 1, {S("nil")}},
    {VBF_TOSTRING, {B(false)}, 1, 1, {S("false")}},
    {VBF_TOSTRING, {N(0.1)}, 1, 1, {S("0.1")}},
    {VBF_TOSTRING, {INT}, 1, 1, {S("7")}},
    {VBF_TOSTRING, {S("s")}, 1, 1, {S("s")}},
    {VBF_TOSTRING, {TABLE}, 1, kDeclines, {}},

    {VBF_INTEGER_ADD, {I(INT64_MAX), I(1)}, 1, 1, {I(INT64_MIN)}},
    {VBF_INTEGER_SUB, {I(INT64_MIN), I(1)}, 1, 1, {I(INT64_MAX)}},
    {VBF_INTEGER_MUL, {I(INT64_MIN), I(-1)}, 1, 1, {I(INT64_MIN)}},
    {VBF_INTEGER_NEG, {I(INT64_MIN)}, 1, 1, {I(INT64_MIN)}},
    {VBF_INTEGER_ADD, {I(1), N(1)}, 1, kDeclines, {}},
    {VBF_INTEGER_CREATE, {N(-9223372036854775808.0)}, 1, 1, {I(INT64_MIN)}},
    {VBF_INTEGER_CREATE, {N(9223372036854775808.0)}, 1, 1, {NIL}},
    {VBF_INTEGER_CREATE, {N(kNaN)}, 1, 1, {NIL}},
    {VBF_INTEGER_CREATE, {N(1.5)}, 1, 1, {NIL}},
    {VBF_INTEGER_TONUMBER, {I(-3)}, 1, 1, {N(-3)}},
    {VBF_INTEGER_DIV, {I(-7), I(2)}, 1, 1, {I(-3)}},
    {VBF_INTEGER_DIV, {I(INT64_MIN), I(-1)}, 1, kDeclines, {}},
    {VBF_INTEGER_DIV, {I(1), I(0)}, 1, kDeclines, {}},
    {VBF_INTEGER_IDIV, {I(-1), I(2)}, 1, 1, {I(-1)}},
    {VBF_INTEGER_IDIV, {I(-3), I(2)}, 1, 1, {I(-2)}},
    {VBF_INTEGER_IDIV, {I(3), I(-2)}, 1, 1, {I(-2)}},
    {VBF_INTEGER_IDIV, {I(-4), I(2)}, 1, 1, {I(-2)}},
    {VBF_INTEGER_IDIV, {I(INT64_MIN), I(-1)}, 1, kDeclines, {}},
    {VBF_INTEGER_REM, {I(-7), I(2)}, 1, 1, {I(-1)}},
    {VBF_INTEGER_REM, {I(INT64_MIN), I(-1)}, 1, 1, {I(0)}},
    {VBF_INTEGER_REM, {I(1), I(0)}, 1, kDeclines, {}},
    {VBF_INTEGER_MOD, {I(-7), I(2)}, 1, 1, {I(1)}},
    {VBF_INTEGER_MOD, {I(7), I(-2)}, 1, 1, {I(-1)}},
    {VBF_INTEGER_MOD, {I(-8), I(2)}, 1, 1, {I(0)}},
    {VBF_INTEGER_MOD, {I(INT64_MIN), I(-1)}, 1, 1, {I(0)}},
    {VBF_INTEGER_UDIV, {I(-1), I(2)}, 1, 1, {I(INT64_MAX)}},
    {VBF_INTEGER_UREM, {I(-1), I(0)}, 1, kDeclines, {}},
    {VBF_INTEGER_MIN, {I(3), I(-1), I(2)}, 1, 1, {I(-1)}},
    {VBF_INTEGER_MAX, {I(3), I(-1), N(9)}, 1, kDeclines, {}},
    {VBF_INTEGER_CLAMP, {I(9), I(1), I(5)}, 1, 1, {I(5)}},
    {VBF_INTEGER_CLAMP, {I(0), I(5), I(1)}, 1, kDeclines, {}},
    {VBF_INTEGER_BAND, {I(6)}, 1, 1, {I(6)}},
    {VBF_INTEGER_BXOR, {I(6), I(3), I(1)}, 1, 1, {I(4)}},
    {VBF_INTEGER_BNOT, {I(0)}, 1, 1, {I(-1)}},
    {VBF_INTEGER_LSHIFT, {I(1), I(63)}, 1, 1, {I(INT64_MIN)}},
    {VBF_INTEGER_LSHIFT, {I(1), I(64)}, 1, 1, {I(0)}},
    {VBF_INTEGER_LSHIFT, {I(-1), I(-60)}, 1, 1, {I(15)}},
    {VBF_INTEGER_RSHIFT, {I(-1), I(60)}, 1, 1, {I(15)}},
    {VBF_INTEGER_RSHIFT, {I(1), I(INT64_MIN)}, 1, 1, {I(0)}},
    {VBF_INTEGER_ARSHIFT, {I(-8), I(1)}, 1, 1, {I(-4)}},
    {VBF_INTEGER_ARSHIFT, {I(-8), I(100)}, 1, 1, {I(-1)}},
    {VBF_INTEGER_ARSHIFT, {I(1), I(-64)}, 1, 1, {I(0)}},
    {VBF_INTEGER_ARSHIFT, {I(1), I(INT64_MIN)}, 1, 1, {I(0)}},
    {VBF_INTEGER_LROTATE, {I(INT64_MIN), I(1)}, 1, 1, {I(1)}},
    {VBF_INTEGER_RROTATE, {I(1), I(-1)}, 1, 1, {I(2)}},
    {VBF_INTEGER_EXTRACT, {I(-1), I(0), I(64)}, 1, 1, {I(-1)}},
    {VBF_INTEGER_EXTRACT, {I(0xF0), I(4), I(4)}, 1, 1, {I(15)}},
    {VBF_INTEGER_EXTRACT, {I(1), I(63), I(2)}, 1, kDeclines, {}},
    {VBF_INTEGER_EXTRACT, {I(1), I(64)}, 1, kDeclines, {}},
    {VBF_INTEGER_BTEST, {I(2), I(6)}, 1, 1, {B(true)}},
    {VBF_INTEGER_COUNTRZ, {I(0)}, 1, 1, {I(64)}},
    {VBF_INTEGER_COUNTLZ, {I(1)}, 1, 1, {I(63)}},
    {VBF_INTEGER_BSWAP, {I(0x0102030405060708)}, 1, 1, {I(0x0807060504030201)}},
    {VBF_INTEGER_LT, {I(-1), I(0)}, 1, 1, {B(true)}},
    {VBF_INTEGER_ULT, {I(-1), I(0)}, 1, 1, {B(false)}},
    {VBF_INTEGER_LE, {I(3), I(3)}, 1, 1, {B(true)}},
    {VBF_INTEGER_UGE, {I(-1), I(0)}, 1, 1, {B(true)}},
    {VBF_INTEGER_GT, {I(-1), I(0)}, 1, 1, {B(false)}},
    {VBF_INTEGER_ULE, {N(1), N(1)}, 1, kDeclines, {}},

    {VBF_VECTOR, {N(1), N(2), S("3")}, 1, kDeclines, {}},
    {VBF_VECTOR, {N(1)}, 1, kDeclines, {}},
    {VBF_BUFFER_READU8, {B8, N(7)}, 1, 1, {N(8)}},
    {VBF_BUFFER_READU8, {B8, N(8)}, 1, kDeclines, {}},
    {VBF_BUFFER_READU8, {B8, N(-1)}, 1, kDeclines, {}},
    {VBF_BUFFER_READU8, {B8, N(4294967296.0)}, 1, kDeclines, {}},
    {VBF_BUFFER_READU8, {B8, N(-4294967296.0)}, 1, kDeclines, {}},
    {VBF_BUFFER_READU8, {B8, N(1.9)}, -1, 1, {N(2)}},
    {VBF_BUFFER_READU8, {B8, S("1")}, 1, kDeclines, {}},
    {VBF_BUFFER_READU8, {S("12345678"), N(1)}, 1, kDeclines, {}},
    {VBF_BUFFER_READU8, {B8}, 1, kDeclines, {}},
    {VBF_BUFFER_READU8, {B8, N(0)}, 2, kDeclines, {}},
    {VBF_BUFFER_READI8, {SIGNED, N(0)}, 1, 1, {N(-1)}},
    {VBF_BUFFER_READU8, {SIGNED, N(0)}, 1, 1, {N(255)}},
    {VBF_BUFFER_READI16, {SIGNED, N(1)}, 1, 1, {N(-32641)}},
    {VBF_BUFFER_READU16, {SIGNED, N(1)}, 1, 1, {N(32895)}},
    {VBF_BUFFER_READU16, {B8, N(6)}, 1, 1, {N(0x0807)}},
    {VBF_BUFFER_READU16, {B8, N(7)}, 1, kDeclines, {}},
    {VBF_BUFFER_READI32, {SIGNED, N(0)}, 1, 1, {N(-8355841)}},
    {VBF_BUFFER_READU32, {SIGNED, N(0)}, 1, 1, {N(4286611455.0)}},
    {VBF_BUFFER_READU32, {B8, N(4)}, 1, 1, {N(0x08070605)}},
    {VBF_BUFFER_READU32, {B8, N(5)}, 1, kDeclines, {}},
    {VBF_BUFFER_READF32, {F32, N(0)}, 1, 1, {N(double(0.1f))}},
    {VBF_BUFFER_READF32, {F32, N(1)}, 1, kDeclines, {}},
    {VBF_BUFFER_READF64, {F64, N(0)}, 1, 1, {N(1.5)}},
    {VBF_BUFFER_READF64, {B8, N(1)}, 1, kDeclines, {}},
    {VBF_BUFFER_READINTEGER, {B8, N(0)}, 1, 1, {I(0x0807060504030201)}},
    {VBF_BUFFER_READINTEGER, {B8, N(1)}, 1, kDeclines, {}},
    {VBF_BUFFER_WRITEU8, {B8, N(0), N(1)}, 0, 0, {}},
    {VBF_BUFFER_WRITEU8, {B8, N(0), N(1)}, -1, 0, {}},
    {VBF_BUFFER_WRITEU8, {B8, N(0), N(1)}, 1, kDeclines, {}},
    {VBF_BUFFER_WRITEU8, {B8, N(0)}, 0, kDeclines, {}},
    {VBF_BUFFER_WRITEU8, {B8, N(0), S("1")}, 0, kDeclines, {}},

    {VBF_VECTOR_MAGNITUDE, {VEC(3, 4, 0)}, 1, 1, {N(5)}},
    {VBF_VECTOR_MAGNITUDE, {N(5)}, 1, kDeclines, {}},
    {VBF_VECTOR_MAGNITUDE, {VEC(3, 4, 0)}, 2, kDeclines, {}},
    {VBF_VECTOR_NORMALIZE, {VEC(0, 0, 0)}, 1, 1, {VEC(kNaN, kNaN, kNaN)}},
    {VBF_VECTOR_NORMALIZE, {VEC(0, -2, 0)}, 1, 1, {VEC(0, -1, 0)}},
    {VBF_VECTOR_CROSS, {VEC(1, 0, 0), VEC(0, 1, 0)}, 1, 1, {VEC(0, 0, 1)}},
    // one rounding: the unfused products would cancel to 0
    {VBF_VECTOR_CROSS, {VEC(0, 1.000244140625f, 1), VEC(0, 1.00048828125f, 1.000244140625f)}, 1, 1, {VEC(5.9604644775390625e-08f, 0, 0)}},
    {VBF_VECTOR_CROSS, {VEC(1, 0, 0), N(1)}, 1, kDeclines, {}},
    {VBF_VECTOR_DOT, {VEC(1, 2, 3), VEC(4, 5, 6)}, 1, 1, {N(32)}},
    {VBF_VECTOR_DOT, {VEC(1, 2, 3)}, 1, kDeclines, {}},
    {VBF_VECTOR_FLOOR, {VEC(-0.5f, 1.5f, 2)}, 1, 1, {VEC(-1, 1, 2)}},
    {VBF_VECTOR_CEIL, {VEC(-0.5f, 1.5f, 2)}, 1, 1, {VEC(-0.0f, 2, 2)}},
    {VBF_VECTOR_ABS, {VEC(-0.0f, -1, kInf)}, 1, 1, {VEC(0, 1, kInf)}},
    {VBF_VECTOR_SIGN, {VEC(-0.0f, kNaN, -3)}, 1, 1, {VEC(0, 0, -1)}},
    {VBF_VECTOR_CLAMP, {VEC(5, -5, 0.5f), VEC(0, 0, 0), VEC(1, 1, 1)}, 1, 1, {VEC(1, 0, 0.5f)}},
    {VBF_VECTOR_CLAMP, {VEC(kNaN, 0, 0), VEC(0, 0, 0), VEC(1, 1, 1)}, 1, 1, {VEC(kNaN, 0, 0)}},
    {VBF_VECTOR_CLAMP, {VEC(0, 0, 0), VEC(0, 2, 0), VEC(1, 1, 1)}, 1, kDeclines, {}},
    {VBF_VECTOR_CLAMP, {VEC(0, 0, 0), VEC(0, 0, kNaN), VEC(1, 1, 1)}, 1, kDeclines, {}},
    {VBF_VECTOR_CLAMP, {VEC(0, 0, 0), VEC(0, 0, 0)}, 1, kDeclines, {}},
    {VBF_VECTOR_MIN, {VEC(kNaN, 1, 5), VEC(0, 0, 9)}, 1, 1, {VEC(kNaN, 0, 5)}},
    {VBF_VECTOR_MIN, {VEC(1, 2, 3), VEC(kNaN, 0, 0), VEC(0, 5, -1)}, 1, 1, {VEC(0, 0, -1)}},
    {VBF_VECTOR_MIN, {VEC(1, 2, 3), VEC(0, 0, 0), N(1)}, 1, kDeclines, {}},
    {VBF_VECTOR_MIN, {VEC(1, 2, 3)}, 1, kDeclines, {}},
    {VBF_VECTOR_MAX, {VEC(1, 2, 3), VEC(kNaN, 0, 4)}, 1, 1, {VEC(1, 2, 4)}},
    {VBF_VECTOR_LERP, {VEC(0.1f, 0, 0), VEC(0.7f, 4, kInf), N(1)}, 1, 1, {VEC(0.7f, 4, kInf)}},
    {VBF_VECTOR_LERP, {VEC(0, 0, 0), VEC(2, 4, 8), N(0.5)}, 1, 1, {VEC(1, 2, 4)}},
    {VBF_VECTOR_LERP, {VEC(0, 0, 0), VEC(2, 4, 8), S("0.5")}, 1, kDeclines, {}},

    {133, {N(1)}, 1, kDeclines, {}},
    {196, {}, -1, kDeclines, {}},
};

// More than the three results the largest answer in the table writes, so slots remain above it to
// reveal a write too many.
constexpr int kResultSlots = 8;

// Calls entries of vornF_table without running a script. The state has no libraries opened, so
// what is observed comes from the fast function itself.
class FastFunctions : public ::testing::Test
{
protected:
    void SetUp() override
    {
        L = allocator.newState();
        ASSERT_NE(L, nullptr);
    }

    void TearDown() override
    {
        lua_close(L);
    }

    // Pushes the arguments and calls the fast function with the result slots, on the stack above them, filled
    // with a sentinel.
    int call(const FastCase& c)
    {
        // Empties the stack so that the first argument is at index 1, where the tests look for it
        // after the call.
        lua_settop(L, 0);
        for (const V& v : c.args)
            push(L, v);
        // Comes before res and first are taken, since growing the stack may move it and would
        // leave both pointing at the old memory.
        lua_checkstack(L, kResultSlots);
        res = L->top;
        // A light userdata holding this fixture's own address is a value that no expected result
        // contains, so a slot that still has it was not written.
        for (int i = 0; i < kResultSlots; ++i)
            setpvalue(res + i, &sentinel, 0);
        lua_TValue* first = L->base;
        int nparams = int(c.args.size());
        // The second argument is passed by address and the later ones follow it in memory. It is
        // null for fewer than two arguments, so a function has to check nparams before reading it.
        // With no arguments at all, first is the same slot as res.
        return vornF_table[c.id](L, res, first, c.nresults, nparams >= 2 ? first + 1 : nullptr, nparams);
    }

    CountingAllocator allocator;
    lua_State* L = nullptr;
    // Points into the Lua stack just above the arguments. It is set again by each call and is
    // stale once the stack has been moved.
    lua_TValue* res = nullptr;
    int sentinel = 0;
};

// Checks the returned count, then the written slots by value and the remaining slots for the
// sentinel. The count written may exceed the count wanted: math.frexp asked for one result still
// writes two.
TEST_F(FastFunctions, WriteTheirResultsOrDeclineLeavingTheSlotsAlone)
{
    for (const FastCase& c : kCases)
    {
        SCOPED_TRACE(
            "builtin " + std::to_string(c.id) + " with " + std::to_string(c.args.size()) + " arguments, " + std::to_string(c.nresults) + " wanted");
        int written = call(c);
        // Stops the test on a mismatch, because the loop below uses the count to index the
        // expected results.
        ASSERT_EQ(written, c.written);
        // The index of the first slot that must still hold the sentinel. A decline gives 0, so all
        // eight slots are then checked.
        int untouched = written < 0 ? 0 : written;
        for (int i = 0; i < untouched; ++i)
            EXPECT_TRUE(matches(&res[i], c.results[size_t(i)])) << "result " << i << " is " << describe(&res[i]);
        for (int i = untouched; i < kResultSlots; ++i)
            EXPECT_TRUE(ttype(&res[i]) == LUA_TLIGHTUSERDATA && pvalue(&res[i]) == &sentinel) << "slot " << i << " was written";
    }
}

// Components are stored as floats, so 0.1 must arrive as 0.1f and not as the double. With two
// arguments z becomes 0, and a fourth argument is ignored even when it is a string.
TEST_F(FastFunctions, VectorsRoundEachComponentAndDefaultZ)
{
    // Calls made this way use the id, the arguments and the wanted count. The expected count and
    // results in the braces are not read by call.
    ASSERT_EQ(call({VBF_VECTOR, {N(0.1), N(2)}, 1, 1, {}}), 1);
    ASSERT_TRUE(ttisvector(&res[0]));
    EXPECT_EQ(res[0].value.v[0], 0.1f);
    EXPECT_EQ(res[0].value.v[1], 2.0f);
    EXPECT_EQ(vecz(&res[0]), 0.0f);
    ASSERT_EQ(call({VBF_VECTOR, {N(1), N(2), N(3), S("ignored")}, 1, 1, {}}), 1);
    EXPECT_EQ(vecz(&res[0]), 3.0f);
}

TEST_F(FastFunctions, StoresReachTheTable)
{
    // The array {10, 20, 30} has its next free index at 4, which is where the 40 must appear.
    ASSERT_EQ(call({VBF_TABLE_INSERT, {TABLE, N(40)}, 0, 0, {}}), 0);
    lua_rawgeti(L, 1, 4);
    EXPECT_EQ(lua_tonumber(L, -1), 40);

    ASSERT_EQ(call({VBF_RAWSET, {TABLE, S("k"), N(5)}, 1, 1, {}}), 1);
    // rawset answers with the table it was given, the same object and not a copy. This has to be
    // looked at before lua_getfield, which pushes onto the very slot that res points to.
    EXPECT_TRUE(ttistable(&res[0]) && hvalue(&res[0]) == hvalue(L->base));
    lua_getfield(L, 1, "k");
    EXPECT_EQ(lua_tonumber(L, -1), 5);
}

TEST_F(FastFunctions, MetatablesAreSetOnceAndTheirGuardFieldAnswers)
{
    // The second argument stays at index 2 of the stack, so the metatable can be given a field
    // later on.
    ASSERT_EQ(call({VBF_SETMETATABLE, {TABLE, TABLE}, 1, 1, {}}), 1);
    lua_TValue* t = L->base;
    EXPECT_EQ(hvalue(t)->metatable, hvalue(L->base + 1));

    // Passes the same two tables again, side by side as they would be on the stack. Going through
    // call would push new tables, and the first would have no metatable yet.
    lua_TValue again[2] = {*t, *(L->base + 1)};
    EXPECT_EQ(vornF_table[VBF_SETMETATABLE](L, res, &again[0], 1, &again[1], 2), -1) << "a metatable already set";

    // The guard is set to false on purpose: its presence decides, not whether it is true, so
    // getmetatable must answer false and not the metatable.
    lua_pushboolean(L, 0);
    lua_setfield(L, 2, "__metatable");
    ASSERT_EQ(vornF_table[VBF_GETMETATABLE](L, res, t, 1, nullptr, 1), 1);
    EXPECT_TRUE(ttisboolean(&res[0]) && res[0].value.b == 0);
}

TEST_F(FastFunctions, NewStringsWaitWhileACollectionStepIsDue)
{
    size_t threshold = L->global->GCthreshold;
    // With the threshold at zero a collection step is due at once. A function that has to build a
    // new string then declines, while tostring of a boolean still answers. The old threshold is
    // put back at the end so that later work is not affected.
    L->global->GCthreshold = 0;
    EXPECT_EQ(call({VBF_STRING_CHAR, {N(65)}, 1, 1, {}}), -1);
    EXPECT_EQ(call({VBF_STRING_SUB, {S("abc"), N(1), N(2)}, 1, 1, {}}), -1);
    EXPECT_EQ(call({VBF_TOSTRING, {N(1)}, 1, 1, {}}), -1);
    EXPECT_EQ(call({VBF_TOSTRING, {B(true)}, 1, 1, {}}), 1);
    L->global->GCthreshold = threshold;
}

// The bytes a write leaves in a zeroed 8-byte buffer; a declined write leaves all of them zero.
TEST_F(FastFunctions, BufferWritesStoreLittleEndianBytesOrDeclineLeavingTheBufferAlone)
{
    // One write into a buffer of eight zero bytes. A null bytes field stands for a decline, which
    // differs from a write that happens to store zeros.
    struct WriteCase
    {
        int id;
        V offset;
        V value;
        const char* bytes; // null: declines
    };
    // Values are cut to the width of the write: 300 leaves 44, or 0x2c, in one byte, 1.9 leaves 1,
    // and 2^32 + 5 leaves 5 in four bytes. Offsets are not wrapped in the same way: 2^32 must
    // decline, though its low 32 bits are 0. The last valid offset depends on the width, 7 for one
    // byte, 6 for two and 4 for four.
    const WriteCase cases[] = {
        {VBF_BUFFER_WRITEU8, N(0), N(300), "\x2c\0\0\0\0\0\0\0"},
        {VBF_BUFFER_WRITEU8, N(0), N(-1), "\xff\0\0\0\0\0\0\0"},
        {VBF_BUFFER_WRITEU8, N(7), N(1.9), "\0\0\0\0\0\0\0\x01"},
        {VBF_BUFFER_WRITEU8, N(8), N(1), nullptr},
        {VBF_BUFFER_WRITEU8, N(-1), N(1), nullptr},
        {VBF_BUFFER_WRITEU8, N(4294967296.0), N(1), nullptr},
        {VBF_BUFFER_WRITEU16, N(6), N(0x1234), "\0\0\0\0\0\0\x34\x12"},
        {VBF_BUFFER_WRITEU16, N(7), N(1), nullptr},
        {VBF_BUFFER_WRITEU32, N(4), N(4294967296.0 + 5), "\0\0\0\0\x05\0\0\0"},
        {VBF_BUFFER_WRITEU32, N(0), N(-1), "\xff\xff\xff\xff\0\0\0\0"},
        {VBF_BUFFER_WRITEU32, N(0), N(1e300), "\xff\xff\xff\xff\0\0\0\0"},
        {VBF_BUFFER_WRITEU32, N(0), N(kNaN), "\0\0\0\0\0\0\0\0"},
        {VBF_BUFFER_WRITEU32, N(5), N(1), nullptr},
        {VBF_BUFFER_WRITEF32, N(0), N(0.1), "\xcd\xcc\xcc\x3d\0\0\0\0"},
        {VBF_BUFFER_WRITEF32, N(4), N(-kInf), "\0\0\0\0\0\0\x80\xff"},
        {VBF_BUFFER_WRITEF32, N(5), N(1), nullptr},
        {VBF_BUFFER_WRITEF64, N(0), N(1.5), "\0\0\0\0\0\0\xf8\x3f"},
        {VBF_BUFFER_WRITEF64, N(1), N(1.5), nullptr},
        {VBF_BUFFER_WRITEINTEGER, N(0), I(0x0102030405060708), "\x08\x07\x06\x05\x04\x03\x02\x01"},
        {VBF_BUFFER_WRITEINTEGER, N(0), N(1.5), nullptr},
        {VBF_BUFFER_WRITEINTEGER, N(1), I(1), nullptr},
    };
    // What a declined write is compared with, since the buffer has to be left as it was created.
    static const char zeros[8] = {};
    for (const WriteCase& c : cases)
    {
        SCOPED_TRACE("case " + std::to_string(&c - cases));
        // Builds a new zeroed buffer for each case, so the bytes found afterwards come from this
        // write alone.
        int written = call({c.id, {BUF("\0\0\0\0\0\0\0\0"), c.offset, c.value}, 0, 0, {}});
        const char* data = static_cast<const char*>(lua_tobuffer(L, 1, nullptr));
        // Writing NaN as a 32-bit value stores four zero bytes and still counts as answered. Its
        // expected bytes are zeros but not null, so 0 is wanted here and not -1.
        EXPECT_EQ(written, c.bytes ? 0 : -1);
        EXPECT_EQ(memcmp(data, c.bytes ? c.bytes : zeros, 8), 0);
    }
}

// Compares two Lua values, where matches compares one with a description. It knows numbers,
// vectors and integers, the result types of the buffer and vector functions compared below; any
// other type counts as different, so a new kind of result needs a case here.
bool sameValue(const lua_TValue* a, const lua_TValue* b)
{
    if (ttype(a) != ttype(b))
        return false;
    switch (ttype(a))
    {
    case LUA_TNUMBER:
        // NaN matches NaN whatever its payload; otherwise the bits must agree, including the sign
        // of zero.
        return nvalue(a) != nvalue(a) ? nvalue(b) != nvalue(b) : memcmp(&a->value.n, &b->value.n, sizeof(double)) == 0;
    case LUA_TVECTOR:
        return samefloat(a->value.v[0], b->value.v[0]) && samefloat(a->value.v[1], b->value.v[1]) && samefloat(vecz(a), vecz(b));
    case LUA_TINTEGER:
        return a->value.l == b->value.l;
    default:
        return false;
    }
}

// Wherever a fast function answers, the library function called with the same arguments gives the same
// results bit for bit and leaves the same bytes in a buffer argument.
class FastAgainstLibrary : public FastFunctions
{
protected:
    void SetUp() override
    {
        // Creates the state that the library openers below need. They put their functions into
        // global tables, where compare finds them by name.
        FastFunctions::SetUp();
        lua_pushcfunction(L, luaopen_buffer, nullptr);
        lua_call(L, 0, 0);
        lua_pushcfunction(L, luaopen_vector, nullptr);
        lua_call(L, 0, 0);
    }

    // Runs the fast function first, saves what it produced, then calls the library function on
    // newly pushed arguments and compares. At least one argument is required, since args[0] is
    // read without a check.
    void compare(const FastCase& c)
    {
        int written = call(c);
        // A decline gives nothing to compare. The answers are counted so that a test cannot pass
        // merely because the fast functions declined throughout.
        if (written < 0)
            return;
        ++answered;
        // Results and buffer bytes are copied out now, because clearing the stack and making the
        // library call reuse these slots.
        std::vector<lua_TValue> fast(res, res + written);
        std::string fastbytes = bufferbytes();

        // The first argument stays in slot 1 below the call, so a buffer can be read after it.
        const Vorn::BuiltinFunction& builtin = Vorn::getBuiltinFunction(c.id);
        lua_settop(L, 0);
        push(L, c.args[0]);
        lua_getfield(L, LUA_GLOBALSINDEX, builtin.library);
        lua_getfield(L, -1, builtin.name);
        // Removing the library table leaves the first argument in slot 1 and the function in slot
        // 2. The copy pushed next refers to the same buffer, so what the library writes through it
        // can be read from slot 1.
        lua_remove(L, 2);
        lua_pushvalue(L, 1);
        for (size_t i = 1; i < c.args.size(); ++i)
            push(L, c.args[i]);
        // Asks for as many results as the fast function wrote, so both sides have the same length.
        // A library function that raises an error here shows that the fast one answered where it
        // should have declined.
        ASSERT_EQ(lua_pcall(L, int(c.args.size()), written, 0), 0) << builtin.library << "." << builtin.name << ": " << lua_tostring(L, -1);
        // The results take the function's place, one above the first argument. The base is read
        // after the call, which may have moved the stack.
        const lua_TValue* library = L->base + 1;
        for (int i = 0; i < written; ++i)
            EXPECT_TRUE(sameValue(&fast[size_t(i)], library + i))
                << builtin.name << " gave " << describe(&fast[size_t(i)]) << " fast and " << describe(library + i) << " in the library";
        // When the first argument is not a buffer both strings are empty, and the check holds
        // trivially.
        EXPECT_EQ(fastbytes, bufferbytes()) << builtin.name;
    }

    // The bytes of the buffer in slot 1, where both calls find their first argument.
    std::string bufferbytes()
    {
        size_t len = 0;
        const char* data = static_cast<const char*>(lua_tobuffer(L, 1, &len));
        // lua_tobuffer gives null for a value that is not a buffer, and std::string must not be
        // built from that.
        return data ? std::string(data, len) : std::string();
    }

    // As a member it is set before SetUp runs, so the libraries are already opened with the flag
    // on.
    Vorn::ScopedFlag<bool> integers{FFlag::VornIntegerLibrary, true};
    // How many calls the fast functions took on, and so how many comparisons were really made.
    int answered = 0;
};

// Fractions such as 0.999 and -0.5 both truncate to 0. Offsets from 4 to 8 cross the end of the
// buffer at different points for each width. The values from 2^31 upwards, the infinities and NaN
// do not fit a 32-bit integer, and 2^32 would turn into 0 if it were simply cut.
const double kEdgeOffsets[] = {-1, 0, 0.999, 1, 3.5, 4, 5, 7, 8, -0.5, 2147483648.0, 4294967296.0, -4294967296.0, 1e300, -1e300, kNaN, kInf, -kInf};
const double kEdgeValues[] = {0, -1, 1.5, 255.9, 300, 65543, 4294967301.0, -2147483648.0, 1e300, -1e300, kNaN, kInf, -kInf, 0.1, 1e-45, 3.5e38};

TEST_F(FastAgainstLibrary, BufferAccessesAgreeOnEdgeOffsetsAndValues)
{
    const int reads[] = {VBF_BUFFER_READI8, VBF_BUFFER_READU8, VBF_BUFFER_READI16, VBF_BUFFER_READU16, VBF_BUFFER_READI32, VBF_BUFFER_READU32,
        VBF_BUFFER_READF32, VBF_BUFFER_READF64, VBF_BUFFER_READINTEGER};
    const int writes[] = {VBF_BUFFER_WRITEU8, VBF_BUFFER_WRITEU16, VBF_BUFFER_WRITEU32, VBF_BUFFER_WRITEF32, VBF_BUFFER_WRITEF64};
    for (double offset : kEdgeOffsets)
    {
        for (int id : reads)
            compare({id, {SIGNED, N(offset)}, 1, 0, {}});
        for (int id : writes)
            for (double value : kEdgeValues)
                compare({id, {B8, N(offset), N(value)}, 0, 0, {}});
        // Kept apart from the other writes because its value has to be an integer; with a number
        // it declines.
        compare({VBF_BUFFER_WRITEINTEGER, {B8, N(offset), I(INT64_MIN)}, 0, 0, {}});
    }
    // The loops make 18 times 90 calls, 1620 in all, and those with an offset outside the buffer
    // decline. The bound makes sure that a good share was compared.
    EXPECT_GT(answered, 100);
}

TEST_F(FastAgainstLibrary, VectorOperationsAgreeBitForBit)
{
    // Holds signed zero, NaN, infinity, values whose squares leave the float range, and halves for
    // rounding. The two vectors with 1.000244140625 give a cross product that depends on rounding
    // once, so a fast function and a library that multiply differently would disagree.
    const V vectors[] = {VEC(0, 0, 0), VEC(1, 2, 3), VEC(-0.0f, kNaN, kInf), VEC(3, 4, 0), VEC(1e30f, -1e30f, 1e-30f), VEC(0, 1.000244140625f, 1),
        VEC(0, 1.00048828125f, 1.000244140625f), VEC(-2.5f, 2.5f, -0.5f), VEC(0.1f, 0.2f, 0.3f)};
    const int unary[] = {VBF_VECTOR_MAGNITUDE, VBF_VECTOR_NORMALIZE, VBF_VECTOR_FLOOR, VBF_VECTOR_CEIL, VBF_VECTOR_ABS, VBF_VECTOR_SIGN};
    const int binary[] = {VBF_VECTOR_CROSS, VBF_VECTOR_DOT, VBF_VECTOR_MIN, VBF_VECTOR_MAX};
    // 1.0000000001 is distinct from 1 as a double but becomes 1 as a float, which shows whether
    // both sides convert the weight before they test it.
    const double weights[] = {0, 0.5, 1, 1.0000000001, 2, -kInf, kNaN};
    for (const V& a : vectors)
    {
        for (int id : unary)
            compare({id, {a}, 1, 0, {}});
        for (const V& b : vectors)
        {
            for (int id : binary)
                compare({id, {a, b}, 1, 0, {}});
            for (double t : weights)
                compare({VBF_VECTOR_LERP, {a, b, N(t)}, 1, 0, {}});
            for (const V& c : vectors)
            {
                // Many of these triples have a lower bound above the upper one or a NaN bound.
                // Those decline and are skipped by compare.
                compare({VBF_VECTOR_CLAMP, {a, b, c}, 1, 0, {}});
                compare({VBF_VECTOR_MIN, {a, b, c}, 1, 0, {}});
                compare({VBF_VECTOR_MAX, {a, b, c}, 1, 0, {}});
            }
        }
    }
    // Nine vectors give 54 unary, 324 binary, 567 lerp and 2187 three-vector calls, 3132 together,
    // of which more than a thousand must answer.
    EXPECT_GT(answered, 1000);
}

TEST(FastFunctionTable, EveryBuiltinHasAnEntryAndTheRangesPastThemAnswerAsTheyShould)
{
    // With 256 entries, any id that fits in one byte stays inside the table.
    EXPECT_EQ(sizeof(vornF_table) / sizeof(vornF_table[0]), 256u);
    EXPECT_EQ(vornF_table[0], nullptr);
    for (int id = 1; id < VBF_COUNT; ++id)
    {
        // Checks that the compiler's description of a builtin is stored under its own id, which
        // compare relies on to find the matching library function.
        EXPECT_EQ(Vorn::getBuiltinFunction(id).id, id);
        EXPECT_NE(vornF_table[id], nullptr) << "builtin " << id;
        // vornF_missing is a valid entry, so the null check above would not notice a builtin that
        // had been left without its own function.
        EXPECT_NE(vornF_table[id], vornF_missing) << "builtin " << id << " has no fast function";
    }
    // Ids from the end of the builtins up to 196 can still be called and decline, as the row for
    // 196 in kCases shows. From 197 on the entries are null and must not be called. A builtin
    // added at the end moves the start of this range by itself, through VBF_COUNT.
    for (int id = VBF_COUNT; id <= 196; ++id)
        EXPECT_EQ(vornF_table[id], vornF_missing) << "id " << id;
    for (int id = 197; id < 256; ++id)
        EXPECT_EQ(vornF_table[id], nullptr) << "id " << id;
}

} // namespace
