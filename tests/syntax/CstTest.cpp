/*
 * Checks the records that keep the places of tokens for syntax nodes. Each kind of record must
 * carry its own class index, which is what the is and as casts go by. Tokens that are not written
 * must hold the missing position, and constructors must put each argument in its field. The
 * fixture's allocator owns what everyKind and positions create, while tests that only read fields
 * build their records on the stack.
 */
#include "Vorn/Cst.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <set>
#include <vector>

using namespace Vorn;

namespace
{

// One shared value for a token that does not occur in the source, used below both as an argument
// and as the expected result.
const Position absent = Position::missing();

// Pairs a record with the index its static type should have. The record is held as a CstNode, so
// the index read from it is the one its constructor stored; the two numbers agree only if the
// constructor passed on its own kind's index.
struct Specimen
{
    const char* name;
    // Points into the fixture's arena, so a specimen must not be kept beyond the test that made
    // it.
    CstNode* record;
    int expectedIndex;
};

// GoogleTest builds a new fixture for each test, so every test starts with an empty arena and its
// records go away with it.
class CstTest : public ::testing::Test
{
protected:
    // Copies the listed positions into the arena. The array behind an initializer list lasts only
    // until the end of the calling statement, whereas the returned array is read by later
    // statements. For example, positions({Position(9, 9)}) gives size 1 and data that stays valid
    // as long as the fixture.
    AstArray<Position> positions(std::initializer_list<Position> items)
    {
        AstArray<Position> result;
        result.size = items.size();
        // The size must be set before this line, since the number of bytes is worked out from it.
        result.data = static_cast<Position*>(allocator.allocate(sizeof(Position) * result.size));
        std::copy(items.begin(), items.end(), result.data);
        return result;
    }

