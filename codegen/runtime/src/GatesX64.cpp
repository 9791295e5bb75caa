/*
 * Builds the x64 gates with their unwind record, copies them into executable memory and stores the
 * entry and exit addresses. A false return comes before the addresses are written, so the context
 * must not be used to enter native code.
 */
#include "Vorn/CodeGenContext.h"

#include "Vorn/AssemblyBuilderX64.h"
#include "Vorn/CodeGenX64.h"
#include "Vorn/EmitCommonX64.h"

namespace Vorn
{
namespace CodeGen
{
namespace X64
{

bool initHeaderFunctions(BaseCodeGenContext& context)
{
    AssemblyBuilderX64 build(nullptr, false);
    UnwindBuilder& unwind = *context.unwindBuilder;

    unwind.startInfo(UnwindBuilder::Arch::X64);
    GateLabels gates = assembleGates(build);

    // Every block's code unwinds as if it stood right after this prologue
    unwind.startFunction();
    // Locations are already bytes on x64, so no scaling is needed. The stack size depends on the
    // ABI the assembler chose.
    unwind.prologueX64(gates.body.location - gates.start.location, getFullStackSize(build.abi), true, {rbx, r12, r13, r14, r15}, {});
    unwind.finishFunction(gates.start.location, UnwindBuilder::kFullBlockFunction);

    if (!build.finalize())
        return false;
    unwind.finishInfo();

    // The unwind info has to be finished by now, since allocating a block can call back into the
    // builder.
    context.gateAllocationData = context.codeAllocator.allocate(build.data.data(), build.data.size(), build.code.data(), build.code.size());
    if (!context.gateAllocationData.start)
        return false;

    unwind.setBeginOffset(gates.body.location);

    uint8_t* codeStart = context.gateAllocationData.codeStart;
    context.nativeContext.gateEntry = codeStart + gates.start.location;
    context.nativeContext.gateExit = codeStart + gates.exit.location;
    return true;
}

} // namespace X64
} // namespace CodeGen
} // namespace Vorn
