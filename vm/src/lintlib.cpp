// The integer library: arithmetic, comparisons and bit operations on 64-bit integer values, and their conversion
// from numbers and text. The operations themselves, shared with the builtins' fast paths, are in Vorn/NumericRules.h.
#include "lualib.h"

#include "lobject.h"

#include "Vorn/Common.h"
#include "Vorn/NumericRules.h"

#include <string.h>

VORN_FASTFLAGVARIABLE(VornIntegerLibrary)

namespace
{

uint64_t checkbits(lua_State* L, int narg)
{
    return uint64_t(luaL_checkinteger64(L, narg));
}

void pushbits(lua_State* L, uint64_t bits)
{
    lua_pushinteger64(L, (long long)bits);
}

int int_create(lua_State* L)
{
    int64_t i = 0;
    if (Vorn::exactInt64(luaL_checknumber(L, 1), &i))
        lua_pushinteger64(L, i);
    else
        lua_pushnil(L);
    return 1;
}

int int_tonumber(lua_State* L)
{
    lua_pushnumber(L, double(luaL_checkinteger64(L, 1)));
    return 1;
}

template<uint64_t (*op)(uint64_t)>
int unary(lua_State* L)
{
    pushbits(L, op(checkbits(L, 1)));
    return 1;
}

template<uint64_t (*op)(uint64_t, uint64_t)>
int binary(lua_State* L)
{
    uint64_t a = checkbits(L, 1);
    pushbits(L, op(a, checkbits(L, 2)));
    return 1;
}

// Shifts and rotations: the count is an integer value too, of any size.
template<uint64_t (*op)(uint64_t, int64_t)>
int shift(lua_State* L)
{
    uint64_t a = checkbits(L, 1);
    pushbits(L, op(a, luaL_checkinteger64(L, 2)));
    return 1;
}

template<bool (*compare)(uint64_t, uint64_t)>
int comparison(lua_State* L)
{
    uint64_t a = checkbits(L, 1);
    lua_pushboolean(L, compare(a, checkbits(L, 2)));
    return 1;
}

struct Operands
{
    int64_t a;
    int64_t b;
};

// The operands of a signed division; the divisor is never 0 past here.
Operands divisionoperands(lua_State* L)
{
    int64_t a = luaL_checkinteger64(L, 1);
    int64_t b = luaL_checkinteger64(L, 2);
    if (b == 0)
        luaL_errorL(L, "division by zero");
    return {a, b};
}

// div and idiv have no quotient for the most negative value divided by -1.
Operands quotientoperands(lua_State* L)
{
    Operands o = divisionoperands(L);
    if (Vorn::divisionOverflows(o.a, o.b))
        luaL_errorL(L, "integer overflow");
    return o;
}

int int_div(lua_State* L)
{
    Operands o = quotientoperands(L);
    lua_pushinteger64(L, o.a / o.b);
    return 1;
}

int int_idiv(lua_State* L)
{
    Operands o = quotientoperands(L);
    lua_pushinteger64(L, Vorn::floorDivide64(o.a, o.b));
    return 1;
}

int int_rem(lua_State* L)
{
    Operands o = divisionoperands(L);
    lua_pushinteger64(L, Vorn::truncatedRemainder64(o.a, o.b));
    return 1;
}

int int_mod(lua_State* L)
{
    Operands o = divisionoperands(L);
    lua_pushinteger64(L, Vorn::floorModulo64(o.a, o.b));
    return 1;
}

template<bool remainder>
int unsigneddivision(lua_State* L)
{
    uint64_t a = checkbits(L, 1);
    uint64_t b = checkbits(L, 2);
    if (b == 0)
        luaL_errorL(L, "division by zero");
    pushbits(L, remainder ? a % b : a / b);
    return 1;
}

// Folds every argument into start, and at least one argument is needed when there is no start.
uint64_t foldarguments(lua_State* L, uint64_t (*fold)(uint64_t, uint64_t), const uint64_t* start)
{
    int n = lua_gettop(L);
    uint64_t r = start ? *start : checkbits(L, 1);
    for (int i = start ? 1 : 2; i <= n; i++)
        r = fold(r, checkbits(L, i));
    return r;
}

template<uint64_t (*fold)(uint64_t, uint64_t)>
int extreme(lua_State* L)
{
    pushbits(L, foldarguments(L, fold, nullptr));
    return 1;
}

template<uint64_t start, uint64_t (*fold)(uint64_t, uint64_t)>
int folding(lua_State* L)
{
    const uint64_t first = start;
    pushbits(L, foldarguments(L, fold, &first));
    return 1;
}

int int_btest(lua_State* L)
{
    const uint64_t allones = ~uint64_t(0);
    lua_pushboolean(L, foldarguments(L, Vorn::bitAnd<uint64_t>, &allones) != 0);
    return 1;
}

int int_clamp(lua_State* L)
{
    int64_t x = luaL_checkinteger64(L, 1);
    int64_t lo = luaL_checkinteger64(L, 2);
    int64_t hi = luaL_checkinteger64(L, 3);
    if (lo > hi)
        luaL_argerrorL(L, 3, "max must be greater than or equal to min");
    lua_pushinteger64(L, Vorn::signedClamp64(x, lo, hi));
    return 1;
}

struct BitField
{
    int64_t field;
    int64_t width;
};

// The field and width arguments at farg and farg + 1. The field is compared as unsigned, so a negative one is
// as far out of range as one of 64 or more.
BitField checkfield(lua_State* L, int farg)
{
    int64_t f = luaL_checkinteger64(L, farg);
    int64_t w = luaL_optinteger64(L, farg + 1, 1);
    if (uint64_t(f) >= 64)
        luaL_argerrorL(L, farg, "field cannot be negative");
    if (w <= 0)
        luaL_argerrorL(L, farg + 1, "width must be positive");
    if (!Vorn::fieldFits(f, w, 64))
        luaL_errorL(L, "trying to access non-existent bits");
    return {f, w};
}

int int_extract(lua_State* L)
{
    uint64_t a = checkbits(L, 1);
    BitField b = checkfield(L, 2);
    pushbits(L, Vorn::extractField64(a, b.field, b.width));
    return 1;
}

int int_replace(lua_State* L)
{
    uint64_t a = checkbits(L, 1);
    uint64_t v = checkbits(L, 2);
    BitField b = checkfield(L, 3);
    pushbits(L, Vorn::replaceField64(a, v, b.field, b.width));
    return 1;
}

int int_fromstring(lua_State* L)
{
    size_t len = 0;
    const char* s = luaL_checklstring(L, 1, &len);
    int base = luaL_optinteger(L, 2, 10);
    if (base < 2 || base > 36)
        luaL_argerrorL(L, 2, "base out of range");
    // The conversion reads up to the first NUL; text past an embedded one would be ignored, not refused.
    long long result = 0;
    if (strlen(s) == len && luaO_str2l(s, &result, base))
        lua_pushinteger64(L, result);
    else
        lua_pushnil(L);
    return 1;
}

const luaL_Reg intlib[] = {
    {"create", int_create},
    {"tonumber", int_tonumber},
    {"neg", unary<Vorn::wrappingNeg64>},
    {"add", binary<Vorn::wrappingAdd64>},
    {"sub", binary<Vorn::wrappingSub64>},
    {"mul", binary<Vorn::wrappingMul64>},
    {"div", int_div},
    {"min", extreme<Vorn::signedMin64>},
    {"max", extreme<Vorn::signedMax64>},
    {"rem", int_rem},
    {"idiv", int_idiv},
    {"udiv", unsigneddivision<false>},
    {"urem", unsigneddivision<true>},
    {"mod", int_mod},
    {"clamp", int_clamp},
    {"band", folding<~uint64_t(0), Vorn::bitAnd<uint64_t>>},
    {"bor", folding<0, Vorn::bitOr<uint64_t>>},
    {"bnot", unary<Vorn::bitNot<uint64_t>>},
    {"bxor", folding<0, Vorn::bitXor<uint64_t>>},
    {"lt", comparison<Vorn::signedLt64>},
    {"le", comparison<Vorn::signedLe64>},
    {"ult", comparison<Vorn::unsignedLt64>},
    {"ule", comparison<Vorn::unsignedLe64>},
    {"gt", comparison<Vorn::signedGt64>},
    {"ge", comparison<Vorn::signedGe64>},
    {"ugt", comparison<Vorn::unsignedGt64>},
    {"uge", comparison<Vorn::unsignedGe64>},
    {"lshift", shift<Vorn::shiftLeft64>},
    {"rshift", shift<Vorn::shiftRight64>},
    {"arshift", shift<Vorn::shiftRightArith64>},
    {"lrotate", shift<Vorn::rotateLeft64>},
    {"rrotate", shift<Vorn::rotateRight64>},
    {"extract", int_extract},
    {"replace", int_replace},
    {"btest", int_btest},
    {"countrz", unary<Vorn::countTrailingZeros<uint64_t>>},
    {"countlz", unary<Vorn::countLeadingZeros<uint64_t>>},
    {"bswap", unary<Vorn::byteSwap64>},
    {"fromstring", int_fromstring},
    {nullptr, nullptr},
};

} // namespace

int luaopen_integer(lua_State* L)
{
    luaL_register(L, "integer", intlib);
    lua_pushinteger64(L, INT64_MAX);
    lua_setfield(L, -2, "maxsigned");
    lua_pushinteger64(L, INT64_MIN);
    lua_setfield(L, -2, "minsigned");
    return 1;
}
