/*
 * Drives the VM's call and error machinery directly, through luaD_call, vorn_setupcci, luaD_throw
 * and the fixture's pcall, then checks the stack, the frame list and the depth counters that are
 * left. The C functions under test report through file globals such as gArgumentsSeen,
 * gDepthReached and gFramesPushed, which a test sets up before the call and reads after it. A
 * failed pcall leaves its error value on top of the stack, so tests that go on with further cases
 * set top back to base first. The last tests cover open upvalues across stack moves and the text
 * an exception gives to the host.
 */
#include "CallFixture.h"

#include "ldebug.h"
#include "lfunc.h"
#include "lmem.h"

#include <new>
#include <stdexcept>

namespace
{

using CallTest = CallFixture;

// How many results the function under test returns: it pushes 10, 20, 30 ... and returns them.
int gResultCount = 0;
int gArgumentsSeen = 0;

int returnsNumbers(lua_State* L)
{
    // The frame's base is the slot of the first argument and top lies just past the last, so the
    // difference is the argument count; it must be taken before the loop pushes results.
    gArgumentsSeen = int(L->top - L->base);
    for (int i = 1; i <= gResultCount; i++)
        push(L, double(10 * i));
    return gResultCount;
}

struct ResultCase
{
    int returned;
    // LUA_MULTRET keeps whatever was returned. Any other count is exact: 3 returned with 1 wanted
    // leaves just 10, while 1 returned with 3 wanted leaves 10, nil, nil.
    int wanted;
    std::vector<double> expected; // 0 stands for nil
};

TEST_F(CallTest, CFunctionResultsAreCutOrFilledToTheWantedCount)
{
    const ResultCase cases[] = {
        {3, 1, {10}},
        {1, 3, {10, 0, 0}},
        {2, LUA_MULTRET, {10, 20}},
        {0, LUA_MULTRET, {}},
        {0, 2, {0, 0}},
    };
    for (const ResultCase& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.returned << " returned, " << c.wanted << " wanted");
        gResultCount = c.returned;
        // Results replace the function and its arguments, so this slot is also where the first
        // result lands, and top minus func counts them after the call.
        StkId func = L->top;
        push(L, cfunction(returnsNumbers));
        push(L, 1.0);
        push(L, 2.0);
        luaD_call(L, func, c.wanted);

        EXPECT_EQ(gArgumentsSeen, 2);
        EXPECT_EQ(L->ci, L->base_ci);
        EXPECT_EQ(L->base, L->base_ci->base);
        EXPECT_EQ(L->ccalldepth, 0);
        // This has to be an ASSERT, since the loop below would otherwise read slots past top when
        // results are short.
        ASSERT_EQ(L->top - func, ptrdiff_t(c.expected.size()));
        for (size_t i = 0; i < c.expected.size(); i++)
        {
            // Real results start at 10, so 0 is free to mean nil in the table.
            if (c.expected[i] == 0)
                EXPECT_TRUE(ttisnil(func + i)) << "result " << i;
            else
                EXPECT_EQ(nvalue(func + i), c.expected[i]) << "result " << i;
        }
        L->top = L->base;
    }
}

int gFrameTopRoom = 0;

// A C function's frame reaches 20 slots past its arguments, and the stack holds them.
int measuresFrame(lua_State* L)
{
    // Nothing has been pushed yet, so this is the full room above the arguments.
    gFrameTopRoom = int(L->ci->top - L->top);
    EXPECT_GT(L->stack_last - L->top, LUA_MINSTACK);
    return 0;
}

TEST_F(CallTest, CallNearTheStackEndGrowsTheStackAndMovesTheFrames)
{
    // Fill the stack to a few slots short of its end, so the call must move it.
    while (L->stack_last - L->top > 3)
        push(L, 1.0);
    // Kept for comparing addresses and not to be read through, because the call is expected to
    // free this block.
    StkId oldstack = L->stack;
    // An offset outlives the move where a StkId would not. With no results wanted, top must come
    // back to exactly this slot.
    ptrdiff_t funcoffset = savestack(L, L->top);
    push(L, cfunction(measuresFrame));
    luaD_call(L, L->top - 1, 0);

    EXPECT_NE(L->stack, oldstack);
    EXPECT_EQ(gFrameTopRoom, LUA_MINSTACK);
    EXPECT_EQ(savestack(L, L->top), funcoffset);
    // The base frame's own base has to be moved along with the block; it sits one slot above the
    // bottom of the stack.
    EXPECT_EQ(L->base, L->stack + 1);
}

