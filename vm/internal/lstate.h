// The thread record, its call frames and the state all threads share.
// Native code addresses these records by field position, so the layouts are fixed.
#pragma once

#include "lobject.h"

// Lays out the memory that the interpreter, the C API and native code work on: one global_State
// per VM, one lua_State per thread and a CallInfo for each active call. A thread reaches shared
// state through global, its current frame through ci, and its values through base and top, which
// point into its own stack. The static_asserts pin the field offsets of these three records for
// 8-byte pointers, so adding, moving or resizing a field means changing the assertion and the
// native code that reads the field together. GCObject overlays the collectable types so that one
// pointer type can link and inspect them all.
#define LUA_SIZECLASSES 40

// Host userdata tags, and the two built-in ones after them.
#define LUA_UTAG_LIMIT 128
#define LUA_UTAG_PROXY 129
// Host tags run from 0 to 127 and the built-in ones are 128 and 129, which makes 130 records. An
// array of this size takes a built-in tag as index, while one of LUA_UTAG_LIMIT entries ends at
// 127.
#define LUA_UDATA_RECORDS 130

#define LUA_LUTAG_LIMIT 128

// Sizes tmname here because ltm.h, which holds the event enum, includes this header. ltm.h asserts
// that the two counts agree, so a new event needs both changed.
#define TM_N 21

// Every thread starts with these many frames and stack slots.
#define BASIC_CI_SIZE 8
#define BASIC_STACK_SIZE 40
#define EXTRA_STACK 5
// The first frame's room above its base.
#define LUA_MINSTACK 20

struct lua_Page;

// Status of a call that a yieldable call from C set up but left for the resuming code.
#define LUA_CALLPENDING 127

// Each flag is its own bit, so one frame can carry several of them in CallInfo::flags.
#define LUA_CALLINFO_RETURN (1 << 0)
#define LUA_CALLINFO_HANDLE (1 << 1)
#define LUA_CALLINFO_NATIVE (1 << 2)
#define LUA_CALLINFO_PENDING (1 << 3)

// A frame holds raw pointers into the thread's stack, so they go stale whenever growth moves the
// stack, unless they are rewritten with it.
struct CallInfo
{
    StkId base;
    StkId func;
    // The limit of the slots this frame may use, not its live top, which is lua_State::top. The C
    // API raises it when it reserves room.
    StkId top;
    // Read as the running prototype only while VornCIProto is on. With the flag off, runningproto
    // takes the prototype from the closure instead.
    Proto* proto;
    const uint32_t* savedpc;

    int nresults;
    unsigned int flags;
};

// Five pointers take 40 bytes and two 4-byte fields fill the rest up to 48, so there is no padding
// for a new field to hide in.
static_assert(offsetof(CallInfo, base) == 0 && offsetof(CallInfo, func) == 8 && offsetof(CallInfo, top) == 16 && offsetof(CallInfo, proto) == 24 &&
        offsetof(CallInfo, savedpc) == 32 && offsetof(CallInfo, nresults) == 40 && offsetof(CallInfo, flags) == 44 && sizeof(CallInfo) == 48,
    "frame layout");

struct stringtable
{
    TString** slots;
    uint32_t used;
    int slotcount;
};

static_assert(sizeof(stringtable) == 16, "string table layout");

struct Closure;

// Native execution plugs in here.
struct lua_ExecutionCallbacks
{
    void* context;
    void (*close)(lua_State* L);
    void (*destroy)(lua_State* L, Proto* proto);
    int (*enter)(lua_State* L, Proto* proto);
    void (*disable)(lua_State* L, Proto* proto);
    size_t (*getmemorysize)(lua_State* L, Proto* proto);
    uint8_t (*userdataremap)(lua_State* L, const char* str, size_t len);
    void* (*getcounterdata)(lua_State* L, Proto* proto, size_t* count);
    void (*inlinehit)(lua_State* L, Closure* caller, Closure* callee, unsigned site);
};

// The sizes matter because the records lie back to back in global_State: cb starts at 1288, 80
// bytes later ecb starts at 1368, and 72 bytes after that ecbdata starts at 1440.
static_assert(sizeof(lua_Callbacks) == 10 * sizeof(void*), "ten host callback slots");
static_assert(sizeof(lua_ExecutionCallbacks) == 9 * sizeof(void*), "nine execution callback slots");

// Direct member access of one userdata tag, registered by the host.
struct lua_UdataAccess
{
    // The three handlers are copies taken from the tag's metatable at registration, so later
    // changes to the metatable do not reach them. The function pointers below are stored only for
    // events whose handler was found.
    lua_TValue index;
    lua_TValue newindex;
    lua_TValue namecall;

    void (*indexfn)(lua_State* L, void* payload, int atom, uint16_t* slot, int tag);
    void (*newindexfn)(lua_State* L, void* payload, int atom, uint16_t* slot, int tag);
    int (*namecallfn)(lua_State* L, void* payload, int atom, uint16_t* slot, int tag);
};

