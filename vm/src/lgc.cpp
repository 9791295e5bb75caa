/*
 * Incremental mark-and-sweep collection, advanced by luaC_step or run in one go by luaC_fullgc.
 * markroot grays the roots, propagatemark blackens one gray object at a time, atomic finishes
 * marking and flips the current white, and sweepstep frees what still has the old white. While
 * marking is under way, barriers keep black objects from hiding white ones. Objects that may
 * change unnoticed wait gray on regraylist or weaklist for a later pass. After a stepped cycle,
 * endcycle turns the recorded times and sizes into the threshold that starts the next one.
 */
#include "lgc.h"

#include "lbuffer.h"
#include "lclass.h"
#include "ldo.h"
#include "lfunc.h"
#include "lmem.h"
#include "lstring.h"
#include "ltable.h"
#include "ltm.h"
#include "ludata.h"

#include "Vorn/Common.h"
#include "Vorn/NumericRules.h"

#include <limits.h>
#include <math.h>

#include <utility>

VORN_FASTFLAGVARIABLE(VornUdataMetatablePinned)
VORN_DYNAMIC_FASTFLAGVARIABLE(VornGcTableStepFix, false)
VORN_DYNAMIC_FASTFLAGVARIABLE(VornGcMarkUdataAccess, false)

#define white2gray(x) ((x)->gch.marked &= uint8_t(~WHITEBITS))
#define black2gray(x) ((x)->gch.marked &= uint8_t(~(1 << BLACKBIT)))
#define gray2black(x) ((x)->gch.marked |= uint8_t(1 << BLACKBIT))
#define makewhite(g, x) ((x)->gch.marked = uint8_t(((x)->gch.marked & 0xF8) | luaC_white(g)))

#define stringmark(s) white2gray(obj2gco(s))

// Work the atomic step counts for each open upvalue, and the sweep for each block.
#define GC_UPVALWORK 40
#define GC_SWEEPBLOCKWORK 16

static void reallymarkobject(global_State* g, GCObject* o);

static void markvalue(global_State* g, const lua_TValue* o)
{
    if (iscollectable(o) && iswhite(gcvalue(o)))
        reallymarkobject(g, gcvalue(o));
}

template<typename T>
static void markobject(global_State* g, T* t)
{
    if (t && iswhite(obj2gco(t)))
        reallymarkobject(g, obj2gco(t));
}

template<typename T>
static void stringmarkoptional(T* s)
{
    if (s)
        stringmark(s);
}

GCObject* luaC_newobject(lua_State* L, size_t size, uint8_t tt)
{
    GCObject* o = luaM_newgco_(L, size, L->activememcat);
    o->gch.tt = tt;
    // The current white suits both phases: marking still has to reach the object, while a sweep in
    // progress takes only the other white and so spares it.
    o->gch.marked = luaC_white(L->global);
    o->gch.memcat = L->activememcat;
    return o;
}

// The link through which an object sits on a gray list; only these kinds ever do.
static GCObject** graynextof(GCObject* o)
{
    switch (o->gch.tt)
    {
    case LUA_TTABLE:
        return &gco2h(o)->graynext;
    case LUA_TFUNCTION:
        return &gco2cl(o)->graynext;
    case LUA_TTHREAD:
        return &gco2th(o)->graynext;
    case LUA_TPROTO:
        return &gco2p(o)->graynext;
    case LUA_TCLASS:
        return &gco2class(o)->graynext;
    case LUA_TOBJECT:
        return &gco2obj(o)->graynext;
    }
    VORN_ASSERT(!"object kind without a gray link");
    return nullptr;
}

static void pushgray(GCObject** list, GCObject* o)
{
    *graynextof(o) = *list;
    *list = o;
}

static void reallymarkobject(global_State* g, GCObject* o)
{
    // A userdata's metatable is the only further object marked here, so a loop serves.
    while (o)
    {
        // Callers pass only white objects. Leaving white at once stops cycles, since a second
        // visit finds the object already marked.
        white2gray(o);
        switch (o->gch.tt)
        {
        case LUA_TUSERDATA:
        {
            gray2black(o);
            LuaTable* mt = gco2u(o)->metatable;
            o = mt && iswhite(obj2gco(mt)) ? obj2gco(mt) : nullptr;
            continue;
        }
        case LUA_TBUFFER:
            gray2black(o);
            break;
        case LUA_TUPVAL:
        {
            UpVal* uv = gco2uv(o);
            // A value is never itself an upvalue, so this recursion stays shallow.
            markvalue(g, uv->v);
            // An open upvalue stays gray: its slot may change until the atomic step looks again.
            if (!upisopen(uv))
                gray2black(o);
            break;
        }
        case LUA_TTABLE:
        case LUA_TFUNCTION:
        case LUA_TTHREAD:
        case LUA_TPROTO:
        case LUA_TCLASS:
        case LUA_TOBJECT:
            // Containers are queued, not entered, so a long chain of tables uses no C stack.
            pushgray(&g->graylist, o);
            break;
        // Strings end up here: they refer to nothing, so gray is enough to keep them.
        default:
            break;
        }
        return;
    }
}

