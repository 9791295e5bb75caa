/*
 * Finds the calls in a syntax tree that can be compiled as builtins and records a builtin id for
 * each. analyzeBuiltins first gathers the candidates, the pairs of library and member that the
 * table or the host's vector options define and the source mentions, then walks the tree. For each
 * call the visitor resolves the callee to such a pair, looking through locals that are never
 * written, and looks it up among the candidates. Globals in any state but Default are refused, so
 * the maps of globals and variables must be complete before the walk. Disabling works by id and so
 * covers an alias too.
 */
#include "Builtins.h"

#include "Vorn/BuiltinFunctions.h"
#include "Vorn/Common.h"
#include "Vorn/Compiler.h"

#include <string.h>

#include <string>

// Switches read by builtin recognition.
VORN_FASTFLAGVARIABLE(VornIntegerFastcalls)
VORN_FASTFLAGVARIABLE(VornIntegerBufferFastcalls)

namespace Vorn
{
namespace Compile
{

// Only the left operand of "or" counts, and it must itself be a global: "fallback or math" yields
// fallback, and a nested "or" on the left yields null.
static AstExprGlobal* getGlobalOfInit(AstExpr* init)
{
    if (AstExprGlobal* global = init->as<AstExprGlobal>())
        return global;

    // local m = math or fallback keeps m.member a candidate
    if (AstExprBinary* binary = init->as<AstExprBinary>(); binary && binary->op == AstExprBinary::Or)
        return binary->left->as<AstExprGlobal>();

    return nullptr;
}

// A local that is never written keeps its initial value, so its initializer can stand in for it.
// Null means that node is no local, or that the local is written, unknown to the map or has no
// initializer.
static AstExpr* getNeverWrittenInit(AstExpr* node, const DenseHashMap<AstLocal*, Variable>& variables)
{
    AstExprLocal* expr = node->as<AstExprLocal>();
    if (!expr)
        return nullptr;

    const Variable* v = variables.find(expr->local);
    return v && !v->written ? v->init : nullptr;
}

// Returns the library and member a callee stands for, or an empty Builtin. A global function has
// an empty object. With "local f = math.max" and "local g = f", a call of g resolves through both
// locals to math and max.
Builtin getBuiltin(AstExpr* node, const DenseHashMap<AstName, Global>& globals, const DenseHashMap<AstLocal*, Variable>& variables)
{
    if (node->is<AstExprLocal>())
    {
        AstExpr* init = getNeverWrittenInit(node, variables);
        return init ? getBuiltin(init, globals, variables) : Builtin{};
    }

    if (AstExprIndexName* expr = node->as<AstExprIndexName>())
    {
        // Unlike a plain local, the object is followed for one step only: after "local m = math"
        // and "local n = m", m.max is recognized but n.max is not, because the initializer of n is
        // no global.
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

bool isGateOpen(BuiltinGate gate)
{
    switch (gate)
    {
    case BuiltinGate::Always:
        return true;
    case BuiltinGate::IntegerFastcalls:
        return FFlag::VornIntegerFastcalls.value;
    // The buffer builtins need both switches, so turning off the integer switch turns them off as
    // well.
    case BuiltinGate::IntegerBufferFastcalls:
        return FFlag::VornIntegerFastcalls.value && FFlag::VornIntegerBufferFastcalls.value;
    }

    return false;
}

// The first byte settles most comparisons without a call to strcmp.
bool isNamed(AstName name, const char* text)
{
    return name.value && name.value[0] == text[0] && name == text;
}

// A null name matches nothing, so the alias columns of a row can be passed without a check. A null
// library stands for a global function, which matches only a builtin without an object.
bool isCallee(const Builtin& builtin, const char* library, const char* name)
{
    if (!name || !isNamed(builtin.method, name))
        return false;

    return library ? isNamed(builtin.object, library) : !builtin.object.value;
}

// Without vectorLib the constructor is a global function; with it, a member of that library.
bool isVectorConstructor(const Builtin& builtin, const CompileOptions& options)
{
    if (!options.vectorCtor)
        return false;

    if (options.vectorLib)
        return builtin.isMethod(options.vectorLib, options.vectorCtor);

    return builtin.isGlobal(options.vectorCtor);
}

} // namespace

// The table goes first, so a host constructor named like an available table entry gets the table's
// id. A row behind a closed gate is passed over and the search goes on. The scan covers the whole
// table for an unknown name, which is why the visitor uses the prepared candidates instead.
int getBuiltinFunctionId(const Builtin& builtin, const CompileOptions& options)
{
    for (const BuiltinFunction& row : kBuiltinFunctions)
        if ((isCallee(builtin, row.library, row.name) || isCallee(builtin, row.aliasLibrary, row.alias)) && isGateOpen(row.gate))
            return row.id;

    return isVectorConstructor(builtin, options) ? VBF_VECTOR : VBF_NONE;
}

BuiltinCandidates::BuiltinCandidates(const CompileOptions& options, const AstNameTable& names)
{
    // every pair that getBuiltinFunctionId can answer with a builtin, so a pair missing from ids is no builtin
    LibraryLookup libraries{names, nullptr, AstName()};
    for (const BuiltinFunction& row : kBuiltinFunctions)
    {
        add(options, libraries, row.library, row.name);
        add(options, libraries, row.aliasLibrary, row.alias);
    }

    if (options.vectorCtor)
        add(options, libraries, options.vectorLib, options.vectorCtor);
}

// Remembers the last library, so neighbouring rows that share it cost one lookup. Comparing
// pointers is enough: equal text at another address only causes one more lookup.
AstName BuiltinCandidates::LibraryLookup::get(const char* library)
{
    if (library != lastText)
    {
        lastText = library;
        lastName = names.get(library);
    }

    return lastName;
}

void BuiltinCandidates::add(const CompileOptions& options, LibraryLookup& libraries, const char* object, const char* method)
{
    if (!method)
        return;

    // a name the source never uses can't be called; most modules use few libraries, so the library goes first
    AstName objectName = object ? libraries.get(object) : AstName();
    if (object && !objectName.value)
        return;

    Builtin builtin{objectName, libraries.names.get(method)};
    if (!builtin.method.value)
        return;

    // The id is looked up again rather than taken from the row, so that gates and the order of the
    // table decide here too. A pair added twice gets the same id.
    int id = getBuiltinFunctionId(builtin, options);

    if (id == VBF_NONE)
        return;

    ids[builtin] = id;
    methods.insert(builtin.method);
}

BuiltinVisitor::BuiltinVisitor(DenseHashMap<AstExprCall*, int>& result, const DenseHashMap<AstName, Global>& globals,
    const DenseHashMap<AstLocal*, Variable>& variables, const CompileOptions& options, const AstNameTable& names, const BuiltinCandidates& candidates)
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

// Takes "math.max" apart at the first dot into math and max; an entry without a dot names a global
// function. What gets marked is the id, so every other name of the same builtin is disabled too.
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

        // getBuiltin gives no builtin for a global in another state, so this name needs no
        // disabling.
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

    // An entry that names no builtin has no valid index into disabled.
    if (id >= 0)
        disabled[id] = true;
}

// Returns true on every path so that the walk goes on into callee and arguments: in
// math.max(math.abs(x), 1) both calls are examined.
bool BuiltinVisitor::visit(AstExprCall* node)
{
    if (node->self)
        return true;

    // A cheap test on the last name spares most calls the resolution below. A callee with an empty
    // name, such as a local, must go on, since only its initializer tells what it is.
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

// Adds an entry only for calls that are recognized and leaves those already in result alone. A
// call missing from it is compiled as an ordinary call.
void analyzeBuiltins(DenseHashMap<AstExprCall*, int>& result, const DenseHashMap<AstName, Global>& globals,
    const DenseHashMap<AstLocal*, Variable>& variables, const CompileOptions& options, AstNode* root, const AstNameTable& names)
{
    BuiltinCandidates candidates(options, names);
    BuiltinVisitor visitor{result, globals, variables, options, names, candidates};
    root->visit(&visitor);
}

// Callers must sort out VBF_NONE first, as the id has to be a valid one. A negative params means
// that the number of arguments isn't fixed.
BuiltinInfo getBuiltinInfo(int bfid)
{
    VORN_ASSERT(bfid >= 0 && bfid < VBF_COUNT);
    const BuiltinFunction& row = getBuiltinFunction(bfid);
    return {row.params, row.results, row.flags};
}

} // namespace Compile
} // namespace Vorn
