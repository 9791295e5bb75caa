// Inline IR for the builtins of the fast-call instructions: what can be computed in IR with tag
// guards is emitted here, and the rest is left to the generic call of the VM's fast function.
#pragma once

#include "Vorn/IrData.h"

namespace Vorn
{
namespace CodeGen
{

struct IrBuilder;

enum class BuiltinTranslationKind : int32_t
{
    // Nothing was emitted; the caller emits the generic fast call.
    NotTranslated,
    // Inline code may branch to the fallback block, which keeps the ordinary call.
    WithFallback,
    // Inline code never branches to the fallback block.
    Complete,
};

struct BuiltinTranslationResult
{
    BuiltinTranslationKind kind;
    int resultCount; // the results stored from ra on; -1 when not translated
};

// args and extraArg are the second and third arguments: a VM register, a VM constant or a numeric
// IR constant; further arguments are the registers after args. nparams is -1 when only known at
// run time, nresults -1 for all results. Guards exit to the VM at pcpos, where the interpreter
// runs the ordinary call.
BuiltinTranslationResult translateBuiltin(
    IrBuilder& build, int bfid, int ra, int arg, IrOp args, IrOp extraArg, int nparams, int nresults, IrOp fallback, int pcpos);

} // namespace CodeGen
} // namespace Vorn
