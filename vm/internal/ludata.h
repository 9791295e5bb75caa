// Userdata: host payloads with a tag, a metatable and a destructor.
#pragma once

#include "lstate.h"

Udata* luaU_newudata(lua_State* L, size_t len, int tag);
void luaU_freeudata(lua_State* L, Udata* u, lua_Page* page);
