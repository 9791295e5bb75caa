// The C API: a host and the libraries name values by stack index in the current frame.
#include "lapi.h"

#include "ldebug.h"
#include "ldo.h"
#include "lfunc.h"
#include "lbuffer.h"
#include "lgc.h"
#include "lstate.h"
#include "lstring.h"
#include "ltable.h"
#include "ltm.h"
#include "ludata.h"
#include "lvm.h"

#include "Vorn/Common.h"
#include "Vorn/NumericRules.h"

#include <limits.h>

// Resolves the stack indices a host passes into value slots and performs reads, pushes, table
// access, calls, references and collector control on them. Functions that push mostly follow one
// order: a collector check if they allocate, the thread barrier before the stack is written,
// autostack for room, the store, then the top moves. Growing the stack moves it, so slot addresses
// are taken after growth or kept as savestack offsets across it. Indices, types and tags are
// largely preconditions: an unused positive index reads as nil, but accessors such as tableat take
// the value's type on trust from the caller.
VORN_FASTFLAGVARIABLE(VornAutoStack)
VORN_FASTFLAGVARIABLE(VornCloneTableFix)
VORN_FASTFLAG(VornDirectFieldGet)

#define api_incr_top(L) ((void)((L)->top++))

static void setintegervalue(lua_TValue* o, long long n)
{
    // A 64-bit integer has its own tag and payload field, so values above 2^53 keep digits that a
    // double would lose.
    o->value.l = n;
    o->tt = LUA_TINTEGER;
}

// Valid only when the current frame's func slot holds a closure. Where that is not certain, test
// runsfunction first.
static Closure* curr_func(lua_State* L)
{
    return clvalue(L->ci->func);
}

static bool runsfunction(lua_State* L)
{
    // The bottom frame has no function of its own, so it is ruled out before the func slot is read
    // as one.
    return L->ci != L->base_ci && ttisfunction(L->ci->func);
}

// The environment of the running function; the thread's globals when no function runs.
static LuaTable* getcurrenv(lua_State* L)
{
    return runsfunction(L) ? curr_func(L)->env : L->globals;
}

// The shared nil value is read-only; writers never get it for a valid index.
static StkId sharednil()
{
    // Its address doubles as the mark of an invalid index: comparing a slot with luaO_nilobject
    // tells a missing value from a stored nil.
    return const_cast<StkId>(luaO_nilobject);
}

// Resolves the indices that name no stack slot. The registry has a slot of its own, the
// environment and globals are written into the shared pseudoslot, and indices below
// LUA_GLOBALSINDEX count upvalues of the running C function.
static StkId pseudo2addr(lua_State* L, int idx)
{
    global_State* g = L->global;
    switch (idx)
    {
    case LUA_REGISTRYINDEX:
        return &g->registry;
    case LUA_ENVIRONINDEX:
        // This is a temporary copy, so writing to the returned slot would not change the
        // function's environment. lua_replace handles that index separately.
        sethvalue(&g->pseudoslot, getcurrenv(L));
        return &g->pseudoslot;
    case LUA_GLOBALSINDEX:
        sethvalue(&g->pseudoslot, L->globals);
        return &g->pseudoslot;
    default:
    {
        // The first index below LUA_GLOBALSINDEX gives n = 1, which is upvals[0]; the next gives
        // 2.
        int n = LUA_GLOBALSINDEX - idx;
        // Without a running C function, or past its last upvalue, the index counts as invalid and
        // reads as nil.
        if (!runsfunction(L) || !curr_func(L)->isC || n > curr_func(L)->nupvalues)
            return sharednil();
        return &curr_func(L)->c.upvals[n - 1];
    }
    }
}

static StkId index2addr(lua_State* L, int idx)
{
    if (idx > 0)
    {
        // Positive indices count from 1 at the base. With three values in use, index 3 is base + 2
        // and index 4 reaches top, so it yields the shared nil.
        StkId o = L->base + (idx - 1);
        return o < L->top ? o : sharednil();
    }
    // Negative stack indices count back from the top, -1 being the last value. No lower bound is
    // tested here, so the caller must stay within the frame.
    if (idx > LUA_REGISTRYINDEX)
        return L->top + idx;
    return pseudo2addr(L, idx);
}

const lua_TValue* luaA_toobject(lua_State* L, int idx)
{
    StkId o = index2addr(L, idx);
    return o == luaO_nilobject ? nullptr : o;
}

static int slotsinuse(lua_State* L)
{
    return int(L->top - L->base);
}

// Has the signature luaD_rawrunprotected expects, which is why the slot count arrives through a
// pointer.
static void growstackby(lua_State* L, void* ud)
{
    luaD_growstack(L, *static_cast<int*>(ud));
}

// Grows the stack when at most k slots are free above the top; false when that failed.
static bool growprotected(lua_State* L, int k)
{
    // Exactly k free slots are not enough: with 10 free, k = 9 returns at once and k = 10 grows.
    if (L->stack_last - L->top > k)
        return true;
    // A failed growth leaves its error value above the top; the stack itself stays as it was.
    ptrdiff_t oldtop = savestack(L, L->top);
    // The top was saved as an offset because a successful growth moves the stack, which would
    // leave a plain pointer dangling. The error is caught here and becomes a false result.
    int status = luaD_rawrunprotected(L, growstackby, &k);
    L->top = restorestack(L, oldtop);
    return status == LUA_OK;
}

// Makes room for k more slots within the frame's limits; false when that is not possible.
static bool reserveslots(lua_State* L, int k)
{
    // Testing k alone first keeps the sum in the second test from overflowing an int when k is
    // huge.
    if (k > LUAI_MAXCSTACK || slotsinuse(L) + k > LUAI_MAXCSTACK)
        return false;
    if (k > 0 && !growprotected(L, k))
        return false;
    // Raised only after growth succeeded and never lowered here. The frame's pointers are read
    // afresh because growth may have moved them.
    if (L->ci->top < L->top + k)
        L->ci->top = L->top + k;
    return true;
}

[[noreturn]] static void stackoverflow(lua_State* L)
{
    // The message becomes the error value, since lua_error raises whatever is on top of the stack.
    luaO_pushfstring(L, "stack overflow");
    lua_error(L);
}

// Raises the frame's stack limit for k more slots of L, or raises the overflow in raiser.
static void autostack(lua_State* L, int k, lua_State* raiser)
{
    // With VornAutoStack off this does nothing, and the host must reserve room itself through
    // lua_checkstack. The error is raised in raiser because the thread that receives values need
    // not be the one that is running.
    if (FFlag::VornAutoStack.value && L->ci->top < L->top + k && !reserveslots(L, k))
        stackoverflow(raiser);
}

static void autostack(lua_State* L, int k)
{
    autostack(L, k, L);
}

void luaA_pushvalue(lua_State* L, const lua_TValue* o)
{
    // o may be a stack slot, which growing the stack moves.
    lua_TValue value = *o;
    autostack(L, 1);
    setobj(L->top, &value);
    api_incr_top(L);
}

void luaA_pushclass(lua_State* L, VornClass* cls)
{
    autostack(L, 1);
    setclassvalue(L->top, cls);
    api_incr_top(L);
}

// Indices and the stack.

