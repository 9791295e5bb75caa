#include "Vorn/IrAnalysis.h"

#include "Vorn/IrUtils.h"

namespace Vorn
{
namespace CodeGen
{

void updateUseCounts(IrFunction& function)
{
    for (IrBlock& block : function.blocks)
        block.useCount = 0;

    for (IrInst& inst : function.instructions)
        inst.useCount = 0;

    function.useCountOverflow = false;

    // Killed instructions hold no operands, so dead ones may be walked as well.
    for (IrInst& inst : function.instructions)
    {
        for (IrOp op : inst.ops)
            addUse(function, op);
    }
}

} // namespace CodeGen
} // namespace Vorn
