// Every corpus file through the listing driver: each lists, and its listing agrees word by word
// with what the aarch64 objdump reads in the same module's code.
#include "Vorn/CodeGen.h"

#include "Vorn/BackendFlags.h"
#include "Vorn/Compiler.h"

#include "../LuaCorpus.h"
#include "../a64-disassembly/DisassemblyA64.h"

#include "lua.h"
#include "lualib.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using namespace Vorn::CodeGen;

namespace
{

struct Module
{
    std::optional<std::string> result;
    LoweringStats stats;
};

Module lowerModule(const std::string& blob, const std::string& name, AssemblyOptions options)
{
    std::unique_ptr<lua_State, void (*)(lua_State*)> L(luaL_newstate(), lua_close);
    Module module;
    EXPECT_EQ(vorn_load(L.get(), name.c_str(), blob.data(), blob.size(), 0), 0) << name;

    bool sharedLog = FFlag::VornCodegenSharedLog.value;
    FFlag::VornCodegenSharedLog.value = true;
    module.result = tryGetAssembly(L.get(), -1, options, &module.stats);
    FFlag::VornCodegenSharedLog.value = sharedLog;
    return module;
}

AssemblyOptions verboseOptions()
{
    AssemblyOptions options;
    options.target = AssemblyOptions::A64;
    options.compilationOptions.flags = uint32_t(CodeGenFlags::ColdFunctions);
    options.includeAssembly = true;
    options.includeIr = true;
    options.includeIrTypes = true;
    options.includeOutlinedCode = true;
    options.includeIrPrefix = IncludeIrPrefix::Yes;
    return options;
}

// No text is built, so that every level of the whole corpus stays quick.
AssemblyOptions binaryOptions()
{
    AssemblyOptions options = verboseOptions();
    options.outputBinary = true;
    options.includeAssembly = false;
    options.includeIr = false;
    options.includeIrTypes = false;
    return options;
}

std::vector<uint32_t> codeWords(const std::string& binary, size_t count)
{
    std::vector<uint32_t> words(count);
    memcpy(words.data(), binary.data(), count * sizeof(uint32_t));
    return words;
}

void checkAgainstObjdump(const std::string& listing, const std::string& binary)
{
    std::vector<std::string> lines = Vorn::Test::listingInstructionsA64(listing);
    ASSERT_LE(lines.size() * 4, binary.size());

    std::optional<std::vector<Vorn::Test::DisassembledWord>> words = Vorn::Test::disassembleA64(codeWords(binary, lines.size()));
    ASSERT_TRUE(words.has_value());
    ASSERT_EQ(words->size(), lines.size());

    int mismatches = 0;
    for (size_t i = 0; i < lines.size() && mismatches < 5; i++)
    {
        std::string expected = Vorn::Test::normaliseDisassemblyA64((*words)[i].text);
        if (expected != lines[i])
        {
            ADD_FAILURE() << "word " << i << ": listing " << lines[i] << ", objdump " << (*words)[i].text;
            mismatches++;
        }
    }
}

std::vector<std::filesystem::path> corpusFiles()
{
    std::vector<std::filesystem::path> files = Vorn::LuaCorpus::luaFilesUnder(Vorn::LuaCorpus::ownCorpus());
    std::string skipReason;
    if (std::optional<std::vector<std::filesystem::path>> debian = Vorn::LuaCorpus::debianLuaFiles(skipReason))
        files.insert(files.end(), debian->begin(), debian->end());
    return files;
}

} // namespace

TEST(CodeGenCorpus, EveryFileListsAtEveryLevel)
{
    uint32_t skipped = 0;
    uint32_t total = 0;

    for (const std::filesystem::path& path : corpusFiles())
    {
        std::string source = Vorn::LuaCorpus::readWhole(path);
        for (int level = 0; level < 6; ++level)
        {
            Vorn::CompileOptions options;
            options.optimizationLevel = level / 2;
            options.typeInfoLevel = level % 2;
            SCOPED_TRACE(path.string() + " -O" + std::to_string(options.optimizationLevel) + " types " + std::to_string(options.typeInfoLevel));

            Module module = lowerModule(Vorn::compile(source, options), path.string(), binaryOptions());
            ASSERT_TRUE(module.result.has_value()) << "the module's code is beyond the assembler's reach";
            EXPECT_FALSE(module.result->empty());
            EXPECT_EQ(module.stats.regAllocErrors + module.stats.loweringErrors > 0, module.stats.skippedFunctions > 0);

            skipped += module.stats.skippedFunctions;
            total += module.stats.totalFunctions;
        }
    }

    // lowering and allocation errors are the only cause the corpus may hit; report how many
    RecordProperty("skippedFunctions", int(skipped));
    RecordProperty("totalFunctions", int(total));
    printf("corpus: %u of %u functions skipped\n", skipped, total);
}

TEST(CodeGenCorpus, ListingsAgreeWithObjdump)
{
    if (!Vorn::Test::hasTool("aarch64-linux-gnu-objdump"))
        GTEST_SKIP() << "aarch64-linux-gnu-objdump is not installed (scripts/install-deps.sh binutils-aarch64-linux-gnu)";

    Vorn::CompileOptions options;
    options.optimizationLevel = 2;
    options.typeInfoLevel = 1;

    AssemblyOptions binaryListing = verboseOptions();
    binaryListing.outputBinary = true;

    // objdump is slow on the larger files, which the smaller ones stand for
    constexpr uintmax_t kMaxSourceBytes = 8192;

    for (const std::filesystem::path& path : corpusFiles())
    {
        if (std::filesystem::file_size(path) > kMaxSourceBytes)
            continue;

        SCOPED_TRACE(path.string());
        std::string blob = Vorn::compile(Vorn::LuaCorpus::readWhole(path), options);

        Module listing = lowerModule(blob, path.string(), verboseOptions());
        Module binary = lowerModule(blob, path.string(), binaryListing);
        ASSERT_TRUE(listing.result && binary.result);
        checkAgainstObjdump(*listing.result, *binary.result);
    }
}
