// Every encoder with random operands over its forms, into one buffer: objdump must read each
// instruction as the line the listing wrote for it, and the instructions must cover the code.
#include "../x64-disassembly/DisassemblyX64.h"

#include "Vorn/AssemblyBuilderX64.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>

using namespace Vorn::CodeGen;
using namespace Vorn::CodeGen::X64;

namespace
{

// The order matters, since size() skips bytes by drawing from index 1 upwards, so byte has to stay
// first.
constexpr SizeX64 kGeneralSizes[] = {SizeX64::byte, SizeX64::word, SizeX64::dword, SizeX64::qword};

// 32 bytes is also the upper bound of the lengths drawn for bytes(), so a shorter array would be
// read past its end.
const uint8_t kBlock[32] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};

// The source of operands for the emitters. Its choices come from one generator, so a seed replays
// a run, though only under the same compiler and standard library: the distribution's algorithm
// and the order in which call arguments are evaluated are left to them. It holds the builder
// because a memory operand may be a constant, and drawing one places data in the builder even
// before an instruction uses it.
class RandomOperands
{
public:
    // Keeps a reference, so the builder must outlive this object.
    RandomOperands(AssemblyBuilderX64& build, uint32_t seed)
        : build(build)
        , rng(seed)
    {
    }

    // Both ends are inclusive, and low must not exceed high.
    int in(int low, int high)
    {
        return std::uniform_int_distribution<int>(low, high)(rng);
    }

    bool coin()
    {
        return in(0, 1) == 1;
    }

    // Index 0 to 15 reaches the eight registers that need a REX or VEX extension bit as well as
    // the low eight. rsp can come up too, which is why index() filters the result.
    RegisterX64 reg(SizeX64 size)
    {
        RegisterX64 reg{size, 0};
        reg.index = uint8_t(in(0, 15));
        return reg;
    }

    // Pass false for instructions without a byte form, such as cmov, lea or the two-operand imul.
    SizeX64 size(bool withByte = true)
    {
        return kGeneralSizes[in(withByte ? 0 : 1, 3)];
    }

    // Each encoding corner (rsp and r12 need a SIB, rbp and r13 a displacement) comes up often.
    RegisterX64 base()
    {
        // Half the draws go to the four corners and the rest to all sixteen registers, so each
        // corner has a chance of 1/8 + 1/32, or 5 in 32, against 1 in 32 for the others.
        static const RegisterX64 corners[] = {rsp, r12, rbp, r13};
        return coin() ? corners[in(0, 3)] : reg(SizeX64::qword);
    }

    // rsp can't be an index: its number in the SIB index field means that there is none. r12
    // shares the low three bits but differs in the REX extension bit, so it stays. rcx stands in
    // for rsp and is thus drawn twice as often as the others.
    RegisterX64 index()
    {
        RegisterX64 index = reg(SizeX64::qword);
        return index == rsp ? rcx : index;
    }

    // Three classes with equal chances: none, one that fits a signed byte, and one over nearly the
    // whole 32-bit range. A single wide draw would almost never give the short form. The lower
    // bound leaves out -0x80000000, so the magnitude of each value fits an int32_t.
    int32_t disp()
    {
        switch (in(0, 2))
        {
        case 0:
            return 0;
        case 1:
            return in(-128, 127);
        default:
            return in(-0x7FFFFFFF, 0x7FFFFFFF);
        }
    }

    // Yields 1, 2, 4 or 8, the factors that the two scale bits of a SIB can hold.
    uint8_t scale()
    {
        return uint8_t(1 << in(0, 3));
    }

    // Picks among the shapes of an address. The last shape has no displacement at all, which
    // matters for rbp and r13, whose encoding needs a zero byte there anyway.
    OperandX64 address(SizeX64 size)
    {
        // Gives the drawn size the same bracket syntax as dword[...] or qword[...], so that one
        // switch serves all sizes.
        SizeWordX64 word{size};
        switch (in(0, 4))
        {
        case 0:
            return word[base() + disp()];
        case 1:
            return word[index() * scale() + disp()];
        case 2:
            return word[base() + index() * scale() + disp()];
        case 3:
            // No register takes part; the displacement alone is the address.
            return word[noreg + disp()];
        default:
            return word[base()];
        }
    }

