/*
 * Builds bytecode blobs, by hand or with the compiler, hands them to vorn_load and inspects the
 * result directly in the VM's structures. The small encoders feed functionRecord, and blobOf wraps
 * the records in a header, a string table and the main function's index. A load leaves one value
 * on the stack, a closure or a message, which topProto and topString read, so they depend on what
 * was pushed last. Fixture tests share one state L within a test, while the memory, atom and
 * corpus tests open states of their own. The corpus tests compare each loaded prototype tree with
 * what the blob reader decodes from the same bytes.
 */
#include "CountingAllocator.h"
#include "StateFixture.h"

#include "ldo.h"
#include "lfunc.h"
#include "lstring.h"
#include "ltable.h"
#include "lvm.h"

#include "Vorn/Bytecode.h"
#include "Vorn/BytecodeReader.h"
#include "Vorn/Compiler.h"

#include "../LuaCorpus.h"
#include "../common/ScopedFlag.h"

#include <gtest/gtest.h>

#include <limits.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

VORN_FASTFLAG(VornUdataDirectAccess6)

using namespace Vorn::LuaCorpus;

namespace
{

// Packs the opcode into the low byte and a, b, c into the next three. Each operand must be 0 to
// 255, as a larger or negative one would spill into its neighbours.
uint32_t wordABC(int op, int a, int b, int c)
{
    return uint32_t(op) | (uint32_t(a) << 8) | (uint32_t(b) << 16) | (uint32_t(c) << 24);
}

// Writes seven bits at a time, lowest first, with the high bit set while more follow: 200 becomes
// C8 01. Testing at the end of the loop makes zero come out as one byte instead of none.
std::string varint(uint64_t value)
{
    std::string out;
    do
    {
        uint8_t b = value & 127;
        value >>= 7;
        // The value is already shifted here, so it tells whether another group follows this one.
        out.push_back(char(value ? b | 128 : b));
    } while (value);
    return out;
}

// Little-endian whatever the host's order: 0x3f800000 becomes 00 00 80 3f.
std::string u32(uint32_t value)
{
    std::string out;
    for (int i = 0; i < 4; ++i)
        out.push_back(char(value >> (8 * i)));
    return out;
}

// Built from a count and a character, so a zero byte is kept; a C string literal would end at it.
std::string byte(int value)
{
    return std::string(1, char(uint8_t(value)));
}

// One function record of a hand-made blob: by default it only returns.
struct FunctionSpec
{
    uint8_t numupvalues = 0;
    uint8_t flags = 0;
    // Raw bytes without their length, which functionRecord writes in front.
    std::string typeinfo;
    std::vector<uint32_t> code = {wordABC(VOP_RETURN, 0, 1, 0)};
    std::vector<std::string> constants; // each the tag byte and its payload
    // Indices into the function list given to blobOf, starting at 0.
    std::vector<uint32_t> children;
    std::string extra; // version 12: bytes after the record's last field
};

// Lays out the fields in the order the loader reads them, leaving out those the given version does
// not have. One field too many or too few would shift everything behind it.
std::string functionRecord(int version, const FunctionSpec& f)
{
    std::string r = byte(2) + byte(0) + byte(f.numupvalues) + byte(1);
    if (version >= 4)
        r += byte(f.flags) + varint(f.typeinfo.size()) + f.typeinfo;

    r += varint(f.code.size());
    for (uint32_t word : f.code)
        r += u32(word);

    r += varint(f.constants.size());
    for (const std::string& k : f.constants)
        r += k;

    r += varint(f.children.size());
    for (uint32_t child : f.children)
        r += varint(child);

    r += varint(0) + varint(0); // linedefined, debug name
    r += byte(0) + byte(0); // no line info, no debug info
    if (version >= 11)
        r += varint(0); // no call sites
    // Only version 12 can carry extra bytes: its size prefix covers them, while in an older
    // version they would be taken for the start of the next record.
    r += f.extra;

    return version >= 12 ? varint(r.size()) + r : r;
}

// The last function of the list becomes the main one, so children are listed before it and the
// list must not be empty, or the index would wrap below zero. Version 3 has no byte for the type
// version, so its callers pass 0.
std::string blobOf(int version, int typesVersion, const std::vector<std::string>& strings, const std::vector<FunctionSpec>& functions,
    const std::string& userdataTypes = "")
{
    std::string blob = byte(version);
    if (version >= 4)
        blob += byte(typesVersion);

    blob += varint(strings.size());
    for (const std::string& s : strings)
        blob += varint(s.size()) + s;

    // A list of pairs, an index byte and a string reference, ended by a zero byte; the indices
    // therefore start at 1.
    if (typesVersion == 3)
        blob += userdataTypes + byte(0);

    blob += varint(functions.size());
    for (const FunctionSpec& f : functions)
        blob += functionRecord(version, f);

    return blob + varint(functions.size() - 1);
}

// String references count from 1: stringConstant(1) names the first string of the blob. Constant
// indices, in contrast, count from 0.
std::string stringConstant(uint32_t ref)
{
    return byte(VCONST_STRING) + varint(ref);
}

// Returns 0 with the closure pushed or 1 with a message pushed. env is the stack index of the
// environment table, such as -1 for the top, and 0 selects the globals. The "=test" name shows up
// as "test" in messages.
int load(lua_State* L, const std::string& blob, int env = 0)
{
    return vorn_load(L, "=test", blob.data(), blob.size(), env);
}

// Checks for an empty stack and for other types first, so a failed expectation prints a
// placeholder instead of reading a wrong value as a string.
std::string topString(lua_State* L)
{
    if (L->top == L->stack || !ttisstring(L->top - 1))
        return "(not a string)";
    return std::string(getstr(tsvalue(L->top - 1)), tsvalue(L->top - 1)->len);
}

// The top must be a Lua closure, so call this only after a load that returned 0. The closure on
// the stack is what keeps the returned prototype alive.
Proto* topProto(lua_State* L)
{
    return clvalue(L->top - 1)->l.p;
}

// A missing key gives the address of luaO_nilobject, while a key stored with nil gives its own
// node. Callers compare addresses to tell the two apart.
const lua_TValue* field(LuaTable* t, lua_State* L, const char* name)
{
    return luaH_getstr(t, luaS_new(L, name));
}

class Load : public OpenState
{
};

TEST_F(Load, RefusesVersionsOutsideTheAcceptedRangesWithTheirTexts)
{
    // A version byte of 0 means that the rest of the blob is an error message. It is joined to the
    // chunk name without a separator, hence "testoops".
    struct Case
    {
        std::string blob;
        const char* message;
    } cases[] = {
        {byte(0) + "oops: no such thing", "testoops: no such thing"},
        {byte(2), "test: bytecode version mismatch (expected [3..12], got 2)"},
        {byte(13) + byte(3), "test: bytecode version mismatch (expected [3..12], got 13)"},
        {byte(12) + byte(0), "test: bytecode type version mismatch (expected [1..3], got 0)"},
        {byte(4) + byte(4), "test: bytecode type version mismatch (expected [1..3], got 4)"},
    };

    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.message);
        StkId top = L->top;
        EXPECT_EQ(load(L, c.blob), 1);
        EXPECT_EQ(topString(L), c.message);
        EXPECT_EQ(L->top, top + 1);
        // Drops the message, so that each case starts from the same stack height.
        L->top = top;
    }
}

