/*
 * Holds the parts of register allocation that work on plain masks and indices: setting up register
 * sets, tracking free spill slots in a bitmap, choosing which value to give up and finding where a
 * value can be reloaded from without a slot. A slot is taken in two steps, findRun to locate it
 * and claim to mark it, and release returns it. The remaining functions format log lines for these
 * events.
 */
#include "Vorn/IrRegAllocCore.h"

#include "Vorn/IrDump.h"

#include <string>

// 7 general and 6 vector registers, so that spills happen in small functions.
VORN_FASTFLAGVARIABLE(DebugCodegenLimitRegs)

namespace Vorn
{
namespace CodeGen
{

// The n lowest registers of mask
static uint32_t keepLowest(uint32_t mask, int n)
{
    uint32_t result = 0;
    for (; mask && n > 0; n--)
    {
        // Adding one to the complement negates the mask, so the AND isolates its lowest set bit.
        // For binary 10110 and n = 2 the loop picks 00010, then 00100, and returns 00110.
        uint32_t lowest = mask & (~mask + 1);
        result |= lowest;
        mask &= ~lowest;
    }
    return result;
}

void initRegisterSets(IrRegSet& gpr, IrRegSet& simd)
{
    // The limit must be applied before the loop below, which copies base into free.
    if (FFlag::DebugCodegenLimitRegs.value)
    {
        gpr.base = keepLowest(gpr.base, 7);
        simd.base = keepLowest(simd.base, 6);
    }

    for (IrRegSet* set : {&gpr, &simd})
    {
        set->free = set->base;
        set->temp = 0;
        for (uint32_t& def : set->defs)
            def = kNoIndex;
    }
}

void SpillSlotSet::reset(unsigned count)
{
    VORN_ASSERT(count <= kCapacity);
    for (unsigned i = 0; i < kCapacity / 64; i++)
    {
        unsigned first = 64 * i;
        // A set bit means a free slot. A count of 70 fills word 0, sets the low 6 bits of word 1
        // and clears the rest. Full words are handled apart because shifting a 64-bit value by 64
        // is undefined.
        words[i] = count >= first + 64 ? ~0ull : count > first ? (1ull << (count - first)) - 1 : 0;
    }
}

bool SpillSlotSet::isFree(unsigned slot) const
{
    // Slots past the capacity read as taken, which also keeps the word index in range.
    return slot < kCapacity && (words[slot / 64] >> (slot % 64)) & 1;
}

unsigned SpillSlotSet::freeCount() const
{
    unsigned count = 0;
    for (uint64_t word : words)
        count += unsigned(__builtin_popcountll(word));
    return count;
}

uint16_t SpillSlotSet::findRun(unsigned count, unsigned alignment, unsigned boundary) const
{
    // Returns the lowest aligned start whose slots are all free, without marking them. Alignment
    // must not be zero, or the loop would not advance.
    for (unsigned start = 0; start + count <= kCapacity; start += alignment)
    {
        // A run may end at the boundary or begin there, but not cross it: with boundary 5, two
        // slots at 4 are refused and two at 5 are accepted.
        if (start < boundary && start + count > boundary)
            continue;

        unsigned i = 0;
        while (i < count && isFree(start + i))
            i++;
        if (i == count)
            return uint16_t(start);
    }

    return kNone;
}

// The range must lie within the capacity, since the words are indexed unchecked.
void SpillSlotSet::claim(unsigned slot, unsigned count)
{
    for (unsigned i = slot; i < slot + count; i++)
        words[i / 64] &= ~(1ull << (i % 64));
}

void SpillSlotSet::release(unsigned slot, unsigned count)
{
    for (unsigned i = slot; i < slot + count; i++)
        words[i / 64] |= 1ull << (i % 64);
}

// Giving up the value needed last puts off its reload for longest. The result is kNoIndex when no
// register holds a value that may go, so callers must handle that case.
uint32_t findInstructionWithFurthestNextUse(IrFunction& function, const IrRegSet& set, uint32_t current)
{
    uint32_t furthestTarget = kNoIndex;
    uint32_t furthestLocation = 0;

    for (uint32_t regIndex = 0; regIndex < 32; regIndex++)
    {
        uint32_t target = set.defs[regIndex];
        if (target == kNoIndex || target == current)
            continue;

        bool isExitSyncUse = false;
        uint32_t next = getNextInstUse(function, target, current, isExitSyncUse);

        // An operand of the instruction being lowered stays, unless only its VM exit reads it
        if (next == current && !isExitSyncUse)
            continue;

        // The first candidate is accepted whatever its location. Later ones must be strictly
        // further, so a tie keeps the lower register.
        if (furthestTarget == kNoIndex || next > furthestLocation)
        {
            furthestTarget = target;
            furthestLocation = next;
        }
    }

    return furthestTarget;
}

const ValueRestoreLocation* findUsableRestoreLocation(const IrFunction& function, uint32_t inst, uint32_t maxConstant)
{
    if (inst >= function.valueRestoreOps.size())
        return nullptr;

    const ValueRestoreLocation& location = function.valueRestoreOps[inst];
    if (location.op.kind == IrOpKind::None)
        return nullptr;

    // Constants past the reach of one load go to a slot instead
    if (location.op.kind == IrOpKind::VmConst && location.op.index > maxConstant)
        return nullptr;

    // A recorded location counts only if the instruction lies in one of the blocks currently
    // listed as valid. Both block ends are inclusive.
    for (uint32_t blockIdx : function.validRestoreOpBlocks)
    {
        const IrBlock& block = function.blocks[blockIdx];
        if (inst >= block.start && inst <= block.finish)
            return &location;
    }

    return nullptr;
}

bool shouldLogSpills(const LogBuilder* log)
{
    return log && log->options && log->options->includeRegSpills;
}

// "kind" or "kind register"
static std::string describe(IrValueKind kind, const char* name)
{
    std::string text = getValueKindName(kind);
    if (name)
        text = text + " " + name;
    return text;
}

static const char* locationName(const ValueRestoreLocation& location)
{
    // Every kind other than a VM register is printed as a constant.
    return location.op.kind == IrOpKind::VmReg ? "R" : "K";
}

void logSpillToSlot(LogBuilder& log, uint32_t inst, IrValueKind kind, const char* name, unsigned slot)
{
    log.formatAppendWithPrefix("  ; spill %%%u (%s) to slot %u\n", inst, describe(kind, name).c_str(), slot);
}

void logEviction(LogBuilder& log, uint32_t inst, const ValueRestoreLocation& location, const char* name, bool madeLazyStore)
{
    log.formatAppendWithPrefix("  ; evict %%%u (%s) into %s%d%s\n", inst, describe(IrValueKind(location.kind), name).c_str(),
        locationName(location), int(location.op.index), madeLazyStore ? " [lazy]" : "");
}

void logRestoreFromSlot(LogBuilder& log, uint32_t inst, IrValueKind kind, const char* name, unsigned slot)
{
    log.formatAppendWithPrefix("  ; restore %%%u (%s) from slot %u\n", inst, describe(kind, name).c_str(), slot);
}

void logRestoreFromVm(LogBuilder& log, uint32_t inst, const ValueRestoreLocation& location, const char* name)
{
    log.formatAppendWithPrefix("  ; restore %%%u (%s) from %s%d%s\n", inst, describe(IrValueKind(location.kind), name).c_str(),
        locationName(location), int(location.op.index), getConversionCmdSuffix(IrCmd(location.conversionCmd)));
}

} // namespace CodeGen
} // namespace Vorn
