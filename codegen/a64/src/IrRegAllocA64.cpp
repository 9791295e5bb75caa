#include "Vorn/IrRegAllocA64.h"

#include "Vorn/AssemblyBuilderA64.h"
#include "Vorn/BackendFlags.h"
#include "Vorn/EmitCommonA64.h"

#include "lstate.h"

#include <stddef.h>

// Lowest registers first, and junk in the registers a call spill leaves dead: shakes out code
// that relies on a register keeping a value it was not given.
VORN_FASTFLAGVARIABLE(DebugCodegenChaosA64)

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

static bool isGeneralRegister(RegisterA64 reg)
{
    return reg.kind == KindA64::w || reg.kind == KindA64::x;
}

static uint32_t rangeMask(std::initializer_list<std::pair<RegisterA64, RegisterA64>> regs, bool general)
{
    uint32_t mask = 0;
    for (auto& range : regs)
    {
        if (isGeneralRegister(range.first) != general)
            continue;
        for (unsigned i = range.first.index; i <= range.second.index; i++)
            mask |= 1u << i;
    }
    return mask;
}

static IrRegAllocPolicy policyA64()
{
    IrRegAllocPolicy policy;
    policy.slotCount = FFlag::VornCodegenNoEcbData.value ? kSpillSlots : kSpillSlots + kExtraSpillSlots;
    // A pair of slots never spans the frame and the callback area
    policy.slotBoundary = kSpillSlots;
    policy.noSlot = IrRegAllocA64::kNoSpillSlot;
    policy.maxRestoreConstant = kMaxReloadableConstant;
    return policy;
}

IrRegAllocA64::IrRegAllocA64(LogBuilder* log, AssemblyBuilderA64& assembly, IrFunction& ir, LoweringStats* loweringStats,
    std::initializer_list<std::pair<RegisterA64, RegisterA64>> regs)
    : IrRegAllocCore(log, ir, loweringStats, policyA64(), rangeMask(regs, true), rangeMask(regs, false))
    , build(assembly)
{
}

RegisterA64 IrRegAllocA64::failedRegister(KindA64 kind)
{
    return RegisterA64{kind, 0};
}

// The highest free register, or the lowest under chaos.
uint8_t IrRegAllocA64::pickFree(const IrRegSet& set)
{
    VORN_ASSERT(set.free != 0);
    if (FFlag::DebugCodegenChaosA64.value)
        return uint8_t(__builtin_ctz(set.free));
    return uint8_t(31 - __builtin_clz(set.free));
}

// A q value takes two slots
unsigned IrRegAllocA64::slotsOf(RegisterA64 reg, const IrInst&)
{
    return reg.kind == KindA64::q ? 2 : 1;
}

void IrRegAllocA64::noteSlotUsed(uint16_t slot, unsigned)
{
    if (stats && slot >= stats->maxSpillSlotsUsed)
        stats->maxSpillSlotsUsed = slot + 1;
}

void IrRegAllocA64::emitSlotStore(RegisterA64 reg, uint16_t slot, const IrInst&)
{
    if (FFlag::VornCodegenNoEcbData.value || !isExtraSpillSlot_DEPRECATED(slot))
    {
        build.str(reg, frameSpillSlot(slot));
        return;
    }

    RegisterA64 temp = isGeneralRegister(reg) && reg.index == 17 ? x16 : x17;
    build.str(temp, stackTemporarySlot);
    build.ldr(temp, AddressA64(regState, kStateGlobal));
    build.add(temp, temp, kGlobalEcbData);
    build.str(reg, AddressA64(temp, getExtraSpillAddressOffset_DEPRECATED(slot)));
    build.ldr(temp, stackTemporarySlot);
}

void IrRegAllocA64::emitSlotLoad(RegisterA64 reg, uint16_t slot, const IrInst&)
{
    if (FFlag::VornCodegenNoEcbData.value || !isExtraSpillSlot_DEPRECATED(slot))
    {
        build.ldr(reg, frameSpillSlot(slot));
        return;
    }

    // A general register addresses its own reload; x17 is borrowed for the others
    bool general = isGeneralRegister(reg);
    RegisterA64 temp = general ? RegisterA64{KindA64::x, reg.index} : x17;
    if (!general)
        build.str(temp, stackTemporarySlot);
    build.ldr(temp, AddressA64(regState, kStateGlobal));
    build.add(temp, temp, kGlobalEcbData);
    build.ldr(reg, AddressA64(temp, getExtraSpillAddressOffset_DEPRECATED(slot)));
    if (!general)
        build.ldr(temp, stackTemporarySlot);
}

// The deferred store of a lazy location, made now that the register no longer holds the value.
void IrRegAllocA64::emitLazyStore(const ValueRestoreLocation& location, RegisterA64 reg)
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

void IrRegAllocA64::emitVmReload(const ValueRestoreLocation& location, RegisterA64 reg, const IrInst&)
{
    int offset = int(sizeof(lua_TValue) * location.op.index);
    if (IrValueKind(location.kind) == IrValueKind::Tag)
        offset += int(offsetof(lua_TValue, tt));
    AddressA64 address(location.op.kind == IrOpKind::VmReg ? regBase : regConstants, offset);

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
}

bool IrRegAllocA64::fillsDeadRegisters()
{
    return FFlag::DebugCodegenChaosA64.value;
}

void IrRegAllocA64::fillWithJunk(bool general, uint32_t regs)
{
    for (uint8_t i = 0; i < 32; i++)
    {
        if (!(regs & (1u << i)))
            continue;

        if (general)
            build.mov(RegisterA64{KindA64::x, i}, 0xDEAD);
        else
            build.fmov(RegisterA64{KindA64::d, i}, -0.125);
    }
}

// The comments name values, not registers
const char* IrRegAllocA64::logName(RegisterA64)
{
    return nullptr;
}

} // namespace A64
} // namespace CodeGen
} // namespace Vorn
