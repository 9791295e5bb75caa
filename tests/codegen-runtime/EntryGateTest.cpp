#include "Vorn/CodeGenContext.h"

#include "../a64-disassembly/DisassemblyA64.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

using namespace Vorn::CodeGen;

namespace
{

const size_t kBlockSize = 1 << 20;

// The call frame instructions readelf reads in records placed in an ELF .eh_frame section, without
// the addresses each advance reaches; nothing when a tool is missing or fails.
std::optional<std::vector<std::string>> decodeFrames(const uint8_t* records, size_t size, const char* objcopy, const char* elfTarget)
{
    char binary[] = "/tmp/vorn-frames-XXXXXX";
    int fd = mkstemp(binary);
    if (fd < 0)
        return std::nullopt;
    bool written = write(fd, records, size) == ssize_t(size);
    close(fd);

    std::string object = std::string(binary) + ".o";
    std::optional<std::string> out;
    if (written)
        out = Vorn::Test::runCommand(std::string(objcopy) + " -I binary -O " + elfTarget + " --rename-section .data=.eh_frame " + binary + " " +
                                     object + " && readelf --debug-dump=frames " + object);
    unlink(binary);
    unlink(object.c_str());
    if (!out)
        return std::nullopt;

    std::vector<std::string> instructions;
    std::istringstream lines(*out);
    std::string line;
    while (std::getline(lines, line))
    {
        size_t at = line.find("DW_CFA_");
        if (at == std::string::npos || line.find("DW_CFA_nop") != std::string::npos)
            continue;
        std::string instruction = line.substr(at);
        if (size_t to = instruction.find(" to "); to != std::string::npos)
            instruction.resize(to);
        instructions.push_back(instruction);
    }
    return instructions;
}

} // namespace

TEST(EntryGateA64, GatesArePlacedAfterTheirRecords)
{
    BaseCodeGenContext context(kBlockSize, 4 * kBlockSize, nullptr, nullptr);
    ASSERT_TRUE(A64::initHeaderFunctions(context));

    const NativeContext& native = context.nativeContext;
    ASSERT_EQ(context.codeAllocator.blocks.size(), 1u);
    uint8_t* block = context.codeAllocator.blocks[0];

    // 16 bytes of common entry, a 56-byte frame description and the terminator, rounded to 32
    EXPECT_EQ(native.gateEntry, block + 96);
    EXPECT_EQ(native.gateEntry, context.gateAllocationData.codeStart);
    EXPECT_EQ(native.gateExit - native.gateEntry, 64);
    EXPECT_EQ(context.unwindBuilder->getBeginOffset(), 28u) << "the prologue's size";
    EXPECT_EQ(context.gateAllocationData.size, 23u * 4);
}

TEST(EntryGateA64, ObjdumpReadsThePlacedGate)
{
    if (!Vorn::Test::hasTool("aarch64-linux-gnu-objdump"))
        GTEST_SKIP() << "aarch64-linux-gnu-objdump is not installed (scripts/install-deps.sh binutils-aarch64-linux-gnu)";

    const char* const expected[] = {
        "sub sp, sp, #0x100",
        "stp x29, x30, [sp]",
        "stp x19, x20, [sp, #16]",
        "stp x21, x22, [sp, #32]",
        "stp x23, x24, [sp, #48]",
        "str x25, [sp, #64]",
        "add x29, sp, #0x0",
        "orr x19, xzr, x0",
        "orr x20, xzr, x3",
        "ldr x21, [x0, #24]",
        "ldr x25, [x0, #16]",
        "ldp x22, x24, [x1, #8]",
        "ldr x9, [x0, #32]",
        "ldr x9, [x9, #8]",
        "ldr x23, [x9]",
        "br x2",
        // the exit gate, at byte 64
        "ldr x25, [sp, #64]",
        "ldp x23, x24, [sp, #48]",
        "ldp x21, x22, [sp, #32]",
        "ldp x19, x20, [sp, #16]",
        "ldp x29, x30, [sp]",
        "add sp, sp, #0x100",
        "ret",
    };

    BaseCodeGenContext context(kBlockSize, 4 * kBlockSize, nullptr, nullptr);
    ASSERT_TRUE(A64::initHeaderFunctions(context));

    std::vector<uint32_t> words(std::size(expected));
    memcpy(words.data(), context.nativeContext.gateEntry, words.size() * sizeof(uint32_t));
    std::optional<std::vector<Vorn::Test::DisassembledWord>> disassembly = Vorn::Test::disassembleA64(words);
    ASSERT_TRUE(disassembly.has_value());
    ASSERT_EQ(disassembly->size(), std::size(expected));
    for (size_t i = 0; i < std::size(expected); i++)
        EXPECT_EQ((*disassembly)[i].text, expected[i]) << "byte " << 4 * i;
}

TEST(EntryGateA64, ReadelfReadsTheBlocksRecords)
{
    if (!Vorn::Test::hasTool("aarch64-linux-gnu-objcopy") || !Vorn::Test::hasTool("readelf"))
        GTEST_SKIP() << "aarch64-linux-gnu-objcopy or readelf is not installed (scripts/install-deps.sh binutils-aarch64-linux-gnu)";

    BaseCodeGenContext context(kBlockSize, 4 * kBlockSize, nullptr, nullptr);
    ASSERT_TRUE(A64::initHeaderFunctions(context));

    std::optional<std::vector<std::string>> frames =
        decodeFrames(context.codeAllocator.blocks[0], context.unwindBuilder->getUnwindInfoSize(kBlockSize), "aarch64-linux-gnu-objcopy", "elf64-littleaarch64");
    ASSERT_TRUE(frames.has_value());

    // sp is lowered by the first instruction; every register is saved once the prologue's 28 bytes are done
    const std::vector<std::string> expected = {
        "DW_CFA_def_cfa: r31 (sp) ofs 0",
        "DW_CFA_advance_loc1: 4",
        "DW_CFA_def_cfa_offset: 256",
        "DW_CFA_advance_loc1: 24",
        "DW_CFA_offset: r29 (x29) at cfa-256",
        "DW_CFA_offset: r30 (x30) at cfa-248",
        "DW_CFA_offset: r19 (x19) at cfa-240",
        "DW_CFA_offset: r20 (x20) at cfa-232",
        "DW_CFA_offset: r21 (x21) at cfa-224",
        "DW_CFA_offset: r22 (x22) at cfa-216",
        "DW_CFA_offset: r23 (x23) at cfa-208",
        "DW_CFA_offset: r24 (x24) at cfa-200",
        "DW_CFA_offset: r25 (x25) at cfa-192",
    };
    EXPECT_EQ(*frames, expected);
}
