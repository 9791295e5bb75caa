/*
 * Checks, byte by byte, the DWARF frame records that the builder produces for arm64 and x64 code.
 * Building follows a fixed order: startInfo writes the common entry, each function adds its
 * description between startFunction and finishFunction with the prologue in between, and
 * finishInfo ends the list. After that finalize copies the records into the caller's buffer and
 * fills in the addresses, which are unknown until the code has its place.
 */
#include "Vorn/UnwindBuilderDwarf2.h"

#include <gtest/gtest.h>

#include <string.h>

#include <functional>
#include <vector>

using namespace Vorn::CodeGen;
using namespace Vorn::CodeGen::A64;

// The buffer is sized with the same block size that finalize receives, because finalize gets a
// bare pointer and no length. The defaults suit tests that do not look at addresses.
static std::vector<uint8_t> records(const UnwindBuilderDwarf2& unwind, size_t offset = 0, void* funcAddress = nullptr, size_t blockSize = 0)
{
    std::vector<uint8_t> bytes(unwind.getUnwindInfoSize(blockSize));
    unwind.finalize(reinterpret_cast<char*>(bytes.data()), offset, funcAddress, blockSize);
    return bytes;
}

// Copying avoids an unaligned or wrongly typed read from the byte buffer.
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
        // No function has been started, so the records consist of the common entry alone: 16 bytes
        // for arm64 and 24 for x64.
        EXPECT_EQ(records(unwind), c.bytes) << int(c.arch);
    }
}

