/*
 * Turns the IR's memory, address and integer commands into arm64 instructions and supplies the
 * operand helpers that the rest of the lowering draws on. A command with a result usually fixes
 * its register with defineReg first, then asks regOp, the temp helpers or tempAddr for its
 * operands, which may emit reloads and constant moves on the spot, and last emits the instruction
 * itself. Register state is shared through regAlloc. An operand that can't be lowered sets error
 * and lowering runs on, so the flag, not the emitted code, tells whether the result can be used.
 */
#include "Vorn/IrLoweringA64.h"

#include "Vorn/BackendFlags.h"
#include "Vorn/Bytecode.h"
#include "Vorn/IrUtils.h"

#include "LoweringCommonA64.h"

#include "lgc.h"
#include "lobject.h"
#include "lstate.h"

#include <string.h>

// frexp's exponent comes back through a temporary of its own: w0 can be the temporary that holds
// the number tag both results are stored with.
VORN_FASTFLAGVARIABLE(VornCodegenFixTwoResA64Builtin, true)

namespace Vorn
{
namespace CodeGen
{
namespace A64
{

// The largest byte offset of an unscaled buffer access
constexpr uint32_t kMaxBufferImmOffset = 255;

// Indices up to this one are an immediate offset into a table's array
constexpr unsigned kMaxArrayImmIndex = 255;

// These turn an index into a byte offset within the shifted operand of an add: index 3 is 3 << 4 =
// 48 bytes for a value and 3 << 5 = 96 bytes for a node. If either size changed, the shifts would
// address the wrong element, which the asserts below stop at compile time.
constexpr int kTValueSizeLog2 = 4;
constexpr int kLuaNodeSizeLog2 = 5;
static_assert(sizeof(lua_TValue) == 1 << kTValueSizeLog2, "values are addressed by shifting");
static_assert(sizeof(LuaNode) == 1 << kLuaNodeSizeLog2, "nodes are addressed by shifting");

// The V bit of the flags ccmn sets when its condition fails
constexpr uint8_t kFlagV = 1;

constexpr int kTValueExtraOffset = offsetof(lua_TValue, extra);

// Integer compares: the signed relations the constant folder computes, on 32 and 64 bits alike
static const ConditionA64 kConditionsInt[] = {
    ConditionA64::Equal,
    ConditionA64::NotEqual,
    ConditionA64::Less,
    ConditionA64::GreaterEqual,
    ConditionA64::LessEqual,
    ConditionA64::Greater,
    ConditionA64::Greater,
    ConditionA64::LessEqual,
    ConditionA64::GreaterEqual,
    ConditionA64::Less,
    ConditionA64::CarryClear,
    ConditionA64::UnsignedLessEqual,
    ConditionA64::UnsignedGreater,
    ConditionA64::CarrySet,
};

// fcmp compares: an unordered result (NaN) makes exactly the Not forms hold
static const ConditionA64 kConditionsFP[] = {
    ConditionA64::Equal,
    ConditionA64::NotEqual,
    ConditionA64::Minus,
    ConditionA64::Plus,
    ConditionA64::UnsignedLessEqual,
    ConditionA64::UnsignedGreater,
    ConditionA64::Greater,
    ConditionA64::LessEqual,
    ConditionA64::GreaterEqual,
    ConditionA64::Less,
    ConditionA64::Always,
    ConditionA64::Always,
    ConditionA64::Always,
    ConditionA64::Always,
};

// Both tables are indexed by the enum's number, so a new or moved IR condition needs its row at
// the same place in each. The asserts catch a missing row, but not two rows in the wrong order.
static_assert(sizeof(kConditionsInt) / sizeof(kConditionsInt[0]) == size_t(IrCondition::Count), "one per IR condition");
static_assert(sizeof(kConditionsFP) / sizeof(kConditionsFP[0]) == size_t(IrCondition::Count), "one per IR condition");

// With the compared operands exchanged, by arm64 condition; Count where no condition fits
static const ConditionA64 kInverseConditions[] = {
    ConditionA64::Equal,
    ConditionA64::NotEqual,
    ConditionA64::UnsignedLessEqual,
    ConditionA64::UnsignedGreater,
    ConditionA64::Count,
    ConditionA64::Count,
    ConditionA64::Count,
    ConditionA64::Count,
    ConditionA64::CarryClear,
    ConditionA64::CarrySet,
    ConditionA64::LessEqual,
    ConditionA64::Greater,
    ConditionA64::Less,
    ConditionA64::GreaterEqual,
    ConditionA64::Count,
};

static_assert(sizeof(kInverseConditions) / sizeof(kInverseConditions[0]) == size_t(ConditionA64::Count), "one per condition");

// A number outside the enum gives Always instead of a read past the table's end.
ConditionA64 getConditionInt(IrCondition cond)
{
    return size_t(cond) < size_t(IrCondition::Count) ? kConditionsInt[size_t(cond)] : ConditionA64::Always;
}

// A 64-bit cmp sets the flags by the same rules as a 32-bit one, so the width matters to the
// compare instruction and not to the condition.
ConditionA64 getConditionInt64(IrCondition cond)
{
    return getConditionInt(cond);
}

// The flags of fcmp must not be read through getConditionInt. An unordered result sets C and V:
// the integer Less tests N against V and would hold for NaN, while Minus tests N alone and
// doesn't.
ConditionA64 getConditionFP(IrCondition cond)
{
    return size_t(cond) < size_t(IrCondition::Count) ? kConditionsFP[size_t(cond)] : ConditionA64::Always;
}

// This is not negation. It gives the condition for cmp b, a that matches cond for cmp a, b: Less
// becomes Greater, so 5 < x can be tested as x > 5, and Equal stays Equal. A result of Count can't
// be used in a branch.
ConditionA64 getInverseCondition(ConditionA64 cond)
{
    return size_t(cond) < size_t(ConditionA64::Count) ? kInverseConditions[size_t(cond)] : ConditionA64::Count;
}

// dst must not be src once offset exceeds kMaxImm12: the long form moves the offset into dst first
// and would destroy src before the add reads it. An offset of 4095 takes one add, 4096 a mov and
// an add.
void emitAddOffset(AssemblyBuilderA64& build, RegisterA64 dst, RegisterA64 src, size_t offset)
{
    if (offset <= kMaxImm12)
    {
        build.add(dst, src, uint16_t(offset));
    }
    else
    {
        build.mov(dst, int(offset));
        build.add(dst, dst, src);
    }
}

// Places a trap in the middle of the code and binds abort to it. Straight flow branches over the
// udf, so it is reached by a jump to abort and in no other way.
void emitAbort(AssemblyBuilderA64& build, Label& abort)
{
    Label skip;
    build.b(skip);
    build.setLabel(abort);
    build.udf();
    build.setLabel(skip);
}

// Calls the VM function in the given native context slot for the instruction at pcpos; for pcpos
// 10, x1 is regCode + 40. The four arguments fill x0 to x3, which leaves x4 for the call target.
// The base is reloaded afterwards because VM code can move the stack.
void emitFallback(AssemblyBuilderA64& build, int offset, int pcpos)
{
    build.mov(x0, regState);
    // The instruction's address; a negative pc compares as a huge offset
    emitAddOffset(build, x1, regCode, size_t(int64_t(pcpos) * 4));
    build.mov(x2, regBase);
    build.mov(x3, regConstants);
    emitCall(build, x4, size_t(offset));
    emitReloadBase(build);
}

// Returns false with nothing emitted when bfid is not a two-result builtin, so the caller can
// still choose another way. The argument is read as a double without a look at its tag, and live
// values are not spilled here; both are up to the caller.
bool emitBuiltin(AssemblyBuilderA64& build, IrFunction&, IrRegAllocA64& regs, int bfid, int res, int arg, int nresults)
{
    const TwoResultBuiltin* builtin = getTwoResultBuiltin(bfid);
    if (!builtin)
        return false;

    // The stored result comes back through the frame's scratch slot
    build.ldr(d0, vmRegAddress(arg));
    build.add(x0, sp, uint16_t(kStackTemporaryOffset));
    emitCall(build, x1, builtin->libmSlot);

    // After the call d0 holds the returned number and the stack slot the stored one; firstReturned
    // tells which of them is the first result. The other path goes through d1 because d0 still has
    // to supply the second result.
    if (builtin->firstReturned)
    {
        build.str(d0, vmRegAddress(res));
    }
    else
    {
        build.ldr(d1, stackTemporarySlot);
        build.str(d1, vmRegAddress(res));
    }
    // The tag register is filled after the call, which could otherwise overwrite it, and then
    // serves both results.
    RegisterA64 tag = regs.allocTemp(KindA64::w);
    build.mov(tag, LUA_TNUMBER);
    build.str(tag, vmRegAddress(res, kTValueTagOffset));

    // Unless exactly two results are wanted, res + 1 keeps its old contents.
    if (nresults == 2)
    {
        if (builtin->firstReturned)
        {
            RegisterA64 stored = FFlag::VornCodegenFixTwoResA64Builtin.value ? regs.allocTemp(KindA64::w) : w0;
            // The slot holds a 32-bit integer here, while the VM register needs a double, hence
            // the conversion. For 8.0, frexp returns 0.5 and stores 4, which becomes 4.0.
            build.ldr(stored, stackTemporarySlot);
            build.scvtf(d1, stored);
            build.str(d1, vmRegAddress(res + 1));
        }
        else
        {
            build.str(d0, vmRegAddress(res + 1));
        }
        build.str(tag, vmRegAddress(res + 1, kTValueTagOffset));
    }

    return true;
}

// The ranges leave out x18, the platform register, and the registers the calling convention makes
// a callee preserve: x19 and up, and the low halves of q8 to q15. Adding one of those would need
// code that saves and restores it.
IrLoweringA64::IrLoweringA64(LogBuilder* log, AssemblyBuilderA64& build, ModuleHelpers& moduleHelpers, IrFunction& ir, LoweringStats* loweringStats)
    : IrLoweringCore(log, moduleHelpers, ir, loweringStats)
    , assembler(build)
    , regAlloc(log, build, ir, loweringStats, {{x0, x15}, {x16, x17}, {q0, q7}, {q16, q31}})
{
    valueTracking.setRestoreCallback(this, restoreValue);
}

// Lets value tracking, which holds just a context pointer, reach this object's allocator. The
// constructor registers this as the context, so the object has to stay at its address while the
// callback is set.
void IrLoweringA64::restoreValue(void* context, IrInst& inst)
{
    static_cast<IrLoweringA64*>(context)->regAlloc.restoreReg(inst);
}

// Records where later commands find the result: regOp reads it back through getInstRegA64.
RegisterA64 IrLoweringA64::defineReg(IrInst& inst, RegisterA64 reg)
{
    setInstRegA64(inst, reg);
    return reg;
}

// The argument is unsigned, so a negative constant looks huge and is refused: ADD_INT with -1
// tests 0xffffffff and goes through a register.
static bool isSmallImm(uint64_t value)
{
    return value <= kMaxImm12;
}

void IrLoweringA64::lowerInstLoadStore(IrInst& inst, uint32_t index, const IrBlock&)
{
    IrOp a = operand(inst, 0);
    IrOp b = operand(inst, 1);
    IrOp c = operand(inst, 2);

    switch (inst.cmd)
    {
    case IrCmd::LOAD_TAG:
        loadValue(inst, index, KindA64::w, a, kTValueTagOffset);
        break;
    case IrCmd::LOAD_POINTER:
    case IrCmd::LOAD_INT64:
        loadValue(inst, index, KindA64::x, a, 0);
        break;
    case IrCmd::LOAD_DOUBLE:
        loadValue(inst, index, KindA64::d, a, 0);
        break;
    case IrCmd::LOAD_INT:
        loadValue(inst, index, KindA64::w, a, 0);
        break;
    case IrCmd::LOAD_FLOAT:
        // The byte offset selects a float within a vector: 4 reads the second lane of what
        // STORE_VECTOR writes.
        loadValue(inst, index, KindA64::s, a, intOp(b));
        break;
    case IrCmd::LOAD_TVALUE:
        loadValue(inst, index, KindA64::q, a, b.kind == IrOpKind::None ? 0 : intOp(b));
        break;
    case IrCmd::LOAD_ENV:
    {
        RegisterA64 r = defineReg(inst, regAlloc.allocReg(KindA64::x, index));
        assembler.ldr(r, AddressA64(regClosure, offsetof(Closure, env)));
        break;
    }
    case IrCmd::GET_ARR_ADDR:
        lowerGetArrAddr(inst, index);
        break;
    case IrCmd::GET_SLOT_NODE_ADDR:
    {
        // r may be the table's own register. That is why nodemask8 is read first and the node
        // pointer last: the load of the node pointer can overwrite the table.
        RegisterA64 r = defineReg(inst, regAlloc.allocReuse(KindA64::x, index, {a}));
        RegisterA64 word = regAlloc.allocTemp(KindA64::x);
        RegisterA64 slot = regAlloc.allocTemp(KindA64::w);

        // The slot the compiler predicted is the top byte of the instruction's word
        uint32_t pcOffset = uintOp(b) * uint32_t(sizeof(uint32_t));
        // In the far form word first holds the offset and then receives the loaded instruction, so
        // no further temporary is needed.
        if (pcOffset <= kMaxImm12)
        {
            assembler.ldr(castReg(KindA64::w, word), AddressA64(regCode, int(pcOffset)));
        }
        else
        {
            assembler.mov(word, int(pcOffset));
            assembler.ldr(castReg(KindA64::w, word), AddressA64(regCode, word));
        }

        RegisterA64 table = regOp(a);
        assembler.ldrb(slot, AddressA64(table, offsetof(LuaTable, nodemask8)));
        // A shift of -24 goes right. With a top byte of 5 and a nodemask8 of 3 the slot is 5 & 3 =
        // 1, and the result lies 1 << 5 = 32 bytes into the nodes. The mask keeps a prediction
        // made for a larger table inside this one; whether the node holds the wanted key is left
        // to a later test.
        assembler.and_(slot, slot, castReg(KindA64::w, word), -24);
        assembler.ldr(r, AddressA64(table, offsetof(LuaTable, node)));
        assembler.add(r, r, castReg(KindA64::x, slot), kLuaNodeSizeLog2);
        break;
    }
    case IrCmd::GET_HASH_NODE_ADDR:
    {
        RegisterA64 r = defineReg(inst, regAlloc.allocReuse(KindA64::x, index, {a}));
        RegisterA64 mask = regAlloc.allocTemp(KindA64::w);
        RegisterA64 slot = regAlloc.allocTemp(KindA64::w);

        // The hash modulo the node count, a power of two
        RegisterA64 table = regOp(a);
        // All ones shifted left by lsizenode mark the bits to drop. For lsizenode 3 the mask is
        // 0xfffffff8, so a hash of 45 leaves slot 5, 160 bytes into the nodes. slot carries the
        // shift count first and takes the hash only after the lsl has used it.
        assembler.mov(mask, -1);
        assembler.ldrb(slot, AddressA64(table, offsetof(LuaTable, lsizenode)));
        assembler.lsl(mask, mask, slot);
        assembler.mov(slot, int(uintOp(b)));
        assembler.bic(slot, slot, mask);
        assembler.ldr(r, AddressA64(table, offsetof(LuaTable, node)));
        assembler.add(r, r, castReg(KindA64::x, slot), kLuaNodeSizeLog2);
        break;
    }
    case IrCmd::GET_CLOSURE_UPVAL_ADDR:
    {
        RegisterA64 r = defineReg(inst, regAlloc.allocReuse(KindA64::x, index, {a}));
        // An undefined operand stands for the closure in regClosure. The result is the address of
        // the upvalue's slot: index 3 lies 48 bytes past uprefs.
        RegisterA64 closure = a.kind == IrOpKind::Undef ? regClosure : regOp(a);
        uint16_t offset = uint16_t(((b.index * sizeof(lua_TValue)) & 0xfff0) + offsetof(Closure, l.uprefs));
        assembler.add(r, closure, offset);
        break;
    }
    case IrCmd::STORE_TAG:
        storeConstant32(a, kTValueTagOffset, int(tagOp(b)));
        break;
    case IrCmd::STORE_EXTRA:
        storeConstant32(a, kTValueExtraOffset, intOp(b));
        break;
    case IrCmd::STORE_POINTER:
        // A pointer constant is null
        if (b.kind == IrOpKind::Constant)
            assembler.str(xzr, tempAddr(a, 0));
        else
            storeReg(castReg(KindA64::x, regOp(b)), a, 0);
        break;
    case IrCmd::STORE_DOUBLE:
    {
        // Only +0.0 is all zero bits
        uint64_t bits = 0;
        if (b.kind == IrOpKind::Constant)
        {
            double value = doubleOp(b);
            memcpy(&bits, &value, sizeof(bits));
        }
        // bits is also 0 for an operand in a register, so the kind has to be tested again. -0.0
        // has its sign bit set and takes the path below.
        if (b.kind == IrOpKind::Constant && bits == 0)
        {
            assembler.str(xzr, tempAddr(a, 0));
        }
        else
        {
            RegisterA64 value = tempDouble(b);
            assembler.str(value, tempAddr(a, 0));
        }
        break;
    }
    case IrCmd::STORE_INT:
        if (b.kind == IrOpKind::Constant && intOp(b) == 0)
        {
            assembler.str(wzr, tempAddr(a, 0));
        }
        else
        {
            RegisterA64 value = tempInt(b);
            assembler.str(value, tempAddr(a, 0));
        }
        break;
    case IrCmd::STORE_INT64:
        if (b.kind == IrOpKind::Constant && int64Op(b) == 0)
        {
            assembler.str(xzr, tempAddr(a, 0));
        }
        else
        {
            RegisterA64 value = tempInt64(b);
            assembler.str(value, tempAddr(a, 0));
        }
        break;
    case IrCmd::STORE_VECTOR:
    {
        // The lanes go out as three separate floats at offsets 0, 4 and 8, because a store of the
        // whole register would also overwrite the tag in the fourth word. That word changes only
        // when a tag operand is given.
        RegisterA64 x = tempFloat(b);
        RegisterA64 y = tempFloat(c);
        RegisterA64 z = tempFloat(operand(inst, 3));
        AddressA64 address = tempAddr(a, 0);
        for (RegisterA64 lane : {x, y, z})
        {
            assembler.str(lane, address);
            address.data += int(sizeof(float));
        }

        IrOp tag = operand(inst, 4);
        if (tag.kind != IrOpKind::None)
        {
            RegisterA64 temp = regAlloc.allocTemp(KindA64::w);
            assembler.mov(temp, int(tagOp(tag)));
            assembler.str(temp, tempAddr(a, kTValueTagOffset));
        }
        break;
    }
    case IrCmd::STORE_TVALUE:
    {
        int offset = c.kind == IrOpKind::None ? 0 : intOp(c);
        // One 128-bit store writes the payload and the tag together.
        RegisterA64 value = castReg(KindA64::q, regOp(b));
        assembler.str(value, tempAddr(a, offset));
        break;
    }
    case IrCmd::STORE_SPLIT_TVALUE:
        lowerStoreSplitTvalue(inst);
        break;
    case IrCmd::ADD_INT:
    {
        // r may take over the register of a or b, since the one instruction that writes it reads
        // both first. Addition commutes, so a constant on either side can be the immediate.
        RegisterA64 r = defineReg(inst, regAlloc.allocReuse(KindA64::w, index, {a, b}));
        if (b.kind == IrOpKind::Constant && isSmallImm(uintOp(b)))
            assembler.add(r, regOp(a), uint16_t(uintOp(b)));
        else if (a.kind == IrOpKind::Constant && isSmallImm(uintOp(a)))
            assembler.add(r, regOp(b), uint16_t(uintOp(a)));
        else
            emitBinaryInt(inst.cmd, r, a, b);
        break;
    }
    case IrCmd::SUB_INT:
    {
        // Only the right operand can be an immediate, as the operands can't trade places: for 5 -
        // x the 5 is loaded into a temporary.
        RegisterA64 r = defineReg(inst, regAlloc.allocReuse(KindA64::w, index, {a, b}));
        if (b.kind == IrOpKind::Constant && isSmallImm(uintOp(b)))
            assembler.sub(r, regOp(a), uint16_t(uintOp(b)));
        else
            emitBinaryInt(inst.cmd, r, a, b);
        break;
    }
    case IrCmd::SEXTI8_INT:
    case IrCmd::SEXTI16_INT:
    {
        // Bits above the field are ignored: 0x1ff taken as 8 bits is 0xff, which gives -1.
        RegisterA64 r = defineReg(inst, regAlloc.allocReuse(KindA64::w, index, {a}));
        assembler.sbfx(r, regOp(a), 0, inst.cmd == IrCmd::SEXTI8_INT ? 8 : 16);
        break;
    }
    case IrCmd::ADD_INT64:
    {
        RegisterA64 r = defineReg(inst, regAlloc.allocReuse(KindA64::x, index, {a, b}));
        // The range test sees all 64 bits before the cast cuts the value to 16, so 0x100000001 is
        // not taken for 1.
        if (b.kind == IrOpKind::Constant && isSmallImm(uint64_t(int64Op(b))))
            assembler.add(r, tempInt64(a), uint16_t(int64Op(b)));
        else if (a.kind == IrOpKind::Constant && isSmallImm(uint64_t(int64Op(a))))
            assembler.add(r, tempInt64(b), uint16_t(int64Op(a)));
        else
            emitBinaryInt(inst.cmd, r, a, b);
        break;
    }
    case IrCmd::SUB_INT64:
    {
        RegisterA64 r = defineReg(inst, regAlloc.allocReuse(KindA64::x, index, {a, b}));
        if (b.kind == IrOpKind::Constant && isSmallImm(uint64_t(int64Op(b))))
            assembler.sub(r, tempInt64(a), uint16_t(int64Op(b)));
        else
            emitBinaryInt(inst.cmd, r, a, b);
        break;
    }
    case IrCmd::MUL_INT64:
    case IrCmd::DIV_INT64:
    case IrCmd::UDIV_INT64:
    {
        // arm64 division doesn't trap: a zero divisor gives 0, and the smallest integer divided by
        // -1 gives itself again. Code that needs another outcome must leave through
        // CHECK_DIV_INT64 first.
        RegisterA64 r = defineReg(inst, regAlloc.allocReuse(KindA64::x, index, {a, b}));
        emitBinaryInt(inst.cmd, r, a, b);
        break;
    }
    case IrCmd::REM_INT64:
    case IrCmd::UREM_INT64:
    case IrCmd::IDIV_INT64:
    case IrCmd::MOD_INT64:
        // The quotient is written while both operands are still needed
        lowerDivisionInt64(inst, index);
        break;
    case IrCmd::CHECK_DIV_INT64:
        lowerCheckDivInt64(inst, index);
        break;
    default:
        VORN_ASSERT(!"not a load, store, address or integer command");
        error = true;
        break;
    }
}

// Lines the integer arithmetic commands share: the operands in order, then the one instruction
void IrLoweringA64::emitBinaryInt(IrCmd cmd, RegisterA64 r, IrOp lhsOp, IrOp rhsOp)
{
    // The kind of r decides the width of both operands. Constants get temporaries of their own, so
    // r, which may be an operand's register, is not written before the final instruction.
    bool wide = r.kind == KindA64::x;
    RegisterA64 lhs = wide ? tempInt64(lhsOp) : tempInt(lhsOp);
    RegisterA64 rhs = wide ? tempInt64(rhsOp) : tempInt(rhsOp);

    switch (cmd)
    {
    case IrCmd::ADD_INT:
    case IrCmd::ADD_INT64:
        assembler.add(r, lhs, rhs);
        break;
    case IrCmd::SUB_INT:
    case IrCmd::SUB_INT64:
        assembler.sub(r, lhs, rhs);
        break;
    case IrCmd::MUL_INT64:
        assembler.mul(r, lhs, rhs);
        break;
    case IrCmd::DIV_INT64:
        assembler.sdiv(r, lhs, rhs);
        break;
    case IrCmd::UDIV_INT64:
        assembler.udiv(r, lhs, rhs);
        break;
    default:
        VORN_ASSERT(!"not a binary integer command");
        break;
    }
}

// The value is in its register before the address is formed
void IrLoweringA64::storeReg(RegisterA64 value, IrOp address, int offset)
{
    assembler.str(value, tempAddr(address, offset));
}

// The result register comes before any temporary of the address
void IrLoweringA64::loadValue(IrInst& inst, uint32_t index, KindA64 kind, IrOp address, int offset)
{
    RegisterA64 r = defineReg(inst, regAlloc.allocReg(kind, index));
    assembler.ldr(r, tempAddr(address, offset));
}

// Zero, which includes the nil tag, is stored from wzr without a temporary. The store is 32 bits
// wide and leaves the neighbouring fields alone.
void IrLoweringA64::storeConstant32(IrOp address, int offset, int value)
{
    if (value == 0)
    {
        assembler.str(wzr, tempAddr(address, offset));
        return;
    }

    RegisterA64 temp = regAlloc.allocTemp(KindA64::w);
    assembler.mov(temp, value);
    assembler.str(temp, tempAddr(address, offset));
}

void IrLoweringA64::lowerGetArrAddr(IrInst& inst, uint32_t index)
{
    IrOp table = operand(inst, 0);
    IrOp element = operand(inst, 1);

    RegisterA64 r = defineReg(inst, regAlloc.allocReuse(KindA64::x, index, {table}));
    // r may be the table's register, in which case the table pointer is gone after this load;
    // nothing below reads it. No bounds check is emitted here.
    assembler.ldr(r, AddressA64(regOp(table), offsetof(LuaTable, array)));

    if (element.kind == IrOpKind::Inst)
    {
        // The index is zero-extended and scaled by the value size
        assembler.add(r, r, castReg(KindA64::w, regOp(element)), kTValueSizeLog2);
    }
    else if (element.kind == IrOpKind::Constant)
    {
        unsigned offset = uintOp(element);
        if (offset == 0)
            return;

        // Index 255 gives 255 << 4 = 4080, which fits the 12-bit immediate of add; index 256 would
        // give 4096, which doesn't.
        if (offset <= kMaxArrayImmIndex)
        {
            assembler.add(r, r, uint16_t(offset << kTValueSizeLog2));
        }
        else
        {
            RegisterA64 temp = regAlloc.allocTemp(KindA64::x);
            assembler.mov(temp, int(offset << kTValueSizeLog2));
            assembler.add(r, r, temp);
        }
    }
    else
    {
        error = true;
    }
}

void IrLoweringA64::lowerStoreSplitTvalue(IrInst& inst)
{
    IrOp address = operand(inst, 0);
    uint8_t tag = tagOp(operand(inst, 1));
    IrOp value = operand(inst, 2);
    IrOp offsetOp = operand(inst, 3);
    int offset = offsetOp.kind == IrOpKind::None ? 0 : intOp(offsetOp);

    // The tag is stored for every kind. If it matches none of the branches below, as with nil, the
    // payload keeps its old bits.
    RegisterA64 temp = regAlloc.allocTemp(KindA64::w);
    assembler.mov(temp, int(tag));
    assembler.str(temp, tempAddr(address, offset + kTValueTagOffset));

    if (tag == LUA_TBOOLEAN)
    {
        // The tag register holds 1, which is also true
        if (value.kind == IrOpKind::Constant)
            assembler.str(intOp(value) != 0 ? temp : wzr, tempAddr(address, offset));
        else
            storeReg(castReg(KindA64::w, regOp(value)), address, offset);
    }
    else if (tag == LUA_TNUMBER)
    {
        // Fetching the value and forming the address may both emit code, and C++ leaves the order
        // of argument evaluation open. The separate statement makes the value come first.
        RegisterA64 number = tempDouble(value);
        assembler.str(number, tempAddr(address, offset));
    }
    else if (tag == LUA_TINTEGER)
    {
        RegisterA64 integer = tempInt64(value);
        assembler.str(integer, tempAddr(address, offset));
    }
    else if (isGCO(tag))
    {
        storeReg(castReg(KindA64::x, regOp(value)), address, offset);
    }
}

void IrLoweringA64::lowerDivisionInt64(IrInst& inst, uint32_t index)
{
    RegisterA64 r = defineReg(inst, regAlloc.allocReg(KindA64::x, index));
    RegisterA64 lhs = tempInt64(operand(inst, 0));
    RegisterA64 rhs = tempInt64(operand(inst, 1));

    if (inst.cmd == IrCmd::REM_INT64 || inst.cmd == IrCmd::UREM_INT64)
    {
        if (inst.cmd == IrCmd::REM_INT64)
            assembler.sdiv(r, lhs, rhs);
        else
            assembler.udiv(r, lhs, rhs);
        // Computes lhs - quotient * rhs. For -7 and 2 the truncated quotient is -3 and the result
        // -7 + 6 = -1, so a signed remainder takes the dividend's sign.
        assembler.msub(r, r, rhs, lhs);
        return;
    }

    RegisterA64 remainder = regAlloc.allocTemp(KindA64::x);
    RegisterA64 temp = regAlloc.allocTemp(KindA64::x);

    assembler.sdiv(r, lhs, rhs);
    assembler.mov(remainder, r);
    assembler.msub(remainder, remainder, rhs, lhs);

    if (inst.cmd == IrCmd::IDIV_INT64)
    {
        // One less when the truncated quotient left a remainder whose sign differs from the divisor's
        assembler.sub(temp, r, uint16_t(1));
        assembler.cmp(remainder, uint16_t(0));
        // For an exact quotient temp becomes r again, because the sign test alone would be fooled:
        // 6 // -2 leaves 0, and 0 ^ -2 is negative, but both choices are then -3. For -7 // 2 the
        // quotient is -3, the remainder -1 and the result -4.
        assembler.csel(temp, temp, r, ConditionA64::NotEqual);
        assembler.eor(remainder, remainder, rhs);
        assembler.cmp(remainder, uint16_t(0));
        assembler.csel(r, temp, r, ConditionA64::Less);
    }
    else
    {
        // The divisor added when a non-zero remainder's sign differs from the divisor's
        assembler.add(temp, remainder, rhs);
        // r is scratch for the sign here, which is fine because remainder and temp now hold all
        // that is still needed. -7 mod 2 has remainder -1 and temp 1; the signs differ, so 1 is
        // taken.
        assembler.eor(r, remainder, rhs);
        assembler.cmp(r, uint16_t(0));
        assembler.csel(temp, temp, remainder, ConditionA64::Less);
        // Brings back a zero remainder. For 6 mod -2 the sign test has already picked 0 + -2 = -2,
        // and this select returns 0.
        assembler.cmp(remainder, uint16_t(0));
        assembler.csel(r, temp, remainder, ConditionA64::NotEqual);
    }
}

void IrLoweringA64::lowerCheckDivInt64(IrInst& inst, uint32_t index)
{
    branchToTarget(operand(inst, 2), index, [&](Label& exit) {
        RegisterA64 divisor = tempInt64(operand(inst, 1));
        assembler.cbz(divisor, exit);

        // The one overflowing quotient: the smallest integer, rotated left by one, is 1, and the divisor -1
        RegisterA64 dividend = tempInt64(operand(inst, 0));
        RegisterA64 temp = regAlloc.allocTemp(KindA64::x);
        assembler.ror(temp, dividend, uint8_t(63));
        assembler.cmp(temp, uint16_t(1));
        // If the dividend is not the smallest integer, nothing is compared: the flags become V
        // alone, Z is clear and the branch below isn't taken. Otherwise divisor + 1 is computed,
        // which is zero just for -1.
        assembler.ccmn(divisor, uint8_t(1), ConditionA64::Equal, kFlagV);
        assembler.b(ConditionA64::Equal, exit);
    });
}

void IrLoweringA64::emitTrapAt(Label& label)
{
    emitAbort(assembler, label);
}

void IrLoweringA64::emitInterruptHandler(InterruptHandler& handler)
{
    // The offset is that of the instruction after pcpos: pcpos 10 gives 11 * 4 = 44. An exit
    // handler passes the instruction's own offset instead, which would be 40.
    assembler.mov(x0, int((handler.pcpos + 1) * sizeof(uint32_t)));
    assembler.adr(x1, handler.next);
    assembler.b(helpers.interrupt);
}

void IrLoweringA64::emitExitHandler(ExitHandler& handler)
{
    // This pc is a marker and not an instruction's index, so no offset is computed from it.
    if (handler.pcpos == kVmExitEntryGuardPc)
    {
        assembler.b(helpers.exitContinueVmClearNativeFlag);
    }
    else
    {
        assembler.mov(x0, int(handler.pcpos * sizeof(uint32_t)));
        assembler.b(helpers.updatePcAndContinueInVm);
    }
}

void IrLoweringA64::emitFunctionEnd()
{
    // Label locations count 4-byte instruction words, hence the factor. The trap is emitted after
    // the end is recorded and so lies outside the function's range.
    Label end = assembler.setLabel();
    function.endLocation = end.location * 4;
    assembler.udf();
}

bool IrLoweringA64::allocatorFailed() const
{
    return regAlloc.error;
}

// A function adds one to the count, however many errors its allocation met.
void IrLoweringA64::recordAllocatorStats(LoweringStats& loweringStats) const
{
    if (regAlloc.error)
        loweringStats.regAllocErrors++;
}

void IrLoweringA64::checkSafeEnv(IrOp target, uint32_t index, const IrBlock&)
{
    // temp and tempw are one register: the environment pointer is replaced by its safeenv byte. A
    // zero byte leaves to the target.
    RegisterA64 temp = regAlloc.allocTemp(KindA64::x);
    RegisterA64 tempw = castReg(KindA64::w, temp);
    assembler.ldr(temp, AddressA64(regClosure, offsetof(Closure, env)));
    assembler.ldrb(tempw, AddressA64(temp, offsetof(LuaTable, safeenv)));

    branchToTarget(target, index, [&](Label& fail) { assembler.cbz(tempw, fail); });
}

// Branches to skip when no barrier is needed and falls through when one is. temp is overwritten,
// so it must not be object's register. value is read only if valueOp is an instruction; otherwise
// the tagged value comes from memory. A valueTag of -1 means that the tag isn't known at compile
// time.
void IrLoweringA64::checkObjectBarrierConditions(RegisterA64 object, RegisterA64 temp, RegisterA64 value, IrOp valueOp, int valueTag, Label& skip)
{
    RegisterA64 tempw = castReg(KindA64::w, temp);

    // Only collectable values need a barrier
    if (valueTag == -1 || !isGCO(uint8_t(valueTag)))
    {
        // Lane 3 of a tagged value is its tag. In the memory form temp is lent to tempAddr, so a
        // distant constant needs no extra register.
        if (valueOp.kind == IrOpKind::Inst)
            assembler.umov_4s(tempw, value, 3);
        else
            assembler.ldr(tempw, tempAddr(valueOp, kTValueTagOffset, temp));
        assembler.cmp(tempw, uint16_t(LUA_TSTRING));
        assembler.b(ConditionA64::Less, skip);
    }

    // Only a black object may not point to a white one
    assembler.ldrb(tempw, AddressA64(object, offsetof(GCheader, marked)));
    assembler.tbz(tempw, BLACKBIT, skip);

    // The payload is read as a pointer only after the tag test, since the bits of a number are no
    // address. The object's mark byte then replaces the pointer in the same register.
    if (valueOp.kind == IrOpKind::Inst)
        assembler.fmov(temp, castReg(KindA64::d, value));
    else
        assembler.ldr(temp, tempAddr(valueOp, 0, temp));

    assembler.ldrb(tempw, AddressA64(temp, offsetof(GCheader, marked)));
    assembler.tst(tempw, uint32_t(WHITEBITS));
    assembler.b(ConditionA64::Equal, skip);
}

// Gives noreg for anything but an instruction's result, so callers have to deal with constants
// first. A spilled value is reloaded by code emitted right here, so the place of the call within a
// sequence matters.
RegisterA64 IrLoweringA64::regOp(IrOp op)
{
    if (op.kind != IrOpKind::Inst)
        return noreg;

    IrInst& inst = function.instOp(op);
    if (inst.spilled || inst.needsReload)
        regAlloc.restoreReg(inst);

    return getInstRegA64(inst);
}

AddressA64 IrLoweringA64::tempAddr(IrOp op, int offset, RegisterA64 temp)
{
    switch (op.kind)
    {
    case IrOpKind::Inst:
        return AddressA64(regOp(op), offset);
    case IrOpKind::VmReg:
        return vmRegAddress(int(op.index), offset);
    case IrOpKind::VmConst:
    {
        // The tag of constant 255 lies at 255 * 16 + 12 = 4092 and is reached directly; constant
        // 256 starts at 4096 and goes through a temporary. There the offset is already added, so
        // the address has no displacement left.
        uint64_t constOffset = uint64_t(int64_t(op.index) * int64_t(sizeof(lua_TValue)) + offset);
        if (constOffset <= kMaxImm12)
            return AddressA64(regConstants, int(constOffset));

        if (temp == noreg)
            temp = regAlloc.allocTemp(KindA64::x);
        assembler.mov(temp, int(constOffset));
        assembler.add(temp, temp, regConstants);
        return AddressA64(temp);
    }
    default:
        // Any address made up here would be wrong code that looks lowered
        error = true;
        return AddressA64(x0);
    }
}

// The result can be the operand's own register, so callers must not write to it. Only a constant
// gets a temporary; the same holds for the other temp helpers.
RegisterA64 IrLoweringA64::tempInt(IrOp op)
{
    if (op.kind != IrOpKind::Constant)
        return regOp(op);

    RegisterA64 temp = regAlloc.allocTemp(KindA64::w);
    assembler.mov(temp, intOp(op));
    return temp;
}

RegisterA64 IrLoweringA64::tempUint(IrOp op)
{
    if (op.kind != IrOpKind::Constant)
        return regOp(op);

    RegisterA64 temp = regAlloc.allocTemp(KindA64::w);
    // The cast keeps the bits: 0xffffffff is moved as -1.
    assembler.mov(temp, int(uintOp(op)));
    return temp;
}

static uint16_t halfword(uint64_t value, int i)
{
    return uint16_t(value >> (16 * i));
}

// The shortest movz or movn sequence: halfwords equal to the form's filler are skipped.
static void emitMoveInt64(AssemblyBuilderA64& build, RegisterA64 dst, uint64_t value)
{
    int nonZero = 0;
    int nonOnes = 0;
    for (int i = 0; i < 4; i++)
    {
        nonZero += halfword(value, i) != 0;
        nonOnes += halfword(value, i) != 0xffff;
    }

    // movn fills the other halfwords with ones, movz with zeros. 0xffffffffffff1234 has four
    // non-zero halfwords but just one that isn't 0xffff, so a single movn of 0xedcb builds it.
    // 0x100000002 takes movz 2 and movk 1 at bit 32. A tie goes to movz.
    bool inverted = nonOnes < nonZero;
    uint16_t filler = inverted ? 0xffff : 0;
    bool first = true;
    for (int i = 0; i < 4; i++)
    {
        uint16_t part = halfword(value, i);
        if (part == filler)
            continue;

        // movk keeps the other halfwords, so it can only follow the movz or movn that has set
        // them.
        if (!first)
            build.movk(dst, part, 16 * i);
        else if (inverted)
            build.movn(dst, uint16_t(~part), 16 * i);
        else
            build.movz(dst, part, 16 * i);
        first = false;
    }

    // No halfword differed from the filler: the value is all ones or zero, and the loop has
    // emitted nothing yet.
    if (first && inverted)
        build.movn(dst, 0);
    else if (first)
        build.movz(dst, 0);
}

RegisterA64 IrLoweringA64::tempInt64(IrOp op)
{
    if (op.kind != IrOpKind::Constant)
        return regOp(op);

    RegisterA64 temp = regAlloc.allocTemp(KindA64::x);
    emitMoveInt64(assembler, temp, uint64_t(int64Op(op)));
    return temp;
}

RegisterA64 IrLoweringA64::tempDouble(IrOp op)
{
    if (op.kind != IrOpKind::Constant)
        return regOp(op);

    double value = doubleOp(op);
    if (AssemblyBuilderA64::isFmovSupportedFp64(value))
    {
        RegisterA64 temp = regAlloc.allocTemp(KindA64::d);
        assembler.fmov(temp, value);
        return temp;
    }

    uint64_t bits;
    memcpy(&bits, &value, sizeof(bits));

    RegisterA64 temp1 = regAlloc.allocTemp(KindA64::x);
    RegisterA64 temp2 = regAlloc.allocTemp(KindA64::d);

    // 100.0 is 0x4059000000000000, so one movz of 0x4059 builds all its bits.
    if ((bits & 0xffffffffffffull) == 0)
    {
        assembler.movz(temp1, halfword(bits, 3), 48);
        assembler.fmov(temp2, temp1);
    }
    else if ((bits & 0xffffffffull) == 0)
    {
        // 1000000.0 is 0x412e848000000000: movz 0x412e, then movk 0x8480. A value with low bits
        // set as well, such as 0.1, is loaded from data, with temp1 holding its address.
        assembler.movz(temp1, halfword(bits, 3), 48);
        assembler.movk(temp1, halfword(bits, 2), 32);
        assembler.fmov(temp2, temp1);
    }
    else
    {
        assembler.adr(temp1, value);
        assembler.ldr(temp2, AddressA64(temp1));
    }

    return temp2;
}

RegisterA64 IrLoweringA64::tempFloat(IrOp op)
{
    if (op.kind != IrOpKind::Constant)
        return regOp(op);

    // The constant is kept as a double. It is narrowed before the tests below, so they look at the
    // bits that will really be in the register.
    float value = float(doubleOp(op));
    uint32_t bits;
    memcpy(&bits, &value, sizeof(bits));

    RegisterA64 temp = regAlloc.allocTemp(KindA64::s);
    if (AssemblyBuilderA64::isFmovSupportedFp32(value))
    {
        assembler.fmov(temp, value);
    }
    else if ((bits & 0xffff) != 0)
    {
        RegisterA64 address = regAlloc.allocTemp(KindA64::x);
        assembler.adr(address, value);
        assembler.ldr(temp, AddressA64(address));
    }
    else
    {
        // With the low half zero the upper half is enough: 100.0f is 0x42c80000, so 0x42c8 is
        // moved to bit 16.
        RegisterA64 high = regAlloc.allocTemp(KindA64::w);
        assembler.movz(high, uint16_t(bits >> 16), 16);
        assembler.fmov(temp, high);
    }
    return temp;
}

// Forms the address of a byte index in a buffer or, for any other tag, a userdata. No bounds check
// is emitted here.
AddressA64 IrLoweringA64::tempAddrBuffer(IrOp bufferOp, IrOp indexOp, uint8_t tag)
{
    uint32_t dataOffset = tag == LUA_TBUFFER ? offsetof(VornBuffer, data) : offsetof(Udata, data);

    if (indexOp.kind == IrOpKind::Constant)
    {
        int index = intOp(indexOp);
        if (uint32_t(index) + dataOffset <= kMaxBufferImmOffset)
            return AddressA64(regOp(bufferOp), int(uint32_t(index) + dataOffset));

        // An index before the data fails the length check that guards the access
        if (index < 0)
            return AddressA64(regOp(bufferOp), int(dataOffset));

        // Only the index goes into the temporary; the distance to the data stays in the
        // displacement, which saves an add.
        RegisterA64 temp = regAlloc.allocTemp(KindA64::x);
        emitAddOffset(assembler, temp, regOp(bufferOp), size_t(index));
        return AddressA64(temp, int(dataOffset));
    }

    if (indexOp.kind == IrOpKind::Inst)
    {
        RegisterA64 temp = regAlloc.allocTemp(KindA64::x);
        // The index is taken as a w register and zero-extended, so the upper half of its register
        // doesn't matter.
        assembler.add(temp, regOp(bufferOp), castReg(KindA64::w, regOp(indexOp)));
        return AddressA64(temp, int(dataOffset));
    }

    error = true;
    return AddressA64(x0);
}

// Has to be the last thing emitted for a block: when target is next no branch is written, and
// control runs into whatever follows.
void IrLoweringA64::jumpOrFallthrough(IrBlock& target, const IrBlock& next)
{
    if (!isFallthroughBlock(target, next))
        assembler.b(target.label);
}

void IrLoweringA64::incrementCounterAt(size_t index)
{
    RegisterA64 temp1 = regAlloc.allocTemp(KindA64::x);
    RegisterA64 temp2 = regAlloc.allocTemp(KindA64::x);

    // The counters follow the execution data's offset per instruction
    assembler.ldr(temp1, AddressA64(regClosure, offsetof(Closure, l.p)));
    assembler.ldr(temp1, AddressA64(temp1, offsetof(Proto, execdata)));
    // With a sizecode of 100, index 2 lies (2 + 100) * 4 = 408 bytes into the execution data. The
    // sum needs a second register because emitAddOffset may write its destination before it reads
    // the source.
    emitAddOffset(assembler, temp2, temp1, (index + size_t(function.proto->sizecode)) * sizeof(uint32_t));

    assembler.ldr(temp1, AddressA64(temp2));
    assembler.add(temp1, temp1, uint16_t(1));
    assembler.str(temp1, AddressA64(temp2));

    regAlloc.freeTemp(temp1);
    regAlloc.freeTemp(temp2);
}

} // namespace A64
} // namespace CodeGen
} // namespace Vorn
