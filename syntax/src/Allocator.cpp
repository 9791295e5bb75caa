#include "Vorn/Allocator.h"

namespace Vorn
{

Allocator::Allocator()
    : root(nullptr)
    , cursor(nullptr)
    , end(nullptr)
    , spare(nullptr)
{
    allocateFromNewPage(0);
}

Allocator::Allocator(Allocator&& rhs)
    : root(rhs.root)
    , cursor(rhs.cursor)
    , end(rhs.end)
    , spare(rhs.spare)
{
    rhs.root = nullptr;
    rhs.cursor = nullptr;
    rhs.end = nullptr;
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
    end = page->data + (dataSize & ~(kAlignment - 1));
    cursor = size > kPageSize ? end : page->data + roundUp(size);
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
