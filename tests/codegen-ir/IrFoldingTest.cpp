// Constant folding of single instructions: each case builds one instruction with the given
// operands in a block of its own, folds it and checks what it became.
#include "Vorn/IrAnalysis.h"
#include "Vorn/IrBuilder.h"
#include "Vorn/IrFolding.h"

#include "lua.h"

#include <gtest/gtest.h>

#include <math.h>
#include <string.h>

#include <limits>
#include <vector>

namespace Vorn
{
namespace CodeGen
{
namespace
{

// Namespace-scope objects of one source file are initialized in the order they are defined, so
// this and the other constants used by kCases have to stay above it.
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// An operand of the instruction under test.
struct Arg
{
    // The first five kinds carry a payload or name a condition; the later ones tell operand() to
    // emit a load, name a block or give the undefined operand, and ignore both fields below.
    enum Kind
    {
        Int,
        Int64,
        Double,
        Tag,
        Cond,
        Value, // an unknown value (a load)
        Bits, // an unknown value produced by NUM_TO_UINT
        Target, // the block a decided branch or failing guard goes to
        Other, // the second block of a branch
        Undef,
    } kind;
    // Holds integers, tags and conditions alike; operand() casts it back to the type that the kind
    // asks for. Doubles use the field d instead.
    long long i = 0;
    double d = 0;
};

Arg I(int v)
{
    return {Arg::Int, v, 0};
}
Arg L(long long v)
{
    return {Arg::Int64, v, 0};
}
Arg D(double v)
{
    return {Arg::Double, 0, v};
}
Arg T(uint8_t v)
{
    return {Arg::Tag, v, 0};
}
Arg C(IrCondition c)
{
    return {Arg::Cond, int(c), 0};
}
// This is a recipe and not a value: operand() emits a new load for each mention, so a case that
// lists kValue twice compares two separate instructions.
const Arg kValue{Arg::Value};
const Arg kBits{Arg::Bits};
const Arg kTarget{Arg::Target};
const Arg kOther{Arg::Other};
const Arg kUndef{Arg::Undef};

// What the instruction must have become.
struct Outcome
{
    // Describes the state of the instruction's own slot after folding. The first kinds that name a
    // constant also require its exact constant kind, so an Int 64 does not satisfy an expected
    // Int64 64.
    enum Kind
    {
        Unchanged,
        Int,
        Int64,
        Double,
        Operand, // substituted by operand `i`
        Jump, // a JUMP to the block of operand `i`
        Removed,
        Replaced, // an instruction of command `cmd`
    } kind;
    // Read in two ways: the expected value for Int and Int64, but an index into the case's
    // operands for Operand and Jump.
    long long i = 0;
    double d = 0;
    IrCmd cmd = IrCmd::NOP;
};

Outcome same()
{
    return {Outcome::Unchanged};
}
Outcome toInt(int v)
{
    return {Outcome::Int, v};
}
Outcome toInt64(long long v)
{
    return {Outcome::Int64, v};
}
Outcome toDouble(double v)
{
    return {Outcome::Double, 0, v};
}
// The index counts from zero in the case's argument list: ANDing L(-1) with kValue gives
// toOperand(1), the unknown value.
Outcome toOperand(int k)
{
    return {Outcome::Operand, k};
}
// The index names the operand that holds the block, not the block itself. JUMP_CMP_INT has two
// values and a condition first, so its targets are operands 3 and 4.
Outcome jumpTo(int k)
{
    return {Outcome::Jump, k};
}
Outcome removed()
{
    return {Outcome::Removed};
}
// Only the new command is checked, not the operands it was given.
Outcome replacedBy(IrCmd cmd)
{
    return {Outcome::Replaced, 0, 0, cmd};
}

// A row of the table below. The arguments stand in the operand order of the command, since the
// fixture passes them on unchanged and the outcome refers to them by position.
struct FoldCase
{
    const char* name;
    IrCmd cmd;
    std::vector<Arg> args;
    Outcome expected;
};

// One instruction under test in block 0, followed by a store of it when it has a value; the
// targets are blocks of their own.
struct FoldFixture
{
    // Has to be declared before build, which is constructed from it.
    HostIrHooks hooks;
    IrBuilder build{hooks};
    IrOp entry, target, other;
    IrOp inst;
    // Keeps the operands as they were passed in, because folding may overwrite those in the
    // instruction while expectOutcome still needs the originals.
    std::vector<IrOp> ops;

