/*
 * Compiles short script sources, lists them through getAssembly and checks the text together with
 * the LoweringStats filled by the same call. listModule does the whole round trip of compile, load
 * and list on a fresh state, and asmOptions supplies the arm64 options that the tests start from
 * and then vary. Between them the tests pin which functions are listed, skipped or left out, what
 * their headers say and how the statistics count them. The first test stands apart and needs no
 * module. Flags are process-wide, so one changed for a listing is put back afterwards.
 */
#include "Vorn/CodeGen.h"

#include "Vorn/BackendFlags.h"
#include "Vorn/Compiler.h"

#include "lua.h"
#include "lualib.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

using namespace Vorn::CodeGen;

TEST(CodeGenListing, PaddingGeneratorMatchesItsReferenceSequence)
{
    // The seeded state and the first value drawn from it are checked apart, so a failure tells
    // which of the two steps changed.
    uint64_t state = jitRngSeed(0x1000);
    EXPECT_EQ(state, 0x58dffb5dc143f9deull);
    EXPECT_EQ(jitRngRandom(state), 2833481653u);
}

namespace
{

struct Listing
{
    // The state is closed when listModule returns, so the tests work from this text and these
    // statistics alone.
    std::string text;
    LoweringStats stats;
};

Listing listModule(const std::string& source, AssemblyOptions options)
{
    // Debug level 2 keeps the names of locals, which headers such as "add(a, b)" are made from.
    Vorn::CompileOptions compileOptions;
    compileOptions.debugLevel = 2;
    std::string blob = Vorn::compile(source, compileOptions);

    // The function returns a value, so gtest's ASSERT macros can't be used in it: a failed load is
    // recorded and the listing is still attempted.
    std::unique_ptr<lua_State, void (*)(lua_State*)> L(luaL_newstate(), lua_close);
    EXPECT_EQ(vorn_load(L.get(), "=test", blob.data(), blob.size(), 0), 0);

    bool sharedLog = FFlag::VornCodegenSharedLog.value;
    FFlag::VornCodegenSharedLog.value = true;
    Listing listing;
    // The request for a record per function has to be in the statistics before the call that fills
    // them; without it the tests that read stats.functions would have nothing to look at.
    listing.stats.functionStatsFlags = uint32_t(FunctionStatsFlags::Enable);
    listing.text = getAssembly(L.get(), -1, options, &listing.stats);
    FFlag::VornCodegenSharedLog.value = sharedLog;
    return listing;
}

// Cold functions are asked for by default because a main function as plain as "return 1" counts as
// cold and would otherwise give an empty listing.
AssemblyOptions asmOptions(uint32_t flags = uint32_t(CodeGenFlags::ColdFunctions))
{
    AssemblyOptions options;
    options.target = AssemblyOptions::A64;
    options.compilationOptions.flags = flags;
    options.includeAssembly = true;
    return options;
}

} // namespace

TEST(CodeGenListing, HeadersNameParametersAndEveryFunctionGetsARecord)
{
    // a vararg function's parameters become locals only after its entry instruction, so at pc 0
    // they have no names
    Listing listing = listModule("local function add(a, b) return a + b end\n"
                                 "local function count(...) return select('#', ...) end\n"
                                 "local function sum(a, b, ...) return a + b end\n"
                                 "return add, count, sum",
        asmOptions());

    // Searching backwards from position 0 can match only at the start, so this says that the
    // listing begins with the line on the helpers.
    EXPECT_EQ(listing.text.rfind("; skipping ", 0), 0u) << listing.text;
    EXPECT_NE(listing.text.find(" bytes of outlined helpers\n"), std::string::npos);
    EXPECT_NE(listing.text.find("; function add(a, b) line 1\n"), std::string::npos) << listing.text;
    // With no fixed parameters the header shows empty parentheses, although the function is
    // vararg; the dots appear for sum, which has two.
    EXPECT_NE(listing.text.find("; function count() line 2\n"), std::string::npos) << listing.text;
    EXPECT_NE(listing.text.find("; function sum($arg0, $arg1, ...) line 3\n"), std::string::npos) << listing.text;

    // Three local functions and the main function make four; the records follow the order of
    // definition, with the main function last.
    ASSERT_EQ(listing.stats.totalFunctions, 4u);
    ASSERT_EQ(listing.stats.functions.size(), 4u);
    EXPECT_EQ(listing.stats.functions[0].name, "add");
    EXPECT_EQ(listing.stats.functions[1].name, "count");
    EXPECT_EQ(listing.stats.functions[2].name, "sum");
    EXPECT_EQ(listing.stats.functions[3].name, "[top level]");
    for (const FunctionStats& function : listing.stats.functions)
    {
        EXPECT_GT(function.bcodeCount, 0u) << function.name;
        // Each arm64 instruction takes four bytes, so 10 instructions must be recorded as 40
        // bytes.
        EXPECT_EQ(function.asmSize, function.asmCount * 4) << function.name;
    }
}

TEST(CodeGenListing, TheHelpersByteCountIsInWholeArm64Words)
{
    Listing listing = listModule("return 1", asmOptions());
    unsigned bytes = 0;
    ASSERT_EQ(sscanf(listing.text.c_str(), "; skipping %u bytes of outlined helpers", &bytes), 1) << listing.text;
    EXPECT_GT(bytes, 0u);
    EXPECT_EQ(bytes % 4, 0u);
}

TEST(CodeGenListing, AModuleNotMarkedNativeListsNothingUnderOnlyNativeModules)
{
    // ColdFunctions is set as well, so that coldness can't be what leaves the listing empty.
    Listing listing = listModule("return 1", asmOptions(uint32_t(CodeGenFlags::OnlyNativeModules) | uint32_t(CodeGenFlags::ColdFunctions)));
    EXPECT_EQ(listing.text, "");
    EXPECT_EQ(listing.stats.totalFunctions, 0u);
}

