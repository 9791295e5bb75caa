/*
 * Checks the helpers through which native code calls functions and allocates userdata. The call
 * tests build a callee and its arguments in the registers of a live frame, make the call, then
 * inspect the CallInfo, base and top it leaves. callFallback has three outcomes: a closure whose
 * Lua frame is ready to run, null once a C function has finished, or the callYielded marker. Where
 * a Lua result comes out, it is compared with the interpreter's.
 */
#include "HelperFrame.h"

#include "lgc.h"

#include <string>

using namespace Vorn;
using namespace Vorn::CodeGen;

namespace
{

// A Lua function with as many registers as a frame can have.
std::string functionWithManyLocals()
{
    // The parameter and x1 to x190 make 191 locals, so entering the function needs far more stack
    // than a fresh state has in use.
    std::string source = "return function(a) local x1";
    for (int i = 2; i <= 190; ++i)
        source += ", x" + std::to_string(i);
    return source + " = a return a end";
}

int returnSevenAndEight(lua_State* L)
{
    lua_pushnumber(L, 7);
    lua_pushnumber(L, 8);
    return 2;
}

int yieldAtOnce(lua_State* L)
{
    // The value of lua_yield has to be the function's own return value, as that is how the caller
    // learns of the yield.
    return lua_yield(L, 0);
}

} // namespace

TEST(RuntimeCallHelpers, ACallThatOutgrowsTheStackGetsItsFrameInTheNewOne)
{
    HelperState state(functionWithManyLocals());
    int stacksizeBefore = 0;
    PushArguments argument = [&](lua_State* L) {
        lua_pushnumber(L, 42);
        // Recorded after the push, so growth seen in the body happened while the frame was being
        // entered.
        stacksizeBefore = L->stacksize;
    };

    std::string result = state.runInFrame(argument, [&](HelperFrame& f) {
        lua_State* L = f.L;
        Closure* cl = clvalue(L->ci->func);
        ASSERT_GT(cl->stacksize, 100);
        EXPECT_GT(L->stacksize, stacksizeBefore);
        // These relations fail if the base, the function slot or the limit still points into the
        // stack from before the growth.
        EXPECT_EQ(L->base, L->ci->base);
        EXPECT_EQ(L->ci->base, L->ci->func + 1);
        // The 1 is the single argument: the limit is counted from the end of the arguments, not
        // from the base.
        EXPECT_EQ(L->ci->top, L->base + 1 + cl->stacksize);
        EXPECT_LE(L->ci->top, L->stack_last);
        EXPECT_EQ(L->ci->nresults, LUA_MULTRET);
        f.ret(f.reg(0), 1);
    });

    EXPECT_EQ(result, "42");
    EXPECT_EQ(result, state.interpret(argument));
}

TEST(RuntimeCallHelpers, ACFunctionsResultsMoveToItsSlotAsTheCallerWantsThem)
{
    const struct
    {
        int wanted;
        const char* results;
    } cases[] = {
        {LUA_MULTRET, "7 8"},
        {0, ""},
        {1, "7"},
        {3, "7 8 nil"},
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.wanted);
        HelperState state("return function() end");
        state.runInFrame(nullptr, [&](HelperFrame& f) {
            lua_State* L = f.L;
            CallInfo* caller = L->ci;
            // Kept as an offset, because a pointer into the stack would dangle if the call
            // reallocates it.
            ptrdiff_t callee = savestack(L, L->top);
            lua_pushcfunction(L, returnSevenAndEight, "returnSevenAndEight");

            Closure* cl = callProlog(L, L->top - 1, L->top, c.wanted);
            EXPECT_EQ(L->ci, caller + 1);
            EXPECT_EQ(L->ci->proto, nullptr);
            // The C function runs first, and the count it returns tells callEpilogC how many
            // values below the top are results.
            callEpilogC(L, c.wanted, cl->c.f(L));

            lua_TValue* slot = restorestack(L, callee);
            EXPECT_EQ(L->ci, caller);
            EXPECT_EQ(L->base, caller->base);
            // With LUA_MULTRET the top marks the end of the two results. With a fixed count it
            // goes back to the caller's limit, and the count alone says which slots hold results:
            // for 3 wanted, the slots read 7, 8 and nil.
            EXPECT_EQ(L->top, c.wanted == LUA_MULTRET ? slot + 2 : caller->top);
            int count = c.wanted == LUA_MULTRET ? 2 : c.wanted;
            std::string results;
            for (int i = 0; i < count; ++i)
                results += (i ? " " : "") + std::string(ttisnil(slot + i) ? "nil" : std::to_string(int(nvalue(slot + i))));
            EXPECT_EQ(results, c.results);
        });
    }
}

