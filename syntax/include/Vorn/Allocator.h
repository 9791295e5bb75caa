#pragma once

#include <stddef.h>
#include <stdint.h>

#include <new>
#include <type_traits>
#include <utility>

namespace Vorn
{

// The arena of one compilation: everything placed in it lives until the arena is
// destroyed or reset and is freed all at once. Destructors of arena objects never run.
class Allocator
{
public:
    static constexpr size_t kPageSize = 8192;
    static constexpr size_t kAlignment = 8;

    Allocator();
    Allocator(Allocator&& rhs);
    ~Allocator();

    Allocator(const Allocator&) = delete;
    Allocator& operator=(const Allocator&) = delete;
    Allocator& operator=(Allocator&&) = delete;

    // size bytes aligned to 8; never returns null (heap exhaustion throws).
    void* allocate(size_t size)
    {
        // Bumping within the head page is the common case and stays inline. The free space of
        // the head page is always a multiple of 8, so whatever fits still fits once rounded up,
        // and the cursor stays aligned.
        if (size <= size_t(end - cursor) && cursor)
        {
            char* result = cursor;
            cursor += roundUp(size);
            return result;
        }

        return allocateFromNewPage(size);
    }

    // Ends the life of everything placed so far. Pages of the standard size are kept for the
    // allocations that follow, so compiling file after file in one arena does not hand its
    // memory back to the heap only to ask for it again; what is kept never exceeds the most
    // the arena held at once, and the uncarved rest of its newest slab. Oversized pages are freed.
    void reset();

    // Reads into the caches whatever part of [from, to) the arena's slabs hold. Objects are placed in
    // the order they are made, so a tree built bottom-up lies between the node made before it and
    // its root: reading that range in one sequential sweep, ahead of a walk over the tree, turns the
    // walk's scattered misses into a stream the hardware fetches at full speed. Addresses outside
    // the slabs are skipped, so any two addresses are safe.
    void warm(const void* from, const void* to) const;

    template<typename T, typename... Args>
    T* alloc(Args&&... args)
    {
        static_assert(std::is_trivially_destructible<T>::value, "arena objects are never destroyed");
        static_assert(alignof(T) <= kAlignment, "arena storage is only 8-byte aligned");

        return new (allocate(sizeof(T))) T(std::forward<Args>(args)...);
    }

private:
    // The header of a heap block whose data area follows it. The area is not a declared member
    // array, as an oversized page's area is longer than any fixed bound: its end is formed from
    // the block's own address, which keeps the pointer arithmetic within the block.
    struct Page
    {
        Page* next;
        // kPageSize, or more for a page made for one oversized request.
        size_t dataSize;

        char* data()
        {
            return reinterpret_cast<char*>(this + 1);
        }
    };

    static_assert(sizeof(Page) % kAlignment == 0, "the data area after the header stays aligned");
    static constexpr size_t kStandardPageBlockSize = sizeof(Page) + kPageSize;

    // The size rounded up to the alignment; only for sizes that fit a page.
    static size_t roundUp(size_t size)
    {
        return (size + kAlignment - 1) & ~(kAlignment - 1);
    }

    // Standard pages are carved from slabs, so that a large arena is a few large blocks (see
    // LargeBlocks.h) rather than thousands of small heap blocks. Slabs live until the arena dies.
    struct Slab
    {
        Slab* next;
        size_t size;
    };

    void* allocateFromNewPage(size_t size);
    Page* takePage(size_t dataSize);
    Page* carveStandardPage();
    void openSlab();
    static void freeOversizedPages(Page* page);
    void freeSlabs();

    // The most recently opened page, head of the list of all pages in use.
    Page* root;
    // The free part of the head page's data area: null for an arena without pages.
    char* cursor;
    char* end;
    // Standard pages left over by reset, waiting to be reused.
    Page* spare;
    // Every slab, the newest first; the uncarved rest of the newest one.
    Slab* slabs;
    char* slabCursor;
    char* slabEnd;
};

// A view of arena-held elements; it owns nothing and never destroys them.
template<typename T>
struct AstArray
{
    T* data = nullptr;
    size_t size = 0;

    T* begin()
    {
        return data;
    }

    const T* begin() const
    {
        return data;
    }

    T* end()
    {
        return data + size;
    }

    const T* end() const
    {
        return data + size;
    }

    T& operator[](size_t index)
    {
        return data[index];
    }

    const T& operator[](size_t index) const
    {
        return data[index];
    }
};

} // namespace Vorn
