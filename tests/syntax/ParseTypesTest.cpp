/*
 * Checks how the Vorn parser turns type annotations into trees, errors and source positions.
 * Table-driven tests render a tree with typeShape and compare it with expected text, while other
 * tests inspect nodes directly. Sources enter either as a lone type through parseTypeText or as a
 * chunk through the fixture's parse and parseClean, where annotationOf picks out the type. Tests
 * of concrete syntax set storeCstData before parsing, then fetch punctuation records by node with
 * cstOf. Limits and flags are changed through ScopedFlag, but the telemetry bool is a plain global
 * reset by hand. Positions count from 0, columns in messages from 1.
 */
#include "ParserFixture.h"
#include "ParseTypesShape.h"

#include "Vorn/Cst.h"

using namespace Vorn;
using namespace Vorn::ParserTest;

// The macro decides the namespace through which a test reaches the flag: FInt for the two limits,
// FFlag for the prefix switch and DFFlag for the dynamic one. A flag that moves to another kind
// needs its ScopedFlag uses below changed as well.
VORN_FASTINT(VornTypeLengthLimit)
VORN_FASTINT(VornRecursionLimit)
VORN_FASTFLAG(VornTrackPrefixLocal)
VORN_DYNAMIC_FASTFLAG(DebugVornReportReturnTypeVariadicWithTypeSuffix)

extern bool vorn_telemetry_parsed_return_type_variadic_with_type_suffix;

namespace
{

class ParseTypes : public ParserFixture
{
protected:
    // Parses the text as one type with no statement around it, so column 0 is the first character
    // of the type. The fixture's own name table and allocator are passed in, which ties the
    // returned nodes to the lifetime of the running test.
    ParseTypeResult parseTypeText(const std::string& text, ParseOptions options = ParseOptions())
    {
        return Parser::parseType(text.data(), text.size(), names, allocator, options);
    }

    // The annotation of the first local in a chunk that starts with "local x: <type>".
    AstType* annotationOf(AstStatBlock* root)
    {
        // A fatal error leaves the root null, and a chunk may also be empty or start with another
        // statement, so these are ruled out before body[0] is read.
        if (!root || root->body.size == 0 || !root->body[0]->is<AstStatLocal>())
            return nullptr;
        return root->body[0]->as<AstStatLocal>()->vars.data[0]->annotation;
    }

