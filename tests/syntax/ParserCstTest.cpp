/*
 * Checks the side records a parse keeps about punctuation, keywords and literals as they were
 * written, and that asking for them leaves the tree and the errors as they are. A typical test
 * parses a short source with storeCstData set, takes a node from the tree and looks up its record
 * in the cstNodeMap of the same result, which is keyed by the node. Expected positions are
 * zero-based line and column pairs counted from the source text, so editing a source means
 * recounting them. Tests of attribute records set VornCstAttr before they parse.
 */
#include "ParserFixture.h"

#include "Vorn/Cst.h"

using namespace Vorn;
using namespace Vorn::ParserTest;

VORN_FASTFLAG(VornCstAttr)

namespace
{

class ParserCst : public ParserFixture
{
protected:
    // Expects a source without errors, so sources that are broken on purpose go through parse()
    // with the option set by hand. A failed expectation does not stop the test; the result comes
    // back either way.
    ParseResult parseCst(const std::string& source)
    {
        ParseOptions options;
        options.storeCstData = true;
        result = parse(source, options);
        EXPECT_TRUE(result.errors.empty()) << source;
        // A plain return of a member would copy it. The move leaves the member in a moved-from
        // state, so tests work on the returned value and not on the member.
        return std::move(result);
    }

    // Null means either that the node has no record or that its record is of another class than T,
    // so tests assert the pointer before they read its fields. The lookup gives a pointer to the
    // slot in the map, which itself holds a pointer, hence the extra dereference.
    template<typename T>
    T* recordOf(const ParseResult& parsed, AstNode* node)
    {
        CstNode* const* record = parsed.cstNodeMap.find(node);
        return record ? (*record)->as<T>() : nullptr;
    }

    // Copies by length, so the characters need no terminating zero.
    static std::string text(const AstArray<char>& chars)
    {
        return std::string(chars.data, chars.size);
    }