int lua_checkstack(lua_State* L, int size)
{
    return reserveslots(L, size) ? 1 : 0;
}

void lua_rawcheckstack(lua_State* L, int size)
{
    // Unlike lua_checkstack, this applies no LUAI_MAXCSTACK limit and catches no error, so nothing
    // is reported through a return value.
    luaD_checkstack(L, size);
    if (L->ci->top < L->top + size)
        L->ci->top = L->top + size;
}

int lua_absindex(lua_State* L, int idx)
{
    // With three values in use, -1 becomes 3 and -3 becomes 1. Positive and pseudo indices do not
    // depend on the top and pass unchanged.
    return idx > 0 || idx <= LUA_REGISTRYINDEX ? idx : idx + slotsinuse(L) + 1;
}

int lua_gettop(lua_State* L)
{
    return slotsinuse(L);
}

void lua_settop(lua_State* L, int idx)
{
    if (idx < 0)
    {
        // A negative index names the value that becomes the last one: -1 changes nothing and -2
        // pops one value.
        L->top += idx + 1;
        return;
    }
    StkId newtop = L->base + idx;
    if (FFlag::VornAutoStack.value && L->ci->top < newtop && !reserveslots(L, idx - slotsinuse(L)))
        stackoverflow(L);
    // The base is read again because reserving may have moved the stack. With five values in use,
    // index 7 adds two nils, while index 2 skips this loop and drops three values.
    while (L->top < L->base + idx)
        setnilvalue(L->top++);
    L->top = L->base + idx;
}

void lua_remove(lua_State* L, int idx)
{
    StkId p = index2addr(L, idx);
    // Closes the gap by moving each later value down one slot, so indices above idx shift by one.
    while (++p < L->top)
        setobj(p - 1, p);
    L->top--;
}

void lua_insert(lua_State* L, int idx)
{
    luaC_threadbarrier(L);
    StkId p = index2addr(L, idx);
    // The slot at the top serves as temporary storage, so one slot beyond the values is written.
    // Inserting at 1 in a, b, c first copies c there, shifts b and a up, then puts c in slot 1,
    // giving c, a, b.
    for (StkId q = L->top; q > p; q--)
        setobj(q, q - 1);
    setobj(p, L->top);
}

void lua_replace(lua_State* L, int idx)
{
    luaC_threadbarrier(L);
    StkId value = L->top - 1;
    // The slot behind this index is a scratch copy, so the store goes to the thread itself.
    if (idx == LUA_GLOBALSINDEX)
    {
        L->globals = hvalue(value);
    }
    else if (idx == LUA_ENVIRONINDEX)
    {
        // Needs a running function, since the environment is stored in its closure. The barrier
        // tells the collector that this closure now refers to the table.
        Closure* func = curr_func(L);
        func->env = hvalue(value);
        luaC_barrier(L, func, value);
    }
    else
    {
        StkId o = index2addr(L, idx);
        setobj(o, value);
        // Indices below the globals index are upvalues. They live in the running closure rather
        // than on the stack, so storing there needs the closure's barrier.
        if (idx < LUA_GLOBALSINDEX)
            luaC_barrier(L, curr_func(L), value);
    }
    L->top--;
}

void lua_pushvalue(lua_State* L, int idx)
{
    luaC_threadbarrier(L);
    // The slot may be on the stack that is about to grow, which works because luaA_pushvalue
    // copies the value before it reserves room.
    luaA_pushvalue(L, index2addr(L, idx));
}

void lua_xmove(lua_State* from, lua_State* to, int n)
{
    if (from == to)
        return;
    luaC_threadbarrier(to);
    // Room in the target is secured before anything is popped, so an overflow leaves the source
    // values in place. The error is raised in the source thread.
    autostack(to, n, from);
    StkId first = from->top - n;
    // Copying upwards from the lowest value keeps the order, so the source's top value is the
    // target's top value too.
    for (int i = 0; i < n; i++)
        setobj(to->top + i, first + i);
    from->top = first;
    to->top += n;
}

// Copies instead of moving: the source stack keeps its value, and idx is resolved in the source
// thread.
void lua_xpush(lua_State* from, lua_State* to, int idx)
{
    luaC_threadbarrier(to);
    autostack(to, 1, from);
    setobj(to->top, index2addr(from, idx));
    api_incr_top(to);
}

// Reading values.

int lua_type(lua_State* L, int idx)
{
    StkId o = index2addr(L, idx);
    // An unused index gives LUA_TNOVALUE, while a slot that holds nil gives the nil type.
    return o == luaO_nilobject ? LUA_TNOVALUE : ttype(o);
}

const char* lua_typename(lua_State*, int t)
{
    return t == LUA_TNOVALUE ? "no value" : luaT_typenames[t];
}

static bool iscclosure(const lua_TValue* o)
{
    return ttisfunction(o) && clvalue(o)->isC;
}

int lua_iscfunction(lua_State* L, int idx)
{
    return iscclosure(index2addr(L, idx));
}

int lua_isLfunction(lua_State* L, int idx)
{
    StkId o = index2addr(L, idx);
    return ttisfunction(o) && !clvalue(o)->isC;
}

int lua_isnumber(lua_State* L, int idx)
{
    // Receives the number when a string converts, so the stack slot keeps its string.
    // lua_tolstring, in contrast, replaces the value it converts.
    lua_TValue n;
    return luaV_tonumber(index2addr(L, idx), &n) != nullptr;
}

int lua_isstring(lua_State* L, int idx)
{
    int t = lua_type(L, idx);
    // Numbers count as strings here because lua_tolstring can turn them into text.
    return t == LUA_TSTRING || t == LUA_TNUMBER;
}

int lua_isuserdata(lua_State* L, int idx)
{
    int t = lua_type(L, idx);
    return t == LUA_TUSERDATA || t == LUA_TLIGHTUSERDATA;
}

int lua_rawequal(lua_State* L, int index1, int index2)
{
    StkId o1 = index2addr(L, index1);
    StkId o2 = index2addr(L, index2);
    // Two stored nils can be equal, but an invalid index equals nothing, not even another invalid
    // index.
    return o1 != luaO_nilobject && o2 != luaO_nilobject && luaO_rawequalObj(o1, o2);
}

int lua_equal(lua_State* L, int index1, int index2)
{
    StkId o1 = index2addr(L, index1);
    StkId o2 = index2addr(L, index2);
    // Values of different types are unequal without a metamethod call. The test is also required
    // because luaV_equalval expects equal tags.
    if (o1 == luaO_nilobject || o2 == luaO_nilobject || ttype(o1) != ttype(o2))
        return 0;
    return luaV_equalval(L, o1, o2);
}

int lua_lessthan(lua_State* L, int index1, int index2)
{
    StkId o1 = index2addr(L, index1);
    StkId o2 = index2addr(L, index2);
    if (o1 == luaO_nilobject || o2 == luaO_nilobject)
        return 0;
    // Can run a metamethod, and thus script code, so slot addresses held by the caller may be
    // stale afterwards.
    return luaV_lessthan(L, o1, o2);
}

static void reportsuccess(int* flag, bool success)
{
    if (flag)
        *flag = success ? 1 : 0;
}

