// The interpreter on compiled scripts: metamethod paths of the slow paths, interrupts,
// breakpoints, single stepping, coverage counters and the hand-off to native code.
#include "CountingAllocator.h"

#include "../common/ScopedFlag.h"

#include "ldo.h"
#include "lfunc.h"
#include "lmem.h"
#include "lualib.h"

#include "Vorn/Bytecode.h"
#include "Vorn/Compiler.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

VORN_FASTFLAG(VornCIProto)
VORN_FASTFLAG(VornPromoteProto)
VORN_FASTFLAG(VornUdataDirectAccess6)
VORN_FASTFLAG(VornEmitCallFeedback)
VORN_FASTFLAG(VornYieldIter2)

namespace
{

// The two table helpers these scripts need before the base library has them.
int setmetatableForTest(lua_State* L)
{
    // Setting the top to 2 turns a missing metatable into nil and drops extra arguments.
    // lua_setmetatable then takes the metatable off the stack, which leaves the table on top as
    // the one result.
    lua_settop(L, 2);
    lua_setmetatable(L, 1);
    return 1;
}

int freezeForTest(lua_State* L)
{
    // The call leaves the stack as it was, so the table passed as the single argument is also the
    // value returned.
    lua_setreadonly(L, 1, 1);
    return 1;
}

// Each test gets its own state from SetUp, so globals, hooks and userdata tags set by one test do
// not reach the next. Feature flags live outside the state, so a test that switches one has to
// switch it back.
class Interpreter : public ::testing::Test
{
protected:
    void SetUp() override
    {
        L = allocator.newState();
        ASSERT_NE(L, nullptr);
        luaopen_base(L);
        lua_pushcclosurek(L, setmetatableForTest, "setmetatable", 0, nullptr);
        lua_setfield(L, LUA_GLOBALSINDEX, "setmetatable");
        lua_pushcclosurek(L, freezeForTest, "freeze", 0, nullptr);
        lua_setfield(L, LUA_GLOBALSINDEX, "freeze");
        // Drops what luaopen_base left behind, so tests can count stack indices from an empty
        // stack.
        lua_settop(L, 0);
    }

    void TearDown() override
    {
        // Closing the state here, before the fixture's members are destroyed, means the allocator
        // still exists while the state gives back its memory.
        lua_close(L);
    }

    // Pushes the compiled chunk as a function.
    void load(const std::string& source, const Vorn::CompileOptions& options = {})
    {
        std::string bytecode = Vorn::compile(source, options);
        // ASSERT_EQ needs a function returning void, so load hands over its result on the Lua
        // stack. The chunk name "=script" is what makes error messages start with "script:".
        ASSERT_EQ(vorn_load(L, "=script", bytecode.data(), bytecode.size(), 0), 0) << lua_tostring(L, -1);
    }

    // Runs the chunk: "" when it finished, else the error message.
    std::string run(const std::string& source, const Vorn::CompileOptions& options = {})
    {
        load(source, options);
        // One result is requested and then thrown away. Both ways out clear the stack, so calls of
        // run can follow each other in one state.
        if (lua_pcall(L, 0, 1, 0) == 0)
        {
            lua_settop(L, 0);
            return "";
        }
        // An error value that is neither a string nor a number gives null here, and std::string
        // cannot be built from null.
        std::string message = lua_tostring(L, -1) ? lua_tostring(L, -1) : "(no message)";
        lua_settop(L, 0);
        return message;
    }

    // Runs the chunk, its field accesses made direct at load, and gives the prototype of the function it returns.
    Proto* loadWithDirectAccess(const std::string& source)
    {
        // The flag matters while bytecode is loaded, so it is on for that call alone. The chunk is
        // run with it off again, and the conversion done at load stays in the prototype.
        FFlag::VornUdataDirectAccess6.value = true;
        load(source);
        FFlag::VornUdataDirectAccess6.value = false;
        if (lua_pcall(L, 0, 1, 0) != 0)
        {
            ADD_FAILURE() << lua_tostring(L, -1);
            return nullptr;
        }
        // The returned function is left on top of the stack. Callers need it there to call it, and
        // it also keeps the prototype behind the returned pointer from being collected.
        return clvalue(L->top - 1)->l.p;
    }

    Proto* loadedProto(int index = -1)
    {
        // Reads l.p without checking the type, so the value at the index must be a Lua function,
        // as it is right after load.
        return clvalue(L->top + (index < 0 ? index : 0))->l.p;
    }

