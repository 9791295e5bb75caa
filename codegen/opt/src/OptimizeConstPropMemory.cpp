// Loads and stores: register loads are answered by known facts, by earlier loads of the same
// register version or by the value a store just wrote; stores that change nothing are removed;
// table slots, upvalues and buffers remember what was last read or written through them.
#include "OptimizeConstPropRules.h"

#include "Vorn/IrUtils.h"

#include "lobject.h"

#include <string.h>

#include <algorithm>
#include <optional>

// Handles the memory instructions of a block one at a time, with ConstPropState carrying facts
// from each instruction to the next. constPropMemoryInst binds the instruction to a MemoryRules
// object, whose run() picks the handler by command. A load first asks the state for an answer and
// is recorded there if none is found. A store that is not redundant drops the facts it may have
// changed before it records what it wrote, and that order matters. Register facts are keyed by
// register version, table facts by slot address and element key, and buffer facts by object,
// offset and tag.
VORN_FASTINT(VornCodeGenReuseSlotLimit)
VORN_FASTINT(VornCodeGenLiveSlotReuseLimit)

namespace Vorn
{
namespace CodeGen
{

namespace
{

// Computed operands, absent operands and constants of other kinds all give an empty result.
// Callers can therefore write comparisons such as offsetValue == 0, which are false when there is
// no literal.
std::optional<int> literalInt(const IrFunction& function, IrOp op)
{
    if (op.kind != IrOpKind::Constant || function.constOp(op).kind != IrConstKind::Int)
        return std::nullopt;
    return function.constOp(op).valueInt;
}

// Facts about register contents are filed under the command that would load them. Mapping the
// store to its load lets a stored value and a later load meet at the same key.
IrCmd storedLoadCmd(IrCmd store)
{
    switch (store)
    {
    case IrCmd::STORE_POINTER:
        return IrCmd::LOAD_POINTER;
    case IrCmd::STORE_DOUBLE:
        return IrCmd::LOAD_DOUBLE;
    case IrCmd::STORE_INT:
        return IrCmd::LOAD_INT;
    default:
        VORN_ASSERT(store == IrCmd::STORE_INT64);
        return IrCmd::LOAD_INT64;
    }
}

// The constant kind a register value load is answered by.
std::optional<IrConstKind> loadedConstKind(IrCmd load)
{
    switch (load)
    {
    case IrCmd::LOAD_DOUBLE:
        return IrConstKind::Double;
    case IrCmd::LOAD_INT:
        return IrConstKind::Int;
    case IrCmd::LOAD_INT64:
        return IrConstKind::Int64;
    // LOAD_POINTER ends up here: valueLoad then skips the constant lookup and goes on to earlier
    // loads.
    default:
        return std::nullopt;
    }
}

// The signed and unsigned reads of one width share a group with their write, and the signed read
// names the group. Integer and float accesses of equal width stay in separate groups, so a
// BUFFER_WRITEI32 does not answer a BUFFER_READF32.
struct BufferAccess
{
    IrCmd read; // the read a write answers
    uint8_t size;
};

BufferAccess bufferAccessOf(IrCmd cmd)
{
    switch (cmd)
    {
    case IrCmd::BUFFER_READI8:
    case IrCmd::BUFFER_READU8:
    case IrCmd::BUFFER_WRITEI8:
        return {IrCmd::BUFFER_READI8, 1};
    case IrCmd::BUFFER_READI16:
    case IrCmd::BUFFER_READU16:
    case IrCmd::BUFFER_WRITEI16:
        return {IrCmd::BUFFER_READI16, 2};
    case IrCmd::BUFFER_READI32:
    case IrCmd::BUFFER_WRITEI32:
        return {IrCmd::BUFFER_READI32, 4};
    case IrCmd::BUFFER_READF32:
    case IrCmd::BUFFER_WRITEF32:
        return {IrCmd::BUFFER_READF32, 4};
    case IrCmd::BUFFER_READF64:
    case IrCmd::BUFFER_WRITEF64:
        return {IrCmd::BUFFER_READF64, 8};
    default:
        VORN_ASSERT(cmd == IrCmd::BUFFER_READI64 || cmd == IrCmd::BUFFER_WRITEI64);
        return {IrCmd::BUFFER_READI64, 8};
    }
}

// Lives for a single instruction; whatever must outlast it goes into the state. Handlers rewrite
// inst in place, so op(n) reads the new operands once a replace has run.
struct MemoryRules : InstRules
{
    IrOp self() const
    {
        return IrOp(IrOpKind::Inst, index);
    }

    // Callers get here before they forget anything about the register: the store would leave it as
    // it was, so all facts about it stay valid.
    void killStore()
    {
        kill(function, inst);
    }

    // True when the value being stored is the very instruction that last loaded the current
    // version of the register, as in %5 = LOAD_INT R2 followed by STORE_INT R2, %5. An equal value
    // from another instruction does not count.
    bool isPreviousLoad(IrCmd loadCmd, IrOp reg, IrOp value)
    {
        std::optional<uint32_t> previous = state.getPreviousVersionedLoadIndex(loadCmd, reg);
        return value.kind == IrOpKind::Inst && previous && *previous == value.index;
    }

