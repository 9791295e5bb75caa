// Lowers the optimized IR of one function to arm64 code, one instruction at a time, on the fixed
// registers and frame every piece of native code shares. Guards branch to out-of-line exit and
// interrupt code that the function's end collects.
#pragma once

#include "Vorn/AssemblyBuilderA64.h"
#include "Vorn/CodeGenShared.h"
#include "Vorn/ConditionA64.h"
#include "Vorn/IrData.h"
#include "Vorn/IrLoweringCore.h"
#include "Vorn/IrRegAllocA64.h"

#include <stddef.h>
#include <stdint.h>

#include <initializer_list>

namespace Vorn
{
namespace CodeGen
{
namespace A64
{

// The same register seen as another kind: the w and x views, or the s, d and q views. No
// register stays none, so that the assembler still refuses it.
inline RegisterA64 castReg(KindA64 kind, RegisterA64 reg)
{
    // Only the view changes and no instruction is emitted: castReg(KindA64::w, x5) is w5, the low
    // half of the same register, and writing w5 also clears the upper half of x5. No value is
    // converted, and crossing families would name an unrelated register, as x3 for d3.
    return reg.kind == KindA64::none ? reg : RegisterA64{kind, reg.index};
}

// Lowering state of a single function. The base gets this class as its template argument and can
// therefore call the members below without virtual dispatch; overload resolution on the type
// IrCmdTag picks a command's lower at compile time.
class IrLoweringA64 : public IrLoweringCore<IrLoweringA64>
{
public:
    // The assembler is kept by reference and must outlive this object. Members are built in the
    // order of their declaration, assembler before regAlloc, so the allocator can be set up with a
    // builder that is already bound.
    IrLoweringA64(LogBuilder* logBuilder, AssemblyBuilderA64& assembler, ModuleHelpers& helpers, IrFunction& function, LoweringStats* stats);

    // Leaves through target when the closure's environment is not safe.
    void checkSafeEnv(IrOp target, uint32_t index, const IrBlock& next);

    // Falls through when storing the value into the object needs a write barrier, else jumps to
    // skip. valueTag -1: the tag is read from the value.
    void checkObjectBarrierConditions(RegisterA64 object, RegisterA64 temp, RegisterA64 value, IrOp valueOp, int valueTag, Label& skip);

    // Operands into registers and addresses. An operand kind tempAddr or tempAddrBuffer does not
    // take sets error; the others give no register, which the assembler refuses.
    RegisterA64 regOp(IrOp op);
    // The result is an operand for a later load or store, not a loaded value, so the registers it
    // is based on must keep their contents until that instruction is emitted.
    AddressA64 tempAddr(IrOp op, int offset, RegisterA64 temp = noreg);
    RegisterA64 tempInt(IrOp op);
    RegisterA64 tempUint(IrOp op);
    RegisterA64 tempInt64(IrOp op);
    // A constant may cost more than one instruction, because fmov has an immediate form for values
    // such as 1.0 or 0.5 but none for 0.1.
    RegisterA64 tempDouble(IrOp op);
    RegisterA64 tempFloat(IrOp op);
    // There is no exit target among the parameters, so an index out of range cannot leave from
    // here. The length test is a command of its own, CHECK_BUFFER_LEN, and has to run before the
    // access.
    AddressA64 tempAddrBuffer(IrOp bufferOp, IrOp indexOp, uint8_t tag);

    // next is the block whose code follows directly, so reaching it takes no branch. This holds
    // only as the last thing a block emits: code added after it would run on the fallthrough path.
    void jumpOrFallthrough(IrBlock& target, const IrBlock& next);

    // The target's part of the shared frame
    void emitTrapAt(Label& label);
    // Placed out of line, so that the usual path pays only for a branch. The allocator has moved
    // on by the time this is emitted, so what the code needs to know about the interrupted point
    // must come from handler.
    void emitInterruptHandler(InterruptHandler& handler);
    // As with interrupts, the register state at the guard is no longer the allocator's current one
    // here; anything the exit depends on has to be recorded in handler when the guard is lowered.
    void emitExitHandler(ExitHandler& handler);
    void emitFunctionEnd();
    // Arm64 arithmetic does not work on memory directly, so counting needs scratch registers, and
    // those must not hold live values at this point.
    void incrementCounterAt(size_t index);
    // The lower overloads return nothing, so a failed allocation has to be asked for here. It is
    // possible because the frame has room for only kSpillSlots, 22 slots of 8 bytes; code from a
    // failed allocation must not be run.
    bool allocatorFailed() const;
    void recordAllocatorStats(LoweringStats& loweringStats) const;

    // Commands that call into the VM spill every live value before anything else; CMP_ANY first
    // compares the tags inline, and spills only on the way to its call.
    static constexpr bool spillsBeforeLowering(IrCmd cmd)
    {
        // A call may overwrite the caller-saved registers, so values still needed have to be in
        // memory first. CMP_ANY is left out because its inline comparison can settle the result
        // without a call; lowerCmpAny therefore has to do its own spilling. A command added to
        // callsIntoVm is spilled for automatically.
        return callsIntoVm(cmd) && cmd != IrCmd::CMP_ANY;
    }

