/*
 * Calls the interpreter's slow paths directly from C: indexing, arithmetic, comparison,
 * concatenation, length, calls and in-place conversion. Tests build operands with the fixture,
 * place results in stack slots and compare the outcome or the error message. The C metamethods
 * note their arguments in file-level variables, so a test can tell whether a handler ran and in
 * what order it got its operands. Those variables outlive a single test, so resetSeen has to come
 * before a count is relied on.
 */
#include "SlowPathFixture.h"

#include <math.h>

namespace
{

using SlowPath = SlowPathFixture;

// What the last C metamethod saw.
lua_TValue seen[4];
// The full argument count of the last recorded call. It can exceed 4, although at most four
// arguments are kept in seen.
int seenCount = 0;
// Counts calls across handlers until resetSeen, so a test can also prove that no handler ran.
int calls = 0;

// Returning the argument count hands the arguments back as results. It serves as a __newindex
// handler, where the results are not used.
int record(lua_State* L)
{
    calls++;
    seenCount = int(L->top - L->base);
    for (int i = 0; i < seenCount && i < 4; i++)
        seen[i] = L->base[i];
    return seenCount;
}

// Records its arguments and returns the one value given.
int recordAndReturn(lua_State* L, const lua_TValue& result)
{
    // Recording comes first because it derives the argument count from L->top, which the push
    // below moves.
    record(L);
    setobj(L->top, &result);
    L->top++;
    return 1;
}

// The tests recognise 42 as the sign that a result came from the handler.
int answer(lua_State* L)
{
    return recordAndReturn(L, number(42));
}

int returnsTrue(lua_State* L)
{
    return recordAndReturn(L, boolean(1));
}

// Leaves the caller without a result, so the caller has to supply nil or false itself.
int returnsNothing(lua_State* L)
{
    record(L);
    return 0;
}

// Gives __len a result of the wrong type. It does not touch the recorded arguments or the call
// count.
int returnsString(lua_State* L)
{
    setsvalue(L->top, luaS_new(L, "seven"));
    L->top++;
    return 1;
}

// a < b on tables, by their field "n".
int lessByN(lua_State* L)
{
    // Counted so that the order test can check how many handler calls the comparisons take.
    calls++;
    TString* n = luaS_new(L, "n");
    bool less = nvalue(luaH_getstr(hvalue(L->base), n)) < nvalue(luaH_getstr(hvalue(L->base + 1), n));
    setbvalue(L->top, less);
    L->top++;
    return 1;
}

// The old contents of seen stay in place, so check seenCount before reading an entry.
void resetSeen()
{
    seenCount = 0;
    calls = 0;
}

TEST_F(SlowPath, GettableFollowsIndexHandlersAndReportsBadIndexing)
{
    lua_TValue key = str("k");
    lua_TValue holder = table();
    set(holder, "k", number(7));
    lua_TValue throughTable = withmeta("__index", holder);
    lua_TValue throughFunction = withmeta("__index", cfunc(answer));
    // Has both the key and a handler, to show that the table's own value 1 wins over the handler's
    // 42.
    lua_TValue present = withmeta("__index", cfunc(answer));
    set(present, "k", number(1));
    StkId out = slot(number(0));

    resetSeen();
    luaV_gettable(L, &throughTable, &key, out);
    EXPECT_EQ(nvalue(out), 7);
    luaV_gettable(L, &present, &key, out);
    EXPECT_EQ(nvalue(out), 1);
    EXPECT_EQ(calls, 0) << "a present key never reaches __index";

    luaV_gettable(L, &throughFunction, &key, out);
    EXPECT_EQ(nvalue(out), 42);
    ASSERT_EQ(seenCount, 2);
    // The handler receives the table that was indexed, followed by the key.
    EXPECT_EQ(gcvalue(&seen[0]), gcvalue(&throughFunction));
    EXPECT_EQ(text(&seen[1]), "k");

    lua_TValue plain = table();
    luaV_gettable(L, &plain, &key, out);
    EXPECT_TRUE(ttisnil(out));

    // Shadows nothing in the fixture; a zeroed value is nil, and indexing it must raise rather
    // than give nil as a missing key does.
    lua_TValue nil = {};
    lua_TValue one = number(1);
    EXPECT_EQ(errorOf([&] { luaV_gettable(L, &nil, &key, out); }), "attempt to index nil with 'k'");
    EXPECT_EQ(errorOf([&] { luaV_gettable(L, &one, &one, out); }), "attempt to index number with number");
}

TEST_F(SlowPath, GettableLeavesTheNodeOfTheFoundSlot)
{
    lua_TValue t = table();
    set(t, "a", number(1));
    set(t, "b", number(2));
    lua_TValue key = str("b");
    StkId out = slot(number(0));
    // Starts from a value that is no node index, so the check below passes only if the lookup
    // wrote the slot.
    L->cachedslot = -1;
    luaV_gettable(L, &t, &key, out);
    // The expected index is worked out separately, by finding the value again and converting its
    // address to a node number.
    EXPECT_EQ(L->cachedslot, gval2slot(hvalue(&t), luaH_getstr(hvalue(&t), tsvalue(&key))));
}

// t0 -> h1 -> ... -> hN by event, the key stored in hN (or hN a function when asked).
struct Chain
{
    lua_TValue start;
    lua_TValue last;
};

class HandlerChain : public SlowPathFixture
{
protected:
    // Builds the chain from its end: each round wraps the current head in a new table whose
    // metatable points to it. With handlers = 2 that makes start -> middle -> last, so N handlers
    // join N + 1 values. With lastHandler the end is that value instead of an empty table.
    Chain chain(const char* event, int handlers, const lua_TValue* lastHandler = nullptr)
    {
        lua_TValue next = lastHandler ? *lastHandler : table();
        lua_TValue last = next;
        for (int i = 0; i < handlers; i++)
        {
            lua_TValue t = withmeta(event, next);
            next = t;
        }
        return {next, last};
    }
};

TEST_F(HandlerChain, IndexChainsEndAtTheirLimit)
{
    lua_TValue key = str("k");
    StkId out = slot(number(0));

    // 99 links make 100 tables, and the last of them is still searched. The next chain has 100
    // links, and its 101st table lies beyond the limit.
    Chain ok = chain("__index", 99);
    set(ok.last, "k", number(5));
    luaV_gettable(L, &ok.start, &key, out);
    EXPECT_EQ(nvalue(out), 5);

    Chain tooLong = chain("__index", 100);
    set(tooLong.last, "k", number(5));
    EXPECT_EQ(errorOf([&] { luaV_gettable(L, &tooLong.start, &key, out); }), "'__index' chain too long; possible loop");

    lua_TValue f = cfunc(answer);
    // The function is the handler of the 100th table, so it is reached without a 101st table
    // lookup.
    Chain toFunction = chain("__index", 100, &f);
    luaV_gettable(L, &toFunction.start, &key, out);
    EXPECT_EQ(nvalue(out), 42) << "a function at the end of a long chain is still called";

    // A table that is its own __index never yields the absent key, so the limit is what ends the
    // search.
    lua_TValue loop = table();
    lua_TValue mt = table();
    set(mt, "__index", loop);
    hvalue(&loop)->metatable = hvalue(&mt);
    EXPECT_EQ(errorOf([&] { luaV_gettable(L, &loop, &key, out); }), "'__index' chain too long; possible loop");
}

TEST_F(HandlerChain, NewindexChainsStoreIntoTheFirstTableThatAccepts)
{
    lua_TValue key = str("k");
    StkId value = slot(number(9));

    // Each table on the way lacks the key and passes the store on. The last has no handler and
    // takes it, so the start must still lack the key afterwards.
    Chain ok = chain("__newindex", 99);
    luaV_settable(L, &ok.start, &key, value);
    EXPECT_EQ(nvalue(luaH_getstr(hvalue(&ok.last), tsvalue(&key))), 9);
    EXPECT_TRUE(ttisnil(luaH_getstr(hvalue(&ok.start), tsvalue(&key))));

    Chain tooLong = chain("__newindex", 100);
    EXPECT_EQ(errorOf([&] { luaV_settable(L, &tooLong.start, &key, value); }), "'__newindex' chain too long; possible loop");
}

TEST_F(SlowPath, SettableCallsNewindexOnlyForAbsentKeys)
{
    lua_TValue t = withmeta("__newindex", cfunc(record));
    set(t, "old", number(1));
    lua_TValue oldKey = str("old");
    lua_TValue newKey = str("new");
    StkId value = slot(number(3));

    resetSeen();
    // The key is present, so the store is made directly in t and the handler stays idle. The slot
    // it used is cached, as for reads.
    luaV_settable(L, &t, &oldKey, value);
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(nvalue(luaH_getstr(hvalue(&t), tsvalue(&oldKey))), 3);
    EXPECT_EQ(L->cachedslot, gval2slot(hvalue(&t), luaH_getstr(hvalue(&t), tsvalue(&oldKey))));

    luaV_settable(L, &t, &newKey, value);
    ASSERT_EQ(seenCount, 3);
    EXPECT_EQ(gcvalue(&seen[0]), gcvalue(&t));
    EXPECT_EQ(text(&seen[1]), "new");
    EXPECT_EQ(nvalue(&seen[2]), 3);
    // The handler replaces the store: unless it writes the value itself, the table stays without
    // the key.
    EXPECT_TRUE(ttisnil(luaH_getstr(hvalue(&t), tsvalue(&newKey))));

    lua_TValue plain = table();
    luaV_settable(L, &plain, &newKey, value);
    EXPECT_EQ(nvalue(luaH_getstr(hvalue(&plain), tsvalue(&newKey))), 3);

    lua_TValue nil = {};
    // A nil key is refused even on a table with no metatable, with a message different from the
    // one for indexing nil.
    EXPECT_EQ(errorOf([&] { luaV_settable(L, &plain, &nil, value); }), "table index is nil");
    EXPECT_EQ(errorOf([&] { luaV_settable(L, &nil, &newKey, value); }), "attempt to index nil with 'new'");
}

TEST_F(SlowPath, ReadonlyTablesRefuseStoresDirectlyAndThroughNewindex)
{
    lua_TValue key = str("k");
    StkId value = slot(number(1));
    lua_TValue frozen = table();
    set(frozen, "k", number(0));
    // Set directly on the table after k is in place, so the tests below can try an existing key as
    // well as a new one.
    hvalue(&frozen)->readonly = 1;
    lua_TValue front = withmeta("__newindex", frozen);
    lua_TValue fresh = str("fresh");

    EXPECT_EQ(errorOf([&] { luaV_settable(L, &frozen, &fresh, value); }), "attempt to modify a readonly table");
    EXPECT_EQ(errorOf([&] { luaV_settable(L, &frozen, &key, value); }), "attempt to modify a readonly table");
    // front is writable, but the store ends in frozen, and the flag of the table that would
    // receive the value decides.
    EXPECT_EQ(errorOf([&] { luaV_settable(L, &front, &fresh, value); }), "attempt to modify a readonly table");
    EXPECT_EQ(nvalue(luaH_getstr(hvalue(&frozen), tsvalue(&key))), 0);
}

// The shape of one instantiated arithmetic slow path: state, result slot, left operand, right
// operand.
typedef void (*Arith)(lua_State*, StkId, const lua_TValue*, const lua_TValue*);

struct NumberCase
{
    const char* name;
    Arith op;
    lua_TValue b;
    lua_TValue c;
    double expected;
};

TEST_F(SlowPath, ArithmeticOnNumbers)
{
    const double inf = INFINITY;
    // Division rounds down, so -7 // 2 is floor(-3.5) = -4. The remainder takes the divisor's
    // sign: -7 - (-4 * 2) = 1, and 7 - (-4 * -2) = -1. Unary minus passes its operand twice.
    // Numeric strings are converted first, hexadecimal ones included, so 1 - "0x10" is 1 - 16 =
    // -15.
    const NumberCase cases[] = {
        {"7 // 2", luaV_doarithimpl<TM_IDIV>, number(7), number(2), 3},
        {"-7 // 2", luaV_doarithimpl<TM_IDIV>, number(-7), number(2), -4},
        {"-7 % 2", luaV_doarithimpl<TM_MOD>, number(-7), number(2), 1},
        {"7 % -2", luaV_doarithimpl<TM_MOD>, number(7), number(-2), -1},
        {"5.5 % 2", luaV_doarithimpl<TM_MOD>, number(5.5), number(2), 1.5},
        {"1 / 0", luaV_doarithimpl<TM_DIV>, number(1), number(0), inf},
        {"-1 // 0", luaV_doarithimpl<TM_IDIV>, number(-1), number(0), -inf},
        {"inf - 1", luaV_doarithimpl<TM_SUB>, number(inf), number(1), inf},
        {"2 ^ 10", luaV_doarithimpl<TM_POW>, number(2), number(10), 1024},
        {"3 * 4", luaV_doarithimpl<TM_MUL>, number(3), number(4), 12},
        {"-(5)", luaV_doarithimpl<TM_UNM>, number(5), number(5), -5},
        {"\"10\" + 1", luaV_doarithimpl<TM_ADD>, str("10"), number(1), 11},
        {"1 - \"0x10\"", luaV_doarithimpl<TM_SUB>, number(1), str("0x10"), -15},
        {"-\"2\"", luaV_doarithimpl<TM_UNM>, str("2"), str("2"), -2},
    };
    StkId out = slot(number(0));
    for (const NumberCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        c.op(L, out, &c.b, &c.c);
        ASSERT_TRUE(ttisnumber(out));
        EXPECT_EQ(nvalue(out), c.expected);
    }

    // Rows that plain equality cannot judge: NaN is unequal to itself, and -0.0 equals 0. An
    // expected 0 here stands for negative zero. 1 % inf is NaN because 1 - floor(1 / inf) * inf
    // contains 0 * inf.
    const NumberCase special[] = {
        {"-(0)", luaV_doarithimpl<TM_UNM>, number(0), number(0), 0},
        {"0 * -1", luaV_doarithimpl<TM_MUL>, number(0), number(-1), 0},
        {"inf - inf", luaV_doarithimpl<TM_SUB>, number(inf), number(inf), NAN},
        {"NaN + 1", luaV_doarithimpl<TM_ADD>, number(NAN), number(1), NAN},
        {"1 % 0", luaV_doarithimpl<TM_MOD>, number(1), number(0), NAN},
        {"1 % inf", luaV_doarithimpl<TM_MOD>, number(1), number(inf), NAN},
    };
    for (const NumberCase& c : special)
    {
        SCOPED_TRACE(c.name);
        c.op(L, out, &c.b, &c.c);
        if (isnan(c.expected))
            EXPECT_TRUE(isnan(nvalue(out)));
        else
            EXPECT_TRUE(nvalue(out) == 0 && signbit(nvalue(out))) << "negative zero";
    }
}

struct VectorCase
{
    const char* name;
    Arith op;
    lua_TValue b;
    lua_TValue c;
    float x, y, z;
};

TEST_F(SlowPath, ArithmeticOnVectors)
{
    // A number or numeric string is applied to each component, on either side: 6 / v gives 6, 3,
    // 2. Floor division also works per component, so -3, 2, 3 over 2 gives -2, 1, 1.
    const VectorCase cases[] = {
        {"v + v", luaV_doarithimpl<TM_ADD>, vector(1, 2, 3), vector(10, 20, 30), 11, 22, 33},
        {"v - v", luaV_doarithimpl<TM_SUB>, vector(1, 2, 3), vector(10, 20, 30), -9, -18, -27},
        {"v * v", luaV_doarithimpl<TM_MUL>, vector(1, 2, 3), vector(2, 3, 4), 2, 6, 12},
        {"\"5\" * v", luaV_doarithimpl<TM_MUL>, str("5"), vector(1, 2, 3), 5, 10, 15},
        {"v * 2", luaV_doarithimpl<TM_MUL>, vector(1, 2, 3), number(2), 2, 4, 6},
        {"v / 2", luaV_doarithimpl<TM_DIV>, vector(1, 2, 3), number(2), 0.5f, 1, 1.5f},
        {"6 / v", luaV_doarithimpl<TM_DIV>, number(6), vector(1, 2, 3), 6, 3, 2},
        {"v // 2", luaV_doarithimpl<TM_IDIV>, vector(-3, 2, 3), number(2), -2, 1, 1},
        {"-v", luaV_doarithimpl<TM_UNM>, vector(1, -2, 0), vector(1, -2, 0), -1, 2, -0.0f},
    };
    StkId out = slot(number(0));
    for (const VectorCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        c.op(L, out, &c.b, &c.c);
        ASSERT_TRUE(ttisvector(out));
        EXPECT_EQ(out->value.v[0], c.x);
        EXPECT_EQ(out->value.v[1], c.y);
        EXPECT_EQ(vecz(out), c.z);
    }

    lua_TValue v = vector(1, 2, 3);
    lua_TValue two = number(2);
    // Multiplying and dividing by a number work on vectors, but adding a number and taking a
    // remainder do not, so these two need a metamethod.
    EXPECT_EQ(errorOf([&] { luaV_doarithimpl<TM_MOD>(L, out, &v, &two); }), "attempt to perform arithmetic (mod) on vector and number");
    EXPECT_EQ(errorOf([&] { luaV_doarithimpl<TM_ADD>(L, out, &v, &two); }), "attempt to perform arithmetic (add) on vector and number");

    lua_TValue mt = table();
    set(mt, "__mod", cfunc(answer));
    // Vectors carry no metatable of their own; the one registered for their type is consulted. It
    // is cleared at the end so that vectors are without metamethods again.
    L->global->basicmt[LUA_TVECTOR] = hvalue(&mt);
    luaV_doarithimpl<TM_MOD>(L, out, &v, &two);
    EXPECT_EQ(nvalue(out), 42);
    L->global->basicmt[LUA_TVECTOR] = nullptr;
}

TEST_F(SlowPath, ArithmeticMetamethodsAndErrors)
{
    lua_TValue added = withmeta("__add", cfunc(answer));
    lua_TValue one = number(1);
    lua_TValue plain = table();
    lua_TValue word = str("abc");
    StkId out = slot(number(0));

    resetSeen();
    // The number on the left has no __add. The handler of the right operand is used, but the
    // arguments keep their original order, 1 first.
    luaV_doarithimpl<TM_ADD>(L, out, &one, &added);
    EXPECT_EQ(nvalue(out), 42) << "the right operand's metamethod serves when the left has none";
    ASSERT_EQ(seenCount, 2);
    EXPECT_EQ(nvalue(&seen[0]), 1);
    EXPECT_EQ(gcvalue(&seen[1]), gcvalue(&added));

    EXPECT_EQ(errorOf([&] { luaV_doarithimpl<TM_ADD>(L, out, &plain, &one); }), "attempt to perform arithmetic (add) on table and number");
    // When both operands have the same type, the message names it once.
    EXPECT_EQ(errorOf([&] { luaV_doarithimpl<TM_ADD>(L, out, &plain, &plain); }), "attempt to perform arithmetic (add) on table");
    // "abc" is not numeric, so conversion fails and the message reports the operand's type,
    // string.
    EXPECT_EQ(errorOf([&] { luaV_doarithimpl<TM_POW>(L, out, &word, &one); }), "attempt to perform arithmetic (pow) on string and number");
    EXPECT_EQ(errorOf([&] { luaV_doarithimpl<TM_UNM>(L, out, &plain, &plain); }), "attempt to perform arithmetic (unm) on table");
}

TEST_F(SlowPath, StringsCompareInByteOrder)
{
    struct Case
    {
        std::string a, b;
        int sign;
    };
    // Explicit lengths keep the embedded zero bytes, which must not end the comparison: "a\\0b"
    // and "a\\0c" differ at the third byte. A prefix sorts before the longer string, and bytes are
    // unsigned, so 0xff comes after "a".
    const Case cases[] = {
        {"a", "ab", -1},
        {"ab", "b", -1},
        {std::string("a\0b", 3), "a", 1},
        {std::string("a\0b", 3), std::string("a\0c", 3), -1},
        {"", "a", -1},
        {"", "", 0},
        {"same", "same", 0},
        {"\xff", "a", 1},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.a + " vs " + c.b);
        lua_TValue a = str(c.a);
        lua_TValue b = str(c.b);
        int r = luaV_strcmp(tsvalue(&a), tsvalue(&b));
        // The size of the result carries no promise, so it is reduced to -1, 0 or 1. Swapping the
        // operands must flip that sign.
        EXPECT_EQ((r > 0) - (r < 0), c.sign);
        int back = luaV_strcmp(tsvalue(&b), tsvalue(&a));
        EXPECT_EQ((back > 0) - (back < 0), -c.sign);
        EXPECT_EQ(luaV_lessthan(L, &a, &b), c.sign < 0);
        EXPECT_EQ(luaV_lessequal(L, &a, &b), c.sign <= 0);
    }
}

