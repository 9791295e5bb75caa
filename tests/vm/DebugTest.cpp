// The debug interface as a host sees it: call levels, locals, breakpoints, stepping, coverage,
// native counters and the stack trace.
#include "ApiFixture.h"

#include "../common/ScopedFlag.h"

#include "lapi.h"
#include "ldebug.h"
#include "lstate.h"

#include "Vorn/Bytecode.h"

#include <string>
#include <vector>

// Runs small scripts and checks what the debug interface reports about them, both from inside a
// running call and from outside one. The fixture hangs its record on the thread's data, where
// hooks and probe functions, which can capture nothing, append what they see. A test installs a
// hook or a global function, runs a chunk and compares the record with lines counted in the source
// text, so the line breaks in those strings are part of the expectations. The native code tests
// set the VM's pointers by hand and take them back before the fixture is torn down.
VORN_FASTFLAG(VornCIProto)

namespace
{

// What hooks and probe functions saw; each test hangs one on the thread's data.
struct Observations
{
    // Line numbers when a hook fills it; inspectLocals and probeFrames store the values of
    // variables and arguments here instead.
    std::vector<int> lines;
    std::vector<lua_Debug> records;
    std::vector<std::string> names;
    std::string text;
    int breakCount = 0;
};

// The pointer is cast unchecked, so a thread needs its Observations set with lua_setthreaddata
// before a hook or probe runs on it.
Observations& observations(lua_State* L)
{
    return *static_cast<Observations*>(lua_getthreaddata(L));
}

class DebugTest : public ApiTest
{
protected:
    void SetUp() override
    {
        ApiTest::SetUp();
        lua_setthreaddata(L, &seen);
    }

    // The name serves twice, as the global the script calls and as the debug name that traces and
    // lua_getinfo report.
    void setGlobalFunction(const char* name, lua_CFunction f)
    {
        lua_pushcfunction(L, f, name);
        lua_setglobal(L, name);
    }

    // Runs source as chunk "test" and leaves its results on the stack.
    void runChunk(const std::string& source, int nresults = 1)
    {
        pushChunk(source);
        // A failed ASSERT returns from this helper only; the test that called it goes on, with the
        // error message on the stack instead of results.
        ASSERT_EQ(lua_pcall(L, 0, nresults, 0), LUA_OK) << textAt(-1);
    }

    // The value at idx must be a Lua function, since the closure's Lua half is read without a
    // check. The pointer holds only while something keeps the function alive, usually its place on
    // the stack.
    Proto* protoAt(int idx)
    {
        return clvalue(luaA_toobject(L, idx))->l.p;
    }

    Observations seen;
};

// A copy of the instruction words as they stand now, patches included, so that a snapshot taken
// before a breakpoint can be compared with one taken after it.
std::vector<uint32_t> codeOf(const Proto* p)
{
    return std::vector<uint32_t>(p->code, p->code + p->sizecode);
}

void recordLine(lua_State* L, lua_Debug* ar)
{
    observations(L).lines.push_back(ar->currentline);
}

TEST_P(DebugTest, BreakpointsStopAtTheFirstLineWithCode)
{
    const char* source = "local function f(x)\n"
                         "    local y = x + 1\n"
                         "\n"
                         "    return y * 2\n"
                         "end\n"
                         "return f\n";
    struct Case
    {
        int line;
        int resolved;
    };
    const Case cases[] = {
        {2, 2}, // a line with code
        {3, 4}, // an empty line moves on to the next one with code
        {100, -1}, // after the last line nothing is patched
    };
    lua_callbacks(L)->breakpointhook = recordLine;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.line);
        seen.lines.clear();
        // Compiling again for each case gives a fresh prototype, so no breakpoint of an earlier
        // case is left in it.
        runChunk(source);
        std::vector<uint32_t> before = codeOf(protoAt(-1));

        EXPECT_EQ(lua_breakpoint(L, -1, c.line, 1), c.resolved);
        std::vector<uint32_t> patched = codeOf(protoAt(-1));
        // Counting the differing words shows that a breakpoint patches exactly one instruction,
        // even where the line compiles to several.
        int changed = 0;
        for (size_t i = 0; i < before.size(); i++)
            changed += before[i] != patched[i];
        EXPECT_EQ(changed, c.resolved == -1 ? 0 : 1);
        if (c.resolved == -1)
        {
            EXPECT_EQ(protoAt(-1)->debuginsn, nullptr);
        }

