// The lowering frame: operands into registers and addresses, guard targets and their shared exit
// handlers, counters and the function's end. Listings are checked against the aarch64 objdump.
#include "LoweringFixtureA64.h"

#include "ListingText.h"
#include "ObjdumpCheckA64.h"

#include "Vorn/BackendFlags.h"
#include "Vorn/StringUtils.h"

#include "../common/ScopedFlag.h"

#include "lobject.h"

#include <gtest/gtest.h>

#include <math.h>
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

using namespace Vorn;
using namespace Vorn::CodeGen;
using namespace Vorn::CodeGen::A64;

using F = LoweringFixtureA64;

namespace
{

// Checks the parts of lowering that commands share, by calling the accessors of IrLoweringA64
// directly and comparing the text they log with expected listings. The fixture supplies the IR
// function and the helpers, the builder collects the text, and startInstruction puts the lowering
// in the state it has while an instruction is being lowered. Guards run in three steps: a label is
// requested, the branch is emitted, and the label is finalized; finishFunction then emits the
// handlers those guards asked for. Later tests use a separate fixture and builder for each case,
// which keeps label numbers and register choices independent of the case before.
struct LoweringFrameA64 : testing::Test, LoweringFixtureA64
{
    // The text grows over the whole test. Cases that share this builder either compare from a
    // remembered position or clear the text first.
    AssemblyBuilderA64 build{nullptr, /* logText */ true, 0};

    // The accessors are used inside an instruction's lowering, as the commands use them.
    IrLoweringA64& startInstruction()
    {
        // Gives the function an instruction, so that index 0, set as the current one below,
        // exists. If the test added instructions earlier, index 0 is the first of those.
        inst(IrCmd::NOP);
        IrLoweringA64& lower = start(build);
        lower.regAlloc.currInstIdx = 0;
        return lower;
    }