TEST_F(Load, RefusesTruncatedAndEmptyBlobsNamingTheChunk)
{
    std::string blob = Vorn::compile("local t = {x = 1, y = 'two'} return function(a) return t.x + a end");

    // Tries every proper prefix, from no bytes at all to all but the last one.
    for (size_t size = 0; size < blob.size(); ++size)
    {
        SCOPED_TRACE(size);
        StkId top = L->top;
        EXPECT_EQ(vorn_load(L, "=test", blob.data(), size, 0), 1);
        // rfind with position 0 can match only at the start, so this checks the prefix and leaves
        // the rest of the wording open.
        EXPECT_EQ(topString(L).rfind("test: ", 0), 0u) << topString(L);
        L->top = top;
    }

    // The whole blob loads, so the refusals above come from the missing bytes alone.
    EXPECT_EQ(load(L, blob), 0);
}

TEST_F(Load, OlderVersionsLoad)
{
    // version 3 has no type information at all
    ASSERT_EQ(load(L, blobOf(3, 0, {}, {FunctionSpec{}})), 0);
    EXPECT_EQ(topProto(L)->flags, 0);
    EXPECT_EQ(topProto(L)->typeinfo, nullptr);

    // type version 1 keeps only the function type; it is given the later layout, also past 127 bytes
    for (size_t size : {3u, 200u})
    {
        SCOPED_TRACE(size);
        FunctionSpec f;
        f.flags = VPF_NATIVE_COLD;
        // Function tag, parameter count, then one type per parameter: size 200 gives 198
        // parameters, which still fits the count byte.
        f.typeinfo = byte(VBT_FUNCTION) + byte(int(size - 2)) + std::string(size - 2, char(VBT_NUMBER));
        ASSERT_EQ(load(L, blobOf(4, 1, {}, {f})), 0);

        Proto* p = topProto(L);
        // The later layout starts with three counts: signature size, upvalue types and register
        // ranges. For size 3 the result has 6 bytes; for 200 the first count needs two bytes,
        // giving 204.
        std::string expected = varint(size) + byte(0) + byte(0) + f.typeinfo;
        EXPECT_EQ(p->flags, VPF_NATIVE_COLD);
        ASSERT_EQ(p->sizetypeinfo, int(expected.size()));
        EXPECT_EQ(std::string(reinterpret_cast<char*>(p->typeinfo), expected.size()), expected);
    }
}

