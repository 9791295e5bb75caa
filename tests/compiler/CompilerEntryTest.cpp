/*
 * Compiles short sources in process and checks what is decided for a module as a whole: its
 * optimization level, native flags, error blobs, option limits and the state of its globals and
 * locals. The helpers reduce a compile to one observable, such as the flags of the main function,
 * the presence of a remark or the bytes of the blob. Many tests then compare two compiles that
 * must agree, or a probe with and without the line that should change it. The value tracking tests
 * skip code generation and run the parser and the tracking pass directly.
 */
#include "CompilerTestHelpers.h"

#include "../../compiler/src/ValueTracking.h"

#include <limits>

using namespace Vorn;
using namespace Vorn::CompilerTest;

namespace
{

// Goes through the written blob rather than the builder, so a flag counts only if it survives
// serialization.
uint8_t mainFlags(const std::string& source, CompileOptions options = {})
{
    BytecodeBuilder bcb;
    compileOrThrow(bcb, source, options);

    BlobReader::Blob blob = BlobReader::read(bcb.getBytecode());
    return blob.functions.at(blob.mainFunction).flags;
}

// The compile starts at optimization level 1, so a remark that belongs to level 2 shows that
// something in the source raised the level.
bool hasRemark(const std::string& source, const char* remark)
{
    return compileListing(source, {1, 1}, BytecodeBuilder::DumpCode | BytecodeBuilder::DumpRemarks).find(remark) != std::string::npos;
}

// Level 2 shows in the remark about a call of a variadic local function.
const char* const kLevelTwoProbe = "local function f(...) end\nf()";
const char* const kLevelTwoRemark = "REMARK inlining failed: function is variadic";

// The blob of a module whose first statements are walked as the parser completes them, the rest when it is finished.
std::string compileHandingOver(const std::string& source, const CompileOptions& options, size_t handOver)
{
    Allocator allocator;
    AstNameTable names(allocator);
    BytecodeBuilder bcb;
    // The compilation has to exist before parsing starts, because the callback below walks
    // statements into it from inside Parser::parse.
    ModuleCompilation compilation(bcb, names, options, 1);

    // Counts the statements completed so far. With handOver 1 the test 0 < 1 walks the first
    // statement and 1 < 1 leaves the second to finish.
    size_t handed = 0;
    ParseOptions parseOptions;
    parseOptions.onTopLevelStatement = [&](AstStat* stat, const std::vector<HotComment>& hotcomments) {
        if (handed++ < handOver)
            compilation.walk(stat, hotcomments);
    };

    ParseResult result = Parser::parse(source.data(), source.size(), names, allocator, parseOptions);
    EXPECT_TRUE(result.errors.empty());

    // This takes the whole parse result, including the statements that were already walked.
    compilation.finish(result);
    return bcb.getBytecode();
}

} // namespace

// Whatever a later statement reveals about the module (directives, getfenv, written globals and locals, native
// functions, table stores) has to reach the statements walked before it was parsed.
TEST(CompilerEntry, WalkingWhileParsingChangesNothing)
{
    const char* const mutables[] = {"counter", nullptr};

    // In several sources the telling line comes late: with one statement handed over,
    // print(math.floor(2.5)) is walked before getfenv(1) has been parsed. In the last source the
    // directive follows a statement, so it must stay without effect on both paths.
    const char* const sources[] = {
        "",
        "-- nothing but a comment",
        "--!optimize 2\nlocal function f(...) end\nf()",
        "--!native\nlocal t = {}\nt.x = 1\nreturn t",
        "print(math.floor(2.5))\nlocal e = getfenv(1)\nreturn e",
        "print(math.abs(-1))\nsetfenv(1, {})",
        "print(counter, math.pi)\ncounter = 1\n_G.x = 1\n_G = {}",
        "local a = 1\nprint(a)\n@native local function h() return a end",
        "local limit = 10\nlocal function f() return limit end\nlimit = 20\nreturn f",
        "local t = {}\nt.a = 1\nt.b = 2\nreturn t",
        "print(\"a\" .. \"b\")\n--!native\nreturn 1",
    };

    for (const char* source : sources)
    {
        for (int level = 0; level <= 2; ++level)
        {
            CompileOptions options;
            options.optimizationLevel = level;
            options.mutableGlobalNames = mutables;

            BytecodeBuilder whole;
            compileOrThrow(whole, source, options);

            // The largest size_t hands over every statement, leaving none of them to be walked
            // first by finish.
            for (size_t handOver : {size_t(1), size_t(2), std::numeric_limits<size_t>::max()})
            {
                SCOPED_TRACE(std::string(source) + " at level " + std::to_string(level) + ", handing over " + std::to_string(handOver));
                EXPECT_EQ(compileHandingOver(source, options, handOver), whole.getBytecode());
            }
        }
    }
}

