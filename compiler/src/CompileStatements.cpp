// Statements: dispatch, blocks, control flow and loops.
#include "CompilerCore.h"

#include "Vorn/Common.h"

// Walks statement nodes and emits their bytecode, with compileStat as the entry that nested
// statements come back through. Constructs that declare locals remember the height of localStack,
// then close captured locals and pop back to that height on the way out. Loops start with openLoop
// and end with closeLoop; in between, break and continue append unpatched jumps to the shared
// loopJumps list, and closeLoop points them at the labels found by then.
VORN_FASTFLAG(VornExportValueSyntax)
VORN_FASTFLAG(DebugVornUserDefinedClasses)
VORN_FASTINT(VornCompileLoopUnrollThreshold)
VORN_FASTINT(VornCompileLoopUnrollThresholdMaxBoost)

namespace Vorn
{

using namespace Vorn::Compile;

void Compiler::compileStat(AstStat* node)
{
    if (options.debugLevel >= 1)
        bytecode.setDebugLine(node->location.begin.line + 1);

    if (options.coverageLevel >= 1 && !node->is<AstStatBlock>() && !node->is<AstStatTypeAlias>())
        bytecode.emitE(VOP_COVERAGE, 0);

    // the kinds are tested from the most frequent down
    if (AstStatExpr* stat = node->as<AstStatExpr>())
    {
        // A call used as a statement asks for no results, so regTop can serve as the target
        // without being allocated.
        if (AstExprCall* expr = stat->expr->as<AstExprCall>())
            compileExprCall(expr, uint8_t(regTop), 0);
        else
            compileExprSide(stat->expr);
    }
    else if (AstStatLocal* stat = node->as<AstStatLocal>())
    {
        if (FFlag::VornExportValueSyntax.value)
            for (AstLocal* local : stat->vars)
                checkExportedLocal(local, stat->location);

        compileStatLocal(stat);
    }
    else if (AstStatAssign* stat = node->as<AstStatAssign>())
        compileStatAssign(stat);
    else if (AstStatIf* stat = node->as<AstStatIf>())
        compileStatIf(stat);
    else if (AstStatReturn* stat = node->as<AstStatReturn>())
    {
        // Inside an inlined body a return must not leave the caller: it stores the values in the
        // frame's target registers and jumps to the end of the body.
        if (options.optimizationLevel >= 2 && !inlineFrames.empty())
            compileInlineReturn(stat);
        else
            compileStatReturn(stat);
    }
    else if (AstStatFunction* stat = node->as<AstStatFunction>())
        compileStatFunction(stat);
    else if (AstStatLocalFunction* stat = node->as<AstStatLocalFunction>())
        compileStatLocalFunction(stat);
    else if (AstStatForIn* stat = node->as<AstStatForIn>())
        compileStatForIn(stat);
    else if (AstStatFor* stat = node->as<AstStatFor>())
        compileStatFor(stat);
    else if (AstStatBlock* stat = node->as<AstStatBlock>())
        compileStatBlock(stat);
    else if (AstStatWhile* stat = node->as<AstStatWhile>())
        compileStatWhile(stat);
    else if (AstStatRepeat* stat = node->as<AstStatRepeat>())
        compileStatRepeat(stat);
    else if (node->is<AstStatBreak>())
        compileLoopJump(LoopJump::Break, nullptr);
    else if (AstStatContinue* stat = node->as<AstStatContinue>())
        compileLoopJump(LoopJump::Continue, stat);
    else if (AstStatCompoundAssign* stat = node->as<AstStatCompoundAssign>())
        compileStatCompoundAssign(stat);
    else if (AstStatClass* stat = node->as<AstStatClass>(); stat && FFlag::DebugVornUserDefinedClasses.value)
        compileClassDeclaration(stat);
    // type aliases, type functions, declarations, classes with the flag off and error statements produce no code
}

void Compiler::compileStatBlock(AstStatBlock* stat)
{
    RegScope rs(this);

    size_t oldLocals = localStack.size();
    bool nested = FFlag::VornExportValueSyntax.value && stat->body.size != 0;

    if (nested)
        ++blockDepth;

    for (AstStat* item : stat->body)
    {
        compileStat(item);

        // What follows can't be reached and is dropped. Leaving by break rather than return keeps
        // the depth and the locals balanced below.
        if (alwaysTerminates(constants, item))
            break;
    }

    if (nested)
        --blockDepth;

    closeLocals(oldLocals);
    popLocals(oldLocals);
}

void Compiler::compileLoopJump(LoopJump::Type type, AstStatContinue* cont)
{
    VORN_ASSERT(!loops.empty());
    Loop& loop = loops.back();

    // The first continue is kept for compileStatRepeat, which checks the until condition against
    // it and names its line in the error.
    if (type == LoopJump::Continue && !loop.continueUsed)
        loop.continueUsed = cont;

    // A break leaves all of the loop's locals behind. A continue in a repeat loop keeps those
    // declared before it in the body, because the condition may still read them.
    closeLocals(type == LoopJump::Break ? loop.localOffset : loop.localOffsetContinue);

    size_t label = bytecode.emitLabel();
    bytecode.emitAD(VOP_JUMP, 0, 0);

    loopJumps.push_back({type, label});
}

size_t Compiler::openLoop()
{
    // Both offsets start at the height before the loop's own locals; compileStatRepeat raises the
    // second as its body declares more. The returned count marks where this loop's jumps begin and
    // has to reach closeLoop unchanged.
    loops.push_back({localStack.size(), localStack.size(), nullptr});
    hasLoops = true;

    return loopJumps.size();
}

void Compiler::closeLoop(AstNode* node, size_t jumpsStart, size_t continueLabel, size_t endLabel)
{
    // Inner loops have removed their jumps by now, so the rest of the list is this loop's. With 2
    // jumps pending from an outer loop and 3 from this one, entries 2 to 4 are patched and the
    // list shrinks back to 2.
    for (size_t i = jumpsStart; i < loopJumps.size(); ++i)
        patchJump(node, loopJumps[i].label, loopJumps[i].type == LoopJump::Continue ? continueLabel : endLabel);

    loopJumps.resize(jumpsStart);
    loops.pop_back();
}

bool Compiler::areLocalsCaptured(size_t start)
{
    if (capturedLocalCount == 0)
        return false;

    for (size_t i = start; i < localStack.size(); ++i)
        if (locals[localStack[i]].captured)
            return true;

    return false;
}

// For a branch that only breaks or continues, the jumps of the condition go straight to the loop's
// target and no separate VOP_JUMP is needed. Captured locals rule this out: they have to be closed
// on the way out, and a conditional jump leaves no place for that code.
bool Compiler::tryCompileLoopJumpIf(AstStatIf* stat)
{
    if (stat->elseBody || stat->thenBody->body.size != 1 || loops.empty())
        return false;

    AstStat* only = stat->thenBody->body.data[0];
    Loop& loop = loops.back();

    LoopJump::Type type;

    if (only->is<AstStatBreak>() && !areLocalsCaptured(loop.localOffset))
        type = LoopJump::Break;
    else if (only->is<AstStatContinue>() && !areLocalsCaptured(loop.localOffsetContinue))
        type = LoopJump::Continue;
    else
        return false;

    if (type == LoopJump::Continue && !loop.continueUsed)
        loop.continueUsed = only->as<AstStatContinue>();

    JumpList jumps(this);
    compileConditionValue(stat->condition, nullptr, jumps.labels, true);

    for (size_t label : jumps.labels)
        loopJumps.push_back({type, label});

    return true;
}

void Compiler::compileStatIf(AstStatIf* stat)
{
    if (isConstantFalse(stat->condition))
    {
        if (stat->elseBody)
            compileStat(stat->elseBody);
        return;
    }

    // x and false can't be true, but x may have side effects, so it's still evaluated before the
    // else branch.
    if (AstExprBinary* cand = stat->condition->as<AstExprBinary>(); cand && cand->op == AstExprBinary::And && isConstantFalse(cand->right))
    {
        compileExprSide(cand->left);

        if (stat->elseBody)
            compileStat(stat->elseBody);
        return;
    }

    if (tryCompileLoopJumpIf(stat))
        return;

    JumpList elseJumps(this);
    compileConditionValue(stat->condition, nullptr, elseJumps.labels, false);

    compileStat(stat->thenBody);

    // A condition that produced no jumps can't fail, so its else branch is left out.
    if (!stat->elseBody || elseJumps.labels.empty())
    {
        patchJumps(stat, elseJumps.labels, bytecode.emitLabel());
    }
    else if (alwaysTerminates(constants, stat->thenBody))
    {
        // The then branch never reaches its end here, so no jump over the else branch is needed.
        size_t elseLabel = bytecode.emitLabel();

        compileStat(stat->elseBody);

        patchJumps(stat, elseJumps.labels, elseLabel);
    }
    else
    {
        size_t thenLabel = bytecode.emitLabel();
        bytecode.emitAD(VOP_JUMP, 0, 0);

        size_t elseLabel = bytecode.emitLabel();

        compileStat(stat->elseBody);

        size_t endLabel = bytecode.emitLabel();

        patchJumps(stat, elseJumps.labels, elseLabel);
        patchJump(stat, thenLabel, endLabel);
    }
}

void Compiler::compileStatWhile(AstStatWhile* stat)
{
    if (isConstantFalse(stat->condition))
        return;

    size_t oldJumps = openLoop();

    // The label sits before the condition, so the back jump tests it again on every pass. A
    // continue goes to that back jump and from there to the test.
    size_t loopLabel = bytecode.emitLabel();

    JumpList elseJumps(this);
    compileConditionValue(stat->condition, nullptr, elseJumps.labels, false);

    compileStat(stat->body);

    size_t backLabel = bytecode.emitLabel();

    if (options.debugLevel >= 1)
        bytecode.setDebugLine(stat->condition->location.begin.line + 1);

    bytecode.emitAD(VOP_JUMPBACK, 0, 0);

    size_t endLabel = bytecode.emitLabel();

    patchJump(stat, backLabel, loopLabel);
    patchJumps(stat, elseJumps.labels, endLabel);

    closeLoop(stat, oldJumps, backLabel, endLabel);
}

void Compiler::compileStatRepeat(AstStatRepeat* stat)
{
    size_t oldJumps = openLoop();

    size_t loopLabel = bytecode.emitLabel();

    RegScope rs(this);

    size_t oldLocals = localStack.size();

    bool continueValidated = false;
    size_t conditionLocals = 0;

    // The statements are compiled one by one instead of through compileStatBlock, because the
    // condition can use the body's locals, which a block would pop at its end.
    for (size_t i = 0; i < stat->body->body.size; ++i)
    {
        compileStat(stat->body->body.data[i]);

        // Fetched anew each time, since a loop nested in the statement pushes to loops and may
        // move its elements.
        Loop& loop = loops.back();
        loop.localOffsetContinue = localStack.size();

        // Reached after the first statement that contains a continue. For a body of local a, then
        // if c then continue end, then local b, the height is taken after the second statement: a
        // stays for the condition, while b is closed and popped below and may not appear in it.
        if (loop.continueUsed && !continueValidated)
        {
            validateContinueUntil(loop.continueUsed, stat->condition, stat->body, i + 1);
            continueValidated = true;
            conditionLocals = localStack.size();
        }
    }

    // locals declared after the continue are gone before the condition runs
    if (continueValidated)
    {
        if (options.debugLevel >= 1)
            bytecode.setDebugLine(stat->body->body.data[stat->body->body.size - 1]->location.end.line + 1);

        closeLocals(conditionLocals);
        popLocals(conditionLocals);
    }

    // Placed after the closing above, because a path that continued early never declared those
    // locals.
    size_t contLabel = bytecode.emitLabel();

    if (options.debugLevel >= 1)
        bytecode.setDebugLine(stat->condition->location.begin.line + 1);

    size_t endLabel;

    if (isConstantTrue(stat->condition))
    {
        closeLocals(oldLocals);

        endLabel = bytecode.emitLabel();
    }
    else
    {
        JumpList skipJumps(this);
        compileConditionValue(stat->condition, nullptr, skipJumps.labels, true);

        // Closed after the condition, which may still read or change the locals, and before the
        // back jump, so that closures made in the next pass get variables of their own.
        closeLocals(oldLocals);

        size_t backLabel = bytecode.emitLabel();
        bytecode.emitAD(VOP_JUMPBACK, 0, 0);

        size_t skipLabel = bytecode.emitLabel();

        // the exit path closes the captured locals too
        closeLocals(oldLocals);

        // A break lands behind this closing, having closed its locals itself or had none captured.
        endLabel = bytecode.emitLabel();

        patchJump(stat, backLabel, loopLabel);
        patchJumps(stat, skipJumps.labels, skipLabel);
    }

    popLocals(oldLocals);

    closeLoop(stat, oldJumps, contLabel, endLabel);
}

struct UndefinedLocalVisitor : AstVisitor
{
    Compiler* self;
    AstLocal* undef = nullptr;
    DenseHashSet<AstLocal*> locals{nullptr};

