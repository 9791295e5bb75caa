// The register allocator's choices, for every target: which value leaves, where it goes, and
// where it is when a call or an exit block is over.
#include "../codegen-a64/RegAllocFixtureA64.h"
#include "../codegen-x64/RegAllocFixtureX64.h"

#include "Vorn/BackendFlags.h"

#include "../common/ScopedFlag.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

// The tests that set this flag count on it leaving seven general registers, so that seven loaded
// values fill them on both targets.
VORN_FASTFLAG(DebugCodegenLimitRegs)

using namespace Vorn;
using namespace Vorn::CodeGen;

namespace
{

// RegAllocFixture builds the IR and the allocator; this adds the assembler they emit into, whose
// code size some tests read. Members of the base are reached through this-> because the base
// depends on the template argument.
template<typename Target>
struct IrRegAllocCoreTest : testing::Test, RegAllocFixture<Target>
{
    std::unique_ptr<typename Target::Build> build;

    // Hides the base's finish and hands it a new assembler, so that the code size counts from zero
    // for each case of a loop. Call it once the IR is complete and before define: it computes the
    // last uses and creates regs.
    void finish()
    {
        build = Target::makeBuild();
        RegAllocFixture<Target>::finish(*build);
    }

    IrInst& instOf(IrOp op)
    {
        return this->function.instructions[op.index];
    }
};

using Targets = testing::Types<A64::RegAllocTargetA64, X64::RegAllocTargetX64>;
TYPED_TEST_SUITE(IrRegAllocCoreTest, Targets);

TYPED_TEST(IrRegAllocCoreTest, HandsOutEachGeneralRegisterOnce)
{
    std::vector<IrOp> values;
    for (int i = 0; i < TypeParam::kGeneralCount; i++)
        values.push_back(this->inst(IrCmd::LOAD_INT64, {vmReg(i)}));
    this->finish();

    std::set<std::string> handedOut;
    // The set merges equal names, so a register handed out twice leaves it smaller than
    // kGeneralCount.
    for (IrOp value : values)
        handedOut.insert(TypeParam::name(this->define(value, TypeParam::kInt64)));

    EXPECT_EQ(int(handedOut.size()), TypeParam::kGeneralCount);
    EXPECT_EQ(this->regs->gpr.free, 0u);
    // A register set is a bit mask with one bit per register; base holds the registers the target
    // lowers with, free those not in use now.
    EXPECT_EQ(__builtin_popcount(this->regs->gpr.base), TypeParam::kGeneralCount);
    EXPECT_EQ(__builtin_popcount(this->regs->simd.base), TypeParam::kVectorCount);
}

// The general registers are full and the next instruction uses the last two values; the values
// of lastUsed are needed after all others, by one instruction.
struct VictimCase
{
    const char* title;
    // Indices into the loaded values. They must stay below kGeneralCount - 2, because the last two
    // values are operands of the instruction being lowered and may not be evicted.
    std::vector<int> lastUsed;
};

const VictimCase kVictimCases[] = {
    {"the value used furthest ahead", {5}},
    {"of values used equally far ahead, the one in the lowest register", {2, 4}},
};

TYPED_TEST(IrRegAllocCoreTest, EvictsTheValueUsedFurthestAhead)
{
    for (const VictimCase& c : kVictimCases)
    {
        SCOPED_TRACE(c.title);
        // The fixture lives through the whole loop. Without a new function and cleared log and
        // statistics, the second case would not find slot 0 in the log or a spill count of 1.
        this->reset();
        int count = TypeParam::kGeneralCount;
        std::vector<IrOp> values;
        for (int i = 0; i < count; i++)
            values.push_back(this->inst(IrCmd::LOAD_INT, {vmReg(i)}));
        IrOp sum = this->inst(IrCmd::ADD_INT, {values[count - 2], values[count - 1]});
        std::vector<IrOp> last;
        for (int i = 0; i < count; i++)
        {
            // A value outside lastUsed gets a store of its own, ahead of the FASTCALL. With {5},
            // value 5 is therefore the one whose next use is furthest; with {2, 4}, both wait for
            // the same FASTCALL and tie.
            if (std::find(c.lastUsed.begin(), c.lastUsed.end(), i) == c.lastUsed.end())
                this->inst(IrCmd::STORE_INT, {vmReg(i), values[i]});
            else
                last.push_back(values[i]);
        }
        this->inst(IrCmd::FASTCALL, last);
        this->inst(IrCmd::STORE_INT, {vmReg(100), sum});
        this->finish();

        for (IrOp value : values)
            this->define(value, TypeParam::kInt);
        // The tie is settled by register number, not by value number, and a target need not hand
        // out its registers in ascending order. The expected victim is therefore worked out from
        // the registers the values really got.
        IrOp victim = last[0];
        for (IrOp value : last)
            if (this->regOf(value).index < this->regOf(victim).index)
                victim = value;
        // Read before the eviction, which leaves the victim with noRegister.
        auto victimReg = this->regOf(victim);

        // The allocator spares the operands of the instruction named here. The sum's operands must
        // survive, since the code for the sum still has to read them.
        this->regs->currInstIdx = sum.index;
        auto reg = this->regs->allocReg(TypeParam::kInt, sum.index);

        EXPECT_EQ(reg, victimReg);
        EXPECT_TRUE(this->instOf(victim).spilled);
        EXPECT_EQ(this->regOf(victim), TypeParam::Alloc::noRegister());
        EXPECT_NE(this->regOf(values[count - 2]), TypeParam::Alloc::noRegister());
        EXPECT_EQ(this->log.text, "  ; spill %" + std::to_string(victim.index) + " (int) to slot 0\n");
        EXPECT_EQ(this->stats.spillsToSlot, 1);
        EXPECT_EQ(TypeParam::slotsUsed(*this->regs, this->stats), 1u);
        EXPECT_FALSE(this->regs->error);
    }
}

TYPED_TEST(IrRegAllocCoreTest, NoVictimAmongTheOperandsIsAnError)
{
    // With seven registers, the seven loads leave none free, and all seven values are operands of
    // the call below.
    ScopedFlag<bool> limit(FFlag::DebugCodegenLimitRegs, true);

    std::vector<IrOp> values;
    for (int i = 0; i < 7; i++)
        values.push_back(this->inst(IrCmd::LOAD_INT, {vmReg(i)}));
    IrOp user = this->inst(IrCmd::INVOKE_FASTCALL, values);
    this->finish();

    for (IrOp value : values)
        this->define(value, TypeParam::kInt);

    this->regs->currInstIdx = user.index;
    // A temporary needs a register, but each one holds an operand of the current instruction. The
    // allocator reports this through error instead of evicting a value the instruction is about to
    // read.
    this->regs->allocTemp(TypeParam::kInt);
    EXPECT_TRUE(this->regs->error);

    // Outside of an instruction nothing may be evicted at all
    this->regs->error = false;
    this->regs->currInstIdx = kNoIndex;
    this->regs->allocReg(TypeParam::kInt, user.index);
    EXPECT_TRUE(this->regs->error);
}

TYPED_TEST(IrRegAllocCoreTest, AnOperandOnlyItsExitStoresIsEvictedAndKeptWhileTheExitNeedsIt)
{
    ScopedFlag<bool> limit(FFlag::DebugCodegenLimitRegs, true);

    for (bool exitUseCheck : {true, false})
    {
        SCOPED_TRACE(exitUseCheck ? "exit use check" : "no exit use check");
        ScopedFlag<bool> check(FFlag::VornCodegenA64ExitUseCheck, exitUseCheck);

        this->reset();
        std::vector<IrOp> values;
        for (int i = 0; i < 7; i++)
            values.push_back(this->inst(IrCmd::LOAD_INT, {vmReg(i)}));
        // The guard reads six values itself; its exit stores the seventh back
        IrOp guard = this->inst(IrCmd::CHECK_FASTCALL_RES, std::vector<IrOp>(values.begin(), values.begin() + 6));
        // The exit becomes the guard's last operand and values[6] goes on the list of values the
        // exit uses. That makes the guard the last use of a value it does not read itself.
        this->addExit(guard, {values[6]});
        this->finish();

        for (IrOp value : values)
            this->define(value, TypeParam::kInt);
        auto stored = this->regOf(values[6]);

        this->regs->currInstIdx = guard.index;
        // Six registers hold operands of the guard, so the seventh value's register is the only
        // one that can be given away.
        EXPECT_EQ(this->regs->allocTemp(TypeParam::kInt), stored);
        EXPECT_FALSE(this->regs->error);

        // Its last use is the exit: without the check the exit finds nothing
        EXPECT_EQ(this->instOf(values[6]).lastUse, guard.index);
        // The value is lost only when two things meet: the check is off, and the policy drops
        // values whose last use is the current instruction. A policy that saves dying values keeps
        // it under both settings.
        bool saved = exitUseCheck || !this->regs->policy.dropsValuesDyingHere;
        EXPECT_EQ(this->log.text, saved ? "  ; spill %6 (int) to slot 0\n" : "");
        EXPECT_EQ(this->instOf(values[6]).spilled, saved);
    }
}

TYPED_TEST(IrRegAllocCoreTest, EveryValueReturnsToItsRegisterAfterACall)
{
    // As many values as the frame's slots take
    std::vector<IrOp> values;
    for (int i = 0; i < 7; i++)
        values.push_back(this->inst(IrCmd::LOAD_INT64, {vmReg(i)}));
    // Five doubles and five tagged values follow the seven integers. Counted as slotsOf does in
    // RegAllocTargetText.h, that is 7 * 2 + 5 * 2 + 5 * 4 = 44 slots of four bytes.
    for (int i = 0; i < 10; i++)
        values.push_back(this->inst(i % 2 ? IrCmd::LOAD_TVALUE : IrCmd::LOAD_DOUBLE, {vmReg(20 + i)}));
    // The call reads nothing, but the values are used by the FASTCALL after it, so all seventeen
    // are live across it.
    IrOp call = this->inst(IrCmd::INVOKE_FASTCALL, {});
    this->inst(IrCmd::FASTCALL, values);
    this->finish();

    std::vector<typename TypeParam::Register> before;
    for (size_t i = 0; i < values.size(); i++)
    {
        bool tvalue = this->instOf(values[i]).cmd == IrCmd::LOAD_TVALUE;
        before.push_back(this->define(values[i], i < 7 ? TypeParam::kInt64 : tvalue ? TypeParam::kTvalue : TypeParam::kDouble));
    }

    this->regs->currInstIdx = call.index;
    // The returned position tells restore which spills to undo, so the two calls belong together
    // around a call.
    size_t start = this->regs->spill(call.index, {});
    EXPECT_EQ(this->regs->gpr.free, this->regs->gpr.base);
    EXPECT_EQ(this->regs->simd.free, this->regs->simd.base);

    this->regs->restore(start);

    for (size_t i = 0; i < values.size(); i++)
    {
        EXPECT_EQ(this->regOf(values[i]), before[i]) << i;
        EXPECT_FALSE(this->instOf(values[i]).spilled);
    }
    EXPECT_TRUE(this->regs->spills.empty());
    EXPECT_EQ(this->regs->slots.freeCount(), this->regs->policy.slotCount);
    // Seven integers and ten vector values; restoring does not lower the count.
    EXPECT_EQ(this->stats.spillsToSlot, 17);
    EXPECT_FALSE(this->regs->error);
}

TYPED_TEST(IrRegAllocCoreTest, AValueThatDiesAtTheCallIsSavedOnlyWhereThePolicySaysSo)
{
    IrOp value = this->inst(IrCmd::LOAD_INT64, {vmReg(0)});
    // The call is the value's only use, hence also its last.
    IrOp call = this->inst(IrCmd::INVOKE_FASTCALL, {value});
    this->finish();

    this->define(value, TypeParam::kInt64);
    this->regs->currInstIdx = call.index;
    this->regs->spill(call.index, {});

    bool dropped = this->regs->policy.dropsValuesDyingHere;
    EXPECT_EQ(this->regs->spills.empty(), dropped);
    // The assembler is new, so a size of zero means that the spill emitted no store. The register
    // must be free afterwards under both policies.
    EXPECT_EQ(this->build->getCodeSize() == 0, dropped);
    EXPECT_EQ(this->log.text, dropped ? "" : "  ; spill %0 (int64) to slot 0\n");
    EXPECT_EQ(this->regs->gpr.free, this->regs->gpr.base);
}

// The comment lines, with %r where the register's name may stand.
struct LogCase
{
    IncludeIrPrefix prefix;
    bool includeAssembly;
    const char* expected;
};

// [lazy] marks the eviction that has to make the deferred store; the second eviction lacks it
// because R3 holds the value by then. The prefix goes before the two leading spaces, which gives
// "#   ;".
const LogCase kLogCases[] = {
    {IncludeIrPrefix::No, false, "  ; evict %0 (int) into R3 [lazy]\n  ; restore %0 (int) from R3\n  ; evict %0 (int) into R3\n"},
    {IncludeIrPrefix::Yes, false, "#   ; evict %0 (int) into R3 [lazy]\n#   ; restore %0 (int) from R3\n#   ; evict %0 (int) into R3\n"},
    {IncludeIrPrefix::No, true, "  ; evict %0 (int%r) into R3 [lazy]\n  ; restore %0 (int%r) from R3\n  ; evict %0 (int%r) into R3\n"},
};

std::string withName(std::string text, const std::string& name)
{
    // The search goes on behind the inserted name, so the replaced text is not scanned again. A
    // logged name brings its own leading space: "(int%r)" becomes "(int w0)" for " w0" and "(int)"
    // for an empty name.
    for (size_t at = text.find("%r"); at != std::string::npos; at = text.find("%r", at + name.size()))
        text.replace(at, 2, name);
    return text;
}

TYPED_TEST(IrRegAllocCoreTest, EvictionIntoAVmLocationStoresALazyValueOnce)
{
    for (const LogCase& c : kLogCases)
    {
        // reset leaves the options alone, so each case sets both fields itself.
        this->options.includeIrPrefix = c.prefix;
        this->options.includeAssembly = c.includeAssembly;
        this->reset();
        IrOp value = this->inst(IrCmd::LOAD_INT, {vmReg(7)});
        IrOp call = this->inst(IrCmd::INVOKE_FASTCALL, {});
        IrOp later = this->inst(IrCmd::STORE_INT, {vmReg(9), value});
        this->finish();
        // R3 is neither the register the value was loaded from nor the one it is stored to, so the
        // log can name it only from this recorded location.
        this->recordLazyLocation(value, 3, IrValueKind::Int);

        auto reg = this->define(value, TypeParam::kInt);
        this->regs->currInstIdx = call.index;
        this->regs->spill(call.index, {});
        EXPECT_TRUE(this->instOf(value).needsReload);
        EXPECT_FALSE(this->function.valueRestoreOps[value.index].lazy);
        size_t stored = this->build->getCodeSize();
        EXPECT_NE(stored, 0u);

        this->regs->currInstIdx = later.index;
        this->regs->restoreReg(this->instOf(value));
        EXPECT_EQ(this->regOf(value), reg);
        EXPECT_FALSE(this->instOf(value).needsReload);
        size_t reloaded = this->build->getCodeSize();
        EXPECT_GT(reloaded, stored);
        // One past the value's last use. Spilling at later.index itself would let a policy that
        // drops dying values discard this one, and the third comment line would be missing.
        this->regs->spill(later.index + 1, {});

        // The second eviction stores nothing
        EXPECT_EQ(this->build->getCodeSize(), reloaded);
        EXPECT_EQ(this->log.text, withName(c.expected, c.includeAssembly ? TypeParam::logged(reg) : ""));
        EXPECT_EQ(this->stats.spillsToRestore, 2);
        EXPECT_EQ(this->stats.spillsToSlot, 0);
    }
}

TYPED_TEST(IrRegAllocCoreTest, TakingAHeldRegisterSavesItsValueWhereThePolicySaysSo)
{
    IrOp held = this->inst(IrCmd::LOAD_INT, {vmReg(0)});
    IrOp taker = this->inst(IrCmd::INVOKE_FASTCALL, {});
    this->inst(IrCmd::STORE_INT, {vmReg(1), held});
    this->finish();

    auto reg = this->define(held, TypeParam::kInt);
    this->regs->currInstIdx = taker.index;
    this->regs->takeReg(reg, taker.index);

    // With takeSavesHolder the old value moves to a slot and loses its register. Without it the
    // register's entry in defs changes hands, while the old value's instruction still names the
    // register and nothing is saved.
    bool saved = this->regs->policy.takeSavesHolder;
    EXPECT_EQ(this->regs->gpr.defs[reg.index], taker.index);
    EXPECT_EQ(this->instOf(held).spilled, saved);
    EXPECT_EQ(this->regOf(held) == reg, !saved);
    EXPECT_EQ(this->log.text, saved ? "  ; spill %0 (int) to slot 0\n" : "");
}

TYPED_TEST(IrRegAllocCoreTest, AStoreMadeByACallSpillIsDeferredAgainAfterIt)
{
    // The calls of some instructions run on one of their paths only: the store made for a call
    // there is missing on the other path, so the location stays lazy for later evictions.
    IrOp value = this->inst(IrCmd::LOAD_INT, {vmReg(7)});
    IrOp call = this->inst(IrCmd::CMP_ANY, {});
    IrOp other = this->inst(IrCmd::INVOKE_FASTCALL, {});
    this->inst(IrCmd::STORE_INT, {vmReg(9), value});
    this->finish();
    this->recordLazyLocation(value, 3, IrValueKind::Int);

    this->define(value, TypeParam::kInt);
    this->regs->currInstIdx = call.index;
    // The spill makes the store into R3; the restore after it marks the location lazy again,
    // because CMP_ANY may have skipped that store on one of its paths.
    this->regs->restore(this->regs->spill(call.index, {}));
    EXPECT_TRUE(this->function.valueRestoreOps[value.index].lazy);

    this->regs->currInstIdx = other.index;
    this->regs->spill(other.index, {});
    EXPECT_EQ(this->log.text, "  ; evict %0 (int) into R3 [lazy]\n  ; restore %0 (int) from R3\n  ; evict %0 (int) into R3 [lazy]\n");
}

TYPED_TEST(IrRegAllocCoreTest, AConstantOutOfReachGoesToASlot)
{
    for (uint32_t k : {255u, 256u, 300u})
    {
        SCOPED_TRACE(k);
        this->reset();
        IrOp value = this->inst(IrCmd::LOAD_DOUBLE, {{IrOpKind::VmConst, k}});
        IrOp call = this->inst(IrCmd::INVOKE_FASTCALL, {});
        this->inst(IrCmd::STORE_DOUBLE, {vmReg(0), value});
        this->finish();
        // Not lazy: the number already sits in the constant table, so evicting it takes no store,
        // only a later reload.
        this->function.recordRestoreLocation(value.index, {{IrOpKind::VmConst, k}, uint8_t(IrValueKind::Double), uint8_t(IrCmd::NOP), false});

        this->define(value, TypeParam::kDouble);
        this->regs->currInstIdx = call.index;
        this->regs->spill(call.index, {});

        // Beyond the policy's limit the recorded location is of no use to the allocator, and the
        // value is stored to a slot like one without a location.
        bool reachable = k <= this->regs->policy.maxRestoreConstant;
        EXPECT_EQ(this->log.text, reachable ? "  ; evict %0 (double) into K" + std::to_string(k) + "\n" : "  ; spill %0 (double) to slot 0\n");
    }
}

TYPED_TEST(IrRegAllocCoreTest, AnExitBlockStartsWhereTheJumpLeftItsValues)
{
    IrOp inReg = this->inst(IrCmd::LOAD_INT64, {vmReg(0)});
    IrOp inSlot = this->inst(IrCmd::LOAD_INT64, {vmReg(1)});
    IrOp inVm = this->inst(IrCmd::LOAD_INT, {vmReg(2)});
    IrOp call = this->inst(IrCmd::INVOKE_FASTCALL, {});
    IrOp guard = this->inst(IrCmd::CHECK_FASTCALL_RES, {inReg});
    IrOp exit = this->addExit(guard, {inReg, inSlot, inVm});
    // Instructions added from here on belong to the exit block; block 0 ends at the guard.
    this->begin(exit);
    this->inst(IrCmd::STORE_INT64, {vmReg(0), inReg});
    this->inst(IrCmd::STORE_INT64, {vmReg(1), inSlot});
    this->inst(IrCmd::STORE_INT, {vmReg(2), inVm});
    this->finish();
    // The value was loaded from R2, which still holds it, so its eviction takes neither a store
    // nor a slot.
    this->function.recordRestoreLocation(inVm.index, {vmReg(2), uint8_t(IrValueKind::Int), uint8_t(IrCmd::NOP), false});

    this->define(inReg, TypeParam::kInt64);
    this->define(inSlot, TypeParam::kInt64);
    this->define(inVm, TypeParam::kInt);

    // All three leave their registers at the call; the guard brings one back
    this->regs->currInstIdx = call.index;
    this->regs->spill(call.index, {});
    this->regs->currInstIdx = guard.index;
    this->regs->restoreReg(this->instOf(inReg));
    auto reg = this->regOf(inReg);
    ASSERT_EQ(this->regs->spills.size(), 2u);
    // Which of the two entries comes first after the restore is not assumed, so the slot is looked
    // up by instruction.
    uint16_t slot = this->regs->spills[0].inst == inSlot.index ? this->regs->spills[0].slot : this->regs->spills[1].slot;
    // Only inSlot holds slots now, and how many an int64 takes depends on the target.
    unsigned slotsHeld = this->regs->policy.slotCount - this->regs->slots.freeCount();

    // Each call notes for the exit block where the value is at this moment, then frees its
    // register or slots, as the guard was its last use.
    for (IrOp value : {inReg, inSlot, inVm})
        this->regs->recordAndFreeLastUse(exit.index, this->instOf(value), guard.index);
    this->regs->freeTempRegs();

    // Each value's last use was the guard: nothing is held any more
    EXPECT_EQ(this->regs->gpr.free, this->regs->gpr.base);
    EXPECT_TRUE(this->regs->spills.empty());
    EXPECT_EQ(this->regs->slots.freeCount(), this->regs->policy.slotCount);

    this->regs->currInstIdx = kNoIndex;
    // Puts the noted places back: the register is occupied again, the slots are claimed again and
    // the spill list is rebuilt. Without this, the exit's stores would look for their operands in
    // places the allocator regards as free.
    this->regs->setupExitSyncEntry(exit.index);

    EXPECT_EQ(this->regOf(inReg), reg);
    EXPECT_EQ(this->regs->gpr.defs[reg.index], inReg.index);
    EXPECT_TRUE(this->instOf(inSlot).spilled);
    EXPECT_TRUE(this->instOf(inVm).needsReload);
    // The second value's slot is held again, and only it
    EXPECT_FALSE(this->regs->slots.isFree(slot));
    EXPECT_EQ(this->regs->slots.freeCount(), this->regs->policy.slotCount - slotsHeld);
    ASSERT_EQ(this->regs->spills.size(), 2u);
    EXPECT_EQ(this->regs->spills[0].slot, slot);
    // kVmLocation in place of a slot number marks a value that waits in a VM register or constant.
    EXPECT_EQ(this->regs->spills[1].slot, TypeParam::Alloc::kVmLocation);
    // Their last uses are the exit block's stores now
    EXPECT_EQ(this->instOf(inVm).lastUse, this->function.blocks[exit.index].finish);
}

// Of slots 0 to 53, those below takenBelow and the listed ones are taken; where a run of count
// slots starting at a multiple of alignment goes, never across slot 26.
struct RunCase
{
    const char* title;
    unsigned takenBelow;
    std::vector<unsigned> alsoTaken;
    unsigned count;
    unsigned alignment;
    uint16_t expected;
};

// The boundary cases, worked out: with slots 0 to 24 taken, a pair at 25 would cover 25 and 26, so
// it moves to 26. With 0 to 23 taken, four at 24 would reach 27 and move to 26 as well. In the
// last case 50, 52 and 53 are free, which is no run of four.
const RunCase kRunCases[] = {
    {"one slot: the lowest free", 2, {3}, 1, 1, 2},
    {"a pair anywhere", 1, {2}, 2, 1, 3},
    {"a pair never across the boundary", 25, {}, 2, 1, 26},
    {"an aligned pair skips an odd start", 1, {}, 2, 2, 2},
    {"an aligned run of four never across the boundary", 24, {}, 4, 2, 26},
    {"no room at the end", 50, {51}, 4, 2, SpillSlotSet::kNone},
};

TEST(SpillSlotSet, FindsTheLowestRunThatFits)
{
    for (const RunCase& c : kRunCases)
    {
        SCOPED_TRACE(c.title);
        SpillSlotSet slots;
        slots.reset(54);
        slots.claim(0, c.takenBelow);
        for (unsigned slot : c.alsoTaken)
            slots.claim(slot, 1);

        EXPECT_EQ(slots.findRun(c.count, c.alignment, 26), c.expected);
    }
}

TEST(SpillSlotSet, HandsOutOnlyItsSlots)
{
    SpillSlotSet slots;
    slots.reset(70);
    EXPECT_EQ(slots.freeCount(), 70u);
    EXPECT_TRUE(slots.isFree(69));
    EXPECT_FALSE(slots.isFree(70));

    // Takes slots 62 to 65. The boundary of 0 in the searches below holds no run back, since no
    // run can start before it.
    slots.claim(62, 4);
    EXPECT_EQ(slots.findRun(2, 1, 0), 0);
    EXPECT_EQ(slots.findRun(5, 1, 0), 0);
    // Leaves 60, 61 and 66 to 69 free: a pair fits at 60, three only at 66, and five nowhere.
    slots.claim(0, 60);
    EXPECT_EQ(slots.findRun(2, 1, 0), 60);
    EXPECT_EQ(slots.findRun(3, 1, 0), 66);
    EXPECT_EQ(slots.findRun(5, 1, 0), SpillSlotSet::kNone);

    slots.release(62, 4);
    // Slots 60 to 69 are one free run again, so five fit at its start.
    EXPECT_EQ(slots.findRun(5, 1, 0), 60);
    EXPECT_EQ(slots.freeCount(), 10u);
}

} // namespace
