// What the IR's constant folder makes of a command on constants, for checking native code against
// it: operand and result kinds, the value grids the execution tests run, and the folding itself.
#pragma once

#include "Vorn/IrBuilder.h"
#include "Vorn/IrFolding.h"

#include <limits.h>
#include <math.h>
#include <stdint.h>
#include <string.h>

#include <optional>
#include <random>
#include <vector>

namespace Vorn
{
namespace CodeGen
{

// The value kinds operands and results take in VM registers
enum class Kind
{
    Int,
    // 32 bits, as the bit operations take their constants
    Uint,
    Int64,
    Double,
    Float,
};

// Grid values are integers as they are and doubles by their bits; a float operand is the double
// rounded to single precision.
enum class Grid
{
    // For integer arithmetic: signs, the limits of both widths, small operands of the divisions
    Arithmetic,
    // Shift counts around the limits of both widths first
    Bits,
    Doubles,
    // For conversions and comparisons
    Integers,
};

template<typename T>
uint64_t bitsOf(T value)
{
    uint64_t bits = 0;
    memcpy(&bits, &value, sizeof(value));
    return bits;
}

inline double doubleOf(uint64_t bits)
{
    double value;
    memcpy(&value, &bits, sizeof(value));
    return value;
}

inline float floatOf(uint64_t bits)
{
    float value;
    uint32_t low = uint32_t(bits);
    memcpy(&value, &low, sizeof(value));
    return value;
}

inline std::vector<uint64_t> gridValues(Grid grid)
{
    std::vector<uint64_t> values;
    switch (grid)
    {
    case Grid::Arithmetic:
    {
        values = {0, 1, ~0ull, 2, uint64_t(-2), 7, uint64_t(-8), 10, uint64_t(INT_MIN), uint64_t(INT_MAX), uint64_t(uint32_t(INT_MIN)), 0xffffffffull,
            uint64_t(LLONG_MIN), uint64_t(LLONG_MAX), 0x7f, 0x80, 0x8000, 0xff80};
        std::mt19937_64 rng(54);
        for (int i = 0; i < 12; i++)
            values.push_back(rng() >> (rng() % 64));
        break;
    }
    case Grid::Bits:
    {
        values = {uint64_t(-300), uint64_t(-256), uint64_t(-64), uint64_t(-63), uint64_t(-1), 0, 1, 8, 31, 32, 63, 64, 100, 0xff, 0x123, 0x80000000,
            0x7fffffff, 0xffffffff, uint64_t(LLONG_MIN), uint64_t(LLONG_MAX), 0x0123456789abcdefull};
        std::mt19937_64 rng(56);
        for (int i = 0; i < 10; i++)
            values.push_back(rng() >> (rng() % 64));
        break;
    }
    case Grid::Doubles:
    {
        for (double value : {0.0, -0.0, double(INFINITY), -double(INFINITY), double(NAN), 4.9406564584124654e-324, 2147483648.0, -2147483648.0,
                 -2147483649.0, 2.5, -2.5, 0.49999999999999994, 1.0, -1.0, 7.0, -2.0, 5.0, -3.0, 3.5, 4294967295.0})
            values.push_back(bitsOf(value));
        std::mt19937_64 rng(55);
        std::uniform_real_distribution<double> wide(-1e6, 1e6);
        for (int i = 0; i < 8; i++)
            values.push_back(bitsOf(wide(rng)));
        // Any bit pattern, NaNs with payloads among them
        for (int i = 0; i < 4; i++)
            values.push_back(rng());
        break;
    }
    case Grid::Integers:
    {
        values = {0, 1, ~0ull, uint64_t(INT32_MIN), uint64_t(INT32_MAX), 0xffffffffull, 0x80000000ull, uint64_t(INT64_MIN), uint64_t(INT64_MAX), 4095, 4096};
        std::mt19937_64 rng(56);
        for (int i = 0; i < 8; i++)
            values.push_back(rng() >> (rng() % 64));
        break;
    }
    }
    return values;
}

// The payload a grid value is stored with: floats by their own bits
inline uint64_t payloadOf(Kind kind, uint64_t value)
{
    return kind == Kind::Float ? bitsOf(float(doubleOf(value))) : value;
}

// A constant operand of the kind holding the grid value
template<typename Builder>
IrOp constantOf(Builder& build, Kind kind, uint64_t value)
{
    switch (kind)
    {
    case Kind::Int:
        return build.constInt(int(uint32_t(value)));
    case Kind::Uint:
        return build.constUint(uint32_t(value));
    case Kind::Int64:
        return build.constInt64((long long)value);
    case Kind::Double:
        return build.constDouble(doubleOf(value));
    case Kind::Float:
        return build.constDouble(float(doubleOf(value)));
    }
    return {};
}

// The bits a stored result of the kind must have; floats compare by their own 32 bits
inline uint64_t resultBits(Kind kind, const IrConst& value)
{
    switch (kind)
    {
    case Kind::Int:
    case Kind::Uint:
        return value.valueUint;
    case Kind::Int64:
        return uint64_t(value.valueInt64);
    case Kind::Double:
        return bitsOf(value.valueDouble);
    case Kind::Float:
        return bitsOf(float(value.valueDouble));
    }
    return 0;
}

inline uint64_t resultMask(Kind kind)
{
    return kind == Kind::Double || kind == Kind::Int64 ? ~0ull : 0xffffffffull;
}

inline bool isNanResult(Kind kind, uint64_t bits)
{
    return (kind == Kind::Double && isnan(doubleOf(bits))) || (kind == Kind::Float && isnan(floatOf(bits)));
}

// What the folder makes of the command on constants of the grid values, the extra operands after
// them; nothing when it leaves the instruction.
inline std::optional<IrConst> folded(IrCmd cmd, Kind kind, const std::vector<uint64_t>& values, const std::vector<IrOp>& extra = {})
{
    HostIrHooks hooks;
    IrBuilder build(hooks);
    IrOp block = build.block(IrBlockKind::Internal);
    build.beginBlock(block);

    std::vector<IrOp> ops;
    for (uint64_t value : values)
        ops.push_back(constantOf(build, kind, value));
    ops.insert(ops.end(), extra.begin(), extra.end());

    IrOp result = build.inst(cmd);
    for (IrOp op : ops)
        build.function.instructions[result.index].ops.push_back(op);
    foldConstants(build, build.function, build.function.blocks[block.index], result.index);

    const IrInst& inst = build.function.instructions[result.index];
    if (inst.cmd != IrCmd::SUBSTITUTE || inst.ops[0].kind != IrOpKind::Constant)
        return std::nullopt;
    return build.function.constOp(inst.ops[0]);
}

// The folder computes the remainder with one fused multiply-subtract, while native code rounds the
// product first: the two differ in the last bit, so a remainder is checked against the separately
// rounded a - floor(a / b) * b.
inline IrConst separateMod(double a, double b)
{
    volatile double product = floor(a / b) * b;
    IrConst result{IrConstKind::Double, {}};
    result.valueDouble = a - product;
    return result;
}

} // namespace CodeGen
} // namespace Vorn
