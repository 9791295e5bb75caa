// Exit blocks over every function of real Lua programs, and of a few typed functions whose exits
// recompute values: wherever a guard leaves for the interpreter, the VM registers it finds there
// must hold what they held before dead store removal, whether the main path still stores them or
// the guard's exit block redoes the stores. Each function runs through the passes the pipeline
// runs before dead store removal, at every optimization level with type information off and on,
// with sinking into several exits off and on.
#include "IrCorpusFunctions.h"
#include "Vorn/Test/IrVerifier.h"

#include "../common/ScopedFlag.h"

#include "Vorn/IrAnalysis.h"
#include "Vorn/IrUtils.h"
#include "Vorn/OptimizeConstProp.h"
#include "Vorn/OptimizeDeadStore.h"

#include "lobject.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <set>
#include <string>
#include <vector>

// checkExitSyncs holds the first two flags on while it works and runs its loop once with the third
// off and once with it on.
VORN_FASTFLAG(VornCodegenSubstituteReplacements)
VORN_FASTFLAG(VornCodegenDseRestoreHints)
VORN_FASTFLAG(VornCodegenVmExitSyncMultiUse)

using namespace Vorn::LuaCorpus;

namespace Vorn
{
namespace CodeGen
{
namespace
{

// Stands for "tag not known" in RegView::knownTag. compareAt tests for it before it asks isGCO
// about a tag.
constexpr uint8_t kAnyTag = 0xff;

// Where the tag or the payload of a register came from.
struct Source
{
    enum Kind : uint8_t
    {
        Entry, // as the chain found it
        Def, // written by instruction def
        ConstTag, // a store of tag
        TagOf, // the tag of the full value ops[0]
        Payload, // a store of the values ops[0..count)
    };

    // The kind decides which other fields mean something: tag for ConstTag, def for Def, and count
    // with ops for TagOf and Payload. The rest keep their defaults, so count is 0 for Entry, Def
    // and ConstTag and can be compared whatever the kind.
    Kind kind = Entry;
    uint8_t tag = 0;
    uint8_t count = 0;
    uint32_t def = 0;
    // Three slots are enough for the widest payload recorded here, the three components of a
    // STORE_VECTOR.
    std::array<IrOp, 3> ops{};
};

// Used for tag and value alike when an instruction overwrites a whole register. Two such sources
// match when the same instruction index wrote them.
Source defined(uint32_t inst)
{
    Source source;
    source.kind = Source::Def;
    source.def = inst;
    return source;
}

Source constTag(uint8_t tag)
{
    Source source;
    source.kind = Source::ConstTag;
    source.tag = tag;
    return source;
}

// The list may hold at most three operands, the room ops has. Its length becomes count, so a
// vector's payload differs from a single value's before any operand is looked at.
Source ofOps(Source::Kind kind, std::initializer_list<IrOp> ops)
{
    Source source;
    source.kind = kind;
    for (IrOp op : ops)
        source.ops[source.count++] = op;
    return source;
}

// One VM register as the interpreter would find it.
struct RegView
{
    // Tag and value are followed apart because the stores are: a STORE_TAG replaces the first and
    // leaves the second, a STORE_DOUBLE does the reverse.
    Source tag;
    Source value;
    // Set by MARK_DEAD and cleared by any later store or definition, since each of those builds a
    // new view with false here.
    bool markedDead = false;
    // What the tag is known to be, which is separate from where it came from. A passed CHECK_TAG
    // or the chain's predecessors can set it while the tag's source is still Entry.
    uint8_t knownTag = kAnyTag;
};

struct Frame
{
    // Holds registers 0 to maxReg inclusive, hence the size top + 1. A top of 255 gives 256 views,
    // one for each uint8_t index.
    std::vector<RegView> regs;
    int maxReg;

    explicit Frame(int top)
        : regs(size_t(top) + 1)
        , maxReg(top)
    {
    }

