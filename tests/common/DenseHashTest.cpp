/*
 * Pins down the behaviour of an open-addressing hash map and set: when slots are allocated, how
 * probing places keys, and what clearing, copying and moving leave behind. Custom hashes make slot
 * positions predictable, and a helper lists keys in iteration order so that the layout can be
 * compared. The first constructor argument is a reserved empty key that no test inserts, and the
 * optional second one is the initial slot count. Many key counts sit exactly at or just past three
 * quarters of the slots, where growth happens.
 */
#include "Vorn/DenseHash.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

using namespace Vorn;

namespace
{

// Places a key at its own value modulo the slot count when that slot is free: 17 goes to slot 1 of
// 16 but to slot 17 of 32.
struct IdentityHash
{
    size_t operator()(int key) const
    {
        return size_t(key);
    }
};

// Sends every key to slot 14 of a 16-slot table, so probing is visible.
struct CollidingHash
{
    size_t operator()(int) const
    {
        return 14;
    }
};

// Keeps the table's own order and does not sort, so callers with a known hash can check slot
// layout.
template<typename Map>
std::vector<int> keysInIterationOrder(const Map& map)
{
    std::vector<int> keys;
    for (const auto& [key, value] : map)
        keys.push_back(key);
    return keys;
}

} // namespace

TEST(DenseHashTest, FirstInsertionGivesSixteenSlots)
{
    DenseHashMap<int, int> map(-1);
    // No slots exist until the first insertion when no initial count is given.
    EXPECT_EQ(map.slotCount(), 0u);

    map[7] = 70;

    EXPECT_EQ(map.slotCount(), 16u);
    EXPECT_EQ(map.size(), 1u);
    ASSERT_NE(map.find(7), nullptr);
    EXPECT_EQ(*map.find(7), 70);
}

TEST(DenseHashTest, GrowsWhenThreeQuartersFullAndKeyIsNew)
{
    DenseHashMap<int, int> map(-1);
    for (int i = 0; i < 12; ++i)
        map[i] = i * 10;
    // Twelve keys are exactly three quarters of 16 slots, and the table has not grown yet; only a
    // thirteenth distinct key makes it double.
    ASSERT_EQ(map.slotCount(), 16u);

    // Updating a present key at the threshold never grows.
    map[5] = 555;
    EXPECT_EQ(map.slotCount(), 16u);
    EXPECT_EQ(map.size(), 12u);

    map[12] = 120;
    EXPECT_EQ(map.slotCount(), 32u);
    EXPECT_EQ(map.size(), 13u);

    for (int i = 0; i <= 12; ++i)
    {
        SCOPED_TRACE(i);
        ASSERT_TRUE(map.contains(i));
        EXPECT_EQ(*map.find(i), i == 5 ? 555 : i * 10);
    }
}

TEST(DenseHashTest, ReadingAKeyInsertsADefaultValue)
{
    DenseHashMap<const char*, int> map(nullptr);
    const char* key = "k";

    // The subscript operator inserts a missing key, so even this read raises the size to 1. Use
    // find or contains to look without inserting.
    EXPECT_EQ(map[key], 0);
    EXPECT_TRUE(map.contains(key));
    EXPECT_EQ(map.size(), 1u);
}

TEST(DenseHashTest, FindOnEmptyTableAndOfTheEmptyKey)
{
    DenseHashMap<int, int> map(0);
    // This lookup runs before any slot exists, so it must return null without probing.
    EXPECT_EQ(map.find(3), nullptr);
    EXPECT_FALSE(map.contains(3));

    map[3] = 1;
    // Free slots remain after the insertion, yet a lookup of the reserved key must not report one
    // of them as a match.
    EXPECT_EQ(map.find(0), nullptr);
    EXPECT_FALSE(map.contains(0));
    EXPECT_EQ(map.find(4), nullptr);

    const DenseHashMap<int, int>& constMap = map;
    ASSERT_NE(constMap.find(3), nullptr);
    EXPECT_EQ(*constMap.find(3), 1);
}

