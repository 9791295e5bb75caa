// The virtual machine's interface to a host.
#pragma once

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

// Thread and call statuses.
enum lua_Status
{
    LUA_OK = 0,
    LUA_YIELD,
    LUA_ERRRUN,
    LUA_ERRSYNTAX,
    LUA_ERRMEM,
    LUA_ERRERR,
    LUA_BREAK,
};

// Value types as scripts see them; native code relies on these numbers.
enum lua_Type
{
    LUA_TNIL = 0,
    LUA_TBOOLEAN,
    LUA_TLIGHTUSERDATA,
    LUA_TNUMBER,
    LUA_TINTEGER,
    LUA_TVECTOR,

    // Tags from here on are collectable.
    LUA_TSTRING,
    LUA_TTABLE,
    LUA_TFUNCTION,
    LUA_TUSERDATA,
    LUA_TTHREAD,
    LUA_TBUFFER,
    LUA_TCLASS,
    LUA_TOBJECT,

    LUA_T_COUNT,
};

#define LUA_MEMORY_CATEGORIES 256

// What lua_type gives for an index that designates no value.
#define LUA_TNOVALUE (-1)

// Pseudo-indices; the upvalues of the running C closure follow below the globals.
#define LUA_REGISTRYINDEX (-10000)
#define LUA_ENVIRONINDEX (-10001)
#define LUA_GLOBALSINDEX (-10002)
#define lua_upvalueindex(i) (LUA_GLOBALSINDEX - (i))
#define lua_ispseudo(i) ((i) <= LUA_REGISTRYINDEX)

// Slots a single frame may use at most.
#define LUAI_MAXCSTACK 8000

typedef struct lua_State lua_State;
struct lua_Debug;

// A debug hook, run by the interpreter at break points and single steps.
typedef void (*lua_Hook)(lua_State* L, lua_Debug* ar);

// What a debug hook learns about the running function.
struct lua_Debug
{
    const char* name;
    const char* kind;
    const char* source;
    const char* shortsource;
    int linedefined;
    int currentline;
    unsigned char upvaluecount;
    unsigned char paramcount;
    char isvararg;
    void* userdata;
    char shortsourcebuf[256];
};

// A call's result count that takes every result.
#define LUA_MULTRET (-1)

// A C function returns its result count, or -1 (from lua_yield or lua_break) to suspend.
typedef int (*lua_CFunction)(lua_State* L);
// What a suspended C function runs with when the thread resumes, or with the error status.
typedef int (*lua_Continuation)(lua_State* L, int status);

// The host allocator: (user pointer, block, old size, new size) -> new block; a new size of 0 frees.
typedef void* (*lua_Alloc)(void* ud, void* ptr, size_t osize, size_t nsize);

// Host callbacks; the host fills them through lua_callbacks.
struct lua_Callbacks
{
    void* spare1;
    void (*interrupt)(lua_State* L, int gc);
    void* spare3;
    void (*threadhook)(lua_State* LP, lua_State* L);
    int16_t (*atomhook)(lua_State* L, const char* s, size_t l);
    void (*breakpointhook)(lua_State* L, lua_Debug* ar);
    void (*singlestephook)(lua_State* L, lua_Debug* ar);
    void (*coroutinebreakhook)(lua_State* L, lua_Debug* ar);
    void (*protectederrorhook)(lua_State* L);
    void (*onallocate)(lua_State* L, size_t osize, size_t nsize);
};

lua_State* lua_newstate(lua_Alloc f, void* ud);
void lua_close(lua_State* L);

void lua_resetthread(lua_State* L);
int lua_isthreadreset(lua_State* L);

lua_Callbacks* lua_callbacks(lua_State* L);

// Collector control: lua_gc(L, option, data).
enum lua_GCOp
{
    LUA_GC_STOP,
    LUA_GC_RESTART,
    LUA_GC_COLLECT,
    LUA_GC_COUNT,
    LUA_GC_COUNT_REMAINDER,
    LUA_GC_IS_RUNNING,
    // data: kilobytes of allocation to account for; 1 when a cycle ended
    LUA_GC_STEP,
    // data: the new value; each gives back the previous one
    LUA_GC_SET_GOAL,
    LUA_GC_SET_STEP_MUL,
    LUA_GC_SET_STEP_SIZE,
};

int lua_gc(lua_State* L, int what, int data);

