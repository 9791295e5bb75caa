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

static AstExpr* changedKey(const ExprConstantChange& change)
{
    return change.expr;
}

static AstLocal* changedKey(const LocalConstantChange& change)
{
    return change.local;
}

template<typename Key, typename Change>
static void undoChangesOf(DenseHashMap<Key, Constant>& map, std::vector<Change>& changes)
{
    for (auto it = changes.rbegin(); it != changes.rend(); ++it)
    {
        Key key = changedKey(*it);

        if (!it->wasAbsent)
            map[key] = it->previous;
        else if (Constant* entry = map.find(key))
            entry->type = Constant::Type_Unknown;
    }
}

void undoChanges(DenseHashMap<AstExpr*, Constant>& constants, std::vector<ExprConstantChange>& changes)
{
    undoChangesOf(constants, changes);
}

void undoChanges(DenseHashMap<AstLocal*, Constant>& locals, std::vector<LocalConstantChange>& changes)
{
    undoChangesOf(locals, changes);
}

// No local is known to hold an unchanging table yet.
void buildTableConstantMap(DenseHashMap<AstLocal*, TableConstantKind>&, const DenseHashMap<AstLocal*, Variable>&, AstNode*) {}

} // namespace Compile
} // namespace Vorn
