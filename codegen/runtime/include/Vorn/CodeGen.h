#pragma once

#include "Vorn/CodeGenShared.h"

#include <cstdint>
#include <string>
#include <vector>

struct lua_State;

namespace Vorn
{
namespace CodeGen
{

enum class FunctionStatsFlags : uint32_t
{
    // One FunctionStats record per lowered function
    Enable = 1 << 0,
    // Each record also carries its bytecode operation counts
    BytecodeSummary = 1 << 1,
};

struct BlockLinearizationStats
{
    uint32_t constPropInstructionCount = 0;
    double timeSeconds = 0.0;
};

struct FunctionStats
{
    std::string name;
    int line = 0;
    uint32_t bcodeCount = 0;
    uint32_t irCount = 0;
    uint32_t asmCount = 0;
    uint32_t asmSize = 0;
    std::vector<std::vector<uint32_t>> bytecodeSummary;
};

struct LoweringStats
{
    uint32_t totalFunctions = 0;
    uint32_t skippedFunctions = 0;
    int32_t spillsToSlot = 0;
    int32_t spillsToRestore = 0;
    uint32_t maxSpillSlotsUsed = 0;
    uint32_t blocksPreOpt = 0;
    uint32_t blocksPostOpt = 0;
    uint32_t maxBlockInstructions = 0;

    int32_t regAllocErrors = 0;
    int32_t loweringErrors = 0;

    BlockLinearizationStats blockLinearizationStats;

    uint32_t functionStatsFlags = 0; // FunctionStatsFlags bits
    std::vector<FunctionStats> functions;
};

// Listing (or, with outputBinary, the machine code) of the function at stack index idx and of
// every function nested in it; lowering counters are added into *stats when stats is not null.
std::string getAssembly(lua_State* L, int idx, AssemblyOptions options, LoweringStats* stats);

// Optional arm64 features of the running machine: bit 0 JSCVT, bit 1 AdvSIMD.
unsigned getCpuFeaturesA64();

} // namespace CodeGen
} // namespace Vorn
