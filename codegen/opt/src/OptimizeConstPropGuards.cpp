// Control and safety: jumps whose outcome is known become plain jumps, type-name comparisons
// become tag comparisons, guards already proven are removed and guards proven to fail jump to
// their exit, neighbouring buffer bounds checks merge into one, and whatever may run other code
// or write registers and the heap drops what it may have changed.
#include "OptimizeConstPropRules.h"

#include "Vorn/IrFolding.h"

#include "lobject.h"
#include "lstate.h"

#include <math.h>

#include <algorithm>
#include <optional>

// Simplifies one IR instruction at a time, using the facts that ConstPropState gathered from the
// instructions before it. constPropGuardInst wraps the instruction in a GuardRules, whose run()
// picks a rule by command; the rule may rewrite the instruction in place, remove it, record a new
// fact, or drop facts the instruction could make stale. As facts and caches outlive the call,
// instructions must be passed in execution order. Buffer checks go further and also edit an
// earlier, cached check, relying on getOffsetBase to show that two indices differ by a constant.
VORN_FASTINT(VornCodeGenReuseSlotLimit)
VORN_FASTINT(VornCodeGenReuseUdataTagLimit)
VORN_FASTFLAG(DebugVornAbortingChecks)

namespace Vorn
{
namespace CodeGen
{

namespace
{

// arm64's reach: the unsigned 12-bit immediate of add, sub and cmp. Offsets and spans a check
// keeps within it lower to immediates there; another target may reach further but needs no more.
constexpr int kMaxImmOffset = 4095;

// The parameter is wide so that sums formed in long long can be tested before they are narrowed to
// int.
bool withinOffsetRange(long long value)
{
    return value >= -kMaxImmOffset && value <= kMaxImmOffset;
}

// Rules for a single instruction. Nothing is kept here between instructions; whatever a later one
// needs goes into state. Cached entries are instruction indices, so a rule reads an earlier
// check's operands as they stand now, including changes made by a merge.
struct GuardRules : InstRules
{
    IrOp self() const
    {
        return IrOp(IrOpKind::Inst, index);
    }

    void jumpTo(IrOp target)
    {
        replace(function, block, index, IrInst{IrCmd::JUMP, {target}});
    }

    void becomes(IrCmd cmd, std::initializer_list<IrOp> ops)
    {
        replace(function, block, index, IrInst{cmd, SmallVector<IrOp, 6>(ops)});
    }

    // A check already known to pass; kept as a trap when checks are to abort.
    void redundant(size_t exitOperand)
    {
        // With the flag on, the check stays and only its exit operand becomes undef. The operand's
        // position differs by command, for instance 0 for CHECK_SAFE_ENV, 2 for CHECK_TAG and 5
        // for CHECK_BUFFER_LEN, so each caller passes its own.
        if (FFlag::DebugVornAbortingChecks.value)
            replace(function, inst.ops[exitOperand], build.undef());
        else
            kill(function, inst);
    }

    // The caches are scanned linearly, so the limit bounds the work per check. A check that finds
    // its cache full is simply not remembered: later duplicates stay in the code, which costs
    // speed but not correctness.
    bool cacheHasRoom(size_t size) const
    {
        return size < size_t(FInt::VornCodeGenReuseSlotLimit.value);
    }

    // Takes the tag from the operand itself when it is a tag constant, otherwise from state;
    // kUnknownTag means nothing can be concluded.
    uint8_t knownTag(IrOp value)
    {
        if (value.kind == IrOpKind::Constant && function.constOp(value).kind == IrConstKind::Tag)
            return function.constOp(value).valueTag;
        return state.tryGetTag(value);
    }

    // Both commands list the target for their own condition first. For JUMP_IF_FALSY on nil,
    // truthy is false and equals truthyTakesFirst, so op(1) is taken; on a number the two differ
    // and op(2) is taken.
    void jumpIfTruthy(bool truthyTakesFirst)
    {
        uint8_t tag = state.tryGetTag(op(0));
        // A boolean's tag does not tell true from false, so the jump has to stay.
        if (tag == kUnknownTag || tag == LUA_TBOOLEAN)
            return;
        bool truthy = tag != LUA_TNIL;
        jumpTo(truthy == truthyTakesFirst ? op(1) : op(2));
    }

