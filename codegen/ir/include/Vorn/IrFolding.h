// Compile-time evaluation of one instruction whose inputs are known constants.
#pragma once

#include "Vorn/IrBuilder.h"
#include "Vorn/IrData.h"

#include <stdint.h>

namespace Vorn
{
namespace CodeGen
{

// Rewrites the instruction at index of block in place: into a constant, into one of its own
// operands, into a JUMP when a branch or a guard is decided, or into nothing when a guard is
// known to pass. Anything it cannot decide, or whose runtime form would trap, stays as it is.
void foldConstants(IrBuilder& build, IrFunction& function, IrBlock& block, uint32_t index);

} // namespace CodeGen
} // namespace Vorn
