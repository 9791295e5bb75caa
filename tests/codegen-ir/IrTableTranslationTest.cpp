/*
 * Translates short script snippets to IR and checks the code produced for field, index, global,
 * import and method accesses. The first test compares whole listings; the later ones pick out
 * instructions, bytecode mappings or pieces of text. HookedBuild installs host hooks that record
 * their arguments in the global hookCalls and answer with the global hooksHandle, so both outcomes
 * of an offer to the host can be tested. It resets these globals before translating, so recorded
 * calls must be read before the next build. The last two tests also walk the bytecode itself,
 * stepping by instruction length.
 */
#include "Vorn/Test/LoadedFunction.h"

#include "../common/ScopedFlag.h"

#include "Vorn/IrDump.h"
#include "Vorn/IrUtils.h"

#include "lstring.h"

#include <gtest/gtest.h>

#include <iterator>
#include <string>
#include <vector>

// Switched together by the test that needs the longer call form: one while the bytecode is made
// with it, the other while it is read.
VORN_FASTFLAG(VornEmitCallFeedback)
VORN_FASTFLAG(VornCallFeedback)

namespace Vorn
{
namespace CodeGen
{
namespace
{

// Vector components load directly and other vector fields leave for the VM without a fallback
// block; host userdata go to the VM at once; tables get the inline array or slot access, whose tag
// guard exits for a value typed table and goes to the fallback block otherwise.
TEST(IrTableTranslation, Listings)
{
    // The operands can be traced by hand. For t[4] the index becomes slot 3, so the size check
    // takes 3i and the access adds 48i, three slots of 16 bytes, to the array start. A variable
    // index goes through TRY_NUM_TO_INDEX and SUB_INT instead, and GET_ARR_ADDR gets the result.
    // v.Z loads at offset 8, past two floats of 4 bytes, and the upper case letter is accepted.
    // Table stores put CHECK_READONLY before the write and BARRIER_TABLE_FORWARD after it.
    struct Case
    {
        // A parameter with a type annotation adds an entry block that checks its tag and exits at
        // entry; functions without annotations start straight at their bytecode block. A store to
        // a field of a vector typed parameter still gets the table path, with a fallback block
        // behind its guard.
        const char* source;
        // Index of the nested function to translate, or -1 for the main chunk, whose listings
        // start with FALLBACK_PREPVARARGS.
        int child;
        // Blocks are printed by block number, while instruction numbers follow the order of
        // emission and count instructions without a result too. In the first case bb_2 is printed
        // last, but its jump was emitted third after the entry block began, which is why
        // bb_bytecode_1 starts at %4.
        const char* expected;
    } cases[] = {
        {"local function f(v: vector) return v.Z, v.w end", 0,
            "bb_0:\n"
            "   %0 = LOAD_TAG R0\n"
            "   CHECK_TAG %0, tvector, exit(entry)\n"
            "   JUMP bb_2\n"
            "\n"
            "bb_bytecode_1:\n"
            "   %4 = LOAD_TAG R0\n"
            "   CHECK_TAG %4, tvector, exit(0)\n"
            "   %6 = LOAD_FLOAT R0, 8i\n"
            "   %7 = FLOAT_TO_NUM %6\n"
            "   STORE_DOUBLE R1, %7\n"
            "   STORE_TAG R1, tnumber\n"
            "   %10 = LOAD_TAG R0\n"
            "   CHECK_TAG %10, tvector, exit(2)\n"
            "   FALLBACK_GETTABLEKS 2u, R2, R0, K1 ('w')\n"
            "   INTERRUPT 4u\n"
            "   RETURN R1, 2i\n"
            "\n"
            "bb_2:\n"
            "   JUMP bb_bytecode_1\n"
            "\n"},
        {"local function f(t) return t.x end", 0,
            "bb_bytecode_0:\n"
            "   %0 = LOAD_TAG R0\n"
            "   CHECK_TAG %0, ttable, bb_fallback_1\n"
            "   %2 = LOAD_POINTER R0\n"
            "   %3 = GET_SLOT_NODE_ADDR %2, 0u, K0 ('x')\n"
            "   CHECK_SLOT_MATCH %3, K0 ('x'), bb_fallback_1\n"
            "   %5 = LOAD_TVALUE %3, 0i\n"
            "   STORE_TVALUE R1, %5\n"
            "   JUMP bb_2\n"
            "\n"
            "bb_fallback_1:\n"
            "   FALLBACK_GETTABLEKS 0u, R1, R0, K0 ('x')\n"
            "   JUMP bb_2\n"
            "\n"
            "bb_2:\n"
            "   INTERRUPT 2u\n"
            "   RETURN R1, 1i\n"
            "\n"},
        {"local function f(v: vector) v.x = 1 end", 0,
            "bb_0:\n"
            "   %0 = LOAD_TAG R0\n"
            "   CHECK_TAG %0, tvector, exit(entry)\n"
            "   JUMP bb_2\n"
            "\n"
            "bb_bytecode_1:\n"
            "   STORE_DOUBLE R1, 1\n"
            "   STORE_TAG R1, tnumber\n"
            "   %6 = LOAD_TAG R0\n"
            "   CHECK_TAG %6, ttable, bb_fallback_3\n"
            "   %8 = LOAD_POINTER R0\n"
            "   %9 = GET_SLOT_NODE_ADDR %8, 1u, K0 ('x')\n"
            "   CHECK_SLOT_MATCH %9, K0 ('x'), bb_fallback_3\n"
            "   CHECK_READONLY %8, bb_fallback_3\n"
            "   %12 = LOAD_TVALUE R1\n"
            "   STORE_TVALUE %9, %12, 0i\n"
            "   BARRIER_TABLE_FORWARD %8, R1, undef\n"
            "   JUMP bb_4\n"
            "\n"
            "bb_2:\n"
            "   JUMP bb_bytecode_1\n"
            "\n"
            "bb_fallback_3:\n"
            "   FALLBACK_SETTABLEKS 1u, R1, R0, K0 ('x')\n"
            "   JUMP bb_4\n"
            "\n"
            "bb_4:\n"
            "   INTERRUPT 3u\n"
            "   RETURN R0, 0i\n"
            "\n"},
        {"local function f(p: Point) p.x = p.y return p[1] end", 0,
            "bb_0:\n"
            "   %0 = LOAD_TAG R0\n"
            "   CHECK_TAG %0, tuserdata, exit(entry)\n"
            "   JUMP bb_2\n"
            "\n"
            "bb_bytecode_1:\n"
            "   %4 = LOAD_TAG R0\n"
            "   CHECK_TAG %4, tuserdata, exit(0)\n"
            "   FALLBACK_GETTABLEKS 0u, R1, R0, K0 ('y')\n"
            "   %7 = LOAD_TAG R0\n"
            "   CHECK_TAG %7, tuserdata, exit(2)\n"
            "   FALLBACK_SETTABLEKS 2u, R1, R0, K1 ('x')\n"
            "   SET_SAVEDPC 5u\n"
            "   GET_TABLE R1, R0, 1u\n"
            "   INTERRUPT 5u\n"
            "   RETURN R1, 1i\n"
            "\n"
            "bb_2:\n"
            "   JUMP bb_bytecode_1\n"
            "\n"},
        {"local function f(t, k: string) return t[k] end", 0,
            "bb_0:\n"
            "   %0 = LOAD_TAG R1\n"
            "   CHECK_TAG %0, tstring, exit(entry)\n"
            "   JUMP bb_2\n"
            "\n"
            "bb_bytecode_1:\n"
            "   SET_SAVEDPC 1u\n"
            "   GET_TABLE R2, R0, R1\n"
            "   INTERRUPT 1u\n"
            "   RETURN R2, 1i\n"
            "\n"
            "bb_2:\n"
            "   JUMP bb_bytecode_1\n"
            "\n"},
        {"local function f(t: {number}, i: number) return t[i] end", 0,
            "bb_0:\n"
            "   %0 = LOAD_TAG R0\n"
            "   CHECK_TAG %0, ttable, exit(entry)\n"
            "   %2 = LOAD_TAG R1\n"
            "   CHECK_TAG %2, tnumber, exit(entry)\n"
            "   JUMP bb_2\n"
            "\n"
            "bb_bytecode_1:\n"
            "   %6 = LOAD_TAG R0\n"
            "   CHECK_TAG %6, ttable, exit(0)\n"
            "   %8 = LOAD_TAG R1\n"
            "   CHECK_TAG %8, tnumber, exit(0)\n"
            "   %10 = LOAD_POINTER R0\n"
            "   %11 = LOAD_DOUBLE R1\n"
            "   %12 = TRY_NUM_TO_INDEX %11, bb_fallback_3\n"
            "   %13 = SUB_INT %12, 1i\n"
            "   CHECK_ARRAY_SIZE %10, %13, bb_fallback_3\n"
            "   CHECK_NO_METATABLE %10, bb_fallback_3\n"
            "   %16 = GET_ARR_ADDR %10, %13\n"
            "   %17 = LOAD_TVALUE %16\n"
            "   STORE_TVALUE R2, %17\n"
            "   JUMP bb_4\n"
            "\n"
            "bb_2:\n"
            "   JUMP bb_bytecode_1\n"
            "\n"
            "bb_fallback_3:\n"
            "   SET_SAVEDPC 1u\n"
            "   GET_TABLE R2, R0, R1\n"
            "   JUMP bb_4\n"
            "\n"
            "bb_4:\n"
            "   INTERRUPT 1u\n"
            "   RETURN R2, 1i\n"
            "\n"},
        {"local function f(t, k, v) t[k] = v end", 0,
            "bb_bytecode_0:\n"
            "   %0 = LOAD_TAG R0\n"
            "   CHECK_TAG %0, ttable, bb_fallback_1\n"
            "   %2 = LOAD_TAG R1\n"
            "   CHECK_TAG %2, tnumber, bb_fallback_1\n"
            "   %4 = LOAD_POINTER R0\n"
            "   %5 = LOAD_DOUBLE R1\n"
            "   %6 = TRY_NUM_TO_INDEX %5, bb_fallback_1\n"
            "   %7 = SUB_INT %6, 1i\n"
            "   CHECK_ARRAY_SIZE %4, %7, bb_fallback_1\n"
            "   CHECK_NO_METATABLE %4, bb_fallback_1\n"
            "   CHECK_READONLY %4, bb_fallback_1\n"
            "   %11 = GET_ARR_ADDR %4, %7\n"
            "   %12 = LOAD_TVALUE R2\n"
            "   STORE_TVALUE %11, %12\n"
            "   BARRIER_TABLE_FORWARD %4, R2, undef\n"
            "   JUMP bb_2\n"
            "\n"
            "bb_fallback_1:\n"
            "   SET_SAVEDPC 1u\n"
            "   SET_TABLE R2, R0, R1\n"
            "   JUMP bb_2\n"
            "\n"
            "bb_2:\n"
            "   INTERRUPT 1u\n"
            "   RETURN R0, 0i\n"
            "\n"},
        {"local function f(t) return t[4] end", 0,
            "bb_bytecode_0:\n"
            "   %0 = LOAD_TAG R0\n"
            "   CHECK_TAG %0, ttable, bb_fallback_1\n"
            "   %2 = LOAD_POINTER R0\n"
            "   CHECK_ARRAY_SIZE %2, 3i, bb_fallback_1\n"
            "   CHECK_NO_METATABLE %2, bb_fallback_1\n"
            "   %5 = GET_ARR_ADDR %2, 0i\n"
            "   %6 = LOAD_TVALUE %5, 48i\n"
            "   STORE_TVALUE R1, %6\n"
            "   JUMP bb_2\n"
            "\n"
            "bb_fallback_1:\n"
            "   SET_SAVEDPC 1u\n"
            "   GET_TABLE R1, R0, 4u\n"
            "   JUMP bb_2\n"
            "\n"
            "bb_2:\n"
            "   INTERRUPT 1u\n"
            "   RETURN R1, 1i\n"
            "\n"},
        {"local function f(t, v) t[4] = v end", 0,
            "bb_bytecode_0:\n"
            "   %0 = LOAD_TAG R0\n"
            "   CHECK_TAG %0, ttable, bb_fallback_1\n"
            "   %2 = LOAD_POINTER R0\n"
            "   CHECK_ARRAY_SIZE %2, 3i, bb_fallback_1\n"
            "   CHECK_NO_METATABLE %2, bb_fallback_1\n"
            "   CHECK_READONLY %2, bb_fallback_1\n"
            "   %6 = GET_ARR_ADDR %2, 0i\n"
            "   %7 = LOAD_TVALUE R1\n"
            "   STORE_TVALUE %6, %7, 48i\n"
            "   BARRIER_TABLE_FORWARD %2, R1, undef\n"
            "   JUMP bb_2\n"
            "\n"
            "bb_fallback_1:\n"
            "   SET_SAVEDPC 1u\n"
            "   SET_TABLE R1, R0, 4u\n"
            "   JUMP bb_2\n"
            "\n"
            "bb_2:\n"
            "   INTERRUPT 1u\n"
            "   RETURN R0, 0i\n"
            "\n"},
        {"x = 1 return x", -1,
            "bb_bytecode_0:\n"
            "   FALLBACK_PREPVARARGS 0u, 0i\n"
            "   STORE_DOUBLE R0, 1\n"
            "   STORE_TAG R0, tnumber\n"
            "   %3 = LOAD_ENV\n"
            "   %4 = GET_SLOT_NODE_ADDR %3, 2u, K0 ('x')\n"
            "   CHECK_SLOT_MATCH %4, K0 ('x'), bb_fallback_1\n"
            "   CHECK_READONLY %3, bb_fallback_1\n"
            "   %7 = LOAD_TVALUE R0\n"
            "   STORE_TVALUE %4, %7, 0i\n"
            "   BARRIER_TABLE_FORWARD %3, R0, undef\n"
            "   JUMP bb_2\n"
            "\n"
            "bb_fallback_1:\n"
            "   FALLBACK_SETGLOBAL 2u, R0, K0 ('x')\n"
            "   JUMP bb_2\n"
            "\n"
            "bb_2:\n"
            "   %13 = LOAD_ENV\n"
            "   %14 = GET_SLOT_NODE_ADDR %13, 4u, K0 ('x')\n"
            "   CHECK_SLOT_MATCH %14, K0 ('x'), bb_fallback_3\n"
            "   %16 = LOAD_TVALUE %14, 0i\n"
            "   STORE_TVALUE R0, %16\n"
            "   JUMP bb_4\n"
            "\n"
            "bb_fallback_3:\n"
            "   FALLBACK_GETGLOBAL 4u, R0, K0 ('x')\n"
            "   JUMP bb_4\n"
            "\n"
            "bb_4:\n"
            "   INTERRUPT 6u\n"
            "   RETURN R0, 1i\n"
            "\n"},
        {"return math.max", -1,
            "bb_bytecode_0:\n"
            "   implicit CHECK_SAFE_ENV exit(0)\n"
            "   FALLBACK_PREPVARARGS 0u, 0i\n"
            "   CHECK_SAFE_ENV exit(1)\n"
            "   GET_CACHED_IMPORT R0, K2 (nil), 2147484672u ('math'.'max'), 2u\n"
            "   INTERRUPT 3u\n"
            "   RETURN R0, 1i\n"
            "\n"},
        {"local function f(t) return t:m(1) end", 0,
            "bb_bytecode_0:\n"
            "   STORE_DOUBLE R3, 1\n"
            "   STORE_TAG R3, tnumber\n"
            "   %2 = LOAD_TAG R0\n"
            "   CHECK_TAG %2, ttable, bb_fallback_2\n"
            "   %4 = LOAD_POINTER R0\n"
            "   %5 = GET_HASH_NODE_ADDR %4, 140u\n"
            "   JUMP_SLOT_MATCH %5, K0 ('m'), bb_3, bb_4\n"
            "\n"
            "bb_1:\n"
            "   INTERRUPT 3u\n"
            "   SET_SAVEDPC 4u\n"
            "   CALL R1, 2i, -1i\n"
            "   INTERRUPT 4u\n"
            "   RETURN R1, -1i\n"
            "\n"
            "bb_fallback_2:\n"
            "   FALLBACK_NAMECALL 1u, R1, R0, K0 ('m')\n"
            "   JUMP bb_1\n"
            "\n"
            "bb_3:\n"
            "   STORE_POINTER R2, %4\n"
            "   STORE_TAG R2, ttable\n"
            "   %9 = LOAD_TVALUE %5, 0i\n"
            "   STORE_TVALUE R1, %9\n"
            "   JUMP bb_1\n"
            "\n"
            "bb_4:\n"
            "   CHECK_NODE_NO_NEXT %5, bb_fallback_2\n"
            "   %13 = TRY_CALL_FASTGETTM %4, 0i, bb_fallback_2\n"
            "   %14 = LOAD_TAG %13\n"
            "   CHECK_TAG %14, ttable, bb_fallback_2\n"
            "   %16 = LOAD_POINTER %13\n"
            "   %17 = GET_SLOT_NODE_ADDR %16, 1u, K0 ('m')\n"
            "   CHECK_SLOT_MATCH %17, K0 ('m'), bb_fallback_2\n"
            "   %19 = LOAD_POINTER R0\n"
            "   STORE_POINTER R2, %19\n"
            "   STORE_TAG R2, ttable\n"
            "   %22 = LOAD_TVALUE %17, 0i\n"
            "   STORE_TVALUE R1, %22\n"
            "   JUMP bb_1\n"
            "\n"},

    };

    // The whole text must match, so one added instruction or block renumbers everything after it
    // and changes several expectations at once. A mismatch does not stop the loop, and the source
    // is printed to tell the cases apart.
    for (const Case& c : cases)
        EXPECT_EQ(listingOf(c.source, c.child), c.expected) << c.source;
}

// Returns an operand of the first instruction with this command, in instruction order, so the
// snippet should hold just one or have the wanted one first. If there is none, the test is marked
// failed but goes on with a default operand. The index must be valid for the command.
IrOp operandOf(const IrFunction& function, IrCmd cmd, size_t index)
{
    for (const IrInst& inst : function.instructions)
        if (inst.cmd == cmd)
            return inst.ops[index];
    ADD_FAILURE() << "no " << getCmdName(cmd);
    return IrOp{};
}

// The method is looked up at the main node of the VM's own hash of its name; the blocks of the
// look-up begin in the order of the code layout: hit, miss, fallback, then the call.
TEST(IrTableTranslation, NamecallLooksUpTheMainNodeOfTheNamesHash)
{
    // Far longer than the one-letter name in the listing case, so the comparison with luaS_hash
    // covers more than trivial input.
    const std::string method = "aMethodNameLongerThanThirtyTwoBytes";
    LoadedFunction f("local function f(t) return t:" + method + "() end", 0);
    IrFunction& function = f.build.function;

    IrOp hash = operandOf(function, IrCmd::GET_HASH_NODE_ADDR, 1);
    // The operand must be a constant before constOp may be asked for its value, hence the fatal
    // check.
    ASSERT_EQ(hash.kind, IrOpKind::Constant);
    EXPECT_EQ(function.constOp(hash).valueUint, luaS_hash(method.data(), method.size()));

    // Operands 2 and 3 are the targets for a matching and a non-matching node, as in
    // JUMP_SLOT_MATCH %5, K0 ('m'), bb_3, bb_4.
    IrOp hit = operandOf(function, IrCmd::JUMP_SLOT_MATCH, 2);
    IrOp miss = operandOf(function, IrCmd::JUMP_SLOT_MATCH, 3);
    IrOp fallback = operandOf(function, IrCmd::CHECK_NODE_NO_NEXT, 1);
    // The hit block ends in a jump to the block that does the call, so the target of its last
    // instruction identifies that block without relying on block numbers.
    IrOp call = function.instructions[function.blockOp(hit).finish].ops[0];

    EXPECT_EQ(function.blockOp(fallback).kind, IrBlockKind::Fallback);
    // Start positions are compared because block numbers do not show the layout: in the listing
    // for t:m(1) the call block is number 1, yet it has to come last here.
    EXPECT_LT(function.blockOp(hit).start, function.blockOp(miss).start);
    EXPECT_LT(function.blockOp(miss).start, function.blockOp(fallback).start);
    EXPECT_LT(function.blockOp(fallback).start, function.blockOp(call).start);
    // The call block opens with INTERRUPT and SET_SAVEDPC, which puts the CALL at offset 2.
    EXPECT_EQ(function.instructions[function.blockOp(call).start + 2].cmd, IrCmd::CALL);
}

// One recorded hook invocation. The same type serves as the expected value in the case table, so
// unset members must equal what the hooks store for them.
struct HookCall
{
    std::string name;
    // Stays -1 for the two vector hooks, which are not passed a type.
    int type = -1;
    // The meaning depends on the hook. Field hooks store the result register, source register and
    // bytecode position and leave the last entry at -1; method hooks store the argument and result
    // register, source register, parameter count and result count.
    int results[4] = {-1, -1, -1, -1};
};

// Global because the hook signatures carry no context argument through which a test could pass its
// own storage.
std::vector<HookCall> hookCalls;
// The answer the hooks give: true claims the access for the host, false hands it back to the
// translator.
bool hooksHandle = true;

bool vectorField(IrBuilder&, const char* member, size_t length, int resultReg, int sourceReg, int pcpos)
{
    // The name is built from pointer and length, so it does not depend on a terminator. No IR is
    // emitted even when the hook claims the access, which leaves a visible gap in the listing for
    // the tests to check.
    hookCalls.push_back({std::string(member, length), -1, {resultReg, sourceReg, pcpos, -1}});
    return hooksHandle;
}

bool userdataField(IrBuilder&, uint8_t type, const char* member, size_t length, int resultReg, int sourceReg, int pcpos)
{
    // Same layout as for vectors, plus the type byte, which the cases compare with VBT_USERDATA.
    hookCalls.push_back({std::string(member, length), type, {resultReg, sourceReg, pcpos, -1}});
    return hooksHandle;
}

bool vectorNamecall(IrBuilder&, const char* member, size_t length, int argResReg, int sourceReg, int params, int results, int)
{
    // All four entries are used here; the trailing integer argument is left unnamed and is not
    // recorded.
    hookCalls.push_back({std::string(member, length), -1, {argResReg, sourceReg, params, results}});
    return hooksHandle;
}

bool userdataNamecall(IrBuilder&, uint8_t type, const char* member, size_t length, int argResReg, int sourceReg, int params, int results, int)
{
    hookCalls.push_back({std::string(member, length), type, {argResReg, sourceReg, params, results}});
    return hooksHandle;
}

// A builder whose host hooks record their calls and handle them or not.
struct HookedBuild
{
    HookedBuild(Proto* proto, bool handle)
        : build(hooks)
    {
        // The entries are assigned after build has been constructed with hooks but before
        // buildFunctionIr runs, which is when they have to be in place.
        hooks.translateVectorField = vectorField;
        hooks.translateUserdataField = userdataField;
        hooks.translateVectorNamecall = vectorNamecall;
        hooks.translateUserdataNamecall = userdataNamecall;

        // Clearing first makes hookCalls describe this build alone, so a test can expect an exact
        // count.
        hookCalls.clear();
        hooksHandle = handle;
        build.buildFunctionIr(proto);
    }

