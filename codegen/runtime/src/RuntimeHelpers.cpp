#include "Vorn/RuntimeHelpers.h"

#include "Vorn/Bytecode.h"

#include "ldebug.h"
#include "ldo.h"
#include "lfunc.h"
#include "lgc.h"
#include "ltable.h"
#include "ltm.h"
#include "ludata.h"
#include "lvm.h"

VORN_FASTFLAG(VornDirectFieldGet)

namespace Vorn
{
namespace CodeGen
{

// Generic-for over a table keeps its position in a light userdata of the tag above the host range.
static const int kIterationMarkerTag = LUA_LUTAG_LIMIT;

static void setIterationMarker(lua_TValue* o, int position)
{
    setpvalue(o, reinterpret_cast<void*>(uintptr_t(uint32_t(position))), kIterationMarkerTag);
}

static Closure* runningClosure(lua_State* L)
{
    return clvalue(L->ci->func);
}

static Proto* runningProto(lua_State* L)
{
    return runningproto(L->ci, runningClosure(L));
}

// Keyed lookups report the node slot they found, and the instruction keeps it as its next guess.
static void writeSlotPrediction(const uint32_t* pc, int slot)
{
    uint32_t* word = const_cast<uint32_t*>(pc);
    *word = (*word & 0x00ffffffu) | (uint32_t(uint8_t(slot)) << 24);
}

// The node of h that the instruction's guess designates, when it holds key with a value.
static LuaNode* predictedNode(LuaTable* h, uint32_t insn, TString* key)
{
    LuaNode* n = gnode(h, INSN_C(insn) & h->nodemask8);
    return gkey(n)->tt == LUA_TSTRING && gkey(n)->value.gc == obj2gco(key) && !ttisnil(gval(n)) ? n : nullptr;
}

// The metamethod of the event in mt when it is a C function, else null.
static const lua_TValue* cMetamethod(lua_State* L, LuaTable* mt, TMS event)
{
    if (!mt || fasttmabsent(mt, event))
        return nullptr;
    const lua_TValue* fn = luaT_gettm(mt, event, L->global->tmname[event]);
    return fn && ttisfunction(fn) && clvalue(fn)->isC ? fn : nullptr;
}

// The metamethod of the event in mt, or null.
static const lua_TValue* metamethod(lua_State* L, LuaTable* mt, TMS event)
{
    return mt && !fasttmabsent(mt, event) ? luaT_gettm(mt, event, L->global->tmname[event]) : nullptr;
}

// Calls the C metamethod fn with the operands pushed above the top; with res not negative its first
// result goes to register res. The instruction's slot guess travels through the call.
static void callCMetamethod(
    lua_State* L, const uint32_t* pc, const lua_TValue* fn, int res, const lua_TValue* a, const lua_TValue* b, const lua_TValue* c = nullptr)
{
    StkId top = L->top;
    setobj(top++, fn);
    setobj(top++, a);
    setobj(top++, b);
    if (c)
        setobj(top++, c);
    L->top = top;
    L->cachedslot = INSN_C(*pc);
    L->ci->savedpc = pc + 2;
    luaV_callTM(L, c ? 3 : 2, res);
    writeSlotPrediction(pc, L->cachedslot);
}

using TableAccess = void (*)(lua_State* L, const lua_TValue* t, const lua_TValue* key, StkId val);

// Indexing or assignment through the metamethods (luaV_gettable or luaV_settable), the node guess
// going in and the slot found coming back.
static void accessGuessed(lua_State* L, const uint32_t* pc, TableAccess access, const lua_TValue* t, int guess, const lua_TValue* key, StkId ra)
{
    L->cachedslot = guess;
    L->ci->savedpc = pc + 2;
    access(L, t, key, ra);
    writeSlotPrediction(pc, L->cachedslot);
}

// A global through the running closure's environment, the guess masked to its size.
static const uint32_t* accessGlobal(lua_State* L, const uint32_t* pc, TableAccess access, lua_TValue* base, lua_TValue* k)
{
    LuaTable* env = runningClosure(L)->env;
    lua_TValue table;
    sethvalue(&table, env);
    accessGuessed(L, pc, access, &table, INSN_C(*pc) & env->nodemask8, k + pc[1], base + INSN_A(*pc));
    return pc + 2;
}

// The constant of a keyed access: the userdata forms keep its index in the low half of aux.
static lua_TValue* keyConstant(const uint32_t* pc, lua_TValue* k)
{
    uint8_t op = INSN_OP(*pc);
    bool userdataForm = op == VOP_GETUDATAKS || op == VOP_SETUDATAKS || op == VOP_NAMECALLUDATA;
    return k + (userdataForm ? pc[1] & 0xffff : pc[1]);
}

bool forgLoopTableIter(lua_State* L, LuaTable* h, int index, lua_TValue* ra)
{
    int sizearray = h->sizearray;
    while (unsigned(index) < unsigned(sizearray))
    {
        lua_TValue* element = &h->array[index++];
        if (!ttisnil(element))
        {
            setIterationMarker(ra + 2, index);
            setnvalue(ra + 3, double(index));
            setobj(ra + 4, element);
            return true;
        }
    }
    return forgLoopNodeIter(L, h, index, ra);
}

bool forgLoopNodeIter(lua_State* L, LuaTable* h, int index, lua_TValue* ra)
{
    (void)L;
    int sizearray = h->sizearray;
    for (int i = index - sizearray; i < sizenode(h); ++i)
    {
        LuaNode* n = gnode(h, i);
        if (!ttisnil(gval(n)))
        {
            setIterationMarker(ra + 2, sizearray + i + 1);
            ra[3].value = gkey(n)->value;
            ra[3].extra = gkey(n)->extra;
            ra[3].tt = int(gkey(n)->tt);
            setobj(ra + 4, gval(n));
            return true;
        }
    }
    return false;
}

// Calls the iterator with copies of the loop's three registers above them; false when the call
// yielded.
static bool callIterator(lua_State* L, int raIndex, int aux, bool yieldable)
{
    StkId ra = L->base + raIndex;
    setobj(ra + 3, ra);
    setobj(ra + 4, ra + 1);
    setobj(ra + 5, ra + 2);
    L->top = ra + 6;
    if (yieldable)
    {
        if (luaD_performcally(L, ra + 3, uint8_t(aux)))
            return false;
    }
    else
        luaD_call(L, ra + 3, uint8_t(aux));
    L->top = L->ci->top;
    return true;
}

// The control value becomes the iterator's first result; true while that is not nil.
static bool continueLoop(lua_State* L, int raIndex)
{
    StkId ra = L->base + raIndex;
    setobj(ra + 2, ra + 3);
    return !ttisnil(ra + 3);
}

int forgLoopNonTableFallback(lua_State* L, int raIndex, int aux)
{
    if (!callIterator(L, raIndex, aux, true))
        return -1;
    return continueLoop(L, raIndex) ? 1 : 0;
}

bool forgLoopNonTableFallback_DEPRECATED(lua_State* L, int raIndex, int aux)
{
    callIterator(L, raIndex, aux, false);
    return continueLoop(L, raIndex);
}

void forgPrepXnextFallback(lua_State* L, lua_TValue* ra, int pc)
{
    if (ttisfunction(ra))
        return;
    L->ci->savedpc = runningProto(L)->code + pc;
    luaG_typeerrorL(L, ra, "iterate over");
}

Closure* callProlog(lua_State* L, lua_TValue* ra, lua_TValue* argtop, int nresults)
{
    if (!ttisfunction(ra))
    {
        // The metamethod takes the callee's place, the callee becoming its first argument.
        L->top = argtop;
        luaV_tryfuncTM(L, ra);
        argtop++;
    }

    Closure* cl = clvalue(ra);
    vorn_promoteclosure(cl);
    Proto* proto = FFlag::VornCIProto.value && !cl->isC ? cl->l.p : nullptr;
    L->top = argtop;
    luaD_pushframe(L, ra, proto, nresults, cl->stacksize);
    return cl;
}

void callEpilogC(lua_State* L, int nresults, int n)
{
    CallInfo* ci = L->ci;
    StkId res = luaD_moveresults(ci->func, L->top - n, L->top, nresults);
    L->ci = ci - 1;
    L->base = L->ci->base;
    L->top = nresults == LUA_MULTRET ? res : L->ci->top;
}

Closure* callFallback(lua_State* L, lua_TValue* ra, lua_TValue* argtop, int nresults)
{
    Closure* cl = callProlog(L, ra, argtop, nresults);
    if (!cl->isC)
    {
        luaD_enterluaframe(L, L->ci, cl);
        return cl;
    }

    int n = cl->c.f(L);
    if (n < 0)
        return callYielded();
    callEpilogC(L, nresults, n);
    return nullptr;
}

Udata* newUserdata(lua_State* L, size_t s, int tag)
{
    Udata* u = luaU_newudata(L, s, tag);
    if (tag >= 0 && tag < LUA_UTAG_LIMIT)
        u->metatable = L->global->udatamt[tag];
    return u;
}

void getImport(lua_State* L, lua_TValue* res, unsigned id, unsigned pc)
{
    Proto* p = runningProto(L);
    L->ci->savedpc = p->code + pc;
    luaV_getimport(L, runningClosure(L)->env, p->k, res, id, false);
}

const uint32_t* executeGETGLOBAL(lua_State* L, const uint32_t* pc, lua_TValue* base, lua_TValue* k)
{
    return accessGlobal(L, pc, luaV_gettable, base, k);
}

const uint32_t* executeSETGLOBAL(lua_State* L, const uint32_t* pc, lua_TValue* base, lua_TValue* k)
{
    return accessGlobal(L, pc, luaV_settable, base, k);
}

// A table without a metatable is read directly, the node found becoming the instruction's guess.
static void getTableField(lua_State* L, const uint32_t* pc, StkId rb, const lua_TValue* key, StkId ra)
{
    LuaTable* h = hvalue(rb);
    if (h->metatable)
    {
        accessGuessed(L, pc, luaV_gettable, rb, INSN_C(*pc) & h->nodemask8, key, ra);
        return;
    }
    const lua_TValue* slot = luaH_getstr(h, tsvalue(key));
    if (slot != luaO_nilobject)
        writeSlotPrediction(pc, gval2slot(h, slot));
    setobj(ra, slot);
}

// A host getter registered for the userdata's tag and this field: called with the payload.
static bool getDirectField(lua_State* L, const uint32_t* pc, Udata* u, TString* key, StkId ra)
{
    LuaTable* fields = u->tag < LUA_UDATA_RECORDS ? L->global->udatafieldget[u->tag] : nullptr;
    if (!fields)
        return false;

    const lua_TValue* getter = nullptr;
    if (LuaNode* n = predictedNode(fields, *pc, key))
        getter = gval(n);
    else if (const lua_TValue* slot = luaH_getstr(fields, key); !ttisnil(slot))
    {
        writeSlotPrediction(pc, gval2slot(fields, slot));
        getter = slot;
    }
    if (!getter)
        return false;

    reinterpret_cast<void (*)(void*, lua_TValue*)>(pvalue(getter))(u->data, ra);
    return true;
}

// x, y or z in either case names a vector component; -1 for any other key.
static int vectorComponent(const TString* key)
{
    if (key->len != 1)
        return -1;
    int component = (getstr(key)[0] | 0x20) - 'x';
    return component >= 0 && component < 3 ? component : -1;
}

static double vectorComponentValue(const lua_TValue* v, int component)
{
    return component == 2 ? double(vecz(v)) : double(v->value.v[component]);
}

const uint32_t* executeGETTABLEKS(lua_State* L, const uint32_t* pc, lua_TValue* base, lua_TValue* k)
{
    StkId ra = base + INSN_A(*pc);
    StkId rb = base + INSN_B(*pc);
    const lua_TValue* key = keyConstant(pc, k);

    if (ttistable(rb))
    {
        getTableField(L, pc, rb, key, ra);
        return pc + 2;
    }

    if (ttype(rb) == LUA_TUSERDATA)
    {
        Udata* u = uvalue(rb);
        if (FFlag::VornDirectFieldGet.value && getDirectField(L, pc, u, tsvalue(key), ra))
            return pc + 2;
        if (const lua_TValue* fn = cMetamethod(L, u->metatable, TM_INDEX))
        {
            callCMetamethod(L, pc, fn, INSN_A(*pc), rb, key);
            return pc + 2;
        }
    }
    else if (ttisvector(rb))
    {
        int component = vectorComponent(tsvalue(key));
        if (component >= 0)
        {
            setnvalue(ra, vectorComponentValue(rb, component));
            return pc + 2;
        }
        if (const lua_TValue* fn = cMetamethod(L, L->global->basicmt[LUA_TVECTOR], TM_INDEX))
        {
            callCMetamethod(L, pc, fn, INSN_A(*pc), rb, key);
            return pc + 2;
        }
    }

    L->ci->savedpc = pc + 2;
    luaV_gettable(L, rb, key, ra);
    return pc + 2;
}

// A table whose metatable may handle the write, or a read-only one, goes through the metamethods.
static void setTableField(lua_State* L, const uint32_t* pc, StkId rb, const lua_TValue* key, StkId ra)
{
    LuaTable* h = hvalue(rb);
    if ((h->metatable && !fasttmabsent(h->metatable, TM_NEWINDEX)) || h->readonly)
    {
        accessGuessed(L, pc, luaV_settable, rb, INSN_C(*pc) & h->nodemask8, key, ra);
        return;
    }
    L->ci->savedpc = pc + 2;
    lua_TValue* slot = luaH_setstr(L, h, tsvalue(key));
    writeSlotPrediction(pc, gval2slot(h, slot));
    setobj(slot, ra);
    luaC_barriert(L, h, ra);
}

const uint32_t* executeSETTABLEKS(lua_State* L, const uint32_t* pc, lua_TValue* base, lua_TValue* k)
{
    StkId ra = base + INSN_A(*pc);
    StkId rb = base + INSN_B(*pc);
    const lua_TValue* key = keyConstant(pc, k);

    if (ttype(rb) == LUA_TUSERDATA)
    {
        if (const lua_TValue* fn = cMetamethod(L, uvalue(rb)->metatable, TM_NEWINDEX))
        {
            callCMetamethod(L, pc, fn, -1, rb, key, ra);
            return pc + 2;
        }
    }
    else if (ttistable(rb))
    {
        setTableField(L, pc, rb, key, ra);
        return pc + 2;
    }

    L->ci->savedpc = pc + 2;
    luaV_settable(L, rb, key, ra);
    return pc + 2;
}

// The method of a value whose metatable's __index is a table: the guessed node of that table
// answers at once when it holds the key.
static void getMethodThroughIndexTable(lua_State* L, const uint32_t* pc, LuaTable* index, StkId object, const lua_TValue* key, StkId ra)
{
    if (LuaNode* n = predictedNode(index, *pc, tsvalue(key)))
    {
        setobj(ra, gval(n));
        return;
    }
    accessGuessed(L, pc, luaV_gettable, object, INSN_C(*pc) & index->nodemask8, key, ra);
}

// Finds the method for a value that has no __namecall.
static void getMethod(lua_State* L, const uint32_t* pc, LuaTable* mt, StkId object, const lua_TValue* key, StkId ra)
{
    if (ttistable(object))
    {
        accessGuessed(L, pc, luaV_gettable, object, INSN_C(*pc), key, ra);
        return;
    }
    const lua_TValue* index = metamethod(L, mt, TM_INDEX);
    if (index && ttistable(index))
    {
        getMethodThroughIndexTable(L, pc, hvalue(index), object, key, ra);
        return;
    }
    L->ci->savedpc = pc + 2;
    luaV_gettable(L, object, key, ra);
}

const uint32_t* executeNAMECALL(lua_State* L, const uint32_t* pc, lua_TValue* base, lua_TValue* k)
{
    int a = INSN_A(*pc);
    StkId ra = base + a;
    StkId rb = base + INSN_B(*pc);
    const lua_TValue* key = keyConstant(pc, k);
    // Tables look their methods up by key first; their metatable matters only through indexing.
    LuaTable* mt = ttistable(rb) ? nullptr : ttype(rb) == LUA_TUSERDATA ? uvalue(rb)->metatable : L->global->basicmt[ttype(rb)];

    // The object moves first: the lookups below may run code that moves the stack.
    setobj(ra + 1, rb);
    if (const lua_TValue* namecall = metamethod(L, mt, TM_NAMECALL))
    {
        setobj(ra, namecall);
        L->namecall = tsvalue(key);
        return pc + 2;
    }

    getMethod(L, pc, mt, ra + 1, key, ra);
    ra = L->base + a;
    if (ttisnil(ra))
        luaG_methoderror(L, ra + 1, tsvalue(key));
    return pc + 2;
}

const uint32_t* executeSETLIST(lua_State* L, const uint32_t* pc, lua_TValue* base, lua_TValue* k)
{
    (void)k;
    int b = INSN_B(*pc);
    int count = INSN_C(*pc) - 1;
    int first = int(pc[1]);
    if (count == LUA_MULTRET)
    {
        count = int(L->top - (base + b));
        L->top = L->ci->top;
    }

    StkId ra = base + INSN_A(*pc);
    if (!ttistable(ra))
        return nullptr;

    LuaTable* h = hvalue(ra);
    int last = first + count - 1;
    if (last > h->sizearray)
    {
        L->ci->savedpc = pc + 2;
        luaH_resizearray(L, h, last);
    }

    StkId source = L->base + b;
    for (int i = 0; i < count; ++i)
        setobj(&h->array[first - 1 + i], source + i);
    if (isblack(obj2gco(h)))
        luaC_barrierback(L, obj2gco(h), &h->graynext);
    return pc + 2;
}

const uint32_t* executeFORGPREP(lua_State* L, const uint32_t* pc, lua_TValue* base, lua_TValue* k)
{
    (void)k;
    int a = INSN_A(*pc);
    StkId ra = base + a;
    const uint32_t* target = pc + 1 + INSN_D(*pc);
    if (ttisfunction(ra))
        return target;

    LuaTable* mt = ttistable(ra) ? hvalue(ra)->metatable : ttype(ra) == LUA_TUSERDATA ? uvalue(ra)->metatable : nullptr;
    if (const lua_TValue* iter = metamethod(L, mt, TM_ITER))
    {
        // The iterator, state and control come from calling __iter with the object.
        setobj(ra + 1, ra);
        setobj(ra, iter);
        L->top = ra + 2;
        L->ci->savedpc = pc + 1;
        luaD_call(L, ra, 3);
        L->top = L->ci->top;
        ra = L->base + a;
        if (ttisnil(ra))
            luaG_typeerrorL(L, ra, "call");
        return target;
    }
    if (metamethod(L, mt, TM_CALL))
        return target;

    if (!ttistable(ra))
    {
        L->ci->savedpc = pc + 1;
        luaG_typeerrorL(L, ra, "iterate over");
    }
    setobj(ra + 1, ra);
    setIterationMarker(ra + 2, 0);
    setnilvalue(ra);
    return target;
}

// The extra arguments of the running vararg function lie just below its base.
static int extraArgumentCount(lua_State* L, const lua_TValue* base)
{
    return int(base - L->ci->func) - 1 - runningProto(L)->numparams;
}

void executeGETVARARGSMultRet(lua_State* L, const uint32_t* pc, lua_TValue* base, int rai)
{
    int n = extraArgumentCount(L, base);
    L->ci->savedpc = pc;
    if (L->stack_last - L->top <= n)
    {
        // Growing moves the stack: base is read again, or the copy would read the freed one.
        luaD_growstack(L, n);
        base = L->base;
    }

    StkId ra = base + rai;
    for (int j = 0; j < n; ++j)
        setobj(ra + j, base - n + j);
    L->top = ra + n;
}

void executeGETVARARGSConst(lua_State* L, lua_TValue* base, int rai, int count)
{
    int n = extraArgumentCount(L, base);
    StkId ra = base + rai;
    int j = 0;
    for (; j < count && j < n; ++j)
        setobj(ra + j, base - n + j);
    for (; j < count; ++j)
        setnilvalue(ra + j);
}

const uint32_t* executeDUPCLOSURE(lua_State* L, const uint32_t* pc, lua_TValue* base, lua_TValue* k)
{
    Closure* kcl = clvalue(k + INSN_D(*pc));
    const uint32_t* captures = pc + 1;
    L->ci->savedpc = pc + 1;
    if (luaF_dupclosure(L, runningClosure(L), kcl, base, base + INSN_A(*pc), captures) != kcl)
        luaC_checkGC(L);
    return captures + kcl->nupvalues;
}

const uint32_t* executePREPVARARGS(lua_State* L, const uint32_t* pc, lua_TValue* base, lua_TValue* k)
{
    (void)base;
    (void)k;
    // The frame's base is read from the state: the given one is stale once the stack grows.
    L->ci->savedpc = pc + 1;
    luaD_prepvarargs(L, INSN_A(*pc), runningClosure(L)->stacksize);
    return pc + 1;
}

} // namespace CodeGen
} // namespace Vorn
