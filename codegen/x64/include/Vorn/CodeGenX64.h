// The gates through which x64 native code is entered and left, shared by every module of a context,
// and the helper block at the start of each module, through which native code leaves for the
// interpreter, checks interrupts and returns from its functions.
#pragma once

#include "Vorn/CodeGenShared.h"

namespace Vorn
{
namespace CodeGen
{
namespace X64
{

class AssemblyBuilderX64;

// Where the gate code begins, where the entry gate's prologue ends and where the exit gate begins.
struct GateLabels
{
    Label start;
    Label body;
    Label exit;
};

// The entry gate, an ordinary function (L, proto, native code address, NativeContext*) of the
// assembler's calling convention that builds the native frame, loads the fixed registers and jumps
// to the code; and the exit gate, which undoes the frame and returns eax to that function's caller.
GateLabels assembleGates(AssemblyBuilderX64& build);

// Binds every label of helpers but the arm64 continuation; once per module, before any function,
// so that functions reach the helpers backwards.
void assembleHelpers(LogBuilder* log, AssemblyBuilderX64& build, ModuleHelpers& helpers);

// ci->flags without the native bit
void emitClearNativeFlag(AssemblyBuilderX64& build);
// eax := 1 (the interpreter resumes at the saved pc) or 0 (it does not), out through the exit gate
void emitExit(AssemblyBuilderX64& build, bool continueInVm);
// regBase := L->base, after anything that may move the VM stack
void emitUpdateBase(AssemblyBuilderX64& build);
// ci->savedpc := code + rdx (the pc's byte offset)
void emitUpdatePcForExit(AssemblyBuilderX64& build);
// eax = the interrupted pc + 1, rbx = where native code resumes
void emitInterrupt(AssemblyBuilderX64& build);
// rdi = the first result, ecx = the number of results; leaves through helpers' exits, or jumps to
// where a native caller resumes.
void emitReturn(AssemblyBuilderX64& build, ModuleHelpers& helpers);

} // namespace X64
} // namespace CodeGen
} // namespace Vorn
