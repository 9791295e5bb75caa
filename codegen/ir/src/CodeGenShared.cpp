/*
 * Two lookups by switch for code generation: the text form of a compilation result, and the place
 * in NativeContext of the C math function behind a builtin. Both have a fallback for values
 * without a case, an empty string and 0.
 */
#include "Vorn/CodeGenShared.h"

#include "Vorn/Bytecode.h"

namespace Vorn
{
namespace CodeGen
{

// The text repeats the enumerator's own name, so a renamed or added enumerator needs its case
// changed here too.
std::string toString(const CodeGenCompilationResult& result)
{
    switch (result)
    {
    case CodeGenCompilationResult::Success:
        return "Success";
    case CodeGenCompilationResult::NothingToCompile:
        return "NothingToCompile";
    case CodeGenCompilationResult::NotNativeModule:
        return "NotNativeModule";
    case CodeGenCompilationResult::CodeGenNotInitialized:
        return "CodeGenNotInitialized";
    case CodeGenCompilationResult::CodeGenOverflowInstructionLimit:
        return "CodeGenOverflowInstructionLimit";
    case CodeGenCompilationResult::CodeGenOverflowBlockLimit:
        return "CodeGenOverflowBlockLimit";
    case CodeGenCompilationResult::CodeGenOverflowBlockInstructionLimit:
        return "CodeGenOverflowBlockInstructionLimit";
    case CodeGenCompilationResult::CodeGenAssemblerFinalizationFailure:
        return "CodeGenAssemblerFinalizationFailure";
    case CodeGenCompilationResult::CodeGenLoweringFailure:
        return "CodeGenLoweringFailure";
    case CodeGenCompilationResult::AllocationFailed:
        return "AllocationFailed";
    case CodeGenCompilationResult::Count:
        return "Count";
    }

    // Reached only with a value that matches none of the cases, such as an integer cast to the
    // enum.
    return "";
}

// Returns a byte offset from the start of NativeContext and not a function pointer, so the result
// does not depend on a particular context object. The caller adds it to the context's address to
// find the pointer.
uint32_t getNativeContextOffset(int bfid)
{
    switch (bfid)
    {
    case VBF_MATH_ACOS:
        return offsetof(NativeContext, libm_acos);
    case VBF_MATH_ASIN:
        return offsetof(NativeContext, libm_asin);
    case VBF_MATH_ATAN2:
        return offsetof(NativeContext, libm_atan2);
    case VBF_MATH_ATAN:
        return offsetof(NativeContext, libm_atan);
    case VBF_MATH_COSH:
        return offsetof(NativeContext, libm_cosh);
    case VBF_MATH_COS:
        return offsetof(NativeContext, libm_cos);
    case VBF_MATH_EXP:
        return offsetof(NativeContext, libm_exp);
    case VBF_MATH_FMOD:
        return offsetof(NativeContext, libm_fmod);
    case VBF_MATH_LDEXP:
        return offsetof(NativeContext, libm_ldexp);
    case VBF_MATH_LOG10:
        return offsetof(NativeContext, libm_log10);
    case VBF_MATH_LOG:
        return offsetof(NativeContext, libm_log);
    case VBF_MATH_POW:
        return offsetof(NativeContext, libm_pow);
    case VBF_MATH_SINH:
        return offsetof(NativeContext, libm_sinh);
    case VBF_MATH_SIN:
        return offsetof(NativeContext, libm_sin);
    case VBF_MATH_TANH:
        return offsetof(NativeContext, libm_tanh);
    case VBF_MATH_TAN:
        return offsetof(NativeContext, libm_tan);
    // This id is not one of the VBF_ builtins; the int parameter lets both kinds share the switch.
    case kLibmLog2:
        return offsetof(NativeContext, libm_log2);
    }

    // Means that the id has no math function listed here, so callers should pass only ids that
    // have a case.
    return 0;
}

} // namespace CodeGen
} // namespace Vorn
