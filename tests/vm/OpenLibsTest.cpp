// Opening the standard libraries: which ones each flag setting opens, and where they land.
#include "CountingAllocator.h"

#include "../common/ScopedFlag.h"

#include "lualib.h"

#include <gtest/gtest.h>

#include <string>

VORN_FASTFLAG(VornIntegerLibrary)
VORN_FASTFLAG(DebugVornUserDefinedClassesRuntime)

namespace
{

// Reads the type of a global and pops it again, leaving the stack balanced. A global that was
// never set reads as "nil".
std::string globalType(lua_State* L, const char* name)
{
    lua_getfield(L, LUA_GLOBALSINDEX, name);
    std::string type = lua_typename(L, lua_type(L, -1));
    lua_pop(L, 1);
    return type;
}

TEST(OpenLibs, TheFlagsChooseTheIntegerAndClassLibraries)
{
    struct Case
    {
        bool integer;
        bool classes;
    };
    // Neither flag, then each one alone, so a library opened by the wrong flag shows up as a table
    // where nil is expected.
    for (Case c : {Case{false, false}, Case{true, false}, Case{false, true}})
    {
        SCOPED_TRACE(std::to_string(c.integer) + std::to_string(c.classes));
        // The flags must be set before luaL_openlibs, which is where the choice of libraries is
        // made. A new state per round keeps globals of an earlier round from being seen.
        Vorn::ScopedFlag<bool> integer(FFlag::VornIntegerLibrary, c.integer);
        Vorn::ScopedFlag<bool> classes(FFlag::DebugVornUserDefinedClassesRuntime, c.classes);
        CountingAllocator allocator;
        lua_State* L = allocator.newState();
        luaL_openlibs(L);
        // Opening the libraries must leave nothing behind on the caller's stack.
        EXPECT_EQ(lua_gettop(L), 0);

        for (const char* lib : {"coroutine", "table", "os", "string", "math", "debug", "utf8", "bit32", "buffer", "vector"})
            EXPECT_EQ(globalType(L, lib), "table") << lib;
        // the base library has the empty name: its functions are globals themselves
        for (const char* function : {"print", "pcall", "tostring", "unpack"})
            EXPECT_EQ(globalType(L, function), "function") << function;
        EXPECT_EQ(globalType(L, "integer"), c.integer ? "table" : "nil");
        EXPECT_EQ(globalType(L, "class"), c.classes ? "table" : "nil");
        lua_close(L);
    }
}

} // namespace
