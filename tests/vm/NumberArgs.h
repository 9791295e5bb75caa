// Number and integer arguments for library calls made from tests.
#pragma once

#include "lua.h"

struct Arg
{
    bool integer;
    double n;
    long long i;
};

inline Arg N(double n)
{
    return {false, n, 0};
}

inline Arg I(long long i)
{
    return {true, 0, i};
}

inline void pushArg(lua_State* L, const Arg& a)
{
    if (a.integer)
        lua_pushinteger64(L, a.i);
    else
        lua_pushnumber(L, a.n);
}