    // Calls f on count registers from start, or on all from start to maxReg if count is -1. With
    // start 3 and count 2 it visits R3 and R4; with count 0, last is start - 1 and nothing is
    // visited.
    template<typename F>
    void forRange(int start, int count, F f)
    {
        int last = count == -1 ? maxReg : start + count - 1;
        // Registers above maxReg are passed over, so a range that runs past the frame does not
        // index outside regs.
        for (int reg = start; reg <= last; ++reg)
            if (uint8_t(reg) <= maxReg)
                f(regs[uint8_t(reg)]);
    }
};

// The registers an instruction overwrites as a whole, from the command table.
struct DefVisitor
{
    Frame& frame;
    uint32_t inst;

    // Reading a register does not change what the interpreter would find in it, so uses are
    // ignored.
    void useReg(uint8_t)
    {
    }
    void useRange(int, int)
    {
    }
    void defReg(uint8_t reg)
    {
        defRange(reg, 1);
    }
    void defRange(int start, int count)
    {
        // The new view drops the dead mark and the known tag along with the old sources, because
        // none of them says anything about the value just written.
        frame.forRange(start, count, [this](RegView& view) { view = RegView{defined(inst), defined(inst), false, kAnyTag}; });
    }
};

// An operand the instruction does not carry comes back as a default IrOp. That lets apply ask for
// an optional one, such as the tag at index 4 of STORE_VECTOR, without checking the count first.
IrOp operandAt(const IrInst& inst, size_t i)
{
    return i < inst.ops.size() ? inst.ops[i] : IrOp();
}

// What executing instruction index of function does to the frame's registers.
void apply(IrFunction& function, uint32_t index, Frame& frame)
{
    IrInst& inst = function.instructions[index];
    IrOp a = operandAt(inst, 0);
    // A store to something other than a VM register, or to a register above the frame, leaves view
    // null and so changes nothing that is compared.
    bool toReg = a.kind == IrOpKind::VmReg && a.index <= uint32_t(frame.maxReg);
    RegView* view = toReg ? &frame.regs[a.index] : nullptr;

    switch (inst.cmd)
    {
    case IrCmd::STORE_TAG:
        if (view)
            *view = RegView{constTag(function.constOp(inst.ops[1]).valueTag), view->value, false, function.constOp(inst.ops[1]).valueTag};
        return;
    case IrCmd::STORE_POINTER:
    case IrCmd::STORE_DOUBLE:
    case IrCmd::STORE_INT:
    case IrCmd::STORE_INT64:
        if (view)
            *view = RegView{view->tag, ofOps(Source::Payload, {inst.ops[1]}), false, view->knownTag};
        return;
    case IrCmd::STORE_VECTOR:
        if (view)
        {
            // With a constant tag operand the store sets tag and payload together. Without one the
            // register keeps the tag source and the known tag it had.
            IrOp tag = operandAt(inst, 4);
            bool tagged = tag.kind == IrOpKind::Constant;
            uint8_t tagValue = tagged ? function.constOp(tag).valueTag : view->knownTag;
            *view =
                RegView{tagged ? constTag(tagValue) : view->tag, ofOps(Source::Payload, {inst.ops[1], inst.ops[2], inst.ops[3]}), false, tagValue};
        }
        return;
    case IrCmd::STORE_SPLIT_TVALUE:
        if (view)
        {
            uint8_t tag = function.constOp(inst.ops[1]).valueTag;
            *view = RegView{constTag(tag), ofOps(Source::Payload, {inst.ops[2]}), false, tag};
        }
        return;
    case IrCmd::STORE_TVALUE:
        if (view)
        {
            // A tag that can be worked out from the stored value is recorded as a constant, so it
            // compares equal to the same tag written by a STORE_TAG. Otherwise the source is the
            // tag of that operand, and knownTag becomes unknown.
            std::optional<uint8_t> tag = tryGetOperandTag(function, inst.ops[1]);
            *view = RegView{
                tag ? constTag(*tag) : ofOps(Source::TagOf, {inst.ops[1]}), ofOps(Source::Payload, {inst.ops[1]}), false, tag.value_or(kAnyTag)};
        }
        return;
    // These change nothing that RegView tracks. They return here so that they do not reach the
    // visitor in the default case.
    case IrCmd::STORE_EXTRA:
    case IrCmd::ADJUST_STACK_TO_REG:
        return;
    case IrCmd::MARK_DEAD:
        // Only the mark is set. The sources and the known tag stay, because compareAt needs the
        // tag to decide whether the register may be ignored. A count of -1 marks everything up to
        // maxReg.
        frame.forRange(int(a.index), function.constOp(inst.ops[1]).valueInt, [](RegView& dead) { dead.markedDead = true; });
        return;
    case IrCmd::CHECK_TAG:
        // Past the check the register holds the checked tag, whatever stored it.
        if (a.kind == IrOpKind::Inst && function.instOp(a).cmd == IrCmd::LOAD_TAG)
        {
            // Only knownTag changes. The tag's source stays as it was, since a check writes
            // nothing, and a wrong store would be hidden if the check replaced it.
            IrOp reg = function.instOp(a).ops[0];
            if (reg.kind == IrOpKind::VmReg && reg.index <= uint32_t(frame.maxReg))
                frame.regs[reg.index].knownTag = function.constOp(inst.ops[1]).valueTag;
        }
        return;
    default:
    {
        // For any other command the visitor gives each register the command defines a Def source
        // with this index. Main-path instructions have the same index in both functions, so equal
        // indices mean the same writer.
        DefVisitor defs{frame, index};
        visitVmRegDefsUses(defs, function, inst);
        return;
    }
    }
}

// Merged stores may name a tag constant the pass made anew.
bool sameConstant(const IrConst& x, const IrConst& y)
{
    // The kind tells which value field holds the constant, so it must match before one is read.
    if (x.kind != y.kind)
        return false;
    switch (x.kind)
    {
    case IrConstKind::Int:
        return x.valueInt == y.valueInt;
    case IrConstKind::Int64:
        return x.valueInt64 == y.valueInt64;
    case IrConstKind::Uint:
    case IrConstKind::Import:
        return x.valueUint == y.valueUint;
    case IrConstKind::Double:
        return x.valueDouble == y.valueDouble;
    case IrConstKind::Tag:
        return x.valueTag == y.valueTag;
    }
    return false;
}

// The same value: the same operand, or (for a value an exit block recomputes) a copy of the
// original instruction with the same operands.
bool sameOp(const IrFunction& before, IrOp x, const IrFunction& after, IrOp y)
{
    if (x.kind != y.kind)
        return false;
    // The function after the pass began as a copy of the one before, so equal kind and index name
    // the same operand in both.
    if (x.index == y.index)
        return true;
    if (x.kind == IrOpKind::Constant)
        return sameConstant(before.constants[x.index], after.constants[y.index]);
    // Constants and instructions may have been made again under a new index. For other kinds, a
    // different index is a different operand.
    if (x.kind != IrOpKind::Inst)
        return false;
    // The pass adds its copies behind the instructions it was given. An index below the old count
    // is therefore another main-path instruction, which is not accepted as the same value even if
    // it looks alike.
    if (y.index < before.instructions.size())
        return false;

    const IrInst& original = before.instructions[x.index];
    const IrInst& copy = after.instructions[y.index];
    if (original.cmd != copy.cmd || original.ops.size() != copy.ops.size())
        return false;
    // Operands are compared by the same rule, so a chain of copies is followed back to values the
    // two functions share. Say the function had 100 instructions and %7 adds %3 and a constant. A
    // copy at %120 with the same command matches if its operands are %3, or a copy of %3, and an
    // equal constant.
    for (size_t i = 0; i < original.ops.size(); ++i)
        if (!sameOp(before, original.ops[i], after, copy.ops[i]))
            return false;
    return true;
}

bool sameSource(const IrFunction& before, const Source& x, const IrFunction& after, const Source& y)
{
    if (x.kind != y.kind || x.count != y.count)
        return false;
    switch (x.kind)
    {
    case Source::Entry:
        // compareAt pairs the sources of one register number, and both frames start from the same
        // chain entry, so there is nothing more to compare.
        return true;
    case Source::Def:
        return x.def == y.def;
    case Source::ConstTag:
        return x.tag == y.tag;
    case Source::TagOf:
    case Source::Payload:
        for (uint8_t i = 0; i < x.count; ++i)
            if (!sameOp(before, x.ops[i], after, y.ops[i]))
                return false;
        return true;
    }
    return false;
}

// The function must be the one the source was recorded from: an operand of an exit block's store
// can name an instruction that exists only after the pass.
std::string describe(const IrFunction& function, const Source& source)
{
    switch (source.kind)
    {
    case Source::Entry:
        return "as at chain entry";
    case Source::Def:
        return "defined by %" + std::to_string(source.def);
    case Source::ConstTag:
        return "tag " + std::to_string(source.tag);
    case Source::TagOf:
    case Source::Payload:
    {
        std::string text = source.kind == Source::TagOf ? "tag of" : "stored";
        for (uint8_t i = 0; i < source.count; ++i)
        {
            IrOp op = source.ops[i];
            text += " " +
                (op.kind == IrOpKind::Inst ? "%" + std::to_string(op.index) + " " + getCmdName(function.instructions[op.index].cmd)
                                           : "operand of kind " + std::to_string(int(op.kind)));
        }
        return text;
    }
    }
    return "";
}

// Blocks in the order dead store removal walks them, each chain in its own list.
std::vector<std::vector<uint32_t>> blockChains(const IrFunction& function)
{
    std::vector<std::vector<uint32_t>> chains;
    std::vector<bool> visited(function.blocks.size());
    for (uint32_t first = 0; first < function.blocks.size(); ++first)
    {
        const IrBlock& block = function.blocks[first];
        // A block already placed in a chain is skipped, so each block is walked once at most.
        if (block.kind == IrBlockKind::Fallback || block.kind == IrBlockKind::Dead || block.start == kNoIndex || visited[first])
            continue;
        chains.emplace_back();
        for (uint32_t b = first;;)
        {
            visited[b] = true;
            chains.back().push_back(b);
            const IrInst& last = function.instructions[function.blocks[b].finish];
            // A conditional jump, a return or a jump straight to a VM exit ends the chain, as
            // there is no single next block.
            if (last.cmd != IrCmd::JUMP || last.ops[0].kind != IrOpKind::Block)
                break;
            uint32_t next = last.ops[0].index;
            const IrBlock& target = function.blocks[next];
            // A use count of 1 means that this jump is the only way in, so the state leaving one
            // block is the state entering the next. If A jumps to B, used once, and B to C, used
            // twice, then A and B form a chain and C starts its own. The visited test also stops a
            // chain that would loop back to itself.
            if (target.useCount != 1 || visited[next] || target.kind == IrBlockKind::Fallback || target.kind == IrBlockKind::Dead)
                break;
            b = next;
        }
    }
    return chains;
}

int topRegister(const IrFunction& function)
{
    // Without a proto the stack size is unknown, so every register a uint8_t can name is followed.
    return function.proto ? function.proto->maxstacksize : 255;
}

// Gives the index of the first VM exit operand, or -1 if there is none. A JUMP to a VM exit has
// one too, so checkChain compares the registers there as well as at checks.
int vmExitOperand(const IrInst& inst)
{
    for (size_t i = 0; i < inst.ops.size(); ++i)
        if (inst.ops[i].kind == IrOpKind::VmExit)
            return int(i);
    return -1;
}

bool isExitBlock(const IrFunction& function, IrOp op)
{
    return op.kind == IrOpKind::Block && function.blocks[op.index].kind == IrBlockKind::Exit;
}

struct SyncCounts
{
    // Counts every failure over all functions checked with this object, including those that
    // fail() no longer reports.
    size_t failures = 0;
    size_t exitBlocks = 0;
    size_t sunkValues = 0; // instructions of exit blocks other than their stores and jumps
};

// Where the walk met a main-path instruction.
struct WalkPosition
{
    // Both fields stay kNoIndex for an instruction in a block that no chain holds. The step runs
    // on through the whole function and does not restart with each chain.
    uint32_t chain = kNoIndex;
    uint32_t step = kNoIndex;
};

struct ExitSyncChecker
{
    // The function dead store removal was given, with after as its result. Main-path instructions
    // and blocks have the same indices in both, and what the pass adds comes behind them. Most
    // checks here rest on that.
    IrFunction& before;
    IrFunction& after;
    SyncCounts& counts;
    // Indexed by instruction number in before. checkChain fills it in, and checkExitBlock reads it
    // afterwards.
    std::vector<WalkPosition> walkPosition;

