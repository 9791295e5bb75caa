// Calls the instruction set has no word for: no word is placed, so the result must be refused
// rather than silently lack an instruction or carry an operand spilled into neighbouring fields.
#include "ListingText.h"

#include "Vorn/AssemblyBuilderA64.h"

#include <gtest/gtest.h>

#include <string.h>

using namespace Vorn::CodeGen;
using namespace Vorn::CodeGen::A64;

namespace
{

using Mem = AddressA64;

// Feeds the builder calls it has to turn down and pins down the values next to each limit. Every
// row of the table runs on a new builder: the call is made, the text it left is compared, and then
// finalize() must fail with no code placed. The remaining tests cover the accepting side, with the
// word count of nop and the static predicates that say whether a mask or float constant fits an
// immediate. The random operand ranges of the disassembly cross-check stay within the same limits,
// so a limit changed here may need changing there.
struct RefusedCall
{
    // Names the row in failure messages, where the lambda itself would say nothing.
    const char* what;
    // A plain function pointer, so the lambdas in the table cannot capture anything. Whatever a
    // row needs, such as a label, it creates inside its own body.
    void (*emit)(AssemblyBuilderA64& build);
    const char* listing; // the line still written, or "" when nothing is listed
};

// clang-format off
const RefusedCall kRefusedCalls[] = {
    // register kinds without a form: nothing is listed either
    {"fmov between general registers", [](AssemblyBuilderA64& a) { a.fmov(x0, x1); }, ""},
    {"fmov of different float sizes", [](AssemblyBuilderA64& a) { a.fmov(s0, d1); }, ""},
    {"fmov of a constant into x", [](AssemblyBuilderA64& a) { a.fmov(x0, 1.0); }, ""},
    {"fcvt of one size into itself", [](AssemblyBuilderA64& a) { a.fcvt(d0, d1); }, ""},
    {"fcvtzs from s", [](AssemblyBuilderA64& a) { a.fcvtzs(w0, s1); }, ""},
    {"scvtf into s", [](AssemblyBuilderA64& a) { a.scvtf(s0, w1); }, ""},
    {"fjcvtzs into x", [](AssemblyBuilderA64& a) { a.fjcvtzs(x0, d1); }, ""},
    {"ldr of kind none", [](AssemblyBuilderA64& a) { a.ldr(sp, Mem(x0)); }, ""},
    {"str of noreg", [](AssemblyBuilderA64& a) { a.str(noreg, Mem(x0, 8)); }, ""},
    {"ldrb into x", [](AssemblyBuilderA64& a) { a.ldrb(x0, Mem(x1)); }, ""},
    {"ldp of d registers", [](AssemblyBuilderA64& a) { a.ldp(d0, d1, Mem(x0)); }, ""},
    {"stp of mixed sizes", [](AssemblyBuilderA64& a) { a.stp(x0, w1, Mem(sp)); }, ""},
    {"mov between d registers", [](AssemblyBuilderA64& a) { a.mov(d0, d1); }, ""},
    {"fadd of general registers", [](AssemblyBuilderA64& a) { a.fadd(w0, w1, w2); }, ""},
    {"fsqrt of four lanes", [](AssemblyBuilderA64& a) { a.fsqrt(q0, q1); }, ""},
    {"faddp into q", [](AssemblyBuilderA64& a) { a.faddp(q0, q1); }, ""},
    {"fcmp of four lanes", [](AssemblyBuilderA64& a) { a.fcmp(q0, q1); }, ""},
    {"fcmp with zero of x", [](AssemblyBuilderA64& a) { a.fcmpz(x0); }, ""},
    {"fcsel of general registers", [](AssemblyBuilderA64& a) { a.fcsel(w0, w1, w2, ConditionA64::Equal); }, ""},
    {"cset always", [](AssemblyBuilderA64& a) { a.cset(w0, ConditionA64::Always); }, ""},

    // operands outside their fields are refused before they are listed
    {"add immediate of 4096", [](AssemblyBuilderA64& a) { a.add(x0, x1, 4096); }, ""},
    {"sub immediate of 5000", [](AssemblyBuilderA64& a) { a.sub(w0, w1, 5000); }, ""},
    {"cmp immediate of 4096", [](AssemblyBuilderA64& a) { a.cmp(x0, 4096); }, ""},
    {"cmn immediate of 65535", [](AssemblyBuilderA64& a) { a.cmn(w0, 65535); }, ""},
    {"empty mask", [](AssemblyBuilderA64& a) { a.and_(w0, w1, 0); }, ""},
    {"mask of all ones", [](AssemblyBuilderA64& a) { a.orr(x0, x1, 0xFFFFFFFF); }, ""},
    {"mask wrapping around bit 31", [](AssemblyBuilderA64& a) { a.eor(w0, w1, 0xF000000F); }, ""},
    {"mask of two runs", [](AssemblyBuilderA64& a) { a.tst(w0, 5); }, ""},
    {"fmov of 0.1", [](AssemblyBuilderA64& a) { a.fmov(d0, 0.1); }, ""},
    {"fmov of -0.0", [](AssemblyBuilderA64& a) { a.fmov(d0, -0.0); }, ""},
    {"fmov of 32", [](AssemblyBuilderA64& a) { a.fmov(q1, 32.0); }, ""},
    {"fmov of 1/16", [](AssemblyBuilderA64& a) { a.fmov(s0, 0.0625f); }, ""},
    {"tbz on bit 64", [](AssemblyBuilderA64& a) { Label l = a.setLabel(); a.tbz(x0, 64, l); }, ".L1:"},
    {"movz shifted by 8", [](AssemblyBuilderA64& a) { a.movz(x0, 1, 8); }, ""},
    {"movk shifted by 64", [](AssemblyBuilderA64& a) { a.movk(x0, 1, 64); }, ""},
    {"movn of w shifted by 32", [](AssemblyBuilderA64& a) { a.movn(w0, 1, 32); }, ""},
    {"ccmn immediate of 32", [](AssemblyBuilderA64& a) { a.ccmn(x1, 32, ConditionA64::Equal, 0); }, ""},
    {"pair offset beyond 63 units", [](AssemblyBuilderA64& a) { a.ldp(x0, x1, Mem(sp, 512)); }, ""},
    {"pair offset below -64 units", [](AssemblyBuilderA64& a) { a.stp(w0, w1, Mem(sp, -260)); }, ""},
    {"pair offset not a multiple of the size", [](AssemblyBuilderA64& a) { a.stp(x0, x1, Mem(sp, 4)); }, ""},
    {"pre-indexed pair", [](AssemblyBuilderA64& a) { a.stp(x29, x30, Mem(sp, -16, AddressKindA64::pre)); }, ""},
    {"shift by the register size", [](AssemblyBuilderA64& a) { a.lsl(w0, w1, 32); }, ""},
    {"rotate by 64", [](AssemblyBuilderA64& a) { a.ror(x0, x1, 64); }, ""},
    {"field past the top bit", [](AssemblyBuilderA64& a) { a.ubfx(w0, w1, 30, 4); }, ""},
    {"field of width 0", [](AssemblyBuilderA64& a) { a.sbfiz(x0, x1, 0, 0); }, ""},
    {"shifted register by 64", [](AssemblyBuilderA64& a) { a.add(x0, x1, x2, 64); }, ""},
    {"shifted w register by 32", [](AssemblyBuilderA64& a) { a.eor(w0, w1, w2, -32); }, ""},
    {"extended register shifted by 5", [](AssemblyBuilderA64& a) { a.add(x0, x1, w2, 5); }, ""},
    {"lane 4", [](AssemblyBuilderA64& a) { a.ins_4s(q0, w1, 4); }, ""},
    {"source lane 4", [](AssemblyBuilderA64& a) { a.ins_4s(q0, 1, q1, 4); }, ""},
    {"dup of lane 7", [](AssemblyBuilderA64& a) { a.dup_4s(q0, q1, 7); }, ""},
    {"umov of lane 4", [](AssemblyBuilderA64& a) { a.umov_4s(w0, q1, 4); }, ""},

    // a load or store whose offset is out of reach keeps its line
    {"pre-index offset of 256", [](AssemblyBuilderA64& a) { a.ldr(x0, Mem(x1, 256, AddressKindA64::pre)); }, "ldr x0,[x1,#256]!"},
    {"post-index offset of -257", [](AssemblyBuilderA64& a) { a.str(x0, Mem(x1, -257, AddressKindA64::post)); }, "str x0,[x1],#-257"},
    {"offset neither scaled nor unscaled", [](AssemblyBuilderA64& a) { a.ldr(x0, Mem(x1, 300)); }, "ldr x0,[x1,#300]"},
    {"scaled offset of 1024 units", [](AssemblyBuilderA64& a) { a.ldr(x0, Mem(x1, 8192)); }, "ldr x0,[x1,#8192]"},
};
// clang-format on

TEST(AssemblyBuilderA64Limits, UnencodableCallsPlaceNoWordAndFailFinalize)
{
    for (const RefusedCall& call : kRefusedCalls)
    {
        SCOPED_TRACE(call.what);

        // A new builder for each row, since a refusal makes finalize() fail and would otherwise
        // hide whether the next row was refused on its own account.
        AssemblyBuilderA64 build(nullptr, true, 0);
        call.emit(build);

        // Compared before finalize(), so the text holds just what the call wrote. The match is
        // exact: an unexpected line fails the row as much as a missing one. In the tbz row the
        // expected label line comes from setLabel() and not from the refused branch.
        EXPECT_EQ(build.text, Vorn::Test::listingText(call.listing));
        // The emitting calls return nothing, so this result is how a caller learns that an
        // instruction was refused.
        EXPECT_FALSE(build.finalize());
        // Checked after finalize() as well, so that neither the call nor the final step leaves a
        // partial word behind.
        EXPECT_TRUE(build.code.empty());
    }
}

TEST(AssemblyBuilderA64Limits, NopTakesWholeWordsOfItsByteCount)
{
    // The byte count is divided by four and rounded down: 13 bytes give three words and the last
    // byte is dropped, while 3 bytes give none.
    const std::pair<uint32_t, size_t> cases[] = {{0, 0}, {3, 0}, {4, 1}, {7, 1}, {8, 2}, {13, 3}};
    for (auto [bytes, words] : cases)
    {
        AssemblyBuilderA64 build(nullptr, true, 0);
        build.nop(bytes);
        // Also holds for the rows with zero words: an empty buffer is a valid result, and asking
        // for too few bytes is not treated as an error.
        ASSERT_TRUE(build.finalize());
        // Compares the whole vector, so both the number of words and the encoding of each are
        // checked.
        EXPECT_EQ(build.code, std::vector<uint32_t>(words, 0xD503201F)) << bytes;
        // One five-character line per word, so three words give 15 characters and no word gives
        // empty text.
        EXPECT_EQ(build.text.size(), words * strlen(" nop\n")) << bytes;
    }
}

TEST(AssemblyBuilderA64Limits, EncodabilityTestsFollowTheImmediateForms)
{
    // Accepted masks are a single run of ones that does not wrap. 0x0FF0 is one run and 0x0F0F is
    // two. 0x80000001 is one run only if bit 31 is joined to bit 0, which the instruction set
    // could express as a rotation but this predicate turns down. Zero and all ones have no logical
    // immediate at all.
    const std::pair<uint32_t, bool> masks[] = {{0, false}, {1, true}, {0x80000000, true}, {0xFFFFFFFF, false}, {0x7FFFFFFF, true}, {0xFFFFFFFE, true},
        {0x0FF0, true}, {0x0F0F, false}, {0x80000001, false}};
    for (auto [mask, supported] : masks)
        EXPECT_EQ(AssemblyBuilderA64::isMaskSupported(mask), supported) << std::hex << mask;

    // ±n/16·2^e with n 16..31 and e -3..4, and +0.0
    const std::pair<double, bool> values[] = {{0.0, true}, {-0.0, false}, {1.0, true}, {-1.0, true}, {0.125, true}, {0.0625, false}, {31.0, true},
        {32.0, false}, {1.9375, true}, {1.96875, false}, {0.1, false}};
    // The values sit on both sides of each limit: 0.125 is the smallest magnitude and 0.0625 is
    // one exponent below it; 31.0 is the largest and 32.0 one exponent above; 1.9375 is 31/16,
    // while 1.96875 is 63/32 and needs one more fraction bit. -0.0 compares equal to 0.0, so
    // telling them apart takes a look at the sign.
    for (auto [value, supported] : values)
    {
        EXPECT_EQ(AssemblyBuilderA64::isFmovSupportedFp64(value), supported) << value;
        // The same verdict is expected in single precision. Every value here except 0.1 converts
        // exactly, and 0.1 stays unencodable after rounding.
        EXPECT_EQ(AssemblyBuilderA64::isFmovSupportedFp32(float(value)), supported) << value;
    }
}

} // namespace