        lua_pushnumber(L, 1);
        ASSERT_EQ(lua_pcall(L, 1, 1, 0), LUA_OK);
        // The patched instruction must still do its work after the hook: f(1) computes y = 2 and
        // returns 4 with or without the breakpoint.
        EXPECT_EQ(lua_tonumber(L, -1), 4);
        EXPECT_EQ(seen.lines, c.resolved == -1 ? std::vector<int>{} : std::vector<int>{c.resolved});
        lua_settop(L, 0);
    }
}

// Setting the same breakpoint twice must not lose the instruction it replaced, and a single clear
// must undo both calls.
TEST_P(DebugTest, BreakpointsReachNestedFunctionsAndClearCompletely)
{
    // Set through the chunk, the breakpoint lands in the function nested in it.
    pushChunk("local function f(x)\n"
              "    return x + 1\n"
              "end\n"
              "return f\n");
    // The prototypes are taken before the chunk has run, so f is reached as the chunk's first
    // child rather than through a closure.
    Proto* chunk = protoAt(-1);
    Proto* f = chunk->p[0];
    std::vector<uint32_t> original = codeOf(f);

    EXPECT_EQ(lua_breakpoint(L, -1, 2, 1), 2);
    EXPECT_EQ(lua_breakpoint(L, -1, 2, 1), 2);
    EXPECT_NE(codeOf(f), original);
    // If the second call had saved the break instruction as the original, the patched pc would
    // differ here.
    for (int pc = 0; pc < f->sizecode; pc++)
        EXPECT_EQ(luaG_originalinsn(f, pc), original[pc]);
    EXPECT_EQ(lua_breakpoint(L, -1, 2, 0), 2);
    EXPECT_EQ(codeOf(f), original);

    // The hook is installed only after the breakpoint is cleared, so an empty record proves that
    // no patched instruction was left to run.
    lua_callbacks(L)->breakpointhook = recordLine;
    ASSERT_EQ(lua_pcall(L, 0, 1, 0), LUA_OK);
    lua_pushnumber(L, 1);
    ASSERT_EQ(lua_pcall(L, 1, 1, 0), LUA_OK);
    EXPECT_EQ(lua_tonumber(L, -1), 2);
    EXPECT_TRUE(seen.lines.empty());
}

TEST_P(DebugTest, TheVarargPrologueTakesNoBreakpoint)
{
    lua_callbacks(L)->breakpointhook = recordLine;
    pushChunk("local a = ...\n"
              "return a\n");
    Proto* p = protoAt(-1);
    ASSERT_EQ(INSN_OP(p->code[0]), VOP_PREPVARARGS);
    EXPECT_EQ(lua_breakpoint(L, -1, 1, 1), 1);
    EXPECT_EQ(INSN_OP(p->code[0]), VOP_PREPVARARGS);
    EXPECT_EQ(INSN_OP(p->code[1]), VOP_BREAK);

    lua_pushnumber(L, 3);
    ASSERT_EQ(lua_pcall(L, 1, 1, 0), LUA_OK) << textAt(-1);
    EXPECT_EQ(lua_tonumber(L, -1), 3);
    EXPECT_EQ(seen.lines, std::vector<int>{1});
}

// Breaks on the first visit only. The hook is called again when the coroutine resumes at the same
// instruction, and breaking each time would never let it past.
void breakOnce(lua_State* L, lua_Debug* ar)
{
    Observations& o = observations(L);
    o.lines.push_back(ar->currentline);
    if (o.breakCount++ == 0)
        lua_break(L);
}

TEST_P(DebugTest, ABreakStopsACoroutineAtTheBreakpointAndResumesThere)
{
    lua_State* co = lua_newthread(L);
    // The hook is handed the coroutine, not L, and finds the record through that thread's own
    // data.
    lua_setthreaddata(co, &seen);
    lua_callbacks(L)->breakpointhook = breakOnce;
    pushChunk("local a = 1\n"
              "local b = a + 1\n"
              "return b * 10\n");
    // The chunk is moved over to be the coroutine's body; the thread itself stays on L's stack,
    // which keeps it from being collected.
    lua_xmove(L, co, 1);
    ASSERT_EQ(lua_breakpoint(co, -1, 2, 1), 2);

    EXPECT_EQ(lua_resume(co, L, 0), LUA_BREAK);
    EXPECT_TRUE(luaG_onbreak(co));
    EXPECT_EQ(lua_resume(co, L, 0), LUA_OK);
    EXPECT_EQ(lua_tonumber(co, -1), 20);
    EXPECT_EQ(seen.lines, (std::vector<int>{2, 2}));
}

