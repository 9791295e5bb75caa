/*
 * Works out operand and result types for bytecode instructions by walking the bytecode blocks one
 * at a time, without running anything. The walk keeps a current type per register, starts it
 * afresh from the parameter types in each block, and stores what it sees at an instruction in
 * function.bcTypes under that pc. Ordinary instructions go through a switch over the opcode, while
 * fast calls take their types from the builtin signature table and move the walk ahead. Derived
 * types also flow back into function.typeInfo where it held none, so blocks walked later start
 * with more knowledge. The type info must be loaded and the bytecode blocks built before the
 * analysis starts.
 */
#include "Vorn/BytecodeAnalysis.h"

#include "Vorn/IrUtils.h"

#include "lobject.h"
#include "lstate.h"

#include <optional>
#include <string_view>

namespace Vorn
{
namespace CodeGen
{

static constexpr uint8_t kKeepType = 0xff; // a signature cell that leaves its field as it is

static void setField(uint8_t& field, uint8_t type)
{
    if (type != kKeepType)
        field = type;
}

// Arguments left out keep their cell as it was. For a one-argument builtin such as VBF_MATH_ABS,
// the call (number, number) writes result and a and does not touch b and c.
static void setSignature(BytecodeTypes& types, uint8_t result, uint8_t a = kKeepType, uint8_t b = kKeepType, uint8_t c = kKeepType)
{
    setField(types.result, result);
    setField(types.a, a);
    setField(types.b, b);
    setField(types.c, c);
}

// Overwrites only the cells that the builtin's signature fixes. An id without a case leaves types
// unchanged, so a caller reads back whatever it passed in.
void applyBuiltinCall(VornBuiltinFunction bfid, BytecodeTypes& types)
{
    // The switch is over int so that the plain 0, meaning no builtin, can be a case label beside
    // the named ids.
    switch (int(bfid))
    {
    case VBF_MATH_ABS:
    case VBF_MATH_ACOS:
    case VBF_MATH_ASIN:
    case VBF_MATH_ATAN:
    case VBF_MATH_CEIL:
    case VBF_MATH_COSH:
    case VBF_MATH_COS:
    case VBF_MATH_DEG:
    case VBF_MATH_EXP:
    case VBF_MATH_FLOOR:
    case VBF_MATH_FREXP:
    case VBF_MATH_LOG10:
    case VBF_MATH_MODF:
    case VBF_MATH_RAD:
    case VBF_MATH_SINH:
    case VBF_MATH_SIN:
    case VBF_MATH_SQRT:
    case VBF_MATH_TANH:
    case VBF_MATH_TAN:
    case VBF_BIT32_BNOT:
    case VBF_MATH_SIGN:
    case VBF_MATH_ROUND:
    case VBF_BIT32_COUNTLZ:
    case VBF_BIT32_COUNTRZ:
    case VBF_BIT32_BYTESWAP:
        setSignature(types, VBT_NUMBER, VBT_NUMBER);
        break;
    case VBF_MATH_ATAN2:
    case VBF_MATH_FMOD:
    case VBF_MATH_LDEXP:
    case VBF_MATH_LOG:
    case VBF_MATH_POW:
    case VBF_BIT32_ARSHIFT:
    case VBF_BIT32_LROTATE:
    case VBF_BIT32_LSHIFT:
    case VBF_BIT32_RROTATE:
    case VBF_BIT32_RSHIFT:
    case VBF_BIT32_EXTRACTK:
        setSignature(types, VBT_NUMBER, VBT_NUMBER, VBT_NUMBER);
        break;
    // There are cells for three arguments only, so for builtins that accept more, such as max and
    // min, the fourth argument and those after it are not described.
    case VBF_MATH_MAX:
    case VBF_MATH_MIN:
    case VBF_BIT32_BAND:
    case VBF_BIT32_BOR:
    case VBF_BIT32_BXOR:
    case VBF_BIT32_EXTRACT:
    case VBF_BIT32_REPLACE:
    case VBF_MATH_CLAMP:
    case VBF_MATH_LERP:
        setSignature(types, VBT_NUMBER, VBT_NUMBER, VBT_NUMBER, VBT_NUMBER);
        break;
    case VBF_BIT32_BTEST:
        setSignature(types, VBT_BOOLEAN, VBT_NUMBER, VBT_NUMBER, VBT_NUMBER);
        break;
    case VBF_MATH_ISNAN:
    case VBF_MATH_ISINF:
    case VBF_MATH_ISFINITE:
        setSignature(types, VBT_BOOLEAN, VBT_NUMBER);
        break;
    // These accept a value of any type, so nothing can be said of the argument and only the result
    // is set.
    case VBF_TYPE:
    case VBF_TYPEOF:
    case VBF_TOSTRING:
        setSignature(types, VBT_STRING);
        break;
    // The result is one of the values passed in, or unknown, so no fixed type can be promised.
    case VBF_ASSERT:
    case VBF_SELECT:
    case 0: // no builtin
        setSignature(types, VBT_ANY);
        break;
    case VBF_RAWLEN:
    case VBF_TONUMBER:
        setSignature(types, VBT_NUMBER);
        break;
    case VBF_RAWSET:
    case VBF_RAWGET:
        setSignature(types, VBT_ANY, VBT_TABLE);
        break;
    case VBF_RAWEQUAL:
        setSignature(types, VBT_BOOLEAN);
        break;
    // The second argument may be a position or the value to insert, so b is left alone.
    case VBF_TABLE_INSERT:
        setSignature(types, VBT_NIL, VBT_TABLE);
        break;
    case VBF_TABLE_UNPACK:
        setSignature(types, VBT_ANY, VBT_TABLE, VBT_NUMBER);
        break;
    case VBF_GETMETATABLE:
        setSignature(types, VBT_TABLE);
        break;
    case VBF_SETMETATABLE:
        setSignature(types, VBT_TABLE, VBT_TABLE, VBT_TABLE);
        break;
    case VBF_STRING_BYTE:
        setSignature(types, VBT_NUMBER, VBT_STRING, VBT_NUMBER);
        break;
    case VBF_STRING_CHAR:
        setSignature(types, VBT_STRING, VBT_NUMBER, VBT_NUMBER, VBT_NUMBER);
        break;
    case VBF_STRING_LEN:
        setSignature(types, VBT_NUMBER, VBT_STRING);
        break;
    case VBF_STRING_SUB:
        setSignature(types, VBT_STRING, VBT_STRING, VBT_NUMBER, VBT_NUMBER);
        break;
    case VBF_VECTOR:
        setSignature(types, VBT_VECTOR, VBT_NUMBER, VBT_NUMBER, VBT_NUMBER);
        break;
    case VBF_VECTOR_MAGNITUDE:
        setSignature(types, VBT_NUMBER, VBT_VECTOR);
        break;
    case VBF_VECTOR_NORMALIZE:
        setSignature(types, VBT_VECTOR, VBT_VECTOR);
        break;
    case VBF_VECTOR_CROSS:
    case VBF_VECTOR_FLOOR:
    case VBF_VECTOR_CEIL:
    case VBF_VECTOR_ABS:
    case VBF_VECTOR_SIGN:
    case VBF_VECTOR_CLAMP:
        setSignature(types, VBT_VECTOR, VBT_VECTOR, VBT_VECTOR);
        break;
    case VBF_VECTOR_DOT:
        setSignature(types, VBT_NUMBER, VBT_VECTOR, VBT_VECTOR);
        break;
    case VBF_VECTOR_MIN:
    case VBF_VECTOR_MAX:
        setSignature(types, VBT_VECTOR, VBT_VECTOR, VBT_VECTOR, VBT_VECTOR);
        break;
    case VBF_VECTOR_LERP:
        setSignature(types, VBT_VECTOR, VBT_VECTOR, VBT_VECTOR, VBT_NUMBER);
        break;
    case VBF_BUFFER_READI8:
    case VBF_BUFFER_READU8:
    case VBF_BUFFER_READI16:
    case VBF_BUFFER_READU16:
    case VBF_BUFFER_READI32:
    case VBF_BUFFER_READU32:
    case VBF_BUFFER_READF32:
    case VBF_BUFFER_READF64:
        setSignature(types, VBT_NUMBER, VBT_BUFFER, VBT_NUMBER);
        break;
    case VBF_BUFFER_WRITEU8:
    case VBF_BUFFER_WRITEU16:
    case VBF_BUFFER_WRITEU32:
    case VBF_BUFFER_WRITEF32:
    case VBF_BUFFER_WRITEF64:
        setSignature(types, VBT_NIL, VBT_BUFFER, VBT_NUMBER, VBT_NUMBER);
        break;
    case VBF_BUFFER_READINTEGER:
        setSignature(types, VBT_INTEGER, VBT_BUFFER, VBT_NUMBER);
        break;
    case VBF_BUFFER_WRITEINTEGER:
        setSignature(types, VBT_NIL, VBT_BUFFER, VBT_NUMBER, VBT_INTEGER);
        break;
    case VBF_INTEGER_CREATE:
        setSignature(types, VBT_INTEGER, VBT_NUMBER);
        break;
    case VBF_INTEGER_TONUMBER:
        setSignature(types, VBT_NUMBER, VBT_INTEGER);
        break;
    case VBF_INTEGER_NEG:
    case VBF_INTEGER_BNOT:
    case VBF_INTEGER_COUNTRZ:
    case VBF_INTEGER_COUNTLZ:
    case VBF_INTEGER_BSWAP:
        setSignature(types, VBT_INTEGER, VBT_INTEGER);
        break;
    case VBF_INTEGER_ADD:
    case VBF_INTEGER_SUB:
    case VBF_INTEGER_MUL:
    case VBF_INTEGER_DIV:
    case VBF_INTEGER_REM:
    case VBF_INTEGER_IDIV:
    case VBF_INTEGER_UDIV:
    case VBF_INTEGER_UREM:
    case VBF_INTEGER_MOD:
    case VBF_INTEGER_LSHIFT:
    case VBF_INTEGER_RSHIFT:
    case VBF_INTEGER_ARSHIFT:
    case VBF_INTEGER_LROTATE:
    case VBF_INTEGER_RROTATE:
        setSignature(types, VBT_INTEGER, VBT_INTEGER, VBT_INTEGER);
        break;
    case VBF_INTEGER_MIN:
    case VBF_INTEGER_MAX:
    case VBF_INTEGER_CLAMP:
    case VBF_INTEGER_BAND:
    case VBF_INTEGER_BOR:
    case VBF_INTEGER_BXOR:
    case VBF_INTEGER_EXTRACT:
        setSignature(types, VBT_INTEGER, VBT_INTEGER, VBT_INTEGER, VBT_INTEGER);
        break;
    case VBF_INTEGER_LT:
    case VBF_INTEGER_LE:
    case VBF_INTEGER_ULT:
    case VBF_INTEGER_ULE:
    case VBF_INTEGER_GT:
    case VBF_INTEGER_GE:
    case VBF_INTEGER_UGT:
    case VBF_INTEGER_UGE:
        setSignature(types, VBT_BOOLEAN, VBT_INTEGER, VBT_INTEGER);
        break;
    case VBF_INTEGER_BTEST:
        setSignature(types, VBT_BOOLEAN, VBT_INTEGER, VBT_INTEGER, VBT_INTEGER);
        break;
    default:
        break;
    }
}

namespace
{

// The type of a value with the given tag; tags past the buffer's have no bytecode type.
uint8_t getBytecodeTypeOfTag(int tag)
{
    // Indexed by the tag itself, so the order must follow the numbering of the value tags, and a
    // new tag in the middle needs an entry at the same place. Tag 3 gives number and tag 11
    // buffer; tag 12 or a negative one gives VBT_ANY. The entries are one byte each, which is why
    // sizeof serves as the element count.
    static constexpr uint8_t kTypes[] = {VBT_NIL, VBT_BOOLEAN, VBT_USERDATA, VBT_NUMBER, VBT_INTEGER, VBT_VECTOR, VBT_STRING, VBT_TABLE, VBT_FUNCTION,
        VBT_USERDATA, VBT_THREAD, VBT_BUFFER};
    return tag >= 0 && size_t(tag) < sizeof(kTypes) ? kTypes[tag] : uint8_t(VBT_ANY);
}

// Selects which operand pairs deriveArith can resolve by itself. Subtraction shares Add, both
// divisions share Mul, and power shares Mod.
enum class ArithRule
{
    // Number with number, or vector with vector; a mix of the two is not resolved here.
    Add,
    // Numbers and vectors may be mixed, and a vector on either side makes the result a vector.
    Mul,
    // Number with number only.
    Mod,
};

// Lets an optional type compare equal to its plain form, as the rules test with ==. That the value
// may be nil is lost in the stripped type.
uint8_t stripOptional(uint8_t type)
{
    return uint8_t(type & ~VBT_OPTIONAL_BIT);
}

// Walks one function's blocks, each from the parameter types, filling bcTypes and refining typeInfo.
class TypeInference
{
public:
    // Keeps references only, so the function, its proto and the hooks must outlive this object,
    // and irFunction.proto must not be null.
    TypeInference(IrFunction& irFunction, const HostIrHooks& hostHooks)
        : function(irFunction)
        , proto(*irFunction.proto)
        , info(irFunction.typeInfo)
        , hooks(hostHooks)
    {
        // walkBlock resets just the first maxstacksize entries; the remaining ones need a defined
        // value from the start because register numbers are used as indexes unchecked.
        regTags.fill(VBT_ANY);
    }

