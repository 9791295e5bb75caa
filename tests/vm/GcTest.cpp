/*
 * Drives the collector by hand through lua_gc, luaC_step and luaC_fullgc and checks pacing,
 * reachability, destructors, weak tables, threads and barriers against exact counts, states and
 * colours. The fixture roots objects by pushing them on the main thread's stack, so an object held
 * just by a C++ local is garbage at the next collection. Low-level constructors such as luaH_new
 * run no collector step themselves, which lets a test link a new object into the graph after
 * making it. The usual course is to build objects, root some, finish a cycle and count what is
 * left. The last test turns on stress mode, where the order of check, allocation and store decides
 * what survives.
 */
#include "GcStress.h"
#include "HeapInvariants.h"
#include "StateFixture.h"
#include "TestValues.h"

#include "lbuffer.h"
#include "ldo.h"
#include "lfunc.h"
#include "lgc.h"
#include "lmem.h"
#include "lstring.h"
#include "ltable.h"
#include "ltm.h"
#include "ludata.h"

#include <gtest/gtest.h>

#include <limits.h>

#include <map>
#include <string>
#include <vector>

namespace
{

lua_TValue tablevalue(LuaTable* t)
{
    // Zeroed first, so that parts of the value the macro does not write are still defined when the
    // whole struct is copied into a table.
    lua_TValue v = {};
    sethvalue(&v, t);
    return v;
}

lua_TValue stringvalue(TString* s)
{
    lua_TValue v = {};
    setsvalue(&v, s);
    return v;
}

// Shared base of the test fixtures: it roots objects, walks the collector from state to state and
// counts what is on the heap. A test drops its roots by lowering L->top, often straight to
// L->base.
class Collector : public OpenState
{
protected:
    // Roots live on the main thread's stack.
    template<typename T>
    T* root(T* object, int tag)
    {
        // Growing may move the stack to a new block, so the slot is taken from L->top only
        // afterwards.
        if (L->top >= L->stack_last)
            luaD_growstack(L, 1);
        setgcvalue(L->top, obj2gco(object), tag);
        L->top++;
        return object;
    }

    LuaTable* rootedTable()
    {
        return root(luaH_new(L, 0, 0), LUA_TTABLE);
    }

    // Stores value under the string key, as the API's raw set will, barrier included.
    void setField(LuaTable* t, const char* key, const lua_TValue& value)
    {
        *luaH_setstr(L, t, luaS_new(L, key)) = value;
        // Without the barrier a table that is already black would hold a white value the marker
        // does not come back for, and the sweep would free it. The barrier runs after the store,
        // since it may mark the value or queue the table to be traversed again.
        luaC_barriert(L, t, &value);
    }

    const lua_TValue* field(LuaTable* t, const char* key)
    {
        // luaS_new interns the key, creating the string if it is not there, so even a lookup can
        // add to the heap.
        return luaH_getstr(t, luaS_new(L, key));
    }

    // Steps until the collector reaches state, checking the colour invariant after every step.
    void stepUntil(int state)
    {
        // The limit turns a collector that makes no progress into a failure instead of a hang. If
        // the collector is in the wanted state already, no step is run at all.
        for (int i = 0; i < 100000 && g->gcstate != state; i++)
        {
            luaC_step(L, false);
            expectColourInvariant(L);
        }
        // A fatal assertion returns from this helper alone; the calling test carries on after it.
        ASSERT_EQ(g->gcstate, state);
    }

    void finishCycle()
    {
        // Going through the sweep first matters: from a paused collector, waiting for GC_PAUSE
        // alone would return at once without running a cycle. From a collector that is already
        // sweeping, this only finishes that sweep.
        stepUntil(GC_SWEEP);
        stepUntil(GC_PAUSE);
    }

    size_t countObjects(int tag)
    {
        // Dead objects count too until the sweep has freed them, so callers finish a cycle before
        // they compare numbers.
        size_t count = 0;
        for (GCObject* o : allObjects(L))
            count += o->gch.tt == tag;
        return count;
    }
};

// lua_gc.

TEST_F(Collector, ANewStateTriggersItsFirstStepAtFourTimesItsSize)
{
    EXPECT_EQ(g->GCthreshold, 4 * g->totalbytes);
    EXPECT_EQ(g->gcstate, GC_PAUSE);
}

TEST_F(Collector, GcOptionsAndWhatTheyReturn)
{
    struct Case
    {
        int option;
        int data;
        // Setters return the previous setting, so each expected value comes from an earlier row.
        // Goal 150 returns the initial 200, goal 0 returns 150 and stores 1, and goal 200 then
        // returns 1. Step sizes go in and out as kilobytes but are stored as bytes: 4 stores 4096,
        // and a stored size of 1 byte reads back as 1 >> 10 = 0. The last two rows are unknown
        // options, which return -1 and change nothing.
        int expected;
        int goal, stepmul, stepsize;
    };
    // Each row runs after the ones above it.
    const Case cases[] = {
        {LUA_GC_SET_GOAL, 150, 200, 150, 200, 1024},
        {LUA_GC_SET_GOAL, 0, 150, 1, 200, 1024}, // clamped to at least 1
        {LUA_GC_SET_GOAL, 200, 1, 200, 200, 1024},
        {LUA_GC_SET_STEP_MUL, 300, 200, 200, 300, 1024},
        {LUA_GC_SET_STEP_MUL, -5, 300, 200, 1, 1024},
        {LUA_GC_SET_STEP_MUL, 200, 1, 200, 200, 1024},
        {LUA_GC_SET_STEP_SIZE, 4, 1, 200, 200, 4096},
        {LUA_GC_SET_STEP_SIZE, INT_MAX, 4, 200, 200, INT_MAX}, // the byte count saturates
        {LUA_GC_SET_STEP_SIZE, 0, (INT_MAX >> 10), 200, 200, 1},
        {LUA_GC_SET_STEP_SIZE, 1, 0, 200, 200, 1024},
        {10, 0, -1, 200, 200, 1024},
        {-1, 0, -1, 200, 200, 1024},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << "option " << c.option << " data " << c.data);
        EXPECT_EQ(lua_gc(L, c.option, c.data), c.expected);
        EXPECT_EQ(g->gcgoalpercent, c.goal);
        EXPECT_EQ(g->gcstepmulpercent, c.stepmul);
        EXPECT_EQ(g->gcstepsizebytes, c.stepsize);
    }

