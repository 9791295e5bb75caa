// The register roles of the command table give register liveness and value-location tracking the
// same answers as the per-command rules they replaced, written out below as those analyses had
// them: for every command over a grid of operand shapes, and for every instruction of the corpus's
// IR; and the walk the optimizer's passes share reports uses before definitions. That the IR the
// builder makes keeps to each row's operand kinds the verifier checks.

#include "IrCorpusFunctions.h"
#include "Vorn/Test/IrFixture.h"

#include "Vorn/IrAnalysis.h"
#include "Vorn/IrBuilder.h"
#include "Vorn/IrCommandRoles.h"
#include "Vorn/IrValueLocationTracking.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

using namespace Vorn::LuaCorpus;

namespace Vorn
{
namespace CodeGen
{
namespace
{

// The rules as the two analyses wrote them, command by command.
namespace Reference
{

// Reads the signed value without looking at the operand's kind, so the position must hold an
// integer constant; countOperand is the variant that checks.
int intAt(const IrFunction& function, const IrInst& inst, size_t position)
{
    return function.constOp(inst.ops[position]).valueInt;
}

// Operands 2 to 4 name the arguments. A count of -1 reads from the first register to the top, and
// 0 reads nothing. From 3 up, an undefined third operand means the arguments sit in consecutive
// registers: count 4 from R2 reads R2 to R5. Otherwise the operands are read one by one.
void invokeFastcallArgs(BlockVmRegLiveInComputation& v, const IrInst& inst, int argCount)
{
    IrOp first = inst.ops[2], second = inst.ops[3], third = inst.ops[4];
    // The second and third arguments can be something other than registers, such as constants, and
    // those read no register.
    auto useIfReg = [&v](IrOp op) {
        if (op.kind == IrOpKind::VmReg)
            v.useReg(int(op.index));
    };
    if (argCount == -1)
    {
        v.useVarargs(int(first.index));
    }
    else if (argCount == 1 || argCount == 2)
    {
        v.useReg(int(first.index));
        if (argCount == 2)
            useIfReg(second);
    }
    else if (argCount >= 3)
    {
        if (third.kind == IrOpKind::Undef)
        {
            v.useRange(int(first.index), argCount);
        }
        else
        {
            v.useReg(int(first.index));
            useIfReg(second);
            useIfReg(third);
        }
    }
}

// Each case reports its reads before its writes, so a command that does both to one register, as
// CONCAT does, shows the read first. Calls through useIfReg check the operand's kind; direct calls
// take the operand's index as a register number and rely on the command having a register there.
void liveness(BlockVmRegLiveInComputation& v, const IrFunction& function, const IrInst& inst)
{
    auto reg = [&inst](size_t position) { return int(inst.ops[position].index); };
    auto isReg = [&inst](size_t position) { return inst.ops[position].kind == IrOpKind::VmReg; };
    auto count = [&](size_t position) { return intAt(function, inst, position); };
    auto useIfReg = [&](size_t position) {
        if (isReg(position))
            v.useReg(reg(position));
    };

    switch (inst.cmd)
    {
    case IrCmd::LOAD_TAG:
    case IrCmd::LOAD_POINTER:
    case IrCmd::LOAD_DOUBLE:
    case IrCmd::LOAD_INT:
    case IrCmd::LOAD_INT64:
    case IrCmd::LOAD_FLOAT:
    case IrCmd::LOAD_TVALUE:
    case IrCmd::CMP_TAG:
    case IrCmd::JUMP_EQ_TAG:
    // the operands x64 memory-operand folding reads straight from a register
    case IrCmd::FLOOR_NUM:
    case IrCmd::CEIL_NUM:
    case IrCmd::ROUND_NUM:
    case IrCmd::SQRT_NUM:
    case IrCmd::ABS_NUM:
    case IrCmd::JUMP_CMP_NUM:
    case IrCmd::CHECK_TAG:
        useIfReg(0);
        break;
    case IrCmd::ADD_NUM:
    case IrCmd::SUB_NUM:
    case IrCmd::MUL_NUM:
    case IrCmd::DIV_NUM:
    case IrCmd::IDIV_NUM:
    case IrCmd::MOD_NUM:
    case IrCmd::MIN_NUM:
    case IrCmd::MAX_NUM:
        // For these arithmetic commands the second operand is the one that may be a register, so
        // the first is not looked at.
        useIfReg(1);
        break;
    case IrCmd::CHECK_TRUTHY:
        useIfReg(0);
        useIfReg(1);
        break;
    case IrCmd::STORE_TAG:
    case IrCmd::STORE_EXTRA:
    case IrCmd::STORE_POINTER:
    case IrCmd::STORE_DOUBLE:
    case IrCmd::STORE_INT:
    case IrCmd::STORE_INT64:
    case IrCmd::STORE_VECTOR:
    case IrCmd::STORE_TVALUE:
    case IrCmd::STORE_SPLIT_TVALUE:
        // A store can also go through an address held in an instruction result; it then defines no
        // register.
        if (isReg(0))
            v.defReg(reg(0));
        break;
    case IrCmd::CMP_ANY:
        v.useReg(reg(0));
        v.useReg(reg(1));
        break;
    case IrCmd::JUMP_IF_TRUTHY:
    case IrCmd::JUMP_IF_FALSY:
    case IrCmd::GET_TYPEOF:
    case IrCmd::FINDUPVAL:
        v.useReg(reg(0));
        break;
    case IrCmd::ADJUST_STACK_TO_REG:
        v.defVarargs(reg(0));
        break;
    case IrCmd::FASTCALL:
        v.useReg(reg(2));
        v.defRange(reg(1), count(3));
        break;
    case IrCmd::INVOKE_FASTCALL:
        invokeFastcallArgs(v, inst, count(5));
        v.defRange(reg(1), count(6));
        break;
    case IrCmd::DO_ARITH:
        useIfReg(1);
        useIfReg(2);
        v.defReg(reg(0));
        break;
    case IrCmd::DO_LEN:
        v.useReg(reg(1));
        v.defReg(reg(0));
        break;
    case IrCmd::GET_TABLE:
        v.useReg(reg(1));
        useIfReg(2);
        v.defReg(reg(0));
        break;
    case IrCmd::SET_TABLE:
        v.useReg(reg(0));
        v.useReg(reg(1));
        useIfReg(2);
        break;
    case IrCmd::GET_CACHED_IMPORT:
        v.defReg(reg(0));
        break;
    case IrCmd::CONCAT:
        // The operands and results share the same registers: R3 with a count of 3 reads R3 to R5
        // and then writes them.
        v.useRange(reg(0), count(1));
        v.defRange(reg(0), count(1));
        break;
    case IrCmd::BARRIER_OBJ:
    case IrCmd::BARRIER_TABLE_FORWARD:
        useIfReg(1);
        break;
    case IrCmd::CAPTURE:
        useIfReg(0);
        // A second operand of 1 also marks the register as captured; with other values the capture
        // counts as a plain read.
        if (count(1) == 1)
            v.capturedRegs.set(size_t(reg(0)));
        break;
    case IrCmd::SETLIST:
        v.useReg(reg(1));
        v.useRange(reg(2), count(3));
        break;
    case IrCmd::CALL:
        v.useReg(reg(0));
        // The called value sits in the first register and its arguments follow it, while results
        // start again at the first register. R4 with counts 2 and 1 reads R4, R5 and R6 and writes
        // R4.
        v.useRange(reg(0) + 1, count(1));
        v.defRange(reg(0), count(2));
        break;
    case IrCmd::RETURN:
    case IrCmd::MARK_USED:
        v.useRange(reg(0), count(1));
        break;
    case IrCmd::FORGLOOP:
        // For a loop at R10 with a count of 2 this reads R11 and R12 and writes R12, R13 and R14.
        // The fallback form below reads R10 as well.
        v.useReg(reg(0) + 1);
        v.useReg(reg(0) + 2);
        v.defReg(reg(0) + 2);
        v.defRange(reg(0) + 3, count(1));
        break;
    case IrCmd::FORGLOOP_FALLBACK:
        v.useReg(reg(0));
        v.useReg(reg(0) + 1);
        v.useReg(reg(0) + 2);
        v.defReg(reg(0) + 2);
        // The low byte alone is the variable count, so an operand of 0x102 means two registers and
        // -1 becomes 255.
        v.defRange(reg(0) + 3, count(1) & 0xff);
        break;
    case IrCmd::FORGPREP_XNEXT_FALLBACK:
    case IrCmd::FALLBACK_SETGLOBAL:
        v.useReg(reg(1));
        break;
    case IrCmd::FALLBACK_GETGLOBAL:
    case IrCmd::FALLBACK_DUPCLOSURE:
        v.defReg(reg(1));
        break;
    case IrCmd::FALLBACK_GETTABLEKS:
        v.useReg(reg(2));
        v.defReg(reg(1));
        break;
    case IrCmd::FALLBACK_SETTABLEKS:
        v.useReg(reg(1));
        v.useReg(reg(2));
        break;
    case IrCmd::FALLBACK_NAMECALL:
        v.useReg(reg(2));
        v.defReg(reg(1));
        v.defReg(reg(1) + 1);
        break;
    case IrCmd::FALLBACK_GETVARARGS:
        v.defRange(reg(1), count(2));
        break;
    case IrCmd::FALLBACK_FORGPREP:
        v.useRange(reg(1), 3);
        v.defRange(reg(1), 3);
        break;
    // A command not listed is taken to touch no register, so the derived rules must report nothing
    // for it either.
    default:
        break;
    }
}

// An operand that is not a constant gives 0. Signed and unsigned constants keep their value in
// different fields, so the kind decides which one is read.
int countOperand(const IrFunction& function, IrOp op)
{
    if (op.kind != IrOpKind::Constant)
        return 0;
    const IrConst& c = function.constOp(op);
    return c.kind == IrConstKind::Uint ? int(c.valueUint) : c.valueInt;
}

// Drops what the tracker remembers about the registers that the instruction is about to overwrite.
// It has to run before afterLowering, which may record a new location for the same register.
void beforeLowering(IrValueLocationTracking& t, const IrFunction& function, const IrInst& inst)
{
    // Operand lists differ in length, so a missing operand reads as a default IrOp instead of
    // running past the end.
    auto op = [&](size_t k) { return k < inst.ops.size() ? inst.ops[k] : IrOp(); };
    auto rangeFrom = [&](IrOp reg, int count) {
        if (reg.kind == IrOpKind::VmReg)
            t.invalidateRestoreVmRegs(int(reg.index), count);
    };

    switch (inst.cmd)
    {
    case IrCmd::STORE_TAG:
        // The tag store stands apart from the other stores because it is the one command here that
        // passes true.
        return t.invalidateRestoreOp(op(0), true);
    case IrCmd::STORE_EXTRA:
    case IrCmd::STORE_POINTER:
    case IrCmd::STORE_DOUBLE:
    case IrCmd::STORE_INT:
    case IrCmd::STORE_INT64:
    case IrCmd::STORE_VECTOR:
    case IrCmd::STORE_TVALUE:
    case IrCmd::STORE_SPLIT_TVALUE:
    case IrCmd::DO_ARITH:
    case IrCmd::DO_LEN:
    case IrCmd::GET_TABLE:
    case IrCmd::GET_CACHED_IMPORT:
        return t.invalidateRestoreOp(op(0), false);
    case IrCmd::FALLBACK_GETGLOBAL:
    case IrCmd::FALLBACK_GETTABLEKS:
    case IrCmd::FALLBACK_DUPCLOSURE:
        return t.invalidateRestoreOp(op(1), false);
    case IrCmd::ADJUST_STACK_TO_REG:
    case IrCmd::CALL:
        // For CALL this is wider than the liveness rule: the range is open from the first register
        // up, whatever the result count says.
        return rangeFrom(op(0), -1);
    case IrCmd::FASTCALL:
        return rangeFrom(op(1), countOperand(function, op(3)));
    case IrCmd::INVOKE_FASTCALL:
        return rangeFrom(op(1), countOperand(function, op(6)));
    case IrCmd::CONCAT:
        return rangeFrom(op(0), countOperand(function, op(1)));
    case IrCmd::FALLBACK_NAMECALL:
        return rangeFrom(op(1), 2);
    case IrCmd::FALLBACK_GETVARARGS:
        return rangeFrom(op(1), countOperand(function, op(2)));
    case IrCmd::FALLBACK_FORGPREP:
        return rangeFrom(op(1), 3);
    case IrCmd::FORGLOOP:
    case IrCmd::FORGLOOP_FALLBACK:
        // Everything from the third loop register up to maxReg is dropped, without reading the
        // variable count. For a loop at R10 that is R12 and above, and the cap at 255 keeps the
        // register number valid.
        if (op(0).kind == IrOpKind::VmReg)
            for (int reg = int(op(0).index) + 2; reg <= t.maxReg && reg <= 255; ++reg)
                t.invalidateRestoreOp(IrOp(IrOpKind::VmReg, uint32_t(reg)), false);
        return;
    default:
        return;
    }
}

void afterLowering(IrValueLocationTracking& t, IrFunction& function, IrInst& inst, uint32_t index)
{
    // After a store the value also sits in the target, so it can be restored from there. Operands
    // that are not instruction results have nothing to record.
    auto storedValue = [&](size_t k) {
        if (k >= inst.ops.size() || inst.ops[k].kind != IrOpKind::Inst)
            return;
        IrInst& source = function.instructions[inst.ops[k].index];
        // If this store is the value's last use there is nothing left to restore, unless the
        // tracker says its arguments can be rematerialized through it.
        if (source.lastUse != index || t.canRematerializeArguments(source))
            t.recordRestoreOp(inst.ops[k].index, inst.ops[0]);
    };

    switch (inst.cmd)
    {
    case IrCmd::LOAD_TAG:
    case IrCmd::LOAD_POINTER:
    case IrCmd::LOAD_DOUBLE:
    case IrCmd::LOAD_INT:
    case IrCmd::LOAD_INT64:
    case IrCmd::LOAD_TVALUE:
        // The old record of the register is dropped first, so the value just loaded replaces it; a
        // source that is not a register goes straight to the recording.
        if (inst.ops[0].kind == IrOpKind::VmReg)
            t.invalidateRestoreOp(inst.ops[0], false);
        return t.recordRestoreOp(index, inst.ops[0]);
    case IrCmd::STORE_POINTER:
    case IrCmd::STORE_DOUBLE:
    case IrCmd::STORE_INT:
    case IrCmd::STORE_INT64:
    case IrCmd::STORE_TVALUE:
        return storedValue(1);
    case IrCmd::STORE_SPLIT_TVALUE:
        // The split store carries its value in operand 2, where the other stores have it in
        // operand 1.
        return storedValue(2);
    case IrCmd::NUM_TO_INT:
    case IrCmd::NUM_TO_UINT:
        // conversions are not register roles; the tracker's own rule stands
        return t.afterInstLowering(inst, index);
    default:
        return;
    }
}

} // namespace Reference

std::string describe(const IrFunction& function, const IrInst& inst)
{
    std::string text = getCmdName(inst.cmd);
    for (IrOp op : inst.ops)
    {
        text += " " + std::to_string(int(op.kind)) + ":" + std::to_string(op.index);
        if (op.kind == IrOpKind::Constant)
            text += "=" + std::to_string(function.constOp(op).valueInt);
    }
    return text;
}

bool sameSet(const RegisterSet& a, const RegisterSet& b)
{
    // The start of the tail means something only when there is a tail, so it is left out of the
    // comparison when neither set has one.
    return a.regs == b.regs && a.hasVarargTail == b.hasVarargTail && (!a.hasVarargTail || a.varargTailStart == b.varargTailStart);
}

// Both computations walk the same instructions from the same entry state, one instruction at a time.
struct LivenessPair
{
    // The sets are declared before the computations because members are built in declaration order
    // and each computation is constructed with its own pair.
    RegisterSet derivedDef, referenceDef;
    std::bitset<256> derivedCaptured, referenceCaptured;
    BlockVmRegLiveInComputation derived{derivedDef, derivedCaptured};
    BlockVmRegLiveInComputation reference{referenceDef, referenceCaptured};

