// Dead store removal: stores into VM registers that nothing reads before they are overwritten or
// the block is left are removed, tag and value stores are merged into full stores, and writes
// into a fresh userdata that nothing reads go with the userdata.
#pragma once

#include "Vorn/IrBuilder.h"
#include "Vorn/IrCommandRoles.h"
#include "Vorn/IrData.h"

#include <vector>

namespace Vorn
{
namespace CodeGen
{

void markDeadStoresInBlockChains(IrBuilder& build);

// For each guard in exitInsts whose exit into the interpreter still needs stores the main path
// dropped, an exit block redoes them, recomputing the values only they need, and the guard
// branches there instead.
void generateVmExitBlocks(IrBuilder& build, const std::vector<uint32_t>& exitInsts);

// Values these commands produce depend on memory or state that may change before the exit runs.
bool isUnsafeToSink(IrCmd cmd);

// Every instruction operand of inst, in operand order; pseudo commands have none.
template<typename F>
void visitArguments(const IrInst& inst, F&& callback)
{
    if (isPseudoCmd(inst.cmd))
        return;
    for (IrOp op : inst.ops)
        if (op.kind == IrOpKind::Inst)
            callback(op);
}

// A fallback generic loop's count carries the array-iteration flag in its high bits. A pass that
// keeps per-register state reads the count whole, so a flagged count overwrites no variables.
template<typename Visitor>
struct WholeLoopCountVisitor
{
    Visitor& visitor;
    int count;

    void useReg(int reg)
    {
        visitor.useReg(uint8_t(reg));
    }
    void useRange(int start, int n)
    {
        visitor.useRange(start, n);
    }
    void defReg(int reg)
    {
        visitor.defReg(uint8_t(reg));
    }
    void defRange(int start, int)
    {
        visitor.defRange(start, count);
    }
};

// The VM registers inst reads and overwrites, uses before definitions, from the command table.
template<typename Visitor>
void visitVmRegDefsUses(Visitor& visitor, IrFunction& function, IrInst& inst)
{
    if (inst.cmd == IrCmd::FORGLOOP_FALLBACK && inst.ops.size() > 1 && inst.ops[1].kind == IrOpKind::Constant)
    {
        WholeLoopCountVisitor<Visitor> whole{visitor, function.constOp(inst.ops[1]).valueInt};
        visitVmRegDefsUses(function, inst, whole);
        return;
    }
    visitVmRegDefsUses(function, inst, visitor);
}

} // namespace CodeGen
} // namespace Vorn
