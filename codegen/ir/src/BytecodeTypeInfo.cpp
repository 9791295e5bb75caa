/*
 * Supplies the tables that bytecode type analysis works on: declared types read from the proto's
 * type blob, the split of the code into blocks, and a per-register index of typed ranges. Loading
 * comes first, and a blob that does not parse is replaced by unknown types. The ranges must be
 * indexed by prepareRegTypeInfoLookups before findRegTypeRange or getRegTag is used, and indexed
 * again if ranges are added.
 */
#include "Vorn/BytecodeAnalysis.h"

#include "Vorn/BytecodeReader.h"
#include "Vorn/IrUtils.h"

#include "lobject.h"

#include <algorithm>
#include <limits>
#include <string_view>

namespace Vorn
{
namespace CodeGen
{

// Reads a blob into info; false, with info partly filled, when the blob is short or its counts
// and positions do not fit. The blob is then worth nothing: one bad count shifts every later field.
static bool readTypeInfoBlob(BytecodeTypeInfo& info, const Proto& proto)
{
    BlobCursor in(std::string_view(reinterpret_cast<const char*>(proto.typeinfo), size_t(proto.sizetypeinfo)));

    uint32_t typeSize = in.varint32();
    uint32_t upvalCount = in.varint32();
    uint32_t localCount = in.count(4); // a range takes at least four bytes

    if (typeSize != 0)
    {
        std::string_view functionType = in.bytes(typeSize);
        // The function type is two leading bytes followed by one byte per parameter. With three
        // parameters it needs at least five bytes, and bytes 2 to 4 are taken. The test must come
        // before the iterators are moved.
        if (in.failed() || typeSize < 2u + proto.numparams)
            return false;
        info.argTypes.assign(functionType.begin() + 2, functionType.begin() + 2 + proto.numparams);
    }

    if (upvalCount != 0)
    {
        std::string_view upvals = in.bytes(upvalCount);
        info.upvalTypes.assign(upvals.begin(), upvals.end());
    }

    info.regTypes.resize(localCount);
    for (BytecodeRegTypeInfo& range : info.regTypes)
    {
        range.type = in.byte();
        range.reg = in.byte();
        uint32_t startpc = in.varint32();
        uint32_t length = in.varint32();
        // Added in 64 bits because a 32-bit sum could wrap: 0xffffffff + 2 would come out as 1 and
        // pass. endpc is exclusive, so start 10 with length 5 covers pc 10 to 14.
        if (uint64_t(startpc) + length > uint64_t(std::numeric_limits<int32_t>::max()))
            return false;
        range.startpc = int32_t(startpc);
        range.endpc = int32_t(startpc + length);
    }

    return !in.failed();
}

void loadBytecodeTypeInfo(IrFunction& function)
{
    Proto* proto = function.proto;
    if (!proto)
        return;

    BytecodeTypeInfo& typeInfo = function.typeInfo;

    if (proto->typeinfo)
    {
        // Parsed into a copy, so a blob that fails halfway leaves typeInfo as it was for the
        // fallback below.
        BytecodeTypeInfo loaded = typeInfo;
        if (readTypeInfoBlob(loaded, *proto))
        {
            typeInfo = std::move(loaded);
            // A snapshot of the declared types, taken before inference refines typeInfo; entry
            // guards are generated from it.
            function.loadedTypeInfo = typeInfo;
            return;
        }
    }

    // No blob, or one that cannot be trusted: every parameter and upvalue is of unknown type.
    typeInfo.argTypes.resize(proto->numparams, VBT_ANY);
    typeInfo.upvalTypes.resize(proto->nups, VBT_ANY);
}

// Blocks start at the entry, at jump targets and after jumps. With one-word instructions and a
// jump at 1 to 4, they are 0 to 1, 2 to 3, and from 4 on. jumpTargets needs one entry per code
// word.
void buildBytecodeBlocks(IrFunction& function, const std::vector<uint8_t>& jumpTargets)
{
    const Proto* proto = function.proto;
    std::vector<BytecodeBlock>& blocks = function.bcBlocks;

    blocks.push_back({0, -1});
    // The start of the previous instruction; i - 1 might be an auxiliary word.
    int prev = 0;

    for (int i = 0; i < proto->sizecode;)
    {
        uint32_t insn = proto->code[i];
        VornOpcode op = VornOpcode(INSN_OP(insn));
        int next = i + getOpLength(op);

        if (i != 0 && jumpTargets[i])
        {
            blocks.back().finishpc = prev;
            blocks.push_back({i, -1});
        }

        if (getJumpTarget(insn, i) >= 0 && !isFastCall(op))
        {
            blocks.back().finishpc = i;
            // a jump at the very end has no instruction after it to open a block for
            if (next < proto->sizecode && !jumpTargets[next])
                blocks.push_back({next, -1});
        }
        else if (op == VOP_RETURN)
        {
            // No block is opened here, as code after a return can only be reached by a jump, whose
            // target opens one.
            blocks.back().finishpc = i;
        }

        prev = i;
        i = next;
    }
}

void prepareRegTypeInfoLookups(BytecodeTypeInfo& info)
{
    std::sort(info.regTypes.begin(), info.regTypes.end(),
        [](const BytecodeRegTypeInfo& a, const BytecodeRegTypeInfo& b) { return a.reg != b.reg ? a.reg < b.reg : a.endpc < b.endpc; });

    // The ranges of register r lie between starts[r] and starts[r + 1], so register 255 needs a
    // 257th entry. For ranges on registers 2, 2 and 5, starts[3] is 2 and starts[6] is 3. The fill
    // below carries 2 into entries 4 and 5, which makes register 4 empty.
    info.regTypeStarts.assign(257, 0);

    for (size_t k = 0; k < info.regTypes.size(); ++k)
        info.regTypeStarts[info.regTypes[k].reg + 1] = uint32_t(k + 1);

    for (size_t r = 1; r < info.regTypeStarts.size(); ++r)
        if (info.regTypeStarts[r] == 0)
            info.regTypeStarts[r] = info.regTypeStarts[r - 1];
}

BytecodeRegTypeInfo* findRegTypeRange(BytecodeTypeInfo& info, uint8_t reg, int pc)
{
    uint32_t lo = info.regTypeStarts[reg];
    uint32_t hi = info.regTypeStarts[reg + 1];

    // The sort puts the largest endpc last within a register, so one comparison rules out a pc
    // beyond all its ranges.
    if (lo == hi || pc >= info.regTypes[hi - 1].endpc)
        return nullptr;

    for (uint32_t k = lo; k < hi; ++k)
    {
        BytecodeRegTypeInfo& range = info.regTypes[k];
        if (range.startpc <= pc && pc < range.endpc)
            return &range;
    }

    return nullptr;
}

// A range of unknown type does not hide what the walk has tracked. A known one replaces the tag,
// so code that reads regTags directly sees it from then on.
uint8_t getRegTag(std::array<uint8_t, 256>& regTags, BytecodeTypeInfo& info, uint8_t reg, int pc)
{
    BytecodeRegTypeInfo* range = findRegTypeRange(info, reg, pc);

    if (!range || range->type == VBT_ANY)
        return regTags[reg];

    regTags[reg] = range->type;
    return range->type;
}

} // namespace CodeGen
} // namespace Vorn
