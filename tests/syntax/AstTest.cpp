/*
 * Builds small syntax trees by hand, without a parser, and compares what the nodes report with
 * expectations written out in each test. A fixture owns one arena, and its helpers place nodes,
 * arrays and text there, so what they return can be linked freely and lives until the test ends.
 * Traversal tests start at a root with a recording visitor and compare the sequence of node
 * addresses, which fixes both which children are offered and in what order. Checks that concern
 * every node class loop over one table with a specimen of each class, its index and its family.
 */
#include "Vorn/Ast.h"

#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <new>
#include <set>
#include <string>
#include <vector>

using namespace Vorn;

namespace
{

// The family a specimen belongs to, used to predict which cast succeeds and which visitor overload
// gets the call. Pack and Generic have no matching cast in the cast test, so nodes of those
// families must answer null to all four casts tried there.
enum class Category
{
    Expr,
    Stat,
    Type,
    Pack,
    Attr,
    Generic,
};

// One constructed node of some class with the index its class should have.
struct Specimen
{
    // Goes into SCOPED_TRACE, so a failure inside a loop over all specimens tells which class it
    // came from.
    const char* name;
    AstNode* node;
    // Looked up from the class named in the table row and not read from the node. That
    // independence lets the comparison with classIndex catch a constructor that stores the number
    // of a different class.
    int expectedIndex;
    Category category;
};

// Records every node offered to it; type annotations are entered only when asked.
struct Recorder : AstVisitor
{
    using AstVisitor::visit;

    explicit Recorder(bool enterTypes = false)
        : enterTypes(enterTypes)
    {
    }

    // Returning true sends the walk on to the children. Concrete node classes have no overload
    // here; expressions, statements, attributes and generics arrive through the forwarding in the
    // base visitor.
    bool visit(AstNode* node) override
    {
        seen.push_back(node);
        return true;
    }

    // The node is recorded before the flag is consulted, so a type that is not entered still shows
    // up in seen and only its children are missing.
    bool visit(AstType* node) override
    {
        seen.push_back(node);
        return enterTypes;
    }

    // Packs need an overload of their own: the base visitor forwards them neither to the type
    // overload nor to the node overload, so without this one they would go unrecorded.
    bool visit(AstTypePack* node) override
    {
        seen.push_back(node);
        return enterTypes;
    }

    // One switch for types and packs together; it has no effect on the other families, which are
    // entered in any case.
    bool enterTypes;
    // Nodes in the order they were offered, each parent before its children. The pointers do not
    // own anything; the nodes belong to the arena of the fixture.
    std::vector<AstNode*> seen;
};

// GoogleTest creates a new fixture object for each test, so every test starts with an empty arena
// and may change its nodes without affecting another test.
class AstTest : public ::testing::Test
{
protected:
    // Copies the list into the arena, because the storage behind an initializer_list ends with the
    // full expression that made it while the nodes keep using their arrays afterwards.
    template<typename T>
    AstArray<T> array(std::initializer_list<T> items)
    {
        AstArray<T> result;
        result.size = items.size();
        // An empty list takes nothing from the arena and gives a null data pointer with size 0.
        result.data = result.size ? static_cast<T*>(allocator.allocate(sizeof(T) * result.size)) : nullptr;

        size_t i = 0;
        // The arena hands out raw bytes, so each element is constructed in place; assigning would
        // treat those bytes as an object that already exists.
        for (const T& item : items)
            new (&result.data[i++]) T(item);

        return result;
    }

    // The terminating zero is copied but not counted: "ab" takes 3 bytes and gets size 2. Because
    // the characters are a private copy, a test may overwrite them, as the one for embedded zeros
    // does.
    AstArray<char> text(const char* value)
    {
        size_t length = strlen(value);
        char* data = static_cast<char*>(allocator.allocate(length + 1));
        memcpy(data, value, length + 1);
        return AstArray<char>{data, length};
    }

    // A location within one line, one column wide by default. Tests that check where arguments end
    // up give each argument a different line, so at(1) and at(2) can be told apart after
    // construction.
    static Location at(unsigned line, unsigned beginColumn = 0, unsigned endColumn = 1)
    {
        return Location(Position(line, beginColumn), Position(line, endColumn));
    }

    AstExprGlobal* global(const char* name)
    {
        return allocator.alloc<AstExprGlobal>(at(0), AstName(name));
    }

    AstExprConstantNumber* number(double value)
    {
        return allocator.alloc<AstExprConstantNumber>(at(0), value);
    }

    // The style does not affect the stored characters. It matters to isQuoted and marks the keys
    // built by recordItem, which pass Unquoted.
    AstExprConstantString* string(const char* value, AstExprConstantString::QuoteStyle style = AstExprConstantString::QuotedSimple)
    {
        return allocator.alloc<AstExprConstantString>(at(0), text(value), style);
    }

    // Uses the short constructor form, with no prefix and no parameter list, so the node has no
    // children and appears in a walk as a single entry.
    AstTypeReference* typeRef(const char* name)
    {
        return allocator.alloc<AstTypeReference>(at(0), std::nullopt, AstName(name), std::nullopt, at(0));
    }

    // Both parts may be missing: pack({}) has no types and a null tail, and counts as one
    // childless node in the walks.
    AstTypePackExplicit* pack(std::initializer_list<AstType*> types, AstTypePack* tail = nullptr)
    {
        return allocator.alloc<AstTypePackExplicit>(at(0), AstTypeList{array(types), tail});
    }

    AstStatBlock* block(std::initializer_list<AstStat*> body)
    {
        return allocator.alloc<AstStatBlock>(at(0), array(body));
    }

    // Adds a level to the tree: a walk records the statement first and then the expression it
    // wraps.
    AstStatExpr* statement(AstExpr* expr)
    {
        return allocator.alloc<AstStatExpr>(at(0), expr);
    }

    // Shadows nothing, has function and loop depth 0 and is not const. In the expected walks a
    // local itself is absent; only its annotation, if it has one, is listed.
    AstLocal* local(const char* name, AstType* annotation = nullptr)
    {
        return allocator.alloc<AstLocal>(AstName(name), at(0), nullptr, 0, 0, false, annotation);
    }

    // The vararg flag is derived from varargAnnotation, so this helper cannot build a function
    // that takes untyped varargs. It also leaves out generics and self and sets the function depth
    // to 1; a test that needs other values calls the constructor itself.
    AstExprFunction* function(AstStatBlock* body, std::initializer_list<AstLocal*> args = {}, AstTypePack* returnAnnotation = nullptr,
        AstTypePack* varargAnnotation = nullptr, std::initializer_list<AstAttr*> attributes = {})
    {
        return allocator.alloc<AstExprFunction>(at(0), array(attributes), AstArray<AstGenericType*>{}, AstArray<AstGenericTypePack*>{}, nullptr,
            array(args), varargAnnotation != nullptr, at(0), body, 1, AstName(), returnAnnotation, varargAnnotation);
    }

    AstAttr* attribute(AstAttr::Type type, std::initializer_list<AstExpr*> args = {})
    {
        return allocator.alloc<AstAttr>(at(0), type, array(args));
    }

    AstExprTable* table(std::initializer_list<AstExprTable::Item> items)
    {
        return allocator.alloc<AstExprTable>(at(0), array(items));
    }

    // A positional item has no key, so the key pointer is null and a walk lists the value alone.
    AstExprTable::Item listItem(AstExpr* value)
    {
        return {AstExprTable::Item::List, nullptr, value};
    }

    // The name in `key = value` becomes a string constant node of its own. A walk therefore lists
    // two nodes for such an item, the key and then the value.
    AstExprTable::Item recordItem(const char* key, AstExpr* value)
    {
        return {AstExprTable::Item::Record, string(key, AstExprConstantString::Unquoted), value};
    }

    // The form `[key] = value`. Even with a string constant as key it is no record:
    // generalItem(string("use"), ...) must not be found by a lookup of "use".
    AstExprTable::Item generalItem(AstExpr* key, AstExpr* value)
    {
        return {AstExprTable::Item::General, key, value};
    }

