// Registers for the values of one function while its IR is lowered in order, for any target:
// each value gets a register at its instruction and gives it back at its last use. With none
// free, the value used furthest ahead goes to a spill slot, or is left to be reloaded from the VM
// register or constant that already holds it. The target supplies its registers and emits the
// stores and loads; the choices are made here.
#pragma once

#include "Vorn/BackendFlags.h"
#include "Vorn/CodeGenShared.h"
#include "Vorn/Common.h"
#include "Vorn/DenseHash.h"
#include "Vorn/IrAnalysis.h"
#include "Vorn/IrData.h"
#include "Vorn/SmallVector.h"

#include <stddef.h>
#include <stdint.h>

#include <initializer_list>
#include <vector>

namespace Vorn
{
namespace CodeGen
{

// One class of registers (general or vector), by index.
struct IrRegSet
{
    uint32_t base = 0; // the registers this set may hand out
    uint32_t free = 0;
    uint32_t temp = 0; // handed out as scratch registers of the current instruction

    // The instruction whose value each register holds
    uint32_t defs[32];
};

// The spill slots of a function: a run of slots holds one value.
class SpillSlotSet
{
public:
    static constexpr unsigned kCapacity = 512;
    static constexpr uint16_t kNone = 0xFFFF;

    // Slots 0 to count - 1 free, the rest never handed out.
    void reset(unsigned count);

    bool isFree(unsigned slot) const;
    unsigned freeCount() const;

    // The lowest start, a multiple of alignment, of count free slots not crossing boundary.
    uint16_t findRun(unsigned count, unsigned alignment, unsigned boundary) const;
    void claim(unsigned slot, unsigned count);
    void release(unsigned slot, unsigned count);

private:
    uint64_t words[kCapacity / 64] = {};
};

// What the targets do differently with the same policy.
struct IrRegAllocPolicy
{
    unsigned slotCount = 0;
    // A run of slots never crosses it (the frame's last slot and the first one kept elsewhere)
    unsigned slotBoundary = 0;
    // Runs of two or more slots start at an even slot
    bool alignSlotRuns = false;
    // The slot recorded for a value no slot was found for
    uint16_t noSlot = 0;
    // The last VM constant one reload can address
    uint32_t maxRestoreConstant = ~0u;
    // A value whose last use is the instruction evicting it is dropped, not saved
    bool dropsValuesDyingHere = true;
    // takeReg saves the value the register holds before handing it over
    bool takeSavesHolder = false;
};

// Where one value lives at a jump into a VM exit block.
template<typename Register>
struct ExitSyncArg
{
    uint32_t inst;
    Register reg; // the target's no-register when the value is not in one
    uint16_t slot; // a spill slot, or the VM location marker: in a register or in its VM location
    Register spillReg;

    // The value's VM location, when it lives there
    IrOp restoreOp;
    IrValueKind restoreKind;
    uint8_t conversionCmd;
    bool lazy;
};

// Every register of both sets free; with the limiting debug flag, only the 7 lowest general and
// the 6 lowest vector registers are in them.
void initRegisterSets(IrRegSet& gpr, IrRegSet& simd);

// The holder of a register of set used furthest after current; an operand of current only when
// its VM exit alone reads it. kNoIndex when there is none.
uint32_t findInstructionWithFurthestNextUse(IrFunction& function, const IrRegSet& set, uint32_t current);

// The VM location inst can be reloaded from, when it is inside the blocks being lowered.
const ValueRestoreLocation* findUsableRestoreLocation(const IrFunction& function, uint32_t inst, uint32_t maxConstant);

bool shouldLogSpills(const LogBuilder* log);
// The allocator's comment lines; name is the register's, or null.
void logSpillToSlot(LogBuilder& log, uint32_t inst, IrValueKind kind, const char* name, unsigned slot);
void logEviction(LogBuilder& log, uint32_t inst, const ValueRestoreLocation& location, const char* name, bool madeLazyStore);
void logRestoreFromSlot(LogBuilder& log, uint32_t inst, IrValueKind kind, const char* name, unsigned slot);
void logRestoreFromVm(LogBuilder& log, uint32_t inst, const ValueRestoreLocation& location, const char* name);

// Target derives from IrRegAllocCore<Target, Register, Kind> and supplies, for the core:
//   static bool isGeneral(Kind);                       which set a kind of register is in
//   static Register fromByte(uint8_t); static uint8_t toByte(Register);  the register as the IR
//                                                      keeps it: kind in bits 0-2, index in bits 3-7
//   static constexpr uint8_t IrInst::*kInstReg;        the IR's byte for this target
//   static Register noRegister();
//   Register failedRegister(Kind);                    given when no register can be found
//   uint8_t pickFree(const IrRegSet&);                 the next free register handed out
//   unsigned slotsOf(Register, const IrInst&);         slots a spilled value takes
//   void noteSlotUsed(uint16_t slot, unsigned count);   counted in the target's unit
//   void emitSlotStore(Register, uint16_t slot, const IrInst&);  of the instruction's value
//   void emitSlotLoad(Register, uint16_t slot, const IrInst&);
//   void emitLazyStore(const ValueRestoreLocation&, Register);
//   void emitVmReload(const ValueRestoreLocation&, Register, const IrInst&);  converting back from a number
//   bool fillsDeadRegisters(); void fillWithJunk(bool general, uint32_t regs);  after call spills
//   const char* logName(Register);                     in the comments with the assembly, or null
template<typename Target, typename Register, typename Kind>
class IrRegAllocCore
{
public:
    struct Spill
    {
        uint32_t inst;
        Register reg;
        uint16_t slot; // the policy's noSlot when none was free, kVmLocation when reloaded from the VM

