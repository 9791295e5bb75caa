/*
 * Holds a growable array whose elements pointer refers either to the storage bytes inside the
 * object or to a heap buffer with space for room elements. Slots below count hold live objects and
 * the rest are raw memory, so adding constructs in place and removing runs the destructor.
 * Outgrowing room leads to grow, which relocates the elements and so invalidates pointers,
 * references and iterators. Copies go through appendCopies and moves through takeOver, which can
 * adopt a heap buffer whole.
 */
#pragma once

#include "Vorn/Common.h"

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <initializer_list>
#include <memory>
#include <new>
#include <stdexcept>
#include <type_traits>
#include <utility>

namespace Vorn
{

// A vector that keeps up to N elements in place and moves to the heap when it outgrows
// them; once on the heap it stays there.
template<typename T, uint32_t N>
class SmallVector
{
    static_assert(N > 0, "a small vector needs inline room");

public:
    using value_type = T;
    using iterator = T*;
    using const_iterator = const T*;

    SmallVector() = default;

    SmallVector(std::initializer_list<T> items)
    {
        appendCopies(items.begin(), items.size());
    }

    SmallVector(const SmallVector& other)
    {
        appendCopies(other);
    }

    SmallVector(SmallVector&& other) noexcept
    {
        takeOver(other);
    }

    SmallVector& operator=(const SmallVector& other)
    {
        if (this != &other)
        {
            // Only the elements go; a heap buffer is kept and reused when it has the room.
            clear();
            appendCopies(other);
        }
        return *this;
    }

    SmallVector& operator=(SmallVector&& other) noexcept
    {
        if (this != &other)
        {
            // takeOver may overwrite elements and room, so the old buffer must be freed before it,
            // and the old elements destroyed before that.
            clear();
            releaseHeapBuffer();
            takeOver(other);
        }
        return *this;
    }

    ~SmallVector()
    {
        clear();
        releaseHeapBuffer();
    }

    void push_back(const T& item)
    {
        emplace_back(item);
    }

    void push_back(T&& item)
    {
        emplace_back(std::move(item));
    }

    template<typename... Args>
    T& emplace_back(Args&&... args)
    {
        if (count == room)
        {
            // The argument may live in this vector, so build it before the buffer moves.
            T item(std::forward<Args>(args)...);
            grow(size_t(count) + 1);
            return *new (elements + count++) T(std::move(item));
        }

        // No buffer moves here, so an argument that refers into this vector stays valid while the
        // new element is built.
        return *new (elements + count++) T(std::forward<Args>(args)...);
    }

    void pop_back()
    {
        VORN_ASSERT(count > 0);
        elements[--count].~T();
    }

    // New elements are value-initialised (zeroed for plain data).
    void resize(size_t newSize)
    {
        if (newSize > room)
            grow(newSize);

        while (count > newSize)
            pop_back();
        while (count < newSize)
            new (elements + count++) T();
    }

    void reserve(size_t newRoom)
    {
        if (newRoom > room)
            grow(newRoom);
    }

    void clear()
    {
        while (count > 0)
            pop_back();
    }

    T& operator[](size_t index)
    {
        VORN_ASSERT(index < count);
        return elements[index];
    }

    const T& operator[](size_t index) const
    {
        VORN_ASSERT(index < count);
        return elements[index];
    }

    T& front()
    {
        return (*this)[0];
    }

    const T& front() const
    {
        return (*this)[0];
    }

    T& back()
    {
        // On an empty vector count - 1 wraps to 4294967295, which the index assertion rejects.
        return (*this)[count - 1];
    }

    const T& back() const
    {
        return (*this)[count - 1];
    }

    T* data()
    {
        return elements;
    }

    const T* data() const
    {
        return elements;
    }

    size_t size() const
    {
        return count;
    }

    size_t capacity() const
    {
        return room;
    }

    bool empty() const
    {
        return count == 0;
    }

    T* begin()
    {
        return elements;
    }

    const T* begin() const
    {
        return elements;
    }

