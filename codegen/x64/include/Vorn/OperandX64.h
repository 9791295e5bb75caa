// X64 instruction operands: a register, an immediate or a memory address, eight bytes passed by
// value. Addresses are written as size words applied to expressions: qword[rbx + rcx * 8 + 16].
#pragma once

#include "Vorn/RegisterX64.h"

#include <stdint.h>

namespace Vorn
{
namespace CodeGen
{
namespace X64
{

enum class CategoryX64 : uint8_t
{
    reg,
    mem,
    imm,
};

struct OperandX64
{
    constexpr OperandX64(RegisterX64 reg)
        : cat(CategoryX64::reg)
        , index(noreg)
        , base(reg)
        , memSize(SizeX64::none)
        , scale(1)
        , imm(0)
    {
    }

    constexpr OperandX64(int32_t value)
        : cat(CategoryX64::imm)
        , index(noreg)
        , base(noreg)
        , memSize(SizeX64::none)
        , scale(1)
        , imm(value)
    {
    }

    // A scale outside 1..15 is kept as 0, which no encoding accepts.
    constexpr OperandX64(SizeX64 size, RegisterX64 indexReg, uint8_t scaleBy, RegisterX64 baseReg, int32_t disp)
        : cat(CategoryX64::mem)
        , index(indexReg)
        , base(baseReg)
        , memSize(size)
        , scale(scaleBy < 16 ? scaleBy : 0)
        , imm(disp)
    {
    }

    CategoryX64 cat;
    RegisterX64 index;
    RegisterX64 base;
    SizeX64 memSize : 4;
    uint8_t scale : 4;
    int32_t imm;
};

// The register allocator and the IR keep operands by value in their records.
static_assert(sizeof(OperandX64) == 8, "OperandX64 is eight bytes");

constexpr bool operator==(OperandX64 lhs, OperandX64 rhs)
{
    return lhs.cat == rhs.cat && lhs.index == rhs.index && lhs.base == rhs.base && lhs.memSize == rhs.memSize && lhs.scale == rhs.scale &&
        lhs.imm == rhs.imm;
}

constexpr bool operator!=(OperandX64 lhs, OperandX64 rhs)
{
    return !(lhs == rhs);
}

// Address expressions; the size word in front of the brackets completes them.
constexpr OperandX64 operator*(RegisterX64 index, uint8_t scale)
{
    return OperandX64(SizeX64::none, index, scale, noreg, 0);
}

constexpr OperandX64 operator+(RegisterX64 base, int32_t disp)
{
    return OperandX64(SizeX64::none, noreg, 1, base, disp);
}

constexpr OperandX64 operator-(RegisterX64 base, int32_t disp)
{
    return OperandX64(SizeX64::none, noreg, 1, base, -disp);
}

constexpr OperandX64 operator+(RegisterX64 base, RegisterX64 index)
{
    return OperandX64(SizeX64::none, index, 1, base, 0);
}

// base + index * scale
constexpr OperandX64 operator+(RegisterX64 base, OperandX64 scaled)
{
    return OperandX64(SizeX64::none, scaled.index, scaled.scale, base, scaled.imm);
}

constexpr OperandX64 operator+(OperandX64 address, int32_t disp)
{
    return OperandX64(address.memSize, address.index, address.scale, address.base, address.imm + disp);
}

constexpr OperandX64 operator-(OperandX64 address, int32_t disp)
{
    return OperandX64(address.memSize, address.index, address.scale, address.base, address.imm - disp);
}

struct SizeWordX64
{
    SizeX64 size;

    // A register alone is the address it holds.
    constexpr OperandX64 operator[](OperandX64 address) const
    {
        if (address.cat == CategoryX64::reg)
            return OperandX64(size, noreg, 1, address.base, 0);

        return OperandX64(size, address.index, address.scale, address.base, address.imm);
    }
};

// An address whose access size the instruction gives (lea)
constexpr SizeWordX64 unsized{SizeX64::none};
constexpr SizeWordX64 byte{SizeX64::byte};
constexpr SizeWordX64 word{SizeX64::word};
constexpr SizeWordX64 dword{SizeX64::dword};
constexpr SizeWordX64 qword{SizeX64::qword};
constexpr SizeWordX64 xmmword{SizeX64::xmmword};
constexpr SizeWordX64 ymmword{SizeX64::ymmword};

} // namespace X64
} // namespace CodeGen
} // namespace Vorn