    // Looks up the concrete record stored for a node. The map is keyed by node address, so the
    // node has to come from the same result; a node of another parse would not be found. The
    // answer is null when no record was stored, which is why callers assert on it before reading
    // fields.
    template<typename T>
    T* cstOf(const ParseTypeResult& result, AstNode* node)
    {
        // find gives a pointer to the stored map value, itself a pointer, hence the extra
        // dereference before the cast.
        CstNode* const* record = result.cstNodeMap.find(node);
        return record ? (*record)->as<T>() : nullptr;
    }
};

// One row of the well-formed table: the text to parse and the rendering expected from typeShape.
struct TypeCase
{
    const char* source;
    const char* shape;
};

// Rows are grouped by the decision the parser has to make, such as whether "(" opens a group, a
// parameter list, a return list or a pack argument. The same text can give different trees by
// place: "(number)" alone is a group, while "(A)" as a type argument is a pack.
TEST_F(ParseTypes, WellFormedTypesGiveTheirTree)
{
    // Renderings are normalised, so they don't show how a type was spelled. "{x: number; y:
    // string;}" gives the same shape as its comma form, "| A | B" the same as "A | B", and an
    // indexer is printed after the properties even when written between them. Spelling is covered
    // by the concrete syntax tests further down.
    const TypeCase cases[] = {
        // Suffixes: every "?" is a member of the union.
        {"number?", "Union(number, ?)"},
        {"string??", "Union(string, ?, ?)"},
        {"A | B | C", "Union(A, B, C)"},
        {"A & B", "Inter(A, B)"},
        {"A? | B", "Union(A, ?, B)"},
        {"| A | B", "Union(A, B)"},
        {"& A", "Inter(A)"},
        {"(A | B) & C", "Inter(Group(Union(A, B)), C)"},
        // Parentheses: a group unless a function type follows.
        {"(number)", "Group(number)"},
        {"(number) -> string", "Fn(number) -> (string)"},
        {"() -> ()", "Fn() -> ()"},
        {"<T>(T) -> T", "Fn<T>(T) -> (T)"},
        {"<T, U...>(T) -> U...", "Fn<T, U...>(T) -> U..."},
        {"(a: number, string) -> ()", "Fn(a: number, string) -> ()"},
        {"(number, b: string) -> ()", "Fn(number, b: string) -> ()"},
        {"(number, ...string) -> ()", "Fn(number, ...string) -> ()"},
        {"(number, T...) -> ()", "Fn(number, T...) -> ()"},
        {"(...number) -> ()", "Fn(...number) -> ()"},
        // Return lists: a suffix after ")" applies to the single type.
        {"() -> (number) | string", "Fn() -> (Union(Group(number), string))"},
        {"() -> (number, ...string) | boolean", "Fn() -> (Union(number, boolean), ...string)"},
        {"() -> (a: number) -> string", "Fn() -> (Fn(a: number) -> (string))"},
        {"() -> (number) -> string", "Fn() -> (Fn(number) -> (string))"},
        {"() -> (number, string)", "Fn() -> (number, string)"},
        {"() -> ...number", "Fn() -> ...number"},
        {"() -> T...", "Fn() -> T..."},
        {"() -> () -> ()", "Fn() -> (Fn() -> ())"},
        // References and their arguments.
        {"Module.Type<number>", "Module.Type<number>"},
        {"Type<>", "Type<>"},
        {"Type<A, B>", "Type<A, B>"},
        {"Type<(A)>", "Type<(A)>"},
        {"Type<(A)?>", "Type<Union(Group(A), ?)>"},
        {"Type<(A) | B>", "Type<Union(Group(A), B)>"},
        {"Type<(A, B)>", "Type<(A, B)>"},
        {"Type<(A) -> B>", "Type<Fn(A) -> (B)>"},
        {"Type<T...>", "Type<T...>"},
        {"Type<...number, ()>", "Type<...number, ()>"},
        {"Type<Inner<number>>", "Type<Inner<number>>"},
        // Simple types.
        {"typeof(x)", "typeof"},
        {"typeof(a.b + 1)", "typeof"},
        {"'str'", "'str'"},
        {"\"a\\tb\"", "'a\tb'"},
        {"[[long]]", "'long'"},
        {"true", "true"},
        {"false", "false"},
        {"nil", "nil"},
        // Tables.
        {"{}", "Table{}"},
        {"{number}", "Table{[number]: number}"},
        {"{read number}", "Table{read [number]: number}"},
        {"{write () -> ()}", "Table{write [number]: Fn() -> ()}"},
        {"{x: number, y: string}", "Table{x: number, y: string}"},
        {"{x: number,}", "Table{x: number}"},
        {"{x: number; y: string;}", "Table{x: number, y: string}"},
        {"{[string]: number}", "Table{[string]: number}"},
        {"{x: number, [string]: boolean, y: T}", "Table{x: number, y: T, [string]: boolean}"},
        {"{[\"key\"]: number}", "Table{key: number}"},
        {"{[ [[long key]] ]: number}", "Table{long key: number}"},
        {"{read x: number, write y: string}", "Table{read x: number, write y: string}"},
        {"{read: number, write: string}", "Table{read: number, write: string}"},
        {"{read [string]: number}", "Table{read [string]: number}"},
        {"{f: (number) -> (), g: {number}?}", "Table{f: Fn(number) -> (), g: Union(Table{[number]: number}, ?)}"},
        // A property type may open with a separator, as a type written on its own lines under the name does.
        {"{kind: | 'a' | 'b'}", "Table{kind: Union('a', 'b')}"},
    };

    for (const TypeCase& c : cases)
    {
        // Adds the source text to a failure report; without it a failing row could not be told
        // from its neighbours, as they share the same assertion lines.
        SCOPED_TRACE(c.source);
        ParseTypeResult result = parseTypeText(c.source);
        // The streamed part is evaluated only when the expectation fails, that is when there is at
        // least one error, so errors[0] is not read from an empty list.
        EXPECT_TRUE(result.errors.empty()) << result.errors[0].getMessage();
        EXPECT_EQ(typeShape(result.type), c.shape);
    }
}

// Adds the first expected message to the row. The shape here is what survives the error:
// "(number,) -> ()" still gives a function with its one parameter.
struct TypeErrorCase
{
    const char* source;
    const char* error;
    const char* shape;
};

// Recovery matters as much as the message: the parser is expected to report and still hand back a
// usable tree, with Missing or Error nodes where nothing could be read. "A | =" therefore keeps A
// and puts Missing in the second place.
TEST_F(ParseTypes, MalformedTypesReportAndKeepWhatWasRead)
{
    // Columns inside messages are those of the full chunk, not of the row's text. The prefix
    // "local x: " takes nine characters, so a "{" that opens the row is reported at column 10.
    // Changing the prefix changes that expected message.
    const TypeErrorCase cases[] = {
        {"A | B & C", "Mixing union and intersection types is not allowed; consider wrapping in parentheses.", "Error(A, B, C)"},
        {"A? & B", "Mixing union and intersection types is not allowed; consider wrapping in parentheses.", "Error(A, ?, B)"},
        {"()", "Expected '->' after '()' when parsing function type; did you mean 'nil'?", "nil"},
        {"(...number)", "Expected '->' after '()' when parsing function type; did you mean 'nil'?", "nil"},
        {"<T>(T)", "Expected '->' when parsing function type, got <eof>", "Fn<T>(T) -> (Missing)"},
        {"(number, string)", "Expected '->' when parsing function type, got <eof>", "Fn(number, string) -> (Missing)"},
        {"(number): string", "Return types in function type annotations are written after '->' instead of ':'", "Fn(number) -> (string)"},
        {"(number,) -> ()", "Expected type after ',' but got ')' instead", "Fn(number) -> ()"},
        {"number...", "Unexpected '...' after type name; type pack is not allowed in this context", "number"},
        {"{x: number}...", "Unexpected '...' after type annotation", "Table{x: number}"},
        {"Module.end", "Expected identifier when parsing field name, got 'end'", "Module.end"},
        {"typeof x", "Expected '(' when parsing typeof type, got 'x'", "typeof"},
        {"`text`", "Interpolated string literals cannot be used as types", "Error()"},
        {"`a{1}b`", "Interpolated string literals cannot be used as types", "Error()"},
        {"'\\xZZ'", "String literal contains malformed escape sequence", "Error()"},
        {"function",
            "Using 'function' as a type annotation is not supported, consider replacing with a function type annotation e.g. "
            "'(...any) -> ...any'",
            "Error()"},
        {"=", "Expected type, got '='", "Missing"},
        {"A | =", "Expected type, got '='", "Union(A, Missing)"},
        {"@checked (number) -> number", "attributes are not allowed in declaration context", "Error()"},
        {"{[string]: number, [number]: string}", "Cannot have more than one table indexer", "Table{[string]: number}"},
        {"{[\"a\\0b\"]: number, c: string}", "String literal contains malformed escape sequence or \\0", "Table{c: string}"},
        {"{read}", "Expected type, got '}'", "Table{read [number]: Missing}"},
        {"{x: number y: string}", "Expected '}' (to close '{' at column 10), got 'y'", "Table{x: number}"},
        {"{y: A, x number}", "Expected ':' when parsing table field, got 'number'", "Table{y: A, x: number}"},
        {"{x: number, 5: string}", "Expected identifier when parsing table field, got '5'", "Table{x: number}"},
    };

    // As a local's annotation, so that what the type leaves unread is still a statement.
    for (const TypeErrorCase& c : cases)
    {
        SCOPED_TRACE(c.source);
        ParseResult result = parse(std::string("local x: ") + c.source);
        // Has to be fatal to the test, since the next line reads errors[0]. Only the first error
        // is compared; text left over after the type may raise more as a statement, and those are
        // not checked.
        ASSERT_FALSE(result.errors.empty());
        EXPECT_EQ(result.errors[0].getMessage(), c.error);
        EXPECT_EQ(typeShape(annotationOf(result.root)), c.shape);
    }
}

// In "local x: = 1" the ":" ends at column 8 and "=" covers 9 to 10. The error therefore runs from
// 8 to 10, while the node covers just the gap, 8 to 9, and so does not overlap the token that the
// parser goes on to read.
TEST_F(ParseTypes, MissingTypeIsReportedOverTheTokenButPlacedBeforeIt)
{
    ParseResult result = parse("local x: = 1");
    ASSERT_EQ(result.errors.size(), 1u);

    // The message spans from the ":" to the end of "="; the node sits in the gap before "=".
    EXPECT_EQ(result.errors[0].getLocation(), Location(Position(0, 8), Position(0, 10)));

    AstTypeError* missing = annotationOf(result.root)->as<AstTypeError>();
    ASSERT_TRUE(missing);
    EXPECT_TRUE(missing->isMissing);
    EXPECT_EQ(missing->location, Location(Position(0, 8), Position(0, 9)));
    // The node points back to its message by position in the error list; the single error asserted
    // above makes that 0.
    EXPECT_EQ(missing->messageIndex, 0u);
}

TEST_F(ParseTypes, MissingCloseParenthesisRecoversOnlyUpToTheArrow)
{
    // Without the stop at "->" the recovery would run on to the ")" of the return list.
    ParseTypeResult result = parseTypeText("(number string -> ()");
    // Exactly one error shows that the stray "string" was skipped and the arrow and return list
    // were then read normally. The skipped word does not become a parameter, so the shape holds
    // number alone.
    ASSERT_EQ(result.errors.size(), 1u);
    EXPECT_EQ(result.errors[0].getMessage(), "Expected ')' (to close '(' at column 1), got 'string'");
    EXPECT_EQ(typeShape(result.type), "Fn(number) -> ()");
}

// The name list runs parallel to the parameter types, with an empty entry where no name was
// written. One name among three parameters still gives three entries, so index 1 holds "b" and
// indexes 0 and 2 are empty.
TEST_F(ParseTypes, FunctionTypeNamesStandAtTheirParameterIndex)
{
    ParseTypeResult result = parseTypeText("(number, b: string, boolean) -> ()");
    ASSERT_TRUE(result.errors.empty());
    AstTypeFunction* function = result.type->as<AstTypeFunction>();
    ASSERT_TRUE(function);
    ASSERT_EQ(function->argNames.size, 3u);
    EXPECT_FALSE(function->argNames.data[0]);
    ASSERT_TRUE(function->argNames.data[1]);
    EXPECT_STREQ(function->argNames.data[1]->first.value, "b");
    EXPECT_EQ(function->argNames.data[1]->second, Location(Position(0, 9), Position(0, 10)));
    EXPECT_FALSE(function->argNames.data[2]);
}

// Covers the places in a chunk where types appear: parameters, variadics, returns, casts, explicit
// instantiation, and aliases with their defaults. The indexes below follow statement order, so
// inserting a statement shifts the later ones.
TEST_F(ParseTypes, TypesInStatementsAndExpressions)
{
    // Statement 2, the call with "<<number, ...string>>", is not inspected afterwards; for it the
    // test asks only that the chunk parses and that the count of five statements holds.
    AstStatBlock* root = parseClean(R"(
        local function f<T>(a: T, ...: number): (T, ...string)
            return a
        end
        local g = f :: <U>(U) -> U
        local h = f<<number, ...string>>(1)
        type Alias<T = string, U... = ...number> = (T) -> U...
        function f2(...: T...): T... end
    )");
    ASSERT_TRUE(root);
    ASSERT_EQ(root->body.size, 5u);

    AstExprFunction* f = root->body[0]->as<AstStatLocalFunction>()->func;
    EXPECT_EQ(typeShape(f->args.data[0]->annotation), "T");
    EXPECT_EQ(packShape(f->varargAnnotation), "...number");
    EXPECT_EQ(packShape(f->returnAnnotation), "(T, ...string)");

    // A cast binds the whole function type after "::", generics included, rather than stopping at
    // the closing parenthesis of the parameters.
    AstExprTypeAssertion* assertion = root->body[1]->as<AstStatLocal>()->values.data[0]->as<AstExprTypeAssertion>();
    ASSERT_TRUE(assertion);
    EXPECT_EQ(typeShape(assertion->annotation), "Fn<U>(U) -> (U)");

    AstStatTypeAlias* alias = root->body[3]->as<AstStatTypeAlias>();
    ASSERT_TRUE(alias);
    EXPECT_EQ(typeShape(alias->type), "Fn(T) -> U...");
    // The default "...number" is a pack without parentheses and is followed by ">", so the
    // variadic's element type must end there and leave the bracket to close the generic list.
    EXPECT_EQ(packShape(alias->genericPacks.data[0]->defaultValue), "...number");

    AstExprFunction* f2 = root->body[4]->as<AstStatFunction>()->func;
    EXPECT_EQ(packShape(f2->varargAnnotation), "T...");
    EXPECT_EQ(packShape(f2->returnAnnotation), "T...");
}

// After "=" a pack parameter takes a parenthesised list, a variadic or a generic pack. An empty
// list "()" is a valid default and differs from having no default.
TEST_F(ParseTypes, GenericPackDefaultsAreParenthesisedListsOrPacks)
{
    AstStatBlock* root = parseClean("type A<T... = (number, string)> = T\ntype B<T... = ()> = T\ntype C<T... = U...> = T");
    ASSERT_TRUE(root);
    ASSERT_EQ(root->body.size, 3u);

    const char* expected[] = {"(number, string)", "()", "U..."};
    for (size_t i = 0; i < 3; ++i)
        EXPECT_EQ(packShape(root->body.data[i]->as<AstStatTypeAlias>()->genericPacks.data[0]->defaultValue), expected[i]);

    // A parenthesised single type is still a pack here; a bare type is not.
    EXPECT_TRUE(errorsOf("type D<T... = (number)> = T").empty());
    // The "?" makes no difference to the kind: number? is one type, and one type without
    // parentheses does not count as a pack of one.
    EXPECT_EQ(firstError("type E<T... = number?> = T"), "Expected type pack after '=', got type");
}

// The first three parses use the limit's default, which these numbers place at 1000 members with
// the limit itself still allowed. A change of that default breaks them, whereas the block with
// ScopedFlag sets its own limit.
TEST_F(ParseTypes, TypeLengthLimitCountsMembersButNotOptionalMarks)
{
    // Builds a union by repeating one member, with one separator fewer than members: unionOf(3,
    // "A") gives "A | A | A". The loop starts at 1 because the text already holds the first
    // member.
    auto unionOf = [](int members, const char* member) {
        std::string text = member;
        for (int i = 1; i < members; ++i)
            text += std::string(" | ") + member;
        return text;
    };

    const char* message = "Exceeded allowed type length; simplify your type annotation to make the code compile";

    ParseTypeResult atLimit = parseTypeText(unionOf(1000, "A"));
    EXPECT_TRUE(atLimit.errors.empty());

    ParseTypeResult overLimit = parseTypeText(unionOf(1001, "A"));
    ASSERT_EQ(overLimit.errors.size(), 1u);
    EXPECT_EQ(overLimit.errors[0].getMessage(), message);
    // Going over the limit is fatal, so there is no partial tree, unlike the malformed types above
    // that keep what was read.
    EXPECT_FALSE(overLimit.type);

    // 1000 members, each with an optional mark: 2000 parts, of which only half count.
    ParseTypeResult optionals = parseTypeText(unionOf(1000, "A?"));
    EXPECT_TRUE(optionals.errors.empty());
    EXPECT_EQ(optionals.type->as<AstTypeUnion>()->types.size, 2000u);

    {
        // Lowered to 3 for this block only, so that short sources reach the limit and the position
        // of the error can be worked out by hand.
        ScopedFlag<int> limit(FInt::VornTypeLengthLimit, 3);

        // Three members equal the limit and pass, which shows that the bound is inclusive for
        // intersections as well as for unions.
        EXPECT_TRUE(parseTypeText("A & B & C").errors.empty());

        // Raised at the member that went over the limit.
        ParseTypeResult small = parseTypeText("A & B & C & D");
        ASSERT_EQ(small.errors.size(), 1u);
        EXPECT_EQ(small.errors[0].getMessage(), message);
        // In "A & B & C & D" the members stand at columns 0, 4, 8 and 12; the fourth is the first
        // beyond 3, so the error covers D alone.
        EXPECT_EQ(small.errors[0].getLocation(), Location(Position(0, 12), Position(0, 13)));

        // The fatal error ends the whole parse, not just the annotation.
        ParseResult chunk = parse("local x: A | B | C | D\nlocal y = (");
        // The second line is broken on purpose: had parsing gone on, its unclosed "(" would have
        // added another error. A count of one shows that it was never reached.
        ASSERT_EQ(chunk.errors.size(), 1u);
        EXPECT_EQ(chunk.errors[0].getMessage(), message);
        EXPECT_FALSE(chunk.root);
    }

    // The same four members pass again once the scoped limit has ended, which shows that the
    // override did not leak out of the block.
    EXPECT_TRUE(parseTypeText("A & B & C & D").errors.empty());
}

// Checks both sides of the depth counter: deep nesting must hit the limit, and finished types must
// hand back the depth they used. A path that returns without doing so would pass the first half
// and fail the second.
TEST_F(ParseTypes, RecursionDepthIsBoundedAndGivenBackAfterEachType)
{
    // Deliberately below the 100 repeats used further down, so that a leak of a single step per
    // repeat would go over the limit.
    ScopedFlag<int> limit(FInt::VornRecursionLimit, 60);

    std::string nested = "local x: ";
    // Forty braces are fewer than the limit of 60, so the test counts on a nested table type using
    // up more than one step of depth. The braces are balanced to leave the depth as the only
    // possible complaint.
    for (int i = 0; i < 40; ++i)
        nested += "{";
    for (int i = 0; i < 40; ++i)
        nested += "}";

    ParseResult deep = parse(nested);
    ASSERT_EQ(deep.errors.size(), 1u);
    EXPECT_EQ(deep.errors[0].getMessage(), "Exceeded allowed recursion depth; simplify your type annotation to make the code compile");
    EXPECT_FALSE(deep.root);

    // Siblings never add up: many arguments, members, fields and annotations stay within the limit.
    std::string wide = "local x: T<";
    // Three kinds of argument alternate because they end differently: "(A)?" becomes a type, "(A)"
    // stays a pack and "{B}" is a table. The final "C" closes the list without a trailing comma,
    // giving 301 arguments.
    for (int i = 0; i < 100; ++i)
        wide += "(A)?, (A), {B}, ";
    wide += "C>\nlocal y: ";
    // Repeats two-level tables as members of one union; "nil" fills the place after the last
    // separator, for 101 members.
    for (int i = 0; i < 100; ++i)
        wide += "{x: {y: number}} | ";
    wide += "nil\n";
    // Separate statements in the same chunk, so depth left over from one annotation would carry
    // into the next. The function type also returns a function type, which takes the path through
    // the return list.
    for (int i = 0; i < 100; ++i)
        wide += "local z: (a: {number}) -> ((number) -> ())\n";

    ParseResult result = parse(wide);
    EXPECT_TRUE(result.errors.empty()) << result.errors[0].getMessage();
}

// M is declared as a local in the chunk and N is not, so only the first reference has a local to
// resolve to. The prefix name and its positions have to be the same with the flag on or off.
TEST_F(ParseTypes, PrefixLocalIsTrackedOnlyWhenAsked)
{
    const char* source = "local M = {}\nlocal x: M.T\nlocal y: N.T";

    for (bool track : {false, true})
    {
        SCOPED_TRACE(track);
        // Set before the parse in the same iteration, because the flag affects how the tree is
        // built, not how it is read later.
        ScopedFlag<bool> flag(FFlag::VornTrackPrefixLocal, track);

        AstStatBlock* root = parseClean(source);
        ASSERT_TRUE(root);
        AstLocal* module = root->body.data[0]->as<AstStatLocal>()->vars.data[0];
        AstTypeReference* tracked = root->body.data[1]->as<AstStatLocal>()->vars.data[0]->annotation->as<AstTypeReference>();
        AstTypeReference* global = root->body.data[2]->as<AstStatLocal>()->vars.data[0]->annotation->as<AstTypeReference>();

        // Compares the pointer itself: the reference must lead to the very AstLocal of the
        // declaration, not merely to one with the same name.
        EXPECT_EQ(tracked->prefixLocal, track ? module : nullptr);
        EXPECT_FALSE(global->prefixLocal);
        EXPECT_STREQ(tracked->prefix->value, "M");
        EXPECT_EQ(*tracked->prefixLocation, Location(Position(1, 9), Position(1, 10)));
        EXPECT_EQ(tracked->nameLocation, Location(Position(1, 11), Position(1, 12)));
    }
}

TEST_F(ParseTypes, VariadicReturnWithSuffixRaisesTelemetryOnlyUnderItsFlag)
{
    // The bool is global to the process, so an earlier parse may have set it; clearing it first
    // keeps the result independent of test order.
    vorn_telemetry_parsed_return_type_variadic_with_type_suffix = false;

    // This source has what the telemetry looks for, a variadic tail and a suffix after ")", yet
    // the bool must stay false while the flag is off.
    ParseTypeResult plain = parseTypeText("() -> (number, ...string) | boolean");
    ASSERT_TRUE(plain.errors.empty());
    EXPECT_FALSE(vorn_telemetry_parsed_return_type_variadic_with_type_suffix);

    ScopedFlag<bool> flag(DFFlag::DebugVornReportReturnTypeVariadicWithTypeSuffix, true);

    // Has the suffix but no variadic tail, so the flag alone is not enough. It runs before the
    // source that raises the bool, since a true value left behind would hide the answer.
    parseTypeText("() -> (number) | boolean");
    EXPECT_FALSE(vorn_telemetry_parsed_return_type_variadic_with_type_suffix);

    parseTypeText("() -> (number, ...string) | boolean");
    EXPECT_TRUE(vorn_telemetry_parsed_return_type_variadic_with_type_suffix);

    // Nothing restores a plain global at the end of the test, so it is cleared here for whatever
    // runs next.
    vorn_telemetry_parsed_return_type_variadic_with_type_suffix = false;
}

// Concrete syntax

TEST_F(ParseTypes, UnionRecordsItsLeadingSeparatorApart)
{
    ParseOptions options;
    // Asks the parser to fill cstNodeMap, from which cstOf reads. It has to be set before the
    // parse and passed along, because parseTypeText otherwise uses default options.
    options.storeCstData = true;

    ParseTypeResult leading = parseTypeText("| A | B", options);
    CstTypeUnion* record = cstOf<CstTypeUnion>(leading, leading.type);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->leadingSeparatorPosition, Position(0, 0));
    // The leading "|" at column 0 has its own field, so the list holds only separators between
    // members: two members, one entry. Code that pairs separators with members relies on that
    // offset.
    ASSERT_EQ(record->separatorPositions.size, 1u);
    EXPECT_EQ(record->separatorPositions.data[0], Position(0, 4));

