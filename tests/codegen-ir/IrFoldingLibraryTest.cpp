// Folding a command that stands for a library function gives what that function returns in
// the interpreter, over a grid of edge inputs: 32-bit bit operations against bit32, 64-bit
// integer commands against the integer library, MIN_NUM and MAX_NUM against math.min and
// math.max (whose translation folds each later argument in as the first operand).
#include "../common/ScopedFlag.h"

#include "Vorn/IrAnalysis.h"
#include "Vorn/IrBuilder.h"
#include "Vorn/IrFolding.h"

#include "lualib.h"

#include <gtest/gtest.h>

#include <math.h>
#include <string.h>

#include <limits>
#include <optional>
#include <vector>

// Declares the flag that Library below turns on, which it does before opening the Lua libraries.
VORN_FASTFLAG(VornIntegerLibrary)

namespace Vorn
{
namespace CodeGen
{
namespace
{

// Selects three things at once: the kind of constant given to the command, the type of the
// argument pushed for the library, and the input grid.
enum class Width
{
    Uint32,
    Int64,
    Double,
};

// The folded value of cmd(a, b) (b absent for unary commands), or nothing when it stays.
std::optional<IrConst> fold(IrCmd cmd, Width width, double a, double b, bool unary)
{
    HostIrHooks hooks;
    IrBuilder build(hooks);
    IrOp entry = build.block(IrBlockKind::Internal);
    build.beginBlock(entry);
    auto constant = [&](double v) {
        switch (width)
        {
        case Width::Uint32:
            // The detour through int64_t keeps the conversion defined for the upper half of the
            // unsigned range: 4294967295.0 becomes the bit pattern 0xffffffff and so the int
            // constant -1.
            return build.constInt(int32_t(uint32_t(int64_t(v))));
        case Width::Int64:
            return build.constInt64((long long)v);
        case Width::Double:
            return build.constDouble(v);
        }
        return IrOp();
    };
    IrOp inst = unary ? build.inst(cmd, constant(a)) : build.inst(cmd, constant(a), constant(b));
    // The store gives the instruction a user, so its use count is not zero when folding starts.
    build.inst(IrCmd::STORE_TVALUE, build.vmReg(0), inst);
    build.inst(IrCmd::RETURN, build.vmReg(0), build.constInt(1));
    updateUseCounts(build.function);
    // Folding rewrites the instruction in place, which is why the result is read back below
    // through the same index.
    foldConstants(build, build.function, build.function.blocks[entry.index], inst.index);

    const IrInst& result = build.function.instructions[inst.index];
    // Only a substitution by a constant counts as folded; a command that kept its form gives
    // nothing, and the caller skips it.
    if (result.cmd != IrCmd::SUBSTITUTE || result.ops[0].kind != IrOpKind::Constant)
        return std::nullopt;
    return build.function.constOp(result.ops[0]);
}

// Ties one command to the library function it must agree with. For a unary pair the second operand
// is neither built nor pushed.
struct Pair
{
    IrCmd cmd;
    const char* library; // "lib.function"
    Width width;
    bool unary;
    bool swapped; // the library's first argument is the command's second operand
};

// The minimum and maximum are swapped: MIN_NUM(NaN, 1) is checked against math.min(1, NaN), and
// both have to give 1. With the arguments in command order, the NaN and signed zero inputs would
// compare different calculations.
const Pair kPairs[] = {
    {IrCmd::BITAND_UINT, "bit32.band", Width::Uint32, false, false},
    {IrCmd::BITOR_UINT, "bit32.bor", Width::Uint32, false, false},
    {IrCmd::BITXOR_UINT, "bit32.bxor", Width::Uint32, false, false},
    {IrCmd::BITNOT_UINT, "bit32.bnot", Width::Uint32, true, false},
    {IrCmd::BITLSHIFT_UINT, "bit32.lshift", Width::Uint32, false, false},
    {IrCmd::BITRSHIFT_UINT, "bit32.rshift", Width::Uint32, false, false},
    {IrCmd::BITARSHIFT_UINT, "bit32.arshift", Width::Uint32, false, false},
    {IrCmd::BITLROTATE_UINT, "bit32.lrotate", Width::Uint32, false, false},
    {IrCmd::BITRROTATE_UINT, "bit32.rrotate", Width::Uint32, false, false},
    {IrCmd::BITCOUNTLZ_UINT, "bit32.countlz", Width::Uint32, true, false},
    {IrCmd::BITCOUNTRZ_UINT, "bit32.countrz", Width::Uint32, true, false},
    {IrCmd::ADD_INT64, "integer.add", Width::Int64, false, false},
    {IrCmd::SUB_INT64, "integer.sub", Width::Int64, false, false},
    {IrCmd::MUL_INT64, "integer.mul", Width::Int64, false, false},
    {IrCmd::DIV_INT64, "integer.div", Width::Int64, false, false},
    {IrCmd::IDIV_INT64, "integer.idiv", Width::Int64, false, false},
    {IrCmd::REM_INT64, "integer.rem", Width::Int64, false, false},
    {IrCmd::MOD_INT64, "integer.mod", Width::Int64, false, false},
    {IrCmd::UDIV_INT64, "integer.udiv", Width::Int64, false, false},
    {IrCmd::UREM_INT64, "integer.urem", Width::Int64, false, false},
    {IrCmd::BITAND_INT64, "integer.band", Width::Int64, false, false},
    {IrCmd::BITOR_INT64, "integer.bor", Width::Int64, false, false},
    {IrCmd::BITXOR_INT64, "integer.bxor", Width::Int64, false, false},
    {IrCmd::BITNOT_INT64, "integer.bnot", Width::Int64, true, false},
    {IrCmd::BITLSHIFT_INT64, "integer.lshift", Width::Int64, false, false},
    {IrCmd::BITRSHIFT_INT64, "integer.rshift", Width::Int64, false, false},
    {IrCmd::BITARSHIFT_INT64, "integer.arshift", Width::Int64, false, false},
    {IrCmd::BITLROTATE_INT64, "integer.lrotate", Width::Int64, false, false},
    {IrCmd::BITRROTATE_INT64, "integer.rrotate", Width::Int64, false, false},
    {IrCmd::BITCOUNTLZ_INT64, "integer.countlz", Width::Int64, true, false},
    {IrCmd::BITCOUNTRZ_INT64, "integer.countrz", Width::Int64, true, false},
    {IrCmd::BYTESWAP_INT64, "integer.bswap", Width::Int64, true, false},
    {IrCmd::MIN_NUM, "math.min", Width::Double, false, true},
    {IrCmd::MAX_NUM, "math.max", Width::Double, false, true},
};

// Owns one Lua state that serves the whole table of pairs, so each call must leave the stack as it
// found it.
struct Library
{
    lua_State* L;
    // Members are initialized before the constructor body runs, so the flag is already on when
    // luaL_openlibs is called. The destructor body closes the state before this member is
    // destroyed.
    Vorn::ScopedFlag<bool> integers{FFlag::VornIntegerLibrary, true};

