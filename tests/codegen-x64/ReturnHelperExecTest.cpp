// The return helper run on this host through the gates, over frames laid out by hand: the results
// the caller wanted and did not get become nil, the caller's frame comes back, and the helper
// leaves for the interpreter or resumes the native caller where its saved pc says.
#if defined(__x86_64__)

#include "../common/ScopedFlag.h"

#include "Vorn/AssemblyBuilderX64.h"
#include "Vorn/BackendFlags.h"
#include "Vorn/CodeGenX64.h"
#include "Vorn/EmitCommonX64.h"
#include "Vorn/Test/ExecutableCode.h"

#include "lobject.h"
#include "lstate.h"

#include <gtest/gtest.h>

#include <stddef.h>
#include <stdlib.h>

#include <memory>

VORN_FASTFLAG(VornCIProto)

using namespace Vorn;
using namespace Vorn::CodeGen;
using namespace Vorn::CodeGen::X64;

namespace
{

constexpr int kUntouched = 99;

using GateEntry = uint64_t (*)(lua_State* L, Proto* proto, uintptr_t target, NativeContext* context);

template<typename T>
struct Freed
{
    void operator()(T* p) const
    {
        free(p);
    }
};

// A zeroed VM record, as the VM's own allocator would not give it
template<typename T>
std::unique_ptr<T, Freed<T>> zeroed()
{
    return std::unique_ptr<T, Freed<T>>(static_cast<T*>(calloc(1, sizeof(T))));
}

struct Frames
{
    lua_TValue stack[16];
    CallInfo ci[2]; // the caller's frame, then the returning one
    lua_TValue callerFunc;
    lua_TValue calleeFunc;
    uint32_t callerCode[4];
    uint32_t execdata[4];

    std::unique_ptr<lua_State, Freed<lua_State>> L = zeroed<lua_State>();
    std::unique_ptr<Proto, Freed<Proto>> callerProto = zeroed<Proto>();
    std::unique_ptr<Proto, Freed<Proto>> calleeProto = zeroed<Proto>();
    std::unique_ptr<Closure, Freed<Closure>> callerClosure = zeroed<Closure>();
    std::unique_ptr<Closure, Freed<Closure>> calleeClosure = zeroed<Closure>();

    // The returning function at stack[1], its base at stack[2]; the caller's frame at stack[0]
    Frames(int nresults, int calleeFlags, int callerFlags)
    {
        for (lua_TValue& value : stack)
            value.tt = kUntouched;

        callerClosure->l.p = callerProto.get();
        calleeClosure->l.p = calleeProto.get();
        callerFunc.value.gc = reinterpret_cast<GCObject*>(callerClosure.get());
        calleeFunc.value.gc = reinterpret_cast<GCObject*>(calleeClosure.get());

        callerProto->code = callerCode;
        callerProto->k = stack + 15; // recognisable in regConstants
        callerProto->execdata = execdata;

        ci[0] = CallInfo{};
        ci[0].base = stack;
        ci[0].func = &callerFunc;
        ci[0].top = stack + 12;
        ci[0].proto = callerProto.get();
        ci[0].savedpc = callerCode + 2;
        ci[0].flags = callerFlags;

        ci[1] = CallInfo{};
        ci[1].base = stack + 2;
        ci[1].func = &calleeFunc;
        ci[1].nresults = nresults;
        ci[1].flags = calleeFlags;

        L->ci = &ci[1];
        L->base = stack + 2;
    }
};

struct Module
{
    std::unique_ptr<Test::ExecutableCode> code;
    GateLabels gates;
    Label returnOne; // one result at the function slot, then the return helper
    Label resumeBase; // the caller's native code
    Label resume; // where the caller resumes: regConstants out as the gate's result
    NativeContext context;

