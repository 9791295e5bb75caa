/*
 * Simplifies one instruction at a time when constants among its operands, or equal operands,
 * settle its result. foldConstants wraps the instruction in a Folder, whose run method picks a
 * helper by command family. The helper reads operands as raw 64-bit patterns narrowed to the type
 * the command works on, then turns the instruction into a constant, one of its operands, a simpler
 * command or a jump, removes it, or leaves it untouched. A rewrite changes the operands that the
 * accessors read, so each path makes at most one and then returns.
 */
#include "Vorn/IrFolding.h"

#include "Vorn/IrUtils.h"
#include "Vorn/NumericRules.h"

#include "lua.h"

#include <math.h>
#include <string.h>

// Folding computes on values from the program, so every operation here is defined for every
// input: integer arithmetic wraps through unsigned types, shifts stay below the width, and a
// double is converted to an integer only once it is known to fit.

namespace Vorn
{
namespace CodeGen
{

namespace
{

// A constant's 64 bits: integers widened by their kind, doubles by their bit pattern.
uint64_t constantBits(const IrConst& c)
{
    switch (c.kind)
    {
    // Signed kinds are sign-extended and unsigned ones zero-extended: Int -1 sets all 64 bits,
    // while Uint 4294967295 sets just the low 32. Both read the same through uint32At.
    case IrConstKind::Int:
        return uint64_t(int64_t(c.valueInt));
    case IrConstKind::Int64:
        return uint64_t(c.valueInt64);
    case IrConstKind::Uint:
    case IrConstKind::Import:
        return c.valueUint;
    case IrConstKind::Tag:
        return c.valueTag;
    case IrConstKind::Double:
    {
        uint64_t bits;
        memcpy(&bits, &c.valueDouble, sizeof(bits));
        return bits;
    }
    }
    return 0;
}

// Reinterprets the bits where a cast would convert the number: the pattern 0x3ff0000000000000
// gives 1.0.
double bitsToDouble(uint64_t bits)
{
    double d;
    memcpy(&d, &bits, sizeof(d));
    return d;
}

// Drops the upper half and reads the rest as signed, so 4294967295 becomes -1 and 2147483648
// becomes -2147483648. The copy through memcpy avoids a signed conversion of an out-of-range
// value, which older language standards leave to the implementation.
int32_t wrap32(uint64_t bits)
{
    uint32_t low = uint32_t(bits);
    int32_t result;
    memcpy(&result, &low, sizeof(result));
    return result;
}

int64_t wrap64(uint64_t bits)
{
    int64_t result;
    memcpy(&result, &bits, sizeof(result));
    return result;
}

float toFloat(double x)
{
    return float(x);
}

// MIN_NUM and MAX_NUM give x when it replaces y, so y when either is NaN.
template<typename T>
T minRule(T x, T y)
{
    // The operands are not interchangeable: with x NaN and y 3 the result is 3, and with x 3 and y
    // NaN it is NaN. Swapping them would make folded code differ from the rule stated above.
    return minReplaces(y, x) ? x : y;
}

template<typename T>
T maxRule(T x, T y)
{
    return maxReplaces(y, x) ? x : y;
}

// Holds what is needed to rewrite one instruction. It stores the index and looks the instruction
// up on each access, so no reference is kept across calls that add constants or replace
// instructions. foldConstants fills the members by position, so their order matters.
struct Folder
{
    IrBuilder& build;
    IrFunction& function;
    IrBlock& block;
    uint32_t index;

    IrInst& inst()
    {
        return function.instructions[index];
    }

    // A position beyond the operand list gives a default operand, so helpers can ask about
    // operands that a command does not have without testing the size first.
    IrOp op(size_t k)
    {
        return k < inst().ops.size() ? inst().ops[k] : IrOp();
    }

    bool isConst(size_t k)
    {
        return op(k).kind == IrOpKind::Constant;
    }

    // The operand must be a constant, which callers establish before they read it. The typed
    // accessors below narrow these same bits and do not check the constant's kind.
    uint64_t bits(size_t k)
    {
        return constantBits(function.constOp(op(k)));
    }

    int32_t int32At(size_t k)
    {
        return wrap32(bits(k));
    }

    uint32_t uint32At(size_t k)
    {
        return uint32_t(bits(k));
    }

    int64_t int64At(size_t k)
    {
        return wrap64(bits(k));
    }

    // Correct only for constants stored as doubles. An Int constant 1 would come out as a tiny
    // fraction, not as 1.0.
    double doubleAt(size_t k)
    {
        return bitsToDouble(bits(k));
    }

