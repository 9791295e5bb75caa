/*
 * Exercises the table library in two ways. Behaviour visible to scripts is listed as pairs of
 * source text and expected result, which check works through. Sorting under hostile conditions
 * goes through the C API instead: pushArray builds the table, sortTop runs table.sort on it with a
 * C comparator, and arrayAt reads the values back for comparison with std::sort or the input.
 * Those comparators are plain functions that cannot capture anything, so the ones needing state
 * take it from gCoinFlips or gAdversary, which a test must set before it sorts. The C API tests
 * empty the Lua stack between runs, because later steps address the table by fixed index.
 */
#include "ScriptLibFixture.h"

#include "ltable.h"

#include <algorithm>
#include <random>
#include <vector>

namespace
{

class TableLibTest : public ScriptLibTest
{
protected:
    // Pushes a table whose array part holds values.
    void pushArray(const std::vector<double>& values)
    {
        // The size hint gives the table an array part of exactly this many slots, which the
        // comparators that resize it by sizearray build on.
        lua_createtable(L, int(values.size()), 0);
        for (size_t i = 0; i < values.size(); i++)
        {
            lua_pushnumber(L, values[i]);
            // Storing pops the number, so the table is back on top for the next round. The first
            // value goes to index 1.
            lua_rawseti(L, -2, int(i + 1));
        }
    }

    std::vector<double> arrayAt(int idx, int n)
    {
        std::vector<double> values;
        for (int i = 1; i <= n; i++)
        {
            // Each value is popped before the next read, so a relative idx such as -1 keeps naming
            // the same table.
            lua_rawgeti(L, idx, i);
            values.push_back(lua_tonumber(L, -1));
            lua_pop(L, 1);
        }
        return values;
    }

