/*
 * Checks how opcode counts, names, sources and lines are taken from a function's bytecode. The
 * first tests pass hand-built prototypes to FunctionBytecodeSummary::fromProto, so that
 * instruction words and chunk names can be set exactly. The others compile a short source, load it
 * into a Lua state and reach the main prototype through the closure on top of the stack; some then
 * set flags on prototypes before asking for summaries or gathered functions. Those prototypes
 * belong to the state, so they are read before lua_close.
 */
#include "BytecodeFixture.h"

#include "Vorn/BytecodeSummary.h"
#include "Vorn/Compiler.h"

#include "lstate.h"
#include "lualib.h"

#include <gtest/gtest.h>

#include <numeric>

using namespace Vorn;
using namespace Vorn::CodeGen;

namespace
{

// The 0u start keeps the sum unsigned, since accumulate adds in the type of its initial value.
unsigned total(const std::vector<unsigned>& counts)
{
    return std::accumulate(counts.begin(), counts.end(), 0u);
}

TEST(BytecodeSummary, CountsOpcodesNotTheirSecondWords)
{
    ProtoFixture fixture;
    // the import's second word reads as an ADD
    fixture.code = {insnAD(VOP_GETIMPORT, 0, 0), VOP_ADD, insnABC(VOP_RETURN, 0, 2, 0)};
    // The code must be filled in first, because get() stores the vector's data pointer and size;
    // it leaves source and linedefined alone, so they can follow.
    Proto* proto = fixture.get();
    proto->source = fixture.string("@lib/m.lua");
    proto->linedefined = 12;

    FunctionBytecodeSummary summary = FunctionBytecodeSummary::fromProto(proto, 2);

    EXPECT_EQ(summary.getSource(), "lib/m.lua");
    EXPECT_EQ(summary.getName(), "");
    EXPECT_EQ(summary.getLine(), 12);
    EXPECT_EQ(summary.getMaxNestingLevel(), 2u);
    // Asserted, not just expected, because the checks below index these vectors by opcode.
    for (unsigned level = 0; level <= 2; ++level)
        ASSERT_EQ(summary.getCounts(level).size(), size_t(VOP__COUNT));

    EXPECT_EQ(summary.getCounts(0)[VOP_GETIMPORT], 1u);
    EXPECT_EQ(summary.getCounts(0)[VOP_RETURN], 1u);
    EXPECT_EQ(summary.getCounts(0)[VOP_ADD], 0u);
    // Three words of code give a total of 2, as the import's second word is stepped over.
    EXPECT_EQ(total(summary.getCounts(0)), 2u);
    EXPECT_EQ(total(summary.getCounts(1)), 0u);
    EXPECT_EQ(total(summary.getCounts(2)), 0u);
}

TEST(BytecodeSummary, SourceAndNameForms)
{
    struct Case
    {
        const char* chunkname;
        const char* debugname; // null: anonymous
        const char* source;
        const char* name;
    };
    // A leading @ or = is dropped, so a lone = gives an empty source, while text with neither
    // mark, the empty chunk name included, becomes [string].
    const Case cases[] = {
        {"@dir/file.lua", "run", "dir/file.lua", "run"},
        {"=stdin", nullptr, "stdin", ""},
        {"=", nullptr, "", ""},
        {"return 1", "f", "[string]", "f"},
        {"", nullptr, "[string]", ""},
    };

    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.chunkname);
        ProtoFixture fixture;
        fixture.code = {insnABC(VOP_RETURN, 0, 1, 0)};
        Proto* proto = fixture.get();
        proto->source = fixture.string(c.chunkname);
        proto->debugname = c.debugname ? fixture.string(c.debugname) : nullptr;

        FunctionBytecodeSummary summary = FunctionBytecodeSummary::fromProto(proto, 0);
        EXPECT_EQ(summary.getSource(), c.source);
        EXPECT_EQ(summary.getName(), c.name);
    }
}

