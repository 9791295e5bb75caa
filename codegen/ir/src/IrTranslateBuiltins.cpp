// Inline IR of the math, bit32 and miscellaneous builtins, and the dispatch over all builtin ids.
#include "Vorn/IrTranslateBuiltins.h"

#include "IrBuiltinCall.h"

#include "Vorn/NumericRules.h"

#include <math.h>

// The first flag turns on the kind check for constant arguments and the inline integer library.
// The second lets the two buffer integer ids through. With a flag off, the ids it governs are
// declined and stay ordinary calls.
VORN_FASTFLAG(VornCodegenInteger3)
VORN_FASTFLAGVARIABLE(VornCodegenBufferInteger)

namespace Vorn
{
namespace CodeGen
{

namespace
{

// Callers emit guardNumbers, or guardNumber for a later argument, before they load here, so the
// payload is read only once its tag is known to be a number.
IrOp loadArgument(const BuiltinCall& call, int n)
{
    return loadNumber(call, call.argument(n));
}

// Operands treated as bit patterns take this conversion, while counts, fields and widths go
// through toInt.
IrOp toUint(const BuiltinCall& call, IrOp number)
{
    return call.build.inst(IrCmd::NUM_TO_UINT, number);
}

// Used for counts, field positions, widths and the ldexp exponent. A negative number stays
// negative in a signed integer, which lets the range checks catch it.
IrOp toInt(const BuiltinCall& call, IrOp number)
{
    return call.build.inst(IrCmd::NUM_TO_INT, number);
}

// The way back is unsigned too, so a pattern with bit 31 set, such as 0x80000000, is stored as
// 2147483648 and not as a negative number.
void storeUintResult(const BuiltinCall& call, IrOp value)
{
    storeNumberResult(call, call.build.inst(IrCmd::UINT_TO_NUM, value));
}

// The kind test matters because a constant may also be an Int64, and valueDouble is then not the
// member that holds its value.
bool isDoubleConstant(const BuiltinCall& call, IrOp op)
{
    return isIrConstant(op) && call.build.function.constOp(op).kind == IrConstKind::Double;
}

// Valid only after isDoubleConstant held for the same operand, since the kind is not tested again
// here.
double doubleConstant(const BuiltinCall& call, IrOp op)
{
    return call.build.function.constOp(op).valueDouble;
}

// The mask of a field w bits wide, 1 to 32: ~(-2 << (w - 1)).
IrOp fieldMask(const BuiltinCall& call, IrOp width)
{
    // For w = 8 the shift is 7, -2 << 7 is 0xFFFFFF00 and the complement is 0xFF. For w = 32, -2
    // << 31 leaves 0 and the complement is all ones, which (1 << w) - 1 could not give without a
    // shift by 32. The caller must have checked w, because w = 0 would shift by -1.
    IrBuilder& build = call.build;
    IrOp shift = build.inst(IrCmd::SUB_INT, width, build.constInt(1));
    return build.inst(IrCmd::BITNOT_UINT, build.inst(IrCmd::BITLSHIFT_UINT, build.constInt(-2), shift));
}

// A field at bit f, w bits wide, must lie inside 32 bits. Both are checked non-negative first, so
// their sum fits an unsigned 32-bit compare even when f is near the int limit.
void checkFieldRange(const BuiltinCall& call, IrOp field, IrOp width)
{
    IrBuilder& build = call.build;
    // The sum is compared only after both operands have passed their own checks. With f = 28 and w
    // = 4 the end is 32 and passes; with w = 5 it is 33 and leaves.
    IrOp end = build.inst(IrCmd::ADD_INT, field, width);
    build.inst(IrCmd::CHECK_CMP_INT, field, build.constInt(0), build.cond(IrCondition::Ge), call.exit());
    build.inst(IrCmd::CHECK_CMP_INT, width, build.constInt(0), build.cond(IrCondition::Gt), call.exit());
    build.inst(IrCmd::CHECK_CMP_INT, end, build.constInt(32), build.cond(IrCondition::ULe), call.exit());
}

// One unsigned compare covers both ends of the range 0 to 31: an index of -1 reads as 4294967295
// and fails just as 32 does.
void checkBitIndex(const BuiltinCall& call, IrOp index)
{
    call.build.inst(IrCmd::CHECK_CMP_INT, index, call.build.constInt(32), call.build.cond(IrCondition::ULt), call.exit());
}

// Takes only calls whose result is unused, because nothing is written to the result register here.
// A value that is not truthy leaves through the exit, so no error handling is emitted inline.
BuiltinTranslationResult translateBuiltinAssert(const BuiltinCall& call)
{
    if (call.nparams < 1 || call.nresults != 0)
        return notTranslated();

    IrBuilder& build = call.build;
    IrOp value = call.argument(0);
    // Truthiness needs both parts of the value: nil is recognised by its tag alone, while false
    // differs from true only in the payload.
    IrOp tag = build.inst(IrCmd::LOAD_TAG, value);
    IrOp payload = build.inst(IrCmd::LOAD_INT, value);
    build.inst(IrCmd::CHECK_TRUTHY, tag, payload, call.exit());
    return withFallback(0);
}

// Serves the functions whose whole work is one command on one number. Extra arguments are ignored,
// and a call that wants no result still gets the store.
BuiltinTranslationResult translateBuiltinMathUnary(const BuiltinCall& call, IrCmd cmd)
{
    if (call.nparams < 1 || call.nresults > 1)
        return notTranslated();

    guardNumbers(call, 1);
    storeNumberResult(call, call.build.inst(cmd, loadArgument(call, 0)));
    return complete(1);
}

// Both directions use the same constant: the dispatcher passes DIV_NUM to turn radians into
// degrees and MUL_NUM for the reverse.
BuiltinTranslationResult translateBuiltinMathDegRad(const BuiltinCall& call, IrCmd cmd)
{
    if (call.nparams < 1 || call.nresults > 1)
        return notTranslated();

    guardNumbers(call, 1);
    storeNumberResult(call, call.build.inst(cmd, loadArgument(call, 0), call.build.constDouble(kRadiansPerDegree)));
    return complete(1);
}

// The builtin id travels as the first operand of INVOKE_LIBM and selects the function, so one
// translator serves every id the dispatcher sends here.
BuiltinTranslationResult translateBuiltinMathLibm(const BuiltinCall& call)
{
    if (call.nparams < 1 || call.nresults > 1)
        return notTranslated();

    guardNumbers(call, 1);
    storeNumberResult(call, call.build.inst(IrCmd::INVOKE_LIBM, call.build.constUint(call.bfid), loadArgument(call, 0)));
    return complete(1);
}

BuiltinTranslationResult translateBuiltin2NumberToNumberLibm(const BuiltinCall& call)
{
    if (call.nparams < 2 || call.nresults > 1)
        return notTranslated();

    IrBuilder& build = call.build;
    guardNumbers(call, 2);
    IrOp x = loadArgument(call, 0);
    IrOp y = loadArgument(call, 1);
    // The exponent of ldexp is an int in the C library, so it is converted first. The other
    // functions take y as a double.
    if (call.bfid == VBF_MATH_LDEXP)
        y = toInt(call, y);
    storeNumberResult(call, build.inst(IrCmd::INVOKE_LIBM, build.constUint(call.bfid), x, y));
    return complete(1);
}

// Two results do not fit the inline form; the fast function is called directly on the checked number.
BuiltinTranslationResult translateBuiltinNumberTo2Number(const BuiltinCall& call)
{
    if (call.nparams < 1 || call.nresults > 2)
        return notTranslated();

    IrBuilder& build = call.build;
    guardNumbers(call, 1);
    // The command gets the argument itself and not a loaded number, so only the guard comes before
    // it. One result is requested when the call uses exactly one; in the other cases, zero
    // included, both are.
    build.inst(IrCmd::FASTCALL, build.constUint(call.bfid), call.result(), call.argument(0), build.constInt(call.nresults == 1 ? 1 : 2));
    return complete(2);
}

BuiltinTranslationResult translateBuiltinMathLog(const BuiltinCall& call)
{
    if (call.nparams < 1 || call.nresults > 1)
        return notTranslated();

    IrBuilder& build = call.build;

    // With one argument the function is the natural logarithm.
    if (call.nparams == 1)
    {
        guardNumbers(call, 1);
        storeNumberResult(call, build.inst(IrCmd::INVOKE_LIBM, build.constUint(VBF_MATH_LOG), loadArgument(call, 0)));
        return complete(1);
    }

    // The divisor is worked out while the IR is built, so the base must be a known constant.
    // Declining before the guard leaves no half-built IR behind.
    if (!isDoubleConstant(call, call.args))
        return notTranslated();

    double base = doubleConstant(call, call.args);
    guardNumbers(call, 1);
    IrOp x = loadArgument(call, 0);

    IrOp result;
    // Bases 2 and 10 have functions of their own, which avoids the rounding of a quotient: in
    // doubles ln(1000) / ln(10) gives 2.9999999999999996 and not 3. Any other base divides by
    // log(base), computed once here, so only one library call remains at run time.
    if (base == 2.0)
        result = build.inst(IrCmd::INVOKE_LIBM, build.constUint(kLibmLog2), x);
    else if (base == 10.0)
        result = build.inst(IrCmd::INVOKE_LIBM, build.constUint(VBF_MATH_LOG10), x);
    else
        result = build.inst(IrCmd::DIV_NUM, build.inst(IrCmd::INVOKE_LIBM, build.constUint(VBF_MATH_LOG), x), build.constDouble(log(base)));

    storeNumberResult(call, result);
    return complete(1);
}

// The second argument is the first operand of the first command, the running value the second
// operand of the later ones.
BuiltinTranslationResult translateBuiltinMathMinMax(const BuiltinCall& call, IrCmd cmd)
{
    // The upper limit bounds the length of the unrolled chain; longer calls stay ordinary calls.
    if (call.nparams < 2 || call.nparams > 5 || call.nresults > 1)
        return notTranslated();

    IrBuilder& build = call.build;
    guardNumbers(call, call.nparams);

    IrOp x = loadArgument(call, 0);
    // Arguments 4, 9, 2 with MAX_NUM become max(9, 4) = 9 and then max(2, 9) = 9. Keep the operand
    // order: a minimum or maximum built on a compare is not symmetric when one operand is NaN, so
    // swapping the operands can change the result.
    IrOp running = build.inst(cmd, loadArgument(call, 1), x);
    for (int n = 2; n < call.nparams; n++)
        running = build.inst(cmd, loadArgument(call, n), running);

    storeNumberResult(call, running);
    return complete(1);
}

// Bounds that are not ordered leave for the ordinary call, which raises the library's error.
BuiltinTranslationResult translateBuiltinMathClamp(const BuiltinCall& call)
{
    if (call.nparams < 3 || call.nresults > 1)
        return notTranslated();

    IrBuilder& build = call.build;
    // The block is created first because the jump below has to name it as its target.
    IrOp ordered = build.block(IrBlockKind::Internal);

    guardNumbers(call, 3);
    IrOp low = loadArgument(call, 1);
    IrOp high = loadArgument(call, 2);
    // NotLe, and not Gt, also sends a NaN bound to the fallback, since no ordered compare with NaN
    // holds.
    build.inst(IrCmd::JUMP_CMP_NUM, low, high, build.cond(IrCondition::NotLe), call.fallback, ordered);

    build.beginBlock(ordered);
    IrOp x = loadArgument(call, 0);
    // The value is raised to the lower bound and then capped at the upper one: x = 15 with bounds
    // 0 and 10 gives 15 and then 10, and x = -3 gives 0 and stays 0.
    storeNumberResult(call, build.inst(IrCmd::MIN_NUM, high, build.inst(IrCmd::MAX_NUM, low, x)));
    return withFallback(1);
}

// At t = 1 the result is exactly the end point.
BuiltinTranslationResult translateBuiltinMathLerp(const BuiltinCall& call)
{
    if (call.nparams < 3 || call.nresults > 1)
        return notTranslated();

    IrBuilder& build = call.build;
    guardNumbers(call, 3);
    IrOp a = loadArgument(call, 0);
    IrOp b = loadArgument(call, 1);
    IrOp t = loadArgument(call, 2);

    // With a = 10, b = 20 and t = 0.25 this gives 10 * 0.25 + 10 = 12.5. The select is needed
    // because b - a may round: for a = 1e16 and b = 1 the difference becomes -1e16, and at t = 1
    // the sum would be 0 instead of 1.
    IrOp difference = build.inst(IrCmd::SUB_NUM, b, a);
    IrOp between = build.inst(IrCmd::MULADD_NUM, difference, t, a);
    storeNumberResult(call, build.inst(IrCmd::SELECT_NUM, between, b, t, build.constDouble(1.0)));
    return complete(1);
}

BuiltinTranslationResult translateBuiltinMathIsNan(const BuiltinCall& call)
{
    if (call.nparams < 1 || call.nresults > 1)
        return notTranslated();

    IrBuilder& build = call.build;
    guardNumbers(call, 1);
    IrOp x = loadArgument(call, 0);
    // NaN is the only number that differs from itself, so comparing x with x answers the question.
    // The guard has already established the type, so both tags are the same constant and the
    // payloads decide.
    IrOp number = build.constTag(LUA_TNUMBER);
    IrOp unequal = build.inst(IrCmd::CMP_SPLIT_TVALUE, number, number, x, x, build.cond(IrCondition::NotEq));
    storeTaggedResult(call, IrCmd::STORE_INT, unequal, LUA_TBOOLEAN);
    return complete(1);
}

// Folds the converted arguments from left to right: for AND, 12, 10 and 9 give 12 & 10 = 8 and
// then 8 & 9 = 8. The first argument seeds the chain, so at least one is required.
BuiltinTranslationResult translateBuiltinBit32MultiargOp(const BuiltinCall& call, IrCmd cmd)
{
    if (call.nparams < 1 || call.nparams > 5 || call.nresults > 1)
        return notTranslated();

    IrBuilder& build = call.build;
    guardNumbers(call, call.nparams);

    IrOp running = toUint(call, loadArgument(call, 0));
    for (int n = 1; n < call.nparams; n++)
        running = build.inst(cmd, running, toUint(call, loadArgument(call, n)));

    // The bit test shares the AND chain and differs only in what it stores, a boolean that tells
    // whether a bit is left. For 12 and 3 the AND is 0 and the result is false.
    if (call.bfid == VBF_BIT32_BTEST)
    {
        IrOp nonzero = build.inst(IrCmd::CMP_INT, running, build.constInt(0), build.cond(IrCondition::NotEq));
        storeTaggedResult(call, IrCmd::STORE_INT, nonzero, LUA_TBOOLEAN);
    }
    else
    {
        storeUintResult(call, running);
    }
    return complete(1);
}

// One command between an unsigned conversion in and one out. This covers the complement, the two
// counts of zero bits and the byte swap.
BuiltinTranslationResult translateBuiltinBit32Unary(const BuiltinCall& call, IrCmd cmd)
{
    if (call.nparams < 1 || call.nresults > 1)
        return notTranslated();

    guardNumbers(call, 1);
    storeUintResult(call, call.build.inst(cmd, toUint(call, loadArgument(call, 0))));
    return complete(1);
}

BuiltinTranslationResult translateBuiltinBit32Bnot(const BuiltinCall& call)
{
    return translateBuiltinBit32Unary(call, IrCmd::BITNOT_UINT);
}

// A constant count is known to be in range or not when the IR is built; a count of 32 or more
// always leaves for the interpreter.
BuiltinTranslationResult translateBuiltinBit32Shift(const BuiltinCall& call, IrCmd cmd)
{
    if (call.nparams < 2 || call.nresults > 1)
        return notTranslated();

    IrBuilder& build = call.build;
    guardNumbers(call, 2);

    IrOp count;
    bool countInRange = false;
    // The two bounds keep the cast below defined, since C++ leaves the conversion of a double that
    // does not fit an int undefined. A NaN constant fails both compares and takes the run-time
    // path.
    if (isDoubleConstant(call, call.args) && doubleConstant(call, call.args) >= -2147483648.0 && doubleConstant(call, call.args) <= 2147483647.0)
    {
        int value = int(doubleConstant(call, call.args));
        count = build.constInt(value);
        // The unsigned compare puts negative constants out of range as well. A constant 4 then
        // needs no check at run time, while 40 or -1 still gets one, and that check makes the call
        // leave.
        countInRange = unsigned(value) < 32;
    }
    else
    {
        count = toInt(call, loadArgument(call, 1));
    }

    if (!countInRange)
        checkBitIndex(call, count);

    storeUintResult(call, build.inst(cmd, toUint(call, loadArgument(call, 0)), count));
    return complete(1);
}

// A rotation has a meaning for every count, 33 turning a 32-bit word as far as 1 does, so no range
// check is emitted here as it is for the shifts.
BuiltinTranslationResult translateBuiltinBit32Rotate(const BuiltinCall& call, IrCmd cmd)
{
    if (call.nparams < 2 || call.nresults > 1)
        return notTranslated();

    guardNumbers(call, 2);
    IrOp value = toUint(call, loadArgument(call, 0));
    IrOp count = toInt(call, loadArgument(call, 1));
    storeUintResult(call, call.build.inst(cmd, value, count));
    return complete(1);
}

BuiltinTranslationResult translateBuiltinBit32Extract(const BuiltinCall& call)
{
    if (call.nparams < 2 || call.nresults > 1)
        return notTranslated();

    IrBuilder& build = call.build;
    // Only the two-argument form is specialised. With an explicit width, even a constant field
    // goes through the general path at the end.
    bool constantField = call.nparams == 2 && isDoubleConstant(call, call.args);
    int field = constantField ? saturateToInt32(doubleConstant(call, call.args)) : 0;
    // The unsigned compare rejects negative fields too. The test stands before the guards, so a
    // declined call has emitted nothing.
    if (constantField && unsigned(field) >= 32)
        return notTranslated();

    guardNumbers(call, 2);
    IrOp n = toUint(call, loadArgument(call, 0));
    IrOp result;

    if (constantField)
    {
        // Field 0 needs no shift. For field 5 and n = 0x60 the shift gives 3, and the mask by 1
        // then gives 1.
        if (field != 0)
            n = build.inst(IrCmd::BITRSHIFT_UINT, n, build.constInt(field));
        // The top bit needs no mask: the shift cleared everything above it.
        result = field == 31 ? n : build.inst(IrCmd::BITAND_UINT, n, build.constInt(1));
    }
    else if (call.nparams == 2)
    {
        IrOp f = toInt(call, loadArgument(call, 1));
        checkBitIndex(call, f);
        n = build.inst(IrCmd::BITRSHIFT_UINT, n, f);
        result = build.inst(IrCmd::BITAND_UINT, n, build.constInt(1));
    }
    else
    {
        IrOp f = toInt(call, loadArgument(call, 1));
        // The guards above covered only the first two arguments, so the width gets its own before
        // it is loaded.
        guardNumber(call, call.extraArg);
        IrOp w = toInt(call, loadArgument(call, 2));
        // This has to come before the mask and the shift, because a width of 0 or a field of 32
        // would give them a shift count outside 0 to 31.
        checkFieldRange(call, f, w);
        IrOp mask = fieldMask(call, w);
        result = build.inst(IrCmd::BITAND_UINT, build.inst(IrCmd::BITRSHIFT_UINT, n, f), mask);
    }

    storeUintResult(call, result);
    return complete(1);
}

// The compiler's form with a constant field and width: k holds the field in bits 0 to 4 and the
// width minus one above them.
BuiltinTranslationResult translateBuiltinBit32ExtractK(const BuiltinCall& call)
{
    if (call.nparams < 2 || call.nresults > 1 || !isDoubleConstant(call, call.args))
        return notTranslated();

    IrBuilder& build = call.build;
    // For k = 228, which is 7 * 32 + 4, the field is 4 and the width 8, so the result is bits 4 to
    // 11 of the argument. Only the first argument needs a guard, since k is already known.
    uint32_t k = uint32_t(saturateToInt32(doubleConstant(call, call.args)));
    uint32_t field = k & 31;
    uint32_t widthMinusOne = k >> 5;

    guardNumbers(call, 1);
    IrOp result = toUint(call, loadArgument(call, 0));
    if (field != 0)
        result = build.inst(IrCmd::BITRSHIFT_UINT, result, build.constInt(int(field)));
    // A field that reaches bit 31 is already isolated by the shift.
    if (field + widthMinusOne <= 30)
        result = build.inst(IrCmd::BITAND_UINT, result, build.constInt(int(fieldMask32(int(widthMinusOne) + 1))));

    storeUintResult(call, result);
    return complete(1);
}

BuiltinTranslationResult translateBuiltinBit32Replace(const BuiltinCall& call)
{
    if (call.nparams < 3 || call.nresults > 1)
        return notTranslated();

    IrBuilder& build = call.build;
    guardNumbers(call, 3);
    IrOp n = toUint(call, loadArgument(call, 0));
    IrOp v = toUint(call, loadArgument(call, 1));
    IrOp f = toInt(call, loadArgument(call, 2));

    // The mask is kept aligned to bit 0. It is moved up to the field to clear bits of n, but
    // applied to v before v is moved.
    IrOp mask;
    if (call.nparams == 3)
    {
        // Without a width the field is a single bit, so checking the position is enough.
        checkBitIndex(call, f);
        mask = build.constInt(1);
    }
    else
    {
        // The width is the fourth argument and lies outside the three guarded above.
        IrOp widthArg = call.argument(3);
        guardNumber(call, widthArg);
        IrOp w = toInt(call, loadNumber(call, widthArg));
        checkFieldRange(call, f, w);
        mask = fieldMask(call, w);
    }

    // For n = 0xFFFF, v = 5, f = 4 and w = 4 the mask is 0xF, the cleared value 0xFF0F, the
    // inserted part 0x50 and the result 0xFF5F. Masking v first keeps its higher bits from
    // spilling into the bits above the field.
    IrOp cleared = build.inst(IrCmd::BITAND_UINT, n, build.inst(IrCmd::BITNOT_UINT, build.inst(IrCmd::BITLSHIFT_UINT, mask, f)));
    IrOp inserted = build.inst(IrCmd::BITLSHIFT_UINT, build.inst(IrCmd::BITAND_UINT, v, mask), f);
    storeUintResult(call, build.inst(IrCmd::BITOR_UINT, cleared, inserted));
    return complete(1);
}

// Every value has a tag, and the tag alone selects the name, so no guard is needed.
BuiltinTranslationResult translateBuiltinType(const BuiltinCall& call)
{
    if (call.nparams < 1 || call.nresults > 1)
        return notTranslated();

    IrBuilder& build = call.build;
    IrOp name = build.inst(IrCmd::GET_TYPE, build.inst(IrCmd::LOAD_TAG, call.argument(0)));
    storeTaggedResult(call, IrCmd::STORE_POINTER, name, LUA_TSTRING);
    return complete(1);
}

// Unlike type, the command receives the whole value and not just its tag, so the name can depend
// on the object itself.
BuiltinTranslationResult translateBuiltinTypeof(const BuiltinCall& call)
{
    if (call.nparams < 1 || call.nresults > 1)
        return notTranslated();

    IrOp name = call.build.inst(IrCmd::GET_TYPEOF, call.argument(0));
    storeTaggedResult(call, IrCmd::STORE_POINTER, name, LUA_TSTRING);
    return complete(1);
}

BuiltinTranslationResult translateBuiltinStringLen(const BuiltinCall& call)
{
    if (call.nparams < 1 || call.nresults > 1)
        return notTranslated();

    IrBuilder& build = call.build;
    // The payload is a string pointer only when the tag says so, hence the check before the load.
    // Any other value leaves through the exit and is not converted here.
    build.loadAndCheckTag(call.argument(0), LUA_TSTRING, call.exit());
    IrOp length = build.inst(IrCmd::STRING_LEN, build.inst(IrCmd::LOAD_POINTER, call.argument(0)));
    storeTaggedResult(call, IrCmd::STORE_DOUBLE, build.inst(IrCmd::INT_TO_NUM, length), LUA_TNUMBER);
    return complete(1);
}

// Appends at the border of the array part. A number constant needs no barrier; any other value
// may be a collectable object stored into a table the collector has already marked.
BuiltinTranslationResult translateBuiltinTableInsert(const BuiltinCall& call)
{
    // Only the append form is handled; inserting at a position would also have to move the
    // elements behind it.
    if (call.nparams != 2 || call.nresults > 0)
        return notTranslated();

    IrBuilder& build = call.build;
    build.loadAndCheckTag(call.argument(0), LUA_TTABLE, call.exit());
    IrOp table = build.inst(IrCmd::LOAD_POINTER, call.argument(0));
    // Must come before TABLE_SETNUM, so that a read-only table is left as it was.
    build.inst(IrCmd::CHECK_READONLY, table, call.exit());
    IrOp length = build.inst(IrCmd::TABLE_LEN, table);
    // With a length of 3 the slot is that of index 4.
    IrOp slot = build.inst(IrCmd::TABLE_SETNUM, table, build.inst(IrCmd::ADD_INT, length, build.constInt(1)));

    if (isIrConstant(call.args))
    {
        // For this id constantArgumentsFit has turned away constants of another kind when the
        // integer flag is on.
        VORN_ASSERT(build.function.constOp(call.args).kind == IrConstKind::Double);
        // An IR constant is a bare number and not a stored value that could be copied whole, so
        // payload and tag are written one after the other.
        build.inst(IrCmd::STORE_DOUBLE, slot, call.args);
        build.inst(IrCmd::STORE_TAG, slot, build.constTag(LUA_TNUMBER));
        return complete(0);
    }

    build.inst(IrCmd::STORE_TVALUE, slot, build.inst(IrCmd::LOAD_TVALUE, call.args));

    // The tag of a VM constant can be read from the function's constant table while the IR is
    // built, and is handed to the barrier. For other operands it is known only at run time and
    // stays undefined.
    IrOp knownTag = build.undef();
    if (call.args.kind == IrOpKind::VmConst)
        knownTag = build.constTag(uint8_t(build.function.proto->k[call.args.index].tt));
    build.inst(IrCmd::BARRIER_TABLE_BACK, table, call.args, knownTag);
    return complete(0);
}

// With integer code generation a numeric constant argument may be an Int64; the translators of
// number arguments need Double constants and those of integer arguments Int64 ones.
bool constantArgumentsFit(const BuiltinCall& call)
{
    // An operand that is not an IR constant passes, because the guards examine it at run time.
    auto fits = [&call](IrOp op, IrConstKind kind) { return !isIrConstant(op) || call.build.function.constOp(op).kind == kind; };

    switch (call.bfid)
    {
    case VBF_MATH_ATAN2:
    case VBF_MATH_FMOD:
    case VBF_MATH_LDEXP:
    case VBF_MATH_MAX:
    case VBF_MATH_MIN:
    case VBF_MATH_POW:
    case VBF_BIT32_ARSHIFT:
    case VBF_BIT32_BAND:
    case VBF_BIT32_BOR:
    case VBF_BIT32_BXOR:
    case VBF_BIT32_BTEST:
    case VBF_BIT32_EXTRACT:
    case VBF_BIT32_LROTATE:
    case VBF_BIT32_LSHIFT:
    case VBF_BIT32_REPLACE:
    case VBF_BIT32_RROTATE:
    case VBF_BIT32_RSHIFT:
    case VBF_MATH_CLAMP:
    case VBF_TABLE_INSERT:
    case VBF_VECTOR:
    case VBF_BIT32_EXTRACTK:
    case VBF_MATH_LERP:
    case VBF_BUFFER_READINTEGER:
        return fits(call.args, IrConstKind::Double) && fits(call.extraArg, IrConstKind::Double);
    // The offset is a number but the value to write is an integer, so the two operands need
    // different kinds.
    case VBF_BUFFER_WRITEINTEGER:
        return fits(call.args, IrConstKind::Double) && fits(call.extraArg, IrConstKind::Int64);
    default:
        break;
    }

    // This range and the next rest on the order of the ids: one added between the two ends is
    // covered without being named.
    if (call.bfid >= VBF_BUFFER_READI8 && call.bfid <= VBF_BUFFER_WRITEF64)
        return fits(call.args, IrConstKind::Double) && fits(call.extraArg, IrConstKind::Double);

    if (call.bfid >= VBF_INTEGER_ADD && call.bfid <= VBF_INTEGER_BTEST)
        return fits(call.args, IrConstKind::Int64) && fits(call.extraArg, IrConstKind::Int64);

    // The logarithm needs no entry above, since its translator tests the kind of the base itself
    // and declines if it is not a Double.
    return true;
}

// Last stop of translateBuiltin. An id without a case is declined, so a builtin that has no inline
// form simply remains a call.
BuiltinTranslationResult translateMathOrBit32Builtin(const BuiltinCall& call)
{
    switch (call.bfid)
    {
    case VBF_MATH_ABS:
        return translateBuiltinMathUnary(call, IrCmd::ABS_NUM);
    case VBF_MATH_CEIL:
        return translateBuiltinMathUnary(call, IrCmd::CEIL_NUM);
    case VBF_MATH_FLOOR:
        return translateBuiltinMathUnary(call, IrCmd::FLOOR_NUM);
    case VBF_MATH_SQRT:
        return translateBuiltinMathUnary(call, IrCmd::SQRT_NUM);
    case VBF_MATH_SIGN:
        return translateBuiltinMathUnary(call, IrCmd::SIGN_NUM);
    case VBF_MATH_ROUND:
        return translateBuiltinMathUnary(call, IrCmd::ROUND_NUM);
    case VBF_MATH_DEG:
        return translateBuiltinMathDegRad(call, IrCmd::DIV_NUM);
    case VBF_MATH_RAD:
        return translateBuiltinMathDegRad(call, IrCmd::MUL_NUM);
    case VBF_MATH_ACOS:
    case VBF_MATH_ASIN:
    case VBF_MATH_ATAN:
    case VBF_MATH_COSH:
    case VBF_MATH_COS:
    case VBF_MATH_EXP:
    case VBF_MATH_LOG10:
    case VBF_MATH_SINH:
    case VBF_MATH_SIN:
    case VBF_MATH_TANH:
    case VBF_MATH_TAN:
        return translateBuiltinMathLibm(call);
    case VBF_MATH_ATAN2:
    case VBF_MATH_FMOD:
    case VBF_MATH_LDEXP:
    case VBF_MATH_POW:
        return translateBuiltin2NumberToNumberLibm(call);
    case VBF_MATH_FREXP:
    case VBF_MATH_MODF:
        return translateBuiltinNumberTo2Number(call);
    case VBF_MATH_LOG:
        return translateBuiltinMathLog(call);
    case VBF_MATH_MAX:
        return translateBuiltinMathMinMax(call, IrCmd::MAX_NUM);
    case VBF_MATH_MIN:
        return translateBuiltinMathMinMax(call, IrCmd::MIN_NUM);
    case VBF_MATH_CLAMP:
        return translateBuiltinMathClamp(call);
    case VBF_MATH_LERP:
        return translateBuiltinMathLerp(call);
    case VBF_MATH_ISNAN:
        return translateBuiltinMathIsNan(call);
    case VBF_BIT32_BAND:
    case VBF_BIT32_BTEST:
        return translateBuiltinBit32MultiargOp(call, IrCmd::BITAND_UINT);
    case VBF_BIT32_BOR:
        return translateBuiltinBit32MultiargOp(call, IrCmd::BITOR_UINT);
    case VBF_BIT32_BXOR:
        return translateBuiltinBit32MultiargOp(call, IrCmd::BITXOR_UINT);
    case VBF_BIT32_BNOT:
        return translateBuiltinBit32Bnot(call);
    case VBF_BIT32_ARSHIFT:
        return translateBuiltinBit32Shift(call, IrCmd::BITARSHIFT_UINT);
    case VBF_BIT32_LSHIFT:
        return translateBuiltinBit32Shift(call, IrCmd::BITLSHIFT_UINT);
    case VBF_BIT32_RSHIFT:
        return translateBuiltinBit32Shift(call, IrCmd::BITRSHIFT_UINT);
    case VBF_BIT32_LROTATE:
        return translateBuiltinBit32Rotate(call, IrCmd::BITLROTATE_UINT);
    case VBF_BIT32_RROTATE:
        return translateBuiltinBit32Rotate(call, IrCmd::BITRROTATE_UINT);
    case VBF_BIT32_EXTRACT:
        return translateBuiltinBit32Extract(call);
    case VBF_BIT32_EXTRACTK:
        return translateBuiltinBit32ExtractK(call);
    case VBF_BIT32_REPLACE:
        return translateBuiltinBit32Replace(call);
    case VBF_BIT32_COUNTLZ:
        return translateBuiltinBit32Unary(call, IrCmd::BITCOUNTLZ_UINT);
    case VBF_BIT32_COUNTRZ:
        return translateBuiltinBit32Unary(call, IrCmd::BITCOUNTRZ_UINT);
    case VBF_BIT32_BYTESWAP:
        return translateBuiltinBit32Unary(call, IrCmd::BYTESWAP_UINT);
    default:
        return notTranslated();
    }
}

// Relies on the ids of the integer library lying between these two. An id in the range that
// translateIntegerBuiltin does not list is declined there.
bool isIntegerLibraryBuiltin(int bfid)
{
    return bfid >= VBF_INTEGER_CREATE && bfid <= VBF_INTEGER_BSWAP;
}

bool isVectorBuiltin(int bfid)
{
    return bfid == VBF_VECTOR || (bfid >= VBF_VECTOR_MAGNITUDE && bfid <= VBF_VECTOR_MAX) || bfid == VBF_VECTOR_LERP;
}

// Accepts the two integer accessors whatever their flag says, so translateBuiltin has to test that
// flag first.
bool isBufferBuiltin(int bfid)
{
    return (bfid >= VBF_BUFFER_READI8 && bfid <= VBF_BUFFER_WRITEF64) || bfid == VBF_BUFFER_READINTEGER || bfid == VBF_BUFFER_WRITEINTEGER;
}

} // namespace

// The order of the tests matters: open calls, constant kinds and the id range come first, then one
// library after another. The translators in this file decline before they emit an instruction, so
// a declined call leaves the IR as it was.
BuiltinTranslationResult translateBuiltin(
    IrBuilder& build, int bfid, int ra, int arg, IrOp args, IrOp extraArg, int nparams, int nresults, IrOp fallback, int pcpos)
{
    // The interpreter alone knows how many arguments an open call passes.
    if (nparams == -1)
        return notTranslated();

    // The members are filled by position, so this list must follow their order in BuiltinCall.
    BuiltinCall call{build, bfid, ra, arg, args, extraArg, nparams, nresults, fallback, pcpos};

    // Has to run before the translators, because a constant of the wrong kind would otherwise go
    // into their commands as it stands.
    if (FFlag::VornCodegenInteger3.value && !constantArgumentsFit(call))
        return notTranslated();

    if (bfid < 1 || bfid >= VBF_COUNT)
        return notTranslated();

    // With the flag off these ids are declined here and do not reach the switch below.
    if (isIntegerLibraryBuiltin(bfid))
        return FFlag::VornCodegenInteger3.value ? translateIntegerBuiltin(call) : notTranslated();

    // Stands before isBufferBuiltin, which would otherwise send both ids on with the flag off.
    if (bfid == VBF_BUFFER_READINTEGER || bfid == VBF_BUFFER_WRITEINTEGER)
    {
        if (!FFlag::VornCodegenBufferInteger.value)
            return notTranslated();
    }

    if (isBufferBuiltin(bfid))
        return translateBufferBuiltin(call);

    if (isVectorBuiltin(bfid))
        return translateVectorBuiltin(call);

    switch (bfid)
    {
    case VBF_ASSERT:
        return translateBuiltinAssert(call);
    case VBF_TYPE:
        return translateBuiltinType(call);
    case VBF_TYPEOF:
        return translateBuiltinTypeof(call);
    case VBF_STRING_LEN:
        return translateBuiltinStringLen(call);
    case VBF_TABLE_INSERT:
        return translateBuiltinTableInsert(call);
    default:
        return translateMathOrBit32Builtin(call);
    }
}

} // namespace CodeGen
} // namespace Vorn
