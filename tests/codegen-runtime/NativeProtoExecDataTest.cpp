/*
 * Checks the data block attached to a compiled prototype: a header right before the returned
 * pointer, then one 32-bit offset per instruction, then the counter words. The readers find their
 * way by the header's counts, so a block's creator has to fill those in first.
 */
#include "Vorn/NativeProtoExecData.h"

#include "lobject.h"

#include <gtest/gtest.h>

using namespace Vorn::CodeGen;

TEST(NativeProtoExecData, AnEmptyBlockHasAZeroedHeaderRightBeforeIt)
{
    NativeProtoExecDataPtr data = createNativeProtoExecData(0, 0);
    ASSERT_NE(data, nullptr);

    const NativeProtoExecDataHeader& header = getNativeProtoExecDataHeader(data.get());
    EXPECT_EQ(reinterpret_cast<const char*>(&header) + 40, reinterpret_cast<const char*>(data.get()));
    EXPECT_EQ(header.nativeModule, nullptr);
    EXPECT_EQ(header.entryOffsetOrAddress, 0u);
    EXPECT_EQ(header.bytecodeId, 0u);
    EXPECT_EQ(header.bytecodeInstructionCount, 0u);
    EXPECT_EQ(header.extraDataCount, 0u);
    EXPECT_EQ(header.nativeCodeSize, 0u);
}

TEST(NativeProtoExecData, ReadersSeeOffsetsAndCountersOfAPrototype)
{
    const uint32_t instructions = 5;
    const uint32_t counterWords = 12;
    NativeProtoExecDataPtr data = createNativeProtoExecData(instructions, counterWords);
    for (uint32_t i = 0; i < instructions + counterWords; ++i)
        EXPECT_EQ(data[i], 0u) << i;

    NativeProtoExecDataHeader& header = getNativeProtoExecDataHeader(data.get());
    header.bytecodeInstructionCount = instructions;
    header.extraDataCount = counterWords;
    header.nativeCodeSize = 300;

    Proto proto = {};
    // The prototype borrows the block; data still owns it and has to outlive the reads below.
    proto.execdata = data.get();
    proto.sizecode = int(instructions);

    size_t count = 0;
    // With 5 instructions the counters start at word 5; the 12 words after that are reported as 3
    // counters, four words each.
    EXPECT_EQ(getCounterData(nullptr, &proto, &count), data.get() + instructions);
    EXPECT_EQ(count, 3u);
    // Code, offsets and header; the counters are not counted.
    EXPECT_EQ(getMemorySize(nullptr, &proto), 300u + 4 * instructions + 40);
}
