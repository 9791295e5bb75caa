/*
 * Feeds short sources to the parser and checks the tree, the error messages and the source ranges
 * that come back. Declaration sources go through parseDeclarations, which turns the declaration
 * syntax on; type functions, classes and exports use the plain parse of the base fixture.
 * onlyStatement then takes out a lone top-level node, and typeShape and packShape flatten its
 * types into strings that can be compared at once. Flags that a test depends on must be set before
 * it parses. Positions count lines and columns from zero, and the end of a range is exclusive.
 */
#include "ParserFixture.h"
#include "ParseTypesShape.h"

#include "Vorn/Cst.h"

using namespace Vorn;
using namespace Vorn::ParserTest;

// Each of these flags is overridden by a ScopedFlag in some test or fixture below. A test that
// overrides none of them runs with whatever values they hold at that moment.
VORN_FASTFLAG(DebugVornUserDefinedClasses)
VORN_FASTFLAG(VornExportValueSyntax)
VORN_FASTFLAG(VornAllowGlobalDeclarationToBeCalledClass)
VORN_FASTFLAG(VornDisallowExternClassInTypeDefinitions)
VORN_FASTFLAG(VornCstAttr)

namespace
{

// Also the base of ParseClasses and ParseExports, which add flag settings and reuse the helpers
// here.
class ParseDeclarations : public ParserFixture
{
protected:
    // The option is set for this one call. Sources given straight to parse or firstError do not
    // get it, and the attribute test relies on that to see an annotation on a local rejected.
    ParseResult parseDeclarations(const std::string& source)
    {
        ParseOptions options;
        options.allowDeclarationSyntax = true;
        return parse(source, options);
    }

    // Gives null when the body does not hold exactly one statement and also when that statement is
    // of another type, so callers check the pointer before using it. A missing root is recorded as
    // a test failure as well. Some callers pass a temporary result and go on using the node, so
    // nodes have to outlive the ParseResult they came from.
    template<typename T>
    T* onlyStatement(const ParseResult& result)
    {
        EXPECT_TRUE(result.root);
        if (!result.root || result.root->body.size != 1)
            return nullptr;
        return result.root->body.data[0]->as<T>();
    }

