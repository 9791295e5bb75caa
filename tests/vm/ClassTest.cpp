// Classes compiled from declarations: construction, static members, metamethod members and the
// class library.
#include "CountingAllocator.h"

#include "../common/ScopedFlag.h"

#include "RunProtected.h"

#include "lclass.h"
#include "lstring.h"
#include "lualib.h"

#include "Vorn/Compiler.h"

#include <gtest/gtest.h>

#include <string>

VORN_FASTFLAG(DebugVornUserDefinedClasses)
VORN_FASTFLAG(DebugVornUserDefinedClassesRuntime)

namespace
{

int setmetatableForTest(lua_State* L)
{
    // Pads a missing metatable with nil and drops extra arguments, so the metatable is on top.
    // Setting it pops it, which leaves the table as the one result.
    lua_settop(L, 2);
    lua_setmetatable(L, 1);
    return 1;
}

class Classes : public ::testing::Test
{
protected:
    void SetUp() override
    {
        L = allocator.newState();
        ASSERT_NE(L, nullptr);
        luaopen_base(L);
        luaopen_class(L);
        lua_pushcclosurek(L, setmetatableForTest, "setmetatable", 0, nullptr);
        lua_setfield(L, LUA_GLOBALSINDEX, "setmetatable");
        // Clears whatever opening the libraries left behind, so run starts from an empty stack.
        lua_settop(L, 0);
    }

    void TearDown() override
    {
        lua_close(L);
    }

    // "" when the script finished, else its error message.
    std::string run(const std::string& source)
    {
        std::string bytecode = Vorn::compile(source);
        // If loading fails the call is skipped; either failure leaves its error value on top for
        // the branch below.
        if (vorn_load(L, "=script", bytecode.data(), bytecode.size(), 0) != 0 || lua_pcall(L, 0, 0, 0) != 0)
        {
            // lua_tostring gives null for an error value that is neither a string nor a number,
            // and a std::string must not be built from null.
            std::string message = lua_tostring(L, -1) ? lua_tostring(L, -1) : "(no message)";
            lua_settop(L, 0);
            return message;
        }
        return "";
    }

    CountingAllocator allocator;
    lua_State* L = nullptr;
    // Members rather than locals of a test, so both flags are on before SetUp opens the libraries
    // and stay on until after TearDown has closed the state.
    Vorn::ScopedFlag<bool> syntax{FFlag::DebugVornUserDefinedClasses, true};
    Vorn::ScopedFlag<bool> runtime{FFlag::DebugVornUserDefinedClassesRuntime, true};
};

const char* const kPoint = "class Point public x public y function scale(p, k) return Point({x = p.x * k, y = p.y * k}) end end ";

struct ClassCase
{
    const char* name;
    const char* source;
    const char* error; // "" when the script must finish
};

// In the __index case the initializer has no y of its own, so the lookup yields 'y' .. '!'. For
// the static member, scaling (1, 2) by 3 gives (3, 6).
const ClassCase kCases[] = {
    {"fields from the initializer", "local p = Point({x = 1, y = 2}) assert(p.x == 1 and p.y == 2)", ""},
    {"a missing initializer field stays nil", "local p = Point({x = 1}) assert(p.x == 1 and p.y == nil)", ""},
    {"no initializer", "local p = Point() assert(p.x == nil and p.y == nil)", ""},
    {"initializer read through __index",
        "local init = setmetatable({x = 1}, {__index = function(t, k) return k .. '!' end}) local p = Point(init) assert(p.x == 1 and p.y == 'y!')",
        ""},
    {"static member", "local q = Point.scale(Point({x = 1, y = 2}), 3) assert(q.x == 3 and q.y == 6)", ""},
    {"method call through the class", "local p = Point({x = 2, y = 1}) local q = p:scale(2) assert(q.x == 4 and q.y == 2)", ""},
    {"fields are writable", "local p = Point({x = 1, y = 2}) p.x = 5 assert(p.x == 5)", ""},
    {"too many arguments", "Point({}, {})", "script:1: wrong number of arguments for constructing a 'Point'"},
    {"classof", "local p = Point() assert(class.classof(p) == Point and class.classof({}) == nil and class.classof(Point) == nil)", ""},
    {"isinstance",
        "class Other end assert(class.isinstance(Point(), Point) and not class.isinstance(Point(), Other) and not class.isinstance({}, Point))", ""},
    {"isinstance wants a class", "class.isinstance(Point(), {})", "script:1: invalid argument #2 to 'isinstance' (class expected, got table)"},
};

TEST_F(Classes, DeclaredClassesConstructAndReadMembers)
{
    for (const ClassCase& c : kCases)
    {
        SCOPED_TRACE(c.name);
        // The prefix declares Point again for each case, so a case does not depend on the
        // instances or fields of an earlier one.
        EXPECT_EQ(run(std::string(kPoint) + c.source), c.error);
    }
}

TEST_F(Classes, OnlyMembersNamedLikeMetamethodsBecomeInstanceMetamethods)
{
    // Adding 1 and 2 gives x = 3, and the length is 3 * 10 = 30. The same idea with a member
    // called plain add must leave + undefined for instances.
    EXPECT_EQ(run("class V public x function __add(a, b) return V({x = a.x + b.x}) end function __len(v) return v.x * 10 end end "
                  "local s = V({x = 1}) + V({x = 2}) assert(s.x == 3 and #s == 30)"),
        "");
    EXPECT_EQ(run("class W public x function add(a, b) return a end end local ok = pcall(function() return W() + W() end) assert(not ok)"), "");
}

// Loaded bytecode can name any constant as the member; only static members have a slot.
TEST_F(Classes, StoringANonStaticMemberIsRefused)
{
    std::string bytecode = Vorn::compile("class P public x function f() end end return P");
    ASSERT_EQ(vorn_load(L, "=script", bytecode.data(), bytecode.size(), 0), 0);
    ASSERT_EQ(lua_pcall(L, 0, 1, 0), 0);
    // The class stays on the stack, which keeps it from being collected while the loop allocates
    // strings; the pop in the loop removes just the message.
    VornClass* cls = classvalue(L->top - 1);

    // x is declared but is an instance field, and nope is not declared at all; both are refused
    // with the same message.
    for (const char* name : {"x", "nope"})
    {
        SCOPED_TRACE(name);
        lua_TValue value;
        setnvalue(&value, 1);
        EXPECT_NE(runProtected(L, [&](lua_State* L) { luaR_addclassmember(L, cls, luaS_new(L, name), &value); }), 0);
        EXPECT_EQ(std::string(lua_tostring(L, -1)), std::string("this class does not have a key named '") + name + "'");
        lua_pop(L, 1);
    }
    // f is no metamethod and the refused stores must have no side effect, so no instance metatable
    // may exist.
    EXPECT_EQ(cls->instancemt, nullptr);
}

} // namespace
