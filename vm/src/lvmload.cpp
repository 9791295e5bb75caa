/*
 * Turns a bytecode blob into a callable closure on the Lua stack, and resolves the import paths
 * that constants name. Loading runs inside one protected call: the version bytes are checked, the
 * blob is decoded whole, then strings, userdata type numbers and prototypes are built in that
 * order, because each stage indexes the results of the ones before it. A single loader record
 * carries these tables between the steps and lives outside the protected call, so they can be
 * freed after an error too. The collector is held off throughout. The import resolver also runs on
 * its own, outside a load.
 */
#include "lvm.h"

#include "lclass.h"
#include "ldebug.h"
#include "ldo.h"
#include "lfunc.h"
#include "lgc.h"
#include "lmem.h"
#include "lstring.h"
#include "ltable.h"

#include "Vorn/Bytecode.h"
#include "Vorn/BytecodeReader.h"
#include "Vorn/Common.h"

#include <string>
#include <vector>

// Turns field accesses on userdata with host atoms into the direct userdata opcodes.
VORN_FASTFLAGVARIABLE(VornUdataDirectAccess6)
// Read by the native side's cost model.
VORN_FASTFLAGVARIABLE(VornCostModel)

namespace
{

// Counts of a prototype's arrays are ints.
const uint32_t kMaxArrayCount = 1u << 31;

const size_t kChunkIdSize = 256;

// State shared by the load steps. The strings and protos arrays are temporary; the objects they
// point to belong to the collector and outlive them.
struct Loader
{
    Loader(lua_State* L, const char* chunkname, std::string_view data, int envindex)
        : L(L)
        , chunkname(chunkname)
        , data(data)
        , envindex(envindex)
    {
    }

    lua_State* L;
    const char* chunkname;
    std::string_view data;
    // Zero selects the thread's globals, a positive value counts from the stack base and a
    // negative one from the top.
    int envindex;

    Vorn::BytecodeBlob blob;
    LuaTable* env = nullptr;
    TString* source = nullptr;

    // Both indexed by the blob's ids and charged to category 0; freed when loading ends.
    TString** strings = nullptr;
    size_t stringcount = 0;
    Proto** protos = nullptr;
    size_t protocount = 0;

    // Indexed by a tagged type's distance from VBT_TAGGED_USERDATA_BASE; filled and read only for
    // types version 3.
    uint8_t remap[VBT_TAGGED_USERDATA_END - VBT_TAGGED_USERDATA_BASE] = {};

