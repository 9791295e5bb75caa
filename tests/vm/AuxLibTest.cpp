/*
 * Tests the auxiliary library: argument checks and their messages, luaL_tolstring, the string
 * builder, library registration, tracebacks and yieldable calls. Argument checks run as the global
 * f inside a small script, so the message can carry the script's line and the function's name, or
 * are called directly from C, where it has neither. C code expected to raise an error goes through
 * protectedRun or lua_pcall, which return the status and leave the message on top of the stack.
 * The builder tests also watch the stack height, because a builder that outgrows its inline space
 * keeps its block in a stack slot.
 */
#include "ApiFixture.h"

#include "lstring.h"

#include <regex>
#include <string>

namespace
{

// Both helpers are called on an empty stack and leave it empty.
class AuxLibTest : public ApiTest
{
protected:
    // Runs source as chunk "test" with global f = check (debug name "f"); gives back the error text.
    std::string errorFromScript(lua_CFunction check, const char* source)
    {
        lua_pushcfunction(L, check, "f");
        lua_setglobal(L, "f");
        pushChunk(source);
        // No results are asked for, so success leaves nothing behind. Any status but a runtime
        // error counts as "<no error>", which a case can also expect.
        if (lua_pcall(L, 0, 0, 0) != LUA_ERRRUN)
            return "<no error>";
        std::string message = textAt(-1);
        lua_settop(L, 0);
        return message;
    }

