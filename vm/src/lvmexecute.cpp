// The interpreter. One loop body serves two instances: the normal one, which pays nothing
// for debugging, and the single-step one, which runs the step hook before each instruction.
// Handlers keep pc, base, k and cl in locals; anything that can run code, raise, allocate or
// move the stack stores the saved pc first and re-reads base afterwards.
#include "lvm.h"

#include "lbuiltins.h"

#include "lclass.h"
#include "ldebug.h"
#include "ldo.h"
#include "lfunc.h"
#include "lgc.h"
#include "lstring.h"
#include "ltable.h"
#include "ltm.h"

#include "Vorn/Bytecode.h"
#include "Vorn/Common.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

VORN_FASTFLAGVARIABLE(VornCIProto)
VORN_FASTFLAGVARIABLE(VornPromoteProto)
VORN_FASTFLAGVARIABLE(VornCallFeedback)
VORN_FASTFLAGVARIABLE(VornYieldIter2)
VORN_FASTFLAGVARIABLE(VornDirectFieldGet)
// The slow paths read it too; the fast paths leave class objects to them.
VORN_FASTFLAGVARIABLE(DebugVornUserDefinedClassesRuntime)

namespace
{

// VornDirectFieldGet also answers to its name with this version number appended.
template<typename T>
void setDirectFieldGetVersion(Vorn::FValue<T>* list)
{
    for (; list; list = list->next)
        if (strcmp(list->name, "VornDirectFieldGet") == 0)
            list->version = 3;
}

struct FlagVersions
{
    FlagVersions()
    {
        setDirectFieldGetVersion(Vorn::FValue<bool>::list);
        setDirectFieldGetVersion(Vorn::FValue<int>::list);
    }
} flagVersions;

} // namespace

// Branch hints: the handlers' fast paths are laid out straight, their fallbacks out of line.
#if defined(__GNUC__)
#define VM_LIKELY(x) __builtin_expect(!!(x), 1)
#define VM_UNLIKELY(x) __builtin_expect(!!(x), 0)
#define VM_NOINLINE __attribute__((noinline))
#else
#define VM_LIKELY(x) (x)
#define VM_UNLIKELY(x) (x)
#define VM_NOINLINE
#endif

// Built-in table iteration keeps its position in a light userdata of this tag, one above the
// range hosts may use, so no host value is mistaken for it.
static const int kIterationMarkerTag = LUA_LUTAG_LIMIT;

// Coverage counters stop at the largest value the 24-bit field holds.
static const int kCoverageCap = (1 << 23) - 1;

static inline float vecx(const lua_TValue* o)
{
    return o->value.v[0];
}

static inline float vecy(const lua_TValue* o)
{
    return o->value.v[1];
}

static inline void setiterationmarker(lua_TValue* o, uint32_t position)
{
    setpvalue(o, reinterpret_cast<void*>(intptr_t(int32_t(position))), kIterationMarkerTag);
}

static inline uint32_t iterationposition(const lua_TValue* o)
{
    return uint32_t(reinterpret_cast<uintptr_t>(pvalue(o)));
}

// Rewrites the slot prediction byte of the instruction at insn.
static inline void patchprediction(const uint32_t* insn, int slot)
{
    uint32_t* word = const_cast<uint32_t*>(insn);
    *word = (*word & 0x00FFFFFFu) | (uint32_t(uint8_t(slot)) << 24);
}

// Whether node n holds the string key with a value.
static inline bool nodeholds(const LuaNode* n, TString* key)
{
    return gkey(n)->tt == LUA_TSTRING && gkey(n)->value.gc == obj2gco(key) && !ttisnil(gval(n));
}

// The node of h that the prediction designates holds key with a value.
static inline LuaNode* predictednode(LuaTable* h, uint32_t insn, TString* key)
{
    LuaNode* n = gnode(h, INSN_C(insn) & h->nodemask8);
    if (VM_LIKELY(nodeholds(n, key)))
        return n;
    return nullptr;
}

// The node of the chain that starts at n holding the string key, or null.
static inline LuaNode* chainnode(LuaNode* n, TString* key)
{
    for (;;)
    {
        if (gkey(n)->tt == LUA_TSTRING && gkey(n)->value.gc == obj2gco(key))
            return n;
        if (gnext(n) == 0)
            return nullptr;
        n += gnext(n);
    }
}

// The value of key in h, through the instruction's prediction first and else through the key's
// chain, refreshing the prediction; null when h holds no value for the key.
static inline const lua_TValue* ownvalue(LuaTable* h, const uint32_t* insn, TString* key)
{
    if (LuaNode* n = predictednode(h, *insn, key))
        return gval(n);
    LuaNode* n = chainnode(gnode(h, key->hash & (sizenode(h) - 1)), key);
    if (!n || ttisnil(gval(n)))
        return nullptr;
    patchprediction(insn, int(n - h->node));
    return gval(n);
}

// What mt gives as __index, or null when it gives nothing.
static inline const lua_TValue* indexvalue(lua_State* L, LuaTable* mt)
{
    if (!mt || fasttmabsent(mt, TM_INDEX))
        return nullptr;
    // the event's main position first, where a metatable usually keeps it
    TString* name = L->global->tmname[TM_INDEX];
    LuaNode* n = gnode(mt, name->hash & (sizenode(mt) - 1));
    return VM_LIKELY(nodeholds(n, name)) ? gval(n) : luaT_gettm(mt, TM_INDEX, name);
}

// The table that mt gives as __index, or null when it gives none or something else.
static inline LuaTable* indextable(lua_State* L, LuaTable* mt)
{
    const lua_TValue* index = indexvalue(L, mt);
    return index && ttistable(index) ? hvalue(index) : nullptr;
}

// The value of the string key in h; the nil object when h holds none.
static inline const lua_TValue* stringvalue(LuaTable* h, TString* key)
{
    LuaNode* n = chainnode(gnode(h, key->hash & (sizenode(h) - 1)), key);
    return n ? gval(n) : luaO_nilobject;
}

// The value an import path names when each of its steps finds a value in a table, the way the
// generic walk finds it then; null when a step needs the generic walk (a metamethod, say).
static inline const lua_TValue* importvalue(LuaTable* env, const lua_TValue* k, uint32_t id)
{
    int count = int(id >> 30);
    const lua_TValue* value = nullptr;
    LuaTable* h = env;
    for (int part = 0; part < count; ++part)
    {
        if (part > 0)
        {
            if (!ttistable(value))
                return nullptr;
            h = hvalue(value);
        }
        const lua_TValue* key = &k[(id >> (20 - 10 * part)) & 1023];
        if (!ttisstring(key))
            return nullptr;
        value = stringvalue(h, tsvalue(key));
        if (ttisnil(value))
            return nullptr;
    }
    return value;
}

// Lookups through __index tables go this many levels deep before the generic lookup takes over.
static const int kInlineIndexLevels = 8;

// The value of key that the __index tables above h give, h holding none itself: the nil object
// when a level without __index ends the search, null when a level gives something other than
// a table (a function to call, say) or the levels run out, so that the generic lookup decides.
static const lua_TValue* inheritedvalue(lua_State* L, LuaTable* h, const uint32_t* insn, TString* key)
{
    for (int level = 0; level < kInlineIndexLevels; ++level)
    {
        const lua_TValue* index = indexvalue(L, h->metatable);
        if (!index)
            return luaO_nilobject;
        if (!ttistable(index))
            return nullptr;
        h = hvalue(index);
        if (const lua_TValue* value = ownvalue(h, insn, key))
            return value;
    }
    return nullptr;
}

// The value of key in h or else in the __index tables above it, found without calling out; null
// when the generic lookup must decide. Out of the handlers, whose registers it would crowd.
static VM_NOINLINE const lua_TValue* lookupfield(lua_State* L, LuaTable* h, const uint32_t* insn, TString* key)
{
    const lua_TValue* value = ownvalue(h, insn, key);
    return value ? value : inheritedvalue(L, h, insn, key);
}

// Whether a number key designates an array slot of a table without a metatable; the slot goes
// to *slot. Adding 1.5 * 2^52 leaves d rounded to an integer in the low bits of the sum, with
// none of the range tests that a conversion needs first; a key that is not exactly that integer
// fails the round trip, so only whole keys from 1 to sizearray are accepted. A flag rather than
// a null slot: the caller's branch is then this test itself, not a second one on the address.
static inline bool arrayslot(LuaTable* h, double d, lua_TValue** slot)
{
    double shifted = d + 6755399441055744.0;
    uint64_t bits;
    memcpy(&bits, &shifted, sizeof(bits));
    int i = int(int32_t(uint32_t(bits)));
    if (VM_UNLIKELY(h->metatable || double(i) != d || unsigned(i) - 1u >= unsigned(h->sizearray)))
        return false;
    *slot = &h->array[i - 1];
    return true;
}

// The event's handler in mt when it is a C function, else null.
static inline const lua_TValue* cmetamethod(lua_State* L, LuaTable* mt, TMS event)
{
    if (!mt || fasttmabsent(mt, event))
        return nullptr;
    const lua_TValue* fn = luaT_gettm(mt, event, L->global->tmname[event]);
    return fn && ttisfunction(fn) && clvalue(fn)->isC ? fn : nullptr;
}

static inline bool iscfunction(const lua_TValue* fn)
{
    return ttisfunction(fn) && clvalue(fn)->isC;
}

static inline bool isluafunction(const lua_TValue* fn)
{
    return ttisfunction(fn) && !clvalue(fn)->isC;
}

