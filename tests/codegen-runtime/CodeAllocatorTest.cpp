/*
 * Checks how CodeAllocator lays out blocks, pages, data and code, when it refuses an allocation,
 * and what access its pages have. Most tests attach a FakeUnwind before the first allocation; it
 * reserves room at the start of a block and notes each block address, against which the returned
 * pointers are measured. Page access is read back from the system's own map of the process, so the
 * tests see the real protection and not the allocator's account of it. Sizes are given in
 * multiples of the system's page size, so the cases do not depend on its value.
 */
#include "Vorn/CodeAllocator.h"

#include "../common/ScopedFlag.h"

#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

// Turned on in one test alone, which expects the data on pages apart from the code.
VORN_FASTFLAG(VornCodegenProtectData)

using namespace Vorn::CodeGen;

namespace
{

const size_t kPage = size_t(sysconf(_SC_PAGESIZE));

// Unwind hooks that only record what they were given, the first failures calls failing. They must
// outlive the allocator, which hands them every block when it is destroyed.
struct FakeUnwind
{
    // A multiple of 32, so data placed straight after the records keeps the code's alignment: from
    // a page boundary, 96 plus 32 bytes of data puts the code at 128.
    size_t beginOffset = 96;
    int failures = 0;
    std::vector<uint8_t*> blocks;
    std::vector<void*> destroyed;

    // Notes the block even when told to fail, so blocks also lists those that got no records. On
    // success the block's own address serves as the unwind data, which lets the tests compare
    // destroyed and unwindInfos with block addresses.
    static void* create(void* context, uint8_t* block, size_t, size_t& beginOffset)
    {
        FakeUnwind& unwind = *static_cast<FakeUnwind*>(context);
        unwind.blocks.push_back(block);
        if (unwind.failures > 0)
        {
            unwind.failures--;
            return nullptr;
        }
        beginOffset = unwind.beginOffset;
        return block;
    }

    static void destroy(void* context, void* unwindData)
    {
        static_cast<FakeUnwind*>(context)->destroyed.push_back(unwindData);
    }

    // Must come before the first allocation, as the hook is called when a block is begun.
    void attach(CodeAllocator& allocator)
    {
        allocator.context = this;
        allocator.createBlockUnwindInfo = create;
        allocator.destroyBlockUnwindInfo = destroy;
    }
};

struct MappingEvent
{
    void* oldPointer;
    size_t oldSize;
    void* newPointer;
    size_t newSize;

    bool operator==(const MappingEvent& other) const
    {
        return oldPointer == other.oldPointer && oldSize == other.oldSize && newPointer == other.newPointer && newSize == other.newSize;
    }
};

// The context is the vector of events. A new mapping arrives with a null old pointer and an
// unmapping with a null new one, as the destruction test expects.
void recordMapping(void* context, void* oldPointer, size_t oldSize, void* newPointer, size_t newSize)
{
    static_cast<std::vector<MappingEvent>*>(context)->push_back({oldPointer, oldSize, newPointer, newSize});
}

// The access of the mapping holding address, as /proc/self/maps shows it ("r-x" and the like).
std::string pageAccess(const void* address)
{
    FILE* maps = fopen("/proc/self/maps", "r");
    if (!maps)
        return "no /proc/self/maps";

    std::string access = "unmapped";
    char line[512];
    while (fgets(line, sizeof(line), maps))
    {
        unsigned long long begin = 0, end = 0;
        // Four characters such as "r-xp" and the terminator. The fourth, private or shared, is cut
        // off below.
        char permissions[5] = {};
        // The end address is the first one past the mapping, so it does not belong to it.
        if (sscanf(line, "%llx-%llx %4s", &begin, &end, permissions) == 3 && begin <= uintptr_t(address) && uintptr_t(address) < end)
        {
            access = std::string(permissions, 3);
            break;
        }
    }
    fclose(maps);
    return access;
}

} // namespace

TEST(CodeAllocator, SizeLimitKeepsRoomForTheUnwindRecords)
{
    struct Case
    {
        const char* name;
        size_t blockSize;
        size_t codeSize;
        bool fits;
    };
    const Case cases[] = {
        {"the block less 256 bytes fits", 16 * kPage, 16 * kPage - 256, true},
        {"one byte more does not", 16 * kPage, 16 * kPage - 255, false},
        {"a block of 256 bytes holds nothing", 256, 1, false},
        {"nor does a smaller one, whose room must not wrap", 128, 1, false},
    };

    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        FakeUnwind unwind;
        // The total limit is well above each block size, so a refusal here comes from the block
        // size alone.
        CodeAllocator allocator(c.blockSize, 64 * kPage);
        // Takes up the whole 256 bytes kept for records. In the case that fits, the code then
        // starts at 256 and ends exactly at the block's end: 256 + (16 pages - 256).
        unwind.beginOffset = 256;
        unwind.attach(allocator);

        std::vector<uint8_t> code(c.codeSize, 0xcc);
        CodeAllocationData result = allocator.allocate(nullptr, 0, code.data(), code.size());
        EXPECT_EQ(result.start != nullptr, c.fits);
        if (!c.fits)
        {
            EXPECT_EQ(result.codeStart, nullptr);
            EXPECT_EQ(result.allocationSize, 0u);
            continue;
        }

        ASSERT_EQ(unwind.blocks.size(), 1u);
        EXPECT_EQ(result.codeStart, unwind.blocks[0] + 256);
        EXPECT_EQ(result.codeStart + c.codeSize, unwind.blocks[0] + c.blockSize);
        EXPECT_EQ(memcmp(result.codeStart, code.data(), code.size()), 0);
    }
}

