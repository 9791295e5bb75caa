// C API tests run on an open state whose closing must give back every byte.
#pragma once

#include "GcStress.h"
#include "HeapInvariants.h"
#include "StateFixture.h"

#include "lualib.h"

#include "Vorn/Compiler.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

// Each test runs twice: plainly, and with a collector step at every allocation check, where a
// store that misses its barrier leaves a black object pointing at a white one.
class ApiTest : public OpenState, public ::testing::WithParamInterface<bool>
{
protected:
    void SetUp() override
    {
        OpenState::SetUp();
        if (GetParam())
        {
            // Small steps, so that a cycle spans many API calls and their stores meet black objects.
            lua_gc(L, LUA_GC_SET_STEP_SIZE, 1);
            lua_gc(L, LUA_GC_SET_STEP_MUL, 10);
            stressCollector(L);
        }
    }

    void TearDown() override
    {
        if (GetParam())
        {
            expectColourInvariant(L);
            unstressCollector(L);
        }
        OpenState::TearDown();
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

    // Compiles source with full debug information and pushes it as a function of chunk "test".
    void pushChunk(const std::string& source)
    {
        Vorn::CompileOptions options;
        options.debugLevel = 2;
        pushChunk(source, options);
    }

    void pushChunk(const std::string& source, const Vorn::CompileOptions& options)
    {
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

inline std::string collectorModeName(const ::testing::TestParamInfo<bool>& info)
{
    return info.param ? "StepAtEveryCheck" : "Plain";
}

#define API_TEST_MODES(fixture) INSTANTIATE_TEST_SUITE_P(Collector, fixture, ::testing::Values(false, true), collectorModeName)