    // The default limit is the largest size_t, which means every message is returned. Table tests
    // pass the number of messages they expect: with a limit of 1 and three reported errors, only
    // the first is compared.
    static std::vector<std::string> messages(const ParseResult& result, size_t limit = ~size_t(0))
    {
        std::vector<std::string> list;
        for (const ParseError& error : result.errors)
            if (list.size() < limit)
                list.push_back(error.getMessage());
        return list;
    }
};

// The errors a source reports first; what the rest of the text gives after them is not the point.
struct ErrorCase
{
    const char* source;
    // Listed in the order of reporting. Where a test compares through messages, the length of this
    // list is also the limit, so a case with two entries checks just the first two errors.
    std::vector<std::string> errors;
};

// Declared functions and globals

TEST_F(ParseDeclarations, DeclaredFunctionKeepsItsWholeSignature)
{
    ParseResult result = parseDeclarations("declare function f<T>(a: number, b: T, ...: string): (boolean, ...number)");
    // The streamed part is evaluated only when the assertion fails, so errors[0] is not touched
    // while the list is empty. The same pattern is used throughout these tests.
    ASSERT_TRUE(result.errors.empty()) << result.errors[0].getMessage();

    AstStatDeclareFunction* function = onlyStatement<AstStatDeclareFunction>(result);
    ASSERT_TRUE(function);
    EXPECT_STREQ(function->name.value, "f");
    // "declare " takes columns 0 to 7 and "function " columns 8 to 16, which puts the one-letter
    // name at 17 to 18.
    EXPECT_EQ(function->nameLocation, Location(Position(0, 17), Position(0, 18)));
    ASSERT_EQ(function->generics.size, 1u);
    // Three parameters are written but two are counted: "...: string" is kept as the tail pack and
    // through the vararg mark, and it adds no entry to the types or to paramNames.
    ASSERT_EQ(function->params.types.size, 2u);
    EXPECT_EQ(typeShape(function->params.types.data[0]), "number");
    EXPECT_EQ(typeShape(function->params.types.data[1]), "T");
    EXPECT_EQ(packShape(function->params.tailType), "...string");
    ASSERT_EQ(function->paramNames.size, 2u);
    EXPECT_STREQ(function->paramNames.data[1].first.value, "b");
    EXPECT_TRUE(function->vararg);
    EXPECT_EQ(packShape(function->retTypes), "(boolean, ...number)");
}

TEST_F(ParseDeclarations, DeclaredFunctionWithoutReturnsGetsAnEmptyPackAtTheNextToken)
{
    ParseResult result = parseDeclarations("declare function g(x: number)\ndeclare y: number");
    ASSERT_TRUE(result.errors.empty());
    ASSERT_EQ(result.root->body.size, 2u);

    AstStatDeclareFunction* function = result.root->body.data[0]->as<AstStatDeclareFunction>();
    ASSERT_TRUE(function);
    EXPECT_EQ(packShape(function->retTypes), "()");
    EXPECT_EQ(function->retTypes->location, Location(Position(1, 0), Position(1, 7)));
    EXPECT_EQ(function->location, Location(Position(0, 0), Position(1, 7)));

    AstStatDeclareGlobal* global = result.root->body.data[1]->as<AstStatDeclareGlobal>();
    ASSERT_TRUE(global);
    EXPECT_STREQ(global->name.value, "y");
    EXPECT_EQ(typeShape(global->type), "number");
    EXPECT_EQ(global->location, Location(Position(1, 0), Position(1, 17)));
}

// The attribute is tried in three places: on the function type of a global, on a function type
// inside a table property, and in front of a whole function declaration. Each of the three nodes
// must answer that it is checked.
TEST_F(ParseDeclarations, AttributesOnFunctionTypesOnlyInsideDeclaredGlobals)
{
    ParseResult result =
        parseDeclarations("declare f: @checked (number) -> number\ndeclare t: {g: @checked () -> ()}\n@checked declare function h(): ()");
    ASSERT_TRUE(result.errors.empty()) << result.errors[0].getMessage();

    AstTypeFunction* f = result.root->body.data[0]->as<AstStatDeclareGlobal>()->type->as<AstTypeFunction>();
    ASSERT_TRUE(f);
    EXPECT_TRUE(f->isCheckedFunction());

    AstTypeTable* t = result.root->body.data[1]->as<AstStatDeclareGlobal>()->type->as<AstTypeTable>();
    ASSERT_TRUE(t);
    EXPECT_TRUE(t->props.data[0].type->as<AstTypeFunction>()->isCheckedFunction());

    EXPECT_TRUE(result.root->body.data[2]->as<AstStatDeclareFunction>()->isCheckedFunction());

    // A local's annotation is no declaration context, and the declaration form is off by default.
    EXPECT_EQ(firstError("local x: @checked (number) -> number"), "attributes are not allowed in declaration context");
}

TEST_F(ParseDeclarations, MalformedFunctionsAndGlobalsReport)
{
    // "declare 5" shows why the order matters: the missing name is reported first, then the
    // general hint about what may follow "declare".
    const ErrorCase cases[] = {
        {"declare function f(a)", {"All declaration parameters must be annotated"}},
        {"declare function f(a: number, ...)", {"All declaration parameters must be annotated"}},
        {"declare function (a: number)", {"Expected identifier when parsing global function name, got '('"}},
        {"declare function f a: number)", {"Expected '(' when parsing global function declaration, got 'a'"}},
        {"declare function f(): number, string", {"Expected a statement, got ','; did you forget to wrap the list of return types in parentheses?"}},
        {"declare function f() -> number", {"Function return type annotations are written after ':' instead of '->'"}},
        {"declare 5",
            {"Expected identifier when parsing global variable name, got '5'",
                "declare must be followed by an identifier, 'function', or 'extern type'"}},
        {"declare x number", {"Expected ':' when parsing global variable declaration, got 'number'"}},
        {"@checked declare x: number", {"Expected a function type declaration after attribute, but got 'x' instead"}},
    };

    for (const ErrorCase& c : cases)
    {
        SCOPED_TRACE(c.source);
        // The limit keeps recovery out of the comparison. "declare function f(): number, string"
        // lists only the complaint about the comma, whatever the leftover "string" reports
        // afterwards.
        EXPECT_EQ(messages(parseDeclarations(c.source), c.errors.size()), c.errors);
    }

    // The wrong separators are reported, and the declaration still has its return types ("string" is left to the next statement).
    for (const char* source : {"declare function f() -> number", "declare function f(): number, string"})
    {
        SCOPED_TRACE(source);
        ParseResult result = parseDeclarations(source);
        ASSERT_TRUE(result.root && result.root->body.size > 0);
        AstStatDeclareFunction* function = result.root->body.data[0]->as<AstStatDeclareFunction>();
        ASSERT_TRUE(function);
        EXPECT_EQ(packShape(function->retTypes), "(number)");
    }

    // Without an annotation the signature is lost: only the error statement stands.
    ParseResult unannotated = parseDeclarations("declare function f(a)");
    AstStatError* error = onlyStatement<AstStatError>(unannotated);
    ASSERT_TRUE(error);
    // The error node covers the whole declaration, not just the parameter at fault: the closing
    // parenthesis is at column 20, so the range ends at 21.
    EXPECT_EQ(error->location, Location(Position(0, 0), Position(0, 21)));
}

// Extern types

TEST_F(ParseDeclarations, ExternTypeMembersInSourceOrder)
{
    ParseResult result = parseDeclarations(R"(declare extern type Foo extends Bar with
    x: number
    read y: string
    write z: boolean
    read: number
    function m(self, a: number, ...: string): string
    ["key"]: T
    [string]: number
end)");
    ASSERT_TRUE(result.errors.empty()) << result.errors[0].getMessage();

    AstStatDeclareExternType* type = onlyStatement<AstStatDeclareExternType>(result);
    ASSERT_TRUE(type);
    EXPECT_STREQ(type->name.value, "Foo");
    ASSERT_TRUE(type->superName);
    EXPECT_STREQ(type->superName->value, "Bar");
    EXPECT_EQ(type->location, Location(Position(0, 20), Position(8, 3)));

    struct Expected
    {
        const char* name;
        AstTableAccess access;
        bool isMethod;
        const char* shape;
    };
    // "read" is an access word only when a name follows it: "read y: string" gives a read-only y,
    // while "read: number" gives a read-write property called read. The quoted key in brackets
    // names a property and is listed here, but "[string]: number" has a type in the brackets and
    // becomes the indexer. The shape of m starts at a, because self is left out of a method's
    // argument types.
    const Expected expected[] = {
        {"x", AstTableAccess::ReadWrite, false, "number"},
        {"y", AstTableAccess::Read, false, "string"},
        {"z", AstTableAccess::Write, false, "boolean"},
        {"read", AstTableAccess::ReadWrite, false, "number"},
        {"m", AstTableAccess::ReadWrite, true, "Fn(a: number, ...string) -> (string)"},
        {"key", AstTableAccess::ReadWrite, false, "T"},
    };

    // The counts must match before the loop, since one index walks both arrays and a longer
    // property list would read past the end of expected.
    ASSERT_EQ(type->props.size, std::size(expected));
    for (size_t i = 0; i < type->props.size; ++i)
    {
        SCOPED_TRACE(expected[i].name);
        const AstDeclaredExternTypeProperty& prop = type->props.data[i];
        EXPECT_STREQ(prop.name.value, expected[i].name);
        EXPECT_EQ(prop.access, expected[i].access);
        EXPECT_EQ(prop.isMethod, expected[i].isMethod);
        EXPECT_EQ(typeShape(prop.ty), expected[i].shape);
    }

    // Properties span from their name, not from an access word; a method spans from "function" to its return types.
    EXPECT_EQ(type->props.data[0].location, Location(Position(1, 4), Position(1, 13)));
    // In "read y: string" four spaces and "read " come first, so the range starts at the y in
    // column 9 and ends at 18.
    EXPECT_EQ(type->props.data[1].location, Location(Position(2, 9), Position(2, 18)));
    EXPECT_EQ(type->props.data[4].location, Location(Position(5, 4), Position(5, 52)));
    // The function type made for the method carries the same range as the property itself, columns
    // 4 to 52, so it also includes the "function" keyword and the name.
    EXPECT_EQ(type->props.data[4].ty->location, Location(Position(5, 4), Position(5, 52)));
    EXPECT_EQ(type->props.data[4].nameLocation, Location(Position(5, 13), Position(5, 14)));

    // A string-named property spans from "[" and is named by the string token.
    EXPECT_EQ(type->props.data[5].location, Location(Position(6, 4), Position(6, 14)));
    EXPECT_EQ(type->props.data[5].nameLocation, Location(Position(6, 5), Position(6, 10)));

    ASSERT_TRUE(type->indexer);
    EXPECT_EQ(typeShape(type->indexer->indexType), "string");
    EXPECT_EQ(typeShape(type->indexer->resultType), "number");
}

TEST_F(ParseDeclarations, MalformedExternTypesReport)
{
    // In "with x number end" the x is read as an access word and number as the property name. That
    // gives two errors: the unknown word, then the ":" that is missing before "end".
    const ErrorCase cases[] = {
        {"declare extern Foo with end", {"Expected `type` keyword after `extern`, but got Foo instead"}},
        {"declare extern end", {"Expected `type` keyword after `extern`, but got end instead"}},
        // Tokens without a name are described as the other messages describe them.
        {"declare extern (", {"Expected `type` keyword after `extern`, but got '(' instead"}},
        {"declare extern type Foo x: number end", {"Expected `with` keyword before listing properties of the external type, but got x instead"}},
        // One message per place: the missing property name at "{" is not repeated.
        {"declare extern type Foo {", {"Expected `with` keyword before listing properties of the external type, but got '{' instead"}},
        {"declare extern type 5 with end", {"Expected identifier when parsing type name, got '5'"}},
        {"declare extern type Foo extends 5 with end", {"Expected identifier when parsing supertype name, got '5'"}},
        {"declare extern type Foo with [string]: number [number]: string end", {"Cannot have more than one indexer on an extern type"}},
        {"declare extern type Foo with [\"a\\0\"]: number end", {"String literal contains malformed escape sequence or \\0"}},
        {"declare extern type Foo with other x: number end", {"Expected blank or 'read' or 'write' attribute, got 'other'"}},
        {"declare extern type Foo with read x number end", {"Expected ':' when parsing property type annotation, got 'number'"}},
        // A name not followed by ":" is taken as an access word.
        {"declare extern type Foo with x number end",
            {"Expected blank or 'read' or 'write' attribute, got 'x'", "Expected ':' when parsing property type annotation, got 'end'"}},
        {"declare extern type Foo with function m(a: number) end", {"'self' must be present as the unannotated first parameter"}},
        {"declare extern type Foo with function m(self: Foo) end", {"'self' must be present as the unannotated first parameter"}},
        {"declare extern type Foo with function m() end", {"'self' must be present as the unannotated first parameter"}},
        {"declare extern type Foo with function m(self, a) end", {"All declaration parameters aside from 'self' must be annotated"}},
        {"declare extern type Foo with function m(self, ...) end", {"All declaration parameters aside from 'self' must be annotated"}},
        {"declare extern type Foo with function (self) end", {"Expected identifier when parsing function name, got '('"}},
        {"declare extern type Foo with function m self) end", {"Expected '(' when parsing function parameter list start, got 'self'"}},
        {"declare extern type Foo with @checked x: number end", {"Expected a method type declaration after attribute, but got 'x' instead"}},
    };

    for (const ErrorCase& c : cases)
    {
        SCOPED_TRACE(c.source);
        ParseResult result = parseDeclarations(c.source);
        EXPECT_EQ(messages(result, c.errors.size()), c.errors);
        // A root must be there even for the broken sources, because the parser recovers and still
        // hands back a tree.
        EXPECT_TRUE(result.root);
    }
}

TEST_F(ParseDeclarations, FaultyExternMembersAreKeptOrDroppedAsDocumented)
{
    // In a raw string the \0 stays a backslash and a zero, so the parser's own escape handling
    // meets it. In an ordinary literal it would be a real zero byte and would end the source there
    // when the std::string is built. The table above writes it with a doubled backslash for the
    // same reason.
    ParseResult result = parseDeclarations(R"(declare extern type Foo with
    [string]: number
    [number]: string
    ["bad\0"]: number
    other x: number
    function m(a: number)
    @checked function n(self): ()
end)");
    // One error for each faulty member: the second indexer, the key with a zero byte, the word
    // "other", and the method without a bare self. The attributed method n is correct and adds
    // none.
    ASSERT_EQ(result.errors.size(), 4u);

    AstStatDeclareExternType* type = onlyStatement<AstStatDeclareExternType>(result);
    ASSERT_TRUE(type);

    // The first indexer stays; the zero-byte key is dropped; the unknown word leaves x read-write.
    EXPECT_EQ(typeShape(type->indexer->indexType), "string");
    // The three that remain are x, m and n, in source order. Neither the indexers nor the dropped
    // key take up a slot.
    ASSERT_EQ(type->props.size, 3u);
    EXPECT_STREQ(type->props.data[0].name.value, "x");
    EXPECT_EQ(type->props.data[0].access, AstTableAccess::ReadWrite);

    // A method with a bad self is still added, with an error type and no location.
    const AstDeclaredExternTypeProperty& bad = type->props.data[1];
    EXPECT_STREQ(bad.name.value, "m");
    EXPECT_TRUE(bad.isMethod);
    EXPECT_TRUE(bad.ty->is<AstTypeError>());
    EXPECT_EQ(bad.location, Location());

    AstTypeFunction* attributed = type->props.data[2].ty->as<AstTypeFunction>();
    ASSERT_TRUE(attributed);
    EXPECT_TRUE(attributed->isCheckedFunction());
    // n has self as its only parameter and so ends with no argument types. Class methods further
    // down differ: there self is counted among the arguments.
    EXPECT_EQ(attributed->argTypes.types.size, 0u);
}

TEST_F(ParseDeclarations, OlderClassFormFollowsItsFlags)
{
    const char* source = "declare class Foo extends Bar x: number function m(self) end";

    {
        // The override objects of each block live only until its closing brace, which keeps the
        // two settings of this flag apart.
        ScopedFlag<bool> disallow(FFlag::VornDisallowExternClassInTypeDefinitions, false);

        // The older form lists members without "with".
        ParseResult result = parseDeclarations(source);
        EXPECT_TRUE(result.errors.empty()) << result.errors[0].getMessage();
        AstStatDeclareExternType* type = onlyStatement<AstStatDeclareExternType>(result);
        ASSERT_TRUE(type);
        EXPECT_EQ(type->props.size, 2u);

        // A global may be named class only when the flag says so and a ":" follows.
        EXPECT_FALSE(onlyStatement<AstStatDeclareGlobal>(parseDeclarations("declare class: number")));

        // Created only after the parse above, so that the same text is tried twice in this block:
        // first it gives no global, then, with the name allowed, it gives one called "class".
        ScopedFlag<bool> allowName(FFlag::VornAllowGlobalDeclarationToBeCalledClass, true);
        ParseResult named = parseDeclarations("declare class: number");
        EXPECT_TRUE(named.errors.empty());
        AstStatDeclareGlobal* global = onlyStatement<AstStatDeclareGlobal>(named);
        ASSERT_TRUE(global);
        EXPECT_STREQ(global->name.value, "class");
        // Allowing the name must not take the older form away: here "class" is followed by Foo and
        // not by ":", so the text still declares a type.
        EXPECT_TRUE(onlyStatement<AstStatDeclareExternType>(parseDeclarations(source)));
    }

    {
        ScopedFlag<bool> disallow(FFlag::VornDisallowExternClassInTypeDefinitions, true);

        // Now "class" is only a global's name.
        ParseResult result = parseDeclarations("declare class: number");
        EXPECT_TRUE(onlyStatement<AstStatDeclareGlobal>(result));
        // With the class form switched off, "class" is taken as the global's name and Foo stands
        // where the ":" belongs. Using at(0) makes the test fail by an exception if no error was
        // reported, where plain indexing would read from an empty vector.
        EXPECT_EQ(messages(parseDeclarations("declare class Foo")).at(0), "Expected ':' when parsing global variable declaration, got 'Foo'");
    }
}

// Type functions

TEST_F(ParseDeclarations, TypeFunctionsParseWithTheirErrors)
{
    ParseOptions options;
    // The keyword positions are not in the tree node. They are in a separate record that is looked
    // up by node, so this has to be set before parsing.
    options.storeCstData = true;

    ParseResult plain = parse("export type function tf(t)\n    return t\nend", options);
    ASSERT_TRUE(plain.errors.empty()) << plain.errors[0].getMessage();
    AstStatTypeFunction* tf = onlyStatement<AstStatTypeFunction>(plain);
    ASSERT_TRUE(tf);
    EXPECT_STREQ(tf->name.value, "tf");
    EXPECT_TRUE(tf->exported);
    EXPECT_FALSE(tf->hasErrors);
    EXPECT_EQ(tf->location, Location(Position(0, 0), Position(2, 3)));

    // The map gives a pointer to its stored value, which is itself a node pointer. Hence the null
    // check on record first, and then a dereference before the cast.
    CstNode* const* record = plain.cstNodeMap.find(tf);
    ASSERT_TRUE(record);
    CstStatTypeFunction* cst = (*record)->as<CstStatTypeFunction>();
    ASSERT_TRUE(cst);
    // "export " fills columns 0 to 6, so "type" starts at 7 and "function" at 12. The node itself
    // starts at column 0 and so includes the export word.
    EXPECT_EQ(cst->typeKeywordPosition, Position(0, 7));
    EXPECT_EQ(cst->functionKeywordPosition, Position(0, 12));

    // Errors inside the body mark the node; errors before it do not.
    ParseResult outer = parse("local x = 1\ntype function tf() return x end");
    EXPECT_EQ(messages(outer), std::vector<std::string>{"Type function cannot reference outer local 'x'"});
    AstStatTypeFunction* marked = outer.root->body.data[1]->as<AstStatTypeFunction>();
    ASSERT_TRUE(marked);
    EXPECT_TRUE(marked->hasErrors);
    EXPECT_FALSE(marked->exported);

    ParseResult before = parse("local = 1\ntype function tf(t) local y = t return y end");
    // The one error belongs to "local = 1". The type function after it is well formed and must
    // stay unmarked, although the parse as a whole failed. The broken statement still takes a
    // place in the body, so the type function is entry 1.
    ASSERT_EQ(before.errors.size(), 1u);
    EXPECT_FALSE(before.root->body.data[1]->as<AstStatTypeFunction>()->hasErrors);

    EXPECT_EQ(firstError("type function (t) end"), "Expected identifier when parsing type function name, got '('");

    // Outer locals are reachable again once the type function has ended.
    EXPECT_TRUE(errorsOf("local x = 1\ntype function tf() end\nlocal function g() return x end").empty());
}

// Class statements

class ParseClasses : public ParseDeclarations
{
protected:
    // A fixture member, because gtest builds a new fixture for each test: the flag is set before
    // the test body runs and the override lasts until the fixture is destroyed.
    ScopedFlag<bool> classes{FFlag::DebugVornUserDefinedClasses, true};
};

TEST_F(ParseClasses, MembersInSourceOrder)
{
    ParseResult result = parse(R"(class Point
    public x: number
    public y
    function len(self) return 0 end
    public function __add(a, b) end
end)");
    ASSERT_TRUE(result.errors.empty()) << result.errors[0].getMessage();

    AstStatClass* point = onlyStatement<AstStatClass>(result);
    ASSERT_TRUE(point);
    EXPECT_STREQ(point->local->name.value, "Point");
    // The name is held as a constant local. The assignment checks at the end of this test depend
    // on it.
    EXPECT_TRUE(point->local->isConst);
    EXPECT_FALSE(point->exported);
    EXPECT_EQ(point->location, Location(Position(0, 0), Position(5, 3)));
    ASSERT_EQ(point->members.size, 4u);

    // A member is either a property or a method, and get_if gives null for the other kind. The
    // pointer check therefore confirms both the kind and the position in the source.
    const AstClassProperty* x = point->members.data[0].get_if<AstClassProperty>();
    ASSERT_TRUE(x);
    EXPECT_STREQ(x->name.value, "x");
    EXPECT_EQ(x->publicLocation, Location(Position(1, 4), Position(1, 10)));
    EXPECT_EQ(typeShape(x->annotation), "number");
    EXPECT_TRUE(x->colonLocation);

    const AstClassProperty* y = point->members.data[1].get_if<AstClassProperty>();
    ASSERT_TRUE(y);
    // Without a type, both the annotation and the colon location are unset, so the two can be
    // tested for presence separately from x.
    EXPECT_FALSE(y->annotation);
    EXPECT_FALSE(y->colonLocation);

    const AstClassMethod* len = point->members.data[2].get_if<AstClassMethod>();
    ASSERT_TRUE(len);
    // "public" is optional on a method. Its location stays unset for len and is filled in for
    // __add below.
    EXPECT_FALSE(len->publicLocation);
    EXPECT_EQ(len->functionLocation, Location(Position(3, 4), Position(3, 12)));
    // Methods get no implicit self: it is an ordinary first parameter.
    EXPECT_FALSE(len->func->self);
    EXPECT_EQ(len->func->args.size, 1u);

    const AstClassMethod* add = point->members.data[3].get_if<AstClassMethod>();
    ASSERT_TRUE(add);
    EXPECT_TRUE(add->publicLocation);
    EXPECT_STREQ(add->name.value, "__add");

    // The class name is a constant local of the enclosing block: a global could be assigned.
    EXPECT_EQ(firstError("class A end\nA = 1"), "Assigned expression must be a variable or a field");
    {
        // The assignment is refused with or without this override. Only the wording changes: the
        // general message above becomes one that names A as a constant.
        ScopedFlag<bool> exports(FFlag::VornExportValueSyntax, true);
        EXPECT_EQ(firstError("class A end\nA = 1"), "Variable 'A' is constant and may not be reassigned");
    }
}

TEST_F(ParseClasses, MemberErrors)
{
    // The metamethod case has three methods but two errors: __add is accepted, __index is a known
    // metamethod that classes may not define, and __foo falls under the reserved prefix.
    const ErrorCase cases[] = {
        {"class A public x function x() end end", {"Duplicate class member 'x'"}},
        {"class A function m() end public m end", {"Duplicate class member 'm'"}},
        {"class A function __add() end function __index() end function __foo() end end",
            {"Classes cannot define '__index' as a metamethod", "Cannot use '__foo' as a method name: names starting with '__' are reserved"}},
        {"class A function m(self: A) end end", {"The 'self' parameter cannot have a type annotation"}},
        {"class A x y end",
            {"Only class properties and functions can be declared within a class",
                "Only class properties and functions can be declared within a class"}},
        {"class A public 5 end", {"Expected identifier when parsing class property name, got '5'"}},
        {"class A public end", {"Expected identifier when parsing class property name, got 'end'"}},
        {"class A public __x end", {"Class properties cannot start with '__'"}},
        {"class A function () end end", {"Expected identifier when parsing method name, got '('"}},
        {"class end", {"Expected identifier when parsing type name, got 'end'"}},
        {"class A public x", {"Expected 'end' when parsing class, got <eof>"}},
    };

    for (const ErrorCase& c : cases)
    {
        SCOPED_TRACE(c.source);
        // No limit is passed here, unlike in the other tables. "class A x y end" therefore lists
        // the same message twice, once for x and once for y.
        EXPECT_EQ(errorsOf(c.source), c.errors);
    }

    // Reserved and forbidden names are reported but kept; duplicates are dropped.
    AstStatClass* kept = onlyStatement<AstStatClass>(parse("class A function __add() end function __index() end function __foo() end end"));
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->members.size, 3u);

