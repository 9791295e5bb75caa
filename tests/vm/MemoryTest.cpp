/*
 * Exercises the VM's memory manager through its own calls: which size class serves a request, when
 * a page comes from or returns to the host, what is charged to the byte totals, and how page walks
 * cope with objects freed under them. Tests allocate and free through L, then compare the counters
 * and free lists in its global state with what the counting allocator saw. Opening a state already
 * allocates, so while one is open the host counts are checked as differences. A block is given
 * back with the size and category it was requested with, because both are passed in again rather
 * than looked up by the caller.
 */
#include "RunProtected.h"
#include "StateFixture.h"

#include "lmem.h"
#include "lstring.h"

#include <gtest/gtest.h>

#include <limits.h>
#include <stdio.h>

#include <string>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#define TEST_POISONS_FREED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TEST_POISONS_FREED 1
#endif
#endif

#ifdef TEST_POISONS_FREED
#include <sanitizer/asan_interface.h>
#endif

namespace
{

int classOf(size_t size)
{
    return kSizeClassConfig.classForSize[size];
}

// The eight bytes ahead of an ordinary block hold the pointer to its page. Use it only on blocks
// served from a size class; collectable objects are found by address in pageOfObject instead.
lua_Page* pageOfBlock(void* block)
{
    lua_Page* page;
    memcpy(&page, static_cast<char*>(block) - 8, sizeof(page));
    return page;
}

// The collectable-object page that holds a block.
lua_Page* pageOfObject(lua_State* L, void* object)
{
    for (lua_Page* page = L->global->gcopages; page; page = luaM_getnextpage(page))
    {
        char* start = reinterpret_cast<char*>(page);
        if (static_cast<char*>(object) >= start && static_cast<char*>(object) < start + page->pageSize)
            return page;
    }
    return nullptr;
}

// luaM_newgco_ is given a size and a category but no type, so the tag is set here for page walks
// to see a live object. Nothing behind the header is filled in.
GCObject* newObject(lua_State* L, size_t size)
{
    GCObject* o = luaM_newgco_(L, size, 0);
    o->gch.tt = LUA_TBUFFER;
    o->gch.memcat = 0;
    return o;
}

class Memory : public OpenState
{
};

} // namespace

TEST(SizeClasses, EveryRequestTakesTheSmallestClassThatHoldsIt)
{
    struct Case
    {
        size_t request;
        int classSize;
    };
    const Case cases[] = {
        {0, 8},
        {1, 8},
        {8, 8},
        {9, 16},
        {64, 64},
        {65, 80},
        {256, 256},
        {257, 288},
        {512, 512},
        {513, 576},
        {1000, 1024},
        {1024, 1024},
    };

    // The class boundaries imply steps of 8 up to 64, 16 up to 256, 32 up to 512 and 64 up to
    // 1024, which makes 8 + 12 + 8 + 8 = 36 classes.
    EXPECT_EQ(kSizeClassConfig.classCount, 36);
    for (const Case& c : cases)
        EXPECT_EQ(kSizeClassConfig.sizeOfClass[classOf(c.request)], c.classSize) << c.request;
    for (int i = 36; i < LUA_SIZECLASSES; i++)
        EXPECT_EQ(kSizeClassConfig.sizeOfClass[i], 0);
}

TEST_F(Memory, OrdinaryBlocksCarryTheirPageAndClassSizesPickThePageSize)
{
    struct Case
    {
        size_t request;
        int blockSize;
        int pageSize;
    };
    const Case cases[] = {
        {1, 16, 16360},
        {9, 24, 16360},
        {512, 520, 16360},
        {513, 584, 32744},
        {1024, 1032, 32744},
    };

    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.request);
        void* block = luaM_new_(L, c.request, 0);
        int pageBlocks, busyBlocks, blockSize, pageSize;
        luaM_getpageinfo(pageOfBlock(block), &pageBlocks, &busyBlocks, &blockSize, &pageSize);
        EXPECT_EQ(blockSize, c.blockSize);
        EXPECT_EQ(pageSize, c.pageSize);
        // 64 bytes of each page go to its header, and a block is its class size plus 8 for the
        // page pointer. For a request of 1024 that is (32744 - 64) / 1032 = 31 blocks, the
        // remainder staying unused.
        EXPECT_EQ(pageBlocks, (c.pageSize - 64) / c.blockSize);
        luaM_free_(L, block, c.request, 0);
    }
}