    EXPECT_EQ(lua_gc(L, LUA_GC_IS_RUNNING, 0), 1);
    EXPECT_EQ(lua_gc(L, LUA_GC_STOP, 0), 0);
    // A threshold of SIZE_MAX is what marks the collector as stopped, which is why other tests
    // insist that computed thresholds stay below it.
    EXPECT_EQ(g->GCthreshold, SIZE_MAX);
    EXPECT_EQ(lua_gc(L, LUA_GC_IS_RUNNING, 0), 0);
    EXPECT_EQ(lua_gc(L, LUA_GC_RESTART, 0), 0);
    // Restarting puts the threshold at the current heap size, so the collector has work due
    // straight away.
    EXPECT_EQ(g->GCthreshold, g->totalbytes);
    EXPECT_EQ(lua_gc(L, LUA_GC_IS_RUNNING, 0), 1);

    // The buffer lifts the heap past 5 KB. Count and remainder split the same total: count * 1024
    // + remainder gives the exact number of bytes.
    root(luaB_newbuffer(L, 5000), LUA_TBUFFER);
    EXPECT_EQ(lua_gc(L, LUA_GC_COUNT, 0), int(g->totalbytes >> 10));
    EXPECT_EQ(lua_gc(L, LUA_GC_COUNT_REMAINDER, 0), int(g->totalbytes & 1023));
    EXPECT_GT(lua_gc(L, LUA_GC_COUNT, 0), 4);
}

TEST_F(Collector, AnExplicitStepRunsUntilItsAllowanceIsUsedOrACycleEnds)
{
    size_t before = g->totalbytes;
    // A negative allowance only moves the threshold up.
    EXPECT_EQ(lua_gc(L, LUA_GC_STEP, -2), 0);
    // The allowance is in kilobytes, so -2 leaves room for 2 * 1024 more bytes before the next
    // step, and no collector work is done now.
    EXPECT_EQ(g->GCthreshold, before + 2048);
    EXPECT_EQ(g->gcstate, GC_PAUSE);

    // A large one on a small heap runs a whole cycle.
    EXPECT_EQ(lua_gc(L, LUA_GC_STEP, 100000), 1);
    EXPECT_EQ(g->gcstate, GC_PAUSE);

    // Without an allowance, steps run until the threshold passes the heap again.
    for (int i = 0; i < 50; i++)
        rootedTable();
    // The result is 1 when the call ends a cycle. Here the call leaves the pause, marks the roots
    // and stops in GC_MARK, so it is 0.
    EXPECT_EQ(lua_gc(L, LUA_GC_STEP, 0), 0);
    EXPECT_EQ(g->gcstate, GC_MARK);
    EXPECT_GT(g->GCthreshold, g->totalbytes);
}

TEST_F(Collector, AFullCollectionSetsTheThresholdFromGoalAndMultiplier)
{
    root(luaB_newbuffer(L, 1 << 20), LUA_TBUFFER);
    luaC_fullgc(L);
    // Goal and multiplier are both 200 here. The heap may grow to twice its size, and work at
    // double speed covers one heap while half a heap is allocated, so the cycle has to start at 2
    // - 0.5 = 1.5 times the heap.
    EXPECT_EQ(g->GCthreshold, g->totalbytes * 3 / 2);
    // The division comes first and drops the remainder below 100, so the expected value has to be
    // computed in the same order to match exactly.
    EXPECT_EQ(g->heapgoalbytes, g->totalbytes / 100 * 200);

    // A goal below what the multiplier needs cannot park the threshold below the heap or above all ones.
    lua_gc(L, LUA_GC_SET_GOAL, 50);
    luaC_fullgc(L);
    // With goal 50 the same sum gives 0.5 - 0.5 = 0, which is below the heap, so the threshold is
    // raised to the heap size.
    EXPECT_EQ(g->GCthreshold, g->totalbytes);

    lua_gc(L, LUA_GC_SET_GOAL, INT_MAX);
    lua_gc(L, LUA_GC_SET_STEP_MUL, INT_MAX);
    luaC_fullgc(L);
    // Reaching SIZE_MAX would read as a stopped collector, so the largest settings must still give
    // a smaller threshold.
    EXPECT_LT(g->GCthreshold, SIZE_MAX);
    EXPECT_GE(g->GCthreshold, g->totalbytes);
}

TEST_F(Collector, AStepDoesItsBudgetAndReportsItInBytes)
{
    for (int i = 0; i < 200; i++)
        rootedTable();

    g->GCthreshold = 0;
    EXPECT_EQ(luaC_step(L, true), 0u); // root marking
    EXPECT_EQ(g->gcstate, GC_MARK);

    // Taken before the step, because the step changes the threshold and the debt is carried over
    // into the new one.
    size_t debt = g->totalbytes - g->GCthreshold;
    size_t bytes = luaC_step(L, true);
    // Budget 1024 * 200 / 100 work bytes, reported as work * 100 / 200; one traversal may overshoot.
    size_t largest = sizeof(lua_State) + sizeof(lua_TValue) * size_t(L->stacksize) + sizeof(CallInfo) * size_t(L->size_ci);
    EXPECT_GE(bytes, 1024u);
    // A step stops between objects, so it can run over by the one it is traversing. The largest is
    // taken to be the main thread with its stack and call frames, and its size is halved by the
    // same conversion from work to bytes.
    EXPECT_LT(bytes, 1024u + largest / 2);
    EXPECT_EQ(g->gcstate, GC_MARK);
    // The old debt is taken off the new threshold, so a collector that is behind runs again
    // sooner. When the debt is larger than the sum, the unsigned subtraction would wrap to a huge
    // threshold, so the debt is left out.
    EXPECT_EQ(g->GCthreshold, g->totalbytes + bytes >= debt ? g->totalbytes + bytes - debt : g->totalbytes + bytes);
}

TEST_F(Collector, ExtremeSettingsNeitherOverflowNorStall)
{
    for (int i = 0; i < 100; i++)
        rootedTable();

    struct Case
    {
        int stepsize, stepmul, goal;
    };
    // The rows cover overflow in the products, the smallest positive settings, division by zero
    // and negative values turned into unsigned sizes.
    const Case cases[] = {{INT_MAX, INT_MAX, INT_MAX}, {1, 1, 1}, {0, 0, 0}, {-7, -7, -7}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.stepsize << " " << c.stepmul << " " << c.goal);
        // Set directly as well as through lua_gc, so the step's own arithmetic must cope.
        g->gcstepsizebytes = c.stepsize;
        g->gcstepmulpercent = c.stepmul;
        g->gcgoalpercent = c.goal;
        int steps = 0;
        // The first step must run before the state is tested, because each row starts from a
        // paused collector and a plain while loop would end at once.
        do
        {
            luaC_step(L, true);
            steps++;
        } while (g->gcstate != GC_PAUSE && steps < 100000);
        EXPECT_EQ(g->gcstate, GC_PAUSE);
        EXPECT_LT(g->GCthreshold, SIZE_MAX);
    }
}

