/*
 * Checks a function's IR against its structural rules and collects a line of text for each broken
 * one. verifyIr hands the function to a Verifier, whose run method goes from block shapes to
 * single instructions, then to checks that relate instructions to bytecode, and last to use counts
 * and liveness. The checks share one fault list and go on after a fault, so each has to cope with
 * IR that an earlier one has rejected. foldTwiceAndCompare stands apart: it changes the IR it is
 * given, because it folds in place.
 */
#include "Vorn/Test/IrVerifier.h"

#include "Vorn/BytecodeOps.h"
#include "Vorn/IrAnalysis.h"
#include "Vorn/IrCommandRoles.h"
#include "Vorn/IrFolding.h"
#include "Vorn/IrUtils.h"

#include "lobject.h"

#include <stdarg.h>
#include <stdio.h>

#include <algorithm>

namespace Vorn
{
namespace CodeGen
{

namespace
{

// The kind's numeric value indexes the table, so the names must keep the order of IrOpKind. A
// value past the 10 entries gives "unknown kind" instead of a read outside the table.
const char* kindName(IrOpKind kind)
{
    static const char* const names[] = {
        "none", "undef", "constant", "condition", "instruction", "block", "register", "VM constant", "upvalue", "VM exit"};
    return unsigned(kind) < sizeof(names) / sizeof(names[0]) ? names[unsigned(kind)] : "unknown kind";
}

// Each operand is of a kind its position in the command's row takes; positions past the row's
// take none.
void checkOperandKinds(uint32_t index, const IrInst& inst, std::vector<std::string>& faults)
{
    const IrCmdRoles& roles = getCmdRoles(inst.cmd);
    // A command whose row is not described has nothing to compare with, so its operands pass
    // unchecked.
    if (!roles.opsDescribed)
        return;
    // Walks the longer of the two lists to catch missing operands as well as surplus ones. With 2
    // operands and a row of 3, the third is read as a default IrOp and must suit the row's mask;
    // with 3 operands and a row of 2, the third may only be None.
    size_t positions = std::max(inst.ops.size(), size_t(roles.opCount));
    for (size_t k = 0; k < positions; ++k)
    {
        IrOp op = k < inst.ops.size() ? inst.ops[k] : IrOp();
        IrOpKindMask allowed = k < roles.opCount ? roles.ops[k] : irOpKindBit(IrOpKind::None);
        // The mask has one bit per kind, so a position can take several. Positions are lettered
        // from A in the message: position 2 is operand C.
        if ((allowed & irOpKindBit(op.kind)) == 0)
            faults.push_back(
                "%" + std::to_string(index) + " (" + getCmdName(inst.cmd) + "): operand " + char('A' + k) + " is of kind " + kindName(op.kind));
    }
}

// The highest register an instruction reads or writes; an open range (to the top) counts with none.
struct HighestRegister
{
    // Stays -1 when the instruction names no register, which is below any frame size and so passes
    // the check.
    int highest = -1;

    // visitVmRegDefsUses reports registers through these methods. Reads and writes count alike,
    // since both need the register to be in the frame.
    void useReg(int reg)
    {
        highest = std::max(highest, reg);
    }

    void defReg(int reg)
    {
        highest = std::max(highest, reg);
    }

    // The count includes the start: start 4 with count 3 reaches 4 + 3 - 1 = 6. A count of zero or
    // less leaves the maximum as it was.
    void useRange(int start, int count)
    {
        if (count > 0)
            highest = std::max(highest, start + count - 1);
    }

    void defRange(int start, int count)
    {
        useRange(start, count);
    }
};

// The state of one verification. It holds the function and the options by reference, so both must
// outlive it. pcOfInst is empty until mapInstructionsToBytecode has run.
struct Verifier
{
    IrFunction& function;
    const IrVerifyOptions& options;
    std::vector<std::string> faults;

    // The bytecode instruction each IR instruction was emitted for, kNoIndex before the first.
    std::vector<uint32_t> pcOfInst;

