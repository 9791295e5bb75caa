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

// Frees every collectable object of the state; used when it closes.
void luaC_freeall(lua_State* L);

// Until the collector exists no object is ever black or gray, so the barriers and the
// step check have nothing to do; the collector issue fills them in.
inline void luaC_threadbarrier(lua_State*) {}
inline void luaC_upvalclosed(lua_State*, UpVal*) {}
inline void luaC_checkGC(lua_State*) {}
