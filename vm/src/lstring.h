// The string intern table: at most one string per byte sequence.
#pragma once

#include "lgc.h"

#define MAXSSIZE (1 << 30)

// An atom not yet asked from the host.
#define ATOM_UNDEF (-32768)

unsigned int luaS_hash(const char* str, size_t len);

TString* luaS_newlstr(lua_State* L, const char* str, size_t l);
void luaS_resize(lua_State* L, int newsize);
void luaS_free(lua_State* L, TString* ts, lua_Page* page);

// A string made in two steps: the caller writes the bytes of the block luaS_bufstart gives,
// then luaS_buffinish interns it and returns the string to use in its place.
TString* luaS_bufstart(lua_State* L, size_t len);
TString* luaS_buffinish(lua_State* L, TString* ts);

// The host's atom for the string, asked from the atom hook once and kept; -1 without a hook.
int luaS_atom(lua_State* L, TString* ts);

#define luaS_new(L, s) (luaS_newlstr(L, s, strlen(s)))

// A string that is never collected.
#define luaS_fix(s) fixobject(obj2gco(s))
