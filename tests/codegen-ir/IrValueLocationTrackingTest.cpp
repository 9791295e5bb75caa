// Restore locations as lowering walks the instructions: what each instruction records and
// invalidates, the comments it leaves in the listing, and the restore callback.
#include "Vorn/Test/IrFixture.h"

#include "../common/ScopedFlag.h"

#include "Vorn/IrValueLocationTracking.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

VORN_FASTFLAG(VornCodegenForwardRematerialize)

namespace Vorn
{
namespace CodeGen
{
namespace
{

// Builds a small IR function by hand and keeps what the tracker reports about it. The log points
// at the options member and the tracker's callback points at this object, so it has to stay in
// place and outlive the trackers it hands out.
struct Tracking
{
    IrFixture ir;
    AssemblyOptions options;
    LogBuilder log;
    // Instruction indices in the order in which the callback was asked to restore them.
    std::vector<uint32_t> restored;

    Tracking()
    {
        // Without this the tracker still records locations but writes no comments, as the last
        // test shows.
        options.includeRegSpills = true;
        // The log keeps a pointer, so a test can change the options after construction and still
        // affect the output.
        log.options = &options;
        ir.begin(ir.block());
    }

    // Each value's last use is given by hand; 0 means none after its definition.
    IrOp inst(IrCmd cmd, std::initializer_list<IrOp> ops, uint32_t lastUse = 0)
    {
        IrOp op = ir.inst(cmd, ops);
        // A number past the final instruction, such as 9 or 99, keeps the value live for the whole
        // walk, so a lost location can't be put down to the value having expired.
        ir.at(op).lastUse = lastUse;
        return op;
    }

    IrOp constInt(int value)
    {
        return ir.constInt(value);
    }

    // Lowers instructions from first to the end, as a lowering calls the tracker.
    void lower(IrValueLocationTracking& tracker, uint32_t first = 0)
    {
        // A test that has lowered instruction 0 itself, to look at the state in between, passes 1
        // to go on from there.
        for (uint32_t i = first; i < ir.function.instructions.size(); ++i)
        {
            tracker.beforeInstLowering(ir.function.instructions[i]);
            tracker.afterInstLowering(ir.function.instructions[i], i);
        }
    }

    IrValueLocationTracking tracker()
    {
        IrValueLocationTracking t(&log, ir.function);
        // The lambda captures nothing and finds its Tracking through the context pointer.
        t.setRestoreCallback(this, [](void* context, IrInst& inst) {
            Tracking* self = static_cast<Tracking*>(context);
            // The index comes from the distance to the start of the vector, so inst has to be the
            // element itself and not a copy.
            self->restored.push_back(uint32_t(&inst - self->ir.function.instructions.data()));
            inst.needsReload = false;
        });
        return t;
    }