    // A value or tag load not answered by the register's facts.
    void recordRegisterLoad()
    {
        state.tryRedirectVmRegLoadToTValueOrigin(inst);
        state.substituteOrRecordVmRegLoad(inst);
    }

    void valueLoad()
    {
        if (std::optional<IrConstKind> kind = loadedConstKind(inst.cmd))
        {
            IrOp known = state.tryGetValue(op(0));
            // The kind has to agree with the load. A register known to hold a Double constant does
            // not answer a LOAD_INT, which falls through to the lookups below.
            if (known.kind == IrOpKind::Constant && function.constOp(known).kind == *kind)
                return substituteBy(known);
        }

        // Loads through an address stop here, because the records below are keyed by register
        // version.
        if (op(0).kind != IrOpKind::VmReg)
            return;
        if (state.substituteOrRecordValueLoadWithTValueData(build, inst))
            return;
        recordRegisterLoad();
    }

    void loadTag()
    {
        // This lookup comes before the register check, so a tag the state knows answers the load
        // whatever kind of operand it reads from.
        if (uint8_t tag = state.tryGetTag(op(0)); tag != kUnknownTag)
            return substituteBy(build.constTag(tag));

        if (op(0).kind != IrOpKind::VmReg)
            return;
        if (state.substituteTagLoadWithTValueData(build, inst))
            return;
        recordRegisterLoad();
    }

    // The component a STORE_VECTOR of the register wrote at byte offset c, when it is a float
    // value as the load would give it.
    std::optional<IrOp> storedVectorComponent(IrOp reg, int c)
    {
        // storeVector files its own index under this key, without a component offset, so one entry
        // serves all three components. The same key can also lead to something other than a
        // STORE_VECTOR, hence the command check below.
        const uint32_t* store = state.valueMap.find(IrInst{IrCmd::LOAD_FLOAT, {state.versionedVmReg(reg)}});
        if (!store || !state.isUsableEntry(*store) || c % 4 != 0 || c < 0 || c > 8)
            return std::nullopt;

        const IrInst& vector = function.instructions[*store];
        if (vector.cmd != IrCmd::STORE_VECTOR)
            return std::nullopt;
        // Operand 0 is the register and the components follow it, so byte offset 8 selects operand
        // 1 + 8 / 4 = 3.
        IrOp component = vector.ops[1 + c / 4];

        // The register holds 32-bit floats, so the constant is rounded just as the store would
        // round it. A stored 0.1 comes back as about 0.100000001, and passing on the unrounded
        // double would change results.
        if (component.kind == IrOpKind::Constant && function.constOp(component).kind == IrConstKind::Double)
            return build.constDouble(float(function.constOp(component).valueDouble));
        if (component.kind != IrOpKind::Inst)
            return std::nullopt;

        IrCmd cmd = function.instOp(component).cmd;
        // These commands already yield a float. A component computed as a double would lose
        // precision on its way through the register, so it cannot stand in for the load.
        bool isFloat = cmd == IrCmd::LOAD_FLOAT || cmd == IrCmd::UINT_TO_FLOAT || cmd == IrCmd::NUM_TO_FLOAT || cmd == IrCmd::BUFFER_READF32;
        return isFloat ? std::optional<IrOp>(component) : std::nullopt;
    }

    std::optional<IrOp> vectorConstantComponent(IrOp constant, int c)
    {
        // Offsets other than 0, 4 and 8 name no component. The constant index is checked against
        // sizek before k is read, and without a proto there is no constant table to look in.
        if (!function.proto || constant.index >= uint32_t(function.proto->sizek) || c % 4 != 0 || c < 0 || c > 8)
            return std::nullopt;

        const lua_TValue& k = function.proto->k[constant.index];
        if (k.tt != LUA_TVECTOR)
            return std::nullopt;

        float component;
        // The first two components sit in value.v and the third in extra, whose bits are copied
        // out as a float. Offset 4 reads v[1], while offset 8 must not index v.
        if (c == 8)
            memcpy(&component, &k.extra, sizeof(component));
        else
            component = k.value.v[c / 4];
        return build.constDouble(component);
    }

