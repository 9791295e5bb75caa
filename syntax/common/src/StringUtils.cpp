/*
 * Text helpers for printf-style formatting, joining and splitting, edit distance, comparison,
 * hashing and escaping. The formatting functions all end in one routine that appends to a string,
 * and the escaping functions use it for numeric escapes. Splitting and stripping return views into
 * the caller's text, which must outlive them.
 */
#include "Vorn/StringUtils.h"

#include <ctype.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>

namespace Vorn
{

int vformatAppend(std::string& out, const char* fmt, va_list args)
{
    va_list measureArgs;
    // The measuring pass consumes its argument list, so it works on a copy and leaves args for the
    // pass that writes.
    va_copy(measureArgs, args);
    int length = vsnprintf(nullptr, 0, fmt, measureArgs);
    va_end(measureArgs);

    // An empty result or a formatting error leaves the string untouched.
    if (length <= 0)
        return length;

    size_t oldSize = out.size();
    out.resize(oldSize + size_t(length));
    // The string owns a terminator slot past size(), so writing length + 1 bytes is safe.
    vsnprintf(&out[oldSize], size_t(length) + 1, fmt, args);
    return length;
}

std::string vformat(const char* fmt, va_list args)
{
    std::string result;
    vformatAppend(result, fmt, args);
    return result;
}

void formatAppend(std::string& out, const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    vformatAppend(out, fmt, args);
    va_end(args);
}

std::string format(const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    std::string result = vformat(fmt, args);
    va_end(args);
    return result;
}

template<typename Segment>
static std::string joinSegments(const std::vector<Segment>& segments, std::string_view delimiter)
{
    if (segments.empty())
        return std::string();

    // The early return for an empty list keeps size() - 1 from wrapping.
    size_t length = delimiter.size() * (segments.size() - 1);
    for (const Segment& segment : segments)
        length += segment.size();

    std::string result;
    result.reserve(length);

    for (size_t i = 0; i < segments.size(); ++i)
    {
        if (i > 0)
            result.append(delimiter);
        result.append(segments[i]);
    }

    return result;
}

std::string join(const std::vector<std::string_view>& segments, std::string_view delimiter)
{
    return joinSegments(segments, delimiter);
}

std::string join(const std::vector<std::string>& segments, std::string_view delimiter)
{
    return joinSegments(segments, delimiter);
}

// Empty pieces at the front and in the middle are kept, but a delimiter at the very end adds none:
// ",a,,b," gives "", "a", "", "b". Empty text gives no pieces.
std::vector<std::string_view> split(std::string_view text, char delimiter)
{
    std::vector<std::string_view> result;

    size_t pieceStart = 0;
    while (pieceStart < text.size())
    {
        size_t pieceEnd = text.find(delimiter, pieceStart);
        if (pieceEnd == std::string_view::npos)
            pieceEnd = text.size();

        result.push_back(text.substr(pieceStart, pieceEnd - pieceStart));
        pieceStart = pieceEnd + 1;
    }

    return result;
}

// Counts the insertions, deletions, substitutions and swaps of neighboring bytes that turn a into
// b. The shared prefix and suffix are cut off first, which shrinks the table without changing the
// distance.
size_t editDistance(std::string_view a, std::string_view b)
{
    if (a.empty())
        return b.size();

    size_t prefix = 0;
    while (prefix < a.size() && prefix < b.size() && a[prefix] == b[prefix])
        ++prefix;
    a.remove_prefix(prefix);
    b.remove_prefix(prefix);

    size_t suffix = 0;
    while (suffix < a.size() && suffix < b.size() && a[a.size() - 1 - suffix] == b[b.size() - 1 - suffix])
        ++suffix;
    a.remove_suffix(suffix);
    b.remove_suffix(suffix);

    if (a.empty())
        return b.size();
    if (b.empty())
        return a.size();

    size_t m = a.size();
    size_t n = b.size();
    // Prefix lengths 0 to n need n + 1 columns, and one more in front is a sentinel; rows are laid
    // out likewise. The distance between the first i bytes of a and the first j of b is therefore
    // at cell(i + 1, j + 1).
    size_t width = n + 2;
    std::vector<size_t> table((m + 2) * width, 0);
    auto cell = [&](size_t row, size_t column) -> size_t& { return table[row * width + column]; };

    // No distance can exceed m + n, so this value in the sentinel row and column keeps a
    // transposition without an earlier match from being chosen.
    size_t maxDist = m + n;
    cell(0, 0) = maxDist;
    for (size_t i = 0; i <= m; ++i)
    {
        cell(i + 1, 0) = maxDist;
        cell(i + 1, 1) = i;
    }
    for (size_t j = 0; j <= n; ++j)
    {
        cell(0, j + 1) = maxDist;
        cell(1, j + 1) = j;
    }

    // The last row (1-based) in which each byte of a was seen.
    size_t lastRow[256] = {};

    for (size_t i = 1; i <= m; ++i)
    {
        size_t lastCol = 0;
        for (size_t j = 1; j <= n; ++j)
        {
            // k is the last earlier row whose byte equals b[j - 1], and l the last earlier column
            // in this row whose byte equals a[i - 1]. Zero means none and leads to the sentinels.
            // l must be taken before lastCol is updated for this column.
            size_t k = lastRow[(unsigned char)b[j - 1]];
            size_t l = lastCol;
            size_t cost = 1;
            if (a[i - 1] == b[j - 1])
            {
                cost = 0;
                lastCol = j;
            }

            size_t substitution = cell(i, j) + cost;
            size_t insertion = cell(i + 1, j) + 1;
            size_t deletion = cell(i, j + 1) + 1;
            // Swaps the two matched bytes for a cost of 1 and pays for each byte lying between
            // them. For "ab" and "ba" the last cell has k = l = 1, so it costs cell(1, 1) + 0 + 1
            // + 0 = 1.
            size_t transposition = cell(k, l) + (i - k - 1) + 1 + (j - l - 1);
            cell(i + 1, j + 1) = std::min({substitution, insertion, deletion, transposition});
        }

        // Updated only after the row is finished, so that k always refers to an earlier row.
        lastRow[(unsigned char)a[i - 1]] = i;
    }

    return cell(m + 1, n + 1);
}

bool startsWith(std::string_view text, std::string_view prefix)
{
    return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

bool equalsLower(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;

    // The casts matter because tolower is undefined for negative values other than EOF.
    for (size_t i = 0; i < a.size(); ++i)
        if (tolower((unsigned char)a[i]) != tolower((unsigned char)b[i]))
            return false;

    return true;
}

// The bytes enter as unsigned values, so the hash does not depend on whether char is signed. The
// multiplication wraps modulo 2^32, and an empty range returns the starting value.
uint32_t hashRange(const char* data, size_t size)
{
    uint32_t hash = 2166136261u;

    for (size_t i = 0; i < size; ++i)
    {
        hash ^= uint8_t(data[i]);
        hash *= 16777619u;
    }

    return hash;
}

bool isIdentifier(std::string_view text)
{
    return text.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_") == std::string_view::npos;
}

// Returns the letter that follows the backslash, or null if the byte has no short form.
static const char* namedEscape(unsigned char byte)
{
    switch (byte)
    {
    case '\a':
        return "a";
    case '\b':
        return "b";
    case '\t':
        return "t";
    case '\n':
        return "n";
    case '\v':
        return "v";
    case '\f':
        return "f";
    case '\r':
        return "r";
    default:
        return nullptr;
    }
}

// Control bytes, quotes, backslashes, backticks and opening braces are escaped; bytes from 0x80 up
// pass through unchanged. A backtick becomes a backslash and itself for an interpolated string,
// and \096 otherwise.
std::string escape(std::string_view text, bool escapeForInterpString)
{
    std::string result;
    result.reserve(text.size() + 50);

    for (char c : text)
    {
        unsigned char byte = (unsigned char)c;
        bool quoteOrBackslash = byte == '"' || byte == '\'' || byte == '\\';
        bool interpolationMark = byte == '`' || byte == '{';

        if (byte >= 0x20 && !quoteOrBackslash && !interpolationMark)
        {
            result += c;
            continue;
        }

        result += '\\';
        // The numeric form is padded to three digits so that a digit following in the text cannot
        // be read as part of it: byte 1 before "2" gives \0012.
        if (const char* name = namedEscape(byte))
            result += name;
        else if (quoteOrBackslash || (interpolationMark && escapeForInterpString))
            result += c;
        else
            formatAppend(result, "%03u", unsigned(byte));
    }

    return result;
}

// Escapes control bytes and 0x7f as unpadded decimal, so byte 27 becomes \27. Backslashes already
// in the text are copied as they are.
std::string escapeControlBytes(std::string_view text)
{
    std::string result;
    result.reserve(text.size());

    for (char c : text)
    {
        unsigned char byte = (unsigned char)c;
        if (byte < 0x20 || byte == 0x7f)
            formatAppend(result, "\\%u", unsigned(byte));
        else
            result += c;
    }

    return result;
}

static bool isStripSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

std::string_view strip(std::string_view text)
{
    size_t begin = 0;
    while (begin < text.size() && isStripSpace(text[begin]))
        ++begin;

    size_t end = text.size();
    // Stopping at begin keeps end from passing it when the text is all whitespace, which gives an
    // empty view.
    while (end > begin && isStripSpace(text[end - 1]))
        --end;

    return text.substr(begin, end - begin);
}

} // namespace Vorn
