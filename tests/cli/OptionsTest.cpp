/*
 * Checks parseCommandLine and getCompileFormat: which settings each argument yields, what is
 * printed, and whether the driver carries on (no value) or stops with an exit code. The fixture's
 * parse turns a list of strings into an argv, runs the parser with both streams captured, and
 * leaves the results in members for the test to inspect. Settings carry over from one parse to the
 * next within a test, so a test that needs the defaults again assigns a fresh DriverSettings.
 */
#include "Options.h"

#include "Vorn/Common.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

VORN_FASTFLAG(DebugVornTimeTracing)

using Vorn::CodeGen::AssemblyOptions;

namespace
{

class OptionsTest : public ::testing::Test
{
protected:
    void TearDown() override
    {
        // This flag is a global outside settings. Left on, it would make the parses of later tests
        // end in the time tracing refusal.
        FFlag::DebugVornTimeTracing.value = false;
    }

    // Parses vornc followed by arguments; output on both streams is captured.
    std::optional<int> parse(std::vector<std::string> arguments)
    {
        storage = std::move(arguments);
        // The program name goes in before any pointer is taken, because inserting moves the
        // strings and would invalidate pointers gathered earlier.
        storage.insert(storage.begin(), "vornc");

        argv.clear();
        for (std::string& argument : storage)
            argv.push_back(argument.data());

        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        // argv has no closing null pointer here, so the count is the parser's only bound.
        std::optional<int> exitCode = parseCommandLine(int(argv.size()), argv.data(), settings);
        out = testing::internal::GetCapturedStdout();
        err = testing::internal::GetCapturedStderr();
        return exitCode;
    }

    DriverSettings settings;
    // Owns the characters that argv points to, and that options such as vectorLib point to after a
    // parse. The next parse replaces them, so such names have to be read before it.
    std::vector<std::string> storage;
    std::vector<char*> argv;
    std::string out;
    std::string err;
};

} // namespace

TEST_F(OptionsTest, Defaults)
{
    EXPECT_EQ(parse({"a.lua"}), std::nullopt);

    const GlobalOptions& options = settings.globalOptions;
    EXPECT_EQ(options.optimizationLevel, 1);
    EXPECT_EQ(options.debugLevel, 1);
    EXPECT_EQ(options.typeInfoLevel, 0);
    // Null means the option was not given, which differs from the empty string that
    // '--vector-type=' stores.
    EXPECT_EQ(options.vectorLib, nullptr);
    EXPECT_FALSE(options.onlyParse);
    EXPECT_FALSE(options.parseCst);
    EXPECT_FALSE(options.dumpRegSpills);
    EXPECT_EQ(settings.mode, std::nullopt);
    // Although no mode is stored, format() falls back to Text.
    EXPECT_EQ(settings.format(), CompileFormat::Text);
    EXPECT_EQ(settings.target, AssemblyOptions::Host);
    EXPECT_EQ(settings.recordStats, RecordStats::None);
    EXPECT_EQ(settings.statsFile, "stats.json");
    EXPECT_EQ(out + err, "");
}

TEST_F(OptionsTest, LevelsReadLikeAtoi)
{
    struct Case
    {
        const char* argument;
        int optimization;
        int debug;
        int typeInfo;
    };

    // A number may start with a space or a plus sign and ends at the first character that is not a
    // digit, so '1x' is 1; with no digits at all the level is 0. Hence '-timetrace' with a single
    // dash is a type info level whose text 'imetrace' reads as 0, and no error is raised. The
    // other two columns show that a level option leaves its neighbours at their defaults.
    const Case cases[] = {
        {"-O", 0, 1, 0},
        {"-O2", 2, 1, 0},
        {"-O0", 0, 1, 0},
        {"-O1x", 1, 1, 0},
        {"-Ox", 0, 1, 0},
        {"-O 2", 2, 1, 0},
        {"-O+2", 2, 1, 0},
        {"-g0", 1, 0, 0},
        {"-g2", 1, 2, 0},
        {"-t1", 1, 1, 1},
        {"-timetrace", 1, 1, 0},
    };

    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.argument);
        // Without fresh settings, the 2 from '-O2' would still be there in the '-g0' row, which
        // expects 1.
        settings = DriverSettings();

        EXPECT_EQ(parse({c.argument}), std::nullopt);
        EXPECT_EQ(settings.globalOptions.optimizationLevel, c.optimization);
        EXPECT_EQ(settings.globalOptions.debugLevel, c.debug);
        EXPECT_EQ(settings.globalOptions.typeInfoLevel, c.typeInfo);
    }
}