TEST_P(DebugTest, SingleSteppingCallsTheHookOnEveryLine)
{
    lua_callbacks(L)->singlestephook = recordLine;
    lua_singlestep(L, 1);
    runChunk("local a = 1\n"
             "local b = a + 1\n"
             "return b\n");
    // Several calls in a row may report the same line, so runs of equal lines are folded into one
    // before comparing.
    std::vector<int> distinct;
    for (int line : seen.lines)
        if (distinct.empty() || distinct.back() != line)
            distinct.push_back(line);
    EXPECT_EQ(distinct, (std::vector<int>{1, 2, 3}));

    lua_singlestep(L, 0);
    seen.lines.clear();
    runChunk("return 1\n");
    EXPECT_TRUE(seen.lines.empty());
}

// One function's coverage, copied out of the callback. hits is indexed by line number, and -1
// marks a line without a coverage instruction in that function.
struct CoverageReport
{
    std::string name;
    int linedefined;
    int depth;
    std::vector<int> hits;
};

// The hits are copied into the vector because the array belongs to the caller. The main chunk has
// no name and arrives as null.
void collectCoverage(void* context, const char* function, int linedefined, int depth, const int* hits, size_t size)
{
    static_cast<std::vector<CoverageReport>*>(context)->push_back({function ? function : "<none>", linedefined, depth, {hits, hits + size}});
}

TEST_P(DebugTest, CoverageReportsTheHitsOfEveryFunctionDepthFirst)
{
    Vorn::CompileOptions options;
    options.debugLevel = 2;
    options.coverageLevel = 1;
    pushChunk("local function f(x)\n"
              "    if x then\n"
              "        return 1\n"
              "    end\n"
              "    return 2\n"
              "end\n"
              "f(true) f(true) f(false)\n"
              "local function g() end\n"
              "return f\n",
        options);
    // The call consumes the copy, leaving the same function below it for the breakpoint, the
    // second run and the report.
    lua_pushvalue(L, -1);
    ASSERT_EQ(lua_pcall(L, 0, 0, 0), LUA_OK);
    // A breakpoint on a coverage instruction leaves its count readable and counting.
    ASSERT_EQ(lua_breakpoint(L, -1, 7, 1), 7);
    lua_pushvalue(L, -1);
    ASSERT_EQ(lua_pcall(L, 0, 0, 0), LUA_OK);

    std::vector<CoverageReport> reports;
    lua_getcoverage(L, -1, &reports, collectCoverage);

    ASSERT_EQ(reports.size(), 3u);
    EXPECT_EQ(reports[0].name, "<none>");
    EXPECT_EQ(reports[0].depth, 0);
    EXPECT_EQ(reports[1].name, "f");
    EXPECT_EQ(reports[1].linedefined, 1);
    EXPECT_EQ(reports[1].depth, 1);
    EXPECT_EQ(reports[2].name, "g");
    EXPECT_EQ(reports[2].depth, 1);
    // The source has nine lines, so an array indexed by line needs ten entries, with index 0
    // unused.
    for (const CoverageReport& report : reports)
        EXPECT_EQ(report.hits.size(), 10u);

    const std::vector<int>& chunk = reports[0].hits;
    EXPECT_EQ(chunk[1], 2);
    EXPECT_EQ(chunk[7], 2);
    EXPECT_EQ(chunk[2], -1);
    const std::vector<int>& f = reports[1].hits;
    EXPECT_EQ(f[2], 6);
    EXPECT_EQ(f[3], 4);
    EXPECT_EQ(f[5], 2);
    EXPECT_EQ(f[4], -1);
    EXPECT_EQ(f[7], -1);
}

