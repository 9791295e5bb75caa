/*
 * Stores a value into an object that the incremental collector has already marked black, through
 * one C API setter at a time, and checks that the value survives. A table of cases supplies how to
 * make the holder, store into it and read it back. The loop then runs a fixed order: push the
 * holder, blacken it, store, check the colours, collect fully and load. Storing before the holder
 * is black would pass without the write barrier ever being needed.
 */
#include "ApiFixture.h"

#include "lapi.h"
#include "lgc.h"

namespace
{

class ApiBarrierTest : public OpenState
{
protected:
    // Steps the collector until the object at idx has been marked black while marking goes on.
    void blacken(int idx)
    {
        GCObject* o = gcvalue(luaA_toobject(L, idx));
        lua_gc(L, LUA_GC_SET_STEP_SIZE, 1);
        lua_gc(L, LUA_GC_SET_STEP_MUL, 10);
        // Black matters only while marking still goes on, hence the two conditions; the tiny steps
        // keep one call from running past that phase. The cap of 100000 turns an object that never
        // qualifies into a failed assertion instead of a hang.
        for (int i = 0; i < 100000 && !(isblack(o) && keepinvariant(L->global)); i++)
            luaC_step(L, false);
        ASSERT_TRUE(isblack(o));
        ASSERT_TRUE(keepinvariant(L->global));
    }
};

struct Store
{
    const char* name;
    void (*pushHolder)(lua_State*);
    // Stores the fresh value on top into the holder at index 1, popping it.
    void (*store)(lua_State*);
    // Pushes what the holder at index 1 holds.
    void (*load)(lua_State*);
};

void pushTable(lua_State* L)
{
    lua_newtable(L);
}

void pushClosure(lua_State* L)
{
    lua_pushnil(L);
    lua_pushcclosure(
        L, [](lua_State*) { return 0; }, "f", 1);
}

void pushUserdata(lua_State* L)
{
    lua_newuserdatatagged(L, 4, 1);
}

// The fresh value goes into a new metatable, which is what the holder then stores.
void storeFreshMetatable(lua_State* L)
{
    // Dropping the string that the loop pushed leaves the holder alone on the stack at the end, as
    // the loop's check of the top requires.
    lua_pop(L, 1);
    lua_newtable(L);
    lua_pushstring(L, "fresh value");
    lua_setfield(L, -2, "__type");
    lua_setmetatable(L, 1);
}

void loadMetatableType(lua_State* L)
{
    lua_getmetatable(L, 1);
    lua_getfield(L, -1, "__type");
}

TEST_F(ApiBarrierTest, StoresIntoABlackObjectKeepTheNewValueAlive)
{
    const Store cases[] = {
        {"rawsetfield", pushTable, [](lua_State* L) { lua_rawsetfield(L, 1, "k"); }, [](lua_State* L) { lua_rawgetfield(L, 1, "k"); }},
        {"rawseti", pushTable, [](lua_State* L) { lua_rawseti(L, 1, 1); }, [](lua_State* L) { lua_rawgeti(L, 1, 1); }},
        {"rawsetptagged", pushTable, [](lua_State* L) { lua_rawsetptagged(L, 1, L, 1); }, [](lua_State* L) { lua_rawgetptagged(L, 1, L, 1); }},
        {"setfield", pushTable, [](lua_State* L) { lua_setfield(L, 1, "k"); }, [](lua_State* L) { lua_rawgetfield(L, 1, "k"); }},
        {"setupvalue", pushClosure, [](lua_State* L) { lua_setupvalue(L, 1, 1); }, [](lua_State* L) { lua_getupvalue(L, 1, 1); }},
        {"setmetatable of a table", pushTable, storeFreshMetatable, loadMetatableType},
        {"setmetatable of a userdata", pushUserdata, storeFreshMetatable, loadMetatableType},
        {"setfenv", pushClosure,
            [](lua_State* L) {
                lua_pop(L, 1);
                lua_newtable(L);
                lua_pushstring(L, "fresh value");
                lua_setfield(L, -2, "k");
                lua_setfenv(L, 1);
            },
            [](lua_State* L) {
                lua_getfenv(L, 1);
                lua_getfield(L, -1, "k");
            }},
    };
    for (const Store& c : cases)
    {
        SCOPED_TRACE(c.name);
        c.pushHolder(L);
        blacken(1);
        // Made after blacken, so that the string is new to the current marking when the black
        // holder receives it.
        lua_pushstring(L, "fresh value");
        c.store(L);
        ASSERT_EQ(lua_gettop(L), 1);
        expectColourInvariant(L);

        // The stack now has just the holder, so the string can outlive this collection only by
        // being reachable from it.
        luaC_fullgc(L);
        c.load(L);
        ASSERT_EQ(lua_type(L, -1), LUA_TSTRING);
        EXPECT_STREQ(lua_tostring(L, -1), "fresh value");
        lua_settop(L, 0);
        // Frees the holder and its string; strings are interned, so a survivor would be handed out
        // again as the next case's "fresh value".
        luaC_fullgc(L);
    }
}

} // namespace
