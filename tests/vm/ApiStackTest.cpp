/*
 * Pins down how the C API addresses, moves and reserves stack slots. The tests count on L starting
 * with an empty stack: they push known numbers or strings, run an operation and read the slots
 * back, so a wrong shift or a lost value shows up as a different list. The later tests look at the
 * frame limit of 8000 slots, reaching it first through lua_checkstack and then, with VornAutoStack
 * on, through pushes that grow the stack by themselves.
 */
#include "ApiFixture.h"

#include "../common/ScopedFlag.h"

#include "lstate.h"

VORN_FASTFLAG(VornAutoStack)

namespace
{

using ApiStackTest = ApiTest;

void pushNumbers(lua_State* L, std::initializer_list<double> values)
{
    for (double v : values)
        lua_pushnumber(L, v);
}

// Lists the slots from bottom to top without changing them. Nil reads as 0, so callers avoid
// pushing a real 0.
std::vector<double> numbersOnStack(lua_State* L)
{
    std::vector<double> result;
    for (int i = 1; i <= lua_gettop(L); i++)
        result.push_back(lua_isnil(L, i) ? 0 : lua_tonumber(L, i));
    return result;
}

TEST_P(ApiStackTest, IndicesDesignateSlotsFromTheBaseOrTheTopOrNothing)
{
    pushNumbers(L, {10, 20, 30});
    struct Case
    {
        int idx;
        int type;
        double value;
        int absolute;
    };
    // With three values on the stack, -1 resolves to 3 and -3 to 1; positive and pseudo-indices
    // come back from lua_absindex unchanged, even 4, which lies past the top.
    const Case cases[] = {
        {1, LUA_TNUMBER, 10, 1},
        {3, LUA_TNUMBER, 30, 3},
        {4, LUA_TNOVALUE, 0, 4},
        {-1, LUA_TNUMBER, 30, 3},
        {-3, LUA_TNUMBER, 10, 1},
        {LUA_REGISTRYINDEX, LUA_TTABLE, 0, LUA_REGISTRYINDEX},
        {LUA_GLOBALSINDEX, LUA_TTABLE, 0, LUA_GLOBALSINDEX},
        {LUA_ENVIRONINDEX, LUA_TTABLE, 0, LUA_ENVIRONINDEX},
        // no function runs, so there are no upvalues
        {lua_upvalueindex(1), LUA_TNOVALUE, 0, lua_upvalueindex(1)},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.idx);
        EXPECT_EQ(lua_type(L, c.idx), c.type);
        EXPECT_EQ(lua_tonumber(L, c.idx), c.value);
        EXPECT_EQ(lua_absindex(L, c.idx), c.absolute);
    }
    EXPECT_STREQ(lua_typename(L, lua_type(L, 4)), "no value");
    // the first frame's environment is the globals table
    EXPECT_TRUE(lua_rawequal(L, LUA_ENVIRONINDEX, LUA_GLOBALSINDEX));
    EXPECT_FALSE(lua_rawequal(L, LUA_REGISTRYINDEX, LUA_GLOBALSINDEX));
}

int readsUpvalues(lua_State* L)
{
    // The closure holds two upvalues, so index 3 has no value. This type is pushed first and
    // becomes the caller's first result.
    lua_pushinteger(L, lua_type(L, lua_upvalueindex(3)));
    lua_pushvalue(L, lua_upvalueindex(1));
    lua_pushvalue(L, lua_upvalueindex(2));
    // a write through the pseudo-index changes the closure's own slot
    lua_pushstring(L, "changed");
    lua_replace(L, lua_upvalueindex(2));
    return 3;
}

TEST_P(ApiStackTest, UpvaluePseudoIndicesReadTheRunningClosureAndNothingBeyondItsCount)
{
    lua_pushstring(L, "a");
    lua_pushstring(L, "b");
    lua_pushcclosure(L, readsUpvalues, "readsUpvalues", 2);
    ASSERT_EQ(lua_gettop(L), 1);
    // The call consumes this copy. The original stays in slot 1 so its changed upvalue can be read
    // afterwards, and the results land in slots 2 to 4.
    lua_pushvalue(L, 1);
    lua_call(L, 0, 3);
    EXPECT_EQ(lua_tointeger(L, 2), LUA_TNOVALUE);
    EXPECT_EQ(textAt(3), "a");
    EXPECT_EQ(textAt(4), "b");
    EXPECT_STREQ(lua_getupvalue(L, 1, 2), "");
    EXPECT_EQ(textAt(-1), "changed");
}

TEST_P(ApiStackTest, SettopGrowsWithNilsAndShrinksFromTheTop)
{
    struct Case
    {
        int idx;
        std::vector<double> after; // 0 stands for nil
    };
    // A negative index names the new top: with three values, -2 leaves 3 - 2 + 1 = 2 of them and
    // -4 leaves none.
    const Case cases[] = {
        {-2, {1, 2}},
        {-1, {1, 2, 3}},
        {-4, {}},
        {5, {1, 2, 3, 0, 0}},
        {1, {1}},
        {0, {}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.idx);
        lua_settop(L, 0);
        pushNumbers(L, {1, 2, 3});
        lua_settop(L, c.idx);
        EXPECT_EQ(numbersOnStack(L), c.after);
    }
}

