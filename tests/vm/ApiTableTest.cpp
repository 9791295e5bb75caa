/*
 * Exercises tables through the C API: iteration, raw and ordinary access, the readonly flag,
 * cloning, metatables, environments and references. The tests build a table and check returned
 * types, values and often the stack height, which shows whether a call popped or pushed what it
 * should. Inside protectedRun slot 1 holds the run's argument, so there the table sits in slot 2.
 * A few tests read LuaTable or lua_State fields directly to see state the API reports in another
 * form.
 */
#include "ApiFixture.h"

#include "lstate.h"
#include "lstring.h"
#include "ltable.h"

namespace
{

using ApiTableTest = ApiTest;

TEST_P(ApiTableTest, RawiterWalksTheArrayPartThenTheNodes)
{
    // Sized so that keys 1 and 2 go to the array part and "x" to a node; the cursor arithmetic
    // below depends on this split.
    lua_createtable(L, 2, 1);
    lua_pushnumber(L, 10);
    lua_rawseti(L, 1, 1);
    lua_pushnumber(L, 20);
    lua_rawseti(L, 1, 2);
    lua_pushnumber(L, 1);
    lua_rawsetfield(L, 1, "x");
    LuaTable* t = hvalue(L->base);
    ASSERT_EQ(t->sizearray, 2);
    // Where "x" lands depends on its hash, so its node number is looked up instead of assumed.
    int xnode = gval2slot(t, luaH_getstr(t, luaS_new(L, "x")));

    std::vector<std::pair<std::string, double>> seen;
    std::vector<int> cursors;
    // The returned cursor is fed back in. Array entries give their own index; node n gives 2 + n +
    // 1. Each successful step pushes a key and a value, and a negative result pushes nothing.
    for (int cursor = 0; (cursor = lua_rawiter(L, 1, cursor)) >= 0;)
    {
        cursors.push_back(cursor);
        std::string key = lua_type(L, -2) == LUA_TSTRING ? textAt(-2) : std::to_string(int(lua_tonumber(L, -2)));
        seen.push_back({key, lua_tonumber(L, -1)});
        lua_pop(L, 2);
    }
    EXPECT_EQ(seen, (std::vector<std::pair<std::string, double>>{{"1", 10}, {"2", 20}, {"x", 1}}));
    EXPECT_EQ(cursors, (std::vector<int>{1, 2, 2 + xnode + 1}));

    // This cursor is already past the last node, so iteration ends.
    EXPECT_EQ(lua_rawiter(L, 1, 2 + sizenode(t)), -1);
    EXPECT_EQ(lua_rawiter(L, 1, 1000), -1);
    EXPECT_EQ(lua_gettop(L), 1);
}

TEST_P(ApiTableTest, NextVisitsEveryEntryOnce)
{
    lua_newtable(L);
    for (int i = 1; i <= 5; i++)
    {
        lua_pushnumber(L, i * 10);
        lua_rawseti(L, 1, i);
        lua_pushnumber(L, i);
        // Keys run from "b" to "f", one per round, beside the number keys 1 to 5.
        lua_setfield(L, 1, std::string(1, char('a' + i)).c_str());
    }
    double sum = 0;
    int count = 0;
    lua_pushnil(L);
    while (lua_next(L, 1))
    {
        sum += lua_tonumber(L, -1);
        count++;
        // Drops the value and leaves the key, which the next lua_next call pops to find its place.
        lua_pop(L, 1);
    }
    EXPECT_EQ(count, 10);
    EXPECT_EQ(sum, 150 + 15);
    EXPECT_EQ(lua_gettop(L), 1);
}

TEST_P(ApiTableTest, EveryWriterRefusesAReadonlyTable)
{
    struct Case
    {
        const char* name;
        void (*write)(lua_State*);
    };
    const Case cases[] = {
        {"settable", [](lua_State* L) { lua_pushstring(L, "k"), lua_pushnumber(L, 1), lua_settable(L, 2); }},
        {"setfield", [](lua_State* L) { lua_pushnumber(L, 1), lua_setfield(L, 2, "k"); }},
        {"rawsetfield", [](lua_State* L) { lua_pushnumber(L, 1), lua_rawsetfield(L, 2, "k"); }},
        {"rawset", [](lua_State* L) { lua_pushstring(L, "k"), lua_pushnumber(L, 1), lua_rawset(L, 2); }},
        {"rawseti", [](lua_State* L) { lua_pushnumber(L, 1), lua_rawseti(L, 2, 1); }},
        {"rawsetptagged", [](lua_State* L) { lua_pushnumber(L, 1), lua_rawsetptagged(L, 2, L, 3); }},
        {"cleartable", [](lua_State* L) { lua_cleartable(L, 2); }},
        {"setmetatable", [](lua_State* L) { lua_newtable(L), lua_setmetatable(L, 2); }},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        int status = protectedRun([&](lua_State* L) {
            lua_newtable(L);
            lua_pushnumber(L, 5);
            lua_rawsetfield(L, 2, "k");
            // Set after "k" is stored, because raw writes are refused as well once the flag is on.
            lua_setreadonly(L, 2, 1);
            EXPECT_EQ(lua_getreadonly(L, 2), 1);
            c.write(L);
        });
        EXPECT_EQ(status, LUA_ERRRUN);
        EXPECT_EQ(textAt(-1), "attempt to modify a readonly table");
        lua_settop(L, 0);
    }

    lua_newtable(L);
    lua_pushnumber(L, 5);
    lua_rawsetfield(L, 1, "k");
    lua_setreadonly(L, 1, 1);
    EXPECT_EQ(lua_rawgetfield(L, 1, "k"), LUA_TNUMBER);
    EXPECT_EQ(lua_getfield(L, 1, "k"), LUA_TNUMBER);
    lua_setreadonly(L, 1, 0);
    lua_pushnumber(L, 6);
    lua_setfield(L, 1, "k");
    lua_rawgetfield(L, 1, "k");
    EXPECT_EQ(lua_tonumber(L, -1), 6);
}

TEST_P(ApiTableTest, RawReadsFindWhatRawWritesStored)
{
    int anchor = 0;
    lua_createtable(L, 0, 0);
    lua_pushstring(L, "v1");
    lua_rawsetptagged(L, 1, &anchor, 2);
    lua_pushstring(L, "key");
    lua_pushstring(L, "v2");
    lua_rawset(L, 1);

    EXPECT_EQ(lua_rawgetptagged(L, 1, &anchor, 2), LUA_TSTRING);
    EXPECT_EQ(textAt(-1), "v1");
    // The tag is part of the key: the same address with tag 3 is another, absent entry.
    EXPECT_EQ(lua_rawgetptagged(L, 1, &anchor, 3), LUA_TNIL);
    lua_pushstring(L, "key");
    EXPECT_EQ(lua_rawget(L, 1), LUA_TSTRING);
    EXPECT_EQ(textAt(-1), "v2");
    lua_pushstring(L, "key");
    EXPECT_EQ(lua_gettable(L, 1), LUA_TSTRING);
    EXPECT_EQ(lua_gettop(L), 5);
}

TEST_P(ApiTableTest, CloneCopiesEntriesAndMetatableAndClearKeepsTheTable)
{
    lua_newtable(L);
    lua_pushnumber(L, 1);
    lua_rawseti(L, 1, 1);
    lua_newtable(L);
    lua_setmetatable(L, 1);
    lua_clonetable(L, 1);
    EXPECT_FALSE(lua_rawequal(L, 1, 2));
    lua_rawgeti(L, 2, 1);
    EXPECT_EQ(lua_tonumber(L, -1), 1);
    lua_pop(L, 1);
    ASSERT_TRUE(lua_getmetatable(L, 1));
    ASSERT_TRUE(lua_getmetatable(L, 2));
    EXPECT_TRUE(lua_rawequal(L, -1, -2));
    lua_settop(L, 2);

    // Clearing the original must not reach the clone, which has its own entries but shares the
    // metatable.
    lua_cleartable(L, 1);
    EXPECT_EQ(lua_rawgeti(L, 1, 1), LUA_TNIL);
    EXPECT_EQ(lua_rawgeti(L, 2, 1), LUA_TNUMBER);
}

TEST_P(ApiTableTest, MetatablesOfTablesAndOfBasicTypes)
{
    lua_newtable(L);
    int top = lua_gettop(L);
    // Without a metatable nothing is pushed, so callers must test the result before popping.
    EXPECT_EQ(lua_getmetatable(L, 1), 0);
    EXPECT_EQ(lua_gettop(L), top);

    lua_newtable(L);
    EXPECT_EQ(lua_setmetatable(L, 1), 1);
    EXPECT_EQ(lua_getmetatable(L, 1), 1);
    lua_pop(L, 1);
    lua_pushnil(L);
    lua_setmetatable(L, 1);
    EXPECT_EQ(lua_getmetatable(L, 1), 0);

    // a number's metatable is shared by every number
    lua_pushnumber(L, 1);
    lua_newtable(L);
    lua_setmetatable(L, -2);
    lua_pushnumber(L, 2);
    EXPECT_EQ(lua_getmetatable(L, -1), 1);
    EXPECT_EQ(lua_getmetatable(L, -3), 1);
    EXPECT_TRUE(lua_rawequal(L, -1, -2));
    lua_pushnil(L);
    lua_setmetatable(L, -2);
}

TEST_P(ApiTableTest, EnvironmentsOfFunctionsAndThreads)
{
    lua_pushcfunction(
        L, [](lua_State*) { return 0; }, "f");
    lua_getfenv(L, 1);
    EXPECT_TRUE(lua_rawequal(L, -1, LUA_GLOBALSINDEX));
    lua_pop(L, 1);

    lua_newtable(L);
    EXPECT_EQ(lua_setfenv(L, 1), 1);
    lua_getfenv(L, 1);
    EXPECT_TRUE(lua_istable(L, -1));
    EXPECT_FALSE(lua_rawequal(L, -1, LUA_GLOBALSINDEX));
    lua_pop(L, 1);

    lua_State* co = lua_newthread(L);
    lua_newtable(L);
    EXPECT_EQ(lua_setfenv(L, 2), 1);
    lua_getfenv(L, 2);
    EXPECT_EQ(hvalue(L->top - 1), co->globals);
    lua_settop(L, 2);

    lua_pushstring(L, "s");
    lua_newtable(L);
    // A string has no environment: the call reports 0 but still pops the table, leaving three
    // values.
    EXPECT_EQ(lua_setfenv(L, 3), 0);
    EXPECT_EQ(lua_gettop(L), 3);
    lua_getfenv(L, 3);
    EXPECT_TRUE(lua_isnil(L, -1));
}

TEST_P(ApiTableTest, ReferencesReuseReleasedNumbers)
{
    lua_pushnil(L);
    EXPECT_EQ(lua_ref(L, -1), 0);
    lua_pushstring(L, "a");
    int a = lua_ref(L, -1);
    lua_pushstring(L, "b");
    int b = lua_ref(L, -1);
    EXPECT_GT(a, 0);
    EXPECT_NE(a, b);

    lua_unref(L, a);
    // Neither 0, the reference that nil gets, nor an unknown number may become reusable; otherwise
    // the next lua_ref could return something other than a.
    lua_unref(L, 0);
    lua_unref(L, 9999); // never handed out
    lua_pushstring(L, "c");
    EXPECT_EQ(lua_ref(L, -1), a);
    lua_getref(L, a);
    EXPECT_EQ(textAt(-1), "c");
    lua_getref(L, b);
    EXPECT_EQ(textAt(-1), "b");

    lua_pushstring(L, "d");
    int d = lua_ref(L, -1);
    EXPECT_NE(d, a);
    EXPECT_NE(d, b);
    // Failed lookups share this nil object, so a write through a missed lookup would have changed
    // it.
    EXPECT_TRUE(ttisnil(luaO_nilobject));
}

TEST_P(ApiTableTest, SafeenvFlagIsStoredOnTheTable)
{
    lua_newtable(L);
    // The 5 is stored as 1, so the flag holds just 0 or 1.
    lua_setsafeenv(L, 1, 5);
    EXPECT_EQ(hvalue(L->base)->safeenv, 1);
    lua_setsafeenv(L, 1, 0);
    EXPECT_EQ(hvalue(L->base)->safeenv, 0);
}

API_TEST_MODES(ApiTableTest);

} // namespace