TEST(CodeGenListing, X64TargetsListNothingYet)
{
    AssemblyOptions options = asmOptions();
    options.target = AssemblyOptions::X64_SystemV;
    Listing listing = listModule("return 1", options);
    EXPECT_EQ(listing.text, "");
    EXPECT_EQ(listing.stats.totalFunctions, 0u);
}

VORN_FASTINT(CodegenHeuristicsBlockLimit)

TEST(CodeGenListing, AFunctionWithAsManyBlocksAsTheLimitIsSkipped)
{
    const char* source = "local x = ... if x then x = 1 else x = 2 end return x";
    // The block count is measured under the unchanged limit, so the test holds however many blocks
    // the branch compiles to.
    uint32_t blocks = listModule(source, asmOptions()).stats.blocksPreOpt;
    ASSERT_GT(blocks, 1u);

    int limit = FInt::CodegenHeuristicsBlockLimit.value;
    // The limit itself is already refused: a function of 5 blocks is skipped at a limit of 5 and
    // listed at 6. The checks inside the loop are EXPECTs, so a failed one still reaches the line
    // that restores the limit.
    for (uint32_t value : {blocks, blocks + 1})
    {
        FInt::CodegenHeuristicsBlockLimit.value = int(value);
        Listing listing = listModule(source, asmOptions());
        bool refused = value == blocks;
        EXPECT_EQ(listing.stats.skippedFunctions, refused ? 1u : 0u) << value;
        // a limit is its own reason, not a lowering or allocation error
        EXPECT_EQ(listing.stats.regAllocErrors + listing.stats.loweringErrors, 0u) << value;
        EXPECT_EQ(listing.text.find("; skipping (can't lower)") != std::string::npos, refused) << value;
    }
    FInt::CodegenHeuristicsBlockLimit.value = limit;
}

// The figure is not a maximum over the module, because each function lowered replaces what the one
// before it left. The four stores give a large block when they are in the main function, but when
// they are in f the small main function follows and its figure remains.
TEST(CodeGenListing, TheLargestBlockIsTheLastFunctions)
{
    Listing big = listModule("local a = ... local t = {} t[1] = a t[2] = a t[3] = a t[4] = a return t", asmOptions());
    Listing small = listModule("local function f() end\nreturn 1", asmOptions());
    Listing both = listModule("local function f(a) local t = {} t[1] = a t[2] = a t[3] = a t[4] = a return t end\nreturn 1", asmOptions());

    // the module's main function comes last, after the large f
    ASSERT_GT(big.stats.maxBlockInstructions, small.stats.maxBlockInstructions);
    EXPECT_EQ(both.stats.maxBlockInstructions, small.stats.maxBlockInstructions);
}

TEST(CodeGenListing, ColdFunctionsAreListedOnlyWhenAskedFor)
{
    // a main function without loops or nested functions is the module's only, cold, function
    struct Case
    {
        const char* source;
        uint32_t flags;
        uint32_t listed;
    };
    // The loop in the last source is enough to keep the main function from being cold, so it is
    // listed with no flag at all.
    const Case cases[] = {
        {"return 1", 0, 0},
        {"return 1", uint32_t(CodeGenFlags::ColdFunctions), 1},
        {"for i = 1, 2 do end", 0, 1},
    };

    for (const Case& c : cases)
    {
        Listing listing = listModule(c.source, asmOptions(c.flags));
        // A function left out as cold is not in the total either, unlike one skipped for a limit.
        EXPECT_EQ(listing.stats.totalFunctions, c.listed) << c.source << " flags " << c.flags;
        EXPECT_EQ(listing.text.empty(), c.listed == 0) << c.source << " flags " << c.flags;
    }
}

TEST(CodeGenListing, AMainFunctionMarkedForNativeFunctionsListsOnlyThose)
{
    // The loop and the ColdFunctions flag rule out coldness as the reason why the main function
    // and plain are missing, which leaves the @native mark on hot.
    Listing listing = listModule("@native local function hot(a) return a + 1 end\n"
                                 "local function plain(a) return a - 1 end\n"
                                 "for i = 1, 2 do end\n"
                                 "return hot, plain",
        asmOptions());

    ASSERT_EQ(listing.stats.functions.size(), 1u) << listing.text;
    EXPECT_EQ(listing.stats.functions[0].name, "hot");
    EXPECT_NE(listing.text.find("; function hot(a) line 1\n"), std::string::npos) << listing.text;
    EXPECT_EQ(listing.text.find("; function plain("), std::string::npos) << listing.text;
    EXPECT_EQ(listing.text.find("; function() line"), std::string::npos) << listing.text;
}

TEST(CodeGenListing, TheHostTargetUsesTheRunningMachinesFeatures)
{
    if (getCpuFeaturesA64() != 0)
        GTEST_SKIP() << "the host has arm64 features, so its listing differs from the featureless one";

    // a number used as an array index converts with fjcvtzs where the feature is present
    const char* source = "local t, i = ... return t[i + 1]";
    // Only the target differs between the listings, so a difference in text comes from the
    // features.
    auto listingFor = [source](AssemblyOptions::Target target) {
        AssemblyOptions options = asmOptions();
        options.target = target;
        return listModule(source, options).text;
    };

    std::string host = listingFor(AssemblyOptions::Host);
    std::string featureless = listingFor(AssemblyOptions::A64_NoFeatures);
    // If the features made no difference to this source, the equality of host and featureless
    // listings below would prove nothing.
    ASSERT_NE(listingFor(AssemblyOptions::A64), featureless) << "the fixture does not depend on the features";
    EXPECT_FALSE(host.empty());
    EXPECT_EQ(host, featureless);
}
