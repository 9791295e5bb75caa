/*
 * Checks which bytecode types the compiler derives for functions, locals and expressions before it
 * generates code. TypeMapFixture does the work in its constructor: it parses a source, collects
 * the interesting nodes, tracks assignments, sets up userdata names and builtins, and then calls
 * buildTypeMap. The tests look up the results by the names used in the source, through signature,
 * valueType and localType. Options stand for what a host can configure, such as its vector type
 * name or a callback for library members.
 */
#include "../../compiler/src/Builtins.h"
#include "../../compiler/src/TypeMap.h"
#include "../../compiler/src/ValueTracking.h"
#include "BytecodeBlobReader.h"

#include "Vorn/Ast.h"
#include "Vorn/Bytecode.h"
#include "Vorn/BytecodeBuilder.h"
#include "Vorn/Compiler.h"
#include "Vorn/Parser.h"

#include <gtest/gtest.h>

#include <string.h>

#include <iterator>
#include <string>
#include <vector>

// Makes the flag known here so that the integer builtin test can switch it.
VORN_FASTFLAG(VornIntegerFastcalls)

using namespace Vorn;
using namespace Vorn::Compile;

namespace
{

// Lies outside the range of a type byte, so a node without an entry can't be confused with one
// recorded as VBT_ANY.
constexpr int kNone = -1;
constexpr int kOptionalNumber = VBT_NUMBER | VBT_OPTIONAL_BIT;
constexpr int kOptionalString = VBT_STRING | VBT_OPTIONAL_BIT;

// Finds the nodes the tests ask about: declarations by the name of their first local, and calls in source order.
struct NodeFinder : AstVisitor
{
    using AstVisitor::visit;

    // The nodes are pushed before the walk descends, so an outer call comes before the calls in
    // its arguments. The visits return true to reach nested blocks and functions.
    std::vector<AstStatLocal*> declarations;
    std::vector<AstExprCall*> calls;
    std::vector<AstExprFunction*> functions;

    bool visit(AstStatLocal* node) override
    {
        declarations.push_back(node);
        return true;
    }

    bool visit(AstExprCall* node) override
    {
        calls.push_back(node);
        return true;
    }

    bool visit(AstExprFunction* node) override
    {
        functions.push_back(node);
        return true;
    }
};

// With the defaults the host has no vector type name, no userdata names and no callback, and no
// call is treated as a builtin.
struct TypeMapOptions
{
    const char* vectorType = nullptr;
    std::vector<const char*> userdataTypeNames;
    // builtin ids given to the calls of the source, in order; empty means no builtin analysis
    std::vector<int> builtinIds;
    // recognise the builtin calls of the source instead
    bool recogniseBuiltins = false;
    // Gives the type byte for a member of a global library, or VBT_ANY when it has none.
    int (*libraryMemberTypeCallback)(const char* library, const char* member) = nullptr;
};

class TypeMapFixture
{
public:
    // The order of the steps matters: the tree must exist before anything walks it, trackValues
    // must fill globals and variables before the builtin analysis and the type map read them, and
    // buildTypeMap comes last because it takes all the other results as input.
    explicit TypeMapFixture(const std::string& source, const TypeMapOptions& options = {})
        : builtinTypes(options.vectorType)
    {
        result = Parser::parse(source.c_str(), source.size(), names, allocator);
        EXPECT_TRUE(result.errors.empty()) << (result.errors.empty() ? "" : result.errors[0].getMessage());

        result.root->visit(&finder);
        trackValues(globals, variables, result.root);

        // The lookup runs after the parse and skips names the source doesn't mention, so tags are
        // numbered over the names that do occur. With Foo, Bar and Baz registered and only Foo and
        // Bar in the source, Bar gets 1 and Baz gets nothing.
        for (size_t i = 0; i < options.userdataTypeNames.size(); ++i)
            if (AstName name = names.get(options.userdataTypeNames[i]); name.value)
                userdataTypes[name] = uint8_t(bytecode.addUserdataType(name.value));

        // Ids are paired with calls by position. Surplus ids are ignored, and calls beyond the
        // last id stay ordinary calls.
        for (size_t i = 0; i < options.builtinIds.size() && i < finder.calls.size(); ++i)
            builtins[finder.calls[i]] = options.builtinIds[i];

        // Needs the tracked globals, since a library name that the script assigns must not be
        // recognised.
        if (options.recogniseBuiltins)
            analyzeBuiltins(builtins, globals, variables, CompileOptions{}, result.root, names);

        buildTypeMap(functionTypes, localTypes, exprTypes, result.root, options.vectorType, userdataTypes, builtinTypes, builtins, globals,
            options.libraryMemberTypeCallback, bytecode);
    }