TEST(BytecodeSummary, SummarisesALoadedFunction)
{
    std::string blob = compile("local x = 1\nlocal function add(a, b)\n  return a + b, a * b\nend\nreturn add");

    lua_State* L = luaL_newstate();
    ASSERT_EQ(vorn_load(L, "@calc.lua", blob.data(), blob.size(), 0), 0);
    Proto* main = clvalue(L->top - 1)->l.p;
    ASSERT_EQ(main->sizep, 1);

    FunctionBytecodeSummary summary = FunctionBytecodeSummary::fromProto(main->p[0], 0);
    EXPECT_EQ(summary.getSource(), "calc.lua");
    EXPECT_EQ(summary.getName(), "add");
    EXPECT_EQ(summary.getLine(), 2);
    EXPECT_EQ(summary.getCounts(0)[VOP_ADD], 1u);
    EXPECT_EQ(summary.getCounts(0)[VOP_MUL], 1u);
    EXPECT_EQ(summary.getCounts(0)[VOP_RETURN], 1u);
    // A sum of 3 shows that the body gave one ADD, one MUL and one RETURN and nothing else.
    EXPECT_EQ(total(summary.getCounts(0)), 3u);

    lua_close(L);
}

// A main function with two nested ones, loaded; the caller closes the state.
lua_State* loadModule(const char* source)
{
    std::string blob = compile(source);
    lua_State* L = luaL_newstate();
    // EXPECT is used because gtest's fatal assertions cannot appear in a function that returns a
    // value.
    EXPECT_EQ(vorn_load(L, "@module.lua", blob.data(), blob.size(), 0), 0);
    return L;
}

const char* const kTwoFunctions = "local function first() return 1 end\nlocal function second() return 2 end\nreturn first, second";

std::vector<std::string> names(const std::vector<FunctionBytecodeSummary>& summaries)
{
    std::vector<std::string> result;
    for (const FunctionBytecodeSummary& summary : summaries)
        result.push_back(summary.getName());
    return result;
}

TEST(BytecodeSummary, AModuleGivesOneSummaryPerFunctionInBytecodeOrder)
{
    lua_State* L = loadModule(kTwoFunctions);
    Proto* main = clvalue(L->top - 1)->l.p;
    main->p[1]->flags |= VPF_NATIVE_COLD; // cold functions are summarised too

    std::vector<FunctionBytecodeSummary> summaries = summarizeBytecode(L, -1, 2);
    // Nested functions come before the main one, which has no name and so ends the list as an
    // empty string.
    EXPECT_EQ(names(summaries), (std::vector<std::string>{"first", "second", ""}));
    ASSERT_EQ(summaries.size(), 3u);
    EXPECT_EQ(summaries[0].getMaxNestingLevel(), 2u);
    lua_close(L);
}

TEST(BytecodeSummary, ANativeModuleGivesOnlyItsNativeFunctions)
{
    lua_State* L = loadModule(kTwoFunctions);
    Proto* main = clvalue(L->top - 1)->l.p;
    // The main function carries the flag too, yet is absent from the expected names; first is left
    // out because it lacks the flag.
    main->flags |= VPF_NATIVE_FUNCTION;
    main->p[1]->flags |= VPF_NATIVE_FUNCTION;

    EXPECT_EQ(names(summarizeBytecode(L, -1, 0)), (std::vector<std::string>{"second"}));
    lua_close(L);
}

TEST(BytecodeSummary, GatheringLeavesColdFunctionsOutUnlessAsked)
{
    lua_State* L = loadModule(kTwoFunctions);
    Proto* main = clvalue(L->top - 1)->l.p;
    // a main function without loops is marked cold by the compiler
    ASSERT_NE(main->flags & VPF_NATIVE_COLD, 0);
    main->p[0]->flags |= VPF_NATIVE_COLD;

    std::vector<Proto*> gathered;
    gatherFunctionsHelper(gathered, main, 0, false, true);
    // A function passed over leaves a null in its slot, so positions still follow bytecode order:
    // first at 0, second at 1, main at 2.
    EXPECT_EQ(gathered, (std::vector<Proto*>{nullptr, main->p[1], nullptr}));

    gathered.clear();
    gatherFunctionsHelper(gathered, main, unsigned(CodeGenFlags::ColdFunctions), false, true);
    EXPECT_EQ(gathered, (std::vector<Proto*>{main->p[0], main->p[1], main}));
    lua_close(L);
}

} // namespace
