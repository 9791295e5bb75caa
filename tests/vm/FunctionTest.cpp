/*
 * Exercises the VM's object layer straight from C++, without running a script: prototypes,
 * closures, upvalues, userdata, buffers and class records are created, inspected and freed one at
 * a time. Each test works in a state of its own made by a CountingAllocator, and the per-category
 * byte counters show whether a free gives back what a creation took. Single objects are freed
 * through freeWithPage, which looks up the page their free function needs. Callbacks report into
 * file-level variables that outlive the state, so a test resets them before relying on them.
 */
#include "CountingAllocator.h"
#include "TestValues.h"

#include "lbuffer.h"
#include "lclass.h"
#include "ldo.h"
#include "lfunc.h"
#include "lgc.h"
#include "lmem.h"
#include "lstring.h"
#include "ltable.h"
#include "ludata.h"

#include "Vorn/Common.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

// Makes the flag readable here as FInt::VornInlineHitsThreshold.
VORN_FASTINT(VornInlineHitsThreshold)

namespace
{

// Frees one object the way the collector does: through its free function, with its page.
void freeWithPage(lua_State* L, void* object, const std::function<void(lua_Page*)>& freeIt)
{
    // The visitor is a plain function pointer and cannot capture, so the target, the free function
    // and the outcome travel through this struct.
    struct Context
    {
        GCObject* target;
        const std::function<void(lua_Page*)>* freeIt;
        bool found;
    } context = {obj2gco(object), &freeIt, false};

    // Walks the collector's pages until the target turns up, since an object does not say which
    // page it lives on. The callback returns true just for the object it has freed.
    luaM_visitgco(L, &context, [](void* ctx, lua_Page* page, GCObject* gco) {
        Context* c = static_cast<Context*>(ctx);
        if (gco != c->target)
            return false;
        (*c->freeIt)(page);
        c->found = true;
        return true;
    });
    // Fails if the object was on no page, in which case freeIt never ran.
    ASSERT_TRUE(context.found);
}

// Runs f under protection; returns its status and, on error, the message it raised.
int runProtected(lua_State* L, const std::function<void()>& f, std::string* message)
{
    // luaD_rawrunprotected takes a function pointer and a void*, so the std::function is passed by
    // address and called from inside; the const_cast is there only to fit the void* parameter.
    auto call = [](lua_State*, void* ud) { (*static_cast<const std::function<void()>*>(ud))(); };
    int status = luaD_rawrunprotected(L, call, const_cast<std::function<void()>*>(&f));
    // The error value sits on top of the stack. Its text is copied out, so the caller can still
    // read it after the state is closed; a value that is not a string leaves message untouched.
    if (status != LUA_OK && ttisstring(L->top - 1))
        *message = getstr(tsvalue(L->top - 1));
    return status;
}

Closure* luaClosureOver(lua_State* L, Proto* p, UpVal* uv)
{
    // The closure refers to uv instead of copying its value, so two closures built over the same
    // uv share one variable.
    Closure* c = luaF_newLclosure(L, 1, L->globals, p);
    setupvalue(&c->l.uprefs[0], uv);
    return c;
}

std::vector<UpVal*> threadOpenList(lua_State* L)
{
    std::vector<UpVal*> list;
    // Follows one thread's own links, from the head of its list.
    for (UpVal* uv = L->openupval; uv; uv = uv->threadnext)
        list.push_back(uv);
    return list;
}

std::vector<UpVal*> stateOpenList(lua_State* L)
{
    std::vector<UpVal*> list;
    // The state-wide list is a ring around a head that is not itself an upvalue; when the list is
    // empty, the head's next is the head.
    UpVal* head = &L->global->openupvalhead;
    for (UpVal* uv = head->u.open.next; uv != head; uv = uv->u.open.next)
    {
        // Each step also checks the back link, so a bad unlink shows up even where the forward
        // order still looks right.
        EXPECT_EQ(uv->u.open.next->u.open.prev, uv);
        list.push_back(uv);
    }
    return list;
}

} // namespace

