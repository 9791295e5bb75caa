// Statements that bind values: locals, assignments, compound assignments and function statements.
#include "CompilerCore.h"

#include "Vorn/Common.h"

#include <bitset>

// Lowers statements that bind values by describing each target as an LValue, computing the values
// into registers and then storing them. A local target can be computed straight in its own
// register, while globals, upvalues and table slots receive a finished register through
// compileLValueUse. The registers named in an LValue must stay reserved by the caller's RegScope
// until that store has been emitted. Exported locals are not pushed as register locals here: they
// are written and resolved as fields of the export table.
VORN_FASTFLAG(VornExportValueSyntax)

namespace Vorn
{

using namespace Vorn::Compile;

bool Compiler::areLocalsRedundant(AstStatLocal* stat)
{
    // A surplus value belongs to no local and may have side effects: in local a = 1, f() the call
    // must still run.
    if (stat->values.size > stat->vars.size)
        return false;

    for (AstLocal* local : stat->vars)
    {
        const Variable* v = variables.find(local);

        if (!v || !v->constant)
            return false;

        // The export table has to receive the value even when it is constant.
        if (FFlag::VornExportValueSyntax.value && local->isExported)
            return false;
    }

    return true;
}

// Makes the new local a second name for the source's register, so local b = a emits no
// instruction. This holds as long as neither name is ever written, because a write to one would
// show through the other.
bool Compiler::tryAliasLocal(AstStatLocal* stat)
{
    if (stat->vars.size != 1 || stat->values.size != 1)
        return false;

    AstExprLocal* source = getExprLocal(stat->values.data[0]);
    if (!source)
        return false;

    int reg = getLocalReadReg(source);
    AstLocal* local = stat->vars.data[0];

    if (reg < 0 || isLocalWritten(local) || isLocalWritten(source->local) || local->isExported || source->local->isExported)
        return false;

    pushLocal(local, uint8_t(reg), ~0u);
    return true;
}

// Stores the register in the export table under the local's own name. The key is encoded twice, as
// a hash byte in the instruction and as a constant index in the aux word, which must follow
// directly.
void Compiler::storeExported(AstLocal* local, uint8_t reg, AstNode* node)
{
    int32_t cid = addStringConstant(toStringRef(local->name), local->location);
    uint8_t table = getExportTableReg(node);

    bytecode.emitABC(VOP_SETTABLEKS, reg, table, bytecode.getConstantHashByte(cid));
    bytecode.emitAux(cid);
}

// Takes the cheapest form that fits: no code for folded constants, a shared register for a plain
// copy, otherwise fresh registers.
void Compiler::compileStatLocal(AstStatLocal* stat)
{
    if (options.optimizationLevel >= 1)
    {
        // the folded constant replaced every use, so the locals need no registers
        if (options.debugLevel <= 1 && areLocalsRedundant(stat))
            return;

        if (tryAliasLocal(stat))
            return;
    }

    // No RegScope is opened here, since these registers belong to the locals and must outlive the
    // statement.
    uint8_t vars = allocReg(stat, unsigned(stat->vars.size));
    uint32_t allocpc = bytecode.getDebugPC();

    // Fills one register per local whatever the number of values: in local a, b = f() both come
    // from the single call.
    compileExprListTemp(stat->values, vars, uint8_t(stat->vars.size), true);

    // debug ranges start once every value is computed; type ranges at the allocation
    for (size_t i = 0; i < stat->vars.size; ++i)
    {
        AstLocal* local = stat->vars.data[i];

        if (FFlag::VornExportValueSyntax.value && local->isExported)
        {
            ensureExportTable(stat);
            storeExported(local, uint8_t(vars + i), stat);
        }
        else
        {
            pushLocal(local, uint8_t(vars + i), allocpc);
        }
    }
}

void Compiler::compileStatLocalFunction(AstStatLocalFunction* stat)
{
    if (FFlag::VornExportValueSyntax.value && stat->name->isExported)
    {
        checkExportedLocal(stat->name, stat->location);
        ensureExportTable(stat);

        // The closure's register is needed just until the store, so this scope releases it. The
        // export table is set up before the scope and is not affected.
        RegScope rs(this);

        uint8_t reg = allocReg(stat, 1);
        compileExprFunction(stat->func, reg);
        storeExported(stat->name, reg, stat);
        return;
    }

    // pushed first, so that the function can refer to itself
    uint8_t var = allocReg(stat, 1);
    pushLocal(stat->name, var, ~0u);

    if (FFlag::VornExportValueSyntax.value)
        checkExportedLocal(stat->name, stat->location);

    compileExprFunction(stat->func, var);

    // the debug range starts once the closure exists
    locals[stat->name].debugpc = bytecode.getDebugPC();
}

// Returns a register that holds the value, which may be a local's own. Callers must treat it as
// read-only, because writing to a borrowed register would change that local. A fresh register
// lives until the caller's scope ends.
uint8_t Compiler::compileExprToNewOrLocalReg(AstExpr* node, AstNode* errorNode)
{
    int reg = getExprLocalReg(node);
    if (reg >= 0)
        return uint8_t(reg);

    uint8_t target = allocReg(errorNode, 1);
    compileExpr(node, target, true);
    return target;
}

// Evaluates the table and key of a target, which can have side effects, but neither reads nor
// writes the target itself.
Compiler::LValue Compiler::compileLValue(AstExpr* node, RegScope& rs)
{
    if (options.debugLevel >= 1)
        bytecode.setDebugLine(node->location.begin.line + 1);

    LValue result;
    result.location = node->location;

    if (AstExprLocal* expr = node->as<AstExprLocal>())
    {
        if (FFlag::VornExportValueSyntax.value && expr->local->isExported)
        {
            // An exported local takes the same shape as t.name, with the export table as t, so
            // later steps need no case of their own for it.
            result.kind = LValue::IndexName;
            result.reg = getExportTableReg(node);
            result.name = toStringRef(expr->local->name);
            return result;
        }

        // A local of an enclosing function has no register in this one. The result is then
        // negative and the local is reached as an upvalue.
        int reg = getLocalReadReg(expr);

        if (reg >= 0)
        {
            result.kind = LValue::Local;
            result.reg = uint8_t(reg);
        }
        else
        {
            result.kind = LValue::Upvalue;
            result.upval = getUpval(expr->local);
        }
    }
    else if (AstExprGlobal* expr = node->as<AstExprGlobal>())
    {
        result.kind = LValue::Global;
        result.name = toStringRef(expr->name);
    }
    else if (AstExprIndexName* expr = node->as<AstExprIndexName>())
    {
        result.kind = LValue::IndexName;
        result.reg = compileExprToNewOrLocalReg(expr->expr, expr->expr);
        result.name = toStringRef(expr->index);
    }
    else if (AstExprIndexExpr* expr = node->as<AstExprIndexExpr>())
    {
        uint8_t reg = compileExprToNewOrLocalReg(expr->expr, expr->expr);
        return compileLValueIndex(reg, expr->index, rs);
    }
    else
    {
        return LValue{};
    }

    return result;
}

// Local targets whose registers are read later in the statement get their new value through a temporary.
struct AssignConflictVisitor : AstVisitor
{
    Compiler* self;
    // Both sets are indexed by register number, 0 to 255. The set assigned holds the local targets
    // marked so far, and conflict those among them that are read afterwards.
    std::bitset<256> conflict;
    std::bitset<256> assigned;