// Calls the C metamethod fn with the operands pushed at the top; its first result goes to
// register res of the running frame (none when res is negative).
static int callcmetamethod(
    lua_State* L, const lua_TValue* fn, int res, const lua_TValue* a, const lua_TValue* b = nullptr, const lua_TValue* c = nullptr)
{
    StkId top = L->top;
    setobj(top++, fn);
    setobj(top++, a);
    int nargs = 1;
    if (b)
    {
        setobj(top++, b);
        nargs++;
    }
    if (c)
    {
        setobj(top++, c);
        nargs++;
    }
    L->top = top;
    return luaV_callTM(L, nargs, res);
}

// Which operand of an arithmetic instruction is a constant: the compiler only makes number
// constants operands, so that one's tag needs no test.
enum class ConstantOperand
{
    none,
    left,
    right,
};

// The inline cases of an arithmetic instruction: numbers, and the vector forms the event
// allows. False leaves the instruction to a metamethod or the slow path.
template<TMS op, ConstantOperand constant>
static inline bool arithinline(StkId ra, const lua_TValue* rb, const lua_TValue* rc)
{
    constexpr bool vectorpair = op == TM_ADD || op == TM_SUB || op == TM_MUL || op == TM_DIV;
    constexpr bool vectornumber = op == TM_MUL || op == TM_DIV || op == TM_IDIV;
    constexpr bool numbervector = op == TM_MUL || op == TM_DIV;

    if (VM_LIKELY(constant == ConstantOperand::left || ttisnumber(rb)))
    {
        if (VM_LIKELY(constant == ConstantOperand::right || ttisnumber(rc)))
        {
            setnvalue(ra, (arithop<op, double>(nvalue(rb), nvalue(rc))));
            return true;
        }
        if (numbervector && ttisvector(rc))
        {
            float f = float(nvalue(rb));
            setvvalue(ra, arithop<op, float>(f, vecx(rc)), arithop<op, float>(f, vecy(rc)), arithop<op, float>(f, vecz(rc)));
            return true;
        }
        return false;
    }
    if (ttisvector(rb))
    {
        if (vectorpair && ttisvector(rc))
        {
            setvvalue(ra, arithop<op, float>(vecx(rb), vecx(rc)), arithop<op, float>(vecy(rb), vecy(rc)), arithop<op, float>(vecz(rb), vecz(rc)));
            return true;
        }
        if (vectornumber && ttisnumber(rc))
        {
            float f = float(nvalue(rc));
            setvvalue(ra, arithop<op, float>(vecx(rb), f), arithop<op, float>(vecy(rb), f), arithop<op, float>(vecz(rb), f));
            return true;
        }
    }
    return false;
}

// A userdata operand's C metamethod for the event, called directly. Register forms look at
// the left operand (and at the right one when the left is a number, for the scaling events);
// constant forms only at the left one, and not at all for addition and subtraction.
template<TMS op, bool constant>
static inline const lua_TValue* userdatashortcut(lua_State* L, const lua_TValue* rb, const lua_TValue* rc)
{
    constexpr bool scaling = op == TM_MUL || op == TM_DIV || op == TM_IDIV;
    constexpr bool left = constant ? scaling : (scaling || op == TM_ADD || op == TM_SUB);
    constexpr bool right = scaling && !constant;

    const lua_TValue* ud = nullptr;
    if (left && ttype(rb) == LUA_TUSERDATA)
        ud = rb;
    else if (right && ttisnumber(rb) && ttype(rc) == LUA_TUSERDATA)
        ud = rc;
    if (!ud)
        return nullptr;
    const lua_TValue* fn = luaT_gettmbyobj(L, ud, op);
    return iscfunction(fn) ? fn : nullptr;
}

// Equality decided without calling out: 1 or 0, or -1 when a metamethod may decide.
static inline int equalinline(lua_State* L, const lua_TValue* a, const lua_TValue* b)
{
    if (ttype(a) != ttype(b))
        return 0;
    switch (ttype(a))
    {
    case LUA_TNIL:
        return 1;
    case LUA_TBOOLEAN:
        return a->value.b == b->value.b;
    case LUA_TLIGHTUSERDATA:
        return pvalue(a) == pvalue(b) && lightuserdatatag(a) == lightuserdatatag(b);
    case LUA_TNUMBER:
        return nvalue(a) == nvalue(b);
    case LUA_TINTEGER:
        return a->value.l == b->value.l;
    case LUA_TVECTOR:
        return vecx(a) == vecx(b) && vecy(a) == vecy(b) && vecz(a) == vecz(b);
    case LUA_TTABLE:
    case LUA_TUSERDATA:
    {
        LuaTable* mt = ttype(a) == LUA_TTABLE ? hvalue(a)->metatable : uvalue(a)->metatable;
        LuaTable* mtb = ttype(b) == LUA_TTABLE ? hvalue(b)->metatable : uvalue(b)->metatable;
        if (mt != mtb)
            return -1;
        if (!mt || fasttmabsent(mt, TM_EQ) || !luaT_gettm(mt, TM_EQ, L->global->tmname[TM_EQ]))
            return gcvalue(a) == gcvalue(b);
        return -1;
    }
    case LUA_TOBJECT:
        return -1;
    default:
        return gcvalue(a) == gcvalue(b);
    }
}

// The host's direct-access record for a userdata value's tag, or null.
static inline const lua_UdataAccess* udataaccess(lua_State* L, const lua_TValue* o)
{
    return ttype(o) == LUA_TUSERDATA && uvalue(o)->tag < LUA_UDATA_RECORDS ? &L->global->udataaccess[uvalue(o)->tag] : nullptr;
}

// A direct-access site without an accessor turns into the generic instruction for good. Under
// a breakpoint the opcode byte stays the break and the opcode it stands for changes instead.
static inline uint8_t makegeneric(Proto* p, uint32_t* word, uint8_t generic)
{
    if (p->debuginsn)
        p->debuginsn[word - p->code] = generic;
    if (INSN_OP(word[0]) != VOP_BREAK)
        word[0] = (word[0] & ~0xFFu) | generic;
    word[1] &= 0xFFFFu;
    return generic;
}

// The opcode the instruction at `at` was compiled with: handlers shared by several opcodes read
// it, and a breakpoint leaves VOP_BREAK in the code word instead.
static inline uint8_t compiledop(const CallInfo* ci, const uint32_t* at)
{
    uint8_t op = uint8_t(INSN_OP(*at));
    if (op != VOP_BREAK)
        return op;
    const Proto* p = runningproto(ci, clvalue(ci->func));
    return p->debuginsn[at - p->code];
}

static inline int callenter(lua_State* L)
{
    CallInfo* ci = L->ci;
    Proto* p = runningproto(ci, clvalue(ci->func));
    return L->global->ecb.enter(L, p);
}

// Register and constant addressing, and the steps every handler shares.
#define VM_REG(i) (base + (i))
// A register named by an instruction field, its index taken straight as a byte offset (the
// field's bits shifted into place, times the 16 bytes of a value), without a separate scaling.
#define VM_FIELDREG(insn, shift) reinterpret_cast<StkId>(reinterpret_cast<char*>(base) + (((insn) >> (shift)) & 0xFF0u))
#define VM_RA(insn) VM_FIELDREG(insn, 4)
#define VM_RB(insn) VM_FIELDREG(insn, 12)
#define VM_RC(insn) VM_FIELDREG(insn, 20)
static_assert(sizeof(lua_TValue) == 16, "register offsets are field values times 16");
#define VM_KV(i) (k + (i))
#define VM_UV(i) (&cl->l.uprefs[i])

#define VM_PROTECT(x) \
    { \
        L->ci->savedpc = pc; \
        x; \
        base = L->base; \
    }

#define VM_CHECKGC() \
    { \
        L->ci->savedpc = pc; \
        luaC_checkGC(L); \
        base = L->base; \
    }

// pc is the instruction's own position here. The interrupt sees the saved pc one past it,
// as for any call out; the saved pc moves back to the instruction when the interrupt
// suspends the thread, so that resuming re-executes it.
#define VM_INTERRUPT() \
    { \
        void (*interrupt)(lua_State*, int) = L->global->cb.interrupt; \
        if (VM_UNLIKELY(interrupt != nullptr)) \
        { \
            L->ci->savedpc = pc + 1; \
            interrupt(L, -1); \
            if (L->status != 0) \
            { \
                L->ci->savedpc--; \
                return; \
            } \
            base = L->base; \
        } \
    }

// Threaded dispatch where the compiler takes label addresses; a switch elsewhere (or when
// built with VM_USE_CGOTO=0).
#ifndef VM_USE_CGOTO
#if defined(__GNUC__)
#define VM_USE_CGOTO 1
#else
#define VM_USE_CGOTO 0
#endif
#endif

#if VM_USE_CGOTO
#define VM_CASE(op) CASE_##op:
#define VM_DISPATCH_TO(op) goto* kDispatchTable[uint8_t(op)]
#else
#define VM_CASE(op) case op:
#define VM_DISPATCH_TO(op) \
    { \
        dispatchop = uint8_t(op); \
        goto dispatchcontinue; \
    }
#endif

// The next instruction, through the single-step check in that instance.
#define VM_NEXT() \
    { \
        if (SingleStep) \
            goto dispatch; \
        VM_DISPATCH_TO(INSN_OP(*pc)); \
    }

// The handler of op for the word at pc, without a single-step check.
#define VM_CONTINUE(op) VM_DISPATCH_TO(op)

