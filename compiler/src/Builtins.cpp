#include "Builtins.h"

#include "Vorn/Bytecode.h"
#include "Vorn/Common.h"
#include "Vorn/Compiler.h"

#include <string.h>

#include <iterator>
#include <string>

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

namespace
{

struct NamedBuiltin
{
    const char* name;
    int id;
};

struct BuiltinLibrary
{
    const char* name;
    const NamedBuiltin* members;
    size_t count;
};

const NamedBuiltin kGlobalBuiltins[] = {
    {"assert", VBF_ASSERT},
    {"type", VBF_TYPE},
    {"typeof", VBF_TYPEOF},
    {"rawset", VBF_RAWSET},
    {"rawget", VBF_RAWGET},
    {"rawequal", VBF_RAWEQUAL},
    {"rawlen", VBF_RAWLEN},
    {"unpack", VBF_TABLE_UNPACK},
    {"select", VBF_SELECT},
    {"getmetatable", VBF_GETMETATABLE},
    {"setmetatable", VBF_SETMETATABLE},
    {"tonumber", VBF_TONUMBER},
    {"tostring", VBF_TOSTRING},
};

const NamedBuiltin kMathBuiltins[] = {
    {"abs", VBF_MATH_ABS},
    {"acos", VBF_MATH_ACOS},
    {"asin", VBF_MATH_ASIN},
    {"atan2", VBF_MATH_ATAN2},
    {"atan", VBF_MATH_ATAN},
    {"ceil", VBF_MATH_CEIL},
    {"cosh", VBF_MATH_COSH},
    {"cos", VBF_MATH_COS},
    {"deg", VBF_MATH_DEG},
    {"exp", VBF_MATH_EXP},
    {"floor", VBF_MATH_FLOOR},
    {"fmod", VBF_MATH_FMOD},
    {"frexp", VBF_MATH_FREXP},
    {"ldexp", VBF_MATH_LDEXP},
    {"log10", VBF_MATH_LOG10},
    {"log", VBF_MATH_LOG},
    {"max", VBF_MATH_MAX},
    {"min", VBF_MATH_MIN},
    {"modf", VBF_MATH_MODF},
    {"pow", VBF_MATH_POW},
    {"rad", VBF_MATH_RAD},
    {"sinh", VBF_MATH_SINH},
    {"sin", VBF_MATH_SIN},
    {"sqrt", VBF_MATH_SQRT},
    {"tanh", VBF_MATH_TANH},
    {"tan", VBF_MATH_TAN},
    {"clamp", VBF_MATH_CLAMP},
    {"sign", VBF_MATH_SIGN},
    {"round", VBF_MATH_ROUND},
    {"lerp", VBF_MATH_LERP},
    {"isnan", VBF_MATH_ISNAN},
    {"isinf", VBF_MATH_ISINF},
    {"isfinite", VBF_MATH_ISFINITE},
};

const NamedBuiltin kBit32Builtins[] = {
    {"arshift", VBF_BIT32_ARSHIFT},
    {"band", VBF_BIT32_BAND},
    {"bnot", VBF_BIT32_BNOT},
    {"bor", VBF_BIT32_BOR},
    {"bxor", VBF_BIT32_BXOR},
    {"btest", VBF_BIT32_BTEST},
    {"extract", VBF_BIT32_EXTRACT},
    {"lrotate", VBF_BIT32_LROTATE},
    {"lshift", VBF_BIT32_LSHIFT},
    {"replace", VBF_BIT32_REPLACE},
    {"rrotate", VBF_BIT32_RROTATE},
    {"rshift", VBF_BIT32_RSHIFT},
    {"countlz", VBF_BIT32_COUNTLZ},
    {"countrz", VBF_BIT32_COUNTRZ},
    {"byteswap", VBF_BIT32_BYTESWAP},
};

const NamedBuiltin kStringBuiltins[] = {
    {"byte", VBF_STRING_BYTE},
    {"char", VBF_STRING_CHAR},
    {"len", VBF_STRING_LEN},
    {"sub", VBF_STRING_SUB},
};

const NamedBuiltin kTableBuiltins[] = {
    {"insert", VBF_TABLE_INSERT},
    {"unpack", VBF_TABLE_UNPACK},
};

const NamedBuiltin kBufferBuiltins[] = {
    {"readi8", VBF_BUFFER_READI8},
    {"readu8", VBF_BUFFER_READU8},
    {"writei8", VBF_BUFFER_WRITEU8},
    {"writeu8", VBF_BUFFER_WRITEU8},
    {"readi16", VBF_BUFFER_READI16},
    {"readu16", VBF_BUFFER_READU16},
    {"writei16", VBF_BUFFER_WRITEU16},
    {"writeu16", VBF_BUFFER_WRITEU16},
    {"readi32", VBF_BUFFER_READI32},
    {"readu32", VBF_BUFFER_READU32},
    {"writei32", VBF_BUFFER_WRITEU32},
    {"writeu32", VBF_BUFFER_WRITEU32},
    {"readf32", VBF_BUFFER_READF32},
    {"writef32", VBF_BUFFER_WRITEF32},
    {"readf64", VBF_BUFFER_READF64},
    {"writef64", VBF_BUFFER_WRITEF64},
};

// only with both integer switches on
const NamedBuiltin kBufferIntegerBuiltins[] = {
    {"readinteger", VBF_BUFFER_READINTEGER},
    {"writeinteger", VBF_BUFFER_WRITEINTEGER},
};

const NamedBuiltin kVectorBuiltins[] = {
    {"create", VBF_VECTOR},
    {"magnitude", VBF_VECTOR_MAGNITUDE},
    {"normalize", VBF_VECTOR_NORMALIZE},
    {"cross", VBF_VECTOR_CROSS},
    {"dot", VBF_VECTOR_DOT},
    {"floor", VBF_VECTOR_FLOOR},
    {"ceil", VBF_VECTOR_CEIL},
    {"abs", VBF_VECTOR_ABS},
    {"sign", VBF_VECTOR_SIGN},
    {"clamp", VBF_VECTOR_CLAMP},
    {"min", VBF_VECTOR_MIN},
    {"max", VBF_VECTOR_MAX},
    {"lerp", VBF_VECTOR_LERP},
};

const NamedBuiltin kIntegerBuiltins[] = {
    {"add", VBF_INTEGER_ADD},
    {"sub", VBF_INTEGER_SUB},
    {"mod", VBF_INTEGER_MOD},
    {"mul", VBF_INTEGER_MUL},
    {"div", VBF_INTEGER_DIV},
    {"idiv", VBF_INTEGER_IDIV},
    {"udiv", VBF_INTEGER_UDIV},
    {"rem", VBF_INTEGER_REM},
    {"urem", VBF_INTEGER_UREM},
    {"min", VBF_INTEGER_MIN},
    {"max", VBF_INTEGER_MAX},
    {"neg", VBF_INTEGER_NEG},
    {"create", VBF_INTEGER_CREATE},
    {"clamp", VBF_INTEGER_CLAMP},
    {"band", VBF_INTEGER_BAND},
    {"bor", VBF_INTEGER_BOR},
    {"bxor", VBF_INTEGER_BXOR},
    {"bnot", VBF_INTEGER_BNOT},
    {"btest", VBF_INTEGER_BTEST},
    {"bswap", VBF_INTEGER_BSWAP},
    {"lt", VBF_INTEGER_LT},
    {"le", VBF_INTEGER_LE},
    {"ult", VBF_INTEGER_ULT},
    {"ule", VBF_INTEGER_ULE},
    {"gt", VBF_INTEGER_GT},
    {"ge", VBF_INTEGER_GE},
    {"ugt", VBF_INTEGER_UGT},
    {"uge", VBF_INTEGER_UGE},
    {"lshift", VBF_INTEGER_LSHIFT},
    {"rshift", VBF_INTEGER_RSHIFT},
    {"arshift", VBF_INTEGER_ARSHIFT},
    {"lrotate", VBF_INTEGER_LROTATE},
    {"rrotate", VBF_INTEGER_RROTATE},
    {"countrz", VBF_INTEGER_COUNTRZ},
    {"countlz", VBF_INTEGER_COUNTLZ},
    {"extract", VBF_INTEGER_EXTRACT},
    {"tonumber", VBF_INTEGER_TONUMBER},
};

template<size_t N>
constexpr BuiltinLibrary library(const char* name, const NamedBuiltin (&members)[N])
{
    return {name, members, N};
}

// in the order libraries are compared
const BuiltinLibrary kLibraries[] = {
    library("math", kMathBuiltins),
    library("bit32", kBit32Builtins),
    library("string", kStringBuiltins),
    library("table", kTableBuiltins),
    library("buffer", kBufferBuiltins),
    library("vector", kVectorBuiltins),
    library("integer", kIntegerBuiltins),
};

// The first byte settles most comparisons without a call to strcmp.
bool isNamed(AstName name, const char* text)
{
    return name.value && name.value[0] == text[0] && name == text;
}

int findMember(AstName name, const NamedBuiltin* members, size_t count)
{
    for (size_t i = 0; i < count; ++i)
        if (isNamed(name, members[i].name))
            return members[i].id;

    return VBF_NONE;
}

int getLibraryFunctionId(const Builtin& builtin)
{
    for (const BuiltinLibrary& lib : kLibraries)
    {
        if (!isNamed(builtin.object, lib.name))
            continue;

        if (lib.members == kIntegerBuiltins && !FFlag::VornIntegerFastcalls.value)
            continue;

        int id = findMember(builtin.method, lib.members, lib.count);

        if (id == VBF_NONE && lib.members == kBufferBuiltins && FFlag::VornIntegerFastcalls.value &&
            FFlag::VornIntegerBufferFastcalls.value)
            id = findMember(builtin.method, kBufferIntegerBuiltins, std::size(kBufferIntegerBuiltins));

        return id;
    }

    return VBF_NONE;
}

bool isVectorConstructor(const Builtin& builtin, const CompileOptions& options)
{
    if (!options.vectorCtor)
        return false;

    if (options.vectorLib)
        return builtin.isMethod(options.vectorLib, options.vectorCtor);

    return builtin.isGlobal(options.vectorCtor);
}

} // namespace

