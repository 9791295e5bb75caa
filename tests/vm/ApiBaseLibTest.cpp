/*
 * Calls the base library from the host side and checks statuses, results and error messages. The
 * fixture opens the library before each test and empties the stack, so the tests can count their
 * results from index 1. A test either calls a global directly from C, where errors have no script
 * position, or compiles a chunk and runs it under lua_pcall. The tests on yielding drive a
 * coroutine by hand, once under each value of the flag that selects the form of protected call.
 */
#include "ApiFixture.h"

#include "../common/ScopedFlag.h"

#include <stdio.h>
#include <unistd.h>

#include <regex>
#include <vector>

VORN_FASTFLAG(VornCustomYieldablePcalls)

namespace
{

// The result of lua_yield has to be returned as it is, since that is how the VM learns of the
// suspension. What the next lua_resume passes in becomes the result of this call in the script.
int yieldsItsArguments(lua_State* L)
{
    return lua_yield(L, lua_gettop(L));
}

class ApiBaseLibTest : public ApiTest
{
protected:
    void SetUp() override
    {
        // Must come first: it makes L and, in the stress mode, starts the collector stepping, so
        // that opening the library is put under stress too.
        ApiTest::SetUp();
        lua_pushcfunction(L, luaopen_base, "luaopen_base");
        lua_call(L, 0, 1);
        lua_settop(L, 0);
    }

    // Calls global name with the values pushed by args, protected; gives back the status and
    // leaves the results (or the error value) on the stack.
    template<typename Args>
    int callGlobal(const char* name, Args args)
    {
        lua_getglobal(L, name);
        // args has to return exactly the number of values it pushed, because lua_pcall looks for
        // the function that many slots below the top.
        int nargs = args(L);
        return lua_pcall(L, nargs, LUA_MULTRET, 0);
    }

