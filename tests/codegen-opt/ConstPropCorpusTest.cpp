// Constant propagation and linear block creation over every function of real Lua programs, at each optimization level
// with type information off and on, as the pipeline runs it (unreachable blocks removed, the
// cfg filled): the IR it leaves passes the verifier.
#include "IrCorpusFunctions.h"
#include "Vorn/Test/IrVerifier.h"

#include "../common/ScopedFlag.h"

#include "Vorn/IrAnalysis.h"
#include "Vorn/IrUtils.h"
#include "Vorn/OptimizeConstProp.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

VORN_FASTFLAG(VornCodegenSubstituteReplacements)

using namespace Vorn::LuaCorpus;

namespace Vorn
{
namespace CodeGen
{
namespace
{

void expectSoundAfterConstProp(const std::vector<fs::path>& files)
{
    // The command line runs with the product's flags on.
    ScopedFlag<bool> renumber(FFlag::VornCodegenSubstituteReplacements, true);

    size_t linearBlocks = 0;
    size_t functionCount = forEachCorpusFunction(files, [&linearBlocks](IrBuilder& build, Proto*) {
        killUnusedBlocks(build.function);
        computeCfgInfo(build.function);
        constPropInBlockChains(build);
        EXPECT_EQ(build.function.blockExitTags.size(), build.function.blocks.size());

        size_t blocksBefore = build.function.blocks.size();
        createLinearBlocks(build);
        linearBlocks += build.function.blocks.size() - blocksBefore;

        IrVerifyOptions verifyOptions;
        verifyOptions.deadBlocksRemoved = true;
        EXPECT_EQ(verifyIr(build.function, verifyOptions), std::vector<std::string>{});
    });

    EXPECT_GT(functionCount, 0u);
    EXPECT_GT(linearBlocks, 0u) << "real code has short paths behind merge points";
}

TEST(ConstPropCorpus, OwnLuaSources)
{
    std::vector<fs::path> files = luaFilesUnder(ownCorpus());
    ASSERT_FALSE(files.empty()) << "no corpus in " << ownCorpus();

    expectSoundAfterConstProp(files);
}

TEST(ConstPropCorpus, DebianLuaPackages)
{
    std::string skipReason;
    std::optional<std::vector<fs::path>> files = debianLuaFiles(skipReason);
    if (!files)
        GTEST_SKIP() << skipReason;

    expectSoundAfterConstProp(*files);
}

} // namespace
} // namespace CodeGen
} // namespace Vorn
