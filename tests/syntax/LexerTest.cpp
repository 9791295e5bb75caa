/*
 * Tests the lexer from single tokens up to whole streams, then the helpers around it: decoding of
 * strings, wording of tokens for messages, and the table of names. Stream tests turn a source into
 * Token values through lexAll and textOf and compare them with a table of cases. Others step a
 * Lexer by hand with next and then read current, previousLocation or the brace stack. Lexers in
 * one fixture share a name table, so their names can be compared by pointer, and a source must
 * stay in place while its lexer or lexemes are in use.
 */
#include "Vorn/Lexer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <vector>

using namespace Vorn;

namespace
{

// A token reduced to what the tables compare: its kind and the text it carries.
struct Token
{
    Lexeme::Type type;
    std::string text;

    // Lets whole vectors of tokens be compared at once. Places are left out and have their own
    // tests.
    bool operator==(const Token& other) const
    {
        return type == other.type && text == other.text;
    }
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Token.
// The kind is printed as its number.
void PrintTo(const Token& token, std::ostream* os)
{
    *os << "{" << int(token.type) << ", \"" << token.text << "\"}";
}

// Chooses the accessor by the kind of token, since a member belonging to another kind gives
// nothing. Tokens without any content give an empty string, so the tables can leave their text
// out.
std::string textOf(const Lexeme& lexeme)
{
    // Data may be null, and a std::string must not be built from a null pointer, so that case
    // becomes an empty string.
    if (Lexeme::carriesText(lexeme.type))
        return lexeme.getData() ? std::string(lexeme.getData(), lexeme.getLength()) : std::string();
    // A lexer that only looks names up gives null for an unknown one; the marker keeps that apart
    // from an empty name.
    if (Lexeme::carriesName(lexeme.type))
        return lexeme.getName() ? lexeme.getName() : "<null>";
    // Written in decimal, as std::to_string does in the expected values: 0x430 becomes "1072", and
    // bytes that are not valid UTF-8 become "0".
    if (lexeme.type == Lexeme::InvalidCharacter)
        return std::to_string(lexeme.getCodepoint());
    return "";
}

// Short form for table rows; operators and other tokens without content leave the text at its
// default.
Token T(Lexeme::Type type, std::string text = "")
{
    return {type, std::move(text)};
}

// A single character's token type is its byte value. Going through unsigned char keeps bytes from
// 0x80 up positive where char is signed, as a negative number would match no token.
Token C(char ch)
{
    return {Lexeme::Type(static_cast<unsigned char>(ch)), ""};
}

// Holds what a lexer needs around it, so that a test has only to supply a source.
class LexerTest : public ::testing::Test
{
protected:
    Allocator allocator;
    // Built from the allocator, so it must be declared after it: members are initialised in order
    // of declaration and destroyed in reverse.
    AstNameTable names{allocator};

    // Every lexeme up to, not including, the end of input.
    std::vector<Lexeme> lexAll(const std::string& source, bool skipComments = false)
    {
        // Keeps a copy of the source in the fixture, because callers pass temporaries and the
        // lexemes returned point into the text. A further call can make the vector grow and move
        // its strings, so the lexemes of one call are to be used before the next.
        sources.push_back(source);
        const std::string& text = sources.back();
        Lexer lexer(text.data(), text.size(), names);
        lexer.setSkipComments(skipComments);

        std::vector<Lexeme> result;
        // The limit of 100 ends the loop for a lexer that never reaches the end of input, so the
        // comparison fails and the test does not hang. A source for this helper must therefore
        // have no more tokens than that.
        while (lexer.next().type != Lexeme::Eof && result.size() < 100)
            result.push_back(lexer.current());
        return result;
    }

    // Reduces each lexeme to its kind and a copy of its text, so the result no longer depends on
    // where the source is stored.
    std::vector<Token> tokens(const std::string& source, bool skipComments = false)
    {
        std::vector<Token> result;
        for (const Lexeme& lexeme : lexAll(source, skipComments))
            result.push_back({lexeme.type, textOf(lexeme)});
        return result;
    }

