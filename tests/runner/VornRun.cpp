// vorn-run: compiles scripts with our compiler and runs each in a state of its own, for the
// script tests and the benchmarks. Not installed and not part of vornc.
//
//   vorn-run [-O0|-O1|-O2] [-g0|-g1|-g2] [--single-step] [--safe-env] [--sandbox] [--gc-stress] [--fail-alloc=N] [--cli-flags] FILE...
//
// Exits 0 when every script ran; 1 with the error ("file:line: message") on standard error when
// one failed or its state left memory behind at close; 2 for a wrong command line.
#include "CountedHeap.h"
#include "Flags.h"
#include "GcStress.h"

#include "Vorn/Common.h"
#include "Vorn/Compiler.h"

#include "ldo.h"
#include "lstate.h"
#include "lua.h"
#include "lualib.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace
{

struct RunOptions
{
    Vorn::CompileOptions compile;
    bool singleStep = false;
    bool safeEnv = false; // globals marked safe, so builtin calls take their fast paths
    bool sandbox = false; // shared globals read-only, the script's own globals over them
    bool gcStress = false;
    size_t failAllocation = 0;
    std::vector<std::string> files;
};

bool parseLevel(const char* arg, const char* prefix, int* level)
{
    size_t n = strlen(prefix);
    if (strncmp(arg, prefix, n) != 0 || arg[n] < '0' || arg[n] > '2' || arg[n + 1] != 0)
        return false;
    *level = arg[n] - '0';
    return true;
}

bool parseArguments(int argc, char** argv, RunOptions* options)
{
    const char* failPrefix = "--fail-alloc=";
    for (int i = 1; i < argc; ++i)
    {
        const char* arg = argv[i];
        if (parseLevel(arg, "-O", &options->compile.optimizationLevel) || parseLevel(arg, "-g", &options->compile.debugLevel))
            continue;
        if (strcmp(arg, "--single-step") == 0)
            options->singleStep = true;
        else if (strcmp(arg, "--safe-env") == 0)
            options->safeEnv = true;
        else if (strcmp(arg, "--sandbox") == 0)
            options->sandbox = true;
        else if (strcmp(arg, "--gc-stress") == 0)
            options->gcStress = true;
        else if (strcmp(arg, "--cli-flags") == 0)
            setVornFlagsDefault();
        else if (strncmp(arg, failPrefix, strlen(failPrefix)) == 0)
        {
            char* end = nullptr;
            unsigned long long n = strtoull(arg + strlen(failPrefix), &end, 10);
            if (*end != 0 || n == 0)
            {
                fprintf(stderr, "vorn-run: --fail-alloc wants a positive count\n");
                return false;
            }
            options->failAllocation = size_t(n);
        }
        else if (arg[0] == '-')
        {
            fprintf(stderr, "vorn-run: unknown option %s\n", arg);
            return false;
        }
        else
            options->files.push_back(arg);
    }
    if (options->files.empty())
    {
        fprintf(stderr,
            "usage: vorn-run [-O0|-O1|-O2] [-g0|-g1|-g2] [--single-step] [--safe-env] [--sandbox] [--gc-stress] [--fail-alloc=N] [--cli-flags] "
            "FILE...\n");
        return false;
    }
    return true;
}

bool readFile(const std::string& path, std::string* contents)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    std::ostringstream buffer;
    buffer << in.rdbuf();
    *contents = buffer.str();
    return true;
}

void openLibraries(lua_State* L, void*)
{
    luaL_openlibs(L);
}

void sandboxGlobals(lua_State* L, void*)
{
    luaL_sandbox(L);
    luaL_sandboxthread(L);
}

// The single-step instance runs only while a step hook is set; this one lets every step pass.
void passStep(lua_State*, lua_Debug*)
{
}

// Runs the compiled script in L; false with the error message on standard error.
bool runScript(lua_State* L, const std::string& path, const std::string& bytecode, const RunOptions& options)
{
    // Opening the libraries allocates too, so it runs protected like the script.
    if (luaD_rawrunprotected(L, openLibraries, nullptr) != 0)
    {
        fprintf(stderr, "not enough memory\n");
        return false;
    }
    lua_settop(L, 0);

    if (options.sandbox && luaD_rawrunprotected(L, sandboxGlobals, nullptr) != 0)
    {
        fprintf(stderr, "not enough memory\n");
        return false;
    }
    if (options.safeEnv)
        lua_setsafeenv(L, LUA_GLOBALSINDEX, 1);
    if (options.gcStress)
        stressCollector(L);
    if (options.singleStep)
    {
        lua_callbacks(L)->singlestephook = passStep;
        lua_singlestep(L, 1);
    }

    std::string chunkname = "@" + path;
    if (vorn_load(L, chunkname.c_str(), bytecode.data(), bytecode.size(), 0) != 0 || lua_pcall(L, 0, 0, 0) != 0)
    {
        const char* message = luaL_tolstring(L, -1, nullptr);
        fprintf(stderr, "%s\n", message ? message : "(error object without text)");
        return false;
    }
    return true;
}

bool runFile(const std::string& path, const RunOptions& options)
{
    std::string source;
    if (!readFile(path, &source))
    {
        fprintf(stderr, "vorn-run: cannot read %s\n", path.c_str());
        return false;
    }
    std::string bytecode = Vorn::compile(source, options.compile);

    CountedHeap heap;
    lua_State* L = heap.newState();
    if (!L)
    {
        fprintf(stderr, "vorn-run: cannot create a state\n");
        return false;
    }
    heap.failAllocation(options.failAllocation ? heap.allocations + options.failAllocation : 0);
    bool ran = runScript(L, path, bytecode, options);
    fflush(stdout);
    lua_close(L);

    for (const std::string& fault : heap.faults)
        fprintf(stderr, "vorn-run: %s: %s\n", path.c_str(), fault.c_str());
    if (heap.liveBytes != 0)
        fprintf(stderr, "vorn-run: %s: the state left %zu bytes in %zu blocks behind\n", path.c_str(), heap.liveBytes, heap.liveBlocks);
    return ran && heap.faults.empty() && heap.liveBytes == 0;
}

} // namespace

int main(int argc, char** argv)
{
    RunOptions options;
    if (!parseArguments(argc, argv, &options))
        return 2;
    for (const std::string& file : options.files)
        if (!runFile(file, options))
            return 1;
    return 0;
}
