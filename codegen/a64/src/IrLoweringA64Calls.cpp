/*
 * Emits A64 machine code for IR commands that need the VM or work on raw bits: lowerInstVm covers
 * fast calls, guards, GC steps and barriers, calls, returns and fallbacks, while lowerInstBits
 * covers bit operations, libm calls, buffer access and type names. A command that calls out
 * follows a fixed order: fetch operand registers, spill what is live, fill the argument registers,
 * call through a NativeContext slot, reload regBase where the stack may have moved, then claim or
 * restore registers. Guards emit a compare and a branch to a fail label supplied by
 * branchToTarget, and fall through on success. The assembler, the register allocator and the error
 * flag are shared by both halves; an operand form that cannot be lowered sets error instead of
 * emitting a guess.
 */
#include "Vorn/IrLoweringA64.h"

#include "Vorn/BackendFlags.h"
#include "Vorn/Bytecode.h"
#include "Vorn/IrUtils.h"

#include "LoweringCommonA64.h"

#include "lgc.h"
#include "lobject.h"
#include "lstate.h"
#include "ltm.h"

#include <string.h>

// Both flags are read while code is being emitted, so the choice is baked into the machine code.
// Changing one later does not affect functions that are already lowered.
VORN_FASTFLAG(VornYieldIter2)
VORN_FASTFLAG(VornCIProto)