    // Lexemes point into their source, which must outlive them.
    std::vector<std::string> sources;
};

struct StreamCase
{
    const char* name;
    std::string source;
    std::vector<Token> expected;
};

} // namespace

// Adds one helper for tests that compare whole token streams; they differ only in their tables.
class LexerStreamTest : public LexerTest
{
protected:
    void check(const std::vector<StreamCase>& cases)
    {
        for (const StreamCase& c : cases)
        {
            // Names the row in any failure. The comparison below does not stop the test, so all
            // rows are tried.
            SCOPED_TRACE(c.name);
            EXPECT_EQ(tokens(c.source), c.expected);
        }
    }
};

// The lexer decides only where a number ends, not whether it is a valid one: "1..2" and "12abc"
// each come out as one Number token with the text as written.
TEST_F(LexerStreamTest, Numbers)
{
    // A sign belongs to a number only as part of an exponent. In "1e-3" it follows the exponent
    // mark and stays inside, but in "0x1e+5" the e is a hexadecimal digit, so the number is "0x1e"
    // and the plus and the 5 are tokens of their own.
    check({
        {"dots between names", "a.b", {T(Lexeme::Name, "a"), C('.'), T(Lexeme::Name, "b")}},
        {"leading point", ".5", {T(Lexeme::Number, ".5")}},
        {"points are number characters", "1..2", {T(Lexeme::Number, "1..2")}},
        {"hexadecimal", "0x1F", {T(Lexeme::Number, "0x1F")}},
        {"exponent sign", "1e-3", {T(Lexeme::Number, "1e-3")}},
        {"capital exponent", "2E+10", {T(Lexeme::Number, "2E+10")}},
        {"underscores", "1_000", {T(Lexeme::Number, "1_000")}},
        {"suffix letters", "12abc", {T(Lexeme::Number, "12abc")}},
        {"minus is not part of a number", "1-2", {T(Lexeme::Number, "1"), C('-'), T(Lexeme::Number, "2")}},
        {"sign only right after e", "0x1e+5", {T(Lexeme::Number, "0x1e"), C('+'), T(Lexeme::Number, "5")}},
        {"binary", "0b1010 x", {T(Lexeme::Number, "0b1010"), T(Lexeme::Name, "x")}},
    });
}

// The longest operator that fits is taken, from left to right. So "..=" is one assignment
// operator, while "...=" gives the three dots first and then a lone equals sign. Characters that
// form no operator stand for themselves, even a control character.
TEST_F(LexerStreamTest, OperatorsAndCharacters)
{
    // The attribute rows show that the sign is not part of the text: "@native" carries "native". A
    // space after the sign ends the attribute at once, leaving an empty name and a separate token
    // x, and a bracket right after it opens a list.
    check({
        {"two and three character operators", "== <= >= ~= .. ... -> :: // += -= *= /= //= %= ^= ..=",
            {T(Lexeme::Equal), T(Lexeme::LessEqual), T(Lexeme::GreaterEqual), T(Lexeme::NotEqual), T(Lexeme::DoubleDot), T(Lexeme::TripleDot),
                T(Lexeme::Arrow), T(Lexeme::DoubleColon), T(Lexeme::DoubleSlash), T(Lexeme::PlusAssign), T(Lexeme::MinusAssign),
                T(Lexeme::StarAssign), T(Lexeme::SlashAssign), T(Lexeme::DoubleSlashAssign), T(Lexeme::PercentAssign), T(Lexeme::CaretAssign),
                T(Lexeme::DoubleDotAssign)}},
        {"single characters", "# & ( ) , ; ? ] | + - * / % ^ < > = ~ : . { } ! $ \\",
            {C('#'), C('&'), C('('), C(')'), C(','), C(';'), C('?'), C(']'), C('|'), C('+'), C('-'), C('*'), C('/'), C('%'), C('^'), C('<'), C('>'),
                C('='), C('~'), C(':'), C('.'), C('{'), C('}'), C('!'), C('$'), C('\\')}},
        {"no ':=' operator", ":=", {C(':'), C('=')}},
        {"longest operator first", "...=", {T(Lexeme::TripleDot), C('=')}},
        {"control character", std::string("\x01", 1), {C('\x01')}},
        {"reserved words and names", "while whilex _end", {T(Lexeme::ReservedWhile, "while"), T(Lexeme::Name, "whilex"), T(Lexeme::Name, "_end")}},
        {"attributes", "@ x @native @[",
            {T(Lexeme::Attribute, ""), T(Lexeme::Name, "x"), T(Lexeme::Attribute, "native"), T(Lexeme::AttributeListOpen)}},
    });
}

// The number of equals signs in the opening bracket has to be met exactly by the closing one. In
// "[==[a]=]b]]c]==]" the closers with one sign and with none are plain text, so the string is
// "a]=]b]]c". Line breaks are kept as they stand here; fixupMultilineString deals with them later.
TEST_F(LexerStreamTest, LongBracketsAndComments)
{
    // For "[=[a]==]]=]" the closer with two signs fails and the scan must go on from there to find
    // the right one. The rows about later lines make sure that a carriage return or zero byte
    // further down ends only the comment on its own line. What follows a zero byte is not read at
    // all, so "-- a\0b\rc" yields a single comment.
    check({
        {"level 0", "[[a]]", {T(Lexeme::LongString, "a")}},
        {"level 2 with inner brackets", "[==[a]=]b]]c]==]", {T(Lexeme::LongString, "a]=]b]]c")}},
        {"level 1 with line breaks", "[=[\nx\r\n]=]", {T(Lexeme::LongString, "\nx\r\n")}},
        {"close with extra equals resumes the scan", "[=[a]==]]=]", {T(Lexeme::LongString, "a]==]")}},
        {"unterminated", "[==[abc]=]", {T(Lexeme::MalformedString)}},
        {"zero byte ends the scan", std::string("[[ab\0]]", 7), {T(Lexeme::MalformedString)}},
        {"equals without second bracket", "[=x", {T(Lexeme::MalformedString), T(Lexeme::Name, "x")}},
        {"plain bracket", "[x]", {C('['), T(Lexeme::Name, "x"), C(']')}},
        {"long comment", "--[==[ c ]] ]==] x", {T(Lexeme::LongComment, " c ]] "), T(Lexeme::Name, "x")}},
        {"broken opener makes a line comment", "--[=x\ny", {T(Lexeme::Comment, "[=x"), T(Lexeme::Name, "y")}},
        {"line comment ends before CR", "-- hi\r\nx", {T(Lexeme::Comment, " hi"), T(Lexeme::Name, "x")}},
        {"first of CR and zero byte ends the comment", std::string("-- a\rb\0c\n", 9), {T(Lexeme::Comment, " a"), T(Lexeme::Name, "b")}},
        {"first of zero byte and CR ends the comment", std::string("-- a\0b\rc\n", 9), {T(Lexeme::Comment, " a")}},
        {"a later line's CR ends only that line's comment", "-- a\n-- b\n-- c\r\n-- d",
            {T(Lexeme::Comment, " a"), T(Lexeme::Comment, " b"), T(Lexeme::Comment, " c"), T(Lexeme::Comment, " d")}},
        {"a later line's zero byte ends only that line's comment", std::string("-- a\n-- b\0c\n", 12),
            {T(Lexeme::Comment, " a"), T(Lexeme::Comment, " b")}},
        {"comment at end of input", "--", {T(Lexeme::Comment, "")}},
        {"unfinished comment", "--[[ open", {T(Lexeme::UnfinishedComment)}},
    });
}

// The text between the quotes is passed on raw, with escapes still in it; fixupQuotedString
// decodes them later. The lexer follows escapes only far enough to tell which quotes and line
// breaks they cover.
TEST_F(LexerStreamTest, QuotedStrings)
{
    // A bare line break ends the string as malformed and lexing goes on behind it. In "'ab\ncd'"
    // the first piece is malformed, cd is a name, and the last apostrophe opens a new string that
    // the end of input leaves malformed too. A zero byte ends a string even after a backslash.
    check({
        {"apostrophes", "'abc'", {T(Lexeme::QuotedString, "abc")}},
        {"escaped quote stays raw", "\"a\\\"b\"", {T(Lexeme::QuotedString, "a\\\"b")}},
        {"other quote inside", "\"it's\"", {T(Lexeme::QuotedString, "it's")}},
        {"line feed breaks the string", "'ab\ncd'", {T(Lexeme::MalformedString), T(Lexeme::Name, "cd"), T(Lexeme::MalformedString)}},
        {"carriage return breaks the string", "'ab\rc", {T(Lexeme::MalformedString), T(Lexeme::Name, "c")}},
        {"backslash continues the line", "'a\\\nb' x", {T(Lexeme::QuotedString, "a\\\nb"), T(Lexeme::Name, "x")}},
        {"backslash CR LF continues the line", "'a\\\r\nb'", {T(Lexeme::QuotedString, "a\\\r\nb")}},
        {"\\z skips line breaks", "'a\\z \n\n b'", {T(Lexeme::QuotedString, "a\\z \n\n b")}},
        {"end of input", "'abc", {T(Lexeme::MalformedString)}},
        {"backslash at end of input", "'abc\\", {T(Lexeme::MalformedString)}},
        {"zero byte", std::string("'a\0'", 4), {T(Lexeme::MalformedString)}},
        {"backslash before a zero byte", std::string("'a\\\0'", 5), {T(Lexeme::MalformedString)}},
        {"non-ASCII inside", "'\xD0\xB0'", {T(Lexeme::QuotedString, "\xD0\xB0")}},
    });
}

// An interpolated string arrives in pieces around its expressions: a beginning, any number of
// middles and an end, or one simple token if it has no expression. "`a{b}c{d}e`" gives a beginning
// "a", the name b, a middle "c", the name d and an end "e".
TEST_F(LexerStreamTest, InterpolatedStrings)
{
    // A closing brace resumes the string only if it matches the brace that opened the expression,
    // so a table constructor inside keeps its own braces as single characters. Braces in a unicode
    // escape or after a backslash open nothing. A double brace has its own token and still opens
    // an expression, so the closing brace in "`a{{b}`" ends the string and does not stand alone.
    check({
        {"simple", "`abc`", {T(Lexeme::InterpolatedSimple, "abc")}},
        {"one expression", "`a{b}c`", {T(Lexeme::InterpolatedBegin, "a"), T(Lexeme::Name, "b"), T(Lexeme::InterpolatedEnd, "c")}},
        {"two expressions", "`a{b}c{d}e`",
            {T(Lexeme::InterpolatedBegin, "a"), T(Lexeme::Name, "b"), T(Lexeme::InterpolatedMid, "c"), T(Lexeme::Name, "d"),
                T(Lexeme::InterpolatedEnd, "e")}},
        {"table constructor inside", "`{ {x = {}} }`",
            {T(Lexeme::InterpolatedBegin, ""), C('{'), T(Lexeme::Name, "x"), C('='), C('{'), C('}'), C('}'), T(Lexeme::InterpolatedEnd, "")}},
        {"nested", "`a{`b{c}`}d`",
            {T(Lexeme::InterpolatedBegin, "a"), T(Lexeme::InterpolatedBegin, "b"), T(Lexeme::Name, "c"), T(Lexeme::InterpolatedEnd, ""),
                T(Lexeme::InterpolatedEnd, "d")}},
        {"unicode escape opens nothing", "`\\u{7B}x`", {T(Lexeme::InterpolatedSimple, "\\u{7B}x")}},
        {"escaped brace opens nothing", "`\\{x`", {T(Lexeme::InterpolatedSimple, "\\{x")}},
        {"backslash continues the line", "`a\\\nb`", {T(Lexeme::InterpolatedSimple, "a\\\nb")}},
        {"\\z skips line breaks", "`a\\z\n  b`", {T(Lexeme::InterpolatedSimple, "a\\z\n  b")}},
        {"zero byte", std::string("`a\0`", 4), {T(Lexeme::MalformedString)}},
        {"double brace", "`a{{b}`", {T(Lexeme::DoubleBraceInInterpolation, "a"), T(Lexeme::Name, "b"), T(Lexeme::InterpolatedEnd, "")}},
        {"unterminated", "`abc", {T(Lexeme::MalformedString)}},
        {"broken by a line feed", "`a{b}c\n", {T(Lexeme::InterpolatedBegin, "a"), T(Lexeme::Name, "b"), T(Lexeme::MalformedString)}},
        {"closing brace outside any string", "}", {C('}')}},
    });
}

// A character outside ASCII becomes one token holding its codepoint, or 0 if its bytes are not
// valid UTF-8. Blanks give no token at all, so a source made only of them is an empty stream.
TEST_F(LexerStreamTest, InvalidCharactersAndEnd)
{
    // A bad sequence takes no more than the bytes that were fit for it: in "\xD0x" the x is left
    // to become a name. The over-long pair C0 A2 is still decoded, with 0 from the first byte and
    // 0x22 from the second, and so gives the codepoint of a quotation mark.
    check({
        {"Cyrillic a", "\xD0\xB0", {T(Lexeme::InvalidCharacter, std::to_string(0x430))}},
        {"three bytes", "\xE2\x80\x9C", {T(Lexeme::InvalidCharacter, std::to_string(0x201C))}},
        {"four bytes", "\xF0\x9F\x9D\xAC", {T(Lexeme::InvalidCharacter, std::to_string(0x1F76C))}},
        {"lone continuation byte", "\x80", {T(Lexeme::InvalidCharacter, "0")}},
        {"five-byte lead", "\xF8", {T(Lexeme::InvalidCharacter, "0")}},
        {"truncated at end", "\xE2\x80", {T(Lexeme::InvalidCharacter, "0")}},
        {"wrong continuation", "\xD0x", {T(Lexeme::InvalidCharacter, "0"), T(Lexeme::Name, "x")}},
        {"over-long form is decoded", "\xC0\xA2", {T(Lexeme::InvalidCharacter, std::to_string(0x22))}},
        {"zero byte ends the stream", std::string("a\0b", 3), {T(Lexeme::Name, "a")}},
        {"whitespace only", " \t\v\f\r\n", {}},
    });
}

// Skipping must not leave a trace in previousLocation. Otherwise code asking where the last token
// ended would get the end of a comment.
TEST_F(LexerTest, SkippedCommentsKeepThePreviousLocation)
{
    std::string source = "a -- one\n--[[ two ]] b";
    Lexer lexer(source.data(), source.size(), names);
    lexer.setSkipComments(true);

    EXPECT_EQ(lexer.next().type, Lexeme::Name);
    EXPECT_EQ(lexer.next().type, Lexeme::Name);
    // The comment on the second line takes columns 0 to 10 and a space column 11, so b stands at
    // 12.
    EXPECT_EQ(lexer.current().location, Location(Position(1, 12), Position(1, 13)));
    // Still the place of a, although two comments were passed on the way to b.
    EXPECT_EQ(lexer.previousLocation(), Location(Position(0, 0), Position(0, 1)));

    // Replaces the text under the first lexer, which must not be used from here on.
    source = "--[[ open";
    Lexer unfinished(source.data(), source.size(), names);
    unfinished.setSkipComments(true);
    // An unfinished comment is handed out even when comments are skipped, so that the error does
    // not vanish with it.
    EXPECT_EQ(unfinished.next().type, Lexeme::UnfinishedComment);
}

// An end that more text follows carries its zero byte, so that the parser can refuse that text;
// zero bytes and spaces that merely pad the buffer end it as its end does.
TEST_F(LexerTest, ZeroByteReadsAsEndOfInputForever)
{
    struct Case
    {
        std::string source;
        // The text expected from the end token: one zero byte if more source follows, empty if
        // only padding does.
        std::string text;
    };
    // In the first row a b stands behind the zero byte. In the others only blanks, further zero
    // bytes or nothing at all follow it.
    const Case cases[] = {
        {std::string("a\0b", 3), std::string(1, '\0')},
        {std::string("a\0\n\0", 4), ""},
        {std::string("a\0", 2), ""},
    };

    for (const Case& c : cases)
    {
        // The sizes 3, 4 and 2 tell the rows apart, which the sources themselves would do badly in
        // a message because of their zero bytes.
        SCOPED_TRACE(c.source.size());
        Lexer lexer(c.source.data(), c.source.size(), names);
        // Reads the name a, so that the lexer stands at the zero byte.
        lexer.next();
        // Repeated calls must give the same end at the same place, column 1, without stepping over
        // the zero byte.
        for (int i = 0; i < 3; ++i)
        {
            const Lexeme& lexeme = lexer.next();
            EXPECT_EQ(lexeme.type, Lexeme::Eof);
            EXPECT_EQ(lexeme.location, Location(Position(0, 1), Position(0, 1)));
            EXPECT_EQ(textOf(lexeme), c.text);
        }
    }
}

// Line comments look for carriage returns and zero bytes only some way ahead: one far from the
// last search, or inside a line longer than the look-ahead, must still end its comment, and a
// look-ahead that found nothing must not end one.
TEST_F(LexerTest, FarCarriageReturnsAndZeroBytesEndTheirComments)
{
    std::string source;
    std::vector<Token> expected;
    // Appends to the source and to the expected tokens together, so the two cannot drift apart.
    auto addComment = [&](const std::string& text, const std::string& ending) {
        source += "--" + text + ending;
        expected.push_back(T(Lexeme::Comment, text));
    };
    // Comments of 0 to 96 characters, so that line ends fall at ever new distances. Those at
    // indices 999, 1999 and 2999 end with a carriage return and line feed, and the return must not
    // show up in their text.
    for (int i = 0; i < 3000; ++i)
        addComment(std::string(size_t(i % 97), 'c'), i % 1000 == 999 ? "\r\n" : "\n");
    // One line far longer than the others with no carriage return, followed by one whose return
    // comes only after 100000 characters. The x behind that return is on the same line, and
    // becomes a name only if the return was noticed.
    addComment(std::string(100000, 'n'), "\n");
    addComment(std::string(100000, 'r'), "\rx\n");
    expected.push_back(T(Lexeme::Name, "x"));
    // The last of these comments ends at a zero byte, given with an explicit length because a
    // plain literal would stop there. It is also where the input ends.
    for (int i = 0; i < 2000; ++i)
        addComment(std::string(size_t(i % 89), 'z'), i == 1999 ? std::string("\0\r\n", 3) : "\n");

    // Made only once the source is complete, since appending could move the text the lexer points
    // to.
    Lexer lexer(source.data(), source.size(), names);
    std::vector<Token> lexed;
    // Loops by hand because lexAll stops at 100 tokens and this source has thousands.
    while (lexer.next().type != Lexeme::Eof)
        lexed.push_back({lexer.current().type, textOf(lexer.current())});
    EXPECT_EQ(lexed, expected);
}

// Picks one token of a source by its index, counted from 0, and gives the place it should have.
struct LocationCase
{
    const char* name;
    std::string source;
    size_t index;
    Location expected;
};

// A location runs from the first byte to just past the last, so a one-byte token at column 2 spans
// 2 to 3. Columns count bytes, and only a line feed starts a new line.
TEST_F(LexerTest, Locations)
{
    const std::vector<LocationCase> cases = {
        {"operator spans its characters", "a //= b", 1, Location(Position(0, 2), Position(0, 5))},
        {"line feed counts a line", "a\nbb", 1, Location(Position(1, 0), Position(1, 2))},
        {"carriage return alone counts no line", "a\rbb", 1, Location(Position(0, 2), Position(0, 4))},
        {"CR LF counts one line", "a\r\nbb", 1, Location(Position(1, 0), Position(1, 2))},
        {"columns count bytes", "\t\tx", 0, Location(Position(0, 2), Position(0, 3))},
        {"broken long-bracket opener", "[=x", 0, Location(Position(0, 0), Position(0, 2))},
        {"attribute without a name", "@ x", 0, Location(Position(0, 0), Position(0, 1))},
        {"attribute with a name", "@native", 0, Location(Position(0, 0), Position(0, 7))},
        {"multi-line long string", "[[a\nbc]] x", 0, Location(Position(0, 0), Position(1, 4))},
        {"token after a long string", "[[a\nbc]] x", 1, Location(Position(1, 5), Position(1, 6))},
        {"malformed string stops before the line feed", "'ab\ncd", 0, Location(Position(0, 0), Position(0, 3))},
        {"continued string counts the line", "'a\\\nb' x", 1, Location(Position(1, 3), Position(1, 4))},
        {"lone CR in continued string counts no line", "'a\\\rb' x", 1, Location(Position(0, 7), Position(0, 8))},
        {"\\z counts skipped line feeds", "'\\z\n\n' x", 1, Location(Position(2, 2), Position(2, 3))},
        {"continued interpolated section counts the line", "`a\\\nb` x", 1, Location(Position(1, 3), Position(1, 4))},
        {"line comment", "x -- c\ny", 1, Location(Position(0, 2), Position(0, 6))},
        {"long comment counts lines", "--[[\n\n]] y", 1, Location(Position(2, 3), Position(2, 4))},
        {"unfinished comment ends at the end", "--[[ab\nc", 0, Location(Position(0, 0), Position(1, 1))},
        {"two-byte character", "\xD0\xB0", 0, Location(Position(0, 0), Position(0, 2))},
        {"lone continuation byte is one column", "\x80\x80", 1, Location(Position(0, 1), Position(0, 2))},
        {"truncated sequence ends where the check stopped", "\xE2\x80x", 0, Location(Position(0, 0), Position(0, 2))},
        {"interpolated section starts at the brace", "`a{b}cd`", 2, Location(Position(0, 4), Position(0, 8))},
        {"double brace ends at the first brace", "`ab{{", 0, Location(Position(0, 0), Position(0, 3))},
    };

    for (const LocationCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        std::vector<Lexeme> lexemes = lexAll(c.source);
        // Ends the test if the stream is too short, since the index below would then be out of
        // range.
        ASSERT_GT(lexemes.size(), c.index);
        EXPECT_EQ(lexemes[c.index].location, c.expected);
    }
}

TEST_F(LexerTest, StartPositionOffsetsEveryLocation)
{
    std::string source = "ab\n c";
    Lexer lexer(source.data(), source.size(), names, Position(3, 5));

    // Before the first token, the current one is an empty span at the starting position.
    EXPECT_EQ(lexer.current().location, Location(Position(3, 5), Position(3, 5)));
    EXPECT_EQ(lexer.next().location, Location(Position(3, 5), Position(3, 7)));
    EXPECT_EQ(lexer.next().location, Location(Position(4, 1), Position(4, 2)));
    // The end of input is an empty span too, right behind the last token.
    EXPECT_EQ(lexer.next().location, Location(Position(4, 2), Position(4, 2)));
}

// A lexer normally enters the names it meets in the table; with that switched off it only looks
// them up. Both ways are tried on one table, so the second lexer can find what the first one
// entered.
TEST_F(LexerTest, NamesAreInternedOrOnlyLookedUp)
{
    std::string source = "alpha alpha";
    Lexer lexer(source.data(), source.size(), names);
    const char* first = lexer.next().getName();
    const char* second = lexer.next().getName();
    EXPECT_STREQ(first, "alpha");
    // Both pointers are the same, so later code can compare names without comparing text.
    EXPECT_EQ(first, second);
    // The name lives in the table's memory and not in the source, which is why first can still be
    // used after the source is replaced below.
    EXPECT_NE(first, source.data());

    source = "alpha beta local @beta";
    Lexer lookupOnly(source.data(), source.size(), names);
    lookupOnly.setReadNames(false);
    // Found, because the first lexer entered it.
    EXPECT_EQ(lookupOnly.next().getName(), first);
    EXPECT_EQ(lookupOnly.next().getName(), nullptr);
    // Without a name to show, the message falls back to the general word for the kind.
    EXPECT_EQ(lookupOnly.current().toString(), "identifier");
    // Reserved words are in the table from the start, so they are recognised in this mode as well.
    EXPECT_EQ(lookupOnly.next().type, Lexeme::ReservedLocal);
    EXPECT_EQ(lookupOnly.next().getName(), nullptr);
    EXPECT_EQ(lookupOnly.current().toString(), "attribute");
    // Meeting beta twice, as a name and as an attribute, has added nothing.
    EXPECT_EQ(names.get("beta"), AstName());
}

TEST_F(LexerTest, NamesReadFromTheSourceAreTheTablesNames)
{
    // The lexer reads a name's first eight bytes in one load unless the buffer ends sooner;
    // either way it must find the entry the table made from the bare text.
    const std::vector<std::string> words = {"x", "function", "elseif", "abcdefgh", "abcdefghi", "abcdefghj", "a_rather_long_name_1"};
    // Filled before any lexing, so each lexer below has to arrive at an entry that exists already,
    // and its pointer tells whether it did.
    std::vector<AstName> interned;
    for (const std::string& word : words)
        interned.push_back(names.getOrAdd(word.c_str()));

    for (size_t i = 0; i < words.size(); ++i)
    {
        SCOPED_TRACE(words[i]);
        // The word is the whole buffer here, so one shorter than eight bytes cannot be read in a
        // single load.
        std::vector<char> atEnd(words[i].begin(), words[i].end());
        // The same word with more source behind it, enough for the full load; those extra bytes
        // must not count towards the name.
        std::string inside = words[i] + " = 1 -- padding";

        for (const std::vector<char>& source : {atEnd, std::vector<char>(inside.begin(), inside.end())})
        {
            Lexer lexer(source.data(), source.size(), names);
            const Lexeme& lexeme = lexer.next();
            EXPECT_EQ(lexeme.getName(), interned[i].value);
            // The list mixes plain and reserved words, such as "function" with exactly eight
            // bytes, so the kind has to come from the table entry too.
            EXPECT_EQ(lexeme.type, names.getOrAddWithType(words[i].data(), words[i].size()).second);
            EXPECT_EQ(lexeme.location, Location(Position(0, 0), Position(0, unsigned(words[i].size()))));
        }
    }
}

// The stack records what each open brace belongs to, which decides whether a closing brace resumes
// a string or is an ordinary character.
TEST_F(LexerTest, BraceStackFollowsInterpolation)
{
    std::string source = "`a{ {} }b`";
    Lexer lexer(source.data(), source.size(), names);

    EXPECT_EQ(lexer.peekBraceStackTop(), std::nullopt);
    // Reads the beginning "`a{", which puts an entry for the string on the stack.
    lexer.next();
    EXPECT_EQ(lexer.peekBraceStackTop(), Lexer::BraceType::InterpolatedString);
    // The table's own brace goes on top of it, and its closing brace takes only that entry off
    // again.
    lexer.next();
    EXPECT_EQ(lexer.peekBraceStackTop(), Lexer::BraceType::Normal);
    lexer.next();
    EXPECT_EQ(lexer.peekBraceStackTop(), Lexer::BraceType::InterpolatedString);
    // The next closing brace meets the string's entry, so it is read together with the b behind it
    // as the end of the string, and the stack is empty.
    EXPECT_EQ(lexer.next().type, Lexeme::InterpolatedEnd);
    EXPECT_EQ(lexer.peekBraceStackTop(), std::nullopt);

    // An interpolation left open keeps its entry.
    source = "`a{b";
    Lexer open(source.data(), source.size(), names);
    open.next();
    open.next();
    EXPECT_EQ(open.next().type, Lexeme::Eof);
    // The entry remains at the end of input, so the parser can still tell that a string was left
    // open.
    EXPECT_EQ(open.peekBraceStackTop(), Lexer::BraceType::InterpolatedString);
}

// Looking one token ahead must leave no mark on the lexer: neither on the current token, the
// previous location and the brace stack, nor on the tokens that follow.
TEST_F(LexerTest, LookaheadRestoresEverything)
{
    struct Case
    {
        const char* name;
        std::string source;
        // At least 1, because the current token is compared with the expected stream at index
        // advance - 1.
        int advance; // tokens read before looking ahead
        Lexeme::Type ahead;
    };

    // Several rows have a brace as the token ahead, since reading one changes the stack. In
    // "`{a}b`" the lexer stands on a, and the token ahead closes the string and takes its entry
    // off; that entry must be back afterwards.
    const std::vector<Case> cases = {
        {"name then brace in an interpolation", "`{a {}}`", 2, Lexeme::Type('{')},
        {"brace that ends the interpolation", "`{a}b`", 2, Lexeme::InterpolatedEnd},
        {"brace that continues the interpolation", "`{a}b{c}`", 2, Lexeme::InterpolatedMid},
        {"brace that closes a table", "`{ {} }`", 2, Lexeme::Type('}')},
        {"start of an interpolation", "x `{a}`", 1, Lexeme::InterpolatedBegin},
        {"over a line break", "a\n\n  b", 1, Lexeme::Name},
    };

    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);

