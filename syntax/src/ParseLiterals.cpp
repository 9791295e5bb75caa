/*
 * Turns number, string, interpolated string and table constructor tokens into syntax tree nodes.
 * Each parser reads the lexer's current lexeme, copies out what it needs, then advances with
 * nextLexeme, so the order of copying and advancing matters throughout. Number and string text is
 * cleaned up in the shared scratchText buffer, which the next literal overwrites. When
 * options.storeCstData is set, the source spelling and punctuation positions are captured as well
 * and attached to the finished node. Malformed input yields an error expression or a report, and
 * parsing carries on.
 */
#include "Vorn/Parser.h"

#include "Vorn/Common.h"
#include "Vorn/Cst.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

VORN_FASTFLAG(VornIntegerType2)
VORN_FASTFLAG(VornNoDuplicateBinaryPrefix)
VORN_FASTFLAG(VornTableEntriesDontNeedToMatchIndent)

namespace Vorn
{

static const double kTwoTo53 = 9007199254740992.0;
static const double kTwoTo64 = 18446744073709551616.0;

// Evaluation stops at the first mismatch, so an empty string is rejected at its terminator and
// text[1] is not read.
static bool hasPrefix(const char* text, char lower, char upper)
{
    return text[0] == '0' && (text[1] == lower || text[1] == upper);
}

// Binary digits up to `end` (or the terminator), done here rather than by the C library so that
// every platform reads them alike. Returns the first character that is not a binary digit.
static const char* readBinary(const char* text, unsigned long long& value, bool& overflow)
{
    value = 0;
    overflow = false;

    const char* p = text;
    for (; *p == '0' || *p == '1'; ++p)
    {
        // The top bit is tested before the shift that would push it out. Leading zeros therefore
        // cost nothing, and only a 65th significant digit overflows. The loop still runs on to the
        // last digit, so callers can check what follows the digits even after an overflow.
        if (value >> 63)
            overflow = true;
        value = (value << 1) | unsigned(*p - '0');
    }

    return p;
}

// Whether the double holds the integer exactly; values below 2^53 always do.
static ConstantNumberParseResult integerPrecision(unsigned long long value, double result)
{
    // The test is on the rounded double, yet it cannot hide a loss: 2^53 + 1 = 9007199254740993
    // rounds to 9007199254740992, which is not below the limit, so it goes on to the comparison
    // and comes out Imprecise.
    if (result < kTwoTo53)
        return ConstantNumberParseResult::Ok;

    unsigned long long back = result >= kTwoTo64 ? ~0ull : static_cast<unsigned long long>(result);
    return back == value ? ConstantNumberParseResult::Ok : ConstantNumberParseResult::Imprecise;
}

// Reads an integer literal that still carries its 'i' suffix. For base 2 the caller has already
// skipped the "0b" prefix, while for base 16 the "0x" stays because strtoull accepts it. The
// result may be written even when the return value is not Ok, so it means something only on Ok.
ConstantNumberParseResult parseInteger64(long long& result, const char* data, int base)
{
    VORN_ASSERT(base == 2 || base == 10 || base == 16);

    const char* end = nullptr;
    bool overflow = false;

    if (base == 10)
    {
        char* endp = nullptr;
        // strtoll sets errno on overflow but does not clear it on success, so a stale ERANGE from
        // an earlier call would otherwise read as an overflow here.
        errno = 0;
        long long value = strtoll(data, &endp, 10);
        end = endp;
        // Decimal literals are limited to the signed range: 9223372036854775807i is accepted and
        // 9223372036854775808i overflows.
        overflow = errno == ERANGE;
        result = value;
    }
    else if (base == 2)
    {
        if (FFlag::VornNoDuplicateBinaryPrefix.value && hasPrefix(data, 'b', 'B'))
            return ConstantNumberParseResult::Malformed;

        unsigned long long value = 0;
        end = readBinary(data, value, overflow);
        result = static_cast<long long>(value);
    }
    else
    {
        char* endp = nullptr;
        errno = 0;
        unsigned long long value = strtoull(data, &endp, 16);
        end = endp;
        overflow = errno == ERANGE;
        // Hex and binary literals spell out all 64 bits, and the pattern is then taken as signed,
        // so 0xffffffffffffffffi becomes -1 rather than an overflow.
        result = static_cast<long long>(value);
    }

    // The digits must stop exactly at the suffix, which ends the text.
    if (end == data || *end != 'i' || end[1] != 0)
        return ConstantNumberParseResult::Malformed;

    // Checked after the shape of the text, so a literal that is both too long and badly formed
    // counts as Malformed.
    if (overflow)
        return base == 10 ? ConstantNumberParseResult::IntOverflow
                          : (base == 2 ? ConstantNumberParseResult::BinOverflow : ConstantNumberParseResult::HexOverflow);

    return ConstantNumberParseResult::Ok;
}

// Takes the digits after "0b". On Malformed the result is left untouched, so the caller must have
// initialised it.
static ConstantNumberParseResult parseBinaryDouble(double& result, const char* digits)
{
    if (FFlag::VornNoDuplicateBinaryPrefix.value && hasPrefix(digits, 'b', 'B'))
        return ConstantNumberParseResult::Malformed;

    unsigned long long value = 0;
    bool overflow = false;
    const char* end = readBinary(digits, value, overflow);

    // The first half catches a prefix with no binary digit after it, as in "0b2"; the second
    // catches a stray character later on, as in "0b102".
    if (end == digits || *end != 0)
        return ConstantNumberParseResult::Malformed;

    if (overflow)
    {
        // The bits that fit are meaningless once some were lost, so the value is pinned at 2^64.
        // The overflow code travels with it, and finishNumber still builds a node for it.
        result = kTwoTo64;
        return ConstantNumberParseResult::BinOverflow;
    }

    result = double(value);
    return integerPrecision(value, result);
}

static ConstantNumberParseResult parseHexDouble(double& result, const char* text)
{
    char* end = nullptr;
    errno = 0;
    unsigned long long value = strtoull(text, &end, 16);

    // This also covers a prefix without hex digits: for "0xg" strtoull reads just the "0" and
    // leaves end on the 'x'.
    if (*end != 0)
        return ConstantNumberParseResult::Malformed;

    if (errno == ERANGE)
    {
        result = kTwoTo64;
        return ConstantNumberParseResult::HexOverflow;
    }

    result = double(value);
    return integerPrecision(value, result);
}

// Up to 15 decimal digits make an integer below 2^53, which the double holds exactly: such a text
// is read here without the general conversion. Returns false for anything else.
static bool readShortDecimalInteger(const char* text, size_t length, double& result)
{
    const size_t kMaxDigits = 15;

    if (length == 0 || length > kMaxDigits)
        return false;

    unsigned long long value = 0;
    for (size_t i = 0; i < length; ++i)
    {
        if (text[i] < '0' || text[i] > '9')
            return false;

        value = value * 10 + unsigned(text[i] - '0');
    }

    result = double(value);
    return true;
}

static ConstantNumberParseResult parseDecimalDouble(double& result, const char* text)
{
    // Digit separators can leave a short integer that the lexer's text did not show.
    if (readShortDecimalInteger(text, strlen(text), result))
        return ConstantNumberParseResult::Ok;

    char* end = nullptr;
    // Fractions and exponents such as "1.5e3" end up here, along with digit runs longer than 15.
    double value = strtod(text, &end);

    if (*end != 0)
    {
        result = 0;
        return ConstantNumberParseResult::Malformed;
    }

    result = value;

    // Large integers written in full can be checked digit by digit against what the double holds.
    if (value >= kTwoTo53 && strspn(text, "0123456789") == strlen(text))
    {
        // The largest finite double prints as 309 digits, so the buffer has room to spare. A digit
        // run too large for a double becomes infinity, prints as "inf" and so compares as
        // Imprecise.
        char printed[512];
        snprintf(printed, sizeof(printed), "%.0f", value);
        // For example, "9007199254740993" is read as 9007199254740992, and the two texts differ in
        // the last digit.
        if (strcmp(printed, text) != 0)
            return ConstantNumberParseResult::Imprecise;
    }

    return ConstantNumberParseResult::Ok;
}

// A bare "0x" or "0b" fails the text[2] test and falls through to the decimal reader, where strtod
// stops after the "0" and the literal is Malformed.
static ConstantNumberParseResult parseDouble(double& result, const char* text)
{
    if (hasPrefix(text, 'b', 'B') && text[2])
        return parseBinaryDouble(result, text + 2);

    if (hasPrefix(text, 'x', 'X') && text[2])
        return parseHexDouble(result, text);

    return parseDecimalDouble(result, text);
}

// No check for an empty digit part is needed, because the text ends in 'i': "0bi" passes just "i"
// on, where no digit is read and the result is Malformed.
static ConstantNumberParseResult parseInteger(long long& value, const char* text)
{
    if (hasPrefix(text, 'b', 'B'))
        return parseInteger64(value, text + 2, 2);

    if (hasPrefix(text, 'x', 'X'))
        return parseInteger64(value, text, 16);

    return parseInteger64(value, text, 10);
}

AstExpr* Parser::parseNumber()
{
    Location start = lexer.current().location;
    const char* text = lexer.current().getData();
    size_t length = lexer.current().getLength();

    // Taken before separators are stripped, so the stored spelling of 1_000 keeps its underscore.
    AstArray<char> written = options.storeCstData ? copyText(text, length) : AstArray<char>();

    // Most literals in real code are small integers, read straight from the source text.
    if (double value = 0; readShortDecimalInteger(text, length, value))
        return finishNumber(start, value, ConstantNumberParseResult::Ok, written);

    scratchText.assign(text, length);

    // Digit separators may stand anywhere.
    scratchText.erase(std::remove(scratchText.begin(), scratchText.end(), '_'), scratchText.end());

    // With the flag off, a literal such as 10i goes to parseDouble instead, which stops at the 'i'
    // and reports a malformed number.
    if (FFlag::VornIntegerType2.value && !scratchText.empty() && scratchText.back() == 'i')
    {
        long long value = 0;
        ConstantNumberParseResult result = parseInteger(value, scratchText.c_str());

        nextLexeme();

        if (result == ConstantNumberParseResult::Malformed)
            return reportExprError(start, AstArray<AstExpr*>(), "Malformed integer");

        // Unlike the double path, an integer that does not fit is an error, so integer nodes are
        // created with Ok alone.
        if (result != ConstantNumberParseResult::Ok)
            return reportExprError(start, AstArray<AstExpr*>(), "Integer overflow");

        AstExpr* node = allocator.alloc<AstExprConstantInteger>(start, value, result);

        if (options.storeCstData)
            storeCst(node, allocator.alloc<CstExprConstantInteger>(written));

        return node;
    }

    double value = 0;
    ConstantNumberParseResult result = parseDouble(value, scratchText.c_str());
    return finishNumber(start, value, result, written);
}

// Shared end of both double paths. It consumes the number token, so callers must not advance
// themselves. Imprecise and overflowing values are not errors here: the code is stored on the node
// beside the value.
AstExpr* Parser::finishNumber(const Location& location, double value, ConstantNumberParseResult result, const AstArray<char>& written)
{
    nextLexeme();

    if (result == ConstantNumberParseResult::Malformed)
        return reportExprError(location, AstArray<AstExpr*>(), "Malformed number");

    AstExpr* node = allocator.alloc<AstExprConstantNumber>(location, value, result);

    if (options.storeCstData)
        storeCst(node, allocator.alloc<CstExprConstantNumber>(written));

    return node;
}

// Returns the decoded value of the current string token and consumes that token whether or not
// decoding succeeds. An empty optional means a bad escape, which the caller reports.
std::optional<AstArray<char>> Parser::parseCharArray()
{
    const Lexeme& current = lexer.current();
    VORN_ASSERT(current.type == Lexeme::QuotedString || current.type == Lexeme::LongString || current.type == Lexeme::InterpolatedSimple);

    // Most quoted strings hold no escape, so their value is their text as written.
    if (current.type != Lexeme::LongString && !memchr(current.getData(), '\\', current.getLength()))
    {
        AstArray<char> value = copyText(current.getData(), current.getLength());
        nextLexeme();
        return value;
    }

    scratchText.assign(current.getData(), current.getLength());

    if (current.type == Lexeme::LongString)
    {
        Lexer::fixupMultilineString(scratchText);
    }
    else if (!Lexer::fixupQuotedString(scratchText))
    {
        nextLexeme();
        return std::nullopt;
    }

    // The value must leave scratchText here, since the next literal reuses that buffer.
    AstArray<char> value = copy(scratchText);
    nextLexeme();
    return value;
}

AstExpr* Parser::parseString()
{
    Location location = lexer.current().location;
    // Both this and the written form below have to be read before parseCharArray, which moves the
    // lexer past the string.
    bool longString = lexer.current().type == Lexeme::LongString;

    CstExprConstantString* written = nullptr;
    if (options.storeCstData)
        written = lexer.current().type == Lexeme::InterpolatedSimple ? backquotedAsWritten(lexer.current()) : stringAsWritten(lexer.current());

    std::optional<AstArray<char>> value = parseCharArray();
    if (!value)
        return reportExprError(location, AstArray<AstExpr*>(), "String literal contains malformed escape sequence");

    AstExpr* node =
        allocator.alloc<AstExprConstantString>(location, *value, longString ? AstExprConstantString::QuotedRaw : AstExprConstantString::QuotedSimple);

    if (written)
        storeCst(node, written);

    return node;
}

// Copies the lexeme's text with its escapes still undecoded, so it has to run while the string is
// the current token.
CstExprConstantString* Parser::backquotedAsWritten(const Lexeme& string)
{
    AstArray<char> sourceText = copy(std::string(string.getData(), string.getLength()));
    return allocator.alloc<CstExprConstantString>(sourceText, CstExprConstantString::BackQuotes, 0);
}

static const char* kMissingBackquote = "Malformed interpolated string; did you forget to add a '`'?";

// Alternates between text pieces and the expressions in braces. For `a{x}b` it stores "a", parses
// x, then stores "b" and stops, giving two strings and one expression. A string without braces is
// a single InterpolatedSimple piece. When an expression is missing or the string is cut short, the
// strings do not outnumber the expressions by one.
AstExpr* Parser::parseInterpString()
{
    TempVector<AstArray<char>> strings(scratchString);
    TempVector<AstArray<char>> writtenStrings(scratchWrittenString);
    TempVector<Position> piecePositions(scratchPosition);
    TempVector<AstExpr*> expressions(scratchExpr);

    Location startLocation = lexer.current().location;
    Location endLocation;

    for (;;)
    {
        // Held by value, because its type is needed again after nextLexeme.
        Lexeme piece = lexer.current();
        endLocation = piece.location;

        scratchText.assign(piece.getData(), piece.getLength());

        if (options.storeCstData)
        {
            // Must come before fixupQuotedString, which decodes scratchText in place.
            writtenStrings.push_back(copy(scratchText));
            piecePositions.push_back(piece.location.begin);
        }

        if (!Lexer::fixupQuotedString(scratchText))
        {
            nextLexeme();
            return reportExprError(
                Location(startLocation, endLocation), AstArray<AstExpr*>(), "Interpolated string literal contains malformed escape sequence");
        }

        // The decoded piece is copied out before parseExpr runs, as a literal inside the braces
        // would overwrite scratchText.
        strings.push_back(copy(scratchText));
        nextLexeme();

        if (piece.type == Lexeme::InterpolatedEnd || piece.type == Lexeme::InterpolatedSimple)
            break;

        // What stands between the braces.
        Lexeme::Type inside = lexer.current().type;

        // Another piece of the string directly after the opening brace means the braces were
        // empty, as in `a{}b`. An error expression fills the slot and the loop ends, so the node
        // is still built from what was read.
        if (inside == Lexeme::InterpolatedMid || inside == Lexeme::InterpolatedEnd || inside == Lexeme::MalformedString)
        {
            nextLexeme();
            const char* message =
                inside == Lexeme::MalformedString ? kMissingBackquote : "Malformed interpolated string, expected expression inside '{}'";
            expressions.push_back(reportExprError(endLocation, AstArray<AstExpr*>(), "%s", message));
            break;
        }

        expressions.push_back(parseExpr());

        const Lexeme& after = lexer.current();

        if (after.type == Lexeme::InterpolatedBegin || after.type == Lexeme::InterpolatedMid || after.type == Lexeme::InterpolatedEnd)
            continue;

        if (after.type == Lexeme::Eof || after.type == Lexeme::MalformedString)
        {
            // A malformed string token is consumed so that parsing can move on, whereas the end of
            // input stays current.
            if (after.type == Lexeme::MalformedString)
                nextLexeme();

            return interpString(Location(startLocation, lexer.previousLocation()), strings, expressions, writtenStrings, piecePositions, true);
        }

        if (after.type == Lexeme::DoubleBraceInInterpolation)
        {
            nextLexeme();
            return reportExprError(
                endLocation, AstArray<AstExpr*>(), "Double braces are not permitted within interpolated strings; did you mean '\\{'?");
        }

        return reportExprError(endLocation, AstArray<AstExpr*>(), "Malformed interpolated string, got %s", after.toString().c_str());
    }

    return interpString(Location(startLocation, endLocation), strings, expressions, writtenStrings, piecePositions, false);
}

// Builds the node first and reports second, so an unterminated string still keeps its parsed
// pieces and expressions. The written strings and positions are pushed in pairs by the caller and
// share an index.
AstExpr* Parser::interpString(const Location& location, const TempVector<AstArray<char>>& strings, const TempVector<AstExpr*>& expressions,
    const TempVector<AstArray<char>>& writtenStrings, const TempVector<Position>& piecePositions, bool unterminated)
{
    AstExpr* node = allocator.alloc<AstExprInterpString>(location, copy(strings), copy(expressions));

    if (options.storeCstData)
        storeCst(node, allocator.alloc<CstExprInterpString>(copy(writtenStrings), copy(piecePositions)));

    if (unterminated)
    {
        // What is missing depends on what the lexer still has open.
        Location end = lexer.previousLocation();
        // With no brace open, the closing backquote is missing; with the string's own brace on
        // top, a '}' is missing. For another kind of brace nothing is reported here.
        std::optional<Lexer::BraceType> brace = lexer.peekBraceStackTop();

        if (!brace)
            report(end, "%s", kMissingBackquote);
        else if (*brace == Lexer::BraceType::InterpolatedString)
            report(end, "Malformed interpolated string; did you forget to add a '}'?");
    }

    return node;
}

// Reads items until '}' or until a token that can neither separate items nor start a recoverable
// one. In the latter case, which includes the end of input, the missing brace is reported through
// matchBrace and the items read so far still form a node.
AstExpr* Parser::parseTableConstructor()
{
    TempVector<AstExprTable::Item> items(scratchItem);
    TempVector<CstExprTable::Item> cstItems(scratchCstItem);

    Location start = lexer.current().location;

    MatchLexeme matchBrace = lexer.current();
    expectAndConsume('{', "table literal");

    unsigned int itemColumn = 0;

    while (lexer.current().type != '}')
    {
        // Remembers where the item starts, so that a following token in the same column can be
        // recognised as the next item.
        if (!FFlag::VornTableEntriesDontNeedToMatchIndent.value)
            itemColumn = lexer.current().location.begin.column;

        CstExprTable::Item cstItem = parseTableItem(items);

        const Lexeme& after = lexer.current();

        if (options.storeCstData)
        {
            // The separator belongs to the caller, not to parseTableItem, and its position must be
            // read before the nextLexeme below.
            bool separated = after.type == ',' || after.type == ';';
            cstItem.separator = after.type == ',' ? CstExprTable::Comma : (after.type == ';' ? CstExprTable::Semicolon : CstExprTable::None);
            cstItem.separatorPosition = separated ? after.location.begin : Position::missing();
            cstItems.push_back(cstItem);
        }

        if (after.type == ',' || after.type == ';')
        {
            nextLexeme();
        }
        else if ((after.type == '[' || after.type == Lexeme::Name) &&
            (FFlag::VornTableEntriesDontNeedToMatchIndent.value || after.location.begin.column == itemColumn))
        {
            // Another item where a separator belongs: most likely a forgotten comma.
            report(after.location, "Expected ',' after table constructor element");
        }
        else if (after.type != '}')
        {
            break;
        }
    }

    // Assumes the current token is the closing brace. If it is not, the table ends at the last
    // consumed token instead.
    Location end = lexer.current().location;

    if (!expectMatchAndConsume('}', matchBrace))
        end = lexer.previousLocation();

    AstExpr* node = allocator.alloc<AstExprTable>(Location(start, end), copy(items));

    if (options.storeCstData)
        storeCst(node, allocator.alloc<CstExprTable>(copy(cstItems)));

    return node;
}

// Appends one item to items and returns its punctuation positions. It collects these whether or
// not storeCstData is set; the caller decides whether to keep them.
CstExprTable::Item Parser::parseTableItem(TempVector<AstExprTable::Item>& items)
{
    const Lexeme& current = lexer.current();
    CstExprTable::Item cstItem;

    if (current.type == '[')
    {
        MatchLexeme matchBracket = current;
        cstItem.openBracketPosition = current.location.begin;
        nextLexeme();

        AstExpr* key = parseExpr();

        if (lexer.current().type == ']')
        {
            cstItem.closeBracketPosition = lexer.current().location.begin;
            nextLexeme();
        }
        else
        {
            // The error is reported first, then recovery looks for the bracket. If it is found,
            // the lexer is already past it, which is why the position comes from previousLocation.
            expectMatchAndConsumeFail(Lexeme::Type(']'), matchBracket);
            if (expectMatchAndConsumeRecover(']', matchBracket, false))
                cstItem.closeBracketPosition = lexer.previousLocation().begin;
        }

        // Recorded only when '=' is really there, and before it is consumed. If it is missing, the
        // error is reported and the value is parsed all the same.
        if (lexer.current().type == '=')
            cstItem.equalsPosition = lexer.current().location.begin;
        expectAndConsume('=', "table field");

        AstExpr* value = parseExpr();

        items.push_back({AstExprTable::Item::General, key, value});
    }
    else if (current.type == Lexeme::Name && lexer.lookahead().type == '=')
    {
        Name name(AstName(current.getName()), current.location);
        nextLexeme();

        cstItem.equalsPosition = lexer.current().location.begin;
        expectAndConsume('=', "table field");

        // The key shares the interned name's characters.
        AstArray<char> nameString;
        // The cast only satisfies the field's type. The characters belong to the name, so writing
        // through this key would change the name everywhere it is used.
        nameString.data = const_cast<char*>(name.name.value);
        nameString.size = strlen(name.name.value);

        AstExpr* key = allocator.alloc<AstExprConstantString>(name.location, nameString, AstExprConstantString::Unquoted);
        AstExpr* value = parseExpr();

        // In `{foo = function() end}` the function takes the debug name foo. Bracketed keys, even
        // string ones, do not name their function.
        if (AstExprFunction* func = value->as<AstExprFunction>())
            func->debugName = name.name;

        items.push_back({AstExprTable::Item::Record, key, value});
    }
    else
    {
        AstExpr* value = parseExpr();

        // List items carry a null key, so code walking the table must check the item kind before
        // using it.
        items.push_back({AstExprTable::Item::List, nullptr, value});
    }

    return cstItem;
}

} // namespace Vorn
