// The auxiliary library: argument checks with uniform messages, library registration and
// the text of values, all on top of the C API.
#include "lualib.h"

#include "lapi.h"
#include "laux.h"
#include "ldebug.h"
#include "ldo.h"
#include "lnumutils.h"
#include "lvm.h"

#include "Vorn/Common.h"

#include <stdio.h>
#include <string.h>

VORN_FASTFLAGVARIABLE(VornCustomYieldablePcalls)

// The name argument errors give the running function: its debug name, or for a method call
// dispatched through "__namecall" the method's name.
static const char* currfuncname(lua_State* L)
{
    if (L->ci == L->base_ci)
        return nullptr;
    Closure* cl = clvalue(L->ci->func);
    const char* debugname = cl->isC ? cl->c.debugname : nullptr;
    if (debugname && strcmp(debugname, "__namecall") == 0)
        return L->namecall ? getstr(L->namecall) : nullptr;
    return debugname;
}

void luaL_where(lua_State* L, int level)
{
    CallInfo* ci = L->ci - level;
    int line = level >= 0 && ci > L->base_ci ? luaG_currentline(ci) : -1;
    if (line > 0)
    {
        const Proto* p = clvalue(ci->func)->l.p;
        char chunk[LUA_IDSIZE];
        const char* name = luaO_chunkid(chunk, sizeof(chunk), getstr(p->source), p->source->len);
        lua_pushfstring(L, "%s:%d: ", name, line);
        return;
    }
    lua_pushlstring(L, "", 0);
}

void luaL_errorL(lua_State* L, const char* fmt, ...)
{
    va_list argp;
    va_start(argp, fmt);
    luaL_where(L, 1);
    lua_pushvfstring(L, fmt, argp);
    va_end(argp);
    lua_concat(L, 2);
    lua_error(L);
}

void luaL_argerrorL(lua_State* L, int narg, const char* extramsg)
{
    if (const char* fname = currfuncname(L))
        luaL_errorL(L, "invalid argument #%d to '%s' (%s)", narg, fname, extramsg);
    luaL_errorL(L, "invalid argument #%d (%s)", narg, extramsg);
}

void luaL_typeerrorL(lua_State* L, int narg, const char* tname)
{
    const char* fname = currfuncname(L);
    if (lua_isnone(L, narg))
    {
        if (fname)
            luaL_errorL(L, "missing argument #%d to '%s' (%s expected)", narg, fname, tname);
        luaL_errorL(L, "missing argument #%d (%s expected)", narg, tname);
    }
    const char* got = luaL_typename(L, narg);
    if (fname)
        luaL_errorL(L, "invalid argument #%d to '%s' (%s expected, got %s)", narg, fname, tname, got);
    luaL_errorL(L, "invalid argument #%d (%s expected, got %s)", narg, tname, got);
}

[[noreturn]] static void tag_error(lua_State* L, int narg, int tag)
{
    luaL_typeerrorL(L, narg, lua_typename(L, tag));
}

void luaL_checkany(lua_State* L, int narg)
{
    if (lua_isnone(L, narg))
        luaL_errorL(L, "missing argument #%d", narg);
}

void luaL_checktype(lua_State* L, int narg, int t)
{
    if (lua_type(L, narg) != t)
        tag_error(L, narg, t);
}

double luaL_checknumber(lua_State* L, int narg)
{
    int isnum;
    double d = lua_tonumberx(L, narg, &isnum);
    if (!isnum)
        tag_error(L, narg, LUA_TNUMBER);
    return d;
}

double luaL_optnumber(lua_State* L, int narg, double def)
{
    return lua_isnoneornil(L, narg) ? def : luaL_checknumber(L, narg);
}

int luaL_checkinteger(lua_State* L, int narg)
{
    int isnum;
    int d = lua_tointegerx(L, narg, &isnum);
    if (!isnum)
        tag_error(L, narg, LUA_TNUMBER);
    return d;
}

int luaL_optinteger(lua_State* L, int narg, int def)
{
    return lua_isnoneornil(L, narg) ? def : luaL_checkinteger(L, narg);
}

const char* luaL_checklstring(lua_State* L, int narg, size_t* len)
{
    const char* s = lua_tolstring(L, narg, len);
    if (!s)
        tag_error(L, narg, LUA_TSTRING);
    return s;
}

const char* luaL_optlstring(lua_State* L, int narg, const char* def, size_t* len)
{
    if (!lua_isnoneornil(L, narg))
        return luaL_checklstring(L, narg, len);
    if (len)
        *len = def ? strlen(def) : 0;
    return def;
}

void luaL_checkstack(lua_State* L, int sz, const char* msg)
{
    if (!lua_checkstack(L, sz))
        luaL_errorL(L, "stack overflow (%s)", msg);
}

int luaL_getmetafield(lua_State* L, int obj, const char* event)
{
    if (!lua_getmetatable(L, obj))
        return 0;
    lua_pushstring(L, event);
    lua_rawget(L, -2);
    if (lua_isnil(L, -1))
    {
        lua_pop(L, 2);
        return 0;
    }
    lua_remove(L, -2);
    return 1;
}

int luaL_callmeta(lua_State* L, int obj, const char* event)
{
    obj = lua_absindex(L, obj);
    if (!luaL_getmetafield(L, obj, event))
        return 0;
    lua_pushvalue(L, obj);
    lua_call(L, 1, 1);
    return 1;
}

