// The debug library on another thread than the caller's: the arguments shift by one, and the
// other thread's stack comes back as it was.
#include "ApiFixture.h"

#include <string>

namespace
{

int yieldHere(lua_State* L)
{
    return lua_yield(L, 0);
}

class DebugLibTest : public ApiTest
{
protected:
    void SetUp() override
    {
        ApiTest::SetUp();
        luaopen_base(L);
        luaopen_debug(L);
        lua_pushcfunction(L, yieldHere, "wait");
        lua_setglobal(L, "wait");
        lua_settop(L, 0);

        // A coroutine suspended in a named function called from its chunk.
        co = lua_newthread(L);
        lua_setglobal(L, "co");
        pushChunk("local function sleeper()\n"
                  "    wait()\n"
                  "end\n"
                  "sleeper()\n");
        lua_xmove(L, co, 1);
        ASSERT_EQ(lua_resume(co, L, 0), LUA_YIELD);
        cotop = lua_gettop(co);
    }

    // Runs source (which sees the coroutine as `co`) and gives what it returned or raised as text.
    std::string run(const std::string& source)
    {
        pushChunk(source);
        int status = lua_pcall(L, 0, 1, 0);
        std::string result = (status == LUA_OK ? "" : "error: ") + std::string(luaL_tolstring(L, -1, nullptr));
        lua_settop(L, 0);
        return result;
    }

    lua_State* co = nullptr;
    int cotop = 0;
};

TEST_P(DebugLibTest, AnotherThreadIsDescribedAndKeepsItsStack)
{
    struct Case
    {
        const char* source;
        const char* expected;
    };
    const Case cases[] = {
        {"local s, l, n = debug.info(co, 1, 'sln') return s .. ':' .. l .. ':' .. n", "test:2:sleeper"},
        {"local s, l, n = debug.info(co, 2, 'sln') return s .. ':' .. l .. ':[' .. n .. ']'", "test:4:[]"},
        {"return debug.info(co, 0, 's')", "[C]"},
        {"return select('#', debug.info(co, 3, 's'))", "0"},
        {"local f = debug.info(co, 0, 'f') return f == wait", "true"},
        {"local s, f = debug.info(co, 1, 'sf') return s .. ' ' .. debug.info(f, 'n')", "test sleeper"},
        {"return debug.info(co, 1, 'sq')", "error: test:1: invalid argument #3 to 'info' (invalid option)"},
        {"return debug.info(co, 1, 'fss')", "error: test:1: invalid argument #3 to 'info' (duplicate option)"},
        {"return debug.info(co, print, 's')", "error: test:1: invalid argument #2 to 'info' (function or level expected)"},
        {"return debug.info(co, -1, 's')", "error: test:1: invalid argument #2 to 'info' (level can't be negative)"},
        {"return debug.traceback(co)", "test:2 function sleeper\ntest:4\n"},
        {"return debug.traceback(co, 'stopped', 2)", "stopped\ntest:4\n"},
        {"return debug.traceback(co, 'm', -1)", "error: test:1: invalid argument #3 to 'traceback' (level can't be negative)"},
        // On the calling thread level 1, the default, is the caller of traceback.
        {"return debug.traceback('here')", "here\ntest:1\n"},
        {"return debug.traceback(nil, 0)", "test:1\n"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.source);
        EXPECT_EQ(run(c.source), c.expected);
        EXPECT_EQ(lua_gettop(co), cotop);
    }
}

API_TEST_MODES(DebugLibTest);

} // namespace