// A global that the module assigns is written, though also declared mutable, wherever the assignment is.
TEST(CompilerEntry, AssignedMutableGlobalsAreReadAsWritten)
{
    const char* const mutables[] = {"counter", nullptr};
    CompileOptions options;
    options.mutableGlobalNames = mutables;

    BytecodeBuilder bcb;
    bcb.setDumpFlags(BytecodeBuilder::DumpCode);
    compileOrThrow(bcb, "print(counter)\ncounter = 1", options);

    std::string listing = bcb.dumpEverything();
    // R1 is the argument slot above print, which sits in R0 as the called function.
    EXPECT_NE(listing.find("GETGLOBAL R1 K2 ['counter']"), std::string::npos) << listing;
}

TEST(CompilerEntry, DirectiveComments)
{
    EXPECT_EQ(compileMain("--!optimize 0\nprint(x)", {1, 0}), compileMain("print(x)", {0, 0}));
    // Without the space this is no directive, and the level stays at 1.
    EXPECT_EQ(compileMain("--!optimize0\nprint(x)", {1, 0}), compileMain("print(x)", {1, 0}));

    // The probe alone gives no remark, which shows that the remarks expected below come from the
    // directives.
    EXPECT_FALSE(hasRemark(kLevelTwoProbe, kLevelTwoRemark));
    // A number above 2 still brings the behaviour of level 2.
    EXPECT_TRUE(hasRemark(std::string("--!optimize 5\n") + kLevelTwoProbe, kLevelTwoRemark));

    // a later directive overrides an earlier one
    EXPECT_FALSE(hasRemark(std::string("--!optimize 2\n--!optimize 1\n") + kLevelTwoProbe, kLevelTwoRemark));

    EXPECT_TRUE(hasRemark(std::string("--!native\n") + kLevelTwoProbe, kLevelTwoRemark));
    // The directive does two things: it raises the level, as the line above shows, and it sets the
    // module flag.
    EXPECT_EQ(mainFlags("--!native\nprint()") & VPF_NATIVE_MODULE, VPF_NATIVE_MODULE);

    // after the first statement it is no directive
    EXPECT_EQ(mainFlags("print()\n--!native") & VPF_NATIVE_MODULE, 0);
    EXPECT_FALSE(hasRemark(std::string("print()\n--!optimize 2\n") + kLevelTwoProbe, kLevelTwoRemark));
}

TEST(CompilerEntry, NativeAttributeMarksTheModule)
{
    const char* source = "@native local function f() end";

    // Masking with both flags makes each comparison also prove that the other bit is clear. The
    // attribute on f marks the main function, and the directive takes its place when both are
    // present.
    EXPECT_EQ(mainFlags(source) & (VPF_NATIVE_FUNCTION | VPF_NATIVE_MODULE), VPF_NATIVE_FUNCTION);
    EXPECT_EQ(mainFlags(std::string("--!native\n") + source) & (VPF_NATIVE_FUNCTION | VPF_NATIVE_MODULE), VPF_NATIVE_MODULE);
    // The attribute sits on g, yet the remark concerns the call of f: the level rises for the
    // whole module.
    EXPECT_TRUE(hasRemark(std::string("@native local function g() end\n") + kLevelTwoProbe, kLevelTwoRemark));
}

// The level is raised only once the module has been walked, so the analyses of level 1 and above must
// still cover the whole module.
TEST(CompilerEntry, NativeAttributeBelowLevelOneRunsEveryAnalysis)
{
    // The first source needs table shapes, constant fields and builtins to be known, the second
    // needs getfenv to be noticed. If an analysis were skipped at level 0, its listing could
    // differ from the one at level 2.
    const char* const sources[] = {
        "@native local function f() end\nlocal t = {}\nt.a = 1\nt[1] = 2\nlocal k = {x = 3}\nreturn math.abs(k.x), t",
        "@native local function f() end\ngetfenv()\nreturn math.abs(-1)",
    };

    for (const char* source : sources)
        EXPECT_EQ(compileListing(source, {0, 0}), compileListing(source, {2, 0})) << source;
}

// Table shapes are predicted during the module walk, yet as if the targets of assignments were not walked.
TEST(CompilerEntry, TableShapesIgnoreStoresInsideAssignmentTargets)
{
    std::string listing = compileListing("local x = {}\nx[(function() local t = {} t.a = 1 return t end)()] = 1\nlocal u = {}\nu.a = 1\nreturn u");

    // The inner t gets no size hint although t.a is stored right after, since its function is part
    // of an assignment target. The table u, with the same kind of store in a plain statement, gets
    // a hint of 1.
    EXPECT_NE(listing.find("NEWTABLE R0 0 0\nLOADN R1 1\nSETTABLEKS R1 R0 K0 ['a']"), std::string::npos) << listing;
    EXPECT_NE(listing.find("NEWTABLE R1 1 0"), std::string::npos) << listing;
}

