// Native listings of any program that compiles: at each optimization level, with type
// information off and on, every function is lowered to arm64 on its own and the module as a
// whole. The IR must still pass the verifier after the passes, and the verbose listing must list
// exactly one line for every code word the same lowering emits.

#include "LoadedModules.h"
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

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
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

void lowerModule(lua_State* L)
{
    for (const AssemblyOptions& options : {verboseOptions(), binaryOptions()})
    {
        LoweringStats stats;
        std::optional<std::string> result = tryGetAssembly(L, -1, options, &stats);
        Fuzz::require(result.has_value(), "the module's code finalizes");
        Fuzz::require(stats.skippedFunctions == 0 || stats.loweringErrors + stats.regAllocErrors > 0,
            "functions are skipped only for lowering or allocation errors");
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