TEST(CodeAllocator, NoBlockBeyondTheTotalLimit)
{
    // The limit equals one block of two pages. The first two allocations fill it, and the third
    // would need a second block. Its refusal must leave both the block count and the live count as
    // they were.
    CodeAllocator allocator(2 * kPage, 2 * kPage);
    const uint8_t code[] = {0xc3};

    // Each allocation takes a page of its own
    EXPECT_NE(allocator.allocate(nullptr, 0, code, 1).start, nullptr);
    EXPECT_NE(allocator.allocate(nullptr, 0, code, 1).start, nullptr);
    EXPECT_EQ(allocator.allocate(nullptr, 0, code, 1).start, nullptr);
    EXPECT_EQ(allocator.blocks.size(), 1u);
    EXPECT_EQ(allocator.liveAllocations, 2u);
}

TEST(CodeAllocator, DataEndsWhereTheCodeBegins)
{
    struct Case
    {
        size_t dataSize;
        size_t codeOffset; // from the result's start
    };
    // The data size is rounded up to a multiple of 32 to place the code: 5 gives 32, 32 stays 32,
    // and 33 gives 64.
    const Case cases[] = {{0, 0}, {5, 32}, {32, 32}, {33, 64}};

    const uint8_t data[33] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33};
    const uint8_t code[] = {0x90, 0x90, 0xc3};

    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.dataSize);
        FakeUnwind unwind;
        CodeAllocator allocator(16 * kPage, 16 * kPage);
        unwind.attach(allocator);

        CodeAllocationData result = allocator.allocate(data, c.dataSize, code, sizeof(code));
        ASSERT_NE(result.start, nullptr);
        EXPECT_EQ(result.start, unwind.blocks[0] + unwind.beginOffset) << "after the block's records";
        EXPECT_EQ(result.codeStart, result.start + c.codeOffset);
        EXPECT_EQ(result.size, c.codeOffset + sizeof(code));
        EXPECT_EQ(result.allocationStart, unwind.blocks[0]);
        // The largest case needs 96 + 64 + 3 = 163 bytes, so one page covers each of them.
        EXPECT_EQ(result.allocationSize, kPage);
        EXPECT_EQ(uintptr_t(result.codeStart) % 32, 0u);
        // The padding goes before the data, not after it. Five bytes of data take offsets 27 to 31
        // from the start, directly below the code at 32.
        EXPECT_EQ(memcmp(result.codeStart - c.dataSize, data, c.dataSize), 0);
        EXPECT_EQ(memcmp(result.codeStart, code, sizeof(code)), 0);
    }
}

TEST(CodeAllocator, AllocationsOfABlockTakePagesOfTheirOwn)
{
    FakeUnwind unwind;
    CodeAllocator allocator(16 * kPage, 16 * kPage);
    unwind.attach(allocator);

    // A full page of code, to show that a later allocation in the block loses no room to records.
    // With 96 bytes in front it would need two pages.
    std::vector<uint8_t> code(kPage, 0x90);
    CodeAllocationData first = allocator.allocate(nullptr, 0, code.data(), 8);
    CodeAllocationData second = allocator.allocate(nullptr, 0, code.data(), code.size());
    CodeAllocationData third = allocator.allocate(nullptr, 0, code.data(), 8);

    EXPECT_EQ(unwind.blocks.size(), 1u) << "one block, with records only at its start";
    EXPECT_EQ(second.allocationStart, first.allocationStart + kPage);
    EXPECT_EQ(second.codeStart, second.allocationStart) << "no records before code in a block already begun";
    EXPECT_EQ(second.allocationSize, kPage);
    EXPECT_EQ(third.allocationStart, second.allocationStart + kPage);
}