TEST_F(CallTest, CallingANonFunctionIsATypeError)
{
    push(L, 5.0);
    // The protected call starts above the pushed 5, so the number stays where it is and the
    // message lands on top of it.
    EXPECT_EQ(pcall([&] { luaD_call(L, L->top - 1, 0); }), LUA_ERRRUN);
    EXPECT_EQ(text(L->top - 1), "attempt to call a number value");
}

// Recursion through C calls: each level calls itself again, counting how deep it got.
int gDepthReached = 0;
// A C function gets no handle on its own closure here, so the recursion finds it through this
// global.
Closure* gRecurse = nullptr;

int recurses(lua_State* L)
{
    // Overwritten on the way down and not on the way back, so it ends up holding the deepest level
    // that was entered.
    gDepthReached = L->ccalldepth;
    push(L, gRecurse);
    luaD_call(L, L->top - 1, 0);
    return 0;
}

int recursingHandler(lua_State* L)
{
    return recurses(L);
}

TEST_F(CallTest, CStackOverflowsAtTwoHundredThenHandlersGetTwentyFourMoreLevels)
{
    gRecurse = cfunction(recurses);
    push(L, gRecurse);
    EXPECT_EQ(pcall([&] { luaD_call(L, L->top - 1, 0); }), LUA_ERRRUN);
    EXPECT_EQ(text(L->top - 1), "C stack overflow");
    // The call that brings the depth to 200 raises the error before its function runs, so 199 is
    // the last depth recorded.
    EXPECT_EQ(gDepthReached, LUAI_MAXCCALLS - 1);
    EXPECT_EQ(L->ccalldepth, 0);
    EXPECT_EQ(L->ci, L->base_ci);

    // The error leaves the depth at 200; the handler runs from 201 and may go on to 224.
    L->top = L->base;
    // The handler is pushed before the protected call takes its old top, so its slot lies below
    // everything the error discards.
    push(L, cfunction(recursingHandler));
    StkId handler = L->top - 1;
    push(L, gRecurse);
    gDepthReached = 0;
    EXPECT_EQ(pcall([&] { luaD_call(L, L->top - 1, 0); }, handler), LUA_ERRERR);
    EXPECT_EQ(text(L->top - 1), "error in error handling");
    // The same off-by-one at the hard limit: level 224 still records itself and the next call
    // fails. An overflow inside the handler turns the status into LUA_ERRERR.
    EXPECT_EQ(gDepthReached, LUAI_MAXCCALLS_HARD - 1);
    EXPECT_EQ(L->ccalldepth, 0);
}

// Frames pushed without C calls, one stack slot each, until something gives.
int gFramesPushed = 0;
Closure* gFrameFunction = nullptr;

// Leaves by the error that vorn_setupcci raises and in no other way, so it must run under pcall.
void pushFramesForever(lua_State* L)
{
    for (;;)
    {
        push(L, gFrameFunction);
        vorn_setupcci(L, 0, L->top - 1);
        // Counted after the frame exists, so the attempt that fails is not included.
        gFramesPushed = int(L->ci - L->base_ci);
    }
}

int framesForeverHandler(lua_State* L)
{
    pushFramesForever(L);
    return 0;
}