// Tables.

static bool keyiscollectable(const TKey* k)
{
    // The comparison relies on the collectable types being numbered from LUA_TSTRING up; a dead
    // key is excluded because its pointer may no longer be valid.
    return k->tt >= LUA_TSTRING && k->tt != LUA_TDEADKEY;
}

static void setkeydead(TKey* k)
{
    if (keyiscollectable(k))
        k->tt = LUA_TDEADKEY;
}

static void markkey(global_State* g, const TKey* k)
{
    if (keyiscollectable(k) && iswhite(k->value.gc))
        reallymarkobject(g, k->value.gc);
}

// The table's __mode string, or null; a metatable that caches the absence of __mode is not asked.
static TString* tablemode(global_State* g, const LuaTable* h)
{
    LuaTable* mt = h->metatable;
    if (mt == nullptr || fasttmabsent(mt, TM_MODE))
        return nullptr;
    const lua_TValue* mode = luaT_gettm(mt, TM_MODE, g->tmname[TM_MODE]);
    return mode && ttisstring(mode) ? tsvalue(mode) : nullptr;
}

static bool modehas(const TString* mode, char c)
{
    return mode && memchr(getstr(mode), c, mode->len) != nullptr;
}

static size_t tablework(const LuaTable* h)
{
    bool sharedempty = h->node == &luaH_dummynode;
    // With the flag on, a table that uses the shared dummy node is charged for no nodes, as that
    // storage isn't its own.
    size_t nodes = sharedempty && DFFlag::VornGcTableStepFix.value ? 0 : size_t(sizenode(h));
    return sizeof(LuaTable) + sizeof(lua_TValue) * size_t(h->sizearray) + sizeof(LuaNode) * nodes;
}

static size_t traversetable(global_State* g, LuaTable* h)
{
    markobject(g, h->metatable);

    TString* mode = tablemode(g, h);
    bool weakkeys = modehas(mode, 'k');
    bool weakvalues = modehas(mode, 'v');
    if (weakkeys || weakvalues)
    {
        // Weak tables stay gray and are looked at again when the atomic step clears them.
        pushgray(&g->weaklist, obj2gco(h));
        black2gray(obj2gco(h));
    }

    // Array slots have no collectable keys, so only weak values matter here.
    if (!weakvalues)
        for (int i = h->sizearray - 1; i >= 0; i--)
            markvalue(g, &h->array[i]);

    if (!(weakkeys && weakvalues))
    {
        for (int i = sizenode(h) - 1; i >= 0; i--)
        {
            LuaNode* n = gnode(h, i);
            if (ttisnil(gval(n)))
            {
                // The node stays in place, but its key no longer keeps an object alive and must
                // not be followed after that object is freed.
                setkeydead(gkey(n));
                continue;
            }
            if (!weakkeys)
                markkey(g, gkey(n));
            // In a table with weak keys alone, values are marked whether or not their key is
            // reached, so a value that refers to its own key keeps the entry alive.
            if (!weakvalues)
                markvalue(g, gval(n));
        }
    }
    return tablework(h);
}

// Functions, prototypes, classes.

static size_t traverseclosure(global_State* g, Closure* cl)
{
    markobject(g, cl->env);
    if (cl->isC)
    {
        for (int i = 0; i < cl->nupvalues; i++)
            markvalue(g, &cl->c.upvals[i]);
        return sizeCclosure(cl->nupvalues);
    }
    markobject(g, cl->l.p);
    for (int i = 0; i < cl->nupvalues; i++)
        markvalue(g, &cl->l.uprefs[i]);
    return sizeLclosure(cl->nupvalues);
}