    ValueRestoreLocation location(IrOp value)
    {
        // A value with no slot in the list gets a default location, whose kind is None. Tests can
        // therefore check for None whether a location was dropped or never recorded.
        const std::vector<ValueRestoreLocation>& ops = ir.function.valueRestoreOps;
        return value.index < ops.size() ? ops[value.index] : ValueRestoreLocation{};
    }
};

// The store at 2 overwrites R3, so %0 loses its location. %1 keeps R4 and gains nothing from R3,
// because that store is its last use.
TEST(IrValueLocationTracking, ALoadRecordsItsRegisterUntilTheRegisterIsWritten)
{
    Tracking t;
    IrOp value = t.inst(IrCmd::LOAD_DOUBLE, {vmReg(3)}, 2);
    IrOp other = t.inst(IrCmd::LOAD_DOUBLE, {vmReg(4)}, 2);
    t.inst(IrCmd::STORE_DOUBLE, {vmReg(3), other});

    IrValueLocationTracking tracker = t.tracker();
    tracker.beforeInstLowering(t.ir.at(value));
    tracker.afterInstLowering(t.ir.at(value), value.index);
    EXPECT_EQ(t.location(value).op, vmReg(3));
    EXPECT_EQ(t.location(value).kind, uint8_t(IrValueKind::Double));

    t.lower(tracker, 1);
    EXPECT_EQ(t.location(value).op.kind, IrOpKind::None);
    EXPECT_EQ(t.location(other).op, vmReg(4));
    EXPECT_EQ(t.log.text,
        "  ; %0 can be restored from R3\n"
        "  ; %1 can be restored from R4\n"
        "  ; %0 can no longer be restored from R3\n");
}

// STORE_TAG leaves the payload of R3 alone, so the double read from there can still be reloaded.
// The value read from R5 is the tag itself, so it is lost.
TEST(IrValueLocationTracking, ATagWriteKeepsNumberPayloadsButNotTags)
{
    Tracking t;
    IrOp number = t.inst(IrCmd::LOAD_DOUBLE, {vmReg(3)}, 9);
    IrOp tag = t.inst(IrCmd::LOAD_TAG, {vmReg(5)}, 9);
    t.inst(IrCmd::STORE_TAG, {vmReg(3), t.ir.constTag(3)});
    t.inst(IrCmd::STORE_TAG, {vmReg(5), t.ir.constTag(3)});

    IrValueLocationTracking tracker = t.tracker();
    t.lower(tracker);
    EXPECT_EQ(t.location(number).op, vmReg(3));
    EXPECT_EQ(t.location(tag).op.kind, IrOpKind::None);
}

// A call at R5 with an open result count loses R5 up to the highest loaded register, R8. A fast
// call with one result at R5 loses R5 and also R6. The loop based at R7 has to leave both R7 and
// R8 intact.
TEST(IrValueLocationTracking, RangesCoverOneRegisterMoreThanTheirCount)
{
    struct Case
    {
        const char* name;
        IrCmd cmd;
        // Both bounds are inclusive; this one has no effect when lastLost is -1.
        int firstLost;
        int lastLost; // -1: none lost
    };
    const Case cases[] = {
        {"call from R5 to the highest", IrCmd::CALL, 5, 8},
        {"fast call with one result", IrCmd::FASTCALL, 5, 6},
        {"generic loop above the highest register", IrCmd::FORGLOOP, 0, -1},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        Tracking t;
        std::vector<IrOp> loads;
        // Fills R3 to R8 with one live value each, so loads[i] belongs to register i + 3.
        for (uint8_t reg = 3; reg <= 8; ++reg)
            loads.push_back(t.inst(IrCmd::LOAD_DOUBLE, {vmReg(reg)}, 99));
        if (c.cmd == IrCmd::CALL)
            t.inst(IrCmd::CALL, {vmReg(5), t.constInt(1), t.constInt(-1)});
        else if (c.cmd == IrCmd::FASTCALL)
            t.inst(IrCmd::FASTCALL, {t.ir.constInt(1), vmReg(5), vmReg(6), t.constInt(1)});
        else
            t.inst(IrCmd::FORGLOOP, {vmReg(7), t.constInt(2)});

        IrValueLocationTracking tracker = t.tracker();
        t.lower(tracker);
        for (size_t i = 0; i < loads.size(); ++i)
        {
            int reg = int(i) + 3;
            bool lost = c.lastLost >= 0 && reg >= c.firstLost && reg <= c.lastLost;
            EXPECT_EQ(t.location(loads[i]).op.kind == IrOpKind::None, lost) << "R" << reg;
        }
    }
}

// R2 is captured, so a closure may change it and it can't serve as a place to restore from. Both
// values keep the registers they were loaded from, yet vmRegValue[2] ends at 2, the value of the
// second store.
TEST(IrValueLocationTracking, CapturedRegistersGetNoEntryButStillForgetTheirValue)
{
    Tracking t;
    t.ir.function.cfg.captured.regs.set(2);
    IrOp value = t.inst(IrCmd::LOAD_DOUBLE, {vmReg(1)}, 5);
    t.inst(IrCmd::STORE_DOUBLE, {vmReg(2), value});
    IrOp other = t.inst(IrCmd::LOAD_DOUBLE, {vmReg(4)}, 5);
    t.inst(IrCmd::STORE_DOUBLE, {vmReg(2), other});

    IrValueLocationTracking tracker = t.tracker();
    t.lower(tracker);
    EXPECT_EQ(t.location(value).op, vmReg(1));
    EXPECT_EQ(t.location(other).op, vmReg(4));
    EXPECT_EQ(tracker.vmRegValue[2], other.index);
}

// After the store, R2 holds %0 converted to a number. The location of %0 therefore names R2, the
// kind Double and the conversion that a restore has to undo to get the integer back.
TEST(IrValueLocationTracking, AConvertedStoreRestoresItsSourceAsInt)
{
    Tracking t;
    IrOp integer = t.inst(IrCmd::LOAD_INT, {vmReg(1)}, 9);
    IrOp number = t.inst(IrCmd::INT_TO_NUM, {integer}, 2);
    t.inst(IrCmd::STORE_DOUBLE, {vmReg(2), number});
    IrOp last = t.inst(IrCmd::LOAD_DOUBLE, {vmReg(6)}, 4);
    t.inst(IrCmd::STORE_DOUBLE, {vmReg(7), last});

    IrValueLocationTracking tracker = t.tracker();
    t.lower(tracker);
    ValueRestoreLocation source = t.location(integer);
    EXPECT_EQ(source.op, vmReg(2));
    EXPECT_EQ(source.kind, uint8_t(IrValueKind::Double));
    EXPECT_EQ(source.conversionCmd, uint8_t(IrCmd::INT_TO_NUM));
    EXPECT_EQ(t.location(number).op, vmReg(2));
    // a value whose last use is the store gets nothing from it
    EXPECT_NE(t.location(last).op, vmReg(7));
    EXPECT_NE(t.log.text.find("  ; %0 can be restored from R2 as int\n"), std::string::npos) << t.log.text;
}

TEST(IrValueLocationTracking, InvalidatingAValueThatNeedsReloadRestoresItFirst)
{
    Tracking t;
    IrOp value = t.inst(IrCmd::LOAD_DOUBLE, {vmReg(3)}, 9);
    IrOp store = t.inst(IrCmd::STORE_DOUBLE, {vmReg(3), t.ir.constInt(0)});

    IrValueLocationTracking tracker = t.tracker();
    t.lower(tracker, 0);
    EXPECT_TRUE(t.restored.empty());

    // The walk above has already dropped the entry at the store, so it is put back by hand before
    // the same store is tried again.
    tracker.recordRestoreOp(value.index, vmReg(3));
    t.ir.at(value).needsReload = true;
    // Only the before step runs: R3 has to be read back ahead of the write that destroys its old
    // content.
    tracker.beforeInstLowering(t.ir.at(store));
    EXPECT_EQ(t.restored, std::vector<uint32_t>{value.index});
}

// Nothing is lowered here, so locations can come from hints alone. %0 takes R5 and ignores the
// later hint for R7. %1 has no later use and gets none. The hint for captured R9 only notes %2 in
// vmRegValue.
TEST(IrValueLocationTracking, HintsGiveLazyLocationsOnlyToLiveValuesWithoutOne)
{
    Tracking t;
    t.ir.function.cfg.captured.regs.set(9);
    IrOp used = t.inst(IrCmd::LOAD_INT, {vmReg(1)}, 9);
    IrOp unused = t.inst(IrCmd::LOAD_INT, {vmReg(2)});
    IrOp captured = t.inst(IrCmd::ADD_INT, {used, used}, 9);
    t.ir.at(used).useCount = 2;
    t.ir.at(captured).useCount = 1;

    IrValueLocationTracking tracker = t.tracker();
    tracker.processStoreLocationHint({vmReg(5), used.index, uint8_t(IrValueKind::Int)});
    tracker.processStoreLocationHint({vmReg(6), unused.index, uint8_t(IrValueKind::Int)});
    tracker.processStoreLocationHint({vmReg(7), used.index, uint8_t(IrValueKind::Int)});
    tracker.processStoreLocationHint({vmReg(9), captured.index, uint8_t(IrValueKind::Int)});

    EXPECT_EQ(t.location(used).op, vmReg(5));
    EXPECT_TRUE(t.location(used).lazy);
    EXPECT_EQ(t.location(unused).op.kind, IrOpKind::None);
    EXPECT_EQ(t.location(captured).op.kind, IrOpKind::None);
    EXPECT_EQ(tracker.vmRegValue[9], captured.index);
    EXPECT_EQ(t.log.text, "  ; %0 has a lazy restore location R5\n");
}

// %1 is the integer made from the double in R7. With the flag on it needs no slot of its own,
// since reading R7 and converting again gives it back.
TEST(IrValueLocationTracking, ForwardRematerializationRebuildsAnIntegerFromItsNumber)
{
    for (bool forward : {false, true})
    {
        SCOPED_TRACE(forward ? "on" : "off");
        ScopedFlag<bool> flag(FFlag::VornCodegenForwardRematerialize, forward);
        Tracking t;
        IrOp number = t.inst(IrCmd::LOAD_DOUBLE, {vmReg(7)}, 9);
        IrOp integer = t.inst(IrCmd::NUM_TO_INT, {number}, 9);
        // The block has no terminator, so its end is set by hand to its last instruction, 1.
        t.ir.function.blocks[0].finish = 1;
        t.ir.function.validRestoreOpBlocks = {0};

        IrValueLocationTracking tracker = t.tracker();
        t.lower(tracker);
        ValueRestoreLocation rebuilt = t.location(integer);
        EXPECT_EQ(rebuilt.op, forward ? vmReg(7) : IrOp());
        if (!forward)
            continue;
        // INT_TO_NUM although the instruction was NUM_TO_INT: the field tells how the number in
        // the register relates to the integer, just as for a converted store.
        EXPECT_EQ(rebuilt.conversionCmd, uint8_t(IrCmd::INT_TO_NUM));
        EXPECT_EQ(rebuilt.kind, uint8_t(IrValueKind::Double));

        // Both values rest on R7, so losing that one register has to drop both entries.
        tracker.invalidateRestoreOp(vmReg(7), false);
        EXPECT_EQ(t.location(number).op.kind, IrOpKind::None);
        EXPECT_EQ(t.location(integer).op.kind, IrOpKind::None);
        EXPECT_EQ(t.log.text,
            "  ; %0 can be restored from R7\n"
            "  ; %1 can be restored from R7 as int\n"
            "  ; %0 can no longer be restored from R7\n"
            "  ; %1 can no longer be restored from R7 as int\n");
    }
}

TEST(IrValueLocationTracking, CommentsCarryTheIrPrefixAndNeedSpillComments)
{
    Tracking t;
    t.inst(IrCmd::LOAD_DOUBLE, {vmReg(3)}, 9);
    t.options.includeIrPrefix = IncludeIrPrefix::Yes;
    IrValueLocationTracking tracker = t.tracker();
    t.lower(tracker);
    EXPECT_EQ(t.log.text, "#   ; %0 can be restored from R3\n");

    Tracking quiet;
    quiet.inst(IrCmd::LOAD_DOUBLE, {vmReg(3)}, 9);
    quiet.options.includeRegSpills = false;
    IrValueLocationTracking silent = quiet.tracker();
    quiet.lower(silent);
    EXPECT_EQ(quiet.log.text, "");
    // Turning the comments off must not turn the tracking off.
    EXPECT_EQ(quiet.location(IrOp(IrOpKind::Inst, 0)).op, vmReg(3));
}

} // namespace
} // namespace CodeGen
} // namespace Vorn