TEST(Function, ClosuresShareAnOpenUpvalueUntilItClosesWithTheSlotsValue)
{
    CountingAllocator allocator;
    lua_State* L = allocator.newState();
    Proto* p = luaF_newproto(L);

    StkId slot = L->base + 2;
    *slot = number(1);
    UpVal* uv = luaF_findupval(L, slot);
    // Asking again for the same slot must return the existing upvalue; a second one would split
    // the variable between closures.
    EXPECT_EQ(luaF_findupval(L, slot), uv);
    Closure* reader = luaClosureOver(L, p, uv);
    Closure* writer = luaClosureOver(L, p, uv);

    // A write through one closure is what the other and the slot see while open.
    *upvalue(&writer->l.uprefs[0])->v = number(2);
    EXPECT_EQ(upvalue(&reader->l.uprefs[0])->v->value.n, 2);
    EXPECT_EQ(slot->value.n, 2);
    EXPECT_TRUE(upisopen(uv));

    // Closing copies the slot's value, 2, into the upvalue and points v at that copy.
    luaF_close(L, slot);
    EXPECT_FALSE(upisopen(uv));
    EXPECT_EQ(L->openupval, nullptr);
    EXPECT_TRUE(stateOpenList(L).empty());

    *slot = number(3);
    // The slot now holds 3 but the closures still read 2. The write of 4 that follows reaches the
    // other closure and leaves the slot at 3, so the two are fully apart.
    EXPECT_EQ(upvalue(&reader->l.uprefs[0])->v->value.n, 2);
    *upvalue(&writer->l.uprefs[0])->v = number(4);
    EXPECT_EQ(upvalue(&reader->l.uprefs[0])->v->value.n, 4);
    EXPECT_EQ(slot->value.n, 3);

    lua_close(L);
}

TEST(Function, OpenUpvaluesStayOrderedHighestSlotFirstAndCloseFromALevelUp)
{
    CountingAllocator allocator;
    lua_State* L = allocator.newState();
    StkId base = L->base;
    for (int i = 0; i < 6; i++)
        base[i] = number(i);

    UpVal* at3 = luaF_findupval(L, base + 3);
    UpVal* at1 = luaF_findupval(L, base + 1);
    UpVal* at5 = luaF_findupval(L, base + 5);
    UpVal* at4 = luaF_findupval(L, base + 4);
    // The slots were captured in the order 3, 1, 5, 4, yet the list is sorted by address. A close
    // from some level therefore takes a run at its front.
    EXPECT_EQ(threadOpenList(L), (std::vector<UpVal*>{at5, at4, at3, at1}));
    // The state-wide list takes each new one at its front.
    EXPECT_EQ(stateOpenList(L), (std::vector<UpVal*>{at4, at5, at1, at3}));

    // Takes the level itself and what lies above it: slots 4 and 5 close with their values, 3 and
    // 1 stay open.
    luaF_close(L, base + 4);
    EXPECT_EQ(threadOpenList(L), (std::vector<UpVal*>{at3, at1}));
    EXPECT_EQ(stateOpenList(L), (std::vector<UpVal*>{at1, at3}));
    EXPECT_EQ(at4->v->value.n, 4);
    EXPECT_EQ(at5->v->value.n, 5);
    EXPECT_TRUE(upisopen(at3));

    // Closing the thread's whole stack takes the rest; then the state closes with them closed.
    lua_resetthread(L);
    EXPECT_EQ(L->openupval, nullptr);
    EXPECT_TRUE(stateOpenList(L).empty());
    EXPECT_EQ(at3->v->value.n, 3);
    EXPECT_EQ(at1->v->value.n, 1);
    lua_close(L);
}

