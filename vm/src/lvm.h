// The bytecode loader and the import resolution it shares with the interpreter.
#pragma once

#include "lstate.h"

// Resolves the dotted global path of import `id` (names from the constants `k`) starting at
// `env` into `res`; with `propagatenil` a nil part ends the walk with nil.
void luaV_getimport(lua_State* L, LuaTable* env, lua_TValue* k, lua_TValue* res, uint32_t id, bool propagatenil);
