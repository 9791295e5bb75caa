/*
 * Checks function expressions and statements: parameters, generics, return annotations and
 * attributes, along with the generic defaults of type aliases. Good sources are read for the
 * fields and locations of the function node, while tables of bad ones are compared by their first
 * message through firstError(). Further checks on malformed sources show what the tree keeps after
 * an error. Message columns count from 1 and Position columns from 0. One attribute is valid only
 * under DebugVornNoInline, so the order of that flag and the checks matters.
 */
#include "ParserFixture.h"

using namespace Vorn;
using namespace Vorn::ParserTest;

VORN_FASTFLAG(DebugVornNoInline)

namespace
{

class ParserFunctions : public ParserFixture
{
protected:
    // Gives null unless the chunk is a single return of a single function. Errors are not checked,
    // so a function that was parsed with errors is returned as well. The node lies in the
    // fixture's arena and outlives the local result.
    AstExprFunction* returnedFunction(const std::string& source)
    {
        ParseResult result = parse("return " + source);
        if (!result.root || result.root->body.size != 1)
            return nullptr;
        AstStatReturn* ret = result.root->body[0]->as<AstStatReturn>();
        return ret && ret->list.size == 1 ? ret->list[0]->as<AstExprFunction>() : nullptr;
    }
};

TEST_F(ParserFunctions, ParametersAndArgumentLocation)
{
    AstExprFunction* empty = returnedFunction("function() end");
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->args.size, 0u);
    EXPECT_FALSE(empty->vararg);
    ASSERT_TRUE(empty->argLocation);
    // In "return function() end" the "(" is at column 15 and the ")" at 16, so the range ends at
    // 17. It covers the parentheses even when there are no parameters.
    EXPECT_EQ(*empty->argLocation, Location(Position(0, 15), Position(0, 17)));
    EXPECT_EQ(empty->location, Location(Position(0, 7), Position(0, 21)));
    EXPECT_TRUE(empty->body->hasEnd);

    AstExprFunction* varargs = returnedFunction("function(a, b, ...) return ... end");
    ASSERT_TRUE(varargs);
    // The "..." is not among the arguments; it shows in the vararg flag and in a location of its
    // own.
    EXPECT_EQ(varargs->args.size, 2u);
    EXPECT_TRUE(varargs->vararg);
    EXPECT_EQ(varargs->varargLocation, Location(Position(0, 22), Position(0, 25)));

    AstExprFunction* generic = returnedFunction("function<T, U...>(x) end");
    ASSERT_TRUE(generic);
    // Types and packs are held in separate lists, and the name of a pack leaves out its dots.
    ASSERT_EQ(generic->generics.size, 1u);
    EXPECT_STREQ(generic->generics[0]->name.value, "T");
    ASSERT_EQ(generic->genericPacks.size, 1u);
    EXPECT_STREQ(generic->genericPacks[0]->name.value, "U");
}

TEST_F(ParserFunctions, BodyErrors)
{
    struct Case
    {
        const char* source;
        const char* error;
    };

    // In these sources the "(" or "<" right after "f" is at column 17. A missing "end" is reported
    // against the start of the statement, column 1, although the word "function" is at 7.
    const Case cases[] = {
        {"local function f x) end", "Expected '(' when parsing function, got 'x'"},
        {"local function f(a b) end", "Expected ')' (to close '(' at column 17), got 'b'"},
        {"local function f(..., a) end", "Expected ')' (to close '(' at column 17), got ','"},
        {"local function f() x = 1", "Expected 'end' (to close 'function' at column 1), got <eof>"},
        // A function's generics take no defaults, so "=" is where ">" belonged.
        {"local function f<T = number>() end", "Expected '>' (to close '<' at column 17), got '='"},
        {"local function f<T..., U>() end", "Generic types come before generic type packs"},
        {"local function f<T,>() end", "Expected type after ',' but got '>' instead"},
        {"local function f<>() end", "Expected identifier, got '>'"},
    };

    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.source);
        // Only the first message counts, since one mistake in a header can lead to more errors
        // after it.
        EXPECT_EQ(firstError(c.source), c.error);
    }
}