TEST_F(Collector, TheCycleEndControllerUsesTheErrorRingOnlyOverAMillisecond)
{
    // A previous cycle "ending" in the future makes the interval negative: the trigger is the goal.
    g->cycleendtime = lua_clock() + 100;
    g->GCthreshold = 0;
    finishCycle();
    // With no usable interval the controller makes no correction, so the threshold is just the new
    // goal and the error ring stays where it was.
    EXPECT_EQ(g->GCthreshold, g->totalbytes / 100 * 200);
    EXPECT_EQ(g->errorhistorypos, 0);
    EXPECT_EQ(g->heapgoalbytes, g->totalbytes / 100 * 200);

    // Ten seconds ago is far more than a millisecond, so this cycle does record an error.
    g->cycleendtime = lua_clock() - 10;
    // Saved now because finishing the cycle overwrites the goal, and the error is measured against
    // the old one.
    size_t lastgoal = g->heapgoalbytes;
    finishCycle();
    EXPECT_EQ(g->errorhistorypos, 1);
    // The difference may be negative and then wraps as an unsigned number. With a 64-bit size_t,
    // -2048 becomes 2^64 - 2048, the shift gives 2^54 - 2, and the low 32 bits read as signed are
    // -2, the right number of kilobytes.
    int32_t errorkb = int32_t(uint32_t(uint64_t(g->atomicstartbytes - lastgoal) >> 10));
    EXPECT_EQ(g->errorhistory[0], errorkb);
    EXPECT_EQ(g->errorsum, errorkb);
    EXPECT_GE(g->GCthreshold, g->totalbytes);
    EXPECT_LE(g->GCthreshold, g->heapgoalbytes);
}

TEST_F(Collector, StateNamesAndTheAllocationRate)
{
    const char* names[] = {"pause", "mark", "remark", "atomic", "sweep"};
    for (int i = 0; i < 5; i++)
        EXPECT_STREQ(luaC_statename(i), names[i]);
    EXPECT_EQ(luaC_statename(5), nullptr);
    EXPECT_EQ(luaC_statename(-1), nullptr);

    luaC_fullgc(L);
    g->cycleendtime = lua_clock();
    // Right after a cycle end the interval is too short to divide by, which is reported as -1.
    EXPECT_EQ(luaC_allocationrate(L), -1);
    g->cycleendtime = lua_clock() - 1;
    g->cycleendbytes = g->totalbytes - 4096;
    int64_t rate = luaC_allocationrate(L);
    // 4096 bytes in one second give at most 4096 per second. The clock runs on between setting the
    // time and reading it, so the rate may come out lower; the bound of 2048 leaves room for
    // almost a second of delay.
    EXPECT_GT(rate, 2048);
    EXPECT_LE(rate, 4096);
}

// Reachability.

TEST_F(Collector, UnreachableObjectsGoAndReachableOnesStayWithTheirContents)
{
    LuaTable* kept = rootedTable();
    LuaTable* inner = luaH_new(L, 0, 0);
    setField(kept, "inner", tablevalue(inner));
    setField(inner, "name", stringvalue(luaS_new(L, "kept text")));
    Proto* p = luaF_newproto(L);
    Closure* c = luaF_newLclosure(L, 1, L->globals, p);
    setclvalue(&c->l.uprefs[0], c); // a cycle through itself
    // The slot at L->top serves as scratch space for building the value. The top does not move, so
    // this does not root the closure; the field "fn" does.
    setclvalue(L->top, c);
    lua_TValue fn = *L->top;
    setField(inner, "fn", fn);

    for (int i = 0; i < 100; i++)
    {
        LuaTable* garbage = luaH_new(L, 2, 2);
        lua_TValue self = tablevalue(garbage);
        *luaH_setnum(L, garbage, 1) = self; // cycles are garbage too
        luaS_new(L, ("garbage " + std::to_string(i)).c_str());
    }
    luaF_newLclosure(L, 0, L->globals, luaF_newproto(L));

    // Counted with the garbage still present, so exactly the 100 self-referring tables have to be
    // missing afterwards.
    size_t tables = countObjects(LUA_TTABLE);
    luaC_fullgc(L);
    EXPECT_EQ(countObjects(LUA_TTABLE), tables - 100);
    EXPECT_EQ(countObjects(LUA_TPROTO), 1u);
    EXPECT_EQ(countObjects(LUA_TFUNCTION), 1u);

    const lua_TValue* innerValue = field(kept, "inner");
    ASSERT_EQ(innerValue->tt, LUA_TTABLE);
    EXPECT_STREQ(getstr(tsvalue(field(hvalue(innerValue), "name"))), "kept text");
    EXPECT_EQ(clvalue(field(hvalue(innerValue), "fn"))->l.p, p);

    // Fixed strings survive though nothing refers to them.
    EXPECT_STREQ(getstr(luaS_new(L, "not enough memory")), "not enough memory");
    // The heap is walked here because luaS_new would quietly make the string again if it had been
    // collected.
    bool found = false;
    for (GCObject* o : allObjects(L))
        found |= o->gch.tt == LUA_TSTRING && strcmp(getstr(gco2ts(o)), "error in error handling") == 0;
    EXPECT_TRUE(found);
}

// One object of every kind, each reachable only through a field of another.
class ObjectGraph : public Collector
{
protected:
    // Strings are interned by content, so two graphs with equal texts would share them. The suffix
    // keeps the texts of the kept and the dropped graph apart, which makes the string counts tell
    // them apart as well.
    TString* text(const std::string& base)
    {
        return luaS_new(L, (base + suffix).c_str());
    }

    LuaTable* table()
    {
        return luaH_new(L, 0, 0);
    }

    template<typename T>
    T* newArray(int n)
    {
        return luaM_newarray(L, n, T, 0);
    }