double lua_tonumberx(lua_State* L, int idx, int* isnum)
{
    lua_TValue n;
    const lua_TValue* o = luaV_tonumber(index2addr(L, idx), &n);
    reportsuccess(isnum, o != nullptr);
    // Failure and a real zero both return 0. The isnum flag tells them apart.
    return o ? nvalue(o) : 0;
}

int lua_tointegerx(lua_State* L, int idx, int* isnum)
{
    return Vorn::saturateToInt32(lua_tonumberx(L, idx, isnum));
}

unsigned lua_tounsignedx(lua_State* L, int idx, int* isnum)
{
    return Vorn::numberToUint32(lua_tonumberx(L, idx, isnum));
}

long long lua_tointeger64(lua_State* L, int idx, int* isinteger)
{
    StkId o = index2addr(L, idx);
    // No conversion takes place: an ordinary number such as 5 reports failure and returns 0, as
    // does a string.
    bool isint = ttype(o) == LUA_TINTEGER;
    reportsuccess(isinteger, isint);
    return isint ? o->value.l : 0;
}

int lua_toboolean(lua_State* L, int idx)
{
    StkId o = index2addr(L, idx);
    // Only nil and false are false, so the number 0 and the empty string give 1. An invalid index
    // reads as nil and gives 0.
    return !(ttisnil(o) || (ttype(o) == LUA_TBOOLEAN && o->value.b == 0));
}

const char* lua_tolstring(lua_State* L, int idx, size_t* len)
{
    StkId o = index2addr(L, idx);
    if (!ttisstring(o))
    {
        luaC_threadbarrier(L);
        // Conversion writes the text into the stack slot itself, changing the type the host sees
        // there. Do not call this on a numeric key during lua_next, because the next step would
        // look up a string instead.
        if (!luaV_tostring(L, o))
        {
            if (len)
                *len = 0;
            return nullptr;
        }
        // Runs after the conversion, when the new string is already held by its slot. The address
        // is then resolved again, since a collection may move the stack.
        luaC_checkGC(L);
        o = index2addr(L, idx);
    }
    if (len)
        *len = tsvalue(o)->len;
    return getstr(tsvalue(o));
}

const char* lua_tostringatom(lua_State* L, int idx, int* atom)
{
    StkId o = index2addr(L, idx);
    // A number is refused here instead of being converted, so this call never changes the stack.
    if (!ttisstring(o))
        return nullptr;
    if (atom)
        *atom = luaS_atom(L, tsvalue(o));
    return getstr(tsvalue(o));
}

const char* lua_tolstringatom(lua_State* L, int idx, size_t* len, int* atom)
{
    StkId o = index2addr(L, idx);
    if (!ttisstring(o))
    {
        if (len)
            *len = 0;
        return nullptr;
    }
    if (len)
        *len = tsvalue(o)->len;
    if (atom)
        *atom = luaS_atom(L, tsvalue(o));
    return getstr(tsvalue(o));
}

const char* lua_namecallatom(lua_State* L, int* atom)
{
    TString* s = L->namecall;
    if (!s)
        return nullptr;
    if (atom)
        *atom = luaS_atom(L, s);
    return getstr(s);
}

const float* lua_tovector(lua_State* L, int idx)
{
    StkId o = index2addr(L, idx);
    // x and y come first in the payload and z in the word after it, so the three are contiguous.
    return ttisvector(o) ? o->value.v : nullptr;
}

int lua_objlen(lua_State* L, int idx)
{
    StkId o = index2addr(L, idx);
    // Gives the raw size: bytes for strings, userdata and buffers, and the border from luaH_getn
    // for tables. A __len metamethod is not consulted, and other types give 0.
    switch (ttype(o))
    {
    case LUA_TSTRING:
        return int(tsvalue(o)->len);
    case LUA_TUSERDATA:
        return uvalue(o)->len;
    case LUA_TBUFFER:
        return int(bufvalue(o)->len);
    case LUA_TTABLE:
        return luaH_getn(hvalue(o));
    default:
        return 0;
    }
}

lua_CFunction lua_tocfunction(lua_State* L, int idx)
{
    StkId o = index2addr(L, idx);
    return iscclosure(o) ? clvalue(o)->c.f : nullptr;
}

void* lua_tolightuserdata(lua_State* L, int idx)
{
    StkId o = index2addr(L, idx);
    return ttype(o) == LUA_TLIGHTUSERDATA ? pvalue(o) : nullptr;
}

void* lua_tolightuserdatatagged(lua_State* L, int idx, int tag)
{
    StkId o = index2addr(L, idx);
    // A wrong tag gives null just as a wrong type does, so a host can test type and tag in one
    // call.
    return ttype(o) == LUA_TLIGHTUSERDATA && lightuserdatatag(o) == tag ? pvalue(o) : nullptr;
}

void* lua_touserdata(lua_State* L, int idx)
{
    StkId o = index2addr(L, idx);
    if (ttype(o) == LUA_TUSERDATA)
        return uvalue(o)->data;
    return ttype(o) == LUA_TLIGHTUSERDATA ? pvalue(o) : nullptr;
}

void* lua_touserdatatagged(lua_State* L, int idx, int tag)
{
    StkId o = index2addr(L, idx);
    return ttype(o) == LUA_TUSERDATA && uvalue(o)->tag == tag ? uvalue(o)->data : nullptr;
}

int lua_userdatatag(lua_State* L, int idx)
{
    StkId o = index2addr(L, idx);
    // Tags are not negative, so -1 marks a value that is not a full userdata.
    return ttype(o) == LUA_TUSERDATA ? uvalue(o)->tag : -1;
}

int lua_lightuserdatatag(lua_State* L, int idx)
{
    StkId o = index2addr(L, idx);
    return ttype(o) == LUA_TLIGHTUSERDATA ? lightuserdatatag(o) : -1;
}

lua_State* lua_tothread(lua_State* L, int idx)
{
    StkId o = index2addr(L, idx);
    return ttype(o) == LUA_TTHREAD ? gco2th(gcvalue(o)) : nullptr;
}

void* lua_tobuffer(lua_State* L, int idx, size_t* len)
{
    StkId o = index2addr(L, idx);
    // On this path len is left as it was, so the caller must test the result before reading it.
    if (ttype(o) != LUA_TBUFFER)
        return nullptr;
    if (len)
        *len = bufvalue(o)->len;
    return bufvalue(o)->data;
}

const void* lua_topointer(lua_State* L, int idx)
{
    StkId o = index2addr(L, idx);
    if (ttype(o) == LUA_TLIGHTUSERDATA)
        return pvalue(o);
    // Returns the payload address, the same one lua_touserdata gives, and not the address of the
    // object that contains it. Values that are neither pointers nor collectable give null.
    if (ttype(o) == LUA_TUSERDATA)
        return uvalue(o)->data;
    return iscollectable(o) ? gcvalue(o) : nullptr;
}

// Pushing values.

void lua_pushnil(lua_State* L)
{
    autostack(L, 1);
    setnilvalue(L->top);
    api_incr_top(L);
}

void lua_pushnumber(lua_State* L, double n)
{
    autostack(L, 1);
    setnvalue(L->top, n);
    api_incr_top(L);
}

void lua_pushinteger(lua_State* L, int n)
{
    // A double holds each 32-bit integer exactly, so nothing is lost. Wider values need
    // lua_pushinteger64.
    lua_pushnumber(L, double(n));
}

