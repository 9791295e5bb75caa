// Facts about one function's IR that the builder does not keep as it goes.
#pragma once

#include "Vorn/IrData.h"

namespace Vorn
{
namespace CodeGen
{

// Recounts every instruction's and every block's uses from all operands of all instructions.
void updateUseCounts(IrFunction& function);

} // namespace CodeGen
} // namespace Vorn