    Library()
        : L(luaL_newstate())
    {
        luaL_openlibs(L);
    }

    ~Library()
    {
        lua_close(L);
    }

    void push(Width width, double v)
    {
        // Numbers for 32-bit functions are pushed in unsigned form: where the command gets -1, the
        // library gets 4294967295.
        if (width == Width::Int64)
            lua_pushinteger64(L, (long long)v);
        else
            lua_pushnumber(L, width == Width::Uint32 ? double(int64_t(v)) : v);
    }

    // The library's result, or nothing when it raises an error.
    std::optional<IrConst> call(const Pair& pair, double a, double b)
    {
        // The path is split at the dot, so "bit32.band" looks up the global table bit32 and then
        // its field band.
        std::string path = pair.library;
        size_t dot = path.find('.');
        lua_getfield(L, LUA_GLOBALSINDEX, path.substr(0, dot).c_str());
        lua_getfield(L, -1, path.substr(dot + 1).c_str());
        // Drops the library table from under the function; otherwise one table would stay on the
        // stack after each call.
        lua_remove(L, -2);
        push(pair.width, pair.swapped && !pair.unary ? b : a);
        if (!pair.unary)
            push(pair.width, pair.swapped ? a : b);
        // A failed call leaves its error message in place of a result, and that has to be popped
        // too.
        if (lua_pcall(L, pair.unary ? 1 : 2, 1, 0) != 0)
        {
            lua_pop(L, 1);
            return std::nullopt;
        }

        // The type of the returned value decides the kind, so 64-bit integers never pass through a
        // double and keep their low bits.
        IrConst result{IrConstKind::Double, {}};
        if (lua_type(L, -1) == LUA_TINTEGER)
        {
            result.kind = IrConstKind::Int64;
            result.valueInt64 = lua_tointeger64(L, -1, nullptr);
        }
        else
            result.valueDouble = lua_tonumberx(L, -1, nullptr);
        lua_pop(L, 1);
        return result;
    }
};

// The folded constant as the number the library would give: 32-bit results are unsigned there.
double asNumber(const IrConst& c, Width width)
{
    // A folded 32-bit result of -1 stands for 4294967295 in the library. For other widths, such as
    // the int that a 64-bit bit count folds to, the sign is kept.
    if (c.kind == IrConstKind::Int)
        return width == Width::Uint32 ? double(uint32_t(c.valueInt)) : double(c.valueInt);
    return c.valueDouble;
}

bool sameBits(double a, double b)
{
    // NaN matches NaN whatever its payload. Other values are compared by their bytes, since ==
    // would accept 0.0 for -0.0.
    if (a != a || b != b)
        return a != a && b != b;
    return memcmp(&a, &b, sizeof(a)) == 0;
}

TEST(IrFoldingLibrary, FoldedCommandsAgreeWithTheLibraryFunctions)
{
    const double kInf = std::numeric_limits<double>::infinity();
    const std::vector<double> bitGrid = {0, 1, 5, 31, 32, 33, 255, 2147483647.0, 2147483648.0, 4294967295.0, 0x12345678};
    // the translation shifts by a count below 32 only; rotation counts wrap in both
    const std::vector<double> countGrid = {0, 1, 7, 31};
    // Pairs zero divisors, the minimum divided by -1, and negative or too large shift counts.
    // 9.2e18 lies just below 2^63, so the cast to long long stays in range.
    const std::vector<double> int64Grid = {0, 1, -1, 7, -7, 2, -2, 63, 64, 9.2e18, -9.2e18, -9223372036854775808.0};
    const std::vector<double> doubleGrid = {0.0, -0.0, 1, -1, 2.5, kInf, -kInf, std::numeric_limits<double>::quiet_NaN()};

    Library lib;
    size_t compared = 0;
    for (const Pair& pair : kPairs)
    {
        SCOPED_TRACE(pair.library);
        const std::vector<double>& left = pair.width == Width::Uint32 ? bitGrid : pair.width == Width::Int64 ? int64Grid : doubleGrid;
        bool shift = strstr(pair.library, "shift") || strstr(pair.library, "rotate");
        // Only 32-bit shifts and rotations use the short count grid; the 64-bit ones take all of
        // int64Grid as counts.
        const std::vector<double>& right = shift && pair.width == Width::Uint32 ? countGrid : left;
        // A unary command goes through the inner loop once, with a dummy 0 for b.
        for (double a : left)
            for (double b : pair.unary ? std::vector<double>{0} : right)
            {
                SCOPED_TRACE(std::to_string(a) + ", " + std::to_string(b));
                std::optional<IrConst> folded = fold(pair.cmd, pair.width, a, b, pair.unary);
                std::optional<IrConst> expected = lib.call(pair, a, b);
                // a command left unfolded runs at run time; an error of the library is fine then
                if (!folded)
                    continue;
                // An error in the library must remain an error at run time, so folding such inputs
                // to a constant is a failure. The assertion ends the whole test.
                ASSERT_TRUE(expected.has_value()) << "folded where the library raises";
                // A 64-bit bit count may fold to a plain int while the library returns a 64-bit
                // integer, so the value is taken from whichever field the folded kind uses.
                if (expected->kind == IrConstKind::Int64)
                    EXPECT_EQ(folded->kind == IrConstKind::Int64 ? folded->valueInt64 : folded->valueInt, expected->valueInt64);
                else
                    EXPECT_TRUE(sameBits(asNumber(*folded, pair.width), expected->valueDouble))
                        << asNumber(*folded, pair.width) << " against " << expected->valueDouble;
                compared++;
            }
    }
    // Unfolded inputs are skipped silently, so without this bound a fold that did nothing would
    // pass. The grids offer 3240 combinations in total.
    EXPECT_GT(compared, 1000u);
}

} // namespace
} // namespace CodeGen
} // namespace Vorn