    explicit LivenessPair(const RegisterSet& defined = {})
        : derivedDef(defined)
        , referenceDef(defined)
    {
    }

    void visit(const IrFunction& function, const IrInst& inst)
    {
        // Comparing after each instruction makes the first message name the command at fault. The
        // states are not reset afterwards, so a mismatch can be reported again for later
        // instructions.
        derived.visit(function, inst);
        Reference::liveness(reference, function, inst);
        EXPECT_TRUE(sameSet(derived.inRs, reference.inRs)) << "registers read by " << describe(function, inst);
        EXPECT_TRUE(sameSet(derivedDef, referenceDef)) << "registers written by " << describe(function, inst);
        EXPECT_EQ(derivedCaptured, referenceCaptured) << describe(function, inst);
    }
};

// Two copies of the function, one tracker each, as a lowering calls them; the listing's comments
// show every restore location recorded and lost, in order.
struct TrackingPair
{
    // The functions and logs are declared ahead of the trackers that are constructed with them.
    IrFunction derivedFunction, referenceFunction;
    AssemblyOptions options;
    LogBuilder derivedLog, referenceLog;
    IrValueLocationTracking derived{&derivedLog, derivedFunction};
    IrValueLocationTracking reference{&referenceLog, referenceFunction};

    explicit TrackingPair(const IrFunction& function)
        : derivedFunction(function)
        , referenceFunction(function)
    {
        options.includeRegSpills = true;
        // Both logs keep the address of this object's options, so a TrackingPair has to stay where
        // it was built.
        derivedLog.options = &options;
        referenceLog.options = &options;
    }

