// C API tests run on an open state whose closing must give back every byte.
#pragma once

#include "StateFixture.h"

#include "lualib.h"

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