    // Tries the components of a stored vector first, then a whole-value load of the same register
    // version, and otherwise records the load like any other. With a whole value at hand, the
    // memory read becomes an extraction from it.
    void loadFloat()
    {
        std::optional<int> offset = literalInt(function, op(1));
        if (op(0).kind != IrOpKind::VmReg || !offset)
            return;

        if (std::optional<IrOp> component = storedVectorComponent(op(0), *offset))
            return substituteBy(*component);

        std::optional<uint32_t> tvalue = state.getPreviousVersionedLoadIndex(IrCmd::LOAD_TVALUE, op(0));
        if (!tvalue)
        {
            state.substituteOrRecordVmRegLoad(inst);
            return;
        }

        IrOp whole = IrOp(IrOpKind::Inst, *tvalue);
        // TAG_VECTOR wraps the vector it is given. Looking through it exposes the LOAD_TVALUE that
        // the next step needs in order to trace where the value came from.
        if (const IrInst* tagged = definedBy(whole, IrCmd::TAG_VECTOR); tagged && tagged->ops[0].kind == IrOpKind::Inst)
            whole = tagged->ops[0];

        if (const IrInst* load = definedBy(whole, IrCmd::LOAD_TVALUE))
        {
            // The loaded value may itself be a copy. If it came from a vector constant (1, 2, 3),
            // offset 4 folds to 2. If it came from another register, that register's stored
            // components are used, but only while the state still links the load to it.
            IrOp source = load->ops[0];
            if (source.kind == IrOpKind::VmConst)
            {
                if (std::optional<IrOp> component = vectorConstantComponent(source, *offset))
                    return substituteBy(*component);
            }
            else if (const RegisterLink* link = state.tryGetRegLink(whole); source.kind == IrOpKind::VmReg && link)
            {
                if (std::optional<IrOp> component = storedVectorComponent(source, *offset))
                    return substituteBy(*component);
            }
        }

        replace(function, block, index, IrInst{IrCmd::EXTRACT_VEC, {whole, build.constInt(*offset / 4)}});
        // Recorded in its new form, so that a later extraction of the same component from the same
        // value can be replaced by this one.
        state.substituteOrRecord(function.instructions[index], index);
    }

    // An array slot is named by its address instruction and the key of the element it reaches.
    IrOp arraySlotKey(IrOp address, IrOp offset)
    {
        return getCombinedArrayLoadOffsetOp(build, function.instOp(address), offset);
    }

    // What the slot was last found or made to hold: a split store tells the tag and value, a
    // whole value can stand in for the load.
    void answerSlotLoad(uint32_t known)
    {
        const IrInst& source = function.instructions[known];
        if (source.cmd == IrCmd::STORE_SPLIT_TVALUE)
        {
            // The load itself stays, but its tag and payload are now on file under its index, so
            // later uses of the loaded value can work with the parts without reading them back.
            state.tvalueTags[index] = function.constOp(source.ops[1]).valueTag;
            state.tvalueValues[index] = source.ops[2];
        }
        else if (source.cmd == IrCmd::STORE_TVALUE && source.ops[1].kind == IrOpKind::Inst && function.instOp(source.ops[1]).useCount != 0)
        {
            substituteBy(source.ops[1]);
        }
        else if (source.cmd == IrCmd::LOAD_TVALUE && source.useCount != 0)
        {
            substituteBy(IrOp(IrOpKind::Inst, known));
        }
    }

    void loadTvalue()
    {
        IrOp source = op(0);
        if (source.kind == IrOpKind::VmReg)
        {
            if (state.substituteOrRecordVmRegLoad(inst))
                return;
            bool hasTag = inst.ops.size() >= 3 && inst.ops[2].kind != IrOpKind::None;
            // Writes the known tag into the load as its third operand, with a zero offset filling
            // the second. A load that already carries a tag keeps it.
            if (uint8_t tag = state.tryGetTag(source); !hasTag && tag != kUnknownTag)
                replace(function, block, index, IrInst{IrCmd::LOAD_TVALUE, {source, build.constInt(0), build.constTag(tag)}});
            return;
        }

        if (definedBy(source, IrCmd::GET_ARR_ADDR))
        {
            IrOp key = arraySlotKey(source, op(1));
            for (const ArrayValueEntry& entry : state.arraySlotValues)
            {
                // Both the address instruction and the key must match. Equal addresses have
                // usually been merged by getArrAddr already, which is what lets two loads of one
                // element meet here.
                if (entry.pointer == source.index && entry.offset == key)
                    return answerSlotLoad(entry.value);
            }
            state.arraySlotValues.push_back({source.index, key, index});
        }
        else if (definedBy(source, IrCmd::GET_SLOT_NODE_ADDR))
        {
            // kNoIndex marks a slot whose fact was dropped by a store to the same key. The load is
            // then recorded in its place and becomes the new answer.
            if (const uint32_t* known = state.slotValues.find(source.index); known && *known != kNoIndex)
                return answerSlotLoad(*known);
            state.slotValues[source.index] = index;
        }
    }

    void loadEnv()
    {
        // The first environment load answers the later ones for as long as envLoadInst stays set.
        if (state.envLoadInst != kNoIndex)
            return substituteBy(IrOp(IrOpKind::Inst, state.envLoadInst));
        state.envLoadInst = index;
    }

    // Caps the address caches, which are searched linearly. Once a cache is full, further
    // addresses are still computed but are not offered for reuse.
    bool cacheHasRoom(size_t size) const
    {
        return size < size_t(FInt::VornCodeGenReuseSlotLimit.value);
    }

