// Runs a piece of VM work protected, for tests that expect it to raise.
#pragma once

#include "ldo.h"

// Gives back the status f raised, 0 when it raised nothing.
template<typename F>
int runProtected(lua_State* L, F f)
{
    return luaD_rawrunprotected(
        L, [](lua_State* L, void* ud) { (*static_cast<F*>(ud))(L); }, &f);
}