    ParseTypeResult plain = parseTypeText("A & B & C", options);
    CstTypeIntersection* intersection = cstOf<CstTypeIntersection>(plain, plain.type);
    ASSERT_TRUE(intersection);
    // Absence has its own marker rather than position 0, since column 0 is a real place, as the
    // leading "|" above shows.
    EXPECT_EQ(intersection->leadingSeparatorPosition, Position::missing());
    ASSERT_EQ(intersection->separatorPositions.size, 2u);
    EXPECT_EQ(intersection->separatorPositions.data[1], Position(0, 6));
}

TEST_F(ParseTypes, ReferenceAndFunctionRecordsHoldTheirPunctuation)
{
    ParseOptions options;
    options.storeCstData = true;

    ParseTypeResult reference = parseTypeText("M.T<A, B>", options);
    CstTypeReference* ref = cstOf<CstTypeReference>(reference, reference.type);
    ASSERT_TRUE(ref);
    EXPECT_EQ(ref->prefixDotPosition, Position(0, 1));
    EXPECT_EQ(ref->parametersOpenPosition, Position(0, 3));
    ASSERT_EQ(ref->parameterCommaPositions.size, 1u);
    EXPECT_EQ(ref->parameterCommaPositions.data[0], Position(0, 5));
    EXPECT_EQ(ref->parametersClosePosition, Position(0, 8));

    // A record is still stored when the closing ">" was not written; only that one position is
    // marked as missing.
    ParseTypeResult unclosed = parseTypeText("T<A", options);
    EXPECT_EQ(cstOf<CstTypeReference>(unclosed, unclosed.type)->parametersClosePosition, Position::missing());

    //                                        0123456789012345678901
    ParseTypeResult function = parseTypeText("(a: number, string) -> ()", options);
    CstTypeFunction* fn = cstOf<CstTypeFunction>(function, function.type);
    ASSERT_TRUE(fn);
    EXPECT_EQ(fn->parametersOpenPosition, Position(0, 0));
    // One entry per parameter once a name was written, absent for the unnamed one.
    ASSERT_EQ(fn->parameterColonPositions.size, 2u);
    EXPECT_EQ(fn->parameterColonPositions.data[0], Position(0, 2));
    EXPECT_EQ(fn->parameterColonPositions.data[1], Position::missing());
    ASSERT_EQ(fn->parameterCommaPositions.size, 1u);
    EXPECT_EQ(fn->parameterCommaPositions.data[0], Position(0, 10));
    EXPECT_EQ(fn->parametersClosePosition, Position(0, 18));
    EXPECT_EQ(fn->arrowPosition, Position(0, 20));

    // With no generic list, the position of its "<" is missing. In the next source the "<" stands
    // at column 0 and moves the parameters' "(" to column 9.
    EXPECT_EQ(fn->genericsOpenPosition, Position::missing());

    ParseTypeResult generic = parseTypeText("<T, U...>(T) -> U...", options);
    CstTypeFunction* genericFn = cstOf<CstTypeFunction>(generic, generic.type);
    ASSERT_TRUE(genericFn);
    EXPECT_EQ(genericFn->genericsOpenPosition, Position(0, 0));
    ASSERT_EQ(genericFn->genericsCommaPositions.size, 1u);
    EXPECT_EQ(genericFn->genericsCommaPositions.data[0], Position(0, 2));
    EXPECT_EQ(genericFn->genericsClosePosition, Position(0, 8));
    EXPECT_EQ(genericFn->parametersOpenPosition, Position(0, 9));

    // The parentheses of the return list belong to the pack's own record, not to the function's.
    // The lookup goes back to the first result, as that is where this node was created.
    CstTypePackExplicit* returns = cstOf<CstTypePackExplicit>(function, function.type->as<AstTypeFunction>()->returnTypes);
    ASSERT_TRUE(returns);
    EXPECT_EQ(returns->openParenPosition, Position(0, 23));
    EXPECT_EQ(returns->closeParenPosition, Position(0, 24));
}

