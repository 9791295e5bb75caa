// The verifier finds each kind of broken rule in IR that was sound before the edit.
#include "Vorn/Test/LoadedFunction.h"
#include "Vorn/Test/IrVerifier.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace Vorn
{
namespace CodeGen
{
namespace
{

// The edits below look for STORE_TAG, JUMP, SET_SAVEDPC, LOAD_TAG, RETURN and a fallback block, so
// a changed source still has to produce all of these.
const char* const kSource = "local t = ... local s = 0 for i = 1, #t do s = s + t[i] * 2 end return s .. '!', {}";

uint32_t findInst(const IrFunction& f, IrCmd cmd)
{
    for (uint32_t i = 0; i < f.instructions.size(); ++i)
        if (f.instructions[i].cmd == cmd)
            return i;
    // Fails the test but lets it go on; the 0 returned keeps the caller's indexing within a
    // function that has instructions.
    ADD_FAILURE() << "no " << getCmdName(cmd);
    return 0;
}

uint32_t findBlock(const IrFunction& f, IrBlockKind kind)
{
    // Blocks that were never begun have no start and are passed over.
    for (uint32_t b = 0; b < f.blocks.size(); ++b)
        if (f.blocks[b].kind == kind && f.blocks[b].start != kNoIndex)
            return b;
    ADD_FAILURE() << "no " << getBlockKindName(kind) << " block";
    return 0;
}

struct BreakCase
{
    const char* name;
    // Edits the function directly, so an edit that moves an operand also corrects the use counts.
    // Otherwise a stale count could be reported in place of the rule under test.
    std::function<void(IrFunction&)> breakIt;
    const char* fault; // the start of the first fault reported
};

// The untouched function is verified before and after folding, which shows that later faults come
// from the edits.
TEST(IrVerifier, FindsEachBrokenRule)
{
    {
        LoadedFunction sound(kSource);
        EXPECT_EQ(verifyIr(sound.build.function), std::vector<std::string>{});
        EXPECT_EQ(foldTwiceAndCompare(sound.build), std::vector<std::string>{});
        EXPECT_EQ(verifyIr(sound.build.function), std::vector<std::string>{});
    }

    const BreakCase cases[] = {
        {"terminator inside a block",
            [](IrFunction& f) {
                IrBlock& block = f.blocks[f.entryBlock];
                f.instructions[block.start].cmd = IrCmd::RETURN;
            },
            "block "},
        {"operand naming a later instruction",
            [](IrFunction& f) {
                // Instruction 0 now reads a value defined after it, while the raised count keeps
                // the bookkeeping right.
                uint32_t i = findInst(f, IrCmd::STORE_TAG);
                f.instructions[0].ops.push_back(IrOp(IrOpKind::Inst, i));
                f.instructions[i].useCount++;
            },
            "%0 "},
        {"operand naming a block never begun",
            [](IrFunction& f) {
                f.blocks.push_back(IrBlock(IrBlockKind::Internal));
                uint32_t jump = findInst(f, IrCmd::JUMP);
                f.blockOp(f.instructions[jump].ops[0]).useCount--;
                f.instructions[jump].ops[0] = IrOp(IrOpKind::Block, uint32_t(f.blocks.size() - 1));
                f.blocks.back().useCount++;
            },
            "%"},
        {"a fallback block no guard reaches",
            [](IrFunction& f) {
                // Only the block's bytecode position moves; its edges and counts stay as they
                // were.
                uint32_t fallback = findBlock(f, IrBlockKind::Fallback);
                f.blocks[fallback].startPc = f.blocks[fallback].startPc + 1;
            },
            "fallback block "},
        {"a VM call without its saved pc", [](IrFunction& f) { f.instructions[findInst(f, IrCmd::SET_SAVEDPC)].cmd = IrCmd::NOP; }, "%"},
        {"a bytecode mapping that goes back",
            [](IrFunction& f) {
                // The mapping now falls from 5 to 0 between bytecodes 0 and 1.
                f.bcMapping[1].irIndex = 0;
                f.bcMapping[0].irIndex = 5;
            },
            "bytecode 1 maps to %0"},
        {"an operand of a kind its command does not take",
            [](IrFunction& f) { f.instructions[findInst(f, IrCmd::LOAD_TAG)].ops[0] = IrOp(IrOpKind::VmUpvalue, 0); }, "%"},
        {"registers outside the frame", [](IrFunction& f) { f.instructions[findInst(f, IrCmd::RETURN)].ops[0] = IrOp(IrOpKind::VmReg, 250); }, "%"},
        {"a stale use count", [](IrFunction& f) { f.instructions[findInst(f, IrCmd::LOAD_TAG)].useCount++; }, "%"},
    };
    for (const BreakCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Each edit ruins its function, so each row loads its own.
        LoadedFunction loaded(kSource);
        c.breakIt(loaded.build.function);
        std::vector<std::string> faults = verifyIr(loaded.build.function);
        // Stops here on an empty list, because faults[0] is read next.
        ASSERT_FALSE(faults.empty());
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test.
        EXPECT_EQ(faults[0].rfind(c.fault, 0), 0u) << faults[0];
    }
}

} // namespace
} // namespace CodeGen
} // namespace Vorn
