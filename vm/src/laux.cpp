// The auxiliary library: argument checks with uniform messages, library registration and
// the text of values, all on top of the C API.
#include "lualib.h"

#include "lapi.h"
#include "laux.h"
#include "ldo.h"
#include "lgc.h"
#include "lnumutils.h"
#include "lstring.h"
#include "lvm.h"

#include "Vorn/Common.h"

#include <stdint.h>
#include <stdio.h>
#include <string.h>

// Reads and checks arguments for C functions, registers libraries, turns values into text, builds
// strings and makes protected calls. The checks convert or inspect an argument and go to the error
// functions when it fails; those end in luaL_errorL, which puts the source position in front and
// raises through lua_error, so control does not come back to the caller. A string buffer starts in
// the array inside luaL_Strbuf and moves to a heap block held in a stack slot, so stack order
// matters while one is open. The yieldable calls return -1 when the callee suspends and otherwise
// run the running closure's continuation themselves.
VORN_FASTFLAGVARIABLE(VornCustomYieldablePcalls)

// The name argument errors give the running function: its debug name, or for a method call
// dispatched through "__namecall" the method's name.
static const char* currfuncname(lua_State* L)
{
    // At the base call level no function is running, so there is no closure to read and errors
    // leave the name out.
    if (L->ci == L->base_ci)
        return nullptr;
    Closure* cl = clvalue(L->ci->func);
    // A Lua closure gives null here, so the messages have a form without a function name.
    const char* debugname = cl->isC ? cl->c.debugname : nullptr;
    if (debugname && strcmp(debugname, "__namecall") == 0)
        return L->namecall ? getstr(L->namecall) : nullptr;
    return debugname;
}

void luaL_where(lua_State* L, int level)
{
    // Pushes exactly one string on both paths. Callers count on that when they follow with
    // lua_concat(L, 2), so a level without a current line, such as a C function, gets an empty
    // string and not nothing.
    lua_Debug ar;
    if (lua_getinfo(L, level, "sl", &ar) && ar.currentline > 0)
    {
        lua_pushfstring(L, "%s:%d: ", ar.shortsource, ar.currentline);
        return;
    }
    lua_pushlstring(L, "", 0);
}

void luaL_errorL(lua_State* L, const char* fmt, ...)
{
    va_list argp;
    va_start(argp, fmt);
    // The position has to go on the stack before the message, because lua_concat joins in stack
    // order: "file:12: " and "bad value" become "file:12: bad value".
    luaL_where(L, 1);
    lua_pushvfstring(L, fmt, argp);
    va_end(argp);
    lua_concat(L, 2);
    lua_error(L);
}

void luaL_argerrorL(lua_State* L, int narg, const char* extramsg)
{
    if (const char* fname = currfuncname(L))
        luaL_errorL(L, "invalid argument #%d to '%s' (%s)", narg, fname, extramsg);
    luaL_errorL(L, "invalid argument #%d (%s)", narg, extramsg);
}

void luaL_typeerrorL(lua_State* L, int narg, const char* tname)
{
    const char* fname = currfuncname(L);
    // An index past the last argument is reported as missing, while an explicit nil goes on to the
    // "expected, got" form.
    if (lua_isnone(L, narg))
    {
        if (fname)
            luaL_errorL(L, "missing argument #%d to '%s' (%s expected)", narg, fname, tname);
        luaL_errorL(L, "missing argument #%d (%s expected)", narg, tname);
    }
    const char* got = luaL_typename(L, narg);
    if (fname)
        luaL_errorL(L, "invalid argument #%d to '%s' (%s expected, got %s)", narg, fname, tname, got);
    luaL_errorL(L, "invalid argument #%d (%s expected, got %s)", narg, tname, got);
}

[[noreturn]] static void tag_error(lua_State* L, int narg, int tag)
{
    luaL_typeerrorL(L, narg, lua_typename(L, tag));
}

void luaL_checkany(lua_State* L, int narg)
{
    if (lua_isnone(L, narg))
        luaL_errorL(L, "missing argument #%d", narg);
}

// Compares the type tag itself, with no conversion: the string "5" fails a check for LUA_TNUMBER
// although luaL_checknumber accepts it.
void luaL_checktype(lua_State* L, int narg, int t)
{
    if (lua_type(L, narg) != t)
        tag_error(L, narg, t);
}

