/*
 * Checks which numeric loops the compiler unrolls at optimization level 2, and what the copies
 * look like. The first test reads the decision from the remark and confirms it against the code.
 * The other two compare whole listings from mainWithRemarks, so a change in instructions,
 * registers, labels or remark text shows up there.
 */
#include "RemarksListing.h"

#include <gtest/gtest.h>

#include <string>

using namespace Vorn;
using namespace Vorn::CompilerTest;

TEST(Unroll, DecisionsAndTheirRemarks)
{
    struct Case
    {
        // The iteration count includes both ends when the step hits them: 10, 1, -3 visits 10, 7,
        // 4 and 1, and at cost 5 a copy makes 20. Three calls cost 12 a copy, so ten copies reach
        // 120 and are refused.
        const char* source;
        const char* remark;
    } cases[] = {
        // a store costs 1 a copy; twice that without the constant loop variable, plus the loop itself
        {"local t = {} for i = 1, 25 do t[i] = i end", "loop unroll succeeded (iterations 25, cost 25, profit 2.00x)"},
        {"local t = {} for i = 1, 26 do t[i] = i end", "loop unroll failed: too many iterations (26)"},
        {"local t = {} for i = 1, 25 do t[i] = i * 2 end", "loop unroll succeeded (iterations 25, cost 25, profit 3.00x)"},
        {"for i = 1, 10 do g() g() g() end", "loop unroll failed: too expensive (iterations 10, cost 120, profit 1.08x)"},
        {"for i = 1, 3 do i = i + 1 g(i) end", "loop unroll failed: mutable loop variable"},
        {"for i = 1, 3, 0 do g(i) end", "loop unroll failed: invalid iteration count"},
        {"for i = 1.5, 3 do g(i) end", "loop unroll failed: invalid iteration count"},
        {"for i = 1, 'x' do g(i) end", "loop unroll failed: invalid iteration count"},
        {"for i = 1, 40000 do g(i) end", "loop unroll failed: invalid iteration count"},
        {"for i = 10, 1, -3 do g(i) end", "loop unroll succeeded (iterations 4, cost 20, profit 1.20x)"},
    };

    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.source);
        std::string listing = mainWithRemarks(c.source);

        // The line break is part of the search, so the remark must end exactly there.
        EXPECT_NE(listing.find(std::string("REMARK ") + c.remark + "\n"), std::string::npos) << listing;

        // 21 is the length of the compared text. FORNPREP starts a real loop, so it must be absent
        // exactly when the remark reports success.
        bool unrolled = strncmp(c.remark, "loop unroll succeeded", 21) == 0;
        EXPECT_EQ(listing.find("FORNPREP") == std::string::npos, unrolled) << listing;
    }
}

TEST(Unroll, CopiesUseTheFoldedLoopValue)
{
    // i takes the values 10, 6 and 2, so both the products 20, 12 and 4 and the table indices are
    // constants in the copies. No loop register or jump is left.
    EXPECT_EQ(mainWithRemarks("local t = {} for i = 10, 1, -4 do t[i] = i * 2 end"), R"(REMARK allocation: table hash 0
NEWTABLE R0 0 0
REMARK loop unroll succeeded (iterations 3, cost 3, profit 3.00x)
LOADN R1 20
SETTABLEN R1 R0 10
LOADN R1 12
SETTABLEN R1 R0 6
LOADN R1 4
SETTABLEN R1 R0 2
RETURN R0 0
)");

    // a loop that does not run leaves no code
    EXPECT_EQ(mainWithRemarks("for i = 1, 0 do g(i) end"), R"(REMARK loop unroll succeeded (iterations 0, cost 0, profit 3.00x)
RETURN R0 0
)");

    // below level 2 loops stay loops and nothing is remarked
    EXPECT_EQ(mainWithRemarks("for i = 1, 2 do g(i) end", 1).find("REMARK"), std::string::npos);
}

TEST(Unroll, ContinueEndsTheCopyAndBreakLeavesTheLastOne)
{
    // In the first copy continue jumps to L0, where the second copy starts, and break to L1 behind
    // both. In the last copy nothing follows, so both go to L1.
    EXPECT_EQ(mainWithRemarks("local x = ... for i = 1, 2 do if x then break end if x then continue end x[i] = 0 end"), R"(GETVARARGS R0 1
REMARK loop unroll succeeded (iterations 2, cost 10, profit 1.20x)
JUMPIF R0 L1
JUMPIF R0 L0
LOADN R1 0
SETTABLEN R1 R0 1
L0: JUMPIF R0 L1
JUMPIF R0 L1
LOADN R1 0
SETTABLEN R1 R0 2
L1: RETURN R0 0
)");
}
