// What the x64 side of the register allocator decides and emits: its registers and their order,
// its frame and callback-area slots, its stores and reloads, and the scoped temporaries and spills.
#include "ObjdumpCheckX64.h"
#include "RegAllocFixtureX64.h"

#include "Vorn/BackendFlags.h"

#include "../common/ScopedFlag.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using namespace Vorn;
using namespace Vorn::CodeGen;
using namespace Vorn::CodeGen::X64;

namespace
{

// Drives the register allocator by hand, without lowering a real function. A test lists IR
// instructions, calls finish to get an assembler and an allocator over them, gives values
// registers with define, and then moves currInstIdx to the instruction where it wants values
// evicted or restored. Results are read from the assembler's text, the log and the allocator's
// state. Instructions come before finish, while restore locations are recorded after it; a test
// that loops over cases calls reset first.
struct RegAllocX64Test : testing::Test, RegAllocFixtureX64
{
    // Replaced by each finish, so the text starts empty for every case of a loop and can be
    // compared whole.
    std::unique_ptr<AssemblyBuilderX64> build;

    // Hides the fixture's own finish and passes it an assembler for the chosen convention, which
    // decides how many registers the allocator has.
    void finish(ABIX64 abi = ABIX64::SystemV)
    {
        build = std::make_unique<AssemblyBuilderX64>(nullptr, /* wantText */ true, abi);
        RegAllocFixtureX64::finish(*build);
    }

