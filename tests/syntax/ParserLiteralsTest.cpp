/*
 * Pins how literals in source text become AST constants: numbers, integers, quoted, raw and
 * interpolated strings, and table constructors. Each test parses a short snippet and checks the
 * kind of node, its value and, for bad input, the exact message. parseReturned takes a bare
 * expression, while parse and firstError take whole statements, so failing literals get "return "
 * put in front by hand. Where a result depends on a fast flag, a ScopedFlag fixes it before the
 * parse that relies on it.
 */
#include "ParserFixture.h"

#include <math.h>

using namespace Vorn;
using namespace Vorn::ParserTest;

VORN_FASTFLAG(VornIntegerType2)
VORN_FASTFLAG(VornNoDuplicateBinaryPrefix)
VORN_FASTFLAG(VornTableEntriesDontNeedToMatchIndent)

namespace
{

class ParserLiterals : public ParserFixture
{
};

// Overflow and lost precision still leave a constant node behind, so a row states the value
// together with the result instead of an error message.
struct NumberCase
{
    const char* source;
    double value;
    ConstantNumberParseResult result;
};

TEST_F(ParserLiterals, Numbers)
{
    // Doubles hold every integer up to 2^53 = 9007199254740992. 2^53 + 1 rounds back to 2^53, so
    // its decimal and hex spellings are both Imprecise. 0xFFFFFFFFFFFFFFFF is 2^64 - 1 and rounds
    // to 2^64, yet counts as Ok; one digit more gives an overflow result with the value held at
    // 2^64. A leading zero alone turns 9007199254740992 from Ok to Imprecise, while 007 stays Ok.
    // 1e400 becomes infinity and is Ok too.
    const NumberCase cases[] = {
        {"1_000", 1000, ConstantNumberParseResult::Ok},
        {"0", 0, ConstantNumberParseResult::Ok},
        {"007", 7, ConstantNumberParseResult::Ok},
        {"999999999999999", 999999999999999.0, ConstantNumberParseResult::Ok},
        {"1234567890123456", 1234567890123456.0, ConstantNumberParseResult::Ok},
        {"0000000000000001", 1, ConstantNumberParseResult::Ok},
        {"0x10", 16, ConstantNumberParseResult::Ok},
        {"0b101", 5, ConstantNumberParseResult::Ok},
        {"0B1_1", 3, ConstantNumberParseResult::Ok},
        {"1.5e3", 1500, ConstantNumberParseResult::Ok},
        {".5", 0.5, ConstantNumberParseResult::Ok},
        {"0xFFFFFFFFFFFFFFFF", 18446744073709551616.0, ConstantNumberParseResult::Ok},
        {"0x1FFFFFFFFFFFFFFFF", 18446744073709551616.0, ConstantNumberParseResult::HexOverflow},
        {"0b11111111111111111111111111111111111111111111111111111111111111111", 18446744073709551616.0, ConstantNumberParseResult::BinOverflow},
        {"0b1111111111111111111111111111111111111111111111111111111111111111", 18446744073709551616.0, ConstantNumberParseResult::Ok},
        {"9007199254740993", 9007199254740992.0, ConstantNumberParseResult::Imprecise},
        {"9007199254740992", 9007199254740992.0, ConstantNumberParseResult::Ok},
        {"09007199254740992", 9007199254740992.0, ConstantNumberParseResult::Imprecise},
        {"0x20000000000001", 9007199254740992.0, ConstantNumberParseResult::Imprecise},
        {"1e400", HUGE_VAL, ConstantNumberParseResult::Ok},
    };

    for (const NumberCase& c : cases)
    {
        // All rows share the same assertions, so the trace is what names the failing literal.
        SCOPED_TRACE(c.source);
        AstExprConstantNumber* number = parseReturned(c.source)->as<AstExprConstantNumber>();
        ASSERT_TRUE(number);
        // The comparison is exact because a tolerance would also accept a neighbouring double, and
        // the rows around 2^53 are about that last step.
        EXPECT_EQ(number->value, c.value);
        EXPECT_EQ(number->parseResult, c.result);
    }
}

TEST_F(ParserLiterals, MalformedNumbers)
{
    // Covers the "0b0b1" row, whose binary prefix is repeated; the other rows have at most one
    // prefix.
    ScopedFlag<bool> noDuplicatePrefix(FFlag::VornNoDuplicateBinaryPrefix, true);

    for (const char* source : {"0x", "0b", "0b2", "0xg", "1.2.3", "0b0b1", "1i", "12e"})
    {
        SCOPED_TRACE(source);
        // With integers off, the suffix in "1i" makes the number malformed. The Integers test
        // turns the flag on and expects the same text to be the integer 1.
        ScopedFlag<bool> integers(FFlag::VornIntegerType2, false);
        ParseResult result = parse(std::string("return ") + source);
        ASSERT_EQ(result.errors.size(), 1u);
        EXPECT_EQ(result.errors[0].getMessage(), "Malformed number");
        // The return statement survives, with an error node where the number stood.
        EXPECT_TRUE(result.root->body[0]->as<AstStatReturn>()->list[0]->is<AstExprError>());
    }
}

TEST_F(ParserLiterals, Integers)
{
    ScopedFlag<bool> integers(FFlag::VornIntegerType2, true);
    ScopedFlag<bool> noDuplicatePrefix(FFlag::VornNoDuplicateBinaryPrefix, true);

    struct Case
    {
        const char* source;
        long long value;
    };

    // Decimal text stops at 2^63 - 1, but hex may fill all 64 bits and is read as two's
    // complement: sixteen F digits give -1, and 0x8000000000000000 gives the lowest long long. A
    // leading zero does not mean octal, so 010i is 10.
    const Case values[] = {
        {"1i", 1},
        {"0i", 0},
        {"1_000i", 1000},
        {"9223372036854775807i", 9223372036854775807ll},
        {"0xFFFFFFFFFFFFFFFFi", -1},
        {"0x8000000000000000i", (long long)(1ull << 63)},
        {"0b101i", 5},
        {"010i", 10},
    };

    for (const Case& c : values)
    {
        SCOPED_TRACE(c.source);
        AstExprConstantInteger* integer = parseReturned(c.source)->as<AstExprConstantInteger>();
        ASSERT_TRUE(integer);
        EXPECT_EQ(integer->value, c.value);
    }

    struct ErrorCase
    {
        const char* source;
        const char* error;
    };

    // Bad digits or a fraction are malformed, while well-formed digits that do not fit overflow.
    // 9223372036854775808 is 2^63, one past the decimal maximum, and 0x10000000000000000 is 2^64,
    // which needs a 65th bit.
    const ErrorCase errors[] = {
        {"1.5i", "Malformed integer"},
        {"0b0b1i", "Malformed integer"},
        {"0b2i", "Malformed integer"},
        {"0xi", "Malformed integer"},
        {"9223372036854775808i", "Integer overflow"},
        {"0x10000000000000000i", "Integer overflow"},
        {"0b11111111111111111111111111111111111111111111111111111111111111111i", "Integer overflow"},
    };

    for (const ErrorCase& c : errors)
    {
        SCOPED_TRACE(c.source);
        EXPECT_EQ(firstError(std::string("return ") + c.source), c.error);
    }
}

TEST_F(ParserLiterals, Strings)
{
    struct Case
    {
        const char* source;
        const char* value;
        AstExprConstantString::QuoteStyle style;
    };

    // Sources are escaped twice: "'a\\tb'" hands the parser a backslash and a t, and the expected
    // value holds a real tab. Backquotes without an expression give an ordinary string constant. A
    // raw string drops a newline right after its opener, and [==[ closes only at ]==], so the
    // inner ]] is text.
    const Case cases[] = {
        {"'plain'", "plain", AstExprConstantString::QuotedSimple},
        {"\"\"", "", AstExprConstantString::QuotedSimple},
        {"'a\\tb'", "a\tb", AstExprConstantString::QuotedSimple},
        {"\"q\\\"\"", "q\"", AstExprConstantString::QuotedSimple},
        {"`plain`", "plain", AstExprConstantString::QuotedSimple},
        {"[[\nlong]]", "long", AstExprConstantString::QuotedRaw},
        {"[==[a]]b]==]", "a]]b", AstExprConstantString::QuotedRaw},
    };

    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.source);
        AstExprConstantString* string = parseReturned(c.source)->as<AstExprConstantString>();
        ASSERT_TRUE(string);
        EXPECT_EQ(std::string(string->value.data, string->value.size), c.value);
        // A zero follows the text but is not counted in size; for the empty string it is data[0].
        EXPECT_EQ(string->value.data[string->value.size], 0);
        EXPECT_EQ(string->quoteStyle, c.style);
    }

    // The bad string is consumed, and the statement goes on.
    ParseResult result = parse("x = '\\xZZ' y = 1");
    ASSERT_EQ(result.errors.size(), 1u);
    EXPECT_EQ(result.errors[0].getMessage(), "String literal contains malformed escape sequence");
    EXPECT_EQ(result.root->body.size, 2u);
}