TEST(DenseHashTest, CollidingKeysFollowTriangularProbes)
{
    DenseHashMap<int, int, CollidingHash> map(-1);
    const int keys[] = {100, 101, 102, 103, 104};
    for (int key : keys)
        map[key] = key;
    ASSERT_EQ(map.slotCount(), 16u);

    // Offsets 0, 1, 3, 6, 10 from slot 14, wrapping: slots 14, 15, 1, 4, 8.
    const size_t expectedSlots[] = {14, 15, 1, 4, 8};

    // Values sit in one flat array, so the distance between two values is a slot distance.
    const int* anchor = map.find(keys[0]);
    // The byte arithmetic relies on each slot being laid out as a std::pair<int, int>.
    size_t itemSize = sizeof(std::pair<int, int>);
    for (size_t i = 0; i < 5; ++i)
    {
        SCOPED_TRACE(keys[i]);
        // The difference is signed because wrapped keys lie before the anchor: slot 1 is 13 items
        // below slot 14, which is -104 bytes with 4-byte ints.
        ptrdiff_t bytes = reinterpret_cast<const char*>(map.find(keys[i])) - reinterpret_cast<const char*>(anchor);
        EXPECT_EQ(bytes, (ptrdiff_t(expectedSlots[i]) - 14) * ptrdiff_t(itemSize));
    }

    // Iteration runs by slot, not by insertion, so the three wrapped keys in slots 1, 4 and 8 come
    // before 100 and 101.
    EXPECT_EQ(keysInIterationOrder(map), (std::vector<int>{102, 103, 104, 100, 101}));
}

TEST(DenseHashTest, IterationFollowsSlotOrder)
{
    DenseHashMap<int, int, IdentityHash> map(-1);
    map[5] = 1;
    map[2] = 1;

    EXPECT_EQ(keysInIterationOrder(map), (std::vector<int>{2, 5}));

    // Growth rehashes into the doubled table; 17 and 1 collide at 16 slots but not at 32.
    DenseHashMap<int, int, IdentityHash> grown(-1);
    // The first twelve keys fill 16 slots to the limit, and 13 is the thirteenth, which triggers
    // the growth. Key 17 then moves from slot 1 to slot 17 and is listed last.
    const int keys[] = {17, 1, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13};
    for (int key : keys)
        grown[key] = key;
    ASSERT_EQ(grown.slotCount(), 32u);
    EXPECT_EQ(keysInIterationOrder(grown), (std::vector<int>{1, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 17}));
}

TEST(DenseHashTest, IterationCanChangeValues)
{
    DenseHashMap<int, int> map(-1);
    map[1] = 10;
    map[2] = 20;

    // Binding by reference makes the addition reach the stored value; with a copy the map would
    // still hold 10 and 20.
    for (auto& [key, value] : map)
        value += key;

    EXPECT_EQ(*map.find(1), 11);
    EXPECT_EQ(*map.find(2), 22);
}

TEST(DenseHashTest, ClearKeepsOrReleasesSlotsByThreshold)
{
    // Each row follows the three-quarters rule: 24 keys still fit in 32 slots, and the 25th
    // doubles them to 64. Clearing keeps the slots in the two smaller cases and releases them in
    // the largest.
    struct Case
    {
        int keys;
        size_t slotsBefore;
        size_t slotsAfter;
    };
    const Case cases[] = {
        {5, 16, 16},
        {24, 32, 32},
        {25, 64, 0},
    };

    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.keys);
        DenseHashMap<int, std::string> map(-1);
        for (int i = 0; i < c.keys; ++i)
            map[i] = std::string(40, 'v');
        ASSERT_EQ(map.slotCount(), c.slotsBefore);

        map.clear();

        EXPECT_EQ(map.slotCount(), c.slotsAfter);
        EXPECT_EQ(map.size(), 0u);
        EXPECT_TRUE(map.empty());
        EXPECT_FALSE(map.contains(0));
        EXPECT_TRUE(keysInIterationOrder(map).empty());

        // A cleared table starts again with default values.
        EXPECT_EQ(map[3], "");
        // The read above inserted key 3. In the last case this also shows that a table with no
        // slots left can allocate again.
        EXPECT_EQ(map.size(), 1u);
    }
}

