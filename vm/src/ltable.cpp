#include "ltable.h"

#include "ldebug.h"
#include "lgc.h"
#include "lmem.h"

#include "Vorn/Common.h"
#include "Vorn/NumericRules.h"

const LuaNode luaH_dummynode = {{{nullptr}, 0, LUA_TNIL}, {{nullptr}, 0, LUA_TNIL, 0}};

#define dummynode (&luaH_dummynode)

// Hashing: every key kind mixes its payload into 32 bits; the low bits pick the main position.

static const uint32_t kMix = 0x5bd1e995;

// The rounds that numbers and integers share once their low word is mixed into a.
static uint32_t finishWordHash(uint32_t a, uint32_t hi)
{
    uint32_t b = (hi ^ (a >> 22)) * kMix;
    a = (a ^ (b >> 17)) * kMix;
    return (b ^ (a >> 19)) * kMix;
}

static uint32_t hashNumber(double n)
{
    uint64_t bits;
    memcpy(&bits, &n, sizeof(bits));
    uint32_t lo = uint32_t(bits);
    uint32_t hi = uint32_t(bits >> 32) & 0x7fffffff; // without the sign, 0 and -0 meet
    return finishWordHash((lo ^ (hi >> 18)) * kMix, hi);
}

static uint32_t hashInteger(long long l)
{
    uint64_t v = uint64_t(l);
    uint32_t lo = uint32_t(v);
    uint32_t hi = uint32_t(v >> 32);
    uint32_t s = uint32_t(v >> 50);
    return finishWordHash((lo ^ s) * kMix, hi);
}

static uint32_t vectorComponentHash(const void* component)
{
    uint32_t v = luaO_readword(component);
    if (v == 0x80000000)
        v = 0;
    return v ^ (v >> 17);
}

static uint32_t hashVector(const Value& value, const int& z)
{
    return vectorComponentHash(&value.v[0]) * 73856093 ^ vectorComponentHash(&value.v[1]) * 19349663 ^ vectorComponentHash(&z) * 83492791;
}

static uint32_t hashPointer(const void* p)
{
    uint32_t h = uint32_t(uintptr_t(p));
    h ^= h >> 16;
    h *= 0x85ebca6b;
    h ^= h >> 13;
    h *= 0xc2b2ae35;
    h ^= h >> 16;
    return h;
}

static uint32_t hashKey(int tt, const Value& value, const int& extra)
{
    switch (tt)
    {
    case LUA_TBOOLEAN:
        return uint32_t(value.b);
    case LUA_TNUMBER:
        return hashNumber(value.n);
    case LUA_TINTEGER:
        return hashInteger(value.l);
    case LUA_TVECTOR:
        return hashVector(value, extra);
    case LUA_TSTRING:
        return value.gc->ts.hash;
    default:
        return hashPointer(value.p);
    }
}

static LuaNode* hashNode(const LuaTable* t, uint32_t hash)
{
    return gnode(t, hash & uint32_t(sizenode(t) - 1));
}

static LuaNode* mainPosition(const LuaTable* t, const lua_TValue* key)
{
    return hashNode(t, hashKey(ttype(key), key->value, key->extra));
}

static LuaNode* mainPositionOfNode(const LuaTable* t, const LuaNode* n)
{
    return hashNode(t, hashKey(int(gkey(n)->tt), gkey(n)->value, gkey(n)->extra));
}

// The first node of the chain from n whose key matches, or null.
template<typename KeyMatch>
static const LuaNode* findInChain(const LuaNode* n, KeyMatch matches)
{
    for (;;)
    {
        if (matches(gkey(n)))
            return n;
        if (gnext(n) == 0)
            return nullptr;
        n += gnext(n);
    }
}

static const lua_TValue* valueOrNil(const LuaNode* n)
{
    return n ? gval(n) : luaO_nilobject;
}

static void setnodekey(LuaNode* n, const lua_TValue* key)
{
    gkey(n)->value = key->value;
    gkey(n)->extra = key->extra;
    gkey(n)->tt = unsigned(key->tt);
}

static void getnodekey(lua_TValue* key, const LuaNode* n)
{
    key->value = gkey(n)->value;
    key->extra = gkey(n)->extra;
    key->tt = int(gkey(n)->tt);
}

static void freenode(LuaNode* n)
{
    n->key = luaH_dummynode.key;
    setnilvalue(gval(n));
}

