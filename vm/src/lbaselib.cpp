// The base library: the core functions every script finds in its globals.
#include "lualib.h"

#include "laux.h"
#include "ldo.h"
#include "lstate.h"

#include "Vorn/Common.h"

#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>

// Implements the global functions of scripts on the stack API: arguments arrive at slots 1 and up,
// and a function returns how many values on top are its results. luaopen_base fills the globals
// table, gives the pairs and ipairs closures their iterators as upvalues, and registers pcall and
// xpcall with continuations. Those two run the callee through luaL_pcallyieldable or
// protectedcall, depending on a flag. When the callee suspends they return -1, and the status and
// results are then for the continuation to arrange.
VORN_FASTFLAG(VornCustomYieldablePcalls)

static int luaB_print(lua_State* L)
{
    // Counted before the loop, because each conversion pushes a string. The string is written by
    // length, so zero bytes inside it are printed too.
    int n = lua_gettop(L);
    for (int i = 1; i <= n; i++)
    {
        size_t len;
        const char* s = luaL_tolstring(L, i, &len);
        if (i > 1)
            fwrite("\t", 1, 1, stdout);
        fwrite(s, 1, len, stdout);
        lua_pop(L, 1);
    }
    fwrite("\n", 1, 1, stdout);
    return 0;
}

// The digits of s in base, with white space around them; false when anything else is there.
static bool parseinbase(const char* s, size_t len, int base, double* n)
{
    char* end;
    unsigned long long value = strtoull(s, &end, base);
    if (end == s)
        return false;
    // The cast matters: isspace is undefined for negative values, which a plain char above 127 can
    // have.
    while (isspace(static_cast<unsigned char>(*end)))
        end++;
    // The scan must end at the string's real end, which also rejects text after an embedded zero.
    // In base 16 "ff " gives 255, while "fg" stops at the g and fails.
    if (end != s + len)
        return false;
    *n = double(value);
    return true;
}

static int luaB_tonumber(lua_State* L)
{
    int base = luaL_optinteger(L, 2, 10);
    if (base == 10)
    {
        int isnum;
        double n = lua_tonumberx(L, 1, &isnum);
        if (isnum)
        {
            lua_pushnumber(L, n);
            return 1;
        }
        // A value that does not convert gives nil, but a missing argument is an error.
        luaL_checkany(L, 1);
    }
    else
    {
        size_t len;
        const char* s = luaL_checklstring(L, 1, &len);
        // Checked before strtoull sees the base. A bad first argument is reported ahead of a bad
        // base.
        luaL_argcheck(L, 2 <= base && base <= 36, 2, "base out of range");
        double n;
        if (parseinbase(s, len, base, &n))
        {
            lua_pushnumber(L, n);
            return 1;
        }
    }
    lua_pushnil(L);
    return 1;
}

static int luaB_error(lua_State* L)
{
    // Read before lua_settop drops it.
    int level = luaL_optinteger(L, 2, 1);
    lua_settop(L, 1);
    // The position is added to strings and numbers; a table or other value is raised unchanged.
    // Level 0 turns the position off.
    if (lua_isstring(L, 1) && level > 0)
    {
        luaL_where(L, level);
        lua_pushvalue(L, 1);
        lua_concat(L, 2);
    }
    lua_error(L);
}

static int luaB_getmetatable(lua_State* L)
{
    luaL_checkany(L, 1);
    if (!lua_getmetatable(L, 1))
    {
        lua_pushnil(L);
        return 1;
    }
    // A protecting field stands in for the metatable.
    luaL_getmetafield(L, 1, "__metatable");
    // When the field is absent nothing was pushed and the metatable itself is on top; otherwise
    // the field is.
    return 1;
}

static int luaB_setmetatable(lua_State* L)
{
    int t = lua_type(L, 2);
    luaL_checktype(L, 1, LUA_TTABLE);
    // An absent second argument is not the same as nil here: removing a metatable takes an
    // explicit nil.
    luaL_argexpected(L, t == LUA_TNIL || t == LUA_TTABLE, 2, "nil or table");
    if (luaL_getmetafield(L, 1, "__metatable"))
        luaL_errorL(L, "cannot change a protected metatable");
    // Drops extra arguments so that the metatable is on top. lua_setmetatable pops it, which
    // leaves the table as the result.
    lua_settop(L, 2);
    lua_setmetatable(L, 1);
    return 1;
}