void lua_pushunsigned(lua_State* L, unsigned n)
{
    lua_pushnumber(L, double(n));
}

void lua_pushinteger64(lua_State* L, long long n)
{
    autostack(L, 1);
    setintegervalue(L->top, n);
    api_incr_top(L);
}

void lua_pushvector(lua_State* L, float x, float y, float z)
{
    autostack(L, 1);
    setvvalue(L->top, x, y, z);
    api_incr_top(L);
}

const char* lua_pushlstring(lua_State* L, const char* s, size_t len)
{
    // Collection comes before the allocation because the new string is unreachable until it is in
    // the stack slot. Collecting between the two steps could free it.
    luaC_checkGC(L);
    luaC_threadbarrier(L);
    autostack(L, 1);
    TString* ts = luaS_newlstr(L, s, len);
    setsvalue(L->top, ts);
    api_incr_top(L);
    // Points into the string object itself, so it stays valid only while something keeps that
    // string alive.
    return getstr(ts);
}

const char* lua_pushstring(lua_State* L, const char* s)
{
    // A null pointer pushes nil, so the stack still grows by one value and the caller's indices
    // stay right.
    if (s == nullptr)
    {
        lua_pushnil(L);
        return nullptr;
    }
    // The length ends at the first zero byte. Text with embedded zeros has to go through
    // lua_pushlstring.
    return lua_pushlstring(L, s, strlen(s));
}

const char* lua_pushvfstring(lua_State* L, const char* fmt, va_list argp)
{
    luaC_checkGC(L);
    luaC_threadbarrier(L);
    return luaO_pushvfstring(L, fmt, argp);
}

const char* lua_pushfstringL(lua_State* L, const char* fmt, ...)
{
    va_list argp;
    va_start(argp, fmt);
    const char* result = lua_pushvfstring(L, fmt, argp);
    va_end(argp);
    return result;
}

void lua_pushcclosurek(lua_State* L, lua_CFunction fn, const char* debugname, int nup, lua_Continuation cont)
{
    luaC_checkGC(L);
    luaC_threadbarrier(L);
    autostack(L, 1);
    // The new closure inherits the environment of the running function, or the thread's globals
    // when none runs. The upvalues are still on the stack here, which keeps them reachable during
    // the allocation.
    Closure* cl = luaF_newCclosure(L, nup, getcurrenv(L));
    cl->c.f = fn;
    cl->c.cont = cont;
    cl->c.debugname = debugname;
    // Popping first makes L->top + i address the upvalues in push order, so the deepest becomes
    // upvals[0]. The closure then takes the first of their slots: with two upvalues the stack ends
    // one value shorter.
    L->top -= nup;
    for (int i = 0; i < nup; i++)
        setobj(&cl->c.upvals[i], L->top + i);
    setclvalue(L->top, cl);
    api_incr_top(L);
}

void lua_pushboolean(lua_State* L, int b)
{
    autostack(L, 1);
    // Reduces each nonzero argument to 1, so pushed booleans have a single form of true.
    setbvalue(L->top, b != 0);
    api_incr_top(L);
}

void lua_pushlightuserdatatagged(lua_State* L, void* p, int tag)
{
    autostack(L, 1);
    setpvalue(L->top, p, tag);
    api_incr_top(L);
}

int lua_pushthread(lua_State* L)
{
    luaC_threadbarrier(L);
    autostack(L, 1);
    setgcvalue(L->top, L, LUA_TTHREAD);
    api_incr_top(L);
    return L->global->mainthread == L;
}

void lua_concat(lua_State* L, int n)
{
    // A count of 1 matches neither branch, because one value is already its own concatenation and
    // stays unconverted.
    if (n >= 2)
    {
        luaC_checkGC(L);
        luaC_threadbarrier(L);
        // With five values in use and n = 3, last is 4 and the result lands in base + 2. Lowering
        // the top by 2 then makes that slot the last one.
        luaV_concat(L, n, slotsinuse(L) - 1);
        L->top -= n - 1;
    }
    else if (n == 0)
    {
        luaC_threadbarrier(L);
        autostack(L, 1);
        setsvalue(L->top, luaS_newlstr(L, "", 0));
        api_incr_top(L);
    }
}

// Tables.

int lua_gettable(lua_State* L, int idx)
{
    luaC_threadbarrier(L);
    StkId t = index2addr(L, idx);
    // The same slot supplies the key and receives the result, so the stack depth does not change.
    // The type is read through L->top again because an __index handler can move the stack.
    luaV_gettable(L, t, L->top - 1, L->top - 1);
    return ttype(L->top - 1);
}

int lua_getfield(lua_State* L, int idx, const char* k)
{
    luaC_threadbarrier(L);
    autostack(L, 1);
    lua_TValue key;
    setsvalue(&key, luaS_new(L, k));
    // Resolved after autostack, which may move the stack, and before the top rises, so that a
    // negative idx still counts from the caller's top.
    StkId t = index2addr(L, idx);
    luaV_gettable(L, t, &key, L->top);
    api_incr_top(L);
    return ttype(L->top - 1);
}

// The value's type is not tested, so idx must name a table.
static LuaTable* tableat(lua_State* L, int idx)
{
    return hvalue(index2addr(L, idx));
}

// Pushes a raw read; the value was found before anything could move the stack.
static int pushread(lua_State* L, const lua_TValue* v)
{
    setobj(L->top, v);
    api_incr_top(L);
    return ttype(L->top - 1);
}

int lua_rawgetfield(lua_State* L, int idx, const char* k)
{
    luaC_threadbarrier(L);
    autostack(L, 1);
    TString* key = luaS_new(L, k);
    return pushread(L, luaH_getstr(tableat(L, idx), key));
}

int lua_rawget(lua_State* L, int idx)
{
    luaC_threadbarrier(L);
    LuaTable* t = tableat(L, idx);
    // The result overwrites the key in place, without metamethods. An absent key leaves nil.
    setobj(L->top - 1, luaH_get(t, L->top - 1));
    return ttype(L->top - 1);
}

int lua_rawgeti(lua_State* L, int idx, int n)
{
    luaC_threadbarrier(L);
    autostack(L, 1);
    return pushread(L, luaH_getnum(tableat(L, idx), n));
}

int lua_rawgetptagged(lua_State* L, int idx, void* p, int tag)
{
    luaC_threadbarrier(L);
    autostack(L, 1);
    return pushread(L, luaH_getp(tableat(L, idx), p, tag));
}

void lua_createtable(lua_State* L, int narray, int nrec)
{
    luaC_checkGC(L);
    luaC_threadbarrier(L);
    autostack(L, 1);
    sethvalue(L->top, luaH_new(L, narray, nrec));
    api_incr_top(L);
}

void lua_setreadonly(lua_State* L, int idx, int enabled)
{
    // The raw setters, lua_cleartable and lua_setmetatable test this flag and raise an error while
    // it is set.
    tableat(L, idx)->readonly = enabled != 0;
}

int lua_getreadonly(lua_State* L, int idx)
{
    return tableat(L, idx)->readonly;
}

void lua_setsafeenv(lua_State* L, int idx, int enabled)
{
    tableat(L, idx)->safeenv = enabled != 0;
}

