#pragma once

#include "Vorn/Ast.h"
#include "Vorn/DenseHash.h"

#include <stdint.h>

#include <utility>

namespace Vorn
{
namespace Compile
{

struct TableShape
{
    uint32_t arraySize = 0;
    uint32_t hashSize = 0;
};

// Counts, in source order and regardless of control flow, the fields and array slots that the code after
// `local t = {}` stores into t, so the constructor can size the table at once. The targets of an assignment
// are not walked.
class ShapeVisitor : public AstVisitor
{
public:
    explicit ShapeVisitor(DenseHashMap<AstExprTable*, TableShape>* shapes);

    using AstVisitor::visit;
    bool visit(AstStatLocal* node) override;
    bool visit(AstStatFor* node) override;
    bool visit(AstStatAssign* node) override;
    bool visit(AstStatFunction* node) override;

    // the stores of an assignment or a function statement, without walking anything
    void assignTargets(AstStatAssign* node);
    void assign(AstExpr* target);

private:
    using Field = std::pair<AstExprTable*, AstName>;

    struct Hasher
    {
        size_t operator()(const Field& p) const
        {
            return DenseHashPointer()(p.first) ^ (uintptr_t(p.second.value) >> 4) ^ (uintptr_t(p.second.value) >> 9);
        }
    };

    static AstExprTable* getConstructor(AstExpr* value);
    AstExprTable* getTrackedTable(AstExpr* object);
    void assignField(AstExpr* object, AstName field);
    void assignField(AstExpr* object, AstExpr* index);

    DenseHashMap<AstExprTable*, TableShape>* shapes;

    DenseHashMap<AstLocal*, AstExprTable*> tables{nullptr};
    DenseHashSet<Field, Hasher> fields{{nullptr, AstName()}};
    // loop variables of `for i = 1, N` with their limit
    DenseHashMap<AstLocal*, unsigned int> loops{nullptr};
};

void predictTableShapes(DenseHashMap<AstExprTable*, TableShape>& shapes, AstNode* root);

} // namespace Compile
} // namespace Vorn
