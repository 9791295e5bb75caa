#include "Vorn/IrUtils.h"

#include "Vorn/BytecodeOps.h"

#include "lua.h"
#include "ltm.h"

#include <algorithm>
#include <numeric>
#include <tuple>
#include <type_traits>

namespace Vorn
{
namespace CodeGen
{

namespace
{

constexpr uint16_t kMaxUseCount = 0xffff;

// A count that would pass its maximum stays saturated and marks the function, so it can never
// wrap to a small count that lets a live value or block die.
void countUse(IrFunction& function, uint16_t& useCount)
{
    if (useCount == kMaxUseCount)
        function.useCountOverflow = true;
    else
        useCount++;
}

// Whether that was the last use. A saturated count of an overflowed function stands for an
// unknown number of uses and never drops.
bool dropUse(IrFunction& function, uint16_t& useCount)
{
    if (useCount == kMaxUseCount && function.useCountOverflow)
        return false;

    VORN_ASSERT(useCount > 0);
    return --useCount == 0;
}

// Kills what loses its last use. Instructions and blocks whose count reached zero wait in a work
// list until the kill at hand is done, so a long chain of dying values never deepens the stack;
// what ends up killed is the same in any order.
class Reaper
{
public:
    explicit Reaper(IrFunction& irFunction)
        : function(irFunction)
    {
    }

    void removeUse(IrOp op)
    {
        if (op.kind == IrOpKind::Inst)
        {
            if (dropUse(function, function.instOp(op).useCount))
                dying.push_back(op);
        }
        else if (op.kind == IrOpKind::Block)
        {
            if (dropUse(function, function.blockOp(op).useCount) && op.index != 0)
                dying.push_back(op);
        }
    }

    void removeUses(const SmallVector<IrOp, 6>& ops)
    {
        for (IrOp op : ops)
            removeUse(op);
    }

    void killInst(IrInst& inst)
    {
        inst.cmd = IrCmd::NOP;
        removeUses(inst.ops);
        inst.ops.clear();
    }

    // From the end down, so a chain of values that only feed each other dies in one pass.
    void killUnreferenced(uint32_t first, uint32_t last)
    {
        if (last < first)
            return;

        for (uint32_t i = last;; --i)
        {
            IrInst& inst = function.instructions[i];
            if (inst.cmd != IrCmd::NOP && inst.useCount == 0)
                killInst(inst);

            if (i == first)
                break;
        }
    }

    void killBlock(IrBlock& block)
    {
        block.kind = IrBlockKind::Dead;
        // A block still being built has no finish, and no range to scan yet.
        if (block.start != kNoIndex && block.finish != kNoIndex && block.finish >= block.start)
            killUnreferenced(block.start, block.finish);
        block.start = kNoIndex;
        block.finish = kNoIndex;
    }

