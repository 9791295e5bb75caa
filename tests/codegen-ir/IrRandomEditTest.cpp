/*
 * Stress test for the operations that edit IR while keeping use counts. A seeded generator builds
 * a small function of random blocks, then applies random edits to it, and after each edit the
 * stored counts are compared with counts made afresh from the operands. The check also needs the
 * counts from before the edit, to see which values and blocks have just lost their last use and
 * must therefore be dead. The generated code is not meant to compute anything sensible; only its
 * references matter.
 */
#include "Vorn/Test/IrFixture.h"

#include "Vorn/IrAnalysis.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

using namespace Vorn::CodeGen;

namespace
{

// Use counts at one moment, with the same indices as the function's instructions and blocks.
struct Counts
{
    std::vector<int> insts;
    std::vector<int> blocks;
};

// Copies the counts that the editing operations maintain, so that they can be compared after the
// next edit has changed them.
Counts storedCounts(const IrFunction& function)
{
    Counts counts;
    for (const IrInst& inst : function.instructions)
        counts.insts.push_back(inst.useCount);
    for (const IrBlock& block : function.blocks)
        counts.blocks.push_back(block.useCount);
    return counts;
}

// Counts from the operands alone, without reading any stored count. An instruction that names the
// same value twice adds two. Killed instructions are walked as well, so operands left behind in a
// NOP would still count as uses.
Counts recount(const IrFunction& function)
{
    Counts counts{std::vector<int>(function.instructions.size()), std::vector<int>(function.blocks.size())};
    for (const IrInst& inst : function.instructions)
    {
        for (IrOp op : inst.ops)
        {
            if (op.kind == IrOpKind::Inst)
                counts.insts[op.index]++;
            else if (op.kind == IrOpKind::Block)
                counts.blocks[op.index]++;
        }
    }
    return counts;
}

// Empty when the function is sound: every count equals a recount, and whatever lost its last use
// during the edit (measured against the counts before it) is dead, but for the instruction the
// edit put in place, which may be new in a slot whose old value died.
std::string findFault(const IrFunction& function, const Counts& before, uint32_t rewritten = kNoIndex)
{
    // The snapshot from before is read with the same indices, so the edit may change slots but
    // must not add instructions or blocks.
    Counts now = storedCounts(function);
    Counts exact = recount(function);

    for (size_t i = 0; i < function.instructions.size(); ++i)
    {
        const IrInst& inst = function.instructions[i];
        if (now.insts[i] != exact.insts[i])
            return "instruction " + std::to_string(i) + " counts " + std::to_string(now.insts[i]) + " of " + std::to_string(exact.insts[i]);
        // The count from before matters: a store has no uses from the start and may live, while a
        // value that went from 1 to 0 has to be gone.
        if (before.insts[i] > 0 && now.insts[i] == 0 && inst.cmd != IrCmd::NOP && i != rewritten)
            return "instruction " + std::to_string(i) + " lost its last use but lives";
        for (IrOp op : inst.ops)
        {
            // Matching counts would not reveal this, since a use of a NOP is counted like any
            // other.
            if (inst.cmd != IrCmd::NOP && op.kind == IrOpKind::Inst && function.instructions[op.index].cmd == IrCmd::NOP)
                return "instruction " + std::to_string(i) + " uses killed instruction " + std::to_string(op.index);
        }
    }

    for (size_t i = 0; i < function.blocks.size(); ++i)
    {
        const IrBlock& block = function.blocks[i];
        if (now.blocks[i] != exact.blocks[i])
            return "block " + std::to_string(i) + " counts " + std::to_string(now.blocks[i]) + " of " + std::to_string(exact.blocks[i]);
        // Block 0 is the entry and stays alive without uses.
        if (i != 0 && before.blocks[i] > 0 && now.blocks[i] == 0 && block.kind != IrBlockKind::Dead)
            return "block " + std::to_string(i) + " lost its last use but lives";
        if (block.kind == IrBlockKind::Dead && (block.start != kNoIndex || block.finish != kNoIndex))
            return "dead block " + std::to_string(i) + " keeps its range";
    }
    return "";
}

// A random function together with the edits applied to it. Call build once, then edit as long as a
// live instruction remains. All choices come from one generator, so a seed and a step number are
// enough to replay a failure; an extra draw anywhere changes everything that follows it.
class RandomIr
{
public:
    explicit RandomIr(uint32_t seed)
        : rng(seed)
    {
    }

    IrFixture ir;
    uint32_t rewritten = kNoIndex; // the slot the last edit put an instruction in