// Coroutines.
int lua_yield(lua_State* L, int nresults);
int lua_break(lua_State* L);
int lua_resume(lua_State* L, lua_State* from, int narg);
int lua_resumeerror(lua_State* L, lua_State* from);
int lua_isyieldable(lua_State* L);

// Indices and the stack.
int lua_absindex(lua_State* L, int idx);
int lua_gettop(lua_State* L);
void lua_settop(lua_State* L, int idx);
void lua_pushvalue(lua_State* L, int idx);
void lua_remove(lua_State* L, int idx);
void lua_insert(lua_State* L, int idx);
void lua_replace(lua_State* L, int idx);
int lua_checkstack(lua_State* L, int sz);
void lua_rawcheckstack(lua_State* L, int sz);
void lua_xmove(lua_State* from, lua_State* to, int n);
void lua_xpush(lua_State* from, lua_State* to, int idx);

// Reading values.
int lua_isnumber(lua_State* L, int idx);
int lua_isstring(lua_State* L, int idx);
int lua_iscfunction(lua_State* L, int idx);
int lua_isLfunction(lua_State* L, int idx);
int lua_isuserdata(lua_State* L, int idx);
int lua_type(lua_State* L, int idx);
const char* lua_typename(lua_State* L, int tp);

int lua_equal(lua_State* L, int idx1, int idx2);
int lua_rawequal(lua_State* L, int idx1, int idx2);
int lua_lessthan(lua_State* L, int idx1, int idx2);

double lua_tonumberx(lua_State* L, int idx, int* isnum);
int lua_tointegerx(lua_State* L, int idx, int* isnum);
unsigned lua_tounsignedx(lua_State* L, int idx, int* isnum);
long long lua_tointeger64(lua_State* L, int idx, int* isinteger);
const float* lua_tovector(lua_State* L, int idx);
int lua_toboolean(lua_State* L, int idx);
const char* lua_tolstring(lua_State* L, int idx, size_t* len);
const char* lua_tostringatom(lua_State* L, int idx, int* atom);
const char* lua_tolstringatom(lua_State* L, int idx, size_t* len, int* atom);
const char* lua_namecallatom(lua_State* L, int* atom);
int lua_objlen(lua_State* L, int idx);
lua_CFunction lua_tocfunction(lua_State* L, int idx);
void* lua_tolightuserdata(lua_State* L, int idx);
void* lua_tolightuserdatatagged(lua_State* L, int idx, int tag);
void* lua_touserdata(lua_State* L, int idx);
void* lua_touserdatatagged(lua_State* L, int idx, int tag);
int lua_userdatatag(lua_State* L, int idx);
int lua_lightuserdatatag(lua_State* L, int idx);
lua_State* lua_tothread(lua_State* L, int idx);
void* lua_tobuffer(lua_State* L, int idx, size_t* len);
const void* lua_topointer(lua_State* L, int idx);

#define lua_tonumber(L, i) lua_tonumberx(L, (i), NULL)
#define lua_tointeger(L, i) lua_tointegerx(L, (i), NULL)
#define lua_tounsigned(L, i) lua_tounsignedx(L, (i), NULL)
#define lua_tostring(L, i) lua_tolstring(L, (i), NULL)

// Pushing values.
void lua_pushnil(lua_State* L);
void lua_pushnumber(lua_State* L, double n);
void lua_pushinteger(lua_State* L, int n);
void lua_pushunsigned(lua_State* L, unsigned n);
void lua_pushinteger64(lua_State* L, long long n);
void lua_pushvector(lua_State* L, float x, float y, float z);
const char* lua_pushlstring(lua_State* L, const char* s, size_t l);
const char* lua_pushstring(lua_State* L, const char* s);
const char* lua_pushvfstring(lua_State* L, const char* fmt, va_list argp);
const char* lua_pushfstringL(lua_State* L, const char* fmt, ...);
void lua_pushcclosurek(lua_State* L, lua_CFunction fn, const char* debugname, int nup, lua_Continuation cont);
void lua_pushboolean(lua_State* L, int b);
int lua_pushthread(lua_State* L);
void lua_pushlightuserdatatagged(lua_State* L, void* p, int tag);
void lua_concat(lua_State* L, int n);

