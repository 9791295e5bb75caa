/*
 * Checks the machine code of the entry and exit gates and the unwind records placed ahead of them,
 * for arm64 and x64, without running either. Most tests build a context of their own, let
 * initHeaderFunctions fill its first block and read the bytes back; the one for both x64
 * conventions assembles the gates directly. Instructions are read by objdump and records by
 * readelf through decodeFrames, and a test whose tool is not installed is skipped. The figures
 * depend on each other: the size of the records decides where the gates start, and the length of
 * the prologue is the unwind builder's begin offset.
 */
#include "Vorn/AssemblyBuilderX64.h"
#include "Vorn/BackendFlags.h"
#include "Vorn/CodeGenContext.h"
#include "Vorn/CodeGenX64.h"

#include "../a64-disassembly/DisassemblyA64.h"
#include "../common/ScopedFlag.h"
#include "../x64-disassembly/DisassemblyX64.h"

#include <gtest/gtest.h>

#include <string.h>

#include <sstream>
#include <string>
#include <vector>

using namespace Vorn::CodeGen;

namespace
{

// One MiB, far more than the records and gates need, so a context stays at a single block here.
const size_t kBlockSize = 1 << 20;

// The call frame instructions readelf reads in records placed in an ELF .eh_frame section, without
// the addresses each advance reaches; nothing when a tool is missing or fails.
std::optional<std::vector<std::string>> decodeFrames(const uint8_t* records, size_t size, const char* objcopy, const char* elfTarget)
{
    // The records' file comes last, as $1 of a shell function that wraps it and reads it back
    std::string command = std::string("wrap() { ") + objcopy + " -I binary -O " + elfTarget +
                          " --rename-section .data=.eh_frame \"$1\" \"$1.o\" && readelf --debug-dump=frames \"$1.o\"; status=$?; "
                          "rm -f \"$1.o\"; return $status; }; wrap ";
    // The shell function returns the status saved before its rm, so the clean-up can't hide a
    // failure of objcopy or readelf.
    std::optional<std::string> out = Vorn::Test::runOnFile(records, size, command);
    if (!out)
        return std::nullopt;

    std::vector<std::string> instructions;
    std::istringstream lines(*out);
    std::string line;
    while (std::getline(lines, line))
    {
        // Lines without an instruction describe the records themselves, and the nops only pad a
        // record to its size, so neither belongs in the comparison.
        size_t at = line.find("DW_CFA_");
        if (at == std::string::npos || line.find("DW_CFA_nop") != std::string::npos)
            continue;
        std::string instruction = line.substr(at);
        // An advance is printed as its distance, then " to " and the address reached; cutting
        // there leaves "DW_CFA_advance_loc1: 4".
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
    // The records start at the block's first byte and the gates follow: 16 + 56 + 4 bytes make 76,
    // and the next multiple of 32 is 96.
    uint8_t* block = context.codeAllocator.blocks[0];

    // 16 bytes of common entry, a 56-byte frame description and the terminator, rounded to 32
    EXPECT_EQ(native.gateEntry, block + 96);
    EXPECT_EQ(native.gateEntry, context.gateAllocationData.codeStart);
    // The entry gate is 16 instructions of four bytes, 7 of prologue (28 bytes) and 9 of body; the
    // exit gate adds 7 more, which gives the 23 words of the whole allocation.
    EXPECT_EQ(native.gateExit - native.gateEntry, 64);
    EXPECT_EQ(context.unwindBuilder->getBeginOffset(), 28u) << "the prologue's size";
    EXPECT_EQ(context.gateAllocationData.size, 23u * 4);
}

TEST(EntryGateA64, ObjdumpReadsThePlacedGate)
{
    if (!Vorn::Test::hasTool("aarch64-linux-gnu-objdump"))
        GTEST_SKIP() << "aarch64-linux-gnu-objdump is not installed (scripts/install-deps.sh binutils-aarch64-linux-gnu)";

    // The prologue must store x19 to x25 before the body loads its own values into them, and the
    // exit gate reads them back from the same slots. The entry gate leaves by a plain branch to
    // x2, so its 0x100-byte frame stays up until the exit gate removes it and returns to the entry
    // gate's caller.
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

    // The exit gate directly follows the entry gate, so one copy from gateEntry takes in both.
    std::vector<uint32_t> words(std::size(expected));
    memcpy(words.data(), context.nativeContext.gateEntry, words.size() * sizeof(uint32_t));
    std::optional<std::vector<Vorn::Test::DisassembledWord>> disassembly = Vorn::Test::disassembleA64(words);
    ASSERT_TRUE(disassembly.has_value());
    // The count is asserted first because the loop indexes the disassembly by the expected list.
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

    // The size given is that of the records alone, so readelf doesn't try to parse the gate code
    // behind them.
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
    // The saved offsets mirror the stores in the gate: with the CFA at sp + 256, x29 at [sp] is
    // cfa-256 and x25 at [sp, #64] is cfa-192. The advances of 4 and 24 add up to the 28 bytes of
    // the prologue.
    EXPECT_EQ(*frames, expected);
}

TEST(EntryGateX64, SystemVPrologueEndsWhereBlocksBeginTheirCode)
{
    struct Case
    {
        bool noEcbData;
        std::vector<uint8_t> prologue;
    };
    // The two prologues differ only in the amount taken from rsp, 0xB8 (184) or 0x108 (264). With
    // the return address and six pushes, 56 bytes, the frames come to 240 and 320, both multiples
    // of 16 as the ABI wants at calls. Neither amount fits a signed byte, so both use the
    // four-byte immediate and the length is 22 either way.
    const Case cases[] = {
        {false, {0x48, 0x55, 0x48, 0x8B, 0xEC, 0x48, 0x53, 0x49, 0x54, 0x49, 0x55, 0x49, 0x56, 0x49, 0x57, 0x48, 0x81, 0xEC, 0xB8, 0x00, 0x00, 0x00}},
        {true, {0x48, 0x55, 0x48, 0x8B, 0xEC, 0x48, 0x53, 0x49, 0x54, 0x49, 0x55, 0x49, 0x56, 0x49, 0x57, 0x48, 0x81, 0xEC, 0x08, 0x01, 0x00, 0x00}},
    };

    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.noEcbData ? "more spill room" : "callback data kept");
        // The flag has to be set before the gates are assembled, since the frame size is fixed in
        // their code.
        Vorn::ScopedFlag<bool> noEcbData(FFlag::VornCodegenNoEcbData, c.noEcbData);
        BaseCodeGenContext context(kBlockSize, 4 * kBlockSize, nullptr, nullptr);
        ASSERT_TRUE(X64::initHeaderFunctions(context));

        // The first two parts already fill 96 bytes, so the terminator moves the gates on to 128.
        const uint8_t* entry = context.nativeContext.gateEntry;
        // 24 bytes of common entry, a 72-byte frame description and the terminator, rounded to 32
        EXPECT_EQ(entry, context.codeAllocator.blocks[0] + 128);
        EXPECT_EQ(std::vector<uint8_t>(entry, entry + c.prologue.size()), c.prologue);
        // Code in a later block starts beyond this offset, where the records describe the finished
        // frame. With 128 bytes of records and 22 of prologue that is 150, rounded up to 160.
        EXPECT_EQ(context.unwindBuilder->getBeginOffset(), c.prologue.size());
    }
}

