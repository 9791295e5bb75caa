/*
 * A compile-time table describes each builtin, and its position in the array is the builtin id
 * itself, so finding a row by id is a plain index rather than a search. Finding an id from a
 * callee goes the other way: the library and name pair, or the alias pair, is compared with each
 * row, and the row's gate then decides whether the match counts. Two static assertions tie the
 * rows to the ids in Bytecode.h, one by count and one by order, so adding an id there without a
 * row here stops the build. Nothing in the table changes at run time.
 */
#pragma once

// What each builtin id of the fast-call instructions stands for. The compiler recognises, folds and types
// builtin calls from this table; the virtual machine's fast functions and the native translation are indexed by
// the same ids.

#include "Vorn/Bytecode.h"

#include <stddef.h>

namespace Vorn
{

// Bits of BuiltinFunction::flags.
enum BuiltinFlags
{
    // a missing argument and an explicit nil behave alike, so an open last argument may be cut to one value
    BuiltinFlag_MissingAsNil = 1 << 0,
};

// The fast flags a builtin needs to be recognised, besides its name.
enum class BuiltinGate
{
    // The value a row gets when its initializer stops after the flags. Initializers are
    // positional, so a row that needs an alias must still write this value out to reach the later
    // members, as table.unpack does.
    Always,
    // Carried by the whole integer library, ids 94 to 130. With the flag off, a call such as
    // integer.add must not be matched to its id.
    IntegerFastcalls, // VornIntegerFastcalls
    // Carried by buffer.readinteger and buffer.writeinteger. The other buffer rows are ungated, so
    // the gate has to be read from the row and can't be inferred from the library name.
    IntegerBufferFastcalls, // VornIntegerFastcalls and VornIntegerBufferFastcalls
};

// One builtin id: the callee that selects it, what it takes and gives, and when it is recognised.
struct BuiltinFunction
{
    // Repeats the row's own index. Lookup by id never needs it; it is there so that the order
    // check below can compare it with the position. Row 0 holds a literal 0 because
    // VornBuiltinFunction has no enumerator of that value: VBF_NONE is -1 and VBF_ASSERT is 1.
    int id;
    // A name is unique only together with its library: "min" occurs under math, vector and
    // integer. Match by text, not by pointer, since equal string literals need not share an
    // address. Null alone does not prove a global, because row 0 has a null library as well; look
    // at the name too.
    const char* library; // null for a global function
    // Null in row 0 and in the VBF_BIT32_EXTRACTK row, so a search by name must test for null
    // before comparing text. The second of these still has "bit32" as its library, so a library
    // match does not promise a name.
    const char* name; // null when the compiler substitutes the id and no callee selects it
    // -1 also covers functions with optional arguments, such as string.sub and math.log, so it
    // does not mean that an arbitrary count is meaningful, and the row does not tell the minimum.
    // Bit32 extract is -1 for this reason, while VBF_BIT32_EXTRACTK has exactly 3.
    int params; // -1: any number
    // 0 marks calls that give nothing back, such as table.insert and the buffer writers, and
    // differs from -1, where the count is known only when the call runs, as with select.
    // math.frexp and math.modf give 2, so code that handles fixed counts can't assume 0 or 1.
    int results; // -1: any number
    // One type stands for all the results: both values of math.frexp are numbers. Rows with no
    // results also use VBT_ANY. It must be written out in each row, because its value is 15 and a
    // zero here would read as VBT_NIL.
    VornBytecodeType resultType; // VBT_ANY when the type of the result is not told
    // Zero where the argument count matters. In Lua, type() raises an error but type(nil) gives
    // "nil", so cutting type(f()) to one value would hide the error when f returns nothing;
    // math.abs fails either way, so its row has the bit. Every row with -1 parameters leaves the
    // bit clear.
    int flags; // BuiltinFlags
    // Defaulted so that most rows can end at the flags; the alias members after it rely on the
    // same rule.
    BuiltinGate gate = BuiltinGate::Always;