    ParseResult result;
};

// Stands for a token the source does not have, such as an unwritten colon or a closer that is
// missing.
const Position kAbsent = Position::missing();

TEST_F(ParserCst, OnlyKeptWhenAsked)
{
    // The same source is parsed both times, which leaves the option as the only difference.
    EXPECT_TRUE(parse("local a, b = f(1, 2)").cstNodeMap.empty());
    EXPECT_FALSE(parseCst("local a, b = f(1, 2)").cstNodeMap.empty());
}

TEST_F(ParserCst, StatementPositions)
{
    // Six statements, one per line, so body[i] is found on line i in the expected positions.
    ParseResult parsed = parseCst("local a, b = 1, f(x, y)\nfor i = 1, 2, 3 do end\nfor k, v in t, u do end\nx, y = 1, 2\nx += 1\ndo end");
    AstStatBlock* root = parsed.root;

    CstStatLocal* local = recordOf<CstStatLocal>(parsed, root->body[0]);
    ASSERT_TRUE(local);
    ASSERT_EQ(local->nameCommaPositions.size, 1u);
    EXPECT_EQ(local->nameCommaPositions[0], Position(0, 7));
    ASSERT_EQ(local->valueCommaPositions.size, 1u);
    EXPECT_EQ(local->valueCommaPositions[0], Position(0, 14));
    // There is one colon slot per name, holding the absent position where a name has no
    // annotation. This keeps the indexes in step with the names.
    ASSERT_EQ(local->colonPositions.size, 2u);
    EXPECT_EQ(local->colonPositions[0], kAbsent);

    // The call is the second value of the local statement and has a record of its own: "f" is at
    // column 16, so its "(" is at 17 and its ")" at 22.
    CstExprCall* call = recordOf<CstExprCall>(parsed, root->body[0]->as<AstStatLocal>()->values[1]);
    ASSERT_TRUE(call);
    EXPECT_EQ(call->openParenPosition, Position(0, 17));
    EXPECT_EQ(call->closeParenPosition, Position(0, 22));
    ASSERT_EQ(call->argumentCommaPositions.size, 1u);
    EXPECT_EQ(call->argumentCommaPositions[0], Position(0, 19));

    CstStatFor* numeric = recordOf<CstStatFor>(parsed, root->body[1]);
    ASSERT_TRUE(numeric);
    // With "for" at column 0, "i" is at 4 and "=" at 6; the commas follow the "1" at 8 and the "2"
    // at 11.
    EXPECT_EQ(numeric->equalsPosition, Position(1, 6));
    EXPECT_EQ(numeric->firstCommaPosition, Position(1, 9));
    EXPECT_EQ(numeric->stepCommaPosition, Position(1, 12));

    CstStatForIn* generic = recordOf<CstStatForIn>(parsed, root->body[2]);
    ASSERT_TRUE(generic);
    ASSERT_EQ(generic->nameCommaPositions.size, 1u);
    EXPECT_EQ(generic->nameCommaPositions[0], Position(2, 5));
    ASSERT_EQ(generic->valueCommaPositions.size, 1u);
    EXPECT_EQ(generic->valueCommaPositions[0], Position(2, 13));

    CstStatAssign* assign = recordOf<CstStatAssign>(parsed, root->body[3]);
    ASSERT_TRUE(assign);
    EXPECT_EQ(assign->equalsPosition, Position(3, 5));

    CstStatCompoundAssign* compound = recordOf<CstStatCompoundAssign>(parsed, root->body[4]);
    ASSERT_TRUE(compound);
    EXPECT_EQ(compound->operatorPosition, Position(4, 2));

    CstStatDo* block = recordOf<CstStatDo>(parsed, root->body[5]);
    ASSERT_TRUE(block);
    EXPECT_EQ(block->endPosition, Position(5, 3));
}

TEST_F(ParserCst, MissingClosersAreAbsent)
{
    // The sources here are errors, which parseCst() would report as failures, so the option is
    // passed to parse() directly.
    ParseOptions options;
    options.storeCstData = true;

    ParseResult unclosedDo = parse("do x = 1", options);
    CstStatDo* block = recordOf<CstStatDo>(unclosedDo, unclosedDo.root->body[0]);
    ASSERT_TRUE(block);
    EXPECT_EQ(block->endPosition, kAbsent);

    ParseResult unclosedIndex = parse("x = t[1", options);
    AstExpr* index = unclosedIndex.root->body[0]->as<AstStatAssign>()->values[0];
    CstExprIndexExpr* record = recordOf<CstExprIndexExpr>(unclosedIndex, index);
    ASSERT_TRUE(record);
    // The bracket that was written keeps its position even though its partner is missing.
    EXPECT_EQ(record->openBracketPosition, Position(0, 5));
    EXPECT_EQ(record->closeBracketPosition, kAbsent);

    ParseResult unclosedGroup = parse("x = (1", options);
    CstExprGroup* group = recordOf<CstExprGroup>(unclosedGroup, unclosedGroup.root->body[0]->as<AstStatAssign>()->values[0]);
    ASSERT_TRUE(group);
    EXPECT_EQ(group->closeParenPosition, kAbsent);
}

TEST_F(ParserCst, LiteralsAsWritten)
{
    // One return statement holds all the literals, and the indexes into values follow this order,
    // from 0 for the number to 7 for the concatenation.
    const std::string source = "return 1_000, 'a', \"b\", [==[c]==], `d`, `e{1}f`, {x = 1; [2] = 3, 4}, -a .. b";
    ParseResult parsed = parseCst(source);
    AstArray<AstExpr*> values = parsed.root->body[0]->as<AstStatReturn>()->list;

    CstExprConstantNumber* number = recordOf<CstExprConstantNumber>(parsed, values[0]);
    ASSERT_TRUE(number);
    EXPECT_EQ(text(number->sourceText), "1_000");

    struct StringCase
    {
        size_t index;
        CstExprConstantString::QuoteStyle style;
        unsigned depth;
        const char* written;
    };
    // Depth counts the "=" signs of a long bracket, 2 for "[==[", and is 0 for the other styles.
    // The written text leaves out the quotes or brackets. A backquoted string without braces is a
    // constant string too, told apart only by its style.
    const StringCase strings[] = {
        {1, CstExprConstantString::SingleQuotes, 0, "a"},
        {2, CstExprConstantString::DoubleQuotes, 0, "b"},
        {3, CstExprConstantString::LongBrackets, 2, "c"},
        {4, CstExprConstantString::BackQuotes, 0, "d"},
    };
    for (const StringCase& c : strings)
    {
        SCOPED_TRACE(c.index);
        CstExprConstantString* string = recordOf<CstExprConstantString>(parsed, values[c.index]);
        ASSERT_TRUE(string);
        EXPECT_EQ(string->quoteStyle, c.style);
        EXPECT_EQ(string->blockDepth, c.depth);
        EXPECT_EQ(text(string->sourceText), c.written);
    }

    CstExprInterpString* interp = recordOf<CstExprInterpString>(parsed, values[5]);
    ASSERT_TRUE(interp);
    // The one "{1}" splits the string into two pieces, "e" before it and "f" after it.
    ASSERT_EQ(interp->pieceTexts.size, 2u);
    EXPECT_EQ(text(interp->pieceTexts[1]), "f");

    CstExprTable* table = recordOf<CstExprTable>(parsed, values[6]);
    ASSERT_TRUE(table);
    ASSERT_EQ(table->items.size, 3u);
    // The items cover three forms: "x = 1;" has an "=" but no brackets, "[2] = 3," has both, and
    // "4" is followed by no separator, so its kind is None and its position is absent.
    EXPECT_EQ(table->items[0].separator, CstExprTable::Semicolon);
    EXPECT_EQ(table->items[0].openBracketPosition, kAbsent);
    EXPECT_NE(table->items[0].equalsPosition, kAbsent);
    EXPECT_EQ(table->items[1].separator, CstExprTable::Comma);
    EXPECT_NE(table->items[1].openBracketPosition, kAbsent);
    EXPECT_NE(table->items[1].closeBracketPosition, kAbsent);
    EXPECT_EQ(table->items[2].separator, CstExprTable::None);
    EXPECT_EQ(table->items[2].separatorPosition, kAbsent);

    AstExprBinary* concat = values[7]->as<AstExprBinary>();
    ASSERT_TRUE(concat);
    CstExprOp* op = recordOf<CstExprOp>(parsed, concat);
    ASSERT_TRUE(op);
    // The source is a single line, so the offset of its first ".." is also the operator's column.
    EXPECT_EQ(op->operatorPosition.column, source.find(".."));
    // The left operand is "-a"; a unary operator gets the same class of record as a binary one.
    EXPECT_TRUE(recordOf<CstExprOp>(parsed, concat->left));
}

TEST_F(ParserCst, FunctionsAndAttributes)
{
    // The CstAttr record looked up below depends on this flag, which has to be on before the
    // parse.
    ScopedFlag<bool> cstAttr(FFlag::VornCstAttr, true);

    ParseResult parsed = parseCst("@[checked, native] local function f<T>(a, b, ...) end");
    AstStatLocalFunction* local = parsed.root->body[0]->as<AstStatLocalFunction>();
    ASSERT_TRUE(local);

    // The statement begins at "@[".
    EXPECT_EQ(local->location.begin, Position(0, 0));

    CstStatLocalFunction* statement = recordOf<CstStatLocalFunction>(parsed, local);
    ASSERT_TRUE(statement);
    // The attribute list takes columns 0 to 17, which puts "local" at 19 and "function" at 25.
    EXPECT_EQ(statement->localKeywordPosition, Position(0, 19));
    EXPECT_EQ(statement->functionKeywordPosition, Position(0, 25));
    ASSERT_EQ(statement->attributeLists.size, 1u);
    EXPECT_EQ(statement->attributeLists[0]->openPosition, Position(0, 0));
    EXPECT_EQ(statement->attributeLists[0]->closePosition, Position(0, 17));
    ASSERT_EQ(statement->attributeLists[0]->commaPositions.size, 1u);

    CstExprFunction* function = recordOf<CstExprFunction>(parsed, local->func);
    ASSERT_TRUE(function);
    EXPECT_EQ(function->genericsOpenPosition, Position(0, 35));
    EXPECT_EQ(function->genericsClosePosition, Position(0, 37));
    // Two commas, since the one before "..." counts, and two colon slots, one for each named
    // parameter and none for "...".
    EXPECT_EQ(function->parameterCommaPositions.size, 2u);
    EXPECT_EQ(function->parameterColonPositions.size, 2u);
    EXPECT_EQ(function->attributeLists.size, 1u);

    EXPECT_TRUE(recordOf<CstAttr>(parsed, local->func->attributes[0]));

    ParseResult anonymous = parseCst("return function() end");
    CstExprFunction* record = recordOf<CstExprFunction>(anonymous, anonymous.root->body[0]->as<AstStatReturn>()->list[0]);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->keywordPosition, Position(0, 7));
    EXPECT_EQ(record->genericsOpenPosition, kAbsent);
}

