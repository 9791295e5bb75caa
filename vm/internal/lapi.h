// The C API's index translation and pushes, for the libraries and native code.
#pragma once

#include "lstate.h"

// The value at a stack index, or null when the index designates none.
const lua_TValue* luaA_toobject(lua_State* L, int idx);
void luaA_pushvalue(lua_State* L, const lua_TValue* o);
void luaA_pushclass(lua_State* L, VornClass* cls);