namespace Vorn
{
namespace CodeGen
{
namespace A64
{

namespace
{

// Child prototypes up to this index are a scaled immediate offset into Proto::p
constexpr int kMaxChildImmIndex = 1023;
// A buffer is never longer than this, so a constant bound above it always fails
constexpr int64_t kMaxBufferLength = 0x7ffffffe;
// A node key's word of the 4-bit tag and the 28-bit offset to the next node
constexpr int kNodeKeyTagNextOffset = offsetof(LuaNode, key) + offsetof(TKey, extra) + sizeof(int);
// CHECK_NODE_NO_NEXT shifts these bits away to look at the offset alone, and CHECK_SLOT_MATCH
// extracts them to look at the tag alone. Both depend on the tag sitting in the lowest bits of the
// word.
constexpr int kKeyTagBits = 4;

// Present: neither absent nor undef
bool isGiven(IrOp op)
{
    // Optional operands are tested here before use: a barrier's tag, the later arguments of a fast
    // call, the source number of a buffer check and the second libm argument.
    return op.kind != IrOpKind::None && op.kind != IrOpKind::Undef;
}

} // namespace

// The index is handed to the register allocator so that it knows which values are still live at
// this point. The next block is what jumpOrFallthrough compares its target with, so a jump to the
// block laid out directly after this one need not be emitted.
void IrLoweringA64::lowerInstVm(IrInst& inst, uint32_t index, const IrBlock& next)
{
    // Only the first four operands are fetched here. Commands that carry more, such as
    // INVOKE_FASTCALL and CHECK_BUFFER_LEN, read theirs in their own methods.
    IrOp a = operand(inst, 0);
    IrOp b = operand(inst, 1);
    IrOp c = operand(inst, 2);
    IrOp d = operand(inst, 3);

    switch (inst.cmd)
    {
    case IrCmd::FASTCALL:
        // The keep list is empty: no value stays in a register across the builtin's code, so
        // nothing after it may rely on a register loaded before.
        regAlloc.spill(index, {});
        if (!emitBuiltin(assembler, function, regAlloc, int(uintOp(a)), int(b.index), int(c.index), intOp(d)))
            error = true;
        break;
    case IrCmd::INVOKE_FASTCALL:
        lowerInvokeFastcall(inst, index);
        break;
    case IrCmd::CHECK_FASTCALL_RES:
    {
        // The count is the one INVOKE_FASTCALL took from w0. Zero is a valid result count and
        // passes, so the comparison is signed and only a negative count fails.
        RegisterA64 results = regOp(a);
        // -1 results: the fast function declined
        branchToTarget(b, index, [&](Label& fail) {
            assembler.cmp(results, uint16_t(0));
            assembler.b(ConditionA64::Less, fail);
        });
        break;
    }
    case IrCmd::DO_ARITH:
    {
        int tm = intOp(d);
        // The event selects a slot by its distance from TM_ADD, so one outside the range would
        // load a pointer that is not an arithmetic helper. It is refused before any code is
        // emitted. TM_ADD + 2, for example, reads the pointer 16 bytes past the first slot.
        if (tm < TM_ADD || tm > TM_UNM)
        {
            error = true;
            break;
        }
        assembler.mov(x0, regState);
        assembler.add(x1, regBase, uint16_t(a.index * kValueSize));
        emitValueAddress(x2, b);
        emitValueAddress(x3, c);
        // The eight slots follow the events' order
        emitCall(assembler, x4, offsetof(NativeContext, luaV_doarithadd) + (tm - TM_ADD) * sizeof(void*));
        // The operation may run a metamethod, which can grow the stack and move it. regBase would
        // then point into the old stack, so it is loaded again before any later code addresses a
        // register through it.
        emitReloadBase(assembler);
        break;
    }
    case IrCmd::DO_LEN:
        assembler.mov(x0, regState);
        assembler.add(x1, regBase, uint16_t(a.index * kValueSize));
        assembler.add(x2, regBase, uint16_t(b.index * kValueSize));
        emitCall(assembler, x3, offsetof(NativeContext, luaV_dolen));
        emitReloadBase(assembler);
        break;
    case IrCmd::GET_TABLE:
    case IrCmd::SET_TABLE:
    {
        // Both directions use the same argument order: state, table, key, value slot. For a read,
        // operand a is where the result goes; for a write, it is where the value comes from.
        assembler.mov(x0, regState);
        assembler.add(x1, regBase, uint16_t(b.index * kValueSize));
        if (c.kind == IrOpKind::VmReg)
        {
            assembler.add(x2, regBase, uint16_t(c.index * kValueSize));
        }
        else if (c.kind == IrOpKind::Constant)
        {
            // A number key the VM reads as a value of its own
            lua_TValue key;
            // The whole struct is copied into the emitted data as raw bytes, so the bytes that
            // setnvalue does not write are given a definite value first.
            memset(&key, 0, sizeof(key));
            setnvalue(&key, double(uintOp(c)));
            // The key lives in the data that belongs to the code, not on the VM stack, so no
            // register slot is used up for it. Operand 3 becomes a number value of 3.0.
            assembler.adr(x2, &key, sizeof(key));
        }
        else
        {
            error = true;
            break;
        }
        assembler.add(x3, regBase, uint16_t(a.index * kValueSize));
        emitCall(assembler, x4, inst.cmd == IrCmd::GET_TABLE ? offsetof(NativeContext, luaV_gettable) : offsetof(NativeContext, luaV_settable));
        emitReloadBase(assembler);
        break;
    }
    case IrCmd::GET_CACHED_IMPORT:
        lowerGetCachedImport(inst);
        break;
    case IrCmd::CONCAT:
        assembler.mov(x0, regState);
        assembler.mov(w1, int(uintOp(b)));
        // The helper wants the number of values and the index of the last one. Three values from
        // register 4 on give 3 and 4 + 3 - 1 = 6.
        assembler.mov(w2, int(a.index + uintOp(b) - 1));
        emitCall(assembler, x3, offsetof(NativeContext, luaV_concat));
        emitReloadBase(assembler);
        break;
    case IrCmd::GET_UPVALUE:
    {
        RegisterA64 r = defineReg(inst, regAlloc.allocReg(KindA64::q, index));
        // Two registers: the tag must not overwrite the slot's address
        RegisterA64 slot = regAlloc.allocTemp(KindA64::x);
        RegisterA64 tag = regAlloc.allocTemp(KindA64::w);
        Label skip;
        emitAddOffset(assembler, slot, regClosure, offsetof(Closure, l.uprefs) + a.index * kValueSize);
        assembler.ldr(tag, AddressA64(slot, kTValueTagOffset));
        // A slot tagged as an upvalue refers to an UpVal, whose v points at the value
        assembler.cmp(tag, uint16_t(LUA_TUPVAL));
        assembler.b(ConditionA64::NotEqual, skip);
        assembler.ldr(slot, AddressA64(slot));
        assembler.ldr(slot, AddressA64(slot, offsetof(UpVal, v)));
        // On both paths slot now holds the address of the value itself: the closure's own slot for
        // a captured value, or the location v names for a shared one.
        assembler.setLabel(skip);
        // The 16-byte load brings payload and tag over together, so no separate tag load is
        // needed.
        assembler.ldr(r, AddressA64(slot));
        break;
    }
    case IrCmd::SET_UPVALUE:
        lowerSetUpvalue(inst, index);
        break;
    case IrCmd::CHECK_TAG:
    {
        RegisterA64 tag = regOp(a);
        branchToTarget(c, index, [&](Label& fail) {
            // The tag of nil is zero, so a single compare-and-branch does the test without
            // touching the flags. Other tags need a comparison first.
            if (tagOp(b) == LUA_TNIL)
            {
                assembler.cbnz(tag, fail);
            }
            else
            {
                assembler.cmp(tag, uint16_t(tagOp(b)));
                assembler.b(ConditionA64::NotEqual, fail);
            }
        });
        break;
    }
    case IrCmd::CHECK_TRUTHY:
        lowerCheckTruthy(inst, index);
        break;
    case IrCmd::CHECK_READONLY:
    {
        RegisterA64 temp = regAlloc.allocTemp(KindA64::w);
        // The field is one byte wide. A wider load would mix in neighbouring fields and make a
        // writable table look read-only.
        assembler.ldrb(temp, AddressA64(regOp(a), offsetof(LuaTable, readonly)));
        branchToTarget(b, index, [&](Label& fail) { assembler.cbnz(temp, fail); });
        break;
    }
    case IrCmd::CHECK_NO_METATABLE:
    {
        RegisterA64 temp = regAlloc.allocTemp(KindA64::x);
        assembler.ldr(temp, AddressA64(regOp(a), offsetof(LuaTable, metatable)));
        // A null pointer means the table has no metatable, which is the passing case.
        branchToTarget(b, index, [&](Label& fail) { assembler.cbnz(temp, fail); });
        break;
    }
    case IrCmd::CHECK_SAFE_ENV:
        checkSafeEnv(a, index, next);
        break;
    case IrCmd::CHECK_ARRAY_SIZE:
        lowerCheckArraySize(inst, index);
        break;
    case IrCmd::CHECK_SLOT_MATCH:
        lowerCheckSlotMatch(inst, index);
        break;
    case IrCmd::CHECK_NODE_NO_NEXT:
    {
        RegisterA64 temp = regAlloc.allocTemp(KindA64::w);
        // The tag takes the word's low 4 bits, the offset to the next node the rest
        assembler.ldr(temp, AddressA64(regOp(a), kNodeKeyTagNextOffset));
        assembler.lsr(temp, temp, uint8_t(kKeyTagBits));
        branchToTarget(b, index, [&](Label& fail) { assembler.cbnz(temp, fail); });
        break;
    }
    case IrCmd::CHECK_NODE_VALUE:
    {
        RegisterA64 temp = regAlloc.allocTemp(KindA64::w);
        assembler.ldr(temp, AddressA64(regOp(a), offsetof(LuaNode, val) + kTValueTagOffset));
        // A zero tag is nil, so a node that holds no value takes the fail branch.
        branchToTarget(b, index, [&](Label& fail) { assembler.cbz(temp, fail); });
        break;
    }
    case IrCmd::CHECK_BUFFER_LEN:
        lowerCheckBufferLen(inst, index);
        break;
    case IrCmd::CHECK_USERDATA_TAG:
    {
        RegisterA64 temp = regAlloc.allocTemp(KindA64::w);
        assembler.ldrb(temp, AddressA64(regOp(a), offsetof(Udata, tag)));
        assembler.cmp(temp, uint16_t(intOp(b)));
        branchToTarget(c, index, [&](Label& fail) { assembler.b(ConditionA64::NotEqual, fail); });
        break;
    }
    case IrCmd::CHECK_CMP_NUM:
    {
        assembler.fcmp(tempDouble(a), tempDouble(b));
        // The guard states what must hold to go on, so the branch is taken on the opposite
        // condition. getConditionFP does the mapping for floating-point flags, which also have an
        // unordered outcome for NaN.
        branchToTarget(d, index, [&](Label& fail) { assembler.b(getConditionFP(getNegatedCondition(IrCondition(c.index))), fail); });
        break;
    }
    case IrCmd::CHECK_CMP_INT:
    case IrCmd::CHECK_CMP_INT64:
        lowerCheckCmpInt(inst, index);
        break;
    case IrCmd::INTERRUPT:
    {
        // The spill comes before the test because the handler and the straight path meet again at
        // next: both must find the same register state there.
        regAlloc.spill(index, {});
        InterruptHandler handler;
        handler.pcpos = uintOp(a);
        assembler.ldr(x0, AddressA64(regGlobalState, offsetof(global_State, cb) + offsetof(lua_Callbacks, interrupt)));
        // In the usual case no callback is set and this costs one load and one branch that is not
        // taken. The handler's body is emitted separately from the interruptHandlers list.
        assembler.cbnz(x0, handler.self);
        handler.next = assembler.setLabel();
        // The handler is stored last, once its self label has been used by the branch and its next
        // label has been placed, because the list keeps its own copy.
        interruptHandlers.push_back(handler);
        break;
    }
    case IrCmd::CHECK_GC:
    {
        static_assert(offsetof(global_State, totalbytes) == offsetof(global_State, GCthreshold) + 8, "one ldp loads both");
        RegisterA64 threshold = regAlloc.allocTemp(KindA64::x);
        RegisterA64 total = regAlloc.allocTemp(KindA64::x);
        Label skip;
        assembler.ldp(threshold, total, AddressA64(regGlobalState, offsetof(global_State, GCthreshold)));
        assembler.cmp(threshold, total);
        // The step is skipped only while the threshold is strictly above the total. With both at
        // 1000 bytes the step runs.
        assembler.b(ConditionA64::UnsignedGreater, skip);

        // The spill sits behind the branch, so the path that skips the step pays for no stores.
        size_t spilled = regAlloc.spill(index, {});
        assembler.mov(x0, regState);
        assembler.mov(w1, 1);
        emitCall(assembler, x2, offsetof(NativeContext, luaC_step));
        emitReloadBase(assembler);
        // The registers are brought back before the skip label. Code after the label is shared
        // with the path that never spilled, so every live value must be in the same register on
        // both.
        regAlloc.restore(spilled);
        assembler.setLabel(skip);
        break;
    }
    case IrCmd::BARRIER_OBJ:
    case IrCmd::BARRIER_TABLE_FORWARD:
    {
        // The register is resolved before the spill. Asking for it afterwards could force a reload
        // of a value that was in a register a moment ago.
        RegisterA64 object = regOp(a);
        RegisterA64 temp = regAlloc.allocTemp(KindA64::x);
        Label skip;
        // This emits the tests that jump to skip when no barrier is needed. A tag of -1 says the
        // value's type is not known at compile time.
        checkObjectBarrierConditions(object, temp, noreg, b, isGiven(c) ? int(tagOp(c)) : -1, skip);

        size_t spilled = regAlloc.spill(index, {object});
        // The object is copied before x0 is overwritten, because the allocator may have placed it
        // in x0. With the two moves swapped, the helper would get the state pointer twice.
        assembler.mov(x1, object);
        assembler.mov(x0, regState);
        // The value is read from its VM slot rather than from a register, so it is unaffected by
        // the argument moves above.
        assembler.ldr(x2, tempAddr(b, 0));
        emitCall(assembler, x3, inst.cmd == IrCmd::BARRIER_OBJ ? offsetof(NativeContext, luaC_barrierf) : offsetof(NativeContext, luaC_barriertable));
        regAlloc.restore(spilled);
        assembler.setLabel(skip);
        break;
    }
    case IrCmd::BARRIER_TABLE_BACK:
    {
        RegisterA64 table = regOp(a);
        RegisterA64 temp = regAlloc.allocTemp(KindA64::w);
        Label skip;
        assembler.ldrb(temp, AddressA64(table, offsetof(GCheader, marked)));
        // Only a black table, one the collector has already finished with, has to be put back in
        // line for marking. One bit test settles it.
        assembler.tbz(temp, BLACKBIT, skip);

        size_t spilled = regAlloc.spill(index, {table});
        assembler.mov(x1, table);
        assembler.mov(x0, regState);
        // The address is built from x1 and not from the table register: that register may have
        // been x0, which now holds the state.
        assembler.add(x2, x1, uint16_t(offsetof(LuaTable, graynext)));
        emitCall(assembler, x3, offsetof(NativeContext, luaC_barrierback));
        regAlloc.restore(spilled);
        assembler.setLabel(skip);
        break;
    }
    case IrCmd::SET_SAVEDPC:
    {
        RegisterA64 pc = regAlloc.allocTemp(KindA64::x);
        RegisterA64 ci = regAlloc.allocTemp(KindA64::x);
        // Bytecode words are four bytes each, so position 5 is saved as regCode + 20.
        emitAddOffset(assembler, pc, regCode, uintOp(a) * sizeof(uint32_t));
        assembler.ldr(ci, AddressA64(regState, offsetof(lua_State, ci)));
        assembler.str(pc, AddressA64(ci, offsetof(CallInfo, savedpc)));
        break;
    }
    case IrCmd::CLOSE_UPVALS:
    {
        RegisterA64 newest = regAlloc.allocTemp(KindA64::x);
        RegisterA64 level = regAlloc.allocTemp(KindA64::x);
        Label skip;
        assembler.ldr(newest, AddressA64(regState, offsetof(lua_State, openupval)));
        // With no open upvalue at all there is no object whose v could be read, so this test has
        // to precede the next load.
        assembler.cbz(newest, skip);
        // Open upvalues are listed from the highest stack slot down: nothing to close when the
        // newest lies below the first register closed
        assembler.ldr(newest, AddressA64(newest, offsetof(UpVal, v)));
        assembler.add(level, regBase, uint16_t(a.index * kValueSize));
        assembler.cmp(level, newest);
        // The comparison is strict: when the newest open upvalue refers to exactly the first
        // register being closed, the call is made.
        assembler.b(ConditionA64::UnsignedGreater, skip);

        // The level is computed before the spill and kept through it, since it is the helper's
        // argument. As with the barriers, x1 is filled before x0 in case level lives in x0.
        size_t spilled = regAlloc.spill(index, {level});
        assembler.mov(x1, level);
        assembler.mov(x0, regState);
        emitCall(assembler, x2, offsetof(NativeContext, luaF_close));
        regAlloc.restore(spilled);
        assembler.setLabel(skip);
        break;
    }
    case IrCmd::CAPTURE:
        // The command emits no machine code. The case keeps it out of the default branch, which
        // would flag the whole function as failed.
        break;
    case IrCmd::SETLIST:
        emitFallback(assembler, offsetof(NativeContext, executeSETLIST), int(uintOp(a)));
        break;
    case IrCmd::CALL:
    {
        // A count of -1 means the arguments run up to the stack top that an earlier instruction
        // left behind. Otherwise the end is computed: a function in register 2 with 3 arguments
        // ends at register 2 + 1 + 3 = 6, one past the last argument.
        int args = intOp(b);
        if (args == -1)
            assembler.ldr(x2, AddressA64(regState, offsetof(lua_State, top)));
        else
            emitAddOffset(assembler, x2, regBase, (a.index + 1 + args) * kValueSize);
        assembler.mov(x0, regState);
        assembler.add(x1, regBase, uint16_t(a.index * kValueSize));
        assembler.mov(w3, intOp(c));
        emitCall(assembler, x4, offsetof(NativeContext, callFallback));
        // The base is reloaded before the branch, so the code that handles an unfinished call also
        // starts from a current regBase.
        emitReloadBase(assembler);
        // 0: the call is complete; otherwise the helper continues or leaves as the callee needs
        assembler.cbnz(x0, helpers.continueCall);
        break;
    }
    case IrCmd::RETURN:
        lowerReturn(inst, index);
        break;
    case IrCmd::FORGLOOP:
    {
        int ra = int(a.index);
        // The loop variables start at ra + 3. With four of them, the tags of ra + 5 and ra + 6 are
        // cleared and the first two are left to the iterator. Writing only the tag is enough to
        // make a value nil.
        int vars = intOp(b);
        // The iterator writes two values; the further variables start as nil
        for (int i = 2; i < vars; i++)
            assembler.str(wzr, vmRegAddress(ra + 3 + i, kTValueTagOffset));
        assembler.mov(x0, regState);
        // The generator state keeps the table pointer in ra + 1 and the position reached so far in
        // ra + 2. The whole group's address goes along in x3, so the helper can update the
        // position and the variables.
        assembler.ldr(x1, vmRegAddress(ra + 1));
        assembler.ldr(w2, vmRegAddress(ra + 2));
        assembler.add(x3, regBase, uint16_t(ra * kValueSize));
        emitCall(assembler, x4, offsetof(NativeContext, forgLoopTableIter));
        // A nonzero result means an element was found and the loop body runs again; zero leaves
        // the loop through the other block.
        assembler.cbnz(w0, labelOp(c));
        jumpOrFallthrough(blockOp(d), next);
        break;
    }
    case IrCmd::FORGLOOP_FALLBACK:
        assembler.mov(x0, regState);
        assembler.mov(w1, int(a.index));
        assembler.mov(w2, intOp(b));
        if (FFlag::VornYieldIter2.value)
        {
            emitCall(assembler, x3, offsetof(NativeContext, forgLoopNonTableFallback));
            emitReloadBase(assembler);
            // Negative: the iterator yielded
            assembler.cmp(w0, uint16_t(0));
            // Both branches read the flags of the one comparison above, so nothing that changes
            // the flags may come between them. A zero result matches neither and ends the loop
            // through the jump below.
            assembler.b(ConditionA64::Less, helpers.exitNoContinueVm);
            assembler.b(ConditionA64::Greater, labelOp(c));
        }
        else
        {
            emitCall(assembler, x3, offsetof(NativeContext, forgLoopNonTableFallback_DEPRECATED));
            emitReloadBase(assembler);
            // This helper has two outcomes only, so a zero test is enough: nonzero repeats the
            // body, zero ends the loop.
            assembler.cbnz(w0, labelOp(c));
        }
        jumpOrFallthrough(blockOp(d), next);
        break;
    case IrCmd::FORGPREP_XNEXT_FALLBACK:
        regAlloc.spill(index, {});
        assembler.mov(x0, regState);
        assembler.add(x1, regBase, uint16_t(b.index * kValueSize));
        // The helper is given the position after the current instruction, not the instruction's
        // own.
        assembler.mov(w2, int(uintOp(a) + 1));
        emitCall(assembler, x3, offsetof(NativeContext, forgPrepXnextFallback));
        jumpOrFallthrough(blockOp(c), next);
        break;
    case IrCmd::COVERAGE:
    {
        RegisterA64 offset = regAlloc.allocTemp(KindA64::x);
        RegisterA64 word = regAlloc.allocTemp(KindA64::w);
        RegisterA64 bumped = regAlloc.allocTemp(KindA64::w);
        // The count in the word's upper 24 bits saturates before it would reach the sign bit
        assembler.mov(offset, int(uintOp(a) * sizeof(uint32_t)));
        assembler.ldr(word, AddressA64(regCode, offset));
        assembler.add(bumped, word, uint16_t(256));
        assembler.cmp(bumped, uint16_t(0));
        // If adding 1 to the count turns the word negative, the old word is kept: 0x7fffff00 + 256
        // would be 0x80000000, so it stays 0x7fffff00. The low 8 bits pass through unchanged
        // because 256 does not touch them.
        assembler.csel(word, word, bumped, ConditionA64::Less);
        assembler.str(word, AddressA64(regCode, offset));
        break;
    }
    case IrCmd::FALLBACK_GETGLOBAL:
    case IrCmd::FALLBACK_SETGLOBAL:
    case IrCmd::FALLBACK_GETTABLEKS:
    case IrCmd::FALLBACK_SETTABLEKS:
    case IrCmd::FALLBACK_NAMECALL:
    case IrCmd::FALLBACK_PREPVARARGS:
    case IrCmd::FALLBACK_DUPCLOSURE:
    case IrCmd::FALLBACK_FORGPREP:
        // Commands for which spillsBeforeLowering holds are left out here, so their registers are
        // not spilled twice.
        if (!spillsBeforeLowering(inst.cmd))
            regAlloc.spill(index, {});
        emitFallback(assembler, int(getFallbackSlot(inst.cmd)), int(uintOp(a)));
        // This fallback ends its block, so control must be passed on explicitly. The other
        // commands in the group continue with the next instruction.
        if (inst.cmd == IrCmd::FALLBACK_FORGPREP)
            jumpOrFallthrough(blockOp(c), next);
        break;
    case IrCmd::FALLBACK_GETVARARGS:
        regAlloc.spill(index, {});
        assembler.mov(x0, regState);
        if (intOp(c) == -1)
        {
            // The open-ended form also gets the instruction's address and reloads regBase after
            // the call, since the number of values copied is known only at run time. The fixed
            // form below passes the count and keeps regBase as it is.
            emitAddOffset(assembler, x1, regCode, uintOp(a) * sizeof(uint32_t));
            assembler.mov(x2, regBase);
            assembler.mov(w3, int(b.index));
            emitCall(assembler, x4, offsetof(NativeContext, executeGETVARARGSMultRet));
            emitReloadBase(assembler);
        }
        else
        {
            assembler.mov(x1, regBase);
            assembler.mov(w2, int(b.index));
            assembler.mov(w3, intOp(c));
            emitCall(assembler, x4, offsetof(NativeContext, executeGETVARARGSConst));
        }
        break;
    case IrCmd::NEWCLOSURE:
        lowerNewClosure(inst, index);
        break;
    default:
        VORN_ASSERT(!"not a VM call, guard, GC, call or fallback command");
        error = true;
        break;
    }
}

// The address of a VM register or constant operand in dst
void IrLoweringA64::emitValueAddress(RegisterA64 dst, IrOp op)
{
    // Register 255 gives an offset of 255 * 16 = 4080, which fits a 12-bit immediate add. A
    // constant's index can be much larger, so its offset goes through emitAddOffset.
    if (op.kind == IrOpKind::VmReg)
        assembler.add(dst, regBase, uint16_t(op.index * kValueSize));
    else if (op.kind == IrOpKind::VmConst)
        emitAddOffset(assembler, dst, regConstants, size_t(op.index) * kValueSize);
    else
        error = true;
}

// Calls a fast function from the table with its fixed argument order: state, result slot, first
// argument, wanted results, further arguments, argument count. The value it defines is the count
// that CHECK_FASTCALL_RES tests.
void IrLoweringA64::lowerInvokeFastcall(IrInst& inst, uint32_t index)
{
    IrOp bfid = operand(inst, 0);
    IrOp res = operand(inst, 1);
    IrOp arg = operand(inst, 2);
    IrOp second = operand(inst, 3);
    IrOp third = operand(inst, 4);
    IrOp count = operand(inst, 5);
    IrOp results = operand(inst, 6);

    // The copy register is allocated before the spill and listed as kept, so it can still be used
    // while the arguments are being set up.
    RegisterA64 temp = regAlloc.allocTemp(KindA64::q);
    regAlloc.spill(index, {temp});
    assembler.mov(x0, regState);
    assembler.add(x1, regBase, uint16_t(res.index * kValueSize));
    assembler.add(x2, regBase, uint16_t(arg.index * kValueSize));
    assembler.mov(w3, intOp(results));

    // With at most two arguments, x4 can point straight at the second one. A third has no
    // parameter of its own, so in that case both are laid out side by side in memory and x4 points
    // at the pair.
    if (!isGiven(third))
    {
        // A one-argument call has no second argument to pass
        if (isGiven(second))
            emitValueAddress(x4, second);
    }
    else
    {
        // The two further arguments go to the stack top, where the fast function reads them
        assembler.ldr(x4, AddressA64(regState, offsetof(lua_State, top)));
        assembler.ldr(temp, tempAddr(second, 0));
        assembler.str(temp, AddressA64(x4));
        assembler.ldr(temp, tempAddr(third, 0));
        assembler.str(temp, AddressA64(x4, kValueSize));
    }

    if (intOp(count) == -1)
    {
        // The arguments from the one after the result register up to the stack top
        assembler.ldr(x5, AddressA64(regState, offsetof(lua_State, top)));
        assembler.sub(x5, x5, regBase);
        // Bytes between the base and the top, less the slots up to and including the result
        // register, then divided by 16. With the result in register 2 and the top 96 bytes above
        // the base: 96 - 48 = 48, so 3 arguments.
        assembler.sub(x5, x5, uint16_t((res.index + 1) * kValueSize));
        assembler.lsr(x5, x5, uint8_t(4));
    }
    else
    {
        assembler.mov(w5, intOp(count));
    }

    // The function's pointer is found by scaling its id within the table embedded in the native
    // context, so no lookup happens at run time.
    emitCall(assembler, x6, offsetof(NativeContext, vornF_table) + uintOp(bfid) * sizeof(FastFunction));
    // Results produced, or -1 when the fast function declined
    defineReg(inst, regAlloc.takeReg(w0, index));
}

void IrLoweringA64::lowerGetCachedImport(IrInst& inst)
{
    IrOp res = operand(inst, 0);
    IrOp cache = operand(inst, 1);

    RegisterA64 tag = regAlloc.allocTemp(KindA64::w);
    Label copy;
    Label done;
    // A filled cache is copied without calling the VM
    assembler.ldr(tag, tempAddr(cache, kTValueTagOffset));
    assembler.cbnz(tag, copy);

    assembler.mov(x0, regState);
    assembler.add(x1, regBase, uint16_t(res.index * kValueSize));
    assembler.mov(w2, int(importOp(operand(inst, 2))));
    assembler.mov(w3, int(uintOp(operand(inst, 3))));
    emitCall(assembler, x4, offsetof(NativeContext, getImport));
    // Only the path that called the VM reloads the base. The copying path leaves the stack where
    // it was and needs no reload.
    emitReloadBase(assembler);
    assembler.b(done);

    assembler.setLabel(copy);
    // Payload and tag are copied in one 16-byte move, so the result slot never holds a new tag
    // with an old payload.
    RegisterA64 value = regAlloc.allocTemp(KindA64::q);
    assembler.ldr(value, tempAddr(cache, 0));
    assembler.str(value, tempAddr(res, 0));
    assembler.setLabel(done);
}

void IrLoweringA64::lowerSetUpvalue(IrInst& inst, uint32_t index)
{
    IrOp upvalue = operand(inst, 0);
    IrOp valueOp = operand(inst, 1);
    IrOp tagOpnd = operand(inst, 2);

    RegisterA64 object = regAlloc.allocTemp(KindA64::x);
    RegisterA64 temp = regAlloc.allocTemp(KindA64::x);
    // The value is used as a full 16-byte register for the store, and its low half is used again
    // below as the object pointer.
    RegisterA64 value = castReg(KindA64::q, regOp(valueOp));

    // A written upvalue's slot always refers to an UpVal
    assembler.ldr(object, AddressA64(regClosure, int(offsetof(Closure, l.uprefs) + upvalue.index * kValueSize)));
    assembler.ldr(temp, AddressA64(object, offsetof(UpVal, v)));
    assembler.str(value, AddressA64(temp));

    // A value whose known tag is not a collectable type cannot create a reference the collector
    // has to hear about, so the barrier code is left out entirely.
    if (isGiven(tagOpnd) && !isGCO(tagOp(tagOpnd)))
        return;

    Label skip;
    // The value is passed along in its register, so its type can be examined there when the tag
    // operand is missing and -1 is given.
    checkObjectBarrierConditions(object, temp, value, valueOp, isGiven(tagOpnd) ? int(tagOp(tagOpnd)) : -1, skip);

    size_t spilled = regAlloc.spill(index, {object, value});
    assembler.mov(x1, object);
    assembler.mov(x0, regState);
    // The low 64 bits of the value are its payload, here the object pointer. The value is in a
    // vector register, so filling x0 and x1 first cannot disturb it.
    assembler.fmov(x2, castReg(KindA64::d, value));
    emitCall(assembler, x3, offsetof(NativeContext, luaC_barrierf));
    regAlloc.restore(spilled);
    assembler.setLabel(skip);
}

void IrLoweringA64::lowerCheckTruthy(IrInst& inst, uint32_t index)
{
    IrOp tag = operand(inst, 0);
    IrOp value = operand(inst, 1);
    IrOp target = operand(inst, 2);

    branchToTarget(target, index, [&](Label& fail) {
        Label skip;
        // A constant tag is the boolean one
        if (tag.kind != IrOpKind::Constant)
        {
            // Nil has tag zero and fails at once. For a boolean the decision moves on to the
            // payload, and any other type jumps over the payload test: the number 0 passes.
            RegisterA64 tagReg = regOp(tag);
            assembler.cbz(tagReg, fail);
            // Anything but nil and false passes
            assembler.cmp(tagReg, uint16_t(LUA_TBOOLEAN));
            assembler.b(ConditionA64::NotEqual, skip);
        }

        if (value.kind == IrOpKind::Constant)
        {
            // A constant false fails without a test. A constant true emits nothing here, and
            // execution runs on into the passing path.
            if (intOp(value) == 0)
                assembler.b(fail);
        }
        else
        {
            assembler.cbz(regOp(value), fail);
        }

        // The label is placed only when the tag test above could have branched to it.
        if (tag.kind != IrOpKind::Constant)
            assembler.setLabel(skip);
    });
}

void IrLoweringA64::lowerCheckArraySize(IrInst& inst, uint32_t index)
{
    IrOp table = operand(inst, 0);
    IrOp element = operand(inst, 1);
    IrOp target = operand(inst, 2);

    branchToTarget(target, index, [&](Label& fail) {
        RegisterA64 size = regAlloc.allocTemp(KindA64::w);
        assembler.ldr(size, AddressA64(regOp(table), offsetof(LuaTable, sizearray)));

        if (element.kind == IrOpKind::Inst)
        {
            // The shared branch at the end is unsigned, so a negative index counts as a very large
            // one and fails: a size of 4 passes index 3 and fails both 4 and -1.
            assembler.cmp(size, regOp(element));
        }
        else if (element.kind == IrOpKind::Constant && intOp(element) == 0)
        {
            // For index 0 the rule comes down to the array not being empty. The early return
            // matters: cbz sets no flags, so the shared branch below would act on stale ones.
            assembler.cbz(size, fail);
            return;
        }
        else if (element.kind == IrOpKind::Constant && uint64_t(unsigned(intOp(element))) <= kMaxImm12)
        {
            assembler.cmp(size, uint16_t(intOp(element)));
        }
        else if (element.kind == IrOpKind::Constant)
        {
            RegisterA64 bound = regAlloc.allocTemp(KindA64::w);
            // Besides large indices, this covers negative constants. As an unsigned number -1 is
            // 4294967295, which no size exceeds, so the guard fails.
            assembler.mov(bound, intOp(element));
            assembler.cmp(size, bound);
        }
        else
        {
            error = true;
            return;
        }

        // A size at most the index fails
        assembler.b(ConditionA64::UnsignedLessEqual, fail);
    });
}

void IrLoweringA64::lowerCheckSlotMatch(IrInst& inst, uint32_t index)
{
    IrOp node = operand(inst, 0);
    IrOp key = operand(inst, 1);
    IrOp target = operand(inst, 2);

    RegisterA64 temp1 = regAlloc.allocTemp(KindA64::x);
    RegisterA64 temp2 = regAlloc.allocTemp(KindA64::x);
    RegisterA64 nodeReg = regOp(node);

    branchToTarget(target, index, [&](Label& mismatch) {
        // The key's payload, then its extra and tag word: a string key with the constant's pointer
        assembler.ldp(temp1, temp2, AddressA64(nodeReg, offsetof(LuaNode, key)));
        // The second register holds extra in its low half and the tag-and-next word in its high
        // half. The tag therefore starts at bit 32, and the offset to the next node is cut off by
        // the 4-bit width.
        assembler.ubfx(temp2, temp2, uint8_t(32), uint8_t(kKeyTagBits));
        assembler.cmp(temp2, uint16_t(LUA_TSTRING));
        assembler.b(ConditionA64::NotEqual, mismatch);
        // Comparing pointers is enough because the node must hold the very string object the
        // constant refers to.
        assembler.ldr(temp2, tempAddr(key, 0));
        assembler.cmp(temp1, temp2);
        assembler.b(ConditionA64::NotEqual, mismatch);
        // and a value that is not nil
        RegisterA64 tag = castReg(KindA64::w, temp1);
        // The payload has been compared by now, so its register is free to take the value's tag
        // and no third temporary is needed.
        assembler.ldr(tag, AddressA64(nodeReg, offsetof(LuaNode, val) + kTValueTagOffset));
        assembler.cbz(tag, mismatch);
    });
}

void IrLoweringA64::lowerCheckBufferLen(IrInst& inst, uint32_t index)
{
    IrOp buffer = operand(inst, 0);
    IrOp indexOp = operand(inst, 1);
    // The offsets bound the bytes accessed relative to the index, with the end exclusive. A 4-byte
    // access at the index itself has 0 and 4, and merged accesses from 4 bytes before to 4 bytes
    // after have -4 and 4.
    int minOffset = intOp(operand(inst, 2));
    int endOffset = intOp(operand(inst, 3));
    IrOp source = operand(inst, 4);
    IrOp target = operand(inst, 5);

    branchToTarget(target, index, [&](Label& fail) {
        RegisterA64 length = regAlloc.allocTemp(KindA64::w);

        if (isGiven(source))
        {
            // The index must be the number it came from exactly
            RegisterA64 number = regOp(source);
            if (assembler.features & Feature_JSCVT)
            {
                // This instruction sets the equal flag only when the conversion is exact, so it
                // also does the comparing. The converted number is not needed, and the length
                // register merely receives it until the real length is loaded.
                assembler.fjcvtzs(length, number);
            }
            else
            {
                RegisterA64 back = regAlloc.allocTemp(KindA64::d);
                // Without that instruction, the integer index is turned back into a double. A
                // source of 2.5 with index 2 comes back as 2.0 and fails, and NaN equals nothing,
                // so it fails as well.
                assembler.scvtf(back, regOp(indexOp));
                assembler.fcmp(number, back);
            }
            assembler.b(ConditionA64::NotEqual, fail);
        }

        assembler.ldr(length, AddressA64(regOp(buffer), offsetof(VornBuffer, len)));

        if (indexOp.kind == IrOpKind::Inst)
        {
            RegisterA64 start = regOp(indexOp);
            RegisterA64 wideLength = castReg(KindA64::x, length);
            if (minOffset == 0 && endOffset == 1)
            {
                // A single byte needs only index < length. Unsigned, a negative index is larger
                // than any length and fails in the same comparison.
                assembler.cmp(length, start);
                assembler.b(ConditionA64::UnsignedLessEqual, fail);
            }
            else if (minOffset >= 0 && uint64_t(endOffset) <= kMaxImm12)
            {
                // The room left after the index, signed on 64 bits
                assembler.sub(wideLength, wideLength, start);
                assembler.cmp(wideLength, uint16_t(endOffset));
                assembler.b(ConditionA64::Less, fail);
            }
            else
            {
                // The 32-bit start, zero-extended, plus the size: a negative start wraps and fails
                RegisterA64 end = regAlloc.allocTemp(KindA64::w);
                if (minOffset < 0)
                    assembler.sub(end, start, uint16_t(-minOffset));
                else
                    assembler.add(end, start, uint16_t(minOffset));
                // The size is added in 64 bits so the sum cannot wrap back into range. With
                // offsets -4 and 4, index 8 starts at 4 and needs 12 bytes. Index 2 starts at -2,
                // seen as 4294967294, and its end lies above any length.
                assembler.add(castReg(KindA64::x, end), castReg(KindA64::x, end), uint16_t(endOffset - minOffset));
                assembler.cmp(castReg(KindA64::x, end), wideLength);
                assembler.b(ConditionA64::UnsignedGreater, fail);
            }
        }
        else if (indexOp.kind == IrOpKind::Constant)
        {
            int64_t start = intOp(indexOp);
            bool fixed = FFlag::VornCodegenFixBufferLenCheck.value;
            int64_t needed = fixed ? start + endOffset : start + endOffset - minOffset;

            // An access before the data, or past any buffer's end, always fails
            if (start < 0 || (fixed && start + minOffset < 0) || uint64_t(needed) > uint64_t(kMaxBufferLength))
            {
                assembler.b(fail);
            }
            else
            {
                if (uint64_t(needed) <= kMaxImm12)
                {
                    assembler.cmp(length, uint16_t(needed));
                }
                else
                {
                    RegisterA64 bound = regAlloc.allocTemp(KindA64::w);
                    // The bound fits an int, because anything above kMaxBufferLength has already
                    // turned into an unconditional branch.
                    assembler.mov(bound, int(needed));
                    assembler.cmp(length, bound);
                }
                assembler.b(fixed ? ConditionA64::CarryClear : ConditionA64::UnsignedLessEqual, fail);
            }
        }
        else
        {
            error = true;
            return;
        }
    });
}

void IrLoweringA64::lowerCheckCmpInt(IrInst& inst, uint32_t index)
{
    IrOp lhs = operand(inst, 0);
    IrOp rhs = operand(inst, 1);
    IrCondition cond = IrCondition(operand(inst, 2).index);
    IrOp target = operand(inst, 3);

    branchToTarget(target, index, [&](Label& fail) {
        bool wide = inst.cmd == IrCmd::CHECK_CMP_INT64;
        uint64_t constant = 0;
        // A 32-bit constant is widened without its sign, so -1 becomes 4294967295. It then misses
        // the immediate range and is loaded into a register, where the comparison sees the right
        // bits.
        if (rhs.kind == IrOpKind::Constant)
            constant = wide ? uint64_t(int64Op(rhs)) : uint64_t(unsigned(intOp(rhs)));

        // Equality with zero needs no flags. Ordered comparisons with zero still take the general
        // path, as cbz and cbnz can only tell zero from nonzero.
        if (rhs.kind == IrOpKind::Constant && constant == 0 && (cond == IrCondition::NotEq || cond == IrCondition::Eq))
        {
            RegisterA64 value = wide ? tempInt64(lhs) : tempInt(lhs);
            if (cond == IrCondition::NotEq)
                assembler.cbz(value, fail);
            else
                assembler.cbnz(value, fail);
        }
        else
        {
            RegisterA64 value = wide ? tempInt64(lhs) : tempInt(lhs);
            if (rhs.kind == IrOpKind::Constant && constant <= kMaxImm12)
                assembler.cmp(value, uint16_t(constant));
            else
                assembler.cmp(value, wide ? tempInt64(rhs) : tempInt(rhs));

            // Execution must fall through when the condition holds, so the branch uses its
            // negation: a guard for less-than branches on not-less.
            IrCondition fails = getNegatedCondition(cond);
            assembler.b(wide ? getConditionInt64(fails) : getConditionInt(fails), fail);
        }
    });
}

void IrLoweringA64::lowerReturn(IrInst& inst, uint32_t index)
{
    int ra = int(operand(inst, 0).index);
    int count = intOp(operand(inst, 1));
    bool vararg = function.variadic;

    // No value in a register is needed past this point: the results are read from their VM slots.
    regAlloc.spill(index, {});

    // The results go to the frame's function slot on
    if (vararg)
    {
        // In a variadic function the base does not sit directly above the function slot, so the
        // slot's address has to come from the call info. In other functions it is one slot below
        // the base.
        assembler.ldr(x1, AddressA64(regState, offsetof(lua_State, ci)));
        assembler.ldr(x1, AddressA64(x1, offsetof(CallInfo, func)));
    }
    else if (count != 1)
    {
        assembler.sub(x1, regBase, uint16_t(kValueSize));
    }

    if (count == 0)
    {
        assembler.mov(w2, 0);
    }
    else if (count == 1 && !vararg)
    {
        // The commonest case needs no running pointer: the value goes to the slot below the base,
        // and x1 is set to the base, one slot past it.
        assembler.ldr(q0, vmRegAddress(ra));
        assembler.str(q0, AddressA64(regBase, -kValueSize));
        assembler.mov(x1, regBase);
        assembler.mov(w2, 1);
    }
    else if (count == -1 || count > 3)
    {
        Label loop;
        Label done;
        assembler.mov(w2, 0);
        assembler.add(x3, regBase, uint16_t(ra * kValueSize));
        if (count == -1)
            assembler.ldr(x4, AddressA64(regState, offsetof(lua_State, top)));
        else
            emitAddOffset(assembler, x4, regBase, size_t(ra + count) * kValueSize);
        if (count == -1)
        {
            assembler.cmp(x3, x4);
            // An open-ended return may have no values at all. The loop tests at its end, so
            // without this check it would copy one slot too many. A fixed count that gets here is
            // above 3 and cannot be empty.
            assembler.b(ConditionA64::CarrySet, done);
        }
        assembler.setLabel(loop);
        // Copying upwards is sound although the ranges can overlap: the destination starts below
        // the source, so a slot is read before it is overwritten.
        assembler.ldr(q0, AddressA64(x3, kValueSize, AddressKindA64::post));
        assembler.str(q0, AddressA64(x1, kValueSize, AddressKindA64::post));
        assembler.add(w2, w2, uint16_t(1));
        assembler.cmp(x3, x4);
        assembler.b(ConditionA64::CarryClear, loop);
        assembler.setLabel(done);
    }
    else
    {
        // Up to three results are unrolled. Registers 5 and 6 returned from a non-variadic
        // function land in the slot below the base and in the base slot itself, leaving x1 one
        // slot above the base and w2 at 2.
        for (int i = 0; i < count; i++)
        {
            assembler.ldr(q0, vmRegAddress(ra + i));
            assembler.str(q0, AddressA64(x1, kValueSize, AddressKindA64::post));
        }
        assembler.mov(w2, count);
    }

    // x1: one past the last result written, w2: how many were written
    assembler.b(helpers.return_);
}

void IrLoweringA64::lowerNewClosure(IrInst& inst, uint32_t index)
{
    int upvalues = int(uintOp(operand(inst, 0)));
    RegisterA64 env = regOp(operand(inst, 1));
    unsigned child = uintOp(operand(inst, 2));

    // The environment is kept through the spill and moved to x2 first, because its register may be
    // x0 or x1, which the next moves overwrite.
    regAlloc.spill(index, {env});
    assembler.mov(x2, env);
    assembler.mov(x0, regState);
    assembler.mov(w1, upvalues);

    if (FFlag::VornCIProto.value)
    {
        // The running function's prototype comes from the call info with the flag on, and from the
        // closure with it off. The loads after this are the same for both.
        assembler.ldr(x3, AddressA64(regState, offsetof(lua_State, ci)));
        assembler.ldr(x3, AddressA64(x3, offsetof(CallInfo, proto)));
    }
    else
    {
        assembler.ldr(x3, AddressA64(regClosure, offsetof(Closure, l.p)));
    }
    assembler.ldr(x3, AddressA64(x3, offsetof(Proto, p)));

    if (child <= unsigned(kMaxChildImmIndex))
    {
        assembler.ldr(x3, AddressA64(x3, int(child * sizeof(Proto*))));
    }
    else
    {
        // x4 serves as the index here and is loaded again with the call target below, which is
        // fine because the child pointer is already in x3 by then.
        assembler.mov(x4, int(child * sizeof(Proto*)));
        assembler.ldr(x3, AddressA64(x3, x4));
    }

    emitCall(assembler, x4, offsetof(NativeContext, luaF_newLclosure));
    defineReg(inst, regAlloc.takeReg(x0, index));
}

// Emits the commands that mostly compute in registers. The result register is defined before the
// operands are loaded, and allocReuse may hand back the register of an operand that ends here.
// Sequences of several instructions must therefore not write the result before their last read of
// such an operand.
void IrLoweringA64::lowerInstBits(IrInst& inst, uint32_t index, const IrBlock& next)
{
    IrOp a = operand(inst, 0);
    IrOp b = operand(inst, 1);
    IrOp c = operand(inst, 2);
    IrOp d = operand(inst, 3);

    switch (inst.cmd)
    {
    case IrCmd::BITAND_INT64:
    case IrCmd::BITXOR_INT64:
    case IrCmd::BITOR_INT64:
    case IrCmd::BITRROTATE_INT64:
    {
        RegisterA64 r = defineReg(inst, regAlloc.allocReuse(KindA64::x, index, {a, b}));
        emitBinaryBits(inst.cmd, r, tempInt64(a), tempInt64(b));
        break;
    }
    case IrCmd::BITNOT_INT64:
    case IrCmd::BITCOUNTLZ_INT64:
    case IrCmd::BITCOUNTRZ_INT64:
    case IrCmd::BYTESWAP_INT64:
    {
        RegisterA64 r = defineReg(inst, regAlloc.allocReuse(KindA64::x, index, {a}));
        emitUnaryBits(inst.cmd, r, tempInt64(a));
        break;
    }
    case IrCmd::BITLROTATE_INT64:
        lowerRotateLeft(inst, index, KindA64::x);
        break;
    case IrCmd::BITLSHIFT_INT64:
    case IrCmd::BITRSHIFT_INT64:
    case IrCmd::BITARSHIFT_INT64:
        lowerShiftInt64(inst, index);
        break;
    case IrCmd::BITAND_UINT:
    case IrCmd::BITXOR_UINT:
    case IrCmd::BITOR_UINT:
    {
        RegisterA64 r = defineReg(inst, regAlloc.allocReuse(KindA64::w, index, {a, b}));
        // The logical instructions encode only certain repeating bit patterns as an immediate.
        // Other constants fall to the register form below, as does a constant on the left.
        if (a.kind == IrOpKind::Inst && b.kind == IrOpKind::Constant && AssemblyBuilderA64::isMaskSupported(uintOp(b)))
        {
            if (inst.cmd == IrCmd::BITAND_UINT)
                assembler.and_(r, regOp(a), uintOp(b));
            else if (inst.cmd == IrCmd::BITXOR_UINT)
                assembler.eor(r, regOp(a), uintOp(b));
            else
                assembler.orr(r, regOp(a), uintOp(b));
        }
        else
        {
            emitBinaryBits(inst.cmd, r, tempUint(a), tempUint(b));
        }
        break;
    }
    case IrCmd::BITLSHIFT_UINT:
    case IrCmd::BITRSHIFT_UINT:
    case IrCmd::BITARSHIFT_UINT:
    case IrCmd::BITRROTATE_UINT:
    {
        RegisterA64 r = defineReg(inst, regAlloc.allocReuse(KindA64::w, index, {a, b}));
        if (a.kind == IrOpKind::Inst && b.kind == IrOpKind::Constant)
        {
            // Masking keeps the constant form in step with register counts, which the hardware
            // takes modulo 32: a constant count of 33 shifts by 1.
            uint8_t amount = uint8_t(uintOp(b) & 31);
            if (inst.cmd == IrCmd::BITLSHIFT_UINT)
                assembler.lsl(r, regOp(a), amount);
            else if (inst.cmd == IrCmd::BITRSHIFT_UINT)
                assembler.lsr(r, regOp(a), amount);
            else if (inst.cmd == IrCmd::BITARSHIFT_UINT)
                assembler.asr(r, regOp(a), amount);
            else
                assembler.ror(r, regOp(a), amount);
        }
        else
        {
            // Register counts shift modulo 32
            emitBinaryBits(inst.cmd, r, tempUint(a), tempUint(b));
        }
        break;
    }
    case IrCmd::BITLROTATE_UINT:
        if (a.kind == IrOpKind::Inst && b.kind == IrOpKind::Constant)
        {
            RegisterA64 r = defineReg(inst, regAlloc.allocReuse(KindA64::w, index, {a}));
            // There is only a rotate to the right, so the count is negated modulo 32: left by 5 is
            // right by 27, and a count of 0 stays 0.
            assembler.ror(r, regOp(a), uint8_t((0u - uintOp(b)) & 31));
        }
        else
        {
            lowerRotateLeft(inst, index, KindA64::w);
        }
        break;
    case IrCmd::BITNOT_UINT:
    case IrCmd::BITCOUNTLZ_UINT:
    case IrCmd::BITCOUNTRZ_UINT:
    case IrCmd::BYTESWAP_UINT:
    {
        RegisterA64 r = defineReg(inst, regAlloc.allocReuse(KindA64::w, index, {a}));
        emitUnaryBits(inst.cmd, r, tempUint(a));
        break;
    }
    case IrCmd::INVOKE_LIBM:
        lowerInvokeLibm(inst, index);
        break;
    case IrCmd::GET_TYPE:
    {
        RegisterA64 r = defineReg(inst, regAlloc.allocReg(KindA64::x, index));
        if (a.kind == IrOpKind::Inst)
            assembler.add(r, regGlobalState, castReg(KindA64::w, regOp(a)), 3);
        else if (a.kind == IrOpKind::Constant)
            assembler.add(r, regGlobalState, uint16_t(tagOp(a) * sizeof(TString*)));
        else
            error = true;
        assembler.ldr(r, AddressA64(r, offsetof(global_State, ttname)));
        break;
    }
    case IrCmd::GET_TYPEOF:
    case IrCmd::FINDUPVAL:
        // The helper takes the value's address, so operand a must be in its VM slot by now. The
        // result is claimed from x0 right after the call, before anything can reuse that register.
        regAlloc.spill(index, {});
        assembler.mov(x0, regState);
        assembler.add(x1, regBase, uint16_t(a.index * kValueSize));
        emitCall(
            assembler, x2, inst.cmd == IrCmd::GET_TYPEOF ? offsetof(NativeContext, luaT_objtypenamestr) : offsetof(NativeContext, luaF_findupval));
        defineReg(inst, regAlloc.takeReg(x0, index));
        break;
    case IrCmd::BUFFER_READI8:
    case IrCmd::BUFFER_READU8:
    case IrCmd::BUFFER_READI16:
    case IrCmd::BUFFER_READU16:
    case IrCmd::BUFFER_READI32:
    {
        // Reusing the index register for the result is fine, since the load forms its address
        // before it writes the destination.
        RegisterA64 r = defineReg(inst, regAlloc.allocReuse(KindA64::w, index, {b}));
        AddressA64 address = tempAddrBuffer(a, b, tagOp(c));
        // The narrow loads fill the full 32-bit result, by sign for the signed reads and with
        // zeros for the unsigned ones. Byte 0xff reads as -1 or as 255.
        if (inst.cmd == IrCmd::BUFFER_READI8)
            assembler.ldrsb(r, address);
        else if (inst.cmd == IrCmd::BUFFER_READU8)
            assembler.ldrb(r, address);
        else if (inst.cmd == IrCmd::BUFFER_READI16)
            assembler.ldrsh(r, address);
        else if (inst.cmd == IrCmd::BUFFER_READU16)
            assembler.ldrh(r, address);
        else
            assembler.ldr(r, address);
        break;
    }
    case IrCmd::BUFFER_READF32:
    case IrCmd::BUFFER_READF64:
    case IrCmd::BUFFER_READI64:
    {
        KindA64 kind = inst.cmd == IrCmd::BUFFER_READF32 ? KindA64::s : inst.cmd == IrCmd::BUFFER_READF64 ? KindA64::d : KindA64::x;
        RegisterA64 r = defineReg(inst, regAlloc.allocReg(kind, index));
        assembler.ldr(r, tempAddrBuffer(a, b, tagOp(c)));
        break;
    }
    case IrCmd::BUFFER_WRITEI8:
    case IrCmd::BUFFER_WRITEI16:
    case IrCmd::BUFFER_WRITEI32:
    {
        // The value before the address
        RegisterA64 value = tempInt(c);
        AddressA64 address = tempAddrBuffer(a, b, tagOp(d));
        if (inst.cmd == IrCmd::BUFFER_WRITEI8)
            assembler.strb(value, address);
        else if (inst.cmd == IrCmd::BUFFER_WRITEI16)
            assembler.strh(value, address);
        else
            assembler.str(value, address);
        break;
    }
    case IrCmd::BUFFER_WRITEF32:
    case IrCmd::BUFFER_WRITEF64:
    case IrCmd::BUFFER_WRITEI64:
    {
        RegisterA64 value = inst.cmd == IrCmd::BUFFER_WRITEF32 ? tempFloat(c) : inst.cmd == IrCmd::BUFFER_WRITEF64 ? tempDouble(c) : tempInt64(c);
        assembler.str(value, tempAddrBuffer(a, b, tagOp(d)));
        break;
    }
    case IrCmd::JUMP_CMP_PROTOID:
    {
        RegisterA64 temp = regAlloc.allocTemp(KindA64::x);
        RegisterA64 tempw = castReg(KindA64::w, temp);
        RegisterA64 closure = regOp(a);
        Label& otherwise = labelOp(d);
        // A C function never matches
        assembler.ldrb(tempw, AddressA64(closure, offsetof(Closure, isC)));
        assembler.cbnz(tempw, otherwise);
        assembler.ldr(temp, AddressA64(closure, offsetof(Closure, l.p)));
        assembler.ldr(tempw, AddressA64(temp, offsetof(Proto, protoid)));
        if (uintOp(b) <= kMaxImm12)
        {
            assembler.cmp(tempw, uint16_t(uintOp(b)));
        }
        else
        {
            RegisterA64 id = regAlloc.allocTemp(KindA64::w);
            assembler.mov(id, int(uintOp(b)));
            assembler.cmp(tempw, id);
        }
        assembler.b(ConditionA64::NotEqual, otherwise);
        // Execution gets here only when the ids are equal, so the matching block is the one that
        // can follow without a jump.
        jumpOrFallthrough(blockOp(c), next);
        break;
    }
    default:
        // A command without a case here would emit nothing unnoticed
        error = true;
        break;
    }
}

// Both widths share one case because the instruction's width follows from the registers passed in.
// The 64-bit shifts are absent: they need the range checks in lowerShiftInt64.
void IrLoweringA64::emitBinaryBits(IrCmd cmd, RegisterA64 r, RegisterA64 lhs, RegisterA64 rhs)
{
    switch (cmd)
    {
    case IrCmd::BITAND_INT64:
    case IrCmd::BITAND_UINT:
        assembler.and_(r, lhs, rhs);
        break;
    case IrCmd::BITXOR_INT64:
    case IrCmd::BITXOR_UINT:
        assembler.eor(r, lhs, rhs);
        break;
    case IrCmd::BITOR_INT64:
    case IrCmd::BITOR_UINT:
        assembler.orr(r, lhs, rhs);
        break;
    case IrCmd::BITLSHIFT_UINT:
        assembler.lsl(r, lhs, rhs);
        break;
    case IrCmd::BITRSHIFT_UINT:
        assembler.lsr(r, lhs, rhs);
        break;
    case IrCmd::BITARSHIFT_UINT:
        assembler.asr(r, lhs, rhs);
        break;
    case IrCmd::BITRROTATE_INT64:
    case IrCmd::BITRROTATE_UINT:
        assembler.ror(r, lhs, rhs);
        break;
    default:
        VORN_ASSERT(!"not a binary bit command");
        break;
    }
}

void IrLoweringA64::emitUnaryBits(IrCmd cmd, RegisterA64 r, RegisterA64 src)
{
    switch (cmd)
    {
    case IrCmd::BITNOT_INT64:
    case IrCmd::BITNOT_UINT:
        assembler.mvn_(r, src);
        break;
    case IrCmd::BITCOUNTLZ_INT64:
    case IrCmd::BITCOUNTLZ_UINT:
        assembler.clz(r, src);
        break;
    case IrCmd::BITCOUNTRZ_INT64:
    case IrCmd::BITCOUNTRZ_UINT:
        // Trailing zeros are counted by reversing the bits and counting leading zeros: 8 has three
        // zeros below its set bit, which end up in front. Zero gives the full width, 32 or 64.
        assembler.rbit(r, src);
        assembler.clz(r, r);
        break;
    case IrCmd::BYTESWAP_INT64:
    case IrCmd::BYTESWAP_UINT:
        assembler.rev(r, src);
        break;
    default:
        VORN_ASSERT(!"not a unary bit command");
        break;
    }
}

// Rotating left rotates right by the negated count
void IrLoweringA64::lowerRotateLeft(IrInst& inst, uint32_t index, KindA64 kind)
{
    IrOp a = operand(inst, 0);
    IrOp b = operand(inst, 1);

    // The count's register may become the result only when the value is another one: the negation
    // would destroy a value rotated by itself
    RegisterA64 r = defineReg(inst, a == b ? regAlloc.allocReg(kind, index) : regAlloc.allocReuse(kind, index, {b}));
    RegisterA64 value = kind == KindA64::x ? tempInt64(a) : tempUint(a);
    RegisterA64 count = kind == KindA64::x ? tempInt64(b) : tempUint(b);
    assembler.neg(r, count);
    // The hardware uses only the count's low bits, so the negated count needs no mask: left by 8
    // on 64 bits becomes -8, whose low six bits are 56.
    assembler.ror(r, value, r);
}

// Counts beyond 63 either way give 0 (or the sign, shifting arithmetically right); negative counts
// shift the other way
void IrLoweringA64::lowerShiftInt64(IrInst& inst, uint32_t index)
{
    IrOp a = operand(inst, 0);
    IrOp b = operand(inst, 1);

    // The result may share a register with the value or the count. That is why it is written once
    // on each path, as the last step, and the negated count goes to a separate temporary.
    RegisterA64 r = defineReg(inst, regAlloc.allocReuse(KindA64::x, index, {a, b}));
    RegisterA64 value = tempInt64(a);
    RegisterA64 count = tempInt64(b);
    RegisterA64 temp = regAlloc.allocTemp(KindA64::x);

    Label neg;
    Label zero;
    Label big;
    Label done;

    if (inst.cmd == IrCmd::BITARSHIFT_INT64)
    {
        // The arithmetic shift treats its two ends differently, so they are tested apart with
        // signed comparisons: above 63 the sign fills the result, below -63 the value is shifted
        // out to the left and leaves 0.
        assembler.cmp(count, uint16_t(63));
        assembler.b(ConditionA64::Greater, big);
        assembler.add(temp, count, uint16_t(63));
        assembler.cmp(temp, uint16_t(0));
        assembler.b(ConditionA64::Less, zero);
    }
    else
    {
        // Adding 63 maps the valid counts -63 to 63 onto 0 to 126, so one unsigned comparison
        // covers both ends: 64 gives 127, and -64 gives -1, which is huge when unsigned.
        assembler.add(temp, count, uint16_t(63));
        assembler.cmp(temp, uint16_t(126));
        assembler.b(ConditionA64::UnsignedGreater, zero);
    }

    assembler.cmp(count, uint16_t(0));
    assembler.b(ConditionA64::Less, neg);
    if (inst.cmd == IrCmd::BITLSHIFT_INT64)
        assembler.lsl(r, value, count);
    else if (inst.cmd == IrCmd::BITRSHIFT_INT64)
        assembler.lsr(r, value, count);
    else
        assembler.asr(r, value, count);
    assembler.b(done);

    assembler.setLabel(neg);
    // A negative count reverses the direction with its magnitude: left by -4 is a logical right
    // shift by 4, and either right shift by -4 is a left shift by 4.
    assembler.neg(temp, count);
    if (inst.cmd == IrCmd::BITLSHIFT_INT64)
        assembler.lsr(r, value, temp);
    else
        assembler.lsl(r, value, temp);
    assembler.b(done);

    if (inst.cmd == IrCmd::BITARSHIFT_INT64)
    {
        assembler.setLabel(big);
        // Shifting by 63 copies the sign bit everywhere, giving 0 for a non-negative value and -1
        // for a negative one.
        assembler.asr(r, value, uint8_t(63));
        assembler.b(done);
    }

    assembler.setLabel(zero);
    assembler.mov(r, 0);
    assembler.setLabel(done);
}

void IrLoweringA64::lowerInvokeLibm(IrInst& inst, uint32_t index)
{
    IrOp id = operand(inst, 0);
    IrOp first = operand(inst, 1);
    IrOp second = operand(inst, 2);

    uint32_t slot = getNativeContextOffset(int(uintOp(id)));
    // An offset of 0 says there is no callable function for this id, so the lowering fails here
    // instead of calling through whatever lies at the start of the context.
    if (slot == 0)
    {
        error = true;
        return;
    }

    // Operands are loaded before each spill and then listed as kept, so they are still in
    // registers when the argument registers are filled.
    RegisterA64 lhs = tempDouble(first);
    if (!isGiven(second))
    {
        regAlloc.spill(index, {lhs});
        assembler.fmov(d0, lhs);
    }
    else if ((second.kind == IrOpKind::Constant && constOp(second).kind == IrConstKind::Int) ||
        (second.kind == IrOpKind::Inst && getCmdValueKind(function.instOp(second).cmd) == IrValueKind::Int))
    {
        // An integer argument, ldexp's exponent
        RegisterA64 exponent = tempInt(second);
        regAlloc.spill(index, {lhs, exponent});
        assembler.fmov(d0, lhs);
        // Integer and floating-point arguments are numbered separately in the calling convention,
        // so the exponent takes w0 although it is the second argument. The two moves cannot
        // overwrite each other's source.
        assembler.mov(w0, exponent);
    }
    else
    {
        RegisterA64 rhs = tempDouble(second);
        // The spare register is allocated before the spill, while both operands still hold theirs,
        // so it cannot coincide with either.
        RegisterA64 temp = regAlloc.allocTemp(KindA64::d);
        regAlloc.spill(index, {lhs, rhs});
        // Loading the first argument would overwrite the second
        if (rhs == d0)
        {
            assembler.fmov(temp, d0);
            rhs = temp;
        }
        assembler.fmov(d0, lhs);
        // The order also covers a first argument living in d1: it has already been copied to d0
        // when d1 is overwritten.
        assembler.fmov(d1, rhs);
    }

    emitCall(assembler, x1, slot);
    defineReg(inst, regAlloc.takeReg(d0, index));
}

} // namespace A64
} // namespace CodeGen
} // namespace Vorn
