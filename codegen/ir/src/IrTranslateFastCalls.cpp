// The fast-call instructions: the builtin is offered to the inline translation first, and the
// generic call of the VM's fast function stands in when it declines. The argument setup and the
// ordinary CALL after the instruction become the fallback stream, or are skipped when the inline
// code never needs them.
#include "Vorn/IrTranslation.h"

#include "Vorn/IrBuilder.h"
#include "Vorn/IrTranslateBuiltins.h"

#include "lobject.h"

VORN_FASTFLAG(VornCodegenInteger3)
// The registers above a translated builtin's results are dead from the first one after them,
// rather than from the register after the first result.
VORN_FASTFLAGVARIABLE(VornCodegenBuilinDeadRange)

namespace Vorn
{
namespace CodeGen
{

namespace
{

// A numeric constant argument reaches the builtin translation as an IR constant; the generic call
// still takes the VM constant.
IrOp builtinArgument(IrBuilder& build, IrOp args)
{
    if (args.kind != IrOpKind::VmConst)
        return args;

    const lua_TValue& k = build.function.proto->k[args.index];
    if (k.tt == LUA_TNUMBER)
        return build.constDouble(k.value.n);
    if (k.tt == LUA_TINTEGER && FFlag::VornCodegenInteger3.value)
        return build.constInt64(k.value.l);
    return args;
}

} // namespace

IrOp translateFastCallN(IrBuilder& build, const uint32_t* pc, int pcpos, bool customParams, int customParamCount, IrOp customArgs, IrOp customArg3)
{
    int bfid = INSN_A(*pc);
    int nextPc = pcpos + getOpLength(VornOpcode(INSN_OP(*pc)));

    uint32_t call = pc[INSN_C(*pc) + 1];
    int ra = INSN_A(call);
    int nresults = int(INSN_C(call)) - 1;

    int arg = customParams ? INSN_B(*pc) : ra + 1;
    int nparams = customParams ? customParamCount : int(INSN_B(call)) - 1;
    IrOp args = customParams ? customArgs : build.vmReg(uint8_t(ra + 2));
    IrOp arg3 = customParams ? customArg3 : build.undef();

    IrOp fallback = build.fallbackBlock(uint32_t(pcpos));
    build.checkSafeEnv(nextPc);

    BuiltinTranslationResult result = translateBuiltin(build, bfid, ra, arg, builtinArgument(build, args),
        customParams ? customArg3 : build.vmReg(uint8_t(ra + 3)), nparams, nresults, fallback, nextPc);

    if (result.kind != BuiltinTranslationKind::NotTranslated)
    {
        if (nresults == -1)
        {
            build.inst(IrCmd::ADJUST_STACK_TO_REG, build.vmReg(uint8_t(ra)), build.constInt(result.resultCount));
        }
        else
        {
            int firstDead = FFlag::VornCodegenBuilinDeadRange.value ? result.resultCount : 1;
            build.inst(IrCmd::MARK_DEAD, build.vmReg(uint8_t(ra + firstDead)), build.constInt(-1));
        }

        if (result.kind == BuiltinTranslationKind::WithFallback)
            return fallback;

        build.function.blockOp(fallback).kind = IrBlockKind::Dead;
        return build.undef();
    }

    build.inst(IrCmd::SET_SAVEDPC, build.constUint(unsigned(nextPc)));
    IrOp count = build.inst(IrCmd::INVOKE_FASTCALL, build.constUint(unsigned(bfid)), build.vmReg(uint8_t(ra)), build.vmReg(uint8_t(arg)), args, arg3,
        build.constInt(nparams), build.constInt(nresults));
    build.inst(IrCmd::CHECK_FASTCALL_RES, count, fallback);

    if (nresults == -1)
        build.inst(IrCmd::ADJUST_STACK_TO_REG, build.vmReg(uint8_t(ra)), count);
    else if (nparams == -1)
        build.inst(IrCmd::ADJUST_STACK_TO_TOP);

    return fallback;
}

void translateInstFastCall(IrBuilder& build, VornOpcode op, const uint32_t* pc, int pcpos)
{
    IrOp fallback;

    switch (op)
    {
    case VOP_FASTCALL:
        fallback = translateFastCallN(build, pc, pcpos, false, 0, IrOp(), IrOp());
        break;
    case VOP_FASTCALL1:
        fallback = translateFastCallN(build, pc, pcpos, true, 1, build.undef(), build.undef());
        break;
    case VOP_FASTCALL2:
        fallback = translateFastCallN(build, pc, pcpos, true, 2, build.vmReg(uint8_t(pc[1] & 0xff)), build.undef());
        break;
    case VOP_FASTCALL2K:
        fallback = translateFastCallN(build, pc, pcpos, true, 2, build.vmConst(pc[1]), build.undef());
        break;
    case VOP_FASTCALL3:
        fallback = translateFastCallN(build, pc, pcpos, true, 3, build.vmReg(uint8_t(pc[1] & 0xff)), build.vmReg(uint8_t((pc[1] >> 8) & 0xff)));
        break;
    default:
        VORN_ASSERT(!"not a fast-call instruction");
        return;
    }

    build.handleFastcallFallback(fallback, pc, pcpos);
}

} // namespace CodeGen
} // namespace Vorn
