// Hand-made IR for the arm64 register allocator: one block lowered in order, with exit blocks
// for its guards, and an allocator over the registers the lowering hands out.
#pragma once

#include "Vorn/AssemblyBuilderA64.h"
#include "Vorn/IrAnalysis.h"
#include "Vorn/IrRegAllocA64.h"

#include <memory>
#include <vector>

namespace Vorn
{
namespace CodeGen
{
namespace A64
{

inline IrOp vmReg(uint32_t index)
{
    return {IrOpKind::VmReg, index};
}

struct RegAllocFixtureA64
{
    IrFunction function;
    AssemblyOptions options;
    LogBuilder log;
    LoweringStats stats;
    std::unique_ptr<IrRegAllocA64> regs;
    uint32_t current = 0;

    RegAllocFixtureA64()
    {
        options.includeRegSpills = true;
        log.options = &options;
        reset();
    }

    // A fresh function whose block 0 takes the instructions to come.
    void reset()
    {
        function = IrFunction();
        log.text.clear();
        stats = LoweringStats();
        begin(block(IrBlockKind::Bytecode));
    }

    IrOp block(IrBlockKind kind)
    {
        function.blocks.emplace_back(kind);
        return {IrOpKind::Block, uint32_t(function.blocks.size() - 1)};
    }

    void begin(IrOp block)
    {
        current = block.index;
        function.blocks[current].start = uint32_t(function.instructions.size());
    }

    IrOp inst(IrCmd cmd, std::vector<IrOp> ops = {})
    {
        IrInst& inst = function.instructions.emplace_back();
        inst.cmd = cmd;
        for (IrOp op : ops)
            inst.ops.push_back(op);
        uint32_t index = uint32_t(function.instructions.size() - 1);
        function.blocks[current].finish = index;
        return {IrOpKind::Inst, index};
    }

    // The guard gets an exit into a new block that stores the values back.
    IrOp addExit(IrOp guard, std::vector<IrOp> storedValues)
    {
        IrOp exit = block(IrBlockKind::Exit);
        function.instructions[guard.index].ops.push_back(exit);
        function.exitBlockInst[exit.index] = guard.index;
        VmExitSyncInfo& sync = function.exitSyncInfo[guard.index];
        sync.exitBlock = exit;
        for (IrOp value : storedValues)
            sync.usedValues.push_back(value);
        return exit;
    }

    // Dead store removal dropped the store of value into the VM register.
    void recordLazyLocation(IrOp value, uint32_t vmRegister, IrValueKind kind)
    {
        function.recordRestoreLocation(value.index, {vmReg(vmRegister), uint8_t(kind), uint8_t(IrCmd::NOP), /* lazy */ true});
    }

    // Block 0 is lowered: its last uses are known and the allocator emits into build.
    void finish(AssemblyBuilderA64& build)
    {
        function.validRestoreOpBlocks.push_back(0);
        updateLastUseLocations(function, {0});

        regs = std::make_unique<IrRegAllocA64>(
            &log, build, function, &stats, std::initializer_list<std::pair<RegisterA64, RegisterA64>>{{x0, x15}, {x16, x17}, {q0, q7}, {q16, q31}});
    }

    // Gives the value of instruction op a register of kind, as its lowering would.
    RegisterA64 define(IrOp op, KindA64 kind)
    {
        regs->currInstIdx = op.index;
        RegisterA64 reg = regs->allocReg(kind, op.index);
        setInstRegA64(function.instructions[op.index], reg);
        regs->currInstIdx = kNoIndex;
        return reg;
    }

    RegisterA64 regOf(IrOp op) const
    {
        return getInstRegA64(function.instructions[op.index]);
    }
};

} // namespace A64
} // namespace CodeGen
} // namespace Vorn