    std::string listing() const
    {
        // Use information is left out, so text searches see just the instructions and their
        // operands.
        return toString(build.function, IncludeUseInfo::No);
    }

    // Must be declared before build: members are constructed in declaration order and build takes
    // this object in its constructor.
    HostIrHooks hooks;
    IrBuilder build;
};

std::string listingWithHooks(Proto* proto, bool handle)
{
    // The builder is gone when this returns, but the recorded calls stay in hookCalls until the
    // next build clears them.
    return HookedBuild(proto, handle).listing();
}

// Vector fields other than the components, and every field and method of host userdata, are
// offered to the host; what it handles leaves nothing else behind, not even the call.
TEST(IrTableTranslation, HostHooksGetFieldsAndMethods)
{
    struct Case
    {
        const char* source;
        // The numbers follow from the bytecode. In v.x, v.magnitude the first access takes words 0
        // and 1, so the second is at position 2 and writes R2; x itself is a component and is not
        // offered. For v:dot(w) the parameter count is 2, since the object counts as one, and the
        // result count is -1 because the return passes on whatever comes back. p:pair() has 1
        // parameter and 2 results for a and b.
        HookCall call;
        // Text that must be absent when the host claims the access. CALL is also part of
        // FALLBACK_NAMECALL, so for methods it rules out both the look-up and the call.
        const char* handledOmits;
        // Text that must be present when the host declines: the instruction that leaves the access
        // to the VM.
        const char* declinedEmits;
    } cases[] = {
        {"local function f(v: vector) return v.x, v.magnitude end", {"magnitude", -1, {2, 0, 2, -1}}, "FALLBACK_GETTABLEKS",
            "FALLBACK_GETTABLEKS 2u, R2, R0, K1 ('magnitude')"},
        {"local function f(v: vector) return v.xy end", {"xy", -1, {1, 0, 0, -1}}, "FALLBACK_GETTABLEKS",
            "FALLBACK_GETTABLEKS 0u, R1, R0, K0 ('xy')"},
        {"local function f(p: Point) return p.x end", {"x", VBT_USERDATA, {1, 0, 0, -1}}, "FALLBACK_GETTABLEKS",
            "FALLBACK_GETTABLEKS 0u, R1, R0, K0 ('x')"},
        {"local function f(v: vector, w) return v:dot(w) end", {"dot", -1, {2, 0, 2, -1}}, "CALL", "FALLBACK_NAMECALL 1u, R2, R0, K0 ('dot')"},
        {"local function f(p: Point) local a, b = p:pair() return a end", {"pair", VBT_USERDATA, {1, 0, 1, 2}}, "CALL",
            "FALLBACK_NAMECALL 0u, R1, R0, K0 ('pair')"},
    };

    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.source);
        LoadedFunction f(c.source, 0, typedOptions());