// The argument as convert gives it, or the type error of tag when it does not convert.
template<typename T>
static T checkconverted(lua_State* L, int narg, T (*convert)(lua_State*, int, int*), int tag)
{
    // Success is told by this flag and not by the value, since 0 is also a valid result of a
    // conversion.
    int converted;
    T value = convert(L, narg, &converted);
    if (!converted)
        tag_error(L, narg, tag);
    return value;
}

int luaL_checkboolean(lua_State* L, int narg)
{
    if (!lua_isboolean(L, narg))
        tag_error(L, narg, LUA_TBOOLEAN);
    return lua_toboolean(L, narg);
}

int luaL_optboolean(lua_State* L, int narg, int def)
{
    // The default covers an absent argument and an explicit nil; a value of another type still
    // raises the error. The other opt functions follow the same rule.
    return lua_isnoneornil(L, narg) ? def : luaL_checkboolean(L, narg);
}

double luaL_checknumber(lua_State* L, int narg)
{
    return checkconverted(L, narg, lua_tonumberx, LUA_TNUMBER);
}

double luaL_optnumber(lua_State* L, int narg, double def)
{
    return lua_isnoneornil(L, narg) ? def : luaL_checknumber(L, narg);
}

int luaL_checkinteger(lua_State* L, int narg)
{
    return checkconverted(L, narg, lua_tointegerx, LUA_TNUMBER);
}

int luaL_optinteger(lua_State* L, int narg, int def)
{
    return lua_isnoneornil(L, narg) ? def : luaL_checkinteger(L, narg);
}

unsigned luaL_checkunsigned(lua_State* L, int narg)
{
    return checkconverted(L, narg, lua_tounsignedx, LUA_TNUMBER);
}

unsigned luaL_optunsigned(lua_State* L, int narg, unsigned def)
{
    return lua_isnoneornil(L, narg) ? def : luaL_checkunsigned(L, narg);
}

long long luaL_checkinteger64(lua_State* L, int narg)
{
    return checkconverted(L, narg, lua_tointeger64, LUA_TINTEGER);
}

long long luaL_optinteger64(lua_State* L, int narg, long long def)
{
    return lua_isnoneornil(L, narg) ? def : luaL_checkinteger64(L, narg);
}

const float* luaL_checkvector(lua_State* L, int narg)
{
    const float* v = lua_tovector(L, narg);
    if (!v)
        tag_error(L, narg, LUA_TVECTOR);
    return v;
}

const float* luaL_optvector(lua_State* L, int narg, const float* def)
{
    return lua_isnoneornil(L, narg) ? def : luaL_checkvector(L, narg);
}

void* luaL_checkbuffer(lua_State* L, int narg, size_t* len)
{
    void* b = lua_tobuffer(L, narg, len);
    if (!b)
        tag_error(L, narg, LUA_TBUFFER);
    return b;
}

// Numbers pass too: lua_tolstring converts a number in its stack slot, so the argument is a string
// afterwards.
const char* luaL_checklstring(lua_State* L, int narg, size_t* len)
{
    const char* s = lua_tolstring(L, narg, len);
    if (!s)
        tag_error(L, narg, LUA_TSTRING);
    return s;
}

const char* luaL_optlstring(lua_State* L, int narg, const char* def, size_t* len)
{
    if (!lua_isnoneornil(L, narg))
        return luaL_checklstring(L, narg, len);
    // The length has to be set on the default path as well. A null def is allowed and gives length
    // 0 with a null result.
    if (len)
        *len = def ? strlen(def) : 0;
    return def;
}

// Returns the position of the name in lst, which must end with a null pointer: with {"a", "b",
// nullptr}, "b" gives 1. The comparison is exact, and a default goes through the same search, so
// one that is not in the list raises the error too.
int luaL_checkoption(lua_State* L, int narg, const char* def, const char* const lst[])
{
    const char* name = def && lua_isnoneornil(L, narg) ? def : luaL_checkstring(L, narg);
    for (int i = 0; lst[i]; i++)
        if (strcmp(lst[i], name) == 0)
            return i;
    luaL_argerrorL(L, narg, lua_pushfstring(L, "invalid option '%s'", name));
}