TEST(RuntimeCallHelpers, CallingAValueWithCallPutsTheMetamethodFirst)
{
    HelperState state("return function(t, x) return t(x) end");
    PushArguments arguments = [&](lua_State* L) {
        state.push("setmetatable({}, {__call = function(self, x) return type(self), x end})");
        lua_pushnumber(L, 9);
    };

    std::string result = state.runInFrame(arguments, [&](HelperFrame& f) {
        lua_State* L = f.L;
        // Registers 0 and 1 hold the parameters t and x, so the call is laid out from register 2:
        // the callee, then its argument.
        lua_TValue* callee = f.reg(2);
        setobj(callee, f.reg(0));
        setobj(callee + 1, f.reg(1));
        Closure* cl = callFallback(L, callee, callee + 2, LUA_MULTRET);
        ASSERT_NE(cl, nullptr);
        ASSERT_FALSE(cl->isC);
        EXPECT_EQ(clvalue(L->ci->func), cl);
        // The metamethod runs with the table and the argument after it.
        EXPECT_EQ(ttype(L->base), LUA_TTABLE);
        EXPECT_EQ(nvalue(L->base + 1), 9);
        // The saved position is the metamethod's first instruction, which is where runCallee makes
        // the interpreter start.
        EXPECT_EQ(L->ci->savedpc, cl->l.p->code);
        f.runCallee();
        // The call asked for LUA_MULTRET, so the top ends right after the two results.
        f.ret(L->top - 2, 2);
    });

    EXPECT_EQ(result, "table 9");
    EXPECT_EQ(result, state.interpret(arguments));
}

TEST(RuntimeCallHelpers, AFallbackCallOfALuaFunctionFillsMissingParametersWithNil)
{
    HelperState state("return function(f) return f(1) end");
    PushArguments callee = [&](lua_State*) { state.push("function(a, b, c) return a, b, c end"); };

    std::string result = state.runInFrame(callee, [&](HelperFrame& f) {
        lua_State* L = f.L;
        lua_TValue* ra = f.reg(1);
        setobj(ra, f.reg(0));
        setnvalue(ra + 1, 1);
        // Garbage where the missing parameters go.
        setnvalue(ra + 2, 99);
        setnvalue(ra + 3, 99);
        Closure* cl = callFallback(L, ra, ra + 2, LUA_MULTRET);
        ASSERT_NE(cl, nullptr);
        EXPECT_TRUE(ttisnil(L->base + 1));
        EXPECT_TRUE(ttisnil(L->base + 2));
        EXPECT_EQ(L->top, L->ci->top);
        // runCallee adds LUA_CALLINFO_RETURN to these flags, which makes vorn_execute come back to
        // the test instead of running on into the caller's frame.
        EXPECT_EQ(L->ci->flags, 0);
        f.runCallee();
        f.ret(L->top - 3, 3);
    });

    EXPECT_EQ(result, "1 nil nil");
    EXPECT_EQ(result, state.interpret(callee));
}

TEST(RuntimeCallHelpers, AFallbackCallOfACFunctionLeavesItsResults)
{
    HelperState state("return function() end");
    state.runInFrame(nullptr, [&](HelperFrame& f) {
        lua_State* L = f.L;
        ptrdiff_t callee = savestack(L, L->top);
        lua_pushcfunction(L, returnSevenAndEight, "returnSevenAndEight");
        CallInfo* caller = L->ci;
        // Null means that the C function has already run and its frame is gone, so there is
        // nothing left to execute.
        EXPECT_EQ(callFallback(L, L->top - 1, L->top, 2), nullptr);
        EXPECT_EQ(L->ci, caller);
        lua_TValue* ra = restorestack(L, callee);
        EXPECT_EQ(nvalue(ra), 7);
        EXPECT_EQ(nvalue(ra + 1), 8);
    });
}

TEST(RuntimeCallHelpers, AFallbackCallOfAYieldingCFunctionReturnsOneAndKeepsItsFrame)
{
    HelperState state("return function() end");
    lua_State* L = state.L;
    lua_State* co = lua_newthread(L);

    // The function below has to convert to a plain C function pointer and so cannot capture;
    // statics carry its findings out to the test.
    static Closure* result;
    static CallInfo* frame;
    static lua_TValue* callee;
    lua_pushcfunction(
        co,
        [](lua_State* co) -> int {
            // The current top is the slot that the next push fills with the function.
            callee = co->top;
            lua_pushcfunction(co, yieldAtOnce, "yieldAtOnce");
            result = callFallback(co, callee, callee + 1, 0);
            frame = co->ci;
            // Passes the yield on from this C function, so that lua_resume sees it.
            return -1;
        },
        "callsAYielder");

    EXPECT_EQ(lua_resume(co, L, 0), LUA_YIELD);
    EXPECT_EQ(result, callYielded());
    EXPECT_EQ(frame->func, callee);
    // The yielding function's frame is still the current one, since a later resume has to finish
    // the call from it.
    EXPECT_EQ(co->ci, frame);
}

TEST(RuntimeCallHelpers, UserdataGetsTheMetatableOfItsTag)
{
    HelperState state("return function() end");
    lua_State* L = state.L;
    lua_newtable(L);
    // Takes the table off the stack and makes it the metatable for tag 3; tag 4, used below, never
    // gets one.
    lua_setuserdatametatable(L, 3);

    Udata* tagged = newUserdata(L, 24, 3);
    EXPECT_EQ(tagged->len, 24);
    EXPECT_EQ(tagged->tag, 3);
    EXPECT_EQ(tagged->metatable, L->global->udatamt[3]);
    EXPECT_NE(tagged->metatable, nullptr);
    EXPECT_EQ(newUserdata(L, 8, 4)->metatable, nullptr);
    // Tags past the host range have no metatable table to read.
    EXPECT_EQ(newUserdata(L, 16, LUA_UTAG_PROXY)->metatable, nullptr);
}