TEST_F(Memory, RequestsWithoutAClassGoStraightToTheHost)
{
    size_t blocks = allocator.liveBlocks;
    void* block = luaM_new_(L, 1025, 0);
    // 1025 is one past the largest class, and the host sees exactly that number, so no header is
    // added to such a block.
    EXPECT_EQ(allocator.lastRequest, 1025u);
    EXPECT_EQ(allocator.liveBlocks, blocks + 1);
    luaM_free_(L, block, 1025, 0);
    EXPECT_EQ(allocator.liveBlocks, blocks);

    // Nothing is asked for and nothing raised for an empty request.
    size_t total = g->totalbytes;
    EXPECT_EQ(luaM_new_(L, 0, 0), nullptr);
    EXPECT_EQ(g->totalbytes, total);
}

TEST_F(Memory, ASizeOfZeroIsNoBlockTheHostIsAskedToMakeOrFree)
{
    // a busy block keeps the 16-byte class's page, so only the sizes without a class reach the host
    void* keeper = luaM_new_(L, 16, 0);
    struct Case
    {
        size_t osize;
        size_t nsize;
        size_t hostCalls;
    };
    // Moving from 16 to 2048 costs one host call for the new block, since the old one returns to
    // the page that keeper holds open. Moving back costs one call to free the large block, and the
    // small one comes from that same page.
    const Case cases[] = {
        {0, 0, 0},
        {0, 16, 0},
        {16, 0, 0},
        {0, 2048, 1},
        {2048, 0, 1},
        {16, 2048, 1},
        {2048, 16, 1},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::to_string(c.osize) + " to " + std::to_string(c.nsize));
        void* block = c.osize ? luaM_new_(L, c.osize, 0) : nullptr;
        size_t calls = allocator.calls;
        block = luaM_realloc_(L, block, c.osize, c.nsize, 0);
        EXPECT_EQ(allocator.calls - calls, c.hostCalls);
        EXPECT_EQ(block == nullptr, c.nsize == 0);
        if (c.nsize)
            luaM_free_(L, block, c.nsize, 0);
    }
    size_t calls = allocator.calls;
    luaM_free_(L, nullptr, 0, 0);
    EXPECT_EQ(allocator.calls, calls);
    luaM_free_(L, keeper, 16, 0);
}

TEST_F(Memory, APageGoesBackWithItsLastBlockAndAFullPageReturnsToTheHeadOfItsList)
{
    const int sizeClass = classOf(1024);
    // This gives 31, the number of 1024-byte requests that fill one page exactly.
    const int perPage = (32744 - 64) / 1032;
    size_t blocks = allocator.liveBlocks;

    void* lone = luaM_new_(L, 1024, 0);
    EXPECT_EQ(allocator.liveBlocks, blocks + 1);
    EXPECT_EQ(allocator.lastRequest, 32744u);
    luaM_free_(L, lone, 1024, 0);
    EXPECT_EQ(allocator.liveBlocks, blocks);
    EXPECT_EQ(g->freepages[sizeClass], nullptr);

    std::vector<void*> first;
    for (int i = 0; i < perPage; i++)
        first.push_back(luaM_new_(L, 1024, 0));
    lua_Page* full = pageOfBlock(first[0]);
    EXPECT_EQ(pageOfBlock(first.back()), full);
    EXPECT_EQ(g->freepages[sizeClass], nullptr);

    void* next = luaM_new_(L, 1024, 0);
    lua_Page* second = pageOfBlock(next);
    EXPECT_NE(second, full);
    EXPECT_EQ(g->freepages[sizeClass], second);

    // A full page is on no free list, so one freed block must link it in again. It goes in front
    // of the page that still had room, giving the order full, then second.
    luaM_free_(L, first[3], 1024, 0);
    EXPECT_EQ(g->freepages[sizeClass], full);
    EXPECT_EQ(full->next, second);
    EXPECT_EQ(second->prev, full);

    // The freed block is the next one handed out.
    EXPECT_EQ(luaM_new_(L, 1024, 0), first[3]);

    // The block handed out again is first[3] itself, so the vector still names each of the 31 live
    // blocks once.
    for (void* block : first)
        luaM_free_(L, block, 1024, 0);
    luaM_free_(L, next, 1024, 0);
    EXPECT_EQ(allocator.liveBlocks, blocks);
}

