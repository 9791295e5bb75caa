// Lowered bit operations, buffer checks and accesses, math calls, calls and returns, loops and VM
// calls, run on a real VM state: results against the C library and the VM's own records.
#include "ExecBackends.h"
#include "LoweringExec.h"

#include "../common/ScopedFlag.h"

#include "Vorn/Bytecode.h"
#include "Vorn/IrUtils.h"

#include "lgc.h"
#include "lobject.h"
#include "lstate.h"
#include "lua.h"

#include <gtest/gtest.h>

#include <limits.h>
#include <math.h>
#include <string.h>

#include <string>
#include <vector>

VORN_FASTFLAG(VornCodegenFixBufferLenCheck)

using namespace Vorn;
using namespace Vorn::CodeGen;
namespace
{

using F = LoweringIrFixture;

template<typename Backend>
struct VmCallExec : LoweringExecTest<Backend>
{
};

TYPED_TEST_SUITE(VmCallExec, ExecBackends);

bool isWideBits(IrCmd cmd)
{
    return cmd >= IrCmd::BITAND_INT64 && cmd <= IrCmd::BYTESWAP_INT64;
}

// R3 = cmd(R1, R2), or cmd(R1, R1) when the value is its own second operand
void emitBits(F& f, IrCmd cmd, bool self)
{
    bool wide = isWideBits(cmd);
    IrOp a = f.inst(wide ? IrCmd::LOAD_INT64 : IrCmd::LOAD_INT, {F::vmReg(1)});
    IrOp b = self ? a : f.inst(wide ? IrCmd::LOAD_INT64 : IrCmd::LOAD_INT, {F::vmReg(2)});
    f.inst(wide ? IrCmd::STORE_INT64 : IrCmd::STORE_INT, {F::vmReg(3), f.inst(cmd, {a, b})});
}

TYPED_TEST(VmCallExec, SixtyFourBitShiftsBeyondTheirWidth)
{
    struct Case
    {
        IrCmd cmd;
        long long value;
        long long count;
        long long result;
    };
    const Case cases[] = {
        {IrCmd::BITLSHIFT_INT64, 1, 64, 0},
        {IrCmd::BITLSHIFT_INT64, 1, -64, 0},
        {IrCmd::BITLSHIFT_INT64, -2, -1, LLONG_MAX},
        {IrCmd::BITARSHIFT_INT64, -5, 100, -1},
        {IrCmd::BITARSHIFT_INT64, -5, -100, 0},
        {IrCmd::BITLROTATE_INT64, 3, 3, 24},
    };
    std::vector<const Label*> entries;
    for (const Case& c : cases)
    {
        auto& f = this->function();
        emitBits(f, c.cmd, c.value == c.count);
        entries.push_back(&this->add(f));
    }
    this->h.place();

    for (size_t i = 0; i < std::size(cases); i++)
    {
        SCOPED_TRACE(getCmdName(cases[i].cmd));
        this->run(*entries[i], uint64_t(cases[i].value), uint64_t(cases[i].count));
        EXPECT_EQ((long long)this->payload(3), cases[i].result) << cases[i].value << " by " << cases[i].count;
    }
}

struct BufferCheck
{
    const char* title;
    bool constantIndex;
    int index; // for a constant index
    int minOffset;
    int endOffset;
    bool fix;
};

// Per form: R3 = 0 when CHECK_BUFFER_LEN of the buffer in R1 at the index in R2 passes, else 1
TYPED_TEST(VmCallExec, BufferChecksPassExactlyWhenTheRangeFits)
{
    const BufferCheck checks[] = {
        {"one byte at a register index", false, 0, 0, 1, true},
        {"four bytes at a register index", false, 0, 0, 4, true},
        {"a range starting before a register index", false, 0, -2, 6, true},
        {"a range ending past 4095 after a register index", false, 0, 2, 4097, true},
        {"four bytes at 0", true, 0, 0, 4, true},
        {"eight bytes at 10", true, 10, 0, 8, true},
        {"eight bytes at 5000", true, 5000, 0, 8, true},
        {"at -1", true, -1, 0, 1, true},
        {"two bytes at 3 without the fix", true, 3, 0, 2, false},
    };
    std::vector<const Label*> entries;
    for (const BufferCheck& c : checks)
    {
        ScopedFlag<bool> fix(FFlag::VornCodegenFixBufferLenCheck, c.fix);
        auto& f = this->function();
        IrOp failed = f.block(IrBlockKind::Internal);
        IrOp buffer = f.inst(IrCmd::LOAD_POINTER, {F::vmReg(1)});
        IrOp index = c.constantIndex ? f.constInt(c.index) : f.inst(IrCmd::LOAD_INT, {F::vmReg(2)});
        f.inst(IrCmd::CHECK_BUFFER_LEN, {buffer, index, f.constInt(c.minOffset), f.constInt(c.endOffset), {IrOpKind::Undef, 0}, failed});
        f.inst(IrCmd::STORE_INT, {F::vmReg(3), f.constInt(0)});
        f.begin(failed);
        f.inst(IrCmd::STORE_INT, {F::vmReg(3), f.constInt(1)});
        entries.push_back(&this->add(f));
    }
    this->h.place();

    const int lengths[] = {0, 1, 3, 4, 5, 7, 8, 9, 17, 18, 19, 4096, 4097, 4098, 4099, 4100, 5007, 5008, 5009};
    const int indices[] = {-3, -2, -1, 0, 1, 2, 3, 5, 10, 11, 0x7fffffff};
    for (size_t i = 0; i < std::size(checks); i++)
    {
        const BufferCheck& c = checks[i];
        SCOPED_TRACE(c.title);
        for (int length : lengths)
        {
            lua_settop(this->h.L, 1);
            lua_newbuffer(this->h.L, size_t(length));
            lua_pushnumber(this->h.L, 0);
            lua_pushnumber(this->h.L, 0);
            // A constant index is the check's own
            std::vector<int> tried = c.constantIndex ? std::vector<int>{c.index} : std::vector<int>(std::begin(indices), std::end(indices));
            for (int at : tried)
            {
                memcpy(&this->slot(2)->value, &at, sizeof(at));
                ASSERT_EQ(this->h.enter(this->proto, *entries[i]), 0u);

                int64_t start = int64_t(at) + c.minOffset;
                int64_t end = int64_t(at) + c.endOffset;
                // Without the fix the constant form wants one byte more than the access needs
                bool fits = c.fix ? start >= 0 && end <= length : at >= 0 && end - c.minOffset < length;
                EXPECT_EQ(uint32_t(this->payload(3)), fits ? 0u : 1u) << "length " << length << " index " << at;
            }
        }
    }
}

TYPED_TEST(VmCallExec, BufferReadsAndWritesOfEveryWidth)
{
    // Writes of R2's payload at offset 1 of the buffer in R1, then reads back into R3 onwards
    auto& f = this->function();
    IrOp buffer = f.inst(IrCmd::LOAD_POINTER, {F::vmReg(1)});
    IrOp tag = f.constTag(LUA_TBUFFER);
    f.inst(IrCmd::BUFFER_WRITEI8, {buffer, f.constInt(0), f.constInt(0x1ff), tag});
    f.inst(IrCmd::BUFFER_WRITEI16, {buffer, f.constInt(2), f.constInt(-2), tag});
    f.inst(IrCmd::BUFFER_WRITEI32, {buffer, f.constInt(4), f.constInt(-123456), tag});
    f.inst(IrCmd::BUFFER_WRITEF32, {buffer, f.constInt(8), f.constDouble(1.5), tag});
    f.inst(IrCmd::BUFFER_WRITEF64, {buffer, f.constInt(16), f.constDouble(-0.1), tag});
    f.inst(IrCmd::BUFFER_WRITEI64, {buffer, f.constInt(24), f.constInt64(LLONG_MIN + 7), tag});
    // An index from a register
    IrOp index = f.inst(IrCmd::LOAD_INT, {F::vmReg(2)});
    f.inst(IrCmd::STORE_INT, {F::vmReg(3), f.inst(IrCmd::BUFFER_READI8, {buffer, f.constInt(0), tag})});
    f.inst(IrCmd::STORE_INT, {F::vmReg(4), f.inst(IrCmd::BUFFER_READU8, {buffer, f.constInt(0), tag})});
    f.inst(IrCmd::STORE_INT, {F::vmReg(5), f.inst(IrCmd::BUFFER_READI16, {buffer, f.constInt(2), tag})});
    f.inst(IrCmd::STORE_INT, {F::vmReg(6), f.inst(IrCmd::BUFFER_READU16, {buffer, f.constInt(2), tag})});
    f.inst(IrCmd::STORE_INT, {F::vmReg(7), f.inst(IrCmd::BUFFER_READI32, {buffer, index, tag})});
    // The float and double read back are written again after the others
    f.inst(IrCmd::BUFFER_WRITEF32, {buffer, f.constInt(32), f.inst(IrCmd::BUFFER_READF32, {buffer, f.constInt(8), tag}), tag});
    f.inst(IrCmd::BUFFER_WRITEF64, {buffer, f.constInt(40), f.inst(IrCmd::BUFFER_READF64, {buffer, f.constInt(16), tag}), tag});
    f.inst(IrCmd::STORE_INT64, {F::vmReg(10), f.inst(IrCmd::BUFFER_READI64, {buffer, f.constInt(24), tag})});
    const Label& entry = this->add(f);
    this->h.place();

    lua_settop(this->h.L, 1);
    lua_newbuffer(this->h.L, 48);
    for (int i = 2; i <= 10; i++)
        lua_pushnumber(this->h.L, 0);
    int four = 4;
    memcpy(&this->slot(2)->value, &four, sizeof(four));
    ASSERT_EQ(this->h.enter(this->proto, entry), 0u);

    const uint8_t* data = reinterpret_cast<const uint8_t*>(bufvalue(this->slot(1))->data);
    // The byte written is the value's low 8 bits
    EXPECT_EQ(data[0], 0xff);
    EXPECT_EQ(data[1], 0);
    EXPECT_EQ(int32_t(this->payload(3)), -1);
    EXPECT_EQ(int32_t(this->payload(4)), 0xff);
    EXPECT_EQ(int32_t(this->payload(5)), -2);
    EXPECT_EQ(int32_t(this->payload(6)), 0xfffe);
    EXPECT_EQ(int32_t(this->payload(7)), -123456);
    float single;
    double number;
    memcpy(&single, data + 32, sizeof(single));
    memcpy(&number, data + 40, sizeof(number));
    EXPECT_EQ(single, 1.5f);
    EXPECT_EQ(number, -0.1);
    EXPECT_EQ((long long)this->payload(10), LLONG_MIN + 7);
}

TYPED_TEST(VmCallExec, MathCallsThroughTheCLibrary)
{
    // R3 = ldexp(R1, int R2) and ldexp(R1, -3) in R4
    auto& f = this->function();
    IrOp x = f.inst(IrCmd::LOAD_DOUBLE, {F::vmReg(1)});
    IrOp e = f.inst(IrCmd::LOAD_INT, {F::vmReg(2)});
    f.inst(IrCmd::STORE_DOUBLE, {F::vmReg(3), f.inst(IrCmd::INVOKE_LIBM, {f.constUint(VBF_MATH_LDEXP), x, e})});
    f.inst(IrCmd::STORE_DOUBLE, {F::vmReg(4), f.inst(IrCmd::INVOKE_LIBM, {f.constUint(VBF_MATH_LDEXP), x, f.constInt(-3)})});
    const Label& ldexpEntry = this->add(f);

    // R3 = atan2(R1, exp(R2)): the second argument is the result of the first call
    auto& g = this->function();
    IrOp y = g.inst(IrCmd::LOAD_DOUBLE, {F::vmReg(1)});
    IrOp z = g.inst(IrCmd::INVOKE_LIBM, {g.constUint(VBF_MATH_EXP), g.inst(IrCmd::LOAD_DOUBLE, {F::vmReg(2)})});
    g.inst(IrCmd::STORE_DOUBLE, {F::vmReg(3), g.inst(IrCmd::INVOKE_LIBM, {g.constUint(VBF_MATH_ATAN2), y, z})});
    g.inst(IrCmd::STORE_DOUBLE, {F::vmReg(4), g.inst(IrCmd::INVOKE_LIBM, {g.constUint(kLibmLog2), y})});
    const Label& atanEntry = this->add(g);
    this->h.place();

    double value = 3.0;
    int exponent = 5;
    this->run(ldexpEntry, 0, 0);
    memcpy(&this->slot(1)->value, &value, sizeof(value));
    memcpy(&this->slot(2)->value, &exponent, sizeof(exponent));
    ASSERT_EQ(this->h.enter(this->proto, ldexpEntry), 0u);
    EXPECT_EQ(nvalue(this->slot(3)), ldexp(3.0, 5));
    EXPECT_EQ(nvalue(this->slot(4)), ldexp(3.0, -3));

    double second = -2.0;
    memcpy(&this->slot(2)->value, &second, sizeof(second));
    ASSERT_EQ(this->h.enter(this->proto, atanEntry), 0u);
    EXPECT_EQ(nvalue(this->slot(3)), atan2(3.0, exp(-2.0)));
    EXPECT_EQ(nvalue(this->slot(4)), log2(3.0));
}

struct ReturnCase
{
    const char* title;
    bool vararg;
    int count;
    int top; // for a count of -1: the values up to R1 + top
    int results;
};

// f's native code returns R1 onwards: f(1, 2, 3, 4, 5) returns from 2 on
TYPED_TEST(VmCallExec, ReturnsOfEachCount)
{
    const ReturnCase cases[] = {
        {"no values", false, 0, 0, 0},
        {"one value", false, 1, 0, 1},
        {"one value from a vararg function", true, 1, 0, 1},
        {"three values", false, 3, 0, 3},
        {"four values", false, 4, 0, 4},
        {"up to the top", false, -1, 2, 2},
        {"up to the top, none", false, -1, 0, 0},
        {"up to the top from a vararg function", true, -1, 3, 3},
    };

    std::vector<const Label*> entries;
    for (const ReturnCase& c : cases)
    {
        auto& f = this->function();
        f.function.variadic = c.vararg;
        if (c.count == -1)
            f.inst(IrCmd::ADJUST_STACK_TO_REG, {F::vmReg(1), f.constInt(c.top)});
        f.inst(IrCmd::RETURN, {F::vmReg(1), f.constInt(c.count)});
        entries.push_back(&this->add(f));
    }
    this->h.place();

    for (size_t i = 0; i < std::size(cases); i++)
    {
        SCOPED_TRACE(cases[i].title);
        Proto* main = this->h.load(cases[i].vararg ? "local function f(a, b, c, d, e, ...) return 0 end\nreturn f"
                                             : "local function f(a, b, c, d, e) return 0 end\nreturn f");
        this->h.attach(main->p[0], *entries[i]);
        ASSERT_EQ(lua_pcall(this->h.L, 0, 1, 0), 0) << lua_tostring(this->h.L, -1);
        int base = lua_gettop(this->h.L);
        for (int v = 1; v <= 5; v++)
            lua_pushnumber(this->h.L, v);
        // Five results wanted: the missing ones are nil
        ASSERT_EQ(lua_pcall(this->h.L, 5, 5, 0), 0) << lua_tostring(this->h.L, -1);
        for (int r = 0; r < 5; r++)
        {
            if (r < cases[i].results)
                EXPECT_EQ(lua_tonumber(this->h.L, base + r), 2 + r) << r;
            else
                EXPECT_TRUE(lua_isnil(this->h.L, base + r)) << r;
        }
        lua_settop(this->h.L, base - 1);
    }
}

// g(fn, a) calls fn(a) from native code and returns its result; after a Lua callee the interpreter
// comes back into g's code at the return
TYPED_TEST(VmCallExec, CallsOfCAndLuaFunctions)
{
    Proto* main = this->h.load("local function g(fn, a) local x = fn(a) return x end\nlocal function twice(v) return v * 2 end\n"
                         "return g(math.abs, -3), g(twice, 4)");
    auto& f = this->function();
    f.onBlockEnd = nullptr;
    IrOp after = f.block(IrBlockKind::Internal);
    f.inst(IrCmd::SET_SAVEDPC, {f.constUint(3)});
    f.inst(IrCmd::STORE_TVALUE, {F::vmReg(2), f.inst(IrCmd::LOAD_TVALUE, {F::vmReg(0)})});
    f.inst(IrCmd::STORE_TVALUE, {F::vmReg(3), f.inst(IrCmd::LOAD_TVALUE, {F::vmReg(1)})});
    f.inst(IrCmd::CALL, {F::vmReg(2), f.constInt(1), f.constInt(1)});
    f.begin(after);
    f.inst(IrCmd::RETURN, {F::vmReg(2), f.constInt(1)});
    const Label& entry = this->add(f);
    this->h.place();
    this->h.attach(main->p[0], entry, {{3, &f.function.blocks[after.index].label}});

    ASSERT_EQ(lua_pcall(this->h.L, 0, 2, 0), 0) << lua_tostring(this->h.L, -1);
    EXPECT_EQ(lua_tonumber(this->h.L, -2), 3);
    EXPECT_EQ(lua_tonumber(this->h.L, -1), 8);
    // The C function finished inside the call; the Lua one left native code with 1, to come back
    EXPECT_EQ(this->h.gateResults, (std::vector<uint64_t>{1, 1, 1}));
}

TYPED_TEST(VmCallExec, CoverageSaturates)
{
    auto& f = this->function();
    f.inst(IrCmd::COVERAGE, {f.constUint(0)});
    const Label& entry = this->add(f);
    this->h.place();

    // The count is the word's upper 24 bits
    for (uint32_t count : {0u, 1u, 0x7ffffeu, 0x7fffffu})
    {
        uint32_t word = this->proto->code[0];
        this->proto->code[0] = (word & 0xff) | (count << 8);
        this->run(entry, 0);
        EXPECT_EQ(this->proto->code[0] >> 8, count == 0x7fffffu ? count : count + 1);
        EXPECT_EQ(this->proto->code[0] & 0xff, word & 0xff);
        this->proto->code[0] = word;
    }
}

// R1 the generator, R2 the table, R3 the iteration index; the loop body stores 1 to R10, the exit 0
TYPED_TEST(VmCallExec, GenericForOverATable)
{
    std::vector<const Label*> entries;
    for (int vars : {2, 4})
    {
        auto& f = this->function();
        IrOp body = f.block(IrBlockKind::Internal);
        IrOp exit = f.block(IrBlockKind::Internal);
        f.inst(IrCmd::FORGLOOP, {F::vmReg(1), f.constInt(vars), body, exit});
        f.begin(body);
        f.inst(IrCmd::STORE_INT, {F::vmReg(10), f.constInt(1)});
        f.begin(exit);
        f.inst(IrCmd::STORE_INT, {F::vmReg(10), f.constInt(0)});
        entries.push_back(&this->add(f));
    }
    this->h.place();

    for (int vars : {2, 4})
    {
        SCOPED_TRACE(vars);
        for (int elements : {0, 2})
        {
            lua_settop(this->h.L, 1);
            lua_pushnil(this->h.L);
            lua_createtable(this->h.L, elements, 0);
            for (int i = 1; i <= elements; i++)
            {
                lua_pushnumber(this->h.L, i * 10);
                lua_rawseti(this->h.L, -2, i);
            }
            for (int i = 3; i <= 10; i++)
                lua_pushnumber(this->h.L, 7);
            int start = 1;
            memcpy(&this->slot(3)->value, &start, sizeof(start));
            ASSERT_EQ(this->h.enter(this->proto, *entries[vars / 2 - 1]), 0u);

            // From index 1, the second element
            EXPECT_EQ(uint32_t(this->payload(10)), elements ? 1u : 0u);
            if (elements)
            {
                EXPECT_EQ(nvalue(this->slot(4)), 2);
                EXPECT_EQ(nvalue(this->slot(5)), 20);
            }
            // The further variables start as nil, before the iterator runs
            EXPECT_EQ(this->slot(6)->tt, vars == 4 ? LUA_TNIL : LUA_TNUMBER);
            EXPECT_EQ(this->slot(7)->tt, vars == 4 ? LUA_TNIL : LUA_TNUMBER);
            EXPECT_EQ(this->slot(8)->tt, LUA_TNUMBER);
        }
    }
}

// math.max of R2 up to the stack top into R1; the count of results to R10
TYPED_TEST(VmCallExec, AFastCallOfTheArgumentsUpToTheTop)
{
    auto& f = this->function();
    f.inst(IrCmd::ADJUST_STACK_TO_REG, {F::vmReg(5), f.constInt(0)});
    IrOp count = f.inst(IrCmd::INVOKE_FASTCALL,
        {f.constUint(VBF_MATH_MAX), F::vmReg(1), F::vmReg(2), F::vmReg(3), {IrOpKind::Undef, 0}, f.constInt(-1), f.constInt(1)});
    f.inst(IrCmd::STORE_INT, {F::vmReg(10), count});
    const Label& entry = this->add(f);
    this->h.place();

    lua_settop(this->h.L, 1);
    for (double v : {0.0, 4.0, 9.5, -2.0})
        lua_pushnumber(this->h.L, v);
    for (int i = 5; i <= 10; i++)
        lua_pushnil(this->h.L);
    ASSERT_EQ(this->h.enter(this->proto, entry), 0u);
    EXPECT_EQ(int(this->payload(10)), 1);
    EXPECT_EQ(nvalue(this->slot(1)), 9.5);
}

// R0 := the import of math.abs through its cache in the function's constants
TYPED_TEST(VmCallExec, CachedImportsFilledAndEmpty)
{
    Proto* main = this->h.load("local function f() return math.abs end\nreturn f");
    Proto* f = main->p[0];
    ASSERT_EQ(INSN_OP(f->code[0]), VOP_GETIMPORT);
    int k = INSN_D(f->code[0]);

    auto& g = this->function();
    IrConst import{IrConstKind::Import, {}};
    import.valueUint = f->code[1];
    g.inst(IrCmd::GET_CACHED_IMPORT, {F::vmReg(0), F::vmConst(uint32_t(k)), g.addConst(import), g.constUint(0)});
    g.inst(IrCmd::RETURN, {F::vmReg(0), g.constInt(1)});
    const Label& entry = this->add(g);
    this->h.place();
    this->h.attach(f, entry);
    ASSERT_EQ(lua_pcall(this->h.L, 0, 1, 0), 0);

    // Empty, the VM resolves the import; filled, the cache is copied even where it is stale
    lua_getglobal(this->h.L, "math");
    lua_getfield(this->h.L, -1, "abs");
    lua_getfield(this->h.L, -2, "floor");
    ASSERT_EQ(f->k[k].tt, LUA_TNIL);
    for (bool filled : {false, true})
    {
        SCOPED_TRACE(filled ? "filled" : "empty");
        if (filled)
            setobj(&f->k[k], this->h.L->top - 1);
        lua_pushvalue(this->h.L, -4);
        ASSERT_EQ(lua_pcall(this->h.L, 0, 1, 0), 0) << lua_tostring(this->h.L, -1);
        EXPECT_TRUE(lua_rawequal(this->h.L, -1, filled ? -2 : -3));
        lua_pop(this->h.L, 1);
    }
}

// A value whose VM location R3 waits for its store lives across the collector step, a barrier and
// the closing of upvalues, whose calls are made on one path only, then across a call made on every
// path: whichever path ran, the value and its location hold it afterwards.
TYPED_TEST(VmCallExec, AValueWithALazyLocationSurvivesCallsMadeOnOnePath)
{
    auto& f = this->function();
    // Computed, so that no load gives it a location of its own
    IrOp value = f.inst(IrCmd::ADD_INT, {f.inst(IrCmd::LOAD_INT, {F::vmReg(7)}), f.constInt(1)});
    IrOp table = f.inst(IrCmd::LOAD_POINTER, {F::vmReg(1)});
    f.inst(IrCmd::CHECK_GC);
    f.inst(IrCmd::BARRIER_TABLE_BACK, {table});
    f.inst(IrCmd::CLOSE_UPVALS, {F::vmReg(8)});
    f.inst(IrCmd::GET_TYPEOF, {F::vmReg(1)});
    f.inst(IrCmd::STORE_INT, {F::vmReg(9), value});
    f.function.recordRestoreLocation(value.index, {F::vmReg(3), uint8_t(IrValueKind::Int), uint8_t(IrCmd::NOP), /* lazy */ true});
    const Label& entry = this->add(f);
    this->h.place();

    size_t threshold = this->h.L->global->GCthreshold;
    for (bool step : {true, false})
    {
        SCOPED_TRACE(step ? "collector step" : "no step");
        lua_settop(this->h.L, 1);
        lua_newtable(this->h.L);
        for (int i = 2; i <= 9; i++)
            lua_pushnumber(this->h.L, 0);
        int number = 42;
        memcpy(&this->slot(7)->value, &number, sizeof(number));
        this->h.L->global->GCthreshold = step ? 0 : SIZE_MAX;
        ASSERT_EQ(this->h.enter(this->proto, entry), 0u);
        this->h.L->global->GCthreshold = threshold;

        EXPECT_EQ(int(this->payload(9)), 43);
        EXPECT_EQ(int(this->payload(3)), 43);
    }
}

} // namespace
