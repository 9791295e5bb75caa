// Inline IR of the integer library's builtins, on 64-bit integer values.
#include "IrBuiltinCall.h"

namespace Vorn
{
namespace CodeGen
{

namespace
{

// The operations that share translateBuiltinInt64Binary. A new member needs a case in
// binaryCommand, which otherwise yields NOP, and a decision on whether its divisor has to be
// checked.
enum class Int64Binary
{
    Add,
    Sub,
    Mul,
    Div,
    Idiv,
    Udiv,
    Rem,
    Urem,
    Mod,
};

// An IR constant has no tag in memory to load, so it is skipped; its kind must have been settled
// before.
void guardInteger(const BuiltinCall& call, IrOp op)
{
    if (!isIrConstant(op))
        call.build.loadAndCheckTag(op, LUA_TINTEGER, call.exit());
}

// The count must not exceed the arguments the call passes, which the callers ensure by testing
// nparams first.
void guardIntegers(const BuiltinCall& call, int count)
{
    for (int n = 0; n < count; n++)
        guardInteger(call, call.argument(n));
}

// A constant already is the value, so it becomes the operand of the next command without a load.
IrOp loadInteger(const BuiltinCall& call, IrOp op)
{
    return isIrConstant(op) ? op : call.build.inst(IrCmd::LOAD_INT64, op);
}

IrOp loadIntegerArgument(const BuiltinCall& call, int n)
{
    return loadInteger(call, call.argument(n));
}

// Integers carry a tag of their own, apart from numbers. Builtins here that yield a number or a
// boolean call storeTaggedResult with that tag instead.
void storeIntegerResult(const BuiltinCall& call, IrOp value)
{
    storeTaggedResult(call, IrCmd::STORE_INT64, value, LUA_TINTEGER);
}

// The value stands on the left of the condition: a bound of 63 with Le demands value <= 63, and
// the call leaves when that does not hold.
void checkInt64(const BuiltinCall& call, IrOp value, long long bound, IrCondition cond)
{
    call.build.inst(IrCmd::CHECK_CMP_INT64, value, call.build.constInt64(bound), call.build.cond(cond), call.exit());
}

// More arguments than required are accepted. Min, max and extract read the further ones, the other
// callers ignore them.
bool acceptsAtLeast(const BuiltinCall& call, int nparams)
{
    return call.nparams >= nparams && call.nresults <= 1;
}

// Callers unpack this with structured bindings, which go by position, so the order of the members
// matters.
struct IntegerPair
{
    IrOp x;
    IrOp y;
};

// The first two arguments, guarded and then loaded.
IntegerPair loadIntegerPair(const BuiltinCall& call)
{
    // Both tags are checked before either payload is read.
    guardIntegers(call, 2);
    IrOp x = loadIntegerArgument(call, 0);
    IrOp y = loadIntegerArgument(call, 1);
    return {x, y};
}

// The number must come back unchanged from the integer, so fractions and values out of range
// leave for the library function.
BuiltinTranslationResult translateBuiltinInt64Create(const BuiltinCall& call)
{
    if (!acceptsAtLeast(call, 1))
        return notTranslated();

    IrBuilder& build = call.build;
    // The argument is an ordinary number, hence the number guard and not the integer one.
    guardNumber(call, call.argument(0));
    IrOp x = loadNumber(call, call.argument(0));
    IrOp value = build.inst(IrCmd::NUM_TO_INT64, x);
    // For 2.5 no integer converts back to the same number, and NaN equals nothing, so both leave.
    // The store follows the check, so the result register is not written when the call leaves.
    build.inst(IrCmd::CHECK_CMP_NUM, build.inst(IrCmd::INT64_TO_NUM, value), x, build.cond(IrCondition::Eq), call.exit());
    storeIntegerResult(call, value);
    return complete(1);
}

BuiltinTranslationResult translateBuiltinInt64ToNumber(const BuiltinCall& call)
{
    if (!acceptsAtLeast(call, 1))
        return notTranslated();

    IrBuilder& build = call.build;
    guardIntegers(call, 1);
    // Beyond 2^53 not every integer has a double of its own, so the result may be rounded:
    // 9007199254740993 is such a value.
    IrOp number = build.inst(IrCmd::INT64_TO_NUM, loadIntegerArgument(call, 0));
    storeTaggedResult(call, IrCmd::STORE_DOUBLE, number, LUA_TNUMBER);
    return complete(1);
}

BuiltinTranslationResult translateBuiltinInt64Neg(const BuiltinCall& call)
{
    if (call.nparams != 1 || call.nresults > 1)
        return notTranslated();

    IrBuilder& build = call.build;
    guardIntegers(call, 1);
    // Negation is emitted as a subtraction from zero, so 5 becomes 0 - 5 = -5.
    storeIntegerResult(call, build.inst(IrCmd::SUB_INT64, build.constInt64(0), loadIntegerArgument(call, 0)));
    return complete(1);
}

// The return after the switch is reached only by a value that is none of the enumerators.
IrCmd binaryCommand(Int64Binary op)
{
    switch (op)
    {
    case Int64Binary::Add:
        return IrCmd::ADD_INT64;
    case Int64Binary::Sub:
        return IrCmd::SUB_INT64;
    case Int64Binary::Mul:
        return IrCmd::MUL_INT64;
    case Int64Binary::Div:
        return IrCmd::DIV_INT64;
    case Int64Binary::Idiv:
        return IrCmd::IDIV_INT64;
    case Int64Binary::Udiv:
        return IrCmd::UDIV_INT64;
    case Int64Binary::Rem:
        return IrCmd::REM_INT64;
    case Int64Binary::Urem:
        return IrCmd::UREM_INT64;
    case Int64Binary::Mod:
        return IrCmd::MOD_INT64;
    }
    return IrCmd::NOP;
}

// Division by zero, and the signed quotient that overflows, leave for the library's error.
BuiltinTranslationResult translateBuiltinInt64Binary(const BuiltinCall& call, Int64Binary op)
{
    if (!acceptsAtLeast(call, 2))
        return notTranslated();

    IrBuilder& build = call.build;
    auto [x, y] = loadIntegerPair(call);

    switch (op)
    {
    case Int64Binary::Div:
    case Int64Binary::Idiv:
        // Takes both operands because overflow depends on the pair: -2^63 divided by -1 would be
        // 2^63, one more than the largest integer.
        build.inst(IrCmd::CHECK_DIV_INT64, x, y, call.exit());
        break;
    case Int64Binary::Udiv:
    case Int64Binary::Rem:
    case Int64Binary::Urem:
    case Int64Binary::Mod:
        // Only the divisor is compared here. An unsigned quotient is never larger than the
        // dividend, so Udiv cannot overflow.
        checkInt64(call, y, 0, IrCondition::NotEq);
        break;
    // Add, Sub and Mul have no divisor and go straight to their command.
    default:
        break;
    }

    storeIntegerResult(call, build.inst(binaryCommand(op), x, y));
    return complete(1);
}

// SELECT_INT64(a, b, c, d, cond) gives b when c cond d holds, else a.
BuiltinTranslationResult translateBuiltinInt64MinMax(const BuiltinCall& call, bool minimum)
{
    if (!acceptsAtLeast(call, 2))
        return notTranslated();

    IrBuilder& build = call.build;
    IrOp cond = build.cond(minimum ? IrCondition::Le : IrCondition::Gt);
    // All arguments are guarded before the first load, so one of the wrong type makes the call
    // leave before a comparison is made.
    guardIntegers(call, call.nparams);

    IrOp x = loadIntegerArgument(call, 0);
    IrOp y = loadIntegerArgument(call, 1);
    // For the minimum of 7, 3 and 5, y is taken because 3 <= 7, and the loop keeps 3 because 3 <=
    // 5. For the maximum, 3 > 7 fails and keeps x = 7, which then wins over 5.
    IrOp running = build.inst(IrCmd::SELECT_INT64, x, y, y, x, cond);
    for (int n = 2; n < call.nparams; n++)
    {
        IrOp v = loadIntegerArgument(call, n);
        running = build.inst(IrCmd::SELECT_INT64, v, running, running, v, cond);
    }

    storeIntegerResult(call, running);
    return complete(1);
}

// Bounds that are not ordered leave for the library's error.
BuiltinTranslationResult translateBuiltinInt64Clamp(const BuiltinCall& call)
{
    if (!acceptsAtLeast(call, 3))
        return notTranslated();

    IrBuilder& build = call.build;
    guardIntegers(call, 3);
    IrOp x = loadIntegerArgument(call, 0);
    IrOp low = loadIntegerArgument(call, 1);
    IrOp high = loadIntegerArgument(call, 2);

    // The bound is itself an operand, so checkInt64, which takes a constant, does not fit here.
    build.inst(IrCmd::CHECK_CMP_INT64, low, high, build.cond(IrCondition::Le), call.exit());
    // For x = 15 with bounds 0 and 10 the first select keeps 15, as 15 < 0 fails, and the second
    // takes 10. For x = -3 the first takes 0 and the second keeps it.
    IrOp raised = build.inst(IrCmd::SELECT_INT64, x, low, x, low, build.cond(IrCondition::Lt));
    storeIntegerResult(call, build.inst(IrCmd::SELECT_INT64, raised, high, raised, high, build.cond(IrCondition::Gt)));
    return complete(1);
}

// Without arguments the result is the operation's identity; the test form tells whether the
// combined bits are not all zero.
BuiltinTranslationResult translateBuiltinInt64MultiargOp(const BuiltinCall& call, IrCmd cmd, bool test, long long identity)
{
    // An open call was already declined by translateBuiltin, so the count here is 0 to 5.
    if (call.nparams > 5 || call.nresults > 1)
        return notTranslated();

    IrBuilder& build = call.build;

    if (call.nparams == 0)
    {
        // The identity of AND has all bits set and is therefore not zero, so the empty test yields
        // true.
        if (test)
            storeTaggedResult(call, IrCmd::STORE_INT, build.constInt(1), LUA_TBOOLEAN);
        else
            storeIntegerResult(call, build.constInt64(identity));
        return complete(1);
    }

    guardIntegers(call, call.nparams);
    IrOp running = loadIntegerArgument(call, 0);
    for (int n = 1; n < call.nparams; n++)
        running = build.inst(cmd, running, loadIntegerArgument(call, n));

    if (test)
    {
        // For 12 and 3 the AND is 0 and the result false; for 12 and 4 it is 4 and the result
        // true.
        IrOp nonzero = build.inst(IrCmd::CMP_INT64, running, build.constInt64(0), build.cond(IrCondition::NotEq));
        storeTaggedResult(call, IrCmd::STORE_INT, nonzero, LUA_TBOOLEAN);
    }
    else
    {
        storeIntegerResult(call, running);
    }
    return complete(1);
}

// Serves the complement, the two counts of zero bits and the byte swap. The counts come back as
// integers, not as numbers.
BuiltinTranslationResult translateBuiltinInt64Unary(const BuiltinCall& call, IrCmd cmd)
{
    if (!acceptsAtLeast(call, 1))
        return notTranslated();

    guardIntegers(call, 1);
    storeIntegerResult(call, call.build.inst(cmd, loadIntegerArgument(call, 0)));
    return complete(1);
}

BuiltinTranslationResult translateBuiltinInt64Bnot(const BuiltinCall& call)
{
    return translateBuiltinInt64Unary(call, IrCmd::BITNOT_INT64);
}

// Signed and unsigned forms load the same bits and differ only in the condition. For -1 and 1, Lt
// holds but ULt does not, since -1 reads as 2^64 - 1.
BuiltinTranslationResult translateBuiltinInt64Compare(const BuiltinCall& call, IrCondition cond)
{
    if (!acceptsAtLeast(call, 2))
        return notTranslated();

    IrBuilder& build = call.build;
    auto [x, y] = loadIntegerPair(call);
    storeTaggedResult(call, IrCmd::STORE_INT, build.inst(IrCmd::CMP_INT64, x, y, build.cond(cond)), LUA_TBOOLEAN);
    return complete(1);
}

// The commands define every count, so none is checked.
BuiltinTranslationResult translateBuiltinInt64Rotate(const BuiltinCall& call, IrCmd cmd)
{
    if (!acceptsAtLeast(call, 2))
        return notTranslated();

    // The dispatcher sends the three shifts here as well as the rotations; x is the value and y
    // the count.
    auto [x, y] = loadIntegerPair(call);
    storeIntegerResult(call, call.build.inst(cmd, x, y));
    return complete(1);
}

// Field and width are bounded one by one before their sum is compared, so the sum cannot wrap.
BuiltinTranslationResult translateBuiltinInt64Extract(const BuiltinCall& call)
{
    if (!acceptsAtLeast(call, 2))
        return notTranslated();

    IrBuilder& build = call.build;
    auto [x, field] = loadIntegerPair(call);

    IrOp mask;
    if (call.nparams == 2)
    {
        // Without a width the field is one bit, so a position from 0 to 63 is all that has to
        // hold.
        checkInt64(call, field, 0, IrCondition::Ge);
        checkInt64(call, field, 63, IrCondition::Le);
        mask = build.constInt64(1);
    }
    else
    {
        guardInteger(call, call.extraArg);
        IrOp width = loadInteger(call, call.extraArg);
        IrOp end = build.inst(IrCmd::ADD_INT64, field, width);
        checkInt64(call, field, 0, IrCondition::Ge);
        checkInt64(call, field, 63, IrCondition::Le);
        checkInt64(call, width, 1, IrCondition::Ge);
        checkInt64(call, width, 64, IrCondition::Le);
        // Parts that are valid alone can still run past the top: field 60 with width 8 ends at 68
        // and leaves, while width 4 ends at 64 and passes.
        checkInt64(call, end, 64, IrCondition::Le);
        // Width 8 shifts all ones right by 56 and leaves 0xFF; width 64 shifts by 0 and keeps
        // every bit. The lower limit of 1 on the width holds the shift count to 63 at most.
        mask = build.inst(IrCmd::BITRSHIFT_INT64, build.constInt64(-1), build.inst(IrCmd::SUB_INT64, build.constInt64(64), width));
    }

    // For x = 0xABCD, field 4 and width 8 the shift gives 0xABC and the mask 0xBC.
    IrOp shifted = build.inst(IrCmd::BITRSHIFT_INT64, x, field);
    storeIntegerResult(call, build.inst(IrCmd::BITAND_INT64, shifted, mask));
    return complete(1);
}

} // namespace

// Entered from translateBuiltin once the flag, the open calls and the kinds of the constants have
// been dealt with, so none of these is tested again here.
BuiltinTranslationResult translateIntegerBuiltin(const BuiltinCall& call)
{
    switch (call.bfid)
    {
    case VBF_INTEGER_CREATE:
        return translateBuiltinInt64Create(call);
    case VBF_INTEGER_TONUMBER:
        return translateBuiltinInt64ToNumber(call);
    case VBF_INTEGER_NEG:
        return translateBuiltinInt64Neg(call);
    case VBF_INTEGER_ADD:
        return translateBuiltinInt64Binary(call, Int64Binary::Add);
    case VBF_INTEGER_SUB:
        return translateBuiltinInt64Binary(call, Int64Binary::Sub);
    case VBF_INTEGER_MUL:
        return translateBuiltinInt64Binary(call, Int64Binary::Mul);
    case VBF_INTEGER_DIV:
        return translateBuiltinInt64Binary(call, Int64Binary::Div);
    case VBF_INTEGER_REM:
        return translateBuiltinInt64Binary(call, Int64Binary::Rem);
    case VBF_INTEGER_IDIV:
        return translateBuiltinInt64Binary(call, Int64Binary::Idiv);
    case VBF_INTEGER_UDIV:
        return translateBuiltinInt64Binary(call, Int64Binary::Udiv);
    case VBF_INTEGER_UREM:
        return translateBuiltinInt64Binary(call, Int64Binary::Urem);
    case VBF_INTEGER_MOD:
        return translateBuiltinInt64Binary(call, Int64Binary::Mod);
    case VBF_INTEGER_MIN:
        return translateBuiltinInt64MinMax(call, true);
    case VBF_INTEGER_MAX:
        return translateBuiltinInt64MinMax(call, false);
    case VBF_INTEGER_CLAMP:
        return translateBuiltinInt64Clamp(call);
    case VBF_INTEGER_BAND:
        // The last operand is the result of a call without arguments: -1 changes nothing in an
        // AND, and 0 changes nothing in an OR or XOR.
        return translateBuiltinInt64MultiargOp(call, IrCmd::BITAND_INT64, false, -1);
    case VBF_INTEGER_BOR:
        return translateBuiltinInt64MultiargOp(call, IrCmd::BITOR_INT64, false, 0);
    case VBF_INTEGER_BXOR:
        return translateBuiltinInt64MultiargOp(call, IrCmd::BITXOR_INT64, false, 0);
    case VBF_INTEGER_BTEST:
        return translateBuiltinInt64MultiargOp(call, IrCmd::BITAND_INT64, true, -1);
    case VBF_INTEGER_BNOT:
        return translateBuiltinInt64Bnot(call);
    case VBF_INTEGER_LT:
        return translateBuiltinInt64Compare(call, IrCondition::Lt);
    case VBF_INTEGER_LE:
        return translateBuiltinInt64Compare(call, IrCondition::Le);
    case VBF_INTEGER_ULT:
        return translateBuiltinInt64Compare(call, IrCondition::ULt);
    case VBF_INTEGER_ULE:
        return translateBuiltinInt64Compare(call, IrCondition::ULe);
    case VBF_INTEGER_GT:
        return translateBuiltinInt64Compare(call, IrCondition::Gt);
    case VBF_INTEGER_GE:
        return translateBuiltinInt64Compare(call, IrCondition::Ge);
    case VBF_INTEGER_UGT:
        return translateBuiltinInt64Compare(call, IrCondition::UGt);
    case VBF_INTEGER_UGE:
        return translateBuiltinInt64Compare(call, IrCondition::UGe);
    case VBF_INTEGER_LSHIFT:
        return translateBuiltinInt64Rotate(call, IrCmd::BITLSHIFT_INT64);
    case VBF_INTEGER_RSHIFT:
        return translateBuiltinInt64Rotate(call, IrCmd::BITRSHIFT_INT64);
    case VBF_INTEGER_ARSHIFT:
        return translateBuiltinInt64Rotate(call, IrCmd::BITARSHIFT_INT64);
    case VBF_INTEGER_LROTATE:
        return translateBuiltinInt64Rotate(call, IrCmd::BITLROTATE_INT64);
    case VBF_INTEGER_RROTATE:
        return translateBuiltinInt64Rotate(call, IrCmd::BITRROTATE_INT64);
    case VBF_INTEGER_EXTRACT:
        return translateBuiltinInt64Extract(call);
    case VBF_INTEGER_COUNTRZ:
        return translateBuiltinInt64Unary(call, IrCmd::BITCOUNTRZ_INT64);
    case VBF_INTEGER_COUNTLZ:
        return translateBuiltinInt64Unary(call, IrCmd::BITCOUNTLZ_INT64);
    case VBF_INTEGER_BSWAP:
        return translateBuiltinInt64Unary(call, IrCmd::BYTESWAP_INT64);
    default:
        return notTranslated();
    }
}

} // namespace CodeGen
} // namespace Vorn
