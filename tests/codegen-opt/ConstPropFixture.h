#pragma once

#include "Vorn/IrAnalysis.h"
#include "Vorn/IrBuilder.h"
#include "Vorn/IrDump.h"
#include "Vorn/IrUtils.h"
#include "Vorn/OptimizeConstProp.h"

#include <sstream>
#include <string>

namespace Vorn
{
namespace CodeGen
{

// IR built by hand through the builder the pass edits it with.
struct ConstPropFixture
{
    HostIrHooks hooks;
    IrBuilder build{hooks};
    IrFunction& function = build.function;

    // Counts the uses as the translation leaves them and fills the cfg, as the pipeline does
    // before the pass.
    void prepare()
    {
        updateUseCounts(function);
        killUnusedBlocks(function);
        computeCfgInfo(function);
    }

    void runPass()
    {
        prepare();
        constPropInBlockChains(build);
    }
};

// The listing without the cfg lines, which the pass does not change.
inline std::string listingWithoutCfg(const IrFunction& function)
{
    std::istringstream lines(toString(function, IncludeUseInfo::No));
    std::string kept, line;
    while (std::getline(lines, line))
    {
        bool cfgLine = line.rfind("; predecessors:", 0) == 0 || line.rfind("; successors:", 0) == 0 || line.rfind("; in regs:", 0) == 0 ||
                       line.rfind("; out regs:", 0) == 0;
        if (!cfgLine)
            kept += line + "\n";
    }
    return kept;
}

} // namespace CodeGen
} // namespace Vorn
