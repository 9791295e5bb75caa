// The IR commands in command-number order, one row each: the enumerator (also the listing name),
// the kind of value the command produces, its traits (IrData.h has their vocabulary and meaning),
// the operand kinds each operand position takes, and what the command does to the VM registers its
// operands name (IrCommandRoles.h has the vocabulary). Operands are A to G; an effect applies only
// where its operand is a VM register. A guard is a command with an operand position that takes a
// target: a block, a VM exit or undef.
// A value position that also takes a register or VM constant reads it from memory: x64 memory-operand
// folding puts the operand of a single-use load there.
#pragma once

// clang-format off
#define VORN_IR_COMMANDS(X) \
    X(NOP, None, Pseudo, (), ()) \
    X(LOAD_TAG, Tag, Plain, (Reg | VmK | Val), (load(A))) \
    X(LOAD_POINTER, Pointer, Plain, (Reg | VmK | Val), (load(A))) \
    X(LOAD_DOUBLE, Double, Plain, (Reg | VmK), (load(A))) \
    X(LOAD_INT, Int, Plain, (Reg), (load(A))) \
    X(LOAD_INT64, Int64, Plain, (Reg), (load(A))) \
    X(LOAD_FLOAT, Float, Plain, (Reg, Imm), (use(A))) \
    X(LOAD_TVALUE, Tvalue, Plain, (Reg | VmK | Val, Imm | None, Imm | None), (load(A))) \
    X(LOAD_ENV, Pointer, Plain, (), ()) \
    X(GET_ARR_ADDR, Pointer, Plain, (Val, Val), ()) \
    X(GET_SLOT_NODE_ADDR, Pointer, Plain, (Val, Imm, VmK), ()) \
    X(GET_HASH_NODE_ADDR, Pointer, Plain, (Val, Imm), ()) \
    X(GET_CLOSURE_UPVAL_ADDR, Pointer, Plain, (Val | Undef, Upv), ()) \
    X(STORE_TAG, None, Plain, (Reg | Val, Val), (defTag(A))) \
    X(STORE_EXTRA, None, Plain, (Reg | Val, Val), (def(A))) \
    X(STORE_POINTER, None, Stores(Pointer), (Reg | Val, Val), (store(A, B))) \
    X(STORE_DOUBLE, None, Stores(Double), (Reg | Val, Val), (store(A, B))) \
    X(STORE_INT, None, Stores(Int), (Reg | Val, Val), (store(A, B))) \
    X(STORE_INT64, None, Stores(Int64), (Reg | Val, Val), (store(A, B))) \
    X(STORE_VECTOR, None, Plain, (Reg | Val, Val, Val, Val, Imm | None), (def(A))) \
    X(STORE_TVALUE, None, Stores(Tvalue), (Reg | Val, Val, Imm | None), (store(A, B))) \
    X(STORE_SPLIT_TVALUE, None, Stores(OperandKind), (Reg | Val, Val, Val, Imm | None), (store(A, C))) \
    X(ADD_INT, Int, Plain, (Val, Val), ()) \
    X(SUB_INT, Int, Plain, (Val, Val), ()) \
    X(ADD_INT64, Int64, Plain, (Val, Val), ()) \
    X(SUB_INT64, Int64, Plain, (Val, Val), ()) \
    X(MUL_INT64, Int64, Plain, (Val, Val), ()) \
    X(DIV_INT64, Int64, Plain, (Val, Val), ()) \
    X(IDIV_INT64, Int64, Plain, (Val, Val), ()) \
    X(UDIV_INT64, Int64, Plain, (Val, Val), ()) \
    X(REM_INT64, Int64, Plain, (Val, Val), ()) \
    X(UREM_INT64, Int64, Plain, (Val, Val), ()) \
    X(MOD_INT64, Int64, Plain, (Val, Val), ()) \
    X(CHECK_DIV_INT64, None, Plain, (Val, Val, Target), ()) \
    X(SEXTI8_INT, Int, Plain, (Val), ()) \
    X(SEXTI16_INT, Int, Plain, (Val), ()) \
    X(ADD_NUM, Double, Plain, (Val, Val | Reg | VmK), (use(B))) \
    X(SUB_NUM, Double, Plain, (Val, Val | Reg | VmK), (use(B))) \
    X(MUL_NUM, Double, Plain, (Val, Val | Reg | VmK), (use(B))) \
    X(DIV_NUM, Double, Plain, (Val, Val | Reg | VmK), (use(B))) \
    X(IDIV_NUM, Double, Plain, (Val, Val | Reg | VmK), (use(B))) \
    X(MOD_NUM, Double, Plain, (Val, Val | Reg | VmK), (use(B))) \
    X(MULADD_NUM, Double, Plain, (Val, Val, Val), ()) \
    X(MIN_NUM, Double, Plain, (Val, Val | Reg | VmK), (use(B))) \
    X(MAX_NUM, Double, Plain, (Val, Val | Reg | VmK), (use(B))) \
    X(UNM_NUM, Double, Plain, (Val), ()) \
    X(FLOOR_NUM, Double, Plain, (Val | Reg | VmK), (use(A))) \
    X(CEIL_NUM, Double, Plain, (Val | Reg | VmK), (use(A))) \
    X(ROUND_NUM, Double, Plain, (Val | Reg | VmK), (use(A))) \
    X(SQRT_NUM, Double, Plain, (Val | Reg | VmK), (use(A))) \
    X(ABS_NUM, Double, Plain, (Val | Reg | VmK), (use(A))) \
    X(SIGN_NUM, Double, Plain, (Val), ()) \
    X(ADD_FLOAT, Float, Plain, (Val, Val), ()) \
    X(SUB_FLOAT, Float, Plain, (Val, Val), ()) \
    X(MUL_FLOAT, Float, Plain, (Val, Val), ()) \
    X(DIV_FLOAT, Float, Plain, (Val, Val), ()) \
    X(MIN_FLOAT, Float, Plain, (Val, Val), ()) \
    X(MAX_FLOAT, Float, Plain, (Val, Val), ()) \
    X(UNM_FLOAT, Float, Plain, (Val), ()) \
    X(FLOOR_FLOAT, Float, Plain, (Val), ()) \
    X(CEIL_FLOAT, Float, Plain, (Val), ()) \
    X(SQRT_FLOAT, Float, Plain, (Val), ()) \
    X(ABS_FLOAT, Float, Plain, (Val), ()) \
    X(SIGN_FLOAT, Float, Plain, (Val), ()) \
    X(SELECT_NUM, Double, Plain, (Val, Val, Val, Val), ()) \
    X(SELECT_INT64, Int64, Plain, (Val, Val, Val, Val, Cond), ()) \
    X(SELECT_VEC, Tvalue, Plain, (Val, Val, Val, Val), ()) \
    X(SELECT_IF_TRUTHY, Tvalue, Plain, (Val, Val, Val), ()) \
    X(ADD_VEC, Tvalue, Plain, (Val, Val), ()) \
    X(SUB_VEC, Tvalue, Plain, (Val, Val), ()) \
    X(MUL_VEC, Tvalue, Plain, (Val, Val), ()) \
    X(DIV_VEC, Tvalue, Plain, (Val, Val), ()) \
    X(IDIV_VEC, Tvalue, Plain, (Val, Val), ()) \
    X(MULADD_VEC, Tvalue, Plain, (Val, Val, Val), ()) \
    X(UNM_VEC, Tvalue, Plain, (Val), ()) \
    X(MIN_VEC, Tvalue, Plain, (Val, Val), ()) \
    X(MAX_VEC, Tvalue, Plain, (Val, Val), ()) \
    X(FLOOR_VEC, Tvalue, Plain, (Val), ()) \
    X(CEIL_VEC, Tvalue, Plain, (Val), ()) \
    X(ABS_VEC, Tvalue, Plain, (Val), ()) \
    X(DOT_VEC, Float, Plain, (Val, Val), ()) \
    X(EXTRACT_VEC, Float, Plain, (Val, Imm), ()) \
    X(NOT_ANY, Int, Plain, (Val, Val), ()) \
    X(CMP_ANY, Int, CallsVm, (Reg, Reg, Cond), (use(A), use(B))) \
    X(CMP_INT, Int, Plain, (Val, Val, Cond), ()) \
    X(CMP_INT64, Int, Plain, (Val, Val, Cond), ()) \
    X(CMP_TAG, Int, Plain, (Reg | Val, Val, Cond), (use(A))) \
    X(CMP_SPLIT_TVALUE, Int, Plain, (Val, Val, Val, Val, Cond), ()) \
    X(JUMP, None, EndsBlock, (Blk | Exit), ()) \
    X(JUMP_IF_TRUTHY, None, EndsBlock, (Reg, Blk, Blk), (use(A))) \
    X(JUMP_IF_FALSY, None, EndsBlock, (Reg, Blk, Blk), (use(A))) \
    X(JUMP_EQ_TAG, None, EndsBlock, (Reg | VmK | Val, Val, Blk, Blk), (use(A))) \
    X(JUMP_CMP_INT, None, EndsBlock, (Val, Val, Cond, Blk, Blk), ()) \
    X(JUMP_EQ_POINTER, None, EndsBlock, (Val, Val, Blk, Blk), ()) \
    X(JUMP_CMP_NUM, None, EndsBlock, (Val | Reg | VmK, Val, Cond, Blk, Blk), (use(A))) \
    X(JUMP_CMP_FLOAT, None, EndsBlock, (Val, Val, Cond, Blk, Blk), ()) \
    X(JUMP_FORN_LOOP_COND, None, EndsBlock, (Val, Val, Val, Blk, Blk), ()) \
    X(JUMP_SLOT_MATCH, None, EndsBlock, (Val, VmK, Blk, Blk), ()) \
    X(TABLE_LEN, Int, Plain, (Val), ()) \
    X(STRING_LEN, Int, Plain, (Val), ()) \
    X(NEW_TABLE, Pointer, CallsOut, (Imm, Imm), ()) \
    X(DUP_TABLE, Pointer, Plain, (Val), ()) \
    X(TABLE_SETNUM, Pointer, Plain, (Val, Val), ()) \
    X(TRY_NUM_TO_INDEX, Int, Plain, (Val, Target), ()) \
    X(TRY_CALL_FASTGETTM, Pointer, Plain, (Val, Imm, Target), ()) \
    X(NEW_USERDATA, Pointer, CallsOut, (Any), ()) \
    X(INT_TO_NUM, Double, Plain, (Val), ()) \
    X(INT64_TO_NUM, Double, Plain, (Val), ()) \
    X(UINT_TO_NUM, Double, Plain, (Val), ()) \
    X(UINT_TO_FLOAT, Float, Plain, (Val), ()) \
    X(NUM_TO_INT, Int, Plain, (Val), ()) \
    X(NUM_TO_INT64, Int64, Plain, (Val), ()) \
    X(NUM_TO_UINT, Int, Plain, (Val), ()) \
    X(FLOAT_TO_NUM, Double, Plain, (Val), ()) \
    X(NUM_TO_FLOAT, Float, Plain, (Val), ()) \
    X(FLOAT_TO_VEC, Tvalue, Plain, (Val), ()) \
    X(TAG_VECTOR, Tvalue, Plain, (Val), ()) \
    X(TRUNCATE_UINT, Int, Plain, (Val), ()) \
    X(ADJUST_STACK_TO_REG, None, Plain, (Reg, Val), (defToTop(A))) \
    X(ADJUST_STACK_TO_TOP, None, Plain, (), ()) \
    X(FASTCALL, None, CallsOut, (Imm, Reg, Reg, Imm), (use(C), defCount(B, D))) \
    X(INVOKE_FASTCALL, Int, Plain, (Imm, Reg, Reg, Reg | VmK | Undef, Reg | Undef, Imm, Imm), (fastCallArgs(C, F), defCount(B, G))) \
    X(CHECK_FASTCALL_RES, None, Plain, (Val, Target), ()) \
    X(DO_ARITH, None, CallsVm, (Reg, Reg | VmK, Reg | VmK, Imm), (use(B), use(C), def(A))) \
    X(DO_LEN, None, CallsVm, (Reg, Reg), (use(B), def(A))) \
    X(GET_TABLE, None, CallsVm, (Reg, Reg, Reg | Imm), (use(B), use(C), def(A))) \
    X(SET_TABLE, None, CallsVm, (Reg, Reg, Reg | Imm), (use(A), use(B), use(C))) \
    X(GET_CACHED_IMPORT, None, CallsVmRoutine | MayCollect, (Reg, VmK, Imm, Imm), (def(A))) \
    X(CONCAT, None, CallsVm, (Reg, Imm), (useCount(A, B), defCount(A, B))) \
    X(GET_UPVALUE, Tvalue, Plain, (Upv), ()) \
    X(SET_UPVALUE, None, Plain, (Upv, Val, Val | Undef), ()) \
    X(CHECK_TAG, None, Plain, (Val | Reg | VmK, Val, Target), (use(A))) \
    X(CHECK_TRUTHY, None, Plain, (Val | Reg | VmK, Val | Reg, Target), (use(A), use(B))) \
    X(CHECK_READONLY, None, Plain, (Val, Target), ()) \
    X(CHECK_NO_METATABLE, None, Plain, (Val, Target), ()) \
    X(CHECK_SAFE_ENV, None, Plain, (Target), ()) \
    X(CHECK_ARRAY_SIZE, None, Plain, (Val, Val, Target), ()) \
    X(CHECK_SLOT_MATCH, None, Plain, (Val, VmK, Target), ()) \
    X(CHECK_NODE_NO_NEXT, None, Plain, (Val, Target), ()) \
    X(CHECK_NODE_VALUE, None, Plain, (Val, Target), ()) \
    X(CHECK_BUFFER_LEN, None, Plain, (Val, Val, Imm, Imm, Val | Undef, Target), ()) \
    X(CHECK_USERDATA_TAG, None, Plain, (Val, Imm, Target), ()) \
    X(CHECK_CMP_NUM, None, Plain, (Val, Val, Cond, Target), ()) \
    X(CHECK_CMP_INT, None, Plain, (Val, Val, Cond, Target), ()) \
    X(CHECK_CMP_INT64, None, Plain, (Val, Val, Cond, Target), ()) \
    X(INTERRUPT, None, CallsOut | MayCollect, (Imm), ()) \
    X(CHECK_GC, None, MayCollect, (), ()) \
    X(BARRIER_OBJ, None, Plain, (Any), (use(B))) \
    X(BARRIER_TABLE_BACK, None, Plain, (Val, Reg | VmK | Val, Val | Undef), ()) \
    X(BARRIER_TABLE_FORWARD, None, Plain, (Val, Reg | Val, Val | Undef), (use(B))) \
    X(SET_SAVEDPC, None, Plain, (Imm), ()) \
    X(CLOSE_UPVALS, None, Plain, (Reg), ()) \
    X(CAPTURE, None, Plain, (Reg | Upv, Imm), (capture(A, B))) \
    X(SETLIST, None, CallsVmRoutine, (Imm, Reg, Reg, Imm, Imm, Imm | Undef), (use(B), useCount(C, D))) \
    X(CALL, None, CallsVm, (Reg, Imm, Imm), (use(A), useCount(A, B, 1), defCount(A, C), clobberToTop(A))) \
    X(RETURN, None, EndsBlock | CallsOut, (Reg, Imm), (useCount(A, B))) \
    X(FORGLOOP, None, EndsBlock | CallsVmRoutine, (Reg, Imm, Blk, Blk), (use(A, 1), use(A, 2), def(A, 2), defCount(A, B, 3), clobberToTop(A, 2))) \
    X(FORGLOOP_FALLBACK, None, EndsBlock | CallsVm, (Reg, Imm, Blk, Blk), (use(A), use(A, 1), use(A, 2), def(A, 2), defLowByteCount(A, B, 3), clobberToTop(A, 2))) \
    X(FORGPREP_XNEXT_FALLBACK, None, EndsBlock | CallsOut, (Imm, Reg, Blk), (use(B))) \
    X(COVERAGE, None, Plain, (Imm), ()) \
    X(FALLBACK_GETGLOBAL, None, CallsVm, (Imm, Reg, VmK), (def(B))) \
    X(FALLBACK_SETGLOBAL, None, CallsVm, (Imm, Reg, VmK), (use(B))) \
    X(FALLBACK_GETTABLEKS, None, CallsVm, (Imm, Reg, Reg, VmK), (use(C), def(B))) \
    X(FALLBACK_SETTABLEKS, None, CallsVm, (Imm, Reg, Reg, VmK), (use(B), use(C))) \
    X(FALLBACK_NAMECALL, None, CallsVm, (Imm, Reg, Reg, VmK), (use(C), defFixed(B, 2))) \
    X(FALLBACK_PREPVARARGS, None, CallsOut, (Imm, Imm), ()) \
    X(FALLBACK_GETVARARGS, None, CallsOut, (Imm, Reg, Imm), (defCount(B, C))) \
    X(NEWCLOSURE, Pointer, Plain, (Imm, Val, Imm), ()) \
    X(FALLBACK_DUPCLOSURE, None, CallsVmRoutine | MayCollect, (Imm, Reg, VmK), (def(B))) \
    X(FALLBACK_FORGPREP, None, EndsBlock | CallsVm, (Imm, Reg, Blk), (useFixed(B, 3), defFixed(B, 3))) \
    X(SUBSTITUTE, Unknown, Pseudo, (Val), ()) \
    X(MARK_USED, None, Pseudo, (Reg, Imm), (useCount(A, B))) \
    X(MARK_DEAD, None, Pseudo, (Reg, Imm), ()) \
    X(BITAND_INT64, Int64, Plain, (Val, Val), ()) \
    X(BITXOR_INT64, Int64, Plain, (Val, Val), ()) \
    X(BITOR_INT64, Int64, Plain, (Val, Val), ()) \
    X(BITNOT_INT64, Int64, Plain, (Val), ()) \
    X(BITLSHIFT_INT64, Int64, Plain, (Val, Val), ()) \
    X(BITRSHIFT_INT64, Int64, Plain, (Val, Val), ()) \
    X(BITARSHIFT_INT64, Int64, Plain, (Val, Val), ()) \
    X(BITLROTATE_INT64, Int64, Plain, (Val, Val), ()) \
    X(BITRROTATE_INT64, Int64, Plain, (Val, Val), ()) \
    X(BITCOUNTLZ_INT64, Int64, Plain, (Val), ()) \
    X(BITCOUNTRZ_INT64, Int64, Plain, (Val), ()) \
    X(BYTESWAP_INT64, Int64, Plain, (Val), ()) \
    X(BITAND_UINT, Int, Plain, (Val, Val), ()) \
    X(BITXOR_UINT, Int, Plain, (Val, Val), ()) \
    X(BITOR_UINT, Int, Plain, (Val, Val), ()) \
    X(BITNOT_UINT, Int, Plain, (Val), ()) \
    X(BITLSHIFT_UINT, Int, Plain, (Val, Val), ()) \
    X(BITRSHIFT_UINT, Int, Plain, (Val, Val), ()) \
    X(BITARSHIFT_UINT, Int, Plain, (Val, Val), ()) \
    X(BITLROTATE_UINT, Int, Plain, (Val, Val), ()) \
    X(BITRROTATE_UINT, Int, Plain, (Val, Val), ()) \
    X(BITCOUNTLZ_UINT, Int, Plain, (Val), ()) \
    X(BITCOUNTRZ_UINT, Int, Plain, (Val), ()) \
    X(BYTESWAP_UINT, Int, Plain, (Val), ()) \
    X(INVOKE_LIBM, Double, Plain, (Imm, Val, Val | None), ()) \
    X(GET_TYPE, Pointer, Plain, (Val), ()) \
    X(GET_TYPEOF, Pointer, CallsOut, (Reg), (use(A))) \
    X(FINDUPVAL, Pointer, CallsOut, (Reg), (use(A))) \
    X(BUFFER_READI8, Int, ReadsBuffer, (Val, Val, Imm), ()) \
    X(BUFFER_READU8, Int, ReadsBuffer, (Val, Val, Imm), ()) \
    X(BUFFER_WRITEI8, None, WritesBuffer, (Val, Val, Val, Imm), ()) \
    X(BUFFER_READI16, Int, ReadsBuffer, (Val, Val, Imm), ()) \
    X(BUFFER_READU16, Int, ReadsBuffer, (Val, Val, Imm), ()) \
    X(BUFFER_WRITEI16, None, WritesBuffer, (Val, Val, Val, Imm), ()) \
    X(BUFFER_READI32, Int, ReadsBuffer, (Val, Val, Imm), ()) \
    X(BUFFER_WRITEI32, None, WritesBuffer, (Val, Val, Val, Imm), ()) \
    X(BUFFER_READF32, Float, ReadsBuffer, (Val, Val, Imm), ()) \
    X(BUFFER_WRITEF32, None, WritesBuffer, (Val, Val, Val, Imm), ()) \
    X(BUFFER_READF64, Double, ReadsBuffer, (Val, Val, Imm), ()) \
    X(BUFFER_WRITEF64, None, WritesBuffer, (Val, Val, Val, Imm), ()) \
    X(BUFFER_READI64, Int64, ReadsBuffer, (Val, Val, Imm), ()) \
    X(BUFFER_WRITEI64, None, WritesBuffer, (Val, Val, Val, Imm), ()) \
    X(JUMP_CMP_PROTOID, None, EndsBlock, (Val, Imm, Blk, Blk), ())
// clang-format on
