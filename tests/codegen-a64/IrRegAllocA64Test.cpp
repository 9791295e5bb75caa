// What the arm64 side of the register allocator decides and emits: its registers and their order,
// its frame and callback-area slots, and its stores and reloads.
#include "RegAllocFixtureA64.h"

#include "Vorn/BackendFlags.h"

#include "../common/ScopedFlag.h"

#include <gtest/gtest.h>

#include <string.h>

#include <memory>
#include <string>
#include <vector>

VORN_FASTFLAG(DebugCodegenChaosA64)
VORN_FASTFLAG(DebugCodegenLimitRegs)

using namespace Vorn;
using namespace Vorn::CodeGen;
using namespace Vorn::CodeGen::A64;

namespace
{

// The listing records what the allocator emitted.
struct RegAllocA64Test : testing::Test, RegAllocFixtureA64
{
    std::unique_ptr<AssemblyBuilderA64> build;

    void finish()
    {
        build = RegAllocTargetA64::makeBuild();
        RegAllocFixtureA64::finish(*build);
    }
};

std::string name(RegisterA64 reg)
{
    return RegAllocTargetA64::name(reg);
}

struct OrderCase
{
    const char* title;
    bool chaos;
    bool limit;
    KindA64 kind;
    int count;
    std::vector<std::string> expected;
};

const OrderCase kOrderCases[] = {
    {"highest general first", false, false, KindA64::x, 3, {"x17", "x16", "x15"}},
    {"chaos takes the lowest", true, false, KindA64::x, 3, {"x0", "x1", "x2"}},
    {"vectors skip q8 to q15", false, false, KindA64::q, 18,
        {"q31", "q30", "q29", "q28", "q27", "q26", "q25", "q24", "q23", "q22", "q21", "q20", "q19", "q18", "q17", "q16", "q7", "q6"}},
    {"limited general", false, true, KindA64::x, 7, {"x6", "x5", "x4", "x3", "x2", "x1", "x0"}},
    {"limited vectors", false, true, KindA64::q, 6, {"q5", "q4", "q3", "q2", "q1", "q0"}},
};

TEST_F(RegAllocA64Test, HandsOutRegistersInItsOrder)
{
    for (const OrderCase& c : kOrderCases)
    {
        SCOPED_TRACE(c.title);
        ScopedFlag<bool> chaos(FFlag::DebugCodegenChaosA64, c.chaos);
        ScopedFlag<bool> limit(FFlag::DebugCodegenLimitRegs, c.limit);

        reset();
        for (int i = 0; i < c.count; i++)
            inst(IrCmd::LOAD_TVALUE, {vmReg(i)});
        finish();

        std::vector<std::string> handedOut;
        for (int i = 0; i < c.count; i++)
            handedOut.push_back(name(define({IrOpKind::Inst, uint32_t(i)}, c.kind)));
        EXPECT_EQ(handedOut, c.expected);

        // The set is used up exactly when limited
        EXPECT_EQ(regs->getSet(c.kind).free == 0, c.limit);
    }
}

TEST_F(RegAllocA64Test, NeverHandsOutAFixedRegister)
{
    inst(IrCmd::LOAD_INT64, {vmReg(0)});
    finish();

    // x0-x17, q0-q7 and q16-q31: x18 and up have roles, q8-q15 are callee-saved
    EXPECT_EQ(regs->gpr.base, 0x3FFFFu);
    EXPECT_EQ(regs->simd.base, 0xFFFF00FFu);
}

// 18 general values, then doubles, then one more of kind last, all spilled at once for a call.
struct SlotCase
{
    const char* title;
    bool noEcbData;
    int doubles;
    KindA64 last;
    const char* lastLine;
    bool error;
    const char* lastStore; // the last store's address, in the listing
};

const SlotCase kSlotCases[] = {
    {"23rd value into the callback area", false, 4, KindA64::d, "  ; spill %22 (double) to slot 22\n", false, "[x17]"},
    {"23rd value without the callback area", true, 4, KindA64::d, "  ; spill %22 (double) to slot 64\n", true, "[sp,#248]"},
    {"22nd value in the frame's last slot", true, 3, KindA64::d, "  ; spill %21 (double) to slot 21\n", false, "[sp,#248]"},
    {"a pair skips slot 21", false, 3, KindA64::q, "  ; spill %21 (tvalue) to slot 22\n", false, "[x17]"},
    {"no pair in slot 21 alone", true, 3, KindA64::q, "  ; spill %21 (tvalue) to slot 64\n", true, "[sp,#240]"},
};

TEST_F(RegAllocA64Test, SpillSlots)
{
    for (const SlotCase& c : kSlotCases)
    {
        SCOPED_TRACE(c.title);
        ScopedFlag<bool> noEcbData(FFlag::VornCodegenNoEcbData, c.noEcbData);

        reset();
        std::vector<IrOp> values;
        for (int i = 0; i < 18; i++)
            values.push_back(inst(IrCmd::LOAD_INT64, {vmReg(i)}));
        for (int i = 0; i < c.doubles; i++)
            values.push_back(inst(IrCmd::LOAD_DOUBLE, {vmReg(100 + i)}));
        values.push_back(inst(c.last == KindA64::q ? IrCmd::LOAD_TVALUE : IrCmd::LOAD_DOUBLE, {vmReg(200)}));
        IrOp call = inst(IrCmd::INVOKE_FASTCALL, {});
        inst(IrCmd::FASTCALL, values);
        finish();

        // Spilled set by set, each from its highest register: in the order defined here
        for (size_t i = 0; i < values.size(); i++)
            define(values[i], i < 18 ? KindA64::x : i + 1 < values.size() ? KindA64::d : c.last);

        regs->currInstIdx = call.index;
        regs->spill(call.index, {});

        size_t lastLine = log.text.rfind("  ; spill");
        ASSERT_NE(lastLine, std::string::npos);
        EXPECT_EQ(log.text.substr(lastLine), c.lastLine);
        EXPECT_EQ(regs->error, c.error);

        // A value without a slot is not stored at all
        std::string text = build->text;
        size_t store = text.rfind(" str ");
        ASSERT_NE(store, std::string::npos);
        std::string line = text.substr(store, text.find('\n', store) - store);
        EXPECT_EQ(line.substr(line.size() - strlen(c.lastStore)), c.lastStore) << line;
    }
}

TEST_F(RegAllocA64Test, ExtraSlotsAreAddressedThroughTheGlobalState)
{
    ScopedFlag<bool> noEcbData(FFlag::VornCodegenNoEcbData, false);

    std::vector<IrOp> values;
    for (int i = 0; i < 18; i++)
        values.push_back(inst(IrCmd::LOAD_INT64, {vmReg(i)}));
    for (int i = 0; i < 5; i++)
        values.push_back(inst(IrCmd::LOAD_DOUBLE, {vmReg(100 + i)}));
    IrOp call = inst(IrCmd::INVOKE_FASTCALL, {});
    inst(IrCmd::FASTCALL, values);
    finish();
    for (size_t i = 0; i < values.size(); i++)
        define(values[i], i < 18 ? KindA64::x : KindA64::d);

    regs->currInstIdx = call.index;
    size_t start = regs->spill(call.index, {});
    std::string stores = build->text;
    regs->restore(start);
    std::string loads = build->text.substr(stores.size());

    // Slot 22 is the area's first word; the value in the last vector register used
    std::string value = name(regOf(values.back()));
    std::string area = " ldr         x17,[x19,#24]\n add         x17,x17,#1440\n";
    EXPECT_NE(stores.find(" str         x17,[sp,#72]\n" + area + " str         " + value + ",[x17]\n ldr         x17,[sp,#72]\n"), std::string::npos)
        << stores;
    EXPECT_NE(loads.find(" str         x17,[sp,#72]\n" + area + " ldr         " + value + ",[x17]\n ldr         x17,[sp,#72]\n"), std::string::npos)
        << loads;
}

TEST_F(RegAllocA64Test, ChaosFillsTheRegistersACallLeavesDead)
{
    ScopedFlag<bool> chaos(FFlag::DebugCodegenChaosA64, true);

    IrOp a = inst(IrCmd::LOAD_INT64, {vmReg(0)});
    IrOp b = inst(IrCmd::LOAD_INT64, {vmReg(1)});
    IrOp c = inst(IrCmd::LOAD_DOUBLE, {vmReg(2)});
    IrOp call = inst(IrCmd::INVOKE_FASTCALL, {a});
    inst(IrCmd::FASTCALL, {b, c});
    finish();

    define(a, KindA64::x);
    define(b, KindA64::x);
    define(c, KindA64::d);
    regs->currInstIdx = call.index;
    // x0 carries the call's argument
    regs->spill(call.index, {x0});

    // a dies at the call, b and c are saved; then each set's dead registers get junk
    EXPECT_EQ(build->text, " str         x1,[sp,#80]\n movz        x1,#57005\n str         d0,[sp,#88]\n fmov        d0,#-0.125\n");
}

// A lazy value of kind in kindOfReg, evicted at a call, reloaded, evicted again.
struct LazyCase
{
    IrValueKind kind;
    KindA64 reg;
    const char* store; // the deferred store, with %s for the register
    const char* reload;
};

const LazyCase kLazyCases[] = {
    // The value, then a nil tag
    {IrValueKind::Int, KindA64::w, " str         %s,[x25,#48]\n str         wzr,[x25,#60]\n", " ldr         %s,[x25,#48]\n"},
    {IrValueKind::Double, KindA64::d, " str         %s,[x25,#48]\n str         wzr,[x25,#60]\n", " ldr         %s,[x25,#48]\n"},
    // A tag is its own tag word: no nil written over it
    {IrValueKind::Tag, KindA64::w, " str         %s,[x25,#60]\n", " ldr         %s,[x25,#60]\n"},
    {IrValueKind::Tvalue, KindA64::q, " str         %s,[x25,#48]\n", " ldr         %s,[x25,#48]\n"},
};

std::string withRegister(const char* format, RegisterA64 reg)
{
    std::string text = format;
    return text.replace(text.find("%s"), 2, name(reg));
}

TEST_F(RegAllocA64Test, ALazyValueIsStoredOnceAndReloadedFromItsVmRegister)
{
    for (const LazyCase& c : kLazyCases)
    {
        SCOPED_TRACE(getValueKindName(c.kind));
        reset();
        IrOp value = inst(IrCmd::LOAD_INT, {vmReg(7)});
        IrOp call = inst(IrCmd::INVOKE_FASTCALL, {});
        IrOp later = inst(IrCmd::STORE_INT, {vmReg(9), value});
        finish();
        recordLazyLocation(value, 3, c.kind);

        RegisterA64 reg = define(value, c.reg);
        regs->currInstIdx = call.index;
        regs->spill(call.index, {});
        std::string firstEviction = build->text;

        regs->currInstIdx = later.index;
        regs->restoreReg(function.instructions[value.index]);
        regs->spill(later.index + 1, {});

        EXPECT_EQ(firstEviction, withRegister(c.store, reg));
        EXPECT_EQ(build->text, firstEviction + withRegister(c.reload, reg));
    }
}

TEST_F(RegAllocA64Test, AnIntegerComesBackFromTheNumberItWasConvertedTo)
{
    for (IrCmd conversion : {IrCmd::INT_TO_NUM, IrCmd::UINT_TO_NUM})
    {
        SCOPED_TRACE(getCmdName(conversion));
        reset();
        IrOp value = inst(IrCmd::LOAD_INT, {vmReg(1)});
        IrOp call = inst(IrCmd::INVOKE_FASTCALL, {});
        inst(IrCmd::STORE_INT, {vmReg(9), value});
        finish();
        function.recordRestoreLocation(value.index, {vmReg(5), uint8_t(IrValueKind::Double), uint8_t(conversion), false});

        RegisterA64 reg = define(value, KindA64::w);
        regs->currInstIdx = call.index;
        regs->restore(regs->spill(call.index, {}));

        // The temporary is the highest double register, free again afterwards
        std::string integer = conversion == IrCmd::INT_TO_NUM ? name(reg) : "x" + std::to_string(reg.index);
        EXPECT_EQ(build->text, " ldr         d31,[x25,#80]\n fcvtzs      " + integer + ",d31\n");
        EXPECT_EQ(log.text,
            std::string("  ; evict %0 (double) into R5\n  ; restore %0 (double) from R5") +
                (conversion == IrCmd::INT_TO_NUM ? " as int" : " as uint") + "\n");
        EXPECT_EQ(regs->simd.free, regs->simd.base);
    }
}

} // namespace
