/*
 * Builds small IR functions by hand and checks the register sets that computeCfgInfo derives for
 * their blocks: live on entry, written inside, live on exit. A table row pairs a callback that
 * emits instructions with the expected sets as text; the parameterized test runs it on a fresh
 * fixture, updates use counts, computes the flow info and compares the printed sets. Two more
 * tests call requireVariadicSequence directly and read the sets back from the detailed listing. As
 * sets are compared as strings, toString settles the order of registers and the form of an open
 * tail.
 */
#include "Vorn/Test/IrFixture.h"

#include "Vorn/IrAnalysis.h"
#include "Vorn/IrDump.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

using namespace Vorn::CodeGen;

namespace
{

// "R0, R2, R4..." like the listing prints a set.
std::string toString(const RegisterSet& set)
{
    // Registers come out in ascending order and the tail last, so equal sets give equal text. An
    // empty set without a tail gives an empty string, which the tables use for nothing live or
    // written.
    std::string text;
    auto append = [&text](std::string item) { text += text.empty() ? item : ", " + item; };

    // The counter has to be wider than a register number: a uint8_t would wrap from 255 to 0 and
    // the loop would not end.
    for (size_t reg = 0; reg < 256; reg++)
    {
        if (set.regs.test(reg))
            append("R" + std::to_string(reg));
    }
    if (set.hasVarargTail)
        append("R" + std::to_string(set.varargTailStart) + "...");
    return text;
}

struct BlockSets
{
    // Index into cfg.in, cfg.def and cfg.out, so it follows the order in which the callback
    // created its blocks, not the order in which they were filled.
    uint32_t block;
    const char* in;
    const char* def;
    const char* out;
};

struct LivenessCase
{
    const char* name;
    std::function<void(IrFixture&)> build;
    std::vector<BlockSets> blocks;
    // Compared in every case, so the default also asserts that nothing was captured, as in the
    // capture by value.
    const char* captured = "";
    const char* defined = nullptr; // not checked when null
};

void store(IrFixture& fx, uint8_t reg)
{
    // The value store alone counts as writing the register; no tag store is needed for it to show
    // up in the def set.
    fx.inst(IrCmd::STORE_DOUBLE, {vmReg(reg), fx.constInt(0)});
}

void returnNothing(IrFixture& fx)
{
    // With a count of zero the return reads nothing, so R0 does not appear in the expected entry
    // sets on its account.
    fx.inst(IrCmd::RETURN, {vmReg(0), fx.constInt(0)});
}

IrOp fastcall(IrFixture& fx, IrOp first, IrOp second, IrOp third, int params, int results)
{
    // Results always start at R1, which is why the fast call cases expect R1 in the def set. A
    // count of -1 leaves the arguments or results open.
    return fx.inst(IrCmd::INVOKE_FASTCALL, {fx.constInt(1), vmReg(1), first, second, third, fx.constInt(params), fx.constInt(results)});
}

// Marks an argument operand that is absent; what is read then follows from the parameter count.
const IrOp undef(IrOpKind::Undef, 0);

const LivenessCase cases[] = {
    {"an open call result is consumed by the return",
        [](IrFixture& fx) {
            fx.begin(fx.block());
            // The call reads the function in R5 and two arguments in R6 and R7. Its open results
            // begin at R5 and the return uses them up, so no tail is left in the in or def set.
            fx.inst(IrCmd::CALL, {vmReg(5), fx.constInt(2), fx.constInt(-1)});
            fx.inst(IrCmd::RETURN, {vmReg(5), fx.constInt(-1)});
        },
        {{0, "R5, R6, R7", "", ""}}},
    {"an open return reads the tail",
        [](IrFixture& fx) {
            fx.begin(fx.block());
            fx.inst(IrCmd::RETURN, {vmReg(0), fx.constInt(-1)});
        },
        {{0, "R0...", "", ""}}},
    {"the tail starts after the registers written before",
        [](IrFixture& fx) {
            // R2 and R3 are written before the return asks for everything from R2, so the part
            // still needed on entry begins at R4.
            fx.begin(fx.block());
            store(fx, 2);
            store(fx, 3);
            fx.inst(IrCmd::RETURN, {vmReg(2), fx.constInt(-1)});
        },
        {{0, "R4...", "R2, R3", ""}}},
    {"a tag store defines the register",
        [](IrFixture& fx) {
            fx.begin(fx.block());
            fx.inst(IrCmd::STORE_TAG, {vmReg(3), fx.constTag(3)});
            fx.inst(IrCmd::LOAD_DOUBLE, {vmReg(3)});
            returnNothing(fx);
        },
        {{0, "", "R3", ""}}},
    {"an open sequence crosses into the next block",
        [](IrFixture& fx) {
            IrOp entry = fx.block();
            IrOp next = fx.block();
            fx.begin(entry);
            // One argument makes the call read R2 and R3. Nothing in this block consumes the
            // results, so the tail from R2 stays in def and out and meets the next block's need
            // for it.
            fx.inst(IrCmd::CALL, {vmReg(2), fx.constInt(1), fx.constInt(-1)});
            fx.inst(IrCmd::JUMP, {next});
            fx.begin(next);
            fx.inst(IrCmd::RETURN, {vmReg(2), fx.constInt(-1)});
        },
        {{0, "R2, R3", "R2...", "R2..."}, {1, "R2...", "", ""}}},
    {"a fallback's reads do not reach the fast path",
        [](IrFixture& fx) {
            IrOp entry = fx.block(IrBlockKind::Bytecode);
            IrOp fallback = fx.block(IrBlockKind::Fallback);
            IrOp next = fx.block(IrBlockKind::Bytecode);
            fx.begin(entry);
            // R1 is read in the fallback alone. It stays out of the entry block's in and out sets
            // although the guard can branch there; R2 is live through the ordinary jump.
            IrOp tag = fx.inst(IrCmd::LOAD_TAG, {vmReg(0)});
            fx.inst(IrCmd::CHECK_TAG, {tag, fx.constTag(3), fallback});
            fx.inst(IrCmd::JUMP, {next});
            fx.begin(fallback);
            fx.inst(IrCmd::LOAD_TAG, {vmReg(1)});
            fx.inst(IrCmd::JUMP, {next});
            fx.begin(next);
            fx.inst(IrCmd::LOAD_TAG, {vmReg(2)});
            returnNothing(fx);
        },
        {{0, "R0, R2", "", "R2"}, {1, "R1, R2", "", "R2"}, {2, "R2", "", ""}}},
    {"a block leading only to a fallback has nothing live on exit",
        [](IrFixture& fx) {
            IrOp entry = fx.block(IrBlockKind::Bytecode);
            IrOp fallback = fx.block(IrBlockKind::Fallback);
            fx.begin(entry);
            // The same exclusion holds for a plain jump: R1 is live into the fallback but not out
            // of its single predecessor.
            fx.inst(IrCmd::JUMP, {fallback});
            fx.begin(fallback);
            fx.inst(IrCmd::LOAD_TAG, {vmReg(1)});
            returnNothing(fx);
        },
        {{0, "", "", ""}, {1, "R1", "", ""}}},
    {"a capture by value is a use",
        [](IrFixture& fx) {
            fx.begin(fx.block());
            fx.inst(IrCmd::CAPTURE, {vmReg(4), fx.constInt(0)});
            returnNothing(fx);
        },
        {{0, "R4", "", ""}}},
    {"a capture by reference marks the register captured",
        [](IrFixture& fx) {
            fx.begin(fx.block());
            // The second operand picks the kind of capture: 0 by value, 1 by reference. Both read
            // R4, but the reference also puts it in cfg.captured.
            fx.inst(IrCmd::CAPTURE, {vmReg(4), fx.constInt(1)});
            returnNothing(fx);
        },
        {{0, "R4", "", ""}}, "R4"},
    {"a loop body keeps a register written before the loop live",
        [](IrFixture& fx) {
            IrOp entry = fx.block();
            IrOp header = fx.block();
            IrOp body = fx.block();
            IrOp exit = fx.block();
            fx.begin(entry);
            store(fx, 1);
            fx.inst(IrCmd::JUMP, {header});
            fx.begin(header);
            // R1 is read in the body alone, yet the back edge makes it live through header and
            // body. The entry block writes R1, so its own in set keeps just R0, which the header
            // and the return read.
            fx.inst(IrCmd::JUMP_IF_TRUTHY, {vmReg(0), body, exit});
            fx.begin(body);
            fx.inst(IrCmd::LOAD_DOUBLE, {vmReg(1)});
            fx.inst(IrCmd::JUMP, {header});
            fx.begin(exit);
            fx.inst(IrCmd::RETURN, {vmReg(0), fx.constInt(1)});
        },
        {{0, "R0", "R1", "R0, R1"}, {1, "R0, R1", "", "R0, R1"}, {2, "R0, R1", "", "R0, R1"}, {3, "R0", "", ""}}},
    {"the defined registers take the lowest tail and skip dead blocks",
        [](IrFixture& fx) {
            IrOp entry = fx.block();
            IrOp next = fx.block();
            IrOp dead = fx.block();
            fx.begin(entry);
            store(fx, 0);
            // The tails start at 5 here and at 3 in the next block; the function keeps the lower
            // one, giving R0, R2, R3... as the union.
            fx.inst(IrCmd::ADJUST_STACK_TO_REG, {vmReg(5), fx.constInt(0)});
            fx.inst(IrCmd::JUMP, {next});
            fx.begin(next);
            store(fx, 2);
            fx.inst(IrCmd::ADJUST_STACK_TO_REG, {vmReg(3), fx.constInt(0)});
            returnNothing(fx);
            fx.begin(dead);
            store(fx, 1);
            fx.inst(IrCmd::ADJUST_STACK_TO_REG, {vmReg(1), fx.constInt(0)});
            returnNothing(fx);
            // The kind is changed once the block is filled. Were it counted, the block would add
            // R1 and lower the tail to 1.
            fx.blockAt(dead).kind = IrBlockKind::Dead;
        },
        {{0, "", "R0, R5...", ""}, {1, "", "R2, R3...", ""}, {2, "", "", ""}}, "", "R0, R2, R3..."},
    {"a fast call of two arguments reads the second only from a register",
        [](IrFixture& fx) {
            fx.begin(fx.block());
            fastcall(fx, vmReg(2), IrOp(IrOpKind::VmConst, 5), undef, 2, 1);
            fastcall(fx, vmReg(3), vmReg(6), undef, 2, 1);
            returnNothing(fx);
        },
        {{0, "R2, R3, R6", "R1", ""}}},
    {"a fast call of three arguments reads a range without a third operand",
        [](IrFixture& fx) {
            fx.begin(fx.block());
            // Four arguments without a third operand: the first is R2 and the other three are
            // consecutive from the second operand, R3 to R5. The next call names its third
            // operand, so R8, R10 and R12 are read singly.
            fastcall(fx, vmReg(2), vmReg(3), undef, 4, 1);
            fastcall(fx, vmReg(8), vmReg(10), vmReg(12), 3, 1);
            returnNothing(fx);
        },
        {{0, "R2, R3, R4, R5, R8, R10, R12", "R1", ""}}},
    {"a fast call with open arguments and results",
        [](IrFixture& fx) {
            fx.begin(fx.block());
            fastcall(fx, vmReg(2), undef, undef, -1, -1);
            returnNothing(fx);
        },
        {{0, "R2...", "R1...", ""}}},
    {"the generic loop step defines the low byte's count of variables",
        [](IrFixture& fx) {
            IrOp loop = fx.block();
            IrOp exit = fx.block();
            fx.begin(loop);
            // The low byte of 0x102 is 2, so two variables, R3 and R4, are written besides R2; the
            // bits above it do not add to the count.
            fx.inst(IrCmd::FORGLOOP_FALLBACK, {vmReg(0), fx.constInt(0x102), loop, exit});
            fx.begin(exit);
            returnNothing(fx);
        },
        // The step repeats itself, so what it reads is live at its own exit.
        {{0, "R0, R1, R2", "R2, R3, R4", "R0, R1, R2"}}},
};

// Found by GoogleTest through argument-dependent lookup, so it must stay in the namespace of
// LivenessCase; a failure then prints the case name instead of raw bytes.
void PrintTo(const LivenessCase& c, std::ostream* os)
{
    *os << c.name;
}

class IrRegisterLiveness : public testing::TestWithParam<LivenessCase>
{
};

} // namespace

