#pragma once

#include "Vorn/CodeGen.h"

#include <optional>
#include <string>

enum class CompileFormat
{
    Text,
    Binary,
    Remarks,
    Codegen,
    CodegenAsm,
    CodegenIr,
    CodegenVerbose,
    CodegenNull,
    Null,
};

enum class RecordStats
{
    None,
    Total,
    File,
    Function,
};

// The compile settings every file's compilation copies.
struct GlobalOptions
{
    int optimizationLevel = 1;
    int debugLevel = 1;
    int typeInfoLevel = 0;

    // Point into the command-line arguments
    const char* vectorLib = nullptr;
    const char* vectorCtor = nullptr;
    const char* vectorType = nullptr;

    bool onlyParse = false;
    bool parseCst = false;
    bool dumpRegSpills = false;
};

struct DriverSettings
{
    GlobalOptions globalOptions;

    std::optional<CompileFormat> mode;
    Vorn::CodeGen::AssemblyOptions::Target target = Vorn::CodeGen::AssemblyOptions::Host;

    RecordStats recordStats = RecordStats::None;
    bool bytecodeSummary = false;
    bool dumpConstants = false;
    std::string statsFile = "stats.json";

    CompileFormat format() const
    {
        return mode.value_or(CompileFormat::Text);
    }
};

void displayHelp(const char* argv0);

std::optional<CompileFormat> getCompileFormat(const char* word);

// Reads the options from left to right into settings, applying "--fflags=" lists as they come.
// Returns the exit code when the program ends here: after the help text, or after an error
// message (the first error stops the reading).
std::optional<int> parseCommandLine(int argc, char** argv, DriverSettings& settings);
