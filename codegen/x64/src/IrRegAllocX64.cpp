/*
 * Gives the shared register allocator core its x64 side: the registers and spill slots it may hand
 * out, and the instructions that move values between registers and memory. A spilled value is
 * reloaded from a frame slot, from the global state's callback area, or from a VM register or
 * constant that holds it. The spills list links the two halves: preserve spills a value, restore
 * reloads it and drops its record. ScopedRegX64 and ScopedSpills free temporaries and undo spills
 * when a scope ends.
 */
#include "Vorn/IrRegAllocX64.h"

#include "Vorn/AssemblyBuilderX64.h"
#include "Vorn/BackendFlags.h"
#include "Vorn/EmitCommonX64.h"

#include "lstate.h"

#include <stddef.h>

namespace Vorn
{
namespace CodeGen
{
namespace X64
{

// rax, rcx, rdx, rbx, rsi, rdi and r8-r11: the rest have roles or are the stack's
constexpr uint32_t kAllocatableGprs = 0xFCF;
// Handed out in this order
constexpr uint8_t kGprOrder[] = {0, 2, 1, 3, 6, 7, 8, 9, 10, 11};

// The callback data area of the global state takes the slots after the frame's
constexpr unsigned kExtraSpillSlots = sizeof(global_State::ecbdata) / 4;
constexpr int kStateGlobal = offsetof(lua_State, global);
// Biased by the frame's slots so that slot numbers are used unchanged: slot kSpillSlots lands on
// the start of ecbdata, slot kSpillSlots + 2 lands 8 bytes in.
constexpr int kExtraSpillAreaOffset = int(offsetof(global_State, ecbdata)) - 4 * int(kSpillSlots);

// With the flag set, slots past kSpillSlots are ordinary frame slots. The flag is read here on
// each call but by policyX64 at construction, so it must not change while an allocator lives.
static bool isExtraSpillSlot(unsigned slot)
{
    return !FFlag::VornCodegenNoEcbData.value && slot >= kSpillSlots;
}

static IrRegAllocPolicy policyX64()
{
    IrRegAllocPolicy policy;
    bool noEcbData = FFlag::VornCodegenNoEcbData.value;
    policy.slotCount = noEcbData ? kSpillSlotsNoEcbData : kSpillSlots + kExtraSpillSlots;
    // A run of slots is never split between the frame and the callback area
    policy.slotBoundary = noEcbData ? 0 : kSpillSlots;
    policy.alignSlotRuns = true;
    policy.noSlot = IrRegAllocX64::kNoSpillSlot;
    policy.dropsValuesDyingHere = false;
    // restore allows for this: taking an occupied register can add a spill record for its holder.
    policy.takeSavesHolder = true;
    return policy;
}

// The vector registers the convention leaves free to use
static uint32_t usableXmms(ABIX64 abi)
{
    return abi == ABIX64::Windows ? 0x3FF : 0xFFFF;
}

IrRegAllocX64::IrRegAllocX64(LogBuilder* log, AssemblyBuilderX64& assembly, IrFunction& ir, LoweringStats* loweringStats)
    : IrRegAllocCore(log, ir, loweringStats, policyX64(), kAllocatableGprs, usableXmms(assembly.abi))
    , build(assembly)
{
}

// An occupied register can still be taken if an instruction's value is in it, since that value can
// be spilled. A register allocated with kNoIndex, as ScopedRegX64 does, has no such holder and is
// refused.
bool IrRegAllocX64::canTakeReg(RegisterX64 reg)
{
    const IrRegSet& set = getSet(reg.size);
    return (set.free & (1u << reg.index)) || set.defs[reg.index] != kNoIndex;
}

bool IrRegAllocX64::isLastUseReg(const IrInst& target, uint32_t index) const
{
    return target.lastUse == index && !target.reusedReg;
}

void IrRegAllocX64::preserve(IrInst& inst)
{
    spill(getSet(getInstRegX64(inst).size), currInstIdx, getInstIndex(inst));
}

// The value must have a spill record. With intoOriginalLocation it returns to the register it
// left, which ScopedSpills needs so that code after the scope finds values where they were before.
void IrRegAllocX64::restore(IrInst& inst, bool intoOriginalLocation)
{
    uint32_t index = getInstIndex(inst);
    size_t i = findSpill(index);
    VORN_ASSERT(i < spills.size());

    // Copied, because taking a register below can add to spills.
    Spill s = spills[i];
    RegisterX64 reg = intoOriginalLocation ? takeReg(s.reg, index) : allocReg(s.reg.size, index);
    restoreSpill(s, reg);

    // Taking the register may have saved its holder, after this record
    i = findSpill(index);
    spills[i] = spills.back();
    spills.pop_back();
}

// Spills the values of both register sets, general and vector. Registers without an instruction as
// holder, such as a ScopedRegX64's, are passed over and stay taken.
void IrRegAllocX64::preserveAndFreeInstValues()
{
    for (IrRegSet* set : {&gpr, &simd})
    {
        for (uint32_t holder : set->defs)
        {
            if (holder != kNoIndex)
                preserve(function.instructions[holder]);
        }
    }
}

bool IrRegAllocX64::shouldFreeGpr(RegisterX64 reg)
{
    return reg != noreg && isGeneral(reg.size) && reg.index < 16 && (kAllocatableGprs & (1u << reg.index));
}

// With a 16-byte lua_TValue, the value of VM register 3 is at regBase + 48, and its tag is
// offsetof(lua_TValue, tt) bytes further.
OperandX64 IrRegAllocX64::getRestoreAddress(const IrInst&, const ValueRestoreLocation& location)
{
    RegisterX64 base = location.op.kind == IrOpKind::VmReg ? regBase : regConstants;
    int offset = int(sizeof(lua_TValue) * location.op.index);

    switch (IrValueKind(location.kind))
    {
    case IrValueKind::Tag:
        return dword[base + (offset + int(offsetof(lua_TValue, tt)))];
    case IrValueKind::Int:
        return dword[base + offset];
    case IrValueKind::Tvalue:
        return xmmword[base + offset];
    default:
        return qword[base + offset];
    }
}

RegisterX64 IrRegAllocX64::failedRegister(SizeX64)
{
    return noreg;
}

// The general registers in their order, vector registers from the lowest
uint8_t IrRegAllocX64::pickFree(const IrRegSet& set)
{
    VORN_ASSERT(set.free != 0);
    if (&set == &gpr)
    {
        // With only rcx and rdx free (bits 1 and 2) this returns 2, because rdx comes first in
        // kGprOrder.
        for (uint8_t reg : kGprOrder)
        {
            if (set.free & (1u << reg))
                return reg;
        }
    }
    return uint8_t(__builtin_ctz(set.free));
}

// Slots are 4 bytes
unsigned IrRegAllocX64::slotsOf(RegisterX64, const IrInst& inst)
{
    switch (getCmdValueKind(inst.cmd))
    {
    case IrValueKind::Int64:
    case IrValueKind::Pointer:
    case IrValueKind::Double:
        return 2;
    case IrValueKind::Tvalue:
        return 4;
    default:
        return 1;
    }
}

// Keeps the highest use in units of 8 bytes, rounded up. Two slots at slot 4 end at byte 24, and
// (4 + 2 + 1) / 2 gives 3; one slot at 4 also gives 3.
void IrRegAllocX64::noteSlotUsed(uint16_t slot, unsigned count)
{
    uint32_t used = (slot + count + 1) / 2;
    if (used > maxUsedSlot)
        maxUsedSlot = used;
}

// The access size of a value of kind in memory
static SizeX64 memorySize(IrValueKind kind)
{
    switch (kind)
    {
    case IrValueKind::Tvalue:
        return SizeX64::xmmword;
    case IrValueKind::Int64:
    case IrValueKind::Pointer:
    case IrValueKind::Double:
        return SizeX64::qword;
    default:
        return SizeX64::dword;
    }
}

// The operand gets its size from kind, so callers can pass an unsized address. A general register
// is viewed at that same width, so an Int stores 4 bytes.
static void storeValue(AssemblyBuilderX64& build, OperandX64 address, RegisterX64 reg, IrValueKind kind)
{
    SizeX64 size = memorySize(kind);
    OperandX64 target = SizeWordX64{size}[address];

    switch (kind)
    {
    case IrValueKind::Double:
        build.vmovsd(target, reg);
        break;
    case IrValueKind::Tvalue:
        build.vmovups(target, reg);
        break;
    case IrValueKind::Float:
        build.vmovss(target, reg);
        break;
    default:
        build.mov(target, RegisterX64{size, reg.index});
        break;
    }
}

static void loadValue(AssemblyBuilderX64& build, RegisterX64 reg, OperandX64 address, IrValueKind kind)
{
    SizeX64 size = memorySize(kind);
    OperandX64 source = SizeWordX64{size}[address];

    switch (kind)
    {
    case IrValueKind::Double:
        build.vmovsd(reg, source);
        break;
    case IrValueKind::Tvalue:
        build.vmovups(reg, source);
        break;
    case IrValueKind::Float:
        build.vmovss(reg, source);
        break;
    default:
        build.mov(RegisterX64{size, reg.index}, source);
        break;
    }
}

static OperandX64 frameSpillSlot(uint16_t slot)
{
    return unsized[rsp + (kStackSpillAreaOffset + 4 * int(slot))];
}

// scratch := the address of an extra slot
static void addressExtraSlot(AssemblyBuilderX64& build, RegisterX64 scratch, uint16_t slot)
{
    build.mov(scratch, qword[regState + kStateGlobal]);
    build.lea(scratch, unsized[scratch + (kExtraSpillAreaOffset + 4 * int(slot))]);
}

// An extra slot needs its address in a register, and any of them may hold a live value, so one is
// borrowed and put back through stackTemporarySlot. Moves and lea leave the CPU flags unchanged.
void IrRegAllocX64::emitSlotStore(RegisterX64 reg, uint16_t slot, const IrInst& inst)
{
    IrValueKind kind = getCmdValueKind(inst.cmd);
    if (!isExtraSpillSlot(slot))
    {
        storeValue(build, frameSpillSlot(slot), reg, kind);
        return;
    }

    // The address must not overwrite the value being stored, so r11 gives way to r10 when it is
    // the source. xmm11 shares the index but does not clash, hence the isGeneral test.
    RegisterX64 scratch = isGeneral(reg.size) && reg.index == 11 ? r10 : r11;
    build.mov(stackTemporarySlot, scratch);
    addressExtraSlot(build, scratch, slot);
    storeValue(build, unsized[scratch], reg, kind);
    build.mov(scratch, stackTemporarySlot);
}

void IrRegAllocX64::emitSlotLoad(RegisterX64 reg, uint16_t slot, const IrInst& inst)
{
    IrValueKind kind = getCmdValueKind(inst.cmd);
    if (!isExtraSpillSlot(slot))
    {
        loadValue(build, reg, frameSpillSlot(slot), kind);
        return;
    }

    // A general register addresses its own reload; r11 is borrowed for the others
    bool general = isGeneral(reg.size);
    // The load overwrites this register anyway, so it needs no saving. The qword view is needed
    // because it first carries a pointer, even for a 4-byte value.
    RegisterX64 scratch = general ? RegisterX64{SizeX64::qword, reg.index} : r11;
    if (!general)
        build.mov(stackTemporarySlot, scratch);
    addressExtraSlot(build, scratch, slot);
    loadValue(build, reg, unsized[scratch], kind);
    if (!general)
        build.mov(scratch, stackTemporarySlot);
}

// The deferred store of a lazy location: the value, and a nil tag unless the value is the tag
// itself or carries its own.
void IrRegAllocX64::emitLazyStore(const ValueRestoreLocation& location, RegisterX64 reg)
{
    VORN_ASSERT(location.op.kind == IrOpKind::VmReg);
    int offset = int(sizeof(lua_TValue) * location.op.index);
    int tagOffset = offset + int(offsetof(lua_TValue, tt));
    IrValueKind kind = IrValueKind(location.kind);

    if (kind == IrValueKind::Tag)
    {
        storeValue(build, unsized[regBase + tagOffset], reg, kind);
        return;
    }

    storeValue(build, unsized[regBase + offset], reg, kind);
    // Without this the new bits would be paired with whatever tag the register held before.
    if (kind != IrValueKind::Tvalue)
        build.mov(dword[regBase + tagOffset], LUA_TNIL);
}

// Reloads from a VM location instead of a spill slot. When that location holds a converted double,
// the conversion is undone; truncation loses nothing, as the double came from an integer.
void IrRegAllocX64::emitVmReload(const ValueRestoreLocation& location, RegisterX64 reg, const IrInst& inst)
{
    OperandX64 address = getRestoreAddress(inst, location);

    IrCmd conversion = IrCmd(location.conversionCmd);
    if (conversion == IrCmd::INT_TO_NUM || conversion == IrCmd::UINT_TO_NUM)
    {
        // The location holds the number the value was converted to
        SizeX64 size = conversion == IrCmd::INT_TO_NUM ? SizeX64::dword : SizeX64::qword;
        // An unsigned value may not fit a signed 32-bit result: 3000000000 needs the 64-bit
        // conversion, whose low 32 bits are then the value.
        build.vcvttsd2si(RegisterX64{size, reg.index}, address);
        return;
    }

    loadValue(build, reg, address, getCmdValueKind(inst.cmd));
}

bool IrRegAllocX64::fillsDeadRegisters()
{
    return false;
}

void IrRegAllocX64::fillWithJunk(bool, uint32_t) {}

const char* IrRegAllocX64::logName(RegisterX64 reg)
{
    return AssemblyBuilderX64::getRegisterName(reg);
}

size_t IrRegAllocX64::findSpill(uint32_t inst) const
{
    size_t i = 0;
    while (i < spills.size() && spills[i].inst != inst)
        i++;
    return i;
}

ScopedRegX64::ScopedRegX64(IrRegAllocX64& allocator)
    : owner(allocator)
    , reg(noreg)
{
}

ScopedRegX64::ScopedRegX64(IrRegAllocX64& allocator, SizeX64 size)
    : owner(allocator)
    , reg(noreg)
{
    alloc(size);
}

ScopedRegX64::ScopedRegX64(IrRegAllocX64& allocator, RegisterX64 held)
    : owner(allocator)
    , reg(held)
{
}

ScopedRegX64::~ScopedRegX64()
{
    if (reg != noreg)
        owner.freeReg(reg);
}

// kNoIndex means no instruction owns the register, so preserveAndFreeInstValues leaves it alone.
// The wrapper must be empty, or the register it held would never be freed.
void ScopedRegX64::alloc(SizeX64 size)
{
    VORN_ASSERT(reg == noreg);
    reg = owner.allocReg(size, kNoIndex);
}

void ScopedRegX64::take(RegisterX64 target)
{
    VORN_ASSERT(reg == noreg);
    reg = owner.takeReg(target, kNoIndex);
}

void ScopedRegX64::free()
{
    VORN_ASSERT(reg != noreg);
    owner.freeReg(reg);
    reg = noreg;
}

// Passes ownership to the caller, who must now free the register; the destructor sees noreg and
// does nothing.
RegisterX64 ScopedRegX64::release()
{
    RegisterX64 result = reg;
    reg = noreg;
    return result;
}

ScopedSpills::ScopedSpills(IrRegAllocX64& allocator)
    : owner(allocator)
    , startSpillId(allocator.nextSpillId)
{
}

ScopedSpills::~ScopedSpills()
{
    // A restore removes its record and moves the last one into its place
    for (size_t i = 0; i < owner.spills.size();)
    {
        // Copied, because restore removes the record and its fields are still needed afterwards.
        IrRegAllocX64::Spill s = owner.spills[i];
        // A smaller id means the spill was made before this scope, so it stays spilled.
        if (s.id < startSpillId)
        {
            i++;
            continue;
        }

        owner.restore(owner.function.instructions[s.inst], /* intoOriginalLocation */ true);

        // The store was made on the path of this scope only, which may not be every path
        if (s.madeLazyStore)
            owner.function.valueRestoreOps[s.inst].lazy = true;
    }
}

} // namespace X64
} // namespace CodeGen
} // namespace Vorn
