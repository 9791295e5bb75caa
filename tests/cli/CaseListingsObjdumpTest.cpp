// The arm64 listings the command-line cases expect, checked against the aarch64 objdump: each
// case's source is compiled and lowered here as vornc does it with the case's arguments, and every
// instruction line of the expected output must be what objdump reads in the word at its place.
// Code a listing leaves out ("; skipping %u bytes of ...") counts its words; the labels there are
// taken from the full listing of the same code.

#include "CodegenAssembly.h"
#include "CompileLoop.h"
#include "Flags.h"
#include "Options.h"

#include "Vorn/BytecodeBuilder.h"
#include "Vorn/Common.h"
#include "Vorn/Compiler.h"

#include "../a64-disassembly/DisassemblyA64.h"

#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace
{

namespace fs = std::filesystem;

std::string readText(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> splitLines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream input(text);
    for (std::string line; std::getline(input, line);)
        lines.push_back(line);
    return lines;
}

// The product flags as vornc sets them for the arguments, restored afterwards.
class VorncFlags
{
public:
    VorncFlags()
    {
        for (Vorn::FValue<bool>* flag = Vorn::FValue<bool>::list; flag; flag = flag->next)
            saved.push_back({flag, flag->value});
        setVornFlagsDefault();
    }

    ~VorncFlags()
    {
        for (const auto& [flag, value] : saved)
            flag->value = value;
    }

private:
    std::vector<std::pair<Vorn::FValue<bool>*, bool>> saved;
};

bool listsAssembly(CompileFormat format)
{
    return format == CompileFormat::Codegen || format == CompileFormat::CodegenAsm || format == CompileFormat::CodegenVerbose;
}

// A case's source: from its files, or a fixture its setup copies.
fs::path sourcePath(const fs::path& caseDir, const std::string& name)
{
    if (fs::exists(caseDir / "files" / name))
        return caseDir / "files" / name;
    return fs::path(VORN_CLI_FIXTURES_DIR) / name;
}

constexpr const char* kSkipLine = "; skipping %u bytes of outlined %15s";
constexpr const char* kPlaceholder = "skipped";

// The listing with every line that skips code replaced by one placeholder instruction line a
// word, so that each line stands at the index of its word.
std::string withSkippedWords(const std::string& listing)
{
    std::string result;
    for (const std::string& line : splitLines(listing))
    {
        unsigned bytes = 0;
        char what[16] = {};
        if (sscanf(line.c_str(), kSkipLine, &bytes, what) != 2)
        {
            result += line + "\n";
            continue;
        }
        for (unsigned i = 0; i < bytes / 4; i++)
            result += std::string(" ") + kPlaceholder + "\n";
    }
    return result;
}

void checkCase(const fs::path& caseDir, int& checked)
{
    std::vector<std::string> args = splitLines(readText(caseDir / "args"));
    std::vector<char*> argv = {const_cast<char*>("vornc")};
    for (std::string& arg : args)
        argv.push_back(arg.data());

    VorncFlags flags;
    DriverSettings settings;
    // the cases of help texts and argument errors print them here
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    std::optional<int> exit = parseCommandLine(int(argv.size()), argv.data(), settings);
    testing::internal::GetCapturedStderr();
    testing::internal::GetCapturedStdout();

    std::string expected = readText(caseDir / "stdout");
    if (exit || !listsAssembly(settings.format()) || Vorn::Test::listingInstructionsA64(expected).empty())
        return;

    std::vector<std::string> sources;
    for (const std::string& arg : args)
        if (!arg.empty() && arg[0] != '-')
            sources.push_back(arg);
    ASSERT_EQ(sources.size(), 1u) << "the check reads one source a case";

    std::string source = readText(sourcePath(caseDir, sources[0]));
    std::string blob = Vorn::compile(source, getCompileOptions(settings.globalOptions));

    Vorn::BytecodeBuilder unused;
    Vorn::CodeGen::AssemblyOptions verbose = getAssemblyOptions(CompileFormat::CodegenVerbose, settings, unused);
    verbose.annotator = nullptr;
    std::optional<std::string> full = getCodegenAssembly(sources[0].c_str(), blob, verbose, nullptr);
    std::optional<std::string> binary =
        getCodegenAssembly(sources[0].c_str(), blob, getAssemblyOptions(CompileFormat::CodegenNull, settings, unused), nullptr);
    ASSERT_TRUE(full && binary);

    std::map<std::string, uint32_t> labels = Vorn::Test::listingLabelsA64(*full);
    std::string listing = withSkippedWords(expected);
    std::vector<std::string> lines = Vorn::Test::listingInstructionsA64(listing, labels);

    // every word of the code is listed or skipped, and the labels listed stand where they do in full
    ASSERT_EQ(lines.size(), Vorn::Test::listingInstructionsA64(*full).size());
    for (const auto& [label, index] : Vorn::Test::listingLabelsA64(listing))
        EXPECT_EQ(index, labels[label]) << label;

    ASSERT_LE(lines.size() * 4, binary->size());
    std::vector<uint32_t> code(lines.size());
    memcpy(code.data(), binary->data(), code.size() * 4);

    Vorn::Test::NormalisedDisassemblyA64 words;
    words.add(code);
    ASSERT_TRUE(words.disassemble());

    for (size_t i = 0; i < lines.size(); i++)
    {
        if (lines[i] == kPlaceholder)
            continue;
        EXPECT_EQ(lines[i], words.at(0, i)) << "word " << i;
    }
    checked++;
}

TEST(CaseListings, ArmListingsAgreeWithObjdump)
{
    if (!Vorn::Test::hasTool("aarch64-linux-gnu-objdump"))
        GTEST_SKIP() << "aarch64-linux-gnu-objdump is not installed (scripts/install-deps.sh binutils-aarch64-linux-gnu)";

    int checked = 0;
    for (const fs::directory_entry& entry : fs::directory_iterator(VORN_CLI_CASES_DIR))
    {
        SCOPED_TRACE(entry.path().filename().string());
        checkCase(entry.path(), checked);
    }

    // the cases of the native listing modes are there to be checked
    EXPECT_GT(checked, 0);
    RecordProperty("checkedCases", checked);
}

} // namespace