void* luaL_checkudata(lua_State* L, int narg, const char* tname)
{
    void* p = lua_touserdata(L, narg);
    if (p && lua_getmetatable(L, narg))
    {
        // The value passes when its metatable is the very table stored in the registry under
        // tname. An unregistered name yields nil here, which equals no metatable. Both values are
        // popped before the result is looked at, so success leaves the stack as it was.
        lua_getfield(L, LUA_REGISTRYINDEX, tname);
        bool registered = lua_rawequal(L, -1, -2);
        lua_pop(L, 2);
        if (registered)
            return p;
    }
    luaL_typeerrorL(L, narg, tname);
}

void* luaL_checkudatatagged(lua_State* L, int narg, int tag)
{
    void* p = lua_touserdatatagged(L, narg, tag);
    if (!p)
        luaL_typeerrorL(L, narg, lua_getuserdataname(L, tag));
    return p;
}

void luaL_checkstack(lua_State* L, int sz, const char* msg)
{
    if (!lua_checkstack(L, sz))
        luaL_errorL(L, "stack overflow (%s)", msg);
}

// Leaves the table on top in both cases: 0 means the registry already had a value under tname, 1
// means a new table was stored.
int luaL_newmetatable(lua_State* L, const char* tname)
{
    lua_getfield(L, LUA_REGISTRYINDEX, tname);
    if (!lua_isnil(L, -1))
        return 0;
    lua_pop(L, 1);
    lua_newtable(L);
    // lua_setfield pops the value it stores, so a copy is stored and the original stays for the
    // caller.
    lua_pushvalue(L, -1);
    lua_setfield(L, LUA_REGISTRYINDEX, tname);
    return 1;
}

// Pushes the field and returns 1, or returns 0 with the stack unchanged, so callers pop only after
// success. The lookup is raw and ignores a metatable of the metatable itself.
int luaL_getmetafield(lua_State* L, int obj, const char* event)
{
    if (!lua_getmetatable(L, obj))
        return 0;
    lua_pushstring(L, event);
    lua_rawget(L, -2);
    if (lua_isnil(L, -1))
    {
        lua_pop(L, 2);
        return 0;
    }
    lua_remove(L, -2);
    return 1;
}

int luaL_callmeta(lua_State* L, int obj, const char* event)
{
    // A negative index would shift once the metamethod is pushed: with three values, -1 becomes 3
    // and still names the object afterwards.
    obj = lua_absindex(L, obj);
    if (!luaL_getmetafield(L, obj, event))
        return 0;
    lua_pushvalue(L, obj);
    lua_call(L, 1, 1);
    return 1;
}

const char* luaL_typename(lua_State* L, int idx)
{
    const lua_TValue* o = luaA_toobject(L, idx);
    return o ? luaT_objtypename(L, o) : "no value";
}

// Walks a dotted name from the table at idx, creating tables for absent parts. Null means success,
// with the last table on top. If a part holds something other than a table, the stack is restored
// and the rest of the name from that part is returned: for "a.b.c" with a number in b, "b.c".
const char* luaL_findtable(lua_State* L, int idx, const char* fname, int szhint)
{
    lua_pushvalue(L, idx);
    for (;;)
    {
        const char* end = strchr(fname, '.');
        bool last = end == nullptr;
        if (last)
            end = fname + strlen(fname);
        lua_pushlstring(L, fname, size_t(end - fname));
        lua_rawget(L, -2);
        if (lua_isnil(L, -1))
        {
            lua_pop(L, 1);
            // The size hint describes the last table; one in the middle of the path is made with
            // room for the single entry that leads on.
            lua_createtable(L, 0, last ? szhint : 1);
            lua_pushlstring(L, fname, size_t(end - fname));
            lua_pushvalue(L, -2);
            // The stack is parent, new table, key, copy of the new table, so -4 is the parent. Key
            // and copy are popped, and the new table remains as the next one to search.
            lua_settable(L, -4);
        }
        else if (!lua_istable(L, -1))
        {
            lua_pop(L, 2);
            return fname;
        }
        lua_remove(L, -2);
        if (last)
            return nullptr;
        fname = end + 1;
    }
}