TEST_F(Memory, EveryChangeIsChargedToTheTotalAndItsCategory)
{
    std::vector<std::pair<size_t, size_t>> reported;
    // onallocate is a plain function pointer, so its lambda cannot capture and reaches the local
    // vector through this static pointer.
    static std::vector<std::pair<size_t, size_t>>* sink;
    sink = &reported;
    lua_callbacks(L)->onallocate = [](lua_State*, size_t osize, size_t nsize) { sink->push_back({osize, nsize}); };

    size_t total = g->totalbytes;
    char* block = static_cast<char*>(luaM_new_(L, 16, 5));
    memcpy(block, "fifteen letters", 16);

    // Through a class, the host, another class and back.
    const size_t sizes[] = {16, 2000, 100, 4000, 16};
    for (size_t i = 1; i < sizeof(sizes) / sizeof(sizes[0]); i++)
    {
        block = static_cast<char*>(luaM_realloc_(L, block, sizes[i - 1], sizes[i], 5));
        EXPECT_STREQ(block, "fifteen letters") << sizes[i];
        // Category 5 is used by this block alone, so its count equals the requested size, not the
        // larger class size that may serve it.
        EXPECT_EQ(g->memcatbytes[5], sizes[i]);
        EXPECT_EQ(g->totalbytes, total + sizes[i]);
    }
    luaM_free_(L, block, 16, 5);
    EXPECT_EQ(g->memcatbytes[5], 0u);
    EXPECT_EQ(g->totalbytes, total);

    // The closing free has already run with the callback installed, yet adds no entry: only the
    // first allocation and the four resizes are reported.
    const std::vector<std::pair<size_t, size_t>> expected = {{0, 16}, {16, 2000}, {2000, 100}, {100, 4000}, {4000, 16}};
    EXPECT_EQ(reported, expected);
    lua_callbacks(L)->onallocate = nullptr;
}

TEST_F(Memory, SizesThatDoNotFitAreRefusedNeverServedSmaller)
{
    size_t asked = allocator.allocations;

    // A single-object page adds its header to the size, and its sizes are ints.
    EXPECT_EQ(runProtected(L, [](lua_State* L) { luaM_newgco_(L, SIZE_MAX - 16, 0); }), LUA_ERRMEM);
    // With a 64-byte page header this comes to INT_MAX + 32, too large for an int page size.
    EXPECT_EQ(runProtected(L, [](lua_State* L) { luaM_newgco_(L, size_t(INT_MAX) - 32, 0); }), LUA_ERRMEM);
    // Cut to 32 bits this size would be 2047, a request that looks easy to serve.
    EXPECT_EQ(runProtected(L, [](lua_State* L) { luaM_newgco_(L, size_t(UINT_MAX) + 2048, 0); }), LUA_ERRMEM);
    EXPECT_EQ(allocator.allocations, asked);

    // An element count whose bytes overflow is a runtime error.
    EXPECT_EQ(runProtected(L, [](lua_State* L) { luaM_newarray(L, SIZE_MAX / 8, lua_TValue, 0); }), LUA_ERRRUN);
    EXPECT_STREQ(getstr(tsvalue(L->top - 1)), "memory allocation error: block too big");
    L->top--;

    // What the host cannot give raises the memory error and is not counted.
    size_t total = g->totalbytes;
    // The next host request is the one to fail, and 5000 bytes has no size class, so luaM_new_
    // must make that request.
    allocator.failAllocation(allocator.allocations + 1);
    EXPECT_EQ(runProtected(L, [](lua_State* L) { luaM_new_(L, 5000, 0); }), LUA_ERRMEM);
    EXPECT_EQ(g->totalbytes, total);
}

TEST_F(Memory, TheObjectWalkSeesEveryLiveObjectOnce)
{
    struct Count
    {
        int strings = 0;
        int tables = 0;
    } count;

    luaM_visitgco(L, &count, [](void* context, lua_Page*, GCObject* o) {
        Count* count = static_cast<Count*>(context);
        count->strings += o->gch.tt == LUA_TSTRING;
        count->tables += o->gch.tt == LUA_TTABLE;
        // False tells the walk that the object is still there; a visitor that frees its object
        // returns true.
        return false;
    });

    EXPECT_EQ(count.strings, int(g->strings.used));
    EXPECT_EQ(count.tables, 2);
}

