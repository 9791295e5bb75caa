/*
 * Predicts the array and hash sizes of tables that start out empty, in one walk over the syntax
 * tree. A local bound to an empty constructor is remembered in `tables`, and later stores through
 * that local add to the shape kept under the constructor node in the caller's map. Numeric loops
 * are noted in `loops` before their bodies are walked, so that a store indexed by the loop
 * variable can use the loop's limit.
 */
#include "TableShapes.h"

namespace Vorn
{
namespace Compile
{

ShapeVisitor::ShapeVisitor(DenseHashMap<AstExprTable*, TableShape>* shapes)
    : shapes(shapes)
{
}

AstExprTable* ShapeVisitor::getConstructor(AstExpr* value)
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

AstExprTable* ShapeVisitor::getTrackedTable(AstExpr* object)
{
    AstExprLocal* local = object->as<AstExprLocal>();
    if (!local)
        return nullptr;

    AstExprTable** table = tables.find(local->local);
    return table ? *table : nullptr;
}

void ShapeVisitor::assignField(AstExpr* object, AstName field)
{
    AstExprTable* table = getTrackedTable(object);
    if (!table)
        return;

    // one probe: the set grows only when the field is new
    size_t knownFields = fields.size();
    // The key pairs the table with the name, so `x` stored in two tables counts once for each.
    fields.insert({table, field});

    if (fields.size() != knownFields)
        (*shapes)[table].hashSize += 1;
}

void ShapeVisitor::assignField(AstExpr* object, AstExpr* index)
{
    AstExprTable* table = getTrackedTable(object);
    if (!table)
        return;

    if (AstExprConstantNumber* number = index->as<AstExprConstantNumber>())
    {
        // Stores to t[1], t[2] and t[4] give arraySize 2, because 4 is not the expected 3.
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

            // After `for i = 1, 8`, a store to t[i] gives 8. A size already counted from constant
            // stores is kept.
            if (shape.arraySize == 0)
                shape.arraySize = *limit;
        }
    }
}

void ShapeVisitor::assign(AstExpr* target)
{
    if (AstExprIndexName* index = target->as<AstExprIndexName>())
        assignField(index->expr, index->index);
    else if (AstExprIndexExpr* index = target->as<AstExprIndexExpr>())
        assignField(index->expr, index->index);
}

void ShapeVisitor::assignTargets(AstStatAssign* node)
{
    for (AstExpr* target : node->vars)
        assign(target);
}

bool ShapeVisitor::visit(AstStatLocal* node)
{
    if (node->vars.size == 1 && node->values.size == 1)
        if (AstExprTable* table = getConstructor(node->values.data[0]); table && table->items.size == 0)
            tables[node->vars.data[0]] = table;

    return true;
}

bool ShapeVisitor::visit(AstStatFor* node)
{
    AstExprConstantNumber* from = node->from->as<AstExprConstantNumber>();
    AstExprConstantNumber* to = node->to->as<AstExprConstantNumber>();

    // A limit of 3.7 passes and is cut to 3, which is the number of iterations. A written step
    // excludes the loop, even a step of 1.
    if (from && from->value == 1 && to && to->value >= 1 && to->value <= 16 && !node->step)
        loops[node->var] = unsigned(to->value);

    return true;
}

bool ShapeVisitor::visit(AstStatAssign* node)
{
    assignTargets(node);

    for (AstExpr* value : node->values)
        value->visit(this);

    return false;
}

bool ShapeVisitor::visit(AstStatFunction* node)
{
    // `function t.f() end` stores field f in t, so it counts like an assignment.
    assign(node->name);

    node->func->visit(this);

    return false;
}

void predictTableShapes(DenseHashMap<AstExprTable*, TableShape>& shapes, AstNode* root)
{
    ShapeVisitor visitor{&shapes};

    root->visit(&visitor);
}

} // namespace Compile
} // namespace Vorn