    // Takes printf arguments, which must match the format. vsnprintf keeps the text within the
    // buffer, so a message longer than 255 characters loses its end.
    void fault(const char* format, ...)
    {
        char text[256];
        va_list args;
        va_start(args, format);
        vsnprintf(text, sizeof(text), format, args);
        va_end(args);
        faults.push_back(text);
    }

    // A block that was created but never begun has no instruction range, so it is left out just
    // like a dead one.
    static bool isLive(const IrBlock& block)
    {
        return block.kind != IrBlockKind::Dead && block.start != kNoIndex;
    }

    void checkBlockShapes()
    {
        for (uint32_t b = 0; b < function.blocks.size(); ++b)
        {
            const IrBlock& block = function.blocks[b];
            if (!isLive(block))
                continue;
            // finish is inclusive, so a block of one instruction has start equal to finish. A
            // range that fails here is not walked, because its indices may lie outside the
            // instruction array.
            if (block.finish == kNoIndex || block.start > block.finish || block.finish >= function.instructions.size())
            {
                fault("block %u: start %u, finish %u", b, block.start, block.finish);
                continue;
            }
            for (uint32_t i = block.start; i <= block.finish; ++i)
            {
                bool terminator = isBlockTerminator(function.instructions[i].cmd);
                // One comparison covers both directions. With start 3 and finish 5, a terminator
                // at 4 is reported, and so is an instruction at 5 that is not a terminator.
                if (terminator != (i == block.finish))
                    fault("block %u: %s at %u %s", b, getCmdName(function.instructions[i].cmd), i,
                        terminator ? "ends the block before its finish" : "is the finish but no terminator");
            }
        }
    }

    void checkOperands(uint32_t index, const IrInst& inst)
    {
        for (IrOp op : inst.ops)
        {
            if (op.kind == IrOpKind::Inst)
            {
                // An instruction may not use itself either. Passing this test also bounds
                // op.index, so the lookup in the next branch stays inside the array.
                if (op.index >= index)
                    fault("%%%u (%s) uses %%%u, which does not come before it", index, getCmdName(inst.cmd), op.index);
                else if (getCmdValueKind(function.instructions[op.index].cmd) == IrValueKind::None)
                    fault("%%%u (%s) uses %%%u (%s), which has no value", index, getCmdName(inst.cmd), op.index,
                        getCmdName(function.instructions[op.index].cmd));
            }
            else if (op.kind == IrOpKind::Block)
            {
                // The bounds test has to come first, as the branches after it index the block
                // list.
                if (op.index >= function.blocks.size())
                    fault("%%%u (%s) names block %u, which does not exist", index, getCmdName(inst.cmd), op.index);
                else if (function.blocks[op.index].kind == IrBlockKind::Dead)
                {
                    // A dead block ends up in this branch even when nothing is reported, so before
                    // dead-block removal such an operand is accepted without a look at the block's
                    // start.
                    if (options.deadBlocksRemoved)
                        fault("%%%u (%s) names dead block %u", index, getCmdName(inst.cmd), op.index);
                }
                else if (function.blocks[op.index].start == kNoIndex)
                    fault("%%%u (%s) names block %u, which was never begun", index, getCmdName(inst.cmd), op.index);
            }
        }
    }

    // Blocks the optimizer makes hold copies of instructions from elsewhere, with no position of
    // their own in the bytecode mapping.
    static bool isTranslated(const IrBlock& block)
    {
        return block.kind == IrBlockKind::Bytecode || block.kind == IrBlockKind::Fallback || block.kind == IrBlockKind::Internal;
    }

    // Goes through the blocks in index order and calls visit with the block index, the instruction
    // index and the instruction. A finish that is unset or out of range is skipped here because
    // checkBlockShapes has already reported it, and the later checks still run on the other
    // blocks.
    template<typename Visit>
    void forEachLiveInst(Visit visit)
    {
        for (uint32_t b = 0; b < function.blocks.size(); ++b)
        {
            const IrBlock& block = function.blocks[b];
            if (!isLive(block) || block.finish == kNoIndex || block.finish >= function.instructions.size())
                continue;
            for (uint32_t i = block.start; i <= block.finish; ++i)
                visit(b, i, function.instructions[i]);
        }
    }

