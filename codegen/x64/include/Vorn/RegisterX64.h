// X64 registers: a size and an index in one byte, as the IR records them per value.
#pragma once

#include <stdint.h>

namespace Vorn
{
namespace CodeGen
{
namespace X64
{

// Also the size words of memory operands in the listing.
enum class SizeX64 : uint8_t
{
    none,
    byte,
    word,
    dword,
    qword,
    xmmword,
    // The highest value is 6, so a size fits in the three bits RegisterX64 gives it; one more
    // value would still fit, a second would not.
    ymmword,
};

// IrRegAllocX64 packs this as size in the low three bits and index above them: r9 is 4 | 9 << 3,
// or 0x4C. A zeroed register equals rip, not noreg, so a field that stands for no register has to
// be set to noreg explicitly.
struct RegisterX64
{
    SizeX64 size : 3;
    // Five bits rather than four, because noreg needs 16 beside the real numbers 0 to 15.
    uint8_t index : 5;
};

// The size counts too: eax and rax share hardware but compare different, as do xmm0 and ymm0. A
// test for overlap has to look at the indexes, while placeShift relies on the exact match to
// accept cl and refuse ecx as a count.
constexpr bool operator==(RegisterX64 lhs, RegisterX64 rhs)
{
    return lhs.size == rhs.size && lhs.index == rhs.index;
}

constexpr bool operator!=(RegisterX64 lhs, RegisterX64 rhs)
{
    return !(lhs == rhs);
}

// The IR keeps a value's register as this one byte.
static_assert(sizeof(RegisterX64) == 1, "RegisterX64 is one byte");

// The base of a memory operand addressed from the end of its instruction.
constexpr RegisterX64 rip{SizeX64::none, 0};
// Size none is shared with rip, so only the index, outside the range of real registers, tells the
// two apart.
constexpr RegisterX64 noreg{SizeX64::none, 16};

// Indexes are the hardware numbers that go into the instruction bytes, which is why the order runs
// a, c, d, b and cannot be rearranged.
constexpr RegisterX64 al{SizeX64::byte, 0};
constexpr RegisterX64 cl{SizeX64::byte, 1};
constexpr RegisterX64 dl{SizeX64::byte, 2};
constexpr RegisterX64 bl{SizeX64::byte, 3};
// Byte registers 4 to 7 need a REX prefix; without one the same bits select ah, ch, dh and bh.
constexpr RegisterX64 spl{SizeX64::byte, 4};
constexpr RegisterX64 bpl{SizeX64::byte, 5};
constexpr RegisterX64 sil{SizeX64::byte, 6};
constexpr RegisterX64 dil{SizeX64::byte, 7};
constexpr RegisterX64 r8b{SizeX64::byte, 8};
constexpr RegisterX64 r9b{SizeX64::byte, 9};
constexpr RegisterX64 r10b{SizeX64::byte, 10};
constexpr RegisterX64 r11b{SizeX64::byte, 11};
constexpr RegisterX64 r12b{SizeX64::byte, 12};
constexpr RegisterX64 r13b{SizeX64::byte, 13};
constexpr RegisterX64 r14b{SizeX64::byte, 14};
constexpr RegisterX64 r15b{SizeX64::byte, 15};

// Writing a word register leaves the upper 48 bits of the full register as they were.
constexpr RegisterX64 ax{SizeX64::word, 0};
constexpr RegisterX64 cx{SizeX64::word, 1};
constexpr RegisterX64 dx{SizeX64::word, 2};
constexpr RegisterX64 bx{SizeX64::word, 3};
constexpr RegisterX64 sp{SizeX64::word, 4};
constexpr RegisterX64 bp{SizeX64::word, 5};
constexpr RegisterX64 si{SizeX64::word, 6};
constexpr RegisterX64 di{SizeX64::word, 7};
constexpr RegisterX64 r8w{SizeX64::word, 8};
constexpr RegisterX64 r9w{SizeX64::word, 9};
constexpr RegisterX64 r10w{SizeX64::word, 10};
constexpr RegisterX64 r11w{SizeX64::word, 11};
constexpr RegisterX64 r12w{SizeX64::word, 12};
constexpr RegisterX64 r13w{SizeX64::word, 13};
constexpr RegisterX64 r14w{SizeX64::word, 14};
constexpr RegisterX64 r15w{SizeX64::word, 15};

// Writing a dword register clears the upper half of the qword register, so zero extension from 32
// bits takes just a mov.
constexpr RegisterX64 eax{SizeX64::dword, 0};
constexpr RegisterX64 ecx{SizeX64::dword, 1};
constexpr RegisterX64 edx{SizeX64::dword, 2};
constexpr RegisterX64 ebx{SizeX64::dword, 3};
constexpr RegisterX64 esp{SizeX64::dword, 4};
constexpr RegisterX64 ebp{SizeX64::dword, 5};
constexpr RegisterX64 esi{SizeX64::dword, 6};
constexpr RegisterX64 edi{SizeX64::dword, 7};
constexpr RegisterX64 r8d{SizeX64::dword, 8};
constexpr RegisterX64 r9d{SizeX64::dword, 9};
constexpr RegisterX64 r10d{SizeX64::dword, 10};
constexpr RegisterX64 r11d{SizeX64::dword, 11};
constexpr RegisterX64 r12d{SizeX64::dword, 12};
constexpr RegisterX64 r13d{SizeX64::dword, 13};
constexpr RegisterX64 r14d{SizeX64::dword, 14};
constexpr RegisterX64 r15d{SizeX64::dword, 15};

constexpr RegisterX64 rax{SizeX64::qword, 0};
constexpr RegisterX64 rcx{SizeX64::qword, 1};
constexpr RegisterX64 rdx{SizeX64::qword, 2};
constexpr RegisterX64 rbx{SizeX64::qword, 3};
// As a base, the low bits 100 announce a SIB byte, which r12 shares; rsp can never be an index.
constexpr RegisterX64 rsp{SizeX64::qword, 4};
// As a base, the low bits 101 need a displacement even when it is zero; r13 shares this.
constexpr RegisterX64 rbp{SizeX64::qword, 5};
constexpr RegisterX64 rsi{SizeX64::qword, 6};
constexpr RegisterX64 rdi{SizeX64::qword, 7};
constexpr RegisterX64 r8{SizeX64::qword, 8};
constexpr RegisterX64 r9{SizeX64::qword, 9};
constexpr RegisterX64 r10{SizeX64::qword, 10};
constexpr RegisterX64 r11{SizeX64::qword, 11};
constexpr RegisterX64 r12{SizeX64::qword, 12};
constexpr RegisterX64 r13{SizeX64::qword, 13};
constexpr RegisterX64 r14{SizeX64::qword, 14};
constexpr RegisterX64 r15{SizeX64::qword, 15};

// Vector registers reuse indexes 0 to 15, so only the size tells xmm3 from rbx.
constexpr RegisterX64 xmm0{SizeX64::xmmword, 0};
constexpr RegisterX64 xmm1{SizeX64::xmmword, 1};
constexpr RegisterX64 xmm2{SizeX64::xmmword, 2};
constexpr RegisterX64 xmm3{SizeX64::xmmword, 3};
constexpr RegisterX64 xmm4{SizeX64::xmmword, 4};
constexpr RegisterX64 xmm5{SizeX64::xmmword, 5};
constexpr RegisterX64 xmm6{SizeX64::xmmword, 6};
constexpr RegisterX64 xmm7{SizeX64::xmmword, 7};
constexpr RegisterX64 xmm8{SizeX64::xmmword, 8};
constexpr RegisterX64 xmm9{SizeX64::xmmword, 9};
constexpr RegisterX64 xmm10{SizeX64::xmmword, 10};
constexpr RegisterX64 xmm11{SizeX64::xmmword, 11};
constexpr RegisterX64 xmm12{SizeX64::xmmword, 12};
constexpr RegisterX64 xmm13{SizeX64::xmmword, 13};
constexpr RegisterX64 xmm14{SizeX64::xmmword, 14};
constexpr RegisterX64 xmm15{SizeX64::xmmword, 15};

// The low half of each ymm register is the xmm register of the same index, so the two cannot hold
// separate values.
constexpr RegisterX64 ymm0{SizeX64::ymmword, 0};
constexpr RegisterX64 ymm1{SizeX64::ymmword, 1};
constexpr RegisterX64 ymm2{SizeX64::ymmword, 2};
constexpr RegisterX64 ymm3{SizeX64::ymmword, 3};
constexpr RegisterX64 ymm4{SizeX64::ymmword, 4};
constexpr RegisterX64 ymm5{SizeX64::ymmword, 5};
constexpr RegisterX64 ymm6{SizeX64::ymmword, 6};
constexpr RegisterX64 ymm7{SizeX64::ymmword, 7};
constexpr RegisterX64 ymm8{SizeX64::ymmword, 8};
constexpr RegisterX64 ymm9{SizeX64::ymmword, 9};
constexpr RegisterX64 ymm10{SizeX64::ymmword, 10};
constexpr RegisterX64 ymm11{SizeX64::ymmword, 11};
constexpr RegisterX64 ymm12{SizeX64::ymmword, 12};
constexpr RegisterX64 ymm13{SizeX64::ymmword, 13};
constexpr RegisterX64 ymm14{SizeX64::ymmword, 14};
constexpr RegisterX64 ymm15{SizeX64::ymmword, 15};

} // namespace X64
} // namespace CodeGen
} // namespace Vorn