static size_t traverseproto(global_State* g, Proto* f)
{
    stringmarkoptional(f->source);
    stringmarkoptional(f->debugname);
    for (int i = 0; i < f->sizek; i++)
        markvalue(g, &f->k[i]);
    for (int i = 0; i < f->sizeupvalues; i++)
        stringmarkoptional(f->upvalues[i]);
    // Nested prototypes can still be null while a chunk loads; markobject skips those.
    for (int i = 0; i < f->sizep; i++)
        markobject(g, f->p[i]);
    for (int i = 0; i < f->sizelocvars; i++)
        stringmarkoptional(f->locvars[i].varname);
    markobject(g, f->promoted);
    markobject(g, f->promotedref);
    return sizeof(Proto) + sizeof(uint32_t) * size_t(f->sizecode) + sizeof(lua_TValue) * size_t(f->sizek) + size_t(f->sizelineinfo) +
        sizeof(LocVar) * size_t(f->sizelocvars) + size_t(f->sizetypeinfo) + sizeof(void*) * size_t(f->sizeupvalues + f->sizep);
}

static size_t traverseclass(global_State* g, VornClass* cls)
{
    // values holds only the statics, while names covers the whole class: with 7 members, 4 of them
    // per instance, values has 3 entries.
    int statics = cls->membercount - cls->instancecount;
    markobject(g, cls->name);
    markobject(g, cls->members);
    for (int i = 0; i < cls->membercount; i++)
        markobject(g, cls->names[i]);
    for (int i = 0; i < statics; i++)
        markvalue(g, &cls->values[i]);
    markobject(g, cls->metatable);
    markobject(g, cls->instancemt);
    return sizeof(VornClass) + sizeof(void*) * size_t(cls->membercount) + sizeof(lua_TValue) * size_t(statics);
}

static size_t traverseobject(global_State* g, VornObject* obj)
{
    markobject(g, obj->cls);
    for (int i = 0; i < obj->count; i++)
        markvalue(g, &obj->fields[i]);
    return sizeobject(obj->count);
}

// Threads.

static void traversestack(global_State* g, lua_State* th)
{
    markobject(g, th->globals);
    stringmarkoptional(th->namecall);
    for (StkId o = th->stack; o < th->top; o++)
        markvalue(g, o);
    for (UpVal* uv = th->openupval; uv; uv = uv->threadnext)
    {
        // The mark records that a live thread owns this upvalue; closedeadupvals closes those left
        // without it.
        uv->openmark = 1;
        markobject(g, uv);
    }
}

// Slots above the top are garbage to the thread; nil keeps them from holding anything alive.
static void clearstack(lua_State* th)
{
    for (StkId o = th->top; o < th->stack + th->stacksize; o++)
        setnilvalue(o);
}

static void shrinkstack(lua_State* th, void*)
{
    // The limit is the highest top of any active frame, not just the current top, because a frame
    // may use slots up to its own top.
    StkId lim = th->top;
    for (CallInfo* ci = th->base_ci; ci <= th->ci; ci++)
        if (lim < ci->top)
            lim = ci->top;

    // A frame array this deep is in the middle of something; leave it be.
    if (th->size_ci > 20000)
        return;
    // Halving happens below a third in use, which leaves room to grow again: 64 frames with 20
    // used become 32, since 60 < 64, but with 22 used they stay.
    int ciused = int(th->ci - th->base_ci);
    if (th->size_ci > 16 && 3 * ciused < th->size_ci)
        luaD_reallocCI(th, th->size_ci / 2);
    int sused = int(lim - th->stack);
    if (th->stacksize > 90 && 3 * sused < th->stacksize)
        luaD_reallocstack(th, th->stacksize / 2, 0);
}

// A failed allocation while shrinking leaves the thread as it was; the cycle goes on.
static void shrinkstackprotected(lua_State* th)
{
    luaD_rawrunprotected(th, shrinkstack, nullptr);
}

static size_t traversethread(global_State* g, lua_State* th)
{
    traversestack(g, th);
    // isactive is tested by its lowest bit only.
    if ((th->isactive & 1) || th == g->mainthread)
    {
        // A running thread's stack keeps changing without barriers: look again in the atomic step.
        black2gray(obj2gco(th));
        pushgray(&g->regraylist, obj2gco(th));
        if (g->gcstate == GC_ATOMIC)
            clearstack(th);
    }
    else
    {
        clearstack(th);
    }
    // Shrinking is limited to the first marking pass, so a thread that is visited again in remark
    // or atomic isn't resized again.
    if (g->gcstate == GC_MARK)
        shrinkstackprotected(th);
    return sizeof(lua_State) + sizeof(lua_TValue) * size_t(th->stacksize) + sizeof(CallInfo) * size_t(th->size_ci);
}

