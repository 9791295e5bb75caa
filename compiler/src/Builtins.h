#pragma once

#include "ValueTracking.h"

#include "Vorn/BuiltinFunctions.h"

namespace Vorn
{
struct CompileOptions;
}

namespace Vorn
{
namespace Compile
{

// The callee of a call as library and member; both empty when it can be no builtin.
struct Builtin
{
    AstName object;
    AstName method;

    bool empty() const
    {
        return object == AstName() && method == AstName();
    }

    bool isGlobal(const char* name) const
    {
        return object == AstName() && method == name;
    }

    bool isMethod(const char* table, const char* name) const
    {
        return object == table && method == name;
    }
};

struct BuiltinHash
{
    size_t operator()(const Builtin& builtin) const
    {
        return std::hash<AstName>()(builtin.object) * 31 ^ std::hash<AstName>()(builtin.method);
    }
};

struct BuiltinEq
{
    bool operator()(const Builtin& la, const Builtin& ra) const
    {
        return la.object == ra.object && la.method == ra.method;
    }
};

// The builtins a module's names can call, resolved once per module: they depend only on its names and the
// options, so the module walk and every inlined body share them.
class BuiltinCandidates
{
public:
    BuiltinCandidates(const CompileOptions& options, const AstNameTable& names);

    // whether a call ending in this name can be a builtin at all; most calls are settled here
    bool canEndCall(AstName callee) const
    {
        return methods.contains(callee);
    }

    const int* find(const Builtin& builtin) const
    {
        return ids.find(builtin);
    }

private:
    // Rows of one library follow each other, so the name of the last library looked up is kept.
    struct LibraryLookup
    {
        const AstNameTable& names;
        const char* lastText = nullptr;
        AstName lastName;

        AstName get(const char* library);
    };

    void add(const CompileOptions& options, LibraryLookup& libraries, const char* object, const char* method);

    DenseHashMap<Builtin, int, BuiltinHash, BuiltinEq> ids{Builtin{}};
    DenseHashSet<AstName> methods{AstName()};
};

// Walks a tree and maps every call of a builtin to the builtin's id.
class BuiltinVisitor : public AstVisitor
{
public:
    BuiltinVisitor(DenseHashMap<AstExprCall*, int>& result, const DenseHashMap<AstName, Global>& globals,
        const DenseHashMap<AstLocal*, Variable>& variables, const CompileOptions& options, const AstNameTable& names,
        const BuiltinCandidates& candidates);

    using AstVisitor::visit;
    bool visit(AstExprCall* node) override;

private:
    void disable(const char* entry);

    DenseHashMap<AstExprCall*, int>& result;
    bool disabled[256] = {};
    const BuiltinCandidates& candidates;

    const DenseHashMap<AstName, Global>& globals;
    const DenseHashMap<AstLocal*, Variable>& variables;
    const CompileOptions& options;
    const AstNameTable& names;
};

Builtin getBuiltin(AstExpr* node, const DenseHashMap<AstName, Global>& globals, const DenseHashMap<AstLocal*, Variable>& variables);

int getBuiltinFunctionId(const Builtin& builtin, const CompileOptions& options);

void analyzeBuiltins(DenseHashMap<AstExprCall*, int>& result, const DenseHashMap<AstName, Global>& globals,
    const DenseHashMap<AstLocal*, Variable>& variables, const CompileOptions& options, AstNode* root, const AstNameTable& names);

struct BuiltinInfo
{
    enum Flags
    {
        Flag_MissingAsNil = BuiltinFlag_MissingAsNil,
    };

    int params;
    int results;
    int flags;
};

BuiltinInfo getBuiltinInfo(int bfid);

} // namespace Compile
} // namespace Vorn
