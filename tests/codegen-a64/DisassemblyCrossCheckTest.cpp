// Every emitter with random valid operands into one buffer: the aarch64 objdump must read each
// word as the line the listing wrote for it.
#include "../a64-disassembly/DisassemblyA64.h"

#include "Vorn/AssemblyBuilderA64.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>

using namespace Vorn::CodeGen;
using namespace Vorn::CodeGen::A64;

namespace
{

// Draws instructions and operands from one seeded generator, and compares the text written while
// emitting with what objdump makes of the finished words. emitters() returns a list of closures;
// the test calls randomly chosen ones on a single builder, and each closure takes its operands
// from the same RandomOperands, so one seed fixes both the choice and the operands. The branch and
// label closures also share the test's label vector by reference. Labels still unbound after the
// run are bound before finalize(), and only then are listing and disassembly compared index by
// index, which needs exactly one listing line per word.
class RandomOperands
{
public:
    // The same seed repeats a run within one build. Another standard library or compiler may give
    // another stream, because uniform_int_distribution is implementation-defined and the order in
    // which call arguments draw their operands is unspecified.
    explicit RandomOperands(uint32_t seed)
        : rng(seed)
    {
    }

    // Both ends are inclusive and low must not exceed high, so callers that draw an index pass
    // size - 1 and need a non-empty container. The distribution is rebuilt on each call and keeps
    // no state between calls; everything that advances is in rng.
    int in(int low, int high)
    {
        return std::uniform_int_distribution<int>(low, high)(rng);
    }

    bool coin()
    {
        return in(0, 1) == 1;
    }

    // Index 31 is left out: it names the zero register or sp depending on the position.
    RegisterA64 reg(KindA64 kind)
    {
        return make(kind, in(0, 30));
    }

    // For instructions that accept either width with no other operand depending on it, such as cbz
    // and cbnz. Where several operands must agree in width, sized() draws the kind once instead.
    RegisterA64 general()
    {
        return reg(coin() ? KindA64::x : KindA64::w);
    }

    // Includes index 31, which is an ordinary vector register. The load/store and conversion
    // tables also call this with w and x kinds; there the register is in a data position, where 31
    // means the zero register and not sp.
    RegisterA64 fp(KindA64 kind)
    {
        return make(kind, in(0, 31));
    }

    // One draw in eight gives sp, the rest x0 to x30. sp is legal as the base of an address, so
    // this is for address operands and not for data registers.
    RegisterA64 base()
    {
        return in(0, 7) == 0 ? sp : reg(KindA64::x);
    }

    // Casts a plain number, so it relies on the conditions being numbered from 0 with the
    // unconditional one at 14. Passing false stops at 13, for instructions that have no
    // unconditional form.
    ConditionA64 cond(bool withAlways = true)
    {
        return ConditionA64(in(0, withAlways ? 14 : 13));
    }

    // One run of ones, neither empty nor all 32 bits.
    uint32_t mask()
    {
        // A length of at most 31 keeps the shift of 1u defined and rules out the all-ones mask; at
        // least 1 rules out the empty one.
        int length = in(1, 31);
        // The upper bound keeps the run inside the word, so it does not wrap past bit 31. Length 4
        // allows shifts 0 to 28; with shift 8 the result is 0xF00.
        int shift = in(0, 32 - length);
        return ((1u << length) - 1) << shift;
    }

    // ±n/16·2^e with n 16..31 and e -3..4
    double fmovValue()
    {
        // The first factor runs from 1.0 to 1.9375 and the second from 1/8 to 16. Drawing 24 and 5
        // gives 1.5 * 32 / 8 = 6.0, and the extremes are 0.125 and 31.0. All of these are exact in
        // single precision too, so callers may cast to float without leaving the encodable set.
        // Zero cannot come out of this.
        double value = in(16, 31) / 16.0 * (1 << in(0, 7)) / 8.0;
        return coin() ? -value : value;
    }

