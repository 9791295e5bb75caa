/*
 * Turns the bytecode's jumps and compare-and-jump instructions into IR jumps between the blocks of
 * their target and of the instruction that follows. A compare of two registers gets a direct
 * number or integer path when the recorded types allow it, and CMP_ANY handles the rest. A compare
 * with a constant needs just a tag test and, except for nil, a payload test. The shortcut forms
 * store one boolean in place of a compare and two LOADBs; they read the following instructions
 * unchecked, so isDirectCompare has to hold first.
 */
#include "Vorn/IrTranslation.h"

#include "Vorn/IrBuilder.h"
#include "Vorn/IrUtils.h"

#include "lobject.h"

VORN_FASTFLAG(VornCodegenInteger3)

namespace Vorn
{
namespace CodeGen
{

// D counts from the instruction after the jump, hence the + 1: D = 2 at position 10 lands on 13.
IrOp jumpTarget(IrBuilder& build, const uint32_t* pc, int pcpos)
{
    return build.blockAtInst(pcpos + INSN_D(*pc) + 1);
}

// The jump just emitted ended the current block, so code that follows needs an open one. Internal
// blocks are opened here; a block of another kind is left alone.
void beginIfInternal(IrBuilder& build, IrOp block)
{
    if (build.isInternalBlock(block))
        build.beginBlock(block);
}

namespace
{

// These split the second word of a constant compare: bit 31 negates it, and for numbers and
// strings the low 24 bits index the constant table. 0x80000005 is a negated compare with constant
// 5.
const uint32_t kNegatedCompare = 1u << 31;
const uint32_t kConstantIndexMask = 0xFFFFFF;

// An unknown type passes as well, so a yes permits the fast path but does not prove the tags; the
// emitted code still has to check them.
bool bothAdmit(const BytecodeTypes& types, VornBytecodeType expected)
{
    return isExpectedOrUnknownBytecodeType(types.a, expected) && isExpectedOrUnknownBytecodeType(types.b, expected);
}

// Both operands' tags are checked before the numbers are loaded; every mismatch goes to fallback.
void emitNumberCompareJump(IrBuilder& build, uint8_t ra, uint8_t rb, IrCondition cond, IrOp fallback, IrOp onTrue, IrOp onFalse)
{
    build.loadAndCheckTag(build.vmReg(ra), LUA_TNUMBER, fallback);
    build.loadAndCheckTag(build.vmReg(rb), LUA_TNUMBER, fallback);
    IrOp lhs = build.inst(IrCmd::LOAD_DOUBLE, build.vmReg(ra));
    IrOp rhs = build.inst(IrCmd::LOAD_DOUBLE, build.vmReg(rb));
    build.inst(IrCmd::JUMP_CMP_NUM, lhs, rhs, build.cond(cond), onTrue, onFalse);
    // The fallback is opened here so that the caller's generic compare lands in it. When the fast
    // path is not emitted, that same compare goes into the current block.
    build.beginBlock(fallback);
}

// The generic compare can run a metamethod or raise an error, so the position is saved first. The
// result is an int, 0 or 1, which callers test against 0 or negate by subtraction.
IrOp compareAny(IrBuilder& build, uint8_t ra, uint8_t rb, IrCondition cond, int pcpos)
{
    build.inst(IrCmd::SET_SAVEDPC, build.constUint(pcpos + 1));
    return build.inst(IrCmd::CMP_ANY, build.vmReg(ra), build.vmReg(rb), build.cond(cond));
}

void storeBoolean(IrBuilder& build, uint8_t target, IrOp value)
{
    build.inst(IrCmd::STORE_INT, build.vmReg(target), value);
    build.inst(IrCmd::STORE_TAG, build.vmReg(target), build.constTag(LUA_TBOOLEAN));
}

void storeBooleanTagFirst(IrBuilder& build, uint8_t target, IrOp value)
{
    build.inst(IrCmd::STORE_TAG, build.vmReg(target), build.constTag(LUA_TBOOLEAN));
    build.inst(IrCmd::STORE_INT, build.vmReg(target), value);
}

// The register written by the LOADB pair that follows a direct compare, and the block after it.
uint8_t shortcutTarget(const uint32_t* pc)
{
    return INSN_A(pc[2]);
}

// The constant-compare shortcuts all end alike: the boolean goes to the LOADB register.
void finishConstantShortcut(IrBuilder& build, const uint32_t* pc, int pcpos, IrOp result)
{
    // The compare takes two words and each LOADB one: a compare at 10 has its LOADBs at 12 and 13
    // and continues at 14.
    IrOp exit = build.blockAtInst(pcpos + 4);
    storeBooleanTagFirst(build, shortcutTarget(pc), result);
    build.inst(IrCmd::JUMP, exit);
    beginIfInternal(build, exit);
}

IrCondition shortcutCondition(bool negated)
{
    return negated ? IrCondition::NotEq : IrCondition::Eq;
}

} // namespace

// Recognizes a compare used as a value: it either falls into the LOADB at pcpos + 2, which stores
// false and skips one instruction, or jumps to the LOADB at pcpos + 3, which stores true. Both
// have to write the same register. The length test comes first because it keeps the reads of pc[2]
// and pc[3] inside the code.
bool isDirectCompare(Proto* proto, const uint32_t* pc, int pcpos)
{
    if (pcpos + 3 >= proto->sizecode || INSN_D(*pc) != 2)
        return false;

    uint32_t skipped = pc[2];
    uint32_t taken = pc[3];

    if (VornOpcode(INSN_OP(skipped)) != VOP_LOADB || VornOpcode(INSN_OP(taken)) != VOP_LOADB)
        return false;

    return INSN_A(skipped) == INSN_A(taken) && INSN_B(skipped) == 0 && INSN_C(skipped) == 1 && INSN_B(taken) == 1 && INSN_C(taken) == 0;
}

void translateInstJump(IrBuilder& build, const uint32_t* pc, int pcpos)
{
    build.inst(IrCmd::JUMP, jumpTarget(build, pc, pcpos));
}

void translateInstJumpBack(IrBuilder& build, const uint32_t* pc, int pcpos)
{
    // A backward jump can close a loop, and the interrupt before it gives the host a chance to
    // stop one that runs too long.
    build.inst(IrCmd::INTERRUPT, build.constUint(pcpos));
    build.inst(IrCmd::JUMP, jumpTarget(build, pc, pcpos));
}

void translateInstJumpX(IrBuilder& build, const uint32_t* pc, int pcpos)
{
    build.inst(IrCmd::INTERRUPT, build.constUint(pcpos));
    build.inst(IrCmd::JUMP, build.blockAtInst(pcpos + INSN_E(*pc) + 1));
}

void translateInstJumpIf(IrBuilder& build, const uint32_t* pc, int pcpos, bool not_)
{
    IrOp target = jumpTarget(build, pc, pcpos);
    IrOp next = build.blockAtInst(pcpos + 1);
    build.inst(not_ ? IrCmd::JUMP_IF_FALSY : IrCmd::JUMP_IF_TRUTHY, build.vmReg(INSN_A(*pc)), target, next);
    beginIfInternal(build, next);
}

void translateInstJumpIfEq(IrBuilder& build, const uint32_t* pc, int pcpos, bool not_)
{
    uint8_t ra = INSN_A(*pc);
    uint8_t rb = uint8_t(pc[1]);
    IrOp target = jumpTarget(build, pc, pcpos);
    IrOp next = build.blockAtInst(pcpos + 2);
    IrOp onDiffer = not_ ? target : next;
    IrOp onEqual = not_ ? next : target;

    // NotEq is the condition asked for because it holds for NaN, which has to count as different
    // from every number, itself included.
    if (bothAdmit(bytecodeTypesAt(build.function, pcpos), VBT_NUMBER))
        emitNumberCompareJump(build, ra, rb, IrCondition::NotEq, build.fallbackBlock(pcpos), onDiffer, onEqual);

    IrOp result = compareAny(build, ra, rb, IrCondition::Eq, pcpos);
    build.inst(IrCmd::JUMP_CMP_INT, result, build.constInt(0), build.cond(IrCondition::Eq), onDiffer, onEqual);
    build.beginBlock(next);
}

void translateInstJumpIfCond(IrBuilder& build, const uint32_t* pc, int pcpos, IrCondition cond)
{
    uint8_t ra = INSN_A(*pc);
    uint8_t rb = uint8_t(pc[1]);
    IrOp target = jumpTarget(build, pc, pcpos);
    IrOp next = build.blockAtInst(pcpos + 2);

    if (bothAdmit(bytecodeTypesAt(build.function, pcpos), VBT_NUMBER))
        emitNumberCompareJump(build, ra, rb, cond, build.fallbackBlock(pcpos), target, next);

    // CMP_ANY is asked just for Le or Lt, and the negated forms swap the targets. Not (a <= b) may
    // not be rewritten as b < a, because NaN tells them apart: NaN <= 1 is false, so NotLe jumps,
    // while 1 < NaN is false and would not.
    bool negated = cond == IrCondition::NotLe || cond == IrCondition::NotLt;
    IrCondition base = cond == IrCondition::Le || cond == IrCondition::NotLe ? IrCondition::Le : IrCondition::Lt;
    IrOp result = compareAny(build, ra, rb, base, pcpos);
    build.inst(IrCmd::JUMP_CMP_INT, result, build.constInt(0), build.cond(IrCondition::Eq), negated ? target : next, negated ? next : target);
    build.beginBlock(next);
}

void translateInstJumpIfEqShortcut(IrBuilder& build, const uint32_t* pc, int pcpos, bool not_)
{
    uint8_t ra = INSN_A(*pc);
    uint8_t rb = uint8_t(pc[1]);
    uint8_t target = shortcutTarget(pc);
    IrOp exit = build.blockAtInst(pcpos + 4);
    IrCondition cond = shortcutCondition(not_);
    BytecodeTypes types = bytecodeTypesAt(build.function, pcpos);

    VornBytecodeType fastType = VBT_ANY;
    uint8_t tag = LUA_TNIL;
    IrCmd load = IrCmd::LOAD_DOUBLE;

    if (bothAdmit(types, VBT_NUMBER))
    {
        fastType = VBT_NUMBER;
        tag = LUA_TNUMBER;
    }
    else if (FFlag::VornCodegenInteger3.value && bothAdmit(types, VBT_INTEGER))
    {
        fastType = VBT_INTEGER;
        tag = LUA_TINTEGER;
        load = IrCmd::LOAD_INT64;
    }

    // Stays empty when both types are known exactly: both guards then leave for the interpreter
    // and no generic compare is emitted. One operand of unknown type is enough to create the
    // block, and two share it.
    IrOp fallback;

    if (fastType != VBT_ANY)
    {
        // An operand whose type is exactly known leaves for the interpreter when it is wrong.
        auto guardTarget = [&](uint8_t operandType) {
            if (operandType == fastType)
                return build.vmExit(pcpos);
            if (fallback.kind == IrOpKind::None)
                fallback = build.fallbackBlock(pcpos);
            return fallback;
        };

        build.loadAndCheckTag(build.vmReg(ra), tag, guardTarget(types.a));
        build.loadAndCheckTag(build.vmReg(rb), tag, guardTarget(types.b));
        IrOp lhs = build.inst(load, build.vmReg(ra));
        IrOp rhs = build.inst(load, build.vmReg(rb));
        IrOp result = build.inst(IrCmd::CMP_SPLIT_TVALUE, build.constTag(tag), build.constTag(tag), lhs, rhs, build.cond(cond));
        storeBoolean(build, target, result);
        build.inst(IrCmd::JUMP, exit);

        if (fallback.kind == IrOpKind::None)
            return;

        build.beginBlock(fallback);
    }

    IrOp result = compareAny(build, ra, rb, IrCondition::Eq, pcpos);
    // Turns 1 into 0 and 0 into 1, since CMP_ANY was asked for equality in either case.
    if (not_)
        result = build.inst(IrCmd::SUB_INT, build.constInt(1), result);
    storeBoolean(build, target, result);
    build.inst(IrCmd::JUMP, exit);
}

void translateInstJumpxEqNil(IrBuilder& build, const uint32_t* pc, int pcpos)
{
    bool not_ = (pc[1] & kNegatedCompare) != 0;
    IrOp target = jumpTarget(build, pc, pcpos);
    IrOp next = build.blockAtInst(pcpos + 2);

    IrOp tag = build.inst(IrCmd::LOAD_TAG, build.vmReg(INSN_A(*pc)));
    // Nil has no payload to compare, so the tag alone decides.
    build.inst(IrCmd::JUMP_EQ_TAG, tag, build.constTag(LUA_TNIL), not_ ? next : target, not_ ? target : next);
    beginIfInternal(build, next);
}

// The tag test of a constant compare: a value of another type is unequal at once, and one of the
// constant's type continues in a block that compares payloads.
void beginPayloadCheck(IrBuilder& build, const uint32_t* pc, uint8_t tag, IrOp onUnequal)
{
    // R(A) can hold a value of another type, so the payload is loaded only in this new block,
    // where the tag is known.
    IrOp check = build.block(IrBlockKind::Internal);
    IrOp loaded = build.inst(IrCmd::LOAD_TAG, build.vmReg(INSN_A(*pc)));
    build.inst(IrCmd::JUMP_EQ_TAG, loaded, build.constTag(tag), check, onUnequal);
    build.beginBlock(check);
}

void translateInstJumpxEqB(IrBuilder& build, const uint32_t* pc, int pcpos)
{
    bool not_ = (pc[1] & kNegatedCompare) != 0;
    IrOp target = jumpTarget(build, pc, pcpos);
    IrOp next = build.blockAtInst(pcpos + 2);

    beginPayloadCheck(build, pc, LUA_TBOOLEAN, not_ ? target : next);
    IrOp value = build.inst(IrCmd::LOAD_INT, build.vmReg(INSN_A(*pc)));
    // Bit 0 of the second word is the constant. A negated compare swaps the targets both here and
    // in the tag test above, so a number tested as not equal to true goes to target.
    build.inst(IrCmd::JUMP_CMP_INT, value, build.constInt(pc[1] & 1), build.cond(IrCondition::Eq), not_ ? next : target, not_ ? target : next);
    beginIfInternal(build, next);
}

void translateInstJumpxEqN(IrBuilder& build, const uint32_t* pc, int pcpos)
{
    bool not_ = (pc[1] & kNegatedCompare) != 0;
    IrOp target = jumpTarget(build, pc, pcpos);
    IrOp next = build.blockAtInst(pcpos + 2);
    // The constant is read now and built into the code. Its tag is not tested, so the index has to
    // name a number constant.
    double constant = build.function.proto->k[pc[1] & kConstantIndexMask].value.n;

    beginPayloadCheck(build, pc, LUA_TNUMBER, not_ ? target : next);
    IrOp value = build.inst(IrCmd::LOAD_DOUBLE, build.vmReg(INSN_A(*pc)));
    // Asking for NotEq sends NaN to the unequal side.
    build.inst(IrCmd::JUMP_CMP_NUM, value, build.constDouble(constant), build.cond(IrCondition::NotEq), not_ ? target : next, not_ ? next : target);
    beginIfInternal(build, next);
}

void translateInstJumpxEqS(IrBuilder& build, const uint32_t* pc, int pcpos)
{
    bool not_ = (pc[1] & kNegatedCompare) != 0;
    IrOp target = jumpTarget(build, pc, pcpos);
    IrOp next = build.blockAtInst(pcpos + 2);

    beginPayloadCheck(build, pc, LUA_TSTRING, not_ ? target : next);
    IrOp value = build.inst(IrCmd::LOAD_POINTER, build.vmReg(INSN_A(*pc)));
    IrOp constant = build.inst(IrCmd::LOAD_POINTER, build.vmConst(pc[1] & kConstantIndexMask));
    // Comparing pointers is enough because strings are interned: equal contents mean the same
    // object.
    build.inst(IrCmd::JUMP_EQ_POINTER, value, constant, not_ ? next : target, not_ ? target : next);
    beginIfInternal(build, next);
}

void translateInstJumpxEqNilShortcut(IrBuilder& build, const uint32_t* pc, int pcpos)
{
    IrOp tag = build.inst(IrCmd::LOAD_TAG, build.vmReg(INSN_A(*pc)));
    IrOp result = build.inst(IrCmd::CMP_TAG, tag, build.constTag(LUA_TNIL), build.cond(shortcutCondition(pc[1] & kNegatedCompare)));
    finishConstantShortcut(build, pc, pcpos, result);
}

// Compares the tag and the payload of R(A) against a constant of the given tag; the constant is
// made after the register's loads.
template<typename MakeConstant>
void translateConstantSplitShortcut(IrBuilder& build, const uint32_t* pc, int pcpos, uint8_t tag, IrCmd load, MakeConstant makeConstant)
{
    // There is no branch here: the payload is loaded whatever the tag is, and CMP_SPLIT_TVALUE
    // receives both tags with it, so matching bits of another type do not count as equal.
    IrOp loadedTag = build.inst(IrCmd::LOAD_TAG, build.vmReg(INSN_A(*pc)));
    IrOp value = build.inst(load, build.vmReg(INSN_A(*pc)));
    IrOp constant = makeConstant();
    IrOp result =
        build.inst(IrCmd::CMP_SPLIT_TVALUE, loadedTag, build.constTag(tag), value, constant, build.cond(shortcutCondition(pc[1] & kNegatedCompare)));
    finishConstantShortcut(build, pc, pcpos, result);
}

void translateInstJumpxEqBShortcut(IrBuilder& build, const uint32_t* pc, int pcpos)
{
    translateConstantSplitShortcut(build, pc, pcpos, LUA_TBOOLEAN, IrCmd::LOAD_INT, [&] { return build.constInt(pc[1] & 1); });
}

void translateInstJumpxEqNShortcut(IrBuilder& build, const uint32_t* pc, int pcpos)
{
    translateConstantSplitShortcut(build, pc, pcpos, LUA_TNUMBER, IrCmd::LOAD_DOUBLE,
        [&] { return build.constDouble(build.function.proto->k[pc[1] & kConstantIndexMask].value.n); });
}

void translateInstJumpxEqSShortcut(IrBuilder& build, const uint32_t* pc, int pcpos)
{
    translateConstantSplitShortcut(build, pc, pcpos, LUA_TSTRING, IrCmd::LOAD_POINTER,
        [&] { return build.inst(IrCmd::LOAD_POINTER, build.vmConst(pc[1] & kConstantIndexMask)); });
}

// Goes on to next when R(A) is a function whose prototype id is pc[1], and to target otherwise.
// The whole second word is the id here, so no bit of it negates the test.
void translateInstCmpProto(IrBuilder& build, const uint32_t* pc, int pcpos)
{
    IrOp target = jumpTarget(build, pc, pcpos);
    IrOp next = build.blockAtInst(pcpos + 2);

    beginPayloadCheck(build, pc, LUA_TFUNCTION, target);
    IrOp closure = build.inst(IrCmd::LOAD_POINTER, build.vmReg(INSN_A(*pc)));
    build.inst(IrCmd::JUMP_CMP_PROTOID, closure, build.constUint(pc[1]), next, target);
    beginIfInternal(build, next);
}

} // namespace CodeGen
} // namespace Vorn
