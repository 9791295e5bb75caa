// A buffer read answered by the write before it must give what the VM's buffer library gives
// for the same write and read: each pair of widths over a grid of values, the pass's constant
// against the library run through the C API on a real state.
#include "ConstPropFixture.h"

#include "lua.h"
#include "lualib.h"

#include <gtest/gtest.h>

#include <math.h>

#include <optional>
#include <string>

namespace Vorn
{
namespace CodeGen
{
namespace
{

// Each row of kWidthPairs is taken down two paths. passReadBack builds a one-block function that
// writes and reads at offset 0, runs the pass and inspects what the last store was left with,
// while VmState::readBack makes the matching library calls on a real buffer. The test compares the
// two doubles for every value in the row's grid. One VM state serves the whole run, so readBack
// must leave its stack as it found it.
struct WidthPair
{
    IrCmd write, read;
    const char *writeName, *readName;
};

const WidthPair kWidthPairs[] = {
    {IrCmd::BUFFER_WRITEI8, IrCmd::BUFFER_READI8, "writei8", "readi8"},
    {IrCmd::BUFFER_WRITEI8, IrCmd::BUFFER_READU8, "writei8", "readu8"},
    {IrCmd::BUFFER_WRITEI16, IrCmd::BUFFER_READI16, "writei16", "readi16"},
    {IrCmd::BUFFER_WRITEI16, IrCmd::BUFFER_READU16, "writei16", "readu16"},
    {IrCmd::BUFFER_WRITEI32, IrCmd::BUFFER_READI32, "writei32", "readi32"},
    {IrCmd::BUFFER_WRITEF32, IrCmd::BUFFER_READF32, "writef32", "readf32"},
    {IrCmd::BUFFER_WRITEF64, IrCmd::BUFFER_READF64, "writef64", "readf64"},
};

bool writesDouble(IrCmd write)
{
    return write == IrCmd::BUFFER_WRITEF32 || write == IrCmd::BUFFER_WRITEF64;
}

// The number the pass stores for the read, or nothing when the read was not answered.
std::optional<double> passReadBack(const WidthPair& pair, double value)
{
    ConstPropFixture f;
    IrBuilder& b = f.build;
    b.beginBlock(b.block(IrBlockKind::Internal));
    IrOp buffer = b.inst(IrCmd::LOAD_POINTER, b.vmReg(0));
    IrOp tag = b.constTag(LUA_TBUFFER);
    // The cast to int is defined because kIntegers stays within 32 bits. Narrowing is left to the
    // write and read: 200 through writei8 comes back as -56 from readi8 but 200 from readu8.
    IrOp written = writesDouble(pair.write) ? b.constDouble(value) : b.constInt(int(value));
    b.inst(pair.write, buffer, b.constInt(0), written, tag);
    IrOp read = b.inst(pair.read, buffer, b.constInt(0), tag);
    IrOp store = b.inst(writesDouble(pair.write) ? IrCmd::STORE_DOUBLE : IrCmd::STORE_INT, b.vmReg(1), read);
    b.inst(IrCmd::RETURN, b.vmReg(1), b.constInt(1));
    f.runPass();

    // Operand 0 is the target register and operand 1 the stored value; if that is still an
    // instruction, the read was not folded.
    IrOp result = f.function.instOp(store).ops[1];
    if (result.kind != IrOpKind::Constant)
        return std::nullopt;
    const IrConst& constant = f.function.constOp(result);
    return constant.kind == IrConstKind::Double ? constant.valueDouble : double(constant.valueInt);
}

struct VmState
{
    lua_State* L = luaL_newstate();

    VmState()
    {
        luaL_openlibs(L);
    }

    ~VmState()
    {
        lua_close(L);
    }

    void callBufferFunction(const char* name, int args, int results)
    {
        lua_getglobal(L, "buffer");
        lua_getfield(L, -1, name);
        lua_remove(L, -2);
        // The function is on top of its arguments here, but lua_call needs it below them. With
        // three arguments it moves to index -4.
        lua_insert(L, -1 - args);
        lua_call(L, args, results);
    }

    double readBack(const WidthPair& pair, double value)
    {
        lua_pushnumber(L, 8);
        callBufferFunction("create", 1, 1);
        int buffer = lua_gettop(L);

        lua_pushvalue(L, buffer);
        lua_pushnumber(L, 0);
        lua_pushnumber(L, value);
        callBufferFunction(pair.writeName, 3, 0);

        lua_pushvalue(L, buffer);
        lua_pushnumber(L, 0);
        callBufferFunction(pair.readName, 2, 1);
        double result = lua_tonumber(L, -1);
        // Drops the result and the buffer together, restoring the height on entry.
        lua_settop(L, buffer - 1);
        return result;
    }
};

const double kIntegers[] = {0, 1, -1, 44, 127, 128, 200, 255, 256, 300, -56, -128, -129, 32767, 32768, 40000, 65535, 65536, 70000, -32768, -32769,
    2147483647.0, -2147483648.0};
// For f32, 16777217 rounds to 16777216, 1e39 overflows to infinity and 1e-46 becomes zero. NaN
// would fail the equality check even when both sides agree.
const double kNumbers[] = {0.0, -0.0, 0.1, -2.5, 3.4028234663852886e38, 1e39, -1e39, 1e-40, 1e-46, 16777217.0, 1.0 / 3.0, INFINITY, -INFINITY};

TEST(ConstPropBuffer, ReadOfAWriteMatchesTheVm)
{
    VmState vm;
    for (const WidthPair& pair : kWidthPairs)
    {
        auto check = [&](double value) {
            SCOPED_TRACE(std::string(pair.writeName) + " then " + pair.readName + " of " + std::to_string(value));
            std::optional<double> folded = passReadBack(pair, value);
            // A failure returns from the lambda only, so later values still run.
            ASSERT_TRUE(folded) << "the read is answered by the write";
            double expected = vm.readBack(pair, value);
            // Zero and negative zero compare equal, so the sign needs its own check.
            EXPECT_EQ(signbit(*folded), signbit(expected));
            EXPECT_EQ(*folded, expected);
        };

        if (writesDouble(pair.write))
        {
            for (double value : kNumbers)
                check(value);
        }
        else
        {
            for (double value : kIntegers)
                check(value);
        }
    }
}

} // namespace
} // namespace CodeGen
} // namespace Vorn
