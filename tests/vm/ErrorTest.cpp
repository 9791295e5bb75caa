/*
 * Raises runtime errors on purpose and checks the exact message text that pcall leaves on top of
 * the stack. The first test raises from inside a C function, where no source position can be
 * added, so it sees the bare wording. The later tests build a Lua call frame by hand and raise
 * from within it, which makes the error code work out a chunk name and a line from the saved
 * instruction pointer. The frame has to be entered inside the protected call, so that unwinding
 * the error also removes it.
 */
#include "CallFixture.h"

#include "ldebug.h"

#include <stdexcept>

namespace
{

using ErrorTest = CallFixture;

// The callable must raise: the loop that runs it expects LUA_ERRRUN and then reads the message
// from the stack.
struct MessageCase
{
    std::string expected;
    std::function<void(lua_State*)> raise;
};

lua_TValue nilValue()
{
    lua_TValue v;
    setnilvalue(&v);
    return v;
}

lua_TValue numberValue()
{
    lua_TValue v;
    setnvalue(&v, 1);
    return v;
}

// The length is passed along with the bytes, so the string has exactly the size the caller built.
lua_TValue stringValue(lua_State* L, const std::string& s)
{
    lua_TValue v;
    setsvalue(&v, luaS_newlstr(L, s.data(), s.size()));
    return v;
}

TEST_F(ErrorTest, MessagesOfTheErrorFunctions)
{
    const lua_TValue nil = nilValue();
    const lua_TValue number = numberValue();
    // The registry is simply a table value that already exists, which saves creating one for the
    // messages that mention a table.
    const lua_TValue table = L->global->registry;
    const lua_TValue key = stringValue(L, "x");
    // The two long keys sit on either side of a limit: 64 characters are still quoted in an index
    // error, while 65 are replaced by the type name, string.
    const lua_TValue key64 = stringValue(L, std::string(64, 'k'));
    const lua_TValue key65 = stringValue(L, std::string(65, 'k'));
    lua_TValue namedLight;
    namedLight.value.p = nullptr;
    // The extra field carries the light userdata's tag, which picks the entry of
    // lightuserdataname. Tag 3 is given a name below, so the message says "handle".
    namedLight.extra = 3;
    namedLight.tt = LUA_TLIGHTUSERDATA;
    L->global->lightuserdataname[3] = luaS_new(L, "handle");
    lua_TValue unnamedLight = namedLight;
    // No name is stored here for tag 200, so the message falls back to the plain type name,
    // userdata.
    unnamedLight.extra = 200;
    TString* method = luaS_new(L, "push");

    // Arithmetic errors name both types when they differ and one when they match, so table and
    // table gives "on table". The unary minus row passes two strings and gets "on string". The
    // last row formats 600 characters and gets 511 back, the room the message buffer leaves.
    const MessageCase cases[] = {
        {"attempt to call a nil value", [&](lua_State* L) { luaG_typeerrorL(L, &nil, "call"); }},
        {"attempt to call a handle value", [&](lua_State* L) { luaG_typeerrorL(L, &namedLight, "call"); }},
        {"attempt to call a userdata value", [&](lua_State* L) { luaG_typeerrorL(L, &unnamedLight, "call"); }},
        {"invalid 'for' initial value (number expected, got table)", [&](lua_State* L) { luaG_forerrorL(L, &table, "initial value"); }},
        {"attempt to concatenate table with nil", [&](lua_State* L) { luaG_concaterror(L, &table, &nil); }},
        {"attempt to perform arithmetic (add) on table and number", [&](lua_State* L) { luaG_aritherror(L, &table, &number, TM_ADD); }},
        {"attempt to perform arithmetic (add) on table", [&](lua_State* L) { luaG_aritherror(L, &table, &table, TM_ADD); }},
        {"attempt to perform arithmetic (idiv) on nil and table", [&](lua_State* L) { luaG_aritherror(L, &nil, &table, TM_IDIV); }},
        {"attempt to perform arithmetic (unm) on string", [&](lua_State* L) { luaG_aritherror(L, &key, &key65, TM_UNM); }},
        {"attempt to compare table <= number", [&](lua_State* L) { luaG_ordererror(L, &table, &number, TM_LE); }},
        {"attempt to compare nil < table", [&](lua_State* L) { luaG_ordererror(L, &nil, &table, TM_LT); }},
        {"attempt to compare number == nil", [&](lua_State* L) { luaG_ordererror(L, &number, &nil, TM_EQ); }},
        {"attempt to index nil with 'x'", [&](lua_State* L) { luaG_indexerror(L, &nil, &key); }},
        {"attempt to index nil with '" + std::string(64, 'k') + "'", [&](lua_State* L) { luaG_indexerror(L, &nil, &key64); }},
        {"attempt to index nil with string", [&](lua_State* L) { luaG_indexerror(L, &nil, &key65); }},
        {"attempt to index number with nil", [&](lua_State* L) { luaG_indexerror(L, &number, &nil); }},
        {"this table does not have a key named 'x'", [&](lua_State* L) { luaG_missingmembererror(L, &table, &key); }},
        {"cannot index table with a number", [&](lua_State* L) { luaG_missingmembererror(L, &table, &number); }},
        {"attempt to call missing method 'push' of table", [&](lua_State* L) { luaG_methoderror(L, &table, method); }},
        {"attempt to modify a readonly table", [&](lua_State* L) { luaG_readonlyerror(L); }},
        {std::string(511, 'm'), [&](lua_State* L) { luaG_runerrorL(L, "%s", std::string(600, 'm').c_str()); }},
    };
    for (const MessageCase& c : cases)
    {
        SCOPED_TRACE(c.expected);
        // A failed call must leave exactly one value, the message, above the old top. Restoring
        // the top afterwards lets each case start at the same height.
        StkId oldtop = L->top;
        EXPECT_EQ(pcall([&] { c.raise(L); }), LUA_ERRRUN);
        EXPECT_EQ(text(L->top - 1), c.expected) << "no position inside a C function";
        EXPECT_EQ(L->top, oldtop + 1);
        L->top = oldtop;
    }
}

// A Lua function's frame, built by hand: four instructions whose lines are 10, 12, 15 and 17.
class LuaFrameTest : public CallFixture
{
protected:
    void SetUp() override
    {
        // The base fixture goes first because it provides L, which luaS_new needs below.
        CallFixture::SetUp();
        proto.tt = LUA_TPROTO;
        proto.code = code;
        proto.sizecode = 4;
        proto.lineinfo = lineinfo;
        proto.abslineinfo = abslineinfo;
        proto.linegaplog2 = 24;
        // The leading '=' makes the rest of the name appear as it is, hence "chunk:" in the
        // messages.
        proto.source = luaS_new(L, "=chunk");
        closure.tt = LUA_TFUNCTION;
        closure.isC = 0;
        closure.l.p = &proto;
    }

