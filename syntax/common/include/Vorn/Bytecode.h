#pragma once

#include <stdint.h>

// The bytecode format shared by the compiler, the loader, the interpreter and the
// native translation. Every number in this file is part of the format: changing one
// changes what old blobs mean.

// Instruction word fields. A word is OP | A << 8 | B << 16 | C << 24, or OP | A << 8 | D << 16,
// or OP | E << 8. D and E are signed and decoded with sign extension.
#define INSN_OP(insn) ((insn)&0xff)
#define INSN_A(insn) (((insn) >> 8) & 0xff)
#define INSN_B(insn) (((insn) >> 16) & 0xff)
#define INSN_C(insn) (((insn) >> 24) & 0xff)
#define INSN_D(insn) (int32_t(int16_t(uint16_t((insn) >> 16))))
#define INSN_E(insn) (int32_t(insn) >> 8)

// Every byte is a valid value, so an opcode read from a blob or an instruction word is never out of range.
enum VornOpcode : uint8_t
{
    VOP_NOP = 0,
    VOP_BREAK = 1,
    VOP_LOADNIL = 2,
    VOP_LOADB = 3,
    VOP_LOADN = 4,
    VOP_LOADK = 5,
    VOP_MOVE = 6,
    VOP_GETGLOBAL = 7,
    VOP_SETGLOBAL = 8,
    VOP_GETUPVAL = 9,
    VOP_SETUPVAL = 10,
    VOP_CLOSEUPVALS = 11,
    VOP_GETIMPORT = 12,
    VOP_GETTABLE = 13,
    VOP_SETTABLE = 14,
    VOP_GETTABLEKS = 15,
    VOP_SETTABLEKS = 16,
    VOP_GETTABLEN = 17,
    VOP_SETTABLEN = 18,
    VOP_NEWCLOSURE = 19,
    VOP_NAMECALL = 20,
    VOP_CALL = 21,
    VOP_RETURN = 22,
    VOP_JUMP = 23,
    VOP_JUMPBACK = 24,
    VOP_JUMPIF = 25,
    VOP_JUMPIFNOT = 26,
    VOP_JUMPIFEQ = 27,
    VOP_JUMPIFLE = 28,
    VOP_JUMPIFLT = 29,
    VOP_JUMPIFNOTEQ = 30,
    VOP_JUMPIFNOTLE = 31,
    VOP_JUMPIFNOTLT = 32,
    VOP_ADD = 33,
    VOP_SUB = 34,
    VOP_MUL = 35,
    VOP_DIV = 36,
    VOP_MOD = 37,
    VOP_POW = 38,
    VOP_ADDK = 39,
    VOP_SUBK = 40,
    VOP_MULK = 41,
    VOP_DIVK = 42,
    VOP_MODK = 43,
    VOP_POWK = 44,
    VOP_AND = 45,
    VOP_OR = 46,
    VOP_ANDK = 47,
    VOP_ORK = 48,
    VOP_CONCAT = 49,
    VOP_NOT = 50,
    VOP_MINUS = 51,
    VOP_LENGTH = 52,
    VOP_NEWTABLE = 53,
    VOP_DUPTABLE = 54,
    VOP_SETLIST = 55,
    VOP_FORNPREP = 56,
    VOP_FORNLOOP = 57,
    VOP_FORGLOOP = 58,
    VOP_FORGPREP_INEXT = 59,
    VOP_FASTCALL3 = 60,
    VOP_FORGPREP_NEXT = 61,
    VOP_NATIVECALL = 62,
    VOP_GETVARARGS = 63,
    VOP_DUPCLOSURE = 64,
    VOP_PREPVARARGS = 65,
    VOP_LOADKX = 66,
    VOP_JUMPX = 67,
    VOP_FASTCALL = 68,
    VOP_COVERAGE = 69,
    VOP_CAPTURE = 70,
    VOP_SUBRK = 71,
    VOP_DIVRK = 72,
    VOP_FASTCALL1 = 73,
    VOP_FASTCALL2 = 74,
    VOP_FASTCALL2K = 75,
    VOP_FORGPREP = 76,
    VOP_JUMPXEQKNIL = 77,
    VOP_JUMPXEQKB = 78,
    VOP_JUMPXEQKN = 79,
    VOP_JUMPXEQKS = 80,
    VOP_IDIV = 81,
    VOP_IDIVK = 82,
    VOP_GETUDATAKS = 83,
    VOP_SETUDATAKS = 84,
    VOP_NAMECALLUDATA = 85,
    VOP_NEWCLASSMEMBER = 86,
    VOP_CALLFB = 87,
    VOP_CMPPROTO = 88,

    VOP__COUNT = 89,
};