    // The lookup index has to be prepared first, since findRegTypeRange reads regTypeStarts on the
    // first register lookup.
    void run()
    {
        prepareRegTypeInfoLookups(info);
        // Sized by code words rather than by instructions, so a pc can be the index directly; the
        // entries at auxiliary words are not written.
        function.bcTypes.resize(proto.sizecode);

        for (const BytecodeBlock& block : function.bcBlocks)
            walkBlock(block);
    }

private:
    IrFunction& function;
    const Proto& proto;
    BytecodeTypeInfo& info;
    const HostIrHooks& hooks;

    // The current type of each register within the block being walked. Register operands are eight
    // bits wide, so 256 entries cover any of them.
    std::array<uint8_t, 256> regTags;
    // The result type the host gave for a method lookup, held until the next call instruction
    // takes it.
    uint8_t pendingCallResultType = VBT_ANY;

    // Register types do not carry over from the previous block, because a block may be entered
    // from several places. What record stored in info does carry over, so a parameter resolved in
    // one block is already known when the next one starts.
    void walkBlock(const BytecodeBlock& block)
    {
        for (int i = 0; i < proto.maxstacksize; ++i)
            regTags[i] = size_t(i) < info.argTypes.size() ? stripOptional(info.argTypes[i]) : uint8_t(VBT_ANY);
        // A type left waiting by a method lookup in another block must not reach a call in this
        // one.
        pendingCallResultType = VBT_ANY;

        // finishpc is inclusive and names the first word of the last instruction. A block whose
        // finishpc is still -1 is not walked.
        for (int pc = block.startpc; pc <= block.finishpc;)
        {
            VornOpcode op = VornOpcode(INSN_OP(proto.code[pc]));
            // The skip comes on top of the instruction's own length. A fast call of length 1 at pc
            // 10 with a skip of 3 continues at pc 14.
            pc += skipAfter(pc) + getOpLength(op);
        }
    }

