/*
 * Checks how expressions are grouped, located and reported when malformed. Valid expressions
 * mostly go through parseReturned(), which puts "return " in front and hands back the single
 * value; shape() then turns the tree into text to compare. Malformed sources go through parse() or
 * firstError(), and several tests also look at the tree that is left after the error. Columns in
 * messages count from 1 while those in a Position count from 0, and the seven characters of
 * "return " shift positions from parseReturned().
 */
#include "ParserFixture.h"

using namespace Vorn;
using namespace Vorn::ParserTest;

VORN_FASTINT(VornRecursionLimit)

namespace
{

class ParserExpressions : public ParserFixture
{
};

// The source is a bare expression without "return", which parseReturned() adds.
struct ShapeCase
{
    const char* source;
    const char* shape;
};

TEST_F(ParserExpressions, PrioritiesAndAssociativity)
{
    // The rows pair operators of different priority or repeat one to show which way it groups:
    // "a-b-c" nests to the left, "a^b^c" and "a..b..c" to the right. "-x^2" negates the power, yet
    // "2^-3" takes a unary operator as the exponent. An "elseif" becomes a nested IfElse in the
    // place of the last operand.
    const ShapeCase cases[] = {
        {"-x^2", "Minus(Pow(x, 2))"},
        {"-x * y", "Mul(Minus(x), y)"},
        {"not a == b", "CompareEq(Not(a), b)"},
        {"#t + 1", "Add(Len(t), 1)"},
        {"a^b^c", "Pow(a, Pow(b, c))"},
        {"a..b..c", "Concat(a, Concat(b, c))"},
        {"a-b-c", "Sub(Sub(a, b), c)"},
        {"a < b < c", "CompareLt(CompareLt(a, b), c)"},
        {"a or b and c", "Or(a, And(b, c))"},
        {"a == b and c", "And(CompareEq(a, b), c)"},
        {"a + b * c ^ d", "Add(a, Mul(b, Pow(c, d)))"},
        {"a .. b + c", "Concat(a, Add(b, c))"},
        {"a // b % c", "Mod(FloorDiv(a, b), c)"},
        {"a ~= b == c", "CompareEq(CompareNe(a, b), c)"},
        {"a <= b >= c > d", "CompareGt(CompareGe(CompareLe(a, b), c), d)"},
        {"2^-3", "Pow(2, Minus(3))"},
        {"(a + b) * c", "Mul(Group(Add(a, b)), c)"},
        {"not not a", "Not(Not(a))"},
        {"a.b.c:d(1)[2]", "Index(MethodCall(a.b.c:d, 1), 2)"},
        {"f'x' .. g{}", "Concat(Call(f, 'x'), Call(g, Table))"},
        {"f [[long]]", "Call(f, 'long')"},
        {"if a then b elseif c then d else e", "IfElse(a, b, IfElse(c, d, e))"},
    };

    for (const ShapeCase& c : cases)
    {
        SCOPED_TRACE(c.source);
        // If the source does not give exactly one returned value, parseReturned() yields null and
        // shape() prints "null", so the row fails by comparison and the loop goes on.
        EXPECT_EQ(shape(parseReturned(c.source)), c.shape);
    }
}

// Here the source is a whole chunk with its "return", because parse() is needed to read the error
// as well as the tree.
struct LookAlikeCase
{
    const char* source;
    const char* shape;
    const char* error;
};

TEST_F(ParserExpressions, OperatorsOfOtherLanguagesAreReportedOnceAndRead)
{
    const LookAlikeCase cases[] = {
        {"return x == a && b", "And(CompareEq(x, a), b)", "Unexpected '&&'; did you mean 'and'?"},
        {"return a || b and c", "Or(a, And(b, c))", "Unexpected '||'; did you mean 'or'?"},
        {"return !x", "Not(x)", "Unexpected '!'; did you mean 'not'?"},
        {"return a != b", "CompareNe(a, b)", "Unexpected '!='; did you mean '~='?"},
    };

    for (const LookAlikeCase& c : cases)
    {
        SCOPED_TRACE(c.source);
        ParseResult result = parse(c.source);
        // Exactly one error shows that the wrong operator is reported once and then read as the
        // intended one, with that operator's priority: "a || b and c" still groups as Or(a, And(b,
        // c)).
        ASSERT_EQ(result.errors.size(), 1u);
        EXPECT_EQ(result.errors[0].getMessage(), c.error);
        AstStatReturn* ret = result.root->body[0]->as<AstStatReturn>();
        ASSERT_TRUE(ret);
        EXPECT_EQ(shape(ret->list[0]), c.shape);
    }

    // The pair spans both characters.
    ParseResult result = parse("return x && y");
    ASSERT_EQ(result.errors.size(), 1u);
    // "x" is at column 7 and the pair at 9 and 10; the end of a Location is one past the last
    // character, so 11.
    EXPECT_EQ(result.errors[0].getLocation(), Location(Position(0, 9), Position(0, 11)));
}

TEST_F(ParserExpressions, SeparatedAmpersandsAreNotALookAlike)
{
    // The expression ends before the first "&", which then starts no statement.
    ParseResult result = parse("return x == a & & b");
    ASSERT_FALSE(result.errors.empty());
    for (const ParseError& error : result.errors)
        EXPECT_EQ(error.getMessage().find("did you mean 'and'"), std::string::npos);
}

TEST_F(ParserExpressions, LimitsEndTheParse)
{
    const std::string expected = "Exceeded allowed recursion depth; simplify your expression to make the code compile";

    // The parentheses balance, so depth is the only thing wrong with this source.
    std::string nested = "return " + std::string(1001, '(') + "1" + std::string(1001, ')');
    // The chain has no nesting in its text, but left grouping makes a tree one level deeper with
    // each "+ 1", so the limit has to apply to it as well.
    std::string chain = "return 1";
    for (int i = 0; i < 1001; ++i)
        chain += " + 1";

    for (const std::string& source : {nested, chain})
    {
        ParseResult result = parse(source);
        // Passing the limit gives up the whole parse: there is no root and no line count, and the
        // limit's message is the last error. Other errors here leave a tree that tests go on to
        // inspect.
        EXPECT_EQ(result.root, nullptr);
        EXPECT_EQ(result.lines, 0u);
        ASSERT_FALSE(result.errors.empty());
        EXPECT_EQ(result.errors.back().getMessage(), expected);
    }

    // Just inside the limit parses.
    std::string shallow = "return " + std::string(400, '(') + "1" + std::string(400, ')');
    EXPECT_TRUE(parseClean(shallow));
}

TEST_F(ParserExpressions, CallsAndIndexing)
{
    ParseResult result = parse("f(a, )");
    ASSERT_EQ(result.errors.size(), 1u);
    EXPECT_EQ(result.errors[0].getMessage(), "Expected expression after ',' but got ')' instead");
    AstExprCall* call = result.root->body[0]->as<AstStatExpr>()->expr->as<AstExprCall>();
    ASSERT_TRUE(call);
    // The trailing comma is an error but adds no placeholder argument, leaving just "a".
    EXPECT_EQ(call->args.size, 1u);

    // The argument of a table call starts after "{".
    AstExprCall* tableCall = parseReturned("f{1}")->as<AstExprCall>();
    ASSERT_TRUE(tableCall);
    // In "return f{1}" the "{" is at column 8, so the range runs from the "1" at 9 to just past
    // the "}" at 10.
    EXPECT_EQ(tableCall->argLocation, Location(Position(0, 9), Position(0, 11)));

    ParseResult unclosed = parse("x = t[1");
    ASSERT_EQ(unclosed.errors.size(), 1u);
    EXPECT_EQ(unclosed.errors[0].getMessage(), "Expected ']' (to close '[' at column 6), got <eof>");
    AstExprIndexExpr* index = unclosed.root->body[0]->as<AstStatAssign>()->values[0]->as<AstExprIndexExpr>();
    ASSERT_TRUE(index);
    // The index expression is kept with both operands although its "]" is missing.
    EXPECT_EQ(shape(index), "Index(t, 1)");
}

TEST_F(ParserExpressions, NamesAfterDotAndColon)
{
    ParseResult sameLine = parse("x = a.end");
    ASSERT_EQ(sameLine.errors.size(), 1u);
    EXPECT_EQ(sameLine.errors[0].getMessage(), "Expected identifier, got 'end'");
    // On the same line as the dot, a keyword is reported and then still used as the name.
    EXPECT_EQ(shape(sameLine.root->body[0]->as<AstStatAssign>()->values[0]), "a.end");

    // On the next line "end" is left alone, here to close the function.
    ParseResult nextLine = parse("function f() x = a.\nend");
    ASSERT_EQ(nextLine.errors.size(), 1u);
    AstStatFunction* func = nextLine.root->body[0]->as<AstStatFunction>();
    ASSERT_TRUE(func);
    EXPECT_TRUE(func->func->body->hasEnd);
    EXPECT_EQ(shape(func->func->body->body[0]->as<AstStatAssign>()->values[0]), "a.%error-id%");

    // The three errors come from different stages of a method call: no name after the colon, a
    // name with the input at its end, and a name followed by a statement on the next line, which
    // has a message of its own.
    EXPECT_EQ(firstError("a:()"), "Expected identifier when parsing method name, got '('");
    EXPECT_EQ(firstError("a:b"), "Expected '(', '{' or <string> when parsing function call, got <eof>");
    EXPECT_EQ(firstError("a:b\nx = 1"), "Expected function call arguments after '('");
}

TEST_F(ParserExpressions, SimpleExpressionErrors)
{
    struct Case
    {
        const char* source;
        const char* error;
    };

    // An unclosed "(" is named by column when the error is on its line, as with column 5 in "x =
    // (a = 1)", and by line when the error is further down, as in the row with the line breaks.
    const Case cases[] = {
        {"function f() return ... end", "Cannot use '...' outside of a vararg function"},
        {"x = 'abc", "Malformed string; did you forget to finish it?"},
        {"x = (a = 1)", "Expected ')' (to close '(' at column 5), got '='; did you mean to use '{' when defining a table?"},
        {"x = (a\n\n+ 1 1)", "Expected ')' (to close '(' at line 1), got '1'"},
        {"x = if a b else c", "Expected 'then' when parsing if then else expression, got 'b'"},
        {"x = if a then b", "Expected 'else' when parsing if then else expression, got <eof>"},
        {"x = ", "Expected identifier when parsing expression, got <eof>"},
    };

    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.source);
        // Only the first message is compared; later errors that follow from it are not checked
        // here.
        EXPECT_EQ(firstError(c.source), c.error);
    }

    // The stray "..." is consumed and the chunk itself is vararg.
    EXPECT_EQ(shape(parseReturned("...")), "...");
}

