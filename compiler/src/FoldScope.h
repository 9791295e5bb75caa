#pragma once

#include "ConstantFolding.h"

#include <vector>

namespace Vorn
{

struct Compiler;

namespace Compile
{

// Binds locals to temporary constant values and refolds code under them; when the scope ends, also during
// unwinding, the compiler's constants and local values are back to what they were. Each scope keeps its own
// change logs, so scopes of nested inlined calls and unrolled loops never undo each other's changes.
class FoldScope
{
public:
    explicit FoldScope(Compiler& compiler);
    ~FoldScope();

    FoldScope(const FoldScope&) = delete;
    FoldScope& operator=(const FoldScope&) = delete;

    void bind(AstLocal* local, const Constant& value);
    void fold(AstNode* root);

private:
    Compiler& compiler;

    std::vector<ExprConstantChange> exprChanges;
    std::vector<LocalConstantChange> localChanges;
};

} // namespace Compile
} // namespace Vorn
