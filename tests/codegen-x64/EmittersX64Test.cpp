// The larger emitters: which tests they make by their arguments, and every byte as objdump reads it.
#include "../common/ScopedFlag.h"
#include "ObjdumpCheckX64.h"

#include "Vorn/AssemblyBuilderX64.h"
#include "Vorn/BackendFlags.h"
#include "Vorn/CodeGenX64.h"
#include "Vorn/EmitHelpersX64.h"
#include "Vorn/IrRegAllocX64.h"

#include "lobject.h"
#include "ltm.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

// Assembles the module helpers and then one larger emitter on a fresh assembler, and checks the
// result in two ways. Text searches confirm that a choice made from arguments or a flag shows up
// in the emitter's own part of the listing, while objdump is compared with the whole code. Both
// ways go through one function, so an emitter run for its text is also checked byte for byte. The
// helpers have to come first, because calls and returns are given the labels they define.
VORN_FASTFLAG(VornCIProto)

using namespace Vorn;
using namespace Vorn::CodeGen;
using namespace Vorn::CodeGen::X64;

namespace
{

// The emitter's listing after the module helpers; objdump must read the whole code as listed
std::string emitAfterHelpers(ABIX64 abi, const std::function<void(IrRegAllocX64&, AssemblyBuilderX64&, ModuleHelpers&)>& emit)
{
    // Has to be set before the assembler is built: with the flag on, the assembler keeps no text,
    // and both the searches and the listing comparison need build.text.
    ScopedFlag<bool> shared(FFlag::VornCodegenSharedLog, false);

    AssemblyBuilderX64 build(nullptr, true, abi);
    IrFunction function;
    IrRegAllocX64 regs(nullptr, build, function, nullptr);
    ModuleHelpers helpers;
    assembleHelpers(nullptr, build, helpers);

    // Marks where the helpers' text ends, so a search in the returned string cannot match an
    // instruction that belongs to a helper.
    size_t start = build.text.size();
    emit(regs, build, helpers);
    EXPECT_FALSE(regs.error);

    std::string text = build.text.substr(start);
    expectObjdumpAgrees(build);
    return text;
}

bool contains(const std::string& text, const char* line)
{
    return text.find(line) != std::string::npos;
}

TEST(EmittersX64, SetListTestsTheArraySizeOnlyWhenItMayBeShort)
{
    // The fifth argument below is 1, so three values end at index 3: a known size of 2 is short,
    // while 3 and 10 are enough. Six values against size 1 are short as well. LUA_MULTRET leaves
    // the count open until run time, so even a known size of 100 cannot drop the test.
    struct Row
    {
        int count;
        int knownSize;
        bool resizes;
    };
    const Row rows[] = {{3, 2, true}, {3, 10, false}, {3, 3, false}, {LUA_MULTRET, 100, true}, {6, 1, true}};

    for (const Row& row : rows)
    {
        // Gives each row its own number in a failure message, such as 302 for three values and
        // size 2.
        SCOPED_TRACE(row.count * 100 + row.knownSize);
        std::string text = emitAfterHelpers(ABIX64::SystemV, [&](IrRegAllocX64& regs, AssemblyBuilderX64& build, ModuleHelpers&) {
            emitInstSetList(regs, build, 1, 2, row.count, 1, row.knownSize);
        });

        // The pattern ends at the comma because the operand compared with differs between rows.
        // Comparison and call are held to the same expectation, so one appearing without the other
        // fails.
        EXPECT_EQ(contains(text, " cmp         dword ptr [rax+8],"), row.resizes) << text;
        EXPECT_EQ(contains(text, " call        qword ptr [r13+0A0h]"), row.resizes) << text;
    }
}

TEST(EmittersX64, CallReadsTheCalleesProtoFromItsFrameByFlag)
{
    for (bool ciProto : {false, true})
    {
        // The flag is read while code is emitted, so it is set before the emitter runs and lasts
        // for this pass only.
        ScopedFlag<bool> flag(FFlag::VornCIProto, ciProto);
        std::string text = emitAfterHelpers(ABIX64::SystemV, [&](IrRegAllocX64& regs, AssemblyBuilderX64& build, ModuleHelpers& helpers) {
            emitInstCall(regs, build, helpers, 2, 1, 1);
        });

        // The two loads differ only in the base register, rdx or rax. Checking both in each pass
        // proves that one replaces the other, not that both are emitted.
        EXPECT_EQ(contains(text, " mov         rcx,qword ptr [rdx+018h]"), ciProto) << text;
        EXPECT_EQ(contains(text, " mov         rcx,qword ptr [rax+018h]"), !ciProto) << text;
    }
}

// Every emitter in each convention, as objdump reads it
TEST(EmittersX64, BytesAgreeWithObjdump)
{
    using Emit = std::function<void(IrRegAllocX64&, AssemblyBuilderX64&, ModuleHelpers&)>;
    // Each entry picks its own arguments and ignores the parameters it has no use for. The
    // position in this array is the number a failure reports, so inserting an entry renumbers
    // those after it.
    const Emit emitters[] = {
        [](IrRegAllocX64& regs, AssemblyBuilderX64& build, ModuleHelpers&) { callArithHelper(regs, build, 1, vmReg(2), vmConst(3), TM_MOD); },
        [](IrRegAllocX64& regs, AssemblyBuilderX64& build, ModuleHelpers&) { callLengthHelper(regs, build, 1, 2); },
        [](IrRegAllocX64& regs, AssemblyBuilderX64& build, ModuleHelpers&) { callGetTable(regs, build, 1, vmReg(4), 2); },
        [](IrRegAllocX64& regs, AssemblyBuilderX64& build, ModuleHelpers&) { callSetTable(regs, build, 1, vmConst(4), 2); },
        [](IrRegAllocX64& regs, AssemblyBuilderX64& build, ModuleHelpers&) {
            // kNoIndex takes the register without tying it to an IR instruction, as the function
            // here has none.
            RegisterX64 object = regs.takeReg(rbx, kNoIndex);
            callBarrierObject(regs, build, object, {}, noreg, IrOp(IrOpKind::VmReg, 3), -1);
        },
        [](IrRegAllocX64& regs, AssemblyBuilderX64& build, ModuleHelpers&) {
            // The counterpart of the entry above: the stored value is already in xmm2 and no
            // operand is passed, where the other passes noreg and VM register 3.
            RegisterX64 object = regs.takeReg(rbx, kNoIndex);
            RegisterX64 value = regs.takeReg(xmm2, kNoIndex);
            callBarrierObject(regs, build, object, {}, value, {}, -1);
        },
        [](IrRegAllocX64& regs, AssemblyBuilderX64& build, ModuleHelpers&) {
            callBarrierTableFast(regs, build, regs.takeReg(rsi, kNoIndex), {});
        },
        [](IrRegAllocX64& regs, AssemblyBuilderX64& build, ModuleHelpers&) { callStepGc(regs, build); },
        [](IrRegAllocX64& regs, AssemblyBuilderX64& build, ModuleHelpers&) { emitFallback(regs, build, 8 * 40, 12); },
        [](IrRegAllocX64& regs, AssemblyBuilderX64& build, ModuleHelpers& helpers) { emitInstCall(regs, build, helpers, 2, LUA_MULTRET, LUA_MULTRET); },
        [](IrRegAllocX64& regs, AssemblyBuilderX64& build, ModuleHelpers& helpers) { emitInstCall(regs, build, helpers, 2, 0, 0); },
        [](IrRegAllocX64&, AssemblyBuilderX64& build, ModuleHelpers& helpers) { emitInstReturn(build, helpers, 1, 0, false); },
        [](IrRegAllocX64&, AssemblyBuilderX64& build, ModuleHelpers& helpers) { emitInstReturn(build, helpers, 1, 3, true); },
        [](IrRegAllocX64&, AssemblyBuilderX64& build, ModuleHelpers& helpers) { emitInstReturn(build, helpers, 1, LUA_MULTRET, false); },
        [](IrRegAllocX64&, AssemblyBuilderX64& build, ModuleHelpers& helpers) { emitInstReturn(build, helpers, 1, 5, false); },
        [](IrRegAllocX64& regs, AssemblyBuilderX64& build, ModuleHelpers&) { emitInstSetList(regs, build, 1, 2, 7, 3, 0); },
        [](IrRegAllocX64& regs, AssemblyBuilderX64& build, ModuleHelpers&) { emitInstSetList(regs, build, 1, 2, LUA_MULTRET, 1, 0); },
        [](IrRegAllocX64& regs, AssemblyBuilderX64& build, ModuleHelpers&) {
            // Bound before the loop is emitted, so the jump to it goes backwards.
            Label repeat = build.setLabel();
            emitInstForGLoop(regs, build, 1, 4, repeat);
        },
        [](IrRegAllocX64& regs, AssemblyBuilderX64& build, ModuleHelpers&) { emitBuiltin(regs, build, 14, 1, 2, 2); },
        [](IrRegAllocX64& regs, AssemblyBuilderX64& build, ModuleHelpers&) { emitBuiltin(regs, build, 20, 1, 2, 2); },
        [](IrRegAllocX64&, AssemblyBuilderX64& build, ModuleHelpers&) {
            // Still unbound when the conversion emits its jump, which makes it a forward jump;
            // binding it after the last instruction gives that jump a place to land.
            Label target;
            getTableNodeAtCachedSlot(build, rax, rdx, rcx, 7);
            convertNumberToIndexOrJump(build, xmm1, xmm0, rcx, target);
            build.setLabel(target);
        },
    };

    for (ABIX64 abi : {ABIX64::SystemV, ABIX64::Windows})
    {
        for (size_t i = 0; i < sizeof(emitters) / sizeof(emitters[0]); i++)
        {
            SCOPED_TRACE(i);
            // The byte comparison has already happened inside the call. This adds that something
            // was emitted at all, since an emitter that wrote nothing would also agree with
            // objdump.
            EXPECT_FALSE(emitAfterHelpers(abi, emitters[i]).empty());
        }
    }
}

} // namespace