TEST_F(Load, SkipsTheRestOfAVersion12Record)
{
    FunctionSpec child;
    // Bytes the loader does not know. If it did not use the record size to step over them, it
    // would read the main record from the middle of this text.
    child.extra = "future fields";
    FunctionSpec main;
    main.children = {0};
    main.flags = VPF_HAS_COST;
    // With VPF_HAS_COST set, the loader takes the first varint here as the cost, and "more" is
    // what remains to be skipped.
    main.extra = varint(1234) + "more";

    ASSERT_EQ(load(L, blobOf(12, 3, {}, {child, main})), 0);
    Proto* p = topProto(L);
    EXPECT_EQ(p->cost, 1234u);
    ASSERT_EQ(p->sizep, 1);
    // bytecodeid is the record's position in the blob, so the child has 0 and the main function 1.
    EXPECT_EQ(p->p[0]->bytecodeid, 0);
    EXPECT_EQ(p->bytecodeid, 1);
}

// Returns a tag different from the one in the blob, so a remapped type cannot be mistaken for one
// left as it was. Any other name falls back to plain userdata.
uint8_t remapFoo(lua_State*, const char* name, size_t length)
{
    return std::string(name, length) == "Foo" ? VBT_TAGGED_USERDATA_BASE + 5 : VBT_USERDATA;
}

TEST_F(Load, RemapsUserdataTypesOfTypeVersion3)
{
    const int foo = VBT_TAGGED_USERDATA_BASE;
    // function type (a tag that is no type, one parameter and its type), one upvalue type, one register range
    std::string signature = byte(foo) + byte(1) + byte(foo);
    std::string range = byte(foo) + byte(0) + varint(0) + varint(1);
    FunctionSpec f;
    // Three counts come first: a signature of 3 bytes, one upvalue type and one register range.
    // Each fits one byte, which fixes the offsets checked below.
    f.typeinfo = varint(3) + varint(1) + varint(1) + signature + byte(foo) + range;

    // Entry 1 of the userdata list, named by string 1 ("Foo"), describes the tag
    // VBT_TAGGED_USERDATA_BASE.
    std::string blob = blobOf(12, 3, {"Foo"}, {f}, byte(1) + varint(1));

    struct Case
    {
        bool remapper;
        uint8_t expected;
    } cases[] = {{false, VBT_USERDATA}, {true, VBT_TAGGED_USERDATA_BASE + 5}};

    for (const Case& c : cases)
    {
        // The callback is consulted during the load, so the same bytes give different types in the
        // two passes.
        g->ecb.userdataremap = c.remapper ? remapFoo : nullptr;
        ASSERT_EQ(load(L, blob), 0);

        const uint8_t* t = topProto(L)->typeinfo;
        // three counts, function tag, parameter count, parameter type, upvalue type, range type
        EXPECT_EQ(t[3], foo);
        EXPECT_EQ(t[4], 1);
        EXPECT_EQ(t[5], c.expected);
        EXPECT_EQ(t[6], c.expected);
        EXPECT_EQ(t[7], c.expected);
        EXPECT_EQ(t[8], 0); // the register byte is not a type
    }
    g->ecb.userdataremap = nullptr;
}

