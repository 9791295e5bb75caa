#include "ldo.h"

#include "ldebug.h"
#include "lfunc.h"
#include "lgc.h"
#include "lmem.h"
#include "lstring.h"
#include "lvm.h"

#include "Vorn/Common.h"

#include <stdint.h>

VORN_FASTFLAG(VornCustomYieldablePcalls)
VORN_FASTFLAG(VornYieldIter2)

lua_exception::lua_exception(lua_State* L, int status)
    : L(L)
    , status(status)
{
    numbertext[0] = '\0';
    if (status == LUA_ERRRUN && L->top > L->stack && ttisnumber(L->top - 1))
        *luai_num2str(numbertext, nvalue(L->top - 1)) = '\0';
}

const char* lua_exception::what() const throw()
{
    if (status == LUA_ERRRUN && L->top > L->stack)
    {
        if (ttisstring(L->top - 1))
            return getstr(tsvalue(L->top - 1));
        if (ttisnumber(L->top - 1) && numbertext[0] != '\0')
            return numbertext;
    }

    switch (status)
    {
    case LUA_ERRRUN:
        return "lua_exception: runtime error";
    case LUA_ERRSYNTAX:
        return "lua_exception: syntax error";
    case LUA_ERRMEM:
        return "lua_exception: not enough memory";
    case LUA_ERRERR:
        return "lua_exception: error in error handling";
    default:
        return "lua_exception: unexpected exception status";
    }
}

void luaD_throw(lua_State* L, int errcode)
{
    throw lua_exception(L, errcode);
}

int luaD_rawrunprotected(lua_State* L, Pfunc f, void* ud)
{
    try
    {
        f(L, ud);
        return 0;
    }
    catch (lua_exception& e)
    {
        return e.getStatus();
    }
    catch (std::exception& e)
    {
        // A host exception becomes a runtime error with its text; if even that text cannot
        // be pushed, memory is what ran out.
        try
        {
            luaG_pusherror(L, e.what());
            return LUA_ERRRUN;
        }
        catch (std::exception&)
        {
            return LUA_ERRMEM;
        }
    }
}

// The fixed message of a status that has no error value of its own. Both strings were
// interned and fixed when the state opened, so finding them again cannot allocate.
static TString* statusmessage(lua_State* L, int status)
{
    return luaS_new(L, status == LUA_ERRMEM ? "not enough memory" : "error in error handling");
}

void luaD_seterrorobj(lua_State* L, int errcode, StkId oldtop)
{
    switch (errcode)
    {
    case LUA_ERRMEM:
    case LUA_ERRERR:
        setsvalue(oldtop, statusmessage(L, errcode));
        break;
    case LUA_ERRRUN:
    case LUA_ERRSYNTAX:
        setobj(oldtop, L->top - 1);
        break;
    }
    L->top = oldtop + 1;
}

// Pushes the error value of a status whose value is not on the stack yet. The slots beyond
// stack_last hold it without growing the stack, which may be what failed.
static void pusherrorvalue(lua_State* L, int status)
{
    if (status == LUA_ERRSYNTAX)
        setobj(L->top, L->top - 1);
    else
        setsvalue(L->top, statusmessage(L, status));
    L->top++;
}

// Where a pointer into the old stack lands in the new one. The old block may already be
// freed, so only the addresses are compared.
static StkId relocate(StkId p, const StkId oldstack, StkId newstack)
{
    return newstack + (reinterpret_cast<uintptr_t>(p) - reinterpret_cast<uintptr_t>(oldstack)) / sizeof(lua_TValue);
}

static void correctstack(lua_State* L, StkId oldstack)
{
    StkId newstack = L->stack;
    L->top = relocate(L->top, oldstack, newstack);
    for (UpVal* up = L->openupval; up != nullptr; up = up->threadnext)
        up->v = relocate(up->v, oldstack, newstack);
    for (CallInfo* ci = L->base_ci; ci <= L->ci; ci++)
    {
        ci->top = relocate(ci->top, oldstack, newstack);
        ci->base = relocate(ci->base, oldstack, newstack);
        ci->func = relocate(ci->func, oldstack, newstack);
    }
    L->base = relocate(L->base, oldstack, newstack);
}