// Every node's class and location, in walk order.
struct NodeLocations : AstVisitor
{
    std::vector<std::pair<int, Location>> nodes;

    bool visit(AstNode* node) override
    {
        // Returning true lets the walk go on into the node's children.
        nodes.emplace_back(node->classIndex, node->location);
        return true;
    }
};

// A null root gives an empty list, so two parses without a tree compare equal, while one without a
// tree differs from one that has it.
static std::vector<std::pair<int, Location>> nodeLocations(AstNode* root)
{
    NodeLocations walker;
    if (root)
        root->visit(&walker);
    return walker.nodes;
}

TEST_F(ParserCst, AttributeRecordsFollowTheirFlag)
{
    // One bare attribute, then a list of two: the function gets all three in source order. The
    // last has an argument, and so its record is of a different class.
    const char* source = "@checked @[native, deprecated({use = 'g'})] function f() end";

    for (bool attributeRecords : {false, true})
    {
        SCOPED_TRACE(attributeRecords);
        ScopedFlag<bool> cstAttr(FFlag::VornCstAttr, attributeRecords);

        ParseResult parsed = parseCst(source);
        AstArray<AstAttr*> attributes = parsed.root->body[0]->as<AstStatFunction>()->func->attributes;
        ASSERT_EQ(attributes.size, 3u);

        // With the flag off the lookups must give null although storeCstData is set.
        EXPECT_EQ(recordOf<CstAttr>(parsed, attributes[0]) != nullptr, attributeRecords);
        EXPECT_EQ(recordOf<CstAttr>(parsed, attributes[1]) != nullptr, attributeRecords);
        EXPECT_EQ(recordOf<CstParametrizedAttr>(parsed, attributes[2]) != nullptr, attributeRecords);
    }
}

