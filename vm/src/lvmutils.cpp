#include "lvm.h"

#include "ldebug.h"
#include "ldo.h"
#include "lgc.h"
#include "lnumutils.h"
#include "lstring.h"
#include "ltable.h"

#include "Vorn/Common.h"
#include "Vorn/NumericRules.h"

#include <math.h>

VORN_FASTFLAG(DebugVornUserDefinedClassesRuntime)

// Handler values an __index or __newindex chain may pass through before it counts as a loop.
static const int MAXTAGLOOP = 100;
// Concatenations shorter than this are built on the C stack and interned in one step.
static const size_t LUAI_BUFFERSIZE = 512;

// The metamethod of a metatable, null when the table is absent or lacks it.
static const lua_TValue* fasttm(lua_State* L, LuaTable* mt, TMS event)
{
    if (!mt || fasttmabsent(mt, event))
        return nullptr;
    return luaT_gettm(mt, event, L->global->tmname[event]);
}

// The node index of slot in h; slots of the array part give a value nobody matches.
static int slotindex(const LuaTable* h, const lua_TValue* slot)
{
    return int((reinterpret_cast<uintptr_t>(slot) - reinterpret_cast<uintptr_t>(h->node)) / sizeof(LuaNode));
}

// Calls f(p1, p2) for one result, stored into the stack slot res, and returns res where it is
// after the call, which may have moved the stack.
static StkId callTMres(lua_State* L, StkId res, const lua_TValue* f, const lua_TValue* p1, const lua_TValue* p2)
{
    ptrdiff_t result = savestack(L, res);
    // The operands may live on the stack, so they are copied before it can grow.
    StkId top = L->top;
    setobj(top, f);
    setobj(top + 1, p1);
    setobj(top + 2, p2);
    luaD_checkstack(L, 3);
    L->top += 3;
    luaD_call(L, L->top - 3, 1);
    res = restorestack(L, result);
    L->top--;
    setobj(res, L->top);
    return res;
}

// Calls f(p1, p2, p3) for no result.
static void callTM(lua_State* L, const lua_TValue* f, const lua_TValue* p1, const lua_TValue* p2, const lua_TValue* p3)
{
    StkId top = L->top;
    setobj(top, f);
    setobj(top + 1, p1);
    setobj(top + 2, p2);
    setobj(top + 3, p3);
    luaD_checkstack(L, 4);
    L->top += 4;
    luaD_call(L, L->top - 4, 0);
}

static bool str2number(const lua_TValue* obj, double* n)
{
    return ttisstring(obj) && luaO_str2d(getstr(tsvalue(obj)), n);
}

const lua_TValue* luaV_tonumber(const lua_TValue* obj, lua_TValue* n)
{
    if (ttisnumber(obj))
        return obj;
    double num;
    if (!str2number(obj, &num))
        return nullptr;
    setnvalue(n, num);
    return n;
}

int luaV_tostring(lua_State* L, StkId obj)
{
    if (!ttisnumber(obj))
        return 0;
    char s[LUAI_MAXNUM2STR];
    char* end = luai_num2str(s, nvalue(obj));
    setsvalue(obj, luaS_newlstr(L, s, size_t(end - s)));
    return 1;
}

const lua_TValue* luaV_tovector(const lua_TValue* obj)
{
    return ttisvector(obj) ? obj : nullptr;
}

// The position of member key in cls, -1 when it has none.
static int memberindex(const VornClass* cls, const lua_TValue* key)
{
    const lua_TValue* index = luaH_get(cls->members, key);
    if (!ttisnumber(index))
        return -1;
    // The table is the class's own, but a position outside its members must not read past them.
    double position = nvalue(index);
    if (!(position >= 0 && position < cls->membercount))
        return -1;
    return Vorn::saturateToInt32(position);
}

static const lua_TValue* instancemember(lua_State* L, const lua_TValue* t, const lua_TValue* key)
{
    VornObject* obj = objvalue(t);
    int i = memberindex(obj->cls, key);
    if (i < 0)
        luaG_missingmembererror(L, t, key);
    return i < obj->cls->instancecount ? &obj->fields[i] : &obj->cls->values[i - obj->cls->instancecount];
}