    explicit FoldFixture(const FoldCase& c)
    {
        // The blocks must exist before the operands are made, since operand() returns target and
        // other directly.
        entry = build.block(IrBlockKind::Internal);
        target = build.block(IrBlockKind::Internal);
        other = build.block(IrBlockKind::Internal);
        build.beginBlock(entry);
        SmallVector<IrOp, 6> instOps;
        for (const Arg& arg : c.args)
        {
            // Building an operand may emit loads into the entry block, so all of them are made
            // before the instruction that uses them.
            ops.push_back(operand(arg));
            instOps.push_back(ops.back());
        }
        inst = build.inst(c.cmd, instOps);
        // A command with a value gets a user here, so its use count is not zero. Guards and
        // branches have no value to store.
        if (getCmdValueKind(c.cmd) != IrValueKind::None)
            build.inst(IrCmd::STORE_TVALUE, build.vmReg(0), inst);
        // A branch under test already ends the block; after any other command a return is needed
        // to close it.
        if (!isBlockTerminator(c.cmd))
            build.inst(IrCmd::RETURN, build.vmReg(0), build.constInt(1));
        // Both targets get a body of their own, so a jump to either leads to a complete block.
        for (IrOp block : {target, other})
        {
            build.beginBlock(block);
            build.inst(IrCmd::RETURN, build.vmReg(0), build.constInt(0));
        }
        // Counts have to be exact before the first fold, because the second test compares the
        // counts left by folding with a fresh recount.
        updateUseCounts(build.function);
    }

    IrOp operand(const Arg& arg)
    {
        switch (arg.kind)
        {
        case Arg::Int:
            return build.constInt(int(arg.i));
        case Arg::Int64:
            return build.constInt64(arg.i);
        case Arg::Double:
            return build.constDouble(arg.d);
        case Arg::Tag:
            return build.constTag(uint8_t(arg.i));
        case Arg::Cond:
            return build.cond(IrCondition(arg.i));
        case Arg::Value:
            return build.inst(IrCmd::LOAD_INT, build.vmReg(1));
        case Arg::Bits:
            // The origin matters to the fold: ANDing with all ones returns a loaded int as it is,
            // but a NUM_TO_UINT result becomes a TRUNCATE_UINT instead.
            return build.inst(IrCmd::NUM_TO_UINT, build.inst(IrCmd::LOAD_DOUBLE, build.vmReg(2)));
        case Arg::Target:
            return target;
        case Arg::Other:
            return other;
        case Arg::Undef:
            return build.undef();
        }
        return IrOp();
    }

    // May be called again on the same fixture; it then works on whatever the previous call left at
    // that index.
    void fold()
    {
        foldConstants(build, build.function, build.function.blocks[entry.index], inst.index);
    }