        // The stream as read without any lookahead, against which the rest is compared at the end.
        std::vector<Token> expected = tokens(c.source);

        Lexer lexer(c.source.data(), c.source.size(), names);
        for (int i = 0; i < c.advance; ++i)
            lexer.next();

        // Taken as copies before the lookahead, so that a change to the lexer's own state cannot
        // reach them.
        Lexeme current = lexer.current();
        Location previous = lexer.previousLocation();
        std::optional<Lexer::BraceType> top = lexer.peekBraceStackTop();

        Lexeme ahead = lexer.lookahead();
        EXPECT_EQ(ahead.type, c.ahead);

        EXPECT_EQ(lexer.current().type, current.type);
        EXPECT_EQ(lexer.current().location, current.location);
        EXPECT_EQ(lexer.previousLocation(), previous);
        EXPECT_EQ(lexer.peekBraceStackTop(), top);

        // The stream after the lookahead is the stream without it, positions included.
        std::vector<Token> rest;
        // Starts with the token the lexer is standing on, as the loop below adds only those after
        // it.
        rest.push_back({current.type, textOf(current)});
        while (lexer.next().type != Lexeme::Eof)
        {
            // True only for the first token read after the lookahead, which must be found at the
            // very place the lookahead gave.
            if (rest.size() == 1)
            {
                EXPECT_EQ(lexer.current().location, ahead.location);
            }
            rest.push_back({lexer.current().type, textOf(lexer.current())});
        }
        // The lexer has already passed advance - 1 tokens, so they are left out. With an advance
        // of 2 the comparison starts at the second token.
        EXPECT_EQ(rest, std::vector<Token>(expected.begin() + (c.advance - 1), expected.end()));
    }
}

