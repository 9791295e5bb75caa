/*
 * Appends IR instructions, blocks and shared constants to one function and hands each back as an
 * IrOp, a kind paired with an index. Instructions go to the end of a single list, and a block is
 * the stretch from beginBlock to the terminator that inst records as its finish, so blocks are
 * filled one at a time and beginBlock comes before a block's contents. The fast call helpers split
 * the stream into a main path and a fallback path that meet again at a resume block.
 */
#include "Vorn/IrBuilder.h"

#include "Vorn/IrUtils.h"

#include <string.h>

namespace Vorn
{
namespace CodeGen
{

namespace
{

// Marks a free slot in constantMap, so no real constant may use it. constTag widens a uint8_t, so
// its keys stop at 255, and the other constants differ in kind.
constexpr IrBuilder::ConstantKey kEmptyConstantKey{IrConstKind::Tag, ~0ull};

uint64_t doubleBits(double value)
{
    uint64_t bits;
    // Copying the bits keeps 0.0 and -0.0 apart as constants and lets a NaN match its own bit
    // pattern, which comparing doubles would not.
    memcpy(&bits, &value, sizeof(bits));
    return bits;
}

} // namespace

size_t IrBuilder::ConstantKeyHash::operator()(const ConstantKey& key) const
{
    const uint32_t m = 0x5bd1e995;
    uint32_t hi = uint32_t(key.value >> 32);
    uint32_t lo = uint32_t(key.value);

    // Kind and high half start one lane and the low half the other; folding the lanes into each
    // other lets all three affect the returned one.
    uint32_t a = (uint32_t(key.kind) * m) ^ hi;
    uint32_t b = (lo ^ (a >> 18)) * m;
    a = (a ^ (b >> 22)) * m;
    b = (b ^ (a >> 17)) * m;
    a = (a ^ (b >> 19)) * m;
    return a;
}

IrBuilder::IrBuilder(const HostIrHooks& hostHooks)
    : hooks(hostHooks)
    , constantMap(kEmptyConstantKey)
{
}

bool IrBuilder::isInternalBlock(IrOp block)
{
    return function.blockOp(block).kind == IrBlockKind::Internal;
}

void IrBuilder::beginBlock(IrOp block)
{
    IrBlock& target = function.blockOp(block);
    activeBlock = block.index;

    target.start = uint32_t(function.instructions.size());
    target.sortKey = target.start;

    inTerminatedBlock = false;
}

// Appends copies of the listed blocks to the block being filled, in the given order. An operand
// naming an instruction already copied in this call is redirected to the copy; other operands keep
// naming the original, so a block that uses values of another listed block must come after it.
void IrBuilder::clone(const std::vector<uint32_t>& sourceBlocks, bool removeCurrentTerminator)
{
    DenseHashMap<uint32_t, uint32_t> copies{kNoIndex};

    for (uint32_t sourceIdx : sourceBlocks)
    {
        // Copied code has to follow on directly, so the terminator in its way is killed first. The
        // test is inside the loop because a copied block can bring a terminator of its own, which
        // the next one must displace.
        if (removeCurrentTerminator && inTerminatedBlock)
        {
            IrBlock& active = function.blocks[activeBlock];
            kill(function, function.instructions[active.finish]);
            inTerminatedBlock = false;
        }

        // Copied by value: appending below may move the blocks and instructions.
        IrBlock source = function.blocks[sourceIdx];

        // The flag belongs to the source block and does not travel with its instructions, so the
        // check is emitted explicitly.
        if (source.flags & kBlockFlagImplicitSafeEnvCheck)
            inst(IrCmd::CHECK_SAFE_ENV, vmExit(source.startPc));

        for (uint32_t index = source.start; index <= source.finish; index++)
        {
            VORN_ASSERT(index < function.instructions.size());
            IrInst copy = function.instructions[index];

            if (isPseudoCmd(copy.cmd))
                continue;

            for (IrOp& op : copy.ops)
            {
                if (op.kind == IrOpKind::Inst)
                {
                    if (const uint32_t* copied = copies.find(op.index))
                        op.index = *copied;
                }
                // inst leaves use counts alone, so they are raised here, after redirection, to
                // credit the instruction really used.
                addUse(function, op);
            }

            // Before the append, the list size is the index inst is about to give the copy.
            copies[index] = uint32_t(function.instructions.size());
            inst(copy.cmd, copy.ops);
        }
    }
}

IrOp IrBuilder::undef()
{
    return IrOp(IrOpKind::Undef, 0);
}

IrOp IrBuilder::constInt(int value)
{
    IrConst constant{IrConstKind::Int, {}};
    constant.valueInt = value;
    // Sign extension keys -1 as 64 set bits; the kind keeps it apart from an Int64 with the same
    // bits.
    return constAny(constant, uint64_t(int64_t(value)));
}

IrOp IrBuilder::constUint(unsigned value)
{
    IrConst constant{IrConstKind::Uint, {}};
    constant.valueUint = value;
    return constAny(constant, uint64_t(value));
}

IrOp IrBuilder::constInt64(long long value)
{
    IrConst constant{IrConstKind::Int64, {}};
    constant.valueInt64 = value;
    return constAny(constant, uint64_t(value));
}

IrOp IrBuilder::constDouble(double value)
{
    IrConst constant{IrConstKind::Double, {}};
    constant.valueDouble = value;
    return constAny(constant, doubleBits(value));
}

IrOp IrBuilder::constTag(uint8_t value)
{
    IrConst constant{IrConstKind::Tag, {}};
    constant.valueTag = value;
    return constAny(constant, uint64_t(value));
}

IrOp IrBuilder::constImport(unsigned value)
{
    IrConst constant{IrConstKind::Import, {}};
    constant.valueUint = value;
    return constAny(constant, uint64_t(value));
}

// Only kind and key are compared, so key must be derived from the value in constant. constInt(5)
// called twice gives one entry, while constInt(5) and constUint(5) give two.
IrOp IrBuilder::constAny(IrConst constant, uint64_t key)
{
    ConstantKey ck{constant.kind, key};

    if (!constantMap.empty() && !(ck == kEmptyConstantKey))
    {
        if (const uint32_t* known = constantMap.find(ck))
            return IrOp(IrOpKind::Constant, *known);
    }

    uint32_t index = uint32_t(function.constants.size());
    function.constants.push_back(constant);
    constantMap[ck] = index;
    return IrOp(IrOpKind::Constant, index);
}

IrOp IrBuilder::cond(IrCondition cond)
{
    return IrOp(IrOpKind::Condition, uint32_t(cond));
}

IrOp IrBuilder::vmReg(uint8_t index)
{
    return IrOp(IrOpKind::VmReg, index);
}

IrOp IrBuilder::vmConst(uint32_t index)
{
    return IrOp(IrOpKind::VmConst, index);
}

IrOp IrBuilder::vmUpvalue(uint8_t index)
{
    return IrOp(IrOpKind::VmUpvalue, index);
}

IrOp IrBuilder::vmExit(uint32_t pc)
{
    return IrOp(IrOpKind::VmExit, pc);
}

IrOp IrBuilder::inst(IrCmd cmd)
{
    return inst(cmd, SmallVector<IrOp, 6>());
}

IrOp IrBuilder::inst(IrCmd cmd, IrOp a)
{
    return inst(cmd, {a});
}

IrOp IrBuilder::inst(IrCmd cmd, IrOp a, IrOp b)
{
    return inst(cmd, {a, b});
}

IrOp IrBuilder::inst(IrCmd cmd, IrOp a, IrOp b, IrOp c)
{
    return inst(cmd, {a, b, c});
}

IrOp IrBuilder::inst(IrCmd cmd, IrOp a, IrOp b, IrOp c, IrOp d)
{
    return inst(cmd, {a, b, c, d});
}

IrOp IrBuilder::inst(IrCmd cmd, IrOp a, IrOp b, IrOp c, IrOp d, IrOp e)
{
    return inst(cmd, {a, b, c, d, e});
}

IrOp IrBuilder::inst(IrCmd cmd, IrOp a, IrOp b, IrOp c, IrOp d, IrOp e, IrOp f)
{
    return inst(cmd, {a, b, c, d, e, f});
}

IrOp IrBuilder::inst(IrCmd cmd, IrOp a, IrOp b, IrOp c, IrOp d, IrOp e, IrOp f, IrOp g)
{
    return inst(cmd, {a, b, c, d, e, f, g});
}

IrOp IrBuilder::inst(IrCmd cmd, std::initializer_list<IrOp> ops)
{
    return inst(cmd, SmallVector<IrOp, 6>(ops));
}

// Without an active block the instruction is still appended, but no block is updated. ops must not
// refer to a list inside function.instructions, because growing that vector can move it; clone
// passes a local copy.
IrOp IrBuilder::inst(IrCmd cmd, const SmallVector<IrOp, 6>& ops)
{
    uint32_t index = uint32_t(function.instructions.size());
    // made in place: a temporary would copy the operands twice
    IrInst& added = function.instructions.emplace_back();
    added.cmd = cmd;
    added.ops = ops;

    if (activeBlock != kNoIndex)
    {
        IrBlock& active = function.blocks[activeBlock];

        if (isBlockTerminator(cmd))
        {
            // A further terminator overwrites finish, so the block reaches to the latest one.
            active.finish = index;
            inTerminatedBlock = true;
        }

        if (mayCallVm(cmd))
            active.flags |= kBlockFlagMayCallVm;
    }

    return IrOp(IrOpKind::Inst, index);
}

IrOp IrBuilder::block(IrBlockKind kind)
{
    // Helper blocks requested while a fast call fallback is being filled belong to the fallback
    // path too.
    if (kind == IrBlockKind::Internal && activeFastcallFallback)
        kind = IrBlockKind::Fallback;

    function.blocks.emplace_back(kind);
    return IrOp(IrOpKind::Block, uint32_t(function.blocks.size() - 1));
}

IrOp IrBuilder::blockAtInst(uint32_t pc)
{
    VORN_ASSERT(pc < blockForPc.size());

    if (uint32_t mapped = blockForPc[pc]; mapped != kNoAssociatedBlockIndex)
        return IrOp(IrOpKind::Block, mapped);

    // The new block is not entered in blockForPc, so asking twice for an unmapped pc gives two
    // blocks.
    IrOp made = block(IrBlockKind::Internal);
    function.blockOp(made).startPc = pc;
    return made;
}

IrOp IrBuilder::fallbackBlock(uint32_t pc)
{
    IrOp made = block(IrBlockKind::Fallback);
    function.blockOp(made).startPc = pc;
    return made;
}

IrOp IrBuilder::loadAndCheckTag(IrOp location, uint8_t tag, IrOp target)
{
    IrOp loaded = inst(IrCmd::LOAD_TAG, location);
    return inst(IrCmd::CHECK_TAG, loaded, constTag(tag), target);
}

IrOp IrBuilder::checkSafeEnv(int pc)
{
    IrBlock& active = function.blocks[activeBlock];

    // The check also counts for the block's start if the block has a pc and holds nothing yet that
    // may call the VM. The explicit check below is emitted either way.
    if (active.startPc != kNoIndex && !(active.flags & kBlockFlagMayCallVm))
        active.flags |= kBlockFlagImplicitSafeEnvCheck;

    return inst(IrCmd::CHECK_SAFE_ENV, vmExit(pc));
}

void IrBuilder::handleFastcallFallback(IrOp fallbackOrUndef, const uint32_t* pc, int i)
{
    // With i = 10 and C = 3 the code resumes at 15.
    int resumePc = i + INSN_C(*pc) + 2;

    if (fallbackOrUndef.kind == IrOpKind::Undef)
    {
        nextPcOverride = resumePc;
        return;
    }

    // Looked up before activeFastcallFallback is set; afterwards, block would turn a newly made
    // resume block into a Fallback one.
    IrOp next = blockAtInst(resumePc);
    inst(IrCmd::JUMP, next);
    beginBlock(fallbackOrUndef);

    activeFastcallFallback = true;
    fastcallFallbackReturn = next;
}

FallbackStreamScope::FallbackStreamScope(IrBuilder& builder, IrOp fallback, IrOp nextBlock)
    : build(builder)
    , next(nextBlock)
{
    VORN_ASSERT(fallback.kind == IrOpKind::Block);
    VORN_ASSERT(build.function.blockOp(fallback).kind == IrBlockKind::Fallback);
    VORN_ASSERT(next.kind == IrOpKind::Block);

    // Ends the main path. What is emitted during the scope's lifetime fills the fallback and must
    // end with its own terminator, as the destructor only switches to next.
    build.inst(IrCmd::JUMP, next);
    build.beginBlock(fallback);
}

FallbackStreamScope::~FallbackStreamScope()
{
    build.beginBlock(next);
}

} // namespace CodeGen
} // namespace Vorn
