/*
 * Checks which calls the compiler recognises as builtins and how that shapes the code it emits.
 * Most tests pass a short source to idsOf, which analyses it and returns an id for each call, with
 * 0 for a call left as an ordinary one. The last two tests compile instead and search the listing.
 * ScopedFlag sets a feature switch until its block ends, so the order and nesting of those blocks
 * decide what each expectation sees.
 */
#include "CompilerTestHelpers.h"
#include "FoldingTestHelpers.h"

#include "Vorn/BuiltinFunctions.h"

#include <algorithm>
#include <set>

VORN_FASTFLAG(VornIntegerFastcalls)
VORN_FASTFLAG(VornIntegerBufferFastcalls)

using namespace Vorn;
using namespace Vorn::FoldingTest;
using Vorn::CompilerTest::compileMain;

using Compile::BuiltinInfo;
using Compile::getBuiltinInfo;

namespace
{

// Ids come in source order, an outer call ahead of the calls in its arguments. A refused call
// still takes a place as 0, so the lists show which call was refused, not just how many.
std::vector<int> idsOf(const std::string& source, const CompileOptions& options = {})
{
    Analysis analysis(source, options);
    return analysis.callIds();
}

struct RecognitionCase
{
    const char* name;
    const char* source;
    // Needs an entry for each call in the source, including helpers such as require.
    std::vector<int> ids;
};

void checkRecognition(const std::vector<RecognitionCase>& cases, const CompileOptions& options = {})
{
    for (const RecognitionCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(idsOf(c.source, options), c.ids);
    }
}

} // namespace

TEST(Builtins, RecognisedThroughGlobalsAndUnwrittenAliases)
{
    // Aliases are followed through unwritten locals, and "math or fallback" is taken as math.
    // Signed and unsigned 8-bit writes can share an id because both store the same low byte.
    checkRecognition({
        {"library member", "return math.abs(x)", {VBF_MATH_ABS}},
        {"plain global", "assert(x)", {VBF_ASSERT}},
        {"nested calls, outer first", "return math.abs(math.floor(x))", {VBF_MATH_ABS, VBF_MATH_FLOOR}},
        {"local alias of a member", "local floor = math.floor\nreturn floor(x)", {VBF_MATH_FLOOR}},
        {"alias of an alias", "local m = math\nlocal f = m.floor\nreturn f(x)", {VBF_MATH_FLOOR}},
        {"library local with a fallback", "local m = math or fallback\nreturn m.floor(x)", {VBF_MATH_FLOOR}},
        {"two names of one id", "return unpack(t), table.unpack(t)", {VBF_TABLE_UNPACK, VBF_TABLE_UNPACK}},
        {"signed and unsigned writes share an id", "buffer.writei8(b, 0, 1)\nbuffer.writeu8(b, 0, 1)", {VBF_BUFFER_WRITEU8, VBF_BUFFER_WRITEU8}},
        {"members of every library", "return bit32.band(x), string.sub(s, 1), vector.lerp(a, b, t), buffer.readf64(b, 0)",
            {VBF_BIT32_BAND, VBF_STRING_SUB, VBF_VECTOR_LERP, VBF_BUFFER_READF64}},
        {"select counting the variable arguments", "return select('#', ...)", {VBF_SELECT}},
    });
}

TEST(Builtins, RefusedForChangedShadowedOrUnknownNames)
{
    // One assignment anywhere in the chunk is enough to refuse a name, even after the call, as the
    // first row shows, so assignments must be known before calls are resolved. A select call is
    // taken only with exactly two arguments, the second being the variable arguments.
    checkRecognition({
        {"library assigned anywhere", "local a = math.abs(x)\nmath = {}", {0}},
        {"builtin global assigned", "assert = print\nassert(x)", {0}},
        {"alias reassigned", "local floor = math.floor\nfloor = nil\nreturn floor(x)", {0}},
        {"library local reassigned", "local m = math\nm = nil\nreturn m.floor(x)", {0}},
        {"library behind a fallback assigned", "local m = math or fallback\nmath = nil\nreturn m.floor(x)", {0}},
        {"library shadowed by a local table", "local math = {}\nreturn math.abs(x)", {0}},
        {"library shadowed by a parameter", "local function f(math) return math.abs(x) end", {0}},
        {"method call", "return math:abs(x)", {0}},
        {"unknown member", "return math.nosuch(x)", {0}},
        {"builtin names in the wrong place", "return string.abs(x), floor(x), os.type(x)", {0, 0, 0}},
        {"member of a local table", "local t = {}\nreturn t.abs(x)", {0}},
        {"alias of a call result", "local m = require('math')\nreturn m.abs(x)", {0, 0}},
        {"select with other arguments", "return select(1, a, b)", {0}},
        {"select with a third argument", "return select(1, ..., 2)", {0}},
        {"integer library without its switch", "return integer.add(a, b)", {0}},
    });
}