static size_t propagatemark(global_State* g)
{
    GCObject* o = g->graylist;
    // Black comes before the traversal, because traversetable and traversethread may turn the
    // object gray again.
    gray2black(o);
    // The link is read before the traversal, which may push the same object onto another list and
    // overwrite it.
    g->graylist = *graynextof(o);
    switch (o->gch.tt)
    {
    case LUA_TTABLE:
        return traversetable(g, gco2h(o));
    case LUA_TFUNCTION:
        return traverseclosure(g, gco2cl(o));
    case LUA_TTHREAD:
        return traversethread(g, gco2th(o));
    case LUA_TPROTO:
        return traverseproto(g, gco2p(o));
    case LUA_TCLASS:
        return traverseclass(g, gco2class(o));
    case LUA_TOBJECT:
        return traverseobject(g, gco2obj(o));
    }
    return 0;
}

static size_t propagateall(global_State* g)
{
    size_t work = 0;
    while (g->graylist)
        work += propagatemark(g);
    return work;
}

// Roots.

static void markmt(global_State* g)
{
    for (LuaTable* mt : g->basicmt)
        markobject(g, mt);
}

static void markpinnedudatamt(global_State* g)
{
    if (FFlag::VornUdataMetatablePinned.value)
        for (LuaTable* mt : g->udatamt)
            markobject(g, mt);
}

static void markudataaccess(global_State* g)
{
    for (const lua_UdataAccess& access : g->udataaccess)
    {
        markvalue(g, &access.index);
        markvalue(g, &access.newindex);
        markvalue(g, &access.namecall);
    }
}

static void markroot(lua_State* L)
{
    global_State* g = L->global;
    // Links left from an earlier cycle are dropped here; the objects on them were whitened or
    // freed by the sweep.
    g->graylist = nullptr;
    g->regraylist = nullptr;
    g->weaklist = nullptr;
    markobject(g, g->mainthread);
    markobject(g, g->mainthread->globals);
    markvalue(g, &g->registry);
    markmt(g);
    markpinnedudatamt(g);
    g->gcstate = GC_MARK;
}

// The atomic step.

static size_t remarkupvals(global_State* g)
{
    size_t work = 0;
    for (UpVal* uv = g->openupvalhead.u.open.next; uv != &g->openupvalhead; uv = uv->u.open.next)
    {
        work += GC_UPVALWORK;
        // A gray open upvalue has been reached, and its slot may have been written since without a
        // barrier. A white one is skipped, as nothing has reached it yet.
        if (isgray(obj2gco(uv)))
            markvalue(g, uv->v);
    }
    return work;
}

static void tableresize(lua_State* L, void* ud)
{
    const auto* request = static_cast<const std::pair<LuaTable*, int>*>(ud);
    luaH_resizehash(L, request->first, request->second);
}

static void tableresizeprotected(lua_State* L, LuaTable* t, int nhsize)
{
    std::pair<LuaTable*, int> request(t, nhsize);
    // A failed allocation is absorbed here, so the collection carries on even if the table could
    // not be resized.
    luaD_rawrunprotected(L, tableresize, &request);
}

// Drops the entries whose key or value nothing else keeps alive; strings always stay.
static size_t cleartable(lua_State* L, LuaTable* h)
{
    for (int i = h->sizearray - 1; i >= 0; i--)
    {
        lua_TValue* o = &h->array[i];
        // Traversal skipped the weak values, so a string may still be white here; marking it keeps
        // the sweep from freeing it under the table.
        if (ttisstring(o))
            stringmark(gcvalue(o));
        else if (iscollectable(o) && iswhite(gcvalue(o)))
            setnilvalue(o);
    }

    int live = 0;
    for (int i = sizenode(h) - 1; i >= 0; i--)
    {
        LuaNode* n = gnode(h, i);
        lua_TValue* v = gval(n);
        TKey* k = gkey(n);
        if (ttisnil(v))
            continue;
        if (keyiscollectable(k))
        {
            if (k->tt == LUA_TSTRING)
            {
                stringmark(k->value.gc);
            }
            else if (iswhite(k->value.gc))
            {
                setnilvalue(v);
                setkeydead(k);
                continue;
            }
        }
        if (ttisstring(v))
        {
            stringmark(gcvalue(v));
        }
        else if (iscollectable(v) && iswhite(gcvalue(v)))
        {
            setnilvalue(v);
            setkeydead(k);
            continue;
        }
        live++;
    }

    // Only tables with 's' in their mode shrink. With 16 nodes the bound is 6, so 5 live entries
    // lead to a resize and 6 don't.
    if (modehas(tablemode(L->global, h), 's') && live < (3 * sizenode(h)) / 8)
        tableresizeprotected(L, h, live);
    return tablework(h);
}