TEST_F(ParserLiterals, InterpolatedStrings)
{
    // Text and expressions alternate, starting and ending with text, so two expressions come with
    // three strings: "a", "b" and "c".
    AstExprInterpString* interp = parseReturned("`a{1}b{x}c`")->as<AstExprInterpString>();
    ASSERT_TRUE(interp);
    ASSERT_EQ(interp->strings.size, 3u);
    ASSERT_EQ(interp->expressions.size, 2u);
    EXPECT_EQ(std::string(interp->strings[1].data, interp->strings[1].size), "b");
    EXPECT_EQ(shape(interp->expressions[1]), "x");

    ParseResult empty = parse("return `a{}b`");
    ASSERT_EQ(empty.errors.size(), 1u);
    EXPECT_EQ(empty.errors[0].getMessage(), "Malformed interpolated string, expected expression inside '{}'");
    AstExprInterpString* withError = empty.root->body[0]->as<AstStatReturn>()->list[0]->as<AstExprInterpString>();
    ASSERT_TRUE(withError);
    // After the error only the "a" before the braces is kept. A tree with errors therefore breaks
    // the rule of one more string than expressions.
    EXPECT_EQ(withError->strings.size, 1u);
    ASSERT_EQ(withError->expressions.size, 1u);
    EXPECT_TRUE(withError->expressions[0]->is<AstExprError>());

    ParseResult unterminated = parse("return `a{x");
    ASSERT_EQ(unterminated.errors.size(), 1u);
    EXPECT_EQ(unterminated.errors[0].getMessage(), "Malformed interpolated string; did you forget to add a '}'?");
    AstExprInterpString* partial = unterminated.root->body[0]->as<AstStatReturn>()->list[0]->as<AstExprInterpString>();
    ASSERT_TRUE(partial);
    // With no closing brace there is no text after x, so code that reads strings[i + 1] for an
    // expression would run past the end here.
    EXPECT_EQ(partial->strings.size, partial->expressions.size);

    EXPECT_EQ(firstError("return `a{x y}`"), "Malformed interpolated string, got 'y'");
    EXPECT_EQ(firstError("return `\\xZZ{1}`"), "Interpolated string literal contains malformed escape sequence");
}

