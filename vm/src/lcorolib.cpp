// The coroutine library: threads made from functions, resumed and yielded, wrapped as
// functions and closed. resume and the wrapped functions carry continuations, so that a
// break inside the resumed thread stops the resumer as well.
#include "lualib.h"

#include "ldo.h"
#include "lstate.h"

// Indexed by lua_costatus.
static const char* const statnames[] = {"running", "suspended", "normal", "dead", "dead"};

// What auxresume gives back instead of a result count.
static const int CO_STATUS_ERROR = -1;
static const int CO_STATUS_BREAK = -2;

static lua_State* threadargument(lua_State* L)
{
    lua_State* co = lua_tothread(L, 1);
    if (co == nullptr)
        luaL_typeerrorL(L, 1, "thread");
    return co;
}

static lua_State* wrappedthread(lua_State* L)
{
    return lua_tothread(L, lua_upvalueindex(1));
}

static int costatus(lua_State* L)
{
    lua_State* co = threadargument(L);
    lua_pushstring(L, statnames[lua_costatus(L, co)]);
    return 1;
}

// Room for n values on to, or the error with message raised in L. Only the frame's limit is
// reported so; failing to grow the stack stays the memory error it is.
static void reserveslots(lua_State* L, lua_State* to, int n, const char* message)
{
    if (n > LUAI_MAXCSTACK - lua_gettop(to))
        luaL_errorL(L, "%s", message);
    lua_rawcheckstack(to, n);
}

// Pushes resume's leading boolean when the caller wants it.
static void pushstatus(lua_State* L, bool withstatus, int ok)
{
    if (withstatus)
        lua_pushboolean(L, ok);
}

// Moves the n values co left above its base to L, after resume's true when the caller wants it:
// the boolean goes first, so nothing moves afterwards.
static int takeresults(lua_State* L, lua_State* co, int n, bool withstatus)
{
    if (n >= LUA_MINSTACK)
        reserveslots(L, L, n + 1, "too many results to resume");
    else if (withstatus)
        lua_rawcheckstack(L, n + 1);
    pushstatus(L, withstatus, 1);
    if (n > 0)
        lua_xmove(co, L, n);
    return n;
}

static int takeerror(lua_State* L, lua_State* co, bool withstatus)
{
    lua_rawcheckstack(L, 2);
    pushstatus(L, withstatus, 0);
    lua_xmove(co, L, 1);
    return CO_STATUS_ERROR;
}

// Resumes co with the top narg values of L: the count of results moved to L, or one of the
// two codes above with, for an error, the error value on L. With withstatus, resume's boolean
// lies below the results or the error value.
static int auxresume(lua_State* L, lua_State* co, int narg, bool withstatus)
{
    if (lua_status(co) != LUA_YIELD)
    {
        int status = lua_costatus(L, co);
        if (status != LUA_COSUS)
        {
            pushstatus(L, withstatus, 0);
            lua_pushfstring(L, "cannot resume %s coroutine", statnames[status]);
            return CO_STATUS_ERROR;
        }
    }

    if (narg > 0)
    {
        reserveslots(L, co, narg, "too many arguments to resume");
        lua_xmove(L, co, narg);
    }
    else if (lua_gettop(co) > LUAI_MAXCSTACK)
    {
        luaL_errorL(L, "too many arguments to resume");
    }

    co->singlestep = L->singlestep;
    int status = lua_resume(co, L, narg);
    if (status == LUA_OK || status == LUA_YIELD)
        return takeresults(L, co, lua_gettop(co), withstatus);
    if (status == LUA_BREAK)
        return CO_STATUS_BREAK;
    return takeerror(L, co, withstatus);
}

// The same after the resumer stopped at a break of co and continues: co may have run since.
static int auxresumecont(lua_State* L, lua_State* co, bool withstatus)
{
    if (lua_status(co) == LUA_OK || lua_status(co) == LUA_YIELD)
    {
        int n = lua_gettop(co);
        reserveslots(L, L, n + 1, "too many results to resume");
        pushstatus(L, withstatus, 1);
        lua_xmove(co, L, n);
        return n;
    }
    return takeerror(L, co, withstatus);
}

