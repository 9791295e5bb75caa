// Translators of single bytecode instructions into IR, one per instruction family; the builder's
// translateInst dispatches to them.
#pragma once

#include "Vorn/IrData.h"

#include <stdint.h>

namespace Vorn
{
namespace CodeGen
{

struct IrBuilder;

void translateInstLoadNil(IrBuilder& build, const uint32_t* pc);
void translateInstLoadB(IrBuilder& build, const uint32_t* pc, int pcpos);
void translateInstLoadN(IrBuilder& build, const uint32_t* pc);
void translateInstLoadK(IrBuilder& build, const uint32_t* pc);
void translateInstLoadKX(IrBuilder& build, const uint32_t* pc);
void translateInstMove(IrBuilder& build, const uint32_t* pc);
void translateInstGetUpval(IrBuilder& build, const uint32_t* pc);
void translateInstSetUpval(IrBuilder& build, const uint32_t* pc);
void translateInstCloseUpvals(IrBuilder& build, const uint32_t* pc);
void translateInstCapture(IrBuilder& build, const uint32_t* pc);
void translateInstNewClosure(IrBuilder& build, const uint32_t* pc, int pcpos);
void translateInstNewTable(IrBuilder& build, const uint32_t* pc, int pcpos);
void translateInstDupTable(IrBuilder& build, const uint32_t* pc, int pcpos);
void translateInstConcat(IrBuilder& build, const uint32_t* pc, int pcpos);
void translateInstNot(IrBuilder& build, const uint32_t* pc);
void translateInstAndX(IrBuilder& build, const uint32_t* pc, IrOp right);
void translateInstOrX(IrBuilder& build, const uint32_t* pc, IrOp right);

} // namespace CodeGen
} // namespace Vorn
