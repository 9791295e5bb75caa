// A host allocator for VM tests: it counts what the state holds, checks that every block
// comes back with the size it was given, and can refuse the Nth allocation.
#pragma once

#include "lstate.h"

#include <gtest/gtest.h>

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <unordered_map>

class CountingAllocator
{
public:
    CountingAllocator() = default;
    CountingAllocator(const CountingAllocator&) = delete;
    CountingAllocator& operator=(const CountingAllocator&) = delete;

    ~CountingAllocator()
    {
        EXPECT_EQ(liveBytes, 0u) << "the state left memory behind";
        for (auto& [block, size] : blocks)
            free(reinterpret_cast<void*>(block));
    }

    static void* alloc(void* ud, void* ptr, size_t osize, size_t nsize)
    {
        return static_cast<CountingAllocator*>(ud)->realloc(ptr, osize, nsize);
    }

    lua_State* newState()
    {
        return lua_newstate(alloc, this);
    }

    // Allocation number n (counting from 1, reallocations included) returns null.
    void failAllocation(size_t n)
    {
        failAt = n;
    }

    size_t liveBytes = 0;
    size_t liveBlocks = 0;
    size_t allocations = 0;
    size_t lastRequest = 0;

private:
    void* realloc(void* ptr, size_t osize, size_t nsize)
    {
        if (nsize == 0)
        {
            if (ptr)
                forget(reinterpret_cast<uintptr_t>(ptr), osize);
            free(ptr);
            return nullptr;
        }

        lastRequest = nsize;
        if (++allocations == failAt)
            return nullptr;

        // Always a new block, so that a caller still using the old one shows up under the sanitizer.
        void* result = malloc(nsize);
        if (result == nullptr)
            return nullptr;
        if (ptr)
        {
            memcpy(result, ptr, osize < nsize ? osize : nsize);
            forget(reinterpret_cast<uintptr_t>(ptr), osize);
            free(ptr);
        }
        remember(result, nsize);
        return result;
    }

    void remember(void* block, size_t size)
    {
        blocks[reinterpret_cast<uintptr_t>(block)] = size;
        liveBytes += size;
        liveBlocks++;
    }

    void forget(uintptr_t block, size_t size)
    {
        auto it = blocks.find(block);
        if (it == blocks.end())
        {
            ADD_FAILURE() << "a block the allocator never gave out came back";
            return;
        }
        EXPECT_EQ(it->second, size) << "a block came back with another size than it was given";
        liveBytes -= it->second;
        liveBlocks--;
        blocks.erase(it);
    }

    std::unordered_map<uintptr_t, size_t> blocks;
    size_t failAt = 0;
};

// The categories' byte counters add up to the state's total.
inline void expectCategoriesSumToTotal(lua_State* L)
{
    size_t sum = 0;
    for (size_t bytes : L->global->memcatbytes)
        sum += bytes;
    EXPECT_EQ(sum, L->global->totalbytes);
}