    // Valid only for instructions that carry an auxiliary word; for others this would read the
    // next instruction, or past the code at the end.
    uint32_t aux(int pc) const
    {
        return proto.code[pc + 1];
    }

    // A typed range that covers pc wins over the tracked tag and is also written back to regTags.
    // Handlers look their operands up before they set the target, since the target register may be
    // one of the operands.
    uint8_t lookUp(uint8_t reg, int pc)
    {
        return getRegTag(regTags, info, reg, pc);
    }

    // The index is not checked against the constant count; it must come from an operand that names
    // a constant.
    uint8_t constantType(uint32_t index) const
    {
        return getBytecodeTypeOfTag(proto.k[index].tt);
    }

    // The string constant's text; empty for a constant that is no string.
    std::string_view constantName(uint32_t index) const
    {
        const lua_TValue& value = proto.k[index];
        if (!ttisstring(&value))
            return {};
        const TString* name = tsvalue(&value);
        // The length comes from the string object, so zero bytes inside the name are kept. The
        // view points into the constant and is valid only while that string lives.
        return std::string_view(getstr(name), name->len);
    }

    // What was derived for reg lands in its covering range, or in its parameter type when no range
    // covers pc, but only where nothing was known.
    void record(uint8_t type, uint8_t reg, int pc)
    {
        // An unknown type would add nothing.
        if (type == VBT_ANY)
            return;

        // A range that covers pc settles the matter even when its type is already known; the
        // parameter type is then not touched.
        if (BytecodeRegTypeInfo* range = findRegTypeRange(info, reg, pc))
        {
            if (range->type == VBT_ANY)
                range->type = type;
        }
        else if (reg < info.argTypes.size() && info.argTypes[reg] == VBT_ANY)
        {
            // This changes the working type info only. Entry guards are built from loadedTypeInfo,
            // so a type inferred here never becomes a check on the caller.
            info.argTypes[reg] = type;
        }
    }

