// What every target's lowering of one function shares: the frame around each command and the
// dispatch to the target's lowering of it, the operand accessors, the resolution of guard targets,
// the out-of-line exit and interrupt handlers, execution counters, the VM fallback slots and where a
// builtin's two results go.
//
// A target derives from IrLoweringCore<Target> and provides, for every command of the table that
// is not pseudo, a member lower(IrCmdTag<IrCmd::X>, IrInst&, uint32_t index, const IrBlock& next):
// a command without one fails to compile the dispatch. Besides its per-command lowerings it
// provides:
//   assembler                        the target's assembler (labels, logText, logAppend)
//   regAlloc                         with currInstIdx, freeLastUseRegs(inst, index), freeTempRegs(),
//                                    setupExitSyncEntry(block), recordAndFreeLastUse(block, inst, index)
//   emitTrapAt(Label&)               binds the label on a trap the straight-line code skips
//   emitInterruptHandler(handler)    after its label is bound
//   emitExitHandler(handler)         after its label and counter: leaves for the interpreter
//   emitFunctionEnd()                binds the end label into IrFunction::endLocation, then traps
//   incrementCounterAt(index)        increments the count at that word of IrFunction::counterData
//   allocatorFailed()                the allocator could not place a value
//   recordAllocatorStats(stats)      its failures and use into the function's statistics
#pragma once

#include "Vorn/BackendFlags.h"
#include "Vorn/CodeGenShared.h"
#include "Vorn/DenseHash.h"
#include "Vorn/IrData.h"
#include "Vorn/IrValueLocationTracking.h"
#include "Vorn/StringUtils.h"

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

namespace Vorn
{
namespace CodeGen
{

// Names one command in the type of its lowering's first parameter.
template<IrCmd cmd>
struct IrCmdTag
{
};

// The offset in NativeContext of the VM entry a FALLBACK_* command calls; 0 for other commands.
size_t getFallbackSlot(IrCmd cmd);

// A builtin computed by a C library function that returns one number and stores another value
// into the frame's scratch slot: which result is which.
struct TwoResultBuiltin
{
    size_t libmSlot; // in NativeContext
    // The returned number is the first result and the stored int, converted, the second (frexp);
    // otherwise the stored number is the first and the returned one the second (modf).
    bool firstReturned;
};

// Null for builtins lowered otherwise.
const TwoResultBuiltin* getTwoResultBuiltin(int bfid);

template<typename Target>
class IrLoweringCore
{
public:
    IrLoweringCore(LogBuilder* log, ModuleHelpers& moduleHelpers, IrFunction& ir, LoweringStats* loweringStats)
        : logBuilder(log)
        , helpers(moduleHelpers)
        , function(ir)
        , stats(loweringStats)
        , valueTracking(log, ir)
    {
    }

    // next: the block lowered after the current one, so that a jump to it can be left out.
    void lowerInst(IrInst& inst, uint32_t index, const IrBlock& next)
    {
        backend().regAlloc.currInstIdx = index;
        valueTracking.beforeInstLowering(inst);

        dispatch(inst, index, next);

        valueTracking.afterInstLowering(inst, index);
        backend().regAlloc.currInstIdx = kNoIndex;

        backend().regAlloc.freeLastUseRegs(inst, index);
        backend().regAlloc.freeTempRegs();
    }

    // A store removed at index left its value where the hint says, to be made when relied on.
    void processStoreLocationHint(const StoreLocationHint& hint, uint32_t index)
    {
        backend().regAlloc.currInstIdx = index;
        valueTracking.processStoreLocationHint(hint);
        backend().regAlloc.currInstIdx = kNoIndex;
    }

    void startBlock(const IrBlock& block)
    {
        if (block.startPc != kNoIndex)
            allocAndIncrementCounterAt(block.kind == IrBlockKind::Fallback ? CodeGenCounter::FallbackBlockEntry : CodeGenCounter::BlockEntry, block.startPc);

        if (block.kind == IrBlockKind::Exit)
            backend().regAlloc.setupExitSyncEntry(function.getBlockIndex(block));
    }

    void finishBlock(const IrBlock&, const IrBlock&) {}

    // Interrupt and exit handlers, then the end of the function.
    void finishFunction()
    {
        logComment("; interrupt handlers\n");
        for (InterruptHandler& handler : interruptHandlers)
        {
            backend().assembler.setLabel(handler.self);
            backend().emitInterruptHandler(handler);
        }

        logComment("; exit handlers\n");
        for (ExitHandler& handler : exitHandlers)
        {
            backend().assembler.setLabel(handler.self);
            allocAndIncrementCounterAt(CodeGenCounter::VmExit, handler.pcpos == kVmExitEntryGuardPc ? ~0u : handler.pcpos);
            backend().emitExitHandler(handler);
        }

        backend().emitFunctionEnd();

        if (stats)
        {
            if (error)
                stats->loweringErrors++;
            backend().recordAllocatorStats(*stats);
        }
    }

    bool hasError() const
    {
        return error || static_cast<const Target*>(this)->allocatorFailed();
    }

    // Every guard leaves through here: emitBranch(label) emits the branches taken when the check
    // fails. A block target is branched to directly; a VM exit through the handler of its pc, made
    // for the first guard exiting there; undef through a trap after the guard.
    template<typename EmitBranch>
    void branchToTarget(IrOp target, uint32_t index, EmitBranch&& emitBranch)
    {
        Label fresh;
        emitBranch(getTargetLabel(target, index, fresh));
        finalizeTargetLabel(target, index, fresh);
    }

