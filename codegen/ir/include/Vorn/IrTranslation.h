// Translators of single bytecode instructions into IR, one per instruction family; the builder's
// translateInst dispatches to them.
#pragma once

#include "Vorn/IrData.h"

#include <stdint.h>

struct Proto;

namespace Vorn
{
namespace CodeGen
{

struct IrBuilder;

// The types of the instruction at pcpos; instructions past the recorded ones have no information.
BytecodeTypes bytecodeTypesAt(const IrFunction& function, int pcpos);

// The block at the destination of the instruction's D jump.
IrOp jumpTarget(IrBuilder& build, const uint32_t* pc, int pcpos);
// A fall-through block made inside the translation is begun by it; a bytecode block is begun by
// the translation loop.
void beginIfInternal(IrBuilder& build, IrOp block);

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

// Indexing, globals, imports and method calls. The string-keyed forms serve their userdata forms
// too; a method call reports true when a host hook emitted it together with the call after it.
void translateInstGetTable(IrBuilder& build, const uint32_t* pc, int pcpos);
void translateInstSetTable(IrBuilder& build, const uint32_t* pc, int pcpos);
void translateInstGetTableN(IrBuilder& build, const uint32_t* pc, int pcpos);
void translateInstSetTableN(IrBuilder& build, const uint32_t* pc, int pcpos);
void translateInstGetTableKS(IrBuilder& build, const uint32_t* pc, int pcpos);
void translateInstSetTableKS(IrBuilder& build, const uint32_t* pc, int pcpos);
void translateInstGetGlobal(IrBuilder& build, const uint32_t* pc, int pcpos);
void translateInstSetGlobal(IrBuilder& build, const uint32_t* pc, int pcpos);
void translateInstGetImport(IrBuilder& build, const uint32_t* pc, int pcpos);
bool translateInstNamecall(IrBuilder& build, const uint32_t* pc, int pcpos);

// Loops. The translation loop brackets every numeric loop with the prepare and loop hooks, which
// keep the builder's stack of open numeric loops.
void beforeInstForNPrep(IrBuilder& build, const uint32_t* pc, int pcpos);
void afterInstForNLoop(IrBuilder& build, const uint32_t* pc);
void translateInstForNPrep(IrBuilder& build, const uint32_t* pc, int pcpos);
void translateInstForNLoop(IrBuilder& build, const uint32_t* pc, int pcpos);
void translateInstForGPrep(IrBuilder& build, const uint32_t* pc, int pcpos);
void translateInstForGPrepNext(IrBuilder& build, const uint32_t* pc, int pcpos);
void translateInstForGPrepInext(IrBuilder& build, const uint32_t* pc, int pcpos);
void translateInstForGLoop(IrBuilder& build, const uint32_t* pc, int pcpos);
void translateInstForGLoopIpairs(IrBuilder& build, const uint32_t* pc, int pcpos);

// A compare that jumps over a LOADB false / LOADB true pair into one register only computes a
// boolean; its shortcut form stores the comparison result directly.
bool isDirectCompare(Proto* proto, const uint32_t* pc, int pcpos);

void translateInstJump(IrBuilder& build, const uint32_t* pc, int pcpos);
void translateInstJumpBack(IrBuilder& build, const uint32_t* pc, int pcpos);
void translateInstJumpX(IrBuilder& build, const uint32_t* pc, int pcpos);
void translateInstJumpIf(IrBuilder& build, const uint32_t* pc, int pcpos, bool not_);
void translateInstJumpIfEq(IrBuilder& build, const uint32_t* pc, int pcpos, bool not_);
void translateInstJumpIfEqShortcut(IrBuilder& build, const uint32_t* pc, int pcpos, bool not_);
void translateInstJumpIfCond(IrBuilder& build, const uint32_t* pc, int pcpos, IrCondition cond);
void translateInstJumpxEqNil(IrBuilder& build, const uint32_t* pc, int pcpos);
void translateInstJumpxEqB(IrBuilder& build, const uint32_t* pc, int pcpos);
void translateInstJumpxEqN(IrBuilder& build, const uint32_t* pc, int pcpos);
void translateInstJumpxEqS(IrBuilder& build, const uint32_t* pc, int pcpos);
void translateInstJumpxEqNilShortcut(IrBuilder& build, const uint32_t* pc, int pcpos);
void translateInstJumpxEqBShortcut(IrBuilder& build, const uint32_t* pc, int pcpos);
void translateInstJumpxEqNShortcut(IrBuilder& build, const uint32_t* pc, int pcpos);
void translateInstJumpxEqSShortcut(IrBuilder& build, const uint32_t* pc, int pcpos);
void translateInstCmpProto(IrBuilder& build, const uint32_t* pc, int pcpos);

// Arithmetic takes the VM's metamethod event of the operation; a constant operand's register is -1.
void translateInstBinary(IrBuilder& build, const uint32_t* pc, int pcpos, int tm);
void translateInstBinaryK(IrBuilder& build, const uint32_t* pc, int pcpos, int tm);
void translateInstBinaryRK(IrBuilder& build, const uint32_t* pc, int pcpos, int tm);
void translateInstBinaryNumeric(IrBuilder& build, int ra, int rb, int rc, IrOp opb, IrOp opc, int pcpos, int tm);
void translateBinaryNumericFallbackIfRequired(IrBuilder& build, IrOp fallback, int ra, IrOp opb, IrOp opc, int tm, int pcpos);
void translateInstMinus(IrBuilder& build, const uint32_t* pc, int pcpos);
void translateInstLength(IrBuilder& build, const uint32_t* pc, int pcpos);

// A fast call's builtin, inline or through the VM's fast function; the result is the fallback
// block that keeps the ordinary call, or undef when the call after the instruction is skipped.
IrOp translateFastCallN(IrBuilder& build, const uint32_t* pc, int pcpos, bool customParams, int customParamCount, IrOp customArgs, IrOp customArg3);
void translateInstFastCall(IrBuilder& build, VornOpcode op, const uint32_t* pc, int pcpos);

} // namespace CodeGen
} // namespace Vorn
