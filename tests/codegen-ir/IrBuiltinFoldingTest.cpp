// A builtin's whole translation, folded with its arguments known, gives what the library function
// returns in the interpreter, over a grid of edge inputs. Inputs whose IR leaves for the VM, or
// does not fold to a constant, are the interpreter's at run time and are passed over.
#include "Vorn/IrAnalysis.h"
#include "Vorn/IrBuilder.h"
#include "Vorn/IrFolding.h"
#include "Vorn/IrTranslateBuiltins.h"
#include "Vorn/IrUtils.h"

#include "lualib.h"
#include "lobject.h"

#include <gtest/gtest.h>

#include <math.h>
#include <string.h>

#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace Vorn
{
namespace CodeGen
{
namespace
{

// What the call stores into its result register: a number, or a boolean as 0 or 1.
struct CallResult
{
    bool boolean = false;
    double value = 0;
};

IrBlock& blockHolding(IrFunction& function, uint32_t index)
{
    for (IrBlock& block : function.blocks)
    {
        if (block.start != kNoIndex && block.start <= index && index <= block.finish)
            return block;
    }
    return function.blocks[0];
}

// The translation's result for number arguments in R1 onward (the generic fast call's layout), its
// loads of them replaced by the numbers and every instruction folded in order; nothing when it
// declines, leaves for the VM or the fallback, or keeps a value for run time.
std::optional<CallResult> foldTranslation(int bfid, const std::vector<double>& args)
{
    HostIrHooks hooks;
    IrBuilder build(hooks);
    IrFunction& function = build.function;
    build.beginBlock(build.block(IrBlockKind::Internal));
    IrOp fallback = build.fallbackBlock(0);

    int nparams = int(args.size());
    BuiltinTranslationResult translated =
        translateBuiltin(build, bfid, 0, 1, build.vmReg(2), build.vmReg(3), nparams, 1, fallback, 7);
    if (translated.kind == BuiltinTranslationKind::NotTranslated)
        return std::nullopt;
    build.inst(IrCmd::RETURN, build.vmReg(0), build.constInt(1));
    updateUseCounts(function);

    std::optional<CallResult> result;
    for (uint32_t i = 0; i < function.instructions.size(); i++)
    {
        applySubstitutions(function, function.instructions[i]);
        IrInst& inst = function.instructions[i];
        IrOp target = inst.ops.size() > 0 ? inst.ops[0] : IrOp();

        bool argumentLoad = (inst.cmd == IrCmd::LOAD_TAG || inst.cmd == IrCmd::LOAD_DOUBLE) && target.kind == IrOpKind::VmReg &&
                            target.index >= 1 && int(target.index) <= nparams;
        if (argumentLoad)
        {
            double value = args[target.index - 1];
            substitute(function, inst, inst.cmd == IrCmd::LOAD_TAG ? build.constTag(LUA_TNUMBER) : build.constDouble(value));
            continue;
        }

        foldConstants(build, function, blockHolding(function, i), i);
        IrInst& folded = function.instructions[i];

        if (folded.cmd == IrCmd::JUMP && (folded.ops[0].kind == IrOpKind::VmExit || folded.ops[0] == fallback))
            return std::nullopt;

        // A guard or a branch left standing is decided only at run time.
        bool undecided = strncmp(getCmdName(folded.cmd), "CHECK_", 6) == 0 ||
                         (isBlockTerminator(folded.cmd) && folded.cmd != IrCmd::JUMP && folded.cmd != IrCmd::RETURN);
        if (undecided)
            return std::nullopt;

        bool storesResult = (folded.cmd == IrCmd::STORE_DOUBLE || folded.cmd == IrCmd::STORE_INT) && folded.ops[0] == build.vmReg(0);
        if (storesResult)
        {
            if (folded.ops[1].kind != IrOpKind::Constant)
                return std::nullopt;
            const IrConst& value = function.constOp(folded.ops[1]);
            if (folded.cmd == IrCmd::STORE_INT)
                result = CallResult{true, double(value.valueInt != 0)};
            else
                result = CallResult{false, value.valueDouble};
        }
    }
    return result;
}

// The library function's result in the interpreter, or nothing when it raises an error.
std::optional<CallResult> callLibrary(lua_State* L, const char* library, const char* name, const std::vector<double>& args)
{
    lua_getfield(L, LUA_GLOBALSINDEX, library);
    lua_getfield(L, -1, name);
    lua_remove(L, -2);
    for (double arg : args)
        lua_pushnumber(L, arg);

    if (lua_pcall(L, int(args.size()), 1, 0) != 0)
    {
        lua_pop(L, 1);
        return std::nullopt;
    }

    CallResult result;
    result.boolean = lua_type(L, -1) == LUA_TBOOLEAN;
    result.value = result.boolean ? double(lua_toboolean(L, -1)) : lua_tonumberx(L, -1, nullptr);
    lua_pop(L, 1);
    return result;
}

bool sameResult(const CallResult& a, const CallResult& b)
{
    if (a.boolean != b.boolean)
        return false;
    if (a.value != a.value || b.value != b.value)
        return a.value != a.value && b.value != b.value;
    return memcmp(&a.value, &b.value, sizeof(double)) == 0;
}

// Every combination of grid values for count arguments.
void forEachArgumentList(const std::vector<double>& grid, int count, std::vector<double>& args, const std::function<void()>& visit)
{
    if (int(args.size()) == count)
        return visit();
    for (double value : grid)
    {
        args.push_back(value);
        forEachArgumentList(grid, count, args, visit);
        args.pop_back();
    }
}

TEST(IrBuiltinFolding, TranslationsAgreeWithTheLibraryFunctions)
{
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::vector<double> numbers = {0.0, -0.0, 1, -1, 0.5, -2.5, 3, 1e300, inf, -inf, nan};
    const std::vector<double> bits = {0, 1, -1, 3, 31, 32, 33, 2147483647.0, 2147483648.0, 4294967295.0, 4294967296.0, 0x12345678, 2.5};
    // Fields and widths where the sum of the two wraps in 32 bits, besides the ordinary ones.
    const std::vector<double> fields = {0, 1, 8, 31, 32, -1, 2147483647.0, -2147483648.0, 0xfff00fff};

    struct Case
    {
        int bfid;
        const char* library;
        const char* name;
        int nparams;
        const std::vector<double>& grid;
    } cases[] = {
        {VBF_MATH_ABS, "math", "abs", 1, numbers},
        {VBF_MATH_CEIL, "math", "ceil", 1, numbers},
        {VBF_MATH_FLOOR, "math", "floor", 1, numbers},
        {VBF_MATH_SQRT, "math", "sqrt", 1, numbers},
        {VBF_MATH_SIGN, "math", "sign", 1, numbers},
        {VBF_MATH_ROUND, "math", "round", 1, numbers},
        {VBF_MATH_DEG, "math", "deg", 1, numbers},
        {VBF_MATH_RAD, "math", "rad", 1, numbers},
        {VBF_MATH_MIN, "math", "min", 3, numbers},
        {VBF_MATH_MAX, "math", "max", 3, numbers},
        {VBF_MATH_CLAMP, "math", "clamp", 3, numbers},
        {VBF_MATH_LERP, "math", "lerp", 3, numbers},
        {VBF_MATH_ISNAN, "math", "isnan", 1, numbers},
        {VBF_BIT32_BAND, "bit32", "band", 3, bits},
        {VBF_BIT32_BOR, "bit32", "bor", 2, bits},
        {VBF_BIT32_BXOR, "bit32", "bxor", 2, bits},
        {VBF_BIT32_BTEST, "bit32", "btest", 2, bits},
        {VBF_BIT32_BNOT, "bit32", "bnot", 1, bits},
        {VBF_BIT32_LSHIFT, "bit32", "lshift", 2, bits},
        {VBF_BIT32_RSHIFT, "bit32", "rshift", 2, bits},
        {VBF_BIT32_ARSHIFT, "bit32", "arshift", 2, bits},
        {VBF_BIT32_LROTATE, "bit32", "lrotate", 2, bits},
        {VBF_BIT32_RROTATE, "bit32", "rrotate", 2, bits},
        {VBF_BIT32_COUNTLZ, "bit32", "countlz", 1, bits},
        {VBF_BIT32_COUNTRZ, "bit32", "countrz", 1, bits},
        {VBF_BIT32_BYTESWAP, "bit32", "byteswap", 1, bits},
        {VBF_BIT32_EXTRACT, "bit32", "extract", 2, fields},
        {VBF_BIT32_EXTRACT, "bit32", "extract", 3, fields},
        {VBF_BIT32_REPLACE, "bit32", "replace", 3, fields},
        {VBF_BIT32_REPLACE, "bit32", "replace", 4, fields},
    };

    lua_State* L = luaL_newstate();
    luaL_openlibs(L);

    size_t compared = 0;
    for (const Case& c : cases)
    {
        std::vector<double> args;
        forEachArgumentList(c.grid, c.nparams, args,
            [&]
            {
                std::optional<CallResult> folded = foldTranslation(c.bfid, args);
                if (!folded)
                    return;

                std::string call = std::string(c.library) + "." + c.name + "(";
                for (size_t i = 0; i < args.size(); i++)
                    call += std::to_string(args[i]) + (i + 1 < args.size() ? ", " : ")");

                std::optional<CallResult> expected = callLibrary(L, c.library, c.name, args);
                ASSERT_TRUE(expected.has_value()) << call << ": folded to " << folded->value << " where the library raises";
                EXPECT_TRUE(sameResult(*folded, *expected)) << call << ": folded to " << folded->value << ", the library gives "
                                                            << expected->value;
                compared++;
            });
    }

    lua_close(L);
    EXPECT_GT(compared, 5000u);
}

} // namespace
} // namespace CodeGen
} // namespace Vorn