    // Turns the mapping from bytecode to IR around, then carries each pc forward to the next
    // start. If pc 0 maps to %0, pc 1 to nothing and pc 2 to %4, instructions 0 to 3 get pc 0 and
    // those from 4 on get pc 2.
    void mapInstructionsToBytecode()
    {
        std::vector<uint32_t> startsAt(function.instructions.size(), kNoIndex);
        uint32_t lastIr = 0;
        for (uint32_t pc = 0; pc < function.bcMapping.size(); ++pc)
        {
            uint32_t ir = function.bcMapping[pc].irIndex;
            if (ir == kNoIndex)
                continue;
            // Equal indices are allowed; only a step backwards is a fault.
            if (ir < lastIr)
                fault("bytecode %u maps to %%%u, before the %%%u of an earlier instruction", pc, ir, lastIr);
            lastIr = ir;
            // an instruction that emitted nothing shares its index with the next one
            if (ir < startsAt.size())
                startsAt[ir] = pc;
        }

        pcOfInst.assign(function.instructions.size(), kNoIndex);
        uint32_t pc = kNoIndex;
        // Follows the order of the instruction array, not of the blocks, so an instruction takes
        // the pc of the nearest start at or before its index.
        for (uint32_t i = 0; i < pcOfInst.size(); ++i)
        {
            if (startsAt[i] != kNoIndex)
                pc = startsAt[i];
            pcOfInst[i] = pc;
        }
    }

    // Looks at block operands of whatever command it is given, so the target of a plain jump
    // counts as well.
    bool guardsTo(const IrInst& inst, uint32_t block)
    {
        for (IrOp op : inst.ops)
            if (op.kind == IrOpKind::Block && op.index == block)
                return true;
        return false;
    }

    // Within a fast call's fallback stream the block an instruction continues in is a fallback
    // block too, placed at the next instruction: the stream of an earlier instruction jumps to it.
    bool continuesStreamInto(uint32_t source, uint32_t i, const IrInst& inst, uint32_t block)
    {
        const IrBlock& target = function.blocks[block];
        // The source must come strictly earlier in the bytecode: a jump at pc 4 into a fallback
        // block with startPc 6 qualifies, one at pc 6 does not. kNoIndex is ruled out before the
        // comparison.
        return inst.cmd == IrCmd::JUMP && function.blocks[source].kind == IrBlockKind::Fallback && pcOfInst[i] != kNoIndex &&
            pcOfInst[i] < target.startPc && guardsTo(inst, block);
    }

    // Blocks that a fast call's fallback stream makes on the way to its CALL have no position of
    // their own; every other fallback block belongs to the instruction whose guard reaches it, or
    // continues such a stream. A fallback block that nothing names (a builtin kept its ordinary
    // call that no guard needs) is unreachable, and block removal drops it.
    void checkFallbackGuards()
    {
        for (uint32_t b = 0; b < function.blocks.size(); ++b)
        {
            const IrBlock& block = function.blocks[b];
            if (!isLive(block) || block.kind != IrBlockKind::Fallback || block.startPc == kNoIndex || block.useCount == 0)
                continue;
            bool reached = false;
            // Walks all live instructions again for each fallback block. A guard counts when it
            // sits in another block, that block has a place in the bytecode mapping, and its pc
            // equals the fallback's startPc.
            forEachLiveInst([&](uint32_t source, uint32_t i, const IrInst& inst) {
                bool guarded = source != b && isTranslated(function.blocks[source]) && pcOfInst[i] == block.startPc && guardsTo(inst, b);
                reached = reached || guarded || continuesStreamInto(source, i, inst, b);
            });
            if (!reached)
                fault("fallback block %u: no instruction of bytecode %u guards to it", b, block.startPc);
        }
    }

