// Indexing, globals, imports and method calls. Table accesses read or write the array part or the
// hash slot the VM predicts for the key inline; everything the guards reject goes to the VM.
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

// The userdata forms keep a cache word of the host's accessor above the key's constant index.
const uint32_t kDirectAccessKeyMask = 0xFFFF;

uint32_t keyConstant(const uint32_t* pc)
{
    VornOpcode op = VornOpcode(INSN_OP(*pc));
    bool direct = op == VOP_GETUDATAKS || op == VOP_SETUDATAKS || op == VOP_NAMECALLUDATA;
    return direct ? pc[1] & kDirectAccessKeyMask : pc[1];
}

const TString* keyString(IrBuilder& build, uint32_t key)
{
    return tsvalue(&build.function.proto->k[key]);
}

void setSavedPc(IrBuilder& build, int pcpos)
{
    build.inst(IrCmd::SET_SAVEDPC, build.constUint(pcpos + 1));
}

// A value typed exactly table leaves for the interpreter when it is none; any other goes to fallback.
IrOp tableGuardTarget(IrBuilder& build, uint8_t type, IrOp fallback, int pcpos)
{
    return type == VBT_TABLE ? build.vmExit(pcpos) : fallback;
}

void storeIntoTable(IrBuilder& build, IrOp table, IrOp address, uint8_t source, IrOp offset)
{
    IrOp value = build.inst(IrCmd::LOAD_TVALUE, build.vmReg(source));
    if (offset.kind == IrOpKind::None)
        build.inst(IrCmd::STORE_TVALUE, address, value);
    else
        build.inst(IrCmd::STORE_TVALUE, address, value, offset);
    build.inst(IrCmd::BARRIER_TABLE_FORWARD, table, build.vmReg(source), build.undef());
}

void copyToRegister(IrBuilder& build, uint8_t target, IrOp address, IrOp offset)
{
    IrOp value = offset.kind == IrOpKind::None ? build.inst(IrCmd::LOAD_TVALUE, address) : build.inst(IrCmd::LOAD_TVALUE, address, offset);
    build.inst(IrCmd::STORE_TVALUE, build.vmReg(target), value);
}

// The hash slot predicted for a constant key, checked to hold that key.
IrOp matchingSlot(IrBuilder& build, IrOp table, IrOp key, IrOp fallback, int pcpos)
{
    IrOp slot = build.inst(IrCmd::GET_SLOT_NODE_ADDR, table, build.constUint(pcpos), key);
    build.inst(IrCmd::CHECK_SLOT_MATCH, slot, key, fallback);
    return slot;
}

// The slow path of the access runs in the fallback block, which rejoins at the next instruction.
template<typename EmitSlowPath>
void closeFallback(IrBuilder& build, IrOp fallback, int nextPc, EmitSlowPath emitSlowPath)
{
    IrOp next = build.blockAtInst(nextPc);
    FallbackStreamScope scope(build, fallback, next);
    emitSlowPath();
    build.inst(IrCmd::JUMP, next);
}

// The component a single-letter vector field names, as its byte offset; -1 for any other field.
int vectorComponentOffset(const TString* name)
{
    if (name->len != 1)
        return -1;

    switch (getstr(name)[0])
    {
    case 'x':
    case 'X':
        return 0;
    case 'y':
    case 'Y':
        return 4;
    case 'z':
    case 'Z':
        return 8;
    default:
        return -1;
    }
}

bool hostHandlesField(IrBuilder& build, uint8_t type, const TString* name, uint8_t ra, uint8_t rb, int pcpos)
{
    if (type == VBT_VECTOR)
    {
        HostVectorAccessHandler hook = build.hooks.translateVectorField;
        return hook && hook(build, getstr(name), name->len, ra, rb, pcpos);
    }

    HostUserdataAccessHandler hook = build.hooks.translateUserdataField;
    return hook && hook(build, type, getstr(name), name->len, ra, rb, pcpos);
}

bool hostHandlesNamecall(IrBuilder& build, uint8_t type, const TString* name, uint8_t rb, uint32_t call, int pcpos)
{
    int params = INSN_B(call) - 1;
    int results = INSN_C(call) - 1;

    if (type == VBT_VECTOR)
    {
        HostVectorNamecallHandler hook = build.hooks.translateVectorNamecall;
        return hook && hook(build, getstr(name), name->len, INSN_A(call), rb, params, results, pcpos);
    }

    HostUserdataNamecallHandler hook = build.hooks.translateUserdataNamecall;
    return hook && hook(build, type, getstr(name), name->len, INSN_A(call), rb, params, results, pcpos);
}