// Folding of builtin calls is off once the module can change its environment; builtins are still fast-called.
TEST(CompilerEntry, FenvTurnsOffBuiltinFolding)
{
    EXPECT_EQ(compileMain("return math.abs(-1)", {2, 0}), "LOADN R0 1\nRETURN R0 1\n");

    // The bare getfenv() call is enough, though its result is dropped. The argument -1 is now
    // loaded at run time, and L0 lies just past the ordinary import and call that stay behind
    // FASTCALL1.
    EXPECT_EQ(compileMain("getfenv()\nreturn math.abs(-1)", {2, 0}), R"(GETIMPORT R0 1 [getfenv]
CALL R0 0 0
LOADN R1 -1
FASTCALL1 2 R1 L0
GETIMPORT R0 4 [math.abs]
CALL R0 1 1
L0: RETURN R0 1
)");
}

TEST(CompilerEntry, UserdataTypeLimit)
{
    std::vector<std::string> storage;
    for (int i = 0; i < 33; ++i)
        storage.push_back("T" + std::to_string(i));

    // Pointers are taken only once storage has its final size. A push_back that regrows it would
    // move the strings, and short strings may keep their characters inside the moved object.
    std::vector<const char*> names;
    for (const std::string& name : storage)
        names.push_back(name.c_str());

    // none of the names occurs in the source; the count alone decides
    names.push_back(nullptr);

    // taken after the last push_back, which may move the array
    CompileOptions options;
    options.userdataTypeNames = names.data();

    BytecodeBuilder bcb;
    try
    {
        compileOrThrow(bcb, "print()", options);
        FAIL() << "33 userdata types were accepted";
    }
    catch (const CompileError& e)
    {
        EXPECT_STREQ(e.what(), "Exceeded userdata type limit in the compilation options");
        EXPECT_EQ(e.getLocation().begin.line, 0u);
    }

    // Ends the list after T0 to T31. The options still point at this array, so the second compile
    // sees 32 names and accepts them.
    names[32] = nullptr;
    BytecodeBuilder accepted;
    EXPECT_NO_THROW(compileOrThrow(accepted, "print()", options));
}

TEST(CompilerEntry, CompileReturnsTheFirstErrorAsAnErrorBlob)
{
    const std::string source = "local x =\nlocal y = )";

    Allocator allocator;
    AstNameTable names(allocator);
    ParseResult result = Parser::parse(source.c_str(), source.size(), names, allocator);
    ASSERT_GE(result.errors.size(), 2u);

    const ParseError& first = result.errors[0];
    // Locations count lines from 0 and messages from 1, hence the + 1.
    EXPECT_EQ(compile(source), BytecodeBuilder::getError(":" + std::to_string(first.getLocation().begin.line + 1) + ": " + first.what()));

    EXPECT_EQ(compile("\n" + std::string("local function f(") + repeat("a", 256, ", ") + ") end"),
        BytecodeBuilder::getError(":2: Out of registers when trying to allocate 256 registers: exceeded limit 255"));

    std::string blob = compile("print()");
    EXPECT_NO_THROW(BlobReader::read(blob));
}

TEST(CompilerEntry, SourceFormThrowsParseErrors)
{
    BytecodeBuilder bcb;
    // Unlike compile, which returns parse errors as a blob, this form throws them.
    EXPECT_THROW(compileOrThrow(bcb, std::string("local = 1")), ParseErrors);
}

TEST(CompilerEntry, EscapeAndAppend)
{
    std::string buffer = "x";
    // Each of the three percent signs is doubled, and the text already in the buffer is kept.
    escapeAndAppend(buffer, "a%b%%", 5);
    EXPECT_EQ(buffer, "xa%%b%%%%");

    // The length decides how much is copied, not the terminator: 3 takes "pla" from "plain".
    escapeAndAppend(buffer, "plain", 3);
    EXPECT_EQ(buffer, "xa%%b%%%%pla");
}