void lua_settable(lua_State* L, int idx)
{
    StkId t = index2addr(L, idx);
    // Takes the key from below the value, and may run __newindex. Both are popped afterwards
    // relative to the current top, which is right even if the stack moved.
    luaV_settable(L, t, L->top - 2, L->top - 1);
    L->top -= 2;
}

void lua_setfield(lua_State* L, int idx, const char* k)
{
    lua_TValue key;
    setsvalue(&key, luaS_new(L, k));
    StkId t = index2addr(L, idx);
    luaV_settable(L, t, &key, L->top - 1);
    L->top--;
}

static LuaTable* writabletable(lua_State* L, int idx)
{
    LuaTable* t = tableat(L, idx);
    // Raised before the table changes, so a refused write leaves it and the caller's stack values
    // as they were.
    if (t->readonly)
        luaG_readonlyerror(L);
    return t;
}

// Stores the top value into a slot of t and pops it, with the table barrier.
static void popinto(lua_State* L, LuaTable* t, lua_TValue* slot)
{
    // The slot comes from an insertion into t and is valid only until the next one, so the store
    // follows at once. The barrier runs while the value is still on the stack.
    setobj(slot, L->top - 1);
    luaC_barriert(L, t, L->top - 1);
    L->top--;
}

void lua_rawsetfield(lua_State* L, int idx, const char* k)
{
    LuaTable* t = writabletable(L, idx);
    popinto(L, t, luaH_setstr(L, t, luaS_new(L, k)));
}

void lua_rawset(lua_State* L, int idx)
{
    LuaTable* t = writabletable(L, idx);
    // Pops only the value. The key below it is removed by the separate decrement that follows.
    popinto(L, t, luaH_set(L, t, L->top - 2));
    L->top--;
}

void lua_rawseti(lua_State* L, int idx, int n)
{
    LuaTable* t = writabletable(L, idx);
    popinto(L, t, luaH_setnum(L, t, n));
}

void lua_rawsetptagged(lua_State* L, int idx, void* p, int tag)
{
    LuaTable* t = writabletable(L, idx);
    popinto(L, t, luaH_setp(L, t, p, tag));
}

void lua_cleartable(lua_State* L, int idx)
{
    luaH_clear(writabletable(L, idx));
}

void lua_clonetable(lua_State* L, int idx)
{
    if (FFlag::VornCloneTableFix.value)
    {
        luaC_checkGC(L);
        luaC_threadbarrier(L);
    }
    autostack(L, 1);
    // The clone goes straight into the stack slot with no other allocation in between, since until
    // then nothing refers to it.
    LuaTable* clone = luaH_clone(L, tableat(L, idx));
    sethvalue(L->top, clone);
    api_incr_top(L);
}

// Metatables and environments.

int lua_getmetatable(lua_State* L, int objindex)
{
    luaC_threadbarrier(L);
    LuaTable* mt = luaT_metatableof(L, index2addr(L, objindex));
    // Without a metatable nothing is pushed, so the caller must pop only when the result is 1.
    if (mt == nullptr)
        return 0;
    autostack(L, 1);
    sethvalue(L->top, mt);
    api_incr_top(L);
    return 1;
}

int lua_setmetatable(lua_State* L, int objindex)
{
    StkId o = index2addr(L, objindex);
    StkId value = L->top - 1;
    // The value on top must be nil or a table. Nil removes the metatable and needs no barrier,
    // because no new reference arises.
    LuaTable* mt = ttisnil(value) ? nullptr : hvalue(value);
    switch (ttype(o))
    {
    case LUA_TTABLE:
        if (hvalue(o)->readonly)
            luaG_readonlyerror(L);
        hvalue(o)->metatable = mt;
        if (mt)
            luaC_barrier(L, hvalue(o), value);
        break;
    case LUA_TUSERDATA:
        uvalue(o)->metatable = mt;
        if (mt)
            luaC_barrier(L, uvalue(o), value);
        break;
    default:
        // Other types keep one metatable per type in the global state, so setting it for one
        // number, for instance, changes it for all numbers.
        L->global->basicmt[ttype(o)] = mt;
        break;
    }
    L->top--;
    return 1;
}

void lua_getfenv(lua_State* L, int idx)
{
    luaC_threadbarrier(L);
    autostack(L, 1);
    StkId o = index2addr(L, idx);
    switch (ttype(o))
    {
    case LUA_TFUNCTION:
        sethvalue(L->top, clvalue(o)->env);
        break;
    case LUA_TTHREAD:
        sethvalue(L->top, gco2th(gcvalue(o))->globals);
        break;
    default:
        // Values without an environment push nil, so the stack grows by one in each case.
        setnilvalue(L->top);
        break;
    }
    api_incr_top(L);
}

int lua_setfenv(lua_State* L, int idx)
{
    StkId o = index2addr(L, idx);
    StkId value = L->top - 1;
    int result = 1;
    switch (ttype(o))
    {
    case LUA_TFUNCTION:
        clvalue(o)->env = hvalue(value);
        break;
    case LUA_TTHREAD:
        gco2th(gcvalue(o))->globals = hvalue(value);
        break;
    default:
        result = 0;
        break;
    }
    // Guarded by result because only functions and threads reach this point, and a value of
    // another type may have no object to pass to the barrier. The table on top is popped even when
    // the call fails.
    if (result)
        luaC_barrier(L, gcvalue(o), value);
    L->top--;
    return result;
}

// Iteration.

int lua_next(lua_State* L, int idx)
{
    luaC_threadbarrier(L);
    LuaTable* t = tableat(L, idx);
    // Replaces the key on top with the next key and writes the value into the slot above it.
    // Raising the top by one then exposes the pair, while at the end the old key is popped.
    if (luaH_next(L, t, L->top - 1))
    {
        autostack(L, 1);
        api_incr_top(L);
        return 1;
    }
    L->top--;
    return 0;
}

static int pushentry(lua_State* L, const lua_TValue* key, const lua_TValue* value, int result)
{
    setobj(L->top, key);
    setobj(L->top + 1, value);
    L->top += 2;
    return result;
}

// Walks a table without keeping a key on the stack. The iterator is a position that covers the
// array part first and then the node part: start with 0, pass back each result, and stop at -1.
int lua_rawiter(lua_State* L, int idx, int iter)
{
    luaC_threadbarrier(L);
    autostack(L, 2);
    LuaTable* t = tableat(L, idx);
    for (int i = iter; i < t->sizearray; i++)
    {
        if (!ttisnil(&t->array[i]))
        {
            lua_TValue key;
            // Array slots count from 0 and their keys from 1. Returning i + 1 makes the next call
            // start just after this slot.
            setnvalue(&key, double(i + 1));
            return pushentry(L, &key, &t->array[i], i + 1);
        }
    }
    // If the array part was still being scanned, it is now exhausted and the nodes start at 0.
    // Otherwise the position is shifted: with sizearray 4, an iter of 4 means node 0, whose return
    // value 5 leads to node 1.
    for (int j = iter < t->sizearray ? 0 : iter - t->sizearray; j < sizenode(t); j++)
    {
        LuaNode* n = gnode(t, j);
        if (!ttisnil(gval(n)))
        {
            lua_TValue key;
            // Copied field by field because a node's key also holds the chain link and is
            // therefore not a plain value.
            key.value = n->key.value;
            key.extra = n->key.extra;
            key.tt = n->key.tt;
            return pushentry(L, &key, gval(n), t->sizearray + j + 1);
        }
    }
    return -1;
}

