#include "CompilerTestHelpers.h"

using namespace Vorn;
using namespace Vorn::CompilerTest;

// Statement listings show every function of the module.
static std::string moduleListing(const std::string& source, Levels levels)
{
    return compileListing(source, levels);
}

TEST(CompilerStatement, Loops)
{
    const std::vector<ListingCase> cases = {
        {"while", "local t = ...\nwhile t do t = t.next end", {0, 0}, R"(
Function 0 (??):
GETVARARGS R0 1
L0: JUMPIFNOT R0 L1
GETTABLEKS R0 R0 K0 ['next']
JUMPBACK L0
L1: RETURN R0 0

)"},
        {"an if with a lone break is one jump to the loop end", "local a = ...\nwhile a do if a.x then break end a = a.y end", {0, 0}, R"(
Function 0 (??):
GETVARARGS R0 1
L0: JUMPIFNOT R0 L1
GETTABLEKS R1 R0 K0 ['x']
JUMPIF R1 L1
GETTABLEKS R0 R0 K1 ['y']
JUMPBACK L0
L1: RETURN R0 0

)"},
        {"a break that leaves a captured, written local closes it first",
            "local t = ...\nwhile t do\nlocal a = t.a\nt.f = function() a = t end\nif a then break end\nend", {0, 0}, R"(
Function 0 (??):
GETUPVAL R0 1
SETUPVAL R0 0
RETURN R0 0

Function 1 (??):
GETVARARGS R0 1
L0: JUMPIFNOT R0 L2
GETTABLEKS R1 R0 K0 ['a']
NEWCLOSURE R2 P0
CAPTURE REF R1
CAPTURE VAL R0
SETTABLEKS R2 R0 K1 ['f']
JUMPIFNOT R1 L1
CLOSEUPVALS R1
JUMP L2
L1: CLOSEUPVALS R1
JUMPBACK L0
L2: RETURN R0 0

)"},
        {"repeat sees the body's locals in its condition", "repeat local a = f() until a", {0, 0}, R"(
Function 0 (??):
L0: GETGLOBAL R0 K0 ['f']
CALL R0 0 1
JUMPIF R0 L1
JUMPBACK L0
L1: RETURN R0 0

)"},
        {"numeric for", "for i = 1, 3 do print(i) end", {0, 0}, R"(
Function 0 (??):
LOADK R2 K0 [1]
LOADK R0 K1 [3]
LOADN R1 1
FORNPREP R0 L1
L0: GETGLOBAL R3 K2 ['print']
MOVE R4 R2
CALL R3 1 0
FORNLOOP R0 L0
L1: RETURN R0 0

)"},
        {"an assigned loop variable gets its own register", "for i = 1, 3, 2 do i = i end", {0, 0}, R"(
Function 0 (??):
LOADK R2 K0 [1]
LOADK R0 K1 [3]
LOADK R1 K2 [2]
FORNPREP R0 L1
L0: MOVE R3 R2
MOVE R3 R3
FORNLOOP R0 L0
L1: RETURN R0 0

)"},
        {"pairs", "for k, v in pairs(t) do end", {1, 0}, R"(
Function 0 (??):
GETIMPORT R0 1 [pairs]
GETIMPORT R1 3 [t]
CALL R0 1 3
FORGPREP_NEXT R0 L0
L0: FORGLOOP R0 L0 2
RETURN R0 0

)"},
        {"ipairs", "for i, v in ipairs(t) do end", {1, 0}, R"(
Function 0 (??):
GETIMPORT R0 1 [ipairs]
GETIMPORT R1 3 [t]
CALL R0 1 3
FORGPREP_INEXT R0 L0
L0: FORGLOOP R0 L0 2 [inext]
RETURN R0 0

)"},
        {"next and a table", "for k, v in next, t do end", {1, 0}, R"(
Function 0 (??):
GETIMPORT R0 1 [next]
GETIMPORT R1 3 [t]
LOADNIL R2
FORGPREP_NEXT R0 L0
L0: FORGLOOP R0 L0 2
RETURN R0 0

)"},
        {"three variables use the generic preparation", "for a, b, c in pairs(t) do end", {1, 0}, R"(
Function 0 (??):
GETIMPORT R0 1 [pairs]
GETIMPORT R1 3 [t]
CALL R0 1 3
FORGPREP R0 L0
L0: FORGLOOP R0 L0 3
RETURN R0 0

)"},
        {"pairs is an ordinary call at level 0", "for k, v in pairs(t) do end", {0, 0}, R"(
Function 0 (??):
GETGLOBAL R0 K0 ['pairs']
GETGLOBAL R1 K1 ['t']
CALL R0 1 3
FORGPREP R0 L0
L0: FORGLOOP R0 L0 2
RETURN R0 0

)"},
    };

    checkListings(cases, moduleListing);
}

