/*
 * Checks when the compiler puts a function's body in place of a call, and what bytecode comes out.
 * Sources are compiled to text listings whose REMARK lines give the decision, its cost and its
 * profit; tests of a limit search for a remark, while tests of argument handling compare the whole
 * main function. The printed profit follows from the cost as (cost * 100 + 300) / cost, held at
 * 300 and shown divided by 100: cost 4 gives 175, so 1.75x, and cost 1 would give 400, so 3.00x.
 */
#include "RemarksListing.h"

#include <gtest/gtest.h>

#include <string>

using namespace Vorn;
using namespace Vorn::CompilerTest;

TEST(Inline, SmallLocalFunctionIsCompiledInPlace)
{
    // the parameter shares the argument's register and the final return falls through
    EXPECT_EQ(mainWithRemarks("local function f(a) return a end local x = ... local y = f(x) return y"), R"(DUPCLOSURE R0 K0 []
GETVARARGS R1 1
REMARK inlining succeeded (cost 0, profit 3.00x, depth 0)
MOVE R2 R1
RETURN R2 1
)");

    // below level 2 the call stays and nothing is remarked
    EXPECT_EQ(mainWithRemarks("local function f(a) return a end local x = ... local y = f(x) return y", 1), R"(DUPCLOSURE R0 K0 []
GETVARARGS R1 1
MOVE R2 R0
MOVE R3 R1
CALL R2 1 1
RETURN R2 1
)");
}

TEST(Inline, Refusals)
{
    struct Case
    {
        const char* source;
        const char* remark;
    } cases[] = {
        // a function that may return other than one value is called for all results
        {"local function f(a) g(a) end local x = ... return f(x)", "inlining failed: can't convert fixed returns to multret"},
        {"local function f(a) local r = f(a) return r end", "inlining failed: can't inline recursive calls"},
        {"local function f(...) return ... end local y = f(1) return y", "inlining failed: function is variadic"},
        {"local function f(a) return a end local y = f(1) getfenv() return y", "inlining failed: module uses getfenv/setfenv"},
    };

    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.source);
        // The whole module is listed instead of the main function alone, since in the recursive
        // case the refused call is inside f itself.
        std::string listing = compileListing(c.source, Levels{2}, BytecodeBuilder::DumpCode | BytecodeBuilder::DumpRemarks);

        EXPECT_NE(listing.find(std::string("REMARK ") + c.remark + "\n"), std::string::npos) << listing;
        EXPECT_EQ(listing.find("inlining succeeded"), std::string::npos) << listing;
        EXPECT_NE(listing.find("CALL "), std::string::npos) << listing;
    }
}

TEST(Inline, CostAboveTheBoostedThresholdIsRefused)
{
    // 20 calls cost 80; (80 * 100 + 300) / 80 gives a boost of 103 and a threshold of 25
    std::string source = "local function f(a) ";
    for (int i = 0; i < 20; ++i)
        source += "g() ";
    source += "end local x = ... f(x)";
    std::string listing = mainWithRemarks(source);

    // 8300 / 80 is 103.75, cut to 103 and printed as 1.03x; the cost of 80 is far above the
    // threshold of 25.
    EXPECT_NE(listing.find("REMARK inlining failed: too expensive (cost 80, profit 1.03x)\n"), std::string::npos) << listing;
}

TEST(Inline, RegisterPressure)
{
    // more than 128 registers in use at the call
    std::string busy = "local function f(a) return a end local " + repeat("v", 129, ", ") + " = ... local y = f(v0) return y";
    // f takes one register and v0 to v128 another 129, so 130 are in use at the call. The body
    // itself is tiny, so the caller's registers are what refuses it.
    EXPECT_NE(mainWithRemarks(busy).find("REMARK inlining failed: high register pressure\n"), std::string::npos);

    // a body that needs more than 32 registers
    std::string big = "local function f(a) local " + repeat("w", 33, ", ") + " = a return w0 end local x = ... local y = f(x) return y";
    // w0 to w32 are 33 locals, one over the limit, while the caller holds only a few registers.
    EXPECT_NE(mainWithRemarks(big).find("REMARK inlining failed: high register pressure\n"), std::string::npos);
}

TEST(Inline, NestingStopsAtTheDepthLimitAndAtRecursion)
{
    std::string source = "local function f0(a) return a end\n";

    // Each function calls the one before it, so inlining f5 into the main function opens nested
    // frames: f5 at depth 0, f4 at 1, down to f1 at 4.
    for (int i = 1; i <= 5; ++i)
        source += "local function f" + std::to_string(i) + "(a) return f" + std::to_string(i - 1) + "(a) end\n";

    source += "local x = ... local y = f5(x) return y";

    std::string listing = mainWithRemarks(source);

    for (int depth = 0; depth < 5; ++depth)
        EXPECT_NE(listing.find("REMARK inlining succeeded (cost 4, profit 1.75x, depth " + std::to_string(depth) + ")\n"), std::string::npos)
            << listing;

    // f0 would need a sixth frame, so the call to it in the body of f1 stays a CALL.
    EXPECT_NE(listing.find("REMARK inlining failed: too many inlined frames\n"), std::string::npos) << listing;
    EXPECT_NE(listing.find("CALL "), std::string::npos) << listing;

    // the body of an inlined function calls that function again
    std::string self =
        mainWithRemarks("local function f(a) if a then local r = f(nil) return r end return a end local x = ... local y = f(x) return y");
    // The outer call is inlined; f(nil) inside the copied body is refused because a frame for f is
    // already open.
    EXPECT_NE(self.find("REMARK inlining succeeded"), std::string::npos) << self;
    EXPECT_NE(self.find("REMARK inlining failed: can't inline recursive calls\n"), std::string::npos) << self;
}

