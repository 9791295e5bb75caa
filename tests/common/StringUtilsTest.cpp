/*
 * Checks text helpers for formatting, splitting, joining, comparing, hashing, escaping and
 * trimming. Two variadic wrappers at the top turn their arguments into a va_list so that vformat
 * and vformatAppend can be called directly. The table-driven tests name the failing case through
 * SCOPED_TRACE. The pieces from split and the result of strip are views into the input, so that
 * text has to outlive them.
 */
#include "Vorn/StringUtils.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace Vorn;

namespace
{

// The attribute numbers count parameters from 1: the format is the first and the values start at
// the second.
std::string formatThroughVaList(const char* fmt, ...) VORN_PRINTF_ATTR(1, 2);
std::string formatThroughVaList(const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    std::string result = vformat(fmt, args);
    va_end(args);
    return result;
}

// Hands back the length that vformatAppend reports, so a test can check it apart from the text.
// The string comes first here, which shifts the attribute numbers to 2 and 3.
int appendThroughVaList(std::string& out, const char* fmt, ...) VORN_PRINTF_ATTR(2, 3);
int appendThroughVaList(std::string& out, const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    int length = vformatAppend(out, fmt, args);
    va_end(args);
    return length;
}

} // namespace

TEST(StringUtilsTest, FormatProducesPrintfText)
{
    EXPECT_EQ(format("%s(%d,%d): %s", "a.lua", 3, 14, "boom"), "a.lua(3,14): boom");
    EXPECT_EQ(formatThroughVaList("%d-%s-%.2f", 7, "x", 1.5), "7-x-1.50");
}

TEST(StringUtilsTest, FormatHasNoLengthLimit)
{
    // The text is long enough that a fixed formatting buffer of ordinary size would cut it, which
    // the size and the closing bracket would show.
    std::string longText(100000, 'q');
    std::string result = format("<%s>", longText.c_str());

    ASSERT_EQ(result.size(), longText.size() + 2);
    EXPECT_EQ(result.front(), '<');
    EXPECT_EQ(result.back(), '>');
    EXPECT_EQ(result.substr(1, longText.size()), longText);
}

TEST(StringUtilsTest, EmptyFormatLeavesOutputUnchanged)
{
    // Passing the empty text as an argument keeps the format itself non-empty; compilers can warn
    // about a zero-length format.
    const char* empty = "";
    EXPECT_EQ(format("%s", empty), "");

    std::string out = "kept";
    formatAppend(out, "%s", empty);
    EXPECT_EQ(out, "kept");

    EXPECT_EQ(appendThroughVaList(out, "%s", empty), 0);
    EXPECT_EQ(out, "kept");
}

TEST(StringUtilsTest, FormatAppendAddsAtTheEnd)
{
    std::string out = "x = ";
    formatAppend(out, "%d", 42);
    // 7 is the length of the added ", y = z" alone, not of the whole string.
    EXPECT_EQ(appendThroughVaList(out, ", y = %s", "z"), 7);
    EXPECT_EQ(out, "x = 42, y = z");
}

TEST(StringUtilsTest, Split)
{
    struct Case
    {
        const char* text;
        std::vector<std::string_view> pieces;
    };
    // A separator ends a piece and nothing is added after a trailing one, so "a," gives one piece,
    // ",a" gives two and "," gives a single empty one.
    const Case cases[] = {
        {"", {}},
        {"a,,b", {"a", "", "b"}},
        {"a,", {"a"}},
        {",a", {"", "a"}},
        {",", {""}},
        {"abc", {"abc"}},
        {"a,b,", {"a", "b"}},
    };

    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(split(c.text, ','), c.pieces);
    }
}

TEST(StringUtilsTest, SplitPiecesAreViewsIntoTheText)
{
    std::string text = "ab:cd";
    std::vector<std::string_view> pieces = split(text, ':');

    ASSERT_EQ(pieces.size(), 2u);
    EXPECT_EQ(pieces[0].data(), text.data());
    // Offset 3 steps over "ab" and the separator, so the piece points into the original text and
    // is no copy.
    EXPECT_EQ(pieces[1].data(), text.data() + 3);
}

TEST(StringUtilsTest, Join)
{
    EXPECT_EQ(join(std::vector<std::string_view>{}, ", "), "");
    EXPECT_EQ(join(std::vector<std::string_view>{"one"}, ", "), "one");
    // An empty piece still gets its separators, so the result has two in a row.
    EXPECT_EQ(join(std::vector<std::string_view>{"a", "", "c"}, ", "), "a, , c");
    EXPECT_EQ(join(std::vector<std::string>{"x", "y", "z"}, ""), "xyz");
    EXPECT_EQ(join(std::vector<std::string>{"x", "y"}, "--"), "x--y");
}

TEST(StringUtilsTest, EditDistance)
{
    struct Case
    {
        const char* a;
        const char* b;
        size_t distance;
    };
    // A swap of neighbours costs 1, so "print" and "pritn" are 1 apart where plain Levenshtein
    // distance gives 2. "kitten" to "sitting" takes two substitutions and one insertion.
    const Case cases[] = {
        {"ab", "ba", 1},
        {"", "abc", 3},
        {"abc", "", 3},
        {"same", "same", 0},
        {"kitten", "sitting", 3},
        {"print", "pritn", 1},
        // Unrestricted transpositions: "ca" -> "ac" -> "abc" costs 2 (the restricted form gives 3).
        {"ca", "abc", 2},
        {"abcdef", "abXdef", 1},
        {"flaw", "lawn", 2},
    };

    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::string(c.a) + " / " + c.b);
        EXPECT_EQ(editDistance(c.a, c.b), c.distance);
        // The distance is symmetric, and the reversed call also puts the longer text on the other
        // side.
        EXPECT_EQ(editDistance(c.b, c.a), c.distance);
    }
}

