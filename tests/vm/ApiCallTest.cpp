/*
 * Exercises the C API around calls and threads: how results are adjusted, how errors reach
 * handlers, and how a coroutine's status, upvalues and memory accounting look from the host. Small
 * C functions placed between the tests act as callees that return, raise or yield in a known way.
 * The tests check the stack height as well as the values, since a call that leaves one slot too
 * many or too few would shift what the host reads next.
 */
#include "ApiFixture.h"

#include "../common/ScopedFlag.h"

#include "lstate.h"

VORN_FASTFLAG(VornAutoStack)

namespace
{

using ApiCallTest = ApiTest;

int returnsArgumentsTwice(lua_State* L)
{
    // The count is taken before the loop, as each push raises the top. Arguments 1, 2 become the
    // four results 1, 2, 1, 2.
    int n = lua_gettop(L);
    for (int i = 1; i <= n; i++)
        lua_pushvalue(L, i);
    return 2 * n;
}

TEST_P(ApiCallTest, CallAndPcallLeaveTheWantedResults)
{
    struct Case
    {
        bool protectedCall;
        int nresults;
        int expectedTop;
    };
    // The callee gives four results: asking for 1 or 3 cuts them short, asking for 6 pads them
    // with nil, and LUA_MULTRET keeps the four.
    const Case cases[] = {
        {false, 1, 1},
        {false, LUA_MULTRET, 4},
        {true, 3, 3},
        {true, LUA_MULTRET, 4},
        {true, 6, 6},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.nresults);
        lua_settop(L, 0);
        lua_pushcfunction(L, returnsArgumentsTwice, "f");
        lua_pushnumber(L, 1);
        lua_pushnumber(L, 2);
        if (c.protectedCall)
            EXPECT_EQ(lua_pcall(L, 2, c.nresults, 0), LUA_OK);
        else
            lua_call(L, 2, c.nresults);
        EXPECT_EQ(lua_gettop(L), c.expectedTop);
        EXPECT_EQ(lua_tonumber(L, 1), 1);
        // Results can reach beyond the room the calling frame had, so the frame's limit must have
        // been raised along with the top.
        EXPECT_GE(L->ci->top, L->top);
    }
}

TEST_P(ApiCallTest, AutomaticExtensionMakesRoomForManyResults)
{
    Vorn::ScopedFlag<bool> autoStack(FFlag::VornAutoStack, true);
    lua_pushcfunction(
        L, [](lua_State*) { return 0; }, "f");
    // The callee returns nothing, so the 100 wanted results are nil padding, for which no room was
    // reserved beforehand.
    lua_call(L, 0, 100);
    EXPECT_EQ(lua_gettop(L), 100);
    EXPECT_GE(L->ci->top, L->top);
    EXPECT_TRUE(lua_isnil(L, 100));
}

int raisesWithHandlerInput(lua_State* L)
{
    lua_pushstring(L, "raw");
    lua_error(L);
}

// A message handler: it gets the error value at index 1, slides the prefix under it and joins the
// two. What it returns takes the place of the error value.
int decoratesError(lua_State* L)
{
    lua_pushstring(L, "handled: ");
    lua_insert(L, 1);
    lua_concat(L, 2);
    return 1;
}

TEST_P(ApiCallTest, PcallRunsTheHandlerAndCatchesTheError)
{
    lua_pushcfunction(L, decoratesError, "handler");
    lua_pushcfunction(L, raisesWithHandlerInput, "raises");
    // The last argument is the stack index of the handler. The failed call replaces the function
    // by one error value and leaves the handler where it was, hence a top of 2.
    EXPECT_EQ(lua_pcall(L, 0, 0, 1), LUA_ERRRUN);
    EXPECT_EQ(lua_gettop(L), 2);
    EXPECT_EQ(textAt(-1), "handled: raw");

    lua_pushcfunction(L, raisesWithHandlerInput, "raises");
    EXPECT_EQ(lua_pcall(L, 0, 0, 0), LUA_ERRRUN);
    EXPECT_EQ(textAt(-1), "raw");
}

