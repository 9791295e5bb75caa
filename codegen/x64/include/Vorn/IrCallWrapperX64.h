// One call from native code to a C function: the arguments go from wherever they are to the
// registers and stack slots of the assembler's convention, in an order in which no move overwrites
// a source still needed (cycles are broken by copying a source aside), the values the call would
// clobber are saved, and the result is taken.
#pragma once

#include "Vorn/AssemblyBuilderX64.h"
#include "Vorn/IrData.h"
#include "Vorn/OperandX64.h"
#include "Vorn/RegisterX64.h"

#include <stddef.h>
#include <stdint.h>

namespace Vorn
{
namespace CodeGen
{
namespace X64
{

class IrRegAllocX64;
class ScopedRegX64;

struct CallArgument
{
    SizeX64 targetSize = SizeX64::none;
    OperandX64 source = noreg;
    IrOp sourceOp;
    OperandX64 target = noreg;
    bool candidate = true;
};

class IrCallWrapperX64
{
public:
    static constexpr int kMaxArguments = 6;
    static constexpr int kMaxVectorArguments = 4;

    IrCallWrapperX64(IrRegAllocX64& regs, AssemblyBuilderX64& build, uint32_t instIdx = kNoIndex);

    // sourceOp, the IR value in source, lets the call release its register at its last use
    void addArgument(SizeX64 targetSize, OperandX64 source, IrOp sourceOp = {});
    // The call frees the scoped register
    void addArgument(SizeX64 targetSize, ScopedRegX64& scopedReg);

    void call(const OperandX64& func);

    // After the call, reg holds the result for instIdx.
    void setResultRegister(RegisterX64 reg, uint32_t instIdx);

    // A register to compute the next argument in: its own target when that is free to take.
    RegisterX64 suggestNextArgumentRegister(SizeX64 size) const;
    OperandX64 getNextArgumentTarget(SizeX64 size) const;

    // The position-th integer argument register of the convention, or xmm0-xmm3 for xmmword
    template<int position>
    static RegisterX64 suggestArgumentRegister(SizeX64 size, AssemblyBuilderX64& build)
    {
        static_assert(position >= 0 && position < 4, "the four registers both conventions have");
        return argumentRegister(position, size, build.abi);
    }

    IrRegAllocX64& regs;
    AssemblyBuilderX64& build;
    uint32_t instIdx = kNoIndex;

    CallArgument args[kMaxArguments];
    int argCount = 0;

    int gprPos = 0;
    int xmmPos = 0;

    OperandX64 funcOp = noreg;

    RegisterX64 resultReg = noreg;
    uint32_t resultInstIdx = kNoIndex;

    // How many pending sources use each register
    uint8_t gprUses[16] = {};
    uint8_t xmmUses[16] = {};

private:
    static RegisterX64 argumentRegister(int position, SizeX64 size, ABIX64 abi);
    OperandX64 targetAt(int position, SizeX64 size) const;

    void countRegisterUses();
    CallArgument* findNonInterferingArgument();
    bool interferesWithActiveSources(const CallArgument& targetArg, int targetArgIndex) const;
    bool interferesWithActiveTarget(RegisterX64 sourceReg) const;
    bool interferesWithOperand(const OperandX64& op, RegisterX64 reg) const;
    RegisterX64 findConflictingTarget() const;

    void renameConflictingRegister(RegisterX64 conflict);
    void renameRegister(RegisterX64& target, RegisterX64 reg, RegisterX64 replacement);
    void renameSourceRegisters(RegisterX64 reg, RegisterX64 replacement);

    void placeImmediates();
    void moveToTarget(CallArgument& arg);
    void storeToStackTarget(CallArgument& arg);
    void releaseSourceOp(CallArgument& arg);

    void freeSourceRegisters(const OperandX64& op);
    void addRegisterUse(RegisterX64 reg);
    void removeRegisterUse(RegisterX64 reg);
    uint8_t& getRegisterUses(RegisterX64 reg);
    uint8_t getRegisterUses(RegisterX64 reg) const;
};

} // namespace X64
} // namespace CodeGen
} // namespace Vorn