// References.

int lua_ref(lua_State* L, int idx)
{
    StkId o = index2addr(L, idx);
    // Nil takes no slot and yields reference 0, which lua_unref ignores. The value is not popped
    // in either case.
    if (ttisnil(o))
        return 0;
    global_State* g = L->global;
    LuaTable* reg = hvalue(&g->registry);
    int ref = g->registryfreeref;
    // Released slots are reused last in, first out. Releasing 2 and then 3 stores 0 in slot 2 and
    // 2 in slot 3, so the next references are 3, then 2. With the list empty, a new slot follows
    // the end of the registry's array.
    if (ref != 0)
        g->registryfreeref = Vorn::saturateToInt32(nvalue(luaH_getnum(reg, ref)));
    else
        ref = luaH_getn(reg) + 1;
    setobj(luaH_setnum(L, reg, ref), o);
    luaC_barriert(L, reg, o);
    return ref;
}

void lua_unref(lua_State* L, int ref)
{
    if (ref <= 0)
        return;
    global_State* g = L->global;
    LuaTable* reg = hvalue(&g->registry);
    // A number that is not a live reference holds nothing; leave the table as it is.
    const lua_TValue* slot = luaH_getnum(reg, ref);
    if (ttisnil(slot))
        return;
    // Writing a number into the existing slot drops the old value and links the slot into the free
    // list. As the entry is not nil, it still counts towards the length that lua_ref uses for new
    // slots.
    setnvalue(const_cast<lua_TValue*>(slot), double(g->registryfreeref));
    g->registryfreeref = ref;
}

// Calls.

// With automatic stack extension, room for the results beyond the function and its arguments.
static void reserveresults(lua_State* L, int nargs, int nresults)
{
    // Results overwrite the function and its arguments, so only the excess needs room: one
    // argument and three results need 3 - 1 - 1 = 1 slot. LUA_MULTRET is negative and reserves
    // nothing here.
    if (nresults > nargs + 1)
        autostack(L, nresults - nargs - 1);
}

static void adjustresults(lua_State* L, int nresults)
{
    // An open result count is unknown before the call, so the frame's limit is raised afterwards
    // to cover what was returned.
    if (nresults == LUA_MULTRET && L->ci->top < L->top)
        L->ci->top = L->top;
}

void lua_call(lua_State* L, int nargs, int nresults)
{
    reserveresults(L, nargs, nresults);
    // The function lies below its arguments, at top - (nargs + 1). This is computed after the
    // reservation, which may have moved the stack. Errors pass through to the caller.
    luaD_call(L, L->top - (nargs + 1), nresults);
    adjustresults(L, nresults);
}

// Carries the arguments of luaD_call through the single pointer that a protected call hands to its
// function.
struct CallS
{
    StkId func;
    int nresults;
};

static void f_call(lua_State* L, void* ud)
{
    CallS* c = static_cast<CallS*>(ud);
    luaD_call(L, c->func, c->nresults);
}

int lua_pcall(lua_State* L, int nargs, int nresults, int errfunc)
{
    // Resolved before the top can change and kept as an offset, since reserving room may move the
    // stack. An offset of 0 stands for no handler.
    ptrdiff_t handler = errfunc == 0 ? 0 : savestack(L, index2addr(L, errfunc));
    reserveresults(L, nargs, nresults);
    CallS c;
    c.func = L->top - (nargs + 1);
    c.nresults = nresults;
    // The offset of the function slot tells the protected call where to cut the stack after an
    // error, so the function and its arguments do not remain.
    int status = luaD_pcall(L, f_call, &c, savestack(L, c.func), handler);
    adjustresults(L, nresults);
    return status;
}

struct CCallS
{
    lua_CFunction func;
    void* ud;
};

static void f_Ccall(lua_State* L, void* ud)
{
    CCallS* c = static_cast<CCallS*>(ud);
    // Runs inside the protected call, so a lack of room for the function and its argument becomes
    // a status instead of an error that escapes.
    if (slotsinuse(L) > LUAI_MAXCSTACK - 2 || !growprotected(L, 2))
        luaG_runerrorL(L, "stack limit");
    // Raised by hand so that the two pushes stay within the frame's limit even when VornAutoStack
    // is off.
    if (L->ci->top < L->top + 2)
        L->ci->top = L->top + 2;
    lua_pushcclosurek(L, c->func, nullptr, 0, nullptr);
    lua_pushlightuserdatatagged(L, c->ud, 0);
    // The closure is at top - 2 with the pointer as its one argument. Asking for 0 results
    // discards whatever the function returns.
    luaD_call(L, L->top - 2, 0);
}

int lua_cpcall(lua_State* L, lua_CFunction func, void* ud)
{
    CCallS c = {func, ud};
    return luaD_pcall(L, f_Ccall, &c, savestack(L, L->top), 0);
}

void lua_error(lua_State* L)
{
    // The value on top becomes the error value, so push it first. Control does not come back to
    // the caller.
    luaD_throw(L, LUA_ERRRUN);
}

// Threads.

lua_State* lua_newthread(lua_State* L)
{
    luaC_checkGC(L);
    luaC_threadbarrier(L);
    autostack(L, 1);
    lua_State* L1 = luaE_newthread(L);
    setgcvalue(L->top, L1, LUA_TTHREAD);
    api_incr_top(L);
    global_State* g = L->global;
    // Called after the new thread is on the stack of L, so the thread is reachable while the hook
    // runs.
    if (g->cb.threadhook)
        g->cb.threadhook(L, L1);
    return L1;
}

lua_State* lua_mainthread(lua_State* L)
{
    return L->global->mainthread;
}

int lua_status(lua_State* L)
{
    return L->status;
}

int lua_costatus(lua_State* L, lua_State* co)
{
    // Tested first because the caller is running, whatever its status field says.
    if (co == L)
        return LUA_CORUN;
    switch (co->status)
    {
    case LUA_YIELD:
        return LUA_COSUS;
    case LUA_BREAK:
        return LUA_CONOR;
    case LUA_OK:
        // LUA_OK covers three cases. Frames above the bottom one mean that the thread is in the
        // middle of a call. At the bottom frame, an empty stack means finished, while remaining
        // values are a function waiting for its first resume.
        if (co->ci != co->base_ci)
            return LUA_CONOR;
        return co->top == co->base ? LUA_COFIN : LUA_COSUS;
    default:
        return LUA_COERR;
    }
}

void* lua_getthreaddata(lua_State* L)
{
    return L->threaddata;
}

void lua_setthreaddata(lua_State* L, void* data)
{
    L->threaddata = data;
}

// Upvalues and functions.