    // Returns the graph unrooted: whether it survives depends on the caller pushing the result. No
    // collection may run while it is being built, since its parts hang together only at the end.
    LuaTable* build()
    {
        LuaTable* top = luaH_new(L, 0, 8);

        VornClass* cls = &luaC_newobject(L, sizeof(VornClass), LUA_TCLASS)->cls;
        cls->graynext = nullptr;
        cls->instancecount = 1;
        // Two members, of which one is an instance field, leave 2 - 1 = 1 static value. The sizes
        // of names and values below have to agree with these counts.
        cls->membercount = 2;
        cls->name = text("class name ");
        cls->members = table();
        cls->names = newArray<TString*>(2);
        cls->names[0] = text("field name ");
        cls->names[1] = text("static name ");
        cls->values = newArray<lua_TValue>(1);
        sethvalue(&cls->values[0], table());
        cls->metatable = table();
        cls->instancemt = table();
        VornObject* obj = &luaC_newobject(L, sizeobject(1), LUA_TOBJECT)->obj;
        obj->graynext = nullptr;
        obj->cls = cls;
        obj->count = 1;
        sethvalue(&obj->fields[0], table());
        setobjvalue(luaH_setstr(L, top, text("instance ")), obj);

        Proto* p = luaF_newproto(L);
        p->source = text("source ");
        p->debugname = text("debug name ");
        p->sizek = 1;
        p->k = newArray<lua_TValue>(1);
        sethvalue(&p->k[0], table());
        p->sizep = 1;
        p->p = newArray<Proto*>(1);
        p->p[0] = luaF_newproto(L);
        p->sizeupvalues = 1;
        p->upvalues = newArray<TString*>(1);
        p->upvalues[0] = text("upvalue name ");
        p->sizelocvars = 1;
        p->locvars = newArray<LocVar>(1);
        p->locvars[0] = LocVar{text("local name "), 0, 1, 0};
        p->promoted = luaF_newproto(L);
        Closure* lcl = luaF_newLclosure(L, 1, table(), p);
        lua_State* th = luaE_newthread(L);
        // An open upvalue points at the stack slot, so it sees the table stored there next. The
        // top is raised after that to make the slot part of the live stack.
        UpVal* uv = luaF_findupval(th, th->top);
        sethvalue(th->top, table());
        th->top++;
        th->namecall = text("namecall ");
        setupvalue(&lcl->l.uprefs[0], uv);
        setclvalue(luaH_setstr(L, top, text("lua closure ")), lcl);
        setgcvalue(luaH_setstr(L, top, text("thread ")), th, LUA_TTHREAD);

        Closure* ccl = luaF_newCclosure(L, 1, table());
        Udata* u = luaU_newudata(L, 8, 0);
        u->metatable = table();
        setuvalue(&ccl->c.upvals[0], u);
        setclvalue(luaH_setstr(L, top, text("c closure ")), ccl);
        setbufvalue(luaH_setstr(L, top, text("buffer ")), luaB_newbuffer(L, 10));
        return top;
    }

    std::string suffix;
};

TEST_F(ObjectGraph, EveryKindKeepsAliveWhatItRefersTo)
{
    // Clears what setup left behind, so the baseline holds just the objects that survive a
    // collection.
    luaC_fullgc(L);
    const int kinds[] = {
        LUA_TSTRING, LUA_TTABLE, LUA_TFUNCTION, LUA_TUSERDATA, LUA_TTHREAD, LUA_TBUFFER, LUA_TCLASS, LUA_TOBJECT, LUA_TPROTO, LUA_TUPVAL};
    std::map<int, size_t> baseline;
    for (int kind : kinds)
        baseline[kind] = countObjects(kind);

    suffix = "kept";
    root(build(), LUA_TTABLE);
    std::map<int, size_t> kept;
    // Baseline plus the rooted graph. The second graph is built after this count, so its objects
    // would show up as a surplus if they survived.
    for (int kind : kinds)
        kept[kind] = countObjects(kind);
    suffix = "dropped";
    build();

    // The graph has to survive an incremental cycle as well as a full collection, and the counts
    // are compared after both.
    finishCycle();
    luaC_fullgc(L);
    for (int kind : kinds)
    {
        EXPECT_EQ(countObjects(kind), kept[kind]) << "kind " << kind;
        // Shows that the graph really added an object of this kind; otherwise the equality above
        // would hold without testing anything.
        EXPECT_GT(kept[kind], baseline[kind]) << "kind " << kind;
    }
}

TEST_F(Collector, ACategoryComesBackToItsBaselineAfterAFullCollection)
{
    const uint8_t category = 7;
    luaC_fullgc(L);
    size_t baseline = g->memcatbytes[category];

    // Allocations from here on are charged to this category until it is switched back.
    L->activememcat = category;
    rootedTable();
    for (int i = 0; i < 50; i++)
    {
        LuaTable* t = luaH_new(L, 4, 4);
        *luaH_setnum(L, t, 1) = stringvalue(luaS_new(L, ("cat " + std::to_string(i)).c_str()));
        luaU_newudata(L, 40, 0);
        luaB_newbuffer(L, 100);
        luaF_newproto(L);
    }
    L->activememcat = 0;
    size_t withKept = g->memcatbytes[category];

    luaC_fullgc(L);
    EXPECT_GT(g->memcatbytes[category], baseline);
    EXPECT_LT(g->memcatbytes[category], withKept);
    expectCategoriesSumToTotal(L);

    L->top--; // the rooted table goes too
    luaC_fullgc(L);
    // Category 0 is active while these objects are freed, so an exact return to the baseline shows
    // that a block is deducted from the category it was charged to.
    EXPECT_EQ(g->memcatbytes[category], baseline);
    expectCategoriesSumToTotal(L);
}

TEST_F(Collector, TheStringTableShrinksOncePerCycleAndFullyInAFullCollection)
{
    for (int i = 0; g->strings.used < 1000; i++)
        luaS_new(L, ("transient " + std::to_string(i)).c_str());
    // The table doubles as it fills, so a thousand strings need 1024 slots; the halving below
    // starts from that number.
    ASSERT_EQ(g->strings.slotcount, 1024);

    // Incremental cycle: halved once, to 512.
    finishCycle();
    EXPECT_EQ(g->strings.slotcount, 512);

    // A full collection halves as far as the string count allows.
    luaC_fullgc(L);
    EXPECT_LT(g->strings.slotcount, 512);
    // Halving ends for one of two reasons: the table is down to 64 slots, or the strings in use
    // amount to at least a quarter of the slots.
    EXPECT_TRUE(g->strings.slotcount == 64 || g->strings.used >= unsigned(g->strings.slotcount) / 4);
}

// Destructors.

std::map<std::string, int>* destroyed;

// A destructor is a plain function that gets the state and the payload, so it reaches the running
// test's counts through the global pointer.
void recordingDestructor(lua_State*, void* payload)
{
    (*destroyed)[static_cast<const char*>(payload)]++;
}

// Allocates and asks for collector work from inside a sweep.
void reentrantDestructor(lua_State* L, void* payload)
{
    (*destroyed)[static_cast<const char*>(payload)]++;
    // Tag 3 gives the new userdata the recording destructor, so its own end is counted in a later
    // collection without making yet another one.
    Udata* u = luaU_newudata(L, 32, 3);
    // The entry counted just above makes the map one larger on the first run for each payload, so
    // the size gives every new userdata a different name.
    snprintf(u->data, 32, "from destructor %d", int((*destroyed).size()));
    // Work requested from inside a sweep is refused: these calls return 0 and start no nested
    // sweep over pages that are being walked.
    EXPECT_EQ(luaC_step(L, true), 0u);
    luaC_fullgc(L);
    EXPECT_EQ(lua_gc(L, LUA_GC_COLLECT, 0), 0);
    EXPECT_EQ(lua_gc(L, LUA_GC_STEP, 100), 0);
}