void luaD_reallocstack(lua_State* L, int newsize, int fornewci)
{
    if (newsize > LUAI_MAXSTACK)
    {
        if (fornewci)
        {
            L->ci--;
            L->top = L->ci->top;
            L->base = L->ci->base;
        }
        luaD_throw(L, LUA_ERRMEM);
    }

    StkId oldstack = L->stack;
    int realsize = newsize + EXTRA_STACK;
    luaM_reallocarray(L, L->stack, L->stacksize, realsize, lua_TValue, L->memcat);
    for (int i = L->stacksize; i < realsize; i++)
        setnilvalue(L->stack + i);
    L->stacksize = realsize;
    L->stack_last = L->stack + newsize;
    correctstack(L, oldstack);
}

// The size a stack grows to when n more slots are needed.
static int grownstacksize(lua_State* L, int n)
{
    return L->stacksize < n ? L->stacksize + n : 2 * L->stacksize;
}

void luaD_growstack(lua_State* L, int n)
{
    luaD_reallocstack(L, grownstacksize(L, n), 0);
}

void luaD_reallocCI(lua_State* L, int newsize)
{
    if (newsize < 0)
        luaM_toobig(L);

    ptrdiff_t current = L->ci - L->base_ci;
    luaM_reallocarray(L, L->base_ci, L->size_ci, newsize, CallInfo, L->memcat);
    L->size_ci = newsize;
    L->ci = L->base_ci + current;
    L->end_ci = L->base_ci + newsize - 1;
}

CallInfo* luaD_growCI(lua_State* L)
{
    if (L->size_ci >= LUAI_MAXCALLS_HARD)
        luaD_throw(L, LUA_ERRERR);

    int oldsize = L->size_ci;
    int request = oldsize >= LUAI_MAXCALLS ? LUAI_MAXCALLS_HARD : (2 * oldsize < LUAI_MAXCALLS ? 2 * oldsize : LUAI_MAXCALLS);
    luaD_reallocCI(L, request);

    // The enlarged array leaves room for the handler of this error.
    if (oldsize >= LUAI_MAXCALLS)
        luaG_runerrorL(L, "stack overflow");

    return ++L->ci;
}

// After an error unwound an overflowing recursion, the frame array returns to its limit.
static void shrinkCI(lua_State* L)
{
    if (L->size_ci > LUAI_MAXCALLS && L->ci - L->base_ci < LUAI_MAXCALLS - 1)
        luaD_reallocCI(L, LUAI_MAXCALLS);
}

void luaD_checkCstack(lua_State* L)
{
    if (L->ccalldepth == LUAI_MAXCCALLS)
        luaG_runerrorL(L, "C stack overflow");
    else if (L->ccalldepth >= LUAI_MAXCCALLS_HARD)
        luaD_throw(L, LUA_ERRERR);
}

static void enterCcall(lua_State* L)
{
    if (++L->ccalldepth >= LUAI_MAXCCALLS)
        luaD_checkCstack(L);
}

static void leaveCcall(lua_State* L)
{
    L->ccalldepth--;
    luaC_checkGC(L);
}

void luaD_growforframe(lua_State* L, int framesize)
{
    luaD_reallocstack(L, grownstacksize(L, framesize), 1);
}

// The prototype a frame for the value at func records.
static Proto* frameproto(const lua_TValue* func)
{
    return ttisfunction(func) && !clvalue(func)->isC ? clvalue(func)->l.p : nullptr;
}

int vorn_precall(lua_State* L, StkId func, int nresults)
{
    if (!ttisfunction(func))
        luaV_tryfuncTM(L, func);

    Closure* cl = clvalue(func);
    if (!cl->isC)
    {
        Proto* p = luaD_pushluaframe(L, func, L->top, nresults, cl);
        if (p->execdata && p->exectarget)
            L->ci->flags = LUA_CALLINFO_NATIVE;
        return PCRLUA;
    }

    luaD_pushframe(L, func, nullptr, nresults, cl->stacksize);
    int n = cl->c.f(L);
    if (n < 0)
        return PCRYIELD;

    CallInfo* ci = L->ci;
    StkId res = luaD_moveresults(ci->func, L->top - n, L->top, nresults);
    L->ci = ci - 1;
    L->base = L->ci->base;
    L->top = res;
    return PCRC;
}

void vorn_poscall(lua_State* L, StkId first)
{
    luaD_poscall(L, first, L->top);
}

void vorn_setupcci(lua_State* L, int nresults, StkId func)
{
    luaD_pushframe(L, func, frameproto(func), nresults, LUA_MINSTACK);
}