    // One record of every kind.
    std::vector<Specimen> everyKind()
    {
        // One position serves every argument and the arrays are empty, because the tests that use
        // these records look only at the class index.
        Position p(1, 2);
        AstArray<Position> none;
        AstArray<char> noText;

        // Each row names its type both to alloc and to CstRtti, and the two must match: a row
        // mixing two kinds would fail as though the constructor were wrong. A new kind of record
        // needs a row here and both counts of 39 in the next test raised.
        return {
            {"CstAttr", allocator.alloc<CstAttr>(true), CstRtti<CstAttr>::value},
            {"CstParametrizedAttr", allocator.alloc<CstParametrizedAttr>(p, p, none), CstRtti<CstParametrizedAttr>::value},
            {"CstExprGroup", allocator.alloc<CstExprGroup>(p), CstRtti<CstExprGroup>::value},
            {"CstExprConstantNumber", allocator.alloc<CstExprConstantNumber>(noText), CstRtti<CstExprConstantNumber>::value},
            {"CstExprConstantInteger", allocator.alloc<CstExprConstantInteger>(noText), CstRtti<CstExprConstantInteger>::value},
            {"CstExprConstantString", allocator.alloc<CstExprConstantString>(noText, CstExprConstantString::DoubleQuotes, 0u),
                CstRtti<CstExprConstantString>::value},
            {"CstExprCall", allocator.alloc<CstExprCall>(p, p, none), CstRtti<CstExprCall>::value},
            {"CstExprIndexExpr", allocator.alloc<CstExprIndexExpr>(p, p), CstRtti<CstExprIndexExpr>::value},
            {"CstExprFunction", allocator.alloc<CstExprFunction>(), CstRtti<CstExprFunction>::value},
            {"CstExprTable", allocator.alloc<CstExprTable>(AstArray<CstExprTable::Item>{}), CstRtti<CstExprTable>::value},
            {"CstExprOp", allocator.alloc<CstExprOp>(p), CstRtti<CstExprOp>::value},
            {"CstExprTypeAssertion", allocator.alloc<CstExprTypeAssertion>(p), CstRtti<CstExprTypeAssertion>::value},
            {"CstExprIfElse", allocator.alloc<CstExprIfElse>(p, p, false), CstRtti<CstExprIfElse>::value},
            {"CstExprInterpString", allocator.alloc<CstExprInterpString>(AstArray<AstArray<char>>{}, none), CstRtti<CstExprInterpString>::value},
            {"CstExprExplicitTypeInstantiation", allocator.alloc<CstExprExplicitTypeInstantiation>(CstTypeInstantiation{}),
                CstRtti<CstExprExplicitTypeInstantiation>::value},
            {"CstStatDo", allocator.alloc<CstStatDo>(p, p), CstRtti<CstStatDo>::value},
            {"CstStatRepeat", allocator.alloc<CstStatRepeat>(p), CstRtti<CstStatRepeat>::value},
            {"CstStatReturn", allocator.alloc<CstStatReturn>(none), CstRtti<CstStatReturn>::value},
            {"CstStatLocal", allocator.alloc<CstStatLocal>(none, none, none), CstRtti<CstStatLocal>::value},
            {"CstStatFor", allocator.alloc<CstStatFor>(p, p, p, p), CstRtti<CstStatFor>::value},
            {"CstStatForIn", allocator.alloc<CstStatForIn>(none, none, none), CstRtti<CstStatForIn>::value},
            {"CstStatAssign", allocator.alloc<CstStatAssign>(none, p, none), CstRtti<CstStatAssign>::value},
            {"CstStatCompoundAssign", allocator.alloc<CstStatCompoundAssign>(p), CstRtti<CstStatCompoundAssign>::value},
            {"CstStatFunction", allocator.alloc<CstStatFunction>(p), CstRtti<CstStatFunction>::value},
            {"CstStatLocalFunction", allocator.alloc<CstStatLocalFunction>(p, p), CstRtti<CstStatLocalFunction>::value},
            {"CstGenericType", allocator.alloc<CstGenericType>(p), CstRtti<CstGenericType>::value},
            {"CstGenericTypePack", allocator.alloc<CstGenericTypePack>(p, p), CstRtti<CstGenericTypePack>::value},
            {"CstStatTypeAlias", allocator.alloc<CstStatTypeAlias>(p, p, none, p, p), CstRtti<CstStatTypeAlias>::value},
            {"CstStatTypeFunction", allocator.alloc<CstStatTypeFunction>(p, p), CstRtti<CstStatTypeFunction>::value},
            {"CstTypeReference", allocator.alloc<CstTypeReference>(p, p, none, p), CstRtti<CstTypeReference>::value},
            {"CstTypeTable", allocator.alloc<CstTypeTable>(AstArray<CstTypeTable::Item>{}, false), CstRtti<CstTypeTable>::value},
            {"CstTypeFunction", allocator.alloc<CstTypeFunction>(p, none, p, p, none, none, p, p), CstRtti<CstTypeFunction>::value},
            {"CstTypeTypeof", allocator.alloc<CstTypeTypeof>(p, p), CstRtti<CstTypeTypeof>::value},
            {"CstTypeUnion", allocator.alloc<CstTypeUnion>(p, none), CstRtti<CstTypeUnion>::value},
            {"CstTypeIntersection", allocator.alloc<CstTypeIntersection>(p, none), CstRtti<CstTypeIntersection>::value},
            {"CstTypeSingletonString", allocator.alloc<CstTypeSingletonString>(noText, CstExprConstantString::SingleQuotes, 0u),
                CstRtti<CstTypeSingletonString>::value},
            {"CstTypeGroup", allocator.alloc<CstTypeGroup>(p), CstRtti<CstTypeGroup>::value},
            {"CstTypePackExplicit", allocator.alloc<CstTypePackExplicit>(), CstRtti<CstTypePackExplicit>::value},
            {"CstTypePackGeneric", allocator.alloc<CstTypePackGeneric>(p), CstRtti<CstTypePackGeneric>::value},
        };
    }

