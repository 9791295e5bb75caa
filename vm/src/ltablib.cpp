// The table library: sequences, sorting, searching, tables of a preset size and frozen
// tables. Where speed matters it works on the array part directly, with raw semantics.
#include "lualib.h"

#include "lapi.h"
#include "ldebug.h"
#include "lgc.h"
#include "lstate.h"
#include "ltable.h"
#include "lvm.h"

#include <limits.h>

// Implements the functions behind the script-side table library. Each library function takes its
// arguments from the stack by index, pushes its results and returns how many there are. Bulk
// copies go from array part to array part when both ranges lie inside one, and otherwise element
// by element through the stack. Code that writes slots directly does without the API's help, so it
// needs its own read-only check on tables it did not just create, and a collector barrier when new
// values come in. Sorting runs from tsort through sortrec, with its functions sharing one
// SortState, and luaopen_table registers everything.
static LuaTable* tableargument(lua_State* L, int narg)
{
    luaL_checktype(L, narg, LUA_TTABLE);
    return hvalue(luaA_toobject(L, narg));
}

// After values were copied straight into t's array part.
static void arraybarrier(lua_State* L, LuaTable* t)
{
    // The collector has already traversed a black table and would miss values stored in it since;
    // putting the table back once covers all the copied slots.
    if (isblack(obj2gco(t)))
        luaC_barrierback(L, obj2gco(t), &t->graynext);
}

// Index k lives in array[k - 1], so 1..sizearray is the range that may be reached by pointer. The
// wide type lets callers pass an end that would overflow an int.
static bool inarraypart(const LuaTable* t, long long first, long long last)
{
    return first >= 1 && last <= t->sizearray;
}

// Copies src[f..e] to dst[t..t + e - f]; an overlapping move upwards runs from the top down so
// that nothing is overwritten before it is read.
static void moveelements(lua_State* L, int srcidx, int dstidx, int f, int e, int t)
{
    LuaTable* src = hvalue(luaA_toobject(L, srcidx));
    LuaTable* dst = hvalue(luaA_toobject(L, dstidx));
    if (dst->readonly)
        luaG_readonlyerror(L);

    // An empty range has e = f - 1, as when tremove takes the last element; count is then 0 and
    // nothing is copied.
    long long count = (long long)e - f + 1;
    // Moving 1..3 to 2 within one table gives e >= t and f < t, so the copy runs 3 to 4, 2 to 3, 1
    // to 2. Ascending order would overwrite slot 2 before reading it.
    bool ascending = e < t || f >= t || src != dst;
    if (inarraypart(src, f, e) && inarraypart(dst, t, (long long)t + e - f))
    {
        lua_TValue* from = src->array + (f - 1);
        lua_TValue* to = dst->array + (t - 1);
        if (ascending)
            for (long long i = 0; i < count; i++)
                setobj(to + i, from + i);
        else
            for (long long i = count - 1; i >= 0; i--)
                setobj(to + i, from + i);
        arraybarrier(L, dst);
        return;
    }

    // Either range may reach outside the array part here, and a store may resize the table, so
    // slots are addressed by index and no pointer is kept. Each get pushes one value and each set
    // pops it; srcidx and dstidx must be positive to stay valid meanwhile.
    for (long long k = 0; k < count; k++)
    {
        int i = int(ascending ? k : count - 1 - k);
        lua_rawgeti(L, srcidx, f + i);
        lua_rawseti(L, dstidx, t + i);
    }
}

// Strings are appended straight from the table; numbers go through the stack to become text.
static void tconcatfield(lua_State* L, luaL_Strbuf* b, LuaTable* t, int i)
{
    const lua_TValue* v = luaH_getnum(t, i);
    if (ttisstring(v))
    {
        luaL_addlstring(b, getstr(tsvalue(v)), tsvalue(v)->len);
        return;
    }
    if (lua_rawgeti(L, 1, i) != LUA_TNUMBER)
        luaL_errorL(L, "invalid value (%s) at index %d in table for 'concat'", luaL_typename(L, -1), i);
    luaL_addvalue(b);
}

