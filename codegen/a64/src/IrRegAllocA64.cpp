#include "Vorn/IrRegAllocA64.h"

#include "Vorn/AssemblyBuilderA64.h"
#include "Vorn/BackendFlags.h"
#include "Vorn/Common.h"
#include "Vorn/EmitCommonA64.h"
#include "Vorn/IrAnalysis.h"
#include "Vorn/IrDump.h"

#include "lstate.h"

#include <stddef.h>

// Lowest registers first, and junk in the registers a call spill leaves dead: shakes out code
// that relies on a register keeping a value it was not given.
VORN_FASTFLAGVARIABLE(DebugCodegenChaosA64)
// 7 general and 6 vector registers, so that spills happen in small functions.
VORN_FASTFLAGVARIABLE(DebugCodegenLimitRegs)

namespace Vorn
{
namespace CodeGen
{
namespace A64
{

constexpr uint8_t kExtraSpillSlots = 32;
// A VM constant further than this cannot be loaded with one ldr from regConstants.
constexpr uint32_t kMaxReloadableConstant = 255;

constexpr int kStateGlobal = offsetof(lua_State, global);
constexpr uint16_t kGlobalEcbData = offsetof(global_State, ecbdata);

static bool isExtraSpillSlot_DEPRECATED(unsigned slot)
{
    return slot >= kSpillSlots;
}

static int getExtraSpillAddressOffset_DEPRECATED(unsigned slot)
{
    return 8 * int(slot) - 8 * int(kSpillSlots);
}

static AddressA64 frameSpillSlot(unsigned slot)
{
    return AddressA64(sp, kStackSpillAreaOffset + 8 * int(slot));
}

static bool isGeneral(RegisterA64 reg)
{
    return reg.kind == KindA64::w || reg.kind == KindA64::x;
}

static uint64_t slotMask(uint8_t slot, RegisterA64 reg)
{
    // A q value takes two slots
    return (reg.kind == KindA64::q ? 3ull : 1ull) << slot;
}

// The n lowest registers of mask
static uint32_t keepLowest(uint32_t mask, int n)
{
    uint32_t result = 0;
    for (; mask && n > 0; n--)
    {
        uint32_t lowest = mask & (~mask + 1);
        result |= lowest;
        mask &= ~lowest;
    }
    return result;
}

static uint32_t getInstIndex(const IrFunction& function, const IrInst& inst)
{
    return uint32_t(&inst - function.instructions.data());
}

IrRegAllocA64::IrRegAllocA64(LogBuilder* log, AssemblyBuilderA64& assembly, IrFunction& ir, LoweringStats* loweringStats,
    std::initializer_list<std::pair<RegisterA64, RegisterA64>> regs)
    : logBuilder(log)
    , build(assembly)
    , function(ir)
    , stats(loweringStats)
{
    for (auto& range : regs)
    {
        Set& set = getSet(range.first.kind);
        for (unsigned i = range.first.index; i <= range.second.index; i++)
            set.base |= 1u << i;
    }

    if (FFlag::DebugCodegenLimitRegs.value)
    {
        gpr.base = keepLowest(gpr.base, 7);
        simd.base = keepLowest(simd.base, 6);
    }

    for (Set* set : {&gpr, &simd})
    {
        set->free = set->base;
        for (uint32_t& def : set->defs)
            def = kNoIndex;
    }

    unsigned slots = FFlag::VornCodegenNoEcbData.value ? kSpillSlots : kSpillSlots + kExtraSpillSlots;
    freeSpillSlots = (1ull << slots) - 1;
}

IrRegAllocA64::Set& IrRegAllocA64::getSet(KindA64 kind)
{
    return kind == KindA64::w || kind == KindA64::x ? gpr : simd;
}

// The register handed out next: the highest free one, or the lowest under chaos.
static uint8_t pickFree(uint32_t free)
{
    VORN_ASSERT(free != 0);
    if (FFlag::DebugCodegenChaosA64.value)
        return uint8_t(__builtin_ctz(free));
    return uint8_t(31 - __builtin_clz(free));
}

RegisterA64 IrRegAllocA64::allocReg(KindA64 kind, uint32_t index)
{
    Set& set = getSet(kind);
    if (set.free == 0 && !evict(set, index))
        return RegisterA64{kind, 0};

    uint8_t reg = pickFree(set.free);
    set.free &= ~(1u << reg);
    set.defs[reg] = index;
    return RegisterA64{kind, reg};
}

RegisterA64 IrRegAllocA64::allocTemp(KindA64 kind)
{
    Set& set = getSet(kind);
    if (set.free == 0 && !evict(set, currInstIdx))
        return RegisterA64{kind, 0};

    uint8_t reg = pickFree(set.free);
    set.free &= ~(1u << reg);
    set.temp |= 1u << reg;
    return RegisterA64{kind, reg};
}

RegisterA64 IrRegAllocA64::allocReuse(KindA64 kind, uint32_t index, std::initializer_list<IrOp> oprefs)
{
    for (IrOp op : oprefs)
    {
        if (op.kind != IrOpKind::Inst)
            continue;

        IrInst& source = function.instructions[op.index];
        if (source.lastUse == index && !source.reusedReg && source.regA64 != 0)
        {
            RegisterA64 reg = getInstRegA64(source);
            getSet(kind).defs[reg.index] = index;
            source.reusedReg = true;
            return reg;
        }
    }

    return allocReg(kind, index);
}

RegisterA64 IrRegAllocA64::takeReg(RegisterA64 reg, uint32_t index)
{
    Set& set = getSet(reg.kind);
    set.free &= ~(1u << reg.index);
    set.defs[reg.index] = index;
    return reg;
}

void IrRegAllocA64::freeReg(RegisterA64 reg)
{
    Set& set = getSet(reg.kind);
    set.free |= 1u << reg.index;
    set.defs[reg.index] = kNoIndex;
}

void IrRegAllocA64::freeLastUseReg(IrInst& target, uint32_t index)
{
    if (target.lastUse == index && !target.reusedReg && target.regA64 != 0)
    {
        freeReg(getInstRegA64(target));
        setInstRegA64(target, noreg);
    }
}

void IrRegAllocA64::freeLastUseRegs(const IrInst& inst, uint32_t index)
{
    for (IrOp op : inst.ops)
    {
        if (op.kind == IrOpKind::Inst)
            freeLastUseReg(function.instructions[op.index], index);
    }
}

void IrRegAllocA64::freeTemp(RegisterA64 reg)
{
    Set& set = getSet(reg.kind);
    set.free |= 1u << reg.index;
    set.temp &= ~(1u << reg.index);
}

void IrRegAllocA64::freeTempRegs()
{
    for (Set* set : {&gpr, &simd})
    {
        set->free |= set->temp;
        set->temp = 0;
    }
}

static void fillWithJunk(AssemblyBuilderA64& build, KindA64 kind, uint32_t regs)
{
    for (uint8_t i = 0; i < 32; i++)
    {
        if (!(regs & (1u << i)))
            continue;

        if (kind == KindA64::x)
            build.mov(RegisterA64{KindA64::x, i}, 0xDEAD);
        else
            build.fmov(RegisterA64{KindA64::d, i}, -0.125);
    }
}

size_t IrRegAllocA64::spill(uint32_t index, std::initializer_list<RegisterA64> live)
{
    size_t start = spills.size();

    for (Set* set : {&gpr, &simd})
    {
        if (set->base == set->free)
            continue;

        uint32_t allocated = set->base & ~set->free;

        set->free |= set->temp;
        set->temp = 0;

        for (uint32_t regs = set->base & ~set->free; regs;)
        {
            uint8_t reg = uint8_t(31 - __builtin_clz(regs));
            regs &= ~(1u << reg);

            if (set->defs[reg] == kNoIndex)
                set->free |= 1u << reg;
            else
                spill(*set, index, set->defs[reg]);
        }

        if (FFlag::DebugCodegenChaosA64.value)
        {
            for (RegisterA64 reg : live)
            {
                if (&getSet(reg.kind) == set)
                    allocated &= ~(1u << reg.index);
            }
            fillWithJunk(build, set == &gpr ? KindA64::x : KindA64::d, allocated);
        }
    }

    return start;
}

void IrRegAllocA64::restore(size_t start)
{
    // Restoring may take a temporary and so add records: walk by index
    for (size_t i = start; i < spills.size(); i++)
    {
        Spill s = spills[i];
        takeReg(s.reg, s.inst);
        restore(s, s.reg);

        // The store was made on the path of this spill only, which may not be every path
        if (s.madeLazyStore)
            function.valueRestoreOps[s.inst].lazy = true;
    }

    spills.resize(start);
}

void IrRegAllocA64::restoreReg(IrInst& inst)
{
    uint32_t index = getInstIndex(function, inst);

    for (size_t i = 0; i < spills.size(); i++)
    {
        if (spills[i].inst != index)
            continue;

        Spill s = spills[i];
        RegisterA64 reg = allocReg(s.reg.kind, index);
        restore(s, reg);

        spills[i] = spills.back();
        spills.pop_back();
        return;
    }

    VORN_ASSERT(!"restoreReg of a value that was not spilled");
}

void IrRegAllocA64::recordAndFreeLastUse(uint32_t block, IrInst& target, uint32_t index)
{
    uint32_t targetIdx = getInstIndex(function, target);

    ExitSyncArgA64 arg;
    arg.inst = targetIdx;

    if (target.spilled || target.needsReload)
    {
        size_t i = 0;
        while (i < spills.size() && spills[i].inst != targetIdx)
            i++;
        VORN_ASSERT(i < spills.size());

        arg.spillReg = spills[i].reg;
        arg.slot = spills[i].slot;

        if (arg.slot == kVmLocation)
        {
            const ValueRestoreLocation& location = function.valueRestoreOps[targetIdx];
            arg.restoreOp = location.op;
            arg.restoreKind = IrValueKind(location.kind);
            arg.conversionCmd = location.conversionCmd;
            arg.lazy = location.lazy;
        }

        if (index == target.lastUse && !target.reusedReg)
        {
            target.spilled = false;
            target.needsReload = false;
            releaseSlots(arg.slot, arg.spillReg);

            spills[i] = spills.back();
            spills.pop_back();
        }
    }
    else
    {
        arg.reg = getInstRegA64(target);
        arg.spillReg = arg.reg;
        arg.slot = kVmLocation;

        freeLastUseReg(target, index);
    }

    exitSync[block].push_back(arg);
}

void IrRegAllocA64::setupExitSyncEntry(uint32_t block)
{
    updateLastUseLocationsInBlock(function, block);

    const SmallVector<ExitSyncArgA64, 2>* args = exitSync.find(block);
    if (!args)
        return;

    for (const ExitSyncArgA64& arg : *args)
    {
        IrInst& inst = function.instructions[arg.inst];
        inst.reusedReg = false;
        inst.spilled = false;
        inst.needsReload = false;
        setInstRegA64(inst, arg.reg);

        if (arg.reg != noreg)
        {
            takeReg(arg.reg, arg.inst);
        }
        else if (arg.slot == kVmLocation)
        {
            inst.needsReload = true;
            function.recordRestoreLocation(arg.inst, {arg.restoreOp, uint8_t(arg.restoreKind), arg.conversionCmd, arg.lazy});
            spills.push_back({arg.inst, arg.spillReg, kVmLocation, false});
        }
        else
        {
            inst.spilled = true;
            spills.push_back({arg.inst, arg.spillReg, arg.slot, false});
            claimSlots(arg.slot, arg.spillReg);
        }
    }
}

bool IrRegAllocA64::evict(Set& set, uint32_t index)
{
    // Only inside the lowering of an instruction is it known which values are still needed
    uint32_t victim = currInstIdx == kNoIndex ? kNoIndex : findInstructionWithFurthestNextUse(set);
    if (victim == kNoIndex)
    {
        error = true;
        return false;
    }

    spill(set, index, victim);
    return true;
}

uint32_t IrRegAllocA64::findInstructionWithFurthestNextUse(Set& set)
{
    uint32_t furthestTarget = kNoIndex;
    uint32_t furthestLocation = 0;

    for (uint32_t regIndex = 0; regIndex < 32; regIndex++)
    {
        uint32_t target = set.defs[regIndex];
        if (target == kNoIndex || target == currInstIdx)
            continue;

        bool isExitSyncUse = false;
        uint32_t next = getNextInstUse(function, target, currInstIdx, isExitSyncUse);

        // An operand of the instruction being lowered stays, unless only its VM exit reads it
        if (next == currInstIdx && !isExitSyncUse)
            continue;

        if (furthestTarget == kNoIndex || next > furthestLocation)
        {
            furthestTarget = target;
            furthestLocation = next;
        }
    }

    return furthestTarget;
}

void IrRegAllocA64::spill(Set& set, uint32_t index, uint32_t victim)
{
    IrInst& def = function.instructions[victim];
    RegisterA64 reg = getInstRegA64(def);
    VORN_ASSERT(reg != noreg && set.defs[reg.index] == victim);

    // A value that dies here needs no copy, unless this instruction's VM exit still stores it
    bool diesHere = def.lastUse == index;
    bool exitUsesIt = FFlag::VornCodegenA64ExitUseCheck.value && isUsedInVmExitSync(function, index, victim);

    if (!diesHere || exitUsesIt)
    {
        if (!trySpillToVmLocation(victim, reg))
            spillToSlot(victim, reg);
    }

    set.free |= 1u << reg.index;
    set.defs[reg.index] = kNoIndex;
    setInstRegA64(def, noreg);
}

const ValueRestoreLocation* IrRegAllocA64::findUsableRestoreLocation(uint32_t inst) const
{
    if (inst >= function.valueRestoreOps.size())
        return nullptr;

    const ValueRestoreLocation& location = function.valueRestoreOps[inst];
    if (location.op.kind == IrOpKind::None)
        return nullptr;

    // Constants past the reach of one load go to a slot instead
    if (location.op.kind == IrOpKind::VmConst && location.op.index > kMaxReloadableConstant)
        return nullptr;

    for (uint32_t blockIdx : function.validRestoreOpBlocks)
    {
        const IrBlock& block = function.blocks[blockIdx];
        if (inst >= block.start && inst <= block.finish)
            return &location;
    }

    return nullptr;
}

// The deferred store of a lazy location, made now that the register no longer holds the value.
static void emitLazyStore(AssemblyBuilderA64& build, const ValueRestoreLocation& location, RegisterA64 reg)
{
    VORN_ASSERT(location.op.kind == IrOpKind::VmReg);
    int offset = int(sizeof(lua_TValue) * location.op.index);
    int tagOffset = offset + int(offsetof(lua_TValue, tt));

    switch (IrValueKind(location.kind))
    {
    case IrValueKind::Tag:
        // The tag word is the value itself
        build.str(reg, AddressA64(regBase, tagOffset));
        break;
    case IrValueKind::Tvalue:
        build.str(reg, AddressA64(regBase, offset));
        break;
    default:
        build.str(reg, AddressA64(regBase, offset));
        build.str(wzr, AddressA64(regBase, tagOffset));
        break;
    }
}

bool IrRegAllocA64::trySpillToVmLocation(uint32_t victim, RegisterA64 reg)
{
    const ValueRestoreLocation* found = findUsableRestoreLocation(victim);
    if (!found)
        return false;

    ValueRestoreLocation& location = function.valueRestoreOps[victim];
    bool madeLazyStore = location.lazy;
    if (madeLazyStore)
    {
        emitLazyStore(build, location, reg);
        location.lazy = false;
    }

    spills.push_back({victim, reg, kVmLocation, madeLazyStore});
    function.instructions[victim].needsReload = true;

    if (stats)
        stats->spillsToRestore++;

    if (shouldLog())
        logBuilder->formatAppendWithPrefix("  ; evict %%%u (%s) into %s%d%s\n", victim, getValueKindName(IrValueKind(location.kind)),
            location.op.kind == IrOpKind::VmReg ? "R" : "K", int(location.op.index), madeLazyStore ? " [lazy]" : "");

    return true;
}

void IrRegAllocA64::spillToSlot(uint32_t victim, RegisterA64 reg)
{
    uint64_t candidates = freeSpillSlots;
    // A pair of slots never spans the frame and the callback area
    if (reg.kind == KindA64::q)
        candidates &= (freeSpillSlots >> 1) & ~(1ull << (kSpillSlots - 1));

    uint8_t slot = kNoSpillSlot;
    if (candidates == 0)
        error = true;
    else
        slot = uint8_t(__builtin_ctzll(candidates));

    // Without a slot the function is rejected, so nothing is stored
    if (slot != kNoSpillSlot)
    {
        claimSlots(slot, reg);

        if (FFlag::VornCodegenNoEcbData.value || !isExtraSpillSlot_DEPRECATED(slot))
        {
            build.str(reg, frameSpillSlot(slot));
        }
        else
        {
            RegisterA64 temp = isGeneral(reg) && reg.index == 17 ? x16 : x17;
            build.str(temp, stackTemporarySlot);
            build.ldr(temp, AddressA64(regState, kStateGlobal));
            build.add(temp, temp, kGlobalEcbData);
            build.str(reg, AddressA64(temp, getExtraSpillAddressOffset_DEPRECATED(slot)));
            build.ldr(temp, stackTemporarySlot);
        }
    }

    IrInst& def = function.instructions[victim];
    spills.push_back({victim, reg, slot, false});
    def.spilled = true;

    if (stats)
    {
        stats->spillsToSlot++;
        if (slot != kNoSpillSlot && slot >= stats->maxSpillSlotsUsed)
            stats->maxSpillSlotsUsed = slot + 1;
    }

    if (shouldLog())
        logBuilder->formatAppendWithPrefix("  ; spill %%%u (%s) to slot %u\n", victim, getValueKindName(getCmdValueKind(def.cmd)), unsigned(slot));
}

void IrRegAllocA64::restore(const Spill& s, RegisterA64 reg)
{
    IrInst& inst = function.instructions[s.inst];

    if (s.slot == kVmLocation)
    {
        restoreFromVmLocation(s, reg);
    }
    else if (s.slot != kNoSpillSlot)
    {
        if (FFlag::VornCodegenNoEcbData.value || !isExtraSpillSlot_DEPRECATED(s.slot))
        {
            build.ldr(reg, frameSpillSlot(s.slot));
        }
        else
        {
            // A general register addresses its own reload; x17 is borrowed for the others
            bool general = isGeneral(reg);
            RegisterA64 temp = general ? RegisterA64{KindA64::x, reg.index} : x17;
            if (!general)
                build.str(temp, stackTemporarySlot);
            build.ldr(temp, AddressA64(regState, kStateGlobal));
            build.add(temp, temp, kGlobalEcbData);
            build.ldr(reg, AddressA64(temp, getExtraSpillAddressOffset_DEPRECATED(s.slot)));
            if (!general)
                build.ldr(temp, stackTemporarySlot);
        }

        releaseSlots(s.slot, s.reg);

        if (shouldLog())
            logBuilder->formatAppendWithPrefix(
                "  ; restore %%%u (%s) from slot %u\n", s.inst, getValueKindName(getCmdValueKind(inst.cmd)), unsigned(s.slot));
    }

    inst.spilled = false;
    inst.needsReload = false;
    setInstRegA64(inst, reg);
}

void IrRegAllocA64::restoreFromVmLocation(const Spill& s, RegisterA64 reg)
{
    const ValueRestoreLocation& location = function.valueRestoreOps[s.inst];
    IrValueKind kind = IrValueKind(location.kind);

    bool isRegister = location.op.kind == IrOpKind::VmReg;
    int offset = int(sizeof(lua_TValue) * location.op.index);
    if (kind == IrValueKind::Tag)
        offset += int(offsetof(lua_TValue, tt));
    AddressA64 address(isRegister ? regBase : regConstants, offset);

    IrCmd conversion = IrCmd(location.conversionCmd);
    if (conversion == IrCmd::INT_TO_NUM || conversion == IrCmd::UINT_TO_NUM)
    {
        // The location holds the number the value was converted to
        RegisterA64 temp = allocTemp(KindA64::d);
        build.ldr(temp, address);
        build.fcvtzs(RegisterA64{conversion == IrCmd::INT_TO_NUM ? KindA64::w : KindA64::x, reg.index}, temp);
        freeTemp(temp);
    }
    else
    {
        build.ldr(reg, address);
    }

    if (shouldLog())
        logBuilder->formatAppendWithPrefix("  ; restore %%%u (%s) from %s%d%s\n", s.inst, getValueKindName(kind), isRegister ? "R" : "K",
            int(location.op.index), getConversionCmdSuffix(conversion));
}

void IrRegAllocA64::releaseSlots(uint8_t slot, RegisterA64 reg)
{
    if (slot != kNoSpillSlot && slot != kVmLocation)
        freeSpillSlots |= slotMask(slot, reg);
}

void IrRegAllocA64::claimSlots(uint8_t slot, RegisterA64 reg)
{
    if (slot != kNoSpillSlot && slot != kVmLocation)
        freeSpillSlots &= ~slotMask(slot, reg);
}

bool IrRegAllocA64::shouldLog() const
{
    return logBuilder && logBuilder->options && logBuilder->options->includeRegSpills;
}

} // namespace A64
} // namespace CodeGen
} // namespace Vorn