TEST_F(SlowPath, OrderOfNumbersAndItsErrors)
{
    lua_TValue one = number(1);
    lua_TValue nan = number(NAN);
    lua_TValue two = str("2");
    lua_TValue t = table();
    EXPECT_EQ(luaV_lessthan(L, &one, &one), 0);
    EXPECT_EQ(luaV_lessequal(L, &one, &one), 1);
    // The sum is 0 only if all three comparisons are false, as each one involving NaN must be.
    EXPECT_EQ(luaV_lessthan(L, &nan, &one) + luaV_lessequal(L, &nan, &one) + luaV_lessequal(L, &one, &nan), 0);

    // Unlike arithmetic, ordering does not convert the string "2" to a number.
    EXPECT_EQ(errorOf([&] { luaV_lessthan(L, &one, &two); }), "attempt to compare number < string");
    EXPECT_EQ(errorOf([&] { luaV_lessequal(L, &t, &one); }), "attempt to compare table <= number");
    EXPECT_EQ(errorOf([&] { luaV_lessthan(L, &t, &t); }), "attempt to compare table < table");
    EXPECT_EQ(errorOf([&] { luaV_lessequal(L, &t, &t); }), "attempt to compare table <= table");
}

TEST_F(SlowPath, OrderMetamethodsMustBeShared)
{
    // One closure is put in both metatables, because the handler is used only when both sides hold
    // the same one.
    lua_TValue lt = cfunc(lessByN);
    lua_TValue a = withmeta("__lt", lt);
    lua_TValue b = withmeta("__lt", lt);
    set(a, "n", number(1));
    set(b, "n", number(2));

    resetSeen();
    EXPECT_EQ(luaV_lessthan(L, &a, &b), 1);
    EXPECT_EQ(luaV_lessthan(L, &b, &a), 0);
    // a <= b is found as not (b < a): the handler compares 2 < 1, gets false, and the result is 1.
    EXPECT_EQ(luaV_lessequal(L, &a, &b), 1) << "without __le, a <= b is not (b < a)";
    EXPECT_EQ(luaV_lessequal(L, &b, &a), 0);
    EXPECT_EQ(luaV_lessequal(L, &a, &a), 1);
    // Five comparisons, one handler call each; the fallback for <= costs no extra call.
    EXPECT_EQ(calls, 5);

    // A new closure around the same C function. The handlers no longer match, since closures are
    // compared and not the functions inside them.
    lua_TValue other = withmeta("__lt", cfunc(lessByN));
    set(other, "n", number(0));
    EXPECT_EQ(errorOf([&] { luaV_lessthan(L, &a, &other); }), "attempt to compare table < table");

    lua_TValue le = withmeta("__le", cfunc(returnsTrue));
    EXPECT_EQ(luaV_lessequal(L, &le, &le), 1);
    // The fallback works in one direction: having __le does not provide <.
    EXPECT_EQ(errorOf([&] { luaV_lessthan(L, &le, &le); }), "attempt to compare table < table");
}