    // One node of every concrete class; children are left out, so these are for
    // index, cast and dispatch checks only.
    std::vector<Specimen> everyClass()
    {
        const Location l = at(0);
        const AstName n("n");
        // These arrays stay empty and are passed to many constructors below, so the specimens have
        // no list elements to visit.
        AstArray<AstExpr*> noExprs;
        AstArray<AstStat*> noStats;
        AstArray<AstType*> noTypes;
        AstArray<AstLocal*> noLocals;
        AstArray<AstTypeOrPack> noArgs;
        AstArray<AstGenericType*> noGenerics;
        AstArray<AstGenericTypePack*> noGenericPacks;

        // Each row pairs a node with the index of its class and its family. A new node class needs
        // a row here and a higher count in the index test. Many child pointers are null, so a
        // visitor used on these nodes has to return false, or the walk would go on to children
        // that do not exist.
        return {
            {"AstAttr", allocator.alloc<AstAttr>(l, AstAttr::Checked, noExprs), AstRtti<AstAttr>::value, Category::Attr},
            {"AstGenericType", allocator.alloc<AstGenericType>(l, n), AstRtti<AstGenericType>::value, Category::Generic},
            {"AstGenericTypePack", allocator.alloc<AstGenericTypePack>(l, n), AstRtti<AstGenericTypePack>::value, Category::Generic},

            {"AstExprGroup", allocator.alloc<AstExprGroup>(l, nullptr), AstRtti<AstExprGroup>::value, Category::Expr},
            {"AstExprConstantNil", allocator.alloc<AstExprConstantNil>(l), AstRtti<AstExprConstantNil>::value, Category::Expr},
            {"AstExprConstantBool", allocator.alloc<AstExprConstantBool>(l, true), AstRtti<AstExprConstantBool>::value, Category::Expr},
            {"AstExprConstantNumber", allocator.alloc<AstExprConstantNumber>(l, 1.0), AstRtti<AstExprConstantNumber>::value, Category::Expr},
            {"AstExprConstantInteger", allocator.alloc<AstExprConstantInteger>(l, 1), AstRtti<AstExprConstantInteger>::value, Category::Expr},
            {"AstExprConstantString", allocator.alloc<AstExprConstantString>(l, AstArray<char>{}, AstExprConstantString::QuotedSimple),
                AstRtti<AstExprConstantString>::value, Category::Expr},
            {"AstExprLocal", allocator.alloc<AstExprLocal>(l, nullptr, false), AstRtti<AstExprLocal>::value, Category::Expr},
            {"AstExprGlobal", allocator.alloc<AstExprGlobal>(l, n), AstRtti<AstExprGlobal>::value, Category::Expr},
            {"AstExprVarargs", allocator.alloc<AstExprVarargs>(l), AstRtti<AstExprVarargs>::value, Category::Expr},
            {"AstExprCall", allocator.alloc<AstExprCall>(l, nullptr, noExprs, false, noArgs, l), AstRtti<AstExprCall>::value, Category::Expr},
            {"AstExprIndexName", allocator.alloc<AstExprIndexName>(l, nullptr, n, l, Position(), '.'), AstRtti<AstExprIndexName>::value,
                Category::Expr},
            {"AstExprIndexExpr", allocator.alloc<AstExprIndexExpr>(l, nullptr, nullptr), AstRtti<AstExprIndexExpr>::value, Category::Expr},
            {"AstExprFunction", function(nullptr), AstRtti<AstExprFunction>::value, Category::Expr},
            {"AstExprTable", allocator.alloc<AstExprTable>(l, AstArray<AstExprTable::Item>{}), AstRtti<AstExprTable>::value, Category::Expr},
            {"AstExprUnary", allocator.alloc<AstExprUnary>(l, AstExprUnary::Not, nullptr), AstRtti<AstExprUnary>::value, Category::Expr},
            {"AstExprBinary", allocator.alloc<AstExprBinary>(l, AstExprBinary::Add, nullptr, nullptr), AstRtti<AstExprBinary>::value, Category::Expr},
            {"AstExprTypeAssertion", allocator.alloc<AstExprTypeAssertion>(l, nullptr, nullptr), AstRtti<AstExprTypeAssertion>::value,
                Category::Expr},
            {"AstExprIfElse", allocator.alloc<AstExprIfElse>(l, nullptr, true, nullptr, true, nullptr), AstRtti<AstExprIfElse>::value,
                Category::Expr},
            {"AstExprInterpString", allocator.alloc<AstExprInterpString>(l, AstArray<AstArray<char>>{}, noExprs), AstRtti<AstExprInterpString>::value,
                Category::Expr},
            {"AstExprInstantiate", allocator.alloc<AstExprInstantiate>(l, nullptr, noArgs), AstRtti<AstExprInstantiate>::value, Category::Expr},
            {"AstExprError", allocator.alloc<AstExprError>(l, noExprs, 0u), AstRtti<AstExprError>::value, Category::Expr},

            {"AstStatBlock", allocator.alloc<AstStatBlock>(l, noStats), AstRtti<AstStatBlock>::value, Category::Stat},
            {"AstStatIf", allocator.alloc<AstStatIf>(l, nullptr, nullptr, nullptr, std::nullopt, std::nullopt), AstRtti<AstStatIf>::value,
                Category::Stat},
            {"AstStatWhile", allocator.alloc<AstStatWhile>(l, nullptr, nullptr, true, l), AstRtti<AstStatWhile>::value, Category::Stat},
            {"AstStatRepeat", allocator.alloc<AstStatRepeat>(l, nullptr, nullptr, true), AstRtti<AstStatRepeat>::value, Category::Stat},
            {"AstStatBreak", allocator.alloc<AstStatBreak>(l), AstRtti<AstStatBreak>::value, Category::Stat},
            {"AstStatContinue", allocator.alloc<AstStatContinue>(l), AstRtti<AstStatContinue>::value, Category::Stat},
            {"AstStatReturn", allocator.alloc<AstStatReturn>(l, noExprs), AstRtti<AstStatReturn>::value, Category::Stat},
            {"AstStatExpr", allocator.alloc<AstStatExpr>(l, nullptr), AstRtti<AstStatExpr>::value, Category::Stat},
            {"AstStatLocal", allocator.alloc<AstStatLocal>(l, noLocals, noExprs, std::nullopt), AstRtti<AstStatLocal>::value, Category::Stat},
            {"AstStatFor", allocator.alloc<AstStatFor>(l, nullptr, nullptr, nullptr, nullptr, nullptr, true, l), AstRtti<AstStatFor>::value,
                Category::Stat},
            {"AstStatForIn", allocator.alloc<AstStatForIn>(l, noLocals, noExprs, nullptr, true, l, true, l), AstRtti<AstStatForIn>::value,
                Category::Stat},
            {"AstStatAssign", allocator.alloc<AstStatAssign>(l, noExprs, noExprs), AstRtti<AstStatAssign>::value, Category::Stat},
            {"AstStatCompoundAssign", allocator.alloc<AstStatCompoundAssign>(l, AstExprBinary::Add, nullptr, nullptr),
                AstRtti<AstStatCompoundAssign>::value, Category::Stat},
            {"AstStatFunction", allocator.alloc<AstStatFunction>(l, nullptr, nullptr), AstRtti<AstStatFunction>::value, Category::Stat},
            {"AstStatLocalFunction", allocator.alloc<AstStatLocalFunction>(l, nullptr, nullptr), AstRtti<AstStatLocalFunction>::value,
                Category::Stat},
            {"AstStatTypeAlias", allocator.alloc<AstStatTypeAlias>(l, n, l, noGenerics, noGenericPacks, nullptr, false),
                AstRtti<AstStatTypeAlias>::value, Category::Stat},
            {"AstStatTypeFunction", allocator.alloc<AstStatTypeFunction>(l, n, l, nullptr, false, false), AstRtti<AstStatTypeFunction>::value,
                Category::Stat},
            {"AstStatDeclareFunction",
                allocator.alloc<AstStatDeclareFunction>(
                    l, n, l, noGenerics, noGenericPacks, AstTypeList{}, AstArray<AstArgumentName>{}, false, l, nullptr),
                AstRtti<AstStatDeclareFunction>::value, Category::Stat},
            {"AstStatDeclareGlobal", allocator.alloc<AstStatDeclareGlobal>(l, n, l, nullptr), AstRtti<AstStatDeclareGlobal>::value, Category::Stat},
            {"AstStatClass", allocator.alloc<AstStatClass>(l, nullptr, AstArray<AstClassMember>{}, false), AstRtti<AstStatClass>::value,
                Category::Stat},
            {"AstStatDeclareExternType", allocator.alloc<AstStatDeclareExternType>(l, n, std::nullopt, AstArray<AstDeclaredExternTypeProperty>{}),
                AstRtti<AstStatDeclareExternType>::value, Category::Stat},
            {"AstStatError", allocator.alloc<AstStatError>(l, noExprs, noStats, 0u), AstRtti<AstStatError>::value, Category::Stat},

            {"AstTypeReference", typeRef("T"), AstRtti<AstTypeReference>::value, Category::Type},
            {"AstTypeTable", allocator.alloc<AstTypeTable>(l, AstArray<AstTableProp>{}), AstRtti<AstTypeTable>::value, Category::Type},
            {"AstTypeFunction",
                allocator.alloc<AstTypeFunction>(l, noGenerics, noGenericPacks, AstTypeList{}, AstArray<std::optional<AstArgumentName>>{}, nullptr),
                AstRtti<AstTypeFunction>::value, Category::Type},
            {"AstTypeTypeof", allocator.alloc<AstTypeTypeof>(l, nullptr), AstRtti<AstTypeTypeof>::value, Category::Type},
            {"AstTypeOptional", allocator.alloc<AstTypeOptional>(l), AstRtti<AstTypeOptional>::value, Category::Type},
            {"AstTypeUnion", allocator.alloc<AstTypeUnion>(l, noTypes), AstRtti<AstTypeUnion>::value, Category::Type},
            {"AstTypeIntersection", allocator.alloc<AstTypeIntersection>(l, noTypes), AstRtti<AstTypeIntersection>::value, Category::Type},
            {"AstTypeSingletonBool", allocator.alloc<AstTypeSingletonBool>(l, true), AstRtti<AstTypeSingletonBool>::value, Category::Type},
            {"AstTypeSingletonString", allocator.alloc<AstTypeSingletonString>(l, AstArray<char>{}), AstRtti<AstTypeSingletonString>::value,
                Category::Type},
            {"AstTypeGroup", allocator.alloc<AstTypeGroup>(l, nullptr), AstRtti<AstTypeGroup>::value, Category::Type},
            {"AstTypeError", allocator.alloc<AstTypeError>(l, noTypes, false, 0u), AstRtti<AstTypeError>::value, Category::Type},

            {"AstTypePackExplicit", pack({}), AstRtti<AstTypePackExplicit>::value, Category::Pack},
            {"AstTypePackVariadic", allocator.alloc<AstTypePackVariadic>(l, nullptr), AstRtti<AstTypePackVariadic>::value, Category::Pack},
            {"AstTypePackGeneric", allocator.alloc<AstTypePackGeneric>(l, n), AstRtti<AstTypePackGeneric>::value, Category::Pack},
        };
    }