TEST_F(CallTest, DeepFramesOverflowAtTheFrameLimitAndTheArrayShrinksBack)
{
    gFrameFunction = cfunction(returnsNumbers);
    int stacksize = L->stacksize;
    EXPECT_EQ(pcall([&] { pushFramesForever(L); }), LUA_ERRRUN);
    EXPECT_EQ(text(L->top - 1), "stack overflow");
    // The base frame takes one entry of the array, which leaves LUAI_MAXCALLS - 1 for the pushed
    // ones.
    EXPECT_EQ(gFramesPushed, LUAI_MAXCALLS - 1);
    // One slot per frame has made the stack grow past this size, and the error does not give that
    // space back; the frame array does return to its limit.
    EXPECT_GT(L->stacksize, stacksize + LUAI_MAXCALLS);
    EXPECT_EQ(L->size_ci, LUAI_MAXCALLS);
    EXPECT_EQ(L->end_ci, L->base_ci + LUAI_MAXCALLS - 1);
    EXPECT_EQ(L->ci, L->base_ci);
    // The protected call began with an empty stack, so the message is the one value left.
    EXPECT_EQ(L->top, L->base + 1);

    // A handler that keeps pushing frames runs into the hard limit.
    L->top = L->base;
    push(L, cfunction(framesForeverHandler));
    StkId handler = L->top - 1;
    EXPECT_EQ(pcall([&] { pushFramesForever(L); }, handler), LUA_ERRERR);
    EXPECT_EQ(text(L->top - 1), "error in error handling");
    EXPECT_EQ(gFramesPushed, LUAI_MAXCALLS_HARD - 1);
    EXPECT_EQ(L->size_ci, LUAI_MAXCALLS);
    EXPECT_EQ(L->ci, L->base_ci);
}

TEST_F(CallTest, OversizedStackIsAMemoryErrorThatPopsTheNewFrame)
{
    EXPECT_EQ(pcall([&] {
        push(L, cfunction(returnsNumbers));
        vorn_setupcci(L, 0, L->top - 1);
        // One slot over the maximum is refused as a memory error rather than a stack overflow. The
        // frame set up just before must not survive it.
        luaD_reallocstack(L, LUAI_MAXSTACK + 1, 1);
    }),
        LUA_ERRMEM);
    EXPECT_EQ(text(L->top - 1), "not enough memory");
    EXPECT_EQ(L->ci, L->base_ci);
}

// How a protected call's first error and its handler behave.
enum class Failure
{
    None,
    Runtime,
    Memory,
    Syntax,
};

// Set before the protected call, since the handler receives nothing but the error value.
Failure gHandlerFailure = Failure::None;

void fail(lua_State* L, Failure failure)
{
    // Runtime, Memory and Syntax leave by throwing, so no case runs on into the next; None alone
    // returns to the caller.
    switch (failure)
    {
    case Failure::Runtime:
        luaG_runerrorL(L, "boom");
    case Failure::Memory:
        luaD_throw(L, LUA_ERRMEM);
    case Failure::Syntax:
        // luaD_throw takes the value on top as the error for this status, so the text has to be
        // pushed first. The memory case needs no push because its message is supplied for it.
        push(L, "bad syntax");
        luaD_throw(L, LUA_ERRSYNTAX);
    case Failure::None:
        break;
    }
}

// Fails as told, or replaces the error value by "handled: <text>".
int handler(lua_State* L)
{
    fail(L, gHandlerFailure);
    std::string message = "handled: " + text(L->top - 1);
    push(L, message.c_str());
    return 1;
}

struct HandlerCase
{
    const char* name;
    Failure first;
    bool withHandler;
    Failure inHandler;
    int status;
    const char* message;
};

TEST_F(CallTest, ErrorHandlersAndTheirFailures)
{
    // A handler that fails after a runtime error gives LUA_ERRERR, even when it ran out of memory.
    // A memory error inside the handler of a memory error stays LUA_ERRMEM.
    const HandlerCase cases[] = {
        {"runtime error, no handler", Failure::Runtime, false, Failure::None, LUA_ERRRUN, "boom"},
        {"memory error, no handler", Failure::Memory, false, Failure::None, LUA_ERRMEM, "not enough memory"},
        {"syntax error, no handler", Failure::Syntax, false, Failure::None, LUA_ERRSYNTAX, "bad syntax"},
        {"handler rewrites a runtime error", Failure::Runtime, true, Failure::None, LUA_ERRRUN, "handled: boom"},
        {"handler sees the memory message", Failure::Memory, true, Failure::None, LUA_ERRMEM, "handled: not enough memory"},
        {"handler sees the syntax error", Failure::Syntax, true, Failure::None, LUA_ERRSYNTAX, "handled: bad syntax"},
        {"failing handler", Failure::Runtime, true, Failure::Runtime, LUA_ERRERR, "error in error handling"},
        {"handler out of memory after an error", Failure::Runtime, true, Failure::Memory, LUA_ERRERR, "error in error handling"},
        {"memory error twice", Failure::Memory, true, Failure::Memory, LUA_ERRMEM, "not enough memory"},
    };
    for (const HandlerCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        L->top = L->base;
        // A marker below the protected call, checked at the end to show that unwinding stops at
        // the old top.
        push(L, 7.0);
        StkId handlerslot = nullptr;
        if (c.withHandler)
        {
            push(L, cfunction(handler));
            handlerslot = L->top - 1;
        }
        gHandlerFailure = c.inHandler;
        StkId oldtop = L->top;
        EXPECT_EQ(pcall([&] { fail(L, c.first); }, handlerslot), c.status);
        EXPECT_EQ(L->top, oldtop + 1);
        EXPECT_EQ(text(L->top - 1), c.message);
        EXPECT_EQ(nvalue(L->base), 7.0) << "values below the call stay";
        EXPECT_EQ(L->ccalldepth, 0);
        EXPECT_EQ(L->ci, L->base_ci);
    }
}

