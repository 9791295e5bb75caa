/*
 * Runs the lexer over buffers cut to an exact number of bytes and compares the last token with a
 * table, by kind, place and text. The cut can fall inside a name, a reserved word, a comment or
 * trailing spaces, where a scanning loop is most tempted to read on.
 */
#include "Vorn/Lexer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace Vorn;

// The scanning loops for names, spaces and comments must stop at the end of the buffer
// they were given, which need not be followed by a terminator. Each source is copied into
// a block of exactly its visible size, so a read past the end is caught by the address checker.
TEST(LexerBufferEndTest, ScansStopAtTheEndOfAnUnterminatedBuffer)
{
    struct Case
    {
        const char* name;
        std::string source;
        // The number of bytes the lexer is given. With 9 of "local abcdef" it sees "local abc", so
        // the last name is "abc", at columns 6 to 9.
        size_t visible;
        // Eof here means that the row checks the end of input itself and not the token before it.
        Lexeme::Type lastType;
        std::string lastText;
        Location lastLocation;
    };
    const std::vector<Case> cases = {
        {"name cut short", "local abcdef", 9, Lexeme::Name, "abc", Location(Position(0, 6), Position(0, 9))},
        {"name up to the end", "x = value", 9, Lexeme::Name, "value", Location(Position(0, 4), Position(0, 9))},
        {"name whose prefix ends at the last byte", "xy = abcdefg ", 13, Lexeme::Name, "abcdefg", Location(Position(0, 5), Position(0, 12))},
        {"name with fewer than eight bytes left", "xyz = abcdef ", 13, Lexeme::Name, "abcdef", Location(Position(0, 6), Position(0, 12))},
        {"buffer that is one long name", "abcdefghijkl", 12, Lexeme::Name, "abcdefghijkl", Location(Position(0, 0), Position(0, 12))},
        {"reserved word cut into a name", "x = nilly", 7, Lexeme::ReservedNil, "nil", Location(Position(0, 4), Position(0, 7))},
        {"comment up to the end", "x -- note", 9, Lexeme::Comment, " note", Location(Position(0, 2), Position(0, 9))},
        {"comment cut short", "x -- notes\ny", 7, Lexeme::Comment, " no", Location(Position(0, 2), Position(0, 7))},
        {"long comment cut short", "--" + std::string(70, '=') + "\ny", 66, Lexeme::Comment, std::string(64, '='),
            Location(Position(0, 0), Position(0, 66))},
        {"spaces and lines up to the end", "x\r\n \n\t ", 7, Lexeme::Eof, "", Location(Position(2, 2), Position(2, 2))},
        {"spaces up to the last byte that is none", "x \n\ty", 5, Lexeme::Name, "y", Location(Position(1, 1), Position(1, 2))},
        {"zero byte before the trailing spaces", std::string("x \0 \n", 5), 5, Lexeme::Eof, "", Location(Position(0, 2), Position(0, 2))},
        {"zero byte inside a comment", std::string("-- a\0b\nc", 8), 8, Lexeme::Comment, " a", Location(Position(0, 0), Position(0, 4))},
    };

    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Copies just the visible bytes, so the rest of the source is not behind them in memory.
        std::vector<char> block(c.source.begin(), c.source.begin() + c.visible);

        Allocator allocator;
        AstNameTable names(allocator);
        Lexer lexer(block.data(), block.size(), names);

        Lexeme last;
        // Keeps the last token before the end of input. The limit of 10 stops a lexer that never
        // gets there, so the row fails and does not hang.
        for (int i = 0; i < 10 && lexer.next().type != Lexeme::Eof; ++i)
            last = lexer.current();
        // The loop leaves at the end of input without storing it, so rows about the end fetch it
        // here.
        if (c.lastType == Lexeme::Eof)
            last = lexer.current();

        EXPECT_EQ(last.type, c.lastType);
        EXPECT_EQ(last.location, c.lastLocation);
        // Names are zero-terminated strings from the table, while text is a pointer into the
        // buffer with a length; each needs its own accessor and comparison.
        if (Lexeme::carriesName(last.type))
        {
            EXPECT_STREQ(last.getName(), c.lastText.c_str());
        }
        else if (Lexeme::carriesText(last.type))
        {
            EXPECT_EQ(std::string(last.getData(), last.getLength()), c.lastText);
        }
    }
}
