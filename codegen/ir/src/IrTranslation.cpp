/*
 * Turns bytecode into IR one instruction at a time: IrBuilder::translateInst switches on the
 * opcode and either emits an operation directly or calls a translator, which reads its operands
 * from the instruction words and emits loads and stores of VM registers. The builder is the shared
 * state. Through nextPcOverride a case that has covered later instructions says where to resume,
 * and a pending fastcall fallback is closed by the next translated call. Operations that create
 * objects save the pc first, store their result in a register and check the garbage collector
 * last.
 */
#include "Vorn/IrTranslation.h"

#include "Vorn/IrBuilder.h"

#include "lobject.h"
#include "ltm.h"

// The first flag lets integer constants be stored inline; the second makes the pc arithmetic
// around calls use the real length of the call instruction.
VORN_FASTFLAG(VornCodegenInteger3)
VORN_FASTFLAG(VornCallFeedback)

namespace Vorn
{
namespace CodeGen
{

namespace
{

void storeValue(IrBuilder& build, uint8_t target, IrOp value)
{
    build.inst(IrCmd::STORE_TVALUE, build.vmReg(target), value);
}

// The store command must suit the payload's kind. The order also matters to others: knownStep in
// IrTranslateLoops.cpp recognises a constant loop step by a STORE_DOUBLE directly followed by a
// STORE_TAG.
void storeTagged(IrBuilder& build, IrCmd store, uint8_t target, IrOp payload, uint8_t tag)
{
    build.inst(store, build.vmReg(target), payload);
    build.inst(IrCmd::STORE_TAG, build.vmReg(target), build.constTag(tag));
}

// The saved pc points one word past the instruction's first word, so an instruction at 7 saves 8.
// It is emitted ahead of operations that can allocate or raise an error.
void setSavedPc(IrBuilder& build, int pcpos)
{
    build.inst(IrCmd::SET_SAVEDPC, build.constUint(pcpos + 1));
}

// The constant's type is known during translation, so simple values become immediate stores that
// later steps can see through, rather than reads of the constant table.
void loadConstant(IrBuilder& build, uint8_t target, uint32_t index)
{
    const lua_TValue& k = build.function.proto->k[index];

    switch (k.tt)
    {
    case LUA_TNIL:
        // Nil has no payload, so the tag alone is enough.
        build.inst(IrCmd::STORE_TAG, build.vmReg(target), build.constTag(LUA_TNIL));
        return;
    case LUA_TBOOLEAN:
        storeTagged(build, IrCmd::STORE_INT, target, build.constInt(k.value.b), LUA_TBOOLEAN);
        return;
    case LUA_TNUMBER:
        storeTagged(build, IrCmd::STORE_DOUBLE, target, build.constDouble(k.value.n), LUA_TNUMBER);
        return;
    case LUA_TINTEGER:
        // With the flag off, an integer constant leaves the switch and takes the general copy
        // below.
        if (FFlag::VornCodegenInteger3.value)
        {
            storeTagged(build, IrCmd::STORE_INT64, target, build.constInt64(k.value.l), LUA_TINTEGER);
            return;
        }
        break;
    }

    // The remaining types are copied whole from the constant table; the known tag is passed along
    // with the load.
    IrOp value = build.inst(IrCmd::LOAD_TVALUE, build.vmConst(index), build.constInt(0), build.constTag(uint8_t(k.tt)));
    storeValue(build, target, value);
}

// Copies payload and tag together as they are at this moment; a later change to the source does
// not reach the closure's slot.
void copyCapturedValue(IrBuilder& build, IrOp closure, uint32_t upvalue, IrOp source)
{
    IrOp value = build.inst(IrCmd::LOAD_TVALUE, source);
    IrOp slot = build.inst(IrCmd::GET_CLOSURE_UPVAL_ADDR, closure, build.vmUpvalue(uint8_t(upvalue)));
    build.inst(IrCmd::STORE_TVALUE, slot, value);
}

void translateInstCall(IrBuilder& build, VornOpcode op, const uint32_t* pc, int pcpos)
{
    build.inst(IrCmd::INTERRUPT, build.constUint(pcpos));
    // With call feedback on, the call may have a second word that the saved pc must pass: a
    // two-word call at 20 saves 22, where the plain form saves 21.
    int savedPc = FFlag::VornCallFeedback.value ? pcpos + getOpLength(op) : pcpos + 1;
    build.inst(IrCmd::SET_SAVEDPC, build.constUint(savedPc));
    // Both counts are encoded plus one. B = 3 means two arguments, and 0 becomes -1, the mark of a
    // variable number; C does the same for results.
    build.inst(IrCmd::CALL, build.vmReg(INSN_A(*pc)), build.constInt(INSN_B(*pc) - 1), build.constInt(INSN_C(*pc) - 1));

    // The fallback call of a builtin rejoins the stream after the fast path's result.
    if (build.activeFastcallFallback)
    {
        build.inst(IrCmd::JUMP, build.fastcallFallbackReturn);
        build.beginBlock(build.fastcallFallbackReturn);
        // Cleared at once, so that the next ordinary call does not jump to this return block
        // again.
        build.activeFastcallFallback = false;
    }
}

void translateInstReturn(IrBuilder& build, const uint32_t* pc, int pcpos)
{
    build.inst(IrCmd::INTERRUPT, build.constUint(pcpos));
    // The count uses the same encoding as a call's: B = 1 returns nothing and B = 0 gives -1, a
    // variable number of values.
    build.inst(IrCmd::RETURN, build.vmReg(INSN_A(*pc)), build.constInt(INSN_B(*pc) - 1));
}

// Where translation resumes when a host hook emitted a method call together with its CALL.
int pcAfterMethodCall(VornOpcode op, const uint32_t* pc, int pcpos)
{
    // The fixed distance is two words for the method look-up and one for the call.
    if (!FFlag::VornCallFeedback.value)
        return pcpos + 3;

    // The word at pc[length] is the call itself, and its opcode gives its length. A two-word
    // look-up at 10 followed by a two-word call resumes at 14.
    int length = getOpLength(op);
    return pcpos + length + getOpLength(VornOpcode(INSN_OP(pc[length])));
}

using Translator = void (*)(IrBuilder& build, const uint32_t* pc, int pcpos);

// The LOADB pair after a direct compare is skipped: the shortcut already wrote its register.
void translateCompare(IrBuilder& build, const uint32_t* pc, int pcpos, Translator plain, Translator shortcut)
{
    if (isDirectCompare(build.function.proto, pc, pcpos))
    {
        shortcut(build, pc, pcpos);
        // The override is counted in words from the compare, so one at 10 resumes at 13. The plain
        // path leaves it unset and goes on with the following instruction.
        build.nextPcOverride = pcpos + 3;
    }
    else
    {
        plain(build, pc, pcpos);
    }
}

// Making the flag a template argument gives the function the three-parameter shape of Translator,
// so translateCompare can take it as a plain pointer.
template<bool Not>
void jumpIfEq(IrBuilder& build, const uint32_t* pc, int pcpos)
{
    translateInstJumpIfEq(build, pc, pcpos, Not);
}

template<bool Not>
void jumpIfEqShortcut(IrBuilder& build, const uint32_t* pc, int pcpos)
{
    translateInstJumpIfEqShortcut(build, pc, pcpos, Not);
}

} // namespace

// Type information may be absent or shorter than the code. Positions outside it yield a default
// BytecodeTypes, so callers need no check of their own.
BytecodeTypes bytecodeTypesAt(const IrFunction& function, int pcpos)
{
    return size_t(pcpos) < function.bcTypes.size() ? function.bcTypes[pcpos] : BytecodeTypes{};
}

void translateInstLoadNil(IrBuilder& build, const uint32_t* pc)
{
    build.inst(IrCmd::STORE_TAG, build.vmReg(INSN_A(*pc)), build.constTag(LUA_TNIL));
}

void translateInstLoadB(IrBuilder& build, const uint32_t* pc, int pcpos)
{
    storeTagged(build, IrCmd::STORE_INT, INSN_A(*pc), build.constInt(INSN_B(*pc)), LUA_TBOOLEAN);

    // C = 0 falls through to the next instruction. Otherwise C counts the words to skip after this
    // one: at 5 with C = 1 the jump goes to 7.
    if (int skip = INSN_C(*pc))
        build.inst(IrCmd::JUMP, build.blockAtInst(pcpos + skip + 1));
}

void translateInstLoadN(IrBuilder& build, const uint32_t* pc)
{
    storeTagged(build, IrCmd::STORE_DOUBLE, INSN_A(*pc), build.constDouble(INSN_D(*pc)), LUA_TNUMBER);
}

void translateInstLoadK(IrBuilder& build, const uint32_t* pc)
{
    loadConstant(build, INSN_A(*pc), uint32_t(INSN_D(*pc)));
}

// The constant's index fills the whole second word, so it is not bound by the range of the D
// field.
void translateInstLoadKX(IrBuilder& build, const uint32_t* pc)
{
    loadConstant(build, INSN_A(*pc), pc[1]);
}

void translateInstMove(IrBuilder& build, const uint32_t* pc)
{
    storeValue(build, INSN_A(*pc), build.inst(IrCmd::LOAD_TVALUE, build.vmReg(INSN_B(*pc))));
}

void translateInstGetUpval(IrBuilder& build, const uint32_t* pc)
{
    storeValue(build, INSN_A(*pc), build.inst(IrCmd::GET_UPVALUE, build.vmUpvalue(INSN_B(*pc))));
}

void translateInstSetUpval(IrBuilder& build, const uint32_t* pc)
{
    IrOp value = build.inst(IrCmd::LOAD_TVALUE, build.vmReg(INSN_A(*pc)));
    build.inst(IrCmd::SET_UPVALUE, build.vmUpvalue(INSN_B(*pc)), value, build.undef());
}

void translateInstCloseUpvals(IrBuilder& build, const uint32_t* pc)
{
    build.inst(IrCmd::CLOSE_UPVALS, build.vmReg(INSN_A(*pc)));
}

// A holds the kind of capture. The second operand is 1 only for a capture by reference, and an
// upvalue capture names an upvalue of the running function instead of a register.
void translateInstCapture(IrBuilder& build, const uint32_t* pc)
{
    uint8_t index = INSN_B(*pc);

    switch (INSN_A(*pc))
    {
    case VCAP_VAL:
        build.inst(IrCmd::CAPTURE, build.vmReg(index), build.constUint(0));
        break;
    case VCAP_REF:
        build.inst(IrCmd::CAPTURE, build.vmReg(index), build.constUint(1));
        break;
    case VCAP_UPVAL:
        build.inst(IrCmd::CAPTURE, build.vmUpvalue(index), build.constUint(0));
        break;
    }
}

// Creates the closure, publishes it in its register and then fills its upvalue slots from the
// capture words that follow the instruction.
void translateInstNewClosure(IrBuilder& build, const uint32_t* pc, int pcpos)
{
    uint8_t target = INSN_A(*pc);
    int childIndex = INSN_D(*pc);
    // The child function's upvalue count is also the number of capture words read below, so the
    // two must agree.
    unsigned upvalueCount = build.function.proto->p[childIndex]->nups;

    setSavedPc(build, pcpos);
    IrOp env = build.inst(IrCmd::LOAD_ENV);
    IrOp closure = build.inst(IrCmd::NEWCLOSURE, build.constUint(upvalueCount), env, build.constUint(childIndex));
    // The closure goes into its register before the captures are read. A function that captures
    // its own register by value thus copies the new closure, not what the register held before.
    storeTagged(build, IrCmd::STORE_POINTER, target, closure, LUA_TFUNCTION);

    for (unsigned u = 0; u < upvalueCount; u++)
    {
        // Capture u sits u + 1 words after the instruction. The words are only read here and no
        // override is set; as instructions in their own right they belong to translateInstCapture.
        uint32_t capture = pc[1 + u];
        uint8_t index = INSN_B(capture);

        switch (INSN_A(capture))
        {
        case VCAP_UPVAL:
        {
            // An undefined closure operand stands for the running function, whose upvalue slot is
            // copied as it is. If that slot holds a reference to an upvalue object, both closures
            // then share the same variable.
            IrOp source = build.inst(IrCmd::GET_CLOSURE_UPVAL_ADDR, build.undef(), build.vmUpvalue(index));
            copyCapturedValue(build, closure, u, source);
            break;
        }
        case VCAP_REF:
        {
            // A capture by reference stores the upvalue object for the register, not its value.
            // The LUA_TUPVAL tag tells such a slot from one holding a plain value.
            IrOp upvalue = build.inst(IrCmd::FINDUPVAL, build.vmReg(index));
            IrOp slot = build.inst(IrCmd::GET_CLOSURE_UPVAL_ADDR, closure, build.vmUpvalue(uint8_t(u)));
            build.inst(IrCmd::STORE_POINTER, slot, upvalue);
            build.inst(IrCmd::STORE_TAG, slot, build.constTag(LUA_TUPVAL));
            break;
        }
        default:
            copyCapturedValue(build, closure, u, build.vmReg(index));
            break;
        }
    }

    // Comes after the loop, so a collection started here finds every slot of the closure filled.
    build.inst(IrCmd::CHECK_GC);
}

void translateInstNewTable(IrBuilder& build, const uint32_t* pc, int pcpos)
{
    int hashLog = INSN_B(*pc);
    // B holds the base-2 logarithm plus one, leaving 0 free to mean no hash part: 1 gives size 1
    // and 4 gives size 8.
    unsigned hashSize = hashLog == 0 ? 0 : 1u << (hashLog - 1);

    setSavedPc(build, pcpos);
    IrOp table = build.inst(IrCmd::NEW_TABLE, build.constUint(pc[1]), build.constUint(hashSize));
    storeTagged(build, IrCmd::STORE_POINTER, INSN_A(*pc), table, LUA_TTABLE);
    // The table must already be in its register, where a collection can reach it.
    build.inst(IrCmd::CHECK_GC);
}

// The table constant serves as a template. Each run stores a fresh duplicate in the register, so
// writes to the result leave the constant alone.
void translateInstDupTable(IrBuilder& build, const uint32_t* pc, int pcpos)
{
    setSavedPc(build, pcpos);
    IrOp shape = build.inst(IrCmd::LOAD_POINTER, build.vmConst(uint32_t(INSN_D(*pc))));
    IrOp table = build.inst(IrCmd::DUP_TABLE, shape);
    storeTagged(build, IrCmd::STORE_POINTER, INSN_A(*pc), table, LUA_TTABLE);
    build.inst(IrCmd::CHECK_GC);
}

void translateInstConcat(IrBuilder& build, const uint32_t* pc, int pcpos)
{
    uint8_t first = INSN_B(*pc);
    uint8_t last = INSN_C(*pc);

    setSavedPc(build, pcpos);
    // The range is inclusive at both ends: registers 3 to 5 make a count of 3.
    build.inst(IrCmd::CONCAT, build.vmReg(first), build.constUint(last - first + 1));
    // The result is left in the first register of the range and is copied to the target from
    // there. The collector check waits until that copy is made.
    storeValue(build, INSN_A(*pc), build.inst(IrCmd::LOAD_TVALUE, build.vmReg(first)));
    build.inst(IrCmd::CHECK_GC);
}

void translateInstNot(IrBuilder& build, const uint32_t* pc)
{
    IrOp source = build.vmReg(INSN_B(*pc));
    IrOp tag = build.inst(IrCmd::LOAD_TAG, source);
    // The payload is needed because true and false share one tag and differ only here. It is
    // loaded for other types too, and NOT_ANY weighs it together with the tag.
    IrOp payload = build.inst(IrCmd::LOAD_INT, source);
    IrOp result = build.inst(IrCmd::NOT_ANY, tag, payload);
    storeTagged(build, IrCmd::STORE_INT, INSN_A(*pc), result, LUA_TBOOLEAN);
}

// The caller passes a register or a constant as the right side, so one body serves both opcodes.
// Both operands already exist and reading them has no effects, so a select replaces a branch: a
// nil left side gives nil, a left side of 1 gives the right.
void translateInstAndX(IrBuilder& build, const uint32_t* pc, IrOp right)
{
    IrOp lhs = build.inst(IrCmd::LOAD_TVALUE, build.vmReg(INSN_B(*pc)));
    IrOp rhs = build.inst(IrCmd::LOAD_TVALUE, right);
    storeValue(build, INSN_A(*pc), build.inst(IrCmd::SELECT_IF_TRUTHY, lhs, rhs, lhs));
}

// The mirror of translateInstAndX: a truthy left side is the result, and nil or false gives the
// right one.
void translateInstOrX(IrBuilder& build, const uint32_t* pc, IrOp right)
{
    IrOp lhs = build.inst(IrCmd::LOAD_TVALUE, build.vmReg(INSN_B(*pc)));
    IrOp rhs = build.inst(IrCmd::LOAD_TVALUE, right);
    storeValue(build, INSN_A(*pc), build.inst(IrCmd::SELECT_IF_TRUTHY, lhs, lhs, rhs));
}

// The index i is the position of pc within the function's code. It is used for exits, saved pcs
// and jump targets, so the two must refer to the same instruction.
void IrBuilder::translateInst(VornOpcode op, const uint32_t* pc, int i)
{
    switch (op)
    {
    // These opcodes emit nothing, and translation simply goes on.
    case VOP_NOP:
    case VOP_BREAK:
    case VOP_NATIVECALL:
        break;
    case VOP_LOADNIL:
        translateInstLoadNil(*this, pc);
        break;
    case VOP_LOADB:
        translateInstLoadB(*this, pc, i);
        break;
    case VOP_LOADN:
        translateInstLoadN(*this, pc);
        break;
    case VOP_LOADK:
        translateInstLoadK(*this, pc);
        break;
    case VOP_LOADKX:
        translateInstLoadKX(*this, pc);
        break;
    case VOP_MOVE:
        translateInstMove(*this, pc);
        break;
    case VOP_GETGLOBAL:
        translateInstGetGlobal(*this, pc, i);
        break;
    case VOP_SETGLOBAL:
        translateInstSetGlobal(*this, pc, i);
        break;
    case VOP_GETIMPORT:
        translateInstGetImport(*this, pc, i);
        break;
    case VOP_GETTABLE:
        translateInstGetTable(*this, pc, i);
        break;
    case VOP_SETTABLE:
        translateInstSetTable(*this, pc, i);
        break;
    case VOP_GETTABLEN:
        translateInstGetTableN(*this, pc, i);
        break;
    case VOP_SETTABLEN:
        translateInstSetTableN(*this, pc, i);
        break;
    case VOP_GETTABLEKS:
    // The userdata forms share the translators of the plain ones, which mask the extra bits out of
    // the key word.
    case VOP_GETUDATAKS:
        translateInstGetTableKS(*this, pc, i);
        break;
    case VOP_SETTABLEKS:
    case VOP_SETUDATAKS:
        translateInstSetTableKS(*this, pc, i);
        break;
    case VOP_NAMECALL:
    case VOP_NAMECALLUDATA:
        // True means that a host hook emitted the call along with the look-up. Without the
        // override the CALL that follows would be translated as well and run a second time.
        if (translateInstNamecall(*this, pc, i))
            nextPcOverride = pcAfterMethodCall(op, pc, i);
        break;
    case VOP_FORNPREP:
        translateInstForNPrep(*this, pc, i);
        break;
    case VOP_FORNLOOP:
        translateInstForNLoop(*this, pc, i);
        break;
    case VOP_FORGPREP:
        translateInstForGPrep(*this, pc, i);
        break;
    case VOP_FORGPREP_NEXT:
        translateInstForGPrepNext(*this, pc, i);
        break;
    case VOP_FORGPREP_INEXT:
        translateInstForGPrepInext(*this, pc, i);
        break;
    case VOP_FORGLOOP:
        translateInstForGLoop(*this, pc, i);
        break;
    case VOP_GETUPVAL:
        translateInstGetUpval(*this, pc);
        break;
    case VOP_SETUPVAL:
        translateInstSetUpval(*this, pc);
        break;
    case VOP_CLOSEUPVALS:
        translateInstCloseUpvals(*this, pc);
        break;
    case VOP_CAPTURE:
        translateInstCapture(*this, pc);
        break;
    case VOP_NEWCLOSURE:
        translateInstNewClosure(*this, pc, i);
        break;
    case VOP_DUPCLOSURE:
        // The VM performs the whole instruction; the operation receives only its position and
        // operands.
        inst(IrCmd::FALLBACK_DUPCLOSURE, constUint(i), vmReg(INSN_A(*pc)), vmConst(uint32_t(INSN_D(*pc))));
        break;
    case VOP_CALL:
    case VOP_CALLFB:
        translateInstCall(*this, op, pc, i);
        break;
    case VOP_RETURN:
        translateInstReturn(*this, pc, i);
        break;
    case VOP_GETVARARGS:
        // B is the wanted count plus one, so 0 becomes -1 and asks for all the variable arguments.
        inst(IrCmd::FALLBACK_GETVARARGS, constUint(i), vmReg(INSN_A(*pc)), constInt(INSN_B(*pc) - 1));
        break;
    case VOP_PREPVARARGS:
        // A is passed as a plain number here, not as a register.
        inst(IrCmd::FALLBACK_PREPVARARGS, constUint(i), constInt(INSN_A(*pc)));
        break;
    case VOP_AND:
        translateInstAndX(*this, pc, vmReg(INSN_C(*pc)));
        break;
    case VOP_ANDK:
        translateInstAndX(*this, pc, vmConst(INSN_C(*pc)));
        break;
    case VOP_OR:
        translateInstOrX(*this, pc, vmReg(INSN_C(*pc)));
        break;
    case VOP_ORK:
        translateInstOrX(*this, pc, vmConst(INSN_C(*pc)));
        break;
    case VOP_NOT:
        translateInstNot(*this, pc);
        break;
    case VOP_CONCAT:
        translateInstConcat(*this, pc, i);
        break;
    case VOP_NEWTABLE:
        translateInstNewTable(*this, pc, i);
        break;
    case VOP_DUPTABLE:
        translateInstDupTable(*this, pc, i);
        break;
    case VOP_SETLIST:
        // C is a count plus one, as in a call: 0 becomes -1, a variable number of values.
        inst(IrCmd::SETLIST, constUint(i), vmReg(INSN_A(*pc)), vmReg(INSN_B(*pc)), constInt(INSN_C(*pc) - 1), constUint(pc[1]), undef());
        break;
    case VOP_JUMP:
        translateInstJump(*this, pc, i);
        break;
    case VOP_JUMPBACK:
        translateInstJumpBack(*this, pc, i);
        break;
    case VOP_JUMPX:
        translateInstJumpX(*this, pc, i);
        break;
    case VOP_JUMPIF:
        // The last argument tells the negated jump from the plain one; the two opcodes share
        // everything else.
        translateInstJumpIf(*this, pc, i, false);
        break;
    case VOP_JUMPIFNOT:
        translateInstJumpIf(*this, pc, i, true);
        break;
    case VOP_JUMPIFEQ:
        // The equality jumps go through translateCompare, because the LOADB pattern after them
        // allows a shortcut. The ordering jumps below have only the plain form.
        translateCompare(*this, pc, i, jumpIfEq<false>, jumpIfEqShortcut<false>);
        break;
    case VOP_JUMPIFNOTEQ:
        translateCompare(*this, pc, i, jumpIfEq<true>, jumpIfEqShortcut<true>);
        break;
    case VOP_JUMPIFLE:
        translateInstJumpIfCond(*this, pc, i, IrCondition::Le);
        break;
    case VOP_JUMPIFLT:
        translateInstJumpIfCond(*this, pc, i, IrCondition::Lt);
        break;
    case VOP_JUMPIFNOTLE:
        translateInstJumpIfCond(*this, pc, i, IrCondition::NotLe);
        break;
    case VOP_JUMPIFNOTLT:
        translateInstJumpIfCond(*this, pc, i, IrCondition::NotLt);
        break;
    case VOP_JUMPXEQKNIL:
        translateCompare(*this, pc, i, translateInstJumpxEqNil, translateInstJumpxEqNilShortcut);
        break;
    case VOP_JUMPXEQKB:
        translateCompare(*this, pc, i, translateInstJumpxEqB, translateInstJumpxEqBShortcut);
        break;
    case VOP_JUMPXEQKN:
        translateCompare(*this, pc, i, translateInstJumpxEqN, translateInstJumpxEqNShortcut);
        break;
    case VOP_JUMPXEQKS:
        translateCompare(*this, pc, i, translateInstJumpxEqS, translateInstJumpxEqSShortcut);
        break;
    case VOP_CMPPROTO:
        translateInstCmpProto(*this, pc, i);
        break;
    case VOP_ADD:
        // The metamethod id names the arithmetic operation, so one translator per operand form
        // covers all the operators.
        translateInstBinary(*this, pc, i, TM_ADD);
        break;
    case VOP_ADDK:
        translateInstBinaryK(*this, pc, i, TM_ADD);
        break;
    case VOP_SUB:
        translateInstBinary(*this, pc, i, TM_SUB);
        break;
    case VOP_SUBK:
        translateInstBinaryK(*this, pc, i, TM_SUB);
        break;
    case VOP_MUL:
        translateInstBinary(*this, pc, i, TM_MUL);
        break;
    case VOP_MULK:
        translateInstBinaryK(*this, pc, i, TM_MUL);
        break;
    case VOP_DIV:
        translateInstBinary(*this, pc, i, TM_DIV);
        break;
    case VOP_DIVK:
        translateInstBinaryK(*this, pc, i, TM_DIV);
        break;
    case VOP_MOD:
        translateInstBinary(*this, pc, i, TM_MOD);
        break;
    case VOP_MODK:
        translateInstBinaryK(*this, pc, i, TM_MOD);
        break;
    case VOP_POW:
        translateInstBinary(*this, pc, i, TM_POW);
        break;
    case VOP_POWK:
        translateInstBinaryK(*this, pc, i, TM_POW);
        break;
    case VOP_IDIV:
        translateInstBinary(*this, pc, i, TM_IDIV);
        break;
    case VOP_IDIVK:
        translateInstBinaryK(*this, pc, i, TM_IDIV);
        break;
    case VOP_SUBRK:
        translateInstBinaryRK(*this, pc, i, TM_SUB);
        break;
    case VOP_DIVRK:
        translateInstBinaryRK(*this, pc, i, TM_DIV);
        break;
    case VOP_MINUS:
        translateInstMinus(*this, pc, i);
        break;
    case VOP_LENGTH:
        translateInstLength(*this, pc, i);
        break;
    // The translator receives the opcode because one function serves all five forms.
    case VOP_FASTCALL:
    case VOP_FASTCALL1:
    case VOP_FASTCALL2:
    case VOP_FASTCALL2K:
    case VOP_FASTCALL3:
        translateInstFastCall(*this, op, pc, i);
        break;
    case VOP_COVERAGE:
        inst(IrCmd::COVERAGE, constUint(i));
        break;
    default:
        // NEWCLASSMEMBER, and for now every opcode without an IR translation, hands the
        // instruction to the interpreter; opcodes above the table translate to nothing.
        if (op < VOP__COUNT)
            inst(IrCmd::JUMP, vmExit(i));
        break;
    }
}

} // namespace CodeGen
} // namespace Vorn
