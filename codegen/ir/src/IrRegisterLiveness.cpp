#include "Vorn/IrAnalysis.h"

namespace Vorn
{
namespace CodeGen
{

// Register numbers of the IR lie in 0..255; anything else is an internal error, which the bit
// set's checked access reports.
static size_t toRegister(int reg)
{
    VORN_ASSERT(reg >= 0 && reg < 256);
    return size_t(reg);
}

void requireVariadicSequence(RegisterSet& sourceRs, const RegisterSet& defRs, uint8_t varargStart)
{
    if (defRs.hasVarargTail)
    {
        // The block produced the open sequence itself: only what lies before it is read from outside.
        for (int reg = varargStart; reg < defRs.varargTailStart; reg++)
        {
            if (!defRs.regs.test(size_t(reg)))
                sourceRs.regs.set(size_t(reg));
        }
        return;
    }

    int first = varargStart;
    while (first < 256 && defRs.regs.test(size_t(first)))
        first++;

    // When the block wrote every register up to the last one, nothing of the sequence comes from outside.
    if (first < 256)
    {
        sourceRs.hasVarargTail = true;
        sourceRs.varargTailStart = uint8_t(first);
    }
}

BlockVmRegLiveInComputation::BlockVmRegLiveInComputation(RegisterSet& defined, std::bitset<256>& captured)
    : defRs(defined)
    , capturedRegs(captured)
{
}

void BlockVmRegLiveInComputation::use(int reg)
{
    size_t r = toRegister(reg);
    if (!defRs.regs.test(r))
        inRs.regs.set(r);
}

void BlockVmRegLiveInComputation::def(int reg)
{
    defRs.regs.set(toRegister(reg));
}

void BlockVmRegLiveInComputation::useRange(int start, int count)
{
    if (count == -1)
    {
        useVarargs(start);
        return;
    }

    for (int reg = start; reg < start + count; reg++)
        use(reg);
}

void BlockVmRegLiveInComputation::defRange(int start, int count)
{
    if (count == -1)
    {
        defVarargs(start);
        return;
    }

    for (int reg = start; reg < start + count; reg++)
        def(reg);
}

void BlockVmRegLiveInComputation::useVarargs(int start)
{
    requireVariadicSequence(inRs, defRs, uint8_t(toRegister(start)));

    // An open sequence is consumed by the first variadic use after it.
    defRs.hasVarargTail = false;
    defRs.varargTailStart = 0;
}

void BlockVmRegLiveInComputation::defVarargs(int start)
{
    defRs.hasVarargTail = true;
    defRs.varargTailStart = uint8_t(toRegister(start));
}

static IrOp operand(const IrInst& inst, size_t position)
{
    VORN_ASSERT(position < inst.ops.size());
    return inst.ops[position];
}

void BlockVmRegLiveInComputation::visit(IrFunction& function, const IrInst& inst)
{
    auto reg = [&inst](size_t position) { return int(operand(inst, position).index); };
    auto isReg = [&inst](size_t position) { return operand(inst, position).kind == IrOpKind::VmReg; };
    auto intAt = [&function, &inst](size_t position) { return function.constOp(operand(inst, position)).valueInt; };
    auto useIfReg = [&](size_t position)
    {
        if (isReg(position))
            use(reg(position));
    };

    // Operands a to g are positions 0 to 6; within a command the uses come before the definitions.
    switch (inst.cmd)
    {
    case IrCmd::LOAD_TAG:
    case IrCmd::LOAD_POINTER:
    case IrCmd::LOAD_DOUBLE:
    case IrCmd::LOAD_INT:
    case IrCmd::LOAD_INT64:
    case IrCmd::LOAD_FLOAT:
    case IrCmd::LOAD_TVALUE:
    case IrCmd::CMP_TAG:
    case IrCmd::JUMP_EQ_TAG:
        useIfReg(0);
        break;
    case IrCmd::STORE_TAG:
    case IrCmd::STORE_EXTRA:
    case IrCmd::STORE_POINTER:
    case IrCmd::STORE_DOUBLE:
    case IrCmd::STORE_INT:
    case IrCmd::STORE_INT64:
    case IrCmd::STORE_VECTOR:
    case IrCmd::STORE_TVALUE:
    case IrCmd::STORE_SPLIT_TVALUE:
        // A partial store still counts as a definition of the whole register.
        if (isReg(0))
            def(reg(0));
        break;
    case IrCmd::CMP_ANY:
        use(reg(0));
        use(reg(1));
        break;
    case IrCmd::JUMP_IF_TRUTHY:
    case IrCmd::JUMP_IF_FALSY:
    case IrCmd::GET_TYPEOF:
    case IrCmd::FINDUPVAL:
        use(reg(0));
        break;
    case IrCmd::ADJUST_STACK_TO_REG:
        defVarargs(reg(0));
        break;
    case IrCmd::FASTCALL:
        use(reg(2));
        defRange(reg(1), intAt(3));
        break;
    case IrCmd::INVOKE_FASTCALL:
        visitInvokeFastcallArgs(inst, intAt(5));
        defRange(reg(1), intAt(6));
        break;
    case IrCmd::DO_ARITH:
        useIfReg(1);
        useIfReg(2);
        def(reg(0));
        break;
    case IrCmd::DO_LEN:
        use(reg(1));
        def(reg(0));
        break;
    case IrCmd::GET_TABLE:
        use(reg(1));
        useIfReg(2);
        def(reg(0));
        break;
    case IrCmd::SET_TABLE:
        use(reg(0));
        use(reg(1));
        useIfReg(2);
        break;
    case IrCmd::GET_CACHED_IMPORT:
        def(reg(0));
        break;
    case IrCmd::CONCAT:
        useRange(reg(0), intAt(1));
        defRange(reg(0), intAt(1));
        break;
    case IrCmd::BARRIER_OBJ:
    case IrCmd::BARRIER_TABLE_FORWARD:
        useIfReg(1);
        break;
    case IrCmd::CAPTURE:
        useIfReg(0);
        if (intAt(1) == 1)
            capturedRegs.set(toRegister(reg(0)));
        break;
    case IrCmd::SETLIST:
        use(reg(1));
        useRange(reg(2), intAt(3));
        break;
    case IrCmd::CALL:
        use(reg(0));
        useRange(reg(0) + 1, intAt(1));
        defRange(reg(0), intAt(2));
        break;
    case IrCmd::RETURN:
    case IrCmd::MARK_USED:
        useRange(reg(0), intAt(1));
        break;
    case IrCmd::FORGLOOP:
        use(reg(0) + 1);
        use(reg(0) + 2);
        def(reg(0) + 2);
        defRange(reg(0) + 3, intAt(1));
        break;
    case IrCmd::FORGLOOP_FALLBACK:
        use(reg(0));
        use(reg(0) + 1);
        use(reg(0) + 2);
        def(reg(0) + 2);
        // The low byte is the variable count; the fallback never has an open one.
        defRange(reg(0) + 3, intAt(1) & 0xff);
        break;
    case IrCmd::FORGPREP_XNEXT_FALLBACK:
    case IrCmd::FALLBACK_SETGLOBAL:
        use(reg(1));
        break;
    case IrCmd::FALLBACK_GETGLOBAL:
    case IrCmd::FALLBACK_DUPCLOSURE:
        def(reg(1));
        break;
    case IrCmd::FALLBACK_GETTABLEKS:
        use(reg(2));
        def(reg(1));
        break;
    case IrCmd::FALLBACK_SETTABLEKS:
        use(reg(1));
        use(reg(2));
        break;
    case IrCmd::FALLBACK_NAMECALL:
        use(reg(2));
        def(reg(1));
        def(reg(1) + 1);
        break;
    case IrCmd::FALLBACK_GETVARARGS:
        defRange(reg(1), intAt(2));
        break;
    case IrCmd::FALLBACK_FORGPREP:
        useRange(reg(1), 3);
        defRange(reg(1), 3);
        break;
    default:
        break;
    }
}

void BlockVmRegLiveInComputation::visitInvokeFastcallArgs(const IrInst& inst, int argCount)
{
    IrOp first = operand(inst, 2);
    IrOp second = operand(inst, 3);
    IrOp third = operand(inst, 4);
    auto useIfReg = [this](IrOp op)
    {
        if (op.kind == IrOpKind::VmReg)
            use(int(op.index));
    };

    if (argCount == -1)
    {
        useVarargs(int(first.index));
    }
    else if (argCount == 1 || argCount == 2)
    {
        use(int(first.index));
        if (argCount == 2)
            useIfReg(second);
    }
    else if (argCount >= 3)
    {
        // Arguments past the third come from consecutive registers; then the third is not passed apart.
        if (third.kind == IrOpKind::Undef)
        {
            useRange(int(first.index), argCount);
        }
        else
        {
            use(int(first.index));
            useIfReg(second);
            useIfReg(third);
        }
    }
}

// Widens the block's entry set by what its successors read; true when its registers or its tail
// flag changed.
static bool updateBlockInOut(IrFunction& function, uint32_t blockIdx)
{
    CfgInfo& cfg = function.cfg;
    RegisterSet& in = cfg.in[blockIdx];
    RegisterSet& def = cfg.def[blockIdx];
    RegisterSet& out = cfg.out[blockIdx];
    bool isFallback = function.blocks[blockIdx].kind == IrBlockKind::Fallback;

    for (uint32_t succ : successors(cfg, blockIdx))
    {
        // The slow path's reads are its own: they do not keep the fast path's stores alive.
        if (function.blocks[succ].kind == IrBlockKind::Fallback && !isFallback)
            continue;

        const RegisterSet& succIn = cfg.in[succ];
        out.regs |= succIn.regs;
        if (succIn.hasVarargTail)
        {
            out.hasVarargTail = true;
            out.varargTailStart = succIn.varargTailStart;
        }
    }

    RegisterSet oldIn = in;

    in.regs |= out.regs & ~def.regs;
    if (out.hasVarargTail)
        requireVariadicSequence(in, def, out.varargTailStart);

    return in.regs != oldIn.regs || in.hasVarargTail != oldIn.hasVarargTail;
}

static bool isLiveBlock(const IrBlock& block)
{
    return block.kind != IrBlockKind::Dead && block.start != kNoIndex && block.finish != kNoIndex;
}

static void computeBlockRegSets(IrFunction& function, std::bitset<256>& capturedRegs)
{
    CfgInfo& cfg = function.cfg;

    for (uint32_t blockIdx = 0; blockIdx < function.blocks.size(); blockIdx++)
    {
        const IrBlock& block = function.blocks[blockIdx];
        if (!isLiveBlock(block))
            continue;

        BlockVmRegLiveInComputation visitor(cfg.def[blockIdx], capturedRegs);
        for (uint32_t i = block.start; i <= block.finish; i++)
            visitor.visit(function, function.instructions[i]);

        cfg.in[blockIdx] = visitor.inRs;
    }
}

static void propagateLiveRegSets(IrFunction& function)
{
    std::vector<uint32_t> worklist;
    std::vector<bool> queued(function.blocks.size(), false);

    for (uint32_t blockIdx = 0; blockIdx < function.blocks.size(); blockIdx++)
    {
        if (isLiveBlock(function.blocks[blockIdx]))
        {
            worklist.push_back(blockIdx);
            queued[blockIdx] = true;
        }
    }

    while (!worklist.empty())
    {
        uint32_t blockIdx = worklist.back();
        worklist.pop_back();
        queued[blockIdx] = false;

        if (!updateBlockInOut(function, blockIdx))
            continue;

        for (uint32_t pred : predecessors(function.cfg, blockIdx))
        {
            if (!queued[pred])
            {
                worklist.push_back(pred);
                queued[pred] = true;
            }
        }
    }
}

static void computeDefinedRegs(IrFunction& function)
{
    RegisterSet& defined = function.definedRegs;
    defined = RegisterSet{};

    for (uint32_t blockIdx = 0; blockIdx < function.blocks.size(); blockIdx++)
    {
        if (!isLiveBlock(function.blocks[blockIdx]))
            continue;

        const RegisterSet& def = function.cfg.def[blockIdx];
        defined.regs |= def.regs;

        if (def.hasVarargTail && (!defined.hasVarargTail || def.varargTailStart < defined.varargTailStart))
        {
            defined.hasVarargTail = true;
            defined.varargTailStart = def.varargTailStart;
        }
    }
}

void computeCfgLiveInOutRegSets(IrFunction& function)
{
    CfgInfo& cfg = function.cfg;
    size_t blockCount = function.blocks.size();

    cfg.def.assign(blockCount, RegisterSet{});
    cfg.out.assign(blockCount, RegisterSet{});
    cfg.in.resize(blockCount);

    std::bitset<256> capturedRegs;
    computeBlockRegSets(function, capturedRegs);
    cfg.captured.regs = capturedRegs;

    propagateLiveRegSets(function);
    computeDefinedRegs(function);
}

} // namespace CodeGen
} // namespace Vorn
