/*
 * Opens states on an allocator that counts live blocks and bytes, then reads the VM's own
 * structures to pin their sizes, colours and pointers. One helper describes the starting stack and
 * is applied to a fresh main thread, a new coroutine and a reset one, so the three must look
 * alike. The close callbacks are plain functions, so what they see is kept in variables at file
 * level, which have to be cleared before the close that fills them.
 */
#include "CountingAllocator.h"

#include "ldo.h"
#include "lgc.h"
#include "lmem.h"
#include "lualib.h"

#include <gtest/gtest.h>

#include <vector>

namespace
{

// The main thread and the shared state are allocated as one block.
constexpr size_t kStateBlockSize = sizeof(lua_State) + sizeof(global_State);

// Checks the stack and call info of a thread that has run nothing. Of the 45 slots, 40 lie below
// stack_last and 5 from there up are spare; slot 0 is the base call's function, so base and top
// start at slot 1 and the call's limit is slot 21.
void expectInitialStack(lua_State* L)
{
    EXPECT_EQ(L->size_ci, 8);
    EXPECT_EQ(L->ci, L->base_ci);
    EXPECT_EQ(L->end_ci, L->base_ci + 7);
    EXPECT_EQ(L->stacksize, 45);
    EXPECT_EQ(L->stack_last, L->stack + 40);
    EXPECT_EQ(L->ci->func, L->stack);
    EXPECT_EQ(L->ci->base, L->stack + 1);
    EXPECT_EQ(L->ci->top, L->ci->base + 20);
    EXPECT_EQ(L->ci->proto, nullptr);
    EXPECT_EQ(L->top, L->stack + 1);
    EXPECT_EQ(L->base, L->stack + 1);
    for (int i = 0; i < L->stacksize; i++)
        EXPECT_TRUE(ttisnil(L->stack + i)) << "slot " << i;
}

} // namespace

TEST(State, FreshStateIsOpenedAndClosesWithNothingLeft)
{
    CountingAllocator allocator;
    lua_State* L = allocator.newState();
    ASSERT_NE(L, nullptr);

    global_State* g = L->global;
    EXPECT_EQ(static_cast<void*>(g), static_cast<void*>(L + 1));
    EXPECT_EQ(g->mainthread, L);
    EXPECT_EQ(L->marked, 9);
    EXPECT_EQ(g->currentwhite, 9);
    EXPECT_GT(g->totalbytes, kStateBlockSize);
    EXPECT_EQ(g->GCthreshold, 4 * g->totalbytes);
    expectCategoriesSumToTotal(L);
    expectInitialStack(L);

    EXPECT_NE(L->globals, nullptr);
    EXPECT_EQ(g->registry.tt, LUA_TTABLE);
    EXPECT_NE(hvalue(&g->registry), L->globals);
    EXPECT_EQ(L->globals->lsizenode, 1);
    EXPECT_EQ(g->openupvalhead.u.open.next, &g->openupvalhead);
    EXPECT_EQ(g->nextprotoid, 1);

    // 13 distinct type names ("userdata" names two tags), 21 event names and the two fixed
    // messages: they outgrow the first 32 slots.
    EXPECT_EQ(g->strings.used, 36u);
    EXPECT_EQ(g->strings.slotcount, 64);
    EXPECT_STREQ(getstr(g->ttname[LUA_TVECTOR]), "vector");
    EXPECT_STREQ(getstr(g->tmname[20]), "__metatable");
    for (TString* name : g->tmname)
        EXPECT_TRUE(name->marked & (1 << FIXEDBIT));

    lua_close(L);
    EXPECT_EQ(allocator.liveBlocks, 0u);
}

TEST(State, EveryFailedAllocationWhileOpeningReturnsNullAndLeaksNothing)
{
    // Fails the first allocation, then the second, and so on until n passes the number that
    // opening makes and a state comes back. Each earlier round must give null with zero live
    // bytes, and the bound of 1000 ends the test if opening keeps failing.
    for (size_t n = 1;; n++)
    {
        SCOPED_TRACE(n);
        CountingAllocator allocator;
        allocator.failAllocation(n);
        lua_State* L = allocator.newState();
        if (L)
        {
            ASSERT_GT(n, 3u) << "opening allocates the state block, stacks, tables and strings";
            lua_close(L);
            break;
        }
        EXPECT_EQ(allocator.liveBytes, 0u);
        ASSERT_LT(n, 1000u);
    }
}

TEST(State, DefaultAllocatorOpensAndClosesAState)
{
    lua_State* L = luaL_newstate();
    ASSERT_NE(L, nullptr);
    EXPECT_EQ(L->global->allocud, nullptr);
    lua_close(L);
}