TEST(DenseHashTest, ClearOfAnEmptyTableKeepsItsSlots)
{
    // With 64 slots but no keys, clearing must not release anything, unlike the filled 64-slot
    // table in the previous test.
    DenseHashSet<int> set(-1, 64);
    set.clear();
    EXPECT_EQ(set.slotCount(), 64u);
}

TEST(DenseHashTest, InitialSlotCount)
{
    DenseHashMap<int, int> map(-1, 128);
    EXPECT_EQ(map.slotCount(), 128u);
    EXPECT_TRUE(map.empty());

    // 96 is three quarters of 128, so these keys fit and the next new one doubles the table.
    for (int i = 0; i < 96; ++i)
        map[i] = i;
    EXPECT_EQ(map.slotCount(), 128u);
    map[96] = 96;
    EXPECT_EQ(map.slotCount(), 256u);

    // Not a power of two: rounded up, so the probe mask still reaches every slot.
    DenseHashSet<int> odd(-1, 100);
    // With 100 slots the mask would be 99, which has only four bits set and could select just 16
    // different slots.
    EXPECT_EQ(odd.slotCount(), 128u);
    for (int i = 0; i < 96; ++i)
        odd.insert(i);
    EXPECT_EQ(odd.size(), 96u);
    EXPECT_TRUE(odd.contains(95));
}

TEST(DenseHashTest, SetInsertReturnsTheStoredKey)
{
    DenseHashSet<std::string> set("");
    const std::string& stored = set.insert("alpha");
    EXPECT_EQ(stored, "alpha");
    // The address must be that of the stored key, not of the temporary string argument. The
    // reference is still valid because inserting a key that is already present does not grow the
    // table.
    EXPECT_EQ(&set.insert("alpha"), &stored);
    EXPECT_EQ(set.size(), 1u);

    set.insert("beta");
    ASSERT_NE(set.find("beta"), nullptr);
    EXPECT_EQ(*set.find("beta"), "beta");
    EXPECT_FALSE(set.contains("gamma"));
    EXPECT_FALSE(set.contains(""));

    std::vector<std::string> keys(set.begin(), set.end());
    // Slot order depends on the string hash, so the keys are sorted before the comparison.
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(keys, (std::vector<std::string>{"alpha", "beta"}));
}

TEST(DenseHashTest, PointerKeysSpreadAcrossSlots)
{
    // Consecutive array elements differ only in low bits; they must not pile into one run.
    std::vector<int> objects(12);
    DenseHashSet<int*> set(nullptr);
    for (int& object : objects)
        set.insert(&object);

    EXPECT_EQ(set.size(), 12u);
    for (int& object : objects)
        EXPECT_TRUE(set.contains(&object));
    // The one-past-the-end address is used only as a key that was never inserted; it is not
    // dereferenced.
    EXPECT_FALSE(set.contains(objects.data() + objects.size()));
}

TEST(DenseHashTest, CopiesAreIndependentAndMovesEmptyTheSource)
{
    DenseHashMap<int, std::string> original(-1);
    for (int i = 0; i < 20; ++i)
        original[i] = std::to_string(i);

    DenseHashMap<int, std::string> copy = original;
    copy[3] = "changed";
    copy[100] = "new";
    EXPECT_EQ(*original.find(3), "3");
    EXPECT_FALSE(original.contains(100));
    EXPECT_EQ(copy.size(), 21u);

    DenseHashMap<int, std::string> moved = std::move(copy);
    EXPECT_EQ(moved.size(), 21u);
    EXPECT_EQ(*moved.find(3), "changed");
    // The table promises an empty source after a move, so reading it here is intended.
    EXPECT_EQ(copy.size(), 0u);
    EXPECT_FALSE(copy.contains(3));

    // A moved-from table is still usable.
    copy[1] = "again";
    EXPECT_EQ(*copy.find(1), "again");

    // Assignment replaces the old contents instead of merging them: the size drops from 21 to 20
    // and key 3 has its original text again.
    moved = original;
    EXPECT_EQ(*moved.find(3), "3");
    EXPECT_EQ(moved.size(), 20u);
}