    AstStatClass* firstWins = onlyStatement<AstStatClass>(parse("class A public x function x() end end"));
    ASSERT_TRUE(firstWins);
    // The property comes first in the source, so it is the one that stays and the method of the
    // same name is dropped. The check below on the kind of member tells the two apart, which the
    // count alone could not.
    ASSERT_EQ(firstWins->members.size, 1u);
    EXPECT_TRUE(firstWins->members.data[0].get_if<AstClassProperty>());
}

TEST_F(ParseClasses, NestedAndRepeatedClasses)
{
    for (const char* source : {"do class A end end", "function f() class A end end", "if x then class A end end"})
    {
        SCOPED_TRACE(source);
        EXPECT_EQ(errorsOf(source), std::vector<std::string>{"Cannot declare class 'A' inside another statement or expression"});
    }

    // The error about nesting does not cost the tree anything: the class is still a class
    // statement inside the block.
    ParseResult nested = parse("do class A end end");
    AstStatBlock* block = onlyStatement<AstStatBlock>(nested);
    ASSERT_TRUE(block);
    EXPECT_TRUE(block->body.data[0]->is<AstStatClass>());

    ParseResult twice = parse("class A end\nclass A public x end\nlocal y = A");
    EXPECT_EQ(messages(twice), std::vector<std::string>{"A class named 'A' has already been declared in this module"});
    // The repeated class is wrapped and not removed, so the count stays at three and the local y
    // is still entry 2.
    ASSERT_EQ(twice.root->body.size, 3u);

    AstStatClass* first = twice.root->body.data[0]->as<AstStatClass>();
    AstStatError* second = twice.root->body.data[1]->as<AstStatError>();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(second->location, Location(Position(1, 6), Position(1, 7)));
    ASSERT_EQ(second->statements.size, 1u);
    EXPECT_TRUE(second->statements.data[0]->is<AstStatClass>());

    // The second class's name left scope with it: y sees the first one.
    AstExprLocal* y = twice.root->body.data[2]->as<AstStatLocal>()->values.data[0]->as<AstExprLocal>();
    ASSERT_TRUE(y);
    // Both classes are named A, so comparing names would prove nothing. Comparing the local
    // pointers shows which of the two y refers to.
    EXPECT_EQ(y->local, first->local);
}

