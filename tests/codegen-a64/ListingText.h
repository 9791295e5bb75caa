#pragma once

#include "Vorn/StringUtils.h"

#include <string>

namespace Vorn
{
namespace Test
{

// Listing text from "mnemonic operands" lines separated by ';' (or the separator given): each
// instruction in the listing's " %-12s" layout, one without operands as " %s", label lines, comment
// lines and lines starting with a blank as they are.
inline std::string listingText(const char* compact, char separator = ';')
{
    std::string text;
    for (std::string_view line : split(compact, separator))
    {
        std::string item(line);
        size_t space = item.find(' ');
        if (item[0] == '.' || item[0] == ';' || item[0] == ' ')
            text += item + "\n";
        else if (space == std::string::npos)
            text += " " + item + "\n";
        else
            text += format(" %-12s%s\n", item.substr(0, space).c_str(), item.substr(space + 1).c_str());
    }
    return text;
}

} // namespace Test
} // namespace Vorn