// Number keys that are whole and fit an int may live in the array part.
static bool numberToInt(double n, int* k)
{
    return Vorn::exactInt32(n, k);
}

static bool inArray(const LuaTable* t, int k)
{
    return unsigned(k) - 1u < unsigned(t->sizearray);
}

// The array slot of a number key, or null when the key does not belong to the array part.
static lua_TValue* arraySlotOf(const LuaTable* t, const lua_TValue* key)
{
    int k;
    if (ttisnumber(key) && numberToInt(nvalue(key), &k) && inArray(t, k))
        return &t->array[k - 1];
    return nullptr;
}

// Creation and the two parts' storage.

static void setarrayvector(lua_State* L, LuaTable* t, int size)
{
    if (size > MAXSIZE)
        luaG_runerrorL(L, "table overflow");

    luaM_reallocarray(L, t->array, t->sizearray, size, lua_TValue, t->memcat);
    for (int i = t->sizearray; i < size; i++)
        setnilvalue(&t->array[i]);
    t->sizearray = size;
}

// A node part that is built but not yet installed; no nodes stands for the shared empty node.
struct NodeVector
{
    LuaNode* node;
    int lsize;
    int count;
};

static NodeVector newnodevector(lua_State* L, const LuaTable* t, int size)
{
    if (size == 0)
        return {const_cast<LuaNode*>(dummynode), 0, 0};

    int lsize = luaO_log2(unsigned(size - 1)) + 1;
    if (lsize > MAXBITS)
        luaG_runerrorL(L, "table overflow");

    int count = 1 << lsize;
    LuaNode* node = luaM_newarray(L, count, LuaNode, t->memcat);
    for (int i = 0; i < count; i++)
        freenode(&node[i]);
    return {node, lsize, count};
}

static void freenodevector(lua_State* L, const LuaTable* t, const NodeVector& v)
{
    if (v.node != dummynode)
        luaM_freearray(L, v.node, v.count, LuaNode, t->memcat);
}

static NodeVector currentnodes(const LuaTable* t)
{
    return {t->node, t->lsizenode, t->node == dummynode ? 0 : sizenode(t)};
}

static void setnodevector(LuaTable* t, const NodeVector& v)
{
    t->node = v.node;
    t->lsizenode = uint8_t(v.lsize);
    t->nodemask8 = uint8_t(v.count > 0 ? v.count - 1 : 0);
    t->lastfree = v.count;
}

static LuaTable* newtablerecord(lua_State* L)
{
    LuaTable* t = gco2h(luaC_newobject(L, sizeof(LuaTable), LUA_TTABLE));
    t->tmcache = 0xFF;
    t->readonly = 0;
    t->safeenv = 0;
    t->lsizenode = 0;
    t->nodemask8 = 0;
    t->sizearray = 0;
    t->lastfree = 0;
    t->metatable = nullptr;
    t->array = nullptr;
    t->node = const_cast<LuaNode*>(dummynode);
    t->graynext = nullptr;
    return t;
}

LuaTable* luaH_new(lua_State* L, int narray, int nhash)
{
    LuaTable* t = newtablerecord(L);
    if (narray > 0)
        setarrayvector(L, t, narray);
    if (nhash > 0)
        setnodevector(t, newnodevector(L, t, nhash));
    return t;
}

void luaH_free(lua_State* L, LuaTable* t, lua_Page* page)
{
    freenodevector(L, t, currentnodes(t));
    if (t->array)
        luaM_freearray(L, t->array, t->sizearray, lua_TValue, t->memcat);
    luaM_freegco(L, t, sizeof(LuaTable), t->memcat, page);
}

// Lookup.

static const lua_TValue* getnumnode(const LuaTable* t, double n)
{
    return valueOrNil(findInChain(hashNode(t, hashNumber(n)), [n](const TKey* k) { return k->tt == LUA_TNUMBER && k->value.n == n; }));
}

const lua_TValue* luaH_getnum(LuaTable* t, int key)
{
    if (inArray(t, key))
        return &t->array[key - 1];
    if (t->node == dummynode)
        return luaO_nilobject;
    return getnumnode(t, double(key));
}

const lua_TValue* luaH_getstr(LuaTable* t, TString* key)
{
    GCObject* o = obj2gco(key);
    return valueOrNil(findInChain(hashNode(t, key->hash), [o](const TKey* k) { return k->tt == LUA_TSTRING && k->value.gc == o; }));
}

