/*
 * Removes stores to VM registers whose value is overwritten or dies before anything reads it. Each
 * chain of blocks is walked in execution order with the still unread, pending stores of every
 * register; a read takes them out of the tracking, while an overwrite or the end of liveness kills
 * them. A store that renews just the tag or value of a complete pending value is widened to a full
 * store, so the older ones can go. Guards leaving for the VM receive copies of pending stores,
 * pruned after the walk to those whose originals died.
 */
#include "Vorn/OptimizeDeadStore.h"

#include "Vorn/IrAnalysis.h"
#include "Vorn/IrUtils.h"
#include "lobject.h"

#include "OptimizeConstPropRules.h"

#include <vector>

// A removed store leaves a hint, so the lowering can reload the stored value from its register.
VORN_FASTFLAGVARIABLE(VornCodegenDseRestoreHints)
// A value whose uses are all stores redone at exits of several guards is recomputed in each of them.
VORN_FASTFLAGVARIABLE(VornCodegenVmExitSyncMultiUse)

namespace Vorn
{
namespace CodeGen
{

namespace
{

// The restore-hint switch changed meaning once; its second version is the one this pass reads.
struct DseFlagVersion
{
    // Runs during static initialization and has to stay below the flag definitions, because
    // globals of one source file are initialized in order. Both lists are searched, so the flag is
    // found whichever of the two types it has.
    DseFlagVersion()
    {
        for (FValue<bool>* flag = FValue<bool>::list; flag; flag = flag->next)
            if (std::string_view(flag->name) == "VornCodegenDseRestoreHints")
                flag->version = 2;
        for (FValue<int>* flag = FValue<int>::list; flag; flag = flag->next)
            if (std::string_view(flag->name) == "VornCodegenDseRestoreHints")
                flag->version = 2;
    }
} dseFlagVersion;

bool isPending(uint32_t index)
{
    return index != kNoIndex;
}

// At most this many registers get their stores redone at one exit; the rest keep them.
constexpr size_t kMaxExitSyncRegs = 16;

} // namespace

// The stores to one register that nothing has read yet. Tag and value can be pending as two
// halves, possibly on top of an older full store in tvalueInstIdx; kNoIndex stands for none.
// knownTag describes the contents of the register and survives reads, so it may be set with no tag
// store pending.
struct StoreRegInfo
{
    uint32_t tagInstIdx = kNoIndex;
    uint32_t valueInstIdx = kNoIndex;
    uint32_t tvalueInstIdx = kNoIndex;
    // The pending contents may be a collectable object, so the collector may depend on the store
    // being made.
    bool maybeGco = false;
    // Set by MARK_DEAD and taken back when the register is written again.
    bool markedDead = false;
    uint8_t knownTag = kUnknownTag;
};

struct RemoveDeadStoreState
{
    RemoveDeadStoreState(IrFunction& fn, std::vector<uint32_t>& uses)
        : function(fn)
        , remainingUses(uses)
        , maxReg(fn.proto ? fn.proto->maxstacksize : 255)
    {
    }

    bool isCaptured(uint8_t reg) const
    {
        return inRegisterSet(function.cfg.captured, reg);
    }

    // A read makes the pending stores necessary: they leave the tracking and stay in the code.
    // knownTag and markedDead remain, since a read changes neither the contents nor what MARK_DEAD
    // said.
    void useReg(uint8_t reg)
    {
        StoreRegInfo& regInfo = info[reg];
        regInfo.tagInstIdx = kNoIndex;
        regInfo.valueInstIdx = kNoIndex;
        regInfo.tvalueInstIdx = kNoIndex;
        regInfo.maybeGco = false;
    }

    template<typename F>
    void forRange(int start, int count, F f)
    {
        if (count == -1)
        {
            for (int reg = start; reg <= maxReg; ++reg)
                f(uint8_t(reg));
        }
        else if (count > 0)
        {
            for (int reg = start; reg < start + count; ++reg)
                f(uint8_t(reg));
        }
    }

    void useRange(int start, int count)
    {
        forRange(start, count, [this](uint8_t reg) { useReg(reg); });
    }

    // The whole register is overwritten by something other than a tracked store. Complete pending
    // stores die unread, an incomplete half stays in the code, and the register starts afresh with
    // an unknown tag.
    void defReg(uint8_t reg)
    {
        if (isCaptured(reg))
            return;
        killDeadStores(info[reg]);
        StoreRegInfo& regInfo = info[reg];
        regInfo.tagInstIdx = kNoIndex;
        regInfo.valueInstIdx = kNoIndex;
        regInfo.tvalueInstIdx = kNoIndex;
        regInfo.markedDead = false;
        regInfo.knownTag = kUnknownTag;
    }

    void defRange(int start, int count)
    {
        forRange(start, count, [this](uint8_t reg) { defReg(reg); });
    }

