#pragma once

#include "Vorn/CodeGenShared.h"

#include <string>

struct lua_State;

namespace Vorn
{
namespace CodeGen
{

// Listing (or, with outputBinary, the machine code) of the function at stack index idx and of
// every function nested in it; lowering counters are added into *stats when stats is not null.
std::string getAssembly(lua_State* L, int idx, AssemblyOptions options, LoweringStats* stats);

// Optional arm64 features of the running machine: bit 0 JSCVT, bit 1 AdvSIMD.
unsigned getCpuFeaturesA64();

} // namespace CodeGen
} // namespace Vorn