static size_t clearweaktables(lua_State* L)
{
    global_State* g = L->global;
    size_t work = 0;
    for (GCObject* o = g->weaklist; o; o = gco2h(o)->graynext)
        work += cleartable(L, gco2h(o));
    g->weaklist = nullptr;
    return work;
}

// Open upvalues that no live thread reached belong to dead threads: they are closed now.
static size_t closedeadupvals(lua_State* L)
{
    global_State* g = L->global;
    size_t work = 0;
    for (UpVal* uv = g->openupvalhead.u.open.next; uv != &g->openupvalhead;)
    {
        work += GC_UPVALWORK;
        // Closing overwrites the links inside the upvalue, so the next one is fetched first.
        UpVal* next = uv->u.open.next;
        if (uv->openmark)
            uv->openmark = 0;
        else
            luaF_closeupval(L, uv, iswhite(obj2gco(uv)));
        uv = next;
    }
    return work;
}

static size_t atomic(lua_State* L)
{
    global_State* g = L->global;
    g->atomicstarttime = lua_clock();
    g->atomicstartbytes = g->totalbytes;

    // Open upvalues go first, since what they hold may lead to more tables and threads that the
    // passes below must see.
    size_t work = remarkupvals(g);
    work += propagateall(g);

    // Weak tables are traversed again because their strong halves may have changed since; each
    // puts itself back on the emptied weaklist for clearing.
    g->graylist = g->weaklist;
    g->weaklist = nullptr;
    markobject(g, L);
    markmt(g);
    markpinnedudatamt(g);
    if (DFFlag::VornGcMarkUdataAccess.value)
        markudataaccess(g);
    work += propagateall(g);

    // These are the objects set aside since remark began, running threads among them. Their
    // contents are final now, as no script code runs during this step.
    g->graylist = g->regraylist;
    g->regraylist = nullptr;
    work += propagateall(g);

    // Clearing has to wait until propagation is complete, or entries whose objects are reached
    // later would be lost.
    work += clearweaktables(L);
    work += closedeadupvals(L);

    // From here the old white means dead, and objects allocated during the sweep get the new white
    // and survive it.
    g->currentwhite = uint8_t(otherwhite(g));
    g->sweeppage = g->gcopages;
    g->gcstate = GC_SWEEP;
    return work;
}

// Sweeping.

static void freeobj(lua_State* L, GCObject* o, lua_Page* page)
{
    switch (o->gch.tt)
    {
    case LUA_TSTRING:
        luaS_free(L, gco2ts(o), page);
        break;
    case LUA_TTABLE:
        luaH_free(L, gco2h(o), page);
        break;
    case LUA_TTHREAD:
        luaE_freethread(L, gco2th(o), page);
        break;
    case LUA_TPROTO:
        luaF_freeproto(L, gco2p(o), page);
        break;
    case LUA_TFUNCTION:
        luaF_freeclosure(L, gco2cl(o), page);
        break;
    case LUA_TUPVAL:
        luaF_freeupval(L, gco2uv(o), page);
        break;
    case LUA_TUSERDATA:
        luaU_freeudata(L, gco2u(o), page);
        break;
    case LUA_TBUFFER:
        luaB_freebuffer(L, gco2buf(o), page);
        break;
    case LUA_TCLASS:
        luaR_freeclass(L, gco2class(o), page);
        break;
    case LUA_TOBJECT:
        luaR_freeobject(L, gco2obj(o), page);
        break;
    default:
        break;
    }
}