    // Public because some emitters want a raw 32-bit pattern for an immediate or a data constant
    // instead of a bounded number.
    std::mt19937 rng;

private:
    static RegisterA64 make(KindA64 kind, int index)
    {
        RegisterA64 reg = {kind, 0};
        reg.index = uint8_t(index);
        return reg;
    }
};

using Emit = std::function<void(AssemblyBuilderA64&, RandomOperands&)>;

// A register of the kind, then operands fitting its size.
template<typename F>
Emit sized(F f)
{
    // The width is drawn when the instruction is emitted, not when the list is built, so a single
    // list entry covers both x and w. f is captured by copy, since the closure outlives this call.
    return [f](AssemblyBuilderA64& a, RandomOperands& r) {
        KindA64 kind = r.coin() ? KindA64::x : KindA64::w;
        f(a, r, kind, kind == KindA64::x ? 64 : 32);
    };
}

// scale is the base-2 logarithm of the access size in bytes, which can differ from the register
// size: a byte load into x has scale 0.
AddressA64 randomAddress(RandomOperands& r, int scale)
{
    switch (r.in(0, 4))
    {
    case 0:
        // The offset is a whole number of access units. With scale 3 it reaches 1023 << 3 = 8184;
        // one unit more, 8192, is refused by the builder.
        return AddressA64(r.base(), r.in(0, 1023) << scale);
    case 1:
        // A signed byte offset that need not be a multiple of the access size. An offset of -8, or
        // of 3 for an 8-byte load, cannot be written as a non-negative count of units and needs
        // the unscaled form.
        return AddressA64(r.base(), r.in(-256, 255));
    case 2:
        return AddressA64(r.base(), r.reg(KindA64::x));
    case 3:
        // Write-back offsets span the same signed nine bits but leave out zero. The coin picks the
        // sign first, so that negative and positive offsets are equally likely.
        return AddressA64(r.base(), r.coin() ? r.in(-256, -1) : r.in(1, 255), AddressKindA64::pre);
    default:
        return AddressA64(r.base(), r.coin() ? r.in(-256, -1) : r.in(1, 255), AddressKindA64::post);
    }
}

using Three = void (AssemblyBuilderA64::*)(RegisterA64, RegisterA64, RegisterA64);
using ThreeShifted = void (AssemblyBuilderA64::*)(RegisterA64, RegisterA64, RegisterA64, int);
using Two = void (AssemblyBuilderA64::*)(RegisterA64, RegisterA64);
using LoadStore = void (AssemblyBuilderA64::*)(RegisterA64, AddressA64);
using Pair = void (AssemblyBuilderA64::*)(RegisterA64, RegisterA64, AddressA64);
using Bitfield = void (AssemblyBuilderA64::*)(RegisterA64, RegisterA64, uint8_t, uint8_t);

// Closures that branch or bind labels keep a reference to the labels argument, so that vector must
// outlive the returned list. Each entry is drawn with equal odds: operations pushed by a loop get
// an entry each, while those behind one switch share an entry and come up less often. The element
// types of the member pointer lists are what select the overload wherever a name such as add, mov
// or fmov has several.
std::vector<Emit> emitters(std::vector<Label>& labels)
{
    std::vector<Emit> list;

    // Shift amounts of both signs are drawn, with a magnitude below the register size: -31 to 31
    // for w, -63 to 63 for x. A magnitude equal to the size is refused.
    for (ThreeShifted op : std::initializer_list<ThreeShifted>{&AssemblyBuilderA64::add, &AssemblyBuilderA64::sub, &AssemblyBuilderA64::and_,
             &AssemblyBuilderA64::orr, &AssemblyBuilderA64::eor, &AssemblyBuilderA64::bic})
        list.push_back(sized([op](AssemblyBuilderA64& a, RandomOperands& r, KindA64 k, int size) {
            (a.*op)(r.reg(k), r.reg(k), r.reg(k), r.in(-(size - 1), size - 1));
        }));
    // With x destination and first source but a w second source this is the extended-register
    // form, whose shift field stops at 4. The widths are mixed on purpose, so sized() does not fit
    // here.
    for (ThreeShifted op : std::initializer_list<ThreeShifted>{&AssemblyBuilderA64::add, &AssemblyBuilderA64::sub})
        list.push_back(
            [op](AssemblyBuilderA64& a, RandomOperands& r) { (a.*op)(r.reg(KindA64::x), r.reg(KindA64::x), r.reg(KindA64::w), r.in(0, 4)); });
    list.push_back(sized([](AssemblyBuilderA64& a, RandomOperands& r, KindA64 k, int size) { a.tst(r.reg(k), r.reg(k), r.in(0, size - 1)); }));
    list.push_back(sized([](AssemblyBuilderA64& a, RandomOperands& r, KindA64 k, int) { a.cmp(r.reg(k), r.reg(k)); }));
    for (Three op : std::initializer_list<Three>{&AssemblyBuilderA64::mul, &AssemblyBuilderA64::sdiv, &AssemblyBuilderA64::udiv,
             &AssemblyBuilderA64::lsl, &AssemblyBuilderA64::lsr, &AssemblyBuilderA64::asr, &AssemblyBuilderA64::ror, &AssemblyBuilderA64::rem})
        list.push_back(sized([op](AssemblyBuilderA64& a, RandomOperands& r, KindA64 k, int) { (a.*op)(r.reg(k), r.reg(k), r.reg(k)); }));
    list.push_back(sized([](AssemblyBuilderA64& a, RandomOperands& r, KindA64 k, int) { a.msub(r.reg(k), r.reg(k), r.reg(k), r.reg(k)); }));

    for (Two op : std::initializer_list<Two>{&AssemblyBuilderA64::mov, &AssemblyBuilderA64::mvn_, &AssemblyBuilderA64::neg, &AssemblyBuilderA64::clz,
             &AssemblyBuilderA64::rbit, &AssemblyBuilderA64::rev})
        list.push_back(sized([op](AssemblyBuilderA64& a, RandomOperands& r, KindA64 k, int) { (a.*op)(r.reg(k), r.reg(k)); }));
    // sp gets its own entry because reg() leaves out index 31 and would not produce it. The coin
    // covers both directions of the move, with the other operand in x.
    list.push_back([](AssemblyBuilderA64& a, RandomOperands& r) {
        if (r.coin())
            a.mov(sp, r.reg(KindA64::x));
        else
            a.mov(r.reg(KindA64::x), sp);
    });
    // The general moves above draw x or w; whole vector registers are a separate case and may use
    // all 32 indices.
    list.push_back([](AssemblyBuilderA64& a, RandomOperands& r) { a.mov(r.fp(KindA64::q), r.fp(KindA64::q)); });

    // Immediates; with sp an add of 0 would read as mov.
    list.push_back(sized([](AssemblyBuilderA64& a, RandomOperands& r, KindA64 k, int) {
        // The immediate field has twelve bits, so 4095 is the largest value drawn and 4096 would
        // be refused.
        if (r.coin())
            a.add(r.reg(k), r.reg(k), uint16_t(r.in(0, 4095)));
        else
            a.sub(r.reg(k), r.reg(k), uint16_t(r.in(0, 4095)));
    }));
    list.push_back([](AssemblyBuilderA64& a, RandomOperands& r) {
        if (r.coin())
            a.add(sp, sp, uint16_t(r.in(1, 4095)));
        else
            a.sub(r.reg(KindA64::x), sp, uint16_t(r.in(1, 4095)));
    });
    list.push_back(sized([](AssemblyBuilderA64& a, RandomOperands& r, KindA64 k, int) {
        if (r.coin())
            a.cmp(r.reg(k), uint16_t(r.in(0, 4095)));
        else
            a.cmn(r.reg(k), uint16_t(r.in(0, 4095)));
    }));
    list.push_back(sized([](AssemblyBuilderA64& a, RandomOperands& r, KindA64 k, int size) {
        uint16_t imm = uint16_t(r.in(0, 65535));
        // The move instructions shift by whole halfwords. For w the draw is 0 or 1, giving 0 or
        // 16; for x it is 0 to 3, giving up to 48.
        int shift = 16 * r.in(0, size / 16 - 1);
        switch (r.in(0, 2))
        {
        case 0:
            return a.movz(r.reg(k), imm, shift);
        case 1:
            return a.movk(r.reg(k), imm, shift);
        default:
            return a.movn(r.reg(k), imm, shift);
        }
    }));
    // A random 32-bit constant, negative ones included, seldom fits in a single move, so one call
    // may place several words. That is fine as long as each word has its own listing line.
    list.push_back(sized([](AssemblyBuilderA64& a, RandomOperands& r, KindA64 k, int) { a.mov(r.reg(k), int(r.rng())); }));
    // The mask is a 32-bit value even when the registers are x, so these cases put the run of ones
    // in the low half of the register.
    list.push_back(sized([](AssemblyBuilderA64& a, RandomOperands& r, KindA64 k, int) {
        switch (r.in(0, 3))
        {
        case 0:
            return a.and_(r.reg(k), r.reg(k), r.mask());
        case 1:
            return a.orr(r.reg(k), r.reg(k), r.mask());
        case 2:
            return a.eor(r.reg(k), r.reg(k), r.mask());
        default:
            return a.tst(r.reg(k), r.mask());
        }
    }));
    // A left shift of 0 reads as a right shift.
    list.push_back(sized([](AssemblyBuilderA64& a, RandomOperands& r, KindA64 k, int size) {
        switch (r.in(0, 3))
        {
        case 0:
            return a.lsl(r.reg(k), r.reg(k), uint8_t(r.in(1, size - 1)));
        case 1:
            return a.lsr(r.reg(k), r.reg(k), uint8_t(r.in(0, size - 1)));
        case 2:
            return a.asr(r.reg(k), r.reg(k), uint8_t(r.in(0, size - 1)));
        default:
            return a.ror(r.reg(k), r.reg(k), uint8_t(r.in(0, size - 1)));
        }
    }));
    // An insert at bit 0 reads as an extract, and a field reaching the top bit as a shift.
    struct BitfieldCase
    {
        Bitfield op;
        // Smallest start bit at which the disassembler still shows the operation under its own
        // name: 1 for the inserts, 0 for the extracts.
        int lowestLsb;
    };
    const BitfieldCase bitfields[] = {
        {&AssemblyBuilderA64::ubfiz, 1}, {&AssemblyBuilderA64::sbfiz, 1}, {&AssemblyBuilderA64::ubfx, 0}, {&AssemblyBuilderA64::sbfx, 0}};
    // The row is captured by copy because the array is local and gone by the time the emitter
    // runs.
    for (BitfieldCase c : bitfields)
        list.push_back(sized([c](AssemblyBuilderA64& a, RandomOperands& r, KindA64 k, int size) {
            // lsb is drawn first because the width depends on it. Stopping at size - 2 leaves room
            // for a width of at least 1, and lsb + width is at most size - 1, so the top bit stays
            // outside the field. For w with lsb 30 the one possible width is 1, which covers bit
            // 30 and leaves bit 31 free.
            uint8_t lsb = uint8_t(r.in(c.lowestLsb, size - 2));
            (a.*c.op)(r.reg(k), r.reg(k), lsb, uint8_t(r.in(1, size - 1 - lsb)));
        }));

    list.push_back(sized([](AssemblyBuilderA64& a, RandomOperands& r, KindA64 k, int) {
        switch (r.in(0, 4))
        {
        case 0:
            return a.csel(r.reg(k), r.reg(k), r.reg(k), r.cond());
        case 1:
            // The unconditional case is left out because the builder refuses cset with it.
            return a.cset(r.reg(k), r.cond(false));
        case 2:
            // The last operand is the four-bit flag value used when the condition fails, hence 0
            // to 15.
            return a.ccmp(r.reg(k), r.reg(k), r.cond(), uint8_t(r.in(0, 15)));
        case 3:
            return a.ccmn(r.reg(k), r.reg(k), r.cond(), uint8_t(r.in(0, 15)));
        default:
            // The compared immediate has five bits here, unlike the twelve of cmp and cmn; 32 is
            // refused.
            return a.ccmn(r.reg(k), uint8_t(r.in(0, 31)), r.cond(), uint8_t(r.in(0, 15)));
        }
    }));
    // Drawn between s and d by hand, since sized() yields general register kinds.
    list.push_back([](AssemblyBuilderA64& a, RandomOperands& r) {
        KindA64 k = r.coin() ? KindA64::s : KindA64::d;
        a.fcsel(r.fp(k), r.fp(k), r.fp(k), r.cond());
    });

    struct LoadStoreCase
    {
        LoadStore op;
        KindA64 kind;
        // Base-2 logarithm of the bytes accessed, handed to randomAddress. It follows the
        // instruction and not the register: ldrsw into x has 2, although x holds eight bytes.
        int scale;
    };
    // Kinds are listed per instruction because not every pairing exists: the sign-extending byte
    // and halfword loads take w or x, ldrsw takes x, and ldrb into x is refused.
    const LoadStoreCase loadStores[] = {{&AssemblyBuilderA64::ldr, KindA64::w, 2}, {&AssemblyBuilderA64::ldr, KindA64::x, 3},
        {&AssemblyBuilderA64::ldr, KindA64::s, 2}, {&AssemblyBuilderA64::ldr, KindA64::d, 3}, {&AssemblyBuilderA64::ldr, KindA64::q, 4},
        {&AssemblyBuilderA64::ldrb, KindA64::w, 0}, {&AssemblyBuilderA64::ldrh, KindA64::w, 1}, {&AssemblyBuilderA64::ldrsb, KindA64::w, 0},
        {&AssemblyBuilderA64::ldrsb, KindA64::x, 0}, {&AssemblyBuilderA64::ldrsh, KindA64::w, 1}, {&AssemblyBuilderA64::ldrsh, KindA64::x, 1},
        {&AssemblyBuilderA64::ldrsw, KindA64::x, 2}, {&AssemblyBuilderA64::str, KindA64::w, 2}, {&AssemblyBuilderA64::str, KindA64::x, 3},
        {&AssemblyBuilderA64::str, KindA64::s, 2}, {&AssemblyBuilderA64::str, KindA64::d, 3}, {&AssemblyBuilderA64::str, KindA64::q, 4},
        {&AssemblyBuilderA64::strb, KindA64::w, 0}, {&AssemblyBuilderA64::strh, KindA64::w, 1}};
    for (LoadStoreCase c : loadStores)
        list.push_back([c](AssemblyBuilderA64& a, RandomOperands& r) { (a.*c.op)(r.fp(c.kind), randomAddress(r, c.scale)); });
    // The offset is a signed seven-bit count of register-sized units: -256 to 252 bytes for w,
    // -512 to 504 for x.
    for (Pair op : std::initializer_list<Pair>{&AssemblyBuilderA64::ldp, &AssemblyBuilderA64::stp})
        list.push_back(sized([op](AssemblyBuilderA64& a, RandomOperands& r, KindA64 k, int size) {
            (a.*op)(r.reg(k), r.reg(k), AddressA64(r.base(), r.in(-64, 63) * (size / 8)));
        }));

    // Branches to labels bound before or after them
    Label& (*pick)(std::vector<Label>&, RandomOperands&) = [](std::vector<Label>& all, RandomOperands& r) -> Label& {
        // The reference points into the vector and is valid until the vector grows. The binding
        // emitter below may append to it, so a label must be picked anew on each call and not
        // kept.
        return all[size_t(r.in(0, int(all.size()) - 1))];
    };
    list.push_back([&labels, pick](AssemblyBuilderA64& a, RandomOperands& r) {
        Label& label = pick(labels, r);
        switch (r.in(0, 6))
        {
        case 0:
            return a.b(label);
        case 1:
            return a.bl(label);
        case 2:
            return a.b(r.cond(), label);
        case 3:
            return r.coin() ? a.cbz(r.general(), label) : a.cbnz(r.general(), label);
        case 4:
            // The bit number must lie inside the register, hence 31 here and 63 for x below. Test
            // branches have the shortest reach of these, 32 KiB or 8192 words either way, so
            // emitting many more instructions per run could put a label out of range.
            return a.tbz(r.reg(KindA64::w), uint8_t(r.in(0, 31)), label);
        case 5:
            return a.tbnz(r.reg(KindA64::x), uint8_t(r.in(0, 63)), label);
        default:
            return a.adr(r.reg(KindA64::x), label);
        }
    });
    // Binds the picked label at this position if it is still unbound, which resolves earlier
    // branches to it as forward branches. If it is bound already, a new label is created here and
    // appended, so that later branches have one more backward target. push_back may move the
    // elements, so label must not be used after it.
    list.push_back([&labels, pick](AssemblyBuilderA64& a, RandomOperands& r) {
        Label& label = pick(labels, r);
        if (label.location == ~0u)
            a.setLabel(label);
        else
            labels.push_back(a.setLabel());
    });
    // The buffer is disassembled and not executed, so returns, traps and jumps through arbitrary
    // registers may stand anywhere in the stream.
    list.push_back([](AssemblyBuilderA64& a, RandomOperands& r) {
        switch (r.in(0, 5))
        {
        case 0:
            return a.br(r.reg(KindA64::x));
        case 1:
            return a.blr(r.reg(KindA64::x));
        case 2:
            return a.ret();
        case 3:
            return a.udf();
        case 4:
            // The argument counts bytes, and a remainder below four is dropped: 7 gives one nop,
            // while 0 to 3 give neither a word nor a line.
            return a.nop(uint32_t(r.in(0, 12)));
        default:
            return a.nop();
        }
    });
    // Each case places the address of a constant in a register, and the argument type chooses the
    // overload: double, float, 64-bit integer or raw bytes. The casts are therefore part of the
    // test and not mere conversions.
    list.push_back([](AssemblyBuilderA64& a, RandomOperands& r) {
        static const uint8_t bytes[5] = {1, 2, 3, 4, 5};
        switch (r.in(0, 3))
        {
        case 0:
            return a.adr(r.reg(KindA64::x), r.fmovValue());
        case 1:
            return a.adr(r.reg(KindA64::x), float(r.fmovValue()));
        case 2:
            return a.adr(r.reg(KindA64::x), (unsigned long long)r.rng());
        default:
            return a.adr(r.reg(KindA64::x), bytes, size_t(r.in(1, 5)));
        }
    });

    // Floating point and vectors
    using FloatThree = void (AssemblyBuilderA64::*)(RegisterA64, RegisterA64, RegisterA64);
    for (FloatThree op : std::initializer_list<FloatThree>{
             &AssemblyBuilderA64::fadd, &AssemblyBuilderA64::fsub, &AssemblyBuilderA64::fmul, &AssemblyBuilderA64::fdiv, &AssemblyBuilderA64::fmla})
        list.push_back([op](AssemblyBuilderA64& a, RandomOperands& r) {
            // Relies on the kinds from s to q being consecutive, with d between them. Here q
            // stands for the vector form of the operation.
            KindA64 k = KindA64(r.in(int(KindA64::s), int(KindA64::q)));
            (a.*op)(r.fp(k), r.fp(k), r.fp(k));
        });
    for (Two op : std::initializer_list<Two>{&AssemblyBuilderA64::fabs, &AssemblyBuilderA64::fneg, &AssemblyBuilderA64::frinta,
             &AssemblyBuilderA64::frintm, &AssemblyBuilderA64::frintp})
        list.push_back([op](AssemblyBuilderA64& a, RandomOperands& r) {
            KindA64 k = KindA64(r.in(int(KindA64::s), int(KindA64::q)));
            (a.*op)(r.fp(k), r.fp(k));
        });
    list.push_back([](AssemblyBuilderA64& a, RandomOperands& r) {
        // Scalar kinds alone, since fsqrt and fcmp refuse q. faddp reads its pair from a q
        // register but still writes a scalar.
        KindA64 k = r.coin() ? KindA64::s : KindA64::d;
        switch (r.in(0, 3))
        {
        case 0:
            return a.fsqrt(r.fp(k), r.fp(k));
        case 1:
            return a.faddp(r.fp(k), r.fp(KindA64::q));
        case 2:
            return a.fcmp(r.fp(k), r.fp(k));
        default:
            return a.fcmpz(r.fp(k));
        }
    });
    struct MoveCase
    {
        Two op;
        KindA64 dst;
        KindA64 src;
    };
    // Pairs of kinds are spelled out because the conversions are not symmetric: ucvtf can write s,
    // but scvtf into s and fcvtzs from s are refused, and fjcvtzs goes from d to w alone.
    const MoveCase moves[] = {{&AssemblyBuilderA64::fmov, KindA64::d, KindA64::d}, {&AssemblyBuilderA64::fmov, KindA64::s, KindA64::s},
        {&AssemblyBuilderA64::fmov, KindA64::s, KindA64::w}, {&AssemblyBuilderA64::fmov, KindA64::x, KindA64::d},
        {&AssemblyBuilderA64::fmov, KindA64::d, KindA64::x}, {&AssemblyBuilderA64::fcvt, KindA64::s, KindA64::d},
        {&AssemblyBuilderA64::fcvt, KindA64::d, KindA64::s}, {&AssemblyBuilderA64::fcvtzs, KindA64::w, KindA64::d},
        {&AssemblyBuilderA64::fcvtzs, KindA64::x, KindA64::d}, {&AssemblyBuilderA64::fcvtzu, KindA64::w, KindA64::d},
        {&AssemblyBuilderA64::fcvtzu, KindA64::x, KindA64::d}, {&AssemblyBuilderA64::scvtf, KindA64::d, KindA64::w},
        {&AssemblyBuilderA64::scvtf, KindA64::d, KindA64::x}, {&AssemblyBuilderA64::ucvtf, KindA64::d, KindA64::w},
        {&AssemblyBuilderA64::ucvtf, KindA64::d, KindA64::x}, {&AssemblyBuilderA64::ucvtf, KindA64::s, KindA64::w},
        {&AssemblyBuilderA64::ucvtf, KindA64::s, KindA64::x}, {&AssemblyBuilderA64::fjcvtzs, KindA64::w, KindA64::d}};
    for (MoveCase c : moves)
        list.push_back([c](AssemblyBuilderA64& a, RandomOperands& r) { (a.*c.op)(r.fp(c.dst), r.fp(c.src)); });
    list.push_back([](AssemblyBuilderA64& a, RandomOperands& r) {
        // Zero has to be mixed in by hand because fmovValue() cannot return it, while the builder
        // accepts +0.0 as a constant. It comes up once in eight draws.
        double value = r.in(0, 7) == 0 ? 0.0 : r.fmovValue();
        switch (r.in(0, 3))
        {
        case 0:
            return a.fmov(r.fp(KindA64::d), value);
        case 1:
            return a.fmov(r.fp(KindA64::q), value);
        case 2:
            return a.fmov(r.fp(KindA64::q), float(value));
        default:
            return a.fmov(r.fp(KindA64::s), float(value));
        }
    });
    list.push_back([](AssemblyBuilderA64& a, RandomOperands& r) {
        switch (r.in(0, 4))
        {
        case 0:
            // A q register has four 32-bit lanes, so lane numbers run from 0 to 3 in all of these
            // cases.
            return a.ins_4s(r.fp(KindA64::q), r.reg(KindA64::w), uint8_t(r.in(0, 3)));
        case 1:
            return a.ins_4s(r.fp(KindA64::q), uint8_t(r.in(0, 3)), r.fp(KindA64::q), uint8_t(r.in(0, 3)));
        case 2:
            return a.dup_4s(r.fp(KindA64::s), r.fp(KindA64::q), uint8_t(r.in(0, 3)));
        case 3:
            return a.dup_4s(r.fp(KindA64::q), r.fp(KindA64::q), uint8_t(r.in(0, 3)));
        default:
            return a.umov_4s(r.reg(KindA64::w), r.fp(KindA64::q), uint8_t(r.in(0, 3)));
        }
    });
    for (Three op : std::initializer_list<Three>{
             &AssemblyBuilderA64::fcmeq_4s, &AssemblyBuilderA64::fcmgt_4s, &AssemblyBuilderA64::bit, &AssemblyBuilderA64::bif})
        list.push_back([op](AssemblyBuilderA64& a, RandomOperands& r) { (a.*op)(r.fp(KindA64::q), r.fp(KindA64::q), r.fp(KindA64::q)); });

    return list;
}

TEST(AssemblyBuilderA64Disassembly, ObjdumpReadsEachWordAsItsListingLine)
{
    // Without the disassembler there is nothing to compare with, so the test is reported as
    // skipped and not as passed.
    if (!Vorn::Test::hasTool("aarch64-linux-gnu-objdump"))
        GTEST_SKIP() << "aarch64-linux-gnu-objdump is not installed (scripts/install-deps.sh binutils-aarch64-linux-gnu)";

    // Fixed seeds keep a failure repeatable, and the trace adds the seed to each failure message.
    for (uint32_t seed : {1u, 2u, 3u})
    {
        SCOPED_TRACE(seed);

        // All 16 labels start unbound, so early branches tend to be forward ones. The vector is
        // declared before the list because the closures refer to it.
        std::vector<Label> labels(16);
        std::vector<Emit> list = emitters(labels);

        // No feature flags are passed, yet fmla and fjcvtzs are among the emitters and are
        // expected to place their words all the same.
        AssemblyBuilderA64 build(nullptr, true, 0);
        RandomOperands random(seed);

        // Each emitter several times over, in random order; every label is bound by the end.
        for (int i = 0; i < 3000; i++)
            list[size_t(random.in(0, int(list.size()) - 1))](build, random);
        // A branch to a label without a position could not be resolved. The leftovers are bound
        // here, just past the last instruction.
        for (Label& label : labels)
            if (label.location == ~0u)
                build.setLabel(label);

        // Fails if any call was refused, so an operand range above that is wider than what the
        // builder can encode shows up here, before any text is compared.
        ASSERT_TRUE(build.finalize());

        std::vector<std::string> listing = Vorn::Test::listingInstructionsA64(build.text);
        // The comparison goes by index. One word without a line, or one line without a word, would
        // shift everything after it, so the sizes are asserted first.
        ASSERT_EQ(listing.size(), build.code.size());

        std::optional<std::vector<Vorn::Test::DisassembledWord>> words = Vorn::Test::disassembleA64(build.code);
        ASSERT_TRUE(words.has_value());
        ASSERT_EQ(words->size(), build.code.size());

        // Stops after 20 differing lines per seed, because one wrong rule can affect hundreds of
        // instructions. Only text differences count towards the limit.
        int mismatches = 0;
        for (size_t i = 0; i < listing.size() && mismatches < 20; i++)
        {
            // Confirms that objdump read the same word at this index, so that a text difference
            // below is about spelling or encoding and not about position or byte order.
            EXPECT_EQ((*words)[i].word, build.code[i]);
            // Only the objdump side is rewritten, into the spelling the listing uses; the listing
            // line is compared as it was written.
            std::string read = Vorn::Test::normaliseDisassemblyA64((*words)[i].text);
            if (read != listing[i])
            {
                ADD_FAILURE() << "word " << i << " " << std::hex << build.code[i] << ": objdump \"" << (*words)[i].text << "\" reads as \"" << read
                              << "\", the listing says \"" << listing[i] << "\"";
                mismatches++;
            }
        }
    }
}

} // namespace
