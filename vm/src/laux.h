// The auxiliary library's internals that other libraries share.
#pragma once

#include "lstate.h"

// Calls func with the values above it, protected, with the error handler at byte offset ef
// (0: none); in a yieldable thread a Lua callee is left for the resuming code.
int luaL_pcallint(lua_State* L, StkId func, int nresults, ptrdiff_t ef);

// The thread stopped inside the call: suspended, or a call left for the resuming code.
inline bool luaL_callsuspended(lua_State* L)
{
    return L->status == LUA_YIELD || L->status == LUA_BREAK || L->status == LUA_CALLPENDING;
}
