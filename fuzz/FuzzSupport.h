#pragma once

// What the fuzz targets share: the flag state of the command-line compiler, a source parsed
// into an arena of its own, and a way to stop on a broken invariant that libFuzzer records.

#include "Flags.h"

#include "Vorn/Allocator.h"
#include "Vorn/Common.h"
#include "Vorn/Lexer.h"
#include "Vorn/ParseOptions.h"
#include "Vorn/ParseResult.h"
#include "Vorn/Parser.h"

#include <cstdio>
#include <cstdlib>
#include <string>

VORN_FASTFLAG(DebugVornUserDefinedClasses)

namespace Vorn::Fuzz
{

// The targets look at the front half as vornc runs it, with every product flag on.
inline void useCommandLineFlags()
{
    setVornFlagsDefault();
}

// Class statements are off in vornc unless "--fflags=" turns them on.
inline void allowClasses(bool allow)
{
    FFlag::DebugVornUserDefinedClasses.value = allow;
}

// Aborts, so that libFuzzer keeps the input, when an invariant does not hold.
inline void require(bool condition, const char* what)
{
    if (condition)
        return;

    fprintf(stderr, "fuzz invariant broken: %s\n", what);
    abort();
}

inline std::string toSource(const uint8_t* data, size_t size)
{
    return std::string(reinterpret_cast<const char*>(data), size);
}

// A parse with the arena and names it needs, kept alive as long as the tree is used.
struct ParsedSource
{
    Allocator allocator;
    AstNameTable names{allocator};
    ParseResult result;

    explicit ParsedSource(const std::string& source, const ParseOptions& options = {})
        : result(Parser::parse(source.data(), source.size(), names, allocator, options))
    {
    }

    bool parsed() const
    {
        return result.errors.empty();
    }
};

} // namespace Vorn::Fuzz