    // An address, or a constant of the data area
    OperandX64 memory(SizeX64 size)
    {
        // Four draws in five are plain addresses. The rest put a constant into the data area and
        // refer to it from the code.
        if (in(0, 4) != 0)
            return address(size);

        // A typed constant is used where one matches the operand's size. The narrow value ranges
        // make repeats likely over a run, so equal constants are asked for again as well as new
        // ones.
        switch (size)
        {
        case SizeX64::dword:
            // Quarters from -25 to 25 are exact in a float, so no rounding enters the constant.
            return coin() ? build.i32(int32_t(rng())) : build.f32(float(in(-100, 100)) / 4);
        case SizeX64::qword:
            // A 32-bit draw shifted by at most 32 stays within 64 bits: a shift of 0 fills the low
            // half, one of 32 the high half, and those between straddle both.
            return coin() ? build.i64(int64_t(uint64_t(rng()) << in(0, 32))) : build.f64(in(-100, 100) / 8.0);
        case SizeX64::xmmword:
            // A third each: the first draw takes one in three, and the coin halves the remaining
            // two thirds.
            return in(0, 2) == 0 ? build.u32x4(rng(), rng(), rng(), rng())
                : coin()         ? build.f32x4(1.0f, 2.0f, 3.0f, float(in(0, 9)))
                                 : build.f64x2(0.5, in(0, 9));
        default:
        {
            // Byte, word and ymmword operands end here. The alignment runs from 1 to 32 in powers
            // of two. The length is independent of the operand's size, since the test decodes the
            // code and doesn't execute it.
            OperandX64 block = build.bytes(kBlock, size_t(in(1, 32)), size_t(1) << in(0, 5));
            // bytes() gives an operand without a size, which would be listed without a "ptr"
            // prefix, so the wanted size is set by hand.
            block.memSize = size;
            return block;
        }
        }
    }

    OperandX64 regOrMemory(SizeX64 size)
    {
        return coin() ? OperandX64(reg(size)) : memory(size);
    }

    // An immediate of each width the operand size takes
    int32_t imm(SizeX64 size)
    {
        // The ranges span the signed and the unsigned reading of a width: a byte may be written as
        // -1 or as 255.
        switch (size)
        {
        case SizeX64::byte:
            return in(-128, 255);
        case SizeX64::word:
            return coin() ? in(-128, 127) : in(-32768, 65535);
        default:
            // Small values get their own case because instructions such as add have a shorter
            // encoding for an immediate that fits a signed byte. A uniform 32-bit draw would land
            // there once in about 16 million times.
            switch (in(0, 2))
            {
            case 0:
                return in(-128, 127);
            case 1:
                return in(-32768, 65535);
            default:
                return int32_t(rng());
            }
        }
    }

    // Relies on the enumerators running from zero without gaps and on Count standing after the
    // last.
    ConditionX64 cond()
    {
        return ConditionX64(in(0, int(ConditionX64::Count) - 1));
    }

    RegisterX64 vector(SizeX64 size)
    {
        return reg(size);
    }

    SizeX64 vectorSize()
    {
        return coin() ? SizeX64::xmmword : SizeX64::ymmword;
    }

    // The builder that constants are placed in; it has to be the one the emitters are called with,
    // or a constant's operand would refer to another buffer.
    AssemblyBuilderX64& build;
    // Emitters also read it directly when they want raw 32-bit words, as mov64 does.
    std::mt19937 rng;
};

using Emit = std::function<void(AssemblyBuilderX64&, RandomOperands&)>;
using Binary = void (AssemblyBuilderX64::*)(OperandX64, OperandX64);
using Unary = void (AssemblyBuilderX64::*)(OperandX64);
using Extend = void (AssemblyBuilderX64::*)(RegisterX64, OperandX64);
using Three = void (AssemblyBuilderX64::*)(OperandX64, OperandX64, OperandX64);
using Two = void (AssemblyBuilderX64::*)(OperandX64, OperandX64);

// The operands objdump sizes a vector memory operand by: the whole register, or one element.
enum class VectorKind
{
    Packed,
    Double,
    Single,
};

// Scalar kinds ignore the register's width: vaddsd works on xmm registers but reads 8 bytes, so
// its memory operand is a qword, while vaddps on ymm reads a full ymmword.
SizeX64 memorySize(VectorKind kind, SizeX64 vectorSize)
{
    return kind == VectorKind::Packed ? vectorSize : kind == VectorKind::Double ? SizeX64::qword : SizeX64::dword;
}