const lua_TValue* luaH_getp(LuaTable* t, void* p, int tag)
{
    return valueOrNil(findInChain(
        hashNode(t, hashPointer(p)), [p, tag](const TKey* k) { return k->tt == LUA_TLIGHTUSERDATA && k->value.p == p && k->extra == tag; }));
}

static const lua_TValue* getgeneric(const LuaTable* t, const lua_TValue* key)
{
    return valueOrNil(findInChain(mainPosition(t, key), [key](const TKey* k) { return luaO_rawequalKey(k, key) != 0; }));
}

const lua_TValue* luaH_get(LuaTable* t, const lua_TValue* key)
{
    switch (ttype(key))
    {
    case LUA_TNIL:
        return luaO_nilobject;
    case LUA_TSTRING:
        return luaH_getstr(t, tsvalue(key));
    case LUA_TNUMBER:
    {
        int k;
        if (numberToInt(nvalue(key), &k))
            return luaH_getnum(t, k);
        return getgeneric(t, key);
    }
    default:
        return getgeneric(t, key);
    }
}

// Insertion.

static LuaNode* getfreepos(LuaTable* t)
{
    while (t->lastfree > 0)
    {
        t->lastfree--;
        LuaNode* n = gnode(t, t->lastfree);
        if (gkey(n)->tt == LUA_TNIL)
            return n;
    }
    return nullptr;
}

// Puts an absent key into the node part without rehashing. A colliding occupant that is out
// of its own main position moves to the free node, so every chain keeps starting at its main
// position. Returns the new value slot, or null when no node is free.
static lua_TValue* insertIntoNodes(lua_State* L, LuaTable* t, const lua_TValue* key)
{
    LuaNode* mp = mainPosition(t, key);
    if (mp == dummynode || !ttisnil(gval(mp)))
    {
        LuaNode* f = getfreepos(t);
        if (f == nullptr)
            return nullptr;

        LuaNode* othern = mainPositionOfNode(t, mp);
        if (othern != mp)
        {
            while (othern + gnext(othern) != mp)
                othern += gnext(othern);
            gnext(othern) = int(f - othern);
            *f = *mp;
            if (gnext(mp) != 0)
            {
                gnext(f) += int(mp - f);
                gnext(mp) = 0;
            }
            setnilvalue(gval(mp));
        }
        else
        {
            gnext(f) = gnext(mp) != 0 ? int(mp + gnext(mp) - f) : 0;
            gnext(mp) = int(f - mp);
            mp = f;
        }
    }
    setnodekey(mp, key);
    luaC_barriert(L, t, key);
    return gval(mp);
}

static int ceillog2(unsigned int x)
{
    return luaO_log2(x - 1) + 1;
}

// Counts an integral number key in 1..MAXSIZE into its slice of nums.
static int countint(double key, int* nums)
{
    int k;
    if (numberToInt(key, &k) && k >= 1 && k <= MAXSIZE)
    {
        nums[ceillog2(unsigned(k))]++;
        return 1;
    }
    return 0;
}

// nums[i] gets the present keys in (2^(i-1), 2^i]; returns all present array slots.
static int numusearray(const LuaTable* t, int* nums)
{
    int ause = 0;
    int i = 1;
    for (int lg = 0, ttlg = 1; lg <= MAXBITS; lg++, ttlg *= 2)
    {
        int lim = ttlg;
        if (lim > t->sizearray)
        {
            lim = t->sizearray;
            if (i > lim)
                break;
        }
        int lc = 0;
        for (; i <= lim; i++)
            if (!ttisnil(&t->array[i - 1]))
                lc++;
        nums[lg] += lc;
        ause += lc;
    }
    return ause;
}

// Returns the present nodes; their integral number keys go into nums and *nasize.
static int numusehash(const LuaTable* t, int* nums, int* nasize)
{
    int totaluse = 0;
    int ause = 0;
    for (int i = sizenode(t) - 1; i >= 0; i--)
    {
        const LuaNode* n = gnode(t, i);
        if (ttisnil(gval(n)))
            continue;
        if (gkey(n)->tt == LUA_TNUMBER)
            ause += countint(gkey(n)->value.n, nums);
        totaluse++;
    }
    *nasize += ause;
    return totaluse;
}