TEST_F(CallTest, NestedProtectedCallsCatchAtTheInnermost)
{
    int inner = LUA_OK;
    EXPECT_EQ(pcall([&] {
        inner = pcall([&] { luaG_runerrorL(L, "inner"); });
        EXPECT_EQ(text(L->top - 1), "inner");
        // The inner failure was already caught, so the body is still running and can raise an
        // error of its own built from the inner message.
        luaG_runerrorL(L, "outer after %s", text(L->top - 1).c_str());
    }),
        LUA_ERRRUN);
    EXPECT_EQ(inner, LUA_ERRRUN);
    EXPECT_EQ(text(L->top - 1), "outer after inner");
}

const char* gForeignText = nullptr;

int throwsRuntimeError(lua_State*)
{
    throw std::runtime_error(gForeignText);
}

int throwsBadAlloc(lua_State*)
{
    throw std::bad_alloc();
}

TEST_F(CallTest, HostExceptionsBecomeRuntimeErrorsWithTheirText)
{
    gForeignText = "host failure";
    push(L, cfunction(throwsRuntimeError));
    EXPECT_EQ(pcall([&] { luaD_call(L, L->top - 1, 0); }), LUA_ERRRUN);
    EXPECT_EQ(text(L->top - 1), "host failure");

    push(L, cfunction(throwsBadAlloc));
    EXPECT_EQ(pcall([&] { luaD_call(L, L->top - 1, 0); }), LUA_ERRRUN);
    // The text of bad_alloc depends on the standard library, so it is asked from a fresh object.
    // Thrown by host code, it counts as a runtime error and not as LUA_ERRMEM.
    EXPECT_EQ(text(L->top - 1), std::bad_alloc().what());
    EXPECT_EQ(L->ccalldepth, 0);
}

TEST_F(CallTest, HostExceptionWhoseTextCannotBeStoredIsAMemoryError)
{
    // The text must be new to the state: strings are interned, and a known one would be found
    // again without the allocation that is meant to fail.
    gForeignText = "a text no string of the state has yet";
    push(L, cfunction(throwsRuntimeError));
    // Armed after the push, so that the next allocation by the state is the one that stores the
    // exception's text.
    allocator.failAllocation(allocator.allocations + 1);
    EXPECT_EQ(pcall([&] { luaD_call(L, L->top - 1, 0); }), LUA_ERRMEM);
    EXPECT_EQ(text(L->top - 1), "not enough memory");
}

int allocatesAString(lua_State* L)
{
    push(L, "a fresh string that needs a new block");
    return 1;
}

TEST_F(CallTest, FailedAllocationInACFunctionIsStatusFour)
{
    push(L, cfunction(allocatesAString));
    allocator.failAllocation(allocator.allocations + 1);
    EXPECT_EQ(pcall([&] { luaD_call(L, L->top - 1, 1); }), LUA_ERRMEM);
    EXPECT_EQ(text(L->top - 1), "not enough memory");
    expectCategoriesSumToTotal(L);
}

