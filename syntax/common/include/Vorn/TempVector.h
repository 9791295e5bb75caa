#pragma once

#include "Vorn/Common.h"

#include <stddef.h>

#include <type_traits>
#include <vector>

namespace Vorn
{

// A scratch list that appends to a shared vector and gives its elements back when it is
// destroyed. TempVectors over one shared vector nest like a stack: only the most recently
// created live one may append, and it is destroyed before the ones created earlier.
template<typename T>
class TempVector
{
public:
    explicit TempVector(std::vector<T>& storage)
        : storage(storage)
        , offset(storage.size())
        , count(0)
    {
    }

    ~TempVector()
    {
        VORN_ASSERT(storage.size() == offset + count);

        if constexpr (std::is_trivially_destructible_v<T>)
        {
            // No element has anything to run, so they all go in one step.
            storage.erase(storage.begin() + offset, storage.end());
        }
        else
        {
            // Elements go from the last one backwards, as they were pushed.
            while (storage.size() > offset)
                storage.pop_back();
        }
    }

    TempVector(const TempVector&) = delete;
    TempVector& operator=(const TempVector&) = delete;

    void push_back(const T& item)
    {
        VORN_ASSERT(storage.size() == offset + count);

        storage.push_back(item);
        ++count;
    }

    T& operator[](size_t index)
    {
        VORN_ASSERT(index < count);
        return storage[offset + index];
    }

    const T& operator[](size_t index) const
    {
        VORN_ASSERT(index < count);
        return storage[offset + index];
    }

    const T& front() const
    {
        return (*this)[0];
    }

    const T& back() const
    {
        return (*this)[count - 1];
    }

    bool empty() const
    {
        return count == 0;
    }

    size_t size() const
    {
        return count;
    }

    T* begin()
    {
        return storage.data() + offset;
    }

    const T* begin() const
    {
        return storage.data() + offset;
    }

    T* end()
    {
        return begin() + count;
    }

    const T* end() const
    {
        return begin() + count;
    }

private:
    std::vector<T>& storage;
    // Size of the shared vector when this list began: the index of its first element.
    size_t offset;
    size_t count;
};

} // namespace Vorn