// Exported values

class ParseExports : public ParseDeclarations
{
protected:
    ScopedFlag<bool> classes{FFlag::DebugVornUserDefinedClasses, true};
    // Both flags are needed together because "export class K end" uses class statements and
    // exported values at once. As members they cover the whole of each test.
    ScopedFlag<bool> exports{FFlag::VornExportValueSyntax, true};
};

TEST_F(ParseExports, ExportedLocalsFunctionsAndClasses)
{
    ParseResult result = parse("export local a, b = 1, 2\nexport const c = 3\nexport function f() end\nexport class K end");
    ASSERT_TRUE(result.errors.empty()) << result.errors[0].getMessage();
    ASSERT_EQ(result.root->body.size, 4u);

    AstStatLocal* locals = result.root->body.data[0]->as<AstStatLocal>();
    ASSERT_TRUE(locals);
    // The export mark is kept twice, on the statement and on each local it declares, so a and b
    // are checked one by one as well.
    EXPECT_TRUE(locals->isExported);
    EXPECT_EQ(locals->localKeywordLocation, Location(Position(0, 7), Position(0, 12)));
    EXPECT_TRUE(locals->vars.data[0]->isExported);
    EXPECT_TRUE(locals->vars.data[1]->isExported);

    AstStatLocal* constant = result.root->body.data[1]->as<AstStatLocal>();
    ASSERT_TRUE(constant);
    EXPECT_TRUE(constant->isExported);
    EXPECT_TRUE(constant->isConst);
    // For "export const" the same field holds the place of the "const" keyword, again columns 7 to
    // 12 after "export ".
    EXPECT_EQ(constant->localKeywordLocation, Location(Position(1, 7), Position(1, 12)));

    // An exported function becomes a local function statement whose name is a constant, exported
    // local. There is no separate node type for it.
    AstStatLocalFunction* function = result.root->body.data[2]->as<AstStatLocalFunction>();
    ASSERT_TRUE(function);
    EXPECT_TRUE(function->name->isExported);
    EXPECT_TRUE(function->name->isConst);

    AstStatClass* klass = result.root->body.data[3]->as<AstStatClass>();
    ASSERT_TRUE(klass);
    EXPECT_TRUE(klass->exported);
    EXPECT_TRUE(klass->local->isExported);
}

