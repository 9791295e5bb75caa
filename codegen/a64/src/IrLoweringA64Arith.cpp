#include "Vorn/IrLoweringA64.h"

namespace Vorn
{
namespace CodeGen
{
namespace A64
{

void IrLoweringA64::lowerInstArith(IrInst& inst, uint32_t, const IrBlock&)
{
    switch (inst.cmd)
    {
    default:
        // Not lowered yet: the function must not be used
        error = true;
        break;
    }
}

} // namespace A64
} // namespace CodeGen
} // namespace Vorn
