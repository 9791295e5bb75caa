#pragma once

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#include <string>
#include <string_view>
#include <vector>

#if defined(__GNUC__) || defined(__clang__)
#define VORN_PRINTF_ATTR(fmt, args) __attribute__((format(printf, fmt, args)))
#else
#define VORN_PRINTF_ATTR(fmt, args)
#endif

namespace Vorn
{

// printf-style formatting into a string, without a length limit. A format that produces
// nothing (or an encoding error) gives the empty string / leaves the output unchanged.
std::string format(const char* fmt, ...) VORN_PRINTF_ATTR(1, 2);
std::string vformat(const char* fmt, va_list args) VORN_PRINTF_ATTR(1, 0);

void formatAppend(std::string& out, const char* fmt, ...) VORN_PRINTF_ATTR(2, 3);
// Returns the length of the formatted text: the bytes appended, or a negative value on an encoding error.
int vformatAppend(std::string& out, const char* fmt, va_list args) VORN_PRINTF_ATTR(2, 0);

std::string join(const std::vector<std::string_view>& segments, std::string_view delimiter);
std::string join(const std::vector<std::string>& segments, std::string_view delimiter);

// Pieces are views into text. A trailing delimiter does not produce an empty last piece.
std::vector<std::string_view> split(std::string_view text, char delimiter);

// Damerau-Levenshtein distance with unrestricted adjacent transpositions.
size_t editDistance(std::string_view a, std::string_view b);

bool startsWith(std::string_view text, std::string_view prefix);
bool equalsLower(std::string_view a, std::string_view b);

// 32-bit FNV-1a; allocation-free, it serves hash tables on hot paths.
uint32_t hashRange(const char* data, size_t size);

// Only letters, digits and underscores; the empty text and a leading digit are accepted.
bool isIdentifier(std::string_view text);

// Escapes text for printing inside a string literal; with escapeForInterpString the
// backtick and the opening brace are escaped as themselves instead of by their code.
std::string escape(std::string_view text, bool escapeForInterpString = false);

// Writes each control byte (below 32, and 127) as a backslash and its decimal code and keeps every
// other byte: source text quoted in a message must not drive the terminal it is printed on.
std::string escapeControlBytes(std::string_view text);

// Removes spaces, tabs, line feeds and carriage returns at both ends.
std::string_view strip(std::string_view text);

} // namespace Vorn
