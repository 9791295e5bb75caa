// Compile-time values of builtin calls: each rule gives exactly what the builtin returns at run time.
#include "BuiltinFolding.h"

#include "Vorn/BuiltinFunctions.h"
#include "Vorn/NumericRules.h"

#include <math.h>
#include <stdint.h>
#include <string.h>

#include <algorithm>

namespace Vorn
{
namespace Compile
{

// The constant points at the name table's text rather than at data, which may be a local buffer,
// as in foldStringChar, or the middle of another string, as in foldStringSub. Empty text gets a
// literal and adds no name.
static Constant cinterned(AstNameTable& names, const char* data, size_t length)
{
    return length == 0 ? cstring("", 0) : cstring(names.getOrAdd(data, length).value, length);
}

// True for a count of 0, so a rule that reads args[0] as a number must check the count first,
// while foldStringChar relies on it to fold a call without arguments.
static bool areNumbers(const Constant* args, size_t count)
{
    for (size_t i = 0; i < count; ++i)
        if (args[i].type != Constant::Type_Number)
            return false;

    return true;
}

// Expects an id whose single argument is already known to be a number. An id without a case here
// gives an unknown constant, which leaves the call to run time.
static Constant foldNumber1(int bfid, double x)
{
    switch (bfid)
    {
    case VBF_MATH_ABS:
        return cnumber(fabs(x));
    case VBF_MATH_ACOS:
        return cnumber(acos(x));
    case VBF_MATH_ASIN:
        return cnumber(asin(x));
    case VBF_MATH_ATAN:
        return cnumber(atan(x));
    case VBF_MATH_CEIL:
        return cnumber(ceil(x));
    case VBF_MATH_COSH:
        return cnumber(cosh(x));
    case VBF_MATH_COS:
        return cnumber(cos(x));
    case VBF_MATH_DEG:
        return cnumber(toDegrees(x));
    case VBF_MATH_EXP:
        return cnumber(exp(x));
    case VBF_MATH_FLOOR:
        return cnumber(floor(x));
    case VBF_MATH_LOG10:
        return cnumber(log10(x));
    case VBF_MATH_LOG:
        return cnumber(log(x));
    case VBF_MATH_RAD:
        return cnumber(toRadians(x));
    case VBF_MATH_SINH:
        return cnumber(sinh(x));
    case VBF_MATH_SIN:
        return cnumber(sin(x));
    case VBF_MATH_SQRT:
        return cnumber(sqrt(x));
    case VBF_MATH_TANH:
        return cnumber(tanh(x));
    case VBF_MATH_TAN:
        return cnumber(tan(x));
    case VBF_MATH_SIGN:
        return cnumber(numberSign(x));
    case VBF_MATH_ROUND:
        return cnumber(numberRound(x));
    case VBF_MATH_ISNAN:
        return cbool(isNan(x));
    case VBF_MATH_ISINF:
        return cbool(isInf(x));
    case VBF_MATH_ISFINITE:
        return cbool(isFinite(x));
    case VBF_BIT32_BNOT:
        return cnumber(double(bitNot(numberToUint32(x))));
    default:
        return {};
    }
}

// Counts outside 0 to 31 are left to run time.
static Constant foldShift(int bfid, double a, double b)
{
    // The count becomes an integer before the range check, so that the check and the shift see the
    // same value: 31 is folded, 32 is not.
    int32_t n = saturateToInt32(b);
    if (n < 0 || n > 31)
        return {};

    uint32_t u = numberToUint32(a);

    switch (bfid)
    {
    case VBF_BIT32_ARSHIFT:
        return cnumber(double(shiftRightArith32(u, n)));
    case VBF_BIT32_LSHIFT:
        return cnumber(double(shiftLeft32(u, n)));
    case VBF_BIT32_RSHIFT:
        return cnumber(double(shiftRight32(u, n)));
    default:
        return {};
    }
}

// The two-number counterpart of foldNumber1. Shifts go through foldShift because they may still
// refuse to fold, while the rotates take whatever count they are given.
static Constant foldNumber2(int bfid, double a, double b)
{
    switch (bfid)
    {
    case VBF_MATH_ATAN2:
        return cnumber(atan2(a, b));
    case VBF_MATH_FMOD:
        return cnumber(fmod(a, b));
    case VBF_MATH_POW:
        return cnumber(pow(a, b));
    case VBF_MATH_LDEXP:
        return cnumber(ldexp(a, saturateToInt32(b)));
    // The second argument is the base; the call without a base is folded in foldNumber1.
    case VBF_MATH_LOG:
        return cnumber(logBase(a, b));
    case VBF_BIT32_LROTATE:
        return cnumber(double(rotateLeft32(numberToUint32(a), saturateToInt32(b))));
    case VBF_BIT32_RROTATE:
        return cnumber(double(rotateRight32(numberToUint32(a), saturateToInt32(b))));
    case VBF_BIT32_ARSHIFT:
    case VBF_BIT32_LSHIFT:
    case VBF_BIT32_RSHIFT:
        return foldShift(bfid, a, b);
    default:
        return {};
    }
}

// Runs through the arguments from left to right, keeping the best so far. For max(3, 7, 5) the
// result starts at 3, becomes 7, and 5 does not replace it. A call without arguments is left to
// run time.
static Constant foldMinMax(int bfid, const Constant* args, size_t count)
{
    if (count == 0 || !areNumbers(args, count))
        return {};

    double result = args[0].valueNumber;

    for (size_t i = 1; i < count; ++i)
    {
        double next = args[i].valueNumber;

        // The helpers decide about NaN and equal values too, so a plain comparison here could give
        // another result than theirs.
        if (bfid == VBF_MATH_MAX ? maxReplaces(result, next) : minReplaces(result, next))
            result = next;
    }

    return cnumber(result);
}

// Combines the arguments pairwise as 32-bit unsigned values, starting from the first. With 12 and
// 10, band gives 8, bor 14 and bxor 6.
static Constant foldBitwise(int bfid, const Constant* args, size_t count)
{
    if (count == 0 || !areNumbers(args, count))
        return {};

    uint32_t result = numberToUint32(args[0].valueNumber);

    for (size_t i = 1; i < count; ++i)
    {
        uint32_t next = numberToUint32(args[i].valueNumber);

        if (bfid == VBF_BIT32_BOR)
            result = bitOr(result, next);
        else if (bfid == VBF_BIT32_BXOR)
            result = bitXor(result, next);
        else
            result = bitAnd(result, next);
    }

    // btest shares the "and" branch of the loop and differs only here: for 12 and 3 the combined
    // value is 0, so it gives false.
    return bfid == VBF_BIT32_BTEST ? cbool(result != 0) : cnumber(double(result));
}

// The arguments are the value, the first bit and an optional width, which is 1 when left out.
// Value 240 with field 4 and width 4 gives 15.
static Constant foldExtract(const Constant* args, size_t count)
{
    if (count < 2 || !areNumbers(args, count < 3 ? 2 : 3))
        return {};

    int32_t field = saturateToInt32(args[1].valueNumber);
    int32_t width = count < 3 ? 1 : saturateToInt32(args[2].valueNumber);

    // A field that doesn't lie within the 32 bits is left to run time, and the check must come
    // before the extraction, which takes field and width as valid.
    if (!fieldFits(field, width, 32))
        return {};

    return cnumber(double(extractField32(numberToUint32(args[0].valueNumber), field, width)));
}

// Works like foldExtract, but the second argument is the value to put in, so the field and the
// optional width each come one place later.
static Constant foldReplace(const Constant* args, size_t count)
{
    if (count < 3 || !areNumbers(args, count < 4 ? 3 : 4))
        return {};

    int32_t field = saturateToInt32(args[2].valueNumber);
    int32_t width = count < 4 ? 1 : saturateToInt32(args[3].valueNumber);

    if (!fieldFits(field, width, 32))
        return {};

    uint32_t result = replaceField32(numberToUint32(args[0].valueNumber), numberToUint32(args[1].valueNumber), field, width);

    return cnumber(double(result));
}

// Takes no count, so the caller must pass at least three arguments: the value, the lower bound and
// the upper bound.
static Constant foldClamp(const Constant* args)
{
    if (!areNumbers(args, 3))
        return {};

    double lo = args[1].valueNumber, hi = args[2].valueNumber;

    // an empty or NaN range is an error at run time
    if (!(lo <= hi))
        return {};

    return cnumber(numberClamp(args[0].valueNumber, lo, hi));
}

// Reads three arguments without a count, as foldClamp does, and hands them to numberLerp in the
// order of the call.
static Constant foldLerp(const Constant* args)
{
    if (!areNumbers(args, 3))
        return {};

    return cnumber(numberLerp(args[0].valueNumber, args[1].valueNumber, args[2].valueNumber));
}

// Folds only the forms that yield one byte: the string alone, or the string with one position. For
// "abc" and 2 the result is 98. A call with a third argument could return several values and is
// left to run time.
static Constant foldStringByte(const Constant* args, size_t count)
{
    if (count < 1 || count > 2 || args[0].type != Constant::Type_String)
        return {};

    int64_t index = 1;

    if (count == 2)
    {
        if (args[1].type != Constant::Type_Number)
            return {};

        index = saturateToInt32(args[1].valueNumber);
    }

    // Positions start at 1. Zero, negative positions and those past the end are not folded, which
    // also covers every position in an empty string.
    if (index < 1 || index > int64_t(args[0].stringLength))
        return {};

    // The cast to uint8_t keeps bytes above 127 positive where char is signed: byte 0xE9 gives
    // 233, not -23.
    return cnumber(double(uint8_t(args[0].valueString[index - 1])));
}

// Builds the string in a fixed buffer, so a call with more than 127 arguments is left to run time,
// as is one with a code outside 0 to 255. No arguments give the empty string.
static Constant foldStringChar(AstNameTable& names, const Constant* args, size_t count)
{
    char buffer[127];

    if (count > sizeof(buffer) || !areNumbers(args, count))
        return {};

    for (size_t i = 0; i < count; ++i)
    {
        int32_t ch = saturateToInt32(args[i].valueNumber);

        if (ch < 0 || ch > 255)
            return {};

        buffer[i] = char(ch);
    }

    return cinterned(names, buffer, count);
}

// Both positions start at 1 and are inclusive, and negative ones count from the end. For "hello",
// -3, -2 the length is 5, last becomes 4 and first becomes 3, so two bytes from offset 2 are
// taken: "ll".
static Constant foldStringSub(AstNameTable& names, const Constant* args, size_t count)
{
    if (count < 2 || args[0].type != Constant::Type_String || !areNumbers(args + 1, count < 3 ? 1 : 2))
        return {};

    // 64-bit arithmetic keeps the sums with the length below from overflowing, even for positions
    // at the limits of int32.
    int64_t length = args[0].stringLength;
    int64_t last = count < 3 ? length : saturateToInt32(args[2].valueNumber);

    if (last < 0)
        last += length + 1;

    // An end still at or below zero lies before the first character, so nothing is selected.
    if (last <= 0)
        return cstring("", 0);

    last = std::min(last, length);

    int64_t first = saturateToInt32(args[1].valueNumber);

    if (first < 0)
        first += length + 1;

    // A start before the string is moved to its first character: -10 in "hello" becomes -4 and
    // then 1.
    first = std::max(first, int64_t(1));

    if (last < first)
        return cstring("", 0);

    return cinterned(names, args[0].valueString + (first - 1), size_t(last - first + 1));
}

// Takes two to four numbers, narrows them to float and fills the missing components with zero, so
// 1 and 2 give (1, 2, 0, 0).
static Constant foldVectorCreate(const Constant* args, size_t count)
{
    if (count < 2 || count > 4 || !areNumbers(args, count))
        return {};

    Constant result;
    result.type = Constant::Type_Vector;

    for (size_t i = 0; i < 4; ++i)
        result.valueVector[i] = i < count ? float(args[i].valueNumber) : 0.0f;

    return result;
}

Constant foldBuiltin(AstNameTable& names, int bfid, const Constant* args, size_t count)
{
    // a call with another count than the builtin takes is left to run time
    int params = getBuiltinFunction(bfid).params;

    // A negative params lets any count through, so the rules for such builtins have to check the
    // count themselves.
    if (params >= 0 && count != size_t(params))
        return {};

    switch (bfid)
    {
    // This case, typeof and string.len read args[0] without looking at count, so there must be at
    // least one argument by now.
    case VBF_TYPE:
        return ctype(args[0]);
    case VBF_TYPEOF:
        return ctypeof(args[0]);
    case VBF_STRING_BYTE:
        return foldStringByte(args, count);
    case VBF_STRING_CHAR:
        return foldStringChar(names, args, count);
    case VBF_STRING_LEN:
        return args[0].type == Constant::Type_String ? cnumber(double(args[0].stringLength)) : Constant{};
    case VBF_STRING_SUB:
        return foldStringSub(names, args, count);
    case VBF_VECTOR:
        return foldVectorCreate(args, count);
    case VBF_MATH_MAX:
    case VBF_MATH_MIN:
        return foldMinMax(bfid, args, count);
    case VBF_MATH_CLAMP:
        return foldClamp(args);
    case VBF_MATH_LERP:
        return foldLerp(args);
    case VBF_BIT32_BAND:
    case VBF_BIT32_BOR:
    case VBF_BIT32_BXOR:
    case VBF_BIT32_BTEST:
        return foldBitwise(bfid, args, count);
    case VBF_BIT32_EXTRACT:
        return foldExtract(args, count);
    case VBF_BIT32_REPLACE:
        return foldReplace(args, count);
    default:
        break;
    }

    // Whatever has no case above is chosen by its number of arguments, which is how VBF_MATH_LOG
    // reaches either its plain rule or the one with a base.
    if (count == 1 && areNumbers(args, 1))
        return foldNumber1(bfid, args[0].valueNumber);

    if (count == 2 && areNumbers(args, 2))
        return foldNumber2(bfid, args[0].valueNumber, args[1].valueNumber);

    return {};
}

// Copies the bytes with memcpy because reading the integer through a double pointer would break
// the aliasing rules.
static Constant fromBits(uint64_t bits)
{
    double value;
    static_assert(sizeof(value) == sizeof(bits), "doubles are 64-bit");
    memcpy(&value, &bits, sizeof(value));
    return cnumber(value);
}

// Sees only the member's name, so the caller must have made sure that it belongs to the math
// library. An unlisted name gives an unknown constant.
Constant foldBuiltinMath(AstName index)
{
    struct Named
    {
        const char* name;
        uint64_t bits;
    };

    // Bit patterns fix each double exactly, including infinity and NaN, with no dependence on how
    // a decimal literal is rounded.
    static const Named kConstants[] = {
        {"pi", 0x400921FB54442D18ull},
        {"huge", 0x7FF0000000000000ull},
        {"nan", 0x7FF8000000000000ull},
        {"e", 0x4005BF0A8B145769ull},
        {"phi", 0x3FF9E3779B97F4A8ull},
        {"sqrt2", 0x3FF6A09E667F3BCDull},
        {"tau", 0x401921FB54442D18ull},
    };

    for (const Named& c : kConstants)
        if (index == c.name)
            return fromBits(c.bits);

    return {};
}

// Returns null for any other kind, which includes a constant that isn't known; ctype turns that
// into an unknown constant.
static const char* getTypeName(Constant::Type type)
{
    switch (type)
    {
    case Constant::Type_Nil:
        return "nil";
    case Constant::Type_Boolean:
        return "boolean";
    case Constant::Type_Number:
        return "number";
    case Constant::Type_Integer:
        return "integer";
    case Constant::Type_Vector:
        return "vector";
    case Constant::Type_String:
        return "string";
    default:
        return nullptr;
    }
}

// The names are string literals and last for the whole program, so they need no entry in the name
// table.
Constant ctype(const Constant& c)
{
    const char* name = getTypeName(c.type);
    return name ? cstring(name, strlen(name)) : Constant{};
}

Constant ctypeof(const Constant& c)
{
    // a vector's typeof may be a host type name, known only at run time
    return c.type == Constant::Type_Vector ? Constant{} : ctype(c);
}

} // namespace Compile
} // namespace Vorn