    // Stays 0 on success and becomes 1 when a step has pushed its own message without raising an
    // error.
    int result = 0;
};

// The chunk's display name as error messages show it.
std::string displayname(const char* chunkname)
{
    // The returned text may lie in this buffer, so it is copied into a std::string before the
    // buffer goes out of scope.
    char buf[kChunkIdSize];
    return luaO_chunkid(buf, sizeof(buf), chunkname, strlen(chunkname));
}

// The new string is held by nothing until it reaches the stack, which is fine here because callers
// run while collection is held off.
void pushtext(lua_State* L, const std::string& text)
{
    TString* ts = luaS_newlstr(L, text.data(), text.size());
    if (L->top >= L->stack_last)
        luaD_growstack(L, 1);
    setsvalue(L->top, ts);
    L->top++;
}

// A blob that decodes but cannot be built, such as a template key that is no string.
[[noreturn]] void malformed(const Loader& ld, const char* what)
{
    // Raises, so control leaves the whole build and returns to the protected call in vorn_load,
    // which moves the message into place.
    luaG_runerrorL(ld.L, "%s: malformed bytecode (%s)", displayname(ld.chunkname).c_str(), what);
}

// The format must take one string and three ints, in that order. The message stays on the stack
// and the 1 returned becomes the load's result; no error is raised.
int refuse(Loader& ld, const char* fmt, int expectedmin, int expectedmax, int got)
{
    luaO_pushfstring(ld.L, fmt, displayname(ld.chunkname).c_str(), expectedmin, expectedmax, got);
    return 1;
}

// The version bytes come first so that their errors name what the blob claims to be.
int checkversions(Loader& ld)
{
    // This cursor is separate from the decoder's: readBlob starts again from the first byte of the
    // data.
    Vorn::BlobCursor in(ld.data);
    uint8_t version = in.byte();

    if (in.failed())
        return 0; // the reader reports the empty blob

    // Version 0 marks a blob that carries an error message instead of code: what follows the
    // version byte is text, appended to the chunk's name.
    if (version == 0)
    {
        pushtext(ld.L, displayname(ld.chunkname) + std::string(in.rest()));
        return 1;
    }

    if (version < VBC_VERSION_MIN || version > VBC_VERSION_MAX)
        return refuse(ld, "%s: bytecode version mismatch (expected [%d..%d], got %d)", VBC_VERSION_MIN, VBC_VERSION_MAX, version);

    if (version >= 4)
    {
        // A blob that ends before this byte is not refused here; the function returns 0 and leaves
        // the truncated data to readBlob.
        uint8_t typesversion = in.byte();
        if (!in.failed() && (typesversion < VBC_TYPE_VERSION_MIN || typesversion > VBC_TYPE_VERSION_MAX))
            return refuse(
                ld, "%s: bytecode type version mismatch (expected [%d..%d], got %d)", VBC_TYPE_VERSION_MIN, VBC_TYPE_VERSION_MAX, typesversion);
    }

    return 0;
}

// Must run before the load pushes anything, since a negative index is measured from the current
// top.
LuaTable* loadenv(const Loader& ld)
{
    lua_State* L = ld.L;
    if (ld.envindex == 0)
        return L->globals;

    // Index 1 gives L->base and index -1 gives L->top - 1. The range test below comes before the
    // tag is read, so an index outside the frame raises an error instead of reading a stray slot.
    StkId o = ld.envindex > 0 ? L->base + (ld.envindex - 1) : L->top + ld.envindex;
    if (o < L->base || o >= L->top || o->tt != LUA_TTABLE)
        luaG_runerrorL(L, "%s: the load environment is not a table", displayname(ld.chunkname).c_str());
    return hvalue(o);
}

// Counts of 2^31 or more raise an error, so the casts of these counts to int elsewhere cannot
// overflow; 2147483647 is the largest that passes. A count of zero allocates nothing and gives
// null, which freearray accepts.
template<typename T>
T* newarray(lua_State* L, size_t n, uint8_t memcat)
{
    if (n >= kMaxArrayCount)
        luaM_toobig(L);
    return n == 0 ? nullptr : luaM_newarray(L, n, T, memcat);
}

// The count and category must equal those given to newarray, since the allocator's accounting
// depends on both.
template<typename T>
void freearray(lua_State* L, T* block, size_t n, uint8_t memcat)
{
    if (block)
        luaM_freearray(L, block, n, T, memcat);
}

// The counter sticks at 0 once it wraps: after id 4294967295 is handed out, each later prototype
// gets 0, so no nonzero id is ever issued twice.
int nextprotoid(global_State* g)
{
    unsigned int id = g->nextprotoid;
    if (id != 0)
        g->nextprotoid = id + 1;
    return int(id);
}

// References are one-based, with 0 for no string: 1 gives strings[0] and 0 gives null.
TString* stringref(const Loader& ld, uint32_t ref)
{
    return ref == 0 ? nullptr : ld.strings[ref - 1];
}

void readstrings(Loader& ld)
{
    size_t count = ld.blob.strings.size();
    ld.strings = newarray<TString*>(ld.L, count, 0);
    // Set after the allocation succeeds. If newarray raises, the pointer is still null and the
    // count 0, so the cleanup in vorn_load stays consistent.
    ld.stringcount = count;

    for (size_t i = 0; i < count; ++i)
        ld.strings[i] = luaS_newlstr(ld.L, ld.blob.strings[i].data(), ld.blob.strings[i].size());
}

void readuserdataremap(Loader& ld)
{
    // Types the host does not map fall back to plain userdata. A byte fill is enough because each
    // entry is one byte.
    memset(ld.remap, VBT_USERDATA, sizeof(ld.remap));

    auto remapper = ld.L->global->ecb.userdataremap;
    for (const Vorn::BlobUserdataType& type : ld.blob.userdataTypes)
    {
        // Type indexes are one-based, so index 1 fills remap[0]. An index beyond the table is
        // skipped, and without a remapper the defaults stand.
        if (type.index > sizeof(ld.remap) || !remapper)
            continue;

        std::string_view name = ld.blob.strings[type.name - 1];
        ld.remap[type.index - 1] = remapper(ld.L, name.data(), name.size());
    }
}

// Changes tagged types alone: VBT_TAGGED_USERDATA_BASE + 2 becomes remap[2], while a type outside
// the range is left as it is.
void remaptype(const Loader& ld, uint8_t& type)
{
    if (type >= VBT_TAGGED_USERDATA_BASE && type < VBT_TAGGED_USERDATA_END)
        type = ld.remap[type - VBT_TAGGED_USERDATA_BASE];
}

// Writes seven bits per byte, lowest first, with the high bit set while more follow. 300 becomes
// 172 then 2; 0 still produces one byte, because the loop tests at its end.
void appendvarint(std::string& out, size_t value)
{
    do
    {
        uint8_t b = value & 127;
        value >>= 7;
        out.push_back(char(value ? b | 128 : b));
    } while (value);
}

// The block as the native side reads it: version 1 kept only the function type, so it gets
// the later layout with no upvalue types and no register ranges.
std::string typeinfoblock(const Loader& ld, const Vorn::BlobFunction& f)
{
    if (ld.blob.typesVersion >= 2)
        return std::string(f.typeInfo);

    // The header is the function type's length, then two zero bytes for the empty upvalue and
    // range counts. A 5-byte function type gives 5, 0, 0 and its own bytes, 8 in total.
    std::string block;
    appendvarint(block, f.typeInfo.size());
    block.append(2, '\0');
    block.append(f.typeInfo);
    return block;
}

// Userdata types are numbered per blob; the host's remapper gives them its own numbers.
void remaptypeinfo(const Loader& ld, const Vorn::BlobFunction& f, uint8_t* block)
{
    // The decoded parts are views into f.typeInfo, so pointer distance gives their position. It
    // holds for the copy as well, because the block is a byte-for-byte copy for types version 2
    // and up.
    auto offset = [&](std::string_view part) { return size_t(part.data() - f.typeInfo.data()); };

    // the function tag and the parameter count are not types
    for (size_t i = 2; i < f.signature.size(); ++i)
        remaptype(ld, block[offset(f.signature) + i]);
    for (size_t i = 0; i < f.upvalueTypes.size(); ++i)
        remaptype(ld, block[offset(f.upvalueTypes) + i]);
    for (const Vorn::BlobTypedLocal& range : f.typedLocals)
        remaptype(ld, block[offset(range.raw)]);
}

void readtypeinfo(const Loader& ld, const Vorn::BlobFunction& f, Proto* p)
{
    if (f.typeInfo.empty())
        return;

    std::string block = typeinfoblock(ld, f);
    p->typeinfo = newarray<uint8_t>(ld.L, block.size(), p->memcat);
    p->sizetypeinfo = int(block.size());
    memcpy(p->typeinfo, block.data(), block.size());

    // Must match the test in readchunk that fills the remap table; with another version the table
    // would still be all zero.
    if (ld.blob.typesVersion == 3)
        remaptypeinfo(ld, f, p->typeinfo);
}

void readcode(lua_State* L, const Vorn::BlobFunction& f, Proto* p)
{
    p->code = newarray<uint32_t>(L, f.code.size(), p->memcat);
    p->sizecode = int(f.code.size());
    for (size_t i = 0; i < f.code.size(); ++i)
        p->code[i] = f.code[i];
    p->codeentry = p->code;
}

void setnumber(lua_TValue* o, double n)
{
    o->value.n = n;
    o->tt = LUA_TNUMBER;
}

// Returns the writable slot for the key, adding it if absent; a repeated key yields the same slot
// again. The pointer is good only until the table rehashes.
lua_TValue* newstrkey(const Loader& ld, LuaTable* t, const lua_TValue* key)
{
    if (!ttisstring(key))
        malformed(ld, "a table template key is not a string constant");
    return luaH_setstr(ld.L, t, tsvalue(key));
}

// Builds a template that fixes the keys and gives each of them the placeholder 0.
void readtableshape(const Loader& ld, const Vorn::BlobConstant& c, Proto* p, lua_TValue* out)
{
    LuaTable* t = luaH_new(ld.L, 0, int(c.keys.size()));
    sethvalue(out, t);
    for (uint32_t key : c.keys)
        setnumber(newstrkey(ld, t, &p->k[key]), 0);
}

void readtablewithconstants(const Loader& ld, const Vorn::BlobConstant& c, Proto* p, lua_TValue* out)
{
    // Sized for all keys up front, so the insertions below do not rehash and the slot pointers
    // kept in nilvalued remain usable until the last loop.
    LuaTable* t = luaH_new(ld.L, 0, int(c.keys.size()));

    // a key whose value is nil keeps its node, so it holds 0 until every key is in
    std::vector<lua_TValue*> nilvalued;
    for (size_t i = 0; i < c.keys.size(); ++i)
    {
        lua_TValue* slot = newstrkey(ld, t, &p->k[c.keys[i]]);
        setnumber(slot, 0);

        // A negative index means the key has no constant value and keeps its 0. With values -1, a
        // constant 5 and a constant nil, the three keys end up as 0, 5 and nil.
        if (c.values[i] >= 0)
        {
            const lua_TValue* value = &p->k[c.values[i]];
            if (ttisnil(value))
                nilvalued.push_back(slot);
            else
                setobj(slot, value);
        }
    }

    for (lua_TValue* slot : nilvalued)
        setnilvalue(slot);

    sethvalue(out, t);
}

// The first two components go in the value and the third goes bit for bit into extra. The fourth
// is dropped.
void setvector(lua_TValue* o, const float (&v)[4])
{
    o->value.v[0] = v[0];
    o->value.v[1] = v[1];
    memcpy(&o->extra, &v[2], sizeof(float));
    o->tt = LUA_TVECTOR;
}

// Negation is done on the unsigned value, where wrapping is defined. A negative 5 becomes 2^64 -
// 5, which reads back as -5, and a magnitude of 2^63 gives the smallest integer without signed
// overflow.
void setinteger(lua_TValue* o, bool negative, uint64_t magnitude)
{
    o->value.l = (long long)(negative ? 0 - magnitude : magnitude);
    o->tt = LUA_TINTEGER;
}

// The caller supplies the error text, so the message says which part of the class was wrong.
TString* stringconstant(const Loader& ld, const Proto* p, uint32_t index, const char* what)
{
    const lua_TValue* k = &p->k[index];
    if (!ttisstring(k))
        malformed(ld, what);
    return tsvalue(k);
}

// Member names map to their positions, instance fields first.
void readclassshape(const Loader& ld, const Vorn::BlobConstant& c, Proto* p, lua_TValue* out)
{
    TString* name = stringconstant(ld, p, c.id, "a class name is not a string constant");
    std::vector<TString*> names;
    for (uint32_t index : c.keys)
        names.push_back(stringconstant(ld, p, index, "a class member name is not a string constant"));
    for (int32_t index : c.values)
        names.push_back(stringconstant(ld, p, uint32_t(index), "a class member name is not a string constant"));

    // With two keys and one value the names map to 0, 1 and 2, matching the order of the names
    // array handed to luaR_newclass. The table is made read-only after it is filled.
    LuaTable* members = luaH_new(ld.L, 0, int(names.size()));
    sethvalue(out, members);
    for (size_t i = 0; i < names.size(); ++i)
        setnumber(luaH_setstr(ld.L, members, names[i]), double(i));
    members->readonly = 1;

    VornClass* cls = luaR_newclass(ld.L, name, members, names.data(), unsigned(c.keys.size()), unsigned(c.values.size()));
    setclassvalue(out, cls);
}

// Packs the arguments of luaV_getimport into the single pointer a protected call accepts. The
// result slot is an offset because growing the stack can move it.
struct ImportCall
{
    LuaTable* env;
    lua_TValue* k;
    ptrdiff_t res;
    uint32_t id;
};

// Nil propagation is on, so a path through a missing global ends in nil instead of an error for
// indexing nil.
void runimport(lua_State* L, void* ud)
{
    ImportCall* call = static_cast<ImportCall*>(ud);
    luaV_getimport(L, call->env, call->k, L->stack + call->res, call->id, true);
}

// A failed resolution leaves nil: the interpreter resolves the import again when it runs.
void resolveimport(lua_State* L, LuaTable* env, Proto* p, uint32_t id, lua_TValue* out)
{
    if (L->top >= L->stack_last)
        luaD_growstack(L, 1);
    setnilvalue(L->top);
    L->top++;

    ptrdiff_t res = L->top - 1 - L->stack;
    ImportCall call = {env, p->k, res, id};
    int status = luaD_rawrunprotected(L, runimport, &call);

    // The address is worked out again because the call may have moved the stack. Resetting top to
    // it afterwards pops the scratch slot along with anything a failed call left above.
    StkId value = L->stack + res;
    if (status != LUA_OK)
        setnilvalue(value);
    setobj(out, value);
    L->top = value;
}

// Expects out to hold nil already, since some cases leave it untouched.
void readconstant(Loader& ld, const Vorn::BlobConstant& c, Proto* p, lua_TValue* out)
{
    lua_State* L = ld.L;

    switch (c.tag)
    {
    case VCONST_BOOLEAN:
        out->value.b = c.boolean;
        out->tt = LUA_TBOOLEAN;
        break;
    case VCONST_NUMBER:
        setnumber(out, c.number);
        break;
    case VCONST_STRING:
        setsvalue(out, stringref(ld, c.id));
        break;
    // In an environment that is not safe, the constant keeps the nil set by readconstants.
    case VCONST_IMPORT:
        // only a safe environment keeps the value an import had at load time
        if (ld.env->safeenv)
            resolveimport(L, ld.env, p, c.import, out);
        break;
    case VCONST_TABLE:
        readtableshape(ld, c, p, out);
        break;
    case VCONST_CLOSURE:
    {
        // The child must have been built already, so its id has to be lower than that of the
        // function being read.
        Proto* child = ld.protos[c.id];
        Closure* cl = luaF_newLclosure(L, child->nups, ld.env, child);
        // No upvalues are captured at this point, so a closure that needs some is marked as
        // preloaded.
        cl->preload = child->nups > 0;
        setclvalue(out, cl);
        break;
    }
    case VCONST_VECTOR:
        setvector(out, c.vector);
        break;
    case VCONST_TABLE_WITH_CONSTANTS:
        readtablewithconstants(ld, c, p, out);
        break;
    case VCONST_INTEGER:
        setinteger(out, c.negative, c.magnitude);
        break;
    case VCONST_CLASS_SHAPE:
        readclassshape(ld, c, p, out);
        break;
    default:
        // nil and unknown tags
        break;
    }
}

// Works in two passes: all slots become nil, then each is filled in order. A constant can
// therefore refer to earlier ones, while a reference to a later one reads nil, which the string
// checks reject as malformed.
void readconstants(Loader& ld, const Vorn::BlobFunction& f, Proto* p)
{
    size_t count = f.constants.size();
    p->k = newarray<lua_TValue>(ld.L, count, p->memcat);
    for (size_t i = 0; i < count; ++i)
        setnilvalue(&p->k[i]);
    p->sizek = int(count);

    for (size_t i = 0; i < count; ++i)
        readconstant(ld, f.constants[i], p, &p->k[i]);
}

// VOP_NOP stands for no direct form and tells the caller to leave the instruction alone.
VornOpcode udataopcode(uint8_t op)
{
    switch (op)
    {
    case VOP_GETTABLEKS:
        return VOP_GETUDATAKS;
    case VOP_SETTABLEKS:
        return VOP_SETUDATAKS;
    case VOP_NAMECALL:
        return VOP_NAMECALLUDATA;
    default:
        return VOP_NOP;
    }
}

// Field names with a host atom can reach a userdata's members directly.
void rewriteudataaccess(lua_State* L, Proto* p)
{
    // Steps by instruction length so that operand words are not taken for opcodes. The length is
    // read after a possible rewrite, so each direct opcode must be as long as the one it replaces.
    for (int pc = 0; pc < p->sizecode; pc += Vorn::getOpLength(VornOpcode(INSN_OP(p->code[pc]))))
    {
        uint32_t& insn = p->code[pc];
        VornOpcode target = udataopcode(uint8_t(INSN_OP(insn)));
        if (target == VOP_NOP || pc + 1 >= p->sizecode)
            continue;

        // The following word holds the name's constant index. The general opcode stays unless that
        // index is below 65536, lies inside k and refers to a string.
        uint32_t kindex = p->code[pc + 1];
        if (kindex >= 65536 || kindex >= uint32_t(p->sizek) || !ttisstring(&p->k[kindex]))
            continue;

        // A negative atom means the host does not know the name. The rewrite replaces the low
        // byte, so the operands in the upper 24 bits are kept.
        if (luaS_atom(L, tsvalue(&p->k[kindex])) >= 0)
            insn = (insn & ~0xffu) | target;
    }
}

// Copies pointers out of the loader's table, so children need to come before their parent in the
// blob.
void readchildren(const Loader& ld, const Vorn::BlobFunction& f, Proto* p)
{
    p->p = newarray<Proto*>(ld.L, f.children.size(), p->memcat);
    p->sizep = int(f.children.size());
    for (size_t i = 0; i < f.children.size(); ++i)
        p->p[i] = ld.protos[f.children[i]];
}

void readlineinfo(lua_State* L, const Vorn::BlobFunction& f, Proto* p)
{
    p->linegaplog2 = f.lineGapLog2;

    size_t code = size_t(p->sizecode);
    size_t intervals = f.baselineDeltas.size();
    // One block holds a byte per instruction, padding to a multiple of 4, then the int baselines.
    // For 10 instructions and 2 intervals the baselines start at byte 12 and, with 4-byte ints,
    // the size is 20.
    size_t aligned = (code + 3) & ~size_t(3);
    size_t size = aligned + intervals * sizeof(int);

    p->lineinfo = newarray<uint8_t>(L, size, p->memcat);
    p->sizelineinfo = int(size);
    if (!p->lineinfo)
        return;
    p->abslineinfo = reinterpret_cast<int*>(p->lineinfo + aligned);

    // Offsets are stored as differences and summed modulo 256: stored bytes 3 and 255 yield 3 and
    // 2, so a step backwards works.
    uint8_t offset = 0;
    for (size_t i = 0; i < code; ++i)
    {
        offset = uint8_t(offset + uint8_t(f.lineOffsets[i]));
        p->lineinfo[i] = offset;
    }

    uint32_t line = 0;
    for (size_t i = 0; i < intervals; ++i)
    {
        line += f.baselineDeltas[i];
        p->abslineinfo[i] = int(line);
    }
}

// A name reference of 0 leaves a null name for that local or upvalue.
void readdebuginfo(const Loader& ld, const Vorn::BlobFunction& f, Proto* p)
{
    p->locvars = newarray<LocVar>(ld.L, f.locals.size(), p->memcat);
    p->sizelocvars = int(f.locals.size());
    for (size_t i = 0; i < f.locals.size(); ++i)
    {
        const Vorn::BlobLocal& local = f.locals[i];
        p->locvars[i] = {stringref(ld, local.name), int(local.startpc), int(local.endpc), local.reg};
    }

    p->upvalues = newarray<TString*>(ld.L, f.upvalueNames.size(), p->memcat);
    p->sizeupvalues = int(f.upvalueNames.size());
    for (size_t i = 0; i < f.upvalueNames.size(); ++i)
        p->upvalues[i] = stringref(ld, f.upvalueNames[i]);
}

// Kind and position come from the blob; the two remaining fields of each record start at zero.
void readcallsites(lua_State* L, const Vorn::BlobFunction& f, Proto* p)
{
    p->callsites = newarray<CallSiteRecord>(L, f.callSites.size(), p->memcat);
    p->sizecallsites = uint32_t(f.callSites.size());
    for (size_t i = 0; i < f.callSites.size(); ++i)
        p->callsites[i] = {f.callSites[i].kind, int(f.callSites[i].pc), 0, 0};
}

Proto* readproto(Loader& ld, const Vorn::BlobFunction& f, uint32_t id)
{
    lua_State* L = ld.L;

    Proto* p = luaF_newproto(L);
    p->source = ld.source;
    // The position within this blob, which repeats from one load to the next, whereas protoid
    // comes from a counter shared by the global state.
    p->bytecodeid = int(id);
    p->protoid = nextprotoid(L->global);

    p->maxstacksize = f.maxstacksize;
    p->numparams = f.numparams;
    p->nups = f.numupvalues;
    p->is_vararg = f.isvararg;
    p->flags = f.flags;

    readtypeinfo(ld, f, p);
    readcode(L, f, p);
    // Needs the loader's env and lower-numbered prototypes. Code and constants must both be in
    // place before rewriteudataaccess, which looks up names through them.
    readconstants(ld, f, p);

    if (FFlag::VornUdataDirectAccess6.value)
        rewriteudataaccess(L, p);

    readchildren(ld, f, p);

    p->linedefined = int(f.linedefined);
    p->debugname = stringref(ld, f.debugname);

    if (f.hasLines)
        readlineinfo(L, f, p);
    if (f.hasDebugInfo)
        readdebuginfo(ld, f, p);

    readcallsites(L, f, p);
    p->cost = f.hasCost ? f.cost : 0;
    return p;
}

// Builds in ascending id order, which is what lets closures and child lists refer to lower ids.
// Entries start as null until their prototype is complete.
void readprotos(Loader& ld)
{
    size_t count = ld.blob.functions.size();
    ld.protos = newarray<Proto*>(ld.L, count, 0);
    ld.protocount = count;
    for (size_t i = 0; i < count; ++i)
        ld.protos[i] = nullptr;

    for (size_t id = 0; id < count; ++id)
        ld.protos[id] = readproto(ld, ld.blob.functions[id], uint32_t(id));
}

void pushmain(Loader& ld)
{
    lua_State* L = ld.L;
    // The main function is given no upvalues; it reaches globals through the load environment.
    Closure* cl = luaF_newLclosure(L, 0, ld.env, ld.protos[ld.blob.mainFunction]);
    if (L->top >= L->stack_last)
        luaD_growstack(L, 1);
    setclvalue(L->top, cl);
    L->top++;
}

// Reports failure in two ways: a refused version or undecodable blob pushes a message and sets
// result, while later failures raise. vorn_load turns both into the same outcome.
void readchunk(lua_State* L, void* ud)
{
    Loader& ld = *static_cast<Loader*>(ud);

    if ((ld.result = checkversions(ld)) != 0)
        return;

    if (std::optional<Vorn::BlobError> error = Vorn::readBlob(ld.data, ld.blob, Vorn::UnknownConstants::AsNil))
    {
        luaO_pushfstring(L, "%s: malformed bytecode (%s at offset %d)", displayname(ld.chunkname).c_str(), error->message, int(error->offset));
        ld.result = 1;
        return;
    }

    // Set before the prototypes are read, because closures and resolved imports use this
    // environment.
    ld.env = loadenv(ld);
    ld.source = luaS_new(L, ld.chunkname);

    readstrings(ld);
    if (ld.blob.typesVersion == 3)
        readuserdataremap(ld);
    readprotos(ld);
    pushmain(ld);
}

// Leaves the message of a failed load on top, where the stack stood before loading.
void seterrorobj(lua_State* L, int status, ptrdiff_t oldtop)
{
    StkId top = L->stack + oldtop;
    // The memory case uses a fixed text and does not look for an error object on the stack.
    if (status == LUA_ERRMEM)
    {
        L->top = top;
        pushtext(L, "not enough memory");
        return;
    }

    setobj(top, L->top - 1);
    L->top = top + 1;
}

} // namespace