    // The result starts with the root itself. It is returned by value since the recorder ends with
    // this call, while the nodes it points to stay in the arena.
    std::vector<AstNode*> walk(AstNode* root, bool enterTypes = false)
    {
        Recorder recorder(enterTypes);
        root->visit(&recorder);
        return recorder.seen;
    }

    // All helpers draw from this one arena, so a node from one may point to an array or node from
    // another without any question of which goes first.
    Allocator allocator;
};

TEST_F(AstTest, EveryClassHasItsOwnNonZeroIndexAssignedOnce)
{
    std::vector<Specimen> specimens = everyClass();
    // Stops the test on a wrong count, because the distinctness check below says nothing about a
    // class that has no row in the table.
    ASSERT_EQ(specimens.size(), 60u);

    std::set<int> indices;
    for (const Specimen& specimen : specimens)
    {
        SCOPED_TRACE(specimen.name);
        EXPECT_NE(specimen.expectedIndex, 0);
        // insert reports false when the value is already in the set, so a single pass proves that
        // all indices differ from each other.
        EXPECT_TRUE(indices.insert(specimen.expectedIndex).second) << "index shared with another class";
        EXPECT_EQ(specimen.node->classIndex, specimen.expectedIndex) << "constructor stored another class's index";
    }

    // Every translation unit carries the initialisers, yet each class took one number.
    EXPECT_EQ(gAstRttiIndex, 60);
}

TEST_F(AstTest, CategoryCastsAnswerForTheirOwnFamilyOnly)
{
    for (const Specimen& specimen : everyClass())
    {
        SCOPED_TRACE(specimen.name);
        AstNode* node = specimen.node;
        // When the family matches, the cast has to return the very same node, not just something
        // non-null; in any other family it has to return null. A specimen of Category::Type, for
        // instance, must give null, null, itself and null in these four lines.
        EXPECT_EQ(node->asExpr(), specimen.category == Category::Expr ? node : nullptr);
        EXPECT_EQ(node->asStat(), specimen.category == Category::Stat ? node : nullptr);
        EXPECT_EQ(node->asType(), specimen.category == Category::Type ? node : nullptr);
        EXPECT_EQ(node->asAttr(), specimen.category == Category::Attr ? node : nullptr);

        // Statements alone carry this flag, and a freshly built one must start without a
        // semicolon.
        if (AstStat* stat = node->asStat())
        {
            EXPECT_FALSE(stat->hasSemicolon);
        }
    }
}

// The class test compares the exact class, not kinship: AstExprLocal and AstExprGlobal are both
// expressions, yet a global must not pass as a local.
TEST_F(AstTest, ClassTestsAreExact)
{
    AstExpr* name = global("x");
    AstNode* node = name;

    EXPECT_TRUE(node->is<AstExprGlobal>());
    EXPECT_EQ(node->as<AstExprGlobal>(), name);
    EXPECT_FALSE(node->is<AstExprLocal>());
    EXPECT_EQ(node->as<AstExprLocal>(), nullptr);

    // Repeats the cast through a pointer to const, where both a match and a mismatch must behave
    // as they do for a mutable node.
    const AstNode* constNode = node;
    EXPECT_EQ(constNode->as<AstExprGlobal>(), name);
    EXPECT_EQ(constNode->as<AstStatBlock>(), nullptr);
}

// Which overloads the base visitor forwards to: expressions, statements, attributes and
// generics end in the AstNode overload, types and packs in their own category only.
TEST_F(AstTest, DefaultOverloadsForwardThroughTheirCategory)
{
    struct CategoryCounter : AstVisitor
    {
        using AstVisitor::visit;

        // The three overrides return false so that the walk ends at the specimen, whose child
        // pointers are often null.
        bool visit(AstNode*) override
        {
            ++nodeCalls;
            return false;
        }
        bool visit(AstType*) override
        {
            ++typeCalls;
            return false;
        }
        bool visit(AstTypePack*) override
        {
            ++packCalls;
            return false;
        }

        int nodeCalls = 0;
        int typeCalls = 0;
        int packCalls = 0;
    };

    for (const Specimen& specimen : everyClass())
    {
        SCOPED_TRACE(specimen.name);
        CategoryCounter counter;
        specimen.node->visit(&counter);

        // Exactly one counter may reach 1. A type gives typeCalls 1 and the others 0, a statement
        // gives nodeCalls 1 and the others 0. Had types also been forwarded to the node overload,
        // typeCalls and nodeCalls would both be 1 and the last check would fail.
        EXPECT_EQ(counter.typeCalls, specimen.category == Category::Type ? 1 : 0);
        EXPECT_EQ(counter.packCalls, specimen.category == Category::Pack ? 1 : 0);
        EXPECT_EQ(counter.nodeCalls, counter.typeCalls + counter.packCalls == 0 ? 1 : 0);
    }

    // The unmodified base visitor answers true for nodes in general and false for types and packs.
    // That default is why a visitor has to override a category before a walk enters annotations.
    AstVisitor plain;
    // The cast picks the AstNode overload directly; without it, overload resolution would choose
    // the one for AstExprGlobal, which the next check covers.
    EXPECT_TRUE(plain.visit(static_cast<AstNode*>(global("x"))));
    EXPECT_TRUE(plain.visit(global("x")));
    EXPECT_TRUE(plain.visit(block({})));
    EXPECT_TRUE(plain.visit(attribute(AstAttr::Native)));
    EXPECT_FALSE(plain.visit(typeRef("T")));
    EXPECT_FALSE(plain.visit(pack({})));
}

TEST_F(AstTest, OverridingACategoryChangesTheDefaultOfItsClasses)
{
    // The using declaration is essential here. Overriding one visit hides all inherited ones, so
    // visit(typeRef("T")) would convert to AstType and call the override directly, proving nothing
    // about forwarding, and the call with a pack would not compile.
    struct EnterTypes : AstVisitor
    {
        using AstVisitor::visit;

        bool visit(AstType*) override
        {
            return true;
        }
    };

    EnterTypes visitor;
    EXPECT_TRUE(visitor.visit(typeRef("T")));
    // A second concrete type class shows that the changed default holds for more than references;
    // the pack after it must keep the old answer.
    EXPECT_TRUE(visitor.visit(allocator.alloc<AstTypeOptional>(at(0))));
    EXPECT_FALSE(visitor.visit(pack({})));
}

// A tree to walk together with the result it must give, so the loops at the end of the traversal
// tests stay free of special cases.
struct WalkCase
{
    const char* name;
    AstNode* root;
    // Parents before children, with the root as first entry.
    std::vector<AstNode*> expected;
    // Handed on to the recorder. The same root can appear in two cases with different values to
    // show what entering types adds.
    bool enterTypes;
};

// Each inner scope builds its trees and queues them, and the walks run together at the end. The
// cases hold plain pointers into the arena, so they stay valid after the scopes close, and two
// trees may share nodes, as call and instantiate share f and t.
TEST_F(AstTest, ChildrenAreVisitedInTheirFixedOrder)
{
    std::vector<WalkCase> cases;

    {
        // f(a, b) with explicit type arguments: the type arguments are not children.
        AstExprGlobal* f = global("f");
        AstExprGlobal* a = global("a");
        AstExprGlobal* b = global("b");
        AstTypeReference* t = typeRef("T");
        AstExprCall* call = allocator.alloc<AstExprCall>(at(0), f, array<AstExpr*>({a, b}), false, array({AstTypeOrPack{t, nullptr}}), at(0));
        // A type is recorded even when it is not entered, so the absence of t from the expected
        // list shows that the call never offers its type arguments to the visitor.
        cases.push_back({"call", call, {call, f, a, b}, true});

        // f<<T, P...>>: the callee, then each argument's type or pack.
        AstTypePackGeneric* p = allocator.alloc<AstTypePackGeneric>(at(0), AstName("P"));
        AstExprInstantiate* instantiate =
            allocator.alloc<AstExprInstantiate>(at(0), f, array({AstTypeOrPack{t, nullptr}, AstTypeOrPack{nullptr, p}}));
        // Types are not entered here, and t and p are listed all the same, since the recorder
        // notes them before it declines their children.
        cases.push_back({"instantiate", instantiate, {instantiate, f, t, p}, false});
    }
    {
        // function(x: T, y, ...: V): R body end
        AstTypeReference* paramType = typeRef("T");
        AstTypePackVariadic* varargType = allocator.alloc<AstTypePackVariadic>(at(0), typeRef("V"));
        AstTypePackExplicit* returnType = pack({typeRef("R")});
        AstExprGlobal* inBody = global("g");
        AstStatExpr* stat = statement(inBody);
        AstStatBlock* body = block({stat});
        // The expected order is parameter annotations, vararg annotation, return annotation, body.
        // The parameter y has no annotation and adds nothing; the references V and R lie inside
        // packs that are not entered; the attribute is not listed, so a function does not offer
        // its attributes.
        AstExprFunction* func = function(body, {local("x", paramType), local("y")}, returnType, varargType, {attribute(AstAttr::Native)});
        cases.push_back({"function", func, {func, paramType, varargType, returnType, body, stat, inBody}, false});
    }
    {
        // {1, x = 2, [k] = 3}
        AstExprConstantNumber* one = number(1);
        AstExprTable::Item record = recordItem("x", number(2));
        AstExprGlobal* k = global("k");
        AstExprConstantNumber* three = number(3);
        // The positional item yields one node, the other two yield key and value: six nodes after
        // the table would be wrong, five are expected.
        AstExprTable* t = table({listItem(one), record, generalItem(k, three)});
        cases.push_back({"table", t, {t, one, record.key, record.value, k, three}, false});
    }
    {
        AstExprGlobal* operand = global("a");
        AstExprUnary* unary = allocator.alloc<AstExprUnary>(at(0), AstExprUnary::Minus, operand);
        AstExprGlobal* right = global("b");
        AstExprBinary* binary = allocator.alloc<AstExprBinary>(at(0), AstExprBinary::Add, unary, right);
        AstExprGroup* group = allocator.alloc<AstExprGroup>(at(0), binary);
        AstExprIndexName* field = allocator.alloc<AstExprIndexName>(at(0), group, AstName("f"), at(0), Position(), '.');
        AstExprGlobal* key = global("k");
        // The left operand is finished completely before the right side starts: from index down
        // through field, group, binary and unary to operand, then right, and only at the end key,
        // although key is a direct child of the root.
        AstExprIndexExpr* index = allocator.alloc<AstExprIndexExpr>(at(0), field, key);
        cases.push_back({"operators and indexing", index, {index, field, group, binary, unary, operand, right, key}, false});
    }
    {
        AstExprGlobal* condition = global("c");
        AstExprGlobal* yes = global("y");
        AstExprGlobal* no = global("n");
        AstExprIfElse* ifElse = allocator.alloc<AstExprIfElse>(at(0), condition, true, yes, true, no);
        AstExprGlobal* inside = global("i");
        // The text pieces are character arrays and not nodes, so only the two embedded expressions
        // are listed, the first with its whole subtree before the second.
        AstExprInterpString* interp = allocator.alloc<AstExprInterpString>(at(0), array({text("a"), text("b")}), array<AstExpr*>({ifElse, inside}));
        cases.push_back({"if-else and interpolation", interp, {interp, ifElse, condition, yes, no, inside}, false});
    }
    {
        // (x :: typeof(y)): the cast operand is an expression, the annotation is entered only on request.
        AstExprGlobal* operand = global("x");
        AstExprGlobal* typed = global("y");
        AstTypeTypeof* annotation = allocator.alloc<AstTypeTypeof>(at(0), typed);
        // One root is walked twice. Both walks list the annotation itself; the expression y inside
        // typeof is reached only in the second, where types are entered.
        AstExprTypeAssertion* cast = allocator.alloc<AstExprTypeAssertion>(at(0), operand, annotation);
        cases.push_back({"type assertion", cast, {cast, operand, annotation}, false});
        cases.push_back({"type assertion entering types", cast, {cast, operand, annotation, typed}, true});
    }
    {
        AstExprGlobal* salvaged = global("s");
        AstExprError* exprError = allocator.alloc<AstExprError>(at(0), array<AstExpr*>({salvaged}), 0u);
        AstStatBreak* brk = allocator.alloc<AstStatBreak>(at(0));
        // An error statement offers its salvaged expressions before its statements, so s, nested
        // in the error expression, comes ahead of the break.
        AstStatError* statError = allocator.alloc<AstStatError>(at(0), array<AstExpr*>({exprError}), array<AstStat*>({brk}), 1u);
        cases.push_back({"error nodes", statError, {statError, exprError, salvaged, brk}, false});
    }
    {
        // repeat body until condition: the body first.
        AstStatExpr* stat = statement(global("s"));
        AstStatBlock* body = block({stat});
        AstExprGlobal* condition = global("c");
        // The constructor takes the condition before the body while the walk goes the other way
        // round, so a visitor that followed the parameter order would fail this case.
        AstStatRepeat* repeat = allocator.alloc<AstStatRepeat>(at(0), condition, body, true);
        cases.push_back({"repeat", repeat, {repeat, body, stat, stat->expr, condition}, false});

        AstExprGlobal* whileCondition = global("w");
        // Reuses the body of the repeat loop. Here the condition comes first, which makes the two
        // loop kinds direct opposites.
        AstStatWhile* loop = allocator.alloc<AstStatWhile>(at(0), whileCondition, body, true, at(0));
        cases.push_back({"while", loop, {loop, whileCondition, body, stat, stat->expr}, false});
    }
    {
        // if a then elseif b then else end: a chain through elseBody.
        AstExprGlobal* a = global("a");
        AstExprGlobal* b = global("b");
        AstStatBlock* first = block({});
        AstStatBlock* second = block({});
        AstStatBlock* last = block({});
        // An elseif is an if statement placed in the else slot of the outer one, not wrapped in a
        // block, so no extra block appears between first and inner.
        AstStatIf* inner = allocator.alloc<AstStatIf>(at(1), b, second, last, at(1), at(2));
        AstStatIf* outer = allocator.alloc<AstStatIf>(at(0), a, first, inner, at(0), at(1));
        cases.push_back({"if chain", outer, {outer, a, first, inner, b, second, last}, false});

        // A null else branch must be left out of the walk and not offered to the visitor as a null
        // node.
        AstStatIf* alone = allocator.alloc<AstStatIf>(at(0), a, first, nullptr, at(0), std::nullopt);
        cases.push_back({"if without else", alone, {alone, a, first}, false});
    }
    {
        // local x: T, y = 1, 2: annotations before values.
        AstTypeReference* annotation = typeRef("T");
        AstExprConstantNumber* one = number(1);
        AstExprConstantNumber* two = number(2);
        // The local without annotation comes first in the list and adds nothing, so the annotation
        // of the second local directly follows the statement.
        AstStatLocal* decl = allocator.alloc<AstStatLocal>(at(0), array({local("y"), local("x", annotation)}), array<AstExpr*>({one, two}), at(0));
        cases.push_back({"local", decl, {decl, annotation, one, two}, false});
    }
    {
        AstTypeReference* annotation = typeRef("T");
        AstExprConstantNumber* from = number(1);
        AstExprConstantNumber* to = number(2);
        AstExprConstantNumber* step = number(3);
        AstStatBlock* body = block({});
        // The annotation of the loop variable comes before the bounds, and the body comes last
        // even when a step is given.
        AstStatFor* loop = allocator.alloc<AstStatFor>(at(0), local("i", annotation), from, to, step, body, true, at(0));
        cases.push_back({"numeric for", loop, {loop, annotation, from, to, step, body}, false});

        // Without a step the pointer is null and the walk goes from the upper bound straight to
        // the body.
        AstStatFor* noStep = allocator.alloc<AstStatFor>(at(0), local("i"), from, to, nullptr, body, true, at(0));
        cases.push_back({"numeric for without step", noStep, {noStep, from, to, body}, false});

        AstExprGlobal* iterator = global("pairs");
        // Of the two loop variables only k has an annotation, so a single type is listed ahead of
        // the iterator expression.
        AstStatForIn* forIn = allocator.alloc<AstStatForIn>(
            at(0), array({local("k", annotation), local("v")}), array<AstExpr*>({iterator}), body, true, at(0), true, at(0));
        cases.push_back({"generic for", forIn, {forIn, annotation, iterator, body}, false});
    }
    {
        AstExprGlobal* target = global("a");
        AstExprGlobal* other = global("b");
        AstExprConstantNumber* one = number(1);
        AstExprConstantNumber* two = number(2);
        // All targets come before all values. For a, b = 1, 2 the order is a, b, 1, 2 and not a,
        // 1, b, 2.
        AstStatAssign* assign = allocator.alloc<AstStatAssign>(at(0), array<AstExpr*>({target, other}), array<AstExpr*>({one, two}));
        cases.push_back({"assignment", assign, {assign, target, other, one, two}, false});

        AstStatCompoundAssign* compound = allocator.alloc<AstStatCompoundAssign>(at(0), AstExprBinary::Add, target, one);
        cases.push_back({"compound assignment", compound, {compound, target, one}, false});

        AstExprConstantNumber* value = number(3);
        AstStatReturn* ret = allocator.alloc<AstStatReturn>(at(0), array<AstExpr*>({target, value}));
        cases.push_back({"return", ret, {ret, target, value}, false});
    }
    {
        AstStatBlock* body = block({});
        AstExprFunction* func = function(body);
        AstExprGlobal* name = global("f");
        // Here the name is an expression and thus a child. In the local function below it is a
        // local, and in the type function a plain name, so those two list nothing between the
        // statement and the function.
        AstStatFunction* named = allocator.alloc<AstStatFunction>(at(0), name, func);
        cases.push_back({"function statement", named, {named, name, func, body}, false});

        AstStatLocalFunction* localFunction = allocator.alloc<AstStatLocalFunction>(at(0), local("f"), func);
        cases.push_back({"local function", localFunction, {localFunction, func, body}, false});

        AstStatTypeFunction* typeFunction = allocator.alloc<AstStatTypeFunction>(at(0), AstName("t"), at(0), func, false, false);
        cases.push_back({"type function", typeFunction, {typeFunction, func, body}, false});
    }
    {
        // A property without annotation contributes nothing; an annotated one its type; a method its function.
        AstStatBlock* body = block({});
        AstExprFunction* method = function(body);
        AstTypeReference* annotation = typeRef("T");
        // Properties and methods are mixed in one array and are visited in array order. The method
        // and its body therefore precede the annotation of the property that follows.
        AstArray<AstClassMember> members = array<AstClassMember>({
            AstClassProperty{at(1), AstName("bare"), at(1), std::nullopt, nullptr},
            AstClassMethod{std::nullopt, at(2), AstName("m"), at(2), method},
            AstClassProperty{at(3), AstName("typed"), at(3), at(3), annotation},
        });
        AstStatClass* cls = allocator.alloc<AstStatClass>(at(0), local("C"), members, false);
        cases.push_back({"class", cls, {cls, method, body, annotation}, false});
    }
    {
        // type A<T = D, U... = P> = X
        AstTypeReference* defaultType = typeRef("D");
        AstGenericType* generic = allocator.alloc<AstGenericType>(at(0), AstName("T"), defaultType);
        AstTypePackExplicit* defaultPack = pack({});
        AstGenericTypePack* genericPack = allocator.alloc<AstGenericTypePack>(at(0), AstName("U"), defaultPack);
        AstTypeReference* aliased = typeRef("X");
        // Each generic is followed at once by its own default, before the next generic. The
        // defaults are reached although types are not entered, because the generics themselves
        // belong to a family that the recorder always enters.
        AstStatTypeAlias* alias =
            allocator.alloc<AstStatTypeAlias>(at(0), AstName("A"), at(0), array({generic}), array({genericPack}), aliased, false);
        cases.push_back({"type alias", alias, {alias, generic, defaultType, genericPack, defaultPack, aliased}, false});

        // Walking a generic on its own, with no default, must stop at that one node.
        AstGenericType* bare = allocator.alloc<AstGenericType>(at(0), AstName("T"));
        cases.push_back({"generic without default", bare, {bare}, true});
    }
    {
        AstTypeReference* declared = typeRef("T");
        AstStatDeclareGlobal* global = allocator.alloc<AstStatDeclareGlobal>(at(0), AstName("g"), at(0), declared);
        cases.push_back({"declared global", global, {global, declared}, false});

        AstTypeReference* param = typeRef("P");
        AstTypePackVariadic* tail = allocator.alloc<AstTypePackVariadic>(at(0), typeRef("V"));
        AstTypePackExplicit* returns = pack({});
        // Parameter types come first, then the variadic tail, then the return pack. V is missing
        // because it sits inside the tail, which is recorded but not entered.
        AstStatDeclareFunction* declaredFunction = allocator.alloc<AstStatDeclareFunction>(at(0), AstName("f"), at(0), AstArray<AstGenericType*>{},
            AstArray<AstGenericTypePack*>{}, AstTypeList{array<AstType*>({param}), tail}, AstArray<AstArgumentName>{}, true, at(0), returns);
        cases.push_back({"declared function", declaredFunction, {declaredFunction, param, tail, returns}, false});

        // The indexer of a declared extern type is not a child.
        AstTypeReference* propType = typeRef("Q");
        // Its key and value types would be recorded if they were offered, so their absence from
        // the expected list shows that the indexer is passed over.
        AstTableIndexer* indexer =
            allocator.alloc<AstTableIndexer>(AstTableIndexer{typeRef("K"), typeRef("V"), at(0), AstTableAccess::ReadWrite, std::nullopt});
        // Only the name and the type are set; the walk depends on nothing but the type.
        AstDeclaredExternTypeProperty prop;
        prop.name = AstName("p");
        prop.ty = propType;
        AstStatDeclareExternType* extern_ = allocator.alloc<AstStatDeclareExternType>(at(0), AstName("E"), std::nullopt, array({prop}), indexer);
        cases.push_back({"declared extern type", extern_, {extern_, propType}, true});
    }
    {
        // Attribute arguments are not children.
        AstAttr* attr = attribute(AstAttr::Deprecated, {global("x")});
        cases.push_back({"attribute", attr, {attr}, true});
    }

    for (const WalkCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Compares addresses, order and length at once: a child that is missing, repeated or
        // offered too many fails the case just as a swapped pair does.
        EXPECT_EQ(walk(c.root, c.enterTypes), c.expected);
    }
}

// The cases here are rooted at types and packs, where the recorder has to be told to enter them;
// otherwise each walk would end at its root.
TEST_F(AstTest, TypeChildrenAreVisitedWhenTypesAreEntered)
{
    std::vector<WalkCase> cases;

    {
        // (A, ...V) -> R
        AstTypeReference* a = typeRef("A");
        AstTypePackVariadic* tail = allocator.alloc<AstTypePackVariadic>(at(0), typeRef("V"));
        AstTypeReference* r = typeRef("R");
        AstTypePackExplicit* returns = pack({r});
        AstTypeFunction* fn = allocator.alloc<AstTypeFunction>(at(0), AstArray<AstGenericType*>{}, AstArray<AstGenericTypePack*>{},
            AstTypeList{array<AstType*>({a}), tail}, AstArray<std::optional<AstArgumentName>>{}, returns);
        // The type inside the variadic tail follows the tail directly, before the return pack is
        // visited, since every child is finished before its next sibling.
        cases.push_back({"function type", fn, {fn, a, tail, tail->variadicType, returns, r}, true});
        // The same root with types not entered: the root is recorded, and everything below it
        // stays unseen.
        cases.push_back({"function type, not entered", fn, {fn}, false});
    }
    {
        // {x: X, y: Y, [K]: V}
        AstTypeReference* x = typeRef("X");
        AstTypeReference* y = typeRef("Y");
        AstTypeReference* k = typeRef("K");
        AstTypeReference* v = typeRef("V");
        AstTableIndexer* indexer = allocator.alloc<AstTableIndexer>(AstTableIndexer{k, v, at(0), AstTableAccess::Read, at(0)});
        // Property types come in the order of the array, and the key and value types of the
        // indexer follow after the last property. The property names are not nodes and leave no
        // trace in the list.
        AstTypeTable* t = allocator.alloc<AstTypeTable>(at(0),
            array({AstTableProp{AstName("x"), at(0), x, AstTableAccess::ReadWrite, std::nullopt},
                AstTableProp{AstName("y"), at(0), y, AstTableAccess::ReadWrite, std::nullopt}}),
            indexer);
        cases.push_back({"table type", t, {t, x, y, k, v}, true});

        // Leaves out the indexer argument, and the walk must then end after the properties.
        AstTypeTable* plain =
            allocator.alloc<AstTypeTable>(at(0), array({AstTableProp{AstName("x"), at(0), x, AstTableAccess::ReadWrite, std::nullopt}}));
        cases.push_back({"table type without indexer", plain, {plain, x}, true});
    }
    {
        // M.Name<A, P...>
        AstTypeReference* a = typeRef("A");
        AstTypePackGeneric* p = allocator.alloc<AstTypePackGeneric>(at(0), AstName("P"));
        // The prefix and the name are stored as names, so the parameters are the only children:
        // for the first its type, for the second its pack.
        AstTypeReference* ref = allocator.alloc<AstTypeReference>(
            at(0), AstName("M"), AstName("Name"), at(0), at(0), true, array({AstTypeOrPack{a, nullptr}, AstTypeOrPack{nullptr, p}}));
        cases.push_back({"reference parameters", ref, {ref, a, p}, true});
    }
    {
        AstTypeReference* a = typeRef("A");
        AstTypeOptional* optional = allocator.alloc<AstTypeOptional>(at(0));
        AstTypeUnion* u = allocator.alloc<AstTypeUnion>(at(0), array<AstType*>({a, optional}));
        AstTypeSingletonBool* t = allocator.alloc<AstTypeSingletonBool>(at(0), true);
        AstTypeSingletonString* s = allocator.alloc<AstTypeSingletonString>(at(0), text("s"));
        // The union is the first member, so the walk goes error, group, intersection, union, then
        // a and optional inside the union, and only after that the two singletons t and s.
        AstTypeIntersection* i = allocator.alloc<AstTypeIntersection>(at(0), array<AstType*>({u, t, s}));
        AstTypeGroup* group = allocator.alloc<AstTypeGroup>(at(0), i);
        AstTypeError* error = allocator.alloc<AstTypeError>(at(0), array<AstType*>({group}), false, 0u);
        cases.push_back({"composite types", error, {error, group, i, u, a, optional, t, s}, true});
    }
    {
        AstTypeReference* a = typeRef("A");
        AstTypePackGeneric* tail = allocator.alloc<AstTypePackGeneric>(at(0), AstName("T"));
        // The tail of a pack comes after its listed types, which matches the order in the source
        // form.
        AstTypePackExplicit* list = pack({a}, tail);
        cases.push_back({"explicit pack", list, {list, a, tail}, true});
    }
    {
        // typeof(f(x)) holds an expression, reached only through the entered type.
        AstExprGlobal* f = global("f");
        AstExprGlobal* x = global("x");
        AstExprCall* call = allocator.alloc<AstExprCall>(at(0), f, array<AstExpr*>({x}), false, AstArray<AstTypeOrPack>{}, at(0));
        AstTypeTypeof* typeOf = allocator.alloc<AstTypeTypeof>(at(0), call);
        // Once the type is entered, the call below it is an ordinary expression, so f and x are
        // reached through the node overload and not through the setting for types.
        cases.push_back({"typeof", typeOf, {typeOf, call, f, x}, true});
    }

    for (const WalkCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(walk(c.root, c.enterTypes), c.expected);
    }
}

// A walker that cares about expressions only sees every expression of the chunk, also in
// function bodies and cast operands, but nothing inside annotations.
TEST_F(AstTest, ExpressionWalkerDoesNotEnterAnnotations)
{
    // Overrides the expression overload alone. Statements keep the inherited answer true, which
    // carries the walk through blocks and returns, and types keep the inherited false, which
    // closes annotations.
    struct ExpressionRecorder : AstVisitor
    {
        using AstVisitor::visit;

        bool visit(AstExpr* node) override
        {
            seen.push_back(node);
            return true;
        }

        std::vector<AstNode*> seen;
    };

    AstExprGlobal* hidden = global("hidden");
    // Used twice, as the target type of the cast and as the annotation of the local f, so one walk
    // tests two places where hidden could leak into the result.
    AstTypeTypeof* annotation = allocator.alloc<AstTypeTypeof>(at(0), hidden);
    AstExprGlobal* operand = global("operand");
    AstExprTypeAssertion* cast = allocator.alloc<AstExprTypeAssertion>(at(0), operand, annotation);
    AstStatReturn* ret = allocator.alloc<AstStatReturn>(at(0), array<AstExpr*>({cast}));
    AstExprFunction* func = function(block({ret}), {local("p", allocator.alloc<AstTypeTypeof>(at(0), global("alsoHidden")))});
    AstStatLocal* decl = allocator.alloc<AstStatLocal>(at(0), array({local("f", annotation)}), array<AstExpr*>({func}), at(0));
    AstStatBlock* chunk = block({decl});

    ExpressionRecorder recorder;
    chunk->visit(&recorder);
    // The path is chunk, decl, func, body block, return, cast, operand; only expressions are
    // recorded. Both names inside typeof must be missing, as must the type nodes that hold them.
    EXPECT_EQ(recorder.seen, (std::vector<AstNode*>{func, cast, operand}));
}

TEST_F(AstTest, ReturningFalseSkipsTheChildren)
{
    // Shows that an overload for one concrete class takes precedence over the general one, while
    // all other nodes still go to the recorder underneath.
    struct SkipFunctions : Recorder
    {
        using Recorder::visit;

        bool visit(AstExprFunction* node) override
        {
            // Has to record the node itself, because this override replaces the forwarding that
            // would have led to the node overload.
            seen.push_back(node);
            return false;
        }
    };

    // Holds a block, a statement and an expression, all of which must be missing from the result
    // when the function is not entered.
    AstExprFunction* func = function(block({statement(global("inner"))}));
    AstExprGlobal* after = global("after");
    AstStatBlock* chunk = block({statement(func), statement(after)});

    SkipFunctions recorder;
    chunk->visit(&recorder);
    // The five are the chunk, the first statement, func, the second statement and after. The check
    // ends the test on another count, because the lines below index up to 4.
    ASSERT_EQ(recorder.seen.size(), 5u);
    EXPECT_EQ(recorder.seen[2], func);
    EXPECT_EQ(recorder.seen[4], after);
}

// Many parameters share a type, so a swapped pair would still compile. Each location therefore has
// its own line and each array its own element, and every field is compared with the one value
// meant for it.
TEST_F(AstTest, ReorderedConstructorArgumentsLandInTheirFields)
{
    AstAttr* native = attribute(AstAttr::Native);
    AstGenericType* generic = allocator.alloc<AstGenericType>(at(0), AstName("T"));
    AstGenericTypePack* genericPack = allocator.alloc<AstGenericTypePack>(at(0), AstName("U"));
    AstLocal* self = local("self");
    AstLocal* arg = local("a");
    AstStatBlock* body = block({});
    AstTypePackExplicit* returns = pack({});
    AstTypePackVariadic* varargs = allocator.alloc<AstTypePackVariadic>(at(0), typeRef("V"));
    AstName debugName("dbg");

    AstExprFunction func(
        at(1), array({native}), array({generic}), array({genericPack}), self, array({arg}), true, at(2), body, 3, debugName, returns, varargs, at(4));
    EXPECT_EQ(func.location, at(1));
    EXPECT_EQ(func.attributes[0], native);
    EXPECT_EQ(func.generics[0], generic);
    EXPECT_EQ(func.genericPacks[0], genericPack);
    EXPECT_EQ(func.self, self);
    EXPECT_EQ(func.args[0], arg);
    EXPECT_TRUE(func.vararg);
    EXPECT_EQ(func.varargLocation, at(2));
    EXPECT_EQ(func.body, body);
    EXPECT_EQ(func.functionDepth, 3u);
    EXPECT_EQ(func.debugName, debugName);
    EXPECT_EQ(func.returnAnnotation, returns);
    EXPECT_EQ(func.varargAnnotation, varargs);
    EXPECT_EQ(func.argLocation, at(4));

    // Leaves out the trailing arguments: both annotations must become null and the argument
    // location must stay unset.
    AstExprFunction bare(at(0), {}, {}, {}, nullptr, {}, false, at(0), body, 0, AstName());
    EXPECT_EQ(bare.returnAnnotation, nullptr);
    EXPECT_EQ(bare.varargAnnotation, nullptr);
    EXPECT_FALSE(bare.argLocation);

    AstLocal* prefixLocal = local("M");
    AstArray<AstTypeOrPack> parameters = array({AstTypeOrPack{typeRef("A"), nullptr}});
    AstTypeReference ref(at(0), AstName("M"), AstName("N"), at(1), at(2), true, parameters, prefixLocal);
    EXPECT_EQ(ref.prefix, AstName("M"));
    EXPECT_EQ(ref.name, AstName("N"));
    EXPECT_EQ(ref.prefixLocation, at(1));
    EXPECT_EQ(ref.nameLocation, at(2));
    EXPECT_TRUE(ref.hasParameterList);
    // Comparing the data pointers shows that the node refers to the storage of the caller and does
    // not copy the elements, so that storage has to live as long as the node.
    EXPECT_EQ(ref.parameters.data, parameters.data);
    EXPECT_EQ(ref.prefixLocal, prefixLocal);

    // The short form must leave the prefix, the parameters and the prefix local empty, and must
    // also clear the flag for a parameter list.
    AstTypeReference plain(at(0), std::nullopt, AstName("number"), std::nullopt, at(0));
    EXPECT_FALSE(plain.prefix);
    EXPECT_FALSE(plain.hasParameterList);
    EXPECT_EQ(plain.parameters.size, 0u);
    EXPECT_EQ(plain.prefixLocal, nullptr);

    AstExprGlobal* callee = global("f");
    AstArray<AstExpr*> args = array<AstExpr*>({global("x")});
    AstArray<AstTypeOrPack> typeArguments = array({AstTypeOrPack{typeRef("T"), nullptr}});
    // Both arrays are compared by address below. Their element types differ, but the two locations
    // do not, so at(5) is kept apart from at(0).
    AstExprCall call(at(0), callee, args, true, typeArguments, at(5));
    EXPECT_EQ(call.func, callee);
    EXPECT_EQ(call.args.data, args.data);
    EXPECT_TRUE(call.self);
    EXPECT_EQ(call.typeArguments.data, typeArguments.data);
    EXPECT_EQ(call.argLocation, at(5));

    // Sets isConst but neither isExported nor the location of the local keyword, so these two must
    // show their defaults.
    AstStatLocal decl(at(0), {}, {}, at(6), true);
    EXPECT_TRUE(decl.isConst);
    EXPECT_EQ(decl.equalsSignLocation, at(6));
    EXPECT_FALSE(decl.isExported);
    EXPECT_FALSE(decl.localKeywordLocation);

    // Function depth 2 and loop depth 1 are adjacent parameters; their different values reveal a
    // swap.
    AstLocal created(AstName("x"), at(7), self, 2, 1, true, nullptr);
    EXPECT_EQ(created.shadow, self);
    EXPECT_EQ(created.functionDepth, 2u);
    EXPECT_EQ(created.loopDepth, 1u);
    EXPECT_TRUE(created.isConst);
    EXPECT_FALSE(created.isExported);
}

TEST_F(AstTest, ConstructorsWithoutOptionalPartsStoreEmptyOnes)
{
    AstStatLocalFunction plainFunction(at(0), local("f"), nullptr);
    EXPECT_FALSE(plainFunction.isConst);
    EXPECT_EQ(plainFunction.constKeywordBegin, Position(4294967295u, 4294967295u));

    // Without further arguments a block counts as closed by its end.
    AstStatBlock blockWithEnd(at(0), {});
    EXPECT_TRUE(blockWithEnd.hasEnd);

    // An attribute built without a name holds a null text pointer, so code that reads the name has
    // to check for that first.
    AstAttr unnamed(at(0), AstAttr::Checked, {});
    EXPECT_EQ(unnamed.name.value, nullptr);
    AstAttr named(at(0), AstAttr::Unknown, {}, AstName("custom"));
    EXPECT_EQ(named.name, AstName("custom"));

    AstAttr* checked = attribute(AstAttr::Checked);
    // Two constructor forms that differ by one argument: the attribute array comes right after the
    // location. With so many empty braces in the call, the number of arguments decides which form
    // is chosen.
    AstTypeFunction withoutAttributes(at(0), {}, {}, AstTypeList{}, {}, nullptr);
    AstTypeFunction withAttributes(at(0), array({checked}), {}, {}, AstTypeList{}, {}, nullptr);
    EXPECT_EQ(withoutAttributes.attributes.size, 0u);
    EXPECT_EQ(withAttributes.attributes[0], checked);

    AstStatDeclareFunction declaredWithout(at(0), AstName("f"), at(0), {}, {}, AstTypeList{}, {}, false, at(0), nullptr);
    // The attribute array moves the name and its location one place back; at(1) shows that the
    // name location still reaches its own field and not that of the node.
    AstStatDeclareFunction declaredWith(at(0), array({checked}), AstName("f"), at(1), {}, {}, AstTypeList{}, {}, false, at(0), nullptr);
    EXPECT_EQ(declaredWithout.attributes.size, 0u);
    EXPECT_EQ(declaredWith.attributes[0], checked);
    EXPECT_EQ(declaredWith.nameLocation, at(1));
}

TEST_F(AstTest, AttributeQueriesFindTheFirstOfAType)
{
    AstAttr* firstNative = attribute(AstAttr::Native);
    AstAttr* secondNative = attribute(AstAttr::Native);
    AstAttr* checked = attribute(AstAttr::Checked);

    // Two attributes of the same type make the result of the search visible: the pointer
    // comparison below accepts the first one and would reject the second.
    AstExprFunction* onlyNative = function(block({}), {}, nullptr, nullptr, {firstNative, secondNative});
    EXPECT_TRUE(onlyNative->hasNativeAttribute());
    EXPECT_EQ(onlyNative->getAttribute(AstAttr::Native), firstNative);
    EXPECT_FALSE(onlyNative->hasAttribute(AstAttr::Checked));
    EXPECT_EQ(onlyNative->getAttribute(AstAttr::Checked), nullptr);
    EXPECT_FALSE(function(block({}))->hasNativeAttribute());

    // Having some attribute is not enough: isCheckedFunction has to look for Checked in
    // particular, and this list contains only Native.
    AstTypeFunction nativeType(at(0), array({firstNative}), {}, {}, AstTypeList{}, {}, nullptr);
    EXPECT_FALSE(nativeType.isCheckedFunction());
    EXPECT_TRUE(nativeType.hasAttribute(AstAttr::Native));

    // Checked stands second, so a search that looked at the first entry alone would miss it.
    AstTypeFunction checkedType(at(0), array({firstNative, checked}), {}, {}, AstTypeList{}, {}, nullptr);
    EXPECT_TRUE(checkedType.isCheckedFunction());
    EXPECT_EQ(checkedType.getAttribute(AstAttr::Checked), checked);

    // Built without attributes, so the query runs over an empty list and must answer false.
    AstStatDeclareFunction declared(at(0), AstName("f"), at(0), {}, {}, AstTypeList{}, {}, false, at(0), nullptr);
    EXPECT_FALSE(declared.isCheckedFunction());
    AstStatDeclareFunction declaredChecked(at(0), array({checked}), AstName("f"), at(0), {}, {}, AstTypeList{}, {}, false, at(0), nullptr);
    EXPECT_TRUE(declaredChecked.isCheckedFunction());
    EXPECT_EQ(declaredChecked.getAttribute(AstAttr::Checked), checked);
    EXPECT_FALSE(declaredChecked.hasAttribute(AstAttr::DebugNoinline));
}

// The expected rules: the attribute type decides whether anything is reported at all, and the
// texts come from the first argument, if that is a table, through its record items named use and
// reason.
TEST_F(AstTest, DeprecatedInfoReadsUseAndReasonRecords)
{
    struct Case
    {
        const char* name;
        AstAttr::Type type;
        std::vector<AstExpr*> args;
        bool deprecated;
        // An unset value means that no text was given, which stays distinct from a text that is
        // empty.
        std::optional<std::string> use;
        std::optional<std::string> reason;
    };

    // Holds reason before use, so the result cannot depend on the order of the records. It also
    // serves as the second argument and as the argument of another attribute type, where it must
    // be ignored.
    AstExprTable* both = table({recordItem("reason", string("y")), recordItem("use", string("x"))});
    // With two records named use, the first settles the matter: its value is a number, so no text
    // is reported, and the string in the second is not used as a replacement.
    std::vector<Case> cases = {
        {"no arguments", AstAttr::Deprecated, {}, true, std::nullopt, std::nullopt},
        {"argument not a table", AstAttr::Deprecated, {string("x")}, true, std::nullopt, std::nullopt},
        {"empty table", AstAttr::Deprecated, {table({})}, true, std::nullopt, std::nullopt},
        {"both, either order", AstAttr::Deprecated, {both}, true, "x", "y"},
        {"positional string is no record", AstAttr::Deprecated, {table({listItem(string("use"))})}, true, std::nullopt, std::nullopt},
        {"first use is not a string", AstAttr::Deprecated, {table({recordItem("use", number(1)), recordItem("use", string("x"))})}, true,
            std::nullopt, std::nullopt},
        {"reason only", AstAttr::Deprecated, {table({recordItem("reason", string("why"))})}, true, std::nullopt, "why"},
        {"bracketed key is ignored", AstAttr::Deprecated, {table({generalItem(string("use"), string("x"))})}, true, std::nullopt, std::nullopt},
        {"only the first argument counts", AstAttr::Deprecated, {table({}), both}, true, std::nullopt, std::nullopt},
        {"not deprecated", AstAttr::Native, {both}, false, std::nullopt, std::nullopt},
    };

    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        AstArray<AstExpr*> args;
        args.size = c.args.size();
        // The array wants a pointer to mutable elements while the case is const. It borrows the
        // storage of the vector, which outlives the attribute built from it, so nothing is copied
        // into the arena.
        args.data = const_cast<AstExpr**>(c.args.data());

        AstAttr::DeprecatedInfo info = AstAttr(at(0), c.type, args).deprecatedInfo();
        EXPECT_EQ(info.deprecated, c.deprecated);
        EXPECT_EQ(info.use, c.use);
        EXPECT_EQ(info.reason, c.reason);
    }

