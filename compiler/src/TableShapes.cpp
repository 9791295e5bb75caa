#include "TableShapes.h"

namespace Vorn
{
namespace Compile
{

// No constructor gets a predicted size yet: tables are created with the sizes their items give.
void predictTableShapes(DenseHashMap<AstExprTable*, TableShape>&, AstNode*) {}

} // namespace Compile
} // namespace Vorn