#define VM_ARITH(opcode, event, constant, rbexpr, rcexpr) \
    VM_CASE(opcode) \
    { \
        uint32_t insn = *pc++; \
        StkId ra = VM_RA(insn); \
        const lua_TValue* rb = rbexpr; \
        const lua_TValue* rc = rcexpr; \
        if (VM_UNLIKELY(!(arithinline<event, constant>(ra, rb, rc)))) \
        { \
            const lua_TValue* fn = userdatashortcut<event, constant != ConstantOperand::none>(L, rb, rc); \
            if (fn) \
                VM_PROTECT(callcmetamethod(L, fn, INSN_A(insn), rb, rc)) \
            else \
                VM_PROTECT(luaV_doarithimpl<event>(L, ra, rb, rc)) \
        } \
        VM_NEXT(); \
    }

// A comparison jump: two numbers decided first, by the comparison itself with no truth value in
// between; other operands by the statements given, which set result to 1 or 0.
#define VM_COMPAREJUMP(opcode, numbercompare, jumpwhen, ...) \
    VM_CASE(opcode) \
    { \
        uint32_t insn = *pc++; \
        StkId ra = VM_RA(insn); \
        StkId rb = VM_REG(*pc); \
        if (VM_LIKELY(ttisnumber(ra) && ttisnumber(rb))) \
        { \
            pc += (nvalue(ra) numbercompare nvalue(rb)) == (jumpwhen) ? INSN_D(insn) : 1; \
            VM_NEXT(); \
        } \
        int result; \
        __VA_ARGS__; \
        pc += result == (jumpwhen) ? INSN_D(insn) : 1; \
        VM_NEXT(); \
    }

#define VM_ORDERJUMP(opcode, slowcompare, numbercompare, stringtest, jumpwhen) \
    VM_COMPAREJUMP(opcode, numbercompare, jumpwhen, if (ttisstring(ra) && ttisstring(rb)) result = luaV_strcmp(tsvalue(ra), tsvalue(rb)) stringtest; \
                   else VM_PROTECT(result = slowcompare(L, ra, rb)))

// Equality of other operands without a call where no metamethod may decide.
#define VM_EQUALJUMP(opcode, jumpwhen) \
    VM_COMPAREJUMP(opcode, ==, jumpwhen, result = equalinline(L, ra, rb); if (result < 0) VM_PROTECT(result = luaV_equalval(L, ra, rb)))

#define VM_CONSTJUMP(opcode, test) \
    VM_CASE(opcode) \
    { \
        uint32_t insn = *pc++; \
        StkId ra = VM_RA(insn); \
        uint32_t aux = *pc; \
        bool result = (test); \
        pc += result != bool(aux >> 31) ? INSN_D(insn) : 1; \
        VM_NEXT(); \
    }