    const IrInst& result()
    {
        return build.function.instructions[inst.index];
    }
};

bool sameDouble(double a, double b)
{
    // NaN equals NaN here, while 0.0 and -0.0 differ. The minimum cases rely on this: 0.0 < -0.0
    // is false, so the second operand is expected and the result must be -0.0; with the operands
    // exchanged it must be 0.0.
    if (a != a || b != b)
        return a != a && b != b;
    return memcmp(&a, &b, sizeof(a)) == 0;
}

// The ASSERT checks protect the reads of ops[0] that follow them. Being fatal only to this helper,
// they return to the caller's loop, which goes on with the next case.
void expectOutcome(FoldFixture& f, const FoldCase& c)
{
    const IrInst& r = f.result();
    const Outcome& e = c.expected;
    switch (e.kind)
    {
    case Outcome::Unchanged:
        // Confirms that the command and the number of operands stayed, without comparing the
        // operands themselves.
        EXPECT_EQ(r.cmd, c.cmd);
        EXPECT_EQ(r.ops.size(), f.ops.size());
        return;
    case Outcome::Int:
    case Outcome::Int64:
    case Outcome::Double:
    {
        // Checked before the constant is looked up, since an instruction that was not folded has
        // operands of other kinds.
        ASSERT_EQ(r.cmd, IrCmd::SUBSTITUTE) << getCmdName(r.cmd);
        ASSERT_EQ(r.ops[0].kind, IrOpKind::Constant);
        const IrConst& k = f.build.function.constOp(r.ops[0]);
        if (e.kind == Outcome::Int)
        {
            EXPECT_EQ(k.kind, IrConstKind::Int);
            EXPECT_EQ(k.valueInt, int(e.i));
        }
        else if (e.kind == Outcome::Int64)
        {
            EXPECT_EQ(k.kind, IrConstKind::Int64);
            EXPECT_EQ(k.valueInt64, e.i);
        }
        else
        {
            EXPECT_EQ(k.kind, IrConstKind::Double);
            EXPECT_TRUE(sameDouble(k.valueDouble, e.d)) << k.valueDouble << " instead of " << e.d;
        }
        return;
    }
    case Outcome::Operand:
        ASSERT_EQ(r.cmd, IrCmd::SUBSTITUTE) << getCmdName(r.cmd);
        // The substitute must be the very operand recorded by the fixture, not just an equal
        // value.
        EXPECT_EQ(r.ops[0], f.ops[size_t(e.i)]);
        return;
    case Outcome::Jump:
        ASSERT_EQ(r.cmd, IrCmd::JUMP) << getCmdName(r.cmd);
        EXPECT_EQ(r.ops[0], f.ops[size_t(e.i)]);
        // A guard decided as failing turns into a jump in the middle of the block. The block then
        // has to end at that jump, which leaves out the store or return built after it.
        EXPECT_EQ(f.build.function.blocks[f.entry.index].finish, f.inst.index);
        return;
    case Outcome::Removed:
        // A guard known to pass leaves nothing behind, so control simply continues with the next
        // instruction.
        EXPECT_EQ(r.cmd, IrCmd::NOP);
        return;
    case Outcome::Replaced:
        EXPECT_EQ(r.cmd, e.cmd) << getCmdName(r.cmd);
        return;
    }
}

const long long kMin64 = std::numeric_limits<long long>::min();
const IrCondition Eq = IrCondition::Eq;
// NaN tells the two conditions apart: for NaN against NaN, Eq must fold to 0 and NotEq to 1, and a
// branch on Eq must go to its second block.
const IrCondition NotEq = IrCondition::NotEq;
const IrCondition Lt = IrCondition::Lt;

// Some rows follow from arithmetic: -7 divided by 2 truncates to -3 with remainder -1, but floors
// to -4 with modulo 1. 0x1ff keeps its low byte 0xff, which sign-extends to -1. 0.1 and 0.1 +
// 1e-12 round to the same float, so the single precision branch sees them as equal. The 32-bit
// minimum is written as -2147483647 - 1 because 2147483648 does not fit an int literal. Rows
// ending in same() are as binding as the others: there the command must be left for run time.
const FoldCase kCases[] = {
    // integers wrap
    {"add int wraps", IrCmd::ADD_INT, {I(2147483647), I(1)}, toInt(-2147483647 - 1)},
    {"sub int", IrCmd::SUB_INT, {I(3), I(5)}, toInt(-2)},
    {"sext8", IrCmd::SEXTI8_INT, {I(0x1ff)}, toInt(-1)},
    {"sext16", IrCmd::SEXTI16_INT, {I(0x18000)}, toInt(-32768)},
    {"mul int64 wraps", IrCmd::MUL_INT64, {L(1ll << 62), L(4)}, toInt64(0)},
    {"div -7 2", IrCmd::DIV_INT64, {L(-7), L(2)}, toInt64(-3)},
    {"idiv -7 2", IrCmd::IDIV_INT64, {L(-7), L(2)}, toInt64(-4)},
    {"rem -7 2", IrCmd::REM_INT64, {L(-7), L(2)}, toInt64(-1)},
    {"mod -7 2", IrCmd::MOD_INT64, {L(-7), L(2)}, toInt64(1)},
    {"mod 7 -2", IrCmd::MOD_INT64, {L(7), L(-2)}, toInt64(-1)},
    {"udiv -1 2", IrCmd::UDIV_INT64, {L(-1), L(2)}, toInt64(9223372036854775807ll)},
    {"urem by 0 stays", IrCmd::UREM_INT64, {L(5), L(0)}, same()},
    {"div min by -1 stays", IrCmd::DIV_INT64, {L(kMin64), L(-1)}, same()},
    {"idiv min by -1 stays", IrCmd::IDIV_INT64, {L(kMin64), L(-1)}, same()},
    {"rem by 0 stays", IrCmd::REM_INT64, {L(1), L(0)}, same()},
    {"mod min by -1 stays", IrCmd::MOD_INT64, {L(kMin64), L(-1)}, same()},
    {"check div passes", IrCmd::CHECK_DIV_INT64, {L(7), L(2), kTarget}, removed()},
    {"check div by 0 fails", IrCmd::CHECK_DIV_INT64, {L(7), L(0), kTarget}, jumpTo(2)},
    {"check div min by -1 fails", IrCmd::CHECK_DIV_INT64, {L(kMin64), L(-1), kTarget}, jumpTo(2)},
    {"unknown operand stays", IrCmd::ADD_INT, {kValue, I(1)}, same()},

    // doubles
    {"mod 5.5 2", IrCmd::MOD_NUM, {D(5.5), D(2)}, toDouble(1.5)},
    {"mod -1 3", IrCmd::MOD_NUM, {D(-1), D(3)}, toDouble(2)},
    {"mod by 0", IrCmd::MOD_NUM, {D(1), D(0)}, toDouble(kNaN)},
    {"idiv", IrCmd::IDIV_NUM, {D(-7), D(2)}, toDouble(-4)},
    {"div by 0", IrCmd::DIV_NUM, {D(-1), D(0)}, toDouble(-kInf)},
    {"min nan 1", IrCmd::MIN_NUM, {D(kNaN), D(1)}, toDouble(1)},
    {"min 1 nan", IrCmd::MIN_NUM, {D(1), D(kNaN)}, toDouble(kNaN)},
    {"min 0 -0", IrCmd::MIN_NUM, {D(0.0), D(-0.0)}, toDouble(-0.0)},
    {"min -0 0", IrCmd::MIN_NUM, {D(-0.0), D(0.0)}, toDouble(0.0)},
    {"max", IrCmd::MAX_NUM, {D(2), D(3)}, toDouble(3)},
    {"round 2.5", IrCmd::ROUND_NUM, {D(2.5)}, toDouble(3)},
    {"round -2.5", IrCmd::ROUND_NUM, {D(-2.5)}, toDouble(-3)},
    {"sign -0", IrCmd::SIGN_NUM, {D(-0.0)}, toDouble(0.0)},
    {"sign nan", IrCmd::SIGN_NUM, {D(kNaN)}, toDouble(0.0)},
    {"sign tiny", IrCmd::SIGN_NUM, {D(1e-50)}, toDouble(1)},
    {"unm 0", IrCmd::UNM_NUM, {D(0.0)}, toDouble(-0.0)},
    {"abs -0", IrCmd::ABS_NUM, {D(-0.0)}, toDouble(0.0)},
    {"floor", IrCmd::FLOOR_NUM, {D(-1.5)}, toDouble(-2)},
    {"ceil", IrCmd::CEIL_NUM, {D(-1.5)}, toDouble(-1)},
    {"sqrt", IrCmd::SQRT_NUM, {D(16)}, toDouble(4)},

    // single precision
    {"add float", IrCmd::ADD_FLOAT, {D(0.1), D(0.2)}, toDouble(double(0.1f + 0.2f))},
    {"sign float tiny", IrCmd::SIGN_FLOAT, {D(1e-50)}, toDouble(0.0)},
    {"min float", IrCmd::MIN_FLOAT, {D(kNaN), D(1)}, toDouble(1)},
    {"sqrt float", IrCmd::SQRT_FLOAT, {D(2)}, toDouble(double(sqrtf(2.0f)))},
    {"num to float", IrCmd::NUM_TO_FLOAT, {D(0.1)}, toDouble(double(0.1f))},
    {"uint to float", IrCmd::UINT_TO_FLOAT, {I(-1)}, toDouble(double(4294967295.0f))},

    // selections
    {"select nan", IrCmd::SELECT_NUM, {kValue, kBits, D(kNaN), D(kNaN)}, toOperand(0)},
    {"select equal", IrCmd::SELECT_NUM, {kValue, kBits, D(1), D(1)}, toOperand(1)},

    // comparisons
    {"not nil", IrCmd::NOT_ANY, {T(LUA_TNIL), kValue}, toInt(1)},
    {"not number", IrCmd::NOT_ANY, {T(LUA_TNUMBER), kValue}, toInt(0)},
    {"not true", IrCmd::NOT_ANY, {T(LUA_TBOOLEAN), I(1)}, toInt(0)},
    {"not false", IrCmd::NOT_ANY, {T(LUA_TBOOLEAN), I(0)}, toInt(1)},
    {"not unknown boolean", IrCmd::NOT_ANY, {T(LUA_TBOOLEAN), kValue}, same()},
    {"cmp int", IrCmd::CMP_INT, {I(-1), I(0), C(Lt)}, toInt(1)},
    {"cmp int64", IrCmd::CMP_INT64, {L(kMin64), L(0), C(Lt)}, toInt(1)},
    {"cmp tag ne", IrCmd::CMP_TAG, {T(LUA_TNIL), T(LUA_TNIL), C(NotEq)}, toInt(0)},
    {"split nan eq", IrCmd::CMP_SPLIT_TVALUE, {T(LUA_TNUMBER), T(LUA_TNUMBER), D(kNaN), D(kNaN), C(Eq)}, toInt(0)},
    {"split nan ne", IrCmd::CMP_SPLIT_TVALUE, {T(LUA_TNUMBER), T(LUA_TNUMBER), D(kNaN), D(kNaN), C(NotEq)}, toInt(1)},
    {"split other tag", IrCmd::CMP_SPLIT_TVALUE, {T(LUA_TNIL), T(LUA_TNUMBER), kValue, kValue, C(Eq)}, toInt(0)},
    {"split tags left", IrCmd::CMP_SPLIT_TVALUE, {kValue, T(LUA_TNUMBER), D(2), D(2), C(Eq)}, replacedBy(IrCmd::CMP_TAG)},

    // branches
    {"jump eq tag", IrCmd::JUMP_EQ_TAG, {T(1), T(2), kTarget, kOther}, jumpTo(3)},
    {"jump cmp int", IrCmd::JUMP_CMP_INT, {I(1), I(1), C(Eq), kTarget, kOther}, jumpTo(3)},
    {"jump cmp num nan", IrCmd::JUMP_CMP_NUM, {D(kNaN), D(kNaN), C(Eq), kTarget, kOther}, jumpTo(4)},
    {"jump cmp float", IrCmd::JUMP_CMP_FLOAT, {D(0.1), D(0.1 + 1e-12), C(Eq), kTarget, kOther}, jumpTo(3)},

    // conversions
    {"index 3", IrCmd::TRY_NUM_TO_INDEX, {D(3), kTarget}, toInt(3)},
    {"index 3.5", IrCmd::TRY_NUM_TO_INDEX, {D(3.5), kTarget}, jumpTo(1)},
    {"index 2^31", IrCmd::TRY_NUM_TO_INDEX, {D(2147483648.0), kTarget}, jumpTo(1)},
    {"index nan", IrCmd::TRY_NUM_TO_INDEX, {D(kNaN), kTarget}, jumpTo(1)},
    {"index -2^31", IrCmd::TRY_NUM_TO_INDEX, {D(-2147483648.0), kTarget}, toInt(-2147483647 - 1)},
    {"num to int -1.9", IrCmd::NUM_TO_INT, {D(-1.9)}, toInt(-1)},
    {"num to int 2^31 - 0.5 stays", IrCmd::NUM_TO_INT, {D(2147483647.5)}, same()},
    {"num to int nan stays", IrCmd::NUM_TO_INT, {D(kNaN)}, same()},
    {"num to int64 2^63 stays", IrCmd::NUM_TO_INT64, {D(9223372036854775808.0)}, same()},
    {"num to int64 -2^63", IrCmd::NUM_TO_INT64, {D(-9223372036854775808.0)}, toInt64(kMin64)},
    {"num to uint -1", IrCmd::NUM_TO_UINT, {D(-1)}, toInt(-1)},
    {"num to uint 2^32 + 5", IrCmd::NUM_TO_UINT, {D(4294967301.0)}, toInt(5)},
    {"num to uint 2^53 + 2 stays", IrCmd::NUM_TO_UINT, {D(9007199254740994.0)}, same()},
    {"int to num", IrCmd::INT_TO_NUM, {I(-5)}, toDouble(-5)},
    {"uint to num", IrCmd::UINT_TO_NUM, {I(-1)}, toDouble(4294967295.0)},
    {"int64 to num", IrCmd::INT64_TO_NUM, {L(kMin64)}, toDouble(-9223372036854775808.0)},

    // guards
    {"check tag passes", IrCmd::CHECK_TAG, {T(LUA_TTABLE), T(LUA_TTABLE), kTarget}, removed()},
    {"check tag fails", IrCmd::CHECK_TAG, {T(LUA_TTABLE), T(LUA_TNUMBER), kTarget}, jumpTo(2)},
    {"truthy nil", IrCmd::CHECK_TRUTHY, {T(LUA_TNIL), kValue, kTarget}, jumpTo(2)},
    {"truthy number", IrCmd::CHECK_TRUTHY, {T(LUA_TNUMBER), kValue, kTarget}, removed()},
    {"truthy false", IrCmd::CHECK_TRUTHY, {T(LUA_TBOOLEAN), I(0), kTarget}, jumpTo(2)},
    {"truthy unknown boolean", IrCmd::CHECK_TRUTHY, {T(LUA_TBOOLEAN), kValue, kTarget}, same()},
    {"buffer index 3.5", IrCmd::CHECK_BUFFER_LEN, {kValue, I(3), I(0), I(1), D(3.5), kTarget}, jumpTo(5)},
    {"buffer unknown index with number", IrCmd::CHECK_BUFFER_LEN, {kValue, kBits, I(0), I(1), D(3), kTarget}, jumpTo(5)},
    {"buffer without number stays", IrCmd::CHECK_BUFFER_LEN, {kValue, I(3), I(0), I(1), kUndef, kTarget}, same()},
    {"check cmp num", IrCmd::CHECK_CMP_NUM, {D(1), D(2), C(Lt), kTarget}, removed()},
    {"check cmp int", IrCmd::CHECK_CMP_INT, {I(2), I(1), C(Lt), kTarget}, jumpTo(3)},
    {"check cmp int64", IrCmd::CHECK_CMP_INT64, {L(kMin64), L(0), C(Lt), kTarget}, removed()},

    // 64-bit bits
    {"lshift 64", IrCmd::BITLSHIFT_INT64, {L(1), L(64)}, toInt64(0)},
    {"lshift -2", IrCmd::BITLSHIFT_INT64, {L(8), L(-2)}, toInt64(2)},
    {"arshift 100", IrCmd::BITARSHIFT_INT64, {L(-8), L(100)}, toInt64(-1)},
    {"arshift -100", IrCmd::BITARSHIFT_INT64, {L(-8), L(-100)}, toInt64(0)},
    {"rshift 60", IrCmd::BITRSHIFT_INT64, {L(-1), L(60)}, toInt64(15)},
    {"rshift min", IrCmd::BITRSHIFT_INT64, {L(-1), L(kMin64)}, toInt64(0)},
    {"rotate 64", IrCmd::BITRROTATE_INT64, {L(1), L(1)}, toInt64(kMin64)},
    {"clz 0", IrCmd::BITCOUNTLZ_INT64, {L(0)}, toInt(64)},
    {"ctz 0", IrCmd::BITCOUNTRZ_INT64, {L(0)}, toInt(64)},
    {"byteswap 1", IrCmd::BYTESWAP_INT64, {L(1)}, toInt64(1ll << 56)},
    {"and64 zero", IrCmd::BITAND_INT64, {kValue, L(0)}, toInt64(0)},
    {"and64 ones", IrCmd::BITAND_INT64, {L(-1), kValue}, toOperand(1)},
    {"or64 ones", IrCmd::BITOR_INT64, {kValue, L(-1)}, toInt64(-1)},
    {"xor64 zero", IrCmd::BITXOR_INT64, {kValue, L(0)}, toOperand(0)},

    // 32-bit bits
    {"lshift 33", IrCmd::BITLSHIFT_UINT, {I(1), I(33)}, toInt(2)},
    {"arshift uint", IrCmd::BITARSHIFT_UINT, {I(-8), I(1)}, toInt(-4)},
    {"lrotate", IrCmd::BITLROTATE_UINT, {I(-2147483647 - 1), I(1)}, toInt(1)},
    {"rrotate", IrCmd::BITRROTATE_UINT, {I(1), I(1)}, toInt(-2147483647 - 1)},
    {"clz32 0", IrCmd::BITCOUNTLZ_UINT, {I(0)}, toInt(32)},
    {"ctz32 8", IrCmd::BITCOUNTRZ_UINT, {I(8)}, toInt(3)},
    {"not32", IrCmd::BITNOT_UINT, {I(0)}, toInt(-1)},
    {"and32 ones", IrCmd::BITAND_UINT, {kValue, I(-1)}, toOperand(0)},
    {"and32 ones truncates", IrCmd::BITAND_UINT, {kBits, I(-1)}, replacedBy(IrCmd::TRUNCATE_UINT)},
    {"xor32 ones", IrCmd::BITXOR_UINT, {I(-1), kValue}, replacedBy(IrCmd::BITNOT_UINT)},
    {"or32 ones", IrCmd::BITOR_UINT, {kValue, I(-1)}, toInt(-1)},
    {"shift by 0 alone", IrCmd::BITLSHIFT_UINT, {kValue, I(0)}, toOperand(0)},
    {"shift by 32 alone stays", IrCmd::BITLSHIFT_UINT, {kValue, I(32)}, same()},
    {"byteswap32 stays", IrCmd::BYTESWAP_UINT, {I(1)}, same()},
};

TEST(IrFolding, EachRuleGivesItsResult)
{
    for (const FoldCase& c : kCases)
    {
        SCOPED_TRACE(c.name);
        // Each case gets a fresh fixture, so no instruction or use count carries over from the
        // case before.
        FoldFixture f(c);
        f.fold();
        expectOutcome(f, c);
    }
}

// Folding twice changes nothing more, and the IR's use counts stay exact either way.
TEST(IrFolding, ASecondFoldChangesNothing)
{
    for (const FoldCase& c : kCases)
    {
        SCOPED_TRACE(c.name);
        FoldFixture f(c);
        f.fold();
        // A copy, since the second fold works on the same function and would overwrite the state
        // to compare with.
        IrFunction once = f.build.function;
        f.fold();
        const IrInst& again = f.result();
        EXPECT_EQ(again.cmd, once.instructions[f.inst.index].cmd);
        EXPECT_EQ(again.ops.size(), once.instructions[f.inst.index].ops.size());

        // The recount runs on a copy, which leaves the counts maintained by folding untouched for
        // the comparison.
        IrFunction recount = f.build.function;
        updateUseCounts(recount);
        // Covers operands as well as the tested instruction: when an unknown value ANDed with 0
        // folds to 0, the load behind it loses its only user and its count must fall from one to
        // zero.
        for (size_t i = 0; i < recount.instructions.size(); ++i)
            EXPECT_EQ(recount.instructions[i].useCount, f.build.function.instructions[i].useCount) << "instruction " << i;
    }
}

// Every foldable command over extreme operands: whatever each gives, the sanitizer builds see
// no undefined operation, and the folded instruction is final.
TEST(IrFolding, ExtremeOperandsFoldWithoutUndefinedOperations)
{
    // Kinds are mixed on purpose of coverage, so a command also meets constants of a kind it does
    // not normally take. 9.3e18 lies just above 2^63, out of range for a 64-bit conversion, and
    // 5e-324 is the smallest positive double, which becomes zero in single precision.
    const std::vector<Arg> extremes = {I(0), I(-1), I(2147483647), I(-2147483647 - 1), L(kMin64), L(9223372036854775807ll), L(-1), L(64), L(-64),
        D(kNaN), D(kInf), D(-kInf), D(-0.0), D(1e300), D(-1e300), D(4294967296.0), D(9.3e18), D(-9.3e18), D(5e-324)};
    size_t folded = 0;
    // The range relies on the order of the IrCmd enumerators: a command placed outside these two
    // ends is not tried here.
    for (unsigned cmd = unsigned(IrCmd::ADD_INT); cmd <= unsigned(IrCmd::BITCOUNTRZ_UINT); ++cmd)
    {
        IrCmd command = IrCmd(cmd);
        // What remains produces a value, so the fixture adds a store and a return after it.
        if (isBlockTerminator(command) || getCmdValueKind(command) == IrValueKind::None)
            continue;
        for (const Arg& a : extremes)
            for (const Arg& b : extremes)
            {
                // Each command gets two operands whatever its usual number. The outcome only fills
                // the field, as this test never calls expectOutcome.
                FoldCase c{getCmdName(command), command, {a, b}, same()};
                FoldFixture f(c);
                f.fold();
                // Copied out before the second fold, because result() refers to the live
                // instruction.
                IrCmd after = f.result().cmd;
                // Adds one when the command changed, whether to a constant or to another command.
                folded += after != command;
                f.fold();
                // A first fold must reach the final form, so another pass may not change the
                // command again.
                EXPECT_EQ(f.result().cmd, after) << getCmdName(command);
            }
    }
    // Shows that the loop reached commands that do fold; otherwise the comparison above would hold
    // trivially.
    EXPECT_GT(folded, 0u);
}

} // namespace
} // namespace CodeGen
} // namespace Vorn