    // Runs both trackers in step, each on its own copy of the function, and can compare their
    // registers after each half. Callers must pass the indexes in lowering order, since the
    // trackers carry their state from one call to the next.
    void lower(uint32_t index, bool compare)
    {
        IrInst& inst = derivedFunction.instructions[index];
        derived.beforeInstLowering(inst);
        Reference::beforeLowering(reference, referenceFunction, referenceFunction.instructions[index]);
        if (compare)
            expectSameRegisters("before", inst);
        derived.afterInstLowering(inst, index);
        Reference::afterLowering(reference, referenceFunction, referenceFunction.instructions[index], index);
        if (compare)
            expectSameRegisters("after", inst);
    }

    void expectSameRegisters(const char* when, const IrInst& inst)
    {
        EXPECT_EQ(derived.maxReg, reference.maxReg) << when << " " << describe(derivedFunction, inst);
        // All 256 slots are compared, not just those up to maxReg, so a stale entry above it is
        // noticed too.
        EXPECT_TRUE(std::equal(derived.vmRegValue, derived.vmRegValue + 256, reference.vmRegValue))
            << "values held " << when << " " << describe(derivedFunction, inst);
    }

    void expectSameComments()
    {
        EXPECT_EQ(derivedLog.text, referenceLog.text);
    }
};

// Ranges that would run past register 255 are outside any frame; such shapes are not built.
struct RangeEnd
{
    // The highest register reported so far, gathered through the calls that visitVmRegDefsUses
    // makes.
    int last = 0;

