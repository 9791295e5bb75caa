// The base library: the core functions every script finds in its globals.
#include "lualib.h"

#include "laux.h"
#include "lstate.h"

#include "Vorn/Common.h"

#include <stdio.h>

VORN_FASTFLAG(VornCustomYieldablePcalls)

static int luaB_print(lua_State* L)
{
    int n = lua_gettop(L);
    for (int i = 1; i <= n; i++)
    {
        size_t len;
        const char* s = luaL_tolstring(L, i, &len);
        if (i > 1)
            fwrite("\t", 1, 1, stdout);
        fwrite(s, 1, len, stdout);
        lua_pop(L, 1);
    }
    fwrite("\n", 1, 1, stdout);
    return 0;
}

static int luaB_error(lua_State* L)
{
    int level = luaL_optinteger(L, 2, 1);
    lua_settop(L, 1);
    if (lua_isstring(L, 1) && level > 0)
    {
        luaL_where(L, level);
        lua_pushvalue(L, 1);
        lua_concat(L, 2);
    }
    lua_error(L);
}

static int luaB_assert(lua_State* L)
{
    luaL_checkany(L, 1);
    if (!lua_toboolean(L, 1))
        luaL_errorL(L, "%s", luaL_optstring(L, 2, "assertion failed!"));
    return lua_gettop(L);
}

// The status of the protected call goes in front of its results or its error value.
static int luaB_pcallcont(lua_State* L, int status)
{
    if (status != LUA_OK)
    {
        lua_rawcheckstack(L, 1);
        lua_pushboolean(L, 0);
        lua_insert(L, -2);
        return 2;
    }
    lua_rawcheckstack(L, 1);
    lua_pushboolean(L, 1);
    lua_insert(L, 1);
    return lua_gettop(L);
}

static int luaB_pcally(lua_State* L)
{
    luaL_checkany(L, 1);
    if (FFlag::VornCustomYieldablePcalls.value)
        return luaL_pcallyieldable(L, lua_gettop(L) - 1, LUA_MULTRET, 0);

    L->ci->flags |= LUA_CALLINFO_HANDLE;
    int status = luaL_pcallint(L, L->base, LUA_MULTRET, 0);
    if (status == LUA_OK && luaL_callsuspended(L))
        return -1;
    lua_rawcheckstack(L, 1);
    lua_pushboolean(L, status == LUA_OK);
    lua_insert(L, 1);
    return lua_gettop(L);
}

static const luaL_Reg base_funcs[] = {
    {"assert", luaB_assert},
    {"error", luaB_error},
    {"print", luaB_print},
    {nullptr, nullptr},
};

int luaopen_base(lua_State* L)
{
    lua_pushvalue(L, LUA_GLOBALSINDEX);
    lua_setglobal(L, "_G");
    luaL_register(L, "_G", base_funcs);

    lua_pushlstring(L, "Vorn", 4);
    lua_setglobal(L, "_VERSION");

    lua_pushcclosurek(L, luaB_pcally, "pcall", 0, luaB_pcallcont);
    lua_setfield(L, -2, "pcall");
    return 1;
}