// co stopped at a break: the host hears of it, and the resumer stops too.
static int interruptthread(lua_State* L, lua_State* co)
{
    if (lua_Hook hook = lua_callbacks(L)->coroutinebreakhook)
        vorn_callhook(L, hook, co);
    return lua_break(L);
}

// resume's results: the boolean and the values after it, or false and the error value.
static int resumeresults(int r)
{
    return r < 0 ? 2 : r + 1;
}

static int coresumey(lua_State* L)
{
    lua_State* co = threadargument(L);
    int r = auxresume(L, co, lua_gettop(L) - 1, true);
    if (r == CO_STATUS_BREAK)
        return interruptthread(L, co);
    return resumeresults(r);
}

static int coresumecont(lua_State* L, int)
{
    lua_State* co = threadargument(L);
    if (lua_status(co) == LUA_BREAK)
        return interruptthread(L, co);
    return resumeresults(auxresumecont(L, co, true));
}

// A wrapped coroutine's error is raised again in the caller, a text with the caller's position.
static int wrapresults(lua_State* L, int r)
{
    if (r < 0)
    {
        if (lua_isstring(L, -1))
        {
            lua_rawcheckstack(L, 1);
            luaL_where(L, 1);
            lua_insert(L, -2);
            lua_concat(L, 2);
        }
        lua_error(L);
    }
    return r;
}

static int auxwrapy(lua_State* L)
{
    lua_State* co = wrappedthread(L);
    int r = auxresume(L, co, lua_gettop(L), false);
    if (r == CO_STATUS_BREAK)
        return interruptthread(L, co);
    return wrapresults(L, r);
}

static int auxwrapcont(lua_State* L, int)
{
    lua_State* co = wrappedthread(L);
    if (lua_status(co) == LUA_BREAK)
        return interruptthread(L, co);
    return wrapresults(L, auxresumecont(L, co, false));
}

static int cocreate(lua_State* L)
{
    luaL_checktype(L, 1, LUA_TFUNCTION);
    lua_State* co = lua_newthread(L);
    lua_xpush(L, co, 1);
    return 1;
}

static int corunning(lua_State* L)
{
    if (lua_pushthread(L))
        lua_pushnil(L);
    return 1;
}

static int cowrap(lua_State* L)
{
    cocreate(L);
    lua_pushcclosurek(L, auxwrapy, nullptr, 1, auxwrapcont);
    return 1;
}

static int coyield(lua_State* L)
{
    return lua_yield(L, lua_gettop(L));
}

static int coyieldable(lua_State* L)
{
    lua_pushboolean(L, lua_isyieldable(L));
    return 1;
}

static int coclose(lua_State* L)
{
    lua_State* co = threadargument(L);
    int status = lua_costatus(L, co);
    if (status != LUA_COSUS && status != LUA_COFIN && status != LUA_COERR)
        luaL_errorL(L, "cannot close %s coroutine", statnames[status]);

    int threadstatus = lua_status(co);
    if (threadstatus == LUA_OK || threadstatus == LUA_YIELD)
    {
        lua_resetthread(co);
        lua_pushboolean(L, 1);
        return 1;
    }

    lua_pushboolean(L, 0);
    if (threadstatus == LUA_ERRERR)
        lua_pushliteral(L, "error in error handling");
    else if (threadstatus == LUA_ERRMEM)
        lua_pushliteral(L, "not enough memory");
    else if (lua_gettop(co) > 0)
        lua_xmove(co, L, 1);
    lua_resetthread(co);
    return lua_gettop(L) - 1;
}

static const luaL_Reg co_funcs[] = {
    {"create", cocreate},
    {"running", corunning},
    {"status", costatus},
    {"wrap", cowrap},
    {"yield", coyield},
    {"isyieldable", coyieldable},
    {"close", coclose},
    {nullptr, nullptr},
};

int luaopen_coroutine(lua_State* L)
{
    luaL_register(L, "coroutine", co_funcs);
    lua_pushcclosurek(L, coresumey, "resume", 0, coresumecont);
    lua_setfield(L, -2, "resume");
    return 1;
}