    void fail(const std::string& message)
    {
        // A broken pass breaks many functions; the first few tell the story.
        if (++counts.failures <= 20)
            ADD_FAILURE() << message;
    }

    // Compares register by register, the tag first and the value only if the tag agrees, so one
    // register gives at most one failure. A register marked dead is passed over only when its tag
    // is known and is not a collectable one. With an unknown tag it is compared in full.
    void compareAt(const std::string& where, const Frame& expected, const Frame& found)
    {
        for (int reg = 0; reg <= expected.maxReg; ++reg)
        {
            const RegView& want = expected.regs[reg];
            const RegView& got = found.regs[reg];
            // A register the interpreter is told is dead only has to keep an object for the collector.
            if (want.markedDead && want.knownTag != kAnyTag && !isGCO(want.knownTag))
                continue;
            // Nil has no payload, so under a nil tag a value left over from an earlier store may
            // differ without the interpreter noticing.
            bool nilTag = want.tag.kind == Source::ConstTag && want.tag.tag == LUA_TNIL;
            if (!sameSource(before, want.tag, after, got.tag))
                fail(where + ": R" + std::to_string(reg) + " tag is " + describe(after, got.tag) + ", was " + describe(before, want.tag));
            else if (!nilTag && !sameSource(before, want.value, after, got.value))
                fail(where + ": R" + std::to_string(reg) + " value is " + describe(after, got.value) + ", was " + describe(before, want.value));
        }
    }

