/*
 * Hands out executable memory by advancing a position through large mapped blocks, in whole pages.
 * An allocation reserves room, mapping a new block with unwind records at its head when the
 * current one is too full, copies constant data so that it ends where the code starts, changes the
 * page protection, and only then commits by moving the position. A failure before the commit
 * returns an empty result and counts nothing as live. Freed ranges are not handed out again; the
 * destructor unmaps whole blocks. The two free functions at the end build and remove a block's
 * unwind records.
 */
#include "Vorn/CodeAllocator.h"

#include "ExecutableMemory.h"

#include "Vorn/Common.h"
#include "Vorn/UnwindBuilder.h"

#include <string.h>

// Read on each allocation, so one block can hold allocations of both layouts.
VORN_FASTFLAGVARIABLE(VornCodegenProtectData)

namespace Vorn
{
namespace CodeGen
{

// Rounds up by division, so 33 with alignment 32 gives 64 / 32 * 32 = 64, while 0 stays 0.
static size_t alignUp(size_t size, size_t alignment)
{
    return (size + alignment - 1) / alignment * alignment;
}

CodeAllocator::CodeAllocator(size_t sizeOfBlock, size_t sizeLimit)
    : CodeAllocator(sizeOfBlock, sizeLimit, nullptr, nullptr)
{
}

CodeAllocator::CodeAllocator(size_t sizeOfBlock, size_t sizeLimit, AllocationCallback* callback, void* callbackContext)
    : blockSize(sizeOfBlock)
    , maxTotalSize(sizeLimit)
    , allocationCallback(callback)
    , allocationCallbackContext(callbackContext)
{
}

CodeAllocator::~CodeAllocator()
{
    // The records lie inside the blocks, so they are deregistered while that memory is still
    // mapped.
    if (destroyBlockUnwindInfo)
    {
        for (void* unwindInfo : unwindInfos)
            destroyBlockUnwindInfo(context, unwindInfo);
    }

    for (uint8_t* block : blocks)
        freePages(block, blockSize);
}

CodeAllocationData CodeAllocator::allocate(const uint8_t* data, size_t dataSize, const uint8_t* code, size_t codeSize)
{
    if (FFlag::VornCodegenProtectData.value && dataSize != 0)
        return allocateWithProtectedData(data, dataSize, code, codeSize);

    size_t alignedDataSize = alignUp(dataSize, kCodeAlignment);
    // For 40 bytes of data and 100 of code at 32-byte alignment this is 64 + 100 = 164, with the
    // data at bytes 24 to 63 after startOffset.
    size_t totalSize = alignedDataSize + codeSize;

    // A block too small for its unwind records holds nothing
    if (blockSize < kMaxUnwindDataSize || totalSize > blockSize - kMaxUnwindDataSize)
        return {};

    size_t startOffset = 0;
    if (!reserve(totalSize, startOffset))
        return {};

    size_t codeOffset = startOffset + alignedDataSize;
    size_t allocationSize = alignToPageSize(startOffset + totalSize);

    // The data ends where the code begins, as the assemblers address it
    if (dataSize != 0)
        memcpy(blockPos + codeOffset - dataSize, data, dataSize);
    memcpy(blockPos + codeOffset, code, codeSize);

    if (!makePagesReadExecute(blockPos, allocationSize))
        return {};

    return commit(startOffset, totalSize, codeOffset, codeSize, allocationSize);
}

// Data and code on pages of their own; the data pages become read-only, not executable.
CodeAllocationData CodeAllocator::allocateWithProtectedData(const uint8_t* data, size_t dataSize, const uint8_t* code, size_t codeSize)
{
    // Assumes the worst case, a fresh block whose unwind records share the leading pages with the
    // data.
    if (codeSize + alignToPageSize(dataSize + kMaxUnwindDataSize) > blockSize)
        return {};

    size_t startOffset = 0;
    if (!reserve(codeSize + alignToPageSize(dataSize), startOffset))
        return {};

    // With 4096-byte pages, no records and 100 bytes of data, the code starts at 4096 and the data
    // at 3996, so no page holds both.
    size_t codeOffset = alignToPageSize(startOffset + dataSize);
    size_t allocationSize = alignToPageSize(codeOffset + codeSize);

    memcpy(blockPos + codeOffset - dataSize, data, dataSize);
    memcpy(blockPos + codeOffset, code, codeSize);

    if (!makePagesReadOnly(blockPos, codeOffset) || !makePagesReadExecute(blockPos + codeOffset, allocationSize - codeOffset))
        return {};

    return commit(startOffset, codeOffset - startOffset + codeSize, codeOffset, codeSize, allocationSize);
}

void CodeAllocator::deallocate(CodeAllocationData codeAllocationData)
{
    if (!codeAllocationData.allocationStart)
        return;

    // Covers whole pages from allocationStart, which for a block's first allocation include the
    // unwind records; these stay readable for the unwinder.
    makePagesReadWrite(codeAllocationData.allocationStart, codeAllocationData.allocationSize);

    VORN_ASSERT(liveAllocations != 0);
    liveAllocations--;
}

size_t CodeAllocator::alignToPageSize(size_t size) const
{
    return alignUp(size, getPageSize());
}

bool CodeAllocator::reserve(size_t size, size_t& startOffset)
{
    // Stays 0 within the current block, since records occupy only a block's head. When a new block
    // is taken, the tail of the old one is abandoned.
    startOffset = 0;
    if (size_t(blockEnd - blockPos) >= size)
        return true;

    size_t unwindInfoSize = 0;
    if (!allocateNewBlock(unwindInfoSize))
        return false;

    startOffset = unwindInfoSize;
    return true;
}

bool CodeAllocator::allocateNewBlock(size_t& unwindInfoSize)
{
    // Every block ever mapped counts, even if its code was freed. A refusal here leaves the
    // current block in place, so a smaller request may still fit.
    if ((blocks.size() + 1) * blockSize > maxTotalSize)
        return false;

    uint8_t* block = allocatePages(blockSize);
    if (!block)
        return false;

    blockPos = block;
    blockEnd = block + blockSize;
    // Recorded before the unwind step, so the destructor unmaps the block even if that step fails.
    blocks.push_back(block);

    if (createBlockUnwindInfo)
    {
        void* unwindInfo = createBlockUnwindInfo(context, block, blockSize, unwindInfoSize);
        if (!unwindInfo)
        {
            // Code placed here could not be unwound through: the block takes no allocation
            blockPos = blockEnd;
            return false;
        }

        unwindInfos.push_back(unwindInfo);
        unwindInfoSize = alignUp(unwindInfoSize, kCodeAlignment);
    }

    return true;
}

CodeAllocationData CodeAllocator::commit(size_t startOffset, size_t size, size_t codeOffset, size_t codeSize, size_t allocationSize)
{
    liveAllocations++;
    // Instruction fetch may still see stale bytes at these addresses until the cache is flushed,
    // so this comes before the caller gets the code's address.
    flushInstructionCache(blockPos + codeOffset, codeSize);

    CodeAllocationData result;
    result.start = blockPos + startOffset;
    result.size = size;
    result.codeStart = blockPos + codeOffset;
    result.allocationStart = blockPos;
    result.allocationSize = allocationSize;

    // Moves past whole pages, so later writes never touch pages already made executable. The clamp
    // keeps blockEnd - blockPos from going negative, which reserve would read as a huge size.
    blockPos = allocationSize < size_t(blockEnd - blockPos) ? blockPos + allocationSize : blockEnd;
    return result;
}

uint8_t* CodeAllocator::allocatePages(size_t size) const
{
    size_t mappedSize = alignToPageSize(size);
    uint8_t* pointer = mapPages(mappedSize);
    if (pointer && allocationCallback)
        allocationCallback(allocationCallbackContext, nullptr, 0, pointer, mappedSize);
    return pointer;
}

void CodeAllocator::freePages(uint8_t* pointer, size_t size) const
{
    // Repeats the rounding of allocatePages, so the size reported and unmapped equals the size
    // mapped.
    size_t mappedSize = alignToPageSize(size);
    if (allocationCallback)
        allocationCallback(allocationCallbackContext, pointer, mappedSize, nullptr, 0);
    unmapPages(pointer, mappedSize);
}

void* createBlockUnwindInfo(void* context, uint8_t* block, size_t blockSize, size_t& beginOffset)
{
    UnwindBuilder* unwind = static_cast<UnwindBuilder*>(context);

    // The records describe code from the first 32-byte boundary after them to the block's end
    size_t unwindSize = alignUp(unwind->getUnwindInfoSize(blockSize), CodeAllocator::kCodeAlignment);
    unwind->finalize(reinterpret_cast<char*>(block), unwindSize, block, blockSize);

    if (!registerFrames(block))
        return nullptr;

    beginOffset = unwindSize + unwind->getBeginOffset();
    // The block's own address serves as the handle, because the records start at its first byte;
    // destroyBlockUnwindInfo deregisters them by it.
    return block;
}

void destroyBlockUnwindInfo(void* context, void* unwindData)
{
    (void)context;
    deregisterFrames(static_cast<uint8_t*>(unwindData));
}

} // namespace CodeGen
} // namespace Vorn
