/*
 * Interns the names of types and metamethod events for a state, finds the metatable that governs a
 * value, and works out the type name scripts see. luaT_init must run before the lookups, because
 * they read the interned names from the global state by tag or event number. Event lookups go from
 * value to metatable to the event's string key, and type names take the same path through "__type"
 * before falling back to the built-in name.
 */
#include "ltm.h"

#include "lstring.h"
#include "ltable.h"

// Indexed by type tag, so the order must follow the tags; light and full userdata share one name.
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
        // Fixed strings are never collected, so the global state can keep bare pointers to them.
        luaS_fix(g->ttname[i]);
    }
    for (int i = 0; i < TM_COUNT; i++)
    {
        g->tmname[i] = luaS_new(L, luaT_eventname[i]);
        luaS_fix(g->tmname[i]);
    }
}

// Gives null, not a nil value, for a missing event and records the absence, so fasttmabsent can
// skip the next search. TM_EQ is 7 and sets bit 0x80.
const lua_TValue* luaT_gettm(LuaTable* events, TMS event, TString* ename)
{
    const lua_TValue* tm = luaH_getstr(events, ename);
    if (!ttisnil(tm))
        return tm;
    // The cache byte has room for the first eight events only.
    if (event < 8)
        events->tmcache |= uint8_t(1u << event);
    return nullptr;
}

LuaTable* luaT_metatableof(lua_State* L, const lua_TValue* o)
{
    switch (ttype(o))
    {
    case LUA_TTABLE:
        return hvalue(o)->metatable;
    case LUA_TUSERDATA:
        return uvalue(o)->metatable;
    case LUA_TCLASS:
        return classvalue(o)->metatable;
    case LUA_TOBJECT:
        return objvalue(o)->cls->instancemt;
    default:
        return L->global->basicmt[ttype(o)];
    }
}

// Absence comes back as a nil value here, never as null, so callers test its type.
const lua_TValue* luaT_gettmbyobj(lua_State* L, const lua_TValue* o, TMS event)
{
    LuaTable* mt = luaT_metatableof(L, o);
    return mt ? luaH_getstr(mt, L->global->tmname[event]) : luaO_nilobject;
}

// The "__type" string of a metatable, or null.
static TString* declaredtype(lua_State* L, LuaTable* mt)
{
    const lua_TValue* type = luaH_getstr(mt, L->global->tmname[TM_TYPE]);
    return ttisstring(type) ? tsvalue(type) : nullptr;
}

TString* luaT_objtypenamestr(lua_State* L, const lua_TValue* o)
{
    global_State* g = L->global;
    if (ttype(o) == LUA_TLIGHTUSERDATA)
    {
        unsigned tag = unsigned(lightuserdatatag(o));
        if (tag < LUA_LUTAG_LIMIT && g->lightuserdataname[tag])
            return g->lightuserdataname[tag];
    }
    else if (ttype(o) == LUA_TUSERDATA && uvalue(o)->tag != LUA_UTAG_PROXY && uvalue(o)->metatable)
    {
        TString* type = declaredtype(L, uvalue(o)->metatable);
        return type ? type : g->ttname[LUA_TUSERDATA];
    }

    // Tables land here too, so a "__type" in a table's own metatable has no effect.
    if (LuaTable* mt = g->basicmt[ttype(o)])
        if (TString* type = declaredtype(L, mt))
            return type;
    return g->ttname[ttype(o)];
}

const char* luaT_objtypename(lua_State* L, const lua_TValue* o)
{
    return getstr(luaT_objtypenamestr(L, o));
}
