// The IR of one function: blocks of instructions whose operands name instructions, blocks and
// constants by their index, so the vectors may grow while operands stay valid.
#pragma once

#include "Vorn/Bytecode.h"
#include "Vorn/CodeGenShared.h"
#include "Vorn/IrCfgInfo.h"
#include "Vorn/DenseHash.h"
#include "Vorn/IrCommands.h"
#include "Vorn/SmallVector.h"

#include <stdint.h>

#include <utility>
#include <vector>

struct Proto;

namespace Vorn
{
namespace CodeGen
{

// ~0 in a block or instruction index: there is none.
constexpr uint32_t kNoIndex = ~0u;

enum class IrValueKind : uint8_t
{
    Unknown,
    None, // the command produces no value
    Tag,
    Int,
    Int64,
    Pointer,
    Float,
    Double,
    Tvalue, // a whole VM value, or a vector payload
};

enum class IrCmd : uint8_t
{
#define VORN_IR_ENUMERATOR(name, ...) name,
    VORN_IR_COMMANDS(VORN_IR_ENUMERATOR)
#undef VORN_IR_ENUMERATOR
};

constexpr unsigned kIrCmdCount = 0
#define VORN_IR_COUNT(name, ...) +1
    VORN_IR_COMMANDS(VORN_IR_COUNT)
#undef VORN_IR_COUNT
    ;
static_assert(kIrCmdCount == 216, "a command number is part of every listing");

// The traits column of the command table.
namespace IrCmdTraits
{

enum : uint16_t
{
    Plain = 0,
    // Ends its block.
    EndsBlock = 1 << 0,
    // May call into the VM, where Lua code can run (a metamethod, a call, a fallback), so the
    // environment may turn unsafe: appending one marks its block, which then takes no implicit
    // safe-environment check.
    CallsVm = 1 << 1,
    // Calls a VM routine too (the import lookup, the list store, the table iteration step, the
    // closure copy) but leaves its block unmarked, as imports are cached only in a safe environment
    // and the other three run no Lua code. Values kept for VM registers are stale after either kind.
    CallsVmRoutine = 1 << 2,
    // Only keeps an index or a use in place: lowered to nothing, and its operands are no uses there.
    Pseudo = 1 << 3,
    // Reads or writes the data of a buffer or userdata (operand A) at an index (operand B).
    ReadsBuffer = 1 << 4,
    WritesBuffer = 1 << 5,
};

// A store's kind of stored value in bits 8 to 11, Unknown for the commands that store none whole.
constexpr unsigned kStoredKindShift = 8;

constexpr uint16_t Stores(IrValueKind kind)
{
    return uint16_t(unsigned(kind) << kStoredKindShift);
}

constexpr IrValueKind Pointer = IrValueKind::Pointer, Double = IrValueKind::Double, Int = IrValueKind::Int, Int64 = IrValueKind::Int64,
                      Tvalue = IrValueKind::Tvalue;
// The kind of the value operand's command.
constexpr IrValueKind OperandKind = IrValueKind::None;

#define VORN_IR_TRAITS(name, kind, traits, ...) uint16_t(traits),
constexpr uint16_t kByCmd[] = {VORN_IR_COMMANDS(VORN_IR_TRAITS)};
#undef VORN_IR_TRAITS

constexpr uint16_t of(IrCmd cmd)
{
    return kByCmd[unsigned(cmd)];
}

} // namespace IrCmdTraits

enum class IrCondition : uint8_t
{
    Eq,
    NotEq,
    Lt,
    NotLt,
    Le,
    NotLe,
    Gt,
    NotGt,
    Ge,
    NotGe,

    ULt,
    ULe,
    UGt,
    UGe,

    Count,
};

enum class IrOpKind : uint32_t
{
    None,
    Undef,
    Constant, // index into IrFunction::constants
    Condition, // an IrCondition
    Inst, // index into IrFunction::instructions
    Block, // index into IrFunction::blocks
    VmReg,
    VmConst, // index into the function's constant table
    VmUpvalue,
    VmExit, // bytecode index where the interpreter resumes
};

// One word: the kind in the low 4 bits, the index in the high 28, so the zero word is None.
struct IrOp
{
    IrOpKind kind : 4;
    uint32_t index : 28;

    constexpr IrOp()
        : kind(IrOpKind::None)
        , index(0)
    {
    }

    constexpr IrOp(IrOpKind opKind, uint32_t opIndex)
        : kind(opKind)
        , index(opIndex)
    {
    }

    bool operator==(IrOp other) const
    {
        return kind == other.kind && index == other.index;
    }

    bool operator!=(IrOp other) const
    {
        return !(*this == other);
    }
};

static_assert(sizeof(IrOp) == sizeof(uint32_t), "operands are passed and stored as one word");

// The VmExit index (all 28 bits set) that stands for the function's entry, not a bytecode index.
constexpr uint32_t kVmExitEntryGuardPc = (1u << 28) - 1;

enum class IrConstKind : uint8_t
{
    Int,
    Int64,
    Uint,
    Double,
    Tag,
    Import, // an import id in valueUint
};

struct IrConst
{
    IrConstKind kind;

