#pragma once

#include "ValueTracking.h"

#include "Vorn/Compiler.h"

#include <stddef.h>
#include <stdint.h>

#include <bitset>
#include <memory>
#include <optional>
#include <vector>

namespace Vorn
{
namespace Compile
{

struct Constant
{
    enum Type
    {
        Type_Unknown,
        Type_Nil,
        Type_Boolean,
        Type_Number,
        Type_Integer,
        Type_Vector,
        Type_String,
        Type_Table, // exists only inside one folding pass
    };

    Type type = Type_Unknown;
    unsigned int stringLength = 0;

    union
    {
        bool valueBoolean;
        double valueNumber;
        int64_t valueInteger;
        float valueVector[4];
        const char* valueString = nullptr; // interned bytes, not necessarily NUL-terminated at stringLength
        uint64_t valueTable; // index of the field map within one folding pass
    };

    bool isTruthful() const
    {
        VORN_ASSERT(type != Type_Unknown);
        return type != Type_Nil && !(type == Type_Boolean && valueBoolean == false);
    }

    AstArray<const char> getString() const
    {
        VORN_ASSERT(type == Type_String);
        return {valueString, stringLength};
    }
};

// Known values as the folding passes build them.
inline Constant cbool(bool value)
{
    Constant result;
    result.type = Constant::Type_Boolean;
    result.valueBoolean = value;
    return result;
}

inline Constant cnumber(double value)
{
    Constant result;
    result.type = Constant::Type_Number;
    result.valueNumber = value;
    return result;
}

inline Constant cstring(const char* data, size_t length)
{
    Constant result;
    result.type = Constant::Type_String;
    result.valueString = data;
    result.stringLength = unsigned(length);
    return result;
}

// The value a literal's node holds; unknown for every other expression.
inline Constant literalValue(AstExpr* node)
{
    Constant result;

    if (AstExprConstantString* expr = node->as<AstExprConstantString>())
        result = cstring(expr->value.data, expr->value.size);
    else if (AstExprConstantNumber* expr = node->as<AstExprConstantNumber>())
        result = cnumber(expr->value);
    else if (node->is<AstExprConstantNil>())
        result.type = Constant::Type_Nil;
    else if (AstExprConstantBool* expr = node->as<AstExprConstantBool>())
        result = cbool(expr->value);
    else if (AstExprConstantInteger* expr = node->as<AstExprConstantInteger>())
    {
        result.type = Constant::Type_Integer;
        result.valueInteger = expr->value;
    }

    return result;
}

struct ExprConstantChange;

// The compile-time values of a module's expressions. Literals, nearly all of a module's constants, are not
// recorded: their nodes hold their values, and without them the map stays small enough for the caches, while
// code generation asks about nearly every expression.
class ExprConstants
{
public:
    std::optional<Constant> find(AstExpr* node) const
    {
        if (!foldingRan)
            return std::nullopt;

        if (Constant literal = literalValue(node); literal.type != Constant::Type_Unknown)
            return literal;

        if (const Constant* value = findFolded(node); value && value->type != Constant::Type_Unknown)
            return *value;

        return std::nullopt;
    }

    // The entry folding made for node; an entry stays once made, unknown after an undone pass.
    const Constant* findFolded(AstExpr* node) const
    {
        return foldingRan && foldedFilter.test(filterBit(node)) ? folded.find(node) : nullptr;
    }

    const DenseHashMap<AstExpr*, Constant>& allFolded() const
    {
        return folded;
    }

    // Set by folding. Until it runs no expression has a value, not even a literal: code generation below
    // level 1 compiles literals as they are.
    bool foldingRan = false;

private:
    friend struct ConstantVisitor;
    friend void undoChanges(ExprConstants& constants, std::vector<ExprConstantChange>& changes);

    static constexpr size_t kFilterBits = 65536;

    // nodes lie at least an AstExpr apart in the arena
    static size_t filterBit(AstExpr* node)
    {
        return (uintptr_t(node) / sizeof(AstExpr)) % kFilterBits;
    }

    // called before each entry is made
    void markFolded(AstExpr* node)
    {
        foldedFilter.set(filterBit(node));
    }

