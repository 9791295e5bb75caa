// Lowered number, float and vector arithmetic, comparisons, jumps and conversions, run on a real VM
// state: results against the IR's constant folder, bit for bit (NaN as NaN), on edge values and
// random ones.
#include "NativeHarnessA64.h"

#include "../codegen-exec/FoldedValues.h"

#include "../codegen-a64/LoweringFixtureA64.h"
#include "../common/ScopedFlag.h"

#include "Vorn/EmitCommonA64.h"
#include "Vorn/IrFolding.h"
#include "Vorn/IrUtils.h"

#include "lobject.h"
#include "lstate.h"
#include "ltable.h"
#include "ltm.h"
#include "lualib.h"

#include <gtest/gtest.h>

#include <math.h>
#include <string.h>

#include <memory>
#include <optional>
#include <random>
#include <vector>

// Only TablesAndUserdataThroughTheVm turns this on, for its own scope; the other tests here run
// with the value the flag already has.
VORN_FASTFLAG(DebugCodegenChaosA64)

using namespace Vorn;
using namespace Vorn::CodeGen;
using namespace Vorn::CodeGen::A64;

namespace
{

using F = LoweringFixtureA64;

// Each test builds its functions, places them once and runs them; slot 0 is the main function.
struct ArithExecA64 : testing::Test
{
    // Owns the VM state, the assembler buffer and the native context that the functions of a test
    // share. Replacing it makes the labels, the proto and the slots taken from the old one
    // useless.
    std::unique_ptr<NativeHarnessA64> h;
    Proto* proto = nullptr;
    // Held by pointer so that growth of the vector moves no F. The entry labels that add returns
    // are references into these functions, and tests keep pointers to them until the runs are
    // over.
    std::vector<std::unique_ptr<F>> functions;

    void SetUp() override
    {
        start(0);
    }

    // Begins again with an empty set of functions and a harness for the given CPU features. A test
    // that compares features calls this once per variant, then builds, places and runs everything
    // anew; entries from before the call must not be used after it.
    void start(unsigned features)
    {
        functions.clear();
        h = std::make_unique<NativeHarnessA64>(features);
        proto = h->load("return");
    }

    // A function whose blocks each leave native code with x0 = their block index
    F& function()
    {
        functions.push_back(std::make_unique<F>());
        F& f = *functions.back();
        f.helpers = h->helpers;
        f.onBlockEnd = [this](uint32_t block) {
            // The block index goes out in x0, which enter hands back as its result, so a test can
            // tell which block ended the run. The exit address is read from the native context at
            // run time.
            h->build.mov(x0, int(block));
            h->build.ldr(x1, AddressA64(regNativeContext, offsetof(NativeContext, gateExit)));
            h->build.br(x1);
        };
        return f;
    }

    // Lowers f into the harness's shared buffer and returns the label of block 0, where the code
    // is entered. The order to keep is to add all functions, call place once for the harness, and
    // only then run the labels.
    const Label& add(F& f)
    {
        EXPECT_TRUE(f.lower(h->build));
        return f.function.blocks[0].label;
    }

    // The base is read anew on each call because a run that grows the VM stack moves it. A slot
    // pointer kept from before enter may therefore point into the old stack.
    lua_TValue* slot(int index)
    {
        return h->L->base + index;
    }

    // Slots 1 to 8 set to the raw 16 bytes given (zeros for the rest); returns the block that left
    uint64_t run(const Label& entry, std::vector<std::pair<uint64_t, uint64_t>> values = {})
    {
        // Cutting the stack to one entry leaves slot 0 in place, so the values pushed next land in
        // slots 1 to 8 and nothing remains of the run before.
        lua_settop(h->L, 1);
        for (int i = 1; i <= 8; i++)
            lua_pushnil(h->L);
        for (size_t i = 0; i < values.size(); i++)
        {
            // values[0] goes to slot 1. The first word is the payload; the second holds a vector's
            // third lane in its low half and the tag in its high half. A pair with 0 as its second
            // word thus has tag 0, which does not matter to commands that load only the payload.
            memcpy(reinterpret_cast<char*>(slot(int(i) + 1)), &values[i].first, 8);
            memcpy(reinterpret_cast<char*>(slot(int(i) + 1)) + 8, &values[i].second, 8);
        }
        return h->enter(proto, entry);
    }

    // The block a jump went to: leaving block 0 from its end means falling through into block 1
    uint64_t target(const Label& entry, std::vector<std::pair<uint64_t, uint64_t>> values)
    {
        // The end-of-block code of block 0 comes before block 1, so a jump that falls through
        // leaves there with 0 and is counted as 1. A jump taken to block 2 reports 2 unchanged.
        // This holds only for functions whose block 0 ends in a two-way jump.
        uint64_t block = run(entry, std::move(values));
        return block == 0 ? 1 : block;
    }