    void useReg(int reg)
    {
        last = std::max(last, reg);
    }
    void defReg(int reg)
    {
        last = std::max(last, reg);
    }
    void useRange(int start, int count)
    {
        // Open and empty ranges count as one register: R5 with -1 ends at 5, while R5 with 3 ends
        // at 7.
        last = std::max(last, start + std::max(count, 1) - 1);
    }
    void defRange(int start, int count)
    {
        last = std::max(last, start + std::max(count, 1) - 1);
    }
};

// One instruction per command and operand shape, after loads of R0 to R15 that the trackers record.
struct CommandGrid
{
    IrFixture ir;
    // The loads are instructions 0 to 15, the LOAD_INT is 16 and the INT_TO_NUM is 17, so the
    // loads in the constructor must keep this number and order.
    static constexpr uint8_t kLoadedRegs = 16;
    // The INT_TO_NUM after the loads.
    static constexpr uint32_t kConversion = kLoadedRegs + 1;

    CommandGrid()
    {
        ir.begin(ir.block());
        // R1, R5, R9 and R13 are loaded as tags and the others as doubles, so the trackers hold
        // both sorts of value when the tested instruction comes.
        for (uint8_t reg = 0; reg < kLoadedRegs; ++reg)
            ir.inst(reg % 4 == 1 ? IrCmd::LOAD_TAG : IrCmd::LOAD_DOUBLE, {vmReg(reg)});
        // an INT_TO_NUM whose source lives on, to be stored
        IrOp integer = ir.inst(IrCmd::LOAD_INT, {vmReg(2)});
        ir.inst(IrCmd::INT_TO_NUM, {integer});
        // The tested instruction lands at index 18, so a last use of 1000 lies beyond everything
        // lowered in the grid.
        ir.at(integer).lastUse = 1000;
    }