// Pushes the function argument 1 names: itself, or the function at that call level.
static void getfunc(lua_State* L, bool opt)
{
    if (lua_isfunction(L, 1))
    {
        lua_pushvalue(L, 1);
        return;
    }
    // Level 0 is the running library function and level 1 its caller, which is the default when
    // the argument is optional.
    int level = opt ? luaL_optinteger(L, 1, 1) : luaL_checkinteger(L, 1);
    luaL_argcheck(L, level >= 0, 1, "level must be non-negative");
    lua_Debug ar;
    // With "f", lua_getinfo pushes the function at that level, so both ways out of this function
    // leave one value.
    if (lua_getinfo(L, level, "f", &ar) == 0)
        luaL_argerrorL(L, 1, "invalid level");
    if (lua_isnil(L, -1))
        luaL_errorL(L, "no function environment for tail call at level %d", level);
}

// A table scripts can reach through these functions may be changed by them, so the
// interpreter's fast paths for untouched globals stop trusting it.
static int luaB_getfenv(lua_State* L)
{
    getfunc(L, true);
    // For a C function the globals table is given instead of an environment of its own.
    if (lua_iscfunction(L, -1))
        lua_pushvalue(L, LUA_GLOBALSINDEX);
    else
        lua_getfenv(L, -1);
    lua_setsafeenv(L, -1, 0);
    return 1;
}

static int luaB_setfenv(lua_State* L)
{
    luaL_checktype(L, 2, LUA_TTABLE);
    getfunc(L, false);
    lua_pushvalue(L, 2);
    lua_setsafeenv(L, -1, 0);
    // Level 0 sets the environment of the running thread. The thread is moved below the table,
    // because lua_setfenv takes the table from the top.
    if (lua_type(L, 1) == LUA_TNUMBER && lua_tonumber(L, 1) == 0)
    {
        lua_pushthread(L);
        lua_insert(L, -2);
        lua_setfenv(L, -2);
        return 0;
    }
    // The function lies below the table. C functions are refused before lua_setfenv is tried; on
    // success the table is popped and the function is the result.
    if (lua_iscfunction(L, -2) || lua_setfenv(L, -2) == 0)
        luaL_errorL(L, "'setfenv' cannot change environment of given object");
    return 1;
}

static int luaB_rawequal(lua_State* L)
{
    luaL_checkany(L, 1);
    luaL_checkany(L, 2);
    lua_pushboolean(L, lua_rawequal(L, 1, 2));
    return 1;
}

static int luaB_rawget(lua_State* L)
{
    luaL_checktype(L, 1, LUA_TTABLE);
    luaL_checkany(L, 2);
    // The key has to be on top, where lua_rawget replaces it with the value.
    lua_settop(L, 2);
    lua_rawget(L, 1);
    return 1;
}

static int luaB_rawset(lua_State* L)
{
    luaL_checktype(L, 1, LUA_TTABLE);
    luaL_checkany(L, 2);
    luaL_checkany(L, 3);
    // Leaves key and value on top for lua_rawset, which pops both, so the table is returned.
    lua_settop(L, 3);
    lua_rawset(L, 1);
    return 1;
}

static int luaB_rawlen(lua_State* L)
{
    int t = lua_type(L, 1);
    luaL_argcheck(L, t == LUA_TTABLE || t == LUA_TSTRING, 1, "table or string expected");
    lua_pushinteger(L, lua_objlen(L, 1));
    return 1;
}

static int luaB_gcinfo(lua_State* L)
{
    lua_pushinteger(L, lua_gc(L, LUA_GC_COUNT, 0));
    return 1;
}

static int luaB_type(lua_State* L)
{
    luaL_checkany(L, 1);
    lua_pushstring(L, lua_typename(L, lua_type(L, 1)));
    return 1;
}

static int luaB_typeof(lua_State* L)
{
    luaL_checkany(L, 1);
    // Unlike type, this asks luaL_typename, which names the value itself and not just its type
    // tag.
    lua_pushstring(L, luaL_typename(L, 1));
    return 1;
}

static int luaB_next(lua_State* L)
{
    luaL_checktype(L, 1, LUA_TTABLE);
    // Supplies nil for an omitted key, which starts the traversal at the first entry.
    lua_settop(L, 2);
    if (lua_next(L, 1))
        return 2;
    lua_pushnil(L);
    return 1;
}

static int luaB_pairs(lua_State* L)
{
    luaL_checktype(L, 1, LUA_TTABLE);
    // The iterator is taken from the closure's upvalue, so no new closure is made per loop and
    // replacing the global next has no effect on it.
    lua_pushvalue(L, lua_upvalueindex(1));
    lua_pushvalue(L, 1);
    lua_pushnil(L);
    return 3;
}