    // Runs check once with each protected-call form on a fresh coroutine of source, which the
    // global yield suspends.
    void inBothProtectedCallForms(const char* source, const std::function<void(lua_State* co)>& check)
    {
        lua_pushcfunction(L, yieldsItsArguments, "yield");
        lua_setglobal(L, "yield");
        for (bool custom : {false, true})
        {
            SCOPED_TRACE(custom ? "custom yieldable" : "plain");
            Vorn::ScopedFlag<bool> form(FFlag::VornCustomYieldablePcalls, custom);
            // The new thread stays on the stack of L while check runs, which keeps it from being
            // collected; check must therefore leave that slot alone.
            lua_State* co = lua_newthread(L);
            pushChunk(source);
            // pushChunk loads into L, so the function has to be moved across before co can be
            // resumed with it.
            lua_xmove(L, co, 1);
            check(co);
            lua_settop(L, 0);
        }
    }
};

// Raises a table instead of a string, so that a test can tell by its field that the error value
// arrived unchanged. lua_error does not return, which is why no return statement follows.
int raisesTable(lua_State* L)
{
    lua_createtable(L, 0, 0);
    lua_pushlstring(L, "marker", 6);
    lua_setfield(L, -2, "what");
    lua_error(L);
}

TEST_P(ApiBaseLibTest, ErrorAndAssertRaiseTheirMessages)
{
    struct Case
    {
        const char* function;
        std::vector<const char*> args; // "nil" pushes nil, "false" pushes false
        const char* message;
    };
    // With a C caller there is no script line to put in front, so the messages come bare. An error
    // raised without arguments has the value nil, which textAt shows as "<nil>".
    const Case cases[] = {
        {"error", {"boom"}, "boom"},
        {"error", {}, "<nil>"},
        {"assert", {"false"}, "assertion failed!"},
        {"assert", {"nil", "custom"}, "custom"},
        {"assert", {}, "missing argument #1"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.function);
        int status = callGlobal(c.function, [&](lua_State* L) {
            for (const char* a : c.args)
            {
                if (strcmp(a, "nil") == 0)
                    lua_pushnil(L);
                else if (strcmp(a, "false") == 0)
                    lua_pushboolean(L, 0);
                else
                    lua_pushstring(L, a);
            }
            return int(c.args.size());
        });
        EXPECT_EQ(status, LUA_ERRRUN);
        EXPECT_EQ(textAt(-1), c.message);
        lua_settop(L, 0);
    }
}

TEST_P(ApiBaseLibTest, ErrorsFromScriptsCarryThePositionOfTheLevelAsked)
{
    struct Case
    {
        const char* source;
        const char* message;
    };
    const Case cases[] = {
        {"error('boom')", "test:1: boom"},
        {"error('boom', 0)", "boom"},
        {"local function f()\n error('up', 2)\nend\nf()", "test:4: up"},
        {"error(42)", "test:1: 42"},
        {"assert(false, 'said')", "test:1: said"},
        {"local ok, e = pcall(error, 'inner', 0)\nassert(not ok)\nerror(e, 0)", "inner"},
        {"local ok, e = pcall(error)\nassert(not ok and e == nil)\nerror('done', 0)", "done"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.source);
        pushChunk(c.source);
        EXPECT_EQ(lua_pcall(L, 0, 0, 0), LUA_ERRRUN);
        EXPECT_EQ(textAt(-1), c.message);
        lua_settop(L, 0);
    }
}

TEST_P(ApiBaseLibTest, AssertReturnsAllItsArguments)
{
    ASSERT_EQ(callGlobal("assert",
                  [](lua_State* L) {
                      lua_pushnumber(L, 1);
                      lua_pushstring(L, "two");
                      lua_pushboolean(L, 1);
                      return 3;
                  }),
        LUA_OK);
    ASSERT_EQ(lua_gettop(L), 3);
    EXPECT_EQ(lua_tonumber(L, 1), 1);
    EXPECT_EQ(textAt(2), "two");
    EXPECT_TRUE(lua_toboolean(L, 3));
}

TEST_P(ApiBaseLibTest, PcallReportsSuccessWithResultsAndFailureWithTheErrorValue)
{
    // Two protected calls are nested here: the global pcall under test, and the lua_pcall in
    // callGlobal. The inner one puts true in front of the values that assert passes through, so 5
    // and 6 come back as three results.
    ASSERT_EQ(callGlobal("pcall",
                  [](lua_State* L) {
                      lua_getglobal(L, "assert");
                      lua_pushnumber(L, 5);
                      lua_pushnumber(L, 6);
                      return 3;
                  }),
        LUA_OK);
    ASSERT_EQ(lua_gettop(L), 3);
    EXPECT_TRUE(lua_toboolean(L, 1));
    EXPECT_EQ(lua_tonumber(L, 2), 5);
    EXPECT_EQ(lua_tonumber(L, 3), 6);
    lua_settop(L, 0);

    // The failure is caught by the inner pcall and turned into false plus the error value, so the
    // outer status is still LUA_OK.
    ASSERT_EQ(callGlobal("pcall",
                  [](lua_State* L) {
                      lua_pushcfunction(L, raisesTable, "raisesTable");
                      return 1;
                  }),
        LUA_OK);
    ASSERT_EQ(lua_gettop(L), 2);
    EXPECT_FALSE(lua_toboolean(L, 1));
    ASSERT_EQ(lua_type(L, 2), LUA_TTABLE);
    lua_getfield(L, 2, "what");
    EXPECT_EQ(textAt(-1), "marker");
    lua_settop(L, 0);

    // With no function to call, pcall itself raises, and this time the outer call gets the error.
    EXPECT_EQ(callGlobal("pcall", [](lua_State*) { return 0; }), LUA_ERRRUN);
    EXPECT_EQ(textAt(-1), "missing argument #1");
}

TEST_P(ApiBaseLibTest, OpeningSetsTheVersionAndTheGlobalsTableUnderG)
{
    lua_getglobal(L, "_VERSION");
    EXPECT_EQ(textAt(-1), "Vorn");
    lua_getglobal(L, "_G");
    lua_pushvalue(L, LUA_GLOBALSINDEX);
    EXPECT_TRUE(lua_rawequal(L, -1, -2));
    lua_getfield(L, LUA_REGISTRYINDEX, "_LOADED");
    lua_getfield(L, -1, "_G");
    // From the bottom the stack holds the version, _G, the globals table, _LOADED and its _G
    // entry, so -3 is the globals table.
    EXPECT_TRUE(lua_rawequal(L, -1, -3));
    lua_getglobal(L, "print");
    EXPECT_TRUE(lua_iscfunction(L, -1));
}

// Runs print with the pushed arguments and gives back what it wrote to the standard output.
std::string capturePrint(lua_State* L, int (*args)(lua_State*))
{
    // Text already buffered has to go out before the switch, or it would end up in the capture.
    fflush(stdout);
    int saved = dup(fileno(stdout));
    FILE* capture = tmpfile();
    dup2(fileno(capture), fileno(stdout));

    lua_getglobal(L, "print");
    // The arguments of lua_pcall are evaluated before the call, so args has pushed its values
    // above print by the time it runs.
    int status = lua_pcall(L, args(L), 0, 0);

    // What print wrote may still sit in the buffer; flushing after the descriptor is restored
    // would send it to the real output and leave the capture short.
    fflush(stdout);
    dup2(saved, fileno(stdout));
    close(saved);
    // Checked only now, so that a failure report goes to the real output.
    EXPECT_EQ(status, LUA_OK);

    std::string text;
    // The duplicated descriptor shares its file position with capture, which therefore stands at
    // the end of the written text.
    rewind(capture);
    for (int c; (c = fgetc(capture)) != EOF;)
        text += char(c);
    fclose(capture);
    return text;
}

TEST_P(ApiBaseLibTest, PrintSeparatesByTabsAndEndsTheLine)
{
    EXPECT_EQ(capturePrint(L, [](lua_State*) { return 0; }), "\n");
    EXPECT_EQ(capturePrint(L,
                  [](lua_State* L) {
                      lua_pushstring(L, "a");
                      lua_pushnumber(L, 1.5);
                      lua_pushnil(L);
                      lua_pushboolean(L, 1);
                      lua_pushinteger64(L, -7);
                      lua_pushvector(L, 1, 2, 3);
                      return 6;
                  }),
        "a\t1.5\tnil\ttrue\t-7\t1, 2, 3\n");
}

TEST_P(ApiBaseLibTest, PrintWritesTheTextOfEveryKindOfValue)
{
    // The numbers are picked for their edges: negative zero keeps its sign, 1e15 is written
    // without an exponent, 2^53 + 1 has no double of its own and rounds to 9007199254740992, and
    // 0.1 + 0.2 needs 17 digits to be read back exactly.
    pushChunk("local shown = setmetatable({}, {__tostring = function() return 'via meta' end})\n"
              "return function(L) print(shown, -0.0, 1e15, 2^53 + 1, 0.1 + 0.2, -1/0) end");
    ASSERT_EQ(lua_pcall(L, 0, 1, 0), LUA_OK) << textAt(-1);
    lua_setglobal(L, "printsAll");
    EXPECT_EQ(capturePrint(L,
                  [](lua_State* L) {
                      lua_getglobal(L, "printsAll");
                      // Overwrites the slot of print and pops the copy, leaving the function in
                      // the place where lua_pcall expects it with no arguments.
                      lua_replace(L, -2); // call it in place of print
                      return 0;
                  }),
        "via meta\t-0\t1000000000000000\t9007199254740992\t0.30000000000000004\t-inf\n");

    std::string table = capturePrint(L, [](lua_State* L) {
        lua_createtable(L, 0, 0);
        return 1;
    });
    // The address differs from run to run, so the pattern fixes just its shape: 0x and sixteen
    // lower-case hex digits.
    EXPECT_TRUE(std::regex_match(table, std::regex("table: 0x[0-9a-f]{16}\n"))) << table;
}

TEST_P(ApiBaseLibTest, TypeNamesOfHostValues)
{
    pushChunk("local v = ... return type(v), typeof(v)");
    lua_newuserdata(L, 8);
    // The __type field changes what typeof reports, while type keeps giving the basic name.
    lua_createtable(L, 0, 1);
    lua_pushstring(L, "Widget");
    lua_setfield(L, -2, "__type");
    lua_setmetatable(L, -2);
    ASSERT_EQ(lua_pcall(L, 1, 2, 0), LUA_OK) << textAt(-1);
    EXPECT_EQ(textAt(1), "userdata");
    EXPECT_EQ(textAt(2), "Widget");
    lua_settop(L, 0);

    pushChunk("local v = ... return type(v), typeof(v)");
    lua_pushlightuserdata(L, &g);
    ASSERT_EQ(lua_pcall(L, 1, 2, 0), LUA_OK) << textAt(-1);
    EXPECT_EQ(textAt(1), "userdata");
    EXPECT_EQ(textAt(2), "userdata");
}

TEST_P(ApiBaseLibTest, RawsetOnAReadonlyTableRaises)
{
    pushChunk("local t = ... rawset(t, 'k', 1)");
    lua_createtable(L, 0, 0);
    // rawset bypasses metamethods, but it still has to respect the readonly mark.
    lua_setreadonly(L, -1, 1);
    ASSERT_EQ(lua_pcall(L, 1, 0, 0), LUA_ERRRUN);
    EXPECT_EQ(textAt(-1), "attempt to modify a readonly table");
}

// Each protected call yields inside its callee; errors raised after the resumption reach the
// protected call and its handler as if no yield had happened.
const char* const kYieldingProtectedCalls = R"(
local ok, v = pcall(function(x) local y = yield(x + 1) return y * 2 end, 1)
local ok2, e2 = pcall(function() yield() error("late", 0) end)
local ok3, e3 = xpcall(function() yield() error("late", 0) end, function(e) return "handled " .. e end)
local ok4, e4 = xpcall(function() yield() error("late", 0) end, function() error("again") end)
local ok5, e5 = xpcall(function() error("early", 0) end, function(e) return "handled " .. e end)
local ok6, a, b = pcall(pcall, function() return yield(), 7 end)
return ok, v, ok2, e2, ok3, e3, ok4, e4, ok5, e5, ok6, a, b
)";