    void jumpEqTag()
    {
        uint8_t a = knownTag(op(0)), b = knownTag(op(1));
        // Two known tags decide the jump either way. Failing that, the same operand on both sides
        // is equal to itself even though its tag is unknown.
        if (a != kUnknownTag && b != kUnknownTag)
            jumpTo(a == b ? op(2) : op(3));
        else if (op(0) == op(1))
            jumpTo(op(2));
    }

    IrCondition condition(size_t k) const
    {
        return IrCondition(op(k).index);
    }

    // Folds only when both sides are constant: op(3) is the target when the condition holds and
    // op(4) when it does not.
    void jumpCmpInt()
    {
        std::optional<int> a = intConstant(op(0)), b = intConstant(op(1));
        if (a && b)
            jumpTo(compare(*a, *b, condition(2)) ? op(3) : op(4));
    }

    void jumpCmpNum(bool asFloat)
    {
        std::optional<double> a = doubleConstant(op(0)), b = doubleConstant(op(1));
        if (!a || !b)
            return;
        // Both sides are rounded to float first, so that folding gives the answer a
        // single-precision comparison would. For example, 16777217 and 16777216 differ as doubles
        // but are equal as floats.
        if (asFloat)
            jumpTo(compare(double(float(*a)), double(float(*b)), condition(2)) ? op(3) : op(4));
        else
            jumpTo(compare(*a, *b, condition(2)) ? op(3) : op(4));
    }

    // A loop counting down, or by a step that is not a number above zero, compares the other way.
    void jumpFornLoopCond()
    {
        std::optional<double> step = doubleConstant(op(2));
        if (!step)
            return;

        IrOp counter = op(0), limit = op(1), body = op(3), exit = op(4);
        // With step -1, counter 3 and limit 1, the sides swap to lhs 1 and rhs 3; 1 <= 3 holds, so
        // the loop body runs.
        IrOp lhs = *step > 0 ? counter : limit;
        IrOp rhs = *step > 0 ? limit : counter;

        std::optional<double> a = doubleConstant(lhs), b = doubleConstant(rhs);
        // Both branches send NaN to the exit: here <= is false for it, and below NotLe, unlike a
        // plain "greater than", is true for it. That is why exit comes before body in the
        // rewritten jump.
        if (a && b)
            jumpTo(*a <= *b ? body : exit);
        else
            becomes(IrCmd::JUMP_CMP_NUM, {lhs, rhs, build.cond(IrCondition::NotLe), exit, body});
    }

    // The tag a type name from type() or typeof() stands for, when the pointer is a string
    // constant of the function compared with such a name.
    std::optional<std::pair<IrOp, uint8_t>> typeNameTag(IrOp name, IrOp constant)
    {
        const IrInst* typeOf = definedBy(name, IrCmd::GET_TYPEOF);
        const IrInst* type = definedBy(name, IrCmd::GET_TYPE);
        const IrInst* load = definedBy(constant, IrCmd::LOAD_POINTER);
        // The order of the arguments matters: only a type name first and a loaded constant second
        // is recognised. Without a proto there is no constant table to look the string up in.
        if (!function.proto || (!typeOf && !type) || !load || load->ops[0].kind != IrOpKind::VmConst)
            return std::nullopt;

        uint32_t k = load->ops[0].index;
        if (k >= uint32_t(function.proto->sizek) || function.proto->k[k].tt != LUA_TSTRING)
            return std::nullopt;

        const TString* text = tsvalue(&function.proto->k[k]);
        // The stored length is used, so the whole string has to match and not just a part before
        // an embedded zero.
        uint8_t tag = tryGetTagForTypename(std::string_view(getstr(text), text->len), typeOf != nullptr);
        if (tag == kUnknownTag)
            return std::nullopt;
        // Hands back the operand the type instruction read along with the tag, so the caller can
        // compare these directly and no longer needs the name string. For type(x) == "number" the
        // pair is the operand of GET_TYPE and LUA_TNUMBER.
        return std::make_pair((typeOf ? typeOf : type)->ops[0], tag);
    }

