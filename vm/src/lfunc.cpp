/*
 * Builds and frees prototypes, closures and upvalues, and keeps captured variables reachable once
 * their stack slots go away. An open upvalue points into a stack and sits on two lists: its
 * thread's, sorted from the highest slot down, and a global ring that the collector walks. Closing
 * one unlinks it, copies the value into it and points v at the copy, so a reader goes through v in
 * either state.
 */
#include "lfunc.h"

#include "lgc.h"
#include "lmem.h"

#include "Vorn/Bytecode.h"
#include "Vorn/Common.h"

// Hits of one monomorphic call site before the native side hears of it.
VORN_FASTINTVARIABLE(VornInlineHitsThreshold, 32)

Proto* luaF_newproto(lua_State* L)
{
    Proto* f = &luaC_newobject(L, sizeof(Proto), LUA_TPROTO)->p;
    // Pointers and counts past the header start at zero, so a collection that meets a half-loaded
    // prototype walks empty arrays.
    memset(reinterpret_cast<char*>(f) + sizeof(GCheader), 0, sizeof(Proto) - sizeof(GCheader));
    return f;
}

void luaF_freeproto(lua_State* L, Proto* p, lua_Page* page)
{
    uint8_t memcat = p->memcat;
    luaM_freearray(L, p->code, p->sizecode, uint32_t, memcat);
    luaM_freearray(L, p->p, p->sizep, Proto*, memcat);
    luaM_freearray(L, p->k, p->sizek, lua_TValue, memcat);
    if (p->lineinfo)
        luaM_freearray(L, p->lineinfo, p->sizelineinfo, uint8_t, memcat);
    luaM_freearray(L, p->locvars, p->sizelocvars, LocVar, memcat);
    luaM_freearray(L, p->upvalues, p->sizeupvalues, TString*, memcat);
    if (p->debuginsn)
        luaM_freearray(L, p->debuginsn, p->sizecode, uint8_t, memcat);
    // The native side installs destroy before it ever sets execdata.
    if (p->execdata)
        L->global->ecb.destroy(L, p);
    if (p->typeinfo)
        luaM_freearray(L, p->typeinfo, p->sizetypeinfo, uint8_t, memcat);
    if (p->callsites)
        luaM_freearray(L, p->callsites, p->sizecallsites, CallSiteRecord, memcat);
    luaM_freegco(L, p, sizeof(Proto), memcat, page);
}

static Closure* newclosure(lua_State* L, size_t size, int nelems, LuaTable* env)
{
    Closure* c = &luaC_newobject(L, size, LUA_TFUNCTION)->cl;
    c->nupvalues = uint8_t(nelems);
    // nelems has to fit in a byte, because sizes at free time are computed again from nupvalues.
    c->preload = 0;
    c->graynext = nullptr;
    c->env = env;
    return c;
}

Closure* luaF_newLclosure(lua_State* L, int nelems, LuaTable* env, Proto* p)
{
    Closure* c = newclosure(L, sizeLclosure(nelems), nelems, env);
    c->isC = 0;
    c->stacksize = p->maxstacksize;
    c->l.p = p;
    // The collector may visit the closure before its captures are filled in, so the slots must
    // hold valid values.
    for (int i = 0; i < nelems; i++)
        setnilvalue(&c->l.uprefs[i]);
    return c;
}

Closure* luaF_dupclosure(lua_State* L, Closure* cl, Closure* kcl, StkId base, StkId ra, const uint32_t* captures)
{
    Closure* ncl = kcl->env == cl->env ? kcl : luaF_newLclosure(L, kcl->nupvalues, cl->env, kcl->l.p);
    // Storing the closure in ra first keeps it reachable while the captures are filled.
    setclvalue(ra, ncl);
    for (int ui = 0; ui < kcl->nupvalues; ++ui)
    {
        uint32_t capture = captures[ui];
        // With VCAP_VAL and B = 3 the value comes from base + 3; otherwise it comes from slot 3 of
        // the enclosing closure.
        const lua_TValue* source = INSN_A(capture) == VCAP_VAL ? base + INSN_B(capture) : &cl->l.uprefs[INSN_B(capture)];
        lua_TValue* slot = &ncl->l.uprefs[ui];
        if (ncl == kcl && !kcl->preload)
        {
            if (luaO_rawequalObj(source, slot))
                continue;
            // A changed capture: the shared constant stays as it was.
            ncl = luaF_newLclosure(L, kcl->nupvalues, cl->env, kcl->l.p);
            setclvalue(ra, ncl);
            // The loop's increment brings this back to 0, because the new closure needs the
            // captures that matched as well. If the second of three differs, all three are then
            // copied.
            ui = -1;
            continue;
        }
        setobj(slot, source);
        luaC_barrier(L, ncl, source);
    }
    // Once filled, a preloaded constant is compared on later calls and no longer overwritten.
    ncl->preload = 0;
    return ncl;
}

