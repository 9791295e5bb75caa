// Hand-made IR lowered to arm64 by the compile driver's own block walk, the blocks in index order.
#pragma once

#include "Vorn/Test/IrFixture.h"

#include "Vorn/AssemblyBuilderA64.h"
#include "Vorn/CodeGenBackends.h"
#include "Vorn/CodeGenLowering.h"
#include "Vorn/IrAnalysis.h"
#include "Vorn/IrLoweringA64.h"

#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

namespace Vorn
{
namespace CodeGen
{
namespace A64
{

// The blocks have no terminators: each ends where the next one begins.
struct LoweringFixtureA64 : IrFixture
{
    ModuleHelpers helpers;
    std::unique_ptr<IrLoweringA64> lowering;

    // The listing of the blocks, and of what finishFunction added after them
    std::string body;
    std::string handlers;

    LoweringFixtureA64()
    {
        begin(block(IrBlockKind::Bytecode));
    }

    IrOp inst(IrCmd cmd, std::initializer_list<IrOp> ops = {})
    {
        IrOp op = IrFixture::inst(cmd, ops);
        function.blocks[activeBlock].finish = op.index;
        return op;
    }

    IrOp constUint(unsigned value)
    {
        IrConst c{IrConstKind::Uint, {}};
        c.valueUint = value;
        return addConst(c);
    }

    IrOp constInt64(long long value)
    {
        IrConst c{IrConstKind::Int64, {}};
        c.valueInt64 = value;
        return addConst(c);
    }

    IrOp constDouble(double value)
    {
        IrConst c{IrConstKind::Double, {}};
        c.valueDouble = value;
        return addConst(c);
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

    // The lowering object, on the finished IR; lower() uses the same one.
    IrLoweringA64& start(AssemblyBuilderA64& build, LogBuilder* log = nullptr, LoweringStats* loweringStats = nullptr)
    {
        updateLastUseLocations(function, blockOrder());
        lowering = std::make_unique<IrLoweringA64>(log, build, helpers, function, loweringStats);
        return *lowering;
    }

    // Code emitted after each block's instructions, such as a way out of code that runs
    std::function<void(uint32_t block)> onBlockEnd;

    // Lowers every block as the driver does, then the function's end; false when the lowering
    // reports an error.
    bool lower(AssemblyBuilderA64& build, LogBuilder* log = nullptr, LoweringStats* loweringStats = nullptr)
    {
        struct Observer : LoweringObserver
        {
            LoweringFixtureA64& f;
            AssemblyBuilderA64& build;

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

        IrLoweringA64& lower = lowering ? *lowering : start(build, log, loweringStats);
        if (!lowerImpl<BackendA64>(log, build, lower, function, blockOrder(), 0, AssemblyOptions{}, Observer{{}, *this, build}))
            return false;
        handlers = build.text.substr(body.size());
        return true;
    }
};

// The IR of the listing tables, which the dispatch test lowers again together with the corpus
inline std::vector<std::function<void(LoweringFixtureA64&)>>& listingFixtures()
{
    static std::vector<std::function<void(LoweringFixtureA64&)>> fixtures;
    return fixtures;
}

template<typename Cases>
bool registerListingFixtures(const Cases& cases)
{
    for (const auto& c : cases)
        listingFixtures().push_back(c.ir);
    return true;
}

} // namespace A64
} // namespace CodeGen
} // namespace Vorn