static int tconcat(lua_State* L)
{
    size_t lsep;
    const char* sep = luaL_optlstring(L, 2, "", &lsep);
    LuaTable* t = tableargument(L, 1);
    int i = luaL_optinteger(L, 3, 1);
    int last = luaL_optinteger(L, 4, lua_objlen(L, 1));

    luaL_Strbuf b;
    luaL_buffinit(L, &b);
    // Stopping one short puts separators only between elements, and i never steps past last, so
    // last = INT_MAX cannot overflow it. With i > last neither this loop nor the final append adds
    // anything.
    for (; i < last; i++)
    {
        tconcatfield(L, &b, t, i);
        luaL_addlstring(&b, sep, lsep);
    }
    if (i == last)
        tconcatfield(L, &b, t, i);
    luaL_pushresult(&b);
    return 1;
}

static int foreach (lua_State* L)
{
    luaL_checktype(L, 1, LUA_TTABLE);
    luaL_checktype(L, 2, LUA_TFUNCTION);
    lua_pushnil(L);
    while (lua_next(L, 1))
    {
        lua_pushvalue(L, 2);
        lua_pushvalue(L, -3);
        lua_pushvalue(L, -3);
        lua_call(L, 2, 1);
        // The first result that is not nil ends the walk and becomes the result of the whole call.
        if (!lua_isnil(L, -1))
            return 1;
        // Drops the call's result and the value but leaves the key, which lua_next needs to find
        // the next entry.
        lua_pop(L, 2);
    }
    return 0;
}

static int foreachi(lua_State* L)
{
    luaL_checktype(L, 1, LUA_TTABLE);
    luaL_checktype(L, 2, LUA_TFUNCTION);
    // The length is read once, so elements the callback appends are not visited.
    int n = lua_objlen(L, 1);
    for (int i = 1; i <= n; i++)
    {
        lua_pushvalue(L, 2);
        lua_pushinteger(L, i);
        lua_rawgeti(L, 1, i);
        lua_call(L, 2, 1);
        if (!lua_isnil(L, -1))
            return 1;
        lua_pop(L, 1);
    }
    return 0;
}

static int getn(lua_State* L)
{
    luaL_checktype(L, 1, LUA_TTABLE);
    lua_pushinteger(L, lua_objlen(L, 1));
    return 1;
}

// The array part is scanned from the top down to its last non-nil slot; the hash part can then
// only raise that. Fractional keys count too: with array slots 1 and 2 filled and a key 7.5, the
// result is 7.5. Without positive number keys it is 0.
static int maxn(lua_State* L)
{
    LuaTable* t = tableargument(L, 1);
    double max = 0;
    for (int i = t->sizearray - 1; i >= 0; i--)
        if (!ttisnil(&t->array[i]))
        {
            max = i + 1;
            break;
        }
    for (int i = 0; i < sizenode(t); i++)
    {
        const LuaNode* n = gnode(t, i);
        if (!ttisnil(gval(n)) && gkey(n)->tt == LUA_TNUMBER && gkey(n)->value.n > max)
            max = gkey(n)->value.n;
    }
    lua_pushnumber(L, max);
    return 1;
}

static int tinsert(lua_State* L)
{
    luaL_checktype(L, 1, LUA_TTABLE);
    int n = lua_objlen(L, 1);
    int pos = n + 1;
    switch (lua_gettop(L))
    {
    case 2:
        break;
    case 3:
        pos = luaL_checkinteger(L, 2);
        // Only a position inside the sequence shifts elements up; any other position is simply
        // stored to. The value is the last argument in both forms, so it is on top for
        // lua_rawseti.
        if (1 <= pos && pos <= n)
            moveelements(L, 1, 1, pos, n, pos + 1);
        break;
    default:
        luaL_errorL(L, "wrong number of arguments to 'insert'");
    }
    lua_rawseti(L, 1, pos);
    return 0;
}

static int tremove(lua_State* L)
{
    luaL_checktype(L, 1, LUA_TTABLE);
    int n = lua_objlen(L, 1);
    int pos = luaL_optinteger(L, 2, n);
    if (pos < 1 || pos > n)
        return 0;
    // The removed value is pushed before the move overwrites its slot, and is the result left on
    // top at the end. Removing 1 from {a, b, c} gives {b, c, c}, and then slot 3 is set to nil.
    lua_rawgeti(L, 1, pos);
    moveelements(L, 1, 1, pos + 1, n, pos);
    lua_pushnil(L);
    lua_rawseti(L, 1, n);
    return 1;
}