// The VM's form of a string-keyed access or method look-up.
void fallbackKeyed(IrBuilder& build, IrCmd cmd, uint8_t ra, uint8_t rb, IrOp key, int pcpos)
{
    build.inst(cmd, build.constUint(pcpos), build.vmReg(ra), build.vmReg(rb), key);
}

// The method and its object go to R(A) and R(A + 1); the object is known to be a table.
void storeMethodAndSelf(IrBuilder& build, uint8_t ra, IrOp self, IrOp node, IrOp next)
{
    build.inst(IrCmd::STORE_POINTER, build.vmReg(uint8_t(ra + 1)), self);
    build.inst(IrCmd::STORE_TAG, build.vmReg(uint8_t(ra + 1)), build.constTag(LUA_TTABLE));
    copyToRegister(build, ra, node, build.constInt(0));
    build.inst(IrCmd::JUMP, next);
}

enum class Access
{
    Read,
    Write,
};

// The key of an array access: R(C), or the constant 0-based index C, whose integer key C + 1 the
// VM's operation takes.
struct ArrayKey
{
    bool inRegister;
    uint8_t reg;
    int index;
};

ArrayKey registerKey(const uint32_t* pc)
{
    return ArrayKey{true, uint8_t(INSN_C(*pc)), 0};
}

ArrayKey constantIndexKey(const uint32_t* pc)
{
    return ArrayKey{false, 0, int(INSN_C(*pc))};
}

// Reads R(B)[key] into R(A), or writes R(A) there, through the array part when the guards allow.
void translateArrayAccess(IrBuilder& build, const uint32_t* pc, int pcpos, Access access, ArrayKey key)
{
    BytecodeTypes types = bytecodeTypesAt(build.function, pcpos);
    uint8_t ra = INSN_A(*pc);
    IrOp table = build.vmReg(INSN_B(*pc));
    IrOp keyReg = build.vmReg(key.reg);

    auto slowPath = [&] {
        setSavedPc(build, pcpos);
        IrOp slowKey = key.inRegister ? keyReg : build.constUint(key.index + 1);
        build.inst(access == Access::Write ? IrCmd::SET_TABLE : IrCmd::GET_TABLE, build.vmReg(ra), table, slowKey);
    };

    if (isUserdataBytecodeType(types.a) || (key.inRegister && types.b == VBT_STRING))
    {
        slowPath();
        return;
    }

    IrOp fallback = build.fallbackBlock(pcpos);
    build.loadAndCheckTag(table, LUA_TTABLE, tableGuardTarget(build, types.a, fallback, pcpos));
    if (key.inRegister)
        build.loadAndCheckTag(keyReg, LUA_TNUMBER, types.b == VBT_NUMBER ? build.vmExit(pcpos) : fallback);
    IrOp pointer = build.inst(IrCmd::LOAD_POINTER, table);

    // A key in a register must be an integer; its 0-based index is one less.
    IrOp index = build.constInt(key.index);
    if (key.inRegister)
    {
        IrOp integer = build.inst(IrCmd::TRY_NUM_TO_INDEX, build.inst(IrCmd::LOAD_DOUBLE, keyReg), fallback);
        index = build.inst(IrCmd::SUB_INT, integer, build.constInt(1));
    }

    build.inst(IrCmd::CHECK_ARRAY_SIZE, pointer, index, fallback);
    build.inst(IrCmd::CHECK_NO_METATABLE, pointer, fallback);
    if (access == Access::Write)
        build.inst(IrCmd::CHECK_READONLY, pointer, fallback);

    // A constant index addresses the element from the start of the array part.
    IrOp element = build.inst(IrCmd::GET_ARR_ADDR, pointer, key.inRegister ? index : build.constInt(0));
    IrOp offset = key.inRegister ? IrOp{} : build.constInt(int(sizeof(lua_TValue)) * key.index);
    if (access == Access::Write)
        storeIntoTable(build, pointer, element, ra, offset);
    else
        copyToRegister(build, ra, element, offset);

    closeFallback(build, fallback, pcpos + 1, slowPath);
}

// Reads or writes the hash slot of a constant key in a table already loaded; the fallback block
// takes the VM's form of the whole two-word instruction.
template<typename EmitSlowPath>
void translateSlotAccess(IrBuilder& build, IrOp table, IrOp key, uint8_t ra, Access access, IrOp fallback, int pcpos, EmitSlowPath emitSlowPath)
{
    IrOp slot = matchingSlot(build, table, key, fallback, pcpos);
    if (access == Access::Write)
    {
        build.inst(IrCmd::CHECK_READONLY, table, fallback);
        storeIntoTable(build, table, slot, ra, build.constInt(0));
    }
    else
    {
        copyToRegister(build, ra, slot, build.constInt(0));
    }

    closeFallback(build, fallback, pcpos + 2, emitSlowPath);
}

