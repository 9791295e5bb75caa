/*
 * Assembles the A64 entry and exit gates, places them in executable memory and publishes their
 * addresses in the native context. The unwind record made for the gate prologue is reused for
 * later code blocks, so its offsets must match the gates.
 */
#include "Vorn/CodeGenContext.h"

#include "Vorn/AssemblyBuilderA64.h"
#include "Vorn/CodeGenA64.h"
#include "Vorn/EmitCommonA64.h"

namespace Vorn
{
namespace CodeGen
{
namespace A64
{

bool initHeaderFunctions(BaseCodeGenContext& context)
{
    AssemblyBuilderA64 build(nullptr, false, 0);
    UnwindBuilder& unwind = *context.unwindBuilder;

    unwind.startInfo(UnwindBuilder::Arch::A64);
    GateLabels gates = assembleGates(build);

    // Every block's code unwinds as if it stood right after this prologue
    unwind.startFunction();
    // Label locations count 32-bit instructions while unwind offsets are bytes: a body label 12
    // instructions after the start makes a 48-byte prologue.
    unwind.prologueA64(4 * (gates.body.location - gates.start.location), kStackSize, {x29, x30, x19, x20, x21, x22, x23, x24, x25});
    unwind.finishFunction(4 * gates.start.location, UnwindBuilder::kFullBlockFunction);

    if (!build.finalize())
        return false;
    unwind.finishInfo();

    size_t codeSize = build.code.size() * sizeof(uint32_t);
    context.gateAllocationData =
        context.codeAllocator.allocate(build.data.data(), build.data.size(), reinterpret_cast<const uint8_t*>(build.code.data()), codeSize);
    if (!context.gateAllocationData.start)
        return false;

    // Set only once the gates are placed, so that code in later blocks begins past the prologue
    // range.
    unwind.setBeginOffset(4 * gates.body.location);

    uint8_t* codeStart = context.gateAllocationData.codeStart;
    context.nativeContext.gateEntry = codeStart + 4 * gates.start.location;
    context.nativeContext.gateExit = codeStart + 4 * gates.exit.location;
    return true;
}

} // namespace A64
} // namespace CodeGen
} // namespace Vorn
