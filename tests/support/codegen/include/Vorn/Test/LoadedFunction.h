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
