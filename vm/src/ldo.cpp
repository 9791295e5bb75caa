#include "ldo.h"

#include "lmem.h"

#include <stdint.h>

const char* lua_exception::what() const throw()
{
    // A runtime error carries its message on top of the stack; a number's text comes
    // with the C API's conversions.
    if (status == LUA_ERRRUN && L->top > L->stack && ttisstring(L->top - 1))
        return getstr(tsvalue(L->top - 1));

    switch (status)
    {
    case LUA_ERRRUN:
        return "lua_exception: runtime error";
    case LUA_ERRSYNTAX:
        return "lua_exception: syntax error";
    case LUA_ERRMEM:
        return "lua_exception: not enough memory";
    case LUA_ERRERR:
        return "lua_exception: error in error handling";
    default:
        return "lua_exception: unexpected exception status";
    }
}

void luaD_throw(lua_State* L, int errcode)
{
    throw lua_exception(L, errcode);
}

int luaD_rawrunprotected(lua_State* L, Pfunc f, void* ud)
{
    // Other exceptions derived from std::exception become runtime errors with the error
    // messages of the calls issue; until then they pass through.
    try
    {
        f(L, ud);
        return 0;
    }
    catch (lua_exception& e)
    {
        return e.getStatus();
    }
}

// Where a pointer into the old stack lands in the new one. The old block may already be
// freed, so only the addresses are compared.
static StkId relocate(StkId p, const StkId oldstack, StkId newstack)
{
    return newstack + (reinterpret_cast<uintptr_t>(p) - reinterpret_cast<uintptr_t>(oldstack)) / sizeof(lua_TValue);
}

static void correctstack(lua_State* L, StkId oldstack)
{
    StkId newstack = L->stack;
    L->top = relocate(L->top, oldstack, newstack);
    for (UpVal* up = L->openupval; up != nullptr; up = up->threadnext)
        up->v = relocate(up->v, oldstack, newstack);
    for (CallInfo* ci = L->base_ci; ci <= L->ci; ci++)
    {
        ci->top = relocate(ci->top, oldstack, newstack);
        ci->base = relocate(ci->base, oldstack, newstack);
        ci->func = relocate(ci->func, oldstack, newstack);
    }
    L->base = relocate(L->base, oldstack, newstack);
}

void luaD_reallocstack(lua_State* L, int newsize, int fornewci)
{
    if (newsize > LUAI_MAXSTACK)
    {
        if (fornewci)
        {
            L->ci--;
            L->top = L->ci->top;
            L->base = L->ci->base;
        }
        luaD_throw(L, LUA_ERRMEM);
    }

    StkId oldstack = L->stack;
    int realsize = newsize + EXTRA_STACK;
    luaM_reallocarray(L, L->stack, L->stacksize, realsize, lua_TValue, L->memcat);
    for (int i = L->stacksize; i < realsize; i++)
        setnilvalue(L->stack + i);
    L->stacksize = realsize;
    L->stack_last = L->stack + newsize;
    correctstack(L, oldstack);
}

void luaD_growstack(lua_State* L, int n)
{
    luaD_reallocstack(L, L->stacksize < n ? L->stacksize + n : 2 * L->stacksize, 0);
}

void luaD_reallocCI(lua_State* L, int newsize)
{
    if (newsize < 0)
        luaM_toobig(L);

    ptrdiff_t current = L->ci - L->base_ci;
    luaM_reallocarray(L, L->base_ci, L->size_ci, newsize, CallInfo, L->memcat);
    L->size_ci = newsize;
    L->ci = L->base_ci + current;
    L->end_ci = L->base_ci + newsize - 1;
}