TEST_F(ParserFunctions, GenericDefaultsInTypeAliases)
{
    struct Case
    {
        const char* source;
        const char* error;
    };

    // Once a type or pack has a default, those of its kind after it need one too, so "T = number,
    // U" fails at U. Types must come before packs, and the default of a pack must itself be a
    // pack, such as "...number".
    const Case cases[] = {
        {"type A<T = number, U> = T", "Expected default type after type name"},
        {"type A<T..., U> = T", "Generic types come before generic type packs"},
        {"type A<T... = number> = T", "Expected type pack after '=', got type"},
        {"type A<T... = ...number, U...> = T", "Expected default type pack after type pack name"},
        {"type A<T, > = T", "Expected type after ',' but got '>' instead"},
    };

    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.source);
        EXPECT_EQ(firstError(c.source), c.error);
    }

    // The accepted form: a type with a default may be followed by a pack with one, and each
    // default is stored on its own entry.
    AstStatBlock* root = parseClean("type A<T = number, U... = ...string> = T");
    AstStatTypeAlias* alias = root->body[0]->as<AstStatTypeAlias>();
    ASSERT_TRUE(alias);
    ASSERT_EQ(alias->generics.size, 1u);
    EXPECT_TRUE(alias->generics[0]->defaultValue);
    ASSERT_EQ(alias->genericPacks.size, 1u);
    EXPECT_TRUE(alias->genericPacks[0]->defaultValue);

    // A plain type where a pack default belongs keeps no default.
    ParseResult plain = parse("type A<T... = number> = T");
    EXPECT_EQ(plain.root->body[0]->as<AstStatTypeAlias>()->genericPacks[0]->defaultValue, nullptr);
}

TEST_F(ParserFunctions, ReturnAnnotations)
{
    AstExpr* annotated = parseReturned("function(a: number): string return '' end");
    ASSERT_TRUE(annotated);
    AstExprFunction* func = annotated->as<AstExprFunction>();
    ASSERT_TRUE(func);
    EXPECT_TRUE(func->returnAnnotation);
    EXPECT_TRUE(func->args[0]->annotation);

    // The wrong arrow costs one error, but the type after it is still read as the return
    // annotation.
    ParseResult arrow = parse("local function f() -> number end");
    ASSERT_EQ(arrow.errors.size(), 1u);
    EXPECT_EQ(arrow.errors[0].getMessage(), "Function return type annotations are written after ':' instead of '->'");
    EXPECT_TRUE(arrow.root->body[0]->as<AstStatLocalFunction>()->func->returnAnnotation);

    // The comma is reported and skipped; the second type then stands where the body begins.
    ParseResult comma = parse("local function f(): number, string return 1, '' end");
    ASSERT_EQ(comma.errors.size(), 2u);
    EXPECT_EQ(comma.errors[0].getMessage(), "Expected a statement, got ','; did you forget to wrap the list of return types in parentheses?");
    EXPECT_EQ(comma.errors[1].getMessage(), "Incomplete statement: expected assignment or a function call");
    // The body still finds its "end", so the two errors do not spread past the function.
    EXPECT_TRUE(comma.root->body[0]->as<AstStatLocalFunction>()->func->body->hasEnd);
}

TEST_F(ParserFunctions, Attributes)
{
    ParseResult result = parse("@checked @native function f() end");
    ASSERT_TRUE(result.errors.empty());
    AstStatFunction* func = result.root->body[0]->as<AstStatFunction>();
    ASSERT_TRUE(func);
    // Attributes stay in source order, which the indexed checks here and below rely on.
    ASSERT_EQ(func->func->attributes.size, 2u);
    EXPECT_EQ(func->func->attributes[0]->type, AstAttr::Checked);
    EXPECT_EQ(func->func->attributes[1]->type, AstAttr::Native);
    // The statement and the function start at the first attribute.
    EXPECT_EQ(func->location.begin, Position(0, 0));
    EXPECT_EQ(func->func->location.begin, Position(0, 0));

    // A list can hold plain attributes next to ones with arguments, and a table argument needs no
    // parentheses. The deprecated entry is second, hence index 1.
    AstExpr* listed = parseReturned("@[checked, deprecated{use = 'g', reason = 'old'}] function() end");
    ASSERT_TRUE(listed && listed->is<AstExprFunction>());
    AstAttr* deprecated = listed->as<AstExprFunction>()->attributes[1];
    EXPECT_EQ(deprecated->type, AstAttr::Deprecated);
    EXPECT_EQ(deprecated->deprecatedInfo().use, std::optional<std::string>("g"));

    // A local function takes attributes too, and they end up on the function node rather than on
    // the statement.
    AstStatBlock* local = parseClean("@native local function g() end");
    EXPECT_TRUE(local->body[0]->as<AstStatLocalFunction>()->func->hasNativeAttribute());
}