static int tpack(lua_State* L)
{
    int n = lua_gettop(L);
    // Presizing to n makes the direct slot writes below valid; the one hash entry is for "n",
    // which records the argument count even when some arguments are nil.
    lua_createtable(L, n, 1);
    LuaTable* t = hvalue(L->top - 1);
    for (int i = 0; i < n; i++)
        setobj(&t->array[i], L->base + i);
    arraybarrier(L, t);
    lua_pushinteger(L, n);
    lua_rawsetfield(L, -2, "n");
    return 1;
}

static int tunpack(lua_State* L)
{
    LuaTable* t = tableargument(L, 1);
    int i = luaL_optinteger(L, 2, 1);
    int e = luaL_optinteger(L, 3, lua_objlen(L, 1));
    if (i > e)
        return 0;

    // Unsigned subtraction stays defined for extreme bounds: from INT_MIN to INT_MAX it gives
    // UINT_MAX, which is refused. Staying below INT_MAX also keeps extra + 1 within an int.
    unsigned extra = unsigned(e) - unsigned(i);
    if (extra >= unsigned(INT_MAX) || !lua_checkstack(L, int(extra + 1)))
        luaL_errorL(L, "too many results to unpack");
    int count = int(extra + 1);

    if (i == 1 && e <= t->sizearray)
    {
        // The values are written to the stack directly, so the thread's collector barrier must be
        // done here.
        luaC_threadbarrier(L);
        for (int k = 0; k < count; k++)
            setobj(L->top + k, &t->array[k]);
        L->top += count;
    }
    else
    {
        for (int k = 0; k < count; k++)
            lua_rawgeti(L, 1, i + k);
    }
    return count;
}

static int tmove(lua_State* L)
{
    luaL_checktype(L, 1, LUA_TTABLE);
    int f = luaL_checkinteger(L, 2);
    int e = luaL_checkinteger(L, 3);
    int t = luaL_checkinteger(L, 4);
    int dst = lua_isnoneornil(L, 5) ? 1 : 5;
    luaL_checktype(L, dst, LUA_TTABLE);

    if (e >= f)
    {
        // For f <= 0 the sum f + INT_MAX cannot overflow, and passing this test means e - f and
        // the element count fit an int. With f = 0, e = INT_MAX is refused.
        if (f <= 0 && e >= f + INT_MAX)
            luaL_argerrorL(L, 3, "too many elements to move");
        if (t > INT_MAX - (e - f))
            luaL_argerrorL(L, 4, "destination wrap around");

        LuaTable* dt = hvalue(luaA_toobject(L, dst));
        // moveelements checks this too, but the resize below would already have changed the table.
        if (dt->readonly)
            luaG_readonlyerror(L);
        int last = t + (e - f);
        // Grows the array part once when the target starts inside it or right behind it. With
        // sizearray 4 and ten elements going to 5, it becomes 14; going to 6 would leave a gap, so
        // nothing is resized.
        if (t > 0 && t - 1 <= dt->sizearray && dt->sizearray < last)
            luaH_resizearray(L, dt, last);
        moveelements(L, 1, dst, f, e, t);
    }
    lua_pushvalue(L, dst);
    return 1;
}

static int tcreate(lua_State* L)
{
    int size = luaL_checkinteger(L, 1);
    if (size < 0)
        luaL_argerrorL(L, 1, "size out of range");
    bool filled = !lua_isnoneornil(L, 2);
    lua_createtable(L, size, 0);
    if (filled)
    {
        LuaTable* t = hvalue(L->top - 1);
        const lua_TValue* v = luaA_toobject(L, 2);
        // Every slot gets the same value, so a table given as the fill is shared by all slots, not
        // copied.
        for (int i = 0; i < size; i++)
            setobj(&t->array[i], v);
        arraybarrier(L, t);
    }
    return 1;
}

