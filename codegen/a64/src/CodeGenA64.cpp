#include "Vorn/CodeGenA64.h"

#include "Vorn/AssemblyBuilderA64.h"
#include "Vorn/BackendFlags.h"
#include "Vorn/Common.h"
#include "Vorn/EmitCommonA64.h"

#include "lobject.h"
#include "lstate.h"

#include <stddef.h>

VORN_FASTFLAG(VornCIProto)

namespace Vorn
{
namespace CodeGen
{
namespace A64
{

// Byte offsets of the VM records native code reads.
constexpr int kStateStatus = offsetof(lua_State, status);
constexpr int kStateTop = offsetof(lua_State, top);
constexpr int kStateBase = offsetof(lua_State, base);
constexpr int kStateGlobal = offsetof(lua_State, global);
constexpr int kStateCi = offsetof(lua_State, ci);
constexpr int kCallInfoBase = offsetof(CallInfo, base);
constexpr int kCallInfoFunc = offsetof(CallInfo, func);
constexpr int kCallInfoTop = offsetof(CallInfo, top);
constexpr int kCallInfoProto = offsetof(CallInfo, proto);
constexpr int kCallInfoSavedpc = offsetof(CallInfo, savedpc);
constexpr int kCallInfoNresults = offsetof(CallInfo, nresults);
constexpr int kCallInfoFlags = offsetof(CallInfo, flags);
constexpr int kClosureProto = offsetof(Closure, l.p);
constexpr int kProtoConstants = offsetof(Proto, k);
constexpr int kProtoExecdata = offsetof(Proto, execdata);
constexpr int kProtoExectarget = offsetof(Proto, exectarget);
constexpr int kGlobalInterrupt = offsetof(global_State, cb.interrupt);
constexpr int kGateExit = offsetof(NativeContext, gateExit);

// Pairs of fields that one ldp reads.
static_assert(offsetof(Proto, code) == offsetof(Proto, k) + 8, "k and code are one pair");
static_assert(kProtoExectarget == kProtoExecdata + 8, "execdata and exectarget are one pair");
static_assert(sizeof(CallInfo) == 48 && sizeof(lua_TValue) == 16, "frames and values are stepped over by size");
static_assert(offsetof(lua_TValue, tt) == 12 && LUA_TNIL == 0, "the tag word, and nil as zero");
static_assert(LUA_CALLINFO_RETURN == 1 << 0 && LUA_CALLINFO_NATIVE == 1 << 2, "the frame flags are tested as bits 0 and 2");

GateLabels assembleGates(AssemblyBuilderA64& build)
{
    GateLabels labels;
    labels.start = build.setLabel();

    build.sub(sp, sp, uint16_t(kStackSize));
    build.stp(x29, x30, AddressA64(sp));
    build.stp(x19, x20, AddressA64(sp, 16));
    build.stp(x21, x22, AddressA64(sp, 32));
    build.stp(x23, x24, AddressA64(sp, 48));
    build.str(x25, AddressA64(sp, 64));
    build.mov(x29, sp);

    labels.body = build.setLabel();

    // x0 = L, x1 = the proto to run, x2 = where to continue, x3 = the native context
    build.mov(regState, x0);
    build.mov(regNativeContext, x3);
    build.ldr(regGlobalState, AddressA64(x0, kStateGlobal));
    build.ldr(regBase, AddressA64(x0, kStateBase));
    build.ldp(regConstants, regCode, AddressA64(x1, kProtoConstants));
    build.ldr(x9, AddressA64(x0, kStateCi));
    build.ldr(x9, AddressA64(x9, kCallInfoFunc));
    build.ldr(regClosure, AddressA64(x9));
    build.br(x2);

    labels.exit = build.setLabel();

    // x0, what the exits put there, passes through to the gate's caller
    build.ldr(x25, AddressA64(sp, 64));
    build.ldp(x23, x24, AddressA64(sp, 48));
    build.ldp(x21, x22, AddressA64(sp, 32));
    build.ldp(x19, x20, AddressA64(sp, 16));
    build.ldp(x29, x30, AddressA64(sp));
    build.add(sp, sp, uint16_t(kStackSize));
    build.ret();

    return labels;
}

static void emitHelperComment(LogBuilder* log, AssemblyBuilderA64& build, const char* text)
{
    if (FFlag::VornCodegenSharedLog.value)
    {
        if (log)
            log->text.append(text);
    }
    else if (build.logText)
    {
        build.logAppend("%s", text);
    }
}

// x0 := 1 (the interpreter resumes at the saved pc) or 0 (it does not), out through the exit gate.
static void emitExit(AssemblyBuilderA64& build, bool continueInVm)
{
    build.mov(x0, continueInVm ? 1 : 0);
    build.ldr(x1, AddressA64(regNativeContext, kGateExit));
    build.br(x1);
}

// ci->savedpc := code + w0
static void emitUpdatePcForExit(AssemblyBuilderA64& build)
{
    build.add(x0, regCode, x0);
    build.ldr(x1, AddressA64(regState, kStateCi));
    build.str(x0, AddressA64(x1, kCallInfoSavedpc));
}

static void emitClearNativeFlag(AssemblyBuilderA64& build)
{
    build.ldr(x0, AddressA64(regState, kStateCi));
    build.ldr(w1, AddressA64(x0, kCallInfoFlags));
    build.mov(w2, ~LUA_CALLINFO_NATIVE);
    build.and_(w1, w1, w2);
    build.str(w1, AddressA64(x0, kCallInfoFlags));
}

// w0 = byte offset of the pc to save, x1 = where to come back to in native code
static void emitInterrupt(AssemblyBuilderA64& build)
{
    Label skip;

    // regBase is reloaded before coming back, so it keeps the return address meanwhile
    build.mov(regBase, x1);

    build.ldr(x2, AddressA64(regState, kStateGlobal));
    build.ldr(x2, AddressA64(x2, kGlobalInterrupt));
    build.cbz(x2, skip);

    emitUpdatePcForExit(build);

    build.mov(x0, regState);
    build.mov(w1, -1);
    build.blr(x2);

    build.ldrb(w0, AddressA64(regState, kStateStatus));
    build.cbz(w0, skip);

    // The thread yielded: on resume the interrupted instruction runs again.
    build.ldr(x1, AddressA64(regState, kStateCi));
    build.ldr(x0, AddressA64(x1, kCallInfoSavedpc));
    build.sub(x0, x0, uint16_t(sizeof(uint32_t)));
    build.str(x0, AddressA64(x1, kCallInfoSavedpc));
    emitExit(build, /* continueInVm */ false);

    build.setLabel(skip);
    build.mov(x0, regBase);
    build.ldr(regBase, AddressA64(regState, kStateBase));
    build.br(x0);
}

// The proto of the frame whose CallInfo is in ci and whose closure is in closure, into x1.
static void emitLoadFrameProto(AssemblyBuilderA64& build, RegisterA64 ci, RegisterA64 closure)
{
    if (FFlag::VornCIProto.value)
        build.ldr(x1, AddressA64(ci, kCallInfoProto));
    else
        build.ldr(x1, AddressA64(closure, kClosureProto));
}

void emitReturn(AssemblyBuilderA64& build, ModuleHelpers& helpers)
{
    Label enoughResults;
    Label keepTop;

    build.ldr(x0, AddressA64(regState, kStateCi));
    build.ldr(w3, AddressA64(x0, kCallInfoNresults));

    // Fewer results than the caller wants: the rest become nil (never with nresults -1)
    build.cmp(w2, w3);
    build.b(ConditionA64::GreaterEqual, enoughResults);
    build.sub(w2, w3, w2);
    build.mov(w4, LUA_TNIL);
    Label fill = build.setLabel();
    build.str(w4, AddressA64(x1, offsetof(lua_TValue, tt)));
    build.add(x1, x1, uint16_t(sizeof(lua_TValue)));
    build.sub(w2, w2, uint16_t(1));
    build.cbnz(w2, fill);

    build.setLabel(enoughResults);
    build.sub(x2, x0, uint16_t(sizeof(CallInfo)));

    // All results wanted: the top stays after the last of them
    build.tbnz(w3, 31, keepTop);
    build.ldr(x1, AddressA64(x2, kCallInfoTop));

    build.setLabel(keepTop);
    build.str(x2, AddressA64(regState, kStateCi));
    build.ldr(regBase, AddressA64(x2, kCallInfoBase));
    build.str(regBase, AddressA64(regState, kStateBase));
    build.str(x1, AddressA64(regState, kStateTop));

    // A frame entered from outside ends native execution here
    build.ldr(w4, AddressA64(x0, kCallInfoFlags));
    build.tbnz(w4, 0, helpers.exitNoContinueVm);

    // A caller that does not run native code resumes in the interpreter
    build.ldr(w4, AddressA64(x2, kCallInfoFlags));
    build.tbz(w4, 2, helpers.exitContinueVm);

    build.ldr(regClosure, AddressA64(x2, kCallInfoFunc));
    build.ldr(regClosure, AddressA64(regClosure));
    emitLoadFrameProto(build, x2, regClosure);

    if (DFFlag::AddReturnExectargetCheck.value)
    {
        build.ldp(x3, x4, AddressA64(x1, kProtoExecdata));
        build.cbz(x4, helpers.exitContinueVm);
    }

    build.ldp(regConstants, regCode, AddressA64(x1, kProtoConstants));
    build.ldr(x2, AddressA64(x2, kCallInfoSavedpc));
    build.sub(x2, x2, regCode);

    if (!DFFlag::AddReturnExectargetCheck.value)
        build.ldp(x3, x4, AddressA64(x1, kProtoExecdata));

    // execdata holds one 32-bit code offset per instruction, so the pc's byte offset indexes it
    build.ldr(w2, AddressA64(x3, x2));
    build.add(x4, x4, x2);
    build.br(x4);
}

// x0 = what the call fallback returned: 1 when the callee yielded, otherwise its closure
static void emitContinueCall(AssemblyBuilderA64& build, ModuleHelpers& helpers)
{
    build.tbnz(x0, 0, helpers.exitNoContinueVm);

    if (FFlag::VornCIProto.value)
    {
        build.ldr(x1, AddressA64(regState, kStateCi));
        build.ldr(x1, AddressA64(x1, kCallInfoProto));
    }
    else
    {
        build.ldr(x1, AddressA64(x0, kClosureProto));
    }

    // The callee has no native code: the interpreter runs it
    build.ldr(x2, AddressA64(x1, kProtoExectarget));
    build.cbz(x2, helpers.exitContinueVm);

    build.mov(regClosure, x0);
    build.ldp(regConstants, regCode, AddressA64(x1, kProtoConstants));
    build.br(x2);
}

void assembleHelpers(LogBuilder* log, AssemblyBuilderA64& build, ModuleHelpers& helpers)
{
    emitHelperComment(log, build, "; updatePcAndContinueInVm\n");
    build.setLabel(helpers.updatePcAndContinueInVm);
    emitUpdatePcForExit(build);

    emitHelperComment(log, build, "; exitContinueVmClearNativeFlag\n");
    build.setLabel(helpers.exitContinueVmClearNativeFlag);
    emitClearNativeFlag(build);

    emitHelperComment(log, build, "; exitContinueVm\n");
    build.setLabel(helpers.exitContinueVm);
    emitExit(build, /* continueInVm */ true);

    emitHelperComment(log, build, "; exitNoContinueVm\n");
    build.setLabel(helpers.exitNoContinueVm);
    emitExit(build, /* continueInVm */ false);

    emitHelperComment(log, build, "; interrupt\n");
    build.setLabel(helpers.interrupt);
    emitInterrupt(build);

    emitHelperComment(log, build, "; return\n");
    build.setLabel(helpers.return_);
    emitReturn(build, helpers);

    emitHelperComment(log, build, "; continueCall\n");
    build.setLabel(helpers.continueCall);
    emitContinueCall(build, helpers);
}

} // namespace A64
} // namespace CodeGen
} // namespace Vorn