    // The registers an instruction names lie inside the function's frame.
    void checkRegistersInFrame(uint32_t index, const IrInst& inst)
    {
        // Without a proto there is no frame size to compare with.
        if (!function.proto)
            return;
        HighestRegister registers;
        visitVmRegDefsUses(function, inst, registers);
        // Registers count from 0, so in a frame of 10 the last valid one is R9, and R10 is
        // reported.
        if (registers.highest >= function.proto->maxstacksize)
            fault("%%%u (%s) reaches R%d, outside the frame of %d registers", index, getCmdName(inst.cmd), registers.highest,
                function.proto->maxstacksize);
    }

    // Lists the commands for which checkSavedPcs demands a SET_SAVEDPC earlier in the same block.
    // A command missing from the list is not checked.
    static bool needsSavedPc(IrCmd cmd)
    {
        switch (cmd)
        {
        case IrCmd::CMP_ANY:
        case IrCmd::DO_ARITH:
        case IrCmd::DO_LEN:
        case IrCmd::GET_TABLE:
        case IrCmd::SET_TABLE:
        case IrCmd::CONCAT:
        case IrCmd::NEW_TABLE:
        case IrCmd::DUP_TABLE:
        case IrCmd::NEWCLOSURE:
        case IrCmd::CALL:
        case IrCmd::FORGLOOP_FALLBACK:
        case IrCmd::INVOKE_FASTCALL:
            return true;
        default:
            return false;
        }
    }

    // The VM sees the word after the instruction's first, or (calls with feedback, fast calls)
    // the instruction after it.
    void checkSavedPcs()
    {
        uint32_t lastSavedPc = kNoIndex;
        uint32_t lastBlock = kNoIndex;
        forEachLiveInst([&](uint32_t b, uint32_t i, const IrInst& inst) {
            // Forgets the saved pc whenever the walk enters another block. Index order is not
            // execution order, so a value set in the block visited before proves nothing about
            // this one.
            if (b != lastBlock)
            {
                lastBlock = b;
                lastSavedPc = kNoIndex;
            }
            if (inst.cmd == IrCmd::SET_SAVEDPC && !inst.ops.empty() && inst.ops[0].kind == IrOpKind::Constant)
                lastSavedPc = function.constOp(inst.ops[0]).valueUint;
            if (!needsSavedPc(inst.cmd) || pcOfInst[i] == kNoIndex || !isTranslated(function.blocks[b]))
                return;

            uint32_t pc = pcOfInst[i];
            // Without a proto the length is taken as 1, which leaves pc + 1 as the one accepted
            // value. For an instruction of two words at pc 7, both 8 and 9 are accepted.
            uint32_t length = function.proto ? getOpInfo(uint8_t(function.proto->code[pc])).length : 1;
            if (lastSavedPc == kNoIndex)
                fault("%%%u (%s) of bytecode %u: no SET_SAVEDPC before it in block %u", i, getCmdName(inst.cmd), pc, b);
            else if (lastSavedPc != pc + 1 && lastSavedPc != pc + length)
                fault("%%%u (%s) of bytecode %u: the saved pc is %u", i, getCmdName(inst.cmd), pc, lastSavedPc);
        });
    }

    void checkLiveness()
    {
        computeCfgInfo(function);
        const CfgInfo& cfg = function.cfg;
        for (uint32_t b = 0; b < function.blocks.size() && b < cfg.in.size(); ++b)
        {
            if (!isLive(function.blocks[b]))
                continue;
            const RegisterSet& in = cfg.in[b];
            const RegisterSet& def = cfg.def[b];
            const RegisterSet& out = cfg.out[b];
            // A register that is live out, not written here and not in the captured set must have
            // brought its value in from before the block. With out {1, 2, 3}, def {2} and captured
            // {3}, R1 remains and has to be in the live-in set.
            std::bitset<256> passedThrough = out.regs & ~def.regs & ~cfg.captured.regs;
            if ((passedThrough & ~in.regs).any())
                fault("block %u: a register live out and not written is not live in", b);
            if ((def.regs & ~function.definedRegs.regs).any())
                fault("block %u: writes a register missing from the function's defined registers", b);
        }
    }