// Runs the Lua frame that vorn_precall just pushed, as a frame entered from C. A pending
// call is left for the code that resumes the thread.
static void runfromC(lua_State* L, bool leavepending)
{
    L->ci->flags |= LUA_CALLINFO_RETURN;
    uint8_t oldactive = L->isactive;
    L->isactive = 1;
    luaC_threadbarrier(L);
    if (leavepending)
        L->status = LUA_CALLPENDING;
    else
        vorn_execute(L);
    if (!oldactive)
        L->isactive = 0;
}

void luaD_callny(lua_State* L, StkId func, int nresults)
{
    ptrdiff_t funcoffset = savestack(L, func);
    enterCcall(L);
    if (vorn_precall(L, func, nresults) == PCRLUA)
        runfromC(L, false);
    if (nresults != LUA_MULTRET)
        L->top = restorestack(L, funcoffset) + nresults;
    leaveCcall(L);
}

static bool suspended(lua_State* L)
{
    return L->status == LUA_YIELD || L->status == LUA_BREAK || L->status == LUA_CALLPENDING;
}

static bool hascontinuation(const CallInfo* ci)
{
    return ttisfunction(ci->func) && clvalue(ci->func)->isC && clvalue(ci->func)->c.cont != nullptr;
}

void luaD_callint(lua_State* L, StkId func, int nresults, bool yieldable)
{
    ptrdiff_t funcoffset = savestack(L, func);
    ptrdiff_t caller = L->ci - L->base_ci;
    enterCcall(L);

    // A caller with a continuation can be suspended through this call.
    bool throughcaller = L->ci != L->base_ci && hascontinuation(L->ci);
    if (throughcaller)
        L->baseccalldepth++;

    if (vorn_precall(L, func, nresults) == PCRLUA)
        runfromC(L, yieldable);

    if (throughcaller)
        L->baseccalldepth--;
    if (suspended(L))
    {
        if (throughcaller)
            L->base_ci[caller].top = restorestack(L, funcoffset) + (nresults == LUA_MULTRET ? 0 : nresults);
    }
    else if (nresults != LUA_MULTRET)
    {
        L->top = restorestack(L, funcoffset) + nresults;
    }
    leaveCcall(L);
}

void luaD_call(lua_State* L, StkId func, int nresults)
{
    luaD_callint(L, func, nresults, false);
}

bool luaD_performcally(lua_State* L, StkId func, int nresults)
{
    ptrdiff_t caller = L->ci - L->base_ci;
    enterCcall(L);
    L->baseccalldepth++;

    if (vorn_precall(L, func, nresults) == PCRLUA)
        runfromC(L, false);

    if (L->status != LUA_OK)
    {
        // Both depths stay raised until the resumed call completes.
        L->base_ci[caller].flags |= LUA_CALLINFO_PENDING;
        return true;
    }
    L->baseccalldepth--;
    leaveCcall(L);
    return false;
}

static void callerrorhandler(lua_State* L, void* ud)
{
    if (L->top >= L->stack_last)
        luaD_growstack(L, 1);
    StkId handler = restorestack(L, *static_cast<ptrdiff_t*>(ud));
    setobj(L->top, L->top - 1);
    setobj(L->top - 1, handler);
    L->top++;
    luaD_callny(L, L->top - 2, 1);
}

// Runs the error handler at byte offset ef on the error of status; returns the new status,
// and whether the value on top is the error value (else the status has a fixed message).
static int runerrorhandler(lua_State* L, int status, ptrdiff_t ef, bool* valueontop)
{
    if (status != LUA_ERRRUN)
        pusherrorvalue(L, status);

    int handlerstatus = luaD_rawrunprotected(L, callerrorhandler, &ef);
    *valueontop = handlerstatus == LUA_OK;
    if (handlerstatus == LUA_OK)
        return status;
    return luaD_handlerfailure(status, handlerstatus);
}

// An error raised where yielding was allowed goes to the host's hook, which may stop the
// thread at a break; returns true when it did.
static bool protectederrorbreak(lua_State* L, bool yieldable)
{
    if (!yieldable || L->global->cb.protectederrorhook == nullptr)
        return false;
    L->global->cb.protectederrorhook(L);
    return L->status == LUA_BREAK;
}

