// Guards whose target is a VM exit, run: a failing check leaves native code for the interpreter at
// the exit's pc, never for the block whose index the pc happens to be.
#include "LoweringExecA64.h"

#include "lua.h"

namespace Vorn
{
namespace CodeGen
{
namespace A64
{
namespace
{

constexpr uint32_t kExitPc = 1;
constexpr int kBlockOneMark = 77;

struct GuardExitCase
{
    const char* name;
    // The guard, checking R1, and whether R1 passes it
    IrCmd guard;
    bool passes;
};

const GuardExitCase kCases[] = {
    {"SlotMatchPasses", IrCmd::CHECK_SLOT_MATCH, true},
    {"SlotMatchFails", IrCmd::CHECK_SLOT_MATCH, false},
    {"FastcallResultPasses", IrCmd::CHECK_FASTCALL_RES, true},
    {"FastcallResultFails", IrCmd::CHECK_FASTCALL_RES, false},
};

struct GuardExitExec : LoweringExecA64, testing::WithParamInterface<GuardExitCase>
{
};

TEST_P(GuardExitExec, AFailedCheckLeavesAtTheExitPc)
{
    const GuardExitCase& c = GetParam();
    // K0 is the key the slot check expects; the table in R1 has the one key "x"
    Proto* withKey = h.load(c.passes ? "return 'x'" : "return 'y'");
    lua_setfield(h.L, LUA_REGISTRYINDEX, "withKey"); // kept from the collector

    // Block 0 checks R1 with exit(1) as the target; block 1 marks R3, and is where the exit
    // would land if the target were read as a block.
    F& f = function();
    IrOp blockOne = f.block(IrBlockKind::Fallback);
    if (c.guard == IrCmd::CHECK_SLOT_MATCH)
    {
        IrOp node = f.inst(IrCmd::GET_SLOT_NODE_ADDR, {f.inst(IrCmd::LOAD_POINTER, {F::vmReg(1)}), f.constUint(0), F::vmConst(0)});
        f.inst(IrCmd::CHECK_SLOT_MATCH, {node, F::vmConst(0), F::vmExit(kExitPc)});
    }
    else
    {
        f.inst(IrCmd::CHECK_FASTCALL_RES, {f.inst(IrCmd::LOAD_INT, {F::vmReg(1)}), F::vmExit(kExitPc)});
    }
    f.begin(blockOne);
    f.inst(IrCmd::STORE_INT, {F::vmReg(3), f.constInt(kBlockOneMark)});
    const Label& entry = add(f);
    h.place();

    lua_settop(h.L, 1);
    if (c.guard == IrCmd::CHECK_SLOT_MATCH)
    {
        lua_createtable(h.L, 0, 1);
        lua_pushnumber(h.L, 2.5);
        lua_setfield(h.L, -2, "x");
    }
    else
    {
        // Results of a fast call; -1 when it declined
        lua_pushnumber(h.L, 0);
        int results = c.passes ? 1 : -1;
        memcpy(&slot(1)->value, &results, sizeof(results));
    }
    lua_pushnumber(h.L, 0);
    lua_pushnumber(h.L, 0);

    uint64_t left = h.enter(withKey, entry);
    int mark;
    memcpy(&mark, &slot(3)->value, sizeof(mark));
    EXPECT_NE(mark, kBlockOneMark);
    if (c.passes)
    {
        EXPECT_EQ(left, 0u);
    }
    else
    {
        EXPECT_EQ(left, 1u); // left for the interpreter to go on
        EXPECT_EQ(h.L->ci->savedpc - withKey->code, ptrdiff_t(kExitPc));
    }
}

INSTANTIATE_TEST_SUITE_P(GuardExit, GuardExitExec, testing::ValuesIn(kCases),
    [](const testing::TestParamInfo<GuardExitCase>& info) { return std::string(info.param.name); });

} // namespace
} // namespace A64
} // namespace CodeGen
} // namespace Vorn
