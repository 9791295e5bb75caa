// Per-function histograms of the opcodes in a function's bytecode.
#pragma once

#include "Vorn/Bytecode.h"

#include <stdint.h>

#include <string>
#include <vector>

struct Proto;
struct lua_State;

namespace Vorn
{
namespace CodeGen
{

class FunctionBytecodeSummary
{
public:
    FunctionBytecodeSummary(std::string sourceName, std::string functionName, int lineDefined, unsigned nestingLimit);

    static FunctionBytecodeSummary fromProto(Proto* proto, unsigned maxNestingLevel);

    const std::string& getSource() const
    {
        return source;
    }

    const std::string& getName() const
    {
        return name;
    }

    int getLine() const
    {
        return line;
    }

    unsigned getMaxNestingLevel() const
    {
        return maxNestingLevel;
    }

    // Row nesting, one counter per opcode.
    const std::vector<unsigned>& getCounts(unsigned nesting) const
    {
        return opcodeCounts[nesting];
    }

    void incCount(unsigned nesting, uint8_t op)
    {
        opcodeCounts[nesting][op] += 1;
    }

private:
    std::string source;
    std::string name;
    int line = 0;
    unsigned maxNestingLevel = 0;
    std::vector<std::vector<unsigned>> opcodeCounts;
};

// Gathers proto and the functions nested in it into results, indexed by their position in the
// bytecode (entries in between stay null): with hasNativeFunctions only the nested functions
// marked native, otherwise every function that is not cold or, under
// CodeGenFlags::ColdFunctions, every function.
void gatherFunctionsHelper(std::vector<Proto*>& results, Proto* proto, unsigned flags, bool hasNativeFunctions, bool root);

// The summaries of the Lua function at stack index idx and of the functions nested in it, in
// bytecode order.
std::vector<FunctionBytecodeSummary> summarizeBytecode(lua_State* L, int idx, unsigned maxNestingLevel);

} // namespace CodeGen
} // namespace Vorn
