// The walk that lowers one function's blocks in their order, with the IR text and the bytecode
// annotations interleaved in the listing: the same for every target, and for the tests that lower
// IR they built by hand.
#pragma once

#include "Vorn/BackendFlags.h"
#include "Vorn/CodeGen.h"
#include "Vorn/CodeGenShared.h"
#include "Vorn/IrData.h"
#include "Vorn/IrDump.h"
#include "Vorn/IrUtils.h"

#include <stdint.h>

#include <string>
#include <vector>

namespace Vorn
{
namespace CodeGen
{

struct IrBuilder;

// The per-function pipeline into build, which may hold other functions of the module: the size
// limits, the optimization passes in their order, the block order, then the target's lowering.
// false with result naming the cause. Instantiated for every backend's traits.
template<typename Backend>
bool lowerFunction(IrBuilder& ir, LogBuilder* log, typename Backend::Assembler& build, ModuleHelpers& helpers, Proto* proto, AssemblyOptions options,
    LoweringStats* stats, CodeGenCompilationResult& result);

// What a caller of lowerImpl may do around the lowering; the driver does nothing.
struct LoweringObserver
{
    void beforeInst(const IrInst&, uint32_t) {}
    void afterInst(const IrInst&, uint32_t) {}
    // After the block's instructions, before the lowering finishes it
    void beforeFinishBlock(uint32_t) {}
    // After the last block, before the function's handlers (not after a lowering error)
    void beforeFinishFunction() {}
};

// Per IR instruction, the bytecode pc whose code starts there, or -1.
std::vector<int> getPcByInstruction(const IrFunction& function);

// Whether a bytecode instruction's types say more than "any" about each operand.
bool hasKnownTypes(const BytecodeTypes& types);

// The random padding after block may take (bytes & mask): 0 when it jumps to next, a block only
// that jump enters.
uint32_t getPaddingMask(const IrFunction& function, const IrBlock& block, const IrBlock& next);

// Where the listing goes: the shared log (a scratch text without one) or the assembler's text.
template<typename AssemblyBuilder>
std::string& getTextSink(LogBuilder* log, AssemblyBuilder& build, std::string& scratch)
{
    if (!FFlag::VornCodegenSharedLog.value)
        return build.text;
    return log ? log->text : scratch;
}

// Lowers the blocks of sortedBlocks in order, then the function's handlers; false when the
// lowering met an error (the later blocks' labels are bound, so branches to them resolve).
// Backend gives the assembler's code unit; offsets and sizes recorded are bytes.
template<typename Backend, typename Observer = LoweringObserver>
bool lowerImpl(LogBuilder* log, typename Backend::Assembler& build, typename Backend::Lowering& lowering, IrFunction& function,
    const std::vector<uint32_t>& sortedBlocks, int functionIndex, const AssemblyOptions& options, Observer&& observer = {})
{
    constexpr uint32_t unitBytes = Backend::kCodeUnitBytes;
    std::vector<int> pcs = getPcByInstruction(function);

    bool outputEnabled = options.includeAssembly || options.includeIr;
    bool irPrefix = options.includeIrPrefix == IncludeIrPrefix::Yes;

    std::string scratch;
    std::string& text = getTextSink(log, build, scratch);
    IrToStringContext ctx{text, function.blocks, function.constants, function.cfg, function.exitSyncInfo, function.proto};

    auto appendPrefix = [&] {
        if (options.includeIr && irPrefix)
            text.append("# ");
    };

    bool outlinedStarted = false;
    size_t outlinedTextSize = 0;
    uint32_t outlinedCodeSize = 0;
    auto noteOutlinedStart = [&] {
        outlinedStarted = true;
        outlinedTextSize = text.size();
        outlinedCodeSize = build.getCodeSize();
    };

    IrBlock dummy{IrBlockKind::Dead};

    for (size_t j = 0; j < sortedBlocks.size(); j++)
    {
        uint32_t blockIndex = sortedBlocks[j];
        IrBlock& block = function.blocks[blockIndex];

        if (block.kind == IrBlockKind::Dead)
            continue;

        if (!outlinedStarted && (block.kind == IrBlockKind::Fallback || block.kind == IrBlockKind::Exit))
            noteOutlinedStart();

        if (options.includeIr)
        {
            appendPrefix();
            toStringDetailed(ctx, block, blockIndex, options.includeUseInfo, options.includeCfgInfo, options.includeRegFlowInfo);
        }

        function.validRestoreOpBlocks.push_back(blockIndex);

        build.setLabel(block.label);
        if (blockIndex == function.entryBlock)
            function.entryLocation = block.label.location * unitBytes;

        lowering.startBlock(block);
        IrBlock& next = getNextBlock(function, sortedBlocks, dummy, j);

        if (block.flags & kBlockFlagImplicitSafeEnvCheck)
        {
            if (options.includeIr)
            {
                appendPrefix();
                append(text, "  implicit CHECK_SAFE_ENV exit(%u)\n", block.startPc);
            }
            lowering.checkSafeEnv(IrOp{IrOpKind::VmExit, block.startPc}, kNoIndex, next);
        }

        for (uint32_t i = block.start; i <= block.finish; i++)
        {
            int pc = pcs[i];

            if (outputEnabled && options.annotator && pc != -1)
            {
                options.annotator(options.annotatorContext, text, functionIndex, pc);

                if (size_t(pc) < function.bcTypes.size() && hasKnownTypes(function.bcTypes[pc]))
                {
                    toString(text, function.bcTypes[pc], options.compilationOptions.userdataTypes);
                    text.append("\n");
                }
            }

            if (pc != -1)
            {
                uint32_t location = i == block.start ? block.label.location : build.setLabel().location;
                function.bcMapping[pc].asmOffset = location * unitBytes;
            }

            IrInst& inst = function.instructions[i];

            if (isPseudoCmd(inst.cmd))
            {
                if (const StoreLocationHint* hint = function.storeLocationHints.find(i))
                    lowering.processStoreLocationHint(*hint, i);
                continue;
            }

            if (options.includeIr)
            {
                appendPrefix();
                toStringDetailed(ctx, block, blockIndex, inst, i, options.includeUseInfo);
            }

            observer.beforeInst(inst, i);
            lowering.lowerInst(inst, i, next);

            if (lowering.hasError())
            {
                // later blocks are still branched to from the module's code already emitted
                for (size_t k = j + 1; k < sortedBlocks.size(); k++)
                    build.setLabel(function.blocks[sortedBlocks[k]].label);

                lowering.finishFunction();
                return false;
            }
            observer.afterInst(inst, i);
        }

        observer.beforeFinishBlock(blockIndex);
        lowering.finishBlock(block, next);

        if (function.jitRngState != 0)
        {
            // one no-op of that many bytes, or on a fixed-width target its whole instructions
            if (uint32_t mask = getPaddingMask(function, block, next))
                if (uint32_t bytes = jitRngRandom(function.jitRngState) & mask)
                    build.nop(bytes);
        }

        if (options.includeIr && irPrefix)
            text.append("#\n");

        if (block.gluedTo == kNoIndex)
            function.validRestoreOpBlocks.clear();
    }

    if (!outlinedStarted)
        noteOutlinedStart();

    observer.beforeFinishFunction();
    lowering.finishFunction();

    if (outputEnabled && !options.includeOutlinedCode && text.size() > outlinedTextSize)
    {
        text.resize(outlinedTextSize);

        if (options.includeAssembly)
            append(text, "; skipping %u bytes of outlined code\n", unsigned((build.getCodeSize() - outlinedCodeSize) * unitBytes));
    }

    return true;
}

} // namespace CodeGen
} // namespace Vorn
