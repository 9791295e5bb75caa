// IR construction over every function of any program that compiles: at each optimization level,
// with type information off and on, the IR the builder makes must pass the verifier, before and
// after constant folding, and a second folding pass must change nothing.

#include "LoadedModules.h"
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

void buildAndVerify(Proto* proto)
{
    HostIrHooks hooks;
    IrBuilder build(hooks);
    build.buildFunctionIr(proto);
    Fuzz::requireNone(proto, verifyIr(build.function), "the IR passes the verifier");
    Fuzz::requireNone(proto, foldTwiceAndCompare(build), "folding is final after one pass");
    Fuzz::requireNone(proto, verifyIr(build.function), "the folded IR passes the verifier");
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
            buildAndVerify(proto);
    });

    // sources that do not compile say nothing about the IR; keep them out of the corpus
    return compiled ? 0 : -1;
}
