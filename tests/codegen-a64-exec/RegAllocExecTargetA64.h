// What the allocator's execution tests emit on arm64: values into registers, junk over every
// register the allocator hands out, the registers out to memory, and the way back to the gate.
#pragma once

#include "NativeHarnessA64.h"

#include "../codegen-a64/RegAllocFixtureA64.h"

#include "Vorn/EmitCommonA64.h"

#include "lobject.h"

#include <stddef.h>
#include <stdint.h>

#include <vector>

namespace Vorn
{
namespace CodeGen
{
namespace A64
{

struct RegAllocExecTargetA64 : RegAllocTargetA64
{
    using Harness = NativeHarnessA64;

    // All of the frame's slots, for values that take one each
    static constexpr int kFrameSlots = int(kSpillSlots);

    static void setInt(Harness& h, RegisterA64 reg, int value)
    {
        h.build.mov(reg, value);
    }

    // x20 holds the number's address meanwhile
    static void setDouble(Harness& h, RegisterA64 reg, double value)
    {
        h.build.str(regNativeContext, stackTemporarySlot);
        h.build.adr(regNativeContext, value);
        h.build.ldr(reg, AddressA64(regNativeContext));
        h.build.ldr(regNativeContext, stackTemporarySlot);
    }

    // Junk into every register the allocator may hand out, as a call would leave them.
    static void clobber(Harness& h, const IrRegAllocA64& regs)
    {
        for (uint8_t i = 0; i < 32; i++)
        {
            if (regs.gpr.base & (1u << i))
                h.build.mov(RegisterA64{KindA64::x, i}, 0xDEAD);
            if (regs.simd.base & (1u << i))
                h.build.fmov(RegisterA64{KindA64::d, i}, -0.125);
        }
    }

    // The 64-bit forms of the registers into out, in order; x20 holds out's address meanwhile.
    static void emitOutput(Harness& h, const std::vector<RegisterA64>& values, uint64_t* out)
    {
        h.build.str(regNativeContext, stackTemporarySlot);
        h.build.adr(regNativeContext, (unsigned long long)(uintptr_t)out);
        h.build.ldr(regNativeContext, AddressA64(regNativeContext));
        for (size_t i = 0; i < values.size(); i++)
        {
            KindA64 kind = values[i].kind == KindA64::w || values[i].kind == KindA64::x ? KindA64::x : KindA64::d;
            h.build.str(RegisterA64{kind, values[i].index}, AddressA64(regNativeContext, int(8 * i)));
        }
        h.build.ldr(regNativeContext, stackTemporarySlot);
    }

    static void emitLeave(Harness& h)
    {
        h.build.mov(x0, 0);
        h.build.ldr(x1, AddressA64(regNativeContext, offsetof(NativeContext, gateExit)));
        h.build.br(x1);
    }

    // To label when VM register vmRegister holds the number zero, through a temporary of regs.
    static void jumpIfZero(Harness& h, IrRegAllocA64& regs, int vmRegister, Label& label)
    {
        RegisterA64 number = regs.allocTemp(KindA64::d);
        h.build.ldr(number, AddressA64(regBase, int(sizeof(lua_TValue)) * vmRegister));
        h.build.fcmpz(number);
        h.build.b(ConditionA64::Equal, label);
    }
};

} // namespace A64
} // namespace CodeGen
} // namespace Vorn
