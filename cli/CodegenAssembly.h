#pragma once

#include "Options.h"

#include "Vorn/CodeGen.h"

#include <optional>
#include <string>

namespace Vorn
{
class BytecodeBuilder;
}

bool isNativeFormat(CompileFormat format);

// What the code generator is asked for in one of the native modes.
Vorn::CodeGen::AssemblyOptions getAssemblyOptions(CompileFormat format, const DriverSettings& settings, const Vorn::BytecodeBuilder& bytecode);

// Loads the compiled blob of `name` into a fresh state and returns the code generator's listing
// of it (the raw code with outputBinary), or nothing, reported on standard error, when the blob
// does not load or the module's code is beyond the assembler's reach.
std::optional<std::string> getCodegenAssembly(
    const char* name, const std::string& bytecode, Vorn::CodeGen::AssemblyOptions options, Vorn::CodeGen::LoweringStats* stats);
