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
        build = std::make_unique<AssemblyBuilderA64>(nullptr, /* logText */ true, 0);
        RegAllocFixtureA64::finish(*build);
    }
};

std::string name(RegisterA64 reg)
{
    const char* kinds = "?wxsdq";
    return kinds[int(reg.kind)] + std::to_string(reg.index);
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
    for (int i = 0; i < 18; i++)
        inst(IrCmd::LOAD_INT64, {vmReg(i)});
    finish();

    for (uint32_t i = 0; i < 18; i++)
    {
        RegisterA64 reg = define({IrOpKind::Inst, i}, KindA64::x);
        EXPECT_LE(reg.index, 17) << name(reg);
    }
    EXPECT_EQ(regs->gpr.free, 0u);
}

TEST_F(RegAllocA64Test, EvictsTheValueUsedFurthestAhead)
{
    // 18 values fill the general registers; the 19th instruction uses two of them
    std::vector<IrOp> values;
    for (int i = 0; i < 18; i++)
        values.push_back(inst(IrCmd::LOAD_INT, {vmReg(i)}));
    IrOp sum = inst(IrCmd::ADD_INT, {values[16], values[17]});
    // Next uses: value 5 is needed last of all but the two operands
    for (int i = 0; i < 18; i++)
        if (i != 5 && i != 16 && i != 17)
            inst(IrCmd::STORE_INT, {vmReg(i), values[i]});
    inst(IrCmd::STORE_INT, {vmReg(5), values[5]});
    inst(IrCmd::STORE_INT, {vmReg(16), values[16]});
    inst(IrCmd::STORE_INT, {vmReg(30), sum});
    finish();

    for (IrOp value : values)
        define(value, KindA64::w);
    RegisterA64 victimReg = regOf(values[5]);

    regs->currInstIdx = sum.index;
    RegisterA64 reg = regs->allocReg(KindA64::w, sum.index);

    EXPECT_EQ(reg, victimReg);
    EXPECT_TRUE(function.instructions[values[5].index].spilled);
    EXPECT_EQ(regOf(values[5]), noreg);
    EXPECT_NE(regOf(values[16]), noreg);
    EXPECT_EQ(log.text, "  ; spill %5 (int) to slot 0\n");
    EXPECT_EQ(stats.spillsToSlot, 1);
    EXPECT_EQ(stats.maxSpillSlotsUsed, 1u);
    EXPECT_FALSE(regs->error);
}

TEST_F(RegAllocA64Test, NoVictimAmongTheOperandsIsAnError)
{
    ScopedFlag<bool> limit(FFlag::DebugCodegenLimitRegs, true);

    std::vector<IrOp> values;
    for (int i = 0; i < 7; i++)
        values.push_back(inst(IrCmd::LOAD_INT, {vmReg(i)}));
    IrOp user = inst(IrCmd::INVOKE_FASTCALL, values);
    finish();

    for (IrOp value : values)
        define(value, KindA64::w);

    regs->currInstIdx = user.index;
    regs->allocTemp(KindA64::w);
    EXPECT_TRUE(regs->error);

    // Outside of an instruction nothing may be evicted at all
    regs->error = false;
    regs->currInstIdx = kNoIndex;
    regs->allocReg(KindA64::w, user.index);
    EXPECT_TRUE(regs->error);
}