// The one-word entry instruction that a prototype bound to native code starts at: its code entry
// points here, and the interpreter hands the frame to the native side.
constexpr uint32_t kCodeEntryInsn = VOP_NATIVECALL;

// Blob versions: the writer emits one of 9 to 12, the loader accepts the whole range.
enum VornBytecodeVersion
{
    VBC_VERSION_MIN = 3,
    VBC_VERSION_BASE = 9,
    VBC_VERSION_CLASSES = 10,
    VBC_VERSION_CALL_FEEDBACK = 11,
    VBC_VERSION_COST_MODEL = 12,
    VBC_VERSION_MAX = 12,

    VBC_TYPE_VERSION_MIN = 1,
    VBC_TYPE_VERSION_MAX = 3,
    VBC_TYPE_VERSION_TARGET = 3,
};

// Tag byte of a constant in the blob.
enum VornConstantTag
{
    VCONST_NIL = 0,
    VCONST_BOOLEAN = 1,
    VCONST_NUMBER = 2,
    VCONST_STRING = 3,
    VCONST_IMPORT = 4,
    VCONST_TABLE = 5,
    VCONST_CLOSURE = 6,
    VCONST_VECTOR = 7,
    VCONST_TABLE_WITH_CONSTANTS = 8,
    VCONST_INTEGER = 9,
    VCONST_CLASS_SHAPE = 10,
};

// Bits of a function record's flags byte.
enum VornProtoFlag
{
    VPF_NATIVE_MODULE = 1 << 0,
    VPF_NATIVE_COLD = 1 << 1,
    VPF_NATIVE_FUNCTION = 1 << 2,
    VPF_HAS_COST = 1 << 3,
};

// Type-info bytes.
enum VornBytecodeType
{
    VBT_NIL = 0,
    VBT_BOOLEAN = 1,
    VBT_NUMBER = 2,
    VBT_STRING = 3,
    VBT_TABLE = 4,
    VBT_FUNCTION = 5,
    VBT_THREAD = 6,
    VBT_USERDATA = 7,
    VBT_VECTOR = 8,
    VBT_BUFFER = 9,
    VBT_INTEGER = 10,

    VBT_ANY = 15,

    VBT_TAGGED_USERDATA_BASE = 64,
    VBT_TAGGED_USERDATA_END = 64 + 32,

    VBT_OPTIONAL_BIT = 1 << 7,
};

// The A operand of CAPTURE.
enum VornCaptureType
{
    VCAP_VAL = 0,
    VCAP_REF = 1,
    VCAP_UPVAL = 2,
};

// Kind byte of a call-site entry.
enum VornFeedbackType
{
    VFT_CALL = 0,
};

// Builtin ids: the A operand of the FASTCALL family and the index into the VM's fast-function table.
enum VornBuiltinFunction
{
    VBF_NONE = -1,

    VBF_ASSERT = 1,

    VBF_MATH_ABS = 2,
    VBF_MATH_ACOS = 3,
    VBF_MATH_ASIN = 4,
    VBF_MATH_ATAN2 = 5,
    VBF_MATH_ATAN = 6,
    VBF_MATH_CEIL = 7,
    VBF_MATH_COSH = 8,
    VBF_MATH_COS = 9,
    VBF_MATH_DEG = 10,
    VBF_MATH_EXP = 11,
    VBF_MATH_FLOOR = 12,
    VBF_MATH_FMOD = 13,
    VBF_MATH_FREXP = 14,
    VBF_MATH_LDEXP = 15,
    VBF_MATH_LOG10 = 16,
    VBF_MATH_LOG = 17,
    VBF_MATH_MAX = 18,
    VBF_MATH_MIN = 19,
    VBF_MATH_MODF = 20,
    VBF_MATH_POW = 21,
    VBF_MATH_RAD = 22,
    VBF_MATH_SINH = 23,
    VBF_MATH_SIN = 24,
    VBF_MATH_SQRT = 25,
    VBF_MATH_TANH = 26,
    VBF_MATH_TAN = 27,

    VBF_BIT32_ARSHIFT = 28,
    VBF_BIT32_BAND = 29,
    VBF_BIT32_BNOT = 30,
    VBF_BIT32_BOR = 31,
    VBF_BIT32_BXOR = 32,
    VBF_BIT32_BTEST = 33,
    VBF_BIT32_EXTRACT = 34,
    VBF_BIT32_LROTATE = 35,
    VBF_BIT32_LSHIFT = 36,
    VBF_BIT32_REPLACE = 37,
    VBF_BIT32_RROTATE = 38,
    VBF_BIT32_RSHIFT = 39,

    VBF_TYPE = 40,

    VBF_STRING_BYTE = 41,
    VBF_STRING_CHAR = 42,
    VBF_STRING_LEN = 43,

    VBF_TYPEOF = 44,

    VBF_STRING_SUB = 45,