TEST(Builtins, MutableGlobalsAreNeverBuiltins)
{
    // Name lists in the options are plain pointer arrays that end with a null pointer, and they
    // must outlive the compile.
    const char* mutableNames[] = {"math", nullptr};

    CompileOptions options;
    options.mutableGlobalNames = mutableNames;

    // Naming the library refuses all access through it, while bit32 is left alone.
    EXPECT_EQ(idsOf("return math.abs(x), bit32.bnot(x)", options), (std::vector<int>{0, VBF_BIT32_BNOT}));
}

TEST(Builtins, IntegerLibraryFollowsItsSwitches)
{
    const char* source = "return integer.add(a, b), integer.tonumber(a), buffer.readinteger(b, 0), buffer.writeinteger(b, 0, a)";

    // Stays on for the rest of the test, so the two halves differ only in the buffer switch.
    ScopedFlag<bool> integers(FFlag::VornIntegerFastcalls, true);

    {
        // The block restores the buffer switch before it is set again below.
        ScopedFlag<bool> buffers(FFlag::VornIntegerBufferFastcalls, false);
        EXPECT_EQ(idsOf(source), (std::vector<int>{VBF_INTEGER_ADD, VBF_INTEGER_TONUMBER, 0, 0}));
    }

    ScopedFlag<bool> buffers(FFlag::VornIntegerBufferFastcalls, true);
    EXPECT_EQ(idsOf(source), (std::vector<int>{VBF_INTEGER_ADD, VBF_INTEGER_TONUMBER, VBF_BUFFER_READINTEGER, VBF_BUFFER_WRITEINTEGER}));
}

TEST(Builtins, BufferIntegersNeedBothSwitches)
{
    ScopedFlag<bool> integers(FFlag::VornIntegerFastcalls, false);
    ScopedFlag<bool> buffers(FFlag::VornIntegerBufferFastcalls, true);

    // The buffer switch alone is not enough: reading an integer from a buffer also needs the
    // integer library's switch.
    EXPECT_EQ(idsOf("return buffer.readinteger(b, 0)"), std::vector<int>{0});
}

TEST(Builtins, VectorConstructors)
{
    const char* source = "return Vec3.new(1, 2, 3), vec(1, 2, 3), vector.create(1, 2, 3)";

    // With a library name the constructor is a member, here Vec3.new. Without one it is a global,
    // here vec. In both setups vector.create is recognised as well, with the same id.
    CompileOptions library;
    library.vectorLib = "Vec3";
    library.vectorCtor = "new";
    EXPECT_EQ(idsOf(source, library), (std::vector<int>{VBF_VECTOR, 0, VBF_VECTOR}));

    CompileOptions global;
    global.vectorCtor = "vec";
    EXPECT_EQ(idsOf(source, global), (std::vector<int>{0, VBF_VECTOR, VBF_VECTOR}));

    EXPECT_EQ(idsOf(source), (std::vector<int>{0, 0, VBF_VECTOR}));

    // library members are compared before the constructor, which only takes names left unmatched
    CompileOptions inMath;
    inMath.vectorLib = "math";
    inMath.vectorCtor = "abs";
    EXPECT_EQ(idsOf("return math.abs(1), math.make(1, 2)", inMath), (std::vector<int>{VBF_MATH_ABS, 0}));

    // No math member is called make, so the constructor now gets its turn and abs keeps its own
    // id.
    inMath.vectorCtor = "make";
    EXPECT_EQ(idsOf("return math.abs(1), math.make(1, 2)", inMath), (std::vector<int>{VBF_MATH_ABS, VBF_VECTOR}));
}

TEST(Builtins, DisabledNamesRemoveExactlyTheirIds)
{
    // Entries that match no builtin are harmless. In particular "vector.nosuch" must not take
    // vector.create with it.
    const char* disabled[] = {"math.floor", "assert", "nosuch.fn", "vector.nosuch", nullptr};

    CompileOptions options;
    options.disabledBuiltinNames = disabled;

    // local aliases of a disabled builtin are disabled with it
    checkRecognition(
        {
            {"disabled", "assert(x)\nreturn math.floor(x), math.abs(x), vector.create(1, 2)", {0, 0, VBF_MATH_ABS, VBF_VECTOR}},
            {"disabled through an alias", "local f = math.floor\nreturn f(x)", {0}},
        },
        options);

    // an entry disables an id, so the constructor name takes vector.create with it
    const char* constructor[] = {"vec", nullptr};

    // The name vec resolves to VBF_VECTOR through the constructor option, and that id is then
    // switched off for both spellings.
    CompileOptions vectors;
    vectors.vectorCtor = "vec";
    vectors.disabledBuiltinNames = constructor;
    EXPECT_EQ(idsOf("return vec(1, 2), vector.create(1, 2), math.abs(x)", vectors), (std::vector<int>{0, 0, VBF_MATH_ABS}));
}