    // Each command's lowering, forwarding to the member that lowers its family
#define VORN_A64_LOWER(cmd, call) \
    void lower(IrCmdTag<IrCmd::cmd>, [[maybe_unused]] IrInst& inst, [[maybe_unused]] uint32_t index, [[maybe_unused]] const IrBlock& next) \
    { \
        if constexpr (spillsBeforeLowering(IrCmd::cmd)) \
            regAlloc.spill(index, {}); \
        call; \
    }
    // The second macro argument is pasted into the body, so inst, index and next are the
    // parameters of the generated overload. The tag is not passed on: a member serving several
    // commands must tell them apart by inst. Number and float commands share members and differ in
    // the kind given, d or s.
    VORN_A64_LOWER(LOAD_TAG, lowerInstLoadStore(inst, index, next))
    VORN_A64_LOWER(LOAD_POINTER, lowerInstLoadStore(inst, index, next))
    VORN_A64_LOWER(LOAD_DOUBLE, lowerInstLoadStore(inst, index, next))
    VORN_A64_LOWER(LOAD_INT, lowerInstLoadStore(inst, index, next))
    VORN_A64_LOWER(LOAD_INT64, lowerInstLoadStore(inst, index, next))
    VORN_A64_LOWER(LOAD_FLOAT, lowerInstLoadStore(inst, index, next))
    VORN_A64_LOWER(LOAD_TVALUE, lowerInstLoadStore(inst, index, next))
    VORN_A64_LOWER(LOAD_ENV, lowerInstLoadStore(inst, index, next))
    VORN_A64_LOWER(GET_ARR_ADDR, lowerInstLoadStore(inst, index, next))
    VORN_A64_LOWER(GET_SLOT_NODE_ADDR, lowerInstLoadStore(inst, index, next))
    VORN_A64_LOWER(GET_HASH_NODE_ADDR, lowerInstLoadStore(inst, index, next))
    VORN_A64_LOWER(GET_CLOSURE_UPVAL_ADDR, lowerInstLoadStore(inst, index, next))
    VORN_A64_LOWER(STORE_TAG, lowerInstLoadStore(inst, index, next))
    VORN_A64_LOWER(STORE_EXTRA, lowerInstLoadStore(inst, index, next))
    VORN_A64_LOWER(STORE_POINTER, lowerInstLoadStore(inst, index, next))
    VORN_A64_LOWER(STORE_DOUBLE, lowerInstLoadStore(inst, index, next))
    VORN_A64_LOWER(STORE_INT, lowerInstLoadStore(inst, index, next))
    VORN_A64_LOWER(STORE_INT64, lowerInstLoadStore(inst, index, next))
    VORN_A64_LOWER(STORE_VECTOR, lowerInstLoadStore(inst, index, next))
    VORN_A64_LOWER(STORE_TVALUE, lowerInstLoadStore(inst, index, next))
    VORN_A64_LOWER(STORE_SPLIT_TVALUE, lowerInstLoadStore(inst, index, next))
    VORN_A64_LOWER(ADD_INT, lowerInstLoadStore(inst, index, next))
    VORN_A64_LOWER(SUB_INT, lowerInstLoadStore(inst, index, next))
    VORN_A64_LOWER(ADD_INT64, lowerInstLoadStore(inst, index, next))
    VORN_A64_LOWER(SUB_INT64, lowerInstLoadStore(inst, index, next))
    VORN_A64_LOWER(MUL_INT64, lowerInstLoadStore(inst, index, next))
    VORN_A64_LOWER(DIV_INT64, lowerInstLoadStore(inst, index, next))
    VORN_A64_LOWER(IDIV_INT64, lowerInstLoadStore(inst, index, next))
    VORN_A64_LOWER(UDIV_INT64, lowerInstLoadStore(inst, index, next))
    VORN_A64_LOWER(REM_INT64, lowerInstLoadStore(inst, index, next))
    VORN_A64_LOWER(UREM_INT64, lowerInstLoadStore(inst, index, next))
    VORN_A64_LOWER(MOD_INT64, lowerInstLoadStore(inst, index, next))
    VORN_A64_LOWER(CHECK_DIV_INT64, lowerInstLoadStore(inst, index, next))
    VORN_A64_LOWER(SEXTI8_INT, lowerInstLoadStore(inst, index, next))
    VORN_A64_LOWER(SEXTI16_INT, lowerInstLoadStore(inst, index, next))
    VORN_A64_LOWER(ADD_NUM, lowerBinaryFp(KindA64::d, inst, index))
    VORN_A64_LOWER(SUB_NUM, lowerBinaryFp(KindA64::d, inst, index))
    VORN_A64_LOWER(MUL_NUM, lowerBinaryFp(KindA64::d, inst, index))
    VORN_A64_LOWER(DIV_NUM, lowerBinaryFp(KindA64::d, inst, index))
    VORN_A64_LOWER(IDIV_NUM, lowerBinaryFp(KindA64::d, inst, index))
    VORN_A64_LOWER(MOD_NUM, lowerModNum(inst, index))
    VORN_A64_LOWER(MULADD_NUM, lowerMulAdd(KindA64::d, inst, index))
    VORN_A64_LOWER(MIN_NUM, lowerBinaryFp(KindA64::d, inst, index))
    VORN_A64_LOWER(MAX_NUM, lowerBinaryFp(KindA64::d, inst, index))
    VORN_A64_LOWER(UNM_NUM, lowerUnaryFp(KindA64::d, inst, index))
    VORN_A64_LOWER(FLOOR_NUM, lowerUnaryFp(KindA64::d, inst, index))
    VORN_A64_LOWER(CEIL_NUM, lowerUnaryFp(KindA64::d, inst, index))
    VORN_A64_LOWER(ROUND_NUM, lowerUnaryFp(KindA64::d, inst, index))
    VORN_A64_LOWER(SQRT_NUM, lowerUnaryFp(KindA64::d, inst, index))
    VORN_A64_LOWER(ABS_NUM, lowerUnaryFp(KindA64::d, inst, index))
    VORN_A64_LOWER(SIGN_NUM, lowerSign(KindA64::d, inst, index))
    VORN_A64_LOWER(ADD_FLOAT, lowerBinaryFp(KindA64::s, inst, index))
    VORN_A64_LOWER(SUB_FLOAT, lowerBinaryFp(KindA64::s, inst, index))
    VORN_A64_LOWER(MUL_FLOAT, lowerBinaryFp(KindA64::s, inst, index))
    VORN_A64_LOWER(DIV_FLOAT, lowerBinaryFp(KindA64::s, inst, index))
    VORN_A64_LOWER(MIN_FLOAT, lowerBinaryFp(KindA64::s, inst, index))
    VORN_A64_LOWER(MAX_FLOAT, lowerBinaryFp(KindA64::s, inst, index))
    VORN_A64_LOWER(UNM_FLOAT, lowerUnaryFp(KindA64::s, inst, index))
    VORN_A64_LOWER(FLOOR_FLOAT, lowerUnaryFp(KindA64::s, inst, index))
    VORN_A64_LOWER(CEIL_FLOAT, lowerUnaryFp(KindA64::s, inst, index))
    VORN_A64_LOWER(SQRT_FLOAT, lowerUnaryFp(KindA64::s, inst, index))
    VORN_A64_LOWER(ABS_FLOAT, lowerUnaryFp(KindA64::s, inst, index))
    VORN_A64_LOWER(SIGN_FLOAT, lowerSign(KindA64::s, inst, index))
    VORN_A64_LOWER(SELECT_NUM, lowerSelectNum(KindA64::d, inst, index))
    VORN_A64_LOWER(SELECT_INT64, lowerSelectNum(KindA64::x, inst, index))
    VORN_A64_LOWER(SELECT_VEC, lowerSelectVec(inst, index))
    VORN_A64_LOWER(SELECT_IF_TRUTHY, lowerSelectIfTruthy(inst, index))
    VORN_A64_LOWER(ADD_VEC, lowerVector(inst, index))
    VORN_A64_LOWER(SUB_VEC, lowerVector(inst, index))
    VORN_A64_LOWER(MUL_VEC, lowerVector(inst, index))
    VORN_A64_LOWER(DIV_VEC, lowerVector(inst, index))
    VORN_A64_LOWER(IDIV_VEC, lowerVector(inst, index))
    VORN_A64_LOWER(MULADD_VEC, lowerVector(inst, index))
    VORN_A64_LOWER(UNM_VEC, lowerVector(inst, index))
    VORN_A64_LOWER(MIN_VEC, lowerVector(inst, index))
    VORN_A64_LOWER(MAX_VEC, lowerVector(inst, index))
    VORN_A64_LOWER(FLOOR_VEC, lowerVector(inst, index))
    VORN_A64_LOWER(CEIL_VEC, lowerVector(inst, index))
    VORN_A64_LOWER(ABS_VEC, lowerVector(inst, index))
    VORN_A64_LOWER(DOT_VEC, lowerVector(inst, index))
    VORN_A64_LOWER(EXTRACT_VEC, lowerVector(inst, index))
    VORN_A64_LOWER(NOT_ANY, lowerCompare(inst, index))
    VORN_A64_LOWER(CMP_ANY, lowerCompare(inst, index))
    VORN_A64_LOWER(CMP_INT, lowerCompare(inst, index))
    VORN_A64_LOWER(CMP_INT64, lowerCompare(inst, index))
    VORN_A64_LOWER(CMP_TAG, lowerCompare(inst, index))
    VORN_A64_LOWER(CMP_SPLIT_TVALUE, lowerCompare(inst, index))
    VORN_A64_LOWER(JUMP, lowerJump(inst, index, next))
    VORN_A64_LOWER(JUMP_IF_TRUTHY, lowerJump(inst, index, next))
    VORN_A64_LOWER(JUMP_IF_FALSY, lowerJump(inst, index, next))
    VORN_A64_LOWER(JUMP_EQ_TAG, lowerJump(inst, index, next))
    VORN_A64_LOWER(JUMP_CMP_INT, lowerJump(inst, index, next))
    VORN_A64_LOWER(JUMP_EQ_POINTER, lowerJump(inst, index, next))
    VORN_A64_LOWER(JUMP_CMP_NUM, lowerJump(inst, index, next))
    VORN_A64_LOWER(JUMP_CMP_FLOAT, lowerJump(inst, index, next))
    VORN_A64_LOWER(JUMP_FORN_LOOP_COND, lowerJump(inst, index, next))
    VORN_A64_LOWER(JUMP_SLOT_MATCH, lowerJump(inst, index, next))
    VORN_A64_LOWER(TABLE_LEN, lowerTable(inst, index))
    VORN_A64_LOWER(STRING_LEN, lowerTable(inst, index))
    VORN_A64_LOWER(NEW_TABLE, lowerTable(inst, index))
    VORN_A64_LOWER(DUP_TABLE, lowerTable(inst, index))
    VORN_A64_LOWER(TABLE_SETNUM, lowerTable(inst, index))
    VORN_A64_LOWER(TRY_NUM_TO_INDEX, lowerTable(inst, index))
    VORN_A64_LOWER(TRY_CALL_FASTGETTM, lowerTable(inst, index))
    VORN_A64_LOWER(NEW_USERDATA, lowerTable(inst, index))
    VORN_A64_LOWER(INT_TO_NUM, lowerConversion(inst, index))
    VORN_A64_LOWER(INT64_TO_NUM, lowerConversion(inst, index))
    VORN_A64_LOWER(UINT_TO_NUM, lowerConversion(inst, index))
    VORN_A64_LOWER(UINT_TO_FLOAT, lowerConversion(inst, index))
    VORN_A64_LOWER(NUM_TO_INT, lowerConversion(inst, index))
    VORN_A64_LOWER(NUM_TO_INT64, lowerConversion(inst, index))
    VORN_A64_LOWER(NUM_TO_UINT, lowerConversion(inst, index))
    VORN_A64_LOWER(FLOAT_TO_NUM, lowerConversion(inst, index))
    VORN_A64_LOWER(NUM_TO_FLOAT, lowerConversion(inst, index))
    VORN_A64_LOWER(FLOAT_TO_VEC, lowerConversion(inst, index))
    VORN_A64_LOWER(TAG_VECTOR, lowerConversion(inst, index))
    VORN_A64_LOWER(TRUNCATE_UINT, lowerConversion(inst, index))
    VORN_A64_LOWER(ADJUST_STACK_TO_REG, lowerStackTop(inst))
    VORN_A64_LOWER(ADJUST_STACK_TO_TOP, lowerStackTop(inst))
    VORN_A64_LOWER(FASTCALL, lowerInstVm(inst, index, next))
    VORN_A64_LOWER(INVOKE_FASTCALL, lowerInstVm(inst, index, next))
    VORN_A64_LOWER(CHECK_FASTCALL_RES, lowerInstVm(inst, index, next))
    VORN_A64_LOWER(DO_ARITH, lowerInstVm(inst, index, next))
    VORN_A64_LOWER(DO_LEN, lowerInstVm(inst, index, next))
    VORN_A64_LOWER(GET_TABLE, lowerInstVm(inst, index, next))
    VORN_A64_LOWER(SET_TABLE, lowerInstVm(inst, index, next))
    VORN_A64_LOWER(GET_CACHED_IMPORT, lowerInstVm(inst, index, next))
    VORN_A64_LOWER(CONCAT, lowerInstVm(inst, index, next))
    VORN_A64_LOWER(GET_UPVALUE, lowerInstVm(inst, index, next))
    VORN_A64_LOWER(SET_UPVALUE, lowerInstVm(inst, index, next))
    VORN_A64_LOWER(CHECK_TAG, lowerInstVm(inst, index, next))
    VORN_A64_LOWER(CHECK_TRUTHY, lowerInstVm(inst, index, next))
    VORN_A64_LOWER(CHECK_READONLY, lowerInstVm(inst, index, next))
    VORN_A64_LOWER(CHECK_NO_METATABLE, lowerInstVm(inst, index, next))
    VORN_A64_LOWER(CHECK_SAFE_ENV, lowerInstVm(inst, index, next))
    VORN_A64_LOWER(CHECK_ARRAY_SIZE, lowerInstVm(inst, index, next))
    VORN_A64_LOWER(CHECK_SLOT_MATCH, lowerInstVm(inst, index, next))
    VORN_A64_LOWER(CHECK_NODE_NO_NEXT, lowerInstVm(inst, index, next))
    VORN_A64_LOWER(CHECK_NODE_VALUE, lowerInstVm(inst, index, next))
    VORN_A64_LOWER(CHECK_BUFFER_LEN, lowerInstVm(inst, index, next))
    VORN_A64_LOWER(CHECK_USERDATA_TAG, lowerInstVm(inst, index, next))
    VORN_A64_LOWER(CHECK_CMP_NUM, lowerInstVm(inst, index, next))
    VORN_A64_LOWER(CHECK_CMP_INT, lowerInstVm(inst, index, next))
    VORN_A64_LOWER(CHECK_CMP_INT64, lowerInstVm(inst, index, next))
    VORN_A64_LOWER(INTERRUPT, lowerInstVm(inst, index, next))
    VORN_A64_LOWER(CHECK_GC, lowerInstVm(inst, index, next))
    VORN_A64_LOWER(BARRIER_OBJ, lowerInstVm(inst, index, next))
    VORN_A64_LOWER(BARRIER_TABLE_BACK, lowerInstVm(inst, index, next))
    VORN_A64_LOWER(BARRIER_TABLE_FORWARD, lowerInstVm(inst, index, next))
    VORN_A64_LOWER(SET_SAVEDPC, lowerInstVm(inst, index, next))
    VORN_A64_LOWER(CLOSE_UPVALS, lowerInstVm(inst, index, next))
    VORN_A64_LOWER(CAPTURE, lowerInstVm(inst, index, next))
    VORN_A64_LOWER(SETLIST, lowerInstVm(inst, index, next))
    VORN_A64_LOWER(CALL, lowerInstVm(inst, index, next))
    VORN_A64_LOWER(RETURN, lowerInstVm(inst, index, next))
    VORN_A64_LOWER(FORGLOOP, lowerInstVm(inst, index, next))
    VORN_A64_LOWER(FORGLOOP_FALLBACK, lowerInstVm(inst, index, next))
    VORN_A64_LOWER(FORGPREP_XNEXT_FALLBACK, lowerInstVm(inst, index, next))
    VORN_A64_LOWER(COVERAGE, lowerInstVm(inst, index, next))
    VORN_A64_LOWER(FALLBACK_GETGLOBAL, lowerInstVm(inst, index, next))
    VORN_A64_LOWER(FALLBACK_SETGLOBAL, lowerInstVm(inst, index, next))
    VORN_A64_LOWER(FALLBACK_GETTABLEKS, lowerInstVm(inst, index, next))
    VORN_A64_LOWER(FALLBACK_SETTABLEKS, lowerInstVm(inst, index, next))
    VORN_A64_LOWER(FALLBACK_NAMECALL, lowerInstVm(inst, index, next))
    VORN_A64_LOWER(FALLBACK_PREPVARARGS, lowerInstVm(inst, index, next))
    VORN_A64_LOWER(FALLBACK_GETVARARGS, lowerInstVm(inst, index, next))
    VORN_A64_LOWER(NEWCLOSURE, lowerInstVm(inst, index, next))
    VORN_A64_LOWER(FALLBACK_DUPCLOSURE, lowerInstVm(inst, index, next))
    VORN_A64_LOWER(FALLBACK_FORGPREP, lowerInstVm(inst, index, next))
    VORN_A64_LOWER(BITAND_INT64, lowerInstBits(inst, index, next))
    VORN_A64_LOWER(BITXOR_INT64, lowerInstBits(inst, index, next))
    VORN_A64_LOWER(BITOR_INT64, lowerInstBits(inst, index, next))
    VORN_A64_LOWER(BITNOT_INT64, lowerInstBits(inst, index, next))
    VORN_A64_LOWER(BITLSHIFT_INT64, lowerInstBits(inst, index, next))
    VORN_A64_LOWER(BITRSHIFT_INT64, lowerInstBits(inst, index, next))
    VORN_A64_LOWER(BITARSHIFT_INT64, lowerInstBits(inst, index, next))
    VORN_A64_LOWER(BITLROTATE_INT64, lowerInstBits(inst, index, next))
    VORN_A64_LOWER(BITRROTATE_INT64, lowerInstBits(inst, index, next))
    VORN_A64_LOWER(BITCOUNTLZ_INT64, lowerInstBits(inst, index, next))
    VORN_A64_LOWER(BITCOUNTRZ_INT64, lowerInstBits(inst, index, next))
    VORN_A64_LOWER(BYTESWAP_INT64, lowerInstBits(inst, index, next))
    VORN_A64_LOWER(BITAND_UINT, lowerInstBits(inst, index, next))
    VORN_A64_LOWER(BITXOR_UINT, lowerInstBits(inst, index, next))
    VORN_A64_LOWER(BITOR_UINT, lowerInstBits(inst, index, next))
    VORN_A64_LOWER(BITNOT_UINT, lowerInstBits(inst, index, next))
    VORN_A64_LOWER(BITLSHIFT_UINT, lowerInstBits(inst, index, next))
    VORN_A64_LOWER(BITRSHIFT_UINT, lowerInstBits(inst, index, next))
    VORN_A64_LOWER(BITARSHIFT_UINT, lowerInstBits(inst, index, next))
    VORN_A64_LOWER(BITLROTATE_UINT, lowerInstBits(inst, index, next))
    VORN_A64_LOWER(BITRROTATE_UINT, lowerInstBits(inst, index, next))
    VORN_A64_LOWER(BITCOUNTLZ_UINT, lowerInstBits(inst, index, next))
    VORN_A64_LOWER(BITCOUNTRZ_UINT, lowerInstBits(inst, index, next))
    VORN_A64_LOWER(BYTESWAP_UINT, lowerInstBits(inst, index, next))
    VORN_A64_LOWER(INVOKE_LIBM, lowerInstBits(inst, index, next))
    VORN_A64_LOWER(GET_TYPE, lowerInstBits(inst, index, next))
    VORN_A64_LOWER(GET_TYPEOF, lowerInstBits(inst, index, next))
    VORN_A64_LOWER(FINDUPVAL, lowerInstBits(inst, index, next))
    VORN_A64_LOWER(BUFFER_READI8, lowerInstBits(inst, index, next))
    VORN_A64_LOWER(BUFFER_READU8, lowerInstBits(inst, index, next))
    VORN_A64_LOWER(BUFFER_WRITEI8, lowerInstBits(inst, index, next))
    VORN_A64_LOWER(BUFFER_READI16, lowerInstBits(inst, index, next))
    VORN_A64_LOWER(BUFFER_READU16, lowerInstBits(inst, index, next))
    VORN_A64_LOWER(BUFFER_WRITEI16, lowerInstBits(inst, index, next))
    VORN_A64_LOWER(BUFFER_READI32, lowerInstBits(inst, index, next))
    VORN_A64_LOWER(BUFFER_WRITEI32, lowerInstBits(inst, index, next))
    VORN_A64_LOWER(BUFFER_READF32, lowerInstBits(inst, index, next))
    VORN_A64_LOWER(BUFFER_WRITEF32, lowerInstBits(inst, index, next))
    VORN_A64_LOWER(BUFFER_READF64, lowerInstBits(inst, index, next))
    VORN_A64_LOWER(BUFFER_WRITEF64, lowerInstBits(inst, index, next))
    VORN_A64_LOWER(BUFFER_READI64, lowerInstBits(inst, index, next))
    VORN_A64_LOWER(BUFFER_WRITEI64, lowerInstBits(inst, index, next))
    VORN_A64_LOWER(JUMP_CMP_PROTOID, lowerInstBits(inst, index, next))
#undef VORN_A64_LOWER