    void build()
    {
        // Gives 3 to 8 blocks. They are all created before any instruction, so that jumps can name
        // later blocks too.
        uint32_t blockCount = 3 + pick(6);
        for (uint32_t i = 0; i < blockCount; ++i)
            ir.block(i % 3 == 2 ? IrBlockKind::Fallback : IrBlockKind::Bytecode);

        for (uint32_t b = 0; b < blockCount; ++b)
        {
            ir.begin(IrOp(IrOpKind::Block, b));
            for (uint32_t n = 1 + pick(6); n > 0; --n)
                appendBody();
            appendTerminator();
        }

        // The instructions were pushed without any counting, so the counts must be set up before
        // blocks without uses can be told apart.
        updateUseCounts(ir.function);
        killUnusedBlocks(ir.function);
    }

    // One edit through the editing operations; returns its name.
    const char* edit()
    {
        IrFunction& function = ir.function;
        // Cleared first, so that the exemption in the check applies only after an edit that really
        // put an instruction in.
        rewritten = kNoIndex;

        switch (pick(9))
        {
        case 0:
        {
            uint32_t user = liveInst();
            IrInst& inst = function.instructions[user];
            if (inst.ops.empty())
                return "nothing";
            IrOp& op = inst.ops[pick(uint32_t(inst.ops.size()))];
            // One time in five the operand is replaced by itself. If that is its value's only use,
            // taking the old use away before adding the new one would kill a value that is still
            // needed.
            replace(function, op, chance(20) ? op : anyOperand(user));
            return "replace an operand";
        }
        case 1:
        {
            uint32_t b = liveBlock();
            if (b == kNoIndex)
                return "nothing";
            IrBlock& block = function.blocks[b];
            // The finish index belongs to the block, hence the + 1: a block from 4 to 6 has three
            // slots to pick from.
            uint32_t index = block.start + pick(block.finish - block.start + 1);
            bool last = index == block.finish;
            rewritten = index;
            // The last slot always gets a terminator, so the block still ends in one. Other slots
            // get one in 40 of 100 picks, which puts a jump ahead of the old end.
            replace(function, block, index, last || chance(40) ? terminator(index) : body(index));
            return "replace an instruction";
        }
        case 2:
        {
            uint32_t target = liveInst();
            if (isBlockTerminator(function.instructions[target].cmd))
                return "nothing";
            // The replacement comes from before the target, so chains of substitutions lead to
            // lower indices and cannot form a circle.
            substitute(function, function.instructions[target], anyOperand(target));
            return "substitute";
        }
        case 3:
            applySubstitutions(function, function.instructions[liveInst()]);
            return "apply substitutions";
        case 4:
        {
            uint32_t target = liveInst();
            // A value that is still used must not be killed, as its users would then name a NOP.
            if (function.instructions[target].useCount != 0)
                return "nothing";
            kill(function, function.instructions[target]);
            return "kill an instruction";
        }
        case 5:
        {
            uint32_t b = liveBlock();
            if (b == kNoIndex)
                return "nothing";
            IrBlock& block = function.blocks[b];
            kill(function, block.start + pick(block.finish - block.start + 1), block.finish);
            return "kill a range";
        }
        case 6:
        {
            uint32_t b = liveBlock();
            if (b == kNoIndex || !chance(20))
                return "nothing";
            kill(function, function.blocks[b]);
            return "kill a block";
        }
        case 7:
            killUnusedBlocks(function);
            return "kill unused blocks";
        default:
        {
            // Uses added and taken away again in another order leave everything as it was.
            IrOp op = anyOperand(uint32_t(function.instructions.size()));
            // The use is added first, so a value with one use goes 1, 2, 1. The other order would
            // pass through 0, where the value dies.
            addUse(function, op);
            removeUse(function, op);
            return "add and remove a use";
        }
        }
    }

    // Must hold before edit is called: several edits index the instructions with a random live one
    // and do not test for none. The call draws from the generator too, so it is part of the
    // replayed sequence.
    bool hasLiveInst()
    {
        return liveInst() != kNoIndex;
    }

private:
    std::mt19937 rng;

    // Gives 0 to n - 1; n must not be 0.
    uint32_t pick(uint32_t n)
    {
        return uint32_t(rng() % n);
    }

    bool chance(uint32_t percent)
    {
        return pick(100) < percent;
    }

    // A live instruction before index, or a constant when there is none.
    IrOp earlierValue(uint32_t index)
    {
        // Gives up after eight tries, so a constant can come back even though a live instruction
        // exists. Taking only lower indices keeps an instruction from using itself.
        for (int attempt = 0; attempt < 8 && index > 0; ++attempt)
        {
            uint32_t candidate = pick(index);
            if (ir.function.instructions[candidate].cmd != IrCmd::NOP)
                return IrOp(IrOpKind::Inst, candidate);
        }
        return ir.constInt(int(pick(4)));
    }

    // Block 0 can always be named; another dead block cannot come back.
    IrOp anyBlock()
    {
        return IrOp(IrOpKind::Block,
            pickWhere(ir.function.blocks.size(), [this](uint32_t i) { return i == 0 || ir.function.blocks[i].kind != IrBlockKind::Dead; }));
    }

