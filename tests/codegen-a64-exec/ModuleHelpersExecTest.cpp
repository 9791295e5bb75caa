// The module helpers run on a real VM state: returns into the interpreter and into native callers,
// the interrupt check and the continuation of a call.
#include "NativeHarnessA64.h"

#include "Vorn/BackendFlags.h"
#include "Vorn/Bytecode.h"
#include "Vorn/EmitCommonA64.h"

#include "../common/ScopedFlag.h"

#include "lobject.h"
#include "lstate.h"

#include <gtest/gtest.h>

#include <stddef.h>

VORN_FASTFLAG(VornCIProto)

using namespace Vorn;
using namespace Vorn::CodeGen;
using namespace Vorn::CodeGen::A64;

namespace
{

constexpr int kTag = offsetof(lua_TValue, tt);

// x1 := the running frame's function slot, where its results go.
void emitLoadResultSlot(AssemblyBuilderA64& build)
{
    build.ldr(x0, AddressA64(regState, offsetof(lua_State, ci)));
    build.ldr(x1, AddressA64(x0, offsetof(CallInfo, func)));
}

// Stores d0 as a number at x1 and steps x1 to the next slot.
void emitStoreNumberResult(AssemblyBuilderA64& build)
{
    build.str(d0, AddressA64(x1));
    build.mov(w4, LUA_TNUMBER);
    build.str(w4, AddressA64(x1, kTag));
    build.add(x1, x1, uint16_t(sizeof(lua_TValue)));
}

// Returns the numbers from the running frame. The slots right after them are given number tags
// first, so that a nil there was written by the return.
void emitReturnNumbers(NativeHarnessA64& h, std::vector<int> numbers, int taggedAfter = 0)
{
    emitLoadResultSlot(h.build);
    for (int i = 0; i < taggedAfter; i++)
    {
        h.build.mov(w4, LUA_TNUMBER);
        h.build.str(w4, AddressA64(x1, int(sizeof(lua_TValue) * (numbers.size() + i)) + kTag));
    }
    for (int n : numbers)
    {
        h.build.mov(x3, n);
        h.build.scvtf(d0, x3);
        emitStoreNumberResult(h.build);
    }
    h.build.mov(w2, int(numbers.size()));
    h.build.b(h.helpers.return_);
}

double numberAt(lua_State* L, int idx)
{
    EXPECT_EQ(lua_type(L, idx), LUA_TNUMBER) << idx;
    return lua_tonumber(L, idx);
}

TEST(ModuleHelpersExecA64, ReturnPadsMissingResultsWithNil)
{
    NativeHarnessA64 h;
    Proto* main = h.load("local function f() return 0 end\nlocal a, b, c = f()\nreturn a, b, c");
    Label f = h.build.setLabel();
    emitReturnNumbers(h, {7}, /* taggedAfter */ 2);
    h.place();
    h.attach(main->p[0], f);

    ASSERT_EQ(lua_pcall(h.L, 0, 3, 0), 0) << lua_tostring(h.L, -1);
    EXPECT_EQ(numberAt(h.L, -3), 7);
    EXPECT_EQ(lua_type(h.L, -2), LUA_TNIL);
    EXPECT_EQ(lua_type(h.L, -1), LUA_TNIL);
    // The caller is interpreted: the interpreter resumes it
    EXPECT_EQ(h.gateResults, std::vector<uint64_t>{1});
}

TEST(ModuleHelpersExecA64, AllResultsWantedLeaveTheTopAfterTheLast)
{
    NativeHarnessA64 h;
    Proto* main = h.load("local function f() return 0 end\nreturn select('#', f()), f()");
    Label f = h.build.setLabel();
    emitReturnNumbers(h, {7, 8}, /* taggedAfter */ 1);
    h.place();
    h.attach(main->p[0], f);

    ASSERT_EQ(lua_pcall(h.L, 0, LUA_MULTRET, 0), 0) << lua_tostring(h.L, -1);
    ASSERT_EQ(lua_gettop(h.L), 3);
    EXPECT_EQ(numberAt(h.L, 1), 2);
    EXPECT_EQ(numberAt(h.L, 2), 7);
    EXPECT_EQ(numberAt(h.L, 3), 8);
}

TEST(ModuleHelpersExecA64, AFrameEnteredFromOutsideLeavesNativeCode)
{
    NativeHarnessA64 h;
    Proto* main = h.load("local function f() return 0 end\nreturn f");
    Label f = h.build.setLabel();
    emitReturnNumbers(h, {7, 8});
    h.place();
    h.attach(main->p[0], f);

    ASSERT_EQ(lua_pcall(h.L, 0, 1, 0), 0);
    ASSERT_EQ(lua_pcall(h.L, 0, 2, 0), 0) << lua_tostring(h.L, -1);
    EXPECT_EQ(numberAt(h.L, -2), 7);
    EXPECT_EQ(numberAt(h.L, -1), 8);
    EXPECT_EQ(h.gateResults, std::vector<uint64_t>{0});
}

struct NativeCallerCase
{
    bool ciProto;
    bool exectargetCheck;
    // g's code is taken away while f runs: only the checked return notices
    bool callerLosesCode;
    double result;
};

TEST(ModuleHelpersExecA64, ANativeCallerContinuesAfterItsCall)
{
    const NativeCallerCase cases[] = {{false, false, false, 107}, {true, false, false, 107}, {true, true, false, 107}, {true, true, true, 7}};
    for (const NativeCallerCase& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.ciProto << c.exectargetCheck << c.callerLosesCode);
        ScopedFlag<bool> frameProto(FFlag::VornCIProto, c.ciProto);
        ScopedFlag<bool> check(DFFlag::AddReturnExectargetCheck, c.exectargetCheck);

        NativeHarnessA64 h;
        Proto* main = h.load("local function f() return 0 end\nlocal function g() local x = f() return x end\nreturn g()");
        Proto* g = main->p[1];

        int call = 0;
        while (call < g->sizecode && INSN_OP(g->code[call]) != VOP_CALL && INSN_OP(g->code[call]) != VOP_CALLFB)
            call++;
        ASSERT_LT(call, g->sizecode);
        int result = INSN_A(g->code[call]);

        // g's code leaves at once for the interpreter to run it from its start, keeping its frame
        // native (updatePcAndContinueInVm would clear that)
        Label gEntry = h.build.setLabel();
        h.build.ldr(x1, AddressA64(regState, offsetof(lua_State, ci)));
        h.build.str(regCode, AddressA64(x1, offsetof(CallInfo, savedpc)));
        if (c.callerLosesCode)
        {
            h.build.ldr(x1, AddressA64(regClosure, offsetof(Closure, l.p)));
            h.build.str(xzr, AddressA64(x1, offsetof(Proto, exectarget)));
        }
        h.build.b(h.helpers.exitContinueVm);

        // Where f's return continues: g returns its call's result plus 100
        Label gAfterCall = h.build.setLabel();
        h.build.ldr(d0, AddressA64(regBase, int(sizeof(lua_TValue)) * result));
        h.build.mov(x3, 100);
        h.build.scvtf(d1, x3);
        h.build.fadd(d0, d0, d1);
        emitLoadResultSlot(h.build);
        emitStoreNumberResult(h.build);
        h.build.mov(w2, 1);
        h.build.b(h.helpers.return_);

        Label f = h.build.setLabel();
        emitReturnNumbers(h, {7});
        h.place();

        std::vector<std::pair<int, const Label*>> gResumes;
        for (int pc = 1; pc < g->sizecode; pc++)
            gResumes.push_back({pc, &gAfterCall});
        h.attach(g, gEntry, gResumes);
        h.attach(main->p[0], f);

        ASSERT_EQ(lua_pcall(h.L, 0, 1, 0), 0) << lua_tostring(h.L, -1);
        EXPECT_EQ(numberAt(h.L, -1), c.result);
        // g left for the interpreter; f was entered, and its return (through g's native code, or
        // through the interpreter once g's code is gone) resumed main
        EXPECT_EQ(h.gateResults, (std::vector<uint64_t>{1, 1}));
    }
}

