// Every corpus file through the listing driver: each lists, and its listing agrees word by word
// with what the aarch64 objdump reads in the same module's code.
#include "Vorn/CodeGen.h"

#include "Vorn/BackendFlags.h"
#include "Vorn/Compiler.h"
#include "Vorn/IrBuilder.h"

#include "../LuaCorpus.h"
#include "../a64-disassembly/DisassemblyA64.h"

#include "lobject.h"
#include "lstate.h"
#include "lua.h"
#include "lualib.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

using namespace Vorn::CodeGen;

VORN_FASTINT(CodegenHeuristicsBlockLimit)
VORN_FASTINT(CodegenHeuristicsBlockInstructionLimit)

namespace
{

// The state stays, so that the module's functions can be looked at afterwards.
struct Module
{
    std::unique_ptr<lua_State, void (*)(lua_State*)> L{luaL_newstate(), lua_close};
    std::optional<std::string> result;
    LoweringStats stats;

    Proto* root() const
    {
        return clvalue(L->top - 1)->l.p;
    }
};

Module lowerModule(const std::string& blob, const std::string& name, AssemblyOptions options, uint32_t functionStatsFlags = 0)
{
    Module module;
    module.stats.functionStatsFlags = functionStatsFlags;
    lua_State* L = module.L.get();
    EXPECT_EQ(vorn_load(L, name.c_str(), blob.data(), blob.size(), 0), 0) << name;

    bool sharedLog = FFlag::VornCodegenSharedLog.value;
    FFlag::VornCodegenSharedLog.value = true;
    module.result = tryGetAssembly(L, -1, options, &module.stats);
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

// Functions skipped by the driver, by the reason each was refused for.
struct SkipCounts
{
    uint32_t blockLimit = 0;
    uint32_t blockInstructionLimit = 0;
    uint32_t loweringError = 0;
    uint32_t regAllocError = 0;
    uint32_t unexplained = 0;
};

void collectFunctions(Proto* proto, std::vector<Proto*>& functions)
{
    functions.push_back(proto);
    for (int i = 0; i < proto->sizep; i++)
        collectFunctions(proto->p[i], functions);
}

// A skipped function lowered again on its own: the size limits leave the block figures they
// refused, the lowering and the allocator their error counts.
void countSkipReason(Proto* proto, SkipCounts& counts)
{
    if (!irBuildable(proto))
    {
        counts.unexplained++;
        return;
    }

    HostIrHooks hooks;
    IrBuilder ir(hooks);
    ir.buildFunctionIr(proto);
    LoweringStats stats;
    getAssemblyFromIr(ir, binaryOptions(), &stats);

    if (stats.blocksPreOpt >= unsigned(FInt::CodegenHeuristicsBlockLimit.value))
        counts.blockLimit++;
    else if (stats.maxBlockInstructions >= unsigned(FInt::CodegenHeuristicsBlockInstructionLimit.value))
        counts.blockInstructionLimit++;
    else if (stats.loweringErrors > 0)
        counts.loweringError++;
    else if (stats.regAllocErrors > 0)
        counts.regAllocError++;
    else
        counts.unexplained++;
}

// Every function the driver gathers has a record, in bytecode id order, and a skipped one lists
// no code; the skips the records show must be all the driver counted.
void countSkips(const Module& module, SkipCounts& counts)
{
    std::vector<Proto*> functions;
    collectFunctions(module.root(), functions);
    // a function reached through more than one parent is gathered once
    auto byId = [](Proto* a, Proto* b) { return a->bytecodeid < b->bytecodeid; };
    auto sameId = [](Proto* a, Proto* b) { return a->bytecodeid == b->bytecodeid; };
    std::sort(functions.begin(), functions.end(), byId);
    functions.erase(std::unique(functions.begin(), functions.end(), sameId), functions.end());
    ASSERT_EQ(module.stats.functions.size(), functions.size());

    uint32_t skipped = 0;
    for (size_t i = 0; i < functions.size(); i++)
    {
        if (module.stats.functions[i].asmCount != 0)
            continue;
        countSkipReason(functions[i], counts);
        skipped++;
    }
    EXPECT_EQ(skipped, module.stats.skippedFunctions);
}

std::vector<uint32_t> codeWords(const std::string& binary, size_t count)
{
    std::vector<uint32_t> words(count);
    memcpy(words.data(), binary.data(), count * sizeof(uint32_t));
    return words;
}

void checkAgainstObjdump(const std::string& listing, const Vorn::Test::NormalisedDisassemblyA64& words, size_t module, size_t binaryWords)
{
    std::vector<std::string> lines = Vorn::Test::listingInstructionsA64(listing);
    ASSERT_LE(lines.size(), binaryWords);

    int mismatches = 0;
    for (size_t i = 0; i < lines.size() && mismatches < 5; i++)
    {
        if (std::string word = words.at(module, i); word != lines[i])
        {
            ADD_FAILURE() << "word " << i << ": listing " << lines[i] << ", objdump " << word;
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
    SkipCounts skips;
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

            Module module = lowerModule(Vorn::compile(source, options), path.string(), binaryOptions(), uint32_t(FunctionStatsFlags::Enable));
            ASSERT_TRUE(module.result.has_value()) << "the module's code is beyond the assembler's reach";
            EXPECT_FALSE(module.result->empty());
            countSkips(module, skips);
            // an error always costs its function
            EXPECT_TRUE(module.stats.regAllocErrors + module.stats.loweringErrors == 0 || module.stats.skippedFunctions > 0);

            skipped += module.stats.skippedFunctions;
            total += module.stats.totalFunctions;
        }
    }

    // functions are skipped only for the size limits and for lowering and allocation errors
    EXPECT_EQ(skips.unexplained, 0u);
    RecordProperty("skippedFunctions", int(skipped));
    RecordProperty("totalFunctions", int(total));
    printf("corpus: %u of %u functions skipped: %u over the block limit, %u over the block instruction limit, %u lowering errors, %u "
           "allocation errors\n",
        skipped, total, skips.blockLimit, skips.blockInstructionLimit, skips.loweringError, skips.regAllocError);
}

// Limits low enough that the corpus meets them: each skip is counted for that limit alone.
TEST(CodeGenCorpus, SkipsForALimitAreCountedForThatLimit)
{
    struct Case
    {
        Vorn::FValue<int>& limit;
        int value;
        uint32_t SkipCounts::*reason;
    };
    const Case cases[] = {
        {FInt::CodegenHeuristicsBlockLimit, 8, &SkipCounts::blockLimit},
        {FInt::CodegenHeuristicsBlockInstructionLimit, 24, &SkipCounts::blockInstructionLimit},
    };

    Vorn::CompileOptions options;
    options.optimizationLevel = 2;

    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.limit.name);
        int saved = c.limit.value;
        c.limit.value = c.value;

        SkipCounts skips;
        uint32_t skipped = 0;
        for (const std::filesystem::path& path : Vorn::LuaCorpus::luaFilesUnder(Vorn::LuaCorpus::ownCorpus()))
        {
            Module module = lowerModule(
                Vorn::compile(Vorn::LuaCorpus::readWhole(path), options), path.string(), binaryOptions(), uint32_t(FunctionStatsFlags::Enable));
            countSkips(module, skips);
            skipped += module.stats.skippedFunctions;
            EXPECT_EQ(module.stats.loweringErrors + module.stats.regAllocErrors, 0) << path;
        }
        c.limit.value = saved;

        EXPECT_GT(skipped, 0u);
        EXPECT_EQ(skips.*c.reason, skipped);
    }
}