    void useAllRegs()
    {
        for (int reg = 0; reg <= maxReg; ++reg)
            useReg(uint8_t(reg));
        hasGcoToFlush = false;
    }

    // Tells whether the halves make up a whole value that an overwrite can remove. A known tag
    // replaces a tag store, and nil needs no value: after a passed CHECK_TAG for number, a lone
    // STORE_DOUBLE is complete, whereas a lone STORE_POINTER under an unknown tag is not.
    bool hasCompletePair(const StoreRegInfo& regInfo) const
    {
        bool tagKnown = regInfo.knownTag != kUnknownTag || regInfo.tagInstIdx != kNoIndex;
        bool valueKnown = regInfo.knownTag == LUA_TNIL || regInfo.valueInstIdx != kNoIndex;
        return tagKnown && valueKnown;
    }

    void killStore(StoreRegInfo& regInfo, uint32_t storeIdx, bool withHint)
    {
        // The hint reads the operands of the store, so it has to be taken before the kill.
        if (withHint && FFlag::VornCodegenDseRestoreHints.value)
            recordHintBeforeKill(storeIdx);
        kill(function, function.instructions[storeIdx]);
        regInfo.maybeGco = false;
    }

    void killDeadStores(StoreRegInfo& regInfo)
    {
        if (hasCompletePair(regInfo))
        {
            if (regInfo.tagInstIdx != kNoIndex)
                killStore(regInfo, regInfo.tagInstIdx, false);
            if (regInfo.valueInstIdx != kNoIndex)
                killStore(regInfo, regInfo.valueInstIdx, true);
            regInfo.tagInstIdx = kNoIndex;
            regInfo.valueInstIdx = kNoIndex;
        }
        // The full store goes only when no half is left above it. A pending tag without a value
        // still relies on the value that the full store wrote.
        if (regInfo.tvalueInstIdx != kNoIndex && regInfo.tagInstIdx == kNoIndex && regInfo.valueInstIdx == kNoIndex)
        {
            killStore(regInfo, regInfo.tvalueInstIdx, true);
            regInfo.tvalueInstIdx = kNoIndex;
        }
    }

    // Accounts for what may be read when control leaves at target. A block reads its live-in
    // registers, and one without liveness results counts as reading all of them. At a VM exit,
    // recordStores allows pending stores to be copied to the exit instead of being kept for it.
    void checkLiveIns(IrOp target, uint32_t instIdx, bool recordStores)
    {
        if (target.kind == IrOpKind::Block)
        {
            if (target.index >= function.cfg.in.size())
                return useAllRegs();
            const RegisterSet& in = function.cfg.in[target.index];
            for (int reg = 0; reg <= maxReg; ++reg)
                if (inRegisterSet(in, uint32_t(reg)))
                    useReg(uint8_t(reg));
        }
        else if (target.kind == IrOpKind::VmExit)
        {
            if (recordStores && target.index != kVmExitEntryGuardPc)
                return recordExitStores(target, instIdx);

            // The interpreter reads every register it has not been told is dead; a dead register
            // holding a collectable object keeps it for the collector.
            for (int reg = 0; reg <= maxReg; ++reg)
            {
                if (!isDeadForExit(info[reg]))
                    useReg(uint8_t(reg));
            }
            hasGcoToFlush = false;
        }
    }

    static bool isDeadForExit(const StoreRegInfo& regInfo)
    {
        return regInfo.markedDead && !regInfo.maybeGco;
    }

    // The pending stores the exit needs stay pending on the main path; should they die there, the
    // guard's exit block redoes them from these copies.
    void recordExitStores(IrOp target, uint32_t guardIdx)
    {
        VmExitSyncInfo& sync = function.exitSyncInfo[guardIdx];
        sync.exitTarget = target;
        exitSyncInsts.push_back(guardIdx);

        // Goes from the highest register down, so once sixteen registers have copies, it is the
        // lower ones whose stores stay on the main path.
        for (int reg = maxReg; reg >= 0; --reg)
        {
            StoreRegInfo& regInfo = info[reg];
            // The value of such a store may not be available at this exit, so the original has to
            // be made on the main path.
            if (hasInvalidatedStore(regInfo))
            {
                useReg(uint8_t(reg));
                continue;
            }
            if (isDeadForExit(regInfo))
                continue;
            bool partialPending = isPending(regInfo.tagInstIdx) || isPending(regInfo.valueInstIdx);
            // With no room left, or with a half lying on top of a full store, nothing is copied:
            // the register counts as read and its stores remain.
            if (sync.stores.size() == kMaxExitSyncRegs || (partialPending && isPending(regInfo.tvalueInstIdx)))
            {
                useReg(uint8_t(reg));
                continue;
            }

            VmExitStoreInfo stores{uint8_t(reg), {}};
            for (uint32_t storeIdx : {regInfo.tagInstIdx, regInfo.valueInstIdx, regInfo.tvalueInstIdx})
            {
                if (!isPending(storeIdx))
                    continue;
                const IrInst& store = function.instructions[storeIdx];
                stores.records.push_back(VmExitStoreRecord{storeIdx, store});
                // The copy holds its own use of each operand. Without it, killing the original
                // could take away the value that the exit still has to store.
                visitArguments(store, [this](IrOp op) { addUse(function, op); });
            }
            if (!stores.records.empty())
                sync.stores.push_back(std::move(stores));
        }
    }

