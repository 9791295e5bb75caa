// Stores that dead store removal moved off the main path into guards' exit blocks: run, the
// interpreter must find in the registers what the unoptimized code would have left there.
#include "ExecBackends.h"
#include "LoweringExec.h"

#include "../common/ScopedFlag.h"

#include "Vorn/IrBuilder.h"
#include "Vorn/OptimizeDeadStore.h"
#include "Vorn/Test/IrVerifier.h"

#include "lobject.h"
#include "lua.h"

#include <string>
#include <vector>

VORN_FASTFLAG(VornCodegenVmExitSyncMultiUse)

namespace Vorn
{
namespace CodeGen
{
namespace
{

constexpr uint32_t kFirstGuardPc = 7;
constexpr uint32_t kSecondGuardPc = 8;
constexpr uint32_t kEndPc = 9;

// R1 and R6 are checked for numbers. Before the checks R2 gets R3 + 1.5 and R4 the value of R5;
// after them both are overwritten, so only the checks' exits still need those stores, and both
// exits need R2's.
void buildGuardedStores(IrBuilder& b)
{
    b.beginBlock(b.block(IrBlockKind::Internal));
    IrOp firstTag = b.inst(IrCmd::LOAD_TAG, b.vmReg(1));
    IrOp secondTag = b.inst(IrCmd::LOAD_TAG, b.vmReg(6));
    IrOp sum = b.inst(IrCmd::ADD_NUM, b.inst(IrCmd::LOAD_DOUBLE, b.vmReg(3)), b.constDouble(1.5));
    b.inst(IrCmd::STORE_TAG, b.vmReg(2), b.constTag(LUA_TNUMBER));
    b.inst(IrCmd::STORE_DOUBLE, b.vmReg(2), sum);
    b.inst(IrCmd::STORE_TVALUE, b.vmReg(4), b.inst(IrCmd::LOAD_TVALUE, b.vmReg(5)));
    b.inst(IrCmd::CHECK_TAG, firstTag, b.constTag(LUA_TNUMBER), b.vmExit(kFirstGuardPc));
    b.inst(IrCmd::CHECK_TAG, secondTag, b.constTag(LUA_TNUMBER), b.vmExit(kSecondGuardPc));
    b.inst(IrCmd::STORE_SPLIT_TVALUE, b.vmReg(2), b.constTag(LUA_TNUMBER), b.constDouble(42));
    b.inst(IrCmd::STORE_SPLIT_TVALUE, b.vmReg(4), b.constTag(LUA_TBOOLEAN), b.constInt(1));
    b.inst(IrCmd::JUMP, b.vmExit(kEndPc));
}

struct ExitRun
{
    bool firstIsNumber;
    bool secondIsNumber;
    uint32_t exitPc;
};

const ExitRun kRuns[] = {
    {false, true, kFirstGuardPc},
    {true, false, kSecondGuardPc},
    {false, false, kFirstGuardPc},
    {true, true, kEndPc},
};

// The optimized function, lowered into exec; its entry label.
template<typename Backend>
const Label& lowerOptimized(LoweringExec<Backend>& exec)
{
    HostIrHooks hooks;
    IrBuilder build(hooks);
    buildGuardedStores(build);
    updateUseCounts(build.function);
    computeCfgInfo(build.function);
    markDeadStoresInBlockChains(build);
    EXPECT_EQ(verifyIr(build.function), std::vector<std::string>());
    EXPECT_EQ(build.function.exitBlockInst.size(), 2u) << "each check should get an exit block";

    auto& f = exec.function();
    f.onBlockEnd = nullptr;
    f.function = std::move(build.function);
    return exec.add(f);
}

// R3 = 2.5 and R5 = "kept"; returns the pc the code left at for the interpreter.
template<typename Backend>
uint32_t runWith(LoweringExec<Backend>& exec, const Label& entry, const ExitRun& run)
{
    lua_State* L = exec.h.L;
    lua_settop(L, 1);
    for (int i = 1; i <= 6; i++)
        lua_pushnil(L);
    setnvalue(exec.slot(3), 2.5);
    lua_pushstring(L, "kept");
    lua_replace(L, 6); // slot 5: the stack counts the function's own slot as 1
    setnvalue(exec.slot(1), 1);
    setnvalue(exec.slot(6), 1);
    if (!run.firstIsNumber)
        setbvalue(exec.slot(1), 1);
    if (!run.secondIsNumber)
        setbvalue(exec.slot(6), 0);
    EXPECT_EQ(exec.h.enter(exec.proto, entry), 1u); // left for the interpreter to go on
    return uint32_t(L->ci->savedpc - exec.proto->code);
}

template<typename Backend>
struct ExitBlockExec : testing::Test
{
};

TYPED_TEST_SUITE(ExitBlockExec, ExecBackends);

TYPED_TEST(ExitBlockExec, EachExitFindsTheRegistersAsTheUnoptimizedCodeLeftThem)
{
    for (bool multiUseSinking : {false, true})
    {
        SCOPED_TRACE(multiUseSinking ? "multi-use sinking" : "single-use sinking");
        ScopedFlag<bool> multiUse(FFlag::VornCodegenVmExitSyncMultiUse, multiUseSinking);
        LoweringExec<TypeParam> exec;
        const Label& entry = lowerOptimized(exec);
        exec.h.place();

        for (const ExitRun& run : kRuns)
        {
            SCOPED_TRACE(run.exitPc);
            ASSERT_EQ(runWith(exec, entry, run), run.exitPc);
            bool leftEarly = run.exitPc != kEndPc;
            EXPECT_EQ(exec.slot(2)->tt, LUA_TNUMBER);
            EXPECT_EQ(nvalue(exec.slot(2)), leftEarly ? 4.0 : 42.0);
            if (leftEarly)
            {
                EXPECT_EQ(exec.slot(4)->tt, LUA_TSTRING);
                EXPECT_EQ(tsvalue(exec.slot(4)), tsvalue(exec.slot(5)));
            }
            else
            {
                EXPECT_EQ(exec.slot(4)->tt, LUA_TBOOLEAN);
                EXPECT_EQ(exec.slot(4)->value.b, 1);
            }
        }
    }
}

} // namespace
} // namespace CodeGen
} // namespace Vorn