        // This eviction made the deferred store of a lazy location.
        bool madeLazyStore;

        // Records are numbered in the order they are made
        uint32_t id;
    };

    static constexpr uint16_t kVmLocation = SpillSlotSet::kNone;

    IrRegAllocCore(LogBuilder* log, IrFunction& ir, LoweringStats* loweringStats, const IrRegAllocPolicy& allocPolicy, uint32_t gprBase,
        uint32_t simdBase)
        : logBuilder(log)
        , function(ir)
        , stats(loweringStats)
        , policy(allocPolicy)
    {
        gpr.base = gprBase;
        simd.base = simdBase;
        initRegisterSets(gpr, simd);
        slots.reset(policy.slotCount);
    }

    IrRegSet& getSet(Kind kind)
    {
        return Target::isGeneral(kind) ? gpr : simd;
    }

    static Kind kindOf(Register reg)
    {
        return Kind(Target::toByte(reg) & 7);
    }

    static uint8_t indexOf(Register reg)
    {
        return uint8_t(Target::toByte(reg) >> 3);
    }

    static Register makeRegister(Kind kind, uint8_t index)
    {
        return Target::fromByte(uint8_t(uint8_t(kind) | (index << 3)));
    }

    static Register instReg(const IrInst& inst)
    {
        return Target::fromByte(inst.*Target::kInstReg);
    }

    static void setInstReg(IrInst& inst, Register reg)
    {
        inst.*Target::kInstReg = Target::toByte(reg);
    }

    Register allocReg(Kind kind, uint32_t index)
    {
        IrRegSet& set = getSet(kind);
        if (set.free == 0 && !evict(set, index))
            return self().failedRegister(kind);

        uint8_t reg = self().pickFree(set);
        set.free &= ~(1u << reg);
        set.defs[reg] = index;
        return makeRegister(kind, reg);
    }

    // A scratch register for the current instruction only
    Register allocTemp(Kind kind)
    {
        IrRegSet& set = getSet(kind);
        if (set.free == 0 && !evict(set, currInstIdx))
            return self().failedRegister(kind);

        uint8_t reg = self().pickFree(set);
        set.free &= ~(1u << reg);
        set.temp |= 1u << reg;
        return makeRegister(kind, reg);
    }

    // The register of an operand that dies at index, else a new one
    Register allocReuse(Kind kind, uint32_t index, std::initializer_list<IrOp> oprefs)
    {
        for (IrOp op : oprefs)
        {
            if (op.kind != IrOpKind::Inst)
                continue;

            IrInst& source = function.instructions[op.index];
            Register reg = instReg(source);
            if (source.lastUse == index && !source.reusedReg && reg != Target::noRegister() && &getSet(kindOf(reg)) == &getSet(kind))
            {
                getSet(kind).defs[indexOf(reg)] = index;
                source.reusedReg = true;
                return reg;
            }
        }

        return allocReg(kind, index);
    }

    Register takeReg(Register reg, uint32_t index)
    {
        IrRegSet& set = getSet(kindOf(reg));
        uint8_t i = indexOf(reg);
        if (policy.takeSavesHolder && set.defs[i] != kNoIndex && set.defs[i] != index)
            spill(set, index, set.defs[i]);

        set.free &= ~(1u << i);
        set.defs[i] = index;
        return reg;
    }

    void freeReg(Register reg)
    {
        IrRegSet& set = getSet(kindOf(reg));
        set.free |= 1u << indexOf(reg);
        set.defs[indexOf(reg)] = kNoIndex;
    }

    void freeLastUseReg(IrInst& target, uint32_t index)
    {
        if (target.lastUse == index && !target.reusedReg && instReg(target) != Target::noRegister())
        {
            freeReg(instReg(target));
            setInstReg(target, Target::noRegister());
        }
    }