    void cmpSplitTvalue()
    {
        // Unless both tags are known to be strings, the tag half of the comparison still matters
        // and cannot be dropped in favour of a test on the type name.
        if (knownTag(op(0)) != LUA_TSTRING || knownTag(op(1)) != LUA_TSTRING)
            return;
        if (std::optional<std::pair<IrOp, uint8_t>> known = typeNameTag(op(2), op(3)))
        {
            becomes(IrCmd::CMP_TAG, {known->first, build.constTag(known->second), op(4)});
            // The new comparison may already have a known answer, so it is folded at once.
            foldConstants(build, function, block, index);
        }
    }

    void jumpEqPointer()
    {
        if (std::optional<std::pair<IrOp, uint8_t>> known = typeNameTag(op(0), op(1)))
        {
            becomes(IrCmd::JUMP_EQ_TAG, {known->first, build.constTag(known->second), op(2), op(3)});
            foldConstants(build, function, block, index);
        }
    }

    // A check has three outcomes here: a matching tag makes it redundant, a different known tag
    // turns it into a jump to its exit, and an unknown tag keeps it and records the expected tag
    // for the code after it.
    void checkTag()
    {
        uint8_t expected = function.constOp(op(1)).valueTag;
        uint8_t tag = state.tryGetTag(op(0));
        if (tag == kUnknownTag)
        {
            // The tag may be unknown while the value is known: a constant double can only be a
            // number and a constant Int64 only an integer.
            IrOp value = state.tryGetValue(op(0));
            if (value.kind == IrOpKind::Constant && function.constOp(value).kind == IrConstKind::Double)
                tag = LUA_TNUMBER;
            else if (value.kind == IrOpKind::Constant && function.constOp(value).kind == IrConstKind::Int64)
                tag = LUA_TINTEGER;
        }

        if (tag == expected)
            return redundant(2);
        if (tag != kUnknownTag)
            return jumpTo(op(2));

        // Past the check, the value it tested has the tag, and so has the whole value loaded
        // with it.
        if (const IrInst* load = definedBy(op(0), IrCmd::LOAD_TAG); load && load->ops[0].kind == IrOpKind::VmReg)
        {
            if (std::optional<uint32_t> tvalue = state.getPreviousVersionedLoadIndex(IrCmd::LOAD_TVALUE, load->ops[0]))
                state.tvalueTags[*tvalue] = expected;
        }
        state.updateTag(op(0), expected);
    }

    // Serves both the read-only and the metatable checks, each with its own set keyed by the
    // instruction that produced the table pointer. newTable fills the same sets, so the first
    // check on a table created here is already redundant.
    void checkTableFact(DenseHashSet<uint32_t>& known)
    {
        if (op(0).kind != IrOpKind::Inst)
            return;
        if (known.contains(op(0).index))
            return redundant(1);
        known.insert(op(0).index);
    }

    void checkSafeEnv()
    {
        if (state.inSafeEnv)
            return redundant(0);
        state.inSafeEnv = true;
    }

    // Tries the strongest evidence first: a constant position against a known array size decides
    // the check outright. Otherwise an earlier check on the same table may cover this one.
    void checkArraySize()
    {
        if (std::optional<int> position = intConstant(op(1)))
        {
            if (*position < 0)
                return jumpTo(op(2));
            if (op(0).kind == IrOpKind::Inst)
            {
                // For a known size of 4, position 3 passes and the check goes, while position 4
                // always fails and becomes a jump. A negative entry is not taken as a size.
                if (const int* size = state.tableArraySizes.find(op(0).index); size && *size >= 0)
                    return *position >= *size ? jumpTo(op(2)) : redundant(2);
            }
        }

        for (uint32_t earlier : state.arraySizeCheckCache)
        {
            const IrInst& check = function.instructions[earlier];
            if (check.ops[0] != op(0))
                continue;
            if (check.ops[1] == op(1))
                return redundant(2);

            std::optional<int> checked = literalInt(check.ops[1]), current = literalInt(op(1));
            // An earlier check that position 5 is inside the array proves position 3 is too.
            // Negative positions cannot get here as constants, since they have already become
            // jumps above.
            if (checked && current && *current < *checked)
                return redundant(2);
        }

        if (cacheHasRoom(state.arraySizeCheckCache.size()))
            state.arraySizeCheckCache.push_back(index);
    }