TEST_F(Memory, AVisitorThatFreesAPageEndsItsWalkAfterTheLastObject)
{
    // The first object handed out sits at the end of the page; once it is gone, the page is
    // released while blocks above the last live object are still ahead of the walk.
    std::vector<GCObject*> objects;
    for (int i = 0; i < 4; i++)
        objects.push_back(newObject(L, 512));
    lua_Page* page = pageOfObject(L, objects[0]);
    ASSERT_NE(page, nullptr);
    luaM_freegco_(L, objects[0], 512, 0, page);

    struct Walk
    {
        lua_State* L;
        int visits;
    } walk = {L, 0};
    size_t blocks = allocator.liveBlocks;

    luaM_visitpage(page, &walk, [](void* context, lua_Page* page, GCObject* o) {
        Walk* walk = static_cast<Walk*>(context);
        walk->visits++;
        luaM_freegco_(walk->L, o, 512, 0, page);
        return true;
    });

    // Four objects less the one freed beforehand leave three. The third visit frees the last live
    // block and with it the page, so the walk must not read the page again after that call.
    EXPECT_EQ(walk.visits, 3);
    EXPECT_EQ(allocator.liveBlocks, blocks - 1);
}

TEST(MemoryClose, ClosingAStateWithFullPagesLeavesNothing)
{
    CountingAllocator allocator;
    lua_State* L = allocator.newState();
    ASSERT_NE(L, nullptr);

    // Strings fill several pages of a few classes.
    for (int i = 0; i < 3000; i++)
    {
        char text[64];
        snprintf(text, sizeof(text), "string number %d of a state that closes with full pages", i);
        // The remainder keeps the length below strlen(text), and equal prefixes are interned as
        // one string. For i = 0 the text has 54 characters and 54 % 10 = 4 gives "stri"; for i =
        // 2500 it has 57 and 57 % 20 = 17 keeps three digits of the number.
        luaS_newlstr(L, text, strlen(text) % (10 + i % 30));
    }
    // The first object of a page sits at its end: with it gone, the page is released
    // while the walk still has that block ahead.
    TString* first = nullptr;
    for (char c : {'a', 'b', 'c'})
    {
        TString* ts = luaS_newlstr(L, std::string(600, c).data(), 600);
        first = first ? first : ts;
    }
    luaS_free(L, first, pageOfObject(L, first));

    lua_close(L);
    EXPECT_EQ(allocator.liveBlocks, 0u);
}

#ifdef TEST_POISONS_FREED
TEST_F(Memory, FreedBlocksArePoisonedButForWhatTheAllocatorReads)
{
    // A full page, so that a freed block is the next one handed out.
    const int perPage = (32744 - 64) / 1032;
    std::vector<char*> blocks;
    for (int i = 0; i < perPage; i++)
        blocks.push_back(static_cast<char*>(luaM_new_(L, 1024, 0)));

    char* block = blocks[5];
    luaM_free_(L, block, 1024, 0);
    // __asan_region_is_poisoned returns the first poisoned address or null, so this result means
    // that poison starts at the block's first byte. The page pointer just before it must stay
    // readable.
    EXPECT_EQ(__asan_region_is_poisoned(block, 1024), block);
    EXPECT_FALSE(__asan_address_is_poisoned(block - 8));

    char* again = static_cast<char*>(luaM_new_(L, 1024, 0));
    ASSERT_EQ(again, block);
    EXPECT_EQ(__asan_region_is_poisoned(again, 1024), nullptr);
    for (char* b : blocks)
        luaM_free_(L, b, 1024, 0);

    // A freed object keeps its tag byte and its free-list link readable.
    GCObject* o = newObject(L, 512);
    // A second object keeps the page from being released when o is freed, so that o's bytes can
    // still be inspected.
    GCObject* live = newObject(L, 512);
    char* bytes = reinterpret_cast<char*>(o);
    luaM_freegco_(L, o, 512, 0, pageOfObject(L, o));
    EXPECT_FALSE(__asan_address_is_poisoned(bytes));
    EXPECT_TRUE(__asan_address_is_poisoned(bytes + 1));
    EXPECT_EQ(__asan_region_is_poisoned(bytes + 8, 8), nullptr);
    EXPECT_EQ(__asan_region_is_poisoned(bytes + 16, 512 - 16), bytes + 16);
    luaM_freegco_(L, live, 512, 0, pageOfObject(L, live));
}
#endif