    // A guard of one conditional branch to target
    void guard(IrLoweringA64& lower, IrOp target, uint32_t index)
    {
        Label fresh;
        // For a VM exit the label belongs to a handler emitted later by finishFunction; for an
        // undefined target it is placed right after the branch. The finalizing call must get the
        // same target, index and label as the request.
        build.cbz(x0, lower.getTargetLabel(target, index, fresh));
        lower.finalizeTargetLabel(target, index, fresh);
    }
};

struct Int64Case
{
    uint64_t value;
    // Expected instructions separated by semicolons, which listingText turns into the builder's
    // format.
    const char* listing;
};

// A movz sequence needs an instruction for each 16-bit part that is not 0, a movn sequence one for
// each part that is not 0xffff, and at least one in either case. For 0xffffffff00001234 that is
// three against two, so movn wins: it writes the complement of 0x1234, 60875, which leaves ones
// elsewhere, and movk then clears the second part. The tie has three instructions each way.
const Int64Case kInt64Cases[] = {
    {0xffffffffffff1234ull, "movn x17,#60875"},
    {0x12340000ull, "movz x17,#4660 LSL #16"},
    {0, "movz x17,#0"},
    {~0ull, "movn x17,#0"},
    {0xffffffff00001234ull, "movn x17,#60875;movk x17,#0 LSL #16"},
    // A tie takes the plain form
    {0x5678ffff00001234ull, "movz x17,#4660;movk x17,#65535 LSL #32;movk x17,#22136 LSL #48"},
    {0x8000000000000000ull, "movz x17,#32768 LSL #48"},
    {0x7fffffffffffffffull, "movn x17,#32768 LSL #48"},
    {0x1234ffff5678ffffull, "movn x17,#43399 LSL #16;movk x17,#4660 LSL #48"},
};

TEST_F(LoweringFrameA64, Int64ConstantsTakeTheShorterMoveForm)
{
    IrLoweringA64& lower = startInstruction();
    std::string expected;
    for (const Int64Case& c : kInt64Cases)
    {
        size_t before = build.text.size();
        EXPECT_EQ(lower.tempInt64(constInt64((long long)c.value)), x17);
        EXPECT_EQ(build.text.substr(before), Vorn::Test::listingText(c.listing)) << std::hex << c.value;
        // Returns x17 to the allocator; otherwise the next constant would land in another register
        // and the listing would not match.
        lower.regAlloc.freeTempRegs();
    }
    expectObjdumpAgrees(build, helpers);
}

struct DoubleCase
{
    // Stored as bits so that negative zero and the smallest subnormal are exact; the test copies
    // them into a double with memcpy.
    uint64_t bits;
    const char* listing;
};

// 1.0 fits the immediate of fmov. 0x41234567 in the upper half over a zero lower half takes two
// integer moves, 16675 and 17767, and a transfer; negative zero needs only one move before the
// transfer. The pattern 1, with its bit in the lower half, is loaded from memory beside the code.
const DoubleCase kDoubleCases[] = {
    {0x3ff0000000000000ull, "fmov d31,#1"},
    {1, "adr x17;ldr d31,[x17]"},
    {0x4123456700000000ull, "movz x17,#16675 LSL #48;movk x17,#17767 LSL #32;fmov d31,x17"},
    {0x8000000000000000ull, "movz x17,#32768 LSL #48;fmov d31,x17"},
};

TEST_F(LoweringFrameA64, DoubleConstantsAvoidMemoryWhereMovesSuffice)
{
    for (const DoubleCase& c : kDoubleCases)
    {
        SCOPED_TRACE(c.listing);
        double value;
        memcpy(&value, &c.bits, sizeof(value));

        LoweringFixtureA64 ir;
        ir.inst(IrCmd::NOP);
        AssemblyBuilderA64 one(nullptr, true, 0);
        IrLoweringA64& lower = ir.start(one);
        lower.regAlloc.currInstIdx = 0;

        EXPECT_EQ(lower.tempDouble(ir.constDouble(value)), d31);
        // Both sides are reduced to their instructions, because the loaded constant also brings
        // data and a label into the text that the short listing leaves out.
        EXPECT_EQ(Vorn::Test::listingInstructionsA64(one.text), Vorn::Test::listingInstructionsA64(Vorn::Test::listingText(c.listing)));
        expectObjdumpAgrees(one, ir.helpers);
    }
}

TEST_F(LoweringFrameA64, FarConstantsAreAddressedThroughATemporary)
{
    IrLoweringA64& lower = startInstruction();

    // Constants are 16 bytes apart, so index 255 with offset 12 gives 255 * 16 + 12 = 4092, which
    // is still used as a direct offset from x22 without any code.
    AddressA64 near = lower.tempAddr(vmConst(255), 12);
    EXPECT_EQ(near.base, x22);
    EXPECT_EQ(near.data, 4092);
    EXPECT_EQ(build.text, "");

    // 256 * 16 = 4096 is past that limit, so the whole address is computed into x17 and the
    // remaining offset is 0.
    AddressA64 far = lower.tempAddr(vmConst(256), 0);
    EXPECT_EQ(far.base, x17);
    EXPECT_EQ(far.data, 0);
    EXPECT_EQ(build.text, Vorn::Test::listingText("movz x17,#4096;add x17,x17,x22"));

    // A register the caller gives is used as the temporary
    AddressA64 given = lower.tempAddr(vmConst(300), 8, x3);
    EXPECT_EQ(given.base, x3);
    // 300 * 16 + 8 = 4808: the field offset is folded into the moved value along with the index.
    // The first two instructions are those of the previous address, as the text was not cleared.
    EXPECT_EQ(build.text, Vorn::Test::listingText("movz x17,#4096;add x17,x17,x22;movz x3,#4808;add x3,x3,x22"));
    EXPECT_FALSE(lower.hasError());
    expectObjdumpAgrees(build, helpers);
}

struct BufferCase
{
    int index;
    const char* listing;
    int base;
    int offset;
};

// A buffer's data starts 8 bytes into the object. Index 247 gives offset 255 and needs no code,
// while 248 is added to the base first and leaves the plain 8. Index -5 gives 3, but -20 would
// give -12, and the plain 8 is used instead. 5000 is too large for the 12-bit immediate of add and
// goes through a move.
const BufferCase kBufferCases[] = {
    {247, "", 0, 255},
    {248, "add x17,x0,#248", 17, 8},
    {-20, "", 0, 8},
    {-5, "", 0, 3},
    {5000, "movz x17,#5000;add x17,x17,x0", 17, 8},
};

TEST_F(LoweringFrameA64, BufferElementsWithConstantIndices)
{
    IrOp buffer = inst(IrCmd::LOAD_POINTER, {vmReg(0)});
    IrLoweringA64& lower = startInstruction();
    // Places the pointer in x0 by hand, as if the load had been lowered; the accessor looks up the
    // register on the instruction.
    setInstRegA64(function.instructions[buffer.index], x0);

    for (const BufferCase& c : kBufferCases)
    {
        SCOPED_TRACE(c.index);
        build.text.clear();
        AddressA64 address = lower.tempAddrBuffer(buffer, constInt(c.index), LUA_TBUFFER);
        EXPECT_EQ(address.base.index, c.base);
        EXPECT_EQ(address.data, c.offset);
        EXPECT_EQ(build.text, Vorn::Test::listingText(c.listing));
        lower.regAlloc.freeTempRegs();
    }

    // A userdata's payload starts 16 bytes in; a register index is zero-extended
    IrOp index = inst(IrCmd::LOAD_INT, {vmReg(1)});
    setInstRegA64(function.instructions[index.index], w5);
    build.text.clear();
    AddressA64 address = lower.tempAddrBuffer(buffer, index, LUA_TUSERDATA);
    EXPECT_EQ(address.data, 16);
    EXPECT_EQ(build.text, Vorn::Test::listingText("add x17,x0,w5 UXTW #0"));
    EXPECT_FALSE(lower.hasError());
}

TEST_F(LoweringFrameA64, AnOperandThatIsNoAddressIsAnError)
{
    struct Attempt
    {
        const char* title;
        // A plain function pointer, so the lambdas cannot capture and receive the fixture and the
        // lowering as arguments.
        void (*make)(LoweringFrameA64& t, IrLoweringA64& lower);
    };
    const Attempt attempts[] = {
        {"address of a constant", [](LoweringFrameA64& t, IrLoweringA64& lower) { lower.tempAddr(t.constInt(1), 0); }},
        {"address of nothing", [](LoweringFrameA64&, IrLoweringA64& lower) { lower.tempAddr(IrOp(), 0); }},
        {"buffer index in a VM register",
            [](LoweringFrameA64&, IrLoweringA64& lower) {
                // The buffer operand names instruction 0, the NOP of startInstruction, so it does
                // refer to something that exists. A VM register is not accepted as an index: it
                // must be a constant or the result of an instruction.
                lower.tempAddrBuffer({IrOpKind::Inst, 0}, vmReg(2), LUA_TBUFFER);
            }},
    };

    for (const Attempt& attempt : attempts)
    {
        SCOPED_TRACE(attempt.title);
        // The error flag stays set once raised, so every attempt starts from an empty function
        // with a new block and a new lowering.
        function = IrFunction();
        begin(block(IrBlockKind::Bytecode));
        IrLoweringA64& lower = startInstruction();
        EXPECT_FALSE(lower.hasError());
        attempt.make(*this, lower);
        EXPECT_TRUE(lower.hasError());
        // The builder is shared by the attempts, so this also shows that none of the earlier ones
        // emitted anything.
        EXPECT_EQ(build.text, "");
    }
}

TEST_F(LoweringFrameA64, GuardsToOnePcShareOneHandler)
{
    IrLoweringA64& lower = startInstruction();
    guard(lower, vmExit(7), 0);
    guard(lower, vmExit(7), 0);
    guard(lower, vmExit(9), 0);
    lower.finishFunction();

    // Handlers are matched by pc: the second guard to pc 7 reuses .L1. Each handler loads its pc
    // as a byte offset, 7 * 4 = 28 and 9 * 4 = 36, and branches to one common helper.
    ASSERT_EQ(lower.exitHandlers.size(), 2u);
    EXPECT_EQ(lower.exitHandlers[0].pcpos, 7u);
    EXPECT_EQ(lower.exitHandlers[1].pcpos, 9u);
    EXPECT_EQ(build.text,
        Vorn::Test::listingText("cbz x0,.L1;cbz x0,.L1;cbz x0,.L2") + "; interrupt handlers\n; exit handlers\n" +
            Vorn::Test::listingText(".L1:;movz x0,#28;b .L3;.L2:;movz x0,#36;b .L3;.L4:;udf"));
    EXPECT_EQ(helpers.updatePcAndContinueInVm.id, 3u);
    // Three branches and two handlers of two instructions make 7 words, or 28 bytes. The end is
    // taken before the closing udf.
    EXPECT_EQ(function.endLocation, 4u * 7);
}

TEST_F(LoweringFrameA64, AGuardWithoutAnExitTraps)
{
    IrLoweringA64& lower = startInstruction();
    guard(lower, {IrOpKind::Undef, 0}, 0);
    // The trap is placed inline, so the path where the guard holds needs a branch over it. No
    // handler is recorded, and nothing waits for finishFunction.
    EXPECT_EQ(build.text, Vorn::Test::listingText("cbz x0,.L1;b .L2;.L1:;udf;.L2:"));
    EXPECT_TRUE(lower.exitHandlers.empty());
    expectObjdumpAgrees(build, helpers);
}

TEST_F(LoweringFrameA64, CountersNeedRecordingAndAFunction)
{
    Proto proto{};
    proto.sizecode = 10;

    struct CounterCase
    {
        const char* title;
        bool record;
        Proto* proto;
        std::vector<uint32_t> counterData;
    };
    // Counter data comes in groups of four words: kind, pc and two words of count, starting at
    // zero. The recorded case expects kind 1 for the block starting at pc 3, then kind 3 for the
    // entry guard, whose pc reads as ~0u, and kind 3 for the exit at pc 5.
    const CounterCase cases[] = {
        {"not recorded", false, &proto, {}},
        {"IR without a function", true, nullptr, {}},
        {"recorded", true, &proto, {1, 3, 0, 0, 3, ~0u, 0, 0, 3, 5, 0, 0}},
    };

    for (const CounterCase& c : cases)
    {
        SCOPED_TRACE(c.title);
        AssemblyBuilderA64 one(nullptr, true, 0);
        LoweringFixtureA64 ir;
        ir.function.recordCounters = c.record;
        ir.function.proto = c.proto;
        ir.function.blocks[0].startPc = 3;
        IrOp value = ir.inst(IrCmd::LOAD_INT, {vmReg(0)});
        ir.function.instructions[value.index].cmd = IrCmd::NOP;

        IrLoweringA64& lower = ir.start(one);
        // Registers the block's counter, so it has to come before the guards for that group to be
        // first in the data.
        lower.startBlock(ir.function.blocks[0]);
        lower.regAlloc.currInstIdx = 0;
        Label fresh;
        one.cbz(x0, lower.getTargetLabel(vmExit(kVmExitEntryGuardPc), 0, fresh));
        lower.finalizeTargetLabel(vmExit(kVmExitEntryGuardPc), 0, fresh);
        // The label was used up by the first guard, so it is reset within the call; the handler
        // for pc 5 needs one of its own.
        one.cbz(x0, lower.getTargetLabel(vmExit(5), 0, fresh = Label()));
        lower.finalizeTargetLabel(vmExit(5), 0, fresh);
        lower.finishFunction();

        EXPECT_EQ(ir.function.counterData, c.counterData);
        bool counted = !c.counterData.empty();
        EXPECT_EQ(one.text.find("; counter kind 3 at pcpos -1\n") != std::string::npos, counted);
        EXPECT_EQ(one.text.find("ldr         x17,[x23,#24]") != std::string::npos, counted);
        // The entry guard's handler, .L1, counts first and leaves through the helper that also
        // clears the native flag; the handler of pc 5, .L2, follows it
        std::string entryHandler = one.text.substr(one.text.find(".L1:\n"));
        entryHandler = entryHandler.substr(0, entryHandler.find(".L2:\n"));
        // Position 5 is the length of the label line ".L1:" with its newline, so the count must
        // come directly after the label. Without counters the search finds nothing, which is not 5
        // either.
        EXPECT_EQ(entryHandler.find("; counter kind 3 at pcpos -1\n") == 5, counted);
        EXPECT_EQ(entryHandler.substr(entryHandler.rfind(" b ")), format(" b           .L%u\n", ir.helpers.exitContinueVmClearNativeFlag.id));
        if (counted)
        {
            // The count words follow the 10 offsets of the execution data: words 12, 16 and 20
            EXPECT_NE(one.text.find("add         x16,x17,#48"), std::string::npos);
            // Each group takes 16 bytes, and its count sits two words in. With 10 offsets in
            // front, the groups' counts are at 10 + 2, 10 + 6 and 10 + 10 words, which makes bytes
            // 48, 64 and 80.
            EXPECT_NE(one.text.find("add         x16,x17,#64"), std::string::npos);
            EXPECT_NE(one.text.find("add         x16,x17,#80"), std::string::npos);
        }
        expectObjdumpAgrees(one, ir.helpers);
    }
}

TEST_F(LoweringFrameA64, HandlersAreEmittedWithoutStatistics)
{
    IrLoweringA64& lower = startInstruction();
    guard(lower, vmExit(2), 0);
    InterruptHandler interrupt;
    interrupt.pcpos = 4;
    // Marks the place where execution resumes after the interrupt. The handler passes this address
    // in x1.
    interrupt.next = build.setLabel();
    build.cbz(x1, interrupt.self);
    // Added after the branch, so that the stored copy carries the label the branch refers to.
    lower.interruptHandlers.push_back(interrupt);
    // The lowering has no statistics object here, so finishFunction has to cope with an error
    // while there is nowhere to count it, and still emit both kinds of handler.
    lower.error = true;
    lower.finishFunction();

    EXPECT_EQ(build.text,
        Vorn::Test::listingText("cbz x0,.L1;.L2:;cbz x1,.L3") + "; interrupt handlers\n" +
            Vorn::Test::listingText(".L3:;movz x0,#20;adr x1,.L2;b .L4") + "; exit handlers\n" +
            Vorn::Test::listingText(".L1:;movz x0,#8;b .L5;.L6:;udf"));
    EXPECT_EQ(helpers.interrupt.id, 4u);
    EXPECT_EQ(helpers.updatePcAndContinueInVm.id, 5u);
    expectObjdumpAgrees(build, helpers);

    // With statistics, the error is counted once
    AssemblyBuilderA64 other(nullptr, true, 0);
    LoweringStats loweringStats;
    IrLoweringA64 counted(nullptr, other, helpers, function, &loweringStats);
    counted.error = true;
    counted.finishFunction();
    EXPECT_EQ(loweringStats.loweringErrors, 1);
    EXPECT_EQ(loweringStats.regAllocErrors, 0);
}

} // namespace