TEST_P(DebugTest, CoverageReadsInstructionsAndNotTheirOperandWords)
{
    // The operand word of a field store holds the key's constant index, and index 69 reads like
    // a coverage instruction.
    std::string source = "local t = {}\n";
    // Eighty distinct keys carry the constant indices past 69. The chunk is compiled without
    // coverage, so a single hit would mean an operand was taken for an instruction.
    for (int i = 0; i < 80; i++)
        source += "t.k" + std::to_string(i) + " = " + std::to_string(i) + " ";
    pushChunk(source + "\nreturn t\n");
    std::vector<CoverageReport> reports;
    lua_getcoverage(L, -1, &reports, collectCoverage);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].hits, std::vector<int>(reports[0].hits.size(), -1));
}

int recordTrace(lua_State* L)
{
    observations(L).text = lua_debugtrace(L);
    return 0;
}

TEST_P(DebugTest, ADeepTraceKeepsItsTenOutermostAndInnermostLevels)
{
    setGlobalFunction("trace", recordTrace);
    // A parenthesised call is no tail call in Lua, so each recursion keeps its frame. trace is
    // level 0, r(0) to r(22) are levels 1 to 23 and the chunk is level 24.
    runChunk("local function r(n)\n"
             "    if n == 0 then return (trace()) end\n"
             "    return (r(n - 1))\n"
             "end\n"
             "return r(22)\n");
    std::string expected = "[C] function trace\ntest:2 function r\n";
    for (int level = 2; level <= 9; level++)
        expected += "test:3 function r\n";
    // Of 25 levels the trace keeps 0 to 9 and 15 to 24, which leaves out levels 10 to 14, five
    // frames.
    expected += "... (+5 frames)\n";
    for (int level = 15; level <= 23; level++)
        expected += "test:3 function r\n";
    expected += "test:5\n";
    EXPECT_EQ(seen.text, expected);
}

TEST_P(DebugTest, ATraceIsCutToItsBuffer)
{
    setGlobalFunction("trace", recordTrace);
    std::string source(250, 'x');
    std::string chunkname = "=" + source;
    std::string blob = Vorn::compile("local function r(n)\n"
                                     "    if n == 0 then return (trace()) end\n"
                                     "    return (r(n - 1))\n"
                                     "end\n"
                                     "return r(17)\n");
    // The leading "=" makes the rest of the chunk name the source as shown, so each Lua level
    // costs at least 250 characters.
    ASSERT_EQ(vorn_load(L, chunkname.c_str(), blob.data(), blob.size(), 0), 0);
    ASSERT_EQ(lua_pcall(L, 0, 0, 0), LUA_OK) << textAt(-1);

    std::string whole = "[C] function trace\n" + source + ":2 function r\n";
    // r(17) gives 20 levels, just few enough that none are left out, so only the buffer's size
    // shortens this trace.
    for (int level = 2; level <= 18; level++)
        whole += source + ":3 function r\n";
    whole += source + ":5\n";
    // The whole text would be 5024 characters: 19 for trace, 18 lines of 264 for r and 253 for the
    // chunk. The cut therefore falls in the middle of a line.
    EXPECT_EQ(seen.text, whole.substr(0, 4095));
}

// Called from f, so level 1 is f and level 0 this function. It reads f's locals first and writes
// them afterwards, and checks after each kind of failure what is left on the stack.
int inspectLocals(lua_State* L)
{
    Observations& o = observations(L);
    for (int n = 1; n <= 4; n++)
    {
        const char* name = lua_getlocal(L, 1, n);
        o.names.push_back(name ? name : "<none>");
        // A value is pushed only when the variable exists, so popping without a name would take
        // something else off the stack.
        if (name)
        {
            o.lines.push_back(int(lua_tonumber(L, -1)));
            lua_pop(L, 1);
        }
    }
    int top = lua_gettop(L);
    // A C function has no named locals, and the stack depth is one past the outermost level;
    // neither lookup may push anything.
    EXPECT_EQ(lua_getlocal(L, 0, 1), nullptr);
    EXPECT_EQ(lua_getlocal(L, lua_stackdepth(L), 1), nullptr);
    EXPECT_EQ(lua_gettop(L), top);

    lua_pushnumber(L, 10);
    EXPECT_STREQ(lua_setlocal(L, 1, 3), "c");
    lua_pushnumber(L, 11);
    EXPECT_EQ(lua_setlocal(L, 1, 9), nullptr); // a missing variable still takes the value
    EXPECT_EQ(lua_gettop(L), top);
    lua_pushnumber(L, 12);
    EXPECT_EQ(lua_setlocal(L, lua_stackdepth(L), 1), nullptr); // a missing level leaves it
    EXPECT_EQ(lua_gettop(L), top + 1);
    return 0;
}