TEST_F(Load, BuildsEveryKindOfConstant)
{
    FunctionSpec child;
    child.numupvalues = 2;

    FunctionSpec main;
    main.children = {0};
    // Table templates refer to earlier constants by index: 3, 4 and 5 are the strings "x", "y" and
    // "z". In the form with constants a value word follows each key, where 2 picks the number, 0
    // the nil and -1 none. Inserting an entry near the front shifts all of these.
    main.constants = {
        byte(VCONST_NIL),
        byte(VCONST_BOOLEAN) + byte(1),
        byte(VCONST_NUMBER) + std::string("\0\0\0\0\0\0\xf8\x3f", 8), // 1.5
        stringConstant(1),
        stringConstant(2),
        stringConstant(3),
        byte(VCONST_INTEGER) + byte(1) + varint(uint64_t(1) << 63),
        byte(VCONST_VECTOR) + u32(0x3f800000) + u32(0x40000000) + u32(0x40400000) + u32(0x40800000),
        byte(VCONST_TABLE) + varint(2) + varint(3) + varint(4),
        byte(VCONST_TABLE_WITH_CONSTANTS) + varint(3) + varint(3) + u32(2) + varint(4) + u32(0) + varint(5) + u32(uint32_t(-1)),
        byte(VCONST_CLOSURE) + varint(0),
        byte(42), // unknown: nil, no payload
        byte(VCONST_BOOLEAN) + byte(0),
    };

    ASSERT_EQ(load(L, blobOf(12, 3, {"x", "y", "z"}, {child, main})), 0) << topString(L);
    Proto* p = topProto(L);
    ASSERT_EQ(p->sizek, 13);
    lua_TValue* k = p->k;

    EXPECT_EQ(k[0].tt, LUA_TNIL);
    EXPECT_EQ(k[1].tt, LUA_TBOOLEAN);
    EXPECT_EQ(k[1].value.b, 1);
    EXPECT_EQ(k[2].tt, LUA_TNUMBER);
    EXPECT_EQ(k[2].value.n, 1.5);
    ASSERT_EQ(k[3].tt, LUA_TSTRING);
    EXPECT_STREQ(getstr(tsvalue(&k[3])), "x");
    EXPECT_EQ(k[6].tt, LUA_TINTEGER);
    // The integer is stored as a sign byte and a magnitude. The magnitude 2^63 has no positive
    // signed counterpart, so this is the extreme case of the negation.
    EXPECT_EQ(k[6].value.l, LLONG_MIN);
    ASSERT_EQ(k[7].tt, LUA_TVECTOR);
    float z;
    // The value union holds two components and the third lies in extra, so its bits are copied
    // out.
    memcpy(&z, &k[7].extra, sizeof(z));
    EXPECT_EQ(k[7].value.v[0], 1.0f);
    EXPECT_EQ(k[7].value.v[1], 2.0f);
    EXPECT_EQ(z, 3.0f);

    ASSERT_EQ(k[8].tt, LUA_TTABLE);
    // A template without values gives each key the number 0 as a placeholder, so the key already
    // has its node.
    for (const char* key : {"x", "y"})
    {
        const lua_TValue* v = field(hvalue(&k[8]), L, key);
        ASSERT_EQ(v->tt, LUA_TNUMBER) << key;
        EXPECT_EQ(v->value.n, 0);
    }

    // x takes the number 1.5, y the nil constant (its key keeps its node), z no value (0)
    ASSERT_EQ(k[9].tt, LUA_TTABLE);
    LuaTable* t = hvalue(&k[9]);
    EXPECT_EQ(field(t, L, "x")->value.n, 1.5);
    const lua_TValue* y = field(t, L, "y");
    // Compares addresses: the value is nil either way, and only a node of its own shows that the
    // key was inserted.
    EXPECT_NE(y, luaO_nilobject);
    EXPECT_EQ(y->tt, LUA_TNIL);
    EXPECT_EQ(field(t, L, "z")->tt, LUA_TNUMBER);
    EXPECT_EQ(field(t, L, "z")->value.n, 0);

    ASSERT_EQ(k[10].tt, LUA_TFUNCTION);
    Closure* cl = clvalue(&k[10]);
    EXPECT_EQ(cl->l.p, p->p[0]);
    EXPECT_EQ(cl->nupvalues, 2);
    EXPECT_EQ(cl->preload, 1);
    EXPECT_EQ(cl->env, L->globals);

    EXPECT_EQ(k[11].tt, LUA_TNIL);
    // The boolean after the unknown tag is read correctly only if that tag consumed no payload.
    EXPECT_EQ(k[12].tt, LUA_TBOOLEAN);
    EXPECT_EQ(k[12].value.b, 0);
}

TEST_F(Load, RefusesATableTemplateKeyThatIsNoString)
{
    FunctionSpec f;
    // The template's only key is constant 0, the boolean.
    f.constants = {byte(VCONST_BOOLEAN) + byte(1), byte(VCONST_TABLE) + varint(1) + varint(0)};

    EXPECT_EQ(load(L, blobOf(12, 3, {}, {f})), 1);
    EXPECT_EQ(topString(L), "test: malformed bytecode (a table template key is not a string constant)");
}