    // The texts are the string's bytes, embedded zeros included.
    AstExprConstantString* withZero = string("ab");
    // Replaces the b in the arena copy and leaves the size at 2, giving the bytes a and zero.
    withZero->value.data[1] = '\0';
    AstAttr::DeprecatedInfo info = attribute(AstAttr::Deprecated, {table({recordItem("use", withZero)})})->deprecatedInfo();
    // The length is passed explicitly because a std::string made from the literal alone would stop
    // at the zero and hold just one character.
    EXPECT_EQ(info.use, std::string("a\0", 2));
}

TEST_F(AstTest, GetRecordMatchesRecordKeysOnly)
{
    AstExprConstantNumber* x = number(1);
    AstExprConstantNumber* second = number(2);
    // One item of each kind and a repeated record name, so a lookup has to tell items apart by
    // kind and choose between duplicates.
    AstExprTable* t = table({listItem(string("use")), generalItem(string("g"), number(0)), recordItem("x", x), recordItem("x", second)});

    // With two records named x the first is returned: the node with value 1, compared by address.
    EXPECT_EQ(t->getRecord("x"), std::optional<AstExpr*>(x));
    // The text occurs in the table, but as the value of a positional item, and g below it occurs
    // as a bracketed key. Neither counts as a record name.
    EXPECT_EQ(t->getRecord("use"), std::nullopt);
    EXPECT_EQ(t->getRecord("g"), std::nullopt);
    // Begins with the existing key x and is longer, so a comparison that ignored the length could
    // take the two for equal.
    EXPECT_EQ(t->getRecord("xx"), std::nullopt);
    EXPECT_EQ(table({})->getRecord("x"), std::nullopt);

    // A key without storage is the empty text, not a null dereference.
    AstExprConstantString* storageless = allocator.alloc<AstExprConstantString>(at(0), AstArray<char>{}, AstExprConstantString::Unquoted);
    AstExprTable* withStorageless = table({{AstExprTable::Item::Record, storageless, x}});
    // The key has size 0 and a null data pointer. It must differ from x and equal the empty text,
    // so the length has to be part of the comparison.
    EXPECT_EQ(withStorageless->getRecord("x"), std::nullopt);
    EXPECT_EQ(withStorageless->getRecord(""), std::optional<AstExpr*>(x));
}

