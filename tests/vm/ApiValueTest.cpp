/*
 * Checks how values enter and leave the stack through the C API: conversions between numbers,
 * strings and 64-bit integers, string atoms, concatenation, closures, typed readers and
 * comparisons. Each test pushes values itself and then reads them by index. The readers answer a
 * wrong type with null, zero or -1 rather than an error, and the numeric conversions report
 * failure in a separate flag, so the tests look at the result and the flag together.
 */
#include "ApiFixture.h"

#include "lstate.h"

#include <math.h>

namespace
{

using ApiValueTest = ApiTest;

// A value and what the three numeric readers should make of it. isnum applies to all three, and a
// failed conversion gives 0 from each.
struct Conversion
{
    const char* name;
    void (*push)(lua_State*);
    int isnum;
    double number;
    int integer;
    unsigned unsignedValue;
};

TEST_P(ApiValueTest, NumberConversionsAcceptNumbersAndNumericStringsAndSaturate)
{
    // Fractions are cut toward zero, so -3.9 gives -3. The signed reader stops at the int limits.
    // The unsigned results match a conversion that stops at the 64-bit limits and then keeps the
    // low 32 bits: -3 becomes 4294967296 - 3 = 4294967293, 1e30 stops at the largest 64-bit
    // integer and leaves 4294967295, and -1e30 leaves 0.
    const Conversion cases[] = {
        {"hex string", [](lua_State* L) { lua_pushstring(L, "0x10"); }, 1, 16, 16, 16},
        {"spaces around", [](lua_State* L) { lua_pushstring(L, "  12  "); }, 1, 12, 12, 12},
        {"not a number", [](lua_State* L) { lua_pushstring(L, "12a"); }, 0, 0, 0, 0},
        {"empty string", [](lua_State* L) { lua_pushstring(L, ""); }, 0, 0, 0, 0},
        {"fraction", [](lua_State* L) { lua_pushnumber(L, -3.9); }, 1, -3.9, -3, 4294967293u},
        {"minus one", [](lua_State* L) { lua_pushnumber(L, -1); }, 1, -1, -1, 4294967295u},
        {"above int", [](lua_State* L) { lua_pushnumber(L, 1e10); }, 1, 1e10, INT32_MAX, unsigned(10000000000ll)},
        {"below int", [](lua_State* L) { lua_pushnumber(L, -1e10); }, 1, -1e10, INT32_MIN, unsigned(-10000000000ll)},
        {"above int64", [](lua_State* L) { lua_pushnumber(L, 1e30); }, 1, 1e30, INT32_MAX, 4294967295u},
        {"below int64", [](lua_State* L) { lua_pushnumber(L, -1e30); }, 1, -1e30, INT32_MIN, 0},
        {"integer type", [](lua_State* L) { lua_pushinteger64(L, 5); }, 0, 0, 0, 0},
        {"boolean", [](lua_State* L) { lua_pushboolean(L, 1); }, 0, 0, 0, 0},
    };
    for (const Conversion& c : cases)
    {
        SCOPED_TRACE(c.name);
        c.push(L);
        int isnum = -1;
        EXPECT_EQ(lua_tonumberx(L, -1, &isnum), c.number);
        EXPECT_EQ(isnum, c.isnum);
        isnum = -1;
        EXPECT_EQ(lua_tointegerx(L, -1, &isnum), c.integer);
        EXPECT_EQ(isnum, c.isnum);
        isnum = -1;
        EXPECT_EQ(lua_tounsignedx(L, -1, &isnum), c.unsignedValue);
        EXPECT_EQ(isnum, c.isnum);
        EXPECT_EQ(lua_isnumber(L, -1), c.isnum);
        lua_pop(L, 1);
    }

    lua_pushnumber(L, NAN);
    int isnum = 0;
    // NaN counts as a number, so the flag is 1 although the result is 0.
    EXPECT_EQ(lua_tointegerx(L, -1, &isnum), 0);
    EXPECT_EQ(isnum, 1);
    EXPECT_EQ(lua_tounsigned(L, -1), 0u);
}

TEST_P(ApiValueTest, OnlyIntegersConvertToInteger64)
{
    lua_pushinteger64(L, -1234567890123ll);
    lua_pushnumber(L, 7);
    int isint = -1;
    EXPECT_EQ(lua_tointeger64(L, 1, &isint), -1234567890123ll);
    EXPECT_EQ(isint, 1);
    EXPECT_EQ(lua_tointeger64(L, 2, &isint), 0);
    EXPECT_EQ(isint, 0);
    EXPECT_EQ(lua_isstring(L, 1), 0);
    EXPECT_EQ(lua_isstring(L, 2), 1);
}

TEST_P(ApiValueTest, TolstringTurnsANumberSlotIntoItsText)
{
    lua_pushnumber(L, 3);
    size_t len = 0;
    // The conversion rewrites slot 1 itself, which is why its type is a string afterwards; this
    // would upset lua_next if done to a key.
    EXPECT_STREQ(lua_tolstring(L, 1, &len), "3");
    EXPECT_EQ(len, 1u);
    EXPECT_EQ(lua_type(L, 1), LUA_TSTRING);

    lua_pushinteger64(L, 3);
    lua_pushnil(L);
    // A 64-bit integer, nil and an index past the top. Setting len to 99 first shows that failure
    // writes 0.
    for (int idx : {2, 3, 4})
    {
        len = 99;
        EXPECT_EQ(lua_tolstring(L, idx, &len), nullptr);
        EXPECT_EQ(len, 0u);
    }
    EXPECT_EQ(lua_type(L, 2), LUA_TINTEGER);
}

int gAtomCalls = 0;

int16_t countingAtom(lua_State*, const char* s, size_t len)
{
    gAtomCalls++;
    // The mark for a leading x makes the value predictable: "xyz" gives 3 + 100 = 103.
    return int16_t(len + (s[0] == 'x' ? 100 : 0));
}

TEST_P(ApiValueTest, AStringsAtomComesFromTheHookOnce)
{
    lua_pushstring(L, "first");
    int atom = 0;
    EXPECT_STREQ(lua_tostringatom(L, -1, &atom), "first");
    EXPECT_EQ(atom, -1);

    lua_callbacks(L)->atomhook = countingAtom;
    gAtomCalls = 0;
    lua_pushstring(L, "xyz");
    size_t len = 0;
    EXPECT_STREQ(lua_tolstringatom(L, -1, &len, &atom), "xyz");
    EXPECT_EQ(atom, 103);
    // The second read uses the atom stored in the string, so the hook's count stays at 1.
    EXPECT_EQ(lua_tostringatom(L, -1, &atom), std::string("xyz"));
    EXPECT_EQ(gAtomCalls, 1);

    lua_pushnumber(L, 1);
    EXPECT_EQ(lua_tostringatom(L, -1, &atom), nullptr);
    EXPECT_EQ(lua_namecallatom(L, &atom), nullptr);
}

TEST_P(ApiValueTest, ConcatJoinsTheTopValuesAndHandlesNoneAndOne)
{
    // Zero values push an empty string; one value is left as it is. The later call joins three,
    // turning 1 into "1", and leaves one result above that empty string.
    lua_concat(L, 0);
    EXPECT_EQ(textAt(-1), "");
    lua_concat(L, 1);
    EXPECT_EQ(lua_gettop(L), 1);
    lua_pushstring(L, "a");
    lua_pushnumber(L, 1);
    lua_pushstring(L, "b");
    lua_concat(L, 3);
    EXPECT_EQ(lua_gettop(L), 2);
    EXPECT_EQ(textAt(-1), "a1b");
}

TEST_P(ApiValueTest, ClosureTakesItsUpvaluesInStackOrder)
{
    // A marker below the upvalues: the closure must take just the two strings and land in slot 2.
    lua_pushnumber(L, 0);
    lua_pushstring(L, "a");
    lua_pushstring(L, "b");
    lua_pushcclosure(
        L, [](lua_State*) { return 0; }, "f", 2);
    ASSERT_EQ(lua_gettop(L), 2);
    EXPECT_TRUE(lua_iscfunction(L, 2));
    EXPECT_FALSE(lua_isLfunction(L, 2));
    EXPECT_STREQ(lua_getupvalue(L, 2, 1), "");
    EXPECT_EQ(textAt(-1), "a");
    EXPECT_STREQ(lua_getupvalue(L, 2, 2), "");
    EXPECT_EQ(textAt(-1), "b");
    EXPECT_STREQ(clvalue(L->base + 1)->c.debugname, "f");
}

TEST_P(ApiValueTest, ReadersOfEachTypeGiveNullOrTheirValue)
{
    int anchor = 0;
    lua_pushvector(L, 1, 2, 3);
    lua_pushstring(L, "s");
    lua_pushlightuserdatatagged(L, &anchor, 7);
    void* payload = lua_newuserdatatagged(L, 4, 3);
    lua_pushthread(L);
    void* bytes = lua_newbuffer(L, 6);

    // A vector is held by value and has no address to give.
    EXPECT_EQ(lua_topointer(L, 1), nullptr);
    EXPECT_NE(lua_topointer(L, 2), nullptr);
    EXPECT_EQ(lua_topointer(L, 3), &anchor);
    EXPECT_EQ(lua_topointer(L, 4), payload);
    EXPECT_EQ(lua_topointer(L, 5), L);

    const float* v = lua_tovector(L, 1);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v[0], 1);
    EXPECT_EQ(v[1], 2);
    EXPECT_EQ(v[2], 3);
    EXPECT_EQ(lua_tovector(L, 2), nullptr);

