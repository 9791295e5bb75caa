/*
 * Exercises the VM's table type directly through its internal functions, checking slots, part
 * sizes and hints as well as values. A randomized run applies the same operations to a table and
 * to a std::map and compares them after lookups and full walks; the other tests pin down lengths,
 * key placement, errors, iteration, cloning, resizing and allocation failure. Helpers build keys,
 * turn them into a comparable form and run code that may raise. The tests keep tables and strings
 * only in C++ variables, so they depend on no garbage collection running between creation and last
 * use.
 */
#include "CountingAllocator.h"
#include "TestValues.h"

#include "ldo.h"
#include "lgc.h"
#include "lstring.h"
#include "ltable.h"

#include <gtest/gtest.h>

#include <math.h>

#include <map>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

namespace
{

// Zeroing the value first leaves no stray bits in the fields the setter skips. Strings are
// interned, so calling this twice with "x" yields the same object, and tests can rebuild a key
// from its text to look it up.
lua_TValue string(lua_State* L, const char* s)
{
    lua_TValue v = {};
    setsvalue(&v, luaS_new(L, s));
    return v;
}

lua_TValue table(LuaTable* t)
{
    lua_TValue v = {};
    sethvalue(&v, t);
    return v;
}

// Raw equality of keys as an ordering: -0 folds into 0, as it does in every comparison.
struct ModelKey
{
    // The type tag keeps the number 1 and the integer 1 apart, as the table does.
    int tt;
    uint64_t payload;
    // The light userdata tag or the bits of a vector's third component; 0 for other types.
    int extra;