    DenseHashMap<AstExpr*, Constant> folded{nullptr};
    // A bit per hashed expression: a clear bit proves that the map has no entry, and as the map holds few of a
    // module's expressions, nearly every lookup is answered without a probe.
    std::bitset<kFilterBits> foldedFilter;
};

enum TableConstantKind
{
    TableConstant_NeverEscapes = 0,
};

struct ExprConstantChange
{
    AstExpr* expr;
    Constant previous;
    bool wasAbsent;
};

struct LocalConstantChange
{
    AstLocal* local;
    Constant previous;
    bool wasAbsent;
};

void foldConstants(ExprConstants& constants, DenseHashMap<AstLocal*, Variable>& variables, DenseHashMap<AstLocal*, Constant>& locals,
    const DenseHashMap<AstExprCall*, int>* builtins, bool foldLibraryConstants, LibraryMemberConstantCallback libraryMemberConstantCallback,
    AstNode* root, AstNameTable& names, const DenseHashMap<AstLocal*, TableConstantKind>& tableConstants,
    std::vector<ExprConstantChange>* exprChanges, std::vector<LocalConstantChange>* localChanges);

struct ConstantVisitor;

// Folds a module one top-level statement at a time, in order. What is known carries over from each statement to the
// next, so the results are those of folding the whole module at once, while each statement's code can be generated
// as soon as it is folded, with the statement still in the caches. foldConstants folds a single node with one. The
// passes over inlined bodies and unrolled loops give a folder change logs, to undo what it folded.
class ModuleFolder
{
public:
    ModuleFolder(ExprConstants& constants, DenseHashMap<AstLocal*, Variable>& variables, DenseHashMap<AstLocal*, Constant>& locals,
        const DenseHashMap<AstExprCall*, int>* builtins, bool foldLibraryConstants, LibraryMemberConstantCallback libraryMemberConstantCallback,
        AstNameTable& names, const DenseHashMap<AstLocal*, TableConstantKind>& tableConstants, std::vector<ExprConstantChange>* exprChanges = nullptr,
        std::vector<LocalConstantChange>* localChanges = nullptr);
    ~ModuleFolder();

    ModuleFolder(const ModuleFolder&) = delete;
    ModuleFolder& operator=(const ModuleFolder&) = delete;

    void fold(AstNode* node);

private:
    std::unique_ptr<ConstantVisitor> visitor;
};

// Replay a change log backwards: changed entries get their old values, added ones become unknown.
void undoChanges(ExprConstants& constants, std::vector<ExprConstantChange>& changes);
void undoChanges(DenseHashMap<AstLocal*, Constant>& locals, std::vector<LocalConstantChange>& changes);

// Finds table locals that code other than reads of their fields could reach, and so change.
class TableMutationTracker : public AstVisitor
{
public:
    explicit TableMutationTracker(const DenseHashMap<AstLocal*, Variable>& variables);

    using AstVisitor::visit;
    bool visit(AstExprCall* node) override;
    bool visit(AstExprTable* node) override;
    bool visit(AstExprUnary* node) override;
    bool visit(AstExprBinary* node) override;
    bool visit(AstExprIndexExpr* node) override;
    bool visit(AstStatReturn* node) override;
    bool visit(AstStatLocal* node) override;
    bool visit(AstStatForIn* node) override;
    bool visit(AstStatAssign* node) override;
    bool visit(AstStatCompoundAssign* node) override;
    bool visit(AstStatFunction* node) override;

    const DenseHashMap<AstLocal*, Variable>& variables;
    // the locals declared with a constructor, which alone can hold table constants, each with whether it escaped;
    // a local is always declared before the code that could let it escape
    DenseHashMap<AstLocal*, bool> tables{nullptr};

private:
    LocalFilter<65536> tableFilter;

    void markTableEscaped(AstLocal* local);
    void markEscaped(AstExpr* expr);
    void markEscaped(const AstArray<AstExpr*>& list);
    void markTarget(AstExpr* target);
};

// Walks root with a tracker, then records the table constants.
void buildTableConstantMap(
    DenseHashMap<AstLocal*, TableConstantKind>& tableConstants, const DenseHashMap<AstLocal*, Variable>& variables, AstNode* root);

// Every never-written local initialised with a constructor that is not exported and did not escape is a table constant.
void recordTableConstants(DenseHashMap<AstLocal*, TableConstantKind>& tableConstants, const DenseHashMap<AstLocal*, Variable>& variables,
    const TableMutationTracker& tracker);

} // namespace Compile
} // namespace Vorn
