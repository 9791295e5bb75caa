#include "Vorn/Allocator.h"

#include <stdint.h>

namespace Vorn
{

Allocator::Allocator()
    : root(nullptr)
    , offset(0)
{
    allocateFromNewPage(0);
}

Allocator::Allocator(Allocator&& rhs)
    : root(rhs.root)
    , offset(rhs.offset)
{
    rhs.root = nullptr;
    rhs.offset = 0;
}

Allocator::~Allocator()
{
    Page* page = root;
    while (page)
    {
        Page* next = page->next;
        ::operator delete(page);
        page = next;
    }
}

void* Allocator::allocate(size_t size)
{
    if (root)
    {
        uintptr_t pageData = uintptr_t(root->data);
        uintptr_t pageEnd = pageData + kPageSize;
        uintptr_t result = (pageData + offset + kAlignment - 1) & ~uintptr_t(kAlignment - 1);

        // Compared without forming result + size, which could wrap for huge requests.
        if (result <= pageEnd && size <= pageEnd - result)
        {
            offset = result + size - pageData;
            return reinterpret_cast<void*>(result);
        }
    }

    return allocateFromNewPage(size);
}

void* Allocator::allocateFromNewPage(size_t size)
{
    // An oversized page keeps the standard layout with a longer data area.
    constexpr size_t kPageHeaderSize = offsetof(Page, data);
    size_t dataSize = size > kPageSize ? size : kPageSize;
    if (dataSize > SIZE_MAX - kPageHeaderSize)
        throw std::bad_alloc();

    Page* page = static_cast<Page*>(::operator new(kPageHeaderSize + dataSize));
    page->next = root;

    root = page;
    offset = size;
    return page->data;
}

} // namespace Vorn