static size_t sweeppage(lua_State* L, lua_Page* page)
{
    global_State* g = L->global;
    char* start;
    char* end;
    int busyBlocks;
    int blockSize;
    luaM_getpagewalkinfo(page, &start, &end, &busyBlocks, &blockSize);

    size_t visited = 0;
    for (char* pos = start; pos < end; pos += blockSize)
    {
        visited++;
        GCObject* gco = reinterpret_cast<GCObject*>(pos);
        // A zero type tag marks a block that holds no object.
        if (gco->gch.tt == 0)
            continue;
        if (!isdead(g, gco))
        {
            // Survivors take the current white, ready for the next cycle.
            makewhite(g, gco);
            continue;
        }
        freeobj(L, gco, page);
        // Freeing the page's last object released the page itself.
        if (--busyBlocks == 0)
            break;
    }
    return GC_SWEEPBLOCKWORK * visited;
}

static void stringresize(lua_State* L, void* ud)
{
    luaS_resize(L, *static_cast<int*>(ud));
}

static void stringresizeprotected(lua_State* L, int newsize)
{
    luaD_rawrunprotected(L, stringresize, &newsize);
}

static bool stringtablesparse(const stringtable& tb, int size)
{
    return size > 64 && tb.used < unsigned(size) / 4;
}

static size_t sweepstep(lua_State* L, size_t limit)
{
    global_State* g = L->global;
    size_t work = 0;
    while (g->sweeppage && work < limit)
    {
        // The next page is fetched first because sweeping may release this one. Pages are swept
        // whole, so the work can pass the limit.
        lua_Page* next = luaM_getnextpage(g->sweeppage);
        work += sweeppage(L, g->sweeppage);
        g->sweeppage = next;
    }
    if (g->sweeppage == nullptr)
    {
        // The main thread isn't met in the page walk, so it has to be whitened by hand.
        makewhite(g, obj2gco(g->mainthread));
        if (stringtablesparse(g->strings, g->strings.slotcount))
            stringresizeprotected(L, g->strings.slotcount / 2);
        g->gcstate = GC_PAUSE;
    }
    return work;
}

static size_t propagatestep(global_State* g, size_t limit)
{
    size_t work = 0;
    // The limit is checked between objects: one large table is traversed in full even if it
    // exceeds the budget.
    while (g->graylist && work < limit)
        work += propagatemark(g);
    return work;
}

static size_t gcstep(lua_State* L, size_t limit)
{
    global_State* g = L->global;
    size_t work = 0;
    switch (g->gcstate)
    {
    case GC_PAUSE:
        markroot(L);
        break;
    case GC_MARK:
        work = propagatestep(g, limit);
        if (g->graylist == nullptr)
        {
            // Objects set aside during mark get a second incremental pass, which leaves less for
            // the atomic step, where no limit applies.
            g->graylist = g->regraylist;
            g->regraylist = nullptr;
            g->gcstate = GC_REMARK;
        }
        break;
    case GC_REMARK:
        work = propagatestep(g, limit);
        if (g->graylist == nullptr)
            g->gcstate = GC_ATOMIC;
        break;
    case GC_ATOMIC:
        work = atomic(L);
        break;
    case GC_SWEEP:
        work = sweepstep(L, limit);
        break;
    default:
        break;
    }
    return work;
}

// Pacing. Every product and sum saturates, so no setting can overflow the threshold.

static uint64_t mulsat(uint64_t a, uint64_t b)
{
    uint64_t r;
    return __builtin_mul_overflow(a, b, &r) ? UINT64_MAX : r;
}

static int64_t subsat(int64_t a, int64_t b)
{
    int64_t r;
    // Taking away a positive b can only overflow downwards, and a negative b only upwards.
    if (__builtin_sub_overflow(a, b, &r))
        return b > 0 ? INT64_MIN : INT64_MAX;
    return r;
}

// A threshold short of all ones, which means stopped.
static size_t runningthreshold(uint64_t bytes)
{
    return bytes >= SIZE_MAX ? SIZE_MAX - 1 : size_t(bytes);
}

static uint64_t atleastone(int setting)
{
    return setting < 1 ? 1 : uint64_t(setting);
}

static uint64_t heapgoal(const global_State* g)
{
    // The goal is a percentage of the live heap: 1,000,000 bytes at 200 give 2,000,000. Dividing
    // first keeps the product small.
    return mulsat(g->totalbytes / 100, atleastone(g->gcgoalpercent));
}

