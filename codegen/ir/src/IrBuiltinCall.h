// The call site of one builtin as its inline translators see it, and the guards, loads and stores
// they share. Each translator tests the counts first and emits nothing when it declines.
#pragma once

#include "Vorn/IrBuilder.h"
#include "Vorn/IrTranslateBuiltins.h"

#include "lobject.h"

namespace Vorn
{
namespace CodeGen
{

struct BuiltinCall
{
    IrBuilder& build;
    int bfid;
    int ra;
    int arg;
    IrOp args;
    IrOp extraArg;
    int nparams;
    int nresults;
    IrOp fallback;
    int pcpos;

    IrOp exit() const
    {
        return build.vmExit(uint32_t(pcpos));
    }

    IrOp result() const
    {
        return build.vmReg(uint8_t(ra));
    }

    // Argument n counted from 0: the first register, args, extraArg, then the registers after args.
    IrOp argument(int n) const
    {
        switch (n)
        {
        case 0:
            return build.vmReg(uint8_t(arg));
        case 1:
            return args;
        case 2:
            return extraArg;
        default:
            VORN_ASSERT(args.kind == IrOpKind::VmReg);
            return build.vmReg(uint8_t(args.index + n - 1));
        }
    }
};

inline BuiltinTranslationResult notTranslated()
{
    return {BuiltinTranslationKind::NotTranslated, -1};
}

inline BuiltinTranslationResult complete(int resultCount)
{
    return {BuiltinTranslationKind::Complete, resultCount};
}

inline BuiltinTranslationResult withFallback(int resultCount)
{
    return {BuiltinTranslationKind::WithFallback, resultCount};
}

inline bool isIrConstant(IrOp op)
{
    return op.kind == IrOpKind::Constant;
}

// IR constants are used as they are; anything else is checked to hold a number.
inline void guardNumber(const BuiltinCall& call, IrOp op)
{
    if (!isIrConstant(op))
        call.build.loadAndCheckTag(op, LUA_TNUMBER, call.exit());
}

inline void guardNumbers(const BuiltinCall& call, int count)
{
    for (int n = 0; n < count; n++)
        guardNumber(call, call.argument(n));
}

inline IrOp loadNumber(const BuiltinCall& call, IrOp op)
{
    return isIrConstant(op) ? op : call.build.inst(IrCmd::LOAD_DOUBLE, op);
}

// The argument register was checked to hold a number, so the tag is only written elsewhere.
inline void storeNumberResult(const BuiltinCall& call, IrOp value)
{
    call.build.inst(IrCmd::STORE_DOUBLE, call.result(), value);
    if (call.ra != call.arg)
        call.build.inst(IrCmd::STORE_TAG, call.result(), call.build.constTag(LUA_TNUMBER));
}

inline void storeTaggedResult(const BuiltinCall& call, IrCmd store, IrOp value, uint8_t tag)
{
    call.build.inst(store, call.result(), value);
    call.build.inst(IrCmd::STORE_TAG, call.result(), call.build.constTag(tag));
}

BuiltinTranslationResult translateVectorBuiltin(const BuiltinCall& call);
BuiltinTranslationResult translateBufferBuiltin(const BuiltinCall& call);
BuiltinTranslationResult translateIntegerBuiltin(const BuiltinCall& call);

} // namespace CodeGen
} // namespace Vorn
