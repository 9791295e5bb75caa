// Hand-made IR for a target's register allocator: one block lowered in order, with exit blocks
// for its guards, and an allocator over the registers the target's lowering hands out.
// Target names the allocator and assembler types and makes them (see RegAllocFixtureA64.h).
#pragma once

#include "Vorn/CodeGenShared.h"
#include "Vorn/IrAnalysis.h"
#include "Vorn/IrData.h"

#include <memory>
#include <vector>

namespace Vorn
{
namespace CodeGen
{

inline IrOp vmReg(uint32_t index)
{
    return {IrOpKind::VmReg, index};
}

template<typename Target>
struct RegAllocFixture
{
    using Alloc = typename Target::Alloc;
    using Build = typename Target::Build;
    using Register = typename Target::Register;
    using Kind = typename Target::Kind;

    IrFunction function;
    AssemblyOptions options;
    LogBuilder log;
    LoweringStats stats;
    std::unique_ptr<Alloc> regs;
    uint32_t current = 0;

    RegAllocFixture()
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
    void finish(Build& build)
    {
        function.validRestoreOpBlocks.push_back(0);
        updateLastUseLocations(function, {0});

        regs = Target::makeAlloc(&log, build, function, &stats);
    }

    // Gives the value of instruction op a register of kind, as its lowering would.
    Register define(IrOp op, Kind kind)
    {
        regs->currInstIdx = op.index;
        Register reg = regs->allocReg(kind, op.index);
        Alloc::setInstReg(function.instructions[op.index], reg);
        regs->currInstIdx = kNoIndex;
        return reg;
    }

    Register regOf(IrOp op) const
    {
        return Alloc::instReg(function.instructions[op.index]);
    }
};

} // namespace CodeGen
} // namespace Vorn