    // Gives the eight payload bytes whatever the tag says, for comparison by bits. Tests that
    // stored an int cast the result to 32 bits, since the upper half is no part of it.
    uint64_t payload(int index)
    {
        uint64_t value;
        memcpy(&value, &slot(index)->value, sizeof(value));
        return value;
    }
};

// Loads the payload of a VM register without checking its tag. Signed and unsigned ints share one
// load because the sign matters only to the command that uses the bits; a float is read from the
// first lane of the slot.
IrOp load(F& f, Kind kind, uint32_t reg)
{
    switch (kind)
    {
    case Kind::Double:
        return f.inst(IrCmd::LOAD_DOUBLE, {F::vmReg(reg)});
    case Kind::Float:
        return f.inst(IrCmd::LOAD_FLOAT, {F::vmReg(reg), f.constInt(0)});
    case Kind::Int:
    case Kind::Uint:
        return f.inst(IrCmd::LOAD_INT, {F::vmReg(reg)});
    case Kind::Int64:
        return f.inst(IrCmd::LOAD_INT64, {F::vmReg(reg)});
    }
    return {};
}

// The result to R5; a float goes out as the x of a vector
void store(F& f, Kind kind, IrOp value)
{
    // The operands lie in R1 to R4, so a result written to R5 overwrites no input that a later
    // command may still load.
    switch (kind)
    {
    case Kind::Double:
        f.inst(IrCmd::STORE_DOUBLE, {F::vmReg(5), value});
        break;
    case Kind::Float:
        f.inst(IrCmd::STORE_VECTOR, {F::vmReg(5), value, value, value});
        break;
    case Kind::Int:
    case Kind::Uint:
        f.inst(IrCmd::STORE_INT, {F::vmReg(5), value});
        break;
    case Kind::Int64:
        f.inst(IrCmd::STORE_INT64, {F::vmReg(5), value});
        break;
    }
}

// One command with its operands and the result it must give. These results are written out by hand
// and do not come from the folder; for commands with one operand rhs is a filler.
struct NumberCase
{
    IrCmd cmd;
    double lhs;
    double rhs;
    double result;
};

// Minimum and maximum give B for ties and NaN; NaN results compare as NaN
const NumberCase kNumberCases[] = {
    {IrCmd::MIN_NUM, NAN, 1.0, 1.0},
    {IrCmd::MIN_NUM, 1.0, NAN, NAN},
    {IrCmd::MAX_NUM, NAN, 1.0, 1.0},
    {IrCmd::MAX_NUM, 1.0, NAN, NAN},
    {IrCmd::MIN_NUM, -0.0, 0.0, 0.0},
    {IrCmd::MIN_NUM, 0.0, -0.0, -0.0},
    {IrCmd::SIGN_NUM, 0.0, 0, 0.0},
    {IrCmd::SIGN_NUM, -0.0, 0, 0.0},
    {IrCmd::SIGN_NUM, NAN, 0, 0.0},
    {IrCmd::SIGN_NUM, -INFINITY, 0, -1.0},
    {IrCmd::ROUND_NUM, 2.5, 0, 3.0},
    {IrCmd::ROUND_NUM, -2.5, 0, -3.0},
    {IrCmd::ROUND_NUM, 0.49999999999999994, 0, 0.0},
    {IrCmd::IDIV_NUM, 7, -2, -4},
    {IrCmd::MOD_NUM, 5, -3, -1},
    {IrCmd::MOD_NUM, -5, 3, 1},
    {IrCmd::MOD_NUM, 5, 0, NAN},
    {IrCmd::NUM_TO_UINT, -1.0, 0, 4294967295.0},
};

// Worked cases: 7 // -2 is -3.5 rounded down to -4; 5 mod -3 is 5 - (-2 * -3) = -1, with the
// divisor's sign. Rounding takes ties away from zero, and 0.49999999999999994 must give 0,
// although adding 0.5 to it in doubles would round up to 1.
TEST_F(ArithExecA64, EdgeCasesOfNumberCommands)
{
    std::vector<const Label*> entries;
    for (const NumberCase& c : kNumberCases)
    {
        F& f = function();
        IrOp a = load(f, Kind::Double, 1);
        // Commands with one operand must be built with exactly one, so the table's rhs is not
        // loaded for them. A new unary command in the table has to be added to this test as well.
        bool unary = c.cmd == IrCmd::SIGN_NUM || c.cmd == IrCmd::ROUND_NUM || c.cmd == IrCmd::NUM_TO_UINT;
        IrOp r = unary ? f.inst(c.cmd, {a}) : f.inst(c.cmd, {a, load(f, Kind::Double, 2)});
        // The unsigned result is turned back into a double so that one comparison serves the whole
        // table: -1 wraps to 0xFFFFFFFF, which converts to 4294967295.
        if (c.cmd == IrCmd::NUM_TO_UINT)
            r = f.inst(IrCmd::UINT_TO_NUM, {r});
        store(f, Kind::Double, r);
        entries.push_back(&add(f));
    }
    h->place();

    for (size_t i = 0; i < std::size(kNumberCases); i++)
    {
        const NumberCase& c = kNumberCases[i];
        SCOPED_TRACE(getCmdName(c.cmd));
        ASSERT_EQ(run(*entries[i], {{bitsOf(c.lhs), 0}, {bitsOf(c.rhs), 0}}), 0u);
        // A NaN can have many bit patterns, so here only being a NaN counts. Other results are
        // compared by their bits, which tells 0.0 from -0.0 where a comparison of doubles would
        // not.
        if (isnan(c.result))
            EXPECT_TRUE(isNanResult(Kind::Double, payload(5))) << c.lhs << " " << c.rhs;
        else
            EXPECT_EQ(payload(5), bitsOf(c.result)) << c.lhs << " " << c.rhs;
    }
}

// A product whose separately rounded sum differs from the fused one in the last bit
const double kMulAddA = 1.0 + 0x1p-30;
// The exact product of the two factors is 1 - 2^-60. As a double it rounds to 1, so adding -1
// afterwards gives 0, while the fused form rounds once and gives -2^-60.
const double kMulAddB = 1.0 - 0x1p-30;
const double kMulAddC = -1.0;

struct MulAddEntries
{
    const Label* number;
    const Label* vector;
};

void emitMulAdd(F& f)
{
    IrOp a = load(f, Kind::Double, 1);
    IrOp b = load(f, Kind::Double, 2);
    IrOp c = load(f, Kind::Double, 3);
    store(f, Kind::Double, f.inst(IrCmd::MULADD_NUM, {a, b, c}));
}

// Works on whole 16-byte slots, so the three lanes go through one command. The test looks at lanes
// 0 to 2 only, because the fourth word is where a slot keeps its tag.
void emitMulAddVec(F& f)
{
    IrOp a = f.inst(IrCmd::LOAD_TVALUE, {F::vmReg(1)});
    IrOp b = f.inst(IrCmd::LOAD_TVALUE, {F::vmReg(2)});
    IrOp c = f.inst(IrCmd::LOAD_TVALUE, {F::vmReg(3)});
    f.inst(IrCmd::STORE_TVALUE, {F::vmReg(5), f.inst(IrCmd::MULADD_VEC, {a, b, c})});
}

// Packs three floats as a slot holds them: x and y in the first word, z in the low half of the
// second. The fourth float is 0, so the slot has tag 0 until a command sets another.
std::pair<uint64_t, uint64_t> lanes(float x, float y, float z)
{
    float values[4] = {x, y, z, 0.0f};
    std::pair<uint64_t, uint64_t> raw;
    memcpy(&raw.first, values, 8);
    memcpy(&raw.second, values + 2, 8);
    return raw;
}

// Copies the whole slot and picks one float, since the third lane lies outside the eight bytes
// that payload reads. Index 3 would give the tag's bits, not a lane.
float lane(lua_TValue* value, int index)
{
    float lanes[4];
    memcpy(lanes, value, sizeof(lanes));
    return lanes[index];
}

TEST_F(ArithExecA64, MultiplyAddIsFusedExactlyWithAdvSimd)
{
    const float fa[3] = {1.0f + 0x1p-12f, 3.0f, -0.0f};
    const float fb[3] = {1.0f - 0x1p-12f, 0.1f, 5.0f};
    const float fc[3] = {-1.0f, 0.7f, 0.0f};

    for (bool simd : {false, true})
    {
        SCOPED_TRACE(simd ? "fused" : "separate");
        // The features belong to the harness, so each variant needs a new one, and both functions
        // are built again for it.
        start(simd ? unsigned(Feature_AdvSIMD) : 0u);
        F& number = function();
        emitMulAdd(number);
        const Label& numberEntry = add(number);
        F& vector = function();
        emitMulAddVec(vector);
        const Label& vectorEntry = add(vector);
        h->place();

        ASSERT_EQ(run(numberEntry, {{bitsOf(kMulAddA), 0}, {bitsOf(kMulAddB), 0}, {bitsOf(kMulAddC), 0}}), 0u);
        // volatile forces the product to be rounded and stored before the addition. Without it the
        // C++ compiler could fuse the two steps itself, and the expected value would be the fused
        // one in both variants.
        volatile double product = kMulAddA * kMulAddB;
        double expected = simd ? fma(kMulAddA, kMulAddB, kMulAddC) : product + kMulAddC;
        EXPECT_EQ(payload(5), bitsOf(expected));

        ASSERT_EQ(run(vectorEntry, {lanes(fa[0], fa[1], fa[2]), lanes(fb[0], fb[1], fb[2]), lanes(fc[0], fc[1], fc[2])}), 0u);
        for (int i = 0; i < 3; i++)
        {
            // The same guard as for the doubles, so that a lane's expected value is rounded twice
            // when AdvSIMD is off.
            volatile float productf = fa[i] * fb[i];
            float want = simd ? fmaf(fa[i], fb[i], fc[i]) : productf + fc[i];
            EXPECT_EQ(bitsOf(lane(slot(5), i)), bitsOf(want)) << "lane " << i;
        }
    }
    // The two forms differ here, so each result above shows which form ran
    volatile double product = kMulAddA * kMulAddB;
    EXPECT_NE(bitsOf(fma(kMulAddA, kMulAddB, kMulAddC)), bitsOf(product + kMulAddC));
}

// Blocks: 0 the jump, 1 its true target, 2 its false target
const IrCondition kFpConditions[] = {IrCondition::Eq, IrCondition::NotEq, IrCondition::Lt, IrCondition::NotLt, IrCondition::Le, IrCondition::NotLe,
    IrCondition::Gt, IrCondition::NotGt, IrCondition::Ge, IrCondition::NotGe};

// Each condition is lowered in four forms and run on all pairs of grid values, with the host's
// compare as the expected verdict. The targets are created in the order yes, no, so block 1 means
// the condition held and block 2 that it did not.
TEST_F(ArithExecA64, NumberJumpsTakeTheFoldersBranch)
{
    // Per condition: R1 against R2, R1 against +0.0 and -0.0, and the float form
    struct Entries
    {
        const Label* registers;
        const Label* zero;
        const Label* negativeZero;
        const Label* floats;
    };
    std::vector<Entries> entries;
    for (IrCondition c : kFpConditions)
    {
        Entries e = {};
        // Forms 0 to 3 fill registers, zero, negativeZero and floats in this order. A zero
        // constant gets forms of its own because arm64 can compare with 0.0 without a second
        // register; both signs of zero must give the same verdicts.
        for (int form = 0; form < 4; form++)
        {
            F& f = function();
            IrOp yes = f.block(IrBlockKind::Internal);
            IrOp no = f.block(IrBlockKind::Internal);
            Kind kind = form == 3 ? Kind::Float : Kind::Double;
            IrOp a = load(f, kind, 1);
            IrOp b = form == 1 ? f.constDouble(0.0) : form == 2 ? f.constDouble(-0.0) : load(f, kind, 2);
            f.inst(form == 3 ? IrCmd::JUMP_CMP_FLOAT : IrCmd::JUMP_CMP_NUM, {a, b, F::cond(c), yes, no});
            for (IrOp target : {yes, no})
            {
                f.begin(target);
                // The NOP gives each target a body, whose end then leaves with that block's index.
                f.inst(IrCmd::NOP);
            }
            const Label* entry = &add(f);
            (form == 0 ? e.registers : form == 1 ? e.zero : form == 2 ? e.negativeZero : e.floats) = entry;
        }
        entries.push_back(e);
    }
    h->place();

    // The grid holds raw bits, so NaNs and signed zeros reach the slots unchanged.
    std::vector<uint64_t> values = gridValues(Grid::Doubles);
    for (size_t k = 0; k < std::size(kFpConditions); k++)
    {
        IrCondition c = kFpConditions[k];
        SCOPED_TRACE(Vorn::CodeGen::textForCondition[size_t(c)]);
        for (uint64_t first : values)
        {
            double lhs;
            memcpy(&lhs, &first, sizeof(lhs));
            for (uint64_t second : values)
            {
                double rhs;
                memcpy(&rhs, &second, sizeof(rhs));
                EXPECT_EQ(target(*entries[k].registers, {{first, 0}, {second, 0}}), compare(lhs, rhs, c) ? 1u : 2u) << lhs << " " << rhs;
                // Narrowing can change the verdict: two doubles that differ only in low bits
                // become equal floats. The expected value is therefore computed from the narrowed
                // pair and not from lhs and rhs.
                float lf = float(lhs);
                float rf = float(rhs);
                EXPECT_EQ(target(*entries[k].floats, {{bitsOf(lf), 0}, {bitsOf(rf), 0}}), compare(double(lf), double(rf), c) ? 1u : 2u)
                    << lf << " " << rf << " as floats";
            }
            EXPECT_EQ(target(*entries[k].zero, {{first, 0}}), compare(lhs, 0.0, c) ? 1u : 2u) << lhs;
            EXPECT_EQ(target(*entries[k].negativeZero, {{first, 0}}), compare(lhs, -0.0, c) ? 1u : 2u) << lhs;
        }
        // A NaN takes the false target exactly for the conditions that are not negations
        bool negation =
            c == IrCondition::NotEq || c == IrCondition::NotLt || c == IrCondition::NotLe || c == IrCondition::NotGt || c == IrCondition::NotGe;
        // Here NotLt and Ge part ways: NaN < 1 is false, so NotLt goes to block 1, while NaN >= 1
        // is false as well and Ge goes to block 2. A lowering that treated the two as one
        // condition would fail on this line.
        EXPECT_EQ(target(*entries[k].registers, {{bitsOf(double(NAN)), 0}, {bitsOf(1.0), 0}}), negation ? 1u : 2u);
        EXPECT_EQ(target(*entries[k].zero, {{bitsOf(double(NAN)), 0}}), negation ? 1u : 2u);
    }
}

TEST_F(ArithExecA64, NumericForLoopTestsEachStepDirection)
{
    // Block 1 is the loop, block 2 the exit
    F& f = function();
    IrOp loop = f.block(IrBlockKind::Internal);
    IrOp exit = f.block(IrBlockKind::Internal);
    IrOp index = load(f, Kind::Double, 1);
    IrOp limit = load(f, Kind::Double, 2);
    IrOp step = load(f, Kind::Double, 3);
    // With a step above 0 the loop goes on while index <= limit, otherwise while limit <= index.
    // So {3, 3, 1} goes on and {4, 3, 1} leaves. A NaN index or limit makes either test false,
    // which means the exit.
    f.inst(IrCmd::JUMP_FORN_LOOP_COND, {index, limit, step, loop, exit});
    for (IrOp target : {loop, exit})
    {
        f.begin(target);
        f.inst(IrCmd::NOP);
    }
    const Label& entry = add(f);
    h->place();

    struct Case
    {
        double index;
        double limit;
        double step;
        // The expected target: 1 to stay in the loop, 2 to leave it.
        uint64_t block;
    };
    const Case cases[] = {
        {1, 3, 1, 1},
        {3, 3, 1, 1},
        {4, 3, 1, 2},
        {3, 1, -1, 1},
        {0, 1, -1, 2},
        // Step 0 is the negative-step test: on while limit <= index
        {1, 1, 0, 1},
        {1, 2, 0, 2},
        {2, 1, 0, 1},
        {1, NAN, 1, 2},
        {1, NAN, -1, 2},
        {NAN, 1, 1, 2},
        // A NaN step takes the negative-step test too
        {2, 1, NAN, 1},
        {1, 2, NAN, 2},
    };
    for (const Case& c : cases)
        EXPECT_EQ(target(entry, {{bitsOf(c.index), 0}, {bitsOf(c.limit), 0}, {bitsOf(c.step), 0}}), c.block)
            << c.index << " " << c.limit << " " << c.step;
}

TEST_F(ArithExecA64, NumberToIndexJumpsForAnythingButAnExactInt)
{
    // Both ends of the int range are here with the first value past each. 3.5 and the smallest
    // denormal truncate to 3 and 0, which do not convert back to the same double, so they must
    // take the jump.
    const double values[] = {
        3.0, -3.0, 0.0, -0.0, 2147483647.0, -2147483648.0, 3.5, NAN, INFINITY, 2147483648.0, -2147483649.0, 4.9406564584124654e-324};
    // Without the feature the lowering converts to an int and back and compares; with it fjcvtzs
    // reports by itself whether the conversion was exact. Both have to agree with the folder,
    // apart from -0.0.
    for (unsigned features : {0u, unsigned(Feature_JSCVT)})
    {
        SCOPED_TRACE(features ? "JSCVT" : "round trip");
        start(features);
        // Block 0 stores the index and leaves with 0; block 1 is taken otherwise
        F& f = function();
        IrOp fail = f.block(IrBlockKind::Fallback);
        store(f, Kind::Int, f.inst(IrCmd::TRY_NUM_TO_INDEX, {load(f, Kind::Double, 1), fail}));
        f.begin(fail);
        f.inst(IrCmd::NOP);
        const Label& entry = add(f);
        h->place();

        for (double value : values)
        {
            HostIrHooks hooks;
            // The expected outcome comes from folding the same command on a constant operand.
            // Folding rewrites the function in place, so each value gets a builder of its own.
            IrBuilder build(hooks);
            IrOp block = build.block(IrBlockKind::Internal);
            IrOp target = build.block(IrBlockKind::Fallback);
            build.beginBlock(block);
            IrOp r = build.inst(IrCmd::TRY_NUM_TO_INDEX, build.constDouble(value), target);
            // A jump put in its place ends the block here
            build.function.blocks[block.index].finish = r.index;
            // Folding leaves one of two traces: a JUMP in place of the command when the number is
            // no exact int, or the int constant when it is. The checks below read that trace from
            // the same instruction index.
            foldConstants(build, build.function, build.function.blocks[block.index], r.index);
            const IrInst& inst = build.function.instructions[r.index];
            // fjcvtzs counts -0 as inexact: that index goes the slow way, to the same result
            bool jumps = inst.cmd == IrCmd::JUMP || (features != 0 && bitsOf(value) == bitsOf(-0.0));

            EXPECT_EQ(run(entry, {{bitsOf(value), 0}}), jumps ? 1u : 0u) << value;
            if (!jumps)
            {
                // Only reached when the index was stored; after a jump R5 still holds its nil. The
                // first operand of the folded instruction is the int the code should have written.
                EXPECT_EQ(int32_t(payload(5)), build.function.constOp(inst.ops[0]).valueInt) << value;
            }
        }
    }
}

// Each row pairs a vector command with the float command whose folded result its lanes are checked
// against, so the two must be the same operation with the same number of operands.
const IrCmd kVectorCommands[][2] = {
    {IrCmd::ADD_VEC, IrCmd::ADD_FLOAT},
    {IrCmd::SUB_VEC, IrCmd::SUB_FLOAT},
    {IrCmd::MUL_VEC, IrCmd::MUL_FLOAT},
    {IrCmd::DIV_VEC, IrCmd::DIV_FLOAT},
    {IrCmd::MIN_VEC, IrCmd::MIN_FLOAT},
    {IrCmd::MAX_VEC, IrCmd::MAX_FLOAT},
    {IrCmd::UNM_VEC, IrCmd::UNM_FLOAT},
    {IrCmd::FLOOR_VEC, IrCmd::FLOOR_FLOAT},
    {IrCmd::CEIL_VEC, IrCmd::CEIL_FLOAT},
    {IrCmd::ABS_VEC, IrCmd::ABS_FLOAT},
};

// Has to agree with kVectorCommands: a command with one operand that is added there but not here
// would be built with two.
bool isUnaryVec(IrCmd cmd)
{
    return cmd == IrCmd::UNM_VEC || cmd == IrCmd::FLOOR_VEC || cmd == IrCmd::CEIL_VEC || cmd == IrCmd::ABS_VEC;
}

// Runs each command on triples of grid values and checks lane by lane against the folded float
// command. MIN_VEC and MAX_VEC get a second function in which their operands die, as there the
// result may share a register with an operand.
TEST_F(ArithExecA64, VectorLanesAgreeWithTheFoldedFloatCommand)
{
    // R5 = cmd(R1, R2) on vectors; MIN_VEC and MAX_VEC also with the result in an operand's register
    std::vector<const Label*> entries;
    for (const auto& pair : kVectorCommands)
    {
        F& f = function();
        IrOp a = f.inst(IrCmd::LOAD_TVALUE, {F::vmReg(1)});
        IrOp b = f.inst(IrCmd::LOAD_TVALUE, {F::vmReg(2)});
        IrOp r = isUnaryVec(pair[0]) ? f.inst(pair[0], {a}) : f.inst(pair[0], {a, b});
        f.inst(IrCmd::STORE_TVALUE, {F::vmReg(5), r});
        // Both operands live on: the blend writes a register of its own
        f.inst(IrCmd::STORE_TVALUE, {F::vmReg(6), a});
        f.inst(IrCmd::STORE_TVALUE, {F::vmReg(7), b});
        entries.push_back(&add(f));
    }
    // No store of a or b follows the command in these functions, so it is their last use and their
    // registers are free for the result.
    std::vector<const Label*> dying;
    for (IrCmd cmd : {IrCmd::MIN_VEC, IrCmd::MAX_VEC})
    {
        F& f = function();
        IrOp a = f.inst(IrCmd::LOAD_TVALUE, {F::vmReg(1)});
        IrOp b = f.inst(IrCmd::LOAD_TVALUE, {F::vmReg(2)});
        f.inst(IrCmd::STORE_TVALUE, {F::vmReg(5), f.inst(cmd, {a, b})});
        dying.push_back(&add(f));
    }
    h->place();

    std::vector<float> values;
    for (uint64_t bits : gridValues(Grid::Doubles))
    {
        double value;
        memcpy(&value, &bits, sizeof(value));
        values.push_back(float(value));
    }

    // The index runs first through the table and then through the two dying functions, MIN_VEC and
    // MAX_VEC in the order they were pushed.
    for (size_t k = 0; k < std::size(kVectorCommands) + 2; k++)
    {
        bool dies = k >= std::size(kVectorCommands);
        IrCmd vec = dies ? (k == std::size(kVectorCommands) ? IrCmd::MIN_VEC : IrCmd::MAX_VEC) : kVectorCommands[k][0];
        // For the two dying functions k is past the end of the table. The minimum and maximum are
        // decided first, so the table is read only with an index inside it.
        IrCmd scalar = vec == IrCmd::MIN_VEC ? IrCmd::MIN_FLOAT : vec == IrCmd::MAX_VEC ? IrCmd::MAX_FLOAT : kVectorCommands[k][1];
        SCOPED_TRACE(getCmdName(vec));
        const Label& entry = dies ? *dying[k - std::size(kVectorCommands)] : *entries[k];

        // Three lanes at a time through the grid
        for (size_t i = 0; i + 2 < values.size(); i += 3)
        {
            // j goes up by 2 while a triple has three lanes, so successive triples overlap: the
            // value in lane 2 of one is in lane 0 of the next. The pairs of operands thus vary
            // from lane to lane.
            for (size_t j = 0; j + 2 < values.size(); j += 2)
            {
                ASSERT_EQ(run(entry, {lanes(values[i], values[i + 1], values[i + 2]), lanes(values[j], values[j + 1], values[j + 2])}), 0u);
                for (int l = 0; l < 3; l++)
                {
                    // The folder takes float operands as the bits of doubles. Widening a float is
                    // exact, so nothing is lost on the way.
                    std::vector<uint64_t> operands = {bitsOf(double(values[i + l])), bitsOf(double(values[j + l]))};
                    operands.resize(isUnaryVec(vec) ? 1 : 2);
                    std::optional<IrConst> expected = folded(scalar, Kind::Float, operands);
                    ASSERT_TRUE(expected.has_value());
                    float want = float(expected->valueDouble);
                    float got = lane(slot(5), l);
                    // As with the doubles, a NaN may have any pattern, while other lanes must
                    // match to the bit, signed zeros included.
                    if (isnan(want))
                        EXPECT_TRUE(isnan(got)) << values[i + l] << " " << values[j + l];
                    else
                        EXPECT_EQ(bitsOf(got), bitsOf(want)) << values[i + l] << " " << values[j + l] << " lane " << l;
                }
            }
        }
    }
}

TEST_F(ArithExecA64, VectorSelectsDotProductsAndLanes)
{
    // SELECT_VEC(A, B, B, D) to R5 with B live on, DOT_VEC and lanes 0 and 2 to R6, TAG_VECTOR to R7
    F& f = function();
    IrOp a = f.inst(IrCmd::LOAD_TVALUE, {F::vmReg(1)});
    IrOp b = f.inst(IrCmd::LOAD_TVALUE, {F::vmReg(2)});
    IrOp d = f.inst(IrCmd::LOAD_TVALUE, {F::vmReg(3)});
    f.inst(IrCmd::STORE_TVALUE, {F::vmReg(5), f.inst(IrCmd::SELECT_VEC, {a, b, b, d})});
    // Used after the select, so A and D are still live there as well, and the result needs a
    // register apart from all three operands.
    IrOp dot = f.inst(IrCmd::DOT_VEC, {a, d});
    IrOp x = f.inst(IrCmd::EXTRACT_VEC, {b, f.constInt(0)});
    IrOp z = f.inst(IrCmd::EXTRACT_VEC, {b, f.constInt(2)});
    // Puts three scalar results into one slot so that a single run can check them: lane 0 is the
    // dot product, lanes 1 and 2 are B's x and z.
    f.inst(IrCmd::STORE_VECTOR, {F::vmReg(6), dot, x, z});
    f.inst(IrCmd::STORE_TVALUE, {F::vmReg(7), f.inst(IrCmd::TAG_VECTOR, {b})});
    // B dies at the select while A lives on: B's register is the one reuse must not take
    F& g = function();
    IrOp a2 = g.inst(IrCmd::LOAD_TVALUE, {F::vmReg(1)});
    IrOp b2 = g.inst(IrCmd::LOAD_TVALUE, {F::vmReg(2)});
    IrOp d2 = g.inst(IrCmd::LOAD_TVALUE, {F::vmReg(3)});
    g.inst(IrCmd::STORE_TVALUE, {F::vmReg(5), g.inst(IrCmd::SELECT_VEC, {a2, b2, b2, d2})});
    g.inst(IrCmd::STORE_TVALUE, {F::vmReg(6), a2});
    const Label& entry = add(f);
    const Label& dying = add(g);
    h->place();

    ASSERT_EQ(run(entry, {lanes(1.0f, 2.0f, 3.0f), lanes(10.0f, 20.0f, 30.0f), lanes(10.0f, -1.0f, 30.0f)}), 0u);
    // B's lanes where B and D are equal, A's elsewhere
    EXPECT_EQ(lane(slot(5), 0), 10.0f);
    EXPECT_EQ(lane(slot(5), 1), 2.0f);
    EXPECT_EQ(lane(slot(5), 2), 30.0f);
    // 10 - 2 + 90 = 98. A and D are the operands; taking B for either would give another sum.
    EXPECT_EQ(lane(slot(6), 0), (1.0f * 10.0f + 2.0f * -1.0f) + 3.0f * 30.0f);
    EXPECT_EQ(lane(slot(6), 1), 10.0f);
    EXPECT_EQ(lane(slot(6), 2), 30.0f);
    EXPECT_EQ(lane(slot(7), 0), 10.0f);
    EXPECT_EQ(lane(slot(7), 2), 30.0f);
    // The inputs come in with tag 0, so a vector tag here can only have been set by the command.
    EXPECT_EQ(slot(7)->tt, LUA_TVECTOR);

    ASSERT_EQ(run(dying, {lanes(1.0f, 2.0f, 3.0f), lanes(10.0f, 20.0f, 30.0f), lanes(10.0f, -1.0f, 30.0f)}), 0u);
    EXPECT_EQ(lane(slot(5), 0), 10.0f);
    EXPECT_EQ(lane(slot(5), 1), 2.0f);
    EXPECT_EQ(lane(slot(5), 2), 30.0f);
    // Checks that the select left A alone. Lane 1 is the telling one only for A's own value, 2,
    // since B has 20 there.
    EXPECT_EQ(lane(slot(6), 1), 2.0f);
}

// A tagged value as the VM holds it: payload and tag
std::pair<uint64_t, uint64_t> tagged(uint64_t payload, uint32_t tag)
{
    // The tag belongs in the last four bytes of the slot, the high half of the second word. The
    // low half, a vector's third lane, stays 0.
    return {payload, uint64_t(tag) << 32};
}

// Three commands judge the same value in one run, each by its own route: NOT_ANY by a loaded tag
// and payload, SELECT_IF_TRUTHY by the whole value, and JUMP_IF_TRUTHY by the VM register itself.
// They have to agree on which values count as false.
TEST_F(ArithExecA64, TruthTestsTakeNilAndFalseOnly)
{
    // R5 = NOT_ANY(tag, value of R1); R6 = SELECT_IF_TRUTHY(R1, R2, R3); block 1 when JUMP_IF_TRUTHY
    F& f = function();
    IrOp yes = f.block(IrBlockKind::Internal);
    IrOp no = f.block(IrBlockKind::Internal);
    IrOp tag = f.inst(IrCmd::LOAD_TAG, {F::vmReg(1)});
    IrOp value = f.inst(IrCmd::LOAD_INT, {F::vmReg(1)});
    f.inst(IrCmd::STORE_INT, {F::vmReg(5), f.inst(IrCmd::NOT_ANY, {tag, value})});
    IrOp whole = f.inst(IrCmd::LOAD_TVALUE, {F::vmReg(1)});
    IrOp b = f.inst(IrCmd::LOAD_TVALUE, {F::vmReg(2)});
    IrOp c = f.inst(IrCmd::LOAD_TVALUE, {F::vmReg(3)});
    f.inst(IrCmd::STORE_TVALUE, {F::vmReg(6), f.inst(IrCmd::SELECT_IF_TRUTHY, {whole, b, c})});
    f.inst(IrCmd::JUMP_IF_TRUTHY, {F::vmReg(1), yes, no});
    for (IrOp target : {yes, no})
    {
        f.begin(target);
        f.inst(IrCmd::NOP);
    }
    // NOT_ANY of a constant boolean tag
    F& g = function();
    IrOp flag = g.inst(IrCmd::LOAD_INT, {F::vmReg(1)});
    // With the tag known while lowering, only the payload is left to test at run time.
    g.inst(IrCmd::STORE_INT, {F::vmReg(5), g.inst(IrCmd::NOT_ANY, {g.constTag(LUA_TBOOLEAN), flag})});
    const Label& entry = add(f);
    const Label& boolean = add(g);
    h->place();

    struct Case
    {
        uint64_t payload;
        uint32_t tag;
        bool falsy;
    };
    // Most rows have payload 0 under a tag that is true in Lua, such as the number 0 and a null
    // light userdata. A test that looked at the payload without the tag would call them false.
    const Case cases[] = {
        {0, LUA_TNIL, true},
        {0, LUA_TBOOLEAN, true},
        {1, LUA_TBOOLEAN, false},
        {0, LUA_TNUMBER, false},
        {0, LUA_TLIGHTUSERDATA, false},
        {0, LUA_TSTRING, false},
        {0, LUA_TVECTOR, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.tag);
        EXPECT_EQ(target(entry, {tagged(c.payload, c.tag), lanes(1.0f, 2.0f, 3.0f), lanes(4.0f, 5.0f, 6.0f)}), c.falsy ? 2u : 1u);
        EXPECT_EQ(uint32_t(payload(5)), c.falsy ? 1u : 0u);
        // R2 and R3 hold different vectors, so one lane shows which was chosen: 1 for R2, 4 for
        // R3. The other lane shows that the value was moved whole, past its first eight bytes.
        EXPECT_EQ(lane(slot(6), 0), c.falsy ? 4.0f : 1.0f);
        EXPECT_EQ(lane(slot(6), 2), c.falsy ? 6.0f : 3.0f);
    }
    for (uint64_t flagValue : {0, 1})
    {
        // R1's own tag is 0 here, that of nil. A flag of 1 still has to give 0, because the
        // command goes by its constant tag and not by the slot.
        ASSERT_EQ(run(boolean, {{flagValue, 0}}), 0u);
        EXPECT_EQ(uint32_t(payload(5)), flagValue == 0 ? 1u : 0u);
    }
}

TEST_F(ArithExecA64, IntegerComparisonsWithAConstantOnEitherSideAgreeWithTheFolder)
{
    // R5 = CMP_INT(constant, R1) and CMP_INT(R1, constant) per condition and constant; constants
    // past the immediate range and negative ones among them
    const int constants[] = {0, 5, 4095, 4096, -1, INT32_MIN};
    const IrCondition conditions[] = {IrCondition::Eq, IrCondition::NotEq, IrCondition::Lt, IrCondition::Le, IrCondition::Gt, IrCondition::Ge,
        IrCondition::NotLt, IrCondition::ULt, IrCondition::UGe, IrCondition::UGt};
    struct Variant
    {
        int constant;
        IrCondition condition;
        bool left;
        bool wide;
        const Label* entry;
    };
    // Six constants, ten conditions, two sides and two widths make 240 functions, all placed
    // together before the first one runs.
    std::vector<Variant> variants;
    for (int k : constants)
        for (IrCondition c : conditions)
            for (bool left : {true, false})
                for (bool wide : {false, true})
                    variants.push_back({k, c, left, wide, nullptr});
    for (Variant& v : variants)
    {
        F& f = function();
        IrOp value = load(f, v.wide ? Kind::Int64 : Kind::Int, 1);
        // constInt64 gets the constant with its sign extended, so -1 stays -1 in the wide compare.
        IrOp k = v.wide ? f.constInt64(v.constant) : f.constInt(v.constant);
        IrCmd cmd = v.wide ? IrCmd::CMP_INT64 : IrCmd::CMP_INT;
        // A constant on the left must not be swapped to the right without turning the condition
        // round: 5 < x is x > 5, not x < 5. Eq and NotEq alone would not show such a mistake.
        store(f, Kind::Int, v.left ? f.inst(cmd, {k, value, F::cond(v.condition)}) : f.inst(cmd, {value, k, F::cond(v.condition)}));
        v.entry = &add(f);
    }
    h->place();

    std::vector<uint64_t> values = gridValues(Grid::Integers);
    for (const Variant& v : variants)
    {
        SCOPED_TRACE(Vorn::CodeGen::textForCondition[size_t(v.condition)]);
        for (uint64_t value : values)
        {
            Kind kind = v.wide ? Kind::Int64 : Kind::Int;
            // The folder takes operands as raw bits, so the constant must have the form of its
            // width: -1 is 0xFFFFFFFF for an int and sixteen F digits for an int64.
            uint64_t k = v.wide ? uint64_t(int64_t(v.constant)) : uint64_t(uint32_t(v.constant));
            std::vector<uint64_t> operands = v.left ? std::vector<uint64_t>{k, value} : std::vector<uint64_t>{value, k};
            std::optional<IrConst> expected = folded(v.wide ? IrCmd::CMP_INT64 : IrCmd::CMP_INT, kind, operands, {F::cond(v.condition)});
            ASSERT_TRUE(expected.has_value());
            // The full 64 bits go into the slot for both widths. LOAD_INT takes only the low half,
            // so the narrow variants also show that the upper half has no influence.
            ASSERT_EQ(run(*v.entry, {{value, 0}}), 0u);
            EXPECT_EQ(uint32_t(payload(5)), uint32_t(expected->valueInt))
                << std::hex << value << " against " << v.constant << (v.left ? " on the left" : " on the right");
        }
    }
}

// Two values are equal only if both the tag and the payload match, and NotEq must be the exact
// opposite of that, not a test that both parts differ.
TEST_F(ArithExecA64, SplitValueComparisonsCombineTagAndValue)
{
    // R5 = CMP_SPLIT_TVALUE(tag of R1, number, value of R1, R2's number) for Eq and NotEq; R6 the
    // same for booleans against the constant true
    std::vector<const Label*> entries;
    for (IrCondition c : {IrCondition::Eq, IrCondition::NotEq})
    {
        F& f = function();
        IrOp tag = f.inst(IrCmd::LOAD_TAG, {F::vmReg(1)});
        IrOp number = load(f, Kind::Double, 1);
        IrOp other = load(f, Kind::Double, 2);
        store(f, Kind::Int, f.inst(IrCmd::CMP_SPLIT_TVALUE, {tag, f.constTag(LUA_TNUMBER), number, other, F::cond(c)}));
        IrOp flag = f.inst(IrCmd::LOAD_INT, {F::vmReg(1)});
        // Takes the tag loaded for the number compare once more, so it must have survived that
        // compare.
        IrOp verdict = f.inst(IrCmd::CMP_SPLIT_TVALUE, {tag, f.constTag(LUA_TBOOLEAN), flag, f.constInt(1), F::cond(c)});
        f.inst(IrCmd::STORE_INT, {F::vmReg(6), verdict});
        entries.push_back(&add(f));
    }
    h->place();

    struct Case
    {
        uint64_t payload;
        uint32_t tag;
        // Goes into R2 without a tag; the command compares R2's number by value only and checks
        // the tag of R1.
        double other;
        bool numberEqual;
        bool booleanEqual;
    };
    // The NaN row has matching tags and bits and must still be unequal, as the payloads are
    // compared as numbers. The last row has the payload of true under a tag that is not boolean.
    const Case cases[] = {
        {bitsOf(2.0), LUA_TNUMBER, 2.0, true, false},
        {bitsOf(2.0), LUA_TNUMBER, 3.0, false, false},
        {bitsOf(double(NAN)), LUA_TNUMBER, double(NAN), false, false},
        // The same bits under another tag
        {bitsOf(2.0), LUA_TINTEGER, 2.0, false, false},
        {1, LUA_TBOOLEAN, 0.0, false, true},
        {0, LUA_TBOOLEAN, 0.0, false, false},
        {1, LUA_TLIGHTUSERDATA, 0.0, false, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.tag);
        for (int eq = 0; eq < 2; eq++)
        {
            ASSERT_EQ(run(*entries[size_t(eq)], {tagged(c.payload, c.tag), {bitsOf(c.other), 0}}), 0u);
            bool equal = eq == 0;
            // The expected flag is 1 when the verdict matches the condition asked: for NotEq,
            // equal is false, so an unequal pair gives false == false and hence 1.
            EXPECT_EQ(uint32_t(payload(5)), c.numberEqual == equal ? 1u : 0u) << (equal ? "eq" : "ne");
            EXPECT_EQ(uint32_t(payload(6)), c.booleanEqual == equal ? 1u : 0u) << (equal ? "eq" : "ne");
        }
    }
}

TEST_F(ArithExecA64, TagAndIntegerJumpsAndSelectsAgreeWithTheFolder)
{
    // JUMP_EQ_TAG of R1's tag against each tag constant, nil (the cbz form) included; JUMP_CMP_INT
    // of R1 against constants; CMP_TAG of R1 and R2; SELECT_NUM and SELECT_INT64 of R1 to R4
    const uint8_t tags[] = {LUA_TNIL, LUA_TBOOLEAN, LUA_TNUMBER, LUA_TSTRING};
    std::vector<const Label*> tagJumps;
    for (uint8_t tag : tags)
    {
        F& f = function();
        IrOp yes = f.block(IrBlockKind::Internal);
        IrOp no = f.block(IrBlockKind::Internal);
        f.inst(IrCmd::JUMP_EQ_TAG, {f.inst(IrCmd::LOAD_TAG, {F::vmReg(1)}), f.constTag(tag), yes, no});
        for (IrOp target : {yes, no})
        {
            f.begin(target);
            f.inst(IrCmd::NOP);
        }
        tagJumps.push_back(&add(f));
    }
    const int constants[] = {0, 7, 4096, -1};
    const IrCondition conditions[] = {IrCondition::Eq, IrCondition::NotEq, IrCondition::Lt, IrCondition::Ge, IrCondition::UGt};
    std::vector<const Label*> intJumps;
    for (int k : constants)
    {
        for (IrCondition c : conditions)
        {
            F& f = function();
            IrOp yes = f.block(IrBlockKind::Internal);
            IrOp no = f.block(IrBlockKind::Internal);
            f.inst(IrCmd::JUMP_CMP_INT, {load(f, Kind::Int, 1), f.constInt(k), F::cond(c), yes, no});
            for (IrOp target : {yes, no})
            {
                f.begin(target);
                f.inst(IrCmd::NOP);
            }
            // Entries are pushed by constant and then by condition. The checks walk the same two
            // loops with a running index, so the order of the loops must stay the same in both
            // places.
            intJumps.push_back(&add(f));
        }
    }
    F& g = function();
    IrOp tagA = g.inst(IrCmd::LOAD_TAG, {F::vmReg(1)});
    // The second operand is a VM register, so its tag is read from the slot; the next compare has
    // a constant on the left instead and asks for NotEq.
    store(g, Kind::Int, g.inst(IrCmd::CMP_TAG, {tagA, F::vmReg(2), F::cond(IrCondition::Eq)}));
    g.inst(IrCmd::STORE_INT, {F::vmReg(6), g.inst(IrCmd::CMP_TAG, {g.constTag(LUA_TNUMBER), tagA, F::cond(IrCondition::NotEq)})});
    const Label& tagCompare = add(g);
    F& s = function();
    IrOp n[4];
    IrOp i[4];
    for (uint32_t k = 0; k < 4; k++)
    {
        // The same four slots are loaded once as doubles and once as int64s, so both selects can
        // work on one set of inputs, with eight values live at once.
        n[k] = load(s, Kind::Double, k + 1);
        i[k] = load(s, Kind::Int64, k + 1);
    }
    // SELECT_NUM gives its second operand when the third and fourth are equal and its first
    // otherwise. SELECT_INT64 does the same with the condition it is given, here Lt.
    store(s, Kind::Double, s.inst(IrCmd::SELECT_NUM, {n[0], n[1], n[2], n[3]}));
    s.inst(IrCmd::STORE_INT64, {F::vmReg(6), s.inst(IrCmd::SELECT_INT64, {i[0], i[1], i[2], i[3], F::cond(IrCondition::Lt)})});
    const Label& selects = add(s);
    h->place();

    for (size_t t = 0; t < std::size(tags); t++)
    {
        for (uint8_t actual : tags)
            EXPECT_EQ(target(*tagJumps[t], {tagged(0, actual)}), actual == tags[t] ? 1u : 2u) << int(tags[t]) << " " << int(actual);
    }

    std::vector<uint64_t> values = gridValues(Grid::Integers);
    size_t entry = 0;
    for (int k : constants)
    {
        for (IrCondition c : conditions)
        {
            SCOPED_TRACE(Vorn::CodeGen::textForCondition[size_t(c)]);
            for (uint64_t value : values)
            {
                // Only the low 32 bits count, read as a signed int, just as LOAD_INT takes them
                // from the slot.
                bool taken = compare(int(uint32_t(value)), k, c);
                EXPECT_EQ(target(*intJumps[entry], {{value, 0}}), taken ? 1u : 2u) << int(uint32_t(value)) << " against " << k;
            }
            entry++;
        }
    }

    for (uint8_t first : tags)
    {
        for (uint8_t second : tags)
        {
            ASSERT_EQ(run(tagCompare, {tagged(0, first), tagged(0, second)}), 0u);
            EXPECT_EQ(uint32_t(payload(5)), first == second ? 1u : 0u);
            EXPECT_EQ(uint32_t(payload(6)), first != LUA_TNUMBER ? 1u : 0u);
        }
    }

    std::vector<uint64_t> numbers = gridValues(Grid::Doubles);
    for (size_t k = 0; k + 3 < numbers.size(); k++)
    {
        // Takes four neighbours of the grid at a time. Neighbours are seldom equal, so SELECT_NUM
        // would hardly ever choose its second operand without the step below that copies C over D.
        std::vector<uint64_t> four(numbers.begin() + long(k), numbers.begin() + long(k) + 4);
        // C equal to D once in a while
        if (k % 3 == 0)
            four[3] = four[2];
        std::optional<IrConst> number = folded(IrCmd::SELECT_NUM, Kind::Double, four);
        ASSERT_TRUE(number.has_value());
        ASSERT_EQ(run(selects, {{four[0], 0}, {four[1], 0}, {four[2], 0}, {four[3], 0}}), 0u);
        EXPECT_EQ(payload(5), bitsOf(number->valueDouble));
        // The bits of the doubles are read as signed integers here: those of -1.0 have the top bit
        // set and so are less than those of 0.0.
        long long c = (long long)four[2];
        long long d = (long long)four[3];
        EXPECT_EQ(payload(6), c < d ? four[1] : four[0]);
    }
}

// The VM functions the code calls, counted on their way through
int vmCalls = 0;
// Hold the VM's own functions while the counting ones stand in the context. They are globals
// because the context takes plain function pointers, which can carry no state; SetUp fills them
// before any code runs.
int (*equalVal)(lua_State*, const lua_TValue*, const lua_TValue*) = nullptr;
const lua_TValue* (*getTm)(LuaTable*, TMS, TString*) = nullptr;

int countedEqual(lua_State* L, const lua_TValue* a, const lua_TValue* b)
{
    vmCalls++;
    return equalVal(L, a, b);
}

const lua_TValue* countedGetTm(LuaTable* events, TMS event, TString* name)
{
    vmCalls++;
    return getTm(events, event, name);
}

// Adds call counting to the fixture by swapping two entries of the native context. Lowered code
// that calls the VM through these entries passes the counters first and then the real function, so
// its results stay the same.
struct VmCallExecA64 : ArithExecA64
{
    void SetUp() override
    {
        // Must come first, as it creates the harness whose context is changed below. A later call
        // of start would make a new context without the counters.
        ArithExecA64::SetUp();
        equalVal = h->context.luaV_equalval;
        h->context.luaV_equalval = countedEqual;
        getTm = h->context.luaT_gettm;
        h->context.luaT_gettm = countedGetTm;
        vmCalls = 0;
    }