TEST_P(IrRegisterLiveness, BlockSets)
{
    const LivenessCase& c = GetParam();
    IrFixture fx;
    c.build(fx);
    // Both passes run once the callback has finished, because a callback may still change a
    // block's kind at its end.
    updateUseCounts(fx.function);
    computeCfgInfo(fx.function);

    const CfgInfo& cfg = fx.function.cfg;
    // Stops the test before the loop indexes the sets by block number if the counts differ.
    ASSERT_EQ(cfg.in.size(), fx.function.blocks.size());
    for (const BlockSets& expected : c.blocks)
    {
        SCOPED_TRACE(testing::Message() << "block " << expected.block);
        EXPECT_EQ(toString(cfg.in[expected.block]), expected.in);
        EXPECT_EQ(toString(cfg.def[expected.block]), expected.def);
        EXPECT_EQ(toString(cfg.out[expected.block]), expected.out);
    }
    EXPECT_EQ(toString(cfg.captured), c.captured);
    if (c.defined)
    {
        EXPECT_EQ(toString(fx.function.definedRegs), c.defined);
    }
}

// Test names may hold just letters, digits and underscores, so other characters are replaced: "an
// open return reads the tail" becomes an_open_return_reads_the_tail. Case names must still differ
// after that.
INSTANTIATE_TEST_SUITE_P(Cases, IrRegisterLiveness, testing::ValuesIn(cases), [](const testing::TestParamInfo<LivenessCase>& info) {
    std::string name = info.param.name;
    for (char& ch : name)
    {
        if (!isalnum(static_cast<unsigned char>(ch)))
            ch = '_';
    }
    return name;
});

