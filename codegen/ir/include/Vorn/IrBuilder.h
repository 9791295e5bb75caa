// Builds the IR of one function from its bytecode, and appends to it later: the optimization passes
// add and clone instructions through the same builder.
#pragma once

#include "Vorn/Bytecode.h"
#include "Vorn/CodeGenShared.h"
#include "Vorn/DenseHash.h"
#include "Vorn/IrData.h"

#include <stdint.h>

#include <initializer_list>
#include <vector>

struct Proto;

namespace Vorn
{
namespace CodeGen
{

constexpr uint32_t kNoAssociatedBlockIndex = ~0u;

// False while a debugger has a breakpoint patched into the function's code: its instruction is
// elsewhere, and the compile driver leaves the function to the interpreter.
bool irBuildable(const Proto* proto);

struct IrBuilder
{
    // A constant's kind and its value widened to 64 bits, so equal bits of different kinds differ.
    struct ConstantKey
    {
        IrConstKind kind;
        uint64_t value;

        bool operator==(const ConstantKey& other) const
        {
            return kind == other.kind && value == other.value;
        }
    };

    struct ConstantKeyHash
    {
        size_t operator()(const ConstantKey& key) const;
    };

    // An open numeric for loop.
    struct NumericLoopInfo
    {
        IrOp step; // a Double constant, or undef
        int startPc = 0; // the loop body's first instruction
    };

    explicit IrBuilder(const HostIrHooks& hostHooks);

    // Only for a function whose code irBuildable accepts.
    void buildFunctionIr(Proto* proto);
    void rebuildBytecodeBasicBlocks(Proto* proto);
    void translateInst(VornOpcode op, const uint32_t* pc, int i);
    void handleFastcallFallback(IrOp fallbackOrUndef, const uint32_t* pc, int i);

    bool isInternalBlock(IrOp block);
    void beginBlock(IrOp block);

    // Copies the blocks' instructions to the end of the active block, in list order.
    void clone(const std::vector<uint32_t>& sourceBlocks, bool removeCurrentTerminator);

    IrOp undef();
    IrOp constInt(int value);
    IrOp constUint(unsigned value);
    IrOp constInt64(long long value);
    IrOp constDouble(double value);
    IrOp constTag(uint8_t value);
    IrOp constImport(unsigned value);

    IrOp cond(IrCondition cond);
    IrOp vmReg(uint8_t index);
    IrOp vmConst(uint32_t index);
    IrOp vmUpvalue(uint8_t index);
    IrOp vmExit(uint32_t pc);

    IrOp inst(IrCmd cmd);
    IrOp inst(IrCmd cmd, IrOp a);
    IrOp inst(IrCmd cmd, IrOp a, IrOp b);
    IrOp inst(IrCmd cmd, IrOp a, IrOp b, IrOp c);
    IrOp inst(IrCmd cmd, IrOp a, IrOp b, IrOp c, IrOp d);
    IrOp inst(IrCmd cmd, IrOp a, IrOp b, IrOp c, IrOp d, IrOp e);
    IrOp inst(IrCmd cmd, IrOp a, IrOp b, IrOp c, IrOp d, IrOp e, IrOp f);
    IrOp inst(IrCmd cmd, IrOp a, IrOp b, IrOp c, IrOp d, IrOp e, IrOp f, IrOp g);
    IrOp inst(IrCmd cmd, std::initializer_list<IrOp> ops);
    IrOp inst(IrCmd cmd, const SmallVector<IrOp, 6>& ops);

    IrOp block(IrBlockKind kind);
    // The block that starts at pc, or a fresh block for it each time when none starts there.
    IrOp blockAtInst(uint32_t pc);
    IrOp fallbackBlock(uint32_t pc);

    // Emits LOAD_TAG of location and CHECK_TAG of it against tag; returns the check.
    IrOp loadAndCheckTag(IrOp location, uint8_t tag, IrOp target);
    IrOp checkSafeEnv(int pc);

    const HostIrHooks& hooks;

    bool inTerminatedBlock = false;
    bool interruptRequested = false;

    bool activeFastcallFallback = false;
    IrOp fastcallFallbackReturn;

    // Where translation continues after the current instruction; -1: the next instruction.
    int nextPcOverride = -1;

    IrFunction function;

    uint32_t activeBlock = kNoIndex;

    std::vector<uint32_t> blockForPc;

    std::vector<NumericLoopInfo> numericLoopStack;

    DenseHashMap<ConstantKey, uint32_t, ConstantKeyHash> constantMap;

private:
    IrOp constAny(IrConst constant, uint64_t key);
    void emitEntryGuards();
    IrOp blockForPcOrNew(uint32_t pc);
};

// Begins the fallback block after the fast path, which jumps to next; the block of next is begun
// when the scope ends, so translation continues there after the fallback code.
struct FallbackStreamScope
{
    FallbackStreamScope(IrBuilder& builder, IrOp fallback, IrOp nextBlock);
    ~FallbackStreamScope();

    FallbackStreamScope(const FallbackStreamScope&) = delete;
    FallbackStreamScope& operator=(const FallbackStreamScope&) = delete;

    IrBuilder& build;
    IrOp next;
};

} // namespace CodeGen
} // namespace Vorn
