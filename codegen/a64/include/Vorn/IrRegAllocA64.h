// Registers for the values of one function while its IR is lowered in order: each value gets a
// register at its instruction and gives it back at its last use. With none free, the value used
// furthest ahead goes to a spill slot, or is left to be reloaded from the VM register or constant
// that already holds it.
#pragma once

#include "Vorn/CodeGenShared.h"
#include "Vorn/DenseHash.h"
#include "Vorn/IrData.h"
#include "Vorn/RegisterA64.h"
#include "Vorn/SmallVector.h"

#include <stddef.h>
#include <stdint.h>

#include <initializer_list>
#include <utility>
#include <vector>

namespace Vorn
{
namespace CodeGen
{
namespace A64
{

class AssemblyBuilderA64;

// The register byte the IR keeps per value: kind in bits 0-2, index in bits 3-7.
inline RegisterA64 getInstRegA64(const IrInst& inst)
{
    return RegisterA64{KindA64(inst.regA64 & 7), uint8_t(inst.regA64 >> 3)};
}

inline void setInstRegA64(IrInst& inst, RegisterA64 reg)
{
    inst.regA64 = uint8_t(uint8_t(reg.kind) | (reg.index << 3));
}

// Where one value lives at a jump into a VM exit block.
struct ExitSyncArgA64
{
    uint32_t inst = kNoIndex;
    RegisterA64 reg = noreg; // noreg when the value is not in a register
    uint8_t slot = 0xFF; // a spill slot, or 0xFF: in a register or in its VM location
    RegisterA64 spillReg = noreg;

    // The value's VM location, when it lives there
    IrOp restoreOp;
    IrValueKind restoreKind = IrValueKind::Unknown;
    uint8_t conversionCmd = uint8_t(IrCmd::NOP);
    bool lazy = false;
};

class IrRegAllocA64
{
public:
    // Inclusive ranges of the registers to hand out; a range joins the set of its first register's kind.
    IrRegAllocA64(LogBuilder* logBuilder, AssemblyBuilderA64& build, IrFunction& function, LoweringStats* stats,
        std::initializer_list<std::pair<RegisterA64, RegisterA64>> regs);

    RegisterA64 allocReg(KindA64 kind, uint32_t index);
    // A scratch register for the current instruction only
    RegisterA64 allocTemp(KindA64 kind);
    // The register of an operand that dies at index, else a new one
    RegisterA64 allocReuse(KindA64 kind, uint32_t index, std::initializer_list<IrOp> oprefs);

    RegisterA64 takeReg(RegisterA64 reg, uint32_t index);

    void freeReg(RegisterA64 reg);
    void freeLastUseReg(IrInst& target, uint32_t index);
    void freeLastUseRegs(const IrInst& inst, uint32_t index);
    void freeTemp(RegisterA64 reg);
    void freeTempRegs();

    // Before a call: every value still in a register is saved; returns what restore takes.
    size_t spill(uint32_t index, std::initializer_list<RegisterA64> live);
    // After it: the values saved since start come back into the registers they had.
    void restore(size_t start);

    void restoreReg(IrInst& inst);

    void recordAndFreeLastUse(uint32_t block, IrInst& target, uint32_t index);
    void setupExitSyncEntry(uint32_t block);

    struct Set
    {
        uint32_t base = 0;
        uint32_t free = 0;
        uint32_t temp = 0;

        // The instruction whose value each register holds
        uint32_t defs[32];
    };

    struct Spill
    {
        uint32_t inst;
        RegisterA64 reg;
        uint8_t slot; // kNoSpillSlot when none was free, kVmLocation when reloaded from the VM

        // This eviction made the deferred store of a lazy location.
        bool madeLazyStore;
    };

    static constexpr uint8_t kNoSpillSlot = 64;
    static constexpr uint8_t kVmLocation = 0xFF;

    Set& getSet(KindA64 kind);

    LogBuilder* logBuilder;
    AssemblyBuilderA64& build;
    IrFunction& function;
    LoweringStats* stats;

    uint32_t currInstIdx = kNoIndex;

    Set gpr;
    Set simd;

    std::vector<Spill> spills;

    uint64_t freeSpillSlots = 0;

    DenseHashMap<uint32_t, SmallVector<ExitSyncArgA64, 2>> exitSync{kNoIndex, 16};

    bool error = false;

private:
    uint32_t findInstructionWithFurthestNextUse(Set& set);
    bool evict(Set& set, uint32_t index);

    void spill(Set& set, uint32_t index, uint32_t victim);
    bool trySpillToVmLocation(uint32_t victim, RegisterA64 reg);
    void spillToSlot(uint32_t victim, RegisterA64 reg);
    void restore(const Spill& s, RegisterA64 reg);
    void restoreFromVmLocation(const Spill& s, RegisterA64 reg);

    const ValueRestoreLocation* findUsableRestoreLocation(uint32_t inst) const;
    void releaseSlots(uint8_t slot, RegisterA64 reg);
    void claimSlots(uint8_t slot, RegisterA64 reg);
    bool shouldLog() const;
};

} // namespace A64
} // namespace CodeGen
} // namespace Vorn
