#include "Vorn/IrValueLocationTracking.h"

#include "Vorn/Common.h"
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

const char* const kRegisterLine = "  ; %%%u can be restored from R%d%s\n";
const char* const kConstantLine = "  ; %%%u can be restored from K%d%s\n";
const char* const kLazyLine = "  ; %%%u has a lazy restore location R%d%s\n";
const char* const kLostLine = "  ; %%%u can no longer be restored from R%d%s\n";

bool isConversion(IrCmd cmd)
{
    return cmd == IrCmd::INT_TO_NUM || cmd == IrCmd::UINT_TO_NUM;
}

bool keepsPayloadOnTagWrite(IrValueKind kind)
{
    return kind == IrValueKind::Int || kind == IrValueKind::Int64 || kind == IrValueKind::Pointer || kind == IrValueKind::Double;
}

int intOperand(const IrFunction& function, IrOp op)
{
    if (op.kind != IrOpKind::Constant)
        return 0;
    const IrConst& c = function.constOp(op);
    return c.kind == IrConstKind::Uint ? int(c.valueUint) : c.valueInt;
}

} // namespace

IrValueLocationTracking::IrValueLocationTracking(LogBuilder* log, IrFunction& irFunction)
    : logBuilder(log)
    , function(irFunction)
{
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
    if (inst.needsReload && restoreCallback)
        restoreCallback(restoreCallbackContext, inst);
}

void IrValueLocationTracking::beforeInstLowering(IrInst& inst)
{
    auto op = [&](size_t k)
    {
        return k < inst.ops.size() ? inst.ops[k] : IrOp();
    };
    auto invalidateRangeFrom = [&](IrOp reg, int count)
    {
        if (reg.kind == IrOpKind::VmReg)
            invalidateRestoreVmRegs(int(reg.index), count);
    };

    switch (inst.cmd)
    {
    case IrCmd::STORE_TAG:
        return invalidateRestoreOp(op(0), true);
    case IrCmd::STORE_EXTRA:
    case IrCmd::STORE_POINTER:
    case IrCmd::STORE_DOUBLE:
    case IrCmd::STORE_INT:
    case IrCmd::STORE_INT64:
    case IrCmd::STORE_VECTOR:
    case IrCmd::STORE_TVALUE:
    case IrCmd::STORE_SPLIT_TVALUE:
    case IrCmd::DO_ARITH:
    case IrCmd::DO_LEN:
    case IrCmd::GET_TABLE:
    case IrCmd::GET_CACHED_IMPORT:
        return invalidateRestoreOp(op(0), false);
    case IrCmd::FALLBACK_GETGLOBAL:
    case IrCmd::FALLBACK_GETTABLEKS:
    case IrCmd::FALLBACK_DUPCLOSURE:
        return invalidateRestoreOp(op(1), false);
    case IrCmd::ADJUST_STACK_TO_REG:
    case IrCmd::CALL:
        return invalidateRangeFrom(op(0), -1);
    case IrCmd::FASTCALL:
        return invalidateRangeFrom(op(1), intOperand(function, op(3)));
    case IrCmd::INVOKE_FASTCALL:
        return invalidateRangeFrom(op(1), intOperand(function, op(6)));
    case IrCmd::CONCAT:
        return invalidateRangeFrom(op(0), intOperand(function, op(1)));
    case IrCmd::FALLBACK_NAMECALL:
        return invalidateRangeFrom(op(1), 2);
    case IrCmd::FALLBACK_GETVARARGS:
        return invalidateRangeFrom(op(1), intOperand(function, op(2)));
    case IrCmd::FALLBACK_FORGPREP:
        return invalidateRangeFrom(op(1), 3);
    case IrCmd::FORGLOOP:
    case IrCmd::FORGLOOP_FALLBACK:
        if (op(0).kind == IrOpKind::VmReg)
            for (int reg = int(op(0).index) + 2; reg <= maxReg && reg <= 255; ++reg)
                invalidateRestoreOp(IrOp(IrOpKind::VmReg, uint32_t(reg)), false);
        return;
    default:
        return;
    }
}

