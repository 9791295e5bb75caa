// Guards whose target is a VM exit, run: a failing check leaves native code for the interpreter at
// the exit's pc, never for the block whose index the pc happens to be.
#include "ExecBackends.h"
#include "LoweringExec.h"

#include "lua.h"

#include <gtest/gtest.h>

#include <string.h>

using namespace Vorn;
using namespace Vorn::CodeGen;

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
    {"slot match passes", IrCmd::CHECK_SLOT_MATCH, true},
    {"slot match fails", IrCmd::CHECK_SLOT_MATCH, false},
    {"fast call result passes", IrCmd::CHECK_FASTCALL_RES, true},
    {"fast call result fails", IrCmd::CHECK_FASTCALL_RES, false},
};

template<typename Backend>
struct GuardExitExec : testing::Test
{
};

TYPED_TEST_SUITE(GuardExitExec, ExecBackends);

TYPED_TEST(GuardExitExec, AFailedCheckLeavesAtTheExitPc)
{
    using Function = typename LoweringExec<TypeParam>::Function;

    for (const GuardExitCase& c : kCases)
    {
        SCOPED_TRACE(c.name);
        LoweringExec<TypeParam> e;
        // K0 is the key the slot check expects; the table in R1 has the one key "x"
        Proto* withKey = e.h.load(c.passes ? "return 'x'" : "return 'y'");
        lua_setfield(e.h.L, LUA_REGISTRYINDEX, "withKey"); // kept from the collector

        // Block 0 checks R1 with exit(1) as the target; block 1 marks R3, and is where the exit
        // would land if the target were read as a block.
        Function& f = e.function();
        IrOp blockOne = f.block(IrBlockKind::Fallback);
        if (c.guard == IrCmd::CHECK_SLOT_MATCH)
        {
            IrOp table = f.inst(IrCmd::LOAD_POINTER, {Function::vmReg(1)});
            IrOp node = f.inst(IrCmd::GET_SLOT_NODE_ADDR, {table, f.constUint(0), Function::vmConst(0)});
            f.inst(IrCmd::CHECK_SLOT_MATCH, {node, Function::vmConst(0), Function::vmExit(kExitPc)});
        }
        else
        {
            f.inst(IrCmd::CHECK_FASTCALL_RES, {f.inst(IrCmd::LOAD_INT, {Function::vmReg(1)}), Function::vmExit(kExitPc)});
        }
        f.begin(blockOne);
        f.inst(IrCmd::STORE_INT, {Function::vmReg(3), f.constInt(kBlockOneMark)});
        const Label& entry = e.add(f);
        e.h.place();

        lua_State* L = e.h.L;
        lua_settop(L, 1);
        if (c.guard == IrCmd::CHECK_SLOT_MATCH)
        {
            lua_createtable(L, 0, 1);
            lua_pushnumber(L, 2.5);
            lua_setfield(L, -2, "x");
        }
        else
        {
            // Results of a fast call; -1 when it declined
            lua_pushnumber(L, 0);
            int results = c.passes ? 1 : -1;
            memcpy(&e.slot(1)->value, &results, sizeof(results));
        }
        lua_pushnumber(L, 0);
        lua_pushnumber(L, 0);

        uint64_t left = e.h.enter(withKey, entry);
        int mark;
        memcpy(&mark, &e.slot(3)->value, sizeof(mark));
        EXPECT_NE(mark, kBlockOneMark);
        if (c.passes)
        {
            EXPECT_EQ(left, 0u);
        }
        else
        {
            EXPECT_EQ(left, 1u); // left for the interpreter to go on
            EXPECT_EQ(L->ci->savedpc - withKey->code, ptrdiff_t(kExitPc));
        }
    }
}

} // namespace
