// The x64 assembler: instructions into a growable byte buffer, a constant area placed right before
// the code and addressed relative to it, branch labels patched once their targets are known, and
// an optional listing.
#pragma once

#include "Vorn/AssemblerCore.h"
#include "Vorn/ConditionX64.h"
#include "Vorn/DenseHash.h"
#include "Vorn/OperandX64.h"
#include "Vorn/RegisterX64.h"
#include "Vorn/StringUtils.h"

#include <stddef.h>
#include <stdint.h>

#include <initializer_list>
#include <string>
#include <vector>

namespace Vorn
{
namespace CodeGen
{
namespace X64
{

struct BinaryFormX64;
struct AvxFormX64;

// Calling convention of the generated code
enum class ABIX64
{
    Windows,
    SystemV,
};

// Filler of align
enum class AlignmentDataX64
{
    Nop,
    Int3,
    Ud2,
};

enum class RoundingModeX64
{
    RoundToNearestEven,
    RoundToNegativeInfinity,
    RoundToPositiveInfinity,
    RoundToZero,
};

class AssemblyBuilderX64 : public AssemblerCore<uint8_t>
{
public:
    AssemblyBuilderX64(LogBuilder* log, bool wantText, ABIX64 abiKind, unsigned featureBits = 0);
    AssemblyBuilderX64(LogBuilder* log, bool wantText, unsigned featureBits = 0);
    ~AssemblyBuilderX64();

    AssemblyBuilderX64(const AssemblyBuilderX64&) = delete;
    AssemblyBuilderX64& operator=(const AssemblyBuilderX64&) = delete;

    // Binary group: r/m with an immediate, a register with r/m, memory with a register
    void add(OperandX64 lhs, OperandX64 rhs);
    void sub(OperandX64 lhs, OperandX64 rhs);
    void cmp(OperandX64 lhs, OperandX64 rhs);
    void and_(OperandX64 lhs, OperandX64 rhs);
    void or_(OperandX64 lhs, OperandX64 rhs);
    void xor_(OperandX64 lhs, OperandX64 rhs);
    void test(OperandX64 lhs, OperandX64 rhs);

    // By an immediate count or by cl
    void sal(OperandX64 lhs, OperandX64 rhs);
    void shl(OperandX64 lhs, OperandX64 rhs);
    void shr(OperandX64 lhs, OperandX64 rhs);
    void sar(OperandX64 lhs, OperandX64 rhs);
    void rol(OperandX64 lhs, OperandX64 rhs);
    void ror(OperandX64 lhs, OperandX64 rhs);

    // A qword register takes the immediate sign-extended to 64 bits
    void mov(OperandX64 lhs, OperandX64 rhs);
    void mov64(RegisterX64 lhs, int64_t imm);
    // From a byte or word source
    void movsx(RegisterX64 lhs, OperandX64 rhs);
    void movzx(RegisterX64 lhs, OperandX64 rhs);

    void div(OperandX64 op);
    void idiv(OperandX64 op);
    void mul(OperandX64 op);
    void imul(OperandX64 op);
    void neg(OperandX64 op);
    void not_(OperandX64 op);
    void dec(OperandX64 op);
    void inc(OperandX64 op);

    void imul(OperandX64 lhs, OperandX64 rhs);
    // dst = lhs * rhs
    void imul(OperandX64 dst, OperandX64 lhs, int32_t rhs);

    void lea(OperandX64 lhs, OperandX64 rhs);
    void lea(RegisterX64 lhs, Label& label);

    void push(OperandX64 op);
    void pop(OperandX64 op);
    void ret();

    void setcc(ConditionX64 cond, OperandX64 op);
    void cmov(ConditionX64 cond, RegisterX64 lhs, OperandX64 rhs);

    // Every branch to a label takes a 32-bit displacement.
    void jcc(ConditionX64 cond, Label& label);
    void jmp(Label& label);
    void jmp(OperandX64 op);
    void call(Label& label);
    void call(OperandX64 op);

    void int3();
    // Not counted as an instruction
    void ud2();

    void cqo();
    void cdq();

    void bsr(RegisterX64 dst, OperandX64 src);
    void bsf(RegisterX64 dst, OperandX64 src);
    void bswap(RegisterX64 dst);

    // One no-op instruction per 9 bytes and one for the rest
    void nop(uint32_t length = 1);
    // Pads up to a multiple of alignment, a power of two
    void align(uint32_t alignment, AlignmentDataX64 filler = AlignmentDataX64::Nop);

