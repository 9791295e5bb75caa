/*
 * Runs short scripts against the coroutine library and compares what they return, written as
 * space-separated text, or the message they fail with after "error: ". The tests go through
 * resuming, status, closing, wrapping, large value counts and yields inside protected calls. The
 * last one works from the host instead: it resumes two threads by hand, one of which breaks inside
 * the other, and records what the break hook was told in two globals.
 */
#include "ScriptLibFixture.h"

#include "../common/ScopedFlag.h"

VORN_FASTFLAG(VornCustomYieldablePcalls)

namespace
{

using CoroutineLibTest = ScriptLibTest;

TEST_P(CoroutineLibTest, ResumeRefusesThreadsThatAreNotSuspended)
{
    // A refused resume returns false and a message instead of raising, and each successful resume
    // around it adds a true in front. When a resumes b and b tries a, the result is true from a,
    // true from b, then the refusal. An argument of the wrong type does raise.
    check({
        {"local co = coroutine.create(function() end) coroutine.resume(co) return coroutine.resume(co)", "false cannot resume dead coroutine"},
        {"local co co = coroutine.create(function() return coroutine.resume(co) end) return coroutine.resume(co)",
            "true false cannot resume running coroutine"},
        {"local a, b\n"
         "a = coroutine.create(function() return coroutine.resume(b) end)\n"
         "b = coroutine.create(function() return coroutine.resume(a) end)\n"
         "return coroutine.resume(a)",
            "true true false cannot resume normal coroutine"},
        {"local co = coroutine.create(function() error('x', 0) end) return coroutine.resume(co)", "false x"},
        {"local co = coroutine.create(function() error('x', 0) end) coroutine.resume(co) return coroutine.resume(co)",
            "false cannot resume dead coroutine"},
        {"coroutine.resume(1)", "error: test:1: invalid argument #1 to 'resume' (thread expected, got number)"},
        {"coroutine.resume()", "error: test:1: missing argument #1 to 'resume' (thread expected)"},
        {"coroutine.create(1)", "error: test:1: invalid argument #1 to 'create' (function expected, got number)"},
    });
}

TEST_P(CoroutineLibTest, StatusFollowsTheLifeOfAThread)
{
    // A thread is normal while it waits for one it has resumed, which is why b sees a that way. A
    // finished thread and a failed one are both dead. The main thread has no running coroutine to
    // report and cannot yield, while a coroutine whose body is the C function isyieldable sees
    // true.
    check({
        {"local co = coroutine.create(function() coroutine.yield() end)\n"
         "local before = coroutine.status(co)\n"
         "coroutine.resume(co)\n"
         "local suspended = coroutine.status(co)\n"
         "coroutine.resume(co)\n"
         "return before, suspended, coroutine.status(co)",
            "suspended suspended dead"},
        {"local co co = coroutine.create(function() return coroutine.status(co) end) return coroutine.resume(co)", "true running"},
        {"local a, b\n"
         "a = coroutine.create(function() return coroutine.resume(b) end)\n"
         "b = coroutine.create(function() return coroutine.status(a) end)\n"
         "return coroutine.resume(a)",
            "true true normal"},
        {"local co = coroutine.create(error) coroutine.resume(co, 'e') return coroutine.status(co)", "dead"},
        {"return coroutine.running()", "nil"},
        {"local co co = coroutine.create(function() return coroutine.running() == co end) return coroutine.resume(co)", "true true"},
        {"return coroutine.isyieldable(), coroutine.resume(coroutine.create(coroutine.isyieldable))", "false true true"},
        {"coroutine.yield()", "error: attempt to yield across metamethod/C-call boundary"},
    });
}

TEST_P(CoroutineLibTest, CloseResetsFinishedAndSuspendedThreads)
{
    // Closing a failed thread hands over its error once: the first close returns false and the
    // value, the second returns true because the thread has been reset. The value itself comes
    // back, so a table compares equal. Closing a running or normal thread raises an error in the
    // caller, which ends that coroutine and reaches the script through resume.
    check({
        {"local co = coroutine.create(function() coroutine.yield() end) coroutine.resume(co)\n"
         "return coroutine.close(co), coroutine.status(co)",
            "true dead"},
        {"local co = coroutine.create(function() end) return coroutine.close(co), coroutine.status(co)", "true dead"},
        {"local co = coroutine.create(function() error('failed', 0) end) coroutine.resume(co)\n"
         "local ok, e = coroutine.close(co)\n"
         "return ok, e, coroutine.close(co)",
            "false failed true"},
        {"local e = {} local co = coroutine.create(function() error(e) end) coroutine.resume(co)\n"
         "local ok, v = coroutine.close(co) return ok, v == e",
            "false true"},
        {"local co co = coroutine.create(function() coroutine.close(co) end) local ok, e = coroutine.resume(co) return e",
            "test:1: cannot close running coroutine"},
        {"local a, b\n"
         "a = coroutine.create(function() return coroutine.resume(b) end)\n"
         "b = coroutine.create(function() coroutine.close(a) end)\n"
         "local ok, inner, e = coroutine.resume(a) return e",
            "test:3: cannot close normal coroutine"},
    });
}

TEST_P(CoroutineLibTest, WrapRaisesErrorsAtItsCaller)
{
    check({
        {"local f = coroutine.wrap(function(a) local b = coroutine.yield(a + 1) return b * 2 end)\n"
         "return f(1), f(10)",
            "2 20"},
        {"local f = coroutine.wrap(function() error('boom', 0) end)\n"
         "\n"
         "f()",
            "error: test:3: boom"},
        {"local f = coroutine.wrap(function() error(7, 0) end)\n"
         "f()",
            "error: test:2: 7"},
        {"local f = coroutine.wrap(function() end)\n"
         "f()\n"
         "f()",
            "error: test:3: cannot resume dead coroutine"},
        {"local e = {} local f = coroutine.wrap(function() error(e) end)\n"
         "local ok, v = pcall(f) return ok, v == e",
            "false true"},
        {"coroutine.wrap(1)", "error: test:1: invalid argument #1 to 'wrap' (function expected, got number)"},
    });
}

TEST_P(CoroutineLibTest, ManyValuesCrossInBothDirections)
{
    // The counts are well above the 20 slots a C call starts with, so both stacks have to make
    // room before values move. Resume adds its true: 25 yielded values make 26 with the last at
    // index 26, and 500 make 501. Wrap adds nothing, so 300 stay 300.
    check({
        {"local co = coroutine.create(function() coroutine.yield(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, "
         "18, 19, 20, 21, 22, 23, 24, 25) end)\n"
         "local r = {coroutine.resume(co)} return #r, r[1], r[2], r[26]",
            "26 true 1 25"},
        {"local t = table.create(500, 'v')\n"
         "local co = coroutine.create(function(...) return ... end)\n"
         "local r = {coroutine.resume(co, table.unpack(t))} return #r, r[501]",
            "501 v"},
        {"local t = table.create(300, 1)\n"
         "local f = coroutine.wrap(function(...) local n = #{...} return table.unpack(table.create(n, 2)) end)\n"
         "return #{f(table.unpack(t))}",
            "300"},
    });
}

// A protected call inside a coroutine may be left by a yield and resumed into, and still
// catches the error raised after the resume.
TEST_P(CoroutineLibTest, YieldsCrossBothProtectedCallForms)
{
    for (bool custom : {false, true})
    {
        SCOPED_TRACE(custom ? "custom yieldable pcall" : "plain pcall");
        // Scoped to one round of the loop, so the second round runs the same scripts with the
        // other setting.
        Vorn::ScopedFlag<bool> flag(FFlag::VornCustomYieldablePcalls, custom);
        // In the first script the error is raised after the resume with 'x', and the pcall entered
        // before the yield must still catch it as 'after x'. In the second, pcall calls yield
        // directly, so the resume arguments 6 and 7 become the results of the pcall, behind its
        // own true. The last shows that the handler of an xpcall survives a yield as well.
        check({
            {"local co = coroutine.create(function()\n"
             "  local ok, e = pcall(function() local x = coroutine.yield(1) error('after ' .. x, 0) end)\n"
             "  coroutine.yield(ok, e)\n"
             "  return 'done'\n"
             "end)\n"
             "local a, b = coroutine.resume(co)\n"
             "local c, d, e = coroutine.resume(co, 'x')\n"
             "return a, b, c, d, e, coroutine.resume(co)",
                "true 1 true false after x true done"},
            {"local co = coroutine.create(function() return pcall(coroutine.yield, 5) end)\n"
             "local a, b = coroutine.resume(co)\n"
             "return a, b, coroutine.resume(co, 6, 7)",
                "true 5 true true 6 7"},
            {"local f = coroutine.wrap(function() return pcall(function() return coroutine.yield('in') .. '!' end) end)\n"
             "return f(), f('out')",
                "in true out!"},
            {"local co = coroutine.create(function()\n"
             "  return xpcall(function() error(coroutine.yield(1), 0) end, function(e) return 'handled ' .. e end)\n"
             "end)\n"
             "local a, b = coroutine.resume(co)\n"
             "return a, b, coroutine.resume(co, 'boom')",
                "true 1 true false handled boom"},
        });
    }
}

// A C function that stops its coroutine at a break.
int breaks(lua_State* L)
{
    // The value from lua_break has to be returned as it is, since it tells the VM that the
    // function stopped rather than finished.
    return lua_break(L);
}

lua_State* gBreakHookCaller = nullptr;
lua_State* gBreakHookThread = nullptr;

void recordBreak(lua_State* L, lua_Debug* ar)
{
    gBreakHookCaller = L;
    // The debug record carries the thread that hit the break, while the L passed in is the one
    // that had resumed it.
    gBreakHookThread = static_cast<lua_State*>(ar->userdata);
}

// A break inside a resumed coroutine stops the resumer too; once the host has finished the
// inner coroutine, the resumer continues with its results.
TEST_P(CoroutineLibTest, ABreakInTheResumedThreadStopsTheResumer)
{
    lua_callbacks(L)->coroutinebreakhook = recordBreak;
    pushChunk("local inner = ...\n"
              "return coroutine.resume(inner)\n");
    lua_State* outer = lua_newthread(L);
    // Moves the new thread below the chunk, so the chunk is on top for lua_xmove and the thread
    // stays on L, where the collector can see it.
    lua_insert(L, -2);
    lua_xmove(L, outer, 1);

    lua_State* inner = lua_newthread(L);
    lua_pushcfunction(inner, breaks, "breaks");
    // Copies the thread value from the top of L onto outer as the chunk's argument; the original
    // stays on L.
    lua_xpush(L, outer, -1);

    ASSERT_EQ(lua_resume(outer, L, 1), LUA_BREAK) << lua_tostring(outer, -1);
    EXPECT_EQ(gBreakHookCaller, outer);
    EXPECT_EQ(gBreakHookThread, inner);
    EXPECT_EQ(lua_status(inner), LUA_BREAK);

    lua_pushstring(inner, "finished");
    // The pushed string becomes the result of the interrupted C function, and with it inner runs
    // to its end.
    ASSERT_EQ(lua_resume(inner, nullptr, 1), LUA_OK);
    // No arguments are passed, because outer's pending coroutine.resume takes its results from the
    // finished inner: true and "finished".
    ASSERT_EQ(lua_resume(outer, L, 0), LUA_OK) << lua_tostring(outer, -1);
    ASSERT_EQ(lua_gettop(outer), 2);
    EXPECT_TRUE(lua_toboolean(outer, 1));
    EXPECT_STREQ(lua_tostring(outer, 2), "finished");
    lua_callbacks(L)->coroutinebreakhook = nullptr;
}

// Parameterised tests run only when their suite is instantiated, so this line has to stay with
// them.
API_TEST_MODES(CoroutineLibTest);

} // namespace
