// The debug interface's internals, and the runtime error messages: every error the machine
// raises is formatted here and carries the source position of the running function when that
// is a Lua function.
#pragma once

#include "lstate.h"
#include "ltm.h"

// Messages are formatted into this much room, so longer ones are cut to one byte less.
#define LUA_ERRORBUFFER 512
// The room for a chunk's display name.
#define LUA_IDSIZE 256
// Index keys up to this length are quoted in messages; longer ones are named by type.
#define LUA_MAXKEYINMESSAGE 64

// Line of instruction pc of p, 0 without line information.
int luaG_getline(const Proto* p, int pc);

// The line the Lua function of frame ci is at; -1 when the frame runs no Lua function.
int luaG_currentline(const CallInfo* ci);

// Instruction pc of p as it was compiled: a breakpoint only replaces the opcode byte, whose
// original the prototype's debuginsn keeps.
uint32_t luaG_originalinsn(const Proto* p, int pc);

// Patches (enable) or restores the first instruction on `line` in p and in every nested prototype.
void luaG_breakpoint(lua_State* L, Proto* p, int line, bool enable);

// True when the running Lua frame stands at a breakpoint.
bool luaG_onbreak(lua_State* L);
// 1 when the frame at `level` runs native code, or its prototype has native code.
int luaG_isnative(lua_State* L, int level);
int luaG_hasnative(lua_State* L, int level);

// Pushes the message with the position prefix, without raising.
void luaG_pusherror(lua_State* L, const char* message);

// Pushes the formatted message and raises it as a runtime error.
[[noreturn]] void luaG_runerrorL(lua_State* L, const char* fmt, ...);

[[noreturn]] void luaG_typeerrorL(lua_State* L, const lua_TValue* o, const char* operation);
[[noreturn]] void luaG_forerrorL(lua_State* L, const lua_TValue* o, const char* what);
[[noreturn]] void luaG_concaterror(lua_State* L, const lua_TValue* p1, const lua_TValue* p2);
[[noreturn]] void luaG_aritherror(lua_State* L, const lua_TValue* p1, const lua_TValue* p2, TMS op);
[[noreturn]] void luaG_ordererror(lua_State* L, const lua_TValue* p1, const lua_TValue* p2, TMS op);
[[noreturn]] void luaG_indexerror(lua_State* L, const lua_TValue* p1, const lua_TValue* p2);
[[noreturn]] void luaG_missingmembererror(lua_State* L, const lua_TValue* p1, const lua_TValue* p2);
[[noreturn]] void luaG_methoderror(lua_State* L, const lua_TValue* p1, const TString* p2);
[[noreturn]] void luaG_readonlyerror(lua_State* L);
