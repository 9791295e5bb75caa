// A host allocator that counts what a state holds, checks that every block comes back with
// the size it was given, and can refuse the Nth allocation. The VM tests and the script
// runner share it; each reports the faults it records in its own way.
#pragma once

// Under the address sanitizer every reallocation moves the block, so that a caller still using
// the old one shows up; elsewhere blocks grow in place where the C library can, as a host's
// would, so that the benchmarks measure the VM rather than this heap.
#if defined(__SANITIZE_ADDRESS__)
#define COUNTED_HEAP_MOVES_BLOCKS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define COUNTED_HEAP_MOVES_BLOCKS 1
#endif
#endif

#include "lua.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <unordered_map>
#include <vector>

class CountedHeap
{
public:
    CountedHeap() = default;
    CountedHeap(const CountedHeap&) = delete;
    CountedHeap& operator=(const CountedHeap&) = delete;

    ~CountedHeap()
    {
        for (auto& [block, size] : blocks)
            free(reinterpret_cast<void*>(block));
    }

    static void* alloc(void* ud, void* ptr, size_t osize, size_t nsize)
    {
        return static_cast<CountedHeap*>(ud)->realloc(ptr, osize, nsize);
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
    // Every call, frees and calls with nothing to do included.
    size_t calls = 0;
    size_t lastRequest = 0;
    // Blocks that came back wrongly, in the order they did.
    std::vector<std::string> faults;

private:
    void* realloc(void* ptr, size_t osize, size_t nsize)
    {
        calls++;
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

        void* result = resize(ptr, osize, nsize);
        if (result)
            remember(result, nsize);
        return result;
    }

#ifdef COUNTED_HEAP_MOVES_BLOCKS
    void* resize(void* ptr, size_t osize, size_t nsize)
    {
        void* result = malloc(nsize);
        if (result == nullptr)
            return nullptr;
        if (ptr)
        {
            memcpy(result, ptr, osize < nsize ? osize : nsize);
            forget(reinterpret_cast<uintptr_t>(ptr), osize);
            free(ptr);
        }
        return result;
    }
#else
    void* resize(void* ptr, size_t osize, size_t nsize)
    {
        // The old block is checked first: once the C library has it, it may be gone.
        if (ptr)
            forget(reinterpret_cast<uintptr_t>(ptr), osize);
        void* result = ::realloc(ptr, nsize);
        if (result == nullptr && ptr)
            remember(ptr, osize);
        return result;
    }
#endif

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
            faults.push_back("a block the allocator never gave out came back");
            return;
        }
        if (it->second != size)
            faults.push_back("a block of " + std::to_string(it->second) + " bytes came back as " + std::to_string(size));
        liveBytes -= it->second;
        liveBlocks--;
        blocks.erase(it);
    }

    std::unordered_map<uintptr_t, size_t> blocks;
    size_t failAt = 0;
};
