// The state of constant propagation on its own: register facts and links, loads keyed by
// register versions, forwarded stores, and what each invalidation forgets.
#include "ConstPropFixture.h"

#include "../common/ScopedFlag.h"

#include "lua.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

// Drives ConstPropState by hand over one block of IR, with no pass run over it. A test records its
// instructions through StateFixture, calls finish() to close the block and make the state, and
// then hands single loads and stores to the state in the order it wants. The answer shows in the
// return value and in the instruction itself, which the state rewrites in place. Because nothing
// happens until the state is asked, a fact can be set or forgotten between two loads that stand
// side by side in the block. The table-driven tests at the end instead plant one entry in every
// fact, run one invalidation and compare the names of what is left.
VORN_FASTFLAG(VornCodegenLoadPropagateOrigin)

namespace Vorn
{
namespace CodeGen
{
namespace
{

// One block of loads, each kept alive by a store of it, for the state to be asked about.
struct StateFixture : ConstPropFixture
{
    // The block is opened here because the tests append instructions without naming a block.
    StateFixture()
    {
        build.beginBlock(build.block(IrBlockKind::Bytecode));
    }

    // Gives the value a use by storing it to R250, a register no test here asks about. A load
    // without uses is neither recorded nor replaced, as LoadWithoutUsesIsNotReused shows, so a
    // bare load would make most expectations fail. The store itself is not handed to the state and
    // so starts no new version of R250.
    IrOp used(IrOp value)
    {
        build.inst(IrCmd::STORE_TVALUE, build.vmReg(250), value);
        return value;
    }

    IrOp load(IrCmd cmd, uint8_t reg)
    {
        return used(build.inst(cmd, build.vmReg(reg)));
    }

    // Call this after the last instruction has been recorded: it ends the block with a return of
    // no values, prepares the function and only then makes the state over it. The reference points
    // into the fixture, so it lives no longer than the fixture and dies if finish() is called
    // again.
    ConstPropState& finish()
    {
        build.inst(IrCmd::RETURN, build.vmReg(0), build.constInt(0));
        prepare();
        state.emplace(build, function);
        return *state;
    }

    // Gives the instruction in the function and not a copy, so that a rewrite made by the state is
    // seen by later checks.
    IrInst& at(IrOp op)
    {
        return function.instOp(op);
    }

    // A replaced load keeps its index and becomes a SUBSTITUTE whose first operand is the
    // replacement. Both parts are checked, since the first operand of a load left alone is its
    // register.
    bool substitutedBy(IrOp op, IrOp by)
    {
        return at(op).cmd == IrCmd::SUBSTITUTE && at(op).ops[0] == by;
    }

