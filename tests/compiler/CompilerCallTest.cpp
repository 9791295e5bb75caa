#include "CompilerTestHelpers.h"

using namespace Vorn;
using namespace Vorn::CompilerTest;

TEST(CompilerCall, FramesAndResults)
{
    struct Case
    {
        const char* name;
        const char* source;
        const char* listing;
    } cases[] = {
        {"open results feed an open argument list", "return f(g())", R"(
GETGLOBAL R0 K0 ['f']
GETGLOBAL R1 K1 ['g']
CALL R1 0 -1
CALL R0 -1 -1
RETURN R0 -1
)"},
        {"a method call on a local passes it as self", "local obj = ...\nobj:m(obj)", R"(
GETVARARGS R0 1
MOVE R3 R0
NAMECALL R1 R0 K0 ['m']
CALL R1 2 0
RETURN R0 0
)"},
        {"a method call on an expression computes it into the frame", "a.b:m()", R"(
GETGLOBAL R0 K0 ['a']
GETTABLEKS R0 R0 K1 ['b']
NAMECALL R0 R0 K2 ['m']
CALL R0 1 0
RETURN R0 0
)"},
        {"results below the top are moved into the target", "local a, b = ...\na = f(b)", R"(
GETVARARGS R0 2
GETGLOBAL R2 K0 ['f']
MOVE R3 R1
CALL R2 1 1
MOVE R0 R2
RETURN R0 0
)"},
        {"varargs as the last argument", "f(...)", R"(
GETGLOBAL R0 K0 ['f']
GETVARARGS R1 -1
CALL R0 -1 0
RETURN R0 0
)"},
    };

    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_EQ("\n" + compileMain(c.source, {0, 0}), std::string(c.listing));
    }
}

TEST(CompilerCall, CallFeedbackOnlyOutsideTheMainFunction)
{
    ScopedFlag<bool> feedback(FFlag::VornEmitCallFeedback, true);

    EXPECT_EQ(compileListing("local function f(a) g(a) end\nf(g)\nreturn f(g())", {1, 0}), R"(Function 0 (??):
GETIMPORT R1 1 [g]
MOVE R2 R0
CALLFB R1 1 0 [0]
RETURN R0 0

Function 1 (??):
DUPCLOSURE R0 K0 []
MOVE R1 R0
GETIMPORT R2 2 [g]
CALL R1 1 0
MOVE R1 R0
GETIMPORT R2 2 [g]
CALL R2 0 -1
CALL R1 -1 -1
RETURN R1 -1

)");

    // calls whose results are all wanted, or whose last argument is open, keep CALL in nested functions too
    EXPECT_EQ(compileListing("return function(...) f(...) return f() end", {1, 0}), R"(Function 0 (??):
GETIMPORT R0 1 [f]
GETVARARGS R1 -1
CALL R0 -1 0
GETIMPORT R0 1 [f]
CALL R0 0 -1
RETURN R0 -1

Function 1 (??):
DUPCLOSURE R0 K0 []
RETURN R0 1

)");
}

TEST(CompilerCall, RegisterLimit)
{
    EXPECT_EQ(compileError("f(" + repeat("a", 254, ", ") + ")"), "");
    EXPECT_EQ(compileError("f(" + repeat("a", 255, ", ") + ")"), "1: Out of registers when trying to allocate 256 registers: exceeded limit 255");
}
