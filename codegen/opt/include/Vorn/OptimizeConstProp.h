// Constant propagation over block chains: a block and the blocks it reaches by unconditional
// jumps into single-predecessor blocks are walked as one, carrying what is known of VM registers,
// loaded values and the heap from instruction to instruction, and the IR is rewritten in place.
#pragma once

#include "Vorn/Bytecode.h"
#include "Vorn/DenseHash.h"
#include "Vorn/IrBuilder.h"
#include "Vorn/IrData.h"

#include <stdint.h>

#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace Vorn
{
namespace CodeGen
{

constexpr uint8_t kUnknownTag = 0xff;

struct RegisterFacts
{
    uint8_t tag = kUnknownTag;
    IrOp value; // a constant when the register's value is known
    uint32_t version = 0; // raised whenever the register's contents may have changed
};

// The instruction holds what was loaded from reg while reg had this version; outdated once the
// register's version has moved past it.
struct RegisterLink
{
    uint8_t reg = 0;
    uint32_t version = 0;
};

// Value numbering compares the command and the operand words only.
struct IrInstHash
{
    size_t operator()(const IrInst& key) const;
};

struct IrInstEq
{
    bool operator()(const IrInst& a, const IrInst& b) const;
};

struct ArrayValueEntry
{
    uint32_t pointer = kNoIndex; // GET_ARR_ADDR instruction
    IrOp offset; // slot key
    uint32_t value = kNoIndex; // the instruction that last stored or loaded the slot
};

struct NumberedInstruction
{
    uint32_t index = kNoIndex;
    uint32_t startPos = 0; // instCounter when recorded
    uint32_t finishPos = 0; // instCounter when last reused
};

struct NodeSlotState
{
    uint32_t index = kNoIndex; // CHECK_SLOT_MATCH instruction
    bool hasValue = false; // the slot is known to hold a non-nil value
};

struct BufferLoadStoreInfo
{
    uint8_t loadCmd = 0; // the read; for a write, the read it answers
    uint8_t size = 0; // bytes
    uint8_t tag = 0; // object-tag constant of the access
    bool fromStore = false;
    IrOp buffer;
    IrOp value; // the read instruction or the stored value
    int offset = 0;
};

struct ConstPropState
{
    ConstPropState(IrBuilder& irBuilder, IrFunction& irFunction);

    // Register facts. An operand resolves to a register when it is one, or when it is an
    // instruction with a valid link; every query or update that resolves raises maxReg.
    uint8_t tryGetTag(IrOp op);
    IrOp tryGetValue(IrOp op);
    const RegisterLink* tryGetRegLink(IrOp instOp) const;
    void updateTag(IrOp op, uint8_t tag);
    void saveTag(IrOp op, uint8_t tag);
    void saveValue(IrOp op, IrOp value);
    void createRegLink(uint32_t instIdx, IrOp reg);
    // Tag and value unknown, version raised.
    void forgetRegister(uint8_t reg);
    // Only the tag, or only the value, unknown; version raised.
    void forgetTag(uint8_t reg);
    void forgetValue(uint8_t reg);

    // The register operand with its version folded into the index, for value numbering keys.
    IrOp versionedVmReg(IrOp reg);
    bool isCaptured(IrOp reg) const;

    // Value numbering.
    bool isUsableEntry(uint32_t instIdx) const;
    void substituteOrRecord(IrInst& inst, uint32_t instIdx);

    // Versioned register loads.
    std::optional<uint32_t> getPreviousVersionedLoadIndex(IrCmd cmd, IrOp reg);
    std::optional<std::pair<uint32_t, IrCmd>> getPreviousVersionedLoadForTag(uint8_t tag, IrOp reg);
    bool substituteOrRecordVmRegLoad(IrInst& load);
    void forwardVmRegStoreToLoad(IrInst& store, IrCmd loadCmd);
    bool substituteTagLoadWithTValueData(IrBuilder& irBuilder, IrInst& loadTag);
    bool substituteOrRecordValueLoadWithTValueData(IrBuilder& irBuilder, IrInst& load);
    bool tryRedirectVmRegLoadToTValueOrigin(IrInst& load);

    // Invalidations.
    void clear();
    void invalidateValuePropagation();
    void invalidateHeapTableData();
    void invalidateTableArraySize();
    void invalidateHeap();
    void invalidateBufferCaches();
    void invalidateUserCall();
    // A count of -1 reaches up to maxReg.
    void invalidateRegisterRange(int first, int count);

    IrBuilder& build;
    IrFunction& function;

    RegisterFacts regs[256];
    int maxReg = 0;
    uint32_t instCounter = 0;

    bool inSafeEnv = false;
    bool checkedGc = false;

    DenseHashMap<uint32_t, RegisterLink> regLinks{kNoIndex};
    DenseHashMap<uint32_t, uint8_t> tvalueTags{kNoIndex};
    DenseHashMap<uint32_t, IrOp> tvalueValues{kNoIndex};

    DenseHashMap<IrInst, uint32_t, IrInstHash, IrInstEq> valueMap{IrInst{IrCmd::NOP, {}}};

    DenseHashMap<uint8_t, uint32_t> upvalueLoads{0xff};
    DenseHashMap<uint32_t, uint32_t> slotValues{kNoIndex};
    std::vector<ArrayValueEntry> arraySlotValues;

    std::vector<uint32_t> numToIndexCache;
    std::vector<NumberedInstruction> slotAddrCache;
    std::vector<NodeSlotState> slotMatchCache;
    std::vector<uint32_t> arrAddrCache;
    std::vector<uint32_t> arraySizeCheckCache;
    std::vector<uint32_t> bufferLenCheckCache;
    std::vector<uint32_t> userdataTagChecks;
    std::vector<BufferLoadStoreInfo> bufferAccesses;

    uint32_t envLoadInst = kNoIndex;

    DenseHashSet<uint32_t> notReadonlyTables{kNoIndex};
    DenseHashSet<uint32_t> noMetatableTables{kNoIndex};
    DenseHashMap<uint32_t, int> tableArraySizes{kNoIndex};

    std::vector<uint32_t> overlapScratch;

private:
    RegisterFacts& facts(uint32_t reg);
    RegisterFacts* resolve(IrOp op);
    uint32_t indexOf(const IrInst& inst) const;
};

// The key of the array slot an address of GET_ARR_ADDR reaches with a further byte offset.
IrOp getCombinedArrayLoadOffsetOp(IrBuilder& build, const IrInst& address, IrOp offset);

// The most live ranges [startPos, finishPos] of the cache overlapping at once from entry l on,
// counting the earlier ones still live at its start; scratch is work storage.
uint32_t getMaxInternalOverlap(std::vector<uint32_t>& scratch, const std::vector<NumberedInstruction>& cache, size_t l);

// The tag a type name given by type() (or by typeof() when fromTypeof) stands for, or
// kUnknownTag.
uint8_t tryGetTagForTypename(std::string_view name, bool fromTypeof);

// An index as base * multiplier + offset, through additions and multiplications by small
// integral constants.
struct OffsetBase
{
    IrOp base;
    int multiplier = 1;
    int offset = 0;
};

OffsetBase getOffsetBase(const IrFunction& function, IrOp op);

// Buffer bounds checks of one buffer: the earlier check is widened to cover the later one, which
// is killed. delta is the later index minus the earlier one; block holds the later check.
bool tryMergeAndKillBufferLengthCheck(IrBuilder& build, IrFunction& function, IrInst& check, IrInst& earlier, int delta);
bool tryMergeBufferRangeCheck(IrBuilder& build, IrFunction& function, IrBlock& block, IrInst& check, IrInst& earlier);

// Copies short paths of blocks behind a shared jump target into a block only the jumping block
// reaches, and propagates constants into the copy. Runs after constPropInBlockChains.
void createLinearBlocks(IrBuilder& build);

// What a fast builtin call leaves known: heap facts it may change are dropped, and so are the
// registers from its first result up.
void handleBuiltinEffects(ConstPropState& state, VornBuiltinFunction builtin, uint32_t firstReturnRegister, int resultCount);

// Entry facts of a chain's first block: argument types where nothing overwrites the argument,
// then the tags all predecessors agree on at their exits.
void setupBlockEntryState(IrBuilder& build, IrFunction& function, IrBlock& block, ConstPropState& state);

void constPropInInst(ConstPropState& state, IrBuilder& build, IrFunction& function, IrBlock& block, IrInst& inst, uint32_t index);

// Needs the function's cfg (computeCfgInfo) and no unreachable blocks.
void constPropInBlockChains(IrBuilder& build);

} // namespace CodeGen
} // namespace Vorn