    EXPECT_EQ(lua_tolightuserdatatagged(L, 3, 7), &anchor);
    EXPECT_EQ(lua_tolightuserdatatagged(L, 3, 6), nullptr);
    EXPECT_EQ(lua_lightuserdatatag(L, 3), 7);
    EXPECT_EQ(lua_touserdata(L, 3), &anchor);
    EXPECT_EQ(lua_touserdatatagged(L, 4, 3), payload);
    EXPECT_EQ(lua_touserdatatagged(L, 4, 2), nullptr);
    EXPECT_EQ(lua_userdatatag(L, 3), -1);
    EXPECT_EQ(lua_userdatatag(L, 4), 3);
    EXPECT_TRUE(lua_isuserdata(L, 3) && lua_isuserdata(L, 4));
    EXPECT_STREQ(lua_typename(L, lua_type(L, 3)), "userdata");

    EXPECT_EQ(lua_tothread(L, 5), L);
    EXPECT_EQ(lua_tothread(L, 4), nullptr);
    size_t len = 0;
    EXPECT_EQ(lua_tobuffer(L, 6, &len), bytes);
    EXPECT_EQ(len, 6u);
    EXPECT_EQ(lua_tobuffer(L, 5, &len), nullptr);

    EXPECT_EQ(lua_objlen(L, 2), 1);
    EXPECT_EQ(lua_objlen(L, 4), 4);
    EXPECT_EQ(lua_objlen(L, 6), 6);
    EXPECT_EQ(lua_objlen(L, 1), 0);
    EXPECT_EQ(lua_pushthread(L), 1);
}