// Returns 0 with the main closure pushed, or 1 with an error message in its place. Raised build
// errors are caught here and do not reach the caller.
int vorn_load(lua_State* L, const char* chunkname, const char* data, size_t size, int env)
{
    global_State* g = L->global;

    // Half-built prototypes must not meet the collector; its step before loading comes with it.
    size_t threshold = g->GCthreshold;
    g->GCthreshold = SIZE_MAX;

    Loader ld(L, chunkname, std::string_view(data, size), env);
    // Kept as an offset, since the stack may be reallocated while loading.
    ptrdiff_t oldtop = L->top - L->stack;

    int status = luaD_rawrunprotected(L, readchunk, &ld);
    int result = ld.result;
    if (status != LUA_OK)
    {
        seterrorobj(L, status, oldtop);
        result = 1;
    }

    // Reached on success and failure alike; an array that was never allocated is null and skipped.
    // Prototypes hold their own copies of the pointers, so freeing these tables does not affect
    // them.
    freearray(L, ld.strings, ld.stringcount, 0);
    freearray(L, ld.protos, ld.protocount, 0);
    // Restored after the closure or message is on the stack, where the collector can find it.
    g->GCthreshold = threshold;
    return result;
}

// One step of the path, with the ordinary indexed read (__index included); res is both the
// object indexed and where the value goes.
static void importfield(lua_State* L, StkId res, const lua_TValue* key)
{
    // A field present in a table is found without the general read, which would find it the same way.
    if (ttistable(res) && ttisstring(key))
    {
        LuaTable* h = hvalue(res);
        // An absent or nil field falls through to the general read below, so that __index is still
        // consulted.
        const lua_TValue* value = luaH_getstr(h, tsvalue(key));
        if (!ttisnil(value))
        {
            L->cachedslot = gval2slot(h, value);
            setobj(res, value);
            return;
        }
    }
    // The object is copied first because res is also the destination, and a metamethod call may
    // move the stack.
    lua_TValue object = *res;
    luaV_gettable(L, &object, key, res);
}

void luaV_getimport(lua_State* L, LuaTable* env, lua_TValue* k, lua_TValue* res, uint32_t id, bool propagatenil)
{
    int count = int(id >> 30);
    // Each read can run a metamethod and move the stack, so the loop recomputes res from this
    // offset before using it.
    ptrdiff_t offset = res - L->stack;

    sethvalue(res, env);
    importfield(L, res, &k[(id >> 20) & 1023]);

    for (int part = 1; part < count; ++part)
    {
        res = L->stack + offset;
        // Stops with nil in res. Without propagatenil the next read would index nil and raise an
        // error.
        if (propagatenil && ttisnil(res))
            return;
        importfield(L, res, &k[(id >> (20 - 10 * part)) & 1023]);
    }
}
