/*
 * Works out, block by block, which VM registers must already hold a value on entry, which are
 * needed on exit and which the block writes itself. A visitor walks the instructions of each live
 * block and fills its def and in sets. A worklist then carries the in sets backward to
 * predecessors, and a last pass merges the def sets for the whole function. The order matters:
 * propagation extends the in sets and masks with the def sets that the walk produced. Besides
 * single registers, a set can hold an open variadic tail, meaning everything from a start register
 * upward.
 */
#include "Vorn/IrAnalysis.h"

#include "Vorn/IrCommandRoles.h"

namespace Vorn
{
namespace CodeGen
{

// Register numbers of the IR lie in 0..255; anything else is an internal error, which the bit
// set's checked access reports.
static size_t toRegister(int reg)
{
    VORN_ASSERT(reg >= 0 && reg < 256);
    return size_t(reg);
}

// Adds to sourceRs what a read of everything from varargStart upward needs from outside the block.
// With a tail opened at 6, varargStart 3 and only register 4 written, registers 3 and 5 are added.
void requireVariadicSequence(RegisterSet& sourceRs, const RegisterSet& defRs, uint8_t varargStart)
{
    if (defRs.hasVarargTail)
    {
        // The block produced the open sequence itself: only what lies before it is read from outside.
        for (int reg = varargStart; reg < defRs.varargTailStart; reg++)
        {
            if (!defRs.regs.test(size_t(reg)))
                sourceRs.regs.set(size_t(reg));
        }
        return;
    }

    // Written registers at the front are skipped: with varargStart 5 and registers 5 and 6
    // written, the outside tail starts at 7. The counter is an int because it must reach 256,
    // where a uint8_t would wrap to 0 and never end the loop.
    int first = varargStart;
    while (first < 256 && defRs.regs.test(size_t(first)))
        first++;

    // When the block wrote every register up to the last one, nothing of the sequence comes from outside.
    if (first < 256)
    {
        sourceRs.hasVarargTail = true;
        sourceRs.varargTailStart = uint8_t(first);
    }
}

// Both sets are held by reference and must outlive the visitor. Writes land directly in the
// caller's def set, while inRs has to be copied out after the walk.
BlockVmRegLiveInComputation::BlockVmRegLiveInComputation(RegisterSet& defined, std::bitset<256>& captured)
    : defRs(defined)
    , capturedRegs(captured)
{
}

// A read counts as needed on entry only if no earlier write was seen, so instructions must be
// visited in execution order.
void BlockVmRegLiveInComputation::useReg(int reg)
{
    size_t r = toRegister(reg);
    if (!defRs.regs.test(r))
        inRs.regs.set(r);
}

void BlockVmRegLiveInComputation::defReg(int reg)
{
    defRs.regs.set(toRegister(reg));
}

void BlockVmRegLiveInComputation::useRange(int start, int count)
{
    // A count of -1 marks an open range whose length is unknown here; a count of 0 touches
    // nothing.
    if (count == -1)
    {
        useVarargs(start);
        return;
    }

    for (int reg = start; reg < start + count; reg++)
        useReg(reg);
}

void BlockVmRegLiveInComputation::defRange(int start, int count)
{
    if (count == -1)
    {
        defVarargs(start);
        return;
    }

    for (int reg = start; reg < start + count; reg++)
        defReg(reg);
}

void BlockVmRegLiveInComputation::useVarargs(int start)
{
    // Has to run before the tail is cleared below, since the open tail decides which registers
    // still come from outside.
    requireVariadicSequence(inRs, defRs, uint8_t(toRegister(start)));

    // An open sequence is consumed by the first variadic use after it.
    defRs.hasVarargTail = false;
    defRs.varargTailStart = 0;
}

void BlockVmRegLiveInComputation::defVarargs(int start)
{
    defRs.hasVarargTail = true;
    defRs.varargTailStart = uint8_t(toRegister(start));
}

void BlockVmRegLiveInComputation::visit(const IrFunction& function, const IrInst& inst)
{
    visitVmRegDefsUses(function, inst, *this);

    // A negative result means there is no captured register to record. The set is shared by all
    // visited blocks rather than kept per block.
    int captured = getCapturedByReference(function, inst);
    if (captured >= 0)
        capturedRegs.set(toRegister(captured));
}

// Widens the block's entry set by what its successors read; true when its registers or its tail
// flag changed.
static bool updateBlockInOut(IrFunction& function, uint32_t blockIdx)
{
    CfgInfo& cfg = function.cfg;
    RegisterSet& in = cfg.in[blockIdx];
    RegisterSet& def = cfg.def[blockIdx];
    RegisterSet& out = cfg.out[blockIdx];
    bool isFallback = function.blocks[blockIdx].kind == IrBlockKind::Fallback;

    for (uint32_t succ : successors(cfg, blockIdx))
    {
        // The slow path's reads are its own: they do not keep the fast path's stores alive.
        if (function.blocks[succ].kind == IrBlockKind::Fallback && !isFallback)
            continue;

        const RegisterSet& succIn = cfg.in[succ];
        out.regs |= succIn.regs;
        if (succIn.hasVarargTail)
        {
            out.hasVarargTail = true;
            out.varargTailStart = succIn.varargTailStart;
        }
    }

    RegisterSet oldIn = in;

    // A register needed on exit is also needed on entry unless this block writes it: out {2, 5}
    // with def {5} adds only 2. Bits are added and never removed, so the repeated updates come to
    // an end.
    in.regs |= out.regs & ~def.regs;
    if (out.hasVarargTail)
        requireVariadicSequence(in, def, out.varargTailStart);

    return in.regs != oldIn.regs || in.hasVarargTail != oldIn.hasVarargTail;
}

static bool isLiveBlock(const IrBlock& block)
{
    // The index checks matter because the walk runs from start through finish inclusive and would
    // otherwise use the no-index mark as a position.
    return block.kind != IrBlockKind::Dead && block.start != kNoIndex && block.finish != kNoIndex;
}

static void computeBlockRegSets(IrFunction& function, std::bitset<256>& capturedRegs)
{
    CfgInfo& cfg = function.cfg;

    for (uint32_t blockIdx = 0; blockIdx < function.blocks.size(); blockIdx++)
    {
        const IrBlock& block = function.blocks[blockIdx];
        if (!isLiveBlock(block))
            continue;

        BlockVmRegLiveInComputation visitor(cfg.def[blockIdx], capturedRegs);
        for (uint32_t i = block.start; i <= block.finish; i++)
            visitor.visit(function, function.instructions[i]);

        cfg.in[blockIdx] = visitor.inRs;
    }
}

static void propagateLiveRegSets(IrFunction& function)
{
    std::vector<uint32_t> worklist;
    std::vector<bool> queued(function.blocks.size(), false);

    // Every live block is queued once, so each gets its out set even if no successor changes
    // later. Taking blocks from the back tends to handle later ones first, which suits backward
    // flow.
    for (uint32_t blockIdx = 0; blockIdx < function.blocks.size(); blockIdx++)
    {
        if (isLiveBlock(function.blocks[blockIdx]))
        {
            worklist.push_back(blockIdx);
            queued[blockIdx] = true;
        }
    }

    while (!worklist.empty())
    {
        uint32_t blockIdx = worklist.back();
        worklist.pop_back();
        // Cleared before the update so that a block looping to itself can be queued again when its
        // own in set grows.
        queued[blockIdx] = false;

        if (!updateBlockInOut(function, blockIdx))
            continue;

        for (uint32_t pred : predecessors(function.cfg, blockIdx))
        {
            if (!queued[pred])
            {
                worklist.push_back(pred);
                queued[pred] = true;
            }
        }
    }
}

static void computeDefinedRegs(IrFunction& function)
{
    RegisterSet& defined = function.definedRegs;
    defined = RegisterSet{};

    for (uint32_t blockIdx = 0; blockIdx < function.blocks.size(); blockIdx++)
    {
        if (!isLiveBlock(function.blocks[blockIdx]))
            continue;

        const RegisterSet& def = function.cfg.def[blockIdx];
        defined.regs |= def.regs;

        // The lowest start wins because it covers the others: tails from 7 and 4 merge into one
        // from 4.
        if (def.hasVarargTail && (!defined.hasVarargTail || def.varargTailStart < defined.varargTailStart))
        {
            defined.hasVarargTail = true;
            defined.varargTailStart = def.varargTailStart;
        }
    }
}

void computeCfgLiveInOutRegSets(IrFunction& function)
{
    CfgInfo& cfg = function.cfg;
    size_t blockCount = function.blocks.size();

    // The later steps add registers to these sets without removing any, so they must start empty
    // or results of a previous run would remain.
    cfg.def.assign(blockCount, RegisterSet{});
    cfg.out.assign(blockCount, RegisterSet{});
    cfg.in.resize(blockCount);

    std::bitset<256> capturedRegs;
    computeBlockRegSets(function, capturedRegs);
    cfg.captured.regs = capturedRegs;

    propagateLiveRegSets(function);
    computeDefinedRegs(function);
}

} // namespace CodeGen
} // namespace Vorn
