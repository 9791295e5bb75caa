/*
 * Compiles short scripts and compares the instruction listing of the main function with an exact
 * text, so a change of register, constant order or instruction fails a test. Table-driven tests
 * pass their cases and compileMain to checkListings; the pair in a case is the optimization level,
 * then the debug level. Tests of limits compare the text from compileError instead, where an empty
 * string means the source compiled. Constants are numbered in order of first use, so adding an
 * expression to a source can renumber the ones after it.
 */
#include "CompilerTestHelpers.h"

VORN_FASTFLAG(VornCompileStringInterpTargetTop)

using namespace Vorn;
using namespace Vorn::CompilerTest;

// Without constant folding every literal is a constant load and every operand a register.
TEST(CompilerExpression, OperatorsAtLevelZero)
{
    // In the first case a and b hold R0 and R1 and c is to get R2, so the product is built in R3
    // with its literal above it in R4, and SUB then writes R2 directly. CONCAT takes a run of
    // adjacent registers, which is why its operands are copied even though they are already
    // locals.
    const std::vector<ListingCase> cases = {
        {"arithmetic nests into temporaries", "local a, b = ...\nlocal c = a - b * 2\nreturn c", {0, 0}, R"(
GETVARARGS R0 2
LOADK R4 K0 [2]
MUL R3 R1 R4
SUB R2 R0 R3
RETURN R2 1
)"},
        {"right-nested concatenation is one CONCAT", "local a, b, c = ...\nreturn a .. b .. c", {0, 0}, R"(
GETVARARGS R0 3
MOVE R4 R0
MOVE R5 R1
MOVE R6 R2
CONCAT R3 R4 R6
RETURN R3 1
)"},
        {"parenthesised concatenation is two", "local a, b, c = ...\nreturn (a .. b) .. c", {0, 0}, R"(
GETVARARGS R0 3
MOVE R6 R0
MOVE R7 R1
CONCAT R4 R6 R7
MOVE R5 R2
CONCAT R3 R4 R5
RETURN R3 1
)"},
        {"unary operators", "local x = ...\nreturn -x, not x, #x", {0, 0}, R"(
GETVARARGS R0 1
MINUS R1 R0
NOT R2 R0
LENGTH R3 R0
RETURN R1 3
)"},
        {"comparison as a value", "local a, b = ...\nlocal v = a < b\nreturn v", {0, 0}, R"(
GETVARARGS R0 2
JUMPIFLT R0 R1 L0
LOADB R2 0 +1
L0: LOADB R2 1
L1: RETURN R2 1
)"},
        {"and with a local right operand, or with a general one", "local a, b = ...\nlocal v = a and b\nlocal w = a or 5\nreturn v, w", {0, 0}, R"(
GETVARARGS R0 2
AND R2 R0 R1
MOVE R3 R0
JUMPIF R3 L0
LOADK R3 K0 [5]
L0: RETURN R2 2
)"},
        {"if-expressions on a local condition", "local x, y = ...\nlocal a = if x then x else y\nlocal b = if x then y else x\nreturn a, b", {0, 0},
            R"(
GETVARARGS R0 2
OR R2 R0 R1
AND R3 R0 R1
RETURN R2 2
)"},
        {"general if-expression", "local x, y, z = ...\nreturn if x then y else z", {0, 0}, R"(
GETVARARGS R0 3
JUMPIFNOT R0 L0
MOVE R3 R1
JUMP L1
L0: MOVE R3 R2
L1: RETURN R3 1
)"},
        {"field, key and number index reads", "local t, k = ...\nreturn t.x, t[k], t[1]", {0, 0}, R"(
GETVARARGS R0 2
GETTABLEKS R2 R0 K0 ['x']
GETTABLE R3 R0 R1
LOADK R5 K1 [1]
GETTABLE R4 R0 R5
RETURN R2 3
)"},
        {"a string key reads like a field once folded, not before", "local t = ...\nreturn t['x']", {0, 0}, R"(
GETVARARGS R0 1
LOADK R2 K0 ['x']
GETTABLE R1 R0 R2
RETURN R1 1
)"},
    };

    checkListings(cases, compileMain);
}