    std::string inFunction(const std::string& what) const
    {
        return "function at line " + std::to_string(before.proto ? before.proto->linedefined : -1) + ", " + what;
    }

    std::string location(uint32_t index) const
    {
        return inFunction("%" + std::to_string(index));
    }

    // The interpreter resumes after the guard's exit block, if it now has one.
    void compareAtGuard(uint32_t index, const Frame& expected, const Frame& found)
    {
        const IrInst& original = before.instructions[index];
        // The operand's place is looked up in before, because after the pass the same slot may
        // name an exit block and would not be found as a VM exit. The caller must have made sure
        // there is one.
        int exitOp = vmExitOperand(original);
        IrOp target = operandAt(after.instructions[index], size_t(exitOp));
        // The guard still leaves straight for the interpreter, so the main path alone must have
        // stored everything.
        if (target == original.ops[exitOp])
            return compareAt(location(index), expected, found);
        if (!isExitBlock(after, target))
            return fail(location(index) + ": the guard's VM exit became neither itself nor an exit block");

        // The exit block runs only when the guard fails. Its stores go to a copy, so that the main
        // path's frame continues without them; otherwise a later guard would seem to have stores
        // that were never executed on its path.
        Frame synced = found;
        const IrBlock& block = after.blocks[target.index];
        for (uint32_t i = block.start; i <= block.finish; ++i)
            apply(after, i, synced);
        compareAt(location(index) + " through bb_exit_" + std::to_string(target.index), expected, synced);
    }

