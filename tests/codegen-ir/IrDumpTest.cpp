/*
 * Pins the exact text of the IR printers: block listings, single instructions, operands, bytecode
 * types and Graphviz graphs. Three tests share a small hand-built function whose use counts and
 * flow analysis are filled in first, because the printers read both; the others render loose
 * operands, type tuples or a function loaded from source. Whole strings are compared in most
 * places, so a changed column, number or order fails here. The last test also feeds its graphs to
 * dot, and skips only that step when the command is absent.
 */
#include "Vorn/Test/LoadedFunction.h"

#include "Vorn/IrAnalysis.h"
#include "Vorn/IrDump.h"
#include "Vorn/IrUtils.h"

#include "ltm.h"

#include <gtest/gtest.h>

#include <math.h>
#include <stdio.h>
#include <stdlib.h>

#include <fstream>
#include <string>

namespace Vorn
{
namespace CodeGen
{
namespace
{

// R2 = R0 + R1 as the arithmetic translation lays it out: number checks into a shared fallback,
// the fast path, and the VM's arithmetic in the fallback block; then a block that is made but
// never begun, and a return.
struct ArithmeticFixture
{
    ArithmeticFixture()
        : build(hooks)
    {
        // Blocks take their index in order of creation, and the index is what the expected names
        // carry: bb_bytecode_0, bb_fallback_1, bb_bytecode_2 and bb_3. Reordering these calls
        // renames every block in the expected texts.
        IrOp start = build.block(IrBlockKind::Bytecode);
        IrOp fallback = build.fallbackBlock(0);
        IrOp next = build.block(IrBlockKind::Bytecode);
        build.block(IrBlockKind::Internal);

        build.beginBlock(start);
        build.function.blockOp(start).startPc = 0;
        // Each call emits a LOAD_TAG and CHECK_TAG pair, here %0 with %1 and then %2 with %3. Both
        // guards name the same fallback, which therefore counts two uses and appears twice among
        // the successors of block 0.
        build.loadAndCheckTag(build.vmReg(0), LUA_TNUMBER, fallback);
        build.loadAndCheckTag(build.vmReg(1), LUA_TNUMBER, fallback);
        IrOp lhs = build.inst(IrCmd::LOAD_DOUBLE, build.vmReg(0));
        IrOp rhs = build.inst(IrCmd::LOAD_DOUBLE, build.vmReg(1));
        IrOp sum = build.inst(IrCmd::ADD_NUM, lhs, rhs);
        build.inst(IrCmd::STORE_DOUBLE, build.vmReg(2), sum);
        build.inst(IrCmd::STORE_TAG, build.vmReg(2), build.constTag(LUA_TNUMBER));
        {
            // Opening the scope ends the fast path with a jump to next, which is %9 in the listing
            // although no call here asks for it, and moves emission to the fallback block. Once
            // the scope closes, instructions land in next, so next needs no beginBlock of its own.
            FallbackStreamScope scope(build, fallback, next);
            build.inst(IrCmd::SET_SAVEDPC, build.constUint(1));
            build.inst(IrCmd::DO_ARITH, build.vmReg(2), build.vmReg(0), build.vmReg(1), build.constInt(TM_ADD));
            build.inst(IrCmd::JUMP, next);
        }
        // The scope has already begun next; only its bytecode position is left to fill in.
        build.function.blockOp(next).startPc = 1;
        build.inst(IrCmd::INTERRUPT, build.constUint(1));
        build.inst(IrCmd::RETURN, build.vmReg(2), build.constInt(1));

        // The listing prints results of both passes: use counts beside blocks and values, and
        // successors, predecessors and live registers under each heading. They run last because
        // they must see the finished instructions.
        updateUseCounts(build.function);
        computeCfgInfo(build.function);
    }