int luaD_pcall(lua_State* L, Pfunc func, void* u, ptrdiff_t oldtop, ptrdiff_t ef)
{
    unsigned short oldccalldepth = L->ccalldepth;
    unsigned short oldbaseccalldepth = L->baseccalldepth;
    ptrdiff_t oldci = L->ci - L->base_ci;
    uint8_t oldactive = L->isactive;

    int status = luaD_rawrunprotected(L, func, u);
    if (status == LUA_OK)
        return LUA_OK;

    bool erroryieldable = L->baseccalldepth >= L->ccalldepth;
    bool valueontop = status == LUA_ERRRUN || status == LUA_ERRSYNTAX;
    if (ef != 0)
        status = runerrorhandler(L, status, ef, &valueontop);

    if (!oldactive)
        L->isactive = 0;
    L->ccalldepth = oldccalldepth;
    L->baseccalldepth = oldbaseccalldepth;

    if (protectederrorbreak(L, erroryieldable))
        return LUA_OK;

    StkId errorslot = restorestack(L, oldtop);
    luaF_close(L, errorslot);
    if (valueontop)
        setobj(errorslot, L->top - 1);
    else
        luaD_seterrorobj(L, status, errorslot);
    L->ci = L->base_ci + oldci;
    L->top = errorslot + 1;
    L->base = L->ci->base;
    shrinkCI(L);
    return status;
}

// Coroutines.

static Closure* curr_func(lua_State* L)
{
    return clvalue(L->ci->func);
}

// A resume that cannot start drops its arguments and leaves the message in their place.
static int refuseresume(lua_State* L, int nargs, const char* message)
{
    L->top -= nargs;
    luaO_pushfstring(L, "%s", message);
    return LUA_ERRRUN;
}

static int resumestart(lua_State* L, lua_State* from, int nargs)
{
    if (!(L->status == LUA_BREAK || L->status == LUA_YIELD || (L->status == LUA_OK && L->ci == L->base_ci)))
        return refuseresume(L, nargs, "cannot resume non-suspended coroutine");
    if (from != nullptr)
    {
        L->ccalldepth = from->ccalldepth;
        if (L->ccalldepth >= LUAI_MAXCCALLS)
            return refuseresume(L, nargs, "C stack overflow");
    }

    L->baseccalldepth = ++L->ccalldepth;
    L->isactive = 1;
    luaC_threadbarrier(L);
    return LUA_OK;
}

// Runs the suspended frames from the current one down to the first, while the thread runs.
static void continueframes(lua_State* L)
{
    while ((L->status == LUA_OK || L->status == LUA_CALLPENDING) && L->ci != L->base_ci)
    {
        L->status = LUA_OK;
        Closure* cl = curr_func(L);
        if (cl->isC)
        {
            if (FFlag::VornCustomYieldablePcalls.value)
                L->ci->flags &= ~LUA_CALLINFO_HANDLE;
            int n = cl->c.cont(L, LUA_OK);
            if (L->status == LUA_YIELD || L->status == LUA_BREAK)
                return;
            // The continuation left a Lua call pending, which runs before the frame finishes.
            if (L->status == LUA_CALLPENDING && FFlag::VornCustomYieldablePcalls.value)
                continue;
            vorn_poscall(L, L->top - n);
        }
        else
        {
            // a generic for whose iterator call yielded finishes its step first
            if (FFlag::VornYieldIter2.value && (L->ci->flags & LUA_CALLINFO_PENDING))
                vorn_finishop(L);
            vorn_execute(L);
        }
    }
}

static void resume(lua_State* L, void* ud)
{
    StkId firstarg = static_cast<StkId>(ud);
    if (L->status == LUA_OK)
    {
        if (firstarg == L->base)
            luaG_runerrorL(L, "cannot resume dead coroutine");

        int kind = vorn_precall(L, firstarg - 1, LUA_MULTRET);
        if (L->status != LUA_CALLPENDING)
        {
            if (kind == PCRC)
                return;
            L->ci->flags |= LUA_CALLINFO_RETURN;
            continueframes(L);
            return;
        }
    }

    L->status = LUA_OK;
    Closure* cl = curr_func(L);
    if (!cl->isC || cl->c.cont)
        L->base = L->ci->base;
    else
        vorn_poscall(L, firstarg); // it yielded through lua_yield: the arguments are its results
    continueframes(L);
}

// The innermost frame that catches errors for a call it may be suspended through.
static CallInfo* findhandler(lua_State* L)
{
    for (CallInfo* ci = L->ci; ci > L->base_ci; ci--)
        if (ci->flags & LUA_CALLINFO_HANDLE)
            return ci;
    return nullptr;
}

// Makes ci the current frame again after an error unwound the frames above it.
static void returntoframe(lua_State* L, CallInfo* ci)
{
    L->ci = ci;
    luaF_close(L, ci->base);
    shrinkCI(L);
}

// The stack index of the error handler that a yieldable protected call stored in its frame (0: none).
static int storedhandler(const CallInfo* ci)
{
    return FFlag::VornCustomYieldablePcalls.value ? int(reinterpret_cast<intptr_t>(ci->savedpc)) : 0;
}