static_assert(sizeof(lua_UdataAccess) == 72, "userdata access record layout");

#define GC_ERRORHISTORY 32

// Bytes of the native side's area inside the global state.
#define LUA_EXECUTION_CALLBACK_DATA 512

struct global_State
{
    stringtable strings;

    lua_Alloc allocf;
    void* allocud;

    uint8_t currentwhite;
    uint8_t gcstate;
    uint8_t gcrunning; // set while a step runs, so a destructor's allocation cannot start another

    GCObject* graylist;
    GCObject* regraylist;
    GCObject* weaklist;

    // Collection is due once totalbytes reaches this value. SIZE_MAX serves as the stopped state,
    // and lua_gc tests for exactly that value.
    size_t GCthreshold;
    size_t totalbytes;

    int gcgoalpercent;
    int gcstepmulpercent;
    // Held in bytes, although lua_gc takes and returns this setting in kilobytes.
    int gcstepsizebytes;

    lua_Page* freepages[LUA_SIZECLASSES];
    lua_Page* freegcopages[LUA_SIZECLASSES];
    lua_Page* gcopages;
    lua_Page* sweeppage;

    lua_State* mainthread;
    UpVal openupvalhead;

    // Indexed by type tag, for types whose values carry no metatable of their own. One entry
    // therefore serves all values of that type in the VM.
    LuaTable* basicmt[LUA_T_COUNT];
    void* reserved0; // keeps the name tables at the offsets native code reads
    TString* ttname[LUA_T_COUNT];
    TString* tmname[TM_N];

    // One scratch slot for the whole VM, in which the API builds a value for the environment and
    // globals pseudo-indices. The next such lookup overwrites it, so its address must not be kept.
    lua_TValue pseudoslot;
    lua_TValue registry;
    // Head of the list of released registry references, with 0 for an empty list. Each released
    // entry holds the number of the next one.
    int registryfreeref;

    uint64_t randomstate;
    uint64_t pointerkey[4];
    void* reserved1; // keeps the callbacks at the offsets native code reads

    lua_Callbacks cb;
    lua_ExecutionCallbacks ecb;
    // Native code keeps its extra spill slots here; the VM only zeroes it.
    uint8_t ecbdata[LUA_EXECUTION_CALLBACK_DATA];

    // Indexed by userdata tag: 130 records of 72 bytes take 9360 bytes, from 1952 to memcatbytes
    // at 11312.
    lua_UdataAccess udataaccess[LUA_UDATA_RECORDS];

    size_t memcatbytes[LUA_MEMORY_CATEGORIES];

    lua_Destructor udatadtor[LUA_UTAG_LIMIT];
    LuaTable* udatamt[LUA_UTAG_LIMIT];
    TString* lightuserdataname[LUA_LUTAG_LIMIT];
    LuaTable* udatafieldget[LUA_UDATA_RECORDS];

    int32_t errorhistory[GC_ERRORHISTORY];
    int32_t errorhistorypos;
    int32_t errorsum;
    size_t atomicstartbytes;
    size_t cycleendbytes;
    size_t heapgoalbytes;
    double cyclestarttime;
    double atomicstarttime;
    double cycleendtime;

    unsigned int nextprotoid; // wraps to 0 once, and a counter of 0 gives every later prototype 0
};

static_assert(offsetof(global_State, strings) == 0 && offsetof(global_State, allocf) == 16 && offsetof(global_State, allocud) == 24 &&
        offsetof(global_State, currentwhite) == 32 && offsetof(global_State, gcstate) == 33 && offsetof(global_State, gcrunning) == 34 &&
        offsetof(global_State, graylist) == 40 && offsetof(global_State, regraylist) == 48 && offsetof(global_State, weaklist) == 56 &&
        offsetof(global_State, GCthreshold) == 64 && offsetof(global_State, totalbytes) == 72 && offsetof(global_State, gcgoalpercent) == 80 &&
        offsetof(global_State, gcstepmulpercent) == 84 && offsetof(global_State, gcstepsizebytes) == 88 && offsetof(global_State, freepages) == 96 &&
        offsetof(global_State, freegcopages) == 416 && offsetof(global_State, gcopages) == 736 && offsetof(global_State, sweeppage) == 744 &&
        offsetof(global_State, mainthread) == 752 && offsetof(global_State, openupvalhead) == 760,
    "global state layout: allocator and collector");
