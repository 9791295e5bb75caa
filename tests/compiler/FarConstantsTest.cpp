#include "RemarksListing.h"

VORN_FASTFLAG(VornCompileStringInterpTargetTop)

using namespace Vorn;
using namespace Vorn::CompilerTest;

namespace
{

// The listing after the module's first 32768 string constants, which a list of that many strings
// adds ahead of everything else.
std::string listingAfterFarConstants(const std::string& tail)
{
    std::string source = "local list = {" + repeat("\"s", 32768, "\", ") + "\"}\n" + tail;
    std::string listing = mainWithRemarks(source, 1);

    const std::string lastBatch = "SETLIST R0 R1 16 [32753]\n";
    size_t end = listing.find(lastBatch);
    EXPECT_NE(end, std::string::npos);

    return "\n" + listing.substr(end + lastBatch.size());
}

} // namespace

// Constants past the 16-bit operand of DUPTABLE, DUPCLOSURE and LOADK: the template and the shared
// closure are still added, but the table is built field by field and the closure created anew.
TEST(FarConstants, TemplatesClosuresAndFormatsBeyondTheOperand)
{
    ScopedFlag<bool> targetTop(FFlag::VornCompileStringInterpTargetTop, true);

    EXPECT_EQ(listingAfterFarConstants("return {x = 1, y = list}, function() end, `{list}!`"), R"(
REMARK allocation: table template 2
NEWTABLE R1 2 0
LOADN R2 1
SETTABLEKS R2 R1 K32768 ['x']
SETTABLEKS R0 R1 K32770 ['y']
REMARK allocation: closure with 0 upvalues
NEWCLOSURE R2 P0
LOADKX R3 K32773 ['%*!']
MOVE R5 R0
NAMECALL R3 R3 K32774 ['format']
CALL R3 2 1
RETURN R1 3
)");
}
