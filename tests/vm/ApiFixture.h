// A state for C API tests on a counting allocator, so that closing it must give back every byte.
#pragma once

#include "CountingAllocator.h"

#include "lualib.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

class ApiTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        L = allocator.newState();
        ASSERT_NE(L, nullptr);
    }

    void TearDown() override
    {
        lua_close(L);
    }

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

    CountingAllocator allocator;
    lua_State* L = nullptr;
};
