// x64 arithmetic, comparisons and tests can read one operand from memory: a load of a VM register
// or VM constant whose value has a single use in such a position is folded into that use.
#pragma once

#include "Vorn/IrData.h"

namespace Vorn
{
namespace CodeGen
{

// The use takes the load's operand in place of the loaded value and the load dies; bb_exit and dead
// blocks are left alone. Only the x64 lowering reads such operands.
void optimizeMemoryOperandsX64(IrFunction& function);

} // namespace CodeGen
} // namespace Vorn
