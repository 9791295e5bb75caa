// The virtual machine's interface to a host.
#pragma once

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

// Coroutines.
int lua_yield(lua_State* L, int nresults);
int lua_break(lua_State* L);
int lua_resume(lua_State* L, lua_State* from, int narg);
int lua_resumeerror(lua_State* L, lua_State* from);
int lua_isyieldable(lua_State* L);

// Seconds on the system's monotonic clock.
double lua_clock();

// Loads a bytecode blob as a function: 0 with the function pushed, or 1 with an error message
// pushed. `env` is the stack index of its environment table, or 0 for the thread's globals.
int vorn_load(lua_State* L, const char* chunkname, const char* data, size_t size, int env);
