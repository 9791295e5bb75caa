#include "CompilerTestHelpers.h"

#include "../common/ScopedFlag.h"

VORN_FASTINT(VornCompileThreads)

using namespace Vorn;
using namespace Vorn::CompilerTest;

// A large module has its functions compiled on several threads. Function and string ids, and so
// the whole blob, must come out as compiling them on one thread gives them, and so must the error.
namespace
{

std::string compileWith(int threads, const std::string& source, int optimization, int debug)
{
    ScopedFlag<int> scope(FInt::VornCompileThreads, threads);

    CompileOptions options;
    options.optimizationLevel = optimization;
    options.debugLevel = debug;

    return compile(source, options);
}

// One top-level statement in the manner of a bundle of modules: a function with locals, loops,
// closures over its own locals and over a top-level table, and strings shared with other statements.
std::string statement(int i)
{
    std::string n = std::to_string(i);

    return "F[#F + 1] = function(...)\n"
           "    local name" + n + ", count = \"item" + std::to_string(i % 7) + "\", " + n + "\n"
           "    local list = {1, 2, \"shared\", name" + n + "}\n"
           "    for k = 1, count % 5 do\n"
           "        list[#list + 1] = string.format(\"%d:%s\", k, name" + n + ")\n"
           "    end\n"
           "    local function step(x) count = count + x; return count, list, Shared.key" + n + " end\n"
           "    if select(\"#\", ...) > 1 then return step(1) end\n"
           "    return function() return step(2), math.floor(count / 2), `{name" + n + "}!` end\n"
           "end\n";
}

std::string bundle(int statements, const std::string& middle = "", const std::string& late = "")
{
    std::string source = "local F = {}\nlocal Shared = {key0 = 1}\n";

    for (int i = 0; i < statements; ++i)
    {
        if (i == statements / 2)
            source += middle;

        if (i == statements * 7 / 8)
            source += late;

        source += statement(i);
    }

    return source + "return F\n";
}

} // namespace

TEST(ParallelCompile, BlobIsTheOneCompiledOnOneThread)
{
    // Functions of later runs read what the main function's code binds in the middle: constants, a table of constants
    // and functions; that code calls builtins of its own.
    const std::string middle = "local LIMIT = 10\nlocal KEYS = {a = LIMIT * 2, [\"b\" .. \"c\"] = 3}\n"
                               "local ROOT = math.sqrt(LIMIT)\nprint(math.max(ROOT, 1))\n"
                               "local function helper(a) return a end\nlocal alias = helper\n"
                               "F[#F + 1] = function() return alias(1) end\n";
    const std::string late = "F[#F + 1] = function() return LIMIT + 1, KEYS.a, KEYS.bc, math.abs(helper(2)), math.abs(alias(3)) end\n";

    const std::string sources[] = {
        bundle(1500),
        bundle(1500, middle, late),
    };

    for (const std::string& source : sources)
        for (int optimization = 0; optimization <= 1; ++optimization)
            for (int debug = 0; debug <= 2; ++debug)
            {
                SCOPED_TRACE("-O" + std::to_string(optimization) + " -g" + std::to_string(debug));

                std::string serial = compileWith(1, source, optimization, debug);
                ASSERT_EQ(serial[0], char(BytecodeBuilder::getVersion()));

                for (int threads : {2, 5})
                    EXPECT_EQ(compileWith(threads, source, optimization, debug), serial) << threads << " threads";
            }
}

TEST(ParallelCompile, FirstErrorInOrderIsReported)
{
    // a function with more live locals than registers fails to compile
    const std::string locals = repeat("v", 300, ", ");
    const std::string tooManyLocals = "F[#F + 1] = function(...) local " + locals + " = ... return " + locals + " end\n";
    const std::string source = bundle(1500, tooManyLocals, tooManyLocals);

    std::string serial = compileWith(1, source, 1, 1);
    ASSERT_EQ(serial[0], 0) << "the source must fail to compile";

    for (int threads : {2, 5})
        EXPECT_EQ(compileWith(threads, source, 1, 1), serial) << threads << " threads";
}