    bool hasInvalidatedStore(const StoreRegInfo& regInfo) const
    {
        for (uint32_t storeIdx : {regInfo.tagInstIdx, regInfo.valueInstIdx, regInfo.tvalueInstIdx})
            if (isPending(storeIdx) && invalidatedStores.contains(storeIdx))
                return true;
        return false;
    }

    // A store that survived on the main path needs no copy; its recorded uses are released.
    void pruneVmExitInfo()
    {
        // Runs after the walk, when it is settled which originals were killed. Removal moves the
        // last element into the gap, so the index advances only past elements that are kept.
        for (uint32_t guardIdx : exitSyncInsts)
        {
            std::vector<VmExitStoreInfo>& stores = function.exitSyncInfo[guardIdx].stores;
            for (size_t s = 0; s < stores.size();)
            {
                pruneRecords(stores[s].records);
                if (stores[s].records.empty())
                {
                    stores[s] = std::move(stores.back());
                    stores.pop_back();
                }
                else
                {
                    ++s;
                }
            }
        }
    }

    void pruneRecords(SmallVector<VmExitStoreRecord, 2>& records)
    {
        for (size_t r = 0; r < records.size();)
        {
            IrInst& current = function.instructions[records[r].instIdx];
            // The original is gone from the main path, so the copy is needed and keeps its uses.
            if (current.cmd == IrCmd::NOP)
            {
                ++r;
                continue;
            }
            if (!isPseudoCmd(current.cmd))
            {
                // Gives back the uses added by recordExitStores; the surviving store still holds
                // its own.
                for (IrOp op : current.ops)
                    removeUse(function, op);
            }
            records[r] = std::move(records.back());
            records.pop_back();
        }
    }

    // Called at a closing branch or return: a pending store to a register that is neither live out
    // nor captured has no reader left. A block without liveness results keeps its stores.
    void checkLiveOuts(const IrBlock& block)
    {
        uint32_t index = function.getBlockIndex(block);
        if (index >= function.cfg.out.size())
            return;
        const RegisterSet& out = function.cfg.out[index];
        for (int reg = 0; reg <= maxReg; ++reg)
        {
            if (inRegisterSet(out, uint32_t(reg)) || isCaptured(uint8_t(reg)))
                continue;
            killDeadStores(info[reg]);
        }
    }

    bool storeValueStillNeeded(uint32_t storeIdx) const
    {
        const IrInst& store = function.instructions[storeIdx];
        if (isPseudoCmd(store.cmd))
            return false;
        // remainingUses holds the uses still ahead of the walk, so a nonzero count means later
        // instructions go on working with the stored value.
        for (IrOp op : store.ops)
            if (op.kind == IrOpKind::Inst && remainingUses[op.index] != 0)
                return true;
        return false;
    }

    // Settles registers that may hold objects before a command during which the collector may run.
    // If later code still uses the stored object, the register must keep it reachable, so its
    // stores count as read. Otherwise the store may still die, but it is barred from being redone
    // at later exits, where its object might no longer exist.
    void flushGcoRegs()
    {
        for (int reg = 0; reg <= maxReg; ++reg)
        {
            StoreRegInfo& regInfo = info[reg];
            if (!regInfo.maybeGco)
                continue;
            bool needed = false;
            for (uint32_t storeIdx : {regInfo.tagInstIdx, regInfo.valueInstIdx, regInfo.tvalueInstIdx})
                needed = needed || (storeIdx != kNoIndex && storeValueStillNeeded(storeIdx));
            if (needed)
                useReg(uint8_t(reg));
            else
                invalidateValuePropagation(regInfo);
            regInfo.maybeGco = false;
        }
        hasGcoToFlush = false;
    }

    void recordHintBeforeKill(uint32_t storeIdx)
    {
        const IrInst& store = function.instructions[storeIdx];
        if (store.ops.empty() || store.ops[0].kind != IrOpKind::VmReg)
            return;

        IrValueKind kind = getStoredKind(store.cmd);
        if (kind == IrValueKind::Unknown)
            return;
        IrOp value = getStoredValue(store);
        // A constant can be produced again without reading any register, so it needs no hint.
        if (value.kind != IrOpKind::Inst)
            return;
        // The store command alone does not fix the kind, so the instruction that made the value
        // decides it.
        if (kind == IrValueKind::None)
            kind = getCmdValueKind(function.instOp(value).cmd);
        if (kind == IrValueKind::Unknown)
            return;
        function.storeLocationHints[storeIdx] = StoreLocationHint{store.ops[0], value.index, uint8_t(kind)};
    }

