/*
 * Allocates pairs of blocks at sizes below, at and above kLargeBlockThreshold, fills each to its
 * last byte and frees it with the size it was requested with.
 */
#include "Vorn/LargeBlocks.h"

#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

using namespace Vorn;

TEST(LargeBlocksTest, BlocksOfEverySizeAreWritableThroughoutAndApart)
{
    const size_t sizes[] = {1, 4096, kLargeBlockThreshold - 1, kLargeBlockThreshold, kLargeBlockThreshold + 1, 3 * kLargeBlockThreshold + 12345};

    for (size_t size : sizes)
    {
        SCOPED_TRACE(size);
        char* first = static_cast<char*>(allocateLargeBlock(size));
        char* second = static_cast<char*>(allocateLargeBlock(size));
        ASSERT_NE(first, nullptr);
        ASSERT_NE(second, nullptr);
        // Both blocks are live here, so their ranges must not overlap; either may come first in
        // memory.
        EXPECT_TRUE(first + size <= second || second + size <= first);

        memset(first, 0x5a, size);
        memset(second, 0xa5, size);
        EXPECT_EQ(first[0], 0x5a);
        EXPECT_EQ(first[size - 1], 0x5a);
        // The cast matters where char is signed: the stored byte then reads as -91, not 165.
        EXPECT_EQ(second[size - 1], char(0xa5));

#if defined(__linux__)
        // only a block on a large-page boundary can be backed by large pages
        if (size >= kLargeBlockThreshold)
        {
            EXPECT_EQ(uintptr_t(first) % kLargeBlockThreshold, 0u);
        }
#endif

        freeLargeBlock(first, size);
        freeLargeBlock(second, size);
    }

    // Null must be accepted, whatever the size says.
    freeLargeBlock(nullptr, kLargeBlockThreshold);
}