    uint8_t tagAt(size_t k)
    {
        return uint8_t(bits(k));
    }

    // A condition is kept in the operand's index itself and not in the constant table, so it does
    // not go through bits.
    IrCondition conditionAt(size_t k)
    {
        return IrCondition(op(k).index);
    }

    // Folds that yield a value end here, whether that is a new constant or one of the
    // instruction's own operands.
    void toOperand(IrOp value)
    {
        substitute(function, inst(), value);
    }

    void toInt(int32_t value)
    {
        toOperand(build.constInt(value));
    }

    // Unsigned results are stored as Int constants with the same 32 bits: 4294967295 is kept as
    // -1, and uint32At reads it back as 4294967295.
    void toUint(uint32_t value)
    {
        toInt(wrap32(value));
    }

    // Takes the unsigned pattern so that callers can compute with wrapping arithmetic and leave
    // the change to signed to this one place.
    void toInt64(uint64_t value)
    {
        toOperand(build.constInt64(wrap64(value)));
    }

    void toDouble(double value)
    {
        toOperand(build.constDouble(value));
    }

    // Float results are kept as double constants. Every float has an exact double, so a later fold
    // that narrows the constant gets the same float back.
    void toFloatResult(float value)
    {
        toDouble(double(value));
    }

    // Operand k must be the target. It is copied into the new jump before replace overwrites the
    // instruction it came from.
    void jumpTo(size_t k)
    {
        IrInst jump{IrCmd::JUMP, {op(k)}};
        replace(function, block, index, jump);
    }

    void replaceWith(IrCmd cmd, std::initializer_list<IrOp> ops)
    {
        IrInst replacement{cmd, {}};
        for (IrOp o : ops)
            replacement.ops.push_back(o);
        replace(function, block, index, replacement);
    }

    void removeGuard()
    {
        kill(function, inst());
    }

    // A guard known to pass is deleted; one known to fail becomes an unconditional jump to the
    // target at the given operand.
    void guard(bool passes, size_t target)
    {
        if (passes)
            removeGuard();
        else
            jumpTo(target);
    }

    // The low 32 bits of a value whose upper half the lowering may leave unspecified.
    void toTruncatedOperand(size_t k)
    {
        IrOp value = op(k);
        if (value.kind == IrOpKind::Inst)
        {
            IrCmd source = function.instOp(value).cmd;
            // For these sources the 32-bit operation being folded away was also what cleared the
            // upper half, so an explicit truncation takes its place. Constants and results of
            // other commands are used directly.
            if (source == IrCmd::CMP_ANY || source == IrCmd::NUM_TO_UINT || source == IrCmd::INVOKE_FASTCALL)
                return replaceWith(IrCmd::TRUNCATE_UINT, {value});
        }
        toOperand(value);
    }

    bool both()
    {
        return isConst(0) && isConst(1);
    }

    // Works in two steps. The first switch takes commands that can be computed on unsigned bits;
    // the second takes signed divisions, which need the trap test in between.
    void foldInt64Arithmetic(IrCmd cmd)
    {
        if (!both())
            return;
        uint64_t x = bits(0), y = bits(1);
        int64_t sx = int64At(0), sy = int64At(1);
        switch (cmd)
        {
        // Unsigned arithmetic wraps and gives the same bits as two's complement signed arithmetic,
        // so the largest value plus 1 becomes the smallest.
        case IrCmd::ADD_INT64:
            return toInt64(x + y);
        case IrCmd::SUB_INT64:
            return toInt64(x - y);
        case IrCmd::MUL_INT64:
            return toInt64(x * y);
        // A zero divisor leaves the instruction in place, since computing the quotient here would
        // be undefined.
        case IrCmd::UDIV_INT64:
            return y == 0 ? void() : toInt64(x / y);
        case IrCmd::UREM_INT64:
            return y == 0 ? void() : toInt64(x % y);
        default:
            break;
        }

        // In C++ both a zero divisor and the smallest value divided by -1 are undefined, so the
        // pairs reported here are not computed and the instruction stays.
        if (divisionTraps(sx, sy))
            return;
        switch (cmd)
        {
        // The commands differ in rounding: for -7 and 2, DIV_INT64 truncates to -3, while a
        // floored quotient is -4.
        case IrCmd::DIV_INT64:
            return toInt64(uint64_t(sx / sy));
        case IrCmd::IDIV_INT64:
            return toInt64(uint64_t(floorDivide64(sx, sy)));
        case IrCmd::REM_INT64:
            return toInt64(uint64_t(truncatedRemainder64(sx, sy)));
        case IrCmd::MOD_INT64:
            return toInt64(uint64_t(floorModulo64(sx, sy)));
        default:
            return;
        }
    }