    // The text luaL_tolstring gives the value that push leaves on top.
    std::string textOf(void (*push)(lua_State*))
    {
        push(L);
        size_t len;
        const char* s = luaL_tolstring(L, -1, &len);
        // Copied out before the stack is cleared, since the string may be collected after that.
        std::string text(s, len);
        EXPECT_EQ(lua_gettop(L), 2);
        lua_settop(L, 0);
        return text;
    }
};

// Returns whatever the field holds, string or not, so a test can make the metamethod misbehave.
// Elsewhere it serves as just some C function.
int tostringMeta(lua_State* L)
{
    lua_getfield(L, 1, "says");
    return 1;
}

// The null ends the list; luaL_checkoption returns the position, so "red" is 0 and "green" is 1.
const char* const colours[] = {"red", "green", nullptr};

TEST_P(AuxLibTest, ArgumentErrorsNameTheArgumentTheFunctionAndTheCallerLine)
{
    struct Case
    {
        lua_CFunction check;
        const char* source;
        const char* message;
    };
    // An absent argument is reported as missing, while a nil that was passed is "got nil". The
    // prefix is the line of the call in the script: two newlines before f({}) give test:3.
    // Optional arguments fall back for nil or nothing, so false is still an error, and so is a
    // table where luaL_checkoption has a default. The values the lambdas return matter only when
    // no error is raised.
    const Case cases[] = {
        {[](lua_State* L) { return int(luaL_checknumber(L, 1)); }, "f()", "test:1: missing argument #1 to 'f' (number expected)"},
        {[](lua_State* L) { return int(luaL_checknumber(L, 1)); }, "f(nil)", "test:1: invalid argument #1 to 'f' (number expected, got nil)"},
        {[](lua_State* L) { return int(luaL_checknumber(L, 1)); }, "\n\nf({})", "test:3: invalid argument #1 to 'f' (number expected, got table)"},
        {[](lua_State* L) { return int(luaL_checknumber(L, 1)); }, "f('1x')", "test:1: invalid argument #1 to 'f' (number expected, got string)"},
        {[](lua_State* L) { return luaL_checkinteger(L, 2); }, "f(1, true)", "test:1: invalid argument #2 to 'f' (number expected, got boolean)"},
        {[](lua_State* L) { return luaL_checkboolean(L, 1); }, "f(1)", "test:1: invalid argument #1 to 'f' (boolean expected, got number)"},
        {[](lua_State* L) { return int(luaL_checkunsigned(L, 1)); }, "f('x')", "test:1: invalid argument #1 to 'f' (number expected, got string)"},
        {[](lua_State* L) { return int(luaL_checkinteger64(L, 1)); }, "f(1)", "test:1: invalid argument #1 to 'f' (integer expected, got number)"},
        {[](lua_State* L) { return luaL_checkvector(L, 1) ? 0 : 1; }, "f(1)", "test:1: invalid argument #1 to 'f' (vector expected, got number)"},
        {[](lua_State* L) { return luaL_checkbuffer(L, 1, nullptr) ? 0 : 1; }, "f('b')",
            "test:1: invalid argument #1 to 'f' (buffer expected, got string)"},
        {[](lua_State* L) { return luaL_checkstring(L, 1) ? 0 : 1; }, "f({})", "test:1: invalid argument #1 to 'f' (string expected, got table)"},
        {[](lua_State* L) { return luaL_optstring(L, 1, "d") ? 0 : 1; }, "f(false)",
            "test:1: invalid argument #1 to 'f' (string expected, got boolean)"},
        {[](lua_State* L) { return luaL_optinteger(L, 1, 0); }, "f('z')", "test:1: invalid argument #1 to 'f' (number expected, got string)"},
        {[](lua_State* L) { return luaL_checkoption(L, 1, nullptr, colours); }, "f('blue')",
            "test:1: invalid argument #1 to 'f' (invalid option 'blue')"},
        {[](lua_State* L) { return luaL_checkoption(L, 1, "red", colours); }, "f({})",
            "test:1: invalid argument #1 to 'f' (string expected, got table)"},
        {[](lua_State* L) {
             luaL_checktype(L, 1, LUA_TTABLE);
             return 0;
         },
            "f(f)", "test:1: invalid argument #1 to 'f' (table expected, got function)"},
        {[](lua_State* L) {
             // This check reports the position alone, without the function's name.
             luaL_checkany(L, 2);
             return 0;
         },
            "f(1)", "test:1: missing argument #2"},
        {[](lua_State* L) {
             // An explicit nil counts as an argument, so this passes.
             luaL_checkany(L, 1);
             return 0;
         },
            "f(nil)", "<no error>"},
        {[](lua_State* L) { return luaL_checkudata(L, 1, "Thing") ? 0 : 1; }, "f(1)",
            "test:1: invalid argument #1 to 'f' (Thing expected, got number)"},
        {[](lua_State* L) { return luaL_checkudatatagged(L, 1, 3) ? 0 : 1; }, "f(nil)",
            "test:1: invalid argument #1 to 'f' (userdata expected, got nil)"},
        {[](lua_State* L) -> int { luaL_argerrorL(L, 3, "too odd"); }, "f()", "test:1: invalid argument #3 to 'f' (too odd)"},
        {[](lua_State* L) -> int { luaL_errorL(L, "%s and %d", "words", 7); }, "local x = 1\nf()", "test:2: words and 7"},
        {[](lua_State* L) {
             // Twice the limit can never be granted; the text passed in is added in brackets.
             luaL_checkstack(L, LUAI_MAXCSTACK * 2, "deep");
             return 0;
         },
            "f()", "test:1: stack overflow (deep)"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.message);
        EXPECT_EQ(errorFromScript(c.check, c.source), c.message);
    }
}

int checksSecondNumber(lua_State* L)
{
    luaL_checknumber(L, 2);
    return 0;
}

TEST_P(AuxLibTest, ArgumentErrorsOfAMethodCallNameTheMethod)
{
    lua_newuserdata(L, 0);
    lua_createtable(L, 0, 1);
    // object:frob('x') runs this handler with the object as argument 1 and 'x' as argument 2. The
    // message must name the method, frob, not the handler's debug name.
    lua_pushcfunction(L, checksSecondNumber, "__namecall");
    lua_setfield(L, -2, "__namecall");
    lua_setmetatable(L, -2);
    lua_setglobal(L, "object");
    EXPECT_EQ(errorFromScript(checksSecondNumber, "object:frob('x')"), "test:1: invalid argument #2 to 'frob' (number expected, got string)");

    // Called directly, with no method pending, the function has no name to give.
    L->namecall = nullptr;
    lua_pushcfunction(L, checksSecondNumber, "__namecall");
    // The debug name __namecall alone is not reported, and without a calling script there is no
    // line prefix.
    ASSERT_EQ(lua_pcall(L, 0, 0, 0), LUA_ERRRUN);
    EXPECT_EQ(textAt(-1), "missing argument #2 (number expected)");
}

TEST_P(AuxLibTest, ErrorsOutsideScriptsHaveNoPositionAndUnnamedFunctionsNoName)
{
    // The null debug name leaves the message without a name; the number fills argument 1 and the
    // table fails as argument 2.
    lua_pushcclosurek(L, checksSecondNumber, nullptr, 0, nullptr);
    lua_pushnumber(L, 1);
    lua_createtable(L, 0, 0);
    ASSERT_EQ(lua_pcall(L, 2, 0, 0), LUA_ERRRUN);
    EXPECT_EQ(textAt(-1), "invalid argument #2 (number expected, got table)");
}

TEST_P(AuxLibTest, ChecksGiveTheConvertedValueOrTheDefault)
{
    ASSERT_EQ(protectedRun([](lua_State* L) {
        // The run's own argument is in slot 1, so these values fill slots 2 to 7, with nil in slot
        // 3 to trigger the defaults.
        lua_pushstring(L, "12.75");
        lua_pushnil(L);
        lua_pushboolean(L, 1);
        lua_pushstring(L, "green");
        lua_pushinteger64(L, -5);
        lua_pushvector(L, 1, 2, 3);
        EXPECT_EQ(luaL_checknumber(L, 2), 12.75);
        EXPECT_EQ(luaL_checkinteger(L, 2), 12);
        EXPECT_EQ(luaL_checkunsigned(L, 2), 12u);
        EXPECT_EQ(luaL_optinteger(L, 3, 7), 7);
        // Index 9 is past the top; an absent argument takes the default just as nil does.
        EXPECT_EQ(luaL_optnumber(L, 9, 1.5), 1.5);
        EXPECT_EQ(luaL_optboolean(L, 3, 1), 1);
        EXPECT_EQ(luaL_checkboolean(L, 4), 1);
        EXPECT_EQ(luaL_checkoption(L, 5, nullptr, colours), 1);
        EXPECT_EQ(luaL_checkoption(L, 3, "green", colours), 1);
        EXPECT_EQ(luaL_checkinteger64(L, 6), -5);
        EXPECT_EQ(luaL_optinteger64(L, 3, 99), 99);
        EXPECT_EQ(luaL_checkvector(L, 7)[2], 3.0f);
        float fallback[3] = {4, 5, 6};
        // The default comes back as the same pointer, not a copy, so it must outlive its use.
        EXPECT_EQ(luaL_optvector(L, 3, fallback), fallback);

        size_t len = 99;
        EXPECT_STREQ(luaL_optlstring(L, 3, "abc", &len), "abc");
        EXPECT_EQ(len, 3u);
        // A null default is allowed and sets the length to 0.
        EXPECT_EQ(luaL_optlstring(L, 3, nullptr, &len), nullptr);
        EXPECT_EQ(len, 0u);
        // A number is converted in place.
        lua_pushnumber(L, 4);
        EXPECT_STREQ(luaL_checklstring(L, -1, &len), "4");
        EXPECT_EQ(lua_type(L, -1), LUA_TSTRING);
    }),
        LUA_OK)
        << textAt(-1);
}

TEST_P(AuxLibTest, UserdataChecksAcceptOnlyTheirOwnKind)
{
    ASSERT_EQ(protectedRun([](lua_State* L) {
        // The result tells whether the metatable was created now, 1, or already existed, 0; the
        // table is pushed either way.
        EXPECT_EQ(luaL_newmetatable(L, "Thing"), 1);
        EXPECT_EQ(luaL_newmetatable(L, "Thing"), 0);
        EXPECT_TRUE(lua_rawequal(L, -1, -2));
        lua_settop(L, 0);

        void* thing = lua_newuserdata(L, 4);
        luaL_newmetatable(L, "Thing");
        lua_setmetatable(L, -2);
        void* tagged = lua_newuserdatatagged(L, 4, 3);
        EXPECT_EQ(luaL_checkudata(L, 1, "Thing"), thing);
        EXPECT_EQ(luaL_checkudatatagged(L, 2, 3), tagged);
        EXPECT_EQ(lua_gettop(L), 2);
    }),
        LUA_OK)
        << textAt(-1);

    ASSERT_EQ(protectedRun([](lua_State* L) {
        luaL_newmetatable(L, "Other");
        lua_newuserdata(L, 4);
        lua_insert(L, -2);
        lua_setmetatable(L, -2);
        luaL_checkudata(L, 2, "Thing");
    }),
        LUA_ERRRUN);
    EXPECT_EQ(textAt(-1), "invalid argument #2 (Thing expected, got userdata)");
}

TEST_P(AuxLibTest, TextOfValuesByType)
{
    EXPECT_EQ(textOf([](lua_State* L) { lua_pushnil(L); }), "nil");
    EXPECT_EQ(textOf([](lua_State* L) { lua_pushboolean(L, 0); }), "false");
    EXPECT_EQ(textOf([](lua_State* L) { lua_pushnumber(L, 0.1); }), "0.1");
    EXPECT_EQ(textOf([](lua_State* L) { lua_pushnumber(L, -1e300); }), "-1e+300");
    EXPECT_EQ(textOf([](lua_State* L) { lua_pushinteger64(L, -9000000000000000000LL); }), "-9000000000000000000");
    EXPECT_EQ(textOf([](lua_State* L) { lua_pushvector(L, 1, 2.5f, -3); }), "1, 2.5, -3");
    EXPECT_EQ(textOf([](lua_State* L) { lua_pushstring(L, "as is"); }), "as is");

    // Values without a text of their own give the type name and a 16-digit, zero-padded lowercase
    // address. The address differs from run to run, so just the form is checked.
    const std::regex pointerText("(table|function|thread|userdata|buffer): 0x[0-9a-f]{16}");
    EXPECT_TRUE(std::regex_match(textOf([](lua_State* L) { lua_createtable(L, 0, 0); }), pointerText));
    EXPECT_TRUE(std::regex_match(textOf([](lua_State* L) { lua_newuserdata(L, 1); }), pointerText));
    EXPECT_TRUE(std::regex_match(textOf([](lua_State* L) { lua_newbuffer(L, 1); }), pointerText));
    EXPECT_TRUE(std::regex_match(textOf([](lua_State* L) { lua_pushcfunction(L, tostringMeta, "t"); }), pointerText));
}

TEST_P(AuxLibTest, TostringMetamethodGivesTheTextAndMustReturnAString)
{
    // The null round stores a table in the field, which makes the metamethod return something
    // other than a string.
    const char* says[] = {"hello", nullptr};
    for (const char* text : says)
    {
        ASSERT_EQ(protectedRun([&](lua_State* L) {
            lua_createtable(L, 0, 1);
            if (text)
                lua_pushstring(L, text);
            else
                lua_createtable(L, 0, 0);
            lua_setfield(L, -2, "says");
            lua_createtable(L, 0, 1);
            lua_pushcfunction(L, tostringMeta, "tostringMeta");
            lua_setfield(L, -2, "__tostring");
            lua_setmetatable(L, -2);
            EXPECT_STREQ(luaL_tolstring(L, -1, nullptr), "hello");
        }),
            text ? LUA_OK : LUA_ERRRUN);
        if (!text)
        {
            EXPECT_EQ(textAt(-1), "'__tostring' must return a string");
        }
        lua_settop(L, 0);
    }
}

TEST_P(AuxLibTest, BuilderKeepsFiveHundredTwelveBytesInlineAndGrowsByHalfAfter)
{
    ASSERT_EQ(protectedRun([](lua_State* L) {
        luaL_Strbuf b;
        luaL_buffinit(L, &b);
        luaL_pushresult(&b);
        EXPECT_EQ(lua_objlen(L, -1), 0);
        lua_settop(L, 0);

        luaL_buffinit(L, &b);
        // 512 characters fit in the builder itself, so there is neither a block nor a stack slot
        // yet.
        for (int i = 0; i < 512; i++)
            luaL_addchar(&b, char('a' + i % 26));
        EXPECT_EQ(b.storage, nullptr);
        EXPECT_EQ(lua_gettop(L), 0);
        // Character 513 moves the text to a block of 512 + 256 = 768 bytes, which is pushed and
        // takes slot 1.
        luaL_addchar(&b, '!');
        ASSERT_NE(b.storage, nullptr);
        EXPECT_EQ(b.end - b.storage->data, 768);
        EXPECT_EQ(lua_gettop(L), 1);
        luaL_pushresult(&b);
        ASSERT_EQ(lua_gettop(L), 1);
        size_t len;
        const char* s = lua_tolstring(L, 1, &len);
        ASSERT_EQ(len, 513u);
        EXPECT_EQ(s[511], char('a' + 511 % 26));
        EXPECT_EQ(s[512], '!');
        lua_settop(L, 0);

        // One append larger than half again takes exactly what it needs.
        std::string big(2000, 'x');
        luaL_buffinit(L, &b);
        luaL_addchar(&b, '<');
        luaL_addlstring(&b, big.data(), big.size());
        // Half again would be 768, but 1 + 2000 = 2001 bytes are needed.
        EXPECT_EQ(b.end - b.storage->data, 2001);
        luaL_pushresult(&b);
        EXPECT_EQ(lua_objlen(L, -1), 2001);
    }),
        LUA_OK)
        << textAt(-1);
}

TEST_P(AuxLibTest, BuilderResultIsInternedWhetherTheBlockIsFullOrNot)
{
    ASSERT_EQ(protectedRun([](lua_State* L) {
        lua_settop(L, 0);
        std::string text(700, 'q');
        lua_pushlstring(L, text.data(), text.size());
        for (size_t extra : {size_t(0), size_t(10)})
        {
            luaL_Strbuf b;
            char* out = luaL_buffinitsize(L, &b, text.size() + extra);
            memcpy(out, text.data(), text.size());
            luaL_pushresultsize(&b, text.size());
            EXPECT_EQ(lua_gettop(L), 2);
            // Both are char pointers, so this compares addresses: equal texts must be one interned
            // string.
            EXPECT_EQ(lua_tostring(L, 1), lua_tostring(L, 2)) << extra;
            lua_settop(L, 1);
        }
    }),
        LUA_OK)
        << textAt(-1);
}

TEST_P(AuxLibTest, BuilderBlockSurvivesCollectionsWhileValuesAreAdded)
{
    ASSERT_EQ(protectedRun([](lua_State* L) {
        lua_settop(L, 0);
        luaL_Strbuf b;
        luaL_buffinit(L, &b);
        std::string expected;
        // The digits add up to 10 + 180 + 600 = 790 bytes. The text leaves the inline space at i =
        // 207 and outgrows the 768-byte block near the end, so the collection at i = 250 meets a
        // block in use, which its stack slot must keep alive.
        for (int i = 0; i < 300; i++)
        {
            lua_pushnumber(L, i);
            luaL_addvalue(&b);
            luaL_addvalueany(&b, lua_gettop(L) + 5); // no value: adds nothing
            expected += std::to_string(i);
            if (i % 50 == 0)
                lua_gc(L, LUA_GC_COLLECT, 0);
        }
        // A value that is neither string nor number stays where it is.
        lua_createtable(L, 0, 0);
        luaL_addvalue(&b);
        EXPECT_EQ(lua_type(L, -1), LUA_TTABLE);
        // Popped by hand, because luaL_addvalue left it there; this brings the block back to the
        // top for luaL_pushresult.
        lua_pop(L, 1);
        luaL_pushresult(&b);
        ASSERT_EQ(lua_gettop(L), 1);
        EXPECT_EQ(lua_tostring(L, 1), expected);
    }),
        LUA_OK)
        << textAt(-1);
}

TEST_P(AuxLibTest, AddValueAnyWritesScalarsDirectlyAndOthersThroughTheirText)
{
    ASSERT_EQ(protectedRun([](lua_State* L) {
        lua_settop(L, 0);
        lua_pushnil(L);
        lua_pushboolean(L, 1);
        lua_pushnumber(L, 2.5);
        lua_pushinteger64(L, 3);
        lua_pushstring(L, "s");
        lua_pushvector(L, 1, 2, 3);
        luaL_Strbuf b;
        luaL_buffinit(L, &b);
        // The slots are read by index and left in place, and the short text never needs a block,
        // so the height is still 6 afterwards.
        for (int i = 1; i <= 6; i++)
        {
            luaL_addvalueany(&b, i);
            luaL_addchar(&b, '|');
        }
        EXPECT_EQ(lua_gettop(L), 6);
        luaL_pushresult(&b);
        EXPECT_STREQ(lua_tostring(L, -1), "nil|true|2.5|3|s|1, 2, 3|");
    }),
        LUA_OK)
        << textAt(-1);
}

TEST_P(AuxLibTest, BuilderRefusesBlocksAboveTheStringLimit)
{
    ASSERT_EQ(protectedRun([](lua_State* L) {
        luaL_Strbuf b;
        luaL_buffinit(L, &b);
        // Cast before adding, so the sum is formed in size_t and exceeds the limit by one byte.
        luaL_prepbuffsize(&b, size_t(MAXSSIZE) + 1);
    }),
        LUA_ERRRUN);
    EXPECT_EQ(textAt(-1), "memory allocation error: block too big");
}

TEST_P(AuxLibTest, RegisterFillsTheLibraryTableAndRefusesAClashingGlobal)
{
    // The pair of nulls ends the list. Being static, the array can be used in lambdas that capture
    // nothing.
    static const luaL_Reg functions[] = {{"one", tostringMeta}, {"two", tostringMeta}, {nullptr, nullptr}};
    ASSERT_EQ(protectedRun([](lua_State* L) {
        luaL_register(L, "lib", functions);
        EXPECT_EQ(lua_gettop(L), 2); // the protected run's argument and the table
        lua_getglobal(L, "lib");
        EXPECT_TRUE(lua_rawequal(L, -1, -2));
        lua_getfield(L, -1, "two");
        EXPECT_TRUE(lua_iscfunction(L, -1));
        lua_settop(L, 0);

        // The second time the table comes from _LOADED.
        lua_pushnil(L);
        // Clearing the global shows that the lookup does not depend on it.
        lua_setglobal(L, "lib");
        luaL_register(L, "lib", functions);
        lua_getfield(L, -1, "one");
        EXPECT_TRUE(lua_iscfunction(L, -1));

        // Null means success. The missing tables a, b and c are created and the innermost stays on
        // top, so it is at -4 once the three lookups have pushed theirs.
        EXPECT_EQ(luaL_findtable(L, LUA_GLOBALSINDEX, "a.b.c", 4), nullptr);
        lua_getglobal(L, "a");
        lua_getfield(L, -1, "b");
        lua_getfield(L, -1, "c");
        EXPECT_TRUE(lua_rawequal(L, -1, -4));
    }),
        LUA_OK)
        << textAt(-1);

    ASSERT_EQ(protectedRun([](lua_State* L) {
        // A global of that name that is not a table blocks the registration.
        lua_pushnumber(L, 5);
        lua_setglobal(L, "taken");
        luaL_register(L, "taken", functions);
    }),
        LUA_ERRRUN);
    EXPECT_EQ(textAt(-1), "name conflict for module 'taken'");
}

int pushesTraceback(lua_State* L)
{
    // Level 1 skips this C function. For a nil argument lua_tostring gives null, and the traceback
    // then has no heading line.
    luaL_traceback(L, L, lua_tostring(L, 1), 1);
    return 1;
}

TEST_P(AuxLibTest, TracebackListsLuaFramesOnlyFromTheLevelAsked)
{
    lua_pushcfunction(L, pushesTraceback, "trace");
    lua_setglobal(L, "trace");
    pushChunk("local function inner(m)\n return trace(m)\nend\nlocal function outer(m)\n local t = inner(m)\n return t\nend\nreturn outer('head'), "
              "outer(nil)");
    ASSERT_EQ(lua_pcall(L, 0, 2, 0), LUA_OK) << textAt(-1);
    EXPECT_EQ(textAt(1), "head\ntest:2 function inner\ntest:5 function outer\ntest:8\n");
    EXPECT_EQ(textAt(2), "test:2 function inner\ntest:5 function outer\ntest:8\n");
    lua_settop(L, 0);

    // Without line information a frame is its source name alone.
    Vorn::CompileOptions options;
    options.debugLevel = 0;
    std::string blob = Vorn::compile("return trace()", options);
    ASSERT_EQ(vorn_load(L, "=bare", blob.data(), blob.size(), 0), 0);
    ASSERT_EQ(lua_pcall(L, 0, 1, 0), LUA_OK) << textAt(-1);
    EXPECT_EQ(textAt(1), "bare\n");
}

int yieldsItsArguments(lua_State* L)
{
    // Yields the whole stack; the values given to lua_resume later become this call's results.
    return lua_yield(L, lua_gettop(L));
}

// Calls its argument through luaL_callyieldable; the continuation adds a marker to the results.
int markResults(lua_State* L, int status)
{
    // Returns the entire frame: the call's result comes first and the marker last.
    lua_pushstring(L, status == LUA_OK ? "continued" : "failed");
    return lua_gettop(L);
}

int callsYieldably(lua_State* L)
{
    // The function to call is the one value on the stack and takes no arguments; one result is
    // kept.
    return luaL_callyieldable(L, 0, 1);
}

TEST_P(AuxLibTest, YieldableCallFinishesThroughTheContinuation)
{
    lua_pushcfunction(L, yieldsItsArguments, "yield");
    lua_setglobal(L, "yield");
    // The continuation is tied to the closure here; luaL_callyieldable is not given it.
    lua_pushcclosurek(L, callsYieldably, "callsYieldably", 0, markResults);
    lua_setglobal(L, "callsYieldably");

    // Without a yield the continuation runs at once; with one, on resumption.
    pushChunk("return callsYieldably(function() return 4 end)");
    ASSERT_EQ(lua_pcall(L, 0, 2, 0), LUA_OK) << textAt(-1);
    EXPECT_EQ(lua_tonumber(L, 1), 4);
    EXPECT_EQ(textAt(2), "continued");
    lua_settop(L, 0);

    lua_State* co = lua_newthread(L);
    pushChunk("return callsYieldably(function() return yield(1) + 1 end)");
    lua_xmove(L, co, 1);
    ASSERT_EQ(lua_resume(co, L, 0), LUA_YIELD) << lua_tostring(co, -1);
    EXPECT_EQ(lua_tonumber(co, -1), 1);
    // Clears the yielded 1, so the 5 is the sole value passed back: yield(1) returns 5 and the
    // function gives 5 + 1 = 6.
    lua_settop(co, 0);
    lua_pushnumber(co, 5);
    ASSERT_EQ(lua_resume(co, L, 1), LUA_OK) << lua_tostring(co, -1);
    ASSERT_EQ(lua_gettop(co), 2);
    EXPECT_EQ(lua_tonumber(co, 1), 6);
    EXPECT_STREQ(lua_tostring(co, 2), "continued");
}

API_TEST_MODES(AuxLibTest);

} // namespace
