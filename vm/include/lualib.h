// A ready-made state for hosts that bring no allocator of their own.
#pragma once

#include "lua.h"

// A state on the C library's realloc and free.
lua_State* luaL_newstate();