    void foldNumberArithmetic(IrCmd cmd)
    {
        if (!both())
            return;
        double x = doubleAt(0), y = doubleAt(1);
        switch (cmd)
        {
        case IrCmd::ADD_NUM:
            return toDouble(x + y);
        case IrCmd::SUB_NUM:
            return toDouble(x - y);
        case IrCmd::MUL_NUM:
            return toDouble(x * y);
        // No test for zero is needed: under IEEE rules 1 / 0 is infinity and 0 / 0 is NaN, both
        // valid constants.
        case IrCmd::DIV_NUM:
            return toDouble(x / y);
        case IrCmd::IDIV_NUM:
            return toDouble(floorDivide(x, y));
        case IrCmd::MOD_NUM:
            return toDouble(floorModulo(x, y));
        case IrCmd::MIN_NUM:
            return toDouble(minRule(x, y));
        case IrCmd::MAX_NUM:
            return toDouble(maxRule(x, y));
        default:
            return;
        }
    }

    void foldNumberUnary(IrCmd cmd)
    {
        if (!isConst(0))
            return;
        double x = doubleAt(0);
        switch (cmd)
        {
        // Flipping the sign bit turns 0 into -0, where subtracting from zero would give 0. It also
        // leaves the other bits of a NaN alone.
        case IrCmd::UNM_NUM:
            return toOperand(build.constDouble(bitsToDouble(bits(0) ^ (uint64_t(1) << 63))));
        case IrCmd::FLOOR_NUM:
            return toDouble(floor(x));
        case IrCmd::CEIL_NUM:
            return toDouble(ceil(x));
        case IrCmd::ROUND_NUM:
            return toDouble(numberRound(x));
        case IrCmd::SQRT_NUM:
            return toDouble(sqrt(x));
        // Clearing the sign bit handles -0 and NaN without a comparison.
        case IrCmd::ABS_NUM:
            return toOperand(build.constDouble(bitsToDouble(bits(0) & ~(uint64_t(1) << 63))));
        case IrCmd::SIGN_NUM:
            return toDouble(numberSign(x));
        default:
            return;
        }
    }

    void foldFloatArithmetic(IrCmd cmd)
    {
        if (!both())
            return;
        // Operands are narrowed before the operation so that rounding happens in single precision.
        // In float, 16777216 + 1 gives 16777216, while the same sum in double would give 16777217.
        float x = toFloat(doubleAt(0)), y = toFloat(doubleAt(1));
        switch (cmd)
        {
        case IrCmd::ADD_FLOAT:
            return toFloatResult(x + y);
        case IrCmd::SUB_FLOAT:
            return toFloatResult(x - y);
        case IrCmd::MUL_FLOAT:
            return toFloatResult(x * y);
        case IrCmd::DIV_FLOAT:
            return toFloatResult(x / y);
        case IrCmd::MIN_FLOAT:
            return toFloatResult(minRule(x, y));
        case IrCmd::MAX_FLOAT:
            return toFloatResult(maxRule(x, y));
        default:
            return;
        }
    }

    void foldFloatUnary(IrCmd cmd)
    {
        if (!isConst(0))
            return;
        float x = toFloat(doubleAt(0));
        switch (cmd)
        {
        case IrCmd::UNM_FLOAT:
            return toFloatResult(-x);
        case IrCmd::FLOOR_FLOAT:
            return toFloatResult(floorf(x));
        case IrCmd::CEIL_FLOAT:
            return toFloatResult(ceilf(x));
        case IrCmd::SQRT_FLOAT:
            return toFloatResult(sqrtf(x));
        case IrCmd::ABS_FLOAT:
            return toFloatResult(fabsf(x));
        case IrCmd::SIGN_FLOAT:
            return toDouble(numberSign(double(x)));
        default:
            return;
        }
    }

    void foldSelect(IrCmd cmd)
    {
        switch (cmd)
        {
        case IrCmd::SELECT_NUM:
            // Operands 2 and 3 are compared, and equality picks operand 1. NaN equals nothing, so
            // it picks operand 0, while 0 and -0 count as equal.
            if (isConst(2) && isConst(3))
                return toOperand(doubleAt(2) == doubleAt(3) ? op(1) : op(0));
            // When both choices are the same operand the comparison cannot matter, so this works
            // even if its inputs are unknown.
            if (op(0) == op(1))
                return toOperand(op(0));
            return;
        case IrCmd::SELECT_VEC:
            if (op(0) == op(1))
                return toOperand(op(0));
            return;
        case IrCmd::SELECT_IF_TRUTHY:
            // Here operand 0 is the tested value, so the two choices sit at 1 and 2.
            if (op(1) == op(2))
                return toOperand(op(1));
            return;
        default:
            return;
        }
    }