// The slot of upvalue n of the function at funcindex and its name, or null when there is none.
static lua_TValue* upvalueslot(lua_State* L, int funcindex, int n, const char** name)
{
    StkId fi = index2addr(L, funcindex);
    if (!ttisfunction(fi) || n < 1)
        return nullptr;
    Closure* f = clvalue(fi);
    if (f->isC)
    {
        if (n > f->nupvalues)
            return nullptr;
        *name = "";
        return &f->c.upvals[n - 1];
    }
    Proto* p = f->l.p;
    if (n > p->nups)
        return nullptr;
    *name = n <= p->sizeupvalues && p->upvalues[n - 1] ? getstr(p->upvalues[n - 1]) : "";
    // This slot can hold either the captured value itself or a reference to an UpVal, so callers
    // test for LUA_TUPVAL before using it.
    return &f->l.uprefs[n - 1];
}

const char* lua_getupvalue(lua_State* L, int funcindex, int n)
{
    luaC_threadbarrier(L);
    const char* name = nullptr;
    lua_TValue* slot = upvalueslot(L, funcindex, n, &name);
    // A reference is followed to the variable's current value, so the host never sees the UpVal.
    // When there is no slot, nothing is pushed and the name stays null.
    if (slot)
        luaA_pushvalue(L, ttype(slot) == LUA_TUPVAL ? upvalue(slot)->v : slot);
    return name;
}

const char* lua_setupvalue(lua_State* L, int funcindex, int n)
{
    const char* name = nullptr;
    lua_TValue* slot = upvalueslot(L, funcindex, n, &name);
    if (!slot)
        return nullptr;
    Closure* f = clvalue(index2addr(L, funcindex));
    StkId value = L->top - 1;
    // Through an UpVal the write reaches each closure that shares the variable. A directly held
    // value belongs to this closure alone, so other closures keep theirs.
    if (ttype(slot) == LUA_TUPVAL)
    {
        UpVal* uv = upvalue(slot);
        setobj(uv->v, value);
        // A closed upvalue may be shared with closures the collector already finished with.
        if (!upisopen(uv))
            luaC_barrier(L, uv, value);
    }
    else
    {
        setobj(slot, value);
    }
    luaC_barrier(L, f, value);
    L->top--;
    return name;
}

void lua_clonefunction(lua_State* L, int idx)
{
    luaC_checkGC(L);
    luaC_threadbarrier(L);
    autostack(L, 1);
    Closure* f = clvalue(index2addr(L, idx));
    // Expects a Lua function, since it reads the prototype. The clone takes the thread's globals
    // as its environment, not that of the original, and the copied upvalue references still lead
    // to the same shared variables.
    Closure* clone = luaF_newLclosure(L, f->nupvalues, L->globals, f->l.p);
    for (int i = 0; i < f->nupvalues; i++)
        setobj(&clone->l.uprefs[i], &f->l.uprefs[i]);
    setclvalue(L->top, clone);
    api_incr_top(L);
}

// State-wide settings.

lua_Callbacks* lua_callbacks(lua_State* L)
{
    return &L->global->cb;
}

void lua_setmemcat(lua_State* L, int category)
{
    // Stored in one byte, so a category above 255 would wrap to another one.
    L->activememcat = uint8_t(category);
}

size_t lua_totalbytes(lua_State* L, int category)
{
    // A negative category asks for the total across the VM. Others index the array directly and
    // must be below LUA_MEMORY_CATEGORIES.
    return category < 0 ? L->global->totalbytes : L->global->memcatbytes[category];
}

lua_Alloc lua_getallocf(lua_State* L, void** ud)
{
    if (ud)
        *ud = L->global->allocud;
    return L->global->allocf;
}

uintptr_t lua_encodepointer(lua_State* L, uintptr_t p)
{
    const uint64_t* key = L->global->pointerkey;
    // Arithmetic wraps modulo 2^64. With keys 3, 5, 1, 2 and p = 4 this is (1 + 12) ^ (2 + 20), so
    // 13 ^ 22 = 27. The same pointer gives the same result as long as the key is unchanged.
    return uintptr_t((key[2] + uint64_t(p) * key[0]) ^ (key[3] + uint64_t(p) * key[1]));
}

// Userdata and buffers.

static void* pushnewudata(lua_State* L, size_t size, int tag, LuaTable* metatable)
{
    luaC_checkGC(L);
    luaC_threadbarrier(L);
    autostack(L, 1);
    Udata* u = luaU_newudata(L, size, tag);
    // The metatable is fixed at creation, so changing the tag's registered metatable later does
    // not affect this object.
    u->metatable = metatable;
    setuvalue(L->top, u);
    api_incr_top(L);
    return u->data;
}

void* lua_newuserdatatagged(lua_State* L, size_t size, int tag)
{
    return pushnewudata(L, size, tag, nullptr);
}

void* lua_newuserdatataggedwithmetatable(lua_State* L, size_t size, int tag)
{
    // Indexes an array of LUA_UTAG_LIMIT entries, so the tag must be a host tag from 0 to 127.
    return pushnewudata(L, size, tag, L->global->udatamt[tag]);
}

void* lua_newuserdatadtor(lua_State* L, size_t size, void (*dtor)(void*))
{
    // An overflowing size becomes one the size check refuses.
    size_t total = size + sizeof(dtor) < size ? SIZE_MAX : size + sizeof(dtor);
    void* data = pushnewudata(L, total, UTAG_IDTOR, nullptr);
    // Copied bytewise because the payload size need not be a multiple of the pointer's alignment,
    // as with offset 10.
    memcpy(static_cast<char*>(data) + size, &dtor, sizeof(dtor));
    return data;
}

void* lua_newbuffer(lua_State* L, size_t size)
{
    luaC_checkGC(L);
    luaC_threadbarrier(L);
    autostack(L, 1);
    VornBuffer* b = luaB_newbuffer(L, size);
    setbufvalue(L->top, b);
    api_incr_top(L);
    return b->data;
}

void lua_setuserdatatag(lua_State* L, int idx, int tag)
{
    // Changes the tag alone. The metatable stays, while lookups by tag, such as the destructor's,
    // follow the new number.
    uvalue(index2addr(L, idx))->tag = uint8_t(tag);
}

void lua_setuserdatadtor(lua_State* L, int tag, lua_Destructor dtor)
{
    L->global->udatadtor[tag] = dtor;
}

lua_Destructor lua_getuserdatadtor(lua_State* L, int tag)
{
    return L->global->udatadtor[tag];
}

void lua_setuserdatametatable(lua_State* L, int tag)
{
    StkId value = L->top - 1;
    // Nil clears the entry. Userdata created earlier keep the metatable they were given.
    L->global->udatamt[tag] = ttisnil(value) ? nullptr : hvalue(value);
    L->top--;
}

void lua_getuserdatametatable(lua_State* L, int tag)
{
    luaC_threadbarrier(L);
    autostack(L, 1);
    if (LuaTable* mt = L->global->udatamt[tag])
        sethvalue(L->top, mt);
    else
        setnilvalue(L->top);
    api_incr_top(L);
}

const char* lua_getuserdataname(lua_State* L, int tag)
{
    global_State* g = L->global;
    LuaTable* mt = g->udatamt[tag];
    // Looks up the type name directly in the tag's metatable. A missing metatable, a missing entry
    // and one that is not a string all give the generic name.
    const lua_TValue* type = mt ? luaH_getstr(mt, g->tmname[TM_TYPE]) : luaO_nilobject;
    return ttisstring(type) ? getstr(tsvalue(type)) : "userdata";
}