    CountingAllocator allocator;
    lua_State* L = nullptr;
};

struct ScriptCase
{
    const char* name;
    const char* source;
    const char* error; // "" when the script must finish
};

const ScriptCase kMetamethodCases[] = {
    {"index function", "local t = setmetatable({}, {__index = function(t, k) return k .. '!' end}) assert(t.x == 'x!' and t[1] == '1!')", ""},
    {"index table chain",
        "local base = {v = 1} local mid = setmetatable({}, {__index = base}) local top = setmetatable({}, {__index = mid})"
        " assert(top.v == 1 and top.w == nil) base.w = 2 assert(top.w == 2)",
        ""},
    {"index chain of 99 tables resolves", "local t = {v = 7} for i = 1, 98 do t = setmetatable({}, {__index = t}) end assert(t.v == 7)", ""},
    {"index chain of 100 tables is too long", "local t = {v = 7} for i = 1, 100 do t = setmetatable({}, {__index = t}) end return t.v",
        "script:1: '__index' chain too long; possible loop"},
    {"function at the end of a long chain",
        "local t = setmetatable({}, {__index = function() return 'end' end}) for i = 1, 50 do t = setmetatable({}, {__index = t}) end"
        " assert(t.anything == 'end')",
        ""},
    {"newindex function and table",
        "local log = {} local t = setmetatable({}, {__newindex = function(t, k, v) log[k] = v end}) t.a = 1 assert(log.a == 1 and t.a == nil)"
        " local store = {} local u = setmetatable({}, {__newindex = store}) u.b = 2 assert(store.b == 2 and u.b == nil)",
        ""},
    {"newindex not consulted for present keys",
        "local hits = 0 local t = setmetatable({a = 1}, {__newindex = function() hits = hits + 1 end}) t.a = 2 t.b = 3"
        " assert(t.a == 2 and t.b == nil and hits == 1)",
        ""},
    {"readonly table", "local t = freeze({a = 1}) t.a = 2", "script:1: attempt to modify a readonly table"},
    {"readonly new key", "local t = freeze({}) t[1] = 2", "script:1: attempt to modify a readonly table"},
    {"readonly behind newindex table", "local inner = freeze({}) local t = setmetatable({}, {__newindex = inner}) t.x = 1",
        "script:1: attempt to modify a readonly table"},
    {"eq with and without metamethod",
        "local calls = 0 local mt = {__eq = function(a, b) calls = calls + 1 return true end} local a, b = setmetatable({}, mt), setmetatable({}, mt)"
        " assert(a == b and a == a and calls == 2) local plain = {} local c, d = setmetatable({}, plain), setmetatable({}, plain)"
        " assert(c ~= d and c == c)",
        ""},
    {"lt and le through lt",
        "local mt = {__lt = function(a, b) return a.v < b.v end} local a, b = setmetatable({v = 1}, mt), setmetatable({v = 2}, mt)"
        " assert(a < b and not (b < a) and a <= b and not (b <= a) and b > a and b >= a)",
        ""},
    {"different lt metamethods",
        "local a = setmetatable({}, {__lt = function() return true end}) local b = setmetatable({}, {__lt = function() return true end}) return a < "
        "b",
        "script:1: attempt to compare table < table"},
    {"arithmetic metamethods",
        "local mt = {__add = function(a, b) return 'add' end, __unm = function(a) return 'unm' end, __mod = function(a, b) return b end}"
        " local v = setmetatable({}, mt) assert(v + 1 == 'add' and 1 + v == 'add' and -v == 'unm' and v % 5 == 5 and 2 % v == v)",
        ""},
    {"concat metamethod",
        "local mt = {__concat = function(a, b) return 'joined' end} local v = setmetatable({}, mt)"
        " assert(v .. 'x' == 'joined' and 'x' .. v == 'joined' and 1 .. v == 'joined')",
        ""},
    {"len metamethod",
        "local t = setmetatable({1, 2, 3}, {__len = function() return 42 end}) assert(#t == 42)"
        " local u = setmetatable({1, 2}, {}) assert(#u == 2)",
        ""},
    {"len must return a number", "local t = setmetatable({}, {__len = function() return 'x' end}) return #t",
        "script:1: '__len' must return a number"},
    {"call metamethod", "local t = setmetatable({}, {__call = function(self, a, b) return a + b end}) assert(t(1, 2) == 3)", ""},
    {"iterating through call",
        "local n = 0 local t = setmetatable({}, {__call = function(self, s, i) i = i + 1 if i <= 3 then return i end end})"
        " for i in t, nil, 0 do n = n + i end assert(n == 6)",
        ""},
    {"iterating a table with call but no iter",
        "local t = setmetatable({}, {__call = function(self, s, i) if not i then return 1 end end}) local n = 0 for i in t do n = n + 1 end assert(n "
        "== 1)",
        ""},
    {"iter metamethod",
        "local t = setmetatable({}, {__iter = function(self) local i = 0 return function() i = i + 1 if i <= 2 then return i end end end})"
        " local n = 0 for i in t do n = n + i end assert(n == 3)",
        ""},
    {"iter returning nil", "local t = setmetatable({}, {__iter = function(self) return nil end}) for i in t do end",
        "script:1: attempt to call a nil value"},
    {"method from the metatable's index",
        "local class = {} class.__index = class function class:get() return self.v end"
        " local o = setmetatable({v = 5}, class) assert(o:get() == 5)",
        ""},
};

class InterpreterMetamethods : public Interpreter, public ::testing::WithParamInterface<ScriptCase>
{
};

TEST_P(InterpreterMetamethods, RunsAsExpected)
{
    const ScriptCase& c = GetParam();
    // Both levels run in the same state. That works because the scripts keep everything in locals,
    // so the second run starts without traces of the first. The expected outcome may not depend on
    // the optimisation level.
    for (int level : {0, 2})
    {
        Vorn::CompileOptions options;
        options.optimizationLevel = level;
        EXPECT_EQ(run(c.source, options), c.error) << "at -O" << level;
    }
}

// GoogleTest takes only letters, digits and underscores in a test name, so "index function"
// becomes "index_function". Two case names that differ only in punctuation would collide.
INSTANTIATE_TEST_SUITE_P(Cases, InterpreterMetamethods, ::testing::ValuesIn(kMetamethodCases), [](const auto& info) {
    std::string name = info.param.name;
    for (char& ch : name)
        if (!isalnum(static_cast<unsigned char>(ch)))
            ch = '_';
    return name;
});

// The position of the first instruction of op in p's code, or -1.
int findInstruction(const Proto* p, uint8_t op)
{
    // Compares the opcode as it stands in the code now. An instruction covered by VOP_BREAK is not
    // found under its former opcode, so a test that needs its position must look it up before
    // setting the breakpoint.
    for (int pc = 0; pc < p->sizecode; ++pc)
        if (INSN_OP(p->code[pc]) == op)
            return pc;
    return -1;
}

// With yieldAt left at 0 the hook never suspends, because calls is already at least 1 when the two
// are compared.
struct InterruptLog
{
    int calls = 0;
    int yieldAt = 0;
    std::vector<uint8_t> ops; // opcode at the saved pc of each call
};

// The interrupt hook gets no context argument, so the log is reached through this pointer. A test
// points it at a local log before installing the hook and clears both before the log goes out of
// scope.
InterruptLog* interruptLog = nullptr;

void recordInterrupt(lua_State* L, int gc)
{
    EXPECT_EQ(gc, -1);
    interruptLog->calls++;
    // During the hook the saved pc is already one past the interrupted instruction, hence the
    // index -1. Once the thread has been suspended, the pc points at the instruction itself.
    interruptLog->ops.push_back(uint8_t(INSN_OP(L->ci->savedpc[-1])));
    // Setting the status asks the interpreter to suspend the thread when the hook returns.
    if (interruptLog->calls == interruptLog->yieldAt)
        L->status = LUA_YIELD;
}

TEST_F(Interpreter, InterruptAtABackwardJumpReexecutesIt)
{
    lua_State* co = luaE_newthread(L);
    // luaE_newthread does not put the thread on the stack, so it is stored there by hand;
    // otherwise nothing would keep the collector from freeing it.
    setgcvalue(L->top, co, LUA_TTHREAD);
    L->top++;
    std::string bytecode = Vorn::compile("local i = 0 while i < 3 do i = i + 1 end return i");
    ASSERT_EQ(vorn_load(co, "=script", bytecode.data(), bytecode.size(), 0), 0);

    InterruptLog log;
    // The second interrupt is the one that suspends, so the thread stops in the middle of the
    // loop, after at least one interrupt that let it go on.
    log.yieldAt = 2;
    interruptLog = &log;
    lua_callbacks(L)->interrupt = recordInterrupt;

    ASSERT_EQ(lua_resume(co, L, 0), LUA_YIELD);
    // The saved pc rests on the interrupted jump itself.
    EXPECT_EQ(INSN_OP(*co->ci->savedpc), VOP_JUMPBACK);
    // The count is 2 here, so ops[1] is the interrupt that suspended the thread and ops[2] will be
    // the first one after resuming.
    int callsAtYield = log.calls;

    ASSERT_EQ(lua_resume(co, L, 0), LUA_OK);
    // This has to be a fatal check, since the next one reads ops[callsAtYield], which exists only
    // if another interrupt came.
    ASSERT_GT(log.calls, callsAtYield);
    // Resuming runs the same jump's interrupt check again before going on.
    EXPECT_EQ(log.ops[callsAtYield], VOP_JUMPBACK);
    EXPECT_EQ(log.ops[callsAtYield - 1], VOP_JUMPBACK);
    // The result is still 3: running the jump again repeats the interrupt check but not the
    // addition before it.
    EXPECT_EQ(lua_tonumberx(co, -1, nullptr), 3);

    lua_callbacks(L)->interrupt = nullptr;
    interruptLog = nullptr;
}

int pauseForTest(lua_State* L)
{
    // lua_yield raises an error while a call from C is still open on the thread, so this call
    // doubles as a probe for one left behind by the loop.
    return lua_yield(L, 0);
}

// Yields at every other interrupt of a return, so that the iterator's returns are suspended and
// re-executed in turn.
void yieldAtReturns(lua_State* L, int)
{
    // Only returns are counted, because the increment comes after the opcode test. Count 1
    // suspends; the same return runs again after the resume as count 2 and passes; the next return
    // is count 3 and suspends again.
    if (INSN_OP(L->ci->savedpc[-1]) == VOP_RETURN && ++interruptLog->calls % 2 == 1)
        L->status = LUA_YIELD;
}

// The iterator call of a generic for, suspended by the interrupt in the middle and resumed, finishes
// its loop step, and leaves no call from C open: a C function can yield afterwards.
TEST_F(Interpreter, InterruptsYieldingInsideALuaIteratorResumeTheLoop)
{
    // The loop must give the same result with the flag off and on.
    for (bool yieldingIterators : {false, true})
    {
        Vorn::ScopedFlag<bool> flag(FFlag::VornYieldIter2, yieldingIterators);
        lua_State* co = lua_newthread(L);
        lua_pushcclosurek(co, pauseForTest, "pause", 0, nullptr);
        lua_setfield(co, LUA_GLOBALSINDEX, "pause");
        std::string bytecode = Vorn::compile(R"(
            local function range(n)
                local i = 0
                return function()
                    i = i + 1
                    if i <= n then
                        return i, i * i
                    end
                end
            end
            local sum = 0
            for i, square in range(6) do
                sum = sum + i * 100 + square
            end
            pause()
            return sum
        )");
        ASSERT_EQ(vorn_load(co, "=script", bytecode.data(), bytecode.size(), 0), 0);

        InterruptLog log;
        interruptLog = &log;
        lua_callbacks(L)->interrupt = yieldAtReturns;
        int status = LUA_YIELD;
        int resumes = 0;
        // The status starts as LUA_YIELD to get the first resume going. The limit of 1000 turns a
        // thread that never finishes into a failed assertion instead of a hang.
        for (; status == LUA_YIELD && resumes < 1000; ++resumes)
            status = lua_resume(co, L, 0);
        lua_callbacks(L)->interrupt = nullptr;
        interruptLog = nullptr;

        ASSERT_EQ(status, LUA_OK) << lua_tostring(co, -1);
        // Without interrupts two resumes would do, one up to pause() and one to the end. More than
        // 5 shows that the returns really were suspended.
        EXPECT_GT(resumes, 5);
        // The numbers 1 to 6 add up to 21, times 100 is 2100, and their squares add up to 91.
        EXPECT_EQ(lua_tonumberx(co, -1, nullptr), 2100 + 91);
        lua_pop(L, 1);
    }
}

int breakHookLine = 0;
int breakHookCalls = 0;

void recordBreak(lua_State*, lua_Debug* ar)
{
    breakHookCalls++;
    breakHookLine = ar->currentline;
}

// Puts a breakpoint on the first instruction of op, as the debug interface does.
void setBreakpoint(lua_State* L, Proto* p, uint8_t op)
{
    int pc = findInstruction(p, op);
    ASSERT_GE(pc, 0);
    // The opcodes are copied before the code is changed, so the entry at pc holds the original
    // one. In the other order it would hold VOP_BREAK, and the interpreter could not tell what to
    // run. The array is set outright, so call this on a freshly loaded prototype.
    p->debuginsn = luaM_newarray(L, p->sizecode, uint8_t, 0);
    for (int i = 0; i < p->sizecode; ++i)
        p->debuginsn[i] = uint8_t(INSN_OP(p->code[i]));
    // Only the low byte is replaced. The operands stay in place for the original instruction,
    // which still reads them when it runs behind the breakpoint.
    p->code[pc] = (p->code[pc] & ~0xFFu) | VOP_BREAK;
}

TEST_F(Interpreter, BreakRunsTheReplacedInstruction)
{
    // The replaced instruction has to run whether or not a hook is installed.
    for (bool hooked : {false, true})
    {
        breakHookCalls = 0;
        breakHookLine = 0;
        lua_callbacks(L)->breakpointhook = hooked ? recordBreak : nullptr;
        load("local a = (...) or 20\nlocal b = a + 22\nreturn b");
        setBreakpoint(L, loadedProto(), VOP_ADDK);
        ASSERT_EQ(lua_pcall(L, 0, 1, 0), 0) << lua_tostring(L, -1);
        EXPECT_EQ(lua_tonumberx(L, -1, nullptr), 42);
        EXPECT_EQ(breakHookCalls, hooked ? 1 : 0);
        EXPECT_EQ(breakHookLine, hooked ? 2 : 0);
        lua_settop(L, 0);
    }
    lua_callbacks(L)->breakpointhook = nullptr;
}

// The first prototype, depth first, with an instruction of op.
Proto* protoWith(Proto* p, uint8_t op)
{
    // The prototype itself is tested before its children. Null means that neither it nor anything
    // nested in it has the instruction.
    if (findInstruction(p, op) >= 0)
        return p;
    for (int i = 0; i < p->sizep; ++i)
        if (Proto* found = protoWith(p->p[i], op))
            return found;
    return nullptr;
}

TEST_F(Interpreter, SharedHandlersKeepTheirOpcodeBehindABreakpoint)
{
    // The flag covers the whole test, so the run without a breakpoint and the later ones are
    // compiled alike.
    Vorn::ScopedFlag<bool> feedback(FFlag::VornEmitCallFeedback, true);
    const char* source = "local t = {false, 2, 2}\n"
                         "local a, b, c = t[1], t[2], t[3]\n"
                         "local r = b == c\n"
                         "local same = 'apart'\n"
                         "if b == c then same = 'same' end\n"
                         "local x, y = a and b, a or 5\n"
                         "local z, w = type(b), rawequal(b, 2)\n"
                         "local s = 0\n"
                         "for k, v in pairs(t) do s = s + 1 end\n"
                         "for k, v in ipairs(t) do s = s + 10 end\n"
                         "local u = {}\n"
                         "function u.id(q) return q end\n"
                         "local function h(q) local v = u.id(q) return v end\n"
                         "return tostring(r) .. same .. tostring(x) .. y .. z .. tostring(w) .. s .. h(1)\n";
    load(source);
    ASSERT_EQ(lua_pcall(L, 0, 1, 0), 0) << lua_tostring(L, -1);
    // Copied into a std::string because the Lua string may be collected once the stack is cleared.
    const std::string expected = lua_tostring(L, -1);
    // The parts are r "true", same "same", x "false", y "5", z "number", w "true", s "33" and h(1)
    // "1". s is 3 from pairs plus 30 from ipairs, which does not stop at the false in t[1].
    EXPECT_EQ(expected, "truesamefalse5numbertrue331");
    lua_settop(L, 0);

    for (uint8_t op :
        {VOP_JUMPIFEQ, VOP_JUMPIFNOTEQ, VOP_AND, VOP_ORK, VOP_FASTCALL1, VOP_FASTCALL2K, VOP_FORGPREP_NEXT, VOP_FORGPREP_INEXT, VOP_CALLFB})
    {
        SCOPED_TRACE(int(op));
        // Each opcode gets a newly loaded chunk, so exactly one breakpoint is present at a time.
        load(source);
        // The search covers nested functions, since an instruction may sit in one of them and not
        // in the main chunk.
        Proto* p = protoWith(loadedProto(), op);
        ASSERT_NE(p, nullptr);
        setBreakpoint(L, p, op);
        ASSERT_EQ(lua_pcall(L, 0, 1, 0), 0) << lua_tostring(L, -1);
        EXPECT_EQ(lua_tostring(L, -1), expected);
        lua_settop(L, 0);
    }
}

int stepHookCalls = 0;

void countStep(lua_State*, lua_Debug*)
{
    stepHookCalls++;
}

TEST_F(Interpreter, SingleStepRunsTheHookBeforeEachInstruction)
{
    // The global unset is nil, so the loop limit is 3 but no constant to the compiler. The sum is
    // 1 + 2 + 3 = 6, and the vararg 1 follows it as the second result.
    const char* source = "local function f(...) local s = 0 for i = 1, unset and 0 or 3 do s = s + i end return s, ... end return f(1)";
    lua_callbacks(L)->singlestephook = countStep;
    int steps[2];
    // The hook is installed in both rounds, so the first round shows that without the singlestep
    // field set it is not called.
    for (int singlestep : {0, 1})
    {
        stepHookCalls = 0;
        L->singlestep = uint8_t(singlestep);
        load(source);
        ASSERT_EQ(lua_pcall(L, 0, 2, 0), 0) << lua_tostring(L, -1);
        EXPECT_EQ(lua_tonumberx(L, -2, nullptr), 6);
        EXPECT_EQ(lua_tonumberx(L, -1, nullptr), 1);
        steps[singlestep] = stepHookCalls;
        lua_settop(L, 0);
    }
    L->singlestep = 0;
    EXPECT_EQ(steps[0], 0);
    // Every instruction of both functions, the loop body three times over, less the vararg prologue.
    EXPECT_GT(steps[1], 15);
}

TEST_F(Interpreter, CoverageCountsUpToTheCap)
{
    Vorn::CompileOptions options;
    options.coverageLevel = 1;
    load("local n = 0\nn = n + 1\nreturn n", options);
    Proto* p = loadedProto();
    int pc = findInstruction(p, VOP_COVERAGE);
    ASSERT_GE(pc, 0);
    // The count sits in the upper 24 bits of the instruction and is read as a signed number, so
    // the largest value is 2^23 - 1 = 8388607.
    const int cap = (1 << 23) - 1;

    struct Start
    {
        int count;
        int runs;
        int expected;
    };
    // The middle case starts two below the cap: two runs reach it and three more must leave it
    // there. The last case starts at the cap and must not move.
    for (Start start : {Start{0, 3, 3}, Start{cap - 2, 5, cap}, Start{cap, 1, cap}})
    {
        // Writes the starting count above the opcode byte, which saves running the chunk millions
        // of times to get near the cap.
        p->code[pc] = (p->code[pc] & 0xFFu) | (uint32_t(start.count) << 8);
        for (int i = 0; i < start.runs; ++i)
        {
            // The call consumes the function, so a copy is pushed and the original stays on the
            // stack for the next run.
            lua_pushvalue(L, -1);
            ASSERT_EQ(lua_pcall(L, 0, 0, 0), 0) << lua_tostring(L, -1);
        }
        EXPECT_EQ(INSN_E(p->code[pc]), start.expected);
        EXPECT_EQ(INSN_OP(p->code[pc]), VOP_COVERAGE);
    }
}

// Serves as a prototype's codeentry: a call starts at this one instruction instead of at p->code,
// and running it leads to the enter callback.
const uint32_t kFakeCodeEntry = VOP_NATIVECALL;

// finishItself and result are set by the test and steer fakeEnter; enters and flags are filled in
// by it for the test to check.
struct NativeLog
{
    int enters = 0;
    unsigned flags = 0;
    bool finishItself = false;
    int result = 1;
};

NativeLog* nativeLog = nullptr;

// Interprets the frame, or finishes it itself with the result 99; either way gives its result.
int fakeEnter(lua_State* L, Proto* p)
{
    nativeLog->enters++;
    // Read before vorn_poscall below, which removes the frame.
    nativeLog->flags = L->ci->flags;
    // The frame must be set up at the start of its bytecode, or interpreting it after this
    // callback would begin in the wrong place.
    EXPECT_EQ(L->ci->savedpc, p->code);
    if (nativeLog->finishItself)
    {
        // Finishing the frame means placing the result at base, setting top just past it, and
        // letting vorn_poscall remove the frame and pass the result to the caller.
        setnvalue(L->base, 99);
        L->top = L->base + 1;
        vorn_poscall(L, L->base);
    }
    // With 1 the interpreter goes on with the frame that is current now: f itself if it was left
    // alone, giving 42, or its caller once f has been finished with 99. With 0 the interpreter
    // returns.
    return nativeLog->result;
}

struct NativeCase
{
    bool fromC; // f called by lua_pcall, else by the chunk
    bool finishItself;
    int result;
    double expected;
};

TEST_F(Interpreter, NativeEntryContinuesOrLeaves)
{
    L->global->ecb.enter = fakeEnter;
    const NativeCase cases[] = {
        {false, false, 1, 42}, {false, true, 1, 99}, // the caller goes on interpreting
        {true, false, 1, 42}, {true, true, 0, 99}, // the frame entered from C is done: the interpreter leaves
    };
    for (const NativeCase& c : cases)
    {
        NativeLog log;
        log.finishItself = c.finishItself;
        log.result = c.result;
        nativeLog = &log;
        load("local function f(x) return (x or 21) * 2 end return f(21), f");
        Proto* child = loadedProto()->p[0];
        child->codeentry = &kFakeCodeEntry;
        // Here the chunk is run first only to get f on top of the stack. Entries made meanwhile
        // are not part of the check, so the counter goes back to 0.
        if (c.fromC)
        {
            ASSERT_EQ(lua_pcall(L, 0, 2, 0), 0) << lua_tostring(L, -1);
            // A prototype bound to native code is entered natively from C as well.
            child->execdata = &log;
            child->exectarget = 1;
            log.enters = 0;
        }
        ASSERT_EQ(lua_pcall(L, 0, c.fromC ? 1 : 2, 0), 0) << lua_tostring(L, -1);
        // The log is no real native code data, so the pointer is taken out before the log goes out
        // of scope and before the prototype is freed.
        child->execdata = nullptr;
        child->exectarget = 0;
        EXPECT_EQ(log.enters, 1);
        // A frame called from C also carries LUA_CALLINFO_RETURN, which marks that the interpreter
        // returns when this frame ends.
        EXPECT_EQ(log.flags, unsigned(LUA_CALLINFO_NATIVE) | (c.fromC ? unsigned(LUA_CALLINFO_RETURN) : 0u));
        // From C the only result is on top. Otherwise the chunk returned f(21) and then f, so the
        // number lies one below the top.
        EXPECT_EQ(lua_tonumberx(L, c.fromC ? -1 : -2, nullptr), c.expected);
        lua_settop(L, 0);
    }
    L->global->ecb.enter = nullptr;
    nativeLog = nullptr;
}

TEST_F(Interpreter, PromotedPrototypesRunAtTheEndOfTheirChain)
{
    // The three functions differ in what they return, and the second also has captures and locals
    // that the others lack. A result of 3 therefore shows that the chain was followed to its end
    // and that the second was passed over.
    load("local a, b, c = ... return function() return 1 end, function() local x, y, z = a, b, c return 2 end, function() return 3 end");
    ASSERT_EQ(lua_pcall(L, 0, 3, 0), 0) << lua_tostring(L, -1);
    Closure* first = clvalue(L->top - 3);
    Proto* second = clvalue(L->top - 2)->l.p;
    Proto* third = clvalue(L->top - 1)->l.p;
    first->l.p->promoted = second;
    second->promoted = third;

    // The round with the flags off must come first, since the other one rewrites the closure to
    // the third prototype, as the checks at the end confirm.
    for (bool on : {false, true})
    {
        FFlag::VornCIProto.value = on;
        FFlag::VornPromoteProto.value = on;
        lua_pushvalue(L, -3);
        ASSERT_EQ(lua_pcall(L, 0, 1, 0), 0) << lua_tostring(L, -1);
        EXPECT_EQ(lua_tonumberx(L, -1, nullptr), on ? 3 : 1);
        lua_pop(L, 1);
    }
    FFlag::VornCIProto.value = false;
    FFlag::VornPromoteProto.value = false;
    EXPECT_EQ(first->l.p, third);
    // The closure keeps its own copy of the stack size, which has to change with the prototype, or
    // a call would reserve the wrong number of slots.
    EXPECT_EQ(first->stacksize, third->maxstacksize);
}

// The tag that has accessors registered; kPlainTag further down has only a metatable.
const int kAccessTag = 9;
const int16_t kFieldAtom = 7;

const int16_t kMethodAtom = 8;

int16_t atomOfX(lua_State*, const char* s, size_t len)
{
    // Only "x" and "twice" have an atom. Any other name, such as y, gets -1 and so ends up at the
    // metamethods and not at an accessor.
    if (len == 1 && s[0] == 'x')
        return kFieldAtom;
    return std::string(s, len) == "twice" ? kMethodAtom : -1;
}

// Holds what readField and callMethod found in their slot, in call order. writeField does not add
// to it.
std::vector<unsigned> seenSlots;

// The field x lives in the payload; the accessors leave their slot cache at 5.
void readField(lua_State* L, void* payload, int atom, unsigned short* slot, int tag)
{
    EXPECT_EQ(atom, kFieldAtom);
    EXPECT_EQ(tag, kAccessTag);
    // The old content is logged before it is overwritten, so the list shows what an earlier run
    // left there.
    seenSlots.push_back(*slot);
    *slot = 5;
    lua_pushnumber(L, *static_cast<double*>(payload));
}

// The new value is at index 3, after the userdata and the key.
void writeField(lua_State* L, void* payload, int atom, unsigned short* slot, int)
{
    EXPECT_EQ(atom, kFieldAtom);
    *slot = 5;
    *static_cast<double*>(payload) = lua_tonumberx(L, 3, nullptr);
}

// u:twice(v) gives v * 2 and the method's name.
int callMethod(lua_State* L, void*, int atom, unsigned short* slot, int)
{
    EXPECT_EQ(atom, kMethodAtom);
    // This leaves 9 where the field accessors leave 5, so a cache word handed to the wrong
    // instruction would show up in the log.
    seenSlots.push_back(*slot);
    *slot = 9;
    lua_pushnumber(L, lua_tonumberx(L, 2, nullptr) * 2);
    lua_pushstring(L, getstr(L->namecall));
    return 2;
}

int namecallByMetamethod(lua_State* L)
{
    // Where accessors are registered this must not run: its string would take the place of the
    // doubled number and fail the check.
    lua_pushstring(L, "by metamethod");
    return 1;
}

int indexByMetamethod(lua_State* L)
{
    lua_pushstring(L, "meta");
    return 1;
}

int newindexByMetamethod(lua_State*)
{
    return 0;
}

// The metatable of the userdata of tag: __index gives "meta", __newindex does nothing.
void setMetamethods(lua_State* L, int tag, lua_CFunction namecall)
{
    // Call this before creating userdata of the tag, since lua_newuserdatataggedwithmetatable uses
    // the metatable registered for it.
    lua_createtable(L, 0, 3);
    lua_pushcclosurek(L, namecall, "namecall", 0, nullptr);
    lua_setfield(L, -2, "__namecall");
    lua_pushcclosurek(L, indexByMetamethod, "index", 0, nullptr);
    lua_setfield(L, -2, "__index");
    lua_pushcclosurek(L, newindexByMetamethod, "newindex", 0, nullptr);
    lua_setfield(L, -2, "__newindex");
    lua_setuserdatametatable(L, tag);
}

TEST_F(Interpreter, UserdataFieldsGoThroughTheirAccessors)
{
    lua_callbacks(L)->atomhook = atomOfX;
    setMetamethods(L, kAccessTag, namecallByMetamethod);
    ASSERT_EQ(lua_registeruserdatadirectaccess(L, kAccessTag, readField, writeField, callMethod), 1);

    // Only the first load converts field accesses into direct ones.
    Proto* p = loadWithDirectAccess("return function(u, v) u.x = v local twice, name = u:twice(v) return u.x, u.y, twice, name end");
    ASSERT_NE(p, nullptr);
    // The three direct instructions must be there at the start, or finding them gone at the end
    // would prove nothing.
    EXPECT_GE(findInstruction(p, VOP_GETUDATAKS), 0);
    EXPECT_GE(findInstruction(p, VOP_SETUDATAKS), 0);
    EXPECT_GE(findInstruction(p, VOP_NAMECALLUDATA), 0);

    // Each run logs the method call first and the read of x second. The first run finds 0 and 0,
    // the second finds 9 and 5.
    seenSlots.clear();
    *static_cast<double*>(lua_newuserdatataggedwithmetatable(L, sizeof(double), kAccessTag)) = 0;
    for (double v : {5.0, 6.0})
    {
        // The stack holds the function and then the userdata. Pushing index -2 twice copies the
        // function and then, as the top has moved, the userdata, so both originals stay for the
        // next round.
        lua_pushvalue(L, -2);
        lua_pushvalue(L, -2);
        lua_pushnumber(L, v);
        ASSERT_EQ(lua_pcall(L, 2, 4, 0), 0) << lua_tostring(L, -1);
        EXPECT_EQ(lua_tonumberx(L, -4, nullptr), v);
        EXPECT_STREQ(lua_tostring(L, -3), "meta");
        EXPECT_EQ(lua_tonumberx(L, -2, nullptr), 2 * v);
        EXPECT_STREQ(lua_tostring(L, -1), "twice");
        lua_pop(L, 4);
    }
    // The cache words the accessors left are handed back on the next run of the same instruction.
    EXPECT_EQ(seenSlots, (std::vector<unsigned>{0, 0, 9, 5}));

    // A plain table at the same site turns the instruction into the generic one for good.
    lua_pushvalue(L, -2);
    // The table brings its own method twice, so with 8 as argument the call gives 16 and "table",
    // through ordinary table access.
    load("return {twice = function(self, v) return v * 2, 'table' end}");
    ASSERT_EQ(lua_pcall(L, 0, 1, 0), 0) << lua_tostring(L, -1);
    lua_pushnumber(L, 8);
    ASSERT_EQ(lua_pcall(L, 2, 4, 0), 0) << lua_tostring(L, -1);
    EXPECT_EQ(lua_tonumberx(L, -4, nullptr), 8);
    EXPECT_EQ(lua_tonumberx(L, -2, nullptr), 16);
    EXPECT_STREQ(lua_tostring(L, -1), "table");
    EXPECT_EQ(findInstruction(p, VOP_GETUDATAKS), -1);
    EXPECT_EQ(findInstruction(p, VOP_SETUDATAKS), -1);
    EXPECT_EQ(findInstruction(p, VOP_NAMECALLUDATA), -1);
    lua_settop(L, 0);
}

const int kPlainTag = 10;

// u:anything() tells whether u came first and which method was asked for.
int reportNamecall(lua_State* L)
{
    // The tagged lookup gives null unless index 1 holds a userdata of this tag, so true proves
    // that the receiver was passed first.
    lua_pushboolean(L, lua_touserdatatagged(L, 1, kPlainTag) != nullptr);
    lua_pushstring(L, getstr(L->namecall));
    return 2;
}

TEST_F(Interpreter, DirectAccessOnAUserdataWithoutAccessorsFallsBackToItsMetamethodsForGood)
{
    lua_callbacks(L)->atomhook = atomOfX;
    setMetamethods(L, kPlainTag, reportNamecall);

    // No accessors are registered for this tag, yet the direct instructions are still there after
    // loading; the tag is only met at run time.
    Proto* p = loadWithDirectAccess("return function(u) u.x = 1 local first, name = u:twice() return u.x, first, name end");
    ASSERT_NE(p, nullptr);
    ASSERT_GE(findInstruction(p, VOP_GETUDATAKS), 0);
    ASSERT_GE(findInstruction(p, VOP_NAMECALLUDATA), 0);

    lua_newuserdatataggedwithmetatable(L, 1, kPlainTag);
    // The first run meets the direct instructions and replaces them; the second runs the replaced
    // code and must give the same results. __newindex ignores the write, so reading x gives "meta"
    // both times.
    for (int run = 0; run < 2; ++run)
    {
        lua_pushvalue(L, -2);
        lua_pushvalue(L, -2);
        ASSERT_EQ(lua_pcall(L, 1, 3, 0), 0) << lua_tostring(L, -1);
        EXPECT_STREQ(lua_tostring(L, -3), "meta");
        EXPECT_TRUE(lua_toboolean(L, -2));
        EXPECT_STREQ(lua_tostring(L, -1), "twice");
        lua_pop(L, 3);
        EXPECT_EQ(findInstruction(p, VOP_GETUDATAKS), -1);
        EXPECT_EQ(findInstruction(p, VOP_SETUDATAKS), -1);
        EXPECT_EQ(findInstruction(p, VOP_NAMECALLUDATA), -1);
    }
    lua_settop(L, 0);
}

TEST_F(Interpreter, ADirectAccessSiteTurningGenericKeepsItsBreakpoint)
{
    lua_callbacks(L)->atomhook = atomOfX;
    lua_callbacks(L)->breakpointhook = recordBreak;
    FFlag::VornUdataDirectAccess6.value = true;
    load("return function(u)\n"
         "    return u:twice()\n"
         "end\n");
    FFlag::VornUdataDirectAccess6.value = false;
    ASSERT_EQ(lua_pcall(L, 0, 1, 0), 0) << lua_tostring(L, -1);
    Proto* p = clvalue(L->top - 1)->l.p;
    // Looked up before the breakpoint is set, because afterwards the opcode at this position is
    // VOP_BREAK.
    int site = findInstruction(p, VOP_NAMECALLUDATA);
    ASSERT_GE(site, 0);
    ASSERT_EQ(lua_breakpoint(L, -1, 2, 1), 2);
    ASSERT_EQ(INSN_OP(p->code[site]), VOP_BREAK);

    breakHookCalls = 0;
    for (int run = 0; run < 2; run++)
    {
        // A table has no accessor: the site becomes a plain method call on its first run.
        lua_pushvalue(L, -1);
        load("return {twice = function(self) return 4 end}");
        ASSERT_EQ(lua_pcall(L, 0, 1, 0), 0) << lua_tostring(L, -1);
        ASSERT_EQ(lua_pcall(L, 1, 1, 0), 0) << lua_tostring(L, -1);
        EXPECT_EQ(lua_tonumberx(L, -1, nullptr), 4);
        lua_pop(L, 1);
    }
    // One hit per run: the second shows that the breakpoint survived the change of the instruction
    // under it.
    EXPECT_EQ(breakHookCalls, 2);

    ASSERT_EQ(lua_breakpoint(L, -1, 2, 0), 2);
    // Removing the breakpoint puts back the opcode stored for it. That must be the generic call
    // the site has turned into, not the direct one that was there when the breakpoint was set.
    EXPECT_EQ(INSN_OP(p->code[site]), VOP_NAMECALL);
    lua_callbacks(L)->breakpointhook = nullptr;
    lua_settop(L, 0);
}

// The compiler places CMPPROTO ahead of code specialised for one callee; here it stands in for a nil test.
TEST_F(Interpreter, CmpProtoContinuesOnlyForALuaFunctionOfItsPrototype)
{
    // Two functions with different prototypes stay at stack indices 1 and 2, and the function
    // under test follows at index 3.
    load("return function() end, function() end");
    ASSERT_EQ(lua_pcall(L, 0, 2, 0), 0) << lua_tostring(L, -1);
    int protoid = clvalue(L->base)->l.p->protoid;
    load("local f = ... if f ~= nil then return 'same' end return 'other'");
    Proto* p = loadedProto();
    int site = findInstruction(p, VOP_JUMPXEQKNIL);
    ASSERT_GE(site, 0);
    // Both instructions take two words. The jump distance in the first is kept, so a mismatch
    // jumps to 'other' as nil did before, and the second word now holds the prototype id to
    // compare with.
    p->code[site] = (p->code[site] & ~0xffu) | VOP_CMPPROTO;
    p->code[site + 1] = uint32_t(protoid);

    struct Callee
    {
        std::function<void()> push;
        const char* result;
    };
    // Only the first callee has the expected prototype. The others are another Lua function, a C
    // function, a table and nil, none of which may pass or raise an error.
    const Callee callees[] = {
        {[&] { lua_pushvalue(L, 1); }, "same"},
        {[&] { lua_pushvalue(L, 2); }, "other"},
        {[&] { lua_pushcclosurek(L, freezeForTest, "freeze", 0, nullptr); }, "other"},
        {[&] { lua_createtable(L, 0, 0); }, "other"},
        {[&] { lua_pushnil(L); }, "other"},
    };
    for (const Callee& c : callees)
    {
        // Indices 1 to 3 count from the bottom, so they stay valid as long as each round pops its
        // result.
        lua_pushvalue(L, 3);
        c.push();
        ASSERT_EQ(lua_pcall(L, 1, 1, 0), 0) << lua_tostring(L, -1);
        EXPECT_STREQ(lua_tostring(L, -1), c.result);
        lua_pop(L, 1);
    }
    lua_settop(L, 0);
}

TEST_F(Interpreter, ClosuresWithoutChangedCapturesAreShared)
{
    // The function from make captures nothing, so both calls may give the same object. The one
    // from capture keeps x, and sharing it would make one of the two calls return the wrong
    // number.
    EXPECT_EQ(run("local function make() return function() return 1 end end assert(make() == make())"
                  " local function capture(x) return function() return x end end"
                  " assert(capture(1) ~= capture(2) and capture(1)() == 1 and capture(2)() == 2)"),
        "");
}

} // namespace