    // AVX, always with the three-byte VEX prefix; a ymm destination (or stored source) sets L.
    void vaddpd(OperandX64 dst, OperandX64 src1, OperandX64 src2);
    void vaddps(OperandX64 dst, OperandX64 src1, OperandX64 src2);
    void vaddsd(OperandX64 dst, OperandX64 src1, OperandX64 src2);
    void vaddss(OperandX64 dst, OperandX64 src1, OperandX64 src2);

    void vsubsd(OperandX64 dst, OperandX64 src1, OperandX64 src2);
    void vsubss(OperandX64 dst, OperandX64 src1, OperandX64 src2);
    void vsubps(OperandX64 dst, OperandX64 src1, OperandX64 src2);
    void vmulsd(OperandX64 dst, OperandX64 src1, OperandX64 src2);
    void vmulss(OperandX64 dst, OperandX64 src1, OperandX64 src2);
    void vmulps(OperandX64 dst, OperandX64 src1, OperandX64 src2);
    void vdivsd(OperandX64 dst, OperandX64 src1, OperandX64 src2);
    void vdivss(OperandX64 dst, OperandX64 src1, OperandX64 src2);
    void vdivps(OperandX64 dst, OperandX64 src1, OperandX64 src2);

    void vandps(OperandX64 dst, OperandX64 src1, OperandX64 src2);
    void vandpd(OperandX64 dst, OperandX64 src1, OperandX64 src2);
    void vandnpd(OperandX64 dst, OperandX64 src1, OperandX64 src2);
    void vorps(OperandX64 dst, OperandX64 src1, OperandX64 src2);
    void vorpd(OperandX64 dst, OperandX64 src1, OperandX64 src2);
    void vxorps(OperandX64 dst, OperandX64 src1, OperandX64 src2);
    void vxorpd(OperandX64 dst, OperandX64 src1, OperandX64 src2);

    void vmaxps(OperandX64 dst, OperandX64 src1, OperandX64 src2);
    void vmaxsd(OperandX64 dst, OperandX64 src1, OperandX64 src2);
    void vmaxss(OperandX64 dst, OperandX64 src1, OperandX64 src2);
    void vminps(OperandX64 dst, OperandX64 src1, OperandX64 src2);
    void vminsd(OperandX64 dst, OperandX64 src1, OperandX64 src2);
    void vminss(OperandX64 dst, OperandX64 src1, OperandX64 src2);

    void vsqrtsd(OperandX64 dst, OperandX64 src1, OperandX64 src2);
    void vsqrtss(OperandX64 dst, OperandX64 src1, OperandX64 src2);
    void vsqrtpd(OperandX64 dst, OperandX64 src);
    void vsqrtps(OperandX64 dst, OperandX64 src);

    void vucomisd(OperandX64 src1, OperandX64 src2);
    void vucomiss(OperandX64 src1, OperandX64 src2);

    void vcvttsd2si(OperandX64 dst, OperandX64 src);
    void vcvtsi2sd(OperandX64 dst, OperandX64 src1, OperandX64 src2);
    void vcvtsi2ss(OperandX64 dst, OperandX64 src1, OperandX64 src2);
    void vcvtsd2ss(OperandX64 dst, OperandX64 src1, OperandX64 src2);
    void vcvtss2sd(OperandX64 dst, OperandX64 src1, OperandX64 src2);

    void vmovsd(OperandX64 dst, OperandX64 src);
    void vmovsd(OperandX64 dst, OperandX64 src1, OperandX64 src2);
    void vmovss(OperandX64 dst, OperandX64 src);
    void vmovss(OperandX64 dst, OperandX64 src1, OperandX64 src2);
    void vmovapd(OperandX64 dst, OperandX64 src);
    void vmovaps(OperandX64 dst, OperandX64 src);
    void vmovupd(OperandX64 dst, OperandX64 src);
    void vmovups(OperandX64 dst, OperandX64 src);
    // Between a vector register and a qword general register (or memory, into the vector)
    void vmovq(OperandX64 dst, OperandX64 src);

    void vfmadd213ps(OperandX64 dst, OperandX64 src1, OperandX64 src2);
    void vfmadd213pd(OperandX64 dst, OperandX64 src1, OperandX64 src2);

    void vroundsd(OperandX64 dst, OperandX64 src1, OperandX64 src2, RoundingModeX64 roundingMode);
    void vroundss(OperandX64 dst, OperandX64 src1, OperandX64 src2, RoundingModeX64 roundingMode);
    void vroundps(OperandX64 dst, OperandX64 src, RoundingModeX64 roundingMode);

    void vcmpeqsd(OperandX64 dst, OperandX64 src1, OperandX64 src2);
    void vcmpltsd(OperandX64 dst, OperandX64 src1, OperandX64 src2);
    void vcmpltss(OperandX64 dst, OperandX64 src1, OperandX64 src2);
    void vcmpeqps(OperandX64 dst, OperandX64 src1, OperandX64 src2);