#define lua_pushfstring lua_pushfstringL
#define lua_pushliteral(L, s) lua_pushlstring(L, "" s, (sizeof(s) / sizeof(char)) - 1)
#define lua_pushcfunction(L, fn, debugname) lua_pushcclosurek(L, fn, debugname, 0, NULL)
#define lua_pushcclosure(L, fn, debugname, nup) lua_pushcclosurek(L, fn, debugname, nup, NULL)
#define lua_pushlightuserdata(L, p) lua_pushlightuserdatatagged(L, p, 0)

// Tables, metatables, environments and references.
int lua_gettable(lua_State* L, int idx);
int lua_getfield(lua_State* L, int idx, const char* k);
int lua_rawgetfield(lua_State* L, int idx, const char* k);
int lua_rawget(lua_State* L, int idx);
int lua_rawgeti(lua_State* L, int idx, int n);
int lua_rawgetptagged(lua_State* L, int idx, void* p, int tag);
void lua_createtable(lua_State* L, int narr, int nrec);
void lua_setreadonly(lua_State* L, int idx, int enabled);
int lua_getreadonly(lua_State* L, int idx);
void lua_setsafeenv(lua_State* L, int idx, int enabled);
int lua_getmetatable(lua_State* L, int objindex);
void lua_getfenv(lua_State* L, int idx);

void lua_settable(lua_State* L, int idx);
void lua_setfield(lua_State* L, int idx, const char* k);
void lua_rawsetfield(lua_State* L, int idx, const char* k);
void lua_rawset(lua_State* L, int idx);
void lua_rawseti(lua_State* L, int idx, int n);
void lua_rawsetptagged(lua_State* L, int idx, void* p, int tag);
int lua_setmetatable(lua_State* L, int objindex);
int lua_setfenv(lua_State* L, int idx);

int lua_next(lua_State* L, int idx);
int lua_rawiter(lua_State* L, int idx, int iter);
void lua_cleartable(lua_State* L, int idx);
void lua_clonetable(lua_State* L, int idx);

int lua_ref(lua_State* L, int idx);
void lua_unref(lua_State* L, int ref);
#define lua_getref(L, ref) lua_rawgeti(L, LUA_REGISTRYINDEX, (ref))

#define lua_newtable(L) lua_createtable(L, 0, 0)
#define lua_setglobal(L, s) lua_setfield(L, LUA_GLOBALSINDEX, (s))
#define lua_getglobal(L, s) lua_getfield(L, LUA_GLOBALSINDEX, (s))
#define lua_pop(L, n) lua_settop(L, -(n)-1)

#define lua_isfunction(L, n) (lua_type(L, (n)) == LUA_TFUNCTION)
#define lua_istable(L, n) (lua_type(L, (n)) == LUA_TTABLE)
#define lua_islightuserdata(L, n) (lua_type(L, (n)) == LUA_TLIGHTUSERDATA)
#define lua_isnil(L, n) (lua_type(L, (n)) == LUA_TNIL)
#define lua_isboolean(L, n) (lua_type(L, (n)) == LUA_TBOOLEAN)
#define lua_isvector(L, n) (lua_type(L, (n)) == LUA_TVECTOR)
#define lua_isthread(L, n) (lua_type(L, (n)) == LUA_TTHREAD)
#define lua_isbuffer(L, n) (lua_type(L, (n)) == LUA_TBUFFER)
#define lua_isnone(L, n) (lua_type(L, (n)) == LUA_TNOVALUE)
#define lua_isnoneornil(L, n) (lua_type(L, (n)) <= LUA_TNIL)

// Calls.
void lua_call(lua_State* L, int nargs, int nresults);
int lua_pcall(lua_State* L, int nargs, int nresults, int errfunc);
int lua_cpcall(lua_State* L, lua_CFunction func, void* ud);
[[noreturn]] void lua_error(lua_State* L);

// Threads.
enum lua_CoStatus
{
    LUA_CORUN = 0,
    LUA_COSUS,
    LUA_CONOR,
    LUA_COFIN,
    LUA_COERR,
};

lua_State* lua_newthread(lua_State* L);
lua_State* lua_mainthread(lua_State* L);
int lua_status(lua_State* L);
int lua_costatus(lua_State* L, lua_State* co);
void* lua_getthreaddata(lua_State* L);
void lua_setthreaddata(lua_State* L, void* data);

// Upvalues and functions.
const char* lua_getupvalue(lua_State* L, int funcindex, int n);
const char* lua_setupvalue(lua_State* L, int funcindex, int n);
void lua_clonefunction(lua_State* L, int idx);