    // The two halves of branchToTarget, for a target whose trap or handler must follow code that
    // comes after the branches. fresh is a new label of the guard's own.
    Label& getTargetLabel(IrOp target, uint32_t, Label& fresh)
    {
        switch (target.kind)
        {
        case IrOpKind::Undef:
            return fresh;
        case IrOpKind::VmExit:
            if (uint32_t* handler = exitHandlerMap.find(target.index))
                return exitHandlers[*handler].self;
            return fresh;
        case IrOpKind::Block:
            return labelOp(target);
        default:
            // A guard without a target it can leave through
            error = true;
            return fresh;
        }
    }

    void finalizeTargetLabel(IrOp target, uint32_t index, Label& fresh)
    {
        if (target.kind == IrOpKind::VmExit)
        {
            // A branch went to the fresh label only when the pc had no handler yet
            if (fresh.id != 0)
            {
                exitHandlerMap[target.index] = uint32_t(exitHandlers.size());
                exitHandlers.push_back({fresh, target.index});
            }
        }
        else if (target.kind == IrOpKind::Undef)
        {
            backend().emitTrapAt(fresh);
        }
        else if (target.kind == IrOpKind::Block && blockOp(target).kind == IrBlockKind::Exit)
        {
            // The exit block starts from where the values it stores back are now
            if (const VmExitSyncInfo* info = function.exitSyncInfo.find(index))
            {
                for (IrOp value : info->usedValues)
                    if (value.kind == IrOpKind::Inst)
                        backend().regAlloc.recordAndFreeLastUse(target.index, function.instOp(value), index);
            }
        }
    }

    // Operand k, None when the instruction has fewer operands
    static IrOp operand(const IrInst& inst, size_t k)
    {
        return k < inst.ops.size() ? inst.ops[k] : IrOp();
    }

    const IrConst& constOp(IrOp op) const
    {
        return function.constOp(op);
    }

    int intOp(IrOp op) const
    {
        return constOp(op).valueInt;
    }

    unsigned uintOp(IrOp op) const
    {
        return constOp(op).valueUint;
    }

    uint8_t tagOp(IrOp op) const
    {
        return constOp(op).valueTag;
    }

    double doubleOp(IrOp op) const
    {
        return constOp(op).valueDouble;
    }

    long long int64Op(IrOp op) const
    {
        return constOp(op).valueInt64;
    }

    unsigned importOp(IrOp op) const
    {
        return constOp(op).valueUint;
    }

    IrBlock& blockOp(IrOp op) const
    {
        return function.blockOp(op);
    }

    Label& labelOp(IrOp op) const
    {
        return blockOp(op).label;
    }

    bool isFallthroughBlock(const IrBlock& target, const IrBlock& next) const
    {
        return target.start == next.start;
    }

    void allocAndIncrementCounterAt(CodeGenCounter kind, uint32_t pcpos)
    {
        // IR given without a function has no execution data to count into
        if (!function.recordCounters || !function.proto)
            return;

        logComment("; counter kind %u at pcpos %d\n", unsigned(kind), int(pcpos));

        function.counterData.push_back(uint32_t(kind));
        function.counterData.push_back(pcpos);
        backend().incrementCounterAt(function.counterData.size());
        // The 64-bit count
        function.counterData.push_back(0);
        function.counterData.push_back(0);
    }

    // A listing comment line, where the assembly listing goes
    void logComment(const char* fmt, ...) VORN_PRINTF_ATTR(2, 3)
    {
        va_list args;
        va_start(args, fmt);

        if (FFlag::VornCodegenSharedLog.value)
        {
            if (logBuilder && logBuilder->options && logBuilder->options->includeAssembly)
                vformatAppend(logBuilder->text, fmt, args);
        }
        else if (backend().assembler.logText)
        {
            std::string line = vformat(fmt, args);
            backend().assembler.logAppend("%s", line.c_str());
        }

        va_end(args);
    }

    LogBuilder* logBuilder;
    ModuleHelpers& helpers;
    IrFunction& function;
    LoweringStats* stats;

    IrValueLocationTracking valueTracking;

    std::vector<InterruptHandler> interruptHandlers;
    std::vector<ExitHandler> exitHandlers;
    DenseHashMap<uint32_t, uint32_t> exitHandlerMap{kNoIndex};

    // A command could not be lowered: the function must not be used.
    bool error = false;

private:
    Target& backend()
    {
        return static_cast<Target&>(*this);
    }

    template<IrCmd cmd>
    void lowerCmd(IrInst& inst, uint32_t index, const IrBlock& next)
    {
        if constexpr (!isPseudoCmd(cmd))
            backend().lower(IrCmdTag<cmd>{}, inst, index, next);
    }

    // One case per row of the command table; pseudo commands and values past the last command
    // emit nothing.
    void dispatch(IrInst& inst, uint32_t index, const IrBlock& next)
    {
        switch (inst.cmd)
        {
#define VORN_IR_LOWERING_CASE(name, ...) \
    case IrCmd::name: \
        lowerCmd<IrCmd::name>(inst, index, next); \
        break;
            VORN_IR_COMMANDS(VORN_IR_LOWERING_CASE)
#undef VORN_IR_LOWERING_CASE
        }
    }
};

} // namespace CodeGen
} // namespace Vorn
