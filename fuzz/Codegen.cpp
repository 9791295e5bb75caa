// Native listings of any program that compiles: at each optimization level, with type
// information off and on, every function is lowered to arm64 on its own and the module as a
// whole. The IR must still pass the verifier after the passes, and the verbose listing must list
// exactly one line for every code word the same lowering emits, each line naming its word.

#include "LoadedModules.h"
#include "a64-disassembly/DisassemblyA64.h"
#include "Vorn/Test/IrVerifier.h"
#include "Vorn/Test/LoadedFunction.h"

#include "Vorn/BackendFlags.h"
#include "Vorn/CodeGen.h"
#include "Vorn/Compiler.h"
#include "Vorn/IrBuilder.h"

#include "lobject.h"
#include "lstate.h"
#include "lualib.h"

#include <ctype.h>

#include <string.h>

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

using namespace Vorn;
using namespace Vorn::CodeGen;

namespace
{

AssemblyOptions verboseOptions()
{
    AssemblyOptions options;
    options.target = AssemblyOptions::A64;
    options.compilationOptions.flags = uint32_t(CodeGenFlags::ColdFunctions);
    options.includeAssembly = true;
    options.includeIr = true;
    options.includeIrTypes = true;
    options.includeOutlinedCode = true;
    options.includeIrPrefix = IncludeIrPrefix::Yes;
    options.includeUseInfo = IncludeUseInfo::Yes;
    options.includeCfgInfo = IncludeCfgInfo::Yes;
    options.includeRegFlowInfo = IncludeRegFlowInfo::Yes;
    return options;
}

AssemblyOptions binaryOptions()
{
    AssemblyOptions options = verboseOptions();
    options.outputBinary = true;
    return options;
}

// Assembly lines are indented and start with a lower-case mnemonic.
size_t countInstructionLines(const std::string& listing)
{
    std::istringstream input(listing);
    size_t count = 0;
    for (std::string line; std::getline(input, line);)
        count += line.size() > 1 && line[0] == ' ' && islower(uint8_t(line[1]));
    return count;
}

void lowerAndVerify(Proto* proto)
{
    if (!irBuildable(proto))
        return;

    std::string listing;
    for (const AssemblyOptions& options : {verboseOptions(), binaryOptions()})
    {
        HostIrHooks hooks;
        IrBuilder build(hooks);
        build.buildFunctionIr(proto);
        std::string result = getAssemblyFromIr(build, options, nullptr);
        Fuzz::require(!result.empty(), "a single function's code finalizes");
        Fuzz::requireNone(proto, verifyIr(build.function), "the IR passes the verifier after the passes");

        if (!options.outputBinary)
            listing = result;
        else
            Fuzz::require(countInstructionLines(listing) * 4 <= result.size(), "every listed instruction is a code word");
    }
}

// The listing's text up to each function's header, and every function's from its header on.
std::vector<std::string> splitAtFunctionHeaders(const std::string& listing)
{
    std::vector<std::string> parts(1);
    std::istringstream input(listing);
    for (std::string line; std::getline(input, line);)
    {
        if (line.rfind("; function", 0) == 0)
            parts.emplace_back();
        parts.back() += line + "\n";
    }
    return parts;
}

// Each lowered function lists exactly as many instruction lines as its lowering emitted words (a
// skipped function's record gives none, though the code it emitted before failing stays).
void checkLineCounts(const std::string& listing, const LoweringStats& stats)
{
    std::vector<std::string> parts = splitAtFunctionHeaders(listing);
    Fuzz::require(parts.size() == stats.functions.size() + 1, "every function lists its header");

    for (size_t i = 0; i < stats.functions.size(); i++)
        if (stats.functions[i].asmCount != 0)
            Fuzz::require(Vorn::Test::listingInstructionsA64(parts[i + 1]).size() == stats.functions[i].asmCount,
                "a function lists one instruction line for every word it emitted");
}

// An adr of a constant lists only its register: its displacement depends on where the constant
// went, so the immediate fields of the word are left out of the comparison.
constexpr uint32_t kAdrMask = 0x9f000000;
constexpr uint32_t kAdr = 0x10000000;
constexpr uint32_t kAdrImmediates = 0x60ffffe0;

// A branch names its target as "@" and a word index: relative to the line's own word, the same
// target text is the same displacement wherever the line stands.
std::string relativeTargets(const std::string& line, size_t index)
{
    size_t at = line.rfind('@');
    if (at == std::string::npos)
        return line;
    return line.substr(0, at) + "@" + std::to_string(atoll(line.c_str() + at + 1) - int64_t(index));
}

// Without a disassembler the lines are paired with the words by their place: the pairing is
// exact when every line always names the same word and every word is always named by the same
// line, which a line listed for a neighbour's word, a missing or extra line, an operand listed
// but not encoded, or one encoded but not listed all break across a module's many instructions.
void checkLinesNameTheirWords(const std::string& listing, const std::string& binary)
{
    std::vector<std::string> lines = Vorn::Test::listingInstructionsA64(listing);
    Fuzz::require(lines.size() * 4 <= binary.size(), "every listed instruction is a code word");

    std::unordered_map<std::string, uint32_t> wordOfLine;
    std::unordered_map<uint32_t, std::string> lineOfWord;
    for (size_t i = 0; i < lines.size(); i++)
    {
        uint32_t word = 0;
        memcpy(&word, binary.data() + i * 4, sizeof(word));
        if ((word & kAdrMask) == kAdr && lines[i].find('@') == std::string::npos)
            word &= ~kAdrImmediates;

        std::string line = relativeTargets(lines[i], i);
        auto [byLine, newLine] = wordOfLine.emplace(line, word);
        Fuzz::require(byLine->second == word, "a listing line always names the same word");
        auto [byWord, newWord] = lineOfWord.emplace(word, line);
        Fuzz::require(byWord->second == line, "a word is always listed as the same line");
    }
}

void lowerModule(lua_State* L)
{
    std::string listing;
    for (const AssemblyOptions& options : {verboseOptions(), binaryOptions()})
    {
        LoweringStats stats;
        stats.functionStatsFlags = uint32_t(FunctionStatsFlags::Enable);
        std::optional<std::string> result = tryGetAssembly(L, -1, options, &stats);
        Fuzz::require(result.has_value(), "the module's code finalizes");
        Fuzz::require(stats.skippedFunctions == 0 || stats.loweringErrors + stats.regAllocErrors > 0,
            "functions are skipped only for lowering or allocation errors");

        if (!options.outputBinary)
        {
            listing = *result;
            checkLineCounts(listing, stats);
        }
        else
        {
            checkLinesNameTheirWords(listing, *result);
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    Fuzz::useCommandLineFlags();
    Fuzz::allowClasses(true);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string source = Fuzz::toSource(data, size);
    bool compiled = Fuzz::forEachLoadedModule(source, [](lua_State* L) {
        std::vector<Proto*> functions;
        collectFunctions(clvalue(L->top - 1)->l.p, functions);
        for (Proto* proto : functions)
            lowerAndVerify(proto);
        lowerModule(L);
    });

    // sources that do not compile say nothing about the code generator; keep them out of the corpus
    return compiled ? 0 : -1;
}