TEST(Function, TheCollectorsCloseUnlinksEveryUpvalueButClosesOnlyLiveOnes)
{
    CountingAllocator allocator;
    lua_State* L = allocator.newState();
    StkId base = L->base;
    base[0] = number(10);
    base[1] = number(11);

    UpVal* live = luaF_findupval(L, base + 0);
    UpVal* dead = luaF_findupval(L, base + 1);
    // Emptying the thread's list by hand leaves both upvalues on the state-wide list alone, which
    // is where luaF_closeupval has to unlink them from.
    L->openupval = nullptr; // no live thread reaches them any more

    // With false the upvalue is treated as live: it leaves the list and keeps the slot's value,
    // 10, as its own.
    luaF_closeupval(L, live, false);
    EXPECT_FALSE(upisopen(live));
    EXPECT_EQ(live->v->value.n, 10);
    EXPECT_EQ(stateOpenList(L), (std::vector<UpVal*>{dead}));

    // Left for the sweep: off the list, still pointing at its slot.
    luaF_closeupval(L, dead, true);
    EXPECT_TRUE(upisopen(dead));
    EXPECT_EQ(dead->v, base + 1);
    EXPECT_TRUE(stateOpenList(L).empty());
    // Nothing links to this upvalue any more, so the test frees it explicitly.
    freeWithPage(L, dead, [&](lua_Page* page) { luaF_freeupval(L, dead, page); });
    lua_close(L);
}

TEST(Function, ObjectSizesAndCategories)
{
    CountingAllocator allocator;
    lua_State* L = allocator.newState();
    global_State* g = L->global;
    Proto* p = luaF_newproto(L);
    // Set after p is created, so p's bytes stay out of category 7 and the differences below belong
    // to the object under test.
    L->activememcat = 7;

    struct Case
    {
        const char* what;
        std::function<void*()> create;
        size_t bytes;
    };
    // A Lua closure takes 32 bytes plus 16 per upvalue, a C closure 48 plus 16, so 3 and 2
    // upvalues both come to 80. Userdata has 16 bytes of header and a payload rounded up to 16: 17
    // becomes 32, giving 48, and 40 becomes 48, giving 64. Buffers are not rounded that way: 9
    // bytes take 17, but an empty one still takes 16.
    const Case cases[] = {
        {"prototype", [&] { return static_cast<void*>(luaF_newproto(L)); }, 216},
        {"Lua closure, 0 upvalues", [&] { return static_cast<void*>(luaF_newLclosure(L, 0, L->globals, p)); }, 32},
        {"Lua closure, 3 upvalues", [&] { return static_cast<void*>(luaF_newLclosure(L, 3, L->globals, p)); }, 80},
        {"C closure, 0 upvalues", [&] { return static_cast<void*>(luaF_newCclosure(L, 0, L->globals)); }, 48},
        {"C closure, 2 upvalues", [&] { return static_cast<void*>(luaF_newCclosure(L, 2, L->globals)); }, 80},
        {"upvalue", [&] { return static_cast<void*>(luaF_findupval(L, L->base + 1)); }, 40},
        {"userdata of 0 bytes", [&] { return static_cast<void*>(luaU_newudata(L, 0, 0)); }, 16},
        {"userdata of 16 bytes", [&] { return static_cast<void*>(luaU_newudata(L, 16, 0)); }, 32},
        {"userdata of 17 bytes", [&] { return static_cast<void*>(luaU_newudata(L, 17, 0)); }, 48},
        {"userdata of 40 bytes", [&] { return static_cast<void*>(luaU_newudata(L, 40, 0)); }, 64},
        {"buffer of 0 bytes", [&] { return static_cast<void*>(luaB_newbuffer(L, 0)); }, 16},
        {"buffer of 9 bytes", [&] { return static_cast<void*>(luaB_newbuffer(L, 9)); }, 17},
    };
    for (const Case& c : cases)
    {
        size_t before = g->memcatbytes[7];
        // The object is created between the two counter readings, so the difference is its size
        // alone.
        GCObject* o = obj2gco(c.create());
        EXPECT_EQ(g->memcatbytes[7] - before, c.bytes) << c.what;
        EXPECT_EQ(o->gch.memcat, 7) << c.what;
        // A new object carries the collector's current white, meaning it has not been marked yet.
        EXPECT_EQ(o->gch.marked, luaC_white(g)) << c.what;
    }
    // The counters of the single categories have to add up to the state's total.
    expectCategoriesSumToTotal(L);
    lua_close(L);
}

