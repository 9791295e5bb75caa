// What the driver's block walk adds around the lowering, run on a real VM state: a block flagged
// for it checks at its start that the closure's environment is still safe.
#include "ExecBackends.h"
#include "LoweringExec.h"

#include "lua.h"

#include <gtest/gtest.h>

#include <vector>

using namespace Vorn;
using namespace Vorn::CodeGen;

namespace
{

using F = LoweringIrFixture;

template<typename Backend>
struct BlockWalkExec : testing::Test
{
};

TYPED_TEST_SUITE(BlockWalkExec, ExecBackends);

TYPED_TEST(BlockWalkExec, AFlaggedBlockLeavesForTheInterpreterWhenTheEnvironmentIsNotSafe)
{
    for (bool safe : {true, false})
    {
        SCOPED_TRACE(safe ? "safe" : "not safe");
        LoweringExec<TypeParam> exec;
        // The main function's code returns at once, unless the check sends it to the interpreter
        auto& f = exec.function();
        f.onBlockEnd = nullptr;
        f.function.blocks[0].flags |= kBlockFlagImplicitSafeEnvCheck;
        f.function.blocks[0].startPc = 0;
        f.inst(IrCmd::RETURN, {F::vmReg(0), f.constInt(0)});
        const Label& entry = exec.add(f);
        exec.h.place();
        exec.h.attach(exec.proto, entry);

        lua_setsafeenv(exec.h.L, LUA_GLOBALSINDEX, safe);
        ASSERT_EQ(lua_pcall(exec.h.L, 0, 0, 0), 0) << lua_tostring(exec.h.L, -1);
        // Returning from a frame entered from outside leaves with 0; the check's exit resumes the
        // interpreter with 1
        EXPECT_EQ(exec.h.gateResults, std::vector<uint64_t>{safe ? 0u : 1u});
    }
}

} // namespace