// Adds the functions to a library table and leaves that table on top. With a null libname the
// table must already be on top. A table found under libname in "_LOADED", or else among the
// globals, is reused, so registering a name twice extends the same table.
void luaL_register(lua_State* L, const char* libname, const luaL_Reg* l)
{
    if (libname)
    {
        int size = 0;
        for (const luaL_Reg* entry = l; entry->name; entry++)
            size++;
        luaL_findtable(L, LUA_REGISTRYINDEX, "_LOADED", 1);
        lua_getfield(L, -1, libname);
        if (!lua_istable(L, -1))
        {
            lua_pop(L, 1);
            if (luaL_findtable(L, LUA_GLOBALSINDEX, libname, size) != nullptr)
                luaL_errorL(L, "name conflict for module '%s'", libname);
            lua_pushvalue(L, -1);
            // At this point the stack is "_LOADED", library, copy of the library, so -3 is
            // "_LOADED".
            lua_setfield(L, -3, libname);
        }
        lua_remove(L, -2);
    }
    for (; l->name; l++)
    {
        // The entry's name is also the closure's debug name, which is what currfuncname puts into
        // argument errors.
        lua_pushcclosurek(L, l->func, l->name, 0, nullptr);
        lua_setfield(L, -2, l->name);
    }
}

// The text of nil, booleans, numbers and integers, which needs no allocation; null for other types.
static const char* scalartext(lua_State* L, int idx, char (&buf)[LUAI_MAXNUM2STR], size_t* len)
{
    // The result is a literal or points into buf, so it lasts no longer than the caller's buf.
    // When null is returned, len is left unset.
    const char* text;
    switch (lua_type(L, idx))
    {
    case LUA_TNIL:
        text = "nil";
        break;
    case LUA_TBOOLEAN:
        text = lua_toboolean(L, idx) ? "true" : "false";
        break;
    case LUA_TNUMBER:
        *len = size_t(luai_num2str(buf, lua_tonumber(L, idx)) - buf);
        return buf;
    case LUA_TINTEGER:
        *len = size_t(luai_int2str(buf, lua_tointeger64(L, idx, nullptr)) - buf);
        return buf;
    default:
        return nullptr;
    }
    *len = strlen(text);
    return text;
}

static void pushvectortext(lua_State* L, const float* v)
{
    // Room for three numbers and two separators of two bytes each, hence the 4. There is no
    // terminating zero, as the text is pushed with its length.
    char text[3 * LUAI_MAXNUM2STR + 4];
    char* end = text;
    for (int i = 0; i < 3; i++)
    {
        if (i > 0)
        {
            memcpy(end, ", ", 2);
            end += 2;
        }
        end = luai_num2str(end, double(v[i]));
    }
    lua_pushlstring(L, text, size_t(end - text));
}

static void pushplaintext(lua_State* L, int idx)
{
    char buf[LUAI_MAXNUM2STR];
    size_t len;
    if (const char* text = scalartext(L, idx, buf, &len))
    {
        lua_pushlstring(L, text, len);
        return;
    }
    switch (lua_type(L, idx))
    {
    case LUA_TVECTOR:
        pushvectortext(L, lua_tovector(L, idx));
        break;
    case LUA_TSTRING:
        // A string is its own text, so the same value is pushed again.
        lua_pushvalue(L, idx);
        break;
    default:
    {
        char text[128];
        uintptr_t encoded = lua_encodepointer(L, uintptr_t(lua_topointer(L, idx)));
        // The type name is followed by the encoded pointer, padded to 16 hex digits: an encoded
        // value of 0xab reads 0x00000000000000ab.
        snprintf(text, sizeof(text), "%s: 0x%016llx", luaL_typename(L, idx), static_cast<unsigned long long>(encoded));
        lua_pushstring(L, text);
        break;
    }
    }
}

// Pushes one value, the text, and returns a pointer into it; the caller pops it when done with the
// pointer. idx may be negative, because a failed luaL_callmeta pushes nothing before pushplaintext
// uses it.
const char* luaL_tolstring(lua_State* L, int idx, size_t* len)
{
    if (luaL_callmeta(L, idx, "__tostring"))
    {
        const char* s = lua_tolstring(L, -1, len);
        // A number returned by the metamethod passes, since lua_tolstring converts it.
        if (!s)
            luaL_errorL(L, "'__tostring' must return a string");
        return s;
    }
    pushplaintext(L, idx);
    return lua_tolstring(L, -1, len);
}

void luaL_buffinit(lua_State* L, luaL_Strbuf* B)
{
    // p is the next free byte and end is one past the last. A null storage means the bytes are in
    // the struct's own array. The struct then points into itself, so it must stay at its address
    // while in use.
    B->p = B->buffer;
    B->end = B->buffer + LUA_BUFFERSIZE;
    B->L = L;
    B->storage = nullptr;
}