static_assert(offsetof(global_State, basicmt) == 800 && offsetof(global_State, reserved0) == 912 && offsetof(global_State, ttname) == 920 &&
        offsetof(global_State, tmname) == 1032 && offsetof(global_State, pseudoslot) == 1200 && offsetof(global_State, registry) == 1216 &&
        offsetof(global_State, registryfreeref) == 1232 && offsetof(global_State, randomstate) == 1240 &&
        offsetof(global_State, pointerkey) == 1248 && offsetof(global_State, reserved1) == 1280 && offsetof(global_State, cb) == 1288 &&
        offsetof(global_State, ecb) == 1368 && offsetof(global_State, ecbdata) == 1440 && offsetof(global_State, udataaccess) == 1952 &&
        offsetof(global_State, memcatbytes) == 11312 && offsetof(global_State, udatadtor) == 13360 && offsetof(global_State, udatamt) == 14384 &&
        offsetof(global_State, lightuserdataname) == 15408 && offsetof(global_State, udatafieldget) == 16432,
    "global state layout: names, callbacks and per-tag records");
// The last field ends at 17660 and the 8-byte alignment rounds the size up to 17664.
static_assert(offsetof(global_State, errorhistory) == 17472 && offsetof(global_State, errorhistorypos) == 17600 &&
        offsetof(global_State, errorsum) == 17604 && offsetof(global_State, atomicstartbytes) == 17608 &&
        offsetof(global_State, cycleendbytes) == 17616 && offsetof(global_State, heapgoalbytes) == 17624 &&
        offsetof(global_State, cyclestarttime) == 17632 && offsetof(global_State, atomicstarttime) == 17640 &&
        offsetof(global_State, cycleendtime) == 17648 && offsetof(global_State, nextprotoid) == 17656 && sizeof(global_State) == 17664,
    "global state layout: collector statistics");

// The header must come first so that a thread can be handled as a GCObject. It takes 3 bytes, the
// four byte fields end at 7, and one padding byte precedes top at 8.
struct lua_State
{
    CommonHeader;
    uint8_t status;

    uint8_t activememcat;

    uint8_t isactive;
    uint8_t singlestep;

    StkId top;
    StkId base;
    global_State* global;
    CallInfo* ci;
    // Room is measured as the distance from top to this pointer, so it has to move with the stack
    // on each growth.
    StkId stack_last;
    StkId stack;

    CallInfo* end_ci;
    // The bottom frame, which belongs to no function. ci equal to base_ci means that the thread is
    // not running a call.
    CallInfo* base_ci;

    int stacksize;
    int size_ci;

    unsigned short ccalldepth;
    unsigned short baseccalldepth;

    int cachedslot;

    LuaTable* globals;
    UpVal* openupval;
    GCObject* graynext;

    // Name of the method being called, read by lua_namecallatom. Null means there is no such name.
    TString* namecall;

    void* threaddata;
};

static_assert(offsetof(lua_State, status) == 3 && offsetof(lua_State, activememcat) == 4 && offsetof(lua_State, isactive) == 5 &&
        offsetof(lua_State, singlestep) == 6 && offsetof(lua_State, top) == 8 && offsetof(lua_State, base) == 16 &&
        offsetof(lua_State, global) == 24 && offsetof(lua_State, ci) == 32 && offsetof(lua_State, stack_last) == 40 &&
        offsetof(lua_State, stack) == 48 && offsetof(lua_State, end_ci) == 56 && offsetof(lua_State, base_ci) == 64 &&
        offsetof(lua_State, stacksize) == 72 && offsetof(lua_State, size_ci) == 76 && offsetof(lua_State, ccalldepth) == 80 &&
        offsetof(lua_State, baseccalldepth) == 82 && offsetof(lua_State, cachedslot) == 84 && offsetof(lua_State, globals) == 88 &&
        offsetof(lua_State, openupval) == 96 && offsetof(lua_State, graynext) == 104 && offsetof(lua_State, namecall) == 112 &&
        offsetof(lua_State, threaddata) == 120 && sizeof(lua_State) == 128,
    "thread layout");

// Any collectable object.
union GCObject
{
    // The members share the same leading header, so the type is read through gch before another
    // member is chosen.
    GCheader gch;
    TString ts;
    LuaTable h;
    Closure cl;
    Proto p;
    UpVal uv;
    Udata u;
    VornBuffer buf;
    VornClass cls;
    VornObject obj;
    lua_State th;
};

// These casts test nothing. Check the object's type tag before using a gco2 macro, or the fields
// of another type are read.
#define obj2gco(v) (reinterpret_cast<GCObject*>(v))
#define gco2ts(o) (&(o)->ts)
#define gco2h(o) (&(o)->h)
#define gco2th(o) (&(o)->th)
#define gco2cl(o) (&(o)->cl)
#define gco2p(o) (&(o)->p)
#define gco2uv(o) (&(o)->uv)
#define gco2u(o) (&(o)->u)
#define gco2buf(o) (&(o)->buf)
#define gco2class(o) (&(o)->cls)
#define gco2obj(o) (&(o)->obj)

#define G(L) ((L)->global)

lua_State* luaE_newthread(lua_State* L);
void luaE_freethread(lua_State* L, lua_State* L1, lua_Page* page);
