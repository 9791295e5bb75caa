// What the IR builder learns from a function's bytecode before translating it: the declared types,
// the basic blocks, and the types every instruction reads and produces.
#pragma once

#include "Vorn/Bytecode.h"
#include "Vorn/CodeGenShared.h"
#include "Vorn/IrData.h"

#include <stdint.h>

#include <array>
#include <vector>

namespace Vorn
{
namespace CodeGen
{

// Fills typeInfo from the prototype's type-information blob and keeps a copy as loadedTypeInfo.
void loadBytecodeTypeInfo(IrFunction& function);

// Appends the bytecode basic blocks; jumpTargets has a non-zero byte for every instruction that
// starts a block.
void buildBytecodeBlocks(IrFunction& function, const std::vector<uint8_t>& jumpTargets);

// Sorts the register ranges by register and end, and builds the per-register index over them.
void prepareRegTypeInfoLookups(BytecodeTypeInfo& info);

// The first of reg's ranges that covers pc, or null; none when pc is at or past the end of all of them.
BytecodeRegTypeInfo* findRegTypeRange(BytecodeTypeInfo& info, uint8_t reg, int pc);

// The type of reg at pc: its covering range's type when that is known (also stored in regTags),
// else regTags[reg].
uint8_t getRegTag(std::array<uint8_t, 256>& regTags, BytecodeTypeInfo& info, uint8_t reg, int pc);

// Fills bcTypes for every instruction and refines typeInfo where it held VBT_ANY.
void analyzeBytecodeTypes(IrFunction& function, const HostIrHooks& hooks);

// Writes the argument and result types of a builtin; ids without a signature leave types as they are.
void applyBuiltinCall(VornBuiltinFunction bfid, BytecodeTypes& types);

} // namespace CodeGen
} // namespace Vorn
