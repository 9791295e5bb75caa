// Lowers the optimized IR of one function to arm64 code, one instruction at a time, on the fixed
// registers and frame every piece of native code shares. Guards branch to out-of-line exit and
// interrupt code that the function's end collects.
#pragma once

#include "Vorn/AssemblyBuilderA64.h"
#include "Vorn/CodeGenShared.h"
#include "Vorn/ConditionA64.h"
#include "Vorn/DenseHash.h"
#include "Vorn/IrData.h"
#include "Vorn/IrRegAllocA64.h"
#include "Vorn/IrValueLocationTracking.h"

#include <stddef.h>
#include <stdint.h>

#include <vector>

namespace Vorn
{
namespace CodeGen
{
namespace A64
{

// The same register seen as another kind: the w and x views, or the s, d and q views. No
// register stays none, so that the assembler still refuses it.
inline RegisterA64 castReg(KindA64 kind, RegisterA64 reg)
{
    return reg.kind == KindA64::none ? reg : RegisterA64{kind, reg.index};
}

class IrLoweringA64
{
public:
    IrLoweringA64(LogBuilder* logBuilder, AssemblyBuilderA64& assembler, ModuleHelpers& helpers, IrFunction& function, LoweringStats* stats);

    // next: the block lowered after the current one, so that a jump to it can be left out.
    void lowerInst(IrInst& inst, uint32_t index, const IrBlock& next);

    void startBlock(const IrBlock& block);
    void finishBlock(const IrBlock& curr, const IrBlock& next);
    // Interrupt and exit handlers, then the end of the function.
    void finishFunction();

    bool hasError() const;

    // A guard's branch: fresh is a new label of the guard's own; getTargetLabel gives the label to
    // branch to, and finalizeTargetLabel, after the branch, records or emits what the target needs.
    Label& getTargetLabel(IrOp target, uint32_t index, Label& fresh);
    void finalizeTargetLabel(IrOp target, uint32_t index, Label& fresh);

    // Leaves through target when the closure's environment is not safe.
    void checkSafeEnv(IrOp target, uint32_t index, const IrBlock& next);

    // A store removed at index left its value where the hint says, to be made when relied on.
    void processStoreLocationHint(const StoreLocationHint& hint, uint32_t index);

    // Falls through when storing the value into the object needs a write barrier, else jumps to
    // skip. valueTag -1: the tag is read from the value.
    void checkObjectBarrierConditions(RegisterA64 object, RegisterA64 temp, RegisterA64 value, IrOp valueOp, int valueTag, Label& skip);

    // Operands into registers and addresses. An operand kind tempAddr or tempAddrBuffer does not
    // take sets error; the others give no register, which the assembler refuses.
    RegisterA64 regOp(IrOp op);
    AddressA64 tempAddr(IrOp op, int offset, RegisterA64 temp = noreg);
    RegisterA64 tempInt(IrOp op);
    RegisterA64 tempUint(IrOp op);
    RegisterA64 tempInt64(IrOp op);
    RegisterA64 tempDouble(IrOp op);
    RegisterA64 tempFloat(IrOp op);
    AddressA64 tempAddrBuffer(IrOp bufferOp, IrOp indexOp, uint8_t tag);

    int intOp(IrOp op) const;
    unsigned uintOp(IrOp op) const;
    uint8_t tagOp(IrOp op) const;
    double doubleOp(IrOp op) const;
    long long int64Op(IrOp op) const;
    unsigned importOp(IrOp op) const;
    const IrConst& constOp(IrOp op) const;

    IrBlock& blockOp(IrOp op) const;
    Label& labelOp(IrOp op) const;

    // Operand k, None when the instruction has fewer operands
    static IrOp operand(const IrInst& inst, size_t k);

    bool isFallthroughBlock(const IrBlock& target, const IrBlock& next) const;
    void jumpOrFallthrough(IrBlock& target, const IrBlock& next);

    void allocAndIncrementCounterAt(CodeGenCounter kind, uint32_t pcpos);
    void incrementCounterAt(size_t index);

    LogBuilder* logBuilder;
    AssemblyBuilderA64& assembler;
    ModuleHelpers& helpers;
    IrFunction& function;
    LoweringStats* stats;

    IrRegAllocA64 regAlloc;
    IrValueLocationTracking valueTracking;

