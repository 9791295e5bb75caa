/*
 * Counts the opcodes of the functions in a loaded chunk, one summary per function. The function
 * tree is first flattened into a table indexed by bytecode id, and the entries that were filled
 * are then summarized in that order. The gathering step takes flags and also decides which
 * functions are left out.
 */
#include "Vorn/BytecodeSummary.h"

#include "Vorn/CodeGenShared.h"

#include "lapi.h"

#include "lobject.h"
#include "lstate.h"

#include <utility>

namespace Vorn
{
namespace CodeGen
{

// Has one row of counters per nesting level, from 0 up to and including the limit, hence the added
// one.
FunctionBytecodeSummary::FunctionBytecodeSummary(std::string sourceName, std::string functionName, int lineDefined, unsigned nestingLimit)
    : source(std::move(sourceName))
    , name(std::move(functionName))
    , line(lineDefined)
    , maxNestingLevel(nestingLimit)
    , opcodeCounts(size_t(nestingLimit) + 1, std::vector<unsigned>(VOP__COUNT, 0))
{
}

// A chunk name that starts with "@" or "=" names its source after that character; any other
// chunk was loaded from a string.
static std::string getSummarySource(const TString* chunkname)
{
    if (chunkname && chunkname->len > 0 && (chunkname->data[0] == '@' || chunkname->data[0] == '='))
        return std::string(chunkname->data + 1, chunkname->len - 1);
    return "[string]";
}

FunctionBytecodeSummary FunctionBytecodeSummary::fromProto(Proto* proto, unsigned maxNestingLevel)
{
    std::string name = proto->debugname ? std::string(getstr(proto->debugname), proto->debugname->len) : std::string();

    FunctionBytecodeSummary summary(getSummarySource(proto->source), std::move(name), proto->linedefined, maxNestingLevel);

    // Advances by the full length of each instruction, so that its extra words are not counted as
    // opcodes. All counts go to level 0, and the other rows stay zero.
    for (int pc = 0; pc < proto->sizecode;)
    {
        uint8_t op = uint8_t(INSN_OP(proto->code[pc]));
        // an opcode past the table's still takes a word but has no counter of its own
        if (op < VOP__COUNT)
            summary.incCount(0, op);
        pc += getOpLength(VornOpcode(op));
    }

    return summary;
}

// If the root is marked as having native functions, only functions marked native are taken and
// never the root itself. Otherwise everything is taken except cold functions, which need the
// ColdFunctions flag.
static bool isGathered(const Proto* proto, unsigned flags, bool hasNativeFunctions, bool root)
{
    if (hasNativeFunctions)
        return !root && (proto->flags & VPF_NATIVE_FUNCTION) != 0;
    return (flags & unsigned(CodeGenFlags::ColdFunctions)) != 0 || (proto->flags & VPF_NATIVE_COLD) == 0;
}

void gatherFunctionsHelper(std::vector<Proto*>& results, Proto* proto, unsigned flags, bool hasNativeFunctions, bool root)
{
    size_t id = size_t(proto->bytecodeid);
    // Grows the table to reach this id, so id 5 needs six entries. Ids of functions that are not
    // gathered stay null.
    if (results.size() <= id)
        results.resize(id + 1, nullptr);
    if (results[id])
        return;

    if (isGathered(proto, flags, hasNativeFunctions, root))
        results[id] = proto;

    // Children are visited even when their parent was not gathered, since a native function may
    // sit inside an unmarked one.
    for (int i = 0; i < proto->sizep; ++i)
        gatherFunctionsHelper(results, proto->p[i], flags, hasNativeFunctions, false);
}

std::vector<FunctionBytecodeSummary> summarizeBytecode(lua_State* L, int idx, unsigned maxNestingLevel)
{
    // The value at idx must be a Lua function, because its prototype is read without a type check.
    Proto* root = clvalue(luaA_toobject(L, idx))->l.p;
    bool rootHasNativeFunctions = (root->flags & VPF_NATIVE_FUNCTION) != 0;

    std::vector<Proto*> protos;
    gatherFunctionsHelper(protos, root, unsigned(CodeGenFlags::ColdFunctions), rootHasNativeFunctions, true);

    std::vector<FunctionBytecodeSummary> summaries;
    summaries.reserve(protos.size());
    for (Proto* proto : protos)
    {
        // Null entries are skipped, so a summary's position in the result need not equal its
        // bytecode id.
        if (proto)
            summaries.push_back(FunctionBytecodeSummary::fromProto(proto, maxNestingLevel));
    }
    return summaries;
}

} // namespace CodeGen
} // namespace Vorn
