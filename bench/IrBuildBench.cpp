// IR construction time against compile time over the same files: each file is compiled at -O2
// with type information, loaded, and the IR of every function built, then constant-propagated
// as the lowering pipeline does; the best of several rounds of each phase counts.
//   IrBuildBench [rounds] FILE...
#include "Vorn/Compiler.h"
#include "Vorn/IrAnalysis.h"
#include "Vorn/IrBuilder.h"
#include "Vorn/IrUtils.h"
#include "Vorn/OptimizeConstProp.h"
#include "Vorn/TimeTrace.h"

#include "lobject.h"
#include "lstate.h"
#include "lualib.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

using namespace Vorn;
using namespace Vorn::CodeGen;

namespace
{

CompileOptions benchOptions()
{
    CompileOptions options;
    options.optimizationLevel = 2;
    options.typeInfoLevel = 1;
    return options;
}

// Preorder walk: a function enters the list before the functions nested in it. The pointers are
// borrowed from the loaded state, so they are good only until that state is closed.
void collectFunctions(Proto* proto, std::vector<Proto*>& functions)
{
    functions.push_back(proto);
    for (int i = 0; i < proto->sizep; ++i)
        collectFunctions(proto->p[i], functions);
}

// Sums of one pass over the blobs; a blob that fails to load adds nothing to them.
struct IrTotals
{
    double seconds = 0;
    double constPropSeconds = 0;
    size_t functions = 0;
    size_t instructions = 0;
};

// Loading is not counted: only building the IR of the loaded functions, and apart from it the
// constant propagation of each (the cfg it needs is counted in neither).
IrTotals buildIr(const std::vector<std::string>& blobs)
{
    IrTotals totals;
    for (const std::string& blob : blobs)
    {
        // Each blob gets a state of its own, so no objects of one file are around while the next
        // is measured.
        lua_State* L = luaL_newstate();
        if (vorn_load(L, "=bench", blob.data(), blob.size(), 0) != 0)
        {
            lua_close(L);
            continue;
        }
        std::vector<Proto*> functions;
        // The load leaves the module's closure on top of the stack, one below L->top, and its
        // proto is the root of the tree.
        collectFunctions(clvalue(L->top - 1)->l.p, functions);

        for (Proto* proto : functions)
        {
            // The clock starts before the hooks and the builder exist, so setting them up counts
            // as construction.
            double start = TimeTrace::getClock();
            HostIrHooks hooks;
            IrBuilder build(hooks);
            build.buildFunctionIr(proto);
            totals.seconds += TimeTrace::getClock() - start;
            // Taken before the passes below can change the function, so the count is what the
            // builder emitted.
            totals.instructions += build.function.instructions.size();

            // Unused blocks go first, so that the cfg info describes the blocks the propagation
            // will work on.
            killUnusedBlocks(build.function);
            computeCfgInfo(build.function);
            start = TimeTrace::getClock();
            constPropInBlockChains(build);
            totals.constPropSeconds += TimeTrace::getClock() - start;
        }
        totals.functions += functions.size();
        lua_close(L);
    }
    return totals;
}

// Success rests on the input stream alone. An empty file sets the fail bit of buffer, not of in,
// so it still returns true with empty contents.
bool readFile(const char* path, std::string& contents)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream buffer;
    buffer << in.rdbuf();
    contents = buffer.str();
    return bool(in);
}

} // namespace

int main(int argc, char** argv)
{
    // atoi gives 0 for text without a leading number, so a file name in place of the rounds leads
    // to the usage message.
    int rounds = argc > 1 ? atoi(argv[1]) : 0;
    if (rounds <= 0 || argc < 3)
    {
        fprintf(stderr, "usage: %s rounds FILE...\n", argv[0]);
        return 1;
    }

    std::vector<std::string> sources;
    for (int i = 2; i < argc; ++i)
    {
        std::string source;
        if (!readFile(argv[i], source))
        {
            fprintf(stderr, "cannot read %s\n", argv[i]);
            return 1;
        }
        sources.push_back(std::move(source));
    }

    double bestCompile = 0;
    std::vector<std::string> blobs;
    for (int round = 0; round < rounds; ++round)
    {
        // Refilled each round, so the last round's blobs, in source order, are what the IR phase
        // loads.
        blobs.clear();
        double start = TimeTrace::getClock();
        for (const std::string& source : sources)
            blobs.push_back(compile(source, benchOptions()));
        double elapsed = TimeTrace::getClock() - start;
        // Round 0 has to set the value, as no measured time would be below the initial 0.
        bestCompile = round == 0 || elapsed < bestCompile ? elapsed : bestCompile;
    }

    IrTotals best;
    // Tracked apart from best, so the two minima may come from different rounds: 0.50 s and 0.20
    // s, then 0.40 s and 0.25 s, give 0.40 and 0.20, printed as 50%.
    double bestConstProp = 0;
    for (int round = 0; round < rounds; ++round)
    {
        IrTotals totals = buildIr(blobs);
        if (round == 0 || totals.seconds < best.seconds)
            best = totals;
        bestConstProp = round == 0 || totals.constPropSeconds < bestConstProp ? totals.constPropSeconds : bestConstProp;
    }

    printf("%zu files, %zu functions, %zu IR instructions\n", sources.size(), best.functions, best.instructions);
    printf("compile -O2: %.3f s; IR construction: %.3f s (%.0f%% of the compile time), best of %d rounds\n", bestCompile, best.seconds,
        100.0 * best.seconds / bestCompile, rounds);
    printf("constant propagation: %.3f s (%.0f%% of the IR construction time)\n", bestConstProp, 100.0 * bestConstProp / best.seconds);
    return 0;
}