// The frame description after each target's common entry: head, instructions, padding to 8 bytes.
TEST(UnwindBuilderDwarf2, PrologueInstructionsAndPadding)
{
    using namespace Vorn::CodeGen::X64;
    struct Case
    {
        const char* name;
        UnwindBuilder::Arch arch;
        std::function<void(UnwindBuilder&)> prologue;
        std::vector<uint8_t> instructions;
        // Counts the 24-byte head, the instructions and the zero padding. The first row has 25
        // instruction bytes, and 24 + 25 = 49 is rounded up to 56.
        size_t fdeSize;
    };
    const Case cases[] = {
        {"arm64 gate: 256 bytes as ULEB128, nine registers from cfa-256 up", UnwindBuilder::Arch::A64,
            [](UnwindBuilder& unwind)
            {
                // ULEB128 stores seven bits a byte, lowest first, so 256 becomes 0x80, 0x02, which
                // is 2 * 128. Save slots are counted in units of 8 bytes below the frame address:
                // 32 for x29 is 256 bytes, and 24 for x25 is 192.
                unwind.prologueA64(28, 256, {A64::x29, A64::x30, A64::x19, A64::x20, A64::x21, A64::x22, A64::x23, A64::x24, A64::x25});
            },
            {0x02, 0x04, 0x0e, 0x80, 0x02, 0x02, 0x18, 0x9d, 32, 0x9e, 31, 0x93, 30, 0x94, 29, 0x95, 28, 0x96, 27, 0x97, 26, 0x98, 25, 0x99, 24}, 56},
        {"instructions ending at a multiple of 8 get no padding", UnwindBuilder::Arch::A64,
            [](UnwindBuilder& unwind)
            {
                unwind.prologueA64(8, 16, {A64::x29});
            },
            {0x02, 0x04, 0x0e, 0x10, 0x02, 0x04, 0x9d, 2}, 32},
        {"System V: rbp as frame pointer, five pushes, 184 bytes", UnwindBuilder::Arch::X64,
            [](UnwindBuilder& unwind)
            {
                // The return address and rbp make the offset 16, and each of the five pushes adds
                // 8 up to 56. The 184 bytes bring it to 240, written as 0xf0, 0x01, that is 112 +
                // 128.
                unwind.prologueX64(22, 184, true, {rbx, r12, r13, r14, r15}, {});
            },
            {0x02, 0x02, 0x0e, 0x10, 0x86, 0x02, 0x02, 0x03, 0x02, 0x02, 0x0e, 24, 0x83, 3, 0x02, 0x02, 0x0e, 32, 0x8c, 4, 0x02, 0x02, 0x0e, 40, 0x8d,
                5, 0x02, 0x02, 0x0e, 48, 0x8e, 6, 0x02, 0x02, 0x0e, 56, 0x8f, 7, 0x02, 0x04, 0x0e, 0xf0, 0x01},
            72},
        {"Windows: no frame pointer, eight pushes, 248 bytes; vector registers are not described", UnwindBuilder::Arch::X64,
            [](UnwindBuilder& unwind)
            {
                // Eight pushes after the return address take the offset to 72, and 248 more make
                // 320, written as 0xc0, 0x02, that is 64 + 2 * 128.
                unwind.prologueX64(38, 248, false, {rbx, r12, r13, r14, r15, rdi, rsi, rbp}, {xmm6, xmm7, xmm8, xmm9});
            },
            {0x02, 0x02, 0x0e, 16, 0x83, 2, 0x02, 0x02, 0x0e, 24, 0x8c, 3, 0x02, 0x02, 0x0e, 32, 0x8d, 4, 0x02, 0x02, 0x0e, 40, 0x8e, 5, 0x02, 0x02,
                0x0e, 48, 0x8f, 6, 0x02, 0x02, 0x0e, 56, 0x85, 7, 0x02, 0x02, 0x0e, 64, 0x84, 8, 0x02, 0x02, 0x0e, 72, 0x86, 9, 0x02, 0x04, 0x0e,
                0xc0, 0x02},
            80},
    };

    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        UnwindBuilderDwarf2 unwind;
        unwind.startInfo(c.arch);
        // Has to be read before startFunction, while the common entry is all there is.
        size_t cieSize = unwind.getUnwindInfoSize(0);
        unwind.startFunction();
        c.prologue(unwind);
        unwind.finishFunction(0, UnwindBuilder::kFullBlockFunction);
        unwind.finishInfo();

        std::vector<uint8_t> bytes = records(unwind);
        ASSERT_EQ(bytes.size(), cieSize + c.fdeSize + 4);

        const uint8_t* fde = bytes.data() + cieSize;
        // The length leaves out its own four bytes. Looking at one byte is enough here, as the
        // values in these rows stay below 256.
        EXPECT_EQ(fde[0], c.fdeSize - 4) << "length";
        // The distance runs from this field, four bytes into the description, back to the common
        // entry at offset 0.
        EXPECT_EQ(fde[4], cieSize + 4) << "distance back to the common entry";
        EXPECT_EQ(std::vector<uint8_t>(fde + 24, fde + 24 + c.instructions.size()), c.instructions);
        // For the row that needs no padding both sides are empty.
        EXPECT_EQ(std::vector<uint8_t>(fde + 24 + c.instructions.size(), fde + c.fdeSize), std::vector<uint8_t>(c.fdeSize - 24 - c.instructions.size(), 0));
        EXPECT_EQ(std::vector<uint8_t>(fde + c.fdeSize, fde + c.fdeSize + 4), std::vector<uint8_t>(4, 0)) << "terminator";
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

    // The number is never used as memory by the test; what matters is the arithmetic done with it.
    void* block = reinterpret_cast<void*>(uintptr_t(0x10000));
    std::vector<uint8_t> bytes(unwind.getUnwindInfoSize(4096));
    EXPECT_EQ(unwind.finalize(reinterpret_cast<char*>(bytes.data()), 128, block, 4096), 2u);

    const uint8_t* first = bytes.data() + 16;
    EXPECT_EQ(readu64(first + 8), 0x10000u + 128);
    // The function reaches to the end of the block, but its code starts 128 bytes in, which leaves
    // 4096 - 128 = 3968.
    EXPECT_EQ(readu64(first + 16), 4096u - 128);

    // The first description takes 32 bytes after the 16-byte common entry, so this one is at 48
    // and its distance field at 48 + 4 = 52.
    const uint8_t* second = first + 32;
    EXPECT_EQ(second[4], 52) << "distance back to the common entry";
    // The start adds up the block address, the offset the code is copied to and the function's own
    // begin within that code.
    EXPECT_EQ(readu64(second + 8), 0x10000u + 128 + 64);
    EXPECT_EQ(readu64(second + 16), 32u);
}