TEST(EntryGateX64, ObjdumpReadsTheGatesOfBothConventions)
{
    if (!Vorn::Test::hasTool("objdump"))
        GTEST_SKIP() << "objdump is not installed";

    // The 0xb8 in the System V listing holds only with the flag off.
    Vorn::ScopedFlag<bool> noEcbData(FFlag::VornCodegenNoEcbData, false);
    struct Case
    {
        X64::ABIX64 abi;
        std::vector<std::string> instructions;
    };
    // The conventions pass the same four arguments in different registers, rdi, rsi, rdx, rcx
    // against rcx, rdx, r8, r9, and the body moves them to the same places. Windows also counts
    // rdi, rsi and xmm6 upwards as callee-saved, hence the extra saves. Its frame is 8 + 64 + 248
    // = 320 bytes, which keeps the slots at rsp+0xb0 and above on the 16-byte boundary vmovaps
    // needs. Each exit gate undoes its prologue in reverse, reading the xmm slots before rsp is
    // raised.
    const Case cases[] = {
        {X64::ABIX64::SystemV,
            {
                "rex.W push rbp", "mov    rbp,rsp", "rex.W push rbx", "rex.WB push r12", "rex.WB push r13", "rex.WB push r14", "rex.WB push r15", "sub    rsp,0xb8",
                // the body
                "mov    r15,rdi", "mov    r13,rcx", "mov    r14,QWORD PTR [r15+0x10]", "mov    rax,QWORD PTR [r15+0x20]", "mov    rax,QWORD PTR [rax+0x8]",
                "mov    rax,QWORD PTR [rax]", "mov    QWORD PTR [rsp+0x30],rax", "mov    r12,QWORD PTR [rsi+0x8]", "mov    rax,QWORD PTR [rsi+0x10]",
                "mov    QWORD PTR [rsp+0x38],rax", "jmp    rdx",
                // the exit gate
                "add    rsp,0xb8", "rex.WB pop r15", "rex.WB pop r14", "rex.WB pop r13", "rex.WB pop r12", "rex.W pop rbx", "rex.W pop rbp", "ret",
            }},
        {X64::ABIX64::Windows,
            {
                "rex.W push rbx", "rex.WB push r12", "rex.WB push r13", "rex.WB push r14", "rex.WB push r15", "rex.W push rdi", "rex.W push rsi", "rex.W push rbp",
                "sub    rsp,0xf8", "vmovaps XMMWORD PTR [rsp+0xb0],xmm6", "vmovaps XMMWORD PTR [rsp+0xc0],xmm7", "vmovaps XMMWORD PTR [rsp+0xd0],xmm8",
                "vmovaps XMMWORD PTR [rsp+0xe0],xmm9",
                // the body
                "mov    r15,rcx", "mov    r13,r9", "mov    r14,QWORD PTR [r15+0x10]", "mov    rax,QWORD PTR [r15+0x20]", "mov    rax,QWORD PTR [rax+0x8]",
                "mov    rax,QWORD PTR [rax]", "mov    QWORD PTR [rsp+0x30],rax", "mov    r12,QWORD PTR [rdx+0x8]", "mov    rax,QWORD PTR [rdx+0x10]",
                "mov    QWORD PTR [rsp+0x38],rax", "jmp    r8",
                // the exit gate
                "vmovaps xmm6,XMMWORD PTR [rsp+0xb0]", "vmovaps xmm7,XMMWORD PTR [rsp+0xc0]", "vmovaps xmm8,XMMWORD PTR [rsp+0xd0]",
                "vmovaps xmm9,XMMWORD PTR [rsp+0xe0]", "add    rsp,0xf8", "rex.W pop rbp", "rex.W pop rsi", "rex.W pop rdi", "rex.WB pop r15", "rex.WB pop r14",
                "rex.WB pop r13", "rex.WB pop r12", "rex.W pop rbx", "ret",
            }},
    };

    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.abi == X64::ABIX64::Windows ? "Windows" : "System V");
        // The convention is passed explicitly, so the Windows gates can be read on a host that
        // doesn't use them.
        X64::AssemblyBuilderX64 build(nullptr, false, c.abi);
        X64::GateLabels gates = X64::assembleGates(build);
        ASSERT_TRUE(build.finalize());

        std::optional<std::vector<Vorn::Test::DecodedInstructionX64>> decoded = Vorn::Test::disassembleX64(build.data, build.code);
        ASSERT_TRUE(decoded.has_value());
        std::vector<std::string> texts;
        for (const Vorn::Test::DecodedInstructionX64& instruction : *decoded)
            texts.push_back(instruction.text);
        // Comparing whole lists also catches an instruction that is missing, added or out of
        // order.
        EXPECT_EQ(texts, c.instructions);
        // Nothing may be emitted ahead of the entry gate, so its label stays at offset 0.
        EXPECT_EQ(gates.start.location, 0u);
    }
}