static int luaB_inext(lua_State* L)
{
    int i = luaL_checkinteger(L, 2);
    luaL_checktype(L, 1, LUA_TTABLE);
    i++;
    lua_pushinteger(L, i);
    lua_rawgeti(L, 1, i);
    // The first nil ends the loop by returning no values. For {10, 20} the calls give 1, 10, then
    // 2, 20, then nothing. The read is raw, so __index is not consulted.
    return lua_isnil(L, -1) ? 0 : 2;
}

static int luaB_ipairs(lua_State* L)
{
    luaL_checktype(L, 1, LUA_TTABLE);
    lua_pushvalue(L, lua_upvalueindex(1));
    lua_pushvalue(L, 1);
    lua_pushinteger(L, 0);
    return 3;
}

static int luaB_assert(lua_State* L)
{
    luaL_checkany(L, 1);
    // The message is passed through "%s", so percent signs in it are not taken as formats.
    if (!lua_toboolean(L, 1))
        luaL_errorL(L, "%s", luaL_optstring(L, 2, "assertion failed!"));
    // Nothing was pushed, so the arguments are returned as they came, the condition included.
    return lua_gettop(L);
}

static int luaB_select(lua_State* L)
{
    int n = lua_gettop(L);
    if (lua_type(L, 1) == LUA_TSTRING && *lua_tostring(L, 1) == '#')
    {
        lua_pushinteger(L, n - 1);
        return 1;
    }
    int i = luaL_checkinteger(L, 1);
    // n counts the selector too. For select(-1, a, b, c), n is 4 and i becomes 3, so n - i = 1
    // returns c; select(2, a, b, c) returns b and c. An i above n is cut to n and returns nothing.
    if (i < 0)
        i = n + i;
    else if (i > n)
        i = n;
    luaL_argcheck(L, 1 <= i, 1, "index out of range");
    return n - i;
}

static int luaB_tostring(lua_State* L)
{
    luaL_checkany(L, 1);
    luaL_tolstring(L, 1, nullptr);
    return 1;
}

static int luaB_newproxy(lua_State* L)
{
    int t = lua_type(L, 1);
    luaL_argexpected(L, t == LUA_TNOVALUE || t == LUA_TNIL || t == LUA_TBOOLEAN, 1, "nil or boolean");
    // Read before the userdata is created, which would itself take slot 1 when there is no
    // argument.
    bool withmetatable = lua_toboolean(L, 1);
    lua_newuserdatatagged(L, 0, LUA_UTAG_PROXY);
    if (withmetatable)
    {
        lua_createtable(L, 0, 0);
        lua_setmetatable(L, -2);
    }
    return 1;
}

// Runs the function at func with the values above it, protected, with the handler at slot
// handler (null: none); -1 when the call was suspended, else the status.
static int protectedcall(lua_State* L, StkId func, StkId handler)
{
    L->ci->flags |= LUA_CALLINFO_HANDLE;
    int status = luaL_pcallint(L, func, LUA_MULTRET, handler ? savestack(L, handler) : 0);
    if (status == LUA_OK && luaL_callsuspended(L))
        return -1;
    // The results may have filled the stack, and the callers push one more value for the status.
    lua_rawcheckstack(L, 1);
    return status;
}

// The status of the protected call goes in front of its results or its error value.
static int luaB_pcallcont(lua_State* L, int status)
{
    lua_rawcheckstack(L, 1);
    lua_pushboolean(L, status == LUA_OK);
    if (status != LUA_OK)
    {
        // On failure just the false and the error value on top are returned, whatever lies below
        // them.
        lua_insert(L, -2);
        return 2;
    }
    lua_insert(L, 1);
    return lua_gettop(L);
}

static int luaB_pcally(lua_State* L)
{
    luaL_checkany(L, 1);
    if (FFlag::VornCustomYieldablePcalls.value)
        return luaL_pcallyieldable(L, lua_gettop(L) - 1, LUA_MULTRET, 0);

    // The function sits in slot 1, so its results or its error value start there and the status is
    // put in front of them.
    int status = protectedcall(L, L->base, nullptr);
    if (status < 0)
        return -1;
    lua_pushboolean(L, status == LUA_OK);
    lua_insert(L, 1);
    return lua_gettop(L);
}

// Runs the handler at slot 1 on the error value, for an error raised after the callee yielded.
static void callhandler(lua_State* L, void*)
{
    // The two top values are a copy of the handler and the error value. The handler may not yield
    // here.
    luaD_callny(L, L->top - 2, 1);
}

