#include "lualib.h"

#include <stdlib.h>

static void* l_alloc(void*, void* ptr, size_t, size_t nsize)
{
    if (nsize == 0)
    {
        free(ptr);
        return nullptr;
    }
    return realloc(ptr, nsize);
}

lua_State* luaL_newstate()
{
    return lua_newstate(l_alloc, nullptr);
}

// Every library table in the globals, the string metatable and the globals themselves become
// read-only, so that scripts sharing the state cannot change what the others see.
void luaL_sandbox(lua_State* L)
{
    lua_pushnil(L);
    while (lua_next(L, LUA_GLOBALSINDEX) != 0)
    {
        if (lua_istable(L, -1))
            lua_setreadonly(L, -1, true);
        lua_pop(L, 1);
    }

    lua_pushliteral(L, "");
    if (lua_getmetatable(L, -1))
    {
        lua_setreadonly(L, -1, true);
        lua_pop(L, 1);
    }
    lua_pop(L, 1);

    lua_setreadonly(L, LUA_GLOBALSINDEX, true);
    lua_setsafeenv(L, LUA_GLOBALSINDEX, true);
}

// The thread's own globals: writes land there, reads fall through to the shared ones.
void luaL_sandboxthread(lua_State* L)
{
    lua_newtable(L);

    lua_newtable(L);
    lua_pushvalue(L, LUA_GLOBALSINDEX);
    lua_setfield(L, -2, "__index");
    lua_setreadonly(L, -1, true);
    lua_setmetatable(L, -2);

    lua_replace(L, LUA_GLOBALSINDEX);
    lua_setsafeenv(L, LUA_GLOBALSINDEX, true);
}