    // Runs source in the interpreter, its results pushed
    void doString(const char* source, int nresults)
    {
        // load leaves the compiled function on top of the stack, where lua_call takes it and puts
        // the results in its place.
        h->load(source);
        lua_call(h->L, 0, nresults);
    }

    // Runs the Lua source that leaves the values of slots 1 to n on the stack, then the code
    uint64_t runOn(const Label& entry, const char* source, int n)
    {
        // With only slot 0 left, the results of the source land in slots 1 to n, which are the
        // registers the code reads.
        lua_settop(h->L, 1);
        doString((std::string("return ") + source).c_str(), n);
        for (int i = 0; i < 8; i++)
            lua_pushnil(h->L);
        // Reset only after the source has run, so that the count covers the native code alone.
        vmCalls = 0;
        return h->enter(proto, entry);
    }
};

// The interpreter gives the expected verdict for each pair first, then the lowered compare is run
// on freshly made values from the same source. Beside the result, the test checks a number held
// across the call and whether the VM was asked at all.
TEST_F(VmCallExecA64, ComparisonsOfAnyValueAgreeWithTheInterpreter)
{
    // R5 = CMP_ANY(R1, R2) per condition; R3's number, restorable from its VM register, is
    // stored to R6 after the compare on both of its paths
    const IrCondition conditions[] = {IrCondition::Eq, IrCondition::Lt, IrCondition::Le};
    std::vector<const Label*> entries;
    for (IrCondition c : conditions)
    {
        F& f = function();
        // Loaded before the compare and stored after it, so it has to outlive a call that may
        // overwrite the register it is in.
        IrOp number = load(f, Kind::Double, 3);
        store(f, Kind::Int, f.inst(IrCmd::CMP_ANY, {F::vmReg(1), F::vmReg(2), F::cond(c)}));
        f.inst(IrCmd::STORE_DOUBLE, {F::vmReg(6), number});
        entries.push_back(&add(f));
    }
    h->place();

    // The metamethods answer differently from a plain comparison of v. With v 3 and 1, __eq is
    // true as both are odd, __lt is true as 3 > 1, and __le is true as 3 >= 2; with v 1 and 3 the
    // last two are false.
    doString(R"(
        __mt = {
            __eq = function(a, b) return a.v % 2 == b.v % 2 end,
            -- Each call twice as deep as the one before, so that the VM stack moves: the code
            -- must find its registers anew
            __lt = function(a, b)
                local function depth(n) if n > 0 then return depth(n - 1) + 1 end return 0 end
                __depth = (__depth or 50) * 2
                depth(__depth)
                return a.v > b.v
            end,
            __le = function(a, b) return a.v >= b.v + 1 end,
        }
    )",
        0);

