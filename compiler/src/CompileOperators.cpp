// Unary and binary operators, concatenation, comparisons as values and if-then-else expressions.
#include "CompilerCore.h"

#include "Vorn/Common.h"

// Turns operator expressions into bytecode that leaves its result in a register picked by the
// caller. compileExprBinary sorts binary nodes by operator into comparison, logical, concatenation
// and arithmetic paths, while unary and if-then-else nodes have entry points of their own.
// Operands go through compileExprAuto or into freshly allocated registers, and a RegScope gives
// those temporaries back. Jumps are patched once the label they lead to is known.
VORN_FASTFLAG(VornIntegerType2)

namespace Vorn
{

using namespace Vorn::Compile;

void Compiler::compileExprUnary(AstExprUnary* node, uint8_t target)
{
    if (FFlag::VornIntegerType2.value && node->op == AstExprUnary::Minus)
    {
        // Folding the sign into the literal gives -5 a single constant load instead of a load
        // followed by VOP_MINUS.
        if (AstExprConstantInteger* literal = node->expr->as<AstExprConstantInteger>())
        {
            // two's complement, so the most negative value negates to itself
            int64_t negated = int64_t(0 - uint64_t(literal->value));
            emitLoadK(target, bytecode.addConstantInteger(negated), node);
            return;
        }
    }

    RegScope rs(this);

    uint8_t reg = compileExprAuto(node->expr, rs);

    // Indexed by the operator itself, so the entries have to stay in the order of the AstExprUnary
    // operators.
    static const VornOpcode kUnaryOps[] = {VOP_NOT, VOP_MINUS, VOP_LENGTH};
    bytecode.emitABC(kUnaryOps[node->op], target, reg, 0);
}

// With k set, the result is the form whose last operand is an index into the constant table rather
// than a register. Operators that aren't arithmetic give VOP_NOP.
VornOpcode Compiler::getBinaryOpArith(AstExprBinary::Op op, bool k)
{
    switch (op)
    {
    case AstExprBinary::Add:
        return k ? VOP_ADDK : VOP_ADD;
    case AstExprBinary::Sub:
        return k ? VOP_SUBK : VOP_SUB;
    case AstExprBinary::Mul:
        return k ? VOP_MULK : VOP_MUL;
    case AstExprBinary::Div:
        return k ? VOP_DIVK : VOP_DIV;
    case AstExprBinary::FloorDiv:
        return k ? VOP_IDIVK : VOP_IDIV;
    case AstExprBinary::Mod:
        return k ? VOP_MODK : VOP_MOD;
    case AstExprBinary::Pow:
        return k ? VOP_POWK : VOP_POW;
    default:
        return VOP_NOP;
    }
}

// Flattens the right side only: for a .. (b .. c) the list [a, b .. c] becomes [a, b, c], still in
// evaluation order. A concatenation on the left stays one operand and is compiled by itself. The
// list must not be empty, since back() is read at once.
void Compiler::unrollConcats(std::vector<AstExpr*>& args)
{
    for (;;)
    {
        AstExprBinary* last = args.back()->as<AstExprBinary>();

        if (!last || last->op != AstExprBinary::Concat)
            break;

        args.back() = last->left;
        args.push_back(last->right);
    }
}

static bool isComparison(AstExprBinary::Op op)
{
    // Holds only while the comparison operators sit together in the enum, from CompareNe to
    // CompareGe.
    return op >= AstExprBinary::CompareNe && op <= AstExprBinary::CompareGe;
}

void Compiler::compileExprBinary(AstExprBinary* node, uint8_t target, bool targetTemp)
{
    if (isComparison(node->op))
        compileExprCompareValue(node, target);
    else if (node->op == AstExprBinary::And || node->op == AstExprBinary::Or)
        compileExprAndOr(node, target, targetTemp);
    else if (node->op == AstExprBinary::Concat)
        compileExprConcat(node, target);
    else
        compileExprArith(node, target);
}

void Compiler::compileExprCompareValue(AstExprBinary* node, uint8_t target)
{
    RegScope rs(this);

    // the jump, taken when the comparison holds, skips the load of false
    size_t jumpLabel = compileCompareJump(node);

    // The last operand, 1, makes this load step over the next instruction, so false isn't
    // overwritten by true.
    bytecode.emitABC(VOP_LOADB, target, 0, 1);

    size_t thenLabel = bytecode.emitLabel();

    bytecode.emitABC(VOP_LOADB, target, 1, 0);

    patchJump(node, jumpLabel, thenLabel);
}

void Compiler::compileExprConcat(AstExprBinary* node, uint8_t target)
{
    RegScope rs(this);

    std::vector<AstExpr*> args = {node->left, node->right};
    unrollConcats(args);

    // VOP_CONCAT takes a range of registers, first and last included, so the operands need one
    // consecutive block: three of them starting at 5 are passed as 5 and 7.
    uint8_t regs = allocReg(node, unsigned(args.size()));

    for (size_t i = 0; i < args.size(); ++i)
        compileExpr(args[i], uint8_t(regs + i), true);

    bytecode.emitABC(VOP_CONCAT, target, regs, uint8_t(regs + args.size() - 1));
}

void Compiler::compileExprArith(AstExprBinary* node, uint8_t target)
{
    RegScope rs(this);

    // an index beyond the C operand stays in the table and the next form is tried
    int32_t rc = getConstantNumber(node->right);

    if (rc >= 0 && rc <= 255)
    {
        uint8_t lr = compileExprAuto(node->left, rs);

        bytecode.emitABC(getBinaryOpArith(node->op, true), target, lr, uint8_t(rc));

        hintTemporaryExprRegType(node->left, lr, VBT_NUMBER, 1);
        return;
    }

    // Subtraction and division can't swap their operands, so a constant on the left has opcodes of
    // its own, with the index as the first source operand: 10 - x becomes VOP_SUBRK.
    if (node->op == AstExprBinary::Sub || node->op == AstExprBinary::Div)
    {
        int32_t lc = getConstantNumber(node->left);

        if (lc >= 0 && lc <= 255)
        {
            uint8_t rr = compileExprAuto(node->right, rs);

            bytecode.emitABC(node->op == AstExprBinary::Sub ? VOP_SUBRK : VOP_DIVRK, target, uint8_t(lc), rr);

            hintTemporaryExprRegType(node->right, rr, VBT_NUMBER, 1);
            return;
        }
    }

    if (options.optimizationLevel >= 2 && (node->op == AstExprBinary::Add || node->op == AstExprBinary::Mul))
    {
        // operands of numeric (or vector, for products) sums and products commute
        const ExprType* known = exprTypes.find(node);
        bool commutes = known && (known->type == VBT_NUMBER || (known->type == VBT_VECTOR && node->op == AstExprBinary::Mul));

        // 2 + x is then emitted as x + 2, which fits the constant form. Without a known type the
        // order may matter, so both operands go into registers below.
        if (commutes)
        {
            int32_t lc = getConstantNumber(node->left);

            if (lc >= 0 && lc <= 255)
            {
                uint8_t rr = compileExprAuto(node->right, rs);

                bytecode.emitABC(getBinaryOpArith(node->op, true), target, rr, uint8_t(lc));

                hintTemporaryExprRegType(node->right, rr, VBT_NUMBER, 1);
                return;
            }
        }
    }

    uint8_t lr = compileExprAuto(node->left, rs);
    uint8_t rr = compileExprAuto(node->right, rs);

    bytecode.emitABC(getBinaryOpArith(node->op), target, lr, rr);

    hintTemporaryExprRegType(node->left, lr, VBT_NUMBER, 1);
    hintTemporaryExprRegType(node->right, rr, VBT_NUMBER, 1);
}

bool Compiler::tryCompileExprIfElseAndOr(AstExprIfElse* node, uint8_t target)
{
    int creg = getExprLocalReg(node->condition);
    if (creg < 0)
        return false;

    // The other operand may be loaded even when its value isn't chosen, so it's limited to
    // register locals and constants, which have no side effects.
    auto isSimple = [&](AstExpr* expr) { return getExprLocalReg(expr) >= 0 || isConstant(expr); };

    // if x then x else y is x or y
    if (getExprLocalReg(node->trueExpr) == creg && isSimple(node->falseExpr))
    {
        compileExprIfElseAndOr(/* and_= */ false, uint8_t(creg), node->falseExpr, target);
        return true;
    }

    // if x then y else x is x and y
    if (getExprLocalReg(node->falseExpr) == creg && isSimple(node->trueExpr))
    {
        compileExprIfElseAndOr(/* and_= */ true, uint8_t(creg), node->trueExpr, target);
        return true;
    }

    return false;
}

void Compiler::compileExprIfElseAndOr(bool and_, uint8_t creg, AstExpr* other, uint8_t target)
{
    int32_t cid = getConstantIndex(other);

    // An index above 255 doesn't fit the 8-bit operand; the value is then loaded into a register
    // first.
    if (cid >= 0 && cid <= 255)
    {
        bytecode.emitABC(and_ ? VOP_ANDK : VOP_ORK, target, creg, uint8_t(cid));
        return;
    }

    RegScope rs(this);

    uint8_t reg = compileExprAuto(other, rs);
    bytecode.emitABC(and_ ? VOP_AND : VOP_OR, target, creg, reg);
}

void Compiler::compileExprIfElse(AstExprIfElse* node, uint8_t target, bool targetTemp)
{
    if (isConstant(node->condition))
    {
        compileExpr(isConstantTrue(node->condition) ? node->trueExpr : node->falseExpr, target, targetTemp);
        return;
    }

    if (tryCompileExprIfElseAndOr(node, target))
        return;

    // Both arms write the same target. A false condition jumps to the second arm, and the first
    // arm ends in a jump over it.
    JumpList elseJumps(this);
    compileConditionValue(node->condition, nullptr, elseJumps.labels, false);

    compileExpr(node->trueExpr, target, targetTemp);

    size_t thenLabel = bytecode.emitLabel();
    bytecode.emitAD(VOP_JUMP, 0, 0);

    size_t elseLabel = bytecode.emitLabel();

    compileExpr(node->falseExpr, target, targetTemp);

    size_t endLabel = bytecode.emitLabel();

    patchJumps(node, elseJumps.labels, elseLabel);
    patchJump(node, thenLabel, endLabel);
}

} // namespace Vorn