    // The type recorded for the first value of `local name = value`.
    int valueType(const char* name)
    {
        // Only the first local of a declaration is matched. A name that isn't declared also fails
        // the test, while a declaration without a value just gives kNone.
        AstStatLocal* stat = findDeclaration(name);
        if (!stat || stat->values.size == 0)
            return kNone;

        const ExprType* known = exprTypes.find(stat->values.data[0]);
        return known ? int(known->type) : kNone;
    }

    int localType(const char* name) const
    {
        // The map is keyed by the local itself, so it is searched by name and the first hit wins;
        // sources should not reuse a name they ask about. Unlike valueType this also finds loop
        // variables, which have no declaration statement.
        for (const auto& [local, type] : localTypes)
            if (local->name == name)
                return int(type);

        return kNone;
    }

    // An empty result means the function exists but has no entry. An unknown function name fails
    // the test as well.
    std::vector<int> signature(const char* debugName) const
    {
        for (AstExprFunction* func : finder.functions)
            if (func->debugName == debugName)
            {
                std::vector<int> bytes;
                if (const std::string* sig = functionTypes.find(func))
                    for (char c : *sig)
                        bytes.push_back(uint8_t(c));
                // The bytes went through uint8_t because char may be signed: an optional number,
                // 0x82, would otherwise arrive as -126 and not match the constants.
                return bytes;
            }

        ADD_FAILURE() << "no function " << debugName;
        return {};
    }

    // Members are initialised in this order, and names needs the allocator. The tree, the
    // collected nodes and the map keys below all point into memory it owns, so it must live as
    // long as the fixture.
    Allocator allocator;
    AstNameTable names{allocator};
    ParseResult result;
    NodeFinder finder;

    DenseHashMap<AstName, Global> globals{AstName()};
    DenseHashMap<AstLocal*, Variable> variables{nullptr};
    DenseHashMap<AstName, uint8_t> userdataTypes{AstName()};
    DenseHashMap<AstExprCall*, int> builtins{nullptr};
    BuiltinAstTypes builtinTypes;
    BytecodeBuilder bytecode;

    // The three outputs of buildTypeMap. A node without a known type normally has no entry, which
    // the lookups above report as kNone or as an empty signature.
    DenseHashMap<AstExprFunction*, std::string> functionTypes{nullptr};
    DenseHashMap<AstLocal*, VornBytecodeType> localTypes{nullptr};
    DenseHashMap<AstExpr*, ExprType> exprTypes{nullptr};

private:
    AstStatLocal* findDeclaration(const char* name)
    {
        // Returns the first match in source order, so a later declaration of the same name can't
        // be reached.
        for (AstStatLocal* stat : finder.declarations)
            if (stat->vars.size != 0 && stat->vars.data[0]->name == name)
                return stat;

        ADD_FAILURE() << "no declaration of " << name;
        return nullptr;
    }
};

// One source containing a function named f, and the bytes expected for it: the function tag, the
// parameter count, then one byte per parameter.
struct SignatureCase
{
    const char* source;
    std::vector<int> signature; // empty: the function gets no entry
};

} // namespace