TEST_F(ParseExports, ExportErrors)
{
    // The conflict with a return is found in either order: when the return follows the export, and
    // when it comes earlier, even inside a do block. A repeated class has its own wording, and the
    // hint about removing 'local' is given for "local function" but not for "const function".
    const ErrorCase cases[] = {
        {"export local a = 1\nexport local a = 2", {"Duplicate exported identifier 'a'"}},
        {"export local a, a = 1, 2", {"Duplicate exported identifier 'a'"}},
        {"export function f() end\nexport function f() end", {"Duplicate exported identifier 'f'"}},
        {"export local K = 1\nexport class K end", {"Duplicate exported class 'K'"}},
        {"function f() export local x = 1 end", {"'export' may only be applied to top-level statements"}},
        {"do export local x = 1 end", {"'export' may only be applied to top-level statements"}},
        {"export local x = 1\nreturn x", {"Exporting values is not compatible with top-level return (export/return conflict)"}},
        {"do return end\nexport local x = 1", {"Exporting values is not compatible with top-level return (export/return conflict)"}},
        {"export local function f() end", {"'export' must be followed by an identifier or 'function'; try removing 'local'"}},
        {"export const function f() end", {"'export' must be followed by an identifier or 'function'"}},
        {"@checked export x",
            {"Expected 'function' after export declaration with attribute, but got 'x' instead",
                "'export' must be followed by an identifier or 'function'"}},
    };

    for (const ErrorCase& c : cases)
    {
        SCOPED_TRACE(c.source);
        EXPECT_EQ(messages(parse(c.source), c.errors.size()), c.errors);
    }
}