// Call it once per instruction and reuse the result, since a packed kind draws anew each time and
// the operands must agree in width. Scalar instructions stay on xmm.
SizeX64 registerSize(VectorKind kind, RandomOperands& r)
{
    return kind == VectorKind::Packed ? r.vectorSize() : SizeX64::xmmword;
}

// Appends closures that each emit one random form when called. The run picks list entries evenly,
// so an operation with its own entry comes up more often than those sharing one. The label
// emitters capture the vector by reference: it must outlive the list.
void addGeneralPurpose(std::vector<Emit>& list, std::vector<Label>& labels)
{
    for (Binary op : {&AssemblyBuilderX64::add, &AssemblyBuilderX64::sub, &AssemblyBuilderX64::cmp, &AssemblyBuilderX64::and_,
             &AssemblyBuilderX64::or_, &AssemblyBuilderX64::xor_, &AssemblyBuilderX64::test})
        list.push_back([op](AssemblyBuilderX64& a, RandomOperands& r) {
            // Drawn once, because both operands of these instructions have the same size.
            SizeX64 size = r.size();
            // The forms are split so that two memory operands never meet, which x64 can't encode
            // for them.
            switch (r.in(0, 2))
            {
            case 0:
                return (a.*op)(r.regOrMemory(size), r.imm(size));
            case 1:
                return (a.*op)(r.reg(size), r.regOrMemory(size));
            default:
                return (a.*op)(r.memory(size), r.reg(size));
            }
        });

    for (Binary op : {&AssemblyBuilderX64::sal, &AssemblyBuilderX64::shl, &AssemblyBuilderX64::shr, &AssemblyBuilderX64::sar,
             &AssemblyBuilderX64::rol, &AssemblyBuilderX64::ror})
        list.push_back([op](AssemblyBuilderX64& a, RandomOperands& r) {
            SizeX64 size = r.size();
            // A count of 1, a count in cl and any other immediate have separate opcodes, so each
            // gets a third of the draws. The immediate covers the whole byte, beyond what the
            // processor would use after masking.
            OperandX64 count = r.in(0, 2) == 0 ? OperandX64(cl) : OperandX64(r.coin() ? 1 : r.in(0, 255));
            (a.*op)(r.regOrMemory(size), count);
        });

    list.push_back([](AssemblyBuilderX64& a, RandomOperands& r) {
        SizeX64 size = r.size();
        // Register and memory targets of an immediate are separate cases because they use
        // different opcodes: the register form carries the register's number in the opcode byte.
        switch (r.in(0, 3))
        {
        case 0:
            return a.mov(r.reg(size), r.imm(size));
        case 1:
            return a.mov(r.memory(size), r.imm(size));
        case 2:
            return a.mov(r.reg(size), r.regOrMemory(size));
        default:
            return a.mov(r.memory(size), r.reg(size));
        }
    });
    // Above 32 bits, or a value the listing's eight hexadecimal digits can't take for sign-extended
    list.push_back([](AssemblyBuilderX64& a, RandomOperands& r) {
        // The mask clears bit 31 of the short values. Without it, 0xFFFFFFFF would be listed with
        // the same digits as -1 and couldn't be told from it.
        int64_t value = r.coin() ? int64_t(uint64_t(r.rng()) << 32 | r.rng()) : int64_t(r.rng() & 0x7FFFFFFF);
        a.mov64(r.reg(SizeX64::qword), value);
    });

    for (Extend op : {&AssemblyBuilderX64::movsx, &AssemblyBuilderX64::movzx})
        list.push_back([op](AssemblyBuilderX64& a, RandomOperands& r) {
            // The source size is independent of the target's, so a word extended to a word can
            // occur; that form is encodable too.
            SizeX64 from = r.coin() ? SizeX64::byte : SizeX64::word;
            (a.*op)(r.reg(r.size(false)), r.regOrMemory(from));
        });

    // imul is overloaded by operand count, so the cast is needed to select the form with one
    // operand.
    for (Unary op : {&AssemblyBuilderX64::div, &AssemblyBuilderX64::idiv, &AssemblyBuilderX64::mul, static_cast<Unary>(&AssemblyBuilderX64::imul),
             &AssemblyBuilderX64::neg, &AssemblyBuilderX64::not_, &AssemblyBuilderX64::dec, &AssemblyBuilderX64::inc})
        list.push_back([op](AssemblyBuilderX64& a, RandomOperands& r) { (a.*op)(r.regOrMemory(r.size())); });

    // The forms with two and three operands have no byte version. A qword multiply still carries
    // at most a 32-bit immediate, hence the dword range for it.
    list.push_back([](AssemblyBuilderX64& a, RandomOperands& r) {
        SizeX64 size = r.size(false);
        if (r.coin())
            a.imul(r.reg(size), r.regOrMemory(size));
        else
            a.imul(r.reg(size), r.regOrMemory(size), r.imm(size == SizeX64::word ? SizeX64::word : SizeX64::dword));
    });
    list.push_back([](AssemblyBuilderX64& a, RandomOperands& r) {
        SizeX64 size = r.size(false);
        // lea computes an address without reading memory, so the operand's size affects only the
        // listing. It is therefore drawn with and without one, and independently of the target
        // register.
        OperandX64 target = r.coin() ? r.address(r.coin() ? SizeX64::none : SizeX64::qword) : a.bytes(kBlock, size_t(r.in(1, 32)));
        a.lea(r.reg(size), target);
    });
    // Only qwords: 64-bit mode has no 32-bit push or pop.
    list.push_back([](AssemblyBuilderX64& a, RandomOperands& r) {
        if (r.coin())
            a.push(r.reg(SizeX64::qword));
        else
            a.pop(r.reg(SizeX64::qword));
    });
    // setcc writes exactly one byte, while cmov has no byte form.
    list.push_back([](AssemblyBuilderX64& a, RandomOperands& r) {
        if (r.coin())
            a.setcc(r.cond(), r.regOrMemory(SizeX64::byte));
        else
        {
            SizeX64 size = r.size(false);
            a.cmov(r.cond(), r.reg(size), r.regOrMemory(size));
        }
    });
    list.push_back([](AssemblyBuilderX64& a, RandomOperands& r) {
        SizeX64 size = r.size(false);
        switch (r.in(0, 2))
        {
        case 0:
            return a.bsr(r.reg(size), r.regOrMemory(size));
        case 1:
            return a.bsf(r.reg(size), r.regOrMemory(size));
        default:
            // The size drawn above isn't used here, as it may be word, for which bswap has no
            // defined result.
            return a.bswap(r.reg(r.coin() ? SizeX64::dword : SizeX64::qword));
        }
    });
    // These share one entry so that forms with few variations take a small part of the run.
    list.push_back([](AssemblyBuilderX64& a, RandomOperands& r) {
        switch (r.in(0, 7))
        {
        case 0:
            return a.ret();
        case 1:
            return a.int3();
        case 2:
            return a.ud2();
        case 3:
            return a.cqo();
        case 4:
            return a.cdq();
        case 5:
            return a.jmp(r.regOrMemory(SizeX64::qword));
        case 6:
            return a.call(r.regOrMemory(SizeX64::qword));
        default:
            // Zero emits nothing, and long requests are split: 20 bytes become nops of 9, 9 and 2.
            return a.nop(uint32_t(r.in(0, 20)));
        }
    });
    list.push_back([](AssemblyBuilderX64& a, RandomOperands& r) {
        static const AlignmentDataX64 fillers[] = {AlignmentDataX64::Nop, AlignmentDataX64::Int3, AlignmentDataX64::Ud2};
        // Boundaries from 1 to 64. With 1 there is never anything to pad, which covers the empty
        // case.
        a.align(1u << r.in(0, 6), fillers[r.in(0, 2)]);
    });

    // Branches to labels bound before or after them
    list.push_back([&labels](AssemblyBuilderX64& a, RandomOperands& r) {
        // The vector grows during the run, so its size is read at each call. The reference must
        // not be kept, since a later push_back may move the labels.
        Label& label = labels[size_t(r.in(0, int(labels.size()) - 1))];
        switch (r.in(0, 3))
        {
        case 0:
            return a.jcc(r.cond(), label);
        case 1:
            return a.jmp(label);
        case 2:
            return a.call(label);
        default:
            return a.lea(r.reg(r.coin() ? SizeX64::qword : SizeX64::dword), label);
        }
    });
    list.push_back([&labels](AssemblyBuilderX64& a, RandomOperands& r) {
        Label& label = labels[size_t(r.in(0, int(labels.size()) - 1))];
        // A location of ~0u marks a label not yet bound, and a label is bound only once. If the
        // drawn one is already placed, a new label is bound here and joins the vector, so backward
        // targets keep increasing. The old reference isn't touched after the push_back.
        if (label.location == ~0u)
            a.setLabel(label);
        else
            labels.push_back(a.setLabel());
    });
}