TEST(Builtins, InfoFlagsOnlyFixedParameterCounts)
{
    // builtins whose missing argument differs from an explicit nil
    const int nilSensitive[] = {VBF_TYPE, VBF_TYPEOF, VBF_TOSTRING, VBF_RAWGET, VBF_RAWSET, VBF_RAWEQUAL, VBF_GETMETATABLE, VBF_SETMETATABLE};

    // Runs over the ids by number, from 0 for no builtin up to the last buffer id, so an id added
    // after that one needs a new upper bound here.
    for (int id = 0; id <= VBF_BUFFER_WRITEINTEGER; ++id)
    {
        SCOPED_TRACE(id);
        BuiltinInfo info = getBuiltinInfo(id);

        bool sensitive = std::find(std::begin(nilSensitive), std::end(nilSensitive), id) != std::end(nilSensitive);
        bool missingAsNil = (info.flags & BuiltinInfo::Flag_MissingAsNil) != 0;

        // A negative parameter count means a variable number of arguments, where a missing one
        // cannot be read as nil. A fixed count gets the flag unless the builtin can tell the two
        // apart, as type() can tell type(nil) from type().
        EXPECT_EQ(missingAsNil, info.params >= 0 && !sensitive);
        // The lowest allowed result count, -1, stands for a variable number of results.
        EXPECT_GE(info.results, -1);
    }
}

// Recognition agrees with the table for the source text of every callee it names, which come to the counts of
// the id list: 132 ids, one of them substituted by the compiler, and four ids with a second name.
TEST(Builtins, EveryNamedCalleeIsRecognisedAsItsId)
{
    std::string source;
    std::vector<int> ids;

    for (const BuiltinFunction& row : kBuiltinFunctions)
        for (auto [library, name] : {std::pair(row.library, row.name), std::pair(row.aliasLibrary, row.alias)})
            if (name)
            {
                // The arguments have the shape that select needs, a first value and then the
                // variable arguments, so one call form suits all rows. A row without a library is
                // a global and gets no dot.
                source += (library ? std::string(library) + "." : std::string()) + name + "(x, ...)\n";
                ids.push_back(row.id);
            }

    // 131 named ids plus four second names give 135 calls; the set in the next check drops the
    // repeats.
    EXPECT_EQ(ids.size(), 135u);
    EXPECT_EQ(std::set<int>(ids.begin(), ids.end()).size(), 131u);

    ScopedFlag<bool> integers(FFlag::VornIntegerFastcalls, true);

    {
        ScopedFlag<bool> buffers(FFlag::VornIntegerBufferFastcalls, true);
        EXPECT_EQ(idsOf(source), ids);
    }

    // without the buffer switch only buffer.readinteger and buffer.writeinteger are lost
    std::vector<int> found = idsOf(source);
    // The inner block has ended, so the buffer switch is back at its outside value, which this
    // count needs to be off.
    EXPECT_EQ(std::count(found.begin(), found.end(), 0), 2);
}

TEST(Builtins, ResultCountsDecideWhetherACallIsAnOpenValue)
{
    struct Case
    {
        const char* call;
        // In these rows only a builtin with exactly one result closes the call. Those with two, a
        // variable number or none stay open.
        bool open;
    } cases[] = {
        {"math.abs(x)", false},
        {"bit32.band(x, y)", false},
        {"string.sub(s, 1)", false},
        {"math.frexp(x)", true},
        {"math.modf(x)", true},
        {"string.byte(s, 1, 2)", true},
        {"table.unpack(t)", true},
        {"assert(x)", true},
        {"table.insert(t, x)", true},
        {"buffer.writeu8(b, 0, 1)", true},
    };

    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.call);
        std::string listing = compileMain(std::string("return ") + c.call, {2});
        // The operand -1 returns everything up to the stack top; a closed call returns a fixed
        // count.
        EXPECT_EQ(listing.find("RETURN R0 -1") != std::string::npos, c.open) << listing;
    }
}

// At level 2 an open last argument is cut to one value only for a builtin of fixed arity that reads a missing
// argument as nil; the others take the generic fast call.
TEST(Builtins, OpenLastArgumentIsCutWhereMissingReadsAsNil)
{
    // The number after the opcode is the builtin id. The trailing space keeps id 5 from matching
    // 50, and the digit in FASTCALL1 or FASTCALL2 keeps those from matching the generic form. In
    // math.atan2(f()) the open call could supply both arguments, so it must not be cut to one.
    struct Case
    {
        const char* call;
        const char* fastcall;
    } cases[] = {
        {"math.abs(f())", "FASTCALL1 2 "},
        {"math.atan2(x, f())", "FASTCALL2 5 "},
        {"type(f())", "FASTCALL 40 "},
        {"tostring(f())", "FASTCALL 63 "},
        {"math.max(f())", "FASTCALL 18 "},
        {"math.atan2(f())", "FASTCALL 5 "},
    };

    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.call);
        // Taking x from the variable arguments keeps it unknown at compile time, so the call
        // cannot be folded away.
        std::string listing = compileMain(std::string("local x = ...\nreturn ") + c.call, {2});
        EXPECT_NE(listing.find(c.fastcall), std::string::npos) << listing;
    }
}
