/*
 * Checks the arena purely through the addresses it returns: the distance between neighbouring
 * blocks, their 8-byte alignment, and whether a block lies inside the first 8192 bytes. Each test
 * builds its own arena, so nothing carries over between tests, but within a test the order of
 * requests matters because every request depends on the position the last one left. A zero-byte
 * request serves as a probe, since it reports the current position without using up bytes. Blocks
 * are filled and read back later, so that overlapping blocks would show as changed bytes.
 */
#include "Vorn/Allocator.h"

#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <new>
#include <utility>

using namespace Vorn;

namespace
{

char* take(Allocator& arena, size_t size)
{
    return static_cast<char*>(arena.allocate(size));
}

bool isAligned(const void* pointer)
{
    return uintptr_t(pointer) % 8 == 0;
}

// The end is exclusive: a block that starts exactly at start + size counts as outside, which is
// what the tests for full pages depend on.
bool inside(const char* pointer, const char* start, size_t size)
{
    return pointer >= start && pointer < start + size;
}

} // namespace

TEST(AllocatorTest, SmallRequestsAreBumpedAtEightByteSteps)
{
    struct Case
    {
        size_t first;
        size_t second;
        // The gap equals the first size rounded up to 8, so 5 gives 8 and 9 gives 16; the second
        // size has no influence on it.
        ptrdiff_t distance;
    };
    const Case cases[] = {
        {8, 8, 8},
        {5, 8, 8},
        {1, 1, 8},
        {9, 4, 16},
        {16, 3, 16},
    };

    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.first);
        Allocator arena;
        char* a = take(arena, c.first);
        char* b = take(arena, c.second);
        EXPECT_TRUE(isAligned(a));
        EXPECT_TRUE(isAligned(b));
        EXPECT_EQ(b - a, c.distance);
    }
}

TEST(AllocatorTest, ZeroByteRequestOnlySkipsToAlignment)
{
    Allocator arena;
    char* start = take(arena, 0);
    // Three bytes leave the position at offset 3. The next zero-byte request rounds that up to 8
    // and uses nothing, so the 8-byte block after it starts at the same address.
    char* a = take(arena, 3);
    char* zero = take(arena, 0);
    char* b = take(arena, 8);

    EXPECT_EQ(a, start);
    EXPECT_EQ(zero, start + 8);
    EXPECT_EQ(b, zero);
}

TEST(AllocatorTest, ZeroByteRequestsAreAlignedWhereverTheHeadPageEnds)
{
    // An oversized page of odd length is full; a moved-from arena has no page at all.
    Allocator oversized;
    // 10001 is larger than an 8192-byte page and not a multiple of 8; rounding its end up gives
    // 10008, beyond the bytes that were asked for.
    char* big = take(oversized, 10001);
    char* afterBig = take(oversized, 0);
    EXPECT_TRUE(isAligned(afterBig));
    EXPECT_NE(afterBig, big);

    Allocator source;
    Allocator target(std::move(source));
    char* fromMoved = take(source, 0);
    EXPECT_NE(fromMoved, nullptr);
    EXPECT_TRUE(isAligned(fromMoved));
    EXPECT_TRUE(isAligned(take(source, 1)));
}

TEST(AllocatorTest, FirstPageServesUpToAWholePage)
{
    Allocator arena;
    char* start = take(arena, 0);
    char* page = take(arena, 8192);
    EXPECT_EQ(page, start);
    memset(page, 0xab, 8192);

    // The page is full, so even a zero-byte request moves on.
    char* next = take(arena, 8);
    EXPECT_FALSE(inside(next, start, 8192));
}

TEST(AllocatorTest, RequestThatDoesNotFitOpensANewPage)
{
    Allocator arena;
    char* start = take(arena, 8190);
    char* next = take(arena, 8);

    // 8190 rounds up to 8192 and 8 more would pass the page end: the 2 bytes stay unused.
    EXPECT_FALSE(inside(next, start, 8192));
    EXPECT_TRUE(isAligned(next));
    // The first block took 8 bytes of the new page, so a request that fits follows directly behind
    // it.
    EXPECT_EQ(take(arena, 2), next + 8);
}

TEST(AllocatorTest, OversizedRequestsGetAPageOfTheirOwn)
{
    struct Case
    {
        size_t size;
    };
    // 8193 is the smallest size that no longer fits an 8192-byte page.
    const Case cases[] = {{8193}, {10000}, {65536}};

    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.size);
        Allocator arena;
        char* start = take(arena, 0);
        // Leaves the first page partly used with ample room, so a later block outside it shows
        // that the page was given up and not merely full.
        take(arena, 16);

        char* big = take(arena, c.size);
        EXPECT_FALSE(inside(big, start, 8192));
        EXPECT_TRUE(isAligned(big));
        memset(big, 0xcd, c.size);

        // The oversized page is full and the partly used first page is abandoned.
        char* after = take(arena, 16);
        EXPECT_FALSE(inside(after, start, 8192));
        EXPECT_FALSE(inside(after, big, c.size));
        EXPECT_EQ(take(arena, 16), after + 16);
    }
}