// Tables pair each operation with the kind that fixes its register and memory widths, so one
// closure per table row covers it. Instructions with unusual operands get their own closures.
void addAvx(std::vector<Emit>& list)
{
    struct ThreeCase
    {
        Three op;
        VectorKind kind;
    };
    // The kind describes the source in memory, not the result: vcvtss2sd produces a double but is
    // Single because it reads a float.
    const ThreeCase threes[] = {{&AssemblyBuilderX64::vaddpd, VectorKind::Packed}, {&AssemblyBuilderX64::vaddps, VectorKind::Packed},
        {&AssemblyBuilderX64::vaddsd, VectorKind::Double}, {&AssemblyBuilderX64::vaddss, VectorKind::Single},
        {&AssemblyBuilderX64::vsubsd, VectorKind::Double}, {&AssemblyBuilderX64::vsubss, VectorKind::Single},
        {&AssemblyBuilderX64::vsubps, VectorKind::Packed}, {&AssemblyBuilderX64::vmulsd, VectorKind::Double},
        {&AssemblyBuilderX64::vmulss, VectorKind::Single}, {&AssemblyBuilderX64::vmulps, VectorKind::Packed},
        {&AssemblyBuilderX64::vdivsd, VectorKind::Double}, {&AssemblyBuilderX64::vdivss, VectorKind::Single},
        {&AssemblyBuilderX64::vdivps, VectorKind::Packed}, {&AssemblyBuilderX64::vandps, VectorKind::Packed},
        {&AssemblyBuilderX64::vandpd, VectorKind::Packed}, {&AssemblyBuilderX64::vandnpd, VectorKind::Packed},
        {&AssemblyBuilderX64::vorps, VectorKind::Packed}, {&AssemblyBuilderX64::vorpd, VectorKind::Packed},
        {&AssemblyBuilderX64::vxorps, VectorKind::Packed}, {&AssemblyBuilderX64::vxorpd, VectorKind::Packed},
        {&AssemblyBuilderX64::vmaxps, VectorKind::Packed}, {&AssemblyBuilderX64::vmaxsd, VectorKind::Double},
        {&AssemblyBuilderX64::vmaxss, VectorKind::Single}, {&AssemblyBuilderX64::vminps, VectorKind::Packed},
        {&AssemblyBuilderX64::vminsd, VectorKind::Double}, {&AssemblyBuilderX64::vminss, VectorKind::Single},
        {&AssemblyBuilderX64::vsqrtsd, VectorKind::Double}, {&AssemblyBuilderX64::vsqrtss, VectorKind::Single},
        {&AssemblyBuilderX64::vcvtss2sd, VectorKind::Single}, {&AssemblyBuilderX64::vfmadd213ps, VectorKind::Packed},
        {&AssemblyBuilderX64::vfmadd213pd, VectorKind::Packed}, {&AssemblyBuilderX64::vcmpeqsd, VectorKind::Double},
        {&AssemblyBuilderX64::vcmpltsd, VectorKind::Double}, {&AssemblyBuilderX64::vcmpltss, VectorKind::Single},
        {&AssemblyBuilderX64::vcmpeqps, VectorKind::Packed}};
    // Rows are copied into the closures, since the table is gone once this function returns while
    // the list lives on.
    for (ThreeCase c : threes)
        list.push_back([c](AssemblyBuilderX64& a, RandomOperands& r) {
            SizeX64 size = registerSize(c.kind, r);
            // Only the last source can be memory; the other two operands are encoded as register
            // numbers.
            OperandX64 src2 = r.coin() ? OperandX64(r.vector(size)) : r.memory(memorySize(c.kind, size));
            (a.*c.op)(r.vector(size), r.vector(size), src2);
        });

    struct TwoCase
    {
        Two op;
        VectorKind kind;
    };
    const TwoCase twos[] = {{&AssemblyBuilderX64::vsqrtpd, VectorKind::Packed}, {&AssemblyBuilderX64::vsqrtps, VectorKind::Packed},
        {&AssemblyBuilderX64::vucomisd, VectorKind::Double}, {&AssemblyBuilderX64::vucomiss, VectorKind::Single}};
    for (TwoCase c : twos)
        list.push_back([c](AssemblyBuilderX64& a, RandomOperands& r) {
            SizeX64 size = registerSize(c.kind, r);
            (a.*c.op)(r.vector(size), r.coin() ? OperandX64(r.vector(size)) : r.memory(memorySize(c.kind, size)));
        });

    // Loads, stores and register moves
    struct MoveCase
    {
        Two op;
        VectorKind kind;
    };
    // The casts select the two-operand overloads, since vmovsd and vmovss also have a form with
    // three registers.
    const MoveCase moves[] = {{&AssemblyBuilderX64::vmovapd, VectorKind::Packed}, {&AssemblyBuilderX64::vmovaps, VectorKind::Packed},
        {&AssemblyBuilderX64::vmovupd, VectorKind::Packed}, {&AssemblyBuilderX64::vmovups, VectorKind::Packed},
        {static_cast<Two>(&AssemblyBuilderX64::vmovsd), VectorKind::Double}, {static_cast<Two>(&AssemblyBuilderX64::vmovss), VectorKind::Single}};
    for (MoveCase c : moves)
        list.push_back([c](AssemblyBuilderX64& a, RandomOperands& r) {
            SizeX64 size = registerSize(c.kind, r);
            // Scalar moves skip form 0, because between registers they take three operands; the
            // next emitter covers that. Stores use address() rather than memory(), so a vector
            // store never targets a constant.
            int form = r.in(c.kind == VectorKind::Packed ? 0 : 1, 2);
            if (form == 0)
                (a.*c.op)(r.vector(size), r.vector(size));
            else if (form == 1)
                (a.*c.op)(r.vector(size), r.memory(memorySize(c.kind, size)));
            else
                (a.*c.op)(r.address(memorySize(c.kind, size)), r.vector(size));
        });
    // Between registers the scalar moves take the low element from the last operand and the rest
    // from the middle one.
    list.push_back([](AssemblyBuilderX64& a, RandomOperands& r) {
        if (r.coin())
            a.vmovsd(r.vector(SizeX64::xmmword), r.vector(SizeX64::xmmword), r.vector(SizeX64::xmmword));
        else
            a.vmovss(r.vector(SizeX64::xmmword), r.vector(SizeX64::xmmword), r.vector(SizeX64::xmmword));
    });
    list.push_back([](AssemblyBuilderX64& a, RandomOperands& r) {
        switch (r.in(0, 2))
        {
        case 0:
            return a.vmovq(r.reg(SizeX64::qword), r.vector(SizeX64::xmmword));
        case 1:
            return a.vmovq(r.vector(SizeX64::xmmword), r.reg(SizeX64::qword));
        default:
            return a.vmovq(r.vector(SizeX64::xmmword), r.memory(SizeX64::qword));
        }
    });

    // Conversions: W follows the integer (or double) operand's size
    list.push_back([](AssemblyBuilderX64& a, RandomOperands& r) {
        SizeX64 size = r.coin() ? SizeX64::dword : SizeX64::qword;
        // Drawn before the switch, so the cases that don't use it may leave a constant in the data
        // area that no instruction reads.
        OperandX64 integer = r.regOrMemory(size);
        RegisterX64 dst = r.vector(SizeX64::xmmword);
        switch (r.in(0, 3))
        {
        case 0:
            return a.vcvtsi2sd(dst, r.vector(SizeX64::xmmword), integer);
        case 1:
            return a.vcvtsi2ss(dst, r.vector(SizeX64::xmmword), integer);
        case 2:
            // size belongs to the integer result here; the source is a double, so its memory
            // operand stays a qword for a dword result too.
            return a.vcvttsd2si(r.reg(size), r.coin() ? OperandX64(r.vector(SizeX64::xmmword)) : r.memory(SizeX64::qword));
        default:
            return a.vcvtsd2ss(dst, r.vector(SizeX64::xmmword), r.coin() ? OperandX64(r.vector(SizeX64::xmmword)) : r.memory(SizeX64::qword));
        }
    });

    // Immediate forms
    list.push_back([](AssemblyBuilderX64& a, RandomOperands& r) {
        // Relies on the modes having the values 0 to 3, which fill the two-bit rounding field.
        RoundingModeX64 mode = RoundingModeX64(r.in(0, 3));
        RegisterX64 x = r.vector(SizeX64::xmmword);
        switch (r.in(0, 2))
        {
        case 0:
            return a.vroundsd(x, r.vector(SizeX64::xmmword), r.coin() ? OperandX64(r.vector(SizeX64::xmmword)) : r.memory(SizeX64::qword), mode);
        case 1:
            return a.vroundss(x, r.vector(SizeX64::xmmword), r.coin() ? OperandX64(r.vector(SizeX64::xmmword)) : r.memory(SizeX64::dword), mode);
        default:
        {
            // Only the packed form has a ymm version, so the width is drawn in this case alone.
            SizeX64 size = r.vectorSize();
            return a.vroundps(r.vector(size), r.coin() ? OperandX64(r.vector(size)) : r.memory(size), mode);
        }
        }
    });
    list.push_back([](AssemblyBuilderX64& a, RandomOperands& r) {
        SizeX64 size = r.vectorSize();
        OperandX64 src2 = r.coin() ? OperandX64(r.vector(size)) : r.memory(size);
        switch (r.in(0, 3))
        {
        case 0:
            // The mask register goes into the top four bits of a trailing byte. With a constant as
            // src2, the displacement has to count that byte, as it does for the immediates below.
            return a.vblendvps(r.vector(size), r.vector(size), src2, r.vector(size));
        case 1:
            return a.vblendvpd(r.vector(size), r.vector(size), src2, r.vector(size));
        case 2:
            return a.vpshufps(r.vector(size), r.vector(size), src2, uint8_t(r.in(0, 255)));
        default:
            return a.vdpps(r.vector(size), r.vector(size), src2, uint8_t(r.in(0, 255)));
        }
    });
    // An xmm register holds four dwords, hence lanes 0 to 3.
    list.push_back([](AssemblyBuilderX64& a, RandomOperands& r) {
        if (r.coin())
            a.vpinsrd(r.vector(SizeX64::xmmword), r.vector(SizeX64::xmmword), r.regOrMemory(SizeX64::dword), uint8_t(r.in(0, 3)));
        else
            a.vpextrd(r.reg(SizeX64::dword), r.vector(SizeX64::xmmword), uint8_t(r.in(0, 3)));
    });
}

