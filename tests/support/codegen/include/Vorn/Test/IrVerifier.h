// The rules every function's IR keeps between the builder and the lowering, checked in full.
// The tests and the fuzz targets run it on whatever IR they make.
#pragma once

#include "Vorn/IrBuilder.h"
#include "Vorn/IrData.h"

#include <string>
#include <vector>

namespace Vorn
{
namespace CodeGen
{

struct IrVerifyOptions
{
    // Dead-block removal has run, so no operand may name a dead block any more.
    bool deadBlocksRemoved = false;
};

// One line per broken rule, naming the block or instruction; empty when the IR is sound.
// Computes the control-flow facts of the function (its cfg) as a side effect.
std::vector<std::string> verifyIr(IrFunction& function, const IrVerifyOptions& options = {});

// One line per operand of a kind that its position in the command's row does not take, over every
// instruction, also where no block holds it yet.
std::vector<std::string> verifyOperandKinds(const IrFunction& function);

// Folds every instruction of the live blocks, as the optimizer's walk does (substitutions first),
// then checks that a second such pass changes nothing; one line per instruction it changed.
std::vector<std::string> foldTwiceAndCompare(IrBuilder& build);

} // namespace CodeGen
} // namespace Vorn