TEST_P(ApiCallTest, CpcallPassesItsPointerAndReportsErrors)
{
    int marker = 0;
    EXPECT_EQ(lua_cpcall(
                  L,
                  [](lua_State* L) {
                      *static_cast<int*>(lua_touserdata(L, 1)) = lua_gettop(L) + 41;
                      return 0;
                  },
                  &marker),
        LUA_OK);
    EXPECT_EQ(marker, 42);
    EXPECT_EQ(lua_gettop(L), 0);

    EXPECT_EQ(lua_cpcall(L, raisesWithHandlerInput, nullptr), LUA_ERRRUN);
    EXPECT_EQ(textAt(-1), "raw");
}

int yieldsItsArgument(lua_State* L)
{
    return lua_yield(L, 1);
}

TEST_P(ApiCallTest, CostatusFollowsACoroutineThroughItsLife)
{
    EXPECT_EQ(lua_costatus(L, L), LUA_CORUN);

    lua_State* co = lua_newthread(L);
    // A thread with an empty stack has nothing to run and counts as finished; pushing a function
    // is enough to make it suspended.
    EXPECT_EQ(lua_costatus(L, co), LUA_COFIN);
    lua_pushcfunction(co, yieldsItsArgument, "yields");
    EXPECT_EQ(lua_costatus(L, co), LUA_COSUS);
    lua_pushnumber(co, 1);
    EXPECT_EQ(lua_resume(co, L, 1), LUA_YIELD);
    EXPECT_EQ(lua_costatus(L, co), LUA_COSUS);
    // A thread that asks about itself is reported as running, even though it has yielded.
    EXPECT_EQ(lua_costatus(co, co), LUA_CORUN);
    EXPECT_EQ(lua_resume(co, L, 0), LUA_OK);
    // Values left on the stack would make the thread look suspended, as if it still had a function
    // to start.
    lua_settop(co, 0);
    EXPECT_EQ(lua_costatus(L, co), LUA_COFIN);
    EXPECT_EQ(lua_status(co), LUA_OK);

    lua_State* failing = lua_newthread(L);
    lua_pushcfunction(failing, raisesWithHandlerInput, "raises");
    EXPECT_EQ(lua_resume(failing, L, 0), LUA_ERRRUN);
    EXPECT_EQ(lua_costatus(L, failing), LUA_COERR);
    EXPECT_EQ(lua_status(failing), LUA_ERRRUN);
    EXPECT_EQ(lua_mainthread(failing), L);
}

// The hook is a plain function pointer and cannot capture, so it hands its arguments to the test
// through these two.
lua_State* gHookParent = nullptr;
lua_State* gHookChild = nullptr;

TEST_P(ApiCallTest, NewThreadIsPushedAndReportedToTheHook)
{
    lua_callbacks(L)->threadhook = [](lua_State* parent, lua_State* child) {
        // Calls without a parent are passed over, so they cannot overwrite what the creation of
        // the thread recorded.
        if (parent)
        {
            gHookParent = parent;
            gHookChild = child;
        }
    };
    lua_State* co = lua_newthread(L);
    EXPECT_EQ(gHookParent, L);
    EXPECT_EQ(gHookChild, co);
    EXPECT_EQ(lua_tothread(L, -1), co);
    // lua_pushthread returns 1 for the main thread alone, so 0 is right for a coroutine.
    EXPECT_EQ(lua_pushthread(co), 0);

    int data = 0;
    lua_setthreaddata(co, &data);
    EXPECT_EQ(lua_getthreaddata(co), &data);
}

