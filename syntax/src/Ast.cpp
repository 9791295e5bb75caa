/*
 * Builds the syntax tree nodes and walks them. Constructors pass the AstRtti value of their class
 * to the base, so that a node's class can be told at run time. A visit method first offers the
 * node to the visitor; where it goes on to children, it does so only on a true result and in a
 * fixed order, so false skips the subtree. The helpers at the top hold the rules for null
 * children, type lists and attribute lookup. The queries at the end classify expressions by node
 * class and change nothing.
 */
#include "Vorn/Ast.h"

#include <cstring>

namespace Vorn
{

// The initialiser is a constant, so this is already 0 before any dynamic initialiser runs, in
// whichever translation unit that is.
int gAstRttiIndex = 0;

// Instantiated here so that every class has its index, used anywhere or not.
template struct AstRtti<AstAttr>;
template struct AstRtti<AstGenericType>;
template struct AstRtti<AstGenericTypePack>;
template struct AstRtti<AstExprGroup>;
template struct AstRtti<AstExprConstantNil>;
template struct AstRtti<AstExprConstantBool>;
template struct AstRtti<AstExprConstantNumber>;
template struct AstRtti<AstExprConstantInteger>;
template struct AstRtti<AstExprConstantString>;
template struct AstRtti<AstExprLocal>;
template struct AstRtti<AstExprGlobal>;
template struct AstRtti<AstExprVarargs>;
template struct AstRtti<AstExprCall>;
template struct AstRtti<AstExprIndexName>;
template struct AstRtti<AstExprIndexExpr>;
template struct AstRtti<AstExprFunction>;
template struct AstRtti<AstExprTable>;
template struct AstRtti<AstExprUnary>;
template struct AstRtti<AstExprBinary>;
template struct AstRtti<AstExprTypeAssertion>;
template struct AstRtti<AstExprIfElse>;
template struct AstRtti<AstExprInterpString>;
template struct AstRtti<AstExprInstantiate>;
template struct AstRtti<AstExprError>;
template struct AstRtti<AstStatBlock>;
template struct AstRtti<AstStatIf>;
template struct AstRtti<AstStatWhile>;
template struct AstRtti<AstStatRepeat>;
template struct AstRtti<AstStatBreak>;
template struct AstRtti<AstStatContinue>;
template struct AstRtti<AstStatReturn>;
template struct AstRtti<AstStatExpr>;
template struct AstRtti<AstStatLocal>;
template struct AstRtti<AstStatFor>;
template struct AstRtti<AstStatForIn>;
template struct AstRtti<AstStatAssign>;
template struct AstRtti<AstStatCompoundAssign>;
template struct AstRtti<AstStatFunction>;
template struct AstRtti<AstStatLocalFunction>;
template struct AstRtti<AstStatTypeAlias>;
template struct AstRtti<AstStatTypeFunction>;
template struct AstRtti<AstStatDeclareFunction>;
template struct AstRtti<AstStatDeclareGlobal>;
template struct AstRtti<AstStatClass>;
template struct AstRtti<AstStatDeclareExternType>;
template struct AstRtti<AstStatError>;
template struct AstRtti<AstTypeReference>;
template struct AstRtti<AstTypeTable>;
template struct AstRtti<AstTypeFunction>;
template struct AstRtti<AstTypeTypeof>;
template struct AstRtti<AstTypeOptional>;
template struct AstRtti<AstTypeUnion>;
template struct AstRtti<AstTypeIntersection>;
template struct AstRtti<AstTypeSingletonBool>;
template struct AstRtti<AstTypeSingletonString>;
template struct AstRtti<AstTypeGroup>;
template struct AstRtti<AstTypeError>;
template struct AstRtti<AstTypePackExplicit>;
template struct AstRtti<AstTypePackVariadic>;
template struct AstRtti<AstTypePackGeneric>;

namespace
{

// Walks the nodes in array order. No element may be null, since each is dereferenced; an empty
// array makes no calls. Optional children go through visitIfPresent instead.
template<typename T>
void visitAll(const AstArray<T*>& nodes, AstVisitor* visitor)
{
    for (T* node : nodes)
        node->visit(visitor);
}

// For children that may be left out, such as an else branch, a loop step or a default type: null
// means absent, and the visitor is not told.
template<typename T>
void visitIfPresent(T* node, AstVisitor* visitor)
{
    if (node)
        node->visit(visitor);
}

// An argument is one or the other: type is tested first, and when it is null typePack must be set,
// as it is used unchecked.
void visitTypeOrPack(const AstTypeOrPack& argument, AstVisitor* visitor)
{
    if (argument.type)
        argument.type->visit(visitor);
    else
        argument.typePack->visit(visitor);
}

// The fixed types come first and the optional tail last, so in a list of two types and a tail the
// visitor meets the tail third.
void visitTypeList(const AstTypeList& list, AstVisitor* visitor)
{
    visitAll(list.types, visitor);
    visitIfPresent(list.tailType, visitor);
}

// The visitor is not called for the locals themselves, only for annotations they carry. In a list
// of three locals where just the second is annotated, one subtree is walked. A visitor that wants
// the locals reads them from the node that owns the list.
void visitLocalAnnotations(const AstArray<AstLocal*>& locals, AstVisitor* visitor)
{
    for (AstLocal* local : locals)
        visitIfPresent(local->annotation, visitor);
}

// The first match wins if an attribute is repeated. Null means none was found; the getAttribute
// and hasAttribute methods below rest on that.
AstAttr* findAttribute(const AstArray<AstAttr*>& attributes, AstAttr::Type attributeType)
{
    for (AstAttr* attribute : attributes)
        if (attribute->type == attributeType)
            return attribute;

    return nullptr;
}

// Keys are compared as C strings: the parser's copies are NUL-terminated. An empty array
// built elsewhere may have no storage at all and reads as the empty text.
const AstExprTable::Item* findRecord(const AstExprTable& table, const char* key)
{
    for (const AstExprTable::Item& item : table.items)
    {
        // Only Record items count; an item of another kind is passed over even if its key is the
        // same string.
        if (item.kind != AstExprTable::Item::Record)
            continue;

        const AstExprConstantString* keyString = item.key ? item.key->as<AstExprConstantString>() : nullptr;
        const char* keyText = keyString && keyString->value.data ? keyString->value.data : "";
        // The test of keyString keeps a key that is not a string constant, whose keyText is also
        // empty, from matching an empty search key. If a key occurs twice, the first item is
        // returned.
        if (keyString && strcmp(keyText, key) == 0)
            return &item;
    }

    return nullptr;
}

// Gives nullopt in two cases that callers cannot tell apart: the key is absent, or its value is
// something other than a string constant, such as a number or a call.
std::optional<std::string> recordString(const AstExprTable& table, const char* key)
{
    const AstExprTable::Item* item = findRecord(table, key);
    const AstExprConstantString* value = item ? item->value->as<AstExprConstantString>() : nullptr;
    if (!value)
        return std::nullopt;

    // Copied by length, not up to the first NUL, so zero bytes inside the value are kept.
    return std::string(value->value.begin(), value->value.end());
}

} // namespace

// ---------------------------------------------------------------------------------------
// Attributes and generics
// ---------------------------------------------------------------------------------------

AstAttr::AstAttr(const Location& location, Type type, const AstArray<AstExpr*>& args)
    : AstNode(AstRtti<AstAttr>::value, location)
    , type(type)
    , args(args)
{
}

AstAttr::AstAttr(const Location& location, Type type, const AstArray<AstExpr*>& args, AstName name)
    : AstNode(AstRtti<AstAttr>::value, location)
    , type(type)
    , args(args)
    , name(name)
{
}

// The result is ignored because the walk stops here: args are not visited, so a visitor that needs
// them reads them from the attribute.
void AstAttr::visit(AstVisitor* visitor)
{
    visitor->visit(this);
}

// Reads the details out of the first argument. For a Deprecated attribute with the table {use =
// "f", reason = "old"}, deprecated is true, use is "f" and reason is "old". With no argument, or a
// first one that is not a table, only the flag is set. Further arguments are ignored.
AstAttr::DeprecatedInfo AstAttr::deprecatedInfo() const
{
    DeprecatedInfo info;
    info.deprecated = type == Deprecated;

    if (!info.deprecated || args.size == 0)
        return info;

    const AstExprTable* table = args[0]->as<AstExprTable>();
    if (!table)
        return info;

    info.use = recordString(*table, "use");
    info.reason = recordString(*table, "reason");
    return info;
}

AstGenericType::AstGenericType(const Location& location, AstName name, AstType* defaultValue)
    : AstNode(AstRtti<AstGenericType>::value, location)
    , name(name)
    , defaultValue(defaultValue)
{
}

void AstGenericType::visit(AstVisitor* visitor)
{
    if (visitor->visit(this))
        visitIfPresent(defaultValue, visitor);
}

AstGenericTypePack::AstGenericTypePack(const Location& location, AstName name, AstTypePack* defaultValue)
    : AstNode(AstRtti<AstGenericTypePack>::value, location)
    , name(name)
    , defaultValue(defaultValue)
{
}

void AstGenericTypePack::visit(AstVisitor* visitor)
{
    if (visitor->visit(this))
        visitIfPresent(defaultValue, visitor);
}

// ---------------------------------------------------------------------------------------
// Expressions
// ---------------------------------------------------------------------------------------

AstExprGroup::AstExprGroup(const Location& location, AstExpr* expr)
    : AstExpr(AstRtti<AstExprGroup>::value, location)
    , expr(expr)
{
}

// The inner expression is required. The group stays a node of its own in the walk, so code that
// looks for a certain class has to step through it: for (x) the visitor gets the group, then x.
void AstExprGroup::visit(AstVisitor* visitor)
{
    if (visitor->visit(this))
        expr->visit(visitor);
}

AstExprConstantNil::AstExprConstantNil(const Location& location)
    : AstExpr(AstRtti<AstExprConstantNil>::value, location)
{
}

void AstExprConstantNil::visit(AstVisitor* visitor)
{
    visitor->visit(this);
}

AstExprConstantBool::AstExprConstantBool(const Location& location, bool value)
    : AstExpr(AstRtti<AstExprConstantBool>::value, location)
    , value(value)
{
}

void AstExprConstantBool::visit(AstVisitor* visitor)
{
    visitor->visit(this);
}

void AstExprConstantNumber::visit(AstVisitor* visitor)
{
    visitor->visit(this);
}

AstExprConstantInteger::AstExprConstantInteger(const Location& location, int64_t value, ConstantNumberParseResult parseResult)
    : AstExpr(AstRtti<AstExprConstantInteger>::value, location)
    , parseResult(parseResult)
    , value(value)
{
}

void AstExprConstantInteger::visit(AstVisitor* visitor)
{
    visitor->visit(this);
}

void AstExprConstantString::visit(AstVisitor* visitor)
{
    visitor->visit(this);
}

bool AstExprConstantString::isQuoted() const
{
    return quoteStyle == QuotedSimple || quoteStyle == QuotedRaw;
}

void AstExprLocal::visit(AstVisitor* visitor)
{
    visitor->visit(this);
}

void AstExprGlobal::visit(AstVisitor* visitor)
{
    visitor->visit(this);
}

AstExprVarargs::AstExprVarargs(const Location& location)
    : AstExpr(AstRtti<AstExprVarargs>::value, location)
{
}

void AstExprVarargs::visit(AstVisitor* visitor)
{
    visitor->visit(this);
}

// The callee comes before the arguments, and those go left to right: f(a, b) is walked as the
// call, f, a, b.
void AstExprCall::visit(AstVisitor* visitor)
{
    if (visitor->visit(this))
    {
        func->visit(visitor);
        visitAll(args, visitor);
    }
}

// Only the indexed expression is a child node here. For a.b the visitor gets this node and then a,
// and has to read the name from this node; in AstExprIndexExpr the index is an expression and is
// visited after expr.
void AstExprIndexName::visit(AstVisitor* visitor)
{
    if (visitor->visit(this))
        expr->visit(visitor);
}

AstExprIndexExpr::AstExprIndexExpr(const Location& location, AstExpr* expr, AstExpr* index)
    : AstExpr(AstRtti<AstExprIndexExpr>::value, location)
    , expr(expr)
    , index(index)
{
}

void AstExprIndexExpr::visit(AstVisitor* visitor)
{
    if (visitor->visit(this))
    {
        expr->visit(visitor);
        index->visit(visitor);
    }
}

AstExprFunction::AstExprFunction(const Location& location, const AstArray<AstAttr*>& attributes, const AstArray<AstGenericType*>& generics,
    const AstArray<AstGenericTypePack*>& genericPacks, AstLocal* self, const AstArray<AstLocal*>& args, bool vararg, const Location& varargLocation,
    AstStatBlock* body, size_t functionDepth, const AstName& debugName, AstTypePack* returnAnnotation, AstTypePack* varargAnnotation,
    const std::optional<Location>& argLocation)
    : AstExpr(AstRtti<AstExprFunction>::value, location)
    , attributes(attributes)
    , generics(generics)
    , genericPacks(genericPacks)
    , self(self)
    , args(args)
    , returnAnnotation(returnAnnotation)
    , vararg(vararg)
    , varargLocation(varargLocation)
    , varargAnnotation(varargAnnotation)
    , body(body)
    , functionDepth(functionDepth)
    , debugName(debugName)
    , argLocation(argLocation)
{
}

// Everything in the signature that is visited comes before the body. For two annotated arguments,
// a typed vararg and a return annotation the order is first argument, second argument, vararg,
// return, body. The annotations may be null, the body may not. Attributes, generics and self are
// not visited, so a visitor handles them when it gets the function node.
void AstExprFunction::visit(AstVisitor* visitor)
{
    if (visitor->visit(this))
    {
        visitLocalAnnotations(args, visitor);
        visitIfPresent(varargAnnotation, visitor);
        visitIfPresent(returnAnnotation, visitor);
        body->visit(visitor);
    }
}

bool AstExprFunction::hasNativeAttribute() const
{
    return hasAttribute(AstAttr::Native);
}

bool AstExprFunction::hasAttribute(AstAttr::Type attributeType) const
{
    return getAttribute(attributeType) != nullptr;
}

AstAttr* AstExprFunction::getAttribute(AstAttr::Type attributeType) const
{
    return findAttribute(attributes, attributeType);
}

AstExprTable::AstExprTable(const Location& location, const AstArray<Item>& items)
    : AstExpr(AstRtti<AstExprTable>::value, location)
    , items(items)
{
}

void AstExprTable::visit(AstVisitor* visitor)
{
    if (visitor->visit(this))
    {
        for (const Item& item : items)
        {
            // The key goes before the value; an item may have no key, and then its value alone is
            // visited.
            visitIfPresent(item.key, visitor);
            item.value->visit(visitor);
        }
    }
}

// Returns the value of the first Record item with this key. The optional tells whether the key is
// there, so test it before reading the pointer; the key passed in must be NUL-terminated, as
// findRecord compares C strings.
std::optional<AstExpr*> AstExprTable::getRecord(const char* key) const
{
    if (const Item* item = findRecord(*this, key))
        return item->value;

    return std::nullopt;
}

AstExprUnary::AstExprUnary(const Location& location, Op op, AstExpr* expr)
    : AstExpr(AstRtti<AstExprUnary>::value, location)
    , op(op)
    , expr(expr)
{
}

void AstExprUnary::visit(AstVisitor* visitor)
{
    if (visitor->visit(this))
        expr->visit(visitor);
}

// Gives the operator as it is spelled in source text. The switch has no default label, so
// compilers that check enum switches can point out an operator that is added to Op but not here; a
// value outside the enum falls through to the empty string.
std::string toString(AstExprUnary::Op op)
{
    switch (op)
    {
    case AstExprUnary::Not:
        return "not";
    case AstExprUnary::Minus:
        return "-";
    case AstExprUnary::Len:
        return "#";
    }

    return "";
}

// Left before right holds for every operator, including And and Or: the walk takes no account of
// short-circuiting, and precedence is already expressed by the shape of the tree.
void AstExprBinary::visit(AstVisitor* visitor)
{
    if (visitor->visit(this))
    {
        left->visit(visitor);
        right->visit(visitor);
    }
}

// Follows the same scheme as the unary version. Minus there and Sub here both give "-", so the
// text alone does not tell which enum it came from.
std::string toString(AstExprBinary::Op op)
{
    switch (op)
    {
    case AstExprBinary::Add:
        return "+";
    case AstExprBinary::Sub:
        return "-";
    case AstExprBinary::Mul:
        return "*";
    case AstExprBinary::Div:
        return "/";
    case AstExprBinary::FloorDiv:
        return "//";
    case AstExprBinary::Mod:
        return "%";
    case AstExprBinary::Pow:
        return "^";
    case AstExprBinary::Concat:
        return "..";
    case AstExprBinary::CompareNe:
        return "~=";
    case AstExprBinary::CompareEq:
        return "==";
    case AstExprBinary::CompareLt:
        return "<";
    case AstExprBinary::CompareLe:
        return "<=";
    case AstExprBinary::CompareGt:
        return ">";
    case AstExprBinary::CompareGe:
        return ">=";
    case AstExprBinary::And:
        return "and";
    case AstExprBinary::Or:
        return "or";
    }

    return "";
}

AstExprTypeAssertion::AstExprTypeAssertion(const Location& location, AstExpr* expr, AstType* annotation)
    : AstExpr(AstRtti<AstExprTypeAssertion>::value, location)
    , expr(expr)
    , annotation(annotation)
{
}

void AstExprTypeAssertion::visit(AstVisitor* visitor)
{
    if (visitor->visit(this))
    {
        expr->visit(visitor);
        annotation->visit(visitor);
    }
}

AstExprIfElse::AstExprIfElse(const Location& location, AstExpr* condition, bool hasThen, AstExpr* trueExpr, bool hasElse, AstExpr* falseExpr)
    : AstExpr(AstRtti<AstExprIfElse>::value, location)
    , condition(condition)
    , hasThen(hasThen)
    , trueExpr(trueExpr)
    , hasElse(hasElse)
    , falseExpr(falseExpr)
{
}

// Both branches are used without a null check, whatever hasThen and hasElse say, so a node built
// with either flag false still needs an expression in that place.
void AstExprIfElse::visit(AstVisitor* visitor)
{
    if (visitor->visit(this))
    {
        condition->visit(visitor);
        trueExpr->visit(visitor);
        falseExpr->visit(visitor);
    }
}

AstExprInterpString::AstExprInterpString(const Location& location, const AstArray<AstArray<char>>& strings, const AstArray<AstExpr*>& expressions)
    : AstExpr(AstRtti<AstExprInterpString>::value, location)
    , strings(strings)
    , expressions(expressions)
{
}

// Just the embedded expressions are nodes; the text pieces in strings are raw characters, which a
// visitor reads from this node.
void AstExprInterpString::visit(AstVisitor* visitor)
{
    if (visitor->visit(this))
        visitAll(expressions, visitor);
}

AstExprInstantiate::AstExprInstantiate(const Location& location, AstExpr* expr, const AstArray<AstTypeOrPack>& typeArguments)
    : AstExpr(AstRtti<AstExprInstantiate>::value, location)
    , expr(expr)
    , typeArguments(typeArguments)
{
}

void AstExprInstantiate::visit(AstVisitor* visitor)
{
    if (visitor->visit(this))
    {
        expr->visit(visitor);
        for (const AstTypeOrPack& argument : typeArguments)
            visitTypeOrPack(argument, visitor);
    }
}

AstExprError::AstExprError(const Location& location, const AstArray<AstExpr*>& expressions, unsigned messageIndex)
    : AstExpr(AstRtti<AstExprError>::value, location)
    , expressions(expressions)
    , messageIndex(messageIndex)
{
}

void AstExprError::visit(AstVisitor* visitor)
{
    if (visitor->visit(this))
        visitAll(expressions, visitor);
}

// ---------------------------------------------------------------------------------------
// Statements
// ---------------------------------------------------------------------------------------

void AstStatBlock::visit(AstVisitor* visitor)
{
    // Statements are walked in the order of body, so a visitor can rely on meeting an earlier
    // statement, with its visited children, before a later one.
    if (visitor->visit(this))
        visitAll(body, visitor);
}

// A null elseBody means there is no else part. If elseBody is itself an AstStatIf, its own visit
// repeats the pattern one level deeper, so a long chain of conditions is walked by recursion.
void AstStatIf::visit(AstVisitor* visitor)
{
    if (visitor->visit(this))
    {
        condition->visit(visitor);
        thenBody->visit(visitor);
        visitIfPresent(elseBody, visitor);
    }
}

AstStatWhile::AstStatWhile(const Location& location, AstExpr* condition, AstStatBlock* body, bool hasDo, const Location& doLocation)
    : AstStat(AstRtti<AstStatWhile>::value, location)
    , hasDo(hasDo)
    , condition(condition)
    , body(body)
    , doLocation(doLocation)
{
}

void AstStatWhile::visit(AstVisitor* visitor)
{
    if (visitor->visit(this))
    {
        condition->visit(visitor);
        body->visit(visitor);
    }
}

AstStatRepeat::AstStatRepeat(const Location& location, AstExpr* condition, AstStatBlock* body, bool hasUntil)
    : AstStat(AstRtti<AstStatRepeat>::value, location)
    , hasUntil(hasUntil)
    , condition(condition)
    , body(body)
{
}

// Body before condition, the reverse of AstStatWhile and the order in which the loop runs. A
// visitor that collects locals has thus seen those declared in the body when it comes to the
// condition.
void AstStatRepeat::visit(AstVisitor* visitor)
{
    if (visitor->visit(this))
    {
        body->visit(visitor);
        condition->visit(visitor);
    }
}

AstStatBreak::AstStatBreak(const Location& location)
    : AstStat(AstRtti<AstStatBreak>::value, location)
{
}

void AstStatBreak::visit(AstVisitor* visitor)
{
    visitor->visit(this);
}

AstStatContinue::AstStatContinue(const Location& location)
    : AstStat(AstRtti<AstStatContinue>::value, location)
{
}

void AstStatContinue::visit(AstVisitor* visitor)
{
    visitor->visit(this);
}

void AstStatReturn::visit(AstVisitor* visitor)
{
    if (visitor->visit(this))
        visitAll(list, visitor);
}

void AstStatExpr::visit(AstVisitor* visitor)
{
    if (visitor->visit(this))
        expr->visit(visitor);
}

// Annotations all come first, then all values, not in pairs: a: T, b: U = x, y is walked as T, U,
// x, y. The two arrays are walked separately, so their sizes need not agree.
void AstStatLocal::visit(AstVisitor* visitor)
{
    if (visitor->visit(this))
    {
        visitLocalAnnotations(vars, visitor);
        visitAll(values, visitor);
    }
}

AstStatFor::AstStatFor(
    const Location& location, AstLocal* var, AstExpr* from, AstExpr* to, AstExpr* step, AstStatBlock* body, bool hasDo, const Location& doLocation)
    : AstStat(AstRtti<AstStatFor>::value, location)
    , hasDo(hasDo)
    , var(var)
    , from(from)
    , to(to)
    , step(step)
    , body(body)
    , doLocation(doLocation)
{
}

// The bounds and step are walked before the body, in the order var annotation, from, to, step,
// body. A loop without a step has null there; var, from, to and body are required.
void AstStatFor::visit(AstVisitor* visitor)
{
    if (visitor->visit(this))
    {
        visitIfPresent(var->annotation, visitor);
        from->visit(visitor);
        to->visit(visitor);
        visitIfPresent(step, visitor);
        body->visit(visitor);
    }
}

AstStatForIn::AstStatForIn(const Location& location, const AstArray<AstLocal*>& vars, const AstArray<AstExpr*>& values, AstStatBlock* body,
    bool hasIn, const Location& inLocation, bool hasDo, const Location& doLocation)
    : AstStat(AstRtti<AstStatForIn>::value, location)
    , hasIn(hasIn)
    , hasDo(hasDo)
    , vars(vars)
    , values(values)
    , body(body)
    , inLocation(inLocation)
    , doLocation(doLocation)
{
}

void AstStatForIn::visit(AstVisitor* visitor)
{
    if (visitor->visit(this))
    {
        visitLocalAnnotations(vars, visitor);
        visitAll(values, visitor);
        body->visit(visitor);
    }
}

// All targets go before all values: a, b = x, y gives a, b, x, y. A target reaches the visitor as
// an ordinary expression, so to tell writes from reads the visitor has to act when it receives the
// assignment itself.
void AstStatAssign::visit(AstVisitor* visitor)
{
    if (visitor->visit(this))
    {
        visitAll(vars, visitor);
        visitAll(values, visitor);
    }
}

AstStatCompoundAssign::AstStatCompoundAssign(const Location& location, AstExprBinary::Op op, AstExpr* var, AstExpr* value)
    : AstStat(AstRtti<AstStatCompoundAssign>::value, location)
    , op(op)
    , var(var)
    , value(value)
{
}

void AstStatCompoundAssign::visit(AstVisitor* visitor)
{
    if (visitor->visit(this))
    {
        var->visit(visitor);
        value->visit(visitor);
    }
}

AstStatFunction::AstStatFunction(const Location& location, AstExpr* name, AstExprFunction* func)
    : AstStat(AstRtti<AstStatFunction>::value, location)
    , name(name)
    , func(func)
{
}

// The name is an expression, so it is walked like any other and comes before the function. In
// AstStatLocalFunction the name is an AstLocal, and there the function is the only child visited.
void AstStatFunction::visit(AstVisitor* visitor)
{
    if (visitor->visit(this))
    {
        name->visit(visitor);
        func->visit(visitor);
    }
}

AstStatLocalFunction::AstStatLocalFunction(
    const Location& location, AstLocal* name, AstExprFunction* func, bool isConst, const Position& constKeywordBegin)
    : AstStat(AstRtti<AstStatLocalFunction>::value, location)
    , isConst(isConst)
    , name(name)
    , func(func)
    , constKeywordBegin(constKeywordBegin)
{
}

void AstStatLocalFunction::visit(AstVisitor* visitor)
{
    if (visitor->visit(this))
        func->visit(visitor);
}

AstStatTypeAlias::AstStatTypeAlias(const Location& location, const AstName& name, const Location& nameLocation,
    const AstArray<AstGenericType*>& generics, const AstArray<AstGenericTypePack*>& genericPacks, AstType* type, bool exported)
    : AstStat(AstRtti<AstStatTypeAlias>::value, location)
    , name(name)
    , nameLocation(nameLocation)
    , generics(generics)
    , genericPacks(genericPacks)
    , type(type)
    , exported(exported)
{
}

// Generics and packs come before the type that can refer to them. Visiting them also reaches their
// defaults, through their own visit methods.
void AstStatTypeAlias::visit(AstVisitor* visitor)
{
    if (visitor->visit(this))
    {
        visitAll(generics, visitor);
        visitAll(genericPacks, visitor);
        type->visit(visitor);
    }
}

AstStatTypeFunction::AstStatTypeFunction(
    const Location& location, const AstName& name, const Location& nameLocation, AstExprFunction* body, bool exported, bool hasErrors)
    : AstStat(AstRtti<AstStatTypeFunction>::value, location)
    , name(name)
    , nameLocation(nameLocation)
    , body(body)
    , exported(exported)
    , hasErrors(hasErrors)
{
}

void AstStatTypeFunction::visit(AstVisitor* visitor)
{
    if (visitor->visit(this))
        body->visit(visitor);
}

AstStatDeclareGlobal::AstStatDeclareGlobal(const Location& location, const AstName& name, const Location& nameLocation, AstType* type)
    : AstStat(AstRtti<AstStatDeclareGlobal>::value, location)
    , name(name)
    , nameLocation(nameLocation)
    , type(type)
{
}

void AstStatDeclareGlobal::visit(AstVisitor* visitor)
{
    if (visitor->visit(this))
        type->visit(visitor);
}

// Delegates with an empty attribute list, so hasAttribute and isCheckedFunction give false for a
// node built this way.
AstStatDeclareFunction::AstStatDeclareFunction(const Location& location, const AstName& name, const Location& nameLocation,
    const AstArray<AstGenericType*>& generics, const AstArray<AstGenericTypePack*>& genericPacks, const AstTypeList& params,
    const AstArray<AstArgumentName>& paramNames, bool vararg, const Location& varargLocation, AstTypePack* retTypes)
    : AstStatDeclareFunction(
          location, AstArray<AstAttr*>{}, name, nameLocation, generics, genericPacks, params, paramNames, vararg, varargLocation, retTypes)
{
}

AstStatDeclareFunction::AstStatDeclareFunction(const Location& location, const AstArray<AstAttr*>& attributes, const AstName& name,
    const Location& nameLocation, const AstArray<AstGenericType*>& generics, const AstArray<AstGenericTypePack*>& genericPacks,
    const AstTypeList& params, const AstArray<AstArgumentName>& paramNames, bool vararg, const Location& varargLocation, AstTypePack* retTypes)
    : AstStat(AstRtti<AstStatDeclareFunction>::value, location)
    , attributes(attributes)
    , name(name)
    , nameLocation(nameLocation)
    , generics(generics)
    , genericPacks(genericPacks)
    , params(params)
    , paramNames(paramNames)
    , vararg(vararg)
    , varargLocation(varargLocation)
    , retTypes(retTypes)
{
}

// Parameter types with their tail come first, then the return types, which must not be null.
// Attributes, generics and parameter names get no visit and are read from the node.
void AstStatDeclareFunction::visit(AstVisitor* visitor)
{
    if (visitor->visit(this))
    {
        visitTypeList(params, visitor);
        retTypes->visit(visitor);
    }
}

bool AstStatDeclareFunction::isCheckedFunction() const
{
    return hasAttribute(AstAttr::Checked);
}

bool AstStatDeclareFunction::hasAttribute(AstAttr::Type attributeType) const
{
    return getAttribute(attributeType) != nullptr;
}

AstAttr* AstStatDeclareFunction::getAttribute(AstAttr::Type attributeType) const
{
    return findAttribute(attributes, attributeType);
}

AstStatClass::AstStatClass(const Location& location, AstLocal* local, const AstArray<AstClassMember>& members, bool exported)
    : AstStat(AstRtti<AstStatClass>::value, location)
    , local(local)
    , members(members)
    , exported(exported)
{
}

void AstStatClass::visit(AstVisitor* visitor)
{
    if (!visitor->visit(this))
        return;

    // A member is either a property, whose annotation may be null, or a method, whose function may
    // not. The call is qualified because plain visit would find the member function of this class.
    // The two lambdas must between them cover each alternative of the variant, so a new kind of
    // member does not compile until it is handled here.
    for (const AstClassMember& member : members)
        Vorn::visit(overloaded{
                        [visitor](const AstClassProperty& property) { visitIfPresent(property.annotation, visitor); },
                        [visitor](const AstClassMethod& method) { method.func->visit(visitor); },
                    },
            member);
}

AstStatDeclareExternType::AstStatDeclareExternType(const Location& location, const AstName& name, std::optional<AstName> superName,
    const AstArray<AstDeclaredExternTypeProperty>& props, AstTableIndexer* indexer)
    : AstStat(AstRtti<AstStatDeclareExternType>::value, location)
    , name(name)
    , superName(superName)
    , props(props)
    , indexer(indexer)
{
}

void AstStatDeclareExternType::visit(AstVisitor* visitor)
{
    if (visitor->visit(this))
    {
        for (const AstDeclaredExternTypeProperty& prop : props)
            prop.ty->visit(visitor);
    }
}

AstStatError::AstStatError(
    const Location& location, const AstArray<AstExpr*>& expressions, const AstArray<AstStat*>& statements, unsigned messageIndex)
    : AstStat(AstRtti<AstStatError>::value, location)
    , expressions(expressions)
    , statements(statements)
    , messageIndex(messageIndex)
{
}

void AstStatError::visit(AstVisitor* visitor)
{
    if (visitor->visit(this))
    {
        visitAll(expressions, visitor);
        visitAll(statements, visitor);
    }
}

// ---------------------------------------------------------------------------------------
// Type annotations and type packs
// ---------------------------------------------------------------------------------------

AstTypeReference::AstTypeReference(const Location& location, std::optional<AstName> prefix, AstName name, std::optional<Location> prefixLocation,
    const Location& nameLocation, bool hasParameterList, const AstArray<AstTypeOrPack>& parameters, AstLocal* prefixLocal)
    : AstType(AstRtti<AstTypeReference>::value, location)
    , hasParameterList(hasParameterList)
    , prefix(prefix)
    , prefixLocation(prefixLocation)
    , prefixLocal(prefixLocal)
    , name(name)
    , nameLocation(nameLocation)
    , parameters(parameters)
{
}

// For a reference such as m.T<A, B> only A and B are children. The prefix and the name are plain
// names, so a visitor that resolves types takes them from this node.
void AstTypeReference::visit(AstVisitor* visitor)
{
    if (visitor->visit(this))
    {
        for (const AstTypeOrPack& parameter : parameters)
            visitTypeOrPack(parameter, visitor);
    }
}

AstTypeTable::AstTypeTable(const Location& location, const AstArray<AstTableProp>& props, AstTableIndexer* indexer)
    : AstType(AstRtti<AstTypeTable>::value, location)
    , props(props)
    , indexer(indexer)
{
}

// Properties come first in array order, then the indexer if there is one. The indexer is not
// offered to the visitor as a node: for {x: A, [K]: V} the calls are table, A, K, V.
void AstTypeTable::visit(AstVisitor* visitor)
{
    if (!visitor->visit(this))
        return;

    for (const AstTableProp& prop : props)
        prop.type->visit(visitor);

    if (indexer)
    {
        indexer->indexType->visit(visitor);
        indexer->resultType->visit(visitor);
    }
}

AstTypeFunction::AstTypeFunction(const Location& location, const AstArray<AstGenericType*>& generics,
    const AstArray<AstGenericTypePack*>& genericPacks, const AstTypeList& argTypes, const AstArray<std::optional<AstArgumentName>>& argNames,
    AstTypePack* returnTypes)
    : AstTypeFunction(location, AstArray<AstAttr*>{}, generics, genericPacks, argTypes, argNames, returnTypes)
{
}

AstTypeFunction::AstTypeFunction(const Location& location, const AstArray<AstAttr*>& attributes, const AstArray<AstGenericType*>& generics,
    const AstArray<AstGenericTypePack*>& genericPacks, const AstTypeList& argTypes, const AstArray<std::optional<AstArgumentName>>& argNames,
    AstTypePack* returnTypes)
    : AstType(AstRtti<AstTypeFunction>::value, location)
    , attributes(attributes)
    , generics(generics)
    , genericPacks(genericPacks)
    , argTypes(argTypes)
    , argNames(argNames)
    , returnTypes(returnTypes)
{
}

void AstTypeFunction::visit(AstVisitor* visitor)
{
    if (visitor->visit(this))
    {
        visitTypeList(argTypes, visitor);
        returnTypes->visit(visitor);
    }
}

bool AstTypeFunction::isCheckedFunction() const
{
    return hasAttribute(AstAttr::Checked);
}

bool AstTypeFunction::hasAttribute(AstAttr::Type attributeType) const
{
    return getAttribute(attributeType) != nullptr;
}

AstAttr* AstTypeFunction::getAttribute(AstAttr::Type attributeType) const
{
    return findAttribute(attributes, attributeType);
}

AstTypeTypeof::AstTypeTypeof(const Location& location, AstExpr* expr)
    : AstType(AstRtti<AstTypeTypeof>::value, location)
    , expr(expr)
{
}

// Here the walk passes from types into expressions: a visitor interested in types alone still
// reaches the expression unless it returns false for this node.
void AstTypeTypeof::visit(AstVisitor* visitor)
{
    if (visitor->visit(this))
        expr->visit(visitor);
}

AstTypeOptional::AstTypeOptional(const Location& location)
    : AstType(AstRtti<AstTypeOptional>::value, location)
{
}

void AstTypeOptional::visit(AstVisitor* visitor)
{
    visitor->visit(this);
}

AstTypeUnion::AstTypeUnion(const Location& location, const AstArray<AstType*>& types)
    : AstType(AstRtti<AstTypeUnion>::value, location)
    , types(types)
{
}

// Members are walked in array order, and an empty array is allowed. A union nested in another is
// not flattened but reached as a node of its own.
void AstTypeUnion::visit(AstVisitor* visitor)
{
    if (visitor->visit(this))
        visitAll(types, visitor);
}

AstTypeIntersection::AstTypeIntersection(const Location& location, const AstArray<AstType*>& types)
    : AstType(AstRtti<AstTypeIntersection>::value, location)
    , types(types)
{
}

void AstTypeIntersection::visit(AstVisitor* visitor)
{
    if (visitor->visit(this))
        visitAll(types, visitor);
}

AstTypeSingletonBool::AstTypeSingletonBool(const Location& location, bool value)
    : AstType(AstRtti<AstTypeSingletonBool>::value, location)
    , value(value)
{
}

void AstTypeSingletonBool::visit(AstVisitor* visitor)
{
    visitor->visit(this);
}

AstTypeSingletonString::AstTypeSingletonString(const Location& location, const AstArray<char>& value)
    : AstType(AstRtti<AstTypeSingletonString>::value, location)
    , value(value)
{
}

void AstTypeSingletonString::visit(AstVisitor* visitor)
{
    visitor->visit(this);
}

AstTypeGroup::AstTypeGroup(const Location& location, AstType* type)
    : AstType(AstRtti<AstTypeGroup>::value, location)
    , type(type)
{
}

void AstTypeGroup::visit(AstVisitor* visitor)
{
    if (visitor->visit(this))
        type->visit(visitor);
}

AstTypeError::AstTypeError(const Location& location, const AstArray<AstType*>& types, bool isMissing, unsigned messageIndex)
    : AstType(AstRtti<AstTypeError>::value, location)
    , types(types)
    , isMissing(isMissing)
    , messageIndex(messageIndex)
{
}

void AstTypeError::visit(AstVisitor* visitor)
{
    if (visitor->visit(this))
        visitAll(types, visitor);
}

AstTypePackExplicit::AstTypePackExplicit(const Location& location, const AstTypeList& typeList)
    : AstTypePack(AstRtti<AstTypePackExplicit>::value, location)
    , typeList(typeList)
{
}

void AstTypePackExplicit::visit(AstVisitor* visitor)
{
    if (visitor->visit(this))
        visitTypeList(typeList, visitor);
}

AstTypePackVariadic::AstTypePackVariadic(const Location& location, AstType* variadicType)
    : AstTypePack(AstRtti<AstTypePackVariadic>::value, location)
    , variadicType(variadicType)
{
}

void AstTypePackVariadic::visit(AstVisitor* visitor)
{
    if (visitor->visit(this))
        variadicType->visit(visitor);
}

AstTypePackGeneric::AstTypePackGeneric(const Location& location, AstName genericName)
    : AstTypePack(AstRtti<AstTypePackGeneric>::value, location)
    , genericName(genericName)
{
}

void AstTypePackGeneric::visit(AstVisitor* visitor)
{
    visitor->visit(this);
}

// ---------------------------------------------------------------------------------------
// Queries
// ---------------------------------------------------------------------------------------

bool isLValue(const AstExpr* expr)
{
    // Only the outermost node counts, and expr must not be null: a, a.b and a[i] give true, while
    // (a) is an AstExprGroup and gives false, as does a call.
    return expr->is<AstExprLocal>() || expr->is<AstExprGlobal>() || expr->is<AstExprIndexName>() || expr->is<AstExprIndexExpr>();
}

// The node itself has to be the constant. An AstExprUnary around a number or an AstExprGroup
// around nil gives false, since nothing is unwrapped.
bool isConstantLiteral(const AstExpr* expr)
{
    return expr->is<AstExprConstantNil>() || expr->is<AstExprConstantBool>() || expr->is<AstExprConstantNumber>() ||
        expr->is<AstExprConstantString>();
}

// True if the table is made of constants all the way down, found by recursion over nested tables.
// {1, x = {"a"}} passes, {1, f()} fails on the call. An empty table passes, as no item speaks
// against it; an expression that is not a table fails at once.
bool isLiteralTable(const AstExpr* expr)
{
    const AstExprTable* table = expr->as<AstExprTable>();
    if (!table)
        return false;

    for (const AstExprTable::Item& item : table->items)
    {
        if (item.kind == AstExprTable::Item::General)
            return false;

        // The cheap test goes first; the recursion handles a nested table and returns false for
        // anything else.
        if (!isConstantLiteral(item.value) && !isLiteralTable(item.value))
            return false;
    }

    return true;
}

// Gives the name of a plain variable, global or local. A null expr, a.b, a call or a parenthesised
// name all give the default AstName, so callers have to check for that before relying on the
// result.
AstName getIdentifier(AstExpr* expr)
{
    if (!expr)
        return AstName();

    if (const AstExprGlobal* global = expr->as<AstExprGlobal>())
        return global->name;

    if (const AstExprLocal* local = expr->as<AstExprLocal>())
        return local->local->name;

    return AstName();
}

Location getLocation(const AstTypeList& typeList)
{
    Location result;

    // Index 0 and index size - 1 exist only in a list that is not empty. With one type, both are
    // the same node.
    if (typeList.types.size)
        result = Location(typeList.types[0]->location, typeList.types[typeList.types.size - 1]->location);

    // A tail follows the fixed types, so it moves the end only: for A, B and a tail, the span
    // starts at A and ends where the tail ends. With neither types nor tail the result is a
    // default Location.
    if (typeList.tailType)
        result.end = typeList.tailType->location.end;

    return result;
}

} // namespace Vorn