int getBuiltinFunctionId(const Builtin& builtin, const CompileOptions& options)
{
    int id = VBF_NONE;

    if (builtin.object.value)
        id = getLibraryFunctionId(builtin);
    else if (builtin.method.value)
        id = findMember(builtin.method, kGlobalBuiltins, std::size(kGlobalBuiltins));

    if (id == VBF_NONE && isVectorConstructor(builtin, options))
        id = VBF_VECTOR;

    return id;
}

BuiltinCandidates::BuiltinCandidates(const CompileOptions& options, const AstNameTable& names)
{
    // every pair that getBuiltinFunctionId can answer with a builtin, so a pair missing from ids is no builtin
    for (const NamedBuiltin& global : kGlobalBuiltins)
        add(options, names, nullptr, global.name);

    for (const BuiltinLibrary& lib : kLibraries)
        for (size_t i = 0; i < lib.count; ++i)
            add(options, names, lib.name, lib.members[i].name);

    for (const NamedBuiltin& member : kBufferIntegerBuiltins)
        add(options, names, "buffer", member.name);

    if (options.vectorCtor)
        add(options, names, options.vectorLib, options.vectorCtor);
}

void BuiltinCandidates::add(const CompileOptions& options, const AstNameTable& names, const char* object, const char* method)
{
    // a name the source never uses can't be called
    Builtin builtin{object ? names.get(object) : AstName(), names.get(method)};

    if ((object && !builtin.object.value) || !builtin.method.value)
        return;

    int id = getBuiltinFunctionId(builtin, options);

    if (id == VBF_NONE)
        return;

    ids[builtin] = id;
    methods.insert(builtin.method);
}

