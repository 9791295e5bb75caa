#include "Vorn/IrLoweringA64.h"

#include "Vorn/EmitCommonA64.h"

#include "lobject.h"
#include "lstate.h"

#include <string.h>

namespace Vorn
{
namespace CodeGen
{
namespace A64
{

namespace
{

// The largest unsigned 12-bit immediate of cmp
constexpr uint64_t kMaxCmpImm = 4095;

constexpr int kTagOffset = offsetof(lua_TValue, tt);

// A result register, recorded in the instruction at once
RegisterA64 define(IrInst& inst, RegisterA64 reg)
{
    setInstRegA64(inst, reg);
    return reg;
}

RegisterA64 reuse(IrLoweringA64& l, KindA64 kind, IrInst& inst, uint32_t index, std::initializer_list<IrOp> ops)
{
    return define(inst, castReg(kind, l.regAlloc.allocReuse(kind, index, ops)));
}

RegisterA64 fresh(IrLoweringA64& l, KindA64 kind, IrInst& inst, uint32_t index)
{
    return define(inst, l.regAlloc.allocReg(kind, index));
}

IrCondition conditionOp(IrOp op)
{
    return IrCondition(op.index);
}

bool hasFeature(IrLoweringA64& l, unsigned feature)
{
    return (l.assembler.features & feature) != 0;
}

// An operand of the value kind the register kind stands for
RegisterA64 tempOf(IrLoweringA64& l, KindA64 kind, IrOp op)
{
    switch (kind)
    {
    case KindA64::d:
        return l.tempDouble(op);
    case KindA64::s:
        return l.tempFloat(op);
    case KindA64::x:
        return l.tempInt64(op);
    case KindA64::w:
        return l.tempInt(op);
    default:
        return l.regOp(op);
    }
}

void emitBinaryFp(AssemblyBuilderA64& build, IrCmd cmd, RegisterA64 r, RegisterA64 a, RegisterA64 b)
{
    switch (cmd)
    {
    case IrCmd::ADD_NUM:
    case IrCmd::ADD_FLOAT:
    case IrCmd::ADD_VEC:
        build.fadd(r, a, b);
        break;
    case IrCmd::SUB_NUM:
    case IrCmd::SUB_FLOAT:
    case IrCmd::SUB_VEC:
        build.fsub(r, a, b);
        break;
    case IrCmd::MUL_NUM:
    case IrCmd::MUL_FLOAT:
    case IrCmd::MUL_VEC:
        build.fmul(r, a, b);
        break;
    case IrCmd::DIV_NUM:
    case IrCmd::DIV_FLOAT:
    case IrCmd::DIV_VEC:
        build.fdiv(r, a, b);
        break;
    case IrCmd::IDIV_NUM:
    case IrCmd::IDIV_VEC:
        build.fdiv(r, a, b);
        build.frintm(r, r);
        break;
    case IrCmd::MIN_NUM:
    case IrCmd::MIN_FLOAT:
        // Ties and unordered operands give B
        build.fcmp(a, b);
        build.fcsel(r, a, b, ConditionA64::Minus);
        break;
    case IrCmd::MAX_NUM:
    case IrCmd::MAX_FLOAT:
        build.fcmp(a, b);
        build.fcsel(r, a, b, ConditionA64::Greater);
        break;
    default:
        VORN_ASSERT(!"not a binary floating-point command");
        break;
    }
}

void emitUnaryFp(AssemblyBuilderA64& build, IrCmd cmd, RegisterA64 r, RegisterA64 a)
{
    switch (cmd)
    {
    case IrCmd::UNM_NUM:
    case IrCmd::UNM_FLOAT:
    case IrCmd::UNM_VEC:
        build.fneg(r, a);
        break;
    case IrCmd::FLOOR_NUM:
    case IrCmd::FLOOR_FLOAT:
    case IrCmd::FLOOR_VEC:
        build.frintm(r, a);
        break;
    case IrCmd::CEIL_NUM:
    case IrCmd::CEIL_FLOAT:
    case IrCmd::CEIL_VEC:
        build.frintp(r, a);
        break;
    case IrCmd::ROUND_NUM:
        build.frinta(r, a);
        break;
    case IrCmd::SQRT_NUM:
    case IrCmd::SQRT_FLOAT:
        build.fsqrt(r, a);
        break;
    case IrCmd::ABS_NUM:
    case IrCmd::ABS_FLOAT:
    case IrCmd::ABS_VEC:
        build.fabs(r, a);
        break;
    default:
        VORN_ASSERT(!"not a unary floating-point command");
        break;
    }
}

void lowerBinaryFp(IrLoweringA64& l, KindA64 kind, IrInst& inst, uint32_t index)
{
    IrOp a = IrLoweringA64::operand(inst, 0);
    IrOp b = IrLoweringA64::operand(inst, 1);
    RegisterA64 r = reuse(l, kind, inst, index, {a, b});
    RegisterA64 lhs = tempOf(l, kind, a);
    RegisterA64 rhs = tempOf(l, kind, b);
    emitBinaryFp(l.assembler, inst.cmd, r, lhs, rhs);
}

void lowerUnaryFp(IrLoweringA64& l, KindA64 kind, IrInst& inst, uint32_t index)
{
    IrOp a = IrLoweringA64::operand(inst, 0);
    RegisterA64 r = reuse(l, kind, inst, index, {a});
    emitUnaryFp(l.assembler, inst.cmd, r, tempOf(l, kind, a));
}

// a - floor(a / b) * b, each step rounded: the result is written before a and b are read again
void lowerModNum(IrLoweringA64& l, IrInst& inst, uint32_t index)
{
    RegisterA64 r = fresh(l, KindA64::d, inst, index);
    RegisterA64 a = l.tempDouble(IrLoweringA64::operand(inst, 0));
    RegisterA64 b = l.tempDouble(IrLoweringA64::operand(inst, 1));
    l.assembler.fdiv(r, a, b);
    l.assembler.frintm(r, r);
    l.assembler.fmul(r, r, b);
    l.assembler.fsub(r, a, r);
}

// A * B + C: one fused instruction with AdvSIMD, else a separately rounded product and sum
void lowerMulAdd(IrLoweringA64& l, KindA64 kind, IrInst& inst, uint32_t index)
{
    IrOp c = IrLoweringA64::operand(inst, 2);
    RegisterA64 a = tempOf(l, kind, IrLoweringA64::operand(inst, 0));
    RegisterA64 b = tempOf(l, kind, IrLoweringA64::operand(inst, 1));
    RegisterA64 addend = tempOf(l, kind, c);

    if (!hasFeature(l, Feature_AdvSIMD))
    {
        RegisterA64 r = fresh(l, kind, inst, index);
        l.assembler.fmul(r, b, a);
        l.assembler.fadd(r, r, addend);
        return;
    }

    RegisterA64 r = reuse(l, kind, inst, index, {c});
    if (r != addend)
    {
        if (kind == KindA64::q)
            l.assembler.mov(r, addend);
        else
            l.assembler.fmov(r, addend);
    }
    l.assembler.fmla(r, b, a);
}

// 1 for positive values, -1 for negative ones, +0 for zeros and NaN
void lowerSign(IrLoweringA64& l, KindA64 kind, IrInst& inst, uint32_t index)
{
    IrOp a = IrLoweringA64::operand(inst, 0);
    RegisterA64 r = reuse(l, kind, inst, index, {a});
    RegisterA64 value = tempOf(l, kind, a);
    RegisterA64 zero = l.regAlloc.allocTemp(kind);
    RegisterA64 one = l.regAlloc.allocTemp(kind);

    AssemblyBuilderA64& build = l.assembler;
    build.fcmpz(value);
    if (kind == KindA64::d)
    {
        build.fmov(zero, 0.0);
        build.fmov(one, 1.0);
    }
    else
    {
        build.fmov(zero, 0.0f);
        build.fmov(one, 1.0f);
    }
    build.fcsel(r, one, zero, ConditionA64::Greater);
    if (kind == KindA64::d)
        build.fmov(one, -1.0);
    else
        build.fmov(one, -1.0f);
    build.fcsel(r, one, r, ConditionA64::Minus);
}

void lowerSelectNum(IrLoweringA64& l, KindA64 kind, IrInst& inst, uint32_t index)
{
    IrOp a = IrLoweringA64::operand(inst, 0);
    IrOp b = IrLoweringA64::operand(inst, 1);
    IrOp c = IrLoweringA64::operand(inst, 2);
    IrOp d = IrLoweringA64::operand(inst, 3);
    RegisterA64 r = reuse(l, kind, inst, index, {a, b, c, d});
    RegisterA64 ra = tempOf(l, kind, a);
    RegisterA64 rb = tempOf(l, kind, b);
    RegisterA64 rc = tempOf(l, kind, c);
    RegisterA64 rd = tempOf(l, kind, d);

    if (kind == KindA64::d)
    {
        l.assembler.fcmp(rc, rd);
        l.assembler.fcsel(r, rb, ra, ConditionA64::Equal);
    }
    else
    {
        l.assembler.cmp(rc, rd);
        l.assembler.csel(r, rb, ra, getConditionInt64(conditionOp(IrLoweringA64::operand(inst, 4))));
    }
}

// B's lanes where C's and D's are equal, else A's
void lowerSelectVec(IrLoweringA64& l, IrInst& inst, uint32_t index)
{
    IrOp a = IrLoweringA64::operand(inst, 0);
    IrOp b = IrLoweringA64::operand(inst, 1);
    IrOp c = IrLoweringA64::operand(inst, 2);
    IrOp d = IrLoweringA64::operand(inst, 3);

    // r is written before B is read: no operand holding B's value may hand over its register
    auto unlessB = [b](IrOp op) { return op == b ? IrOp() : op; };
    RegisterA64 r = reuse(l, KindA64::q, inst, index, {unlessB(a), unlessB(c), unlessB(d)});
    RegisterA64 ra = l.regOp(a);
    RegisterA64 rb = l.regOp(b);
    RegisterA64 rc = l.regOp(c);
    RegisterA64 rd = l.regOp(d);
    RegisterA64 mask = l.regAlloc.allocTemp(KindA64::q);

    l.assembler.fcmeq_4s(mask, rc, rd);
    l.assembler.mov(r, ra);
    l.assembler.bit(r, rb, mask);
}

// B unless the tagged value A is nil or false
void lowerSelectIfTruthy(IrLoweringA64& l, IrInst& inst, uint32_t index)
{
    AssemblyBuilderA64& build = l.assembler;
    RegisterA64 r = fresh(l, KindA64::q, inst, index);
    build.mov(r, l.regOp(IrLoweringA64::operand(inst, 1)));
    RegisterA64 c = l.regOp(IrLoweringA64::operand(inst, 2));
    RegisterA64 temp = l.regAlloc.allocTemp(KindA64::w);
    RegisterA64 value = l.regOp(IrLoweringA64::operand(inst, 0));

    Label isFalse;
    Label done;
    build.umov_4s(temp, value, 3);
    build.cmp(temp, uint16_t(LUA_TBOOLEAN));
    build.b(ConditionA64::CarryClear, isFalse);
    build.b(ConditionA64::UnsignedGreater, done);
    build.umov_4s(temp, value, 0);
    build.cbnz(temp, done);
    build.setLabel(isFalse);
    build.mov(r, c);
    build.setLabel(done);
}

// Per lane (B > A) ? A : B for MIN_VEC and (A > B) ? A : B for MAX_VEC
void lowerMinMaxVec(IrLoweringA64& l, IrInst& inst, uint32_t index)
{
    IrOp a = IrLoweringA64::operand(inst, 0);
    IrOp b = IrLoweringA64::operand(inst, 1);
    RegisterA64 r = reuse(l, KindA64::q, inst, index, {a, b});
    RegisterA64 ra = l.regOp(a);
    RegisterA64 rb = l.regOp(b);
    RegisterA64 takeA = l.regAlloc.allocTemp(KindA64::q);

    AssemblyBuilderA64& build = l.assembler;
    if (inst.cmd == IrCmd::MIN_VEC)
        build.fcmgt_4s(takeA, rb, ra);
    else
        build.fcmgt_4s(takeA, ra, rb);

    if (r == ra)
    {
        build.bif(r, rb, takeA);
        return;
    }
    if (r != rb)
        build.mov(r, rb);
    build.bit(r, ra, takeA);
}

// (x·x' + y·y') + z·z', each product rounded to float
void lowerDotVec(IrLoweringA64& l, IrInst& inst, uint32_t index)
{
    RegisterA64 r = fresh(l, KindA64::s, inst, index);
    RegisterA64 temp = l.regAlloc.allocTemp(KindA64::q);
    RegisterA64 a = l.regOp(IrLoweringA64::operand(inst, 0));
    RegisterA64 b = l.regOp(IrLoweringA64::operand(inst, 1));

    AssemblyBuilderA64& build = l.assembler;
    build.fmul(temp, a, b);
    build.faddp(r, temp);
    build.dup_4s(temp, temp, 2);
    build.fadd(r, r, castReg(KindA64::s, temp));
}

void lowerExtractVec(IrLoweringA64& l, IrInst& inst, uint32_t index)
{
    RegisterA64 r = fresh(l, KindA64::s, inst, index);
    RegisterA64 a = l.regOp(IrLoweringA64::operand(inst, 0));
    int lane = l.intOp(IrLoweringA64::operand(inst, 1));
    if (lane == 0)
        l.assembler.fmov(r, castReg(KindA64::s, a));
    else
        l.assembler.dup_4s(r, a, uint8_t(lane));
}

void lowerVector(IrLoweringA64& l, IrInst& inst, uint32_t index)
{
    switch (inst.cmd)
    {
    case IrCmd::ADD_VEC:
    case IrCmd::SUB_VEC:
    case IrCmd::MUL_VEC:
    case IrCmd::DIV_VEC:
    case IrCmd::IDIV_VEC:
        lowerBinaryFp(l, KindA64::q, inst, index);
        break;
    case IrCmd::MULADD_VEC:
        lowerMulAdd(l, KindA64::q, inst, index);
        break;
    case IrCmd::UNM_VEC:
    case IrCmd::FLOOR_VEC:
    case IrCmd::CEIL_VEC:
    case IrCmd::ABS_VEC:
        lowerUnaryFp(l, KindA64::q, inst, index);
        break;
    case IrCmd::MIN_VEC:
    case IrCmd::MAX_VEC:
        lowerMinMaxVec(l, inst, index);
        break;
    case IrCmd::DOT_VEC:
        lowerDotVec(l, inst, index);
        break;
    case IrCmd::EXTRACT_VEC:
        lowerExtractVec(l, inst, index);
        break;
    default:
        l.error = true;
        break;
    }
}

// A constant tag operand is an immediate; the others are in a w register
RegisterA64 tagReg(IrLoweringA64& l, IrOp op)
{
    if (op.kind == IrOpKind::Inst)
        return castReg(KindA64::w, l.regOp(op));

    RegisterA64 temp = l.regAlloc.allocTemp(KindA64::w);
    l.assembler.ldr(temp, l.tempAddr(op, kTagOffset));
    return temp;
}

// cmp of two tags; true when the operands were exchanged for the immediate form
bool compareTags(IrLoweringA64& l, IrOp a, IrOp b)
{
    if (a.kind == IrOpKind::Constant)
    {
        l.assembler.cmp(tagReg(l, b), uint16_t(l.tagOp(a)));
        return true;
    }
    RegisterA64 ra = tagReg(l, a);
    if (b.kind == IrOpKind::Constant)
        l.assembler.cmp(ra, uint16_t(l.tagOp(b)));
    else
        l.assembler.cmp(ra, tagReg(l, b));
    return false;
}

bool isCmpImm(uint64_t value)
{
    return value <= kMaxCmpImm;
}

// cmp of two integers in the register kind given, a constant side as an immediate where it fits;
// true when the operands were exchanged
bool compareInts(IrLoweringA64& l, KindA64 kind, IrOp a, IrOp b)
{
    auto value = [&](IrOp op) { return kind == KindA64::x ? uint64_t(l.int64Op(op)) : uint64_t(l.uintOp(op)); };

    bool exchanged = a.kind == IrOpKind::Constant;
    IrOp reg = exchanged ? b : a;
    IrOp other = exchanged ? a : b;

    RegisterA64 lhs = tempOf(l, kind, reg);
    if (other.kind == IrOpKind::Constant && isCmpImm(value(other)))
        l.assembler.cmp(lhs, uint16_t(value(other)));
    else
        l.assembler.cmp(lhs, tempOf(l, kind, other));
    return exchanged;
}

ConditionA64 exchangedIf(bool exchanged, ConditionA64 cond)
{
    return exchanged ? getInverseCondition(cond) : cond;
}

// 1 for nil and false, 0 for everything else
void lowerNotAny(IrLoweringA64& l, IrInst& inst, uint32_t index)
{
    IrOp tag = IrLoweringA64::operand(inst, 0);
    IrOp value = IrLoweringA64::operand(inst, 1);
    RegisterA64 r = reuse(l, KindA64::w, inst, index, {tag, value});
    AssemblyBuilderA64& build = l.assembler;

    // A constant tag is a boolean
    if (tag.kind == IrOpKind::Constant)
    {
        build.eor(r, castReg(KindA64::w, l.tempInt(value)), 1u);
        return;
    }

    Label notBool;
    Label done;
    build.cmp(castReg(KindA64::w, l.regOp(tag)), uint16_t(LUA_TBOOLEAN));
    build.b(ConditionA64::NotEqual, notBool);
    if (value.kind == IrOpKind::Constant)
        build.mov(r, l.intOp(value) == 0 ? 1 : 0);
    else
        build.eor(r, castReg(KindA64::w, l.regOp(value)), 1u);
    build.b(done);
    build.setLabel(notBool);
    // Below the boolean tag is nil only
    build.cset(r, ConditionA64::Less);
    build.setLabel(done);
}

// A VM comparison of two VM registers; equality compares the tags inline first
void lowerCmpAny(IrLoweringA64& l, IrInst& inst, uint32_t index)
{
    IrOp a = IrLoweringA64::operand(inst, 0);
    IrOp b = IrLoweringA64::operand(inst, 1);
    IrCondition cond = conditionOp(IrLoweringA64::operand(inst, 2));
    AssemblyBuilderA64& build = l.assembler;

    RegisterA64 r = fresh(l, KindA64::w, inst, index);
    Label isFalse;
    Label done;

    if (cond == IrCondition::Eq)
    {
        RegisterA64 tagA = l.regAlloc.allocTemp(KindA64::w);
        RegisterA64 tagB = l.regAlloc.allocTemp(KindA64::w);
        build.ldr(tagA, l.tempAddr(a, kTagOffset));
        build.ldr(tagB, l.tempAddr(b, kTagOffset));
        build.cmp(tagA, tagB);
        build.b(ConditionA64::NotEqual, isFalse);
    }

    l.regAlloc.freeReg(r);
    size_t mark = l.regAlloc.spill(index, {});

    size_t slot = cond == IrCondition::Le ? offsetof(NativeContext, luaV_lessequal)
        : cond == IrCondition::Lt         ? offsetof(NativeContext, luaV_lessthan)
                                          : offsetof(NativeContext, luaV_equalval);
    build.mov(x0, regState);
    emitAddOffset(build, x1, regBase, size_t(a.index) * sizeof(lua_TValue));
    emitAddOffset(build, x2, regBase, size_t(b.index) * sizeof(lua_TValue));
    build.ldr(x3, AddressA64(regNativeContext, int(slot)));
    build.blr(x3);

    if (r != w0)
        build.mov(r, w0);
    l.regAlloc.takeReg(r, index);
    // The call may have moved the stack
    build.ldr(regBase, AddressA64(regState, offsetof(lua_State, base)));
    l.regAlloc.restore(mark);

    if (cond == IrCondition::Eq)
    {
        build.b(done);
        build.setLabel(isFalse);
        build.mov(r, 0);
        build.setLabel(done);
    }
}

// The tag verdict and the value verdict of a split value against a constant tag
void lowerCmpSplitTvalue(IrLoweringA64& l, IrInst& inst, uint32_t index)
{
    IrOp tag = IrLoweringA64::operand(inst, 0);
    IrOp expected = IrLoweringA64::operand(inst, 1);
    IrOp c = IrLoweringA64::operand(inst, 2);
    IrOp d = IrLoweringA64::operand(inst, 3);
    IrCondition cond = conditionOp(IrLoweringA64::operand(inst, 4));
    AssemblyBuilderA64& build = l.assembler;

    RegisterA64 r = reuse(l, KindA64::w, inst, index, {tag, expected});
    RegisterA64 tagVerdict = l.regAlloc.allocTemp(KindA64::w);
    uint8_t expectedTag = l.tagOp(expected);

    if (tag.kind != IrOpKind::Constant)
    {
        build.cmp(castReg(KindA64::w, l.regOp(tag)), uint16_t(expectedTag));
        build.cset(tagVerdict, getConditionInt(cond));
    }

    switch (expectedTag)
    {
    case LUA_TBOOLEAN:
        if (c.kind == IrOpKind::Constant)
            build.cmp(castReg(KindA64::w, l.regOp(d)), uint16_t(l.intOp(c)));
        else if (d.kind == IrOpKind::Constant)
            build.cmp(castReg(KindA64::w, l.regOp(c)), uint16_t(l.intOp(d)));
        else
            build.cmp(castReg(KindA64::w, l.regOp(c)), castReg(KindA64::w, l.regOp(d)));
        build.cset(r, getConditionInt(cond));
        break;
    case LUA_TSTRING:
        build.cmp(castReg(KindA64::x, l.regOp(c)), castReg(KindA64::x, l.regOp(d)));
        build.cset(r, getConditionInt(cond));
        break;
    case LUA_TNUMBER:
    {
        RegisterA64 lhs = l.tempDouble(c);
        build.fcmp(lhs, l.tempDouble(d));
        build.cset(r, getConditionFP(cond));
        break;
    }
    case LUA_TINTEGER:
    {
        RegisterA64 lhs = l.tempInt64(c);
        build.cmp(lhs, l.tempInt64(d));
        build.cset(r, getConditionInt64(cond));
        break;
    }
    default:
        l.error = true;
        return;
    }

    if (tag.kind == IrOpKind::Constant)
        return;
    if (cond == IrCondition::NotEq)
        build.orr(r, r, tagVerdict);
    else
        build.and_(r, r, tagVerdict);
}

void lowerCompare(IrLoweringA64& l, IrInst& inst, uint32_t index)
{
    IrOp a = IrLoweringA64::operand(inst, 0);
    IrOp b = IrLoweringA64::operand(inst, 1);
    IrCondition cond = conditionOp(IrLoweringA64::operand(inst, 2));

    switch (inst.cmd)
    {
    case IrCmd::NOT_ANY:
        lowerNotAny(l, inst, index);
        break;
    case IrCmd::CMP_ANY:
        lowerCmpAny(l, inst, index);
        break;
    case IrCmd::CMP_INT:
    {
        RegisterA64 r = reuse(l, KindA64::w, inst, index, {a, b});
        bool exchanged = compareInts(l, KindA64::w, a, b);
        l.assembler.cset(r, exchangedIf(exchanged, getConditionInt(cond)));
        break;
    }
    case IrCmd::CMP_INT64:
    {
        RegisterA64 r = fresh(l, KindA64::w, inst, index);
        bool exchanged = compareInts(l, KindA64::x, a, b);
        l.assembler.cset(r, exchangedIf(exchanged, getConditionInt64(cond)));
        break;
    }
    case IrCmd::CMP_TAG:
    {
        RegisterA64 r = reuse(l, KindA64::w, inst, index, {a, b});
        bool exchanged = compareTags(l, a, b);
        l.assembler.cset(r, exchangedIf(exchanged, getConditionInt(cond)));
        break;
    }
    case IrCmd::CMP_SPLIT_TVALUE:
        lowerCmpSplitTvalue(l, inst, index);
        break;
    default:
        l.error = true;
        break;
    }
}

void continueTo(IrLoweringA64& l, IrOp target, const IrBlock& next)
{
    l.jumpOrFallthrough(l.blockOp(target), next);
}

// The branch to a block, VM exit or trap the target names
void branchToTarget(IrLoweringA64& l, IrOp target, uint32_t index, ConditionA64 cond)
{
    Label own;
    Label& label = l.getTargetLabel(target, index, own);
    if (cond == ConditionA64::Always)
        l.assembler.b(label);
    else
        l.assembler.b(cond, label);
    l.finalizeTargetLabel(target, index, own);
}

void lowerJumpTruthiness(IrLoweringA64& l, IrInst& inst, const IrBlock& next)
{
    IrOp value = IrLoweringA64::operand(inst, 0);
    IrOp b = IrLoweringA64::operand(inst, 1);
    IrOp c = IrLoweringA64::operand(inst, 2);
    bool truthy = inst.cmd == IrCmd::JUMP_IF_TRUTHY;
    AssemblyBuilderA64& build = l.assembler;

    RegisterA64 temp = l.regAlloc.allocTemp(KindA64::w);
    build.ldr(temp, l.tempAddr(value, kTagOffset));
    // nil is falsy, every tag but boolean truthy, and a boolean by its payload
    build.cbz(temp, l.labelOp(truthy ? c : b));
    build.cmp(temp, uint16_t(LUA_TBOOLEAN));
    build.b(ConditionA64::NotEqual, l.labelOp(truthy ? b : c));
    build.ldr(temp, l.tempAddr(value, 0));
    if (truthy)
        build.cbnz(temp, l.labelOp(b));
    else
        build.cbz(temp, l.labelOp(b));
    continueTo(l, c, next);
}

void lowerJumpEqTag(IrLoweringA64& l, IrInst& inst, const IrBlock& next)
{
    IrOp a = IrLoweringA64::operand(inst, 0);
    IrOp b = IrLoweringA64::operand(inst, 1);
    IrOp equal = IrLoweringA64::operand(inst, 2);
    IrOp notEqual = IrLoweringA64::operand(inst, 3);
    AssemblyBuilderA64& build = l.assembler;
    bool swap = l.isFallthroughBlock(l.blockOp(notEqual), next);

    auto isNil = [&](IrOp op) { return op.kind == IrOpKind::Constant && l.tagOp(op) == LUA_TNIL; };
    if (isNil(a) || isNil(b))
    {
        RegisterA64 tag = tagReg(l, isNil(a) ? b : a);
        if (swap)
            build.cbz(tag, l.labelOp(equal));
        else
            build.cbnz(tag, l.labelOp(notEqual));
    }
    else
    {
        compareTags(l, a, b);
        if (swap)
            build.b(ConditionA64::Equal, l.labelOp(equal));
        else
            build.b(ConditionA64::NotEqual, l.labelOp(notEqual));
    }

    if (!swap)
        continueTo(l, equal, next);
}

void lowerJumpCmpInt(IrLoweringA64& l, IrInst& inst, const IrBlock& next)
{
    IrOp a = IrLoweringA64::operand(inst, 0);
    IrOp b = IrLoweringA64::operand(inst, 1);
    IrCondition cond = conditionOp(IrLoweringA64::operand(inst, 2));
    Label& onTrue = l.labelOp(IrLoweringA64::operand(inst, 3));

    bool zero = b.kind == IrOpKind::Constant && l.intOp(b) == 0;
    if (zero && cond == IrCondition::Eq)
    {
        l.assembler.cbz(l.tempInt(a), onTrue);
    }
    else if (zero && cond == IrCondition::NotEq)
    {
        l.assembler.cbnz(l.tempInt(a), onTrue);
    }
    else
    {
        bool exchanged = compareInts(l, KindA64::w, a, b);
        l.assembler.b(exchangedIf(exchanged, getConditionInt(cond)), onTrue);
    }
    continueTo(l, IrLoweringA64::operand(inst, 4), next);
}

void lowerJumpCmpFp(IrLoweringA64& l, KindA64 kind, IrInst& inst, const IrBlock& next)
{
    IrOp a = IrLoweringA64::operand(inst, 0);
    IrOp b = IrLoweringA64::operand(inst, 1);
    IrCondition cond = conditionOp(IrLoweringA64::operand(inst, 2));

    // Both zeros compare as the zero immediate
    bool zero = b.kind == IrOpKind::Constant && (kind == KindA64::d ? l.doubleOp(b) == 0.0 : float(l.doubleOp(b)) == 0.0f);
    RegisterA64 lhs = tempOf(l, kind, a);
    if (zero)
        l.assembler.fcmpz(lhs);
    else
        l.assembler.fcmp(lhs, tempOf(l, kind, b));

    l.assembler.b(getConditionFP(cond), l.labelOp(IrLoweringA64::operand(inst, 3)));
    continueTo(l, IrLoweringA64::operand(inst, 4), next);
}

// The loop goes on while index <= limit for a positive step and limit <= index otherwise;
// unordered compares exit
void lowerJumpFornLoopCond(IrLoweringA64& l, IrInst& inst, const IrBlock& next)
{
    RegisterA64 index = l.tempDouble(IrLoweringA64::operand(inst, 0));
    RegisterA64 limit = l.tempDouble(IrLoweringA64::operand(inst, 1));
    RegisterA64 step = l.tempDouble(IrLoweringA64::operand(inst, 2));
    IrOp loop = IrLoweringA64::operand(inst, 3);
    Label& exit = l.labelOp(IrLoweringA64::operand(inst, 4));
    AssemblyBuilderA64& build = l.assembler;

    Label positive;
    build.fcmpz(step);
    build.b(ConditionA64::Greater, positive);
    build.fcmp(limit, index);
    build.b(ConditionA64::UnsignedGreater, exit);
    build.b(l.labelOp(loop));
    build.setLabel(positive);
    build.fcmp(index, limit);
    build.b(ConditionA64::UnsignedGreater, exit);
    continueTo(l, loop, next);
}

// A node matches when its key is the constant's string and its value is not nil
void lowerJumpSlotMatch(IrLoweringA64& l, IrInst& inst, const IrBlock& next)
{
    RegisterA64 node = l.regOp(IrLoweringA64::operand(inst, 0));
    IrOp key = IrLoweringA64::operand(inst, 1);
    Label& mismatch = l.labelOp(IrLoweringA64::operand(inst, 3));
    AssemblyBuilderA64& build = l.assembler;

    RegisterA64 temp1 = l.regAlloc.allocTemp(KindA64::x);
    RegisterA64 temp2 = l.regAlloc.allocTemp(KindA64::x);

    build.ldp(temp1, temp2, AddressA64(node, offsetof(LuaNode, key)));
    build.ubfx(temp2, temp2, 32, 4);
    build.cmp(temp2, uint16_t(LUA_TSTRING));
    build.b(ConditionA64::NotEqual, mismatch);
    build.ldr(temp2, l.tempAddr(key, 0));
    build.cmp(temp1, temp2);
    build.b(ConditionA64::NotEqual, mismatch);
    build.ldr(castReg(KindA64::w, temp1), AddressA64(node, offsetof(LuaNode, val) + kTagOffset));
    build.cbz(castReg(KindA64::w, temp1), mismatch);
    continueTo(l, IrLoweringA64::operand(inst, 2), next);
}

void lowerJump(IrLoweringA64& l, IrInst& inst, uint32_t index, const IrBlock& next)
{
    IrOp a = IrLoweringA64::operand(inst, 0);

    switch (inst.cmd)
    {
    case IrCmd::JUMP:
        if (a.kind == IrOpKind::Block)
            continueTo(l, a, next);
        else
            branchToTarget(l, a, index, ConditionA64::Always);
        break;
    case IrCmd::JUMP_IF_TRUTHY:
    case IrCmd::JUMP_IF_FALSY:
        lowerJumpTruthiness(l, inst, next);
        break;
    case IrCmd::JUMP_EQ_TAG:
        lowerJumpEqTag(l, inst, next);
        break;
    case IrCmd::JUMP_CMP_INT:
        lowerJumpCmpInt(l, inst, next);
        break;
    case IrCmd::JUMP_EQ_POINTER:
    {
        RegisterA64 lhs = l.regOp(a);
        l.assembler.cmp(lhs, l.regOp(IrLoweringA64::operand(inst, 1)));
        l.assembler.b(ConditionA64::Equal, l.labelOp(IrLoweringA64::operand(inst, 2)));
        continueTo(l, IrLoweringA64::operand(inst, 3), next);
        break;
    }
    case IrCmd::JUMP_CMP_NUM:
        lowerJumpCmpFp(l, KindA64::d, inst, next);
        break;
    case IrCmd::JUMP_CMP_FLOAT:
        lowerJumpCmpFp(l, KindA64::s, inst, next);
        break;
    case IrCmd::JUMP_FORN_LOOP_COND:
        lowerJumpFornLoopCond(l, inst, next);
        break;
    case IrCmd::JUMP_SLOT_MATCH:
        lowerJumpSlotMatch(l, inst, next);
        break;
    default:
        l.error = true;
        break;
    }
}

void callContext(AssemblyBuilderA64& build, RegisterA64 entry, size_t offset)
{
    build.ldr(entry, AddressA64(regNativeContext, int(offset)));
    build.blr(entry);
}

// lua_State, then two constants, into a VM function returning a pointer
void lowerNewObject(IrLoweringA64& l, IrInst& inst, uint32_t index, size_t offset)
{
    l.regAlloc.spill(index, {});
    AssemblyBuilderA64& build = l.assembler;
    build.mov(x0, regState);
    build.mov(x1, int(l.uintOp(IrLoweringA64::operand(inst, 0))));
    build.mov(x2, int(l.uintOp(IrLoweringA64::operand(inst, 1))));
    callContext(build, x3, offset);
    define(inst, l.regAlloc.takeReg(x0, index));
}

void lowerTableSetNum(IrLoweringA64& l, IrInst& inst, uint32_t index)
{
    RegisterA64 table = l.regOp(IrLoweringA64::operand(inst, 0));
    RegisterA64 key = castReg(KindA64::w, l.tempInt(IrLoweringA64::operand(inst, 1)));
    RegisterA64 temp = l.regAlloc.allocTemp(KindA64::w);
    l.regAlloc.spill(index, {table, key});

    AssemblyBuilderA64& build = l.assembler;
    // w1 is about to take the table
    if (key == w1)
    {
        build.mov(temp, w1);
        key = temp;
    }
    build.mov(x1, castReg(KindA64::x, table));
    build.mov(w2, key);
    build.mov(x0, regState);
    callContext(build, x3, offsetof(NativeContext, luaH_setnum));
    define(inst, l.regAlloc.takeReg(x0, index));
}

void lowerTryNumToIndex(IrLoweringA64& l, IrInst& inst, uint32_t index)
{
    RegisterA64 r = fresh(l, KindA64::w, inst, index);
    RegisterA64 value = l.tempDouble(IrLoweringA64::operand(inst, 0));

    if (hasFeature(l, Feature_JSCVT))
    {
        // Z is set only for an exact conversion in range
        l.assembler.fjcvtzs(r, value);
    }
    else
    {
        RegisterA64 back = l.regAlloc.allocTemp(KindA64::d);
        l.assembler.fcvtzs(r, value);
        l.assembler.scvtf(back, r);
        l.assembler.fcmp(value, back);
    }
    branchToTarget(l, IrLoweringA64::operand(inst, 1), index, ConditionA64::NotEqual);
}

// The metamethod through the VM unless the table has no metatable or its metatable records the
// event as absent
void lowerTryCallFastGetTm(IrLoweringA64& l, IrInst& inst, uint32_t index)
{
    RegisterA64 table = l.regOp(IrLoweringA64::operand(inst, 0));
    int event = l.intOp(IrLoweringA64::operand(inst, 1));
    IrOp target = IrLoweringA64::operand(inst, 2);
    RegisterA64 metatable = l.regAlloc.allocTemp(KindA64::x);
    RegisterA64 flags = l.regAlloc.allocTemp(KindA64::w);

    // Before the first branch, so that the paths without the call leave the values where the
    // paths with it do
    l.regAlloc.spill(index, {table});

    AssemblyBuilderA64& build = l.assembler;
    Label own;
    Label& none = l.getTargetLabel(target, index, own);
    build.ldr(metatable, AddressA64(table, offsetof(LuaTable, metatable)));
    build.cbz(metatable, none);
    build.ldrb(flags, AddressA64(metatable, offsetof(LuaTable, tmcache)));
    build.tst(flags, 1u << event);
    build.b(ConditionA64::NotEqual, none);

    build.mov(x0, metatable);
    build.mov(w1, event);
    build.ldr(x2, AddressA64(regGlobalState, int(offsetof(global_State, tmname) + sizeof(TString*) * event)));
    callContext(build, x3, offsetof(NativeContext, luaT_gettm));
    build.cbz(x0, none);
    l.finalizeTargetLabel(target, index, own);
    define(inst, l.regAlloc.takeReg(x0, index));
}

void lowerTable(IrLoweringA64& l, IrInst& inst, uint32_t index)
{
    IrOp a = IrLoweringA64::operand(inst, 0);
    AssemblyBuilderA64& build = l.assembler;

    switch (inst.cmd)
    {
    case IrCmd::TABLE_LEN:
    {
        RegisterA64 table = l.regOp(a);
        l.regAlloc.spill(index, {table});
        build.mov(x0, table);
        callContext(build, x1, offsetof(NativeContext, luaH_getn));
        RegisterA64 r = define(inst, l.regAlloc.takeReg(w0, index));
        // The count zero-extended
        build.ubfx(castReg(KindA64::x, r), castReg(KindA64::x, r), 0, 32);
        break;
    }
    case IrCmd::STRING_LEN:
    {
        RegisterA64 r = fresh(l, KindA64::w, inst, index);
        build.ldr(r, AddressA64(l.regOp(a), offsetof(TString, len)));
        break;
    }
    case IrCmd::NEW_TABLE:
        lowerNewObject(l, inst, index, offsetof(NativeContext, luaH_new));
        break;
    case IrCmd::DUP_TABLE:
    {
        RegisterA64 table = l.regOp(a);
        l.regAlloc.spill(index, {table});
        build.mov(x1, table);
        build.mov(x0, regState);
        callContext(build, x2, offsetof(NativeContext, luaH_clone));
        define(inst, l.regAlloc.takeReg(x0, index));
        break;
    }
    case IrCmd::TABLE_SETNUM:
        lowerTableSetNum(l, inst, index);
        break;
    case IrCmd::TRY_NUM_TO_INDEX:
        lowerTryNumToIndex(l, inst, index);
        break;
    case IrCmd::TRY_CALL_FASTGETTM:
        lowerTryCallFastGetTm(l, inst, index);
        break;
    case IrCmd::NEW_USERDATA:
        lowerNewObject(l, inst, index, offsetof(NativeContext, newUserdata));
        break;
    default:
        l.error = true;
        break;
    }
}

// Four lanes of a float constant: one fmov where it is encodable, else data with lane 3 zero
void lowerFloatToVecConstant(IrLoweringA64& l, RegisterA64 r, float value)
{
    uint32_t bits;
    memcpy(&bits, &value, sizeof(bits));
    if (bits == 0 || AssemblyBuilderA64::isFmovSupportedFp32(value))
    {
        l.assembler.fmov(r, value);
        return;
    }

    const float lanes[4] = {value, value, value, 0.0f};
    RegisterA64 address = l.regAlloc.allocTemp(KindA64::x);
    l.assembler.adr(address, lanes, sizeof(lanes));
    l.assembler.ldr(r, AddressA64(address));
}

void lowerConversion(IrLoweringA64& l, IrInst& inst, uint32_t index)
{
    IrOp a = IrLoweringA64::operand(inst, 0);
    AssemblyBuilderA64& build = l.assembler;

    switch (inst.cmd)
    {
    case IrCmd::INT_TO_NUM:
    {
        RegisterA64 r = fresh(l, KindA64::d, inst, index);
        build.scvtf(r, l.tempInt(a));
        break;
    }
    case IrCmd::INT64_TO_NUM:
    {
        RegisterA64 r = fresh(l, KindA64::d, inst, index);
        build.scvtf(r, l.tempInt64(a));
        break;
    }
    case IrCmd::UINT_TO_NUM:
    case IrCmd::UINT_TO_FLOAT:
    {
        RegisterA64 r = fresh(l, inst.cmd == IrCmd::UINT_TO_NUM ? KindA64::d : KindA64::s, inst, index);
        build.ucvtf(r, castReg(KindA64::w, l.tempUint(a)));
        break;
    }
    case IrCmd::NUM_TO_INT:
    case IrCmd::NUM_TO_INT64:
    {
        RegisterA64 r = fresh(l, inst.cmd == IrCmd::NUM_TO_INT ? KindA64::w : KindA64::x, inst, index);
        build.fcvtzs(r, l.tempDouble(a));
        break;
    }
    case IrCmd::NUM_TO_UINT:
    {
        // A 64-bit conversion: negative values wrap modulo 2^32 in the low half
        RegisterA64 r = fresh(l, KindA64::w, inst, index);
        build.fcvtzs(castReg(KindA64::x, r), l.tempDouble(a));
        break;
    }
    case IrCmd::FLOAT_TO_NUM:
    {
        RegisterA64 r = fresh(l, KindA64::d, inst, index);
        build.fcvt(r, l.tempFloat(a));
        break;
    }
    case IrCmd::NUM_TO_FLOAT:
    {
        RegisterA64 r = fresh(l, KindA64::s, inst, index);
        build.fcvt(r, l.tempDouble(a));
        break;
    }
    case IrCmd::TRUNCATE_UINT:
    {
        RegisterA64 r = reuse(l, KindA64::w, inst, index, {a});
        build.ubfx(castReg(KindA64::x, r), castReg(KindA64::x, l.tempInt(a)), 0, 32);
        break;
    }
    case IrCmd::FLOAT_TO_VEC:
    {
        RegisterA64 r = fresh(l, KindA64::q, inst, index);
        if (a.kind == IrOpKind::Constant)
            lowerFloatToVecConstant(l, r, float(l.doubleOp(a)));
        else
            build.dup_4s(r, castReg(KindA64::q, l.tempFloat(a)), 0);
        break;
    }
    case IrCmd::TAG_VECTOR:
    {
        RegisterA64 r = reuse(l, KindA64::q, inst, index, {a});
        RegisterA64 vector = l.regOp(a);
        RegisterA64 tag = l.regAlloc.allocTemp(KindA64::w);
        if (r != vector)
            build.mov(r, vector);
        build.mov(tag, LUA_TVECTOR);
        build.ins_4s(r, tag, 3);
        break;
    }
    default:
        l.error = true;
        break;
    }
}

void lowerStackTop(IrLoweringA64& l, IrInst& inst)
{
    AssemblyBuilderA64& build = l.assembler;
    RegisterA64 top = l.regAlloc.allocTemp(KindA64::x);

    if (inst.cmd == IrCmd::ADJUST_STACK_TO_REG)
    {
        IrOp reg = IrLoweringA64::operand(inst, 0);
        IrOp count = IrLoweringA64::operand(inst, 1);
        if (count.kind == IrOpKind::Constant)
        {
            emitAddOffset(build, top, regBase, (size_t(reg.index) + size_t(l.intOp(count))) * sizeof(lua_TValue));
        }
        else
        {
            emitAddOffset(build, top, regBase, size_t(reg.index) * sizeof(lua_TValue));
            build.add(top, top, castReg(KindA64::x, l.regOp(count)), 4);
        }
    }
    else
    {
        build.ldr(top, AddressA64(regState, offsetof(lua_State, ci)));
        build.ldr(top, AddressA64(top, offsetof(CallInfo, top)));
    }
    build.str(top, AddressA64(regState, offsetof(lua_State, top)));
}

} // namespace

void IrLoweringA64::lowerInstArith(IrInst& inst, uint32_t index, const IrBlock& next)
{
    IrLoweringA64& l = *this;

    switch (inst.cmd)
    {
    case IrCmd::ADD_NUM:
    case IrCmd::SUB_NUM:
    case IrCmd::MUL_NUM:
    case IrCmd::DIV_NUM:
    case IrCmd::IDIV_NUM:
    case IrCmd::MIN_NUM:
    case IrCmd::MAX_NUM:
        lowerBinaryFp(l, KindA64::d, inst, index);
        break;
    case IrCmd::MOD_NUM:
        lowerModNum(l, inst, index);
        break;
    case IrCmd::MULADD_NUM:
        lowerMulAdd(l, KindA64::d, inst, index);
        break;
    case IrCmd::UNM_NUM:
    case IrCmd::FLOOR_NUM:
    case IrCmd::CEIL_NUM:
    case IrCmd::ROUND_NUM:
    case IrCmd::SQRT_NUM:
    case IrCmd::ABS_NUM:
        lowerUnaryFp(l, KindA64::d, inst, index);
        break;
    case IrCmd::SIGN_NUM:
        lowerSign(l, KindA64::d, inst, index);
        break;
    case IrCmd::ADD_FLOAT:
    case IrCmd::SUB_FLOAT:
    case IrCmd::MUL_FLOAT:
    case IrCmd::DIV_FLOAT:
    case IrCmd::MIN_FLOAT:
    case IrCmd::MAX_FLOAT:
        lowerBinaryFp(l, KindA64::s, inst, index);
        break;
    case IrCmd::UNM_FLOAT:
    case IrCmd::FLOOR_FLOAT:
    case IrCmd::CEIL_FLOAT:
    case IrCmd::SQRT_FLOAT:
    case IrCmd::ABS_FLOAT:
        lowerUnaryFp(l, KindA64::s, inst, index);
        break;
    case IrCmd::SIGN_FLOAT:
        lowerSign(l, KindA64::s, inst, index);
        break;
    case IrCmd::SELECT_NUM:
        lowerSelectNum(l, KindA64::d, inst, index);
        break;
    case IrCmd::SELECT_INT64:
        lowerSelectNum(l, KindA64::x, inst, index);
        break;
    case IrCmd::SELECT_VEC:
        lowerSelectVec(l, inst, index);
        break;
    case IrCmd::SELECT_IF_TRUTHY:
        lowerSelectIfTruthy(l, inst, index);
        break;
    case IrCmd::NOT_ANY:
    case IrCmd::CMP_ANY:
    case IrCmd::CMP_INT:
    case IrCmd::CMP_INT64:
    case IrCmd::CMP_TAG:
    case IrCmd::CMP_SPLIT_TVALUE:
        lowerCompare(l, inst, index);
        break;
    case IrCmd::JUMP:
    case IrCmd::JUMP_IF_TRUTHY:
    case IrCmd::JUMP_IF_FALSY:
    case IrCmd::JUMP_EQ_TAG:
    case IrCmd::JUMP_CMP_INT:
    case IrCmd::JUMP_EQ_POINTER:
    case IrCmd::JUMP_CMP_NUM:
    case IrCmd::JUMP_CMP_FLOAT:
    case IrCmd::JUMP_FORN_LOOP_COND:
    case IrCmd::JUMP_SLOT_MATCH:
        lowerJump(l, inst, index, next);
        break;
    case IrCmd::TABLE_LEN:
    case IrCmd::STRING_LEN:
    case IrCmd::NEW_TABLE:
    case IrCmd::DUP_TABLE:
    case IrCmd::TABLE_SETNUM:
    case IrCmd::TRY_NUM_TO_INDEX:
    case IrCmd::TRY_CALL_FASTGETTM:
    case IrCmd::NEW_USERDATA:
        lowerTable(l, inst, index);
        break;
    case IrCmd::ADJUST_STACK_TO_REG:
    case IrCmd::ADJUST_STACK_TO_TOP:
        lowerStackTop(l, inst);
        break;
    default:
        if (inst.cmd >= IrCmd::ADD_VEC && inst.cmd <= IrCmd::EXTRACT_VEC)
            lowerVector(l, inst, index);
        else
            lowerConversion(l, inst, index);
        break;
    }
}

} // namespace A64
} // namespace CodeGen
} // namespace Vorn