    // Bars pending stores that take an instruction's result from being copied to later exits;
    // recordExitStores then keeps them where they are. A store of constants alone, such as a plain
    // STORE_TAG, is not marked, since its operands are available everywhere.
    void invalidateValuePropagation(const StoreRegInfo& regInfo)
    {
        for (uint32_t storeIdx : {regInfo.tagInstIdx, regInfo.valueInstIdx, regInfo.tvalueInstIdx})
        {
            if (storeIdx == kNoIndex)
                continue;
            const IrInst& store = function.instructions[storeIdx];
            if (isPseudoCmd(store.cmd))
                continue;
            for (IrOp op : store.ops)
            {
                if (op.kind == IrOpKind::Inst)
                {
                    invalidatedStores.insert(storeIdx);
                    break;
                }
            }
        }
    }

    void invalidateAllValuePropagation()
    {
        for (int reg = 0; reg <= maxReg; ++reg)
            invalidateValuePropagation(info[reg]);
    }

    IrFunction& function;
    std::vector<uint32_t>& remainingUses;
    StoreRegInfo info[256];
    // Highest register the loops visit, inclusive. Without a proto it is 255, the last index of
    // info.
    int maxReg;
    // May stay set after the last such register has been dealt with; that costs flushGcoRegs one
    // idle walk, whereas a missing flag would skip registers the collector needs.
    bool hasGcoToFlush = false;
    bool hasNewUserdata = false;
    DenseHashSet<uint32_t> invalidatedStores{kNoIndex};
    std::vector<uint32_t> exitSyncInsts;
};

namespace
{

// Stores the rules track: into a VM register that no closure shares.
bool isTrackedStore(const RemoveDeadStoreState& state, const IrInst& inst)
{
    return !inst.ops.empty() && inst.ops[0].kind == IrOpKind::VmReg && !state.isCaptured(uint8_t(inst.ops[0].index));
}

void replaceStore(IrFunction& function, IrBlock& block, uint32_t index, IrInst replacement)
{
    replace(function, block, index, std::move(replacement));
}

// The current vector store or tag store at index takes tag as the tag of the whole value.
void replaceWithTaggedVector(IrFunction& function, IrBlock& block, uint32_t index, IrOp reg, const IrInst& vector, IrOp tag)
{
    replaceStore(function, block, index, IrInst{IrCmd::STORE_VECTOR, {reg, vector.ops[1], vector.ops[2], vector.ops[3], tag}});
}

void setVectorTag(IrFunction& function, uint32_t index, IrOp tag)
{
    // The operands are the register, three components and the tag. The list is filled up with
    // empty operands so that the fifth exists before it is replaced.
    IrInst& inst = function.instructions[index];
    while (inst.ops.size() < 5)
        inst.ops.push_back(IrOp());
    replace(function, inst.ops[4], tag);
}

} // namespace

// Turns the value store at instIdx into a STORE_SPLIT_TVALUE that also carries the tag, so
// whatever was complete before it can die. Take STORE_TAG R3 number, STORE_DOUBLE R3 a,
// STORE_DOUBLE R3 b: the third becomes a split store of number and b, and the first two are
// killed. False leaves the instruction unchanged, and the caller tracks it as a half.
bool tryReplaceValueWithFullStore(
    RemoveDeadStoreState& state, IrBuilder& build, IrFunction& function, IrBlock& block, uint32_t instIdx, IrOp reg, IrOp value, StoreRegInfo& info)
{
    if (isPending(info.tagInstIdx) && isPending(info.valueInstIdx))
    {
        // Taken before the tag store is killed, while its operands can still be read.
        IrOp tag = function.instructions[info.tagInstIdx].ops[1];
        replaceStore(function, block, instIdx, IrInst{IrCmd::STORE_SPLIT_TVALUE, {reg, tag, value}});
        state.killStore(info, info.tagInstIdx, false);
        state.killStore(info, info.valueInstIdx, true);
        info.tagInstIdx = kNoIndex;
        info.valueInstIdx = kNoIndex;
        info.tvalueInstIdx = instIdx;
        return true;
    }
    if (!isPending(info.tvalueInstIdx))
        return false;

    const IrInst& full = function.instructions[info.tvalueInstIdx];
    IrOp tag;
    if (full.cmd == IrCmd::STORE_VECTOR && full.ops.size() > 4)
        tag = full.ops[4];
    else if (full.cmd == IrCmd::STORE_SPLIT_TVALUE)
        tag = full.ops[1];
    else if (full.cmd == IrCmd::STORE_TVALUE && !isPending(info.tagInstIdx) && info.knownTag != kUnknownTag)
        tag = build.constTag(info.knownTag);
    else
        return false;

    replaceStore(function, block, instIdx, IrInst{IrCmd::STORE_SPLIT_TVALUE, {reg, tag, value}});
    // With a half pending above it, the older full store is kept in the code and merely leaves the
    // tracking.
    if (!isPending(info.tagInstIdx) && !isPending(info.valueInstIdx))
        state.killStore(info, info.tvalueInstIdx, true);
    info.tvalueInstIdx = instIdx;
    return true;
}

namespace
{

// Applies one store, the one at index, to the pending state of its register; apply picks the rule
// by command. The store at index itself stays, as a half or as a full store, and only stores
// before it are killed.
struct StoreRules
{
    RemoveDeadStoreState& state;
    IrBuilder& build;
    IrFunction& function;
    IrBlock& block;
    uint32_t index;