    AssemblyBuilderA64& assembler;
    // Follows the emitted code: where each live value sits is known only for the point reached so
    // far, so instructions must be lowered in the order in which they are emitted.
    IrRegAllocA64 regAlloc;

private:
    // Static, so it has no access to the allocator: the register must already have been obtained
    // for this instruction by the caller.
    static RegisterA64 defineReg(IrInst& inst, RegisterA64 reg);
    // A static member with a context pointer fits a plain function pointer, which cannot carry an
    // object. Whatever context points to must stay alive and at the same address for as long as
    // the callback can run.
    static void restoreValue(void* context, IrInst& inst);

    // Loads, stores, addresses and integer arithmetic
    void lowerInstLoadStore(IrInst& inst, uint32_t index, const IrBlock& next);
    // The register's kind sets the width of the store: 4 bytes for w and s, 8 for x and d, 16 for
    // q. A wrong view would overwrite the neighbouring field or leave half of the value stale.
    void storeReg(RegisterA64 value, IrOp address, int offset);
    // kind chooses both the result register and the number of bytes read. A 32-bit load into w
    // clears the upper half of the x view, so a negative int is not sign-extended there.
    void loadValue(IrInst& inst, uint32_t index, KindA64 kind, IrOp address, int offset);
    // The element's address is the array's start plus the index times the slot size. Bounds are
    // tested by a separate command, CHECK_ARRAY_SIZE, which must come first.
    void lowerGetArrAddr(IrInst& inst, uint32_t index);
    void lowerStoreSplitTvalue(IrInst& inst);
    // sdiv truncates and there is no remainder instruction, so a remainder is computed from the
    // quotient: -7 / 2 gives -3, and -7 - (-3 * 2) leaves -1. A floored result needs a correction
    // when the remainder is nonzero and its sign differs from the divisor's, here to -4 and 1.
    void lowerDivisionInt64(IrInst& inst, uint32_t index);
    // The hardware does not trap: sdiv by zero yields 0, and the smallest int64 divided by -1
    // yields itself. Operands that must be refused therefore have to be caught by this guard
    // before the division.
    void lowerCheckDivInt64(IrInst& inst, uint32_t index);
    // r is chosen by the caller and may coincide with an operand's register, so both operands must
    // be read before r is written. An immediate can only be the second operand of add and sub: x -
    // 5 fits one instruction, while 5 - x needs the 5 in a register.
    void emitBinaryInt(IrCmd cmd, RegisterA64 r, IrOp lhsOp, IrOp rhsOp);
    // A 32-bit word of the value at address + offset; zero from the zero register
    void storeConstant32(IrOp address, int offset, int value);

