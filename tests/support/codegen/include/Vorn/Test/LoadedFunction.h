#pragma once

#include "Vorn/Compiler.h"
#include "Vorn/IrBuilder.h"
#include "Vorn/IrDump.h"

#include "lua.h"
#include "lualib.h"
#include "lobject.h"
#include "lstate.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace Vorn
{
namespace CodeGen
{

// Compiles source, loads it into a fresh state and builds the IR of the main function or of the
// child prototype at the given index.
struct LoadedFunction
{
    explicit LoadedFunction(const std::string& source, int child = -1, const CompileOptions& options = {})
        : L(luaL_newstate())
        , build(hooks)
    {
        std::string blob = compile(source, options);
        EXPECT_EQ(vorn_load(L, "=test", blob.data(), blob.size(), 0), 0);
        proto = clvalue(L->top - 1)->l.p;
        if (child >= 0)
            proto = proto->p[child];
        build.buildFunctionIr(proto);
    }

    ~LoadedFunction()
    {
        lua_close(L);
    }

    LoadedFunction(const LoadedFunction&) = delete;
    LoadedFunction& operator=(const LoadedFunction&) = delete;

    lua_State* L;
    Proto* proto = nullptr;
    HostIrHooks hooks;
    IrBuilder build;
};

// The function and all the functions nested in it, each before its children.
inline void collectFunctions(Proto* proto, std::vector<Proto*>& functions)
{
    functions.push_back(proto);
    for (int i = 0; i < proto->sizep; ++i)
        collectFunctions(proto->p[i], functions);
}

// Compiles source at each optimization level from 0 to 2 with type information off and on, loads
// each blob into a fresh state and hands the IR builder of every function to visit.
template<typename Visit>
void forEachFunctionIr(const std::string& source, const std::string& chunkName, Visit visit)
{
    for (int level = 0; level < 6; ++level)
    {
        CompileOptions options;
        options.optimizationLevel = level / 2;
        options.typeInfoLevel = level % 2;
        SCOPED_TRACE("-O" + std::to_string(options.optimizationLevel) + " type information " + std::to_string(options.typeInfoLevel));
        std::string blob = compile(source, options);

        lua_State* L = luaL_newstate();
        ASSERT_EQ(vorn_load(L, chunkName.c_str(), blob.data(), blob.size(), 0), 0) << lua_tostring(L, -1);
        std::vector<Proto*> functions;
        collectFunctions(clvalue(L->top - 1)->l.p, functions);
        for (Proto* proto : functions)
        {
            SCOPED_TRACE("function at line " + std::to_string(proto->linedefined));
            HostIrHooks hooks;
            IrBuilder build(hooks);
            build.buildFunctionIr(proto);
            visit(build);
        }
        lua_close(L);
    }
}

// Type information on, with the host userdata types "Point" and "Box".
inline CompileOptions typedOptions()
{
    static const char* const userdataNames[] = {"Point", "Box", nullptr};
    CompileOptions options;
    options.typeInfoLevel = 1;
    options.userdataTypeNames = userdataNames;
    return options;
}

// The listing of the IR of the first child function, or of the main function with child -1.
inline std::string listingOf(const char* source, int child = 0)
{
    LoadedFunction f(source, child, typedOptions());
    return toString(f.build.function, IncludeUseInfo::No);
}

} // namespace CodeGen
} // namespace Vorn
