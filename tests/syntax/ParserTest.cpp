/*
 * Pins what a caller gets from the parser as a whole: the contents of ParseResult, the effect of
 * ParseOptions, the parsing of a lone expression and the behaviour at the edges of the text.
 * Ordinary errors are collected beside a tree that is still returned, but passing the recursion
 * limit or the error limit ends the parse with a null root. A caller must therefore check root
 * before walking it, even when errors are expected. Options are filled in before the call, since
 * comment capture, the statement callback and resuming a fragment all act during the parse.
 */
#include "ParserFixture.h"

using namespace Vorn;
using namespace Vorn::ParserTest;

VORN_FASTINT(VornParseErrorLimit)
VORN_FASTINT(VornRecursionLimit)
VORN_FASTFLAG(VornExportValueSyntax)

namespace
{

class ParserEntry : public ParserFixture
{
};

TEST_F(ParserEntry, LineCounts)
{
    struct Case
    {
        const char* source;
        size_t lines;
    };

    // A final newline ends its line without starting another: "x = 1\n" is 1 line and "x =
    // 1\n\n\n" is 3. The empty text has 0 lines but still gives a tree.
    const Case cases[] = {
        {"", 0},
        {"x = 1", 1},
        {"x = 1\n", 1},
        {"x = 1\ny = 2", 2},
        {"x = 1\n\n\n", 3},
        {"-- only a comment", 1},
    };

    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.source);
        ParseResult result = parse(c.source);
        ASSERT_TRUE(result.root);
        EXPECT_TRUE(result.errors.empty());
        EXPECT_EQ(result.lines, c.lines);
    }

    EXPECT_EQ(parse("").root->body.size, 0u);
}

TEST_F(ParserEntry, HotComments)
{
    // Only "--!" at the very start of a line comment counts, so the long comment and "--x!" are
    // left out. Spaces and tabs at the end are trimmed, which leaves "--! " with empty content.
    // The native comment is no header because a statement comes before it.
    ParseResult result = parse("--!strict\nx = 1 --!native  \t\n--! \n-- plain\n--[[!long]]\n--x!");
    ASSERT_EQ(result.hotcomments.size(), 3u);
    EXPECT_TRUE(result.hotcomments[0].header);
    EXPECT_EQ(result.hotcomments[0].content, "strict");
    EXPECT_EQ(result.hotcomments[0].location, Location(Position(0, 0), Position(0, 9)));
    EXPECT_FALSE(result.hotcomments[1].header);
    EXPECT_EQ(result.hotcomments[1].content, "native");
    EXPECT_EQ(result.hotcomments[2].content, "");

    // Not collected unless asked for.
    EXPECT_TRUE(result.commentLocations.empty());

    ParseOptions options;
    options.captureComments = true;
    ParseResult captured = parse("--a\nx = 1 --[[b]]\n--[[c", options);
    // The comment that is never closed is recorded as well as reported as an error.
    ASSERT_EQ(captured.commentLocations.size(), 3u);
    EXPECT_EQ(captured.commentLocations[0].type, Lexeme::Comment);
    EXPECT_EQ(captured.commentLocations[1].type, Lexeme::LongComment);
    EXPECT_EQ(captured.commentLocations[2].type, Lexeme::UnfinishedComment);
    EXPECT_FALSE(captured.errors.empty());
}