    // Number, float and vector arithmetic, comparisons, jumps, tables and conversions
    // A result register, recorded in the instruction at once, reusing an operand's or fresh
    RegisterA64 reuseReg(KindA64 kind, IrInst& inst, uint32_t index, std::initializer_list<IrOp> ops);
    // For sequences that write the result before they have finished reading the operands; with a
    // reused register the first write would destroy an input. A single instruction reads its
    // inputs before writing and can use reuseReg.
    RegisterA64 freshReg(KindA64 kind, IrInst& inst, uint32_t index);
    // An optional instruction faults on a processor without it, so code that depends on this
    // answer needs a baseline sequence for the other case.
    bool hasFeature(unsigned feature);
    RegisterA64 tempOf(KindA64 kind, IrOp op);
    // Shared by doubles and floats through kind, except that IDIV_NUM arrives only with d. A
    // floored quotient takes a division and a rounding down: 7 / -2 is -3.5, which becomes -4.
    void lowerBinaryFp(KindA64 kind, IrInst& inst, uint32_t index);
    // The rounding commands differ only in direction, for which arm64 has separate instructions:
    // -2.5 goes to -3 rounded down, to -2 rounded up and to -3 rounded half away from zero.
    // ROUND_NUM arrives only with d.
    void lowerUnaryFp(KindA64 kind, IrInst& inst, uint32_t index);
    // Lua's modulo takes the sign of the divisor, a - floor(a / b) * b: for -5 and 3 the floor is
    // -2 and the result 1, where C's fmod would give -2.
    void lowerModNum(IrInst& inst, uint32_t index);
    void lowerMulAdd(KindA64 kind, IrInst& inst, uint32_t index);
    // A NaN is neither above nor below zero, so both comparisons fail for it just as they do for
    // zero.
    void lowerSign(KindA64 kind, IrInst& inst, uint32_t index);
    // kind is x for SELECT_INT64, which selects between general registers, and d for numbers. The
    // choice rests on the flags of the comparison, so nothing that sets flags may come between the
    // two.
    void lowerSelectNum(KindA64 kind, IrInst& inst, uint32_t index);
    void lowerSelectVec(IrInst& inst, uint32_t index);
    // In Lua only nil and false are falsy, so 0 counts as true. The tag alone does not decide for
    // a boolean; its value must be looked at too.
    void lowerSelectIfTruthy(IrInst& inst, uint32_t index);
    void lowerMinMaxVec(IrInst& inst, uint32_t index);
    void lowerDotVec(IrInst& inst, uint32_t index);
    void lowerExtractVec(IrInst& inst, uint32_t index);
    void lowerVector(IrInst& inst, uint32_t index);
    RegisterA64 tagReg(IrOp op);
    bool compareTags(IrOp a, IrOp b);
    // The outcome is left in the flags and must be used before another instruction sets them. cmp
    // takes an immediate only as its second operand, so 5 < x has to be tested as x > 5, the
    // exchange getInverseCondition describes.
    bool compareInts(KindA64 kind, IrOp a, IrOp b);
    void lowerNotAny(IrInst& inst, uint32_t index);
    // Spilling happens on just one of two paths that meet again, so the allocator's record of
    // where values live must be true for both at the meeting point.
    void lowerCmpAny(IrInst& inst, uint32_t index);
    void lowerCmpSplitTvalue(IrInst& inst, uint32_t index);
    void lowerCompare(IrInst& inst, uint32_t index);
    void continueTo(IrOp target, const IrBlock& next);
    void lowerJumpTruthiness(IrInst& inst, const IrBlock& next);
    void lowerJumpEqTag(IrInst& inst, const IrBlock& next);
    void lowerJumpCmpInt(IrInst& inst, const IrBlock& next);
    void lowerJumpCmpFp(KindA64 kind, IrInst& inst, const IrBlock& next);
    // The direction depends on the step's sign: a positive step continues while the index is at
    // most the limit, otherwise while it is at least the limit. From 10 to 1 by -1 the loop runs,
    // by 1 it does not.
    void lowerJumpFornLoopCond(IrInst& inst, const IrBlock& next);
    void lowerJumpSlotMatch(IrInst& inst, const IrBlock& next);
    void lowerJump(IrInst& inst, uint32_t index, const IrBlock& next);
    void lowerNewObject(IrInst& inst, uint32_t index, size_t offset);
    void lowerTableSetNum(IrInst& inst, uint32_t index);
    // A number is a usable index only if it survives the conversion to an integer and back: 3.0
    // does, while 2.5 becomes 2 and no longer compares equal.
    void lowerTryNumToIndex(IrInst& inst, uint32_t index);
    void lowerTryCallFastGetTm(IrInst& inst, uint32_t index);
    void lowerTable(IrInst& inst, uint32_t index);
    void lowerFloatToVecConstant(RegisterA64 r, float value);
    void lowerConversion(IrInst& inst, uint32_t index);
    void lowerStackTop(IrInst& inst);
    // cond is the condition for leaving, the opposite of what a guard demands: one that requires
    // equal tags branches on NotEqual.
    void branchToTargetIf(ConditionA64 cond, IrOp target, uint32_t index);