// The corpus in shards, a test each, so that they run side by side.
constexpr int kObjdumpShards = 2;

class CodeGenCorpusShard : public testing::TestWithParam<int>
{
};

TEST_P(CodeGenCorpusShard, ListingsAgreeWithObjdump)
{
    if (!Vorn::Test::hasTool("aarch64-linux-gnu-objdump"))
        GTEST_SKIP() << "aarch64-linux-gnu-objdump is not installed (scripts/install-deps.sh binutils-aarch64-linux-gnu)";

    Vorn::CompileOptions options;
    options.optimizationLevel = 2;
    options.typeInfoLevel = 1;

    struct File
    {
        std::filesystem::path path;
        std::string blob;
        size_t binaryWords = 0;
    };
    std::vector<File> files;

    // the words of the whole corpus go to objdump in one run; they do not depend on what is listed
    Vorn::Test::NormalisedDisassemblyA64 words;
    // dealt by size, so that the shards take about as long
    std::vector<std::filesystem::path> corpus = corpusFiles();
    auto bySize = [](const std::filesystem::path& a, const std::filesystem::path& b) {
        return std::make_pair(std::filesystem::file_size(a), a) < std::make_pair(std::filesystem::file_size(b), b);
    };
    std::sort(corpus.begin(), corpus.end(), bySize);
    for (size_t i = GetParam(); i < corpus.size(); i += kObjdumpShards)
    {
        const std::filesystem::path& path = corpus[i];
        File& file = files.emplace_back(File{path, Vorn::compile(Vorn::LuaCorpus::readWhole(path), options)});
        Module binary = lowerModule(file.blob, path.string(), binaryOptions());
        ASSERT_TRUE(binary.result) << path;

        // the data after the code is read as words too, which no listing line reaches
        file.binaryWords = binary.result->size() / 4;
        ASSERT_EQ(words.add(codeWords(*binary.result, file.binaryWords)), files.size() - 1);
    }
    ASSERT_TRUE(words.disassemble());

    for (size_t i = 0; i < files.size(); i++)
    {
        SCOPED_TRACE(files[i].path.string());
        Module listing = lowerModule(files[i].blob, files[i].path.string(), verboseOptions());
        ASSERT_TRUE(listing.result);
        checkAgainstObjdump(*listing.result, words, i, files[i].binaryWords);
    }
}

INSTANTIATE_TEST_SUITE_P(CodeGenCorpus, CodeGenCorpusShard, testing::Range(0, kObjdumpShards));