    const char* sources[] = {
        "setmetatable({v = 1}, __mt), setmetatable({v = 3}, __mt), 2.5",
        "setmetatable({v = 1}, __mt), setmetatable({v = 2}, __mt), 2.5",
        "setmetatable({v = 3}, __mt), setmetatable({v = 1}, __mt), 2.5",
        "1, 2, 2.5",
        "'b', 'a', 2.5",
        "1, '1', 2.5",
    };
    for (const char* source : sources)
    {
        SCOPED_TRACE(source);
        // The interpreter's verdicts on the same values; nil where it raises an error
        lua_settop(h->L, 1);
        // Builds a chunk that binds the first two values of the source, drops the third and
        // returns three verdicts. pcall turns an error, such as ordering 1 against '1', into no
        // result, which arrives as nil.
        doString((std::string("local a, b = ") + source +
                     " local function v(f) local ok, r = pcall(f) if ok then return r end end"
                     " return v(function() return a == b end), v(function() return a < b end), v(function() return a <= b end)")
                     .c_str(),
            3);
        // One entry each for ==, < and <=: 1 or 0 for the answer, -1 where the interpreter raised
        // an error. There is nothing to compare with in that case, so the loop below skips it.
        int verdicts[3];
        for (int k = 0; k < 3; k++)
            verdicts[k] = lua_isnil(h->L, 2 + k) ? -1 : lua_toboolean(h->L, 2 + k);
        // Derived from the verdicts: if ordering raised no error the types match. For 1 and '1' it
        // did raise one and == was false, so no call to the VM is expected.
        bool sameType = verdicts[1] != -1 || verdicts[0] == 1;
        // Values with metamethods are ordered
        if (strstr(source, "__mt"))
        {
            EXPECT_NE(verdicts[1], -1);
        }

        for (size_t k = 0; k < 3; k++)
        {
            if (verdicts[k] == -1)
                continue;
            ASSERT_EQ(runOn(*entries[k], source, 3), 0u);
            EXPECT_EQ(uint32_t(payload(5)), uint32_t(verdicts[k])) << "condition " << k;
            // slot looks up the base again, which matters here because __lt may have moved the
            // stack during the run.
            EXPECT_EQ(nvalue(slot(6)), 2.5);
            // Equality of values of different types is decided without the VM
            if (k == 0)
            {
                EXPECT_EQ(vmCalls, sameType ? 1 : 0);
            }
        }
    }
}

