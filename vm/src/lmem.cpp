/*
 * Hands out and takes back the VM's memory: requests of 1 to 1024 bytes come from pages of
 * equal-sized blocks, larger ones go to the host's allocf. Plain blocks carry a hidden pointer to
 * their page, while collectable objects have none, so their page must be passed in when they are
 * freed. Pages with a free block sit in a list per class, and pages of collectable objects are
 * also chained for the walk over live objects. The requested size is not stored, so callers must
 * free or resize with the size they allocated, or the wrong class and byte totals are touched.
 */
#include "lmem.h"

#include "ldebug.h"
#include "ldo.h"

#include "Vorn/Common.h"

#include <limits.h>

#if defined(__SANITIZE_ADDRESS__)
#define VORN_POISON_FREED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VORN_POISON_FREED 1
#endif
#endif

#ifdef VORN_POISON_FREED
#include <sanitizer/asan_interface.h>
#endif

// Ordinary blocks carry their page pointer in front of what the caller receives.
#define kBlockHeader 8
// A freed collectable block keeps its tag byte (0) and holds the free-list link in its second word.
#define kGcoLinkOffset 8
// The link starts at byte 8 and takes 8 more. In a block under 16 bytes it would not fit, and the
// tail length in poisonfreedblock would wrap.
#define kGcoMinSize 16

#define kSmallPageSize (16 * 1024 - 24)
#define kLargePageSize (32 * 1024 - 24)
#define kSmallPageClassLimit 512

static constexpr SizeClassConfig makeSizeClassConfig()
{
    SizeClassConfig config = {};

    // Steps of 8 up to 64, of 16 up to 256, of 32 up to 512 and of 64 up to 1024.
    const int limits[] = {64, 256, 512, 1024};
    const int steps[] = {8, 16, 32, 64};
    int size = 0;
    for (int range = 0; range < 4; ++range)
        while (size + steps[range] <= limits[range])
        {
            size += steps[range];
            config.sizeOfClass[config.classCount++] = size;
        }

    for (int8_t& entry : config.classForSize)
        entry = -1;
    for (int i = 0; i < config.classCount; ++i)
        config.classForSize[config.sizeOfClass[i]] = int8_t(i);
    // Running downwards lets each gap copy the class of the next larger size: 100 ends up in class
    // 10, whose blocks hold 112 bytes. The entry for 1024 is already set, so size + 1 stays inside
    // the table.
    for (int size = LUA_SMALLSIZELIMIT - 1; size >= 0; --size)
        if (config.classForSize[size] < 0)
            config.classForSize[size] = config.classForSize[size + 1];

    return config;
}

// The extern declaration in lmem.h gives this constant external linkage, which a constexpr at
// namespace scope would otherwise lack.
constexpr SizeClassConfig kSizeClassConfig = makeSizeClassConfig();

static_assert(kSizeClassConfig.classCount == 36, "36 size classes");
static_assert(kSizeClassConfig.classCount <= LUA_SIZECLASSES, "the class lists of the global state hold every class");

// The class of a size of 1 to 1024 bytes, or -1 for sizes that go to the host allocator.
static int sizeclass(size_t size)
{
    // For a size of 0 the subtraction wraps to the largest size_t, so one comparison turns away
    // both 0 and sizes above 1024.
    return size - 1 < LUA_SMALLSIZELIMIT ? kSizeClassConfig.classForSize[size] : -1;
}

static char* pageblocks(lua_Page* page)
{
    return reinterpret_cast<char*>(page) + LUA_PAGEHEADERSIZE;
}

static void poison(void* p, size_t size)
{
#ifdef VORN_POISON_FREED
    ASAN_POISON_MEMORY_REGION(p, size);
#else
    (void)p;
    (void)size;
#endif
}

static void unpoison(void* p, size_t size)
{
#ifdef VORN_POISON_FREED
    ASAN_UNPOISON_MEMORY_REGION(p, size);
#else
    (void)p;
    (void)size;
#endif
}

// A freed block is poisoned but for the words the allocator and the page walk still read,
// so that a use after free inside a page shows up under the address sanitizer.
static void poisonfreedblock(char* block, int blockSize, bool gco)
{
    if (gco)
    {
        poison(block + 1, kGcoLinkOffset - 1);
        poison(block + kGcoLinkOffset + sizeof(void*), size_t(blockSize) - kGcoLinkOffset - sizeof(void*));
    }
    else
    {
        poison(block + kBlockHeader, size_t(blockSize) - kBlockHeader);
    }
}

