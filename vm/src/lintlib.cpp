// The integer library: arithmetic, comparisons and bit operations on 64-bit integer values, and their conversion
// from numbers and text. The operations themselves, shared with the builtins' fast paths, are in lbitops.h.
#include "lualib.h"

#include "lbitops.h"
#include "lobject.h"

#include "Vorn/Common.h"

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
    if (luai_integerfromnumber(luaL_checknumber(L, 1), &i))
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
    if (luai_divoverflows(o.a, o.b))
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
    lua_pushinteger64(L, luai_idiv64(o.a, o.b));
    return 1;
}

int int_rem(lua_State* L)
{
    Operands o = divisionoperands(L);
    lua_pushinteger64(L, luai_rem64(o.a, o.b));
    return 1;
}

int int_mod(lua_State* L)
{
    Operands o = divisionoperands(L);
    lua_pushinteger64(L, luai_mod64(o.a, o.b));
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
    lua_pushboolean(L, foldarguments(L, luai_band<uint64_t>, &allones) != 0);
    return 1;
}

int int_clamp(lua_State* L)
{
    int64_t x = luaL_checkinteger64(L, 1);
    int64_t lo = luaL_checkinteger64(L, 2);
    int64_t hi = luaL_checkinteger64(L, 3);
    if (lo > hi)
        luaL_argerrorL(L, 3, "max must be greater than or equal to min");
    lua_pushinteger64(L, luai_clamp64(x, lo, hi));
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
    if (!luai_fieldfits(f, w, 64))
        luaL_errorL(L, "trying to access non-existent bits");
    return {f, w};
}

int int_extract(lua_State* L)
{
    uint64_t a = checkbits(L, 1);
    BitField b = checkfield(L, 2);
    pushbits(L, luai_extract64(a, b.field, b.width));
    return 1;
}

int int_replace(lua_State* L)
{
    uint64_t a = checkbits(L, 1);
    uint64_t v = checkbits(L, 2);
    BitField b = checkfield(L, 3);
    pushbits(L, luai_replace64(a, v, b.field, b.width));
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
    {"neg", unary<luai_neg64>},
    {"add", binary<luai_add64>},
    {"sub", binary<luai_sub64>},
    {"mul", binary<luai_mul64>},
    {"div", int_div},
    {"min", extreme<luai_min64>},
    {"max", extreme<luai_max64>},
    {"rem", int_rem},
    {"idiv", int_idiv},
    {"udiv", unsigneddivision<false>},
    {"urem", unsigneddivision<true>},
    {"mod", int_mod},
    {"clamp", int_clamp},
    {"band", folding<~uint64_t(0), luai_band<uint64_t>>},
    {"bor", folding<0, luai_bor<uint64_t>>},
    {"bnot", unary<luai_bnot<uint64_t>>},
    {"bxor", folding<0, luai_bxor<uint64_t>>},
    {"lt", comparison<luai_lt64>},
    {"le", comparison<luai_le64>},
    {"ult", comparison<luai_ult64>},
    {"ule", comparison<luai_ule64>},
    {"gt", comparison<luai_gt64>},
    {"ge", comparison<luai_ge64>},
    {"ugt", comparison<luai_ugt64>},
    {"uge", comparison<luai_uge64>},
    {"lshift", shift<luai_lshift64>},
    {"rshift", shift<luai_rshift64>},
    {"arshift", shift<luai_arshift64>},
    {"lrotate", shift<luai_lrotate64>},
    {"rrotate", shift<luai_rrotate64>},
    {"extract", int_extract},
    {"replace", int_replace},
    {"btest", int_btest},
    {"countrz", unary<luai_countrz<uint64_t>>},
    {"countlz", unary<luai_countlz<uint64_t>>},
    {"bswap", unary<luai_bswap64>},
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
