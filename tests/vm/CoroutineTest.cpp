/*
 * Suspends and resumes C functions at the level of thread fields, checking status, ci, top and the
 * call depth after each switch. A test pushes a closure onto a coroutine's own stack, resumes it
 * from L, and pushes the values for the next resume onto that same stack. The C functions pass
 * what they see back through globals, and gInner names the function that the calling ones call.
 * The closing tests work on the main thread itself, with a break set by an error hook and a call
 * that yields.
 */
#include "CallFixture.h"

#include "ldebug.h"

namespace
{

class CoroutineTest : public CallFixture
{
protected:
    void SetUp() override
    {
        // Must come first, because the coroutine is created from the state that it opens.
        CallFixture::SetUp();
        co = luaE_newthread(L);
    }

    lua_State* co = nullptr;
};

// Starts at -1, which is neither answer, so a function that never ran cannot pass for one that saw
// 0 or 1.
int gYieldable = -1;

int returnsNothing(lua_State*)
{
    return 0;
}

int yieldsOne(lua_State* L)
{
    gYieldable = lua_isyieldable(L);
    push(L, "yielded");
    return lua_yield(L, 1);
}

TEST_F(CoroutineTest, YieldedCFunctionFinishesWithTheResumeArguments)
{
    push(co, cfunction(yieldsOne));
    EXPECT_EQ(lua_resume(co, L, 0), LUA_YIELD);
    EXPECT_EQ(gYieldable, 1);
    EXPECT_EQ(co->status, LUA_YIELD);
    ASSERT_EQ(co->top - co->base, 1);
    EXPECT_EQ(text(co->base), "yielded");
    EXPECT_EQ(co->ccalldepth, L->ccalldepth);
    EXPECT_EQ(co->isactive, 0);

    // Drops the yielded value, so that the resume arguments start at the base.
    co->top = co->base;
    push(co, 5.0);
    push(co, 6.0);
    // A C function without a continuation is not entered again: the arguments 5 and 6 become its
    // results and move down to the base frame.
    EXPECT_EQ(lua_resume(co, L, 2), LUA_OK);
    EXPECT_EQ(co->status, LUA_OK);
    EXPECT_EQ(co->ci, co->base_ci);
    ASSERT_EQ(co->top - co->base_ci->base, 2);
    EXPECT_EQ(nvalue(co->base_ci->base), 5.0);
    EXPECT_EQ(nvalue(co->base_ci->base + 1), 6.0);
}

Closure* gInner = nullptr;
std::string gContinuationSaw;
int gContinuationStatus = -1;

// Calls gInner through a yieldable call and suspends when it did; the continuation reports
// what it finds on top and returns it as its one result.
int callsInner(lua_State* L)
{
    push(L, gInner);
    luaD_callint(L, L->top - 1, LUA_MULTRET, false);
    // luaD_callint returns normally even when the callee has yielded, so the status is what tells
    // the two apart; a negative result passes the suspension on.
    return L->status == LUA_YIELD ? -1 : 0;
}

int callsInnerCatching(lua_State* L)
{
    // Marks this frame as one that catches errors. It has to be set before the call, since the
    // function does not run again after the yield.
    L->ci->flags |= LUA_CALLINFO_HANDLE;
    return callsInner(L);
}

int continuation(lua_State* L, int status)
{
    gContinuationStatus = status;
    gContinuationSaw = text(L->top - 1);
    push(L, ("continued after " + gContinuationSaw).c_str());
    return 1;
}

TEST_F(CoroutineTest, ContinuationRunsWhenTheCallItMadeResumes)
{
    gInner = cfunction(yieldsOne);
    push(co, cfunction(callsInner, continuation));
    EXPECT_EQ(lua_resume(co, L, 0), LUA_YIELD);
    EXPECT_EQ(gYieldable, 1);

    co->top = co->base;
    push(co, "resumed");
    EXPECT_EQ(lua_resume(co, L, 1), LUA_OK);
    EXPECT_EQ(gContinuationStatus, LUA_OK);
    // The resume argument becomes the result of the inner function, and the continuation finds it
    // on top.
    EXPECT_EQ(gContinuationSaw, "resumed");
    EXPECT_EQ(co->ci, co->base_ci);
    EXPECT_EQ(text(co->top - 1), "continued after resumed");
}

TEST_F(CoroutineTest, ResumingWithAnErrorReachesTheCatchingContinuation)
{
    gInner = cfunction(yieldsOne);
    push(co, cfunction(callsInnerCatching, continuation));
    EXPECT_EQ(lua_resume(co, L, 0), LUA_YIELD);

    push(co, "thrown in");
    // The error is taken from the top of the coroutine, above the value still there from the
    // yield. The continuation handles it, so the resume as a whole succeeds.
    EXPECT_EQ(lua_resumeerror(co, L), LUA_OK);
    EXPECT_EQ(gContinuationStatus, LUA_ERRRUN);
    EXPECT_EQ(gContinuationSaw, "thrown in");
    EXPECT_EQ(co->ci, co->base_ci);
    EXPECT_EQ(co->status, LUA_OK);
    EXPECT_EQ(text(co->top - 1), "continued after thrown in");
}

TEST_F(CoroutineTest, ResumingWithAnErrorAndNoCatchingFrameKillsTheCoroutine)
{
    push(co, cfunction(yieldsOne));
    EXPECT_EQ(lua_resume(co, L, 0), LUA_YIELD);
    push(co, "fatal");
    EXPECT_EQ(lua_resumeerror(co, L), LUA_ERRRUN);
    EXPECT_EQ(co->status, LUA_ERRRUN);
    EXPECT_EQ(text(co->top - 1), "fatal");

    // A dead coroutine is not suspended.
    push(co, 1.0);
    EXPECT_EQ(lua_resume(co, L, 1), LUA_ERRRUN);
    EXPECT_EQ(text(co->top - 1), "cannot resume non-suspended coroutine");
}

int suspendsThroughPlainCall(lua_State* L)
{
    push(L, gInner);
    // A plain luaD_call cannot be left and entered again, so a yield or break inside it must be
    // refused; gYieldable shows that the inner function could have known beforehand.
    luaD_call(L, L->top - 1, 0);
    return 0;
}

int breaksOff(lua_State* L)
{
    gYieldable = lua_isyieldable(L);
    return lua_break(L);
}

TEST_F(CoroutineTest, SuspendingAcrossAPlainCallFromCIsAnError)
{
    const struct
    {
        lua_CFunction inner;
        const char* message;
    } cases[] = {
        {yieldsOne, "attempt to yield across metamethod/C-call boundary"},
        {breaksOff, "attempt to break across metamethod/C-call boundary"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.message);
        // A new thread for each case, because the error leaves the previous one dead.
        lua_State* thread = luaE_newthread(L);
        gInner = cfunction(c.inner);
        push(thread, cfunction(suspendsThroughPlainCall));
        EXPECT_EQ(lua_resume(thread, L, 0), LUA_ERRRUN);
        EXPECT_EQ(gYieldable, 0);
        EXPECT_EQ(thread->status, LUA_ERRRUN);
        EXPECT_EQ(text(thread->top - 1), c.message);
        EXPECT_EQ(thread->ccalldepth, L->ccalldepth);
    }
}

TEST_F(CoroutineTest, BreakSuspendsAndResumes)
{
    push(co, cfunction(breaksOff));
    EXPECT_EQ(lua_resume(co, L, 0), LUA_BREAK);
    EXPECT_EQ(gYieldable, 1);
    EXPECT_EQ(co->status, LUA_BREAK);
    EXPECT_EQ(lua_resume(co, L, 0), LUA_OK);
    EXPECT_EQ(co->ci, co->base_ci);
}

TEST_F(CoroutineTest, ResumesThatCannotStart)
{
    // Nothing to run.
    EXPECT_EQ(lua_resume(co, L, 0), LUA_ERRRUN);
    EXPECT_EQ(text(co->top - 1), "cannot resume dead coroutine");
    EXPECT_EQ(co->status, LUA_ERRRUN);

    // A thread inside a call is running or waiting for one, not suspended; its arguments go.
    lua_State* running = luaE_newthread(L);
    push(running, cfunction(yieldsOne));
    // Sets up a frame without running it, so the thread looks as if it were in the middle of a
    // call.
    vorn_setupcci(running, 0, running->top - 1);
    StkId top = running->top;
    push(running, 1.0);
    push(running, 2.0);
    EXPECT_EQ(lua_resume(running, L, 2), LUA_ERRRUN);
    // Both arguments are gone and the message takes their place, one slot above the old top.
    EXPECT_EQ(running->top, top + 1);
    EXPECT_EQ(text(running->top - 1), "cannot resume non-suspended coroutine");

    // A resume from a thread at the C-call limit.
    lua_State* fresh = luaE_newthread(L);
    push(fresh, cfunction(yieldsOne));
    push(fresh, 1.0);
    // Set by hand to stand at the limit without 200 nested calls, and put back before anything
    // else uses L.
    L->ccalldepth = LUAI_MAXCCALLS;
    EXPECT_EQ(lua_resume(fresh, L, 1), LUA_ERRRUN);
    L->ccalldepth = 0;
    // The function is still at the base and the message has replaced its argument, which makes two
    // values.
    EXPECT_EQ(fresh->top - fresh->base, 2);
    EXPECT_EQ(text(fresh->top - 1), "C stack overflow");
}

int gHookCalls = 0;

TEST_F(CoroutineTest, ProtectedErrorHookCanStopTheThreadAtABreak)
{
    lua_callbacks(L)->protectederrorhook = [](lua_State* L) {
        gHookCalls++;
        // Setting this status in the hook makes the protected call return LUA_OK without
        // unwinding, so the frame where the error arose can be looked at.
        L->status = LUA_BREAK;
    };
    CallInfo* ci = L->ci;
    EXPECT_EQ(pcall([&] {
        push(L, cfunction(yieldsOne));
        vorn_setupcci(L, 0, L->top - 1);
        luaG_runerrorL(L, "stopped here");
    }),
        LUA_OK);
    EXPECT_EQ(gHookCalls, 1);
    EXPECT_EQ(L->ci, ci + 1) << "frames stay as the error left them";
    EXPECT_EQ(text(L->top - 1), "stopped here");
    // Nothing was unwound, so status, frame, base and top are restored by hand before TearDown
    // closes the state.
    L->status = LUA_OK;
    L->ci = ci;
    L->base = ci->base;
    L->top = ci->base;
}

using InstructionCallTest = CallFixture;

int yieldsNothing(lua_State* L)
{
    return lua_yield(L, 0);
}

TEST_F(InstructionCallTest, YieldingCallLeavesTheCallerPendingWithBothDepthsRaised)
{
    push(L, cfunction(returnsNothing));
    // False means that the call has finished and the caller can go on; true, as below, means that
    // it was suspended.
    EXPECT_FALSE(luaD_performcally(L, L->top - 1, 0));
    EXPECT_EQ(L->ccalldepth, 0);
    EXPECT_EQ(L->baseccalldepth, 0);
    EXPECT_EQ(L->base_ci->flags & LUA_CALLINFO_PENDING, 0u);

    push(L, cfunction(yieldsNothing));
    EXPECT_TRUE(luaD_performcally(L, L->top - 1, 0));
    EXPECT_EQ(L->status, LUA_YIELD);
    // Both counters stay raised and the caller keeps its pending mark, because the call it made is
    // still open.
    EXPECT_EQ(L->ccalldepth, 1);
    EXPECT_EQ(L->baseccalldepth, 1);
    EXPECT_NE(L->base_ci->flags & LUA_CALLINFO_PENDING, 0u);
    EXPECT_EQ(L->ci, L->base_ci + 1) << "the yielded frame stays";
    // Discards the yielded frame, which no resume will finish here, before the state is closed.
    lua_resetthread(L);
}

} // namespace