    bool operator<(const ModelKey& o) const
    {
        return std::tie(tt, payload, extra) < std::tie(o.tt, o.payload, o.extra);
    }
};

// The bits of a float or double with -0 folded into 0.
template<typename Bits, typename Float>
Bits foldedBits(Float f)
{
    // The comparison holds for both zeros, and the assignment then stores the positive one, so the
    // two end up with identical bits. Other values keep their exact pattern.
    if (f == 0)
        f = 0;
    Bits bits;
    memcpy(&bits, &f, sizeof(bits));
    return bits;
}

ModelKey modelKey(const lua_TValue& v)
{
    switch (v.tt)
    {
    case LUA_TBOOLEAN:
        return {v.tt, uint64_t(v.value.b != 0), 0};
    case LUA_TNUMBER:
        return {v.tt, foldedBits<uint64_t>(v.value.n), 0};
    case LUA_TLIGHTUSERDATA:
        // The tag is part of the identity: one address under tags 0 and 1 makes two keys.
        return {v.tt, uint64_t(uintptr_t(v.value.p)), v.extra};
    case LUA_TVECTOR:
    {
        float z;
        // The third component does not fit beside the first two in the value and lives in the
        // extra field, so its float bits are copied out before folding.
        memcpy(&z, &v.extra, sizeof(z));
        return {v.tt, uint64_t(foldedBits<uint32_t>(v.value.v[0])) << 32 | foldedBits<uint32_t>(v.value.v[1]), foldedBits<int>(z)};
    }
    default:
        // Takes the whole 64-bit payload: the value itself for an integer, the object's address
        // for a string or table. Objects therefore compare by identity, which for interned strings
        // is the same as comparing text.
        return {v.tt, uint64_t(v.value.l), 0};
    }
}

// Runs f(L) as protected code; returns the status and, after an error, its message.
template<typename F>
int runProtected(lua_State* L, F f, std::string* message = nullptr)
{
    // The lambda captures nothing, so it converts to the plain function pointer the VM expects;
    // the callable travels through the user data pointer instead. It may live on this stack frame
    // because the call finishes before the function returns.
    auto call = [](lua_State* L, void* ud) { (*static_cast<F*>(ud))(L); };
    int status = luaD_rawrunprotected(L, call, &f);
    if (status != 0)
    {
        if (message && ttisstring(L->top - 1))
            *message = getstr(tsvalue(L->top - 1));
        L->top--;
    }
    return status;
}

// A plain function pointer is enough here because the operations create what they need from L
// alone. If the operation succeeds, the expectation fails and the message comes back empty.
std::string errorOf(lua_State* L, void (*op)(lua_State* L))
{
    std::string message;
    EXPECT_EQ(runProtected(L, op, &message), LUA_ERRRUN);
    return message;
}

// The value is the first member of a node, so a pointer to the value is also a pointer to its
// node. The dummy node is shared by tables without a node part and has to be ruled out first, or
// it would count as the table's own.
bool inNodePart(const LuaTable* t, const lua_TValue* slot)
{
    const LuaNode* n = reinterpret_cast<const LuaNode*>(slot);
    return t->node != &luaH_dummynode && n >= t->node && n < t->node + sizenode(t);
}

// Writes the slot without a write barrier, which suffices because the values passed in this file
// are numbers. luaH_set creates a missing key and may rehash, so slot pointers obtained earlier
// must not be used after this call.
void store(lua_State* L, LuaTable* t, const lua_TValue& key, const lua_TValue& value)
{
    setobj(luaH_set(L, t, &key), &value);
}

// Every live entry is reachable from its key's main position, which is what lookups rely on.
void expectChainsReachEveryEntry(LuaTable* t)
{
    for (int i = 0; i < sizenode(t) && t->node != &luaH_dummynode; i++)
    {
        const LuaNode* n = gnode(t, i);
        if (ttisnil(gval(n)))
            continue;
        // A node packs its key together with the chain link, so the key is rebuilt field by field
        // as an ordinary value before the lookup.
        lua_TValue key = {};
        key.value = gkey(n)->value;
        key.extra = gkey(n)->extra;
        key.tt = int(gkey(n)->tt);
        // Compares addresses, not contents: a lookup that stops at another slot holding an equal
        // value still fails.
        EXPECT_EQ(luaH_get(t, &key), gval(n)) << "node " << i;
    }
}

// A border of the array part: its slot is present (or it is 0) and the next one is absent (or past the end).
void expectArrayBorder(LuaTable* t, int border)
{
    ASSERT_GE(border, 0);
    ASSERT_LE(border, t->sizearray);
    EXPECT_TRUE(border == 0 || !ttisnil(&t->array[border - 1]));
    EXPECT_TRUE(border == t->sizearray || ttisnil(&t->array[border]));
}

// Supplies three distinct addresses for light userdata keys; the contents are not used.
int anchor[3];

// Each test gets a fresh state. The allocator is a member, so it outlives the lua_close call in
// TearDown, during which the state still returns its memory.
class TableTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        L = allocator.newState();
        ASSERT_NE(L, nullptr);
    }

    void TearDown() override
    {
        lua_close(L);
    }

    CountingAllocator allocator;
    lua_State* L = nullptr;
};

// The comparison run: a table and a std::map see the same operations.
class RandomizedRun
{
public:
    // Builds the fixed pool from which operations draw their keys. NaN is left out because it
    // cannot be stored; refuseNaN covers it. The integers from -5 to 300 must come first, since
    // randomKey picks them by position.
    RandomizedRun(lua_State* L, LuaTable* t, uint32_t seed)
        : L(L)
        , t(t)
        , rng(seed)
    {
        for (int i = -5; i <= 300; i++)
            keys.push_back(number(i));
        // These sit at the edges of converting a double to an array index. For example, 4294967297
        // is 2^32 + 1, so a conversion that kept just the low 32 bits would mistake it for key 1.
        for (double n : {-0.0, 1.5, -2.25, 0.1, 1e9, 2147483648.0, -2147483648.0, 4294967297.0, 1e300, double(MAXSIZE), double(MAXSIZE) + 1,
                 double(INFINITY), -double(INFINITY)})
            keys.push_back(number(n));
        // (1 << 62) + 5 has more significant bits than a double can hold, so a detour through a
        // double would change the key.
        for (long long l : {0LL, 1LL, 2LL, 40LL, -1LL, 1LL << 40, (1LL << 62) + 5})
            keys.push_back(integer(l));
        keys.push_back(boolean(0));
        keys.push_back(boolean(1));
        for (int tag : {0, 1})
            for (int& a : anchor)
                keys.push_back(lightuserdata(&a, tag));
        keys.push_back(vector(1, 2, 3));
        // This and the next vector differ only in the sign of zeros, so they must act as one key.
        keys.push_back(vector(0, 0, 0));
        keys.push_back(vector(-0.0f, 0, -0.0f));
        for (int i = 0; i < 80; i++)
            keys.push_back(string(L, ("k" + std::to_string(i)).c_str()));
        for (int i = 0; i < 6; i++)
            keys.push_back(table(luaH_new(L, 0, 0)));
    }

