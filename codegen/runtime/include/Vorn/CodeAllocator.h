// Executable memory: blocks mapped on demand and filled from the front with page-aligned
// allocations of constant data followed by code, each made read-and-execute once copied. Every
// block begins with unwind records that describe the entry gate's frame, so that the system
// unwinder can walk through any native code in it.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <vector>

namespace Vorn
{
namespace CodeGen
{

// Told of every mapping (old pointer null) and unmapping (new pointer null) of executable memory.
using AllocationCallback = void(void* context, void* oldPointer, size_t oldSize, void* newPointer, size_t newSize);

// All zero when the allocation failed.
struct CodeAllocationData
{
    // The copied data, after the block's unwind records when the block is new
    uint8_t* start = nullptr;
    // Rounded data size plus code size
    size_t size = 0;
    uint8_t* codeStart = nullptr;
    uint8_t* allocationStart = nullptr;
    size_t allocationSize = 0;
};

class CodeAllocator
{
public:
    // Room kept at the start of every block for its unwind records
    static constexpr size_t kMaxUnwindDataSize = 256;
    // Code starts at this alignment
    static constexpr size_t kCodeAlignment = 32;

    CodeAllocator(size_t blockSize, size_t maxTotalSize);
    CodeAllocator(size_t blockSize, size_t maxTotalSize, AllocationCallback* allocationCallback, void* allocationCallbackContext);
    ~CodeAllocator();

    CodeAllocator(const CodeAllocator&) = delete;
    CodeAllocator& operator=(const CodeAllocator&) = delete;

    // Places the data so that it ends where the code, 32-byte aligned, begins.
    CodeAllocationData allocate(const uint8_t* data, size_t dataSize, const uint8_t* code, size_t codeSize);

    // Makes the allocation's pages writable again; they are not reused.
    void deallocate(CodeAllocationData codeAllocationData);

    size_t alignToPageSize(size_t size) const;

    // Given to the unwind hooks; set by the owner, like the hooks
    void* context = nullptr;
    // Writes and registers a new block's unwind records; beginOffset := where code may start in
    // the block. Null when it could not.
    void* (*createBlockUnwindInfo)(void* context, uint8_t* block, size_t blockSize, size_t& beginOffset) = nullptr;
    void (*destroyBlockUnwindInfo)(void* context, void* unwindData) = nullptr;

    // Next free byte of the current block, always page-aligned, and the block's end
    uint8_t* blockPos = nullptr;
    uint8_t* blockEnd = nullptr;

    std::vector<uint8_t*> blocks;
    std::vector<void*> unwindInfos;

    size_t blockSize = 0;
    size_t maxTotalSize = 0;

    // Allocations not yet deallocated
    size_t liveAllocations = 0;

    AllocationCallback* allocationCallback = nullptr;
    void* allocationCallbackContext = nullptr;

private:
    CodeAllocationData allocateWithProtectedData(const uint8_t* data, size_t dataSize, const uint8_t* code, size_t codeSize);

    // Takes a new block when the current one has fewer than size bytes left; startOffset := where
    // the allocation's bytes may begin.
    bool reserve(size_t size, size_t& startOffset);
    bool allocateNewBlock(size_t& unwindInfoSize);

    // Counts the allocation of allocationSize bytes at blockPos and moves past it.
    CodeAllocationData commit(size_t startOffset, size_t size, size_t codeOffset, size_t codeSize, size_t allocationSize);

    uint8_t* allocatePages(size_t size) const;
    void freePages(uint8_t* pointer, size_t size) const;
};

// The unwind hooks; their context is the code generation context's UnwindBuilder.
void* createBlockUnwindInfo(void* context, uint8_t* block, size_t blockSize, size_t& beginOffset);
void destroyBlockUnwindInfo(void* context, void* unwindData);

// Whether the system unwinder takes the records native code needs.
bool isUnwindSupported();

} // namespace CodeGen
} // namespace Vorn