    // Looked up by index each time, so the rules see the instruction as replaceStore has left it.
    IrInst& inst()
    {
        return function.instructions[index];
    }

    // Tracks the store as the value half. Under a known tag it overwrites an older pending value
    // store, which dies. Once tag and value are both accounted for, a full store beneath them
    // leaves the tracking and stays in the code.
    void plainValueStore(StoreRegInfo& info, bool maybeGco)
    {
        if (info.knownTag != kUnknownTag && isPending(info.valueInstIdx))
            state.killStore(info, info.valueInstIdx, false);
        info.valueInstIdx = index;
        if (info.knownTag != kUnknownTag || isPending(info.tagInstIdx))
            info.tvalueInstIdx = kNoIndex;
        info.maybeGco = maybeGco;
    }

    // Distinguishes three cases: the tag falls on a complete pending pair, on a full store that
    // carries its parts as operands, or on neither. In the first two it takes over the pending
    // value and becomes the full store; in the third it is tracked as the tag half.
    void storeTag(StoreRegInfo& info, IrOp reg)
    {
        uint8_t tag = function.constOp(inst().ops[1]).valueTag;
        // True when a tag store is pending together with a value store, or under a known nil,
        // which needs no value.
        bool tagOverPair = isPending(info.tagInstIdx) && !(!isPending(info.valueInstIdx) && info.knownTag != LUA_TNIL);
        const IrInst* full = isPending(info.tvalueInstIdx) ? &function.instructions[info.tvalueInstIdx] : nullptr;
        bool overSplitFull = full && (full->cmd == IrCmd::STORE_VECTOR || full->cmd == IrCmd::STORE_SPLIT_TVALUE);

        if (tagOverPair)
        {
            // Merging comes before the kills, so the new store already uses the value when the old
            // one lets go of it. A nil tag needs no value and is a full store as it stands.
            if (tag != LUA_TNIL && isPending(info.valueInstIdx))
                mergeTagWith(function.instructions[info.valueInstIdx], reg, /* full */ false);
            if (isPending(info.tagInstIdx))
                state.killStore(info, info.tagInstIdx, false);
            if (isPending(info.valueInstIdx))
                state.killStore(info, info.valueInstIdx, true);
            info.tagInstIdx = kNoIndex;
            info.valueInstIdx = kNoIndex;
            becomeFullTag(info, tag);
        }
        else if (overSplitFull)
        {
            if (tag != LUA_TNIL)
                mergeTagWith(*full, reg, /* full */ true);
            if (!isPending(info.tagInstIdx) && !isPending(info.valueInstIdx))
                state.killStore(info, info.tvalueInstIdx, true);
            becomeFullTag(info, tag);
        }
        else
        {
            uint8_t previous = info.knownTag;
            info.tagInstIdx = index;
            // The register now has a complete newer value, so the full store below leaves the
            // tracking. For nil, the value store leaves it too, and both stay in the code.
            if (previous == LUA_TNIL || isPending(info.valueInstIdx))
            {
                if (tag == LUA_TNIL)
                    info.valueInstIdx = kNoIndex;
                info.tvalueInstIdx = kNoIndex;
            }
            info.maybeGco = isGCO(tag);
            info.knownTag = tag;
        }
        state.hasGcoToFlush |= info.maybeGco;
    }

    // The tag store at index becomes the full store of the pending value store or split store.
    void mergeTagWith(const IrInst& pending, IrOp reg, bool full)
    {
        IrOp tag = inst().ops[1];
        // A vector has three components, which a split store has no room for, so it is rebuilt as
        // a vector store with a tag. Other values are operand 2 of a split store, after register
        // and tag, and operand 1 of a plain value store.
        if (pending.cmd == IrCmd::STORE_VECTOR)
            replaceWithTaggedVector(function, block, index, reg, IrInst(pending), tag);
        else
            replaceStore(function, block, index, IrInst{IrCmd::STORE_SPLIT_TVALUE, {reg, tag, pending.ops[full ? 2 : 1]}});
    }