namespace
{

struct SequenceCase
{
    const char* title;
    void (*emit)(LoweringFixtureA64& f, IrLoweringA64& lower, AssemblyBuilderA64& build);
    const char* listing;
};

// With tag -1 the barrier reads the tag at 3 * 16 + 12 = 60 and skips values below 6; with a known
// string tag that test is gone, and the pointer comes from the low half of q5 instead of memory.
// For the fallbacks, pc 1023 gives byte 4092, which fits the immediate of add, whereas 1024 gives
// 4096 and needs a move. Both load x25 again after the call.
const SequenceCase kSequenceCases[] = {
    {"safe environment test",
        [](LoweringFixtureA64& f, IrLoweringA64& lower, AssemblyBuilderA64&) {
            lower.checkSafeEnv({IrOpKind::Undef, 0}, 0, f.function.blocks[0]);
        },
        "ldr x17,[x23,#16];ldrb w17,[x17,#5];cbz w17,.L1;b .L2;.L1:;udf;.L2:"},
    {"barrier of a value of unknown tag",
        [](LoweringFixtureA64&, IrLoweringA64& lower, AssemblyBuilderA64& build) {
            Label skip;
            lower.checkObjectBarrierConditions(x0, x1, noreg, F::vmReg(3), -1, skip);
            // The label is bound right after the checks, where real lowering would have the
            // barrier call in between. That is why the last branch in the listing targets the very
            // next position.
            build.setLabel(skip);
        },
        "ldr w1,[x25,#60];cmp w1,#6;b.lt .L1;ldrb w1,[x0,#1];tbz w1,#2,.L1;ldr x1,[x25,#48];ldrb w1,[x1,#1];tst w1,#3;b.eq .L1;.L1:"},
    {"barrier of a string held whole in a register",
        [](LoweringFixtureA64&, IrLoweringA64& lower, AssemblyBuilderA64& build) {
            Label skip;
            lower.checkObjectBarrierConditions(x0, x1, q5, {IrOpKind::Inst, 0}, LUA_TSTRING, skip);
            build.setLabel(skip);
        },
        "ldrb w1,[x0,#1];tbz w1,#2,.L1;fmov x1,d5;ldrb w1,[x1,#1];tst w1,#3;b.eq .L1;.L1:"},
    {"fallback at pc 1023", [](LoweringFixtureA64&, IrLoweringA64&, AssemblyBuilderA64& build) { emitFallback(build, 488, 1023); },
        "mov x0,x19;add x1,x24,#4092;mov x2,x25;mov x3,x22;ldr x4,[x20,#488];blr x4;ldr x25,[x19,#16]"},
    {"fallback at pc 1024", [](LoweringFixtureA64&, IrLoweringA64&, AssemblyBuilderA64& build) { emitFallback(build, 488, 1024); },
        "mov x0,x19;movz x1,#4096;add x1,x1,x24;mov x2,x25;mov x3,x22;ldr x4,[x20,#488];blr x4;ldr x25,[x19,#16]"},
};

TEST(LoweringFrameSequencesA64, TestsAndCallsListAsTheyRun)
{
    for (const SequenceCase& c : kSequenceCases)
    {
        SCOPED_TRACE(c.title);
        LoweringFixtureA64 f;
        // Becomes instruction 0, which the string barrier case names as its value operand.
        f.inst(IrCmd::LOAD_TVALUE, {F::vmReg(0)});
        AssemblyBuilderA64 build(nullptr, true, 0);
        IrLoweringA64& lower = f.start(build);
        lower.regAlloc.currInstIdx = 0;

        c.emit(f, lower, build);
        EXPECT_EQ(build.text, Vorn::Test::listingText(c.listing));
        EXPECT_FALSE(lower.hasError());
        expectObjdumpAgrees(build, f.helpers);
    }
}

} // namespace