    // Returns the preferred kind if the mask allows it and otherwise the first allowed kind in a
    // fixed order. An operand that takes instructions or constants therefore becomes the
    // conversion when Inst is preferred and the count constant when VmReg is.
    IrOp choice(IrOpKindMask mask, IrOp countConst, uint8_t reg, IrOpKind prefer)
    {
        auto allows = [mask](IrOpKind kind) { return (mask & irOpKindBit(kind)) != 0; };
        if (allows(prefer))
        {
            switch (prefer)
            {
            case IrOpKind::VmReg:
                return vmReg(reg);
            case IrOpKind::Inst:
                return IrOp(IrOpKind::Inst, kConversion);
            case IrOpKind::VmConst:
                return IrOp(IrOpKind::VmConst, 0);
            case IrOpKind::VmUpvalue:
                return IrOp(IrOpKind::VmUpvalue, 0);
            case IrOpKind::Undef:
                return IrOp(IrOpKind::Undef, 0);
            default:
                break;
            }
        }
        if (allows(IrOpKind::VmReg))
            return vmReg(reg);
        // Constants come before instruction results, so an operand that accepts both still carries
        // the count being tried.
        if (allows(IrOpKind::Constant))
            return countConst;
        if (allows(IrOpKind::Inst))
            return IrOp(IrOpKind::Inst, kConversion);
        if (allows(IrOpKind::Block))
            return IrOp(IrOpKind::Block, 0);
        if (allows(IrOpKind::VmExit))
            return vmExit(0);
        if (allows(IrOpKind::Condition))
            return IrOp(IrOpKind::Condition, 0);
        if (allows(IrOpKind::VmConst))
            return IrOp(IrOpKind::VmConst, 0);
        if (allows(IrOpKind::VmUpvalue))
            return IrOp(IrOpKind::VmUpvalue, 0);
        return IrOp(IrOpKind::Undef, 0);
    }

