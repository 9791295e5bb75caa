// Conditions as jumps, comparisons and the values of and/or.
#include "CompilerCore.h"

#include "Vorn/Common.h"

// Turns conditions into jumps, so that and, or, not and comparisons need not produce a boolean
// first. compileConditionValue walks the expression and appends the position of each jump it emits
// for the wanted outcome, while the opposite outcome falls through. The caller patches these jumps
// once their destination is known. compileCompareJump supplies the jump for a single comparison,
// and compileExprAndOr uses the same walk with a target register to obtain a value.
VORN_FASTFLAG(VornIntegerType2)

namespace Vorn
{

using namespace Vorn::Compile;

// Jumps when the truth of node equals jumpOnTruth. A given target holds the value of node whenever
// the jump is taken, but its content is unspecified after a fall-through. It must be a temporary,
// since it can be written before the condition is fully evaluated.
void Compiler::compileConditionValue(AstExpr* node, const uint8_t* target, std::vector<size_t>& jumps, bool jumpOnTruth)
{
    for (;;)
    {
        if (std::optional<Constant> cv = getConstant(node))
        {
            // the outcome is known: either the jump is always taken or control always falls through
            if (cv->isTruthful() == jumpOnTruth)
            {
                if (target)
                    compileExpr(node, *target, true);

                jumps.push_back(bytecode.emitLabel());
                bytecode.emitAD(VOP_JUMP, 0, 0);
            }
            return;
        }

        if (AstExprBinary* expr = node->as<AstExprBinary>())
        {
            if (expr->op == AstExprBinary::And || expr->op == AstExprBinary::Or)
            {
                bool isOr = expr->op == AstExprBinary::Or;

                // This covers a or b jumping on truth and a and b jumping on falsehood. Each
                // operand then jumps to the same place with its own value in target.
                if (jumpOnTruth == isOr)
                {
                    // either operand alone decides the jump
                    compileConditionValue(expr->left, target, jumps, jumpOnTruth);
                    node = expr->right;
                    continue;
                }

                // the left operand may decide the opposite outcome: it then skips the right operand
                JumpList otherJumps(this);
                // Take a and b jumping on truth: a false a skips b and lands behind it, which is
                // the fall-through. That outcome needs no value, so no target is passed.
                compileConditionValue(expr->left, nullptr, otherJumps.labels, !jumpOnTruth);
                compileConditionValue(expr->right, target, jumps, jumpOnTruth);

                patchJumps(expr, otherJumps.labels, bytecode.emitLabel());
                return;
            }

            if (expr->op >= AstExprBinary::CompareNe && expr->op <= AstExprBinary::CompareGe)
            {
                // If the jump is taken, the comparison's result is known to be jumpOnTruth. It is
                // loaded beforehand because comparing and jumping are one instruction.
                if (target)
                    bytecode.emitABC(VOP_LOADB, *target, jumpOnTruth, 0);

                jumps.push_back(compileCompareJump(expr, !jumpOnTruth));
                return;
            }
        }

        // With a target the register would have to hold the negated value, so not is then compiled
        // as an ordinary expression.
        if (!target)
        {
            if (AstExprUnary* expr = node->as<AstExprUnary>(); expr && expr->op == AstExprUnary::Not)
            {
                jumpOnTruth = !jumpOnTruth;
                node = expr->expr;
                continue;
            }
        }

        if (AstExprGroup* expr = node->as<AstExprGroup>())
        {
            node = expr->expr;
            continue;
        }

        break;
    }

    RegScope rs(this);

    uint8_t reg;

    if (target)
    {
        compileExpr(node, *target, true);
        reg = *target;
    }
    else
    {
        reg = compileExprAuto(node, rs);
    }

    // The distance is 0 until the caller patches it.
    jumps.push_back(bytecode.emitLabel());
    bytecode.emitAD(jumpOnTruth ? VOP_JUMPIF : VOP_JUMPIFNOT, reg, 0);
}

// Vectors, and integers while the flag is on, are not compared through a constant operand. They
// are loaded into a register and take the general path.
static bool hasConstantForm(const Constant& cv)
{
    return cv.type != Constant::Type_Vector && !(cv.type == Constant::Type_Integer && FFlag::VornIntegerType2.value);
}

// Returns the position of the jump for patching. With not_ set the jump is taken when the
// comparison fails. This needs the negated instructions rather than swapped operands, because not
// (a < b) differs from b <= a when one side is NaN.
size_t Compiler::compileCompareJump(AstExprBinary* node, bool not_)
{
    RegScope rs(this);

    bool isEq = node->op == AstExprBinary::CompareEq || node->op == AstExprBinary::CompareNe;

    AstExpr* left = node->left;
    AstExpr* right = node->right;

    std::optional<Constant> cv;

    // Equality is symmetric, so nil == x can be compiled as x == nil. Ordered comparisons leave cv
    // empty and always compare two registers.
    if (isEq)
    {
        if (!(cv = getConstant(right)) && (cv = getConstant(left)))
            std::swap(left, right);
    }

    uint8_t lr = compileExprAuto(left, rs);

    // For x == nil with not_ set, the flip bit is set and the jump is taken when x is not nil. For
    // x ~= nil with not_ set the bit stays clear, so nil takes the jump.
    if (cv && hasConstantForm(*cv))
    {
        // with the flip bit clear the jump is taken when the operands are equal
        uint32_t flip = (node->op == AstExprBinary::CompareEq) == not_ ? 0x80000000 : 0;

        VornOpcode opc = VOP_NOP;
        uint32_t aux = 0;

        switch (cv->type)
        {
        case Constant::Type_Nil:
            opc = VOP_JUMPXEQKNIL;
            break;

        case Constant::Type_Boolean:
            opc = VOP_JUMPXEQKB;
            // The boolean is stored in the aux word itself and needs no constant index.
            aux = cv->valueBoolean;
            break;

        case Constant::Type_Number:
            opc = VOP_JUMPXEQKN;
            aux = uint32_t(getConstantIndex(right));
            break;

        case Constant::Type_String:
            opc = VOP_JUMPXEQKS;
            aux = uint32_t(getConstantIndex(right));
            break;

        default:
            CompileError::raise(node->location, "Exceeded constant limit; simplify the code to compile");
        }

        size_t jumpLabel = bytecode.emitLabel();

        bytecode.emitAD(opc, lr, 0);
        bytecode.emitAux(aux | flip);

        return jumpLabel;
    }

    uint8_t rr = compileExprAuto(right, rs);

    VornOpcode opc = VOP_NOP;
    bool swapOperands = false;

    switch (node->op)
    {
    case AstExprBinary::CompareEq:
        opc = not_ ? VOP_JUMPIFNOTEQ : VOP_JUMPIFEQ;
        break;

    case AstExprBinary::CompareNe:
        opc = not_ ? VOP_JUMPIFEQ : VOP_JUMPIFNOTEQ;
        break;

    case AstExprBinary::CompareLt:
    case AstExprBinary::CompareGt:
        opc = not_ ? VOP_JUMPIFNOTLT : VOP_JUMPIFLT;
        swapOperands = node->op == AstExprBinary::CompareGt;
        break;

    case AstExprBinary::CompareLe:
    case AstExprBinary::CompareGe:
        opc = not_ ? VOP_JUMPIFNOTLE : VOP_JUMPIFLE;
        swapOperands = node->op == AstExprBinary::CompareGe;
        break;

    default:
        VORN_ASSERT(!"Unexpected comparison");
    }

    // a > b is b < a: both operands are still evaluated left to right
    if (swapOperands)
        std::swap(lr, rr);

    // Taken after both operands are compiled, so that it marks the jump itself.
    size_t jumpLabel = bytecode.emitLabel();

    bytecode.emitAD(opc, lr, 0);
    bytecode.emitAux(rr);

    return jumpLabel;
}

// The result is one of the operands, not a boolean. A constant left side settles the choice at
// once, a simple right side allows a single instruction, and the rest is done with jumps.
void Compiler::compileExprAndOr(AstExprBinary* node, uint8_t target, bool targetTemp)
{
    bool and_ = node->op == AstExprBinary::And;

    RegScope rs(this);

    if (std::optional<Constant> cv = getConstant(node->left))
    {
        // a false left of and, or a true left of or, is the result; otherwise the right operand is
        compileExpr(cv->isTruthful() != and_ ? node->left : node->right, target, targetTemp);
        return;
    }

    // Reading a local or a constant has no side effects, so the right operand need not be skipped
    // and one instruction can select the result. A left side that compiles to jumps is left to the
    // code below.
    if (!isConditionFast(node->left))
    {
        int rr = getExprLocalReg(node->right);

        if (rr >= 0)
        {
            uint8_t lr = compileExprAuto(node->left, rs);

            bytecode.emitABC(and_ ? VOP_AND : VOP_OR, target, lr, uint8_t(rr));
            return;
        }

        int32_t cid = getConstantIndex(node->right);

        // The index must fit an 8-bit operand. A negative one means that no constant is available.
        if (cid >= 0 && cid <= 255)
        {
            uint8_t lr = compileExprAuto(node->left, rs);

            bytecode.emitABC(and_ ? VOP_ANDK : VOP_ORK, target, lr, uint8_t(cid));
            return;
        }
    }

    // A live local must not be changed early: in x = a and x + 1, writing a to x first would spoil
    // the right operand.
    uint8_t reg = targetTemp ? target : allocReg(node, 1);

    // the left value stays in reg when it already decides the result
    JumpList skipJumps(this);
    // The jump is taken on a false left value for and, and on a true one for or, hence !and_.
    compileConditionValue(node->left, &reg, skipJumps.labels, !and_);

    compileExpr(node->right, reg, true);

    patchJumps(node, skipJumps.labels, bytecode.emitLabel());

    if (reg != target)
        bytecode.emitABC(VOP_MOVE, target, reg, 0);
}

bool Compiler::isConditionFast(AstExpr* node)
{
    for (;;)
    {
        if (isConstant(node))
            return true;

        // The range test relies on the enum order, with the comparisons and then and/or lying
        // between CompareNe and Or.
        if (AstExprBinary* expr = node->as<AstExprBinary>())
            return expr->op >= AstExprBinary::CompareNe && expr->op <= AstExprBinary::Or;

        if (AstExprGroup* expr = node->as<AstExprGroup>())
        {
            node = expr->expr;
            continue;
        }

        return false;
    }
}

namespace Compile
{

// True when the value is known to be nil or false. A result of false does not prove the condition
// true, since an expression without a known constant gives it too. The number 0 and the empty
// string count as true.
bool isConstantFalse(const ExprConstants& constants, AstExpr* node)
{
    std::optional<Constant> cv = constants.find(node);

    return cv && (cv->type == Constant::Type_Nil || (cv->type == Constant::Type_Boolean && !cv->valueBoolean));
}

} // namespace Compile

} // namespace Vorn