TEST_F(ParserEntry, LookaheadStepsOverComments)
{
    // In each snippet a comment stands between two tokens that have to be seen together to choose
    // the right reading, such as the x and "=" of a record field.
    const char* const clean[] = {
        "local t = {x --[[c]] = 1}",
        "local t = {x -- c\n= 1}",
        "local f = g< --[[c]] <number>>",
        "type T = {read --[[c]] x: number}",
    };
    for (const char* source : clean)
    {
        SCOPED_TRACE(source);
        EXPECT_EQ(errorsOf(source), std::vector<std::string>());
    }

    AstStatLocal* local = parseClean("local t = {x --[[c]] = 1}")->body[0]->as<AstStatLocal>();
    ASSERT_TRUE(local && local->values.size == 1 && local->values[0]->is<AstExprTable>());
    // If the comment had hidden the "=", x would have been taken as a list value.
    EXPECT_EQ(local->values[0]->as<AstExprTable>()->items[0].kind, AstExprTable::Item::Record);

    // A stray token before the expected one is dropped with it, a comment in between or not.
    ParseOptions options;
    options.captureComments = true;
    ParseResult stray = parse("if x y --[[c]] then end", options);
    ASSERT_EQ(stray.errors.size(), 1u);
    EXPECT_EQ(stray.errors[0].getMessage(), "Expected 'then' when parsing if statement, got 'y'");
    // The comment is passed while looking past the stray y and again on the way to "then", but
    // must be recorded once.
    EXPECT_EQ(stray.commentLocations.size(), 1u);
}

// A pass that keeps pace with the parser gets the chunk's statements in order, each complete, with
// the header comments already read, and nothing from inside them.
TEST_F(ParserEntry, TopLevelStatementsAreHandedOverAsTheyComplete)
{
    std::vector<AstStat*> handed;
    std::vector<bool> semicolons;
    std::vector<bool> headerRead;

    ParseOptions options;
    // The values are copied during the call, not read from the tree afterwards, which proves that
    // the semicolon and the header comment were already in place at that moment.
    options.onTopLevelStatement = [&](AstStat* stat, const std::vector<HotComment>& hotcomments) {
        handed.push_back(stat);
        semicolons.push_back(stat->hasSemicolon);
        headerRead.push_back(!hotcomments.empty() && hotcomments.front().header && hotcomments.front().content == "optimize 2");
    };

    ParseResult result = parse("--!optimize 2\nlocal x = 1; do local y = x end\nfunction f() if x then return 1 end end", options);
    ASSERT_TRUE(result.errors.empty());

    ASSERT_EQ(handed.size(), 3u);
    // The same pointers in the same order as the root's body; the local inside the do block and
    // the return inside f are not handed over.
    EXPECT_EQ(std::vector<AstStat*>(result.root->body.begin(), result.root->body.end()), handed);
    EXPECT_EQ(semicolons, (std::vector<bool>{true, false, false}));
    EXPECT_EQ(headerRead, (std::vector<bool>{true, true, true}));
}

// A tree with errors is never compiled, so nothing after the first error is handed over.
TEST_F(ParserEntry, NoStatementIsHandedOverOnceAnErrorIsFound)
{
    // The count is how many statements were complete before the first error. In the last row both
    // are handed over before the stray ")" is reached, so having received statements does not
    // promise that the parse will succeed.
    const std::pair<const char*, size_t> cases[] = {
        {"x = 1\ny = = 2\nz = 3", 1},
        {"x = (1\nz = 3", 0},
        {"x = 1\nz = 3\n)", 2},
    };

    for (const auto& [source, count] : cases)
    {
        SCOPED_TRACE(source);
        size_t handed = 0;

        ParseOptions options;
        options.onTopLevelStatement = [&handed](AstStat*, const std::vector<HotComment>&) { ++handed; };

        EXPECT_FALSE(parse(source, options).errors.empty());
        EXPECT_EQ(handed, count);
    }
}

TEST_F(ParserEntry, FatalErrorLeavesNoTree)
{
    // The 30 parentheses below are enough to pass a limit of 20.
    ScopedFlag<int> limit(FInt::VornRecursionLimit, 20);

    ParseResult result = parse("--!strict\nbreak\nx = " + std::string(30, '(') + "1" + std::string(30, ')'));
    EXPECT_EQ(result.root, nullptr);
    EXPECT_EQ(result.lines, 0u);
    // The "--!strict" comment was read, but a fatal error drops it along with the tree and the
    // line count.
    EXPECT_TRUE(result.hotcomments.empty());
    // Errors found earlier are kept, and the fatal one is added last.
    ASSERT_EQ(result.errors.size(), 2u);
    EXPECT_EQ(result.errors[0].getMessage(), "break statement must be inside a loop");
    EXPECT_EQ(result.errors[1].getMessage(), "Exceeded allowed recursion depth; simplify your expression to make the code compile");
}