TEST(Function, NewObjectsStartAsTheirKindSays)
{
    CountingAllocator allocator;
    lua_State* L = allocator.newState();

    Proto* p = luaF_newproto(L);
    EXPECT_EQ(p->tt, LUA_TPROTO);
    const char* fields = reinterpret_cast<const char*>(p) + sizeof(GCheader);
    // Everything past the collector header must be zero. The strings are built with explicit
    // lengths, because the bytes compared are themselves NULs.
    EXPECT_EQ(std::string(fields, sizeof(Proto) - sizeof(GCheader)), std::string(sizeof(Proto) - sizeof(GCheader), '\0'));

    // Set before the closure is made, since luaF_newLclosure copies it into stacksize.
    p->maxstacksize = 9;
    Closure* l = luaF_newLclosure(L, 2, L->globals, p);
    EXPECT_EQ(l->tt, LUA_TFUNCTION);
    EXPECT_EQ(l->isC, 0);
    EXPECT_EQ(l->nupvalues, 2);
    EXPECT_EQ(l->stacksize, 9);
    EXPECT_EQ(l->preload, 0);
    EXPECT_EQ(l->env, L->globals);
    EXPECT_EQ(l->l.p, p);
    EXPECT_TRUE(ttisnil(&l->l.uprefs[0]) && ttisnil(&l->l.uprefs[1]));

    Closure* c = luaF_newCclosure(L, 1, L->globals);
    EXPECT_EQ(c->isC, 1);
    // A C closure has no prototype to take a stack size from, so it gets a fixed 20.
    EXPECT_EQ(c->stacksize, 20);
    EXPECT_EQ(c->c.f, nullptr);
    EXPECT_EQ(c->c.cont, nullptr);
    EXPECT_EQ(c->c.debugname, nullptr);

    Udata* u = luaU_newudata(L, 24, 42);
    EXPECT_EQ(u->tt, LUA_TUSERDATA);
    EXPECT_EQ(u->tag, 42);
    EXPECT_EQ(u->len, 24);
    EXPECT_EQ(u->metatable, nullptr);

    VornBuffer* b = luaB_newbuffer(L, 33);
    EXPECT_EQ(b->tt, LUA_TBUFFER);
    EXPECT_EQ(b->len, 33u);
    // A buffer's contents start as zeros, not as whatever the memory held before.
    EXPECT_EQ(std::string(b->data, 33), std::string(33, '\0'));
    lua_close(L);
}

TEST(Function, OversizedUserdataAndBuffersAreRefused)
{
    struct Case
    {
        const char* what;
        std::function<void(lua_State*)> create;
    };
    // The buffer case asks for one byte more than 1 GiB.
    const Case cases[] = {
        {"userdata", [](lua_State* L) { luaU_newudata(L, size_t(0x7FFFFFE8), 0); }},
        {"buffer", [](lua_State* L) { luaB_newbuffer(L, (size_t(1) << 30) + 1); }},
    };
    for (const Case& c : cases)
    {
        // Each case gets a fresh state, so the message string is not interned yet and its
        // allocation shows in totalbytes.
        CountingAllocator allocator;
        lua_State* L = allocator.newState();
        size_t before = L->global->totalbytes;
        std::string message;
        EXPECT_EQ(runProtected(
                      L, [&] { c.create(L); }, &message),
            LUA_ERRRUN)
            << c.what;
        EXPECT_EQ(message, "memory allocation error: block too big") << c.what;
        // Only the message string was allocated.
        EXPECT_EQ(L->global->totalbytes - before, sizestring(message.size())) << c.what;
        lua_close(L);
    }
}

