#include "Vorn/LargeBlocks.h"

#include <new>

#if defined(__linux__)
#include <stdint.h>
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace Vorn
{

#if defined(__linux__)

static size_t roundUpToSystemPages(size_t size)
{
    size_t pageSize = size_t(sysconf(_SC_PAGESIZE));
    return (size + pageSize - 1) & ~(pageSize - 1);
}

// The block is mapped on a large-page boundary, by mapping one large page more and trimming both
// ends. It is advised for large pages and populated at once: a large block is about to be written
// through, and one call that backs it all is cheaper than a fault for every page.
static void* mapLargeBlock(size_t size)
{
    size_t mapped = size + kLargeBlockThreshold;
    char* base = static_cast<char*>(mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    if (base == MAP_FAILED)
        throw std::bad_alloc();

    uintptr_t alignMask = kLargeBlockThreshold - 1;
    char* block = reinterpret_cast<char*>((uintptr_t(base) + alignMask) & ~alignMask);
    char* tail = block + roundUpToSystemPages(size);

    if (block > base)
        munmap(base, block - base);
    munmap(tail, base + mapped - tail);

    // both are advice: a system that declines either still gives working memory
    madvise(block, size, MADV_HUGEPAGE);
#ifdef MADV_POPULATE_WRITE
    madvise(block, size, MADV_POPULATE_WRITE);
#endif
    return block;
}

static void unmapLargeBlock(void* block, size_t size)
{
    munmap(block, size);
}

#else

// Elsewhere large blocks come from the heap like any other.
static void* mapLargeBlock(size_t size)
{
    return ::operator new(size);
}

static void unmapLargeBlock(void* block, size_t)
{
    ::operator delete(block);
}

#endif

void* allocateLargeBlock(size_t size)
{
    return size < kLargeBlockThreshold ? ::operator new(size) : mapLargeBlock(size);
}

void freeLargeBlock(void* block, size_t size)
{
    if (!block)
        return;

    if (size < kLargeBlockThreshold)
        ::operator delete(block);
    else
        unmapLargeBlock(block, size);
}

} // namespace Vorn
