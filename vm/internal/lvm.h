// The interpreter's slow paths: indexing, comparison, equality, concatenation, arithmetic and
// length with their metamethods, and the calls of metamethods. The interpreter, the C API and
// native code call them when a fast path does not apply; any of them may run script code, so
// callers re-read lua_State::base afterwards.
#pragma once

#include "lobject.h"
#include "lstate.h"
#include "ltm.h"

#include "Vorn/Common.h"
#include "Vorn/NumericRules.h"

#include <math.h>

VORN_FASTFLAG(VornCIProto)

// The prototype a frame runs: frames record it themselves when VornCIProto is on.
inline Proto* runningproto(const CallInfo* ci, const Closure* cl)
{
    return FFlag::VornCIProto.value ? ci->proto : cl->l.p;
}

// obj itself when it is a number; n holding the number when obj is a string that converts
// entirely; else null.
const lua_TValue* luaV_tonumber(const lua_TValue* obj, lua_TValue* n);
// Replaces a number in place by its text and returns 1; anything else (strings too) stays, 0.
int luaV_tostring(lua_State* L, StkId obj);
// obj when it is a vector, else null.
const lua_TValue* luaV_tovector(const lua_TValue* obj);

// val = t[key], through __index.
void luaV_gettable(lua_State* L, const lua_TValue* t, const lua_TValue* key, StkId val);
// t[key] = val, through __newindex.
void luaV_settable(lua_State* L, const lua_TValue* t, const lua_TValue* key, StkId val);

// Byte order, embedded zeros included: 0 equal, negative less, positive greater.
int luaV_strcmp(const TString* ls, const TString* rs);
int luaV_lessthan(lua_State* L, const lua_TValue* l, const lua_TValue* r);
int luaV_lessequal(lua_State* L, const lua_TValue* l, const lua_TValue* r);
// The tags of t1 and t2 must be equal.
int luaV_equalval(lua_State* L, const lua_TValue* t1, const lua_TValue* t2);

// Concatenates the total values ending at base + last into base + last - total + 1.
void luaV_concat(lua_State* L, int total, int last);

// The interpreter computes these inline, the slow paths after conversions.
// One operation on numbers (double) or on vector components (float); a vector's floor
// division divides in double precision.
template<TMS op, typename T>
inline T arithop(T a, T b)
{
    switch (op)
    {
    case TM_ADD:
        return a + b;
    case TM_SUB:
        return a - b;
    case TM_MUL:
        return a * b;
    case TM_DIV:
        return a / b;
    case TM_IDIV:
        return Vorn::floorDivide(a, b);
    case TM_MOD:
        return Vorn::floorModulo(a, b);
    case TM_POW:
        return T(pow(double(a), double(b)));
    default:
        return -a;
    }
}

// ra = rb op rc, for the events TM_ADD to TM_UNM (unary minus takes its operand twice).
template<TMS op>
void luaV_doarithimpl(lua_State* L, StkId ra, const lua_TValue* rb, const lua_TValue* rc);

extern template void luaV_doarithimpl<TM_ADD>(lua_State* L, StkId ra, const lua_TValue* rb, const lua_TValue* rc);
extern template void luaV_doarithimpl<TM_SUB>(lua_State* L, StkId ra, const lua_TValue* rb, const lua_TValue* rc);
extern template void luaV_doarithimpl<TM_MUL>(lua_State* L, StkId ra, const lua_TValue* rb, const lua_TValue* rc);
extern template void luaV_doarithimpl<TM_DIV>(lua_State* L, StkId ra, const lua_TValue* rb, const lua_TValue* rc);
extern template void luaV_doarithimpl<TM_IDIV>(lua_State* L, StkId ra, const lua_TValue* rb, const lua_TValue* rc);
extern template void luaV_doarithimpl<TM_MOD>(lua_State* L, StkId ra, const lua_TValue* rb, const lua_TValue* rc);
extern template void luaV_doarithimpl<TM_POW>(lua_State* L, StkId ra, const lua_TValue* rb, const lua_TValue* rc);
extern template void luaV_doarithimpl<TM_UNM>(lua_State* L, StkId ra, const lua_TValue* rb, const lua_TValue* rc);

// ra = #rb, through __len.
void luaV_dolen(lua_State* L, StkId ra, const lua_TValue* rb);

// Converts a numeric for loop's initial value, limit and step to numbers in place.
void luaV_prepareFORN(lua_State* L, StkId plimit, StkId pstep, StkId pinit);

// Calls the C function pushed at the top below its nargs arguments; when res >= 0 the first
// result (or nil) goes to register res of the calling frame. Returns the result count.
int luaV_callTM(lua_State* L, int nargs, int res);
// Replaces the non-function at func by its __call, which gets the former callee as first argument.
void luaV_tryfuncTM(lua_State* L, StkId func);

// Resolves the dotted global path of import `id` (names from the constants `k`) starting at
// `env` into `res`; with `propagatenil` a nil part ends the walk with nil.
void luaV_getimport(lua_State* L, LuaTable* env, lua_TValue* k, lua_TValue* res, uint32_t id, bool propagatenil);
