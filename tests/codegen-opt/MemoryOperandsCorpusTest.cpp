// x64 memory-operand folding over every function of real Lua programs, after the passes the
// pipeline runs before it: the IR stays sound (use counts equal a recount, every operand of a kind
// its position takes), and no instruction on a path from a load that went to the use that now
// reads its register overwrites that register.
#include "IrCorpusFunctions.h"
#include "Vorn/Test/IrVerifier.h"

#include "../common/ScopedFlag.h"

#include "Vorn/IrAnalysis.h"
#include "Vorn/IrUtils.h"
#include "Vorn/OptimizeConstProp.h"
#include "Vorn/OptimizeDeadStore.h"
#include "Vorn/OptimizeMemoryOperandsX64.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

VORN_FASTFLAG(VornCodegenSubstituteReplacements)
VORN_FASTFLAG(VornCodegenDseRestoreHints)

using namespace Vorn::LuaCorpus;

namespace Vorn
{
namespace CodeGen
{
namespace
{

// Whether an instruction overwrites one VM register.
struct RegDefFinder
{
    int reg;
    bool defined = false;

    void useReg(int)
    {
    }
    void useRange(int, int)
    {
    }
    void defReg(int r)
    {
        defined |= r == reg;
    }
    void defRange(int start, int count)
    {
        defined |= reg >= start && (count == -1 || reg < start + count);
    }
};

std::vector<uint32_t> blockOfEachInstruction(const IrFunction& function)
{
    std::vector<uint32_t> blockOf(function.instructions.size(), kNoIndex);
    for (uint32_t b = 0; b < function.blocks.size(); ++b)
    {
        const IrBlock& block = function.blocks[b];
        for (uint32_t i = block.start; block.kind != IrBlockKind::Dead && block.start != kNoIndex && i <= block.finish; ++i)
            blockOf[i] = b;
    }
    return blockOf;
}

// The blocks a path from the end of block from to the start of block to runs through: those that
// reach to backwards without passing from, to itself included when a loop reaches it again.
std::vector<uint32_t> blocksBetween(const IrFunction& function, uint32_t from, uint32_t to)
{
    std::vector<bool> seen(function.blocks.size());
    std::vector<uint32_t> stack{to}, between;
    while (!stack.empty())
    {
        uint32_t block = stack.back();
        stack.pop_back();
        for (uint32_t pred : predecessors(function.cfg, block))
        {
            if (pred == from || seen[pred])
                continue;
            seen[pred] = true;
            between.push_back(pred);
            stack.push_back(pred);
        }
    }
    return between;
}

// The instructions that run after the load and before the use on some path between them.
std::vector<uint32_t> instructionsBetween(const IrFunction& function, const std::vector<uint32_t>& blockOf, uint32_t load, uint32_t use)
{
    std::vector<uint32_t> between;
    uint32_t from = blockOf[load], to = blockOf[use];
    if (from == to)
    {
        for (uint32_t i = load + 1; i < use; ++i)
            between.push_back(i);
        return between;
    }
    for (uint32_t i = load + 1; i <= function.blocks[from].finish; ++i)
        between.push_back(i);
    for (uint32_t i = function.blocks[to].start; i < use; ++i)
        between.push_back(i);
    for (uint32_t block : blocksBetween(function, from, to))
        for (uint32_t i = function.blocks[block].start; i <= function.blocks[block].finish; ++i)
            between.push_back(i);
    return between;
}

struct FoldCounts
{
    size_t folded = 0;
    size_t acrossBlocks = 0;
};

// One line per folded register that an instruction between the load and its use overwrites.
std::vector<std::string> overwrittenFolds(IrFunction& function, const std::vector<IrInst>& before, FoldCounts& counts)
{
    std::vector<uint32_t> blockOf = blockOfEachInstruction(function);
    std::vector<std::string> faults;
    for (uint32_t use = 0; use < function.instructions.size(); ++use)
    {
        const IrInst& inst = function.instructions[use];
        for (size_t k = 0; k < inst.ops.size() && k < before[use].ops.size(); ++k)
        {
            IrOp was = before[use].ops[k];
            if (was.kind != IrOpKind::Inst || inst.ops[k].kind == IrOpKind::Inst || function.instructions[was.index].cmd != IrCmd::NOP)
                continue;
            counts.folded++;
            counts.acrossBlocks += blockOf[was.index] != blockOf[use];
            if (inst.ops[k].kind != IrOpKind::VmReg)
                continue;
            for (uint32_t i : instructionsBetween(function, blockOf, was.index, use))
            {
                RegDefFinder finder{int(inst.ops[k].index)};
                visitVmRegDefsUses(finder, function, function.instructions[i]);
                if (finder.defined)
                    faults.push_back("%" + std::to_string(i) + " (" + getCmdName(function.instructions[i].cmd) + ") overwrites R" +
                        std::to_string(finder.reg) + " folded from %" + std::to_string(was.index) + " into %" + std::to_string(use) + " (" +
                        getCmdName(inst.cmd) + ")");
            }
        }
    }
    return faults;
}

void expectSoundAfterFolding(const std::vector<fs::path>& files)
{
    // The command line runs with the product's flags on.
    ScopedFlag<bool> renumber(FFlag::VornCodegenSubstituteReplacements, true);
    ScopedFlag<bool> hints(FFlag::VornCodegenDseRestoreHints, true);

    FoldCounts counts;
    size_t functionCount = forEachCorpusFunction(files, [&counts](IrBuilder& build, Proto*) {
        IrFunction& function = build.function;
        killUnusedBlocks(function);
        computeCfgInfo(function);
        constPropInBlockChains(build);
        createLinearBlocks(build);
        markDeadStoresInBlockChains(build);
        computeCfgBlockEdges(function);
        updateLastUseLocations(function, getSortedBlockOrder(function));

        std::vector<IrInst> before = function.instructions;
        optimizeMemoryOperandsX64(function);

        IrVerifyOptions verifyOptions;
        verifyOptions.deadBlocksRemoved = true;
        EXPECT_EQ(verifyIr(function, verifyOptions), std::vector<std::string>{});
        EXPECT_EQ(verifyOperandKinds(function), std::vector<std::string>{});
        EXPECT_EQ(overwrittenFolds(function, before, counts), std::vector<std::string>{});
    });

    EXPECT_GT(functionCount, 0u);
    EXPECT_GT(counts.folded, 0u) << "real code uses loaded numbers and tags once";
    std::cout << counts.folded << " loads folded, " << counts.acrossBlocks << " of them into a use in another block\n";
}

TEST(MemoryOperandsCorpus, OwnLuaSources)
{
    std::vector<fs::path> files = luaFilesUnder(ownCorpus());
    ASSERT_FALSE(files.empty()) << "no corpus in " << ownCorpus();

    expectSoundAfterFolding(files);
}

TEST(MemoryOperandsCorpus, DebianLuaPackages)
{
    std::string skipReason;
    std::optional<std::vector<fs::path>> files = debianLuaFiles(skipReason);
    if (!files)
        GTEST_SKIP() << skipReason;

    expectSoundAfterFolding(*files);
}

} // namespace
} // namespace CodeGen
} // namespace Vorn