    Module()
    {
        AssemblyBuilderX64 build(nullptr, false, ABIX64::SystemV);
        gates = assembleGates(build);
        ModuleHelpers helpers;
        assembleHelpers(nullptr, build, helpers);

        build.setLabel(returnOne);
        build.lea(rdi, unsized[regBase]);
        build.mov(ecx, 1);
        build.jmp(helpers.return_);

        build.setLabel(resumeBase);
        build.ud2();
        build.setLabel(resume);
        build.mov(rax, regConstants);
        build.jmp(qword[regNativeContext + int(offsetof(NativeContext, gateExit))]);

        EXPECT_TRUE(build.finalize());
        code = std::make_unique<Test::ExecutableCode>(build.data, build.code.data(), build.code.size());
        EXPECT_TRUE(code->placed());

        context.gateEntry = code->at<uint8_t*>(gates.start.location);
        context.gateExit = code->at<uint8_t*>(gates.exit.location);
    }

    uint64_t run(Frames& frames)
    {
        auto entry = reinterpret_cast<GateEntry>(context.gateEntry);
        return entry(frames.L.get(), frames.calleeProto.get(), code->at<uintptr_t>(returnOne.location), &context);
    }
};

TEST(ReturnHelperExecX64, MissingResultsAreNilAndTheCallersFrameComesBack)
{
    Module module;

    // The caller wanted three: the function slot holds the one result, the next two become nil;
    // a frame entered from the interpreter's call leaves native code though its caller has some
    Frames frames(3, LUA_CALLINFO_RETURN, LUA_CALLINFO_NATIVE);
    EXPECT_EQ(module.run(frames), 0u);

    EXPECT_EQ(frames.stack[1].tt, kUntouched);
    EXPECT_EQ(frames.stack[2].tt, LUA_TNIL);
    EXPECT_EQ(frames.stack[3].tt, LUA_TNIL);
    EXPECT_EQ(frames.stack[4].tt, kUntouched);

    EXPECT_EQ(frames.L->ci, &frames.ci[0]);
    EXPECT_EQ(frames.L->base, frames.ci[0].base);
    EXPECT_EQ(frames.L->top, frames.ci[0].top);
}

TEST(ReturnHelperExecX64, AnyNumberOfResultsKeepsTheTopAfterThem)
{
    Module module;

    Frames frames(LUA_MULTRET, LUA_CALLINFO_RETURN, LUA_CALLINFO_NATIVE);
    EXPECT_EQ(module.run(frames), 0u);

    EXPECT_EQ(frames.stack[2].tt, kUntouched);
    EXPECT_EQ(frames.L->top, frames.stack + 2);
}

TEST(ReturnHelperExecX64, AnInterpretedCallerContinuesInTheInterpreter)
{
    Module module;

    Frames frames(1, 0, 0);
    EXPECT_EQ(module.run(frames), 1u);
    EXPECT_EQ(frames.L->ci, &frames.ci[0]);
}

TEST(ReturnHelperExecX64, ANativeCallerResumesAtItsSavedPc)
{
    for (bool ciProto : {false, true})
    {
        for (bool check : {false, true})
        {
            ScopedFlag<bool> protoFlag(FFlag::VornCIProto, ciProto);
            ScopedFlag<bool> checkFlag(DFFlag::AddReturnExectargetCheck, check);
            SCOPED_TRACE(int(ciProto) * 2 + int(check));

            Module module;
            Frames frames(1, 0, LUA_CALLINFO_NATIVE);
            frames.callerProto->exectarget = module.code->at<uintptr_t>(module.resumeBase.location);
            frames.execdata[2] = module.resume.location - module.resumeBase.location;

            // The caller's constants come back with it
            EXPECT_EQ(module.run(frames), uint64_t(uintptr_t(frames.stack + 15)));
            EXPECT_EQ(frames.L->ci, &frames.ci[0]);
        }
    }
}

TEST(ReturnHelperExecX64, ACallerWhoseCodeWasDroppedResumesInTheInterpreterWithTheCheck)
{
    ScopedFlag<bool> checkFlag(DFFlag::AddReturnExectargetCheck, true);

    Module module;
    Frames frames(1, 0, LUA_CALLINFO_NATIVE);

    EXPECT_EQ(module.run(frames), 1u);
    EXPECT_EQ(frames.ci[0].flags & LUA_CALLINFO_NATIVE, 0);
}

} // namespace

#endif
