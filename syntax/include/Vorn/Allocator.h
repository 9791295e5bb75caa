#pragma once

#include <stddef.h>

#include <new>
#include <type_traits>
#include <utility>

namespace Vorn
{

// The arena of one compilation: everything placed in it lives until the arena is
// destroyed and is freed all at once. Destructors of arena objects never run.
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
    void* allocate(size_t size);

    template<typename T, typename... Args>
    T* alloc(Args&&... args)
    {
        static_assert(std::is_trivially_destructible<T>::value, "arena objects are never destroyed");
        static_assert(alignof(T) <= kAlignment, "arena storage is only 8-byte aligned");

        return new (allocate(sizeof(T))) T(std::forward<Args>(args)...);
    }

private:
    struct Page
    {
        Page* next;
        alignas(kAlignment) char data[kPageSize];
    };

    void* allocateFromNewPage(size_t size);

    // The most recently created page, head of the list of all pages.
    Page* root;
    // Bytes of the head page's data area already handed out.
    size_t offset;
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