TEST_F(ParserEntry, ErrorLimit)
{
    std::string manyErrors;
    for (int i = 0; i < 150; ++i)
        manyErrors += "break\n";

    ParseResult limited = parse(manyErrors);
    EXPECT_EQ(limited.root, nullptr);
    // The 100 ordinary errors fill indices 0 to 99, and the notice about the limit follows at 100.
    ASSERT_EQ(limited.errors.size(), 101u);
    EXPECT_EQ(limited.errors[99].getMessage(), "break statement must be inside a loop");
    EXPECT_EQ(limited.errors[100].getMessage(), "Reached error limit (100)");

    ParseOptions unlimited;
    unlimited.noErrorLimit = true;
    ParseResult all = parse(manyErrors, unlimited);
    ASSERT_TRUE(all.root);
    EXPECT_EQ(all.errors.size(), 150u);

    ScopedFlag<int> one(FInt::VornParseErrorLimit, 1);
    ParseResult first = parse(manyErrors);
    EXPECT_EQ(first.root, nullptr);
    // With a limit of 1 the error stands alone and no notice about the limit is added.
    ASSERT_EQ(first.errors.size(), 1u);
    EXPECT_EQ(first.errors[0].getMessage(), "break statement must be inside a loop");
}

TEST_F(ParserEntry, OneMessagePerLocation)
{
    // The name error and the incomplete statement land on the same token.
    ParseResult result = parse(")");
    ASSERT_EQ(result.errors.size(), 1u);
    AstStatError* error = result.root->body[0]->as<AstStatError>();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->messageIndex, 0u);

    // The same place reported again after another error gives a second message.
    ParseResult twice = parse("break break");
    EXPECT_EQ(twice.errors.size(), 2u);
}

TEST_F(ParserEntry, ParseErrorsMessage)
{
    ParseError a(Location(), "first");
    ParseError b(Location(), "second");

    // A single error speaks for itself; for any other number, zero included, the text is just the
    // count.
    EXPECT_STREQ(ParseErrors({a}).what(), "first");
    EXPECT_STREQ(ParseErrors({a, b, a}).what(), "3 parse errors");
    EXPECT_STREQ(ParseErrors({}).what(), "0 parse errors");
    EXPECT_EQ(ParseErrors({a, b}).getErrors().size(), 2u);

    try
    {
        ParseError::raise(Location(Position(1, 2), Position(1, 3)), "value %d", 7);
        // Reached only if raise returns, which it must not do: it formats its arguments and
        // throws.
        FAIL() << "raise returned";
    }
    catch (const ParseError& e)
    {
        EXPECT_STREQ(e.what(), "value 7");
        EXPECT_EQ(e.getLocation().begin, Position(1, 2));
    }
}

TEST_F(ParserEntry, ParseExprNeedsTheWholeText)
{
    std::string whole = "a + b * 2";
    ParseExprResult ok = Parser::parseExpr(whole.data(), whole.size(), names, allocator);
    EXPECT_TRUE(ok.errors.empty());
    EXPECT_EQ(shape(ok.expr), "Add(a, Mul(b, 2))");
    EXPECT_EQ(ok.lines, 1u);

    std::string two = "a b";
    ParseExprResult trailing = Parser::parseExpr(two.data(), two.size(), names, allocator);
    // The "a" alone would be a valid expression, but leftover text means that no expression is
    // returned at all.
    EXPECT_EQ(trailing.expr, nullptr);
    ASSERT_EQ(trailing.errors.size(), 1u);
    EXPECT_EQ(trailing.errors[0].getMessage(), "Expected end of file");
    EXPECT_EQ(trailing.errors[0].getLocation().begin, Position(0, 2));
}