    // VM calls and guards, GC, calls, returns, loops and fallbacks
    void lowerInstVm(IrInst& inst, uint32_t index, const IrBlock& next);
    // An address formed from regBase goes stale once a call moves the stack, so it must be formed
    // again after such a call.
    void emitValueAddress(RegisterA64 dst, IrOp op);
    void lowerInvokeFastcall(IrInst& inst, uint32_t index);
    void lowerGetCachedImport(IrInst& inst);
    void lowerSetUpvalue(IrInst& inst, uint32_t index);
    void lowerCheckTruthy(IrInst& inst, uint32_t index);
    void lowerCheckArraySize(IrInst& inst, uint32_t index);
    void lowerCheckSlotMatch(IrInst& inst, uint32_t index);
    // The end of the access counts, not just its start: a 4-byte read at offset 6 of an 8-byte
    // buffer begins inside but ends at 10.
    void lowerCheckBufferLen(IrInst& inst, uint32_t index);
    void lowerCheckCmpInt(IrInst& inst, uint32_t index);
    // Has to meet emitReturn's register contract: for three results starting at slot 4, x1 is the
    // address of slot 7 and w2 is 3.
    void lowerReturn(IrInst& inst, uint32_t index);
    void lowerNewClosure(IrInst& inst, uint32_t index);

