// Calling C functions in VM tests: closure records owned by the test (the collector never
// sees them), pushing values, and running code protected with the error value collected.
#pragma once

#include "CountingAllocator.h"

#include "ldo.h"
#include "lstring.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

inline void push(lua_State* T, Closure* cl)
{
    setclvalue(T->top, cl);
    T->top++;
}

inline void push(lua_State* T, double n)
{
    setnvalue(T->top, n);
    T->top++;
}

inline void push(lua_State* T, const char* s)
{
    setsvalue(T->top, luaS_new(T, s));
    T->top++;
}

inline std::string text(const lua_TValue* v)
{
    return ttisstring(v) ? std::string(getstr(tsvalue(v)), tsvalue(v)->len) : "<not a string>";
}

class CallFixture : public ::testing::Test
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

    Closure* cfunction(lua_CFunction f, lua_Continuation cont = nullptr)
    {
        closures.push_back(std::make_unique<Closure>());
        Closure* cl = closures.back().get();
        cl->tt = LUA_TFUNCTION;
        cl->isC = 1;
        cl->stacksize = LUA_MINSTACK;
        cl->c.f = f;
        cl->c.cont = cont;
        return cl;
    }

    // Runs body protected with an optional error handler at stack slot handler (null for none);
    // returns the status, the error value being at the top when it failed.
    int pcall(const std::function<void()>& body, StkId handler = nullptr)
    {
        ptrdiff_t oldtop = savestack(L, L->top);
        ptrdiff_t ef = handler ? savestack(L, handler) : 0;
        std::function<void()> run = body;
        return luaD_pcall(
            L, [](lua_State*, void* ud) { (*static_cast<std::function<void()>*>(ud))(); }, &run, oldtop, ef);
    }

    CountingAllocator allocator;
    lua_State* L = nullptr;

private:
    std::vector<std::unique_ptr<Closure>> closures;
};
