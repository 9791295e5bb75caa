#pragma once

#include "Vorn/Ast.h"
#include "Vorn/DenseHash.h"
#include "Vorn/Lexer.h"

#include <stddef.h>
#include <stdint.h>

#include <bitset>

namespace Vorn
{
namespace Compile
{

enum class Global
{
    Default = 0,
    Mutable, // may be changed from outside the module
    Written, // the module assigns it
};

struct Variable
{
    AstExpr* init = nullptr; // the declaration's value, or null
    bool written = false; // assigned somewhere after its declaration
    bool constant = false; // set by constant folding
};

// Records each local's declared value and which locals and globals the module assigns. Module-wide walks that
// need the same traversal derive from it.
class ValueVisitor : public AstVisitor
{
public:
    ValueVisitor(DenseHashMap<AstName, Global>& globals, DenseHashMap<AstLocal*, Variable>& variables);

    using AstVisitor::visit;
    bool visit(AstExprFunction* node) override;
    bool visit(AstStatLocal* node) override;
    bool visit(AstStatAssign* node) override;
    bool visit(AstStatCompoundAssign* node) override;
    bool visit(AstStatLocalFunction* node) override;
    bool visit(AstStatFunction* node) override;

protected:
    void assign(AstExpr* var);
    void assignTargets(AstStatAssign* node);

private:
    DenseHashMap<AstName, Global>& globals;
    DenseHashMap<AstLocal*, Variable>& variables;
};

void assignMutable(DenseHashMap<AstName, Global>& globals, const AstNameTable& names, const char* const* mutableGlobals);

void trackValues(DenseHashMap<AstName, Global>& globals, DenseHashMap<AstLocal*, Variable>& variables, AstNode* root);

// A bit per hashed local. A clear bit proves that a local was never added, so a set that holds few of a module's
// locals answers most lookups of the others without probing.
template<size_t Bits>
class LocalFilter
{
public:
    void add(AstLocal* local)
    {
        bits.set(bit(local));
    }

    bool mayContain(AstLocal* local) const
    {
        return bits.test(bit(local));
    }

private:
    static size_t bit(AstLocal* local)
    {
        return (uintptr_t(local) / sizeof(AstLocal)) % Bits;
    }

    std::bitset<Bits> bits;
};

inline Global getGlobalState(const DenseHashMap<AstName, Global>& globals, AstName name)
{
    const Global* it = globals.find(name);
    return it ? *it : Global::Default;
}

} // namespace Compile
} // namespace Vorn