    // table.sort on the table at the top, with comparator (none when null); gives back the
    // status, with the error value on top after a failure.
    int sortTop(lua_CFunction comparator)
    {
        // The table stays where it is and the call works on a second reference to it. The stack
        // goes from [t] to [t, sort, t] and, with a comparator, [t, sort, t, comparator].
        lua_getglobal(L, "table");
        lua_getfield(L, -1, "sort");
        // Dropping the library table leaves sort directly above t, which is what makes -2 the
        // right index for the copy.
        lua_remove(L, -2);
        lua_pushvalue(L, -2);
        if (comparator)
            lua_pushcfunction(L, comparator, "comparator");
        // The call consumes the function and its arguments. Success therefore leaves t on top,
        // while a failure leaves the error value above it.
        return lua_pcall(L, comparator ? 2 : 1, 0, 0);
    }
};

TEST_P(TableLibTest, InsertRemoveAndUnpack)
{
    // Expected text holds the results separated by spaces, is empty when nothing is returned, and
    // starts with "error: " for a failure. Inserting at 10 in a table of three shifts nothing and
    // leaves a hole, so the length stays 3. The range from -2147483648 to 2147483647 covers 2^32
    // values, a count that wraps to zero in 32 bits, and still has to be refused.
    check({
        {"local t = {1, 2, 3} table.insert(t, 'x') return table.concat(t, ',')", "1,2,3,x"},
        {"local t = {1, 2, 3} table.insert(t, 1, 0) return table.concat(t, ',')", "0,1,2,3"},
        {"local t = {1, 2, 3} table.insert(t, 3, 'm') return table.concat(t, ',')", "1,2,m,3"},
        {"local t = {1, 2, 3} table.insert(t, 10, 'v') return #t, t[4], t[10]", "3 nil v"},
        {"table.insert({}, 1, 2, 3)", "error: test:1: wrong number of arguments to 'insert'"},
        {"table.insert({})", "error: test:1: wrong number of arguments to 'insert'"},
        {"table.insert(1, 2)", "error: test:1: invalid argument #1 to 'insert' (table expected, got number)"},
        {"return table.remove({})", ""},
        {"local t = {1, 2} return table.remove(t, 3)", ""},
        {"local t = {1, 2} return table.remove(t, 0)", ""},
        {"local t = {1, 2, 3} return table.remove(t), #t", "3 2"},
        {"local t = {1, 2, 3} return table.remove(t, 1), table.concat(t, ',')", "1 2,3"},
        {"return table.unpack({1, 2}, 1, 3)", "1 2 nil"},
        {"return unpack({1, 2, 3}, 2)", "2 3"},
        {"return table.unpack({1, 2, 3}, 3, 2)", ""},
        {"local t = {} t[5] = 'a' t[6] = 'b' return table.unpack(t, 5, 6)", "a b"},
        {"return table.unpack({}, 1, 1e8)", "error: test:1: too many results to unpack"},
        {"return table.unpack({}, -2147483648, 2147483647)", "error: test:1: too many results to unpack"},
        {"local t = table.pack(1, nil, 3) return t.n, t[1], t[2], t[3]", "3 1 nil 3"},
        {"return table.pack().n", "0"},
    });
}

TEST_P(TableLibTest, ConcatMoveAndMaxn)
{
    // The lengths check that long results are assembled whole: 200 pieces of 8 characters with 199
    // commas make 1799, and the numbers 1 to 300 have 792 digits, which 299 commas bring to 1091.
    // Overlapping moves need the right copying direction: moving 1..3 to 2 must give 1,1,2,3,5,
    // where a naive forward copy would smear the first value. The refused moves have an element
    // count, or a last destination index, just past the int range.
    check({
        {"return table.concat({1, 2.5, 'x'}, ',')", "1,2.5,x"},
        {"return table.concat({'a', 'b', 'c'}, '-', 2, 3)", "b-c"},
        {"return '[' .. table.concat({'a'}, ',', 3, 2) .. ']'", "[]"},
        {"return table.concat({'a', 'b'}, 0)", "a0b"},
        {"return table.concat({1, {}, 3})", "error: test:1: invalid value (table) at index 2 in table for 'concat'"},
        {"return table.concat({1, 2}, ',', 1, 3)", "error: test:1: invalid value (nil) at index 3 in table for 'concat'"},
        {"local t = {} for i = 1, 200 do t[i] = 'abcdefgh' end return #table.concat(t, ',')", "1799"},
        {"local t = {} for i = 1, 300 do t[i] = i end return #table.concat(t, ','), table.concat(t, ',', 298)", "1091 298,299,300"},
        {"local t = {1, 2, 3, 4, 5} table.move(t, 1, 3, 2) return table.concat(t, ',')", "1,1,2,3,5"},
        {"local t = {1, 2, 3, 4, 5} table.move(t, 2, 5, 1) return table.concat(t, ',')", "2,3,4,5,5"},
        {"local t = {[10] = 1, [11] = 2, [12] = 3} table.move(t, 10, 12, 11) return t[10], t[11], t[12], t[13]", "1 1 2 3"},
        {"local a = table.move({1, 2, 3}, 1, 3, 2, {}) return a[1], a[2], a[4]", "nil 1 3"},
        {"local t = {1, 2, 3} table.move({4, 5, 6}, 1, 3, 4, t) return table.concat(t, ',')", "1,2,3,4,5,6"},
        {"local d = {} return table.move({1}, 2, 1, 1, d) == d", "true"},
        {"table.move({}, -1, 2147483647, 1)", "error: test:1: invalid argument #3 to 'move' (too many elements to move)"},
        {"table.move({}, 1, 2, 2147483647)", "error: test:1: invalid argument #4 to 'move' (destination wrap around)"},
        {"return table.maxn({[2^53] = 1, [1.5] = 2}) == 2^53", "true"},
        {"return table.maxn({[1.5] = 1})", "1.5"},
        {"return table.maxn({1, 2, nil, 4})", "4"},
        {"return table.maxn({[-5] = 1, x = 2})", "0"},
        {"local t = {1, 2, 3} t[3] = nil t[100] = nil return table.maxn(t)", "2"},
    });
}

TEST_P(TableLibTest, FindCreateAndTheIteratingForms)
{
    // The search ends at the first nil, so the 3 behind the hole is not found. It also honours
    // __eq: the two tables are different objects, yet the second element matches. foreachi stops
    // at the first callback result that is not nil and returns it, which is why the callback that
    // returns nothing yields an empty result.
    check({
        {"return table.find({1, 2, nil, 3}, 3)", "nil"},
        {"return table.find({'a', 'b', 'c'}, 'c')", "3"},
        {"return table.find({'a', 'b', 'a'}, 'a', 2)", "3"},
        {"return table.find({1, '1'}, '1')", "2"},
        {"return table.find({1, 2})", "nil"},
        {"table.find({}, 1, 0)", "error: test:1: invalid argument #3 to 'find' (index out of range)"},
        {"local mt = {__eq = function() return true end} "
         "return table.find({1, setmetatable({}, mt)}, setmetatable({}, mt))",
            "2"},
        {"local t = table.create(3, 'x') return #t, t[1], t[3], t[4]", "3 x x nil"},
        {"return #table.create(5)", "0"},
        {"table.create(-1)", "error: test:1: invalid argument #1 to 'create' (size out of range)"},
        {"return table.foreachi({10, 20, 30}, function(i, v) if v == 20 then return i end end)", "2"},
        {"return table.foreachi({1, 2}, function() end)", ""},
        {"return table.foreach({a = 1}, function(k, v) return k .. v end)", "a1"},
        {"table.foreach({}, 1)", "error: test:1: invalid argument #2 to 'foreach' (function expected, got number)"},
        {"return table.getn({1, 2, 3})", "3"},
    });
}

TEST_P(TableLibTest, FrozenTablesRefuseEveryWrite)
{
    // A __metatable of false protects as much as any other value, since only nil means absent. A
    // clone of a frozen table is writable and leaves its source alone. Readonly errors raised
    // inside library functions carry no script position, whereas the direct assignment reports the
    // second line of its chunk.
    check({
        {"local t = table.freeze({1}) return table.isfrozen(t), table.isfrozen({})", "true false"},
        {"local t = {} return table.freeze(t) == t", "true"},
        {"table.freeze(table.freeze({}))", "error: test:1: invalid argument #1 to 'freeze' (table is already frozen)"},
        {"table.freeze(setmetatable({}, {__metatable = 1}))", "error: test:1: invalid argument #1 to 'freeze' (table has a protected metatable)"},
        {"table.clone(setmetatable({}, {__metatable = false}))", "error: test:1: invalid argument #1 to 'clone' (table has a protected metatable)"},
        {"local t = table.freeze({1, 2}) local c = table.clone(t) c[1] = 5 return table.isfrozen(c), c[1], t[1]", "false 5 1"},
        {"local mt = {} return getmetatable(table.clone(setmetatable({}, mt))) == mt", "true"},
        {"local t = {1, 2, a = 3} table.clear(t) return next(t)", "nil"},
        {"local t = table.freeze({1})\nt[1] = 2", "error: test:2: attempt to modify a readonly table"},
        {"table.insert(table.freeze({}), 1)", "error: attempt to modify a readonly table"},
        {"table.insert(table.freeze({1, 2}), 1, 0)", "error: attempt to modify a readonly table"},
        {"table.remove(table.freeze({1, 2}), 1)", "error: attempt to modify a readonly table"},
        {"table.move({1}, 1, 1, 1, table.freeze({}))", "error: attempt to modify a readonly table"},
        {"table.sort(table.freeze({2, 1}))", "error: attempt to modify a readonly table"},
        {"table.clear(table.freeze({1}))", "error: attempt to modify a readonly table"},
    });
}

TEST_P(TableLibTest, SortOrdersAndRefusesBadComparisons)
{
    // A comparison that is always true is detected on 100 elements, but with two elements it
    // merely causes a swap, so {2, 1} comes out as 1 2 without an error. Comparators that append
    // to the table or freeze it show that sort notices changes made during the callback.
    check({
        {"local t = {3, 1, 2} table.sort(t) return table.concat(t, ',')", "1,2,3"},
        {"local t = {3, 1, 2} table.sort(t, function(a, b) return a > b end) return table.concat(t, ',')", "3,2,1"},
        {"local t = {'b', 'a', 'c'} table.sort(t, nil) return table.concat(t, ',')", "a,b,c"},
        {"table.sort({1, 'x', 2})", "error: attempt to compare string < number"},
        {"table.sort({1, 2}, 1)", "error: test:1: invalid argument #2 to 'sort' (function expected, got number)"},
        {"local t = {} for i = 1, 100 do t[i] = i end table.sort(t, function() return true end)",
            "error: test:1: invalid order function for sorting"},
        {"local t = {2, 1} table.sort(t, function() return true end) return t[1], t[2]", "1 2"},
        {"local t = {5, 4, 3, 2, 1} table.sort(t, function(a, b) t[#t + 1] = 0 return a < b end)", "error: test:1: table modified during sorting"},
        {"local t = {3, 2, 1} table.sort(t, function(a, b) table.freeze(t) return a < b end)", "error: attempt to modify a readonly table"},
        {"local t = {3, 2, 1} table.sort(t, function(a, b) error('inside') end)", "error: test:1: inside"},
    });
}

// Orders numbers as the default comparison does, so sorting with or without it must give the same
// array.
int lessNumbers(lua_State* L)
{
    lua_pushboolean(L, lua_tonumber(L, 1) < lua_tonumber(L, 2));
    return 1;
}

TEST_P(TableLibTest, SortAgreesWithStdSortOnRandomArrays)
{
    // The fixed seed makes a failing array come up again on the next run.
    std::mt19937 random(20261228);
    for (int size : {0, 1, 2, 3, 4, 5, 7, 8, 16, 100, 1000, 5000})
        for (int range : {3, 1000000})
            for (lua_CFunction comparator : {lua_CFunction(nullptr), lua_CFunction(lessNumbers)})
            {
                SCOPED_TRACE(testing::Message() << "size " << size << ", range " << range << (comparator ? ", comparator" : ""));
                std::vector<double> values(static_cast<size_t>(size));
                std::uniform_int_distribution<int> pick(0, range - 1);
                for (double& v : values)
                    v = pick(random);
                pushArray(values);
                ASSERT_EQ(sortTop(comparator), LUA_OK) << textAt(-1);
                std::sort(values.begin(), values.end());
                // The values are whole numbers that doubles hold exactly, so comparing for
                // equality is sound.
                EXPECT_EQ(arrayAt(-1, size), values);
                lua_settop(L, 0);
            }
}

std::mt19937 gCoinFlips;

int flipsCoin(lua_State* L)
{
    lua_pushboolean(L, gCoinFlips() & 1);
    return 1;
}

// Claims a < b and b < a alike, even for equal values, so it breaks the strict order a sort relies
// on.
int alwaysLess(lua_State* L)
{
    lua_pushboolean(L, 1);
    return 1;
}

// An inconsistent comparison may stop the sort or not, but every value stays in the table.
TEST_P(TableLibTest, InconsistentComparisonsNeitherLoseNorDuplicateValues)
{
    int finished = 0;
    int refused = 0;
    for (int size : {3, 6, 20, 500})
        for (lua_CFunction comparator : {flipsCoin, alwaysLess})
            for (unsigned seed = 1; seed <= 8; seed++)
            {
                std::vector<double> values;
                for (int i = 0; i < size; i++)
                    values.push_back(i);
                // Reseeding before every sort ties the flips to this seed alone, not to how many
                // the earlier sorts used up.
                gCoinFlips.seed(seed);
                pushArray(values);
                if (sortTop(comparator) == LUA_OK)
                {
                    finished++;
                }
                else
                {
                    refused++;
                    // There is no "test:1:" prefix here because sort was called from C, not from a
                    // script line.
                    EXPECT_EQ(textAt(-1), "invalid order function for sorting");
                }
                // Drops the error message after a refusal and changes nothing after a success, so
                // the table is at index 1 either way.
                lua_settop(L, 1);
                std::vector<double> after = arrayAt(1, size);
                // The input was 0 to size - 1 in ascending order, so sorting what is left must
                // reproduce it exactly; a lost or doubled value would show as a difference.
                std::sort(after.begin(), after.end());
                EXPECT_EQ(after, values);
                lua_settop(L, 0);
            }
    // Both ends were reached.
    EXPECT_GT(finished, 0);
    EXPECT_GT(refused, 0);
}

// The comparators below change the array part of the table at index 1 of the sort's frame.
LuaTable* sortedTable(lua_State* L)
{
    // L->ci is the comparator's own frame and the one before it belongs to sort, whose first
    // argument sits at base. This holds only while sort calls the comparator directly.
    return hvalue(L->ci[-1].base);
}

// Grows the array part and shrinks it back: the same size, but new storage every time.
int reallocatesArray(lua_State* L)
{
    LuaTable* t = sortedTable(L);
    int size = t->sizearray;
    // Doubling keeps all elements and the way back only cuts off the new empty slots, for example
    // 300 to 600 to 300. The numbers being compared are copies on the comparator's stack, so
    // moving the array does not affect them.
    luaH_resizearray(L, t, size * 2);
    luaH_resizearray(L, t, size);
    return lessNumbers(L);
}

int growsArray(lua_State* L)
{
    LuaTable* t = sortedTable(L);
    luaH_resizearray(L, t, t->sizearray + 1);
    return lessNumbers(L);
}

// Empties the upper half first, which a smaller array part would otherwise keep.
int shrinksArray(lua_State* L)
{
    LuaTable* t = sortedTable(L);
    // With 300 slots, half is 150 and slots 150 to 299 are cleared before the array part is cut.
    int half = t->sizearray / 2;
    for (int i = half; i < t->sizearray; i++)
        setnilvalue(&t->array[i]);
    luaH_resizearray(L, t, half);
    return lessNumbers(L);
}

TEST_P(TableLibTest, ComparisonsThatMoveTheArrayPartNeverReachOutsideIt)
{
    std::mt19937 random(7);
    std::vector<double> values(300);
    for (double& v : values)
        v = double(random() % 1000);

    pushArray(values);
    // A moved array of unchanged size is acceptable, so the sort has to finish with a correct
    // result, which it can only do by not holding on to the old storage across a comparison.
    ASSERT_EQ(sortTop(reallocatesArray), LUA_OK) << textAt(-1);
    std::vector<double> sorted = values;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(arrayAt(1, int(values.size())), sorted);
    lua_settop(L, 0);

    for (lua_CFunction comparator : {growsArray, shrinksArray})
    {
        pushArray(values);
        // A changed size must end the sort instead. The contents are not checked, since
        // shrinksArray has thrown half of them away.
        ASSERT_EQ(sortTop(comparator), LUA_ERRRUN);
        EXPECT_EQ(textAt(-1), "table modified during sorting");
        lua_settop(L, 0);
    }
}

// McIlroy's adversary: values are decided only when compared, always so that the quicksort
// partitions as badly as it can. A quadratic sort would need about n * n / 2 comparisons.
struct Adversary
{
    // Indexed by item. An entry equal to gas is still undecided.
    std::vector<int> value;
    // Equals n, which lies above every decided value, because those are handed out from 0 upwards.
    int gas = 0;
    int solid = 0;
    // The undecided item seen in the latest comparison that had one, taken as the likely pivot.
    int candidate = 0;
    long long comparisons = 0;

