/*
 * Checks the object helpers by calling them directly: raw equality, number parsing, chunk naming,
 * the highest-bit index and message formatting. Apart from the message test, each test walks a
 * table of inputs with the result expected for every row. Raw equality runs twice per row, once on
 * two plain values and once with the left one rebuilt as a table key, so both entry points must
 * agree. Only the message test opens a VM state, because the formatted text is pushed on that
 * state's stack as a string.
 */
#include "CountingAllocator.h"
#include "TestValues.h"

#include "lobject.h"
#include "lstring.h"

#include <gtest/gtest.h>

#include <math.h>

#include <string>

namespace
{

// Zeroing the value gives it tag 0, which is the nil tag.
lua_TValue nil()
{
    return lua_TValue{};
}

// Rebuilds a value as a table key so that one row can drive both equality functions. The tag goes
// into a bit-field that shares its word with next, hence the cast to unsigned.
TKey keyOf(const lua_TValue& v)
{
    TKey k = {};
    k.value = v.value;
    k.extra = v.extra;
    k.tt = unsigned(v.tt);
    // A nonzero offset makes a comparison fail if it takes the whole word for the tag instead of
    // the tag bits alone.
    k.next = -3;
    return k;
}

// Only the address is used, as a light userdata payload that is the same in every row.
int anchor;

} // namespace

TEST(Object, RawEqualityComparesTagsThenPayloads)
{
    struct Case
    {
        lua_TValue a;
        lua_TValue b;
        int equal;
    };
    // Booleans compare by payload, so 1 and 2 differ although both are true. An integer and a
    // number of the same value differ by tag. Floats follow IEEE rules: the two zeros are equal
    // and NaN is unequal to itself, in the third vector component as well.
    const Case cases[] = {
        {nil(), nil(), 1},
        {nil(), boolean(0), 0},
        {boolean(1), boolean(1), 1},
        {boolean(1), boolean(2), 0},
        {number(0.0), number(-0.0), 1},
        {number(NAN), number(NAN), 0},
        {number(1.5), number(1.5), 1},
        {integer(1), number(1.0), 0},
        {integer(-7), integer(-7), 1},
        {integer(1), integer(2), 0},
        {lightuserdata(&anchor, 1), lightuserdata(&anchor, 1), 1},
        {lightuserdata(&anchor, 1), lightuserdata(&anchor, 2), 0},
        {vector(1, 2, 3), vector(1, 2, 3), 1},
        {vector(0, 0, -0.0f), vector(0, 0, 0), 1},
        {vector(0, 0, NAN), vector(0, 0, NAN), 0},
        {vector(1, 2, 3), vector(1, 2, 4), 0},
    };

    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++)
    {
        const Case& c = cases[i];
        EXPECT_EQ(luaO_rawequalObj(&c.a, &c.b), c.equal) << "case " << i;
        TKey key = keyOf(c.a);
        EXPECT_EQ(luaO_rawequalKey(&key, &c.b), c.equal) << "key case " << i;
    }
}

// Native code reads a node's key tag and chain offset as one word at +28: the bit-field layout is
// the compiler's, so only reading the word back shows where they landed.
TEST(Object, NodeKeyTagAndChainOffsetShareTheWordAfterTheKeyExtra)
{
    // The offsets include both ends of a signed 28-bit range, -(1 << 27) and (1 << 27) - 1, where
    // a field one bit too narrow would change the value.
    const struct
    {
        unsigned tag;
        int next;
    } cases[] = {{LUA_TSTRING, 0}, {LUA_TNUMBER, -3}, {LUA_TVECTOR, (1 << 27) - 1}, {LUA_TDEADKEY, -(1 << 27)}};

    for (const auto& c : cases)
    {
        LuaNode node = {};
        node.key.tt = c.tag;
        node.key.next = c.next;
        uint32_t word;
        memcpy(&word, reinterpret_cast<const char*>(&node) + 28, sizeof(word));
        // The tag is the low 4 bits. The signed shift then drops them and extends the sign, so a
        // stored -3 comes back as -3 and not as a large positive number.
        EXPECT_EQ(word & 15, c.tag) << c.next;
        EXPECT_EQ(int32_t(word) >> 4, c.next) << c.tag;
    }
}

TEST(Object, TextToNumberTakesTheWholeTextOrNothing)
{
    struct Case
    {
        const char* text;
        int ok;
        double value;
    };
    const Case cases[] = {
        {" 12 ", 1, 12},
        {"0x1A", 1, 26},
        {"0X1a\t", 1, 26},
        {"1e3", 1, 1000},
        {"-2.5", 1, -2.5},
        {"12a", 0, 0},
        {"", 0, 0},
        {"   ", 0, 0},
        {"0x", 0, 0},
        {"1 2", 0, 0},
    };

    for (const Case& c : cases)
    {
        // The result is compared only after a successful parse, so nothing is required of out when
        // the text is refused.
        double out = -1;
        EXPECT_EQ(luaO_str2d(c.text, &out), c.ok) << '"' << c.text << '"';
        if (c.ok)
        {
            EXPECT_EQ(out, c.value) << '"' << c.text << '"';
        }
    }

    // Kept out of the table because NaN is unequal to itself and an equality check on it would
    // fail.
    double out;
    EXPECT_EQ(luaO_str2d("inf", &out), 1);
    EXPECT_TRUE(isinf(out));
    EXPECT_EQ(luaO_str2d("nan", &out), 1);
    EXPECT_TRUE(isnan(out));
}

