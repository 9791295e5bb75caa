/*
 * Builds classes, makes their objects and registers the script functions that inspect them.
 * Members are numbered with the instance ones first: positions below instancecount are object
 * fields, and the rest up to membercount are slots in the class's own values. luaR_newclass lays
 * out names and nil static slots, which luaR_addclassmember then fills one at a time. Calling a
 * class reaches luaR_createobject through __call in its metatable.
 */
#include "lclass.h"

#include "ldebug.h"
#include "lfunc.h"
#include "lgc.h"
#include "lmem.h"
#include "ltable.h"
#include "ltm.h"
#include "lvm.h"
#include "lualib.h"

#include <string.h>

// Every count is raised only once its array exists, so a failed allocation leaves a class the
// collector can free.
VornClass* luaR_newclass(lua_State* L, TString* name, LuaTable* members, TString** names, unsigned instancecount, unsigned staticcount)
{
    VornClass* cls = gco2class(luaC_newobject(L, sizeof(VornClass), LUA_TCLASS));
    cls->graynext = nullptr;
    cls->name = name;
    cls->values = nullptr;
    cls->members = members;
    cls->names = nullptr;
    cls->metatable = nullptr;
    cls->instancemt = nullptr;
    cls->instancecount = 0;
    cls->membercount = 0;

    int membercount = int(instancecount + staticcount);
    cls->names = luaM_newarray(L, membercount, TString*, cls->memcat);
    for (int i = 0; i < membercount; i++)
        cls->names[i] = names[i];
    // Both counts stay equal until values exists, so luaR_freeclass would free zero static slots.
    // With 2 instance and 3 static members, instancecount is 5 here and drops to 2 below.
    cls->instancecount = membercount;
    cls->membercount = membercount;

    cls->values = luaM_newarray(L, staticcount, lua_TValue, cls->memcat);
    for (unsigned i = 0; i < staticcount; i++)
        setnilvalue(&cls->values[i]);
    cls->instancecount = int(instancecount);

    LuaTable* mt = luaH_new(L, 0, 1);
    cls->metatable = mt;
    Closure* constructor = luaF_newCclosure(L, 0, L->globals);
    constructor->c.f = luaR_createobject;
    constructor->c.debugname = "luaR_createobject";
    setclvalue(luaH_setstr(L, mt, L->global->tmname[TM_CALL]), constructor);
    mt->readonly = 1;
    return cls;
}

static void barrierobject(lua_State* L, VornObject* obj)
{
    // A black object is not scanned again in this cycle, so it goes back to gray before it can
    // hide a white value just stored.
    if (isblack(obj2gco(obj)))
        luaC_barrierback(L, obj2gco(obj), &obj->graynext);
}

// Fills the instance fields from an initializer value, through its __index.
static void initfields(lua_State* L, VornObject* obj, StkId init, StkId work)
{
    for (int i = 0; i < obj->count; i++)
    {
        lua_TValue key;
        setsvalue(&key, obj->cls->names[i]);
        luaV_gettable(L, init, &key, work);
        setobj(&obj->fields[i], work);
        // a metamethod may run the collector between two fields
        barrierobject(L, obj);
    }
}

int luaR_createobject(lua_State* L)
{
    luaL_checktype(L, 1, LUA_TCLASS);
    VornClass* cls = classvalue(L->base);
    int nargs = lua_gettop(L);
    if (nargs > 2)
        luaL_errorL(L, "wrong number of arguments for constructing a '%s'", getstr(cls->name));

    // The collector step comes before the allocation, while there is no unanchored object to lose.
    luaC_checkGC(L);
    lua_checkstack(L, 2);
    VornObject* obj = gco2obj(luaC_newobject(L, sizeobject(cls->instancecount), LUA_TOBJECT));
    obj->graynext = nullptr;
    obj->cls = cls;
    obj->count = cls->instancecount;
    // Fields must hold nil before a metamethod can run, since the collector may then scan the
    // object.
    for (int i = 0; i < obj->count; i++)
        setnilvalue(&obj->fields[i]);

    // The stack keeps the object alive while initfields runs; the slot above it is scratch space
    // for each value read.
    setobjvalue(L->top, obj);
    setnilvalue(L->top + 1);
    L->top += 2;
    if (nargs == 2)
        initfields(L, obj, L->base + 1, L->top - 1);
    L->top--;
    return 1;
}

