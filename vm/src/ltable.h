// Tables. Lookup, insertion, resizing and iteration come with the tables issue; creating
// and closing a state needs creation and freeing.
#pragma once

#include "lstate.h"

#define MAXBITS 26
#define MAXSIZE (1 << MAXBITS)

#define sizenode(t) (1 << ((t)->lsizenode))

extern const LuaNode luaH_dummynode;

const lua_TValue* luaH_getstr(LuaTable* t, TString* key);

LuaTable* luaH_new(lua_State* L, int narray, int nhash);
void luaH_free(lua_State* L, LuaTable* t, lua_Page* page);
