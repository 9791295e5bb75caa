// The rules of constant propagation, by the kind of command they handle; the pass's dispatch in
// OptimizeConstProp.cpp hands each instruction to them.
#pragma once

#include "Vorn/OptimizeConstProp.h"

namespace Vorn
{
namespace CodeGen
{

inline bool inRegisterSet(const RegisterSet& set, uint32_t reg)
{
    return set.regs.test(reg) || (set.hasVarargTail && reg >= set.varargTailStart);
}

// Integer, number, float and vector arithmetic, selections and conversions.
void constPropPureInst(ConstPropState& state, IrBuilder& build, IrFunction& function, IrBlock& block, IrInst& inst, uint32_t index);

} // namespace CodeGen
} // namespace Vorn