TEST(CompilerExpression, GlobalsAndImports)
{
    // The number after GETIMPORT is the constant index of the import, which follows the strings of
    // its names. For math.max the names are K0 and K1 and the import K2; a.b.c adds K3 to K5 and
    // import K6. The read of a.b.c.d reuses K6, so 'd' becomes K7.
    const std::vector<ListingCase> cases = {
        {"globals at level 0", "print(x)", {0, 0}, R"(
GETGLOBAL R0 K0 ['print']
GETGLOBAL R1 K1 ['x']
CALL R0 1 0
RETURN R0 0
)"},
        {"imports at level 1", "print(x)", {1, 0}, R"(
GETIMPORT R0 1 [print]
GETIMPORT R1 3 [x]
CALL R0 1 0
RETURN R0 0
)"},
        {"import chains of two and three names; a fourth name is a field read", "return math.max, a.b.c, a.b.c.d", {1, 0}, R"(
GETIMPORT R0 2 [math.max]
GETIMPORT R1 6 [a.b.c]
GETIMPORT R2 6 [a.b.c]
GETTABLEKS R2 R2 K7 ['d']
RETURN R0 3
)"},
        {"an assigned global is read with GETGLOBAL", "x = ...\nreturn x", {1, 0}, R"(
GETVARARGS R0 1
SETGLOBAL R0 K0 ['x']
GETGLOBAL R0 K0 ['x']
RETURN R0 1
)"},
        {"_G is imported itself, but its fields are read from it", "return _G, _G.x", {1, 0}, R"(
GETIMPORT R0 1 [_G]
GETIMPORT R1 1 [_G]
GETTABLEKS R1 R1 K2 ['x']
RETURN R0 2
)"},
        {"a local read into its own register is a MOVE only at level 0", "local a = ...\na = a", {0, 0}, R"(
GETVARARGS R0 1
MOVE R0 R0
RETURN R0 0
)"},
        {"and none at level 1", "local a = ...\na = a", {1, 0}, R"(
GETVARARGS R0 1
RETURN R0 0
)"},
    };

    checkListings(cases, compileMain);
}

TEST(CompilerExpression, ConditionsAsJumps)
{
    // Each jump leaves the branch when the condition fails, hence the negated opcodes. JUMPIFNOTLT
    // cannot be replaced by a swapped less-or-equal jump: with a NaN operand both comparisons are
    // false, so the two would go different ways.
    const std::vector<ListingCase> cases = {
        {"and jumps to the end from both operands", "local a, b = ...\nif a and b then return a end\nreturn b", {0, 0}, R"(
GETVARARGS R0 2
JUMPIFNOT R0 L0
JUMPIFNOT R1 L0
RETURN R0 1
L0: RETURN R1 1
)"},
        {"or skips the right operand when the left one holds", "local a, b = ...\nif a or b then return a end\nreturn b", {0, 0}, R"(
GETVARARGS R0 2
JUMPIF R0 L0
JUMPIFNOT R1 L1
L0: RETURN R0 1
L1: RETURN R1 1
)"},
        {"negations fold into the jump", "local x = ...\nif not not x then return x end", {0, 0}, R"(
GETVARARGS R0 1
JUMPIFNOT R0 L0
RETURN R0 1
L0: RETURN R0 0
)"},
        {"a > b compares b < a", "local a, b = ...\nif a > b then return a end\nreturn b", {0, 0}, R"(
GETVARARGS R0 2
JUMPIFNOTLT R1 R0 L0
RETURN R0 1
L0: RETURN R1 1
)"},
        {"a >= b compares b <= a", "local a, b = ...\nif a >= b then return a end\nreturn b", {0, 0}, R"(
GETVARARGS R0 2
JUMPIFNOTLE R1 R0 L0
RETURN R0 1
L0: RETURN R1 1
)"},
        {"~= jumps over the branch when equal", "local a, b = ...\nif a ~= b then return a end\nreturn b", {0, 0}, R"(
GETVARARGS R0 2
JUMPIFEQ R0 R1 L0
RETURN R0 1
L0: RETURN R1 1
)"},
        {"without folded constants nil is compared in a register", "local x = ...\nif x == nil then return end", {0, 0}, R"(
GETVARARGS R0 1
LOADNIL R1
JUMPIFNOTEQ R0 R1 L0
RETURN R0 0
L0: RETURN R0 0
)"},
    };

    checkListings(cases, compileMain);
}