    // Empty until finish(), as the state is made over a function whose instructions are already
    // complete.
    std::optional<ConstPropState> state;
};

// Loads a to d all read R1 as a double. The first is recorded and b is replaced by it; after
// forgetRegister(1) the entry of a no longer matches, so c is recorded afresh and d is replaced by
// c, not by a.
TEST(ConstPropState, LoadsOfOneRegisterVersionAreOne)
{
    StateFixture f;
    IrOp a = f.load(IrCmd::LOAD_DOUBLE, 1), b = f.load(IrCmd::LOAD_DOUBLE, 1);
    IrOp c = f.load(IrCmd::LOAD_DOUBLE, 1), d = f.load(IrCmd::LOAD_DOUBLE, 1);
    IrOp x = f.used(f.build.inst(IrCmd::LOAD_FLOAT, f.build.vmReg(1), f.build.constInt(0)));
    IrOp y = f.used(f.build.inst(IrCmd::LOAD_FLOAT, f.build.vmReg(1), f.build.constInt(4)));
    IrOp other = f.load(IrCmd::LOAD_INT, 1);
    ConstPropState& state = f.finish();

    EXPECT_FALSE(state.substituteOrRecordVmRegLoad(f.at(a)));
    EXPECT_TRUE(state.substituteOrRecordVmRegLoad(f.at(b)));
    EXPECT_TRUE(f.substitutedBy(b, a));

    // Anything that may change the register starts a new version.
    state.forgetRegister(1);
    EXPECT_FALSE(state.substituteOrRecordVmRegLoad(f.at(c)));
    EXPECT_TRUE(state.substituteOrRecordVmRegLoad(f.at(d)));
    EXPECT_TRUE(f.substitutedBy(d, c));

    // Float loads differ by the component they read; other commands read other parts.
    EXPECT_FALSE(state.substituteOrRecordVmRegLoad(f.at(x)));
    EXPECT_FALSE(state.substituteOrRecordVmRegLoad(f.at(y)));
    EXPECT_FALSE(state.substituteOrRecordVmRegLoad(f.at(other)));

    // Both a and c are LOAD_DOUBLE of R1, but a belongs to the version before forgetRegister, so
    // the lookup has to give c.
    EXPECT_EQ(state.getPreviousVersionedLoadIndex(IrCmd::LOAD_DOUBLE, f.build.vmReg(1)), c.index);
    // Asked by tag, the lookup picks the command that reads a value of that type: for a number it
    // finds the LOAD_DOUBLE c and passes over the float and int loads of the same version. For nil
    // it finds nothing, although several loads of R1 are recorded by now.
    std::optional<std::pair<uint32_t, IrCmd>> forNumber = state.getPreviousVersionedLoadForTag(LUA_TNUMBER, f.build.vmReg(1));
    ASSERT_TRUE(forNumber);
    EXPECT_EQ(forNumber->first, c.index);
    EXPECT_EQ(forNumber->second, IrCmd::LOAD_DOUBLE);
    EXPECT_FALSE(state.getPreviousVersionedLoadForTag(LUA_TNIL, f.build.vmReg(1)));
}

// All three loads read the same version of R1, and the unused one comes first. That a is still
// reported as new proves the unused load was not recorded; b is then replaced by a.
TEST(ConstPropState, LoadWithoutUsesIsNotReused)
{
    StateFixture f;
    IrOp unused = f.build.inst(IrCmd::LOAD_DOUBLE, f.build.vmReg(1));
    IrOp a = f.load(IrCmd::LOAD_DOUBLE, 1), b = f.load(IrCmd::LOAD_DOUBLE, 1);
    ConstPropState& state = f.finish();

    EXPECT_FALSE(state.substituteOrRecordVmRegLoad(f.at(unused)));
    EXPECT_FALSE(state.substituteOrRecordVmRegLoad(f.at(a)));
    EXPECT_TRUE(state.substituteOrRecordVmRegLoad(f.at(b)));
    EXPECT_TRUE(f.substitutedBy(b, a));
}

// No instruction in the block captures R1, so the test sets the bit by hand after finish() and
// before the first query. With it set, a and b do not merge, the value forwarded from the store
// does not reach c, and no load of R1 can be looked up by tag.
TEST(ConstPropState, CapturedRegisterLoadsAreLeftAlone)
{
    StateFixture f;
    IrOp a = f.load(IrCmd::LOAD_DOUBLE, 1), b = f.load(IrCmd::LOAD_DOUBLE, 1);
    IrOp value = f.load(IrCmd::LOAD_DOUBLE, 2);
    IrOp store = f.build.inst(IrCmd::STORE_DOUBLE, f.build.vmReg(1), value);
    IrOp c = f.load(IrCmd::LOAD_DOUBLE, 1);
    ConstPropState& state = f.finish();
    // A closure may write it at any call.
    f.function.cfg.captured.regs.set(1);

    EXPECT_FALSE(state.substituteOrRecordVmRegLoad(f.at(a)));
    EXPECT_FALSE(state.substituteOrRecordVmRegLoad(f.at(b)));
    state.forwardVmRegStoreToLoad(f.at(store), IrCmd::LOAD_DOUBLE);
    EXPECT_FALSE(state.substituteOrRecordVmRegLoad(f.at(c)));
    EXPECT_FALSE(state.getPreviousVersionedLoadForTag(LUA_TNUMBER, f.build.vmReg(1)));
}

// The store copies the double loaded from R2 into R1. Forwarding enters that value under the
// current version of R1 as if a LOAD_DOUBLE had read it, so a is replaced by value although no
// load of R1 came before it.
TEST(ConstPropState, StoredValueAnswersTheNextLoad)
{
    StateFixture f;
    IrOp value = f.load(IrCmd::LOAD_DOUBLE, 2);
    IrOp store = f.build.inst(IrCmd::STORE_DOUBLE, f.build.vmReg(1), value);
    IrOp constantStore = f.build.inst(IrCmd::STORE_DOUBLE, f.build.vmReg(3), f.build.constDouble(1.0));
    IrOp a = f.load(IrCmd::LOAD_DOUBLE, 1), b = f.load(IrCmd::LOAD_DOUBLE, 3);
    ConstPropState& state = f.finish();

    // Forgetting has to come before forwarding: the store begins a new version of R1, and
    // forgetting afterwards would begin yet another one and lose the value just entered.
    state.forgetRegister(1);
    state.forwardVmRegStoreToLoad(f.at(store), IrCmd::LOAD_DOUBLE);
    EXPECT_TRUE(state.substituteOrRecordVmRegLoad(f.at(a)));
    EXPECT_TRUE(f.substitutedBy(a, value));

    // A constant is a register value, not an instruction that can stand in for a load.
    state.forgetRegister(3);
    state.forwardVmRegStoreToLoad(f.at(constantStore), IrCmd::LOAD_DOUBLE);
    EXPECT_FALSE(state.substituteOrRecordVmRegLoad(f.at(b)));
}

// Loads of a register that nothing but the load itself has touched: any later invalidation
// that reaches the register must part them.
struct InvalidationCase
{
    // Also used as the test's name, so it must be unique in its table and made of characters
    // GoogleTest accepts there, which rules out spaces and dashes.
    const char* name;
    std::function<void(ConstPropState&)> operation;
    // True when the second load of R5 may still be replaced by the first after the operation has
    // run.
    bool loadsMerge;
};

// GoogleTest finds this overload through the argument's namespace; without it a failing case would
// be printed as the bytes of the struct.
void PrintTo(const InvalidationCase& c, std::ostream* os)
{
    *os << c.name;
}

// The loads under test read R5. A count of -1 leaves the range open at the top, so (0, -1) reaches
// R5, (5, 1) is R5 alone and (0, 5) ends at R4. A builtin with results at R2 parts the loads even
// though it names one result, because registers are forgotten from the first result upwards and
// not just for the count. VBF_TABLE_INSERT forgets no register, so its loads still merge.
const InvalidationCase kRegisterInvalidations[] = {
    {"RangeUpToTop", [](ConstPropState& s) { s.invalidateRegisterRange(0, -1); }, false},
    {"RangeOfThatRegister", [](ConstPropState& s) { s.invalidateRegisterRange(5, 1); }, false},
    {"RangeBelow", [](ConstPropState& s) { s.invalidateRegisterRange(0, 5); }, true},
    {"BuiltinResultsBelow", [](ConstPropState& s) { handleBuiltinEffects(s, VBF_RAWSET, 2, 1); }, false},
    {"TableInsert", [](ConstPropState& s) { handleBuiltinEffects(s, VBF_TABLE_INSERT, 2, 0); }, true},
    {"Heap", [](ConstPropState& s) { s.invalidateHeap(); }, true},
    {"ValuePropagation", [](ConstPropState& s) { s.invalidateValuePropagation(); }, false},
    {"Clear", [](ConstPropState& s) { s.clear(); }, false},
};

// Carries only the parameter; each test body builds its own IR, so no row sees the state another
// row left behind.
class ConstPropRegisterInvalidation : public ::testing::TestWithParam<InvalidationCase>
{
};

TEST_P(ConstPropRegisterInvalidation, PartsLoadsOfUntouchedRegister)
{
    const InvalidationCase& c = GetParam();
    StateFixture f;
    IrOp a = f.load(IrCmd::LOAD_POINTER, 5), b = f.load(IrCmd::LOAD_POINTER, 5);
    ConstPropState& state = f.finish();

    // The first load must be recorded before the operation runs, or the rows that expect no merge
    // would pass merely because there was nothing to merge with.
    EXPECT_FALSE(state.substituteOrRecordVmRegLoad(f.at(a)));
    c.operation(state);
    EXPECT_EQ(state.substituteOrRecordVmRegLoad(f.at(b)), c.loadsMerge);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ConstPropRegisterInvalidation, ::testing::ValuesIn(kRegisterInvalidations), [](const auto& info) { return std::string(info.param.name); });

TEST(ConstPropState, RegisterFactsReachLinkedInstructions)
{
    StateFixture f;
    IrOp a = f.load(IrCmd::LOAD_TVALUE, 1);
    ConstPropState& state = f.finish();
    IrOp r1 = f.build.vmReg(1);

    EXPECT_EQ(state.tryGetTag(a), kUnknownTag);
    // The link says that instruction a holds what R1 holds now, so a question about a is answered
    // from the facts of R1.
    state.createRegLink(a.index, r1);
    // updateTag adds knowledge about the contents R1 already has, so the link stays good and the
    // tag counts for a as well. saveTag below instead stands for a write, and a different tag
    // breaks the link.
    state.updateTag(r1, LUA_TNUMBER);
    EXPECT_EQ(state.tryGetTag(a), LUA_TNUMBER);
    ASSERT_NE(state.tryGetRegLink(a), nullptr);
    EXPECT_EQ(state.tryGetRegLink(a)->reg, 1);

    // Saving the same tag changes nothing; a new tag is new contents, which the link predates.
    state.saveTag(r1, LUA_TNUMBER);
    EXPECT_NE(state.tryGetRegLink(a), nullptr);
    state.saveTag(r1, LUA_TSTRING);
    EXPECT_EQ(state.tryGetRegLink(a), nullptr);
    EXPECT_EQ(state.tryGetTag(a), kUnknownTag);

    // Without a link, what is known of the whole value answers.
    state.tvalueTags[a.index] = LUA_TTABLE;
    EXPECT_EQ(state.tryGetTag(a), LUA_TTABLE);

    IrOp two = f.build.constDouble(2.0);
    state.saveValue(r1, two);
    EXPECT_EQ(state.tryGetValue(r1), two);
    // The link was dropped when the string tag was saved, so a value saved to R1 after that says
    // nothing about a.
    EXPECT_EQ(state.tryGetValue(a).kind, IrOpKind::None);

    EXPECT_EQ(state.tryGetTag(f.build.vmReg(9)), kUnknownTag);
    EXPECT_EQ(state.maxReg, 9) << "queries reach the register";
}

// Here the parts of a register are answered from an earlier LOAD_TVALUE of it. Facts about that
// load are kept under its instruction index in tvalueTags and tvalueValues, which is where the
// test plants them.
TEST(ConstPropState, WholeValueLoadAnswersPartLoads)
{
    StateFixture f;
    IrOp whole = f.load(IrCmd::LOAD_TVALUE, 1);
    IrOp tag = f.load(IrCmd::LOAD_TAG, 1);
    IrOp a = f.load(IrCmd::LOAD_DOUBLE, 1), b = f.load(IrCmd::LOAD_DOUBLE, 1);
    IrOp pointer = f.load(IrCmd::LOAD_POINTER, 1);
    IrOp c = f.load(IrCmd::LOAD_DOUBLE, 2);
    IrOp otherWhole = f.load(IrCmd::LOAD_TVALUE, 2);
    ConstPropState& state = f.finish();

    EXPECT_FALSE(state.substituteOrRecordVmRegLoad(f.at(whole)));
    // The whole load is known but its tag is not, so the tag load stays as it is. Once the tag is
    // planted the same instruction is asked again and becomes the constant.
    EXPECT_FALSE(state.substituteTagLoadWithTValueData(f.build, f.at(tag)));
    state.tvalueTags[whole.index] = LUA_TNUMBER;
    EXPECT_TRUE(state.substituteTagLoadWithTValueData(f.build, f.at(tag)));
    EXPECT_TRUE(f.substitutedBy(tag, f.build.constTag(LUA_TNUMBER)));

    // The first part load becomes the value part of the whole; equal kinds reuse it.
    EXPECT_FALSE(state.substituteOrRecordValueLoadWithTValueData(f.build, f.at(a)));
    EXPECT_TRUE(state.substituteOrRecordValueLoadWithTValueData(f.build, f.at(b)));
    EXPECT_TRUE(f.substitutedBy(b, a));
    // The value part now held for the whole is the double load a. A pointer load reads the same
    // register but another kind, so it must not be replaced by a.
    EXPECT_FALSE(state.substituteOrRecordValueLoadWithTValueData(f.build, f.at(pointer)));

    // A known constant value part answers a load of its kind.
    EXPECT_FALSE(state.substituteOrRecordVmRegLoad(f.at(otherWhole)));
    state.tvalueValues[otherWhole.index] = f.build.constDouble(0.5);
    EXPECT_TRUE(state.substituteOrRecordValueLoadWithTValueData(f.build, f.at(c)));
    // The comparison works because the builder gives the same operand when asked twice for an
    // equal constant.
    EXPECT_TRUE(f.substitutedBy(c, f.build.constDouble(0.5)));
}

// R2 receives a copy of the whole value loaded from R1, so a load from R2 may read R1 instead, as
// long as R1 has not changed since.
TEST(ConstPropState, CopiedValueLoadsFromItsOrigin)
{
    StateFixture f;
    IrOp whole = f.load(IrCmd::LOAD_TVALUE, 1);
    IrOp copy = f.build.inst(IrCmd::STORE_TVALUE, f.build.vmReg(2), whole);
    IrOp a = f.load(IrCmd::LOAD_DOUBLE, 2);
    ConstPropState& state = f.finish();

    EXPECT_FALSE(state.substituteOrRecordVmRegLoad(f.at(whole)));
    state.forgetRegister(2);
    state.forwardVmRegStoreToLoad(f.at(copy), IrCmd::LOAD_TVALUE);

    {
        // The inner scope ends this override before the flag is set again below.
        ScopedFlag<bool> origin(FFlag::VornCodegenLoadPropagateOrigin, false);
        EXPECT_FALSE(state.tryRedirectVmRegLoadToTValueOrigin(f.at(a)));
    }

    ScopedFlag<bool> origin(FFlag::VornCodegenLoadPropagateOrigin, true);
    // From here R1 may hold something other than what was copied, so turning the load towards it
    // would read the wrong value.
    state.forgetRegister(1);
    EXPECT_FALSE(state.tryRedirectVmRegLoadToTValueOrigin(f.at(a))) << "the origin has changed since the copy";

    // Forgetting R1 cannot be undone, so the good case needs a new function and a new state. It
    // repeats the same steps without that one; the flag is still on.
    StateFixture g;
    whole = g.load(IrCmd::LOAD_TVALUE, 1);
    copy = g.build.inst(IrCmd::STORE_TVALUE, g.build.vmReg(2), whole);
    a = g.load(IrCmd::LOAD_DOUBLE, 2);
    ConstPropState& fresh = g.finish();
    EXPECT_FALSE(fresh.substituteOrRecordVmRegLoad(g.at(whole)));
    fresh.forgetRegister(2);
    fresh.forwardVmRegStoreToLoad(g.at(copy), IrCmd::LOAD_TVALUE);
    EXPECT_TRUE(fresh.tryRedirectVmRegLoadToTValueOrigin(g.at(a)));
    // The redirect shows in the load's register operand, which goes from R2 to R1.
    EXPECT_EQ(g.at(a).ops[0], g.build.vmReg(1));
}

// Every fact the state holds, by name, in declaration order; the invalidations are checked
// by what they leave.
void fillEveryFact(ConstPropState& s, IrBuilder& b)
{
    // The entries are written straight into the fields, past the methods that would normally
    // record them. One entry each is enough, because remainingFacts only asks whether a container
    // is empty.
    s.regs[0].tag = LUA_TNUMBER; // R0 is captured
    s.regs[1].tag = LUA_TNUMBER;
    // Writing to regs directly does not raise maxReg, so it is set by hand to mark R1 as the
    // highest touched register.
    s.maxReg = 1;
    s.inSafeEnv = true;
    s.checkedGc = true;
    // Links and the numbering entry below name R1, yet the rows that forget R1 still list regLinks
    // and valueMap: forgetting a register does not sweep these maps.
    s.regLinks[0] = RegisterLink{1, 0};
    s.tvalueTags[0] = LUA_TNUMBER;
    s.tvalueValues[0] = b.constDouble(1.0);
    s.valueMap[IrInst{IrCmd::ADD_INT, {b.constInt(1), b.vmReg(1)}}] = 0;
    s.upvalueLoads[0] = 0;
    s.slotValues[0] = 0;
    s.arraySlotValues.push_back(ArrayValueEntry{});
    s.numToIndexCache.push_back(0);
    s.slotAddrCache.push_back(NumberedInstruction{});
    s.slotMatchCache.push_back(NodeSlotState{});
    s.arrAddrCache.push_back(0);
    s.arraySizeCheckCache.push_back(0);
    s.bufferLenCheckCache.push_back(0);
    s.userdataTagChecks.push_back(0);
    s.bufferAccesses.push_back(BufferLoadStoreInfo{});
    s.envLoadInst = 0;
    s.notReadonlyTables.insert(0);
    s.noMetatableTables.insert(0);
    // This fact alone tells invalidateTableArraySize from invalidateHeapTableData.
    s.tableArraySizes[0] = 4;
}

std::string remainingFacts(const ConstPropState& s)
{
    // The order here fixes the order of the names in every expected string. A fact added to the
    // state needs a line here and one in fillEveryFact, or no row would notice whether an
    // invalidation drops it.
    std::vector<std::pair<const char*, bool>> facts = {
        {"R0", s.regs[0].tag != kUnknownTag},
        {"R1", s.regs[1].tag != kUnknownTag},
        {"inSafeEnv", s.inSafeEnv},
        {"checkedGc", s.checkedGc},
        {"regLinks", !s.regLinks.empty()},
        {"tvalueTags", !s.tvalueTags.empty()},
        {"tvalueValues", !s.tvalueValues.empty()},
        {"valueMap", !s.valueMap.empty()},
        {"upvalueLoads", !s.upvalueLoads.empty()},
        {"slotValues", !s.slotValues.empty()},
        {"arraySlotValues", !s.arraySlotValues.empty()},
        {"numToIndexCache", !s.numToIndexCache.empty()},
        {"slotAddrCache", !s.slotAddrCache.empty()},
        {"slotMatchCache", !s.slotMatchCache.empty()},
        {"arrAddrCache", !s.arrAddrCache.empty()},
        {"arraySizeCheckCache", !s.arraySizeCheckCache.empty()},
        {"bufferLenCheckCache", !s.bufferLenCheckCache.empty()},
        {"userdataTagChecks", !s.userdataTagChecks.empty()},
        {"bufferAccesses", !s.bufferAccesses.empty()},
        {"envLoadInst", s.envLoadInst != kNoIndex},
        {"notReadonlyTables", !s.notReadonlyTables.empty()},
        {"noMetatableTables", !s.noMetatableTables.empty()},
        {"tableArraySizes", !s.tableArraySizes.empty()},
    };

    std::string text;
    for (auto [name, held] : facts)
        if (held)
            text += (text.empty() ? "" : " ") + std::string(name);
    return text;
}

struct ForgetCase
{
    const char* name;
    std::function<void(ConstPropState&)> operation;
    // The facts still held, in the order of remainingFacts with one space between them; the empty
    // string means that nothing is left.
    const char* remaining;
};

void PrintTo(const ForgetCase& c, std::ostream* os)
{
    *os << c.name;
}

// The three heap rows grow step by step. HeapTableData drops the slot and array values, both slot
// caches, the array address cache and the array size checks; TableArraySize also drops
// tableArraySizes; Heap further drops bufferAccesses and the read-only and metatable facts. The
// row for table insert expects exactly what Heap leaves. In the Setmetatable row R1 goes as well
// as R0, although one result at R0 is named, since forgetting runs upwards from the first result.
const ForgetCase kForgetCases[] = {
    {"ValuePropagation", [](ConstPropState& s) { s.invalidateValuePropagation(); },
        "R0 R1 inSafeEnv checkedGc regLinks tvalueTags slotAddrCache slotMatchCache arrAddrCache arraySizeCheckCache "
        "bufferLenCheckCache userdataTagChecks notReadonlyTables noMetatableTables tableArraySizes"},
    {"HeapTableData", [](ConstPropState& s) { s.invalidateHeapTableData(); },
        "R0 R1 inSafeEnv checkedGc regLinks tvalueTags tvalueValues valueMap upvalueLoads numToIndexCache bufferLenCheckCache "
        "userdataTagChecks bufferAccesses envLoadInst notReadonlyTables noMetatableTables tableArraySizes"},
    {"TableArraySize", [](ConstPropState& s) { s.invalidateTableArraySize(); },
        "R0 R1 inSafeEnv checkedGc regLinks tvalueTags tvalueValues valueMap upvalueLoads numToIndexCache bufferLenCheckCache "
        "userdataTagChecks bufferAccesses envLoadInst notReadonlyTables noMetatableTables"},
    {"Heap", [](ConstPropState& s) { s.invalidateHeap(); },
        "R0 R1 inSafeEnv checkedGc regLinks tvalueTags tvalueValues valueMap upvalueLoads numToIndexCache bufferLenCheckCache "
        "userdataTagChecks envLoadInst"},
    {"BufferCaches", [](ConstPropState& s) { s.invalidateBufferCaches(); },
        "R0 R1 inSafeEnv checkedGc regLinks tvalueTags tvalueValues valueMap upvalueLoads slotValues arraySlotValues numToIndexCache "
        "slotAddrCache slotMatchCache arrAddrCache arraySizeCheckCache userdataTagChecks envLoadInst notReadonlyTables "
        "noMetatableTables tableArraySizes"},
    // A call may write what closures captured, and may change the environment.
    {"UserCall", [](ConstPropState& s) { s.invalidateUserCall(); }, "R1 checkedGc regLinks tvalueTags bufferLenCheckCache userdataTagChecks"},
    {"Clear", [](ConstPropState& s) { s.clear(); }, ""},
    {"TableInsertKeepsRegisters", [](ConstPropState& s) { handleBuiltinEffects(s, VBF_TABLE_INSERT, 0, 0); },
        "R0 R1 inSafeEnv checkedGc regLinks tvalueTags tvalueValues valueMap upvalueLoads numToIndexCache bufferLenCheckCache "
        "userdataTagChecks envLoadInst"},
    {"RawsetForgetsResults", [](ConstPropState& s) { handleBuiltinEffects(s, VBF_RAWSET, 1, 1); },
        "R0 inSafeEnv checkedGc regLinks tvalueTags tvalueValues valueMap upvalueLoads numToIndexCache bufferLenCheckCache "
        "userdataTagChecks envLoadInst"},
    {"SetmetatableForgetsResults", [](ConstPropState& s) { handleBuiltinEffects(s, VBF_SETMETATABLE, 0, 1); },
        "inSafeEnv checkedGc regLinks tvalueTags tvalueValues valueMap upvalueLoads numToIndexCache bufferLenCheckCache "
        "userdataTagChecks envLoadInst"},
    {"BufferWriteForgetsBufferFacts", [](ConstPropState& s) { handleBuiltinEffects(s, VBF_BUFFER_WRITEF64, 1, 0); },
        "R0 inSafeEnv checkedGc regLinks tvalueTags tvalueValues valueMap upvalueLoads slotValues arraySlotValues numToIndexCache "
        "slotAddrCache slotMatchCache arrAddrCache arraySizeCheckCache userdataTagChecks envLoadInst notReadonlyTables "
        "noMetatableTables tableArraySizes"},
    {"PureBuiltinForgetsResults", [](ConstPropState& s) { handleBuiltinEffects(s, VBF_MATH_ABS, 1, 1); },
        "R0 inSafeEnv checkedGc regLinks tvalueTags tvalueValues valueMap upvalueLoads slotValues arraySlotValues numToIndexCache "
        "slotAddrCache slotMatchCache arrAddrCache arraySizeCheckCache bufferLenCheckCache userdataTagChecks bufferAccesses "
        "envLoadInst notReadonlyTables noMetatableTables tableArraySizes"},
};

class ConstPropForget : public ::testing::TestWithParam<ForgetCase>
{
};

TEST_P(ConstPropForget, LeavesOnlyWhatItDoesNotName)
{
    const ForgetCase& c = GetParam();
    StateFixture f;
    ConstPropState& state = f.finish();
    // Set before the operation runs. Only R0 is captured, which is why the UserCall row loses R0
    // and keeps R1.
    f.function.cfg.captured.regs.set(0);
    fillEveryFact(state, f.build);

    c.operation(state);
    EXPECT_EQ(remainingFacts(state), c.remaining);
}

INSTANTIATE_TEST_SUITE_P(Cases, ConstPropForget, ::testing::ValuesIn(kForgetCases), [](const auto& info) { return std::string(info.param.name); });

TEST(ConstPropState, RegisterRangeStopsAtHighestTouched)
{
    struct Range
    {
        int first, count;
        const char* forgotten;
    };
    // R0 to R5 hold a boolean tag. From R2 with count -1 everything up to R5 is forgotten; with
    // count 2 it is R2 and R3; from R4 with count 10 it is R4 and R5, the last two touched. A
    // count of 0 or -2 forgets nothing, so -1 must not be read as just another negative number.
    for (Range range : {Range{2, -1, "2345"}, Range{2, 2, "23"}, Range{4, 10, "45"}, Range{2, 0, ""}, Range{2, -2, ""}})
    {
        SCOPED_TRACE(std::to_string(range.first) + ", " + std::to_string(range.count));
        StateFixture f;
        ConstPropState& state = f.finish();
        for (uint8_t reg = 0; reg <= 5; ++reg)
            state.updateTag(f.build.vmReg(reg), LUA_TBOOLEAN);

        state.invalidateRegisterRange(range.first, range.count);

        std::string forgotten;
        // Registers above R5 never held the tag and would look forgotten, so they are left out of
        // the text.
        for (int reg = 0; reg < 256; ++reg)
            if (state.regs[reg].tag != LUA_TBOOLEAN && reg <= 5)
                forgotten += std::to_string(reg);
        EXPECT_EQ(forgotten, range.forgotten);
        // Forgetting does not lower maxReg, and a range that runs past R5 does not raise it.
        EXPECT_EQ(state.maxReg, 5);
    }
}

// The key padded carries an explicit empty third operand and must equal shorter. The key longer
// has a real third operand whose index is 0, so it has to be told from an empty one by its kind.
TEST(ConstPropState, NumberingKeysIgnoreTrailingEmptyOperands)
{
    IrOp a(IrOpKind::Inst, 3), b(IrOpKind::Constant, 1);
    IrInst shorter{IrCmd::ADD_INT, {a, b}};
    IrInst padded{IrCmd::ADD_INT, {a, b, IrOp()}};
    IrInst longer{IrCmd::ADD_INT, {a, b, IrOp(IrOpKind::Constant, 0)}};
    IrInst otherCmd{IrCmd::SUB_INT, {a, b}};

    EXPECT_TRUE(IrInstEq()(shorter, padded));
    // Equal keys must also hash alike, or a lookup in valueMap could miss an entry that IrInstEq
    // would accept.
    EXPECT_EQ(IrInstHash()(shorter), IrInstHash()(padded));
    EXPECT_FALSE(IrInstEq()(shorter, longer));
    EXPECT_FALSE(IrInstEq()(padded, longer));
    EXPECT_FALSE(IrInstEq()(shorter, otherCmd));
    EXPECT_NE(IrInstHash()(shorter), IrInstHash()(otherCmd));
}

} // namespace
} // namespace CodeGen
} // namespace Vorn
