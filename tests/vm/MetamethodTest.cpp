/*
 * Checks how the VM finds metamethods and type names for values of different kinds. Tests build
 * metatables by hand with one field each, attach them to objects or to the basic metatables in the
 * global state, and query them through the luaT_ functions. Plain numbers stand in for handlers,
 * since a lookup returns the stored value without calling it and a number shows which metatable it
 * came from. Each test opens its own state and closes it at the end, so changes to the shared
 * basic metatables and name table do not carry over.
 */
#include "CountingAllocator.h"
#include "TestValues.h"

#include "lbuffer.h"
#include "lfunc.h"
#include "lgc.h"
#include "lstring.h"
#include "ltable.h"
#include "ltm.h"
#include "ludata.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace
{

lua_TValue string(lua_State* L, const char* s)
{
    lua_TValue v = {};
    setsvalue(&v, luaS_new(L, s));
    return v;
}

// The caller supplies the tag, which must match the real type of o, because readers of the value
// choose the object's layout by it.
lua_TValue collectable(void* o, int tag)
{
    lua_TValue v = {};
    setgcvalue(&v, o, tag);
    return v;
}

// Room for one hash entry is requested up front. The key is interned, so the string made here is
// the same object as the event name in g->tmname, and a lookup by that name finds it.
LuaTable* tableWith(lua_State* L, const char* key, const lua_TValue& value)
{
    LuaTable* t = luaH_new(L, 0, 1);
    *luaH_setstr(L, t, luaS_new(L, key)) = value;
    return t;
}

LuaTable* typedTable(lua_State* L, const char* type)
{
    return tableWith(L, "__type", string(L, type));
}

} // namespace

TEST(Metamethod, AnAbsentEventIsCachedOnlyForTheFirstEightEvents)
{
    CountingAllocator allocator;
    lua_State* L = allocator.newState();
    global_State* g = L->global;
    lua_TValue handler = number(5);
    LuaTable* mt = tableWith(L, "__index", handler);

    // False means only that absence is not yet known. The failed lookup that follows sets the
    // event's bit, and from then on the macro can answer without searching the table.
    EXPECT_FALSE(fasttmabsent(mt, TM_LEN));
    EXPECT_EQ(luaT_gettm(mt, TM_LEN, g->tmname[TM_LEN]), nullptr);
    EXPECT_EQ(mt->tmcache, 1 << TM_LEN);
    EXPECT_TRUE(fasttmabsent(mt, TM_LEN));

    // This event lies past the cached ones, so its failed lookup leaves tmcache as it was and each
    // later query has to search again.
    EXPECT_EQ(luaT_gettm(mt, TM_CONCAT, g->tmname[TM_CONCAT]), nullptr);
    EXPECT_EQ(mt->tmcache, 1 << TM_LEN);
    EXPECT_FALSE(fasttmabsent(mt, TM_CONCAT));

    const lua_TValue* found = luaT_gettm(mt, TM_INDEX, g->tmname[TM_INDEX]);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->value.n, 5);
    // A successful lookup records nothing either; the cache holds absences only.
    EXPECT_EQ(mt->tmcache, 1 << TM_LEN);
    lua_close(L);
}

TEST(Metamethod, StoringIntoAMetatableForgetsItsAbsentEvents)
{
    CountingAllocator allocator;
    lua_State* L = allocator.newState();
    global_State* g = L->global;
    LuaTable* mt = luaH_new(L, 0, 0);

    EXPECT_EQ(luaT_gettm(mt, TM_LEN, g->tmname[TM_LEN]), nullptr);
    EXPECT_TRUE(fasttmabsent(mt, TM_LEN));

    *luaH_setstr(L, mt, g->tmname[TM_LEN]) = number(7);
    // luaH_setstr hands out the slot before the value is written, so it is that call which clears
    // the cache. A bit left set would hide the handler just stored.
    EXPECT_FALSE(fasttmabsent(mt, TM_LEN));
    const lua_TValue* found = luaT_gettm(mt, TM_LEN, g->tmname[TM_LEN]);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->value.n, 7);

    // Any key stored through the generic path clears the cache too.
    EXPECT_EQ(luaT_gettm(mt, TM_EQ, g->tmname[TM_EQ]), nullptr);
    lua_TValue key = number(1);
    *luaH_set(L, mt, &key) = number(2);
    EXPECT_FALSE(fasttmabsent(mt, TM_EQ));
    lua_close(L);
}