// The largest power of two n such that more than half of 1..n are present keys; *narray
// holds the number of integral keys on entry and n on return. Returns the keys within n.
static int computesizes(const int* nums, int* narray)
{
    int a = 0;
    int na = 0;
    int n = 0;
    for (int i = 0, twotoi = 1; i <= MAXBITS && twotoi / 2 < *narray; i++, twotoi *= 2)
    {
        if (nums[i] > 0)
        {
            a += nums[i];
            if (a > twotoi / 2)
            {
                n = twotoi;
                na = a;
            }
        }
        if (a == *narray)
            break;
    }
    *narray = n;
    return na;
}

static bool isKeyBeingInserted(const lua_TValue* ek, int k)
{
    return ek != nullptr && ttisnumber(ek) && nvalue(ek) == double(k);
}

// Extends an array size over the run of present keys after it, so that they need no nodes.
static int adjustasize(LuaTable* t, int size, const lua_TValue* ek)
{
    if (t->node != dummynode || size < t->sizearray)
    {
        while (isKeyBeingInserted(ek, size + 1) || !ttisnil(luaH_getnum(t, size + 1)))
            size++;
        return size;
    }
    return isKeyBeingInserted(ek, size + 1) ? size + 1 : size;
}

static void reinsert(lua_State* L, LuaTable* t, const lua_TValue* key, const lua_TValue* value)
{
    lua_TValue* slot = arraySlotOf(t, key);
    if (slot == nullptr)
        slot = insertIntoNodes(L, t, key);
    VORN_ASSERT(slot != nullptr); // callers size the node part for every entry
    setobj(slot, value);
}

// The shrunk array is allocated while the table is still unchanged, so that a failure
// leaves it whole; the node part built for it is given back.
static lua_TValue* newarraykeeping(lua_State* L, const LuaTable* t, int nasize, const NodeVector& fresh)
{
    if (nasize == 0)
        return nullptr;
    try
    {
        return luaM_newarray(L, nasize, lua_TValue, t->memcat);
    }
    catch (...)
    {
        freenodevector(L, t, fresh);
        throw;
    }
}

// Moves the array slots from nasize up into the node part and shrinks the array.
static void shrinkarray(lua_State* L, LuaTable* t, int nasize, lua_TValue* array)
{
    lua_TValue* old = t->array;
    int oldasize = t->sizearray;
    if (nasize > 0)
        memcpy(array, old, sizeof(lua_TValue) * size_t(nasize));
    t->array = array;
    t->sizearray = nasize;
    for (int i = nasize; i < oldasize; i++)
    {
        if (ttisnil(&old[i]))
            continue;
        lua_TValue key = {};
        setnvalue(&key, double(i + 1));
        reinsert(L, t, &key, &old[i]);
    }
    luaM_freearray(L, old, oldasize, lua_TValue, t->memcat);
}

static void resize(lua_State* L, LuaTable* t, int nasize, int nhsize)
{
    if (nasize > MAXSIZE || nhsize > MAXSIZE)
        luaG_runerrorL(L, "table overflow");

    // A grown array holds nil in its new slots, so the table stays whole if a later step fails.
    if (nasize > t->sizearray)
        setarrayvector(L, t, nasize);

    NodeVector fresh = newnodevector(L, t, nhsize);
    lua_TValue* shrunk = nasize < t->sizearray ? newarraykeeping(L, t, nasize, fresh) : nullptr;

    NodeVector old = currentnodes(t);
    setnodevector(t, fresh);
    if (nasize < t->sizearray)
        shrinkarray(L, t, nasize, shrunk);

    for (int j = old.count - 1; j >= 0; j--)
    {
        const LuaNode* n = old.node + j;
        if (ttisnil(gval(n)))
            continue;
        lua_TValue key = {};
        getnodekey(&key, n);
        reinsert(L, t, &key, gval(n));
    }
    freenodevector(L, t, old);
}

// Sizes both parts for the present entries and the key ek about to be inserted.
static void rehash(lua_State* L, LuaTable* t, const lua_TValue* ek)
{
    int nums[MAXBITS + 1] = {};
    int nasize = numusearray(t, nums);
    int totaluse = nasize;
    totaluse += numusehash(t, nums, &nasize);
    if (ttisnumber(ek))
        nasize += countint(nvalue(ek), nums);
    totaluse++;

    int na = computesizes(nums, &nasize);
    int nhsize = totaluse - na;

    int extended = adjustasize(t, nasize, ek);
    if (extended != nasize)
    {
        nhsize -= extended - nasize;
        nasize = adjustasize(t, 2 * extended - nasize, ek);
    }
    resize(L, t, nasize, nhsize);
}