TEST_F(SlowPath, EqualityCallsASharedEqEvenForTheSameValue)
{
    lua_TValue eq = cfunc(returnsTrue);
    lua_TValue a = withmeta("__eq", eq);
    lua_TValue b = withmeta("__eq", eq);
    lua_TValue stranger = withmeta("__eq", cfunc(returnsTrue));
    lua_TValue plain = table();

    resetSeen();
    EXPECT_EQ(luaV_equalval(L, &a, &a), 1);
    EXPECT_EQ(calls, 1) << "no identity shortcut before __eq";
    EXPECT_EQ(luaV_equalval(L, &a, &b), 1);
    EXPECT_EQ(calls, 2);
    // stranger has its own closure and plain has no handler, so neither pair shares an __eq. The
    // tables then differ by identity, and the count stays at 2.
    EXPECT_EQ(luaV_equalval(L, &a, &stranger), 0);
    EXPECT_EQ(luaV_equalval(L, &a, &plain), 0);
    EXPECT_EQ(luaV_equalval(L, &plain, &a), 0);
    EXPECT_EQ(calls, 2);

    lua_TValue falseEq = withmeta("__eq", cfunc(returnsNothing));
    EXPECT_EQ(luaV_equalval(L, &falseEq, &falseEq), 0) << "no result is a false one";

    struct Case
    {
        lua_TValue a, b;
        int equal;
    };
    // Values without metatables follow raw equality. The two "x" strings are made separately but
    // compare equal.
    const Case cases[] = {
        {number(0), number(-0.0), 1},
        {number(NAN), number(NAN), 0},
        {vector(1, 2, 3), vector(1, 2, 3), 1},
        {vector(0, 0, NAN), vector(0, 0, NAN), 0},
        {boolean(1), boolean(1), 1},
        {lightuserdata(&calls, 1), lightuserdata(&calls, 2), 0},
        {str("x"), str("x"), 1},
        {integer(5), integer(6), 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(luaV_equalval(L, &c.a, &c.b), c.equal);
}

TEST_F(SlowPath, ConcatenationOfStringsAndNumbers)
{
    struct Case
    {
        std::vector<lua_TValue> parts;
        std::string expected;
    };
    // Numbers take their usual text form, so 1.5, -2 and 1e100 join as "1.5", "-2" and "1e+100".
    // Joining a number with an empty string still has to turn the number into a string.
    const Case cases[] = {
        {{str("a"), number(1), str("b")}, "a1b"},
        {{number(1.5), number(-2), number(1e100)}, "1.5-21e+100"},
        {{str("x"), str("")}, "x"},
        {{number(3), str("")}, "3"},
        {{str(""), str(""), str("")}, ""},
        {{str(std::string(300, 'p')), str(std::string(300, 'q'))}, std::string(300, 'p') + std::string(300, 'q')},
        {{str(std::string("a\0", 2)), str("b")}, std::string("a\0b", 3)},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.expected.substr(0, 20));
        StkId first = L->top;
        for (const lua_TValue& v : c.parts)
            slot(v);
        // The last operand is given as an offset from base and not as a pointer. The result
        // replaces the first operand, which is why it is read from there.
        int last = int(L->top - 1 - L->base);
        luaV_concat(L, int(c.parts.size()), last);
        EXPECT_EQ(text(first), c.expected);
        L->top = first;
    }

    // The full text is made and anchored first. The joined string must then be that same object,
    // not just one with equal bytes.
    lua_TValue big = str(std::string(300, 'p') + std::string(300, 'q'));
    StkId first = L->top;
    slot(str(std::string(300, 'p')));
    slot(str(std::string(300, 'q')));
    luaV_concat(L, 2, int(L->top - 1 - L->base));
    EXPECT_EQ(tsvalue(first), tsvalue(&big)) << "a long result is interned like any string";
    L->top = first;
}

TEST_F(SlowPath, ConcatenationThroughConcatMetamethods)
{
    lua_TValue joinable = withmeta("__concat", cfunc(answer));
    lua_TValue plain = table();

    resetSeen();
    StkId first = L->top;
    slot(str("a"));
    slot(joinable);
    slot(str("b"));
    // Joining runs from the right: the handler turns joinable .. "b" into 42, and then "a" .. 42
    // is plain text, "a42". The handler therefore runs once and never sees "a".
    luaV_concat(L, 3, int(L->top - 1 - L->base));
    EXPECT_TRUE(ttisstring(first) && text(first) == "a42") << text(first);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(gcvalue(&seen[0]), gcvalue(&joinable));
    EXPECT_EQ(text(&seen[1]), "b");
    L->top = first;

    slot(plain);
    slot(str("b"));
    // Only one operand is a string here and no __concat exists, so the error names both types in
    // their written order.
    EXPECT_EQ(errorOf([&] { luaV_concat(L, 2, int(L->top - 1 - L->base)); }), "attempt to concatenate table with string");
    L->top = first;

    slot(number(1));
    lua_TValue nil = {};
    slot(nil);
    EXPECT_EQ(errorOf([&] { luaV_concat(L, 2, int(L->top - 1 - L->base)); }), "attempt to concatenate number with nil");
    L->top = first;
}

TEST_F(SlowPath, LengthOfStringsTablesAndLen)
{
    lua_TValue s = str(std::string("a\0b", 3));
    lua_TValue t = table();
    *luaH_setnum(L, hvalue(&t), 1) = number(1);
    *luaH_setnum(L, hvalue(&t), 2) = number(2);
    lua_TValue measured = withmeta("__len", cfunc(answer));
    lua_TValue wrong = withmeta("__len", cfunc(returnsString));
    lua_TValue one = number(1);
    StkId out = slot(number(0));

    // The length of a string counts bytes, including the embedded zero.
    luaV_dolen(L, out, &s);
    EXPECT_EQ(nvalue(out), 3);
    luaV_dolen(L, out, &t);
    EXPECT_EQ(nvalue(out), 2);
    resetSeen();
    luaV_dolen(L, out, &measured);
    EXPECT_EQ(nvalue(out), 42);
    // __len is called like a binary metamethod, with nil as its second argument.
    ASSERT_EQ(seenCount, 2);
    EXPECT_TRUE(ttisnil(&seen[1]));

    // The handler does run, but a result that is not a number is refused and not stored as the
    // length.
    EXPECT_EQ(errorOf([&] { luaV_dolen(L, out, &wrong); }), "'__len' must return a number");
    EXPECT_EQ(errorOf([&] { luaV_dolen(L, out, &one); }), "attempt to get length of a number value");
}

TEST_F(SlowPath, CallsGoThroughCall)
{
    lua_TValue callable = withmeta("__call", cfunc(answer));
    resetSeen();
    StkId func = slot(callable);
    slot(number(5));
    // The callable is not a function, so its __call handler runs with the callable inserted before
    // the argument 5. The single result replaces the callee's slot, and the top ends just above
    // it.
    luaD_call(L, func, 1);
    EXPECT_EQ(L->top, func + 1);
    EXPECT_EQ(nvalue(func), 42);
    ASSERT_EQ(seenCount, 2) << "the callee comes first";
    EXPECT_EQ(gcvalue(&seen[0]), gcvalue(&callable));
    EXPECT_EQ(nvalue(&seen[1]), 5);
    L->top = func;

    lua_TValue plain = table();
    // A __call that is not itself callable counts as none, so the error speaks of the table and
    // not of the number.
    lua_TValue notAFunction = withmeta("__call", number(1));
    EXPECT_EQ(errorOf([&] { luaD_call(L, slot(plain), 0); }), "attempt to call a table value");
    EXPECT_EQ(errorOf([&] { luaD_call(L, slot(notAFunction), 0); }), "attempt to call a table value");
}

TEST_F(SlowPath, CallTMStoresTheFirstResultOrNil)
{
    StkId result = slot(number(0));
    // The destination is passed as an offset from base, which stays valid if the stack moves
    // during the call.
    int res = int(result - L->base);
    StkId top = L->top;
    CallInfo* caller = L->ci;

    slot(cfunc(answer));
    slot(number(1));
    EXPECT_EQ(luaV_callTM(L, 1, res), 1);
    EXPECT_EQ(nvalue(result), 42);
    EXPECT_EQ(L->ci, caller);
    EXPECT_EQ(L->top, caller->top) << "the calling frame's top is restored";
    // The call left the top at the frame's limit, so it is moved back before the next function and
    // its arguments are pushed.
    L->top = top;

    slot(cfunc(returnsNothing));
    slot(number(1));
    slot(number(2));
    // The handler gives no result, so the return is 0 and the 42 left in the slot by the first
    // call must be overwritten with nil.
    EXPECT_EQ(luaV_callTM(L, 2, res), 0);
    EXPECT_TRUE(ttisnil(result));
    EXPECT_EQ(seenCount, 2);
}

TEST_F(SlowPath, ConversionsInPlace)
{
    StkId s = slot(str("12"));
    TString* before = tsvalue(s);
    // A string is left as it is and 0 is returned, even for numeric text. A number is replaced by
    // its text in the same slot and 1 is returned.
    EXPECT_EQ(luaV_tostring(L, s), 0);
    EXPECT_EQ(tsvalue(s), before);
    StkId n = slot(number(0.1));
    EXPECT_EQ(luaV_tostring(L, n), 1);
    EXPECT_EQ(text(n), "0.1");

    lua_TValue spare;
    lua_TValue partial = str("12x");
    EXPECT_EQ(luaV_tonumber(&partial, &spare), nullptr);
    // spare receives the converted number. Text with trailing characters, such as "12x", gives a
    // null pointer instead of a partial value.
    EXPECT_EQ(nvalue(luaV_tonumber(s, &spare)), 12);

    StkId init = slot(str("1"));
    StkId limit = slot(str(" 0x10 "));
    StkId step = slot(number(2));
    // The strings are converted in their own slots, spaces and hexadecimal included, so the sum is
    // 1 + 16 + 2 = 19.
    luaV_prepareFORN(L, limit, step, init);
    EXPECT_TRUE(ttisnumber(init) && ttisnumber(limit) && ttisnumber(step));
    EXPECT_EQ(nvalue(init) + nvalue(limit) + nvalue(step), 19);

    setobj(limit, &partial);
    lua_TValue t = table();
    setobj(step, &t);
    // Both limit and step are bad here, and the limit is reported first. Once it is a number, the
    // same call reports the step.
    EXPECT_EQ(errorOf([&] { luaV_prepareFORN(L, limit, step, init); }), "invalid 'for' limit (number expected, got string)");
    setnvalue(limit, 1);
    EXPECT_EQ(errorOf([&] { luaV_prepareFORN(L, limit, step, init); }), "invalid 'for' step (number expected, got table)");
}

} // namespace