TEST_P(DebugTest, LocalsOfACallerCanBeReadAndWritten)
{
    setGlobalFunction("inspect", inspectLocals);
    runChunk("local function f(a, b)\n"
             "    local c = a + b\n"
             "    inspect()\n"
             "    return c\n"
             "end\n"
             "return f(1, 2)\n");
    // f's own sum was 3; the 10 shows that lua_setlocal wrote to the live register that f returns.
    EXPECT_EQ(lua_tonumber(L, -1), 10);
    EXPECT_EQ(seen.names, (std::vector<std::string>{"a", "b", "c", "<none>"}));
    EXPECT_EQ(seen.lines, (std::vector<int>{1, 2, 3}));
}

// Looks at itself as level 0 and its Lua caller as level 1. Negative levels are stack indices,
// which describe a function value instead of a frame.
int probeFrames(lua_State* L)
{
    Observations& o = observations(L);
    for (int level = 0; level <= 1; level++)
    {
        lua_Debug ar = {};
        EXPECT_EQ(lua_getinfo(L, level, "slnau", &ar), 1);
        o.records.push_back(ar);
    }
    lua_Debug ar;
    EXPECT_EQ(lua_getinfo(L, lua_stackdepth(L), "sl", &ar), 0);
    EXPECT_EQ(lua_getinfo(L, -1, "sl", &ar), 0); // the argument is no function
    EXPECT_EQ(lua_getinfo(L, -5, "sl", &ar), 0); // below the frame

    // The "f" option pushes the frame's function, which the next call describes by its stack
    // index; the pop then balances the stack.
    EXPECT_EQ(lua_getinfo(L, 1, "f", &ar), 1);
    EXPECT_EQ(lua_getinfo(L, -1, "n", &ar), 1);
    o.names.push_back(ar.name);
    lua_pop(L, 1);

    // Asks for one argument more than the four that were passed; the missing fifth is recorded as
    // 0.
    for (int n = 1; n <= 5; n++)
    {
        if (lua_getargument(L, 1, n))
        {
            o.lines.push_back(int(lua_tonumber(L, -1)));
            lua_pop(L, 1);
        }
        else
        {
            o.lines.push_back(0);
        }
    }
    EXPECT_EQ(lua_getargument(L, 0, 1), 0);
    return 0;
}

TEST_P(DebugTest, InfoDescribesLuaAndCFrames)
{
    for (bool frameProto : {false, true})
    {
        SCOPED_TRACE(frameProto);
        Vorn::ScopedFlag<bool> ciProto(FFlag::VornCIProto, frameProto);
        // Both passes share the fixture's record, so it is emptied or the second would find four
        // records instead of two.
        seen = Observations{};
        setGlobalFunction("probe", probeFrames);
        runChunk("local up = 0\n"
                 "local function g(p, q, ...)\n"
                 "    up = up + 1\n"
                 "    q = q * 10\n"
                 "    return probe(p)\n"
                 "end\n"
                 "return g(1, 2, 3, 4)\n",
            0);

        ASSERT_EQ(seen.records.size(), 2u);
        const lua_Debug& c = seen.records[0];
        EXPECT_STREQ(c.kind, "C");
        EXPECT_STREQ(c.source, "=[C]");
        EXPECT_STREQ(c.shortsource, "[C]");
        EXPECT_EQ(c.linedefined, -1);
        EXPECT_EQ(c.currentline, -1);
        EXPECT_STREQ(c.name, "probe");
        EXPECT_EQ(c.paramcount, 0);
        // A C function declares no parameters and accepts any number, so it is reported as vararg
        // with a count of 0.
        EXPECT_EQ(c.isvararg, 1);
        EXPECT_EQ(c.upvaluecount, 0);

        const lua_Debug& lua = seen.records[1];
        EXPECT_STREQ(lua.kind, "Lua");
        EXPECT_STREQ(lua.source, "=test");
        EXPECT_STREQ(lua.shortsource, "test");
        EXPECT_EQ(lua.linedefined, 2);
        EXPECT_EQ(lua.currentline, 5);
        EXPECT_STREQ(lua.name, "g");
        EXPECT_EQ(lua.paramcount, 2);
        EXPECT_EQ(lua.isvararg, 1);
        // Only up is an upvalue of g; probe is a global.
        EXPECT_EQ(lua.upvaluecount, 1);

        EXPECT_EQ(seen.names, (std::vector<std::string>{"g"}));
        // Fixed parameters as they are now, extra arguments as they were passed.
        EXPECT_EQ(seen.lines, (std::vector<int>{1, 20, 3, 4, 0}));
    }
}

