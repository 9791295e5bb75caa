/*
 * Keeps what constant propagation knows at the current point of a block chain: a tag, a value and
 * a version for each register, and caches keyed by instruction. An instruction is looked up in
 * valueMap and either gives way to an earlier equal one or is recorded for later ones. Registers
 * enter load keys together with their version, so a change of the register puts its older entries
 * out of reach without a search. Facts about tables, buffers and the environment have no version
 * here and go through the invalidate methods, which must be called wherever such facts could
 * change.
 */
#include "Vorn/OptimizeConstProp.h"

#include "OptimizeConstPropRules.h"

#include "Vorn/IrCommandRoles.h"
#include "Vorn/IrUtils.h"

#include "lua.h"

#include <algorithm>

VORN_FASTFLAG(VornCodegenLoadPropagateOrigin)

namespace Vorn
{
namespace CodeGen
{

namespace
{

// The kind takes the low four bits and the index the rest, so index 3 adds 48. Bits lost at the
// top merely cause collisions, because IrInstEq compares the operands themselves.
uint32_t opWord(IrOp op)
{
    return uint32_t(op.kind) | (op.index << 4);
}

// A load of a register, keyed by the register's current version: a store raises the version,
// so no key recorded before it can be formed again.
IrInst versionedLoadKey(IrCmd cmd, IrOp versionedReg)
{
    return IrInst{cmd, {versionedReg}};
}

} // namespace

// Mixes the command and the first seven operands. Keys that differ only after the seventh share a
// hash and are told apart by IrInstEq.
size_t IrInstHash::operator()(const IrInst& key) const
{
    constexpr uint32_t m = 0x5bd1e995;
    uint32_t h = 25;

    auto mix = [&h](uint32_t k) {
        k *= m;
        k ^= k >> 24;
        k *= m;
        h = (h * m) ^ k;
    };

    mix(uint32_t(key.cmd));
    for (size_t i = 0; i < 7; ++i)
        mix(i < key.ops.size() ? opWord(key.ops[i]) : 0);

    h ^= h >> 13;
    h *= m;
    h ^= h >> 15;
    return h;
}

// Surplus operands match when they are empty, so {reg} equals {reg, none}. Use counts and other
// fields take no part, which lets a freshly built key find a real instruction.
bool IrInstEq::operator()(const IrInst& a, const IrInst& b) const
{
    if (a.cmd != b.cmd)
        return false;

    size_t longest = std::max(a.ops.size(), b.ops.size());
    for (size_t i = 0; i < longest; ++i)
    {
        IrOp x = i < a.ops.size() ? a.ops[i] : IrOp();
        IrOp y = i < b.ops.size() ? b.ops[i] : IrOp();
        if (x != y)
            return false;
    }
    return true;
}

ConstPropState::ConstPropState(IrBuilder& irBuilder, IrFunction& irFunction)
    : build(irBuilder)
    , function(irFunction)
{
}

// Raising maxReg is part of the contract: clear and the invalidations loop only up to it, so a
// fact written to regs directly could be missed by them.
RegisterFacts& ConstPropState::facts(uint32_t reg)
{
    VORN_ASSERT(reg < 256);
    maxReg = std::max(maxReg, int(reg));
    return regs[reg];
}

// An instruction resolves to the register it was loaded from while that link is current, so a fact
// learnt about the loaded value also reaches the register. For anything else the result is null
// and the callers do nothing.
RegisterFacts* ConstPropState::resolve(IrOp op)
{
    if (op.kind == IrOpKind::VmReg)
        return &facts(op.index);
    if (const RegisterLink* link = tryGetRegLink(op))
        return &facts(link->reg);
    return nullptr;
}

uint32_t ConstPropState::indexOf(const IrInst& inst) const
{
    VORN_ASSERT(&inst >= function.instructions.data() && &inst < function.instructions.data() + function.instructions.size());
    return uint32_t(&inst - function.instructions.data());
}

uint8_t ConstPropState::tryGetTag(IrOp op)
{
    if (op.kind == IrOpKind::VmReg)
        return facts(op.index).tag;

    if (op.kind != IrOpKind::Inst)
        return kUnknownTag;

    if (const RegisterLink* link = tryGetRegLink(op))
    {
        if (uint8_t tag = facts(link->reg).tag; tag != kUnknownTag)
            return tag;
    }

    // Tags in tvalueTags belong to the loaded value, not to the register, so they still answer
    // after the register has changed.
    const uint8_t* tag = tvalueTags.find(op.index);
    return tag ? *tag : kUnknownTag;
}

IrOp ConstPropState::tryGetValue(IrOp op)
{
    RegisterFacts* reg = resolve(op);
    return reg ? reg->value : IrOp();
}

const RegisterLink* ConstPropState::tryGetRegLink(IrOp instOp) const
{
    if (instOp.kind != IrOpKind::Inst)
        return nullptr;

    const RegisterLink* link = regLinks.find(instOp.index);
    // A value loaded from R5 at version 2 loses its link as soon as a store raises R5 to version
    // 3.
    if (!link || link->version < regs[link->reg].version)
        return nullptr;
    return link;
}

// Leaves the version alone, unlike saveTag: it suits a fact learnt about unchanged contents, and
// recorded loads stay reusable.
void ConstPropState::updateTag(IrOp op, uint8_t tag)
{
    if (RegisterFacts* reg = resolve(op))
        reg->tag = tag;
}

void ConstPropState::saveTag(IrOp op, uint8_t tag)
{
    RegisterFacts* reg = resolve(op);
    // Writing the tag that is already known changes nothing, so the version stays and with it the
    // recorded loads and links.
    if (reg && reg->tag != tag)
    {
        reg->tag = tag;
        reg->version++;
    }
}

void ConstPropState::saveValue(IrOp op, IrOp value)
{
    RegisterFacts* reg = resolve(op);
    if (reg && reg->value != value)
    {
        reg->value = value;
        reg->version++;
    }
}

void ConstPropState::createRegLink(uint32_t instIdx, IrOp reg)
{
    VORN_ASSERT(reg.kind == IrOpKind::VmReg);
    regLinks[instIdx] = RegisterLink{uint8_t(reg.index), facts(reg.index).version};
}

void ConstPropState::forgetRegister(uint8_t reg)
{
    RegisterFacts& known = facts(reg);
    known.tag = kUnknownTag;
    known.value = IrOp();
    known.version++;
}

void ConstPropState::forgetTag(uint8_t reg)
{
    RegisterFacts& known = facts(reg);
    known.tag = kUnknownTag;
    known.version++;
}

void ConstPropState::forgetValue(uint8_t reg)
{
    RegisterFacts& known = facts(reg);
    known.value = IrOp();
    known.version++;
}

// Packs the version above the register number: R3 at version 2 gives 3 + 256 * 2 = 515. The result
// serves as a lookup key, not as an operand of a real instruction. The mask leaves 20 bits for the
// version.
IrOp ConstPropState::versionedVmReg(IrOp reg)
{
    VORN_ASSERT(reg.kind == IrOpKind::VmReg);
    // Going through facts raises maxReg, so the register-range invalidations up to maxReg reach
    // every register with a recorded load.
    uint32_t version = facts(reg.index).version;
    return IrOp(IrOpKind::VmReg, (reg.index + 256 * version) & 0x0fffffff);
}

bool ConstPropState::isCaptured(IrOp reg) const
{
    return inRegisterSet(function.cfg.captured, reg.index);
}

bool ConstPropState::isUsableEntry(uint32_t instIdx) const
{
    const IrInst& inst = function.instructions[instIdx];
    if (inst.useCount != 0)
        return true;
    if (isPseudoCmd(inst.cmd))
        return false;
    // A value nobody uses any more may be gone by the time a new user appears.
    return inst.cmd == IrCmd::INVOKE_FASTCALL || getCmdValueKind(inst.cmd) == IrValueKind::None;
}

void ConstPropState::substituteOrRecord(IrInst& inst, uint32_t instIdx)
{
    if (const uint32_t* previous = valueMap.find(inst); previous && isUsableEntry(*previous))
    {
        substitute(function, inst, IrOp(IrOpKind::Inst, *previous));
        return;
    }

    // Also overwrites an entry that is no longer usable, so later equal instructions find this
    // one.
    valueMap[inst] = instIdx;
}

std::optional<uint32_t> ConstPropState::getPreviousVersionedLoadIndex(IrCmd cmd, IrOp reg)
{
    const uint32_t* previous = valueMap.find(versionedLoadKey(cmd, versionedVmReg(reg)));
    if (previous && isUsableEntry(*previous))
        return *previous;
    return std::nullopt;
}

std::optional<std::pair<uint32_t, IrCmd>> ConstPropState::getPreviousVersionedLoadForTag(uint8_t tag, IrOp reg)
{
    if (isCaptured(reg))
        return std::nullopt;

    IrCmd cmd;
    switch (tag)
    {
    case LUA_TBOOLEAN:
        cmd = IrCmd::LOAD_INT;
        break;
    case LUA_TNUMBER:
        cmd = IrCmd::LOAD_DOUBLE;
        break;
    case LUA_TINTEGER:
        cmd = IrCmd::LOAD_INT64;
        break;
    case LUA_TVECTOR:
        cmd = IrCmd::LOAD_FLOAT;
        break;
    default:
        if (!isGCO(tag))
            return std::nullopt;
        cmd = IrCmd::LOAD_POINTER;
        break;
    }

    if (std::optional<uint32_t> previous = getPreviousVersionedLoadIndex(cmd, reg))
        return std::make_pair(*previous, cmd);
    return std::nullopt;
}

// True means the load was replaced; false means it stays, recorded for later loads unless the
// register is captured. A closure can change a captured register without raising its version here,
// so its loads are not reused.
bool ConstPropState::substituteOrRecordVmRegLoad(IrInst& load)
{
    IrOp reg = load.ops[0];
    if (isCaptured(reg))
        return false;

    IrInst key = versionedLoadKey(load.cmd, versionedVmReg(reg));
    // A float load reads one component, at the byte offset of its second operand.
    if (load.cmd == IrCmd::LOAD_FLOAT && load.ops.size() > 1)
        key.ops.push_back(load.ops[1]);

    if (const uint32_t* previous = valueMap.find(key); previous && isUsableEntry(*previous))
    {
        uint32_t earlier = *previous;
        // The entry may be a stored value from forwardVmRegStoreToLoad, which need not have a link
        // yet. An existing link is kept, since it may name the register the value first came from.
        if (!regLinks.contains(earlier))
            createRegLink(earlier, reg);
        substitute(function, load, IrOp(IrOpKind::Inst, earlier));
        return true;
    }

    uint32_t loadIdx = indexOf(load);
    valueMap[key] = loadIdx;
    createRegLink(loadIdx, reg);
    return false;
}

void ConstPropState::forwardVmRegStoreToLoad(IrInst& store, IrCmd loadCmd)
{
    IrOp reg = store.ops[0];
    IrOp value = store.ops.size() > 1 ? store.ops[1] : IrOp();
    // Only an instruction can stand in for the load; constants are register values instead.
    if (reg.kind != IrOpKind::VmReg || isCaptured(reg) || value.kind != IrOpKind::Inst)
        return;

    // The key takes the version at this moment, so the store's own version step has to be done
    // before the call.
    valueMap[versionedLoadKey(loadCmd, versionedVmReg(reg))] = value.index;
}

bool ConstPropState::substituteTagLoadWithTValueData(IrBuilder& irBuilder, IrInst& loadTag)
{
    std::optional<uint32_t> tvalue = getPreviousVersionedLoadIndex(IrCmd::LOAD_TVALUE, loadTag.ops[0]);
    if (!tvalue)
        return false;

    const uint8_t* tag = tvalueTags.find(*tvalue);
    if (!tag || *tag == kUnknownTag)
        return false;

    substitute(function, loadTag, irBuilder.constTag(*tag));
    return true;
}

// The first value load after a LOAD_TVALUE records itself and stays; later ones take its result.
// When a copy was forwarded to a second register, both registers lead to the same LOAD_TVALUE, so
// a load from one can serve the other.
bool ConstPropState::substituteOrRecordValueLoadWithTValueData(IrBuilder&, IrInst& load)
{
    std::optional<uint32_t> tvalue = getPreviousVersionedLoadIndex(IrCmd::LOAD_TVALUE, load.ops[0]);
    if (!tvalue)
        return false;

    const IrOp* known = tvalueValues.find(*tvalue);
    if (!known)
    {
        tvalueValues[*tvalue] = IrOp(IrOpKind::Inst, indexOf(load));
        return false;
    }

    IrOp value = *known;
    IrValueKind kind = getCmdValueKind(load.cmd);

    if (value.kind == IrOpKind::Inst)
    {
        const IrInst& source = function.instOp(value);
        // The value must still have users and be of the kind the load yields: a double cannot
        // replace an integer load.
        if (source.useCount == 0 || (source.cmd != load.cmd && getCmdValueKind(source.cmd) != kind))
            return false;
    }
    else if (value.kind != IrOpKind::Constant || getConstValueKind(function.constOp(value)) != kind)
    {
        return false;
    }

    substitute(function, load, value);
    return true;
}

// When R7 holds a copy of R2 made through LOAD_TVALUE, a load of R7 is changed to read R2. The
// link check ensures that R2 has not changed since the copy. True means just the operand changed;
// the load itself remains.
bool ConstPropState::tryRedirectVmRegLoadToTValueOrigin(IrInst& load)
{
    if (!FFlag::VornCodegenLoadPropagateOrigin.value)
        return false;

    IrOp reg = load.ops[0];
    std::optional<uint32_t> tvalue = getPreviousVersionedLoadIndex(IrCmd::LOAD_TVALUE, reg);
    if (!tvalue)
        return false;

    const IrInst& copy = function.instructions[*tvalue];
    if (copy.cmd != IrCmd::LOAD_TVALUE || copy.ops.empty() || copy.ops[0].kind != IrOpKind::VmReg || copy.ops[0] == reg)
        return false;

    const RegisterLink* link = tryGetRegLink(IrOp(IrOpKind::Inst, *tvalue));
    if (!link || link->reg != copy.ops[0].index)
        return false;

    load.ops[0] = copy.ops[0];
    return true;
}

void ConstPropState::clear()
{
    for (int reg = 0; reg <= maxReg; ++reg)
        regs[reg] = RegisterFacts();

    maxReg = 0;
    instCounter = 0;
    inSafeEnv = false;
    checkedGc = false;

    regLinks.clear();
    tvalueTags.clear();
    tvalueValues.clear();
    envLoadInst = kNoIndex;
    notReadonlyTables.clear();
    noMetatableTables.clear();
    tableArraySizes.clear();

    // The register versions have started over, so old keys could be formed again; the recorded
    // loads must go in the same step.
    invalidateValuePropagation();

    slotAddrCache.clear();
    slotMatchCache.clear();
    arrAddrCache.clear();
    arraySizeCheckCache.clear();
    slotValues.clear();
    arraySlotValues.clear();
    bufferLenCheckCache.clear();
    userdataTagChecks.clear();
    bufferAccesses.clear();
}

// Drops the recorded instructions while register tags, register values and links stay.
void ConstPropState::invalidateValuePropagation()
{
    valueMap.clear();
    upvalueLoads.clear();
    numToIndexCache.clear();
    bufferAccesses.clear();
    slotValues.clear();
    arraySlotValues.clear();
    tvalueValues.clear();
    envLoadInst = kNoIndex;
}

void ConstPropState::invalidateHeapTableData()
{
    slotAddrCache.clear();
    slotMatchCache.clear();
    arrAddrCache.clear();
    arraySizeCheckCache.clear();
    slotValues.clear();
    arraySlotValues.clear();
}

void ConstPropState::invalidateTableArraySize()
{
    tableArraySizes.clear();
    invalidateHeapTableData();
}

void ConstPropState::invalidateHeap()
{
    notReadonlyTables.clear();
    noMetatableTables.clear();
    tableArraySizes.clear();
    bufferAccesses.clear();
    invalidateHeapTableData();
}

void ConstPropState::invalidateBufferCaches()
{
    bufferLenCheckCache.clear();
    bufferAccesses.clear();
}

void ConstPropState::invalidateUserCall()
{
    invalidateHeap();

    // Called code can write captured registers through closures; the others keep their facts.
    for (int reg = 0; reg <= maxReg; ++reg)
        if (inRegisterSet(function.cfg.captured, reg))
            forgetRegister(uint8_t(reg));

    invalidateValuePropagation();
    upvalueLoads.clear();
    inSafeEnv = false;
}

// A count of -1 reaches to maxReg, and 0 does nothing. Registers above maxReg hold no facts, so
// with first 4, count 10 and maxReg 8 the loop forgets 4 to 8.
void ConstPropState::invalidateRegisterRange(int first, int count)
{
    int last;
    if (count == -1)
        last = maxReg;
    else if (count > 0)
        last = std::min(first + count - 1, maxReg);
    else
        return;

    for (int reg = first; reg <= last; ++reg)
        forgetRegister(uint8_t(reg));
}

namespace
{

struct DefinedRegisterForgetter
{
    ConstPropState& state;

