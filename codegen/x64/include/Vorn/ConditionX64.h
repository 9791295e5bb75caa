// X64 condition tests of jcc, setcc and cmov. Several tests share a condition code; each keeps its
// own mnemonic in the listing.
#pragma once

namespace Vorn
{
namespace CodeGen
{
namespace X64
{

enum class ConditionX64 : unsigned char
{
    Overflow,
    NoOverflow,

    Carry,
    NoCarry,

    Below,
    BelowEqual,
    Above,
    AboveEqual,
    Equal,
    Less,
    LessEqual,
    Greater,
    GreaterEqual,

    NotBelow,
    NotBelowEqual,
    NotAbove,
    NotAboveEqual,
    NotEqual,
    NotLess,
    NotLessEqual,
    NotGreater,
    NotGreaterEqual,

    Zero,
    NotZero,

    Parity,
    NotParity,

    Count
};

// The 4-bit code added to the opcodes 0F 80, 0F 90 and 0F 40.
unsigned codeForCondition(ConditionX64 cond);

// The mnemonic suffix after "j", "set" and "cmov".
const char* textForCondition(ConditionX64 cond);

} // namespace X64
} // namespace CodeGen
} // namespace Vorn
