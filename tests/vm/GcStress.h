// A test-only stress mode for the collector: once on, every allocation check runs a step,
// so any object a test or the machine forgets to keep reachable is freed as soon as possible.
#pragma once

#include "lgc.h"

inline void stepAtEveryCheck(lua_State* L, int)
{
    L->global->GCthreshold = 0;
}

// The interrupt callback runs around every step; it parks the threshold at 0 after each one.
inline void stressCollector(lua_State* L)
{
    lua_callbacks(L)->interrupt = stepAtEveryCheck;
    L->global->GCthreshold = 0;
}

inline void unstressCollector(lua_State* L)
{
    lua_callbacks(L)->interrupt = nullptr;
    luaC_fullgc(L);
}
