// Number comparisons with their jumps, run on this host against the IR's own compare: every
// condition, each operand in a register or in memory, in double and float precision, over less,
// equal, greater and a NaN on either side.
#if defined(__x86_64__)

#include "Vorn/AssemblyBuilderX64.h"
#include "Vorn/EmitHelpersX64.h"
#include "Vorn/IrUtils.h"
#include "Vorn/Test/ExecutableCode.h"

#include <gtest/gtest.h>

#include <math.h>

#include <string>
#include <vector>

using namespace Vorn::CodeGen;
using namespace Vorn::CodeGen::X64;

namespace
{

// Emits one small function per combination of condition, operand placement and precision into a
// single code buffer, then calls each on this host with a fixed set of operand pairs. emitCase
// records in the Shape where its function starts, and the test turns that offset into a callable
// pointer once the buffer is finalized and placed. Nine conditions, four placements and two
// precisions give 72 functions, each run on six pairs.
constexpr IrCondition kConditions[] = {IrCondition::NotEq, IrCondition::Lt, IrCondition::NotLt, IrCondition::Le, IrCondition::NotLe,
    IrCondition::Gt, IrCondition::NotGt, IrCondition::Ge, IrCondition::NotGe};

struct Pair
{
    double lhs;
    double rhs;
};

// The two zeros of the last pair differ in their bits but compare equal, so a compare of bit
// patterns would fail here.
const Pair kPairs[] = {{1.0, 2.0}, {2.0, 2.0}, {3.0, 2.0}, {NAN, 2.0}, {2.0, NAN}, {-0.0, 0.0}};

struct Shape
{
    IrCondition cond;
    bool lhsInReg;
    bool rhsInReg;
    bool floatPrecision;
    uint32_t offset;
};

// int f(const void* lhs, const void* rhs): 1 when the jump is taken
void emitCase(AssemblyBuilderX64& build, Shape& shape)
{
    shape.offset = build.setLabel().location;

    SizeX64 size = shape.floatPrecision ? SizeX64::dword : SizeX64::qword;
    OperandX64 lhs = OperandX64(size, noreg, 1, rdi, 0);
    OperandX64 rhs = OperandX64(size, noreg, 1, rsi, 0);

    auto load = [&](RegisterX64 reg, OperandX64 mem) {
        if (shape.floatPrecision)
            build.vmovss(reg, mem);
        else
            build.vmovsd(reg, mem);
        return OperandX64(reg);
    };

    // Zeroes the result ahead of the compare, because xor overwrites the flags a conditional jump
    // reads.
    build.xor_(eax, eax);
    if (shape.lhsInReg)
        lhs = load(xmm1, lhs);
    if (shape.rhsInReg)
        rhs = load(xmm2, rhs);

    Label taken;
    jumpOnNumberCmp(build, xmm3, lhs, rhs, shape.cond, taken, shape.floatPrecision);
    build.ret();
    build.setLabel(taken);
    build.mov(eax, 1);
    build.ret();
}

TEST(NumberCompareExec, JumpsExactlyWhenTheIrCompareHolds)
{
    AssemblyBuilderX64 build(nullptr, false, ABIX64::SystemV);

    std::vector<Shape> shapes;
    // Bit 0 of placement loads lhs into a register and bit 1 rhs, so 0 leaves both in memory and 3
    // loads both.
    for (IrCondition cond : kConditions)
        for (int placement = 0; placement < 4; placement++)
            for (bool floatPrecision : {false, true})
                shapes.push_back({cond, (placement & 1) != 0, (placement & 2) != 0, floatPrecision, 0});

    for (Shape& shape : shapes)
        emitCase(build, shape);

    ASSERT_TRUE(build.finalize());
    Vorn::Test::ExecutableCode code(build.data, build.code.data(), build.code.size());
    ASSERT_TRUE(code.placed());

    for (const Shape& shape : shapes)
    {
        auto run = code.at<int (*)(const void*, const void*)>(shape.offset);

        for (const Pair& pair : kPairs)
        {
            // 1, 2, 3 and the zeros convert to float without rounding and NaN stays NaN, so the
            // double compare below also gives the float answer.
            float lhsFloat = float(pair.lhs);
            float rhsFloat = float(pair.rhs);
            int jumped = shape.floatPrecision ? run(&lhsFloat, &rhsFloat) : run(&pair.lhs, &pair.rhs);

            EXPECT_EQ(jumped != 0, compare(pair.lhs, pair.rhs, shape.cond))
                << "condition " << int(shape.cond) << " on " << pair.lhs << ", " << pair.rhs << (shape.lhsInReg ? " lhs in reg" : " lhs in memory")
                << (shape.rhsInReg ? ", rhs in reg" : ", rhs in memory") << (shape.floatPrecision ? ", float" : ", double");
        }
    }
}

} // namespace

#endif