    // Whether a value of the tag at k with the payload at k + 1 is falsy; unknown for a boolean
    // whose payload is not known.
    bool knownFalsy(size_t k, bool& falsy)
    {
        // The return value says whether the answer is known, and falsy is set only in that case.
        // The tag at k is read unchecked, so callers must first make sure that it is a constant.
        uint8_t tag = tagAt(k);
        if (tag == LUA_TNIL)
            return falsy = true, true;
        // Apart from nil and booleans every value is truthy, the number 0 included, so the payload
        // need not be known.
        if (tag != LUA_TBOOLEAN)
            return falsy = false, true;
        if (!isConst(k + 1))
            return false;
        falsy = int32At(k + 1) == 0;
        return true;
    }

    void foldNotAny()
    {
        bool falsy = false;
        if (!isConst(0))
            return;
        // a boolean is false exactly when its payload is not 1 here, as the lowering tests it
        if (tagAt(0) == LUA_TBOOLEAN && isConst(1))
            return toInt(int32At(1) == 1 ? 0 : 1);
        // A boolean with a constant payload has already returned, so this settles nil and the
        // non-boolean tags; a boolean with an unknown payload stays unfolded.
        if (knownFalsy(0, falsy))
            toInt(falsy ? 1 : 0);
    }

    void foldCompare(IrCmd cmd)
    {
        if (!both())
            return;
        switch (cmd)
        {
        case IrCmd::CMP_INT:
            return toInt(compare(int(int32At(0)), int(int32At(1)), conditionAt(2)) ? 1 : 0);
        case IrCmd::CMP_INT64:
            return toInt(compare((long long)int64At(0), (long long)int64At(1), conditionAt(2)) ? 1 : 0);
        // Tags have no order, so Eq tests for equality and whatever other condition is given
        // counts as not equal.
        case IrCmd::CMP_TAG:
        {
            bool equal = tagAt(0) == tagAt(1);
            return toInt((conditionAt(2) == IrCondition::Eq ? equal : !equal) ? 1 : 0);
        }
        default:
            return;
        }
    }

    // Compares the payloads as values of the given tag. Numbers must be compared as doubles: NaN
    // differs from itself and 0 equals -0, and comparing bits would get both wrong.
    bool payloadsEqual(uint8_t tag)
    {
        switch (tag)
        {
        case LUA_TBOOLEAN:
            return int32At(2) == int32At(3);
        case LUA_TNUMBER:
            return doubleAt(2) == doubleAt(3);
        default:
            return int64At(2) == int64At(3);
        }
    }

    // Folds a comparison of two values given as separate tags, at 0 and 1, and payloads, at 2 and
    // 3, with the condition at 4. The second tag is read without a test, so it has to be a
    // constant; the first one may be unknown.
    void foldCmpSplitTvalue()
    {
        bool eq = conditionAt(4) == IrCondition::Eq;
        uint8_t tagB = tagAt(1);
        // Different tags settle the comparison before the payloads are looked at, so those may
        // still be unknown.
        if (isConst(0) && tagAt(0) != tagB)
            return toInt(eq ? 0 : 1);
        if (!isConst(2) || !isConst(3))
            return;
        // Only these three kinds have a payload that payloadsEqual can compare as a constant.
        if (tagB != LUA_TBOOLEAN && tagB != LUA_TNUMBER && tagB != LUA_TINTEGER)
            return;
        // This holds even when the first tag is unknown: if the tags match, the payloads differ,
        // and if they do not match, the values differ anyway.
        if (!payloadsEqual(tagB))
            return toInt(eq ? 0 : 1);
        if (isConst(0))
            return toInt(eq ? 1 : 0);
        // The payloads are equal but the first tag is unknown, so the result depends on the tags
        // alone and a tag comparison with the same condition is enough.
        replaceWith(IrCmd::CMP_TAG, {op(0), op(1), op(4)});
    }

    void branch(bool taken, size_t ifTrue, size_t ifFalse)
    {
        jumpTo(taken ? ifTrue : ifFalse);
    }

