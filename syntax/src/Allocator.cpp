#include "Vorn/Allocator.h"

namespace Vorn
{

Allocator::Allocator()
    : root(nullptr)
    , offset(0)
    , spare(nullptr)
{
    allocateFromNewPage(0);
}

Allocator::Allocator(Allocator&& rhs)
    : root(rhs.root)
    , offset(rhs.offset)
    , spare(rhs.spare)
{
    rhs.root = nullptr;
    rhs.offset = 0;
    rhs.spare = nullptr;
}

Allocator::~Allocator()
{
    freePages(root);
    freePages(spare);
}

void Allocator::reset()
{
    Page* page = root;
    while (page)
    {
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
    offset = 0;
    allocateFromNewPage(0);
}

void* Allocator::allocateFromNewPage(size_t size)
{
    // An oversized page keeps the standard layout with a longer data area.
    Page* page = takePage(size > kPageSize ? size : kPageSize);
    page->next = root;

    root = page;
    offset = size;
    return page->data;
}

Allocator::Page* Allocator::takePage(size_t dataSize)
{
    if (dataSize == kPageSize && spare)
    {
        Page* page = spare;
        spare = page->next;
        return page;
    }

    constexpr size_t kPageHeaderSize = offsetof(Page, data);
    if (dataSize > SIZE_MAX - kPageHeaderSize)
        throw std::bad_alloc();

    Page* page = static_cast<Page*>(::operator new(kPageHeaderSize + dataSize));
    page->dataSize = dataSize;
    return page;
}

void Allocator::freePages(Page* page)
{
    while (page)
    {
        Page* next = page->next;
        ::operator delete(page);
        page = next;
    }
}

} // namespace Vorn