    explicit UndefinedLocalVisitor(Compiler* self)
        : self(self)
    {
    }

    void check(AstLocal* local)
    {
        if (!undef && locals.contains(local))
            undef = local;
    }

    bool visit(AstExprLocal* node) override
    {
        if (!node->upvalue)
            check(node->local);

        return false;
    }

    bool visit(AstExprFunction* node) override
    {
        // The closure's body isn't walked, as its list of upvalues already says what it captures.
        const Compiler::Function* f = self->functions.find(node);
        VORN_ASSERT(f);

        // only locals captured straight from the function being compiled matter
        for (AstLocal* uv : self->getUpvals(*f))
            if (uv->functionDepth + 1 == node->functionDepth)
                check(uv);

        return false;
    }
};

// start is the index after the statement with the continue. Only declarations at the top level of
// the body are collected, as the condition can't see locals of nested blocks.
void Compiler::validateContinueUntil(AstStat* cont, AstExpr* condition, AstStatBlock* body, size_t start)
{
    UndefinedLocalVisitor visitor(this);

    for (size_t i = start; i < body->body.size; ++i)
    {
        if (AstStatLocal* stat = body->body.data[i]->as<AstStatLocal>())
        {
            for (AstLocal* local : stat->vars)
                visitor.locals.insert(local);
        }
        else if (AstStatLocalFunction* stat = body->body.data[i]->as<AstStatLocalFunction>())
        {
            visitor.locals.insert(stat->name);
        }
    }

    condition->visit(&visitor);

    if (visitor.undef)
        CompileError::raise(condition->location,
            "Local %s used in the repeat..until condition is undefined because continue statement on line %d jumps over it",
            visitor.undef->name.value, int(cont->location.begin.line + 1));
}

void Compiler::compileStatFor(AstStatFor* stat)
{
    RegScope rs(this);

    if (options.optimizationLevel >= 2 && isConstant(stat->from) && isConstant(stat->to) && (!stat->step || isConstant(stat->step)))
        if (tryCompileUnrolledFor(stat, FInt::VornCompileLoopUnrollThreshold.value, FInt::VornCompileLoopUnrollThresholdMaxBoost.value))
            return;

    size_t oldLocals = localStack.size();
    size_t oldJumps = openLoop();

    // limit, step and index live in three consecutive registers
    uint8_t regs = allocReg(stat, 3);
    uint32_t allocpc = bytecode.getDebugPC();

    // a variable that the body assigns needs its own register, refreshed from the index every iteration
    uint8_t varReg = uint8_t(regs + 2);

    if (isLocalWritten(stat->var))
        varReg = allocReg(stat, 1);

    // The bounds are evaluated in source order although the registers are not: for i = 1, 10 puts
    // 1 in regs + 2, 10 in regs and the default step 1 in regs + 1.
    compileExpr(stat->from, uint8_t(regs + 2), true);
    compileExpr(stat->to, regs, true);

    if (stat->step)
        compileExpr(stat->step, uint8_t(regs + 1), true);
    else
        bytecode.emitAD(VOP_LOADN, uint8_t(regs + 1), 1);

    size_t forLabel = bytecode.emitLabel();
    bytecode.emitAD(VOP_FORNPREP, regs, 0);

    size_t loopLabel = bytecode.emitLabel();

    // After loopLabel, so it runs on every pass, and the body's assignments to its copy don't
    // affect the count.
    if (varReg != regs + 2)
        bytecode.emitABC(VOP_MOVE, varReg, uint8_t(regs + 2), 0);

    pushLocal(stat->var, varReg, allocpc);

    compileStat(stat->body);

    // Closing before the loop instruction gives each pass its own captured variable. A continue
    // goes past this to backLabel, having closed the locals itself where any were captured.
    closeLocals(oldLocals);
    popLocals(oldLocals);

    if (options.debugLevel >= 1)
        bytecode.setDebugLine(stat->location.begin.line + 1);

    size_t backLabel = bytecode.emitLabel();
    bytecode.emitAD(VOP_FORNLOOP, regs, 0);

    size_t endLabel = bytecode.emitLabel();

    patchJump(stat, forLabel, endLabel);
    patchJump(stat, backLabel, loopLabel);

    closeLoop(stat, oldJumps, backLabel, endLabel);
}

VornOpcode Compiler::getForInPrepOpcode(AstStatForIn* stat)
{
    // The special forms serve loops of one or two variables and change only the preparation; the
    // values themselves are compiled as usual.
    if (options.optimizationLevel < 1 || stat->vars.size > 2)
        return VOP_FORGPREP;

    if (stat->values.size == 1)
    {
        if (AstExprCall* call = stat->values.data[0]->as<AstExprCall>())
        {
            Builtin builtin = getBuiltin(call->func, globals, variables);

            if (builtin.isGlobal("ipairs"))
                return VOP_FORGPREP_INEXT;

            if (builtin.isGlobal("pairs"))
                return VOP_FORGPREP_NEXT;
        }
    }
    else if (stat->values.size == 2 && !getfenvUsed && !setfenvUsed)
    {
        if (getBuiltin(stat->values.data[0], globals, variables).isGlobal("next"))
            return VOP_FORGPREP_NEXT;
    }

    return VOP_FORGPREP;
}

void Compiler::compileStatForIn(AstStatForIn* stat)
{
    RegScope rs(this);

    size_t oldLocals = localStack.size();
    size_t oldJumps = openLoop();

    // generator, state and control value
    uint8_t regs = allocReg(stat, 3);

    compileExprListTemp(stat->values, regs, 3, true);

    // Even a single variable gets two registers, so regs to regs + 4 are taken. The loop
    // instruction is given only regs and finds the variables by their position right behind the
    // three state registers.
    uint8_t vars = allocReg(stat, std::max(unsigned(stat->vars.size), 2u));
    VORN_ASSERT(vars == regs + 3);

    uint32_t allocpc = bytecode.getDebugPC();

    VornOpcode prepOp = getForInPrepOpcode(stat);

    size_t prepLabel = bytecode.emitLabel();
    bytecode.emitAD(prepOp, regs, 0);

    size_t loopLabel = bytecode.emitLabel();

    for (size_t i = 0; i < stat->vars.size; ++i)
        pushLocal(stat->vars.data[i], uint8_t(vars + i), allocpc);

    compileStat(stat->body);

    closeLocals(oldLocals);
    popLocals(oldLocals);

    if (options.debugLevel >= 1)
        bytecode.setDebugLine(stat->location.begin.line + 1);

    size_t backLabel = bytecode.emitLabel();

    // the high bit tells the loop that it was prepared for array iteration
    bytecode.emitAD(VOP_FORGLOOP, regs, 0);
    // The low bits hold the number of variables: two variables over ipairs give 0x80000002.
    bytecode.emitAux((prepOp == VOP_FORGPREP_INEXT ? 0x80000000 : 0) | uint32_t(stat->vars.size));

    size_t endLabel = bytecode.emitLabel();

    // Unlike in the numeric loop, preparation leads to the loop instruction, which fetches the
    // first values and decides whether the body runs at all.
    patchJump(stat, prepLabel, backLabel);
    patchJump(stat, backLabel, loopLabel);

    closeLoop(stat, oldJumps, backLabel, endLabel);
}

bool Compiler::isReturnInPlace(AstStatReturn* stat)
{
    if (stat->list.size == 0)
        return false;

    // Values that already lie in consecutive registers are returned from where they are. Locals in
    // 4, 5 and 6 need no copies in that order; 5 followed by 4 fails the check below.
    int first = getExprLocalReg(stat->list.data[0]);
    if (first < 0)
        return false;

    for (size_t i = 1; i < stat->list.size; ++i)
        if (getExprLocalReg(stat->list.data[i]) != first + int(i))
            return false;

    return true;
}

void Compiler::compileStatReturn(AstStatReturn* stat)
{
    // The count plus 1 has to fit in 8 bits: 254 gives 255, while 255 would wrap to 0, which
    // stands for an open number of values.
    if (stat->list.size > 254)
        CompileError::raise(stat->location, "Exceeded return count limit; simplify the code to compile");

    RegScope rs(this);

    uint8_t base = 0;
    bool multRet = false;

    if (isReturnInPlace(stat))
    {
        base = uint8_t(getExprLocalReg(stat->list.data[0]));
    }
    else if (stat->list.size > 0)
    {
        base = allocReg(stat, unsigned(stat->list.size));

        for (size_t i = 0; i + 1 < stat->list.size; ++i)
        {
            // temporaries of each value start right above it
            RegScope valueScope(this, unsigned(base + i + 1));
            compileExpr(stat->list.data[i], uint8_t(base + i), true);
        }

        size_t last = stat->list.size - 1;
        multRet = compileExprTempMultRet(stat->list.data[last], uint8_t(base + last));
    }

    // A return ends all locals of the function, so closing starts at 0, after the values that may
    // read them are computed.
    closeLocals(0);

    // return a, b passes 3, and a return without values passes 1.
    bytecode.emitABC(VOP_RETURN, base, multRet ? 0 : uint8_t(stat->list.size + 1), 0);

    if (multRet)
        hasMultRetReturn = true;
}

void Compiler::compileExprSide(AstExpr* node)
{
    if (node->is<AstExprLocal>() || node->is<AstExprGlobal>() || node->is<AstExprVarargs>() || node->is<AstExprFunction>() || isConstant(node))
        return;

    if (!node->is<AstExprCall>())
        bytecode.addDebugRemark("expression only compiled for side effects");

    if (getExprLocalReg(node) >= 0)
        return;

    RegScope rs(this);

    // The result goes into a scratch register that the scope frees again, so only the side effects
    // remain.
    uint8_t reg = allocReg(node, 1);
    compileExpr(node, reg, true);
}

} // namespace Vorn