    std::optional<int> literalInt(IrOp value) const
    {
        if (value.kind != IrOpKind::Constant || function.constOp(value).kind != IrConstKind::Int)
            return std::nullopt;
        return function.constOp(value).valueInt;
    }

    // An entry records that the slot holds the key, and separately, in hasValue, that its value is
    // not nil. When only the first still holds, the full check shrinks to CHECK_NODE_VALUE with
    // the same exit.
    void checkSlotMatch()
    {
        for (NodeSlotState& earlier : state.slotMatchCache)
        {
            const IrInst& check = function.instructions[earlier.index];
            if (check.ops[0] != op(0) || check.ops[1] != op(1))
                continue;

            // The key is known to be there; only whether its value is nil may have changed.
            if (earlier.hasValue)
                kill(function, inst);
            else
                becomes(IrCmd::CHECK_NODE_VALUE, {op(0), op(2)});
            // Past either form the value is again known not to be nil, so the next identical check
            // can go entirely.
            earlier.hasValue = true;
            return;
        }

        if (cacheHasRoom(state.slotMatchCache.size()))
            state.slotMatchCache.push_back({index, true});
    }

    void checkUserdataTag()
    {
        for (uint32_t earlier : state.userdataTagChecks)
        {
            const IrInst& known = function.instructions[earlier];
            // Creating a userdata with a tag proves as much as checking it, so newUserdata shares
            // this list with the checks. The two kinds of entry match differently: a creation by
            // its own result, a check by its operand.
            bool created = known.cmd == IrCmd::NEW_USERDATA && op(0) == IrOp(IrOpKind::Inst, earlier) && known.ops[1] == op(1);
            bool checked = known.cmd == IrCmd::CHECK_USERDATA_TAG && known.ops[0] == op(0) && known.ops[1] == op(1);
            if (created || checked)
                return redundant(2);
        }

        if (state.userdataTagChecks.size() < size_t(FInt::VornCodeGenReuseUdataTagLimit.value))
            state.userdataTagChecks.push_back(index);
    }

    void checkBufferLen()
    {
        if (std::optional<int> position = intConstant(op(1)))
        {
            // The sum is done in unsigned arithmetic, so a range running past the largest int
            // reaches the limit test instead of overflowing as signed.
            uint32_t end = uint32_t(*position) - uint32_t(function.constOp(op(2)).valueInt) + uint32_t(function.constOp(op(3)).valueInt);
            if (*position < 0 || end >= 0x7fffffff)
                return jumpTo(op(5));
        }

        for (uint32_t earlier : state.bufferLenCheckCache)
        {
            IrInst& check = function.instructions[earlier];
            // A cached check may have been killed or rewritten since it was stored, in which case
            // its operands no longer describe a bounds check.
            if (check.cmd != IrCmd::CHECK_BUFFER_LEN)
                continue;
            if (check.ops[0] == op(0) && check.ops[1] == op(1) && check.ops[2] == op(2) && check.ops[3] == op(3))
                return redundant(5);

            std::optional<int> a = literalInt(op(1)), b = literalInt(check.ops[1]);
            // With two literal positions in the same buffer the distance is plain subtraction;
            // otherwise the index expressions have to be compared. A failed merge moves on to the
            // next cached check.
            bool merged = check.ops[0] == op(0) && a && b ? tryMergeAndKillBufferLengthCheck(build, function, inst, check, *a - *b)
                                                          : tryMergeBufferRangeCheck(build, function, block, inst, check);
            if (merged)
                return;
        }

        if (cacheHasRoom(state.bufferLenCheckCache.size()))
            state.bufferLenCheckCache.push_back(index);
    }

    void newTable()
    {
        state.notReadonlyTables.insert(index);
        state.noMetatableTables.insert(index);
        // A size that is not constant leaves no entry, and checkArraySize then has only earlier
        // checks to go by.
        if (op(0).kind == IrOpKind::Constant)
            state.tableArraySizes[index] = int(function.constOp(op(0)).valueUint);
    }

    void newUserdata()
    {
        if (state.userdataTagChecks.size() < size_t(FInt::VornCodeGenReuseUdataTagLimit.value))
            state.userdataTagChecks.push_back(index);
    }

