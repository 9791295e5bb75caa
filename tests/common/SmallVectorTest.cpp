/*
 * Checks a vector that keeps up to N elements inside the object and moves to the heap when it
 * outgrows them. Capacities pin down the growth rule, the shared LifetimeLog shows which moves and
 * drops happen and in what order, and usesInlineStorage tells where the elements live. Inline and
 * heap-held sources are tested apart for moves, because a heap buffer can change owner while
 * inline elements must be moved one by one.
 */
#include "Vorn/SmallVector.h"

#include "LifetimeLog.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace Vorn;

namespace
{

// Records the capacity after each push, then reads the elements back, so growth that lost or
// reordered values fails too.
template<uint32_t N>
std::vector<size_t> capacitiesWhilePushing(size_t count)
{
    SmallVector<int, N> vector;
    std::vector<size_t> capacities;
    for (size_t i = 0; i < count; ++i)
    {
        vector.push_back(int(i));
        capacities.push_back(vector.capacity());
    }

    for (size_t i = 0; i < count; ++i)
        EXPECT_EQ(vector[i], int(i));
    return capacities;
}

// Holds when data() points into the object's own bytes.
template<typename Vector>
bool usesInlineStorage(const Vector& vector)
{
    const char* object = reinterpret_cast<const char*>(&vector);
    const char* elements = reinterpret_cast<const char*>(vector.data());
    return elements >= object && elements < object + sizeof(vector);
}

} // namespace

TEST(SmallVectorTest, GrowsByHalfOrToFourMoreThanNeeded)
{
    // Inline 6: the seventh element moves to 6 + 3 = 9 slots, then 9 + 4 = 13.
    EXPECT_EQ(capacitiesWhilePushing<6>(10), (std::vector<size_t>{6, 6, 6, 6, 6, 6, 9, 9, 9, 13}));
    // Inline 2: 2 + 1 is not more than 3, so the third element gives 3 + 4 = 7.
    EXPECT_EQ(capacitiesWhilePushing<2>(8), (std::vector<size_t>{2, 2, 7, 7, 7, 7, 7, 10}));
    // Inline 1: 1 + 0 is not more than 2, so 2 + 4 = 6.
    EXPECT_EQ(capacitiesWhilePushing<1>(3), (std::vector<size_t>{1, 6, 6}));
}

TEST(SmallVectorTest, StaysInlineUntilItOutgrowsN)
{
    SmallVector<int, 3> vector;
    vector.push_back(1);
    vector.push_back(2);
    vector.push_back(3);
    EXPECT_TRUE(usesInlineStorage(vector));

    vector.push_back(4);
    EXPECT_FALSE(usesInlineStorage(vector));
    EXPECT_EQ(std::vector<int>(vector.begin(), vector.end()), (std::vector<int>{1, 2, 3, 4}));
}

TEST(SmallVectorTest, GrowthMovesElementsAndDestroysTheOldOnes)
{
    LifetimeLog log;
    {
        SmallVector<Tracked, 1> vector;
        vector.emplace_back(log, 1);
        log.events.clear();

        vector.emplace_back(log, 2);
        // The new element is made as a temporary before the old ones move, then moved into place
        // last. A moved-from Tracked has id -1, so each "drop -1" is the destruction of an emptied
        // object.
        EXPECT_EQ(log.events, (std::vector<std::string>{"make 2", "move 1", "drop -1", "move 2", "drop -1"}));

        log.events.clear();
    }
    // Destruction runs from the last element backwards.
    EXPECT_EQ(log.events, (std::vector<std::string>{"drop 2", "drop 1"}));
    EXPECT_EQ(log.live, 0);
}

TEST(SmallVectorTest, PushingAnOwnElementWhileGrowing)
{
    SmallVector<std::string, 2> vector;
    vector.push_back(std::string(32, 'a'));
    vector.push_back(std::string(32, 'b'));

    // The argument refers into the buffer that growth replaces.
    vector.push_back(vector[0]);
    // The push above grew the capacity to 3 + 4 = 7, so this call builds from an own element
    // without growing.
    vector.emplace_back(vector[1]);

    ASSERT_EQ(vector.size(), 4u);
    EXPECT_EQ(vector[2], std::string(32, 'a'));
    EXPECT_EQ(vector[3], std::string(32, 'b'));
}

