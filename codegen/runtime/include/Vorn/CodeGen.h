#pragma once

#include "Vorn/CodeGenShared.h"

#include <stdint.h>

#include <optional>
#include <string>

struct lua_State;
struct Proto;

namespace Vorn
{
namespace CodeGen
{

struct IrBuilder;
struct IrFunction;

// Listing (or, with outputBinary, the machine code) of the function at stack index idx and of
// every function nested in it; lowering counters are added into *stats when stats is not null.
std::string getAssembly(lua_State* L, int idx, AssemblyOptions options, LoweringStats* stats);

// The same, but nothing when the assembler cannot finalize the module's code (a branch or
// constant beyond its reach), which an empty listing would hide.
std::optional<std::string> tryGetAssembly(lua_State* L, int idx, AssemblyOptions options, LoweringStats* stats);

// Listing or code of one function whose IR the caller has built.
std::string getAssemblyFromIr(IrBuilder& build, AssemblyOptions options, LoweringStats* stats);

// Optional arm64 features of the running machine: bit 0 JSCVT, bit 1 AdvSIMD.
unsigned getCpuFeaturesA64();

// Random padding between blocks (PCG32).
uint64_t jitRngSeed(uint64_t value);
uint32_t jitRngRandom(uint64_t& state);

const char* tryFindLocalName(const Proto* proto, int reg, int pc);
const char* tryFindUpvalueName(const Proto* proto, int upval);
// Bytecode instructions in the first size code words.
uint32_t getInstructionCount(const uint32_t* code, unsigned size);

void logFunctionHeader(LogBuilder& log, Proto* proto);
void logFunctionTypes(LogBuilder& log, const IrFunction& function, const char* const* userdataTypes);

} // namespace CodeGen
} // namespace Vorn