char* luaL_buffinitsize(lua_State* L, luaL_Strbuf* B, size_t size)
{
    luaL_buffinit(L, B);
    return luaL_prepbuffsize(B, size);
}

static char* bufferstart(luaL_Strbuf* B)
{
    return B->storage ? B->storage->data : B->buffer;
}

// Moves the bytes to a block with room for extra more; the block lives in the stack slot at
// offset slot from the top (-1, or -2 while the value being added sits above it).
static void growbuffer(luaL_Strbuf* B, size_t extra, int slot)
{
    lua_State* L = B->L;
    char* start = bufferstart(B);
    size_t used = size_t(B->p - start);
    size_t capacity = size_t(B->end - start);
    // Guards both sums below. Callers grow only when the space is too small, so need exceeds
    // capacity, and capacity + capacity / 2 stays below the sum tested here.
    if (extra > SIZE_MAX - used || used + extra > SIZE_MAX - capacity)
        luaL_errorL(L, "buffer too large");
    size_t need = used + extra;
    // Grows by at least half, so many small additions do not copy every time. With capacity 1000
    // and 900 used, 200 more gives max(1100, 1500) = 1500, while 2000 more gives 2900.
    size_t newcapacity = need > capacity + capacity / 2 ? need : capacity + capacity / 2;

    TString* block = luaS_bufstart(L, newcapacity);
    memcpy(block->data, start, used);
    // The first move off the inline array takes one stack slot, which later moves reuse. With slot
    // -2 the new slot goes below the value that is being added.
    if (!B->storage)
    {
        lua_rawcheckstack(L, 1);
        lua_pushnil(L);
        if (slot == -2)
            lua_insert(L, -2);
    }
    // The stack is about to refer to a new collectable object, so the collector must be told that
    // the thread changed. The old block stays in the slot until here, after its bytes were copied.
    luaC_threadbarrier(L);
    setsvalue(L->top + slot, block);

    B->p = block->data + used;
    B->end = block->data + newcapacity;
    B->storage = block;
}

char* luaL_prepbuffsize(luaL_Strbuf* B, size_t size)
{
    // Growing assumes the block is on top of the stack, so whatever the caller pushed since the
    // last buffer call must be popped first. p does not move; the caller writes and then accounts
    // for the bytes, as luaL_pushresultsize does.
    if (size_t(B->end - B->p) < size)
        growbuffer(B, size, -1);
    return B->p;
}

void luaL_addlstring(luaL_Strbuf* B, const char* s, size_t len)
{
    if (size_t(B->end - B->p) < len)
        growbuffer(B, len, -1);
    memcpy(B->p, s, len);
    B->p += len;
}

void luaL_addstring(luaL_Strbuf* B, const char* s)
{
    luaL_addlstring(B, s, strlen(s));
}

void luaL_addvalue(luaL_Strbuf* B)
{
    lua_State* L = B->L;
    size_t len;
    const char* s = lua_tolstring(L, -1, &len);
    // A value without a string form adds nothing and stays on the stack.
    if (!s)
        return;
    if (size_t(B->end - B->p) < len)
        growbuffer(B, len, -2);
    memcpy(B->p, s, len);
    B->p += len;
    // Popped last, because s points into this string and the stack keeps it alive during the
    // growth and the copy.
    lua_pop(L, 1);
}

void luaL_addvalueany(luaL_Strbuf* B, int idx)
{
    lua_State* L = B->L;
    char buf[LUAI_MAXNUM2STR];
    size_t len;
    // Simple values are formatted into the local array, so no temporary string is created for
    // them.
    if (const char* text = scalartext(L, idx, buf, &len))
        luaL_addlstring(B, text, len);
    else if (lua_type(L, idx) == LUA_TSTRING)
    {
        const char* s = lua_tolstring(L, idx, &len);
        luaL_addlstring(B, s, len);
    }
    else if (!lua_isnone(L, idx))
    {
        // The text is pushed above the block and luaL_addvalue pops it again, which leaves the
        // block on top as before.
        luaL_tolstring(L, idx, nullptr);
        luaL_addvalue(B);
    }
}