static lua_TValue* insertkey(lua_State* L, LuaTable* t, const lua_TValue* key)
{
    for (;;)
    {
        // Growing the array instead keeps t[#t + 1] = v out of the node part.
        if (ttisnumber(key) && nvalue(key) == double(t->sizearray) + 1)
        {
            rehash(L, t, key);
            if (lua_TValue* slot = arraySlotOf(t, key))
                return slot;
            continue;
        }
        if (lua_TValue* slot = insertIntoNodes(L, t, key))
            return slot;
        rehash(L, t, key);
        if (lua_TValue* slot = arraySlotOf(t, key))
            return slot;
    }
}

static void checkkey(lua_State* L, const lua_TValue* key)
{
    switch (ttype(key))
    {
    case LUA_TNIL:
        luaG_runerrorL(L, "table index is nil");
    case LUA_TNUMBER:
        if (nvalue(key) != nvalue(key))
            luaG_runerrorL(L, "table index is NaN");
        break;
    case LUA_TVECTOR:
    {
        float z;
        memcpy(&z, &key->extra, sizeof(z));
        if (key->value.v[0] != key->value.v[0] || key->value.v[1] != key->value.v[1] || z != z)
            luaG_runerrorL(L, "table index contains NaN");
        break;
    }
    default:
        break;
    }
}

lua_TValue* luaH_newkey(lua_State* L, LuaTable* t, const lua_TValue* key)
{
    checkkey(L, key);
    return insertkey(L, t, key);
}

// A slot found by a lookup is never the shared nil object, so it may be written.
static lua_TValue* writable(const lua_TValue* slot)
{
    return const_cast<lua_TValue*>(slot);
}

lua_TValue* luaH_set(lua_State* L, LuaTable* t, const lua_TValue* key)
{
    const lua_TValue* p = luaH_get(t, key);
    t->tmcache = 0;
    if (p != luaO_nilobject)
        return writable(p);
    return luaH_newkey(L, t, key);
}

lua_TValue* luaH_setnum(lua_State* L, LuaTable* t, int key)
{
    const lua_TValue* p = luaH_getnum(t, key);
    if (p != luaO_nilobject)
        return writable(p);
    lua_TValue k = {};
    setnvalue(&k, double(key));
    return insertkey(L, t, &k);
}

lua_TValue* luaH_setstr(lua_State* L, LuaTable* t, TString* key)
{
    t->tmcache = 0;
    const lua_TValue* p = luaH_getstr(t, key);
    if (p != luaO_nilobject)
        return writable(p);
    lua_TValue k = {};
    setsvalue(&k, key);
    return insertkey(L, t, &k);
}

lua_TValue* luaH_setp(lua_State* L, LuaTable* t, void* p, int tag)
{
    const lua_TValue* slot = luaH_getp(t, p, tag);
    if (slot != luaO_nilobject)
        return writable(slot);
    lua_TValue k = {};
    setpvalue(&k, p, tag);
    return insertkey(L, t, &k);
}

// Explicit resizing.

static bool fitsArray(const TKey* key, int nasize)
{
    int k;
    return key->tt == LUA_TNUMBER && numberToInt(key->value.n, &k) && unsigned(k) - 1u < unsigned(nasize);
}

// Entries that need a node once the array part has nasize slots.
static int nodeEntriesFor(const LuaTable* t, int nasize)
{
    int count = 0;
    for (int i = nasize; i < t->sizearray; i++)
        if (!ttisnil(&t->array[i]))
            count++;
    for (int i = 0; i < sizenode(t); i++)
    {
        const LuaNode* n = gnode(t, i);
        if (!ttisnil(gval(n)) && !fitsArray(gkey(n), nasize))
            count++;
    }
    return count;
}

// A requested size never drops entries: the node part keeps room for all that stay in it.
static void resizekeeping(lua_State* L, LuaTable* t, int nasize, int nhsize)
{
    int needed = nodeEntriesFor(t, nasize);
    resize(L, t, nasize, nhsize > needed ? nhsize : needed);
}

void luaH_resizearray(lua_State* L, LuaTable* t, int nasize)
{
    int nhsize = t->node == dummynode ? 0 : sizenode(t);
    resizekeeping(L, t, adjustasize(t, nasize, nullptr), nhsize);
}

