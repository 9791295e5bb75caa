// The register allocator's stores and reloads, run: values go out of their registers, every
// register the allocator hands out is overwritten, and the values must come back.
#include "NativeHarnessA64.h"

#include "../codegen-a64/RegAllocFixtureA64.h"

#include "Vorn/EmitCommonA64.h"

#include "lobject.h"
#include "lstate.h"

#include <gtest/gtest.h>

#include <string.h>

#include <string>

using namespace Vorn;
using namespace Vorn::CodeGen;
using namespace Vorn::CodeGen::A64;

namespace
{

struct RegAllocExecA64 : testing::Test, RegAllocFixtureA64
{
    NativeHarnessA64 h;
    Proto* proto = nullptr;
    uint64_t out[32] = {};

    RegAllocExecA64()
    {
        // The main function stays on the stack at base[0]; the code reads and writes the slots after it
        proto = h.load("return");
    }

    void finish()
    {
        RegAllocFixtureA64::finish(h.build);
    }

    // Junk into every register the allocator may hand out, as a call would leave them.
    void clobber()
    {
        for (uint8_t i = 0; i < 32; i++)
        {
            if (regs->gpr.base & (1u << i))
                h.build.mov(RegisterA64{KindA64::x, i}, 0xDEAD);
            if (regs->simd.base & (1u << i))
                h.build.fmov(RegisterA64{KindA64::d, i}, -0.125);
        }
    }

    // The 64-bit forms of the registers into out, in order; x20 holds out's address meanwhile.
    void emitOutput(const std::vector<RegisterA64>& values)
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

    void emitLeave()
    {
        h.build.mov(x0, 0);
        h.build.ldr(x1, AddressA64(regNativeContext, offsetof(NativeContext, gateExit)));
        h.build.br(x1);
    }

    // A call at instruction call: everything saved, the registers overwritten, everything back.
    void emitCall(IrOp call)
    {
        regs->currInstIdx = call.index;
        size_t start = regs->spill(call.index, {});
        clobber();
        regs->restore(start);
        regs->currInstIdx = kNoIndex;
    }

    // Runs the code from label; the stack slots after the main function are given first.
    void run(const Label& label, std::vector<double> slots)
    {
        lua_settop(h.L, 1);
        for (double slot : slots)
            lua_pushnumber(h.L, slot);
        EXPECT_EQ(h.enter(proto, label), 0u);
    }