    void run(int steps)
    {
        for (int step = 0; step < steps; step++)
        {
            // Out of 1000 draws, about 450 store, 250 erase, 250 look up, 10 try NaN, 20 check the
            // border and 20 walk the table.
            unsigned op = rng() % 1000;
            if (op < 450)
                set(randomKey());
            else if (op < 700)
                erase(randomKey());
            else if (op < 950)
                expectLookup(randomKey());
            else if (op < 960)
                refuseNaN();
            else if (op < 980)
                expectArrayBorder(t, luaH_getn(t));
            else
                walk();
        }
        walk();
        expectChainsReachEveryEntry(t);
    }

private:
    const lua_TValue& randomKey()
    {
        // Half of the picks favour the small integers, which decide the array part.
        if (rng() % 2)
            return keys[5 + rng() % 40];
        return keys[rng() % keys.size()];
    }

    void set(const lua_TValue& key)
    {
        // Every store gets a new number, so a slot left over from an earlier store of the same key
        // shows up as a wrong value.
        double value = double(nextValue++);
        lua_TValue v = number(value);
        store(L, t, key, v);
        model[modelKey(key)] = value;
    }

    // The store path can insert an absent key, and even rehash, only to set it to nil. The lookup
    // path must skip luaO_nilobject, which is a shared constant and not a slot of this table.
    void erase(const lua_TValue& key)
    {
        // Half through the store path (which may leave a vacated entry), half through a lookup.
        if (rng() % 2)
        {
            setnilvalue(luaH_set(L, t, &key));
        }
        else
        {
            const lua_TValue* slot = luaH_get(t, &key);
            if (slot != luaO_nilobject)
                setnilvalue(const_cast<lua_TValue*>(slot));
        }
        model.erase(modelKey(key));
    }

    // An absent key may yield the shared nil object or a vacated slot that still exists; both
    // count as absent, so the type is tested and not the address.
    void expectLookup(const lua_TValue& key)
    {
        const lua_TValue* slot = luaH_get(t, &key);
        auto it = model.find(modelKey(key));
        if (it == model.end())
        {
            ASSERT_TRUE(ttisnil(slot));
        }
        else
        {
            ASSERT_TRUE(ttisnumber(slot));
            ASSERT_EQ(nvalue(slot), it->second);
        }
    }

    // Writing under NaN must raise an error, while reading with it just finds nothing. The table
    // remains in use afterwards, so the rest of the run also shows that the refused store did no
    // damage.
    void refuseNaN()
    {
        lua_TValue nan = number(NAN);
        LuaTable* target = t;
        std::string message;
        EXPECT_EQ(runProtected(
                      L, [target, &nan](lua_State* L) { luaH_set(L, target, &nan); }, &message),
            LUA_ERRRUN);
        EXPECT_EQ(message, "table index is NaN");
        EXPECT_EQ(luaH_get(t, &nan), luaO_nilobject);
    }