    void getArrAddr()
    {
        for (uint32_t earlier : state.arrAddrCache)
        {
            const IrInst& cached = function.instructions[earlier];
            if (cached.ops[0] == op(0) && cached.ops[1] == op(1))
                return substituteBy(IrOp(IrOpKind::Inst, earlier));
        }

        if (cacheHasRoom(state.arrAddrCache.size()))
            state.arrAddrCache.push_back(index);
    }

    // Each reused slot address stays live until its last reuse; too many at once would not fit
    // in registers.
    void getSlotNodeAddr()
    {
        std::vector<NumberedInstruction>& cache = state.slotAddrCache;
        for (size_t l = 0; l < cache.size(); ++l)
        {
            const IrInst& cached = function.instructions[cache[l].index];
            if (cached.ops[0] != op(0) || cached.ops[2] != op(2))
                continue;

            int limit = FInt::VornCodeGenLiveSlotReuseLimit.value;
            // With no more entries than the limit, the overlap cannot exceed it, so the costlier
            // count is skipped. When the limit would be passed, the instruction stays and computes
            // its own address, without being cached.
            if (cache.size() > size_t(limit) && getMaxInternalOverlap(state.overlapScratch, cache, l) > uint32_t(limit))
                return;

            // Extends the live range of the reused address up to this point, so that later overlap
            // counts see it.
            cache[l].finishPos = state.instCounter;
            return substituteBy(IrOp(IrOpKind::Inst, cache[l].index));
        }

        if (cacheHasRoom(cache.size()))
            cache.push_back({index, state.instCounter, state.instCounter});
    }

    void storeTag()
    {
        IrOp reg = op(0), tag = op(1);
        if (reg.kind != IrOpKind::VmReg)
            return;

        // A tag computed at run time says nothing usable, so what was known about the old one has
        // to go.
        if (tag.kind != IrOpKind::Constant)
            return state.forgetTag(uint8_t(reg.index));

        uint8_t value = function.constOp(tag).valueTag;
        // Looked up before the tag is saved, because the last step files the load again under
        // whatever version the register has by then.
        std::optional<std::pair<uint32_t, IrCmd>> loaded = state.getPreviousVersionedLoadForTag(value, reg);

        if (state.tryGetTag(reg) == value)
        {
            killStore();
        }
        else
        {
            state.saveTag(reg, value);
            // Nil carries no payload, so a value remembered from before must not be taken for the
            // register's content.
            if (value == LUA_TNIL)
                state.forgetValue(uint8_t(reg.index));
        }

        // The value part is untouched by a tag store, so what was loaded from it still holds.
        if (loaded)
            state.valueMap[IrInst{loaded->second, {state.versionedVmReg(reg)}}] = loaded->first;
    }

    void storeValue()
    {
        IrOp reg = op(0);
        if (reg.kind != IrOpKind::VmReg)
            return;

        IrCmd loadCmd = storedLoadCmd(inst.cmd);
        // The register keeps the low 32 bits either way.
        if (const IrInst* truncate = definedBy(op(1), IrCmd::TRUNCATE_UINT); truncate && inst.cmd == IrCmd::STORE_INT)
            replace(function, inst.ops[1], truncate->ops[0]);

        // Read again after the possible replacement, so that the checks below compare the operand
        // the store now has.
        IrOp value = op(1);
        // Constants are kept as register facts, and storing the one already known is redundant.
        // Pointer stores skip this and take the general path even with a constant operand.
        if (value.kind == IrOpKind::Constant && inst.cmd != IrCmd::STORE_POINTER)
        {
            if (state.tryGetValue(reg) == value)
                killStore();
            else
                state.saveValue(reg, value);
            return;
        }

        // This check has to precede forgetValue, which discards the record it relies on. After the
        // forget, the stored value is filed as the answer to the next matching load.
        if (isPreviousLoad(loadCmd, reg, value))
            return killStore();

        state.forgetValue(uint8_t(reg.index));
        state.forwardVmRegStoreToLoad(inst, loadCmd);
    }

    void storeVector()
    {
        IrOp reg = op(0);
        if (reg.kind != IrOpKind::VmReg)
            return;

        state.forgetValue(uint8_t(reg.index));
        // The index of the store is kept rather than its components, which storedVectorComponent
        // reads from the operands on demand. A captured register is left out, since a closure may
        // write to it.
        if (!state.isCaptured(reg))
            state.valueMap[IrInst{IrCmd::LOAD_FLOAT, {state.versionedVmReg(reg)}}] = index;
    }

    // A value of this tag is stored as a tag and a payload when the payload is at hand.
    bool splittable(uint8_t tag, IrOp value) const
    {
        if (value.kind == IrOpKind::Inst)
            return tag == LUA_TINTEGER || tag == LUA_TNUMBER || tag == LUA_TBOOLEAN || isGCO(tag);
        if (value.kind != IrOpKind::Constant)
            return false;

        // A constant payload must have the kind that fits its tag, for instance a Double for
        // LUA_TNUMBER. With a mismatch the whole-value store is kept.
        IrConstKind kind = function.constOp(value).kind;
        return (tag == LUA_TINTEGER && kind == IrConstKind::Int64) || (tag == LUA_TNUMBER && kind == IrConstKind::Double) ||
            (tag == LUA_TBOOLEAN && kind == IrConstKind::Int);
    }