static void account(lua_State* L, uint8_t memcat, size_t osize, size_t nsize)
{
    global_State* g = L->global;
    // When a block shrinks or goes, the difference wraps, and adding it lowers the totals: from
    // 100 to 40 bytes takes 60 off.
    g->totalbytes += nsize - osize;
    g->memcatbytes[memcat] += nsize - osize;
}

static void reportallocation(lua_State* L, size_t osize, size_t nsize)
{
    if (L->global->cb.onallocate)
        L->global->cb.onallocate(L, osize, nsize);
}

static void* hostalloc(lua_State* L, void* block, size_t osize, size_t nsize)
{
    global_State* g = L->global;
    return g->allocf(g->allocud, block, osize, nsize);
}

static void* hostallocorthrow(lua_State* L, void* block, size_t osize, size_t nsize)
{
    void* result = hostalloc(L, block, osize, nsize);
    // A null result is a failure only if bytes were asked for; with nsize 0 the call is a free.
    if (result == nullptr && nsize != 0)
        luaD_throw(L, LUA_ERRMEM);
    return result;
}

// New pages go to the head, so a page made while luaM_visitgco is under way lies behind the walk
// and is not visited by it.
static void linkgcopage(global_State* g, lua_Page* page)
{
    page->gcolistprev = nullptr;
    page->gcolistnext = g->gcopages;
    if (g->gcopages)
        g->gcopages->gcolistprev = page;
    g->gcopages = page;
}

static void unlinkgcopage(global_State* g, lua_Page* page)
{
    if (page->gcolistnext)
        page->gcolistnext->gcolistprev = page->gcolistprev;
    if (page->gcolistprev)
        page->gcolistprev->gcolistnext = page->gcolistnext;
    else
        g->gcopages = page->gcolistnext;
}

static void linkfreepage(lua_Page** freepageset, lua_Page* page)
{
    page->prev = nullptr;
    page->next = *freepageset;
    if (page->next)
        page->next->prev = page;
    *freepageset = page;
}

static void unlinkfreepage(lua_Page** freepageset, lua_Page* page)
{
    if (page->next)
        page->next->prev = page->prev;
    if (page->prev)
        page->prev->next = page->next;
    else
        *freepageset = page->next;
    // A page with no free block is in no class list, and freeclassblock links it in again when one
    // of its blocks comes back.
    page->prev = nullptr;
    page->next = nullptr;
}

static lua_Page* newpage(lua_State* L, int pageSize, int blockSize, int blockCount)
{
    lua_Page* page = static_cast<lua_Page*>(hostallocorthrow(L, nullptr, 0, size_t(pageSize)));

    page->prev = page->next = nullptr;
    page->gcolistprev = page->gcolistnext = nullptr;
    page->pageSize = pageSize;
    page->blockSize = blockSize;
    page->freeList = nullptr;
    // Blocks are handed out from the last one down to offset 0. With 1018 blocks of 16 bytes this
    // starts at 1017 * 16 = 16272.
    page->freeNext = (blockCount - 1) * blockSize;
    page->busyBlocks = 0;

    poison(pageblocks(page), size_t(pageSize) - LUA_PAGEHEADERSIZE);
    return page;
}

static void freepage(lua_State* L, lua_Page* page)
{
    // The host may reuse this memory for anything, so no part of it may stay poisoned.
    unpoison(page, size_t(page->pageSize));
    hostalloc(L, page, size_t(page->pageSize), 0);
}

static lua_Page* newclasspage(lua_State* L, int sizeClass, bool gco)
{
    int classSize = kSizeClassConfig.sizeOfClass[sizeClass];
    int pageSize = classSize > kSmallPageClassLimit ? kLargePageSize : kSmallPageSize;
    // Only plain blocks pay for a header: the 32-byte class takes 40 bytes a block and gets 407 on
    // a small page, where collectable objects of that class get 509.
    int blockSize = gco ? classSize : classSize + kBlockHeader;
    int blockCount = (pageSize - LUA_PAGEHEADERSIZE) / blockSize;

    global_State* g = L->global;
    lua_Page* page = newpage(L, pageSize, blockSize, blockCount);
    linkfreepage(gco ? &g->freegcopages[sizeClass] : &g->freepages[sizeClass], page);
    if (gco)
        linkgcopage(g, page);
    return page;
}

static void* readlink(const void* at)
{
    void* link;
    // The copy reads the pointer from raw bytes without treating them as a pointer object, which
    // keeps clear of the aliasing rules.
    memcpy(&link, at, sizeof(link));
    return link;
}

static void writelink(void* at, const void* link)
{
    memcpy(at, &link, sizeof(link));
}