    void freeLastUseRegs(const IrInst& inst, uint32_t index)
    {
        for (IrOp op : inst.ops)
        {
            if (op.kind == IrOpKind::Inst)
                freeLastUseReg(function.instructions[op.index], index);
        }
    }

    void freeTemp(Register reg)
    {
        IrRegSet& set = getSet(kindOf(reg));
        set.free |= 1u << indexOf(reg);
        set.temp &= ~(1u << indexOf(reg));
    }

    void freeTempRegs()
    {
        for (IrRegSet* set : {&gpr, &simd})
        {
            set->free |= set->temp;
            set->temp = 0;
        }
    }

    // Before a call: every value still in a register is saved, each set from its highest
    // register down; returns what restore takes. The registers in live carry the call's arguments.
    size_t spill(uint32_t index, std::initializer_list<Register> live)
    {
        size_t start = spills.size();

        for (IrRegSet* set : {&gpr, &simd})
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

            if (self().fillsDeadRegisters())
            {
                for (Register reg : live)
                {
                    if (&getSet(kindOf(reg)) == set)
                        allocated &= ~(1u << indexOf(reg));
                }
                self().fillWithJunk(set == &gpr, allocated);
            }
        }

        return start;
    }

    // After it: the values saved since start come back into the registers they had.
    void restore(size_t start)
    {
        // Restoring may take a temporary and so add records: walk by index
        for (size_t i = start; i < spills.size(); i++)
        {
            Spill s = spills[i];
            takeReg(s.reg, s.inst);
            restoreSpill(s, s.reg);

            // The store was made on the path of this spill only, which may not be every path
            if (s.madeLazyStore)
                function.valueRestoreOps[s.inst].lazy = true;
        }

        spills.resize(start);
    }

    // A spilled value back into a new register of the kind it had.
    void restoreReg(IrInst& inst)
    {
        uint32_t index = getInstIndex(inst);

        for (size_t i = 0; i < spills.size(); i++)
        {
            if (spills[i].inst != index)
                continue;

            Spill s = spills[i];
            Register reg = allocReg(kindOf(s.reg), index);
            restoreSpill(s, reg);

            spills[i] = spills.back();
            spills.pop_back();
            return;
        }

        VORN_ASSERT(!"restoreReg of a value that was not spilled");
    }

    // At a jump from index into VM exit block block: where target is, freed at its last use.
    void recordAndFreeLastUse(uint32_t block, IrInst& target, uint32_t index)
    {
        uint32_t targetIdx = getInstIndex(target);

        ExitSyncArg<Register> arg{targetIdx, Target::noRegister(), kVmLocation, Target::noRegister(), IrOp(), IrValueKind::Unknown, uint8_t(IrCmd::NOP), false};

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
                releaseSlots(arg.slot, target, arg.spillReg);

                spills[i] = spills.back();
                spills.pop_back();
            }
        }
        else
        {
            arg.reg = instReg(target);
            arg.spillReg = arg.reg;

            freeLastUseReg(target, index);
        }

        exitSync[block].push_back(arg);
    }

    // At the start of exit block block: the values where the jumps into it left them.
    void setupExitSyncEntry(uint32_t block)
    {
        updateLastUseLocationsInBlock(function, block);

        const SmallVector<ExitSyncArg<Register>, 2>* args = exitSync.find(block);
        if (!args)
            return;

        for (const ExitSyncArg<Register>& arg : *args)
        {
            IrInst& inst = function.instructions[arg.inst];
            inst.reusedReg = false;
            inst.spilled = false;
            inst.needsReload = false;
            setInstReg(inst, arg.reg);

            if (arg.reg != Target::noRegister())
            {
                takeReg(arg.reg, arg.inst);
            }
            else if (arg.slot == kVmLocation)
            {
                inst.needsReload = true;
                function.recordRestoreLocation(arg.inst, {arg.restoreOp, uint8_t(arg.restoreKind), arg.conversionCmd, arg.lazy});
                spills.push_back({arg.inst, arg.spillReg, kVmLocation, false, nextSpillId++});
            }
            else
            {
                inst.spilled = true;
                spills.push_back({arg.inst, arg.spillReg, arg.slot, false, nextSpillId++});
                claimSlots(arg.slot, inst, arg.spillReg);
            }
        }
    }

    LogBuilder* logBuilder;
    IrFunction& function;
    LoweringStats* stats;
    const IrRegAllocPolicy policy;

    uint32_t currInstIdx = kNoIndex;

    IrRegSet gpr;
    IrRegSet simd;

    std::vector<Spill> spills;
    uint32_t nextSpillId = 1;

    SpillSlotSet slots;

    DenseHashMap<uint32_t, SmallVector<ExitSyncArg<Register>, 2>> exitSync{kNoIndex, 16};

    bool error = false;

