/*
 * Creates, resets and tears down threads and the state they share. lua_newstate gets one block for
 * the main thread and the global state, fills both with values that need no allocation, and only
 * then runs the allocating part, f_luaopen, in protected mode, so that close_state can undo a
 * failure. Later threads are collector objects: luaE_newthread gives them a stack and frame array
 * of their own but the creator's global table, and luaE_freethread releases them. lua_resetthread
 * returns a used thread to one empty base frame at the basic sizes.
 */
#include "lstate.h"

#include "ldo.h"
#include "lfunc.h"
#include "lgc.h"
#include "lmem.h"
#include "lstring.h"
#include "ltable.h"
#include "ltm.h"

// The main thread and the shared state are one block.
struct LG
{
    // First in the block, so the main thread's address is also the block's: close_state passes L
    // itself to the allocator with sizeof(LG).
    lua_State l;
    global_State g;
};

static_assert(offsetof(LG, g) == sizeof(lua_State), "the shared state follows the main thread");

// L does the allocating and L1 receives the arrays; they are the same thread when the main thread
// opens.
static void stack_init(lua_State* L1, lua_State* L)
{
    // The frame array and the stack are charged to the thread's own category.
    L1->base_ci = luaM_newarray(L, BASIC_CI_SIZE, CallInfo, L1->memcat);
    L1->ci = L1->base_ci;
    L1->size_ci = BASIC_CI_SIZE;
    L1->end_ci = L1->base_ci + L1->size_ci - 1;

    L1->stack = luaM_newarray(L, BASIC_STACK_SIZE + EXTRA_STACK, lua_TValue, L1->memcat);
    L1->stacksize = BASIC_STACK_SIZE + EXTRA_STACK;
    for (int i = 0; i < BASIC_STACK_SIZE + EXTRA_STACK; i++)
        setnilvalue(L1->stack + i);
    L1->top = L1->stack;
    // The EXTRA_STACK slots above this limit are allocated and set to nil but are not counted as
    // usable stack.
    L1->stack_last = L1->stack + BASIC_STACK_SIZE;

    CallInfo* ci = L1->ci;
    // The base frame has nil in its function slot, so its base is stack + 1; lua_resetthread
    // rebuilds the same layout.
    ci->func = L1->top;
    setnilvalue(L1->top++);
    L1->base = ci->base = L1->top;
    ci->top = L1->top + LUA_MINSTACK;
    ci->proto = nullptr;
    ci->savedpc = nullptr;
    ci->nresults = 0;
    ci->flags = 0;
}

static void freestack(lua_State* L, lua_State* L1)
{
    luaM_freearray(L, L1->base_ci, L1->size_ci, CallInfo, L1->memcat);
    luaM_freearray(L, L1->stack, L1->stacksize, lua_TValue, L1->memcat);
}

// Allocates nothing. The null base_ci is what close_state and luaE_freethread test to learn
// whether there are arrays to free.
static void preinit_state(lua_State* L, global_State* g)
{
    L->global = g;
    L->stack = nullptr;
    L->stacksize = 0;
    L->stack_last = nullptr;
    L->top = nullptr;
    L->base = nullptr;
    L->ci = nullptr;
    L->base_ci = nullptr;
    L->end_ci = nullptr;
    L->size_ci = 0;
    L->ccalldepth = 0;
    L->baseccalldepth = 0;
    L->cachedslot = 0;
    L->status = 0;
    L->activememcat = 0;
    L->isactive = 0;
    L->singlestep = 0;
    L->globals = nullptr;
    L->openupval = nullptr;
    L->graynext = nullptr;
    L->namecall = nullptr;
    L->threaddata = nullptr;
}

static void f_luaopen(lua_State* L, void*)
{
    global_State* g = L->global;
    stack_init(L, L);
    L->globals = luaH_new(L, 0, 2);
    sethvalue(&g->registry, luaH_new(L, 0, 2));
    luaS_resize(L, 32);
    luaT_init(L);
    // Made and fixed now, because there may be no memory left to create the message when it is
    // needed.
    luaS_fix(luaS_new(L, "not enough memory"));
    luaS_fix(luaS_new(L, "error in error handling"));
    // The first collection waits until use reaches four times what opening took: 10000 bytes give
    // a threshold of 40000.
    g->GCthreshold = 4 * g->totalbytes;
}

// Everything but the state block; also what a state that failed to open needs.
static void close_state(lua_State* L)
{
    global_State* g = L->global;
    luaF_close(L, L->stack);
    luaC_freeall(L);
    luaM_freearray(L, g->strings.slots, g->strings.slotcount, TString*, 0);
    if (L->base_ci)
        freestack(L, L);
    if (g->ecb.close)
        g->ecb.close(L);
    // Must come last: both L and g lie inside this block.
    g->allocf(g->allocud, L, sizeof(LG), 0);
}