    // Clears what the collector would: the entry's value, and a collectable key becomes dead.
    void clearDuringWalk(const lua_TValue& key)
    {
        lua_TValue* slot = const_cast<lua_TValue*>(luaH_get(t, &key));
        ASSERT_NE(slot, luaO_nilobject);
        setnilvalue(slot);
        if (iscollectable(&key) && inNodePart(t, slot) && rng() % 2)
            reinterpret_cast<LuaNode*>(slot)->key.tt = LUA_TDEADKEY;
        model.erase(modelKey(key));
    }

    void walk()
    {
        // The copy records what was present at the start, because the model shrinks when the walk
        // clears entries.
        std::map<ModelKey, double> before = model;
        std::set<ModelKey> visited;
        // Keys cleared before their turn. They may rightly be skipped, so the final check accepts
        // them as well as the visited ones.
        std::set<ModelKey> clearedUnvisited;
        bool clearing = rng() % 2;

        // A zeroed first slot is nil, which starts the iteration; luaH_next then replaces it with
        // the current key and puts the value in the second slot.
        lua_TValue slots[2] = {};
        while (luaH_next(L, t, slots))
        {
            ModelKey mk = modelKey(slots[0]);
            ASSERT_TRUE(visited.insert(mk).second) << "a key came twice";
            auto it = model.find(mk);
            // The lookup uses the current model, so an entry cleared earlier in this walk must not
            // turn up either.
            ASSERT_NE(it, model.end()) << "a key that is not in the table came";
            ASSERT_TRUE(ttisnumber(&slots[1]));
            ASSERT_EQ(nvalue(&slots[1]), it->second);

            if (clearing && rng() % 4 == 0)
                clearDuringWalk(slots[0]);
            if (clearing && rng() % 8 == 0 && !model.empty())
            {
                // The victim comes from the model, which no longer holds entries cleared before,
                // so nothing is cleared twice. It may be the current key, one already visited or
                // one still to come.
                auto victim = model.begin();
                std::advance(victim, rng() % model.size());
                if (!visited.count(victim->first))
                    clearedUnvisited.insert(victim->first);
                lua_TValue key = keyFor(victim->first);
                clearDuringWalk(key);
            }
        }

        for (auto& [key, value] : before)
            ASSERT_TRUE(visited.count(key) || clearedUnvisited.count(key)) << "a key was missed";
    }

    // Finds a pool key equal to the model key, because the folded form cannot be turned back into
    // a value. Where two pool keys are equal, such as 0 and -0, the first one serves for both.
    lua_TValue keyFor(const ModelKey& mk) const
    {
        for (const lua_TValue& k : keys)
            if (!(modelKey(k) < mk) && !(mk < modelKey(k)))
                return k;
        ADD_FAILURE() << "a key outside the pool";
        return lua_TValue{};
    }

    lua_State* L;
    LuaTable* t;
    std::mt19937 rng;
    std::vector<lua_TValue> keys;
    std::map<ModelKey, double> model;
    long long nextValue = 1;
};

} // namespace

TEST_F(TableTest, BehavesLikeAMapOverLongMixedSequences)
{
    struct Case
    {
        int narray;
        int nhash;
    };
    const Case cases[] = {{0, 0}, {8, 4}, {100, 0}, {0, 64}};
    // Fixed, and raised by one per case, so each case gets its own repeatable stream of random
    // numbers. The order of keys compared by address can still vary between runs.
    uint32_t seed = 20261228;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << "narray " << c.narray << " nhash " << c.nhash);
        RandomizedRun run(L, luaH_new(L, c.narray, c.nhash), seed++);
        run.run(40000);
        // A fatal assertion inside a helper returns only from that helper, so the test has to ask
        // for it before starting the next case.
        if (HasFatalFailure())
            return;
    }
}

