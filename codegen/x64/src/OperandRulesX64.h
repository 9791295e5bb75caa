// What the encodings of both instruction groups can express of an operand, and the bits they take
// from its registers.
#pragma once

#include "Vorn/OperandX64.h"

#include <stdint.h>

namespace Vorn
{
namespace CodeGen
{
namespace X64
{

inline bool isGeneral(RegisterX64 reg)
{
    return reg.size >= SizeX64::byte && reg.size <= SizeX64::qword && reg.index < 16;
}

inline bool isGeneralSize(SizeX64 size)
{
    return size >= SizeX64::byte && size <= SizeX64::qword;
}

inline bool isReg(OperandX64 op)
{
    return op.cat == CategoryX64::reg;
}

inline bool isImm(OperandX64 op)
{
    return op.cat == CategoryX64::imm;
}

inline bool isGeneralReg(OperandX64 op)
{
    return isReg(op) && isGeneral(op.base);
}

inline bool isGeneralReg(OperandX64 op, SizeX64 size)
{
    return isGeneralReg(op) && op.base.size == size;
}

inline bool isQwordReg(RegisterX64 reg)
{
    return isGeneral(reg) && reg.size == SizeX64::qword;
}

// An address the ModRM and SIB bytes can express: a qword base (or rip, or none) and a qword index
// other than rsp scaled by 1, 2, 4 or 8.
inline bool isAddress(OperandX64 op)
{
    if (op.cat != CategoryX64::mem)
        return false;

    if (op.index == noreg)
    {
        if (op.scale != 1)
            return false;
    }
    else if (!isQwordReg(op.index) || op.index == rsp || (op.scale != 1 && op.scale != 2 && op.scale != 4 && op.scale != 8))
    {
        return false;
    }

    if (op.base == rip)
        return op.index == noreg;

    return op.base == noreg || isQwordReg(op.base);
}

inline bool isGeneralRegMem(OperandX64 op)
{
    return isGeneralReg(op) || isAddress(op);
}

inline SizeX64 sizeOf(OperandX64 op)
{
    return isReg(op) ? op.base.size : op.memSize;
}

// A register of the size, or memory
inline bool isRegMemOfSize(OperandX64 op, SizeX64 size)
{
    return isGeneralReg(op, size) || isAddress(op);
}

inline bool fitsSigned8(int64_t value)
{
    return value >= -128 && value <= 127;
}

// An immediate field of the operand size takes its value read as signed or as unsigned.
inline bool fitsField(int64_t value, SizeX64 size)
{
    switch (size)
    {
    case SizeX64::byte:
        return value >= -128 && value <= 255;
    case SizeX64::word:
        return value >= -32768 && value <= 65535;
    default:
        return true;
    }
}

inline int immediateSize(SizeX64 size)
{
    switch (size)
    {
    case SizeX64::byte:
        return 1;
    case SizeX64::word:
        return 2;
    default:
        return 4;
    }
}

inline uint8_t low3(RegisterX64 reg)
{
    return reg.index & 7;
}

inline uint8_t high(RegisterX64 reg)
{
    return (reg.index >> 3) & 1;
}

// spl, bpl, sil, dil and r8b-r15b exist only with a REX prefix.
inline bool forcesRex(RegisterX64 reg)
{
    return reg.size == SizeX64::byte && reg.index >= 4;
}

inline uint8_t scaleBits(uint8_t scale)
{
    return scale == 8 ? 3 : scale == 4 ? 2 : scale == 2 ? 1 : 0;
}

inline bool isVector(RegisterX64 reg)
{
    return (reg.size == SizeX64::xmmword || reg.size == SizeX64::ymmword) && reg.index < 16;
}

inline bool isVectorReg(OperandX64 op)
{
    return isReg(op) && isVector(op.base);
}

} // namespace X64
} // namespace CodeGen
} // namespace Vorn
