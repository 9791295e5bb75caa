// Errors as exceptions, protected execution, calls from C, coroutines, and the growth of
// stacks and frame arrays.
#pragma once

#include "lstate.h"
#include "lnumutils.h"

#include <exception>

// Nesting of calls from C: at the soft limit an error is raised, and the slack up to the hard
// limit lets error handlers run before the error-handling error.
#define LUAI_MAXCCALLS 200
#define LUAI_MAXCCALLS_HARD 225
// Frames per thread, with the same kind of slack.
#define LUAI_MAXCALLS 20000
#define LUAI_MAXCALLS_HARD 22500
#define LUAI_MAXSTACK (1 << 26)

// Stack positions as byte offsets, which survive reallocation.
#define savestack(L, p) (reinterpret_cast<char*>(p) - reinterpret_cast<char*>((L)->stack))
#define restorestack(L, n) (reinterpret_cast<StkId>(reinterpret_cast<char*>((L)->stack) + (n)))

class lua_exception : public std::exception
{
public:
    lua_exception(lua_State* L, int status);

    const char* what() const throw() override;

    int getStatus() const
    {
        return status;
    }

private:
    lua_State* L;
    int status;
    // A number's text, written when the error is thrown: what() may not allocate.
    char numbertext[LUAI_MAXNUM2STR + 1];
};

typedef void (*Pfunc)(lua_State* L, void* ud);

[[noreturn]] void luaD_throw(lua_State* L, int errcode);
int luaD_rawrunprotected(lua_State* L, Pfunc f, void* ud);
int luaD_pcall(lua_State* L, Pfunc func, void* u, ptrdiff_t oldtop, ptrdiff_t ef);
void luaD_seterrorobj(lua_State* L, int errcode, StkId oldtop);

// The status of an error whose handler failed as well: a memory error only when both were.
inline int luaD_handlerfailure(int status, int handlerstatus)
{
    return status == LUA_ERRMEM && handlerstatus == LUA_ERRMEM ? LUA_ERRMEM : LUA_ERRERR;
}

void luaD_reallocstack(lua_State* L, int newsize, int fornewci);
void luaD_growstack(lua_State* L, int n);
void luaD_reallocCI(lua_State* L, int newsize);
CallInfo* luaD_growCI(lua_State* L);
void luaD_checkCstack(lua_State* L);

// Makes room for n more values above the top.
inline void luaD_checkstack(lua_State* L, int n)
{
    if (L->stack_last - L->top <= n)
        luaD_growstack(L, n);
}

void luaD_call(lua_State* L, StkId func, int nresults);
void luaD_callint(lua_State* L, StkId func, int nresults, bool yieldable);
void luaD_callny(lua_State* L, StkId func, int nresults);
bool luaD_performcally(lua_State* L, StkId func, int nresults);

// What vorn_precall did.
enum
{
    PCRLUA = 0, // a Lua frame was pushed; the caller runs it
    PCRC = 1, // a C function ran and its results are in place
    PCRYIELD = 2, // a C function yielded, its frame left in place
};

// Pushes a frame for func with room for framesize values above the top.
CallInfo* luaD_pushframe(lua_State* L, StkId func, int nresults, int framesize);
int vorn_precall(lua_State* L, StkId func, int nresults);
void vorn_poscall(lua_State* L, StkId first);
void vorn_setupcci(lua_State* L, int nresults, StkId func);

// The interpreter: runs the current frame until a frame entered from C returns or the thread suspends.
void vorn_execute(lua_State* L);
// With prototype promotion on, moves a Lua closure to the last prototype of its promoted chain.
void vorn_promoteclosure(Closure* cl);
// Runs a debug hook as if a C function had been called at the current instruction.
void vorn_callhook(lua_State* L, lua_Hook hook, void* userdata);
// Completes the generic-for step whose iterator call yielded, once the thread resumes.
void vorn_finishop(lua_State* L);
