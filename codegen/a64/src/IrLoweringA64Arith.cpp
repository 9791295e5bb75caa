/*
 * Lowers arithmetic, vector, comparison, jump, table and conversion commands to arm64 code. The
 * dispatchers switch on the command and either emit it themselves or pass it to a helper; one they
 * don't handle sets error. A helper usually claims the result register before the operand
 * temporaries: a fresh one or, where the operands are read before the result is written, one taken
 * over from an operand. The compare helpers may exchange their operands and report it, and the
 * caller must then adjust the condition. Commands that call the VM spill live values, load the
 * argument registers in an order that loses none still needed, and take the result from x0 or w0.
 */
#include "Vorn/IrLoweringA64.h"

#include "LoweringCommonA64.h"

#include "lobject.h"
#include "lstate.h"

#include <string.h>

namespace Vorn
{
namespace CodeGen
{
namespace A64
{

// The result may land in the register of one of ops. Use this only if all of ops are read no later
// than the instruction that first writes the result; otherwise take freshReg.
RegisterA64 IrLoweringA64::reuseReg(KindA64 kind, IrInst& inst, uint32_t index, std::initializer_list<IrOp> ops)
{
    return defineReg(inst, castReg(kind, regAlloc.allocReuse(kind, index, ops)));
}

// For results that are written while operands still have to be read.
RegisterA64 IrLoweringA64::freshReg(KindA64 kind, IrInst& inst, uint32_t index)
{
    return defineReg(inst, regAlloc.allocReg(kind, index));
}

// The operand's index is the condition's number. It isn't checked here; the getCondition functions
// catch one that is out of range.
static IrCondition conditionOp(IrOp op)
{
    return IrCondition(op.index);
}

bool IrLoweringA64::hasFeature(unsigned feature)
{
    // If feature has several bits, one of them is enough.
    return (assembler.features & feature) != 0;
}

// An operand of the value kind the register kind stands for
RegisterA64 IrLoweringA64::tempOf(KindA64 kind, IrOp op)
{
    // There is no constant form for q registers: such an operand goes to regOp, which gives noreg
    // for a constant.
    switch (kind)
    {
    case KindA64::d:
        return tempDouble(op);
    case KindA64::s:
        return tempFloat(op);
    case KindA64::x:
        return tempInt64(op);
    case KindA64::w:
        return tempInt(op);
    default:
        return regOp(op);
    }
}

static void emitBinaryFp(AssemblyBuilderA64& build, IrCmd cmd, RegisterA64 r, RegisterA64 a, RegisterA64 b)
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
        // r may be the register of a or b. The quotient may overwrite them, as the rounding needs
        // nothing else: -7 and 2 give -3.5, then -4.
        build.fdiv(r, a, b);
        build.frintm(r, r);
        break;
    case IrCmd::MIN_NUM:
    case IrCmd::MIN_FLOAT:
        // Ties and unordered operands give B
        build.fcmp(a, b);
        // Minus holds after fcmp only if a is less. So NaN and 1 give 1, while 1 and NaN give NaN:
        // the operands can't be exchanged.
        build.fcsel(r, a, b, ConditionA64::Minus);
        break;
    case IrCmd::MAX_NUM:
    case IrCmd::MAX_FLOAT:
        build.fcmp(a, b);
        // Greater fails for an unordered result too, so NaN on either side gives b, as for the
        // minimum.
        build.fcsel(r, a, b, ConditionA64::Greater);
        break;
    default:
        VORN_ASSERT(!"not a binary floating-point command");
        break;
    }
}

static void emitUnaryFp(AssemblyBuilderA64& build, IrCmd cmd, RegisterA64 r, RegisterA64 a)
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
        // Halves are rounded away from zero: 2.5 gives 3 and -2.5 gives -3.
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

void IrLoweringA64::lowerBinaryFp(KindA64 kind, IrInst& inst, uint32_t index)
{
    IrOp a = operand(inst, 0);
    IrOp b = operand(inst, 1);
    // Claimed before the operands are fetched, so that a constant's temporary gets another
    // register.
    RegisterA64 r = reuseReg(kind, inst, index, {a, b});
    RegisterA64 lhs = tempOf(kind, a);
    RegisterA64 rhs = tempOf(kind, b);
    emitBinaryFp(assembler, inst.cmd, r, lhs, rhs);
}

void IrLoweringA64::lowerUnaryFp(KindA64 kind, IrInst& inst, uint32_t index)
{
    IrOp a = operand(inst, 0);
    RegisterA64 r = reuseReg(kind, inst, index, {a});
    emitUnaryFp(assembler, inst.cmd, r, tempOf(kind, a));
}

// a - floor(a / b) * b, each step rounded: the result is written before a and b are read again
void IrLoweringA64::lowerModNum(IrInst& inst, uint32_t index)
{
    RegisterA64 r = freshReg(KindA64::d, inst, index);
    RegisterA64 a = tempDouble(operand(inst, 0));
    RegisterA64 b = tempDouble(operand(inst, 1));
    // For -7 and 3: -2.33 is floored to -3, times 3 is -9, and -7 - -9 = 2. The result takes the
    // divisor's sign.
    assembler.fdiv(r, a, b);
    assembler.frintm(r, r);
    assembler.fmul(r, r, b);
    assembler.fsub(r, a, r);
}

// A * B + C: one fused instruction with AdvSIMD, else a separately rounded product and sum
void IrLoweringA64::lowerMulAdd(KindA64 kind, IrInst& inst, uint32_t index)
{
    IrOp c = operand(inst, 2);
    RegisterA64 a = tempOf(kind, operand(inst, 0));
    RegisterA64 b = tempOf(kind, operand(inst, 1));
    RegisterA64 addend = tempOf(kind, c);

    if (!hasFeature(Feature_AdvSIMD))
    {
        // Here r has to be fresh: the product is written to it while the addend is still to be
        // read.
        RegisterA64 r = freshReg(kind, inst, index);
        assembler.fmul(r, b, a);
        assembler.fadd(r, r, addend);
        return;
    }

    // fmla adds the product to what r already holds, so r must start out as the addend. Only c may
    // hand over its register: if r were a's or b's, the copy below would destroy a factor.
    RegisterA64 r = reuseReg(kind, inst, index, {c});
    if (r != addend)
    {
        if (kind == KindA64::q)
            assembler.mov(r, addend);
        else
            assembler.fmov(r, addend);
    }
    assembler.fmla(r, b, a);
}

// 1 for positive values, -1 for negative ones, +0 for zeros and NaN
void IrLoweringA64::lowerSign(KindA64 kind, IrInst& inst, uint32_t index)
{
    IrOp a = operand(inst, 0);
    RegisterA64 r = reuseReg(kind, inst, index, {a});
    RegisterA64 value = tempOf(kind, a);
    RegisterA64 zero = regAlloc.allocTemp(kind);
    RegisterA64 one = regAlloc.allocTemp(kind);

    AssemblyBuilderA64& build = assembler;
    // The compare comes before r is written, because r may be the register of value. fmov and
    // fcsel leave the flags alone, so this one compare serves both selects.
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
    // A negative or unordered value gives zero here. The second select then puts in -1 if the
    // value was negative and otherwise keeps r, so -5 goes from 0 to -1 and NaN stays at 0.
    build.fcsel(r, one, zero, ConditionA64::Greater);
    if (kind == KindA64::d)
        build.fmov(one, -1.0);
    else
        build.fmov(one, -1.0f);
    build.fcsel(r, one, r, ConditionA64::Minus);
}

void IrLoweringA64::lowerSelectNum(KindA64 kind, IrInst& inst, uint32_t index)
{
    IrOp a = operand(inst, 0);
    IrOp b = operand(inst, 1);
    IrOp c = operand(inst, 2);
    IrOp d = operand(inst, 3);
    // Any of the four may hand over its register: the compare doesn't write r, and the one select
    // reads both choices before it does.
    RegisterA64 r = reuseReg(kind, inst, index, {a, b, c, d});
    RegisterA64 ra = tempOf(kind, a);
    RegisterA64 rb = tempOf(kind, b);
    RegisterA64 rc = tempOf(kind, c);
    RegisterA64 rd = tempOf(kind, d);

    // The double form tests for equality only and has no condition operand. NaN in C or D is
    // unequal and gives A.
    if (kind == KindA64::d)
    {
        assembler.fcmp(rc, rd);
        assembler.fcsel(r, rb, ra, ConditionA64::Equal);
    }
    else
    {
        assembler.cmp(rc, rd);
        assembler.csel(r, rb, ra, getConditionInt64(conditionOp(operand(inst, 4))));
    }
}

// B's lanes where C's and D's are equal, else A's
void IrLoweringA64::lowerSelectVec(IrInst& inst, uint32_t index)
{
    IrOp a = operand(inst, 0);
    IrOp b = operand(inst, 1);
    IrOp c = operand(inst, 2);
    IrOp d = operand(inst, 3);

    // r is written before B is read: no operand holding B's value may hand over its register
    auto unlessB = [b](IrOp op) { return op == b ? IrOp() : op; };
    RegisterA64 r = reuseReg(KindA64::q, inst, index, {unlessB(a), unlessB(c), unlessB(d)});
    RegisterA64 ra = regOp(a);
    RegisterA64 rb = regOp(b);
    RegisterA64 rc = regOp(c);
    RegisterA64 rd = regOp(d);
    RegisterA64 mask = regAlloc.allocTemp(KindA64::q);

    // The last read of C and D, after which r may overwrite their registers. A lane with NaN
    // compares unequal and keeps A.
    assembler.fcmeq_4s(mask, rc, rd);
    assembler.mov(r, ra);
    assembler.bit(r, rb, mask);
}

// B unless the tagged value A is nil or false
void IrLoweringA64::lowerSelectIfTruthy(IrInst& inst, uint32_t index)
{
    AssemblyBuilderA64& build = assembler;
    // r holds B from the start, so the truthy paths have nothing left to do. It must be fresh, as
    // the tested value and C are read after it is written.
    RegisterA64 r = freshReg(KindA64::q, inst, index);
    build.mov(r, regOp(operand(inst, 1)));
    RegisterA64 c = regOp(operand(inst, 2));
    RegisterA64 temp = regAlloc.allocTemp(KindA64::w);
    // The last operand to be fetched, still before the first branch. A reload emitted between the
    // branches would run on some paths only.
    RegisterA64 value = regOp(operand(inst, 0));

    Label isFalse;
    Label done;
    build.umov_4s(temp, value, 3);
    // One compare splits three ways: a tag below boolean is nil and falsy, one above is truthy,
    // and a boolean is decided by its payload in lane 0.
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
void IrLoweringA64::lowerMinMaxVec(IrInst& inst, uint32_t index)
{
    IrOp a = operand(inst, 0);
    IrOp b = operand(inst, 1);
    RegisterA64 r = reuseReg(KindA64::q, inst, index, {a, b});
    RegisterA64 ra = regOp(a);
    RegisterA64 rb = regOp(b);
    // The compare result needs its own register because r may be A's or B's, and both are still
    // read after it. For MIN_VEC with 1 in A and 2 in B, 2 > 1 sets the lane and A is taken; NaN
    // clears it and gives B.
    RegisterA64 takeA = regAlloc.allocTemp(KindA64::q);

    AssemblyBuilderA64& build = assembler;
    if (inst.cmd == IrCmd::MIN_VEC)
        build.fcmgt_4s(takeA, rb, ra);
    else
        build.fcmgt_4s(takeA, ra, rb);

    // The insert depends on which operand r already holds. With A in place, B goes in where takeA
    // is clear; with B in place, A goes in where it is set. Copying B into r first would destroy A
    // when they share a register.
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
void IrLoweringA64::lowerDotVec(IrInst& inst, uint32_t index)
{
    RegisterA64 r = freshReg(KindA64::s, inst, index);
    RegisterA64 temp = regAlloc.allocTemp(KindA64::q);
    RegisterA64 a = regOp(operand(inst, 0));
    RegisterA64 b = regOp(operand(inst, 1));

    AssemblyBuilderA64& build = assembler;
    // The fourth lanes are multiplied too, but their product is never added, so a tag in lane 3
    // has no effect. For (1, 2, 3) and (4, 5, 6) the pair sum is 4 + 10 = 14, and lane 2 brings it
    // to 32.
    build.fmul(temp, a, b);
    build.faddp(r, temp);
    build.dup_4s(temp, temp, 2);
    build.fadd(r, r, castReg(KindA64::s, temp));
}

void IrLoweringA64::lowerExtractVec(IrInst& inst, uint32_t index)
{
    RegisterA64 r = freshReg(KindA64::s, inst, index);
    RegisterA64 a = regOp(operand(inst, 0));
    int lane = intOp(operand(inst, 1));
    // Lane 0 is the s part of the register itself, so a plain move reads it.
    if (lane == 0)
        assembler.fmov(r, castReg(KindA64::s, a));
    else
        assembler.dup_4s(r, a, uint8_t(lane));
}

void IrLoweringA64::lowerVector(IrInst& inst, uint32_t index)
{
    switch (inst.cmd)
    {
    case IrCmd::ADD_VEC:
    case IrCmd::SUB_VEC:
    case IrCmd::MUL_VEC:
    case IrCmd::DIV_VEC:
    case IrCmd::IDIV_VEC:
        lowerBinaryFp(KindA64::q, inst, index);
        break;
    case IrCmd::MULADD_VEC:
        lowerMulAdd(KindA64::q, inst, index);
        break;
    case IrCmd::UNM_VEC:
    case IrCmd::FLOOR_VEC:
    case IrCmd::CEIL_VEC:
    case IrCmd::ABS_VEC:
        lowerUnaryFp(KindA64::q, inst, index);
        break;
    case IrCmd::MIN_VEC:
    case IrCmd::MAX_VEC:
        lowerMinMaxVec(inst, index);
        break;
    case IrCmd::DOT_VEC:
        lowerDotVec(inst, index);
        break;
    case IrCmd::EXTRACT_VEC:
        lowerExtractVec(inst, index);
        break;
    default:
        error = true;
        break;
    }
}

// A constant tag operand is an immediate; the others are in a w register
RegisterA64 IrLoweringA64::tagReg(IrOp op)
{
    if (op.kind == IrOpKind::Inst)
        return castReg(KindA64::w, regOp(op));

    // A VM register or constant has its tag loaded from memory. An immediate tag has no address
    // and makes tempAddr set error, so callers have to handle it before.
    RegisterA64 temp = regAlloc.allocTemp(KindA64::w);
    assembler.ldr(temp, tempAddr(op, kTValueTagOffset));
    return temp;
}

// cmp of two tags; true when the operands were exchanged for the immediate form
bool IrLoweringA64::compareTags(IrOp a, IrOp b)
{
    if (a.kind == IrOpKind::Constant)
    {
        assembler.cmp(tagReg(b), uint16_t(tagOp(a)));
        return true;
    }
    RegisterA64 ra = tagReg(a);
    if (b.kind == IrOpKind::Constant)
        assembler.cmp(ra, uint16_t(tagOp(b)));
    else
        assembler.cmp(ra, tagReg(b));
    return false;
}

static bool isCmpImm(uint64_t value)
{
    return value <= kMaxImm12;
}

// cmp of two integers in the register kind given, a constant side as an immediate where it fits;
// true when the operands were exchanged
bool IrLoweringA64::compareInts(KindA64 kind, IrOp a, IrOp b)
{
    // Both forms convert to unsigned, so a negative constant is far above the immediate limit and
    // goes into a register.
    auto value = [&](IrOp op) { return kind == KindA64::x ? uint64_t(int64Op(op)) : uint64_t(uintOp(op)); };

    // cmp takes an immediate only on the right. For 5 < x this compares x with 5 and returns true,
    // so the caller has to test Greater instead of Less. If both sides are constants, b is loaded
    // into a temporary.
    bool exchanged = a.kind == IrOpKind::Constant;
    IrOp reg = exchanged ? b : a;
    IrOp other = exchanged ? a : b;

    RegisterA64 lhs = tempOf(kind, reg);
    if (other.kind == IrOpKind::Constant && isCmpImm(value(other)))
        assembler.cmp(lhs, uint16_t(value(other)));
    else
        assembler.cmp(lhs, tempOf(kind, other));
    return exchanged;
}

// Meant for integer conditions. Minus and Plus, which fcmp results use, have no exchanged form and
// would give Count.
static ConditionA64 exchangedIf(bool exchanged, ConditionA64 cond)
{
    return exchanged ? getInverseCondition(cond) : cond;
}

// 1 for nil and false, 0 for everything else
void IrLoweringA64::lowerNotAny(IrInst& inst, uint32_t index)
{
    IrOp tag = operand(inst, 0);
    IrOp value = operand(inst, 1);
    RegisterA64 r = reuseReg(KindA64::w, inst, index, {tag, value});
    AssemblyBuilderA64& build = assembler;

    // A constant tag is a boolean
    if (tag.kind == IrOpKind::Constant)
    {
        // The flip of the lowest bit is a logical not only if the payload is exactly 0 or 1.
        build.eor(r, castReg(KindA64::w, tempInt(value)), 1u);
        return;
    }

    Label notBool;
    Label done;
    build.cmp(castReg(KindA64::w, regOp(tag)), uint16_t(LUA_TBOOLEAN));
    // The flags of this tag compare are used once more by the cset after notBool, so nothing on
    // that path may set them.
    build.b(ConditionA64::NotEqual, notBool);
    if (value.kind == IrOpKind::Constant)
        build.mov(r, intOp(value) == 0 ? 1 : 0);
    else
        build.eor(r, castReg(KindA64::w, regOp(value)), 1u);
    build.b(done);
    build.setLabel(notBool);
    // Below the boolean tag is nil only
    build.cset(r, ConditionA64::Less);
    build.setLabel(done);
}

// A VM comparison of two VM registers; equality compares the tags inline first
void IrLoweringA64::lowerCmpAny(IrInst& inst, uint32_t index)
{
    IrOp a = operand(inst, 0);
    IrOp b = operand(inst, 1);
    IrCondition cond = conditionOp(operand(inst, 2));
    AssemblyBuilderA64& build = assembler;

    RegisterA64 r = freshReg(KindA64::w, inst, index);
    Label isFalse;
    Label done;

    // Values with different tags are unequal without a call. The other conditions go to the VM at
    // once, as their result can't be told from the tags.
    if (cond == IrCondition::Eq)
    {
        RegisterA64 tagA = regAlloc.allocTemp(KindA64::w);
        RegisterA64 tagB = regAlloc.allocTemp(KindA64::w);
        build.ldr(tagA, tempAddr(a, kTValueTagOffset));
        build.ldr(tagB, tempAddr(b, kTValueTagOffset));
        build.cmp(tagA, tagB);
        build.b(ConditionA64::NotEqual, isFalse);
    }

    // r has no value yet, so it is released to keep the spill from saving it. The spill comes
    // after the tag branch, so the path that skips the call stores nothing.
    regAlloc.freeReg(r);
    size_t mark = regAlloc.spill(index, {});

    size_t slot = cond == IrCondition::Le ? offsetof(NativeContext, luaV_lessequal)
        : cond == IrCondition::Lt         ? offsetof(NativeContext, luaV_lessthan)
                                          : offsetof(NativeContext, luaV_equalval);
    build.mov(x0, regState);
    emitAddOffset(build, x1, regBase, size_t(a.index) * sizeof(lua_TValue));
    emitAddOffset(build, x2, regBase, size_t(b.index) * sizeof(lua_TValue));
    emitCall(build, x3, slot);

    // The result is moved before the restore, which may put an earlier value back into w0.
    if (r != w0)
        build.mov(r, w0);
    regAlloc.takeReg(r, index);
    emitReloadBase(build);
    regAlloc.restore(mark);

    // Both paths meet only after the restore. The path with unequal tags left before the spill, so
    // it must not run the reloads either.
    if (cond == IrCondition::Eq)
    {
        build.b(done);
        build.setLabel(isFalse);
        build.mov(r, 0);
        build.setLabel(done);
    }
}

// The tag verdict and the value verdict of a split value against a constant tag
void IrLoweringA64::lowerCmpSplitTvalue(IrInst& inst, uint32_t index)
{
    IrOp tag = operand(inst, 0);
    IrOp expected = operand(inst, 1);
    IrOp c = operand(inst, 2);
    IrOp d = operand(inst, 3);
    IrCondition cond = conditionOp(operand(inst, 4));
    AssemblyBuilderA64& build = assembler;

    // r may be the tag's register. The tag is therefore compared first and its verdict kept in a
    // separate register until the value verdict is written to r.
    RegisterA64 r = reuseReg(KindA64::w, inst, index, {tag, expected});
    RegisterA64 tagVerdict = regAlloc.allocTemp(KindA64::w);
    uint8_t expectedTag = tagOp(expected);

    if (tag.kind != IrOpKind::Constant)
    {
        build.cmp(castReg(KindA64::w, regOp(tag)), uint16_t(expectedTag));
        build.cset(tagVerdict, getConditionInt(cond));
    }

    switch (expectedTag)
    {
    case LUA_TBOOLEAN:
        // The constant goes on the right whichever side it came from, and the condition isn't
        // adjusted. That holds for equality and inequality, which don't depend on the order of the
        // operands.
        if (c.kind == IrOpKind::Constant)
            build.cmp(castReg(KindA64::w, regOp(d)), uint16_t(intOp(c)));
        else if (d.kind == IrOpKind::Constant)
            build.cmp(castReg(KindA64::w, regOp(c)), uint16_t(intOp(d)));
        else
            build.cmp(castReg(KindA64::w, regOp(c)), castReg(KindA64::w, regOp(d)));
        build.cset(r, getConditionInt(cond));
        break;
    case LUA_TSTRING:
        // Strings are interned, so equal strings have equal pointers.
        build.cmp(castReg(KindA64::x, regOp(c)), castReg(KindA64::x, regOp(d)));
        build.cset(r, getConditionInt(cond));
        break;
    case LUA_TNUMBER:
    {
        RegisterA64 lhs = tempDouble(c);
        build.fcmp(lhs, tempDouble(d));
        // The condition comes from the fcmp table, so NaN is unequal to everything, itself
        // included.
        build.cset(r, getConditionFP(cond));
        break;
    }
    case LUA_TINTEGER:
    {
        RegisterA64 lhs = tempInt64(c);
        build.cmp(lhs, tempInt64(d));
        build.cset(r, getConditionInt64(cond));
        break;
    }
    default:
        error = true;
        return;
    }

    // With a constant tag no tag verdict was computed, and the value decides alone.
    if (tag.kind == IrOpKind::Constant)
        return;
    // Unequal means that the tag or the value differs; equal means that both agree. The value
    // compare runs even if the tags differ, and its result then can't change the outcome.
    if (cond == IrCondition::NotEq)
        build.orr(r, r, tagVerdict);
    else
        build.and_(r, r, tagVerdict);
}

void IrLoweringA64::lowerCompare(IrInst& inst, uint32_t index)
{
    IrOp a = operand(inst, 0);
    IrOp b = operand(inst, 1);
    IrCondition cond = conditionOp(operand(inst, 2));

    switch (inst.cmd)
    {
    case IrCmd::NOT_ANY:
        lowerNotAny(inst, index);
        break;
    case IrCmd::CMP_ANY:
        lowerCmpAny(inst, index);
        break;
    case IrCmd::CMP_INT:
    {
        RegisterA64 r = reuseReg(KindA64::w, inst, index, {a, b});
        // r may be an operand's register, but nothing writes it before the cset, when the compare
        // has already read both.
        bool exchanged = compareInts(KindA64::w, a, b);
        assembler.cset(r, exchangedIf(exchanged, getConditionInt(cond)));
        break;
    }
    case IrCmd::CMP_INT64:
    {
        // The result is a w register and the operands are x registers, so none is offered for
        // reuse.
        RegisterA64 r = freshReg(KindA64::w, inst, index);
        bool exchanged = compareInts(KindA64::x, a, b);
        assembler.cset(r, exchangedIf(exchanged, getConditionInt64(cond)));
        break;
    }
    case IrCmd::CMP_TAG:
    {
        RegisterA64 r = reuseReg(KindA64::w, inst, index, {a, b});
        bool exchanged = compareTags(a, b);
        assembler.cset(r, exchangedIf(exchanged, getConditionInt(cond)));
        break;
    }
    case IrCmd::CMP_SPLIT_TVALUE:
        lowerCmpSplitTvalue(inst, index);
        break;
    default:
        error = true;
        break;
    }
}

void IrLoweringA64::continueTo(IrOp target, const IrBlock& next)
{
    jumpOrFallthrough(blockOp(target), next);
}

// The branch to a block, VM exit or trap the target names, taken when cond holds
void IrLoweringA64::branchToTargetIf(ConditionA64 cond, IrOp target, uint32_t index)
{
    branchToTarget(target, index, [&](Label& label) {
        if (cond == ConditionA64::Always)
            assembler.b(label);
        else
            assembler.b(cond, label);
    });
}

void IrLoweringA64::lowerJumpTruthiness(IrInst& inst, const IrBlock& next)
{
    IrOp value = operand(inst, 0);
    IrOp b = operand(inst, 1);
    IrOp c = operand(inst, 2);
    bool truthy = inst.cmd == IrCmd::JUMP_IF_TRUTHY;
    AssemblyBuilderA64& build = assembler;

    // Block b is taken when the test the command names succeeds, c when it fails. A nil thus goes
    // to c for JUMP_IF_TRUTHY and to b for JUMP_IF_FALSY. Only a boolean needs its payload loaded,
    // into the register that held the tag.
    RegisterA64 temp = regAlloc.allocTemp(KindA64::w);
    build.ldr(temp, tempAddr(value, kTValueTagOffset));
    // nil is falsy, every tag but boolean truthy, and a boolean by its payload
    build.cbz(temp, labelOp(truthy ? c : b));
    build.cmp(temp, uint16_t(LUA_TBOOLEAN));
    build.b(ConditionA64::NotEqual, labelOp(truthy ? b : c));
    build.ldr(temp, tempAddr(value, 0));
    if (truthy)
        build.cbnz(temp, labelOp(b));
    else
        build.cbz(temp, labelOp(b));
    continueTo(c, next);
}

void IrLoweringA64::lowerJumpEqTag(IrInst& inst, const IrBlock& next)
{
    IrOp a = operand(inst, 0);
    IrOp b = operand(inst, 1);
    IrOp equal = operand(inst, 2);
    IrOp notEqual = operand(inst, 3);
    AssemblyBuilderA64& build = assembler;
    // If the notEqual block comes next, the branch tests for equality and the other case simply
    // runs on, which saves a second branch.
    bool swap = isFallthroughBlock(blockOp(notEqual), next);

    auto isNil = [&](IrOp op) { return op.kind == IrOpKind::Constant && tagOp(op) == LUA_TNIL; };
    // The nil tag is 0, so cbz or cbnz on the other side's tag replaces the compare.
    if (isNil(a) || isNil(b))
    {
        RegisterA64 tag = tagReg(isNil(a) ? b : a);
        if (swap)
            build.cbz(tag, labelOp(equal));
        else
            build.cbnz(tag, labelOp(notEqual));
    }
    else
    {
        // The result can be ignored: equality doesn't change when the operands are exchanged.
        compareTags(a, b);
        if (swap)
            build.b(ConditionA64::Equal, labelOp(equal));
        else
            build.b(ConditionA64::NotEqual, labelOp(notEqual));
    }

    // With swap set, the notEqual block follows directly and control has to fall into it.
    if (!swap)
        continueTo(equal, next);
}

void IrLoweringA64::lowerJumpCmpInt(IrInst& inst, const IrBlock& next)
{
    IrOp a = operand(inst, 0);
    IrOp b = operand(inst, 1);
    IrCondition cond = conditionOp(operand(inst, 2));
    Label& onTrue = labelOp(operand(inst, 3));

    // Only a zero on the right is looked for. Equality with it is a cbz or cbnz without a compare;
    // other relations need the flags.
    bool zero = b.kind == IrOpKind::Constant && intOp(b) == 0;
    if (zero && cond == IrCondition::Eq)
    {
        assembler.cbz(tempInt(a), onTrue);
    }
    else if (zero && cond == IrCondition::NotEq)
    {
        assembler.cbnz(tempInt(a), onTrue);
    }
    else
    {
        bool exchanged = compareInts(KindA64::w, a, b);
        assembler.b(exchangedIf(exchanged, getConditionInt(cond)), onTrue);
    }
    continueTo(operand(inst, 4), next);
}

void IrLoweringA64::lowerJumpCmpFp(KindA64 kind, IrInst& inst, const IrBlock& next)
{
    IrOp a = operand(inst, 0);
    IrOp b = operand(inst, 1);
    IrCondition cond = conditionOp(operand(inst, 2));

    // Both zeros compare as the zero immediate
    bool zero = b.kind == IrOpKind::Constant && (kind == KindA64::d ? doubleOp(b) == 0.0 : float(doubleOp(b)) == 0.0f);
    // Fetched in a statement of its own, so that a load of A is emitted before one of B.
    RegisterA64 lhs = tempOf(kind, a);
    if (zero)
        assembler.fcmpz(lhs);
    else
        assembler.fcmp(lhs, tempOf(kind, b));

    // For NaN the Not forms branch to operand 3 and the plain ordered ones go on to operand 4.
    // Less and its Not form are therefore not interchangeable with exchanged blocks.
    assembler.b(getConditionFP(cond), labelOp(operand(inst, 3)));
    continueTo(operand(inst, 4), next);
}

// The loop goes on while index <= limit for a positive step and limit <= index otherwise;
// unordered compares exit
void IrLoweringA64::lowerJumpFornLoopCond(IrInst& inst, const IrBlock& next)
{
    RegisterA64 index = tempDouble(operand(inst, 0));
    RegisterA64 limit = tempDouble(operand(inst, 1));
    RegisterA64 step = tempDouble(operand(inst, 2));
    IrOp loop = operand(inst, 3);
    Label& exit = labelOp(operand(inst, 4));
    AssemblyBuilderA64& build = assembler;

    Label positive;
    build.fcmpz(step);
    // Zero, negative and NaN steps all stay on the straight path, which tests limit against index.
    build.b(ConditionA64::Greater, positive);
    build.fcmp(limit, index);
    // After fcmp this condition holds for greater and for unordered, so NaN ends the loop. With a
    // negative step, index 1 and limit 1, the compare is equal and the loop goes on.
    build.b(ConditionA64::UnsignedGreater, exit);
    // An explicit branch, since the code for positive steps follows. Only the end of the whole
    // sequence may fall into the loop block.
    build.b(labelOp(loop));
    build.setLabel(positive);
    build.fcmp(index, limit);
    build.b(ConditionA64::UnsignedGreater, exit);
    continueTo(loop, next);
}

// A node matches when its key is the constant's string and its value is not nil
void IrLoweringA64::lowerJumpSlotMatch(IrInst& inst, const IrBlock& next)
{
    RegisterA64 node = regOp(operand(inst, 0));
    IrOp key = operand(inst, 1);
    Label& mismatch = labelOp(operand(inst, 3));
    AssemblyBuilderA64& build = assembler;

    RegisterA64 temp1 = regAlloc.allocTemp(KindA64::x);
    RegisterA64 temp2 = regAlloc.allocTemp(KindA64::x);

    // One load fetches the key's payload and the word that holds its tag in bits 32 to 35; the
    // ubfx cuts the tag out, as the other bits would spoil the compare.
    build.ldp(temp1, temp2, AddressA64(node, offsetof(LuaNode, key)));
    build.ubfx(temp2, temp2, 32, 4);
    build.cmp(temp2, uint16_t(LUA_TSTRING));
    build.b(ConditionA64::NotEqual, mismatch);
    // The payloads are compared only once the key is known to be a string. temp2 no longer needs
    // the tag and takes the constant's string pointer.
    build.ldr(temp2, tempAddr(key, 0));
    build.cmp(temp1, temp2);
    build.b(ConditionA64::NotEqual, mismatch);
    build.ldr(castReg(KindA64::w, temp1), AddressA64(node, offsetof(LuaNode, val) + kTValueTagOffset));
    // The nil tag is 0. A key can stay in a node whose value is nil, so a matching key alone isn't
    // enough.
    build.cbz(castReg(KindA64::w, temp1), mismatch);
    continueTo(operand(inst, 2), next);
}

void IrLoweringA64::lowerJump(IrInst& inst, uint32_t index, const IrBlock& next)
{
    IrOp a = operand(inst, 0);

    switch (inst.cmd)
    {
    case IrCmd::JUMP:
        // Only a block can follow in the layout. An exit or a trap always needs its branch.
        if (a.kind == IrOpKind::Block)
            continueTo(a, next);
        else
            branchToTargetIf(ConditionA64::Always, a, index);
        break;
    case IrCmd::JUMP_IF_TRUTHY:
    case IrCmd::JUMP_IF_FALSY:
        lowerJumpTruthiness(inst, next);
        break;
    case IrCmd::JUMP_EQ_TAG:
        lowerJumpEqTag(inst, next);
        break;
    case IrCmd::JUMP_CMP_INT:
        lowerJumpCmpInt(inst, next);
        break;
    case IrCmd::JUMP_EQ_POINTER:
    {
        // Held in a variable, so that a reload of A is emitted before one of B.
        RegisterA64 lhs = regOp(a);
        assembler.cmp(lhs, regOp(operand(inst, 1)));
        assembler.b(ConditionA64::Equal, labelOp(operand(inst, 2)));
        continueTo(operand(inst, 3), next);
        break;
    }
    case IrCmd::JUMP_CMP_NUM:
        lowerJumpCmpFp(KindA64::d, inst, next);
        break;
    case IrCmd::JUMP_CMP_FLOAT:
        lowerJumpCmpFp(KindA64::s, inst, next);
        break;
    case IrCmd::JUMP_FORN_LOOP_COND:
        lowerJumpFornLoopCond(inst, next);
        break;
    case IrCmd::JUMP_SLOT_MATCH:
        lowerJumpSlotMatch(inst, next);
        break;
    default:
        error = true;
        break;
    }
}

// lua_State, then two constants, into a VM function returning a pointer
void IrLoweringA64::lowerNewObject(IrInst& inst, uint32_t index, size_t offset)
{
    // Both operands are constants, so no operand register has to be kept across the spill.
    regAlloc.spill(index, {});
    AssemblyBuilderA64& build = assembler;
    build.mov(x0, regState);
    build.mov(x1, int(uintOp(operand(inst, 0))));
    build.mov(x2, int(uintOp(operand(inst, 1))));
    emitCall(build, x3, offset);
    defineReg(inst, regAlloc.takeReg(x0, index));
}

void IrLoweringA64::lowerTableSetNum(IrInst& inst, uint32_t index)
{
    RegisterA64 table = regOp(operand(inst, 0));
    RegisterA64 key = castReg(KindA64::w, tempInt(operand(inst, 1)));
    RegisterA64 temp = regAlloc.allocTemp(KindA64::w);
    // Both operands are in registers before the spill and are named in it, so they can still be
    // read there when the arguments are loaded.
    regAlloc.spill(index, {table, key});

    AssemblyBuilderA64& build = assembler;
    // w1 is about to take the table
    if (key == w1)
    {
        build.mov(temp, w1);
        key = temp;
    }
    // The order matters: table may be in x0 or x2 and key in w0. x1 takes the table first, then w2
    // the key, and x0 is overwritten last.
    build.mov(x1, castReg(KindA64::x, table));
    build.mov(w2, key);
    build.mov(x0, regState);
    emitCall(build, x3, offsetof(NativeContext, luaH_setnum));
    defineReg(inst, regAlloc.takeReg(x0, index));
}

void IrLoweringA64::lowerTryNumToIndex(IrInst& inst, uint32_t index)
{
    RegisterA64 r = freshReg(KindA64::w, inst, index);
    RegisterA64 value = tempDouble(operand(inst, 0));

    if (hasFeature(Feature_JSCVT))
    {
        // Z is set only for an exact conversion in range
        assembler.fjcvtzs(r, value);
    }
    else
    {
        // Without the combined instruction the integer is converted back and compared. 3.5 becomes
        // 3 and differs; a value beyond the int range is clamped and differs; NaN becomes 0 and
        // compares unordered. NotEqual holds in all three cases.
        RegisterA64 back = regAlloc.allocTemp(KindA64::d);
        assembler.fcvtzs(r, value);
        assembler.scvtf(back, r);
        assembler.fcmp(value, back);
    }
    branchToTargetIf(ConditionA64::NotEqual, operand(inst, 1), index);
}

// The metamethod through the VM unless the table has no metatable or its metatable records the
// event as absent
void IrLoweringA64::lowerTryCallFastGetTm(IrInst& inst, uint32_t index)
{
    RegisterA64 table = regOp(operand(inst, 0));
    // The event selects a bit of tmcache, which is loaded as one byte, so it has to lie between 0
    // and 7. Event 1 tests mask 2.
    int event = intOp(operand(inst, 1));
    IrOp target = operand(inst, 2);
    RegisterA64 metatable = regAlloc.allocTemp(KindA64::x);
    RegisterA64 flags = regAlloc.allocTemp(KindA64::w);

    // Before the first branch, so that the paths without the call leave the values where the
    // paths with it do
    regAlloc.spill(index, {table});

    AssemblyBuilderA64& build = assembler;
    branchToTarget(target, index, [&](Label& none) {
        build.ldr(metatable, AddressA64(table, offsetof(LuaTable, metatable)));
        build.cbz(metatable, none);
        build.ldrb(flags, AddressA64(metatable, offsetof(LuaTable, tmcache)));
        build.tst(flags, 1u << event);
        build.b(ConditionA64::NotEqual, none);

        // Past both tests the lookup needs the metatable, the event and its name. x0 is written
        // first because metatable may be in x1 or x2, which are overwritten next.
        build.mov(x0, metatable);
        build.mov(w1, event);
        build.ldr(x2, AddressA64(regGlobalState, int(offsetof(global_State, tmname) + sizeof(TString*) * event)));
        emitCall(build, x3, offsetof(NativeContext, luaT_gettm));
        // The lookup can still find nothing. Then control goes to the target, and the result in x0
        // is valid only on the path that falls through.
        build.cbz(x0, none);
    });
    defineReg(inst, regAlloc.takeReg(x0, index));
}

void IrLoweringA64::lowerTable(IrInst& inst, uint32_t index)
{
    IrOp a = operand(inst, 0);
    AssemblyBuilderA64& build = assembler;

    switch (inst.cmd)
    {
    case IrCmd::TABLE_LEN:
    {
        RegisterA64 table = regOp(a);
        // The table is named in the spill because it is still read afterwards.
        regAlloc.spill(index, {table});
        build.mov(x0, table);
        emitCall(build, x1, offsetof(NativeContext, luaH_getn));
        // A w result leaves the upper half of x0 undefined by the calling convention, while some
        // uses, such as the count in lowerStackTop, read the full register.
        RegisterA64 r = defineReg(inst, regAlloc.takeReg(w0, index));
        // The count zero-extended
        build.ubfx(castReg(KindA64::x, r), castReg(KindA64::x, r), 0, 32);
        break;
    }
    case IrCmd::STRING_LEN:
    {
        RegisterA64 r = freshReg(KindA64::w, inst, index);
        build.ldr(r, AddressA64(regOp(a), offsetof(TString, len)));
        break;
    }
    case IrCmd::NEW_TABLE:
        lowerNewObject(inst, index, offsetof(NativeContext, luaH_new));
        break;
    case IrCmd::DUP_TABLE:
    {
        RegisterA64 table = regOp(a);
        regAlloc.spill(index, {table});
        // The table may be in x0, so it has to move before the state goes there.
        build.mov(x1, table);
        build.mov(x0, regState);
        emitCall(build, x2, offsetof(NativeContext, luaH_clone));
        defineReg(inst, regAlloc.takeReg(x0, index));
        break;
    }
    case IrCmd::TABLE_SETNUM:
        lowerTableSetNum(inst, index);
        break;
    case IrCmd::TRY_NUM_TO_INDEX:
        lowerTryNumToIndex(inst, index);
        break;
    case IrCmd::TRY_CALL_FASTGETTM:
        lowerTryCallFastGetTm(inst, index);
        break;
    case IrCmd::NEW_USERDATA:
        lowerNewObject(inst, index, offsetof(NativeContext, newUserdata));
        break;
    default:
        error = true;
        break;
    }
}

// Four lanes of a float constant: one fmov where it is encodable, else data with lane 3 zero
void IrLoweringA64::lowerFloatToVecConstant(RegisterA64 r, float value)
{
    uint32_t bits;
    memcpy(&bits, &value, sizeof(bits));
    // The fmov form also puts the value into lane 3, which the data form leaves at zero, so
    // nothing may depend on that lane. 1.0 takes the fmov; 0.1 takes 16 bytes of data and a load.
    if (bits == 0 || AssemblyBuilderA64::isFmovSupportedFp32(value))
    {
        assembler.fmov(r, value);
        return;
    }

    const float lanes[4] = {value, value, value, 0.0f};
    RegisterA64 address = regAlloc.allocTemp(KindA64::x);
    assembler.adr(address, lanes, sizeof(lanes));
    assembler.ldr(r, AddressA64(address));
}

void IrLoweringA64::lowerConversion(IrInst& inst, uint32_t index)
{
    IrOp a = operand(inst, 0);
    AssemblyBuilderA64& build = assembler;

    switch (inst.cmd)
    {
    case IrCmd::INT_TO_NUM:
    {
        RegisterA64 r = freshReg(KindA64::d, inst, index);
        build.scvtf(r, tempInt(a));
        break;
    }
    case IrCmd::INT64_TO_NUM:
    {
        RegisterA64 r = freshReg(KindA64::d, inst, index);
        build.scvtf(r, tempInt64(a));
        break;
    }
    case IrCmd::UINT_TO_NUM:
    case IrCmd::UINT_TO_FLOAT:
    {
        RegisterA64 r = freshReg(inst.cmd == IrCmd::UINT_TO_NUM ? KindA64::d : KindA64::s, inst, index);
        // The operand is read as unsigned: 0xffffffff becomes 4294967295 and not -1.
        build.ucvtf(r, castReg(KindA64::w, tempUint(a)));
        break;
    }
    case IrCmd::NUM_TO_INT:
    case IrCmd::NUM_TO_INT64:
    {
        RegisterA64 r = freshReg(inst.cmd == IrCmd::NUM_TO_INT ? KindA64::w : KindA64::x, inst, index);
        // Rounds toward zero: 3.9 gives 3 and -3.9 gives -3. Values beyond the target's range are
        // clamped to its ends.
        build.fcvtzs(r, tempDouble(a));
        break;
    }
    case IrCmd::NUM_TO_UINT:
    {
        // A 64-bit conversion: negative values wrap modulo 2^32 in the low half
        RegisterA64 r = freshReg(KindA64::w, inst, index);
        // -1.0 gives 64 one bits, of which the w register shows 0xffffffff. The upper half isn't
        // cleared, so a use of the full register needs TRUNCATE_UINT first.
        build.fcvtzs(castReg(KindA64::x, r), tempDouble(a));
        break;
    }
    case IrCmd::FLOAT_TO_NUM:
    {
        RegisterA64 r = freshReg(KindA64::d, inst, index);
        build.fcvt(r, tempFloat(a));
        break;
    }
    case IrCmd::NUM_TO_FLOAT:
    {
        RegisterA64 r = freshReg(KindA64::s, inst, index);
        build.fcvt(r, tempDouble(a));
        break;
    }
    case IrCmd::TRUNCATE_UINT:
    {
        RegisterA64 r = reuseReg(KindA64::w, inst, index, {a});
        // A move between w registers would name the same value; it is the cleared upper half that
        // counts here. All ones in the x register become 0xffffffff.
        build.ubfx(castReg(KindA64::x, r), castReg(KindA64::x, tempInt(a)), 0, 32);
        break;
    }
    case IrCmd::FLOAT_TO_VEC:
    {
        RegisterA64 r = freshReg(KindA64::q, inst, index);
        if (a.kind == IrOpKind::Constant)
            lowerFloatToVecConstant(r, float(doubleOp(a)));
        else
            build.dup_4s(r, castReg(KindA64::q, tempFloat(a)), 0);
        break;
    }
    case IrCmd::TAG_VECTOR:
    {
        RegisterA64 r = reuseReg(KindA64::q, inst, index, {a});
        RegisterA64 vector = regOp(a);
        RegisterA64 tag = regAlloc.allocTemp(KindA64::w);
        // The copy has to come before the tag goes in, as it writes all four lanes. It is left out
        // when r took over the vector's register.
        if (r != vector)
            build.mov(r, vector);
        build.mov(tag, LUA_TVECTOR);
        build.ins_4s(r, tag, 3);
        break;
    }
    default:
        error = true;
        break;
    }
}

void IrLoweringA64::lowerStackTop(IrInst& inst)
{
    AssemblyBuilderA64& build = assembler;
    RegisterA64 top = regAlloc.allocTemp(KindA64::x);

    if (inst.cmd == IrCmd::ADJUST_STACK_TO_REG)
    {
        IrOp reg = operand(inst, 0);
        IrOp count = operand(inst, 1);
        if (count.kind == IrOpKind::Constant)
        {
            // A constant count is folded into the offset: register 3 with a count of 2 puts the
            // top at the base plus 5 * 16 = 80 bytes.
            emitAddOffset(build, top, regBase, (size_t(reg.index) + size_t(intOp(count))) * sizeof(lua_TValue));
        }
        else
        {
            emitAddOffset(build, top, regBase, size_t(reg.index) * sizeof(lua_TValue));
            // The count is used as a full x register and shifted by 4, the value size, so its
            // upper half has to be zero.
            build.add(top, top, castReg(KindA64::x, regOp(count)), 4);
        }
    }
    else
    {
        // The other command puts the top back to the limit kept in the current call's CallInfo.
        // One register carries first the CallInfo pointer and then its top.
        build.ldr(top, AddressA64(regState, offsetof(lua_State, ci)));
        build.ldr(top, AddressA64(top, offsetof(CallInfo, top)));
    }
    build.str(top, AddressA64(regState, offsetof(lua_State, top)));
}

} // namespace A64
} // namespace CodeGen
} // namespace Vorn