TEST_F(ParserFunctions, AttributeErrors)
{
    struct Case
    {
        const char* source;
        const char* error;
    };

    // The deprecated rows each break a different rule: more than one argument, an argument that is
    // not a table, a value that is not a string, an unknown key, and an entry with no key. The
    // debugnoinline row expects its flag to be off.
    const Case cases[] = {
        {"@checked @checked function f() end", "Cannot duplicate attribute '@checked'"},
        {"@unknown function f() end", "Invalid attribute '@unknown'"},
        {"@debugnoinline function f() end", "Invalid attribute '@debugnoinline'"},
        {"@[] function f() end", "Attribute list cannot be empty"},
        {"@[1] function f() end", "Expected identifier when parsing attribute name, got '1'"},
        {"@[native(x)] function f() end", "Only literals can be passed as arguments for attributes"},
        {"@[deprecated('a', 'b')] function f() end", "@deprecated can be parametrized only by 1 argument"},
        {"@[deprecated 'a'] function f() end", "Unknown argument type for @deprecated"},
        {"@[deprecated{use = 1}] function f() end", "Only constant string allowed as value for 'use'"},
        {"@[deprecated{other = 'x'}] function f() end",
            "Unknown argument 'other' for @deprecated. Only string constants for 'use' and 'reason' are allowed"},
        {"@[deprecated{'x'}] function f() end", "Only constants keys 'use' and 'reason' are allowed for @deprecated attribute"},
        {"@[checked function f() end", "Expected ']' (to close '@[' at column 1), got 'function'"},
    };

    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.source);
        EXPECT_EQ(firstError(c.source), c.error);
    }

    // Unknown attributes and the placeholder of an empty list are kept.
    ParseResult unknown = parse("@unknown function f() end");
    // An invalid name still yields an attribute, of type Unknown and with the name as written but
    // without the "@".
    AstAttr* kept = unknown.root->body[0]->as<AstStatFunction>()->func->attributes[0];
    EXPECT_EQ(kept->type, AstAttr::Unknown);
    EXPECT_STREQ(kept->name.value, "unknown");

    ParseResult empty = parse("@[] function f() end");
    AstAttr* placeholder = empty.root->body[0]->as<AstStatFunction>()->func->attributes[0];
    EXPECT_EQ(placeholder->type, AstAttr::Unknown);
    // An empty list has no name to keep, so its placeholder carries the parser's error name.
    EXPECT_STREQ(placeholder->name.value, "%error-id%");

    // Both copies of a duplicate stay, with one message.
    ParseResult twice = parse("@checked @checked function f() end");
    EXPECT_EQ(twice.errors.size(), 1u);
    EXPECT_EQ(twice.root->body[0]->as<AstStatFunction>()->func->attributes.size, 2u);

    // Turned on only after the table has run, because that expects the same attribute to be
    // rejected. With the flag on, the source parses without errors and the attribute gets its own
    // type.
    ScopedFlag<bool> noInline(FFlag::DebugVornNoInline, true);
    ParseResult debug = parse("@debugnoinline function f() end");
    EXPECT_TRUE(debug.errors.empty());
    EXPECT_EQ(debug.root->body[0]->as<AstStatFunction>()->func->attributes[0]->type, AstAttr::DebugNoinline);
}

} // namespace
