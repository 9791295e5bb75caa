/*
 * Supplies memory for an arena in pages: standard ones are carved out of large slabs, and a
 * request above kPageSize gets a heap block of its own. allocateFromNewPage gets a page from
 * takePage, puts it at the head of the root list and points cursor and end into it. A reset moves
 * standard pages to the spare list for reuse, while slabs stay until the destructor.
 */
#include "Vorn/Allocator.h"

#include "Vorn/LargeBlocks.h"

#include <stddef.h>
#include <stdint.h>

#include <algorithm>

namespace Vorn
{

// A small arena takes little; slabs then double up to the size that large pages can back.
static constexpr size_t kFirstSlabSize = size_t(64) << 10;

Allocator::Allocator()
    : root(nullptr)
    , cursor(nullptr)
    , end(nullptr)
    , spare(nullptr)
    , slabs(nullptr)
    , slabCursor(nullptr)
    , slabEnd(nullptr)
{
    allocateFromNewPage(0);
}

Allocator::Allocator(Allocator&& rhs)
    : root(rhs.root)
    , cursor(rhs.cursor)
    , end(rhs.end)
    , spare(rhs.spare)
    , slabs(rhs.slabs)
    , slabCursor(rhs.slabCursor)
    , slabEnd(rhs.slabEnd)
{
    // With the fields cleared, the destructor of rhs finds no page and no slab, so nothing is
    // freed twice.
    rhs.root = nullptr;
    rhs.cursor = nullptr;
    rhs.end = nullptr;
    rhs.spare = nullptr;
    rhs.slabs = nullptr;
    rhs.slabCursor = nullptr;
    rhs.slabEnd = nullptr;
}

Allocator::~Allocator()
{
    // spare pages are all standard ones, which the slabs hold
    freeOversizedPages(root);
    // Slabs go last: the walk above reads the headers of standard pages, which lie inside them.
    freeSlabs();
}

void Allocator::reset()
{
    Page* page = root;
    while (page)
    {
        // Saved first, because the link is overwritten or its memory freed below.
        Page* next = page->next;

        if (page->dataSize == kPageSize)
        {
            page->next = spare;
            spare = page;
        }
        else
        {
            ::operator delete(page);
        }

        page = next;
    }

    root = nullptr;
    cursor = nullptr;
    end = nullptr;
    allocateFromNewPage(0);
}

void* Allocator::allocateFromNewPage(size_t size)
{
    // An oversized page keeps the standard layout with a longer data area, and is full at once.
    size_t dataSize = size > kPageSize ? size : kPageSize;
    Page* page = takePage(dataSize);
    page->next = root;

    root = page;
    char* data = page->data();
    end = data + (dataSize & ~(kAlignment - 1));
    // Room left in the previous page is given up, as cursor and end now describe this one.
    cursor = size > kPageSize ? end : data + roundUp(size);
    return data;
}

Allocator::Page* Allocator::takePage(size_t dataSize)
{
    if (dataSize == kPageSize)
    {
        if (!spare)
            return carveStandardPage();

        Page* page = spare;
        spare = page->next;
        return page;
    }

    // Without this check the sum could wrap and yield a block smaller than requested.
    if (dataSize > SIZE_MAX - sizeof(Page))
        throw std::bad_alloc();

    Page* page = static_cast<Page*>(::operator new(sizeof(Page) + dataSize));
    page->dataSize = dataSize;
    return page;
}

Allocator::Page* Allocator::carveStandardPage()
{
    // Before the first slab both pointers are null, so the difference is 0 and a slab is opened.
    if (size_t(slabEnd - slabCursor) < kStandardPageBlockSize)
        openSlab();

    Page* page = reinterpret_cast<Page*>(slabCursor);
    slabCursor += kStandardPageBlockSize;
    page->dataSize = kPageSize;
    return page;
}

void Allocator::openSlab()
{
    size_t size = slabs ? std::min(slabs->size * 2, kLargeBlockThreshold) : kFirstSlabSize;

    Slab* slab = static_cast<Slab*>(allocateLargeBlock(size));
    slab->next = slabs;
    slab->size = size;
    slabs = slab;

    // pages follow the header at their own alignment
    static_assert(sizeof(Slab) % alignof(Page) == 0, "pages after the slab header stay aligned");
    slabCursor = reinterpret_cast<char*>(slab) + sizeof(Slab);
    slabEnd = reinterpret_cast<char*>(slab) + size;
}

void Allocator::warm(const void* from, const void* to) const
{
    constexpr uintptr_t kCacheLine = 64;

    // Rounds down to a line start: 0x1234 becomes 0x1200.
    uintptr_t begin = uintptr_t(from) & ~(kCacheLine - 1);
    uintptr_t end = uintptr_t(to);

    // Only the part of the range inside a slab is read, so oversized pages are skipped.
    for (const Slab* slab = slabs; slab && begin < end; slab = slab->next)
    {
        uintptr_t slabBegin = uintptr_t(slab);
        uintptr_t first = std::max(begin, slabBegin);
        uintptr_t last = std::min(end, slabBegin + slab->size);

        // a plain load per line, as prefetches in bulk are dropped once the queue of misses is full
        uint64_t sum = 0;
        for (uintptr_t line = first; line < last; line += kCacheLine)
            sum += *reinterpret_cast<const volatile uint64_t*>(line);
        (void)sum;
    }
}

void Allocator::freeOversizedPages(Page* page)
{
    while (page)
    {
        Page* next = page->next;

        if (page->dataSize != kPageSize)
            ::operator delete(page);

        page = next;
    }
}

void Allocator::freeSlabs()
{
    while (slabs)
    {
        Slab* next = slabs->next;
        freeLargeBlock(slabs, slabs->size);
        slabs = next;
    }
}

} // namespace Vorn