TEST(CompilerExpression, ConstantLoadsAndIndexForms)
{
    // The cases sit on both sides of each boundary: 32767 and 32768, -32768 and -32769, 1 and 0,
    // 256 and 257. Negative zero equals an integer but must stay a constant, since an integer load
    // would lose its sign.
    const std::vector<ListingCase> cases = {
        {"integral numbers of 16 bits load with LOADN", "return 32767, -32768", {1, 0}, R"(
LOADN R0 32767
LOADN R1 -32768
RETURN R0 2
)"},
        {"other numbers, negative zero included, come from the constant table", "return 32768, -32769, 1.5, -0.0", {1, 0}, R"(
LOADK R0 K0 [32768]
LOADK R1 K1 [-32769]
LOADK R2 K2 [1.5]
LOADK R3 K3 [-0]
RETURN R0 4
)"},
        {"keys 1 to 256 read with GETTABLEN", "local t = ...\nreturn t[1], t[256]", {1, 0}, R"(
GETVARARGS R0 1
GETTABLEN R1 R0 1
GETTABLEN R2 R0 256
RETURN R1 2
)"},
        {"other number keys are loaded into a register", "local t = ...\nreturn t[257], t[0], t[1.5]", {1, 0}, R"(
GETVARARGS R0 1
LOADN R2 257
GETTABLE R1 R0 R2
LOADN R3 0
GETTABLE R2 R0 R3
LOADK R4 K0 [1.5]
GETTABLE R3 R0 R4
RETURN R1 3
)"},
        {"a folded string key reads like a field", "local t = ...\nreturn t['x']", {1, 0}, R"(
GETVARARGS R0 1
GETTABLEKS R1 R0 K0 ['x']
RETURN R1 1
)"},
        {"stores take the same forms, the key register before any value", "local t = ...\nt[1], t[256], t[257] = 1, 2, 3", {1, 0}, R"(
GETVARARGS R0 1
LOADN R1 257
LOADN R2 1
LOADN R3 2
LOADN R4 3
SETTABLEN R2 R0 1
SETTABLEN R3 R0 256
SETTABLE R4 R0 R1
RETURN R0 0
)"},
    };

    checkListings(cases, compileMain);
}

// The name of a global is string constant `fields`, after one per stored field.
TEST(CompilerExpression, ConstantIndexLimits)
{
    auto tail = [](int fields, const char* value) {
        // The fields are numbered from 0, so 1023 of them take K0 to K1022 and g becomes K1023,
        // the last index an import can hold; the import itself is then K1024.
        std::string source = "local t = ...\n" + repeat("t.k", fields, " = t\n") + " = t\nreturn " + value;
        // Level 1 is needed here, because at level 0 a global is read with GETGLOBAL whatever its
        // index.
        std::string listing = compileMain(source, {1, 0});

        // Only the lines after the last field store are kept, which leaves the load of the value
        // and the return.
        size_t lastStore = listing.rfind("SETTABLEKS");
        return listing.substr(listing.find('\n', lastStore) + 1);
    };

    // an import id holds string constants below 1024
    EXPECT_EQ(tail(1023, "g"), "GETIMPORT R1 1024 [g]\nRETURN R1 1\n");
    EXPECT_EQ(tail(1024, "g"), "GETGLOBAL R1 K1024 ['g']\nRETURN R1 1\n");

    // LOADK reaches constant 32767; beyond it the index moves to an AUX word
    EXPECT_EQ(tail(32767, "'s'"), "LOADK R1 K32767 ['s']\nRETURN R1 1\n");
    EXPECT_EQ(tail(32768, "'s'"), "LOADKX R1 K32768 ['s']\nRETURN R1 1\n");
}

