// Linear block creation: which paths behind a shared jump target are copied, what propagation
// makes of the copy, and the cfg rows the copy is given.
#include "ConstPropFixture.h"

#include "../common/ScopedFlag.h"

#include "lua.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

VORN_FASTINT(VornCodeGenMinLinearBlockPath)

namespace Vorn
{
namespace CodeGen
{
namespace
{

// bb_0 branches on R5 to bb_1 and bb_2, which store 2 and 3 to R1 and both jump to the path.
// Path block k reads R(first + k) and stores it plus one to R(first + k + 1); the last one returns.
struct PathFixture : ConstPropFixture
{
    IrOp entry, left, right;
    std::vector<IrOp> path;

    explicit PathFixture(int length, bool shared = true, int first = 1)
    {
        IrBuilder& b = build;
        entry = b.block(IrBlockKind::Bytecode);
        left = b.block(IrBlockKind::Internal);
        right = b.block(IrBlockKind::Internal);
        for (int k = 0; k < length; ++k)
            path.push_back(b.block(IrBlockKind::Internal));

        b.beginBlock(entry);
        b.inst(IrCmd::JUMP_CMP_INT, b.inst(IrCmd::LOAD_INT, b.vmReg(5)), b.constInt(0), b.cond(IrCondition::Eq), left, right);
        b.beginBlock(left);
        b.inst(IrCmd::STORE_DOUBLE, b.vmReg(1), b.constDouble(2.0));
        b.inst(IrCmd::JUMP, path[0]);
        b.beginBlock(right);
        b.inst(IrCmd::STORE_DOUBLE, b.vmReg(1), b.constDouble(3.0));
        if (shared)
            b.inst(IrCmd::JUMP, path[0]);
        else
            b.inst(IrCmd::RETURN, b.vmReg(1), b.constInt(1));

        for (int k = 0; k < length; ++k)
        {
            b.beginBlock(path[k]);
            IrOp x = b.inst(IrCmd::LOAD_DOUBLE, b.vmReg(uint8_t(first + k)));
            b.inst(IrCmd::STORE_DOUBLE, b.vmReg(uint8_t(first + k + 1)), b.inst(IrCmd::ADD_NUM, x, b.constDouble(1.0)));
            if (k + 1 < length)
                b.inst(IrCmd::JUMP, path[k + 1]);
            else
                b.inst(IrCmd::RETURN, b.vmReg(uint8_t(first + k + 1)), b.constInt(1));
        }
    }

    size_t blockCount = 0;

    void runPasses()
    {
        runPass();
        blockCount = function.blocks.size();
        createLinearBlocks(build);
    }

    // The listing of the block created for the left branch, or empty when none was.
    std::string copy()
    {
        if (function.blocks.size() == blockCount)
            return "";
        EXPECT_EQ(function.blocks.size(), blockCount + 1);
        const IrBlock& linear = function.blocks.back();
        EXPECT_EQ(linear.kind, IrBlockKind::Linear);
        EXPECT_EQ(function.blockOp(left).gluedTo, blockCount);
        EXPECT_EQ(function.instructions[function.blockOp(left).finish].ops[0], IrOp(IrOpKind::Block, uint32_t(blockCount)));
        return listingOf(linear);
    }

