// Runtime classes and their instances. Creating classes and instances, their members and
// the class library come with the issue that brings table stores and the auxiliary library.
#pragma once

#include "lstate.h"

void luaR_freeclass(lua_State* L, VornClass* cls, lua_Page* page);
void luaR_freeobject(lua_State* L, VornObject* obj, lua_Page* page);
