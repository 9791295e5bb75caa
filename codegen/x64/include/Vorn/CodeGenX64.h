// The gates through which x64 native code is entered and left, shared by every module of a context.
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

} // namespace X64
} // namespace CodeGen
} // namespace Vorn