    lua_TValue* slot(int index)
    {
        return h.L->base + index;
    }
};

uint64_t bitsOf(double value)
{
    uint64_t bits;
    memcpy(&bits, &value, sizeof(bits));
    return bits;
}

int intValueOf(const lua_TValue* value)
{
    int result;
    memcpy(&result, &value->value, sizeof(result));
    return result;
}

TEST_F(RegAllocExecA64, EveryValueComesBackAfterACall)
{
    // 18 general and 4 double values take all 22 slots of the frame
    std::vector<IrOp> values;
    for (int i = 0; i < 4; i++)
        values.push_back(inst(IrCmd::LOAD_DOUBLE, {vmReg(i)}));
    for (int i = 0; i < 18; i++)
        values.push_back(inst(IrCmd::LOAD_INT64, {vmReg(10 + i)}));
    IrOp call = inst(IrCmd::INVOKE_FASTCALL, {});
    inst(IrCmd::FASTCALL, values);
    finish();

    Label code = h.build.setLabel();
    std::vector<RegisterA64> before;
    for (int i = 0; i < 4; i++)
    {
        RegisterA64 reg = define(values[i], KindA64::d);
        h.build.mov(x0, 100 + i);
        h.build.scvtf(reg, x0);
        before.push_back(reg);
    }
    for (int i = 0; i < 18; i++)
    {
        RegisterA64 reg = define(values[4 + i], KindA64::x);
        h.build.mov(reg, 1000 + i);
        before.push_back(reg);
    }

    emitCall(call);
    for (size_t i = 0; i < values.size(); i++)
        EXPECT_EQ(regOf(values[i]), before[i]) << i;
    EXPECT_EQ(stats.maxSpillSlotsUsed, 22u);

    emitOutput(before);
    emitLeave();
    h.place();
    run(code, {});

    for (int i = 0; i < 4; i++)
        EXPECT_EQ(out[i], bitsOf(100 + i)) << i;
    for (int i = 0; i < 18; i++)
        EXPECT_EQ(out[4 + i], uint64_t(1000 + i)) << i;
}

TEST_F(RegAllocExecA64, ALazyEvictionMakesTheDeferredStore)
{
    IrOp value = inst(IrCmd::LOAD_INT, {vmReg(7)});
    IrOp call = inst(IrCmd::INVOKE_FASTCALL, {});
    inst(IrCmd::STORE_INT, {vmReg(9), value});
    finish();
    recordLazyLocation(value, 3, IrValueKind::Int);

    Label code = h.build.setLabel();
    RegisterA64 reg = define(value, KindA64::w);
    h.build.mov(reg, 42);
    emitCall(call);
    emitOutput({reg});
    emitLeave();
    h.place();

    // Slot 3 held a number before
    run(code, {1, 2, 999});
    EXPECT_EQ(uint32_t(out[0]), 42u);
    EXPECT_EQ(intValueOf(slot(3)), 42);
    EXPECT_EQ(slot(3)->tt, LUA_TNIL);
    EXPECT_EQ(log.text, "  ; evict %0 (int) into R3 [lazy]\n  ; restore %0 (int) from R3\n");
}

TEST_F(RegAllocExecA64, AValueOfAFarConstantComesBackFromASlot)
{
    IrOp value = inst(IrCmd::LOAD_DOUBLE, {{IrOpKind::VmConst, 300}});
    IrOp call = inst(IrCmd::INVOKE_FASTCALL, {});
    inst(IrCmd::STORE_DOUBLE, {vmReg(0), value});
    finish();
    function.recordRestoreLocation(value.index, {{IrOpKind::VmConst, 300}, uint8_t(IrValueKind::Double), uint8_t(IrCmd::NOP), false});

    Label code = h.build.setLabel();
    RegisterA64 reg = define(value, KindA64::d);
    h.build.fmov(reg, 3.5);
    emitCall(call);
    emitOutput({reg});
    emitLeave();
    h.place();

    run(code, {});
    EXPECT_EQ(out[0], bitsOf(3.5));
}

TEST_F(RegAllocExecA64, AnIntegerComesBackFromTheNumberItWasConvertedTo)
{
    IrOp value = inst(IrCmd::LOAD_INT, {vmReg(1)});
    IrOp call = inst(IrCmd::INVOKE_FASTCALL, {});
    inst(IrCmd::STORE_INT, {vmReg(9), value});
    finish();
    function.recordRestoreLocation(value.index, {vmReg(2), uint8_t(IrValueKind::Double), uint8_t(IrCmd::INT_TO_NUM), false});

    Label code = h.build.setLabel();
    RegisterA64 reg = define(value, KindA64::w);
    h.build.mov(reg, 7);
    emitCall(call);
    emitOutput({reg});
    emitLeave();
    h.place();

    // Slot 2 holds the number the value was converted to
    run(code, {1, -42});
    EXPECT_EQ(uint32_t(out[0]), uint32_t(-42));
}

TEST_F(RegAllocExecA64, AStoreMadeOnOnePathIsMadeAgainAfterTheMerge)
{
    // The first call runs only when slot 1 holds a non-zero number; the second on every path
    IrOp value = inst(IrCmd::LOAD_INT, {vmReg(7)});
    IrOp onePath = inst(IrCmd::CMP_ANY, {});
    IrOp bothPaths = inst(IrCmd::INVOKE_FASTCALL, {});
    inst(IrCmd::STORE_INT, {vmReg(9), value});
    finish();
    recordLazyLocation(value, 3, IrValueKind::Int);

    Label code = h.build.setLabel();
    RegisterA64 reg = define(value, KindA64::w);
    h.build.mov(reg, 42);

    regs->currInstIdx = onePath.index;
    RegisterA64 flag = regs->allocTemp(KindA64::d);
    h.build.ldr(flag, AddressA64(regBase, int(sizeof(lua_TValue))));
    h.build.fcmpz(flag);
    Label skip;
    h.build.b(ConditionA64::Equal, skip);
    emitCall(onePath);
    h.build.setLabel(skip);
    regs->freeTempRegs();

    emitCall(bothPaths);
    emitOutput({reg});
    emitLeave();
    h.place();

    for (double takePath : {1.0, 0.0})
    {
        SCOPED_TRACE(takePath);
        run(code, {takePath, 2, 999});
        EXPECT_EQ(uint32_t(out[0]), 42u);
        EXPECT_EQ(intValueOf(slot(3)), 42);
    }
}

} // namespace