// Zero for every field whose first value is zero or null; the rest is set below.
static void global_init(global_State* g, lua_State* L, lua_Alloc f, void* ud)
{
    memset(g, 0, sizeof(*g));

    g->allocf = f;
    g->allocud = ud;
    g->mainthread = L;
    g->currentwhite = uint8_t(1 << WHITE0BIT) | uint8_t(1 << FIXEDBIT);
    g->gcgoalpercent = 200;
    g->gcstepmulpercent = 200;
    g->gcstepsizebytes = 1024;
    // The empty list of open upvalues is a ring whose head points to itself, which the memset
    // cannot give.
    g->openupvalhead.u.open.prev = &g->openupvalhead;
    g->openupvalhead.u.open.next = &g->openupvalhead;

    setnilvalue(&g->pseudoslot);
    setnilvalue(&g->registry);
    for (lua_UdataAccess& access : g->udataaccess)
    {
        setnilvalue(&access.index);
        setnilvalue(&access.newindex);
        setnilvalue(&access.namecall);
    }

    // Any fixed values serve; they only need to differ from zero.
    g->pointerkey[0] = 0x9e3779b97f4a7c15ull;
    g->pointerkey[1] = 0xbf58476d1ce4e5b9ull;
    g->pointerkey[2] = 0x94d049bb133111ebull;
    g->pointerkey[3] = 0x2545f4914f6cdd1dull;

    // The block came straight from f, past the usual accounting, so its size is entered by hand,
    // in the total and in category 0.
    g->totalbytes = sizeof(LG);
    g->memcatbytes[0] = sizeof(LG);
    g->nextprotoid = 1;
}

lua_State* lua_newstate(lua_Alloc f, void* ud)
{
    void* block = f(ud, nullptr, 0, sizeof(LG));
    if (block == nullptr)
        return nullptr;

    LG* lg = static_cast<LG*>(block);
    lua_State* L = &lg->l;
    global_State* g = &lg->g;

    // No collector call made this thread, so its object header is filled in here.
    L->tt = LUA_TTHREAD;
    L->marked = uint8_t(1 << WHITE0BIT) | uint8_t(1 << FIXEDBIT);
    L->memcat = 0;
    preinit_state(L, g);
    global_init(g, L, f, ud);

    if (luaD_rawrunprotected(L, f_luaopen, nullptr) != 0)
    {
        close_state(L);
        return nullptr;
    }
    return L;
}

void lua_close(lua_State* L)
{
    // Any thread may be passed in, but closing frees the others, so the work has to run on the
    // main one.
    L = L->global->mainthread;
    close_state(L);
}

lua_State* luaE_newthread(lua_State* L)
{
    lua_State* L1 = gco2th(luaC_newobject(L, sizeof(lua_State), LUA_TTHREAD));
    // Must precede stack_init, which can raise a memory error: the thread is already a collector
    // object and needs a null base_ci to be freed correctly.
    preinit_state(L1, L->global);
    L1->activememcat = L->activememcat;
    stack_init(L1, L);
    L1->globals = L->globals;
    L1->singlestep = L->singlestep;
    return L1;
}

void luaE_freethread(lua_State* L, lua_State* L1, lua_Page* page)
{
    global_State* g = L->global;
    // Runs while L1 still has its stack; the null first argument tells this call from one with a
    // parent thread.
    if (g->cb.threadhook)
        g->cb.threadhook(nullptr, L1);
    if (L1->base_ci)
        freestack(L, L1);
    luaM_freegco(L, L1, sizeof(lua_State), L1->memcat, page);
}

void lua_resetthread(lua_State* L)
{
    // Open upvalues take their values out of the stack before its slots are cleared below.
    luaF_close(L, L->stack);
    CallInfo* ci = L->base_ci;
    ci->func = L->stack;
    ci->base = ci->func + 1;
    ci->top = ci->base + LUA_MINSTACK;
    ci->proto = nullptr;
    setnilvalue(ci->func);
    L->ci = ci;
    // L->ci is already the base frame, so shrinking the array drops no frame in use.
    if (L->size_ci != BASIC_CI_SIZE)
        luaD_reallocCI(L, BASIC_CI_SIZE);

    L->status = LUA_OK;
    L->base = L->ci->base;
    L->top = L->ci->base;
    L->ccalldepth = 0;
    L->baseccalldepth = 0;
    // stacksize includes EXTRA_STACK, while the size passed to luaD_reallocstack leaves it out.
    if (L->stacksize != BASIC_STACK_SIZE + EXTRA_STACK)
        luaD_reallocstack(L, BASIC_STACK_SIZE, 0);

    for (int i = 0; i < L->stacksize; i++)
        setnilvalue(L->stack + i);
}

// A new thread passes too. The sizes of the stack and frame array are not looked at.
int lua_isthreadreset(lua_State* L)
{
    return L->ci == L->base_ci && L->base == L->top && L->status == LUA_OK;
}