void lua_setlightuserdataname(lua_State* L, int tag, const char* name)
{
    TString*& slot = L->global->lightuserdataname[tag];
    // The first name given to a tag stays and later calls are ignored. Pointers from
    // lua_getlightuserdataname therefore keep their meaning.
    if (slot)
        return;
    slot = luaS_new(L, name);
    luaS_fix(slot);
}

const char* lua_getlightuserdataname(lua_State* L, int tag)
{
    TString* name = L->global->lightuserdataname[tag];
    return name ? getstr(name) : nullptr;
}

// Copies the tag's handler of event into the access record; false when the metatable lacks it.
static bool captureevent(lua_State* L, LuaTable* mt, TMS event, lua_TValue* handler)
{
    // The cached absence is tested first, so the full lookup is skipped for an event this
    // metatable is known to lack.
    if (fasttmabsent(mt, event))
        return false;
    const lua_TValue* tm = luaT_gettm(mt, event, L->global->tmname[event]);
    if (!tm)
        return false;
    setobj(handler, tm);
    return true;
}

int lua_registeruserdatadirectaccess(lua_State* L, int tag, lua_UdataIndex indexfn, lua_UdataIndex newindexfn, lua_UdataNamecall namecallfn)
{
    luaC_threadbarrier(L);
    LuaTable* mt = L->global->udatamt[tag];
    // The tag's metatable must be registered before this call. Without one nothing is stored and
    // the result is 0.
    if (!mt)
        return 0;
    lua_UdataAccess& access = L->global->udataaccess[tag];
    // Each function is stored only together with the handler it stands in for. An event missing
    // from the metatable leaves its record untouched, yet the call still returns 1.
    if (captureevent(L, mt, TM_INDEX, &access.index))
        access.indexfn = indexfn;
    if (captureevent(L, mt, TM_NEWINDEX, &access.newindex))
        access.newindexfn = newindexfn;
    if (captureevent(L, mt, TM_NAMECALL, &access.namecall))
        access.namecallfn = namecallfn;
    return 1;
}

void lua_registeruserdatadirectfieldget(lua_State* L, int tag, const char* name, lua_UdataFieldGet reader)
{
    if (!FFlag::VornDirectFieldGet.value)
        return;
    LuaTable*& fields = L->global->udatafieldget[tag];
    // The tag's field table is created with its first field, so tags without direct fields keep a
    // null entry.
    if (!fields)
        fields = luaH_new(L, 0, 1);
    TString* key = luaS_new(L, name);
    luaS_fix(key);
    // The field tables are roots while the flag is on, so the store needs no barrier.
    setpvalue(luaH_setstr(L, fields, key), reinterpret_cast<void*>(reader), 0);
}

void lua_userdatadirectfield_setnumber(lua_TValue* out, double n)
{
    // This writer and those below fill the caller's value directly, without touching a stack or
    // allocating.
    setnvalue(out, n);
}

void lua_userdatadirectfield_setvector(lua_TValue* out, float x, float y, float z)
{
    setvvalue(out, x, y, z);
}

void lua_userdatadirectfield_setboolean(lua_TValue* out, int b)
{
    // The payload stays as given: readers test it for zero only.
    setbvalue(out, b);
}

void lua_userdatadirectfield_setinteger64(lua_TValue* out, long long n)
{
    setintegervalue(out, n);
}

void lua_userdatadirectfield_setnil(lua_TValue* out)
{
    setnilvalue(out);
}

// Settings below 1 would stall the collector or let the heap grow without bound.
static int clampsetting(int64_t value)
{
    // The parameter is 64 bits wide so that a product can be limited after it is formed: 3000000
    // kilobytes are 3072000000 bytes, which is stored as INT_MAX.
    return value < 1 ? 1 : value > INT_MAX ? INT_MAX : int(value);
}

// Runs steps worth data kilobytes of allocation; true when a cycle ended on the way.
static bool explicitstep(lua_State* L, int data)
{
    global_State* g = L->global;
    // From a destructor inside a step no step can run, and waiting for one would never end.
    if (g->gcrunning)
        return false;
    int64_t amount = int64_t(data) * 1024;
    bool paused = g->gcstate == GC_PAUSE;
    // The allocation still allowed before the next automatic step, saved because the threshold is
    // about to be overwritten. Between cycles there is nothing to carry over.
    int64_t credit = paused ? 0 : int64_t(g->GCthreshold - g->totalbytes);

    // Lowering the threshold makes collection look overdue by the requested amount. With 1000000
    // bytes in use and data = 100 it becomes 897600; an amount above the total gives 0. A data of
    // 0 puts it at the total, which still runs one step.
    g->GCthreshold = amount > 0 && g->totalbytes < uint64_t(amount) ? 0 : size_t(int64_t(g->totalbytes) - amount);

    int64_t work = 0;
    bool stepped = false;
    while (g->GCthreshold <= g->totalbytes)
    {
        stepped = true;
        work += int64_t(luaC_step(L, false));
        // The cycle has ended, so the threshold stays as the step left it instead of being
        // recomputed below.
        if (g->gcstate == GC_PAUSE)
            return true;
    }

    if (stepped || !paused)
    {
        // Adds the work done here to the saved credit, so the next automatic step comes later by
        // that amount. A negative sum is stored as 0, which makes a step due at once.
        int64_t threshold = int64_t(g->totalbytes) + work + credit;
        g->GCthreshold = threshold < 0 ? 0 : size_t(threshold);
    }
    return false;
}

int lua_gc(lua_State* L, int what, int data)
{
    global_State* g = L->global;
    int previous;
    switch (unsigned(what))
    {
    case LUA_GC_STOP:
        // The total cannot reach this threshold, so no automatic step becomes due until it is set
        // again.
        g->GCthreshold = SIZE_MAX;
        return 0;
    case LUA_GC_RESTART:
        // Equal to the total counts as due, so collection resumes with the next check.
        g->GCthreshold = g->totalbytes;
        return 0;
    case LUA_GC_COLLECT:
        luaC_fullgc(L);
        return 0;
    case LUA_GC_COUNT:
        // Whole kilobytes, with the rest from LUA_GC_COUNT_REMAINDER: 5000 bytes give 4 here and
        // 904 there.
        return int(g->totalbytes >> 10);
    case LUA_GC_COUNT_REMAINDER:
        return int(g->totalbytes & 1023);
    case LUA_GC_IS_RUNNING:
        return g->GCthreshold != SIZE_MAX;
    case LUA_GC_STEP:
        return explicitstep(L, data);
    case LUA_GC_SET_GOAL:
        previous = g->gcgoalpercent;
        // The setters return the previous value, so a host can restore it later. Values below 1
        // are stored as 1.
        g->gcgoalpercent = clampsetting(data);
        return previous;
    case LUA_GC_SET_STEP_MUL:
        previous = g->gcstepmulpercent;
        g->gcstepmulpercent = clampsetting(data);
        return previous;
    case LUA_GC_SET_STEP_SIZE:
        previous = g->gcstepsizebytes;
        // Widened before the multiplication so that a large argument cannot overflow an int. The
        // stored bytes are shifted back to kilobytes for the return value.
        g->gcstepsizebytes = clampsetting(int64_t(data) * 1024);
        return previous >> 10;
    default:
        return -1;
    }
}
