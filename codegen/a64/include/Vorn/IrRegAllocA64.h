// The arm64 side of the register allocator: its registers, frame slots and the stores and loads
// the shared policy asks for.
#pragma once

#include "Vorn/IrRegAllocCore.h"
#include "Vorn/RegisterA64.h"

#include <stdint.h>

#include <initializer_list>
#include <utility>

namespace Vorn
{
namespace CodeGen
{
namespace A64
{

class AssemblyBuilderA64;

using ExitSyncArgA64 = ExitSyncArg<RegisterA64>;

class IrRegAllocA64 : public IrRegAllocCore<IrRegAllocA64, RegisterA64, KindA64>
{
public:
    // Inclusive ranges of the registers to hand out; a range joins the set of its first register's kind.
    IrRegAllocA64(LogBuilder* logBuilder, AssemblyBuilderA64& build, IrFunction& function, LoweringStats* stats,
        std::initializer_list<std::pair<RegisterA64, RegisterA64>> regs);

    static constexpr uint16_t kNoSpillSlot = 64;

    static RegisterA64 noRegister()
    {
        return noreg;
    }

    AssemblyBuilderA64& build;

private:
    friend class IrRegAllocCore<IrRegAllocA64, RegisterA64, KindA64>;

    static bool isGeneral(KindA64 kind)
    {
        return kind == KindA64::w || kind == KindA64::x;
    }

    static RegisterA64 fromByte(uint8_t bits)
    {
        return RegisterA64{KindA64(bits & 7), uint8_t(bits >> 3)};
    }

    static uint8_t toByte(RegisterA64 reg)
    {
        return uint8_t(uint8_t(reg.kind) | (reg.index << 3));
    }

    static constexpr uint8_t IrInst::*kInstReg = &IrInst::regA64;

    RegisterA64 failedRegister(KindA64 kind);
    uint8_t pickFree(const IrRegSet& set);
    unsigned slotsOf(RegisterA64 reg, const IrInst& inst);
    void noteSlotUsed(uint16_t slot, unsigned count);
    void emitSlotStore(RegisterA64 reg, uint16_t slot, const IrInst& inst);
    void emitSlotLoad(RegisterA64 reg, uint16_t slot, const IrInst& inst);
    void emitLazyStore(const ValueRestoreLocation& location, RegisterA64 reg);
    void emitVmReload(const ValueRestoreLocation& location, RegisterA64 reg, const IrInst& inst);
    bool fillsDeadRegisters();
    void fillWithJunk(bool general, uint32_t regs);
    const char* logName(RegisterA64 reg);
};

// The register the IR keeps for a value
inline RegisterA64 getInstRegA64(const IrInst& inst)
{
    return IrRegAllocA64::instReg(inst);
}

inline void setInstRegA64(IrInst& inst, RegisterA64 reg)
{
    IrRegAllocA64::setInstReg(inst, reg);
}

} // namespace A64
} // namespace CodeGen
} // namespace Vorn