    // Drops a store that writes back what the register holds; otherwise it gathers what is known
    // of the stored value's tag and payload, gives those facts to a target register, and turns the
    // store into a split one if both parts are available.
    void storeTvalue()
    {
        IrOp target = op(0), stored = op(1);
        bool toRegister = target.kind == IrOpKind::VmReg;
        bool toAddress = target.kind == IrOpKind::Inst;

        if (toRegister && isPreviousLoad(IrCmd::LOAD_TVALUE, target, stored))
            return killStore();
        if (toRegister)
            state.forgetRegister(uint8_t(target.index));

        // The state is asked first; failing that, the operand itself may prove its tag.
        uint8_t tag = state.tryGetTag(stored);
        if (tag == kUnknownTag)
            tag = tryGetOperandTag(function, stored).value_or(kUnknownTag);
        IrOp value = state.tryGetValue(stored);

        if (toRegister && tag != kUnknownTag)
            state.saveTag(target, tag);
        if (toRegister && value.kind != IrOpKind::None)
            state.saveValue(target, value);

        // A copy of a register whose payload was loaded carries that load.
        std::optional<std::pair<uint32_t, IrCmd>> payload;
        if (tag != kUnknownTag && value.kind == IrOpKind::None && state.tryGetRegLink(stored))
        {
            if (const IrInst* load = definedBy(stored, IrCmd::LOAD_TVALUE); load && load->ops[0].kind == IrOpKind::VmReg)
                payload = state.getPreviousVersionedLoadForTag(tag, load->ops[0]);
            if (payload)
                value = IrOp(IrOpKind::Inst, payload->first);
        }

        IrOp offset = op(2);
        // Runs before the new store is recorded, or it would remove that record along with the
        // outdated ones.
        if (toAddress)
            invalidateTableStoreLocation(target, offset, tag);

        if (tag != kUnknownTag && splittable(tag, value))
        {
            // If R1 is known to be a number, %4 = LOAD_DOUBLE R1 and %7 = LOAD_TVALUE R1, then
            // STORE_TVALUE R2, %7 becomes STORE_SPLIT_TVALUE R2, number, %4. The record below then
            // lets a LOAD_DOUBLE of R2 reuse %4.
            IrInst split{IrCmd::STORE_SPLIT_TVALUE, {target, build.constTag(tag), value}};
            if (offset.kind != IrOpKind::None)
                split.ops.push_back(offset);
            replace(function, block, index, split);

            if (toRegister && payload)
                state.valueMap[IrInst{payload->second, {state.versionedVmReg(target)}}] = payload->first;
            // The replacement moved the offset from operand 2 to operand 3, where the split form
            // has its payload in position 2.
            if (toAddress)
                forwardTableStoreToLoad(target, op(3));
            return;
        }

        if (toRegister)
            state.forwardVmRegStoreToLoad(inst, IrCmd::LOAD_TVALUE);
        else if (toAddress)
            forwardTableStoreToLoad(target, offset);
    }

    // The tag operand must be a constant, as it is read without a check. For a register, a
    // constant payload is remembered along with the tag, while a computed one leaves just the tag.
    void storeSplitTvalue()
    {
        IrOp target = op(0), tag = op(1), value = op(2);
        if (target.kind == IrOpKind::VmReg)
        {
            state.forgetRegister(uint8_t(target.index));
            state.saveTag(target, function.constOp(tag).valueTag);
            if (value.kind == IrOpKind::Constant)
                state.saveValue(target, value);
        }
        else if (target.kind == IrOpKind::Inst)
        {
            invalidateTableStoreLocation(target, op(3), function.constOp(tag).valueTag);
            forwardTableStoreToLoad(target, op(3));
        }
    }

    static bool isKnownConstKey(const IrFunction& function, IrOp key)
    {
        return key.kind == IrOpKind::Constant && function.constOp(key).kind == IrConstKind::Int;
    }

