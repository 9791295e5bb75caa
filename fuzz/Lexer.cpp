// The lexer over any bytes: it must end, keep every token inside the buffer, move forward
// only, count every line, and agree with its own lookahead.

#include "FuzzSupport.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

using namespace Vorn;
using Vorn::Fuzz::require;

namespace
{

bool notAfter(const Position& a, const Position& b)
{
    return a.line < b.line || (a.line == b.line && a.column <= b.column);
}

// Without a zero byte the lexer reads to the end, counting every line feed on the way.
Position endOfText(const char* buffer, size_t size)
{
    Position end;
    for (size_t i = 0; i < size; ++i)
    {
        if (buffer[i] == '\n')
            end = Position(end.line + 1, 0);
        else
            end.column++;
    }
    return end;
}

void checkText(const Lexeme& lexeme, const char* buffer, size_t size)
{
    if (!Lexeme::carriesText(lexeme.type) || lexeme.getLength() == 0)
        return;

    const char* text = lexeme.getData();
    require(text >= buffer && size_t(text - buffer) + lexeme.getLength() <= size, "token text lies inside the buffer");

    // The parser decodes literal texts with these; they must cope with any raw text.
    std::string decoded(text, lexeme.getLength());
    if (lexeme.type == Lexeme::LongString)
        Lexer::fixupMultilineString(decoded);
    else if (lexeme.type != Lexeme::Number && lexeme.type != Lexeme::Comment && lexeme.type != Lexeme::LongComment)
        Lexer::fixupQuotedString(decoded);
}

void lexAll(const char* buffer, size_t size, bool skipComments)
{
    Allocator allocator;
    AstNameTable names(allocator);
    Lexer lexer(buffer, size, names);
    lexer.setSkipComments(skipComments);

    Position previousEnd;
    for (;;)
    {
        Lexeme ahead = lexer.lookahead();
        const Lexeme& lexeme = lexer.next();

        require(ahead.type == lexeme.type && ahead.location == lexeme.location, "lookahead gives the next token");
        require(notAfter(lexeme.location.begin, lexeme.location.end), "a token ends after it begins");
        require(notAfter(previousEnd, lexeme.location.begin), "tokens come in source order");

        if (lexeme.type == Lexeme::Eof)
        {
            require(lexeme.location.begin == endOfText(buffer, size) || memchr(buffer, 0, size), "the end comes after the last line and column");
            return;
        }

        checkText(lexeme, buffer, size);
        lexeme.toString();
        previousEnd = lexeme.location.end;
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    Fuzz::useCommandLineFlags();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const char* buffer = reinterpret_cast<const char*>(data);

    lexAll(buffer, size, false);
    lexAll(buffer, size, true);
    return 0;
}