// Drops b and c and goes straight on to the first token of the next line. No further call to next
// is needed before current gives d.
TEST_F(LexerTest, NextlineDropsTheRestOfTheLine)
{
    std::string source = "a b c\r\nd";
    Lexer lexer(source.data(), source.size(), names);
    lexer.next();
    lexer.nextline();
    EXPECT_STREQ(lexer.current().getName(), "d");
    EXPECT_EQ(lexer.current().location.begin, Position(1, 0));
}

// Both values describe how a token was delimited, which its text no longer shows.
TEST_F(LexerTest, BlockDepthAndQuoteStyle)
{
    std::vector<Lexeme> lexemes = lexAll("[[a]] [==[b]==] --[=[c]=] 'd' \"e\" '' \"\"");
    // Guards the fixed indices below.
    ASSERT_EQ(lexemes.size(), 7u);
    EXPECT_EQ(lexemes[0].getBlockDepth(), 0u);
    // The depth is the number of equals signs in the bracket, here 2, and a long comment counts
    // them in the same way.
    EXPECT_EQ(lexemes[1].getBlockDepth(), 2u);
    EXPECT_EQ(lexemes[2].getBlockDepth(), 1u);
    EXPECT_EQ(lexemes[3].getQuoteStyle(), Lexeme::QuoteStyle::Single);
    EXPECT_EQ(lexemes[4].getQuoteStyle(), Lexeme::QuoteStyle::Double);
    // An empty string has no character of its own to go by, but its quotes must be known all the
    // same.
    EXPECT_EQ(lexemes[5].getQuoteStyle(), Lexeme::QuoteStyle::Single);
    EXPECT_EQ(lexemes[6].getQuoteStyle(), Lexeme::QuoteStyle::Double);
}

