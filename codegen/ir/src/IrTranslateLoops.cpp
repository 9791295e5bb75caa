// Numeric and generic for loops. A numeric loop whose step is a constant tests its index with one
// compare whose direction is known; loops over tables with the standard iterators walk the table
// inline.
#include "Vorn/IrTranslation.h"

#include "Vorn/IrBuilder.h"
#include "Vorn/IrUtils.h"

#include "lobject.h"

namespace Vorn
{
namespace CodeGen
{

namespace
{

// The extra word of the control value that marks the VM's own table traversal.
const int kIterationMarker = 128;

// The length comes from the opcode, so an auxiliary word is never mistaken for an instruction:
// after a two-word loop instruction at 10 this is the block at 12.
IrOp blockAfter(IrBuilder& build, const uint32_t* pc, int pcpos)
{
    return build.blockAtInst(pcpos + getOpLength(VornOpcode(INSN_OP(*pc))));
}

// Matches only a store of a constant; a computed value in the same register does not count, since
// its sign is unknown during translation.
bool storesTo(const IrInst& inst, IrCmd cmd, IrOp target)
{
    return inst.cmd == cmd && inst.ops.size() >= 2 && inst.ops[0] == target && inst.ops[1].kind == IrOpKind::Constant;
}

// The step register was just loaded with a number constant when the active block ends in the
// two stores of that load.
IrOp knownStep(IrBuilder& build, uint8_t stepReg)
{
    const IrFunction& function = build.function;
    size_t count = function.instructions.size();

    // Both stores must lie in the active block. With fewer than two instructions since its start,
    // the last two could belong to another block and say nothing about this path. Adding 2 to the
    // start instead of subtracting it from the count keeps the unsigned arithmetic from wrapping.
    if (build.activeBlock == kNoIndex || function.blocks[build.activeBlock].start == kNoIndex ||
        count < size_t(function.blocks[build.activeBlock].start) + 2)
        return build.undef();

    // Payload first, tag second is the order in which storeTagged in IrTranslation.cpp emits a
    // number load. Changing that order there would make every constant step look unknown here.
    const IrInst& payload = function.instructions[count - 2];
    const IrInst& tag = function.instructions[count - 1];
    IrOp reg = build.vmReg(stepReg);

    if (!storesTo(payload, IrCmd::STORE_DOUBLE, reg) || !storesTo(tag, IrCmd::STORE_TAG, reg))
        return build.undef();

    const IrConst& storedTag = function.constOp(tag.ops[1]);
    if (storedTag.kind != IrConstKind::Tag || storedTag.valueTag != LUA_TNUMBER)
        return build.undef();

    // The constant operand itself is returned, not the register, so it can be used in the loop
    // without another load.
    return payload.ops[1];
}

// The step must be a constant operand; callers rule out Undef first.
double constantStep(IrBuilder& build, IrOp step)
{
    return build.function.constOp(step).valueDouble;
}

// A failed guard leaves for the interpreter at this very instruction, so guards must precede any
// store the instruction makes.
void numberGuard(IrBuilder& build, uint8_t reg, int pcpos)
{
    build.loadAndCheckTag(build.vmReg(reg), LUA_TNUMBER, build.vmExit(pcpos));
}

// The generator becomes nil and the control value the marker of the VM's traversal from position 0.
void startTableTraversal(IrBuilder& build, uint8_t ra, IrOp loop)
{
    // The position is kept in the pointer payload, starting at 0. translateInstForGLoopIpairs
    // reads it back as an integer, and the nil tag in R(A) is what both loop translators test
    // before walking inline.
    IrOp control = build.vmReg(uint8_t(ra + 2));
    build.inst(IrCmd::STORE_TAG, build.vmReg(ra), build.constTag(LUA_TNIL));
    build.inst(IrCmd::STORE_POINTER, control, build.constInt(0));
    build.inst(IrCmd::STORE_EXTRA, control, build.constInt(kIterationMarker));
    build.inst(IrCmd::STORE_TAG, control, build.constTag(LUA_TLIGHTUSERDATA));
    build.inst(IrCmd::JUMP, loop);
}

// The fallback operation takes the loop block as an operand, so no separate jump follows it.
void prepareTraversalFallback(IrBuilder& build, IrOp fallback, uint8_t ra, IrOp loop, int pcpos)
{
    build.beginBlock(fallback);
    build.inst(IrCmd::FORGPREP_XNEXT_FALLBACK, build.constUint(pcpos), build.vmReg(ra), loop);
}

// Shared ending of both generic loop forms. The fallback operation chooses between repeat and exit
// itself, and translation then goes on in the exit block, as the instruction after the loop
// expects.
void loopStepFallback(IrBuilder& build, IrOp fallback, uint8_t ra, int aux, IrOp repeat, IrOp exit, int pcpos)
{
    build.beginBlock(fallback);
    build.inst(IrCmd::SET_SAVEDPC, build.constUint(pcpos + 1));
    build.inst(IrCmd::FORGLOOP_FALLBACK, build.vmReg(ra), build.constInt(aux), repeat, exit);
    beginIfInternal(build, exit);
}

// The reference is to the top of the stack and lasts only until the next push or pop.
const IrBuilder::NumericLoopInfo& innermostLoop(IrBuilder& build)
{
    VORN_ASSERT(!build.numericLoopStack.empty());
    return build.numericLoopStack.back();
}

} // namespace

// Has to run before translateInstForNPrep emits anything: its guards and loads would follow the
// step's two stores, and knownStep looks only at the last two instructions. The entry pushed here
// serves both ends of the loop.
void beforeInstForNPrep(IrBuilder& build, const uint32_t* pc, int pcpos)
{
    IrBuilder::NumericLoopInfo info;
    info.step = knownStep(build, uint8_t(INSN_A(*pc) + 1));
    info.startPc = pcpos + getOpLength(VOP_FORNPREP);
    build.numericLoopStack.push_back(info);
}

// Pops only after translateInstForNLoop has read the entry. Nested loops close innermost first, so
// the top is again the enclosing loop's.
void afterInstForNLoop(IrBuilder& build, const uint32_t*)
{
    VORN_ASSERT(!build.numericLoopStack.empty());
    build.numericLoopStack.pop_back();
}

// Decides whether the first iteration runs at all. R(A) holds the limit, R(A + 1) the step and R(A
// + 2) the index.
void translateInstForNPrep(IrBuilder& build, const uint32_t* pc, int pcpos)
{
    uint8_t ra = INSN_A(*pc);
    IrOp exit = jumpTarget(build, pc, pcpos);
    IrOp body = blockAfter(build, pc, pcpos);
    IrOp step = innermostLoop(build).step;

    numberGuard(build, ra, pcpos);
    numberGuard(build, uint8_t(ra + 2), pcpos);
    IrOp limit = build.inst(IrCmd::LOAD_DOUBLE, build.vmReg(ra));
    IrOp index = build.inst(IrCmd::LOAD_DOUBLE, build.vmReg(uint8_t(ra + 2)));

    // Without a known step its sign picks the comparison at run time, so the step register needs
    // its own guard and load.
    if (step.kind == IrOpKind::Undef)
    {
        numberGuard(build, uint8_t(ra + 1), pcpos);
        IrOp runtimeStep = build.inst(IrCmd::LOAD_DOUBLE, build.vmReg(uint8_t(ra + 1)));
        build.inst(IrCmd::JUMP_FORN_LOOP_COND, index, limit, runtimeStep, body, exit);
    }
    else if (constantStep(build, step) > 0)
    {
        // Counting up leaves when index <= limit does not hold: from 1 to 0 goes straight to exit.
        // The negated condition also sends a NaN bound to exit.
        build.inst(IrCmd::JUMP_CMP_NUM, index, limit, build.cond(IrCondition::NotLe), exit, body);
    }
    else
    {
        // The operands are swapped for counting down: from 5 to 1, 1 <= 5 holds and the body runs.
        // A constant step of 0 also comes here, as it is not greater than 0.
        build.inst(IrCmd::JUMP_CMP_NUM, limit, index, build.cond(IrCondition::NotLe), exit, body);
    }

    beginIfInternal(build, body);

    // The body's first instruction is the loop's interrupt point.
    build.interruptRequested = true;
}

// Steps the index, stores it and tests it. No tag is checked again, because translateInstForNPrep
// guarded these registers on entry.
void translateInstForNLoop(IrBuilder& build, const uint32_t* pc, int pcpos)
{
    uint8_t ra = INSN_A(*pc);
    IrOp repeat = jumpTarget(build, pc, pcpos);
    IrOp exit = blockAfter(build, pc, pcpos);
    const IrBuilder::NumericLoopInfo& loop = innermostLoop(build);

    // A jump back to the body's start meets the interrupt that the loop's prepare placed there.
    if (getJumpTarget(*pc, uint32_t(pcpos)) != loop.startPc)
        build.inst(IrCmd::INTERRUPT, build.constUint(pcpos));

    IrOp limit = build.inst(IrCmd::LOAD_DOUBLE, build.vmReg(ra));
    IrOp step = loop.step.kind == IrOpKind::Undef ? build.inst(IrCmd::LOAD_DOUBLE, build.vmReg(uint8_t(ra + 1))) : loop.step;
    IrOp index = build.inst(IrCmd::ADD_NUM, build.inst(IrCmd::LOAD_DOUBLE, build.vmReg(uint8_t(ra + 2))), step);
    // Only the payload changes; the number tag is already there. The store precedes the test, so
    // the register is past the limit on exit: a loop from 1 to 3 leaves 4 in it.
    build.inst(IrCmd::STORE_DOUBLE, build.vmReg(uint8_t(ra + 2)), index);

    if (loop.step.kind == IrOpKind::Undef)
    {
        build.inst(IrCmd::JUMP_FORN_LOOP_COND, index, limit, step, repeat, exit);
    }
    else
    {
        // The step register keeps its value for the interpreter, should the loop leave for it.
        build.inst(IrCmd::MARK_USED, build.vmReg(uint8_t(ra + 1)), build.constInt(1));

        // The reverse of the prepare's test: here the condition holding means repeat. With limit 3
        // and step 1, index 3 repeats and index 4 exits.
        if (constantStep(build, step) > 0)
            build.inst(IrCmd::JUMP_CMP_NUM, index, limit, build.cond(IrCondition::Le), repeat, exit);
        else
            build.inst(IrCmd::JUMP_CMP_NUM, limit, index, build.cond(IrCondition::Le), repeat, exit);
    }

    beginIfInternal(build, exit);
}

// No inline path: the VM prepares the loop, and the operation carries the loop block as its
// target.
void translateInstForGPrep(IrBuilder& build, const uint32_t* pc, int pcpos)
{
    build.inst(IrCmd::FALLBACK_FORGPREP, build.constUint(pcpos), build.vmReg(INSN_A(*pc)), jumpTarget(build, pc, pcpos));
}

// The inline start needs a safe environment, a table in R(A + 1) and nil in R(A + 2). A tag that
// differs goes to the fallback block, before any register has been changed.
void translateInstForGPrepNext(IrBuilder& build, const uint32_t* pc, int pcpos)
{
    uint8_t ra = INSN_A(*pc);
    IrOp loop = jumpTarget(build, pc, pcpos);
    IrOp fallback = build.fallbackBlock(pcpos);

    build.checkSafeEnv(pcpos);
    build.loadAndCheckTag(build.vmReg(uint8_t(ra + 1)), LUA_TTABLE, fallback);
    build.loadAndCheckTag(build.vmReg(uint8_t(ra + 2)), LUA_TNIL, fallback);
    startTableTraversal(build, ra, loop);

    prepareTraversalFallback(build, fallback, ra, loop, pcpos);
}

// Differs from the next form in its control value, which must be the number 0; any other start
// goes to the fallback.
void translateInstForGPrepInext(IrBuilder& build, const uint32_t* pc, int pcpos)
{
    uint8_t ra = INSN_A(*pc);
    IrOp loop = jumpTarget(build, pc, pcpos);
    IrOp fallback = build.fallbackBlock(pcpos);
    IrOp startsAtZero = build.block(IrBlockKind::Internal);

    build.checkSafeEnv(pcpos);
    build.loadAndCheckTag(build.vmReg(uint8_t(ra + 1)), LUA_TTABLE, fallback);
    build.loadAndCheckTag(build.vmReg(uint8_t(ra + 2)), LUA_TNUMBER, fallback);
    IrOp control = build.inst(IrCmd::LOAD_DOUBLE, build.vmReg(uint8_t(ra + 2)));
    // This jump ends the block, so the traversal's stores need a block of their own.
    build.inst(IrCmd::JUMP_CMP_NUM, control, build.constDouble(0.0), build.cond(IrCondition::NotEq), fallback, startsAtZero);

    build.beginBlock(startsAtZero);
    startTableTraversal(build, ra, loop);

    prepareTraversalFallback(build, fallback, ra, loop, pcpos);
}

void translateInstForGLoop(IrBuilder& build, const uint32_t* pc, int pcpos)
{
    // The top bit of the auxiliary word marks the ipairs form, and the signed conversion turns it
    // into a negative value.
    int aux = int(pc[1]);

    if (aux < 0)
    {
        translateInstForGLoopIpairs(build, pc, pcpos);
        return;
    }

    uint8_t ra = INSN_A(*pc);
    IrOp repeat = jumpTarget(build, pc, pcpos);
    IrOp exit = blockAfter(build, pc, pcpos);
    IrOp fallback = build.fallbackBlock(pcpos);

    build.inst(IrCmd::INTERRUPT, build.constUint(pcpos));
    // A nil generator means a prepare instruction set up the table traversal; otherwise the
    // fallback performs the step.
    build.loadAndCheckTag(build.vmReg(ra), LUA_TNIL, fallback);
    build.inst(IrCmd::FORGLOOP, build.vmReg(ra), build.constInt(aux), repeat, exit);

    loopStepFallback(build, fallback, ra, aux, repeat, exit, pcpos);
}

void translateInstForGLoopIpairs(IrBuilder& build, const uint32_t* pc, int pcpos)
{
    uint8_t ra = INSN_A(*pc);
    int aux = int(pc[1]);
    IrOp repeat = jumpTarget(build, pc, pcpos);
    IrOp exit = blockAfter(build, pc, pcpos);
    IrOp fallback = build.fallbackBlock(pcpos);
    IrOp hasElement = build.block(IrBlockKind::Internal);

    build.inst(IrCmd::INTERRUPT, build.constUint(pcpos));
    build.loadAndCheckTag(build.vmReg(ra), LUA_TNIL, fallback);

    // The loop ends at the end of the array part or at its first nil element.
    IrOp table = build.inst(IrCmd::LOAD_POINTER, build.vmReg(uint8_t(ra + 1)));
    IrOp position = build.inst(IrCmd::LOAD_INT, build.vmReg(uint8_t(ra + 2)));
    // Only an address is formed here. The element is not read until the size check below has
    // passed, so the order of these two is harmless.
    IrOp element = build.inst(IrCmd::GET_ARR_ADDR, table, position);
    build.inst(IrCmd::CHECK_ARRAY_SIZE, table, position, exit);
    IrOp elementTag = build.inst(IrCmd::LOAD_TAG, element);
    build.inst(IrCmd::JUMP_EQ_TAG, elementTag, build.constTag(LUA_TNIL), exit, hasElement);

    build.beginBlock(hasElement);
    // One addition gives both the next 0-based position and the 1-based key of the current
    // element: position 0 yields key 1.
    IrOp next = build.inst(IrCmd::ADD_INT, position, build.constInt(1));
    build.inst(IrCmd::STORE_INT, build.vmReg(uint8_t(ra + 2)), next);
    build.inst(IrCmd::STORE_DOUBLE, build.vmReg(uint8_t(ra + 3)), build.inst(IrCmd::INT_TO_NUM, next));
    build.inst(IrCmd::STORE_TAG, build.vmReg(uint8_t(ra + 3)), build.constTag(LUA_TNUMBER));
    // The key goes to R(A + 3) and the value to R(A + 4). The element was found not nil, so it is
    // copied whole with its tag.
    build.inst(IrCmd::STORE_TVALUE, build.vmReg(uint8_t(ra + 4)), build.inst(IrCmd::LOAD_TVALUE, element));
    build.inst(IrCmd::JUMP, repeat);

    loopStepFallback(build, fallback, ra, aux, repeat, exit, pcpos);
}

} // namespace CodeGen
} // namespace Vorn