// Takes a block from the head page of the class, making a page when there is none.
static char* newclassblock(lua_State* L, int sizeClass, bool gco, lua_Page** pageOut)
{
    global_State* g = L->global;
    lua_Page** freepageset = gco ? &g->freegcopages[sizeClass] : &g->freepages[sizeClass];
    lua_Page* page = *freepageset ? *freepageset : newclasspage(L, sizeClass, gco);

    char* block;
    // Blocks never used go first, then freed ones in last-in, first-out order. A page in the class
    // list has at least one of the two, so the free list cannot be empty in the other branch.
    if (page->freeNext >= 0)
    {
        block = pageblocks(page) + page->freeNext;
        page->freeNext -= page->blockSize;
    }
    else
    {
        block = static_cast<char*>(page->freeList);
        page->freeList = readlink(gco ? block + kGcoLinkOffset : block);
    }
    unpoison(block, size_t(page->blockSize));

    page->busyBlocks++;
    // Taking the last free block removes the page from its class list, which keeps the rule that
    // the head page can serve the next request.
    if (page->freeNext < 0 && page->freeList == nullptr)
        unlinkfreepage(freepageset, page);

    *pageOut = page;
    return block;
}

static void freeclassblock(lua_State* L, int sizeClass, char* block, lua_Page* page, bool gco)
{
    global_State* g = L->global;
    lua_Page** freepageset = gco ? &g->freegcopages[sizeClass] : &g->freepages[sizeClass];

    // This test must come before the block joins the free list, since it asks whether the page was
    // full and therefore unlisted. Afterwards the page is listed in either case, which the
    // unlinking below relies on.
    if (page->freeList == nullptr && page->freeNext < 0)
        linkfreepage(freepageset, page);

    if (gco)
    {
        // The zero tag is how luaM_visitpage tells a freed block from a live object.
        block[0] = 0;
        writelink(block + kGcoLinkOffset, page->freeList);
    }
    else
    {
        writelink(block, page->freeList);
    }
    page->freeList = block;
    poisonfreedblock(block, page->blockSize, gco);

    // An empty page goes straight back to the host, so it must first leave each list that holds
    // it. After this the caller may not touch the page.
    if (--page->busyBlocks == 0)
    {
        unlinkfreepage(freepageset, page);
        if (gco)
            unlinkgcopage(g, page);
        freepage(L, page);
    }
}

static void* newblock(lua_State* L, size_t nsize)
{
    int nclass = sizeclass(nsize);
    if (nclass < 0)
        return hostallocorthrow(L, nullptr, 0, nsize);

    lua_Page* page;
    char* block = newclassblock(L, nclass, false, &page);
    // The header has two uses: the page pointer while the block is live, and the free-list link
    // once it is freed.
    writelink(block, page);
    return block + kBlockHeader;
}

static void freeblock(lua_State* L, void* block, size_t osize)
{
    int oclass = sizeclass(osize);
    if (oclass < 0)
    {
        // a size of 0 was never a block: the host has nothing to free
        if (osize != 0)
            hostalloc(L, block, osize, 0);
        return;
    }

    char* raw = static_cast<char*>(block) - kBlockHeader;
    // The page pointer is read before the call, because freeing the block overwrites that word
    // with the link.
    freeclassblock(L, oclass, raw, static_cast<lua_Page*>(readlink(raw)), false);
}

void* luaM_new_(lua_State* L, size_t nsize, uint8_t memcat)
{
    void* block = newblock(L, nsize);
    // Counting comes after the allocation, so a throw for lack of memory leaves the totals as they
    // were.
    account(L, memcat, 0, nsize);
    reportallocation(L, 0, nsize);
    return block;
}

GCObject* luaM_newgco_(lua_State* L, size_t nsize, uint8_t memcat)
{
    // Every object holds at least its header and, once freed, the free-list link.
    VORN_ASSERT(nsize >= kGcoMinSize);

    char* block;
    lua_Page* page;
    int nclass = sizeclass(nsize);
    if (nclass >= 0)
    {
        block = newclassblock(L, nclass, true, &page);
    }
    else
    {
        // The page's sizes are ints: an object whose page size does not fit one is refused.
        if (nsize > size_t(INT_MAX - LUA_PAGEHEADERSIZE))
            luaD_throw(L, LUA_ERRMEM);

        int objectSize = int(nsize);
        page = newpage(L, objectSize + LUA_PAGEHEADERSIZE, objectSize, 1);
        // With the only block taken, the next offset is one block below 0, as on a used-up class
        // page. The page walk adds the block size back and starts at offset 0.
        page->freeNext = -objectSize;
        page->busyBlocks = 1;
        linkgcopage(L->global, page);
        block = pageblocks(page);
        unpoison(block, nsize);
    }

    account(L, memcat, 0, nsize);
    reportallocation(L, 0, nsize);
    return reinterpret_cast<GCObject*>(block);
}