static int tfind(lua_State* L)
{
    LuaTable* t = tableargument(L, 1);
    int init = luaL_optinteger(L, 3, 1);
    if (init < 1)
        luaL_argerrorL(L, 3, "index out of range");
    // An absent value is looked for as nil, which the walk never reaches.
    lua_settop(L, 2);

    for (int i = init;; i++)
    {
        // Fetched anew on each turn, since an __eq metamethod may also have changed the table. The
        // first nil ends the search, so values behind a hole are not found.
        const lua_TValue* e = luaH_getnum(t, i);
        if (ttisnil(e))
            break;
        // An __eq metamethod may move the stack.
        const lua_TValue* v = luaA_toobject(L, 2);
        if (ttype(e) == ttype(v) && luaV_equalval(L, v, e))
        {
            lua_pushinteger(L, i);
            return 1;
        }
        // Leaves before i++ could overflow.
        if (i == INT_MAX)
            break;
    }
    lua_pushnil(L);
    return 1;
}

static int tclear(lua_State* L)
{
    luaL_checktype(L, 1, LUA_TTABLE);
    lua_cleartable(L, 1);
    return 0;
}

static void checkunprotected(lua_State* L)
{
    // Any __metatable value other than nil counts as protection, even false. Nothing is pushed
    // when the field is absent, so callers' stacks stay as they were.
    if (luaL_getmetafield(L, 1, "__metatable"))
        luaL_argerrorL(L, 1, "table has a protected metatable");
}

static int tfreeze(lua_State* L)
{
    luaL_checktype(L, 1, LUA_TTABLE);
    if (lua_getreadonly(L, 1))
        luaL_argerrorL(L, 1, "table is already frozen");
    checkunprotected(L);
    lua_setreadonly(L, 1, 1);
    lua_settop(L, 1);
    return 1;
}

static int tisfrozen(lua_State* L)
{
    luaL_checktype(L, 1, LUA_TTABLE);
    lua_pushboolean(L, lua_getreadonly(L, 1));
    return 1;
}

static int tclone(lua_State* L)
{
    luaL_checktype(L, 1, LUA_TTABLE);
    checkunprotected(L);
    lua_clonetable(L, 1);
    return 1;
}

// Sorting. Every comparison may run script code that changes the table, so no pointer into
// the array part is kept across one: slots are addressed by index, the array is read afresh
// after each comparison, and a table whose array part was resized (or that was frozen) in the
// meantime stops the sort before anything outside the array can be touched.

struct SortState
{
    lua_State* L;
    LuaTable* t;
    int size; // of the array part when the sort began
    bool custom; // the comparison function is argument 2
};

// Slots are 0-based here, unlike script indices. Both checks follow both branches because the
// default order can run script code as well, through an __lt metamethod.
static bool sortless(const SortState& s, int i, int j)
{
    lua_State* L = s.L;
    LuaTable* t = s.t;
    bool less;
    if (s.custom)
    {
        lua_pushvalue(L, 2);
        luaA_pushvalue(L, &t->array[i]);
        luaA_pushvalue(L, &t->array[j]);
        lua_call(L, 2, 1);
        less = lua_toboolean(L, -1) != 0;
        lua_pop(L, 1);
    }
    else
    {
        less = luaV_lessthan(L, &t->array[i], &t->array[j]) != 0;
    }

    if (t->sizearray != s.size)
        luaL_errorL(L, "table modified during sorting");
    if (t->readonly)
        luaG_readonlyerror(L);
    return less;
}

// Needs no collector barrier, as both values were in the table before and remain in it.
static void sortswap(const SortState& s, int i, int j)
{
    lua_TValue* a = s.t->array;
    lua_TValue temp = a[i];
    a[i] = a[j];
    a[j] = temp;
}

// Sifts node r of the max-heap in l..v (indices relative to l) down to its place.
static void sortsift(const SortState& s, int l, int v, int r)
{
    int last = v - l;
    while (2 * r + 2 <= last)
    {
        int left = 2 * r + 1;
        int right = 2 * r + 2;
        // c ends up as the largest of the node and its two children; if that is the node itself,
        // the heap order holds and the sift is done.
        int c = sortless(s, l + r, l + left) ? left : r;
        if (sortless(s, l + c, l + right))
            c = right;
        if (c == r)
            return;
        sortswap(s, l + r, l + c);
        r = c;
    }
    // A node may have a left child only: with last = 3, node 1 has child 3 and no child 4.
    if (2 * r + 1 == last && sortless(s, l + r, v))
        sortswap(s, l + r, v);
}