TEST(Metamethod, EveryKindOfValueFindsItsMetatable)
{
    CountingAllocator allocator;
    lua_State* L = allocator.newState();
    global_State* g = L->global;

    LuaTable* table = luaH_new(L, 0, 0);
    // The five metatables answer with different numbers, so a lookup that goes to the wrong one is
    // told apart from a correct one.
    table->metatable = tableWith(L, "__len", number(1));
    Udata* u = luaU_newudata(L, 8, 0);
    u->metatable = tableWith(L, "__len", number(2));
    g->basicmt[LUA_TNUMBER] = tableWith(L, "__len", number(3));

    VornClass* cls = &luaC_newobject(L, sizeof(VornClass), LUA_TCLASS)->cls;
    cls->metatable = tableWith(L, "__len", number(4));
    cls->instancemt = tableWith(L, "__len", number(5));
    // The class is built without its usual constructor, so its pointers and counts are set by hand
    // to describe a class with no members before anything else reads them.
    cls->values = nullptr;
    cls->names = nullptr;
    cls->instancecount = cls->membercount = 0;
    VornClass* plain = &luaC_newobject(L, sizeof(VornClass), LUA_TCLASS)->cls;
    *plain = *cls;
    // The copy keeps the class's own metatable and loses only the one for instances. Its instance
    // must then find nothing, which shows that lookup does not fall back from instancemt to
    // metatable.
    plain->instancemt = nullptr;
    VornObject* obj = &luaC_newobject(L, sizeobject(0), LUA_TOBJECT)->obj;
    obj->cls = cls;
    obj->count = 0;
    VornObject* plainobj = &luaC_newobject(L, sizeobject(0), LUA_TOBJECT)->obj;
    plainobj->cls = plain;
    plainobj->count = 0;

    struct Case
    {
        const char* what;
        lua_TValue value;
        double expected; // 0: no metamethod
    };
    const Case cases[] = {
        {"table", collectable(table, LUA_TTABLE), 1},
        {"table without metatable", collectable(table->metatable, LUA_TTABLE), 0},
        {"userdata", collectable(u, LUA_TUSERDATA), 2},
        {"number", number(7), 3},
        {"boolean", boolean(0), 0},
        {"class", collectable(cls, LUA_TCLASS), 4},
        {"instance", collectable(obj, LUA_TOBJECT), 5},
        {"instance of a class without instance metatable", collectable(plainobj, LUA_TOBJECT), 0},
    };
    for (const Case& c : cases)
    {
        const lua_TValue* tm = luaT_gettmbyobj(L, &c.value, TM_LEN);
        if (c.expected == 0)
        {
            // luaT_gettmbyobj reports absence with the address of luaO_nilobject, whereas
            // luaT_gettm returns null, so callers must not mix the two checks. The same address
            // comes back when a metatable exists but lacks the event.
            EXPECT_EQ(tm, luaO_nilobject) << c.what;
        }
        else
        {
            ASSERT_EQ(ttype(tm), LUA_TNUMBER) << c.what;
            EXPECT_EQ(tm->value.n, c.expected) << c.what;
        }
    }
    EXPECT_EQ(luaT_gettmbyobj(L, &cases[0].value, TM_ADD), luaO_nilobject);
    lua_close(L);
}