TEST_F(ParserEntry, TrailingInputAfterTheChunk)
{
    // Both "end" and "until" close a block, so the chunk stops at them; with nothing open to
    // close, they are reported as trailing input.
    EXPECT_EQ(firstError("x = 1 end"), "Expected <eof>, got 'end'");
    EXPECT_EQ(firstError("until x"), "Expected <eof>, got 'until'");
}

// A zero byte ends the tokens; the text after it fails the parse at the zero byte unless it is padding.
TEST_F(ParserEntry, ZeroByteBeforeTheEndOfTheText)
{
    using namespace std::string_literals;
    struct Case
    {
        // A std::string carries its own length, so the text after a zero byte reaches the parser;
        // a const char* would be cut off there.
        std::string source;
        std::vector<std::string> errors;
    };
    // Each error starts with its line and column, counted from zero: "print(1)" fills columns 0 to
    // 7, so the zero byte is at 0,8. The row with only zero bytes and whitespace after the call
    // counts as padding and gives no error. Inside a string, the string is reported at its opening
    // quote, and f( then also misses its ")" at the zero byte.
    const Case cases[] = {
        {"print(1)\0 garbage ((((\nprint(2)\n"s, {"0,8: Expected <eof>, got '\\0'"}},
        {"-- note\0print(2)"s, {"0,7: Expected <eof>, got '\\0'"}},
        {"x = 1 +\0 2"s, {"0,7: Expected identifier when parsing expression, got '\\0'"}},
        {"if x then\n\0 end"s, {"1,0: Expected 'end' (to close 'then' at line 1), got '\\0'"}},
        {"print(1)\n\0\0 \n\0"s, {}},
        {"x = 'ab\0cd'\n"s, {"0,4: Malformed string; did you forget to finish it?"}},
        {"f('ab\0cd')"s,
            {"0,2: Malformed string; did you forget to finish it?", "0,5: Expected ')' (to close '(' at column 2), got '\\0'"}},
        {"--[[ab\0]]"s, {"0,0: Expected identifier when parsing expression, got unfinished comment"}},
    };

    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.source);
        std::vector<std::string> errors;
        for (const ParseError& error : parse(c.source).errors)
            errors.push_back(format("%u,%u: %s", error.getLocation().begin.line, error.getLocation().begin.column, error.what()));
        EXPECT_EQ(errors, c.errors);
    }

    // The length 3 is given because the constructor without it would stop at the zero byte and
    // store just "a".
    std::string expression("a\0b", 3);
    EXPECT_EQ(Parser::parseExpr(expression.data(), expression.size(), names, allocator).expr, nullptr);
}

TEST_F(ParserEntry, FragmentResumesWithKnownLocals)
{
    ParseResult outer = parse("local a = 1");
    ASSERT_TRUE(outer.root);
    AstLocal* a = outer.root->body[0]->as<AstStatLocal>()->vars[0];

    ParseOptions options;
    FragmentParseResumeSettings fragment;
    // The resumed text does not declare a itself, so without this entry the name would resolve to
    // a global.
    fragment.localMap[a->name] = a;
    fragment.localStack.push_back(a);
    fragment.resumePosition = Position(5, 0);
    options.parseFragment = fragment;

    ParseResult resumed = parse("b = a", options);
    ASSERT_TRUE(resumed.root);
    AstExprLocal* use = resumed.root->body[0]->as<AstStatAssign>()->values[0]->as<AstExprLocal>();
    ASSERT_TRUE(use);
    EXPECT_EQ(use->local, a);
    EXPECT_EQ(use->location.begin, Position(5, 4));
}

} // namespace