    void foldConditionalJump(IrCmd cmd)
    {
        if (!both())
            return;
        switch (cmd)
        {
        // This command has no condition operand, so its targets are at 2 and 3. The others hold
        // their condition at 2 and their targets at 3 and 4.
        case IrCmd::JUMP_EQ_TAG:
            return branch(tagAt(0) == tagAt(1), 2, 3);
        case IrCmd::JUMP_CMP_INT:
            return branch(compare(int(int32At(0)), int(int32At(1)), conditionAt(2)), 3, 4);
        case IrCmd::JUMP_CMP_NUM:
            return branch(compare(doubleAt(0), doubleAt(1), conditionAt(2)), 3, 4);
        case IrCmd::JUMP_CMP_FLOAT:
            // Both sides are rounded to float first, so 16777216 and 16777217 compare as equal
            // here, although they differ as doubles.
            return branch(compare(double(toFloat(doubleAt(0))), double(toFloat(doubleAt(1))), conditionAt(2)), 3, 4);
        default:
            return;
        }
    }

    void foldConversion(IrCmd cmd)
    {
        if (!isConst(0))
            return;
        // Meaningful only for the commands that convert from a double. The integer cases read the
        // operand again through their own accessor and ignore x.
        double x = doubleAt(0);
        switch (cmd)
        {
        case IrCmd::TRY_NUM_TO_INDEX:
        {
            int32_t key = 0;
            // A number that is exactly a 32-bit integer becomes that integer; for one that is not,
            // such as 3.5, the instruction becomes a jump to operand 1.
            if (exactInt32(x, &key))
                return toInt(key);
            return jumpTo(1);
        }
        case IrCmd::INT_TO_NUM:
            return toDouble(double(int32At(0)));
        case IrCmd::INT64_TO_NUM:
            return toDouble(double(int64At(0)));
        case IrCmd::UINT_TO_NUM:
            return toDouble(double(uint32At(0)));
        case IrCmd::UINT_TO_FLOAT:
            return toFloatResult(float(uint32At(0)));
        // only values the lowering's conversion takes exactly fold; the rest keep their run-time behaviour
        case IrCmd::NUM_TO_INT:
            // NaN fails both comparisons and so stays unfolded, as do infinities. Both limits are
            // exact as doubles, so they can be included.
            if (x >= -2147483648.0 && x <= 2147483647.0)
                return toInt(saturateToInt32(x));
            return;
        case IrCmd::NUM_TO_INT64:
            // The upper limit is exclusive because 9223372036854775808 is one more than the
            // largest 64-bit integer, and that largest value has no exact double.
            if (x >= -9223372036854775808.0 && x < 9223372036854775808.0)
                return toInt64(uint64_t(saturateToInt64(x)));
            return;
        case IrCmd::NUM_TO_UINT:
            // The limit is 2 to the power of 53, up to which every integer has an exact double.
            // NaN fails this test too.
            if (fabs(x) <= 9007199254740992.0)
                return toUint(numberToUint32(x));
            return;
        case IrCmd::FLOAT_TO_NUM:
            return toDouble(x);
        case IrCmd::NUM_TO_FLOAT:
            return toFloatResult(toFloat(x));
        default:
            return;
        }
    }

    void foldBufferLength()
    {
        if (!isConst(4))
            return;
        if (op(1).kind == IrOpKind::Inst)
            return jumpTo(5);
        if (!isConst(1))
            return;
        // An index of 2 against a source number of 2.5 does not match, so the guard becomes a jump
        // to operand 5.
        if (double(int32At(1)) != doubleAt(4))
            return jumpTo(5);
        // The index is now known to equal its source number, so only that operand is dropped; the
        // rest of the guard still has to run.
        replace(function, inst().ops[4], build.undef());
    }

    // Decides guards on constant inputs. The target's position depends on the command: it is
    // operand 2, except for the comparing guards, which hold their condition there and their
    // target at 3.
    void foldGuard(IrCmd cmd)
    {
        bool falsy = false;
        switch (cmd)
        {
        case IrCmd::CHECK_TAG:
            if (both())
                guard(tagAt(0) == tagAt(1), 2);
            return;
        case IrCmd::CHECK_TRUTHY:
            // knownFalsy reads the tag without checking it, so the constant test has to come
            // first.
            if (isConst(0) && knownFalsy(0, falsy))
                guard(!falsy, 2);
            return;
        case IrCmd::CHECK_BUFFER_LEN:
            return foldBufferLength();
        case IrCmd::CHECK_CMP_NUM:
            if (both())
                guard(compare(doubleAt(0), doubleAt(1), conditionAt(2)), 3);
            return;
        case IrCmd::CHECK_CMP_INT:
            if (both())
                guard(compare(int(int32At(0)), int(int32At(1)), conditionAt(2)), 3);
            return;
        case IrCmd::CHECK_CMP_INT64:
            if (both())
                guard(compare((long long)int64At(0), (long long)int64At(1), conditionAt(2)), 3);
            return;
        // Uses the same test as foldInt64Arithmetic, so the guard is removed only for operands
        // that the signed divisions there will also fold.
        case IrCmd::CHECK_DIV_INT64:
            if (both())
                guard(!divisionTraps(int64At(0), int64At(1)), 2);
            return;
        default:
            return;
        }
    }

