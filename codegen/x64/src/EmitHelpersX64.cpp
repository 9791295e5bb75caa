#include "Vorn/EmitHelpersX64.h"

#include "Vorn/AssemblyBuilderX64.h"
#include "Vorn/EmitCommonX64.h"
#include "Vorn/IrUtils.h"

#include "lgc.h"
#include "lobject.h"
#include "lstate.h"

#include <stddef.h>

namespace Vorn
{
namespace CodeGen
{
namespace X64
{

static const ConditionX64 kIntConditions[] = {
    ConditionX64::Equal,
    ConditionX64::NotEqual,
    ConditionX64::Less,
    ConditionX64::NotLess,
    ConditionX64::LessEqual,
    ConditionX64::NotLessEqual,
    ConditionX64::Greater,
    ConditionX64::NotGreater,
    ConditionX64::GreaterEqual,
    ConditionX64::NotGreaterEqual,
    ConditionX64::Below,
    ConditionX64::BelowEqual,
    ConditionX64::Above,
    ConditionX64::AboveEqual,
};

static_assert(sizeof(kIntConditions) / sizeof(kIntConditions[0]) == size_t(IrCondition::Count), "one integer condition per IR condition");

ConditionX64 getConditionInt(IrCondition cond)
{
    return size_t(cond) < size_t(IrCondition::Count) ? kIntConditions[size_t(cond)] : ConditionX64::Zero;
}

void jumpOnNumberCmp(AssemblyBuilderX64& build, RegisterX64 tmp, OperandX64 lhs, OperandX64 rhs, IrCondition cond, Label& label, bool floatPrecision)
{
    // Less is tested as above with the operands exchanged, so that unordered is never less
    bool greaterFamily = cond == IrCondition::Gt || cond == IrCondition::NotGt || cond == IrCondition::Ge || cond == IrCondition::NotGe;
    OperandX64 first = greaterFamily ? lhs : rhs;
    OperandX64 second = greaterFamily ? rhs : lhs;

    if (first.cat != CategoryX64::reg)
    {
        if (floatPrecision)
            build.vmovss(tmp, first);
        else
            build.vmovsd(tmp, first);
        first = tmp;
    }

    if (floatPrecision)
        build.vucomiss(first, second);
    else
        build.vucomisd(first, second);

    switch (cond)
    {
    case IrCondition::NotEq:
        build.jcc(ConditionX64::NotZero, label);
        build.jcc(ConditionX64::Parity, label);
        break;
    case IrCondition::Lt:
    case IrCondition::Gt:
        build.jcc(ConditionX64::Above, label);
        break;
    case IrCondition::NotLt:
    case IrCondition::NotGt:
        build.jcc(ConditionX64::NotAbove, label);
        break;
    case IrCondition::Le:
    case IrCondition::Ge:
        build.jcc(ConditionX64::AboveEqual, label);
        break;
    case IrCondition::NotLe:
    case IrCondition::NotGe:
        build.jcc(ConditionX64::NotAboveEqual, label);
        break;
    default:
        break;
    }
}

void getTableNodeAtCachedSlot(AssemblyBuilderX64& build, RegisterX64 tmp, RegisterX64 node, RegisterX64 table, int pcpos)
{
    static_assert(sizeof(LuaNode) == 32, "nodes are indexed by a shift of 5");

    build.mov(node, qword[table + offsetof(LuaTable, node)]);
    build.mov(tmp, stackCode);
    // The slot prediction is the top byte of the instruction word
    build.movzx(RegisterX64{SizeX64::dword, tmp.index}, byte[tmp + pcpos * int(sizeof(uint32_t)) + 3]);
    build.and_(RegisterX64{SizeX64::byte, tmp.index}, byte[table + offsetof(LuaTable, nodemask8)]);
    build.shl(RegisterX64{SizeX64::dword, tmp.index}, 5);
    build.add(node, tmp);
}

void convertNumberToIndexOrJump(AssemblyBuilderX64& build, RegisterX64 tmp, RegisterX64 numd, RegisterX64 numi, Label& label)
{
    RegisterX64 numi32{SizeX64::dword, numi.index};

    build.vcvttsd2si(numi32, numd);
    build.vcvtsi2sd(tmp, numd, numi32);
    build.vucomisd(tmp, numd);
    build.jcc(ConditionX64::NotZero, label);
}

void checkObjectBarrierConditions(AssemblyBuilderX64& build, RegisterX64 tmp, RegisterX64 object, RegisterX64 ra, IrOp raOp, int ratag, Label& skip)
{
    RegisterX64 tmp32{SizeX64::dword, tmp.index};

    auto valueWord = [&](SizeX64 size) {
        return raOp.kind == IrOpKind::VmConst ? vmConstValue(size, int(raOp.index)) : vmRegValue(size, int(raOp.index));
    };

    // A value that is not an object needs no barrier
    if (ratag == -1 || !isGCO(uint8_t(ratag)))
    {
        if (raOp.kind == IrOpKind::VmReg || raOp.kind == IrOpKind::VmConst)
        {
            OperandX64 tag = raOp.kind == IrOpKind::VmConst ? vmConstTag(int(raOp.index)) : vmRegTag(int(raOp.index));
            build.cmp(tag, LUA_TSTRING);
        }
        else
        {
            build.vpextrd(tmp32, ra, 3);
            build.cmp(tmp32, LUA_TSTRING);
        }
        build.jcc(ConditionX64::Less, skip);
    }

    // Only a black holder of a white value
    build.test(byte[object + offsetof(GCheader, marked)], 1 << BLACKBIT);
    build.jcc(ConditionX64::Zero, skip);

    if (raOp.kind == IrOpKind::VmReg || raOp.kind == IrOpKind::VmConst)
        build.mov(tmp, valueWord(SizeX64::qword));
    else
        build.vmovq(tmp, ra);

    build.test(byte[tmp + offsetof(GCheader, marked)], WHITEBITS);
    build.jcc(ConditionX64::Zero, skip);
}

// 16 bytes through xmm0
static void copyValue(AssemblyBuilderX64& build, OperandX64 to, OperandX64 from)
{
    build.vmovups(xmm0, OperandX64(SizeX64::xmmword, from.index, from.scale, from.base, from.imm));
    build.vmovups(OperandX64(SizeX64::xmmword, to.index, to.scale, to.base, to.imm), xmm0);
}

void emitInstReturn(AssemblyBuilderX64& build, ModuleHelpers& helpers, int ra, int actualResults, bool functionVariadic)
{
    RegisterX64 res = rdi;
    RegisterX64 written = ecx;

    if (functionVariadic)
    {
        build.mov(res, qword[regState + offsetof(lua_State, ci)]);
        build.mov(res, qword[res + offsetof(CallInfo, func)]);
    }
    else if (actualResults != 1)
    {
        // The function's own slot, one below its base
        build.lea(res, unsized[regBase - int(sizeof(lua_TValue))]);
    }

    if (actualResults == 0)
    {
        build.xor_(written, written);
        build.jmp(helpers.return_);
    }
    else if (actualResults == 1 && !functionVariadic)
    {
        copyValue(build, unsized[regBase - int(sizeof(lua_TValue))], vmReg(ra));
        build.mov(res, regBase);
        build.mov(written, 1);
        build.jmp(helpers.return_);
    }
    else if (actualResults >= 1 && actualResults <= 3)
    {
        for (int i = 0; i < actualResults; i++)
            copyValue(build, unsized[res + 16 * i], vmReg(ra + i));

        build.add(res, 16 * actualResults);
        build.mov(written, actualResults);
        build.jmp(helpers.return_);
    }
    else
    {
        RegisterX64 vali = rax;
        RegisterX64 valend = rdx;

        build.lea(vali, vmReg(ra));
        if (actualResults == LUA_MULTRET)
            build.mov(valend, qword[regState + offsetof(lua_State, top)]);
        else
            build.lea(valend, vmReg(ra + actualResults));

        build.xor_(written, written);

        Label repeatValueLoop, exitValueLoop;
        if (actualResults == LUA_MULTRET)
        {
            build.cmp(vali, valend);
            build.jcc(ConditionX64::NotBelow, exitValueLoop);
        }

        build.setLabel(repeatValueLoop);
        copyValue(build, unsized[res], unsized[vali]);
        build.add(vali, int(sizeof(lua_TValue)));
        build.add(res, int(sizeof(lua_TValue)));
        build.inc(written);
        build.cmp(vali, valend);
        build.jcc(ConditionX64::Below, repeatValueLoop);

        build.setLabel(exitValueLoop);
        build.jmp(helpers.return_);
    }
}

} // namespace X64
} // namespace CodeGen
} // namespace Vorn
