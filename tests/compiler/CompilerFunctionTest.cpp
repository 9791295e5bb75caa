#include "CompilerTestHelpers.h"

#include "Vorn/Ast.h"

using namespace Vorn;
using namespace Vorn::CompilerTest;

namespace
{

std::string function(int params)
{
    return "local function f(" + repeat("a", params, ", ") + ") end";
}

// values that fold to no constant, so that every local takes its register
std::string localLines(int count)
{
    return repeat("local x", count, " = ...\n") + " = ...";
}

// 200 locals of the main function and one of a nested one, all read by the innermost function.
std::string upvalueSource(bool withNested)
{
    std::string source =
        repeat("local a", 200, " = ...\n") + " = ...\nfunction f(...)\nlocal c0 = ...\nreturn function() return " + repeat("a", 200, ", ");
    return source + (withNested ? ", c0" : "") + " end\nend";
}

std::string closures(int count)
{
    std::string source = "local t = {\n";

    for (int i = 0; i < count; ++i)
        source += "function() end,\n";

    return source + "}";
}

BlobReader::Function readFunction(const std::string& source, uint32_t id, Levels levels = {})
{
    BytecodeBuilder bcb;
    CompileOptions options;
    options.optimizationLevel = levels.optimization;
    options.debugLevel = levels.debug;

    compileOrThrow(bcb, source, options);

    BlobReader::Blob blob = BlobReader::read(bcb.getBytecode());
    return blob.functions.at(id);
}

} // namespace

TEST(CompilerFunction, Limits)
{
    struct Case
    {
        std::string source;
        std::string error;
    } cases[] = {
        // parameters are locals too, so the local limit comes first
        {function(200), ""},
        {function(201), "1: Out of local registers when trying to allocate a200: exceeded limit 200"},
        {function(256), "1: Out of registers when trying to allocate 256 registers: exceeded limit 255"},
        // counts are checked whole, before any of them is narrowed to a register operand
        {"local " + repeat("a", 256, ", ") + " = ...", "1: Out of registers when trying to allocate 256 registers: exceeded limit 255"},
        {"for " + repeat("a", 256, ", ") + " in f() do end", "1: Out of registers when trying to allocate 256 registers: exceeded limit 255"},
        {"local t = {" + repeat("a", 255, ", ") + "}", ""},
        {localLines(200), ""},
        {localLines(201), "201: Out of local registers when trying to allocate x200: exceeded limit 200"},
        {upvalueSource(false), ""},
        {upvalueSource(true), "202: Out of upvalue registers when trying to allocate c0: exceeded limit 200"},
        {closures(32768), ""},
        {closures(32769), "32770: Exceeded closure limit; simplify the code to compile"},
        {"return " + repeat("a", 254, ", "), ""},
        {"return " + repeat("a", 255, ", "), "1: Exceeded return count limit; simplify the code to compile"},
    };

    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.source.substr(0, 40));
        EXPECT_EQ(compileError(c.source), c.error);
    }
}

TEST(CompilerFunction, ProtoFlags)
{
    // only the main function of a script without loops is cold
    EXPECT_EQ(readFunction("local function f() end", 1).flags & VPF_NATIVE_COLD, VPF_NATIVE_COLD);
    EXPECT_EQ(readFunction("local function f() end", 0).flags & VPF_NATIVE_COLD, 0);
    EXPECT_EQ(readFunction("while f() do end", 0).flags & VPF_NATIVE_COLD, 0);

    ScopedFlag<bool> feedback(FFlag::VornEmitCallFeedback, true);

    // a cost is recorded for functions without upvalues and without open returns
    EXPECT_EQ(readFunction("local function f(a) return a end", 0).flags & VPF_HAS_COST, VPF_HAS_COST);
    EXPECT_EQ(readFunction("local function f(...) return ... end", 0).flags & VPF_HAS_COST, 0);
    EXPECT_EQ(readFunction("local u = ...\nlocal function f() return u end", 0).flags & VPF_HAS_COST, 0);
}

TEST(CompilerFunction, StackSizeAndParameters)
{
    BlobReader::Function f = readFunction("local function f(a, b, ...) local c = a .. b .. a end", 0);

    EXPECT_EQ(f.numparams, 2);
    EXPECT_EQ(f.isvararg, 1);
    EXPECT_EQ(f.maxstacksize, 6); // a, b, c and the three pieces of the concatenation
}

// A jump too long for its operand is expanded after the body is compiled; the ranges of the
// function's top-level locals have to follow the moved instructions.
TEST(CompilerFunction, TopLevelLocalRangesSurviveJumpExpansion)
{
    std::string source = "local a = ...\nif a then\n" + repeat("a = a.x", 6000, "\n") + "\nend\nreturn a";

    BlobReader::Function main = readFunction(source, 0, {1, 2});

    ASSERT_EQ(main.locals.size(), 1u);
    EXPECT_EQ(main.locals[0].endpc, main.code.size());

    bool expanded = false;
    for (uint32_t insn : main.code)
        expanded |= INSN_OP(insn) == VOP_JUMPX;

    EXPECT_TRUE(expanded);
}

// At debug level 2 the upvalues whose reads were folded are kept for the debugger; a closure's
// are its own, and do not become upvalues of the function that creates it, nor of the main function.
TEST(CompilerFunction, FoldedUpvaluesBelongToTheClosureThatReadsThem)
{
    const std::string source = "local function f()\nlocal c = 1\nreturn function() return c end\nend\nreturn f";

    EXPECT_EQ(readFunction(source, 0, {1, 2}).numupvalues, 1); // the closure
    EXPECT_EQ(readFunction(source, 1, {1, 2}).numupvalues, 0); // f
    EXPECT_EQ(readFunction(source, 2, {1, 2}).numupvalues, 0); // main

    // so a module of many such functions stays within the upvalue limit
    const std::string body = "() local c = 1; return function() return c end end";
    EXPECT_NO_THROW(readFunction(repeat("function g", 300, body + "\n") + body, 0, {1, 2}));
}

// Closures are compiled before the function that declares what they capture, and the locals of every function
// compiled in between may have been dropped by then; a written local they capture must still be closed.
TEST(CompilerFunction, CapturedLocalsAreClosedAfterManyLocalsInBetween)
{
    auto closes = [](const std::string& between) {
        std::string source =
            "local t = ...\nwhile t do\nlocal a = t.a\nt.f = function() a = t end\nt.g = function() " + between + " end\nif a then break end\nend";

        int count = 0;
        for (uint32_t insn : readFunction(source, 2).code)
            count += INSN_OP(insn) == VOP_CLOSEUPVALS;

        return count;
    };

    int plain = closes("");
    EXPECT_GT(plain, 0);
    EXPECT_EQ(closes(repeat("do local b", 2000, " = t end ") + " = t end"), plain);
}

TEST(CompilerFunction, DebugInformation)
{
    const char* source = "local a = ...\nlocal function f() return a end";

    EXPECT_EQ(compileListing(source, {1, 2}, BytecodeBuilder::DumpCode | BytecodeBuilder::DumpLocals), R"(Function 0 (f):
GETUPVAL R0 0
RETURN R0 1

Function 1 (??):
local 0: reg 0, start pc 2 line 2, end pc 4 line 2
local 1: reg 1, start pc 4 line 2, end pc 4 line 2
GETVARARGS R0 1
DUPCLOSURE R1 K0 ['f']
CAPTURE VAL R0
RETURN R0 0

)");
}