TEST(StringUtilsTest, StartsWithAndEqualsLower)
{
    EXPECT_TRUE(startsWith("Vorn", ""));
    EXPECT_TRUE(startsWith("VornSolver", "Vorn"));
    EXPECT_TRUE(startsWith("Vorn", "Vorn"));
    EXPECT_FALSE(startsWith("Vor", "Vorn"));
    EXPECT_FALSE(startsWith("vorn", "Vorn"));

    EXPECT_TRUE(equalsLower("", ""));
    EXPECT_TRUE(equalsLower("TeXt", "tExT"));
    EXPECT_FALSE(equalsLower("text", "texts"));
    EXPECT_FALSE(equalsLower("text", "tent"));
}

TEST(StringUtilsTest, HashRangeIsFnv1a)
{
    EXPECT_EQ(hashRange("abc", 3), 440920331u);
    // With no bytes to mix in, the hash is its starting value.
    EXPECT_EQ(hashRange("", 0), 2166136261u);

    // Bytes above 0x7f are hashed as unsigned values.
    EXPECT_EQ(hashRange("\xff", 1), (2166136261u ^ 0xffu) * 16777619u);

    // Only the given range counts, not what follows it.
    EXPECT_EQ(hashRange("abcdef", 3), hashRange("abc", 3));
}

TEST(StringUtilsTest, IsIdentifier)
{
    struct Case
    {
        const char* text;
        bool identifier;
    };
    // Only the kind of character counts: empty text and a leading digit pass, while bytes outside
    // ASCII are refused.
    const Case cases[] = {
        {"", true},
        {"name_1", true},
        {"9lives", true},
        {"_", true},
        {"has space", false},
        {"has-hyphen", false},
        {"dot.ted", false},
        {"caf\xc3\xa9", false},
    };

    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(isIdentifier(c.text), c.identifier);
    }
}

TEST(StringUtilsTest, Escape)
{
    struct Case
    {
        // A std::string can hold the zero byte that one case needs; a const char* would end there.
        std::string text;
        bool forInterp;
        std::string escaped;
    };
    // Numeric escapes are decimal and padded to three digits, so 0x1f becomes 031. With forInterp
    // set, the backtick and the opening brace get a plain backslash; without it they become 096
    // and 123. Bytes from 0x7f up pass through.
    const Case cases[] = {
        {"\n", false, "\\n"},
        {"\a\b\t\v\f\r", false, "\\a\\b\\t\\v\\f\\r"},
        {std::string(1, '\x01'), false, "\\001"},
        {std::string(1, '\0'), true, "\\000"},
        {"\x1f", true, "\\031"},
        {"`", true, "\\`"},
        {"`", false, "\\096"},
        {"{", true, "\\{"},
        {"{", false, "\\123"},
        {"}", false, "}"},
        {"\"'\\", false, "\\\"\\'\\\\"},
        {"\"'\\", true, "\\\"\\'\\\\"},
        {"plain text", false, "plain text"},
        {"\x7f\x80\xff", false, "\x7f\x80\xff"},
    };

    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.escaped);
        EXPECT_EQ(escape(c.text, c.forInterp), c.escaped);
    }
}

TEST(StringUtilsTest, EscapeControlBytes)
{
    // Here the decimal codes are not padded, so 0x1b becomes 27, and 0x7f is escaped too, while
    // quotes, backslashes and bytes from 0x80 up stay. The first text needs its explicit length 3
    // because it starts with a zero byte.
    const std::pair<std::string, std::string> cases[] = {
        {std::string("\0\x01\x1f", 3), "\\0\\1\\31"},
        {"\x1b[31m\x7f", "\\27[31m\\127"},
        {"a\tb\r\n", "a\\9b\\13\\10"},
        {"plain 'text' \\ \"\xc3\xa9\xff", "plain 'text' \\ \"\xc3\xa9\xff"},
    };

    for (const auto& [text, escaped] : cases)
    {
        SCOPED_TRACE(escaped);
        EXPECT_EQ(escapeControlBytes(text), escaped);
    }
}

TEST(StringUtilsTest, Strip)
{
    struct Case
    {
        const char* text;
        const char* stripped;
    };
    // Spaces, tabs, carriage returns and line feeds are removed at both ends; vertical tabs and
    // form feeds stay.
    const Case cases[] = {
        {"", ""},
        {" \t \t", ""},
        {"  word\r\n", "word"},
        {"\tin side\t", "in side"},
        {"\vkept\f", "\vkept\f"},
    };

    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(strip(c.text), c.stripped);
    }

    std::string_view blanks = "   ";
    std::string_view stripped = strip(blanks);
    EXPECT_TRUE(stripped.empty());
    // For all-blank text the empty view sits at the end of the input, so it still points into the
    // text.
    EXPECT_EQ(stripped.data(), blanks.data() + blanks.size());
}