int interrupts = 0;

void countInterrupt(lua_State*, int gc)
{
    EXPECT_EQ(gc, -1);
    interrupts++;
}

void yieldInInterrupt(lua_State* L, int)
{
    interrupts++;
    lua_yield(L, 0);
}

// f(a) checks for an interrupt at the pc of byte offset pcOffset, then returns a + 1 from its frame.
void emitInterruptingIncrement(NativeHarnessA64& h, int pcOffset)
{
    Label back;
    h.build.mov(w0, pcOffset);
    h.build.adr(x1, back);
    h.build.b(h.helpers.interrupt);

    h.build.setLabel(back);
    // regBase is the frame's base again
    h.build.ldr(d0, AddressA64(regBase));
    h.build.fmov(d1, 1.0);
    h.build.fadd(d0, d0, d1);
    emitLoadResultSlot(h.build);
    emitStoreNumberResult(h.build);
    h.build.mov(w2, 1);
    h.build.b(h.helpers.return_);
}

TEST(ModuleHelpersExecA64, AnInterruptReturnsIntoTheFunction)
{
    for (bool withCallback : {false, true})
    {
        SCOPED_TRACE(withCallback ? "callback" : "no callback");
        NativeHarnessA64 h;
        Proto* main = h.load("local function f(a) return a + 1 end\nreturn f");
        Label f = h.build.setLabel();
        emitInterruptingIncrement(h, 0);
        h.place();
        h.attach(main->p[0], f);

        ASSERT_EQ(lua_pcall(h.L, 0, 1, 0), 0);
        interrupts = 0;
        if (withCallback)
            lua_callbacks(h.L)->interrupt = countInterrupt;

        lua_pushnumber(h.L, 41);
        ASSERT_EQ(lua_pcall(h.L, 1, 1, 0), 0) << lua_tostring(h.L, -1);
        EXPECT_EQ(numberAt(h.L, -1), 42);
        EXPECT_EQ(interrupts, withCallback ? 1 : 0);
    }
}

