#include "Builtins.h"

#include "Vorn/Bytecode.h"
#include "Vorn/Common.h"
#include "Vorn/Compiler.h"

#include <iterator>

// Switches read by builtin recognition.
VORN_FASTFLAGVARIABLE(VornIntegerFastcalls)
VORN_FASTFLAGVARIABLE(VornIntegerBufferFastcalls)

namespace Vorn
{
namespace Compile
{

static AstExprGlobal* getGlobalOfInit(AstExpr* init)
{
    if (AstExprGlobal* global = init->as<AstExprGlobal>())
        return global;

    // local m = math or fallback keeps m.member a candidate
    if (AstExprBinary* binary = init->as<AstExprBinary>(); binary && binary->op == AstExprBinary::Or)
        return binary->left->as<AstExprGlobal>();

    return nullptr;
}

static AstExpr* getNeverWrittenInit(AstExpr* node, const DenseHashMap<AstLocal*, Variable>& variables)
{
    AstExprLocal* expr = node->as<AstExprLocal>();
    if (!expr)
        return nullptr;

    const Variable* v = variables.find(expr->local);
    return v && !v->written ? v->init : nullptr;
}

Builtin getBuiltin(AstExpr* node, const DenseHashMap<AstName, Global>& globals, const DenseHashMap<AstLocal*, Variable>& variables)
{
    if (node->is<AstExprLocal>())
    {
        AstExpr* init = getNeverWrittenInit(node, variables);
        return init ? getBuiltin(init, globals, variables) : Builtin{};
    }

    if (AstExprIndexName* expr = node->as<AstExprIndexName>())
    {
        if (AstExpr* init = getNeverWrittenInit(expr->expr, variables))
        {
            AstExprGlobal* global = getGlobalOfInit(init);
            return global && getGlobalState(globals, global->name) == Global::Default ? Builtin{global->name, expr->index} : Builtin{};
        }

        if (AstExprGlobal* object = expr->expr->as<AstExprGlobal>())
            return getGlobalState(globals, object->name) == Global::Default ? Builtin{object->name, expr->index} : Builtin{};

        return Builtin{};
    }

    if (AstExprGlobal* expr = node->as<AstExprGlobal>())
        return getGlobalState(globals, expr->name) == Global::Default ? Builtin{AstName(), expr->name} : Builtin{};

    return Builtin{};
}

// Recognition finds no builtin calls yet: every call is compiled as an ordinary call.
void analyzeBuiltins(
    DenseHashMap<AstExprCall*, int>&,
    const DenseHashMap<AstName, Global>&,
    const DenseHashMap<AstLocal*, Variable>&,
    const CompileOptions&,
    AstNode*,
    const AstNameTable&
)
{
}

static const BuiltinInfo kBuiltinInfo[] = {
    {-1, -1, 0}, // no builtin
    {-1, -1, 0}, // VBF_ASSERT
    {1, 1, 1}, // VBF_MATH_ABS
    {1, 1, 1}, // VBF_MATH_ACOS
    {1, 1, 1}, // VBF_MATH_ASIN
    {2, 1, 1}, // VBF_MATH_ATAN2
    {1, 1, 1}, // VBF_MATH_ATAN
    {1, 1, 1}, // VBF_MATH_CEIL
    {1, 1, 1}, // VBF_MATH_COSH
    {1, 1, 1}, // VBF_MATH_COS
    {1, 1, 1}, // VBF_MATH_DEG
    {1, 1, 1}, // VBF_MATH_EXP
    {1, 1, 1}, // VBF_MATH_FLOOR
    {2, 1, 1}, // VBF_MATH_FMOD
    {1, 2, 1}, // VBF_MATH_FREXP
    {2, 1, 1}, // VBF_MATH_LDEXP
    {1, 1, 1}, // VBF_MATH_LOG10
    {-1, 1, 0}, // VBF_MATH_LOG
    {-1, 1, 0}, // VBF_MATH_MAX
    {-1, 1, 0}, // VBF_MATH_MIN
    {1, 2, 1}, // VBF_MATH_MODF
    {2, 1, 1}, // VBF_MATH_POW
    {1, 1, 1}, // VBF_MATH_RAD
    {1, 1, 1}, // VBF_MATH_SINH
    {1, 1, 1}, // VBF_MATH_SIN
    {1, 1, 1}, // VBF_MATH_SQRT
    {1, 1, 1}, // VBF_MATH_TANH
    {1, 1, 1}, // VBF_MATH_TAN
    {2, 1, 1}, // VBF_BIT32_ARSHIFT
    {-1, 1, 0}, // VBF_BIT32_BAND
    {1, 1, 1}, // VBF_BIT32_BNOT
    {-1, 1, 0}, // VBF_BIT32_BOR
    {-1, 1, 0}, // VBF_BIT32_BXOR
    {-1, 1, 0}, // VBF_BIT32_BTEST
    {-1, 1, 0}, // VBF_BIT32_EXTRACT
    {2, 1, 1}, // VBF_BIT32_LROTATE
    {2, 1, 1}, // VBF_BIT32_LSHIFT
    {-1, 1, 0}, // VBF_BIT32_REPLACE
    {2, 1, 1}, // VBF_BIT32_RROTATE
    {2, 1, 1}, // VBF_BIT32_RSHIFT
    {1, 1, 0}, // VBF_TYPE
    {-1, -1, 0}, // VBF_STRING_BYTE
    {-1, 1, 0}, // VBF_STRING_CHAR
    {1, 1, 1}, // VBF_STRING_LEN
    {1, 1, 0}, // VBF_TYPEOF
    {-1, 1, 0}, // VBF_STRING_SUB
    {3, 1, 1}, // VBF_MATH_CLAMP
    {1, 1, 1}, // VBF_MATH_SIGN
    {1, 1, 1}, // VBF_MATH_ROUND
    {3, 1, 0}, // VBF_RAWSET
    {2, 1, 0}, // VBF_RAWGET
    {2, 1, 0}, // VBF_RAWEQUAL
    {-1, 0, 0}, // VBF_TABLE_INSERT
    {-1, -1, 0}, // VBF_TABLE_UNPACK
    {-1, 1, 0}, // VBF_VECTOR
    {1, 1, 1}, // VBF_BIT32_COUNTLZ
    {1, 1, 1}, // VBF_BIT32_COUNTRZ
    {-1, -1, 0}, // VBF_SELECT
    {1, 1, 1}, // VBF_RAWLEN
    {3, 1, 1}, // VBF_BIT32_EXTRACTK
    {1, 1, 0}, // VBF_GETMETATABLE
    {2, 1, 0}, // VBF_SETMETATABLE
    {-1, 1, 0}, // VBF_TONUMBER
    {1, 1, 0}, // VBF_TOSTRING
    {1, 1, 1}, // VBF_BIT32_BYTESWAP
    {2, 1, 1}, // VBF_BUFFER_READI8
    {2, 1, 1}, // VBF_BUFFER_READU8
    {3, 0, 1}, // VBF_BUFFER_WRITEU8
    {2, 1, 1}, // VBF_BUFFER_READI16
    {2, 1, 1}, // VBF_BUFFER_READU16
    {3, 0, 1}, // VBF_BUFFER_WRITEU16
    {2, 1, 1}, // VBF_BUFFER_READI32
    {2, 1, 1}, // VBF_BUFFER_READU32
    {3, 0, 1}, // VBF_BUFFER_WRITEU32
    {2, 1, 1}, // VBF_BUFFER_READF32
    {3, 0, 1}, // VBF_BUFFER_WRITEF32
    {2, 1, 1}, // VBF_BUFFER_READF64
    {3, 0, 1}, // VBF_BUFFER_WRITEF64
    {1, 1, 1}, // VBF_VECTOR_MAGNITUDE
    {1, 1, 1}, // VBF_VECTOR_NORMALIZE
    {2, 1, 1}, // VBF_VECTOR_CROSS
    {2, 1, 1}, // VBF_VECTOR_DOT
    {1, 1, 1}, // VBF_VECTOR_FLOOR
    {1, 1, 1}, // VBF_VECTOR_CEIL
    {1, 1, 1}, // VBF_VECTOR_ABS
    {1, 1, 1}, // VBF_VECTOR_SIGN
    {3, 1, 1}, // VBF_VECTOR_CLAMP
    {-1, 1, 0}, // VBF_VECTOR_MIN
    {-1, 1, 0}, // VBF_VECTOR_MAX
    {3, 1, 1}, // VBF_MATH_LERP
    {3, 1, 1}, // VBF_VECTOR_LERP
    {1, 1, 1}, // VBF_MATH_ISNAN
    {1, 1, 1}, // VBF_MATH_ISINF
    {1, 1, 1}, // VBF_MATH_ISFINITE
    {1, 1, 1}, // VBF_INTEGER_CREATE
    {1, 1, 1}, // VBF_INTEGER_TONUMBER
    {1, 1, 1}, // VBF_INTEGER_NEG
    {2, 1, 1}, // VBF_INTEGER_ADD
    {2, 1, 1}, // VBF_INTEGER_SUB
    {2, 1, 1}, // VBF_INTEGER_MUL
    {2, 1, 1}, // VBF_INTEGER_DIV
    {-1, 1, 0}, // VBF_INTEGER_MIN
    {-1, 1, 0}, // VBF_INTEGER_MAX
    {2, 1, 1}, // VBF_INTEGER_REM
    {2, 1, 1}, // VBF_INTEGER_IDIV
    {2, 1, 1}, // VBF_INTEGER_UDIV
    {2, 1, 1}, // VBF_INTEGER_UREM
    {2, 1, 1}, // VBF_INTEGER_MOD
    {3, 1, 1}, // VBF_INTEGER_CLAMP
    {-1, 1, 0}, // VBF_INTEGER_BAND
    {-1, 1, 0}, // VBF_INTEGER_BOR
    {1, 1, 1}, // VBF_INTEGER_BNOT
    {-1, 1, 0}, // VBF_INTEGER_BXOR
    {2, 1, 1}, // VBF_INTEGER_LT
    {2, 1, 1}, // VBF_INTEGER_LE
    {2, 1, 1}, // VBF_INTEGER_ULT
    {2, 1, 1}, // VBF_INTEGER_ULE
    {2, 1, 1}, // VBF_INTEGER_GT
    {2, 1, 1}, // VBF_INTEGER_GE
    {2, 1, 1}, // VBF_INTEGER_UGT
    {2, 1, 1}, // VBF_INTEGER_UGE
    {2, 1, 1}, // VBF_INTEGER_LSHIFT
    {2, 1, 1}, // VBF_INTEGER_RSHIFT
    {2, 1, 1}, // VBF_INTEGER_ARSHIFT
    {2, 1, 1}, // VBF_INTEGER_LROTATE
    {2, 1, 1}, // VBF_INTEGER_RROTATE
    {-1, 1, 0}, // VBF_INTEGER_EXTRACT
    {-1, 1, 0}, // VBF_INTEGER_BTEST
    {1, 1, 1}, // VBF_INTEGER_COUNTRZ
    {1, 1, 1}, // VBF_INTEGER_COUNTLZ
    {1, 1, 1}, // VBF_INTEGER_BSWAP
    {2, 1, 1}, // VBF_BUFFER_READINTEGER
    {3, 0, 1}, // VBF_BUFFER_WRITEINTEGER
};

BuiltinInfo getBuiltinInfo(int bfid)
{
    VORN_ASSERT(bfid >= 0 && size_t(bfid) < std::size(kBuiltinInfo));
    return kBuiltinInfo[bfid];
}

} // namespace Compile
} // namespace Vorn
