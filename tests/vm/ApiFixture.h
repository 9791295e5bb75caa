// A state for C API tests on a counting allocator, so that closing it must give back every byte.
#pragma once

#include "CountingAllocator.h"

#include "lualib.h"

#include <gtest/gtest.h>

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

    CountingAllocator allocator;
    lua_State* L = nullptr;
};
