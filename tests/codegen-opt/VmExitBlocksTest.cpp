// Exit blocks on IR built by hand: stores that only a guard's exit into the interpreter needs leave
// the main path for a block that runs when the guard fails. Each case builds one block and
// compares the whole listing the pass leaves, exit blocks included.
#include "ConstPropFixture.h"

#include "../common/ScopedFlag.h"

#include "Vorn/OptimizeDeadStore.h"
#include "Vorn/Test/IrVerifier.h"

#include "lua.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

// Runs small one-block functions through markDeadStoresInBlockChains and checks where stores end
// up that the main path overwrites but a failing guard still needs. The result is read from two
// sides: the function's listing, flattened to one line, and exitSyncInfo, the record per guard of
// the registers its exit must redo. The tables cover whole outcomes, the guard commands that
// record, and the values that may be recomputed in an exit block; a last test covers the limit on
// registers. The flag declared here must be set before the pass runs, which ScopedFlag does where
// the setting matters.
VORN_FASTFLAG(VornCodegenVmExitSyncMultiUse)

namespace Vorn
{
namespace CodeGen
{
namespace
{

// Every listed block as its name and its lines (a guard's exit sync line among them), "; "
// between lines and " | " between blocks.
std::string compactListing(const IrFunction& function)
{
    std::istringstream lines(listingWithoutCfg(function));
    std::string text, line;
    // True while the next instruction directly follows a block name, so it is joined with a space
    // instead of "; ". The lines "bb_0:" and "   %0 = LOAD_TAG R2" become "bb_0: %0 = LOAD_TAG
    // R2".
    bool blockStart = true;
    while (std::getline(lines, line))
    {
        if (line.empty())
        {
            blockStart = true;
            continue;
        }
        // Three leading spaces mark an instruction or a sync line; any other line that is not
        // empty names a block. A sync line starts with "   ; " and loses all five characters,
        // because the separator added in front of it supplies the "; " again.
        bool instruction = line.compare(0, 3, "   ") == 0;
        if (!instruction)
            text += (text.empty() ? "" : " | ") + line;
        else
            text += (blockStart ? " " : "; ") + line.substr(line.compare(0, 5, "   ; ") == 0 ? 5 : 3);
        blockStart = !instruction;
    }
    return text;
}

// What the pass recorded at each guard, by guard: its registers, or "none".
std::string recordedSyncs(const IrFunction& function)
{
    // The keys are sorted so that the text follows instruction order and does not depend on how
    // the map iterates.
    std::vector<uint32_t> guards;
    for (const auto& [guard, sync] : function.exitSyncInfo)
        guards.push_back(guard);
    std::sort(guards.begin(), guards.end());

    std::string text;
    for (uint32_t guard : guards)
    {
        // The lookup cannot miss, since the guard numbers were taken from this map just above.
        const VmExitSyncInfo& sync = *function.exitSyncInfo.find(guard);
        text += (text.empty() ? "%" : "; %") + std::to_string(guard) + ":";
        // The stores are printed as recorded, unsorted, so an expected "%10: R2 R1" also checks
        // that the higher register comes first.
        for (const VmExitStoreInfo& store : sync.stores)
            text += " R" + std::to_string(store.reg);
        // Separates a guard that was recorded with nothing to redo from one that has no entry,
        // which does not appear in the text.
        if (sync.stores.empty())
            text += " none";
    }
    return text;
}

IrOp tnumber(IrBuilder& b)
{
    return b.constTag(LUA_TNUMBER);
}

// A guard that leaves for the interpreter at pc unless R(reg) holds a number; past it R(reg)'s
// tag is known.
IrOp guardNumber(IrBuilder& b, uint8_t reg, uint32_t pc)
{
    return b.inst(IrCmd::CHECK_TAG, b.inst(IrCmd::LOAD_TAG, b.vmReg(reg)), tnumber(b), b.vmExit(pc));
}

IrOp loadDouble(IrBuilder& b, uint8_t reg)
{
    return b.inst(IrCmd::LOAD_DOUBLE, b.vmReg(reg));
}

IrOp addOne(IrBuilder& b, IrOp value)
{
    return b.inst(IrCmd::ADD_NUM, value, b.constDouble(1.0));
}

using FunctionBody = void (*)(IrBuilder& b);

// The settings of the switch that sinks values into several exits a case holds for.
enum class MultiUse
{
    Off,
    On,
    Either,
};

// The listing and the syncs must hold under each setting the case names. Where the setting changes
// the outcome, the same body appears in two rows, one Off and one On, as with valueForTwoExits.
struct ExitBlockCase
{
    const char* name;
    FunctionBody body; // one block, ending in its return
    MultiUse multiUse;
    const char* listing;
    const char* syncs; // what recordedSyncs gives
};

std::vector<bool> settingsOf(MultiUse multiUse)
{
    if (multiUse == MultiUse::Either)
        return {false, true};
    // The braces give a vector with one element, not a size: Off yields {false} and On yields
    // {true}.
    return {multiUse == MultiUse::On};
}

void runPass(ConstPropFixture& f, FunctionBody body, bool multiUse)
{
    // Lives until the function returns, so the setting is in force while the pass runs.
    ScopedFlag<bool> flag(FFlag::VornCodegenVmExitSyncMultiUse, multiUse);
    // The only block the case creates. Its guards leave through vmExit, so the first block the
    // pass adds gets index 1 and is listed as bb_exit_1.
    f.build.beginBlock(f.build.block(IrBlockKind::Internal));
    body(f.build);
    f.prepare();
    markDeadStoresInBlockChains(f.build);
}

// Variadic for the sake of commas outside parentheses. The lambda captures nothing, which lets it
// convert to the function pointer in the table.
#define BODY(...) [](IrBuilder& b) { __VA_ARGS__; }

// One value stored into R1 before two guards.
void valueForTwoExits(IrBuilder& b)
{
    // Makes R1's tag known before the STORE_DOUBLE, which writes the number but not the tag.
    guardNumber(b, 1, 1);
    b.inst(IrCmd::STORE_DOUBLE, b.vmReg(1), addOne(b, loadDouble(b, 5)));
    // Both guards run while the store is pending, so the interpreter needs the sum in R1 whichever
    // of them fails. With the switch off the ADD_NUM stays on the main path and both exit blocks
    // read %3; with it on each exit block gets its own copy, %11 and %14.
    guardNumber(b, 2, 2);
    guardNumber(b, 3, 3);
    // Overwrites R1 before the RETURN, which covers R0 and R1. This is what makes the first store
    // dead on the main path.
    b.inst(IrCmd::STORE_DOUBLE, b.vmReg(1), b.constDouble(2.0));
    b.inst(IrCmd::RETURN, b.vmReg(0), b.constInt(2));
}

// %5 is stored into R2 and read by %6, which is stored into R1: the guard's exit reaches %5 twice.
void valueReadTwiceInOneExit(IrBuilder& b)
{
    guardNumber(b, 1, 1);
    guardNumber(b, 2, 2);
    // The two guards take %0 to %3 and the load %4, so this is %5 and the next one %6.
    IrOp first = addOne(b, loadDouble(b, 5));
    IrOp second = addOne(b, first);
    // The exit redoes R2 before R1, so it meets %5 first as a stored value and then as an operand
    // of %6. When both are sunk, the copy of %5 must still come before both readers: %14 adds to
    // %4, %15 adds to %14, and the two stores follow.
    b.inst(IrCmd::STORE_DOUBLE, b.vmReg(2), first);
    b.inst(IrCmd::STORE_DOUBLE, b.vmReg(1), second);
    guardNumber(b, 3, 3);
    b.inst(IrCmd::STORE_DOUBLE, b.vmReg(1), b.constDouble(2.0));
    b.inst(IrCmd::STORE_DOUBLE, b.vmReg(2), b.constDouble(2.0));
    b.inst(IrCmd::RETURN, b.vmReg(0), b.constInt(3));
}

// An exit sync line gives the registers to redo and, in braces, the main path values the exit
// block reads. New instructions are numbered after the main block's. In
// ValueOnlyTheExitStoresIsRecomputedThere the main block was built as %0 to %8, so the copy of %3
// is %9; %3 and its store %4 vanish, and the braces hold %2, the operand of the copy. A guard with
// a block to run names bb_exit_1, which then jumps to the interpreter exit the guard had before.
const ExitBlockCase kExitCases[] = {
    {"GuardWithNothingPendingGetsNoBlock", BODY(guardNumber(b, 2, 2); b.inst(IrCmd::RETURN, b.vmReg(0), b.constInt(1))), MultiUse::Either,
        "bb_0: %0 = LOAD_TAG R2; CHECK_TAG %0, tnumber, exit(2); RETURN R0, 1i", "%1: none"},
    {"StoreDeadAfterTheGuardMovesIntoItsExitBlock",
        BODY(guardNumber(b, 1, 1); b.inst(IrCmd::STORE_DOUBLE, b.vmReg(1), loadDouble(b, 5)); guardNumber(b, 2, 2);
             b.inst(IrCmd::STORE_DOUBLE, b.vmReg(1), b.constDouble(2.0)); b.inst(IrCmd::RETURN, b.vmReg(0), b.constInt(2))),
        MultiUse::Either,
        "bb_0: %0 = LOAD_TAG R1; CHECK_TAG %0, tnumber, exit(1); %2 = LOAD_DOUBLE R5; %4 = LOAD_TAG R2; "
        "CHECK_TAG %4, tnumber, bb_exit_1; exit sync: R1, {%2}; STORE_DOUBLE R1, 2; RETURN R0, 2i"
        " | bb_exit_1: STORE_DOUBLE R1, %2; JUMP exit(2)",
        "%1: none; %5: R1"},
    {"TagAndValueStoresMoveInTheirOrder",
        BODY(b.inst(IrCmd::STORE_TAG, b.vmReg(1), tnumber(b)); b.inst(IrCmd::STORE_DOUBLE, b.vmReg(1), loadDouble(b, 5)); guardNumber(b, 2, 2);
             b.inst(IrCmd::STORE_DOUBLE, b.vmReg(1), b.constDouble(2.0)); b.inst(IrCmd::RETURN, b.vmReg(0), b.constInt(2))),
        MultiUse::Either,
        "bb_0: %1 = LOAD_DOUBLE R5; %3 = LOAD_TAG R2; CHECK_TAG %3, tnumber, bb_exit_1; exit sync: R1, {%1}; "
        "STORE_SPLIT_TVALUE R1, tnumber, 2; RETURN R0, 2i"
        " | bb_exit_1: STORE_TAG R1, tnumber; STORE_DOUBLE R1, %1; JUMP exit(2)",
        "%4: R1"},
    {"StoreTheMainPathKeepsNeedsNoBlock",
        BODY(guardNumber(b, 1, 1); b.inst(IrCmd::STORE_DOUBLE, b.vmReg(1), addOne(b, loadDouble(b, 5))); guardNumber(b, 2, 2);
             b.inst(IrCmd::RETURN, b.vmReg(0), b.constInt(2))),
        MultiUse::Either,
        "bb_0: %0 = LOAD_TAG R1; CHECK_TAG %0, tnumber, exit(1); %2 = LOAD_DOUBLE R5; %3 = ADD_NUM %2, 1; STORE_DOUBLE R1, %3; "
        "%5 = LOAD_TAG R2; CHECK_TAG %5, tnumber, exit(2); RETURN R0, 2i",
        "%1: none; %6: none"},
    {"ValueOnlyTheExitStoresIsRecomputedThere",
        BODY(guardNumber(b, 1, 1); b.inst(IrCmd::STORE_DOUBLE, b.vmReg(1), addOne(b, loadDouble(b, 5))); guardNumber(b, 2, 2);
             b.inst(IrCmd::STORE_DOUBLE, b.vmReg(1), b.constDouble(2.0)); b.inst(IrCmd::RETURN, b.vmReg(0), b.constInt(2))),
        MultiUse::Either,
        "bb_0: %0 = LOAD_TAG R1; CHECK_TAG %0, tnumber, exit(1); %2 = LOAD_DOUBLE R5; %5 = LOAD_TAG R2; "
        "CHECK_TAG %5, tnumber, bb_exit_1; exit sync: R1, {%2}; STORE_DOUBLE R1, 2; RETURN R0, 2i"
        " | bb_exit_1: %9 = ADD_NUM %2, 1; STORE_DOUBLE R1, %9; JUMP exit(2)",
        "%1: none; %6: R1"},
    {"ValueTheMainPathAlsoUsesStaysThere",
        BODY(guardNumber(b, 1, 1); IrOp sum = addOne(b, loadDouble(b, 5)); b.inst(IrCmd::STORE_DOUBLE, b.vmReg(1), sum); guardNumber(b, 2, 2);
             b.inst(IrCmd::STORE_DOUBLE, b.vmReg(1), b.constDouble(2.0)); b.inst(IrCmd::STORE_DOUBLE, b.vmReg(0), sum);
             b.inst(IrCmd::RETURN, b.vmReg(0), b.constInt(2))),
        MultiUse::Either,
        "bb_0: %0 = LOAD_TAG R1; CHECK_TAG %0, tnumber, exit(1); %2 = LOAD_DOUBLE R5; %3 = ADD_NUM %2, 1; %5 = LOAD_TAG R2; "
        "CHECK_TAG %5, tnumber, bb_exit_1; exit sync: R1, {%3}; STORE_DOUBLE R1, 2; STORE_DOUBLE R0, %3; RETURN R0, 2i"
        " | bb_exit_1: STORE_DOUBLE R1, %3; JUMP exit(2)",
        "%1: none; %6: R1"},
    // The stored value depends on another sunk value: the copies come in computing order.
    {"ValueChainIsRecomputedInOrder",
        BODY(guardNumber(b, 1, 1); guardNumber(b, 2, 2); IrOp first = addOne(b, loadDouble(b, 5)); IrOp second = addOne(b, first);
             b.inst(IrCmd::STORE_DOUBLE, b.vmReg(1), first); b.inst(IrCmd::STORE_DOUBLE, b.vmReg(2), second); guardNumber(b, 3, 3);
             b.inst(IrCmd::STORE_DOUBLE, b.vmReg(1), b.constDouble(2.0)); b.inst(IrCmd::STORE_DOUBLE, b.vmReg(2), b.constDouble(2.0));
             b.inst(IrCmd::RETURN, b.vmReg(0), b.constInt(3))),
        MultiUse::Either,
        "bb_0: %0 = LOAD_TAG R1; CHECK_TAG %0, tnumber, exit(1); %2 = LOAD_TAG R2; CHECK_TAG %2, tnumber, exit(2); %4 = LOAD_DOUBLE R5; "
        "%9 = LOAD_TAG R3; CHECK_TAG %9, tnumber, bb_exit_1; exit sync: R2, R1, {%4}; STORE_DOUBLE R1, 2; STORE_DOUBLE R2, 2; RETURN R0, 3i"
        " | bb_exit_1: %14 = ADD_NUM %4, 1; %15 = ADD_NUM %14, 1; STORE_DOUBLE R2, %15; STORE_DOUBLE R1, %14; JUMP exit(3)",
        "%1: none; %3: none; %10: R2 R1"},
    {"ValueForTwoExitsStaysOnTheMainPath", valueForTwoExits, MultiUse::Off,
        "bb_0: %0 = LOAD_TAG R1; CHECK_TAG %0, tnumber, exit(1); %2 = LOAD_DOUBLE R5; %3 = ADD_NUM %2, 1; %5 = LOAD_TAG R2; "
        "CHECK_TAG %5, tnumber, bb_exit_1; exit sync: R1, {%3}; %7 = LOAD_TAG R3; CHECK_TAG %7, tnumber, bb_exit_2; exit sync: R1, {%3}; "
        "STORE_DOUBLE R1, 2; RETURN R0, 2i"
        " | bb_exit_1: STORE_DOUBLE R1, %3; JUMP exit(2) | bb_exit_2: STORE_DOUBLE R1, %3; JUMP exit(3)",
        "%1: none; %6: R1; %8: R1"},
    {"ValueForTwoExitsIsRecomputedInEach", valueForTwoExits, MultiUse::On,
        "bb_0: %0 = LOAD_TAG R1; CHECK_TAG %0, tnumber, exit(1); %2 = LOAD_DOUBLE R5; %5 = LOAD_TAG R2; "
        "CHECK_TAG %5, tnumber, bb_exit_1; exit sync: R1, {%2}; %7 = LOAD_TAG R3; CHECK_TAG %7, tnumber, bb_exit_2; exit sync: R1, {%2}; "
        "STORE_DOUBLE R1, 2; RETURN R0, 2i"
        " | bb_exit_1: %11 = ADD_NUM %2, 1; STORE_DOUBLE R1, %11; JUMP exit(2) | bb_exit_2: %14 = ADD_NUM %2, 1; STORE_DOUBLE R1, %14; JUMP exit(3)",
        "%1: none; %6: R1; %8: R1"},
    {"ValueReadTwiceInOneExitStaysWhenSunkIntoOne", valueReadTwiceInOneExit, MultiUse::Off,
        "bb_0: %0 = LOAD_TAG R1; CHECK_TAG %0, tnumber, exit(1); %2 = LOAD_TAG R2; CHECK_TAG %2, tnumber, exit(2); %4 = LOAD_DOUBLE R5; "
        "%5 = ADD_NUM %4, 1; %9 = LOAD_TAG R3; CHECK_TAG %9, tnumber, bb_exit_1; exit sync: R2, R1, {%5}; STORE_DOUBLE R1, 2; STORE_DOUBLE R2, 2; "
        "RETURN R0, 3i"
        " | bb_exit_1: %14 = ADD_NUM %5, 1; STORE_DOUBLE R2, %5; STORE_DOUBLE R1, %14; JUMP exit(3)",
        "%1: none; %3: none; %10: R2 R1"},
    {"ValueReadTwiceInOneExitIsComputedBeforeItsReaders", valueReadTwiceInOneExit, MultiUse::On,
        "bb_0: %0 = LOAD_TAG R1; CHECK_TAG %0, tnumber, exit(1); %2 = LOAD_TAG R2; CHECK_TAG %2, tnumber, exit(2); %4 = LOAD_DOUBLE R5; "
        "%9 = LOAD_TAG R3; CHECK_TAG %9, tnumber, bb_exit_1; exit sync: R2, R1, {%4}; STORE_DOUBLE R1, 2; STORE_DOUBLE R2, 2; RETURN R0, 3i"
        " | bb_exit_1: %14 = ADD_NUM %4, 1; %15 = ADD_NUM %14, 1; STORE_DOUBLE R2, %14; STORE_DOUBLE R1, %15; JUMP exit(3)",
        "%1: none; %3: none; %10: R2 R1"},
    // A tag store and a full store pending at once describe no single value to redo.
    {"PartialAndFullStorePendingAreKept",
        BODY(b.inst(IrCmd::STORE_TVALUE, b.vmReg(1), b.inst(IrCmd::LOAD_TVALUE, b.vmReg(5))); b.inst(IrCmd::STORE_TAG, b.vmReg(1), tnumber(b));
             guardNumber(b, 2, 2); b.inst(IrCmd::STORE_SPLIT_TVALUE, b.vmReg(1), tnumber(b), b.constDouble(2.0));
             b.inst(IrCmd::RETURN, b.vmReg(0), b.constInt(2))),
        MultiUse::Either,
        "bb_0: %0 = LOAD_TVALUE R5; STORE_TVALUE R1, %0; STORE_TAG R1, tnumber; %3 = LOAD_TAG R2; CHECK_TAG %3, tnumber, exit(2); "
        "STORE_SPLIT_TVALUE R1, tnumber, 2; RETURN R0, 2i",
        "%4: none"},
    // After a call the stored value may no longer be where an exit block could read it.
    {"StoreBeforeACallIsKeptForALaterExit",
        BODY(guardNumber(b, 1, 1); b.inst(IrCmd::STORE_DOUBLE, b.vmReg(1), loadDouble(b, 5));
             b.inst(IrCmd::CALL, b.vmReg(10), b.constInt(0), b.constInt(0)); guardNumber(b, 2, 2);
             b.inst(IrCmd::STORE_DOUBLE, b.vmReg(1), b.constDouble(2.0)); b.inst(IrCmd::RETURN, b.vmReg(0), b.constInt(2))),
        MultiUse::Either,
        "bb_0: %0 = LOAD_TAG R1; CHECK_TAG %0, tnumber, exit(1); %2 = LOAD_DOUBLE R5; STORE_DOUBLE R1, %2; CALL R10, 0i, 0i; "
        "%5 = LOAD_TAG R2; CHECK_TAG %5, tnumber, exit(2); STORE_DOUBLE R1, 2; RETURN R0, 2i",
        "%1: none; %6: none"},
    {"DeadRegisterIsNotRedone",
        BODY(guardNumber(b, 1, 1); b.inst(IrCmd::STORE_DOUBLE, b.vmReg(1), loadDouble(b, 5)); b.inst(IrCmd::MARK_DEAD, b.vmReg(1), b.constInt(1));
             guardNumber(b, 2, 2); b.inst(IrCmd::STORE_DOUBLE, b.vmReg(1), b.constDouble(2.0)); b.inst(IrCmd::RETURN, b.vmReg(0), b.constInt(2))),
        MultiUse::Either,
        "bb_0: %0 = LOAD_TAG R1; CHECK_TAG %0, tnumber, exit(1); %5 = LOAD_TAG R2; CHECK_TAG %5, tnumber, exit(2); "
        "STORE_DOUBLE R1, 2; RETURN R0, 2i",
        "%1: none; %6: none"},
    {"DeadRegisterHoldingAnObjectIsRedone",
        BODY(b.inst(IrCmd::STORE_TVALUE, b.vmReg(1), b.inst(IrCmd::LOAD_TVALUE, b.vmReg(5))); b.inst(IrCmd::MARK_DEAD, b.vmReg(1), b.constInt(1));
             guardNumber(b, 2, 2); b.inst(IrCmd::STORE_TVALUE, b.vmReg(1), b.inst(IrCmd::LOAD_TVALUE, b.vmReg(6)));
             b.inst(IrCmd::RETURN, b.vmReg(0), b.constInt(2))),
        MultiUse::Either,
        "bb_0: %0 = LOAD_TVALUE R5; %3 = LOAD_TAG R2; CHECK_TAG %3, tnumber, bb_exit_1; exit sync: R1, {%0}; "
        "%5 = LOAD_TVALUE R6; STORE_TVALUE R1, %5; RETURN R0, 2i"
        " | bb_exit_1: STORE_TVALUE R1, %0; JUMP exit(2)",
        "%4: R1"},
};

class VmExitBlocks : public ::testing::TestWithParam<ExitBlockCase>
{
};

TEST_P(VmExitBlocks, LeaveTheFunctionAsExpected)
{
    const ExitBlockCase& c = GetParam();
    for (bool multiUse : settingsOf(c.multiUse))
    {
        // Both settings run under one test name, so the trace is what tells which of them failed.
        SCOPED_TRACE(multiUse ? "values sunk into several exits" : "values sunk into one exit");
        // The pass rewrites the function, so each setting starts from a newly built one.
        ConstPropFixture f;
        runPass(f, c.body, multiUse);
        EXPECT_EQ(compactListing(f.function), c.listing);
        EXPECT_EQ(recordedSyncs(f.function), c.syncs);
        // use counts equal a recount, although recording took uses and the exit blocks gave them back
        EXPECT_EQ(verifyIr(f.function), std::vector<std::string>{});
    }
}

INSTANTIATE_TEST_SUITE_P(DeadStore, VmExitBlocks, ::testing::ValuesIn(kExitCases),
    [](const ::testing::TestParamInfo<ExitBlockCase>& info) { return std::string(info.param.name); });

// Each guard command leaves for the interpreter through its own operand, and only some record.
struct GuardCase
{
    const char* name;
    IrOp (*guard)(IrBuilder& b, IrOp exit); // emits the guard, returns it
    // When false, the guard has no entry in exitSyncInfo and the store before it must stay on the
    // main path. That is why the listed text of those rows starts with "STORE_DOUBLE R1, 2".
    bool records;
    const char* listed; // the guard and its operands' instructions as the pass leaves them
};

IrOp loadPointer(IrBuilder& b, uint8_t reg)
{
    return b.inst(IrCmd::LOAD_POINTER, b.vmReg(reg));
}

// The test puts a guard (%0, %1) and a store (%2) in front, so the operands built here start at
// %3. The exit sits at a different operand index from command to command: first in CHECK_SAFE_ENV,
// sixth in CHECK_BUFFER_LEN. EntryGuard ignores the exit it is given; it is the same CHECK_TAG as
// the first row, and its special pc alone keeps it from recording. The braces are empty because
// the redone store writes a constant.
const GuardCase kGuardCases[] = {
    {"CheckTag", [](IrBuilder& b, IrOp exit) { return b.inst(IrCmd::CHECK_TAG, b.inst(IrCmd::LOAD_TAG, b.vmReg(6)), tnumber(b), exit); }, true,
        "%3 = LOAD_TAG R6; CHECK_TAG %3, tnumber, bb_exit_1; exit sync: R1, {}"},
    {"CheckSafeEnv", [](IrBuilder& b, IrOp exit) { return b.inst(IrCmd::CHECK_SAFE_ENV, exit); }, true,
        "CHECK_SAFE_ENV bb_exit_1; exit sync: R1, {}"},
    {"CheckNoMetatable", [](IrBuilder& b, IrOp exit) { return b.inst(IrCmd::CHECK_NO_METATABLE, loadPointer(b, 6), exit); }, true,
        "%3 = LOAD_POINTER R6; CHECK_NO_METATABLE %3, bb_exit_1; exit sync: R1, {}"},
    {"CheckArraySize", [](IrBuilder& b, IrOp exit) { return b.inst(IrCmd::CHECK_ARRAY_SIZE, loadPointer(b, 6), b.constInt(2), exit); }, true,
        "%3 = LOAD_POINTER R6; CHECK_ARRAY_SIZE %3, 2i, bb_exit_1; exit sync: R1, {}"},
    {"CheckCmpNum",
        [](IrBuilder& b, IrOp exit) { return b.inst(IrCmd::CHECK_CMP_NUM, loadDouble(b, 6), b.constDouble(0.0), b.cond(IrCondition::Lt), exit); },
        true, "%3 = LOAD_DOUBLE R6; CHECK_CMP_NUM %3, 0, lt, bb_exit_1; exit sync: R1, {}"},
    {"CheckBufferLen",
        [](IrBuilder& b, IrOp exit) {
            // Built in its own statement because C++ does not fix the order in which arguments are
            // evaluated. Nested in the call, the two loads could swap their numbers %3 and %4.
            IrOp buffer = loadPointer(b, 6);
            return b.inst(IrCmd::CHECK_BUFFER_LEN, buffer, b.inst(IrCmd::LOAD_INT, b.vmReg(7)), b.constInt(0), b.constInt(4), b.undef(), exit);
        },
        true, "%3 = LOAD_POINTER R6; %4 = LOAD_INT R7; CHECK_BUFFER_LEN %3, %4, 0i, 4i, undef, bb_exit_1; exit sync: R1, {}"},
    {"EntryGuard",
        [](IrBuilder& b, IrOp) { return b.inst(IrCmd::CHECK_TAG, b.inst(IrCmd::LOAD_TAG, b.vmReg(6)), tnumber(b), b.vmExit(kVmExitEntryGuardPc)); },
        false, "STORE_DOUBLE R1, 2; %3 = LOAD_TAG R6; CHECK_TAG %3, tnumber, exit(entry)"},
    {"CheckTruthy",
        [](IrBuilder& b, IrOp exit) {
            // A separate statement for the same reason: the tag load has to be %3 and the value
            // load %4.
            IrOp tag = b.inst(IrCmd::LOAD_TAG, b.vmReg(6));
            return b.inst(IrCmd::CHECK_TRUTHY, tag, b.inst(IrCmd::LOAD_INT, b.vmReg(6)), exit);
        },
        false, "STORE_DOUBLE R1, 2; %3 = LOAD_TAG R6; %4 = LOAD_INT R6; CHECK_TRUTHY %3, %4, exit(4)"},
    {"CheckDivInt64",
        [](IrBuilder& b, IrOp exit) { return b.inst(IrCmd::CHECK_DIV_INT64, b.inst(IrCmd::LOAD_INT64, b.vmReg(6)), b.constInt64(-1), exit); }, false,
        "STORE_DOUBLE R1, 2; %3 = LOAD_INT64 R6; CHECK_DIV_INT64 %3, -1i, exit(4)"},
};

class VmExitGuards : public ::testing::TestWithParam<GuardCase>
{
};

// R1's first store is dead on the main path but read by an exit through the guard.
TEST_P(VmExitGuards, RedoDeadStoresOnlyWhereTheyRecord)
{
    const GuardCase& c = GetParam();
    ConstPropFixture f;
    IrBuilder& b = f.build;
    b.beginBlock(b.block(IrBlockKind::Internal));
    guardNumber(b, 1, 1);
    b.inst(IrCmd::STORE_DOUBLE, b.vmReg(1), b.constDouble(2.0));
    // The returned operand carries the guard's instruction index, the key for the lookups after
    // the pass.
    IrOp guard = c.guard(b, b.vmExit(4));
    // Kills the store of 2 on the main path, so only an exit through the guard could still need
    // it.
    b.inst(IrCmd::STORE_DOUBLE, b.vmReg(1), b.constDouble(3.0));
    b.inst(IrCmd::RETURN, b.vmReg(0), b.constInt(2));
    f.prepare();
    markDeadStoresInBlockChains(b);

    // The text around the guard is the same for all rows; the row supplies the middle, and a
    // recording guard adds the exit block at the end.
    std::string listing = std::string("bb_0: %0 = LOAD_TAG R1; CHECK_TAG %0, tnumber, exit(1); ") + c.listed + "; STORE_DOUBLE R1, 3; RETURN R0, 2i";
    if (c.records)
        listing += " | bb_exit_1: STORE_DOUBLE R1, 2; JUMP exit(4)";
    EXPECT_EQ(compactListing(f.function), listing);
    // Tests that the entry exists, not what it holds: a guard that does not record must have none,
    // not even an empty one.
    EXPECT_EQ(f.function.exitSyncInfo.find(guard.index) != nullptr, c.records);
    // Index 1 is the first block added after bb_0. If it is mapped, it must lead to this guard;
    // having no mapping is accepted only for a guard that does not record.
    if (const uint32_t* mapped = f.function.exitBlockInst.find(1))
        EXPECT_EQ(*mapped, guard.index);
    else
        EXPECT_FALSE(c.records) << "the exit block does not lead back to its guard";
    EXPECT_EQ(verifyIr(f.function), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(DeadStore, VmExitGuards, ::testing::ValuesIn(kGuardCases),
    [](const ::testing::TestParamInfo<GuardCase>& info) { return std::string(info.param.name); });

// Whether a value only the exit block stores is recomputed there: never for one that reads
// memory or state the main path may change before the guard fails, nor for a fast call.
struct SinkCase
{
    const char* name;
    IrOp (*value)(IrBuilder& b);
    IrCmd store; // into R1; a full store is overwritten by a full store, a value store by one of its kind
    bool sinks;
};

// The two rows that sink compute purely from operands that are already loaded. Only the last
// instruction of such a value moves: for AddNum the LOAD_DOUBLE stays on the main path and the
// exit block starts with the ADD_NUM.
const SinkCase kSinkCases[] = {
    {"LoadTvalue", [](IrBuilder& b) { return b.inst(IrCmd::LOAD_TVALUE, b.vmReg(5)); }, IrCmd::STORE_TVALUE, false},
    {"GetUpvalue", [](IrBuilder& b) { return b.inst(IrCmd::GET_UPVALUE, b.vmUpvalue(0)); }, IrCmd::STORE_TVALUE, false},
    {"TableLen", [](IrBuilder& b) { return b.inst(IrCmd::TABLE_LEN, loadPointer(b, 5)); }, IrCmd::STORE_INT, false},
    {"BufferRead", [](IrBuilder& b) { return b.inst(IrCmd::BUFFER_READI32, loadPointer(b, 5), b.constInt(0), b.constTag(LUA_TUSERDATA)); },
        IrCmd::STORE_INT, false},
    {"InvokeFastcall",
        [](IrBuilder& b) {
            return b.inst(IrCmd::INVOKE_FASTCALL, b.constUint(0), b.vmReg(10), b.vmReg(11), b.undef(), b.undef(), b.constInt(1), b.constInt(1));
        },
        IrCmd::STORE_INT, false},
    {"AddNum", [](IrBuilder& b) { return addOne(b, loadDouble(b, 5)); }, IrCmd::STORE_DOUBLE, true},
    {"NumToInt", [](IrBuilder& b) { return b.inst(IrCmd::NUM_TO_INT, loadDouble(b, 5)); }, IrCmd::STORE_INT, true},
};

class VmExitSinking : public ::testing::TestWithParam<SinkCase>
{
};

TEST_P(VmExitSinking, RecomputesOnlyWhatIsSafeToRecompute)
{
    const SinkCase& c = GetParam();
    // The value has a single exit that needs it, so both settings must give the same answer.
    for (bool multiUse : {false, true})
    {
        SCOPED_TRACE(multiUse ? "values sunk into several exits" : "values sunk into one exit");
        ScopedFlag<bool> flag(FFlag::VornCodegenVmExitSyncMultiUse, multiUse);
        ConstPropFixture f;
        IrBuilder& b = f.build;
        b.beginBlock(b.block(IrBlockKind::Internal));
        guardNumber(b, 1, 1);
        IrOp value = c.value(b);
        // Read before the pass, because sinking takes the instruction off the main path and its
        // command changes. Comparing with the saved command later shows whether it is still there.
        IrCmd valueCmd = f.function.instOp(value).cmd;
        b.inst(c.store, b.vmReg(1), value);
        IrOp guard = guardNumber(b, 2, 2);
        // A full store writes tag and value, so the store that kills it has to write both as well.
        // For the other rows the same command is used again, with a constant of the fitting type.
        if (c.store == IrCmd::STORE_TVALUE)
            b.inst(IrCmd::STORE_SPLIT_TVALUE, b.vmReg(1), tnumber(b), b.constDouble(2.0));
        else
            b.inst(c.store, b.vmReg(1), c.store == IrCmd::STORE_DOUBLE ? b.constDouble(2.0) : b.constInt(2));
        b.inst(IrCmd::RETURN, b.vmReg(0), b.constInt(2));
        f.prepare();
        markDeadStoresInBlockChains(b);

        const VmExitSyncInfo* sync = f.function.exitSyncInfo.find(guard.index);
        // Fatal, because the lines below follow both the record and its exit block. The message
        // shows what the pass left instead.
        ASSERT_TRUE(sync && sync->exitBlock.kind == IrOpKind::Block) << compactListing(f.function);
        const IrBlock& exit = f.function.blockOp(sync->exitBlock);
        // The exit block begins with the copy of a value that was sunk, and otherwise with the
        // store itself. AddNum gives ADD_NUM here, LoadTvalue gives STORE_TVALUE.
        const IrInst& first = f.function.instructions[exit.start];
        // The used values are those the exit block reads from the main path. A value that stayed
        // there is among them; a sunk one is replaced by its operands.
        bool listed = std::find(sync->usedValues.begin(), sync->usedValues.end(), value) != sync->usedValues.end();
        EXPECT_EQ(f.function.instOp(value).cmd == valueCmd, !c.sinks) << compactListing(f.function);
        EXPECT_EQ(listed, !c.sinks) << compactListing(f.function);
        EXPECT_EQ(first.cmd, c.sinks ? valueCmd : c.store) << compactListing(f.function);
        EXPECT_EQ(verifyIr(f.function), std::vector<std::string>{});
    }
}

INSTANTIATE_TEST_SUITE_P(DeadStore, VmExitSinking, ::testing::ValuesIn(kSinkCases),
    [](const ::testing::TestParamInfo<SinkCase>& info) { return std::string(info.param.name); });

// Twenty registers each need their first store at one guard: the sixteen highest get it from
// the exit block, the four lowest keep it on the main path.
TEST(VmExitBlocksLimit, SixteenHighestRegistersAreRedone)
{
    ConstPropFixture f;
    IrBuilder& b = f.build;
    b.beginBlock(b.block(IrBlockKind::Internal));
    const int registers = 20;
    // These stores write tag and value together, so no guard is needed first to make the tags
    // known. They take %0 to %19, which makes the tag load of the guard %20.
    for (int reg = 0; reg < registers; ++reg)
        b.inst(IrCmd::STORE_SPLIT_TVALUE, b.vmReg(uint8_t(reg)), tnumber(b), b.constDouble(1.0));
    // R30 lies outside the twenty stored registers, so the guard does not read any of the pending
    // stores.
    guardNumber(b, 30, 30);
    // Overwrites all twenty registers, which leaves the first stores needed by the guard's exit
    // alone.
    for (int reg = 0; reg < registers; ++reg)
        b.inst(IrCmd::STORE_SPLIT_TVALUE, b.vmReg(uint8_t(reg)), tnumber(b), b.constDouble(2.0));
    b.inst(IrCmd::RETURN, b.vmReg(0), b.constInt(registers));
    f.prepare();
    markDeadStoresInBlockChains(b);

    std::string kept, recorded, redone;
    // Runs from R19 down because the record and the exit block list the highest register first.
    // Kept stores are put in front of the string instead, so they end up ascending, as they stand
    // on the main path.
    for (int reg = registers - 1; reg >= 0; --reg)
    {
        std::string store = "STORE_SPLIT_TVALUE R" + std::to_string(reg) + ", tnumber, 1; ";
        // With 20 registers the bound is 4: R0 to R3 keep their stores, and R19 down to R4,
        // sixteen of them, are redone.
        if (reg < registers - 16)
            kept = store + kept;
        else
        {
            recorded += "R" + std::to_string(reg) + ", ";
            redone += store;
        }
    }
    std::string again;
    for (int reg = 0; reg < registers; ++reg)
        again += "STORE_SPLIT_TVALUE R" + std::to_string(reg) + ", tnumber, 2; ";
    // The braces after the recorded registers are empty, since the redone stores write constants
    // and read nothing from the main path.
    EXPECT_EQ(compactListing(f.function),
        "bb_0: " + kept + "%20 = LOAD_TAG R30; CHECK_TAG %20, tnumber, bb_exit_1; exit sync: " + recorded + "{}; " + again +
            "RETURN R0, 20i | bb_exit_1: " + redone + "JUMP exit(30)");
    EXPECT_EQ(verifyIr(f.function), std::vector<std::string>{});
}

} // namespace
} // namespace CodeGen
} // namespace Vorn
