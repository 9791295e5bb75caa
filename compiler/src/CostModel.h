#pragma once

#include "ConstantFolding.h"

#include <stdint.h>

namespace Vorn
{
namespace Compile
{

// Packed cost of a syntax tree: eight 7-bit lanes saturating at 127. Lane 0 is the estimate, lane k the part
// of it that vanishes when argument k-1 is a constant.
struct Cost
{
    static constexpr uint64_t kAllConstant = ~0ull;

    uint64_t model = 0;
    // per lane 0xFF when the value is constant once argument k-1 is; all ones when it is constant anyway
    uint64_t constant = 0;

    static uint64_t add(uint64_t x, uint64_t y);
    static uint64_t multiply(uint64_t x, unsigned int n);

    // cost of an operation combining two operands
    static Cost fold(const Cost& x, const Cost& y);
};

// Up to seven of vars are modelled as arguments; the rest are ordinary locals.
uint64_t modelCost(
    AstNode* root, AstLocal* const* vars, size_t varCount, const DenseHashMap<AstExprCall*, int>& builtins, const ExprConstants& constants);
uint64_t modelCost(AstNode* root, AstLocal* const* vars, size_t varCount);

// The estimate once the arguments flagged in varsConst are constants; a saturated estimate stays 127.
int computeCost(uint64_t model, const bool* varsConst, size_t varCount);

// Iterations of a numeric for loop with these bounds, or -1 when they are not small integers.
int getTripCount(double from, double to, double step);

} // namespace Compile
} // namespace Vorn