    bool constEquals64(size_t k, uint64_t value)
    {
        return isConst(k) && bits(k) == value;
    }

    // Tries three things in turn: two constant operands, then the commands with a single operand,
    // then identities that need just one known side. A command that one switch does not handle
    // breaks out and goes on to the next.
    void foldBit64(IrCmd cmd)
    {
        const uint64_t ones = ~uint64_t(0);
        if (both())
        {
            uint64_t x = bits(0), y = bits(1);
            // The full signed count is passed on, unlike in foldBit32, which reduces it modulo 32
            // first.
            int64_t count = int64At(1);
            switch (cmd)
            {
            case IrCmd::BITAND_INT64:
                return toInt64(bitAnd(x, y));
            case IrCmd::BITXOR_INT64:
                return toInt64(bitXor(x, y));
            case IrCmd::BITOR_INT64:
                return toInt64(bitOr(x, y));
            case IrCmd::BITLSHIFT_INT64:
                return toInt64(shiftLeft64(x, count));
            case IrCmd::BITRSHIFT_INT64:
                return toInt64(shiftRight64(x, count));
            case IrCmd::BITARSHIFT_INT64:
                return toInt64(shiftRightArith64(x, count));
            case IrCmd::BITLROTATE_INT64:
                return toInt64(rotateLeft64(x, count));
            case IrCmd::BITRROTATE_INT64:
                return toInt64(rotateRight64(x, count));
            default:
                break;
            }
        }
        if (isConst(0))
        {
            uint64_t x = bits(0);
            switch (cmd)
            {
            case IrCmd::BITNOT_INT64:
                return toInt64(bitNot(x));
            // The two counting commands give a 32-bit constant, while the other folds in this
            // helper give a 64-bit one.
            case IrCmd::BITCOUNTLZ_INT64:
                return toInt(int32_t(countLeadingZeros(x)));
            case IrCmd::BITCOUNTRZ_INT64:
                return toInt(int32_t(countTrailingZeros(x)));
            case IrCmd::BYTESWAP_INT64:
                return toInt64(byteSwap64(x));
            default:
                break;
            }
        }

        switch (cmd)
        {
        // ANDing with zero gives zero whatever the other side is, and ANDing with all ones gives
        // the other side. The operand is used as it is, because all 64 bits count here and no
        // truncation is needed.
        case IrCmd::BITAND_INT64:
            if (constEquals64(0, 0) || constEquals64(1, 0))
                return toInt64(0);
            if (constEquals64(0, ones))
                return toOperand(op(1));
            if (constEquals64(1, ones))
                return toOperand(op(0));
            return;
        case IrCmd::BITXOR_INT64:
            if (constEquals64(0, 0))
                return toOperand(op(1));
            if (constEquals64(1, 0))
                return toOperand(op(0));
            return;
        case IrCmd::BITOR_INT64:
            if (constEquals64(0, 0))
                return toOperand(op(1));
            if (constEquals64(0, ones) || constEquals64(1, ones))
                return toInt64(ones);
            if (constEquals64(1, 0))
                return toOperand(op(0));
            return;
        default:
            return;
        }
    }

    // Compares only the low 32 bits, so an Int -1 matches the all-ones pattern.
    bool constEquals32(size_t k, uint32_t value)
    {
        return isConst(k) && uint32At(k) == value;
    }