TEST_F(TableTest, LengthIsABorderOfTheArrayPartAndUsesItsHint)
{
    struct Case
    {
        const char* name;
        std::vector<int> present; // 1 where the array slot holds a value
        bool withNode;
        int length;
        // The border found by bisection, negated, or 0 when nothing was remembered. Cases with a
        // node part ignore this column.
        int hint; // lastfree afterwards
    };
    const Case cases[] = {
        {"last slot present", {1, 1, 0, 1}, false, 4, 0},
        {"hole at the end, bisected and remembered", {1, 1, 0, 0}, false, 2, -2},
        {"empty array", {0, 0, 0, 0}, false, 0, 0},
        {"full array with a node part bisects", {1, 1, 1, 1}, true, 4, 0},
        {"node part keeps no hint", {1, 0, 0, 0}, true, 1, 0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        LuaTable* t = luaH_new(L, int(c.present.size()), c.withNode ? 2 : 0);
        for (size_t i = 0; i < c.present.size(); i++)
            if (c.present[i])
                setnvalue(&t->array[i], double(i + 1));
        // With a node part this field tracks free nodes instead of a border, so luaH_getn must
        // leave it as it was.
        int lastfree = t->lastfree;
        EXPECT_EQ(luaH_getn(t), c.length);
        EXPECT_EQ(t->lastfree, c.withNode ? lastfree : c.hint);
    }

    // The remembered border follows small changes: one slot up, one slot down, then a jump.
    LuaTable* t = luaH_new(L, 8, 0);
    for (int i = 0; i < 3; i++)
        setnvalue(&t->array[i], 1);
    EXPECT_EQ(luaH_getn(t), 3);
    EXPECT_EQ(t->lastfree, -3);
    setnvalue(&t->array[3], 1);
    EXPECT_EQ(luaH_getn(t), 4);
    EXPECT_EQ(t->lastfree, -4);
    setnilvalue(&t->array[3]);
    EXPECT_EQ(luaH_getn(t), 3);
    EXPECT_EQ(t->lastfree, -3);
    // Fills three slots at once, so the border moves from 3 to 6, further than a one-slot
    // adjustment of the hint reaches.
    for (int i = 3; i < 6; i++)
        setnvalue(&t->array[i], 1);
    EXPECT_EQ(luaH_getn(t), 6);
    EXPECT_EQ(t->lastfree, -6);
    // Now both 0 and 6 are borders, since slots 2 to 6 are still filled, so the check accepts
    // either.
    setnilvalue(&t->array[0]);
    expectArrayBorder(t, luaH_getn(t));

    // Keys in the node part never count.
    LuaTable* strings = luaH_new(L, 0, 0);
    for (const char* s : {"a", "b", "c"})
        store(L, strings, string(L, s), number(1));
    EXPECT_EQ(luaH_getn(strings), 0);
}

TEST_F(TableTest, AppendingAtTheLengthGrowsTheArrayPart)
{
    LuaTable* t = luaH_new(L, 0, 0);
    for (int i = 1; i <= 1000; i++)
    {
        // The new key is one past the border, and the exact length is checked after each append.
        // That the node part is still the dummy at the end shows the integers went to the array.
        setnvalue(luaH_setnum(L, t, luaH_getn(t) + 1), i);
        ASSERT_EQ(luaH_getn(t), i);
    }
    EXPECT_EQ(t->node, &luaH_dummynode);
    EXPECT_GE(t->sizearray, 1000);

    // The same through the generic store, with a full array and a node part present.
    LuaTable* u = luaH_new(L, 4, 4);
    for (int i = 1; i <= 4; i++)
        setnvalue(&u->array[i - 1], i);
    store(L, u, string(L, "name"), number(0));
    lua_TValue key = number(5);
    // Only "name" occupies the node part, so there is room for key 5 there; it must still extend
    // the array, as the next key after a full one.
    EXPECT_FALSE(inNodePart(u, luaH_set(L, u, &key)));
    EXPECT_GE(u->sizearray, 5);
}

TEST_F(TableTest, NumberKeysFindTheirPart)
{
    LuaTable* t = luaH_new(L, 2, 0);
    struct Case
    {
        const char* name;
        lua_TValue key;
        bool inArray;
    };
    const Case cases[] = {
        {"number 1", number(1), true},
        {"number 2", number(2), true},
        {"number 1.5", number(1.5), false},
        {"integer 1", integer(1), false},
        {"number 0", number(0), false},
        {"number 2^31", number(2147483648.0), false},
        {"number -2^31 - 1", number(-2147483649.0), false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        lua_TValue* slot = luaH_set(L, t, &c.key);
        setnvalue(slot, 7);
        // The slot is examined before the next store, because a later insertion may move both
        // parts.
        EXPECT_EQ(slot >= t->array && slot < t->array + t->sizearray, c.inArray);
        EXPECT_EQ(inNodePart(t, slot), !c.inArray);
    }
    // Cases after the first may have rehashed the table: look everything up again.
    for (const Case& c : cases)
        EXPECT_EQ(nvalue(luaH_get(t, &c.key)), 7) << c.name;

    // The integer 1 and the number 1 are two keys; 0 and -0 are one.
    lua_TValue one = integer(1);
    setnvalue(luaH_set(L, t, &one), 8);
    EXPECT_EQ(nvalue(luaH_getnum(t, 1)), 7);
    lua_TValue negativeZero = number(-0.0);
    EXPECT_EQ(nvalue(luaH_get(t, &negativeZero)), 7);
    // Equal addresses prove that -0 reaches the existing entry and does not create a second one.
    EXPECT_EQ(luaH_set(L, t, &negativeZero), luaH_getnum(t, 0));
}

TEST_F(TableTest, RefusesBadKeysAndOversizedParts)
{
    struct Case
    {
        void (*op)(lua_State* L);
        const char* message;
    };
    const Case cases[] = {
        {[](lua_State* L) {
             lua_TValue k = number(NAN);
             luaH_set(L, luaH_new(L, 0, 0), &k);
         },
            "table index is NaN"},
        {[](lua_State* L) {
             lua_TValue k = number(-NAN);
             // Calls the insertion function directly on a table with spare nodes, so the refusal
             // cannot come from luaH_set or from a rehash. The negated NaN has another sign bit,
             // which must make no difference.
             luaH_newkey(L, luaH_new(L, 0, 4), &k);
         },
            "table index is NaN"},
        {[](lua_State* L) {
             lua_TValue k = vector(1, NAN, 0);
             luaH_set(L, luaH_new(L, 0, 0), &k);
         },
            "table index contains NaN"},
        {[](lua_State* L) {
             lua_TValue k = {};
             luaH_set(L, luaH_new(L, 0, 0), &k);
         },
            "table index is nil"},
        {[](lua_State* L) {
             // A nil key would start an iteration; a key that was never stored gives no position
             // to continue from and raises.
             lua_TValue slots[2] = {string(L, "absent"), {}};
             luaH_next(L, luaH_new(L, 4, 4), slots);
         },
            "invalid key to 'next'"},
        {[](lua_State* L) { luaH_new(L, MAXSIZE + 1, 0); }, "table overflow"},
        {[](lua_State* L) { luaH_new(L, 0, MAXSIZE + 1); }, "table overflow"},
        {[](lua_State* L) { luaH_resizearray(L, luaH_new(L, 0, 0), MAXSIZE + 1); }, "table overflow"},
        {[](lua_State* L) { luaH_resizehash(L, luaH_new(L, 4, 0), MAXSIZE + 1); }, "table overflow"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(errorOf(L, c.op), c.message);
}

TEST_F(TableTest, IterationContinuesFromADeadKey)
{
    LuaTable* t = luaH_new(L, 0, 0);
    std::vector<lua_TValue> keys;
    for (int i = 0; i < 10; i++)
    {
        keys.push_back(string(L, ("s" + std::to_string(i)).c_str()));
        store(L, t, keys.back(), number(i));
    }

    lua_TValue slots[2] = {};
    ASSERT_TRUE(luaH_next(L, t, slots));
    ASSERT_TRUE(luaH_next(L, t, slots));
    // The key is saved and its node located while it can still be looked up. Afterwards luaH_next
    // must recognise the dead key by the object it refers to, as slots[0] still holds it.
    lua_TValue current = slots[0];
    LuaNode* n = reinterpret_cast<LuaNode*>(const_cast<lua_TValue*>(luaH_get(t, &current)));
    setnilvalue(gval(n));
    n->key.tt = LUA_TDEADKEY;

    int rest = 0;
    while (luaH_next(L, t, slots))
        rest++;
    // Ten entries less the two already returned.
    EXPECT_EQ(rest, 8);
}

TEST_F(TableTest, CloneCopiesEntriesButNotTheFlags)
{
    LuaTable* t = luaH_new(L, 4, 0);
    for (int i = 1; i <= 3; i++)
        setnvalue(luaH_setnum(L, t, i), i);
    store(L, t, string(L, "x"), number(10));
    t->readonly = 1;
    t->safeenv = 1;
    t->metatable = luaH_new(L, 0, 0);
    t->tmcache = 0x0F;

    LuaTable* c = luaH_clone(L, t);
    EXPECT_EQ(c->readonly, 0);
    EXPECT_EQ(c->safeenv, 0);
    EXPECT_EQ(c->metatable, t->metatable);
    EXPECT_EQ(c->tmcache, 0x0F);
    // The clone needs its own storage for both parts; the stores further down check that changes
    // to it do not show in the original.
    EXPECT_NE(c->array, t->array);
    EXPECT_NE(c->node, t->node);

    lua_TValue x = string(L, "x");
    EXPECT_EQ(nvalue(luaH_get(c, &x)), 10);
    EXPECT_EQ(luaH_getn(c), 3);
    store(L, c, string(L, "y"), number(11));
    setnvalue(luaH_setnum(L, c, 1), 100);
    lua_TValue y = string(L, "y");
    EXPECT_EQ(luaH_get(t, &y), luaO_nilobject);
    EXPECT_EQ(nvalue(luaH_getnum(t, 1)), 1);

    // A table without a node part hands its length on as the clone's hint.
    LuaTable* plain = luaH_new(L, 3, 0);
    // None of the three slots was filled, so -3 reflects the array size and not a real border. The
    // hint is a starting point for the search, not a promise.
    EXPECT_EQ(luaH_clone(L, plain)->lastfree, -3);

    // Clearing empties in place and keeps the sizes.
    int sizearray = t->sizearray;
    int lsizenode = t->lsizenode;
    luaH_clear(t);
    EXPECT_EQ(t->sizearray, sizearray);
    EXPECT_EQ(t->lsizenode, lsizenode);
    // The free-node position is back at the end, so the emptied nodes can be handed out again.
    EXPECT_EQ(t->lastfree, sizenode(t));
    EXPECT_EQ(t->tmcache, 0xFF);
    lua_TValue slots[2] = {};
    EXPECT_FALSE(luaH_next(L, t, slots));
}

TEST_F(TableTest, ExplicitResizesKeepEveryEntry)
{
    // Too few nodes asked for.
    LuaTable* t = luaH_new(L, 0, 0);
    for (int i = 0; i < 20; i++)
        store(L, t, string(L, ("r" + std::to_string(i)).c_str()), number(100 + i));
    // One node cannot hold 20 entries, so the table has to grow again while reinserting them.
    luaH_resizehash(L, t, 1);
    for (int i = 0; i < 20; i++)
    {
        lua_TValue key = string(L, ("r" + std::to_string(i)).c_str());
        EXPECT_EQ(nvalue(luaH_get(t, &key)), 100 + i);
    }
    expectChainsReachEveryEntry(t);

    // An array shrunk below its entries on a table without a node part.
    LuaTable* u = luaH_new(L, 8, 0);
    for (int i = 1; i <= 8; i++)
        if (i != 3)
            setnvalue(luaH_setnum(L, u, i), i);
    // Keys 4 to 8 lose their array slots and must move to a node part that did not exist before.
    luaH_resizearray(L, u, 2);
    EXPECT_EQ(u->sizearray, 2);
    for (int i = 1; i <= 8; i++)
        EXPECT_EQ(nvalue(luaH_getnum(u, i)), i == 3 ? 0 : i);
    expectChainsReachEveryEntry(u);

    // Growing the array pulls the run of integer keys after it out of the node part.
    luaH_resizearray(L, u, 3);
    // The request is for 3, but keys 4 to 8 follow on directly in the node part and 9 is absent,
    // so the array extends to 8. The gap at 3 does not stop this.
    EXPECT_EQ(u->sizearray, 8);
    for (int i = 0; i < sizenode(u); i++)
        EXPECT_TRUE(ttisnil(gval(gnode(u, i))));
}

TEST_F(TableTest, FailedRehashLeavesTheTableIntact)
{
    struct Case
    {
        const char* name;
        int narray;
        int integers; // the keys 1 to n
        int strings; // in a node part made just large enough for them
    };
    // A full node part that must grow, and a sparse array that shrinks into the node part.
    const Case cases[] = {{"node part grows", 0, 0, 64}, {"array shrinks", 300, 10, 0}};
    // Created before any failure is armed, so the allocations under test belong to the store and
    // not to making its key.
    lua_TValue extra = string(L, "one too many");
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        int status = LUA_ERRMEM;
        size_t failure = 1;
        // Each round builds a fresh table and fails a later allocation of the same store, until
        // the store completes. The status starts as a memory error so that the loop is entered.
        for (; status == LUA_ERRMEM; failure++)
        {
            LuaTable* t = luaH_new(L, c.narray, c.strings);
            for (int i = 1; i <= c.integers; i++)
                setnvalue(luaH_setnum(L, t, i), i);
            for (int i = 0; i < c.strings; i++)
                store(L, t, string(L, ("f" + std::to_string(i)).c_str()), number(100 + i));

            allocator.failAllocation(allocator.allocations + failure);
            status = runProtected(L, [t, &extra](lua_State* L) { setnvalue(luaH_set(L, t, &extra), 1); });
            // Disarmed before the checks, because building the lookup strings may allocate too.
            allocator.failAllocation(0);

            for (int i = 1; i <= c.integers; i++)
                ASSERT_EQ(nvalue(luaH_getnum(t, i)), i) << "failure " << failure;
            for (int i = 0; i < c.strings; i++)
            {
                lua_TValue key = string(L, ("f" + std::to_string(i)).c_str());
                ASSERT_EQ(nvalue(luaH_get(t, &key)), 100 + i) << "failure " << failure;
            }
            ASSERT_TRUE(status == LUA_OK || ttisnil(luaH_get(t, &extra)));
            expectCategoriesSumToTotal(L);
        }
        EXPECT_EQ(status, LUA_OK);
        // The counter also rises after the successful round: success at the first attempt leaves
        // 2, so at least one failure means 3 or more.
        EXPECT_GT(failure, 2u) << "no allocation failed";
    }
}

TEST_F(TableTest, StringLookupsReportTheirNodeForSlotPrediction)
{
    LuaTable* t = luaH_new(L, 0, 300);
    // Only the low eight bits of the mask fit: 300 rounds up to 512 nodes, and 511 is cut to 255.
    EXPECT_EQ(t->nodemask8, uint8_t(sizenode(t) - 1));
    for (int i = 0; i < 200; i++)
    {
        TString* s = luaS_new(L, ("p" + std::to_string(i)).c_str());
        setnvalue(luaH_setstr(L, t, s), i);
        const lua_TValue* v = luaH_getstr(t, s);
        // Turns the value's address back into a node index. The 200 keys fit in the preallocated
        // nodes, and the index is used before the next store.
        int slot = gval2slot(t, v);
        ASSERT_GE(slot, 0);
        ASSERT_LT(slot, sizenode(t));
        EXPECT_EQ(gval(gnode(t, slot)), v);
        EXPECT_EQ(gkey(gnode(t, slot))->value.gc, obj2gco(s));
    }
}
