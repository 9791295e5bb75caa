// Exit blocks: the stores a guard's exit into the interpreter needs but the main path dropped
// are redone on the way out, with the values only they need recomputed there.
#include "Vorn/OptimizeDeadStore.h"

#include "Vorn/DenseHash.h"
#include "Vorn/IrUtils.h"

#include <algorithm>
#include <vector>

VORN_FASTFLAG(VornCodegenVmExitSyncMultiUse)

namespace Vorn
{
namespace CodeGen
{

bool isUnsafeToSink(IrCmd cmd)
{
    if (readsBuffer(cmd))
        return true;

    switch (cmd)
    {
    case IrCmd::LOAD_TAG:
    case IrCmd::LOAD_POINTER:
    case IrCmd::LOAD_DOUBLE:
    case IrCmd::LOAD_INT:
    case IrCmd::LOAD_INT64:
    case IrCmd::LOAD_FLOAT:
    case IrCmd::LOAD_TVALUE:
    case IrCmd::CMP_ANY:
    case IrCmd::TABLE_LEN:
    case IrCmd::TABLE_SETNUM:
    case IrCmd::TRY_NUM_TO_INDEX:
    case IrCmd::TRY_CALL_FASTGETTM:
    case IrCmd::GET_UPVALUE:
    case IrCmd::GET_TYPEOF:
        return true;
    default:
        return false;
    }
}

namespace
{

bool isSinkable(IrCmd cmd)
{
    if (isPseudoCmd(cmd))
        return true;
    return cmd != IrCmd::INVOKE_FASTCALL && getCmdValueKind(cmd) != IrValueKind::None && !isUnsafeToSink(cmd);
}

struct ExitArg
{
    IrOp op;
    uint32_t count;
};

using ExitArgs = std::vector<ExitArg>;

void countArg(ExitArgs& args, IrOp op)
{
    for (ExitArg& arg : args)
    {
        if (arg.op == op)
        {
            arg.count++;
            return;
        }
    }
    args.push_back(ExitArg{op, 1});
}

// Values whose every use is a store redone at some exit, or another such value: each exit that
// needs one recomputes it, so the main path need not keep it.
DenseHashSet<uint32_t> findValuesSinkableAtEveryExit(IrFunction& function, const std::vector<uint32_t>& exitInsts)
{
    DenseHashMap<uint32_t, int> exitUses{kNoIndex};
    SmallVector<uint32_t, 8> worklist;
    DenseHashSet<uint32_t> sinkable{kNoIndex};

    auto visit = [&](IrOp op) {
        exitUses[op.index]++;
        worklist.push_back(op.index);
    };
    for (uint32_t guard : exitInsts)
        for (const VmExitStoreInfo& stores : function.exitSyncInfo[guard].stores)
            for (const VmExitStoreRecord& record : stores.records)
                visitArguments(record.inst, visit);

    while (!worklist.empty())
    {
        uint32_t value = worklist.back();
        worklist.pop_back();
        const int* uses = exitUses.find(value);
        const IrInst& inst = function.instructions[value];
        if (sinkable.contains(value) || !uses || *uses != int(inst.useCount) || !isSinkable(inst.cmd))
            continue;
        sinkable.insert(value);
        visitArguments(inst, visit);
    }
    return sinkable;
}

class ExitBlockBuilder
{
public:
    ExitBlockBuilder(IrBuilder& builder, const DenseHashSet<uint32_t>& sinkableAtEveryExit)
        : build(builder)
        , function(builder.function)
        , sinkableEverywhere(sinkableAtEveryExit)
    {
    }

    void buildFor(uint32_t guardIdx)
    {
        VmExitSyncInfo& sync = function.exitSyncInfo[guardIdx];
        if (sync.stores.empty())
            return;

        collectStores(sync);
        chooseSunkValues();
        for (const ExitArg& arg : args)
            sync.usedValues.push_back(arg.op);

        sync.exitBlock = build.block(IrBlockKind::Exit);
        function.exitBlockInst[sync.exitBlock.index] = guardIdx;
        build.beginBlock(sync.exitBlock);
        emitBlock();
        build.inst(IrCmd::JUMP, sync.exitTarget);

        redirectGuard(function.instructions[guardIdx], sync);
    }

private:
    void collectStores(const VmExitSyncInfo& sync)
    {
        stores.clear();
        args.clear();
        for (const VmExitStoreInfo& reg : sync.stores)
        {
            for (const VmExitStoreRecord& record : reg.records)
            {
                stores.push_back(record.inst);
                visitArguments(record.inst, [this](IrOp op) { countArg(args, op); });
            }
        }
    }

