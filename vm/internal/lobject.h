// Values, the object header and the object records that the whole machine shares.
// Native code reads and writes these records field by field, so the layouts are fixed.
#pragma once

#include "lua.h"

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

// Internal tags: never seen by scripts.
#define LUA_TDEADKEY (LUA_T_COUNT)
#define LUA_TPROTO (LUA_T_COUNT + 1)
#define LUA_TUPVAL (LUA_T_COUNT + 2)

union GCObject;
struct LuaTable;
struct Proto;

// The header every collectable object starts with.
#define CommonHeader \
    uint8_t tt; \
    uint8_t marked; \
    uint8_t memcat

struct GCheader
{
    CommonHeader;
};

static_assert(sizeof(GCheader) == 3 && offsetof(GCheader, marked) == 1 && offsetof(GCheader, memcat) == 2,
    "the object header is three bytes; the fourth belongs to each record");

union Value
{
    GCObject* gc;
    void* p;
    double n;
    int b;
    long long l;
    float v[2];
};

struct lua_TValue
{
    Value value;
    int extra;
    int tt;
};

static_assert(sizeof(lua_TValue) == 16, "native code steps through values 16 bytes at a time");
static_assert(offsetof(lua_TValue, value) == 0 && offsetof(lua_TValue, extra) == 8 && offsetof(lua_TValue, tt) == 12, "value layout");

typedef lua_TValue* StkId;

struct TString
{
    CommonHeader;
    // one byte free here

    int16_t atom;

    TString* next;

    unsigned int hash;
    unsigned int len;

    char data[1];
};

static_assert(offsetof(TString, atom) == 4 && offsetof(TString, next) == 8 && offsetof(TString, hash) == 16 && offsetof(TString, len) == 20 &&
        offsetof(TString, data) == 24,
    "string layout");

// A string's block: the fixed part, the bytes and a NUL.
#define sizestring(len) (offsetof(TString, data) + size_t(len) + 1)

struct TKey
{
    Value value;
    int extra;
    unsigned tt : 4;
    int next : 28; // offset in nodes to the next node of the chain, 0 at its end
};

static_assert(sizeof(TKey) == 16, "key layout");

struct LuaNode
{
    lua_TValue val;
    TKey key;
};

static_assert(sizeof(LuaNode) == 32 && offsetof(LuaNode, key) == 16, "node layout");

struct LuaTable
{
    CommonHeader;

    uint8_t tmcache;
    uint8_t readonly;
    uint8_t safeenv;
    uint8_t lsizenode;
    uint8_t nodemask8;

    int sizearray;
    int lastfree;

    LuaTable* metatable;
    lua_TValue* array;
    LuaNode* node;
    GCObject* graynext;
};

static_assert(offsetof(LuaTable, tmcache) == 3 && offsetof(LuaTable, nodemask8) == 7 && offsetof(LuaTable, sizearray) == 8 &&
        offsetof(LuaTable, lastfree) == 12 && offsetof(LuaTable, metatable) == 16 && offsetof(LuaTable, array) == 24 &&
        offsetof(LuaTable, node) == 32 && offsetof(LuaTable, graynext) == 40 && sizeof(LuaTable) == 48,
    "table layout");

struct UpVal
{
    CommonHeader;
    uint8_t openmark;

    lua_TValue* v; // the stack slot while open, u.value once closed

    union
    {
        lua_TValue value;

        struct
        {
            UpVal* prev;
            UpVal* next;
        } open; // in the list of all open upvalues of the state
    } u;

    UpVal* threadnext; // in the owning thread's open list, highest slot first
};

static_assert(
    offsetof(UpVal, openmark) == 3 && offsetof(UpVal, v) == 8 && offsetof(UpVal, u) == 16 && offsetof(UpVal, threadnext) == 32 && sizeof(UpVal) == 40,
    "upvalue layout");