    union
    {
        int valueInt;
        long long valueInt64;
        unsigned valueUint;
        double valueDouble;
        uint8_t valueTag;
    };
};

enum class IrBlockKind : uint8_t
{
    Bytecode, // starts at a bytecode basic-block boundary
    Fallback, // the slow path of one bytecode instruction
    Internal, // made inside a translation
    Linear, // made by the linear-block optimization
    Exit, // syncs registers before a VM exit
    Dead,
};

// The block began with an implicit CHECK_SAFE_ENV of its start pc.
constexpr uint8_t kBlockFlagImplicitSafeEnvCheck = 1 << 0;
// An instruction of the block may call into the VM.
constexpr uint8_t kBlockFlagMayCallVm = 1 << 1;
// The block belongs to the argument type guards at function entry.
constexpr uint8_t kBlockFlagEntryArgCheck = 1 << 2;

struct IrBlock
{
    explicit IrBlock(IrBlockKind blockKind)
        : kind(blockKind)
    {
    }

    IrBlockKind kind;
    uint8_t flags = 0;
    uint16_t useCount = 0; // Block operands naming this block

    uint32_t start = kNoIndex; // first instruction
    uint32_t finish = kNoIndex; // the terminator

    // Layout order: blocks of one chain share a sortKey and follow each other by chainPos.
    uint32_t sortKey = kNoIndex;
    uint32_t chainPos = 0;
    uint32_t gluedTo = kNoIndex; // the block that must directly follow this one

    uint32_t startPc = kNoIndex; // the bytecode index the block belongs to

    Label label;
};

struct IrInst
{
    IrCmd cmd;
    SmallVector<IrOp, 6> ops;

    uint32_t lastUse = 0;
    uint16_t useCount = 0; // Inst operands naming this instruction

    // Kept by the lowerings; the IR only sets their "no register" defaults.
    uint8_t regX64 = 0x80;
    uint8_t regA64 = 0;
    bool reusedReg = false;
    bool spilled = false;
    bool needsReload = false;
};

struct BytecodeMapping
{
    uint32_t irIndex = kNoIndex; // first IR instruction emitted for the bytecode instruction
    uint32_t asmOffset = kNoIndex; // set by the lowering
};

// The types one bytecode instruction reads and produces; VBT_ANY where nothing is known.
struct BytecodeTypes
{
    uint8_t result = VBT_ANY;
    uint8_t a = VBT_ANY;
    uint8_t b = VBT_ANY;
    uint8_t c = VBT_ANY; // only fast calls with three arguments set it
};

// The declared type of one VM register over the instructions startpc <= pc < endpc.
struct BytecodeRegTypeInfo
{
    uint8_t type = VBT_ANY; // the optional bit may be set
    uint8_t reg = 0;
    int32_t startpc = 0;
    int32_t endpc = 0;
};

// What is known of the types of one function's parameters, registers and upvalues.
struct BytecodeTypeInfo
{
    std::vector<uint8_t> argTypes; // parameter i is register i
    std::vector<BytecodeRegTypeInfo> regTypes;
    std::vector<uint8_t> upvalTypes;

    // Built with the sorted regTypes: the ranges of register r are regTypes[regTypeStarts[r] ..
    // regTypeStarts[r + 1]).
    std::vector<uint32_t> regTypeStarts;
};

// A bytecode basic block, first to last instruction inclusive; finishpc is -1 while open.
struct BytecodeBlock
{
    int startpc = 0;
    int finishpc = -1;
};

// A store recorded at a guard leaving for the interpreter, copied as it stood then.
struct VmExitStoreRecord
{
    uint32_t instIdx = kNoIndex;
    IrInst inst{IrCmd::NOP, {}};
};

// The pending stores of one register that an exit has to redo: tag, value and full store, in this
// order, for those that were pending.
struct VmExitStoreInfo
{
    uint8_t reg = 0;
    SmallVector<VmExitStoreRecord, 2> records;
};

struct VmExitSyncInfo
{
    std::vector<VmExitStoreInfo> stores; // by descending register
    IrOp exitBlock; // the block that redoes the stores before leaving; none when not needed
    IrOp exitTarget; // the VM exit the guard named when it was recorded
    SmallVector<IrOp, 2> usedValues; // the main path's values the exit block reads
};

// Where an IR value can be reloaded from instead of spilled: a VM register or constant holding
// it, as a plain copy or as the number a conversion made of it. An empty op means nowhere.
struct ValueRestoreLocation
{
    IrOp op;
    uint8_t kind = uint8_t(IrValueKind::Unknown); // an IrValueKind: of the value stored there
    uint8_t conversionCmd = uint8_t(IrCmd::NOP); // INT_TO_NUM or UINT_TO_NUM for a converted copy
    bool lazy = false; // the store that put it there was removed
};

static_assert(sizeof(ValueRestoreLocation) == 8, "one word of operand and three bytes of facts");

// Left by dead store removal for a store it removed: the value could still be in that register.
struct StoreLocationHint
{
    IrOp location; // the VM register the store wrote
    uint32_t inst = kNoIndex; // the instruction whose value it stored
    uint8_t kind = uint8_t(IrValueKind::Unknown);
};

struct IrFunction
{
    std::vector<IrBlock> blocks;
    std::vector<IrInst> instructions;
    std::vector<IrConst> constants;