TEST(CompilerStatement, FenvKeepsNextOrdinary)
{
    std::string listing = compileListing("for k, v in next, t do end\ngetfenv()");

    EXPECT_EQ(listing.find("FORGPREP_NEXT"), std::string::npos) << listing;
    EXPECT_NE(listing.find("FORGPREP R0"), std::string::npos) << listing;
}

TEST(CompilerStatement, Assignments)
{
    const std::vector<ListingCase> cases = {
        {"a swap goes through one temporary", "local a, b = ...\na, b = b, a", {0, 0}, R"(
Function 0 (??):
GETVARARGS R0 2
MOVE R2 R1
MOVE R1 R0
MOVE R0 R2
RETURN R0 0

)"},
        {"a table local assigned earlier in the statement is read through a temporary", "local t, u = ...\nt, t.x = u, 1", {0, 0}, R"(
Function 0 (??):
GETVARARGS R0 2
MOVE R2 R1
LOADK R3 K0 [1]
SETTABLEKS R3 R0 K1 ['x']
MOVE R0 R2
RETURN R0 0

)"},
        {"extra values are evaluated after the used ones", "local a = ...\na = f(), g()", {0, 0}, R"(
Function 0 (??):
GETVARARGS R0 1
GETGLOBAL R1 K0 ['f']
CALL R1 0 1
MOVE R0 R1
GETGLOBAL R1 K1 ['g']
CALL R1 0 1
RETURN R0 0

)"},
        {"the last value fills the remaining targets", "a, b, c = f()", {0, 0}, R"(
Function 0 (??):
GETGLOBAL R0 K0 ['f']
CALL R0 0 3
SETGLOBAL R0 K1 ['a']
SETGLOBAL R1 K2 ['b']
SETGLOBAL R2 K3 ['c']
RETURN R0 0

)"},
        {"compound assignments", "local a, t = ...\na += 1\nt.x ..= a", {0, 0}, R"(
Function 0 (??):
GETVARARGS R0 2
LOADK R2 K0 [1]
ADD R0 R0 R2
GETTABLEKS R3 R1 K1 ['x']
MOVE R4 R0
CONCAT R2 R3 R4
SETTABLEKS R2 R1 K1 ['x']
RETURN R0 0

)"},
        {"locals from one call and from fewer values", "local a, b, c = f()\nlocal d, e, g = f(), h()", {0, 0}, R"(
Function 0 (??):
GETGLOBAL R0 K0 ['f']
CALL R0 0 3
GETGLOBAL R6 K0 ['f']
CALL R6 0 1
MOVE R3 R6
GETGLOBAL R4 K1 ['h']
CALL R4 0 2
RETURN R0 0

)"},
        {"a local alias shares the register", "local a = ...\nlocal b = a\nreturn b", {1, 0}, R"(
Function 0 (??):
GETVARARGS R0 1
RETURN R0 1

)"},
        {"a function stored in a field is created before the table is read", "function t.f() end", {1, 0}, R"(
Function 0 (??):
RETURN R0 0

Function 1 (??):
DUPCLOSURE R0 K0 []
GETIMPORT R1 2 [t]
SETTABLEKS R0 R1 K3 ['f']
RETURN R0 0

)"},
    };

    checkListings(cases, moduleListing);
}

TEST(CompilerStatement, ClosuresAndUpvalues)
{
    const std::vector<ListingCase> cases = {
        {"a never written local is captured by value and the closure shared", "local a = ...\nfunction g() return a end", {1, 0}, R"(
Function 0 (??):
GETUPVAL R0 0
RETURN R0 1

Function 1 (??):
GETVARARGS R0 1
DUPCLOSURE R1 K0 []
CAPTURE VAL R0
SETGLOBAL R1 K1 ['g']
RETURN R0 0

)"},
        {"a written local is captured by reference and closed", "local a = ...\nlocal function f() a = nil end\nreturn f", {1, 0}, R"(
Function 0 (??):
LOADNIL R0
SETUPVAL R0 0
RETURN R0 0

Function 1 (??):
GETVARARGS R0 1
NEWCLOSURE R1 P0
CAPTURE REF R0
CLOSEUPVALS R0
RETURN R1 1

)"},
        {"no closure is shared at level 0", "local function f() end", {0, 0}, R"(
Function 0 (??):
RETURN R0 0

Function 1 (??):
NEWCLOSURE R0 P0
RETURN R0 0

)"},
        {"an outer function's upvalue is passed on", "local a = ...\nlocal function f() return function() return a end end", {1, 0}, R"(
Function 0 (??):
GETUPVAL R0 0
RETURN R0 1

Function 1 (??):
DUPCLOSURE R0 K0 []
CAPTURE UPVAL U0
RETURN R0 1

Function 2 (??):
GETVARARGS R0 1
DUPCLOSURE R1 K0 []
CAPTURE VAL R0
RETURN R0 0

)"},
    };

    checkListings(cases, moduleListing);
}

