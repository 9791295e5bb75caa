#pragma once

#include "Vorn/Ast.h"
#include "Vorn/DenseHash.h"
#include "Vorn/Lexer.h"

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
    bool written = false;    // assigned somewhere after its declaration
    bool constant = false;   // set by constant folding
};

void assignMutable(DenseHashMap<AstName, Global>& globals, const AstNameTable& names, const char* const* mutableGlobals);

void trackValues(DenseHashMap<AstName, Global>& globals, DenseHashMap<AstLocal*, Variable>& variables, AstNode* root);

inline Global getGlobalState(const DenseHashMap<AstName, Global>& globals, AstName name)
{
    const Global* it = globals.find(name);
    return it ? *it : Global::Default;
}

} // namespace Compile
} // namespace Vorn
