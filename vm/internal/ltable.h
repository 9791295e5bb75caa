// Tables: an array part for the keys 1 to n and a node part of chained scatter, whose
// chains live inside the node array and always start at their keys' main positions.
// The interpreter and native code read these records directly.
#pragma once

#include "lstate.h"

#define MAXBITS 26
#define MAXSIZE (1 << MAXBITS)

#define gnode(t, i) (&(t)->node[i])
#define gkey(n) (&(n)->key)
#define gval(n) (&(n)->val)
#define gnext(n) ((n)->key.next)

#define sizenode(t) (1 << ((t)->lsizenode))

// The node index of a value slot in the node part, which instruction slot predictions record.
#define gval2slot(t, v) int(reinterpret_cast<const LuaNode*>(v) - (t)->node)

extern const LuaNode luaH_dummynode;

LuaTable* luaH_new(lua_State* L, int narray, int nhash);
void luaH_free(lua_State* L, LuaTable* t, lua_Page* page);

const lua_TValue* luaH_get(LuaTable* t, const lua_TValue* key);
const lua_TValue* luaH_getnum(LuaTable* t, int key);
const lua_TValue* luaH_getstr(LuaTable* t, TString* key);
const lua_TValue* luaH_getp(LuaTable* t, void* p, int tag);

lua_TValue* luaH_set(lua_State* L, LuaTable* t, const lua_TValue* key);
lua_TValue* luaH_setnum(lua_State* L, LuaTable* t, int key);
lua_TValue* luaH_setstr(lua_State* L, LuaTable* t, TString* key);
lua_TValue* luaH_setp(lua_State* L, LuaTable* t, void* p, int tag);
lua_TValue* luaH_newkey(lua_State* L, LuaTable* t, const lua_TValue* key);

int luaH_next(lua_State* L, LuaTable* t, StkId key);
int luaH_getn(LuaTable* t);

void luaH_resizearray(lua_State* L, LuaTable* t, int nasize);
void luaH_resizehash(lua_State* L, LuaTable* t, int nhsize);

LuaTable* luaH_clone(lua_State* L, LuaTable* t);
void luaH_clear(LuaTable* t);