// A table made by the loader itself, {name = value} with a number value, left on the stack.
LuaTable* pushTableWithField(lua_State* L, const char* name, double value)
{
    // Copies the host's bytes as they are, which matches the blob's number format on a
    // little-endian host.
    std::string number(8, '\0');
    memcpy(&number[0], &value, 8);

    FunctionSpec f;
    // One pair: key constant 0, the name, and value constant 1, the number.
    f.constants = {stringConstant(1), byte(VCONST_NUMBER) + number, byte(VCONST_TABLE_WITH_CONSTANTS) + varint(1) + varint(0) + u32(1)};
    EXPECT_EQ(load(L, blobOf(12, 3, {name}, {f})), 0);
    LuaTable* t = hvalue(&topProto(L)->k[2]);
    // Puts the table in the closure's slot, so the stack itself now keeps it alive and index -1
    // names it as an environment.
    sethvalue(L->top - 1, t);
    return t;
}

// The count of path steps (1 to 3) takes the top two bits, followed by three constant indices of
// ten bits each, so an index must stay below 1024. importId(2, 1, 0) is 0x80100000.
uint32_t importId(int count, int a, int b = 0, int c = 0)
{
    return uint32_t(count) << 30 | uint32_t(a) << 20 | uint32_t(b) << 10 | uint32_t(c);
}

TEST_F(Load, ResolvesImportsAheadOnlyFromASafeLoadEnvironment)
{
    LuaTable* env = pushTableWithField(L, "answer", 42);

    FunctionSpec f;
    f.constants = {
        stringConstant(1), stringConstant(2), byte(VCONST_IMPORT) + u32(importId(1, 0)),
        byte(VCONST_IMPORT) + u32(importId(2, 1, 0)), // missing.answer: nil propagates
        byte(VCONST_IMPORT) + u32(importId(2, 0, 0)), // answer.answer: indexes a number, fails
    };
    std::string blob = blobOf(12, 3, {"answer", "missing"}, {f});

    for (bool safe : {false, true})
    {
        SCOPED_TRACE(safe);
        env->safeenv = safe;
        StkId top = L->top;
        // Index -1 is the environment table, and the closure is pushed above it. The pop at the
        // end of the pass makes -1 name the table again.
        ASSERT_EQ(load(L, blob, -1), 0);
        EXPECT_EQ(L->top, top + 1);

        Closure* cl = clvalue(L->top - 1);
        EXPECT_EQ(cl->env, env);
        lua_TValue* k = cl->l.p->k;
        EXPECT_EQ(k[2].tt, safe ? LUA_TNUMBER : LUA_TNIL);
        // In the unsafe pass the value is compared with itself, so only the safe pass asks for 42.
        EXPECT_EQ(k[2].value.n, safe ? 42 : k[2].value.n);
        EXPECT_EQ(k[3].tt, LUA_TNIL);
        // The error raised while resolving this import does not fail the load; the constant just
        // stays nil.
        EXPECT_EQ(k[4].tt, LUA_TNIL);
        L->top--;
    }

    // the globals table is not where an import of another environment comes from
    L->globals->safeenv = 1;
    env->safeenv = 0;
    ASSERT_EQ(load(L, blob, -1), 0);
    EXPECT_EQ(topProto(L)->k[2].tt, LUA_TNIL);
}

TEST_F(Load, GetImportWalksThePath)
{
    LuaTable* env = pushTableWithField(L, "answer", 7);
    FunctionSpec f;
    f.constants = {stringConstant(1), stringConstant(2)};
    ASSERT_EQ(load(L, blobOf(12, 3, {"answer", "missing"}, {f})), 0);
    lua_TValue* k = topProto(L)->k;

    // Reserves a slot above the closure for the result, so the closure and its constants stay on
    // the stack.
    L->top++;
    StkId res = L->top - 1;
    luaV_getimport(L, env, k, res, importId(1, 0), false);
    EXPECT_EQ(res->value.n, 7);

    // The path is missing.answer.answer. The first step gives nil, and with the last argument true
    // that nil is carried to the end instead of being indexed.
    luaV_getimport(L, env, k, res, importId(3, 1, 0, 0), true);
    EXPECT_EQ(res->tt, LUA_TNIL);
}

