#include "TableShapes.h"

#include <utility>

namespace Vorn
{
namespace Compile
{

// Counts, in source order and regardless of control flow, the fields and array slots that the code after
// `local t = {}` stores into t, so the constructor can size the table at once.
struct ShapeVisitor : AstVisitor
{
    using Field = std::pair<AstExprTable*, AstName>;

    struct Hasher
    {
        size_t operator()(const Field& p) const
        {
            return DenseHashPointer()(p.first) ^ (uintptr_t(p.second.value) >> 4) ^ (uintptr_t(p.second.value) >> 9);
        }
    };

    DenseHashMap<AstExprTable*, TableShape>* shapes;

    DenseHashMap<AstLocal*, AstExprTable*> tables{nullptr};
    DenseHashSet<Field, Hasher> fields{{nullptr, AstName()}};
    // loop variables of `for i = 1, N` with their limit
    DenseHashMap<AstLocal*, unsigned int> loops{nullptr};

    explicit ShapeVisitor(DenseHashMap<AstExprTable*, TableShape>* shapes)
        : shapes(shapes)
    {
    }

    static AstExprTable* getConstructor(AstExpr* value)
    {
        if (AstExprTable* table = value->as<AstExprTable>())
            return table;

        // setmetatable({}, mt) still yields the fresh table
        AstExprCall* call = value->as<AstExprCall>();
        if (!call || call->self || call->args.size != 2)
            return nullptr;

        AstExprGlobal* callee = call->func->as<AstExprGlobal>();
        if (!callee || callee->name != "setmetatable")
            return nullptr;

        return call->args.data[0]->as<AstExprTable>();
    }

    AstExprTable* getTrackedTable(AstExpr* object)
    {
        AstExprLocal* local = object->as<AstExprLocal>();
        if (!local)
            return nullptr;

        AstExprTable** table = tables.find(local->local);
        return table ? *table : nullptr;
    }

    void assignField(AstExpr* object, AstName field)
    {
        AstExprTable* table = getTrackedTable(object);
        if (!table || fields.contains({table, field}))
            return;

        fields.insert({table, field});
        (*shapes)[table].hashSize += 1;
    }

    void assignField(AstExpr* object, AstExpr* index)
    {
        AstExprTable* table = getTrackedTable(object);
        if (!table)
            return;

        if (AstExprConstantNumber* number = index->as<AstExprConstantNumber>())
        {
            TableShape& shape = (*shapes)[table];

            // only consecutive stores from 1 on grow the array part
            if (number->value == double(shape.arraySize) + 1)
                shape.arraySize += 1;
        }
        else if (AstExprLocal* local = index->as<AstExprLocal>())
        {
            if (const unsigned int* limit = loops.find(local->local))
            {
                TableShape& shape = (*shapes)[table];

                if (shape.arraySize == 0)
                    shape.arraySize = *limit;
            }
        }
    }

    void assign(AstExpr* target)
    {
        if (AstExprIndexName* index = target->as<AstExprIndexName>())
            assignField(index->expr, index->index);
        else if (AstExprIndexExpr* index = target->as<AstExprIndexExpr>())
            assignField(index->expr, index->index);
    }

    bool visit(AstStatLocal* node) override
    {
        if (node->vars.size == 1 && node->values.size == 1)
            if (AstExprTable* table = getConstructor(node->values.data[0]); table && table->items.size == 0)
                tables[node->vars.data[0]] = table;

        return true;
    }

    bool visit(AstStatFor* node) override
    {
        AstExprConstantNumber* from = node->from->as<AstExprConstantNumber>();
        AstExprConstantNumber* to = node->to->as<AstExprConstantNumber>();

        if (from && from->value == 1 && to && to->value >= 1 && to->value <= 16 && !node->step)
            loops[node->var] = unsigned(to->value);

        return true;
    }

    bool visit(AstStatAssign* node) override
    {
        for (AstExpr* target : node->vars)
            assign(target);

        for (AstExpr* value : node->values)
            value->visit(this);

        return false;
    }

    bool visit(AstStatFunction* node) override
    {
        assign(node->name);

        node->func->visit(this);

        return false;
    }
};

void predictTableShapes(DenseHashMap<AstExprTable*, TableShape>& shapes, AstNode* root)
{
    ShapeVisitor visitor{&shapes};

    root->visit(&visitor);
}

} // namespace Compile
} // namespace Vorn
