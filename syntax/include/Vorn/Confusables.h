#pragma once

#include <cstddef>

namespace Vorn
{

// A non-ASCII character and the ASCII text (one to four characters) it is easily mistaken for.
struct Confusable
{
    unsigned int codepoint : 24;
    char text[5];
};

// Sorted by strictly increasing code point.
extern const Confusable kConfusables[];
extern const size_t kConfusableCount;

// The ASCII look-alike of a character, or null when it has none.
const char* findConfusable(unsigned int codepoint);

} // namespace Vorn
