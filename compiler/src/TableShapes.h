#pragma once

#include "Vorn/Ast.h"
#include "Vorn/DenseHash.h"

#include <stdint.h>

namespace Vorn
{
namespace Compile
{

struct TableShape
{
    uint32_t arraySize = 0;
    uint32_t hashSize = 0;
};

void predictTableShapes(DenseHashMap<AstExprTable*, TableShape>& shapes, AstNode* root);

} // namespace Compile
} // namespace Vorn
