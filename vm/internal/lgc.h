// The incremental tri-colour collector: marks, steps, barriers and pacing.
#pragma once

#include "lstate.h"

#define WHITE0BIT 0
#define WHITE1BIT 1
#define BLACKBIT 2
#define FIXEDBIT 3
#define WHITEBITS ((1 << WHITE0BIT) | (1 << WHITE1BIT))

// Collector states, in the order a cycle goes through them.
#define GC_PAUSE 0
#define GC_MARK 1
#define GC_REMARK 2
#define GC_ATOMIC 3
#define GC_SWEEP 4

// Between root marking and the flip of the whites, black objects must not point to white ones.
#define keepinvariant(g) ((g)->gcstate == GC_MARK || (g)->gcstate == GC_REMARK || (g)->gcstate == GC_ATOMIC)

#define luaC_white(g) uint8_t((g)->currentwhite& WHITEBITS)
#define otherwhite(g) ((g)->currentwhite ^ WHITEBITS)

// Dead: exactly the non-current white, so a fixed object is never dead.
#define isdead(g, v) ((((v)->gch.marked) & (WHITEBITS | (1 << FIXEDBIT))) == (otherwhite(g) & WHITEBITS))
#define changewhite(x) ((x)->gch.marked ^= WHITEBITS)

#define fixobject(x) ((x)->gch.marked |= uint8_t(1 << FIXEDBIT))

#define iswhite(x) (((x)->gch.marked & WHITEBITS) != 0)
#define isblack(x) (((x)->gch.marked & (1 << BLACKBIT)) != 0)
#define isgray(x) (((x)->gch.marked & (WHITEBITS | (1 << BLACKBIT))) == 0)

// A new collectable object in the thread's active category, white, with its header set.
GCObject* luaC_newobject(lua_State* L, size_t size, uint8_t tt);

// Frees every collectable object of the state; used when it closes.
void luaC_freeall(lua_State* L);

// One step of the collector, paced by allocation; gives back the step's work in bytes.
size_t luaC_step(lua_State* L, bool assist);
// A whole cycle now: whatever is unreachable is freed before it returns.
void luaC_fullgc(lua_State* L);
// Bytes allocated per second since the previous cycle ended, or -1 over too short a time.
int64_t luaC_allocationrate(lua_State* L);
// The name of a collector state, null for any other number.
const char* luaC_statename(int state);

// Every site that creates an object or grows a string buffer runs this first.
#define luaC_checkGC(L) ((void)((L)->global->totalbytes >= (L)->global->GCthreshold ? (void)luaC_step(L, true) : (void)0))

void luaC_barrierf(lua_State* L, GCObject* o, GCObject* v);
void luaC_barriertable(lua_State* L, LuaTable* t, GCObject* v);
void luaC_barrierback(lua_State* L, GCObject* o, GCObject** gclist);
// An open upvalue just took its value off the stack and stays alive.
void luaC_upvalclosed(lua_State* L, UpVal* uv);

// Run after storing the collectable value v into object p (a metatable, an environment, an upvalue value, a member).
#define luaC_barrier(L, p, v) \
    ((void)((iscollectable(v) && isblack(obj2gco(p)) && iswhite(gcvalue(v))) ? luaC_barrierf(L, obj2gco(p), gcvalue(v)) : (void)0))

// Run after storing the collectable value v into table t.
#define luaC_barriert(L, t, v) \
    ((void)((iscollectable(v) && isblack(obj2gco(t)) && iswhite(gcvalue(v))) ? luaC_barriertable(L, t, gcvalue(v)) : (void)0))

// Run before writing into a thread's stack from outside the interpreter.
#define luaC_threadbarrier(L) ((void)(isblack(obj2gco(L)) ? luaC_barrierback(L, obj2gco(L), &(L)->graynext) : (void)0))
