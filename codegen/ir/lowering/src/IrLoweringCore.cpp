/*
 * Answers two lookups for lowering: which NativeContext field holds the handler of a fallback
 * command, and which library function computes a builtin with two results. Both give offsets into
 * the context rather than addresses, and both have a value for no match.
 */
#include "Vorn/IrLoweringCore.h"

#include "Vorn/Bytecode.h"

namespace Vorn
{
namespace CodeGen
{

size_t getFallbackSlot(IrCmd cmd)
{
    switch (cmd)
    {
    case IrCmd::FALLBACK_GETGLOBAL:
        return offsetof(NativeContext, executeGETGLOBAL);
    case IrCmd::FALLBACK_SETGLOBAL:
        return offsetof(NativeContext, executeSETGLOBAL);
    case IrCmd::FALLBACK_GETTABLEKS:
        return offsetof(NativeContext, executeGETTABLEKS);
    case IrCmd::FALLBACK_SETTABLEKS:
        return offsetof(NativeContext, executeSETTABLEKS);
    case IrCmd::FALLBACK_NAMECALL:
        return offsetof(NativeContext, executeNAMECALL);
    case IrCmd::FALLBACK_PREPVARARGS:
        return offsetof(NativeContext, executePREPVARARGS);
    case IrCmd::FALLBACK_DUPCLOSURE:
        return offsetof(NativeContext, executeDUPCLOSURE);
    case IrCmd::FALLBACK_FORGPREP:
        return offsetof(NativeContext, executeFORGPREP);
    // Zero reports a command without a handler listed here, so it must not be used as an offset to
    // call through.
    default:
        return 0;
    }
}

const TwoResultBuiltin* getTwoResultBuiltin(int bfid)
{
    // frexp returns the fraction and stores the exponent; modf returns the fractional part and
    // stores the integral one, which comes first
    static const TwoResultBuiltin frexp{offsetof(NativeContext, libm_frexp), true};
    // The flag tells whether the returned value is the first result. For 3.75, modf returns 0.75
    // and stores 3, and the builtin's results are 3, then 0.75.
    static const TwoResultBuiltin modf{offsetof(NativeContext, libm_modf), false};

    if (bfid == VBF_MATH_FREXP)
        return &frexp;
    if (bfid == VBF_MATH_MODF)
        return &modf;
    // Other builtins get null. The entries are static, so a returned pointer stays valid.
    return nullptr;
}

} // namespace CodeGen
} // namespace Vorn