    // Applies the rule of the instruction at pc; returns how many instructions beyond its own
    // length the walk skips.
    int skipAfter(int pc)
    {
        uint32_t insn = proto.code[pc];
        VornOpcode op = VornOpcode(INSN_OP(insn));

        // Fast calls are handled apart because they are the only instructions that make the walk
        // skip code.
        if (isFastCall(op))
            return fastCall(op, insn, pc);

        inferInstruction(op, insn, pc);
        return 0;
    }

    // Keeps the register's tag and the recorded result in step, so a later read of reg in this
    // block sees what this instruction wrote.
    void produce(BytecodeTypes& types, uint8_t reg, uint8_t type)
    {
        regTags[reg] = type;
        types.result = type;
    }

    // A, B and C are decoded up front for all opcodes, though some use those bits differently; a
    // handler must use only the fields its own format has. Opcodes without a case change neither
    // the types entry nor the tags.
    void inferInstruction(VornOpcode op, uint32_t insn, int pc)
    {
        BytecodeTypes& types = function.bcTypes[pc];
        uint8_t ra = uint8_t(INSN_A(insn));
        uint8_t rb = uint8_t(INSN_B(insn));
        uint8_t rc = uint8_t(INSN_C(insn));

        switch (op)
        {
        // Nil is tracked but not recorded. Since record fills only unknown types, a nil stored
        // there would shut out the type of a later load into the same variable.
        case VOP_LOADNIL:
            produce(types, ra, VBT_NIL);
            break;
        case VOP_LOADB:
            produce(types, ra, VBT_BOOLEAN);
            record(VBT_BOOLEAN, ra, pc);
            break;
        case VOP_LOADN:
            produce(types, ra, VBT_NUMBER);
            record(VBT_NUMBER, ra, pc);
            break;
        case VOP_LOADK:
            loadValue(types, ra, constantType(uint32_t(INSN_D(insn))), pc);
            break;
        case VOP_LOADKX:
            loadValue(types, ra, constantType(aux(pc)), pc);
            break;
        case VOP_MOVE:
            loadValue(types, ra, lookUp(rb, pc), pc);
            break;
        // The value is known only at run time. Producing VBT_ANY also drops the tag left by the
        // register's former content.
        case VOP_GETGLOBAL:
        case VOP_GETIMPORT:
            produce(types, ra, VBT_ANY);
            break;
        case VOP_GETUPVAL:
            // The index is checked because the list read from a type blob may be shorter than the
            // number of upvalues, or empty.
            types.a = rb < info.upvalTypes.size() ? stripOptional(info.upvalTypes[rb]) : uint8_t(VBT_ANY);
            produce(types, ra, types.a);
            break;
        case VOP_SETUPVAL:
            // The first known type stored into an untyped upvalue stays. After a number is stored,
            // GETUPVAL instructions walked later yield number. The tag is read directly, so a
            // range's type counts only if an earlier lookup wrote it back.
            if (regTags[ra] != VBT_ANY && rb < info.upvalTypes.size() && info.upvalTypes[rb] == VBT_ANY)
                info.upvalTypes[rb] = regTags[ra];
            break;
        case VOP_NEWCLOSURE:
        case VOP_DUPCLOSURE:
            produce(types, ra, VBT_FUNCTION);
            break;
        case VOP_NEWTABLE:
        case VOP_DUPTABLE:
            produce(types, ra, VBT_TABLE);
            break;
        case VOP_CONCAT:
            produce(types, ra, VBT_STRING);
            break;
        case VOP_NOT:
            types.a = lookUp(rb, pc);
            produce(types, ra, VBT_BOOLEAN);
            break;
        case VOP_LENGTH:
            types.a = lookUp(rb, pc);
            produce(types, ra, VBT_NUMBER);
            break;
        // The result is one of the two operands, and which one depends on whether the first is
        // truthy, so it stays unknown even when both types are known.
        case VOP_AND:
        case VOP_OR:
            types.a = lookUp(rb, pc);
            types.b = lookUp(rc, pc);
            produce(types, ra, VBT_ANY);
            break;
        case VOP_ANDK:
        case VOP_ORK:
            types.a = lookUp(rb, pc);
            types.b = constantType(rc);
            produce(types, ra, VBT_ANY);
            break;
        // The loop keeps its control values in three consecutive registers from ra. Both
        // instructions set the tags, but only the prepare records the type in the type info.
        case VOP_FORNPREP:
        case VOP_FORNLOOP:
            for (int i = 0; i < 3; ++i)
            {
                uint8_t reg = uint8_t(ra + i);
                regTags[reg] = VBT_NUMBER;
                if (op == VOP_FORNPREP)
                    record(VBT_NUMBER, reg, pc);
            }
            break;
        case VOP_JUMPIFEQ:
        case VOP_JUMPIFLE:
        case VOP_JUMPIFLT:
        case VOP_JUMPIFNOTEQ:
        case VOP_JUMPIFNOTLE:
        case VOP_JUMPIFNOTLT:
            // Here A is an operand and not a target. The second register sits in the low eight
            // bits of the auxiliary word.
            types.a = lookUp(ra, pc);
            types.b = lookUp(uint8_t(aux(pc) & 0xff), pc);
            break;
        case VOP_GETTABLE:
            types.a = lookUp(rb, pc);
            types.b = lookUp(rc, pc);
            produce(types, ra, VBT_ANY);
            break;
        case VOP_SETTABLE:
            types.a = lookUp(rb, pc);
            types.b = lookUp(rc, pc);
            break;
        case VOP_GETTABLEN:
            regTags[ra] = VBT_ANY;
            types.a = lookUp(rb, pc);
            types.b = VBT_NUMBER;
            types.result = regTags[ra];
            break;
        case VOP_SETTABLEN:
            types.a = lookUp(rb, pc);
            types.b = VBT_NUMBER;
            break;
        case VOP_SETTABLEKS:
        case VOP_SETUDATAKS:
            types.a = lookUp(rb, pc);
            types.b = VBT_STRING;
            break;
        case VOP_GETTABLEKS:
            fieldRead(types, ra, rb, aux(pc), pc);
            break;
        // Only the low 16 bits of the auxiliary word are the constant index: 0x00030005 names
        // constant 5. The NAMECALLUDATA case masks in the same way.
        case VOP_GETUDATAKS:
            fieldRead(types, ra, rb, aux(pc) & 0xffff, pc);
            break;
        case VOP_NAMECALL:
            methodLookUp(types, ra, rb, aux(pc), pc);
            break;
        case VOP_NAMECALLUDATA:
            methodLookUp(types, ra, rb, aux(pc) & 0xffff, pc);
            break;
        case VOP_CALL:
        case VOP_CALLFB:
            call(types, ra, pc);
            break;
        // The operand types are passed by value and so are read before arith clears ra. In x = x +
        // 1 the target is also an operand, and its old type is still seen.
        case VOP_ADD:
            arith(types, ra, lookUp(rb, pc), lookUp(rc, pc), ArithRule::Add, HostMetamethod::Add);
            break;
        case VOP_SUB:
            arith(types, ra, lookUp(rb, pc), lookUp(rc, pc), ArithRule::Add, HostMetamethod::Sub);
            break;
        case VOP_MUL:
            arith(types, ra, lookUp(rb, pc), lookUp(rc, pc), ArithRule::Mul, HostMetamethod::Mul);
            break;
        case VOP_DIV:
            arith(types, ra, lookUp(rb, pc), lookUp(rc, pc), ArithRule::Mul, HostMetamethod::Div);
            break;
        case VOP_IDIV:
            arith(types, ra, lookUp(rb, pc), lookUp(rc, pc), ArithRule::Mul, HostMetamethod::Idiv);
            break;
        case VOP_MOD:
            arith(types, ra, lookUp(rb, pc), lookUp(rc, pc), ArithRule::Mod, HostMetamethod::Mod);
            break;
        case VOP_POW:
            arith(types, ra, lookUp(rb, pc), lookUp(rc, pc), ArithRule::Mod, HostMetamethod::Pow);
            break;
        case VOP_ADDK:
            arith(types, ra, lookUp(rb, pc), constantType(rc), ArithRule::Add, HostMetamethod::Add);
            break;
        case VOP_SUBK:
            arith(types, ra, lookUp(rb, pc), constantType(rc), ArithRule::Add, HostMetamethod::Sub);
            break;
        case VOP_MULK:
            arith(types, ra, lookUp(rb, pc), constantType(rc), ArithRule::Mul, HostMetamethod::Mul);
            break;
        case VOP_DIVK:
            arith(types, ra, lookUp(rb, pc), constantType(rc), ArithRule::Mul, HostMetamethod::Div);
            break;
        case VOP_IDIVK:
            arith(types, ra, lookUp(rb, pc), constantType(rc), ArithRule::Mul, HostMetamethod::Idiv);
            break;
        case VOP_MODK:
            arith(types, ra, lookUp(rb, pc), constantType(rc), ArithRule::Mod, HostMetamethod::Mod);
            break;
        case VOP_POWK:
            arith(types, ra, lookUp(rb, pc), constantType(rc), ArithRule::Mod, HostMetamethod::Pow);
            break;
        // In the reversed forms B is the constant on the left and C the register on the right, so
        // the operands keep their source order for the host's metamethod query.
        case VOP_SUBRK:
            arith(types, ra, constantType(rb), lookUp(rc, pc), ArithRule::Add, HostMetamethod::Sub);
            break;
        case VOP_DIVRK:
            arith(types, ra, constantType(rb), lookUp(rc, pc), ArithRule::Mul, HostMetamethod::Div);
            break;
        case VOP_MINUS:
            negate(types, ra, lookUp(rb, pc));
            break;
        default:
            break;
        }
    }

