// The function-level steps of building the IR: bytecode blocks, entry guards for typed parameters,
// and the translation loop.
#include "Vorn/IrBuilder.h"

#include "Vorn/BytecodeAnalysis.h"
#include "Vorn/IrAnalysis.h"
#include "Vorn/IrTranslation.h"
#include "Vorn/IrUtils.h"

#include "lobject.h"

namespace Vorn
{
namespace CodeGen
{

namespace
{

// The emptiness test must come first, as back() on an empty vector is undefined.
bool endsInTerminator(const IrFunction& function)
{
    return !function.instructions.empty() && isBlockTerminator(function.instructions.back().cmd);
}

bool hasTypedArguments(const BytecodeTypeInfo& info)
{
    for (uint8_t type : info.argTypes)
    {
        if (type != VBT_ANY)
            return true;
    }
    return false;
}

} // namespace

// Marks all jump targets before creating blocks, since a backward jump can name a pc already
// passed. Blocks are then created in pc order.
void IrBuilder::rebuildBytecodeBasicBlocks(Proto* proto)
{
    blockForPc.resize(proto->sizecode, kNoAssociatedBlockIndex);

    std::vector<uint8_t> jumpTargets(proto->sizecode, 0);

    for (int i = 0; i < proto->sizecode;)
    {
        const uint32_t* pc = &proto->code[i];
        VornOpcode op = VornOpcode(INSN_OP(*pc));

        int target = getJumpTarget(*pc, uint32_t(i));
        // A fast call's target only says where to continue when the builtin succeeds, so it does
        // not split the bytecode.
        if (target >= 0 && !isFastCall(op))
            jumpTargets[target] = 1;

        i += getOpLength(op);
    }

    // The entry is a block start even when nothing jumps there.
    if (!jumpTargets.empty())
        jumpTargets[0] = 1;

    for (size_t i = 0; i < jumpTargets.size(); i++)
    {
        if (jumpTargets[i])
            blockForPc[i] = block(IrBlockKind::Bytecode).index;
    }

    buildBytecodeBlocks(function, jumpTargets);
}

// A block made here is not entered in blockForPc, so asking again for the same pc makes another
// one.
IrOp IrBuilder::blockForPcOrNew(uint32_t pc)
{
    if (pc < blockForPc.size() && blockForPc[pc] != kNoAssociatedBlockIndex)
        return IrOp(IrOpKind::Block, blockForPc[pc]);

    IrOp made = block(IrBlockKind::Internal);
    function.blockOp(made).startPc = pc;
    return made;
}

// For an optional number the sequence is LOAD_TAG, then a jump to next if the tag is nil,
// otherwise to check; check holds the CHECK_TAG and jumps to next. Plain types are checked in the
// current block. A failed check leaves through the entry guard exit.
void IrBuilder::emitEntryGuards()
{
    const std::vector<uint8_t>& argTypes = function.loadedTypeInfo.argTypes;

    for (size_t i = 0; i < argTypes.size(); i++)
    {
        uint8_t type = argTypes[i];
        uint8_t baseType = type & ~VBT_OPTIONAL_BIT;
        bool optional = (type & VBT_OPTIONAL_BIT) != 0;

        if (baseType == VBT_ANY)
            continue;

        IrOp tag = inst(IrCmd::LOAD_TAG, vmReg(uint8_t(i)));

        IrOp next;
        if (optional)
        {
            next = block(IrBlockKind::Internal);
            IrOp check = block(IrBlockKind::Internal);
            inst(IrCmd::JUMP_EQ_TAG, tag, constTag(LUA_TNIL), next, check);

            beginBlock(check);
            function.blockOp(check).flags |= kBlockFlagEntryArgCheck;
        }

        // Other types have no tag of their own to check; the LOAD_TAG stays without a user.
        if (std::optional<uint8_t> expected = tryGetVornTagForBcType(baseType, /* ignoreOptional */ true))
            inst(IrCmd::CHECK_TAG, tag, constTag(*expected), vmExit(kVmExitEntryGuardPc));

        if (optional)
        {
            inst(IrCmd::JUMP, next);
            beginBlock(next);
            function.blockOp(next).flags |= kBlockFlagEntryArgCheck;
        }
    }

    // An optional last parameter has already ended in a fresh block; in other cases one is opened
    // here, which separates the checks from the jump to the body.
    if (argTypes.empty() || !(argTypes.back() & VBT_OPTIONAL_BIT))
    {
        IrOp next = block(IrBlockKind::Internal);
        inst(IrCmd::JUMP, next);
        beginBlock(next);
    }

    inst(IrCmd::JUMP, blockForPcOrNew(0));
}

// A function that contains a break instruction is refused; buildFunctionIr asserts this, so
// callers test it first.
bool irBuildable(const Proto* proto)
{
    for (int i = 0; i < proto->sizecode;)
    {
        VornOpcode op = VornOpcode(INSN_OP(proto->code[i]));
        if (op == VOP_BREAK)
            return false;
        i += getOpLength(op);
    }
    return true;
}

void IrBuilder::buildFunctionIr(Proto* proto)
{
    VORN_ASSERT(irBuildable(proto));
    function.proto = proto;
    function.variadic = proto->is_vararg != 0;

    loadBytecodeTypeInfo(function);

    IrOp entryGuard;
    // Decided before the analysis, which may give types to undeclared parameters. Those must not
    // lead to guards.
    if (hasTypedArguments(function.typeInfo))
        entryGuard = block(IrBlockKind::Internal);

    rebuildBytecodeBasicBlocks(proto);

    // Needs the type info and the bytecode blocks from the steps above, and must precede
    // translation if that is to see the derived types.
    analyzeBytecodeTypes(function, hooks);

    function.bcMapping.resize(proto->sizecode);

    if (entryGuard.kind == IrOpKind::Block)
    {
        beginBlock(entryGuard);
        function.blockOp(entryGuard).flags |= kBlockFlagEntryArgCheck;
        emitEntryGuards();
        function.entryBlock = entryGuard.index;
    }
    else
    {
        function.entryBlock = blockForPcOrNew(0).index;
    }

    for (int i = 0; i < proto->sizecode;)
    {
        const uint32_t* pc = &proto->code[i];
        VornOpcode op = VornOpcode(INSN_OP(*pc));
        int next = i + getOpLength(op);

        // Recorded for unreachable instructions too, so the mapping has an entry for each
        // instruction the loop visits.
        function.bcMapping[i] = BytecodeMapping{uint32_t(function.instructions.size()), kNoIndex};

        if (blockForPc[i] != kNoAssociatedBlockIndex)
        {
            IrOp start(IrOpKind::Block, blockForPc[i]);
            beginBlock(start);
            function.blockOp(start).startPc = uint32_t(i);
        }

        // Numeric loops are tracked even where their code is unreachable, so each loop instruction
        // finds its own prepare's entry.
        if (op == VOP_FORNPREP)
            beforeInstForNPrep(*this, pc, i);

        // Code after a terminator up to the next block start is unreachable.
        if (!inTerminatedBlock)
        {
            // A request made during an earlier instruction is met at the next reachable one, with
            // that instruction's pc.
            if (interruptRequested)
            {
                interruptRequested = false;
                inst(IrCmd::INTERRUPT, constUint(i));
            }

            translateInst(op, pc, i);

            // Translation may consume several bytecodes at once and name where to go on; -1 means
            // no override.
            if (nextPcOverride != -1)
            {
                next = nextPcOverride;
                nextPcOverride = -1;
            }
        }

        if (op == VOP_FORNLOOP)
            afterInstForNLoop(*this, pc);

        i = next;

        // The fallthrough edge into the next bytecode block.
        if (i < int(blockForPc.size()) && blockForPc[i] != kNoAssociatedBlockIndex && !endsInTerminator(function))
            inst(IrCmd::JUMP, IrOp(IrOpKind::Block, blockForPc[i]));
    }

    // Counts are rebuilt from the finished operands, once all blocks and jumps exist.
    updateUseCounts(function);
}

} // namespace CodeGen
} // namespace Vorn
