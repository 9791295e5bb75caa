// Function prototypes, closures and upvalues.
#pragma once

#include "lstate.h"

// Stack slots a C function may use without asking for more.
#define LUA_CCLOSURE_STACKSIZE 20

Proto* luaF_newproto(lua_State* L);
void luaF_freeproto(lua_State* L, Proto* p, lua_Page* page);

Closure* luaF_newLclosure(lua_State* L, int nelems, LuaTable* env, Proto* p);
Closure* luaF_newCclosure(lua_State* L, int nelems, LuaTable* env);
void luaF_freeclosure(lua_State* L, Closure* c, lua_Page* page);

UpVal* luaF_findupval(lua_State* L, StkId level);
void luaF_close(lua_State* L, StkId level);
void luaF_closeupval(lua_State* L, UpVal* uv, bool dead);
void luaF_freeupval(lua_State* L, UpVal* uv, lua_Page* page);

const LocVar* luaF_getlocal(const Proto* p, int n, int pc);
const LocVar* luaF_findlocal(const Proto* p, int reg, int pc);

bool luaF_recordhit(lua_State* L, Closure* caller, Closure* callee, unsigned site);

#define upisopen(up) ((up)->v != &(up)->u.value)