TEST_P(DebugTest, InfoDescribesFunctionsOnTheStack)
{
    runChunk("local function h(a)\n"
             "    return a\n"
             "end\n"
             "return h\n");
    // The function is only described here and never called, so these queries run with no frame on
    // the stack.
    lua_pushcfunction(L, probeFrames, "probe");

    lua_Debug ar = {};
    ASSERT_EQ(lua_getinfo(L, -1, "slna", &ar), 1);
    EXPECT_STREQ(ar.kind, "C");
    EXPECT_EQ(ar.currentline, -1);
    EXPECT_STREQ(ar.name, "probe");
    EXPECT_EQ(ar.isvararg, 1);

    ASSERT_EQ(lua_getinfo(L, -2, "slna", &ar), 1);
    EXPECT_STREQ(ar.kind, "Lua");
    EXPECT_EQ(ar.currentline, 1); // with no frame, the line of the definition
    EXPECT_EQ(ar.linedefined, 1);
    EXPECT_STREQ(ar.name, "h");
    EXPECT_EQ(ar.paramcount, 1);
    EXPECT_EQ(ar.isvararg, 0);

    lua_pushnumber(L, 1);
    EXPECT_EQ(lua_getinfo(L, -1, "s", &ar), 0);
    // The stack holds three values at this point, so index -4 lies below its base.
    EXPECT_EQ(lua_getinfo(L, -4, "s", &ar), 0);
    EXPECT_EQ(lua_getinfo(L, 0, "s", &ar), 0); // no frame above the first
    EXPECT_EQ(lua_stackdepth(L), 0);
    EXPECT_EQ(lua_debugtrace(L), std::string());
}

// Marks its caller's frame as native by hand and checks that lookups by level then refuse it,
// without native code having to run.
int probeNativeFrame(lua_State* L)
{
    CallInfo* caller = L->ci - 1;
    caller->flags |= LUA_CALLINFO_NATIVE;
    EXPECT_EQ(luaG_isnative(L, 1), 1);
    EXPECT_EQ(luaG_isnative(L, 0), 0);
    EXPECT_EQ(luaG_isnative(L, lua_stackdepth(L)), 0);
    // Native code keeps its registers to itself.
    EXPECT_EQ(lua_getlocal(L, 1, 1), nullptr);
    EXPECT_EQ(lua_getargument(L, 1, 1), 0);
    lua_pushnumber(L, 1);
    // Refusing a native frame leaves the value on the stack, as a missing level does, whereas a
    // missing variable takes it.
    EXPECT_EQ(lua_setlocal(L, 1, 1), nullptr);
    EXPECT_EQ(lua_gettop(L), 1);
    lua_pop(L, 1);
    // The mark comes off before control returns to f, and the same local can be read again.
    caller->flags &= ~LUA_CALLINFO_NATIVE;
    EXPECT_STREQ(lua_getlocal(L, 1, 1), "a");
    lua_pop(L, 1);
    // The mark was on the frame alone; the function itself has no native code.
    EXPECT_EQ(luaG_hasnative(L, 1), 0);
    return 0;
}

TEST_P(DebugTest, NativeFramesHideTheirRegisters)
{
    setGlobalFunction("probe", probeNativeFrame);
    runChunk("local function f(a) probe() return a end\n"
             "return f(5)\n");
    EXPECT_EQ(lua_tonumber(L, -1), 5);
}