class Destructors : public Collector
{
protected:
    void SetUp() override
    {
        // The base must run first, because g has to exist before the destructors can be registered
        // in it.
        Collector::SetUp();
        destroyed = &counts;
        g->udatadtor[3] = recordingDestructor;
        g->udatadtor[4] = reentrantDestructor;
    }

    void TearDown() override
    {
        // The pointer is cleared after the base teardown, so a destructor that runs during the
        // teardown still finds its counts.
        Collector::TearDown();
        destroyed = nullptr;
    }

    Udata* newUserdata(int tag, const std::string& payload)
    {
        Udata* u = luaU_newudata(L, 32, tag);
        snprintf(u->data, 32, "%s", payload.c_str());
        return u;
    }

    size_t destroyedCount()
    {
        size_t n = 0;
        // Entries are tested for a positive count, because reading a missing payload with []
        // inserts it with a count of 0.
        for (auto& entry : counts)
            n += entry.second > 0;
        return n;
    }

    std::map<std::string, int> counts;
};

TEST_F(Destructors, EachRunsExactlyOnceWithItsPayload)
{
    for (int i = 0; i < 300; i++)
    {
        Udata* u = newUserdata(3, "ud " + std::to_string(i));
        if (i % 3 == 0)
            root(u, LUA_TUSERDATA);
    }
    luaC_fullgc(L);
    // Every third of the 300 is rooted, so 100 stay and 200 are destroyed.
    EXPECT_EQ(destroyedCount(), 200u);
    for (int i = 0; i < 300; i++)
        EXPECT_EQ(counts["ud " + std::to_string(i)], i % 3 == 0 ? 0 : 1) << i;

    // A second collection must not run a destructor again for memory that is already free.
    luaC_fullgc(L);
    EXPECT_EQ(destroyedCount(), 200u);

    // Drops all roots at once, and the incremental sweep has to destroy the remaining 100.
    L->top = L->base;
    finishCycle();
    EXPECT_EQ(destroyedCount(), 300u);
    for (auto& [payload, runs] : counts)
        EXPECT_EQ(runs, 1) << payload;
}

TEST_F(Destructors, ADestructorThatAllocatesAndCollectsDoesNotSweepAgain)
{
    for (int i = 0; i < 100; i++)
        newUserdata(4, "re " + std::to_string(i));
    for (int i = 0; i < 100; i++)
        newUserdata(3, "plain " + std::to_string(i));

    luaC_fullgc(L);
    // The userdata the destructors made are new, hence alive, until the next collection.
    for (int i = 0; i < 100; i++)
    {
        EXPECT_EQ(counts["re " + std::to_string(i)], 1);
        EXPECT_EQ(counts["plain " + std::to_string(i)], 1);
    }
    // Each of the 100 destructors with tag 4 made one userdata, and nothing else is left of that
    // kind.
    EXPECT_EQ(countObjects(LUA_TUSERDATA), 100u);
    EXPECT_EQ(g->gcrunning, 0);

    luaC_fullgc(L);
    EXPECT_EQ(countObjects(LUA_TUSERDATA), 0u);
    for (auto& [payload, runs] : counts)
        EXPECT_EQ(runs, 1) << payload;
}

// Weak tables.

class WeakTables : public Collector
{
protected:
    LuaTable* weakTable(const char* mode, int narray, int nhash)
    {
        LuaTable* t = root(luaH_new(L, narray, nhash), LUA_TTABLE);
        LuaTable* mt = luaH_new(L, 0, 1);
        *luaH_setstr(L, mt, g->tmname[TM_MODE]) = stringvalue(luaS_new(L, mode));
        // The stores here and in the tests below need no barrier: the collector is paused while
        // the tables are filled, so no table is black yet.
        t->metatable = mt;
        return t;
    }
};

TEST_F(WeakTables, EveryModeDropsExactlyItsUnreachableEntries)
{
    struct Case
    {
        const char* mode;
        bool weakkeys, weakvalues;
    };
    const Case cases[] = {{"k", true, false}, {"v", false, true}, {"kv", true, true}, {"ks", true, false}, {"vs", false, true}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.mode);
        // Drops the roots of the row before, so its tables are garbage in this row.
        L->top = L->base;
        LuaTable* w = weakTable(c.mode, 2, 8);
        LuaTable* strongKey = rootedTable();
        LuaTable* strongValue = rootedTable();

        lua_TValue garbageKey = tablevalue(luaH_new(L, 0, 0));
        *luaH_set(L, w, &garbageKey) = number(1);
        lua_TValue sk = tablevalue(strongKey);
        *luaH_set(L, w, &sk) = tablevalue(luaH_new(L, 0, 0)); // strong key, garbage value
        *luaH_setnum(L, w, 1) = tablevalue(luaH_new(L, 0, 0)); // garbage in the array part
        *luaH_setnum(L, w, 2) = stringvalue(luaS_new(L, "array string"));
        *luaH_setstr(L, w, luaS_new(L, "string key")) = tablevalue(luaH_new(L, 0, 0));
        *luaH_setstr(L, w, luaS_new(L, "both strings")) = stringvalue(luaS_new(L, "string value"));
        lua_TValue garbageKey2 = tablevalue(luaH_new(L, 0, 0));
        *luaH_set(L, w, &garbageKey2) = stringvalue(luaS_new(L, "value of a garbage key"));
        *luaH_setstr(L, w, luaS_new(L, "strong value")) = tablevalue(strongValue);

        luaC_fullgc(L);
        expectCategoriesSumToTotal(L);

        // The key may be freed by now, but tables are looked up by address, so its old pointer is
        // enough to ask for the entry. With strong keys the weak table itself has kept the key
        // alive.
        EXPECT_EQ(luaH_get(w, &garbageKey)->tt, c.weakkeys ? LUA_TNIL : LUA_TNUMBER);
        EXPECT_EQ(luaH_get(w, &garbageKey2)->tt, c.weakkeys ? LUA_TNIL : LUA_TSTRING);
        EXPECT_EQ(luaH_get(w, &sk)->tt, c.weakvalues ? LUA_TNIL : LUA_TTABLE);
        EXPECT_EQ(luaH_getnum(w, 1)->tt, c.weakvalues ? LUA_TNIL : LUA_TTABLE);
        EXPECT_EQ(luaH_getstr(w, luaS_new(L, "string key"))->tt, c.weakvalues ? LUA_TNIL : LUA_TTABLE);
        // Strings are values, never collected out of a weak table.
        EXPECT_STREQ(getstr(tsvalue(luaH_getnum(w, 2))), "array string");
        EXPECT_STREQ(getstr(tsvalue(luaH_getstr(w, luaS_new(L, "both strings")))), "string value");
        EXPECT_EQ(hvalue(luaH_getstr(w, luaS_new(L, "strong value"))), strongValue);

        // The surviving values are whole objects, not freed blocks.
        for (GCObject* o : allObjects(L))
            visitReferences(o, [&](GCObject* ref) { EXPECT_NE(ref->gch.tt, 0); });
    }
}