    // For plain copies and constants the source and the result have the same type. An unknown type
    // still overwrites the old tag, while record ignores it.
    void loadValue(BytecodeTypes& types, uint8_t reg, uint8_t type, int pc)
    {
        types.a = type;
        produce(types, reg, type);
        record(type, reg, pc);
    }

    // The object is looked up before ra is cleared, as a read such as v = v.x may use one register
    // for both. The result stays unknown unless the object is a vector or a custom userdata.
    void fieldRead(BytecodeTypes& types, uint8_t ra, uint8_t rb, uint32_t k, int pc)
    {
        types.a = lookUp(rb, pc);
        types.b = constantType(k);
        regTags[ra] = VBT_ANY;
        types.result = VBT_ANY;

        std::string_view name = constantName(k);

        if (types.a == VBT_VECTOR)
        {
            // Setting bit 0x20 folds an ASCII capital to lower case: 'X' is 0x58 and becomes 0x78,
            // 'x'. Such one-letter components are numbers without asking the host; other names go
            // to its hook if there is one.
            if (name.size() == 1 && ((name[0] | 0x20) == 'x' || (name[0] | 0x20) == 'y' || (name[0] | 0x20) == 'z'))
                produce(types, ra, VBT_NUMBER);
            else if (hooks.vectorFieldBytecodeType)
                produce(types, ra, hooks.vectorFieldBytecodeType(name.data(), name.size()));
        }
        else if (isCustomUserdataBytecodeType(types.a) && hooks.userdataFieldBytecodeType)
        {
            produce(types, ra, hooks.userdataFieldBytecodeType(types.a, name.data(), name.size()));
        }
    }

