// Fast paths of the builtin functions the compiler recognises. Each one handles only the cases it can finish
// exactly as the library would, with no error, metamethod or collection step of its own; it declines every
// other case before writing anything, and the ordinary call that follows the fast call then runs.
#include "lbuiltins.h"

#include "lbuffer.h"
#include "lgc.h"
#include "lnumutils.h"
#include "lstate.h"
#include "lstring.h"
#include "ltable.h"
#include "ltm.h"
#include "lvector.h"
#include "lvm.h"

#include "Vorn/Bytecode.h"
#include "Vorn/Common.h"
#include "Vorn/NumericRules.h"

#include <math.h>
#include <string.h>

VORN_FASTFLAGVARIABLE(VornMathRoundNegZero)

namespace
{

// Fast functions return how many results they wrote, so 0 is a success with nothing to store, as
// in assertfast and tinsertfast, and a decline needs a value that no count can take.
constexpr int kDecline = -1;

// The first argument is reached through arg and the second onward through args, so args[0] is
// argument 2; nparams counts both. nresults may be LUA_MULTRET, which is -1, so a test such as
// nresults > 1 lets an open call through.
#define FAST_PARAMS lua_State *L, lua_TValue *res, lua_TValue *arg, int nresults, lua_TValue *args, int nparams
#define FAST_UNUSED() ((void)L, (void)res, (void)arg, (void)nresults, (void)args, (void)nparams)

// nvalue reads the number without looking at the tag, so callers test ttisnumber first;
// extractkfast alone relies on the compiler having passed a numeric constant. The conversion goes
// through a helper because a plain cast of a double outside the int range is undefined.
int toint(const lua_TValue* o)
{
    return Vorn::saturateToInt32(nvalue(o));
}

uint32_t tou32(const lua_TValue* o)
{
    return Vorn::numberToUint32(nvalue(o));
}

// Argument i counted from 0 (the first argument is arg, the rest follow args).
const lua_TValue* argument(lua_TValue* arg, lua_TValue* args, int i)
{
    // Index 2, the third argument, is args[1]. Nothing here assumes that arg sits directly before
    // args in memory.
    return i == 0 ? arg : args + (i - 1);
}

// An empty list passes, which charfast uses for a call without arguments. Callers that need
// operands compare nparams with their minimum first, so no slot past the arguments is read.
bool allnumbers(lua_TValue* arg, lua_TValue* args, int nparams)
{
    for (int i = 0; i < nparams; ++i)
        if (!ttisnumber(argument(arg, args, i)))
            return false;
    return true;
}

// New strings wait for the ordinary call while a collection step is due.
bool gcdue(lua_State* L)
{
    return L->global->totalbytes >= L->global->GCthreshold;
}

int assertfast(FAST_PARAMS)
{
    FAST_UNUSED();
    // Only a call that wants no results and has a truthy first argument finishes here. One that
    // wants its arguments back, has none or fails the assertion goes to the library.
    if (nresults == 0 && nparams >= 1 && !l_isfalse(arg))
        return 0;
    return kDecline;
}

// The math builtins of one number argument giving one number.
template<double (*op)(double)>
int unarymath(FAST_PARAMS)
{
    FAST_UNUSED();
    if (nparams >= 1 && nresults <= 1 && ttisnumber(arg))
    {
        setnvalue(res, op(nvalue(arg)));
        return 1;
    }
    return kDecline;
}

// The math builtins of two number arguments giving one number.
template<double (*op)(double, double)>
int binarymath(FAST_PARAMS)
{
    FAST_UNUSED();
    if (nparams >= 2 && nresults <= 1 && ttisnumber(arg) && ttisnumber(args))
    {
        setnvalue(res, op(nvalue(arg), nvalue(args)));
        return 1;
    }
    return kDecline;
}

double absop(double x)
{
    return fabs(x);
}

// binarymath hands both operands over as doubles, so the exponent has to be narrowed to the int
// that ldexp takes, again without a plain cast that could be undefined.
double ldexpop(double x, double e)
{
    return ldexp(x, Vorn::saturateToInt32(e));
}

// Shared by frexpfast and modffast: split returns the first result and stores the second. Both are
// computed before either slot is written, so the results may overlap the argument. Slot res + 1 is
// written even when the caller asked for one result, so res needs room for two.
template<typename Split>
int twonumbers(lua_TValue* res, lua_TValue* arg, int nresults, int nparams, Split split)
{
    if (nparams >= 1 && nresults <= 2 && ttisnumber(arg))
    {
        double second = 0;
        double first = split(nvalue(arg), &second);
        setnvalue(res, first);
        setnvalue(res + 1, second);
        return 2;
    }
    return kDecline;
}

// For 8 the results are 0.5 and 4, since 0.5 * 2^4 = 8. frexp yields an int exponent, which is
// widened to a number on its way out.
int frexpfast(FAST_PARAMS)
{
    FAST_UNUSED();
    return twonumbers(res, arg, nresults, nparams, [](double x, double* e) {
        int exponent = 0;
        double m = frexp(x, &exponent);
        *e = exponent;
        return m;
    });
}

// modf returns the fraction and stores the integral part, the reverse of the order of the results,
// so the lambda swaps them: 3.75 gives 3 and then 0.75, and -3.75 gives -3 and -0.75.
int modffast(FAST_PARAMS)
{
    FAST_UNUSED();
    return twonumbers(res, arg, nresults, nparams, [](double x, double* fraction) {
        double integral = 0;
        *fraction = modf(x, &integral);
        return integral;
    });
}

// A single argument takes the natural logarithm. As soon as a second one is passed it must be a
// number and serves as the base; an explicit nil there declines.
int logfast(FAST_PARAMS)
{
    FAST_UNUSED();
    if (nparams < 1 || nresults > 1 || !ttisnumber(arg))
        return kDecline;
    double x = nvalue(arg);
    if (nparams == 1)
    {
        setnvalue(res, log(x));
        return 1;
    }
    if (!ttisnumber(args))
        return kDecline;
    double base = nvalue(args);
    setnvalue(res, Vorn::logBase(x, base));
    return 1;
}

// min and max: replace(running, x) tells when x takes the running value's place.
template<bool (*replace)(double, double)>
int extremefast(FAST_PARAMS)
{
    FAST_UNUSED();
    if (nparams < 2 || nresults > 1 || !allnumbers(arg, args, nparams))
        return kDecline;
    // The first argument is the starting value and the rest are taken from left to right, so how
    // equal values and NaN come out depends on replace and on the order of the arguments.
    double running = nvalue(arg);
    for (int i = 1; i < nparams; ++i)
    {
        double x = nvalue(argument(arg, args, i));
        if (replace(running, x))
            running = x;
    }
    setnvalue(res, running);
    return 1;
}

int clampfast(FAST_PARAMS)
{
    FAST_UNUSED();
    if (nparams < 3 || nresults > 1 || !allnumbers(arg, args, 3))
        return kDecline;
    double x = nvalue(arg), lo = nvalue(args), hi = nvalue(args + 1);
    // Written as a negated <= so that a NaN bound declines too, not only a lower bound above the
    // upper one.
    if (!(lo <= hi))
        return kDecline;
    setnvalue(res, Vorn::numberClamp(x, lo, hi));
    return 1;
}

int lerpfast(FAST_PARAMS)
{
    FAST_UNUSED();
    if (nparams < 3 || nresults > 1 || !allnumbers(arg, args, 3))
        return kDecline;
    double a = nvalue(arg), b = nvalue(args), t = nvalue(args + 1);
    setnvalue(res, Vorn::numberLerp(a, b, t));
    return 1;
}

// The counterpart of unarymath for predicates: the result is stored as a boolean instead of a
// number.
template<bool (*test)(double)>
int classifyfast(FAST_PARAMS)
{
    FAST_UNUSED();
    if (nparams >= 1 && nresults <= 1 && ttisnumber(arg))
    {
        setbvalue(res, test(nvalue(arg)));
        return 1;
    }
    return kDecline;
}

// The widening is unsigned, so 0xFFFFFFFF becomes 4294967295 and not -1; a double holds every
// 32-bit value exactly.
void setu32(lua_TValue* res, uint32_t x)
{
    setnvalue(res, double(x));
}

// bit32 operations of one operand.
template<uint32_t (*op)(uint32_t)>
int unarybits(FAST_PARAMS)
{
    FAST_UNUSED();
    if (nparams >= 1 && nresults <= 1 && ttisnumber(arg))
    {
        setu32(res, op(tou32(arg)));
        return 1;
    }
    return kDecline;
}

// band, bor, bxor and btest fold every argument.
template<uint32_t (*fold)(uint32_t, uint32_t), bool boolean>
int foldbits(FAST_PARAMS)
{
    FAST_UNUSED();
    if (nparams < 2 || nresults > 1 || !allnumbers(arg, args, nparams))
        return kDecline;
    // The fold starts from the first argument rather than from an identity value, so one template
    // serves and, or and xor, whose identities differ.
    uint32_t r = tou32(arg);
    for (int i = 1; i < nparams; ++i)
        r = fold(r, tou32(argument(arg, args, i)));
    // btest reuses the fold of band and only reports whether a bit is left: for 6 and 3 the fold
    // is 2, so band gives 2 and btest gives true.
    if (boolean)
        setbvalue(res, r != 0);
    else
        setu32(res, r);
    return 1;
}

// Shifts and rotations by int(a2); shift() returns false for a count it does not take.
template<bool (*shift)(uint32_t, int, uint32_t*)>
int shiftbits(FAST_PARAMS)
{
    FAST_UNUSED();
    uint32_t r = 0;
    // The tests run from left to right, so both operands are known to be numbers before tou32 and
    // toint read them. shift comes last, and when it refuses the count res is still untouched.
    if (nparams >= 2 && nresults <= 1 && ttisnumber(arg) && ttisnumber(args) && shift(tou32(arg), toint(args), &r))
    {
        setu32(res, r);
        return 1;
    }
    return kDecline;
}

bool inshiftrange(int s)
{
    return s >= 0 && s <= 31;
}

// The shifts take only the counts 0 to 31 here; the rest, negative ones included, go to the library.
template<uint32_t (*op)(uint32_t, int)>
bool inrangeshift(uint32_t x, int s, uint32_t* r)
{
    *r = op(x, s);
    // op has already run when the count is judged, so it must be defined for counts outside 0 to
    // 31 as well; its result is dropped when this returns false.
    return inshiftrange(s);
}

template<uint32_t (*op)(uint32_t, int)>
bool anycount(uint32_t x, int s, uint32_t* r)
{
    *r = op(x, s);
    // No count is refused, so op has to reduce it by itself. The table uses this for the
    // rotations.
    return true;
}

// The field f and width w of extract and replace: with no width argument one bit.
bool bitfield(int nparams, int widthindex, lua_TValue* arg, lua_TValue* args, int* f, int* w)
{
    *f = toint(argument(arg, args, widthindex - 1));
    // widthindex is the position of the width counted from 0, with the field just before it: 2 for
    // extract(x, f, w) and 3 for replace(x, v, f, w). Without a width no further slot is read, and
    // the unsigned comparison rejects a negative field together with one above 31.
    if (nparams <= widthindex)
    {
        *w = 1;
        return unsigned(*f) <= 31;
    }
    const lua_TValue* width = argument(arg, args, widthindex);
    if (!ttisnumber(width))
        return false;
    *w = toint(width);
    // Field and width must fit together: 28 and 4 end exactly at the top of the 32 bits, while 28
    // and 5 would run past it.
    return Vorn::fieldFits(*f, *w, 32);
}

int extractfast(FAST_PARAMS)
{
    FAST_UNUSED();
    int f = 0, w = 0;
    // bitfield converts the field without testing its tag, so the ttisnumber test on args has to
    // stand before it in this chain.
    if (nparams < 2 || nresults > 1 || !ttisnumber(arg) || !ttisnumber(args) || !bitfield(nparams, 2, arg, args, &f, &w))
        return kDecline;
    setu32(res, Vorn::extractField32(tou32(arg), f, w));
    return 1;
}

int replacefast(FAST_PARAMS)
{
    FAST_UNUSED();
    int f = 0, w = 0;
    // allnumbers covers the value, the replacement and the field; the optional fourth argument,
    // the width, is tested inside bitfield.
    if (nparams < 3 || nresults > 1 || !allnumbers(arg, args, 3) || !bitfield(nparams, 3, arg, args, &f, &w))
        return kDecline;
    setu32(res, Vorn::replaceField32(tou32(arg), tou32(args), f, w));
    return 1;
}

// The compiler's form of extract with constant field and width: k holds the field in bits 0-4 and the width
// minus one above them.
int extractkfast(FAST_PARAMS)
{
    FAST_UNUSED();
    if (nparams < 2 || nresults > 1 || !ttisnumber(arg))
        return kDecline;
    // Field 4 with width 8 arrives as 4 + (7 << 5) = 228: 228 & 31 gives 4, and 228 >> 5 gives 7,
    // so the width is 8. Keeping the width minus one lets five bits cover 1 to 32. Neither the tag
    // nor the fit is tested here, so the compiler must emit only numeric constants whose field
    // fits.
    int k = toint(args);
    uint32_t f = uint32_t(k) & 31;
    uint32_t widthminusone = uint32_t(k >> 5) & 31;
    setu32(res, Vorn::extractField32(tou32(arg), int(f), int(widthminusone) + 1));
    return 1;
}

int typefast(FAST_PARAMS)
{
    FAST_UNUSED();
    if (nparams < 1 || nresults > 1)
        return kDecline;
    // ttname holds one ready string for each type tag, so nothing is allocated and no collection
    // test is needed.
    setsvalue(res, L->global->ttname[ttype(arg)]);
    return 1;
}

int typeoffast(FAST_PARAMS)
{
    FAST_UNUSED();
    if (nparams < 1 || nresults > 1)
        return kDecline;
    // The value itself is passed, not just its tag, so the name may depend on the object.
    setsvalue(res, luaT_objtypenamestr(L, arg));
    return 1;
}

int bytefast(FAST_PARAMS)
{
    FAST_UNUSED();
    if (nparams < 2 || !ttisstring(arg) || !ttisnumber(args))
        return kDecline;
    const TString* s = tsvalue(arg);
    int i = toint(args);
    // With two arguments the range is the single byte at i. A third argument that is not a number
    // yields 0, which the next test turns into a decline, since i is at least 1 there and j is
    // then below it.
    int j = nparams == 2 ? i : ttisnumber(args + 1) ? toint(args + 1) : 0;
    // Only positions from 1 to the length, in order, are handled. Zero, negative and overlong
    // positions and empty ranges need the library's adjustments.
    if (i < 1 || j < i || j > int(s->len))
        return kDecline;
    int count = j - i + 1;
    // Nothing is padded with nil or cut off here, so the number of bytes must be the number of
    // results wanted. An open call is taken for one byte only, so no extra stack room is needed.
    // For "abc" with 2 and 3 the count is 2, and a caller wanting two results gets 98 and 99.
    if (count != (nresults == LUA_MULTRET ? 1 : nresults))
        return kDecline;
    for (int c = 0; c < count; ++c)
        setnvalue(res + c, double(uint8_t(getstr(s)[i - 1 + c])));
    return count;
}

// Also the size of the local array in charfast, so the test against it must come before the loop
// that fills the array.
constexpr int kMaxCharArguments = 7;

int charfast(FAST_PARAMS)
{
    FAST_UNUSED();
    if (nparams > kMaxCharArguments || nresults > 1 || gcdue(L) || !allnumbers(arg, args, nparams))
        return kDecline;
    char bytes[kMaxCharArguments];
    for (int i = 0; i < nparams; ++i)
    {
        int code = toint(argument(arg, args, i));
        // The unsigned comparison rejects negative codes and codes above 255 at once. The bytes
        // gather in a local array, so declining at the last argument leaves nothing behind.
        // Without arguments the loop does not run and the string is empty.
        if (unsigned(code) > 255)
            return kDecline;
        bytes[i] = char(code);
    }
    setsvalue(res, luaS_newlstr(L, bytes, size_t(nparams)));
    return 1;
}

int lenfast(FAST_PARAMS)
{
    FAST_UNUSED();
    if (nparams < 1 || nresults > 1 || !ttisstring(arg))
        return kDecline;
    setnvalue(res, double(tsvalue(arg)->len));
    return 1;
}

int subfast(FAST_PARAMS)
{
    FAST_UNUSED();
    if (nparams < 3 || nresults > 1 || !ttisstring(arg) || !ttisnumber(args) || !ttisnumber(args + 1) || gcdue(L))
        return kDecline;
    const TString* s = tsvalue(arg);
    int i = toint(args);
    int j = toint(args + 1);
    // Once i >= 1 and j >= i hold, j - 1 cannot be negative, so the unsigned comparison only asks
    // whether j lies past the end. For "hello" with 2 and 4 the copy starts at offset 1 and takes
    // 3 bytes, "ell".
    if (i < 1 || j < i || unsigned(j - 1) >= s->len)
        return kDecline;
    setsvalue(res, luaS_newlstr(L, getstr(s) + (i - 1), size_t(j - i + 1)));
    return 1;
}

// NaN is the one number that differs from itself, and a vector counts as soon as one of its three
// components is NaN. Such a key could never be found again by comparison.
bool isnankey(const lua_TValue* key)
{
    if (ttisnumber(key))
        return nvalue(key) != nvalue(key);
    if (ttisvector(key))
        return isnan(key->value.v[0]) || isnan(key->value.v[1]) || isnan(vecz(key));
    return false;
}

// The tag is tested first because hvalue has a meaning only for a table.
bool iswritabletable(const lua_TValue* o)
{
    return ttistable(o) && !hvalue(o)->readonly;
}

int rawsetfast(FAST_PARAMS)
{
    FAST_UNUSED();
    // nil and NaN cannot be table keys; raising the error for them is left to the library, as it
    // is for a readonly table.
    if (nparams < 3 || nresults > 1 || !iswritabletable(arg) || ttisnil(args) || isnankey(args))
        return kDecline;
    LuaTable* t = hvalue(arg);
    setobj(res, arg);
    // luaH_set finds or creates the slot and may resize the table while doing so, so the slot it
    // returns is filled at once and not kept.
    setobj(luaH_set(L, t, args), args + 1);
    // The collector may already have scanned t in the current cycle. Without the barrier, an
    // object now reachable only through this slot could be missed and freed.
    luaC_barriert(L, t, args + 1);
    return 1;
}

int rawgetfast(FAST_PARAMS)
{
    FAST_UNUSED();
    if (nparams < 2 || nresults > 1 || !ttistable(arg))
        return kDecline;
    // A missing key is a finished case and not a decline: the lookup then yields nil. No metatable
    // is consulted.
    setobj(res, luaH_get(hvalue(arg), args));
    return 1;
}

int rawequalfast(FAST_PARAMS)
{
    FAST_UNUSED();
    if (nparams < 2 || nresults > 1)
        return kDecline;
    // Raw equality is defined for every pair of values, so only the counts of arguments and
    // results can make this decline.
    setbvalue(res, luaO_rawequalObj(arg, args));
    return 1;
}

int tinsertfast(FAST_PARAMS)
{
    FAST_UNUSED();
    // Only the appending form is taken. With a position there are three arguments and elements to
    // move, which is the library's work.
    if (nparams != 2 || nresults > 0 || !iswritabletable(arg))
        return kDecline;
    LuaTable* t = hvalue(arg);
    // The length is read before luaH_setnum creates the slot: a table of length 3 gets its new
    // element at key 4.
    setobj(luaH_setnum(L, t, luaH_getn(t) + 1), args);
    luaC_barriert(L, t, args);
    return 0;
}

constexpr unsigned kMaxUnpackSlots = 8000;

int tunpackfast(FAST_PARAMS)
{
    FAST_UNUSED();
    // Only an open call is handled, since the number of results then follows the table. A start
    // without an end, which makes two arguments, is declined.
    if (nresults != LUA_MULTRET || (nparams != 1 && nparams != 3) || !ttistable(arg))
        return kDecline;
    LuaTable* t = hvalue(arg);
    int count = 0;
    if (nparams == 3)
    {
        // Of the explicit ranges only those starting at 1 are taken, because the copy below begins
        // at the first array slot.
        if (!ttisnumber(args) || !ttisnumber(args + 1) || nvalue(args) != 1)
            return kDecline;
        count = toint(args + 1);
    }
    else
        count = luaH_getn(t);
    // These limits keep the copy plain. All elements must lie in the array part, where no hash
    // lookup is needed, and the results must fit in the stack that is left, because growing the
    // stack could move it and leave res dangling. The negative test comes first, so the casts to
    // unsigned see a real count.
    if (count < 0 || count > t->sizearray || count > L->stack_last - res || unsigned(count) + unsigned(nparams) > kMaxUnpackSlots)
        return kDecline;
    for (int i = 0; i < count; ++i)
        setobj(res + i, &t->array[i]);
    // The results may reach past the registers the running function reserved, so the top of its
    // frame is raised to cover them; it is not lowered when it is already higher.
    if (L->ci->top < res + count)
        L->ci->top = res + count;
    return count;
}

int selectfast(FAST_PARAMS)
{
    FAST_UNUSED();
    // Just the selector is passed; the values to choose from are the extra arguments of the
    // running function, read from its own frame below.
    if (nresults != 1 || nparams != 1)
        return kDecline;
    CallInfo* ci = L->ci;
    Proto* p = runningproto(ci, clvalue(ci->func));
    // The extra arguments sit just below base, and the slots from func to base hold the function,
    // its fixed parameters and those extras. With 2 parameters and 3 extras base - func is 6, and
    // 6 - 2 - 1 gives 3.
    int count = int(L->base - ci->func) - p->numparams - 1;
    if (ttisstring(arg) && getstr(tsvalue(arg))[0] == '#')
    {
        setnvalue(res, double(count));
        return 1;
    }
    if (!ttisnumber(arg))
        return kDecline;
    int i = toint(arg);
    // Zero and negative selectors, which the library rejects or counts from the end, and those
    // past the last extra argument are declined.
    if (i < 1 || i > count)
        return kDecline;
    // With 3 extras, selector 2 reads base - 3 + 2 - 1 = base - 2, the second of them.
    setobj(res, L->base - count + i - 1);
    return 1;
}

// Strings give their byte length and tables their raw length, with no "__len" consulted; for other
// types the library decides.
int rawlenfast(FAST_PARAMS)
{
    FAST_UNUSED();
    if (nparams < 1 || nresults > 1)
        return kDecline;
    if (ttisstring(arg))
        setnvalue(res, double(tsvalue(arg)->len));
    else if (ttistable(arg))
        setnvalue(res, double(luaH_getn(hvalue(arg))));
    else
        return kDecline;
    return 1;
}

// Tables and userdata carry a metatable of their own, while the values of any other type share one
// for each tag. The result is null when there is none, which getmetatablefast reports as nil.
LuaTable* metatableof(lua_State* L, const lua_TValue* o)
{
    switch (ttype(o))
    {
    case LUA_TTABLE:
        return hvalue(o)->metatable;
    case LUA_TUSERDATA:
        return uvalue(o)->metatable;
    default:
        return L->global->basicmt[ttype(o)];
    }
}

// A "__metatable" field stands in for the metatable itself, false included.
int getmetatablefast(FAST_PARAMS)
{
    FAST_UNUSED();
    if (nparams < 1 || nresults > 1)
        return kDecline;
    LuaTable* mt = metatableof(L, arg);
    if (!mt)
    {
        setnilvalue(res);
        return 1;
    }
    const lua_TValue* field = luaH_getstr(mt, L->global->tmname[TM_METATABLE]);
    if (ttisnil(field))
        sethvalue(res, mt);
    else
        setobj(res, field);
    return 1;
}

int setmetatablefast(FAST_PARAMS)
{
    FAST_UNUSED();
    // A table that already has a metatable is declined, so a "__metatable" field that protects the
    // old one is still honoured by the library. Removing a metatable, with nil as the second
    // argument, goes there as well.
    if (nparams < 2 || nresults > 1 || !iswritabletable(arg) || !ttistable(args) || hvalue(arg)->metatable)
        return kDecline;
    LuaTable* t = hvalue(arg);
    LuaTable* mt = hvalue(args);
    t->metatable = mt;
    // t now refers to mt, and the collector may have scanned t already, so the new reference must
    // be announced just as for an element stored by rawsetfast.
    luaC_barrier(L, t, args);
    setobj(res, arg);
    return 1;
}

int tonumberfast(FAST_PARAMS)
{
    FAST_UNUSED();
    // An explicit base makes two arguments and is declined, as is a call with none.
    if (nparams != 1 || nresults > 1)
        return kDecline;
    double n = 0;
    // A number is returned as it is. A string that does not parse is a finished case with the
    // result nil, not a decline.
    if (ttisnumber(arg))
        setobj(res, arg);
    else if (ttisstring(arg) && luaO_str2d(getstr(tsvalue(arg)), &n))
        setnvalue(res, n);
    else
        setnilvalue(res);
    return 1;
}

// Without a metamethod to consult: a table, userdata or anything else that may carry "__tostring" declines.
int tostringfast(FAST_PARAMS)
{
    FAST_UNUSED();
    if (nparams < 1 || nresults > 1)
        return kDecline;
    char buf[LUAI_MAXNUM2STR];
    switch (ttype(arg))
    {
    case LUA_TNIL:
        // The text for nil is the same as the name of its type, so the string already kept for
        // that name is reused.
        setsvalue(res, L->global->ttname[LUA_TNIL]);
        return 1;
    case LUA_TBOOLEAN:
        setsvalue(res, arg->value.b ? luaS_new(L, "true") : luaS_new(L, "false"));
        return 1;
    case LUA_TNUMBER:
    case LUA_TINTEGER:
    {
        if (gcdue(L))
            return kDecline;
        // Both formatters return the end of the text they wrote, so the length is end - buf and no
        // terminator is relied on.
        char* end = ttisnumber(arg) ? luai_num2str(buf, nvalue(arg)) : luai_int2str(buf, arg->value.l);
        setsvalue(res, luaS_newlstr(L, buf, size_t(end - buf)));
        return 1;
    }
    case LUA_TSTRING:
        setobj(res, arg);
        return 1;
    default:
        return kDecline;
    }
}

// A missing z is 0; arguments past the third are ignored.
int vectorcreate(FAST_PARAMS)
{
    FAST_UNUSED();
    if (nparams < 2 || nresults > 1 || !allnumbers(arg, args, nparams >= 3 ? 3 : 2))
        return kDecline;
    float z = nparams >= 3 ? float(nvalue(args + 1)) : 0.0f;
    // The components are narrowed to float, which loses precision: 16777217 is stored as 16777216.
    setvvalue(res, float(nvalue(arg)), float(nvalue(args)), z);
    return 1;
}

bool ttisinteger(const lua_TValue* o)
{
    return ttype(o) == LUA_TINTEGER;
}

// The inverse of integerbits: the unsigned pattern is stored as a signed value, so 2^64 - 1
// becomes -1. Value and tag are set together, as the tag decides how the value is read.
void setinteger(lua_TValue* o, uint64_t bits)
{
    o->value.l = (long long)bits;
    o->tt = LUA_TINTEGER;
}

uint64_t integerbits(const lua_TValue* o)
{
    return uint64_t(o->value.l);
}

// Integer arithmetic wraps modulo 2^64, so it is done on the unsigned patterns; op() returns false for
// operands it leaves to the library (a zero divisor, an overflowing quotient).
template<bool (*op)(uint64_t, uint64_t, uint64_t*)>
int integerarith(FAST_PARAMS)
{
    FAST_UNUSED();
    uint64_t r = 0;
    // op runs last, after both tags are known, and writes only to the local r, so a refusal leaves
    // res untouched.
    if (nparams >= 2 && nresults <= 1 && ttisinteger(arg) && ttisinteger(args) && op(integerbits(arg), integerbits(args), &r))
    {
        setinteger(res, r);
        return 1;
    }
    return kDecline;
}

// The operations defined for every pair of operands.
template<uint64_t (*op)(uint64_t, uint64_t)>
bool total(uint64_t a, uint64_t b, uint64_t* r)
{
    *r = op(a, b);
    return true;
}

bool divop(uint64_t a, uint64_t b, uint64_t* r)
{
    int64_t i = int64_t(a), j = int64_t(b);
    // The most negative value divided by -1 would be 2^63, one more than a signed 64-bit integer
    // holds, and the division is undefined in C++. For the rest the quotient is truncated toward
    // zero: -7 by 2 gives -3.
    if (j == 0 || Vorn::divisionOverflows(i, j))
        return false;
    *r = uint64_t(i / j);
    return true;
}

bool idivop(uint64_t a, uint64_t b, uint64_t* r)
{
    int64_t i = int64_t(a), j = int64_t(b);
    // The same refusals as in divop: the overflowing quotient is exact, so rounding it another way
    // does not make it fit.
    if (j == 0 || Vorn::divisionOverflows(i, j))
        return false;
    *r = uint64_t(Vorn::floorDivide64(i, j));
    return true;
}

bool remop(uint64_t a, uint64_t b, uint64_t* r)
{
    // Only the zero divisor is refused. The most negative value with -1 is passed on, so
    // truncatedRemainder64 must not divide that pair directly; floorModulo64 in modop is under the
    // same rule.
    if (b == 0)
        return false;
    *r = uint64_t(Vorn::truncatedRemainder64(int64_t(a), int64_t(b)));
    return true;
}

bool modop(uint64_t a, uint64_t b, uint64_t* r)
{
    if (b == 0)
        return false;
    *r = uint64_t(Vorn::floorModulo64(int64_t(a), int64_t(b)));
    return true;
}

// The patterns are divided as unsigned values, so -1 counts as 2^64 - 1 and divided by 2 gives
// 9223372036854775807. No quotient can overflow here, which leaves zero as the one divisor to
// refuse.
bool udivop(uint64_t a, uint64_t b, uint64_t* r)
{
    if (b == 0)
        return false;
    *r = a / b;
    return true;
}

// Unsigned like udivop: the pattern of -1 is 18446744073709551615, so its remainder by 10 is 5.
bool uremop(uint64_t a, uint64_t b, uint64_t* r)
{
    if (b == 0)
        return false;
    *r = a % b;
    return true;
}

// Shifts and rotations take every count.
template<uint64_t (*op)(uint64_t, int64_t)>
bool countbits(uint64_t a, uint64_t b, uint64_t* r)
{
    *r = op(a, int64_t(b));
    // The count stays 64 bits wide and is not narrowed to int as in shiftbits, so op must cope
    // with negative counts and with those of 64 and more.
    return true;
}

// Numbers are not converted to integers here: one number among the arguments is enough to decline.
bool allintegers(lua_TValue* arg, lua_TValue* args, int nparams)
{
    for (int i = 0; i < nparams; ++i)
        if (!ttisinteger(argument(arg, args, i)))
            return false;
    return true;
}

// band, bor, bxor, min and max over all of at least minparams integer arguments.
template<uint64_t (*fold)(uint64_t, uint64_t), int minparams>
int integerfold(FAST_PARAMS)
{
    FAST_UNUSED();
    if (nparams < minparams || nresults > 1 || !allintegers(arg, args, nparams))
        return kDecline;
    // Where minparams is 1, a lone argument passes through unchanged because the loop does not
    // run.
    uint64_t r = integerbits(arg);
    for (int i = 1; i < nparams; ++i)
        r = fold(r, integerbits(argument(arg, args, i)));
    setinteger(res, r);
    return 1;
}

int integerbtest(FAST_PARAMS)
{
    FAST_UNUSED();
    if (nparams < 1 || nresults > 1 || !allintegers(arg, args, nparams))
        return kDecline;
    uint64_t r = integerbits(arg);
    for (int i = 1; i < nparams; ++i)
        r &= integerbits(argument(arg, args, i));
    // With a single argument this tells whether that integer is nonzero.
    setbvalue(res, r != 0);
    return 1;
}

int integerextract(FAST_PARAMS)
{
    FAST_UNUSED();
    if (nparams < 2 || nresults > 1 || !allintegers(arg, args, nparams >= 3 ? 3 : 2))
        return kDecline;
    // Position and width are compared as 64-bit values. Narrowed to 32 bits first, a position of
    // 2^32 would turn into 0 and be accepted.
    int64_t f = int64_t(integerbits(args));
    int64_t w = nparams >= 3 ? int64_t(integerbits(args + 1)) : 1;
    if (!Vorn::fieldFits(f, w, 64))
        return kDecline;
    setinteger(res, Vorn::extractField64(integerbits(arg), f, w));
    return 1;
}

int integerclamp(FAST_PARAMS)
{
    FAST_UNUSED();
    if (nparams < 3 || nresults > 1 || !allintegers(arg, args, 3))
        return kDecline;
    int64_t i = int64_t(integerbits(arg)), lo = int64_t(integerbits(args)), hi = int64_t(integerbits(args + 1));
    // Equal bounds are allowed; only crossed ones are declined. The comparison is signed, so -1
    // lies below 0 although its pattern is the larger one.
    if (hi < lo)
        return kDecline;
    setinteger(res, uint64_t(Vorn::signedClamp64(i, lo, hi)));
    return 1;
}

// A number becomes an integer only when it is one exactly; anything else gives nil rather than a decline.
int integercreate(FAST_PARAMS)
{
    FAST_UNUSED();
    if (nparams < 1 || nresults > 1 || !ttisnumber(arg))
        return kDecline;
    int64_t i = 0;
    if (Vorn::exactInt64(nvalue(arg), &i))
        setinteger(res, uint64_t(i));
    else
        setnilvalue(res);
    return 1;
}

int integertonumber(FAST_PARAMS)
{
    FAST_UNUSED();
    if (nparams < 1 || nresults > 1 || !ttisinteger(arg))
        return kDecline;
    // Integers beyond 2^53 in magnitude may be rounded: 9007199254740993 becomes 9007199254740992.
    setnvalue(res, double(arg->value.l));
    return 1;
}

template<uint64_t (*op)(uint64_t)>
int integerunary(FAST_PARAMS)
{
    FAST_UNUSED();
    if (nparams >= 1 && nresults <= 1 && ttisinteger(arg))
    {
        setinteger(res, op(integerbits(arg)));
        return 1;
    }
    return kDecline;
}

// The comparisons of two integers, signed or unsigned.
template<bool (*compare)(uint64_t, uint64_t)>
int integercompare(FAST_PARAMS)
{
    FAST_UNUSED();
    if (nparams >= 2 && nresults <= 1 && ttisinteger(arg) && ttisinteger(args))
    {
        setbvalue(res, compare(integerbits(arg), integerbits(args)));
        return 1;
    }
    return kDecline;
}

Vec3 tovec(const lua_TValue* o)
{
    return {{o->value.v[0], o->value.v[1], vecz(o)}};
}

// This overload and the next let vectorunary and vectorbinary call setresult without knowing
// whether their operation gives a vector or a number; the type R selects the right one.
void setresult(lua_TValue* res, const Vec3& v)
{
    setvvalue(res, v.c[0], v.c[1], v.c[2]);
}

void setresult(lua_TValue* res, float x)
{
    setnvalue(res, double(x));
}

bool allvectors(lua_TValue* arg, lua_TValue* args, int count)
{
    for (int i = 0; i < count; ++i)
        if (!ttisvector(argument(arg, args, i)))
            return false;
    return true;
}

// The vector builtins of one vector, giving a vector or a number.
template<typename R, R (*op)(const Vec3&)>
int vectorunary(FAST_PARAMS)
{
    FAST_UNUSED();
    if (nparams < 1 || nresults > 1 || !ttisvector(arg))
        return kDecline;
    setresult(res, op(tovec(arg)));
    return 1;
}

template<typename R, R (*op)(const Vec3&, const Vec3&)>
int vectorbinary(FAST_PARAMS)
{
    FAST_UNUSED();
    if (nparams < 2 || nresults > 1 || !allvectors(arg, args, 2))
        return kDecline;
    setresult(res, op(tovec(arg), tovec(args)));
    return 1;
}

// Bounds out of order are the library's error to raise.
int vectorclamp(FAST_PARAMS)
{
    FAST_UNUSED();
    if (nparams < 3 || nresults > 1 || !allvectors(arg, args, 3))
        return kDecline;
    Vec3 lo = tovec(args);
    Vec3 hi = tovec(args + 1);
    if (vec_badclampbound(lo, hi) >= 0)
        return kDecline;
    setresult(res, vec_clamp(tovec(arg), lo, hi));
    return 1;
}

template<void (*take)(Vec3&, const Vec3&)>
int vectorextreme(FAST_PARAMS)
{
    FAST_UNUSED();
    if (nparams < 2 || nresults > 1 || !allvectors(arg, args, nparams))
        return kDecline;
    Vec3 r = tovec(arg);
    // r already holds the first argument, so only the nparams - 1 values in args remain, and take
    // updates r in place with each of them.
    for (int i = 0; i < nparams - 1; ++i)
        take(r, tovec(args + i));
    setresult(res, r);
    return 1;
}

int vectorlerp(FAST_PARAMS)
{
    FAST_UNUSED();
    // Only the first two arguments are vectors; the third is the interpolation factor and must be
    // a number.
    if (nparams < 3 || nresults > 1 || !allvectors(arg, args, 2) || !ttisnumber(args + 1))
        return kDecline;
    setresult(res, vec_lerp(tovec(arg), tovec(args), float(nvalue(args + 1))));
    return 1;
}

// The offset of an access of size bytes that a buffer and a number name inside the buffer.
bool bufferaccess(const lua_TValue* buffer, const lua_TValue* offset, size_t size, int* at)
{
    if (ttype(buffer) != LUA_TBUFFER || !ttisnumber(offset))
        return false;
    *at = toint(offset);
    // For a buffer of 8 bytes, 4 bytes at offset 4 end exactly at its length and pass, while at
    // offset 5 they would end at 9 and decline. An offset of -1 counts as 4294967295 and fails as
    // well.
    return luaB_inbounds(bufvalue(buffer)->len, *at, int64_t(size));
}

template<typename T>
void setelement(lua_TValue* res, T v)
{
    setnvalue(res, double(v));
}

// A 64-bit element becomes an integer value, since a double could not hold each of its patterns
// exactly.
template<>
void setelement<long long>(lua_TValue* res, long long v)
{
    setinteger(res, uint64_t(v));
}

// A written number keeps the low bits of its truncation in the integer types and is rounded for floats;
// 64-bit elements take integer values only.
template<typename T>
bool toelement(const lua_TValue* o, T* v)
{
    // The detour through a signed and then an unsigned 64-bit value makes the final narrowing keep
    // the low bits: for a one-byte element -1 is stored as 255 and 300 as 44.
    if (!ttisnumber(o))
        return false;
    *v = T(uint64_t(Vorn::saturateToInt64(nvalue(o))));
    return true;
}

template<>
bool toelement<float>(const lua_TValue* o, float* v)
{
    if (!ttisnumber(o))
        return false;
    *v = float(nvalue(o));
    return true;
}

template<>
bool toelement<double>(const lua_TValue* o, double* v)
{
    if (!ttisnumber(o))
        return false;
    *v = nvalue(o);
    return true;
}

template<>
bool toelement<long long>(const lua_TValue* o, long long* v)
{
    if (!ttisinteger(o))
        return false;
    *v = o->value.l;
    return true;
}

template<typename T>
int bufferread(FAST_PARAMS)
{
    FAST_UNUSED();
    int offset = 0;
    // bufferaccess establishes both the tag and the bounds, and luaB_readvalue tests neither, so
    // no read may come before it.
    if (nparams < 2 || nresults > 1 || !bufferaccess(arg, args, sizeof(T), &offset))
        return kDecline;
    setelement(res, luaB_readvalue<T>(bufvalue(arg)->data, offset));
    return 1;
}

template<typename T>
int bufferwrite(FAST_PARAMS)
{
    FAST_UNUSED();
    int offset = 0;
    T value{};
    // The value is converted before a byte is stored, so a value of the wrong type leaves the
    // buffer as it was. Plain bytes refer to no object, so the write needs no barrier.
    if (nparams < 3 || nresults > 0 || !bufferaccess(arg, args, sizeof(T), &offset) || !toelement(args + 1, &value))
        return kDecline;
    luaB_writevalue<T>(bufvalue(arg)->data, offset, value);
    return 0;
}

#undef FAST_UNUSED
#undef FAST_PARAMS

} // namespace

