#pragma once

#include "Vorn/CodeGenShared.h"

namespace Vorn
{
namespace CodeGen
{

// Fills every entry of the native context but the two gates: the VM's slow paths and internal
// calls, the C math routines, the runtime helpers and a copy of the VM's fast-function table.
void initFunctions(NativeContext& context);

} // namespace CodeGen
} // namespace Vorn