TEST(AssemblyBuilderX64Disassembly, ObjdumpReadsEachInstructionAsItsListingLine)
{
    if (!Vorn::Test::hasTool("objdump"))
        GTEST_SKIP() << "objdump is not installed (it comes with binutils, beside g++)";

    for (uint32_t seed : {1u, 2u, 3u})
    {
        SCOPED_TRACE(seed);

        AssemblyBuilderX64 build(nullptr, true);
        RandomOperands random(build, seed);

        // All start unbound. Declared before the list, whose closures refer to this vector.
        std::vector<Label> labels(16);
        std::vector<Emit> list;
        addGeneralPurpose(list, labels);
        addAvx(list);

        // Each emitter many times over, in random order; every label is bound by the end.
        for (int i = 0; i < 4000; i++)
            list[size_t(random.in(0, int(list.size()) - 1))](build, random);
        // Jumps to a label that was never placed would otherwise have no target. The leftovers all
        // land at the end of the code.
        for (Label& label : labels)
            if (label.location == ~0u)
                build.setLabel(label);

        // Must follow the last emission and precede any reading of the code, the data or the text.
        ASSERT_TRUE(build.finalize());

        std::optional<std::vector<Vorn::Test::DecodedInstructionX64>> decoded = Vorn::Test::disassembleX64(build.data, build.code);
        ASSERT_TRUE(decoded.has_value());

        // The data size tells the comparison where the code begins, as constants lie before the
        // first instruction.
        std::vector<std::string> mismatches = Vorn::Test::compareWithDisassemblyX64(build.text, *decoded, build.data.size(), build.code.size());
        // One wrong encoding can fail hundreds of times in a run, so only the first 20 are
        // printed; the check below still reports the full count.
        for (size_t i = 0; i < mismatches.size() && i < 20; i++)
            ADD_FAILURE() << mismatches[i];
        EXPECT_EQ(mismatches.size(), 0u);
    }
}

} // namespace