TEST_F(VmCallExecA64, TablesAndUserdataThroughTheVm)
{
    // Has to be on while the function is lowered, so it is set before add and lasts to the end of
    // the test.
    ScopedFlag<bool> chaos(FFlag::DebugCodegenChaosA64, true);

    // R5 = #R1; R6 = a new table; R7 = R1 duplicated; R1[key in R2] := 7.5 through the slot
    // TABLE_SETNUM gives; R8 = a new userdata of tag 3. Under chaos the table is in x0 and the
    // key in w1, the register the call's second argument overwrites.
    F& f = function();
    IrOp table = f.inst(IrCmd::LOAD_POINTER, {F::vmReg(1)});
    IrOp key = f.inst(IrCmd::LOAD_INT, {F::vmReg(2)});
    // Gives the address of the slot for key 4, and the next command writes 7.5 through it. Both
    // come before TABLE_LEN and DUP_TABLE, so the length is 4 and the copy has the new entry too.
    IrOp value = f.inst(IrCmd::TABLE_SETNUM, {table, key});
    f.inst(IrCmd::STORE_SPLIT_TVALUE, {value, f.constTag(LUA_TNUMBER), f.constDouble(7.5)});
    store(f, Kind::Int, f.inst(IrCmd::TABLE_LEN, {table}));
    IrOp fresh = f.inst(IrCmd::NEW_TABLE, {f.constUint(4), f.constUint(1)});
    // The new table goes into a VM register together with its tag before the next object is
    // created, so it is reachable from the stack by then.
    f.inst(IrCmd::STORE_SPLIT_TVALUE, {F::vmReg(6), f.constTag(LUA_TTABLE), fresh});
    IrOp copy = f.inst(IrCmd::DUP_TABLE, {table});
    f.inst(IrCmd::STORE_SPLIT_TVALUE, {F::vmReg(7), f.constTag(LUA_TTABLE), copy});
    IrOp userdata = f.inst(IrCmd::NEW_USERDATA, {f.constUint(24), f.constUint(3)});
    f.inst(IrCmd::STORE_SPLIT_TVALUE, {F::vmReg(8), f.constTag(LUA_TUSERDATA), userdata});
    const Label& entry = add(f);
    h->place();

    // Registers a metatable for userdata tag 3 before the code runs, and keeps its address to
    // compare with the one the new userdata gets. The registration keeps the table alive after the
    // pop.
    lua_newtable(h->L);
    lua_setuserdatametatable(h->L, 3);
    lua_getuserdatametatable(h->L, 3);
    LuaTable* registered = hvalue(h->L->top - 1);
    lua_pop(h->L, 1);

    // Sets up the stack as runOn does, but by hand, because R2 has to be changed between running
    // the source and entering the code.
    lua_settop(h->L, 1);
    doString("return {10, 20, 30}, 4", 2);
    for (int i = 0; i < 8; i++)
        lua_pushnil(h->L);
    int four = 4;
    // LOAD_INT reads the low four bytes of the slot, and those of the double 4.0 are 0. The int 4
    // is written over them so that the key is the one after the three elements.
    memcpy(&slot(2)->value, &four, sizeof(four));
    ASSERT_EQ(h->enter(proto, entry), 0u);

    LuaTable* t = hvalue(slot(1));
    EXPECT_EQ(uint32_t(payload(5)), 4u);
    EXPECT_EQ(nvalue(luaH_getnum(t, 4)), 7.5);
    ASSERT_EQ(slot(6)->tt, LUA_TTABLE);
    EXPECT_NE(hvalue(slot(6)), t);
    // The size asked for is a lower bound; the table may have been given more room.
    EXPECT_GE(hvalue(slot(6))->sizearray, 4);
    ASSERT_EQ(slot(7)->tt, LUA_TTABLE);
    EXPECT_NE(hvalue(slot(7)), t);
    // Key 2 comes from the source and key 4 from the native store, so the copy must hold both.
    EXPECT_EQ(nvalue(luaH_getnum(hvalue(slot(7)), 2)), 20.0);
    EXPECT_EQ(nvalue(luaH_getnum(hvalue(slot(7)), 4)), 7.5);
    ASSERT_EQ(slot(8)->tt, LUA_TUSERDATA);
    EXPECT_EQ(uvalue(slot(8))->tag, 3);
    EXPECT_EQ(uvalue(slot(8))->len, 24);
    EXPECT_EQ(uvalue(slot(8))->metatable, registered);
}

