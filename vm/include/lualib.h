// The auxiliary library that the standard libraries are written with, and the libraries.
#pragma once

#include "lua.h"

// A state on the C library's realloc and free.
lua_State* luaL_newstate();

// Opens every standard library into the globals (the integer library with VornIntegerLibrary,
// the class library with DebugVornUserDefinedClassesRuntime).
void luaL_openlibs(lua_State* L);
// Makes the globals, the library tables in them and the string metatable read-only.
void luaL_sandbox(lua_State* L);
// Gives the thread writable globals of its own over the shared, read-only ones.
void luaL_sandboxthread(lua_State* L);

// One function of a library: its field name (also its debug name) and the function.
struct luaL_Reg
{
    const char* name;
    lua_CFunction func;
};

void luaL_register(lua_State* L, const char* libname, const luaL_Reg* l);
const char* luaL_findtable(lua_State* L, int idx, const char* fname, int szhint);
int luaL_getmetafield(lua_State* L, int obj, const char* e);
int luaL_callmeta(lua_State* L, int obj, const char* e);

// Errors name the argument and the calling function and carry the caller's position.
[[noreturn]] void luaL_errorL(lua_State* L, const char* fmt, ...);
[[noreturn]] void luaL_argerrorL(lua_State* L, int narg, const char* extramsg);
[[noreturn]] void luaL_typeerrorL(lua_State* L, int narg, const char* tname);
void luaL_where(lua_State* L, int level);

void luaL_checkany(lua_State* L, int narg);
void luaL_checktype(lua_State* L, int narg, int t);
int luaL_checkboolean(lua_State* L, int narg);
int luaL_optboolean(lua_State* L, int narg, int def);
double luaL_checknumber(lua_State* L, int narg);
double luaL_optnumber(lua_State* L, int narg, double def);
int luaL_checkinteger(lua_State* L, int narg);
int luaL_optinteger(lua_State* L, int narg, int def);
unsigned luaL_checkunsigned(lua_State* L, int narg);
unsigned luaL_optunsigned(lua_State* L, int narg, unsigned def);
long long luaL_checkinteger64(lua_State* L, int narg);
long long luaL_optinteger64(lua_State* L, int narg, long long def);
const float* luaL_checkvector(lua_State* L, int narg);
const float* luaL_optvector(lua_State* L, int narg, const float* def);
void* luaL_checkbuffer(lua_State* L, int narg, size_t* len);
const char* luaL_checklstring(lua_State* L, int narg, size_t* len);
const char* luaL_optlstring(lua_State* L, int narg, const char* def, size_t* len);
// The index of the argument's text in the null-terminated list lst; def stands for an absent argument.
int luaL_checkoption(lua_State* L, int narg, const char* def, const char* const lst[]);
void* luaL_checkudata(lua_State* L, int narg, const char* tname);
void* luaL_checkudatatagged(lua_State* L, int narg, int tag);
void luaL_checkstack(lua_State* L, int sz, const char* msg);

#define luaL_checkstring(L, n) (luaL_checklstring(L, (n), NULL))
#define luaL_optstring(L, n, d) (luaL_optlstring(L, (n), (d), NULL))
#define luaL_argcheck(L, cond, arg, extramsg) ((void)((cond) ? (void)0 : luaL_argerrorL(L, (arg), (extramsg))))
#define luaL_argexpected(L, cond, arg, tname) ((void)((cond) ? (void)0 : luaL_typeerrorL(L, (arg), (tname))))
#define luaL_error luaL_errorL
#define luaL_argerror luaL_argerrorL
#define luaL_typeerror luaL_typeerrorL

// Leaves the registry's table tname on the stack, creating it first when there is none (then 1).
int luaL_newmetatable(lua_State* L, const char* tname);

// The text scripts see for a value; always pushes one string.
const char* luaL_tolstring(lua_State* L, int idx, size_t* len);
const char* luaL_typename(lua_State* L, int idx);

// The string builder: the first LUA_BUFFERSIZE bytes stay in the record; beyond that the bytes
// live in a string block in a stack slot of L, which must stay on top until the result is pushed.
#define LUA_BUFFERSIZE 512

struct luaL_Strbuf
{
    char* p;
    char* end;
    lua_State* L;
    struct TString* storage;
    char buffer[LUA_BUFFERSIZE];
};

void luaL_buffinit(lua_State* L, luaL_Strbuf* B);
char* luaL_buffinitsize(lua_State* L, luaL_Strbuf* B, size_t size);
// Room for size more bytes at the returned pointer; luaL_pushresultsize counts what was written.
char* luaL_prepbuffsize(luaL_Strbuf* B, size_t size);
void luaL_addlstring(luaL_Strbuf* B, const char* s, size_t len);
void luaL_addstring(luaL_Strbuf* B, const char* s);
// Appends the string or number on top of the stack and pops it; any other value stays.
void luaL_addvalue(luaL_Strbuf* B);
// Appends the text of the value at idx: nil, booleans, numbers and strings directly (no
// __tostring), other values through luaL_tolstring; nothing when idx designates no value.
void luaL_addvalueany(luaL_Strbuf* B, int idx);
void luaL_pushresult(luaL_Strbuf* B);
void luaL_pushresultsize(luaL_Strbuf* B, size_t size);

inline void luaL_addchar(luaL_Strbuf* B, char c)
{
    if (B->p == B->end)
        luaL_prepbuffsize(B, 1);
    *B->p++ = c;
}

// Pushes the stack trace of L1 from call level level on, one line per Lua frame, after msg.
void luaL_traceback(lua_State* L, lua_State* L1, const char* msg, int level);

// Calls from a C function created with a continuation, through which it can yield: -1 when the
// thread is suspended (the continuation then runs on resumption), else the continuation's result.
int luaL_callyieldable(lua_State* L, int nargs, int nresults);
int luaL_pcallyieldable(lua_State* L, int nargs, int nresults, int errfunc);

int luaopen_base(lua_State* L);
int luaopen_coroutine(lua_State* L);
int luaopen_table(lua_State* L);
int luaopen_debug(lua_State* L);
int luaopen_utf8(lua_State* L);
int luaopen_buffer(lua_State* L);
int luaopen_vector(lua_State* L);
int luaopen_math(lua_State* L);
int luaopen_bit32(lua_State* L);
int luaopen_integer(lua_State* L);
int luaopen_os(lua_State* L);
int luaopen_string(lua_State* L);
int luaopen_class(lua_State* L);
