#include "Vorn/EmitHelpersX64.h"

#include "Vorn/AssemblyBuilderX64.h"
#include "Vorn/CodeGenX64.h"
#include "Vorn/EmitCommonX64.h"
#include "Vorn/IrCallWrapperX64.h"
#include "Vorn/IrRegAllocX64.h"

#include "lobject.h"
#include "lstate.h"
#include "ltm.h"

#include <stddef.h>

#include <initializer_list>

VORN_FASTFLAG(VornCIProto)

namespace Vorn
{
namespace CodeGen
{
namespace X64
{

static OperandX64 nativeContextSlot(size_t offset)
{
    return qword[regNativeContext + int(offset)];
}

#define NATIVE_CONTEXT(name) nativeContextSlot(offsetof(NativeContext, name))

static_assert(TM_SUB == TM_ADD + 1 && TM_MUL == TM_ADD + 2 && TM_DIV == TM_ADD + 3 && TM_IDIV == TM_ADD + 4 && TM_MOD == TM_ADD + 5 &&
                  TM_POW == TM_ADD + 6 && TM_UNM == TM_ADD + 7,
    "the arithmetic events in the order of their native context slots");
static_assert(offsetof(NativeContext, luaV_doarithunm) == offsetof(NativeContext, luaV_doarithadd) + 7 * 8, "one slot per arithmetic event");

static void copyValue(AssemblyBuilderX64& build, RegisterX64 tmp, OperandX64 to, OperandX64 from)
{
    build.vmovups(tmp, OperandX64(SizeX64::xmmword, from.index, from.scale, from.base, from.imm));
    build.vmovups(OperandX64(SizeX64::xmmword, to.index, to.scale, to.base, to.imm), tmp);
}

// func(L, args...), which may move the stack
static void callWithState(IrRegAllocX64& regs, AssemblyBuilderX64& build, std::initializer_list<OperandX64> args, OperandX64 func)
{
    IrCallWrapperX64 callWrap(regs, build);
    callWrap.addArgument(SizeX64::qword, regState);
    for (OperandX64 arg : args)
        callWrap.addArgument(SizeX64::qword, arg);
    callWrap.call(func);

    emitUpdateBase(build);
}

void callArithHelper(IrRegAllocX64& regs, AssemblyBuilderX64& build, int ra, OperandX64 b, OperandX64 c, TMS tm)
{
    if (tm < TM_ADD || tm > TM_UNM)
        return;

    callWithState(regs, build, {vmReg(ra), b, c}, nativeContextSlot(offsetof(NativeContext, luaV_doarithadd) + 8 * size_t(tm - TM_ADD)));
}

void callLengthHelper(IrRegAllocX64& regs, AssemblyBuilderX64& build, int ra, int rb)
{
    callWithState(regs, build, {vmReg(ra), vmReg(rb)}, NATIVE_CONTEXT(luaV_dolen));
}

void callGetTable(IrRegAllocX64& regs, AssemblyBuilderX64& build, int rb, OperandX64 c, int ra)
{
    callWithState(regs, build, {vmReg(rb), c, vmReg(ra)}, NATIVE_CONTEXT(luaV_gettable));
}

void callSetTable(IrRegAllocX64& regs, AssemblyBuilderX64& build, int rb, OperandX64 c, int ra)
{
    callWithState(regs, build, {vmReg(rb), c, vmReg(ra)}, NATIVE_CONTEXT(luaV_settable));
}

void callBarrierObject(IrRegAllocX64& regs, AssemblyBuilderX64& build, RegisterX64 object, IrOp objectOp, RegisterX64 ra, IrOp raOp, int ratag)
{
    Label skip;

    ScopedRegX64 tmp(regs, SizeX64::qword);
    checkObjectBarrierConditions(build, tmp.reg, object, ra, raOp, ratag, skip);

    {
        ScopedSpills spillGuard(regs);

        IrCallWrapperX64 callWrap(regs, build);
        callWrap.addArgument(SizeX64::qword, regState);
        callWrap.addArgument(SizeX64::qword, object, objectOp);
        callWrap.addArgument(SizeX64::qword, tmp);
        callWrap.call(NATIVE_CONTEXT(luaC_barrierf));
    }

    build.setLabel(skip);
}

void callBarrierTableFast(IrRegAllocX64& regs, AssemblyBuilderX64& build, RegisterX64 table, IrOp tableOp)
{
    Label skip;

    // Only a black table goes back to gray
    build.test(byte[table + offsetof(GCheader, marked)], 1 << 2);
    build.jcc(ConditionX64::Zero, skip);

    {
        ScopedSpills spillGuard(regs);

        IrCallWrapperX64 callWrap(regs, build);
        callWrap.addArgument(SizeX64::qword, regState);
        callWrap.addArgument(SizeX64::qword, table, tableOp);
        callWrap.addArgument(SizeX64::qword, unsized[table + offsetof(LuaTable, graynext)]);
        callWrap.call(NATIVE_CONTEXT(luaC_barrierback));
    }

    build.setLabel(skip);
}

void callStepGc(IrRegAllocX64& regs, AssemblyBuilderX64& build)
{
    Label skip;

    {
        ScopedRegX64 tmp1(regs, SizeX64::qword);
        ScopedRegX64 tmp2(regs, SizeX64::qword);

        build.mov(tmp1.reg, qword[regState + offsetof(lua_State, global)]);
        build.mov(tmp2.reg, qword[tmp1.reg + offsetof(global_State, totalbytes)]);
        build.cmp(tmp2.reg, qword[tmp1.reg + offsetof(global_State, GCthreshold)]);
        build.jcc(ConditionX64::Below, skip);
    }

    {
        ScopedSpills spillGuard(regs);

        IrCallWrapperX64 callWrap(regs, build);
        callWrap.addArgument(SizeX64::qword, regState);
        callWrap.addArgument(SizeX64::dword, 1);
        callWrap.call(NATIVE_CONTEXT(luaC_step));
        emitUpdateBase(build);
    }

    build.setLabel(skip);
}

void emitFallback(IrRegAllocX64& regs, AssemblyBuilderX64& build, int offset, int pcpos)
{
    IrCallWrapperX64 callWrap(regs, build);
    callWrap.addArgument(SizeX64::qword, regState);

    RegisterX64 reg = callWrap.suggestNextArgumentRegister(SizeX64::qword);
    build.mov(reg, stackCode);
    callWrap.addArgument(SizeX64::qword, unsized[reg + pcpos * int(sizeof(uint32_t))]);

    callWrap.addArgument(SizeX64::qword, regBase);
    callWrap.addArgument(SizeX64::qword, regConstants);
    callWrap.call(qword[regNativeContext + offset]);

    emitUpdateBase(build);
}

void emitInstCall(IrRegAllocX64& regs, AssemblyBuilderX64& build, ModuleHelpers& helpers, int ra, int nparams, int nresults)
{
    {
        IrCallWrapperX64 callWrap(regs, build);
        callWrap.addArgument(SizeX64::qword, regState);
        callWrap.addArgument(SizeX64::qword, vmReg(ra));

        if (nparams == LUA_MULTRET)
            callWrap.addArgument(SizeX64::qword, qword[regState + offsetof(lua_State, top)]);
        else
            callWrap.addArgument(SizeX64::qword, vmReg(ra + nparams + 1));

        callWrap.addArgument(SizeX64::dword, nresults);
        callWrap.call(NATIVE_CONTEXT(callProlog));
    }

    emitUpdateBase(build);

    // The closure to call is in rax
    Label cFuncCall;
    build.test(byte[rax + offsetof(Closure, isC)], 1);
    build.jcc(ConditionX64::NotZero, cFuncCall);

    {
        RegisterX64 proto = rcx;
        RegisterX64 ci = rdx;
        RegisterX64 argi = rsi;
        RegisterX64 argend = rdi;

        if (FFlag::VornCIProto.value)
        {
            build.mov(ci, qword[regState + offsetof(lua_State, ci)]);
            build.mov(proto, qword[ci + offsetof(CallInfo, proto)]);
        }
        else
        {
            build.mov(proto, qword[rax + offsetof(Closure, l.p)]);
        }

        build.mov(stackClosure, rax);
        build.mov(ci, qword[regState + offsetof(lua_State, ci)]);

        // The parameters not given are nil
        build.mov(argi, qword[regState + offsetof(lua_State, top)]);
        build.movzx(eax, byte[proto + offsetof(Proto, numparams)]);
        build.shl(eax, 4);
        build.lea(argend, unsized[regBase + rax]);

        Label fillLoop, fillDone;
        build.setLabel(fillLoop);
        build.cmp(argi, argend);
        build.jcc(ConditionX64::NotBelow, fillDone);
        build.mov(dword[argi + offsetof(lua_TValue, tt)], LUA_TNIL);
        build.add(argi, int(sizeof(lua_TValue)));
        build.jmp(fillLoop);
        build.setLabel(fillDone);

        // A vararg function keeps its extra arguments below the top
        Label keepTop;
        build.mov(rax, qword[ci + offsetof(CallInfo, top)]);
        build.test(byte[proto + offsetof(Proto, is_vararg)], 1);
        build.jcc(ConditionX64::Zero, keepTop);
        build.mov(rax, argi);
        build.setLabel(keepTop);
        build.mov(qword[regState + offsetof(lua_State, top)], rax);

        build.mov(rax, qword[proto + offsetof(Proto, code)]);
        build.mov(stackCode, rax);
        build.mov(qword[ci + offsetof(CallInfo, savedpc)], rax);
        build.mov(regConstants, qword[proto + offsetof(Proto, k)]);

        build.mov(rax, qword[proto + offsetof(Proto, exectarget)]);
        build.test(rax, rax);
        build.jcc(ConditionX64::Zero, helpers.exitContinueVm);
        build.mov(dword[ci + offsetof(CallInfo, flags)], LUA_CALLINFO_NATIVE);
        build.jmp(rax);
    }

    build.setLabel(cFuncCall);
    {
        regs.takeReg(rax, kNoIndex);

        IrCallWrapperX64 callWrap(regs, build);
        callWrap.addArgument(SizeX64::qword, regState);
        callWrap.call(qword[rax + offsetof(Closure, c.f)]);

        // A yield or an error leaves native code
        build.test(eax, eax);
        build.jcc(ConditionX64::Less, helpers.exitNoContinueVm);
    }

    if (nresults == 0 || nresults == 1)
    {
        RegisterX64 ci = rdx;
        RegisterX64 cip = rcx;

        build.mov(ci, qword[regState + offsetof(lua_State, ci)]);
        build.lea(cip, unsized[ci - int(sizeof(CallInfo))]);
        build.mov(regBase, qword[cip + offsetof(CallInfo, base)]);
        build.mov(qword[regState + offsetof(lua_State, base)], regBase);

        if (nresults == 1)
        {
            // The last of the eax results, or nil when there are none
            RegisterX64 firstResult = rsi;
            build.mov(firstResult, qword[regState + offsetof(lua_State, top)]);
            build.shl(eax, 4);
            build.sub(firstResult, rax);
            copyValue(build, xmm0, vmReg(ra), unsized[firstResult]);

            Label hasResult;
            build.test(eax, eax);
            build.jcc(ConditionX64::NotZero, hasResult);
            build.mov(vmRegTag(ra), LUA_TNIL);
            build.setLabel(hasResult);
        }

        build.mov(qword[regState + offsetof(lua_State, ci)], cip);
        build.mov(rax, qword[cip + offsetof(CallInfo, top)]);
        build.mov(qword[regState + offsetof(lua_State, top)], rax);
    }
    else
    {
        regs.takeReg(eax, kNoIndex);

        IrCallWrapperX64 callWrap(regs, build);
        callWrap.addArgument(SizeX64::qword, regState);
        callWrap.addArgument(SizeX64::dword, nresults);
        callWrap.addArgument(SizeX64::dword, eax);
        callWrap.call(NATIVE_CONTEXT(callEpilogC));

        emitUpdateBase(build);
    }
}

void emitInstSetList(IrRegAllocX64& regs, AssemblyBuilderX64& build, int ra, int rb, int count, uint32_t index, int knownSize)
{
    int last = int(index) + count - 1;

    RegisterX64 valueBytes = rbx;
    RegisterX64 lastIndex = edx;

    if (count == LUA_MULTRET)
    {
        // Every value up to the top; the top goes back to the frame's
        build.mov(valueBytes, qword[regState + offsetof(lua_State, top)]);
        build.lea(rax, vmReg(rb));
        build.sub(valueBytes, rax);
        build.mov(rax, qword[regState + offsetof(lua_State, ci)]);
        build.mov(rax, qword[rax + offsetof(CallInfo, top)]);
        build.mov(qword[regState + offsetof(lua_State, top)], rax);

        build.mov(lastIndex, RegisterX64{SizeX64::dword, valueBytes.index});
        build.shr(lastIndex, 4);
        build.add(lastIndex, int(index) - 1);
    }

    RegisterX64 table = regs.takeReg(rax, kNoIndex);
    build.mov(table, vmRegValue(SizeX64::qword, ra));

    if (count == LUA_MULTRET || knownSize < last)
    {
        OperandX64 lastOp = count == LUA_MULTRET ? OperandX64(lastIndex) : OperandX64(last);

        Label skipResize;
        build.cmp(dword[table + offsetof(LuaTable, sizearray)], lastOp);
        build.jcc(ConditionX64::NotBelow, skipResize);

        IrCallWrapperX64 callWrap(regs, build);
        callWrap.addArgument(SizeX64::qword, regState);
        callWrap.addArgument(SizeX64::qword, table);
        callWrap.addArgument(SizeX64::dword, lastOp);
        callWrap.call(NATIVE_CONTEXT(luaH_resizearray));

        table = regs.takeReg(rax, kNoIndex);
        build.mov(table, vmRegValue(SizeX64::qword, ra));
        build.setLabel(skipResize);
    }

    RegisterX64 arrayDst = rdx;
    build.mov(arrayDst, qword[table + offsetof(LuaTable, array)]);

    if (count == LUA_MULTRET || count > 4)
    {
        RegisterX64 offset = rcx;

        build.xor_(offset, offset);
        if (index != 1)
            build.add(arrayDst, int(index - 1) * int(sizeof(lua_TValue)));

        Label repeatLoop, endLoop;
        OperandX64 limit = count == LUA_MULTRET ? OperandX64(valueBytes) : OperandX64(count * int(sizeof(lua_TValue)));

        if (count == LUA_MULTRET)
        {
            build.cmp(offset, limit);
            build.jcc(ConditionX64::NotBelow, endLoop);
        }

        build.setLabel(repeatLoop);
        copyValue(build, xmm0, unsized[offset + arrayDst], unsized[offset + regBase + rb * int(sizeof(lua_TValue))]);
        build.add(offset, int(sizeof(lua_TValue)));
        build.cmp(offset, limit);
        build.jcc(ConditionX64::Below, repeatLoop);

        build.setLabel(endLoop);
    }
    else
    {
        for (int i = 0; i < count; i++)
            copyValue(build, xmm0, unsized[arrayDst + (int(index) - 1 + i) * int(sizeof(lua_TValue))], vmReg(rb + i));
    }

    callBarrierTableFast(regs, build, table, {});
}

void emitInstForGLoop(IrRegAllocX64& regs, AssemblyBuilderX64& build, int ra, int aux, Label& loopRepeat)
{
    // The registers the node iteration helper takes them in
    RegisterX64 table = IrCallWrapperX64::suggestArgumentRegister<1>(SizeX64::qword, build);
    RegisterX64 index = IrCallWrapperX64::suggestArgumentRegister<2>(SizeX64::qword, build);
    RegisterX64 index32{SizeX64::dword, index.index};
    RegisterX64 elemPtr = rax;

    build.mov(table, vmRegValue(SizeX64::qword, ra + 1));
    build.mov(index, vmRegValue(SizeX64::qword, ra + 2));

    build.mov(eax, index32);
    build.shl(eax, 4);
    build.add(elemPtr, qword[table + offsetof(LuaTable, array)]);

    // Variables past the key and the value are nil
    for (int i = 2; i < aux; ++i)
        build.mov(vmRegTag(ra + 3 + i), LUA_TNIL);

    Label skipArray, skipArrayNil;

    Label loop = build.setLabel();
    build.cmp(index32, dword[table + offsetof(LuaTable, sizearray)]);
    build.jcc(ConditionX64::NotBelow, skipArray);

    // The key is the 1-based index, the iteration state the next 0-based one
    build.inc(index);

    build.cmp(dword[elemPtr + offsetof(lua_TValue, tt)], LUA_TNIL);
    build.jcc(ConditionX64::Equal, skipArrayNil);

    build.mov(vmRegValue(SizeX64::qword, ra + 2), index);

    build.vcvtsi2sd(xmm0, xmm0, index32);
    build.vmovsd(vmRegValue(SizeX64::qword, ra + 3), xmm0);
    build.mov(vmRegTag(ra + 3), LUA_TNUMBER);

    copyValue(build, xmm2, vmReg(ra + 4), unsized[elemPtr]);

    build.jmp(loopRepeat);

    build.setLabel(skipArrayNil);
    build.add(elemPtr, int(sizeof(lua_TValue)));
    build.jmp(loop);

    build.setLabel(skipArray);

    regs.takeReg(table, kNoIndex);
    regs.takeReg(index, kNoIndex);

    IrCallWrapperX64 callWrap(regs, build);
    callWrap.addArgument(SizeX64::qword, regState);
    callWrap.addArgument(SizeX64::qword, table);
    callWrap.addArgument(SizeX64::qword, index);
    callWrap.addArgument(SizeX64::qword, vmReg(ra));
    callWrap.call(NATIVE_CONTEXT(forgLoopNodeIter));

    build.test(al, al);
    build.jcc(ConditionX64::NotZero, loopRepeat);
}

void emitBuiltin(IrRegAllocX64& regs, AssemblyBuilderX64& build, int bfid, int ra, int arg, int nresults)
{
    constexpr int kBuiltinFrexp = 14;
    constexpr int kBuiltinModf = 20;

    if (bfid != kBuiltinFrexp && bfid != kBuiltinModf)
        return;

    IrCallWrapperX64 callWrap(regs, build);
    callWrap.addArgument(SizeX64::xmmword, vmRegValue(SizeX64::qword, arg));
    callWrap.addArgument(SizeX64::qword, unsized[rsp + kStackTemporaryOffset]);
    callWrap.call(bfid == kBuiltinFrexp ? NATIVE_CONTEXT(libm_frexp) : NATIVE_CONTEXT(libm_modf));

    if (bfid == kBuiltinFrexp)
    {
        build.vmovsd(vmRegValue(SizeX64::qword, ra), xmm0);
        build.mov(vmRegTag(ra), LUA_TNUMBER);

        if (nresults > 1)
        {
            build.vcvtsi2sd(xmm0, xmm0, dword[rsp + kStackTemporaryOffset]);
            build.vmovsd(vmRegValue(SizeX64::qword, ra + 1), xmm0);
            build.mov(vmRegTag(ra + 1), LUA_TNUMBER);
        }
    }
    else
    {
        // The integral part went through the out-parameter, the fraction is returned
        build.vmovsd(xmm1, qword[rsp + kStackTemporaryOffset]);
        build.vmovsd(vmRegValue(SizeX64::qword, ra), xmm1);
        build.mov(vmRegTag(ra), LUA_TNUMBER);

        if (nresults > 1)
        {
            build.vmovsd(vmRegValue(SizeX64::qword, ra + 1), xmm0);
            build.mov(vmRegTag(ra + 1), LUA_TNUMBER);
        }
    }
}

#undef NATIVE_CONTEXT

} // namespace X64
} // namespace CodeGen
} // namespace Vorn