    // One check is enough until checkedGc is cleared again. The one that stays also drops the heap
    // table facts, so it must not be treated as free of side effects.
    void checkGc()
    {
        if (state.checkedGc)
            return kill(function, inst);
        state.checkedGc = true;
        state.invalidateHeapTableData();
    }

    // A value that is not an object needs no barrier; one of known tag needs no tag test.
    void barrier()
    {
        if (op(1).kind != IrOpKind::VmReg)
            return;
        uint8_t tag = state.tryGetTag(op(1));
        if (tag == kUnknownTag)
            return;
        // A collectable value still needs its barrier, but with the tag filled in as a constant;
        // numbers, booleans and nil need none.
        if (isGCO(tag))
            replace(function, inst.ops[2], build.constTag(tag));
        else
            kill(function, inst);
    }

    VornBuiltinFunction builtinId() const
    {
        return VornBuiltinFunction(function.constOp(op(0)).valueUint);
    }

    void fastcall()
    {
        VornBuiltinFunction builtin = builtinId();
        // -1 stands for a result count that is not a known constant.
        int results = intConstant(op(3)).value_or(-1);
        handleBuiltinEffects(state, builtin, op(1).index, results);

        if (builtin == VBF_MATH_MODF || builtin == VBF_MATH_FREXP)
        {
            // Both builtins return two numbers. The tags are recorded after the builtin's effects
            // are applied, so those cannot wipe them, and the second only if at least two results
            // are asked for; with -1 it is left alone.
            state.updateTag(op(1), LUA_TNUMBER);
            if (results >= 2)
                state.updateTag(IrOp(IrOpKind::VmReg, op(1).index + 1), LUA_TNUMBER);
        }
    }

    void invokeFastcall()
    {
        handleBuiltinEffects(state, builtinId(), op(1).index, -1);
    }

    void forget(IrOp reg)
    {
        if (reg.kind == IrOpKind::VmReg)
            state.forgetRegister(uint8_t(reg.index));
    }

    // The count of -1 leaves the range open-ended, for instructions that may write any number of
    // registers from there on.
    void forgetFrom(IrOp reg, int offset)
    {
        if (reg.kind == IrOpKind::VmReg)
            state.invalidateRegisterRange(int(reg.index) + offset, -1);
    }

    void forgetRange(IrOp first, IrOp count)
    {
        if (first.kind == IrOpKind::VmReg)
            state.invalidateRegisterRange(int(first.index), intConstant(count).value_or(-1));
    }

    // A table built here and stored to the register has its array sized already.
    void setlist()
    {
        // The size has to be looked up before the invalidations below, which may discard it. It
        // replaces op(5) only when the instruction has that operand.
        if (std::optional<uint32_t> table = state.getPreviousVersionedLoadIndex(IrCmd::LOAD_POINTER, op(1)))
        {
            if (const int* size = state.tableArraySizes.find(*table); size && *size >= 0 && inst.ops.size() > 5)
                replace(function, inst.ops[5], build.constUint(unsigned(*size)));
        }
        state.invalidateValuePropagation();
        state.invalidateHeapTableData();
        state.invalidateBufferCaches();
    }