    // The lookup leaves the method in ra and the object in ra + 1 as the first argument, so two
    // tags change. types.a is read first because rb may be either of those registers.
    void methodLookUp(BytecodeTypes& types, uint8_t ra, uint8_t rb, uint32_t k, int pc)
    {
        types.a = lookUp(rb, pc);
        types.b = constantType(k);
        regTags[ra] = VBT_FUNCTION;
        regTags[uint8_t(ra + 1)] = types.a;
        types.result = VBT_FUNCTION;

        std::string_view name = constantName(k);

        // The lookup itself yields a function; what the host reports is the type the method will
        // return, which only the following call can use.
        if (types.a == VBT_VECTOR && hooks.vectorNamecallBytecodeType)
            pendingCallResultType = hooks.vectorNamecallBytecodeType(name.data(), name.size());
        else if (isCustomUserdataBytecodeType(types.a) && hooks.userdataNamecallBytecodeType)
            pendingCallResultType = hooks.userdataNamecallBytecodeType(types.a, name.data(), name.size());
    }

    void call(BytecodeTypes& types, uint8_t ra, int pc)
    {
        // Without a waiting type the tag of ra is left alone. That keeps a result type set by
        // fastCall when the walk then lands on the CALL itself.
        if (pendingCallResultType != VBT_ANY)
            produce(types, ra, pendingCallResultType);

        record(types.result, ra, pc);
        // Cleared so that one method lookup types one call at most.
        pendingCallResultType = VBT_ANY;
    }

