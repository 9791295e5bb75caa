// The compiler over every source that parses, at each optimization level with type
// information off and on: it must finish or raise a compile error, and whatever blob it
// writes must be well formed.

#include "CompileSupport.h"

#include <cstddef>
#include <cstdint>

using namespace Vorn;

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    Fuzz::initialiseCompileTarget();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string source = Fuzz::toSource(data, size);

    // Inputs that do not parse say nothing about the compiler; keep them out of the corpus.
    if (!Fuzz::ParsedSource(source).parsed())
        return -1;

    int run = 0;
    for (int optimization = 0; optimization <= 2; ++optimization)
        for (int typeInfo = 0; typeInfo <= 1; ++typeInfo, ++run)
        {
            // The debug and coverage levels rotate over the six runs, so each one meets
            // several optimization levels.
            Fuzz::Levels levels{optimization, run % 3, typeInfo, run / 3};

            BytecodeBuilder bytecode;
            bool compiled = Fuzz::compileInto(bytecode, source, levels);
            if (compiled)
                Fuzz::readBlob(bytecode);

            // The entry point that never throws gives the same blob, or an error blob.
            std::string blob = compile(source, Fuzz::compileOptions(levels));
            Fuzz::require(compiled ? blob == bytecode.getBytecode() : !blob.empty() && blob[0] == 0, "compile agrees with compileOrThrow");
        }

    return 0;
}
