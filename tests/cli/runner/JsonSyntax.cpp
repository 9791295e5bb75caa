/*
 * Recognises one well-formed JSON value by recursive descent. isValidJson builds a reader over the
 * text; readValue picks the routine from the next character, and objects and arrays call readValue
 * again one level deeper. The routines share one cursor, pos, which moves forward only. A false
 * from any step is passed straight up, so nothing has to be rewound after a failure.
 */
#include "JsonSyntax.h"

#include <cctype>

namespace
{

// Recursive-descent recogniser; it only answers whether the text is well formed.
class JsonReader
{
public:
    explicit JsonReader(std::string_view text)
        : text(text)
    {
    }

    bool readDocument()
    {
        // Whatever follows the value, beyond whitespace, makes the document invalid: "1 2" stops
        // at the 2.
        return readValue(0) && (skipWhitespace(), pos == text.size());
    }

private:
    // The outermost value has depth 0, so 257 nested arrays are read and the 258th fails. This
    // bounds the recursion on the native stack.
    static constexpr int kMaxDepth = 256;

    std::string_view text;
    size_t pos = 0;

    char peek() const
    {
        // The '\0' given at the end starts no value and is no digit, so callers need no end check
        // of their own.
        return pos < text.size() ? text[pos] : '\0';
    }

    bool consume(char ch)
    {
        if (pos >= text.size() || text[pos] != ch)
            return false;
        pos++;
        return true;
    }

    bool consumeWord(std::string_view word)
    {
        // substr is cut short at the end of the text, so "tru" compares unequal instead of reading
        // past it.
        if (text.substr(pos, word.size()) != word)
            return false;
        pos += word.size();
        return true;
    }

    void skipWhitespace()
    {
        while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t' || text[pos] == '\n' || text[pos] == '\r'))
            pos++;
    }

    bool readDigits()
    {
        size_t start = pos;
        while (isdigit(static_cast<unsigned char>(peek())))
            pos++;
        return pos > start;
    }

    bool readValue(int depth)
    {
        if (depth > kMaxDepth)
            return false;

        skipWhitespace();

        switch (peek())
        {
        case '{':
            return readObject(depth);
        case '[':
            return readArray(depth);
        case '"':
            return readString();
        case 't':
            return consumeWord("true");
        case 'f':
            return consumeWord("false");
        case 'n':
            return consumeWord("null");
        default:
            return readNumber();
        }
    }

    bool readObject(int depth)
    {
        consume('{');
        skipWhitespace();
        if (consume('}'))
            return true;

        do
        {
            skipWhitespace();
            if (!readString())
                return false;
            skipWhitespace();
            if (!consume(':') || !readValue(depth + 1))
                return false;
            skipWhitespace();
        } while (consume(','));

        // A trailing comma has failed before this point: in {"a":1,} the loop runs again and
        // readString meets the '}'.
        return consume('}');
    }

    bool readArray(int depth)
    {
        consume('[');
        skipWhitespace();
        if (consume(']'))
            return true;

        do
        {
            if (!readValue(depth + 1))
                return false;
            skipWhitespace();
        } while (consume(','));

        return consume(']');
    }

    bool readString()
    {
        if (!consume('"'))
            return false;

        while (pos < text.size())
        {
            unsigned char ch = static_cast<unsigned char>(text[pos++]);

            if (ch == '"')
                return true;
            // The unsigned cast keeps bytes from 0x80 up out of this range.
            if (ch < 0x20)
                return false;
            if (ch == '\\' && !readEscape())
                return false;
        }

        return false;
    }

    bool readEscape()
    {
        char ch = peek();
        // At the end of the text this steps one past the size; the escape is then refused and pos
        // is not read again.
        pos++;

        if (ch == 'u')
        {
            for (int i = 0; i < 4; ++i, ++pos)
                if (!isxdigit(static_cast<unsigned char>(peek())))
                    return false;
            return true;
        }

        return ch == '"' || ch == '\\' || ch == '/' || ch == 'b' || ch == 'f' || ch == 'n' || ch == 'r' || ch == 't';
    }

    bool readNumber()
    {
        consume('-');

        // A leading 0 stands alone: "01" ends after the 0, and the caller fails on the 1 left
        // over.
        if (!consume('0') && !(isdigit(static_cast<unsigned char>(peek())) && peek() != '0' && readDigits()))
            return false;

        if (consume('.') && !readDigits())
            return false;

        if (consume('e') || consume('E'))
        {
            if (!consume('+'))
                consume('-');
            if (!readDigits())
                return false;
        }

        return true;
    }
};

} // namespace

bool isValidJson(std::string_view text)
{
    return JsonReader(text).readDocument();
}
