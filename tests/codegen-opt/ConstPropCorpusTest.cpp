// Constant propagation over every function of real Lua programs, at each optimization level
// with type information off and on, as the pipeline runs it (unreachable blocks removed, the
// cfg filled): the IR it leaves passes the verifier.
#include "../LuaCorpus.h"
#include "IrVerifier.h"

#include "../common/ScopedFlag.h"

#include "Vorn/Compiler.h"
#include "Vorn/IrAnalysis.h"
#include "Vorn/IrBuilder.h"
#include "Vorn/IrUtils.h"
#include "Vorn/OptimizeConstProp.h"

#include "lua.h"
#include "lualib.h"
#include "lobject.h"
#include "lstate.h"

#include <gtest/gtest.h>

#include <set>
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

void collectFunctions(Proto* proto, std::vector<Proto*>& functions)
{
    functions.push_back(proto);
    for (int i = 0; i < proto->sizep; ++i)
        collectFunctions(proto->p[i], functions);
}

void expectSoundAfterConstProp(const std::vector<fs::path>& files)
{
    // The command line runs with the product's flags on.
    ScopedFlag<bool> renumber(FFlag::VornCodegenSubstituteReplacements, true);
    std::set<fs::path> seen;
    size_t functionCount = 0;

    for (const fs::path& file : files)
    {
        // The packages install some files several times through links.
        if (!seen.insert(fs::canonical(file)).second)
            continue;

        SCOPED_TRACE(file.string());
        std::string source = readWhole(file);

        for (int level = 0; level < 6; ++level)
        {
            int optimization = level / 2, typeInfo = level % 2;
            SCOPED_TRACE("-O" + std::to_string(optimization) + " type information " + std::to_string(typeInfo));
            CompileOptions options;
            options.optimizationLevel = optimization;
            options.typeInfoLevel = typeInfo;
            std::string blob = compile(source, options);

            lua_State* L = luaL_newstate();
            ASSERT_EQ(vorn_load(L, ("@" + file.string()).c_str(), blob.data(), blob.size(), 0), 0) << lua_tostring(L, -1);

            std::vector<Proto*> functions;
            collectFunctions(clvalue(L->top - 1)->l.p, functions);
            functionCount += functions.size();

            for (Proto* proto : functions)
            {
                HostIrHooks hooks;
                IrBuilder build(hooks);
                build.buildFunctionIr(proto);

                killUnusedBlocks(build.function);
                computeCfgInfo(build.function);
                constPropInBlockChains(build);

                SCOPED_TRACE("function at line " + std::to_string(proto->linedefined));
                IrVerifyOptions verifyOptions;
                verifyOptions.deadBlocksRemoved = true;
                EXPECT_EQ(verifyIr(build.function, verifyOptions), std::vector<std::string>{});
                EXPECT_EQ(build.function.blockExitTags.size(), build.function.blocks.size());
            }

            lua_close(L);
        }
    }

    EXPECT_GT(functionCount, 0u);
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