TEST_F(AstTest, ExpressionClassQueries)
{
    struct Case
    {
        const char* name;
        AstExpr* expr;
        bool lvalue;
        bool constantLiteral;
    };

    // The two properties exclude each other, and some expressions have neither. A global in
    // parentheses loses its lvalue status, and an integer constant does not count as a constant
    // literal although a number does.
    std::vector<Case> cases = {
        {"local", allocator.alloc<AstExprLocal>(at(0), local("l"), false), true, false},
        {"global", global("g"), true, false},
        {"index name", allocator.alloc<AstExprIndexName>(at(0), global("t"), AstName("k"), at(0), Position(), '.'), true, false},
        {"index expr", allocator.alloc<AstExprIndexExpr>(at(0), global("t"), number(1)), true, false},
        {"nil", allocator.alloc<AstExprConstantNil>(at(0)), false, true},
        {"bool", allocator.alloc<AstExprConstantBool>(at(0), false), false, true},
        {"number", number(1), false, true},
        {"string", string("s"), false, true},
        {"integer", allocator.alloc<AstExprConstantInteger>(at(0), 1), false, false},
        {"group", allocator.alloc<AstExprGroup>(at(0), global("g")), false, false},
        {"varargs", allocator.alloc<AstExprVarargs>(at(0)), false, false},
        {"table", table({}), false, false},
    };

    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(isLValue(c.expr), c.lvalue);
        EXPECT_EQ(isConstantLiteral(c.expr), c.constantLiteral);
    }
}

