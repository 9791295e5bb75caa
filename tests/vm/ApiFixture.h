// C API tests run on an open state whose closing must give back every byte.
#pragma once

#include "StateFixture.h"

#include "lualib.h"

#include "Vorn/Compiler.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

class ApiTest : public OpenState
{
protected:
    // The text of the value at idx without converting it in place.
    std::string textAt(int idx)
    {
        if (lua_type(L, idx) != LUA_TSTRING)
            return "<" + std::string(lua_typename(L, lua_type(L, idx))) + ">";
        size_t len;
        const char* s = lua_tolstring(L, idx, &len);
        return std::string(s, len);
    }

    // Compiles source with full debug information and pushes it as a function of chunk "test".
    void pushChunk(const std::string& source)
    {
        Vorn::CompileOptions options;
        options.debugLevel = 2;
        std::string blob = Vorn::compile(source, options);
        ASSERT_EQ(vorn_load(L, "=test", blob.data(), blob.size(), 0), 0) << textAt(-1);
    }

    // Runs body through lua_cpcall; gives back the status, with the error value on top after a failure.
    int protectedRun(const std::function<void(lua_State*)>& body)
    {
        return lua_cpcall(
            L,
            [](lua_State* L) {
                (*static_cast<const std::function<void(lua_State*)>*>(lua_tolightuserdata(L, 1)))(L);
                return 0;
            },
            const_cast<std::function<void(lua_State*)>*>(&body));
    }
};