    explicit Adversary(int n)
        : value(size_t(n), n)
        , gas(n)
    {
    }

    // Answers never contradict each other: a newly decided value is larger than all earlier ones
    // and smaller than gas. With n = 4, less(0, 1) finds both undecided, fixes item 0 at 0, makes
    // item 1 the candidate and returns 0 < 4. Then less(1, 2) fixes item 1 at 1 and again returns
    // true.
    bool less(int x, int y)
    {
        comparisons++;
        // Two undecided items would compare as equal, so one must be fixed. Choosing the candidate
        // makes the likely pivot the smallest of all undecided items, which leaves nearly
        // everything on one side of the partition.
        if (value[size_t(x)] == gas && value[size_t(y)] == gas)
            value[size_t(x == candidate ? x : y)] = solid++;
        if (value[size_t(x)] == gas)
            candidate = x;
        else if (value[size_t(y)] == gas)
            candidate = y;
        return value[size_t(x)] < value[size_t(y)];
    }
};

Adversary* gAdversary = nullptr;

int adversaryLess(lua_State* L)
{
    lua_pushboolean(L, gAdversary->less(int(lua_tonumber(L, 1)), int(lua_tonumber(L, 2))));
    return 1;
}

TEST_P(TableLibTest, AnAdversarialComparisonStaysNearNLogN)
{
    // At 30000 items a quadratic sort would need about 450 million comparisons against a limit of
    // 3 million; at 2000 it is 2 million against 200000. Both sizes keep the two growth rates
    // clearly apart.
    const int n = GetParam() ? 2000 : 30000;
    Adversary adversary(n);
    // The comparator reaches the adversary only through this pointer, so it has to be set before
    // sorting starts.
    gAdversary = &adversary;
    std::vector<double> items(static_cast<size_t>(n));
    // Each item is its own index, which lets the comparator look up the value the adversary
    // assigns to it.
    for (int i = 0; i < n; i++)
        items[size_t(i)] = i;
    pushArray(items);
    ASSERT_EQ(sortTop(adversaryLess), LUA_OK) << textAt(-1);

    std::vector<double> after = arrayAt(1, n);
    // The sorted items are indices, so their order is judged by the values the adversary ended up
    // giving them.
    for (int i = 1; i < n; i++)
        ASSERT_LE(adversary.value[size_t(after[size_t(i - 1)])], adversary.value[size_t(after[size_t(i)])]) << "at " << i;
    EXPECT_LT(adversary.comparisons, 100LL * n);
    gAdversary = nullptr;
}

API_TEST_MODES(TableLibTest);

} // namespace
