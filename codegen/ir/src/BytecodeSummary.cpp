#include "Vorn/BytecodeSummary.h"

#include "lobject.h"
#include "lstate.h"

#include <utility>

namespace Vorn
{
namespace CodeGen
{

FunctionBytecodeSummary::FunctionBytecodeSummary(std::string source, std::string name, int line, unsigned maxNestingLevel)
    : source(std::move(source))
    , name(std::move(name))
    , line(line)
    , maxNestingLevel(maxNestingLevel)
    , opcodeCounts(size_t(maxNestingLevel) + 1, std::vector<unsigned>(VOP__COUNT, 0))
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

} // namespace CodeGen
} // namespace Vorn