    std::vector<BytecodeMapping> bcMapping;
    uint32_t entryBlock = 0;

    // Four words per execution counter, as native execution data keeps them: kind, bytecode pc
    // (-1 for none), then the 64-bit count that native code increments.
    std::vector<uint32_t> counterData;
    std::vector<ValueRestoreLocation> valueRestoreOps; // by instruction
    std::vector<uint32_t> validRestoreOpBlocks;
    DenseHashMap<uint32_t, StoreLocationHint> storeLocationHints{kNoIndex}; // by the removed store's index

    DenseHashMap<uint32_t, VmExitSyncInfo> exitSyncInfo{kNoIndex};
    DenseHashMap<uint32_t, uint32_t> exitBlockInst{kNoIndex};

    std::vector<BytecodeBlock> bcBlocks;
    std::vector<BytecodeTypes> bcTypes; // one per bytecode instruction

    // The types as loaded, and the working copy that type inference refines.
    BytecodeTypeInfo loadedTypeInfo;
    BytecodeTypeInfo typeInfo;

    Proto* proto = nullptr;
    bool variadic = false;

    CfgInfo cfg;
    RegisterSet definedRegs; // written by any live block

    bool recordCounters = false;

    // Written by the lowering: byte offsets of the entry block's code and of the function's end.
    uint32_t entryLocation = 0;
    uint32_t endLocation = 0;

    LoweringStats* stats = nullptr;
    // State of the random padding between blocks; 0 as built.
    uint64_t jitRngState = 0;

    // Per block: the value tag of each VM register known at the block's exit (0xff: any tag).
    std::vector<std::vector<uint8_t>> blockExitTags;

    // Some instruction or block has more uses than a use count holds. The saturated counts no
    // longer drop, so nothing in use is killed, but the counts are not exact: the compile driver
    // must skip the function.
    bool useCountOverflow = false;

    IrBlock& blockOp(IrOp op)
    {
        VORN_ASSERT(op.kind == IrOpKind::Block);
        return blocks[op.index];
    }

    IrInst& instOp(IrOp op)
    {
        VORN_ASSERT(op.kind == IrOpKind::Inst);
        return instructions[op.index];
    }

    const IrConst& constOp(IrOp op) const
    {
        VORN_ASSERT(op.kind == IrOpKind::Constant);
        return constants[op.index];
    }

    void recordRestoreLocation(uint32_t index, ValueRestoreLocation location)
    {
        if (index >= valueRestoreOps.size())
            valueRestoreOps.resize(index + 1);
        valueRestoreOps[index] = location;
    }

    uint32_t getBlockIndex(const IrBlock& block) const
    {
        VORN_ASSERT(&block >= blocks.data() && &block < blocks.data() + blocks.size());
        return uint32_t(&block - blocks.data());
    }
};

// Facts of a command, from its row of the command table.
const char* getCmdName(IrCmd cmd);
IrValueKind getCmdValueKind(IrCmd cmd);

constexpr bool hasCmdTrait(IrCmd cmd, uint16_t trait)
{
    return (IrCmdTraits::of(cmd) & trait) != 0;
}

constexpr bool isBlockTerminator(IrCmd cmd)
{
    return hasCmdTrait(cmd, IrCmdTraits::EndsBlock);
}

constexpr bool mayCallVm(IrCmd cmd)
{
    return hasCmdTrait(cmd, IrCmdTraits::CallsVm);
}

// Any call into the VM, marking the block or not.
constexpr bool callsIntoVm(IrCmd cmd)
{
    return hasCmdTrait(cmd, IrCmdTraits::CallsVm | IrCmdTraits::CallsVmRoutine);
}

constexpr bool isPseudoCmd(IrCmd cmd)
{
    return hasCmdTrait(cmd, IrCmdTraits::Pseudo);
}

constexpr bool readsBuffer(IrCmd cmd)
{
    return hasCmdTrait(cmd, IrCmdTraits::ReadsBuffer);
}

constexpr bool writesBuffer(IrCmd cmd)
{
    return hasCmdTrait(cmd, IrCmdTraits::WritesBuffer);
}

// The kind of value a store writes whole into its location; None: the kind of the value operand's
// command; Unknown: not such a store.
constexpr IrValueKind getStoredKind(IrCmd cmd)
{
    return IrValueKind((IrCmdTraits::of(cmd) >> IrCmdTraits::kStoredKindShift) & 0xf);
}

// Guards: commands that leave for their target operand (a block, a VM exit or undef) when their
// check fails.
bool isGuardCmd(IrCmd cmd);
// The guard's target operand; None for other commands.
IrOp getGuardTarget(const IrInst& inst);

const char* getBlockKindName(IrBlockKind kind);
const char* getValueKindName(IrValueKind kind);

extern const char* const textForCondition[size_t(IrCondition::Count)];

} // namespace CodeGen
} // namespace Vorn