    // A store through an address may reach every slot another address of the same key names.
    void invalidateTableStoreLocation(IrOp address, IrOp offset, uint8_t tag)
    {
        const IrInst& pointer = function.instOp(address);
        if (pointer.cmd == IrCmd::GET_ARR_ADDR)
        {
            IrOp key = arraySlotKey(address, offset);
            // With a computed index, the store could reach any element of any array, so no array
            // fact survives.
            if (!isKnownConstKey(function, key))
                return state.arraySlotValues.clear();

            // Addresses may point into the same array, so the address is ignored and the key
            // decides. A store to key 32 drops entries with key 32 and those with computed keys,
            // but keeps an entry with key 16.
            std::vector<ArrayValueEntry>& entries = state.arraySlotValues;
            entries.erase(std::remove_if(entries.begin(), entries.end(),
                              [&](const ArrayValueEntry& entry) { return entry.offset.kind != IrOpKind::Constant || entry.offset == key; }),
                entries.end());
        }
        else if (pointer.cmd == IrCmd::GET_SLOT_NODE_ADDR)
        {
            IrOp key = pointer.ops[2];
            // Slots are compared by key alone, since two tables may be the same one. Entries are
            // marked with kNoIndex instead of being erased, which leaves the map intact during the
            // walk.
            for (auto& [slot, value] : state.slotValues)
            {
                if (function.instructions[slot].ops[2] == key)
                    value = kNoIndex;
            }

            // The slot may now hold nil.
            if (tag != LUA_TNIL && tag != kUnknownTag)
                return;
            // Checks on slots with this key can no longer count on a non-nil value, so that part
            // of the fact is cleared while the entry itself stays. A store with a known non-nil
            // tag has already returned above.
            for (NodeSlotState& check : state.slotMatchCache)
            {
                IrOp checked = function.instructions[check.index].ops[0];
                if (checked.kind == IrOpKind::Inst && function.instOp(checked).ops.size() > 2 && function.instOp(checked).ops[2] == key)
                    check.hasValue = false;
            }
        }
    }

    // Records the index of the store, and answerSlotLoad later reads the value from its operands.
    // Call it after invalidateTableStoreLocation and after any rewrite into the split form.
    void forwardTableStoreToLoad(IrOp address, IrOp offset)
    {
        const IrInst& pointer = function.instOp(address);
        if (pointer.cmd == IrCmd::GET_ARR_ADDR)
            state.arraySlotValues.push_back({address.index, arraySlotKey(address, offset), index});
        else if (pointer.cmd == IrCmd::GET_SLOT_NODE_ADDR)
            state.slotValues[address.index] = index;
    }

    void getUpvalue()
    {
        uint8_t upvalue = uint8_t(op(0).index);
        if (const uint32_t* known = state.upvalueLoads.find(upvalue); known && *known != kNoIndex)
            return substituteBy(IrOp(IrOpKind::Inst, *known));
        state.upvalueLoads[upvalue] = index;
    }

    void setUpvalue()
    {
        IrOp value = op(1);
        // A later GET_UPVALUE is answered by the stored instruction. A constant has no instruction
        // index to keep, so the old fact is replaced by kNoIndex and the next read loads afresh.
        state.upvalueLoads[uint8_t(op(0).index)] = value.kind == IrOpKind::Inst ? value.index : kNoIndex;
        if (uint8_t tag = state.tryGetTag(value); tag != kUnknownTag)
            replace(function, inst.ops[2], build.constTag(tag));
    }

    // The value a write leaves for its read: the bits the narrower write keeps are the same
    // without the masking or sign extension that produced them.
    IrOp recordedWriteValue(IrOp value)
    {
        auto strip = [&](int mask, IrCmd extend) {
            // Writing x & 255 as one byte records x. An unsigned read then applies the mask again
            // and a signed read extends the sign, so either can be rebuilt from the same x.
            if (const IrInst* masked = definedBy(value, IrCmd::BITAND_UINT); masked && literalInt(function, masked->ops[1]) == mask)
                return masked->ops[0];
            if (const IrInst* extended = definedBy(value, extend))
                return extended->ops[0];
            return value;
        };

        switch (inst.cmd)
        {
        case IrCmd::BUFFER_WRITEI8:
            return strip(255, IrCmd::SEXTI8_INT);
        case IrCmd::BUFFER_WRITEI16:
            return strip(65535, IrCmd::SEXTI16_INT);
        case IrCmd::BUFFER_WRITEI32:
            if (const IrInst* truncate = definedBy(value, IrCmd::TRUNCATE_UINT))
                return truncate->ops[0];
            return value;
        default:
            return value;
        }
    }

    // A constant as the read it answers gives it back.
    IrOp normalisedForRead(IrCmd read, IrOp value)
    {
        if (value.kind != IrOpKind::Constant)
            return value;

        const IrConst& constant = function.constOp(value);
        // An F32 constant is rounded to a float. Narrow integers are wrapped to signed: writing
        // 200 as a byte records -56, and writing 40000 as two bytes records -25536. Unsigned reads
        // undo this with a mask.
        if (read == IrCmd::BUFFER_READF32 && constant.kind == IrConstKind::Double)
            return build.constDouble(float(constant.valueDouble));
        if (read == IrCmd::BUFFER_READI16 && constant.kind == IrConstKind::Int)
            return build.constInt(int16_t(constant.valueInt));
        if (read == IrCmd::BUFFER_READI8 && constant.kind == IrConstKind::Int)
            return build.constInt(int8_t(constant.valueInt));
        return value;
    }

    bool isNewUserdata(IrOp object) const
    {
        return definedBy(object, IrCmd::NEW_USERDATA) != nullptr;
    }

