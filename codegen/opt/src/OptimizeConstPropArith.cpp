// Pure computations: equal instructions are numbered as one, arithmetic against known constants
// is simplified, and conversions that undo each other are removed. Instructions whose operands
// are all constants were folded before these rules see them.
#include "OptimizeConstPropRules.h"

#include "Vorn/IrUtils.h"
#include "Vorn/NumericRules.h"

#include "lua.h"

#include <math.h>

#include <initializer_list>
#include <optional>

VORN_FASTINT(VornCodeGenReuseSlotLimit)
VORN_FASTFLAG(VornCodegenSubstituteReplacements)

namespace Vorn
{
namespace CodeGen
{

namespace
{

// Values whose upper 32 bits the lowering may leave unspecified; their users read them through
// TRUNCATE_UINT.
bool mayHaveUpperBits(IrFunction& function, IrOp value)
{
    if (value.kind != IrOpKind::Inst)
        return false;
    IrCmd cmd = function.instOp(value).cmd;
    return cmd == IrCmd::CMP_ANY || cmd == IrCmd::NUM_TO_UINT || cmd == IrCmd::INVOKE_FASTCALL;
}

// Dividing by c is multiplying by 1 / c exactly when c is a positive power of two whose
// reciprocal is a normal number.
bool hasExactReciprocal(double c)
{
    int exponent = 0;
    return frexp(c, &exponent) == 0.5 && exponent >= -1000 && exponent <= 1000;
}

bool hasExactReciprocal(float c)
{
    int exponent = 0;
    return frexpf(c, &exponent) == 0.5f && exponent >= -1000 && exponent <= 1000;
}

struct PureRules : InstRules
{
    // A rewritten instruction is numbered again only on request: its new shape may match an
    // earlier instruction.
    void rewrite(IrCmd cmd, std::initializer_list<IrOp> ops)
    {
        replace(function, block, index, IrInst{cmd, SmallVector<IrOp, 6>(ops)});
        if (FFlag::VornCodegenSubstituteReplacements.value)
            valueNumber();
    }

    void replaceOperand(size_t k, IrOp value)
    {
        replace(function, inst.ops[k], value);
    }

    // x + -0 and x - +0 give x for every x, while x + +0 turns -0 into +0. The float forms see
    // the constant as a float, where a tiny double is a zero too.
    void addOrSubZero(bool asFloat)
    {
        std::optional<double> c = doubleConstant(op(1));
        bool zero = c && (asFloat ? float(*c) == 0.0f : *c == 0.0);
        bool adds = inst.cmd == IrCmd::ADD_NUM || inst.cmd == IrCmd::ADD_FLOAT;
        if (zero && (signbit(*c) != 0) == adds)
            substituteBy(op(0));
        else
            valueNumber();
    }

    // Multiplying or dividing by 1 or -1, multiplying by 2, and dividing by a power of two whose
    // reciprocal is exact. The float forms compare their constant as a float.
    template<typename T>
    void scaleByConstant(IrCmd add, IrCmd mul, IrCmd negate)
    {
        std::optional<double> constant = doubleConstant(op(1));
        if (!constant)
            return valueNumber();

        bool divides = inst.cmd == IrCmd::DIV_NUM || inst.cmd == IrCmd::DIV_FLOAT;
        T c = T(*constant);
        IrOp x = op(0);
        if (c == T(1))
            substituteBy(x);
        else if (c == T(-1))
            rewrite(negate, {x});
        else if (!divides && c == T(2))
            rewrite(add, {x, x});
        else if (divides && hasExactReciprocal(c))
            rewrite(mul, {x, build.constDouble(double(T(1) / c))});
        else
            valueNumber();
    }

    void stripVectorTags(size_t count)
    {
        for (size_t k = 0; k < count; ++k)
        {
            if (const IrInst* tagged = definedBy(k, IrCmd::TAG_VECTOR))
                replaceOperand(k, tagged->ops[0]);
        }
        valueNumber();
    }

    void selectIfTruthy()
    {
        uint8_t tag = state.tryGetTag(op(0));
        // A boolean's truth is in its payload.
        if (tag == kUnknownTag || tag == LUA_TBOOLEAN)
            return;
        substituteBy(tag == LUA_TNIL ? op(2) : op(1));
    }

    // ADD_NUM(x, 0) or ADD_NUM(0, x) with a zero of either sign: the operand that is not zero.
    std::optional<IrOp> addedToZero(size_t k)
    {
        const IrInst* add = definedBy(k, IrCmd::ADD_NUM);
        if (!add || add->ops.size() < 2)
            return std::nullopt;

        std::optional<double> lhs = doubleConstant(add->ops[0]);
        std::optional<double> rhs = doubleConstant(add->ops[1]);
        if (rhs && *rhs == 0.0)
            return add->ops[0];
        if (lhs && *lhs == 0.0)
            return add->ops[1];
        return std::nullopt;
    }