    void becomeFullTag(StoreRegInfo& info, uint8_t tag)
    {
        info.tvalueInstIdx = index;
        info.maybeGco = isGCO(tag);
        info.knownTag = tag;
    }

    void storeNumber(StoreRegInfo& info, IrOp reg)
    {
        if (!tryReplaceValueWithFullStore(state, build, function, block, index, reg, inst().ops[1], info))
            plainValueStore(info, false);
    }

    void storePointer(StoreRegInfo& info, IrOp reg)
    {
        // Under an unknown tag the pointer has to be taken for a collectable object. A known tag
        // of another type rules that out, and the store is then an ordinary value half.
        if (info.knownTag == kUnknownTag || isGCO(info.knownTag))
        {
            if (tryReplaceValueWithFullStore(state, build, function, block, index, reg, inst().ops[1], info))
            {
                info.maybeGco = true;
                state.hasGcoToFlush = true;
                return;
            }
            plainValueStore(info, true);
        }
        else
        {
            plainValueStore(info, false);
        }
        state.hasGcoToFlush |= info.maybeGco;
    }

    // A vector store can hold the tag as its fifth operand, so it is completed in place and needs
    // no split store. The tag comes from a pending pair or from an older full store; with neither,
    // the vector is tracked as a value half.
    void storeVector(StoreRegInfo& info)
    {
        if (isPending(info.tagInstIdx) && isPending(info.valueInstIdx))
        {
            setVectorTag(function, index, function.instructions[info.tagInstIdx].ops[1]);
            state.killStore(info, info.tagInstIdx, false);
            state.killStore(info, info.valueInstIdx, true);
            info.tagInstIdx = kNoIndex;
            info.valueInstIdx = kNoIndex;
            info.tvalueInstIdx = index;
            return;
        }
        const IrInst* full = isPending(info.tvalueInstIdx) ? &function.instructions[info.tvalueInstIdx] : nullptr;
        IrOp tag;
        if (full && full->cmd == IrCmd::STORE_VECTOR && full->ops.size() > 4)
            tag = full->ops[4];
        else if (full && full->cmd == IrCmd::STORE_SPLIT_TVALUE)
            tag = full->ops[1];
        if (tag.kind != IrOpKind::None)
        {
            setVectorTag(function, index, tag);
            if (!isPending(info.tagInstIdx) && !isPending(info.valueInstIdx))
                state.killStore(info, info.tvalueInstIdx, true);
            info.tvalueInstIdx = index;
            return;
        }
        plainValueStore(info, false);
    }

    // The new store covers the whole register, so a complete older value dies first, while an
    // incomplete half only leaves the tracking. An unknown tag counts as possibly collectable.
    void storeFull(StoreRegInfo& info, uint8_t tag)
    {
        state.killDeadStores(info);
        info.tagInstIdx = kNoIndex;
        info.valueInstIdx = kNoIndex;
        info.tvalueInstIdx = index;
        info.knownTag = tag;
        info.maybeGco = tag == kUnknownTag || isGCO(tag);
        state.hasGcoToFlush |= info.maybeGco;
    }

