// Stores that dead store removal moved off the main path into a guard's exit block: run, the
// interpreter must find in the registers what the unoptimized code would have left there.
#include "LoweringExecA64.h"

#include "Vorn/IrBuilder.h"
#include "Vorn/OptimizeDeadStore.h"
#include "Vorn/Test/IrVerifier.h"

#include "lua.h"

namespace Vorn
{
namespace CodeGen
{
namespace A64
{
namespace
{

constexpr uint32_t kGuardExitPc = 7;
constexpr uint32_t kEndExitPc = 9;

// R1's tag is checked for a number; before the check R2 gets R3 + 1.5 and R4 the string of R5,
// and after it both are overwritten, so only the check's exit still needs those stores.
void buildGuardedStores(IrBuilder& b)
{
    b.beginBlock(b.block(IrBlockKind::Internal));
    IrOp tag = b.inst(IrCmd::LOAD_TAG, b.vmReg(1));
    IrOp sum = b.inst(IrCmd::ADD_NUM, b.inst(IrCmd::LOAD_DOUBLE, b.vmReg(3)), b.constDouble(1.5));
    b.inst(IrCmd::STORE_TAG, b.vmReg(2), b.constTag(LUA_TNUMBER));
    b.inst(IrCmd::STORE_DOUBLE, b.vmReg(2), sum);
    b.inst(IrCmd::STORE_TVALUE, b.vmReg(4), b.inst(IrCmd::LOAD_TVALUE, b.vmReg(5)));
    b.inst(IrCmd::CHECK_TAG, tag, b.constTag(LUA_TNUMBER), b.vmExit(kGuardExitPc));
    b.inst(IrCmd::STORE_SPLIT_TVALUE, b.vmReg(2), b.constTag(LUA_TNUMBER), b.constDouble(42));
    b.inst(IrCmd::STORE_SPLIT_TVALUE, b.vmReg(4), b.constTag(LUA_TBOOLEAN), b.constInt(1));
    b.inst(IrCmd::JUMP, b.vmExit(kEndExitPc));
}

struct ExitBlockExec : LoweringExecA64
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

        F& f = function();
        f.onBlockEnd = nullptr;
        f.function = std::move(build.function);
        return add(f);
    }

    // Runs from R1 = first with R3 = 2.5, R5 = "kept"; returns the pc the code left for.
    uint32_t runWith(const Label& entry, void (*pushFirst)(lua_State*))
    {
        lua_settop(h.L, 1);
        pushFirst(h.L);
        lua_pushnil(h.L);
        lua_pushnumber(h.L, 2.5);
        lua_pushnil(h.L);
        lua_pushstring(h.L, "kept");
        EXPECT_EQ(h.enter(proto, entry), 1u); // left for the interpreter to go on
        return uint32_t(h.L->ci->savedpc - proto->code);
    }
};

TEST_F(ExitBlockExec, TheFailingGuardsExitStoresWhatTheMainPathDropped)
{
    const Label& entry = lowerOptimized();
    ASSERT_EQ(functions.back()->function.exitBlockInst.size(), 1u) << "the check should get an exit block";
    h.place();

    EXPECT_EQ(runWith(entry, [](lua_State* L) { lua_pushstring(L, "not a number"); }), kGuardExitPc);
    EXPECT_EQ(slot(2)->tt, LUA_TNUMBER);
    EXPECT_EQ(nvalue(slot(2)), 4.0);
    EXPECT_EQ(slot(4)->tt, LUA_TSTRING);
    EXPECT_EQ(tsvalue(slot(4)), tsvalue(slot(5)));

    EXPECT_EQ(runWith(entry, [](lua_State* L) { lua_pushnumber(L, 1); }), kEndExitPc);
    EXPECT_EQ(slot(2)->tt, LUA_TNUMBER);
    EXPECT_EQ(nvalue(slot(2)), 42.0);
    EXPECT_EQ(slot(4)->tt, LUA_TBOOLEAN);
    EXPECT_EQ(slot(4)->value.b, 1);
}

} // namespace
} // namespace A64
} // namespace CodeGen
} // namespace Vorn