TEST(CodeAllocator, PagesAreExecutableUntilDeallocated)
{
    CodeAllocator allocator(16 * kPage, 16 * kPage);
    const uint8_t data[] = {1, 2, 3, 4, 5};
    const uint8_t code[] = {0xc3};

    CodeAllocationData result = allocator.allocate(data, sizeof(data), code, sizeof(code));
    ASSERT_NE(result.start, nullptr);
    // No page is writable and executable at once: it is "r-x" while the code lives and "rw-" once
    // it is given back. The pages stay mapped after deallocation.
    EXPECT_EQ(pageAccess(result.codeStart), "r-x");
    EXPECT_EQ(pageAccess(result.start), "r-x") << "data shares the code's pages";
    EXPECT_EQ(allocator.liveAllocations, 1u);

    allocator.deallocate(result);
    EXPECT_EQ(pageAccess(result.codeStart), "rw-");
    EXPECT_EQ(allocator.liveAllocations, 0u);

    // A default result is what a refused allocation looks like. Passing it on must not lower the
    // live count below zero.
    allocator.deallocate(CodeAllocationData());
    EXPECT_EQ(allocator.liveAllocations, 0u) << "a failed allocation is nothing to deallocate";
}

TEST(CodeAllocator, ProtectedDataIsReadOnlyOnPagesOfItsOwn)
{
    Vorn::ScopedFlag<bool> protectData(FFlag::VornCodegenProtectData, true);
    FakeUnwind unwind;
    CodeAllocator allocator(16 * kPage, 16 * kPage);
    unwind.attach(allocator);

    const uint8_t data[] = {1, 2, 3, 4, 5};
    const uint8_t code[] = {0xc3};
    CodeAllocationData result = allocator.allocate(data, sizeof(data), code, sizeof(code));
    ASSERT_NE(result.start, nullptr);

    // The records and data take 96 + 5 = 101 bytes, rounded up to a whole page, because access can
    // be set only page by page. The code then begins on the second page.
    EXPECT_EQ(result.codeStart, unwind.blocks[0] + kPage);
    EXPECT_EQ(memcmp(result.codeStart - sizeof(data), data, sizeof(data)), 0);
    EXPECT_EQ(result.allocationSize, 2 * kPage);
    // The byte before the code is the last byte of data.
    EXPECT_EQ(pageAccess(result.codeStart - 1), "r--");
    EXPECT_EQ(pageAccess(result.codeStart), "r-x");

    // Without data there is nothing to keep apart
    CodeAllocationData codeOnly = allocator.allocate(nullptr, 0, code, sizeof(code));
    EXPECT_EQ(codeOnly.codeStart, codeOnly.allocationStart);
    EXPECT_EQ(codeOnly.allocationSize, kPage);
}

// A block whose records could not be written must take no code: nothing could unwind through it.
TEST(CodeAllocator, ABlockWithoutRecordsTakesNoAllocation)
{
    FakeUnwind unwind;
    CodeAllocator allocator(16 * kPage, 64 * kPage);
    // Only the first block fails to get its records.
    unwind.failures = 1;
    unwind.attach(allocator);

    const uint8_t code[] = {0xc3};
    EXPECT_EQ(allocator.allocate(nullptr, 0, code, sizeof(code)).start, nullptr);

    CodeAllocationData result = allocator.allocate(nullptr, 0, code, sizeof(code));
    ASSERT_EQ(unwind.blocks.size(), 2u);
    EXPECT_EQ(result.codeStart, unwind.blocks[1] + unwind.beginOffset);
    // The failed block stays in the allocator's list but has no entry in unwindInfos. The second
    // call had to begin a new block instead of using it.
    EXPECT_EQ(allocator.blocks.size(), 2u);
    EXPECT_EQ(allocator.unwindInfos, std::vector<void*>{unwind.blocks[1]});
}

TEST(CodeAllocator, DestructionUnregistersAndUnmapsEveryBlock)
{
    std::vector<MappingEvent> events;
    FakeUnwind unwind;
    std::vector<uint8_t*> blocks;
    {
        CodeAllocator allocator(kPage, 8 * kPage, recordMapping, &events);
        unwind.attach(allocator);

        const uint8_t code[] = {0xc3};
        ASSERT_NE(allocator.allocate(nullptr, 0, code, sizeof(code)).start, nullptr);
        ASSERT_NE(allocator.allocate(nullptr, 0, code, sizeof(code)).start, nullptr);
        // Copied out because the allocator is destroyed at the end of this scope, while the
        // expected events are built after it.
        blocks = allocator.blocks;
        ASSERT_EQ(blocks.size(), 2u) << "a block of one page holds one allocation";
    }

    // Both blocks are mapped as they are needed, then unmapped in the same order by the
    // destructor.
    std::vector<MappingEvent> expected = {
        {nullptr, 0, blocks[0], kPage},
        {nullptr, 0, blocks[1], kPage},
        {blocks[0], kPage, nullptr, 0},
        {blocks[1], kPage, nullptr, 0},
    };
    EXPECT_TRUE(events == expected);
    EXPECT_EQ(unwind.destroyed, (std::vector<void*>{blocks[0], blocks[1]}));
}
