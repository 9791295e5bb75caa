// Instruction sequences the x64 lowering and the module helpers share: number comparisons with
// their jumps, table-node lookup, calls of VM functions through the native context, write
// barriers, the collector step, and the larger sequences of calls, returns, list stores and
// generic-for steps.
#pragma once

#include "Vorn/CodeGenShared.h"
#include "Vorn/ConditionX64.h"
#include "Vorn/EmitCommonX64.h"
#include "Vorn/IrData.h"
#include "Vorn/OperandX64.h"
#include "Vorn/RegisterX64.h"

#include <stdint.h>

// The VM's metamethod events
enum TMS : int;

namespace Vorn
{
namespace CodeGen
{
namespace X64
{

class AssemblyBuilderX64;
class IrRegAllocX64;

constexpr OperandX64 stackClosure = qword[rsp + kStackClosureOffset];
constexpr OperandX64 stackCode = qword[rsp + kStackCodeOffset];

// VM register i as a whole (the address without a size), its value word and its tag word; the
// same for constant i.
constexpr OperandX64 vmReg(int i)
{
    return OperandX64(SizeX64::none, noreg, 1, regBase, 16 * i);
}

constexpr OperandX64 vmRegValue(SizeX64 size, int i)
{
    return OperandX64(size, noreg, 1, regBase, 16 * i);
}

constexpr OperandX64 vmRegTag(int i)
{
    return OperandX64(SizeX64::dword, noreg, 1, regBase, 16 * i + 12);
}

constexpr OperandX64 vmConst(int i)
{
    return OperandX64(SizeX64::none, noreg, 1, regConstants, 16 * i);
}

constexpr OperandX64 vmConstValue(SizeX64 size, int i)
{
    return OperandX64(size, noreg, 1, regConstants, 16 * i);
}

constexpr OperandX64 vmConstTag(int i)
{
    return OperandX64(SizeX64::dword, noreg, 1, regConstants, 16 * i + 12);
}


// The condition of an integer compare; Zero for anything else
ConditionX64 getConditionInt(IrCondition cond);

// Jumps to label when cond holds for the numbers lhs and rhs; tmp, a vector register, takes a
// compared operand that is not in a register. An unordered result never counts as less, and does
// as not equal. Eq and the unsigned conditions emit no jump.
void jumpOnNumberCmp(AssemblyBuilderX64& build, RegisterX64 tmp, OperandX64 lhs, OperandX64 rhs, IrCondition cond, Label& label, bool floatPrecision);

// node := the node of table the instruction at pcpos predicts
void getTableNodeAtCachedSlot(AssemblyBuilderX64& build, RegisterX64 tmp, RegisterX64 node, RegisterX64 table, int pcpos);

// numi := numd as an integer, or a jump to label when it has none
void convertNumberToIndexOrJump(AssemblyBuilderX64& build, RegisterX64 tmp, RegisterX64 numd, RegisterX64 numi, Label& label);

// Jumps to skip unless storing the value (ra held whole, or the VM register or constant raOp, with
// tag ratag or -1) into the black object needs the forward barrier.
void checkObjectBarrierConditions(AssemblyBuilderX64& build, RegisterX64 tmp, RegisterX64 object, RegisterX64 ra, IrOp raOp, int ratag, Label& skip);

// The VM functions native code calls through its context: each reloads regBase after the call,
// which may move the stack.
// luaV_doarith of the event tm, one of TM_ADD to TM_UNM: R(ra) := b op c
void callArithHelper(IrRegAllocX64& regs, AssemblyBuilderX64& build, int ra, OperandX64 b, OperandX64 c, TMS tm);
void callLengthHelper(IrRegAllocX64& regs, AssemblyBuilderX64& build, int ra, int rb);
void callGetTable(IrRegAllocX64& regs, AssemblyBuilderX64& build, int rb, OperandX64 c, int ra);
void callSetTable(IrRegAllocX64& regs, AssemblyBuilderX64& build, int rb, OperandX64 c, int ra);

// The forward barrier of storing ra (or the value of raOp) into object
void callBarrierObject(IrRegAllocX64& regs, AssemblyBuilderX64& build, RegisterX64 object, IrOp objectOp, RegisterX64 ra, IrOp raOp, int ratag);
// A black table back to gray
void callBarrierTableFast(IrRegAllocX64& regs, AssemblyBuilderX64& build, RegisterX64 table, IrOp tableOp);
// A collector step once the heap has grown past its threshold
void callStepGc(IrRegAllocX64& regs, AssemblyBuilderX64& build);

// The fallback of the instruction at pcpos, whose function is at byte offset of the native context
void emitFallback(IrRegAllocX64& regs, AssemblyBuilderX64& build, int offset, int pcpos);

// The call of R(ra) with nparams arguments (-1: up to the top) for nresults results
void emitInstCall(IrRegAllocX64& regs, AssemblyBuilderX64& build, ModuleHelpers& helpers, int ra, int nparams, int nresults);
// Stores count values from R(rb) (-1: up to the top) into the array of the table in R(ra) from
// index on; no resize test when the array is known to hold knownSize.
void emitInstSetList(IrRegAllocX64& regs, AssemblyBuilderX64& build, int ra, int rb, int count, uint32_t index, int knownSize);
// One step of a generic for over a table's array, then its nodes; jumps to loopRepeat with the
// next key and value.
void emitInstForGLoop(IrRegAllocX64& regs, AssemblyBuilderX64& build, int ra, int aux, Label& loopRepeat);
// The library calls with two results (frexp and modf) for builtin bfid; nothing for others
void emitBuiltin(IrRegAllocX64& regs, AssemblyBuilderX64& build, int bfid, int ra, int arg, int nresults);

// Copies the results from R(ra) on to the frame's function slot and leaves through the return
// helper.
void emitInstReturn(AssemblyBuilderX64& build, ModuleHelpers& helpers, int ra, int actualResults, bool functionVariadic);

} // namespace X64
} // namespace CodeGen
} // namespace Vorn
