// Runtime classes and their instances: construction, static members and the class library.
#pragma once

#include "lstate.h"

// names holds instancecount + staticcount member names in position order; the class keeps its own copy.
VornClass* luaR_newclass(lua_State* L, TString* name, LuaTable* members, TString** names, unsigned instancecount, unsigned staticcount);
int luaR_createobject(lua_State* L);
void luaR_addclassmember(lua_State* L, VornClass* cls, TString* name, lua_TValue* value);

void luaR_freeclass(lua_State* L, VornClass* cls, lua_Page* page);
void luaR_freeobject(lua_State* L, VornObject* obj, lua_Page* page);
