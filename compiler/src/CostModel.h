#pragma once

#include "ConstantFolding.h"

#include <stdint.h>

namespace Vorn
{
namespace Compile
{

// Packed cost of a syntax tree: lane 0 the estimate, lane k the part saved when argument k-1 is a constant.
uint64_t modelCost(
    AstNode* root,
    AstLocal* const* vars,
    size_t varCount,
    const DenseHashMap<AstExprCall*, int>& builtins,
    const DenseHashMap<AstExpr*, Constant>& constants
);

} // namespace Compile
} // namespace Vorn
