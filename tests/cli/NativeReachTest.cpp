// A file whose native code is beyond the arm64 assembler's branch reach fails on its own: vornc
// names it on standard error, lists nothing of it and exits with 1.

#include "../RunVornc.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace
{

namespace fs = std::filesystem;

// Every call branches to a helper at the start of the module's code, which conditional branches
// reach only within 2^18 words (1 MiB): the calls of the functions past some 2900 of these are out
// of reach.
std::string farCallsSource()
{
    std::string source;
    for (int i = 0; i < 4000; i++)
        source += "function f" + std::to_string(i) + "(a, b) return a(b + 1.5, b * 2) end\n";
    return source;
}

struct TempFile
{
    TempFile(const std::string& name, const std::string& text)
        : path(fs::temp_directory_path() / (std::to_string(getpid()) + "-" + name))
    {
        std::ofstream(path, std::ios::binary) << text;
    }

    ~TempFile()
    {
        fs::remove(path);
    }

    fs::path path;
};

TEST(NativeReach, AFileBeyondTheBranchReachFailsAndIsNamed)
{
    TempFile small("small.lua", "local function f(a) return a(1) end\nreturn f\n");
    TempFile big("far-calls.lua", farCallsSource());

    for (const char* mode : {"--codegenasm", "--codegennull"})
    {
        SCOPED_TRACE(mode);
        Vorn::Test::VorncRun both = Vorn::Test::runVornc({mode, "--target=a64", small.path.string(), big.path.string()});
        EXPECT_EQ(both.exitCode, 1);
        EXPECT_EQ(both.err, "Error finalizing native code " + big.path.string() + "\n");

        Vorn::Test::VorncRun alone = Vorn::Test::runVornc({mode, "--target=a64", small.path.string()});
        EXPECT_EQ(alone.exitCode, 0);
        EXPECT_EQ(alone.err, "");
        // the failed file adds nothing to the listing
        if (std::string(mode) == "--codegenasm")
        {
            EXPECT_TRUE(both.out == alone.out) << both.out.size() << " bytes listed, " << alone.out.size() << " for the other file";
        }
    }
}

} // namespace
