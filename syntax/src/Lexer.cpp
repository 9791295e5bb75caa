#include "Vorn/Lexer.h"

#include "Vorn/Confusables.h"
#include "Vorn/StringUtils.h"

#include <algorithm>

namespace Vorn
{

static_assert(Lexeme::Equal == 257, "named kinds start after the characters");
static_assert(Lexeme::InterpolatedBegin == 266, "lexeme numbering is shared with the parser's tables");
static_assert(Lexeme::PlusAssign == 270, "lexeme numbering is shared with the parser's tables");
static_assert(Lexeme::LongString == 278, "lexeme numbering is shared with the parser's tables");
static_assert(Lexeme::DoubleBraceInInterpolation == 289, "lexeme numbering is shared with the parser's tables");
static_assert(Lexeme::ReservedWhile == 311 && Lexeme::TypeCount == 312, "reserved words end the numbering");

static const char* const kReserved[] = {"and", "break", "do", "else", "elseif", "end", "false", "for", "function", "if", "in", "local", "nil", "not",
    "or", "repeat", "return", "then", "true", "until", "while"};

static_assert(sizeof(kReserved) / sizeof(kReserved[0]) == Lexeme::Reserved_END - Lexeme::Reserved_BEGIN, "one text per reserved word");

// Shared by the name table's empty-slot key and attributes written without a name.
static const char kEmptyText[] = "";

Lexeme::Lexeme()
    : Lexeme(Location(), Eof)
{
}

Lexeme::Lexeme(const Location& location, Type type)
    : type(type)
    , location(location)
    , length(0)
    , data(nullptr)
{
}

Lexeme::Lexeme(const Location& location, char character)
    : Lexeme(location, Type(static_cast<unsigned char>(character)))
{
}

Lexeme::Lexeme(const Location& location, Type type, const char* data, size_t length)
    : type(type)
    , location(location)
    , length(unsigned(length))
    , data(data)
{
    VORN_ASSERT(carriesText(type));
}

Lexeme::Lexeme(const Location& location, Type type, const char* name)
    : type(type)
    , location(location)
    , length(0)
    , name(name)
{
    VORN_ASSERT(carriesName(type));
}

Lexeme Lexeme::invalidCharacter(const Location& location, unsigned int codepoint)
{
    Lexeme result(location, InvalidCharacter);
    result.codepoint = codepoint;
    return result;
}

unsigned int Lexeme::getBlockDepth() const
{
    VORN_ASSERT(type == LongString || type == LongComment);
    const char* text = getData();
    if (!text)
        return 0;

    // The text is followed by the closing bracket: ']', the '=' signs, ']'.
    const char* closing = text + length + 1;
    unsigned int depth = 0;
    while (closing[depth] == '=')
        ++depth;
    return depth;
}

Lexeme::QuoteStyle Lexeme::getQuoteStyle() const
{
    VORN_ASSERT(type == QuotedString);
    const char* text = getData();
    return text && text[length] == '\'' ? QuoteStyle::Single : QuoteStyle::Double;
}

// A kind built by the parser for a message has no text; it is then described in words.
static std::string describeText(const char* text, unsigned int length, const char* prefix, const char* suffix, const char* withoutText)
{
    if (!text)
        return withoutText;
    return prefix + escapeControlBytes(std::string_view(text, length)) + suffix;
}

static std::string describeInvalidCharacter(unsigned int codepoint)
{
    if (codepoint == 0)
        return "invalid UTF-8 sequence";
    if (const char* confusable = findConfusable(codepoint))
        return format("Unicode character U+%x (did you mean '%s'?)", codepoint, confusable);
    return format("Unicode character U+%x", codepoint);
}

std::string Lexeme::toString() const
{
    switch (type)
    {
    case Eof:
        return describeText(data, length, "'", "'", "<eof>");
    case Equal:
        return "'=='";
    case LessEqual:
        return "'<='";
    case GreaterEqual:
        return "'>='";
    case NotEqual:
        return "'~='";
    case DoubleDot:
        return "'..'";
    case TripleDot:
        return "'...'";
    case Arrow:
        return "'->'";
    case DoubleColon:
        return "'::'";
    case DoubleSlash:
        return "'//'";
    case InterpolatedBegin:
        return describeText(data, length, "`", "{", "the beginning of an interpolated string");
    case InterpolatedMid:
        return describeText(data, length, "}", "{", "the middle of an interpolated string");
    case InterpolatedEnd:
        return describeText(data, length, "}", "`", "the end of an interpolated string");
    case InterpolatedSimple:
        return describeText(data, length, "`", "`", "interpolated string");
    case PlusAssign:
        return "'+='";
    case MinusAssign:
        return "'-='";
    case StarAssign:
        return "'*='";
    case SlashAssign:
        return "'/='";
    case DoubleSlashAssign:
        return "'//='";
    case PercentAssign:
        return "'%='";
    case CaretAssign:
        return "'^='";
    case DoubleDotAssign:
        return "'..='";
    case LongString:
    case QuotedString:
        return describeText(data, length, "\"", "\"", "string");
    case Number:
        return describeText(data, length, "'", "'", "number");
    case Name:
        return name ? format("'%s'", name) : "identifier";
    case Comment:
        return "comment";
    case Attribute:
        return name ? format("'%s'", name) : "attribute";
    case AttributeListOpen:
        return "'@['";
    case MalformedString:
        return "malformed string";
    case UnfinishedComment:
        return "unfinished comment";
    case InvalidCharacter:
        return describeInvalidCharacter(codepoint);
    case DoubleBraceInInterpolation:
        return "'{{', which is invalid (did you mean '\\{'?)";
    default:
        if (type > Eof && type < Char_END)
            return "'" + escapeControlBytes(std::string(1, char(type))) + "'";
        if (type >= Reserved_BEGIN && type < Reserved_END)
            return format("'%s'", kReserved[type - Reserved_BEGIN]);
        return "<unknown>";
    }
}

// The first eight bytes of a text in memory order, zero past its end.
static uint64_t prefixOf(const char* text, size_t length)
{
    unsigned char bytes[8] = {};
    memcpy(bytes, text, std::min(length, sizeof(bytes)));
    uint64_t prefix;
    memcpy(&prefix, bytes, sizeof(prefix));
    return prefix;
}

// prefixOf for a text with at least eight readable bytes from its start: one load and a mask.
static uint64_t prefixOfWithin(const char* text, size_t length)
{
    // From kOnes + 8 - n on come n bytes of ones, then zeros: a mask of the first n bytes in memory order.
    static const unsigned char kOnes[16] = {255, 255, 255, 255, 255, 255, 255, 255};
    uint64_t word;
    uint64_t mask;
    memcpy(&word, text, sizeof(word));
    memcpy(&mask, kOnes + 8 - std::min(length, sizeof(word)), sizeof(mask));
    return word & mask;
}

// The multiply carries every bit of the word into the top half.
static uint32_t hashWord(uint64_t word)
{
    uint64_t mixed = (word ^ (word >> 29)) * 0xbf58476d1ce4e5b9ull;
    return uint32_t(mixed >> 32);
}

// The bytes past the first eight, a word at a time. The last word ends with the text, overlapping
// the one before it when the length is no multiple of eight, so no read leaves the text.
static uint32_t hashAfterPrefix(const char* text, size_t length)
{
    uint32_t hash = 0;
    for (size_t at = 8; at < length; at += 8)
    {
        uint64_t word;
        memcpy(&word, text + std::min(at, length - 8), sizeof(word));
        hash = ((hash << 5) | (hash >> 27)) ^ hashWord(word);
    }
    return hash;
}

AstNameTable::Key AstNameTable::keyOf(const char* text, size_t length, uint64_t prefix)
{
    return Key{text, length, prefix, hashWord(prefix) ^ hashAfterPrefix(text, length)};
}

AstNameTable::Key AstNameTable::keyOf(const char* text, size_t length)
{
    return keyOf(text, length, prefixOf(text, length));
}

AstNameTable::AstNameTable(Allocator& allocator)
    : slots(128, Entry{nullptr, 0, 0, 0, Lexeme::Eof})
    , mask(slots.size() - 1)
    , allocator(allocator)
{
    for (int i = Lexeme::Reserved_BEGIN; i < Lexeme::Reserved_END; ++i)
        addStatic(kReserved[i - Lexeme::Reserved_BEGIN], Lexeme::Type(i));
}

// The bytes after the prefix; few names have any, and comparing them here keeps the look-up free of calls.
static bool sameAfterPrefix(const char* a, const char* b, size_t length)
{
    for (size_t i = 8; i < length; ++i)
        if (a[i] != b[i])
            return false;
    return true;
}

const AstNameTable::Entry* AstNameTable::findShort(uint64_t prefix, size_t length) const
{
    VORN_ASSERT(length <= 8);
    size_t slot = hashWord(prefix) & mask;

    for (size_t step = 1;; ++step)
    {
        const Entry& entry = slots[slot];
        if (!entry.text)
            return nullptr;
        if (entry.prefix == prefix && entry.length == length)
            return &entry;
        slot = (slot + step) & mask;
    }
}

size_t AstNameTable::findSlot(const Key& key) const
{
    size_t slot = key.hash & mask;

    // Triangular steps reach every slot of a power-of-two array, and one is always free.
    for (size_t step = 1;; ++step)
    {
        const Entry& entry = slots[slot];
        if (!entry.text ||
            (entry.prefix == key.prefix && entry.length == key.length && entry.hash == key.hash && sameAfterPrefix(entry.text, key.text, key.length)))
            return slot;
        slot = (slot + step) & mask;
    }
}

void AstNameTable::enter(size_t slot, const char* text, const Key& key, Lexeme::Type type)
{
    slots[slot] = Entry{text, key.prefix, uint32_t(key.length), key.hash, type};

    if (++count > slots.size() * 3 / 4)
        grow();
}

void AstNameTable::grow()
{
    std::vector<Entry> old(slots.size() * 2, Entry{nullptr, 0, 0, 0, Lexeme::Eof});
    old.swap(slots);
    mask = slots.size() - 1;

    for (const Entry& entry : old)
        if (entry.text)
            slots[findSlot(Key{entry.text, entry.length, entry.prefix, entry.hash})] = entry;
}

std::pair<AstName, Lexeme::Type> AstNameTable::addCopy(size_t slot, const Key& key)
{
    char* copy = static_cast<char*>(allocator.allocate(key.length + 1));
    memcpy(copy, key.text, key.length);
    copy[key.length] = 0;

    Lexeme::Type type = key.text[0] == '@' ? Lexeme::Attribute : Lexeme::Name;
    enter(slot, copy, key, type);
    return {AstName(copy), type};
}

AstName AstNameTable::addStatic(const char* name, Lexeme::Type type)
{
    Key key = keyOf(name, strlen(name));

    // The empty text is never entered: looking it up finds nothing, and interning it gives the shared empty text.
    if (key.length != 0)
    {
        size_t slot = findSlot(key);
        if (!slots[slot].text)
            enter(slot, name, key, type);
    }
    return AstName(name);
}

AstName AstNameTable::getOrAdd(const char* name)
{
    return getOrAdd(name, strlen(name));
}

AstName AstNameTable::getOrAdd(const char* name, size_t length)
{
    return getOrAddWithType(name, length).first;
}

std::pair<AstName, Lexeme::Type> AstNameTable::getOrAddWithType(const char* name, size_t length)
{
    return getOrAdd(keyOf(name, length));
}

// Out of line: the lexer adds through here only the names it has not seen.
[[gnu::noinline]] std::pair<AstName, Lexeme::Type> AstNameTable::getOrAdd(const Key& key)
{
    if (key.length == 0)
        return {AstName(kEmptyText), Lexeme::Name};

    size_t slot = findSlot(key);
    if (const Entry& entry = slots[slot]; entry.text)
        return {AstName(entry.text), entry.type};
    return addCopy(slot, key);
}

AstName AstNameTable::get(const char* name) const
{
    return getWithType(name, strlen(name)).first;
}

std::pair<AstName, Lexeme::Type> AstNameTable::getWithType(const char* name, size_t length) const
{
    return get(keyOf(name, length));
}

std::pair<AstName, Lexeme::Type> AstNameTable::get(const Key& key) const
{
    const Entry& entry = slots[findSlot(key)];
    if (entry.text)
        return {AstName(entry.text), entry.type};
    return {AstName(), Lexeme::Name};
}

// Byte classes for the scanning loops, one table look-up per byte.
enum CharClass : uint8_t
{
    CharAlpha = 1 << 0,
    CharDigit = 1 << 1,
    CharUnderscore = 1 << 2,
    CharSpace = 1 << 3,
    // '\n', '\r' and the zero byte end a line comment, a quoted string and an unread line.
    CharLineBreak = 1 << 4,
    // The quotes and the backslash, which a quoted string's scan stops at besides the line breaks.
    CharQuoteOrEscape = 1 << 5,