TEST_P(ApiValueTest, ComparisonsWithAMissingValueAreFalse)
{
    lua_pushnumber(L, 1);
    lua_pushnumber(L, 2);
    lua_pushnumber(L, 1);
    EXPECT_EQ(lua_rawequal(L, 1, 3), 1);
    EXPECT_EQ(lua_equal(L, 1, 3), 1);
    EXPECT_EQ(lua_equal(L, 1, 2), 0);
    EXPECT_EQ(lua_lessthan(L, 1, 2), 1);
    EXPECT_EQ(lua_lessthan(L, 2, 1), 0);
    // Index 4 is past the top and no closure is running. Even a missing value compared with itself
    // is unequal.
    for (int missing : {4, lua_upvalueindex(1)})
    {
        EXPECT_EQ(lua_rawequal(L, missing, missing), 0);
        EXPECT_EQ(lua_equal(L, 1, missing), 0);
        EXPECT_EQ(lua_lessthan(L, missing, 1), 0);
    }
    EXPECT_EQ(lua_toboolean(L, 4), 0);
    lua_pushboolean(L, 0);
    EXPECT_EQ(lua_toboolean(L, -1), 0);
    EXPECT_EQ(lua_toboolean(L, 1), 1);
}

TEST_P(ApiValueTest, PushstringOfNullPushesNil)
{
    EXPECT_EQ(lua_pushstring(L, nullptr), nullptr);
    EXPECT_TRUE(lua_isnil(L, -1));
    EXPECT_STREQ(lua_pushfstring(L, "%s=%d", "x", 5), "x=5");
    // The length counts the embedded zero byte, where the C comparison stops: four bytes are
    // stored, but "ab" is what it sees.
    EXPECT_STREQ(lua_pushlstring(L, "ab\0c", 4), "ab");
    EXPECT_EQ(lua_objlen(L, -1), 4);
}

API_TEST_MODES(ApiValueTest);

} // namespace
