/*
 * Emits the stubs that native code shares for leaving to the interpreter or to C, running the
 * interrupt callback and returning to a caller. assembleHelpers sets the labels and lays out the
 * bodies that the emit functions supply. Inputs arrive in fixed registers, such as rax and rbx for
 * the interrupt, rdi and ecx for the return. An exit puts 1 in eax to go on in the interpreter, or
 * 0 not to, and jumps through the gate in the native context.
 */
#include "Vorn/CodeGenX64.h"

#include "Vorn/AssemblyBuilderX64.h"
#include "Vorn/BackendFlags.h"
#include "Vorn/Common.h"
#include "Vorn/EmitCommonX64.h"
#include "Vorn/EmitHelpersX64.h"
#include "Vorn/IrCallWrapperX64.h"

#include "lobject.h"
#include "lstate.h"

#include <stddef.h>

VORN_FASTFLAG(VornCIProto)

namespace Vorn
{
namespace CodeGen
{
namespace X64
{

static_assert(sizeof(CallInfo) == 48 && offsetof(CallInfo, flags) == 44, "frames are stepped over by size");
// Both bits lie in the lowest byte of flags, so emitReturn can test them with byte accesses.
static_assert(LUA_CALLINFO_RETURN == 1 && LUA_CALLINFO_NATIVE == 4 && LUA_TNIL == 0, "the flag bits and nil tested here");

constexpr int kGateExit = offsetof(NativeContext, gateExit);

static void emitHelperComment(LogBuilder* log, AssemblyBuilderX64& build, const char* text)
{
    if (FFlag::VornCodegenSharedLog.value && log)
        log->text.append(text);
    else if (build.logText)
        build.text.append(text);
}

void emitClearNativeFlag(AssemblyBuilderX64& build)
{
    build.mov(rax, qword[regState + offsetof(lua_State, ci)]);
    build.and_(dword[rax + offsetof(CallInfo, flags)], ~LUA_CALLINFO_NATIVE);
}

void emitExit(AssemblyBuilderX64& build, bool continueInVm)
{
    if (continueInVm)
        build.mov(eax, 1);
    else
        build.xor_(eax, eax);

    build.jmp(qword[regNativeContext + kGateExit]);
}

// regBase is a cached copy of the state's base and goes stale when a callback reallocates the
// stack.
void emitUpdateBase(AssemblyBuilderX64& build)
{
    build.mov(regBase, qword[regState + offsetof(lua_State, base)]);
}

// Expects in rdx the byte offset of an instruction from the start of the code, 20 for instruction
// 5. Adding stackCode turns it into the pointer that savedpc holds. Overwrites rax.
void emitUpdatePcForExit(AssemblyBuilderX64& build)
{
    build.add(rdx, stackCode);
    build.mov(rax, qword[regState + offsetof(lua_State, ci)]);
    build.mov(qword[rax + offsetof(CallInfo, savedpc)], rdx);
}

// Expects in rax the index after the interrupted instruction and in rbx the native address to go
// on at; rbx is callee-saved, so it survives the callback. For instruction 5, rax is 6 and savedpc
// is code + 24 bytes; a yield moves it back to 20.
void emitInterrupt(AssemblyBuilderX64& build)
{
    Label skip;

    // The pc past the instruction is saved, in case the interrupt raises an error
    build.mov(rcx, stackCode);
    build.lea(rcx, unsized[rcx + rax * 4]);
    build.mov(rax, qword[regState + offsetof(lua_State, ci)]);
    build.mov(qword[rax + offsetof(CallInfo, savedpc)], rcx);

    build.mov(rax, qword[regState + offsetof(lua_State, global)]);
    build.mov(rax, qword[rax + offsetof(global_State, cb.interrupt)]);
    build.test(rax, rax);
    build.jcc(ConditionX64::Zero, skip);

    build.mov(IrCallWrapperX64::suggestArgumentRegister<0>(SizeX64::qword, build), regState);
    build.mov(IrCallWrapperX64::suggestArgumentRegister<1>(SizeX64::dword, build), -1);
    build.call(rax);

    // A yield from the callback leaves at the interrupted instruction
    build.mov(al, byte[regState + offsetof(lua_State, status)]);
    build.test(al, al);
    build.jcc(ConditionX64::Zero, skip);

    build.mov(rax, qword[regState + offsetof(lua_State, ci)]);
    build.sub(qword[rax + offsetof(CallInfo, savedpc)], int(sizeof(uint32_t)));
    emitExit(build, false);

    build.setLabel(skip);
    emitUpdateBase(build);
    build.jmp(rbx);
}

// Expects the results already copied, with rdi just past the last one and their count in ecx. It
// pads them with nil, makes the caller's frame current, then leaves to C, to the interpreter or
// into the caller's native code.
void emitReturn(AssemblyBuilderX64& build, ModuleHelpers& helpers)
{
    RegisterX64 res = rdi;
    RegisterX64 written = ecx;
    RegisterX64 ci = r8;
    RegisterX64 cip = r9;
    RegisterX64 nresults = esi;

    build.mov(ci, qword[regState + offsetof(lua_State, ci)]);
    build.lea(cip, unsized[ci - int(sizeof(CallInfo))]);
    build.mov(nresults, dword[ci + offsetof(CallInfo, nresults)]);

    // The results the caller wanted and were not given are nil
    Label skipResultCopy;
    // With 1 result written and 3 wanted this gives -2, and the loop adds two nils while counting
    // up to 0. A negative nresults, for multiple results, gives a positive number and skips the
    // loop.
    build.sub(written, nresults);
    build.jcc(ConditionX64::GreaterEqual, skipResultCopy);
    Label fillLoop = build.setLabel();
    build.mov(dword[res + offsetof(lua_TValue, tt)], LUA_TNIL);
    build.add(res, int(sizeof(lua_TValue)));
    // Must come after the add, which also sets the zero flag that the branch tests.
    build.inc(written);
    build.jcc(ConditionX64::NotZero, fillLoop);
    build.setLabel(skipResultCopy);

    // Done before the exits below, because emitClearNativeFlag finds the frame to change through
    // this field.
    build.mov(qword[regState + offsetof(lua_State, ci)], cip);
    build.mov(regBase, qword[cip + offsetof(CallInfo, base)]);
    build.mov(qword[regState + offsetof(lua_State, base)], regBase);

    // Multiple results keep the top where the last one ends
    Label keepTop;
    build.test(nresults, nresults);
    build.jcc(ConditionX64::Less, keepTop);
    build.mov(res, qword[cip + offsetof(CallInfo, top)]);
    build.setLabel(keepTop);
    build.mov(qword[regState + offsetof(lua_State, top)], res);

    build.test(byte[ci + offsetof(CallInfo, flags)], LUA_CALLINFO_RETURN);
    build.jcc(ConditionX64::NotZero, helpers.exitNoContinueVm);

    // The caller's closure and its prototype
    build.mov(rax, qword[cip + offsetof(CallInfo, func)]);
    build.mov(rax, qword[rax + offsetof(lua_TValue, value)]);
    build.mov(stackClosure, rax);

    RegisterX64 proto = rcx;
    if (FFlag::VornCIProto.value)
        build.mov(proto, qword[cip + offsetof(CallInfo, proto)]);
    else
        build.mov(proto, qword[rax + offsetof(Closure, l.p)]);

    RegisterX64 execdata = rbx;
    build.mov(execdata, qword[proto + offsetof(Proto, execdata)]);
    build.test(byte[cip + offsetof(CallInfo, flags)], LUA_CALLINFO_NATIVE);
    build.jcc(ConditionX64::Zero, helpers.exitContinueVm);

    RegisterX64 exectarget = r10;
    if (DFFlag::AddReturnExectargetCheck.value)
    {
        // A caller whose native code was dropped meanwhile resumes in the interpreter
        build.mov(exectarget, qword[proto + offsetof(Proto, exectarget)]);
        build.test(exectarget, exectarget);
        build.jcc(ConditionX64::Zero, helpers.exitContinueVmClearNativeFlag);
    }

    build.mov(regConstants, qword[proto + offsetof(Proto, k)]);
    build.mov(rdx, qword[proto + offsetof(Proto, code)]);
    // emitUpdatePcForExit and emitInterrupt read the code address from this slot.
    build.mov(stackCode, rdx);

    // The native offset of the instruction the caller resumes at
    build.mov(rax, qword[cip + offsetof(CallInfo, savedpc)]);
    // Instructions and execdata entries are both 4 bytes, so one byte offset serves both: resuming
    // at instruction 7 reads the dword at 28. Loading edx clears the upper half of rdx for the
    // 64-bit add.
    build.sub(rax, rdx);
    build.mov(edx, dword[execdata + rax]);

    if (DFFlag::AddReturnExectargetCheck.value)
        build.add(rdx, exectarget);
    else
        build.add(rdx, qword[proto + offsetof(Proto, exectarget)]);

    build.jmp(rdx);
}

// The order of the first blocks matters: code placed between them would also run on the paths that
// fall through. emitExit ends in a jump, so nothing runs on into exitNoContinueVm or the interrupt
// stub.
void assembleHelpers(LogBuilder* log, AssemblyBuilderX64& build, ModuleHelpers& helpers)
{
    // The first three fall through into each other
    emitHelperComment(log, build, "; updatePcAndContinueInVm\n");
    build.setLabel(helpers.updatePcAndContinueInVm);
    emitUpdatePcForExit(build);

    emitHelperComment(log, build, "; exitContinueVmClearNativeFlag\n");
    build.setLabel(helpers.exitContinueVmClearNativeFlag);
    emitClearNativeFlag(build);

    emitHelperComment(log, build, "; exitContinueVm\n");
    build.setLabel(helpers.exitContinueVm);
    emitExit(build, true);

    emitHelperComment(log, build, "; exitNoContinueVm\n");
    build.setLabel(helpers.exitNoContinueVm);
    emitExit(build, false);

    emitHelperComment(log, build, "; interrupt\n");
    build.setLabel(helpers.interrupt);
    emitInterrupt(build);

    emitHelperComment(log, build, "; return\n");
    build.setLabel(helpers.return_);
    emitReturn(build, helpers);
}

} // namespace X64
} // namespace CodeGen
} // namespace Vorn