template<bool SingleStep>
static void executeloop(lua_State* L)
{
#if VM_USE_CGOTO
    static const void* const kDispatchTable[256] = {
        &&CASE_VOP_NOP,
        &&CASE_VOP_BREAK,
        &&CASE_VOP_LOADNIL,
        &&CASE_VOP_LOADB,
        &&CASE_VOP_LOADN,
        &&CASE_VOP_LOADK,
        &&CASE_VOP_MOVE,
        &&CASE_VOP_GETGLOBAL,
        &&CASE_VOP_SETGLOBAL,
        &&CASE_VOP_GETUPVAL,
        &&CASE_VOP_SETUPVAL,
        &&CASE_VOP_CLOSEUPVALS,
        &&CASE_VOP_GETIMPORT,
        &&CASE_VOP_GETTABLE,
        &&CASE_VOP_SETTABLE,
        &&CASE_VOP_GETTABLEKS,
        &&CASE_VOP_SETTABLEKS,
        &&CASE_VOP_GETTABLEN,
        &&CASE_VOP_SETTABLEN,
        &&CASE_VOP_NEWCLOSURE,
        &&CASE_VOP_NAMECALL,
        &&CASE_VOP_CALL,
        &&CASE_VOP_RETURN,
        &&CASE_VOP_JUMP,
        &&CASE_VOP_JUMPBACK,
        &&CASE_VOP_JUMPIF,
        &&CASE_VOP_JUMPIFNOT,
        &&CASE_VOP_JUMPIFEQ,
        &&CASE_VOP_JUMPIFLE,
        &&CASE_VOP_JUMPIFLT,
        &&CASE_VOP_JUMPIFNOTEQ,
        &&CASE_VOP_JUMPIFNOTLE,
        &&CASE_VOP_JUMPIFNOTLT,
        &&CASE_VOP_ADD,
        &&CASE_VOP_SUB,
        &&CASE_VOP_MUL,
        &&CASE_VOP_DIV,
        &&CASE_VOP_MOD,
        &&CASE_VOP_POW,
        &&CASE_VOP_ADDK,
        &&CASE_VOP_SUBK,
        &&CASE_VOP_MULK,
        &&CASE_VOP_DIVK,
        &&CASE_VOP_MODK,
        &&CASE_VOP_POWK,
        &&CASE_VOP_AND,
        &&CASE_VOP_OR,
        &&CASE_VOP_ANDK,
        &&CASE_VOP_ORK,
        &&CASE_VOP_CONCAT,
        &&CASE_VOP_NOT,
        &&CASE_VOP_MINUS,
        &&CASE_VOP_LENGTH,
        &&CASE_VOP_NEWTABLE,
        &&CASE_VOP_DUPTABLE,
        &&CASE_VOP_SETLIST,
        &&CASE_VOP_FORNPREP,
        &&CASE_VOP_FORNLOOP,
        &&CASE_VOP_FORGLOOP,
        &&CASE_VOP_FORGPREP_INEXT,
        &&CASE_VOP_FASTCALL3,
        &&CASE_VOP_FORGPREP_NEXT,
        &&CASE_VOP_NATIVECALL,
        &&CASE_VOP_GETVARARGS,
        &&CASE_VOP_DUPCLOSURE,
        &&CASE_VOP_PREPVARARGS,
        &&CASE_VOP_LOADKX,
        &&CASE_VOP_JUMPX,
        &&CASE_VOP_FASTCALL,
        &&CASE_VOP_COVERAGE,
        &&CASE_VOP_CAPTURE,
        &&CASE_VOP_SUBRK,
        &&CASE_VOP_DIVRK,
        &&CASE_VOP_FASTCALL1,
        &&CASE_VOP_FASTCALL2,
        &&CASE_VOP_FASTCALL2K,
        &&CASE_VOP_FORGPREP,
        &&CASE_VOP_JUMPXEQKNIL,
        &&CASE_VOP_JUMPXEQKB,
        &&CASE_VOP_JUMPXEQKN,
        &&CASE_VOP_JUMPXEQKS,
        &&CASE_VOP_IDIV,
        &&CASE_VOP_IDIVK,
        &&CASE_VOP_GETUDATAKS,
        &&CASE_VOP_SETUDATAKS,
        &&CASE_VOP_NAMECALLUDATA,
        &&CASE_VOP_NEWCLASSMEMBER,
        &&CASE_VOP_CALLFB,
        &&CASE_VOP_CMPPROTO,
    };
    static_assert(VOP__COUNT == 89, "one dispatch entry per opcode");
#else
    uint8_t dispatchop;
#endif

    const uint32_t* pc;
    StkId base;
    lua_TValue* k;
    Closure* cl;
    // The callee and wanted results of a call whose callee is not a Lua function.
    StkId callfunc;
    int callresults;

    if (!SingleStep && (L->ci->flags & LUA_CALLINFO_NATIVE) && callenter(L) == 0)
        return;

reentry:
    cl = clvalue(L->ci->func);
    base = L->base;
    k = runningproto(L->ci, cl)->k;
    pc = L->ci->savedpc;

dispatch:
    if (SingleStep)
    {
        void (*hook)(lua_State*, lua_Debug*) = L->global->cb.singlestephook;
        uint8_t op = INSN_OP(*pc);
        if (hook && op != VOP_BREAK && op != VOP_PREPVARARGS)
        {
            L->ci->savedpc = pc;
            vorn_callhook(L, hook, nullptr);
            if (L->status != 0)
                return;
            base = L->base;
        }
    }
#if VM_USE_CGOTO
    VM_DISPATCH_TO(INSN_OP(*pc));
#else
    dispatchop = INSN_OP(*pc);
dispatchcontinue:
    switch (dispatchop)
    {
#endif

    VM_CASE(VOP_NOP)
    {
        pc++;
        VM_NEXT();
    }

    VM_CASE(VOP_BREAK)
    {
        Proto* p = runningproto(L->ci, cl);
        uint8_t op = p->debuginsn[pc - p->code];
        void (*hook)(lua_State*, lua_Debug*) = L->global->cb.breakpointhook;
        if (hook)
        {
            L->ci->savedpc = pc;
            vorn_callhook(L, hook, nullptr);
            if (L->status != 0)
                return;
            base = L->base;
        }
        VM_CONTINUE(op);
    }

    VM_CASE(VOP_LOADNIL)
    {
        uint32_t insn = *pc++;
        setnilvalue(VM_RA(insn));
        VM_NEXT();
    }

    VM_CASE(VOP_LOADB)
    {
        uint32_t insn = *pc++;
        setbvalue(VM_RA(insn), INSN_B(insn));
        pc += INSN_C(insn);
        VM_NEXT();
    }

    VM_CASE(VOP_LOADN)
    {
        uint32_t insn = *pc++;
        setnvalue(VM_RA(insn), double(INSN_D(insn)));
        VM_NEXT();
    }

    VM_CASE(VOP_LOADK)
    {
        uint32_t insn = *pc++;
        setobj(VM_RA(insn), VM_KV(INSN_D(insn)));
        VM_NEXT();
    }

    VM_CASE(VOP_LOADKX)
    {
        uint32_t insn = *pc++;
        uint32_t aux = *pc++;
        setobj(VM_RA(insn), VM_KV(aux));
        VM_NEXT();
    }

    VM_CASE(VOP_MOVE)
    {
        uint32_t insn = *pc++;
        setobj(VM_RA(insn), VM_RB(insn));
        VM_NEXT();
    }

    VM_CASE(VOP_GETGLOBAL)
    {
        const uint32_t* insnp = pc;
        uint32_t insn = *pc++;
        StkId ra = VM_RA(insn);
        uint32_t aux = *pc++;
        LuaTable* h = cl->env;
        if (LuaNode* n = predictednode(h, insn, tsvalue(VM_KV(aux))))
        {
            setobj(ra, gval(n));
            VM_NEXT();
        }
        lua_TValue env;
        sethvalue(&env, h);
        L->cachedslot = INSN_C(insn) & h->nodemask8;
        VM_PROTECT(luaV_gettable(L, &env, VM_KV(aux), ra));
        patchprediction(insnp, L->cachedslot);
        VM_NEXT();
    }

    VM_CASE(VOP_SETGLOBAL)
    {
        const uint32_t* insnp = pc;
        uint32_t insn = *pc++;
        StkId ra = VM_RA(insn);
        uint32_t aux = *pc++;
        LuaTable* h = cl->env;
        LuaNode* n = predictednode(h, insn, tsvalue(VM_KV(aux)));
        if (n && !h->readonly)
        {
            setobj(gval(n), ra);
            luaC_barriert(L, h, ra);
            VM_NEXT();
        }
        lua_TValue env;
        sethvalue(&env, h);
        L->cachedslot = INSN_C(insn) & h->nodemask8;
        VM_PROTECT(luaV_settable(L, &env, VM_KV(aux), ra));
        patchprediction(insnp, L->cachedslot);
        VM_NEXT();
    }

    VM_CASE(VOP_GETUPVAL)
    {
        uint32_t insn = *pc++;
        const lua_TValue* ur = VM_UV(INSN_B(insn));
        setobj(VM_RA(insn), ttype(ur) == LUA_TUPVAL ? upvalue(ur)->v : ur);
        VM_NEXT();
    }

    VM_CASE(VOP_SETUPVAL)
    {
        uint32_t insn = *pc++;
        StkId ra = VM_RA(insn);
        UpVal* uv = upvalue(VM_UV(INSN_B(insn)));
        setobj(uv->v, ra);
        luaC_barrier(L, uv, ra);
        VM_NEXT();
    }

    VM_CASE(VOP_CLOSEUPVALS)
    {
        uint32_t insn = *pc++;
        StkId ra = VM_RA(insn);
        if (L->openupval && L->openupval->v >= ra)
            luaF_close(L, ra);
        VM_NEXT();
    }

    VM_CASE(VOP_GETIMPORT)
    {
        uint32_t insn = *pc++;
        StkId ra = VM_RA(insn);
        const lua_TValue* kv = VM_KV(INSN_D(insn));
        uint32_t aux = *pc++;
        if (!ttisnil(kv) && cl->env->safeenv)
            setobj(ra, kv);
        else if (const lua_TValue* value = importvalue(cl->env, k, aux))
            setobj(ra, value);
        else
            VM_PROTECT(luaV_getimport(L, cl->env, k, ra, aux, false));
        VM_NEXT();
    }

    VM_CASE(VOP_GETTABLE)
    {
        uint32_t insn = *pc++;
        StkId ra = VM_RA(insn);
        StkId rb = VM_RB(insn);
        StkId rc = VM_RC(insn);
        if (VM_LIKELY(ttistable(rb) && ttisnumber(rc)))
        {
            lua_TValue* slot;
            if (arrayslot(hvalue(rb), nvalue(rc), &slot))
            {
                setobj(ra, slot);
                VM_NEXT();
            }
            // a table without a metatable answers any key itself
            if (!hvalue(rb)->metatable)
            {
                setobj(ra, luaH_get(hvalue(rb), rc));
                VM_NEXT();
            }
        }
        VM_PROTECT(luaV_gettable(L, rb, rc, ra));
        VM_NEXT();
    }

    VM_CASE(VOP_SETTABLE)
    {
        uint32_t insn = *pc++;
        StkId ra = VM_RA(insn);
        StkId rb = VM_RB(insn);
        StkId rc = VM_RC(insn);
        if (VM_LIKELY(ttistable(rb) && ttisnumber(rc) && !hvalue(rb)->readonly))
        {
            lua_TValue* slot;
            if (arrayslot(hvalue(rb), nvalue(rc), &slot))
            {
                setobj(slot, ra);
                luaC_barriert(L, hvalue(rb), ra);
                VM_NEXT();
            }
        }
        VM_PROTECT(luaV_settable(L, rb, rc, ra));
        VM_NEXT();
    }

    VM_CASE(VOP_GETTABLEN)
    {
        uint32_t insn = *pc++;
        StkId ra = VM_RA(insn);
        StkId rb = VM_RB(insn);
        int c = INSN_C(insn);
        if (VM_LIKELY(ttistable(rb) && !hvalue(rb)->metatable && c < hvalue(rb)->sizearray))
        {
            setobj(ra, &hvalue(rb)->array[c]);
            VM_NEXT();
        }
        lua_TValue key;
        setnvalue(&key, double(c + 1));
        VM_PROTECT(luaV_gettable(L, rb, &key, ra));
        VM_NEXT();
    }

    VM_CASE(VOP_SETTABLEN)
    {
        uint32_t insn = *pc++;
        StkId ra = VM_RA(insn);
        StkId rb = VM_RB(insn);
        int c = INSN_C(insn);
        if (VM_LIKELY(ttistable(rb) && !hvalue(rb)->metatable && !hvalue(rb)->readonly && c < hvalue(rb)->sizearray))
        {
            setobj(&hvalue(rb)->array[c], ra);
            luaC_barriert(L, hvalue(rb), ra);
            VM_NEXT();
        }
        lua_TValue key;
        setnvalue(&key, double(c + 1));
        VM_PROTECT(luaV_settable(L, rb, &key, ra));
        VM_NEXT();
    }

    VM_CASE(VOP_GETTABLEKS)
    {
        const uint32_t* insnp = pc;
        uint32_t insn = *pc++;
        StkId ra = VM_RA(insn);
        StkId rb = VM_RB(insn);
        uint32_t aux = *pc++;
        const lua_TValue* kv = VM_KV(aux);
        TString* key = tsvalue(kv);

        if (VM_LIKELY(ttistable(rb)))
        {
            LuaTable* h = hvalue(rb);
            if (LuaNode* n = predictednode(h, insn, key))
            {
                setobj(ra, gval(n));
            }
            else if (h->metatable)
            {
                if (const lua_TValue* res = lookupfield(L, h, insnp, key))
                {
                    setobj(ra, res);
                }
                else
                {
                    L->cachedslot = INSN_C(insn) & h->nodemask8;
                    VM_PROTECT(luaV_gettable(L, rb, kv, ra));
                    patchprediction(insnp, L->cachedslot);
                }
            }
            else
            {
                const lua_TValue* res = luaH_getstr(h, key);
                if (res != luaO_nilobject)
                    patchprediction(insnp, gval2slot(h, res));
                setobj(ra, res);
            }
            VM_NEXT();
        }
        if (ttype(rb) == LUA_TUSERDATA)
        {
            Udata* u = uvalue(rb);
            LuaTable* fields = FFlag::VornDirectFieldGet.value && u->tag < LUA_UDATA_RECORDS ? L->global->udatafieldget[u->tag] : nullptr;
            if (fields)
            {
                const lua_TValue* getter = nullptr;
                if (LuaNode* n = predictednode(fields, insn, key))
                    getter = gval(n);
                else if (const lua_TValue* res = luaH_getstr(fields, key); !ttisnil(res))
                {
                    patchprediction(insnp, gval2slot(fields, res));
                    getter = res;
                }
                if (getter)
                {
                    reinterpret_cast<void (*)(void*, lua_TValue*)>(pvalue(getter))(u->data, ra);
                    VM_NEXT();
                }
            }
            if (const lua_TValue* fn = cmetamethod(L, u->metatable, TM_INDEX))
            {
                L->cachedslot = INSN_C(insn);
                VM_PROTECT(callcmetamethod(L, fn, INSN_A(insn), rb, kv));
                patchprediction(insnp, L->cachedslot);
                VM_NEXT();
            }
        }
        else if (ttisvector(rb))
        {
            const char* name = getstr(key);
            int component = key->len == 1 ? (name[0] | 0x20) - 'x' : -1;
            if (component >= 0 && component < 3)
            {
                float values[3] = {vecx(rb), vecy(rb), vecz(rb)};
                setnvalue(ra, double(values[component]));
                VM_NEXT();
            }
            if (const lua_TValue* fn = cmetamethod(L, L->global->basicmt[LUA_TVECTOR], TM_INDEX))
            {
                L->cachedslot = INSN_C(insn);
                VM_PROTECT(callcmetamethod(L, fn, INSN_A(insn), rb, kv));
                patchprediction(insnp, L->cachedslot);
                VM_NEXT();
            }
        }
        VM_PROTECT(luaV_gettable(L, rb, kv, ra));
        VM_NEXT();
    }

    VM_CASE(VOP_SETTABLEKS)
    {
        const uint32_t* insnp = pc;
        uint32_t insn = *pc++;
        StkId ra = VM_RA(insn);
        StkId rb = VM_RB(insn);
        uint32_t aux = *pc++;
        const lua_TValue* kv = VM_KV(aux);

        if (VM_LIKELY(ttistable(rb)))
        {
            LuaTable* h = hvalue(rb);
            LuaNode* n = predictednode(h, insn, tsvalue(kv));
            if (n && !h->readonly)
            {
                setobj(gval(n), ra);
                luaC_barriert(L, h, ra);
            }
            else if ((h->metatable && !fasttmabsent(h->metatable, TM_NEWINDEX)) || h->readonly)
            {
                L->cachedslot = INSN_C(insn) & h->nodemask8;
                VM_PROTECT(luaV_settable(L, rb, kv, ra));
                patchprediction(insnp, L->cachedslot);
            }
            else
            {
                L->ci->savedpc = pc;
                lua_TValue* slot = luaH_setstr(L, h, tsvalue(kv));
                patchprediction(insnp, gval2slot(h, slot));
                setobj(slot, ra);
                luaC_barriert(L, h, ra);
            }
            VM_NEXT();
        }
        if (ttype(rb) == LUA_TUSERDATA)
        {
            if (const lua_TValue* fn = cmetamethod(L, uvalue(rb)->metatable, TM_NEWINDEX))
            {
                L->cachedslot = INSN_C(insn);
                VM_PROTECT(callcmetamethod(L, fn, -1, rb, kv, ra));
                patchprediction(insnp, L->cachedslot);
                VM_NEXT();
            }
        }
        VM_PROTECT(luaV_settable(L, rb, kv, ra));
        VM_NEXT();
    }

    VM_CASE(VOP_NEWCLOSURE)
    {
        uint32_t insn = *pc++;
        Proto* child = runningproto(L->ci, cl)->p[INSN_D(insn)];
        L->ci->savedpc = pc;
        Closure* ncl = luaF_newLclosure(L, child->nups, cl->env, child);
        setclvalue(VM_RA(insn), ncl);
        for (int ui = 0; ui < child->nups; ++ui)
        {
            uint32_t capture = pc[ui];
            lua_TValue* slot = &ncl->l.uprefs[ui];
            switch (INSN_A(capture))
            {
            case VCAP_UPVAL:
                setobj(slot, VM_UV(INSN_B(capture)));
                break;
            case VCAP_REF:
                setupvalue(slot, luaF_findupval(L, VM_REG(INSN_B(capture))));
                break;
            default:
                setobj(slot, VM_REG(INSN_B(capture)));
                break;
            }
        }
        pc += child->nups;
        VM_CHECKGC();
        VM_NEXT();
    }

    VM_CASE(VOP_DUPCLOSURE)
    {
        uint32_t insn = *pc++;
        Closure* kcl = clvalue(VM_KV(INSN_D(insn)));
        L->ci->savedpc = pc;
        vorn_promoteclosure(kcl);

        Closure* ncl = luaF_dupclosure(L, cl, kcl, base, VM_RA(insn), pc);
        pc += kcl->nupvalues;
        if (ncl != kcl)
            VM_CHECKGC();
        VM_NEXT();
    }

    VM_CASE(VOP_CAPTURE)
    {
        // Capture words belong to the closure instruction before them.
        VORN_ASSERT(!"a capture word was dispatched");
        abort();
    }

    VM_CASE(VOP_COVERAGE)
    {
        uint32_t* word = const_cast<uint32_t*>(pc++);
        int hits = INSN_E(*word);
        if (hits < kCoverageCap)
            *word = (*word & 0xFFu) | (uint32_t(hits + 1) << 8);
        VM_NEXT();
    }

    VM_CASE(VOP_NEWCLASSMEMBER)
    {
        uint32_t insn = *pc++;
        StkId ra = VM_RA(insn);
        uint32_t aux = *pc++;
        L->ci->savedpc = pc;
        // only the compiler's class declarations emit this, but loaded bytecode may pass anything
        if (ttype(ra) != LUA_TCLASS || !ttisstring(VM_KV(aux)))
            luaG_runerrorL(L, "invalid class member definition");
        luaR_addclassmember(L, classvalue(ra), tsvalue(VM_KV(aux)), VM_RC(insn));
        VM_NEXT();
    }

    VM_CASE(VOP_NAMECALL)
    {
        const uint32_t* insnp = pc;
        uint32_t insn = *pc++;
        StkId ra = VM_RA(insn);
        StkId rb = VM_RB(insn);
        uint32_t aux = *pc++;
        const lua_TValue* kv = VM_KV(aux);
        TString* key = tsvalue(kv);
        const lua_TValue* method = nullptr;
        int slot = INSN_C(insn);

        if (VM_LIKELY(ttistable(rb)))
        {
            // the table's own method in its main position; else a key in a collision chain in the
            // node the instruction predicts, a key the table cannot hold in the predicted node of
            // its __index table; else a lookup along the chain and up the __index tables
            LuaTable* h = hvalue(rb);
            LuaNode* n = gnode(h, key->hash & (sizenode(h) - 1));
            if (VM_LIKELY(nodeholds(n, key)))
            {
                method = gval(n);
            }
            else
            {
                LuaNode* predicted = nullptr;
                if (gkey(n)->next != 0)
                    predicted = predictednode(h, insn, key);
                else if (LuaTable* index = indextable(L, h->metatable))
                    predicted = predictednode(index, insn, key);
                if (predicted)
                    method = gval(predicted);
                else if (const lua_TValue* found = lookupfield(L, h, insnp, key); found && !ttisnil(found))
                    method = found;
            }
        }
        else
        {
            LuaTable* mt = ttype(rb) == LUA_TUSERDATA ? uvalue(rb)->metatable : L->global->basicmt[ttype(rb)];
            const lua_TValue* namecall = mt && !fasttmabsent(mt, TM_NAMECALL) ? luaT_gettm(mt, TM_NAMECALL, L->global->tmname[TM_NAMECALL]) : nullptr;
            if (namecall)
            {
                setobj(ra + 1, rb);
                setobj(ra, namecall);
                L->namecall = key;
                goto namecalldone;
            }
            if (LuaTable* index = indextable(L, mt))
            {
                if (LuaNode* predicted = predictednode(index, insn, key))
                    method = gval(predicted);
                slot &= index->nodemask8;
            }
        }

        setobj(ra + 1, rb);
        if (VM_LIKELY(method != nullptr))
        {
            setobj(ra, method);
        }
        else
        {
            L->cachedslot = slot;
            VM_PROTECT(luaV_gettable(L, VM_REG(INSN_A(insn) + 1), kv, VM_RA(insn)));
            patchprediction(insnp, L->cachedslot);
            ra = VM_RA(insn);
            if (ttisnil(ra))
                luaG_methoderror(L, ra + 1, key);
        }

    namecalldone:
        if (FFlag::VornCallFeedback.value)
            VM_NEXT();
        // the call compiled after it, which may still be the feedback form
        VM_CONTINUE(compiledop(L->ci, pc));
    }

    VM_CASE(VOP_CALL)
    {
        VM_INTERRUPT();
        uint32_t insn = *pc++;
        StkId ra = VM_RA(insn);
        StkId argtop = INSN_B(insn) ? ra + INSN_B(insn) : L->top;
        L->ci->savedpc = pc;
        if (VM_LIKELY(isluafunction(ra)))
        {
            // A Lua callee: its frame is pushed here, without a call out.
            Closure* callee = clvalue(ra);
            Proto* p = luaD_pushluaframe(L, ra, argtop, INSN_C(insn) - 1, callee);
            cl = callee;
            base = L->base;
            k = p->k;
            pc = p->codeentry;
            VM_NEXT();
        }
        L->top = argtop;
        callfunc = ra;
        callresults = INSN_C(insn) - 1;
        goto callother;
    }

    VM_CASE(VOP_CALLFB)
    {
        VM_INTERRUPT();
        uint32_t insn = *pc++;
        uint32_t* feedback = const_cast<uint32_t*>(pc++);
        StkId ra = VM_RA(insn);
        StkId argtop = INSN_B(insn) ? ra + INSN_B(insn) : L->top;
        L->ci->savedpc = pc;
        if (VM_LIKELY(isluafunction(ra)))
        {
            Closure* callee = clvalue(ra);
            Proto* p = luaD_pushluaframe(L, ra, argtop, INSN_C(insn) - 1, callee);
            if (*feedback != ~0u && !luaF_recordhit(L, cl, callee, *feedback))
                *feedback = ~0u;
            cl = callee;
            base = L->base;
            k = p->k;
            pc = p->codeentry;
            VM_NEXT();
        }
        // feedback stops for good at a callee that is no Lua function
        *feedback = ~0u;
        L->top = argtop;
        callfunc = ra;
        callresults = INSN_C(insn) - 1;
        goto callother;
    }

    // Both call instructions with a callee that is not a Lua function, the arguments ending at
    // the thread's top and the saved pc stored.
callother:
{
    if (ttisfunction(callfunc))
    {
        // A C callee runs at once; its frame is popped as a return would.
        Closure* f = clvalue(callfunc);
        luaD_pushframe(L, callfunc, nullptr, callresults, f->stacksize);
        int n = f->c.f(L);
        if (n < 0)
            return;
        luaD_poscall(L, L->top - n, L->top);
        base = L->base;
        VM_NEXT();
    }
    int kind = vorn_precall(L, callfunc, callresults);
    if (kind == PCRYIELD)
        return;
    if (kind == PCRC)
    {
        if (callresults != LUA_MULTRET)
            L->top = L->ci->top;
        base = L->base;
        VM_NEXT();
    }
    // __call gave a Lua function, whose frame vorn_precall pushed
    cl = clvalue(L->ci->func);
    base = L->base;
    k = runningproto(L->ci, cl)->k;
    pc = runningproto(L->ci, cl)->codeentry;
    VM_NEXT();
}

    VM_CASE(VOP_RETURN)
    {
        VM_INTERRUPT();
        uint32_t insn = *pc++;
        StkId ra = VM_RA(insn);
        CallInfo* ci = L->ci;
        CallInfo* caller = ci - 1;
        unsigned int flags = ci->flags;
        int nresults = ci->nresults;
        if (VM_LIKELY(INSN_B(insn) == 2 && nresults == 1))
        {
            // One value to a caller wanting one, the common case: no counting loops.
            setobj(ci->func, ra);
            L->top = caller->top;
        }
        else if (nresults == LUA_MULTRET && (INSN_B(insn) == 2 || (INSN_B(insn) == 0 && L->top == ra + 1)))
        {
            // One value to a caller taking all, as a call in a return statement does.
            setobj(ci->func, ra);
            L->top = ci->func + 1;
        }
        else
        {
            StkId res = luaD_moveresults(ci->func, ra, INSN_B(insn) ? ra + INSN_B(insn) - 1 : L->top, nresults);
            L->top = nresults == LUA_MULTRET ? res : caller->top;
        }
        L->ci = caller;
        base = caller->base;
        L->base = base;
        if (VM_UNLIKELY(flags & LUA_CALLINFO_RETURN))
            return;

        unsigned int callerflags = caller->flags;
        if (!SingleStep && VM_UNLIKELY(callerflags & LUA_CALLINFO_NATIVE))
        {
            if (callenter(L) == 1)
                goto reentry;
            return;
        }
        cl = clvalue(caller->func);
        k = runningproto(caller, cl)->k;
        pc = caller->savedpc;
        if (VM_UNLIKELY(callerflags & LUA_CALLINFO_PENDING))
        {
            // The iterator of a generic for returned: the step ends as after a call from C. A
            // resume in between has reset the depth the call raised.
            caller->flags &= ~LUA_CALLINFO_PENDING;
            if (L->ccalldepth > L->baseccalldepth)
                L->ccalldepth--;
            uint32_t loop = pc[-1];
            StkId control = VM_REG(INSN_A(loop) + 2);
            setobj(control, control + 1);
            pc += ttisnil(control + 1) ? 1 : INSN_D(loop);
            VM_CHECKGC();
        }
        VM_NEXT();
    }

    VM_CASE(VOP_JUMP)
    {
        uint32_t insn = *pc++;
        pc += INSN_D(insn);
        VM_NEXT();
    }

    VM_CASE(VOP_JUMPBACK)
    {
        VM_INTERRUPT();
        uint32_t insn = *pc++;
        pc += INSN_D(insn);
        VM_NEXT();
    }

    VM_CASE(VOP_JUMPX)
    {
        VM_INTERRUPT();
        uint32_t insn = *pc++;
        pc += INSN_E(insn);
        VM_NEXT();
    }

    VM_CASE(VOP_JUMPIF)
    {
        uint32_t insn = *pc++;
        pc += l_isfalse(VM_RA(insn)) ? 0 : INSN_D(insn);
        VM_NEXT();
    }

    VM_CASE(VOP_JUMPIFNOT)
    {
        uint32_t insn = *pc++;
        pc += l_isfalse(VM_RA(insn)) ? INSN_D(insn) : 0;
        VM_NEXT();
    }

    VM_EQUALJUMP(VOP_JUMPIFEQ, 1)
    VM_EQUALJUMP(VOP_JUMPIFNOTEQ, 0)
    VM_ORDERJUMP(VOP_JUMPIFLE, luaV_lessequal, <=, <= 0, 1)
    VM_ORDERJUMP(VOP_JUMPIFLT, luaV_lessthan, <, < 0, 1)
    VM_ORDERJUMP(VOP_JUMPIFNOTLE, luaV_lessequal, <=, <= 0, 0)
    VM_ORDERJUMP(VOP_JUMPIFNOTLT, luaV_lessthan, <, < 0, 0)

    VM_CONSTJUMP(VOP_JUMPXEQKNIL, ttisnil(ra))
    VM_CONSTJUMP(VOP_JUMPXEQKB, ttype(ra) == LUA_TBOOLEAN && ra->value.b == int(aux & 1))
    VM_CONSTJUMP(VOP_JUMPXEQKN, ttisnumber(ra) && nvalue(ra) == nvalue(VM_KV(aux & 0xFFFFFF)))
    VM_CONSTJUMP(VOP_JUMPXEQKS, ttisstring(ra) && gcvalue(ra) == gcvalue(VM_KV(aux & 0xFFFFFF)))

    VM_ARITH(VOP_ADD, TM_ADD, ConstantOperand::none, VM_RB(insn), VM_RC(insn))
    VM_ARITH(VOP_SUB, TM_SUB, ConstantOperand::none, VM_RB(insn), VM_RC(insn))
    VM_ARITH(VOP_MUL, TM_MUL, ConstantOperand::none, VM_RB(insn), VM_RC(insn))
    VM_ARITH(VOP_DIV, TM_DIV, ConstantOperand::none, VM_RB(insn), VM_RC(insn))
    VM_ARITH(VOP_IDIV, TM_IDIV, ConstantOperand::none, VM_RB(insn), VM_RC(insn))
    VM_ARITH(VOP_MOD, TM_MOD, ConstantOperand::none, VM_RB(insn), VM_RC(insn))
    VM_ARITH(VOP_POW, TM_POW, ConstantOperand::none, VM_RB(insn), VM_RC(insn))
    VM_ARITH(VOP_ADDK, TM_ADD, ConstantOperand::right, VM_RB(insn), VM_KV(INSN_C(insn)))
    VM_ARITH(VOP_SUBK, TM_SUB, ConstantOperand::right, VM_RB(insn), VM_KV(INSN_C(insn)))
    VM_ARITH(VOP_MULK, TM_MUL, ConstantOperand::right, VM_RB(insn), VM_KV(INSN_C(insn)))
    VM_ARITH(VOP_DIVK, TM_DIV, ConstantOperand::right, VM_RB(insn), VM_KV(INSN_C(insn)))
    VM_ARITH(VOP_IDIVK, TM_IDIV, ConstantOperand::right, VM_RB(insn), VM_KV(INSN_C(insn)))
    VM_ARITH(VOP_MODK, TM_MOD, ConstantOperand::right, VM_RB(insn), VM_KV(INSN_C(insn)))
    VM_ARITH(VOP_SUBRK, TM_SUB, ConstantOperand::left, VM_KV(INSN_B(insn)), VM_RC(insn))
    VM_ARITH(VOP_DIVRK, TM_DIV, ConstantOperand::left, VM_KV(INSN_B(insn)), VM_RC(insn))

    VM_CASE(VOP_POWK)
    {
        uint32_t insn = *pc++;
        StkId ra = VM_RA(insn);
        StkId rb = VM_RB(insn);
        const lua_TValue* kv = VM_KV(INSN_C(insn));
        if (ttisnumber(rb))
        {
            double a = nvalue(rb);
            double e = nvalue(kv);
            setnvalue(ra, e == 2 ? a * a : e == 0.5 ? sqrt(a) : e == 3 ? a * a * a : pow(a, e));
        }
        else
            VM_PROTECT(luaV_doarithimpl<TM_POW>(L, ra, rb, kv));
        VM_NEXT();
    }

    VM_CASE(VOP_MINUS)
    {
        uint32_t insn = *pc++;
        StkId ra = VM_RA(insn);
        StkId rb = VM_RB(insn);
        if (ttisnumber(rb))
            setnvalue(ra, -nvalue(rb));
        else if (ttisvector(rb))
            setvvalue(ra, -vecx(rb), -vecy(rb), -vecz(rb));
        else
        {
            const lua_TValue* fn = ttype(rb) == LUA_TUSERDATA ? luaT_gettmbyobj(L, rb, TM_UNM) : nullptr;
            if (fn && iscfunction(fn))
                VM_PROTECT(callcmetamethod(L, fn, INSN_A(insn), rb))
            else
                VM_PROTECT(luaV_doarithimpl<TM_UNM>(L, ra, rb, rb))
        }
        VM_NEXT();
    }

    VM_CASE(VOP_NOT)
    {
        uint32_t insn = *pc++;
        setbvalue(VM_RA(insn), l_isfalse(VM_RB(insn)));
        VM_NEXT();
    }

    VM_CASE(VOP_AND)
    VM_CASE(VOP_OR)
    VM_CASE(VOP_ANDK)
    VM_CASE(VOP_ORK)
    {
        uint8_t op = compiledop(L->ci, pc);
        uint32_t insn = *pc++;
        StkId rb = VM_RB(insn);
        bool keepleft = (op == VOP_AND || op == VOP_ANDK) ? l_isfalse(rb) : !l_isfalse(rb);
        const lua_TValue* right = (op == VOP_AND || op == VOP_OR) ? VM_RC(insn) : VM_KV(INSN_C(insn));
        setobj(VM_RA(insn), keepleft ? rb : right);
        VM_NEXT();
    }

    VM_CASE(VOP_LENGTH)
    {
        uint32_t insn = *pc++;
        StkId ra = VM_RA(insn);
        StkId rb = VM_RB(insn);
        if (ttisstring(rb))
            setnvalue(ra, double(tsvalue(rb)->len));
        else if (ttistable(rb) && (!hvalue(rb)->metatable || fasttmabsent(hvalue(rb)->metatable, TM_LEN)))
            setnvalue(ra, double(luaH_getn(hvalue(rb))));
        else
            VM_PROTECT(luaV_dolen(L, ra, rb));
        VM_NEXT();
    }

    VM_CASE(VOP_CONCAT)
    {
        uint32_t insn = *pc++;
        int b = INSN_B(insn);
        int c = INSN_C(insn);
        VM_PROTECT(luaV_concat(L, c - b + 1, c));
        setobj(VM_RA(insn), VM_REG(b));
        VM_CHECKGC();
        VM_NEXT();
    }

    VM_CASE(VOP_NEWTABLE)
    {
        uint32_t insn = *pc++;
        uint32_t aux = *pc++;
        int b = INSN_B(insn);
        L->ci->savedpc = pc;
        sethvalue(VM_RA(insn), luaH_new(L, int(aux), b ? 1 << (b - 1) : 0));
        VM_CHECKGC();
        VM_NEXT();
    }

    VM_CASE(VOP_DUPTABLE)
    {
        uint32_t insn = *pc++;
        L->ci->savedpc = pc;
        sethvalue(VM_RA(insn), luaH_clone(L, hvalue(VM_KV(INSN_D(insn)))));
        VM_CHECKGC();
        VM_NEXT();
    }

    VM_CASE(VOP_SETLIST)
    {
        uint32_t insn = *pc++;
        uint32_t aux = *pc++;
        StkId rb = VM_RB(insn);
        int count = INSN_C(insn) - 1;
        if (count == LUA_MULTRET)
        {
            count = int(L->top - rb);
            L->top = L->ci->top;
        }
        LuaTable* h = hvalue(VM_RA(insn));
        int last = int(aux) + count - 1;
        if (last > h->sizearray)
        {
            VM_PROTECT(luaH_resizearray(L, h, last));
            rb = VM_RB(insn);
        }
        lua_TValue* array = h->array;
        for (int i = 0; i < count; ++i)
            setobj(&array[int(aux) - 1 + i], rb + i);
        if (isblack(obj2gco(h)))
            luaC_barrierback(L, obj2gco(h), &h->graynext);
        VM_NEXT();
    }

    VM_CASE(VOP_FORNPREP)
    {
        uint32_t insn = *pc++;
        StkId ra = VM_RA(insn);
        if (!ttisnumber(ra) || !ttisnumber(ra + 1) || !ttisnumber(ra + 2))
        {
            VM_PROTECT(luaV_prepareFORN(L, ra, ra + 1, ra + 2));
            ra = VM_RA(insn);
        }
        double limit = nvalue(ra);
        double step = nvalue(ra + 1);
        double index = nvalue(ra + 2);
        bool runs = step > 0 ? index <= limit : limit <= index;
        pc += runs ? 0 : INSN_D(insn);
        VM_NEXT();
    }

    VM_CASE(VOP_FORNLOOP)
    {
        VM_INTERRUPT();
        uint32_t insn = *pc++;
        StkId ra = VM_RA(insn);
        double limit = nvalue(ra);
        double step = nvalue(ra + 1);
        double index = nvalue(ra + 2) + step;
        setnvalue(ra + 2, index);
        bool again = step > 0 ? index <= limit : limit <= index;
        pc += again ? INSN_D(insn) : 0;
        VM_NEXT();
    }

    VM_CASE(VOP_FORGPREP)
    {
        uint32_t insn = *pc++;
        StkId ra = VM_RA(insn);
        if (!ttisfunction(ra))
        {
            LuaTable* mt = ttistable(ra) ? hvalue(ra)->metatable : ttype(ra) == LUA_TUSERDATA ? uvalue(ra)->metatable : nullptr;
            const lua_TValue* iter = mt && !fasttmabsent(mt, TM_ITER) ? luaT_gettm(mt, TM_ITER, L->global->tmname[TM_ITER]) : nullptr;
            bool callable = mt && !fasttmabsent(mt, TM_CALL) && luaT_gettm(mt, TM_CALL, L->global->tmname[TM_CALL]);
            if (iter)
            {
                setobj(ra + 1, ra);
                setobj(ra, iter);
                L->top = ra + 2;
                VM_PROTECT(luaD_call(L, ra, 3));
                L->top = L->ci->top;
                ra = VM_RA(insn);
                if (ttisnil(ra))
                    luaG_typeerrorL(L, ra, "call");
            }
            else if (!callable)
            {
                if (!ttistable(ra))
                    VM_PROTECT(luaG_typeerrorL(L, ra, "iterate over"));
                setobj(ra + 1, ra);
                setiterationmarker(ra + 2, 0);
                setnilvalue(ra);
            }
        }
        pc += INSN_D(insn);
        VM_NEXT();
    }

    VM_CASE(VOP_FORGPREP_INEXT)
    VM_CASE(VOP_FORGPREP_NEXT)
    {
        bool inext = compiledop(L->ci, pc) == VOP_FORGPREP_INEXT;
        uint32_t insn = *pc++;
        StkId ra = VM_RA(insn);
        bool control = inext ? ttisnumber(ra + 2) && nvalue(ra + 2) == 0 : ttisnil(ra + 2);
        if (cl->env->safeenv && ttistable(ra + 1) && control)
        {
            setnilvalue(ra);
            setiterationmarker(ra + 2, 0);
        }
        else if (!ttisfunction(ra))
            VM_PROTECT(luaG_typeerrorL(L, ra, "iterate over"));
        pc += INSN_D(insn);
        VM_NEXT();
    }

    VM_CASE(VOP_FORGLOOP)
    {
        VM_INTERRUPT();
        uint32_t insn = *pc++;
        StkId ra = VM_RA(insn);
        int32_t aux = int32_t(*pc);

        if (ttisnil(ra) && ttistable(ra + 1))
        {
            LuaTable* h = hvalue(ra + 1);
            uint32_t position = iterationposition(ra + 2);
            uint32_t sizearray = uint32_t(h->sizearray);
            for (int i = 5; i <= 2 + aux; ++i)
                setnilvalue(ra + i);

            if (aux < 0 && (position >= sizearray || ttisnil(&h->array[position])))
            {
                pc++;
                VM_NEXT();
            }
            for (; position < sizearray; ++position)
            {
                if (!ttisnil(&h->array[position]))
                {
                    setiterationmarker(ra + 2, position + 1);
                    setnvalue(ra + 3, double(position + 1));
                    setobj(ra + 4, &h->array[position]);
                    pc += INSN_D(insn);
                    VM_NEXT();
                }
            }
            for (uint32_t j = position - sizearray; (j >> h->lsizenode) == 0; ++j)
            {
                LuaNode* n = gnode(h, j);
                if (!ttisnil(gval(n)))
                {
                    setiterationmarker(ra + 2, sizearray + j + 1);
                    ra[3].value = gkey(n)->value;
                    ra[3].extra = gkey(n)->extra;
                    ra[3].tt = gkey(n)->tt;
                    setobj(ra + 4, gval(n));
                    pc += INSN_D(insn);
                    VM_NEXT();
                }
            }
            pc++;
            VM_NEXT();
        }

        setobj(ra + 3, ra);
        setobj(ra + 4, ra + 1);
        setobj(ra + 5, ra + 2);
        L->top = ra + 6;
        L->ci->savedpc = pc;
        if (!FFlag::VornYieldIter2.value && isluafunction(ra + 3))
        {
            // A Lua iterator runs in this loop, nested as a call from C would be; its return
            // completes the step (the frame's pending mark).
            if (++L->ccalldepth >= LUAI_MAXCCALLS)
                luaD_checkCstack(L);
            L->ci->flags |= LUA_CALLINFO_PENDING;
            Closure* callee = clvalue(ra + 3);
            Proto* p = luaD_pushluaframe(L, ra + 3, ra + 6, uint8_t(aux), callee);
            cl = callee;
            base = L->base;
            k = p->k;
            pc = p->codeentry;
            VM_NEXT();
        }
        if (FFlag::VornYieldIter2.value)
        {
            if (luaD_performcally(L, ra + 3, uint8_t(aux)))
                return;
        }
        else
            luaD_call(L, ra + 3, uint8_t(aux));
        base = L->base;
        L->top = L->ci->top;
        ra = VM_RA(insn);
        setobj(ra + 2, ra + 3);
        pc += ttisnil(ra + 3) ? 1 : INSN_D(insn);
        VM_NEXT();
    }

    VM_CASE(VOP_NATIVECALL)
    {
        CallInfo* ci = L->ci;
        Proto* p = runningproto(ci, cl);
        ci->flags = LUA_CALLINFO_NATIVE;
        ci->savedpc = p->code;
        if (L->global->ecb.enter(L, p) == 1)
            goto reentry;
        return;
    }

    VM_CASE(VOP_PREPVARARGS)
    {
        uint32_t insn = *pc++;
        int numparams = INSN_A(insn);
        L->ci->savedpc = pc;
        base = luaD_prepvarargs(L, numparams, cl->stacksize);
        VM_NEXT();
    }

    VM_CASE(VOP_GETVARARGS)
    {
        uint32_t insn = *pc++;
        int wanted = INSN_B(insn) - 1;
        int n = int(base - L->ci->func) - 1 - runningproto(L->ci, cl)->numparams;
        if (wanted == LUA_MULTRET)
        {
            L->ci->savedpc = pc;
            if (L->stack_last - L->top <= n)
            {
                luaD_growstack(L, n);
                base = L->base;
            }
            StkId ra = VM_RA(insn);
            for (int j = 0; j < n; ++j)
                setobj(ra + j, base - n + j);
            L->top = ra + n;
        }
        else
        {
            StkId ra = VM_RA(insn);
            int j = 0;
            for (; j < wanted && j < n; ++j)
                setobj(ra + j, base - n + j);
            for (; j < wanted; ++j)
                setnilvalue(ra + j);
        }
        VM_NEXT();
    }

    // The builtin's fast function runs on the arguments in place; when it declines, the set-up and the ordinary
    // call that follow run instead, and when it succeeds they are skipped.
    VM_CASE(VOP_FASTCALL)
    VM_CASE(VOP_FASTCALL1)
    VM_CASE(VOP_FASTCALL2)
    VM_CASE(VOP_FASTCALL2K)
    VM_CASE(VOP_FASTCALL3)
    {
        const uint32_t* start = pc;
        int op = compiledop(L->ci, pc);
        uint32_t insn = *pc++;
        uint32_t aux = op == VOP_FASTCALL || op == VOP_FASTCALL1 ? 0 : *pc++;
        if (!cl->env->safeenv)
            VM_NEXT();

        uint32_t call = start[1 + INSN_C(insn)];
        StkId ra = VM_REG(INSN_A(call));
        int nresults = INSN_C(call) - 1;
        StkId first = VM_RB(insn);
        lua_TValue* rest = nullptr;
        int nparams = 0;
        switch (op)
        {
        case VOP_FASTCALL:
            first = ra + 1;
            rest = ra + 2;
            nparams = INSN_B(call) ? INSN_B(call) - 1 : int(L->top - first);
            break;
        case VOP_FASTCALL1:
            nparams = 1;
            break;
        case VOP_FASTCALL2:
            rest = VM_REG(aux);
            nparams = 2;
            break;
        case VOP_FASTCALL2K:
            rest = const_cast<lua_TValue*>(VM_KV(aux));
            nparams = 2;
            break;
        default:
            rest = L->top;
            setobj(rest, VM_REG(aux & 0xff));
            setobj(rest + 1, VM_REG((aux >> 8) & 0xff));
            nparams = 3;
            break;
        }

        L->ci->savedpc = pc;
        int n = vornF_table[INSN_A(insn)](L, ra, first, nresults, rest, nparams);
        if (n < 0)
            VM_NEXT();
        if (nresults == LUA_MULTRET)
            L->top = ra + n;
        else if (op == VOP_FASTCALL)
            L->top = L->ci->top;
        pc = start + 2 + INSN_C(insn);
        VM_NEXT();
    }

    VM_CASE(VOP_GETUDATAKS)
    VM_CASE(VOP_SETUDATAKS)
    {
        uint32_t* word = const_cast<uint32_t*>(pc);
        uint32_t insn = word[0];
        bool get = compiledop(L->ci, word) == VOP_GETUDATAKS;
        StkId ra = VM_RA(insn);
        StkId rb = VM_RB(insn);
        const lua_UdataAccess* access = udataaccess(L, rb);
        const lua_TValue* handler = access ? (get ? &access->index : &access->newindex) : nullptr;
        lua_UdataIndex accessor = access ? (get ? access->indexfn : access->newindexfn) : nullptr;
        if (!accessor || ttisnil(handler))
        {
            VM_CONTINUE(makegeneric(runningproto(L->ci, cl), word, get ? VOP_GETTABLEKS : VOP_SETTABLEKS));
        }
        pc += 2;
        L->ci->savedpc = pc;
        TString* key = tsvalue(VM_KV(word[1] & 0xFFFF));
        Udata* u = uvalue(rb);
        StkId func = L->top;
        setobj(func, handler);
        setobj(func + 1, rb);
        setsvalue(func + 2, key);
        if (!get)
            setobj(func + 3, ra);
        L->top = func + (get ? 3 : 4);
        if (++L->ccalldepth >= LUAI_MAXCCALLS)
            luaD_checkCstack(L);
        vorn_setupcci(L, get ? 1 : 0, func);
        uint16_t slot = uint16_t(word[1] >> 16);
        accessor(L, u->data, key->atom, reinterpret_cast<unsigned short*>(&slot), u->tag);
        L->ci--;
        if (slot != uint16_t(word[1] >> 16) && compiledop(L->ci, word) == (get ? VOP_GETUDATAKS : VOP_SETUDATAKS))
            word[1] = (uint32_t(slot) << 16) | (word[1] & 0xFFFFu);
        L->base = L->ci->base;
        L->ccalldepth--;
        base = L->base;
        if (get)
            setobj(VM_RA(insn), L->top - 1);
        L->top = L->ci->top;
        VM_NEXT();
    }

    VM_CASE(VOP_NAMECALLUDATA)
    {
        uint32_t* word = const_cast<uint32_t*>(pc);
        uint32_t insn = word[0];
        StkId ra = VM_RA(insn);
        StkId rb = VM_RB(insn);
        const lua_UdataAccess* access = udataaccess(L, rb);
        if (!access || !access->namecallfn || ttisnil(&access->namecall))
        {
            VM_CONTINUE(makegeneric(runningproto(L->ci, cl), word, VOP_NAMECALL));
        }
        // The accessor replaces the call instruction that follows, which is not dispatched.
        uint32_t call = word[2];
        pc += compiledop(L->ci, word + 2) == VOP_CALLFB ? 4 : 3;
        L->ci->savedpc = pc;
        Udata* u = uvalue(rb);
        TString* key = tsvalue(VM_KV(word[1] & 0xFFFF));
        setobj(ra + 1, rb);
        setobj(ra, &access->namecall);
        L->namecall = key;
        if (INSN_B(call))
            L->top = ra + INSN_B(call);
        int nresults = INSN_C(call) - 1;
        vorn_setupcci(L, nresults, ra);
        uint16_t slot = uint16_t(word[1] >> 16);
        int n = access->namecallfn(L, u->data, key->atom, reinterpret_cast<unsigned short*>(&slot), u->tag);
        // The accessor's frame is still on top of this one.
        if (slot != uint16_t(word[1] >> 16) && compiledop(L->ci - 1, word) == VOP_NAMECALLUDATA)
            word[1] = (uint32_t(slot) << 16) | (word[1] & 0xFFFFu);
        if (n < 0)
            return;
        vorn_poscall(L, L->top - n);
        base = L->base;
        VM_NEXT();
    }

    VM_CASE(VOP_CMPPROTO)
    {
        uint32_t insn = *pc++;
        StkId ra = VM_RA(insn);
        uint32_t aux = *pc;
        bool same = ttisfunction(ra) && !clvalue(ra)->isC && uint32_t(clvalue(ra)->l.p->protoid) == aux;
        pc += same ? 1 : INSN_D(insn);
        VM_NEXT();
    }

#if !VM_USE_CGOTO
default:
    VORN_ASSERT(!"an undefined opcode was dispatched");
    abort();
}
#endif
}