TEST_P(ApiBaseLibTest, ProtectedCallsYieldInBothForms)
{
    // The script yields five times: in the first four protected calls and in the nested pcall; the
    // fifth call fails at once without yielding. The first yield hands out 1 + 1 = 2, and being
    // resumed with 10 makes that call return 10 * 2 = 20.
    inBothProtectedCallForms(kYieldingProtectedCalls, [&](lua_State* co) {
        ASSERT_EQ(lua_resume(co, L, 0), LUA_YIELD) << lua_tostring(co, -1);
        ASSERT_EQ(lua_gettop(co), 1);
        EXPECT_EQ(lua_tonumber(co, 1), 2);
        int yields = 1;
        int status;
        do
        {
            // Removes the yielded values, so that 10 is the one value passed back in.
            lua_settop(co, 0);
            lua_pushnumber(co, 10);
            status = lua_resume(co, L, 1);
        } while (status == LUA_YIELD && ++yields < 10);
        ASSERT_EQ(status, LUA_OK) << lua_tostring(co, -1);
        EXPECT_EQ(yields, 5);

        const char* expected[] = {"true", "20", "false", "late", "false", "handled late", "false", "error in error handling", "false",
            "handled early", "true", "true", "10"};
        ASSERT_EQ(lua_gettop(co), 13);
        for (int i = 1; i <= 13; i++)
        {
            // Goes through the script's tostring because lua_tostring gives null for a boolean;
            // the copy leaves the result itself untouched.
            lua_getglobal(co, "tostring");
            lua_pushvalue(co, i);
            lua_call(co, 1, 1);
            EXPECT_STREQ(lua_tostring(co, -1), expected[i - 1]) << i;
            lua_pop(co, 1);
        }
    });
}

TEST_P(ApiBaseLibTest, MemoryErrorAfterAYieldReachesPcallWithItsMessage)
{
    inBothProtectedCallForms("return pcall(function() yield() local t = {} for i = 1, 5000 do t[i] = i end return t end)", [&](lua_State* co) {
        ASSERT_EQ(lua_resume(co, L, 0), LUA_YIELD) << lua_tostring(co, -1);
        // The allocation count is read after the yield, so that the failure falls into the resumed
        // part, where the table is built. pcall catches it there, and so the coroutine itself
        // finishes with LUA_OK.
        allocator.failAllocation(allocator.allocations + 1);
        ASSERT_EQ(lua_resume(co, L, 0), LUA_OK) << lua_tostring(co, -1);
        ASSERT_EQ(lua_gettop(co), 2);
        EXPECT_FALSE(lua_toboolean(co, 1));
        EXPECT_STREQ(lua_tostring(co, 2), "not enough memory");
    });
}

API_TEST_MODES(ApiBaseLibTest);

} // namespace
