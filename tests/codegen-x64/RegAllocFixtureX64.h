// The x64 allocator as the lowering makes it, for the allocator's tests.
#pragma once

#include "../codegen-lowering/RegAllocFixture.h"

#include "Vorn/AssemblyBuilderX64.h"
#include "Vorn/IrRegAllocX64.h"

#include <memory>
#include <string>

namespace Vorn
{
namespace CodeGen
{
namespace X64
{

struct RegAllocTargetX64
{
    using Alloc = IrRegAllocX64;
    using Build = AssemblyBuilderX64;
    using Register = RegisterX64;
    using Kind = SizeX64;

    static constexpr Kind kInt = SizeX64::dword;
    static constexpr Kind kInt64 = SizeX64::qword;
    static constexpr Kind kDouble = SizeX64::xmmword;
    static constexpr Kind kTvalue = SizeX64::xmmword;

    static constexpr int kGeneralCount = 10;
    static constexpr int kVectorCount = 16;

    static std::unique_ptr<Alloc> makeAlloc(LogBuilder* log, Build& build, IrFunction& function, LoweringStats* stats)
    {
        return std::make_unique<Alloc>(log, build, function, stats);
    }

    // An assembler for System V that keeps its listing
    static std::unique_ptr<Build> makeBuild()
    {
        return std::make_unique<Build>(nullptr, /* wantText */ true, ABIX64::SystemV);
    }

    static std::string name(RegisterX64 reg)
    {
        return AssemblyBuilderX64::getRegisterName(reg);
    }

    // How the comments name a register with the assembly listed
    static std::string logged(RegisterX64 reg)
    {
        return " " + name(reg);
    }

    // The spill area used, in 8-byte units
    static unsigned slotsUsed(const Alloc& regs, const LoweringStats&)
    {
        return regs.maxUsedSlot;
    }
};

using RegAllocFixtureX64 = RegAllocFixture<RegAllocTargetX64>;

} // namespace X64
} // namespace CodeGen
} // namespace Vorn