TEST_F(WeakTables, NextKeepsWorkingAcrossCollectionsFromAKeyWhoseEntryWasCleared)
{
    LuaTable* w = weakTable("v", 0, 16);
    std::vector<LuaTable*> keys;
    for (int i = 0; i < 10; i++)
    {
        LuaTable* key = rootedTable();
        keys.push_back(key);
        lua_TValue k = tablevalue(key);
        // Even entries hold garbage values, odd ones rooted tables.
        *luaH_set(L, w, &k) = tablevalue(i % 2 ? rootedTable() : luaH_new(L, 0, 0));
    }

    // Two stack slots hold the key and the value of the iteration. Raising the top over them keeps
    // the current key alive during the collection, and a nil key starts the iteration at the
    // beginning.
    StkId iter = L->top;
    L->top += 2;
    setnilvalue(iter);
    int seen = 0;
    while (luaH_next(L, w, iter))
    {
        if (seen++ == 0)
        {
            setnilvalue(iter + 1); // the value in hand would keep its entry alive
            luaC_fullgc(L); // clears half the entries under the iteration
            continue;
        }
        EXPECT_FALSE(ttisnil(iter + 1));
        ASSERT_LE(seen, 10);
    }
    // Five entries hold rooted values. If the first one seen is among them, four more follow and
    // seen is 5; if it is one that gets cleared, all five follow and seen is 6.
    EXPECT_GE(seen, 5);
    int live = 0;
    for (LuaTable* key : keys)
    {
        lua_TValue k = tablevalue(key);
        live += !ttisnil(luaH_get(w, &k));
    }
    EXPECT_EQ(live, 5);
}

TEST_F(WeakTables, TheShrinkingModeResizesAMostlyDeadNodePart)
{
    const char* modes[] = {"ks", "k"};
    for (const char* mode : modes)
    {
        SCOPED_TRACE(mode);
        L->top = L->base;
        LuaTable* w = weakTable(mode, 0, 64);
        for (int i = 0; i < 60; i++)
        {
            lua_TValue k = tablevalue(i < 3 ? rootedTable() : luaH_new(L, 0, 0));
            *luaH_set(L, w, &k) = number(i);
        }
        ASSERT_EQ(sizenode(w), 64);
        luaC_fullgc(L);
        // Three of 60 keys survive. The shrinking mode fits the node part to them, with 4 as the
        // smallest power of two that holds 3, while plain "k" leaves the 64 nodes as they are.
        EXPECT_EQ(sizenode(w), strcmp(mode, "ks") == 0 ? 4 : 64);
        for (int i = 0; i < 3; i++)
        {
            // Slot 0 is the weak table, and the three rooted keys follow in the order they were
            // inserted.
            lua_TValue k = L->base[1 + i];
            EXPECT_EQ(nvalue(luaH_get(w, &k)), i);
        }
    }
}

// Threads and upvalues.

int hookedThreads;

void countThreadEnd(lua_State* parent, lua_State*)
{
    // The hook is called with a parent when a thread is created and with null when it ends; only
    // the ends are counted.
    if (parent == nullptr)
        hookedThreads++;
}

TEST_F(Collector, AbandonedThreadsCloseTheirOpenUpvaluesWithTheirValues)
{
    // The counter is global, so it is reset for this test.
    hookedThreads = 0;
    lua_callbacks(L)->threadhook = countThreadEnd;
    Proto* p = root(luaF_newproto(L), LUA_TPROTO);
    LuaTable* closures = rootedTable();

    const int threads = 2000;
    std::vector<UpVal*> upvalues;
    std::vector<int> owners;
    for (int i = 0; i < threads; i++)
    {
        // Nothing roots the thread. Its open upvalue points into its stack but does not keep the
        // thread alive, so it has to be closed, and its value copied out, before the stack is
        // freed.
        lua_State* th = luaE_newthread(L);
        // A suspended coroutine: a value in a local slot, captured by a closure that outlives it.
        StkId slot = th->top++;
        if (i % 2)
            setnvalue(slot, i);
        else
            sethvalue(slot, luaH_new(L, 0, 0));
        UpVal* uv = luaF_findupval(th, slot);
        Closure* c = luaF_newLclosure(L, 1, L->globals, p);
        setupvalue(&c->l.uprefs[0], uv);
        // Every tenth closure is garbage as well.
        if (i % 10 != 8)
        {
            setclvalue(luaH_setnum(L, closures, int(upvalues.size()) + 1), c);
            upvalues.push_back(uv);
            owners.push_back(i);
        }
    }

    finishCycle();
    EXPECT_EQ(hookedThreads, threads);
    EXPECT_EQ(countObjects(LUA_TTHREAD), 1u); // the main thread
    // The list of open upvalues is circular, so an empty one has a head that points to itself.
    EXPECT_EQ(g->openupvalhead.u.open.next, &g->openupvalhead);
    for (size_t i = 0; i < upvalues.size(); i++)
    {
        UpVal* uv = upvalues[i];
        ASSERT_FALSE(upisopen(uv));
        int thread = owners[i];
        if (thread % 2)
            EXPECT_EQ(nvalue(uv->v), thread);
        else
            EXPECT_EQ(uv->v->tt, LUA_TTABLE);
    }
    luaC_fullgc(L);
    // 200 of the 2000 closures were never stored, which leaves 1800 upvalues.
    EXPECT_EQ(countObjects(LUA_TUPVAL), upvalues.size());
    // The 3 are globals, registry and the closure table. Even threads captured 1000 tables, and
    // the closures left out have numbers ending in 8, all even, so 200 of those tables die: 3 +
    // 1000 - 200 = 803.
    EXPECT_EQ(countObjects(LUA_TTABLE), 3u + threads / 2 - threads / 10);
}