// Items follow the order in the source and cover properties and the indexer in one list. This
// keeps what the tree itself does not show, such as which separator was used and whether a key was
// written in brackets.
TEST_F(ParseTypes, TableRecordListsItemsWithTheirSeparators)
{
    ParseOptions options;
    options.storeCstData = true;

    //                                     0123456789012345678901234567890
    ParseTypeResult result = parseTypeText("{x: A; ['k']: B, [C]: D}", options);
    ASSERT_TRUE(result.errors.empty());
    CstTypeTable* table = cstOf<CstTypeTable>(result, result.type);
    ASSERT_TRUE(table);
    EXPECT_FALSE(table->arrayShorthand);
    ASSERT_EQ(table->items.size, 3u);

    const CstTypeTable::Item& named = table->items.data[0];
    EXPECT_EQ(named.kind, CstTypeTable::NamedProperty);
    EXPECT_EQ(named.colonPosition, Position(0, 2));
    EXPECT_EQ(named.separator, CstExprTable::Semicolon);
    EXPECT_EQ(named.separatorPosition, Position(0, 5));

    const CstTypeTable::Item& keyed = table->items.data[1];
    EXPECT_EQ(keyed.kind, CstTypeTable::StringKeyProperty);
    EXPECT_EQ(keyed.openBracketPosition, Position(0, 7));
    EXPECT_EQ(keyed.closeBracketPosition, Position(0, 11));
    // The key's position is that of its opening quote, column 8, right after the "[" at 7, while
    // the stored text below leaves the quotes out and keeps the quote style beside it.
    EXPECT_EQ(keyed.keyStringPosition, Position(0, 8));
    ASSERT_TRUE(keyed.keyString);
    EXPECT_EQ(keyed.keyString->quoteStyle, CstExprConstantString::SingleQuotes);
    EXPECT_EQ(std::string(keyed.keyString->sourceText.data, keyed.keyString->sourceText.size), "k");
    EXPECT_EQ(keyed.separator, CstExprTable::Comma);

    const CstTypeTable::Item& indexer = table->items.data[2];
    EXPECT_EQ(indexer.kind, CstTypeTable::IndexerEntry);
    EXPECT_EQ(indexer.openBracketPosition, Position(0, 17));
    EXPECT_EQ(indexer.colonPosition, Position(0, 20));
    // The last item is followed directly by "}", so both the kind and the position of the
    // separator have to say that none was written.
    EXPECT_EQ(indexer.separator, CstExprTable::None);
    EXPECT_EQ(indexer.separatorPosition, Position::missing());

    ParseTypeResult shorthand = parseTypeText("{number}", options);
    EXPECT_TRUE(cstOf<CstTypeTable>(shorthand, shorthand.type)->arrayShorthand);
}