TEST_F(VmCallExecA64, FastMetamethodLookupAsksTheVmOnlyWhenTheMetatableMayHaveIt)
{
    // Block 0 stores the __index value to R5 and leaves with 0; block 1 is the path without one
    F& f = function();
    IrOp none = f.block(IrBlockKind::Fallback);
    IrOp table = f.inst(IrCmd::LOAD_POINTER, {F::vmReg(1)});
    IrOp number = load(f, Kind::Double, 2);
    // Three things lead to the block none: a table without a metatable, a metatable that marks the
    // event as absent, and a lookup that finds nothing. Only the last one costs a call to the VM.
    IrOp tm = f.inst(IrCmd::TRY_CALL_FASTGETTM, {table, f.constInt(TM_INDEX), none});
    // The lookup gives the address of the metamethod's value, so the whole value is loaded through
    // it.
    f.inst(IrCmd::STORE_TVALUE, {F::vmReg(5), f.inst(IrCmd::LOAD_TVALUE, {tm})});
    f.inst(IrCmd::STORE_DOUBLE, {F::vmReg(6), number});
    f.begin(none);
    // R2's number, live across the lookup, is where the paths without the call expect it
    f.inst(IrCmd::STORE_DOUBLE, {F::vmReg(6), number});
    const Label& entry = add(f);
    h->place();

    struct Case
    {
        const char* source;
        uint64_t block;
        // How often the VM's lookup should be called. It tells apart the two ways to reach block 1
        // with a metatable: marked absent, with 0 calls, or looked up and not found, with 1.
        int calls;
    };
    const Case cases[] = {
        {"{}, 1.25", 1, 0},
        // A table built empty has every event marked absent
        {"setmetatable({}, {}), 1.25", 1, 0},
        {"setmetatable({}, {__index = 'meta'}), 1.25", 0, 1},
        {"setmetatable({}, {__call = print}), 1.25", 1, 1},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.source);
        EXPECT_EQ(runOn(entry, c.source, 2), c.block);
        EXPECT_EQ(vmCalls, c.calls);
        // Checked for both blocks, as each has its own store of the number and must find it in the
        // same place whether or not the call was made.
        EXPECT_EQ(nvalue(slot(6)), 1.25);
        // Only block 0 writes R5; on the other path it still holds the nil from runOn.
        if (c.block == 0)
        {
            ASSERT_EQ(slot(5)->tt, LUA_TSTRING);
            EXPECT_STREQ(getstr(tsvalue(slot(5))), "meta");
        }
    }
}

} // namespace
