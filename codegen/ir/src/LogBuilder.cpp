/*
 * Appends printf-style formatted text to the builder's text, the second form putting a comment
 * prefix in front when the options ask for it.
 */
#include "Vorn/CodeGenShared.h"

#include "Vorn/StringUtils.h"

namespace Vorn
{
namespace CodeGen
{

void LogBuilder::formatAppend(const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    vformatAppend(text, fmt, args);
    va_end(args);
}

void LogBuilder::formatAppendWithPrefix(const char* fmt, ...)
{
    // Null options mean no prefix.
    if (options && options->includeIrPrefix == IncludeIrPrefix::Yes)
        text += "# ";

    va_list args;
    va_start(args, fmt);
    vformatAppend(text, fmt, args);
    va_end(args);
}

} // namespace CodeGen
} // namespace Vorn