// Stands in for native code: every prototype given execution data reports the same counters.
struct NativeStandIn
{
    // Static, so it outlives a test; a test that reads it has to clear it first.
    static inline std::vector<Proto*> disabled;
    static inline const struct
    {
        int32_t kind;
        int32_t pc;
        uint64_t value;
    } records[2] = {{1, -1, 40}, {2, 1, 7}};

    static void disable(lua_State*, Proto* p)
    {
        disabled.push_back(p);
    }

    // The result is an untyped pointer, so the fields of records must be laid out as
    // lua_getcounters reads them, and the count must match the array's length.
    static void* counters(lua_State*, Proto*, size_t* count)
    {
        *count = 2;
        return const_cast<void*>(static_cast<const void*>(records));
    }
};

// Marks prototypes as having native code for the life of the test.
class NativeData
{
public:
    // Any non-null execution data marks a prototype as native, so the object's own address will
    // do. The prototypes are not owned and must outlive this object.
    explicit NativeData(std::vector<Proto*> protos)
        : protos(std::move(protos))
    {
        // The parameter has the member's name and has been moved from, so the loop has to name the
        // member.
        for (Proto* p : this->protos)
            p->execdata = this;
    }

    ~NativeData()
    {
        // Without this the prototypes would keep pointing at a destroyed object when the fixture
        // is torn down.
        for (Proto* p : protos)
            p->execdata = nullptr;
    }

private:
    std::vector<Proto*> protos;
};

TEST_P(DebugTest, BreakpointsInNativeCodeNeedAWayBackToTheInterpreter)
{
    NativeStandIn::disabled.clear();
    pushChunk("local function f(x)\n"
              "    return x + 1\n"
              "end\n"
              "return f\n");
    Proto* f = protoAt(-1)->p[0];
    NativeData native({f});
    std::vector<uint32_t> original = codeOf(f);

    // The line is still resolved and returned, but without a disable callback the code stays
    // unpatched.
    EXPECT_EQ(lua_breakpoint(L, -1, 2, 1), 2);
    EXPECT_EQ(codeOf(f), original);

    g->ecb.disable = NativeStandIn::disable;
    EXPECT_EQ(lua_breakpoint(L, -1, 2, 1), 2);
    EXPECT_NE(codeOf(f), original);
    EXPECT_EQ(NativeStandIn::disabled, std::vector<Proto*>{f});
    EXPECT_EQ(lua_breakpoint(L, -1, 2, 0), 2);
    EXPECT_EQ(codeOf(f), original);
    // Clearing a breakpoint does not call disable again.
    EXPECT_EQ(NativeStandIn::disabled.size(), 1u);
    g->ecb.disable = nullptr;
}

struct CounterLog
{
    std::vector<std::string> entries;
};

TEST_P(DebugTest, CountersOfNativeCodeArriveFunctionByFunction)
{
    pushChunk("local function f(x)\n"
              "    local y = x * 2\n"
              "    return y + 1\n"
              "end\n"
              "local function g() end\n"
              "return f\n");
    Proto* chunk = protoAt(-1);
    Proto* f = chunk->p[0];
    auto visitFunction = [](void* context, const char* function, int linedefined) {
        static_cast<CounterLog*>(context)->entries.push_back(std::string(function ? function : "?") + "@" + std::to_string(linedefined));
    };
    auto visitCounter = [](void* context, int kind, int line, uint64_t value) {
        static_cast<CounterLog*>(context)->entries.push_back(std::to_string(kind) + ":" + std::to_string(line) + "=" + std::to_string(value));
    };

    CounterLog log;
    lua_getcounters(L, -1, &log, visitFunction, visitCounter);
    EXPECT_TRUE(log.entries.empty()); // no native side to ask

    g->ecb.getcounterdata = NativeStandIn::counters;
    lua_getcounters(L, -1, &log, visitFunction, visitCounter);
    EXPECT_TRUE(log.entries.empty()); // no prototype has native code

    // Only f is marked, so neither the chunk nor g appears in the log though both are visited by
    // the same call.
    NativeData native({f});
    lua_getcounters(L, -1, &log, visitFunction, visitCounter);
    // The whole function counts at its first line, an instruction at its own (pc 1 is on line 3).
    EXPECT_EQ(log.entries, (std::vector<std::string>{"f@1", "1:1=40", "2:3=7"}));
    g->ecb.getcounterdata = nullptr;
}

API_TEST_MODES(DebugTest);

} // namespace