// Open upvalues owned by the test, linked as the function module links them.
void openUpvalue(lua_State* L, UpVal* uv, StkId slot)
{
    // The global list is circular and doubly linked around this head, so an empty list is a head
    // that points at itself.
    UpVal* head = &L->global->openupvalhead;
    uv->tt = LUA_TUPVAL;
    uv->v = slot;
    uv->u.open.prev = head;
    uv->u.open.next = head->u.open.next;
    // The old first entry is reached through head's next link, so it must be relinked before that
    // link is overwritten.
    head->u.open.next->u.open.prev = uv;
    head->u.open.next = uv;
    // New entries go to the front, and closing walks from the highest slot down, so callers must
    // open lower slots first.
    uv->threadnext = L->openupval;
    L->openupval = uv;
}

TEST_F(CallTest, StackReallocationMovesOpenUpvaluesAndErrorsCloseThem)
{
    push(L, 1.0);
    push(L, 2.0);
    UpVal low = {};
    UpVal high = {};
    openUpvalue(L, &low, L->top - 2);
    openUpvalue(L, &high, L->top - 1);

    // The sanitizer sees any read through a pointer into the freed stack.
    for (int i = 0; i < 4; i++)
        luaD_growstack(L, 1);
    EXPECT_EQ(low.v, L->base);
    EXPECT_EQ(high.v, L->base + 1);
    EXPECT_EQ(nvalue(low.v), 1.0);
    EXPECT_EQ(nvalue(high.v), 2.0);

    // An error in a protected call closes the upvalues at or above its top, keeping their values.
    L->top = L->base + 1;
    // The old top is base + 1, which puts high inside the discarded part and low below it.
    EXPECT_EQ(pcall([&] {
        L->top = L->base + 2; // the upper slot belongs to the failing call
        setnvalue(high.v, 3.0);
        luaG_runerrorL(L, "closing");
    }),
        LUA_ERRRUN);
    // A closed upvalue points at its own storage. The copy must be made before the message is
    // written, because the message lands in the very slot that high referred to.
    EXPECT_EQ(high.v, &high.u.value);
    EXPECT_EQ(nvalue(high.v), 3.0);
    EXPECT_EQ(text(L->base + 1), "closing");
    EXPECT_EQ(L->openupval, &low);
    EXPECT_EQ(L->global->openupvalhead.u.open.next, &low);
    // Closes low while it is still in scope, so the state keeps no link to a local of this test.
    luaF_close(L, L->base);
    EXPECT_EQ(L->global->openupvalhead.u.open.next, &L->global->openupvalhead);
}

struct ExceptionTextCase
{
    int status;
    const char* top; // a string on the stack top, or null for the number 42.5
    const char* expected;
};

TEST_F(CallTest, ExceptionTextNeverAllocates)
{
    const ExceptionTextCase cases[] = {
        {LUA_ERRRUN, "message", "message"},
        {LUA_ERRRUN, nullptr, "42.5"},
        {LUA_ERRSYNTAX, "message", "lua_exception: syntax error"},
        {LUA_ERRMEM, nullptr, "lua_exception: not enough memory"},
        {LUA_ERRERR, nullptr, "lua_exception: error in error handling"},
        {LUA_YIELD, nullptr, "lua_exception: unexpected exception status"},
    };
    for (const ExceptionTextCase& c : cases)
    {
        SCOPED_TRACE(c.expected);
        L->top = L->base;
        if (c.top)
            push(L, c.top);
        else
            push(L, 42.5);
        try
        {
            luaD_throw(L, c.status);
        }
        catch (const lua_exception& e)
        {
            // Taken after the throw, so it isolates what() itself: formatting 42.5 must not ask
            // the state for memory or leave a string on its stack.
            size_t allocations = allocator.allocations;
            EXPECT_STREQ(e.what(), c.expected);
            EXPECT_EQ(allocator.allocations, allocations);
            EXPECT_EQ(L->top, L->base + 1);
            EXPECT_EQ(e.getStatus(), c.status);
        }
    }

    // Anything else on top of a runtime error has the generic text.
    L->top = L->base;
    push(L, cfunction(returnsNumbers));
    EXPECT_STREQ(lua_exception(L, LUA_ERRRUN).what(), "lua_exception: runtime error");
}

} // namespace