    // The instructions of one command: every count from -1 to 3 in its constant operands, and
    // each operand that takes several kinds once as each of them.
    std::vector<IrInst> shapes(IrCmd cmd)
    {
        const IrCmdRoles& roles = getCmdRoles(cmd);
        const IrOpKindMask undescribed = irOpKindBit(IrOpKind::VmReg) | irOpKindBit(IrOpKind::Inst) | irOpKindBit(IrOpKind::Constant);
        // A command whose operands are not described gets four, each of them a register, an
        // instruction result or a constant.
        size_t opCount = roles.opsDescribed ? roles.opCount : 4;
        auto maskAt = [&](size_t k) { return roles.opsDescribed ? roles.ops[k] : undescribed; };
        const IrOpKind alternatives[] = {IrOpKind::VmReg, IrOpKind::Inst, IrOpKind::VmConst, IrOpKind::VmUpvalue, IrOpKind::Undef};

        std::vector<IrInst> result;
        // Shared by all the counts, so a command without a constant operand is not built again for
        // each of them.
        std::set<std::vector<uint32_t>> seen;
        for (int count = -1; count <= 3; ++count)
        {
            IrOp countConst = ir.constInt(count);
            // One position at a time tries each alternative while the others prefer registers,
            // which keeps the grid far smaller than every combination of kinds.
            for (size_t varied = 0; varied < opCount; ++varied)
            {
                for (IrOpKind kind : alternatives)
                {
                    IrInst inst{cmd, {}};
                    std::vector<uint32_t> words;
                    for (size_t k = 0; k < opCount; ++k)
                    {
                        // The operands get R3, R5, R7 and so on, so no two share a register, and
                        // the first seven stay within the loaded R0 to R15.
                        uint8_t reg = uint8_t(3 + 2 * k);
                        IrOp op = choice(maskAt(k), countConst, reg, k == varied ? kind : IrOpKind::VmReg);
                        inst.ops.push_back(op);
                        words.push_back(uint32_t(op.kind) | op.index << 4);
                    }
                    // A kind that the mask refuses falls back to the same operand as another
                    // choice, so many combinations repeat and are skipped here.
                    if (seen.insert(words).second)
                        result.push_back(inst);
                }
            }
            // Without operands the loop over positions adds nothing, so the bare instruction is
            // added here.
            if (opCount == 0)
                result.push_back(IrInst{cmd, {}});
        }
        return result;
    }

