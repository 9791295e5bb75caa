// Stores that dead store removal moved off the main path into guards' exit blocks: run, the
// interpreter must find in the registers what the unoptimized code would have left there.
#include "LoweringExecA64.h"

#include "../common/ScopedFlag.h"

#include "Vorn/IrBuilder.h"
#include "Vorn/OptimizeDeadStore.h"
#include "Vorn/Test/IrVerifier.h"

#include "lua.h"

VORN_FASTFLAG(VornCodegenVmExitSyncMultiUse)

namespace Vorn
{
namespace CodeGen
{
namespace A64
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

struct ExitBlockExec : LoweringExecA64, testing::WithParamInterface<bool>
{
    // The optimized function, lowered; its entry label.
    const Label& lowerOptimized()
    {
        HostIrHooks hooks;
        IrBuilder build(hooks);
        buildGuardedStores(build);
        updateUseCounts(build.function);
        computeCfgInfo(build.function);
        markDeadStoresInBlockChains(build);
        EXPECT_EQ(verifyIr(build.function), std::vector<std::string>());
        EXPECT_EQ(build.function.exitBlockInst.size(), 2u) << "each check should get an exit block";

        F& f = function();
        f.onBlockEnd = nullptr;
        f.function = std::move(build.function);
        return add(f);
    }

    // R3 = 2.5 and R5 = "kept"; returns the pc the code left at for the interpreter.
    uint32_t runWith(const Label& entry, const ExitRun& run)
    {
        lua_settop(h.L, 1);
        for (int i = 1; i <= 6; i++)
            lua_pushnil(h.L);
        setnvalue(slot(3), 2.5);
        lua_pushstring(h.L, "kept");
        lua_replace(h.L, 6); // slot 5: the stack counts the function's own slot as 1
        setnvalue(slot(1), 1);
        setnvalue(slot(6), 1);
        if (!run.firstIsNumber)
            setbvalue(slot(1), 1);
        if (!run.secondIsNumber)
            setbvalue(slot(6), 0);
        EXPECT_EQ(h.enter(proto, entry), 1u); // left for the interpreter to go on
        return uint32_t(h.L->ci->savedpc - proto->code);
    }
};

TEST_P(ExitBlockExec, EachExitFindsTheRegistersAsTheUnoptimizedCodeLeftThem)
{
    ScopedFlag<bool> multiUse(FFlag::VornCodegenVmExitSyncMultiUse, GetParam());
    const Label& entry = lowerOptimized();
    h.place();

    for (const ExitRun& run : kRuns)
    {
        SCOPED_TRACE(run.exitPc);
        ASSERT_EQ(runWith(entry, run), run.exitPc);
        bool leftEarly = run.exitPc != kEndPc;
        EXPECT_EQ(slot(2)->tt, LUA_TNUMBER);
        EXPECT_EQ(nvalue(slot(2)), leftEarly ? 4.0 : 42.0);
        if (leftEarly)
        {
            EXPECT_EQ(slot(4)->tt, LUA_TSTRING);
            EXPECT_EQ(tsvalue(slot(4)), tsvalue(slot(5)));
        }
        else
        {
            EXPECT_EQ(slot(4)->tt, LUA_TBOOLEAN);
            EXPECT_EQ(slot(4)->value.b, 1);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(MultiUseSinking, ExitBlockExec, testing::Bool());

} // namespace
} // namespace A64
} // namespace CodeGen
} // namespace Vorn