    // Walks one chain with two frames, one fed from each function, and compares them wherever
    // control can leave for the interpreter. The position is shared by all chains of the function.
    void checkChain(const std::vector<uint32_t>& chain, uint32_t chainNumber, uint32_t& position)
    {
        Frame expected(topRegister(before));
        // Tags already known from the predecessors decide whether a register marked dead early in
        // the chain may be ignored.
        propagateTagsFromPredecessors(
            before, before.blocks[chain[0]], [&expected](uint8_t reg) { return reg <= expected.maxReg ? expected.regs[reg].knownTag : kAnyTag; },
            [&expected](uint8_t reg, uint8_t tag) {
                if (reg <= expected.maxReg)
                    expected.regs[reg].knownTag = tag;
            });
        // Copied only after the tags are filled in, so both frames start equal and any difference
        // comes from the pass.
        Frame found = expected;

        for (uint32_t b : chain)
        {
            const IrBlock& block = before.blocks[b];
            // This check leaves before the block's first instruction and belongs to no instruction
            // that could name an exit block. The main path's stores must therefore be complete
            // here.
            if (block.flags & kBlockFlagImplicitSafeEnvCheck)
                compareAt(location(block.start) + " (the block's implicit safe environment check)", expected, found);
            for (uint32_t i = block.start; i <= block.finish; ++i)
            {
                walkPosition[i] = WalkPosition{chainNumber, position++};
                // Compared before the instruction is applied, because the interpreter finds the
                // registers as they were when the guard was reached.
                if (vmExitOperand(before.instructions[i]) >= 0)
                    compareAtGuard(i, expected, found);
                apply(before, i, expected);
                apply(after, i, found);
            }
        }
    }