TEST(AllocatorTest, ManyPagesStayValidUntilDestruction)
{
    Allocator arena;
    char* blocks[300];
    for (size_t i = 0; i < 300; ++i)
    {
        // Each 100-byte block takes 104 bytes after rounding, so 78 fit in a page and 300 blocks
        // spread over four pages.
        blocks[i] = take(arena, 100);
        memset(blocks[i], int(i), 100);
    }

    for (size_t i = 0; i < 300; ++i)
    {
        SCOPED_TRACE(i);
        // Both sides are cut to a byte because memset stores only the low 8 bits: block 256 holds
        // 0.
        EXPECT_EQ((unsigned char)blocks[i][0], (unsigned char)i);
        EXPECT_EQ((unsigned char)blocks[i][99], (unsigned char)i);
    }
}

// Warming sweeps whatever range it is given, between unrelated objects or across the gaps between
// slabs; it must read only the arena's own memory and change nothing.
TEST(AllocatorTest, WarmingAnyRangeReadsOnlyTheArenaAndChangesNothing)
{
    Allocator arena;
    int onStack = 7;
    char* blocks[600];
    for (size_t i = 0; i < 600; ++i)
    {
        // Two blocks of 5000 bytes do not fit in 8192, so each of the 600 opens a new page.
        blocks[i] = take(arena, 5000);
        memset(blocks[i], int(i), 5000);
    }

    const void* everything = reinterpret_cast<const void*>(UINTPTR_MAX);
    // In order: the whole address space, exactly the span from first to last block, a range with
    // its ends swapped, an object outside the arena, and an empty null range.
    const std::pair<const void*, const void*> ranges[] = {
        {nullptr, everything},
        {blocks[0], blocks[599] + 5000},
        {blocks[599], blocks[0]},
        {&onStack, &onStack + 1},
        {nullptr, nullptr},
    };
    for (const auto& [from, to] : ranges)
        arena.warm(from, to);

    for (size_t i = 0; i < 600; ++i)
    {
        SCOPED_TRACE(i);
        EXPECT_EQ((unsigned char)blocks[i][0], (unsigned char)i);
        EXPECT_EQ((unsigned char)blocks[i][4999], (unsigned char)i);
    }
    EXPECT_EQ(onStack, 7);
}

TEST(AllocatorTest, HugeRequestsFailWithoutCorruptingTheArena)
{
    Allocator arena;
    char* before = take(arena, 8);

    // Rounding SIZE_MAX up to 8 would wrap to 0, while SIZE_MAX - 7 is already a multiple of 8 and
    // stays huge. The two calls cover both ways a size can overflow.
    EXPECT_THROW(arena.allocate(SIZE_MAX), std::bad_alloc);
    EXPECT_THROW(arena.allocate(SIZE_MAX - 7), std::bad_alloc);

    // A failed request must leave the position alone, so this block follows the first one.
    EXPECT_EQ(take(arena, 8), before + 8);
}

TEST(AllocatorTest, MoveTakesOverAllPages)
{
    Allocator source;
    char* a = take(source, 8);
    take(source, 20000);
    memset(a, 1, 8);

    Allocator target(std::move(source));
    EXPECT_EQ(a[0], 1);

    // The moved-from arena opens a fresh page when asked again; both free their own pages.
    char* fresh = take(source, 8);
    EXPECT_TRUE(isAligned(fresh));
    // a + 8 would be the next position in the page that now belongs to target.
    EXPECT_NE(fresh, a + 8);
}

TEST(AllocatorTest, AllocConstructsInPlace)
{
    struct Node
    {
        int kind;
        const char* name;
        Node* next;

        Node(int kind, const char* name, Node* next)
            : kind(kind)
            , name(name)
            , next(next)
        {
        }
    };

    Allocator arena;
    Node* first = arena.alloc<Node>(1, "first", nullptr);
    Node* second = arena.alloc<Node>(2, "second", first);

    EXPECT_TRUE(isAligned(first));
    EXPECT_EQ(second->kind, 2);
    EXPECT_STREQ(second->name, "second");
    EXPECT_EQ(second->next, first);
    // The nodes are adjacent because their size is a multiple of 8 where pointers take 8 bytes: 24
    // with padding after kind.
    EXPECT_EQ(reinterpret_cast<char*>(second) - reinterpret_cast<char*>(first), ptrdiff_t(sizeof(Node)));
}

TEST(AllocatorTest, ArrayViewIteratesItsElements)
{
    Allocator arena;
    int* storage = static_cast<int*>(arena.allocate(3 * sizeof(int)));
    storage[0] = 4;
    storage[1] = 5;
    storage[2] = 6;

    AstArray<int> array{storage, 3};
    int sum = 0;
    for (int value : array)
        sum += value;
    EXPECT_EQ(sum, 15);
    EXPECT_EQ(array[2], 6);

    AstArray<int> empty;
    EXPECT_EQ(empty.begin(), empty.end());
    EXPECT_EQ(empty.size, 0u);
}