    bool shouldSink(const ExitArg& arg) const
    {
        if (FFlag::VornCodegenVmExitSyncMultiUse.value)
            return sinkableEverywhere.contains(arg.op.index);
        const IrInst& inst = function.instOp(arg.op);
        return arg.count == inst.useCount && isSinkable(inst.cmd);
    }

    // Values used only by what this exit redoes move into its block; their arguments are then
    // candidates in turn.
    void chooseSunkValues()
    {
        sinkOrder.clear();
        sunkHere.clear();
        for (size_t k = 0; k < args.size();)
        {
            if (!shouldSink(args[k]))
            {
                ++k;
                continue;
            }
            uint32_t value = args[k].op.index;
            noteSunk(value);
            args.erase(args.begin() + k);
            visitArguments(function.instructions[value], [this](IrOp op) { countArg(args, op); });
        }
    }

    // A value sunk again, as an argument of a later sunk value, moves behind it in the order.
    void noteSunk(uint32_t value)
    {
        if (FFlag::VornCodegenVmExitSyncMultiUse.value && sunkHere.contains(value))
        {
            sinkOrder.erase(std::find(sinkOrder.begin(), sinkOrder.end(), value));
        }
        else if (FFlag::VornCodegenVmExitSyncMultiUse.value)
        {
            sunkHere.insert(value);
        }
        sinkOrder.push_back(value);
    }

    // Sunk values last to first, so each comes after the values it uses; then the stores.
    void emitBlock()
    {
        remap.clear();
        for (size_t k = sinkOrder.size(); k-- > 0;)
        {
            uint32_t value = sinkOrder[k];
            IrInst copy = function.instructions[value];
            remap[value] = emitCopy(copy);
        }
        for (const IrInst& store : stores)
        {
            emitCopy(store);
            // The uses taken when the store was recorded end here; a value that only the copy
            // needed leaves the main path.
            if (!isPseudoCmd(store.cmd))
                for (IrOp op : store.ops)
                    removeUse(function, op);
        }
    }

    uint32_t emitCopy(const IrInst& inst)
    {
        SmallVector<IrOp, 6> ops = inst.ops;
        for (IrOp& op : ops)
        {
            if (op.kind != IrOpKind::Inst)
                continue;
            if (const uint32_t* copy = remap.find(op.index))
                op = IrOp(IrOpKind::Inst, *copy);
        }
        for (IrOp op : ops)
            addUse(function, op);
        return build.inst(inst.cmd, ops).index;
    }

    void redirectGuard(IrInst& guard, const VmExitSyncInfo& sync)
    {
        for (IrOp& op : guard.ops)
        {
            if (op == sync.exitTarget)
            {
                replace(function, op, sync.exitBlock);
                return;
            }
        }
    }

    IrBuilder& build;
    IrFunction& function;
    const DenseHashSet<uint32_t>& sinkableEverywhere;

    std::vector<IrInst> stores;
    ExitArgs args;
    std::vector<uint32_t> sinkOrder;
    DenseHashSet<uint32_t> sunkHere{kNoIndex};
    DenseHashMap<uint32_t, uint32_t> remap{kNoIndex};
};

} // namespace

void generateVmExitBlocks(IrBuilder& build, const std::vector<uint32_t>& exitInsts)
{
    DenseHashSet<uint32_t> sinkableEverywhere{kNoIndex};
    if (FFlag::VornCodegenVmExitSyncMultiUse.value)
        sinkableEverywhere = findValuesSinkableAtEveryExit(build.function, exitInsts);

    ExitBlockBuilder exits(build, sinkableEverywhere);
    for (uint32_t guardIdx : exitInsts)
        exits.buildFor(guardIdx);
}

} // namespace CodeGen
} // namespace Vorn