// Decodes the escapes of a quoted string in place and reports whether all of them were valid.
// Where the result is false the text left behind is not compared, so callers should not count on
// it.
TEST(LexerFixup, QuotedStringEscapes)
{
    struct Case
    {
        std::string raw;
        bool ok;
        std::string decoded; // when ok
    };

    const std::vector<Case> cases = {
        {"plain", true, "plain"},
        {"\\65", true, "A"},
        {"\\x41", true, "A"},
        {"\\u{41}", true, "A"},
        {"\\0", true, std::string("\0", 1)},
        {"\\0012", true,
            "\x01"
            "2"},
        {"\\255", true, "\xFF"},
        {"\\256", false, ""},
        {"\\999", false, ""},
        {"\\x4", false, ""},
        {"\\xG1", false, ""},
        {"\\xff\\XFF", true,
            "\xFF"
            "XFF"},
        {"\\a\\b\\f\\n\\r\\t\\v", true, "\a\b\f\n\r\t\v"},
        {"\\q\\\\\\\"\\'", true, "q\\\"'"},
        {"a\\\nb", true, "a\nb"},
        {"a\\\r\nb", true, "a\nb"},
        {"a\\\rb", true, "a\nb"},
        {"a\\z \t\n\v\f\r b", true, "ab"},
        {"a\\z", true, "a"},
        {"\\", false, ""},
        {"ab\\", false, ""},
        {std::string("\\\0", 2), false, ""},
        {"\\u{7FF}\\u{800}", true, "\xDF\xBF\xE0\xA0\x80"},
        {"\\u{10FFFF}", true, "\xF4\x8F\xBF\xBF"},
        {"\\u{110000}", false, ""},
        {"\\u{0000000000000041}", true, "A"},
        {"\\u{00000000000000041}", false, ""},
        {"\\u{100000041}", false, ""},
        {"\\u{FFFFFFFFFFFFFFFF}", false, ""},
        {"\\u{}", false, ""},
        {"\\u{4", false, ""},
        {"\\u{41", false, ""},
        {"\\u{4G}", false, ""},
        {"\\u41", false, ""},
        {"x\\u{", false, ""},
    };

    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.raw);
        // A copy, since the call changes the string it is given and the table is constant.
        std::string text = c.raw;
        EXPECT_EQ(Lexer::fixupQuotedString(text), c.ok);
        if (c.ok)
        {
            EXPECT_EQ(text, c.decoded);
        }
    }
}