    // Follows the same three steps as foldBit64, but an identity that returns an operand goes
    // through toTruncatedOperand, because the 32-bit command it replaces may have been what
    // cleared the upper half.
    void foldBit32(IrCmd cmd)
    {
        const uint32_t ones = ~uint32_t(0);
        if (both())
        {
            uint32_t x = uint32At(0), y = uint32At(1);
            // the commands take their count modulo 32, as the machine shifts do
            int count = int(y & 31);
            switch (cmd)
            {
            case IrCmd::BITAND_UINT:
                return toUint(bitAnd(x, y));
            case IrCmd::BITXOR_UINT:
                return toUint(bitXor(x, y));
            case IrCmd::BITOR_UINT:
                return toUint(bitOr(x, y));
            case IrCmd::BITLSHIFT_UINT:
                return toUint(shiftLeft32(x, count));
            case IrCmd::BITRSHIFT_UINT:
                return toUint(shiftRight32(x, count));
            case IrCmd::BITARSHIFT_UINT:
                return toUint(shiftRightArith32(x, count));
            case IrCmd::BITLROTATE_UINT:
                return toUint(rotateLeft32(x, count));
            case IrCmd::BITRROTATE_UINT:
                return toUint(rotateRight32(x, count));
            default:
                break;
            }
        }
        if (isConst(0))
        {
            uint32_t x = uint32At(0);
            switch (cmd)
            {
            case IrCmd::BITNOT_UINT:
                return toUint(bitNot(x));
            case IrCmd::BITCOUNTLZ_UINT:
                return toInt(int32_t(countLeadingZeros(x)));
            case IrCmd::BITCOUNTRZ_UINT:
                return toInt(int32_t(countTrailingZeros(x)));
            default:
                break;
            }
        }

        switch (cmd)
        {
        case IrCmd::BITAND_UINT:
            if (constEquals32(0, 0) || constEquals32(1, 0))
                return toInt(0);
            if (constEquals32(0, ones))
                return toTruncatedOperand(1);
            if (constEquals32(1, ones))
                return toTruncatedOperand(0);
            return;
        case IrCmd::BITXOR_UINT:
            if (constEquals32(0, 0))
                return toTruncatedOperand(1);
            // XOR with all ones flips every bit, so it becomes a NOT of the other operand; that
            // saves the constant.
            if (constEquals32(0, ones))
                return replaceWith(IrCmd::BITNOT_UINT, {op(1)});
            if (constEquals32(1, 0))
                return toTruncatedOperand(0);
            if (constEquals32(1, ones))
                return replaceWith(IrCmd::BITNOT_UINT, {op(0)});
            return;
        case IrCmd::BITOR_UINT:
            if (constEquals32(0, 0))
                return toTruncatedOperand(1);
            // The value -1 has all 32 bits set, which is the result of OR with all ones whatever
            // the other side is.
            if (constEquals32(0, ones) || constEquals32(1, ones))
                return toInt(-1);
            if (constEquals32(1, 0))
                return toTruncatedOperand(0);
            return;
        case IrCmd::BITLSHIFT_UINT:
        case IrCmd::BITRSHIFT_UINT:
        case IrCmd::BITARSHIFT_UINT:
        case IrCmd::BITLROTATE_UINT:
        case IrCmd::BITRROTATE_UINT:
            // A shift or rotate by zero changes nothing but may still have to truncate. If the
            // shifted value is a constant too, the first switch has already folded it.
            if (!isConst(0) && isConst(1) && bits(1) == 0)
                return toTruncatedOperand(0);
            return;
        default:
            return;
        }
    }