    // Values the exit block reads from the main path.
    std::set<uint32_t> valuesReadFromMainPath(const IrBlock& block)
    {
        std::set<uint32_t> read;
        for (uint32_t i = block.start; i <= block.finish; ++i)
            visitArguments(after.instructions[i], [&](IrOp op) {
                // An index inside the block is one of its own recomputed values. Only those
                // outside come from the main path.
                if (op.index < block.start || op.index > block.finish)
                    read.insert(op.index);
            });
        return read;
    }

    // Counts operands rather than instructions, so one instruction naming the block twice gives 2.
    size_t countOperandsNaming(IrOp block)
    {
        size_t count = 0;
        for (const IrInst& inst : after.instructions)
            count += std::count(inst.ops.begin(), inst.ops.end(), block);
        return count;
    }

    void checkExitBlock(uint32_t b)
    {
        const IrBlock& block = after.blocks[b];
        IrOp blockOp(IrOpKind::Block, b);
        std::string name = inFunction("bb_exit_" + std::to_string(b));
        // The links are checked both ways: the block leads to its guard, and the guard's sync must
        // lead back to the block. Without either of them the later checks would have nothing to
        // read, so these two failures return early.
        const uint32_t* guard = after.exitBlockInst.find(b);
        if (!guard)
            return fail(name + " is not mapped to its guard");
        const VmExitSyncInfo* sync = after.exitSyncInfo.find(*guard);
        if (!sync || sync->exitBlock != blockOp)
            return fail(name + ": the sync of its guard %" + std::to_string(*guard) + " names another block");
        // One use in the whole function and one in the guard mean that no other instruction can
        // enter the block. Its stores are right for that guard's registers alone.
        if (countOperandsNaming(blockOp) != 1 ||
            std::count(after.instructions[*guard].ops.begin(), after.instructions[*guard].ops.end(), blockOp) != 1)
            fail(name + " is not named once, by its guard");
        // The original VM exit is read from before, since the guard's operand now names the block.
        const IrInst& original = before.instructions[*guard];
        int exitOp = vmExitOperand(original);
        if (exitOp < 0 || sync->exitTarget != original.ops[exitOp])
            fail(name + ": its exit target is not the VM exit its guard had");
        const IrInst& last = after.instructions[block.finish];
        if (last.cmd != IrCmd::JUMP || last.ops[0] != sync->exitTarget)
            fail(name + " does not end in a jump to its exit target");

        // A set, because a value read by several stores counts once. The comparison below fails
        // for a listed value that is not read as well as for a read value that is not listed.
        std::set<uint32_t> listed;
        for (IrOp value : sync->usedValues)
            listed.insert(value.index);
        if (listed != valuesReadFromMainPath(block))
            fail(name + " reads main path values other than its guard's listed ones");
        for (uint32_t value : listed)
        {
            // With the guard at chain 2, step 40, a value at chain 2, step 35 is accepted, while
            // one at chain 1 or at step 41 is not. An index past the end of walkPosition is an
            // instruction the pass added, so it is not on the main path either.
            bool earlier = value < walkPosition.size() && walkPosition[value].chain == walkPosition[*guard].chain &&
                walkPosition[value].step < walkPosition[*guard].step;
            // A NOP no longer computes anything, so an exit block reading it would store a value
            // that does not exist.
            if (!earlier || after.instructions[value].cmd == IrCmd::NOP)
                fail(name + " reads %" + std::to_string(value) + ", which is not computed before its guard");
        }
    }

