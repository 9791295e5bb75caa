// Collector marks. The collector itself is built by a later issue; creating and closing a
// state need only the marks of new objects and the freeing of every object.
#pragma once

#include "lstate.h"

#define WHITE0BIT 0
#define WHITE1BIT 1
#define BLACKBIT 2
#define FIXEDBIT 3
#define WHITEBITS ((1 << WHITE0BIT) | (1 << WHITE1BIT))

#define luaC_white(g) uint8_t((g)->currentwhite & WHITEBITS)
#define otherwhite(g) ((g)->currentwhite ^ WHITEBITS)

// Dead: exactly the non-current white, so a fixed object is never dead.
#define isdead(g, v) ((((v)->gch.marked) & (WHITEBITS | (1 << FIXEDBIT))) == (otherwhite(g) & WHITEBITS))
#define changewhite(x) ((x)->gch.marked ^= WHITEBITS)

#define fixobject(x) ((x)->gch.marked |= uint8_t(1 << FIXEDBIT))

// A new collectable object in the thread's active category, white, with its header set.
GCObject* luaC_newobject(lua_State* L, size_t size, uint8_t tt);

// Frees every collectable object of the state; used when it closes.
void luaC_freeall(lua_State* L);

// Colours an upvalue that just took its value off the stack. Empty until the collector
// issue brings incremental marking, which needs it to keep a black upvalue's value reachable.
inline void luaC_upvalclosed(lua_State*, UpVal*) {}

// Until the collector exists no object is gray, so these have nothing to do; the collector
// issue fills them in.
inline void luaC_threadbarrier(lua_State*) {}
inline void luaC_checkGC(lua_State*) {}

#define iswhite(x) (((x)->gch.marked & WHITEBITS) != 0)
#define isblack(x) (((x)->gch.marked & (1 << BLACKBIT)) != 0)

// Nothing is ever black before the collector exists, so nothing reaches this yet; the
// collector issue gives it its body.
inline void luaC_barriertable(lua_State* L, LuaTable* t, GCObject* v)
{
    (void)L;
    (void)t;
    (void)v;
}

inline void luaC_barrierf(lua_State* L, GCObject* o, GCObject* v)
{
    (void)L;
    (void)o;
    (void)v;
}

inline void luaC_barrierback(lua_State* L, GCObject* o, GCObject** gclist)
{
    (void)L;
    (void)o;
    (void)gclist;
}

// Run after storing the collectable value v into object p.
#define luaC_barrier(L, p, v) \
    ((void)((iscollectable(v) && isblack(obj2gco(p)) && iswhite(gcvalue(v))) ? luaC_barrierf(L, obj2gco(p), gcvalue(v)) : (void)0))
// Run after storing the collectable value v into table t.
#define luaC_barriert(L, t, v) \
    ((void)((iscollectable(v) && isblack(obj2gco(t)) && iswhite(gcvalue(v))) ? luaC_barriertable(L, t, gcvalue(v)) : (void)0))