TEST_F(ParserLiterals, TableConstructors)
{
    AstExprTable* empty = parseReturned("{}")->as<AstExprTable>();
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->items.size, 0u);
    // Columns start at 7 because parseReturned puts "return " before the text; the end column is
    // exclusive.
    EXPECT_EQ(empty->location, Location(Position(0, 7), Position(0, 9)));

    // Commas and semicolons both separate items, and a trailing separator adds none.
    AstExprTable* list = parseReturned("{1, 2; 3,}")->as<AstExprTable>();
    ASSERT_TRUE(list);
    ASSERT_EQ(list->items.size, 3u);
    for (const AstExprTable::Item& item : list->items)
        EXPECT_EQ(item.kind, AstExprTable::Item::List);

    AstExprTable* mixed = parseReturned("{x = 1, [2] = 3, y, f = function() end}")->as<AstExprTable>();
    ASSERT_TRUE(mixed);
    ASSERT_EQ(mixed->items.size, 4u);
    EXPECT_EQ(mixed->items[0].kind, AstExprTable::Item::Record);
    // The name in "x = 1" is stored as a string constant, and Unquoted is what tells it from a
    // string written in quotes.
    EXPECT_EQ(mixed->items[0].key->as<AstExprConstantString>()->quoteStyle, AstExprConstantString::Unquoted);
    EXPECT_EQ(shape(mixed->items[0].key), "'x'");
    EXPECT_EQ(mixed->items[1].kind, AstExprTable::Item::General);
    EXPECT_EQ(mixed->items[2].kind, AstExprTable::Item::List);
    // A function stored in a field takes its debug name from the key.
    EXPECT_STREQ(mixed->items[3].value->as<AstExprFunction>()->debugName.value, "f");
}

TEST_F(ParserLiterals, MissingSeparatorsInTables)
{
    ScopedFlag<bool> indentMatters(FFlag::VornTableEntriesDontNeedToMatchIndent, false);

    // Items at the same column read as a list with a forgotten comma.
    ParseResult aligned = parse("x = {\n  a = 1\n  b = 2\n}");
    ASSERT_EQ(aligned.errors.size(), 1u);
    EXPECT_EQ(aligned.errors[0].getMessage(), "Expected ',' after table constructor element");
    EXPECT_EQ(aligned.root->body[0]->as<AstStatAssign>()->values[0]->as<AstExprTable>()->items.size, 2u);

    // At another column the table ends there.
    ParseResult misaligned = parse("x = {\n  a = 1\n    b = 2\n}");
    ASSERT_FALSE(misaligned.errors.empty());
    EXPECT_EQ(misaligned.errors[0].getMessage(), "Expected '}' (to close '{' at line 1), got 'b'");

    // Replaces the value set at the top for the parses below, so the text that just failed, with b
    // at column 4 under a at column 2, now reads as a list lacking a comma.
    ScopedFlag<bool> indentIgnored(FFlag::VornTableEntriesDontNeedToMatchIndent, true);
    ParseResult anyColumn = parse("x = {\n  a = 1\n    b = 2\n}");
    ASSERT_EQ(anyColumn.errors.size(), 1u);
    EXPECT_EQ(anyColumn.errors[0].getMessage(), "Expected ',' after table constructor element");

    EXPECT_EQ(firstError("x = {[1] 2}"), "Expected '=' when parsing table field, got '2'");
}

} // namespace
