// Lowered loads, stores, integer divisions and their guard, run on a real VM state: results
// against the VM's own records.
#include "ExecBackends.h"
#include "FoldedValues.h"
#include "LoweringExec.h"

#include "lobject.h"
#include "lstate.h"

#include <gtest/gtest.h>

#include <limits.h>
#include <string.h>

#include <vector>

using namespace Vorn;
using namespace Vorn::CodeGen;

namespace
{

using F = LoweringIrFixture;

// The empty struct gives these tests a suite of their own. GoogleTest builds a new fixture for
// each test and backend, so no VM state or lowered code carries over. Members need this-> because
// the base depends on the template parameter.
template<typename Backend>
struct LoadStoreExec : LoweringExecTest<Backend>
{
};

TYPED_TEST_SUITE(LoadStoreExec, ExecBackends);

// The division CHECK_DIV_INT64 lets through
bool divides(uint64_t lhs, uint64_t rhs)
{
    // Both arguments are raw bit patterns, so ~0ull is -1. LLONG_MIN by -1 would give 2^63, one
    // past LLONG_MAX, while LLONG_MIN by 1 and 5 by -1 still divide.
    return rhs != 0 && !(lhs == uint64_t(LLONG_MIN) && rhs == ~0ull);
}

struct DivisionCase
{
    IrCmd cmd;
    long long lhs;
    long long rhs;
    long long result;
};

// IDIV rounds down: 7 by -2 is -3.5, so -4, and MOD is what that leaves, 7 - (-2 * -4) = -1, with
// the divisor's sign. REM rounds towards zero and keeps the dividend's sign: -7 is 2 * -3 - 1.
// UREM reads -1 as 2^64 - 1, whose last decimal digit is 5.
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

TYPED_TEST(LoadStoreExec, FloorDivisionAndRemainders)
{
    // The labels stay where they are while more functions are added, since the fixture holds each
    // function through its own unique_ptr.
    std::vector<const Label*> entries;
    for (const DivisionCase& c : kDivisionCases)
    {
        // The dividend from a register, the divisor a constant
        auto& f = this->function();
        IrOp a = f.inst(IrCmd::LOAD_INT64, {F::vmReg(1)});
        IrOp r = f.inst(c.cmd, {a, f.constInt64(c.rhs)});
        f.inst(IrCmd::STORE_INT64, {F::vmReg(3), r});
        entries.push_back(&this->add(f));
    }
    // All the functions share one build, so placing waits until the last is lowered, and no entry
    // can be run before it.
    this->h.place();

    for (size_t i = 0; i < std::size(kDivisionCases); i++)
    {
        const DivisionCase& c = kDivisionCases[i];
        SCOPED_TRACE(getCmdName(c.cmd));
        // R2 is left at its default of 0 here, as the divisor is already part of the lowered code.
        this->run(*entries[i], uint64_t(c.lhs));
        EXPECT_EQ((long long)this->payload(3), c.result) << c.lhs << " by " << c.rhs;
    }
}

TYPED_TEST(LoadStoreExec, TheDivisionGuardExitsForAZeroDivisorAndTheOverflowingQuotientOnly)
{
    // Block 0 stores 0 when the guard passes; its target, block 1, stores 1
    auto& f = this->function();
    IrOp exit = f.block(IrBlockKind::Internal);
    IrOp a = f.inst(IrCmd::LOAD_INT64, {F::vmReg(1)});
    IrOp b = f.inst(IrCmd::LOAD_INT64, {F::vmReg(2)});
    f.inst(IrCmd::CHECK_DIV_INT64, {a, b, exit});
    f.inst(IrCmd::STORE_INT, {F::vmReg(3), f.constInt(0)});
    // Block 0 ends with the jump out of native code that onBlockEnd emits, so a passing guard does
    // not run on into the store of 1.
    f.begin(exit);
    f.inst(IrCmd::STORE_INT, {F::vmReg(3), f.constInt(1)});
    const Label& entry = this->add(f);
    this->h.place();

    std::vector<uint64_t> values = gridValues(Grid::Arithmetic);
    for (uint64_t lhs : values)
    {
        for (uint64_t rhs : values)
        {
            this->run(entry, lhs, rhs);
            EXPECT_EQ(uint32_t(this->payload(3)), divides(lhs, rhs) ? 0u : 1u) << std::hex << lhs << " " << rhs;
        }
    }
}

TYPED_TEST(LoadStoreExec, LoadsAndStoresRoundTripThroughRegistersAndTables)
{
    // R1 holds a table; its array's second value goes to R2, its only node's value to R3
    auto& f = this->function();
    IrOp table = f.inst(IrCmd::LOAD_POINTER, {F::vmReg(1)});
    // The index counts from zero: 1 is the element Lua calls 2, which holds 20.
    IrOp element = f.inst(IrCmd::GET_ARR_ADDR, {table, f.constInt(1)});
    IrOp value = f.inst(IrCmd::LOAD_TVALUE, {element});
    f.inst(IrCmd::STORE_TVALUE, {F::vmReg(2), value});
    // The table is made with room for one key, so whatever the hash, masking it by the node count
    // less one gives node 0.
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
    // R6 holds 2 at this point, which selects the value 30. The index has to be loaded before the
    // later store that overwrites R6 with the node's value.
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
    // The offsets above are in bytes, so x is 1.5 and y is -2.25. Storing y first makes a mix-up
    // of lanes visible, and the double constant has to be narrowed to a float on its way into the
    // third lane.
    f.inst(IrCmd::STORE_VECTOR, {F::vmReg(9), y, x, f.constDouble(0.1), f.constTag(LUA_TVECTOR)});
    const Label& entry = this->add(f);
    this->h.place();

    lua_settop(this->h.L, 1);
    // The sizes matter to the lowered code: three array elements for the direct reads at indices 1
    // and 2, and a single node for the hash lookups.
    lua_createtable(this->h.L, 3, 1);
    for (int i = 1; i <= 3; i++)
    {
        lua_pushnumber(this->h.L, i * 10);
        lua_rawseti(this->h.L, -2, i);
    }
    lua_pushnumber(this->h.L, 2.5);
    lua_setfield(this->h.L, -2, "x");
    // Nil in the output slots means that a number, table or vector tag found there later was
    // written by the lowered code.
    for (int i = 2; i <= 9; i++)
        lua_pushnil(this->h.L);
    int two = 2;
    // Only the payload is replaced and the tag stays nil, which is enough because LOAD_INT and
    // LOAD_FLOAT take the payload as it is. The slots are filled after the last push, as a push
    // may move the stack.
    memcpy(&this->slot(6)->value, &two, sizeof(two));
    const float floats[] = {1.5f, -2.25f};
    memcpy(&this->slot(8)->value, floats, sizeof(floats));
    // The harness is entered directly because run() would reset slots 1 to 3 to numbers and lose
    // the table.
    ASSERT_EQ(this->h.enter(this->proto, entry), 0u);

    EXPECT_EQ(this->slot(2)->tt, LUA_TNUMBER);
    EXPECT_EQ(nvalue(this->slot(2)), 20);
    EXPECT_EQ(this->slot(3)->tt, LUA_TNUMBER);
    EXPECT_EQ(nvalue(this->slot(3)), 2.5);
    EXPECT_EQ(uint32_t(this->payload(4)), uint32_t(LUA_TNUMBER));
    double thirty = 30;
    // R7 got the 64 bits of 30.0 through an integer load and store but no number tag, so the bits
    // are compared instead of the value being read as a number.
    EXPECT_EQ(memcmp(&this->slot(7)->value, &thirty, sizeof(thirty)), 0);
    EXPECT_EQ(this->slot(7)->extra, 0x1234);
    EXPECT_EQ(this->slot(5)->tt, LUA_TTABLE);
    EXPECT_EQ(hvalue(this->slot(5)), hvalue(this->slot(1)));
    EXPECT_EQ(this->slot(6)->tt, LUA_TNUMBER);
    EXPECT_EQ(nvalue(this->slot(6)), 2.5);
    float lanes[3];
    memcpy(lanes, &this->slot(9)->value, sizeof(lanes));
    EXPECT_EQ(lanes[0], -2.25f);
    EXPECT_EQ(lanes[1], 1.5f);
    EXPECT_EQ(lanes[2], 0.1f);
    EXPECT_EQ(this->slot(9)->tt, LUA_TVECTOR);
}

TYPED_TEST(LoadStoreExec, LoadsReadTheFunctionsConstants)
{
    Proto* withConstants = this->h.load("return 2.5, 'constant'");
    lua_setfield(this->h.L, LUA_REGISTRYINDEX, "withConstants"); // kept from the collector
    int number = -1, string = -1;
    // The order of the constants is not assumed: each index is found by its type, and -1 remains
    // for a kind that is absent.
    for (int i = 0; i < withConstants->sizek; i++)
        (ttisnumber(&withConstants->k[i]) ? number : string) = i;
    ASSERT_TRUE(number >= 0 && string >= 0);

    auto& f = this->function();
    f.inst(IrCmd::STORE_INT, {F::vmReg(2), f.inst(IrCmd::LOAD_TAG, {F::vmConst(uint32_t(string))})});
    f.inst(IrCmd::STORE_DOUBLE, {F::vmReg(3), f.inst(IrCmd::LOAD_DOUBLE, {F::vmConst(uint32_t(number))})});
    f.inst(IrCmd::STORE_TVALUE, {F::vmReg(4), f.inst(IrCmd::LOAD_TVALUE, {F::vmConst(uint32_t(string))})});
    const Label& entry = this->add(f);
    this->h.place();

    lua_settop(this->h.L, 1);
    for (int i = 1; i <= 4; i++)
        lua_pushnil(this->h.L);
    // The function entered has to be the one that was searched, since the constant operands are
    // indices into its own table.
    ASSERT_EQ(this->h.enter(withConstants, entry), 0u);

    EXPECT_EQ(uint32_t(this->payload(2)), uint32_t(LUA_TSTRING));
    EXPECT_EQ(nvalue(this->slot(3)), 2.5);
    EXPECT_EQ(this->slot(4)->tt, LUA_TSTRING);
    EXPECT_EQ(tsvalue(this->slot(4)), tsvalue(&withConstants->k[string]));
}

TYPED_TEST(LoadStoreExec, SplitValuesWriteTagAndValue)
{
    // R1 holds a string; R2 to R7 get a value of each tag
    auto& f = this->function();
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
    const Label& entry = this->add(f);
    this->h.place();

    lua_settop(this->h.L, 1);
    lua_pushstring(this->h.L, "split");
    // The filler is a number, so a string, boolean, integer or nil tag found afterwards comes from
    // the lowered code. R3 and R4 receive numbers again and are told apart by value, 6.25 and
    // -0.75 against 99.
    for (int i = 2; i <= 11; i++)
        lua_pushnumber(this->h.L, 99);
    setnvalue(this->slot(8), 6.25);
    int zero = 0;
    memcpy(&this->slot(9)->value, &zero, sizeof(zero));
    ASSERT_EQ(this->h.enter(this->proto, entry), 0u);

    EXPECT_EQ(this->slot(2)->tt, LUA_TSTRING);
    EXPECT_EQ(tsvalue(this->slot(2)), tsvalue(this->slot(1)));
    EXPECT_EQ(this->slot(3)->tt, LUA_TNUMBER);
    EXPECT_EQ(nvalue(this->slot(3)), 6.25);
    EXPECT_EQ(nvalue(this->slot(4)), -0.75);
    EXPECT_EQ(this->slot(5)->tt, LUA_TBOOLEAN);
    EXPECT_EQ(this->slot(5)->value.b, 1);
    EXPECT_EQ(this->slot(6)->tt, LUA_TBOOLEAN);
    EXPECT_EQ(this->slot(6)->value.b, 0);
    EXPECT_EQ(this->slot(7)->tt, LUA_TINTEGER);
    EXPECT_EQ((long long)this->payload(7), -5);
    // Slot 10 keeps its number tag, which shows that the offset moved the whole store and not just
    // the value.
    EXPECT_EQ(this->slot(10)->tt, LUA_TNUMBER);
    EXPECT_EQ(this->slot(11)->tt, LUA_TNIL);
    // The old payload still reads as 99 beneath the new nil tag.
    EXPECT_EQ(nvalue(this->slot(11)), 99);
}

} // namespace