    void killDying()
    {
        while (!dying.empty())
        {
            IrOp op = dying.back();
            dying.pop_back();

            if (op.kind == IrOpKind::Block)
                killBlock(function.blockOp(op));
            else if (IrInst& inst = function.instOp(op); inst.cmd != IrCmd::NOP)
                killInst(inst);
        }
    }

private:
    IrFunction& function;
    SmallVector<IrOp, 16> dying;
};

void removeUses(IrFunction& function, const SmallVector<IrOp, 6>& ops)
{
    Reaper reaper(function);
    reaper.removeUses(ops);
    reaper.killDying();
}

} // namespace

void addUse(IrFunction& function, IrOp op)
{
    if (op.kind == IrOpKind::Inst)
        countUse(function, function.instOp(op).useCount);
    else if (op.kind == IrOpKind::Block)
        countUse(function, function.blockOp(op).useCount);
}

void removeUse(IrFunction& function, IrOp op)
{
    Reaper reaper(function);
    reaper.removeUse(op);
    reaper.killDying();
}

void kill(IrFunction& function, IrInst& inst)
{
    Reaper reaper(function);
    reaper.killInst(inst);
    reaper.killDying();
}

void kill(IrFunction& function, uint32_t first, uint32_t last)
{
    Reaper reaper(function);
    reaper.killUnreferenced(first, last);
    reaper.killDying();
}

void kill(IrFunction& function, IrBlock& block)
{
    Reaper reaper(function);
    reaper.killBlock(block);
    reaper.killDying();
}

void replace(IrFunction& function, IrOp& op, IrOp replacement)
{
    IrOp old = op;
    addUse(function, replacement);
    // Stored before the old use goes: should that release kill the instruction holding op, the
    // kill must release the replacement, not the old operand a second time.
    op = replacement;
    removeUse(function, old);
}

void replace(IrFunction& function, IrBlock& block, uint32_t index, IrInst replacement)
{
    for (IrOp op : replacement.ops)
        addUse(function, op);

    IrInst& inst = function.instructions[index];

    if (!isBlockTerminator(inst.cmd) && isBlockTerminator(replacement.cmd))
    {
        VORN_ASSERT(block.finish != kNoIndex);
        kill(function, index + 1, block.finish);

        // The block's last use was behind the new terminator: nothing is left to put it in.
        if (block.kind == IrBlockKind::Dead)
        {
            removeUses(function, replacement.ops);
            return;
        }

        block.finish = index;
    }

    SmallVector<IrOp, 6> oldOps = std::move(inst.ops);
    // Users of the old instruction name this index, so they are users of the new one.
    replacement.useCount = inst.useCount;
    inst = std::move(replacement);
    removeUses(function, oldOps);
}

void substitute(IrFunction& function, IrInst& inst, IrOp replacement)
{
    addUse(function, replacement);

    SmallVector<IrOp, 6> oldOps = std::move(inst.ops);
    inst.cmd = IrCmd::SUBSTITUTE;
    inst.ops.clear();
    inst.ops.push_back(replacement);

    removeUses(function, oldOps);
}

void applySubstitutions(IrFunction& function, IrOp& op)
{
    if (op.kind != IrOpKind::Inst)
        return;

    const IrInst& source = function.instOp(op);
    if (source.cmd != IrCmd::SUBSTITUTE)
        return;

    // The operand moves its use from the SUBSTITUTE, which dies with its last user.
    replace(function, op, source.ops.empty() ? IrOp() : source.ops[0]);
}

void applySubstitutions(IrFunction& function, IrInst& inst)
{
    for (size_t i = 0; i < inst.ops.size(); ++i)
        applySubstitutions(function, inst.ops[i]);
}

void killUnusedBlocks(IrFunction& function)
{
    for (size_t i = 1; i < function.blocks.size(); ++i)
    {
        IrBlock& block = function.blocks[i];
        if (block.kind != IrBlockKind::Dead && block.useCount == 0)
            kill(function, block);
    }
}

namespace
{

// Outlined code goes last: fallback blocks after the main line, VM exit syncs after those.
int getLayoutGroup(IrBlockKind kind)
{
    switch (kind)
    {
    case IrBlockKind::Exit:
        return 2;
    case IrBlockKind::Fallback:
        return 1;
    default:
        return 0;
    }
}

} // namespace

std::vector<uint32_t> getSortedBlockOrder(IrFunction& function)
{
    std::vector<uint32_t> order(function.blocks.size());
    std::iota(order.begin(), order.end(), 0u);

    // The block index as the last key gives one order whatever the sort algorithm, so listings
    // are the same with every standard library.
    auto layoutKey = [&function](uint32_t index) {
        const IrBlock& block = function.blocks[index];
        return std::make_tuple(getLayoutGroup(block.kind), block.sortKey, block.chainPos, index);
    };

    std::sort(order.begin(), order.end(), [&layoutKey](uint32_t a, uint32_t b) { return layoutKey(a) < layoutKey(b); });
    return order;
}

IrBlock& getNextBlock(IrFunction& function, const std::vector<uint32_t>& sortedBlocks, IrBlock& block, size_t i)
{
    for (size_t j = i + 1; j < sortedBlocks.size(); ++j)
    {
        IrBlock& next = function.blocks[sortedBlocks[j]];
        if (next.kind != IrBlockKind::Dead)
            return next;
    }
    return block;
}

IrBlock* tryGetNextBlockInChain(IrFunction& function, IrBlock& block)
{
    if (block.finish == kNoIndex)
        return nullptr;

    const IrInst& last = function.instructions[block.finish];
    if (last.cmd != IrCmd::JUMP || last.ops.empty() || last.ops[0].kind != IrOpKind::Block)
        return nullptr;

    IrBlock& target = function.blockOp(last.ops[0]);
    if (target.sortKey == block.sortKey && target.chainPos == block.chainPos + 1)
        return &target;
    return nullptr;
}

bool isEntryBlock(const IrBlock& block)
{
    return block.useCount == 0 && block.kind != IrBlockKind::Dead;
}

bool isJumpD(VornOpcode op)
{
    return getOpInfo(op).jump == OpJump::OffsetD;
}

bool isSkipC(VornOpcode op)
{
    return getOpInfo(op).jump == OpJump::SkipC;
}

bool isFastCall(VornOpcode op)
{
    return getOpInfo(op).jump == OpJump::PastFallback;
}

IrValueKind getConstValueKind(const IrConst& constant)
{
    switch (constant.kind)
    {
    case IrConstKind::Int:
    case IrConstKind::Uint:
        return IrValueKind::Int;
    case IrConstKind::Int64:
        return IrValueKind::Int64;
    case IrConstKind::Double:
        return IrValueKind::Double;
    case IrConstKind::Tag:
        return IrValueKind::Tag;
    case IrConstKind::Import:
        return IrValueKind::Unknown;
    }
    VORN_ASSERT(!"unknown constant kind");
    return IrValueKind::Unknown;
}

IrCondition getNegatedCondition(IrCondition cond)
{
    switch (cond)
    {
    case IrCondition::ULt:
        return IrCondition::UGe;
    case IrCondition::ULe:
        return IrCondition::UGt;
    case IrCondition::UGt:
        return IrCondition::ULe;
    case IrCondition::UGe:
        return IrCondition::ULt;
    default:
        // Eq and NotEq, Lt and NotLt ... differ only in the lowest bit.
        return cond < IrCondition::ULt ? IrCondition(uint8_t(cond) ^ 1) : IrCondition::Count;
    }
}

namespace
{

// Each not_ form is written as the negation, so a NaN makes it true.
template<typename T>
bool compareSigned(T a, T b, IrCondition cond)
{
    switch (cond)
    {
    case IrCondition::Eq:
        return a == b;
    case IrCondition::NotEq:
        return !(a == b);
    case IrCondition::Lt:
        return a < b;
    case IrCondition::NotLt:
        return !(a < b);
    case IrCondition::Le:
        return a <= b;
    case IrCondition::NotLe:
        return !(a <= b);
    case IrCondition::Gt:
        return a > b;
    case IrCondition::NotGt:
        return !(a > b);
    case IrCondition::Ge:
        return a >= b;
    case IrCondition::NotGe:
        return !(a >= b);
    default:
        return false;
    }
}

template<typename T>
bool compareIntegers(T a, T b, IrCondition cond)
{
    using Unsigned = std::make_unsigned_t<T>;

    switch (cond)
    {
    case IrCondition::ULt:
        return Unsigned(a) < Unsigned(b);
    case IrCondition::ULe:
        return Unsigned(a) <= Unsigned(b);
    case IrCondition::UGt:
        return Unsigned(a) > Unsigned(b);
    case IrCondition::UGe:
        return Unsigned(a) >= Unsigned(b);
    default:
        return compareSigned(a, b, cond);
    }
}

} // namespace

bool compare(int a, int b, IrCondition cond)
{
    return compareIntegers(a, b, cond);
}

bool compare(long long a, long long b, IrCondition cond)
{
    return compareIntegers(a, b, cond);
}

bool compare(double a, double b, IrCondition cond)
{
    return compareSigned(a, b, cond);
}

bool isGCO(uint8_t tag)
{
    return tag >= LUA_TSTRING;
}

bool isUserdataBytecodeType(uint8_t type)
{
    return type == VBT_USERDATA || isCustomUserdataBytecodeType(type);
}

bool isCustomUserdataBytecodeType(uint8_t type)
{
    // 64 to 95 without the optional bit
    return (type & 0xe0) == VBT_TAGGED_USERDATA_BASE;
}

bool isExpectedOrUnknownBytecodeType(uint8_t type, VornBytecodeType expected)
{
    return type == VBT_ANY || type == expected;
}

std::optional<uint8_t> tryGetVornTagForBcType(uint8_t bcType, bool ignoreOptional)
{
    if (ignoreOptional)
        bcType &= ~VBT_OPTIONAL_BIT;

    if (isCustomUserdataBytecodeType(bcType))
        return LUA_TUSERDATA;

    switch (bcType)
    {
    case VBT_NIL:
        return LUA_TNIL;
    case VBT_BOOLEAN:
        return LUA_TBOOLEAN;
    case VBT_NUMBER:
        return LUA_TNUMBER;
    case VBT_STRING:
        return LUA_TSTRING;
    case VBT_TABLE:
        return LUA_TTABLE;
    case VBT_FUNCTION:
        return LUA_TFUNCTION;
    case VBT_THREAD:
        return LUA_TTHREAD;
    case VBT_USERDATA:
        return LUA_TUSERDATA;
    case VBT_VECTOR:
        return LUA_TVECTOR;
    case VBT_BUFFER:
        return LUA_TBUFFER;
    case VBT_INTEGER:
        return LUA_TINTEGER;
    default:
        return std::nullopt;
    }
}

std::optional<uint8_t> tryGetOperandTag(IrFunction& function, IrOp op)
{
    if (op.kind != IrOpKind::Inst)
        return std::nullopt;

    const IrInst& inst = function.instOp(op);

    if (inst.cmd == IrCmd::LOAD_TVALUE && inst.ops.size() >= 3 && inst.ops[2].kind != IrOpKind::None)
    {
        const IrConst& tag = function.constOp(inst.ops[2]);
        VORN_ASSERT(tag.kind == IrConstKind::Tag);
        return tag.valueTag;
    }

    if (inst.cmd == IrCmd::TAG_VECTOR)
        return LUA_TVECTOR;

    return std::nullopt;
}

HostMetamethod tmToHostMetamethod(int event)
{
    switch (event)
    {
    case TM_LEN:
        return HostMetamethod::Len;
    case TM_EQ:
        return HostMetamethod::Eq;
    case TM_ADD:
        return HostMetamethod::Add;
    case TM_SUB:
        return HostMetamethod::Sub;
    case TM_MUL:
        return HostMetamethod::Mul;
    case TM_DIV:
        return HostMetamethod::Div;
    case TM_IDIV:
        return HostMetamethod::Idiv;
    case TM_MOD:
        return HostMetamethod::Mod;
    case TM_POW:
        return HostMetamethod::Pow;
    case TM_UNM:
        return HostMetamethod::Unm;
    case TM_LT:
        return HostMetamethod::Lt;
    case TM_LE:
        return HostMetamethod::Le;
    case TM_CONCAT:
        return HostMetamethod::Concat;
    default:
        return HostMetamethod::Add;
    }
}

} // namespace CodeGen
} // namespace Vorn
