#include "lualib.h"

#include "Vorn/Common.h"

#include <stdlib.h>

VORN_FASTFLAG(VornIntegerLibrary)
VORN_FASTFLAG(DebugVornUserDefinedClassesRuntime)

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

namespace
{

// The base library's empty name puts its functions straight into the globals.
const luaL_Reg lualibs[] = {
    {"", luaopen_base},
    {"coroutine", luaopen_coroutine},
    {"table", luaopen_table},
    {"os", luaopen_os},
    {"string", luaopen_string},
    {"math", luaopen_math},
    {"debug", luaopen_debug},
    {"utf8", luaopen_utf8},
    {"bit32", luaopen_bit32},
    {"buffer", luaopen_buffer},
    {"vector", luaopen_vector},
    {"integer", luaopen_integer},
    {nullptr, nullptr},
};

void openlib(lua_State* L, const char* name, lua_CFunction open)
{
    lua_pushcclosurek(L, open, nullptr, 0, nullptr);
    lua_pushstring(L, name);
    lua_call(L, 1, 0);
}

} // namespace

void luaL_openlibs(lua_State* L)
{
    for (const luaL_Reg* lib = lualibs; lib->func; lib++)
    {
        // only the integer library depends on a flag
        if (lib->func != luaopen_integer || FFlag::VornIntegerLibrary.value)
            openlib(L, lib->name, lib->func);
    }
    if (FFlag::DebugVornUserDefinedClassesRuntime.value)
        openlib(L, "class", luaopen_class);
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