TEST(SmallVectorTest, ResizeValueInitialisesAndShrinks)
{
    SmallVector<int, 2> vector;
    vector.push_back(9);
    vector.resize(5);

    // Five slots are needed and 2 + 1 = 3 is not more than that, so the capacity becomes 5 + 4 =
    // 9.
    EXPECT_EQ(vector.capacity(), 9u);
    EXPECT_EQ(std::vector<int>(vector.begin(), vector.end()), (std::vector<int>{9, 0, 0, 0, 0}));

    vector.resize(1);
    EXPECT_EQ(vector.size(), 1u);
    // Shrinking destroys elements but keeps the buffer.
    EXPECT_EQ(vector.capacity(), 9u);
    EXPECT_EQ(vector[0], 9);
}

TEST(SmallVectorTest, CopiesAreDeep)
{
    // Inline and heap-held sources.
    for (size_t count : {size_t(2), size_t(5)})
    {
        SCOPED_TRACE(count);
        SmallVector<std::string, 3> source;
        for (size_t i = 0; i < count; ++i)
            source.push_back(std::string(24, char('a' + i)));

        SmallVector<std::string, 3> copy(source);
        copy[0] = "changed";
        EXPECT_EQ(source[0], std::string(24, 'a'));
        EXPECT_EQ(copy.size(), count);
        EXPECT_EQ(copy[count - 1], source[count - 1]);

        // Four elements exceed N = 3, so the target is already on the heap, and it is assigned
        // from both a shorter and a longer source.
        SmallVector<std::string, 3> assigned{"x", "y", "z", "w"};
        assigned = source;
        EXPECT_EQ(std::vector<std::string>(assigned.begin(), assigned.end()), std::vector<std::string>(source.begin(), source.end()));
    }
}

TEST(SmallVectorTest, MovingAnInlineVectorMovesElementsOneByOne)
{
    LifetimeLog log;
    SmallVector<Tracked, 4> source;
    source.emplace_back(log, 1);
    source.emplace_back(log, 2);
    log.events.clear();

    SmallVector<Tracked, 4> target(std::move(source));

    // Both moves come before the drops of the emptied source elements, which leaves just the
    // target's two alive.
    EXPECT_EQ(log.events, (std::vector<std::string>{"move 1", "move 2", "drop -1", "drop -1"}));
    EXPECT_EQ(source.size(), 0u);
    EXPECT_EQ(source.capacity(), 4u);
    EXPECT_TRUE(usesInlineStorage(source));
    ASSERT_EQ(target.size(), 2u);
    EXPECT_EQ(target[1].value(), 2);
    EXPECT_EQ(log.live, 2);
}

TEST(SmallVectorTest, MovingAHeapVectorTakesItsBuffer)
{
    SmallVector<std::string, 1> source{"a", "b", "c"};
    // Kept from before the move: finding the same address afterwards proves that the buffer itself
    // changed hands.
    const std::string* buffer = source.data();
    size_t capacity = source.capacity();

    SmallVector<std::string, 1> target(std::move(source));
    EXPECT_EQ(target.data(), buffer);
    EXPECT_EQ(target.capacity(), capacity);
    EXPECT_EQ(target.size(), 3u);
    EXPECT_EQ(source.size(), 0u);
    // Having given its buffer away, the source falls back to its inline capacity N.
    EXPECT_EQ(source.capacity(), 1u);
    EXPECT_TRUE(usesInlineStorage(source));

    // The source is usable again, and move assignment releases the target's old buffer.
    source.push_back("d");
    SmallVector<std::string, 1> other{"p", "q"};
    // Two elements exceed N = 1, so other owns a heap buffer that this assignment has to replace.
    other = std::move(target);
    EXPECT_EQ(other.data(), buffer);
    EXPECT_EQ(other[2], "c");
}
