// Metamethod events, their lookup, and type names as scripts see them.
#pragma once

#include "lstate.h"

// The order of the events: only the first eight fit a table's absent-event cache. The fixed
// type lets the code generator's records name the type without this header.
enum TMS : int
{
    TM_INDEX,
    TM_NEWINDEX,
    TM_MODE,
    TM_NAMECALL,
    TM_CALL,
    TM_ITER,
    TM_LEN,
    TM_EQ,
    TM_ADD,
    TM_SUB,
    TM_MUL,
    TM_DIV,
    TM_IDIV,
    TM_MOD,
    TM_POW,
    TM_UNM,
    TM_LT,
    TM_LE,
    TM_CONCAT,
    TM_TYPE,
    TM_METATABLE,

    TM_COUNT,
};

static_assert(TM_COUNT == TM_N, "one interned name per event");

extern const char* const luaT_typenames[LUA_T_COUNT];
extern const char* const luaT_eventname[TM_COUNT];

void luaT_init(lua_State* L);

// Null when absent; an absence of one of the first eight events is remembered in the table's tmcache.
const lua_TValue* luaT_gettm(LuaTable* events, TMS event, TString* ename);
// A value's metatable: its own for tables, userdata and classes, its class's for instances, else its type's.
LuaTable* luaT_metatableof(lua_State* L, const lua_TValue* o);
const lua_TValue* luaT_gettmbyobj(lua_State* L, const lua_TValue* o, TMS event);

TString* luaT_objtypenamestr(lua_State* L, const lua_TValue* o);
const char* luaT_objtypename(lua_State* L, const lua_TValue* o);

// Callers test this before luaT_gettm and skip the lookup when it holds.
#define fasttmabsent(events, e) ((e) < 8 && ((events)->tmcache & (1u << (e))))
