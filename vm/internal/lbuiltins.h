#pragma once

#include "lobject.h"

// A builtin's fast path: it reads its arguments in place and either writes its results from res on and returns
// their count, or returns -1 having written nothing, and the ordinary call runs instead. args is the second
// argument (the third follows it) and may be null when nparams is below 2.
typedef int (*vorn_FastFunction)(lua_State* L, lua_TValue* res, lua_TValue* arg, int nresults, lua_TValue* args, int nparams);

// Indexed by builtin id; ids that name no builtin but may appear in a fast call hold vornF_missing.
extern const vorn_FastFunction (&vornF_table)[256];

int vornF_missing(lua_State* L, lua_TValue* res, lua_TValue* arg, int nresults, lua_TValue* args, int nparams);
