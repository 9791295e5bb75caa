/*
 * Pins the arm64 helper block and the entry gates to fixed sizes, offsets, marker lines and
 * instruction words, so a change in what assembleHelpers or assembleGates emits shows up as a
 * concrete mismatch. Flags are set before the helpers are assembled, because they alter the
 * emitted code, and finalize runs before sizes, words or label offsets are read. The gate table
 * serves two tests: one compares it with the emitted code, the other with llvm-mc. The helper
 * listing is compared with objdump instead, and tests that need an external tool skip without it.
 */
#include "Vorn/AssemblyBuilderA64.h"
#include "Vorn/BackendFlags.h"
#include "Vorn/CodeGenA64.h"

#include "../a64-disassembly/DisassemblyA64.h"
#include "../common/ScopedFlag.h"

#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <string>
#include <vector>

// Declared here because the tests switch it themselves; the other two flags they set come from an
// included header.
VORN_FASTFLAG(VornCIProto)

using namespace Vorn;
using namespace Vorn::CodeGen;
using namespace Vorn::CodeGen::A64;

namespace
{

struct HelperSizeCase
{
    bool ciProto;
    bool exectargetCheck;
    // Counted in 32-bit instruction words, the unit of getCodeSize, not in bytes.
    unsigned words;
};

TEST(ModuleHelpersA64, HelperBlockSize)
{
    // The command line switches VornCIProto on and leaves AddReturnExectargetCheck off: 75 words,
    // the 300 bytes a listing skips
    const HelperSizeCase cases[] = {{true, false, 75}, {false, false, 74}, {true, true, 76}};
    for (const HelperSizeCase& c : cases)
    {
        // Each flag accounts for one word: VornCIProto takes the block from 74 to 75, the
        // exectarget check from 75 to 76.
        ScopedFlag<bool> ciProto(FFlag::VornCIProto, c.ciProto);
        ScopedFlag<bool> check(DFFlag::AddReturnExectargetCheck, c.exectargetCheck);

        AssemblyBuilderA64 build(nullptr, false, 0);
        ModuleHelpers helpers;
        assembleHelpers(nullptr, build, helpers);
        EXPECT_TRUE(build.finalize());
        // The two flags print as digits, so a failure ending in "10" is the row with VornCIProto
        // on and the check off.
        EXPECT_EQ(build.getCodeSize(), c.words) << c.ciProto << c.exectargetCheck;
        // The helpers place no constants in the data section, so the code words are the whole
        // block.
        EXPECT_TRUE(build.data.empty());
    }
}

// The comment and label lines of a listing, in order.
std::vector<std::string> markerLines(const std::string& text)
{
    // Instruction lines start with a blank and are dropped. The emptiness test must come before
    // line[0] is looked at.
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (!line.empty() && (line[0] == ';' || line[0] == '.'))
            lines.push_back(line);
    return lines;
}

TEST(ModuleHelpersA64, CommentsAndLabelsInEmissionOrder)
{
    // Label ids follow first sight: the fill loop of the return is bound before the label its
    // forward branch named first
    const std::vector<std::string> expected = {"; updatePcAndContinueInVm", ".L1:", "; exitContinueVmClearNativeFlag", ".L2:", "; exitContinueVm",
        ".L3:", "; exitNoContinueVm", ".L4:", "; interrupt", ".L5:", ".L6:", "; return", ".L7:", ".L9:", ".L8:", ".L10:", "; continueCall", ".L11:"};

    for (bool shared : {false, true})
    {
        SCOPED_TRACE(shared ? "shared log" : "assembler text");
        ScopedFlag<bool> sharedLog(FFlag::VornCodegenSharedLog, shared);

        // The log holds a pointer to the options, so they are declared first and outlive it.
        AssemblyOptions options;
        LogBuilder log;
        log.options = &options;
        AssemblyBuilderA64 build(&log, true, 0);
        ModuleHelpers helpers;
        assembleHelpers(&log, build, helpers);
        ASSERT_TRUE(build.finalize());

        // The flag decides which of the two texts receives the listing; the other must stay empty,
        // or lines would be written twice.
        EXPECT_EQ(markerLines(shared ? log.text : build.text), expected);
        EXPECT_EQ(shared ? build.text : log.text, "");

        // The helpers' entry points, in words
        const Label* labels[] = {&helpers.updatePcAndContinueInVm, &helpers.exitContinueVmClearNativeFlag, &helpers.exitContinueVm,
            &helpers.exitNoContinueVm, &helpers.interrupt, &helpers.return_, &helpers.continueCall};
        // In the order of the labels array, which is also the emission order. For example return_
        // at word 36 is byte 144.
        const uint32_t locations[] = {0, 3, 8, 11, 14, 36, 67};
        for (size_t i = 0; i < 7; i++)
            EXPECT_EQ(labels[i]->location, locations[i]) << i;
    }
}

TEST(ModuleHelpersA64, HelperCommentsNeedAListing)
{
    // With the shared log switched on but a null log passed, assembling must still work and leave
    // no text behind.
    ScopedFlag<bool> sharedLog(FFlag::VornCodegenSharedLog, true);
    AssemblyBuilderA64 build(nullptr, false, 0);
    ModuleHelpers helpers;
    assembleHelpers(nullptr, build, helpers);
    EXPECT_EQ(build.text, "");
}

// The gate code as standard assembly, and its words as llvm-mc encodes that text.
struct GateWord
{
    const char* text;
    uint32_t word;
};

// In emission order, since both gate tests compare by index: 23 words, the entry up to "br x2" and
// then the exit.
const GateWord kGateWords[] = {
    {"sub sp, sp, #256", 0xd10403ff},
    {"stp x29, x30, [sp]", 0xa9007bfd},
    {"stp x19, x20, [sp, #16]", 0xa90153f3},
    {"stp x21, x22, [sp, #32]", 0xa9025bf5},
    {"stp x23, x24, [sp, #48]", 0xa90363f7},
    {"str x25, [sp, #64]", 0xf90023f9},
    {"mov x29, sp", 0x910003fd},
    {"mov x19, x0", 0xaa0003f3},
    {"mov x20, x3", 0xaa0303f4},
    {"ldr x21, [x0, #24]", 0xf9400c15},
    {"ldr x25, [x0, #16]", 0xf9400819},
    {"ldp x22, x24, [x1, #8]", 0xa940e036},
    {"ldr x9, [x0, #32]", 0xf9401009},
    {"ldr x9, [x9, #8]", 0xf9400529},
    {"ldr x23, [x9]", 0xf9400137},
    {"br x2", 0xd61f0040},
    {"ldr x25, [sp, #64]", 0xf94023f9},
    {"ldp x23, x24, [sp, #48]", 0xa94363f7},
    {"ldp x21, x22, [sp, #32]", 0xa9425bf5},
    {"ldp x19, x20, [sp, #16]", 0xa94153f3},
    {"ldp x29, x30, [sp]", 0xa9407bfd},
    {"add sp, sp, #256", 0x910403ff},
    {"ret", 0xd65f03c0},
};

TEST(EntryGateA64, GateWords)
{
    AssemblyBuilderA64 build(nullptr, false, 0);
    GateLabels gates = assembleGates(build);
    ASSERT_TRUE(build.finalize());

    // The first seven words set up the frame, so the body starts at word 7; "br x2" is word 15,
    // which puts the exit at word 16, byte 64.
    EXPECT_EQ(gates.start.location, 0u);
    EXPECT_EQ(gates.body.location, 7u);
    EXPECT_EQ(gates.exit.location * 4, 64u);
    EXPECT_TRUE(build.data.empty());

    // Must stop the test on a mismatch, as the loop indexes the table by the code's size.
    ASSERT_EQ(build.code.size(), std::size(kGateWords));
    for (size_t i = 0; i < build.code.size(); i++)
        EXPECT_EQ(build.code[i], kGateWords[i].word) << kGateWords[i].text;
}

TEST(EntryGateA64, LlvmMcGivesTheGateWords)
{
    if (!Vorn::Test::hasTool("llvm-mc"))
        GTEST_SKIP() << "llvm-mc is not installed (scripts/install-deps.sh llvm)";

    std::string source;
    for (const GateWord& gate : kGateWords)
        source += std::string(gate.text) + "\n";

    std::optional<std::vector<uint32_t>> words = Vorn::Test::encodeWithLlvmMcA64(source);
    ASSERT_TRUE(words.has_value());
    ASSERT_EQ(words->size(), std::size(kGateWords));
    for (size_t i = 0; i < words->size(); i++)
        EXPECT_EQ((*words)[i], kGateWords[i].word) << kGateWords[i].text;
}

// The helper block as the aarch64 objdump reads it, line by line against the listing.
TEST(ModuleHelpersA64, ObjdumpReadsTheHelperListing)
{
    if (!Vorn::Test::hasTool("aarch64-linux-gnu-objdump"))
        GTEST_SKIP() << "aarch64-linux-gnu-objdump is not installed (scripts/install-deps.sh binutils-aarch64-linux-gnu)";

    // Both settings are read back because they give blocks of different length.
    for (bool ciProto : {true, false})
    {
        SCOPED_TRACE(ciProto ? "frame protos" : "closure protos");
        ScopedFlag<bool> frameProto(FFlag::VornCIProto, ciProto);

        // The listing text is switched on here, since it is one side of the comparison.
        AssemblyBuilderA64 build(nullptr, true, 0);
        ModuleHelpers helpers;
        assembleHelpers(nullptr, build, helpers);
        ASSERT_TRUE(build.finalize());

        std::vector<std::string> listing = Vorn::Test::listingInstructionsA64(build.text);
        std::optional<std::vector<Vorn::Test::DisassembledWord>> words = Vorn::Test::disassembleA64(build.code);
        ASSERT_TRUE(words.has_value());
        // Listing lines and code words must pair up one to one before they can be compared by
        // index.
        ASSERT_EQ(listing.size(), build.code.size());
        ASSERT_EQ(words->size(), build.code.size());

        for (size_t i = 0; i < listing.size(); i++)
            EXPECT_EQ(Vorn::Test::normaliseDisassemblyA64((*words)[i].text), listing[i]) << "word " << i << ": " << (*words)[i].text;
    }
}

} // namespace