    CharNameStart = CharAlpha | CharUnderscore,
    CharNameChar = CharAlpha | CharDigit | CharUnderscore,
};

struct CharClassTable
{
    uint8_t classes[256] = {};

    constexpr CharClassTable()
    {
        for (int ch = 'a'; ch <= 'z'; ++ch)
            classes[ch] = classes[ch - 'a' + 'A'] = CharAlpha;
        for (int ch = '0'; ch <= '9'; ++ch)
            classes[ch] = CharDigit;
        classes[int('_')] = CharUnderscore;
        for (int ch = '\t'; ch <= '\r'; ++ch)
            classes[ch] = CharSpace;
        classes[int(' ')] = CharSpace;
        classes[int('\n')] |= CharLineBreak;
        classes[int('\r')] |= CharLineBreak;
        classes[0] = CharLineBreak;
        classes[int('"')] = classes[int('\'')] = classes[int('\\')] = CharQuoteOrEscape;
    }
};

static constexpr CharClassTable kCharClasses;

static bool hasClass(char ch, uint8_t charClass)
{
    return (kCharClasses.classes[static_cast<unsigned char>(ch)] & charClass) != 0;
}

static bool isDigit(char ch)
{
    return hasClass(ch, CharDigit);
}

static bool isHexDigit(char ch)
{
    return isDigit(ch) || unsigned((ch | ' ') - 'a') < 6;
}

static unsigned int hexValue(char ch)
{
    return isDigit(ch) ? unsigned(ch - '0') : unsigned((ch | ' ') - 'a' + 10);
}

static bool isNameStart(char ch)
{
    return hasClass(ch, CharNameStart);
}

static bool isNameChar(char ch)
{
    return hasClass(ch, CharNameChar);
}

static bool isSpace(char ch)
{
    return hasClass(ch, CharSpace);
}

static bool isLineBreak(char ch)
{
    return hasClass(ch, CharLineBreak);
}

// Where the spaces that end the buffer begin.
static unsigned int trailingSpaceStart(const char* buffer, unsigned int size)
{
    while (size > 0 && isSpace(buffer[size - 1]))
        --size;
    return size;
}

// Where the zero bytes and spaces that end the buffer begin.
static unsigned int paddingStart(const char* buffer, unsigned int size)
{
    while (size > 0 && (buffer[size - 1] == 0 || isSpace(buffer[size - 1])))
        --size;
    return size;
}

// Before the offset returned, a name ends ahead of the last byte that is no name character, and
// eight bytes are readable from its start.
static unsigned int shortNameLimitOf(const char* buffer, unsigned int size)
{
    const unsigned int kPrefixBytes = 8;
    if (size < kPrefixBytes)
        return 0;

    unsigned int lastNonName = size;
    while (lastNonName > 0 && isNameChar(buffer[lastNonName - 1]))
        --lastNonName;
    // No byte ends the final run of name characters when the buffer is nothing else.
    if (lastNonName == 0)
        return 0;

    return std::min(lastNonName - 1, size - kPrefixBytes + 1);
}

Lexer::Lexer(const char* buffer, size_t bufferSize, AstNameTable& names, Position startPosition)
    : buffer(buffer)
    // Offsets are 32-bit: the driver refuses larger sources, and anything beyond is left unread rather than wrapping around.
    , bufferSize(std::min(bufferSize, size_t(UINT32_MAX)))
    , offset(0)
    , line(startPosition.line)
    , lineOffset(0u - startPosition.column)
    , lexeme(Location(startPosition, startPosition), Lexeme::Eof)
    , names(names)
    , skipComments(false)
    , readNames(true)
    , shortNameLimit(shortNameLimitOf(buffer, unsigned(this->bufferSize)))
    , trailingSpaceOffset(trailingSpaceStart(buffer, unsigned(this->bufferSize)))
    , paddingOffset(paddingStart(buffer, trailingSpaceOffset))
{
}

void Lexer::setSkipComments(bool skip)
{
    skipComments = skip;
}

void Lexer::setReadNames(bool read)
{
    readNames = read;
}

const Lexeme& Lexer::next()
{
    return next(skipComments, true);
}

void Lexer::nextline()
{
    skipRestOfLine();

    next();
}

Lexeme Lexer::lookahead()
{
    unsigned int savedOffset = offset;
    unsigned int savedLine = line;
    unsigned int savedLineOffset = lineOffset;
    Lexeme savedLexeme = lexeme;
    Location savedPrevLocation = prevLocation;
    size_t savedBraceDepth = braceStack.size();
    BraceType savedBraceTop = braceStack.empty() ? BraceType::Normal : braceStack.back();

    Lexeme result = next(skipComments, true);

    offset = savedOffset;
    line = savedLine;
    lineOffset = savedLineOffset;
    lexeme = savedLexeme;
    prevLocation = savedPrevLocation;

    // One token pushes or pops at most one brace.
    if (braceStack.size() < savedBraceDepth)
        braceStack.push_back(savedBraceTop);
    else if (braceStack.size() > savedBraceDepth)
        braceStack.pop_back();

    return result;
}

bool Lexer::isReserved(const std::string& word)
{
    for (const char* reserved : kReserved)
        if (word == reserved)
            return true;
    return false;
}

char Lexer::peekch() const
{
    return offset < bufferSize ? buffer[offset] : 0;
}

char Lexer::peekch(unsigned int lookahead) const
{
    return size_t(offset) + lookahead < bufferSize ? buffer[offset + lookahead] : 0;
}

Position Lexer::position() const
{
    return Position(line, offset - lineOffset);
}

void Lexer::consume()
{
    if (buffer[offset] == '\n')
    {
        ++line;
        lineOffset = offset + 1;
    }
    ++offset;
}

// The hot loops below work on locals and store the position once: a store to a field
// through this could alias the buffer, so the compiler would otherwise write it per byte.
void Lexer::skipWhitespace()
{
    if (offset < trailingSpaceOffset)
        skipSpacesBeforeCode();
    else
        skipSpacesToEnd();
}

void Lexer::skipSpacesBeforeCode()
{
    VORN_ASSERT(offset < trailingSpaceOffset);
    const char* at = buffer + offset;
    unsigned int lineAt = line;
    unsigned int lineStart = lineOffset;

    // The run ends at the byte before the trailing spaces at the latest.
    while (isSpace(*at))
    {
        if (*at == '\n')
        {
            ++lineAt;
            lineStart = unsigned(at - buffer) + 1;
        }
        ++at;
    }

    offset = unsigned(at - buffer);
    line = lineAt;
    lineOffset = lineStart;
}

void Lexer::skipSpacesToEnd()
{
    for (; offset < bufferSize; ++offset)
        if (buffer[offset] == '\n')
        {
            ++line;
            lineOffset = offset + 1;
        }
}

// The first occurrence of byte in [from, to), else to.
static const char* findByte(const char* from, const char* to, char byte)
{
    const void* found = memchr(from, byte, size_t(to - from));
    return found ? static_cast<const char*>(found) : to;
}

// A search for a byte that does not occur would read the rest of the source ahead of the lexer, which
// has left the cache by the time the lexer gets there: it reads only a little past the line instead.
void Lexer::RareByte::search(const char* buffer, unsigned int bufferSize, unsigned int from, unsigned int to)
{
    const unsigned int lookAhead = 32 * 1024;
    unsigned int limit = bufferSize - from > lookAhead ? std::max(to, from + lookAhead) : bufferSize;

    searchedFrom = from;
    searchedTo = unsigned(findByte(buffer + from, buffer + limit, byte) - buffer);
    stopsAtSearchedTo = searchedTo < limit || limit == bufferSize;
}

// Inlined into the comment reader, which most lines that it skips go through.
[[gnu::always_inline]] inline void Lexer::skipRestOfLine()
{
    // Comments run for dozens of bytes, which memchr steps over many at a time: the line feed
    // bounds the line, and the rarer carriage return and zero byte are found once for many lines.
    // The end of the buffer ends the line as a zero byte would.
    unsigned int lineEnd = unsigned(findByte(buffer + offset, buffer + bufferSize, '\n') - buffer);
    lineEnd = nextCarriageReturn.findBefore(buffer, unsigned(bufferSize), offset, lineEnd);
    lineEnd = nextZeroByte.findBefore(buffer, unsigned(bufferSize), offset, lineEnd);

    offset = lineEnd;
}

[[gnu::noinline]] void Lexer::readCommentBody()
{
    Position start = position();
    // The two dashes are no line feeds.
    offset += 2;

    unsigned int textOffset = offset;

    if (peekch() == '[')
    {
        int sep = skipLongSeparator();
        if (sep >= 0)
            return readLongString(start, sep, Lexeme::LongComment, Lexeme::UnfinishedComment);
    }

    skipRestOfLine();

    lexeme = Lexeme(Location(start, position()), Lexeme::Comment, buffer + textOffset, offset - textOffset);
}

int Lexer::skipLongSeparator()
{
    char bracket = peekch();
    consume();

    int count = 0;
    while (peekch() == '=')
    {
        consume();
        ++count;
    }

    return peekch() == bracket ? count : ~count;
}

void Lexer::readLongString(const Position& start, int sep, Lexeme::Type ok, Lexeme::Type broken)
{
    consume(); // second '['
    unsigned int textOffset = offset;

    // peekch reads a zero byte at the end of the buffer too, which ends the scan either way.
    while (char ch = peekch())
    {
        if (ch != ']')
        {
            consume();
            continue;
        }

        unsigned int textEnd = offset;
        if (skipLongSeparator() == sep)
        {
            consume(); // closing ']'
            lexeme = Lexeme(Location(start, position()), ok, buffer + textOffset, textEnd - textOffset);
            return;
        }
    }

    lexeme = Lexeme(Location(start, position()), broken);
}

void Lexer::readBackslashInString()
{
    consume();

    switch (peekch())
    {
    case 0:
        break;

    case '\r':
        consume();
        if (peekch() == '\n')
            consume();
        break;

    case 'z':
        consume();
        skipWhitespace();
        break;

    default:
        consume();
    }
}

[[gnu::noinline]] void Lexer::readQuotedString()
{
    Position start = position();
    char delimiter = peekch();
    consume();

    unsigned int textOffset = offset;

    for (;;)
    {
        // The bytes with no meaning here hold no line feed, so they are stepped over without counting lines.
        const char* at = buffer + offset;
        const char* end = buffer + bufferSize;
        while (at != end && !hasClass(*at, CharLineBreak | CharQuoteOrEscape))
            ++at;
        offset = unsigned(at - buffer);

        char ch = peekch();
        if (ch == delimiter)
            break;
        if (isLineBreak(ch))
        {
            lexeme = Lexeme(Location(start, position()), Lexeme::MalformedString);
            return;
        }
        if (ch == '\\')
            readBackslashInString();
        else
            consume(); // the other quote
    }

    unsigned int textEnd = offset;
    consume();

    lexeme = Lexeme(Location(start, position()), Lexeme::QuotedString, buffer + textOffset, textEnd - textOffset);
}

[[gnu::noinline]] void Lexer::readInterpolatedStringBegin()
{
    Position start = position();
    consume();
    return readInterpolatedStringSection(start, Lexeme::InterpolatedBegin, Lexeme::InterpolatedSimple);
}

void Lexer::readInterpolatedStringSection(const Position& start, Lexeme::Type formatType, Lexeme::Type endType)
{
    unsigned int textOffset = offset;

    while (peekch() != '`')
    {
        char ch = peekch();
        if (isLineBreak(ch))
        {
            lexeme = Lexeme(Location(start, position()), Lexeme::MalformedString);
            return;
        }

        if (ch == '\\')
        {
            // The brace of a \u{...} escape opens no expression.
            if (peekch(1) == 'u' && peekch(2) == '{')
            {
                consume();
                consume();
                consume();
            }
            else
            {
                readBackslashInString();
            }
        }
        else if (ch == '{')
        {
            braceStack.push_back(BraceType::InterpolatedString);

            if (peekch(1) == '{')
            {
                lexeme = Lexeme(Location(start, position()), Lexeme::DoubleBraceInInterpolation, buffer + textOffset, offset - textOffset);
                consume();
                consume();
                return;
            }

            unsigned int textEnd = offset;
            consume();
            lexeme = Lexeme(Location(start, position()), formatType, buffer + textOffset, textEnd - textOffset);
            return;
        }
        else
        {
            consume();
        }
    }

    unsigned int textEnd = offset;
    consume();

    lexeme = Lexeme(Location(start, position()), endType, buffer + textOffset, textEnd - textOffset);
}

[[gnu::noinline]] void Lexer::readNumber()
{
    Position start = position();
    unsigned int startOffset = offset;

    // Only the extent is found here; the parser converts the text, and rejects malformed forms.
    while (isDigit(peekch()) || peekch() == '.' || peekch() == '_')
        consume();

    if (peekch() == 'e' || peekch() == 'E')
    {
        consume();
        if (peekch() == '+' || peekch() == '-')
            consume();
    }

    while (isNameChar(peekch()))
        consume();

    lexeme = Lexeme(Location(start, position()), Lexeme::Number, buffer + startOffset, offset - startOffset);
}

// Scans the name that the current byte starts and looks it up; it is entered only the first time.
// Inlined into readNext, as names are most of the tokens; its path saves registers only once it
// has found the name to be short.
[[gnu::always_inline]] inline void Lexer::readNameOrReserved()
{
    if (offset >= shortNameLimit)
        return readNameNearEnd();

    const char* text = buffer + offset;
    const char* at = text + 1;

    while (isNameChar(*at))
        ++at;

    size_t length = size_t(at - text);

    // Most names are short ones seen before: their prefix is one load and settles the look-up, which
    // then makes no call, so this path keeps its values in scratch registers.
    if (length > 8)
        return readNameThroughTable(length);

    const AstNameTable::Entry* entry = names.findShort(prefixOfWithin(text, length), length);
    if (!entry)
        return readNameThroughTable(length);

    setNameLexeme(length, entry->text, entry->type);
}

[[gnu::noinline]] void Lexer::readNameNearEnd()
{
    const char* text = buffer + offset;
    const char* at = text + 1;
    const char* end = buffer + bufferSize;

    while (at != end && isNameChar(*at))
        ++at;

    readNameThroughTable(size_t(at - text));
}

[[gnu::noinline]] void Lexer::readNameThroughTable(size_t length)
{
    // Away from the end of the buffer the prefix is one load here too.
    const char* text = buffer + offset;
    uint64_t prefix = bufferSize - offset >= 8 ? prefixOfWithin(text, length) : prefixOf(text, length);
    AstNameTable::Key key = AstNameTable::keyOf(text, length, prefix);

    std::pair<AstName, Lexeme::Type> word = names.get(key);
    if (!word.first.value && readNames)
        word = names.getOrAdd(key);

    setNameLexeme(length, word.first.value, word.second);
}

void Lexer::setNameLexeme(size_t length, const char* name, Lexeme::Type type)
{
    Position start = position();
    offset += unsigned(length);
    lexeme = Lexeme(Location(start, Position(start.line, start.column + unsigned(length))), type, name);
}

[[gnu::noinline]] void Lexer::readUtf8Error()
{
    Position start = position();
    unsigned char lead = static_cast<unsigned char>(peekch());
    consume();

    unsigned int continuations = 0;
    unsigned int codepoint = 0;

    if ((lead & 0xE0) == 0xC0)
    {
        continuations = 1;
        codepoint = lead & 0x1F;
    }
    else if ((lead & 0xF0) == 0xE0)
    {
        continuations = 2;
        codepoint = lead & 0x0F;
    }
    else if ((lead & 0xF8) == 0xF0)
    {
        continuations = 3;
        codepoint = lead & 0x07;
    }
    else
    {
        lexeme = Lexeme::invalidCharacter(Location(start, position()), 0);
        return;
    }

    for (unsigned int i = 0; i < continuations; ++i)
    {
        unsigned char ch = static_cast<unsigned char>(peekch());
        if ((ch & 0xC0) != 0x80)
        {
            lexeme = Lexeme::invalidCharacter(Location(start, position()), 0);
            return;
        }

        consume();
        codepoint = (codepoint << 6) | (ch & 0x3F);
    }

    lexeme = Lexeme::invalidCharacter(Location(start, position()), codepoint);
}

void Lexer::readOperator(unsigned int length, Lexeme::Type type)
{
    Position start = position();
    offset += length;
    lexeme = Lexeme(Location(start, Position(start.line, start.column + length)), type);
}

void Lexer::readOperatorOrAssign(char ch, Lexeme::Type assignType)
{
    if (peekch(1) == '=')
        return readOperator(2, assignType);
    return readOperator(1, Lexeme::Type(static_cast<unsigned char>(ch)));
}

[[gnu::noinline]] void Lexer::readAttribute()
{
    Position start = position();
    consume();

    if (!isNameStart(peekch()))
    {
        lexeme = Lexeme(Location(start, position()), Lexeme::Attribute, kEmptyText);
        return;
    }

    // The name after the sign is read as a token of its own, which then takes in the sign.
    readNameOrReserved();
    lexeme = Lexeme(Location(start, lexeme.location.end), Lexeme::Attribute, lexeme.getName());
}

[[gnu::noinline]] void Lexer::readOpenBrace()
{
    if (!braceStack.empty())
        braceStack.push_back(BraceType::Normal);
    return readOperator(1, Lexeme::Type('{'));
}

[[gnu::noinline]] void Lexer::readCloseBrace()
{
    Position start = position();
    if (!braceStack.empty())
    {
        BraceType brace = braceStack.back();
        braceStack.pop_back();

        if (brace == BraceType::InterpolatedString)
        {
            consume();
            return readInterpolatedStringSection(start, Lexeme::InterpolatedMid, Lexeme::InterpolatedEnd);
        }
    }
    return readOperator(1, Lexeme::Type('}'));
}

[[gnu::noinline]] void Lexer::readBracket()
{
    Position start = position();
    int sep = skipLongSeparator();

    if (sep >= 0)
        return readLongString(start, sep, Lexeme::LongString, Lexeme::MalformedString);
    lexeme = Lexeme(Location(start, position()), sep == -1 ? Lexeme::Type('[') : Lexeme::MalformedString);
}

// At the end of the buffer, or at a zero byte, which ends the input too. A zero byte followed by
// more than padding carries itself as text, so that the parser can refuse the text it cuts off.
[[gnu::noinline]] void Lexer::readEndOfInput()
{
    skipWhitespace();
    Location here(position(), position());
    lexeme = offset < paddingOffset ? Lexeme(here, Lexeme::Eof, buffer + offset, 1) : Lexeme(here, Lexeme::Eof);
}

// Every case either builds its token here or hands over to a reader as its last step; the other
// readers are kept out of line (noinline) so that the common tokens pass through without saving registers.
void Lexer::readNext()
{
    if (offset >= trailingSpaceOffset)
        return readEndOfInput();

    // A byte that is no space comes before the end of the buffer, so it is read without a bound check;
    // so is the byte after a space. The most common run, one blank between two tokens, is stepped over at once.
    if (isSpace(buffer[offset]))
    {
        if (buffer[offset] == ' ' && !isSpace(buffer[offset + 1]))
            ++offset;
        else
            skipSpacesBeforeCode();
    }
    char ch = buffer[offset];

    // Names are most of the tokens, so they are told apart before the switch.
    if (isNameStart(ch))
        return readNameOrReserved();

    switch (ch)
    {
    case 0:
        return readEndOfInput();

    case '"':
    case '\'':
        return readQuotedString();

    case '-':
        if (peekch(1) == '-')
            return readCommentBody();
        if (peekch(1) == '=')
            return readOperator(2, Lexeme::MinusAssign);
        if (peekch(1) == '>')
            return readOperator(2, Lexeme::Arrow);
        return readOperator(1, Lexeme::Type('-'));

    case '[':
        return readBracket();

    case '+':
        return readOperatorOrAssign(ch, Lexeme::PlusAssign);
    case '*':
        return readOperatorOrAssign(ch, Lexeme::StarAssign);
    case '%':
        return readOperatorOrAssign(ch, Lexeme::PercentAssign);
    case '^':
        return readOperatorOrAssign(ch, Lexeme::CaretAssign);
    case '<':
        return readOperatorOrAssign(ch, Lexeme::LessEqual);
    case '>':
        return readOperatorOrAssign(ch, Lexeme::GreaterEqual);
    case '=':
        return readOperatorOrAssign(ch, Lexeme::Equal);
    case '~':
        return readOperatorOrAssign(ch, Lexeme::NotEqual);

    case '/':
        if (peekch(1) == '/' && peekch(2) == '=')
            return readOperator(3, Lexeme::DoubleSlashAssign);
        if (peekch(1) == '/')
            return readOperator(2, Lexeme::DoubleSlash);
        return readOperatorOrAssign(ch, Lexeme::SlashAssign);

    case ':':
        if (peekch(1) == ':')
            return readOperator(2, Lexeme::DoubleColon);
        return readOperator(1, Lexeme::Type(':'));

    case '.':
        if (peekch(1) == '.')
        {
            if (peekch(2) == '=')
                return readOperator(3, Lexeme::DoubleDotAssign);
            if (peekch(2) == '.')
                return readOperator(3, Lexeme::TripleDot);
            return readOperator(2, Lexeme::DoubleDot);
        }
        if (isDigit(peekch(1)))
            return readNumber();
        return readOperator(1, Lexeme::Type('.'));

    case '@':
        if (peekch(1) == '[')
            return readOperator(2, Lexeme::AttributeListOpen);
        return readAttribute();

    case '`':
        return readInterpolatedStringBegin();

    case '{':
        return readOpenBrace();

    case '}':
        return readCloseBrace();

    default:
        if (isDigit(ch))
            return readNumber();

        if (static_cast<unsigned char>(ch) >= 0x80)
            return readUtf8Error();

        return readOperator(1, Lexeme::Type(static_cast<unsigned char>(ch)));
    }
}

// Writes the UTF-8 form of a code point; returns its length, 0 for a value beyond Unicode.
static size_t toUtf8(char* out, unsigned int codepoint)
{
    if (codepoint < 0x80)
    {
        out[0] = char(codepoint);
        return 1;
    }
    if (codepoint < 0x800)
    {
        out[0] = char(0xC0 | (codepoint >> 6));
        out[1] = char(0x80 | (codepoint & 0x3F));
        return 2;
    }
    if (codepoint < 0x10000)
    {
        out[0] = char(0xE0 | (codepoint >> 12));
        out[1] = char(0x80 | ((codepoint >> 6) & 0x3F));
        out[2] = char(0x80 | (codepoint & 0x3F));
        return 3;
    }
    if (codepoint <= 0x10FFFF)
    {
        out[0] = char(0xF0 | (codepoint >> 18));
        out[1] = char(0x80 | ((codepoint >> 12) & 0x3F));
        out[2] = char(0x80 | ((codepoint >> 6) & 0x3F));
        out[3] = char(0x80 | (codepoint & 0x3F));
        return 4;
    }
    return 0;
}

// Reads the digits and closing brace of \u{...} from text[i] (just after the 'u'); writes the character at out.
// No escape writes more bytes than it reads, so decoding can run in place.
static bool decodeUnicodeEscape(const std::string& text, size_t& i, char* out, size_t& written)
{
    // The shortest form, \u{X}, is five characters counted from the backslash.
    if (i + 3 > text.size() || text[i] != '{')
        return false;
    ++i;

    uint64_t codepoint = 0;
    size_t digits = 0;
    for (; i < text.size() && isHexDigit(text[i]); ++i)
    {
        if (++digits > 16)
            return false;
        codepoint = codepoint * 16 + hexValue(text[i]);
    }

    if (digits == 0 || i >= text.size() || text[i] != '}' || codepoint > 0x10FFFF)
        return false;
    ++i;

    written = toUtf8(out, unsigned(codepoint));
    return true;
}

bool Lexer::fixupQuotedString(std::string& data)
{
    if (data.find('\\') == std::string::npos)
        return true;

    size_t size = data.size();
    size_t write = 0;

    for (size_t i = 0; i < size;)
    {
        if (data[i] != '\\')
        {
            data[write++] = data[i++];
            continue;
        }

        if (i + 1 == size)
            return false;

        char escape = data[i + 1];
        i += 2;

        switch (escape)
        {
        case 0:
            return false;

        case '\n':
            data[write++] = '\n';
            break;

        case '\r':
            data[write++] = '\n';
            if (i < size && data[i] == '\n')
                ++i;
            break;

        case 'a':
            data[write++] = '\a';
            break;
        case 'b':
            data[write++] = '\b';
            break;
        case 'f':
            data[write++] = '\f';
            break;
        case 'n':
            data[write++] = '\n';
            break;
        case 'r':
            data[write++] = '\r';
            break;
        case 't':
            data[write++] = '\t';
            break;
        case 'v':
            data[write++] = '\v';
            break;

        case 'x':
            if (i + 2 > size || !isHexDigit(data[i]) || !isHexDigit(data[i + 1]))
                return false;
            data[write++] = char(hexValue(data[i]) * 16 + hexValue(data[i + 1]));
            i += 2;
            break;

        case 'z':
            while (i < size && isSpace(data[i]))
                ++i;
            break;

        case 'u':
        {
            size_t written = 0;
            if (!decodeUnicodeEscape(data, i, &data[write], written))
                return false;
            write += written;
            break;
        }

        default:
            if (isDigit(escape))
            {
                unsigned int code = escape - '0';
                for (int digit = 1; digit < 3 && i < size && isDigit(data[i]); ++digit, ++i)
                    code = code * 10 + (data[i] - '0');

                if (code > 255)
                    return false;
                data[write++] = char(code);
            }
            else
            {
                // A quote, a backslash or a letter without a meaning stands for itself.
                data[write++] = escape;
            }
        }
    }

    data.resize(write);
    return true;
}

void Lexer::fixupMultilineString(std::string& data)
{
    size_t size = data.size();
    size_t read = 0;

    if (size > 0 && data[0] == '\n')
        read = 1;
    else if (size > 1 && data[0] == '\r' && data[1] == '\n')
        read = 2;

    size_t write = 0;
    for (; read < size; ++read)
    {
        if (data[read] == '\r' && read + 1 < size && data[read + 1] == '\n')
            continue;
        data[write++] = data[read];
    }

    data.resize(write);
}

} // namespace Vorn
