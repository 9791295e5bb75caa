// Metamethod events and type names. Metamethod lookups come with the metamethod issue;
// a state interns the names when it opens.
#pragma once

#include "lstate.h"

// The order of the events: only the first eight fit a table's absent-event cache.
enum TMS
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

// The type name of a value as scripts see it.
const TString* luaT_objtypenamestr(lua_State* L, const lua_TValue* o);
const char* luaT_objtypename(lua_State* L, const lua_TValue* o);
