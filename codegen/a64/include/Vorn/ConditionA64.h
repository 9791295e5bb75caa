// Arm64 condition codes, in the order of their encodings.
#pragma once

namespace Vorn
{
namespace CodeGen
{
namespace A64
{

enum class ConditionA64
{
    Equal,
    NotEqual,
    CarrySet,
    CarryClear,
    Minus,
    Plus,
    Overflow,
    NoOverflow,
    UnsignedGreater,
    UnsignedLessEqual,
    GreaterEqual,
    Less,
    Greater,
    LessEqual,
    Always,

    Count
};

// The 4-bit condition field of the instruction word.
unsigned codeForCondition(ConditionA64 cond);

// The conditional branch's mnemonic, "b.eq" .. "b.al"; without its "b." it names the condition
// operand of the conditional selects and compares.
const char* textForCondition(ConditionA64 cond);

} // namespace A64
} // namespace CodeGen
} // namespace Vorn