TEST(Object, TextToIntegerReadsTheBaseItIsGiven)
{
    struct Case
    {
        const char* text;
        int base;
        int ok;
        long long value;
    };
    // A 0x prefix is accepted with base 10, so "0x10" gives 16, and sixteen f digits wrap to -1.
    // In base 36 "zz" is 35 * 36 + 35 = 1295. A digit outside the base, such as 2 in base 2, fails
    // the whole text.
    const Case cases[] = {
        {" -42 ", 10, 1, -42},
        {"0x10", 10, 1, 16},
        {"0xffffffffffffffff", 10, 1, -1},
        {"9223372036854775807", 10, 1, 9223372036854775807ll},
        {"101", 2, 1, 5},
        {"zz", 36, 1, 1295},
        {"12x", 16, 0, 0},
        {"", 10, 0, 0},
        {"2", 2, 0, 0},
        {"4.5", 10, 0, 0},
    };

    for (const Case& c : cases)
    {
        long long out = -1;
        EXPECT_EQ(luaO_str2l(c.text, &out, c.base), c.ok) << '"' << c.text << "\" base " << c.base;
        if (c.ok)
        {
            EXPECT_EQ(out, c.value) << '"' << c.text << '"';
        }
    }
}

TEST(Object, ChunkNamesShowNamesPathsAndTheFirstLineOfSources)
{
    struct Case
    {
        std::string source;
        std::string shown;
        bool intoSource;
    };
    const std::string longPath = "@" + std::string(300, 'd') + "/file.lua";
    const std::string longName = "=" + std::string(300, 'n');
    // Shortened names fill the 256-byte buffer exactly, terminator included. A path keeps its end:
    // 3 dots + 252 characters + 1. A plain name keeps its first 255 characters. Source text is 9
    // characters of prefix + 241 + 5 of suffix = 255, plus 1.
    const Case cases[] = {
        {"=stdin", "stdin", true},
        {"@main.lua", "main.lua", true},
        {longPath, "..." + longPath.substr(longPath.size() - 252), false},
        {longName, std::string(255, 'n'), false},
        {"print(1)\nprint(2)", "[string \"print(1)...\"]", false},
        {"print(1)\r\n", "[string \"print(1)...\"]", false},
        {"return 1", "[string \"return 1\"]", false},
        {std::string(300, 'x'), "[string \"" + std::string(241, 'x') + "...\"]", false},
    };

    for (const Case& c : cases)
    {
        char buffer[256];
        const char* shown = luaO_chunkid(buffer, sizeof(buffer), c.source.c_str(), c.source.size());
        EXPECT_EQ(shown, c.shown) << c.source.substr(0, 20);
        // A short name comes back as a pointer into the source, just past its first character,
        // with no copy in buffer. Such a result lives only as long as the source text.
        EXPECT_EQ(shown == c.source.c_str() + 1, c.intoSource) << c.source.substr(0, 20);
        EXPECT_LT(strlen(shown), sizeof(buffer));
    }
}

TEST(Object, Log2IsTheIndexOfTheHighestBit)
{
    // Zero has no highest bit and gives -1. The rows around 256 and 65536 check the step at a
    // power of two.
    const std::pair<unsigned, int> cases[] = {
        {0, -1},
        {1, 0},
        {2, 1},
        {3, 1},
        {255, 7},
        {256, 8},
        {257, 8},
        {65535, 15},
        {65536, 16},
        {0xFFFFFFFFu, 31},
    };
    for (const auto& [x, log] : cases)
        EXPECT_EQ(luaO_log2(x), log) << x;
}

TEST(Object, FormattedMessagesArePushedAsStringsAndCutAt511Bytes)
{
    CountingAllocator allocator;
    lua_State* L = allocator.newState();
    ASSERT_NE(L, nullptr);

    StkId top = L->top;
    const char* text = luaO_pushfstring(L, "%s:%d: %s", "chunk", 7, "oops");
    EXPECT_STREQ(text, "chunk:7: oops");
    EXPECT_EQ(L->top, top + 1);
    EXPECT_EQ(top->tt, LUA_TSTRING);
    // The returned pointer is the pushed string's own storage, so the text is tied to that
    // string's lifetime.
    EXPECT_EQ(getstr(tsvalue(top)), text);

    // A full stack grows first.
    L->top = L->stack_last;
    std::string wide(600, 'w');
    // Growth can move the stack, so the top saved above is not used after this call; the new
    // string is found from L->top instead.
    text = luaO_pushfstring(L, "%s", wide.c_str());
    EXPECT_EQ(strlen(text), 511u);
    EXPECT_EQ(tsvalue(L->top - 1)->len, 511u);
    EXPECT_GT(L->stacksize, 45);

    L->top = L->base;
    lua_close(L);
}