    // No value means the host was not asked, either for want of a hook or because neither operand
    // is a custom userdata. One such operand on either side is enough.
    std::optional<uint8_t> askHost(uint8_t a, uint8_t b, HostMetamethod method) const
    {
        if (hooks.userdataMetamethodBytecodeType && (isCustomUserdataBytecodeType(a) || isCustomUserdataBytecodeType(b)))
            return hooks.userdataMetamethodBytecodeType(a, b, method);
        return std::nullopt;
    }

    // Tries the built-in number and vector rules before the host. Under Mul, number with vector
    // gives vector, vector with number gives vector, and number with number gives number. Under
    // Add, number with vector matches no rule and ends with no value, as askHost handles custom
    // userdata only.
    std::optional<uint8_t> deriveArith(uint8_t a, uint8_t b, ArithRule rule, HostMetamethod method) const
    {
        if (rule == ArithRule::Mul && (a == VBT_VECTOR || a == VBT_NUMBER))
        {
            // a number or vector scaled by anything else is left to the run, the host unasked
            if (b != VBT_NUMBER && b != VBT_VECTOR)
                return std::nullopt;
            return a == VBT_VECTOR ? uint8_t(VBT_VECTOR) : b;
        }

        if (rule == ArithRule::Add && a == VBT_VECTOR && b == VBT_VECTOR)
            return uint8_t(VBT_VECTOR);

        // Mul with a number on the left has already returned above, so this serves Add and Mod.
        if (rule != ArithRule::Mul && a == VBT_NUMBER && b == VBT_NUMBER)
            return uint8_t(VBT_NUMBER);

        return askHost(a, b, method);
    }