// A parameter that is not written can stand for the argument's own register or constant. So inc(2)
// folds 2 + 1 into a LOADN of 3, while a = g needs a copy in R3, since writing to R1 would change
// the caller's x. For f(h()), h is called for two results in R2 and R3, and b is read from R3.
TEST(Inline, ArgumentsAndParameters)
{
    struct Case
    {
        const char* name;
        const char* source;
        // A return writes the call's target register, then jumps to the end unless the end follows
        // directly. In the early return case both paths write R2; without JUMP L1, the MOVE at L0
        // would overwrite g with a.
        const char* expected;
    } cases[] = {
        {
            "constant arguments fold the body",
            "local function inc(x) return x + 1 end local y = inc(2) return y",
            R"(DUPCLOSURE R0 K0 []
REMARK inlining succeeded (cost 0, profit 3.00x, depth 0)
LOADN R1 3
RETURN R1 1
)",
        },
        {
            "a missing argument is nil",
            "local function f(a) return a end local y = f() return y",
            R"(DUPCLOSURE R0 K0 []
REMARK inlining succeeded (cost 0, profit 3.00x, depth 0)
LOADNIL R1
RETURN R1 1
)",
        },
        {
            "extra arguments are evaluated after the bound ones",
            "local function f(a) return a end local x = ... local y = f(x, g()) return y",
            R"(DUPCLOSURE R0 K0 []
GETVARARGS R1 1
REMARK inlining succeeded (cost 0, profit 3.00x, depth 0)
GETIMPORT R3 2 [g]
CALL R3 0 1
MOVE R2 R1
RETURN R2 1
)",
        },
        {
            "an open last argument fills every remaining parameter",
            "local function f(a, b) return b end local y = f(h()) return y",
            R"(DUPCLOSURE R0 K0 []
REMARK inlining succeeded (cost 0, profit 3.00x, depth 0)
GETIMPORT R2 2 [h]
CALL R2 0 2
MOVE R1 R3
RETURN R1 1
)",
        },
        {
            "a written parameter gets a register of its own",
            "local function f(a) a = g return a end local x = ... local y = f(x) return y",
            R"(DUPCLOSURE R0 K0 []
GETVARARGS R1 1
REMARK inlining succeeded (cost 1, profit 3.00x, depth 0)
MOVE R3 R1
GETIMPORT R3 2 [g]
MOVE R2 R3
RETURN R2 1
)",
        },
        {
            "a body without a return leaves nil",
            "local function f(a) g(a) end local x = ... local y = f(x) return y",
            R"(DUPCLOSURE R0 K0 []
GETVARARGS R1 1
REMARK inlining succeeded (cost 5, profit 1.60x, depth 0)
GETIMPORT R3 2 [g]
MOVE R4 R1
CALL R3 1 0
LOADNIL R2
RETURN R2 1
)",
        },
        {
            "an early return jumps past the rest of the body",
            "local function f(a) if a then return g end return a end local x = ... local y = f(x) h(y)",
            R"(DUPCLOSURE R0 K0 []
GETVARARGS R1 1
REMARK inlining succeeded (cost 2, profit 2.50x, depth 0)
JUMPIFNOT R1 L0
GETIMPORT R2 2 [g]
JUMP L1
L0: MOVE R2 R1
L1: GETIMPORT R3 4 [h]
MOVE R4 R2
CALL R3 1 0
RETURN R0 0
)",
        },
    };

    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(mainWithRemarks(c.source), c.expected);
    }
}

TEST(Inline, BlobsOfInlinedAndUnrolledCodeAreWellFormedAtEveryLevel)
{
    // The sources mix a folded call with one taking varargs, a loop inside an inlined body, an
    // early return, a break, and closures that capture a loop variable or an inlined function's
    // parameter.
    const char* sources[] = {
        "local function inc(x) return x + 1 end local y = inc(2) local z = inc(...) return y + z",
        "local function f(a, b) local c = a for i = 1, 3 do c += i * b end return c end local y = f(...) return y, f(1, 2)",
        "local function f(a) if a then return g end local t = {} t.x = a return t end local y = f(...) return y",
        "local x = ... for i = 1, 4 do if x then break end local f = function() return i end x[i] = f end",
        "local function f(a) local function g() return a end return g end local h = f(...) return h",
    };

    // compileListing reads back every blob it compiles
    for (const char* source : sources)
        for (int optimization = 0; optimization <= 2; ++optimization)
            for (int debug = 0; debug <= 2; ++debug)
            {
                // Five sources at three optimization and three debug levels make 45 blobs, so the
                // trace names the failing combination.
                SCOPED_TRACE(std::string(source) + " -O" + std::to_string(optimization) + " -g" + std::to_string(debug));
                EXPECT_FALSE(compileListing(source, Levels{optimization, debug}).empty());
            }
}