TEST(CompilerExpression, ResultLimits)
{
    // The result count is checked before any local is allocated. With 254 names that check passes
    // and the local limit is hit instead, at a200, the 201st name.
    EXPECT_EQ(compileError("local " + repeat("a", 255, ", ") + " = f()"), "1: Exceeded result count limit; simplify the code to compile");
    EXPECT_EQ(
        compileError("local " + repeat("a", 254, ", ") + " = f()"), "1: Out of local registers when trying to allocate a200: exceeded limit 200");
    // These 300 items outnumber the 255 registers of a function, so this compiles only if they are
    // not all held in registers at once.
    EXPECT_EQ(compileError("local x = {" + repeat("a", 300, ", ") + "}"), "");
}

TEST(CompilerExpression, CoverageCounters)
{
    // The sources have no nested function, so function 0 is the main one.
    auto listing = [](int coverageLevel) {
        BytecodeBuilder bcb;
        bcb.setDumpFlags(BytecodeBuilder::DumpCode);

        CompileOptions options;
        options.optimizationLevel = 0;
        options.debugLevel = 0;
        options.coverageLevel = coverageLevel;

        compileOrThrow(bcb, std::string("local x = ...\nlocal y = (x)"), options);
        return bcb.dumpFunction(0);
    };

    // statements at level 1, and every expression, wrappers included, at level 2
    EXPECT_EQ(listing(1), "COVERAGE\nGETVARARGS R0 1\nCOVERAGE\nMOVE R1 R0\nRETURN R0 0\n");
    // The second statement has three counters: one for the statement, one for the parentheses and
    // one for x inside them.
    EXPECT_EQ(listing(2), "COVERAGE\nCOVERAGE\nGETVARARGS R0 1\nCOVERAGE\nCOVERAGE\nCOVERAGE\nMOVE R1 R0\nRETURN R0 0\n");
}

TEST(CompilerExpression, TableConstructors)
{
    // The list items are loaded into R2 to R4 and stored by one SETLIST before the keyed entries.
    // In the second table x = 1 has no store because the constant comes with the duplicated
    // template; only y is set. A count of -1 stands for however many values `...` yields.
    EXPECT_EQ("\n" + compileMain("local a = ...\nreturn {1, 2, a, x = a, [a] = 1}, {x = 1, y = a}, {...}", {1, 0}), R"(
GETVARARGS R0 1
NEWTABLE R1 2 3
LOADN R2 1
LOADN R3 2
MOVE R4 R0
SETLIST R1 R2 3 [1]
SETTABLEKS R0 R1 K0 ['x']
LOADN R5 1
SETTABLE R5 R1 R0
DUPTABLE R2 3
SETTABLEKS R0 R2 K2 ['y']
NEWTABLE R3 0 0
GETVARARGS R4 -1
SETLIST R3 R4 -1 [1]
RETURN R1 3
)");

    // the element reads the old value of the local the table is assigned to
    EXPECT_EQ("\n" + compileMain("local t = ...\nt = {t}", {1, 0}), R"(
GETVARARGS R0 1
NEWTABLE R1 0 1
MOVE R2 R0
SETLIST R1 R2 1 [1]
MOVE R0 R1
RETURN R0 0
)");
}

TEST(CompilerExpression, InterpolatedStrings)
{
    // The literal percent sign is doubled so that format prints it once, and the expression
    // becomes %*, which gives x%%%*y. NAMECALL fills two registers, the function and the string
    // itself, so the argument skips one register.
    const char* source = "local a = ...\nreturn `x%{a}y`";

    // the format string goes straight into the topmost target
    {
        // The block ends this override before the second one below begins.
        ScopedFlag<bool> targetTop(FFlag::VornCompileStringInterpTargetTop, true);

        EXPECT_EQ("\n" + compileMain(source, {0, 0}), R"(
GETVARARGS R0 1
LOADK R1 K0 ['x%%%*y']
MOVE R3 R0
NAMECALL R1 R1 K1 ['format']
CALL R1 2 1
RETURN R1 1
)");
    }

    // without building in the target the call goes above the stack top and its result is moved
    ScopedFlag<bool> targetTop(FFlag::VornCompileStringInterpTargetTop, false);

    EXPECT_EQ("\n" + compileMain(source, {0, 0}), R"(
GETVARARGS R0 1
LOADK R2 K0 ['x%%%*y']
MOVE R4 R0
NAMECALL R2 R2 K1 ['format']
CALL R2 2 1
MOVE R1 R2
RETURN R1 1
)");
}