TEST(TypeMap, FunctionSignatures)
{
    // One typed parameter is enough for an entry, and the untyped ones beside it are then written
    // as VBT_ANY. If nothing is typed there is no entry, and the implicit self doesn't change
    // that: t:f(a) gets none, while t:f(a: number) gets both table and number.
    const SignatureCase cases[] = {
        {"local function f(a: number, b: string?) end", {VBT_FUNCTION, 2, VBT_NUMBER, kOptionalString}},
        {"local function f(a, b: any, c: unknown) end", {}},
        {"local function f() end", {}},
        // the implicit self counts as a table parameter
        {"local t = {}\nfunction t:f(a: number) end", {VBT_FUNCTION, 2, VBT_TABLE, VBT_NUMBER}},
        {"local t = {}\nfunction t:f(a) end", {}},
        // a union of different types is untyped; nil alone is nil; only nil parts, or an optional any, stay any
        {"local function f(a: number | string, b: nil, c: nil?, d: any?) end", {VBT_FUNCTION, 4, VBT_ANY, VBT_NIL, VBT_ANY, VBT_ANY}},
        {"local function f(a: number | (number?), b: (number)?, c: number | nil) end", {VBT_FUNCTION, 3, VBT_ANY, kOptionalNumber, kOptionalNumber}},
        {"local function f(a: boolean, b: thread, c: buffer, d: vector, e: integer) end",
            {VBT_FUNCTION, 5, VBT_BOOLEAN, VBT_THREAD, VBT_BUFFER, VBT_VECTOR, VBT_INTEGER}},
        {"local function f(a: true, b: \"x\", c: {number}, d: () -> (), e: number & string) end",
            {VBT_FUNCTION, 5, VBT_BOOLEAN, VBT_STRING, VBT_TABLE, VBT_FUNCTION, VBT_ANY}},
        // unknown names are userdata; module-qualified names and generics are not known at all
        {"local function f(a: Instance, b: mod.Thing, c: number) end", {VBT_FUNCTION, 3, VBT_USERDATA, VBT_ANY, VBT_NUMBER}},
        {"local function f<T>(a: T, b: string) end", {VBT_FUNCTION, 2, VBT_ANY, VBT_STRING}},
        // aliases are visible in the whole block, also before their declaration, and shadow builtin names
        {"type N = number\nlocal function f(a: N) end", {VBT_FUNCTION, 1, VBT_NUMBER}},
        {"local function f(a: S?) end\ntype S = string", {VBT_FUNCTION, 1, kOptionalString}},
        {"type number = string\nlocal function f(a: number) end", {VBT_FUNCTION, 1, VBT_STRING}},
        {"type P<T> = T\nlocal function f(a: P<number>, b: string) end", {VBT_FUNCTION, 2, VBT_ANY, VBT_STRING}},
        // a recursive alias has no type
        {"type R = R\nlocal function f(a: R, b: number) end", {VBT_FUNCTION, 2, VBT_ANY, VBT_NUMBER}},
        {"type A = B\ntype B = A?\nlocal function f(a: A, b: number) end", {VBT_FUNCTION, 2, VBT_ANY, VBT_NUMBER}},
        // an alias of an inner block ends with it; the outer one is restored
        {"type N = number\ndo type N = string end\nlocal function f(a: N) end", {VBT_FUNCTION, 1, VBT_NUMBER}},
        {"type N = number\ndo type N = string\nlocal function f(a: N) end end", {VBT_FUNCTION, 1, VBT_STRING}},
    };

    for (const SignatureCase& c : cases)
    {
        SCOPED_TRACE(c.source);
        TypeMapFixture fixture(c.source);
        EXPECT_EQ(fixture.signature("f"), c.signature);
    }
}

TEST(TypeMap, VectorTypeNameOfTheHost)
{
    TypeMapOptions options;
    // The same annotation is tried with and without this setting. Without it Vec3 is just an
    // unknown name and so becomes plain userdata.
    options.vectorType = "Vec3";

    TypeMapFixture fixture("local function f(a: Vec3, b: Vec3?) end", options);
    EXPECT_EQ(fixture.signature("f"), (std::vector<int>{VBT_FUNCTION, 2, VBT_VECTOR, VBT_VECTOR | VBT_OPTIONAL_BIT}));

    TypeMapFixture without("local function f(a: Vec3) end");
    EXPECT_EQ(without.signature("f"), (std::vector<int>{VBT_FUNCTION, 1, VBT_USERDATA}));
}

