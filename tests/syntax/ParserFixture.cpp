/*
 * Renders an expression tree as one line of text for tests to compare. The function shape() picks
 * the form by node class, and for nodes with operands shapeList() calls it again on each, so the
 * text nests as the tree does.
 */
#include "ParserFixture.h"

#include "Vorn/StringUtils.h"

namespace Vorn
{
namespace ParserTest
{

// Indexed directly by the node's op, so the order must match the operator enumeration, and a new
// operator needs its name at the same place. The unary table follows the same rule.
static const char* const kBinaryNames[] = {"Add", "Sub", "Mul", "Div", "FloorDiv", "Mod", "Pow", "Concat", "CompareNe", "CompareEq", "CompareLt",
    "CompareLe", "CompareGt", "CompareGe", "And", "Or"};
static const char* const kUnaryNames[] = {"Not", "Minus", "Len"};

// Joins the fixed operands and then the variable list: head "Call" with operand f and list 1, 2
// gives "Call(f, 1, 2)". Either part may be empty.
static std::string shapeList(const char* head, std::initializer_list<AstExpr*> operands, const AstArray<AstExpr*>& more = {})
{
    std::string result = std::string(head) + "(";
    bool first = true;
    // Both loops share the flag, so a comma also comes between the last operand and the first list
    // entry.
    auto add = [&](AstExpr* e) {
        if (!first)
            result += ", ";
        result += shape(e);
        first = false;
    };
    for (AstExpr* e : operands)
        add(e);
    for (AstExpr* e : more)
        add(e);
    return result + ")";
}

std::string shape(AstExpr* expr)
{
    if (!expr)
        return "null";
    if (AstExprGlobal* e = expr->as<AstExprGlobal>())
        return e->name.value;
    if (AstExprLocal* e = expr->as<AstExprLocal>())
        return e->local->name.value;
    // Seventeen significant digits tell any two different doubles apart, while 2 still prints as
    // "2".
    if (AstExprConstantNumber* e = expr->as<AstExprConstantNumber>())
        return format("%.17g", e->value);
    // The length is passed along, so the value needs no terminating zero.
    if (AstExprConstantString* e = expr->as<AstExprConstantString>())
        return format("'%.*s'", int(e->value.size), e->value.data);
    if (expr->is<AstExprConstantNil>())
        return "nil";
    if (AstExprConstantBool* e = expr->as<AstExprConstantBool>())
        return e->value ? "true" : "false";
    if (expr->is<AstExprVarargs>())
        return "...";
    if (AstExprBinary* e = expr->as<AstExprBinary>())
        return shapeList(kBinaryNames[e->op], {e->left, e->right});
    if (AstExprUnary* e = expr->as<AstExprUnary>())
        return shapeList(kUnaryNames[e->op], {e->expr});
    if (AstExprGroup* e = expr->as<AstExprGroup>())
        return shapeList("Group", {e->expr});
    // For a method call the receiver is part of the callee, which prints as "a:m".
    if (AstExprCall* e = expr->as<AstExprCall>())
        return shapeList(e->self ? "MethodCall" : "Call", {e->func}, e->args);
    // Joined without parentheses, with the operator as written, so chains read like source:
    // "a.b.c:d".
    if (AstExprIndexName* e = expr->as<AstExprIndexName>())
        return shape(e->expr) + e->op + e->index.value;
    if (AstExprIndexExpr* e = expr->as<AstExprIndexExpr>())
        return shapeList("Index", {e->expr, e->index});
    if (AstExprIfElse* e = expr->as<AstExprIfElse>())
        return shapeList("IfElse", {e->condition, e->trueExpr, e->falseExpr});
    if (AstExprError* e = expr->as<AstExprError>())
        return shapeList("Error", {}, e->expressions);
    // Functions, tables and interpolated strings print as a bare word, so shape() cannot show
    // differences inside them.
    if (expr->is<AstExprFunction>())
        return "Function";
    if (expr->is<AstExprTable>())
        return "Table";
    if (expr->is<AstExprInterpString>())
        return "InterpString";
    // Classes not handled above, such as type assertions, end here.
    return "?";
}

} // namespace ParserTest
} // namespace Vorn