TEST_F(ParserExpressions, ExplicitTypeArguments)
{
    // With an argument list after them, the type arguments are stored on the call itself, here a
    // method call, apart from its ordinary arguments.
    AstExprCall* call = parseReturned("a:m<<number>>(x)")->as<AstExprCall>();
    ASSERT_TRUE(call);
    EXPECT_TRUE(call->self);
    EXPECT_EQ(call->typeArguments.size, 1u);
    EXPECT_EQ(call->args.size, 1u);

    // Without a call, the type arguments get a node of their own around the expression.
    AstExprInstantiate* instantiate = parseReturned("f<<number, string>>")->as<AstExprInstantiate>();
    ASSERT_TRUE(instantiate);
    EXPECT_EQ(instantiate->typeArguments.size, 2u);
    EXPECT_EQ(shape(instantiate->expr), "f");

    // A single "<" is a comparison.
    EXPECT_EQ(shape(parseReturned("f < g")), "CompareLt(f, g)");
}

TEST_F(ParserExpressions, TypeAssertionBindsTighterThanOperators)
{
    // The outer node is the sum and the assertion is its left operand, so the source reads as (a
    // :: number) + b.
    AstExprBinary* sum = parseReturned("a :: number + b")->as<AstExprBinary>();
    ASSERT_TRUE(sum);
    EXPECT_TRUE(sum->left->is<AstExprTypeAssertion>());
}

TEST_F(ParserExpressions, IfElseExpressionFlags)
{
    // The source lacks "then" on purpose, so parse() is used. The node is still built, and its
    // flags tell which keywords were there.
    ParseResult result = parse("return if a b else c");
    AstExprIfElse* e = result.root->body[0]->as<AstStatReturn>()->list[0]->as<AstExprIfElse>();
    ASSERT_TRUE(e);
    EXPECT_FALSE(e->hasThen);
    EXPECT_TRUE(e->hasElse);

    AstExprIfElse* chained = parseReturned("if a then b elseif c then d else e")->as<AstExprIfElse>();
    ASSERT_TRUE(chained);
    // The nested branch begins at "elseif".
    EXPECT_EQ(chained->falseExpr->location.begin, Position(0, 19));
    // The outer expression has no closing keyword of its own and ends where the nested one does.
    EXPECT_EQ(chained->location.end, chained->falseExpr->location.end);
}

} // namespace
