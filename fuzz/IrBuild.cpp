// IR construction over every function of any program that compiles: at each optimization level,
// with type information off and on, the IR the builder makes must pass the verifier, before and
// after constant folding, and a second folding pass must change nothing.

#include "FuzzSupport.h"
#include "Vorn/Test/IrVerifier.h"
#include "Vorn/Test/LoadedFunction.h"

#include "Vorn/Compiler.h"
#include "Vorn/IrBuilder.h"

#include "lobject.h"
#include "lstate.h"
#include "lualib.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

using namespace Vorn;
using namespace Vorn::CodeGen;

namespace
{

void requireNone(const Proto* proto, const std::vector<std::string>& faults, const char* what)
{
    for (const std::string& fault : faults)
        fprintf(stderr, "function at line %d: %s\n", proto->linedefined, fault.c_str());
    Fuzz::require(faults.empty(), what);
}

void buildAndVerify(Proto* proto)
{
    HostIrHooks hooks;
    IrBuilder build(hooks);
    build.buildFunctionIr(proto);
    requireNone(proto, verifyIr(build.function), "the IR passes the verifier");
    requireNone(proto, foldTwiceAndCompare(build), "folding is final after one pass");
    requireNone(proto, verifyIr(build.function), "the folded IR passes the verifier");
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
    bool compiled = false;
    for (int optimization = 0; optimization <= 2; ++optimization)
        for (int typeInfo = 0; typeInfo <= 1; ++typeInfo)
        {
            CompileOptions options;
            options.optimizationLevel = optimization;
            options.typeInfoLevel = typeInfo;
            std::string blob = compile(source, options);
            if (blob.empty() || blob[0] == 0)
                continue;
            compiled = true;

            lua_State* L = luaL_newstate();
            Fuzz::require(vorn_load(L, "=fuzz", blob.data(), blob.size(), 0) == 0, "a compiled blob loads");
            std::vector<Proto*> functions;
            collectFunctions(clvalue(L->top - 1)->l.p, functions);
            for (Proto* proto : functions)
                buildAndVerify(proto);
            lua_close(L);
        }

    // sources that do not compile say nothing about the IR; keep them out of the corpus
    return compiled ? 0 : -1;
}
