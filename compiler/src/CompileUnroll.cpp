// Numeric for loops with constant bounds compiled as straight copies of their body.
#include "CompilerCore.h"
#include "CostModel.h"
#include "FoldScope.h"

#include "Vorn/Common.h"

#include <math.h>

namespace Vorn
{

using namespace Vorn::Compile;

// The number value of a loop bound; the step defaults to 1.
static std::optional<Constant> getNumberConstant(const ExprConstants& constants, AstExpr* node)
{
    std::optional<Constant> cv = constants.find(node);
    return cv && cv->type == Constant::Type_Number ? cv : std::nullopt;
}

// Returns false before any instruction is emitted, so the loop can still be compiled another way.
// A trip count of 0 is accepted and produces no copies of the body.
bool Compiler::tryCompileUnrolledFor(AstStatFor* stat, int thresholdBase, int thresholdMaxBoost)
{
    std::optional<Constant> from = getNumberConstant(constants, stat->from);
    std::optional<Constant> to = getNumberConstant(constants, stat->to);
    std::optional<Constant> step = stat->step ? getNumberConstant(constants, stat->step) : std::nullopt;

    // The 0 for a step that is not constant is never used, as the next line then yields -1.
    double stepValue = stat->step ? (step ? step->valueNumber : 0) : 1;
    int tripCount = from && to && (step || !stat->step) ? getTripCount(from->valueNumber, to->valueNumber, stepValue) : -1;

    if (tripCount < 0)
    {
        bytecode.addDebugRemark("loop unroll failed: invalid iteration count");
        return false;
    }

    if (tripCount > thresholdBase)
    {
        bytecode.addDebugRemark("loop unroll failed: too many iterations (%d)", tripCount);
        return false;
    }

    // Each copy treats the variable as a constant, which an assignment in the body would
    // contradict.
    if (isLocalWritten(stat->var))
    {
        bytecode.addDebugRemark("loop unroll failed: mutable loop variable");
        return false;
    }

    AstLocal* var = stat->var;
    uint64_t model = modelCost(stat->body, &var, 1, builtins, constants);

    bool varConstant = true;
    int unrolledCost = int(uint32_t(tripCount) * uint32_t(computeCost(model, &varConstant, 1)));
    int baselineCost = computeCost(model, nullptr, 0);

    int boost = thresholdMaxBoost;

    // Boost is the looped cost, with 1 added per iteration, as a percentage of the unrolled cost.
    // For 8 iterations at 10 looped and 5 unrolled, it is (80 + 8) * 100 / 40 = 220, so a base of
    // 25 allows 55 and the cost of 40 passes. A zero cost keeps the maximum and avoids the
    // division.
    if (unrolledCost != 0)
        boost = std::min(boost, (tripCount * baselineCost + tripCount) * 100 / unrolledCost);

    if (unrolledCost > int64_t(thresholdBase) * boost / 100)
    {
        bytecode.addDebugRemark(
            "loop unroll failed: too expensive (iterations %d, cost %d, profit %.2fx)", tripCount, unrolledCost, double(boost) / 100);
        return false;
    }

    bytecode.addDebugRemark("loop unroll succeeded (iterations %d, cost %d, profit %.2fx)", tripCount, unrolledCost, double(boost) / 100);

    compileUnrolledFor(stat, tripCount, from->valueNumber, stepValue);
    return true;
}

void Compiler::compileUnrolledFor(AstStatFor* stat, int tripCount, double from, double step)
{
    size_t oldJumps = openLoop();

    // every use of the loop variable in a copy is a folded constant, so it never gets a register
    FoldScope scope(*this);

    for (int i = 0; i < tripCount; ++i)
    {
        Constant value;
        value.type = Constant::Type_Number;
        // Computed from i with a single rounding instead of by repeated addition, so errors do not
        // build up across copies.
        value.valueNumber = fma(double(i), step, from);

        // Binding and folding must precede compileStat, or the body would be compiled with the
        // constants of the previous copy.
        scope.bind(stat->var, value);
        scope.fold(stat);

        // Entries below this index are breaks of earlier copies or jumps of enclosing loops, and
        // must stay untouched.
        size_t iterationJumps = loopJumps.size();

        compileStat(stat->body);

        // continue ends the current copy; break entries stay for the end of the last copy
        size_t continueLabel = bytecode.emitLabel();
        size_t kept = iterationJumps;

        // Compacts in place: break, continue, break becomes break, break, with kept never passing
        // j.
        for (size_t j = iterationJumps; j < loopJumps.size(); ++j)
        {
            if (loopJumps[j].type == LoopJump::Continue)
                patchJump(stat, loopJumps[j].label, continueLabel);
            else
                loopJumps[kept++] = loopJumps[j];
        }

        loopJumps.resize(kept);
    }

    // only break entries are left
    size_t endLabel = bytecode.emitLabel();
    closeLoop(stat, oldJumps, endLabel, endLabel);
}

} // namespace Vorn
