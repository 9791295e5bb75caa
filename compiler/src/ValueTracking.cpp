/*
 * Records what a module does with its variables: the initial value of each local, whether it is
 * written later, and which globals are assigned or may change from outside. Assignment targets go
 * through `assign`, which marks the variable and then walks the target. trackValues and
 * assignMutable may run in either order, because Written wins over Mutable both ways.
 */
#include "ValueTracking.h"

namespace Vorn
{
namespace Compile
{

ValueVisitor::ValueVisitor(DenseHashMap<AstName, Global>& globals, DenseHashMap<AstLocal*, Variable>& variables)
    : globals(globals)
    , variables(variables)
{
}

void ValueVisitor::assign(AstExpr* var)
{
    if (AstExprLocal* lv = var->as<AstExprLocal>())
        variables[lv->local].written = true;
    else if (AstExprGlobal* gv = var->as<AstExprGlobal>())
        globals[gv->name] = Global::Written;

    // a plain target is walked too, so derived walks see every expression; the object and key of a field store are only read
    var->visit(this);
}

bool ValueVisitor::visit(AstExprFunction* node)
{
    // A parameter's value comes from the caller, so there is no initial expression to point at.
    for (AstLocal* arg : node->args)
        variables[arg].init = nullptr;

    return true;
}

bool ValueVisitor::visit(AstStatLocal* node)
{
    // In `local a, b = f()`, `a` gets the call and `b` gets null, so null does not prove that the
    // local starts as nil.
    for (size_t i = 0; i < node->vars.size; ++i)
        variables[node->vars.data[i]].init = i < node->values.size ? node->values.data[i] : nullptr;

    return true;
}

void ValueVisitor::assignTargets(AstStatAssign* node)
{
    for (AstExpr* var : node->vars)
        assign(var);
}

bool ValueVisitor::visit(AstStatAssign* node)
{
    assignTargets(node);

    for (AstExpr* value : node->values)
        value->visit(this);

    return false;
}

bool ValueVisitor::visit(AstStatCompoundAssign* node)
{
    // A compound assignment such as `x += 1` marks its target as written, like a plain one.
    assign(node->var);
    node->value->visit(this);

    return false;
}

bool ValueVisitor::visit(AstStatLocalFunction* node)
{
    variables[node->name].init = node->func;

    return true;
}

bool ValueVisitor::visit(AstStatFunction* node)
{
    assign(node->name);
    node->func->visit(this);

    return false;
}

// A global the module assigns is written whether or not it may also change from outside.
static void markMutable(DenseHashMap<AstName, Global>& globals, AstName name)
{
    Global& state = globals[name];

    if (state != Global::Written)
        state = Global::Mutable;
}

void assignMutable(DenseHashMap<AstName, Global>& globals, const AstNameTable& names, const char* const* mutableGlobals)
{
    if (AstName name = names.get("_G"); name.value)
        markMutable(globals, name);

    // The list may be null; otherwise a null pointer must end it.
    if (mutableGlobals)
        for (const char* const* ptr = mutableGlobals; *ptr; ++ptr)
            if (AstName name = names.get(*ptr); name.value)
                markMutable(globals, name);
}

void trackValues(DenseHashMap<AstName, Global>& globals, DenseHashMap<AstLocal*, Variable>& variables, AstNode* root)
{
    ValueVisitor visitor{globals, variables};
    root->visit(&visitor);
}

} // namespace Compile
} // namespace Vorn
