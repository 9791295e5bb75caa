#include "FoldScope.h"

#include "CompilerCore.h"

namespace Vorn
{
namespace Compile
{

FoldScope::FoldScope(Compiler& compiler)
    : compiler(compiler)
{
}

FoldScope::~FoldScope()
{
    undoChanges(compiler.constants, exprChanges);
    undoChanges(compiler.localConstants, localChanges);
}

void FoldScope::bind(AstLocal* local, const Constant& value)
{
    // logged like a folding change, so the replay restores the binding last
    Constant* entry = compiler.localConstants.find(local);
    localChanges.push_back({local, entry ? *entry : Constant{}, entry == nullptr});

    compiler.localConstants[local] = value;
}

void FoldScope::fold(AstNode* root)
{
    compiler.makeFolder(&exprChanges, &localChanges)->fold(root);
}

} // namespace Compile
} // namespace Vorn
