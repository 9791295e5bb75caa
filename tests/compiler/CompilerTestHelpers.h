#pragma once

#include "BytecodeBlobReader.h"

#include "Vorn/BytecodeBuilder.h"
#include "Vorn/Compiler.h"
#include "Vorn/Parser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

VORN_FASTFLAG(VornEmitCallFeedback)
VORN_FASTFLAG(VornExportValueSyntax)

namespace Vorn::CompilerTest
{

struct Levels
{
    int optimization = 1;
    int debug = 0;
};

// Compiles the source and returns the listing of every function, main function last.
inline std::string compileListing(const std::string& source, Levels levels = {}, uint32_t dumpFlags = BytecodeBuilder::DumpCode)
{
    BytecodeBuilder bcb;
    bcb.setDumpFlags(dumpFlags);
    bcb.setDumpSource(source);

    CompileOptions options;
    options.optimizationLevel = levels.optimization;
    options.debugLevel = levels.debug;

    compileOrThrow(bcb, source, options);

    // every blob the compiler writes has to be well formed
    EXPECT_NO_THROW(BlobReader::read(bcb.getBytecode()));

    return bcb.dumpEverything();
}

// The listing of a module whose only function is its main function, without the heading.
inline std::string compileMain(const std::string& source, Levels levels = {})
{
    std::string listing = compileListing(source, levels);

    const std::string heading = "Function 0 (?"
                                "?):\n";
    EXPECT_EQ(listing.compare(0, heading.size(), heading), 0) << listing;

    // the listing ends with the blank line after the function
    return listing.substr(heading.size(), listing.size() - heading.size() - 1);
}

// One expected listing of a table: a name for the failure message, the source, its levels, and the
// listing after a leading line break, so raw-string tables start on a line of their own.
struct ListingCase
{
    const char* name;
    const char* source;
    Levels levels;
    const char* listing;
};

// Checks every case against the listing `compile` makes of its source (compileMain for modules of
// one function, compileListing for whole modules).
template<typename Compile>
void checkListings(const std::vector<ListingCase>& cases, Compile compile)
{
    for (const ListingCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_EQ("\n" + compile(c.source, c.levels), std::string(c.listing));
    }
}

// The message and one-based line of the compile error, or "" when the source compiles.
inline std::string compileError(const std::string& source, Levels levels = {})
{
    try
    {
        BytecodeBuilder bcb;
        CompileOptions options;
        options.optimizationLevel = levels.optimization;
        options.debugLevel = levels.debug;

        compileOrThrow(bcb, source, options);
    }
    catch (const CompileError& e)
    {
        return std::to_string(e.getLocation().begin.line + 1) + ": " + e.what();
    }

    return "";
}

inline std::string repeat(const std::string& text, int count, const std::string& separator = "")
{
    std::string result;

    for (int i = 0; i < count; ++i)
        result += (i ? separator : "") + text + std::to_string(i);

    return result;
}

} // namespace Vorn::CompilerTest
