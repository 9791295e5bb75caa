/*
 * Tests the IR builder from its constant pool up to whole functions. Some tests drive an IrBuilder
 * by hand, opening a block, adding instructions and reading back flags and indices; others compile
 * source through LoadedFunction and compare the printed IR with an exact listing. Block and value
 * numbers in those listings follow creation order, so a change in when the builder creates a block
 * changes the text even if the code is equivalent. Several tests patch a loaded prototype and
 * build it again with a new builder.
 */
#include "Vorn/Test/LoadedFunction.h"

#include "Vorn/IrDump.h"
#include "Vorn/IrUtils.h"

#include <gtest/gtest.h>

#include <math.h>
#include <string.h>

#include <functional>
#include <limits>
#include <string>

namespace Vorn
{
namespace CodeGen
{
namespace
{

// Leaves use information out, so the expected texts hold just the instructions and blocks. Use
// counts are checked separately where they matter.
std::string listing(const IrFunction& function)
{
    return toString(function, IncludeUseInfo::No);
}

// Builds a NaN from its bits, since arithmetic gives no control over the payload. The payload must
// be nonzero and fit in the low 52 bits: 1 gives 0x7ff0000000000001, while 0 would give infinity.
double nanWithPayload(uint64_t payload)
{
    uint64_t bits = 0x7ff0000000000000ull | payload;
    double value;
    memcpy(&value, &bits, sizeof(value));
    return value;
}

// Two constants to create in the same builder, kept as functions because the builder exists only
// once the case runs. shared says whether both must end up as one pool entry.
struct ConstantPairCase
{
    const char* name;
    std::function<IrOp(IrBuilder&)> first;
    std::function<IrOp(IrBuilder&)> second;
    bool shared;
};

// Constants are told apart by kind and bit pattern, not by numeric equality. So 0.0 and -0.0 stay
// separate although they compare equal, and a NaN is shared with itself although it doesn't.
TEST(IrBuilderConstants, SharedOnlyForTheSameKindAndBits)
{
    const ConstantPairCase cases[] = {
        {"int 5 twice", [](IrBuilder& b) { return b.constInt(5); }, [](IrBuilder& b) { return b.constInt(5); }, true},
        {"int -1 against the largest uint", [](IrBuilder& b) { return b.constInt(-1); }, [](IrBuilder& b) { return b.constUint(0xffffffffu); },
            false},
        {"int -1 against int64 -1", [](IrBuilder& b) { return b.constInt(-1); }, [](IrBuilder& b) { return b.constInt64(-1); }, false},
        {"double 0 against -0", [](IrBuilder& b) { return b.constDouble(0.0); }, [](IrBuilder& b) { return b.constDouble(-0.0); }, false},
        {"NaNs with different payloads", [](IrBuilder& b) { return b.constDouble(nanWithPayload(1)); },
            [](IrBuilder& b) { return b.constDouble(nanWithPayload(2)); }, false},
        {"the same NaN twice", [](IrBuilder& b) { return b.constDouble(nanWithPayload(3)); },
            [](IrBuilder& b) { return b.constDouble(nanWithPayload(3)); }, true},
        {"tag against uint of the same value", [](IrBuilder& b) { return b.constTag(3); }, [](IrBuilder& b) { return b.constUint(3); }, false},
        {"import against uint of the same value", [](IrBuilder& b) { return b.constImport(7); }, [](IrBuilder& b) { return b.constUint(7); }, false},
        {"tag 255 (the bits of the empty key) twice", [](IrBuilder& b) { return b.constTag(255); }, [](IrBuilder& b) { return b.constTag(255); },
            true},
    };

    for (const ConstantPairCase& c : cases)
    {
        // Each case gets a new builder, so the pool size counted below comes from these two
        // constants alone.
        HostIrHooks hooks;
        IrBuilder build(hooks);

        IrOp a = c.first(build);
        IrOp b = c.second(build);

        EXPECT_EQ(a.kind, IrOpKind::Constant) << c.name;
        EXPECT_EQ(a == b, c.shared) << c.name;
        EXPECT_EQ(build.function.constants.size(), c.shared ? 1u : 2u) << c.name;
    }
}

// Inserts 200 integers and asks for them all again, so entries placed before the map grew must
// still be found afterwards.
TEST(IrBuilderConstants, StaySharedAsTheMapGrows)
{
    HostIrHooks hooks;
    IrBuilder build(hooks);

    std::vector<IrOp> first;
    for (int i = 0; i < 200; i++)
        first.push_back(build.constInt(i - 100));

    for (int i = 0; i < 200; i++)
        EXPECT_EQ(build.constInt(i - 100), first[i]) << i;

    // The second pass added nothing, and the pool keeps the order of first use: -100 at index 0
    // and 99 at index 199.
    ASSERT_EQ(build.function.constants.size(), 200u);
    EXPECT_EQ(build.function.constants[0].valueInt, -100);
    EXPECT_EQ(build.function.constants[199].valueInt, 99);
}

TEST(IrBuilderBlocks, UnmappedPcGivesAFreshBlockEachTime)
{
    LoadedFunction f("local a = ... if a then a = 1 end return a");
    IrBuilder& build = f.build;

    // Instruction 2 (the JUMPIFNOT) starts no bytecode block; 0 does.
    ASSERT_EQ(build.blockForPc[2], kNoAssociatedBlockIndex);

    // A pc without a mapped block gets a new internal block that remembers the pc in startPc. The
    // block isn't entered in blockForPc, or the second call would return the first one.
    IrOp first = build.blockAtInst(2);
    IrOp second = build.blockAtInst(2);
    EXPECT_NE(first, second);
    EXPECT_EQ(build.function.blockOp(first).kind, IrBlockKind::Internal);
    EXPECT_EQ(build.function.blockOp(first).startPc, 2u);

    EXPECT_EQ(build.blockAtInst(0), build.blockAtInst(0));
    EXPECT_EQ(build.blockAtInst(0).index, build.blockForPc[0]);
}

TEST(IrBuilderBlocks, InternalBlocksOfAFastcallFallbackStreamAreFallbackBlocks)
{
    HostIrHooks hooks;
    IrBuilder build(hooks);

    EXPECT_EQ(build.function.blockOp(build.block(IrBlockKind::Internal)).kind, IrBlockKind::Internal);

    // Set by hand here; handleFastcallFallback sets it in real use. While it is on, a request for
    // an internal block yields a fallback block, but a bytecode block keeps its kind.
    build.activeFastcallFallback = true;
    EXPECT_EQ(build.function.blockOp(build.block(IrBlockKind::Internal)).kind, IrBlockKind::Fallback);
    EXPECT_EQ(build.function.blockOp(build.block(IrBlockKind::Bytecode)).kind, IrBlockKind::Bytecode);
}

TEST(IrBuilderBlocks, CallsIntoTheVmMarkTheBlock)
{
    HostIrHooks hooks;
    IrBuilder build(hooks);

    IrOp plain = build.block(IrBlockKind::Internal);
    build.beginBlock(plain);
    build.inst(IrCmd::STORE_TAG, build.vmReg(0), build.constTag(LUA_TNIL));
    build.inst(IrCmd::JUMP, build.vmExit(1));
    EXPECT_TRUE(build.inTerminatedBlock);
    EXPECT_FALSE(build.function.blockOp(plain).flags & kBlockFlagMayCallVm);
    // finish is the index of the last instruction, inclusive: STORE_TAG is 0 and JUMP is 1.
    EXPECT_EQ(build.function.blockOp(plain).finish, 1u);

    IrOp calling = build.block(IrBlockKind::Internal);
    build.beginBlock(calling);
    // Opening a block clears the terminated state that the previous block's jump left behind.
    EXPECT_FALSE(build.inTerminatedBlock);
    build.inst(IrCmd::CALL, build.vmReg(0), build.constInt(0), build.constInt(0));
    EXPECT_TRUE(build.function.blockOp(calling).flags & kBlockFlagMayCallVm);

    // A safe-env check after a call is not implicit in the block's start.
    build.function.blockOp(calling).startPc = 4;
    // The pc passed equals the block's startPc, so a differing pc can't be why the check isn't
    // made implicit.
    build.checkSafeEnv(4);
    EXPECT_FALSE(build.function.blockOp(calling).flags & kBlockFlagImplicitSafeEnvCheck);
}

TEST(IrBuilderFastcall, FallbackStreamRejoinsAfterItsCall)
{
    HostIrHooks hooks;
    IrBuilder build(hooks);
    // Covers pcs 0 to 5 with no block mapped to any of them, so the pc where translation resumes
    // gets a new block.
    build.blockForPc.resize(6, kNoAssociatedBlockIndex);

    // A fast call at 0 whose C skips to the CALL at 2; translation resumes at 3.
    const uint32_t fastcall = VOP_FASTCALL1 | (1u << 24);
    // A = 1, B = 2, C = 2. B and C are one more than the counts they encode, so the listing shows
    // CALL R1 with one argument and one result.
    const uint32_t call = VOP_CALL | (1u << 8) | (2u << 16) | (2u << 24);

    // With no fallback block there is no second stream to translate, so the builder just skips the
    // call: 0 + 1 + 1 is the CALL at 2, and the next pc is 3.
    build.handleFastcallFallback(build.undef(), &fastcall, 0);
    EXPECT_EQ(build.nextPcOverride, 3);
    EXPECT_FALSE(build.activeFastcallFallback);
    // Clears the override from the first half, so it doesn't carry over into the second.
    build.nextPcOverride = -1;

    IrOp start = build.block(IrBlockKind::Bytecode);
    build.beginBlock(start);
    IrOp fallback = build.fallbackBlock(0);
    // With a real fallback block, the current block jumps straight to the point after the call,
    // and the builder moves into the fallback to translate the skipped instructions there.
    build.handleFastcallFallback(fallback, &fastcall, 0);
    EXPECT_TRUE(build.activeFastcallFallback);
    EXPECT_EQ(build.activeBlock, fallback.index);

    // Created while the fallback stream is active, which is why it must come out as a fallback
    // block, unused and printed as empty.
    IrOp inner = build.block(IrBlockKind::Internal);
    // Translating the CALL that the fast call skips to ends the stream: the fallback jumps to the
    // shared return block, which becomes active again.
    build.translateInst(VOP_CALL, &call, 2);
    EXPECT_FALSE(build.activeFastcallFallback);

    EXPECT_EQ(build.function.blockOp(inner).kind, IrBlockKind::Fallback);
    EXPECT_EQ(build.activeBlock, build.fastcallFallbackReturn.index);
    EXPECT_EQ(build.function.blockOp(build.fastcallFallbackReturn).startPc, 3u);
    EXPECT_EQ(listing(build.function),
        "bb_bytecode_0:\n"
        "   JUMP bb_2\n"
        "\n"
        "bb_fallback_1:\n"
        "   INTERRUPT 2u\n"
        "   SET_SAVEDPC 3u\n"
        "   CALL R1, 1i, 1i\n"
        "   JUMP bb_2\n"
        "\n"
        "bb_2:\n"
        "\n"
        "bb_fallback_3:\n"
        " *empty*\n"
        "\n");
}

TEST(IrBuilderClone, CopiesRunStraightOnAndRemapValues)
{
    HostIrHooks hooks;
    IrBuilder build(hooks);

    IrOp a = build.block(IrBlockKind::Internal);
    IrOp b = build.block(IrBlockKind::Internal);
    IrOp target = build.block(IrBlockKind::Internal);

    build.beginBlock(a);
    IrOp tag = build.inst(IrCmd::LOAD_TAG, build.vmReg(1));
    build.inst(IrCmd::JUMP, b);

    build.beginBlock(b);
    // The implicit check takes its exit pc from startPc. In the copy this code no longer stands at
    // a block's start, so the check must appear there as an instruction, still leaving to exit(7).
    build.function.blockOp(b).startPc = 7;
    build.function.blockOp(b).flags |= kBlockFlagImplicitSafeEnvCheck;
    build.inst(IrCmd::CHECK_TAG, tag, build.constTag(LUA_TNUMBER), build.vmExit(7));
    build.inst(IrCmd::JUMP, build.vmExit(8));

    build.beginBlock(target);
    build.inst(IrCmd::JUMP, a);
    // Counts the uses before cloning. They aren't recomputed afterwards, so the counts read below
    // are the ones clone itself maintained.
    updateUseCounts(build.function);

    // Appends the bodies of a and then b to the active block, in the order listed. The active
    // block's jump to a is removed first, and the jump between the two copies disappears because
    // the second follows directly.
    build.clone({a.index, b.index}, /* removeCurrentTerminator */ true);

    EXPECT_EQ(listing(build.function),
        "bb_0:\n"
        "   %0 = LOAD_TAG R1\n"
        "   JUMP bb_1\n"
        "\n"
        "bb_1:\n"
        "   implicit CHECK_SAFE_ENV exit(7)\n"
        "   CHECK_TAG %0, tnumber, exit(7)\n"
        "   JUMP exit(8)\n"
        "\n"
        "bb_2:\n"
        "   %5 = LOAD_TAG R1\n"
        "   CHECK_SAFE_ENV exit(7)\n"
        "   CHECK_TAG %5, tnumber, exit(7)\n"
        "   JUMP exit(8)\n"
        "\n");

    // The copied value is used by the copied check; the source value keeps its own use.
    EXPECT_EQ(build.function.instructions[5].useCount, 1);
    // A copied check that still referred to %0 would make this 2.
    EXPECT_EQ(build.function.instructions[0].useCount, 1);
    // An instruction index, not a count. The four printed copies lie within indices 5 to 9, and
    // one index in between isn't printed.
    EXPECT_EQ(build.function.blockOp(target).finish, 9u);
}

// Typed parameters are checked before the function body starts. A required one gets a tag check
// that leaves through exit(entry). An optional one first branches on nil: for a: number?, nil goes
// from bb_0 straight to the join bb_2, and anything else passes through the number check in bb_3.
// The guards end in a separate block that jumps to the bytecode block of instruction 0.
TEST(IrBuilderEntryGuards, Layouts)
{
    struct Case
    {
        const char* source;
        const char* expected;
    } cases[] = {
        {"local function f(a: number?) return a end",
            "bb_0:\n"
            "   %0 = LOAD_TAG R0\n"
            "   JUMP_EQ_TAG %0, tnil, bb_2, bb_3\n"
            "\n"
            "bb_bytecode_1:\n"
            "   INTERRUPT 0u\n"
            "   RETURN R0, 1i\n"
            "\n"
            "bb_2:\n"
            "   JUMP bb_bytecode_1\n"
            "\n"
            "bb_3:\n"
            "   CHECK_TAG %0, tnumber, exit(entry)\n"
            "   JUMP bb_2\n"
            "\n"},
        // b is untyped; c's host userdata type checks the userdata tag; an optional parameter in
        // the middle rejoins before the next one.
        {"local function f(a: string, b, c: Box, d: integer?, e: thread) return a end",
            "bb_0:\n"
            "   %0 = LOAD_TAG R0\n"
            "   CHECK_TAG %0, tstring, exit(entry)\n"
            "   %2 = LOAD_TAG R2\n"
            "   CHECK_TAG %2, tuserdata, exit(entry)\n"
            "   %4 = LOAD_TAG R3\n"
            "   JUMP_EQ_TAG %4, tnil, bb_2, bb_3\n"
            "\n"
            "bb_bytecode_1:\n"
            "   INTERRUPT 0u\n"
            "   RETURN R0, 1i\n"
            "\n"
            "bb_2:\n"
            "   %8 = LOAD_TAG R4\n"
            "   CHECK_TAG %8, tthread, exit(entry)\n"
            "   JUMP bb_4\n"
            "\n"
            "bb_3:\n"
            "   CHECK_TAG %4, tinteger, exit(entry)\n"
            "   JUMP bb_2\n"
            "\n"
            "bb_4:\n"
            "   JUMP bb_bytecode_1\n"
            "\n"},
        {"local function f(a: boolean, b: {number}, c: vector, d: buffer, e: (number) -> ()) return a end",
            "bb_0:\n"
            "   %0 = LOAD_TAG R0\n"
            "   CHECK_TAG %0, tboolean, exit(entry)\n"
            "   %2 = LOAD_TAG R1\n"
            "   CHECK_TAG %2, ttable, exit(entry)\n"
            "   %4 = LOAD_TAG R2\n"
            "   CHECK_TAG %4, tvector, exit(entry)\n"
            "   %6 = LOAD_TAG R3\n"
            "   CHECK_TAG %6, tbuffer, exit(entry)\n"
            "   %8 = LOAD_TAG R4\n"
            "   CHECK_TAG %8, tfunction, exit(entry)\n"
            "   JUMP bb_2\n"
            "\n"
            "bb_bytecode_1:\n"
            "   INTERRUPT 0u\n"
            "   RETURN R0, 1i\n"
            "\n"
            "bb_2:\n"
            "   JUMP bb_bytecode_1\n"
            "\n"},
        // Parameters all "any": no guard block, block 0 is the block of instruction 0.
        {"local function f(a, b) return a end",
            "bb_bytecode_0:\n"
            "   INTERRUPT 0u\n"
            "   RETURN R0, 1i\n"
            "\n"},
    };

    for (const Case& c : cases)
    {
        // The 0 selects the nested function f, not the main chunk around it.
        LoadedFunction f(c.source, 0, typedOptions());
        EXPECT_EQ(listing(f.build.function), c.expected) << c.source;
        EXPECT_EQ(f.build.function.entryBlock, 0u) << c.source;
    }
}

// Block 0 loads a's tag, 3 checks it for number, and 2 is where both paths meet and b is checked.
// Block 1 is the bytecode block and 4 the last join, which just jumps to it.
TEST(IrBuilderEntryGuards, GuardBlocksCarryTheEntryFlagExceptTheLastJoin)
{
    LoadedFunction f("local function f(a: number?, b: string) return a end", 0, typedOptions());
    const std::vector<IrBlock>& blocks = f.build.function.blocks;

    ASSERT_EQ(blocks.size(), 5u);
    for (uint32_t i : {0u, 2u, 3u})
        EXPECT_TRUE(blocks[i].flags & kBlockFlagEntryArgCheck) << i;
    EXPECT_FALSE(blocks[1].flags & kBlockFlagEntryArgCheck);
    EXPECT_FALSE(blocks[4].flags & kBlockFlagEntryArgCheck);
}

TEST(IrBuilderEntryGuards, TypesWithoutATagLoadTheTagAndCheckNothing)
{
    CompileOptions options = typedOptions();
    LoadedFunction f("local function f(a: number) return a end", 0, options);

    // The function type of the blob: the function tag, the parameter count, then each parameter.
    Proto* proto = f.proto;
    // Confirms the layout before any byte is overwritten: three size bytes come first, so the
    // function type begins at index 3 and its first parameter is at 5.
    ASSERT_GT(proto->sizetypeinfo, 5);
    ASSERT_EQ(proto->typeinfo[3], VBT_FUNCTION);
    ASSERT_EQ(proto->typeinfo[5], VBT_NUMBER);

    for (uint8_t type : {uint8_t(11), uint8_t(14)})
    {
        proto->typeinfo[5] = type;

        // The changed byte takes effect only when IR is built again, so each type gets a new
        // builder.
        IrBuilder build(f.hooks);
        build.buildFunctionIr(proto);

        // The guard structure stays as for a typed parameter: the tag is loaded and the join block
        // exists, but nothing compares the tag.
        EXPECT_EQ(listing(build.function),
            "bb_0:\n"
            "   %0 = LOAD_TAG R0\n"
            "   JUMP bb_2\n"
            "\n"
            "bb_bytecode_1:\n"
            "   INTERRUPT 0u\n"
            "   RETURN R0, 1i\n"
            "\n"
            "bb_2:\n"
            "   JUMP bb_bytecode_1\n"
            "\n")
            << int(type);
    }
}

TEST(IrBuilderTranslation, NothingAfterATerminatorUntilTheNextBlock)
{
    LoadedFunction f("local a, b = ... return a, b, 1");

    // Instruction 2 becomes RETURN R0 with one value; the moves and the load after it are dead.
    Proto* proto = f.proto;
    ASSERT_EQ(INSN_OP(proto->code[2]), VOP_MOVE);
    // B = 2 encodes one returned value, which the listing shows as RETURN R0, 1i.
    proto->code[2] = VOP_RETURN | (0 << 8) | (2 << 16);

    IrBuilder build(f.hooks);
    build.buildFunctionIr(proto);

    EXPECT_EQ(listing(build.function),
        "bb_bytecode_0:\n"
        "   FALLBACK_PREPVARARGS 0u, 0i\n"
        "   FALLBACK_GETVARARGS 1u, R0, 2i\n"
        "   INTERRUPT 2u\n"
        "   RETURN R0, 1i\n"
        "\n");

    // The block after a conditional exit resumes translation at its start. The import at 1
    // becomes an instruction that only the interpreter runs, of the same length.
    LoadedFunction branch("local a = g if a then return 1 end return 2");
    ASSERT_EQ(INSN_OP(branch.proto->code[1]), VOP_GETIMPORT);
    // Replaces just the opcode byte. The next word must stay an operand word, so the new
    // instruction has to be two words long like the old one.
    branch.proto->code[1] = (branch.proto->code[1] & ~0xffu) | VOP_NEWCLASSMEMBER;

    IrBuilder exiting(branch.hooks);
    exiting.buildFunctionIr(branch.proto);

    // The exit at 1 ends the block, so the branch and the first return at 3 to 5 produce nothing.
    // Translation picks up at 6, where the next block starts.
    EXPECT_EQ(listing(exiting.function),
        "bb_bytecode_0:\n"
        "   FALLBACK_PREPVARARGS 0u, 0i\n"
        "   JUMP exit(1)\n"
        "\n"
        "bb_bytecode_1:\n"
        "   STORE_DOUBLE R1, 2\n"
        "   STORE_TAG R1, tnumber\n"
        "   INTERRUPT 7u\n"
        "   RETURN R1, 1i\n"
        "\n");
    // Instructions 0 and 1 are the fallback and the jump, so the code for pc 6 begins at 2.
    EXPECT_EQ(exiting.function.bcMapping[6].irIndex, 2u);
}

// A breakpoint patched over a two-word instruction hides the instruction and leaves its AUX word
// to be read as one: such a function is not built.
TEST(IrBuilderBreakpoints, PatchedCodeIsNotBuildable)
{
    lua_State* L = luaL_newstate();
    std::string blob = compile("return print('x')");
    ASSERT_EQ(vorn_load(L, "=test", blob.data(), blob.size(), 0), 0);
    Proto* proto = clvalue(L->top - 1)->l.p;
    EXPECT_TRUE(irBuildable(proto));

    // Walks by instruction length, since stepping one word at a time could read an operand word as
    // an opcode. Stops at the first two-word instruction.
    int patched = -1;
    for (int i = 0; i < proto->sizecode && patched < 0; i += getOpLength(VornOpcode(INSN_OP(proto->code[i]))))
        if (getOpLength(VornOpcode(INSN_OP(proto->code[i]))) == 2)
            patched = i;
    ASSERT_GE(patched, 0);
    uint32_t original = proto->code[patched];
    // Swaps the opcode byte alone and keeps the operands, as a breakpoint would.
    proto->code[patched] = (original & ~0xffu) | VOP_BREAK;
    EXPECT_FALSE(irBuildable(proto));

    proto->code[patched] = original;
    // With the original word restored the same prototype is accepted again, so the answer comes
    // from the code as it is now.
    EXPECT_TRUE(irBuildable(proto));
    lua_close(L);
}

} // namespace
} // namespace CodeGen
} // namespace Vorn