// Drops one line break directly after the opening bracket and turns each later pair of carriage
// return and line feed into a single line feed. A carriage return on its own is left alone, even
// at the start.
TEST(LexerFixup, MultilineString)
{
    // Only the first break goes: "\n\nabc" keeps its second line feed. In "a\r\nb\rc\r\n" both
    // pairs shrink while the lone return between them stays, giving "a\nb\rc\n".
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"\nabc", "abc"},
        {"\r\nabc", "abc"},
        {"\rabc", "\rabc"},
        {"\n\nabc", "\nabc"},
        {"a\r\nb\rc\r\n", "a\nb\rc\n"},
        {"", ""},
        {"\r", "\r"},
    };

    for (const auto& [raw, expected] : cases)
    {
        SCOPED_TRACE(raw);
        std::string text = raw;
        Lexer::fixupMultilineString(text);
        EXPECT_EQ(text, expected);
    }
}

// Tries the whole set of 21 reserved words, then words that must remain free for use as names.
TEST(LexerReserved, IsReserved)
{
    for (const char* word : {"and", "break", "do", "else", "elseif", "end", "false", "for", "function", "if", "in", "local", "nil", "not", "or",
             "repeat", "return", "then", "true", "until", "while"})
        EXPECT_TRUE(Lexer::isReserved(word)) << word;

    // Words such as "type" and "continue" are not reserved here. A different case, a mere
    // beginning of a reserved word and the empty text must not match either.
    for (const char* word : {"continue", "type", "export", "class", "While", "whil", ""})
        EXPECT_FALSE(Lexer::isReserved(word)) << word;
}

// Pins the wording that error messages use for a token. With data present the token is shown as it
// would look in the source; without it, a general phrase for the kind is used.
TEST(LexemeToString, EveryKind)
{
    // The place plays no part in the wording, so one default location serves all rows.
    Location loc;
    const char text[] = "ab";

    // Null data and empty data differ: a quoted string without data reads as string, one of length
    // 0 as a pair of quotes. Control characters are written as a backslash and their decimal code,
    // so 0x1B becomes \27, while bytes from 0x80 up pass unchanged and keep UTF-8 text readable.
    // An invalid character names its codepoint in hexadecimal and adds a suggestion only if the
    // look-alike table has one, as for 0x430 but not for 0x432.
    const std::vector<std::pair<Lexeme, std::string>> cases = {
        {Lexeme(loc, Lexeme::Eof), "<eof>"},
        {Lexeme(loc, Lexeme::Eof, "\0", 1), "'\\0'"},
        {Lexeme(loc, '('), "'('"},
        {Lexeme(loc, '\x1b'), "'\\27'"},
        {Lexeme(loc, '\x7f'), "'\\127'"},
        {Lexeme(loc, '\xFF'), "'\xFF'"},
        {Lexeme(loc, Lexeme::Equal), "'=='"},
        {Lexeme(loc, Lexeme::LessEqual), "'<='"},
        {Lexeme(loc, Lexeme::GreaterEqual), "'>='"},
        {Lexeme(loc, Lexeme::NotEqual), "'~='"},
        {Lexeme(loc, Lexeme::DoubleDot), "'..'"},
        {Lexeme(loc, Lexeme::TripleDot), "'...'"},
        {Lexeme(loc, Lexeme::Arrow), "'->'"},
        {Lexeme(loc, Lexeme::DoubleColon), "'::'"},
        {Lexeme(loc, Lexeme::DoubleSlash), "'//'"},
        {Lexeme(loc, Lexeme::InterpolatedBegin, text, 2), "`ab{"},
        {Lexeme(loc, Lexeme::InterpolatedBegin), "the beginning of an interpolated string"},
        {Lexeme(loc, Lexeme::InterpolatedMid, text, 2), "}ab{"},
        {Lexeme(loc, Lexeme::InterpolatedMid), "the middle of an interpolated string"},
        {Lexeme(loc, Lexeme::InterpolatedEnd, text, 2), "}ab`"},
        {Lexeme(loc, Lexeme::InterpolatedEnd), "the end of an interpolated string"},
        {Lexeme(loc, Lexeme::InterpolatedSimple, text, 2), "`ab`"},
        {Lexeme(loc, Lexeme::InterpolatedSimple), "interpolated string"},
        {Lexeme(loc, Lexeme::PlusAssign), "'+='"},
        {Lexeme(loc, Lexeme::MinusAssign), "'-='"},
        {Lexeme(loc, Lexeme::StarAssign), "'*='"},
        {Lexeme(loc, Lexeme::SlashAssign), "'/='"},
        {Lexeme(loc, Lexeme::DoubleSlashAssign), "'//='"},
        {Lexeme(loc, Lexeme::PercentAssign), "'%='"},
        {Lexeme(loc, Lexeme::CaretAssign), "'^='"},
        {Lexeme(loc, Lexeme::DoubleDotAssign), "'..='"},
        {Lexeme(loc, Lexeme::LongString, text, 2), "\"ab\""},
        {Lexeme(loc, Lexeme::LongString), "string"},
        {Lexeme(loc, Lexeme::QuotedString, text, 2), "\"ab\""},
        {Lexeme(loc, Lexeme::QuotedString, text, 0), "\"\""},
        {Lexeme(loc, Lexeme::QuotedString), "string"},
        {Lexeme(loc, Lexeme::QuotedString, "\x1b[2J\n\xd0\xb0", 7), "\"\\27[2J\\10\xd0\xb0\""},
        {Lexeme(loc, Lexeme::InterpolatedSimple, "\t", 1), "`\\9`"},
        {Lexeme(loc, Lexeme::Number, text, 1), "'a'"},
        {Lexeme(loc, Lexeme::Number), "number"},
        {Lexeme(loc, Lexeme::Name, "abc"), "'abc'"},
        {Lexeme(loc, Lexeme::Name), "identifier"},
        {Lexeme(loc, Lexeme::Comment, text, 2), "comment"},
        {Lexeme(loc, Lexeme::LongComment, text, 2), "<unknown>"},
        {Lexeme(loc, Lexeme::Attribute, "native"), "'native'"},
        {Lexeme(loc, Lexeme::Attribute), "attribute"},
        {Lexeme(loc, Lexeme::AttributeListOpen), "'@['"},
        {Lexeme(loc, Lexeme::MalformedString), "malformed string"},
        {Lexeme(loc, Lexeme::UnfinishedComment), "unfinished comment"},
        {Lexeme::invalidCharacter(loc, 0), "invalid UTF-8 sequence"},
        {Lexeme::invalidCharacter(loc, 0x430), "Unicode character U+430 (did you mean 'a'?)"},
        {Lexeme::invalidCharacter(loc, 0x201C), "Unicode character U+201c (did you mean '\"'?)"},
        {Lexeme::invalidCharacter(loc, 0x432), "Unicode character U+432"},
        {Lexeme(loc, Lexeme::DoubleBraceInInterpolation, text, 2), "'{{', which is invalid (did you mean '\\{'?)"},
        {Lexeme(loc, Lexeme::ReservedAnd, "and"), "'and'"},
        {Lexeme(loc, Lexeme::ReservedWhile), "'while'"},
        {Lexeme(loc, Lexeme::Char_END), "<unknown>"},
        {Lexeme(loc, Lexeme::Type(290)), "<unknown>"},
        {Lexeme(loc, Lexeme::TypeCount), "<unknown>"},
    };

    for (const auto& [lexeme, expected] : cases)
    {
        // The number of the kind identifies the row, since the lexeme's own wording is what is
        // being tested.
        SCOPED_TRACE(int(lexeme.type));
        EXPECT_EQ(lexeme.toString(), expected);
    }
}