    explicit AssignConflictVisitor(Compiler* self)
        : self(self)
    {
    }

    // A read counts only if its register is already marked, so the order in which the caller marks
    // and visits decides the outcome.
    bool visit(AstExprLocal* node) override
    {
        int reg = self->getLocalReadReg(node);

        if (reg >= 0 && assigned[reg])
            conflict[reg] = true;

        return true;
    }
};

// Gives a conflictReg to each local target that cannot be computed in place. In a, b = b, a the
// second value reads a after a would have been overwritten, so a gets a temporary. Nothing reads b
// after its own write, so b needs none.
void Compiler::resolveAssignConflicts(AstStat* stat, std::vector<Assignment>& vars, const AstArray<AstExpr*>& values)
{
    AssignConflictVisitor visitor(this);

    for (size_t i = 0; i < vars.size(); ++i)
    {
        const LValue& lv = vars[i].lvalue;

        if (lv.kind == LValue::Local)
        {
            // The value is visited before its own target is marked, so a pair such as a = a + 1
            // inside a longer assignment causes no conflict.
            if (i < values.size)
                values.data[i]->visit(&visitor);

            visitor.assigned[lv.reg] = true;
        }
    }

    // These values may stay in a local's own register until the final stores, so every local
    // target counts as written by then. In t.x, a = a, 1 writing 1 straight to a would put 1 in
    // t.x as well.
    for (size_t i = 0; i < vars.size(); ++i)
        if (vars[i].lvalue.kind != LValue::Local && i < values.size)
            values.data[i]->visit(&visitor);

    // Surplus values are compiled after the local targets have been written, so their reads count
    // too.
    for (size_t i = vars.size(); i < values.size; ++i)
        values.data[i]->visit(&visitor);

    for (const Assignment& var : vars)
    {
        const LValue& lv = var.lvalue;

        if (lv.kind == LValue::IndexName || lv.kind == LValue::IndexNumber || lv.kind == LValue::IndexExpr)
        {
            // Tables and keys are resolved early but used in the final stores: in a, a.x = {}, 1
            // the field must go to the old table.
            if (visitor.assigned[lv.reg])
                visitor.conflict[lv.reg] = true;

            if (lv.kind == LValue::IndexExpr && visitor.assigned[lv.index])
                visitor.conflict[lv.index] = true;
        }
    }

    for (Assignment& var : vars)
        if (var.lvalue.kind == LValue::Local && visitor.conflict[var.lvalue.reg])
            var.conflictReg = allocReg(stat, 1);
}

// One target with one value takes a short path. All other shapes run in phases: targets,
// conflicts, values, non-local stores and finally moves into locals.
void Compiler::compileStatAssign(AstStatAssign* stat)
{
    RegScope rs(this);

    if (stat->vars.size == 1 && stat->values.size == 1)
    {
        AstExpr* target = stat->vars.data[0];
        AstExpr* value = stat->values.data[0];

        LValue var = compileLValue(target, rs);

        // a local target may be read by the value, so it is written only at the end
        if (var.kind == LValue::Local)
        {
            // Unlike the calls that fill temporaries, this one does not pass true as a third
            // argument, because the register is a live local.
            compileExpr(value, var.reg);
            return;
        }

        uint8_t reg = compileExprToNewOrLocalReg(value, value);

        // Compiling the value may have changed the debug line, so it is set back to the target's
        // line for the store.
        if (options.debugLevel >= 1)
            bytecode.setDebugLine(target->location.begin.line + 1);

        compileLValueUse(var, reg, /* set= */ true, target);
        return;
    }

    // every table and key is evaluated before any value
    std::vector<Assignment> vars(stat->vars.size);

    for (size_t i = 0; i < stat->vars.size; ++i)
        vars[i].lvalue = compileLValue(stat->vars.data[i], rs);

    resolveAssignConflicts(stat, vars, stat->values);

    for (size_t i = 0; i < stat->vars.size && i < stat->values.size; ++i)
    {
        AstExpr* value = stat->values.data[i];

        if (i + 1 == stat->values.size && stat->vars.size > stat->values.size)
        {
            // the last value fills every remaining target
            unsigned int rest = unsigned(stat->vars.size - stat->values.size + 1);
            // With three targets and one value, i is 0 and rest is 3 - 1 + 1 = 3, which includes
            // the value's own target. The registers must be consecutive because one expression
            // fills them all.
            uint8_t temp = allocReg(stat, rest);

            compileExprTempN(value, temp, uint8_t(rest), true);

            for (size_t j = i; j < stat->vars.size; ++j)
                vars[j].valueReg = uint8_t(temp + (j - i));
        }
        else if (vars[i].lvalue.kind == LValue::Local)
        {
            Assignment& var = vars[i];
            var.valueReg = var.conflictReg != kInvalidReg ? var.conflictReg : var.lvalue.reg;

            compileExpr(value, var.valueReg);
        }
        else
        {
            vars[i].valueReg = compileExprToNewOrLocalReg(value, value);
        }
    }

    // Values without a target are evaluated for their side effects and their results dropped.
    for (size_t i = stat->vars.size; i < stat->values.size; ++i)
        compileExprSide(stat->values.data[i]);

    // These stores come before the moves below, since their tables, keys and values may sit in
    // registers of locals that this statement changes.
    for (size_t i = 0; i < vars.size(); ++i)
    {
        const Assignment& var = vars[i];

        if (var.lvalue.kind != LValue::Local)
        {
            if (options.debugLevel >= 1)
                bytecode.setDebugLine(var.lvalue.location.begin.line + 1);

            compileLValueUse(var.lvalue, var.valueReg, /* set= */ true, stat->vars.data[i]);
        }
    }

    // Targets computed in place have equal registers and need no move. What remains are conflict
    // temporaries and locals filled by an expanded last value.
    for (const Assignment& var : vars)
        if (var.lvalue.kind == LValue::Local && var.valueReg != var.lvalue.reg)
            bytecode.emitABC(VOP_MOVE, var.lvalue.reg, var.valueReg, 0);
}

// The target's table and key are evaluated once and serve both the read and the write, so t[f()]
// += 1 calls f a single time.
void Compiler::compileStatCompoundAssign(AstStatCompoundAssign* stat)
{
    RegScope rs(this);

    LValue var = compileLValue(stat->var, rs);
    bool isLocal = var.kind == LValue::Local;

    // A local is updated in its own register and needs no store at the end.
    uint8_t target = isLocal ? var.reg : allocReg(stat, 1);

    switch (stat->op)
    {
    case AstExprBinary::Concat:
    {
        // For s ..= a .. b the list becomes a and b, so three registers are reserved and one
        // CONCAT joins regs to regs + 2.
        std::vector<AstExpr*> args = {stat->value};
        unrollConcats(args);

        // the current value and every piece in consecutive registers
        uint8_t regs = allocReg(stat, unsigned(1 + args.size()));

        compileLValueUse(var, regs, /* set= */ false, stat->var);

        for (size_t i = 0; i < args.size(); ++i)
            compileExpr(args[i], uint8_t(regs + 1 + i), true);

        bytecode.emitABC(VOP_CONCAT, target, regs, uint8_t(regs + args.size()));
        break;
    }

    case AstExprBinary::Add:
    case AstExprBinary::Sub:
    case AstExprBinary::Mul:
    case AstExprBinary::Div:
    case AstExprBinary::FloorDiv:
    case AstExprBinary::Mod:
    case AstExprBinary::Pow:
    {
        if (!isLocal)
            compileLValueUse(var, target, /* set= */ false, stat->var);

        int32_t k = getConstantNumber(stat->value);

        // This is an index into the constant table, not the number itself. It must fit an 8-bit
        // operand, so an index of 256 or more takes the register form.
        if (k >= 0 && k <= 255)
        {
            bytecode.emitABC(getBinaryOpArith(stat->op, true), target, target, uint8_t(k));
        }
        else
        {
            uint8_t rr = compileExprToNewOrLocalReg(stat->value, stat->value);

            bytecode.emitABC(getBinaryOpArith(stat->op), target, target, rr);

            if (!isLocal)
            {
                const ExprType* known = exprTypes.find(stat->var);

                // The range covers just the arithmetic instruction emitted above. A number is the
                // expected type and gets no entry.
                if (known && known->type != VBT_NUMBER)
                    bytecode.pushLocalTypeInfo(known->type, target, bytecode.getDebugPC() - 1, bytecode.getDebugPC());
            }

            hintTemporaryExprRegType(stat->value, rr, VBT_NUMBER, 1);
        }
        break;
    }

    default:
        return;
    }

    if (!isLocal)
        compileLValueUse(var, target, /* set= */ true, stat->var);
}

void Compiler::compileStatFunction(AstStatFunction* stat)
{
    // When the name is a local with a register in this function, the closure is written straight
    // to it.
    int reg = getExprLocalReg(stat->name);

    if (reg >= 0)
    {
        compileExpr(stat->func, uint8_t(reg));
        return;
    }

    RegScope rs(this);

    // the closure is created before the table and key of a dotted name are evaluated
    uint8_t value = allocReg(stat, 1);
    compileExpr(stat->func, value, true);

    LValue var = compileLValue(stat->name, rs);
    compileLValueUse(var, value, /* set= */ true, stat->name);
}

// Decides whether one closure can serve every evaluation of the function, which requires the
// captured values to stay the same. Each captured local must be unwritten, and be either top-level
// or initialized with a function that passes this test itself.
bool Compiler::shouldShareClosure(AstExprFunction* func, const Function& f)
{
    for (AstLocal* uv : getUpvals(f))
    {
        const Variable* v = variables.find(uv);

        if (!v || v->written)
            return false;

        // a top-level local of the main function outside loops holds the same value for every closure
        if (uv->functionDepth == 0 && uv->loopDepth == 0)
            continue;

        AstExprFunction* init = v->init ? v->init->as<AstExprFunction>() : nullptr;

        if (!init)
            return false;

        // A recursive function captures itself. Without this check the test would call itself
        // without end.
        if (init == func)
            continue;

        const Function* initFunction = functions.find(init);

        if (!initFunction || !shouldShareClosure(init, *initFunction))
            return false;
    }

    return true;
}

} // namespace Vorn
