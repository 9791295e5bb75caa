// Editing the IR in place with exact use counts, block layout order, and the lookups that the
// translation, the analyses and the lowerings share.
#pragma once

#include "Vorn/Bytecode.h"
#include "Vorn/IrData.h"

#include <stddef.h>
#include <stdint.h>

#include <optional>
#include <vector>

namespace Vorn
{
namespace CodeGen
{

// Use counting and instruction editing. Whatever loses its last use is killed at once, and so
// is whatever that releases in turn; block 0 is never killed that way.
void addUse(IrFunction& function, IrOp op);
void removeUse(IrFunction& function, IrOp op);

// The instruction becomes NOP and releases its operands; only for instructions without users.
void kill(IrFunction& function, IrInst& inst);
// Kills the unreferenced instructions from last down to first.
void kill(IrFunction& function, uint32_t first, uint32_t last);
// Kills the block whatever its index and uses, with its unreferenced instructions.
void kill(IrFunction& function, IrBlock& block);

// The new operand is counted before the old one is released, so op replaced by itself survives.
void replace(IrFunction& function, IrOp& op, IrOp replacement);
// Puts replacement at index inside block. A terminator put in place of a non-terminator ends the
// block there; should that kill the block, the replacement is dropped.
void replace(IrFunction& function, IrBlock& block, uint32_t index, IrInst replacement);

// The instruction becomes SUBSTITUTE of replacement and keeps its users until they take over the
// substituted value through applySubstitutions (one level at a time).
void substitute(IrFunction& function, IrInst& inst, IrOp replacement);
void applySubstitutions(IrFunction& function, IrOp& op);
void applySubstitutions(IrFunction& function, IrInst& inst);

// Blocks.
// Kills every block after block 0 that nothing names.
void killUnusedBlocks(IrFunction& function);
// All blocks, dead ones included: ordinary blocks, then fallback blocks, then exit blocks, each
// group by sortKey and chainPos (and by block index where those are equal).
std::vector<uint32_t> getSortedBlockOrder(IrFunction& function);
// The first live block after position i of the order; block itself when there is none.
IrBlock& getNextBlock(IrFunction& function, const std::vector<uint32_t>& sortedBlocks, IrBlock& block, size_t i);
// The block that block's final JUMP continues its chain with, or null.
IrBlock* tryGetNextBlockInChain(IrFunction& function, IrBlock& block);
bool isEntryBlock(const IrBlock& block);

// Bytecode: instruction lengths and jump targets are the bytecode format's own (getOpLength,
// getJumpTarget); these classify the opcodes by how their jumps are encoded.
bool isJumpD(VornOpcode op); // the signed D field is a jump offset
bool isSkipC(VornOpcode op); // the C field skips instructions
bool isFastCall(VornOpcode op); // the FASTCALL family, whose C field skips to past the fallback call

IrValueKind getConstValueKind(const IrConst& constant);

// Conditions 0 to 9 negate to their neighbour, the unsigned ones to their complement, and any
// other value to Count.
IrCondition getNegatedCondition(IrCondition cond);

// The condition evaluated on two values; unsigned conditions compare the integers' bit patterns
// and are false for doubles, unknown conditions are false.
bool compare(int a, int b, IrCondition cond);
bool compare(long long a, long long b, IrCondition cond);
bool compare(double a, double b, IrCondition cond);

// Tags and bytecode types.
bool isGCO(uint8_t tag);
bool isUserdataBytecodeType(uint8_t type);
bool isCustomUserdataBytecodeType(uint8_t type);
bool isExpectedOrUnknownBytecodeType(uint8_t type, VornBytecodeType expected);
std::optional<uint8_t> tryGetVornTagForBcType(uint8_t bcType, bool ignoreOptional);
// The tag that the instruction producing op is known to give its value.
std::optional<uint8_t> tryGetOperandTag(IrFunction& function, IrOp op);

// The operator kind the host's userdata hooks receive for a metamethod event.
HostMetamethod tmToHostMetamethod(int event);

} // namespace CodeGen
} // namespace Vorn