    std::vector<InterruptHandler> interruptHandlers;
    std::vector<ExitHandler> exitHandlers;
    DenseHashMap<uint32_t, uint32_t> exitHandlerMap{kNoIndex};

    // A command could not be lowered: the function must not be used.
    bool error = false;

private:
    // Commands 1 to 35: loads, stores, addresses and integer arithmetic
    void lowerInstLoadStore(IrInst& inst, uint32_t index, const IrBlock& next);
    void storeReg(RegisterA64 value, IrOp address, int offset);
    void loadValue(IrInst& inst, uint32_t index, KindA64 kind, IrOp address, int offset);
    void lowerGetArrAddr(IrInst& inst, uint32_t index);
    void lowerStoreSplitTvalue(IrInst& inst);
    void lowerDivisionInt64(IrInst& inst, uint32_t index);
    void lowerCheckDivInt64(IrInst& inst, uint32_t index);
    void emitBinaryInt(IrCmd cmd, RegisterA64 r, IrOp lhsOp, IrOp rhsOp);
    // A 32-bit word of the value at address + offset; zero from the zero register
    void storeConstant32(IrOp address, int offset, int value);

    // Commands 36 to 119: number, float and vector arithmetic, comparisons, jumps, tables, conversions
    void lowerInstArith(IrInst& inst, uint32_t index, const IrBlock& next);
    // Commands 120 to 215: VM calls and guards, GC, calls, returns, loops, bit operations, buffers
    void lowerInstVm(IrInst& inst, uint32_t index, const IrBlock& next);

    // A listing comment line, where the assembly listing goes
    void logComment(const char* fmt, ...) VORN_PRINTF_ATTR(2, 3);

    static void restoreValue(void* context, IrInst& inst);

    // Commands 120 to 215, beyond their dispatch
    void lowerInstBits(IrInst& inst, uint32_t index, const IrBlock& next);
    void emitValueAddress(RegisterA64 dst, IrOp op);
    static size_t getFallbackSlot(IrCmd cmd);
    void lowerInvokeFastcall(IrInst& inst, uint32_t index);
    void lowerGetCachedImport(IrInst& inst, uint32_t index);
    void lowerSetUpvalue(IrInst& inst, uint32_t index);
    void lowerCheckTruthy(IrInst& inst, uint32_t index);
    void lowerCheckArraySize(IrInst& inst, uint32_t index);
    void lowerCheckSlotMatch(IrInst& inst, uint32_t index);
    void lowerCheckBufferLen(IrInst& inst, uint32_t index);
    void lowerCheckCmpInt(IrInst& inst, uint32_t index);
    void lowerReturn(IrInst& inst, uint32_t index);
    void lowerNewClosure(IrInst& inst, uint32_t index);
    void emitBinaryBits(IrCmd cmd, RegisterA64 r, RegisterA64 lhs, RegisterA64 rhs);
    void emitUnaryBits(IrCmd cmd, RegisterA64 r, RegisterA64 src);
    void lowerRotateLeft(IrInst& inst, uint32_t index, KindA64 kind);
    void lowerShiftInt64(IrInst& inst, uint32_t index);
    void lowerInvokeLibm(IrInst& inst, uint32_t index);
};

// Conditions of integer compares (signed relations for Lt to NotGe) and of fcmp compares.
ConditionA64 getConditionInt(IrCondition cond);
ConditionA64 getConditionInt64(IrCondition cond);
ConditionA64 getConditionFP(IrCondition cond);
// The condition that holds with the compared operands exchanged; Count for those without one.
ConditionA64 getInverseCondition(ConditionA64 cond);

// Calls the VM fallback in the native context slot at offset for the instruction at pcpos.
void emitFallback(AssemblyBuilderA64& build, int offset, int pcpos);
// Calls a builtin through the C library from VM register arg into res; false for a builtin it
// does not handle.
bool emitBuiltin(AssemblyBuilderA64& build, IrFunction& function, IrRegAllocA64& regs, int bfid, int res, int arg, int nresults);
void emitAddOffset(AssemblyBuilderA64& build, RegisterA64 dst, RegisterA64 src, size_t offset);
// A trap at abort that the straight-line code jumps over.
void emitAbort(AssemblyBuilderA64& build, Label& abort);

} // namespace A64
} // namespace CodeGen
} // namespace Vorn