    void checkExitBlocks()
    {
        for (uint32_t b = 0; b < after.blocks.size(); ++b)
        {
            bool exit = after.blocks[b].kind == IrBlockKind::Exit;
            // If the function had 12 blocks, blocks 0 to 11 must not be exit blocks and any from
            // 12 on must be.
            if (exit != (b >= before.blocks.size()))
                fail(inFunction("block " + std::to_string(b)) +
                    (exit ? " is an exit block among the function's own" : " was added but is no exit block"));
            else if (exit)
                checkExitBlock(b);
            counts.exitBlocks += exit;
        }
        for (const auto& [guard, sync] : after.exitSyncInfo)
        {
            // A guard has an exit block exactly when it has stores to redo. Either one without the
            // other is a failure.
            bool needsBlock = !sync.stores.empty();
            if (needsBlock != (sync.exitBlock.kind == IrOpKind::Block))
                fail(location(guard) + (needsBlock ? ": stores to redo but no exit block" : ": an exit block with no stores to redo"));
        }
    }

    void run()
    {
        // The chains are taken from before, whose guards still name their VM exits. The exit
        // blocks come last because their check needs the positions recorded by the walk.
        walkPosition.assign(before.instructions.size(), WalkPosition{});
        uint32_t position = 0;
        std::vector<std::vector<uint32_t>> chains = blockChains(before);
        for (uint32_t c = 0; c < chains.size(); ++c)
            checkChain(chains[c], c, position);
        checkExitBlocks();
    }
};

size_t countSunkValues(const IrFunction& function)
{
    size_t sunk = 0;
    for (const IrBlock& block : function.blocks)
    {
        if (block.kind != IrBlockKind::Exit)
            continue;
        // Stops short of finish, which leaves out the closing jump.
        for (uint32_t i = block.start; i < block.finish; ++i)
        {
            IrCmd cmd = function.instructions[i].cmd;
            // Relies on the store commands standing together in IrCmd, from STORE_TAG to
            // STORE_SPLIT_TVALUE. A store command placed outside that range would be counted as a
            // sunk value.
            sunk += cmd < IrCmd::STORE_TAG || cmd > IrCmd::STORE_SPLIT_TVALUE;
        }
    }
    return sunk;
}

// Runs the passes before dead store removal on build, then dead store removal on copies of the
// result, sinking into several exits off and on, and checks each copy against the original.
void checkExitSyncs(IrBuilder& build, SyncCounts& counts)
{
    // The command line runs with the product's flags on.
    ScopedFlag<bool> renumber(FFlag::VornCodegenSubstituteReplacements, true);
    ScopedFlag<bool> hints(FFlag::VornCodegenDseRestoreHints, true);

    // These passes change build itself, and their result is what both rounds of the loop start
    // from and compare against.
    IrFunction& function = build.function;
    killUnusedBlocks(function);
    computeCfgInfo(function);
    constPropInBlockChains(build);
    createLinearBlocks(build);

    for (bool multiUse : {false, true})
    {
        SCOPED_TRACE(multiUse ? "values sunk into several exits" : "values sunk into one exit");
        ScopedFlag<bool> flag(FFlag::VornCodegenVmExitSyncMultiUse, multiUse);
        // Dead store removal works on a copy, so function stays as it was for the comparison and
        // for the next round.
        IrBuilder pass = build;
        markDeadStoresInBlockChains(pass);

        ExitSyncChecker{function, pass.function, counts, {}}.run();
        counts.sunkValues += countSunkValues(pass.function);
        IrVerifyOptions verifyOptions;
        verifyOptions.deadBlocksRemoved = true;
        // Apart from the registers, the rewritten IR must be well formed: the verifier has to
        // return no messages.
        EXPECT_EQ(verifyIr(pass.function, verifyOptions), std::vector<std::string>{});
    }
}

void expectExitsSeeTheSameRegisters(const std::vector<fs::path>& files)
{
    // One set of counters gathers all functions and both flag settings, so the expectations below
    // hold for the corpus as a whole and not for each function.
    SyncCounts counts;
    size_t functionCount = forEachCorpusFunction(files, [&counts](IrBuilder& build, Proto*) { checkExitSyncs(build, counts); });

    // Without this and the exit block count, a corpus that yielded no IR or no exit blocks would
    // pass with nothing compared.
    EXPECT_GT(functionCount, 0u);
    EXPECT_EQ(counts.failures, 0u) << "registers the interpreter finds changed at a VM exit";
    EXPECT_GT(counts.exitBlocks, 0u) << "real code has stores only its guards' exits need";
}

TEST(VmExitSyncCorpus, OwnLuaSources)
{
    std::vector<fs::path> files = luaFilesUnder(ownCorpus());
    ASSERT_FALSE(files.empty()) << "no corpus in " << ownCorpus();

    expectExitsSeeTheSameRegisters(files);
}

TEST(VmExitSyncCorpus, DebianLuaPackages)
{
    std::string skipReason;
    std::optional<std::vector<fs::path>> files = debianLuaFiles(skipReason);
    // These files may be absent on a machine, so the test is skipped with the reason, whereas an
    // empty corpus of our own fails the test above.
    if (!files)
        GTEST_SKIP() << skipReason;

    expectExitsSeeTheSameRegisters(*files);
}

// Untyped code leaves values on the main path, so typed functions show the sinking: the values
// stored into x before each upvalue's check are needed only if the check fails, unless the main
// path reads x too.
const char* const kTypedSinking = R"(
local u: number = 0
local v: number = 0
local function set(a: number, b: number) u = a; v = b end

local function oneExit(a: number)
  local x = a * 2 + 1
  local y = u + 1
  x = 2
  return x, y
end

local function twoExits(a: number)
  local x = a * 2 + 1
  local y = u + 1
  local z = v + 1
  x = 2
  return x, y, z
end

local function readOnTheMainPath(a: number)
  local x = a * 2 + 1
  local y = u + x
  x = 2
  return x, y
end

return oneExit, twoExits, readOnTheMainPath, set
)";

TEST(VmExitSyncCorpus, TypedValuesSunkIntoExits)
{
    SyncCounts counts;
    forEachFunctionIr(kTypedSinking, "=sinking", [&counts](IrBuilder& build) { checkExitSyncs(build, counts); });

    EXPECT_EQ(counts.failures, 0u) << "registers the interpreter finds changed at a VM exit";
    // The count adds up all functions and both flag settings, so it asks that sinking happened
    // somewhere. In oneExit, a * 2 + 1 is overwritten by 2 with just the check of u between them,
    // so a single exit needs the multiplication and the addition. In twoExits the check of v needs
    // them too.
    EXPECT_GT(counts.sunkValues, 0u) << "no value was recomputed in an exit block";
}

} // namespace
} // namespace CodeGen
} // namespace Vorn
