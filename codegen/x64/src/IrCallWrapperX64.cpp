#include "Vorn/IrCallWrapperX64.h"

#include "Vorn/Common.h"
#include "Vorn/IrRegAllocX64.h"

namespace Vorn
{
namespace CodeGen
{
namespace X64
{

static const RegisterX64 kSystemVArgs[] = {rdi, rsi, rdx, rcx, r8, r9};
static const RegisterX64 kWindowsArgs[] = {rcx, rdx, r8, r9};
// Windows arguments past the four registers, above the callee's shadow area
constexpr int kWindowsStackArgsOffset = 32;

static bool isVector(RegisterX64 reg)
{
    return reg.size == SizeX64::xmmword;
}

// The same register for the moves: sizes apart, general and vector registers are told apart.
static bool sameRegister(RegisterX64 a, RegisterX64 b)
{
    return a.index == b.index && isVector(a) == isVector(b);
}

static bool isCountedRegister(RegisterX64 reg)
{
    return reg != noreg && reg != rip;
}

IrCallWrapperX64::IrCallWrapperX64(IrRegAllocX64& allocator, AssemblyBuilderX64& assembly, uint32_t inst)
    : regs(allocator)
    , build(assembly)
    , instIdx(inst)
{
}

RegisterX64 IrCallWrapperX64::argumentRegister(int position, SizeX64 size, ABIX64 abi)
{
    if (size == SizeX64::xmmword)
        return RegisterX64{SizeX64::xmmword, uint8_t(position)};

    RegisterX64 reg = abi == ABIX64::Windows ? kWindowsArgs[position] : kSystemVArgs[position];
    return RegisterX64{size, reg.index};
}

OperandX64 IrCallWrapperX64::targetAt(int position, SizeX64 size) const
{
    if (build.abi == ABIX64::Windows && size != SizeX64::xmmword && position >= 4)
        return OperandX64(size, noreg, 1, rsp, kWindowsStackArgsOffset + 8 * (position - 4));

    return argumentRegister(position, size, build.abi);
}

OperandX64 IrCallWrapperX64::getNextArgumentTarget(SizeX64 size) const
{
    // One position counts for both kinds on Windows
    if (size == SizeX64::xmmword)
        return targetAt(build.abi == ABIX64::Windows ? gprPos : xmmPos, size);

    return targetAt(gprPos, size);
}

void IrCallWrapperX64::addArgument(SizeX64 targetSize, OperandX64 source, IrOp sourceOp)
{
    VORN_ASSERT(argCount < kMaxArguments);

    CallArgument& arg = args[argCount++];
    arg.targetSize = targetSize;
    arg.source = source;
    arg.sourceOp = sourceOp;
    arg.target = getNextArgumentTarget(targetSize);

    if (build.abi == ABIX64::Windows)
    {
        gprPos++;
        xmmPos++;
    }
    else if (targetSize == SizeX64::xmmword)
    {
        xmmPos++;
    }
    else
    {
        gprPos++;
    }

    VORN_ASSERT(targetSize != SizeX64::xmmword || arg.target.base.index < kMaxVectorArguments);
}

void IrCallWrapperX64::addArgument(SizeX64 targetSize, ScopedRegX64& scopedReg)
{
    addArgument(targetSize, scopedReg.release());
}

void IrCallWrapperX64::setResultRegister(RegisterX64 reg, uint32_t inst)
{
    resultReg = reg;
    resultInstIdx = inst;
}

RegisterX64 IrCallWrapperX64::suggestNextArgumentRegister(SizeX64 size) const
{
    OperandX64 target = getNextArgumentTarget(size);

    if (target.cat == CategoryX64::reg && regs.canTakeReg(target.base))
        return regs.takeReg(target.base, kNoIndex);

    return regs.allocReg(size, kNoIndex);
}

void IrCallWrapperX64::call(const OperandX64& func)
{
    funcOp = func;

    if (resultReg != noreg)
        regs.freeReg(resultReg);

    countRegisterUses();

    for (int i = 0; i < argCount; i++)
    {
        CallArgument& arg = args[i];

        releaseSourceOp(arg);

        if (arg.source.cat == CategoryX64::imm)
        {
            // Placed last, when no source needs their targets any more
            arg.candidate = false;
        }
        else if (arg.target.cat == CategoryX64::mem)
        {
            storeToStackTarget(arg);
            arg.candidate = false;
        }
        else if (arg.source.cat == CategoryX64::reg && sameRegister(arg.source.base, arg.target.base))
        {
            freeSourceRegisters(arg.source);

            if (getRegisterUses(arg.target.base) == 0)
                regs.takeReg(arg.target.base, kNoIndex);
            else
                addRegisterUse(arg.target.base);

            arg.candidate = false;
        }
    }

    for (;;)
    {
        if (CallArgument* arg = findNonInterferingArgument())
        {
            freeSourceRegisters(arg->source);
            regs.takeReg(arg->target.base, kNoIndex);
            moveToTarget(*arg);
            arg->candidate = false;
            continue;
        }

        RegisterX64 conflict = findConflictingTarget();
        if (conflict == noreg)
            break;

        renameConflictingRegister(conflict);
    }

    placeImmediates();

    freeSourceRegisters(funcOp);

    for (int i = 0; i < argCount; i++)
    {
        if (args[i].target.cat == CategoryX64::reg)
            regs.freeReg(args[i].target.base);
    }

    // The call clobbers every register the allocator hands out
    regs.preserveAndFreeInstValues();

    build.call(funcOp);

    if (resultReg != noreg)
    {
        regs.takeReg(resultReg, resultInstIdx);

        RegisterX64 returned{resultReg.size, 0};
        if (resultReg != returned)
            build.mov(resultReg, returned);
    }
}

void IrCallWrapperX64::releaseSourceOp(CallArgument& arg)
{
    if (arg.sourceOp.kind != IrOpKind::Inst)
        return;

    IrInst& inst = regs.function.instructions[arg.sourceOp.index];
    RegisterX64 reg = getInstRegX64(inst);

    if (regs.isLastUseReg(inst, instIdx))
    {
        // The register now belongs to the counted uses, which free it
        setInstRegX64(inst, noreg);
    }
    else if (reg != noreg && (isVector(reg) || regs.shouldFreeGpr(reg)))
    {
        // The value is saved, to be reloaded later, and the register serves the call
        regs.takeReg(reg, kNoIndex);
    }
}

void IrCallWrapperX64::storeToStackTarget(CallArgument& arg)
{
    freeSourceRegisters(arg.source);

    if (arg.source.cat == CategoryX64::mem)
    {
        ScopedRegX64 tmp(regs, arg.targetSize);

        if (arg.source.memSize == SizeX64::none)
            build.lea(tmp.reg, arg.source);
        else
            build.mov(tmp.reg, arg.source);

        build.mov(arg.target, tmp.reg);
    }
    else
    {
        build.mov(arg.target, arg.source);
    }
}

void IrCallWrapperX64::placeImmediates()
{
    for (int i = 0; i < argCount; i++)
    {
        CallArgument& arg = args[i];
        if (arg.source.cat != CategoryX64::imm)
            continue;

        arg.candidate = true;

        if (arg.target.cat == CategoryX64::reg)
        {
            RegisterX64 target = arg.target.base;
            if (interferesWithOperand(funcOp, target))
                renameConflictingRegister(target);

            regs.takeReg(target, kNoIndex);
        }

        moveToTarget(arg);
        arg.candidate = false;
    }
}

void IrCallWrapperX64::countRegisterUses()
{
    for (int i = 0; i < argCount; i++)
    {
        addRegisterUse(args[i].source.base);
        addRegisterUse(args[i].source.index);
    }

    addRegisterUse(funcOp.base);
    addRegisterUse(funcOp.index);
}

CallArgument* IrCallWrapperX64::findNonInterferingArgument()
{
    for (int i = 0; i < argCount; i++)
    {
        CallArgument& arg = args[i];
        if (arg.candidate && !interferesWithActiveSources(arg, i) && !interferesWithOperand(funcOp, arg.target.base))
            return &arg;
    }

    return nullptr;
}

bool IrCallWrapperX64::interferesWithActiveSources(const CallArgument& targetArg, int targetArgIndex) const
{
    for (int i = 0; i < argCount; i++)
    {
        if (i != targetArgIndex && args[i].candidate && interferesWithOperand(args[i].source, targetArg.target.base))
            return true;
    }

    return false;
}

bool IrCallWrapperX64::interferesWithActiveTarget(RegisterX64 sourceReg) const
{
    for (int i = 0; i < argCount; i++)
    {
        if (args[i].candidate && args[i].target.cat == CategoryX64::reg && sameRegister(args[i].target.base, sourceReg))
            return true;
    }

    return false;
}

bool IrCallWrapperX64::interferesWithOperand(const OperandX64& op, RegisterX64 reg) const
{
    if (op.cat == CategoryX64::imm)
        return false;

    return (isCountedRegister(op.base) && sameRegister(op.base, reg)) || (isCountedRegister(op.index) && sameRegister(op.index, reg));
}

RegisterX64 IrCallWrapperX64::findConflictingTarget() const
{
    for (int i = 0; i < argCount; i++)
    {
        const CallArgument& arg = args[i];
        if (!arg.candidate || arg.source.cat == CategoryX64::imm)
            continue;

        if (isCountedRegister(arg.source.base) && interferesWithActiveTarget(arg.source.base))
            return arg.source.base;
        if (isCountedRegister(arg.source.index) && interferesWithActiveTarget(arg.source.index))
            return arg.source.index;
    }

    if (funcOp.cat != CategoryX64::imm)
    {
        if (isCountedRegister(funcOp.base) && interferesWithActiveTarget(funcOp.base))
            return funcOp.base;
        if (isCountedRegister(funcOp.index) && interferesWithActiveTarget(funcOp.index))
            return funcOp.index;
    }

    return noreg;
}

void IrCallWrapperX64::renameConflictingRegister(RegisterX64 conflict)
{
    // The whole register is copied: the conflict may be named by a narrower target (ecx of an
    // immediate) while a source reads all of it (the address in rcx the call goes through).
    if (!isVector(conflict))
        conflict.size = SizeX64::qword;

    // A register that is itself a pending target would only move the conflict there
    RegisterX64 refused[kMaxArguments];
    int refusedCount = 0;

    RegisterX64 replacement = regs.allocReg(conflict.size, kNoIndex);
    while (replacement != noreg && (interferesWithActiveTarget(replacement) || interferesWithOperand(funcOp, replacement)) &&
           refusedCount < kMaxArguments)
    {
        refused[refusedCount++] = replacement;
        replacement = regs.allocReg(conflict.size, kNoIndex);
    }

    for (int i = 0; i < refusedCount; i++)
        regs.freeReg(refused[i]);

    // The allocator has flagged the failure; the function is not used
    if (replacement == noreg)
        return;

    if (isVector(conflict))
        build.vmovsd(replacement, conflict, conflict);
    else
        build.mov(replacement, conflict);

    renameSourceRegisters(conflict, replacement);
}

void IrCallWrapperX64::renameRegister(RegisterX64& target, RegisterX64 reg, RegisterX64 replacement)
{
    if (isCountedRegister(target) && sameRegister(target, reg))
    {
        addRegisterUse(replacement);
        removeRegisterUse(target);
        target.index = replacement.index;
    }
}

void IrCallWrapperX64::renameSourceRegisters(RegisterX64 reg, RegisterX64 replacement)
{
    for (int i = 0; i < argCount; i++)
    {
        CallArgument& arg = args[i];
        if (!arg.candidate || arg.source.cat == CategoryX64::imm)
            continue;

        renameRegister(arg.source.base, reg, replacement);
        renameRegister(arg.source.index, reg, replacement);
    }

    if (funcOp.cat != CategoryX64::imm)
    {
        renameRegister(funcOp.base, reg, replacement);
        renameRegister(funcOp.index, reg, replacement);
    }
}

void IrCallWrapperX64::moveToTarget(CallArgument& arg)
{
    const OperandX64& source = arg.source;

    if (source.cat == CategoryX64::imm)
    {
        build.mov(arg.target, source);
    }
    else if (source.cat == CategoryX64::mem)
    {
        if (source.memSize == SizeX64::none)
            build.lea(arg.target, source);
        else if (isVector(arg.target.base) && source.memSize == SizeX64::xmmword)
            build.vmovups(arg.target, source);
        else if (isVector(arg.target.base))
            build.vmovsd(arg.target, source);
        else
            build.mov(arg.target, source);
    }
    else if (isVector(source.base))
    {
        build.vmovsd(arg.target, source, source);
    }
    else
    {
        build.mov(arg.target, source);
    }
}

void IrCallWrapperX64::freeSourceRegisters(const OperandX64& op)
{
    if (op.cat == CategoryX64::imm)
        return;

    removeRegisterUse(op.base);
    removeRegisterUse(op.index);
}

void IrCallWrapperX64::addRegisterUse(RegisterX64 reg)
{
    if (isCountedRegister(reg))
        getRegisterUses(reg)++;
}

void IrCallWrapperX64::removeRegisterUse(RegisterX64 reg)
{
    if (!isCountedRegister(reg))
        return;

    uint8_t& uses = getRegisterUses(reg);
    VORN_ASSERT(uses != 0);
    uses--;

    if (uses == 0 && (isVector(reg) || regs.shouldFreeGpr(reg)))
        regs.freeReg(reg);
}

uint8_t& IrCallWrapperX64::getRegisterUses(RegisterX64 reg)
{
    return isVector(reg) ? xmmUses[reg.index] : gprUses[reg.index];
}

uint8_t IrCallWrapperX64::getRegisterUses(RegisterX64 reg) const
{
    return isVector(reg) ? xmmUses[reg.index] : gprUses[reg.index];
}

} // namespace X64
} // namespace CodeGen
} // namespace Vorn