// A string-keyed access to anything but a vector or userdata: the value must be a table whose
// predicted slot holds the key.
void translateFieldAccess(IrBuilder& build, IrOp tag, uint8_t type, uint8_t ra, uint8_t rb, IrOp key, Access access, int pcpos)
{
    IrOp fallback = build.fallbackBlock(pcpos);
    build.inst(IrCmd::CHECK_TAG, tag, build.constTag(LUA_TTABLE), tableGuardTarget(build, type, fallback, pcpos));
    IrOp pointer = build.inst(IrCmd::LOAD_POINTER, build.vmReg(rb));
    IrCmd slowCmd = access == Access::Write ? IrCmd::FALLBACK_SETTABLEKS : IrCmd::FALLBACK_GETTABLEKS;

    translateSlotAccess(build, pointer, key, ra, access, fallback, pcpos, [&] { fallbackKeyed(build, slowCmd, ra, rb, key, pcpos); });
}

void translateGlobalAccess(IrBuilder& build, const uint32_t* pc, int pcpos, Access access)
{
    uint8_t ra = INSN_A(*pc);
    IrOp name = build.vmConst(pc[1]);
    IrOp fallback = build.fallbackBlock(pcpos);
    IrCmd slowCmd = access == Access::Write ? IrCmd::FALLBACK_SETGLOBAL : IrCmd::FALLBACK_GETGLOBAL;

    translateSlotAccess(build, build.inst(IrCmd::LOAD_ENV), name, ra, access, fallback, pcpos,
        [&] { build.inst(slowCmd, build.constUint(pcpos), build.vmReg(ra), name); });
}

} // namespace

void translateInstGetTable(IrBuilder& build, const uint32_t* pc, int pcpos)
{
    translateArrayAccess(build, pc, pcpos, Access::Read, registerKey(pc));
}

void translateInstSetTable(IrBuilder& build, const uint32_t* pc, int pcpos)
{
    translateArrayAccess(build, pc, pcpos, Access::Write, registerKey(pc));
}

void translateInstGetTableN(IrBuilder& build, const uint32_t* pc, int pcpos)
{
    translateArrayAccess(build, pc, pcpos, Access::Read, constantIndexKey(pc));
}

void translateInstSetTableN(IrBuilder& build, const uint32_t* pc, int pcpos)
{
    translateArrayAccess(build, pc, pcpos, Access::Write, constantIndexKey(pc));
}

void translateInstGetTableKS(IrBuilder& build, const uint32_t* pc, int pcpos)
{
    BytecodeTypes types = bytecodeTypesAt(build.function, pcpos);
    uint8_t ra = INSN_A(*pc);
    uint8_t rb = INSN_B(*pc);
    uint32_t keyIndex = keyConstant(pc);
    IrOp key = build.vmConst(keyIndex);
    const TString* name = keyString(build, keyIndex);

    IrOp tag = build.inst(IrCmd::LOAD_TAG, build.vmReg(rb));

    if (types.a == VBT_VECTOR)
    {
        build.inst(IrCmd::CHECK_TAG, tag, build.constTag(LUA_TVECTOR), build.vmExit(pcpos));

        int offset = vectorComponentOffset(name);
        if (offset >= 0)
        {
            IrOp component = build.inst(IrCmd::LOAD_FLOAT, build.vmReg(rb), build.constInt(offset));
            build.inst(IrCmd::STORE_DOUBLE, build.vmReg(ra), build.inst(IrCmd::FLOAT_TO_NUM, component));
            build.inst(IrCmd::STORE_TAG, build.vmReg(ra), build.constTag(LUA_TNUMBER));
            return;
        }
    }
    else if (isUserdataBytecodeType(types.a))
    {
        build.inst(IrCmd::CHECK_TAG, tag, build.constTag(LUA_TUSERDATA), build.vmExit(pcpos));
    }
    else
    {
        translateFieldAccess(build, tag, types.a, ra, rb, key, Access::Read, pcpos);
        return;
    }

    if (!hostHandlesField(build, types.a, name, ra, rb, pcpos))
        fallbackKeyed(build, IrCmd::FALLBACK_GETTABLEKS, ra, rb, key, pcpos);
}

