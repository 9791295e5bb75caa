#include "CompilerTestHelpers.h"

using namespace Vorn;
using namespace Vorn::CompilerTest;

namespace
{

bool hasFastcall(const std::string& source, CompileOptions options)
{
    BytecodeBuilder bcb;
    bcb.setDumpFlags(BytecodeBuilder::DumpCode);
    compileOrThrow(bcb, source, options);

    return bcb.dumpEverything().find("FASTCALL") != std::string::npos;
}

} // namespace

TEST(BuiltinsFastcall, FixedArgumentForms)
{
    checkListings(
        {
            {"one argument in a register local is used in place", "local x = ...\nreturn math.abs(x)", {1}, R"(
GETVARARGS R0 1
FASTCALL1 2 R0 L0
MOVE R2 R0
GETIMPORT R1 2 [math.abs]
CALL R1 1 -1
L0: RETURN R1 -1
)"},
            {"two register arguments", "local a, b = ...\nreturn math.max(a, b)", {1}, R"(
GETVARARGS R0 2
FASTCALL2 18 R0 R1 L0
MOVE R3 R0
MOVE R4 R1
GETIMPORT R2 2 [math.max]
CALL R2 2 -1
L0: RETURN R2 -1
)"},
            {"a constant second argument", "local a = ...\nreturn math.max(a, 1)", {1}, R"(
GETVARARGS R0 1
FASTCALL2K 18 R0 K0 L0 [1]
MOVE R2 R0
LOADK R3 K0 [1]
GETIMPORT R1 3 [math.max]
CALL R1 2 -1
L0: RETURN R1 -1
)"},
            {"three arguments, one a register local", "local a = ...\nreturn math.clamp(a, y, z)", {1}, R"(
GETVARARGS R0 1
GETIMPORT R3 1 [y]
GETIMPORT R4 3 [z]
FASTCALL3 46 R0 R3 R4 L0
MOVE R2 R0
GETIMPORT R1 6 [math.clamp]
CALL R1 3 -1
L0: RETURN R1 -1
)"},
            // at level 2 a builtin with one result is no open return value
            {"an argument computed into the frame", "return math.abs(f())", {2}, R"(
GETIMPORT R1 1 [f]
CALL R1 0 1
FASTCALL1 2 R1 L0
GETIMPORT R0 4 [math.abs]
CALL R0 1 1
L0: RETURN R0 1
)"},
        },
        compileMain);
}

TEST(BuiltinsFastcall, GenericPrefix)
{
    checkListings(
        {
            {"three arguments and none a register local", "return math.clamp(x, y, z)", {1}, R"(
GETIMPORT R1 1 [x]
GETIMPORT R2 3 [y]
GETIMPORT R3 5 [z]
FASTCALL 46 L0
GETIMPORT R0 8 [math.clamp]
CALL R0 3 -1
L0: RETURN R0 -1
)"},
            {"more than three arguments", "local a, b, c, d = ...\nreturn math.max(a, b, c, d)", {1}, R"(
GETVARARGS R0 4
MOVE R5 R0
MOVE R6 R1
MOVE R7 R2
MOVE R8 R3
FASTCALL 18 L0
GETIMPORT R4 2 [math.max]
CALL R4 4 -1
L0: RETURN R4 -1
)"},
            {"an open argument of a builtin that tells missing from nil", "return string.char(f())", {2}, R"(
GETIMPORT R1 1 [f]
CALL R1 0 -1
FASTCALL 42 L0
GETIMPORT R0 4 [string.char]
CALL R0 -1 1
L0: RETURN R0 1
)"},
            {"an open argument below level 2", "return math.abs(f())", {1}, R"(
GETIMPORT R1 1 [f]
CALL R1 0 -1
FASTCALL 2 L0
GETIMPORT R0 4 [math.abs]
CALL R0 -1 -1
L0: RETURN R0 -1
)"},
        },
        compileMain);
}

TEST(BuiltinsFastcall, DedicatedBuiltins)
{
    checkListings(
        {
            {"extract with constant field and width", "local x = ...\nreturn bit32.extract(x, 3, 4)", {1}, R"(
GETVARARGS R0 1
FASTCALL2K 59 R0 K0 L0 [99]
MOVE R2 R0
LOADK R3 K1 [3]
LOADK R4 K2 [4]
GETIMPORT R1 5 [bit32.extract]
CALL R1 3 -1
L0: RETURN R1 -1
)"},
            {"extract beyond bit 31 is an ordinary builtin call", "local x = ...\nreturn bit32.extract(x, 30, 4)", {1}, R"(
GETVARARGS R0 1
LOADN R3 30
LOADN R4 4
FASTCALL3 34 R0 R3 R4 L0
MOVE R2 R0
GETIMPORT R1 2 [bit32.extract]
CALL R1 3 -1
L0: RETURN R1 -1
)"},
            {"extract with a field no integer holds", "local x = ...\nreturn bit32.extract(x, 1e300, 1)", {1}, R"(
GETVARARGS R0 1
LOADK R3 K0 [1.0000000000000001e+300]
LOADN R4 1
FASTCALL3 34 R0 R3 R4 L0
MOVE R2 R0
GETIMPORT R1 3 [bit32.extract]
CALL R1 3 -1
L0: RETURN R1 -1
)"},
            {"select counting the variable arguments", "local n = select('#', ...)\nreturn n", {1}, R"(
LOADK R1 K0 ['#']
FASTCALL1 57 R1 L0
GETIMPORT R0 2 [select]
GETVARARGS R2 -1
CALL R0 -1 1
L0: RETURN R0 1
)"},
            {"select with all results wanted", "return select(2, ...)", {1}, R"(
GETIMPORT R0 1 [select]
LOADN R1 2
GETVARARGS R2 -1
CALL R0 -1 -1
RETURN R0 -1
)"},
        },
        compileMain);
}