TEST(IrRegisterSets, VariadicUseNeedsWhatTheBlockDidNotWrite)
{
    struct Case
    {
        std::vector<int> written;
        int defTail; // -1: none
        int start;
        const char* needed;
    };
    // Writes are skipped just while they run on from the start: with R3 and R4 written the need
    // begins at R5, but R4 alone leaves R3 unmet and the tail stays at R3. A written tail at 7
    // bounds the need to R3, R5 and R6, and one at 2 covers it all.
    const Case cases[] = {
        {{}, -1, 3, "R3..."},
        {{3, 4}, -1, 3, "R5..."},
        {{4}, -1, 3, "R3..."},
        {{4}, 7, 3, "R3, R5, R6"},
        {{}, 2, 3, ""},
    };

    for (const Case& c : cases)
    {
        RegisterSet def;
        for (int reg : c.written)
            def.regs.set(size_t(reg));
        def.hasVarargTail = c.defTail >= 0;
        def.varargTailStart = uint8_t(c.defTail >= 0 ? c.defTail : 0);
        RegisterSet before = def;

        RegisterSet needed;
        requireVariadicSequence(needed, def, uint8_t(c.start));
        EXPECT_EQ(toString(needed), c.needed);
        // Looking up what is needed must not consume the tail recorded in def.
        EXPECT_EQ(def.hasVarargTail, before.hasVarargTail);
    }
}