    bool fitsFrame(const IrInst& inst)
    {
        RangeEnd end;
        // The visitor under test supplies the ranges. An open range counts as its first register,
        // so shapes with a count of -1 are not turned away for being open.
        visitVmRegDefsUses(ir.function, inst, end);
        return end.last < 200;
    }
};

// The visitor's calls in order, as text: "u4" a use of R4, "d4+2" a definition of R4 and R5,
// "u5+*" a use from R5 to the top.
struct RecordedEffects
{
    std::string text;

    void add(char kind, int start, int count)
    {
        text += (text.empty() ? "" : " ") + std::string(1, kind) + std::to_string(start);
        // A range of one register prints like a single register, so a call with one result shows
        // "d4" and not "d4+1".
        if (count != 1)
            text += count == -1 ? "+*" : "+" + std::to_string(count);
    }

    void useReg(int reg)
    {
        add('u', reg, 1);
    }
    void defReg(int reg)
    {
        add('d', reg, 1);
    }
    void useRange(int start, int count)
    {
        add('u', start, count);
    }
    void defRange(int start, int count)
    {
        add('d', start, count);
    }
};

TEST(IrCommandRoles, ReportUsesBeforeDefinitions)
{
    IrFixture ir;
    IrOp k0(IrOpKind::VmConst, 0);
    struct Case
    {
        const char* name;
        IrInst inst;
        const char* effects;
    };
    const Case cases[] = {
        {"call with counts", {IrCmd::CALL, {vmReg(4), ir.constInt(2), ir.constInt(1)}}, "u4 u5+2 d4"},
        {"call with open counts", {IrCmd::CALL, {vmReg(4), ir.constInt(-1), ir.constInt(-1)}}, "u4 u5+* d4+*"},
        {"fast call whose second argument is a constant",
            {IrCmd::INVOKE_FASTCALL, {ir.constInt(1), vmReg(1), vmReg(2), k0, IrOp(IrOpKind::Undef, 0), ir.constInt(2), ir.constInt(1)}}, "u2 d1"},
        {"generic loop", {IrCmd::FORGLOOP, {vmReg(10), ir.constInt(2), IrOp(IrOpKind::Block, 0), IrOp(IrOpKind::Block, 0)}}, "u11 u12 d12 d13+2"},
        {"loop preparation through the VM", {IrCmd::FALLBACK_FORGPREP, {ir.constInt(0), vmReg(3), IrOp(IrOpKind::Block, 0)}}, "u3+3 d3+3"},
        {"arithmetic with a constant", {IrCmd::DO_ARITH, {vmReg(1), vmReg(2), k0, ir.constInt(0)}}, "u2 d1"},
        {"stack top set from a register", {IrCmd::ADJUST_STACK_TO_REG, {vmReg(6), ir.constInt(0)}}, "d6+*"},
        {"tag store to an address", {IrCmd::STORE_TAG, {IrOp(IrOpKind::Inst, 0), ir.constInt(0)}}, ""},
    };
    for (const Case& c : cases)
    {
        RecordedEffects recorded;
        // The case's instruction need not belong to the function, which is passed so that the
        // count constants can be looked up.
        visitVmRegDefsUses(ir.function, c.inst, recorded);
        EXPECT_EQ(recorded.text, c.effects) << c.name;
    }
}

TEST(IrCommandRoles, EveryCommandKeepsItsRegisterRules)
{
    for (unsigned c = 0; c < kIrCmdCount; ++c)
    {
        IrCmd cmd = IrCmd(c);
        SCOPED_TRACE(getCmdName(cmd));
        // A new grid for each command keeps the constants added for one command out of the next.
        CommandGrid grid;
        for (const IrInst& shape : grid.shapes(cmd))
        {
            if (!grid.fitsFrame(shape))
                continue;
            // The second entry state has R4 to R9 defined and an open tail from R12. Operands at
            // R5, R7 and R9 thus start out defined, R3 and R11 do not, and R13 falls in the tail.
            for (const RegisterSet& defined : {RegisterSet{}, RegisterSet{std::bitset<256>(0x3f0), true, 12}})
                LivenessPair(defined).visit(grid.ir.function, shape);

            IrFunction function = grid.ir.function;
            uint32_t index = uint32_t(function.instructions.size());
            function.instructions.push_back(shape);
            TrackingPair tracking(function);
            // The loads are lowered first, so there are recorded locations for the tested
            // instruction to invalidate. Registers are compared at the last index alone, while the
            // comments cover the whole run.
            for (uint32_t i = 0; i <= index; ++i)
                tracking.lower(i, i == index);
            tracking.expectSameComments();
        }
    }
}

// Each block from an empty state for liveness; the whole function in block order for tracking.
void expectSameOverFunction(IrFunction& function)
{
    computeCfgInfo(function);
    std::vector<uint32_t> order = getSortedBlockOrder(function);
    // This has to come before the pair is built: the pair copies the function, and the rule for
    // stored values reads lastUse from that copy.
    updateLastUseLocations(function, order);

    TrackingPair tracking(function);
    for (uint32_t b : order)
    {
        const IrBlock& block = function.blocks[b];
        // Dead blocks and blocks that were never begun have no instructions to walk, and kNoIndex
        // must not be used as a start index.
        if (block.kind == IrBlockKind::Dead || block.start == kNoIndex)
            continue;
        LivenessPair liveness;
        // The finish index is that of the block's last instruction, so the bound is inclusive.
        for (uint32_t i = block.start; i <= block.finish; ++i)
        {
            liveness.visit(function, function.instructions[i]);
            tracking.lower(i, true);
        }
    }
    tracking.expectSameComments();
}

TEST(IrCommandRoles, CorpusIrKeepsItsRegisterRules)
{
    std::vector<fs::path> files = luaFilesUnder(ownCorpus());
    // An empty corpus would let the comparison pass without checking anything; the instruction
    // count at the end guards against the same when files yield no functions.
    ASSERT_FALSE(files.empty());
    size_t instructions = 0;

    forEachCorpusFunction(files, [&](IrBuilder& build, Proto*) {
        expectSameOverFunction(build.function);
        instructions += build.function.instructions.size();
    });
    EXPECT_GT(instructions, 0u);
}

} // namespace
} // namespace CodeGen
} // namespace Vorn