    // The conversion to an integer drops the sign of a zero, so adding a zero before it changes nothing.
    bool skipAddedZero()
    {
        std::optional<IrOp> x = addedToZero(0);
        if (!x)
            return false;
        replaceOperand(0, *x);
        valueNumber();
        return true;
    }

    void truncateOrSubstitute(IrOp x)
    {
        if (mayHaveUpperBits(function, x))
            rewrite(IrCmd::TRUNCATE_UINT, {x});
        else
            substituteBy(x);
    }

    void numToInt()
    {
        if (skipAddedZero())
            return;
        if (const IrInst* source = definedBy(0, IrCmd::INT_TO_NUM))
            return substituteBy(source->ops[0]);
        if (const IrInst* source = definedBy(0, IrCmd::UINT_TO_NUM); source && source->ops[0].kind != IrOpKind::Constant)
            return truncateOrSubstitute(source->ops[0]);
        valueNumber();
    }

    // An integer converted to a number and back is only itself while the number holds it
    // exactly, which a 64-bit integer beyond 2^53 does not: that pair is numbered, not removed.
    void numToInt64()
    {
        if (!skipAddedZero())
            valueNumber();
    }

    void numToUint()
    {
        if (const IrInst* source = definedBy(0, IrCmd::INT_TO_NUM); source && source->ops[0].kind != IrOpKind::Constant)
            return substituteBy(source->ops[0]);
        if (const IrInst* source = definedBy(0, IrCmd::UINT_TO_NUM))
            return truncateOrSubstitute(source->ops[0]);
        if (const IrInst* add = definedBy(0, IrCmd::ADD_NUM))
            return integerArithmetic(IrCmd::ADD_INT, *add);
        if (const IrInst* sub = definedBy(0, IrCmd::SUB_NUM))
            return integerArithmetic(IrCmd::SUB_INT, *sub);
        valueNumber();
    }

    // An integral Double constant within the 32-bit range, as the Int constant of its low bits.
    std::optional<IrOp> fitsUint32(IrOp value)
    {
        std::optional<double> c = doubleConstant(value);
        if (!c || trunc(*c) != *c || fabs(*c) > 4294967295.0)
            return std::nullopt;
        return build.constInt(int32_t(numberToUint32(*c)));
    }

    std::optional<IrOp> convertedFromUint(IrOp value)
    {
        if (value.kind != IrOpKind::Inst || function.instOp(value).cmd != IrCmd::UINT_TO_NUM)
            return std::nullopt;
        return function.instOp(value).ops[0];
    }

    // The sum or difference of two 32-bit integers is exact as a number, so taking its low 32
    // bits is integer arithmetic modulo 2^32.
    void integerArithmetic(IrCmd intCmd, const IrInst& source)
    {
        IrOp p = source.ops[0], q = source.ops[1];
        std::optional<IrOp> x = convertedFromUint(p);
        std::optional<IrOp> y = convertedFromUint(q);

        if (x && y)
            return rewrite(intCmd, {*x, *y});
        if (y)
        {
            if (std::optional<IrOp> constant = fitsUint32(p))
                return rewrite(intCmd, {*constant, *y});
        }
        if (x)
        {
            if (std::optional<IrOp> constant = fitsUint32(q))
                return rewrite(intCmd, {*x, *constant});
        }
        valueNumber();
    }

    void numToFloat()
    {
        if (const IrInst* source = definedBy(0, IrCmd::UINT_TO_NUM))
            return rewrite(IrCmd::UINT_TO_FLOAT, {source->ops[0]});
        if (const IrInst* source = definedBy(0, IrCmd::FLOAT_TO_NUM))
            return substituteBy(source->ops[0]);
        valueNumber();
    }

    // A truncation of NUM_TO_UINT's result is read the same without it.
    void uintToNumber()
    {
        if (const IrInst* truncate = definedBy(0, IrCmd::TRUNCATE_UINT))
        {
            IrOp y = truncate->ops[0];
            if (y.kind == IrOpKind::Inst && function.instOp(y).cmd == IrCmd::NUM_TO_UINT)
                replaceOperand(0, y);
        }
        valueNumber();
    }

    void truncateUint()
    {
        if (op(0).kind == IrOpKind::Inst && !mayHaveUpperBits(function, op(0)))
            substituteBy(op(0));
        else
            valueNumber();
    }

    void tryNumToIndex()
    {
        for (uint32_t earlier : state.numToIndexCache)
        {
            const IrInst& cached = function.instructions[earlier];
            if (!cached.ops.empty() && cached.ops[0] == op(0))
                return substituteBy(IrOp(IrOpKind::Inst, earlier));
        }

        if (state.numToIndexCache.size() < size_t(FInt::VornCodeGenReuseSlotLimit.value))
            state.numToIndexCache.push_back(index);
    }