// Fills the ids that have no fast path of their own, so a caller can call the entry and be sent to
// the ordinary call without a special test.
int vornF_missing(lua_State* L, lua_TValue* res, lua_TValue* arg, int nresults, lua_TValue* args, int nparams)
{
    (void)L, (void)res, (void)arg, (void)nresults, (void)args, (void)nparams;
    return kDecline;
}

namespace
{

// The array is wrapped in a struct because a function cannot return a bare array, and buildtable
// has to return the whole table by value.
struct FastTable
{
    vorn_FastFunction entries[256];
};

// Past the last builtin, ids up to this one decline; the rest of the table stays empty.
constexpr int kLastMissingId = 196;

// Every builtin id has its fast function; the ids past them take the ordinary call every time.
constexpr FastTable buildtable()
{
    // All entries start out null. The fill below covers ids 1 to 196 and must come before the
    // assignments, which replace it id by id; an id without an assignment keeps declining, and id
    // 0 stays null.
    FastTable t{};
    for (int id = 1; id <= kLastMissingId; ++id)
        t.entries[id] = vornF_missing;

    t.entries[VBF_ASSERT] = assertfast;
    // Each operation is a template argument, so every entry is a function of its own with its
    // operation built in. The parameter type double (*)(double) also picks the double version
    // where the C++ library overloads a name such as acos.
    t.entries[VBF_MATH_ABS] = unarymath<absop>;
    t.entries[VBF_MATH_ACOS] = unarymath<acos>;
    t.entries[VBF_MATH_ASIN] = unarymath<asin>;
    t.entries[VBF_MATH_ATAN2] = binarymath<atan2>;
    t.entries[VBF_MATH_ATAN] = unarymath<atan>;
    t.entries[VBF_MATH_CEIL] = unarymath<ceil>;
    t.entries[VBF_MATH_COSH] = unarymath<cosh>;
    t.entries[VBF_MATH_COS] = unarymath<cos>;
    t.entries[VBF_MATH_DEG] = unarymath<Vorn::toDegrees>;
    t.entries[VBF_MATH_EXP] = unarymath<exp>;
    t.entries[VBF_MATH_FLOOR] = unarymath<floor>;
    t.entries[VBF_MATH_FMOD] = binarymath<fmod>;
    t.entries[VBF_MATH_FREXP] = frexpfast;
    t.entries[VBF_MATH_LDEXP] = binarymath<ldexpop>;
    t.entries[VBF_MATH_LOG10] = unarymath<log10>;
    t.entries[VBF_MATH_LOG] = logfast;
    t.entries[VBF_MATH_MAX] = extremefast<Vorn::maxReplaces>;
    t.entries[VBF_MATH_MIN] = extremefast<Vorn::minReplaces>;
    t.entries[VBF_MATH_MODF] = modffast;
    t.entries[VBF_MATH_POW] = binarymath<pow>;
    t.entries[VBF_MATH_RAD] = unarymath<Vorn::toRadians>;
    t.entries[VBF_MATH_SINH] = unarymath<sinh>;
    t.entries[VBF_MATH_SIN] = unarymath<sin>;
    t.entries[VBF_MATH_SQRT] = unarymath<sqrt>;
    t.entries[VBF_MATH_TANH] = unarymath<tanh>;
    t.entries[VBF_MATH_TAN] = unarymath<tan>;
    t.entries[VBF_BIT32_ARSHIFT] = shiftbits<inrangeshift<Vorn::shiftRightArith32>>;
    t.entries[VBF_BIT32_BAND] = foldbits<Vorn::bitAnd<uint32_t>, false>;
    t.entries[VBF_BIT32_BNOT] = unarybits<Vorn::bitNot<uint32_t>>;
    t.entries[VBF_BIT32_BOR] = foldbits<Vorn::bitOr<uint32_t>, false>;
    t.entries[VBF_BIT32_BXOR] = foldbits<Vorn::bitXor<uint32_t>, false>;
    // The same fold as band; the second template argument turns the result into a boolean.
    t.entries[VBF_BIT32_BTEST] = foldbits<Vorn::bitAnd<uint32_t>, true>;
    t.entries[VBF_BIT32_EXTRACT] = extractfast;
    // The rotations use anycount where the shifts use inrangeshift, so a rotation never declines
    // because of its count.
    t.entries[VBF_BIT32_LROTATE] = shiftbits<anycount<Vorn::rotateLeft32>>;
    t.entries[VBF_BIT32_LSHIFT] = shiftbits<inrangeshift<Vorn::shiftLeft32>>;
    t.entries[VBF_BIT32_REPLACE] = replacefast;
    t.entries[VBF_BIT32_RROTATE] = shiftbits<anycount<Vorn::rotateRight32>>;
    t.entries[VBF_BIT32_RSHIFT] = shiftbits<inrangeshift<Vorn::shiftRight32>>;
    t.entries[VBF_TYPE] = typefast;
    t.entries[VBF_STRING_BYTE] = bytefast;
    t.entries[VBF_STRING_CHAR] = charfast;
    t.entries[VBF_STRING_LEN] = lenfast;
    t.entries[VBF_TYPEOF] = typeoffast;
    t.entries[VBF_STRING_SUB] = subfast;
    t.entries[VBF_MATH_CLAMP] = clampfast;
    t.entries[VBF_MATH_SIGN] = unarymath<Vorn::numberSign>;
    t.entries[VBF_MATH_ROUND] = unarymath<Vorn::numberRound>;
    t.entries[VBF_RAWSET] = rawsetfast;
    t.entries[VBF_RAWGET] = rawgetfast;
    t.entries[VBF_RAWEQUAL] = rawequalfast;
    t.entries[VBF_TABLE_INSERT] = tinsertfast;
    t.entries[VBF_TABLE_UNPACK] = tunpackfast;
    t.entries[VBF_VECTOR] = vectorcreate;
    t.entries[VBF_BIT32_COUNTLZ] = unarybits<Vorn::countLeadingZeros<uint32_t>>;
    t.entries[VBF_BIT32_COUNTRZ] = unarybits<Vorn::countTrailingZeros<uint32_t>>;
    t.entries[VBF_SELECT] = selectfast;
    t.entries[VBF_RAWLEN] = rawlenfast;
    t.entries[VBF_BIT32_EXTRACTK] = extractkfast;
    t.entries[VBF_GETMETATABLE] = getmetatablefast;
    t.entries[VBF_SETMETATABLE] = setmetatablefast;
    t.entries[VBF_TONUMBER] = tonumberfast;
    t.entries[VBF_TOSTRING] = tostringfast;
    t.entries[VBF_BIT32_BYTESWAP] = unarybits<Vorn::byteSwap32>;
    t.entries[VBF_MATH_LERP] = lerpfast;
    t.entries[VBF_MATH_ISNAN] = classifyfast<Vorn::isNan>;
    t.entries[VBF_MATH_ISINF] = classifyfast<Vorn::isInf>;
    t.entries[VBF_MATH_ISFINITE] = classifyfast<Vorn::isFinite>;
    t.entries[VBF_INTEGER_CREATE] = integercreate;
    t.entries[VBF_INTEGER_TONUMBER] = integertonumber;
    t.entries[VBF_INTEGER_NEG] = integerunary<Vorn::wrappingNeg64>;
    t.entries[VBF_INTEGER_ADD] = integerarith<total<Vorn::wrappingAdd64>>;
    t.entries[VBF_INTEGER_SUB] = integerarith<total<Vorn::wrappingSub64>>;
    t.entries[VBF_INTEGER_MUL] = integerarith<total<Vorn::wrappingMul64>>;
    t.entries[VBF_INTEGER_DIV] = integerarith<divop>;
    // min and max ask for two integers, so a lone argument goes to the library, while the bitwise
    // folds further down accept one.
    t.entries[VBF_INTEGER_MIN] = integerfold<Vorn::signedMin64, 2>;
    t.entries[VBF_INTEGER_MAX] = integerfold<Vorn::signedMax64, 2>;
    t.entries[VBF_INTEGER_REM] = integerarith<remop>;
    t.entries[VBF_INTEGER_IDIV] = integerarith<idivop>;
    t.entries[VBF_INTEGER_UDIV] = integerarith<udivop>;
    t.entries[VBF_INTEGER_UREM] = integerarith<uremop>;
    t.entries[VBF_INTEGER_MOD] = integerarith<modop>;
    t.entries[VBF_INTEGER_CLAMP] = integerclamp;
    t.entries[VBF_INTEGER_BAND] = integerfold<Vorn::bitAnd<uint64_t>, 1>;
    t.entries[VBF_INTEGER_BOR] = integerfold<Vorn::bitOr<uint64_t>, 1>;
    t.entries[VBF_INTEGER_BNOT] = integerunary<Vorn::bitNot<uint64_t>>;
    t.entries[VBF_INTEGER_BXOR] = integerfold<Vorn::bitXor<uint64_t>, 1>;
    // Signed and unsigned comparisons read the same bit patterns and differ only in the function:
    // -1 is below 1 when signed and above it when unsigned.
    t.entries[VBF_INTEGER_LT] = integercompare<Vorn::signedLt64>;
    t.entries[VBF_INTEGER_LE] = integercompare<Vorn::signedLe64>;
    t.entries[VBF_INTEGER_ULT] = integercompare<Vorn::unsignedLt64>;
    t.entries[VBF_INTEGER_ULE] = integercompare<Vorn::unsignedLe64>;
    t.entries[VBF_INTEGER_GT] = integercompare<Vorn::signedGt64>;
    t.entries[VBF_INTEGER_GE] = integercompare<Vorn::signedGe64>;
    t.entries[VBF_INTEGER_UGT] = integercompare<Vorn::unsignedGt64>;
    t.entries[VBF_INTEGER_UGE] = integercompare<Vorn::unsignedGe64>;
    t.entries[VBF_INTEGER_LSHIFT] = integerarith<countbits<Vorn::shiftLeft64>>;
    t.entries[VBF_INTEGER_RSHIFT] = integerarith<countbits<Vorn::shiftRight64>>;
    t.entries[VBF_INTEGER_ARSHIFT] = integerarith<countbits<Vorn::shiftRightArith64>>;
    t.entries[VBF_INTEGER_LROTATE] = integerarith<countbits<Vorn::rotateLeft64>>;
    t.entries[VBF_INTEGER_RROTATE] = integerarith<countbits<Vorn::rotateRight64>>;
    t.entries[VBF_INTEGER_EXTRACT] = integerextract;
    t.entries[VBF_INTEGER_BTEST] = integerbtest;
    // Through integerunary the count comes back as an integer value, whereas the bit32 counts
    // above give a number.
    t.entries[VBF_INTEGER_COUNTRZ] = integerunary<Vorn::countTrailingZeros<uint64_t>>;
    t.entries[VBF_INTEGER_COUNTLZ] = integerunary<Vorn::countLeadingZeros<uint64_t>>;
    t.entries[VBF_INTEGER_BSWAP] = integerunary<Vorn::byteSwap64>;
    t.entries[VBF_BUFFER_READI8] = bufferread<int8_t>;
    t.entries[VBF_BUFFER_READU8] = bufferread<uint8_t>;
    t.entries[VBF_BUFFER_WRITEU8] = bufferwrite<uint8_t>;
    t.entries[VBF_BUFFER_READI16] = bufferread<int16_t>;
    t.entries[VBF_BUFFER_READU16] = bufferread<uint16_t>;
    t.entries[VBF_BUFFER_WRITEU16] = bufferwrite<uint16_t>;
    t.entries[VBF_BUFFER_READI32] = bufferread<int32_t>;
    t.entries[VBF_BUFFER_READU32] = bufferread<uint32_t>;
    t.entries[VBF_BUFFER_WRITEU32] = bufferwrite<uint32_t>;
    t.entries[VBF_BUFFER_READF32] = bufferread<float>;
    t.entries[VBF_BUFFER_WRITEF32] = bufferwrite<float>;
    t.entries[VBF_BUFFER_READF64] = bufferread<double>;
    t.entries[VBF_BUFFER_WRITEF64] = bufferwrite<double>;
    // With long long as the element type the specialisations of setelement and toelement apply, so
    // these two deal in integer values and decline a number as the value to write.
    t.entries[VBF_BUFFER_READINTEGER] = bufferread<long long>;
    t.entries[VBF_BUFFER_WRITEINTEGER] = bufferwrite<long long>;
    t.entries[VBF_VECTOR_MAGNITUDE] = vectorunary<float, vec_magnitude>;
    t.entries[VBF_VECTOR_NORMALIZE] = vectorunary<Vec3, vec_normalize>;
    t.entries[VBF_VECTOR_CROSS] = vectorbinary<Vec3, vec_cross>;
    t.entries[VBF_VECTOR_DOT] = vectorbinary<float, vec_dot>;
    // vec_map makes a vector operation out of a function on one float, so rounding, absolute value
    // and sign share vectorunary.
    t.entries[VBF_VECTOR_FLOOR] = vectorunary<Vec3, vec_map<floorf>>;
    t.entries[VBF_VECTOR_CEIL] = vectorunary<Vec3, vec_map<ceilf>>;
    t.entries[VBF_VECTOR_ABS] = vectorunary<Vec3, vec_map<fabsf>>;
    t.entries[VBF_VECTOR_SIGN] = vectorunary<Vec3, vec_map<vec_sign>>;
    t.entries[VBF_VECTOR_CLAMP] = vectorclamp;
    t.entries[VBF_VECTOR_MIN] = vectorextreme<vec_takemin>;
    t.entries[VBF_VECTOR_MAX] = vectorextreme<vec_takemax>;
    t.entries[VBF_VECTOR_LERP] = vectorlerp;
    return t;
}

// constexpr has the table built during compilation, so it is complete before any code runs,
// whatever the order of initialisation between files.
constexpr FastTable kFastTable = buildtable();

// Adding a builtin id stops the build here until the number is updated. The check cannot see a
// forgotten assignment in buildtable: such an id would go on declining without any message.
static_assert(VBF_COUNT == 133, "the builtin ids end where the declining range begins");

} // namespace

// kFastTable itself is local to this file, so the table is reached from elsewhere through this
// reference, which keeps the length of 256 in its type.
const vorn_FastFunction (&vornF_table)[256] = kFastTable.entries;