    // a second callee selecting the id; aliasLibrary is null for a global
    const char* aliasLibrary = nullptr;
    // Test this member, not aliasLibrary, to see whether a row has a second callee: table.unpack
    // has a null aliasLibrary and the global "unpack" as its alias. The buffer writers pair
    // unsigned with signed names because storing keeps just the low bits: -1 and 255 both store
    // the byte 0xff. Reading must tell the two apart, so readi8 and readu8 have separate ids.
    const char* alias = nullptr;
};

// Row i is builtin id i; row 0 stands for no builtin.
inline constexpr BuiltinFunction kBuiltinFunctions[] = {
    {0, nullptr, nullptr, -1, -1, VBT_ANY, 0},
    {VBF_ASSERT, nullptr, "assert", -1, -1, VBT_ANY, 0},
    {VBF_MATH_ABS, "math", "abs", 1, 1, VBT_NUMBER, BuiltinFlag_MissingAsNil},
    {VBF_MATH_ACOS, "math", "acos", 1, 1, VBT_NUMBER, BuiltinFlag_MissingAsNil},
    {VBF_MATH_ASIN, "math", "asin", 1, 1, VBT_NUMBER, BuiltinFlag_MissingAsNil},
    {VBF_MATH_ATAN2, "math", "atan2", 2, 1, VBT_NUMBER, BuiltinFlag_MissingAsNil},
    {VBF_MATH_ATAN, "math", "atan", 1, 1, VBT_NUMBER, BuiltinFlag_MissingAsNil},
    {VBF_MATH_CEIL, "math", "ceil", 1, 1, VBT_NUMBER, BuiltinFlag_MissingAsNil},
    {VBF_MATH_COSH, "math", "cosh", 1, 1, VBT_NUMBER, BuiltinFlag_MissingAsNil},
    {VBF_MATH_COS, "math", "cos", 1, 1, VBT_NUMBER, BuiltinFlag_MissingAsNil},
    {VBF_MATH_DEG, "math", "deg", 1, 1, VBT_NUMBER, BuiltinFlag_MissingAsNil},
    {VBF_MATH_EXP, "math", "exp", 1, 1, VBT_NUMBER, BuiltinFlag_MissingAsNil},
    {VBF_MATH_FLOOR, "math", "floor", 1, 1, VBT_NUMBER, BuiltinFlag_MissingAsNil},
    {VBF_MATH_FMOD, "math", "fmod", 2, 1, VBT_NUMBER, BuiltinFlag_MissingAsNil},
    {VBF_MATH_FREXP, "math", "frexp", 1, 2, VBT_NUMBER, BuiltinFlag_MissingAsNil},
    {VBF_MATH_LDEXP, "math", "ldexp", 2, 1, VBT_NUMBER, BuiltinFlag_MissingAsNil},
    {VBF_MATH_LOG10, "math", "log10", 1, 1, VBT_NUMBER, BuiltinFlag_MissingAsNil},
    {VBF_MATH_LOG, "math", "log", -1, 1, VBT_NUMBER, 0},
    {VBF_MATH_MAX, "math", "max", -1, 1, VBT_NUMBER, 0},
    {VBF_MATH_MIN, "math", "min", -1, 1, VBT_NUMBER, 0},
    {VBF_MATH_MODF, "math", "modf", 1, 2, VBT_NUMBER, BuiltinFlag_MissingAsNil},
    {VBF_MATH_POW, "math", "pow", 2, 1, VBT_NUMBER, BuiltinFlag_MissingAsNil},
    {VBF_MATH_RAD, "math", "rad", 1, 1, VBT_NUMBER, BuiltinFlag_MissingAsNil},
    {VBF_MATH_SINH, "math", "sinh", 1, 1, VBT_NUMBER, BuiltinFlag_MissingAsNil},
    {VBF_MATH_SIN, "math", "sin", 1, 1, VBT_NUMBER, BuiltinFlag_MissingAsNil},
    {VBF_MATH_SQRT, "math", "sqrt", 1, 1, VBT_NUMBER, BuiltinFlag_MissingAsNil},
    {VBF_MATH_TANH, "math", "tanh", 1, 1, VBT_NUMBER, BuiltinFlag_MissingAsNil},
    {VBF_MATH_TAN, "math", "tan", 1, 1, VBT_NUMBER, BuiltinFlag_MissingAsNil},
    {VBF_BIT32_ARSHIFT, "bit32", "arshift", 2, 1, VBT_NUMBER, BuiltinFlag_MissingAsNil},
    {VBF_BIT32_BAND, "bit32", "band", -1, 1, VBT_NUMBER, 0},
    {VBF_BIT32_BNOT, "bit32", "bnot", 1, 1, VBT_NUMBER, BuiltinFlag_MissingAsNil},
    {VBF_BIT32_BOR, "bit32", "bor", -1, 1, VBT_NUMBER, 0},
    {VBF_BIT32_BXOR, "bit32", "bxor", -1, 1, VBT_NUMBER, 0},
    {VBF_BIT32_BTEST, "bit32", "btest", -1, 1, VBT_BOOLEAN, 0},
    {VBF_BIT32_EXTRACT, "bit32", "extract", -1, 1, VBT_NUMBER, 0},
    {VBF_BIT32_LROTATE, "bit32", "lrotate", 2, 1, VBT_NUMBER, BuiltinFlag_MissingAsNil},
    {VBF_BIT32_LSHIFT, "bit32", "lshift", 2, 1, VBT_NUMBER, BuiltinFlag_MissingAsNil},
    {VBF_BIT32_REPLACE, "bit32", "replace", -1, 1, VBT_NUMBER, 0},
    {VBF_BIT32_RROTATE, "bit32", "rrotate", 2, 1, VBT_NUMBER, BuiltinFlag_MissingAsNil},
    {VBF_BIT32_RSHIFT, "bit32", "rshift", 2, 1, VBT_NUMBER, BuiltinFlag_MissingAsNil},
    {VBF_TYPE, nullptr, "type", 1, 1, VBT_STRING, 0},
    {VBF_STRING_BYTE, "string", "byte", -1, -1, VBT_NUMBER, 0},
    {VBF_STRING_CHAR, "string", "char", -1, 1, VBT_STRING, 0},
    {VBF_STRING_LEN, "string", "len", 1, 1, VBT_NUMBER, BuiltinFlag_MissingAsNil},
    {VBF_TYPEOF, nullptr, "typeof", 1, 1, VBT_STRING, 0},
    {VBF_STRING_SUB, "string", "sub", -1, 1, VBT_STRING, 0},
    {VBF_MATH_CLAMP, "math", "clamp", 3, 1, VBT_NUMBER, BuiltinFlag_MissingAsNil},
    {VBF_MATH_SIGN, "math", "sign", 1, 1, VBT_NUMBER, BuiltinFlag_MissingAsNil},
    {VBF_MATH_ROUND, "math", "round", 1, 1, VBT_NUMBER, BuiltinFlag_MissingAsNil},
    {VBF_RAWSET, nullptr, "rawset", 3, 1, VBT_ANY, 0},
    {VBF_RAWGET, nullptr, "rawget", 2, 1, VBT_ANY, 0},
    {VBF_RAWEQUAL, nullptr, "rawequal", 2, 1, VBT_BOOLEAN, 0},
    {VBF_TABLE_INSERT, "table", "insert", -1, 0, VBT_ANY, 0},
    {VBF_TABLE_UNPACK, "table", "unpack", -1, -1, VBT_ANY, 0, BuiltinGate::Always, nullptr, "unpack"},
    {VBF_VECTOR, "vector", "create", -1, 1, VBT_VECTOR, 0},
    {VBF_BIT32_COUNTLZ, "bit32", "countlz", 1, 1, VBT_NUMBER, BuiltinFlag_MissingAsNil},
    {VBF_BIT32_COUNTRZ, "bit32", "countrz", 1, 1, VBT_NUMBER, BuiltinFlag_MissingAsNil},
    {VBF_SELECT, nullptr, "select", -1, -1, VBT_ANY, 0},
    {VBF_RAWLEN, nullptr, "rawlen", 1, 1, VBT_NUMBER, BuiltinFlag_MissingAsNil},
    {VBF_BIT32_EXTRACTK, "bit32", nullptr, 3, 1, VBT_NUMBER, BuiltinFlag_MissingAsNil},
    {VBF_GETMETATABLE, nullptr, "getmetatable", 1, 1, VBT_ANY, 0},
    {VBF_SETMETATABLE, nullptr, "setmetatable", 2, 1, VBT_ANY, 0},
    {VBF_TONUMBER, nullptr, "tonumber", -1, 1, VBT_NUMBER, 0},
    {VBF_TOSTRING, nullptr, "tostring", 1, 1, VBT_STRING, 0},
    {VBF_BIT32_BYTESWAP, "bit32", "byteswap", 1, 1, VBT_NUMBER, BuiltinFlag_MissingAsNil},
    {VBF_BUFFER_READI8, "buffer", "readi8", 2, 1, VBT_NUMBER, BuiltinFlag_MissingAsNil},
    {VBF_BUFFER_READU8, "buffer", "readu8", 2, 1, VBT_NUMBER, BuiltinFlag_MissingAsNil},
    {VBF_BUFFER_WRITEU8, "buffer", "writeu8", 3, 0, VBT_ANY, BuiltinFlag_MissingAsNil, BuiltinGate::Always, "buffer", "writei8"},
    {VBF_BUFFER_READI16, "buffer", "readi16", 2, 1, VBT_NUMBER, BuiltinFlag_MissingAsNil},
    {VBF_BUFFER_READU16, "buffer", "readu16", 2, 1, VBT_NUMBER, BuiltinFlag_MissingAsNil},
    {VBF_BUFFER_WRITEU16, "buffer", "writeu16", 3, 0, VBT_ANY, BuiltinFlag_MissingAsNil, BuiltinGate::Always, "buffer", "writei16"},
    {VBF_BUFFER_READI32, "buffer", "readi32", 2, 1, VBT_NUMBER, BuiltinFlag_MissingAsNil},
    {VBF_BUFFER_READU32, "buffer", "readu32", 2, 1, VBT_NUMBER, BuiltinFlag_MissingAsNil},
    {VBF_BUFFER_WRITEU32, "buffer", "writeu32", 3, 0, VBT_ANY, BuiltinFlag_MissingAsNil, BuiltinGate::Always, "buffer", "writei32"},
    {VBF_BUFFER_READF32, "buffer", "readf32", 2, 1, VBT_NUMBER, BuiltinFlag_MissingAsNil},
    {VBF_BUFFER_WRITEF32, "buffer", "writef32", 3, 0, VBT_ANY, BuiltinFlag_MissingAsNil},
    {VBF_BUFFER_READF64, "buffer", "readf64", 2, 1, VBT_NUMBER, BuiltinFlag_MissingAsNil},
    {VBF_BUFFER_WRITEF64, "buffer", "writef64", 3, 0, VBT_ANY, BuiltinFlag_MissingAsNil},
    {VBF_VECTOR_MAGNITUDE, "vector", "magnitude", 1, 1, VBT_NUMBER, BuiltinFlag_MissingAsNil},
    {VBF_VECTOR_NORMALIZE, "vector", "normalize", 1, 1, VBT_VECTOR, BuiltinFlag_MissingAsNil},
    {VBF_VECTOR_CROSS, "vector", "cross", 2, 1, VBT_VECTOR, BuiltinFlag_MissingAsNil},
    {VBF_VECTOR_DOT, "vector", "dot", 2, 1, VBT_NUMBER, BuiltinFlag_MissingAsNil},
    {VBF_VECTOR_FLOOR, "vector", "floor", 1, 1, VBT_VECTOR, BuiltinFlag_MissingAsNil},
    {VBF_VECTOR_CEIL, "vector", "ceil", 1, 1, VBT_VECTOR, BuiltinFlag_MissingAsNil},
    {VBF_VECTOR_ABS, "vector", "abs", 1, 1, VBT_VECTOR, BuiltinFlag_MissingAsNil},
    {VBF_VECTOR_SIGN, "vector", "sign", 1, 1, VBT_VECTOR, BuiltinFlag_MissingAsNil},
    {VBF_VECTOR_CLAMP, "vector", "clamp", 3, 1, VBT_VECTOR, BuiltinFlag_MissingAsNil},
    {VBF_VECTOR_MIN, "vector", "min", -1, 1, VBT_VECTOR, 0},
    {VBF_VECTOR_MAX, "vector", "max", -1, 1, VBT_VECTOR, 0},
    {VBF_MATH_LERP, "math", "lerp", 3, 1, VBT_NUMBER, BuiltinFlag_MissingAsNil},
    {VBF_VECTOR_LERP, "vector", "lerp", 3, 1, VBT_VECTOR, BuiltinFlag_MissingAsNil},
    {VBF_MATH_ISNAN, "math", "isnan", 1, 1, VBT_BOOLEAN, BuiltinFlag_MissingAsNil},
    {VBF_MATH_ISINF, "math", "isinf", 1, 1, VBT_BOOLEAN, BuiltinFlag_MissingAsNil},
    {VBF_MATH_ISFINITE, "math", "isfinite", 1, 1, VBT_BOOLEAN, BuiltinFlag_MissingAsNil},
    {VBF_INTEGER_CREATE, "integer", "create", 1, 1, VBT_INTEGER, BuiltinFlag_MissingAsNil, BuiltinGate::IntegerFastcalls},
    {VBF_INTEGER_TONUMBER, "integer", "tonumber", 1, 1, VBT_NUMBER, BuiltinFlag_MissingAsNil, BuiltinGate::IntegerFastcalls},
    {VBF_INTEGER_NEG, "integer", "neg", 1, 1, VBT_INTEGER, BuiltinFlag_MissingAsNil, BuiltinGate::IntegerFastcalls},
    {VBF_INTEGER_ADD, "integer", "add", 2, 1, VBT_INTEGER, BuiltinFlag_MissingAsNil, BuiltinGate::IntegerFastcalls},
    {VBF_INTEGER_SUB, "integer", "sub", 2, 1, VBT_INTEGER, BuiltinFlag_MissingAsNil, BuiltinGate::IntegerFastcalls},
    {VBF_INTEGER_MUL, "integer", "mul", 2, 1, VBT_INTEGER, BuiltinFlag_MissingAsNil, BuiltinGate::IntegerFastcalls},
    {VBF_INTEGER_DIV, "integer", "div", 2, 1, VBT_INTEGER, BuiltinFlag_MissingAsNil, BuiltinGate::IntegerFastcalls},
    {VBF_INTEGER_MIN, "integer", "min", -1, 1, VBT_INTEGER, 0, BuiltinGate::IntegerFastcalls},
    {VBF_INTEGER_MAX, "integer", "max", -1, 1, VBT_INTEGER, 0, BuiltinGate::IntegerFastcalls},
    {VBF_INTEGER_REM, "integer", "rem", 2, 1, VBT_INTEGER, BuiltinFlag_MissingAsNil, BuiltinGate::IntegerFastcalls},
    {VBF_INTEGER_IDIV, "integer", "idiv", 2, 1, VBT_INTEGER, BuiltinFlag_MissingAsNil, BuiltinGate::IntegerFastcalls},
    {VBF_INTEGER_UDIV, "integer", "udiv", 2, 1, VBT_INTEGER, BuiltinFlag_MissingAsNil, BuiltinGate::IntegerFastcalls},
    {VBF_INTEGER_UREM, "integer", "urem", 2, 1, VBT_INTEGER, BuiltinFlag_MissingAsNil, BuiltinGate::IntegerFastcalls},
    {VBF_INTEGER_MOD, "integer", "mod", 2, 1, VBT_INTEGER, BuiltinFlag_MissingAsNil, BuiltinGate::IntegerFastcalls},
    {VBF_INTEGER_CLAMP, "integer", "clamp", 3, 1, VBT_INTEGER, BuiltinFlag_MissingAsNil, BuiltinGate::IntegerFastcalls},
    {VBF_INTEGER_BAND, "integer", "band", -1, 1, VBT_INTEGER, 0, BuiltinGate::IntegerFastcalls},
    {VBF_INTEGER_BOR, "integer", "bor", -1, 1, VBT_INTEGER, 0, BuiltinGate::IntegerFastcalls},
    {VBF_INTEGER_BNOT, "integer", "bnot", 1, 1, VBT_INTEGER, BuiltinFlag_MissingAsNil, BuiltinGate::IntegerFastcalls},
    {VBF_INTEGER_BXOR, "integer", "bxor", -1, 1, VBT_INTEGER, 0, BuiltinGate::IntegerFastcalls},
    {VBF_INTEGER_LT, "integer", "lt", 2, 1, VBT_BOOLEAN, BuiltinFlag_MissingAsNil, BuiltinGate::IntegerFastcalls},
    {VBF_INTEGER_LE, "integer", "le", 2, 1, VBT_BOOLEAN, BuiltinFlag_MissingAsNil, BuiltinGate::IntegerFastcalls},
    {VBF_INTEGER_ULT, "integer", "ult", 2, 1, VBT_BOOLEAN, BuiltinFlag_MissingAsNil, BuiltinGate::IntegerFastcalls},
    {VBF_INTEGER_ULE, "integer", "ule", 2, 1, VBT_BOOLEAN, BuiltinFlag_MissingAsNil, BuiltinGate::IntegerFastcalls},
    {VBF_INTEGER_GT, "integer", "gt", 2, 1, VBT_BOOLEAN, BuiltinFlag_MissingAsNil, BuiltinGate::IntegerFastcalls},
    {VBF_INTEGER_GE, "integer", "ge", 2, 1, VBT_BOOLEAN, BuiltinFlag_MissingAsNil, BuiltinGate::IntegerFastcalls},
    {VBF_INTEGER_UGT, "integer", "ugt", 2, 1, VBT_BOOLEAN, BuiltinFlag_MissingAsNil, BuiltinGate::IntegerFastcalls},
    {VBF_INTEGER_UGE, "integer", "uge", 2, 1, VBT_BOOLEAN, BuiltinFlag_MissingAsNil, BuiltinGate::IntegerFastcalls},
    {VBF_INTEGER_LSHIFT, "integer", "lshift", 2, 1, VBT_INTEGER, BuiltinFlag_MissingAsNil, BuiltinGate::IntegerFastcalls},
    {VBF_INTEGER_RSHIFT, "integer", "rshift", 2, 1, VBT_INTEGER, BuiltinFlag_MissingAsNil, BuiltinGate::IntegerFastcalls},
    {VBF_INTEGER_ARSHIFT, "integer", "arshift", 2, 1, VBT_INTEGER, BuiltinFlag_MissingAsNil, BuiltinGate::IntegerFastcalls},
    {VBF_INTEGER_LROTATE, "integer", "lrotate", 2, 1, VBT_INTEGER, BuiltinFlag_MissingAsNil, BuiltinGate::IntegerFastcalls},
    {VBF_INTEGER_RROTATE, "integer", "rrotate", 2, 1, VBT_INTEGER, BuiltinFlag_MissingAsNil, BuiltinGate::IntegerFastcalls},
    {VBF_INTEGER_EXTRACT, "integer", "extract", -1, 1, VBT_INTEGER, 0, BuiltinGate::IntegerFastcalls},
    {VBF_INTEGER_BTEST, "integer", "btest", -1, 1, VBT_BOOLEAN, 0, BuiltinGate::IntegerFastcalls},
    {VBF_INTEGER_COUNTRZ, "integer", "countrz", 1, 1, VBT_INTEGER, BuiltinFlag_MissingAsNil, BuiltinGate::IntegerFastcalls},
    {VBF_INTEGER_COUNTLZ, "integer", "countlz", 1, 1, VBT_INTEGER, BuiltinFlag_MissingAsNil, BuiltinGate::IntegerFastcalls},
    {VBF_INTEGER_BSWAP, "integer", "bswap", 1, 1, VBT_INTEGER, BuiltinFlag_MissingAsNil, BuiltinGate::IntegerFastcalls},
    {VBF_BUFFER_READINTEGER, "buffer", "readinteger", 2, 1, VBT_INTEGER, BuiltinFlag_MissingAsNil, BuiltinGate::IntegerBufferFastcalls},
    {VBF_BUFFER_WRITEINTEGER, "buffer", "writeinteger", 3, 0, VBT_ANY, BuiltinFlag_MissingAsNil, BuiltinGate::IntegerBufferFastcalls},
};

// The array takes its length from its initializers, so nothing else ties it to the enum. The last
// id is 132, which makes VBF_COUNT 133, and row 0 fills the slot that has no enumerator. This also
// catches a surplus row at the end, which the order check would not reach.
static_assert(sizeof(kBuiltinFunctions) / sizeof(kBuiltinFunctions[0]) == VBF_COUNT, "every builtin id has a row");

// Catches what the count can't: rows that are all present but misplaced. If the atan2 and atan
// rows changed places, the length would still be 133, but index 5 would hold id 6 and the result
// would be false.
constexpr bool isBuiltinTableInIdOrder()
{
    // The bound comes from the enum, not from the array, so the count assertion above has to hold
    // for each index to have a row. The index is cast to int to match the signed id.
    for (size_t i = 0; i < VBF_COUNT; ++i)
        if (kBuiltinFunctions[i].id != int(i))
            return false;

    // Reached after all 133 rows have matched, row 0 included.
    return true;
}

// Direct indexing by id depends on this. Without it, a misplaced row would silently give one
// builtin the parameter count, result type and gate of another.
static_assert(isBuiltinTableInIdOrder(), "row i describes builtin id i");

// The row of a builtin id, 0 to VBF_COUNT - 1.
constexpr const BuiltinFunction& getBuiltinFunction(int bfid)
{
    // The index is not checked, so a caller holding VBF_NONE, which is -1, must handle it before
    // calling. Id 0 is accepted and gives the placeholder row with a null name. For id 21 the
    // result is the math.pow row: 2 parameters, 1 number. The reference stays valid for the whole
    // program, since the table has static storage.
    return kBuiltinFunctions[bfid];
}

} // namespace Vorn
