// What the fuzz targets of the native IR and the code generator share: each level's loaded module
// and the report of an invariant's faults.
#pragma once

#include "FuzzSupport.h"

#include "Vorn/Compiler.h"

#include "lobject.h"
#include "lstate.h"
#include "lualib.h"

#include <stdio.h>

#include <string>
#include <vector>

namespace Vorn::Fuzz
{

inline void requireNone(const Proto* proto, const std::vector<std::string>& faults, const char* what)
{
    for (const std::string& fault : faults)
        fprintf(stderr, "function at line %d: %s\n", proto->linedefined, fault.c_str());
    require(faults.empty(), what);
}

// Compiles the source at every optimization and type-information level and gives each loaded module
// to visit (the state holds its main function on top); false when no level compiles it.
template<typename Visit>
bool forEachLoadedModule(const std::string& source, Visit visit)
{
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
            require(vorn_load(L, "=fuzz", blob.data(), blob.size(), 0) == 0, "a compiled blob loads");
            visit(L);
            lua_close(L);
        }
    return compiled;
}

} // namespace Vorn::Fuzz
