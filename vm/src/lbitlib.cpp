// The bit32 library: bitwise operations on 32-bit unsigned values held in numbers. The operations themselves,
// shared with the builtins' fast paths, are in Vorn/NumericRules.h.
#include "lualib.h"

#include "Vorn/NumericRules.h"

namespace
{

// band, bor and bxor fold every argument into start.
template<uint32_t start, uint32_t (*fold)(uint32_t, uint32_t)>
uint32_t foldarguments(lua_State* L)
{
    int n = lua_gettop(L);
    uint32_t r = start;
    for (int i = 1; i <= n; i++)
        r = fold(r, luaL_checkunsigned(L, i));
    return r;
}

template<uint32_t start, uint32_t (*fold)(uint32_t, uint32_t)>
int folding(lua_State* L)
{
    lua_pushunsigned(L, foldarguments<start, fold>(L));
    return 1;
}

int b_test(lua_State* L)
{
    lua_pushboolean(L, foldarguments<0xFFFFFFFFu, Vorn::bitAnd<uint32_t>>(L) != 0);
    return 1;
}

template<uint32_t (*op)(uint32_t)>
int unary(lua_State* L)
{
    lua_pushunsigned(L, op(luaL_checkunsigned(L, 1)));
    return 1;
}

template<uint32_t (*op)(uint32_t, int)>
int shift(lua_State* L)
{
    uint32_t x = luaL_checkunsigned(L, 1);
    lua_pushunsigned(L, op(x, luaL_checkinteger(L, 2)));
    return 1;
}

// The rotations read the count before the value, so a bad count is reported first.
template<uint32_t (*op)(uint32_t, int)>
int rotate(lua_State* L)
{
    int disp = luaL_checkinteger(L, 2);
    lua_pushunsigned(L, op(luaL_checkunsigned(L, 1), disp));
    return 1;
}

struct BitField
{
    int field;
    int width;
};

// The field and width arguments at farg and farg + 1, checked against the 32 bits there are.
BitField checkfield(lua_State* L, int farg)
{
    int f = luaL_checkinteger(L, farg);
    int w = luaL_optinteger(L, farg + 1, 1);
    if (f < 0)
        luaL_argerrorL(L, farg, "field cannot be negative");
    if (w <= 0)
        luaL_argerrorL(L, farg + 1, "width must be positive");
    if (!Vorn::fieldFits(f, w, 32))
        luaL_errorL(L, "trying to access non-existent bits");
    return {f, w};
}

int b_extract(lua_State* L)
{
    uint32_t n = luaL_checkunsigned(L, 1);
    BitField b = checkfield(L, 2);
    lua_pushunsigned(L, Vorn::extractField32(n, b.field, b.width));
    return 1;
}

int b_replace(lua_State* L)
{
    uint32_t n = luaL_checkunsigned(L, 1);
    uint32_t v = luaL_checkunsigned(L, 2);
    BitField b = checkfield(L, 3);
    lua_pushunsigned(L, Vorn::replaceField32(n, v, b.field, b.width));
    return 1;
}

const luaL_Reg bitlib[] = {
    {"arshift", shift<Vorn::shiftRightArith32>},
    {"band", folding<0xFFFFFFFFu, Vorn::bitAnd<uint32_t>>},
    {"bnot", unary<Vorn::bitNot<uint32_t>>},
    {"bor", folding<0, Vorn::bitOr<uint32_t>>},
    {"bxor", folding<0, Vorn::bitXor<uint32_t>>},
    {"btest", b_test},
    {"extract", b_extract},
    {"lrotate", rotate<Vorn::rotateLeft32>},
    {"lshift", shift<Vorn::shiftLeft32>},
    {"replace", b_replace},
    {"rrotate", rotate<Vorn::rotateRight32>},
    {"rshift", shift<Vorn::shiftRight32>},
    {"countlz", unary<Vorn::countLeadingZeros<uint32_t>>},
    {"countrz", unary<Vorn::countTrailingZeros<uint32_t>>},
    {"byteswap", unary<Vorn::byteSwap32>},
    {nullptr, nullptr},
};

} // namespace

int luaopen_bit32(lua_State* L)
{
    luaL_register(L, "bit32", bitlib);
    return 1;
}