    Allocator allocator;
};

TEST_F(CstTest, EveryKindHasItsOwnNonZeroIndexAssignedOnce)
{
    std::vector<Specimen> specimens = everyKind();
    // Stops the test if a row was dropped or added without the count being changed, before the
    // indices are compared.
    ASSERT_EQ(specimens.size(), 39u);

    std::set<int> indices;
    for (const Specimen& specimen : specimens)
    {
        SCOPED_TRACE(specimen.name);
        // Zero is kept free, so that it can never be taken for the index of a real kind.
        EXPECT_NE(specimen.expectedIndex, 0);
        // insert reports false when the number is already in the set, so of two kinds sharing an
        // index the later row is the one named in the trace.
        EXPECT_TRUE(indices.insert(specimen.expectedIndex).second) << "index shared with another kind";
        EXPECT_EQ(specimen.record->classIndex, specimen.expectedIndex) << "constructor stored another kind's index";
    }

    // Must equal the number of rows above, so the two numbers are changed together.
    EXPECT_EQ(gCstRttiIndex, 39);
}

TEST_F(CstTest, RecordsOfOneKindShareTheIndexAndTestExactly)
{
    // Both are held as base pointers, so is and as have only the stored index to go by, not the
    // static type.
    CstNode* first = allocator.alloc<CstExprOp>(Position(0, 1));
    CstNode* second = allocator.alloc<CstExprOp>(Position(3, 4));
    EXPECT_EQ(first->classIndex, second->classIndex);

    EXPECT_TRUE(first->is<CstExprOp>());
    EXPECT_EQ(first->as<CstExprOp>()->operatorPosition, Position(0, 1));
    // The test is for one exact kind. Asking for another gives false from is and null from as,
    // never a pointer of the wrong type, so the result of as can itself serve as the check.
    EXPECT_FALSE(first->is<CstExprTypeAssertion>());
    EXPECT_EQ(first->as<CstExprTypeAssertion>(), nullptr);

    // Goes through the const form of as, and reads the second record to show that records of one
    // kind keep separate fields.
    const CstNode* constRecord = second;
    EXPECT_EQ(constRecord->as<CstExprOp>()->operatorPosition, Position(3, 4));
}

// The absent position is the largest value in both fields, never the zero position.
TEST_F(CstTest, UnwrittenTokensHoldTheAbsentPosition)
{
    EXPECT_EQ(absent.line, 4294967295u);
    EXPECT_EQ(absent.column, 4294967295u);
    // A default position is the very start of the source, where a real token can stand, so the
    // marker for an absent token has to differ from it.
    EXPECT_NE(absent, Position());

    // Built without arguments, so the values read below are the defaults that the record gives its
    // own fields.
    CstExprFunction function;
    for (Position position : {function.keywordPosition, function.genericsOpenPosition, function.genericsClosePosition, function.varargColonPosition,
             function.returnColonPosition})
        EXPECT_EQ(position, absent);
    EXPECT_EQ(function.attributeLists.size, 0u);
    EXPECT_EQ(function.genericsCommaPositions.size, 0u);
    EXPECT_EQ(function.parameterColonPositions.size, 0u);
    EXPECT_EQ(function.parameterCommaPositions.size, 0u);

    CstTypePackExplicit pack;
    EXPECT_EQ(pack.openParenPosition, absent);
    EXPECT_EQ(pack.closeParenPosition, absent);
    EXPECT_EQ(pack.commaPositions.size, 0u);

    CstTypeInstantiation instantiation;
    for (Position position :
        {instantiation.firstLessPosition, instantiation.secondLessPosition, instantiation.firstGreaterPosition, instantiation.secondGreaterPosition})
        EXPECT_EQ(position, absent);

    // A table item starts without a separator: the kind None goes with an absent separator
    // position, so neither suggests a comma or semicolon that is not there.
    CstExprTable::Item tableItem;
    EXPECT_EQ(tableItem.openBracketPosition, absent);
    EXPECT_EQ(tableItem.equalsPosition, absent);
    EXPECT_EQ(tableItem.separator, CstExprTable::None);
    EXPECT_EQ(tableItem.separatorPosition, absent);

    CstTypeTable::Item typeItem;
    EXPECT_EQ(typeItem.colonPosition, absent);
    // Without a string key there is neither a key record nor a place for one, so the pointer is
    // null and the position is absent.
    EXPECT_EQ(typeItem.keyString, nullptr);
    EXPECT_EQ(typeItem.keyStringPosition, absent);

    // typeArguments is not a constructor argument, so it has to start as null for a call written
    // without any.
    EXPECT_EQ(CstExprCall(absent, absent, {}).typeArguments, nullptr);
}

TEST_F(CstTest, ConstructorArgumentsLandInTheirFields)
{
    // Each position has its own value because these constructors take several positions in a row,
    // and the compiler accepts them in any order. If CstStatFor exchanged its first two,
    // colonPosition would be (2, 2) instead of (1, 1).
    const Position a(1, 1), b(2, 2), c(3, 3), d(4, 4), e(5, 5);
    AstArray<Position> commas = positions({Position(9, 9)});
    AstArray<Position> others = positions({Position(8, 8), Position(7, 7)});

    CstStatFor numericFor(a, b, c, d);
    EXPECT_EQ(numericFor.colonPosition, a);
    EXPECT_EQ(numericFor.equalsPosition, b);
    EXPECT_EQ(numericFor.firstCommaPosition, c);
    EXPECT_EQ(numericFor.stepCommaPosition, d);

    CstStatAssign assign(commas, a, others);
    // Compares addresses, not elements: the record refers to the array it was given and does not
    // copy it. The array therefore has to live at least as long as the record.
    EXPECT_EQ(assign.targetCommaPositions.data, commas.data);
    EXPECT_EQ(assign.equalsPosition, a);
    EXPECT_EQ(assign.valueCommaPositions.data, others.data);

    CstStatTypeAlias alias(a, b, commas, c, d);
    EXPECT_EQ(alias.typeKeywordPosition, a);
    EXPECT_EQ(alias.genericsOpenPosition, b);
    EXPECT_EQ(alias.genericsCommaPositions.data, commas.data);
    EXPECT_EQ(alias.genericsClosePosition, c);
    EXPECT_EQ(alias.equalsPosition, d);

    // The arguments follow the order in which a function type is written: generics, then
    // parameters, then the arrow. The two lists for the parameters come as colons first and commas
    // second.
    CstTypeFunction functionType(a, commas, b, c, others, commas, d, e);
    EXPECT_EQ(functionType.genericsOpenPosition, a);
    EXPECT_EQ(functionType.genericsClosePosition, b);
    EXPECT_EQ(functionType.parametersOpenPosition, c);
    EXPECT_EQ(functionType.parameterColonPositions.data, others.data);
    EXPECT_EQ(functionType.parameterCommaPositions.data, commas.data);
    EXPECT_EQ(functionType.parametersClosePosition, d);
    EXPECT_EQ(functionType.arrowPosition, e);

    // The colons come before the commas between names here too, so the two arrays must be told
    // apart by their addresses.
    CstStatLocal local(commas, others, commas);
    EXPECT_EQ(local.colonPositions.data, commas.data);
    EXPECT_EQ(local.nameCommaPositions.data, others.data);

    CstExprIfElse ifElse(a, b, true);
    EXPECT_EQ(ifElse.thenPosition, a);
    EXPECT_EQ(ifElse.elsePosition, b);
    EXPECT_TRUE(ifElse.isElseIf);

    CstGenericTypePack genericPack(a, b);
    EXPECT_EQ(genericPack.ellipsisPosition, a);
    EXPECT_EQ(genericPack.defaultEqualsPosition, b);

    // A depth of 2 belongs to a string opened by a bracket, two equals signs and another bracket.
    CstExprConstantString text(AstArray<char>{}, CstExprConstantString::LongBrackets, 2u);
    EXPECT_EQ(text.quoteStyle, CstExprConstantString::LongBrackets);
    EXPECT_EQ(text.blockDepth, 2u);

    // Filled in the order of the source: both opening signs, the commas, then both closing signs.
    // Reading the second opening and the first closing one shows that neither pair was exchanged.
    CstTypeInstantiation instantiation{a, b, commas, c, d};
    CstExprExplicitTypeInstantiation held(instantiation);
    EXPECT_EQ(held.instantiation.secondLessPosition, b);
    EXPECT_EQ(held.instantiation.firstGreaterPosition, c);
}

TEST_F(CstTest, FunctionStatementsWithAndWithoutAttributeLists)
{
    const Position local(1, 0), keyword(1, 6);
    // The second argument is the closing position, so this list stands for one whose end was never
    // written.
    CstAttrList* list = allocator.alloc<CstAttrList>(Position(0, 0), absent, AstArray<Position>{});
    // The array refers to the local variable list, which holds the pointer, so it is valid only
    // within this test.
    AstArray<CstAttrList*> lists{&list, 1};

    CstStatFunction plain(keyword);
    // The shorter constructor takes no lists and must leave an empty array, so code that loops
    // over the attributes needs no special case.
    EXPECT_EQ(plain.attributeLists.size, 0u);
    EXPECT_EQ(plain.functionKeywordPosition, keyword);

    // The longer constructor puts the lists in front of the positions, as attributes are written
    // before the function they apply to.
    CstStatFunction attributed(lists, keyword);
    EXPECT_EQ(attributed.attributeLists[0], list);
    EXPECT_EQ(attributed.functionKeywordPosition, keyword);

    CstStatLocalFunction plainLocal(local, keyword);
    EXPECT_EQ(plainLocal.attributeLists.size, 0u);
    EXPECT_EQ(plainLocal.localKeywordPosition, local);
    EXPECT_EQ(plainLocal.functionKeywordPosition, keyword);

    CstStatLocalFunction attributedLocal(lists, local, keyword);
    // Reads through the array and the pointer in it, showing that the record reached is the one
    // made above.
    EXPECT_EQ(attributedLocal.attributeLists[0]->closePosition, absent);
    EXPECT_EQ(attributedLocal.localKeywordPosition, local);
    EXPECT_EQ(attributedLocal.functionKeywordPosition, keyword);
}

} // namespace
