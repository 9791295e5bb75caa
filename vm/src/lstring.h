// The string intern table: at most one string per byte sequence.
#pragma once

#include "lgc.h"

#define MAXSSIZE (1 << 30)

unsigned int luaS_hash(const char* str, size_t len);

TString* luaS_newlstr(lua_State* L, const char* str, size_t l);
void luaS_resize(lua_State* L, int newsize);
void luaS_free(lua_State* L, TString* ts, lua_Page* page);

#define luaS_new(L, s) (luaS_newlstr(L, s, strlen(s)))

// A string that is never collected.
#define luaS_fix(s) fixobject(obj2gco(s))