    // Declared before build, since members are constructed in declaration order and build takes
    // hooks in its constructor.
    HostIrHooks hooks;
    IrBuilder build;
};

// An instruction with a result shows its number on the left and its use count on the right; one
// without a result shows its number in the trailing comment instead. The lastUse fields all read
// %0 because neither pass run by the fixture fills them in.
TEST(IrDump, ArithmeticWithItsFallback)
{
    ArithmeticFixture fixture;
    IrFunction& function = fixture.build.function;

    // Block 0 has no uses since no jump names it. Block 2 has two, from %9 at the end of the fast
    // path and from %12 in the fallback, while the two uses of block 1 are its guards.
    EXPECT_EQ(toString(function, IncludeUseInfo::Yes),
        "bb_bytecode_0:                                              ; useCount: 0\n"
        "; successors: bb_fallback_1, bb_fallback_1, bb_bytecode_2\n"
        "; in regs: R0, R1\n"
        "; out regs: R2\n"
        "   %0 = LOAD_TAG R0                                          ; useCount: 1, lastUse: %0\n"
        "   CHECK_TAG %0, tnumber, bb_fallback_1                      ; %1\n"
        "   %2 = LOAD_TAG R1                                          ; useCount: 1, lastUse: %0\n"
        "   CHECK_TAG %2, tnumber, bb_fallback_1                      ; %3\n"
        "   %4 = LOAD_DOUBLE R0                                       ; useCount: 1, lastUse: %0\n"
        "   %5 = LOAD_DOUBLE R1                                       ; useCount: 1, lastUse: %0\n"
        "   %6 = ADD_NUM %4, %5                                       ; useCount: 1, lastUse: %0\n"
        "   STORE_DOUBLE R2, %6                                       ; %7\n"
        "   STORE_TAG R2, tnumber                                     ; %8\n"
        "   JUMP bb_bytecode_2                                        ; %9\n"
        "\n"
        "bb_fallback_1:                                              ; useCount: 2\n"
        "; predecessors: bb_bytecode_0, bb_bytecode_0\n"
        "; successors: bb_bytecode_2\n"
        "; in regs: R0, R1\n"
        "; out regs: R2\n"
        "   SET_SAVEDPC 1u                                            ; %10\n"
        "   DO_ARITH R2, R0, R1, 8i                                   ; %11\n"
        "   JUMP bb_bytecode_2                                        ; %12\n"
        "\n"
        "bb_bytecode_2:                                              ; useCount: 2\n"
        "; predecessors: bb_bytecode_0, bb_fallback_1\n"
        "; in regs: R2\n"
        "   INTERRUPT 1u                                              ; %13\n"
        "   RETURN R2, 1i                                             ; %14\n"
        "\n"
        "bb_3:                                                       ; useCount: 0\n"
        " *empty*\n"
        "\n");
}

// Writes flags and analysis results straight into the function, so each optional line of the
// listing can be provoked without running the passes that would normally yield it.
TEST(IrDump, AnnotationsOfTheListing)
{
    ArithmeticFixture fixture;
    IrFunction& function = fixture.build.function;

    // The flag prints as a line of its own that is not an instruction, so numbering in the block
    // still starts at %0.
    function.blocks[0].flags |= kBlockFlagImplicitSafeEnvCheck;
    function.blocks[0].gluedTo = 2;
    // Captured registers belong to the whole function, so they form one line ahead of the first
    // block.
    function.cfg.captured.regs.set(1);
    function.cfg.captured.regs.set(4);
    // The key is an instruction index: entry 7 is printed directly after %7, the STORE_DOUBLE, and
    // before STORE_TAG.
    VmExitSyncInfo& sync = function.exitSyncInfo[7];
    // The stores give the register list R2, R3 of the sync line; the used values follow in braces,
    // in the order given here and not sorted, so %6 stands before %4.
    sync.stores = {VmExitStoreInfo{2, {}}, VmExitStoreInfo{3, {}}};
    sync.usedValues = {IrOp(IrOpKind::Inst, 6), IrOp(IrOpKind::Inst, 4)};
    // The fallback needs R5 and everything from R7 on beyond what its guard's block has.
    function.cfg.in[1].regs.set(5);
    // A vararg tail starting at 7 prints as R7... after the single registers.
    function.cfg.in[1].hasVarargTail = true;
    function.cfg.in[1].varargTailStart = 7;
    function.blocks[3].kind = IrBlockKind::Dead;

    std::string text = toString(function, IncludeUseInfo::No);
    // The colon matters in the search: earlier mentions of bb_fallback_1 as a successor or operand
    // have none, so the cut falls exactly at that block's own heading.
    EXPECT_EQ(text.substr(0, text.find("bb_fallback_1:")),
        "; captured regs: R1, R4\n"
        "\n"
        "bb_bytecode_0:\n"
        "; successors: bb_fallback_1, bb_fallback_1, bb_bytecode_2\n"
        "; in regs: R0, R1\n"
        "; out regs: R2\n"
        "   implicit CHECK_SAFE_ENV exit(0)\n"
        "   %0 = LOAD_TAG R0\n"
        "   CHECK_TAG %0, tnumber, bb_fallback_1\n"
        "   %2 = LOAD_TAG R1\n"
        "   CHECK_TAG %2, tnumber, bb_fallback_1\n"
        "   %4 = LOAD_DOUBLE R0\n"
        "   %5 = LOAD_DOUBLE R1\n"
        "   %6 = ADD_NUM %4, %5\n"
        "   STORE_DOUBLE R2, %6\n"
        "   ; exit sync: R2, R3, {%6, %4}\n"
        "   STORE_TAG R2, tnumber\n"
        "   JUMP bb_bytecode_2\n"
        "; glued to: bb_bytecode_2\n"
        "\n");
    EXPECT_EQ(text.find("bb_3"), std::string::npos) << "dead blocks are not listed";

    // The context refers to text and to the function's analysis data instead of copying them. That
    // is why clearing text and replacing function.cfg below both take effect through the same ctx.
    IrToStringContext ctx{text, function.blocks, function.constants, function.cfg, function.exitSyncInfo, nullptr};
    text.clear();
    // Instruction 1 guards into block 1, whose live-in set is now R0, R1, R5 and R7 upward. Block
    // 0 has R0 and R1 live in, so the difference printed as extra in is R5, R7... and nothing
    // else.
    toStringDetailed(ctx, function.blocks[0], 0, function.instructions[1], 1, IncludeUseInfo::Yes);
    EXPECT_EQ(text, "  CHECK_TAG %0, tnumber, bb_fallback_1                      ; %1, extra in: R5, R7...\n");

    // Without the analysis every list is empty, for blocks past its vectors too.
    function.cfg = CfgInfo();
    text.clear();
    // Even with flow and register information requested, the heading of block 1 stands alone, and
    // the guard printed after it has lost its extra in part.
    toStringDetailed(ctx, function.blocks[1], 1, IncludeUseInfo::No, IncludeCfgInfo::Yes, IncludeRegFlowInfo::Yes);
    toStringDetailed(ctx, function.blocks[0], 0, function.instructions[3], 3, IncludeUseInfo::Yes);
    EXPECT_EQ(text,
        "bb_fallback_1:\n"
        "  CHECK_TAG %2, tnumber, bb_fallback_1                      ; %3\n");
}

// Constants come from the compiled function in f, while the other operands come from a separate
// empty builder. The context joins the two through its proto pointer, which is what lets a
// constant index show its value.
TEST(IrDump, OperandsAndConstants)
{
    // The doubled backslash leaves an escape for the script compiler to read, so the third
    // constant holds a real line break.
    LoadedFunction f("local a = ... return 'short', 'a string of twenty', 'line\\nbreak', 2.5, true, nil, math.pi");
    HostIrHooks hooks;
    IrBuilder build(hooks);

    std::string text;
    IrToStringContext ctx{text, build.function.blocks, build.function.constants, build.function.cfg, build.function.exitSyncInfo, f.proto};

    // The printers append to the text, so the buffer is emptied before each operand.
    auto render = [&](IrOp op) {
        text.clear();
        toString(ctx, op);
        return text;
    };

    // The compiler decides the order of the constants, so they are recognised by value and the
    // expected text is built around the index where each one turns up.
    for (uint32_t i = 0; i < uint32_t(f.proto->sizek); i++)
    {
        std::string expected;
        const lua_TValue& k = f.proto->k[i];
        // Strings are cut after 16 characters: the 18 of 'a string of twenty' become 'a string of
        // twen' followed by dots. One that contains a line break prints as empty parentheses, so
        // it cannot split a line of the listing.
        if (k.tt == LUA_TSTRING && strcmp(getstr(tsvalue(&k)), "short") == 0)
            expected = "K%u ('short')";
        else if (k.tt == LUA_TSTRING && strcmp(getstr(tsvalue(&k)), "a string of twenty") == 0)
            expected = "K%u ('a string of twen'...)";
        else if (k.tt == LUA_TSTRING && strcmp(getstr(tsvalue(&k)), "line\nbreak") == 0)
            expected = "K%u ()";
        else if (k.tt == LUA_TNUMBER)
            expected = "K%u (2.5)";
        else if (k.tt == LUA_TBOOLEAN)
            expected = "K%u (true)";
        else
            continue;

        char buffer[64];
        snprintf(buffer, sizeof(buffer), expected.c_str(), i);
        EXPECT_EQ(render(IrOp(IrOpKind::VmConst, i)), buffer);
    }

    // The import of math.pi names its path through the function's constants.
    bool sawImport = false;
    // Some instructions occupy more than one word. Stepping by the length of the opcode keeps the
    // loop from reading an extra word as an instruction.
    for (int pc = 0; pc < f.proto->sizecode; pc += getOpLength(VornOpcode(INSN_OP(f.proto->code[pc]))))
    {
        if (INSN_OP(f.proto->code[pc]) == VOP_GETIMPORT)
        {
            // The word after GETIMPORT holds the packed import path. It is printed both as a raw
            // number and as the names it leads to.
            unsigned id = f.proto->code[pc + 1];
            char buffer[64];
            snprintf(buffer, sizeof(buffer), "%uu ('math'.'pi')", id);
            EXPECT_EQ(render(build.constImport(id)), buffer);
            sawImport = true;
        }
    }
    // Without this the loop could find no import at all and the test would still pass.
    EXPECT_TRUE(sawImport);

    // Edge values of each operand kind. 32-bit and 64-bit integers share the suffix i, unsigned
    // ones take u, doubles print with 17 significant digits so that 0.1 becomes
    // 0.10000000000000001, negative zero keeps its sign, and a default operand prints nothing.
    const std::pair<IrOp, const char*> operands[] = {
        {IrOp(), ""},
        {build.undef(), "undef"},
        {build.constInt(-1), "-1i"},
        {build.constUint(0xffffffffu), "4294967295u"},
        {build.constInt64(-9000000000ll), "-9000000000i"},
        {build.constDouble(0.1), "0.10000000000000001"},
        {build.constDouble(-0.0), "-0"},
        {build.constDouble(NAN), "nan"},
        {build.constTag(LUA_TUPVAL), "tupval"},
        {build.constTag(LUA_TLIGHTUSERDATA), "tlightuserdata"},
        {build.cond(IrCondition::NotLe), "not_le"},
        {build.vmUpvalue(3), "U3"},
        {build.vmExit(12), "exit(12)"},
        {build.vmExit(kVmExitEntryGuardPc), "exit(entry)"},
    };
    for (const auto& [op, expected] : operands)
        EXPECT_EQ(render(op), expected);

    // With no function to look in, a constant shows only its index.
    ctx.proto = nullptr;
    EXPECT_EQ(render(IrOp(IrOpKind::VmConst, 0)), "K0");
}

// The first type is the result and the rest are arguments. Trailing any arguments are dropped, but
// one followed by a known type stays, as in boolean <- string?, any, integer. A tagged userdata
// type indexes the name table by its distance from the base, so base + 1 is Box; without a table
// it is plain userdata.
TEST(IrDump, BytecodeTypes)
{
    const char* const names[] = {"Point", "Box"};
    const struct
    {
        BytecodeTypes types;
        const char* const* names;
        const char* expected;
    } cases[] = {
        {{VBT_NUMBER, VBT_NUMBER, VBT_NUMBER, VBT_ANY}, nullptr, "number <- number, number"},
        {{VBT_BOOLEAN, VBT_STRING | VBT_OPTIONAL_BIT, VBT_ANY, VBT_INTEGER}, nullptr, "boolean <- string?, any, integer"},
        {{VBT_TAGGED_USERDATA_BASE + 1, VBT_TAGGED_USERDATA_BASE | VBT_OPTIONAL_BIT, VBT_VECTOR, VBT_ANY}, names, "Box <- Point?, vector"},
        {{VBT_TAGGED_USERDATA_BASE + 1, VBT_BUFFER, 12, VBT_ANY}, nullptr, "userdata <- buffer, unknown"},
    };

    for (const auto& c : cases)
    {
        std::string text;
        toString(text, c.types, c.names);
        EXPECT_EQ(text, c.expected);
    }
}

// The flow graph repeats b0 -> b1 once for each guard, whereas the dominator graph merges them.
// There, solid edges run from a block to those it immediately dominates, dotted ones are the
// remaining flow edges, and each rank row gathers one depth: b0 and the unreached b3 at depth 0,
// b1 and b2 at depth 1.
TEST(IrDump, ControlFlowAndDominatorGraphs)
{
    ArithmeticFixture fixture;
    IrFunction& function = fixture.build.function;

    EXPECT_EQ(toDotCfg(function),
        "digraph CFG {\n"
        "node[shape=record]\n"
        "b0 [style=filled;fillcolor=palegreen;label=\"{bb_bytecode_0|{def|R2}}\"];\n"
        "b1 [style=filled;fillcolor=salmon;label=\"{bb_fallback_1|{def|R2}}\"];\n"
        "b2 [style=filled;fillcolor=palegreen;label=\"{bb_bytecode_2}\"];\n"
        "b3 [label=\"{bb_3}\"];\n"
        "b0 -> b1;\n"
        "b0 -> b1;\n"
        "b0 -> b2;\n"
        "b1 -> b2;\n"
        "}\n");

    // Block 2 is reached from the fallback as well, so block 0 is its immediate dominator.
    EXPECT_EQ(toDotDjGraph(function),
        "digraph CFG {\n"
        "b0 [style=filled;fillcolor=palegreen;label=\"bb_bytecode_0\"];\n"
        "b1 [style=filled;fillcolor=salmon;label=\"bb_fallback_1\"];\n"
        "b2 [style=filled;fillcolor=palegreen;label=\"bb_bytecode_2\"];\n"
        "b3 [label=\"bb_3\"];\n"
        "{rank = same;b0;b3;}\n"
        "{rank = same;b1;b2;}\n"
        "{rank = same;}\n"
        "b0 -> b1;\n"
        "b0 -> b2;\n"
        "b1 -> b2 [style=dotted];\n"
        "}\n");

    // Leaving out the instructions keeps the labels down to register sets. Edges made by a plain
    // jump carry weight 10 and guard edges carry none; matching up to the closing brace also
    // proves that no further edge follows.
    std::string dot = toDot(function, /* includeInst */ false);
    EXPECT_NE(dot.find("b1 [style=filled;fillcolor=salmon;label=\"{bb_fallback_1|{in|R0|R1}|{def|R2}|{out|R2}}\"];\n"), std::string::npos) << dot;
    EXPECT_NE(dot.find("b0 -> b1;\nb0 -> b1;\nb0 -> b2 [weight=10];\nb1 -> b2 [weight=10];\n}\n"), std::string::npos) << dot;
}

// A function whose string constant holds every character the record syntax reserves, and a dead
// block, rendered by dot when it is installed.
TEST(IrDump, GraphsRenderWithDot)
{
    LoadedFunction f("local a = ... return a, '<a|b> {c} \"d\\\\'");
    IrFunction& function = f.build.function;

    IrOp dead = f.build.block(IrBlockKind::Internal);
    // The block jumps to block 0 but nothing jumps to it, so its use count is 0 and
    // killUnusedBlocks removes it. Counting has to come first because the sweep decides by the
    // counts, and the flow analysis comes last so that it sees the block as dead.
    f.build.beginBlock(dead);
    f.build.inst(IrCmd::JUMP, IrOp(IrOpKind::Block, 0));
    updateUseCounts(function);
    killUnusedBlocks(function);
    ASSERT_EQ(function.blocks[dead.index].kind, IrBlockKind::Dead);
    computeCfgInfo(function);

    std::string dot = toDot(function, /* includeInst */ true);
    // Record labels put a backslash before each of the reserved characters, the quote and the
    // backslash itself; otherwise dot would read them as field separators or the end of the label.
    EXPECT_NE(dot.find("b1 [label=\"{dead_1}\"];"), std::string::npos) << dot;
    EXPECT_NE(dot.find("('\\<a\\|b\\> \\{c\\} \\\"d\\\\')"), std::string::npos) << dot;

    // The plain listing has no record syntax to protect, so the same constant appears there
    // unescaped.
    std::string listing = toString(function, IncludeUseInfo::No);
    EXPECT_NE(listing.find("('<a|b> {c} \"d\\')"), std::string::npos) << listing;

    std::string dj = toDotDjGraph(function);
    EXPECT_EQ(dj,
        "digraph CFG {\n"
        "b0 [style=filled;fillcolor=palegreen;label=\"bb_bytecode_0\"];\n"
        "b1 [label=\"dead_1\"];\n"
        // The walk from block 0 never reaches the dead block, which keeps depth 0.
        "{rank = same;b0;b1;}\n"
        "{rank = same;}\n"
        "}\n");

    // Every text comparison has been made by this point, so a machine without dot loses only the
    // rendering.
    if (system("command -v dot >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "Graphviz's dot is not installed (scripts/install-deps.sh graphviz); the graphs were not rendered";

    for (const std::string& graph : {dot, toDotCfg(function), dj})
    {
        std::string path = testing::TempDir() + "ir-graph.dot";
        // The stream is a temporary, destroyed at the end of this statement. That flushes and
        // closes the file before dot opens it.
        std::ofstream(path) << graph;
        EXPECT_EQ(system(("dot -Tsvg -o /dev/null " + path + " 2>&1").c_str()), 0) << graph;
    }
}

} // namespace
} // namespace CodeGen
} // namespace Vorn
