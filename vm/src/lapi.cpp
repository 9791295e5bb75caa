// The C API. The stack, value and table functions come with the C API issues.
#include "lua.h"

#include "lgc.h"
#include "lstate.h"

#include <limits.h>

lua_Callbacks* lua_callbacks(lua_State* L)
{
    return &L->global->cb;
}

// Settings below 1 would stall the collector or let the heap grow without bound.
static int clampsetting(int64_t value)
{
    return value < 1 ? 1 : value > INT_MAX ? INT_MAX : int(value);
}

// Runs steps worth data kilobytes of allocation; true when a cycle ended on the way.
static bool explicitstep(lua_State* L, int data)
{
    global_State* g = L->global;
    // From a destructor inside a step no step can run, and waiting for one would never end.
    if (g->gcrunning)
        return false;
    int64_t amount = int64_t(data) * 1024;
    bool paused = g->gcstate == GC_PAUSE;
    int64_t credit = paused ? 0 : int64_t(g->GCthreshold - g->totalbytes);

    g->GCthreshold = amount > 0 && g->totalbytes < uint64_t(amount) ? 0 : size_t(int64_t(g->totalbytes) - amount);

    int64_t work = 0;
    bool stepped = false;
    while (g->GCthreshold <= g->totalbytes)
    {
        stepped = true;
        work += int64_t(luaC_step(L, false));
        if (g->gcstate == GC_PAUSE)
            return true;
    }

    if (stepped || !paused)
    {
        int64_t threshold = int64_t(g->totalbytes) + work + credit;
        g->GCthreshold = threshold < 0 ? 0 : size_t(threshold);
    }
    return false;
}

int lua_gc(lua_State* L, int what, int data)
{
    global_State* g = L->global;
    int previous;
    switch (unsigned(what))
    {
    case LUA_GC_STOP:
        g->GCthreshold = SIZE_MAX;
        return 0;
    case LUA_GC_RESTART:
        g->GCthreshold = g->totalbytes;
        return 0;
    case LUA_GC_COLLECT:
        luaC_fullgc(L);
        return 0;
    case LUA_GC_COUNT:
        return int(g->totalbytes >> 10);
    case LUA_GC_COUNT_REMAINDER:
        return int(g->totalbytes & 1023);
    case LUA_GC_IS_RUNNING:
        return g->GCthreshold != SIZE_MAX;
    case LUA_GC_STEP:
        return explicitstep(L, data);
    case LUA_GC_SET_GOAL:
        previous = g->gcgoalpercent;
        g->gcgoalpercent = clampsetting(data);
        return previous;
    case LUA_GC_SET_STEP_MUL:
        previous = g->gcstepmulpercent;
        g->gcstepmulpercent = clampsetting(data);
        return previous;
    case LUA_GC_SET_STEP_SIZE:
        previous = g->gcstepsizebytes;
        g->gcstepsizebytes = clampsetting(int64_t(data) * 1024);
        return previous >> 10;
    default:
        return -1;
    }
}