namespace
{

// What the destructors reported, in the order they ran. It lives outside the state, so it can be
// read after lua_close.
std::vector<std::string> destroyed;

void tagDestructor(lua_State*, void* payload)
{
    // Copies the name out of the payload, which is still readable while the destructor runs.
    destroyed.push_back("tag:" + std::string(static_cast<char*>(payload)));
}

void inlineDestructor(void* payload)
{
    destroyed.push_back("inline:" + std::string(static_cast<char*>(payload)));
}

// len must leave room for the name and its terminator: "tiny" with 5 bytes just fits. The zero
// fill matters for UTAG_IDTOR, where the payload's last bytes are read as a destructor pointer and
// zeros mean there is none.
Udata* namedUserdata(lua_State* L, int tag, const char* name, size_t len)
{
    Udata* u = luaU_newudata(L, len, tag);
    memset(u->data, 0, len);
    strcpy(u->data, name);
    return u;
}

void setInlineDestructor(Udata* u, void (*dtor)(void*))
{
    // The pointer occupies the end of the payload: with 8-byte pointers and len 24 that is bytes
    // 16 to 23, clear of the name at the front. len must be at least the pointer's size. memcpy
    // avoids relying on alignment.
    memcpy(u->data + u->len - sizeof(dtor), &dtor, sizeof(dtor));
}

} // namespace

TEST(Function, UserdataDestructorsRunByTagWhenFreed)
{
    CountingAllocator allocator;
    lua_State* L = allocator.newState();
    destroyed.clear();
    // Only tag 5 gets a destructor, so the case with tag 6 shows that an empty entry is skipped.
    L->global->udatadtor[5] = tagDestructor;

    struct Case
    {
        int tag;
        const char* name;
        size_t len;
        void (*inlineDtor)(void*);
        const char* expected; // null: no destructor runs
    };
    const Case cases[] = {
        {5, "five", 8, nullptr, "tag:five"},
        {6, "six", 8, nullptr, nullptr}, // a host tag without a destructor
        {UTAG_IDTOR, "own", 24, inlineDestructor, "inline:own"},
        {UTAG_IDTOR, "none", 24, nullptr, nullptr},
        {UTAG_IDTOR, "tiny", 5, nullptr, nullptr}, // too short to hold a destructor
        {LUA_UTAG_PROXY, "proxy", 16, nullptr, nullptr},
    };
    for (const Case& c : cases)
    {
        Udata* u = namedUserdata(L, c.tag, c.name, c.len);
        if (c.inlineDtor)
            setInlineDestructor(u, c.inlineDtor);
        destroyed.clear();
        freeWithPage(L, u, [&](lua_Page* page) { luaU_freeudata(L, u, page); });
        // A case expects either exactly one report or none, so a destructor that ran twice would
        // fail as well.
        EXPECT_EQ(destroyed, c.expected ? std::vector<std::string>{c.expected} : std::vector<std::string>{}) << c.name;
    }

    // Whatever is left runs its destructor when the state closes.
    namedUserdata(L, 5, "at close", 16);
    destroyed.clear();
    lua_close(L);
    EXPECT_EQ(destroyed, std::vector<std::string>{"tag:at close"});
}

