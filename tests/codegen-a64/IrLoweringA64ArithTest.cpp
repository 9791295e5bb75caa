// Listings of number, float and vector arithmetic, comparisons, jumps, table operations and
// conversions where their shape matters: IR in, arm64 lines out, every word read back by the
// aarch64 objdump.
#include "LoweringFixtureA64.h"

#include "ListingText.h"
#include "ObjdumpCheckA64.h"

#include "lobject.h"
#include "ltm.h"

#include <gtest/gtest.h>

#include <string.h>

#include <functional>
#include <string>

using namespace Vorn;
using namespace Vorn::CodeGen;
using namespace Vorn::CodeGen::A64;

namespace
{

using F = LoweringFixtureA64;

// Lowers small pieces of IR and compares the resulting assembly text exactly, register numbers
// included. For each row a new fixture runs the ir callback, blocks that were only named get a
// filler, the function is lowered with the row's features, and the body is checked before the
// words go to objdump. That order matters, since lowering needs every block filled and the later
// checks read what lowering left behind. A separate test looks at the constant data that a listing
// cannot show.
struct ListingCase
{
    const char* title;
    // Feature bits given to the builder. Rows that differ in nothing else show how the lowering
    // changes with them.
    unsigned features;
    // Appends instructions to the block the new fixture has open. It may create more blocks, and
    // may leave them empty if they only serve as jump targets.
    std::function<void(F& f)> ir;
    // Lines separated by semicolons, without the entry label .L1, which the test puts in front.
    const char* listing;
};

// Loads all 16 bytes of a VM register into one q register. VM registers lie 16 bytes apart from
// x25, so register 2 is read from [x25,#32].
IrOp loadVec(F& f, uint32_t reg)
{
    return f.inst(IrCmd::LOAD_TVALUE, {F::vmReg(reg)});
}

// Jump targets the case only names hold a NOP, so that every block has instructions
void fillEmptyBlocks(F& f)
{
    for (uint32_t b = 0; b < f.function.blocks.size(); b++)
    {
        // A block with a start already has instructions and must keep them.
        if (f.function.blocks[b].start != kNoIndex)
            continue;
        // Makes the block current so that the NOP lands in it. The NOP adds no line, which is why
        // such blocks show up in the listings as a bare label.
        f.begin({IrOpKind::Block, b});
        f.inst(IrCmd::NOP);
    }
}

// The expected text depends on register allocation: in these rows vector registers are handed out
// from 31 downwards and general ones from 17 downwards, and a register whose value has had its
// last use can be taken again. Adding, removing or reordering a load therefore renumbers the lines
// after it.
const ListingCase kListingCases[] = {
    {"EXTRACT_VEC of lane 0 is a move", 0,
        [](F& f) {
            // Lane 0 is the low part of the vector register, which s31 already names, so a scalar
            // move is enough. Higher lanes have to be copied down with dup.
            f.inst(IrCmd::EXTRACT_VEC, {loadVec(f, 0), f.constInt(0)});
        },
        "ldr q31,[x25];fmov s30,s31"},
    {"EXTRACT_VEC of lane 1 is a dup", 0,
        [](F& f) {
            f.inst(IrCmd::EXTRACT_VEC, {loadVec(f, 0), f.constInt(1)});
        },
        "ldr q31,[x25];dup s30,v31.s[1]"},
    {"EXTRACT_VEC of lane 3 is a dup", 0,
        [](F& f) {
            f.inst(IrCmd::EXTRACT_VEC, {loadVec(f, 0), f.constInt(3)});
        },
        "ldr q31,[x25];dup s30,v31.s[3]"},
    {"FLOAT_TO_VEC of 1.0 is one fmov", 0, [](F& f) { f.inst(IrCmd::FLOAT_TO_VEC, {f.constDouble(1.0)}); }, "fmov.4s q31,#1"},
    {"FLOAT_TO_VEC of 0.0 is one movi", 0, [](F& f) { f.inst(IrCmd::FLOAT_TO_VEC, {f.constDouble(0.0)}); }, "movi.4s q31,#0"},
    {"FLOAT_TO_VEC of a register", 0,
        [](F& f) {
            f.inst(IrCmd::FLOAT_TO_VEC, {f.inst(IrCmd::LOAD_FLOAT, {F::vmReg(0), f.constInt(0)})});
        },
        "ldr s31,[x25];dup v30.4s,v31.s[0]"},
    {"TABLE_LEN keeps its zero extension", 0, [](F& f) { f.inst(IrCmd::TABLE_LEN, {f.inst(IrCmd::LOAD_POINTER, {F::vmReg(0)})}); },
        "ldr x17,[x25];mov x0,x17;ldr x1,[x20,#136];blr x1;ubfx x0,x0,#32"},
    {"MULADD_NUM without AdvSIMD is two words", 0,
        [](F& f) {
            // The third operand is the addend: registers 0 and 1 are multiplied into d28, then
            // register 2 is added from d29. This pair rounds twice, while the fused form in the
            // next rows rounds once.
            IrOp a = f.inst(IrCmd::LOAD_DOUBLE, {F::vmReg(0)});
            IrOp b = f.inst(IrCmd::LOAD_DOUBLE, {F::vmReg(1)});
            IrOp c = f.inst(IrCmd::LOAD_DOUBLE, {F::vmReg(2)});
            f.inst(IrCmd::MULADD_NUM, {a, b, c});
        },
        "ldr d31,[x25];ldr d30,[x25,#16];ldr d29,[x25,#32];fmul d28,d30,d31;fadd d28,d28,d29"},
    {"MULADD_NUM with AdvSIMD reuses a dying addend", Feature_AdvSIMD,
        [](F& f) {
            IrOp a = f.inst(IrCmd::LOAD_DOUBLE, {F::vmReg(0)});
            IrOp b = f.inst(IrCmd::LOAD_DOUBLE, {F::vmReg(1)});
            // fmla adds into its destination, so the addend's register becomes the result. c has
            // no later use, so d29 can be overwritten without a copy.
            IrOp c = f.inst(IrCmd::LOAD_DOUBLE, {F::vmReg(2)});
            f.inst(IrCmd::MULADD_NUM, {a, b, c});
        },
        "ldr d31,[x25];ldr d30,[x25,#16];ldr d29,[x25,#32];fmla d29,d30,d31"},
    {"MULADD_NUM with AdvSIMD moves a live addend", Feature_AdvSIMD,
        [](F& f) {
            IrOp a = f.inst(IrCmd::LOAD_DOUBLE, {F::vmReg(0)});
            IrOp c = f.inst(IrCmd::LOAD_DOUBLE, {F::vmReg(2)});
            f.inst(IrCmd::MULADD_NUM, {a, a, c});
            // This store keeps c alive past the multiply-add, which is what forces the fmov into
            // d29. Without it the case would be the same as the one before.
            f.inst(IrCmd::STORE_DOUBLE, {F::vmReg(3), c});
        },
        "ldr d31,[x25];ldr d30,[x25,#32];fmov d29,d30;fmla d29,d31,d31;str d30,[x25,#48]"},
    {"MULADD_VEC with AdvSIMD is one fmla", Feature_AdvSIMD,
        [](F& f) {
            // Elements of a braced list are evaluated from left to right, so the three loads come
            // out in a fixed order. As ordinary call arguments their order would be unspecified
            // and the listing could change with the compiler.
            f.inst(IrCmd::MULADD_VEC, {loadVec(f, 0), loadVec(f, 1), loadVec(f, 2)});
        },
        "ldr q31,[x25];ldr q30,[x25,#16];ldr q29,[x25,#32];fmla v29.4s,v30.4s,v31.4s"},
    {"MIN_NUM and MAX_NUM select through fcsel", 0,
        [](F& f) {
            IrOp a = f.inst(IrCmd::LOAD_DOUBLE, {F::vmReg(0)});
            IrOp b = f.inst(IrCmd::LOAD_DOUBLE, {F::vmReg(1)});
            // Both conditions are false when an operand is NaN, so the second operand is selected
            // then. For 1 and 2, mi holds and MIN_NUM yields a; gt fails and MAX_NUM yields b.
            f.inst(IrCmd::MIN_NUM, {a, b});
            f.inst(IrCmd::MAX_NUM, {a, b});
        },
        "ldr d31,[x25];ldr d30,[x25,#16];fcmp d31,d30;fcsel d29,d31,d30,mi;fcmp d31,d30;fcsel d31,d31,d30,gt"},
    {"SIGN_NUM", 0, [](F& f) { f.inst(IrCmd::SIGN_NUM, {f.inst(IrCmd::LOAD_DOUBLE, {F::vmReg(0)})}); },
        "ldr d31,[x25];fcmp d31,#0;movi d30,#0;fmov d29,#1;fcsel d31,d29,d30,gt;fmov d29,#-1;fcsel d31,d29,d31,mi"},
    {"SELECT_VEC with B equal to C leaves B's register alone", 0,
        [](F& f) {
            IrOp a = loadVec(f, 0);
            IrOp b = loadVec(f, 1);
            IrOp d = loadVec(f, 2);
            // Lanes where the third and fourth operands are equal take the second, the others keep
            // the first. a dies here, so the result takes over q31 and the copy becomes a move
            // onto itself. q30 has to survive the comparison because bit still reads it.
            f.inst(IrCmd::SELECT_VEC, {a, b, b, d});
        },
        "ldr q31,[x25];ldr q30,[x25,#16];ldr q29,[x25,#32];fcmeq v28.4s,v30.4s,v29.4s;mov q31,q31;"
        "bit v31.16b,v30.16b,v28.16b"},
    {"SELECT_VEC with B equal to A, C and D", 0,
        [](F& f) {
            IrOp b = loadVec(f, 1);
            // With one register in all four roles, reusing it for the result would destroy an
            // input that bit still needs, so the result gets q30 and the mask v29.
            f.inst(IrCmd::SELECT_VEC, {b, b, b, b});
        },
        "ldr q31,[x25,#16];fcmeq v29.4s,v31.4s,v31.4s;mov q30,q31;bit v30.16b,v31.16b,v29.16b"},
    {"CMP_INT with a small constant first exchanges the condition", 0,
        [](F& f) {
            // cmp takes its immediate as the second operand, so the operands change places and the
            // condition is mirrored: 5 < x becomes x > 5, hence gt.
            f.inst(IrCmd::CMP_INT, {f.constInt(5), f.inst(IrCmd::LOAD_INT, {F::vmReg(0)}), F::cond(IrCondition::Lt)});
        },
        "ldr w17,[x25];cmp w17,#5;cset w17,gt"},
    {"CMP_INT with 4096 first goes through a register", 0,
        [](F& f) {
            // 4096 is one more than the twelve-bit immediate holds, so it is loaded into w16. The
            // operands are exchanged all the same, and 4096 <= x becomes x >= 4096.
            f.inst(IrCmd::CMP_INT, {f.constInt(4096), f.inst(IrCmd::LOAD_INT, {F::vmReg(0)}), F::cond(IrCondition::Le)});
        },
        "ldr w17,[x25];movz w16,#4096;cmp w17,w16;cset w17,ge"},
    {"CMP_INT with a negative constant goes through a register", 0,
        [](F& f) {
            // movn writes the complement of its immediate, so #0 gives -1. The unsigned less-than
            // turns into the condition cc.
            f.inst(IrCmd::CMP_INT, {f.inst(IrCmd::LOAD_INT, {F::vmReg(0)}), f.constInt(-1), F::cond(IrCondition::ULt)});
        },
        "ldr w17,[x25];movn w16,#0;cmp w17,w16;cset w17,cc"},
    {"CMP_INT64 of a negative constant goes through a register", 0,
        [](F& f) {
            // The 64-bit counterpart: the complement of 1 is -2, written to the full x register.
            f.inst(IrCmd::CMP_INT64, {f.inst(IrCmd::LOAD_INT64, {F::vmReg(0)}), f.constInt64(-2), F::cond(IrCondition::Gt)});
        },
        "ldr x17,[x25];movn x15,#1;cmp x17,x15;cset w16,gt"},
    {"CMP_TAG of a VM register against a constant", 0,
        [](F& f) {
            // The tag lies 12 bytes into the 16-byte register, so for register 2 it is read from 2
            // * 16 + 12 = 44. Exchanging the operands leaves an inequality unchanged.
            f.inst(IrCmd::CMP_TAG, {f.constTag(LUA_TSTRING), F::vmReg(2), F::cond(IrCondition::NotEq)});
        },
        "ldr w16,[x25,#44];cmp w16,#6;cset w17,ne"},
    {"CMP_SPLIT_TVALUE with a known tag is the value verdict alone", 0,
        [](F& f) {
            IrOp c = f.inst(IrCmd::LOAD_DOUBLE, {F::vmReg(0)});
            // Both tags are constants and equal, so their comparison is settled while lowering and
            // leaves no instruction behind.
            f.inst(IrCmd::CMP_SPLIT_TVALUE, {f.constTag(LUA_TNUMBER), f.constTag(LUA_TNUMBER), c, f.constDouble(2.0), F::cond(IrCondition::Eq)});
        },
        "ldr d31,[x25];fmov d30,#2;fcmp d31,d30;cset w17,eq"},
    {"NOT_ANY of a tag and a value", 0,
        [](F& f) {
            IrOp tag = f.inst(IrCmd::LOAD_TAG, {F::vmReg(0)});
            // If the tag is 1, a boolean, the value bit is flipped. Otherwise the flags of the
            // same cmp still hold at .L2, and lt yields 1 for tag 0, which is nil, and 0 for every
            // higher tag.
            f.inst(IrCmd::NOT_ANY, {tag, f.inst(IrCmd::LOAD_INT, {F::vmReg(0)})});
        },
        "ldr w17,[x25,#12];ldr w16,[x25];cmp w17,#1;b.ne .L2;eor w17,w16,#1;b .L3;.L2:;cset w17,lt;.L3:"},
    {"JUMP_CMP_NUM against -0.0 uses the zero immediate", 0,
        [](F& f) {
            IrOp yes = f.block(IrBlockKind::Internal);
            IrOp no = f.block(IrBlockKind::Internal);
            // -0.0 is not an fmov constant, but it compares equal to zero, so the fcmp form with
            // #0 gives the same verdict without loading anything.
            f.inst(IrCmd::JUMP_CMP_NUM, {f.inst(IrCmd::LOAD_DOUBLE, {F::vmReg(0)}), f.constDouble(-0.0), F::cond(IrCondition::Lt), yes, no});
        },
        "ldr d31,[x25];fcmp d31,#0;b.mi .L2;b .L3;.L2:;.L3:"},
    {"JUMP_FORN_LOOP_COND", 0,
        [](F& f) {
            IrOp loop = f.block(IrBlockKind::Internal);
            IrOp exit = f.block(IrBlockKind::Internal);
            IrOp index = f.inst(IrCmd::LOAD_DOUBLE, {F::vmReg(0)});
            IrOp limit = f.inst(IrCmd::LOAD_DOUBLE, {F::vmReg(1)});
            // The sign of the step picks the test: above zero the loop goes on while index <=
            // limit, otherwise while limit <= index. hi is also true for an unordered comparison,
            // so a NaN in either one leaves the loop.
            f.inst(IrCmd::JUMP_FORN_LOOP_COND, {index, limit, f.constDouble(1.0), loop, exit});
            f.begin(loop);
            // The exit block is laid out right after this one, so the jump needs no instruction
            // and the two labels stand together.
            f.inst(IrCmd::JUMP, {exit});
        },
        "ldr d31,[x25];ldr d30,[x25,#16];fmov d29,#1;fcmp d29,#0;b.gt .L2;fcmp d30,d31;b.hi .L3;b .L4;.L2:;fcmp d31,d30;"
        "b.hi .L3;.L4:;.L3:"},
    {"TRY_NUM_TO_INDEX without JSCVT converts back", 0,
        [](F& f) {
            IrOp fail = f.block(IrBlockKind::Fallback);
            // The round trip shows whether the number was an exact 32-bit integer: 2.5 becomes 2,
            // then 2.0, which differs and branches to the fallback. NaN compares unordered, so ne
            // holds for it as well.
            f.inst(IrCmd::TRY_NUM_TO_INDEX, {f.inst(IrCmd::LOAD_DOUBLE, {F::vmReg(0)}), fail});
        },
        "ldr d31,[x25];fcvtzs w17,d31;scvtf d30,w17;fcmp d31,d30;b.ne .L2;.L2:"},
    {"TRY_NUM_TO_INDEX with JSCVT is one conversion", Feature_JSCVT,
        [](F& f) {
            IrOp fail = f.block(IrBlockKind::Fallback);
            // fjcvtzs itself reports in the zero flag whether the conversion was exact, so the
            // conversion back and the comparison drop out.
            f.inst(IrCmd::TRY_NUM_TO_INDEX, {f.inst(IrCmd::LOAD_DOUBLE, {F::vmReg(0)}), fail});
        },
        "ldr d31,[x25];fjcvtzs w17,d31;b.ne .L2;.L2:"},
    {"TRY_CALL_FASTGETTM asks the flags before the VM", 0,
        [](F& f) {
            IrOp none = f.block(IrBlockKind::Fallback);
            // A missing metatable leaves for the fallback first. Then bit 1 << 7 = 128 of the flag
            // byte is tested, 7 being the TM_EQ also passed in w1; a set bit skips the call. A
            // null result from the call takes the same exit.
            f.inst(IrCmd::TRY_CALL_FASTGETTM, {f.inst(IrCmd::LOAD_POINTER, {F::vmReg(0)}), f.constInt(TM_EQ), none});
        },
        "ldr x17,[x25];ldr x16,[x17,#16];cbz x16,.L2;ldrb w15,[x16,#3];tst w15,#128;b.ne .L2;mov x0,x16;movz w1,#7;"
        "ldr x2,[x21,#1088];ldr x3,[x20,#232];blr x3;cbz x0,.L2;.L2:"},
    {"NUM_TO_UINT converts on 64 bits", 0, [](F& f) { f.inst(IrCmd::NUM_TO_UINT, {f.inst(IrCmd::LOAD_DOUBLE, {F::vmReg(0)})}); },
        "ldr d31,[x25];fcvtzs x17,d31"},
    {"TAG_VECTOR writes lane 3", 0, [](F& f) { f.inst(IrCmd::TAG_VECTOR, {loadVec(f, 0)}); }, "ldr q31,[x25];movz w17,#5;ins v31.s[3],w17"},
    {"ADJUST_STACK_TO_REG with a counted register", 0,
        [](F& f) {
            // The count is scaled by 16 through LSL #4 and added to the address of register 2,
            // which is x25 + 32. With a count of 3 the stored pointer is x25 + 80.
            f.inst(IrCmd::ADJUST_STACK_TO_REG, {F::vmReg(2), f.inst(IrCmd::LOAD_INT, {F::vmReg(0)})});
        },
        "ldr w17,[x25];add x16,x25,#32;add x16,x16,x17 LSL #4;str x16,[x19,#8]"},
    {"ADJUST_STACK_TO_TOP", 0, [](F& f) { f.inst(IrCmd::ADJUST_STACK_TO_TOP); }, "ldr x17,[x19,#32];ldr x17,[x17,#16];str x17,[x19,#8]"},
};

// Runs during static initialisation and has to stand below the table: the std::function members
// mean that the rows are constructed at run time, in the order of definition within this file.
[[maybe_unused]] const bool kListingCasesRegistered = registerListingFixtures(kListingCases);

TEST(LoweringA64, ListingsOfArithmeticComparisonsAndConversions)
{
    for (const ListingCase& c : kListingCases)
    {
        SCOPED_TRACE(c.title);
        F f;
        c.ir(f);
        // Has to come after the IR is complete and before lowering. It changes the current block,
        // so nothing may be appended for the case afterwards.
        fillEmptyBlocks(f);
        AssemblyBuilderA64 build(nullptr, true, c.features);
        ASSERT_TRUE(f.lower(build));
        // Each body starts with the label of the entry block, added here once instead of in every
        // row.
        EXPECT_EQ(f.body, Vorn::Test::listingText(".L1:") + Vorn::Test::listingText(c.listing));

        expectObjdumpAgrees(build, f.helpers);
    }
}

// 0.1 has no fmov form, so the vector is built in the data section and fetched by address with a
// single q load. The listing shows the load but not the bytes, which is why they are examined
// separately.
TEST(LoweringA64, FloatToVecOfANonEncodableConstantIsDataWithLaneThreeZero)
{
    F f;
    f.inst(IrCmd::FLOAT_TO_VEC, {f.constDouble(0.1)});
    AssemblyBuilderA64 build(nullptr, true, 0);
    ASSERT_TRUE(f.lower(build));
    EXPECT_EQ(f.body, Vorn::Test::listingText(".L1:;adr x17;ldr q31,[x17]"));
    expectObjdumpAgrees(build, f.helpers);

    // Asserted before the copy, which reads 16 bytes from the data. It also shows that nothing
    // else was placed there, not even padding.
    ASSERT_EQ(build.data.size(), 16u);
    float lanes[4];
    // Copied out because the data is a byte buffer and should not be read through a float pointer.
    memcpy(lanes, build.data.data(), sizeof(lanes));
    EXPECT_EQ(lanes[0], 0.1f);
    EXPECT_EQ(lanes[1], 0.1f);
    EXPECT_EQ(lanes[2], 0.1f);
    // The last lane stays zero here, unlike the encodable 1.0 in the table, where fmov.4s fills
    // all four lanes.
    EXPECT_EQ(lanes[3], 0.0f);
}

} // namespace
