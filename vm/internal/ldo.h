// Errors as exceptions, protected execution, calls from C, coroutines, and the growth of
// stacks and frame arrays.
#pragma once

#include "lstate.h"
#include "lnumutils.h"

#include "Vorn/Common.h"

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

// Grows the stack for the frame just pushed, which needs framesize values above the top.
void luaD_growforframe(lua_State* L, int framesize);

// Pushes a frame for func, running proto (null for C functions), with room for framesize
// values above the top. Inline: the interpreter pushes every Lua call's frame with it.
inline CallInfo* luaD_pushframe(lua_State* L, StkId func, Proto* proto, int nresults, int framesize)
{
    // Growing the frame array leaves the stack where it is, so func stays valid.
    CallInfo* ci = L->ci == L->end_ci ? luaD_growCI(L) : ++L->ci;
    ci->func = func;
    ci->base = func + 1;
    ci->top = L->top + framesize;
    ci->proto = proto;
    ci->savedpc = nullptr;
    ci->nresults = nresults;
    ci->flags = 0;
    L->base = ci->base;

    if (L->stack_last - L->top <= framesize)
        luaD_growforframe(L, framesize);
    return L->ci;
}

VORN_FASTFLAG(VornPromoteProto)

// With prototype promotion on, moves a Lua closure to the last prototype of its promoted chain.
void vorn_promoteclosure(Closure* cl);

// Pushes and starts the frame of a call of the Lua closure cl at func whose arguments end at
// argtop: missing parameters become nil and the thread's top is set for the callee. Returns the
// prototype to run. Inline, each field written once: the interpreter makes every Lua call with it.
// Everything is read before the first store, which the compiler must otherwise assume to
// change what it read.
inline Proto* luaD_pushluaframe(lua_State* L, StkId func, StkId argtop, int nresults, Closure* cl)
{
    Proto* p = cl->l.p;
    if (FFlag::VornPromoteProto.value && p->promoted)
    {
        vorn_promoteclosure(cl);
        p = cl->l.p;
    }
    StkId frametop = argtop + cl->stacksize;
    StkId paramend = func + 1 + p->numparams;
    StkId top = !p->is_vararg ? frametop : argtop > paramend ? argtop : paramend;
    const uint32_t* code = p->code;
    StkId stacklast = L->stack_last;
    CallInfo* ci = L->ci;
    if (ci == L->end_ci)
    {
        // an overflow error is raised with the arguments still in place
        L->top = argtop;
        ci = luaD_growCI(L);
    }
    else
    {
        L->ci = ++ci;
    }
    ci->func = func;
    ci->base = func + 1;
    ci->top = frametop;
    ci->proto = p;
    ci->savedpc = code;
    ci->nresults = nresults;
    ci->flags = 0;
    L->base = func + 1;

    // the frame's top against the end of the stack: the room test without a division
    if (frametop >= stacklast)
    {
        ptrdiff_t moved = argtop - func;
        ptrdiff_t topoffset = top - func;
        L->top = argtop;
        luaD_growforframe(L, cl->stacksize);
        func = L->ci->func;
        argtop = func + moved;
        paramend = func + 1 + p->numparams;
        top = func + topoffset;
    }
    for (StkId slot = argtop; slot < paramend; slot++)
        setnilvalue(slot);
    L->top = top;
    return p;
}

// Moves the numparams fixed parameters of a vararg function above its arguments, leaving nil
// behind, and makes that the frame's base, with framesize registers. Returns the new base.
inline StkId luaD_prepvarargs(lua_State* L, int numparams, int framesize)
{
    luaD_checkstack(L, numparams + framesize);
    // Read after the check, which may have moved the stack.
    StkId fixed = L->base;
    StkId base = L->top;
    for (int i = 0; i < numparams; ++i)
    {
        setobj(base + i, fixed + i);
        setnilvalue(fixed + i);
    }
    L->ci->base = base;
    L->base = base;
    L->ci->top = base + framesize;
    L->top = L->ci->top;
    return base;
}

// Starts the Lua closure cl in the frame just pushed for it, its arguments ending at the
// thread's top: missing parameters become nil. Returns the prototype to run.
inline Proto* luaD_enterluaframe(lua_State* L, CallInfo* ci, Closure* cl)
{
    Proto* p = cl->l.p;
    StkId argtop = L->top;
    StkId paramend = ci->base + p->numparams;
    for (StkId slot = argtop; slot < paramend; slot++)
        setnilvalue(slot);
    L->top = p->is_vararg ? (argtop > paramend ? argtop : paramend) : ci->top;
    ci->savedpc = p->code;
    if (p->execdata && p->exectarget)
        ci->flags = LUA_CALLINFO_NATIVE;
    return p;
}

// Copies the results from first up to last into the slots from res, at most wanted of them
// (all for LUA_MULTRET), fills nil up to wanted, and returns the end of what it wrote.
inline StkId luaD_moveresults(StkId res, StkId first, StkId last, int wanted)
{
    int remaining = wanted;
    for (; remaining != 0 && first < last; remaining--)
        setobj(res++, first++);
    for (; remaining > 0; remaining--)
        setnilvalue(res++);
    return res;
}

// Returns from the current frame with the results from first up to last: they move to the
// frame's func slot and the caller's frame becomes current.
inline void luaD_poscall(lua_State* L, StkId first, StkId last)
{
    CallInfo* ci = L->ci;
    StkId res = luaD_moveresults(ci->func, first, last, ci->nresults);
    L->ci = ci - 1;
    L->base = L->ci->base;
    L->top = ci->nresults == LUA_MULTRET ? res : L->ci->top;
}

int vorn_precall(lua_State* L, StkId func, int nresults);
void vorn_poscall(lua_State* L, StkId first);
void vorn_setupcci(lua_State* L, int nresults, StkId func);

// The interpreter: runs the current frame until a frame entered from C returns or the thread suspends.
void vorn_execute(lua_State* L);
// Runs a debug hook as if a C function had been called at the current instruction.
void vorn_callhook(lua_State* L, lua_Hook hook, void* userdata);
// Completes the generic-for step whose iterator call yielded, once the thread resumes.
void vorn_finishop(lua_State* L);