TEST(BuiltinsFastcall, NoFastCallWhereRecognitionIsRefused)
{
    CompileOptions options;
    options.optimizationLevel = 1;

    EXPECT_TRUE(hasFastcall("local x = ...\nreturn math.abs(x)", options));
    EXPECT_FALSE(hasFastcall("local math = {abs = print}\nlocal x = ...\nreturn math.abs(x)", options));
    EXPECT_FALSE(hasFastcall("local x = ...\nreturn math:abs(x)", options));

    const char* disabled[] = {"math.abs", nullptr};
    CompileOptions disabledOptions = options;
    disabledOptions.disabledBuiltinNames = disabled;
    EXPECT_FALSE(hasFastcall("local x = ...\nreturn math.abs(x)", disabledOptions));

    CompileOptions level0;
    level0.optimizationLevel = 0;
    EXPECT_FALSE(hasFastcall("local x = ...\nreturn math.abs(x)", level0));
}

// The fast call has its own fallback CALL; only the ordinary call beside it collects feedback.
TEST(BuiltinsFastcall, FastCalledBuiltinsKeepCallWithCallFeedback)
{
    ScopedFlag<bool> feedback(FFlag::VornEmitCallFeedback, true);

    const char* source = "local function f(x)\nlocal a = math.abs(x)\nlocal b = math.max(x, x, x, x)\nlocal c = g(x)\nreturn a, b, c\nend\nreturn f";

    EXPECT_EQ(compileListing(source, {1, 0}), R"(Function 0 (??):
FASTCALL1 2 R0 L0
MOVE R2 R0
GETIMPORT R1 2 [math.abs]
CALL R1 1 1
L0: MOVE R3 R0
MOVE R4 R0
MOVE R5 R0
MOVE R6 R0
FASTCALL 18 L1
GETIMPORT R2 4 [math.max]
CALL R2 4 1
L1: GETIMPORT R3 6 [g]
MOVE R4 R0
CALLFB R3 1 1 [0]
RETURN R1 3

Function 1 (??):
DUPCLOSURE R0 K0 []
RETURN R0 1

)");
}

TEST(BuiltinsFastcall, RemarksNameTheBuiltin)
{
    std::string listing = compileListing("local x = ...\nlocal f = math.floor\nreturn f(x), math.max(x, ...), assert(x)", {1, 0},
        BytecodeBuilder::DumpCode | BytecodeBuilder::DumpRemarks);

    EXPECT_NE(listing.find("REMARK builtin math.floor/1\n"), std::string::npos) << listing;
    EXPECT_NE(listing.find("REMARK builtin math.max/2+\n"), std::string::npos) << listing;
    EXPECT_NE(listing.find("REMARK builtin assert/1\n"), std::string::npos) << listing;
}

// Folded calls, constant locals and constant tables leave only loads.
TEST(BuiltinsFastcall, FoldedBuiltinsAtLevel2)
{
    checkListings(
        {
            {"folded call", "return math.floor(2.5), bit32.lshift(1, 31), string.sub('hello', 2, -2)", {2}, R"(
LOADN R0 2
LOADK R1 K0 [2147483648]
LOADK R2 K1 ['ell']
RETURN R0 3
)"},
            {"library constant", "return math.pi", {2}, R"(
LOADK R0 K0 [3.1415926535897931]
RETURN R0 1
)"},
            {"library constants are not folded below level 2", "return math.pi", {1}, R"(
GETIMPORT R0 2 [math.pi]
RETURN R0 1
)"},
        },
        compileMain);
}

TEST(BuiltinsFastcall, FoldingNeedsAnUnchangedLibrary)
{
    std::string assigned = compileMain("math = {pi = 3}\nreturn math.pi", {2, 0});
    EXPECT_EQ(assigned.find("3.14159"), std::string::npos) << assigned;
    EXPECT_NE(assigned.find("GETTABLEKS"), std::string::npos) << assigned;

    std::string shadowed = compileMain("local x = ...\nlocal bit32 = {band = x}\nreturn bit32.band(1, 3)", {2, 0});
    EXPECT_NE(shadowed.find("CALL"), std::string::npos) << shadowed;

    // the table local stays, its field reads and the local computed from them fold
    std::string table = compileMain("local t = {x = 1}\nlocal k = t.x + 1\nreturn k", {2, 0});
    EXPECT_NE(table.find("LOADN R1 2\nRETURN R1 1\n"), std::string::npos) << table;
    EXPECT_EQ(table.find("ADD"), std::string::npos) << table;
}
