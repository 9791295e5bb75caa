#pragma once

// Compile settings of the compiler and listing targets, and the check that every blob they
// produce is well formed.

#include "FuzzSupport.h"

#include "BytecodeBlobReader.h"
#include "OperandCheck.h"

#include "Vorn/BytecodeBuilder.h"
#include "Vorn/Compiler.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace Vorn::Fuzz
{

struct Levels
{
    int optimization = 1;
    int debug = 1;
    int typeInfo = 0;
    int coverage = 0;
};

inline void initialiseCompileTarget()
{
    useCommandLineFlags();
    allowClasses(true);

    // The blob reader's checks are test assertions; a failed one has to end the run.
    GTEST_FLAG_SET(throw_on_failure, true);
}

// Beyond the levels, the options name a vector library and userdata types, so that the
// code reading them is reached as well.
inline CompileOptions compileOptions(const Levels& levels)
{
    static const char* const userdataTypes[] = {"Part", "Color", nullptr};
    static const char* const mutableGlobals[] = {"Game", nullptr};

    CompileOptions options;
    options.optimizationLevel = levels.optimization;
    options.debugLevel = levels.debug;
    options.typeInfoLevel = levels.typeInfo;
    options.coverageLevel = levels.coverage;
    options.vectorLib = "Vector3";
    options.vectorCtor = "new";
    options.vectorType = "Vector3";
    options.userdataTypeNames = userdataTypes;
    options.mutableGlobalNames = mutableGlobals;
    return options;
}

// Parses the source afresh and compiles it into the builder; false for a compile error.
// Every compilation gets its own tree, as in the command line.
inline bool compileInto(BytecodeBuilder& bytecode, const std::string& source, const Levels& levels)
{
    ParsedSource parsed(source);
    require(parsed.parsed(), "the source parsed before");

    try
    {
        compileOrThrow(bytecode, parsed.result, parsed.names, compileOptions(levels));
    }
    catch (const CompileError& error)
    {
        require(error.what()[0] != 0, "a compile error has a message");
        return false;
    }

    return true;
}

// Throws or aborts, and so ends the run, when the blob is malformed. The records point into the
// builder's blob, so that runs keep no copies.
inline BlobReader::Blob readBlob(const BytecodeBuilder& bytecode)
{
    BlobReader::Blob blob = BlobReader::readInPlace(bytecode.getBytecode());
    BlobReader::checkStructure(blob);
    checkOperands(blob);
    return blob;
}

} // namespace Vorn::Fuzz
