// Values of every key kind, built the way the machine stores them, for VM tests.
#pragma once

#include "lobject.h"

#include <string.h>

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
    // The tag travels in extra, which number, integer and boolean leave at zero.
    v.extra = tag;
    v.tt = LUA_TLIGHTUSERDATA;
    return v;
}

inline lua_TValue vector(float x, float y, float z)
{
    lua_TValue v = {};
    v.value.v[0] = x;
    v.value.v[1] = y;
    // The third component goes into extra, the field that holds a light userdata's tag. memcpy
    // keeps the float's bits, where assigning to an integer field would turn 1.5 into 1.
    memcpy(&v.extra, &z, sizeof(z));
    v.tt = LUA_TVECTOR;
    return v;
}
