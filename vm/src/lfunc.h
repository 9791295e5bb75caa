// Prototypes, closures and upvalues.
#pragma once

#include "lstate.h"

// Closes the thread's open upvalues at or above a stack slot.
void luaF_close(lua_State* L, StkId level);