TEST_F(ParseTypes, ArgumentRecordsOfTypeofStringsGroupsAndPacks)
{
    ParseOptions options;
    options.storeCstData = true;

    //                                     0         1         2         3         4
    //                                     012345678901234567890123456789012345678901234
    ParseTypeResult result = parseTypeText("T<typeof(a), 'x', [==[y]==], (A)?, (B), U...>", options);
    ASSERT_TRUE(result.errors.empty()) << result.errors[0].getMessage();
    AstTypeReference* reference = result.type->as<AstTypeReference>();
    ASSERT_TRUE(reference);
    ASSERT_EQ(reference->parameters.size, 6u);
    // An argument holds either a type or a pack. Here indexes 0 to 3 are read through type and 4
    // and 5 through typePack; the "?" after "(A)" is what puts index 3 on the type side.
    const AstTypeOrPack* arguments = reference->parameters.data;

    AstType* typeOf = arguments[0].type;
    ASSERT_TRUE(typeOf && typeOf->is<AstTypeTypeof>());
    // The node reaches to column 11, just past the ")" at 10, so it covers the closing parenthesis
    // as well.
    EXPECT_EQ(typeOf->location, Location(Position(0, 2), Position(0, 11)));
    CstTypeTypeof* typeOfRecord = cstOf<CstTypeTypeof>(result, typeOf);
    ASSERT_TRUE(typeOfRecord);
    EXPECT_EQ(typeOfRecord->openParenPosition, Position(0, 8));
    EXPECT_EQ(typeOfRecord->closeParenPosition, Position(0, 10));

    // Expected record of a string type: the text between its delimiters, how it was quoted, and
    // the number of "=" signs in a long bracket, which is 2 for "[==[y]==]" and 0 for quotes.
    struct StringRecord
    {
        const char* written;
        CstExprConstantString::QuoteStyle style;
        unsigned depth;
    };
    const StringRecord strings[] = {{"x", CstExprConstantString::SingleQuotes, 0}, {"y", CstExprConstantString::LongBrackets, 2}};
    for (size_t i = 0; i < 2; ++i)
    {
        SCOPED_TRACE(strings[i].written);
        // The strings are the second and third arguments, so the row index is shifted by one.
        CstTypeSingletonString* record = cstOf<CstTypeSingletonString>(result, arguments[1 + i].type);
        ASSERT_TRUE(record);
        EXPECT_EQ(std::string(record->sourceText.data, record->sourceText.size), strings[i].written);
        EXPECT_EQ(record->quoteStyle, strings[i].style);
        EXPECT_EQ(record->blockDepth, strings[i].depth);
    }

    // "(A)?": the group sits at A itself, the union spans from "(" to "?".
    AstTypeUnion* optional = arguments[3].type->as<AstTypeUnion>();
    ASSERT_TRUE(optional);
    EXPECT_EQ(optional->location, Location(Position(0, 29), Position(0, 33)));
    AstTypeGroup* group = optional->types.data[0]->as<AstTypeGroup>();
    ASSERT_TRUE(group);
    EXPECT_EQ(group->location, Location(Position(0, 30), Position(0, 31)));
    CstTypeGroup* groupRecord = cstOf<CstTypeGroup>(result, group);
    ASSERT_TRUE(groupRecord);
    // As the group's own location covers only A, the ")" at column 31 can be found only through
    // this record.
    EXPECT_EQ(groupRecord->closeParenPosition, Position(0, 31));

    // "(B)" without a suffix stays a pack, located at its "(".
    AstTypePackExplicit* pack = arguments[4].typePack->as<AstTypePackExplicit>();
    ASSERT_TRUE(pack);
    // The location covers the "(" alone, 35 to 36, and not the whole "(B)"; the end of the list
    // has to be taken from the record's closing position, 37.
    EXPECT_EQ(pack->location, Location(Position(0, 35), Position(0, 36)));
    CstTypePackExplicit* packRecord = cstOf<CstTypePackExplicit>(result, pack);
    ASSERT_TRUE(packRecord);
    EXPECT_EQ(packRecord->openParenPosition, Position(0, 35));
    EXPECT_EQ(packRecord->closeParenPosition, Position(0, 37));

    AstTypePackGeneric* generic = arguments[5].typePack->as<AstTypePackGeneric>();
    ASSERT_TRUE(generic);
    // Unlike the explicit pack, a generic one is located over its full text, the name at 40 and
    // the three dots from 41 up to 44.
    EXPECT_EQ(generic->location, Location(Position(0, 40), Position(0, 44)));
    CstTypePackGeneric* genericRecord = cstOf<CstTypePackGeneric>(result, generic);
    ASSERT_TRUE(genericRecord);
    EXPECT_EQ(genericRecord->ellipsisPosition, Position(0, 41));

    // Parentheses that were not written or not closed are absent.
    ParseTypeResult unclosed = parseTypeText("typeof(a", options);
    CstTypeTypeof* unclosedRecord = cstOf<CstTypeTypeof>(unclosed, unclosed.type);
    ASSERT_TRUE(unclosedRecord);
    EXPECT_EQ(unclosedRecord->openParenPosition, Position(0, 6));
    EXPECT_EQ(unclosedRecord->closeParenPosition, Position::missing());
}