const char* luaL_typename(lua_State* L, int idx)
{
    const lua_TValue* o = luaA_toobject(L, idx);
    return o ? luaT_objtypename(L, o) : "no value";
}

const char* luaL_findtable(lua_State* L, int idx, const char* fname, int szhint)
{
    lua_pushvalue(L, idx);
    for (;;)
    {
        const char* end = strchr(fname, '.');
        bool last = end == nullptr;
        if (last)
            end = fname + strlen(fname);
        lua_pushlstring(L, fname, size_t(end - fname));
        lua_rawget(L, -2);
        if (lua_isnil(L, -1))
        {
            lua_pop(L, 1);
            lua_createtable(L, 0, last ? szhint : 1);
            lua_pushlstring(L, fname, size_t(end - fname));
            lua_pushvalue(L, -2);
            lua_settable(L, -4);
        }
        else if (!lua_istable(L, -1))
        {
            lua_pop(L, 2);
            return fname;
        }
        lua_remove(L, -2);
        if (last)
            return nullptr;
        fname = end + 1;
    }
}

void luaL_register(lua_State* L, const char* libname, const luaL_Reg* l)
{
    if (libname)
    {
        int size = 0;
        for (const luaL_Reg* entry = l; entry->name; entry++)
            size++;
        luaL_findtable(L, LUA_REGISTRYINDEX, "_LOADED", 1);
        lua_getfield(L, -1, libname);
        if (!lua_istable(L, -1))
        {
            lua_pop(L, 1);
            if (luaL_findtable(L, LUA_GLOBALSINDEX, libname, size) != nullptr)
                luaL_errorL(L, "name conflict for module '%s'", libname);
            lua_pushvalue(L, -1);
            lua_setfield(L, -3, libname);
        }
        lua_remove(L, -2);
    }
    for (; l->name; l++)
    {
        lua_pushcclosurek(L, l->func, l->name, 0, nullptr);
        lua_setfield(L, -2, l->name);
    }
}

static void pushnumbertext(lua_State* L, double n)
{
    char buf[LUAI_MAXNUM2STR];
    char* end = luai_num2str(buf, n);
    lua_pushlstring(L, buf, size_t(end - buf));
}

static void pushvectortext(lua_State* L, const float* v)
{
    for (int i = 0; i < 3; i++)
    {
        if (i > 0)
            lua_pushlstring(L, ", ", 2);
        pushnumbertext(L, double(v[i]));
    }
    lua_concat(L, 5);
}

static void pushplaintext(lua_State* L, int idx)
{
    switch (lua_type(L, idx))
    {
    case LUA_TNIL:
        lua_pushlstring(L, "nil", 3);
        break;
    case LUA_TBOOLEAN:
        lua_pushstring(L, lua_toboolean(L, idx) ? "true" : "false");
        break;
    case LUA_TNUMBER:
        pushnumbertext(L, lua_tonumber(L, idx));
        break;
    case LUA_TINTEGER:
    {
        char buf[LUAI_MAXNUM2STR];
        char* end = luai_int2str(buf, lua_tointeger64(L, idx, nullptr));
        lua_pushlstring(L, buf, size_t(end - buf));
        break;
    }
    case LUA_TVECTOR:
        pushvectortext(L, lua_tovector(L, idx));
        break;
    case LUA_TSTRING:
        lua_pushvalue(L, idx);
        break;
    default:
    {
        char buf[128];
        uintptr_t encoded = lua_encodepointer(L, uintptr_t(lua_topointer(L, idx)));
        snprintf(buf, sizeof(buf), "%s: 0x%016llx", luaL_typename(L, idx), static_cast<unsigned long long>(encoded));
        lua_pushstring(L, buf);
        break;
    }
    }
}

const char* luaL_tolstring(lua_State* L, int idx, size_t* len)
{
    if (luaL_callmeta(L, idx, "__tostring"))
    {
        const char* s = lua_tolstring(L, -1, len);
        if (!s)
            luaL_errorL(L, "'__tostring' must return a string");
        return s;
    }
    pushplaintext(L, idx);
    return lua_tolstring(L, -1, len);
}

struct CallContext
{
    StkId func;
    int nresults;
};

static void runcallcontext(lua_State* L, void* ud)
{
    CallContext* c = static_cast<CallContext*>(ud);
    luaD_callint(L, c->func, c->nresults, lua_isyieldable(L) != 0);
}

int luaL_pcallint(lua_State* L, StkId func, int nresults, ptrdiff_t ef)
{
    CallContext c = {func, nresults};
    int status = luaD_pcall(L, runcallcontext, &c, savestack(L, func), ef);
    if (L->ci->top < L->top)
        L->ci->top = L->top;
    return status;
}

int luaL_pcallyieldable(lua_State* L, int nargs, int nresults, int errfunc)
{
    Closure* cl = clvalue(L->ci->func);
    // A C frame that handles errors keeps its handler's index where a Lua frame keeps its pc.
    L->ci->savedpc = reinterpret_cast<const uint32_t*>(intptr_t(errfunc));
    L->ci->flags |= LUA_CALLINFO_HANDLE;

    ptrdiff_t ef = errfunc == 0 ? 0 : savestack(L, L->base + (lua_absindex(L, errfunc) - 1));
    int status = luaL_pcallint(L, L->top - (nargs + 1), nresults, ef);
    if (status == LUA_OK && luaL_callsuspended(L))
        return -1;
    L->ci->flags &= ~LUA_CALLINFO_HANDLE;
    return cl->c.cont(L, status);
}