        std::string handled = listingWithHooks(f.proto, true);
        // Fatal, because the next lines read the first element. These checks also have to come
        // before the declined build below, which clears the record.
        ASSERT_EQ(hookCalls.size(), 1u);
        EXPECT_EQ(hookCalls[0].name, c.call.name);
        EXPECT_EQ(hookCalls[0].type, c.call.type);
        // Copied into vectors because comparing the arrays directly would compare their addresses.
        EXPECT_EQ(std::vector<int>(std::begin(hookCalls[0].results), std::end(hookCalls[0].results)),
            std::vector<int>(std::begin(c.call.results), std::end(c.call.results)));
        EXPECT_EQ(handled.find(c.handledOmits), std::string::npos) << handled;
        // Shows that translation went on to the end of the function after the claimed access, so
        // the missing text is not due to a listing cut short.
        EXPECT_NE(handled.find("RETURN"), std::string::npos) << handled;

        std::string declined = listingWithHooks(f.proto, false);
        EXPECT_NE(declined.find(c.declinedEmits), std::string::npos) << declined;
        // The VM instruction stands in the main path here; a fallback block would mean the table
        // path had been generated for a vector or userdata.
        EXPECT_EQ(declined.find("bb_fallback"), std::string::npos) << declined;
    }
}

// A method call the host emitted takes its CALL with it: translation resumes after the call,
// whose length the call-feedback form makes two words.
TEST(IrTableTranslation, HandledMethodCallSkipsItsCall)
{
    const char* source = "local function f(v: vector) local x = v:dot(v) return x end";

    for (bool feedback : {false, true})
    {
        SCOPED_TRACE(feedback ? "with call feedback" : "without call feedback");
        // Both flags are set before the function is loaded, so they already apply when its
        // bytecode is made, and they go back to their former values at the end of each round.
        ScopedFlag<bool> emit(FFlag::VornEmitCallFeedback, feedback);
        ScopedFlag<bool> read(FFlag::VornCallFeedback, feedback);

        LoadedFunction f(source, 0, typedOptions());
        Proto* proto = f.proto;
        int namecall = 0;
        // Steps by whole instructions, so that an auxiliary word is not mistaken for an opcode.
        // The snippet has a method call, which is what ends the loop.
        while (INSN_OP(proto->code[namecall]) != VOP_NAMECALL)
            namecall += getOpLength(VornOpcode(INSN_OP(proto->code[namecall])));
        // NAMECALL takes two words, the instruction and its auxiliary word, so its CALL starts two
        // further on.
        int call = namecall + 2;
        int callLength = getOpLength(VornOpcode(INSN_OP(proto->code[call])));
        // Confirms that the flag really changed the bytecode; otherwise both rounds would test the
        // same form.
        ASSERT_EQ(callLength, feedback ? 2 : 1);

        HookedBuild hooked(proto, true);
        const std::vector<BytecodeMapping>& mapping = hooked.build.function.bcMapping;
        // No IR belongs to the skipped CALL. With feedback the word after it is the second half of
        // that call and has no IR either; without feedback it is already the next instruction and
        // must have some. The first position past the call must be mapped in both rounds.
        EXPECT_EQ(mapping[call].irIndex, kNoIndex);
        EXPECT_EQ(mapping[call + 1].irIndex == kNoIndex, feedback);
        EXPECT_NE(mapping[call + callLength].irIndex, kNoIndex);
        EXPECT_EQ(hooked.listing().find("CALL"), std::string::npos) << hooked.listing();
    }
}

// The loader turns string-keyed accesses into their direct-access forms, whose key constant is
// in the low half of the auxiliary word and a cache word of the host's accessor in the high half.
TEST(IrTableTranslation, DirectAccessFormsTakeTheKeyFromTheLowHalf)
{
    // The same member name is used for a read, a write and a method call, so one key constant
    // serves all three and a single K text can be expected below.
    LoadedFunction f("local function f(p: Point, t) p.name = t.name return p:name() end", 0, typedOptions());
    Proto* proto = f.proto;

    // Means that no access has been rewritten yet; the fatal check after the loop relies on it.
    uint32_t key = ~0u;
    // The step is taken after the body has changed the opcode, so the direct form must be as long
    // as the one it replaces for the walk to stay on instruction boundaries.
    for (int i = 0; i < proto->sizecode; i += getOpLength(VornOpcode(INSN_OP(proto->code[i]))))
    {
        uint32_t& insn = proto->code[i];
        VornOpcode op = VornOpcode(INSN_OP(insn));
        // Instructions other than these three map to themselves and are skipped, which leaves
        // their following words untouched.
        VornOpcode direct = op == VOP_GETTABLEKS ? VOP_GETUDATAKS
            : op == VOP_SETTABLEKS               ? VOP_SETUDATAKS
            : op == VOP_NAMECALL                 ? VOP_NAMECALLUDATA
                                                 : op;
        if (direct == op)
            continue;

        // Read before the auxiliary word is overwritten two lines down, while it still holds
        // nothing but the key.
        key = proto->code[i + 1];
        // Replaces just the low byte, the opcode, and keeps the register operands in the upper 24
        // bits.
        insn = (insn & ~0xffu) | direct;
        // A nonzero high half makes the test meaningful: with key 1 the word becomes 0x30001, and
        // using it whole would not name constant 1.
        proto->code[i + 1] = 3u << 16 | key;
    }
    ASSERT_NE(key, ~0u);

    // The host declines, so the accesses on p show up as VM instructions that carry the key
    // constant.
    std::string text = listingWithHooks(proto, false);
    std::string k = "K" + std::to_string(key) + " ('name')";
    // t has no annotation, so its read keeps the table path with a slot look-up even in the direct
    // form, and its fallback names the same key. The three accesses take two words each, hence
    // positions 0, 2 and 4.
    EXPECT_NE(text.find("GET_SLOT_NODE_ADDR %"), std::string::npos) << text;
    EXPECT_NE(text.find("FALLBACK_GETTABLEKS 0u, R2, R1, " + k), std::string::npos) << text;
    EXPECT_NE(text.find("FALLBACK_SETTABLEKS 2u, R2, R0, " + k), std::string::npos) << text;
    EXPECT_NE(text.find("FALLBACK_NAMECALL 4u, R2, R0, " + k), std::string::npos) << text;
    // The method call on p accounts for the single offer: t.name takes the table path, and the
    // write to p.name does not reach a recording hook.
    ASSERT_EQ(hookCalls.size(), 1u);
    EXPECT_EQ(hookCalls[0].name, "name");
}

} // namespace
} // namespace CodeGen
} // namespace Vorn