static const lua_TValue* staticmember(lua_State* L, const lua_TValue* t, const lua_TValue* key)
{
    VornClass* cls = classvalue(t);
    int i = memberindex(cls, key);
    if (i < cls->instancecount)
        luaG_missingmembererror(L, t, key);
    return &cls->values[i - cls->instancecount];
}

static bool classesrun(const lua_TValue* t)
{
    return (ttype(t) == LUA_TOBJECT || ttype(t) == LUA_TCLASS) && FFlag::DebugVornUserDefinedClassesRuntime.value;
}

void luaV_gettable(lua_State* L, const lua_TValue* t, const lua_TValue* key, StkId val)
{
    lua_TValue handler;
    for (int counter = MAXTAGLOOP;;)
    {
        const lua_TValue* tm;
        if (ttistable(t))
        {
            LuaTable* h = hvalue(t);
            const lua_TValue* res = luaH_get(h, key);
            if (res != luaO_nilobject)
                L->cachedslot = slotindex(h, res);
            if (!ttisnil(res) || !(tm = fasttm(L, h->metatable, TM_INDEX)))
            {
                setobj(val, res);
                return;
            }
        }
        else if (classesrun(t))
        {
            setobj(val, ttype(t) == LUA_TOBJECT ? instancemember(L, t, key) : staticmember(L, t, key));
            return;
        }
        else if (ttisnil(tm = luaT_gettmbyobj(L, t, TM_INDEX)))
        {
            luaG_indexerror(L, t, key);
        }

        if (ttisfunction(tm))
        {
            callTMres(L, val, tm, t, key);
            return;
        }
        if (--counter == 0)
            luaG_runerrorL(L, "'__index' chain too long; possible loop");
        handler = *tm;
        t = &handler;
    }
}

// Stores val into h at key, whose look-up gave slot.
static void storeintable(lua_State* L, LuaTable* h, const lua_TValue* key, const lua_TValue* slot, const lua_TValue* val)
{
    if (h->readonly)
        luaG_readonlyerror(L);
    // A new key may be a metamethod's name.
    h->tmcache = 0;
    lua_TValue* dest = slot == luaO_nilobject ? luaH_newkey(L, h, key) : const_cast<lua_TValue*>(slot);
    L->cachedslot = slotindex(h, dest);
    setobj(dest, val);
    luaC_barriert(L, h, val);
}

static void storeininstance(lua_State* L, const lua_TValue* t, const lua_TValue* key, const lua_TValue* val)
{
    VornObject* obj = objvalue(t);
    int i = memberindex(obj->cls, key);
    if (i < 0)
        luaG_missingmembererror(L, t, key);
    if (i >= obj->cls->instancecount)
        luaG_indexerror(L, t, key);
    setobj(&obj->fields[i], val);
    luaC_barrier(L, obj, val);
}

void luaV_settable(lua_State* L, const lua_TValue* t, const lua_TValue* key, StkId val)
{
    lua_TValue handler;
    for (int handlers = 0;; handlers++)
    {
        const lua_TValue* tm;
        if (ttistable(t))
        {
            LuaTable* h = hvalue(t);
            const lua_TValue* slot = luaH_get(h, key);
            if (!ttisnil(slot) || !(tm = fasttm(L, h->metatable, TM_NEWINDEX)))
            {
                storeintable(L, h, key, slot, val);
                return;
            }
        }
        else if (ttype(t) == LUA_TOBJECT && FFlag::DebugVornUserDefinedClassesRuntime.value)
        {
            storeininstance(L, t, key, val);
            return;
        }
        else if (ttisnil(tm = luaT_gettmbyobj(L, t, TM_NEWINDEX)))
        {
            luaG_indexerror(L, t, key);
        }

        if (handlers == MAXTAGLOOP - 1)
            luaG_runerrorL(L, "'__newindex' chain too long; possible loop");
        if (ttisfunction(tm))
        {
            callTM(L, tm, t, key, val);
            return;
        }
        handler = *tm;
        t = &handler;
    }
}

