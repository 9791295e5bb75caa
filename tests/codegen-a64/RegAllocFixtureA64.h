// The arm64 allocator as the lowering makes it, for the allocator's tests.
#pragma once

#include "../codegen-lowering/RegAllocFixture.h"

#include "Vorn/AssemblyBuilderA64.h"
#include "Vorn/IrRegAllocA64.h"

#include <memory>
#include <string>

namespace Vorn
{
namespace CodeGen
{
namespace A64
{

struct RegAllocTargetA64
{
    using Alloc = IrRegAllocA64;
    using Build = AssemblyBuilderA64;
    using Register = RegisterA64;
    using Kind = KindA64;

    static constexpr Kind kInt = KindA64::w;
    static constexpr Kind kInt64 = KindA64::x;
    static constexpr Kind kDouble = KindA64::d;
    static constexpr Kind kTvalue = KindA64::q;

    static constexpr int kGeneralCount = 18;
    static constexpr int kVectorCount = 24;

    static std::unique_ptr<Alloc> makeAlloc(LogBuilder* log, Build& build, IrFunction& function, LoweringStats* stats)
    {
        return std::make_unique<Alloc>(
            log, build, function, stats, std::initializer_list<std::pair<RegisterA64, RegisterA64>>{{x0, x15}, {x16, x17}, {q0, q7}, {q16, q31}});
    }

    // An assembler that keeps its listing
    static std::unique_ptr<Build> makeBuild()
    {
        return std::make_unique<Build>(nullptr, /* logText */ true, 0);
    }

    static std::string name(RegisterA64 reg)
    {
        const char* kinds = "?wxsdq";
        return kinds[int(reg.kind)] + std::to_string(reg.index);
    }

    // The comments name values only
    static std::string logged(RegisterA64)
    {
        return "";
    }

    // The spill area used, as the allocator counts it
    static unsigned slotsUsed(const IrRegAllocA64&, const LoweringStats& stats)
    {
        return stats.maxSpillSlotsUsed;
    }
};

using RegAllocFixtureA64 = RegAllocFixture<RegAllocTargetA64>;

} // namespace A64
} // namespace CodeGen
} // namespace Vorn
