// A fixture with an open state on a counting allocator; closing it must leave nothing behind.
#pragma once

#include "CountingAllocator.h"

#include <gtest/gtest.h>

class OpenState : public ::testing::Test
{
protected:
    void SetUp() override
    {
        L = allocator.newState();
        ASSERT_NE(L, nullptr);
        g = L->global;
    }

    void TearDown() override
    {
        expectCategoriesSumToTotal(L);
        lua_close(L);
    }

    CountingAllocator allocator;
    lua_State* L = nullptr;
    global_State* g = nullptr;
};
