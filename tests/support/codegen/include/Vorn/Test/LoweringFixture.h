// Hand-made IR lowered by the compile driver's own block walk, the blocks in index order, for the
// backend whose driver traits Backend is.
#pragma once

#include "Vorn/Test/IrFixture.h"

#include "Vorn/CodeGenLowering.h"
#include "Vorn/IrAnalysis.h"

#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

namespace Vorn
{
namespace CodeGen
{

// The IR of a lowering test: the blocks have no terminators, each ends where the next one begins.
struct LoweringIrFixture : IrFixture
{
    LoweringIrFixture()
    {
        begin(block(IrBlockKind::Bytecode));
    }

    IrOp inst(IrCmd cmd, std::initializer_list<IrOp> ops = {})
    {
        IrOp op = IrFixture::inst(cmd, ops);
        function.blocks[activeBlock].finish = op.index;
        return op;
    }

    static IrOp vmReg(uint32_t index)
    {
        return {IrOpKind::VmReg, index};
    }

    static IrOp vmConst(uint32_t index)
    {
        return {IrOpKind::VmConst, index};
    }

    static IrOp vmExit(uint32_t pc)
    {
        return {IrOpKind::VmExit, pc};
    }

    static IrOp cond(IrCondition condition)
    {
        return {IrOpKind::Condition, uint32_t(condition)};
    }

    // The blocks begun, in index order
    std::vector<uint32_t> blockOrder() const
    {
        std::vector<uint32_t> order;
        for (uint32_t i = 0; i < function.blocks.size(); i++)
            if (function.blocks[i].start != kNoIndex)
                order.push_back(i);
        return order;
    }
};

template<typename Backend>
struct LoweringFixture : LoweringIrFixture
{
    using Assembler = typename Backend::Assembler;
    using Lowering = typename Backend::Lowering;

    ModuleHelpers helpers;
    std::unique_ptr<Lowering> lowering;

    // The listing of the blocks, and of what finishFunction added after them
    std::string body;
    std::string handlers;

    // Code emitted after each block's instructions, such as a way out of code that runs
    std::function<void(uint32_t block)> onBlockEnd;

    // The lowering object, on the finished IR; lower() uses the same one.
    Lowering& start(Assembler& build, LogBuilder* log = nullptr, LoweringStats* loweringStats = nullptr)
    {
        updateLastUseLocations(function, blockOrder());
        lowering = std::make_unique<Lowering>(log, build, helpers, function, loweringStats);
        return *lowering;
    }

    // Lowers every block, then the function's end; false when the lowering reports an error.
    bool lower(Assembler& build, LogBuilder* log = nullptr, LoweringStats* loweringStats = nullptr)
    {
        struct Observer : LoweringObserver
        {
            LoweringFixture& f;
            Assembler& build;

            void beforeFinishBlock(uint32_t block)
            {
                if (f.onBlockEnd)
                    f.onBlockEnd(block);
            }
            void beforeFinishFunction()
            {
                f.body = build.text;
            }
        };

        Lowering& lower = lowering ? *lowering : start(build, log, loweringStats);
        if (!lowerImpl<Backend>(log, build, lower, function, blockOrder(), 0, AssemblyOptions{}, Observer{{}, *this, build}))
            return false;
        handlers = build.text.substr(body.size());
        return true;
    }
};

} // namespace CodeGen
} // namespace Vorn
