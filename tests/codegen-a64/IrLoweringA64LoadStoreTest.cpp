// Listings of the loads, stores, address computations and integer arithmetic at the limits of
// their immediate forms: IR in, arm64 lines out, every word read back by the aarch64 objdump.
#include "LoweringFixtureA64.h"

#include "ListingText.h"
#include "ObjdumpCheckA64.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

using namespace Vorn;
using namespace Vorn::CodeGen;
using namespace Vorn::CodeGen::A64;

namespace
{

using F = LoweringFixtureA64;

// One lowering: ir emits the instructions into block 0 of a fresh fixture, and listing is the text
// expected for them.
struct ListingCase
{
    const char* title;
    std::function<void(F& f)> ir;
    // Lines are separated by semicolons and start after block 0's label, .L1, which the test adds
    // itself. The first label a case introduces is therefore .L2.
    const char* listing;
};

// VM registers are addressed from x25 and constants from x22, 16 bytes apiece with the tag at
// offset 12. Constant 255 has its tag at 255 * 16 + 12 = 4092, still an immediate offset; constant
// 256 starts at 4096 and gets its address built in a temporary. Instruction words are read from
// x24 at pc * 4, and x23 is the running closure.
const ListingCase kListingCases[] = {
    {"constant 255 at offset 12 directly", [](F& f) { f.inst(IrCmd::LOAD_TAG, {F::vmConst(255)}); }, "ldr w17,[x22,#4092]"},
    {"constant 256 through a temporary", [](F& f) { f.inst(IrCmd::LOAD_POINTER, {F::vmConst(256)}); },
        "movz x16,#4096;add x16,x16,x22;ldr x17,[x16]"},
    {"LOAD_TVALUE of constant 300", [](F& f) { f.inst(IrCmd::LOAD_TVALUE, {F::vmConst(300)}); }, "movz x17,#4800;add x17,x17,x22;ldr q31,[x17]"},
    {"STORE_TVALUE to constant 300",
        [](F& f) {
            // The value sits in q31, a vector register, so x17 is free to build the address 300 *
            // 16 = 4800.
            IrOp value = f.inst(IrCmd::LOAD_TVALUE, {F::vmReg(1)});
            f.inst(IrCmd::STORE_TVALUE, {F::vmConst(300), value});
        },
        "ldr q31,[x25,#16];movz x17,#4800;add x17,x17,x22;str q31,[x17]"},
    {"LOAD_FLOAT at an offset",
        [](F& f) {
            f.inst(IrCmd::LOAD_FLOAT, {F::vmReg(2), f.constInt(4)});
        },
        "ldr s31,[x25,#36]"},
    {"ADD_INT of 4095 is an immediate",
        [](F& f) {
            // 4095 is the largest value of add's unshifted twelve-bit immediate.
            f.inst(IrCmd::ADD_INT, {f.inst(IrCmd::LOAD_INT, {F::vmReg(0)}), f.constInt(4095)});
        },
        "ldr w17,[x25];add w17,w17,#4095"},
    {"ADD_INT of 4096 is materialised",
        [](F& f) {
            f.inst(IrCmd::ADD_INT, {f.inst(IrCmd::LOAD_INT, {F::vmReg(0)}), f.constInt(4096)});
        },
        "ldr w17,[x25];movz w16,#4096;add w17,w17,w16"},
    {"ADD_INT of -1 is materialised",
        [](F& f) {
            // The constant is first and does not fit an immediate, so it takes w16 and the
            // operands keep their order. movn of 0 yields all ones, which is -1.
            f.inst(IrCmd::ADD_INT, {f.constInt(-1), f.inst(IrCmd::LOAD_INT, {F::vmReg(0)})});
        },
        "ldr w17,[x25];movn w16,#0;add w17,w16,w17"},
    {"ADD_INT with a small constant first",
        [](F& f) {
            // Addition commutes, so a small constant in first place can still become the
            // immediate.
            f.inst(IrCmd::ADD_INT, {f.constInt(7), f.inst(IrCmd::LOAD_INT, {F::vmReg(0)})});
        },
        "ldr w17,[x25];add w17,w17,#7"},
    {"SUB_INT64 of a large constant",
        [](F& f) {
            // 0x10000 is 1 shifted left by 16, so a single movz builds it.
            f.inst(IrCmd::SUB_INT64, {f.inst(IrCmd::LOAD_INT64, {F::vmReg(0)}), f.constInt64(0x10000)});
        },
        "ldr x17,[x25];movz x16,#1 LSL #16;sub x17,x17,x16"},
    {"GET_ARR_ADDR of 255 is one add",
        [](F& f) {
            // Elements are 16 bytes: 255 * 16 = 4080 fits the immediate, while index 256 in the
            // next case gives 4096 and does not.
            f.inst(IrCmd::GET_ARR_ADDR, {f.inst(IrCmd::LOAD_POINTER, {F::vmReg(0)}), f.constInt(255)});
        },
        "ldr x17,[x25];ldr x17,[x17,#24];add x17,x17,#4080"},
    {"GET_ARR_ADDR of 256 through a temporary",
        [](F& f) {
            f.inst(IrCmd::GET_ARR_ADDR, {f.inst(IrCmd::LOAD_POINTER, {F::vmReg(0)}), f.constInt(256)});
        },
        "ldr x17,[x25];ldr x17,[x17,#24];movz x16,#4096;add x17,x17,x16"},
    {"GET_ARR_ADDR of a register index",
        [](F& f) {
            // Loading the table first fixes the registers: x17 for the table, w16 for the index.
            // UXTW #4 zero-extends the index and scales it by 16 in the add itself.
            IrOp table = f.inst(IrCmd::LOAD_POINTER, {F::vmReg(0)});
            f.inst(IrCmd::GET_ARR_ADDR, {table, f.inst(IrCmd::LOAD_INT, {F::vmReg(1)})});
        },
        "ldr x17,[x25];ldr w16,[x25,#16];ldr x17,[x17,#24];add x17,x17,w16 UXTW #4"},
    {"GET_SLOT_NODE_ADDR at pc 1023",
        [](F& f) {
            // The word of pc 1023 is at 1023 * 4 = 4092. Its top byte is masked with the table's
            // byte at offset 7 and selects a node of 32 bytes, hence LSL #5.
            f.inst(IrCmd::GET_SLOT_NODE_ADDR, {f.inst(IrCmd::LOAD_POINTER, {F::vmReg(0)}), f.constUint(1023)});
        },
        "ldr x17,[x25];ldr w16,[x24,#4092];ldrb w15,[x17,#7];and w15,w15,w16 LSR #24;ldr x17,[x17,#32];add x17,x17,x15 LSL #5"},
    {"GET_SLOT_NODE_ADDR at pc 1024",
        [](F& f) {
            // 1024 * 4 = 4096 passes the limit, so the offset goes into x16, which the loaded word
            // then reuses.
            f.inst(IrCmd::GET_SLOT_NODE_ADDR, {f.inst(IrCmd::LOAD_POINTER, {F::vmReg(0)}), f.constUint(1024)});
        },
        "ldr x17,[x25];movz x16,#4096;ldr w16,[x24,x16];ldrb w15,[x17,#7];and w15,w15,w16 LSR #24;ldr x17,[x17,#32];"
        "add x17,x17,x15 LSL #5"},
    {"GET_HASH_NODE_ADDR",
        [](F& f) {
            // All ones shifted left by the byte at offset 6 and then cleared with bic leave the
            // hash modulo a power of two. With 4 in that byte, 0x12345 keeps its low four bits, 5,
            // and the node lies 160 bytes in. The hash takes two moves: 0x2345 is 9029, and the 1
            // goes in the upper half.
            f.inst(IrCmd::GET_HASH_NODE_ADDR, {f.inst(IrCmd::LOAD_POINTER, {F::vmReg(0)}), f.constUint(0x12345)});
        },
        "ldr x17,[x25];movn w16,#0;ldrb w15,[x17,#6];lsl w16,w16,w15;movz w15,#9029;movk w15,#1 LSL #16;bic w15,w15,w16;"
        "ldr x17,[x17,#32];add x17,x17,x15 LSL #5"},
    {"GET_CLOSURE_UPVAL_ADDR of the running closure",
        [](F& f) {
            // An Undef closure stands for the running one in x23. Upvalues start at offset 32, so
            // number 3 is at 32 + 3 * 16 = 80.
            f.inst(IrCmd::GET_CLOSURE_UPVAL_ADDR, {{IrOpKind::Undef, 0}, {IrOpKind::VmUpvalue, 3}});
        },
        "add x17,x23,#80"},
    {"STORE_DOUBLE of +0.0 stores the zero register",
        [](F& f) {
            f.inst(IrCmd::STORE_DOUBLE, {F::vmReg(1), f.constDouble(0.0)});
        },
        "str xzr,[x25,#16]"},
    {"STORE_DOUBLE of -0.0 materialises it",
        [](F& f) {
            // -0.0 compares equal to 0.0, so choosing the zero register by value would lose the
            // sign. The bits decide: only bit 63 is set, 32768 shifted by 48.
            f.inst(IrCmd::STORE_DOUBLE, {F::vmReg(1), f.constDouble(-0.0)});
        },
        "movz x17,#32768 LSL #48;fmov d31,x17;str d31,[x25,#16]"},
    {"STORE_TAG of nil",
        [](F& f) {
            f.inst(IrCmd::STORE_TAG, {F::vmReg(1), f.constTag(0)});
        },
        "str wzr,[x25,#28]"},
    {"STORE_SPLIT_TVALUE of true reuses the tag register",
        [](F& f) {
            // Tag and value are both 1, so one movz serves both stores.
            f.inst(IrCmd::STORE_SPLIT_TVALUE, {F::vmReg(1), f.constTag(1), f.constInt(1)});
        },
        "movz w17,#1;str w17,[x25,#28];str w17,[x25,#16]"},
    {"STORE_VECTOR with its tag",
        [](F& f) {
            // Three floats of four bytes and the tag fill the 16 bytes of R1, from offset 16 to
            // 28.
            f.inst(IrCmd::STORE_VECTOR, {F::vmReg(1), f.constDouble(1.0), f.constDouble(2.0), f.constDouble(0.5), f.constTag(5)});
        },
        "fmov s31,#1;fmov s30,#2;fmov s29,#0.5;str s31,[x25,#16];str s30,[x25,#20];str s29,[x25,#24];movz w17,#5;str w17,[x25,#28]"},
    {"CHECK_DIV_INT64",
        [](F& f) {
            IrOp lhs = f.inst(IrCmd::LOAD_INT64, {F::vmReg(0)});
            IrOp rhs = f.inst(IrCmd::LOAD_INT64, {F::vmReg(1)});
            // Two inputs must leave: a zero divisor, caught by cbz, and the smallest integer
            // divided by -1. Rotating right by 63 turns only the smallest integer into 1; a
            // dividend of 5 becomes 10. If that compare is equal, ccmn tests the divisor against
            // -1; otherwise it sets flags with Z clear, so b.eq falls through.
            f.inst(IrCmd::CHECK_DIV_INT64, {lhs, rhs, F::vmExit(3)});
        },
        "ldr x17,[x25];ldr x16,[x25,#16];cbz x16,.L2;ror x15,x17,#63;cmp x15,#1;ccmn x16,#1,#1,eq;b.eq .L2"},
};

// The variable exists for the call in its initializer, which runs during static initialization. It
// must stay below the table, whose std::function members are constructed in order of definition.
[[maybe_unused]] const bool kListingCasesRegistered = registerListingFixtures(kListingCases);

TEST(LoweringA64, ListingsAtTheLimitsOfTheImmediateForms)
{
    for (const ListingCase& c : kListingCases)
    {
        SCOPED_TRACE(c.title);
        // A fresh fixture per case, so that register choice and label numbers start over and do
        // not depend on the cases before.
        F f;
        c.ir(f);
        AssemblyBuilderA64 build(nullptr, true, 0);
        ASSERT_TRUE(f.lower(build));
        // Block 0 is bound first
        EXPECT_EQ(f.body, Vorn::Test::listingText(".L1:") + Vorn::Test::listingText(c.listing));

        // The text comparison says nothing about the encoded words; this checks them against an
        // independent disassembler.
        expectObjdumpAgrees(build, f.helpers);
    }
}

TEST(LoweringA64, AnArrayIndexThatIsNoValueIsAnError)
{
    F f;
    // R1 itself is passed as the index, not a value loaded from it and not a constant.
    f.inst(IrCmd::GET_ARR_ADDR, {f.inst(IrCmd::LOAD_POINTER, {F::vmReg(0)}), F::vmReg(1)});
    AssemblyBuilderA64 build(nullptr, true, 0);
    EXPECT_FALSE(f.lower(build));
}

} // namespace

namespace
{

// A value that is in no register stays no register in every view, and the assembler refuses it
TEST(LoweringA64, AStoredValueWithoutARegisterIsRefused)
{
    for (IrCmd store : {IrCmd::STORE_TVALUE, IrCmd::STORE_POINTER})
    {
        SCOPED_TRACE(getCmdName(store));
        F f;
        f.inst(store, {F::vmReg(0), F::vmReg(1)});
        AssemblyBuilderA64 build(nullptr, true, 0);
        // Lowering reports success here; the refusal only shows when the assembler is finalized,
        // so both results are checked.
        EXPECT_TRUE(f.lower(build));
        EXPECT_FALSE(build.finalize());
    }
}

} // namespace