TEST_F(ParserCst, RecordsChangeNeitherTreeNorErrors)
{
    ScopedFlag<bool> cstAttr(FFlag::VornCstAttr, true);

    // Attributed statements begin at "@[" and report a missing "end" against that column,
    // whether or not the records are kept.
    const char* const sources[] = {
        "@[function",
        "@[] function h() end",
        "@[checked] local function f()",
        "@[checked] const x = 1, 2",
        "@checked @[native] function f() end",
        "@[checked, native] local function f() end",
        "local t = {@[checked] function() end}",
    };

    for (const char* source : sources)
    {
        SCOPED_TRACE(source);

        ParseOptions withRecords;
        withRecords.storeCstData = true;

        ParseResult plain = parse(source);
        ParseResult kept = parse(source, withRecords);

        // The counts must match before the loop reads both lists by one index.
        ASSERT_EQ(plain.errors.size(), kept.errors.size());
        for (size_t i = 0; i < plain.errors.size(); ++i)
        {
            EXPECT_EQ(plain.errors[i].getMessage(), kept.errors[i].getMessage());
            EXPECT_EQ(plain.errors[i].getLocation(), kept.errors[i].getLocation());
        }

        // Pairs of class and location in walk order show a node that was added, dropped, moved or
        // replaced by one of another class.
        EXPECT_EQ(nodeLocations(plain.root), nodeLocations(kept.root));
    }

    ParseResult unclosed = parse("@[checked] local function f()");
    ASSERT_EQ(unclosed.errors.size(), 1u);
    // Columns in messages count from 1 and those in a Position from 0, so both checks mean the
    // "@[". The word "function" itself is at zero-based column 17.
    EXPECT_EQ(unclosed.errors[0].getMessage(), "Expected 'end' (to close 'function' at column 1), got <eof>");
    EXPECT_EQ(unclosed.root->body[0]->location.begin, Position(0, 0));
}

} // namespace
