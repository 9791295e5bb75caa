// Code every arm64 module and context shares: the gates through which native code is entered and
// left, and the helper block at the start of each module.
#pragma once

#include "Vorn/CodeGenShared.h"

namespace Vorn
{
namespace CodeGen
{
namespace A64
{

class AssemblyBuilderA64;

// Where the gate code begins, where the entry gate's prologue ends and where the exit gate begins.
struct GateLabels
{
    Label start;
    Label body;
    Label exit;
};

// The entry gate, an ordinary function (L, proto, native code address, NativeContext*) that
// builds the native frame, loads the fixed registers and jumps to the code; and the exit gate,
// which undoes the frame and returns x0 to that function's caller.
GateLabels assembleGates(AssemblyBuilderA64& build);

// The exits to the interpreter, the interrupt check, the function return and the continuation of
// a call into native code, binding every label of helpers; once per module, before any function.
void assembleHelpers(LogBuilder* log, AssemblyBuilderA64& build, ModuleHelpers& helpers);

// x1 = the slot after the last result, w2 = the number of results copied to the frame's function
// slot onwards; leaves through helpers' exits, or continues a native caller after its call.
void emitReturn(AssemblyBuilderA64& build, ModuleHelpers& helpers);

} // namespace A64
} // namespace CodeGen
} // namespace Vorn
