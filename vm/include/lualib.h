// The auxiliary library that the standard libraries are written with, and the libraries.
#pragma once

#include "lua.h"

// A state on the C library's realloc and free.
lua_State* luaL_newstate();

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
double luaL_checknumber(lua_State* L, int narg);
double luaL_optnumber(lua_State* L, int narg, double def);
int luaL_checkinteger(lua_State* L, int narg);
int luaL_optinteger(lua_State* L, int narg, int def);
const char* luaL_checklstring(lua_State* L, int narg, size_t* len);
const char* luaL_optlstring(lua_State* L, int narg, const char* def, size_t* len);
void luaL_checkstack(lua_State* L, int sz, const char* msg);

#define luaL_checkstring(L, n) (luaL_checklstring(L, (n), NULL))
#define luaL_optstring(L, n, d) (luaL_optlstring(L, (n), (d), NULL))
#define luaL_error luaL_errorL
#define luaL_argerror luaL_argerrorL
#define luaL_typeerror luaL_typeerrorL

// The text scripts see for a value; always pushes one string.
const char* luaL_tolstring(lua_State* L, int idx, size_t* len);
const char* luaL_typename(lua_State* L, int idx);

// A protected call from a C function created with a continuation, through which it can yield.
int luaL_pcallyieldable(lua_State* L, int nargs, int nresults, int errfunc);

int luaopen_base(lua_State* L);
int luaopen_math(lua_State* L);