namespace
{

int destroyCalls;

// Counts the call and clears the pointer without following it, so any non-null address can stand
// in for native data.
void recordDestroy(lua_State*, Proto* p)
{
    destroyCalls++;
    p->execdata = nullptr;
}

template<typename T>
T* filledArray(lua_State* L, Proto* p, int n)
{
    // Charged to the prototype's own category, because the counters balance only if memory is
    // returned to the category it came from.
    T* a = luaM_newarray(L, n, T, p->memcat);
    // Zeros make the pointers null and the values nil, so code that walks the arrays meets no
    // stray pointers.
    memset(static_cast<void*>(a), 0, sizeof(T) * size_t(n));
    return a;
}

// A prototype with every array the loader and the debugger can give it.
Proto* fullPrototype(lua_State* L)
{
    // Each size field must match the length allocated next to it, since luaF_freeproto has only
    // these fields to tell it how much to give back.
    Proto* p = luaF_newproto(L);
    p->sizecode = 5;
    p->code = filledArray<uint32_t>(L, p, 5);
    // Points into code and owns nothing, so it must not be freed separately.
    p->codeentry = p->code;
    p->sizep = 2;
    p->p = filledArray<Proto*>(L, p, 2);
    p->sizek = 3;
    p->k = filledArray<lua_TValue>(L, p, 3);
    p->sizelineinfo = 24;
    p->lineinfo = filledArray<uint8_t>(L, p, 24);
    // Shares the lineinfo block: of its 24 bytes the first 8 hold line data and the other 16 have
    // room for four ints. Freeing lineinfo frees both.
    p->abslineinfo = reinterpret_cast<int*>(p->lineinfo + 8);
    p->sizelocvars = 2;
    p->locvars = filledArray<LocVar>(L, p, 2);
    p->sizeupvalues = 1;
    p->upvalues = filledArray<TString*>(L, p, 1);
    // Has no size field of its own; its length is sizecode.
    p->debuginsn = filledArray<uint8_t>(L, p, p->sizecode);
    p->sizetypeinfo = 7;
    p->typeinfo = filledArray<uint8_t>(L, p, 7);
    p->sizecallsites = 4;
    p->callsites = filledArray<CallSiteRecord>(L, p, 4);
    return p;
}

} // namespace

TEST(Function, FreeingAPrototypeReturnsEveryArrayToItsCategoryAndDestroysNativeData)
{
    CountingAllocator allocator;
    lua_State* L = allocator.newState();
    global_State* g = L->global;
    g->ecb.destroy = recordDestroy;
    destroyCalls = 0;

    // The prototype takes category 9 at creation and its arrays follow through p->memcat. Setting
    // the category back to 0 afterwards keeps later allocations out of the count.
    L->activememcat = 9;
    Proto* p = fullPrototype(L);
    L->activememcat = 0;
    EXPECT_GT(g->memcatbytes[9], sizeof(Proto));
    int anchor;
    // Just a non-null marker; the callback never reads through it.
    p->execdata = &anchor;
    freeWithPage(L, p, [&](lua_Page* page) { luaF_freeproto(L, p, page); });
    // Exactly zero means that each array was returned with the size it was allocated with; a
    // forgotten or mis-sized one would leave a remainder.
    EXPECT_EQ(g->memcatbytes[9], 0u);
    EXPECT_EQ(destroyCalls, 1);

    // The bare prototype and one with arrays both go when the state closes; no native data, no destroy.
    luaF_newproto(L);
    fullPrototype(L);
    lua_close(L);
    // Neither of the last two prototypes has execdata, so the count stays at 1.
    EXPECT_EQ(destroyCalls, 1);
}

TEST(Function, ClosuresAndClassRecordsAreFreedWithTheirSizes)
{
    CountingAllocator allocator;
    lua_State* L = allocator.newState();
    global_State* g = L->global;
    L->activememcat = 4;

    Proto* p = luaF_newproto(L);
    Closure* l = luaF_newLclosure(L, 4, L->globals, p);
    Closure* c = luaF_newCclosure(L, 3, L->globals);
    freeWithPage(L, l, [&](lua_Page* page) { luaF_freeclosure(L, l, page); });
    freeWithPage(L, c, [&](lua_Page* page) { luaF_freeclosure(L, c, page); });
    // Both closures are gone and the prototype remains: freeing a closure does not free the
    // prototype it runs.
    EXPECT_EQ(g->memcatbytes[4], sizeof(Proto));

    // A class with one instance field and two static members, and an instance of it.
    VornClass* cls = &luaC_newobject(L, sizeof(VornClass), LUA_TCLASS)->cls;
    // The record is filled in by hand. Of three members one is an instance field, so values needs
    // 3 - 1 = 2 slots for the static ones, while names needs all 3.
    cls->instancecount = 1;
    cls->membercount = 3;
    cls->values = luaM_newarray(L, 2, lua_TValue, 4);
    cls->names = luaM_newarray(L, 3, TString*, 4);
    VornObject* obj = &luaC_newobject(L, sizeobject(1), LUA_TOBJECT)->obj;
    obj->cls = cls;
    obj->count = 1;
    // On top of the prototype: 72 for the class, 32 for its two values, 24 for its three names and
    // 48 for the instance, 176 bytes together.
    EXPECT_EQ(g->memcatbytes[4], sizeof(Proto) + 72 + 2 * 16 + 3 * 8 + 48);

    // The instance goes first, while the class it points to still exists.
    freeWithPage(L, obj, [&](lua_Page* page) { luaR_freeobject(L, obj, page); });
    freeWithPage(L, cls, [&](lua_Page* page) { luaR_freeclass(L, cls, page); });
    EXPECT_EQ(g->memcatbytes[4], sizeof(Proto));
    lua_close(L);
}