BuiltinVisitor::BuiltinVisitor(
    DenseHashMap<AstExprCall*, int>& result,
    const DenseHashMap<AstName, Global>& globals,
    const DenseHashMap<AstLocal*, Variable>& variables,
    const CompileOptions& options,
    const AstNameTable& names,
    const BuiltinCandidates& candidates
)
    : result(result)
    , candidates(candidates)
    , globals(globals)
    , variables(variables)
    , options(options)
    , names(names)
{
    if (options.disabledBuiltinNames)
        for (const char* const* entry = options.disabledBuiltinNames; *entry; ++entry)
            disable(*entry);
}

// The name a call of a global or of a library member ends in; empty for a local, whose declaration tells.
static AstName getCalleeName(AstExpr* func)
{
    if (AstExprGlobal* global = func->as<AstExprGlobal>())
        return global->name;

    if (AstExprIndexName* member = func->as<AstExprIndexName>())
        return member->index;

    return AstName();
}

void BuiltinVisitor::disable(const char* entry)
{
    Builtin builtin;

    if (const char* dot = strchr(entry, '.'))
    {
        // names the source never uses can't be called, so the entry is moot
        builtin.object = names.get(std::string(entry, dot).c_str());
        builtin.method = names.get(dot + 1);

        if (!builtin.object.value || !builtin.method.value)
            return;

        if (getGlobalState(globals, builtin.object) != Global::Default)
            return;
    }
    else
    {
        builtin.method = names.get(entry);

        if (!builtin.method.value || getGlobalState(globals, builtin.method) != Global::Default)
            return;
    }

    int id = getBuiltinFunctionId(builtin, options);

    if (id >= 0)
        disabled[id] = true;
}

bool BuiltinVisitor::visit(AstExprCall* node)
{
    if (node->self)
        return true;

    if (AstName callee = getCalleeName(node->func); callee.value && !candidates.canEndCall(callee))
        return true;

    Builtin builtin = getBuiltin(node->func, globals, variables);
    if (builtin.empty())
        return true;

    const int* found = candidates.find(builtin);
    if (!found || disabled[*found])
        return true;

    int id = *found;

    // select is fast only for counting or indexing the variable arguments
    if (id == VBF_SELECT && !(node->args.size == 2 && node->args.data[1]->is<AstExprVarargs>()))
        return true;

    result[node] = id;
    return true;
}

void analyzeBuiltins(
    DenseHashMap<AstExprCall*, int>& result,
    const DenseHashMap<AstName, Global>& globals,
    const DenseHashMap<AstLocal*, Variable>& variables,
    const CompileOptions& options,
    AstNode* root,
    const AstNameTable& names
)
{
    BuiltinCandidates candidates(options, names);
    BuiltinVisitor visitor{result, globals, variables, options, names, candidates};
    root->visit(&visitor);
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
