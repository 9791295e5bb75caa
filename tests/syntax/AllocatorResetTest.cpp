#include "Vorn/Allocator.h"

#include <gtest/gtest.h>

#include <string.h>

#include <set>
#include <utility>
#include <vector>

using namespace Vorn;

namespace
{

// The first block of every page a run of whole-page requests opens.
std::set<char*> fillPages(Allocator& arena, size_t pages)
{
    std::set<char*> starts;
    for (size_t i = 0; i < pages; ++i)
    {
        char* page = static_cast<char*>(arena.allocate(Allocator::kPageSize));
        memset(page, int(i), Allocator::kPageSize);
        starts.insert(page);
    }
    return starts;
}

} // namespace

TEST(AllocatorResetTest, StandardPagesAreReusedAfterReset)
{
    Allocator arena;
    std::set<char*> first = fillPages(arena, 4);

    arena.reset();
    std::set<char*> second = fillPages(arena, 4);

    EXPECT_EQ(first, second);
}

TEST(AllocatorResetTest, ResetArenaStartsEmptyAndGrowsBeyondWhatItKept)
{
    Allocator arena;
    fillPages(arena, 2);
    arena.allocate(3 * Allocator::kPageSize);

    arena.reset();

    // The head page is empty again: a whole page still fits in it.
    char* head = static_cast<char*>(arena.allocate(8));
    arena.reset();
    EXPECT_EQ(static_cast<char*>(arena.allocate(Allocator::kPageSize)), head);

    // More pages than were kept, and an oversized request, are served as before.
    std::set<char*> more = fillPages(arena, 5);
    EXPECT_EQ(more.size(), 5u);
    char* big = static_cast<char*>(arena.allocate(3 * Allocator::kPageSize));
    memset(big, 7, 3 * Allocator::kPageSize);
    EXPECT_EQ(big[3 * Allocator::kPageSize - 1], 7);
}

TEST(AllocatorResetTest, MoveTakesTheKeptPagesAlong)
{
    Allocator source;
    std::set<char*> kept = fillPages(source, 3);
    source.reset();

    Allocator target(std::move(source));
    EXPECT_EQ(fillPages(target, 3), kept);

    // The moved-from arena owns nothing it could hand out twice.
    std::set<char*> fresh = fillPages(source, 3);
    for (char* page : fresh)
        EXPECT_EQ(kept.count(page), 0u);
}

TEST(AllocatorResetTest, PagesOfManySlabsStayApartAndAreAllKept)
{
    // enough pages for the arena to grow through several slabs, the largest ones among them
    const size_t pages = 700;
    Allocator arena;
    std::set<char*> first = fillPages(arena, pages);
    ASSERT_EQ(first.size(), pages);

    // each page still holds the byte it was filled with: no two pages overlap
    size_t index = 0;
    std::vector<char*> ordered(first.begin(), first.end());
    for (char* page : ordered)
        memset(page, int(index++), Allocator::kPageSize);
    index = 0;
    for (char* page : ordered)
    {
        char expected = char(index++);
        EXPECT_EQ(page[0], expected);
        EXPECT_EQ(page[Allocator::kPageSize - 1], expected);
    }

    arena.reset();
    EXPECT_EQ(fillPages(arena, pages), first);
}
