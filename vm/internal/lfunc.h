// Function prototypes, closures and upvalues.
#pragma once

#include "lstate.h"

// Stack slots a C function may use without asking for more.
#define LUA_CCLOSURE_STACKSIZE 20

Proto* luaF_newproto(lua_State* L);
void luaF_freeproto(lua_State* L, Proto* p, lua_Page* page);

Closure* luaF_newLclosure(lua_State* L, int nelems, LuaTable* env, Proto* p);
Closure* luaF_newCclosure(lua_State* L, int nelems, LuaTable* env);
// The closure that the constant closure kcl gives in a frame running cl on registers from base,
// its captures described by the capture words from captures: kcl itself while it shares cl's
// environment and captures what this frame would (filling it on first use), else a new closure.
// ra holds the result, so it stays alive while the captures are filled; the caller runs the
// collector check when the result is new.
Closure* luaF_dupclosure(lua_State* L, Closure* cl, Closure* kcl, StkId base, StkId ra, const uint32_t* captures);
void luaF_freeclosure(lua_State* L, Closure* c, lua_Page* page);

UpVal* luaF_findupval(lua_State* L, StkId level);
void luaF_close(lua_State* L, StkId level);
void luaF_closeupval(lua_State* L, UpVal* uv, bool dead);
void luaF_freeupval(lua_State* L, UpVal* uv, lua_Page* page);

const LocVar* luaF_getlocal(const Proto* p, int n, int pc);
const LocVar* luaF_findlocal(const Proto* p, int reg, int pc);

bool luaF_recordhit(lua_State* L, Closure* caller, Closure* callee, unsigned site);

#define upisopen(up) ((up)->v != &(up)->u.value)