TEST_P(ApiCallTest, UpvalueAccessStopsAtTheCount)
{
    lua_pushstring(L, "a");
    lua_pushstring(L, "b");
    lua_pushcclosure(
        L, [](lua_State*) { return 0; }, "f", 2);
    // Sits at index 2 as a value that is no function, for the last check of the test.
    lua_pushnumber(L, 5);
    struct Case
    {
        int n;
        bool found;
    };
    const Case cases[] = {{0, false}, {-1, false}, {1, true}, {2, true}, {3, false}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.n);
        int top = lua_gettop(L);
        const char* name = lua_getupvalue(L, 1, c.n);
        EXPECT_EQ(name != nullptr, c.found);
        EXPECT_EQ(lua_gettop(L), top + (c.found ? 1 : 0));
        lua_settop(L, top);

        lua_pushstring(L, "new");
        name = lua_setupvalue(L, 1, c.n);
        EXPECT_EQ(name != nullptr, c.found);
        // lua_setupvalue pops the value only when it finds the upvalue; for a bad index such as 3
        // the string stays, one above the old top.
        EXPECT_EQ(lua_gettop(L), c.found ? top : top + 1);
        lua_settop(L, top);
    }
    lua_getupvalue(L, 1, 2);
    EXPECT_EQ(textAt(-1), "new");
    EXPECT_EQ(lua_getupvalue(L, 2, 1), nullptr);
}

TEST_P(ApiCallTest, MemoryIsChargedToTheActiveCategory)
{
    EXPECT_EQ(lua_totalbytes(L, -1), L->global->totalbytes);
    size_t before = lua_totalbytes(L, 7);
    // The category applies to what is allocated while it is set, so it goes back to 0 right after
    // the table is made.
    lua_setmemcat(L, 7);
    lua_createtable(L, 100, 0);
    lua_setmemcat(L, 0);
    EXPECT_GT(lua_totalbytes(L, 7), before);

    void* ud = nullptr;
    EXPECT_EQ(lua_getallocf(L, &ud), &CountingAllocator::alloc);
    EXPECT_EQ(ud, &allocator);
}

TEST_P(ApiCallTest, EncodedPointersAreStableAndHideTheAddress)
{
    uintptr_t p = reinterpret_cast<uintptr_t>(L);
    EXPECT_EQ(lua_encodepointer(L, p), lua_encodepointer(L, p));
    EXPECT_NE(lua_encodepointer(L, p), p);
    EXPECT_NE(lua_encodepointer(L, p), lua_encodepointer(L, p + 8));
}

} // namespace

namespace
{

TEST_P(ApiCallTest, LuaClosureUpvaluesHaveNamesAndClonesShareThem)
{
    pushChunk("local count, label = 1, 'x'\nlabel = label .. 'y'\nreturn function() count = count + 1 return count, label end");
    lua_call(L, 0, 1);
    ASSERT_TRUE(lua_isLfunction(L, 1));

    EXPECT_STREQ(lua_getupvalue(L, 1, 1), "count");
    EXPECT_EQ(lua_tonumber(L, -1), 1);
    EXPECT_STREQ(lua_getupvalue(L, 1, 2), "label");
    EXPECT_EQ(textAt(-1), "xy");
    EXPECT_EQ(lua_getupvalue(L, 1, 3), nullptr);
    lua_settop(L, 1);

    lua_pushnumber(L, 10);
    EXPECT_STREQ(lua_setupvalue(L, 1, 1), "count");
    EXPECT_EQ(lua_gettop(L), 1);
    lua_pushnumber(L, 0);
    EXPECT_EQ(lua_setupvalue(L, 1, 3), nullptr);
    EXPECT_EQ(lua_gettop(L), 2);
    lua_settop(L, 1);

    lua_clonefunction(L, 1);
    EXPECT_FALSE(lua_rawequal(L, 1, 2));
    lua_getfenv(L, 2);
    EXPECT_TRUE(lua_rawequal(L, -1, LUA_GLOBALSINDEX));
    lua_pop(L, 1);
    // The clone shares the variable rather than a copy of it: it starts from the 10 written
    // through the original and returns 11, and the original then returns 12.
    lua_call(L, 0, 1);
    EXPECT_EQ(lua_tonumber(L, -1), 11);
    lua_pushvalue(L, 1);
    lua_call(L, 0, 1);
    EXPECT_EQ(lua_tonumber(L, -1), 12);
}

// Gives the tests of both namespace blocks their two modes, since they belong to one suite.
API_TEST_MODES(ApiCallTest);

} // namespace