TEST_F(Load, GetImportReadsThroughIndexMetamethods)
{
    LuaTable* fallback = pushTableWithField(L, "answer", 9);
    LuaTable* mt = luaH_new(L, 0, 1);
    sethvalue(luaH_setstr(L, mt, L->global->tmname[TM_INDEX]), fallback);
    LuaTable* env = luaH_new(L, 0, 0);
    env->metatable = mt;
    // The empty environment takes over the slot of the fallback table, which from now on is
    // reachable through the environment's metatable.
    sethvalue(L->top - 1, env);

    FunctionSpec f;
    f.constants = {stringConstant(1)};
    ASSERT_EQ(load(L, blobOf(12, 3, {"answer"}, {f})), 0);
    lua_TValue* k = topProto(L)->k;

    // The result overwrites the closure's own slot, so the constants had to be fetched before
    // this.
    StkId res = L->top - 1;
    luaV_getimport(L, env, k, res, importId(1, 0), false);
    EXPECT_EQ(res->tt, LUA_TNUMBER);
    EXPECT_EQ(res->value.n, 9);
}

TEST_F(Load, RefusesAnEnvironmentThatIsNoTable)
{
    // Pushes a nil by hand, for index -1 to refer to.
    L->top->tt = LUA_TNIL;
    L->top++;
    EXPECT_EQ(load(L, blobOf(12, 3, {}, {FunctionSpec{}}), -1), 1);
    EXPECT_EQ(topString(L), "test: the load environment is not a table");
}

TEST_F(Load, PrototypeIdsAreDistinctAndStopAtZeroOnceTheCounterWraps)
{
    FunctionSpec main;
    main.children = {0};
    std::string blob = blobOf(12, 3, {}, {FunctionSpec{}, main});

    ASSERT_EQ(load(L, blob), 0);
    Proto* first = topProto(L);
    ASSERT_EQ(load(L, blob), 0);
    Proto* second = topProto(L);
    std::vector<int> ids = {first->p[0]->protoid, first->protoid, second->p[0]->protoid, second->protoid};
    // Records are numbered in blob order, so a child gets its id before its parent, and the second
    // load continues the count.
    EXPECT_EQ(ids, (std::vector<int>{1, 2, 3, 4}));

    // The next prototype takes UINT_MAX and the counter wraps to 0. From then on every prototype
    // gets 0 and the counter stays there, so ids already given out are not repeated. protoid is
    // signed, hence the cast in the comparison.
    g->nextprotoid = UINT_MAX;
    ASSERT_EQ(load(L, blob), 0);
    EXPECT_EQ(unsigned(topProto(L)->p[0]->protoid), UINT_MAX);
    EXPECT_EQ(topProto(L)->protoid, 0);
    ASSERT_EQ(load(L, blob), 0);
    EXPECT_EQ(topProto(L)->p[0]->protoid, 0);
    EXPECT_EQ(g->nextprotoid, 0u);
}

// -1 means that the string has no atom.
int16_t atomOfField(lua_State*, const char* s, size_t l)
{
    return std::string(s, l) == "field" ? 3 : -1;
}

TEST(LoadUserdataAccess, TurnsFieldAccessesWithAtomsIntoUserdataAccesses)
{
    Vorn::ScopedFlag<bool> direct(FFlag::VornUdataDirectAccess6, true);

    FunctionSpec f;
    f.constants = {stringConstant(1), stringConstant(2)};
    // By word index: 0 reads "field", 2 writes "other", 4 calls "field", and 6 is LOADKX, whose
    // auxiliary word 7 looks like an opcode. Word 9 is an access at the very end of the code.
    f.code = {
        wordABC(VOP_GETTABLEKS, 0, 0, 0), 0, wordABC(VOP_SETTABLEKS, 0, 0, 0), 1, // "other" has no atom
        wordABC(VOP_NAMECALL, 0, 0, 0), 0, wordABC(VOP_LOADKX, 0, 0, 0), uint32_t(VOP_GETTABLEKS), // an auxiliary word is no instruction
        wordABC(VOP_RETURN, 0, 1, 0), wordABC(VOP_GETTABLEKS, 0, 0, 0), // cut short: its auxiliary word is missing
    };
    std::string blob = blobOf(12, 3, {"field", "other"}, {f});

    // a state of its own for each case, as a string keeps the atom it was first given
    for (bool hook : {false, true})
    {
        SCOPED_TRACE(hook);
        CountingAllocator allocator;
        // Declared after the allocator, so the state is closed while the allocator still exists.
        std::unique_ptr<lua_State, void (*)(lua_State*)> state(allocator.newState(), lua_close);
        lua_State* L = state.get();
        // Must be set before the load, which is when the atoms are asked for and the instructions
        // rewritten.
        lua_callbacks(L)->atomhook = hook ? atomOfField : nullptr;
        ASSERT_EQ(load(L, blob), 0);
        uint32_t* code = topProto(L)->code;
        EXPECT_EQ(INSN_OP(code[0]), hook ? VOP_GETUDATAKS : VOP_GETTABLEKS);
        // Only the opcode byte may change; the three operands stay as they were.
        EXPECT_EQ(code[0] >> 8, f.code[0] >> 8);
        EXPECT_EQ(INSN_OP(code[2]), VOP_SETTABLEKS);
        EXPECT_EQ(INSN_OP(code[4]), hook ? VOP_NAMECALLUDATA : VOP_NAMECALL);
        // A scan that did not step over auxiliary words would have rewritten this one when the
        // hook is set.
        EXPECT_EQ(code[7], uint32_t(VOP_GETTABLEKS));
        EXPECT_EQ(INSN_OP(code[9]), VOP_GETTABLEKS);
    }
}