    // Two draws in five give an earlier value, the others a block, a register or an empty operand.
    // The result need not suit the command that receives it, because only the references are
    // checked.
    IrOp anyOperand(uint32_t index)
    {
        switch (pick(5))
        {
        case 0:
            return anyBlock();
        case 1:
            return vmReg(uint8_t(pick(8)));
        case 2:
            return IrOp();
        default:
            return earlierValue(index);
        }
    }

    IrInst body(uint32_t index)
    {
        switch (pick(4))
        {
        case 0:
            return IrInst{IrCmd::LOAD_INT, {vmReg(uint8_t(pick(8)))}};
        case 1:
            return IrInst{IrCmd::ADD_INT, {earlierValue(index), earlierValue(index)}};
        case 2:
            return IrInst{IrCmd::STORE_INT, {vmReg(uint8_t(pick(8))), earlierValue(index)}};
        default:
            // A check names a block to go to on failure, so blocks gain uses from the middle of
            // other blocks and not just from their ends.
            return IrInst{IrCmd::CHECK_TAG, {earlierValue(index), ir.constTag(uint8_t(pick(8))), anyBlock()}};
        }
    }

    IrInst terminator(uint32_t index)
    {
        switch (pick(4))
        {
        case 0:
            return IrInst{IrCmd::JUMP, {anyBlock()}};
        case 1:
            // 14 is the number of real conditions, so Count is never drawn.
            return IrInst{
                IrCmd::JUMP_CMP_INT, {earlierValue(index), earlierValue(index), IrOp(IrOpKind::Condition, pick(14)), anyBlock(), anyBlock()}};
        case 2:
            return IrInst{IrCmd::JUMP, {vmExit(pick(20))}};
        default:
            return IrInst{IrCmd::RETURN, {vmReg(0), ir.constInt(1)}};
        }
    }

    void appendBody()
    {
        // The current size is the index this instruction will get, so its operands can come only
        // from those already there.
        IrInst inst = body(uint32_t(ir.function.instructions.size()));
        ir.function.instructions.push_back(std::move(inst));
    }

    void appendTerminator()
    {
        uint32_t index = uint32_t(ir.function.instructions.size());
        ir.function.instructions.push_back(terminator(index));
        // The finish is the index of the terminator itself, not one past it.
        ir.function.blocks[ir.activeBlock].finish = index;
    }

    // A random index below count that satisfies the test; kNoIndex when none does.
    template<typename Test>
    uint32_t pickWhere(size_t count, Test test)
    {
        // Collecting the matches first makes each equally likely and costs a single draw, or none
        // when nothing matches.
        std::vector<uint32_t> candidates;
        for (uint32_t i = 0; i < count; ++i)
        {
            if (test(i))
                candidates.push_back(i);
        }
        return candidates.empty() ? kNoIndex : candidates[pick(uint32_t(candidates.size()))];
    }

    uint32_t liveInst()
    {
        return pickWhere(ir.function.instructions.size(), [this](uint32_t i) { return ir.function.instructions[i].cmd != IrCmd::NOP; });
    }

    uint32_t liveBlock()
    {
        return pickWhere(ir.function.blocks.size(), [this](uint32_t i) {
            const IrBlock& block = ir.function.blocks[i];
            // A block without a start has no instructions, so it offers no range for an edit to
            // pick from.
            return block.kind != IrBlockKind::Dead && block.start != kNoIndex;
        });
    }
};

} // namespace

TEST(IrRandomEdits, UseCountsStayEqualToAFullRecount)
{
    std::map<std::string, int> editsMade;
    for (uint32_t seed = 1; seed <= 1000; ++seed)
    {
        RandomIr random(seed);
        random.build();
        // Checks the function before any edit. Nothing has lost a use yet, so this tests the
        // initial counts and references.
        ASSERT_EQ(findFault(random.ir.function, storedCounts(random.ir.function)), "") << "seed " << seed;

        // Stops early once all instructions are NOPs, since edit needs a live one.
        for (int step = 0; step < 60 && random.hasLiveInst(); ++step)
        {
            // Has to be taken before the edit, which changes the stored counts in place.
            Counts before = storedCounts(random.ir.function);
            const char* name = random.edit();
            ASSERT_EQ(findFault(random.ir.function, before, random.rewritten), "") << "seed " << seed << ", step " << step << ": " << name;
            editsMade[name]++;
        }
    }

    // Every kind of edit was made often enough to meet its rare cases.
    editsMade.erase("nothing");
    // One entry for each name that edit returns, apart from the picks that found nothing to do. A
    // new kind of edit needs this number raised.
    EXPECT_EQ(editsMade.size(), 9u);
    for (const auto& [name, count] : editsMade)
        EXPECT_GT(count, 300) << name;
}
