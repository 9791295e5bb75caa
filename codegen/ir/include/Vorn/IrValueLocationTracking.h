// Which VM register or constant holds a copy of which IR value while a function is lowered, so
// that the register allocator can reload a value from there instead of spilling it.
#pragma once

#include "Vorn/CodeGenShared.h"
#include "Vorn/IrData.h"

#include <stdint.h>

namespace Vorn
{
namespace CodeGen
{

struct IrValueLocationTracking
{
    IrValueLocationTracking(LogBuilder* log, IrFunction& irFunction);

    void setRestoreCallback(void* context, void (*callback)(void* context, IrInst& inst));

    void beforeInstLowering(IrInst& inst);
    void afterInstLowering(IrInst& inst, uint32_t index);

    void recordRestoreOp(uint32_t index, IrOp location);
    // A tag-only write (skipValueInvalidation) leaves the payload of a number or pointer value in place.
    void invalidateRestoreOp(IrOp location, bool skipValueInvalidation);
    // Registers start to start + count inclusive (to the highest recorded for -1).
    void invalidateRestoreVmRegs(int start, int count);

    void processStoreLocationHint(const StoreLocationHint& hint);

    bool canBeRematerialized(IrCmd cmd);
    // The conversion's source lives on after it, so the converted copy can rebuild it.
    bool canRematerializeArguments(IrInst& inst);

    LogBuilder* logBuilder;
    IrFunction& function;

    uint32_t vmRegValue[256];
    uint32_t vmRegConvertedValue[256];
    int maxReg = 0;

    void* restoreCallbackContext = nullptr;
    void (*restoreCallback)(void* context, IrInst& inst) = nullptr;

private:
    bool isCaptured(int reg) const;
    bool isInValidRestoreBlock(uint32_t index) const;
    void restoreIfNeeded(uint32_t index);
    void log(const char* fmt, uint32_t index, int location, const char* suffix = "");
    void invalidateConvertedValue(IrOp location);
    void invalidateConversionSource(uint32_t value, int reg, bool clearedEntry);
    void recordStoredValue(const IrInst& inst, uint8_t valueOp, IrOp location, uint32_t index);
    void recordForwardRematerialization(IrInst& inst, uint32_t index);
};

} // namespace CodeGen
} // namespace Vorn