TEST_F(Collector, AReachableSuspendedThreadKeepsItsUpvaluesOpenAndLosesWhatIsAboveItsTop)
{
    lua_State* th = root(luaE_newthread(L), LUA_TTHREAD);
    StkId slot = th->top++;
    sethvalue(slot, luaH_new(L, 0, 0));
    UpVal* uv = root(luaF_findupval(th, slot), LUA_TUPVAL);
    sethvalue(th->top + 3, luaH_new(L, 0, 0)); // above the top: garbage

    stepUntil(GC_SWEEP);
    // The slot must be nil before the sweep frees its table, or it would hold a dangling pointer
    // when the top rises over it later.
    EXPECT_TRUE(ttisnil(th->top + 3));
    stepUntil(GC_PAUSE);
    EXPECT_TRUE(upisopen(uv));
    EXPECT_EQ(uv->openmark, 0);
    EXPECT_EQ(countObjects(LUA_TTABLE), 3u); // globals, registry and the slot's table
    EXPECT_EQ(uv->v->tt, LUA_TTABLE);
}

TEST_F(Collector, ABusyThreadsStackShrinksWhileMarking)
{
    lua_State* th = root(luaE_newthread(L), LUA_TTHREAD);
    luaD_reallocstack(th, 400, 0);
    luaD_reallocCI(th, 64);
    finishCycle();
    // The 400 slots asked for became 405 with the reserve. Shrinking asks for 405 / 2 = 202 and
    // adds EXTRA_STACK again; stack_last leaves that reserve out.
    EXPECT_EQ(th->stacksize, 405 / 2 + EXTRA_STACK);
    EXPECT_EQ(th->size_ci, 32);
    EXPECT_EQ(th->stack_last, th->stack + 405 / 2);
}

TEST_F(Collector, AFailedShrinkLeavesTheThreadWholeAndTheCycleGoesOn)
{
    lua_State* th = root(luaE_newthread(L), LUA_TTHREAD);
    luaD_reallocstack(th, 400, 0);
    luaD_reallocCI(th, 64);
    sethvalue(th->top, luaH_new(L, 0, 0));
    th->top++;
    // The allocator numbers its requests, so this makes the next one fail, which is the first
    // attempt to shrink the thread.
    allocator.failAllocation(allocator.allocations + 1);
    finishCycle();
    EXPECT_EQ(th->stacksize, 405);
    // Neither the stack nor the call frames have changed, and the value on the stack is still
    // there. The failure is used up, so the next cycle can shrink them.
    EXPECT_EQ(th->size_ci, 64);
    EXPECT_EQ(th->top[-1].tt, LUA_TTABLE);

    finishCycle();
    EXPECT_EQ(th->size_ci, 32);
}

TEST_F(Collector, TheMainThreadKeepsWhatIsAboveItsTopUntilTheAtomicStep)
{
    // Enough tables to keep marking from finishing within the two steps below, the first of which
    // just marks the roots.
    for (int i = 0; i < 300; i++)
        rootedTable();
    sethvalue(L->top + 1, luaH_new(L, 0, 0));
    g->GCthreshold = 0;
    luaC_step(L, true);
    luaC_step(L, true);
    ASSERT_EQ(g->gcstate, GC_MARK);
    EXPECT_EQ(L->top[1].tt, LUA_TTABLE);
    stepUntil(GC_SWEEP);
    EXPECT_TRUE(ttisnil(L->top + 1));
}

// Barriers.

TEST_F(Collector, ATableBarrierRegraysInMarkAndMarksInRemark)
{
    for (int i = 0; i < 300; i++)
        rootedTable(); // enough to keep marking going for a few steps
    LuaTable* holder = rootedTable(); // the top of the stack is traversed first
    g->GCthreshold = 0;
    luaC_step(L, true);
    // The barrier acts on black holders only, so the table must have been traversed before the
    // store is made.
    while (!isblack(obj2gco(holder)))
        luaC_step(L, true);
    ASSERT_EQ(g->gcstate, GC_MARK);

    LuaTable* fresh = luaH_new(L, 0, 0);
    setField(holder, "fresh", tablevalue(fresh));
    EXPECT_TRUE(isgray(obj2gco(holder)));
    // The table waits in this list to be traversed again, which is when the new value gets marked.
    // Until then the value may stay white, because a gray table pointing to it does not break the
    // colour invariant.
    EXPECT_EQ(g->regraylist, obj2gco(holder));
    EXPECT_TRUE(iswhite(obj2gco(fresh)));
    expectColourInvariant(L);

    // In remark, a store into a table traversed earlier marks the value instead.
    stepUntil(GC_REMARK);
    LuaTable* traversed = hvalue(L->base);
    ASSERT_TRUE(isblack(obj2gco(traversed)));
    LuaTable* late = luaH_new(L, 0, 0);
    setField(traversed, "late", tablevalue(late));
    // The table stays black and just the new value is marked, so a store does not cost another
    // pass over the whole table this late in the cycle.
    EXPECT_TRUE(isblack(obj2gco(traversed)));
    EXPECT_FALSE(iswhite(obj2gco(late)));
    expectColourInvariant(L);
    finishCycle();
    luaC_fullgc(L);
    EXPECT_EQ(hvalue(field(holder, "fresh")), fresh);
    EXPECT_EQ(hvalue(field(traversed, "late")), late);
    // Globals and registry, the 300 tables plus the holder, and the two stored late.
    EXPECT_EQ(countObjects(LUA_TTABLE), 2u + 301u + 2u);
}