TEST_P(ApiStackTest, RemoveInsertAndReplaceMoveValues)
{
    struct Case
    {
        void (*op)(lua_State*, int);
        int idx;
        std::vector<double> after;
    };
    // From {1, 2, 3, 4}, lua_replace at 2 pops the 4 and writes it over the 2, giving {1, 4, 3}.
    const Case cases[] = {
        {lua_remove, 1, {2, 3, 4}},
        {lua_remove, -1, {1, 2, 3}},
        {lua_insert, 1, {4, 1, 2, 3}},
        {lua_insert, -1, {1, 2, 3, 4}},
        {lua_replace, 2, {1, 4, 3}},
        {lua_pushvalue, 2, {1, 2, 3, 4, 2}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.idx);
        lua_settop(L, 0);
        pushNumbers(L, {1, 2, 3, 4});
        c.op(L, c.idx);
        EXPECT_EQ(numbersOnStack(L), c.after);
    }
}

TEST_P(ApiStackTest, ReplacingTheGlobalsChangesWhatTheGlobalsIndexReads)
{
    lua_newtable(L);
    lua_pushvalue(L, -1);
    lua_replace(L, LUA_GLOBALSINDEX);
    EXPECT_TRUE(lua_rawequal(L, -1, LUA_GLOBALSINDEX));
    EXPECT_EQ(hvalue(L->top - 1), L->globals);
}

TEST_P(ApiStackTest, XmoveAndXpushCarryValuesBetweenThreads)
{
    lua_State* co = lua_newthread(L);
    pushNumbers(L, {1, 2, 3});
    lua_xmove(L, co, 2);
    EXPECT_EQ(lua_gettop(L), 2); // the thread and 1
    EXPECT_EQ(numbersOnStack(co), (std::vector<double>{2, 3}));
    lua_xpush(co, L, 1);
    EXPECT_EQ(lua_tonumber(L, -1), 2);
    EXPECT_EQ(lua_gettop(co), 2);
    lua_xmove(co, co, 1);
    EXPECT_EQ(lua_gettop(co), 2);
}

TEST_P(ApiStackTest, CheckstackRefusesPastTheFrameLimitAndRaisesTheFrameTopOtherwise)
{
    pushNumbers(L, {1, 2});
    // This pointer is compared only after a refused call; the successful call further down may
    // reallocate the stack and leave it stale.
    StkId oldtop = L->ci->top;
    EXPECT_EQ(lua_checkstack(L, 8001), 0);
    EXPECT_EQ(L->ci->top, oldtop);
    EXPECT_EQ(lua_checkstack(L, 7999), 0); // two slots are in use already
    EXPECT_EQ(lua_checkstack(L, 7998), 1);
    EXPECT_GE(L->ci->top, L->top + 7998);
    EXPECT_GE(L->stack_last - L->top, 7998);
    EXPECT_EQ(numbersOnStack(L), (std::vector<double>{1, 2}));
}

TEST_P(ApiStackTest, AutomaticExtensionCopiesAStackValueThatTheGrowthMoves)
{
    Vorn::ScopedFlag<bool> autoStack(FFlag::VornAutoStack, true);
    lua_pushnumber(L, 7);
    StkId stack = L->stack;
    // The push that triggers the growth copies from slot 1 of the array being moved, so its source
    // must be found again in the new array.
    while (L->stack == stack)
        lua_pushvalue(L, 1);
    EXPECT_EQ(lua_tonumber(L, -1), 7);
}

TEST_P(ApiStackTest, AutomaticExtensionStopsAtTheFrameLimit)
{
    Vorn::ScopedFlag<bool> autoStack(FFlag::VornAutoStack, true);
    int pushed = 0;
    int status = protectedRun([&](lua_State* L) {
        for (;;)
        {
            lua_pushnumber(L, pushed);
            // Counted after the push returns, so the push that raises the error is left out.
            pushed++;
        }
    });
    EXPECT_EQ(status, LUA_ERRRUN);
    EXPECT_EQ(textAt(-1), "stack overflow");
    // the running function's frame holds its argument too
    EXPECT_EQ(pushed, 7999);
    lua_settop(L, 0);

    EXPECT_EQ(protectedRun([](lua_State* L) { lua_settop(L, 8001); }), LUA_ERRRUN);
    EXPECT_EQ(textAt(-1), "stack overflow");
    lua_settop(L, 0);

    EXPECT_EQ(protectedRun([](lua_State* L) {
        lua_settop(L, 8000);
        EXPECT_TRUE(lua_isnil(L, 8000));
    }),
        LUA_OK);
}

API_TEST_MODES(ApiStackTest);

} // namespace