void IrValueLocationTracking::afterInstLowering(IrInst& inst, uint32_t index)
{
    auto storedValue = [&](size_t k)
    {
        if (k >= inst.ops.size() || inst.ops[k].kind != IrOpKind::Inst)
            return;
        uint32_t value = inst.ops[k].index;
        IrInst& source = function.instructions[value];
        if (source.lastUse != index || canRematerializeArguments(source))
            recordRestoreOp(value, inst.ops[0]);
    };

    switch (inst.cmd)
    {
    case IrCmd::LOAD_TAG:
    case IrCmd::LOAD_POINTER:
    case IrCmd::LOAD_DOUBLE:
    case IrCmd::LOAD_INT:
    case IrCmd::LOAD_INT64:
    case IrCmd::LOAD_TVALUE:
        if (inst.ops[0].kind == IrOpKind::VmReg)
            invalidateRestoreOp(inst.ops[0], false);
        return recordRestoreOp(index, inst.ops[0]);
    case IrCmd::STORE_POINTER:
    case IrCmd::STORE_DOUBLE:
    case IrCmd::STORE_INT:
    case IrCmd::STORE_INT64:
    case IrCmd::STORE_TVALUE:
        return storedValue(1);
    case IrCmd::STORE_SPLIT_TVALUE:
        return storedValue(2);
    case IrCmd::NUM_TO_INT:
    case IrCmd::NUM_TO_UINT:
        if (FFlag::VornCodegenForwardRematerialize.value)
            recordForwardRematerialization(inst, index);
        return;
    default:
        return;
    }
}

void IrValueLocationTracking::recordRestoreOp(uint32_t index, IrOp location)
{
    IrInst& inst = function.instructions[index];
    uint8_t kind = uint8_t(getCmdValueKind(inst.cmd));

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
    if (value < function.valueRestoreOps.size() && function.valueRestoreOps[value].op == location)
    {
        function.valueRestoreOps[value] = {};
        cleared = true;
        if (!inst.needsReload)
            log(kLostLine, value, reg);
    }
    vmRegValue[reg] = kNoIndex;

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
    if (!clearedEntry)
        return;
    function.recordRestoreLocation(source, {});
    if (!function.instructions[source].needsReload)
        log(kLostLine, source, reg);
}

void IrValueLocationTracking::invalidateRestoreVmRegs(int start, int count)
{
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
    if (copy.op.kind != IrOpKind::VmReg || copy.kind != uint8_t(IrValueKind::Double) || copy.conversionCmd != uint8_t(IrCmd::NOP) || copy.lazy)
        return;
    int reg = int(copy.op.index);
    if (isCaptured(reg) || vmRegConvertedValue[reg] != kNoIndex)
        return;

    IrCmd conversion = inst.cmd == IrCmd::NUM_TO_UINT ? IrCmd::UINT_TO_NUM : IrCmd::INT_TO_NUM;
    function.recordRestoreLocation(index, {copy.op, uint8_t(IrValueKind::Double), uint8_t(conversion), false});
    vmRegConvertedValue[reg] = index;
    log(kRegisterLine, index, reg, getConversionCmdSuffix(conversion));
}

void IrValueLocationTracking::processStoreLocationHint(const StoreLocationHint& hint)
{
    if (hint.inst == kNoIndex || function.instructions[hint.inst].useCount == 0)
        return;
    if (hint.inst < function.valueRestoreOps.size() && function.valueRestoreOps[hint.inst].op.kind != IrOpKind::None)
        return;
    if (hint.location.kind != IrOpKind::VmReg)
        return;

    int reg = int(hint.location.index);
    if (reg > maxReg)
        maxReg = reg;
    invalidateRestoreOp(hint.location, false);
    if (!isCaptured(reg))
    {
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
    return source.lastUse != uint32_t(&inst - function.instructions.data());
}

} // namespace CodeGen
} // namespace Vorn