private:
    Target& self()
    {
        return static_cast<Target&>(*this);
    }

protected:
    // The steps of the policy, from which a target may build other ways of saving values around calls.
    uint32_t getInstIndex(const IrInst& inst) const
    {
        return uint32_t(&inst - function.instructions.data());
    }

    // Frees a register of set for index: its holder leaves.
    bool evict(IrRegSet& set, uint32_t index)
    {
        // Only inside the lowering of an instruction is it known which values are still needed
        uint32_t victim = currInstIdx == kNoIndex ? kNoIndex : findInstructionWithFurthestNextUse(function, set, currInstIdx);
        if (victim == kNoIndex)
        {
            error = true;
            return false;
        }

        spill(set, index, victim);
        return true;
    }

    void spill(IrRegSet& set, uint32_t index, uint32_t victim)
    {
        IrInst& def = function.instructions[victim];
        Register reg = instReg(def);
        VORN_ASSERT(reg != Target::noRegister() && set.defs[indexOf(reg)] == victim);

        // A value that dies here needs no copy, unless this instruction's VM exit still stores it
        bool diesHere = policy.dropsValuesDyingHere && def.lastUse == index;
        if (!diesHere || (FFlag::VornCodegenA64ExitUseCheck.value && isUsedInVmExitSync(function, index, victim)))
        {
            if (!trySpillToVmLocation(victim, reg))
                spillToSlot(victim, reg);
        }

        set.free |= 1u << indexOf(reg);
        set.defs[indexOf(reg)] = kNoIndex;
        setInstReg(def, Target::noRegister());
    }

    bool trySpillToVmLocation(uint32_t victim, Register reg)
    {
        if (!findUsableRestoreLocation(function, victim, policy.maxRestoreConstant))
            return false;

        ValueRestoreLocation& location = function.valueRestoreOps[victim];
        bool madeLazyStore = location.lazy;
        if (madeLazyStore)
        {
            self().emitLazyStore(location, reg);
            location.lazy = false;
        }

        spills.push_back({victim, reg, kVmLocation, madeLazyStore, nextSpillId++});
        function.instructions[victim].needsReload = true;

        if (stats)
            stats->spillsToRestore++;

        if (shouldLogSpills(logBuilder))
            logEviction(*logBuilder, victim, location, logName(reg), madeLazyStore);

        return true;
    }

    void spillToSlot(uint32_t victim, Register reg)
    {
        IrInst& def = function.instructions[victim];
        unsigned count = self().slotsOf(reg, def);
        uint16_t slot = slots.findRun(count, policy.alignSlotRuns && count > 1 ? 2 : 1, policy.slotBoundary);

        // Without a slot the function is rejected, so nothing is stored
        if (slot == SpillSlotSet::kNone)
        {
            error = true;
            slot = policy.noSlot;
        }
        else
        {
            slots.claim(slot, count);
            self().emitSlotStore(reg, slot, def);
            self().noteSlotUsed(slot, count);
        }

        spills.push_back({victim, reg, slot, false, nextSpillId++});
        def.spilled = true;

        if (stats)
            stats->spillsToSlot++;

        if (shouldLogSpills(logBuilder))
            logSpillToSlot(*logBuilder, victim, getCmdValueKind(def.cmd), logName(reg), slot);
    }

    void restoreSpill(const Spill& s, Register reg)
    {
        IrInst& inst = function.instructions[s.inst];

        if (s.slot == kVmLocation)
        {
            const ValueRestoreLocation& location = function.valueRestoreOps[s.inst];
            self().emitVmReload(location, reg, inst);

            if (shouldLogSpills(logBuilder))
                logRestoreFromVm(*logBuilder, s.inst, location, logName(reg));
        }
        else if (s.slot != policy.noSlot)
        {
            self().emitSlotLoad(reg, s.slot, inst);
            releaseSlots(s.slot, inst, s.reg);

            if (shouldLogSpills(logBuilder))
                logRestoreFromSlot(*logBuilder, s.inst, getCmdValueKind(inst.cmd), logName(reg), s.slot);
        }

        inst.spilled = false;
        inst.needsReload = false;
        setInstReg(inst, reg);
    }

    void releaseSlots(uint16_t slot, const IrInst& inst, Register reg)
    {
        if (slot != policy.noSlot && slot != kVmLocation)
            slots.release(slot, self().slotsOf(reg, inst));
    }

    void claimSlots(uint16_t slot, const IrInst& inst, Register reg)
    {
        if (slot != policy.noSlot && slot != kVmLocation)
            slots.claim(slot, self().slotsOf(reg, inst));
    }

    const char* logName(Register reg)
    {
        return logBuilder->options->includeAssembly ? self().logName(reg) : nullptr;
    }
};

} // namespace CodeGen
} // namespace Vorn