TEST_F(Collector, ForwardThreadAndUpvalueBarriers)
{
    for (int i = 0; i < 300; i++)
        rootedTable();
    Udata* u = root(luaU_newudata(L, 8, 0), LUA_TUSERDATA);
    lua_State* th = root(luaE_newthread(L), LUA_TTHREAD);
    StkId slot = th->top++;
    setnvalue(slot, 1);
    UpVal* uv = root(luaF_findupval(th, slot), LUA_TUPVAL);

    g->GCthreshold = 0;
    luaC_step(L, true);
    while (!isblack(obj2gco(th)))
        luaC_step(L, true);
    ASSERT_TRUE(isblack(obj2gco(u)));
    ASSERT_EQ(g->gcstate, GC_MARK);

    // Forward: the new metatable is marked at once.
    LuaTable* mt = luaH_new(L, 0, 0);
    u->metatable = mt;
    lua_TValue mtv = tablevalue(mt);
    luaC_barrier(L, u, &mtv);
    EXPECT_FALSE(iswhite(obj2gco(mt)));

    // Thread: a black thread about to be written turns gray and is looked at again.
    luaC_threadbarrier(th);
    // The barrier goes before the push. Writes to a thread's stack have no barrier of their own,
    // so the gray thread has to be traversed again to find what was pushed.
    EXPECT_TRUE(isgray(obj2gco(th)));
    EXPECT_EQ(g->regraylist, obj2gco(th));
    LuaTable* pushed = luaH_new(L, 0, 0);
    sethvalue(th->top, pushed);
    th->top++;

    // Upvalue: closing a gray open upvalue blackens it and marks its new value.
    LuaTable* captured = luaH_new(L, 0, 0);
    sethvalue(slot, captured);
    // An open upvalue stays gray after it is reached, since its value lives in a stack slot that
    // can change without a barrier.
    ASSERT_TRUE(isgray(obj2gco(uv)));
    luaF_close(th, slot);
    EXPECT_TRUE(isblack(obj2gco(uv)));
    // Closing copies the value into the upvalue, which no longer depends on the thread's stack;
    // being black, it must not point to a white object.
    EXPECT_FALSE(iswhite(obj2gco(captured)));

    finishCycle();
    luaC_fullgc(L);
    EXPECT_EQ(u->metatable, mt);
    EXPECT_EQ(hvalue(th->top - 1), pushed);
    EXPECT_EQ(hvalue(uv->v), captured);
    // Globals and registry, 300 rooted tables, then mt, pushed and captured: 2 + 300 + 3 = 305.
    EXPECT_EQ(countObjects(LUA_TTABLE), 305u);

    // Outside marking, the forward barrier whitens the holder instead (no page is swept yet).
    stepUntil(GC_SWEEP);
    ASSERT_TRUE(isblack(obj2gco(u)));
    LuaTable* other = luaH_new(L, 0, 0);
    lua_TValue ov = tablevalue(other);
    u->metatable = other;
    luaC_barrier(L, u, &ov);
    // White here is the colour of new objects, so this sweep leaves the userdata alone, and
    // further stores into it do not trigger the barrier again.
    EXPECT_TRUE(iswhite(obj2gco(u)));
    luaC_fullgc(L);
    EXPECT_EQ(u->metatable, other);
}

// Stress: a step at every allocation check, with the invariants checked after each step.

TEST_F(Collector, AMutatingWorkloadUnderAStepAtEveryAllocationCheck)
{
    stressCollector(L);
    Proto* proto = root(luaF_newproto(L), LUA_TPROTO);
    LuaTable* list = rootedTable();
    LuaTable* weak = luaH_new(L, 0, 0);
    setField(list, "weak", tablevalue(weak));
    LuaTable* mt = luaH_new(L, 0, 1);
    setField(weak, "mt", tablevalue(mt)); // keeps the metatable alive through a strong path
    *luaH_setstr(L, mt, g->tmname[TM_MODE]) = stringvalue(luaS_new(L, "k"));
    luaC_barriert(L, mt, L->base); // any value: the barrier only tests colours
    weak->metatable = mt;

    // Objects go on the stack as soon as they exist, as the API keeps them, and every allocation
    // check comes before an allocation, as the API runs it.
    int cycles = 0;
    for (int i = 0; i < 3000; i++)
    {
        // The check comes before the allocation. Placed between an allocation and its store, it
        // could free the object while only a C++ local refers to it.
        luaC_checkGC(L);
        LuaTable* node = root(luaH_new(L, 1, 1), LUA_TTABLE);
        luaC_checkGC(L);
        lua_TValue text = stringvalue(luaS_new(L, ("node " + std::to_string(i)).c_str()));
        *luaH_setnum(L, node, 1) = text;
        luaC_barriert(L, node, &text);
        if (i % 10 == 0)
        {
            // A coroutine left suspended with its text captured by a closure the node keeps.
            luaC_checkGC(L);
            lua_State* co = root(luaE_newthread(L), LUA_TTHREAD);
            // Must come before the write to the coroutine's stack, which would otherwise go
            // unnoticed if the thread were black.
            luaC_threadbarrier(co);
            *co->top++ = text;
            luaC_checkGC(L);
            Closure* cl = luaF_newLclosure(L, 1, L->globals, proto);
            setupvalue(&cl->l.uprefs[0], luaF_findupval(co, co->top - 1));
            lua_TValue clv;
            setclvalue(&clv, cl);
            *luaH_setnum(L, node, 2) = clv;
            luaC_barriert(L, node, &clv);
            // Pops the coroutine. Its closure is already stored in the node, so the thread becomes
            // garbage while its open upvalue is still in use and has to be closed with the text in
            // it.
            L->top--;
        }
        luaC_checkGC(L);
        lua_TValue value = tablevalue(node);
        *luaH_setnum(L, list, i + 1) = value;
        luaC_barriert(L, list, &value);
        // Every third node is dropped again; every node is a weak key of its index.
        if (i % 3 == 2)
            setnilvalue(luaH_setnum(L, list, i));
        // The node is still on the stack during this check and during the store into the weak
        // table; it is popped after both.
        luaC_checkGC(L);
        setnvalue(luaH_set(L, weak, &value), i);
        L->top--;
        expectColourInvariant(L);
        expectCategoriesSumToTotal(L);
        // Counts the rounds that end with the collector paused, to show further down that the
        // workload spanned several cycles.
        cycles += g->gcstate == GC_PAUSE;
        // Stops at the first broken invariant, which would otherwise be reported again in each of
        // the remaining rounds.
        if (HasFailure())
            return;
    }
    // Stress mode has to end before the checks below; this also runs a full collection, so the
    // counts at the end are exact.
    unstressCollector(L);
    EXPECT_GT(cycles, 2);

    for (int i = 0; i < 3000; i++)
    {
        const lua_TValue* v = luaH_getnum(list, i + 1);
        // Round i clears index i, where round i - 1 stored its node. Round 5, for example, clears
        // index 5, which held node 4, so the missing nodes are those with i % 3 == 1.
        if (i % 3 == 1)
        {
            EXPECT_TRUE(ttisnil(v)) << i;
            continue;
        }
        ASSERT_EQ(v->tt, LUA_TTABLE) << i;
        EXPECT_EQ(std::string(getstr(tsvalue(luaH_getnum(hvalue(v), 1)))), "node " + std::to_string(i));
        EXPECT_EQ(nvalue(luaH_get(weak, v)), i);
        if (i % 10 == 0)
        {
            UpVal* uv = upvalue(&clvalue(luaH_getnum(hvalue(v), 2))->l.uprefs[0]);
            // The coroutine was popped and collected long ago, so the upvalue must own its text by
            // now.
            ASSERT_FALSE(upisopen(uv)) << i;
            EXPECT_EQ(std::string(getstr(tsvalue(uv->v))), "node " + std::to_string(i));
        }
    }
    EXPECT_EQ(countObjects(LUA_TTHREAD), 1u);
    // Globals, registry, list, weak and mt make 5, and 1000 of the 3000 nodes were dropped. The
    // weak table must not have kept any of those alive.
    EXPECT_EQ(countObjects(LUA_TTABLE), 5u + 2000u);
}

} // namespace