TEST(Function, LocalVariablesAreFoundByOrderAndByRegisterAtAnInstruction)
{
    CountingAllocator allocator;
    lua_State* L = allocator.newState();
    Proto* p = luaF_newproto(L);
    TString* a = luaS_new(L, "a");
    TString* b = luaS_new(L, "b");
    TString* c = luaS_new(L, "c");
    TString* d = luaS_new(L, "d");
    p->sizelocvars = 4;
    p->locvars = luaM_newarray(L, 4, LocVar, p->memcat);
    // Each entry gives the name, the first instruction, the instruction just past the last, and
    // the register. The end is exclusive: b lives at 2 to 5, and from 6 on its register belongs to
    // c.
    p->locvars[0] = {a, 0, 10, 0};
    p->locvars[1] = {b, 2, 6, 1};
    p->locvars[2] = {c, 6, 10, 1}; // reuses b's register once b is dead
    p->locvars[3] = {d, 4, 5, 2};

    // n is a position among the live variables in the first table and a register in the second.
    struct Case
    {
        int n;
        int pc;
        TString* expected;
    };
    // Positions start at 1 and count only variables live at pc. At 4 these are a, b and d, so the
    // third is d; at 6 b has ended and the second is c. Position 0 finds nothing.
    const Case byOrder[] = {
        {1, 0, a},
        {2, 0, nullptr},
        {2, 2, b},
        {3, 4, d},
        {3, 5, nullptr},
        {2, 6, c},
        {1, 10, nullptr},
        {0, 3, nullptr},
    };
    for (const Case& c : byOrder)
    {
        const LocVar* var = luaF_getlocal(p, c.n, c.pc);
        EXPECT_EQ(var ? var->varname : nullptr, c.expected) << "n " << c.n << " pc " << c.pc;
    }

    // A register has a name only while some variable is live in it: register 1 is empty at 1, b at
    // 5 and c at 6.
    const Case byRegister[] = {
        {0, 9, a},
        {1, 1, nullptr},
        {1, 5, b},
        {1, 6, c},
        {2, 4, d},
        {2, 5, nullptr},
        {3, 4, nullptr},
    };
    for (const Case& c : byRegister)
    {
        const LocVar* var = luaF_findlocal(p, c.n, c.pc);
        EXPECT_EQ(var ? var->varname : nullptr, c.expected) << "reg " << c.n << " pc " << c.pc;
    }
    lua_close(L);
}

namespace
{

struct InlineHit
{
    Closure* caller;
    Closure* callee;
    unsigned pc;
};

// Filled by recordInlineHit and cleared in SetUp, so that one test's reports do not leak into the
// next.
std::vector<InlineHit> inlineHits;

void recordInlineHit(lua_State*, Closure* caller, Closure* callee, unsigned pc)
{
    inlineHits.push_back({caller, callee, pc});
}

// Each call makes a new prototype. Its protoid is what a call site remembers as the callee, so
// different ids look like different functions.
Closure* luaFunctionWithId(lua_State* L, int protoid)
{
    Proto* p = luaF_newproto(L);
    p->protoid = protoid;
    return luaF_newLclosure(L, 0, L->globals, p);
}

} // namespace