TEST(LoadMemory, EveryFailedAllocationGivesNotEnoughMemoryAndLeavesNothing)
{
    std::string blob = Vorn::compile("local t = {a = 1, b = {}} local function f(x) return t.a + x, 'text' end return f(2)");

    size_t failures = 0;
    // Fails the n-th allocation of the load, each time in a new state, and stops at the first n
    // that the load no longer reaches.
    for (size_t n = 1;; ++n)
    {
        SCOPED_TRACE(n);
        CountingAllocator allocator;
        lua_State* L = allocator.newState();
        ASSERT_NE(L, nullptr);
        // Opening the state allocates too, so the failure point is counted from here.
        size_t before = allocator.allocations;
        allocator.failAllocation(before + n);

        int status = load(L, blob);
        // The counter reaches this number only if the load got as far as the allocation that was
        // to fail.
        bool failed = allocator.allocations >= before + n;
        if (failed)
        {
            EXPECT_EQ(status, 1);
            // Unlike the other load errors, this message does not name the chunk.
            EXPECT_EQ(topString(L), "not enough memory");
        }
        else
        {
            EXPECT_EQ(status, 0);
        }
        lua_close(L);
        if (!failed)
            break;
        failures++;
    }
    // the host is asked only for pages and large blocks, so the failure points are few
    EXPECT_GT(failures, 0u);
}

