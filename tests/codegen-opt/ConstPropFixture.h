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

using CaseBody = void (*)(IrBuilder& b, IrOp exit);

// The instruction lines of the first block before its return, joined by "; ".
inline std::string firstBlockBody(const IrFunction& function)
{
    std::string listing = listingWithoutCfg(function);
    size_t begin = listing.find(":\n") + 2;
    size_t end = listing.find("\n\n", begin);
    std::string body;
    for (size_t line = begin; line < end;)
    {
        size_t next = listing.find('\n', line);
        bool instruction = listing.compare(line, 3, "   ") == 0;
        std::string text = listing.substr(line + 3, next - line - 3);
        if (instruction && text.rfind("RETURN", 0) != 0)
            body += (body.empty() ? "" : "; ") + text;
        line = next + 1;
    }
    return body;
}

// bb_0 holds the case and returns; bb_1 is the exit its guards may take.
inline void runCase(ConstPropFixture& f, CaseBody body)
{
    IrBuilder& b = f.build;
    IrOp entry = b.block(IrBlockKind::Internal);
    IrOp exit = b.block(IrBlockKind::Internal);
    b.beginBlock(entry);
    body(b, exit);
    b.inst(IrCmd::RETURN, b.vmReg(0), b.constInt(0));
    b.beginBlock(exit);
    b.inst(IrCmd::RETURN, b.vmReg(0), b.constInt(0));
    f.runPass();
}

} // namespace CodeGen
} // namespace Vorn