    // dst = mask's lanes with the top bit set from src2, the others from src1
    void vblendvps(RegisterX64 dst, RegisterX64 src1, OperandX64 src2, RegisterX64 mask);
    void vblendvpd(RegisterX64 dst, RegisterX64 src1, OperandX64 src2, RegisterX64 mask);
    void vpshufps(RegisterX64 dst, RegisterX64 src1, OperandX64 src2, uint8_t shuffle);
    void vpinsrd(RegisterX64 dst, RegisterX64 src1, OperandX64 src2, uint8_t lane);
    void vdpps(OperandX64 dst, OperandX64 src1, OperandX64 src2, uint8_t mask);
    void vpextrd(RegisterX64 dst, RegisterX64 src, uint8_t lane);

    // Constants in the data area, addressed relative to the code; equal 4- and 8-byte bit patterns
    // share one slot.
    OperandX64 i32(int32_t value);
    OperandX64 i64(int64_t value);
    OperandX64 f32(float value);
    OperandX64 f64(double value);
    OperandX64 u32x4(uint32_t x, uint32_t y, uint32_t z, uint32_t w);
    OperandX64 f32x4(float x, float y, float z, float w);
    OperandX64 f64x2(double x, double y);
    OperandX64 bytes(const void* ptr, size_t size, size_t align = 8);

    // Reserves data space; its offset in data
    using AssemblerCore::allocateData;

    static const char* getSizeName(SizeX64 size);
    static const char* getRegisterName(RegisterX64 reg);

    const ABIX64 abi;

private:
    // General-purpose shapes
    void placeBinary(const char* name, OperandX64 lhs, OperandX64 rhs, const BinaryFormX64& form);
    void placeBinaryRegAndRegMem(OperandX64 reg, OperandX64 rm, uint8_t opcode8, uint16_t opcode);
    void placeShift(const char* name, OperandX64 lhs, OperandX64 rhs, uint8_t opreg);
    void placeUnaryModRegMem(const char* name, OperandX64 op, uint8_t opcode8, uint8_t opcode, uint8_t opreg);
    void placeRegAndRegMem(const char* name, RegisterX64 reg, OperandX64 rm, uint16_t opcode);
    void placeBranch(const char* name, Label& label, uint16_t opcode);
    void placeIndirect(const char* name, OperandX64 op, uint8_t opreg);
    void placeStack(const char* name, OperandX64 op, uint8_t opcode);
    void placeExtend(const char* name, RegisterX64 lhs, OperandX64 rhs, uint16_t code8, uint16_t code16);
    void place0(const char* name, std::initializer_list<uint8_t> bytes);

    // AVX shapes
    void placeAvx(const char* name, OperandX64 dst, OperandX64 src1, OperandX64 src2, const AvxFormX64& form);
    void placeAvx(const char* name, OperandX64 dst, OperandX64 src, const AvxFormX64& form);
    void placeAvxMove(const char* name, OperandX64 dst, OperandX64 src, const AvxFormX64& load, const AvxFormX64& store);
    void placeAvx(const char* name, OperandX64 dst, OperandX64 src1, OperandX64 src2, uint8_t imm8, const AvxFormX64& form);
    void placeAvxConversion(const char* name, OperandX64 dst, OperandX64 src1, OperandX64 src2, const AvxFormX64& form, bool wideSourceSetsW);
    void placeVex(RegisterX64 reg, OperandX64 rm, RegisterX64 src1, bool w, bool l, const AvxFormX64& form, int immSize);

    // Prefix, ModRM, SIB, displacement and immediate bytes
    void placeOperandSize(SizeX64 size);
    void placeRex(bool w, RegisterX64 reg, OperandX64 rm);
    void placeOpcode(uint16_t opcode);
    void placeModRegMem(OperandX64 rm, uint8_t regField, int immSize);
    void placeImm(int64_t imm, int size);
    void placeLabel(Label& label);

    OperandX64 placeConstant(const void* value, size_t size, size_t align, SizeX64 memSize);
    OperandX64 placeConstant32(uint32_t bits, SizeX64 memSize);
    OperandX64 placeConstant64(uint64_t bits, SizeX64 memSize);

    // One listing line per operand shape
    using AssemblerCore::log;
    void log(const char* opcode, std::initializer_list<OperandX64> operands);
    void log(const char* opcode, RegisterX64 reg, Label label);
    void logOperand(std::string& out, OperandX64 op);

    DenseHashMap<uint32_t, int32_t> constCache32;
    DenseHashMap<uint64_t, int32_t> constCache64;
};

} // namespace X64
} // namespace CodeGen
} // namespace Vorn
