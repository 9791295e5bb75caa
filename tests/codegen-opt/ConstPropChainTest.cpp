// The chain walk: which blocks are walked as one, what each chain leaves in the blocks (layout
// marks, exit tag snapshots, dropped safe-environment checks), and the facts a chain starts with.
#include "ConstPropFixture.h"

#include "Vorn/Test/LoadedFunction.h"

#include "lua.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace Vorn
{
namespace CodeGen
{
namespace
{

struct ChainFixture : ConstPropFixture
{
    IrBlock& blockAt(IrOp block)
    {
        return function.blockOp(block);
    }

    std::vector<uint8_t>& exitTags(IrOp block)
    {
        return function.blockExitTags[block.index];
    }

    // The first block loads x from R0, stores x + x to R1 and jumps to the next one; returns x.
    IrOp beginWithSum(IrOp first, IrOp next)
    {
        build.beginBlock(first);
        IrOp x = build.inst(IrCmd::LOAD_INT, build.vmReg(0));
        build.inst(IrCmd::STORE_INT, build.vmReg(1), build.inst(IrCmd::ADD_INT, x, x));
        build.inst(IrCmd::JUMP, next);
        return x;
    }
};

TEST(ConstPropChain, SingleSuccessorsAreWalkedAsOne)
{
    ChainFixture f;
    IrBuilder& b = f.build;
    IrOp first = b.block(IrBlockKind::Bytecode), second = b.block(IrBlockKind::Internal), third = b.block(IrBlockKind::Internal);

    IrOp x = f.beginWithSum(first, second);
    b.beginBlock(second);
    b.inst(IrCmd::STORE_INT, b.vmReg(2), b.inst(IrCmd::SUB_INT, x, x));
    b.inst(IrCmd::JUMP, third);
    b.beginBlock(third);
    b.inst(IrCmd::STORE_INT, b.vmReg(3), b.inst(IrCmd::ADD_INT, x, x));
    b.inst(IrCmd::RETURN, b.vmReg(1), b.constInt(3));

    f.runPass();

    // Numbering goes on across the blocks: the third block's sum is the first block's.
    EXPECT_EQ(listingWithoutCfg(f.function),
        "bb_bytecode_0:\n"
        "   %0 = LOAD_INT R0\n"
        "   %1 = ADD_INT %0, %0\n"
        "   STORE_INT R1, %1\n"
        "   JUMP bb_1\n"
        "; glued to: bb_1\n"
        "\n"
        "bb_1:\n"
        "   %4 = SUB_INT %0, %0\n"
        "   STORE_INT R2, %4\n"
        "   JUMP bb_2\n"
        "; glued to: bb_2\n"
        "\n"
        "bb_2:\n"
        "   STORE_INT R3, %1\n"
        "   RETURN R1, 3i\n"
        "\n");

    // Each block stores one register higher than the one before.
    size_t highestStored = 1;
    for (IrOp block : {first, second, third})
    {
        EXPECT_EQ(f.blockAt(block).sortKey, f.blockAt(first).sortKey);
        EXPECT_EQ(f.exitTags(block).size(), ++highestStored) << "one tag for each register up to the highest one touched";
    }
    EXPECT_EQ(f.blockAt(second).chainPos, 1u);
    EXPECT_EQ(f.blockAt(third).chainPos, 2u);
}

TEST(ConstPropChain, SuccessorWhoseValuesLeaveItStartsItsOwnChain)
{
    ChainFixture f;
    IrBuilder& b = f.build;
    IrOp first = b.block(IrBlockKind::Bytecode), second = b.block(IrBlockKind::Internal), third = b.block(IrBlockKind::Internal);

    IrOp x = f.beginWithSum(first, second);
    b.beginBlock(second);
    IrOp sum = b.inst(IrCmd::ADD_INT, x, x);
    b.inst(IrCmd::JUMP, third);
    b.beginBlock(third);
    b.inst(IrCmd::STORE_INT, b.vmReg(2), sum);
    b.inst(IrCmd::RETURN, b.vmReg(1), b.constInt(2));

    f.runPass();

    // The second block is not entered from the first: its sum stays, the first block is glued
    // to nothing and leaves no exit tags; the second block's own chain takes in the third.
    EXPECT_EQ(listingWithoutCfg(f.function),
        "bb_bytecode_0:\n"
        "   %0 = LOAD_INT R0\n"
        "   %1 = ADD_INT %0, %0\n"
        "   STORE_INT R1, %1\n"
        "   JUMP bb_1\n"
        "\n"
        "bb_1:\n"
        "   %4 = ADD_INT %0, %0\n"
        "   JUMP bb_2\n"
        "; glued to: bb_2\n"
        "\n"
        "bb_2:\n"
        "   STORE_INT R2, %4\n"
        "   RETURN R1, 2i\n"
        "\n");
    EXPECT_TRUE(f.exitTags(first).empty());
    EXPECT_NE(f.blockAt(second).sortKey, f.blockAt(first).sortKey);
    EXPECT_EQ(f.blockAt(second).chainPos, 0u);
    EXPECT_EQ(f.blockAt(third).sortKey, f.blockAt(second).sortKey);
}

TEST(ConstPropChain, SafeEnvironmentIsCheckedOncePerChain)
{
    ChainFixture f;
    IrBuilder& b = f.build;
    IrOp first = b.block(IrBlockKind::Bytecode), second = b.block(IrBlockKind::Bytecode), merge = b.block(IrBlockKind::Bytecode),
         other = b.block(IrBlockKind::Bytecode);

    b.beginBlock(first);
    b.inst(IrCmd::JUMP, second);
    b.beginBlock(second);
    IrOp tag = b.inst(IrCmd::LOAD_TAG, b.vmReg(0));
    b.inst(IrCmd::JUMP_EQ_TAG, tag, b.constTag(LUA_TNIL), merge, other);
    b.beginBlock(other);
    b.inst(IrCmd::JUMP, merge);
    b.beginBlock(merge);
    b.inst(IrCmd::RETURN, b.vmReg(0), b.constInt(1));

    uint32_t pc = 0;
    for (IrOp block : {first, second, merge, other})
    {
        f.blockAt(block).flags |= kBlockFlagImplicitSafeEnvCheck;
        f.blockAt(block).startPc = pc++;
    }

    f.runPass();

    // The second block's check repeats the first's; the merge block and the other branch start
    // chains of their own and keep theirs.
    EXPECT_EQ(listingWithoutCfg(f.function),
        "bb_bytecode_0:\n"
        "   implicit CHECK_SAFE_ENV exit(0)\n"
        "   JUMP bb_bytecode_1\n"
        "; glued to: bb_bytecode_1\n"
        "\n"
        "bb_bytecode_1:\n"
        "   %1 = LOAD_TAG R0\n"
        "   JUMP_EQ_TAG %1, tnil, bb_bytecode_2, bb_bytecode_3\n"
        "\n"
        "bb_bytecode_2:\n"
        "   implicit CHECK_SAFE_ENV exit(2)\n"
        "   RETURN R0, 1i\n"
        "\n"
        "bb_bytecode_3:\n"
        "   implicit CHECK_SAFE_ENV exit(3)\n"
        "   JUMP bb_bytecode_2\n"
        "\n");
}

TEST(ConstPropChain, BlockThatDiesEndsItsChainUnmarked)
{
    ChainFixture f;
    IrBuilder& b = f.build;
    IrOp entry = b.block(IrBlockKind::Bytecode), loop = b.block(IrBlockKind::Bytecode);

    b.beginBlock(entry);
    b.inst(IrCmd::RETURN, b.vmReg(0), b.constInt(0));
    // Unreachable, and named only by its own back edge, which the failing check cuts off.
    b.beginBlock(loop);
    b.inst(IrCmd::CHECK_TAG, b.constTag(LUA_TNUMBER), b.constTag(LUA_TSTRING), b.vmExit(1));
    b.inst(IrCmd::JUMP, loop);
    uint32_t loopKey = f.blockAt(loop).sortKey;

    f.runPass();

    EXPECT_EQ(f.blockAt(loop).kind, IrBlockKind::Dead);
    EXPECT_EQ(f.blockAt(loop).sortKey, loopKey);
    EXPECT_TRUE(f.exitTags(loop).empty());
}

// The argument's tag as a chain start other than the entry guards sees it, where no
// predecessor has left tags yet.
struct ArgumentCase
{
    const char* name;
    const char* source;
    uint8_t expectedTag;
};

const ArgumentCase kArgumentCases[] = {
    {"UnwrittenNumber", "local function f(x: number, n) local s = 0 for i = 1, n do s += x end return s end", LUA_TNUMBER},
    {"UnwrittenString", "local function f(x: string, n) local s = 0 for i = 1, n do s += #x end return s end", LUA_TSTRING},
    {"Written", "local function f(x: number, n) for i = 1, n do x += 1 end return x end", kUnknownTag},
    // Only the closure writes it, so the function itself never does.
    {"CapturedByReference", "local function f(x: number, n) local g = function() x = 0 end local s = 0 for i = 1, n do s += x end return g end",
        kUnknownTag},
    {"Optional", "local function f(x: number?, n) local s = 0 for i = 1, n do s += 1 end return x end", kUnknownTag},
    {"Untyped", "local function f(x, n) local s = 0 for i = 1, n do s += x end return s end", kUnknownTag},
};

void PrintTo(const ArgumentCase& c, std::ostream* os)
{
    *os << c.name;
}

class ConstPropArgumentTags : public ::testing::TestWithParam<ArgumentCase>
{
};

TEST_P(ConstPropArgumentTags, TagChainStartsOnlyWhereArgumentIsUnchanged)
{
    const ArgumentCase& c = GetParam();
    LoadedFunction loaded(c.source, 0, typedOptions());
    IrFunction& function = loaded.build.function;
    killUnusedBlocks(function);
    computeCfgInfo(function);
    function.blockExitTags.assign(function.blocks.size(), {});

    size_t starts = 0;
    for (IrBlock& block : function.blocks)
    {
        if (block.kind == IrBlockKind::Dead || block.kind == IrBlockKind::Fallback || isEntryBlock(block))
            continue;
        SCOPED_TRACE("block " + std::to_string(function.getBlockIndex(block)));
        ConstPropState state(loaded.build, function);
        setupBlockEntryState(loaded.build, function, block, state);
        EXPECT_EQ(int(state.regs[0].tag), int(block.flags & kBlockFlagEntryArgCheck ? kUnknownTag : c.expectedTag));
        starts++;
    }
    EXPECT_GT(starts, 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ConstPropArgumentTags, ::testing::ValuesIn(kArgumentCases), [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace CodeGen
} // namespace Vorn
