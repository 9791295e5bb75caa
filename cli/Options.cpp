/*
 * Turns the command line into a DriverSettings, or into an exit code when the program should end.
 * Each argument is parsed by a step that returns nullopt to carry on, 0 after the help text and 1
 * after an error, and the loop stops at the first code. Rules that span several options wait until
 * the whole line is read, so those options may come in either order. The vector names are kept as
 * pointers into argv, which must outlive the settings.
 */
#include "Options.h"

#include "Flags.h"

#include "Vorn/Common.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <errno.h>
#include <string_view>

VORN_FASTFLAG(DebugVornTimeTracing)

using Vorn::CodeGen::AssemblyOptions;

namespace
{

const char* const kHelpLines[] = {
    "Available modes:",
    "   binary, text, remarks, codegen, codegenir, codegenasm, codegenverbose, codegennull, null",
    "",
    "Available options:",
    "  -h, --help: Display this usage message.",
    "  -O<n>: compile with optimization level n (default 1, n should be between 0 and 2).",
    "  -g<n>: compile with debug level n (default 1, n should be between 0 and 2).",
    "  -t<n>: compile with type information level n (default 0, n should be between 0 and 1).",
    "  --target=<target>: compile code for specific architecture (a64, x64, a64_nf, x64_ms).",
    "  --timetrace: record compiler time tracing information into trace.json",
    "  --record-stats=<granularity>: granularity of compilation stats (total, file, function).",
    "  --bytecode-summary: Compute bytecode operation distribution.",
    "  --dump-constants: Dump constant table for each function (text mode only).",
    "  --dump-regspills: include register spill events in codegen output.",
    "  --stats-file=<filename>: file in which compilation stats will be recored (default 'stats.json').",
    "  --vector-lib=<name>: name of the library providing vector type operations.",
    "  --vector-ctor=<name>: name of the function constructing a vector value.",
    "  --vector-type=<name>: name of the vector type.",
    "  --only-parse: Only parse the input.",
    "  --parse-cst: Whether parser should parse CST in addition to AST.",
    "  --fflags=<flags>: comma-separated list of fast flags to enable/disable (--fflags=true,false,VornFlag1=true,VornFlag2=false).",
};

struct FormatWord
{
    const char* word;
    CompileFormat format;
};

// Words are compared whole, so "codegen" can stand before "codegenasm" without hiding it.
const FormatWord kFormatWords[] = {
    {"text", CompileFormat::Text},
    {"binary", CompileFormat::Binary},
    {"remarks", CompileFormat::Remarks},
    {"codegen", CompileFormat::Codegen},
    {"codegenasm", CompileFormat::CodegenAsm},
    {"codegenir", CompileFormat::CodegenIr},
    {"codegenverbose", CompileFormat::CodegenVerbose},
    {"codegennull", CompileFormat::CodegenNull},
    {"null", CompileFormat::Null},
};

constexpr int kExitFailure = 1;

// When argument begins with prefix, value is the text after it.
bool matchPrefix(const char* argument, std::string_view prefix, const char*& value)
{
    // An argument shorter than the prefix differs at its terminating null, where strncmp stops. On
    // a mismatch value stays untouched, so parseArgument can pass the same pointer down its whole
    // chain of tests.
    if (strncmp(argument, prefix.data(), prefix.size()) != 0)
        return false;

    value = argument + prefix.size();
    return true;
}

std::optional<int> fail(const char* message)
{
    // The message goes through "%s" so that a percent sign in it isn't taken as a format.
    // Returning the code lets callers report and stop in one statement.
    fprintf(stderr, "%s", message);
    return kExitFailure;
}

// The level's digits are read as atoi reads them (no digits give 0), but a value that doesn't
// fit an int is rejected rather than left undefined. Negative levels fail the unsigned test.
std::optional<int> readLevel(const char* text, unsigned maxLevel, int& level, const char* error)
{
    // strtol sets errno on overflow but doesn't clear it on success, so a stale ERANGE from an
    // earlier call would reject a good level.
    errno = 0;
    long value = strtol(text, nullptr, 10);

    // The int limits must be tested before the cast, as long may be wider: 4294967297 would become
    // 1 as unsigned and pass. A level of -1 becomes the largest unsigned value and fails against
    // maxLevel.
    if (errno == ERANGE || value < INT_MIN || value > INT_MAX || unsigned(value) > maxLevel)
        return fail(error);

    level = int(value);
    return std::nullopt;
}

std::optional<int> readTarget(const char* word, AssemblyOptions::Target& target)
{
    // No word selects Host, which stays in force only while no --target= is given. An unknown word
    // leaves target as it was.
    if (strcmp(word, "a64") == 0)
        target = AssemblyOptions::A64;
    else if (strcmp(word, "a64_nf") == 0)
        target = AssemblyOptions::A64_NoFeatures;
    else if (strcmp(word, "x64") == 0)
        target = AssemblyOptions::X64_SystemV;
    else if (strcmp(word, "x64_ms") == 0)
        target = AssemblyOptions::X64_Windows;
    else
        return fail("Error: unknown target\n");

    return std::nullopt;
}

std::optional<int> readRecordStats(const char* word, RecordStats& recordStats)
{
    if (strcmp(word, "total") == 0)
        recordStats = RecordStats::Total;
    else if (strcmp(word, "file") == 0)
        recordStats = RecordStats::File;
    else if (strcmp(word, "function") == 0)
        recordStats = RecordStats::Function;
    else
        return fail("Error: unknown 'granularity' for '--record-stats'.\n");

    return std::nullopt;
}

std::optional<int> refuseOption(const char* argument, const char* argv0)
{
    // The error goes to stderr, while the usage text that follows goes to standard output.
    fprintf(stderr, "Error: Unrecognized option '%s'.\n\n", argument);
    displayHelp(argv0);
    return kExitFailure;
}

// One argument, tested against the options in a fixed order; the first that matches decides.
std::optional<int> parseArgument(const char* argument, const char* argv0, DriverSettings& settings)
{
    GlobalOptions& options = settings.globalOptions;
    const char* value = nullptr;

    if (strcmp(argument, "-h") == 0 || strcmp(argument, "--help") == 0)
    {
        // Help ends the reading at once with success, so later arguments aren't checked; an error
        // in an earlier argument has already ended it with 1.
        displayHelp(argv0);
        return 0;
    }

    // The short options carry their value in the same argument: "-O2" leaves "2" for readLevel.
    // Long options have a dash as second character, so "-t" can't catch "--target=" or
    // "--timetrace".
    if (matchPrefix(argument, "-t", value))
        return readLevel(value, 1, options.typeInfoLevel, "Error: Type info level must be between 0 and 1 inclusive.\n");
    if (matchPrefix(argument, "-g", value))
        return readLevel(value, 2, options.debugLevel, "Error: Debug level must be between 0 and 2 inclusive.\n");
    if (matchPrefix(argument, "-O", value))
        return readLevel(value, 2, options.optimizationLevel, "Error: Optimization level must be between 0 and 2 inclusive.\n");
    if (matchPrefix(argument, "--target=", value))
        return readTarget(value, settings.target);

    if (strcmp(argument, "--timetrace") == 0)
        FFlag::DebugVornTimeTracing.value = true; // refused once every option is read
    else if (matchPrefix(argument, "--record-stats=", value))
        return readRecordStats(value, settings.recordStats);
    else if (matchPrefix(argument, "--bytecode-summary", value))
        settings.bytecodeSummary = true;
    else if (strcmp(argument, "--dump-constants") == 0)
        settings.dumpConstants = true;
    else if (strcmp(argument, "--dump-regspills") == 0)
        options.dumpRegSpills = true;
    else if (matchPrefix(argument, "--stats-file=", value))
    {
        // An empty name is refused here, before it replaces the default "stats.json".
        if (*value == '\0')
            return fail("Error: filename missing for '--stats-file'.\n\n");
        settings.statsFile = value;
    }
    else if (matchPrefix(argument, "--fflags=", value))
        setVornFlags(value);
    else if (matchPrefix(argument, "--vector-lib=", value))
        options.vectorLib = value;
    else if (matchPrefix(argument, "--vector-ctor=", value))
        options.vectorCtor = value;
    else if (matchPrefix(argument, "--vector-type=", value))
        options.vectorType = value;
    else if (matchPrefix(argument, "--parse-cst", value))
        options.parseCst = true;
    else if (matchPrefix(argument, "--only-parse", value))
        options.onlyParse = true;
    else if (matchPrefix(argument, "--", value))
    {
        // This test must stay behind the other long options, since "--" is a prefix of them all
        // and would treat them as modes. For "--binary" the word looked up is "binary"; a word
        // that isn't in the table makes the option unrecognized.
        std::optional<CompileFormat> format = getCompileFormat(value);
        if (!format)
            return refuseOption(argument, argv0);
        // A later mode replaces an earlier one. Without a mode the optional stays empty and
        // format() falls back to Text.
        settings.mode = format;
    }
    else if (argument[0] == '-')
        return refuseOption(argument, argv0);

    // Anything else is a source path, collected later
    return std::nullopt;
}

// Combinations that only show once the whole command line is read.
std::optional<int> checkSettings(const DriverSettings& settings)
{
    // Tested after the loop because --record-stats=function may follow --bytecode-summary on the
    // command line.
    if (settings.bytecodeSummary && settings.recordStats != RecordStats::Function)
        return fail("'Error: Required '--record-stats=function' for '--bytecode-summary'.\n");

    // This build records no time traces, so asking for them (by option or by flag) is an error
    if (FFlag::DebugVornTimeTracing.value)
        return fail("To run with --timetrace, Vorn has to be built with VORN_ENABLE_TIME_TRACE enabled\n");

    return std::nullopt;
}

} // namespace

void displayHelp(const char* argv0)
{
    printf("Usage: %s [--mode] [options] [file list]\n", argv0);
    printf("\n");

    for (const char* line : kHelpLines)
        printf("%s\n", line);
}

std::optional<CompileFormat> getCompileFormat(const char* word)
{
    // A linear search with exact, case-sensitive comparison; "Text" finds nothing.
    for (const FormatWord& entry : kFormatWords)
        if (strcmp(word, entry.word) == 0)
            return entry.format;

    return std::nullopt;
}

std::optional<int> parseCommandLine(int argc, char** argv, DriverSettings& settings)
{
    // argv[0] is the program name, needed only for the usage text. With no further arguments the
    // loop is skipped and the default settings go straight to checkSettings.
    for (int i = 1; i < argc; ++i)
        if (std::optional<int> exitCode = parseArgument(argv[i], argv[0], settings))
            return exitCode;

    return checkSettings(settings);
}