void luaL_pushresult(luaL_Strbuf* B)
{
    lua_State* L = B->L;
    TString* block = B->storage;
    if (!block)
    {
        lua_pushlstring(L, B->buffer, size_t(B->p - B->buffer));
        return;
    }
    // The collector gets its chance while the block is still held by its stack slot.
    luaC_checkGC(L);
    // A block filled exactly becomes the string itself.
    TString* result = B->p == B->end ? luaS_buffinish(L, block) : luaS_newlstr(L, block->data, size_t(B->p - block->data));
    luaC_threadbarrier(L);
    // The string replaces the block in its slot, so a buffer ends as one value on the stack
    // whether or not it had grown.
    setsvalue(L->top - 1, result);
}

void luaL_pushresultsize(luaL_Strbuf* B, size_t size)
{
    B->p += size;
    luaL_pushresult(B);
}

void luaL_traceback(lua_State* L, lua_State* L1, const char* msg, int level)
{
    // The text is built on L while the frames are read from L1, so another thread can be traced.
    luaL_Strbuf b;
    luaL_buffinit(L, &b);
    if (msg)
    {
        luaL_addstring(&b, msg);
        luaL_addchar(&b, '\n');
    }
    lua_Debug ar;
    for (; lua_getinfo(L1, level, "sln", &ar); level++)
    {
        if (strcmp(ar.kind, "C") == 0)
            continue;
        if (ar.source)
            luaL_addstring(&b, ar.shortsource);
        if (ar.currentline > 0)
        {
            // A colon, at most ten digits of a positive int and the terminating zero need 12
            // bytes.
            char number[16];
            luaL_addlstring(&b, number, size_t(snprintf(number, sizeof(number), ":%d", ar.currentline)));
        }
        if (ar.name)
        {
            luaL_addstring(&b, " function ");
            luaL_addstring(&b, ar.name);
        }
        luaL_addchar(&b, '\n');
    }
    luaL_pushresult(&b);
}

// luaD_pcall hands its callback a single pointer, so the call's parameters travel in this struct.
// func is a raw stack pointer, read before the call can move the stack.
struct CallContext
{
    StkId func;
    int nresults;
};

static void runcallcontext(lua_State* L, void* ud)
{
    CallContext* c = static_cast<CallContext*>(ud);
    luaD_callint(L, c->func, c->nresults, lua_isyieldable(L) != 0);
}

int luaL_pcallint(lua_State* L, StkId func, int nresults, ptrdiff_t ef)
{
    CallContext c = {func, nresults};
    // The function's place is passed as an offset, since a reallocation of the stack during the
    // call would leave a pointer stale.
    int status = luaD_pcall(L, runcallcontext, &c, savestack(L, func), ef);
    // An open number of results can reach past the frame's limit; raising it keeps top within the
    // frame.
    if (L->ci->top < L->top)
        L->ci->top = L->top;
    return status;
}

// The running function must be a C closure with a continuation, which is called here with LUA_OK
// when the call finished without suspending.
int luaL_callyieldable(lua_State* L, int nargs, int nresults)
{
    Closure* cl = clvalue(L->ci->func);
    lua_call(L, nargs, nresults);
    if (luaL_callsuspended(L))
        return -1;
    return cl->c.cont(L, LUA_OK);
}

int luaL_pcallyieldable(lua_State* L, int nargs, int nresults, int errfunc)
{
    Closure* cl = clvalue(L->ci->func);
    // A C frame that handles errors keeps its handler's index where a Lua frame keeps its pc.
    L->ci->savedpc = reinterpret_cast<const uint32_t*>(intptr_t(errfunc));
    L->ci->flags |= LUA_CALLINFO_HANDLE;

    // Index 1 is the slot at L->base, hence the - 1. Like func it is kept as an offset, with 0 for
    // no handler.
    ptrdiff_t ef = errfunc == 0 ? 0 : savestack(L, L->base + (lua_absindex(L, errfunc) - 1));
    int status = luaL_pcallint(L, L->top - (nargs + 1), nresults, ef);
    // A suspended call also reports LUA_OK, so the thread's status has to be asked. The handle
    // flag stays set in that case, as the call is still open.
    if (status == LUA_OK && luaL_callsuspended(L))
        return -1;
    L->ci->flags &= ~LUA_CALLINFO_HANDLE;
    return cl->c.cont(L, status);
}