    void useReg(int) {}
    void useRange(int, int) {}

    void defReg(int reg)
    {
        state.forgetRegister(uint8_t(reg));
    }

    void defRange(int start, int count)
    {
        state.invalidateRegisterRange(start, count);
    }
};

} // namespace

void forgetDefinedRegisters(ConstPropState& state, const IrFunction& function, const IrInst& inst)
{
    DefinedRegisterForgetter forgetter{state};
    visitVmRegDefsUses(function, inst, forgetter);
}

// The result count is ignored: registers from firstReturnRegister up to maxReg are forgotten,
// except after an insert.
void handleBuiltinEffects(ConstPropState& state, VornBuiltinFunction builtin, uint32_t firstReturnRegister, int)
{
    switch (builtin)
    {
    case VBF_TABLE_INSERT:
        // It returns nothing, so its result registers keep what they held.
        state.invalidateHeap();
        return;
    case VBF_RAWSET:
    case VBF_SETMETATABLE:
        state.invalidateHeap();
        break;
    case VBF_BUFFER_WRITEU8:
    case VBF_BUFFER_WRITEU16:
    case VBF_BUFFER_WRITEU32:
    case VBF_BUFFER_WRITEF32:
    case VBF_BUFFER_WRITEF64:
    case VBF_BUFFER_WRITEINTEGER:
        state.invalidateBufferCaches();
        break;
    default:
        break;
    }

    state.invalidateRegisterRange(int(firstReturnRegister), -1);
}

} // namespace CodeGen
} // namespace Vorn