TEST(Metamethod, TypeNamesFollowTagsHostNamesAndTypeFields)
{
    CountingAllocator allocator;
    lua_State* L = allocator.newState();
    global_State* g = L->global;

    static int anchor;
    auto light = [](int tag) { return lightuserdata(&anchor, tag); };
    auto userdata = [&](int tag, LuaTable* mt) {
        Udata* u = luaU_newudata(L, 4, tag);
        u->metatable = mt;
        return collectable(u, LUA_TUSERDATA);
    };
    Proto* p = luaF_newproto(L);

    // The value is made by a function so that it is built after the row's setup has run.
    struct Case
    {
        const char* expected;
        std::function<lua_TValue()> value;
        std::function<void()> setup;
    };
    // Rows run in order and a setup stays in force for the rows after it. Tag 3 must therefore be
    // tried before it is named "Handle", and the userdata rows rely on "Base" being installed and
    // later removed. The last row shows that a name given to numbers does not reach integers.
    const Case cases[] = {
        {"nil", [] { return lua_TValue{}; }, nullptr},
        {"boolean", [] { return boolean(1); }, nullptr},
        {"userdata", [&] { return light(3); }, nullptr},
        {"number", [] { return number(1); }, nullptr},
        {"integer", [] { return integer(1); }, nullptr},
        {"vector",
            [] {
                return lua_TValue{{nullptr}, 0, LUA_TVECTOR};
            },
            nullptr},
        {"string", [&] { return string(L, "s"); }, nullptr},
        {"table", [&] { return collectable(luaH_new(L, 0, 0), LUA_TTABLE); }, nullptr},
        {"function", [&] { return collectable(luaF_newLclosure(L, 0, L->globals, p), LUA_TFUNCTION); }, nullptr},
        {"userdata", [&] { return userdata(0, nullptr); }, nullptr},
        {"thread", [&] { return collectable(L, LUA_TTHREAD); }, nullptr},
        {"buffer", [&] { return collectable(luaB_newbuffer(L, 1), LUA_TBUFFER); }, nullptr},
        {"class",
            [] {
                // A null payload is enough here because the name comes from the tag alone;
                // following the pointer would crash.
                return lua_TValue{{nullptr}, 0, LUA_TCLASS};
            },
            nullptr},
        {"object",
            [] {
                return lua_TValue{{nullptr}, 0, LUA_TOBJECT};
            },
            nullptr},

        {"Handle", [&] { return light(3); }, [&] { g->lightuserdataname[3] = luaS_new(L, "Handle"); }},
        {"userdata", [&] { return light(4); }, nullptr},
        // Tags above the name table are never looked up.
        {"userdata", [&] { return light(200); }, nullptr},
        {"Light", [&] { return light(200); }, [&] { g->basicmt[LUA_TLIGHTUSERDATA] = typedTable(L, "Light"); }},

        {"Vec", [&] { return userdata(0, typedTable(L, "Vec")); }, nullptr},
        {"userdata", [&] { return userdata(0, tableWith(L, "__type", number(1))); }, nullptr},
        // A userdata with a metatable never falls back to the basic metatable.
        {"userdata", [&] { return userdata(0, tableWith(L, "__index", number(1))); }, [&] { g->basicmt[LUA_TUSERDATA] = typedTable(L, "Base"); }},
        {"Base", [&] { return userdata(0, nullptr); }, nullptr},
        // The base library's proxies ignore their own metatable's name.
        {"Base", [&] { return userdata(LUA_UTAG_PROXY, typedTable(L, "Proxy")); }, nullptr},
        {"userdata", [&] { return userdata(LUA_UTAG_PROXY, typedTable(L, "Proxy")); }, [&] { g->basicmt[LUA_TUSERDATA] = nullptr; }},

        {"Num", [] { return number(1); }, [&] { g->basicmt[LUA_TNUMBER] = typedTable(L, "Num"); }},
        {"integer", [] { return integer(1); }, nullptr},
    };
    for (const Case& c : cases)
    {
        if (c.setup)
            c.setup();
        lua_TValue v = c.value();
        // Both forms are checked against the same text: the C string and the VM string object.
        EXPECT_STREQ(luaT_objtypename(L, &v), c.expected);
        EXPECT_STREQ(getstr(luaT_objtypenamestr(L, &v)), c.expected);
    }
    lua_close(L);
}
