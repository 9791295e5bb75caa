// Loads and stores through the pass: each case builds one block and compares it, as listing
// text, with what the pass leaves of it. Besides the table: the live-range count that limits
// slot address reuse against a brute-force count.
#include "ConstPropFixture.h"

#include "lua.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace Vorn
{
namespace CodeGen
{
namespace
{

// Checks which loads and stores the pass may remove or answer from values it already knows, and
// which it must leave because memory could have changed. Table cases build one block through
// runCase and compare what firstBlockBody prints, with pairs that place a permitted rewrite next
// to a similar one that must not happen. The remaining tests deal with the limit on how many slot
// addresses may be live at once: one counts how many repeated lookups are reused, and the other
// compares getMaxInternalOverlap with a slow count over random live ranges.
struct MemoryCase
{
    const char* name;
    CaseBody body;
    const char* expected; // bb_0's instructions after the pass, "; " between them
};

IrOp tnumber(IrBuilder& b)
{
    return b.constTag(LUA_TNUMBER);
}

// Buffer reads and writes take this as their last operand, to tell what kind of object the pointer
// leads to. The case with new userdata passes LUA_TUSERDATA instead.
IrOp tbuffer(IrBuilder& b)
{
    return b.constTag(LUA_TBUFFER);
}

// Most cases end by storing the loaded values to other registers. That keeps the values in use and
// shows in the text which instruction or constant each load was replaced by.
const MemoryCase kMemoryCases[] = {
    {"RepeatedConstantStoreIsKilled",
        [](IrBuilder& b, IrOp) {
            b.inst(IrCmd::STORE_DOUBLE, b.vmReg(1), b.constDouble(1.0));
            // R1 already holds 1, so this store changes nothing and goes away. The load after it
            // becomes the constant, so no load is left.
            b.inst(IrCmd::STORE_DOUBLE, b.vmReg(1), b.constDouble(1.0));
            b.inst(IrCmd::STORE_DOUBLE, b.vmReg(2), b.inst(IrCmd::LOAD_DOUBLE, b.vmReg(1)));
        },
        "STORE_DOUBLE R1, 1; STORE_DOUBLE R2, 1"},
    {"LoadsOfOneVersionMerge",
        [](IrBuilder& b, IrOp) {
            // The stores go to R2 and R3, so R1 is unchanged between its two loads and the second
            // one can reuse %0.
            b.inst(IrCmd::STORE_DOUBLE, b.vmReg(2), b.inst(IrCmd::LOAD_DOUBLE, b.vmReg(1)));
            b.inst(IrCmd::STORE_DOUBLE, b.vmReg(3), b.inst(IrCmd::LOAD_DOUBLE, b.vmReg(1)));
        },
        "%0 = LOAD_DOUBLE R1; STORE_DOUBLE R2, %0; STORE_DOUBLE R3, %0"},
    {"StoreBetweenLoadsGivesTheStoredValue",
        [](IrBuilder& b, IrOp) {
            IrOp x = b.inst(IrCmd::LOAD_DOUBLE, b.vmReg(1));
            // After this store R1 holds the sum %1, so both later loads must give %1. Answering
            // from the first load would bring back the old %0.
            b.inst(IrCmd::STORE_DOUBLE, b.vmReg(1), b.inst(IrCmd::ADD_NUM, x, x));
            b.inst(IrCmd::STORE_DOUBLE, b.vmReg(3), b.inst(IrCmd::LOAD_DOUBLE, b.vmReg(1)));
            b.inst(IrCmd::STORE_DOUBLE, b.vmReg(4), b.inst(IrCmd::LOAD_DOUBLE, b.vmReg(1)));
        },
        "%0 = LOAD_DOUBLE R1; %1 = ADD_NUM %0, %0; STORE_DOUBLE R1, %1; STORE_DOUBLE R3, %1; STORE_DOUBLE R4, %1"},
    {"UnknownStoreBetweenLoadsKeepsBoth",
        [](IrBuilder& b, IrOp) {
            b.inst(IrCmd::STORE_TVALUE, b.vmReg(2), b.inst(IrCmd::LOAD_TVALUE, b.vmReg(1)));
            // What R5 holds is unknown, but the instruction that loaded it is not: the last load
            // of R1 becomes %2. The first load %0 stays because R2 still needs the earlier
            // content.
            b.inst(IrCmd::STORE_TVALUE, b.vmReg(1), b.inst(IrCmd::LOAD_TVALUE, b.vmReg(5)));
            b.inst(IrCmd::STORE_TVALUE, b.vmReg(3), b.inst(IrCmd::LOAD_TVALUE, b.vmReg(1)));
        },
        "%0 = LOAD_TVALUE R1; STORE_TVALUE R2, %0; %2 = LOAD_TVALUE R5; STORE_TVALUE R1, %2; STORE_TVALUE R3, %2"},
    {"StoreOfTheLoadedValueIsKilled",
        [](IrBuilder& b, IrOp) {
            IrOp x = b.inst(IrCmd::LOAD_INT, b.vmReg(1));
            // Writing back what was just read leaves R1 as it was, so the store is removed while
            // the load stays for R2.
            b.inst(IrCmd::STORE_INT, b.vmReg(1), x);
            b.inst(IrCmd::STORE_INT, b.vmReg(2), x);
        },
        "%0 = LOAD_INT R1; STORE_INT R2, %0"},
    {"CopyOfKnownNumberIsStoredSplit",
        [](IrBuilder& b, IrOp) {
            b.inst(IrCmd::STORE_TAG, b.vmReg(1), tnumber(b));
            IrOp d = b.inst(IrCmd::LOAD_DOUBLE, b.vmReg(1));
            b.inst(IrCmd::STORE_DOUBLE, b.vmReg(4), d);
            // Both halves of R1 are known here, the tag from the store and the number as %1. The
            // copy is therefore written as tag plus value, which avoids a whole value load and
            // lets the next load of R2 answer with %1.
            b.inst(IrCmd::STORE_TVALUE, b.vmReg(2), b.inst(IrCmd::LOAD_TVALUE, b.vmReg(1)));
            b.inst(IrCmd::STORE_DOUBLE, b.vmReg(3), b.inst(IrCmd::LOAD_DOUBLE, b.vmReg(2)));
        },
        "STORE_TAG R1, tnumber; %1 = LOAD_DOUBLE R1; STORE_DOUBLE R4, %1; STORE_SPLIT_TVALUE R2, tnumber, %1; STORE_DOUBLE R3, %1"},
    {"KnownTagIsAddedToTvalueLoad",
        [](IrBuilder& b, IrOp) {
            b.inst(IrCmd::STORE_TAG, b.vmReg(1), b.constTag(LUA_TTABLE));
            // Only the tag of R1 is known, so the load cannot be replaced. It gets the tag as an
            // extra operand, after an explicit offset of 0, so that users of the loaded value can
            // learn it.
            b.inst(IrCmd::STORE_TVALUE, b.vmReg(2), b.inst(IrCmd::LOAD_TVALUE, b.vmReg(1)));
        },
        "STORE_TAG R1, ttable; %1 = LOAD_TVALUE R1, 0i, ttable; STORE_TVALUE R2, %1"},
    {"TagStoreKeepsLoadedValue",
        [](IrBuilder& b, IrOp) {
            IrOp d = b.inst(IrCmd::LOAD_DOUBLE, b.vmReg(1));
            b.inst(IrCmd::STORE_DOUBLE, b.vmReg(2), d);
            // A tag store leaves the value part of R1 alone, so the double loaded earlier still
            // answers the later load. The second, equal tag store is redundant, and the tag load
            // becomes tnumber.
            b.inst(IrCmd::STORE_TAG, b.vmReg(1), tnumber(b));
            b.inst(IrCmd::STORE_TAG, b.vmReg(1), tnumber(b));
            b.inst(IrCmd::STORE_DOUBLE, b.vmReg(3), b.inst(IrCmd::LOAD_DOUBLE, b.vmReg(1)));
            b.inst(IrCmd::STORE_TAG, b.vmReg(4), b.inst(IrCmd::LOAD_TAG, b.vmReg(1)));
        },
        "%0 = LOAD_DOUBLE R1; STORE_DOUBLE R2, %0; STORE_TAG R1, tnumber; STORE_DOUBLE R3, %0; STORE_TAG R4, tnumber"},
    {"TruncationBeforeIntStoreIsDropped",
        [](IrBuilder& b, IrOp) {
            IrOp x = b.inst(IrCmd::NUM_TO_UINT, b.inst(IrCmd::LOAD_DOUBLE, b.vmReg(1)));
            // An int store writes just the low 32 bits, so clearing the bits above them first
            // makes no difference to what lands in R2.
            b.inst(IrCmd::STORE_INT, b.vmReg(2), b.inst(IrCmd::TRUNCATE_UINT, x));
        },
        "%0 = LOAD_DOUBLE R1; %1 = NUM_TO_UINT %0; STORE_INT R2, %1"},
    {"VectorComponentOfAFloatConversion",
        [](IrBuilder& b, IrOp) {
            IrOp x = b.inst(IrCmd::LOAD_DOUBLE, b.vmReg(1));
            IrOp y = b.inst(IrCmd::NUM_TO_FLOAT, x);
            b.inst(IrCmd::STORE_VECTOR, b.vmReg(3), y, y, b.constDouble(0.1));
            // Byte offset 4 is the second component and offset 8 the third. The second is already
            // a float in %1 and is used directly, though its conversion to a number stays. The
            // third was given as the double 0.1 but is stored as a float, so it has to fold to
            // 0.10000000149011612 and not to 0.1.
            b.inst(IrCmd::STORE_DOUBLE, b.vmReg(4), b.inst(IrCmd::FLOAT_TO_NUM, b.inst(IrCmd::LOAD_FLOAT, b.vmReg(3), b.constInt(4))));
            b.inst(IrCmd::STORE_DOUBLE, b.vmReg(5), b.inst(IrCmd::FLOAT_TO_NUM, b.inst(IrCmd::LOAD_FLOAT, b.vmReg(3), b.constInt(8))));
        },
        "%0 = LOAD_DOUBLE R1; %1 = NUM_TO_FLOAT %0; STORE_VECTOR R3, %1, %1, 0.10000000000000001; %4 = FLOAT_TO_NUM %1; STORE_DOUBLE R4, %4; "
        "STORE_DOUBLE R5, 0.10000000149011612"},
    // A double is not the float the component holds.
    {"VectorComponentOfADoubleIsLoaded",
        [](IrBuilder& b, IrOp) {
            IrOp x = b.inst(IrCmd::LOAD_DOUBLE, b.vmReg(1));
            IrOp y = b.inst(IrCmd::ADD_NUM, x, x);
            b.inst(IrCmd::STORE_VECTOR, b.vmReg(3), y, y, y);
            // Reusing %1 would keep digits the stored component has lost: a sum of 0.1 reads back
            // as 0.10000000149011612. The load from R3 therefore stays, unlike in the case above,
            // where the source was already a float.
            b.inst(IrCmd::STORE_DOUBLE, b.vmReg(4), b.inst(IrCmd::FLOAT_TO_NUM, b.inst(IrCmd::LOAD_FLOAT, b.vmReg(3), b.constInt(4))));
        },
        "%0 = LOAD_DOUBLE R1; %1 = ADD_NUM %0, %0; STORE_VECTOR R3, %1, %1, %1; %3 = LOAD_FLOAT R3, 4i; %4 = FLOAT_TO_NUM %3; "
        "STORE_DOUBLE R4, %4"},
    {"VectorComponentOfALoadedValue",
        [](IrBuilder& b, IrOp) {
            b.inst(IrCmd::STORE_TVALUE, b.vmReg(4), b.inst(IrCmd::LOAD_TVALUE, b.vmReg(3)));
            // R3 was loaded whole as %0, so the component can be taken from that value without
            // touching memory. Byte offset 8 divided by 4 bytes per float gives component 2.
            b.inst(IrCmd::STORE_DOUBLE, b.vmReg(5), b.inst(IrCmd::FLOAT_TO_NUM, b.inst(IrCmd::LOAD_FLOAT, b.vmReg(3), b.constInt(8))));
        },
        "%0 = LOAD_TVALUE R3; STORE_TVALUE R4, %0; %2 = EXTRACT_VEC %0, 2i; %3 = FLOAT_TO_NUM %2; STORE_DOUBLE R5, %3"},
    {"ArraySlotAnswersFromItsStore",
        [](IrBuilder& b, IrOp) {
            IrOp table = b.inst(IrCmd::LOAD_POINTER, b.vmReg(0));
            IrOp slot = b.inst(IrCmd::GET_ARR_ADDR, table, b.constInt(2));
            // The same table and index give the same address, so this lookup merges with the
            // first. Without that merge the load through it could not be matched with the store
            // just before, and R2 would not get %3 directly.
            IrOp again = b.inst(IrCmd::GET_ARR_ADDR, table, b.constInt(2));
            IrOp value = b.inst(IrCmd::LOAD_TVALUE, b.vmReg(1));
            b.inst(IrCmd::STORE_TVALUE, slot, value);
            b.inst(IrCmd::STORE_TVALUE, b.vmReg(2), b.inst(IrCmd::LOAD_TVALUE, again));
        },
        "%0 = LOAD_POINTER R0; %1 = GET_ARR_ADDR %0, 2i; %3 = LOAD_TVALUE R1; STORE_TVALUE %1, %3; STORE_TVALUE R2, %3"},
    // Another index may reach the same element.
    {"ArrayStoreAtUnknownIndexForgetsSlots",
        [](IrBuilder& b, IrOp) {
            IrOp table = b.inst(IrCmd::LOAD_POINTER, b.vmReg(0));
            IrOp slot = b.inst(IrCmd::GET_ARR_ADDR, table, b.constInt(2));
            IrOp other = b.inst(IrCmd::GET_ARR_ADDR, table, b.inst(IrCmd::LOAD_INT, b.vmReg(5)));
            b.inst(IrCmd::STORE_TVALUE, b.vmReg(2), b.inst(IrCmd::LOAD_TVALUE, slot));
            // If R5 holds 2 at run time, this store writes the very element that was read before.
            // The value %4 may then be out of date, so the element is loaded again as %8; the
            // address %1 itself is still good.
            b.inst(IrCmd::STORE_TVALUE, other, b.inst(IrCmd::LOAD_TVALUE, b.vmReg(1)));
            b.inst(IrCmd::STORE_TVALUE, b.vmReg(3), b.inst(IrCmd::LOAD_TVALUE, slot));
        },
        "%0 = LOAD_POINTER R0; %1 = GET_ARR_ADDR %0, 2i; %2 = LOAD_INT R5; %3 = GET_ARR_ADDR %0, %2; %4 = LOAD_TVALUE %1; "
        "STORE_TVALUE R2, %4; %6 = LOAD_TVALUE R1; STORE_TVALUE %3, %6; %8 = LOAD_TVALUE %1; STORE_TVALUE R3, %8"},
    {"UpvalueAnswersFromItsStore",
        [](IrBuilder& b, IrOp) {
            IrOp value = b.inst(IrCmd::LOAD_TVALUE, b.vmReg(1));
            // Nothing runs between the write and the read of the upvalue, so the read becomes the
            // value just written.
            b.inst(IrCmd::SET_UPVALUE, b.vmUpvalue(0), value, b.undef());
            b.inst(IrCmd::STORE_TVALUE, b.vmReg(2), b.inst(IrCmd::GET_UPVALUE, b.vmUpvalue(0)));
        },
        "%0 = LOAD_TVALUE R1; SET_UPVALUE U0, %0, undef; STORE_TVALUE R2, %0"},
    {"BufferReadOfAnInstructionWrite",
        [](IrBuilder& b, IrOp) {
            IrOp buffer = b.inst(IrCmd::LOAD_POINTER, b.vmReg(0));
            IrOp x = b.inst(IrCmd::LOAD_INT, b.vmReg(1));
            // The written byte is the low 8 bits of %1. Reading it unsigned gives %1 & 255, so -1
            // reads back as 255, and the sign extension serves the write alone. The 16 bit read
            // also needs byte 5, which this write does not cover, so it remains a real read.
            b.inst(IrCmd::BUFFER_WRITEI8, buffer, b.constInt(4), b.inst(IrCmd::SEXTI8_INT, x), tbuffer(b));
            b.inst(IrCmd::STORE_INT, b.vmReg(2), b.inst(IrCmd::BUFFER_READU8, buffer, b.constInt(4), tbuffer(b)));
            b.inst(IrCmd::STORE_INT, b.vmReg(3), b.inst(IrCmd::BUFFER_READI16, buffer, b.constInt(4), tbuffer(b)));
        },
        "%0 = LOAD_POINTER R0; %1 = LOAD_INT R1; %2 = SEXTI8_INT %1; BUFFER_WRITEI8 %0, 4i, %2, tbuffer; %4 = BITAND_UINT %1, 255i; "
        "STORE_INT R2, %4; %6 = BUFFER_READI16 %0, 4i, tbuffer; STORE_INT R3, %6"},
    {"BufferWriteBetweenReadsOfOverlappingBytes",
        [](IrBuilder& b, IrOp) {
            IrOp buffer = b.inst(IrCmd::LOAD_POINTER, b.vmReg(0));
            b.inst(IrCmd::STORE_INT, b.vmReg(2), b.inst(IrCmd::BUFFER_READI32, buffer, b.constInt(0), tbuffer(b)));
            // The 4 byte read covers bytes 0 to 3 and this write changes byte 3, so the earlier
            // result cannot be used again although the offsets differ.
            b.inst(IrCmd::BUFFER_WRITEI8, buffer, b.constInt(3), b.constInt(1), tbuffer(b));
            b.inst(IrCmd::STORE_INT, b.vmReg(3), b.inst(IrCmd::BUFFER_READI32, buffer, b.constInt(0), tbuffer(b)));
        },
        "%0 = LOAD_POINTER R0; %1 = BUFFER_READI32 %0, 0i, tbuffer; STORE_INT R2, %1; BUFFER_WRITEI8 %0, 3i, 1i, tbuffer; "
        "%4 = BUFFER_READI32 %0, 0i, tbuffer; STORE_INT R3, %4"},
    {"WritesToTwoNewObjectsDoNotAlias",
        [](IrBuilder& b, IrOp) {
            // Two separate allocations cannot be the same object, so the write to the second
            // leaves what is known of the first. Both reads become the constants 1 and 2.
            IrOp first = b.inst(IrCmd::NEW_USERDATA, b.constInt(8), b.constInt(1));
            IrOp second = b.inst(IrCmd::NEW_USERDATA, b.constInt(8), b.constInt(1));
            IrOp tuserdata = b.constTag(LUA_TUSERDATA);
            b.inst(IrCmd::BUFFER_WRITEI32, first, b.constInt(0), b.constInt(1), tuserdata);
            b.inst(IrCmd::BUFFER_WRITEI32, second, b.constInt(0), b.constInt(2), tuserdata);
            b.inst(IrCmd::STORE_INT, b.vmReg(2), b.inst(IrCmd::BUFFER_READI32, first, b.constInt(0), tuserdata));
            b.inst(IrCmd::STORE_INT, b.vmReg(3), b.inst(IrCmd::BUFFER_READI32, second, b.constInt(0), tuserdata));
        },
        "%0 = NEW_USERDATA 8i, 1i; %1 = NEW_USERDATA 8i, 1i; BUFFER_WRITEI32 %0, 0i, 1i, tuserdata; BUFFER_WRITEI32 %1, 0i, 2i, tuserdata; "
        "STORE_INT R2, 1i; STORE_INT R3, 2i"},
    {"WritesToObjectsThatMayBeOneDoAlias",
        [](IrBuilder& b, IrOp) {
            IrOp first = b.inst(IrCmd::LOAD_POINTER, b.vmReg(0));
            IrOp second = b.inst(IrCmd::LOAD_POINTER, b.vmReg(1));
            b.inst(IrCmd::BUFFER_WRITEI32, first, b.constInt(0), b.constInt(1), tbuffer(b));
            // R0 and R1 may hold the same buffer, in which case the 1 has just been overwritten
            // with 2. The read through %0 has to stay, while the read through %1 follows the
            // latest write and becomes 2.
            b.inst(IrCmd::BUFFER_WRITEI32, second, b.constInt(0), b.constInt(2), tbuffer(b));
            b.inst(IrCmd::STORE_INT, b.vmReg(2), b.inst(IrCmd::BUFFER_READI32, first, b.constInt(0), tbuffer(b)));
            b.inst(IrCmd::STORE_INT, b.vmReg(3), b.inst(IrCmd::BUFFER_READI32, second, b.constInt(0), tbuffer(b)));
        },
        "%0 = LOAD_POINTER R0; %1 = LOAD_POINTER R1; BUFFER_WRITEI32 %0, 0i, 1i, tbuffer; BUFFER_WRITEI32 %1, 0i, 2i, tbuffer; "
        "%4 = BUFFER_READI32 %0, 0i, tbuffer; STORE_INT R2, %4; STORE_INT R3, 2i"},
};

void PrintTo(const MemoryCase& c, std::ostream* os)
{
    *os << c.name;
}

class ConstPropMemory : public ::testing::TestWithParam<MemoryCase>
{
};

TEST_P(ConstPropMemory, RewritesAsListed)
{
    ConstPropFixture f;
    // The fixture is new for each case, so block and instruction numbers start from 0 as the
    // expected texts assume.
    runCase(f, GetParam().body);
    EXPECT_EQ(firstBlockBody(f.function), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, ConstPropMemory, ::testing::ValuesIn(kMemoryCases), [](const auto& info) { return std::string(info.param.name); });

// Slot addresses of `keys` different keys, then each looked up again in order; returns how many
// of the second lookups reused the first address.
size_t reusedSlotAddresses(int keys)
{
    std::vector<IrOp> again;
    ConstPropFixture g;
    IrBuilder& c = g.build;
    IrOp entry = c.block(IrBlockKind::Internal), exit = c.block(IrBlockKind::Internal);
    c.beginBlock(entry);
    IrOp table = c.inst(IrCmd::LOAD_POINTER, c.vmReg(0));
    for (int pass = 0; pass < 2; ++pass)
    {
        for (int key = 0; key < keys; ++key)
        {
            // Keys differ within a round, so an address can be reused only from the first round.
            // Reusing it stretches its live range from there to the second lookup, across the
            // lookups in between, and that is what the limit counts.
            IrOp slot = c.inst(IrCmd::GET_SLOT_NODE_ADDR, table, c.constUint(key), c.vmConst(key));
            // The check gives each address a use, which sets where its live range ends and keeps
            // the lookup from being dead code.
            c.inst(IrCmd::CHECK_NODE_VALUE, slot, exit);
            if (pass == 1)
                again.push_back(slot);
        }
    }
    c.inst(IrCmd::RETURN, c.vmReg(0), c.constInt(0));
    c.beginBlock(exit);
    c.inst(IrCmd::RETURN, c.vmReg(0), c.constInt(0));
    g.runPass();

    // A reused lookup no longer has its own command, because the pass replaced it with the earlier
    // address. The operands collected while building still name the same instructions after the
    // pass.
    return size_t(std::count_if(again.begin(), again.end(), [&](IrOp slot) { return g.function.instOp(slot).cmd != IrCmd::GET_SLOT_NODE_ADDR; }));
}

TEST(ConstPropSlotAddresses, ReuseStopsWhenTooManyWouldBeLive)
{
    EXPECT_EQ(reusedSlotAddresses(8), 8u) << "eight live addresses are within the limit";
    // Passing the limit does not give up reuse altogether: of ten second lookups, eight still take
    // the earlier address and two compute their own.
    EXPECT_EQ(reusedSlotAddresses(10), 8u) << "the ninth and tenth would make more than eight live at once";
}

// Entry l counts with the earlier entries still live at its start; after that, half-open
// ranges [startPos, finishPos) of the later entries live at each later start.
uint32_t bruteForceOverlap(const std::vector<NumberedInstruction>& cache, size_t l)
{
    // Entry l itself is the 1. Earlier entries count when they finish at or after its start, so
    // one that ends exactly there is still live, and this base is not lowered at later positions.
    uint32_t base = 1;
    for (size_t i = 0; i < l; ++i)
        base += cache[i].finishPos >= cache[l].startPos;

    uint32_t most = base;
    // The number of live ranges can rise only where one starts, so looking at the later starts
    // finds the peak. With ranges (0,5), (2,4), (2,2), (3,6) and l = 0, the base is 1, start 2
    // gives 2 because (2,2) is empty, and start 3 gives 3. When l is the last entry, the loop does
    // not run and the base is the answer.
    for (size_t a = l + 1; a < cache.size(); ++a)
    {
        uint32_t live = base;
        for (size_t i = l + 1; i < cache.size(); ++i)
            live += cache[i].startPos <= cache[a].startPos && cache[a].startPos < cache[i].finishPos;
        most = std::max(most, live);
    }
    return most;
}

TEST(ConstPropSlotAddresses, OverlapMatchesBruteForceCount)
{
    std::mt19937 random(58);
    // All calls share this vector and the test does not clear it, so the result must not depend on
    // what an earlier call left inside.
    std::vector<uint32_t> scratch;
    for (int round = 0; round < 2000; ++round)
    {
        // Sizes run from 1 to 12, so there is an entry to ask about in every round.
        std::vector<NumberedInstruction> cache(1 + random() % 12);
        uint32_t position = 0;
        for (NumberedInstruction& entry : cache)
        {
            // Starts never go down, and a step of 0 gives entries with equal starts.
            position += random() % 3;
            entry.startPos = position;
            // About half the entries finish where they start, and the rest last up to 9 positions
            // more. Empty ranges matter because they count as live when they come before entry l
            // with an equal start, but not among the later ones.
            entry.finishPos = position + (random() % 2 ? random() % 10 : 0);
        }

        // Each entry takes its turn as l, so the first and last positions are covered too, where
        // there are no earlier or no later ranges to count.
        for (size_t l = 0; l < cache.size(); ++l)
            ASSERT_EQ(getMaxInternalOverlap(scratch, cache, l), bruteForceOverlap(cache, l)) << "round " << round << ", entry " << l;
    }
}

} // namespace
} // namespace CodeGen
} // namespace Vorn
