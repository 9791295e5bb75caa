// What the compile driver and the execution harness need of a backend, one traits type per
// target. A traits type names:
// - Assembler: built by makeAssembler (a listing target) or makeRunnableAssembler (code this
//   machine runs); setLabel, getCodeSize, getInstructionCount, nop, finalize, text, data, code.
// - Lowering: constructed from (LogBuilder*, Assembler&, ModuleHelpers&, IrFunction&,
//   LoweringStats*), with startBlock, checkSafeEnv, lowerInst, hasError, finishBlock,
//   finishFunction and processStoreLocationHint, as lowerImpl calls them.
// - Gates: what assembleGates returns, with the labels start (the entry gate) and exit.
// - kCodeUnitBytes, features, assembleHelpers, prepareIr (what the IR goes through before this
//   target's lowering) and jump (an unconditional branch to a label).
// The driver picks one by the target in its one switch (CodeGen.cpp), which also instantiates
// lowerFunction for it; the typed execution tests list the ones this machine runs.
#pragma once

#include "Vorn/AssemblyBuilderA64.h"
#include "Vorn/CodeGenA64.h"
#include "Vorn/CodeGenShared.h"
#include "Vorn/IrLoweringA64.h"

#include <stdint.h>

namespace Vorn
{
namespace CodeGen
{

struct IrFunction;

struct BackendA64
{
    using Assembler = A64::AssemblyBuilderA64;
    using Lowering = A64::IrLoweringA64;
    using Gates = A64::GateLabels;

    // Code offsets and sizes count the assembler's code units, 32-bit instruction words.
    static constexpr uint32_t kCodeUnitBytes = sizeof(decltype(Assembler::code)::value_type);

    // Host: the running machine's optional features (found once); A64: JSCVT; A64_NoFeatures: none.
    static unsigned features(AssemblyOptions::Target target);

    static Assembler makeAssembler(LogBuilder* log, bool logText, AssemblyOptions::Target target)
    {
        return Assembler(log, logText, features(target));
    }

    // Code this machine runs, without a listing: its calling convention, the features given.
    static Assembler makeRunnableAssembler(unsigned featureBits)
    {
        return Assembler(nullptr, false, featureBits);
    }

    static void assembleHelpers(LogBuilder* log, Assembler& build, ModuleHelpers& helpers)
    {
        A64::assembleHelpers(log, build, helpers);
    }

    static Gates assembleGates(Assembler& build)
    {
        return A64::assembleGates(build);
    }

    // The arm64 lowering takes the IR as the passes leave it.
    static void prepareIr(IrFunction&) {}

    static void jump(Assembler& build, Label& target)
    {
        build.b(target);
    }
};

} // namespace CodeGen
} // namespace Vorn