void vorn_promoteclosure(Closure* cl)
{
    if (!FFlag::VornCIProto.value || !FFlag::VornPromoteProto.value || cl->isC || !cl->l.p->promoted)
        return;
    Proto* p = cl->l.p;
    while (p->promoted)
        p = p->promoted;
    cl->l.p = p;
    cl->stacksize = p->maxstacksize;
}

void vorn_execute(lua_State* L)
{
    if (L->singlestep == 1)
        executeloop<true>(L);
    else
        executeloop<false>(L);
}

void vorn_callhook(lua_State* L, lua_Hook hook, void* userdata)
{
    CallInfo* ci = L->ci;
    ptrdiff_t top = savestack(L, L->top);
    ptrdiff_t base = savestack(L, L->base);
    ptrdiff_t citop = savestack(L, ci->top);
    const uint32_t* savedpc = ci->savedpc;
    int status = L->status;

    if (status == LUA_BREAK || status == LUA_YIELD)
    {
        L->status = LUA_OK;
        L->base = ci->base;
    }

    Closure* cl = ttisfunction(ci->func) ? clvalue(ci->func) : nullptr;
    Proto* p = cl && !cl->isC ? runningproto(ci, cl) : nullptr;
    if (p && ci->savedpc && ci->savedpc != p->code + p->sizecode)
        ci->savedpc++;

    luaD_checkstack(L, LUA_MINSTACK);
    ci = L->ci;
    ci->top = L->top + LUA_MINSTACK;

    lua_Debug ar;
    ar.currentline = p ? luaG_getline(p, ci->savedpc && ci->savedpc != p->code ? int(ci->savedpc - p->code) - 1 : 0) : -1;
    ar.userdata = userdata;
    hook(L, &ar);

    ci = L->ci;
    ci->savedpc = savedpc;
    ci->top = restorestack(L, citop);
    L->top = restorestack(L, top);
    if (status == LUA_BREAK || (status == LUA_YIELD && L->status != LUA_YIELD))
    {
        L->status = uint8_t(status);
        L->base = restorestack(L, base);
    }
}

void vorn_finishop(lua_State* L)
{
    CallInfo* ci = L->ci;
    ci->flags &= ~LUA_CALLINFO_PENDING;
    const uint32_t* aux = ci->savedpc;
    uint32_t insn = aux[-1];
    VORN_ASSERT(compiledop(ci, aux - 1) == VOP_FORGLOOP);
    StkId ra = ci->base + INSN_A(insn);
    setobj(ra + 2, ra + 3);
    ci->savedpc = aux + (ttisnil(ra + 3) ? 1 : INSN_D(insn));
}
