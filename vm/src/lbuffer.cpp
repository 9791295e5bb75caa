/*
 * Allocates byte buffers as collectable objects, filled with zeros, and frees them by the size
 * recomputed from their stored length.
 */
#include "lbuffer.h"

#include "lgc.h"
#include "lmem.h"

VornBuffer* luaB_newbuffer(lua_State* L, size_t len)
{
    if (len > MAXBUFFERSIZE)
        luaM_toobig(L);

    VornBuffer* b = &luaC_newobject(L, sizebuffer(len), LUA_TBUFFER)->buf;
    b->len = unsigned(len);
    memset(b->data, 0, len);
    return b;
}

void luaB_freebuffer(lua_State* L, VornBuffer* b, lua_Page* page)
{
    luaM_freegco(L, b, sizebuffer(b->len), b->memcat, page);
}
