// A builtin's whole translation, folded with its arguments known, gives what the library function
// returns in the interpreter (math, bit32 and integer), over a grid of edge inputs. Inputs whose IR leaves for the VM, or
// does not fold to a constant, are the interpreter's at run time and are passed over.
#include "../common/ScopedFlag.h"

#include "Vorn/IrAnalysis.h"
#include "Vorn/IrBuilder.h"
#include "Vorn/IrFolding.h"
#include "Vorn/IrTranslateBuiltins.h"
#include "Vorn/IrUtils.h"

#include "lualib.h"
#include "lobject.h"

#include <gtest/gtest.h>

#include <limits.h>
#include <math.h>
#include <string.h>

#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

// Declares flags that are defined elsewhere. The test below turns both on, one for the library
// functions and one for their translation.
VORN_FASTFLAG(VornCodegenInteger3)
VORN_FASTFLAG(VornIntegerLibrary)

namespace Vorn
{
namespace CodeGen
{
namespace
{

// An argument or a result: a number, an integer, or a boolean (in integer, as 0 or 1).
struct Value
{
    // Says which field of Value holds the data; the other one stays 0.
    enum Kind
    {
        Number,
        Integer,
        Boolean,
    };

    Kind kind = Number;
    double number = 0;
    long long integer = 0;
};

Value number(double value)
{
    return {Value::Number, value, 0};
}

Value integer(long long value)
{
    return {Value::Integer, 0, value};
}

// Used for failure messages. The suffix keeps 1i apart from the number 1.000000. Numbers print
// with six decimals, so -0.0 still shows its sign but very small values look like zero.
std::string toString(const Value& value)
{
    switch (value.kind)
    {
    case Value::Number:
        return std::to_string(value.number);
    case Value::Integer:
        return std::to_string(value.integer) + "i";
    default:
        return value.integer ? "true" : "false";
    }
}

// Finds the block an instruction belongs to by testing each block's inclusive range, passing over
// blocks that have no instructions yet. If none matches, the first block is returned, so the
// function needs at least one.
IrBlock& blockHolding(IrFunction& function, uint32_t index)
{
    for (IrBlock& block : function.blocks)
    {
        if (block.start != kNoIndex && block.start <= index && index <= block.finish)
            return block;
    }
    return function.blocks[0];
}

// The translation's result for the arguments in R1 onward (the generic fast call's layout), its
// loads of them replaced by the numbers and every instruction folded in order; nothing when it
// declines, leaves for the VM or the fallback, or keeps a value for run time.
std::optional<Value> foldTranslation(int bfid, const std::vector<Value>& args)
{
    HostIrHooks hooks;
    IrBuilder build(hooks);
    IrFunction& function = build.function;
    build.beginBlock(build.block(IrBlockKind::Internal));
    // Never filled with code. It exists so that a translation has somewhere to jump when it gives
    // up, and a jump to it is recognised below.
    IrOp fallback = build.fallbackBlock(0);

    int nparams = int(args.size());
    // The result goes to R0 and the arguments sit in R1 and up, so the second and third are passed
    // as R2 and R3. One result is requested. The last argument is the pc.
    BuiltinTranslationResult translated = translateBuiltin(build, bfid, 0, 1, build.vmReg(2), build.vmReg(3), nparams, 1, fallback, 7);
    if (translated.kind == BuiltinTranslationKind::NotTranslated)
        return std::nullopt;
    // Closes the block and makes R0 the returned value.
    build.inst(IrCmd::RETURN, build.vmReg(0), build.constInt(1));
    updateUseCounts(function);

    // Stays empty if nothing is stored to R0; a later store replaces an earlier one.
    std::optional<Value> result;
    for (uint32_t i = 0; i < function.instructions.size(); i++)
    {
        // Replaces operands whose instructions were substituted earlier in this walk. Without it
        // the known arguments would never reach the instructions that use them, and going in order
        // makes a whole chain collapse in one pass.
        applySubstitutions(function, function.instructions[i]);
        IrInst& inst = function.instructions[i];
        IrOp target = inst.ops.size() > 0 ? inst.ops[0] : IrOp();

        // Matches loads from R1 to Rn only. With two arguments a load from R3 is left alone, as is
        // any load from the result register.
        bool argumentLoad = (inst.cmd == IrCmd::LOAD_TAG || inst.cmd == IrCmd::LOAD_DOUBLE || inst.cmd == IrCmd::LOAD_INT64) &&
            target.kind == IrOpKind::VmReg && target.index >= 1 && int(target.index) <= nparams;
        if (argumentLoad)
        {
            const Value& value = args[target.index - 1];
            IrOp known = build.constInt64(value.integer);
            // The tag tells a translation whether its argument has the expected type. The grids
            // hold only numbers and integers, so two tags are enough.
            if (inst.cmd == IrCmd::LOAD_TAG)
                known = build.constTag(value.kind == Value::Integer ? LUA_TINTEGER : LUA_TNUMBER);
            else if (inst.cmd == IrCmd::LOAD_DOUBLE)
                known = build.constDouble(value.number);
            substitute(function, inst, known);
            continue;
        }

        foldConstants(build, function, blockHolding(function, i), i);
        // Looked up again instead of reusing inst: folding is given the builder and may add
        // instructions, which can move the vector's elements.
        IrInst& folded = function.instructions[i];

        // A guard that fails for these arguments folds into a jump to its exit or to the fallback,
        // which means the interpreter would do the work.
        if (folded.cmd == IrCmd::JUMP && (folded.ops[0].kind == IrOpKind::VmExit || folded.ops[0] == fallback))
            return std::nullopt;

        // A guard or a branch left standing is decided only at run time.
        bool undecided = strncmp(getCmdName(folded.cmd), "CHECK_", 6) == 0 ||
            (isBlockTerminator(folded.cmd) && folded.cmd != IrCmd::JUMP && folded.cmd != IrCmd::RETURN);
        if (undecided)
            return std::nullopt;

        bool storesResult = (folded.cmd == IrCmd::STORE_DOUBLE || folded.cmd == IrCmd::STORE_INT || folded.cmd == IrCmd::STORE_INT64) &&
            folded.ops[0] == build.vmReg(0);
        if (storesResult)
        {
            // A store whose value isn't constant means that some step didn't fold, so there is
            // nothing to compare.
            if (folded.ops[1].kind != IrOpKind::Constant)
                return std::nullopt;
            const IrConst& value = function.constOp(folded.ops[1]);
            // STORE_INT to the result register is how comparisons and tests return a boolean, so
            // any nonzero value becomes 1 to match lua_toboolean.
            if (folded.cmd == IrCmd::STORE_INT)
                result = Value{Value::Boolean, 0, value.valueInt != 0};
            else if (folded.cmd == IrCmd::STORE_INT64)
                result = integer(value.valueInt64);
            else
                result = number(value.valueDouble);
        }
    }
    return result;
}

// The library function's result in the interpreter, or nothing when it raises an error.
std::optional<Value> callLibrary(lua_State* L, const char* library, const char* name, const std::vector<Value>& args)
{
    // Pushes the library table and then the function, and removes the table from below it, so the
    // function stands directly under its arguments as lua_pcall expects.
    lua_getfield(L, LUA_GLOBALSINDEX, library);
    lua_getfield(L, -1, name);
    lua_remove(L, -2);
    for (const Value& arg : args)
    {
        if (arg.kind == Value::Integer)
            lua_pushinteger64(L, arg.integer);
        else
            lua_pushnumber(L, arg.number);
    }

    if (lua_pcall(L, int(args.size()), 1, 0) != 0)
    {
        // Drops the error message. Both ways out leave the stack as they found it, which matters
        // because one state serves every call in the test.
        lua_pop(L, 1);
        return std::nullopt;
    }

    Value result;
    if (lua_type(L, -1) == LUA_TBOOLEAN)
        result = Value{Value::Boolean, 0, lua_toboolean(L, -1)};
    else if (lua_type(L, -1) == LUA_TINTEGER)
        result = integer(lua_tointeger64(L, -1, nullptr));
    else
        result = number(lua_tonumberx(L, -1, nullptr));
    lua_pop(L, 1);
    return result;
}

// Stricter than == in two ways: the kinds must match, so 1 and 1i differ, and numbers are compared
// by their bits, so 0.0 and -0.0 differ. NaN is the exception, as any NaN equals any other.
bool sameResult(const Value& a, const Value& b)
{
    if (a.kind != b.kind)
        return false;
    if (a.kind != Value::Number)
        return a.integer == b.integer;
    if (a.number != a.number || b.number != b.number)
        return a.number != a.number && b.number != b.number;
    // Reached only when neither value is NaN.
    return memcmp(&a.number, &b.number, sizeof(double)) == 0;
}

// Every combination of grid values for count arguments.
void forEachArgumentList(const std::vector<Value>& grid, int count, std::vector<Value>& args, const std::function<void()>& visit)
{
    // The list is complete, so the caller's function sees it through the shared args vector. There
    // are grid.size() to the power of count visits: 11 reals and three arguments give 1331, while
    // 9 fields and four arguments give 6561.
    if (int(args.size()) == count)
        return visit();
    for (const Value& value : grid)
    {
        args.push_back(value);
        forEachArgumentList(grid, count, args, visit);
        // Undoes the push so that the next value takes the same position, and leaves args as it
        // was on entry.
        args.pop_back();
    }
}

std::vector<Value> numbers(std::initializer_list<double> values)
{
    std::vector<Value> result;
    for (double value : values)
        result.push_back(number(value));
    return result;
}

std::vector<Value> integers(std::initializer_list<long long> values)
{
    std::vector<Value> result;
    for (long long value : values)
        result.push_back(integer(value));
    return result;
}

TEST(IrBuiltinFolding, TranslationsAgreeWithTheLibraryFunctions)
{
    // Both flags must be on before the libraries are opened and before any builtin is translated.
    ScopedFlag<bool> integerLibrary(FFlag::VornIntegerLibrary, true);
    ScopedFlag<bool> integerCode(FFlag::VornCodegenInteger3, true);

    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Has both zeros and both infinities, and values halfway between integers, where rounding
    // modes disagree.
    const std::vector<Value> reals = numbers({0.0, -0.0, 1, -1, 0.5, -2.5, 3, 1e300, inf, -inf, nan});
    // Takes in shift counts on both sides of 32, the edges of the signed and unsigned 32-bit
    // ranges, and 2.5, which isn't whole.
    const std::vector<Value> bits = numbers({0, 1, -1, 3, 31, 32, 33, 2147483647.0, 2147483648.0, 4294967295.0, 4294967296.0, 0x12345678, 2.5});
    // Fields and widths where the sum of the two wraps in 32 bits, besides the ordinary ones.
    const std::vector<Value> fields = numbers({0, 1, 8, 31, 32, -1, 2147483647.0, -2147483648.0, 0xfff00fff});
    // Includes zero divisors, LLONG_MIN with -1, whose quotient doesn't fit in 64 bits, and shift
    // counts around 64.
    const std::vector<Value> wholes = integers({0, 1, -1, 7, -7, 63, 64, 65, LLONG_MAX, LLONG_MIN, 0x123456789abcdef});
    // 9007199254740993.0 isn't representable and becomes 9007199254740992. The limit of a signed
    // 64-bit integer lies between 9.2e18 and 9.3e18, and -9223372036854775808.0 is exactly the
    // lower end.
    const std::vector<Value> toIntegers = numbers({0, -0.0, 1, -1, 0.5, 9007199254740993.0, 9.2e18, 9.3e18, -9223372036854775808.0, inf, nan});

    struct Case
    {
        int bfid;
        const char* library;
        const char* name;
        int nparams;
        // A reference to one of the vectors above, which must therefore be declared before the
        // table. Listing a builtin twice with another nparams, as for extract and replace, covers
        // its optional argument.
        const std::vector<Value>& grid;
    } cases[] = {
        {VBF_MATH_ABS, "math", "abs", 1, reals},
        {VBF_MATH_CEIL, "math", "ceil", 1, reals},
        {VBF_MATH_FLOOR, "math", "floor", 1, reals},
        {VBF_MATH_SQRT, "math", "sqrt", 1, reals},
        {VBF_MATH_SIGN, "math", "sign", 1, reals},
        {VBF_MATH_ROUND, "math", "round", 1, reals},
        {VBF_MATH_DEG, "math", "deg", 1, reals},
        {VBF_MATH_RAD, "math", "rad", 1, reals},
        {VBF_MATH_MIN, "math", "min", 3, reals},
        {VBF_MATH_MAX, "math", "max", 3, reals},
        {VBF_MATH_CLAMP, "math", "clamp", 3, reals},
        {VBF_MATH_LERP, "math", "lerp", 3, reals},
        {VBF_MATH_ISNAN, "math", "isnan", 1, reals},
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
        {VBF_INTEGER_CREATE, "integer", "create", 1, toIntegers},
        {VBF_INTEGER_TONUMBER, "integer", "tonumber", 1, wholes},
        {VBF_INTEGER_NEG, "integer", "neg", 1, wholes},
        {VBF_INTEGER_ADD, "integer", "add", 2, wholes},
        {VBF_INTEGER_SUB, "integer", "sub", 2, wholes},
        {VBF_INTEGER_MUL, "integer", "mul", 2, wholes},
        {VBF_INTEGER_DIV, "integer", "div", 2, wholes},
        {VBF_INTEGER_REM, "integer", "rem", 2, wholes},
        {VBF_INTEGER_IDIV, "integer", "idiv", 2, wholes},
        {VBF_INTEGER_UDIV, "integer", "udiv", 2, wholes},
        {VBF_INTEGER_UREM, "integer", "urem", 2, wholes},
        {VBF_INTEGER_MOD, "integer", "mod", 2, wholes},
        {VBF_INTEGER_MIN, "integer", "min", 3, wholes},
        {VBF_INTEGER_MAX, "integer", "max", 3, wholes},
        {VBF_INTEGER_CLAMP, "integer", "clamp", 3, wholes},
        {VBF_INTEGER_BAND, "integer", "band", 3, wholes},
        {VBF_INTEGER_BOR, "integer", "bor", 2, wholes},
        {VBF_INTEGER_BXOR, "integer", "bxor", 2, wholes},
        {VBF_INTEGER_BTEST, "integer", "btest", 2, wholes},
        {VBF_INTEGER_BNOT, "integer", "bnot", 1, wholes},
        {VBF_INTEGER_LT, "integer", "lt", 2, wholes},
        {VBF_INTEGER_LE, "integer", "le", 2, wholes},
        {VBF_INTEGER_ULT, "integer", "ult", 2, wholes},
        {VBF_INTEGER_ULE, "integer", "ule", 2, wholes},
        {VBF_INTEGER_GT, "integer", "gt", 2, wholes},
        {VBF_INTEGER_GE, "integer", "ge", 2, wholes},
        {VBF_INTEGER_UGT, "integer", "ugt", 2, wholes},
        {VBF_INTEGER_UGE, "integer", "uge", 2, wholes},
        {VBF_INTEGER_LSHIFT, "integer", "lshift", 2, wholes},
        {VBF_INTEGER_RSHIFT, "integer", "rshift", 2, wholes},
        {VBF_INTEGER_ARSHIFT, "integer", "arshift", 2, wholes},
        {VBF_INTEGER_LROTATE, "integer", "lrotate", 2, wholes},
        {VBF_INTEGER_RROTATE, "integer", "rrotate", 2, wholes},
        {VBF_INTEGER_EXTRACT, "integer", "extract", 2, wholes},
        {VBF_INTEGER_EXTRACT, "integer", "extract", 3, wholes},
        {VBF_INTEGER_COUNTRZ, "integer", "countrz", 1, wholes},
        {VBF_INTEGER_COUNTLZ, "integer", "countlz", 1, wholes},
        {VBF_INTEGER_BSWAP, "integer", "bswap", 1, wholes},
    };

    lua_State* L = luaL_newstate();
    luaL_openlibs(L);

    // Counts the inputs that were really compared. Inputs that don't fold are skipped silently, so
    // without this a translator that declined everything would pass.
    size_t compared = 0;
    for (const Case& c : cases)
    {
        std::vector<Value> args;
        // The lambda reads args by reference, and the recursion changes that same vector between
        // visits.
        forEachArgumentList(c.grid, c.nparams, args, [&] {
            std::optional<Value> folded = foldTranslation(c.bfid, args);
            if (!folded)
                return;

            // Spells out the call for failure messages, such as math.min(1.000000, -1.000000,
            // 3.000000). The closing parenthesis comes with the last argument.
            std::string call = std::string(c.library) + "." + c.name + "(";
            for (size_t i = 0; i < args.size(); i++)
                call += toString(args[i]) + (i + 1 < args.size() ? ", " : ")");

            std::optional<Value> expected = callLibrary(L, c.library, c.name, args);
            // A failure here leaves just the lambda, so the remaining combinations still run. It
            // must stop this one, as the next check dereferences expected.
            ASSERT_TRUE(expected.has_value()) << call << ": folded to " << toString(*folded) << " where the library raises";
            EXPECT_TRUE(sameResult(*folded, *expected))
                << call << ": folded to " << toString(*folded) << ", the library gives " << toString(*expected);
            compared++;
        });
    }

    lua_close(L);
    // A floor well under the size of the full grid, leaving room for inputs that are passed over.
    EXPECT_GT(compared, 10000u);
}

} // namespace
} // namespace CodeGen
} // namespace Vorn