// Sets the trigger of the next cycle from the allocation seen while marking and the error of earlier cycles.
static void endcycle(global_State* g)
{
    uint64_t goal = heapgoal(g);
    double interval = g->atomicstarttime - g->cycleendtime;
    // Over less than a millisecond the allocation rate would be meaningless, or a division by
    // zero, so the goal itself becomes the trigger.
    if (interval < 0.001)
    {
        g->GCthreshold = runningthreshold(goal);
    }
    else
    {
        double rate = double(uint64_t(g->atomicstartbytes - g->cycleendbytes)) / interval;
        int64_t markbytes = Vorn::saturateToInt64((g->atomicstarttime - g->cyclestarttime) * rate);

        // The unsigned difference wraps when marking ended below the goal, and the narrowing
        // restores the sign: 1 MiB below gives -1024.
        int32_t errorkb = int32_t(uint32_t(uint64_t(g->atomicstartbytes - g->heapgoalbytes) >> 10));
        int32_t& slot = g->errorhistory[uint32_t(g->errorhistorypos) % GC_ERRORHISTORY];
        // The sum covers only the last GC_ERRORHISTORY cycles: the new error goes in and the one
        // it replaces comes out.
        g->errorsum = int32_t(uint32_t(g->errorsum) + uint32_t(errorkb) - uint32_t(slot));
        slot = errorkb;
        g->errorhistorypos++;

        // An overshoot of 100 KiB with an otherwise empty history gives (40.5 + 24.3) * 1024, so
        // the next cycle starts about 66,355 bytes earlier.
        int64_t adjust = Vorn::saturateToInt64((errorkb * 0.405 + g->errorsum * 0.24300000000000002) * 1024);
        int64_t goalbytes = goal > uint64_t(INT64_MAX) ? INT64_MAX : int64_t(goal);
        // Marking should end near the goal, so the bytes expected to be allocated meanwhile are
        // taken off: a goal of 200 MB with 10 MB expected and no error gives 190 MB. The result is
        // then held between the present size and the goal.
        int64_t trigger = subsat(subsat(goalbytes, adjust), markbytes);
        if (trigger < int64_t(g->totalbytes))
            g->GCthreshold = g->totalbytes;
        else
            g->GCthreshold = runningthreshold(uint64_t(trigger) < goal ? uint64_t(trigger) : goal);
    }
    g->heapgoalbytes = size_t(goal);
    g->cycleendtime = lua_clock();
    g->cycleendbytes = g->totalbytes;
}

size_t luaC_step(lua_State* L, bool assist)
{
    (void)assist;
    global_State* g = L->global;
    // A destructor that allocates would otherwise sweep the page it is freed from again.
    if (g->gcrunning)
        return 0;

    uint64_t stepmul = atleastone(g->gcstepmulpercent);
    // The budget is work, not bytes: a step size of 1024 at 200 percent allows 2048 units, and
    // 2048 units done count as 1024 bytes below.
    uint64_t budget = mulsat(atleastone(g->gcstepsizebytes), stepmul) / 100;
    size_t debt = g->totalbytes - g->GCthreshold;

    auto interrupt = g->cb.interrupt;
    if (interrupt)
        interrupt(L, 0);

    if (g->gcstate == GC_PAUSE)
        g->cyclestarttime = lua_clock();

    int lastgcstate = g->gcstate;
    g->gcrunning = 1;
    size_t work = gcstep(L, budget < 1 ? 1 : budget);
    g->gcrunning = 0;

    size_t stepbytes = size_t(mulsat(work, 100) / stepmul);
    if (g->gcstate != GC_PAUSE)
    {
        size_t threshold = runningthreshold(uint64_t(g->totalbytes) + stepbytes);
        // Subtracting the debt charges for allocation past the old threshold. With 1,000,500 bytes
        // in use, a threshold of 1,000,000 and 1024 bytes of progress, the new one is 1,001,024.
        g->GCthreshold = threshold >= debt ? threshold - debt : threshold;
    }
    else
    {
        endcycle(g);
    }

    if (interrupt)
        interrupt(L, lastgcstate);
    return stepbytes;
}

static void runtopause(lua_State* L)
{
    while (L->global->gcstate != GC_PAUSE)
        gcstep(L, SIZE_MAX);
}