int luaV_strcmp(const TString* ls, const TString* rs)
{
    if (ls == rs)
        return 0;
    const char* l = getstr(ls);
    const char* r = getstr(rs);
    // The terminating zero takes part, so an empty string differs here from any other.
    if (*l != *r)
        return uint8_t(*l) - uint8_t(*r);
    size_t ll = ls->len;
    size_t lr = rs->len;
    int res = memcmp(l, r, ll < lr ? ll : lr);
    if (res != 0)
        return res;
    return ll == lr ? 0 : ll < lr ? -1 : 1;
}

// -1 when a and b share no order metamethod for event (raising instead when asked), else
// whether it holds.
static int call_orderTM(lua_State* L, const lua_TValue* a, const lua_TValue* b, TMS event, bool raise)
{
    const lua_TValue* f = luaT_gettmbyobj(L, a, event);
    if (ttisnil(f) || !luaO_rawequalObj(f, luaT_gettmbyobj(L, b, event)))
    {
        if (raise)
            luaG_ordererror(L, a, b, event);
        return -1;
    }
    StkId res = callTMres(L, L->top, f, a, b);
    return !l_isfalse(res);
}

int luaV_lessthan(lua_State* L, const lua_TValue* l, const lua_TValue* r)
{
    if (ttype(l) != ttype(r))
        luaG_ordererror(L, l, r, TM_LT);
    if (ttisnumber(l))
        return nvalue(l) < nvalue(r);
    if (ttisstring(l))
        return luaV_strcmp(tsvalue(l), tsvalue(r)) < 0;
    return call_orderTM(L, l, r, TM_LT, true);
}

int luaV_lessequal(lua_State* L, const lua_TValue* l, const lua_TValue* r)
{
    if (ttype(l) == ttype(r))
    {
        if (ttisstring(l))
            return luaV_strcmp(tsvalue(l), tsvalue(r)) <= 0;
        if (ttisnumber(l))
            return nvalue(l) <= nvalue(r);
        int res = call_orderTM(L, l, r, TM_LE, false);
        if (res != -1)
            return res;
        // Without __le, a <= b is not (b < a).
        res = call_orderTM(L, r, l, TM_LT, false);
        if (res != -1)
            return !res;
    }
    luaG_ordererror(L, l, r, TM_LE);
}

// The __eq shared by two metatables, null when they do not share one.
static const lua_TValue* equalTM(lua_State* L, LuaTable* mt1, LuaTable* mt2)
{
    const lua_TValue* tm1 = fasttm(L, mt1, TM_EQ);
    if (!tm1 || mt1 == mt2)
        return tm1;
    const lua_TValue* tm2 = fasttm(L, mt2, TM_EQ);
    return tm2 && luaO_rawequalObj(tm1, tm2) ? tm1 : nullptr;
}

int luaV_equalval(lua_State* L, const lua_TValue* t1, const lua_TValue* t2)
{
    const lua_TValue* tm = nullptr;
    switch (ttype(t1))
    {
    case LUA_TTABLE:
        tm = equalTM(L, hvalue(t1)->metatable, hvalue(t2)->metatable);
        break;
    case LUA_TUSERDATA:
        tm = equalTM(L, uvalue(t1)->metatable, uvalue(t2)->metatable);
        break;
    case LUA_TOBJECT:
        if (objvalue(t1)->cls != objvalue(t2)->cls)
            return 0;
        tm = luaT_gettmbyobj(L, t1, TM_EQ);
        if (ttisnil(tm))
            tm = nullptr;
        break;
    default:
        break;
    }
    if (!tm)
        return luaO_rawequalObj(t1, t2);
    StkId res = callTMres(L, L->top, tm, t1, t2);
    return !l_isfalse(res);
}

// Strings and numbers concatenate directly; a number becomes a string in place first.
static bool tostringinplace(lua_State* L, StkId obj)
{
    return ttisstring(obj) || luaV_tostring(L, obj);
}