struct LocVar
{
    TString* varname;
    int startpc; // first instruction where the variable is live
    int endpc; // first instruction where it is no longer live
    uint8_t reg;
};

// Feedback of one call site, counted by the interpreter for the native side.
struct CallSiteRecord
{
    int kind;
    int pc;
    int calleeid; // protoid of the first Lua callee seen, 0 before
    int hits;
};

struct Proto
{
    CommonHeader;

    uint8_t nups;
    uint8_t numparams;
    uint8_t is_vararg;
    uint8_t maxstacksize;
    uint8_t flags;

    lua_TValue* k;
    uint32_t* code;
    Proto** p;
    const uint32_t* codeentry; // code, or the shared native entry once native code is bound

    void* execdata;
    uintptr_t exectarget;

    uint8_t* lineinfo; // sizelineinfo bytes, abslineinfo included
    int* abslineinfo;
    LocVar* locvars;
    TString** upvalues;
    TString* source;
    TString* debugname;
    uint8_t* debuginsn; // opcodes under breakpoints, sizecode bytes once needed
    uint8_t* typeinfo;

    GCObject* graynext;
    void* reserved0; // keeps the counts below at the offsets native code reads

    int sizecode;
    int sizep;
    int sizelocvars;
    int sizeupvalues;
    int sizek;
    int sizelineinfo;
    int linegaplog2;
    int linedefined;
    int bytecodeid;
    int sizetypeinfo;

    CallSiteRecord* callsites;
    uint32_t sizecallsites;
    int protoid;

    Proto* promoted;
    GCObject* promotedref;
    uint64_t cost;
};

static_assert(offsetof(Proto, nups) == 3 && offsetof(Proto, flags) == 7 && offsetof(Proto, k) == 8 && offsetof(Proto, code) == 16 &&
        offsetof(Proto, p) == 24 && offsetof(Proto, codeentry) == 32 && offsetof(Proto, execdata) == 40 && offsetof(Proto, exectarget) == 48 &&
        offsetof(Proto, lineinfo) == 56 && offsetof(Proto, abslineinfo) == 64 && offsetof(Proto, locvars) == 72 && offsetof(Proto, upvalues) == 80 &&
        offsetof(Proto, source) == 88 && offsetof(Proto, debugname) == 96 && offsetof(Proto, debuginsn) == 104 && offsetof(Proto, typeinfo) == 112 &&
        offsetof(Proto, graynext) == 120 && offsetof(Proto, reserved0) == 128 && offsetof(Proto, sizecode) == 136 &&
        offsetof(Proto, sizelineinfo) == 156 && offsetof(Proto, linegaplog2) == 160 && offsetof(Proto, sizetypeinfo) == 172 &&
        offsetof(Proto, callsites) == 176 && offsetof(Proto, sizecallsites) == 184 && offsetof(Proto, protoid) == 188 &&
        offsetof(Proto, promoted) == 192 && offsetof(Proto, promotedref) == 200 && offsetof(Proto, cost) == 208 && sizeof(Proto) == 216,
    "prototype layout");

struct Closure
{
    CommonHeader;

    uint8_t isC;
    uint8_t nupvalues;
    uint8_t stacksize;
    uint8_t preload;

    GCObject* graynext;
    LuaTable* env;

    union
    {
        struct
        {
            lua_CFunction f;
            lua_Continuation cont;
            const char* debugname;
            lua_TValue upvals[1];
        } c;

        struct
        {
            Proto* p;
            lua_TValue uprefs[1]; // a value, or a reference to an UpVal (tag LUA_TUPVAL)
        } l;
    };
};

static_assert(offsetof(Closure, isC) == 3 && offsetof(Closure, preload) == 6 && offsetof(Closure, graynext) == 8 && offsetof(Closure, env) == 16 &&
        offsetof(Closure, c.f) == 24 && offsetof(Closure, c.cont) == 32 && offsetof(Closure, c.debugname) == 40 &&
        offsetof(Closure, c.upvals) == 48 && offsetof(Closure, l.p) == 24 && offsetof(Closure, l.uprefs) == 32,
    "closure layout");

