// Lowered loads, stores and integer arithmetic, run on a real VM state: results against the IR's
// constant folder and the VM's own records.
#include "LoweringExecA64.h"

#include "../codegen-exec/FoldedValues.h"

#include "../common/ScopedFlag.h"

#include "Vorn/Bytecode.h"
#include "Vorn/EmitCommonA64.h"
#include "Vorn/IrUtils.h"

#include "lobject.h"
#include "lstate.h"

#include <gtest/gtest.h>

#include <limits.h>
#include <math.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

VORN_FASTFLAG(DebugCodegenChaosA64)
VORN_FASTFLAG(VornCodegenFixTwoResA64Builtin)

using namespace Vorn;
using namespace Vorn::CodeGen;
using namespace Vorn::CodeGen::A64;

namespace
{

// The division CHECK_DIV_INT64 lets through
bool divides(uint64_t lhs, uint64_t rhs)
{
    return rhs != 0 && !(lhs == uint64_t(LLONG_MIN) && rhs == ~0ull);
}

struct DivisionCase
{
    IrCmd cmd;
    long long lhs;
    long long rhs;
    long long result;
};

const DivisionCase kDivisionCases[] = {
    {IrCmd::IDIV_INT64, -1, 2, -1},
    {IrCmd::IDIV_INT64, 7, -2, -4},
    {IrCmd::IDIV_INT64, -8, 2, -4},
    {IrCmd::IDIV_INT64, 0, -5, 0},
    {IrCmd::MOD_INT64, -1, 2, 1},
    {IrCmd::MOD_INT64, 7, -2, -1},
    {IrCmd::MOD_INT64, -8, 2, 0},
    {IrCmd::REM_INT64, -7, 2, -1},
    {IrCmd::UREM_INT64, -1, 10, 5},
};

TEST_F(LoweringExecA64, FloorDivisionAndRemainders)
{
    std::vector<const Label*> entries;
    for (const DivisionCase& c : kDivisionCases)
    {
        // The dividend from a register, the divisor a constant
        F& f = function();
        IrOp a = f.inst(IrCmd::LOAD_INT64, {F::vmReg(1)});
        IrOp r = f.inst(c.cmd, {a, f.constInt64(c.rhs)});
        f.inst(IrCmd::STORE_INT64, {F::vmReg(3), r});
        entries.push_back(&add(f));
    }
    h.place();

    for (size_t i = 0; i < std::size(kDivisionCases); i++)
    {
        const DivisionCase& c = kDivisionCases[i];
        SCOPED_TRACE(getCmdName(c.cmd));
        run(*entries[i], uint64_t(c.lhs));
        EXPECT_EQ((long long)payload(3), c.result) << c.lhs << " by " << c.rhs;
    }
}

TEST_F(LoweringExecA64, TheDivisionGuardExitsForAZeroDivisorAndTheOverflowingQuotientOnly)
{
    // Block 0 stores 0 when the guard passes; its target, block 1, stores 1
    F& f = function();
    IrOp exit = f.block(IrBlockKind::Internal);
    IrOp a = f.inst(IrCmd::LOAD_INT64, {F::vmReg(1)});
    IrOp b = f.inst(IrCmd::LOAD_INT64, {F::vmReg(2)});
    f.inst(IrCmd::CHECK_DIV_INT64, {a, b, exit});
    f.inst(IrCmd::STORE_INT, {F::vmReg(3), f.constInt(0)});
    f.begin(exit);
    f.inst(IrCmd::STORE_INT, {F::vmReg(3), f.constInt(1)});
    const Label& entry = add(f);
    h.place();

    std::vector<uint64_t> values = gridValues(Grid::Arithmetic);
    for (uint64_t lhs : values)
    {
        for (uint64_t rhs : values)
        {
            run(entry, lhs, rhs);
            EXPECT_EQ(uint32_t(payload(3)), divides(lhs, rhs) ? 0u : 1u) << std::hex << lhs << " " << rhs;
        }
    }
}

TEST_F(LoweringExecA64, ConditionsAreTheFoldersRelations)
{
    // Per condition, R3 = (R1 cond R2): integers compared in order, exchanged under the inverse
    // condition, and doubles through fcmp
    struct Entries
    {
        Label ordered;
        Label exchanged;
        Label fp;
    };
    // R1 and R2 into a and b, then R3 = the condition after cmp or fcmp of first and second
    auto emitCompare = [this](RegisterA64 a, RegisterA64 b, bool exchanged, ConditionA64 cond) {
        Label entry = h.build.setLabel();
        h.build.ldr(a, AddressA64(regBase, 16));
        h.build.ldr(b, AddressA64(regBase, 32));
        if (a.kind == KindA64::d)
            h.build.fcmp(a, b);
        else
            h.build.cmp(exchanged ? b : a, exchanged ? a : b);
        h.build.cset(w2, cond);
        h.build.str(w2, AddressA64(regBase, 48));
        emitLeave();
        return entry;
    };

    std::vector<Entries> entries;
    for (int cond = 0; cond < int(IrCondition::Count); cond++)
    {
        Entries e;
        e.ordered = emitCompare(w0, w1, false, getConditionInt(IrCondition(cond)));
        e.exchanged = emitCompare(w0, w1, true, getInverseCondition(getConditionInt(IrCondition(cond))));
        // fcmp serves the ordered relations; the unsigned ones have no double meaning
        if (cond < int(IrCondition::ULt))
            e.fp = emitCompare(d0, d1, false, getConditionFP(IrCondition(cond)));
        entries.push_back(e);
    }
    h.place();

    const int ints[] = {INT_MIN, INT_MIN + 1, -1, 0, 1, INT_MAX};
    const double doubles[] = {-INFINITY, -1.5, -0.0, 0.0, 2.0, INFINITY, NAN};
    for (int cond = 0; cond < int(IrCondition::Count); cond++)
    {
        SCOPED_TRACE(Vorn::CodeGen::textForCondition[cond]);
        for (int lhs : ints)
        {
            for (int rhs : ints)
            {
                bool expected = compare(lhs, rhs, IrCondition(cond));
                run(entries[cond].ordered, uint32_t(lhs), uint32_t(rhs));
                EXPECT_EQ(uint32_t(payload(3)) != 0, expected) << lhs << " " << rhs;
                run(entries[cond].exchanged, uint32_t(lhs), uint32_t(rhs));
                EXPECT_EQ(uint32_t(payload(3)) != 0, expected) << lhs << " " << rhs << " exchanged";
            }
        }

        if (cond >= int(IrCondition::ULt))
            continue;
        for (double lhs : doubles)
        {
            for (double rhs : doubles)
            {
                uint64_t a;
                uint64_t b;
                memcpy(&a, &lhs, sizeof(a));
                memcpy(&b, &rhs, sizeof(b));
                run(entries[cond].fp, a, b);
                EXPECT_EQ(uint32_t(payload(3)) != 0, compare(lhs, rhs, IrCondition(cond))) << lhs << " " << rhs;
            }
        }
    }

    // The subtraction overflows, yet the smallest integer is less than 1
    run(entries[int(IrCondition::Lt)].ordered, uint32_t(INT_MIN), 1);
    EXPECT_EQ(uint32_t(payload(3)), 1u);
}

TEST_F(LoweringExecA64, LoadsAndStoresRoundTripThroughRegistersAndTables)
{
    // R1 holds a table; its array's second value goes to R2, its only node's value to R3
    F& f = function();
    IrOp table = f.inst(IrCmd::LOAD_POINTER, {F::vmReg(1)});
    IrOp element = f.inst(IrCmd::GET_ARR_ADDR, {table, f.constInt(1)});
    IrOp value = f.inst(IrCmd::LOAD_TVALUE, {element});
    f.inst(IrCmd::STORE_TVALUE, {F::vmReg(2), value});
    IrOp node = f.inst(IrCmd::GET_HASH_NODE_ADDR, {table, f.constUint(0x9e3779b9)});
    IrOp number = f.inst(IrCmd::LOAD_DOUBLE, {node});
    IrOp tag = f.inst(IrCmd::LOAD_TAG, {node});
    f.inst(IrCmd::STORE_DOUBLE, {F::vmReg(3), number});
    f.inst(IrCmd::STORE_TAG, {F::vmReg(3), f.constTag(LUA_TNUMBER)});
    // The tag loaded goes out through an integer store: 3 for a number
    f.inst(IrCmd::STORE_INT, {F::vmReg(4), tag});
    f.inst(IrCmd::STORE_TAG, {F::vmReg(4), f.constTag(LUA_TBOOLEAN)});
    // A value through an address computed from an integer index
    IrOp index = f.inst(IrCmd::LOAD_INT, {F::vmReg(6)});
    IrOp third = f.inst(IrCmd::GET_ARR_ADDR, {table, index});
    IrOp big = f.inst(IrCmd::LOAD_INT64, {third});
    f.inst(IrCmd::STORE_INT64, {F::vmReg(7), big});
    f.inst(IrCmd::STORE_EXTRA, {F::vmReg(7), f.constInt(0x1234)});
    // The table's pointer to R5; with one node every predicted slot is node 0
    f.inst(IrCmd::STORE_POINTER, {F::vmReg(5), table});
    f.inst(IrCmd::STORE_TAG, {F::vmReg(5), f.constTag(LUA_TTABLE)});
    IrOp predicted = f.inst(IrCmd::GET_SLOT_NODE_ADDR, {table, f.constUint(0)});
    IrOp whole = f.inst(IrCmd::LOAD_TVALUE, {predicted});
    f.inst(IrCmd::STORE_TVALUE, {F::vmReg(6), whole});
    // A vector from the floats of R8, the last one a constant
    IrOp x = f.inst(IrCmd::LOAD_FLOAT, {F::vmReg(8), f.constInt(0)});
    IrOp y = f.inst(IrCmd::LOAD_FLOAT, {F::vmReg(8), f.constInt(4)});
    f.inst(IrCmd::STORE_VECTOR, {F::vmReg(9), y, x, f.constDouble(0.1), f.constTag(LUA_TVECTOR)});
    const Label& entry = add(f);
    h.place();

    lua_settop(h.L, 1);
    lua_createtable(h.L, 3, 1);
    for (int i = 1; i <= 3; i++)
    {
        lua_pushnumber(h.L, i * 10);
        lua_rawseti(h.L, -2, i);
    }
    lua_pushnumber(h.L, 2.5);
    lua_setfield(h.L, -2, "x");
    for (int i = 2; i <= 9; i++)
        lua_pushnil(h.L);
    int two = 2;
    memcpy(&slot(6)->value, &two, sizeof(two));
    const float floats[] = {1.5f, -2.25f};
    memcpy(&slot(8)->value, floats, sizeof(floats));
    ASSERT_EQ(h.enter(proto, entry), 0u);

    EXPECT_EQ(slot(2)->tt, LUA_TNUMBER);
    EXPECT_EQ(nvalue(slot(2)), 20);
    EXPECT_EQ(slot(3)->tt, LUA_TNUMBER);
    EXPECT_EQ(nvalue(slot(3)), 2.5);
    EXPECT_EQ(uint32_t(payload(4)), uint32_t(LUA_TNUMBER));
    double thirty = 30;
    EXPECT_EQ(memcmp(&slot(7)->value, &thirty, sizeof(thirty)), 0);
    EXPECT_EQ(slot(7)->extra, 0x1234);
    EXPECT_EQ(slot(5)->tt, LUA_TTABLE);
    EXPECT_EQ(hvalue(slot(5)), hvalue(slot(1)));
    EXPECT_EQ(slot(6)->tt, LUA_TNUMBER);
    EXPECT_EQ(nvalue(slot(6)), 2.5);
    float lanes[3];
    memcpy(lanes, &slot(9)->value, sizeof(lanes));
    EXPECT_EQ(lanes[0], -2.25f);
    EXPECT_EQ(lanes[1], 1.5f);
    EXPECT_EQ(lanes[2], 0.1f);
    EXPECT_EQ(slot(9)->tt, LUA_TVECTOR);
}

TEST_F(LoweringExecA64, LoadsReadTheFunctionsConstants)
{
    Proto* withConstants = h.load("return 2.5, 'constant'");
    lua_setfield(h.L, LUA_REGISTRYINDEX, "withConstants"); // kept from the collector
    int number = -1, string = -1;
    for (int i = 0; i < withConstants->sizek; i++)
        (ttisnumber(&withConstants->k[i]) ? number : string) = i;
    ASSERT_TRUE(number >= 0 && string >= 0);

    F& f = function();
    f.inst(IrCmd::STORE_INT, {F::vmReg(2), f.inst(IrCmd::LOAD_TAG, {F::vmConst(uint32_t(string))})});
    f.inst(IrCmd::STORE_DOUBLE, {F::vmReg(3), f.inst(IrCmd::LOAD_DOUBLE, {F::vmConst(uint32_t(number))})});
    f.inst(IrCmd::STORE_TVALUE, {F::vmReg(4), f.inst(IrCmd::LOAD_TVALUE, {F::vmConst(uint32_t(string))})});
    const Label& entry = add(f);
    h.place();

    lua_settop(h.L, 1);
    for (int i = 1; i <= 4; i++)
        lua_pushnil(h.L);
    ASSERT_EQ(h.enter(withConstants, entry), 0u);

    EXPECT_EQ(uint32_t(payload(2)), uint32_t(LUA_TSTRING));
    EXPECT_EQ(nvalue(slot(3)), 2.5);
    EXPECT_EQ(slot(4)->tt, LUA_TSTRING);
    EXPECT_EQ(tsvalue(slot(4)), tsvalue(&withConstants->k[string]));
}

TEST_F(LoweringExecA64, SplitValuesWriteTagAndValue)
{
    // R1 holds a string; R2 to R7 get a value of each tag
    F& f = function();
    IrOp string = f.inst(IrCmd::LOAD_POINTER, {F::vmReg(1)});
    IrOp number = f.inst(IrCmd::LOAD_DOUBLE, {F::vmReg(8)});
    IrOp flag = f.inst(IrCmd::LOAD_INT, {F::vmReg(9)});
    f.inst(IrCmd::STORE_SPLIT_TVALUE, {F::vmReg(2), f.constTag(LUA_TSTRING), string});
    f.inst(IrCmd::STORE_SPLIT_TVALUE, {F::vmReg(3), f.constTag(LUA_TNUMBER), number});
    f.inst(IrCmd::STORE_SPLIT_TVALUE, {F::vmReg(4), f.constTag(LUA_TNUMBER), f.constDouble(-0.75)});
    f.inst(IrCmd::STORE_SPLIT_TVALUE, {F::vmReg(5), f.constTag(LUA_TBOOLEAN), f.constInt(1)});
    f.inst(IrCmd::STORE_SPLIT_TVALUE, {F::vmReg(6), f.constTag(LUA_TBOOLEAN), flag});
    f.inst(IrCmd::STORE_SPLIT_TVALUE, {F::vmReg(7), f.constTag(LUA_TINTEGER), f.constInt64(-5)});
    // The value at an offset into slot 10 lands in slot 11
    f.inst(IrCmd::STORE_SPLIT_TVALUE, {F::vmReg(10), f.constTag(LUA_TNIL), f.constInt(0), f.constInt(16)});
    const Label& entry = add(f);
    h.place();

    lua_settop(h.L, 1);
    lua_pushstring(h.L, "split");
    for (int i = 2; i <= 11; i++)
        lua_pushnumber(h.L, 99);
    setnvalue(slot(8), 6.25);
    int zero = 0;
    memcpy(&slot(9)->value, &zero, sizeof(zero));
    ASSERT_EQ(h.enter(proto, entry), 0u);

    EXPECT_EQ(slot(2)->tt, LUA_TSTRING);
    EXPECT_EQ(tsvalue(slot(2)), tsvalue(slot(1)));
    EXPECT_EQ(slot(3)->tt, LUA_TNUMBER);
    EXPECT_EQ(nvalue(slot(3)), 6.25);
    EXPECT_EQ(nvalue(slot(4)), -0.75);
    EXPECT_EQ(slot(5)->tt, LUA_TBOOLEAN);
    EXPECT_EQ(slot(5)->value.b, 1);
    EXPECT_EQ(slot(6)->tt, LUA_TBOOLEAN);
    EXPECT_EQ(slot(6)->value.b, 0);
    EXPECT_EQ(slot(7)->tt, LUA_TINTEGER);
    EXPECT_EQ((long long)payload(7), -5);
    EXPECT_EQ(slot(10)->tt, LUA_TNUMBER);
    EXPECT_EQ(slot(11)->tt, LUA_TNIL);
    EXPECT_EQ(nvalue(slot(11)), 99);
}

struct BuiltinCase
{
    const char* title;
    int bfid;
    int nresults;
    bool chaos;
    bool fix;
    double second; // the expected second result, NAN for none
};

TEST_F(LoweringExecA64, FrexpAndModfThroughTheCLibrary)
{
    const BuiltinCase cases[] = {
        {"frexp", VBF_MATH_FREXP, 1, false, true, NAN},
        {"frexp with its exponent", VBF_MATH_FREXP, 2, false, true, 4},
        {"frexp with its exponent under chaos", VBF_MATH_FREXP, 2, true, true, 4},
        {"modf", VBF_MATH_MODF, 1, false, true, NAN},
        {"modf with its fraction", VBF_MATH_MODF, 2, false, true, 0.25},
        {"modf with its fraction under chaos", VBF_MATH_MODF, 2, true, true, 0.25},
    };

    // R2 (and R3) := builtin(R1)
    std::vector<Label> entries;
    for (const BuiltinCase& c : cases)
    {
        ScopedFlag<bool> chaos(FFlag::DebugCodegenChaosA64, c.chaos);
        ScopedFlag<bool> fix(FFlag::VornCodegenFixTwoResA64Builtin, c.fix);
        F& f = function();
        f.inst(IrCmd::NOP);
        IrLoweringA64& lower = f.start(h.build);
        lower.regAlloc.currInstIdx = 0;

        entries.push_back(h.build.setLabel());
        EXPECT_TRUE(emitBuiltin(h.build, f.function, lower.regAlloc, c.bfid, 2, 1, c.nresults));
        emitLeave();
    }
    h.place();

    for (size_t i = 0; i < std::size(cases); i++)
    {
        const BuiltinCase& c = cases[i];
        SCOPED_TRACE(c.title);
        lua_settop(h.L, 1);
        lua_pushnumber(h.L, 12.25);
        lua_pushnil(h.L);
        lua_pushnil(h.L);
        ASSERT_EQ(h.enter(proto, entries[i]), 0u);

        EXPECT_EQ(slot(2)->tt, LUA_TNUMBER);
        EXPECT_EQ(nvalue(slot(2)), c.bfid == VBF_MATH_FREXP ? 12.25 / 16 : 12);
        if (isnan(c.second))
        {
            EXPECT_EQ(slot(3)->tt, LUA_TNIL);
        }
        else
        {
            EXPECT_EQ(slot(3)->tt, LUA_TNUMBER);
            EXPECT_EQ(nvalue(slot(3)), c.second);
        }
    }
}

TEST_F(LoweringExecA64, WithoutTheFixFrexpsExponentOverwritesTheTagUnderChaos)
{
    ScopedFlag<bool> chaos(FFlag::DebugCodegenChaosA64, true);
    ScopedFlag<bool> fix(FFlag::VornCodegenFixTwoResA64Builtin, false);
    F& f = function();
    f.inst(IrCmd::NOP);
    IrLoweringA64& lower = f.start(h.build);
    lower.regAlloc.currInstIdx = 0;

    Label entry = h.build.setLabel();
    EXPECT_TRUE(emitBuiltin(h.build, f.function, lower.regAlloc, VBF_MATH_FREXP, 2, 1, 2));
    emitLeave();
    h.place();

    lua_settop(h.L, 1);
    lua_pushnumber(h.L, 12.25);
    lua_pushnil(h.L);
    lua_pushnil(h.L);
    ASSERT_EQ(h.enter(proto, entry), 0u);

    // The tag temporary is w0, which the exponent 4 replaced
    EXPECT_EQ(slot(3)->tt, 4);
}

} // namespace