// Joins the n strings ending at top into the slot of the first.
static void joinstrings(lua_State* L, StkId top, int n, size_t length)
{
    char buffer[LUAI_BUFFERSIZE];
    TString* direct = length >= LUAI_BUFFERSIZE ? luaS_bufstart(L, length) : nullptr;
    char* out = direct ? direct->data : buffer;
    size_t at = 0;
    for (StkId part = top - n + 1; part <= top; part++)
    {
        size_t l = tsvalue(part)->len;
        memcpy(out + at, getstr(tsvalue(part)), l);
        at += l;
    }
    TString* result = direct ? luaS_buffinish(L, direct) : luaS_newlstr(L, buffer, length);
    setsvalue(top - n + 1, result);
}

// Concatenates the longest run of strings and numbers, at most total, ending at top; returns
// how many values it joined.
static int concatrun(lua_State* L, StkId top, int total)
{
    size_t length = tsvalue(top)->len;
    int n = 1;
    while (n < total && tostringinplace(L, top - n))
    {
        size_t l = tsvalue(top - n)->len;
        if (l > MAXSSIZE - length)
            luaG_runerrorL(L, "string length overflow");
        length += l;
        n++;
    }
    joinstrings(L, top, n, length);
    return n;
}

void luaV_concat(lua_State* L, int total, int last)
{
    do
    {
        StkId top = L->base + last;
        StkId below = top - 1;
        int joined = 2;
        if (!(ttisstring(below) || ttisnumber(below)) || !tostringinplace(L, top))
        {
            const lua_TValue* f = luaT_gettmbyobj(L, below, TM_CONCAT);
            if (ttisnil(f))
                f = luaT_gettmbyobj(L, top, TM_CONCAT);
            if (ttisnil(f))
                luaG_concaterror(L, below, top);
            callTMres(L, below, f, below, top);
        }
        else if (tsvalue(top)->len == 0)
        {
            luaV_tostring(L, below);
        }
        else
        {
            joined = concatrun(L, top, total);
        }
        total -= joined - 1;
        last -= joined - 1;
    } while (total > 1);
}

// A vector's components, or a number (or a string that converts entirely) as a float in all three.
static bool components(const lua_TValue* o, float v[3])
{
    if (ttisvector(o))
    {
        v[0] = o->value.v[0];
        v[1] = o->value.v[1];
        v[2] = vecz(o);
        return true;
    }
    lua_TValue n;
    const lua_TValue* number = luaV_tonumber(o, &n);
    if (!number)
        return false;
    v[0] = v[1] = v[2] = float(nvalue(number));
    return true;
}

// Addition and subtraction take two vectors; multiplication and both divisions also a vector
// and a number on either side; negation its one operand.
template<TMS op>
static bool vectorarith(StkId ra, const lua_TValue* rb, const lua_TValue* rc)
{
    if (op == TM_MOD || op == TM_POW)
        return false;
    if (op == TM_UNM)
        rc = rb;
    bool withscalar = op == TM_MUL || op == TM_DIV || op == TM_IDIV;
    bool vectors = ttisvector(rb) && ttisvector(rc);
    if (!vectors && !(withscalar && (ttisvector(rb) || ttisvector(rc))))
        return false;
    float b[3], c[3];
    if (!components(rb, b) || !components(rc, c))
        return false;
    setvvalue(ra, arithop<op, float>(b[0], c[0]), arithop<op, float>(b[1], c[1]), arithop<op, float>(b[2], c[2]));
    return true;
}

template<TMS op>
void luaV_doarithimpl(lua_State* L, StkId ra, const lua_TValue* rb, const lua_TValue* rc)
{
    if (vectorarith<op>(ra, rb, rc))
        return;

    lua_TValue tempb, tempc;
    const lua_TValue* b = luaV_tonumber(rb, &tempb);
    const lua_TValue* c = b ? luaV_tonumber(rc, &tempc) : nullptr;
    if (c)
    {
        double result = arithop<op, double>(nvalue(b), nvalue(c));
        setnvalue(ra, result);
        return;
    }

    const lua_TValue* f = luaT_gettmbyobj(L, rb, op);
    if (ttisnil(f))
        f = luaT_gettmbyobj(L, rc, op);
    if (ttisnil(f))
        luaG_aritherror(L, rb, rc, op);
    callTMres(L, ra, f, rb, rc);
}