    void bufferWrite()
    {
        BufferAccess access = bufferAccessOf(inst.cmd);
        IrOp object = op(0);
        uint8_t objectTag = function.constOp(op(3)).valueTag;
        std::vector<BufferLoadStoreInfo>& entries = state.bufferAccesses;

        std::optional<int> offset = literalInt(function, op(1));
        // An unknown offset may hit any byte of any object with this tag, so all entries with the
        // tag go and nothing is recorded. Entries with other tags are kept.
        if (!offset)
        {
            entries.erase(std::remove_if(entries.begin(), entries.end(), [&](const BufferLoadStoreInfo& entry) { return entry.tag == objectTag; }),
                entries.end());
            return;
        }

        // The range is half open. Four bytes written at offset 8 cover 8 to 12, which drops an
        // eight-byte entry at 4 but keeps an entry that starts at 12.
        int begin = *offset, end = *offset + access.size;
        // Two objects made here are two different objects; any other pair may be one.
        entries.erase(std::remove_if(entries.begin(), entries.end(),
                          [&](const BufferLoadStoreInfo& entry) {
                              bool overlaps = entry.offset < end && begin < entry.offset + entry.size;
                              bool distinct = isNewUserdata(object) && isNewUserdata(entry.buffer) && object != entry.buffer;
                              return entry.tag == objectTag && overlaps && !distinct;
                          }),
            entries.end());

        IrOp value = normalisedForRead(access.read, recordedWriteValue(op(2)));
        // Filed under the group's signed read, so that bufferRead can match it from either the
        // signed or the unsigned read of this width.
        entries.push_back({uint8_t(access.read), access.size, objectTag, true, object, value, begin});
    }

    // The read of the written value, by the width and sign of the read.
    void answerReadFromWrite(IrOp value)
    {
        // Turns the read into a conversion of the written value, then records it so that the same
        // conversion can be shared later.
        auto widen = [&](IrCmd cmd, IrOp extra) {
            IrInst replacement{cmd, {value}};
            if (extra.kind != IrOpKind::None)
                replacement.ops.push_back(extra);
            replace(function, block, index, replacement);
            state.substituteOrRecord(function.instructions[index], index);
        };
        bool computed = value.kind == IrOpKind::Inst;
        std::optional<int> constant = literalInt(function, value);

        switch (inst.cmd)
        {
        case IrCmd::BUFFER_READI8:
            // A constant was already wrapped to signed when it was recorded, so it is passed on
            // directly; a computed value still needs its sign extended.
            return computed ? widen(IrCmd::SEXTI8_INT, IrOp()) : substituteBy(value);
        case IrCmd::BUFFER_READU8:
            if (computed)
                return widen(IrCmd::BITAND_UINT, build.constInt(255));
            // Gives back the unsigned view of the signed constant: -56 & 0xff is 200.
            return substituteBy(constant ? build.constInt(*constant & 0xff) : value);
        case IrCmd::BUFFER_READI16:
            return computed ? widen(IrCmd::SEXTI16_INT, IrOp()) : substituteBy(value);
        case IrCmd::BUFFER_READU16:
            if (computed)
                return widen(IrCmd::BITAND_UINT, build.constInt(65535));
            return substituteBy(constant ? build.constInt(*constant & 0xffff) : value);
        case IrCmd::BUFFER_READI32:
            if (computed)
            {
                // recordedWriteValue may have removed a TRUNCATE_UINT from the written value. For
                // these sources the truncation is put back; results of other commands are used as
                // they are.
                IrCmd cmd = function.instOp(value).cmd;
                if (cmd == IrCmd::CMP_ANY || cmd == IrCmd::NUM_TO_UINT || cmd == IrCmd::INVOKE_FASTCALL)
                    return widen(IrCmd::TRUNCATE_UINT, IrOp());
            }
            return substituteBy(value);
        default:
            return substituteBy(value);
        }
    }

    void bufferRead()
    {
        std::optional<int> offset = literalInt(function, op(1));
        // A read changes no memory, so an unknown offset costs no facts; it simply cannot be
        // matched or recorded.
        if (!offset)
            return;

        BufferAccess access = bufferAccessOf(inst.cmd);
        IrOp object = op(0);
        uint8_t objectTag = function.constOp(op(2)).valueTag;
        for (const BufferLoadStoreInfo& entry : state.bufferAccesses)
        {
            // Partial overlap is not enough: a two-byte read at offset 2 gets no answer from a
            // four-byte write at offset 0.
            if (entry.buffer != object || entry.offset != *offset || entry.tag != objectTag)
                continue;
            // An earlier read answers just the same command, as its result already has that
            // command's sign treatment. A write can answer both reads of its group, because the
            // conversion is applied afterwards.
            if (!entry.fromStore && IrCmd(entry.loadCmd) == inst.cmd)
                return substituteBy(entry.value);
            if (entry.fromStore && IrCmd(entry.loadCmd) == access.read)
                return answerReadFromWrite(entry.value);
        }

        state.bufferAccesses.push_back({uint8_t(inst.cmd), access.size, objectTag, false, object, self(), *offset});
    }