TEST(ModuleHelpersExecA64, AnInterruptThatYieldsLeavesToRunTheInstructionAgain)
{
    NativeHarnessA64 h;
    Proto* main = h.load("local function f(a) return a + 1 end\nreturn f");
    Proto* p = main->p[0];
    ASSERT_GE(p->sizecode, 2);
    int pc = p->sizecode - 1;

    Label f = h.build.setLabel();
    emitInterruptingIncrement(h, 4 * pc);
    h.place();
    h.attach(p, f);

    ASSERT_EQ(lua_pcall(h.L, 0, 1, 0), 0);
    lua_State* co = lua_newthread(h.L);
    lua_pushvalue(h.L, -2);
    lua_xmove(h.L, co, 1);
    lua_pushnumber(co, 41);

    interrupts = 0;
    lua_callbacks(h.L)->interrupt = yieldInInterrupt;
    EXPECT_EQ(lua_resume(co, nullptr, 1), LUA_YIELD);

    EXPECT_EQ(interrupts, 1);
    EXPECT_EQ(h.gateResults, std::vector<uint64_t>{0});
    EXPECT_EQ(co->ci->savedpc, p->code + pc - 1);
    lua_callbacks(h.L)->interrupt = nullptr;
}

TEST(ModuleHelpersExecA64, ContinueCall)
{
    // continueCall reads the callee's proto from its closure here, the frame of a real call being
    // what the other flag state needs
    ScopedFlag<bool> frameProto(FFlag::VornCIProto, false);

    NativeHarnessA64 h;
    Proto* main = h.load("local function f() end\nlocal function g() end\nreturn f, g");

    // A callee that yielded: x0 has bit 0 set
    Label yielded = h.build.setLabel();
    h.build.mov(x0, 1);
    h.build.b(h.helpers.continueCall);

    // x0 := the closure on top of the stack
    Label callTop = h.build.setLabel();
    h.build.ldr(x0, AddressA64(regState, offsetof(lua_State, top)));
    h.build.ldr(x0, AddressA64(x0, -int(sizeof(lua_TValue))));
    h.build.b(h.helpers.continueCall);

    // The callee's native code leaves with the distance from its closure to its bytecode
    Label callee = h.build.setLabel();
    h.build.sub(x0, regCode, regClosure);
    h.build.ldr(x1, AddressA64(regNativeContext, offsetof(NativeContext, gateExit)));
    h.build.br(x1);
    h.place();

    ASSERT_EQ(lua_pcall(h.L, 0, 2, 0), 0);
    Proto* g = main->p[1];
    h.attach(g, callee);

    EXPECT_EQ(h.enter(main, yielded), 0u);

    // f has no native code: the interpreter is to run it
    lua_pushvalue(h.L, -2);
    EXPECT_EQ(h.enter(main, callTop), 1u);

    // g's code runs with g as the running closure and g's bytecode
    lua_pushvalue(h.L, -2);
    EXPECT_EQ(h.enter(main, callTop), uint64_t(uintptr_t(g->code) - uintptr_t(lua_topointer(h.L, -1))));
}

} // namespace