    // Returns true for each command that has a rule here, even if the rule changed nothing, and
    // false for the rest. A command that can run other code or write registers must have its
    // effects listed, or stale facts would survive it.
    bool run()
    {
        switch (inst.cmd)
        {
        case IrCmd::JUMP_IF_TRUTHY:
            jumpIfTruthy(true);
            return true;
        case IrCmd::JUMP_IF_FALSY:
            jumpIfTruthy(false);
            return true;
        case IrCmd::JUMP_EQ_TAG:
            jumpEqTag();
            return true;
        case IrCmd::JUMP_CMP_INT:
            jumpCmpInt();
            return true;
        case IrCmd::JUMP_CMP_NUM:
            jumpCmpNum(false);
            return true;
        case IrCmd::JUMP_CMP_FLOAT:
            jumpCmpNum(true);
            return true;
        case IrCmd::JUMP_FORN_LOOP_COND:
            jumpFornLoopCond();
            return true;
        case IrCmd::CMP_SPLIT_TVALUE:
            cmpSplitTvalue();
            return true;
        case IrCmd::JUMP_EQ_POINTER:
            jumpEqPointer();
            return true;
        case IrCmd::CHECK_TAG:
            checkTag();
            return true;
        case IrCmd::CHECK_READONLY:
            checkTableFact(state.notReadonlyTables);
            return true;
        case IrCmd::CHECK_NO_METATABLE:
            checkTableFact(state.noMetatableTables);
            return true;
        case IrCmd::CHECK_SAFE_ENV:
            checkSafeEnv();
            return true;
        case IrCmd::CHECK_ARRAY_SIZE:
            checkArraySize();
            return true;
        case IrCmd::CHECK_SLOT_MATCH:
            checkSlotMatch();
            return true;
        case IrCmd::CHECK_USERDATA_TAG:
            checkUserdataTag();
            return true;
        case IrCmd::CHECK_BUFFER_LEN:
            checkBufferLen();
            return true;
        case IrCmd::NEW_TABLE:
            newTable();
            return true;
        case IrCmd::TABLE_SETNUM:
            // Storing by number may resize the array, so sizes recorded earlier no longer hold.
            state.invalidateTableArraySize();
            return true;
        case IrCmd::NEW_USERDATA:
            newUserdata();
            return true;
        case IrCmd::CHECK_GC:
            checkGc();
            return true;
        case IrCmd::BARRIER_OBJ:
        case IrCmd::BARRIER_TABLE_FORWARD:
            barrier();
            return true;
        case IrCmd::FASTCALL:
            fastcall();
            return true;
        case IrCmd::INVOKE_FASTCALL:
            invokeFastcall();
            return true;
        case IrCmd::CMP_ANY:
        case IrCmd::SET_TABLE:
        case IrCmd::FALLBACK_SETGLOBAL:
        case IrCmd::FALLBACK_SETTABLEKS:
            state.invalidateUserCall();
            return true;
        case IrCmd::DO_ARITH:
        case IrCmd::GET_TABLE:
            forget(op(0));
            state.invalidateUserCall();
            return true;
        case IrCmd::DO_LEN:
            forget(op(0));
            state.invalidateUserCall();
            // The tag is saved last, because forgetting the register or the user call would erase
            // it.
            state.saveTag(op(0), LUA_TNUMBER);
            return true;
        case IrCmd::GET_CACHED_IMPORT:
            forget(op(0));
            // In a safe environment the import resolves without running any code.
            if (state.inSafeEnv)
                state.invalidateValuePropagation();
            else
                state.invalidateUserCall();
            return true;
        case IrCmd::CONCAT:
            forgetRange(op(0), op(1));
            state.invalidateUserCall();
            return true;
        case IrCmd::CALL:
            forgetFrom(op(0), 0);
            state.invalidateUserCall();
            return true;
        case IrCmd::FORGLOOP:
            // The first two registers of the loop keep their known contents; everything from the
            // third on may be rewritten by an iteration.
            forgetFrom(op(0), 2);
            state.invalidateValuePropagation();
            state.invalidateHeapTableData();
            state.invalidateBufferCaches();
            return true;
        case IrCmd::FORGLOOP_FALLBACK:
            forgetFrom(op(0), 2);
            state.invalidateUserCall();
            return true;
        case IrCmd::SETLIST:
            setlist();
            return true;
        case IrCmd::FALLBACK_GETGLOBAL:
        case IrCmd::FALLBACK_GETTABLEKS:
            forget(op(1));
            state.invalidateUserCall();
            return true;
        case IrCmd::FALLBACK_NAMECALL:
            forgetRange(op(1), build.constInt(2));
            state.invalidateUserCall();
            return true;
        case IrCmd::FALLBACK_GETVARARGS:
            // Copying varargs runs no other code, so only the target registers are forgotten; a
            // count that is not constant forgets all from the first on.
            forgetRange(op(1), op(2));
            return true;
        case IrCmd::FALLBACK_DUPCLOSURE:
            forget(op(1));
            state.invalidateHeapTableData();
            return true;
        case IrCmd::FALLBACK_FORGPREP:
            forgetRange(op(1), build.constInt(3));
            state.invalidateUserCall();
            return true;
        default:
            return false;
        }
    }
};

// Each step goes through an addition of, or a multiplication by, a small integral constant.
std::optional<int> smallIntegral(const IrFunction& function, IrOp value)
{
    if (value.kind != IrOpKind::Constant)
        return std::nullopt;

    const IrConst& constant = function.constOp(value);
    if (constant.kind == IrConstKind::Int && withinOffsetRange(constant.valueInt))
        return constant.valueInt;
    // NaN and the infinities fail the magnitude test, so the cast to int only meets whole numbers
    // from -4095 to 4095.
    if (constant.kind == IrConstKind::Double && fabs(constant.valueDouble) <= kMaxImmOffset && trunc(constant.valueDouble) == constant.valueDouble)
        return int(constant.valueDouble);
    return std::nullopt;
}

} // namespace

// Returns kUnknownTag for a name that does not fix a single tag. "userdata" is left out of the
// table because full and light userdata share that name.
uint8_t tryGetTagForTypename(std::string_view name, bool fromTypeof)
{
    struct TypeName
    {
        std::string_view name;
        uint8_t tag;
    };
    static const TypeName kTypeNames[] = {
        {"nil", LUA_TNIL},
        {"boolean", LUA_TBOOLEAN},
        {"number", LUA_TNUMBER},
        {"integer", LUA_TINTEGER},
        {"vector", LUA_TVECTOR},
        {"string", LUA_TSTRING},
        {"table", LUA_TTABLE},
        {"function", LUA_TFUNCTION},
        {"thread", LUA_TTHREAD},
        {"buffer", LUA_TBUFFER},
    };

    // typeof names a host's vector type by its own name, so "vector" from it may be userdata.
    if (fromTypeof && name == "vector")
        return kUnknownTag;
    for (const TypeName& entry : kTypeNames)
    {
        if (entry.name == name)
            return entry.tag;
    }
    return kUnknownTag;
}

// Rewrites a value as base * multiplier + offset by walking back through its definitions. Both (x
// + 2) * 4 and x * 4 + 8 come out as base x, multiplier 4, offset 8, so two indices with equal
// base and multiplier differ by their offsets alone.
OffsetBase getOffsetBase(const IrFunction& function, IrOp op)
{
    OffsetBase result{op, 1, 0};
    // Range is tested before each step, not after, so the result can end up outside it. No product
    // overflows: both factors are at most 4095 in size, giving at most 16769025.
    while (withinOffsetRange(result.offset) && withinOffsetRange(result.multiplier) && result.base.kind == IrOpKind::Inst)
    {
        const IrInst& inst = function.instructions[result.base.index];
        IrOp a = inst.ops.size() > 0 ? inst.ops[0] : IrOp(), b = inst.ops.size() > 1 ? inst.ops[1] : IrOp();
        std::optional<int> ka = smallIntegral(function, a), kb = smallIntegral(function, b);
        bool ints = inst.cmd == IrCmd::ADD_INT || inst.cmd == IrCmd::SUB_INT;
        auto intKind = [&](IrOp k) { return function.constOp(k).kind == (ints ? IrConstKind::Int : IrConstKind::Double); };

        if ((inst.cmd == IrCmd::ADD_INT || inst.cmd == IrCmd::ADD_NUM) && ka && intKind(a))
        {
            // An addition met beneath a multiplication is scaled by the multiplier gathered so
            // far: in (x + 2) * 4 the 2 adds 8.
            result.offset += result.multiplier * *ka;
            result.base = b;
        }
        else if ((inst.cmd == IrCmd::ADD_INT || inst.cmd == IrCmd::ADD_NUM) && kb && intKind(b))
        {
            result.offset += result.multiplier * *kb;
            result.base = a;
        }
        else if ((inst.cmd == IrCmd::SUB_INT || inst.cmd == IrCmd::SUB_NUM) && kb && intKind(b))
        {
            result.offset -= result.multiplier * *kb;
            result.base = a;
        }
        else if (inst.cmd == IrCmd::MUL_NUM && ka && intKind(a))
        {
            result.multiplier *= *ka;
            result.base = b;
        }
        else if (inst.cmd == IrCmd::MUL_NUM && kb && intKind(b))
        {
            result.multiplier *= *kb;
            result.base = a;
        }
        else if (inst.cmd == IrCmd::TRUNCATE_UINT)
        {
            result.base = a;
        }
        else
        {
            break;
        }
    }
    return result;
}

// Widens the earlier check to cover both ranges and removes the later one; delta is the later
// index minus the earlier. With both checking 0 to 4 and delta 4, the later range is 4 to 8 seen
// from the earlier index, so the earlier check becomes 0 to 8. A later access that would fail now
// leaves through the earlier check's exit.
bool tryMergeAndKillBufferLengthCheck(IrBuilder& build, IrFunction& function, IrInst& check, IrInst& earlier, int delta)
{
    int earlierLow = function.constOp(earlier.ops[2]).valueInt, earlierHigh = function.constOp(earlier.ops[3]).valueInt;
    long long low = (long long)delta + function.constOp(check.ops[2]).valueInt;
    long long high = (long long)delta + function.constOp(check.ops[3]).valueInt;
    long long mergedLow = std::min<long long>(earlierLow, low), mergedHigh = std::max<long long>(earlierHigh, high);
    // Nothing has been changed yet when this refuses. Ranges 0 to 4 and 4092 to 4096 span 4096,
    // one more than allowed, so both checks stay.
    if (!withinOffsetRange(mergedLow) || mergedHigh - mergedLow > kMaxImmOffset)
        return false;

    if (low < earlierLow)
        replace(function, earlier.ops[2], build.constInt(int(mergedLow)));
    if (earlierHigh < high)
        replace(function, earlier.ops[3], build.constInt(int(mergedHigh)));
    kill(function, check);
    return true;
}

// Handles indices that are not literals. Merging needs the same buffer and index expressions with
// the same base and multiplier; the conversion from number to int and plain int arithmetic are
// treated separately.
bool tryMergeBufferRangeCheck(IrBuilder& build, IrFunction& function, IrBlock& block, IrInst& check, IrInst& earlier)
{
    IrOp index = check.ops[1], earlierIndex = earlier.ops[1];
    if (check.ops[0] != earlier.ops[0] || index.kind != IrOpKind::Inst || earlierIndex.kind != IrOpKind::Inst)
        return false;

    IrInst& converted = function.instOp(index);
    const IrInst& earlierConverted = function.instOp(earlierIndex);
    if (converted.cmd == IrCmd::NUM_TO_INT && earlierConverted.cmd == IrCmd::NUM_TO_INT)
    {
        IrOp a = converted.ops[0], b = earlierConverted.ops[0];
        OffsetBase x = getOffsetBase(function, a), y = getOffsetBase(function, b);
        if (x.base.kind == IrOpKind::Constant || x.base != y.base || x.multiplier != y.multiplier)
            return false;

        // For a later index from i + 8 and an earlier one from i + 4, diff is 4, and the later
        // conversion becomes the earlier result plus 4.
        int diff = x.offset - y.offset;
        if (diff != 0)
        {
            // The earlier index must be computed before the later one to stand in for it.
            if (earlierIndex.index > index.index)
                return false;
            // The later index is the earlier one moved by diff: the earlier check makes its number
            // an integer, so the sum is exact.
            replace(function, block, index.index, IrInst{IrCmd::ADD_INT, {earlierIndex, build.constInt(diff)}});
        }
        // An earlier check without a source number receives the one its index was converted from,
        // since the rewrite above depends on that number being an integer. This comes before the
        // merge, so it holds even if the merge is refused.
        if (earlier.ops[4].kind == IrOpKind::Undef)
            replace(function, earlier.ops[4], b);
        return tryMergeAndKillBufferLengthCheck(build, function, check, earlier, diff);
    }

    if (getCmdValueKind(converted.cmd) == IrValueKind::Int && getCmdValueKind(earlierConverted.cmd) == IrValueKind::Int)
    {
        OffsetBase x = getOffsetBase(function, index), y = getOffsetBase(function, earlierIndex);
        if (x.base != y.base || x.multiplier != y.multiplier)
            return false;
        return tryMergeAndKillBufferLengthCheck(build, function, check, earlier, x.offset - y.offset);
    }
    return false;
}

// Entry point for one instruction. inst must be the instruction at index within block, because
// rewrites go by index while operands are read through inst.
bool constPropGuardInst(ConstPropState& state, IrBuilder& build, IrFunction& function, IrBlock& block, IrInst& inst, uint32_t index)
{
    GuardRules rules{{state, build, function, block, inst, index}};
    return rules.run();
}

} // namespace CodeGen
} // namespace Vorn
