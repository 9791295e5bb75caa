/*
 * Checks the array and hash sizes the compiler predicts for table constructors from the stores
 * that come after them. PredictedShapes parses a source, runs predictTableShapes over the tree and
 * collects the constructors in visiting order, so a test asks for a shape by the position of its
 * constructor. The last test goes through compileMain instead and reads the sizes from the emitted
 * NEWTABLE.
 */
#include "../../compiler/src/TableShapes.h"

#include "CompilerTestHelpers.h"

#include "Vorn/Parser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace Vorn;
using namespace Vorn::Compile;

namespace
{

// Predicts the shapes of a module and lists its constructors in source order.
struct PredictedShapes
{
    // The tree nodes and the name table are allocated here, so the allocator is declared first:
    // names is constructed from it, and it is destroyed after the members that point into it.
    Allocator allocator;
    AstNameTable names{allocator};
    ParseResult result;

    DenseHashMap<AstExprTable*, TableShape> shapes{nullptr};
    std::vector<AstExprTable*> tables;

    explicit PredictedShapes(const std::string& source)
    {
        result = Parser::parse(source.data(), source.size(), names, allocator);
        EXPECT_TRUE(result.errors.empty()) << source;

        predictTableShapes(shapes, result.root);

        // Returning true makes the walk descend, so constructors nested in calls, functions or
        // other tables get an index too.
        struct TableVisitor : AstVisitor
        {
            std::vector<AstExprTable*>* tables;

            bool visit(AstExprTable* node) override
            {
                tables->push_back(node);
                return true;
            }
        } visitor;

        visitor.tables = &tables;
        result.root->visit(&visitor);
    }

    // "none" when the constructor has no entry, else "array A hash H"
    std::string shape(size_t index)
    {
        // A missing entry differs from an entry with both sizes zero: a lone t[2] = 1 gives "array
        // 0 hash 0", not "none".
        const TableShape* shape = shapes.find(tables.at(index));
        return shape ? "array " + std::to_string(shape->arraySize) + " hash " + std::to_string(shape->hashSize) : "none";
    }
};

} // namespace

TEST(TableShape, StoresAfterAnEmptyConstructor)
{
    // Expected shape of the first constructor. A repeated name counts once, so a, b, a gives hash
    // 2. The array part grows only by the next index, so 1 followed by 3 stops at 1. A loop counts
    // when it runs from literal 1 without a step to a literal of at most 16, and nothing was
    // stored by index before it.
    struct Case
    {
        const char* source;
        const char* first;
    } cases[] = {
        {"local t = {} t.a = 1 t.b = 2 t.a = 3", "array 0 hash 2"},
        {"local t = {} t.a, t.b = 1, 2", "array 0 hash 2"},
        {"local t = {} t[1] = 1 t[2] = 2 t[3] = 3", "array 3 hash 0"},
        {"local t = {} t[1] = 1 t[3] = 3", "array 1 hash 0"},
        {"local t = {} t[2] = 1", "array 0 hash 0"},
        {"local t = {} t.x = 1 t[1] = 1 t[2] = 2", "array 2 hash 1"},
        {"local t = {} t[k] = 1 t['a'] = 1", "none"},
        {"local t = {} for i = 1, 8 do t[i] = i end", "array 8 hash 0"},
        {"local t = {} for i = 1, 16 do t[i] = i end", "array 16 hash 0"},
        {"local t = {} t[1] = 1 for i = 1, 8 do t[i] = i end", "array 1 hash 0"},
        {"local t = {} for i = 1, 17 do t[i] = i end", "none"},
        {"local t = {} for i = 1, 8, 1 do t[i] = i end", "none"},
        {"local t = {} for i = 0, 8 do t[i] = i end", "none"},
        {"local t = {} for i = 1, n do t[i] = i end", "none"},
        {"local t = {1} t.a = 1", "none"},
        {"local t, u = {}, {} t.a = 1", "none"},
        {"local t = setmetatable({}, mt) t.a = 1", "array 0 hash 1"},
        {"local t = setmetatable({}) t.a = 1", "none"},
        {"local t = lib:setmetatable({}, mt) t.a = 1", "none"},
        {"local t = setmeta({}, mt) t.a = 1", "none"},
        {"local t = {} function t.f() end function t:g() end function t.f() end", "array 0 hash 2"},
        // control flow and nested functions are ignored
        {"local t = {} if x then t.a = 1 else t.b = 1 end local function f() t.c = 1 end", "array 0 hash 3"},
        // the values of an assignment are walked too
        {"local u = {} g = function() u.x = 1 end", "array 0 hash 1"},
        {"local t = {} u.a = 1 t.b.c = 1", "none"},
    };

    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.source);
        PredictedShapes shapes(c.source);
        EXPECT_EQ(shapes.shape(0), c.first);
    }
}

TEST(TableShape, EachTableCountsItsOwnFields)
{
    // t.a is stored twice but is one field, and the stores to u between them must not reach the
    // count of t.
    PredictedShapes shapes("local t = {} local u = {} t.a = 1 u.a = 1 u.b = 1 t.a = 2");

    EXPECT_EQ(shapes.shape(0), "array 0 hash 1");
    EXPECT_EQ(shapes.shape(1), "array 0 hash 2");
}

TEST(TableShape, ConstructorIsSizedFromThePrediction)
{
    using namespace Vorn::CompilerTest;

    // The constructor is the first statement of each source, so its NEWTABLE is the first line of
    // the listing.
    auto firstLine = [](const std::string& listing) { return listing.substr(0, listing.find('\n')); };

    // 3 fields round up to 4 hash slots
    EXPECT_EQ(firstLine(compileMain("local t = {} t.a = 1 t.b = 2 t.c = 3 return t")), "NEWTABLE R0 4 0");
    EXPECT_EQ(firstLine(compileMain("local t = {} for i = 1, 8 do t[i] = i end return t")), "NEWTABLE R0 0 8");
    // The operands come in the opposite order to shape(): hash first, then array. Here the one
    // field x gives 1 and the indices 1 and 2 give 2.
    EXPECT_EQ(firstLine(compileMain("local t = {} t[1] = 1 t[2] = 2 t.x = 0 return t")), "NEWTABLE R0 1 2");

    // no prediction below optimization level 1
    EXPECT_EQ(firstLine(compileMain("local t = {} t.a = 1 return t", Levels{0})), "NEWTABLE R0 0 0");
}