    VBF_MATH_CLAMP = 46,
    VBF_MATH_SIGN = 47,
    VBF_MATH_ROUND = 48,

    VBF_RAWSET = 49,
    VBF_RAWGET = 50,
    VBF_RAWEQUAL = 51,

    VBF_TABLE_INSERT = 52,
    VBF_TABLE_UNPACK = 53,

    VBF_VECTOR = 54,

    VBF_BIT32_COUNTLZ = 55,
    VBF_BIT32_COUNTRZ = 56,

    VBF_SELECT = 57,

    VBF_RAWLEN = 58,

    VBF_BIT32_EXTRACTK = 59,

    VBF_GETMETATABLE = 60,
    VBF_SETMETATABLE = 61,

    VBF_TONUMBER = 62,
    VBF_TOSTRING = 63,

    VBF_BIT32_BYTESWAP = 64,

    VBF_BUFFER_READI8 = 65,
    VBF_BUFFER_READU8 = 66,
    VBF_BUFFER_WRITEU8 = 67,
    VBF_BUFFER_READI16 = 68,
    VBF_BUFFER_READU16 = 69,
    VBF_BUFFER_WRITEU16 = 70,
    VBF_BUFFER_READI32 = 71,
    VBF_BUFFER_READU32 = 72,
    VBF_BUFFER_WRITEU32 = 73,
    VBF_BUFFER_READF32 = 74,
    VBF_BUFFER_WRITEF32 = 75,
    VBF_BUFFER_READF64 = 76,
    VBF_BUFFER_WRITEF64 = 77,

    VBF_VECTOR_MAGNITUDE = 78,
    VBF_VECTOR_NORMALIZE = 79,
    VBF_VECTOR_CROSS = 80,
    VBF_VECTOR_DOT = 81,
    VBF_VECTOR_FLOOR = 82,
    VBF_VECTOR_CEIL = 83,
    VBF_VECTOR_ABS = 84,
    VBF_VECTOR_SIGN = 85,
    VBF_VECTOR_CLAMP = 86,
    VBF_VECTOR_MIN = 87,
    VBF_VECTOR_MAX = 88,

    VBF_MATH_LERP = 89,
    VBF_VECTOR_LERP = 90,

    VBF_MATH_ISNAN = 91,
    VBF_MATH_ISINF = 92,
    VBF_MATH_ISFINITE = 93,

    VBF_INTEGER_CREATE = 94,
    VBF_INTEGER_TONUMBER = 95,
    VBF_INTEGER_NEG = 96,
    VBF_INTEGER_ADD = 97,
    VBF_INTEGER_SUB = 98,
    VBF_INTEGER_MUL = 99,
    VBF_INTEGER_DIV = 100,
    VBF_INTEGER_MIN = 101,
    VBF_INTEGER_MAX = 102,
    VBF_INTEGER_REM = 103,
    VBF_INTEGER_IDIV = 104,
    VBF_INTEGER_UDIV = 105,
    VBF_INTEGER_UREM = 106,
    VBF_INTEGER_MOD = 107,
    VBF_INTEGER_CLAMP = 108,
    VBF_INTEGER_BAND = 109,
    VBF_INTEGER_BOR = 110,
    VBF_INTEGER_BNOT = 111,
    VBF_INTEGER_BXOR = 112,
    VBF_INTEGER_LT = 113,
    VBF_INTEGER_LE = 114,
    VBF_INTEGER_ULT = 115,
    VBF_INTEGER_ULE = 116,
    VBF_INTEGER_GT = 117,
    VBF_INTEGER_GE = 118,
    VBF_INTEGER_UGT = 119,
    VBF_INTEGER_UGE = 120,
    VBF_INTEGER_LSHIFT = 121,
    VBF_INTEGER_RSHIFT = 122,
    VBF_INTEGER_ARSHIFT = 123,
    VBF_INTEGER_LROTATE = 124,
    VBF_INTEGER_RROTATE = 125,
    VBF_INTEGER_EXTRACT = 126,
    VBF_INTEGER_BTEST = 127,
    VBF_INTEGER_COUNTRZ = 128,
    VBF_INTEGER_COUNTLZ = 129,
    VBF_INTEGER_BSWAP = 130,

    VBF_BUFFER_READINTEGER = 131,
    VBF_BUFFER_WRITEINTEGER = 132,

    // one more than the last id: a new id goes above it, and the builtin table must grow with it
    VBF_COUNT,
};

namespace Vorn
{

// Number of words (1 or 2) of an instruction; any value outside the opcode range is one word.
int getOpLength(VornOpcode op);

// Index of the instruction that the instruction `insn` at `pc` may transfer control to, or -1.
int getJumpTarget(uint32_t insn, uint32_t pc);

} // namespace Vorn