// A table is literal when each of its items is positional or named and each value is a constant
// literal or again a literal table. An empty table meets this with no items to check.
TEST_F(AstTest, LiteralTables)
{
    struct Case
    {
        const char* name;
        AstExpr* expr;
        bool literal;
    };

    // Used at two depths, once directly and once inside a further table, so the check has to
    // recurse more than one level.
    AstExprTable* nested = table({listItem(number(1)), recordItem("s", string("s"))});
    // A bracketed key rules a table out even when key and value are both constants. The integer
    // case agrees with isConstantLiteral, which rejects integers as well.
    std::vector<Case> cases = {
        {"empty", table({}), true},
        {"constants, positional and named",
            table({listItem(number(1)), listItem(string("a")), recordItem("b", allocator.alloc<AstExprConstantBool>(at(0), true)),
                recordItem("n", allocator.alloc<AstExprConstantNil>(at(0)))}),
            true},
        {"nested tables", table({listItem(nested), recordItem("inner", table({listItem(nested)}))}), true},
        {"bracketed key", table({listItem(number(1)), generalItem(string("k"), number(2))}), false},
        {"call value",
            table({listItem(allocator.alloc<AstExprCall>(at(0), global("f"), AstArray<AstExpr*>{}, false, AstArray<AstTypeOrPack>{}, at(0)))}),
            false},
        {"variable value", table({recordItem("v", global("v"))}), false},
        {"non-literal deep inside", table({listItem(table({listItem(global("v"))}))}), false},
        {"integer value", table({listItem(allocator.alloc<AstExprConstantInteger>(at(0), 1))}), false},
        {"not a table", number(1), false},
    };

    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(isLiteralTable(c.expr), c.literal);
    }
}

