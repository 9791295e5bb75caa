#include "ldebug.h"

#include "ldo.h"
#include "lstring.h"

#include <stdarg.h>
#include <stdio.h>

int luaG_getline(const Proto* p, int pc)
{
    if (p->lineinfo == nullptr)
        return 0;
    return p->abslineinfo[pc >> p->linegaplog2] + p->lineinfo[pc];
}

// The saved pc points one past the running instruction.
static int currentpc(const CallInfo* ci, const Proto* p)
{
    if (ci->savedpc == nullptr || ci->savedpc == p->code)
        return 0;
    return int(ci->savedpc - p->code) - 1;
}

static bool runsluafunction(const CallInfo* ci)
{
    return ttisfunction(ci->func) && !clvalue(ci->func)->isC;
}

int luaG_currentline(const CallInfo* ci)
{
    if (!runsluafunction(ci))
        return -1;
    const Proto* p = clvalue(ci->func)->l.p;
    return luaG_getline(p, currentpc(ci, p));
}

void luaG_pusherror(lua_State* L, const char* message)
{
    luaD_checkstack(L, 1);

    CallInfo* ci = L->ci;
    if (!runsluafunction(ci))
    {
        setsvalue(L->top, luaS_new(L, message));
        L->top++;
        return;
    }

    const Proto* p = clvalue(ci->func)->l.p;
    char chunkbuf[LUA_IDSIZE];
    const char* chunk = luaO_chunkid(chunkbuf, sizeof(chunkbuf), getstr(p->source), p->source->len);

    // Room for the whole prefix: the message was cut before it, the prefixed text is not.
    char result[LUA_IDSIZE + 16 + LUA_ERRORBUFFER];
    int len = snprintf(result, sizeof(result), "%s:%d: %s", chunk, luaG_getline(p, currentpc(ci, p)), message);
    setsvalue(L->top, luaS_newlstr(L, result, size_t(len) < sizeof(result) ? size_t(len) : sizeof(result) - 1));
    L->top++;
}

void luaG_runerrorL(lua_State* L, const char* fmt, ...)
{
    char message[LUA_ERRORBUFFER];
    va_list argp;
    va_start(argp, fmt);
    vsnprintf(message, sizeof(message), fmt, argp);
    va_end(argp);

    luaG_pusherror(L, message);
    luaD_throw(L, LUA_ERRRUN);
}

void luaG_typeerrorL(lua_State* L, const lua_TValue* o, const char* operation)
{
    luaG_runerrorL(L, "attempt to %s a %s value", operation, luaT_objtypename(L, o));
}

void luaG_forerrorL(lua_State* L, const lua_TValue* o, const char* what)
{
    luaG_runerrorL(L, "invalid 'for' %s (number expected, got %s)", what, luaT_objtypename(L, o));
}

void luaG_concaterror(lua_State* L, const lua_TValue* p1, const lua_TValue* p2)
{
    luaG_runerrorL(L, "attempt to concatenate %s with %s", luaT_objtypename(L, p1), luaT_objtypename(L, p2));
}

void luaG_aritherror(lua_State* L, const lua_TValue* p1, const lua_TValue* p2, TMS op)
{
    const TString* t1 = luaT_objtypenamestr(L, p1);
    const TString* t2 = luaT_objtypenamestr(L, p2);
    const char* opname = luaT_eventname[op] + 2; // past the "__"

    if (t1 == t2)
        luaG_runerrorL(L, "attempt to perform arithmetic (%s) on %s", opname, getstr(t1));
    else
        luaG_runerrorL(L, "attempt to perform arithmetic (%s) on %s and %s", opname, getstr(t1), getstr(t2));
}

void luaG_ordererror(lua_State* L, const lua_TValue* p1, const lua_TValue* p2, TMS op)
{
    const char* opname = op == TM_LT ? "<" : op == TM_LE ? "<=" : "==";
    luaG_runerrorL(L, "attempt to compare %s %s %s", luaT_objtypename(L, p1), opname, luaT_objtypename(L, p2));
}

void luaG_indexerror(lua_State* L, const lua_TValue* p1, const lua_TValue* p2)
{
    if (ttisstring(p2) && tsvalue(p2)->len <= LUA_MAXKEYINMESSAGE)
        luaG_runerrorL(L, "attempt to index %s with '%s'", luaT_objtypename(L, p1), getstr(tsvalue(p2)));
    else
        luaG_runerrorL(L, "attempt to index %s with %s", luaT_objtypename(L, p1), luaT_objtypename(L, p2));
}

void luaG_missingmembererror(lua_State* L, const lua_TValue* p1, const lua_TValue* p2)
{
    if (ttisstring(p2))
        luaG_runerrorL(L, "this %s does not have a key named '%s'", luaT_objtypename(L, p1), getstr(tsvalue(p2)));
    else
        luaG_runerrorL(L, "cannot index %s with a %s", luaT_objtypename(L, p1), luaT_objtypename(L, p2));
}

void luaG_methoderror(lua_State* L, const lua_TValue* p1, const TString* p2)
{
    luaG_runerrorL(L, "attempt to call missing method '%s' of %s", getstr(p2), luaT_objtypename(L, p1));
}

void luaG_readonlyerror(lua_State* L)
{
    luaG_runerrorL(L, "attempt to modify a readonly table");
}