    // Bit operations, math library calls, types and buffers
    void lowerInstBits(IrInst& inst, uint32_t index, const IrBlock& next);
    // Shifts by a register take the amount modulo the operand width, so a w shift by 33 moves by
    // 1.
    void emitBinaryBits(IrCmd cmd, RegisterA64 r, RegisterA64 lhs, RegisterA64 rhs);
    // Trailing zeros have no baseline instruction; reversing the bits turns them into leading ones
    // to count. For 8 that gives 3, and for 0 the full width, 32 or 64.
    void emitUnaryBits(IrCmd cmd, RegisterA64 r, RegisterA64 src);
    // The hardware rotates right only, so a left rotation uses the negated amount modulo the
    // width: left by 8 in 32 bits is right by 24.
    void lowerRotateLeft(IrInst& inst, uint32_t index, KindA64 kind);
    // The hardware would treat an amount of 64 as 0 and leave the value unchanged, so amounts
    // outside 0 to 63 need handling apart from the shift instruction.
    void lowerShiftInt64(IrInst& inst, uint32_t index);
    // The platform convention passes floating-point arguments from d0 upwards and returns in d0,
    // and the callee may overwrite caller-saved registers, so live values must be out of the way
    // before the arguments are placed.
    void lowerInvokeLibm(IrInst& inst, uint32_t index);
};

// Conditions of integer compares (signed relations for Lt to NotGe) and of fcmp compares.
ConditionA64 getConditionInt(IrCondition cond);
ConditionA64 getConditionInt64(IrCondition cond);
// With a NaN operand fcmp clears N and Z and sets C and V. Less (N differs from V) would then hold
// for an unordered pair while Minus does not, so the integer conditions cannot simply be reused. A
// negated relation such as NotLess must hold for NaN.
ConditionA64 getConditionFP(IrCondition cond);
// The condition that holds with the compared operands exchanged; Count for those without one.
ConditionA64 getInverseCondition(ConditionA64 cond);

// Calls the VM fallback in the native context slot at offset for the instruction at pcpos.
void emitFallback(AssemblyBuilderA64& build, int offset, int pcpos);
// Calls a builtin through the C library from VM register arg into res; false for a builtin it
// does not handle.
bool emitBuiltin(AssemblyBuilderA64& build, IrFunction& function, IrRegAllocA64& regs, int bfid, int res, int arg, int nresults);
// An add immediate has 12 bits, optionally shifted left by 12. 904 and 4096 each fit one
// instruction, but 5000 needs both parts or a register.
void emitAddOffset(AssemblyBuilderA64& build, RegisterA64 dst, RegisterA64 src, size_t offset);
// A trap at abort that the straight-line code jumps over.
void emitAbort(AssemblyBuilderA64& build, Label& abort);

} // namespace A64
} // namespace CodeGen
} // namespace Vorn