void translateInstSetTableKS(IrBuilder& build, const uint32_t* pc, int pcpos)
{
    BytecodeTypes types = bytecodeTypesAt(build.function, pcpos);
    uint8_t ra = INSN_A(*pc);
    uint8_t rb = INSN_B(*pc);
    IrOp key = build.vmConst(keyConstant(pc));

    IrOp tag = build.inst(IrCmd::LOAD_TAG, build.vmReg(rb));

    if (isUserdataBytecodeType(types.a))
    {
        build.inst(IrCmd::CHECK_TAG, tag, build.constTag(LUA_TUSERDATA), build.vmExit(pcpos));
        fallbackKeyed(build, IrCmd::FALLBACK_SETTABLEKS, ra, rb, key, pcpos);
        return;
    }

    translateFieldAccess(build, tag, types.a, ra, rb, key, Access::Write, pcpos);
}

void translateInstGetGlobal(IrBuilder& build, const uint32_t* pc, int pcpos)
{
    translateGlobalAccess(build, pc, pcpos, Access::Read);
}

void translateInstSetGlobal(IrBuilder& build, const uint32_t* pc, int pcpos)
{
    translateGlobalAccess(build, pc, pcpos, Access::Write);
}

void translateInstGetImport(IrBuilder& build, const uint32_t* pc, int pcpos)
{
    build.checkSafeEnv(pcpos);
    build.inst(IrCmd::GET_CACHED_IMPORT, build.vmReg(INSN_A(*pc)), build.vmConst(uint32_t(INSN_D(*pc))), build.constImport(pc[1]),
        build.constUint(pcpos + 1));
}

bool translateInstNamecall(IrBuilder& build, const uint32_t* pc, int pcpos)
{
    BytecodeTypes types = bytecodeTypesAt(build.function, pcpos);
    uint8_t ra = INSN_A(*pc);
    uint8_t rb = INSN_B(*pc);
    uint32_t keyIndex = keyConstant(pc);
    IrOp key = build.vmConst(keyIndex);
    int length = getOpLength(VornOpcode(INSN_OP(*pc)));

    if (types.a == VBT_VECTOR || isUserdataBytecodeType(types.a))
    {
        uint8_t tag = types.a == VBT_VECTOR ? LUA_TVECTOR : LUA_TUSERDATA;
        build.loadAndCheckTag(build.vmReg(rb), tag, build.vmExit(pcpos));

        if (hostHandlesNamecall(build, types.a, keyString(build, keyIndex), rb, pc[length], pcpos))
            return true;

        fallbackKeyed(build, IrCmd::FALLBACK_NAMECALL, ra, rb, key, pcpos);
        return false;
    }

    IrOp next = build.blockAtInst(pcpos + length);
    IrOp fallback = build.fallbackBlock(pcpos);
    IrOp hit = build.block(IrBlockKind::Internal);
    IrOp miss = build.block(IrBlockKind::Internal);

    build.loadAndCheckTag(build.vmReg(rb), LUA_TTABLE, tableGuardTarget(build, types.a, fallback, pcpos));
    IrOp table = build.inst(IrCmd::LOAD_POINTER, build.vmReg(rb));
    IrOp node = build.inst(IrCmd::GET_HASH_NODE_ADDR, table, build.constUint(keyString(build, keyIndex)->hash));
    build.inst(IrCmd::JUMP_SLOT_MATCH, node, key, hit, miss);

    // The method is stored in the table itself, in the key's main node.
    build.beginBlock(hit);
    storeMethodAndSelf(build, ra, table, node, next);

    // The method comes from the __index table of the metatable; a collision chain at the main
    // node would have to be searched, which the VM does.
    build.beginBlock(miss);
    build.inst(IrCmd::CHECK_NODE_NO_NEXT, node, fallback);
    IrOp index = build.inst(IrCmd::TRY_CALL_FASTGETTM, table, build.constInt(TM_INDEX), fallback);
    build.loadAndCheckTag(index, LUA_TTABLE, fallback);
    IrOp indexTable = build.inst(IrCmd::LOAD_POINTER, index);
    IrOp slot = matchingSlot(build, indexTable, key, fallback, pcpos);
    storeMethodAndSelf(build, ra, build.inst(IrCmd::LOAD_POINTER, build.vmReg(rb)), slot, next);

    build.beginBlock(fallback);
    fallbackKeyed(build, IrCmd::FALLBACK_NAMECALL, ra, rb, key, pcpos);
    build.inst(IrCmd::JUMP, next);
    build.beginBlock(next);
    return false;
}

} // namespace CodeGen
} // namespace Vorn