template void luaV_doarithimpl<TM_ADD>(lua_State* L, StkId ra, const lua_TValue* rb, const lua_TValue* rc);
template void luaV_doarithimpl<TM_SUB>(lua_State* L, StkId ra, const lua_TValue* rb, const lua_TValue* rc);
template void luaV_doarithimpl<TM_MUL>(lua_State* L, StkId ra, const lua_TValue* rb, const lua_TValue* rc);
template void luaV_doarithimpl<TM_DIV>(lua_State* L, StkId ra, const lua_TValue* rb, const lua_TValue* rc);
template void luaV_doarithimpl<TM_IDIV>(lua_State* L, StkId ra, const lua_TValue* rb, const lua_TValue* rc);
template void luaV_doarithimpl<TM_MOD>(lua_State* L, StkId ra, const lua_TValue* rb, const lua_TValue* rc);
template void luaV_doarithimpl<TM_POW>(lua_State* L, StkId ra, const lua_TValue* rb, const lua_TValue* rc);
template void luaV_doarithimpl<TM_UNM>(lua_State* L, StkId ra, const lua_TValue* rb, const lua_TValue* rc);

void luaV_dolen(lua_State* L, StkId ra, const lua_TValue* rb)
{
    const lua_TValue* tm;
    if (ttisstring(rb))
    {
        setnvalue(ra, double(tsvalue(rb)->len));
        return;
    }
    if (ttistable(rb))
    {
        tm = fasttm(L, hvalue(rb)->metatable, TM_LEN);
        if (!tm)
        {
            setnvalue(ra, double(luaH_getn(hvalue(rb))));
            return;
        }
    }
    else if (ttisnil(tm = luaT_gettmbyobj(L, rb, TM_LEN)))
    {
        luaG_typeerrorL(L, rb, "get length of");
    }

    StkId res = callTMres(L, ra, tm, rb, luaO_nilobject);
    if (!ttisnumber(res))
        luaG_runerrorL(L, "'__len' must return a number");
}

static void fornumber(lua_State* L, StkId slot, const char* what)
{
    double n;
    if (ttisnumber(slot))
        return;
    if (!str2number(slot, &n))
        luaG_forerrorL(L, slot, what);
    setnvalue(slot, n);
}

void luaV_prepareFORN(lua_State* L, StkId plimit, StkId pstep, StkId pinit)
{
    fornumber(L, pinit, "initial value");
    fornumber(L, plimit, "limit");
    fornumber(L, pstep, "step");
}

int luaV_callTM(lua_State* L, int nargs, int res)
{
    if (++L->ccalldepth >= LUAI_MAXCCALLS)
        luaD_checkCstack(L);
    luaD_checkstack(L, LUA_MINSTACK);

    CallInfo* ci = luaD_pushframe(L, L->top - nargs - 1, nullptr, res >= 0 ? 1 : 0, LUA_MINSTACK);
    int n = clvalue(ci->func)->c.f(L);

    if (res >= 0)
    {
        StkId dest = L->ci[-1].base + res;
        if (n > 0)
            setobj(dest, L->top - n);
        else
            setnilvalue(dest);
    }

    L->ci--;
    L->top = L->ci->top;
    L->base = L->ci->base;
    L->ccalldepth--;
    return n;
}

void luaV_tryfuncTM(lua_State* L, StkId func)
{
    const lua_TValue* tm = luaT_gettmbyobj(L, func, TM_CALL);
    if (!ttisfunction(tm))
        luaG_typeerrorL(L, func, "call");
    // The stack's reserve above stack_last holds the extra slot.
    for (StkId p = L->top; p > func; p--)
        setobj(p, p - 1);
    L->top++;
    setobj(func, tm);
}