TEST_F(ParseExports, WhatIsStillExportedAfterAnError)
{
    // The second "a" is reported at its own location and stays unexported.
    ParseResult twice = parse("export local a = 1\nexport local a = 2");
    ASSERT_EQ(twice.errors.size(), 1u);
    EXPECT_EQ(twice.errors[0].getLocation(), Location(Position(1, 13), Position(1, 14)));
    EXPECT_TRUE(twice.root->body.data[0]->as<AstStatLocal>()->vars.data[0]->isExported);
    EXPECT_FALSE(twice.root->body.data[1]->as<AstStatLocal>()->vars.data[0]->isExported);

    // Below the top level the local is still exported.
    ParseResult nested = parse("do export local x = 1 end");
    AstStatLocal* local = onlyStatement<AstStatBlock>(nested)->body.data[0]->as<AstStatLocal>();
    ASSERT_TRUE(local);
    EXPECT_TRUE(local->vars.data[0]->isExported);

    // "export local function" declares the function but does not export it.
    ParseResult localFunction = parse("export local function f() end");
    AstStatLocalFunction* function = onlyStatement<AstStatLocalFunction>(localFunction);
    ASSERT_TRUE(function);
    EXPECT_FALSE(function->name->isExported);

    ParseResult attributed = parse("@checked export function f() end");
    EXPECT_TRUE(attributed.errors.empty());
    AstStatLocalFunction* checked = onlyStatement<AstStatLocalFunction>(attributed);
    ASSERT_TRUE(checked);
    // The attribute is written before "export" but must end up on the function, and the name must
    // still be exported.
    EXPECT_TRUE(checked->func->hasAttribute(AstAttr::Checked));
    EXPECT_TRUE(checked->name->isExported);
}

TEST_F(ParseExports, AttributeListsOfAnExportedFunctionReachItsRecord)
{
    // Set together with the storage option below: one lets attributes be recorded and the other
    // asks for records at all. Both must be in place before the parse.
    ScopedFlag<bool> attributeRecords(FFlag::VornCstAttr, true);
    ParseOptions options;
    options.storeCstData = true;

    ParseResult result = parse("@[checked] export function f() end", options);
    ASSERT_TRUE(result.errors.empty()) << result.errors[0].getMessage();
    AstStatLocalFunction* function = onlyStatement<AstStatLocalFunction>(result);
    ASSERT_TRUE(function);

    CstNode* const* record = result.cstNodeMap.find(function);
    ASSERT_TRUE(record);
    CstStatLocalFunction* cst = (*record)->as<CstStatLocalFunction>();
    ASSERT_TRUE(cst);
    // The list comes before "export", so it has to be carried past that word to the record of the
    // function. Its open position is where the "@" stands, column 0.
    ASSERT_EQ(cst->attributeLists.size, 1u);
    EXPECT_EQ(cst->attributeLists.data[0]->openPosition, Position(0, 0));
}

} // namespace
