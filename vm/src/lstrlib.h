// The string library's functions that live in a file of their own (formatting and packing),
// and the position arithmetic they share with the rest of the library.
#pragma once

#include "lua.h"

#include <stddef.h>

#define uchar(c) ((unsigned char)(c))

// The escape byte of patterns, replacements and format templates.
#define L_ESC '%'

// A decimal digit, whatever the host's locale.
inline bool str_isdigit(int c)
{
    return unsigned(c - '0') < 10;
}

// A position relative to a string of length len made absolute: a negative one counts from the end.
inline long long str_posrelat(int pos, size_t len)
{
    return pos >= 0 ? pos : (long long)len + pos + 1;
}

int str_format(lua_State* L);
int str_pack(lua_State* L);
int str_packsize(lua_State* L);
int str_unpack(lua_State* L);
