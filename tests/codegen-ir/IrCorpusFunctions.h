#pragma once

// The IR of every function of the corpus files, for the corpus tests of the IR and its passes.

#include "../LuaCorpus.h"

#include "Vorn/Compiler.h"
#include "Vorn/IrBuilder.h"

#include "lua.h"
#include "lualib.h"
#include "lobject.h"
#include "lstate.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace Vorn
{
namespace CodeGen
{

inline void collectFunctions(Proto* proto, std::vector<Proto*>& functions)
{
    functions.push_back(proto);
    for (int i = 0; i < proto->sizep; ++i)
        collectFunctions(proto->p[i], functions);
}

// Calls visit(build, proto) with the freshly built IR of every function of the files, compiled at
// -O0 to -O2 with type information off and on; returns how many functions it built.
template<typename Visit>
size_t forEachCorpusFunction(const std::vector<LuaCorpus::fs::path>& files, Visit visit)
{
    std::set<LuaCorpus::fs::path> seen;
    size_t functionCount = 0;

    for (const LuaCorpus::fs::path& file : files)
    {
        // The packages install some files several times through links.
        if (!seen.insert(LuaCorpus::fs::canonical(file)).second)
            continue;

        SCOPED_TRACE(file.string());
        std::string source = LuaCorpus::readWhole(file);

        for (int level = 0; level < 6; ++level)
        {
            int optimization = level / 2, typeInfo = level % 2;
            SCOPED_TRACE("-O" + std::to_string(optimization) + " type information " + std::to_string(typeInfo));
            CompileOptions options;
            options.optimizationLevel = optimization;
            options.typeInfoLevel = typeInfo;
            std::string blob = compile(source, options);

            lua_State* L = luaL_newstate();
            if (vorn_load(L, ("@" + file.string()).c_str(), blob.data(), blob.size(), 0) != 0)
            {
                ADD_FAILURE() << "load failed: " << lua_tostring(L, -1);
                lua_close(L);
                continue;
            }

            std::vector<Proto*> functions;
            collectFunctions(clvalue(L->top - 1)->l.p, functions);
            functionCount += functions.size();

            for (Proto* proto : functions)
            {
                HostIrHooks hooks;
                IrBuilder build(hooks);
                build.buildFunctionIr(proto);

                SCOPED_TRACE("function at line " + std::to_string(proto->linedefined));
                visit(build, proto);
            }

            lua_close(L);
        }
    }

    return functionCount;
}

} // namespace CodeGen
} // namespace Vorn
