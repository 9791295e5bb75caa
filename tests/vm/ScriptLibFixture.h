// Library tests: an open state with the base, coroutine and table libraries, on which
// snippets of script run and give back their results as text.
#pragma once

#include "ApiFixture.h"

#include <string>
#include <vector>

class ScriptLibTest : public ApiTest
{
protected:
    void SetUp() override
    {
        ApiTest::SetUp();
        for (lua_CFunction open : {luaopen_base, luaopen_coroutine, luaopen_table})
        {
            lua_pushcfunction(L, open, "open");
            lua_call(L, 0, 0);
        }
        lua_settop(L, 0);
    }

    // Runs source as a chunk: its results as text separated by spaces, or "error: " and the
    // error message.
    std::string eval(const std::string& source)
    {
        pushChunk(source);
        if (lua_pcall(L, 0, LUA_MULTRET, 0) != LUA_OK)
        {
            std::string message = "error: " + std::string(luaL_tolstring(L, -1, nullptr));
            lua_settop(L, 0);
            return message;
        }
        std::string results;
        for (int i = 1, n = lua_gettop(L); i <= n; i++)
        {
            if (i > 1)
                results += " ";
            results += luaL_tolstring(L, i, nullptr);
            lua_pop(L, 1);
        }
        lua_settop(L, 0);
        return results;
    }

    struct Case
    {
        const char* source;
        const char* expected;
    };

    void check(const std::vector<Case>& cases)
    {
        for (const Case& c : cases)
        {
            SCOPED_TRACE(c.source);
            EXPECT_EQ(eval(c.source), c.expected);
        }
    }
};
