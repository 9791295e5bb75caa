#pragma once

#include "Vorn/Allocator.h"
#include "Vorn/Common.h"
#include "Vorn/Location.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace Vorn
{

// An interned name: two names are the same exactly when their pointers are.
struct AstName
{
    const char* value = nullptr;

    AstName() = default;

    explicit AstName(const char* value)
        : value(value)
    {
    }

    bool operator==(const AstName& rhs) const
    {
        return value == rhs.value;
    }

    bool operator!=(const AstName& rhs) const
    {
        return value != rhs.value;
    }

    // Compares the text, so contextual words can be tested without interning them.
    bool operator==(const char* rhs) const
    {
        return value && strcmp(value, rhs) == 0;
    }

    bool operator!=(const char* rhs) const
    {
        return !(*this == rhs);
    }
};

struct Lexeme
{
    enum Type
    {
        Eof = 0,

        // 1..255 stand for the one-character token with that byte value.
        Char_END = 256,

        Equal,
        LessEqual,
        GreaterEqual,
        NotEqual,
        DoubleDot,
        TripleDot,
        Arrow,
        DoubleColon,
        DoubleSlash,

        InterpolatedBegin,
        InterpolatedMid,
        InterpolatedEnd,
        InterpolatedSimple,

        PlusAssign,
        MinusAssign,
        StarAssign,
        SlashAssign,
        DoubleSlashAssign,
        PercentAssign,
        CaretAssign,
        DoubleDotAssign,

        LongString,
        QuotedString,
        Number,
        Name,

        Comment,
        LongComment,

        Attribute,
        AttributeListOpen,

        MalformedString,
        UnfinishedComment,
        InvalidCharacter,
        DoubleBraceInInterpolation,

        Reserved_BEGIN = 291,
        ReservedAnd = Reserved_BEGIN,
        ReservedBreak,
        ReservedDo,
        ReservedElse,
        ReservedElseif,
        ReservedEnd,
        ReservedFalse,
        ReservedFor,
        ReservedFunction,
        ReservedIf,
        ReservedIn,
        ReservedLocal,
        ReservedNil,
        ReservedNot,
        ReservedOr,
        ReservedRepeat,
        ReservedReturn,
        ReservedThen,
        ReservedTrue,
        ReservedUntil,
        ReservedWhile,
        Reserved_END,

        TypeCount = Reserved_END,
    };

    enum class QuoteStyle
    {
        Single,
        Double,
    };

    Type type;
    Location location;

    Lexeme();
    Lexeme(const Location& location, Type type);
    Lexeme(const Location& location, char character);
    // For the kinds that carry source text (strings, numbers, comments, interpolated sections, and
    // the zero byte that ends the input before the end of the buffer).
    Lexeme(const Location& location, Type type, const char* data, size_t length);
    // For names, reserved words and attributes.
    Lexeme(const Location& location, Type type, const char* name);

    static Lexeme invalidCharacter(const Location& location, unsigned int codepoint);

    // Which member of the shared storage a kind uses; inline, as the parser asks on every name it reads.
    static bool carriesText(Type type)
    {
        switch (type)
        {
        case Eof:
        case InterpolatedBegin:
        case InterpolatedMid:
        case InterpolatedEnd:
        case InterpolatedSimple:
        case LongString:
        case QuotedString:
        case Number:
        case Comment:
        case LongComment:
        case MalformedString:
        case UnfinishedComment:
        case DoubleBraceInInterpolation:
            return true;
        default:
            return false;
        }
    }

    static bool carriesName(Type type)
    {
        return type == Name || type == Attribute || (type >= Reserved_BEGIN && type < Reserved_END);
    }

    unsigned int getLength() const
    {
        return length;
    }

    // The source text of a text-carrying kind (not NUL-terminated); null for every other kind.
    const char* getData() const
    {
        VORN_ASSERT(carriesText(type));
        return carriesText(type) ? data : nullptr;
    }

    // The interned text of a name, reserved word or attribute; null for every other kind.
    const char* getName() const
    {
        VORN_ASSERT(carriesName(type));
        return carriesName(type) ? name : nullptr;
    }

    // The decoded character of an InvalidCharacter (0 for a malformed sequence); 0 for every other kind.
    unsigned int getCodepoint() const
    {
        VORN_ASSERT(type == InvalidCharacter);
        return type == InvalidCharacter ? codepoint : 0;
    }

    // Number of '=' in the brackets of a LongString or LongComment.
    unsigned int getBlockDepth() const;
    // Which quote closes a QuotedString.
    QuoteStyle getQuoteStyle() const;

    std::string toString() const;

private:
    uint32_t length;

    union
    {
        const char* data;
        const char* name;
        unsigned int codepoint;
    };
};

static_assert(sizeof(Lexeme) <= 32, "Lexeme should stay small enough to copy freely");

class AstNameTable
{
public:
    explicit AstNameTable(Allocator& allocator);

    // Enters a name whose text outlives the table; an equal entry already present wins.
    AstName addStatic(const char* name, Lexeme::Type type = Lexeme::Name);

    AstName getOrAdd(const char* name);
    AstName getOrAdd(const char* name, size_t length);
    std::pair<AstName, Lexeme::Type> getOrAddWithType(const char* name, size_t length);

    // Look-ups that never add: an unknown text gives the empty name (typed Name).
    AstName get(const char* name) const;
    std::pair<AstName, Lexeme::Type> getWithType(const char* name, size_t length) const;

private:
    friend class Lexer;

    // A text to look up. Its first eight bytes, zero past its end, settle most comparisons at once.
    struct Key
    {
        const char* text;
        size_t length;
        uint64_t prefix;
        uint32_t hash;
    };

    // The prefix is given by the lexer, which can often read it in one load.
    static Key keyOf(const char* text, size_t length, uint64_t prefix);
    static Key keyOf(const char* text, size_t length);

    std::pair<AstName, Lexeme::Type> getOrAdd(const Key& key);
    std::pair<AstName, Lexeme::Type> get(const Key& key) const;

    // A free slot has no text.
    struct Entry
    {
        const char* text;
        uint64_t prefix;
        uint32_t length;
        uint32_t hash;
        Lexeme::Type type;
    };

    // The slot that holds the text, or else the free slot where it belongs.
    size_t findSlot(const Key& key) const;
    // The entry of a text of at most eight bytes, which its prefix and length settle; null when absent.
    const Entry* findShort(uint64_t prefix, size_t length) const;
    void enter(size_t slot, const char* text, const Key& key, Lexeme::Type type);
    // Enters a copy of the key's text at its free slot.
    std::pair<AstName, Lexeme::Type> addCopy(size_t slot, const Key& key);
    void grow();

    // Open addressing over a power-of-two slot array, kept at most three quarters full.
    std::vector<Entry> slots;
    size_t mask;
    size_t count = 0;

    Allocator& allocator;
};

class Lexer
{
public:
    enum class BraceType
    {
        InterpolatedString,
        Normal,
    };

    // The first byte of the buffer sits at startPosition; the buffer is not owned and may contain zero bytes.
    Lexer(const char* buffer, std::size_t bufferSize, AstNameTable& names, Position startPosition = Position(0, 0));

    void setSkipComments(bool skip);
    void setReadNames(bool read);

    const Location& previousLocation() const
    {
        return prevLocation;
    }

    const Lexeme& next();

    // Inline, since the parser reads every token through here.
    const Lexeme& next(bool skipComments, bool updatePrevLocation)
    {
        if (updatePrevLocation)
            prevLocation = lexeme.location;

        do
            readNext();
        while (skipComments && (lexeme.type == Lexeme::Comment || lexeme.type == Lexeme::LongComment));

        return lexeme;
    }

    // Drops the rest of the current line and reads the token after it.
    void nextline();

    // The token after the current one; the lexer's state is left as it was.
    Lexeme lookahead();

    const Lexeme& current() const
    {
        return lexeme;
    }

    std::optional<BraceType> peekBraceStackTop() const
    {
        if (braceStack.empty())
            return std::nullopt;
        return braceStack.back();
    }

    static bool isReserved(const std::string& word);

    // Decodes the escapes of a quoted string or interpolated section in place; false for a malformed escape.
    static bool fixupQuotedString(std::string& data);
    // Drops one leading line break of a long string and turns each CR LF into LF.
    static void fixupMultilineString(std::string& data);

private:
    char peekch() const;
    char peekch(unsigned int lookahead) const;

    Position position() const;

    // Steps over one byte; a line feed starts a new line.
    void consume();

    void skipWhitespace();
    // Only before the trailing spaces of the buffer, where a run of spaces needs no bound check.
    void skipSpacesBeforeCode();
    void skipSpacesToEnd();
    // Up to the line break, zero byte or end of the buffer that ends the current line.
    void skipRestOfLine();

    // The readers make the token they read the current one.
    void readCommentBody();

    // Count of '=' after a bracket when the same bracket follows them, else its bitwise complement.
    int skipLongSeparator();
    void readLongString(const Position& start, int sep, Lexeme::Type ok, Lexeme::Type broken);
    void readQuotedString();
    void readBackslashInString();
    void readInterpolatedStringBegin();
    void readInterpolatedStringSection(const Position& start, Lexeme::Type formatType, Lexeme::Type endType);
    void readNumber();
    void readNameOrReserved();
    // The general look-up of the name of `length` bytes at the offset, which enters it when names are read.
    void readNameThroughTable(size_t length);
    // A name that may run up to the end of the buffer.
    void readNameNearEnd();
    // Makes the name of `length` bytes at the offset the current token, and steps over it.
    void setNameLexeme(size_t length, const char* name, Lexeme::Type type);
    void readAttribute();
    void readOpenBrace();
    void readCloseBrace();
    // A long string, or else the bracket alone.
    void readBracket();
    void readUtf8Error();
    void readEndOfInput();
    // An operator or punctuation of `length` bytes; none of them is a line break.
    void readOperator(unsigned int length, Lexeme::Type type);
    // The character ch alone, or with a following '=' the assignType.
    void readOperatorOrAssign(char ch, Lexeme::Type assignType);
    // Skips whitespace and makes the token after it the current one.
    void readNext();

    const char* buffer;
    std::size_t bufferSize;

    unsigned int offset;

    unsigned int line;
    unsigned int lineOffset;

    Lexeme lexeme;

    Location prevLocation;

    AstNameTable& names;

    bool skipComments;
    bool readNames;
    // A name that starts before this offset ends before the buffer does, with eight bytes readable from its start.
    unsigned int shortNameLimit;
    // The offset of the spaces that end the buffer; the buffer's size when it ends in another byte.
    unsigned int trailingSpaceOffset;
    // The offset of the zero bytes and spaces that end the buffer: a zero byte before it ends the input early.
    unsigned int paddingOffset;

    std::vector<BraceType> braceStack;

    // Where a byte that few sources hold occurs next: the line scans ask for it often, and a
    // search that ran past their line stays good for the lines after.
    struct RareByte
    {
        char byte;
        // The byte is nowhere in [searchedFrom, searchedTo). When stopsAtSearchedTo, searchedTo holds the
        // byte or ends the buffer, and nothing past it needs a look.
        unsigned int searchedFrom = 1;
        unsigned int searchedTo = 0;
        bool stopsAtSearchedTo = false;

        explicit RareByte(char byte)
            : byte(byte)
        {
        }

        // The first occurrence in [from, to), else to.
        unsigned int findBefore(const char* buffer, unsigned int bufferSize, unsigned int from, unsigned int to)
        {
            bool known = from >= searchedFrom && from <= searchedTo && (to <= searchedTo || stopsAtSearchedTo);
            if (!known)
                search(buffer, bufferSize, from, to);
            return std::min(searchedTo, to);
        }

    private:
        void search(const char* buffer, unsigned int bufferSize, unsigned int from, unsigned int to);
    };

    RareByte nextCarriageReturn{'\r'};
    RareByte nextZeroByte{'\0'};
};

} // namespace Vorn

namespace std
{
template<>
struct hash<Vorn::AstName>
{
    size_t operator()(const Vorn::AstName& name) const
    {
        // Names lie a few bytes apart in the arena: the multiply spreads every address bit over the
        // upper half, which is folded onto the low bits that pick the slot.
        uint64_t mixed = uint64_t(reinterpret_cast<uintptr_t>(name.value)) * 0x9e3779b97f4a7c15ull;
        return size_t(mixed ^ (mixed >> 32));
    }
};
} // namespace std