    void apply()
    {
        if (!isTrackedStore(state, inst()))
            return;
        IrOp reg = inst().ops[0];
        StoreRegInfo& info = state.info[reg.index];
        info.markedDead = false;

        switch (inst().cmd)
        {
        case IrCmd::STORE_TAG:
            storeTag(info, reg);
            break;
        case IrCmd::STORE_DOUBLE:
        case IrCmd::STORE_INT:
        case IrCmd::STORE_INT64:
            storeNumber(info, reg);
            break;
        case IrCmd::STORE_POINTER:
            storePointer(info, reg);
            break;
        case IrCmd::STORE_VECTOR:
            storeVector(info);
            break;
        case IrCmd::STORE_TVALUE:
            storeFull(info, tryGetOperandTag(function, inst().ops[1]).value_or(kUnknownTag));
            break;
        case IrCmd::STORE_SPLIT_TVALUE:
            storeFull(info, function.constOp(inst().ops[1]).valueTag);
            break;
        default:
            break;
        }
    }
};

// Guards whose exit to the VM keeps every register as it is: no store is sunk into it.
bool exitsWithoutSunkStores(IrCmd cmd)
{
    return cmd == IrCmd::CHECK_TRUTHY || cmd == IrCmd::CHECK_DIV_INT64;
}

// Only sets the mark: first 6 with count 2 marks registers 6 and 7, and -1 reaches to maxReg. VM
// exits may then ignore these registers, unless one may hold a collectable object.
void markDead(RemoveDeadStoreState& state, const IrInst& inst)
{
    int first = int(inst.ops[0].index);
    int count = state.function.constOp(inst.ops[1]).valueInt;
    int last = count == -1 ? state.maxReg : first + count - 1;
    for (int reg = first; reg <= last && reg < 256; ++reg)
        if (!state.isCaptured(uint8_t(reg)))
            state.info[reg].markedDead = true;
}

void visitInstruction(RemoveDeadStoreState& state, IrBuilder& build, IrBlock& block, uint32_t index)
{
    IrFunction& function = state.function;
    IrInst& inst = function.instructions[index];
    // Set when the walk reaches the definition and lowered at each user, so the entry shows how
    // many uses are still ahead. This relies on definitions being visited before their users.
    state.remainingUses[index] = inst.useCount;
    if (!isPseudoCmd(inst.cmd))
        for (IrOp op : inst.ops)
            if (op.kind == IrOpKind::Inst)
                state.remainingUses[op.index]--;

    IrCmd cmd = inst.cmd;
    switch (cmd)
    {
    case IrCmd::STORE_TAG:
    case IrCmd::STORE_POINTER:
    case IrCmd::STORE_DOUBLE:
    case IrCmd::STORE_INT:
    case IrCmd::STORE_INT64:
    case IrCmd::STORE_VECTOR:
    case IrCmd::STORE_TVALUE:
    case IrCmd::STORE_SPLIT_TVALUE:
        StoreRules{state, build, function, block, index}.apply();
        break;
    case IrCmd::STORE_EXTRA:
        if (inst.ops[0].kind == IrOpKind::VmReg)
        {
            // The store writes only part of the register and so cannot make the pending stores
            // dead; they count as read and stay.
            state.useReg(uint8_t(inst.ops[0].index));
            state.info[inst.ops[0].index].markedDead = false;
        }
        break;
    case IrCmd::CHECK_TAG:
    {
        // The exit is taken when the check fails, so it is handled before knownTag is set: the
        // checked tag holds only on the path that goes on.
        state.checkLiveIns(getGuardTarget(inst), index, true);
        IrOp tagOp = inst.ops[0];
        if (tagOp.kind == IrOpKind::Inst)
        {
            const IrInst& load = function.instOp(tagOp);
            if (load.cmd == IrCmd::LOAD_TAG && load.ops[0].kind == IrOpKind::VmReg)
                state.info[load.ops[0].index].knownTag = function.constOp(inst.ops[1]).valueTag;
        }
        break;
    }
    case IrCmd::MARK_DEAD:
        markDead(state, inst);
        break;
    case IrCmd::NEW_USERDATA:
        state.hasNewUserdata = true;
        break;
    // Stores stay pending across a JUMP, so the next block of the chain can still kill them; if
    // the chain ends here, they remain in the code.
    case IrCmd::JUMP:
    case IrCmd::ADJUST_STACK_TO_REG:
        break;
    case IrCmd::JUMP_IF_TRUTHY:
    case IrCmd::JUMP_IF_FALSY:
    case IrCmd::JUMP_EQ_TAG:
    case IrCmd::JUMP_CMP_INT:
    case IrCmd::JUMP_EQ_POINTER:
    case IrCmd::JUMP_CMP_NUM:
    case IrCmd::JUMP_CMP_FLOAT:
    case IrCmd::JUMP_FORN_LOOP_COND:
    case IrCmd::JUMP_SLOT_MATCH:
    case IrCmd::RETURN:
    case IrCmd::JUMP_CMP_PROTOID:
        // The command's own reads come first. RETURN, for one, may read registers that are not
        // live out of the block, and checkLiveOuts would otherwise kill their stores.
        visitVmRegDefsUses(state, function, inst);
        state.checkLiveOuts(block);
        break;
    case IrCmd::CMP_ANY:
    case IrCmd::DO_ARITH:
    case IrCmd::DO_LEN:
    case IrCmd::GET_TABLE:
    case IrCmd::SET_TABLE:
    case IrCmd::GET_CACHED_IMPORT:
    case IrCmd::CONCAT:
    case IrCmd::INTERRUPT:
    case IrCmd::CHECK_GC:
    case IrCmd::CALL:
    case IrCmd::FORGLOOP_FALLBACK:
    case IrCmd::FALLBACK_GETGLOBAL:
    case IrCmd::FALLBACK_SETGLOBAL:
    case IrCmd::FALLBACK_GETTABLEKS:
    case IrCmd::FALLBACK_SETTABLEKS:
    case IrCmd::FALLBACK_NAMECALL:
    case IrCmd::FALLBACK_DUPCLOSURE:
    case IrCmd::FALLBACK_FORGPREP:
        // Has to precede the command's own reads and writes: an overwritten register could lose
        // the store that keeps its object reachable while the command runs.
        if (state.hasGcoToFlush)
            state.flushGcoRegs();
        visitVmRegDefsUses(state, function, inst);
        break;
    default:
        if (isGuardCmd(cmd))
            state.checkLiveIns(getGuardTarget(inst), index, !exitsWithoutSunkStores(cmd));
        else
            visitVmRegDefsUses(state, function, inst);
        break;
    }

    // Guards after the call no longer get copies of stores whose values were computed before it;
    // they keep the originals on the main path.
    if (callsIntoVm(cmd))
        state.invalidateAllValuePropagation();
}

// Writes into a userdata made in this chain that nothing else reads go, and the userdata with them.
void removeUnreadUserdataWrites(IrFunction& function, const std::vector<uint32_t>& chain, std::vector<uint32_t>& remainingUses)
{
    bool anyUnread = false;
    for (uint32_t b : chain)
    {
        const IrBlock& block = function.blocks[b];
        for (uint32_t i = block.start; i <= block.finish; ++i)
        {
            const IrInst& inst = function.instructions[i];
            // Counted anew, because the kills of the walk have changed the use counts.
            remainingUses[i] = inst.useCount;
            // The count reaches zero when every use of the buffer is as the target of a write:
            // three uses and three writes leave 0.
            if (writesBuffer(inst.cmd) && inst.ops[0].kind == IrOpKind::Inst)
                anyUnread |= --remainingUses[inst.ops[0].index] == 0;
        }
    }
    if (!anyUnread)
        return;

    for (uint32_t b : chain)
    {
        const IrBlock& block = function.blocks[b];
        for (uint32_t i = block.start; i <= block.finish; ++i)
        {
            IrInst& inst = function.instructions[i];
            if (!writesBuffer(inst.cmd) || inst.ops[0].kind != IrOpKind::Inst)
                continue;
            uint32_t buffer = inst.ops[0].index;
            // Only a userdata created here qualifies. A buffer obtained in another way may be read
            // elsewhere, even if this chain does nothing but write to it.
            if (remainingUses[buffer] == 0 && function.instructions[buffer].cmd == IrCmd::NEW_USERDATA)
                kill(function, inst);
        }
    }
}

void setupBlockEntryState(const IrFunction& function, const IrBlock& block, RemoveDeadStoreState& state)
{
    // With a tag known on entry, a lone value store in the first block already counts as a
    // complete value.
    propagateTagsFromPredecessors(
        function, block, [&state](uint8_t reg) { return state.info[reg].knownTag; },
        [&state](uint8_t reg, uint8_t tag) { state.info[reg].knownTag = tag; });
}

void runChain(IrBuilder& build, IrBlock& first, std::vector<uint8_t>& visited, std::vector<uint32_t>& remainingUses, std::vector<uint32_t>& exitInsts)
{
    IrFunction& function = build.function;
    // One state serves the whole chain, so a store in one block can be killed by an overwrite in a
    // later one.
    RemoveDeadStoreState state(function, remainingUses);
    setupBlockEntryState(function, first, state);

    std::vector<uint32_t> chain;
    for (IrBlock* block = &first; block;)
    {
        uint32_t blockIndex = function.getBlockIndex(*block);
        visited[blockIndex] = 1;
        chain.push_back(blockIndex);
        // The implicit check may leave for the VM before the first instruction, so every register
        // has to be up to date on entry.
        if (block->flags & kBlockFlagImplicitSafeEnvCheck)
            state.useAllRegs();
        for (uint32_t i = block->start; i <= block->finish && block->kind != IrBlockKind::Dead; ++i)
            visitInstruction(state, build, *block, i);

        IrBlock* next = block->kind == IrBlockKind::Dead ? nullptr : nextBlockInChain(function, *block, visited);
        // Blocks not placed one after the other may be reached by values kept in different places.
        if (next && block->gluedTo != function.getBlockIndex(*next))
            state.invalidateAllValuePropagation();
        block = next;
    }

    // Pruning gives back the operand uses of unneeded copies, so it has to come before the unread
    // writes are found from the use counts.
    state.pruneVmExitInfo();
    exitInsts.insert(exitInsts.end(), state.exitSyncInsts.begin(), state.exitSyncInsts.end());
    if (state.hasNewUserdata)
        removeUnreadUserdataWrites(function, chain, remainingUses);
}

} // namespace

void markDeadStoresInBlockChains(IrBuilder& build)
{
    IrFunction& function = build.function;
    std::vector<uint8_t> visited(function.blocks.size(), 0);
    std::vector<uint32_t> remainingUses(function.instructions.size(), 0);
    std::vector<uint32_t> exitInsts;

    // Blocks are tried in index order, and a visited block cannot join another chain, so each is
    // walked at most once.
    for (size_t b = 0; b < function.blocks.size(); ++b)
    {
        IrBlock& block = function.blocks[b];
        if (block.kind == IrBlockKind::Fallback || block.kind == IrBlockKind::Dead || visited[b] || block.start == kNoIndex)
            continue;
        runChain(build, block, visited, remainingUses, exitInsts);
    }

    // Comes after the loop, as visited and remainingUses are sized for the blocks and instructions
    // present before the exits are generated.
    generateVmExitBlocks(build, exitInsts);
}

} // namespace CodeGen
} // namespace Vorn