TEST_F(OptionsTest, LevelsOutOfRange)
{
    const char* const optimization = "Error: Optimization level must be between 0 and 2 inclusive.\n";
    const char* const debug = "Error: Debug level must be between 0 and 2 inclusive.\n";
    const char* const typeInfo = "Error: Type info level must be between 0 and 1 inclusive.\n";

    // The large numbers catch a level that is narrowed to 32 bits before the range check:
    // 4294967296 would become 0, and both 4294967297 and -4294967295 would become 1, all within
    // range.
    const std::pair<const char*, const char*> cases[] = {
        {"-O3", optimization},
        {"-O-1", optimization},
        {"-O4294967296", optimization},
        {"-O4294967297", optimization},
        {"-O99999999999999999999999", optimization},
        {"-O-4294967295", optimization},
        {"-g3", debug},
        {"-g-2147483648", debug},
        {"-t2", typeInfo},
    };

    for (const auto& [argument, message] : cases)
    {
        SCOPED_TRACE(argument);
        EXPECT_EQ(parse({argument}), 1);
        EXPECT_EQ(err, message);
        EXPECT_EQ(out, "");
    }
}

TEST_F(OptionsTest, ValuesAndSwitches)
{
    EXPECT_EQ(parse({"--vector-lib=Vec", "--vector-ctor=new", "--vector-type=", "--target=x64_ms", "--record-stats=function", "--bytecode-summary",
                  "--dump-constants", "--dump-regspills", "--stats-file=out.json", "--parse-cst", "--only-parse"}),
        std::nullopt);

    const GlobalOptions& options = settings.globalOptions;
    // The names point into the arguments themselves
    EXPECT_EQ(options.vectorLib, argv[1] + strlen("--vector-lib="));
    EXPECT_STREQ(options.vectorCtor, "new");
    EXPECT_STREQ(options.vectorType, "");
    EXPECT_TRUE(options.parseCst);
    EXPECT_TRUE(options.onlyParse);
    EXPECT_TRUE(options.dumpRegSpills);
    EXPECT_TRUE(settings.bytecodeSummary);
    EXPECT_TRUE(settings.dumpConstants);
    EXPECT_EQ(settings.target, AssemblyOptions::X64_Windows);
    EXPECT_EQ(settings.recordStats, RecordStats::Function);
    EXPECT_EQ(settings.statsFile, "out.json");
}

TEST_F(OptionsTest, TargetsAndGranularities)
{
    const std::pair<const char*, AssemblyOptions::Target> targets[] = {
        {"a64", AssemblyOptions::A64},
        {"a64_nf", AssemblyOptions::A64_NoFeatures},
        {"x64", AssemblyOptions::X64_SystemV},
        {"x64_ms", AssemblyOptions::X64_Windows},
    };

    // Settings are not reset between rows, but neighbouring rows expect different targets, so an
    // option that was ignored would leave the previous value and fail.
    for (const auto& [word, target] : targets)
    {
        SCOPED_TRACE(word);
        EXPECT_EQ(parse({std::string("--target=") + word}), std::nullopt);
        EXPECT_EQ(settings.target, target);
    }

    const std::pair<const char*, RecordStats> granularities[] = {
        {"total", RecordStats::Total},
        {"file", RecordStats::File},
        {"function", RecordStats::Function},
    };

    for (const auto& [word, granularity] : granularities)
    {
        SCOPED_TRACE(word);
        EXPECT_EQ(parse({std::string("--record-stats=") + word}), std::nullopt);
        EXPECT_EQ(settings.recordStats, granularity);
    }
}

TEST_F(OptionsTest, ModeWords)
{
    const std::pair<const char*, CompileFormat> words[] = {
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

    for (const auto& [word, format] : words)
    {
        SCOPED_TRACE(word);
        EXPECT_EQ(getCompileFormat(word), format);
    }

    // Words match whole and in lower case: neither a capital, a shortened 'null' nor an empty word
    // is accepted.
    EXPECT_EQ(getCompileFormat("Text"), std::nullopt);
    EXPECT_EQ(getCompileFormat("nul"), std::nullopt);
    EXPECT_EQ(getCompileFormat(""), std::nullopt);

    // The last mode on the line wins, even with a file name between the two.
    EXPECT_EQ(parse({"--null", "a.lua", "--binary"}), std::nullopt);
    EXPECT_EQ(settings.mode, CompileFormat::Binary);
}

TEST_F(OptionsTest, TimeTracingIsRefusedAfterTheLoop)
{
    // These expectations hold for a build without VORN_ENABLE_TIME_TRACE.
    const char* const refusal = "To run with --timetrace, Vorn has to be built with VORN_ENABLE_TIME_TRACE enabled\n";

    EXPECT_EQ(parse({"--timetrace", "--null"}), 1);
    EXPECT_EQ(err, refusal);
    // '--null' follows '--timetrace' and still took effect, so the refusal waits until the
    // arguments have been read.
    EXPECT_EQ(settings.mode, CompileFormat::Null);

    // A later flag list decides
    FFlag::DebugVornTimeTracing.value = false;
    EXPECT_EQ(parse({"--timetrace", "--fflags=DebugVornTimeTracing=false"}), std::nullopt);
    EXPECT_EQ(err, "");

    // The refusal depends on the flag's value, so switching it on through the flag list is refused
    // just like '--timetrace'.
    EXPECT_EQ(parse({"--fflags=DebugVornTimeTracing"}), 1);
    EXPECT_EQ(err, refusal);
}