// Debug interface. Level 0 is the running frame, level 1 its caller and so on.
int lua_stackdepth(lua_State* L);
// Fills ar as the option letters in `what` ask ("a", "f", "l", "n", "s", "u"); a negative level
// names the function at that stack index. 0 for a bad level or a non-function.
int lua_getinfo(lua_State* L, int level, const char* what, lua_Debug* ar);
int lua_getargument(lua_State* L, int level, int n);
const char* lua_getlocal(lua_State* L, int level, int n);
const char* lua_setlocal(lua_State* L, int level, int n);

void lua_singlestep(lua_State* L, int enabled);
// Sets or clears a breakpoint on the first line with code at or after `line`, in the function and
// every function nested in it; gives that line, or -1 when no code lies there.
int lua_breakpoint(lua_State* L, int funcindex, int line, int enabled);

// Hit counts per line (-1 for a line without coverage instruction) of one function.
typedef void (*lua_Coverage)(void* context, const char* function, int linedefined, int depth, const int* hits, size_t size);
void lua_getcoverage(lua_State* L, int funcindex, void* context, lua_Coverage callback);

// Counters that native code collected, function by function.
typedef void (*lua_CounterFunction)(void* context, const char* function, int linedefined);
typedef void (*lua_CounterValue)(void* context, int kind, int line, uint64_t hits);
void lua_getcounters(lua_State* L, int funcindex, void* context, lua_CounterFunction functionvisit, lua_CounterValue countervisit);

// The thread's stack as text, in a buffer shared by every state that the next call overwrites.
const char* lua_debugtrace(lua_State* L);

// State-wide settings.
void lua_setmemcat(lua_State* L, int category);
size_t lua_totalbytes(lua_State* L, int category);
lua_Alloc lua_getallocf(lua_State* L, void** ud);
uintptr_t lua_encodepointer(lua_State* L, uintptr_t p);

// Userdata and buffers.
typedef void (*lua_Destructor)(lua_State* L, void* userdata);

void* lua_newuserdatatagged(lua_State* L, size_t sz, int tag);
void* lua_newuserdatataggedwithmetatable(lua_State* L, size_t sz, int tag);
void* lua_newuserdatadtor(lua_State* L, size_t sz, void (*dtor)(void*));
void* lua_newbuffer(lua_State* L, size_t sz);
#define lua_newuserdata(L, s) lua_newuserdatatagged(L, s, 0)

void lua_setuserdatatag(lua_State* L, int idx, int tag);
void lua_setuserdatadtor(lua_State* L, int tag, lua_Destructor dtor);
lua_Destructor lua_getuserdatadtor(lua_State* L, int tag);
void lua_setuserdatametatable(lua_State* L, int tag);
void lua_getuserdatametatable(lua_State* L, int tag);
const char* lua_getuserdataname(lua_State* L, int tag);
void lua_setlightuserdataname(lua_State* L, int tag, const char* name);
const char* lua_getlightuserdataname(lua_State* L, int tag);

// Direct member access and directly readable fields of a userdata tag.
typedef void (*lua_UdataIndex)(lua_State* L, void* payload, int atom, unsigned short* slot, int tag);
typedef int (*lua_UdataNamecall)(lua_State* L, void* payload, int atom, unsigned short* slot, int tag);
typedef void (*lua_UdataFieldGet)(void* payload, struct lua_TValue* out);

int lua_registeruserdatadirectaccess(lua_State* L, int tag, lua_UdataIndex indexfn, lua_UdataIndex newindexfn, lua_UdataNamecall namecallfn);
void lua_registeruserdatadirectfieldget(lua_State* L, int tag, const char* name, lua_UdataFieldGet reader);

void lua_userdatadirectfield_setnumber(struct lua_TValue* out, double n);
void lua_userdatadirectfield_setvector(struct lua_TValue* out, float x, float y, float z);
void lua_userdatadirectfield_setboolean(struct lua_TValue* out, int b);
void lua_userdatadirectfield_setinteger64(struct lua_TValue* out, long long n);
void lua_userdatadirectfield_setnil(struct lua_TValue* out);

// Seconds on the system's monotonic clock.
double lua_clock();

// Loads a bytecode blob as a function: 0 with the function pushed, or 1 with an error message
// pushed. `env` is the stack index of its environment table, or 0 for the thread's globals.
int vorn_load(lua_State* L, const char* chunkname, const char* data, size_t size, int env);