    // Lays out what a real call would: the closure in the function slot, the frame's base just
    // above it, and savedpc telling which instruction is running. The next CallInfo is taken
    // without growing the array, so one must be free.
    void enterLuaFrame(const uint32_t* savedpc)
    {
        push(L, &closure);
        CallInfo* ci = ++L->ci;
        ci->func = L->top - 1;
        ci->base = L->top;
        ci->top = L->top + LUA_MINSTACK;
        ci->savedpc = savedpc;
        ci->flags = 0;
        L->base = ci->base;
    }

    // The message goes through "%s", so a percent sign in it would not be taken as a format. After
    // the error the call must be back at the base frame, and the stack is emptied for the next
    // use.
    std::string raiseInLuaFrame(const uint32_t* savedpc, const char* message)
    {
        EXPECT_EQ(pcall([&] {
            enterLuaFrame(savedpc);
            luaG_runerrorL(L, "%s", message);
        }),
            LUA_ERRRUN);
        EXPECT_EQ(L->ci, L->base_ci);
        std::string result = text(L->top - 1);
        L->top = L->base;
        return result;
    }

    // These instructions are not executed. They matter as addresses, since the distance of savedpc
    // from the start of the array gives the index into lineinfo.
    uint32_t code[4] = {};
    uint8_t lineinfo[4] = {0, 2, 5, 7};
    int abslineinfo[1] = {10};
    Proto proto = {};
    Closure closure = {};
};

TEST_F(LuaFrameTest, PositionPrefixNamesTheChunkAndTheRunningLine)
{
    struct
    {
        const uint32_t* savedpc;
        const char* expected;
    } cases[] = {
        {nullptr, "chunk:10: attempt to index nil with 'x'"},
        {code, "chunk:10: attempt to index nil with 'x'"},
        {code + 1, "chunk:10: attempt to index nil with 'x'"},
        {code + 3, "chunk:15: attempt to index nil with 'x'"},
        {code + 4, "chunk:17: attempt to index nil with 'x'"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(raiseInLuaFrame(c.savedpc, "attempt to index nil with 'x'"), c.expected);

    proto.lineinfo = nullptr;
    EXPECT_EQ(raiseInLuaFrame(code + 4, "no lines"), "chunk:0: no lines");

    proto.lineinfo = lineinfo;
    // A source with no '=' or '@' in front is shown as a quoted string, cut at its first newline.
    proto.source = luaS_new(L, "print(1)\nprint(2)");
    EXPECT_EQ(raiseInLuaFrame(code + 2, "oops"), "[string \"print(1)...\"]:12: oops");
}

// The 511 character limit applies to the message alone. The ten characters of "chunk:12: " come on
// top, so the result is 521 long.
TEST_F(LuaFrameTest, MessageIsCutBeforeThePrefixIsAdded)
{
    std::string result = raiseInLuaFrame(code + 2, std::string(600, 'm').c_str());
    EXPECT_EQ(result, "chunk:12: " + std::string(511, 'm'));
}

TEST_F(LuaFrameTest, HostExceptionTextGetsThePrefixToo)
{
    EXPECT_EQ(pcall([&] {
        enterLuaFrame(code + 4);
        throw std::runtime_error("host");
    }),
        LUA_ERRRUN);
    EXPECT_EQ(text(L->top - 1), "chunk:17: host");
}

} // namespace