// Goes through the reserved kinds by number and reads one word for each, so the words below must
// be in the same order as the enumerators.
TEST(LexemeToString, ReservedWordsUseTheirWord)
{
    Allocator allocator;
    AstNameTable names(allocator);
    const std::string words = "and break do else elseif end false for function if in local nil not or repeat return then true until while";

    // Read from source, and built bare by the parser for a message: the same text either way.
    Lexer lexer(words.data(), words.size(), names);
    for (int type = Lexeme::Reserved_BEGIN; type < Lexeme::Reserved_END; ++type)
    {
        const Lexeme& lexeme = lexer.next();
        // One word out of place would put all later ones out of step, so the test stops at the
        // first mismatch.
        ASSERT_EQ(lexeme.type, type);
        std::string expected = std::string("'") + lexeme.getName() + "'";
        EXPECT_EQ(lexeme.toString(), expected);
        // This lexeme has no name attached, so its word must come from the kind alone.
        EXPECT_EQ(Lexeme(Location(), Lexeme::Type(type)).toString(), expected);
    }
}

// A lexeme keeps its content in storage shared between kinds, so the kind decides which accessor
// may read it.
TEST(LexemeAccessors, MembersFollowTheKind)
{
    Location loc;
    const char text[] = "abc";

    // Reading a member another kind would use gives nothing, never a reinterpretation of the shared storage.
    Lexeme number(loc, Lexeme::Number, text, 3);
    // Compares pointers: the lexeme refers to the caller's text and makes no copy, so that text
    // has to outlive it.
    EXPECT_EQ(number.getData(), text);
    EXPECT_EQ(number.getLength(), 3u);

    Lexeme name(loc, Lexeme::Name, text);
    EXPECT_EQ(name.getName(), text);
    // A name has no stored length, so 0 comes back although the name has three characters; its end
    // is marked by the terminator.
    EXPECT_EQ(name.getLength(), 0u);

    Lexeme invalid = Lexeme::invalidCharacter(loc, 0x430);
    EXPECT_EQ(invalid.getCodepoint(), 0x430u);

    // Attributes and reserved words carry a name just as plain names do. No kind tested here
    // carries both a name and text, and a single character carries neither.
    EXPECT_TRUE(Lexeme::carriesName(Lexeme::Attribute));
    EXPECT_TRUE(Lexeme::carriesName(Lexeme::ReservedNil));
    EXPECT_FALSE(Lexeme::carriesName(Lexeme::QuotedString));
    EXPECT_FALSE(Lexeme::carriesName(Lexeme::InvalidCharacter));
    EXPECT_TRUE(Lexeme::carriesText(Lexeme::DoubleBraceInInterpolation));
    EXPECT_FALSE(Lexeme::carriesText(Lexeme::Name));
    EXPECT_FALSE(Lexeme::carriesText(Lexeme::InvalidCharacter));
    EXPECT_FALSE(Lexeme::carriesText(Lexeme::Type('(')));
}

// Tests the name table without a lexer, with its own arena so that allocations can be measured.
class NameTableTest : public ::testing::Test
{
protected:
    Allocator allocator;
    AstNameTable names{allocator};

    // Where the arena's next 8-byte-aligned block starts, to see how much the table allocated.
    uintptr_t arenaMark()
    {
        // A request for zero bytes takes up no room but still returns the next free address. The
        // difference between two calls is therefore what was allocated between them, and two equal
        // marks mean nothing was.
        return reinterpret_cast<uintptr_t>(allocator.allocate(0));
    }
};

// Reserved words need no memory from the arena, since the table already holds them. A longer word
// that begins with one is a name of its own and is copied.
TEST_F(NameTableTest, ReservedWordsAreKnownAndStatic)
{
    uintptr_t before = arenaMark();
    std::pair<AstName, Lexeme::Type> word = names.getOrAddWithType("while", 5);
    EXPECT_EQ(arenaMark(), before);
    EXPECT_STREQ(word.first.value, "while");
    EXPECT_EQ(word.second, Lexeme::ReservedWhile);

    // Marked afresh, so that only the next call is measured.
    before = arenaMark();
    std::pair<AstName, Lexeme::Type> longer = names.getOrAddWithType("whilex", 6);
    EXPECT_EQ(arenaMark(), before + 8); // seven bytes, rounded to the arena's alignment
    EXPECT_STREQ(longer.first.value, "whilex");
    EXPECT_EQ(longer.second, Lexeme::Name);
    // The copy starts right at the mark, so the whole growth of eight bytes is the text and its
    // terminator.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(longer.first.value), before);
}