// The "(" at column 6 could open a return list until the arrow at 16 shows it to open parameters.
// The names and punctuation read up to then must end up in the inner function's record.
TEST_F(ParseTypes, FunctionTypeReturnedFromAReturnListKeepsItsRecord)
{
    ParseOptions options;
    options.storeCstData = true;

    //                                     01234567890123456789
    ParseTypeResult result = parseTypeText("() -> (a: A, B) -> C", options);
    ASSERT_TRUE(result.errors.empty()) << result.errors[0].getMessage();
    AstTypeFunction* outer = result.type->as<AstTypeFunction>();
    ASSERT_TRUE(outer);

    // The return list holds one function type and no parentheses of its own.
    AstTypePackExplicit* returns = outer->returnTypes->as<AstTypePackExplicit>();
    ASSERT_TRUE(returns);
    // The pack and the function type inside it cover the same text, columns 6 to 20, because the
    // list has no delimiters of its own.
    EXPECT_EQ(returns->location, Location(Position(0, 6), Position(0, 20)));
    CstTypePackExplicit* returnsRecord = cstOf<CstTypePackExplicit>(result, returns);
    ASSERT_TRUE(returnsRecord);
    // The only parentheses after the first arrow are the inner function's parameters, so claiming
    // them here too would record them twice.
    EXPECT_EQ(returnsRecord->openParenPosition, Position::missing());
    EXPECT_EQ(returnsRecord->closeParenPosition, Position::missing());

    ASSERT_EQ(returns->typeList.types.size, 1u);
    AstTypeFunction* inner = returns->typeList.types.data[0]->as<AstTypeFunction>();
    ASSERT_TRUE(inner);
    EXPECT_EQ(inner->location, Location(Position(0, 6), Position(0, 20)));
    CstTypeFunction* record = cstOf<CstTypeFunction>(result, inner);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->genericsOpenPosition, Position::missing());
    EXPECT_EQ(record->parametersOpenPosition, Position(0, 6));
    // The colon list has an entry for B as well, marked as missing, just as when such a function
    // type is parsed directly.
    ASSERT_EQ(record->parameterColonPositions.size, 2u);
    EXPECT_EQ(record->parameterColonPositions.data[0], Position(0, 8));
    EXPECT_EQ(record->parameterColonPositions.data[1], Position::missing());
    ASSERT_EQ(record->parameterCommaPositions.size, 1u);
    EXPECT_EQ(record->parameterCommaPositions.data[0], Position(0, 11));
    EXPECT_EQ(record->parametersClosePosition, Position(0, 14));
    EXPECT_EQ(record->arrowPosition, Position(0, 16));
}