    // Chooses a helper by command and handles a few short cases itself. Commands that are not
    // listed stay as they are, so a new foldable command needs an entry here as well as in its
    // helper.
    void run()
    {
        IrCmd cmd = inst().cmd;
        switch (cmd)
        {
        case IrCmd::ADD_INT:
        case IrCmd::SUB_INT:
            // The unsigned sum wraps, where a signed overflow would be undefined: 2147483647 plus
            // 1 folds to -2147483648.
            if (both())
                toUint(cmd == IrCmd::ADD_INT ? uint32At(0) + uint32At(1) : uint32At(0) - uint32At(1));
            return;
        case IrCmd::SEXTI8_INT:
            // Keeps the low 8 bits and reads them as signed, so 255 becomes -1 and 127 stays 127.
            if (isConst(0))
                toInt(int8_t(uint8_t(bits(0))));
            return;
        case IrCmd::SEXTI16_INT:
            // The same with 16 bits: 65535 becomes -1.
            if (isConst(0))
                toInt(int16_t(uint16_t(bits(0))));
            return;
        case IrCmd::ADD_INT64:
        case IrCmd::SUB_INT64:
        case IrCmd::MUL_INT64:
        case IrCmd::DIV_INT64:
        case IrCmd::IDIV_INT64:
        case IrCmd::UDIV_INT64:
        case IrCmd::REM_INT64:
        case IrCmd::UREM_INT64:
        case IrCmd::MOD_INT64:
            return foldInt64Arithmetic(cmd);
        case IrCmd::ADD_NUM:
        case IrCmd::SUB_NUM:
        case IrCmd::MUL_NUM:
        case IrCmd::DIV_NUM:
        case IrCmd::IDIV_NUM:
        case IrCmd::MOD_NUM:
        case IrCmd::MIN_NUM:
        case IrCmd::MAX_NUM:
            return foldNumberArithmetic(cmd);
        case IrCmd::UNM_NUM:
        case IrCmd::FLOOR_NUM:
        case IrCmd::CEIL_NUM:
        case IrCmd::ROUND_NUM:
        case IrCmd::SQRT_NUM:
        case IrCmd::ABS_NUM:
        case IrCmd::SIGN_NUM:
            return foldNumberUnary(cmd);
        case IrCmd::ADD_FLOAT:
        case IrCmd::SUB_FLOAT:
        case IrCmd::MUL_FLOAT:
        case IrCmd::DIV_FLOAT:
        case IrCmd::MIN_FLOAT:
        case IrCmd::MAX_FLOAT:
            return foldFloatArithmetic(cmd);
        case IrCmd::UNM_FLOAT:
        case IrCmd::FLOOR_FLOAT:
        case IrCmd::CEIL_FLOAT:
        case IrCmd::SQRT_FLOAT:
        case IrCmd::ABS_FLOAT:
        case IrCmd::SIGN_FLOAT:
            return foldFloatUnary(cmd);
        case IrCmd::SELECT_NUM:
        case IrCmd::SELECT_VEC:
        case IrCmd::SELECT_IF_TRUTHY:
            return foldSelect(cmd);
        case IrCmd::NOT_ANY:
            return foldNotAny();
        case IrCmd::CMP_INT:
        case IrCmd::CMP_INT64:
        case IrCmd::CMP_TAG:
            return foldCompare(cmd);
        case IrCmd::CMP_SPLIT_TVALUE:
            return foldCmpSplitTvalue();
        case IrCmd::JUMP_EQ_TAG:
        case IrCmd::JUMP_CMP_INT:
        case IrCmd::JUMP_CMP_NUM:
        case IrCmd::JUMP_CMP_FLOAT:
            return foldConditionalJump(cmd);
        case IrCmd::TRY_NUM_TO_INDEX:
        case IrCmd::INT_TO_NUM:
        case IrCmd::INT64_TO_NUM:
        case IrCmd::UINT_TO_NUM:
        case IrCmd::UINT_TO_FLOAT:
        case IrCmd::NUM_TO_INT:
        case IrCmd::NUM_TO_INT64:
        case IrCmd::NUM_TO_UINT:
        case IrCmd::FLOAT_TO_NUM:
        case IrCmd::NUM_TO_FLOAT:
            return foldConversion(cmd);
        case IrCmd::TRUNCATE_UINT:
            // A constant has no unspecified upper half, so the truncation can give way to its
            // operand.
            if (isConst(0))
                toOperand(op(0));
            return;
        case IrCmd::CHECK_TAG:
        case IrCmd::CHECK_TRUTHY:
        case IrCmd::CHECK_BUFFER_LEN:
        case IrCmd::CHECK_CMP_NUM:
        case IrCmd::CHECK_CMP_INT:
        case IrCmd::CHECK_CMP_INT64:
        case IrCmd::CHECK_DIV_INT64:
            return foldGuard(cmd);
        case IrCmd::BITAND_INT64:
        case IrCmd::BITXOR_INT64:
        case IrCmd::BITOR_INT64:
        case IrCmd::BITNOT_INT64:
        case IrCmd::BITLSHIFT_INT64:
        case IrCmd::BITRSHIFT_INT64:
        case IrCmd::BITARSHIFT_INT64:
        case IrCmd::BITLROTATE_INT64:
        case IrCmd::BITRROTATE_INT64:
        case IrCmd::BITCOUNTLZ_INT64:
        case IrCmd::BITCOUNTRZ_INT64:
        case IrCmd::BYTESWAP_INT64:
            return foldBit64(cmd);
        case IrCmd::BITAND_UINT:
        case IrCmd::BITXOR_UINT:
        case IrCmd::BITOR_UINT:
        case IrCmd::BITNOT_UINT:
        case IrCmd::BITLSHIFT_UINT:
        case IrCmd::BITRSHIFT_UINT:
        case IrCmd::BITARSHIFT_UINT:
        case IrCmd::BITLROTATE_UINT:
        case IrCmd::BITRROTATE_UINT:
        case IrCmd::BITCOUNTLZ_UINT:
        case IrCmd::BITCOUNTRZ_UINT:
            return foldBit32(cmd);
        default:
            return;
        }
    }
};

} // namespace

// Folds just the instruction at the index and does not revisit the ones that use it. A chain of
// additions therefore collapses only when the caller visits the inner one first, so that its
// result is already a constant.
void foldConstants(IrBuilder& build, IrFunction& function, IrBlock& block, uint32_t index)
{
    Folder folder{build, function, block, index};
    folder.run();
}

} // namespace CodeGen
} // namespace Vorn