// Passes the error through the frame's stored handler; the status becomes 2 with the handler's
// result, or 4 or 5 with their message when the handler failed.
static int runstoredhandler(lua_State* L, CallInfo* ci, int status)
{
    ptrdiff_t handler = savestack(L, ci->base + storedhandler(ci) - 1);
    ci->savedpc = nullptr;
    bool valueontop;
    status = runerrorhandler(L, status, handler, &valueontop);
    L->ccalldepth = L->baseccalldepth;
    if (!valueontop)
    {
        pusherrorvalue(L, status);
        return status;
    }
    return LUA_ERRRUN;
}

// Hands the error of the thread's status to the continuation of the frame at index ud.
static void handleerror(lua_State* L, void* ud)
{
    CallInfo* ci = L->base_ci + *static_cast<ptrdiff_t*>(ud);
    ci->flags &= ~LUA_CALLINFO_HANDLE;
    int status = L->status;
    L->status = LUA_OK;
    bool customyieldable = FFlag::VornCustomYieldablePcalls.value;
    if (storedhandler(ci) != 0)
        status = runstoredhandler(L, ci, status);
    else if (status != LUA_ERRRUN)
        pusherrorvalue(L, status);

    if (customyieldable)
        returntoframe(L, ci);
    L->base = ci->base;
    ci->top = L->top;
    int n = clvalue(ci->func)->c.cont(L, status);
    if (!customyieldable)
        returntoframe(L, ci);

    if (L->status == LUA_YIELD || L->status == LUA_BREAK)
        return;
    vorn_poscall(L, L->top - n);
    continueframes(L);
}

static int runhandler(lua_State* L, CallInfo* ci, int status)
{
    L->status = uint8_t(status);
    ptrdiff_t index = ci - L->base_ci;
    int result = luaD_rawrunprotected(L, handleerror, &index);
    return result != LUA_OK ? result : L->status;
}

static bool iserror(int status)
{
    return status >= LUA_ERRRUN && status <= LUA_ERRERR;
}

static void leaveresume(lua_State* L, unsigned short depth)
{
    L->ccalldepth = L->baseccalldepth = depth - 1;
    L->isactive = 0;
}

static int resumefinish(lua_State* L, int status, unsigned short depth)
{
    while (iserror(status))
    {
        CallInfo* ci = findhandler(L);
        if (ci == nullptr)
        {
            // No frame catches it: the coroutine dies with the error.
            leaveresume(L, depth);
            L->status = uint8_t(status);
            luaD_seterrorobj(L, status, L->top);
            L->ci->top = L->top;
            return status;
        }

        if (protectederrorbreak(L, L->baseccalldepth >= L->ccalldepth))
            return LUA_BREAK;
        L->ccalldepth = L->baseccalldepth = depth;
        status = runhandler(L, ci, status);
    }

    leaveresume(L, depth);
    if (status != LUA_OK)
        return status;
    if (L->ci->top < L->top)
        L->ci->top = L->top;
    return LUA_OK;
}

int lua_resume(lua_State* L, lua_State* from, int nargs)
{
    int status = resumestart(L, from, nargs);
    if (status != LUA_OK)
        return status;

    unsigned short depth = L->ccalldepth;
    status = luaD_rawrunprotected(L, resume, L->top - nargs);
    return resumefinish(L, status != LUA_OK ? status : L->status, depth);
}

int lua_resumeerror(lua_State* L, lua_State* from)
{
    int status = resumestart(L, from, 1);
    if (status != LUA_OK)
        return status;

    unsigned short depth = L->ccalldepth;
    CallInfo* ci = findhandler(L);
    status = ci != nullptr ? runhandler(L, ci, LUA_ERRRUN) : LUA_ERRRUN;
    return resumefinish(L, status, depth);
}

int lua_yield(lua_State* L, int nresults)
{
    if (L->baseccalldepth < L->ccalldepth)
        luaG_runerrorL(L, "attempt to yield across metamethod/C-call boundary");
    L->base = L->top - nresults;
    L->status = LUA_YIELD;
    return -1;
}

int lua_break(lua_State* L)
{
    if (L->baseccalldepth < L->ccalldepth)
        luaG_runerrorL(L, "attempt to break across metamethod/C-call boundary");
    L->status = LUA_BREAK;
    return -1;
}

int lua_isyieldable(lua_State* L)
{
    return L->baseccalldepth >= L->ccalldepth;
}