TEST_F(RegAllocA64Test, AnOperandOnlyItsExitStoresIsEvictedAndKeptWhileTheExitNeedsIt)
{
    ScopedFlag<bool> limit(FFlag::DebugCodegenLimitRegs, true);

    for (bool exitUseCheck : {true, false})
    {
        SCOPED_TRACE(exitUseCheck ? "exit use check" : "no exit use check");
        ScopedFlag<bool> check(FFlag::VornCodegenA64ExitUseCheck, exitUseCheck);

        reset();
        std::vector<IrOp> values;
        for (int i = 0; i < 7; i++)
            values.push_back(inst(IrCmd::LOAD_INT, {vmReg(i)}));
        // The guard reads six values itself; its exit stores the seventh back
        IrOp guard = inst(IrCmd::CHECK_FASTCALL_RES, std::vector<IrOp>(values.begin(), values.begin() + 6));
        addExit(guard, {values[6]});
        finish();

        for (IrOp value : values)
            define(value, KindA64::w);
        RegisterA64 stored = regOf(values[6]);

        regs->currInstIdx = guard.index;
        EXPECT_EQ(regs->allocTemp(KindA64::w), stored);
        EXPECT_FALSE(regs->error);

        // Its last use is the exit: without the check the exit finds nothing
        EXPECT_EQ(function.instructions[values[6].index].lastUse, guard.index);
        EXPECT_EQ(log.text, exitUseCheck ? "  ; spill %6 (int) to slot 0\n" : "");
        EXPECT_EQ(function.instructions[values[6].index].spilled, exitUseCheck);
    }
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

TEST_F(RegAllocA64Test, EveryValueReturnsToItsRegisterAfterACall)
{
    std::vector<IrOp> values;
    for (int i = 0; i < 12; i++)
        values.push_back(inst(IrCmd::LOAD_INT64, {vmReg(i)}));
    for (int i = 0; i < 10; i++)
        values.push_back(inst(i % 2 ? IrCmd::LOAD_TVALUE : IrCmd::LOAD_DOUBLE, {vmReg(20 + i)}));
    IrOp call = inst(IrCmd::INVOKE_FASTCALL, {});
    inst(IrCmd::FASTCALL, values);
    finish();

    std::vector<RegisterA64> before;
    for (size_t i = 0; i < values.size(); i++)
        before.push_back(define(values[i], i < 12 ? KindA64::x : (i % 2 ? KindA64::q : KindA64::d)));

    regs->currInstIdx = call.index;
    size_t start = regs->spill(call.index, {});
    EXPECT_EQ(regs->gpr.free, regs->gpr.base);
    EXPECT_EQ(regs->simd.free, regs->simd.base);

    regs->restore(start);

    for (size_t i = 0; i < values.size(); i++)
    {
        EXPECT_EQ(regOf(values[i]), before[i]) << i;
        EXPECT_FALSE(function.instructions[values[i].index].spilled);
    }
    EXPECT_TRUE(regs->spills.empty());
    // Every slot is free again
    EXPECT_EQ(regs->freeSpillSlots, 0x3FFFFFu);
    EXPECT_EQ(stats.spillsToSlot, 22);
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

TEST_F(RegAllocA64Test, AValueThatDiesAtTheCallIsDropped)
{
    IrOp value = inst(IrCmd::LOAD_INT64, {vmReg(0)});
    IrOp call = inst(IrCmd::INVOKE_FASTCALL, {value});
    finish();

    define(value, KindA64::x);
    regs->currInstIdx = call.index;
    regs->spill(call.index, {});

    EXPECT_TRUE(regs->spills.empty());
    EXPECT_EQ(build->getCodeSize(), 0u);
    EXPECT_EQ(log.text, "");
}

struct LogCase
{
    IncludeIrPrefix prefix;
    const char* expected;
};

TEST_F(RegAllocA64Test, EvictionIntoAVmLocation)
{
    const LogCase cases[] = {
        {IncludeIrPrefix::No, "  ; evict %0 (int) into R3 [lazy]\n  ; restore %0 (int) from R3\n  ; evict %0 (int) into R3\n"},
        {IncludeIrPrefix::Yes, "#   ; evict %0 (int) into R3 [lazy]\n#   ; restore %0 (int) from R3\n#   ; evict %0 (int) into R3\n"},
    };

    for (const LogCase& c : cases)
    {
        options.includeIrPrefix = c.prefix;
        reset();
        IrOp value = inst(IrCmd::LOAD_INT, {vmReg(7)});
        IrOp call = inst(IrCmd::INVOKE_FASTCALL, {});
        IrOp later = inst(IrCmd::STORE_INT, {vmReg(9), value});
        finish();
        recordLazyLocation(value, 3, IrValueKind::Int);

        RegisterA64 reg = define(value, KindA64::w);
        regs->currInstIdx = call.index;
        regs->spill(call.index, {});
        EXPECT_TRUE(function.instructions[value.index].needsReload);
        std::string firstEviction = build->text;

        regs->currInstIdx = later.index;
        regs->restoreReg(function.instructions[value.index]);
        EXPECT_EQ(regOf(value), reg);
        regs->spill(later.index + 1, {});

        EXPECT_EQ(log.text, c.expected);
        EXPECT_EQ(stats.spillsToRestore, 2);

        // The deferred store, value then nil tag, made once
        std::string r = name(reg);
        EXPECT_EQ(firstEviction, " str         " + r + ",[x25,#48]\n str         wzr,[x25,#60]\n");
        EXPECT_EQ(build->text, firstEviction + " ldr         " + r + ",[x25,#48]\n");
    }
}

TEST_F(RegAllocA64Test, ALazyTagKeepsItsStoredTag)
{
    IrOp tag = inst(IrCmd::LOAD_TAG, {vmReg(1)});
    IrOp call = inst(IrCmd::INVOKE_FASTCALL, {});
    inst(IrCmd::STORE_TAG, {vmReg(4), tag});
    finish();
    recordLazyLocation(tag, 2, IrValueKind::Tag);

    RegisterA64 reg = define(tag, KindA64::w);
    regs->currInstIdx = call.index;
    regs->spill(call.index, {});

    EXPECT_EQ(build->text, " str         " + name(reg) + ",[x25,#44]\n");
}

TEST_F(RegAllocA64Test, AStoreMadeByACallSpillIsDeferredAgainAfterIt)
{
    // The calls of some instructions run on one of their paths only: the store made for a call
    // there is missing on the other path, so the location stays lazy for later evictions.
    IrOp value = inst(IrCmd::LOAD_INT, {vmReg(7)});
    IrOp call = inst(IrCmd::CMP_ANY, {});
    IrOp other = inst(IrCmd::INVOKE_FASTCALL, {});
    inst(IrCmd::STORE_INT, {vmReg(9), value});
    finish();
    recordLazyLocation(value, 3, IrValueKind::Int);

    define(value, KindA64::w);
    regs->currInstIdx = call.index;
    regs->restore(regs->spill(call.index, {}));
    EXPECT_TRUE(function.valueRestoreOps[value.index].lazy);

    regs->currInstIdx = other.index;
    regs->spill(other.index, {});
    EXPECT_EQ(log.text, "  ; evict %0 (int) into R3 [lazy]\n  ; restore %0 (int) from R3\n  ; evict %0 (int) into R3 [lazy]\n");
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

TEST_F(RegAllocA64Test, AConstantOutOfReachGoesToASlot)
{
    for (uint32_t k : {255u, 256u, 300u})
    {
        SCOPED_TRACE(k);
        reset();
        IrOp value = inst(IrCmd::LOAD_DOUBLE, {{IrOpKind::VmConst, k}});
        IrOp call = inst(IrCmd::INVOKE_FASTCALL, {});
        inst(IrCmd::STORE_DOUBLE, {vmReg(0), value});
        finish();
        function.recordRestoreLocation(value.index, {{IrOpKind::VmConst, k}, uint8_t(IrValueKind::Double), uint8_t(IrCmd::NOP), false});

        define(value, KindA64::d);
        regs->currInstIdx = call.index;
        regs->spill(call.index, {});

        EXPECT_EQ(log.text, k < 256 ? "  ; evict %0 (double) into K255\n" : "  ; spill %0 (double) to slot 0\n");
    }
}

TEST_F(RegAllocA64Test, AnExitBlockStartsWhereTheJumpLeftItsValues)
{
    IrOp inReg = inst(IrCmd::LOAD_INT64, {vmReg(0)});
    IrOp inSlot = inst(IrCmd::LOAD_INT64, {vmReg(1)});
    IrOp inVm = inst(IrCmd::LOAD_INT, {vmReg(2)});
    IrOp call = inst(IrCmd::INVOKE_FASTCALL, {});
    IrOp guard = inst(IrCmd::CHECK_FASTCALL_RES, {inReg});
    IrOp exit = addExit(guard, {inReg, inSlot, inVm});
    begin(exit);
    inst(IrCmd::STORE_INT64, {vmReg(0), inReg});
    inst(IrCmd::STORE_INT64, {vmReg(1), inSlot});
    inst(IrCmd::STORE_INT, {vmReg(2), inVm});
    finish();
    function.recordRestoreLocation(inVm.index, {vmReg(2), uint8_t(IrValueKind::Int), uint8_t(IrCmd::NOP), false});

    define(inReg, KindA64::x);
    define(inSlot, KindA64::x);
    define(inVm, KindA64::w);

    // All three leave their registers at the call; the guard brings one back
    regs->currInstIdx = call.index;
    regs->spill(call.index, {});
    regs->currInstIdx = guard.index;
    regs->restoreReg(function.instructions[inReg.index]);
    RegisterA64 reg = regOf(inReg);

    for (IrOp value : {inReg, inSlot, inVm})
        regs->recordAndFreeLastUse(exit.index, function.instructions[value.index], guard.index);
    regs->freeTempRegs();

    // Each value's last use was the guard: nothing is held any more
    EXPECT_EQ(regs->gpr.free, regs->gpr.base);
    EXPECT_TRUE(regs->spills.empty());
    EXPECT_EQ(regs->freeSpillSlots, 0x3FFFFFu);

    regs->currInstIdx = kNoIndex;
    regs->setupExitSyncEntry(exit.index);

    EXPECT_EQ(regOf(inReg), reg);
    EXPECT_EQ(regs->gpr.defs[reg.index], inReg.index);
    EXPECT_TRUE(function.instructions[inSlot.index].spilled);
    EXPECT_TRUE(function.instructions[inVm.index].needsReload);
    // The slot of the second value (the first took slot 0) is held again
    EXPECT_EQ(regs->freeSpillSlots, 0x3FFFFFu & ~2ull);
    ASSERT_EQ(regs->spills.size(), 2u);
    EXPECT_EQ(regs->spills[1].slot, IrRegAllocA64::kVmLocation);
    // Their last uses are the exit block's stores now
    EXPECT_EQ(function.instructions[inVm.index].lastUse, function.blocks[exit.index].finish);
}

} // namespace
