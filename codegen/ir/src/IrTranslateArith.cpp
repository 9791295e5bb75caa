/*
 * Translates bytecode for arithmetic, unary minus and length into IR, choosing the commands by the
 * operand types recorded for the instruction. The three binary entry points decode registers and
 * constants, then share one translator that tries vector, vector with number, userdata and finally
 * plain number code. Fast paths check the tags of register operands before loading, computing and
 * storing. A failed check either exits to the interpreter or enters a fallback block that redoes
 * the instruction with a generic command and rejoins at the next one. Checks must therefore
 * precede the store, which may overwrite an operand.
 */
#include "Vorn/IrTranslation.h"

#include "Vorn/IrBuilder.h"
#include "Vorn/IrUtils.h"

#include "lobject.h"
#include "ltm.h"

namespace Vorn
{
namespace CodeGen
{

namespace
{

// Guards of one instruction: an operand typed exactly as tested leaves for the interpreter when
// wrong; any other operand shares the instruction's fallback block.
struct OperandGuards
{
    IrBuilder& build;
    int pcpos;
    // Stays None until a guard needs the block. The translator then passes it to
    // translateBinaryNumericFallbackIfRequired, which must fill it with code.
    IrOp fallback;

    void number(IrOp operand, uint8_t type)
    {
        if (type == VBT_NUMBER)
        {
            build.loadAndCheckTag(operand, LUA_TNUMBER, build.vmExit(pcpos));
            return;
        }
        // Created on first need and reused, so two unproven operands jump to one block and the
        // slow code is emitted once.
        if (fallback.kind == IrOpKind::None)
            fallback = build.fallbackBlock(pcpos);
        build.loadAndCheckTag(operand, LUA_TNUMBER, fallback);
    }

