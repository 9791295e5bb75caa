// The module helpers and the frame they run in: the helpers' order and fall-through, the variants
// of the return helper, and every byte as objdump reads it.
#include "../common/ScopedFlag.h"
#include "ObjdumpCheckX64.h"

#include "Vorn/AssemblyBuilderX64.h"
#include "Vorn/BackendFlags.h"
#include "Vorn/CodeGenX64.h"
#include "Vorn/EmitCommonX64.h"
#include "Vorn/EmitHelpersX64.h"
#include "Vorn/StringUtils.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

// Assembles the module helpers under different flags and calling conventions and inspects the
// listing they leave. The helpers' comment lines serve as landmarks: they give the order, bound
// the stretch that must run without jumps, and mark where the return helper begins. Frame sizes
// are checked by arithmetic alone, and the last test adds a return after the helpers to see how it
// reaches them. Flags are set before an assembler is built or a size is asked for, since both
// depend on them.
VORN_FASTFLAG(VornCIProto)

using namespace Vorn;
using namespace Vorn::CodeGen;
using namespace Vorn::CodeGen::X64;

namespace
{

// The instruction and comment lines, without the label lines
std::vector<std::string> lines(const std::string& text)
{
    // Holds copies, so the result does not depend on the listing staying alive. Empty lines are
    // dropped, which is why callers may read the first character without a check.
    std::vector<std::string> result;
    for (std::string_view line : split(text, '\n'))
        if (!line.empty() && line[0] != '.')
            result.emplace_back(line);
    return result;
}

bool isJump(const std::string& line)
{
    // Matches conditional jumps as well as jmp: an instruction line starts with one space, and its
    // mnemonic follows at once. The size is tested first so that a one-character line is not read
    // past its end.
    return line.size() > 1 && line[0] == ' ' && line[1] == 'j';
}

struct FrameRow
{
    ABIX64 abi;
    bool noEcbData;
    unsigned size;
    // Checked for System V too, although only the Windows rows go on to check the saves that
    // follow it.
    unsigned firstXmmSave;
};

TEST(NativeFrameX64, SizeKeepsTheStackAlignedAndTheSpillSlotsInside)
{
    // Going without callback data adds 80 bytes, room for 20 more spill slots of 4 bytes. Windows
    // adds 64 bytes in either case, four vector registers of 16 bytes.
    const FrameRow rows[] = {
        {ABIX64::SystemV, false, 184, 176},
        {ABIX64::SystemV, true, 264, 256},
        {ABIX64::Windows, false, 248, 176},
        {ABIX64::Windows, true, 328, 256},
    };

    for (const FrameRow& row : rows)
    {
        ScopedFlag<bool> flag(FFlag::VornCodegenNoEcbData, row.noEcbData);
        SCOPED_TRACE(row.size);

        EXPECT_EQ(getFullStackSize(row.abi), row.size);
        // The return address and the pushes (six on System V, eight on Windows) leave rsp aligned
        unsigned pushes = row.abi == ABIX64::Windows ? 8 : 6;
        // For System V with callback data this is 8 + 48 + 184 = 240, and for Windows 8 + 64 + 248
        // = 320, both multiples of 16.
        EXPECT_EQ((8 + 8 * pushes + row.size) % 16, 0u);

        // The saved vector registers sit between the base area and the end of the frame
        EXPECT_EQ(getWindowsVectorSaveOffset(0), row.firstXmmSave);
        if (row.abi == ABIX64::Windows)
        {
            // The fourth save ends 8 bytes before the end of the frame: 176 + 3 * 16 + 16 = 240 =
            // 248 - 8.
            EXPECT_EQ(getWindowsVectorSaveOffset(3) + 16, row.size - 8);
        }
    }
}

TEST(ModuleHelpersX64, CommentsInOrderAndTheFirstThreeFallThrough)
{
    ScopedFlag<bool> shared(FFlag::VornCodegenSharedLog, false);

    AssemblyBuilderX64 build(nullptr, true, ABIX64::SystemV);
    ModuleHelpers helpers;
    assembleHelpers(nullptr, build, helpers);

    std::vector<std::string> text = lines(build.text);
    const char* comments[] = {"; updatePcAndContinueInVm", "; exitContinueVmClearNativeFlag", "; exitContinueVm", "; exitNoContinueVm",
        "; interrupt", "; return"};

    // Positions of the comment lines; the instructions of a helper lie between its entry and the
    // next.
    std::vector<size_t> at;
    for (size_t i = 0; i < text.size(); i++)
        if (text[i][0] == ';')
            at.push_back(i);

    // Stops the test on a wrong count, since the checks below index this list up to 5.
    ASSERT_EQ(at.size(), 6u) << build.text;
    for (size_t i = 0; i < 6; i++)
        EXPECT_EQ(text[at[i]], comments[i]);

    // The pc is stored, the native flag cleared and 1 returned without a jump in between
    for (size_t i = 0; i < at[2]; i++)
        EXPECT_FALSE(isJump(text[i])) << text[i];
    // The third comment opens exitContinueVm, so these must be its first two instructions; its
    // jump is the first one in the listing.
    EXPECT_EQ(text[at[2] + 1], " mov         eax,1");
    EXPECT_EQ(text[at[2] + 2], " jmp         qword ptr [r13+8]");

    // The first helper starts at the very beginning of the code, so nothing may be emitted ahead
    // of it.
    EXPECT_EQ(helpers.updatePcAndContinueInVm.location, 0u);
    EXPECT_LT(helpers.exitContinueVmClearNativeFlag.location, helpers.exitContinueVm.location);
    EXPECT_EQ(helpers.continueCall.id, 0u);

    expectObjdumpAgrees(build);
}

// Comment lines only: the lines starting with ';'
std::string comments(const std::string& text)
{
    std::string result;
    for (const std::string& line : lines(text))
        if (line[0] == ';')
            result += line + "\n";
    return result;
}

TEST(ModuleHelpersX64, CommentsGoToTheSharedLogWhenThereIsOne)
{
    // Has to match assembleHelpers in wording and order, as the collected comment lines are
    // compared as one string.
    const char* all = "; updatePcAndContinueInVm\n; exitContinueVmClearNativeFlag\n; exitContinueVm\n; exitNoContinueVm\n; interrupt\n; return\n";

    for (bool shared : {false, true})
    {
        for (bool withLog : {false, true})
        {
            ScopedFlag<bool> flag(FFlag::VornCodegenSharedLog, shared);
            SCOPED_TRACE(int(shared) * 2 + int(withLog));

            LogBuilder log;
            AssemblyBuilderX64 build(nullptr, true, ABIX64::SystemV);
            ModuleHelpers helpers;
            assembleHelpers(withLog ? &log : nullptr, build, helpers);

            // The comments move only when both the flag and a log are there. With the flag on and
            // no log they appear nowhere: the log stays empty and the assembler writes no text.
            bool toLog = shared && withLog;
            EXPECT_EQ(comments(log.text), toLog ? all : "");
            // A shared listing leaves the assembler without text of its own
            EXPECT_EQ(comments(build.text), !toLog && build.logText ? all : "");
            EXPECT_EQ(build.logText, !shared);
        }
    }
}

// One combination of the two flags and what it must produce: the register the proto is loaded
// through follows ciProto, and the check follows exectargetCheck.
struct ReturnVariant
{
    bool ciProto;
    bool exectargetCheck;
    ABIX64 abi;
    const char* protoLoad;
    bool checksExectarget;
};

TEST(ModuleHelpersX64, ReturnReadsTheCallersProtoAndChecksItsCodeByFlag)
{
    const ReturnVariant variants[] = {
        {false, false, ABIX64::SystemV, " mov         rcx,qword ptr [rax+018h]", false},
        {true, false, ABIX64::SystemV, " mov         rcx,qword ptr [r9+018h]", false},
        {false, true, ABIX64::Windows, " mov         rcx,qword ptr [rax+018h]", true},
        {true, true, ABIX64::Windows, " mov         rcx,qword ptr [r9+018h]", true},
    };

    for (const ReturnVariant& variant : variants)
    {
        ScopedFlag<bool> shared(FFlag::VornCodegenSharedLog, false);
        ScopedFlag<bool> ciProto(FFlag::VornCIProto, variant.ciProto);
        ScopedFlag<bool> check(DFFlag::AddReturnExectargetCheck, variant.exectargetCheck);
        SCOPED_TRACE(variant.protoLoad);

        AssemblyBuilderX64 build(nullptr, true, variant.abi);
        ModuleHelpers helpers;
        assembleHelpers(nullptr, build, helpers);

        std::string text = build.text;
        // The return helper comes last, so cutting from its comment to the end keeps the other
        // helpers' instructions out of the searches.
        std::string returnPart = text.substr(text.find("; return"));
        EXPECT_NE(returnPart.find(variant.protoLoad), std::string::npos) << returnPart;

        // With the check, the value at rcx+030h is first loaded into r10, where it can be tested,
        // and then added from there. Without it, the addition reads memory directly. Asking for
        // one form and ruling out the other shows that they never appear together.
        bool checks = returnPart.find(" mov         r10,qword ptr [rcx+030h]") != std::string::npos;
        EXPECT_EQ(checks, variant.checksExectarget) << returnPart;
        EXPECT_EQ(returnPart.find(" add         rdx,r10") != std::string::npos, variant.checksExectarget) << returnPart;
        EXPECT_EQ(returnPart.find(" add         rdx,qword ptr [rcx+030h]") != std::string::npos, !variant.checksExectarget) << returnPart;

        expectObjdumpAgrees(build);
    }
}

TEST(ModuleHelpersX64, OneResultOfAFixedArityFunctionGoesBelowTheBase)
{
    ScopedFlag<bool> shared(FFlag::VornCodegenSharedLog, false);

    AssemblyBuilderX64 build(nullptr, true, ABIX64::SystemV);
    ModuleHelpers helpers;
    assembleHelpers(nullptr, build, helpers);
    size_t helpersEnd = build.text.size();

    emitInstReturn(build, helpers, 3, 1, false);
    std::string text = build.text.substr(helpersEnd);

    // VM register 3 lies at 3 * 16 = 030h from the base in r14, and the result goes to the 16
    // bytes just below the base. rdi is then r14 itself, the address right after that result. The
    // label is one the helpers made, so changing how many labels they use may change the number 7.
    EXPECT_EQ(text, " vmovups     xmm0,xmmword ptr [r14+030h]\n"
                    " vmovups     xmmword ptr [r14-010h],xmm0\n"
                    " mov         rdi,r14\n"
                    " mov         ecx,1\n"
                    " jmp         .L7\n");

    expectObjdumpAgrees(build);
}

} // namespace
