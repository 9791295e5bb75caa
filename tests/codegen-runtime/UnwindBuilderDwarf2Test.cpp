#include "Vorn/UnwindBuilderDwarf2.h"

#include <gtest/gtest.h>

#include <string.h>

#include <vector>

using namespace Vorn::CodeGen;
using namespace Vorn::CodeGen::A64;

static std::vector<uint8_t> records(const UnwindBuilderDwarf2& unwind, size_t offset = 0, void* funcAddress = nullptr, size_t blockSize = 0)
{
    std::vector<uint8_t> bytes(unwind.getUnwindInfoSize(blockSize));
    unwind.finalize(reinterpret_cast<char*>(bytes.data()), offset, funcAddress, blockSize);
    return bytes;
}

static uint64_t readu64(const uint8_t* p)
{
    uint64_t value = 0;
    memcpy(&value, p, sizeof(value));
    return value;
}

TEST(UnwindBuilderDwarf2, CommonEntryOfEachTarget)
{
    struct Case
    {
        UnwindBuilder::Arch arch;
        std::vector<uint8_t> bytes;
    };
    const Case cases[] = {
        {UnwindBuilder::Arch::A64, {0x0c, 0, 0, 0, 0, 0, 0, 0, 0x01, 0x00, 0x01, 0x78, 0x1e, 0x0c, 0x1f, 0x00}},
        {UnwindBuilder::Arch::X64, {0x14, 0, 0, 0, 0, 0, 0, 0, 0x01, 0x00, 0x01, 0x78, 0x10, 0x0c, 0x07, 0x08, 0x90, 0x01, 0, 0, 0, 0, 0, 0}},
    };

    for (const Case& c : cases)
    {
        UnwindBuilderDwarf2 unwind;
        unwind.startInfo(c.arch);
        EXPECT_EQ(records(unwind), c.bytes) << int(c.arch);
    }
}

// The frame description after the 16-byte arm64 common entry: head, instructions, padding.
TEST(UnwindBuilderDwarf2, ArmPrologueInstructionsAndPadding)
{
    struct Case
    {
        const char* name;
        uint32_t prologueSize;
        uint32_t stackSize;
        std::initializer_list<RegisterA64> regs;
        std::vector<uint8_t> instructions;
        size_t padding;
    };
    const Case cases[] = {
        {"the gate's frame: 256 bytes as ULEB128, nine registers from cfa-256 up", 28, 256, {x29, x30, x19, x20, x21, x22, x23, x24, x25},
            {0x02, 0x04, 0x0e, 0x80, 0x02, 0x02, 0x18, 0x9d, 32, 0x9e, 31, 0x93, 30, 0x94, 29, 0x95, 28, 0x96, 27, 0x97, 26, 0x98, 25, 0x99, 24}, 7},
        {"instructions ending at a multiple of 8 get no padding", 8, 16, {x29}, {0x02, 0x04, 0x0e, 0x10, 0x02, 0x04, 0x9d, 2}, 0},
    };

    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        UnwindBuilderDwarf2 unwind;
        unwind.startInfo(UnwindBuilder::Arch::A64);
        unwind.startFunction();
        unwind.prologueA64(c.prologueSize, c.stackSize, c.regs);
        unwind.finishFunction(0, UnwindBuilder::kFullBlockFunction);
        unwind.finishInfo();

        std::vector<uint8_t> bytes = records(unwind);
        size_t fdeSize = 24 + c.instructions.size() + c.padding;
        ASSERT_EQ(bytes.size(), 16 + fdeSize + 4);

        const uint8_t* fde = bytes.data() + 16;
        EXPECT_EQ(fde[0], fdeSize - 4) << "length";
        EXPECT_EQ(fde[4], 20) << "distance back to the common entry";
        EXPECT_EQ(std::vector<uint8_t>(fde + 24, fde + 24 + c.instructions.size()), c.instructions);
        EXPECT_EQ(std::vector<uint8_t>(fde + 24 + c.instructions.size(), fde + fdeSize), std::vector<uint8_t>(c.padding, 0));
        EXPECT_EQ(std::vector<uint8_t>(fde + fdeSize, fde + fdeSize + 4), std::vector<uint8_t>(4, 0)) << "terminator";
    }
}

// finalize points every function at the block it is copied to; one to the end of the block
// covers the rest of it.
TEST(UnwindBuilderDwarf2, FinalizeSetsEachFunctionsRange)
{
    UnwindBuilderDwarf2 unwind;
    unwind.startInfo(UnwindBuilder::Arch::A64);
    unwind.startFunction();
    unwind.prologueA64(8, 16, {x29});
    unwind.finishFunction(0, UnwindBuilder::kFullBlockFunction);
    unwind.startFunction();
    unwind.prologueA64(8, 16, {x29});
    unwind.finishFunction(64, 96);
    unwind.finishInfo();

    void* block = reinterpret_cast<void*>(uintptr_t(0x10000));
    std::vector<uint8_t> bytes(unwind.getUnwindInfoSize(4096));
    EXPECT_EQ(unwind.finalize(reinterpret_cast<char*>(bytes.data()), 128, block, 4096), 2u);

    const uint8_t* first = bytes.data() + 16;
    EXPECT_EQ(readu64(first + 8), 0x10000u + 128);
    EXPECT_EQ(readu64(first + 16), 4096u - 128);

    const uint8_t* second = first + 32;
    EXPECT_EQ(second[4], 52) << "distance back to the common entry";
    EXPECT_EQ(readu64(second + 8), 0x10000u + 128 + 64);
    EXPECT_EQ(readu64(second + 16), 32u);
}
