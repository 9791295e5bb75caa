// The x64 side of the register allocator: its registers, frame slots and the stores and loads the
// shared policy asks for, with the scoped temporaries and spills the lowering uses.
#pragma once

#include "Vorn/IrRegAllocCore.h"
#include "Vorn/OperandX64.h"
#include "Vorn/RegisterX64.h"

#include <stdint.h>

#include <initializer_list>

namespace Vorn
{
namespace CodeGen
{
namespace X64
{

class AssemblyBuilderX64;

using ExitSyncArgX64 = ExitSyncArg<RegisterX64>;

class IrRegAllocX64 : public IrRegAllocCore<IrRegAllocX64, RegisterX64, SizeX64>
{
public:
    IrRegAllocX64(LogBuilder* logBuilder, AssemblyBuilderX64& build, IrFunction& function, LoweringStats* stats);

    // The register of an operand that dies at instIdx, else a new one
    RegisterX64 allocRegOrReuse(SizeX64 size, uint32_t instIdx, std::initializer_list<IrOp> oprefs)
    {
        return allocReuse(size, instIdx, oprefs);
    }

    // Free, or held by an instruction whose value can be saved; not a temporary's.
    bool canTakeReg(RegisterX64 reg);

    bool isLastUseReg(const IrInst& target, uint32_t index) const;

    // After a call spill: the values saved since start back where they were
    using IrRegAllocCore::restore;

    // The value out of its register, into its VM location or a slot.
    void preserve(IrInst& inst);
    // The value back, into the register it had or a new one.
    void restore(IrInst& inst, bool intoOriginalLocation);
    // Every value held in a register saved, general registers first.
    void preserveAndFreeInstValues();

    // Whether the allocator hands reg out.
    static bool shouldFreeGpr(RegisterX64 reg);

    // Where a value of inst is reloaded from its VM location.
    static OperandX64 getRestoreAddress(const IrInst& inst, const ValueRestoreLocation& location);

    static constexpr uint16_t kNoSpillSlot = SpillSlotSet::kCapacity;

    static RegisterX64 noRegister()
    {
        return noreg;
    }

    AssemblyBuilderX64& build;

    // The spill area used, in 8-byte units
    uint32_t maxUsedSlot = 0;

private:
    friend class IrRegAllocCore<IrRegAllocX64, RegisterX64, SizeX64>;

    static bool isGeneral(SizeX64 size)
    {
        return size != SizeX64::xmmword && size != SizeX64::ymmword;
    }

    // noreg is 0x80
    static RegisterX64 fromByte(uint8_t bits)
    {
        return RegisterX64{SizeX64(bits & 7), uint8_t(bits >> 3)};
    }

    static uint8_t toByte(RegisterX64 reg)
    {
        return uint8_t(uint8_t(reg.size) | (reg.index << 3));
    }

    static constexpr uint8_t IrInst::*kInstReg = &IrInst::regX64;

    RegisterX64 failedRegister(SizeX64 size);
    uint8_t pickFree(const IrRegSet& set);
    unsigned slotsOf(RegisterX64 reg, const IrInst& inst);
    void noteSlotUsed(uint16_t slot, unsigned count);
    void emitSlotStore(RegisterX64 reg, uint16_t slot, const IrInst& inst);
    void emitSlotLoad(RegisterX64 reg, uint16_t slot, const IrInst& inst);
    void emitLazyStore(const ValueRestoreLocation& location, RegisterX64 reg);
    void emitVmReload(const ValueRestoreLocation& location, RegisterX64 reg, const IrInst& inst);
    bool fillsDeadRegisters();
    void fillWithJunk(bool general, uint32_t regs);
    const char* logName(RegisterX64 reg);

    size_t findSpill(uint32_t inst) const;
};

// The register the IR keeps for a value
inline RegisterX64 getInstRegX64(const IrInst& inst)
{
    return IrRegAllocX64::instReg(inst);
}

inline void setInstRegX64(IrInst& inst, RegisterX64 reg)
{
    IrRegAllocX64::setInstReg(inst, reg);
}

// A temporary register, freed when the scope ends unless released.
class ScopedRegX64
{
public:
    explicit ScopedRegX64(IrRegAllocX64& owner);
    ScopedRegX64(IrRegAllocX64& owner, SizeX64 size);
    ScopedRegX64(IrRegAllocX64& owner, RegisterX64 reg);
    ~ScopedRegX64();

    ScopedRegX64(const ScopedRegX64&) = delete;
    ScopedRegX64& operator=(const ScopedRegX64&) = delete;

    void alloc(SizeX64 size);
    // reg as the temporary, its value saved first
    void take(RegisterX64 reg);
    void free();
    // The register, left to the caller
    RegisterX64 release();

    IrRegAllocX64& owner;
    RegisterX64 reg;
};

// The values saved while the scope lasts come back into their registers when it ends.
class ScopedSpills
{
public:
    explicit ScopedSpills(IrRegAllocX64& owner);
    ~ScopedSpills();

    ScopedSpills(const ScopedSpills&) = delete;
    ScopedSpills& operator=(const ScopedSpills&) = delete;

    IrRegAllocX64& owner;
    uint32_t startSpillId;
};

} // namespace X64
} // namespace CodeGen
} // namespace Vorn