TEST_F(AstTest, GetIdentifierNamesGlobalsAndLocalsOnly)
{
    AstLocal* l = local("loc");
    AstExprGlobal* g = global("g");
    EXPECT_EQ(getIdentifier(g), g->name);
    // The last argument differs from the false used for locals elsewhere in these tests, and the
    // name must come out the same regardless.
    EXPECT_EQ(getIdentifier(allocator.alloc<AstExprLocal>(at(0), l, true)), l->name);
    // An index expression contains a name too, k, but it names a field and not a variable, so the
    // answer is the empty name.
    EXPECT_EQ(getIdentifier(allocator.alloc<AstExprIndexName>(at(0), global("t"), AstName("k"), at(0), Position(), '.')), AstName());
    // A null expression is accepted and gives the empty name, so callers need no check of their
    // own.
    EXPECT_EQ(getIdentifier(nullptr), AstName());
}

TEST_F(AstTest, TypeListLocation)
{
    // The three pieces cover columns 2 to 3, 5 to 6 and 8 to 12 of one line, so each boundary in
    // the results points to the piece it came from.
    AstTypeReference* first = allocator.alloc<AstTypeReference>(at(1, 2, 3), std::nullopt, AstName("A"), std::nullopt, at(1, 2, 3));
    AstTypeReference* last = allocator.alloc<AstTypeReference>(at(1, 5, 6), std::nullopt, AstName("B"), std::nullopt, at(1, 5, 6));
    AstTypePackGeneric* tail = allocator.alloc<AstTypePackGeneric>(Location(Position(1, 8), Position(1, 12)), AstName("T"));

    struct Case
    {
        const char* name;
        AstTypeList list;
        Location expected;
    };

    // The start comes from the first type and the end from the tail, or from the last type if
    // there is no tail. Without types nothing sets the start, so a tail alone yields a range from
    // 0:0 to 1:12, and an empty list stays at 0:0.
    std::vector<Case> cases = {
        {"types", {array<AstType*>({first, last}), nullptr}, Location(Position(1, 2), Position(1, 6))},
        {"types and tail", {array<AstType*>({first, last}), tail}, Location(Position(1, 2), Position(1, 12))},
        {"tail only", {AstArray<AstType*>{}, tail}, Location(Position(0, 0), Position(1, 12))},
        {"nothing", {AstArray<AstType*>{}, nullptr}, Location(Position(0, 0), Position(0, 0))},
    };

    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(getLocation(c.list), c.expected);
    }
}