TEST(CompilerStatement, ControlFlowEnds)
{
    const std::vector<ListingCase> cases = {
        {"nothing after a return", "do return end\nprint()", {0, 0}, R"(
Function 0 (??):
RETURN R0 0

)"},
        {"no closing return after an if whose branches both return", "local a = ...\nif a then return 1 else return 2 end", {0, 0}, R"(
Function 0 (??):
GETVARARGS R0 1
JUMPIFNOT R0 L0
LOADK R1 K0 [1]
RETURN R1 1
L0: LOADK R1 K1 [2]
RETURN R1 1

)"},
        {"returning locals in register order needs no copies", "local a, b = ...\nreturn a, b", {0, 0}, R"(
Function 0 (??):
GETVARARGS R0 2
RETURN R0 2

)"},
        {"in the opposite order they are copied", "local a, b = ...\nreturn b, a", {0, 0}, R"(
Function 0 (??):
GETVARARGS R0 2
MOVE R2 R1
MOVE R3 R0
RETURN R2 2

)"},
        {"an if-elseif chain", "local a, b = ...\nif a then f() elseif b then g() else h() end", {0, 0}, R"(
Function 0 (??):
GETVARARGS R0 2
JUMPIFNOT R0 L0
GETGLOBAL R2 K0 ['f']
CALL R2 0 0
JUMP L2
L0: JUMPIFNOT R1 L1
GETGLOBAL R2 K1 ['g']
CALL R2 0 0
JUMP L2
L1: GETGLOBAL R2 K2 ['h']
CALL R2 0 0
L2: RETURN R0 0

)"},
        {"a loop whose condition folds to false is left out", "while false do f() end", {1, 0}, R"(
Function 0 (??):
RETURN R0 0

)"},
        {"an if whose condition folds to false compiles only its else branch", "if false then f() else g() end", {1, 0}, R"(
Function 0 (??):
GETIMPORT R0 1 [g]
CALL R0 0 0
RETURN R0 0

)"},
        {"x and false evaluates x for its effects, then the else branch", "if h() and false then f() else g() end", {1, 0}, R"(
Function 0 (??):
GETIMPORT R0 1 [h]
CALL R0 0 1
GETIMPORT R0 3 [g]
CALL R0 0 0
RETURN R0 0

)"},
        {"a repeat loop until true runs once, with no way back", "repeat f() until true", {1, 0}, R"(
Function 0 (??):
GETIMPORT R0 1 [f]
CALL R0 0 0
RETURN R0 0

)"},
    };

    checkListings(cases, moduleListing);
}

TEST(CompilerStatement, RepeatContinueOverLocal)
{
    const char* source = "repeat\n local x = f()\n if x then continue end\n local y = g()\nuntil %s";

    char text[256];

    snprintf(text, sizeof(text), source, "y");
    EXPECT_EQ(compileError(text), "5: Local y used in the repeat..until condition is undefined because continue statement on line 3 jumps over it");

    snprintf(text, sizeof(text), source, "x");
    EXPECT_EQ(compileError(text), "");

    // a closure in the condition that captures the skipped local reads it too
    snprintf(text, sizeof(text), source, "(function() return y end)()");
    EXPECT_EQ(compileError(text), "5: Local y used in the repeat..until condition is undefined because continue statement on line 3 jumps over it");
}

TEST(CompilerStatement, SideEffectRemark)
{
    const uint32_t flags = BytecodeBuilder::DumpCode | BytecodeBuilder::DumpRemarks;

    EXPECT_EQ(compileListing("local a, t = ...\nlocal b = a, t.x", {0, 0}, flags), R"(Function 0 (??):
GETVARARGS R0 2
MOVE R2 R0
REMARK expression only compiled for side effects
GETTABLEKS R3 R1 K0 ['x']
RETURN R0 0

)");

    // a dropped call is there for its effects anyway
    EXPECT_EQ(compileListing("local a = ...\nlocal b = a, f()", {0, 0}, flags).find("REMARK"), std::string::npos);
}
