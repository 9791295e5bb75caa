// The out-of-line half of native code: generic-for steps, call frames, userdata, imports, and
// whole instructions performed the way the interpreter performs them. Native code calls them
// through the native context with raw pointers into the running frame; they raise errors through
// the VM and never return them.
#pragma once

#include "Vorn/CodeGenShared.h"

#include <stddef.h>
#include <stdint.h>

namespace Vorn
{
namespace CodeGen
{

// Generic-for over a table from iteration position index: the next element with a value goes to
// ra[3] (key) and ra[4] (value), the position after it to ra[2]; false when none is left.
bool forgLoopTableIter(lua_State* L, LuaTable* h, int index, lua_TValue* ra);
// The same over the node part alone.
bool forgLoopNodeIter(lua_State* L, LuaTable* h, int index, lua_TValue* ra);
// Generic-for through a call of the iterator in register raIndex: 1 continue, 0 end, -1 the call
// yielded.
int forgLoopNonTableFallback(lua_State* L, int raIndex, int aux);
bool forgLoopNonTableFallback_DEPRECATED(lua_State* L, int raIndex, int aux);
// Raises the error of iterating over ra unless it holds a function.
void forgPrepXnextFallback(lua_State* L, lua_TValue* ra, int pc);

// Pushes the frame of a call of ra with the arguments up to argtop and returns the closure called.
Closure* callProlog(lua_State* L, lua_TValue* ra, lua_TValue* argtop, int nresults);
// Returns from the frame of a C function with its n results at the top.
void callEpilogC(lua_State* L, int nresults, int n);

// The value callFallback returns when the C function it ran yielded.
inline Closure* callYielded()
{
    return reinterpret_cast<Closure*>(uintptr_t(1));
}

// A whole call: a C function runs and returns null (callYielded() when it yielded); a Lua
// function gets its frame ready to run and is returned.
Closure* callFallback(lua_State* L, lua_TValue* ra, lua_TValue* argtop, int nresults);

Udata* newUserdata(lua_State* L, size_t s, int tag);
void getImport(lua_State* L, lua_TValue* res, unsigned id, unsigned pc);

// Each performs the instruction at pc in the running frame and returns where execution continues.
const uint32_t* executeGETGLOBAL(lua_State* L, const uint32_t* pc, lua_TValue* base, lua_TValue* k);
const uint32_t* executeSETGLOBAL(lua_State* L, const uint32_t* pc, lua_TValue* base, lua_TValue* k);
const uint32_t* executeGETTABLEKS(lua_State* L, const uint32_t* pc, lua_TValue* base, lua_TValue* k);
const uint32_t* executeSETTABLEKS(lua_State* L, const uint32_t* pc, lua_TValue* base, lua_TValue* k);
const uint32_t* executeNAMECALL(lua_State* L, const uint32_t* pc, lua_TValue* base, lua_TValue* k);
// Null when the target register holds no table.
const uint32_t* executeSETLIST(lua_State* L, const uint32_t* pc, lua_TValue* base, lua_TValue* k);
// The loop's jump target.
const uint32_t* executeFORGPREP(lua_State* L, const uint32_t* pc, lua_TValue* base, lua_TValue* k);
void executeGETVARARGSMultRet(lua_State* L, const uint32_t* pc, lua_TValue* base, int rai);
void executeGETVARARGSConst(lua_State* L, lua_TValue* base, int rai, int count);
const uint32_t* executeDUPCLOSURE(lua_State* L, const uint32_t* pc, lua_TValue* base, lua_TValue* k);
const uint32_t* executePREPVARARGS(lua_State* L, const uint32_t* pc, lua_TValue* base, lua_TValue* k);

} // namespace CodeGen
} // namespace Vorn