// Registered userdata names get their own tag, and only the used ones are written into the blob.
TEST(TypeMap, UserdataTypesFromTheOptions)
{
    TypeMapOptions options;
    // Foo is mentioned only as a variable, which still puts it in the name table and gives it tag
    // 0, so Bar becomes 1. Baz doesn't occur in the source, and Qux is not registered, so it stays
    // generic userdata.
    options.userdataTypeNames = {"Foo", "Bar", "Baz"};

    TypeMapFixture fixture("local Foo = 1\nlocal function f(a: Bar, b: Bar?, c: Qux) end", options);
    EXPECT_EQ(fixture.signature("f"),
        (std::vector<int>{VBT_FUNCTION, 3, VBT_TAGGED_USERDATA_BASE + 1, (VBT_TAGGED_USERDATA_BASE + 1) | VBT_OPTIONAL_BIT, VBT_USERDATA}));

    // A blob needs a main function, so the smallest one is built by hand: a single RETURN without
    // results. The type map has already run in the constructor and marked Bar as used by then.
    uint32_t main = fixture.bytecode.beginFunction(0, true);
    fixture.bytecode.emitABC(VOP_RETURN, 0, 1, 0);
    fixture.bytecode.endFunction(1, 0);
    fixture.bytecode.setMainFunction(main);
    fixture.bytecode.finalize();

    BlobReader::Blob blob = BlobReader::read(fixture.bytecode.getBytecode());
    ASSERT_EQ(blob.userdataTypes.size(), 1u);
    EXPECT_EQ(blob.userdataTypes[0].index, 2); // index 1, written as index + 1
    EXPECT_EQ(blob.strings.at(blob.userdataTypes[0].name - 1), "Bar");
}

TEST(TypeMap, ExpressionTypes)
{
    // The first line supplies typed operands through annotations. The call to g supplies u, whose
    // type is unknown, so each operator can be tried with and without knowledge. The letter in a
    // result name hints at its expected type, with x for unknown.
    const char* source = R"(
local n: number, s: string?, v: vector, t: {a: string, [number]: boolean} = ...
local u = g()
local b1 = true
local n1 = 1.5
local s1 = "x"
local s2 = `a{u}`
local n2 = n
local s3 = s
local n3 = (n)
local s4 = u :: string
local b2 = not u
local n4 = #u
local n5 = -n
local x1 = -u
local b3 = u < n
local x2 = n .. n
local x3 = n and n
local n6 = n * 2
local v1 = 2 * v
local v2 = v + v
local x4 = n + u
local n7 = if u then 1 else 2
local x5 = if u then 1 else "a"
local s5 = t.a
local b4 = t[1]
local x6 = t.b
local n8 = v.X
local x7 = v.w
local v3 = vector.one
)";

    TypeMapFixture fixture(source);

    // Some operators fix the result whatever they are given: not and < yield a boolean, # a
    // number. Others need their operands: -n is a number but -u is unknown, and n + u is unknown
    // because one side is. A conditional is typed only when both branches agree, as in n7 but not
    // x5. t[1] uses the number indexer, while t.b has a string key that matches neither the field
    // nor the indexer.
    const std::pair<const char*, int> expected[] = {
        {"u", kNone},
        {"b1", VBT_BOOLEAN},
        {"n1", VBT_NUMBER},
        {"s1", VBT_STRING},
        {"s2", VBT_STRING},
        {"n2", VBT_NUMBER},
        {"s3", kOptionalString},
        {"n3", VBT_NUMBER},
        {"s4", VBT_STRING},
        {"b2", VBT_BOOLEAN},
        {"n4", VBT_NUMBER},
        {"n5", VBT_NUMBER},
        {"x1", kNone},
        {"b3", VBT_BOOLEAN},
        {"x2", kNone},
        {"x3", kNone},
        {"n6", VBT_NUMBER},
        {"v1", VBT_VECTOR},
        {"v2", VBT_VECTOR},
        {"x4", kNone},
        {"n7", VBT_NUMBER},
        {"x5", kNone},
        {"s5", VBT_STRING},
        {"b4", VBT_BOOLEAN},
        {"x6", kNone},
        {"n8", VBT_NUMBER},
        {"x7", kNone},
        {"v3", VBT_VECTOR},
    };

    for (const auto& [name, type] : expected)
    {
        SCOPED_TRACE(name);
        EXPECT_EQ(fixture.valueType(name), type);
    }
}

// An assigned global is no longer the library, so its members are not known.
TEST(TypeMap, VectorConstantsOnlyFromTheUntouchedGlobal)
{
    // The assignment comes first in the source, but what counts is that the script writes to the
    // global at all, which trackValues has recorded.
    TypeMapFixture fixture("vector = {}\nlocal z = vector.zero");
    EXPECT_EQ(fixture.valueType("z"), kNone);
}