TEST(CompilerEntry, CustomStringConstantLimit)
{
    alignas(8) char storage[64] = {};
    CompileConstant* constant = reinterpret_cast<CompileConstant*>(storage);

    setCompileConstantString(constant, "abc", 3);

    try
    {
        // The cast comes before the + 1, since the sum would wrap to 0 in 32 bits. The text is
        // only "abc", so the length has to be rejected before that many characters are read.
        setCompileConstantString(constant, "abc", size_t(std::numeric_limits<uint32_t>::max()) + 1);
        FAIL() << "an oversized string was accepted";
    }
    catch (const CompileError& e)
    {
        EXPECT_STREQ(e.what(), "Exceeded custom string constant length limit");
        EXPECT_EQ(e.getLocation().begin.line, 0u);
        EXPECT_EQ(e.getLocation().end.column, 0u);
    }
}

namespace
{

// Parses a source and runs value tracking on it, keeping everything the results point into alive.
// The allocator is declared first because names is built from it and the syntax tree lives in it,
// so it is also destroyed last.
struct Tracked
{
    Allocator allocator;
    AstNameTable names{allocator};
    ParseResult result;

    DenseHashMap<AstName, Compile::Global> globals{AstName()};
    DenseHashMap<AstLocal*, Compile::Variable> variables{nullptr};

    // Locals are found by name alone, so two locals of the same name would share one entry. Test
    // sources should give each local its own name.
    DenseHashMap<std::string, AstLocal*> byName{""};

    explicit Tracked(const std::string& source, const char* const* mutableGlobals = nullptr)
    {
        result = Parser::parse(source.c_str(), source.size(), names, allocator);
        EXPECT_TRUE(result.errors.empty());

        // Mutable globals are entered before the walk, and an assignment found by the walk must
        // still end up as Written.
        Compile::assignMutable(globals, names, mutableGlobals);
        Compile::trackValues(globals, variables, result.root);

        for (auto& [local, variable] : variables)
            byName[local->name.value] = local;
    }

    // Null when the source has no local of that name, so tests assert the result before they look
    // inside.
    const Compile::Variable* variable(const char* name)
    {
        AstLocal** local = byName.find(name);
        return local ? variables.find(*local) : nullptr;
    }

    Compile::Global global(const char* name)
    {
        return Compile::getGlobalState(globals, names.get(name));
    }

    // Looks in the map itself, to tell a global that was entered from one that was not. A name
    // absent from the name table has a null value and counts as having no entry.
    bool hasGlobalEntry(const char* name)
    {
        AstName n = names.get(name);
        return n.value && globals.contains(n);
    }
};

} // namespace

TEST(CompilerValueTracking, LocalsAndGlobals)
{
    const char* mutables[] = {"m", "unused", nullptr};

    Tracked t("local a = 1\n"
              "local b, c = f()\n"
              "local function g(p) a = 2 end\n"
              "local h\n"
              "function h() end\n"
              "x.y = 1\n"
              "z = 1\n"
              "m = 1\n"
              "return _G",
        mutables);

    ASSERT_TRUE(t.variable("a"));
    EXPECT_TRUE(t.variable("a")->written); // assigned only inside a nested function
    EXPECT_TRUE(t.variable("a")->init && t.variable("a")->init->is<AstExprConstantNumber>());

    // In local b, c = f() the call is the initializer of b, while c has none even though it may
    // receive the second result.
    EXPECT_TRUE(t.variable("b")->init && t.variable("b")->init->is<AstExprCall>());
    EXPECT_EQ(t.variable("c")->init, nullptr);
    EXPECT_FALSE(t.variable("b")->written);

    // A local function counts as an initialized local that is not written. By contrast, function
    // h() assigns to the existing local h and marks it written.
    EXPECT_TRUE(t.variable("g")->init && t.variable("g")->init->is<AstExprFunction>());
    EXPECT_FALSE(t.variable("g")->written);
    ASSERT_TRUE(t.variable("p"));
    EXPECT_EQ(t.variable("p")->init, nullptr);

    EXPECT_TRUE(t.variable("h")->written);

    EXPECT_FALSE(t.hasGlobalEntry("x")); // only the object of a field store is read
    EXPECT_EQ(t.global("z"), Compile::Global::Written);
    EXPECT_EQ(t.global("m"), Compile::Global::Written); // assigned, though also mutable
    // The list does not name _G, but the source reads it, which is enough to make it mutable.
    EXPECT_EQ(t.global("_G"), Compile::Global::Mutable);
    EXPECT_FALSE(t.hasGlobalEntry("unused"));
}

TEST(CompilerValueTracking, UnnamedMutableGlobalsGetNoEntry)
{
    const char* mutables[] = {"m", nullptr};
    Tracked t("return m", mutables);

    // With _G absent from the source, no entry is made for it, while m is read but not assigned
    // and so stays Mutable.
    EXPECT_FALSE(t.hasGlobalEntry("_G"));
    EXPECT_EQ(t.global("m"), Compile::Global::Mutable);
}