// In "{read number}" no key is written, so the parser supplies a reference to "number". Its
// location is empty, start and end both at column 0, so it claims no source text.
TEST_F(ParseTypes, ArrayShorthandKeyTakesNoRoomAtTheTableStart)
{
    //                                     0123456789012
    ParseTypeResult result = parseTypeText("{read number}");
    ASSERT_TRUE(result.errors.empty());
    AstTypeTable* table = result.type->as<AstTypeTable>();
    ASSERT_TRUE(table && table->indexer);
    EXPECT_EQ(table->location, Location(Position(0, 0), Position(0, 13)));

    AstTypeReference* key = table->indexer->indexType->as<AstTypeReference>();
    ASSERT_TRUE(key);
    EXPECT_STREQ(key->name.value, "number");
    EXPECT_EQ(key->location, Location(Position(0, 0), Position(0, 0)));
    EXPECT_EQ(key->nameLocation, Location(Position(0, 0), Position(0, 0)));

    // The indexer covers only the element type, columns 6 to 12. The access word at 1 to 5 lies
    // outside it and has its own location.
    EXPECT_EQ(table->indexer->location, Location(Position(0, 6), Position(0, 12)));
    EXPECT_EQ(table->indexer->access, AstTableAccess::Read);
    ASSERT_TRUE(table->indexer->accessLocation);
    EXPECT_EQ(*table->indexer->accessLocation, Location(Position(0, 1), Position(0, 5)));

    // A string key names its property at the "[".
    ParseTypeResult keyed = parseTypeText("{x: A, ['k']: B}");
    AstTypeTable* keyedTable = keyed.type->as<AstTypeTable>();
    ASSERT_TRUE(keyedTable);
    ASSERT_EQ(keyedTable->props.size, 2u);
    // The location covers just the "[", column 7 to 8, not the quoted key that follows it.
    EXPECT_EQ(keyedTable->props.data[1].location, Location(Position(0, 7), Position(0, 8)));
}

} // namespace