    // Only for operands of kind Inst, since the index is looked up in the instruction list without
    // checking the kind.
    IrInst& instOf(IrOp op)
    {
        return function.instructions[op.index];
    }
};

std::string name(RegisterX64 reg)
{
    return RegAllocTargetX64::name(reg);
}

TEST_F(RegAllocX64Test, HandsOutRegistersInItsOrder)
{
    // Instructions are numbered from 0 in the order they are added, so the operands built by hand
    // below name these loads.
    for (int i = 0; i < 12; i++)
        inst(IrCmd::LOAD_INT64, {vmReg(i)});
    finish(ABIX64::Windows);

    // None of the values is freed in between, so each define has to move on to the next register
    // in the order.
    std::vector<std::string> general;
    for (uint32_t i = 0; i < 10; i++)
        general.push_back(name(define({IrOpKind::Inst, i}, SizeX64::qword)));
    EXPECT_EQ(general, (std::vector<std::string>{"rax", "rdx", "rcx", "rbx", "rsi", "rdi", "r8", "r9", "r10", "r11"}));
    // Windows leaves ten vector registers
    EXPECT_EQ(regs->simd.base, 0x3FFu);
    // All ten general registers are taken by now, yet the vector value still gets the first of its
    // own kind: the two sets are counted apart.
    EXPECT_EQ(name(define({IrOpKind::Inst, 10}, SizeX64::xmmword)), "xmm0");
}

// A value of kind in a register of size, lazily in VM register 3, evicted at a call and reloaded.
struct LazyCase
{
    // Selects both the load that makes the value and the part of the VM register that is written.
    IrValueKind kind;
    SizeX64 size;
    const char* store;
    const char* reload;
};

// A VM register takes 16 bytes, so register 3 starts at 3 * 16 = 48, which is 030h, and its tag
// word lies 12 bytes further at 03Ch.
const LazyCase kLazyCases[] = {
    // The value, then a nil tag
    {IrValueKind::Int, SizeX64::dword, " mov         dword ptr [r14+030h],eax\n mov         dword ptr [r14+03Ch],0\n", " mov         eax,dword ptr [r14+030h]\n"},
    {IrValueKind::Double, SizeX64::xmmword, " vmovsd      qword ptr [r14+030h],xmm0\n mov         dword ptr [r14+03Ch],0\n",
        " vmovsd      xmm0,qword ptr [r14+030h]\n"},
    // A tag is its own tag word: no nil written over it
    {IrValueKind::Tag, SizeX64::dword, " mov         dword ptr [r14+03Ch],eax\n", " mov         eax,dword ptr [r14+03Ch]\n"},
    {IrValueKind::Tvalue, SizeX64::xmmword, " vmovups     xmmword ptr [r14+030h],xmm0\n", " vmovups     xmm0,xmmword ptr [r14+030h]\n"},
};

TEST_F(RegAllocX64Test, ALazyValueIsStoredOnceAndReloadedFromItsVmRegister)
{
    for (const LazyCase& c : kLazyCases)
    {
        SCOPED_TRACE(getValueKindName(c.kind));
        reset();
        IrCmd load = c.kind == IrValueKind::Int ? IrCmd::LOAD_INT : c.kind == IrValueKind::Double ? IrCmd::LOAD_DOUBLE
                                                                   : c.kind == IrValueKind::Tag  ? IrCmd::LOAD_TAG
                                                                                                 : IrCmd::LOAD_TVALUE;
        IrOp value = inst(load, {vmReg(7)});
        IrOp call = inst(IrCmd::INVOKE_FASTCALL, {});
        // This use after the call keeps the value alive there; without it there would be no reason
        // to save it.
        IrOp later = inst(IrCmd::STORE_INT, {vmReg(9), value});
        finish();
        recordLazyLocation(value, 3, c.kind);

        define(value, c.size);
        regs->currInstIdx = call.index;
        regs->preserveAndFreeInstValues();
        // Copied now because the text keeps growing, and the last check needs to know where the
        // eviction ended.
        std::string firstEviction = build->text;

        regs->currInstIdx = later.index;
        // The value may come back in any free register; here that is eax or xmm0 again, which the
        // expected reload lines rely on.
        regs->restore(instOf(value), /* intoOriginalLocation */ false);
        // The VM register still holds the value, so evicting it again must write nothing. The text
        // may therefore grow by the reload alone.
        regs->preserve(instOf(value));

        EXPECT_EQ(firstEviction, c.store);
        EXPECT_EQ(build->text, firstEviction + c.reload);
        expectObjdumpAgrees(*build);
    }
}

TEST_F(RegAllocX64Test, AnIntegerComesBackFromTheNumberItWasConvertedTo)
{
    // The unsigned case converts into the 64-bit rax, since a number such as 3000000000 does not
    // fit a signed 32-bit result. The signed case needs only eax.
    for (IrCmd conversion : {IrCmd::INT_TO_NUM, IrCmd::UINT_TO_NUM})
    {
        SCOPED_TRACE(getCmdName(conversion));
        reset();
        IrOp value = inst(IrCmd::LOAD_INT, {vmReg(1)});
        IrOp call = inst(IrCmd::INVOKE_FASTCALL, {});
        inst(IrCmd::STORE_INT, {vmReg(9), value});
        finish();
        // VM register 5 holds the same number as a double, at 5 * 16 = 80, which is 050h.
        function.recordRestoreLocation(value.index, {vmReg(5), uint8_t(IrValueKind::Double), uint8_t(conversion), false});

        define(value, SizeX64::dword);
        regs->currInstIdx = call.index;
        {
            // Leaving this scope emits the reload. Comparing the whole text afterwards also shows
            // that the eviction itself stored nothing.
            ScopedSpills spills(*regs);
            regs->preserveAndFreeInstValues();
        }

        EXPECT_EQ(build->text, conversion == IrCmd::INT_TO_NUM ? " vcvttsd2si  eax,qword ptr [r14+050h]\n" : " vcvttsd2si  rax,qword ptr [r14+050h]\n");
        expectObjdumpAgrees(*build);
    }
}

// 20 slots of general values and 4 of doubles are taken when a value of four slots is spilled.
struct RunCase
{
    bool noEcbData;
    const char* line;
    const char* store;
    const char* reload;
};

// Slot 24 is 96 bytes into the spill area, and 0A8h is 168, so the area starts at rsp+72. In the
// callback case r11 carries the address; it is saved at rsp+040h and put back, so a value it may
// hold survives.
const RunCase kRunCases[] = {
    {true, "  ; spill %12 (tvalue) to slot 24\n", " vmovups     xmmword ptr [rsp+0A8h],xmm2\n", " vmovups     xmm2,xmmword ptr [rsp+0A8h]\n"},
    // Slots 24 and 25 end the frame: the run goes to the callback area, through r11
    {false, "  ; spill %12 (tvalue) to slot 26\n",
        " mov         qword ptr [rsp+040h],r11\n mov         r11,qword ptr [r15+018h]\n lea         r11,[r11+05A0h]\n"
        " vmovups     xmmword ptr [r11],xmm2\n mov         r11,qword ptr [rsp+040h]\n",
        " mov         qword ptr [rsp+040h],r11\n mov         r11,qword ptr [r15+018h]\n lea         r11,[r11+05A0h]\n"
        " vmovups     xmm2,xmmword ptr [r11]\n mov         r11,qword ptr [rsp+040h]\n"},
};

// Ten general values at two slots each and two doubles at two each fill slots 0 to 23. Four more
// slots end at 28, or at 30 when the run skips 24 and 25. maxUsedSlot counts pairs of slots, hence
// 14 and 15.
TEST_F(RegAllocX64Test, ARunOfFourSlotsStaysInTheFrameOrTheCallbackArea)
{
    for (const RunCase& c : kRunCases)
    {
        SCOPED_TRACE(c.noEcbData ? "no callback data" : "callback data");
        // Set before finish, so the assembler and allocator are created under the flag they are
        // tested with.
        ScopedFlag<bool> noEcbData(FFlag::VornCodegenNoEcbData, c.noEcbData);

        reset();
        std::vector<IrOp> values;
        for (int i = 0; i < 10; i++)
            values.push_back(inst(IrCmd::LOAD_INT64, {vmReg(i)}));
        for (int i = 0; i < 2; i++)
            values.push_back(inst(IrCmd::LOAD_DOUBLE, {vmReg(20 + i)}));
        values.push_back(inst(IrCmd::LOAD_TVALUE, {vmReg(30)}));
        IrOp call = inst(IrCmd::INVOKE_FASTCALL, {});
        // Uses all thirteen values after the call, so none can be dropped instead of spilled.
        inst(IrCmd::FASTCALL, values);
        finish();

        std::vector<RegisterX64> before;
        for (size_t i = 0; i < values.size(); i++)
            before.push_back(define(values[i], i < 10 ? SizeX64::qword : SizeX64::xmmword));

        regs->currInstIdx = call.index;
        {
            // The store is checked inside the scope and the reload after it, because the end of
            // the scope is what brings the values back.
            ScopedSpills spills(*regs);
            regs->preserveAndFreeInstValues();
            // The four-slot value is the last one spilled, so the last spill line of the log is
            // its own.
            EXPECT_EQ(log.text.substr(log.text.rfind("  ; spill")), c.line);
            EXPECT_NE(build->text.find(c.store), std::string::npos) << build->text;
        }

        EXPECT_NE(build->text.find(c.reload), std::string::npos) << build->text;
        for (size_t i = 0; i < values.size(); i++)
            EXPECT_EQ(regOf(values[i]), before[i]) << i;
        EXPECT_TRUE(regs->spills.empty());
        EXPECT_FALSE(regs->error);
        // 28 slots of 4 bytes
        EXPECT_EQ(regs->maxUsedSlot, c.noEcbData ? 14u : 15u);
        expectObjdumpAgrees(*build);
    }
}

TEST_F(RegAllocX64Test, ScopedSpillsBringBackOnlyTheirOwn)
{
    IrOp early = inst(IrCmd::LOAD_INT64, {vmReg(0)});
    IrOp late = inst(IrCmd::LOAD_INT64, {vmReg(1)});
    IrOp call = inst(IrCmd::INVOKE_FASTCALL, {});
    inst(IrCmd::FASTCALL, {early, late});
    finish();

    define(early, SizeX64::qword);
    RegisterX64 lateReg = define(late, SizeX64::qword);
    regs->currInstIdx = call.index;
    // Done before the scope opens, so this spill does not belong to it and has to outlive it.
    regs->preserve(instOf(early));
    {
        ScopedSpills spills(*regs);
        regs->preserve(instOf(late));
    }

    // The late value is back in the very register it had, while the early one stays spilled until
    // someone restores it.
    EXPECT_EQ(regOf(late), lateReg);
    EXPECT_TRUE(instOf(early).spilled);
    // An assertion, because the next line reads the first entry.
    ASSERT_EQ(regs->spills.size(), 1u);
    EXPECT_EQ(regs->spills[0].inst, early.index);
}

TEST_F(RegAllocX64Test, AStoreMadeInsideScopedSpillsIsDeferredAgainAfterThem)
{
    // The spills of a call made on one path only: the store is missing on the other path
    IrOp value = inst(IrCmd::LOAD_INT, {vmReg(7)});
    IrOp onePath = inst(IrCmd::CMP_ANY, {});
    IrOp other = inst(IrCmd::INVOKE_FASTCALL, {});
    inst(IrCmd::STORE_INT, {vmReg(9), value});
    finish();
    recordLazyLocation(value, 3, IrValueKind::Int);

    define(value, SizeX64::dword);
    regs->currInstIdx = onePath.index;
    {
        ScopedSpills spills(*regs);
        regs->preserveAndFreeInstValues();
    }
    // The end of the scope restored the value and marked its location as not yet stored. Without
    // that, the next eviction would take the VM register as written, though on the other path it
    // is not.
    EXPECT_TRUE(function.valueRestoreOps[value.index].lazy);

    // The second eviction has to store again, which is the second [lazy] line in the log.
    regs->currInstIdx = other.index;
    regs->preserveAndFreeInstValues();
    EXPECT_EQ(log.text, "  ; evict %0 (int) into R3 [lazy]\n  ; restore %0 (int) from R3\n  ; evict %0 (int) into R3 [lazy]\n");
}

TEST_F(RegAllocX64Test, WindowsEvictsRatherThanHandOutXmm10)
{
    // Value i is stored by instruction 11 + i, so among the first ten, value 9 has the furthest
    // use, instruction 20, and its xmm9 is the one given up.
    std::vector<IrOp> values;
    for (int i = 0; i < 11; i++)
        values.push_back(inst(IrCmd::LOAD_DOUBLE, {vmReg(i)}));
    for (int i = 0; i < 11; i++)
        inst(IrCmd::STORE_DOUBLE, {vmReg(i), values[i]});
    finish(ABIX64::Windows);

    // Only ten values are defined, which fills the vector registers Windows leaves; the eleventh
    // is requested directly below.
    for (int i = 0; i < 10; i++)
        define(values[i], SizeX64::xmmword);
    regs->currInstIdx = values[10].index;
    RegisterX64 reg = regs->allocReg(SizeX64::xmmword, values[10].index);

    // The value used last of the ten leaves
    EXPECT_EQ(reg, xmm9);
    EXPECT_TRUE(instOf(values[9]).spilled);
    EXPECT_EQ(log.text, "  ; spill %9 (double) to slot 0\n");
}

TEST_F(RegAllocX64Test, NoRegisterLeftForAnInstructionIsAnError)
{
    IrOp user = inst(IrCmd::INVOKE_FASTCALL, {});
    finish();

    // Temporaries hold every general register
    regs->currInstIdx = user.index;
    // Holding them in the vector keeps all ten registers taken past the loop body, as a temporary
    // gives its register back when it is destroyed.
    std::vector<std::unique_ptr<ScopedRegX64>> temporaries;
    for (int i = 0; i < 10; i++)
        temporaries.push_back(std::make_unique<ScopedRegX64>(*regs, SizeX64::qword));
    EXPECT_FALSE(regs->error);
    EXPECT_FALSE(regs->canTakeReg(rax));

    // A temporary belongs to no instruction, so there is nothing to spill in its place. The
    // request returns noreg and sets the error flag, which taking the ten temporaries had not
    // done.
    EXPECT_EQ(regs->allocReg(SizeX64::qword, user.index), noreg);
    EXPECT_TRUE(regs->error);
}

} // namespace