    std::string listingOf(const IrBlock& block)
    {
        std::string listing = listingWithoutCfg(function);
        std::string header = "bb_linear_" + std::to_string(function.getBlockIndex(block)) + ":\n";
        size_t begin = listing.find(header);
        if (begin == std::string::npos)
            return "";
        begin += header.size();
        std::string body;
        for (size_t line = begin; line < listing.size() && listing.compare(line, 3, "   ") == 0;)
        {
            size_t next = listing.find('\n', line);
            body += (body.empty() ? "" : "; ") + listing.substr(line + 3, next - line - 3);
            line = next + 1;
        }
        return body;
    }
};

struct PathCase
{
    const char* name;
    int length;
    int threshold;
    const char* expectedCopy; // empty when no copy is made
};

const PathCase kPathCases[] = {
    {"ThreeBlocksAreCopied", 3, 3, "STORE_DOUBLE R2, 3; STORE_DOUBLE R3, 4; STORE_DOUBLE R4, 5; RETURN R4, 1i"},
    {"TwoBlocksAreTooFew", 2, 3, ""},
    {"OneBlockWithThresholdOne", 1, 1, "STORE_DOUBLE R2, 3; RETURN R2, 1i"},
};

void PrintTo(const PathCase& c, std::ostream* os)
{
    *os << c.name;
}

class LinearBlocks : public ::testing::TestWithParam<PathCase>
{
};

TEST_P(LinearBlocks, CopiesPathsOfAtLeastTheThreshold)
{
    const PathCase& c = GetParam();
    ScopedFlag<int> threshold(FInt::VornCodeGenMinLinearBlockPath, c.threshold);
    PathFixture f(c.length);
    f.runPasses();
    EXPECT_EQ(f.copy(), c.expectedCopy);
}

INSTANTIATE_TEST_SUITE_P(Cases, LinearBlocks, ::testing::ValuesIn(kPathCases), [](const auto& info) { return std::string(info.param.name); });

// The path reads a register the jumping block does not write, so propagation into the copy keeps
// the reads a fresh analysis sees.
TEST(LinearBlocksCfg, RowsOfTheCopyAreThoseOfAFreshAnalysis)
{
    PathFixture f(3, /* shared */ true, /* first */ 11);
    f.runPasses();
    ASSERT_NE(f.copy(), "");

    uint32_t linear = uint32_t(f.blockCount);
    CfgInfo appended = f.function.cfg;
    computeCfgInfo(f.function);
    const CfgInfo& fresh = f.function.cfg;

    ASSERT_EQ(appended.in.size(), fresh.in.size());
    EXPECT_TRUE(appended.in[linear].regs.test(11));
    EXPECT_TRUE(appended.def[linear].regs.test(12) && appended.def[linear].regs.test(14));
    EXPECT_EQ(appended.in[linear].regs, fresh.in[linear].regs);
    EXPECT_EQ(appended.out[linear].regs, fresh.out[linear].regs);
    EXPECT_EQ(appended.def[linear].regs, fresh.def[linear].regs);
    EXPECT_EQ(appended.def[linear].hasVarargTail, fresh.def[linear].hasVarargTail);

    auto predecessorsOf = [linear](const CfgInfo& cfg) {
        uint32_t begin = cfg.predecessorStarts[linear];
        uint32_t end = linear + 1 < cfg.predecessorStarts.size() ? cfg.predecessorStarts[linear + 1] : uint32_t(cfg.predecessors.size());
        return std::vector<uint32_t>(cfg.predecessors.begin() + begin, cfg.predecessors.begin() + end);
    };
    EXPECT_EQ(predecessorsOf(appended), predecessorsOf(fresh));
    EXPECT_EQ(predecessorsOf(appended), std::vector<uint32_t>{f.left.index});
}

TEST(LinearBlocksPath, TargetOfOneJumpIsLeftToTheChain)
{
    PathFixture f(3, /* shared */ false);
    f.runPasses();
    EXPECT_EQ(f.copy(), "");
}

// bb_0 branches to bb_1 and bb_2, which both jump to bb_3; bb_3 loads %v and continues its chain
// into bb_4, which branches on %v to bb_5 and bb_6. bb_5 stores %v when usedOutside.
size_t linearBlocksWithUseAfterBranch(bool usedOutside)
{
    ScopedFlag<int> threshold(FInt::VornCodeGenMinLinearBlockPath, 1);
    ConstPropFixture f;
    IrBuilder& b = f.build;
    IrOp entry = b.block(IrBlockKind::Bytecode), left = b.block(IrBlockKind::Internal), right = b.block(IrBlockKind::Internal);
    IrOp target = b.block(IrBlockKind::Internal), next = b.block(IrBlockKind::Internal);
    IrOp taken = b.block(IrBlockKind::Internal), other = b.block(IrBlockKind::Internal);

    b.beginBlock(entry);
    b.inst(IrCmd::JUMP_CMP_INT, b.inst(IrCmd::LOAD_INT, b.vmReg(5)), b.constInt(0), b.cond(IrCondition::Eq), left, right);
    for (IrOp jumping : {left, right})
    {
        b.beginBlock(jumping);
        b.inst(IrCmd::JUMP, target);
    }
    b.beginBlock(target);
    IrOp v = b.inst(IrCmd::LOAD_DOUBLE, b.vmReg(1));
    b.inst(IrCmd::JUMP, next);
    b.beginBlock(next);
    b.inst(IrCmd::JUMP_CMP_NUM, v, b.constDouble(0.0), b.cond(IrCondition::Eq), taken, other);
    b.beginBlock(taken);
    b.inst(IrCmd::STORE_DOUBLE, b.vmReg(2), usedOutside ? v : b.constDouble(1.0));
    b.inst(IrCmd::RETURN, b.vmReg(2), b.constInt(1));
    b.beginBlock(other);
    b.inst(IrCmd::RETURN, b.vmReg(1), b.constInt(1));

    f.runPass();
    size_t before = f.function.blocks.size();
    createLinearBlocks(b);
    return f.function.blocks.size() - before;
}

TEST(LinearBlocksPath, ValueUsedOutsideStopsThePath)
{
    EXPECT_EQ(linearBlocksWithUseAfterBranch(false), 1u);
    EXPECT_EQ(linearBlocksWithUseAfterBranch(true), 0u);
}

// Only with both predecessors' exit tags, which the chain walk did not have yet for bb_1, does
// the check of bb_1 fail for certain: the block then ends in a jump to the exit instead.
TEST(LinearBlocksPath, NoCopyWhenRepropagationChangesTheJump)
{
    ConstPropFixture f;
    IrBuilder& b = f.build;
    IrOp entry = b.block(IrBlockKind::Bytecode), checking = b.block(IrBlockKind::Internal), late = b.block(IrBlockKind::Internal);
    IrOp exit = b.block(IrBlockKind::Internal);
    std::vector<IrOp> path = {b.block(IrBlockKind::Internal), b.block(IrBlockKind::Internal), b.block(IrBlockKind::Internal)};

    b.beginBlock(entry);
    b.inst(IrCmd::STORE_TAG, b.vmReg(0), b.constTag(LUA_TNUMBER));
    b.inst(IrCmd::JUMP_CMP_INT, b.inst(IrCmd::LOAD_INT, b.vmReg(5)), b.constInt(0), b.cond(IrCondition::Eq), checking, late);
    b.beginBlock(checking);
    b.inst(IrCmd::CHECK_TAG, b.inst(IrCmd::LOAD_TAG, b.vmReg(0)), b.constTag(LUA_TSTRING), exit);
    b.inst(IrCmd::JUMP, path[0]);
    b.beginBlock(late);
    b.inst(IrCmd::JUMP_CMP_INT, b.inst(IrCmd::LOAD_INT, b.vmReg(6)), b.constInt(0), b.cond(IrCondition::Eq), checking, path[0]);
    b.beginBlock(exit);
    b.inst(IrCmd::RETURN, b.vmReg(0), b.constInt(0));
    for (size_t k = 0; k < path.size(); ++k)
    {
        b.beginBlock(path[k]);
        b.inst(IrCmd::STORE_DOUBLE, b.vmReg(uint8_t(k + 1)), b.constDouble(1.0));
        if (k + 1 < path.size())
            b.inst(IrCmd::JUMP, path[k + 1]);
        else
            b.inst(IrCmd::RETURN, b.vmReg(0), b.constInt(1));
    }

    f.runPass();
    IrBlock& checked = f.function.blockOp(checking);
    ASSERT_EQ(f.function.instructions[checked.finish].cmd, IrCmd::JUMP);
    ASSERT_EQ(f.function.instructions[checked.finish].ops[0], path[0]) << "the chain walk keeps the check";

    size_t before = f.function.blocks.size();
    createLinearBlocks(b);
    EXPECT_EQ(f.function.blocks.size(), before);
    EXPECT_EQ(f.function.instructions[checked.finish].ops[0], exit);
}

} // namespace
} // namespace CodeGen
} // namespace Vorn