TEST(EntryGateX64, ReadelfReadsTheBlocksRecords)
{
    if (!Vorn::Test::hasTool("objcopy") || !Vorn::Test::hasTool("readelf"))
        GTEST_SKIP() << "objcopy or readelf is not installed";

    // The final CFA offset of 240 includes the 184 bytes reserved with the flag off.
    Vorn::ScopedFlag<bool> noEcbData(FFlag::VornCodegenNoEcbData, false);
    BaseCodeGenContext context(kBlockSize, 4 * kBlockSize, nullptr, nullptr);
    ASSERT_TRUE(X64::initHeaderFunctions(context));

    std::optional<std::vector<std::string>> frames =
        decodeFrames(context.codeAllocator.blocks[0], context.unwindBuilder->getUnwindInfoSize(kBlockSize), "objcopy", "elf64-x86-64");
    ASSERT_TRUE(frames.has_value());

    // After the prologue: the CFA at rsp+240, rbp at cfa-16, rbx at cfa-24 and r12 to r15 below it
    const std::vector<std::string> expected = {
        "DW_CFA_def_cfa: r7 (rsp) ofs 8",
        "DW_CFA_offset: r16 (rip) at cfa-8",
        "DW_CFA_advance_loc1: 2",
        "DW_CFA_def_cfa_offset: 16",
        "DW_CFA_offset: r6 (rbp) at cfa-16",
        "DW_CFA_advance_loc1: 3",
        "DW_CFA_advance_loc1: 2",
        "DW_CFA_def_cfa_offset: 24",
        "DW_CFA_offset: r3 (rbx) at cfa-24",
        "DW_CFA_advance_loc1: 2",
        "DW_CFA_def_cfa_offset: 32",
        "DW_CFA_offset: r12 (r12) at cfa-32",
        "DW_CFA_advance_loc1: 2",
        "DW_CFA_def_cfa_offset: 40",
        "DW_CFA_offset: r13 (r13) at cfa-40",
        "DW_CFA_advance_loc1: 2",
        "DW_CFA_def_cfa_offset: 48",
        "DW_CFA_offset: r14 (r14) at cfa-48",
        "DW_CFA_advance_loc1: 2",
        "DW_CFA_def_cfa_offset: 56",
        "DW_CFA_offset: r15 (r15) at cfa-56",
        "DW_CFA_advance_loc1: 4",
        "DW_CFA_def_cfa_offset: 240",
    };
    // The CFA offset starts at 8 for the return address and grows by 8 with each push, up to 56
    // after r15; the stack reservation adds 184 and gives 240. The advance of 3 changes nothing
    // else because it covers mov rbp,rsp, which leaves rsp alone, and the CFA goes on being
    // counted from rsp.
    EXPECT_EQ(*frames, expected);
}
