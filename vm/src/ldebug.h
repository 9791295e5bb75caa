// Runtime error messages.
#pragma once

#include "lstate.h"

// Pushes the formatted message and raises it as a runtime error.
[[noreturn]] void luaG_runerrorL(lua_State* L, const char* fmt, ...);