    // The result tells whether the command belongs to this group, not whether anything changed. A
    // handler that leaves its instruction alone still yields true.
    bool run()
    {
        if (writesBuffer(inst.cmd))
        {
            bufferWrite();
            return true;
        }
        if (readsBuffer(inst.cmd))
        {
            bufferRead();
            return true;
        }

        switch (inst.cmd)
        {
        case IrCmd::LOAD_POINTER:
        case IrCmd::LOAD_DOUBLE:
        case IrCmd::LOAD_INT:
        case IrCmd::LOAD_INT64:
            valueLoad();
            return true;
        case IrCmd::LOAD_TAG:
            loadTag();
            return true;
        case IrCmd::LOAD_FLOAT:
            loadFloat();
            return true;
        case IrCmd::LOAD_TVALUE:
            loadTvalue();
            return true;
        case IrCmd::LOAD_ENV:
            loadEnv();
            return true;
        case IrCmd::GET_ARR_ADDR:
            getArrAddr();
            return true;
        case IrCmd::GET_SLOT_NODE_ADDR:
            getSlotNodeAddr();
            return true;
        case IrCmd::STORE_TAG:
            storeTag();
            return true;
        case IrCmd::STORE_POINTER:
        case IrCmd::STORE_DOUBLE:
        case IrCmd::STORE_INT:
        case IrCmd::STORE_INT64:
            storeValue();
            return true;
        case IrCmd::STORE_VECTOR:
            storeVector();
            return true;
        case IrCmd::STORE_TVALUE:
            storeTvalue();
            return true;
        case IrCmd::STORE_SPLIT_TVALUE:
            storeSplitTvalue();
            return true;
        case IrCmd::GET_UPVALUE:
            getUpvalue();
            return true;
        case IrCmd::SET_UPVALUE:
            setUpvalue();
            return true;
        default:
            return false;
        }
    }
};

} // namespace

// Brings the two ways of naming an element to one key. Index 2 without an offset gives 32, and so
// does index 0 with offset 32. A computed index is its own key, so it matches just the same
// operand.
IrOp getCombinedArrayLoadOffsetOp(IrBuilder& build, const IrInst& address, IrOp offset)
{
    VORN_ASSERT(address.cmd == IrCmd::GET_ARR_ADDR);
    IrOp index = address.ops[1];
    std::optional<int> offsetValue = literalInt(build.function, offset);

    if (std::optional<int> k = literalInt(build.function, index))
    {
        if (*k == 0 && offsetValue && *offsetValue != 0)
            return offset;
        // An element address is never paired with a further offset, or the key would miss it.
        VORN_ASSERT(*k == 0 || offset.kind == IrOpKind::None || offsetValue == 0);
        return build.constInt(16 * *k);
    }

    VORN_ASSERT(offset.kind == IrOpKind::None || offsetValue == 0);
    return index;
}

// Finds how many cached ranges would be live at once if range l were stretched to the current
// position. The count starts at 1 for l itself, and earlier ranges join it if they finish at or
// after the start of l.
uint32_t getMaxInternalOverlap(std::vector<uint32_t>& scratch, const std::vector<NumberedInstruction>& cache, size_t l)
{
    uint32_t result = 1;
    for (size_t i = 0; i < l; ++i)
    {
        if (cache[i].finishPos >= cache[l].startPos)
            result++;
    }

    // The caller lends the vector so that its storage is reused. Finishes are sorted because reuse
    // extends ranges in any order, while starts already follow the order of recording.
    scratch.clear();
    for (size_t i = l + 1; i < cache.size(); ++i)
        scratch.push_back(cache[i].finishPos);
    std::sort(scratch.begin(), scratch.end());

    // Ranges after l start in record order; each finish lowers the count, each start raises it.
    uint32_t live = result;
    // Range l has no finish here, and the earlier ranges counted above stay live throughout. With
    // later ranges 2 to 5, 3 to 4 and 6 to 6 and no earlier ones, the count climbs from 1 to 3,
    // falls back to 1 before 6, and the result is 3.
    for (size_t a = l + 1, i = 0; i < scratch.size() && a < cache.size();)
    {
        uint32_t finish = scratch[i], start = cache[a].startPos;
        if (finish < start)
        {
            live--;
            i++;
        }
        else if (finish > start)
        {
            live++;
            result = std::max(result, live);
            a++;
        }
        else
        {
            // One range ends where another begins, so the count stays the same and both sides move
            // on.
            i++;
            a++;
        }
    }
    return result;
}

// inst must be the element of function.instructions at index, because the index is what gets
// recorded in the state and what later instructions are pointed to.
bool constPropMemoryInst(ConstPropState& state, IrBuilder& build, IrFunction& function, IrBlock& block, IrInst& inst, uint32_t index)
{
    MemoryRules rules{{state, build, function, block, inst, index}};
    return rules.run();
}

} // namespace CodeGen
} // namespace Vorn
