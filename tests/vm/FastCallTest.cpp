// Fast calls in the interpreter: a builtin's fast function answers in place of the call, and a decline, an
// unrecognised call or an unsafe environment runs the ordinary call. The library functions here are stand-ins
// that answer "slow", so each script sees which path ran.
#include "CountingAllocator.h"

#include "lualib.h"

#include "Vorn/Compiler.h"

#include <gtest/gtest.h>

#include <string>

namespace
{

// Its one result differs from what the real functions would return, so a script can tell an
// ordinary call from a fast one by comparing.
int slowForTest(lua_State* L)
{
    lua_pushstring(L, "slow");
    return 1;
}

// Pairs of library and function name. Entries of the same library share one table, which the first
// of them creates.
const char* const kStandIns[][2] = {
    {"math", "floor"},
    {"math", "clamp"},
    {"math", "max"},
    {"math", "round"},
    {"bit32", "extract"},
    {"bit32", "band"},
    {"string", "byte"},
    {"table", "unpack"},
};

class FastCalls : public ::testing::Test
{
protected:
    void SetUp() override
    {
        L = allocator.newState();
        ASSERT_NE(L, nullptr);
        luaopen_base(L);
        for (const auto& standIn : kStandIns)
        {
            lua_getfield(L, LUA_GLOBALSINDEX, standIn[0]);
            // The copy is needed because lua_setfield pops the value it stores, and the table has
            // to stay on the stack to receive the function.
            if (lua_isnil(L, -1))
            {
                lua_pop(L, 1);
                lua_newtable(L);
                lua_pushvalue(L, -1);
                lua_setfield(L, LUA_GLOBALSINDEX, standIn[0]);
            }
            lua_pushcclosurek(L, slowForTest, standIn[1], 0, nullptr);
            lua_setfield(L, -2, standIn[1]);
            lua_pop(L, 1);
        }
        // Goes in after luaopen_base so that it replaces the select found there. The assert from
        // the base library stays real, since the scripts depend on it to fail.
        lua_pushcclosurek(L, slowForTest, "select", 0, nullptr);
        lua_setfield(L, LUA_GLOBALSINDEX, "select");
        // Marks the globals as safe, which allows the fast path. The second test clears this mark
        // and changes nothing else.
        lua_setsafeenv(L, LUA_GLOBALSINDEX, 1);
    }

    void TearDown() override
    {
        lua_close(L);
    }

    // "" when the script finished, else its error.
    std::string run(const std::string& source)
    {
        // Loading and running share one failure path: a bytecode that does not load and an assert
        // that fails both come back as text.
        std::string bytecode = Vorn::compile(source);
        if (vorn_load(L, "=script", bytecode.data(), bytecode.size(), 0) != 0 || lua_pcall(L, 0, 0, 0) != 0)
        {
            // The message is copied before lua_settop drops the string it points into.
            std::string message = lua_tostring(L, -1) ? lua_tostring(L, -1) : "(no message)";
            lua_settop(L, 0);
            return message;
        }
        return "";
    }

    CountingAllocator allocator;
    lua_State* L = nullptr;
};

struct FastCallCase
{
    const char* name;
    const char* source;
};

// Taking math.floor out of a table hides its name from the compiler, so that call is not
// recognised as a builtin. A string argument, reversed clamp bounds and a bit field past the word
// are recognised but declined. Asking string.byte('abc', 1, 3) for two results declines, because
// the range holds three; asking for three answers 97, 98, 99. For select, second(4) wants index 2
// of a single vararg and falls back.
const FastCallCase kCases[] = {
    {"one argument, recognised and not",
        "local x = 2.5 assert(math.floor(x) == 2) local f = ({math.floor})[1] assert(f(x) == 'slow')"
        " assert(math.floor('2') == 'slow')"},
    {"sign kept through the fast path", "local x = -0.4 local r = math.round(x) assert(r == 0 and 1 / r < 0)"},
    {"two arguments, one constant", "local a = 7 assert(math.max(a, 2) == 7) assert(math.max(a, 2, 9) == 9)"},
    {"three register arguments", "local x, lo, hi = 5, 1, 3 assert(math.clamp(x, lo, hi) == 3) assert(math.clamp(x, hi, lo) == 'slow')"},
    {"bit field with constant bounds", "local x = 0xF0 assert(bit32.extract(x, 4, 4) == 15) assert(bit32.band(x, 0x30) == 0x30)"},
    {"field past the word declines", "local x, f = 1, 2147483647 assert(bit32.extract(x, f, 1) == 'slow')"},
    {"all results of a fast call",
        "local t = {table.unpack({1, 2, 3})} assert(#t == 3 and t[1] == 1 and t[3] == 3)"
        " local function count(...) local c = select('#', ...) return c end"
        " assert(count(string.byte('abc', 2)) == 1) assert(count(table.unpack({1, nil, 3}, 1, 3)) == 3)"},
    {"a wanted count it cannot give",
        "local a, b = string.byte('abc', 1, 3) assert(a == 'slow' and b == nil)"
        " local p, q, r = string.byte('abc', 1, 3) assert(p == 97 and q == 98 and r == 99)"},
    {"varargs by index",
        "local function second(...) local v = select(2, ...) return v end assert(second(4, 5, 6) == 5)"
        " assert(second(4) == 'slow')"},
    {"assert as a statement", "local ok = true assert(ok) assert(assert(ok) == true)"},
};

TEST_F(FastCalls, TheFastPathAnswersAndEveryDeclineTakesTheOrdinaryCall)
{
    for (const FastCallCase& c : kCases)
        EXPECT_EQ(run(c.source), "") << c.name;
}

TEST_F(FastCalls, AnUnsafeEnvironmentAlwaysTakesTheOrdinaryCall)
{
    lua_setsafeenv(L, LUA_GLOBALSINDEX, 0);
    EXPECT_EQ(run("local x = 2.5 assert(math.floor(x) == 'slow') assert(math.clamp(x, 1, 2) == 'slow')"), "");
}

} // namespace