// Equal texts give the same pointer whichever way they are asked for: by length, as a
// zero-terminated string or by lookup only.
TEST_F(NameTableTest, InterningGivesOnePointerPerText)
{
    std::string buffer = "alphabet";
    // Takes only the first five bytes of "alphabet". There is no terminator behind them, so the
    // table has to make its own terminated copy.
    AstName alpha = names.getOrAdd(buffer.data(), 5);
    EXPECT_NE(alpha.value, buffer.data());
    EXPECT_EQ(names.getOrAdd("alpha"), alpha);
    EXPECT_EQ(names.get("alpha"), alpha);

    // A name that is the beginning of another must get an entry of its own, so the length has to
    // count in the comparison.
    AstName prefix = names.getOrAdd("alp");
    EXPECT_NE(prefix, alpha);
    EXPECT_STREQ(prefix.value, "alp");
    EXPECT_EQ(names.getOrAdd("alphabet"), names.getOrAdd(buffer.data(), buffer.size()));
    EXPECT_NE(names.getOrAdd("alphabet"), alpha);

    // Many names grow the table; every one stays interned.
    std::vector<AstName> many;
    // Each text is a temporary that is gone after the call, so later lookups succeed only if the
    // table kept copies.
    for (int i = 0; i < 500; ++i)
        many.push_back(names.getOrAdd(("n" + std::to_string(i)).c_str()));
    for (int i = 0; i < 500; ++i)
        EXPECT_EQ(names.get(("n" + std::to_string(i)).c_str()), many[i]);
    // The entry made before the growth is still found under its old pointer, on which names
    // already handed out depend.
    EXPECT_EQ(names.get("alpha"), alpha);
}

// Comparing only the first eight bytes would merge several of these, so the length and the
// remaining bytes must be compared too.
TEST_F(NameTableTest, TextsSharingTheirFirstEightBytesStayApart)
{
    // The fourth text is "abcdefgh" with a zero byte added. It differs from the first only in its
    // length of 9, so a comparison that stops at a zero byte would take the two for one.
    const std::vector<std::string> texts = {"abcdefgh", "abcdefghi", "abcdefghj", std::string("abcdefgh\0", 9), "abcdefghij", "abcdefg"};
    std::vector<AstName> interned;
    for (const std::string& text : texts)
        interned.push_back(names.getOrAdd(text.data(), text.size()));

    for (size_t i = 0; i < texts.size(); ++i)
    {
        SCOPED_TRACE(i);
        // Built with an explicit length, since reading up to a terminator would lose that zero
        // byte.
        EXPECT_EQ(std::string(interned[i].value, texts[i].size()), texts[i]);
        EXPECT_EQ(names.getWithType(texts[i].data(), texts[i].size()).first, interned[i]);
        // Compares each pair once, by pointer.
        for (size_t j = 0; j < i; ++j)
            EXPECT_NE(interned[i], interned[j]);
    }
}

// Past eight bytes a name is hashed a word at a time, its last word ending with the name: every
// byte must count, and no read may leave the text (each is held in a block of its own size).
TEST_F(NameTableTest, LongTextsDifferingInAnyByteStayApart)
{
    std::vector<std::string> texts;
    // Makes texts of 9 to 33 letters that differ from a plain run of a in one byte, at each place
    // from the ninth to the last. That is 1 + 2 + ... + 25 = 325 texts.
    for (size_t length = 9; length <= 33; ++length)
        for (size_t changed = 8; changed < length; ++changed)
        {
            texts.push_back(std::string(length, 'a'));
            texts.back()[changed] = 'b';
        }

    std::set<const char*> distinct;
    std::vector<AstName> interned;
    for (const std::string& text : texts)
    {
        // Without a terminator and freed after each round, so the table can rely neither on a byte
        // behind the text nor on the text staying there.
        std::unique_ptr<char[]> exact(new char[text.size()]);
        memcpy(exact.get(), text.data(), text.size());
        interned.push_back(names.getOrAdd(exact.get(), text.size()));
        distinct.insert(interned.back().value);
    }
    // Two texts merged into one entry would share a pointer and leave the set smaller than the
    // list.
    EXPECT_EQ(distinct.size(), texts.size());

    // Looked up again once all are in, when the table has grown and any colliding entries are
    // present.
    for (size_t i = 0; i < texts.size(); ++i)
    {
        SCOPED_TRACE(texts[i]);
        EXPECT_EQ(std::string(interned[i].value), texts[i]);
        EXPECT_EQ(names.getWithType(texts[i].data(), texts[i].size()).first, interned[i]);
    }
}

// The sign at the front is part of the text in the table, so the attribute and the plain name are
// separate entries with different kinds. The length of 8 includes it.
TEST_F(NameTableTest, AttributeTextsAreTypedByTheirSign)
{
    EXPECT_EQ(names.getOrAddWithType("@checked", 8).second, Lexeme::Attribute);
    EXPECT_EQ(names.getOrAddWithType("checked", 7).second, Lexeme::Name);
    EXPECT_EQ(names.getWithType("@checked", 8).second, Lexeme::Attribute);
}

// A failed lookup gives an empty name with the kind Name.
TEST_F(NameTableTest, LookupsNeverAdd)
{
    EXPECT_EQ(names.get("missing"), AstName());
    std::pair<AstName, Lexeme::Type> missing = names.getWithType("missing", 7);
    EXPECT_EQ(missing.first, AstName());
    EXPECT_EQ(missing.second, Lexeme::Name);
    // Asked again after both kinds of lookup, to show that neither of them entered the text.
    EXPECT_EQ(names.get("missing"), AstName());

    EXPECT_EQ(names.getWithType("local", 5).second, Lexeme::ReservedLocal);
    // The empty text is not found either.
    EXPECT_EQ(names.getWithType("", 0).first, AstName());
}

TEST_F(NameTableTest, EmptyTextIsNeverEntered)
{
    // The empty text marks free slots; interning it must not claim one.
    AstName empty = names.getOrAdd("");
    // The caller still gets a usable empty string, not null, and the same one each time.
    EXPECT_STREQ(empty.value, "");
    EXPECT_EQ(names.getOrAdd(""), empty);
    // A lookup finds nothing, which shows that the calls above made no entry.
    EXPECT_EQ(names.get(""), AstName());

    // Ordinary names can still be added and found afterwards, so the free slots were left intact.
    AstName other = names.getOrAdd("other");
    EXPECT_EQ(names.get("other"), other);
}

// Adds a text without copying it, so the array must live as long as the table; static storage
// makes sure of that here.
TEST_F(NameTableTest, AddStaticKeepsAnExistingEntry)
{
    static const char custom[] = "custom";
    EXPECT_EQ(names.addStatic(custom).value, custom);
    // Interning the same text later returns the caller's own array and makes no copy.
    EXPECT_EQ(names.getOrAdd("custom").value, custom);

    static const char shadow[] = "while";
    // The call returns the new pointer, but a text that is already present keeps its entry:
    // looking up "while" still gives the table's own word and its reserved kind.
    EXPECT_EQ(names.addStatic(shadow, Lexeme::Name).value, shadow);
    std::pair<AstName, Lexeme::Type> word = names.getWithType("while", 5);
    EXPECT_NE(word.first.value, shadow);
    EXPECT_EQ(word.second, Lexeme::ReservedWhile);
}

// Two AstNames are equal only if they hold the same pointer, while a comparison with a plain
// string goes by text. Names from one table can thus be compared quickly, but names made by hand
// from equal texts may differ.
TEST(AstNameTest, ComparesByPointerOrText)
{
    // An array of its own, so its address cannot be that of the literal with the same letters.
    char text[] = "type";
    AstName copy(text);
    AstName literal("type");

    EXPECT_NE(copy, literal);
    EXPECT_TRUE(copy == "type");
    EXPECT_TRUE(copy != "typeof");
    // A name without a pointer is not the same as one with empty text, and comparing it with a
    // string must not read through the null.
    EXPECT_FALSE(AstName() == "");
    // Names with the same pointer must hash alike, or a hashed container would not find them
    // again.
    EXPECT_EQ(std::hash<AstName>()(copy), std::hash<AstName>()(AstName(text)));
}
