// Values of the kinds without an object behind them, as tests build them.
#pragma once

#include "lobject.h"

inline lua_TValue number(double n)
{
    lua_TValue v = {};
    v.value.n = n;
    v.tt = LUA_TNUMBER;
    return v;
}

inline lua_TValue integer(long long l)
{
    lua_TValue v = {};
    v.value.l = l;
    v.tt = LUA_TINTEGER;
    return v;
}

inline lua_TValue boolean(int b)
{
    lua_TValue v = {};
    v.value.b = b;
    v.tt = LUA_TBOOLEAN;
    return v;
}

inline lua_TValue lightuserdata(void* p, int tag)
{
    lua_TValue v = {};
    v.value.p = p;
    v.extra = tag;
    v.tt = LUA_TLIGHTUSERDATA;
    return v;
}
