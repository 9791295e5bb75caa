#pragma once

#include "CompilerTestHelpers.h"

#include <string>

namespace Vorn::CompilerTest
{

// The code and remarks of the module's main function, which is listed last.
inline std::string mainWithRemarks(const std::string& source, int optimization = 2)
{
    std::string listing = compileListing(source, Levels{optimization}, BytecodeBuilder::DumpCode | BytecodeBuilder::DumpRemarks);

    size_t start = listing.rfind("Function ");
    start = listing.find('\n', start) + 1;

    // the listing ends with the blank line after the function
    return listing.substr(start, listing.size() - start - 1);
}

} // namespace Vorn::CompilerTest