// Gives each test a caller with two call sites that have counted nothing yet. The sites'
// instructions, 17 and 40, differ from their indices 0 and 1, so a report that mixed the two up
// would show.
class CallSiteHits : public ::testing::Test
{
protected:
    void SetUp() override
    {
        L = allocator.newState();
        L->global->ecb.inlinehit = recordInlineHit;
        inlineHits.clear();

        caller = luaFunctionWithId(L, 1);
        Proto* p = caller->l.p;
        p->sizecallsites = 2;
        p->callsites = luaM_newarray(L, 2, CallSiteRecord, p->memcat);
        p->callsites[0] = {0, 17, 0, 0};
        p->callsites[1] = {0, 40, 0, 0};
    }

    void TearDown() override
    {
        lua_close(L);
    }

    // A member, so it outlives the lua_close in TearDown, which still needs it to release memory.
    CountingAllocator allocator;
    lua_State* L = nullptr;
    Closure* caller = nullptr;
};

TEST_F(CallSiteHits, AMonomorphicSiteCountsToTheThresholdThenReportsItsInstruction)
{
    int threshold = FInt::VornInlineHitsThreshold.value;
    // Pins the default, so that a changed flag fails here with a clear cause.
    EXPECT_EQ(threshold, 32);
    Closure* callee = luaFunctionWithId(L, 7);

    // Hits 1 to 31 return true, meaning the site wants to keep counting, and report nothing.
    for (int hit = 1; hit < threshold; hit++)
        ASSERT_TRUE(luaF_recordhit(L, caller, callee, 1)) << "hit " << hit;
    EXPECT_TRUE(inlineHits.empty());

    // Hit 32 reaches the threshold: it returns false and calls the callback once.
    EXPECT_FALSE(luaF_recordhit(L, caller, callee, 1));
    ASSERT_EQ(inlineHits.size(), 1u);
    EXPECT_EQ(inlineHits[0].caller, caller);
    EXPECT_EQ(inlineHits[0].callee, callee);
    // The callback receives the instruction stored in the record, 40, not the site index 1 passed
    // to luaF_recordhit.
    EXPECT_EQ(inlineHits[0].pc, 40u);
    EXPECT_EQ(caller->l.p->callsites[1].calleeid, 7);
    EXPECT_EQ(caller->l.p->callsites[1].hits, threshold);
    // The other site was never touched.
    EXPECT_EQ(caller->l.p->callsites[0].hits, 0);
}

TEST_F(CallSiteHits, ASiteStopsCountingAtASecondCallee)
{
    Closure* first = luaFunctionWithId(L, 7);
    Closure* second = luaFunctionWithId(L, 8);
    EXPECT_TRUE(luaF_recordhit(L, caller, first, 0));
    // The site already belongs to id 7, so a callee with id 8 is turned away and changes neither
    // the id nor the count.
    EXPECT_FALSE(luaF_recordhit(L, caller, second, 0));
    EXPECT_EQ(caller->l.p->callsites[0].calleeid, 7);
    EXPECT_EQ(caller->l.p->callsites[0].hits, 1);
    // The refusal does not spoil the site: the first callee is still accepted afterwards.
    EXPECT_TRUE(luaF_recordhit(L, caller, first, 0));
    EXPECT_TRUE(inlineHits.empty());
}

TEST_F(CallSiteHits, NothingIsCountedForACFunctionOrWithoutTheCallback)
{
    Closure* cfunction = luaF_newCclosure(L, 0, L->globals);
    // A C function has no prototype and so no id that a site could remember.
    EXPECT_FALSE(luaF_recordhit(L, caller, cfunction, 0));

    L->global->ecb.inlinehit = nullptr;
    // This callee would count if the callback were set; without it the call returns false and the
    // record keeps its zeros.
    EXPECT_FALSE(luaF_recordhit(L, caller, luaFunctionWithId(L, 7), 0));
    EXPECT_EQ(caller->l.p->callsites[0].calleeid, 0);
    EXPECT_EQ(caller->l.p->callsites[0].hits, 0);
}
