/*
 * Fills the NativeContext with the addresses of the runtime functions that native code calls.
 * initFunctions copies the fast-function table and then sets the VM, math and helper pointers in
 * turn; the groups don't depend on each other. It runs from the context's constructor, before the
 * gates are built, and leaves gateEntry and gateExit to initHeaderFunctions.
 */
#include "Vorn/NativeFunctions.h"

#include "Vorn/RuntimeHelpers.h"

#include "lbuiltins.h"
#include "lfunc.h"
#include "lgc.h"
#include "ltable.h"
#include "ltm.h"
#include "lvm.h"

#include <math.h>

#include <algorithm>
#include <iterator>

namespace Vorn
{
namespace CodeGen
{

// A pointer added to the context needs an assignment in one of these functions, or native code
// would call through a field that was not set here.
static void initVmFunctions(NativeContext& context)
{
    context.luaV_lessthan = luaV_lessthan;
    context.luaV_lessequal = luaV_lessequal;
    context.luaV_equalval = luaV_equalval;
    // Each arithmetic slot gets its own instantiation with the operator fixed at compile time, so
    // a call doesn't have to pass which operator it wants.
    context.luaV_doarithadd = luaV_doarithimpl<TM_ADD>;
    context.luaV_doarithsub = luaV_doarithimpl<TM_SUB>;
    context.luaV_doarithmul = luaV_doarithimpl<TM_MUL>;
    context.luaV_doarithdiv = luaV_doarithimpl<TM_DIV>;
    context.luaV_doarithidiv = luaV_doarithimpl<TM_IDIV>;
    context.luaV_doarithmod = luaV_doarithimpl<TM_MOD>;
    context.luaV_doarithpow = luaV_doarithimpl<TM_POW>;
    context.luaV_doarithunm = luaV_doarithimpl<TM_UNM>;
    context.luaV_dolen = luaV_dolen;
    context.luaV_gettable = luaV_gettable;
    context.luaV_settable = luaV_settable;
    context.luaV_concat = luaV_concat;

    context.luaH_getn = luaH_getn;
    context.luaH_new = luaH_new;
    context.luaH_clone = luaH_clone;
    context.luaH_resizearray = luaH_resizearray;
    context.luaH_setnum = luaH_setnum;

    context.luaC_barriertable = luaC_barriertable;
    context.luaC_barrierf = luaC_barrierf;
    context.luaC_barrierback = luaC_barrierback;
    context.luaC_step = luaC_step;

    context.luaF_close = luaF_close;
    context.luaF_findupval = luaF_findupval;
    context.luaF_newLclosure = luaF_newLclosure;

    context.luaT_gettm = luaT_gettm;
    context.luaT_objtypenamestr = luaT_objtypenamestr;
}

// The C++ math header can declare these names for several floating types. The type of the field
// being assigned picks the overload, so a changed field type would select another function or fail
// to compile.
static void initMathFunctions(NativeContext& context)
{
    context.libm_exp = exp;
    context.libm_pow = pow;
    context.libm_fmod = fmod;
    context.libm_asin = asin;
    context.libm_sin = sin;
    context.libm_sinh = sinh;
    context.libm_acos = acos;
    context.libm_cos = cos;
    context.libm_cosh = cosh;
    context.libm_atan = atan;
    context.libm_atan2 = atan2;
    context.libm_tan = tan;
    context.libm_tanh = tanh;
    context.libm_log = log;
    context.libm_log2 = log2;
    context.libm_log10 = log10;
    context.libm_ldexp = ldexp;
    context.libm_round = round;
    context.libm_frexp = frexp;
    context.libm_modf = modf;
}

// These come from the runtime helpers rather than the VM core: loop iteration, call setup and
// fallbacks, followed by handlers for whole bytecode instructions.
static void initHelperFunctions(NativeContext& context)
{
    context.forgLoopTableIter = forgLoopTableIter;
    context.forgLoopNodeIter = forgLoopNodeIter;
    context.forgLoopNonTableFallback = forgLoopNonTableFallback;
    context.forgLoopNonTableFallback_DEPRECATED = forgLoopNonTableFallback_DEPRECATED;
    context.forgPrepXnextFallback = forgPrepXnextFallback;
    context.callProlog = callProlog;
    context.callEpilogC = callEpilogC;
    context.newUserdata = newUserdata;
    context.getImport = getImport;
    context.callFallback = callFallback;

    context.executeGETGLOBAL = executeGETGLOBAL;
    context.executeSETGLOBAL = executeSETGLOBAL;
    context.executeGETTABLEKS = executeGETTABLEKS;
    context.executeSETTABLEKS = executeSETTABLEKS;
    context.executeNAMECALL = executeNAMECALL;
    context.executeSETLIST = executeSETLIST;
    context.executeFORGPREP = executeFORGPREP;
    context.executeGETVARARGSMultRet = executeGETVARARGSMultRet;
    context.executeGETVARARGSConst = executeGETVARARGSConst;
    context.executeDUPCLOSURE = executeDUPCLOSURE;
    context.executePREPVARARGS = executePREPVARARGS;
}

void initFunctions(NativeContext& context)
{
    // The copy below takes its length from the source, so a context array of another size would be
    // overrun or left partly unset. Comparing the sizes turns that into a build error.
    static_assert(sizeof(context.vornF_table) == sizeof(vornF_table), "the context copies the whole fast-function table");
    std::copy(std::begin(vornF_table), std::end(vornF_table), context.vornF_table);

    initVmFunctions(context);
    initMathFunctions(context);
    initHelperFunctions(context);
}

} // namespace CodeGen
} // namespace Vorn
