// Dead store removal over every function of real Lua programs, at each optimization level with
// type information off and on, after the passes the pipeline runs before it: the IR it leaves
// passes the verifier (use counts equal a recount) and every restore hint names a store it killed.
#include "IrCorpusFunctions.h"
#include "Vorn/Test/IrVerifier.h"

#include "../common/ScopedFlag.h"

#include "Vorn/IrAnalysis.h"
#include "Vorn/IrUtils.h"
#include "Vorn/OptimizeConstProp.h"
#include "Vorn/OptimizeDeadStore.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

VORN_FASTFLAG(VornCodegenSubstituteReplacements)
VORN_FASTFLAG(VornCodegenDseRestoreHints)

using namespace Vorn::LuaCorpus;

namespace Vorn
{
namespace CodeGen
{
namespace
{

size_t countStores(const IrFunction& function)
{
    size_t stores = 0;
    for (const IrInst& inst : function.instructions)
        stores += inst.cmd >= IrCmd::STORE_TAG && inst.cmd <= IrCmd::STORE_SPLIT_TVALUE;
    return stores;
}

void expectSoundAfterDeadStores(const std::vector<fs::path>& files)
{
    // The command line runs with the product's flags on.
    ScopedFlag<bool> renumber(FFlag::VornCodegenSubstituteReplacements, true);
    ScopedFlag<bool> hints(FFlag::VornCodegenDseRestoreHints, true);

    size_t removed = 0;
    size_t functionCount = forEachCorpusFunction(files, [&removed](IrBuilder& build, Proto*) {
        IrFunction& function = build.function;
        killUnusedBlocks(function);
        computeCfgInfo(function);
        constPropInBlockChains(build);
        createLinearBlocks(build);

        size_t before = countStores(function);
        markDeadStoresInBlockChains(build);
        removed += before - countStores(function);

        IrVerifyOptions verifyOptions;
        verifyOptions.deadBlocksRemoved = true;
        EXPECT_EQ(verifyIr(function, verifyOptions), std::vector<std::string>{});

        for (const auto& [store, hint] : function.storeLocationHints)
        {
            EXPECT_EQ(function.instructions[store].cmd, IrCmd::NOP) << "hint for a store still in place: %" << store;
            EXPECT_EQ(hint.location.kind, IrOpKind::VmReg);
        }
    });

    EXPECT_GT(functionCount, 0u);
    EXPECT_GT(removed, 0u) << "real code stores registers it overwrites before reading";
}

TEST(DeadStoreCorpus, OwnLuaSources)
{
    std::vector<fs::path> files = luaFilesUnder(ownCorpus());
    ASSERT_FALSE(files.empty()) << "no corpus in " << ownCorpus();

    expectSoundAfterDeadStores(files);
}

TEST(DeadStoreCorpus, DebianLuaPackages)
{
    std::string skipReason;
    std::optional<std::vector<fs::path>> files = debianLuaFiles(skipReason);
    if (!files)
        GTEST_SKIP() << skipReason;

    expectSoundAfterDeadStores(*files);
}

} // namespace
} // namespace CodeGen
} // namespace Vorn