static void sortheap(const SortState& s, int l, int u)
{
    // Starts at the last node that has a child, so leaves are skipped: five slots give r = 1, then
    // 0.
    for (int r = (u - l + 1) / 2 - 1; r >= 0; r--)
        sortsift(s, l, u, r);
    for (int k = u; k > l; k--)
    {
        // The largest remaining value moves to slot k, behind the shrinking heap l..k - 1.
        sortswap(s, l, k);
        sortsift(s, l, k - 1, 0);
    }
}

// Partitions l..u around the pivot in slot u - 1 and gives back where the pivot lands.
static int sortpartition(const SortState& s, int l, int u)
{
    int p = u - 1;
    int i = l;
    int j = u - 1;
    for (;;)
    {
        // sortrec has left a[l] and a[u] on the proper sides of the pivot, so they stop the scans.
        // Reaching u with "less" still true means the order function contradicts itself; the error
        // comes before the index can leave the range. The scan down does the same at l.
        while (sortless(s, ++i, p))
            if (i == u)
                luaL_errorL(s.L, "invalid order function for sorting");
        while (sortless(s, p, --j))
            if (j <= l)
                luaL_errorL(s.L, "invalid order function for sorting");
        if (j < i)
            break;
        sortswap(s, i, j);
    }
    // Slot i holds a value not less than the pivot, so it may go to u - 1, and the pivot reaches
    // its final place.
    sortswap(s, p, i);
    return i;
}

// Quicksort with a median of three, falling back to heap sort once limit runs out, so that
// no input makes it quadratic.
static void sortrec(const SortState& s, int l, int u, unsigned limit)
{
    while (l < u)
    {
        if (limit == 0)
        {
            sortheap(s, l, u);
            return;
        }
        // Puts slots l, m and u in order, which also finishes ranges of two or three: {3, 1, 2}
        // becomes {2, 1, 3}, then {1, 2, 3}.
        if (sortless(s, u, l))
            sortswap(s, u, l);
        if (u - l == 1)
            return;
        int m = l + ((u - l) >> 1);
        if (sortless(s, m, l))
            sortswap(s, m, l);
        else if (sortless(s, u, m))
            sortswap(s, m, u);
        if (u - l == 2)
            return;
        // Parks the median where sortpartition expects the pivot.
        sortswap(s, m, u - 1);

        int i = sortpartition(s, l, u);
        // Each partition cuts the allowance to about three quarters: 8, 6, 4, 3, 1, 0, so a range
        // starting at 8 gets at most five partitions in a row before heap sort.
        limit = limit / 2 + limit / 4;
        // Recursing into the smaller side and looping on the larger keeps the recursion depth
        // logarithmic.
        if (i - l < u - i)
        {
            sortrec(s, l, i - 1, limit);
            l = i + 1;
        }
        else
        {
            sortrec(s, i + 1, u, limit);
            u = i - 1;
        }
    }
}

static int tsort(lua_State* L)
{
    LuaTable* t = tableargument(L, 1);
    int n = luaH_getn(t);
    // Checked up front because a table with fewer than two elements never reaches the check in
    // sortless.
    if (t->readonly)
        luaG_readonlyerror(L);
    bool custom = !lua_isnoneornil(L, 2);
    if (custom)
        luaL_checktype(L, 2, LUA_TFUNCTION);
    // Fixes the stack at two slots, with the comparison function at index 2, where sortless
    // fetches it.
    lua_settop(L, 2);

    if (n > 0)
    {
        SortState s = {L, t, t->sizearray, custom};
        sortrec(s, 0, n - 1, unsigned(n));
    }
    return 0;
}

static const luaL_Reg tab_funcs[] = {
    {"concat", tconcat},
    {"foreach", foreach},
    {"foreachi", foreachi},
    {"getn", getn},
    {"maxn", maxn},
    {"insert", tinsert},
    {"remove", tremove},
    {"sort", tsort},
    {"pack", tpack},
    {"unpack", tunpack},
    {"move", tmove},
    {"create", tcreate},
    {"find", tfind},
    {"clear", tclear},
    {"freeze", tfreeze},
    {"isfrozen", tisfrozen},
    {"clone", tclone},
    {nullptr, nullptr},
};

int luaopen_table(lua_State* L)
{
    luaL_register(L, "table", tab_funcs);
    // The same function is also made a global; lua_setglobal pops it, leaving the library table on
    // top as the result.
    lua_pushcfunction(L, tunpack, "unpack");
    lua_setglobal(L, "unpack");
    return 1;
}