#define sizeCclosure(n) (offsetof(Closure, c.upvals) + sizeof(lua_TValue) * size_t(n))
#define sizeLclosure(n) (offsetof(Closure, l.uprefs) + sizeof(lua_TValue) * size_t(n))

// Host tags 0..127 have per-tag destructors; this tag keeps its destructor in the payload's last word.
#define UTAG_IDTOR 128

#define LUAI_MAXUDATA 0x7FFFFFE7

struct Udata
{
    CommonHeader;

    uint8_t tag;
    int len;

    LuaTable* metatable;

    char data[1];
};

static_assert(
    offsetof(Udata, tag) == 3 && offsetof(Udata, len) == 4 && offsetof(Udata, metatable) == 8 && offsetof(Udata, data) == 16, "userdata layout");

// Payloads above 16 bytes are rounded up to whole 16-byte units.
#define sizeudata(len) (offsetof(Udata, data) + ((len) <= 16 ? size_t(len) : (size_t(len) + 15) & ~size_t(15)))

#define MAXBUFFERSIZE (1 << 30)

struct VornBuffer
{
    CommonHeader;
    // one byte free here

    unsigned int len;

    char data[1];
};

static_assert(offsetof(VornBuffer, len) == 4 && offsetof(VornBuffer, data) == 8, "buffer layout");

// Every buffer holds at least 8 bytes, so the block can later link into a free list.
#define sizebuffer(len) (offsetof(VornBuffer, data) + ((len) < 8 ? size_t(8) : size_t(len)))

struct VornClass
{
    CommonHeader;

    GCObject* graynext;

    TString* name;
    lua_TValue* values; // static members, membercount - instancecount entries
    LuaTable* members; // member name -> position; instance fields come first
    TString** names; // every member name in position order
    LuaTable* metatable;
    LuaTable* instancemt; // null until a member named like a metamethod is set

    int instancecount;
    int membercount;
};

static_assert(offsetof(VornClass, graynext) == 8 && offsetof(VornClass, name) == 16 && offsetof(VornClass, values) == 24 &&
        offsetof(VornClass, members) == 32 && offsetof(VornClass, names) == 40 && offsetof(VornClass, metatable) == 48 &&
        offsetof(VornClass, instancemt) == 56 && offsetof(VornClass, instancecount) == 64 && offsetof(VornClass, membercount) == 68 &&
        sizeof(VornClass) == 72,
    "class layout");

struct VornObject
{
    CommonHeader;

    GCObject* graynext;
    VornClass* cls;
    int count; // the class's instancecount at construction
    lua_TValue fields[1];
};

static_assert(
    offsetof(VornObject, graynext) == 8 && offsetof(VornObject, cls) == 16 && offsetof(VornObject, count) == 24 && offsetof(VornObject, fields) == 32,
    "instance layout");

#define sizeobject(n) (offsetof(VornObject, fields) + sizeof(lua_TValue) * size_t(n))

// Value access.
#define ttype(o) ((o)->tt)
#define ttisnil(o) (ttype(o) == LUA_TNIL)
#define ttisnumber(o) (ttype(o) == LUA_TNUMBER)
#define ttisfunction(o) (ttype(o) == LUA_TFUNCTION)
#define ttisstring(o) (ttype(o) == LUA_TSTRING)
#define ttistable(o) (ttype(o) == LUA_TTABLE)
#define ttisboolean(o) (ttype(o) == LUA_TBOOLEAN)
#define ttisvector(o) (ttype(o) == LUA_TVECTOR)
#define iscollectable(o) (ttype(o) >= LUA_TSTRING)

#define nvalue(o) ((o)->value.n)
#define gcvalue(o) ((o)->value.gc)

