#include "ConstantFolding.h"

namespace Vorn
{
namespace Compile
{

// Folding finds no values yet: every expression is compiled as written.
void foldConstants(
    DenseHashMap<AstExpr*, Constant>&,
    DenseHashMap<AstLocal*, Variable>&,
    DenseHashMap<AstLocal*, Constant>&,
    const DenseHashMap<AstExprCall*, int>*,
    bool,
    LibraryMemberConstantCallback,
    AstNode*,
    AstNameTable&,
    const DenseHashMap<AstLocal*, TableConstantKind>&,
    std::vector<ExprConstantChange>*,
    std::vector<LocalConstantChange>*
)
{
}

// No local is known to hold an unchanging table yet.
void buildTableConstantMap(DenseHashMap<AstLocal*, TableConstantKind>&, const DenseHashMap<AstLocal*, Variable>&, AstNode*) {}

} // namespace Compile
} // namespace Vorn