static int luaB_xpcallcont(lua_State* L, int status)
{
    if (status == LUA_OK)
    {
        lua_pushboolean(L, 1);
        // Slot 1 holds the handler, which is no longer needed; the results follow it.
        lua_replace(L, 1);
        return lua_gettop(L);
    }
    lua_rawcheckstack(L, 3);
    lua_pushboolean(L, 0);
    if (FFlag::VornCustomYieldablePcalls.value)
    {
        // The protected call has passed the error through the handler already.
        lua_insert(L, -2);
        return 2;
    }
    lua_pushvalue(L, 1);
    // The stack is now error, false, handler, error. The handler's result replaces the last two,
    // which leaves false and that result to return.
    lua_pushvalue(L, -3);
    StkId errorslot = L->top - 2;
    int handlerstatus = luaD_pcall(L, callhandler, nullptr, savestack(L, errorslot), 0);
    // If the handler fails too, its error is replaced by one chosen from both statuses.
    if (handlerstatus != LUA_OK)
        luaD_seterrorobj(L, luaD_handlerfailure(status, handlerstatus), L->top - 1);
    return 2;
}

static int luaB_xpcally(lua_State* L)
{
    luaL_checktype(L, 2, LUA_TFUNCTION);
    // The handler goes to slot 1, below the function and its arguments.
    lua_pushvalue(L, 1);
    // For f, h, a the stack grows to f, h, a, f, h, and the two replacements turn it into h, f, a.
    // The function's type is not checked, so calling something uncallable fails inside the
    // protected call.
    lua_pushvalue(L, 2);
    lua_replace(L, 1);
    lua_replace(L, 2);
    if (FFlag::VornCustomYieldablePcalls.value)
        return luaL_pcallyieldable(L, lua_gettop(L) - 2, LUA_MULTRET, 1);

    int status = protectedcall(L, L->base + 1, L->base);
    if (status < 0)
        return -1;
    lua_pushboolean(L, status == LUA_OK);
    // The status takes the handler's slot, directly in front of the results.
    lua_replace(L, 1);
    return lua_gettop(L);
}

// The null entry ends the list for luaL_register. Functions that need an upvalue or a continuation
// are set separately in luaopen_base.
static const luaL_Reg base_funcs[] = {
    {"assert", luaB_assert},
    {"error", luaB_error},
    {"gcinfo", luaB_gcinfo},
    {"getfenv", luaB_getfenv},
    {"getmetatable", luaB_getmetatable},
    {"next", luaB_next},
    {"newproxy", luaB_newproxy},
    {"print", luaB_print},
    {"rawequal", luaB_rawequal},
    {"rawget", luaB_rawget},
    {"rawset", luaB_rawset},
    {"rawlen", luaB_rawlen},
    {"select", luaB_select},
    {"setfenv", luaB_setfenv},
    {"setmetatable", luaB_setmetatable},
    {"tonumber", luaB_tonumber},
    {"tostring", luaB_tostring},
    {"type", luaB_type},
    {"typeof", luaB_typeof},
    {nullptr, nullptr},
};

// Global name: a C closure of f whose one upvalue is a closure of iterator.
static void setiteratorfactory(lua_State* L, const char* name, lua_CFunction f, lua_CFunction iterator)
{
    // Expects the target table on top. lua_pushcclosure consumes the iterator as its upvalue, so
    // the table is at -2 for the store.
    lua_pushcfunction(L, iterator, nullptr);
    lua_pushcclosure(L, f, name, 1);
    lua_setfield(L, -2, name);
}

int luaopen_base(lua_State* L)
{
    // "_G" must exist before the registration: luaL_register looks the name up among the globals
    // and so finds the globals table itself, which it fills and leaves on top for the stores
    // below.
    lua_pushvalue(L, LUA_GLOBALSINDEX);
    lua_setglobal(L, "_G");
    luaL_register(L, "_G", base_funcs);

    lua_pushlstring(L, "Vorn", 4);
    lua_setglobal(L, "_VERSION");

    setiteratorfactory(L, "ipairs", luaB_ipairs, luaB_inext);
    setiteratorfactory(L, "pairs", luaB_pairs, luaB_next);

    // The last argument is the continuation, which finishes the call when the function returned -1
    // for a suspended callee.
    lua_pushcclosurek(L, luaB_pcally, "pcall", 0, luaB_pcallcont);
    lua_setfield(L, -2, "pcall");
    lua_pushcclosurek(L, luaB_xpcally, "xpcall", 0, luaB_xpcallcont);
    lua_setfield(L, -2, "xpcall");
    return 1;
}