// The fallback needs R1 and the tail from R3, neither of which is in the entry block's in set of
// R0 and R2. The guard's own line has to report them as extra, since the block sets leave fallback
// reads out.
TEST(IrRegisterSets, ListingShowsBlockSetsAndWhatAGuardsTargetNeedsBeyondThem)
{
    IrFixture fx;
    IrOp entry = fx.block(IrBlockKind::Bytecode);
    IrOp fallback = fx.block(IrBlockKind::Fallback);
    IrOp next = fx.block(IrBlockKind::Bytecode);
    fx.begin(entry);
    IrOp tag = fx.inst(IrCmd::LOAD_TAG, {vmReg(0)});
    IrOp check = fx.inst(IrCmd::CHECK_TAG, {tag, fx.constTag(3), fallback});
    fx.inst(IrCmd::JUMP, {next});
    fx.begin(fallback);
    fx.inst(IrCmd::LOAD_TAG, {vmReg(1)});
    fx.inst(IrCmd::RETURN, {vmReg(3), fx.constInt(-1)});
    fx.begin(next);
    fx.inst(IrCmd::LOAD_TAG, {vmReg(2)});
    returnNothing(fx);

    IrFunction& function = fx.function;
    updateUseCounts(function);
    computeCfgInfo(function);

    std::string text;
    IrToStringContext ctx{text, function.blocks, function.constants, function.cfg, function.exitSyncInfo};
    toStringDetailed(ctx, function.blocks[0], 0, IncludeUseInfo::Yes, IncludeCfgInfo::No, IncludeRegFlowInfo::Yes);
    EXPECT_NE(text.find("; in regs: R0, R2\n"), std::string::npos) << text;
    EXPECT_NE(text.find("; out regs: R2\n"), std::string::npos) << text;

    // The context writes into this same string, so clearing it leaves just the guard's line to
    // search. The guard is %1 because the tag load before it is %0.
    text.clear();
    toStringDetailed(ctx, function.blocks[0], 0, fx.at(check), check.index, IncludeUseInfo::Yes);
    EXPECT_NE(text.find("; %1, extra in: R1, R3...\n"), std::string::npos) << text;
}
