/*
 * Small queries on IR that help lowering: mapping instructions back to bytecode, spotting known
 * types and limiting padding between blocks.
 */
#include "Vorn/CodeGenLowering.h"

#include <string.h>

namespace Vorn
{
namespace CodeGen
{

std::vector<int> getPcByInstruction(const IrFunction& function)
{
    std::vector<int> pcs(function.instructions.size(), -1);
    // a bytecode instruction that emitted nothing at the end maps one past the last instruction
    for (size_t pc = 0; pc < function.bcMapping.size(); pc++)
        if (uint32_t index = function.bcMapping[pc].irIndex; index < pcs.size())
            pcs[index] = int(pc);
    return pcs;
}

constexpr uint32_t kBytecodeTypesAny = 0x0f0f0f0f;

bool hasKnownTypes(const BytecodeTypes& types)
{
    uint32_t word = 0;
    static_assert(sizeof(types) == sizeof(word), "four type bytes");
    memcpy(&word, &types, sizeof(word));
    return word != kBytecodeTypesAny;
}

uint32_t getPaddingMask(const IrFunction& function, const IrBlock& block, const IrBlock& next)
{
    const IrInst& last = function.instructions[block.finish];
    if (isPseudoCmd(last.cmd) || last.ops.empty())
        return 7;

    for (IrOp op : last.ops)
    {
        // Padding is tightest where control can run on into next: 0 if a plain jump is its only
        // use, 3 if a branch names it, otherwise 7.
        if (op.kind != IrOpKind::Block || function.blocks[op.index].start != next.start)
            continue;
        return last.cmd == IrCmd::JUMP && next.useCount == 1 ? 0 : 3;
    }
    return 7;
}

} // namespace CodeGen
} // namespace Vorn