#define tsvalue(o) (&(o)->value.gc->ts)
#define hvalue(o) (&(o)->value.gc->h)
#define clvalue(o) (&(o)->value.gc->cl)
#define uvalue(o) (&(o)->value.gc->u)
#define bufvalue(o) (&(o)->value.gc->buf)
#define classvalue(o) (&(o)->value.gc->cls)
#define objvalue(o) (&(o)->value.gc->obj)
#define upvalue(o) (&(o)->value.gc->uv)
#define pvalue(o) ((o)->value.p)
#define lightuserdatatag(o) ((o)->extra)
#define getstr(ts) ((ts)->data)

#define setnilvalue(obj) ((void)((obj)->tt = LUA_TNIL))
#define setsvalue(obj, x) ((void)((obj)->value.gc = obj2gco(x), (obj)->tt = LUA_TSTRING))
#define sethvalue(obj, x) ((void)((obj)->value.gc = obj2gco(x), (obj)->tt = LUA_TTABLE))
#define setgcvalue(obj, x, tag) ((void)((obj)->value.gc = obj2gco(x), (obj)->tt = (tag)))
#define setclvalue(obj, x) setgcvalue(obj, x, LUA_TFUNCTION)
#define setuvalue(obj, x) setgcvalue(obj, x, LUA_TUSERDATA)
#define setbufvalue(obj, x) setgcvalue(obj, x, LUA_TBUFFER)
#define setclassvalue(obj, x) setgcvalue(obj, x, LUA_TCLASS)
#define setobjvalue(obj, x) setgcvalue(obj, x, LUA_TOBJECT)
#define setupvalue(obj, x) setgcvalue(obj, x, LUA_TUPVAL)
#define setnvalue(obj, x) ((void)((obj)->value.n = (x), (obj)->tt = LUA_TNUMBER))
#define setbvalue(obj, x) ((void)((obj)->value.b = (x), (obj)->tt = LUA_TBOOLEAN))
#define setpvalue(obj, x, tag) ((void)((obj)->value.p = (x), (obj)->extra = (tag), (obj)->tt = LUA_TLIGHTUSERDATA))

#define setobj(obj1, obj2) ((void)(*(obj1) = *(obj2)))

// A function, not a macro: callers pass the result of a metamethod call.
inline bool l_isfalse(const lua_TValue* o)
{
    return ttisnil(o) || (ttisboolean(o) && o->value.b == 0);
}

// A vector keeps x and y in value.v and z in extra.
inline float vecz(const lua_TValue* o)
{
    float z;
    memcpy(&z, &o->extra, sizeof(z));
    return z;
}

inline void setvvalue(lua_TValue* o, float x, float y, float z)
{
    o->value.v[0] = x;
    o->value.v[1] = y;
    memcpy(&o->extra, &z, sizeof(z));
    o->tt = LUA_TVECTOR;
}

// Reads a little-endian 32-bit word at any alignment, so that hashes are the same on every host.
inline uint32_t luaO_readword(const void* p)
{
    const uint8_t* b = static_cast<const uint8_t*>(p);
    return uint32_t(b[0]) | (uint32_t(b[1]) << 8) | (uint32_t(b[2]) << 16) | (uint32_t(b[3]) << 24);
}

extern const lua_TValue luaO_nilobject_;
#define luaO_nilobject (&luaO_nilobject_)

extern const uint8_t log_2[256];

int luaO_log2(unsigned int x);

int luaO_rawequalObj(const lua_TValue* t1, const lua_TValue* t2);
int luaO_rawequalKey(const TKey* t1, const lua_TValue* t2);

int luaO_str2d(const char* s, double* result);
int luaO_str2l(const char* s, long long* result, int base);

const char* luaO_pushvfstring(lua_State* L, const char* fmt, va_list argp);
const char* luaO_pushfstring(lua_State* L, const char* fmt, ...);

const char* luaO_chunkid(char* buf, size_t buflen, const char* source, size_t srclen);
