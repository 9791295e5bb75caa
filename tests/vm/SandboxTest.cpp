// The sandbox: shared globals and the tables in them become read-only; each sandboxed thread
// writes globals of its own.
#include "CountingAllocator.h"

#include "lualib.h"

#include "Vorn/Compiler.h"

#include <gtest/gtest.h>

#include <string>

namespace
{

// Opens a state with the standard libraries and one extra global table, lib, whose field value is
// 1. Each test calls luaL_sandbox itself, so lib already exists when the shared globals are
// frozen.
class Sandbox : public ::testing::Test
{
protected:
    void SetUp() override
    {
        L = allocator.newState();
        ASSERT_NE(L, nullptr);
        luaL_openlibs(L);
        lua_newtable(L);
        lua_pushnumber(L, 1);
        lua_setfield(L, -2, "value");
        lua_setfield(L, LUA_GLOBALSINDEX, "lib");
        lua_settop(L, 0);
    }

    void TearDown() override
    {
        // The state is closed here, while the allocator member that serves its memory still
        // exists.
        lua_close(L);
    }

    // "" when the script finished in thread T, else its error message.
    static std::string run(lua_State* T, const char* source)
    {
        // Loading and running share one error path, since both leave their message on top of the
        // stack. The message is copied into a std::string before the stack is cleared.
        std::string bytecode = Vorn::compile(source);
        if (vorn_load(T, "=script", bytecode.data(), bytecode.size(), 0) != 0 || lua_pcall(T, 0, 0, 0) != 0)
        {
            std::string message = lua_tostring(T, -1);
            lua_settop(T, 0);
            return message;
        }
        return "";
    }

    CountingAllocator allocator;
    lua_State* L = nullptr;
};

// Stores fail for an existing field, a new global, a library table and the string metatable's
// __index, while reads and string methods keep working.
TEST_F(Sandbox, SharedTablesBecomeReadOnly)
{
    luaL_sandbox(L);
    EXPECT_EQ(run(L, "lib.value = 2"), "script:1: attempt to modify a readonly table");
    EXPECT_EQ(run(L, "fresh = 1"), "script:1: attempt to modify a readonly table");
    EXPECT_EQ(run(L, "assert(lib.value == 1)"), "");
    EXPECT_EQ(run(L, "string.upper = nil"), "script:1: attempt to modify a readonly table");
    EXPECT_EQ(run(L, "getmetatable('').__index = {}"), "script:1: attempt to modify a readonly table");
    EXPECT_EQ(run(L, "assert(('x'):upper() == 'X')"), "");
    EXPECT_TRUE(lua_getreadonly(L, LUA_GLOBALSINDEX));
}

// Both threads stay on L's stack for the whole test, which keeps them from being collected between
// runs.
TEST_F(Sandbox, EachThreadWritesGlobalsOfItsOwn)
{
    luaL_sandbox(L);
    lua_State* first = lua_newthread(L);
    luaL_sandboxthread(first);
    lua_State* second = lua_newthread(L);
    luaL_sandboxthread(second);

    // The store goes to the thread's own globals, while lib is still found among the shared ones.
    EXPECT_EQ(run(first, "mine = 'first' assert(lib.value == 1)"), "");
    EXPECT_EQ(run(first, "assert(mine == 'first')"), "");
    EXPECT_EQ(run(second, "assert(mine == nil) mine = 'second'"), "");
    EXPECT_EQ(run(first, "assert(mine == 'first')"), "");
    // Having its own globals gives a thread no write access to the shared tables it can reach
    // through them.
    EXPECT_EQ(run(first, "lib.value = 3"), "script:1: attempt to modify a readonly table");
    EXPECT_EQ(run(L, "assert(mine == nil)"), "");
}

} // namespace
