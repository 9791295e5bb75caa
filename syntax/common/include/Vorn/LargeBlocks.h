#pragma once

#include <stddef.h>

namespace Vorn
{

// Storage for blocks big enough to span many memory pages and read at random, such as the arena
// of a large module or a hash table of a hundred thousand slots. Where the system can back such a
// block with large pages it is placed and advised so: one large page in place of hundreds of small
// ones spares most page faults and address-translation misses. Smaller blocks come from the heap.
void* allocateLargeBlock(size_t size);

// Gives back a block of allocateLargeBlock; size is the size it was allocated with.
void freeLargeBlock(void* block, size_t size);

// The size from which blocks are placed on large-page boundaries.
constexpr size_t kLargeBlockThreshold = size_t(2) << 20;

// A block of system pages of its own, given back to the system when it is freed. The heap keeps
// what is freed in its midst, so memory let go piece by piece while more is being built, such as
// the parts of a result as they are copied into it, only lowers the peak when it comes from here.
// Its pages are backed as they are first written.
void* allocatePageBlock(size_t size);

// Gives back a block of allocatePageBlock; size is the size it was allocated with.
void freePageBlock(void* block, size_t size);

// Owns one block of allocatePageBlock, until it is destroyed or released.
class PageBlock
{
public:
    explicit PageBlock(size_t size)
        : block(static_cast<char*>(allocatePageBlock(size)))
        , size(size)
    {
    }

    PageBlock(PageBlock&& rhs) noexcept
        : block(rhs.block)
        , size(rhs.size)
    {
        rhs.block = nullptr;
    }

    ~PageBlock()
    {
        release();
    }

    PageBlock(const PageBlock&) = delete;
    PageBlock& operator=(const PageBlock&) = delete;
    PageBlock& operator=(PageBlock&&) = delete;

    char* data() const
    {
        return block;
    }

    void release()
    {
        freePageBlock(block, size);
        block = nullptr;
    }

private:
    char* block;
    size_t size;
};

} // namespace Vorn