    // An operation that cannot be derived gives VBT_ANY, which also removes the old tag of ra.
    void arith(BytecodeTypes& types, uint8_t ra, uint8_t a, uint8_t b, ArithRule rule, HostMetamethod method)
    {
        types.a = a;
        types.b = b;
        regTags[ra] = VBT_ANY;
        produce(types, ra, deriveArith(a, b, rule, method).value_or(uint8_t(VBT_ANY)));
    }

    void negate(BytecodeTypes& types, uint8_t ra, uint8_t a)
    {
        types.a = a;
        regTags[ra] = VBT_ANY;
        types.result = VBT_ANY;

        // Numbers and vectors keep their type when negated. For custom userdata the host is asked
        // with VBT_ANY in place of the missing second operand.
        if (a == VBT_NUMBER || a == VBT_VECTOR)
            produce(types, ra, a);
        else if (hooks.userdataMetamethodBytecodeType && isCustomUserdataBytecodeType(a))
            produce(types, ra, hooks.userdataMetamethodBytecodeType(a, VBT_ANY, HostMetamethod::Unm));
    }

    // The builtin's signature gives the argument and result types; the argument set-up up to the
    // CALL is skipped.
    int fastCall(VornOpcode op, uint32_t insn, int pc)
    {
        BytecodeTypes& types = function.bcTypes[pc];
        int skip = INSN_C(insn);
        // The skip counts from the word after this one, so the CALL is at pc + skip + 1: with pc
        // 10 and skip 3 it is at 14. Its A register is where the result goes, and the arguments
        // follow it.
        uint8_t callA = uint8_t(INSN_A(proto.code[pc + skip + 1]));
        uint8_t rb = uint8_t(INSN_B(insn));

        // Must run before the switch below, which copies the signature's argument types from types
        // into the registers.
        applyBuiltinCall(VornBuiltinFunction(INSN_A(insn)), types);

        switch (op)
        {
        // The plain form names no argument registers, so the arguments are those of the CALL,
        // right after callA.
        case VOP_FASTCALL:
            regTags[uint8_t(callA + 1)] = types.a;
            regTags[uint8_t(callA + 2)] = types.b;
            regTags[uint8_t(callA + 3)] = types.c;
            break;
        // Only the first argument is in a register; the second one of the 2K form is a constant
        // and has no tag to set.
        case VOP_FASTCALL1:
        case VOP_FASTCALL2K:
            regTags[rb] = types.a;
            break;
        case VOP_FASTCALL2:
            regTags[rb] = types.a;
            regTags[aux(pc) & 0xff] = types.b;
            break;
        // The second and third registers are packed into the auxiliary word, one per byte from the
        // bottom: 0x0705 means registers 5 and 7.
        case VOP_FASTCALL3:
            regTags[rb] = types.a;
            regTags[aux(pc) & 0xff] = types.b;
            regTags[(aux(pc) >> 8) & 0xff] = types.c;
            break;
        default:
            break;
        }

        // Written after the arguments, so the result type wins if an argument came from the same
        // register.
        regTags[callA] = types.result;
        record(types.result, callA, pc);
        return skip;
    }
};

} // namespace

// Leaves its results in function.bcTypes and in the refined function.typeInfo; the walker itself
// is temporary.
void analyzeBytecodeTypes(IrFunction& function, const HostIrHooks& hooks)
{
    TypeInference(function, hooks).run();
}

} // namespace CodeGen
} // namespace Vorn
