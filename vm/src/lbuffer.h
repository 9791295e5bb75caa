// Fixed-size byte buffers.
#pragma once

#include "lstate.h"

VornBuffer* luaB_newbuffer(lua_State* L, size_t len);
void luaB_freebuffer(lua_State* L, VornBuffer* b, lua_Page* page);