namespace
{

TEST(LoweringFrameCommentsA64, HandlerCommentsGoWhereTheAssemblyIsListed)
{
    struct Route
    {
        const char* title;
        bool shared;
        bool includeAssembly;
        bool inLog;
        bool inAssembler;
    };
    // With the shared log off, the comments go to the builder's text even though a log is passed.
    // With it on they go to the log, and only if assembly is included.
    const Route routes[] = {
        {"assembler text", false, true, false, true},
        {"shared log", true, true, true, false},
        {"shared log without assembly", true, false, false, false},
    };

    for (const Route& route : routes)
    {
        SCOPED_TRACE(route.title);
        ScopedFlag<bool> sharedLog(FFlag::VornCodegenSharedLog, route.shared);
        AssemblyOptions options;
        options.includeAssembly = route.includeAssembly;
        LogBuilder log;
        log.options = &options;

        LoweringFixtureA64 f;
        f.inst(IrCmd::NOP);
        AssemblyBuilderA64 build(&log, true, 0);
        IrLoweringA64& lower = f.start(build, &log);
        lower.finishFunction();

        // No guard was lowered, so both handler lists are empty, yet the headings are still
        // written. With nothing between them, they can be searched for as one string.
        const char* comments = "; interrupt handlers\n; exit handlers\n";
        EXPECT_EQ(log.text.find(comments) != std::string::npos, route.inLog);
        EXPECT_EQ(build.text.find(comments) != std::string::npos, route.inAssembler);
    }
}

} // namespace
