#pragma once

// The IR of every function of the corpus files, for the corpus tests of the IR and its passes.

#include "../LuaCorpus.h"
#include "Vorn/Test/LoadedFunction.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace Vorn
{
namespace CodeGen
{

// Calls visit(build, proto) with the freshly built IR of every function of the files, compiled at
// -O0 to -O2 with type information off and on; returns how many functions it built.
template<typename Visit>
size_t forEachCorpusFunction(const std::vector<LuaCorpus::fs::path>& files, Visit visit)
{
    std::set<LuaCorpus::fs::path> seen;
    size_t functionCount = 0;

    for (const LuaCorpus::fs::path& file : files)
    {
        // The packages install some files several times through links.
        if (!seen.insert(LuaCorpus::fs::canonical(file)).second)
            continue;

        SCOPED_TRACE(file.string());
        forEachFunctionIr(LuaCorpus::readWhole(file), "@" + file.string(), [&](IrBuilder& build) {
            ++functionCount;
            visit(build, build.function.proto);
        });
    }

    return functionCount;
}

} // namespace CodeGen
} // namespace Vorn