namespace
{

struct CloseRecord
{
    int calls = 0;
    bool objectsGone = false;
    size_t bytesLeft = 0;
};

CloseRecord closeRecord;

void recordClose(lua_State* L)
{
    closeRecord.calls++;
    // Taken while the close is under way: the object pages should be gone by now, and the bytes
    // still counted should be just the block that holds the main thread and the shared state.
    closeRecord.objectsGone = L->global->gcopages == nullptr;
    closeRecord.bytesLeft = L->global->totalbytes;
}

std::vector<lua_State*> freedThreads;

void recordThreadFree(lua_State* parent, lua_State* L)
{
    EXPECT_EQ(parent, nullptr);
    freedThreads.push_back(L);
}

} // namespace

TEST(State, ClosingThroughACoroutineClosesTheWholeStateThenCallsTheCloseCallback)
{
    CountingAllocator allocator;
    lua_State* L = allocator.newState();
    ASSERT_NE(L, nullptr);
    lua_State* co = luaE_newthread(L);

    closeRecord = CloseRecord();
    freedThreads.clear();
    L->global->ecb.close = recordClose;
    lua_callbacks(L)->threadhook = recordThreadFree;

    // Both co and L are gone after this call, so the checks below read just the recorded values.
    lua_close(co);

    EXPECT_EQ(closeRecord.calls, 1);
    EXPECT_TRUE(closeRecord.objectsGone);
    EXPECT_EQ(closeRecord.bytesLeft, kStateBlockSize);
    EXPECT_EQ(freedThreads, std::vector<lua_State*>{co});
}

TEST(State, NewThreadSharesTheStateAndIsChargedToTheActiveCategory)
{
    CountingAllocator allocator;
    lua_State* L = allocator.newState();
    ASSERT_NE(L, nullptr);
    L->singlestep = 1;
    L->activememcat = 3;

    lua_State* co = luaE_newthread(L);

    EXPECT_EQ(co->tt, LUA_TTHREAD);
    EXPECT_EQ(co->marked, luaC_white(L->global));
    EXPECT_EQ(co->memcat, 3);
    EXPECT_EQ(co->activememcat, 3);
    EXPECT_EQ(co->global, L->global);
    EXPECT_EQ(co->globals, L->globals);
    EXPECT_EQ(co->singlestep, 1);
    expectInitialStack(co);
    EXPECT_TRUE(lua_isthreadreset(co));
    // A thread's charge is its own struct plus 8 call infos and 45 slots, booked to category 3
    // because L had that one active.
    EXPECT_EQ(L->global->memcatbytes[3], sizeof(lua_State) + 8 * sizeof(CallInfo) + 45 * sizeof(lua_TValue));
    expectCategoriesSumToTotal(L);

    lua_close(L);
}

TEST(State, ResetReturnsAGrownThreadToItsInitialState)
{
    CountingAllocator allocator;
    lua_State* L = allocator.newState();
    ASSERT_NE(L, nullptr);
    lua_State* co = luaE_newthread(L);

    // Disturbs what a reset has to restore: both arrays are larger, ci and top have moved, a
    // string lies in a slot, and status and call depth are nonzero.
    luaD_reallocCI(co, 20);
    luaD_reallocstack(co, 200, 0);
    co->ci = co->base_ci + 3;
    co->top = co->stack + 150;
    setsvalue(co->stack + 100, L->global->ttname[0]);
    co->status = LUA_YIELD;
    co->ccalldepth = 4;
    EXPECT_FALSE(lua_isthreadreset(co));

    lua_resetthread(co);

    expectInitialStack(co);
    EXPECT_EQ(co->status, LUA_OK);
    EXPECT_EQ(co->ccalldepth, 0);
    EXPECT_TRUE(lua_isthreadreset(co));
    expectCategoriesSumToTotal(L);

    lua_close(L);
}

TEST(State, GrowingTheStackMovesEveryPointerIntoIt)
{
    CountingAllocator allocator;
    lua_State* L = allocator.newState();
    ASSERT_NE(L, nullptr);

    L->top = L->stack + 10;
    L->base_ci[0].top = L->stack + 21;
    luaD_growstack(L, 1);

    // Doubling 45 and adding the 5 spare slots gives 95, so stack_last is at 90 and slot 94 is the
    // last one, which must already be nil.
    EXPECT_EQ(L->stacksize, 2 * 45 + 5);
    EXPECT_EQ(L->stack_last, L->stack + 90);
    EXPECT_EQ(L->top, L->stack + 10);
    EXPECT_EQ(L->base, L->stack + 1);
    EXPECT_EQ(L->ci->func, L->stack);
    EXPECT_EQ(L->ci->top, L->stack + 21);
    EXPECT_TRUE(ttisnil(L->stack + 94));

    lua_close(L);
}

TEST(State, ClockNeverGoesBack)
{
    double last = lua_clock();
    for (int i = 0; i < 1000; i++)
    {
        double now = lua_clock();
        ASSERT_GE(now, last);
        last = now;
    }
    EXPECT_GT(last, 0.0);
}