void luaC_fullgc(lua_State* L)
{
    global_State* g = L->global;
    if (g->gcrunning)
        return;
    g->gcrunning = 1;

    if (keepinvariant(g))
    {
        // The whites have not flipped, so this sweep frees nothing and only whitens.
        g->sweeppage = g->gcopages;
        // The abandoned marking leaves stale lists, and the fresh cycle below must not follow
        // them.
        g->graylist = nullptr;
        g->regraylist = nullptr;
        g->weaklist = nullptr;
        g->gcstate = GC_SWEEP;
    }
    runtopause(L);

    // Marks left by an abandoned cycle would make upvalues of dead threads look owned, so they are
    // cleared before marking starts over.
    for (UpVal* uv = g->openupvalhead.u.open.next; uv != &g->openupvalhead; uv = uv->u.open.next)
        uv->openmark = 0;

    markroot(L);
    runtopause(L);

    int size = g->strings.slotcount;
    while (stringtablesparse(g->strings, size))
        size /= 2;
    if (size < g->strings.slotcount)
        stringresizeprotected(L, size);

    uint64_t stepmul = atleastone(g->gcstepmulpercent);
    // With goal and step multiplier both 200 the factor is 300, and the threshold becomes 300 /
    // 200, or 1.5 times the heap, short of the goal of twice its size. It is never set below the
    // present size.
    int64_t factor = int64_t(mulsat(atleastone(g->gcgoalpercent), stepmul) / 100) - 100;
    uint64_t scaled = factor > 0 ? mulsat(g->totalbytes, uint64_t(factor)) / stepmul : 0;
    g->GCthreshold = runningthreshold(scaled > g->totalbytes ? scaled : g->totalbytes);
    g->heapgoalbytes = size_t(heapgoal(g));
    g->gcrunning = 0;
}

int64_t luaC_allocationrate(lua_State* L)
{
    global_State* g = L->global;
    double interval;
    size_t bytes;
    if (g->gcstate == GC_SWEEP)
    {
        // A sweep lowers totalbytes, which would distort the rate, so the span up to the atomic
        // step is used instead. The result is in bytes per second, or -1 when the span is too
        // short to measure.
        interval = g->atomicstarttime - g->cycleendtime;
        bytes = g->atomicstartbytes - g->cycleendbytes;
    }
    else
    {
        interval = lua_clock() - g->cycleendtime;
        bytes = g->totalbytes - g->cycleendbytes;
    }
    if (interval < 0.001)
        return -1;
    return Vorn::saturateToInt64(double(bytes) / interval);
}

const char* luaC_statename(int state)
{
    static const char* const names[] = {"pause", "mark", "remark", "atomic", "sweep"};
    // The table is indexed by the state's value, so its order must follow the GC_ constants; other
    // values give null.
    return state >= 0 && state < int(sizeof(names) / sizeof(names[0])) ? names[state] : nullptr;
}

// Barriers.

void luaC_barrierf(lua_State* L, GCObject* o, GCObject* v)
{
    global_State* g = L->global;
    // While marking, the new value is marked at once. During a sweep the owner is whitened
    // instead, which spares later stores into it the barrier.
    if (keepinvariant(g))
        reallymarkobject(g, v);
    else
        makewhite(g, o);
}

void luaC_barriertable(lua_State* L, LuaTable* t, GCObject* v)
{
    global_State* g = L->global;
    // In remark the value is marked directly, because setting the table aside would have it
    // traversed again in the atomic step and lengthen the pause.
    if (g->gcstate == GC_REMARK)
    {
        reallymarkobject(g, v);
        return;
    }
    black2gray(obj2gco(t));
    pushgray(&g->regraylist, obj2gco(t));
}

void luaC_barrierback(lua_State* L, GCObject* o, GCObject** gclist)
{
    global_State* g = L->global;
    // The object is traversed again later, so many stores into it cost one barrier. gclist must be
    // the object's own gray link, the one graynextof returns for it.
    black2gray(o);
    *gclist = g->regraylist;
    g->regraylist = o;
}

void luaC_upvalclosed(lua_State* L, UpVal* uv)
{
    global_State* g = L->global;
    GCObject* o = obj2gco(uv);
    // A white upvalue needs nothing: if marking reaches it later, it is handled as closed.
    if (!isgray(o))
        return;
    if (keepinvariant(g))
    {
        // A closed upvalue is no longer looked at by remarkupvals, so it turns black and its value
        // is marked here.
        gray2black(o);
        markvalue(g, uv->v);
    }
    else
    {
        makewhite(g, o);
    }
}

// Reports every free: the page walk must know when the last object of a page went,
// since the page itself is released then.
static bool deletegco(void* context, lua_Page* page, GCObject* gco)
{
    freeobj(static_cast<lua_State*>(context), gco, page);
    return true;
}

void luaC_freeall(lua_State* L)
{
    // Colors aren't consulted: reachable or not, each object visited is freed.
    luaM_visitgco(L, L, deletegco);
}