    void run()
    {
        switch (inst.cmd)
        {
        case IrCmd::ADD_INT:
        case IrCmd::SUB_INT:
        case IrCmd::ADD_INT64:
        case IrCmd::SUB_INT64:
        case IrCmd::MUL_INT64:
        case IrCmd::DIV_INT64:
        case IrCmd::IDIV_INT64:
        case IrCmd::UDIV_INT64:
        case IrCmd::REM_INT64:
        case IrCmd::UREM_INT64:
        case IrCmd::MOD_INT64:
        case IrCmd::CHECK_DIV_INT64:
        case IrCmd::SEXTI8_INT:
        case IrCmd::SEXTI16_INT:
        case IrCmd::IDIV_NUM:
        case IrCmd::MOD_NUM:
        case IrCmd::MULADD_NUM:
        case IrCmd::MIN_NUM:
        case IrCmd::MAX_NUM:
        case IrCmd::UNM_NUM:
        case IrCmd::FLOOR_NUM:
        case IrCmd::CEIL_NUM:
        case IrCmd::ROUND_NUM:
        case IrCmd::SQRT_NUM:
        case IrCmd::ABS_NUM:
        case IrCmd::SIGN_NUM:
        case IrCmd::MIN_FLOAT:
        case IrCmd::MAX_FLOAT:
        case IrCmd::UNM_FLOAT:
        case IrCmd::FLOOR_FLOAT:
        case IrCmd::CEIL_FLOAT:
        case IrCmd::SQRT_FLOAT:
        case IrCmd::ABS_FLOAT:
        case IrCmd::SIGN_FLOAT:
        case IrCmd::SELECT_NUM:
        case IrCmd::SELECT_INT64:
        case IrCmd::SELECT_VEC:
        case IrCmd::MULADD_VEC:
        case IrCmd::EXTRACT_VEC:
        case IrCmd::NOT_ANY:
        case IrCmd::INT_TO_NUM:
        case IrCmd::INT64_TO_NUM:
        case IrCmd::FLOAT_TO_NUM:
        case IrCmd::FLOAT_TO_VEC:
        case IrCmd::TAG_VECTOR:
        case IrCmd::INVOKE_LIBM:
            return valueNumber();
        case IrCmd::ADD_NUM:
        case IrCmd::SUB_NUM:
            return addOrSubZero(/* asFloat */ false);
        case IrCmd::ADD_FLOAT:
        case IrCmd::SUB_FLOAT:
            return addOrSubZero(/* asFloat */ true);
        case IrCmd::MUL_NUM:
        case IrCmd::DIV_NUM:
            return scaleByConstant<double>(IrCmd::ADD_NUM, IrCmd::MUL_NUM, IrCmd::UNM_NUM);
        case IrCmd::MUL_FLOAT:
        case IrCmd::DIV_FLOAT:
            return scaleByConstant<float>(IrCmd::ADD_FLOAT, IrCmd::MUL_FLOAT, IrCmd::UNM_FLOAT);
        case IrCmd::ADD_VEC:
        case IrCmd::SUB_VEC:
        case IrCmd::MUL_VEC:
        case IrCmd::DIV_VEC:
        case IrCmd::IDIV_VEC:
        case IrCmd::MIN_VEC:
        case IrCmd::MAX_VEC:
        case IrCmd::DOT_VEC:
            return stripVectorTags(2);
        case IrCmd::UNM_VEC:
        case IrCmd::FLOOR_VEC:
        case IrCmd::CEIL_VEC:
        case IrCmd::ABS_VEC:
            return stripVectorTags(1);
        case IrCmd::SELECT_IF_TRUTHY:
            return selectIfTruthy();
        case IrCmd::NUM_TO_INT:
            return numToInt();
        case IrCmd::NUM_TO_INT64:
            return numToInt64();
        case IrCmd::NUM_TO_UINT:
            return numToUint();
        case IrCmd::NUM_TO_FLOAT:
            return numToFloat();
        case IrCmd::UINT_TO_NUM:
        case IrCmd::UINT_TO_FLOAT:
            return uintToNumber();
        case IrCmd::TRUNCATE_UINT:
            return truncateUint();
        case IrCmd::TRY_NUM_TO_INDEX:
            return tryNumToIndex();
        case IrCmd::STORE_EXTRA:
        case IrCmd::ADJUST_STACK_TO_REG:
            // The extra word and the stack top: the tags and values of the registers stay.
            return;
        default:
            return forgetDefinedRegisters(state, function, inst);
        }
    }
};

} // namespace

void constPropPureInst(ConstPropState& state, IrBuilder& build, IrFunction& function, IrBlock& block, IrInst& inst, uint32_t index)
{
    PureRules rules{{state, build, function, block, inst, index}};
    rules.run();
}

} // namespace CodeGen
} // namespace Vorn
