// Constant propagation stops at a jump into a block with several predecessors. When the code
// from there on is a short self-contained path, a copy of it that only the jumping block
// reaches lets the facts known at the jump carry into it.
#include "OptimizeConstPropRules.h"

#include "Vorn/IrAnalysis.h"

#include <vector>

VORN_FASTINT(VornCodeGenMinLinearBlockPath)

namespace Vorn
{
namespace CodeGen
{

namespace
{

const IrInst* finalJump(const IrFunction& function, const IrBlock& block)
{
    const IrInst& last = function.instructions[block.finish];
    if (last.cmd != IrCmd::JUMP || last.ops.empty() || last.ops[0].kind != IrOpKind::Block)
        return nullptr;
    return &last;
}

// Blocks from the jump's target on, as long as each is internal, unvisited, and exchanges no
// values with blocks outside it and its chain.
std::vector<uint32_t> collectPath(IrFunction& function, uint32_t sourceIdx, std::vector<uint8_t>& visited)
{
    std::vector<uint32_t> path;
    for (const IrInst* jump = finalJump(function, function.blocks[sourceIdx]); jump; jump = finalJump(function, function.blocks[path.back()]))
    {
        uint32_t candidate = jump->ops[0].index;
        IrBlock& block = function.blocks[candidate];
        if (visited[candidate] || block.kind != IrBlockKind::Internal)
            break;
        if (getLiveInOutValueCount(function, block, /* visitChain */ true) != std::make_pair(0u, 0u))
            break;

        for (IrBlock* next = &block; next; next = tryGetNextBlockInChain(function, *next))
        {
            uint32_t nextIdx = function.getBlockIndex(*next);
            visited[nextIdx] = true;
            path.push_back(nextIdx);
        }
    }
    return path;
}

// The copy is entered only from the source block and leaves where the path's last block does.
void appendCfgRows(IrFunction& function, uint32_t sourceIdx, uint32_t linearIdx, const std::vector<uint32_t>& path)
{
    CfgInfo& cfg = function.cfg;
    if (cfg.in.size() != linearIdx || cfg.def.size() != linearIdx || cfg.out.size() != linearIdx)
        return;

    RegisterSet def;
    bool defTail = false;
    for (uint32_t blockIdx : path)
    {
        const RegisterSet& blockDef = cfg.def[blockIdx];
        def.regs |= blockDef.regs;
        if (blockDef.hasVarargTail)
        {
            defTail = true;
            def.varargTailStart = blockDef.varargTailStart;
        }
    }

    RegisterSet in = cfg.in[path.front()];
    RegisterSet out = cfg.out[path.back()];
    def.hasVarargTail = defTail && out.hasVarargTail;
    if (!def.hasVarargTail)
        def.varargTailStart = 0;

    cfg.in.push_back(in);
    cfg.def.push_back(def);
    cfg.out.push_back(out);

    cfg.predecessorStarts.push_back(uint32_t(cfg.predecessors.size()));
    cfg.predecessors.push_back(sourceIdx);
}

void linearizeFrom(IrBuilder& build, uint32_t sourceIdx, std::vector<uint8_t>& visited, ConstPropState& state)
{
    IrFunction& function = build.function;
    const IrInst* jump = finalJump(function, function.blocks[sourceIdx]);
    if (!jump || function.blockOp(jump->ops[0]).useCount == 1)
        return;

    IrOp target = jump->ops[0];
    uint32_t jumpIdx = function.blocks[sourceIdx].finish;

    std::vector<uint32_t> path = collectPath(function, sourceIdx, visited);
    if (path.empty() || path.size() < size_t(FInt::VornCodeGenMinLinearBlockPath.value))
        return;

    // The source block again, so the state holds what is known at its jump.
    state.clear();
    setupBlockEntryState(build, function, function.blocks[sourceIdx], state);
    constPropInBlock(build, function, function.blocks[sourceIdx], state);

    const IrBlock& source = function.blocks[sourceIdx];
    const IrInst& last = function.instructions[jumpIdx];
    if (source.kind == IrBlockKind::Dead || source.finish != jumpIdx || last.cmd != IrCmd::JUMP || last.ops[0] != target ||
        function.blockOp(target).useCount == 1)
        return;

    IrOp linear = build.block(IrBlockKind::Linear);
    visited.push_back(false);
    build.beginBlock(linear);

    IrBlock& copy = function.blockOp(linear);
    copy.sortKey = function.blocks[sourceIdx].sortKey;
    copy.chainPos = function.blocks[sourceIdx].chainPos + 1;
    function.blocks[sourceIdx].gluedTo = linear.index;

    replace(function, function.instructions[jumpIdx].ops[0], linear);
    build.clone(path, /* removeCurrentTerminator */ true);

    appendCfgRows(function, sourceIdx, linear.index, path);
    constPropInBlock(build, function, function.blocks[linear.index], state);
}

} // namespace

void createLinearBlocks(IrBuilder& build)
{
    IrFunction& function = build.function;
    ConstPropState state(build, function);

    size_t blockCount = function.blocks.size();
    std::vector<uint8_t> visited(blockCount, false);

    for (uint32_t blockIdx = 0; blockIdx < blockCount; ++blockIdx)
    {
        const IrBlock& block = function.blocks[blockIdx];
        if (block.kind == IrBlockKind::Fallback || block.kind == IrBlockKind::Dead || block.start == kNoIndex || visited[blockIdx])
            continue;

        visited[blockIdx] = true;
        linearizeFrom(build, blockIdx, visited, state);
    }
}

} // namespace CodeGen
} // namespace Vorn
