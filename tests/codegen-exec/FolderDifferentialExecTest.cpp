// Lowered commands run against the IR's constant folder: per command, the operand shapes its
// lowering takes (operands in registers, a constant on either side, one value as both operands)
// over a grid of edge and random values. The folder is compared with the C library by the IR's
// own tests, so native code agrees with the interpreter where both fold.
#include "ExecBackends.h"
#include "FoldedValues.h"
#include "LoweringExec.h"

#include <gtest/gtest.h>

#include <limits.h>

#include <optional>
#include <vector>

using namespace Vorn;
using namespace Vorn::CodeGen;

namespace
{

enum class Shape
{
    Registers,
    ConstantLhs,
    ConstantRhs,
    // The value is also the second operand
    Self,
};

// The shapes a command runs in beyond operands in registers, with which grid values as constants
enum class Variants
{
    RegistersOnly,
    // A constant on either side: each of the first 18 grid values
    ConstantEitherSide,
    // The value by itself, and a constant right operand of the first 16 grid values
    SelfAndConstantRhs,
};

struct Command
{
    IrCmd cmd;
    Kind operands;
    int count;
    Kind result;
    Grid grid;
    Variants variants;
};

std::optional<IrConst> expectedOf(IrCmd cmd, Kind kind, const std::vector<uint64_t>& values)
{
    if (cmd == IrCmd::MOD_NUM)
        return separateMod(doubleOf(values[0]), doubleOf(values[1]));

    std::optional<IrConst> result = folded(cmd, kind, values);
    // The folder leaves the 32-bit byte swap alone
    if (!result && cmd == IrCmd::BYTESWAP_UINT)
    {
        IrConst swapped{IrConstKind::Uint, {}};
        swapped.valueUint = __builtin_bswap32(uint32_t(values[0]));
        result = swapped;
    }
    return result;
}

// The divisions the lowering leaves to CHECK_DIV_INT64: by zero and the one overflowing quotient
bool isGuardedDivision(IrCmd cmd, uint64_t lhs, uint64_t rhs)
{
    bool isSigned = cmd == IrCmd::DIV_INT64 || cmd == IrCmd::IDIV_INT64 || cmd == IrCmd::REM_INT64 || cmd == IrCmd::MOD_INT64;
    return isSigned && (rhs == 0 || (lhs == uint64_t(LLONG_MIN) && rhs == ~0ull));
}

IrOp load(LoweringIrFixture& f, Kind kind, uint32_t reg)
{
    switch (kind)
    {
    case Kind::Int:
    case Kind::Uint:
        return f.inst(IrCmd::LOAD_INT, {f.vmReg(reg)});
    case Kind::Int64:
        return f.inst(IrCmd::LOAD_INT64, {f.vmReg(reg)});
    case Kind::Double:
        return f.inst(IrCmd::LOAD_DOUBLE, {f.vmReg(reg)});
    case Kind::Float:
        return f.inst(IrCmd::LOAD_FLOAT, {f.vmReg(reg), f.constInt(0)});
    }
    return {};
}

// The result to R3; a float goes out as the x of a vector
void store(LoweringIrFixture& f, Kind kind, IrOp value)
{
    switch (kind)
    {
    case Kind::Int:
    case Kind::Uint:
        f.inst(IrCmd::STORE_INT, {f.vmReg(3), value});
        break;
    case Kind::Int64:
        f.inst(IrCmd::STORE_INT64, {f.vmReg(3), value});
        break;
    case Kind::Double:
        f.inst(IrCmd::STORE_DOUBLE, {f.vmReg(3), value});
        break;
    case Kind::Float:
        f.inst(IrCmd::STORE_VECTOR, {f.vmReg(3), value, value, value});
        break;
    }
}

struct Variant
{
    Shape shape;
    // The constant's grid value, for the constant shapes
    uint64_t constant;
};

std::vector<Variant> variantsOf(const Command& c, const std::vector<uint64_t>& grid)
{
    std::vector<Variant> variants = {{Shape::Registers, 0}};
    if (c.count == 1 || c.variants == Variants::RegistersOnly)
        return variants;
    if (c.variants == Variants::SelfAndConstantRhs)
        variants.push_back({Shape::Self, 0});
    size_t constants = c.variants == Variants::ConstantEitherSide ? 18 : 16;
    for (size_t i = 0; i < constants && i < grid.size(); i++)
    {
        if (c.variants == Variants::ConstantEitherSide)
            variants.push_back({Shape::ConstantLhs, grid[i]});
        variants.push_back({Shape::ConstantRhs, grid[i]});
    }
    return variants;
}

// R3 = cmd(R1, R2) with operands in registers; with a constant, the other operand is R1
void emit(LoweringIrFixture& f, const Command& c, const Variant& v)
{
    IrOp a = v.shape == Shape::ConstantLhs ? constantOf(f, c.operands, v.constant) : load(f, c.operands, 1);
    IrOp b = v.shape == Shape::Self   ? a
        : v.shape == Shape::ConstantRhs ? constantOf(f, c.operands, v.constant)
                                        : load(f, c.operands, v.shape == Shape::ConstantLhs ? 1 : 2);
    IrOp r = f.inst(c.cmd);
    f.at(r).ops.push_back(a);
    if (c.count == 2)
        f.at(r).ops.push_back(b);
    store(f, c.result, r);
}

// The operands of a run: the slots' grid values in place of what the variant makes constant
std::vector<uint64_t> operandsOf(const Command& c, const Variant& v, uint64_t first, uint64_t second)
{
    switch (v.shape)
    {
    case Shape::Registers:
        return c.count == 1 ? std::vector<uint64_t>{first} : std::vector<uint64_t>{first, second};
    case Shape::ConstantLhs:
        return {v.constant, first};
    case Shape::ConstantRhs:
        return {first, v.constant};
    case Shape::Self:
        return {first, first};
    }
    return {};
}

const char* shapeName(Shape shape)
{
    switch (shape)
    {
    case Shape::Registers:
        return "registers";
    case Shape::ConstantLhs:
        return "constant lhs";
    case Shape::ConstantRhs:
        return "constant rhs";
    case Shape::Self:
        return "by itself";
    }
    return "";
}

std::vector<Command> commands()
{
    std::vector<Command> rows;

    // Integer arithmetic in both widths
    for (IrCmd cmd : {IrCmd::ADD_INT, IrCmd::SUB_INT, IrCmd::SEXTI8_INT, IrCmd::SEXTI16_INT})
        rows.push_back({cmd, Kind::Int, cmd == IrCmd::SEXTI8_INT || cmd == IrCmd::SEXTI16_INT ? 1 : 2, Kind::Int, Grid::Arithmetic,
            Variants::ConstantEitherSide});
    for (IrCmd cmd : {IrCmd::ADD_INT64, IrCmd::SUB_INT64, IrCmd::MUL_INT64, IrCmd::DIV_INT64, IrCmd::IDIV_INT64, IrCmd::UDIV_INT64, IrCmd::REM_INT64,
             IrCmd::UREM_INT64, IrCmd::MOD_INT64})
        rows.push_back({cmd, Kind::Int64, 2, Kind::Int64, Grid::Arithmetic, Variants::ConstantEitherSide});

    // Bit operations
    for (IrCmd cmd : {IrCmd::BITAND_INT64, IrCmd::BITXOR_INT64, IrCmd::BITOR_INT64, IrCmd::BITLSHIFT_INT64, IrCmd::BITRSHIFT_INT64,
             IrCmd::BITARSHIFT_INT64, IrCmd::BITLROTATE_INT64, IrCmd::BITRROTATE_INT64})
        rows.push_back({cmd, Kind::Int64, 2, Kind::Int64, Grid::Bits, Variants::SelfAndConstantRhs});
    for (IrCmd cmd : {IrCmd::BITNOT_INT64, IrCmd::BITCOUNTLZ_INT64, IrCmd::BITCOUNTRZ_INT64, IrCmd::BYTESWAP_INT64})
        rows.push_back({cmd, Kind::Int64, 1, Kind::Int64, Grid::Bits, Variants::RegistersOnly});
    for (IrCmd cmd : {IrCmd::BITAND_UINT, IrCmd::BITXOR_UINT, IrCmd::BITOR_UINT, IrCmd::BITLSHIFT_UINT, IrCmd::BITRSHIFT_UINT, IrCmd::BITARSHIFT_UINT,
             IrCmd::BITLROTATE_UINT, IrCmd::BITRROTATE_UINT})
        rows.push_back({cmd, Kind::Uint, 2, Kind::Uint, Grid::Bits, Variants::SelfAndConstantRhs});
    for (IrCmd cmd : {IrCmd::BITNOT_UINT, IrCmd::BITCOUNTLZ_UINT, IrCmd::BITCOUNTRZ_UINT, IrCmd::BYTESWAP_UINT})
        rows.push_back({cmd, Kind::Uint, 1, Kind::Uint, Grid::Bits, Variants::RegistersOnly});

    // Number and float arithmetic
    for (IrCmd cmd : {IrCmd::ADD_NUM, IrCmd::SUB_NUM, IrCmd::MUL_NUM, IrCmd::DIV_NUM, IrCmd::IDIV_NUM, IrCmd::MOD_NUM, IrCmd::MIN_NUM, IrCmd::MAX_NUM})
        rows.push_back({cmd, Kind::Double, 2, Kind::Double, Grid::Doubles, Variants::RegistersOnly});
    for (IrCmd cmd : {IrCmd::UNM_NUM, IrCmd::FLOOR_NUM, IrCmd::CEIL_NUM, IrCmd::ROUND_NUM, IrCmd::SQRT_NUM, IrCmd::ABS_NUM, IrCmd::SIGN_NUM})
        rows.push_back({cmd, Kind::Double, 1, Kind::Double, Grid::Doubles, Variants::RegistersOnly});
    for (IrCmd cmd : {IrCmd::ADD_FLOAT, IrCmd::SUB_FLOAT, IrCmd::MUL_FLOAT, IrCmd::DIV_FLOAT, IrCmd::MIN_FLOAT, IrCmd::MAX_FLOAT})
        rows.push_back({cmd, Kind::Float, 2, Kind::Float, Grid::Doubles, Variants::RegistersOnly});
    for (IrCmd cmd : {IrCmd::UNM_FLOAT, IrCmd::FLOOR_FLOAT, IrCmd::CEIL_FLOAT, IrCmd::SQRT_FLOAT, IrCmd::ABS_FLOAT, IrCmd::SIGN_FLOAT})
        rows.push_back({cmd, Kind::Float, 1, Kind::Float, Grid::Doubles, Variants::RegistersOnly});

    // Conversions
    const Command conversions[] = {
        {IrCmd::INT_TO_NUM, Kind::Int, 1, Kind::Double, Grid::Integers, Variants::RegistersOnly},
        {IrCmd::INT64_TO_NUM, Kind::Int64, 1, Kind::Double, Grid::Integers, Variants::RegistersOnly},
        {IrCmd::UINT_TO_NUM, Kind::Int, 1, Kind::Double, Grid::Integers, Variants::RegistersOnly},
        {IrCmd::UINT_TO_FLOAT, Kind::Int, 1, Kind::Float, Grid::Integers, Variants::RegistersOnly},
        {IrCmd::NUM_TO_INT, Kind::Double, 1, Kind::Int, Grid::Doubles, Variants::RegistersOnly},
        {IrCmd::NUM_TO_INT64, Kind::Double, 1, Kind::Int64, Grid::Doubles, Variants::RegistersOnly},
        {IrCmd::NUM_TO_UINT, Kind::Double, 1, Kind::Int, Grid::Doubles, Variants::RegistersOnly},
        {IrCmd::FLOAT_TO_NUM, Kind::Float, 1, Kind::Double, Grid::Doubles, Variants::RegistersOnly},
        {IrCmd::NUM_TO_FLOAT, Kind::Double, 1, Kind::Float, Grid::Doubles, Variants::RegistersOnly},
        {IrCmd::TRUNCATE_UINT, Kind::Int, 1, Kind::Int, Grid::Integers, Variants::RegistersOnly},
    };
    rows.insert(rows.end(), std::begin(conversions), std::end(conversions));
    return rows;
}

template<typename Backend>
struct FolderDifferentialExec : testing::Test
{
};

TYPED_TEST_SUITE(FolderDifferentialExec, ExecBackends);

TYPED_TEST(FolderDifferentialExec, CommandsAgreeWithTheFolderInEveryOperandShape)
{
    for (const Command& c : commands())
    {
        SCOPED_TRACE(getCmdName(c.cmd));
        std::vector<uint64_t> grid = gridValues(c.grid);
        std::vector<Variant> variants = variantsOf(c, grid);

        LoweringExec<TypeParam> exec;
        std::vector<const Label*> entries;
        for (const Variant& v : variants)
        {
            auto& f = exec.function();
            emit(f, c, v);
            entries.push_back(&exec.add(f));
        }
        exec.h.place();

        size_t compared = 0;
        for (size_t k = 0; k < variants.size(); k++)
        {
            const Variant& v = variants[k];
            SCOPED_TRACE(testing::Message() << shapeName(v.shape) << " " << std::hex << v.constant);
            // Only operands in registers vary both
            bool pairs = v.shape == Shape::Registers && c.count == 2;

            for (uint64_t first : grid)
            {
                for (uint64_t second : grid)
                {
                    std::vector<uint64_t> operands = operandsOf(c, v, first, second);
                    if (operands.size() == 2 && isGuardedDivision(c.cmd, operands[0], operands[1]))
                        continue;
                    std::optional<IrConst> expected = expectedOf(c.cmd, c.operands, operands);
                    if (!expected)
                        continue;

                    uint64_t a = payloadOf(c.operands, first);
                    uint64_t b = payloadOf(c.operands, second);
                    ASSERT_TRUE(exec.run(*entries[k], {a, b}));
                    uint64_t mask = resultMask(c.result);
                    uint64_t want = resultBits(c.result, *expected) & mask;
                    uint64_t got = exec.payload(3) & mask;
                    if (isNanResult(c.result, want))
                        EXPECT_TRUE(isNanResult(c.result, got)) << std::hex << first << " " << second << ": " << got;
                    else
                        ASSERT_EQ(got, want) << std::hex << first << " " << second;
                    compared++;
                    if (!pairs)
                        break;
                }
            }
        }
        // The folder folds most of the grid: a command it left alone would compare nothing
        EXPECT_GE(compared, grid.size() * variants.size() / 2);
    }
}

} // namespace