    // Recounts on a copy, so the function keeps its stored counts and the two can be compared
    // index by index.
    void checkUseCounts()
    {
        IrFunction recount = function;
        updateUseCounts(recount);
        for (uint32_t i = 0; i < function.instructions.size(); ++i)
            if (function.instructions[i].useCount != recount.instructions[i].useCount)
                fault("%%%u (%s): use count %u, %u uses", i, getCmdName(function.instructions[i].cmd), function.instructions[i].useCount,
                    recount.instructions[i].useCount);
        for (uint32_t b = 0; b < function.blocks.size(); ++b)
            if (function.blocks[b].useCount != recount.blocks[b].useCount)
                fault("block %u: use count %u, %u uses", b, function.blocks[b].useCount, recount.blocks[b].useCount);
    }

    void run()
    {
        checkBlockShapes();
        forEachLiveInst([&](uint32_t, uint32_t i, const IrInst& inst) {
            checkOperands(i, inst);
            checkOperandKinds(i, inst, faults);
            checkRegistersInFrame(i, inst);
        });
        // Fills pcOfInst, which the next two checks index by instruction; it must not move below
        // them.
        mapInstructionsToBytecode();
        checkFallbackGuards();
        checkSavedPcs();
        checkUseCounts();
        // the analyses assume sound blocks and operands
        if (faults.empty())
            checkLiveness();
    }
};

void foldEveryInstruction(IrBuilder& build)
{
    IrFunction& function = build.function;
    // The kind is tested again at each step, so a block that died while an earlier one was folded
    // is passed over. The loop holds references into the block list, which therefore must not grow
    // during the pass.
    for (IrBlock& block : function.blocks)
    {
        // a guard that became a jump moves the finish up, and a block can die on the way
        for (uint32_t i = block.start; block.kind != IrBlockKind::Dead && block.start != kNoIndex && i <= block.finish; ++i)
        {
            // Substitution goes first so that foldConstants works on operands already replaced by
            // the results of earlier folds.
            applySubstitutions(function, function.instructions[i]);
            foldConstants(build, function, block, i);
        }
    }
}

} // namespace

// The first pass brings the IR into folded form and the second should find nothing left to do. The
// instructions are copied between the two, and the caller's IR keeps the result of both.
std::vector<std::string> foldTwiceAndCompare(IrBuilder& build)
{
    foldEveryInstruction(build);
    std::vector<IrInst> once = build.function.instructions;
    foldEveryInstruction(build);

    std::vector<std::string> changed;
    // Compares by index over the length of the copy, so instructions added by the second pass are
    // not reported.
    for (uint32_t i = 0; i < once.size(); ++i)
    {
        const IrInst& now = build.function.instructions[i];
        bool sameOps = now.ops.size() == once[i].ops.size();
        // The sizes are compared first, which keeps the index valid in both operand lists; the
        // loop stops at the first difference.
        for (size_t k = 0; sameOps && k < now.ops.size(); ++k)
            sameOps = now.ops[k] == once[i].ops[k];
        if (now.cmd != once[i].cmd || !sameOps)
            changed.push_back("%" + std::to_string(i) + ": " + getCmdName(once[i].cmd) + " folded again into " + getCmdName(now.cmd));
    }
    return changed;
}

// Needs neither blocks nor a bytecode mapping. An empty result says nothing about commands whose
// row is not described.
std::vector<std::string> verifyOperandKinds(const IrFunction& function)
{
    std::vector<std::string> faults;
    for (uint32_t i = 0; i < function.instructions.size(); ++i)
        checkOperandKinds(i, function.instructions[i], faults);
    return faults;
}

std::vector<std::string> verifyIr(IrFunction& function, const IrVerifyOptions& options)
{
    // The initializers follow the field order of Verifier, so a field added there in between has
    // to be added here too.
    Verifier verifier{function, options, {}, {}};
    verifier.run();
    return verifier.faults;
}

} // namespace CodeGen
} // namespace Vorn