Closure* luaF_newCclosure(lua_State* L, int nelems, LuaTable* env)
{
    Closure* c = newclosure(L, sizeCclosure(nelems), nelems, env);
    c->isC = 1;
    c->stacksize = LUA_CCLOSURE_STACKSIZE;
    c->c.f = nullptr;
    c->c.cont = nullptr;
    c->c.debugname = nullptr;
    return c;
}

void luaF_freeclosure(lua_State* L, Closure* c, lua_Page* page)
{
    size_t size = c->isC ? sizeCclosure(c->nupvalues) : sizeLclosure(c->nupvalues);
    luaM_freegco(L, c, size, c->memcat, page);
}

static void linkopen(global_State* g, UpVal* uv)
{
    // The list is a ring through the head, so neither linking nor unlinking has to test for null.
    UpVal* head = &g->openupvalhead;
    uv->u.open.prev = head;
    uv->u.open.next = head->u.open.next;
    uv->u.open.next->u.open.prev = uv;
    head->u.open.next = uv;
}

static void unlinkopen(UpVal* uv)
{
    uv->u.open.next->u.open.prev = uv->u.open.prev;
    uv->u.open.prev->u.open.next = uv->u.open.next;
}

UpVal* luaF_findupval(lua_State* L, StkId level)
{
    UpVal** pp = &L->openupval;
    UpVal* p;
    // The list falls by address, so the search can stop at the first slot below level. With slots
    // 9, 6 and 2 open, level 6 shares the existing upvalue, and level 5 is inserted between 6 and
    // 2.
    while ((p = *pp) != nullptr && p->v >= level)
    {
        if (p->v == level)
            return p;
        pp = &p->threadnext;
    }

    UpVal* uv = &luaC_newobject(L, sizeof(UpVal), LUA_TUPVAL)->uv;
    uv->openmark = 0;
    uv->v = level;
    uv->threadnext = *pp;
    *pp = uv;
    linkopen(L->global, uv);
    return uv;
}

// The upvalue takes its own copy of the slot; the caller has taken it off the open lists.
static void closevalue(lua_State* L, UpVal* uv)
{
    setobj(&uv->u.value, uv->v);
    uv->v = &uv->u.value;
    luaC_upvalclosed(L, uv);
}

void luaF_close(lua_State* L, StkId level)
{
    UpVal* uv;
    while ((uv = L->openupval) != nullptr && uv->v >= level)
    {
        L->openupval = uv->threadnext;
        // Unlinking comes before closevalue, whose copy is written into u, where the links are
        // kept.
        unlinkopen(uv);
        closevalue(L, uv);
    }
}

void luaF_closeupval(lua_State* L, UpVal* uv, bool dead)
{
    // The thread's own list is left alone, as the thread is dying. A dead upvalue is about to be
    // swept, so its value isn't copied.
    unlinkopen(uv);
    if (!dead)
        closevalue(L, uv);
}

// The collector unlinks an open upvalue before it frees it; closing a state walks no list.
void luaF_freeupval(lua_State* L, UpVal* uv, lua_Page* page)
{
    luaM_freegco(L, uv, sizeof(UpVal), uv->memcat, page);
}

static bool liveat(const LocVar& var, int pc)
{
    // The end is exclusive: a range from 4 to 9 is live at 4 through 8.
    return var.startpc <= pc && pc < var.endpc;
}

const LocVar* luaF_getlocal(const Proto* p, int n, int pc)
{
    for (int i = 0; i < p->sizelocvars; i++)
    {
        const LocVar& var = p->locvars[i];
        // n counts from 1 over the variables live at pc; zero or a negative n finds nothing.
        if (liveat(var, pc) && --n == 0)
            return &var;
    }
    return nullptr;
}

const LocVar* luaF_findlocal(const Proto* p, int reg, int pc)
{
    for (int i = 0; i < p->sizelocvars; i++)
    {
        const LocVar& var = p->locvars[i];
        if (var.reg == reg && liveat(var, pc))
            return &var;
    }
    return nullptr;
}

bool luaF_recordhit(lua_State* L, Closure* caller, Closure* callee, unsigned site)
{
    auto inlinehit = L->global->ecb.inlinehit;
    if (inlinehit == nullptr || callee->isC)
        return false;

    CallSiteRecord& rec = caller->l.p->callsites[site];
    int calleeid = callee->l.p->protoid;
    if (rec.calleeid == 0)
        rec.calleeid = calleeid;
    else if (rec.calleeid != calleeid)
        return false;

    // At a threshold of 32, hits 1 to 31 return true, and the 32nd calls the hook and returns
    // false.
    if (++rec.hits < FInt::VornInlineHitsThreshold.value)
        return true;

    inlinehit(L, caller, callee, unsigned(rec.pc));
    return false;
}