TEST(TypeMap, LocalTypes)
{
    // The sum exists only to read the locals; unused is left out of it and therefore gets no type
    // despite its annotation. Annotations win over initial values: d is any although it holds 1,
    // and e is an optional string although it holds nil. f takes its type from a.
    const char* source = R"(
local a: number = 1
local b = 1
local c = g()
local d: any = 1
local e: string? = nil
local f = a
local unused: number = 1
local r = b + c + d + e + f + a
for i = 1, 2 do end
)";

    TypeMapFixture fixture(source);

    // locals are typed where they are read; a numeric loop variable always is
    const std::pair<const char*, int> expected[] = {
        {"a", VBT_NUMBER},
        {"b", VBT_NUMBER},
        {"c", kNone},
        {"d", kNone},
        {"e", kOptionalString},
        {"f", VBT_NUMBER},
        {"unused", kNone},
        {"i", VBT_NUMBER},
    };

    for (const auto& [name, type] : expected)
    {
        SCOPED_TRACE(name);
        EXPECT_EQ(fixture.localType(name), type);
    }
}

TEST(TypeMap, LocalFunctionResultsAndAliasedTables)
{
    // The function bodies are empty because only the return annotations matter. A call has the
    // type of its first result, so count() gives a number. The table type behind Point has to
    // survive both the call and the annotation of q for p.name and q.x to be found.
    const char* source = R"(
type Point = {x: number, name: string}
local function make(): Point end
local function count(): (number, string) end
local function none() end
local p = make()
local n = count()
local x = none()
local s = p.name
local q: Point = p
local px = q.x
)";

    TypeMapFixture fixture(source);
    EXPECT_EQ(fixture.valueType("p"), VBT_TABLE);
    EXPECT_EQ(fixture.valueType("n"), VBT_NUMBER);
    EXPECT_EQ(fixture.valueType("x"), kNone);
    EXPECT_EQ(fixture.valueType("s"), VBT_STRING);
    EXPECT_EQ(fixture.valueType("px"), VBT_NUMBER);
}

TEST(TypeMap, GenericForOverTypedTables)
{
    // Loop variables have no initial value to ask about, so each body copies them into locals that
    // valueType can find. Written annotations beat the table type: g is a number although the keys
    // of map are strings. ipairs with a second argument is not taken as the plain iteration, so x
    // stays unknown.
    const char* source = R"(
local list: {[number]: boolean} = ...
local map: {[string]: number} = ...
for i, v in ipairs(list) do local a = i local b = v end
for k, v in pairs(map) do local c = k local d = v end
for k, v in map do local e = k local f = v end
for k: number, v: string in map do local g = k local h = v end
for k, v in ipairs(map, 1) do local x = k end
)";

    TypeMapFixture fixture(source);

    const std::pair<const char*, int> expected[] = {
        {"a", VBT_NUMBER},
        {"b", VBT_BOOLEAN},
        {"c", VBT_STRING},
        {"d", VBT_NUMBER},
        {"e", VBT_STRING},
        {"f", VBT_NUMBER},
        {"g", VBT_NUMBER},
        {"h", VBT_STRING},
        {"x", kNone},
    };

    for (const auto& [name, type] : expected)
    {
        SCOPED_TRACE(name);
        EXPECT_EQ(fixture.valueType(name), type);
    }
}

TEST(TypeMap, ShadowedIpairsIsNotTheBuiltin)
{
    // The annotated list would type the loop variable if ipairs were still the builtin. Assigning
    // the global is enough to lose that, even though pairs is a builtin as well.
    TypeMapFixture fixture("local list: {[number]: boolean} = ...\nipairs = pairs\nfor i, v in ipairs(list) do local a = i end");
    EXPECT_EQ(fixture.valueType("a"), kNone);
}