// Strings in tmname are interned, so comparing addresses is enough; __tostring is matched by its
// text.
static bool namedlikemetamethod(const global_State* g, const TString* name)
{
    for (int event = 0; event < TM_N; event++)
        if (g->tmname[event] == name)
            return true;
    return strcmp(getstr(name), "__tostring") == 0;
}

static void objbarrier(lua_State* L, void* p, GCObject* v)
{
    if (isblack(obj2gco(p)) && iswhite(v))
        luaC_barrierf(L, obj2gco(p), v);
}

void luaR_addclassmember(lua_State* L, VornClass* cls, TString* name, lua_TValue* value)
{
    // bytecode from outside may name any constant; only a static member has a slot
    const lua_TValue* index = luaH_getstr(cls->members, name);
    // An unknown name becomes -1 and fails the range test, as instance positions do. With 2
    // instance and 3 static members, 2 to 4 pass, and position 3 lands in values[1].
    double position = ttisnumber(index) ? nvalue(index) : -1;
    if (!(position >= cls->instancecount && position < cls->membercount))
    {
        lua_TValue cv, key;
        setclassvalue(&cv, cls);
        setsvalue(&key, name);
        luaG_missingmembererror(L, &cv, &key);
    }

    setobj(&cls->values[int(position) - cls->instancecount], value);
    luaC_barrier(L, cls, value);

    if (!namedlikemetamethod(L->global, name))
        return;
    // Made with the first such member, so a class without metamethods keeps a null instancemt.
    if (!cls->instancemt)
    {
        cls->instancemt = luaH_new(L, 0, 1);
        objbarrier(L, cls, obj2gco(cls->instancemt));
    }
    setobj(luaH_setstr(L, cls->instancemt, name), value);
    luaC_barriert(L, cls->instancemt, value);
}

// The member table and both metatables are objects of their own, collected separately.
void luaR_freeclass(lua_State* L, VornClass* cls, lua_Page* page)
{
    luaM_freearray(L, cls->values, cls->membercount - cls->instancecount, lua_TValue, cls->memcat);
    luaM_freearray(L, cls->names, cls->membercount, TString*, cls->memcat);
    luaM_freegco(L, cls, sizeof(VornClass), cls->memcat, page);
}

void luaR_freeobject(lua_State* L, VornObject* obj, lua_Page* page)
{
    // The object's own count gives its size, without reading a class that may have died in the
    // same collection.
    luaM_freegco(L, obj, sizeobject(obj->count), obj->memcat, page);
}

// Only the exact class matches, by identity. A first argument that is no object gives false, while
// a second that is no class raises an error.
static int class_isinstance(lua_State* L)
{
    luaL_checktype(L, 2, LUA_TCLASS);
    const lua_TValue* value = L->base;
    lua_pushboolean(L, ttype(value) == LUA_TOBJECT && objvalue(value)->cls == classvalue(L->base + 1));
    return 1;
}

// Gives nil for anything but an object, even for a class; a missing argument is an error.
static int class_classof(lua_State* L)
{
    luaL_checkany(L, 1);
    const lua_TValue* value = L->base;
    if (ttype(value) == LUA_TOBJECT)
    {
        setclassvalue(L->top, objvalue(value)->cls);
        L->top++;
    }
    else
        lua_pushnil(L);
    return 1;
}

static const luaL_Reg classlib[] = {
    {"isinstance", class_isinstance},
    {"classof", class_classof},
    {nullptr, nullptr},
};

int luaopen_class(lua_State* L)
{
    luaL_register(L, "class", classlib);
    return 1;
}