// What a loaded prototype tree holds, against the blob reader's records.
void expectAgreesWithTheReader(lua_State* L, const Vorn::BytecodeBlob& blob)
{
    // Walks the tree from the main prototype. One function can be the child of several others, and
    // emplace reports whether an id is new, so each is expanded once.
    std::map<int, Proto*> byId;
    std::vector<Proto*> pending = {topProto(L)};
    while (!pending.empty())
    {
        Proto* p = pending.back();
        pending.pop_back();
        if (byId.emplace(p->bytecodeid, p).second)
            pending.insert(pending.end(), p->p, p->p + p->sizep);
    }

    // Holds only if every record of the blob can be reached from the main function.
    ASSERT_EQ(byId.size(), blob.functions.size());
    EXPECT_EQ(topProto(L)->bytecodeid, int(blob.mainFunction));

    for (const auto& [id, p] : byId)
    {
        const Vorn::BlobFunction& f = blob.functions[id];
        SCOPED_TRACE(id);

        ASSERT_EQ(p->sizecode, int(f.code.size()));
        EXPECT_EQ(std::vector<uint32_t>(p->code, p->code + p->sizecode), f.code.toVector());

        ASSERT_EQ(p->sizep, int(f.children.size()));
        for (int i = 0; i < p->sizep; ++i)
            EXPECT_EQ(p->p[i]->bytecodeid, int(f.children[i]));

        ASSERT_EQ(p->sizek, int(f.constants.size()));
        for (int i = 0; i < p->sizek; ++i)
        {
            const Vorn::BlobConstant& c = f.constants[i];
            const lua_TValue& k = p->k[i];
            switch (c.tag)
            {
            case VCONST_STRING:
                ASSERT_EQ(k.tt, LUA_TSTRING);
                // c.id counts strings from 1, hence the subtraction.
                EXPECT_EQ(std::string_view(getstr(tsvalue(&k)), tsvalue(&k)->len), blob.strings[c.id - 1]);
                break;
            case VCONST_NUMBER:
                EXPECT_EQ(k.tt, LUA_TNUMBER);
                // Compares bits, so a NaN equals itself and -0 differs from 0.
                EXPECT_TRUE(memcmp(&k.value.n, &c.number, sizeof(double)) == 0);
                break;
            case VCONST_BOOLEAN:
                EXPECT_EQ(k.tt, LUA_TBOOLEAN);
                EXPECT_EQ(k.value.b, int(c.boolean));
                break;
            case VCONST_CLOSURE:
                ASSERT_EQ(k.tt, LUA_TFUNCTION);
                EXPECT_EQ(clvalue(&k)->l.p->bytecodeid, int(c.id));
                break;
            case VCONST_TABLE:
            case VCONST_TABLE_WITH_CONSTANTS:
                ASSERT_EQ(k.tt, LUA_TTABLE);
                for (uint32_t key : c.keys)
                    EXPECT_NE(luaH_getstr(hvalue(&k), tsvalue(&p->k[key])), luaO_nilobject);
                break;
            case VCONST_IMPORT:
            case VCONST_NIL:
            case VCONST_CLASS_SHAPE:
                EXPECT_EQ(k.tt, LUA_TNIL); // the globals of a new state are no safe environment
                break;
            default:
                EXPECT_NE(k.tt, LUA_TNIL);
                break;
            }
        }

        EXPECT_EQ(p->linedefined, int(f.linedefined));
        // A function without instructions has no line array, even if its record carries lines.
        ASSERT_EQ(p->lineinfo != nullptr, f.hasLines && !f.code.empty());
        if (p->lineinfo)
        {
            std::vector<int> lines;
            // Each instruction adds its own offset to the base line of its block of 2^linegaplog2
            // instructions: with a log of 4, instruction 20 uses base 1. The offsets are not
            // cumulative.
            for (int pc = 0; pc < p->sizecode; ++pc)
                lines.push_back(p->abslineinfo[pc >> p->linegaplog2] + p->lineinfo[pc]);
            EXPECT_EQ(lines, Vorn::decodeLines(f));
        }

        EXPECT_EQ(p->sizelocvars, int(f.locals.size()));
        EXPECT_EQ(p->sizeupvalues, int(f.upvalueNames.size()));
        EXPECT_EQ(p->sizecallsites, f.callSites.size());
    }
}

// Compiles each file at all nine combinations of optimization and debug level, decodes the blob
// with the reader and loads it into a new state, so nothing carries over between loads.
void expectEveryLevelLoads(const std::vector<fs::path>& files)
{
    for (const fs::path& file : files)
    {
        SCOPED_TRACE(file.string());
        std::string source = readWhole(file);

        for (int optimization = 0; optimization <= 2; ++optimization)
            for (int debug = 0; debug <= 2; ++debug)
            {
                SCOPED_TRACE("-O" + std::to_string(optimization) + " -g" + std::to_string(debug));
                Vorn::CompileOptions options;
                options.optimizationLevel = optimization;
                options.debugLevel = debug;
                options.typeInfoLevel = 1;
                std::string blob = Vorn::compile(source, options);

                Vorn::BytecodeBlob decoded;
                // readBlob returns a value only on failure. Decoding must succeed first, as its
                // records are the reference for the loaded tree.
                ASSERT_FALSE(Vorn::readBlob(blob, decoded).has_value());

                CountingAllocator allocator;
                lua_State* L = allocator.newState();
                ASSERT_EQ(vorn_load(L, ("@" + file.string()).c_str(), blob.data(), blob.size(), 0), 0) << topString(L);
                // A fatal assertion inside returns from that helper only, so the state is still
                // closed below.
                expectAgreesWithTheReader(L, decoded);
                lua_close(L);
            }
    }
}

TEST(LoadCorpus, OwnLuaSourcesLoadAtEveryLevel)
{
    std::vector<fs::path> files = luaFilesUnder(ownCorpus());
    // Without this check an empty corpus directory would pass without loading anything.
    ASSERT_FALSE(files.empty());
    expectEveryLevelLoads(files);
}

TEST(LoadCorpus, DebianLuaPackagesLoadAtEveryLevel)
{
    std::string skipReason;
    // These packages may be absent from the machine, in which case the test is skipped with the
    // reason filled in here.
    std::optional<std::vector<fs::path>> files = debianLuaFiles(skipReason);
    if (!files)
        GTEST_SKIP() << skipReason;

    expectEveryLevelLoads(*files);
}

} // namespace