void luaM_free_(lua_State* L, void* block, size_t osize, uint8_t memcat)
{
    freeblock(L, block, osize);
    account(L, memcat, osize, 0);
}

void luaM_freegco_(lua_State* L, GCObject* block, size_t osize, uint8_t memcat, lua_Page* page)
{
    int oclass = sizeclass(osize);
    if (oclass >= 0)
    {
        freeclassblock(L, oclass, reinterpret_cast<char*>(block), page, true);
    }
    else
    {
        // A large object has its page to itself, and that page was never in a class list, so only
        // the collector's chain needs mending.
        unlinkgcopage(L->global, page);
        freepage(L, page);
    }
    account(L, memcat, osize, 0);
}

void* luaM_realloc_(lua_State* L, void* block, size_t osize, size_t nsize, uint8_t memcat)
{
    void* result;
    // The host resizes only when neither size has a class, as from 2000 to 4000 bytes. Other
    // changes move the data to a new block, even from 100 to 110 bytes within one class, so old
    // pointers must be dropped. From 0 to 0 nothing is allocated or freed.
    if (sizeclass(osize) < 0 && sizeclass(nsize) < 0 && (osize != 0 || nsize != 0))
    {
        result = hostallocorthrow(L, block, osize, nsize);
    }
    else
    {
        // a new size of 0 is no block: nothing to allocate for it
        result = nsize > 0 ? newblock(L, nsize) : nullptr;
        if (osize > 0 && nsize > 0)
            memcpy(result, block, osize < nsize ? osize : nsize);
        // The old block goes last: its bytes are needed for the copy, and if newblock throws, the
        // caller still owns it intact.
        freeblock(L, block, osize);
    }

    account(L, memcat, osize, nsize);
    reportallocation(L, osize, nsize);
    return result;
}

void luaM_toobig(lua_State* L)
{
    luaG_runerrorL(L, "memory allocation error: block too big");
}

static int pageblockcount(const lua_Page* page)
{
    return page->blockSize > 0 ? (page->pageSize - LUA_PAGEHEADERSIZE) / page->blockSize : 0;
}

// The walk starts at the lowest block handed out so far, as those below it were never written and
// hold no tag to test.
void luaM_getpagewalkinfo(lua_Page* page, char** start, char** end, int* busyBlocks, int* blockSize)
{
    *start = pageblocks(page) + (page->freeNext + page->blockSize);
    *end = pageblocks(page) + pageblockcount(page) * page->blockSize;
    *busyBlocks = page->busyBlocks;
    *blockSize = page->blockSize;
}

void luaM_getpageinfo(lua_Page* page, int* pageBlocks, int* busyBlocks, int* blockSize, int* pageSize)
{
    *pageBlocks = pageblockcount(page);
    *busyBlocks = page->busyBlocks;
    *blockSize = page->blockSize;
    *pageSize = page->pageSize;
}

lua_Page* luaM_getnextpage(lua_Page* page)
{
    return page->gcolistnext;
}

void luaM_visitpage(lua_Page* page, void* context, lua_GCObjectVisitor visitor)
{
    char* start;
    char* end;
    int busyBlocks;
    int blockSize;
    luaM_getpagewalkinfo(page, &start, &end, &busyBlocks, &blockSize);

    for (char* pos = start; pos < end; pos += blockSize)
    {
        GCObject* gco = reinterpret_cast<GCObject*>(pos);
        if (gco->gch.tt == 0)
            continue;

        if (visitor(context, page, gco))
        {
            // The last busy block went with the page itself: nothing more may be read.
            if (busyBlocks == 1)
                return;
            // The local count follows the page's own, which cannot be read once the visitor has
            // freed the last object. A visitor must therefore return true exactly when it freed
            // the object.
            busyBlocks--;
        }
    }
}

void luaM_visitgco(lua_State* L, void* context, lua_GCObjectVisitor visitor)
{
    for (lua_Page* curr = L->global->gcopages; curr;)
    {
        // The next page is fetched first because the visitor may free the current one. It must not
        // free objects on other pages, or this pointer could dangle.
        lua_Page* next = curr->gcolistnext;
        luaM_visitpage(curr, context, visitor);
        curr = next;
    }
}
