#include "ltm.h"

#include "lstring.h"

const char* const luaT_typenames[LUA_T_COUNT] = {
    "nil",
    "boolean",
    "userdata",
    "number",
    "integer",
    "vector",
    "string",
    "table",
    "function",
    "userdata",
    "thread",
    "buffer",
    "class",
    "object",
};

const char* const luaT_eventname[TM_COUNT] = {
    "__index",
    "__newindex",
    "__mode",
    "__namecall",
    "__call",
    "__iter",
    "__len",
    "__eq",
    "__add",
    "__sub",
    "__mul",
    "__div",
    "__idiv",
    "__mod",
    "__pow",
    "__unm",
    "__lt",
    "__le",
    "__concat",
    "__type",
    "__metatable",
};

void luaT_init(lua_State* L)
{
    global_State* g = L->global;
    for (int i = 0; i < LUA_T_COUNT; i++)
    {
        g->ttname[i] = luaS_new(L, luaT_typenames[i]);
        luaS_fix(g->ttname[i]);
    }
    for (int i = 0; i < TM_COUNT; i++)
    {
        g->tmname[i] = luaS_new(L, luaT_eventname[i]);
        luaS_fix(g->tmname[i]);
    }
}

const TString* luaT_objtypenamestr(lua_State* L, const lua_TValue* o)
{
    // The "__type" field of metatables joins with the metamethod lookups.
    global_State* g = L->global;
    if (ttype(o) == LUA_TLIGHTUSERDATA && unsigned(o->extra) < LUA_LUTAG_LIMIT && g->lightuserdataname[o->extra])
        return g->lightuserdataname[o->extra];
    return g->ttname[ttype(o)];
}

const char* luaT_objtypename(lua_State* L, const lua_TValue* o)
{
    return getstr(luaT_objtypenamestr(L, o));
}