TEST(TypeMap, BuiltinCallResults)
{
    struct Case
    {
        const char* call;
        int type;
    };

    // kNone is expected where the result depends on the arguments, as with assert, rawget and
    // select, and where there is no result, as with print and buffer.writeu8.
    const Case cases[] = {
        {"assert(x)", kNone},
        {"math.abs(x)", VBT_NUMBER},
        {"bit32.band(x, y)", VBT_NUMBER},
        {"type(x)", VBT_STRING},
        {"string.sub(s, 1)", VBT_STRING},
        {"string.len(s)", VBT_NUMBER},
        {"rawget(t, 1)", kNone},
        {"select('#', ...)", kNone},
        {"rawequal(x, y)", VBT_BOOLEAN},
        {"math.isnan(x)", VBT_BOOLEAN},
        {"bit32.btest(x, y)", VBT_BOOLEAN},
        {"vector.create(1, 2, 3)", VBT_VECTOR},
        {"vector.min(v, w)", VBT_VECTOR},
        {"vector.dot(v, w)", VBT_NUMBER},
        {"buffer.readu8(b, 0)", VBT_NUMBER},
        {"buffer.writeu8(b, 0, 1)", kNone},
        {"tonumber(s)", VBT_NUMBER},
        {"print(x)", kNone},
    };

    std::string source;
    // Each call gets its own line and its own local, so case i is found again as r followed by i.
    for (size_t i = 0; i < std::size(cases); ++i)
        source += "local r" + std::to_string(i) + " = " + cases[i].call + "\n";

    TypeMapOptions options;
    options.recogniseBuiltins = true;
    TypeMapFixture fixture(source, options);

    for (size_t i = 0; i < std::size(cases); ++i)
    {
        SCOPED_TRACE(cases[i].call);
        EXPECT_EQ(fixture.valueType(("r" + std::to_string(i)).c_str()), cases[i].type);
    }
}

TEST(TypeMap, IntegerBuiltinsOnlyWithIntegerFastcalls)
{
    // The ids are attached to the calls directly, so the result depends on the id and the flag
    // alone and not on whether a library name is recognised.
    const int ids[] = {VBF_INTEGER_ADD, VBF_INTEGER_LT, VBF_INTEGER_TONUMBER, VBF_BUFFER_READINTEGER};
    const int on[] = {VBT_INTEGER, VBT_BOOLEAN, VBT_NUMBER, VBT_INTEGER};

    TypeMapOptions options;
    options.builtinIds.assign(std::begin(ids), std::end(ids));

    // All four calls look alike; they take ids[0] to ids[3] by their order in the source.
    const char* source = "local r0 = f()\nlocal r1 = f()\nlocal r2 = f()\nlocal r3 = f()";
    const char* names[] = {"r0", "r1", "r2", "r3"};

    for (bool enabled : {false, true})
    {
        // The flag must be set before the fixture is created, because the type map is computed in
        // its constructor.
        ScopedFlag<bool> flag(FFlag::VornIntegerFastcalls, enabled);
        TypeMapFixture fixture(source, options);

        for (size_t i = 0; i < std::size(ids); ++i)
        {
            SCOPED_TRACE(std::to_string(enabled) + " " + names[i]);
            EXPECT_EQ(fixture.valueType(names[i]), enabled ? on[i] : kNone);
        }
    }
}

// Knows three members of one library and answers VBT_ANY for everything else. The library name is
// compared first, so other.flag is not mistaken for lib.flag.
static int memberType(const char* library, const char* member)
{
    if (strcmp(library, "lib") != 0)
        return VBT_ANY;

    if (strcmp(member, "flag") == 0)
        return VBT_BOOLEAN;
    if (strcmp(member, "name") == 0)
        return VBT_STRING;
    // A tagged userdata type is passed through as it is, although no userdata names are registered
    // in this test.
    if (strcmp(member, "tag") == 0)
        return VBT_TAGGED_USERDATA_BASE + 3;

    return VBT_ANY;
}

TEST(TypeMap, LibraryMemberTypesFromTheCallback)
{
    TypeMapOptions options;
    options.libraryMemberTypeCallback = memberType;

    // The last two cover the two ways to miss: an unknown member of lib and a known member name in
    // another library. Both get VBT_ANY from the callback, which leaves no entry.
    TypeMapFixture fixture("local a = lib.flag\nlocal b = lib.name\nlocal c = lib.tag\nlocal d = lib.other\nlocal e = other.flag", options);
    EXPECT_EQ(fixture.valueType("a"), VBT_BOOLEAN);
    EXPECT_EQ(fixture.valueType("b"), VBT_STRING);
    EXPECT_EQ(fixture.valueType("c"), VBT_TAGGED_USERDATA_BASE + 3);
    EXPECT_EQ(fixture.valueType("d"), kNone);
    EXPECT_EQ(fixture.valueType("e"), kNone);
}