    T* end()
    {
        return elements + count;
    }

    const T* end() const
    {
        return elements + count;
    }

private:
    T* inlineElements()
    {
        return reinterpret_cast<T*>(storage);
    }

    bool isInline() const
    {
        return elements == reinterpret_cast<const T*>(storage);
    }

    // Room grows by half when that is enough for n, else to n + 4.
    void grow(size_t n)
    {
        // With room 4, n = 5 gives 6, while for n = 6 the grown 6 is not larger and the result is
        // 10. From room 1 the half rounds down to 0, so n = 2 gives 6.
        size_t grown = size_t(room) + room / 2;
        size_t newRoom = grown > n ? grown : n + 4;
        // count and room are 32 bits wide, so a larger size could not be recorded.
        if (newRoom > UINT32_MAX)
            throw std::length_error("SmallVector is too large");

        T* newElements = std::allocator<T>().allocate(newRoom);
        relocate(newElements, elements, count);

        // This frees the old buffer by the old elements and room, so both are replaced only
        // afterwards; set earlier, the new buffer would be freed instead.
        releaseHeapBuffer();
        elements = newElements;
        room = uint32_t(newRoom);
    }

    void releaseHeapBuffer()
    {
        // deallocate needs the element count that was allocated, which room still holds. The
        // elements must already be destroyed or relocated, since no destructor runs here.
        if (!isInline())
            std::allocator<T>().deallocate(elements, room);

        elements = inlineElements();
        room = N;
    }

    // Plain data (such as IR operands) is copied in one block instead of element by element.
    static constexpr bool kPlain = std::is_trivially_copyable<T>::value;

    // Moves n elements into raw storage and ends the lives of the sources.
    static void relocate(T* to, T* from, uint32_t n)
    {
        // Trivially copyable types have trivial destructors, so in this branch the sources need no
        // explicit end.
        if constexpr (kPlain)
        {
            if (n != 0)
                memcpy(static_cast<void*>(to), static_cast<const void*>(from), sizeof(T) * n);
        }
        else
        {
            for (uint32_t i = 0; i < n; ++i)
            {
                new (to + i) T(std::move(from[i]));
                from[i].~T();
            }
        }
    }

    void appendCopies(const T* items, size_t n)
    {
        // This may free the current buffer, so items must not point into this vector.
        reserve(count + n);
        if constexpr (kPlain)
        {
            if (n != 0)
                memcpy(static_cast<void*>(elements + count), static_cast<const void*>(items), sizeof(T) * n);
            count += uint32_t(n);
        }
        else
        {
            for (size_t i = 0; i < n; ++i)
                new (elements + count++) T(items[i]);
        }
    }

    void appendCopies(const SmallVector& other)
    {
        appendCopies(other.elements, other.count);
    }

    // Expects room for other's elements; leaves them moved from.
    void appendMoves(SmallVector& other)
    {
        if constexpr (kPlain)
        {
            appendCopies(other);
        }
        else
        {
            for (uint32_t i = 0; i < other.count; ++i)
                new (elements + count++) T(std::move(other.elements[i]));
        }
    }

    // Expects this vector empty and inline; leaves other empty and inline.
    void takeOver(SmallVector& other)
    {
        // Inline elements live inside other itself, so their address cannot be handed over and
        // they are transferred instead.
        if (other.isInline())
        {
            appendMoves(other);
            other.clear();
        }
        else
        {
            // The buffer changes owner without an element being touched; resetting other's count
            // keeps its destructor from destroying elements that now belong here.
            elements = other.elements;
            count = other.count;
            room = other.room;
            other.elements = other.inlineElements();
            other.count = 0;
            other.room = N;
        }
    }

    // Every constructor starts from these defaults, which are the empty inline state that takeOver
    // expects.
    T* elements = inlineElements();
    uint32_t count = 0;
    uint32_t room = N;
    // Raw bytes aligned for T, so creating an empty vector constructs no elements.
    alignas(T) unsigned char storage[sizeof(T) * N];
};

} // namespace Vorn