void luaH_resizehash(lua_State* L, LuaTable* t, int nhsize)
{
    resizekeeping(L, t, t->sizearray, nhsize);
}

// Length.

static bool present(const LuaTable* t, int slot)
{
    return !ttisnil(&t->array[slot]);
}

// Only a table without a node part keeps a border hint, in the place of its free-node cursor.
static int remember(LuaTable* t, int border)
{
    if (t->lastfree <= 0)
        t->lastfree = -border;
    return border;
}

static int bisectborder(LuaTable* t)
{
    int n = t->sizearray;
    if (present(t, n - 1))
        return n;
    int lo = 0;
    int len = n;
    while (len > 1)
    {
        int half = len / 2;
        if (present(t, lo + half))
            lo += half;
        len -= half;
    }
    return remember(t, present(t, lo) ? lo + 1 : lo);
}

int luaH_getn(LuaTable* t)
{
    int n = t->sizearray;
    if (n == 0)
        return 0;
    if (present(t, n - 1) && t->node == dummynode)
        return n;

    int j = t->lastfree < 0 ? -t->lastfree : n;
    if (j < n)
    {
        if (present(t, j - 1) && !present(t, j))
            return j;
        if (!present(t, j - 1))
        {
            if (j >= 2 && present(t, j - 2))
                return remember(t, j - 1);
            return bisectborder(t);
        }
    }
    if (j + 1 < n && present(t, j) && !present(t, j + 1))
        return remember(t, j + 1);
    return bisectborder(t);
}

// Iteration.

static bool isdeadkeyof(const TKey* k, const lua_TValue* key)
{
    return k->tt == LUA_TDEADKEY && iscollectable(key) && k->value.gc == gcvalue(key);
}

// The position of key in iteration order: array slots first, then nodes.
static int findindex(lua_State* L, LuaTable* t, const lua_TValue* key)
{
    if (ttisnil(key))
        return -1;
    if (const lua_TValue* slot = arraySlotOf(t, key))
        return int(slot - t->array);

    const LuaNode* n = findInChain(mainPosition(t, key), [key](const TKey* k) { return luaO_rawequalKey(k, key) || isdeadkeyof(k, key); });
    if (n == nullptr)
        luaG_runerrorL(L, "invalid key to 'next'");
    return t->sizearray + int(n - t->node);
}

int luaH_next(lua_State* L, LuaTable* t, StkId key)
{
    int i = findindex(L, t, key) + 1;
    for (; i < t->sizearray; i++)
    {
        if (present(t, i))
        {
            setnvalue(key, double(i + 1));
            setobj(key + 1, &t->array[i]);
            return 1;
        }
    }
    for (i -= t->sizearray; i < sizenode(t); i++)
    {
        const LuaNode* n = gnode(t, i);
        if (!ttisnil(gval(n)))
        {
            getnodekey(key, n);
            setobj(key + 1, gval(n));
            return 1;
        }
    }
    return 0;
}

// Clone and clear.

LuaTable* luaH_clone(lua_State* L, LuaTable* t)
{
    LuaTable* tt = newtablerecord(L);
    tt->tmcache = t->tmcache;
    tt->metatable = t->metatable;

    // Each part's size is set only with its storage, so a failed copy leaves a table that frees cleanly.
    if (t->sizearray > 0)
    {
        tt->array = luaM_newarray(L, t->sizearray, lua_TValue, tt->memcat);
        tt->sizearray = t->sizearray;
        memcpy(tt->array, t->array, sizeof(lua_TValue) * size_t(t->sizearray));
    }
    if (t->node != dummynode)
    {
        tt->node = luaM_newarray(L, sizenode(t), LuaNode, tt->memcat);
        tt->lsizenode = t->lsizenode;
        tt->nodemask8 = t->nodemask8;
        memcpy(tt->node, t->node, sizeof(LuaNode) * size_t(sizenode(t)));
    }
    tt->lastfree = t->node == dummynode && t->lastfree == 0 ? -t->sizearray : t->lastfree;
    return tt;
}

void luaH_clear(LuaTable* t)
{
    for (int i = 0; i < t->sizearray; i++)
        setnilvalue(&t->array[i]);

    if (t->node != dummynode)
    {
        for (int i = 0; i < sizenode(t); i++)
            freenode(gnode(t, i));
        t->lastfree = sizenode(t);
    }
    else
    {
        t->lastfree = 0;
    }
    t->tmcache = 0xFF;
}