TEST_F(AstTest, OperatorTexts)
{
    // The position in the array is the numeric value of the operator, so the list fixes the order
    // of the enumerators along with their texts: 0 is not, 1 is -, 2 is #.
    const char* unary[] = {"not", "-", "#"};
    for (int op = 0; op < 3; ++op)
        EXPECT_EQ(toString(AstExprUnary::Op(op)), unary[op]) << op;
    // One past the last operator: a value outside the enumeration must give an empty text.
    EXPECT_EQ(toString(AstExprUnary::Op(3)), "");

    // Sixteen operators with the values 0 to 15; for example 4 must give // and 8 must give ~=.
    // Inserting an enumerator in the middle would shift all texts after it and fail here.
    const char* binary[] = {"+", "-", "*", "/", "//", "%", "^", "..", "~=", "==", "<", "<=", ">", ">=", "and", "or"};
    for (int op = 0; op < 16; ++op)
        EXPECT_EQ(toString(AstExprBinary::Op(op)), binary[op]) << op;
    EXPECT_EQ(toString(AstExprBinary::Op(16)), "");
}

TEST_F(AstTest, QuotedStrings)
{
    EXPECT_TRUE(string("s", AstExprConstantString::QuotedSimple)->isQuoted());
    EXPECT_TRUE(string("s", AstExprConstantString::QuotedRaw)->isQuoted());
    EXPECT_FALSE(string("s", AstExprConstantString::Unquoted)->isQuoted());
    // The remaining style is given by its number 1, and like Unquoted it must not count as quoted.
    // The test thus rules out a check that merely compares against Unquoted.
    EXPECT_FALSE(string("s", AstExprConstantString::QuoteStyle(1))->isQuoted());
}

} // namespace
