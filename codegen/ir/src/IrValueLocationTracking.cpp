/*
 * Remembers, while instructions are lowered one by one, which VM register or constant still holds
 * each result, so that a value dropped from its machine location can be reloaded. Two views must
 * agree: the function's restore records lead from a value to its location, and the per-register
 * arrays lead back from a register to its value. For each instruction, beforeInstLowering drops
 * what the write will destroy, restoring values that still need a reload, and afterInstLowering
 * then records the new loads and stores. Hints add locations ahead of time.
 */
#include "Vorn/IrValueLocationTracking.h"

#include "Vorn/Common.h"
#include "Vorn/IrCommandRoles.h"
#include "Vorn/IrDump.h"

#include <string.h>

// An integer converted from a number held in a VM register can be rebuilt from that register.
VORN_FASTFLAGVARIABLE(VornCodegenForwardRematerialize)

namespace Vorn
{
namespace CodeGen
{

namespace
{

// The formats share one argument order, index then location then suffix, because log passes them
// all to the same call.
const char* const kRegisterLine = "  ; %%%u can be restored from R%d%s\n";
const char* const kConstantLine = "  ; %%%u can be restored from K%d%s\n";
const char* const kLazyLine = "  ; %%%u has a lazy restore location R%d%s\n";
const char* const kLostLine = "  ; %%%u can no longer be restored from R%d%s\n";

// The operand of either command can be rebuilt from its converted result, so a register holding
// the result serves both values.
bool isConversion(IrCmd cmd)
{
    return cmd == IrCmd::INT_TO_NUM || cmd == IrCmd::UINT_TO_NUM;
}

// Writing a tag leaves the rest of the register alone, so values of these kinds can still be
// reloaded afterwards. A value that includes the tag cannot.
bool keepsPayloadOnTagWrite(IrValueKind kind)
{
    return kind == IrValueKind::Int || kind == IrValueKind::Int64 || kind == IrValueKind::Pointer || kind == IrValueKind::Double;
}

} // namespace

IrValueLocationTracking::IrValueLocationTracking(LogBuilder* log, IrFunction& irFunction)
    : logBuilder(log)
    , function(irFunction)
{
    // Filling with 0xff bytes must produce kNoIndex, the empty mark that the invalidation code
    // tests for.
    memset(vmRegValue, 0xff, sizeof(vmRegValue));
    memset(vmRegConvertedValue, 0xff, sizeof(vmRegConvertedValue));
}

void IrValueLocationTracking::setRestoreCallback(void* context, void (*callback)(void* context, IrInst& inst))
{
    restoreCallbackContext = context;
    restoreCallback = callback;
}

bool IrValueLocationTracking::isCaptured(int reg) const
{
    // A captured register is never recorded as a restore location, though vmRegValue still notes
    // what was put in it.
    VORN_ASSERT(reg >= 0 && reg < 256);
    return function.cfg.captured.regs.test(size_t(reg));
}

void IrValueLocationTracking::log(const char* fmt, uint32_t index, int location, const char* suffix)
{
    if (logBuilder && logBuilder->options && logBuilder->options->includeRegSpills)
        logBuilder->formatAppendWithPrefix(fmt, index, location, suffix);
}

void IrValueLocationTracking::restoreIfNeeded(uint32_t index)
{
    IrInst& inst = function.instructions[index];
    // The callback gets only the instruction, so callers must come here before they clear its
    // restore record.
    if (inst.needsReload && restoreCallback)
        restoreCallback(restoreCallbackContext, inst);
}

// A register about to be overwritten stops holding the values recorded there; a call overwrites
// its whole frame.
void IrValueLocationTracking::beforeInstLowering(IrInst& inst)
{
    const IrCmdRoles& roles = getCmdRoles(inst.cmd);
    for (size_t i = 0; i < roles.effectCount; ++i)
    {
        const IrRegEffect& effect = roles.effects[i];
        IrOp op = effectOperand(inst, effect);
        if (isRegUse(effect.access) || op.kind != IrOpKind::VmReg)
            continue;

        IrOp first(IrOpKind::VmReg, op.index + effect.offset);
        if (effect.count == IrRegCount::One)
            invalidateRestoreOp(first, effect.access == IrRegAccess::DefTag);
        else
            invalidateRestoreVmRegs(int(first.index), getRegEffectCount(function, inst, effect));
    }
}

// A register loaded from, or stored to with a value that lives on, holds that value.
void IrValueLocationTracking::afterInstLowering(IrInst& inst, uint32_t index)
{
    const IrCmdRoles& roles = getCmdRoles(inst.cmd);
    for (size_t i = 0; i < roles.effectCount; ++i)
    {
        const IrRegEffect& effect = roles.effects[i];
        IrOp location = effectOperand(inst, effect);
        if (effect.access == IrRegAccess::Load)
        {
            // The previous value must be released first: recording overwrites the register's
            // entry, and a later write could then no longer find the old value to invalidate it.
            if (location.kind == IrOpKind::VmReg)
                invalidateRestoreOp(location, false);
            recordRestoreOp(index, location);
        }
        else if (effect.access == IrRegAccess::Store)
        {
            recordStoredValue(inst, effect.valueOp, location, index);
        }
    }

    if ((inst.cmd == IrCmd::NUM_TO_INT || inst.cmd == IrCmd::NUM_TO_UINT) && FFlag::VornCodegenForwardRematerialize.value)
        recordForwardRematerialization(inst, index);
}

void IrValueLocationTracking::recordStoredValue(const IrInst& inst, uint8_t valueOp, IrOp location, uint32_t index)
{
    if (valueOp >= inst.ops.size() || inst.ops[valueOp].kind != IrOpKind::Inst)
        return;
    uint32_t value = inst.ops[valueOp].index;
    IrInst& source = function.instructions[value];
    // A value whose last use is this store needs no reload, but its conversion operand might. If
    // %7 converts %5 and dies at the store in 8 while %5 lives until 12, the record is made for
    // the sake of %5.
    if (source.lastUse != index || canRematerializeArguments(source))
        recordRestoreOp(value, location);
}

void IrValueLocationTracking::recordRestoreOp(uint32_t index, IrOp location)
{
    IrInst& inst = function.instructions[index];
    uint8_t kind = uint8_t(getCmdValueKind(inst.cmd));

    // Constants are never overwritten, so no reverse entry is needed to invalidate this record.
    if (location.kind == IrOpKind::VmConst)
    {
        function.recordRestoreLocation(index, {location, kind, uint8_t(IrCmd::NOP), false});
        log(kConstantLine, index, int(location.index));
        return;
    }
    if (location.kind != IrOpKind::VmReg)
        return;

    int reg = int(location.index);
    if (reg > maxReg)
        maxReg = reg;
    if (!isCaptured(reg))
    {
        function.recordRestoreLocation(index, {location, kind, uint8_t(IrCmd::NOP), false});
        log(kRegisterLine, index, reg);
    }
    vmRegValue[reg] = index;

    if (!isConversion(inst.cmd) || inst.ops[0].kind != IrOpKind::Inst)
        return;
    uint32_t source = inst.ops[0].index;
    if (!isCaptured(reg))
    {
        // The kind describes what the register contains, the converted result, and the command
        // tells how it was made from the source.
        function.recordRestoreLocation(source, {location, kind, uint8_t(inst.cmd), false});
        log(kRegisterLine, source, reg, getConversionCmdSuffix(inst.cmd));
    }
    if (FFlag::VornCodegenForwardRematerialize.value)
        vmRegConvertedValue[reg] = source;
}

void IrValueLocationTracking::invalidateRestoreOp(IrOp location, bool skipValueInvalidation)
{
    if (location.kind != IrOpKind::VmReg)
        return;
    int reg = int(location.index);
    uint32_t value = vmRegValue[reg];
    if (value == kNoIndex)
        return;

    IrInst& inst = function.instructions[value];
    if (skipValueInvalidation && keepsPayloadOnTagWrite(getCmdValueKind(inst.cmd)))
        return;

    restoreIfNeeded(value);

    bool cleared = false;
    // The record may have moved on. If %3 was loaded from R1 and then stored to R4, its record
    // names R4 and survives a write to R1.
    if (value < function.valueRestoreOps.size() && function.valueRestoreOps[value].op == location)
    {
        function.valueRestoreOps[value] = {};
        cleared = true;
        if (!inst.needsReload)
            log(kLostLine, value, reg);
    }
    vmRegValue[reg] = kNoIndex;

    // With the flag on, the converted value has its own entry for the register; otherwise it is
    // found through the operand of the conversion.
    if (FFlag::VornCodegenForwardRematerialize.value)
        invalidateConvertedValue(location);
    else
        invalidateConversionSource(value, reg, cleared);
}

void IrValueLocationTracking::invalidateConvertedValue(IrOp location)
{
    int reg = int(location.index);
    uint32_t converted = vmRegConvertedValue[reg];
    if (converted == kNoIndex)
        return;

    restoreIfNeeded(converted);
    if (converted < function.valueRestoreOps.size() && function.valueRestoreOps[converted].op == location)
    {
        // Read before the record is reset, since the log line still needs it.
        IrCmd conversion = IrCmd(function.valueRestoreOps[converted].conversionCmd);
        function.valueRestoreOps[converted] = {};
        if (!function.instructions[converted].needsReload)
            log(kLostLine, converted, reg, getConversionCmdSuffix(conversion));
    }
    vmRegConvertedValue[reg] = kNoIndex;
}

void IrValueLocationTracking::invalidateConversionSource(uint32_t value, int reg, bool clearedEntry)
{
    const IrInst& inst = function.instructions[value];
    if (!isConversion(inst.cmd) || inst.ops[0].kind != IrOpKind::Inst)
        return;

    uint32_t source = inst.ops[0].index;
    restoreIfNeeded(source);
    // recordRestoreOp points a conversion and its source at the same register. If the conversion's
    // record now names another register, the source's record is left alone too.
    if (!clearedEntry)
        return;
    function.recordRestoreLocation(source, {});
    if (!function.instructions[source].needsReload)
        log(kLostLine, source, reg);
}

void IrValueLocationTracking::invalidateRestoreVmRegs(int start, int count)
{
    // A count of -1 means everything up to R255. The clamp skips registers that were never
    // recorded: with maxReg at 9, an open range from R4 visits R4 to R9.
    int last = count == -1 ? 255 : start + count;
    if (last > maxReg)
        last = maxReg;
    for (int reg = start; reg <= last; ++reg)
        invalidateRestoreOp(IrOp(IrOpKind::VmReg, uint32_t(reg)), false);
}

bool IrValueLocationTracking::isInValidRestoreBlock(uint32_t index) const
{
    for (uint32_t b : function.validRestoreOpBlocks)
    {
        const IrBlock& block = function.blocks[b];
        // Both ends are inclusive, and a block without a start contains nothing.
        if (block.start != kNoIndex && index >= block.start && index <= block.finish)
            return true;
    }
    return false;
}

void IrValueLocationTracking::recordForwardRematerialization(IrInst& inst, uint32_t index)
{
    if (inst.ops.empty() || inst.ops[0].kind != IrOpKind::Inst)
        return;
    uint32_t source = inst.ops[0].index;
    if (source >= function.valueRestoreOps.size() || !isInValidRestoreBlock(source))
        return;

    const ValueRestoreLocation& copy = function.valueRestoreOps[source];
    // Only a plain double already in the register will do, not one that is itself reached through
    // a conversion or merely promised by a lazy record.
    if (copy.op.kind != IrOpKind::VmReg || copy.kind != uint8_t(IrValueKind::Double) || copy.conversionCmd != uint8_t(IrCmd::NOP) || copy.lazy)
        return;
    int reg = int(copy.op.index);
    // A register has room for one converted value, and the first one keeps it.
    if (isCaptured(reg) || vmRegConvertedValue[reg] != kNoIndex)
        return;

    // The record names the conversion from value to register contents, the reverse of this
    // instruction. If %4 was loaded from R3 and %5 is NUM_TO_INT of %4, then %5 is recorded as R3
    // with INT_TO_NUM.
    IrCmd conversion = inst.cmd == IrCmd::NUM_TO_UINT ? IrCmd::UINT_TO_NUM : IrCmd::INT_TO_NUM;
    function.recordRestoreLocation(index, {copy.op, uint8_t(IrValueKind::Double), uint8_t(conversion), false});
    vmRegConvertedValue[reg] = index;
    log(kRegisterLine, index, reg, getConversionCmdSuffix(conversion));
}

void IrValueLocationTracking::processStoreLocationHint(const StoreLocationHint& hint)
{
    if (hint.inst == kNoIndex || function.instructions[hint.inst].useCount == 0)
        return;
    // A location already known takes precedence over a hint.
    if (hint.inst < function.valueRestoreOps.size() && function.valueRestoreOps[hint.inst].op.kind != IrOpKind::None)
        return;
    if (hint.location.kind != IrOpKind::VmReg)
        return;

    int reg = int(hint.location.index);
    if (reg > maxReg)
        maxReg = reg;
    // Whatever the register holds now is released before the hinted value claims it.
    invalidateRestoreOp(hint.location, false);
    if (!isCaptured(reg))
    {
        // Marked lazy because it rests on a hint, not on a load or store already lowered.
        function.recordRestoreLocation(hint.inst, {hint.location, hint.kind, uint8_t(IrCmd::NOP), true});
        log(kLazyLine, hint.inst, reg);
    }
    vmRegValue[reg] = hint.inst;
}

bool IrValueLocationTracking::canBeRematerialized(IrCmd cmd)
{
    return isConversion(cmd);
}

bool IrValueLocationTracking::canRematerializeArguments(IrInst& inst)
{
    if (!isConversion(inst.cmd) || inst.ops.empty() || inst.ops[0].kind != IrOpKind::Inst)
        return false;
    const IrInst& source = function.instructions[inst.ops[0].index];
    // True when the operand outlives the conversion. The index comes from pointer subtraction, so
    // inst must be an element of function.instructions and not a copy.
    return source.lastUse != uint32_t(&inst - function.instructions.data());
}

} // namespace CodeGen
} // namespace Vorn