    void vector(IrOp operand)
    {
        // Used only where the recorded type is a vector, so a mismatch is unexpected and no slow
        // path is kept for it.
        build.loadAndCheckTag(operand, LUA_TVECTOR, build.vmExit(pcpos));
    }
};

bool isRegister(IrOp op)
{
    return op.kind == IrOpKind::VmReg;
}

// A constant is read during translation and becomes an immediate. No tag is examined here, so the
// operand must already be known to be a number, for a register through an earlier guard.
IrOp loadNumber(IrBuilder& build, IrOp operand)
{
    if (operand.kind == IrOpKind::VmConst)
        return build.constDouble(build.function.proto->k[operand.index].value.n);
    return build.inst(IrCmd::LOAD_DOUBLE, operand);
}

IrCmd vectorCommand(int tm)
{
    switch (tm)
    {
    case TM_ADD:
        return IrCmd::ADD_VEC;
    case TM_SUB:
        return IrCmd::SUB_VEC;
    case TM_MUL:
        return IrCmd::MUL_VEC;
    case TM_DIV:
        return IrCmd::DIV_VEC;
    // Callers filter with isVectorOp or isScalingOp first, which leaves only TM_IDIV for this
    // case.
    default:
        return IrCmd::IDIV_VEC;
    }
}

IrCmd numberCommand(int tm)
{
    switch (tm)
    {
    case TM_ADD:
        return IrCmd::ADD_NUM;
    case TM_SUB:
        return IrCmd::SUB_NUM;
    case TM_MUL:
        return IrCmd::MUL_NUM;
    case TM_DIV:
        return IrCmd::DIV_NUM;
    case TM_IDIV:
        return IrCmd::IDIV_NUM;
    // TM_POW goes to powerResult instead of coming here, so of the arithmetic operators only
    // TM_MOD is left.
    default:
        return IrCmd::MOD_NUM;
    }
}

// Modulo and power are left out. On two vectors they take the number path, where the failed tag
// check leads to the generic command.
bool isVectorOp(int tm)
{
    return tm == TM_ADD || tm == TM_SUB || tm == TM_MUL || tm == TM_DIV || tm == TM_IDIV;
}

// The operators that may mix a vector with a number. A vector plus a number is not among them and
// ends up in the fallback block of the number path.
bool isScalingOp(int tm)
{
    return tm == TM_MUL || tm == TM_DIV || tm == TM_IDIV;
}

void storeVector(IrBuilder& build, int ra, int tm, IrOp lhs, IrOp rhs)
{
    IrOp result = build.inst(IrCmd::TAG_VECTOR, build.inst(vectorCommand(tm), lhs, rhs));
    build.inst(IrCmd::STORE_TVALUE, build.vmReg(uint8_t(ra)), result);
}

// Narrows the double to float first, as vector components are floats. With the number turned into
// a vector, v * 2 can use the same command as a product of two vectors.
IrOp numberAsVector(IrBuilder& build, IrOp operand)
{
    return build.inst(IrCmd::FLOAT_TO_VEC, build.inst(IrCmd::NUM_TO_FLOAT, loadNumber(build, operand)));
}

void doArith(IrBuilder& build, int ra, IrOp lhs, IrOp rhs, int tm, int pcpos)
{
    // The saved position points past the current instruction, as the interpreter keeps it. It must
    // be set before the operation, which can call a metamethod or raise an error that needs the
    // current line.
    build.inst(IrCmd::SET_SAVEDPC, build.constUint(pcpos + 1));
    build.inst(IrCmd::DO_ARITH, build.vmReg(uint8_t(ra)), lhs, rhs, build.constInt(tm));
}

bool hostHandlesMetamethod(IrBuilder& build, const BytecodeTypes& types, int ra, IrOp lhs, IrOp rhs, int tm, int pcpos)
{
    // False means that no hook is installed or that it declined, and the caller then emits the
    // generic command. After true the caller adds nothing, so the hook must have emitted the whole
    // operation.
    HostUserdataMetamethodHandler hook = build.hooks.translateUserdataMetamethod;
    return hook && hook(build, types.a, types.b, ra, lhs, rhs, tmToHostMetamethod(tm), pcpos);
}

// A power with a small constant exponent needs no library call.
IrOp powerResult(IrBuilder& build, IrOp base, IrOp exponent)
{
    if (exponent.kind == IrOpKind::VmConst)
    {
        // The comparisons are exact: x ^ 3 becomes x * (x * x), while x ^ 2.5 goes to the library.
        // An exponent held in a register is unknown during translation and takes the library call
        // too.
        double k = build.function.proto->k[exponent.index].value.n;
        if (k == 0.5)
            return build.inst(IrCmd::SQRT_NUM, base);
        if (k == 2.0)
            return build.inst(IrCmd::MUL_NUM, base, base);
        if (k == 3.0)
            return build.inst(IrCmd::MUL_NUM, base, build.inst(IrCmd::MUL_NUM, base, base));
    }
    return build.inst(IrCmd::INVOKE_LIBM, build.constUint(VBF_MATH_POW), base, loadNumber(build, exponent));
}

} // namespace

void translateBinaryNumericFallbackIfRequired(IrBuilder& build, IrOp fallback, int ra, IrOp opb, IrOp opc, int tm, int pcpos)
{
    if (fallback.kind == IrOpKind::None)
        return;

    // The slow path starts again from the original operands and then jumps to the following
    // bytecode instruction, where it meets the fast path.
    IrOp next = build.blockAtInst(pcpos + 1);
    FallbackStreamScope scope(build, fallback, next);
    doArith(build, ra, opb, opc, tm, pcpos);
    build.inst(IrCmd::JUMP, next);
}

void translateInstBinaryNumeric(IrBuilder& build, int ra, int rb, int rc, IrOp opb, IrOp opc, int pcpos, int tm)
{
    BytecodeTypes types = bytecodeTypesAt(build.function, pcpos);
    OperandGuards guards{build, pcpos, IrOp{}};

    // Must come before the scaling cases, because v * v would match the next one too and its left
    // vector would be treated as a number. Both guards exit to the interpreter, so no fallback
    // block is needed.
    if (types.a == VBT_VECTOR && types.b == VBT_VECTOR && isVectorOp(tm))
    {
        if (isRegister(opb))
            guards.vector(opb);
        if (isRegister(opc))
            guards.vector(opc);
        IrOp lhs = build.inst(IrCmd::LOAD_TVALUE, opb);
        IrOp rhs = build.inst(IrCmd::LOAD_TVALUE, opc);
        storeVector(build, ra, tm, lhs, rhs);
        return;
    }

    // The left type may be unknown here, and then its check leads to the fallback block. For 2 * v
    // with a constant 2 there is nothing to check on the left, and no block is created.
    if (isScalingOp(tm) && types.b == VBT_VECTOR && !isUserdataBytecodeType(types.a))
    {
        if (isRegister(opb))
            guards.number(opb, types.a);
        if (isRegister(opc))
            guards.vector(opc);
        IrOp lhs = numberAsVector(build, opb);
        IrOp rhs = build.inst(IrCmd::LOAD_TVALUE, opc);
        storeVector(build, ra, tm, lhs, rhs);
        translateBinaryNumericFallbackIfRequired(build, guards.fallback, ra, opb, opc, tm, pcpos);
        return;
    }

    // Mirror of the case above. The sides are kept apart because v / 2 and 2 / v give different
    // results.
    if (types.a == VBT_VECTOR && isScalingOp(tm) && !isUserdataBytecodeType(types.b))
    {
        if (isRegister(opb))
            guards.vector(opb);
        if (isRegister(opc))
            guards.number(opc, types.b);
        IrOp lhs = build.inst(IrCmd::LOAD_TVALUE, opb);
        IrOp rhs = numberAsVector(build, opc);
        storeVector(build, ra, tm, lhs, rhs);
        translateBinaryNumericFallbackIfRequired(build, guards.fallback, ra, opb, opc, tm, pcpos);
        return;
    }

    // No tag checks are emitted: either the host hook takes the instruction or DO_ARITH sorts out
    // the operands at run time.
    if (isUserdataBytecodeType(types.a) || isUserdataBytecodeType(types.b))
    {
        if (!hostHandlesMetamethod(build, types, ra, opb, opc, tm, pcpos))
            doArith(build, ra, opb, opc, tm, pcpos);
        return;
    }

    if (isRegister(opb))
        guards.number(opb, types.a);
    // In x * x both operands are the same register, so a single check covers them.
    if (isRegister(opc) && rc != rb)
        guards.number(opc, types.b);

    IrOp lhs = loadNumber(build, opb);
    IrOp result = tm == TM_POW ? powerResult(build, lhs, opc) : build.inst(numberCommand(tm), lhs, loadNumber(build, opc));
    build.inst(IrCmd::STORE_DOUBLE, build.vmReg(uint8_t(ra)), result);

    // Writing into an operand's own register keeps the number tag the guard has just checked.
    if (ra != rb && ra != rc)
        build.inst(IrCmd::STORE_TAG, build.vmReg(uint8_t(ra)), build.constTag(LUA_TNUMBER));

    translateBinaryNumericFallbackIfRequired(build, guards.fallback, ra, opb, opc, tm, pcpos);
}

void translateInstBinary(IrBuilder& build, const uint32_t* pc, int pcpos, int tm)
{
    uint8_t rb = INSN_B(*pc);
    uint8_t rc = INSN_C(*pc);
    translateInstBinaryNumeric(build, INSN_A(*pc), rb, rc, build.vmReg(rb), build.vmReg(rc), pcpos, tm);
}

void translateInstBinaryK(IrBuilder& build, const uint32_t* pc, int pcpos, int tm)
{
    uint8_t rb = INSN_B(*pc);
    // The -1 stands for an operand that is not a register. It can never equal a register number,
    // so the shared translator's comparisons with ra and rb need no special case.
    translateInstBinaryNumeric(build, INSN_A(*pc), rb, -1, build.vmReg(rb), build.vmConst(INSN_C(*pc)), pcpos, tm);
}

// Keeps the constant on the left, since 10 - x and x - 10 differ.
void translateInstBinaryRK(IrBuilder& build, const uint32_t* pc, int pcpos, int tm)
{
    uint8_t rc = INSN_C(*pc);
    translateInstBinaryNumeric(build, INSN_A(*pc), -1, rc, build.vmConst(INSN_B(*pc)), build.vmReg(rc), pcpos, tm);
}

// Follows the binary scheme with types.a describing the single operand. DO_ARITH takes two
// operands, so the slow paths pass the source twice, while the host hook gets an empty second one.
void translateInstMinus(IrBuilder& build, const uint32_t* pc, int pcpos)
{
    BytecodeTypes types = bytecodeTypesAt(build.function, pcpos);
    uint8_t ra = INSN_A(*pc);
    uint8_t rb = INSN_B(*pc);
    IrOp source = build.vmReg(rb);

    if (types.a == VBT_VECTOR)
    {
        OperandGuards{build, pcpos, IrOp{}}.vector(source);
        IrOp result = build.inst(IrCmd::TAG_VECTOR, build.inst(IrCmd::UNM_VEC, build.inst(IrCmd::LOAD_TVALUE, source)));
        build.inst(IrCmd::STORE_TVALUE, build.vmReg(ra), result);
        return;
    }

    if (isUserdataBytecodeType(types.a))
    {
        if (!hostHandlesMetamethod(build, types, ra, source, IrOp{}, TM_UNM, pcpos))
            doArith(build, ra, source, source, TM_UNM, pcpos);
        return;
    }

    OperandGuards guards{build, pcpos, IrOp{}};
    guards.number(source, types.a);
    build.inst(IrCmd::STORE_DOUBLE, build.vmReg(ra), build.inst(IrCmd::UNM_NUM, build.inst(IrCmd::LOAD_DOUBLE, source)));
    // For x = -x the register already carries the number tag that the guard checked, so only the
    // value has to be written.
    if (ra != rb)
        build.inst(IrCmd::STORE_TAG, build.vmReg(ra), build.constTag(LUA_TNUMBER));
    translateBinaryNumericFallbackIfRequired(build, guards.fallback, ra, source, source, TM_UNM, pcpos);
}

void translateInstLength(IrBuilder& build, const uint32_t* pc, int pcpos)
{
    BytecodeTypes types = bytecodeTypesAt(build.function, pcpos);
    uint8_t ra = INSN_A(*pc);
    IrOp source = build.vmReg(INSN_B(*pc));

    if (isUserdataBytecodeType(types.a))
    {
        if (!hostHandlesMetamethod(build, types, ra, source, IrOp{}, TM_LEN, pcpos))
        {
            // DO_LEN can run a metamethod or raise an error, so the position is saved first, just
            // as for arithmetic.
            build.inst(IrCmd::SET_SAVEDPC, build.constUint(pcpos + 1));
            build.inst(IrCmd::DO_LEN, build.vmReg(ra), source);
        }
        return;
    }

    // A table with a metatable may define its own length, so the fallback block always exists.
    IrOp fallback = build.fallbackBlock(pcpos);
    // The tag check must come first, since the pointer load and the metatable check make sense
    // only for a table. A value recorded as a table exits on a mismatch; with any other recorded
    // type it goes to the fallback block.
    build.loadAndCheckTag(source, LUA_TTABLE, types.a == VBT_TABLE ? build.vmExit(pcpos) : fallback);
    IrOp table = build.inst(IrCmd::LOAD_POINTER, source);
    build.inst(IrCmd::CHECK_NO_METATABLE, table, fallback);
    // The length is an integer, while Lua numbers are stored as doubles, so it is converted before
    // the store.
    IrOp length = build.inst(IrCmd::INT_TO_NUM, build.inst(IrCmd::TABLE_LEN, table));
    build.inst(IrCmd::STORE_DOUBLE, build.vmReg(ra), length);
    // Written even when the target is the source register, because that register held a table tag
    // until now.
    build.inst(IrCmd::STORE_TAG, build.vmReg(ra), build.constTag(LUA_TNUMBER));

    IrOp next = build.blockAtInst(pcpos + 1);
    FallbackStreamScope scope(build, fallback, next);
    build.inst(IrCmd::SET_SAVEDPC, build.constUint(pcpos + 1));
    build.inst(IrCmd::DO_LEN, build.vmReg(ra), source);
    build.inst(IrCmd::JUMP, next);
}

} // namespace CodeGen
} // namespace Vorn
