// Listings of the VM calls, guards, calls and returns, bit operations, math calls, type names and
// buffer accesses where their form depends on an operand: IR in, arm64 lines out, every word read
// back by the aarch64 objdump.
#include "LoweringFixtureA64.h"

#include "../common/ScopedFlag.h"
#include "ListingText.h"
#include "ObjdumpCheckA64.h"

#include "Vorn/Bytecode.h"

#include "lobject.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

// Makes the flag visible here, so that each case can choose its value.
VORN_FASTFLAG(VornCodegenFixBufferLenCheck)

using namespace Vorn;
using namespace Vorn::CodeGen;
using namespace Vorn::CodeGen::A64;

namespace
{

using F = LoweringFixtureA64;

// One lowering under a given flag value; the listing is written as semicolon-separated lines that
// follow block 0's label.
struct ListingCase
{
    const char* title;
    // Matters only to CHECK_BUFFER_LEN. For a constant range ending at 4 the compare is the same
    // either way, but with the flag on a length of 4 passes (b.cc), and with it off that length
    // exits too (b.ls).
    bool fixBufferLenCheck;
    std::function<void(F& f)> ir;
    const char* listing;
};

IrOp pointer(F& f, uint32_t reg)
{
    return f.inst(IrCmd::LOAD_POINTER, {F::vmReg(reg)});
}

IrOp cond(IrCondition c)
{
    return {IrOpKind::Condition, uint32_t(c)};
}

// CHECK_BUFFER_LEN of the buffer in R0 at index, [index+C, index+D) accessed, exiting at pc 3
// Blocks 1 and 2, which a terminator of block 0 names; empty but begun, after block 0
void endWithEmptyBlocks(F& f, std::function<void(IrOp, IrOp)> terminator)
{
    // Both blocks must exist before the terminator is built, since it names them, but neither may
    // be begun yet, or the terminator would not land in block 0.
    IrOp first = f.block(IrBlockKind::Internal);
    IrOp second = f.block(IrBlockKind::Internal);
    terminator(first, second);
    // Begun in creation order, so the first block follows block 0 directly and a jump to it can be
    // left out as a fall-through.
    for (IrOp block : {first, second})
    {
        f.begin(block);
        // Gives the block an instruction without adding code: the listings show only its label.
        f.inst(IrCmd::NOP);
    }
}

void checkBufferLen(F& f, IrOp index, int c, int d)
{
    // The index is an argument, so a caller that loads it has emitted that load already. This is
    // why the listings with a register index have it in w17 and the buffer in x16.
    IrOp buffer = pointer(f, 0);
    // A constant index folds into the range's end: 5000 + 8 is compared as 5008, and a start of -1
    // or an end of 0x7ffffffc + 4, past the int range, becomes a plain branch to the exit. For a
    // register index, zero extension turns a negative one into a huge one. With -2 and 6 and index
    // 1, the start wraps to 0xffffffff, and adding 8 in 64 bits exceeds the length, so it exits.
    f.inst(IrCmd::CHECK_BUFFER_LEN, {buffer, index, f.constInt(c), f.constInt(d), {IrOpKind::Undef, 0}, F::vmExit(3)});
}

const ListingCase kListingCases[] = {
    {"CHECK_ARRAY_SIZE with 0 is a test for an empty array", true,
        [](F& f) {
            // Index 0 is out of range only for a size of 0, so cbz replaces the compare.
            f.inst(IrCmd::CHECK_ARRAY_SIZE, {pointer(f, 0), f.constInt(0), F::vmExit(3)});
        },
        "ldr x17,[x25];ldr w16,[x17,#8];cbz w16,.L2"},
    {"CHECK_ARRAY_SIZE with 4095 compares an immediate", true,
        [](F& f) {
            // The exit is taken when the size is lower than or the same as the index: size 4095
            // fails for index 4095, size 4096 passes.
            f.inst(IrCmd::CHECK_ARRAY_SIZE, {pointer(f, 0), f.constInt(4095), F::vmExit(3)});
        },
        "ldr x17,[x25];ldr w16,[x17,#8];cmp w16,#4095;b.ls .L2"},
    {"CHECK_ARRAY_SIZE with 4096 compares a register", true,
        [](F& f) {
            f.inst(IrCmd::CHECK_ARRAY_SIZE, {pointer(f, 0), f.constInt(4096), F::vmExit(3)});
        },
        "ldr x17,[x25];ldr w16,[x17,#8];movz w15,#4096;cmp w16,w15;b.ls .L2"},
    {"CHECK_BUFFER_LEN of index -1 always exits", true, [](F& f) { checkBufferLen(f, f.constInt(-1), 0, 1); },
        "ldr x17,[x25];ldr w16,[x17,#4];b .L2"},
    {"CHECK_BUFFER_LEN of index 0 to 4 needs a length of 4", true, [](F& f) { checkBufferLen(f, f.constInt(0), 0, 4); },
        "ldr x17,[x25];ldr w16,[x17,#4];cmp w16,#4;b.cc .L2"},
    {"CHECK_BUFFER_LEN of index 0 to 4 without the fix", false, [](F& f) { checkBufferLen(f, f.constInt(0), 0, 4); },
        "ldr x17,[x25];ldr w16,[x17,#4];cmp w16,#4;b.ls .L2"},
    {"CHECK_BUFFER_LEN of a constant past any buffer always exits", true, [](F& f) { checkBufferLen(f, f.constInt(0x7ffffffc), 0, 4); },
        "ldr x17,[x25];ldr w16,[x17,#4];b .L2"},
    {"CHECK_BUFFER_LEN of a large constant compares a register", true, [](F& f) { checkBufferLen(f, f.constInt(5000), 0, 8); },
        "ldr x17,[x25];ldr w16,[x17,#4];movz w15,#5008;cmp w16,w15;b.cc .L2"},
    {"CHECK_BUFFER_LEN of one byte at a register index", true, [](F& f) { checkBufferLen(f, f.inst(IrCmd::LOAD_INT, {F::vmReg(1)}), 0, 1); },
        "ldr w17,[x25,#16];ldr x16,[x25];ldr w15,[x16,#4];cmp w15,w17;b.ls .L2"},
    {"CHECK_BUFFER_LEN of four bytes at a register index", true, [](F& f) { checkBufferLen(f, f.inst(IrCmd::LOAD_INT, {F::vmReg(1)}), 0, 4); },
        "ldr w17,[x25,#16];ldr x16,[x25];ldr w15,[x16,#4];sub x15,x15,w17 UXTW #0;cmp x15,#4;b.lt .L2"},
    {"CHECK_BUFFER_LEN of a merged range starting before the index", true,
        [](F& f) { checkBufferLen(f, f.inst(IrCmd::LOAD_INT, {F::vmReg(1)}), -2, 6); },
        "ldr w17,[x25,#16];ldr x16,[x25];ldr w15,[x16,#4];sub w14,w17,#2;add x14,x14,#8;cmp x14,x15;b.hi .L2"},
    {"GET_TYPE of constant 3", true, [](F& f) { f.inst(IrCmd::GET_TYPE, {f.constTag(3)}); }, "add x17,x21,#24;ldr x17,[x17,#920]"},
    {"GET_TYPE of a tag", true, [](F& f) { f.inst(IrCmd::GET_TYPE, {f.inst(IrCmd::LOAD_TAG, {F::vmReg(0)})}); },
        "ldr w17,[x25,#12];add x16,x21,w17 UXTW #3;ldr x16,[x16,#920]"},
    {"NEWCLOSURE of child 1023 loads at an immediate offset", true,
        [](F& f) {
            // The environment is moved to x2 first, then the state, the count 2 and the child fill
            // x0, w1 and x3. Child pointers are 8 bytes: 1023 * 8 = 8184. The call target goes in
            // x4, the first register free of arguments.
            f.inst(IrCmd::NEWCLOSURE, {f.constUint(2), f.inst(IrCmd::LOAD_ENV), f.constUint(1023)});
        },
        "ldr x17,[x23,#16];mov x2,x17;mov x0,x19;movz w1,#2;ldr x3,[x23,#24];ldr x3,[x3,#24];"
        "ldr x3,[x3,#8184];ldr x4,[x20,#224];blr x4"},
    {"NEWCLOSURE of child 1024 loads at a register offset", true,
        [](F& f) {
            // 1024 * 8 = 8192 goes through x4, which can be reused for the call target as soon as
            // the child is loaded.
            f.inst(IrCmd::NEWCLOSURE, {f.constUint(2), f.inst(IrCmd::LOAD_ENV), f.constUint(1024)});
        },
        "ldr x17,[x23,#16];mov x2,x17;mov x0,x19;movz w1,#2;ldr x3,[x23,#24];ldr x3,[x3,#24];"
        "movz x4,#8192;ldr x3,[x3,x4];ldr x4,[x20,#224];blr x4"},
    {"BITLROTATE_UINT by 8 rotates right by 24", true,
        [](F& f) {
            // arm64 rotates right only, so left by 8 becomes right by 32 - 8 = 24.
            f.inst(IrCmd::BITLROTATE_UINT, {f.inst(IrCmd::LOAD_INT, {F::vmReg(0)}), f.constUint(8)});
        },
        "ldr w17,[x25];ror w17,w17,#24"},
    {"BITLROTATE_INT64 of a value by itself negates into a register of its own", true,
        [](F& f) {
            // Value and count share x17. Negating in place would destroy the value before it is
            // rotated, so the negated count needs x16.
            IrOp x = f.inst(IrCmd::LOAD_INT64, {F::vmReg(0)});
            f.inst(IrCmd::BITLROTATE_INT64, {x, x});
        },
        "ldr x17,[x25];neg x16,x17;ror x16,x17,x16"},
    {"BITLROTATE_INT64 by another value takes the count's register", true,
        [](F& f) {
            // The count has its own register and is not used again, so it can be negated in place
            // and x16 then holds the result.
            IrOp x = f.inst(IrCmd::LOAD_INT64, {F::vmReg(0)});
            IrOp n = f.inst(IrCmd::LOAD_INT64, {F::vmReg(1)});
            f.inst(IrCmd::BITLROTATE_INT64, {x, n});
        },
        "ldr x17,[x25];ldr x16,[x25,#16];neg x16,x16;ror x16,x17,x16"},
    {"BITAND_UINT of 0xff is a logical immediate", true,
        [](F& f) {
            // 0xff is one unbroken run of ones, which the logical immediate form can encode.
            f.inst(IrCmd::BITAND_UINT, {f.inst(IrCmd::LOAD_INT, {F::vmReg(0)}), f.constUint(0xff)});
        },
        "ldr w17,[x25];and w17,w17,#255"},
    {"BITAND_UINT of 0x123 is materialised", true,
        [](F& f) {
            // The ones of 0x123 form no single run or repeated pattern, so the mask, 291, has to
            // go in a register.
            f.inst(IrCmd::BITAND_UINT, {f.inst(IrCmd::LOAD_INT, {F::vmReg(0)}), f.constUint(0x123)});
        },
        "ldr w17,[x25];movz w16,#291;and w17,w17,w16"},
    {"BITLSHIFT_UINT by a constant masks the count", true,
        [](F& f) {
            // Only the low five bits of the count matter: 33 & 31 = 1.
            f.inst(IrCmd::BITLSHIFT_UINT, {f.inst(IrCmd::LOAD_INT, {F::vmReg(0)}), f.constUint(33)});
        },
        "ldr w17,[x25];lsl w17,w17,#1"},
    {"CHECK_CMP_INT with 0 and not_eq is one cbz", true,
        [](F& f) {
            // The guard continues on not equal, so it leaves on zero, which cbz tests without
            // flags.
            f.inst(IrCmd::CHECK_CMP_INT, {f.inst(IrCmd::LOAD_INT, {F::vmReg(0)}), f.constInt(0), cond(IrCondition::NotEq), F::vmExit(3)});
        },
        "ldr w17,[x25];cbz w17,.L2"},
    {"CHECK_CMP_INT with 4095 compares an immediate", true,
        [](F& f) {
            f.inst(IrCmd::CHECK_CMP_INT, {f.inst(IrCmd::LOAD_INT, {F::vmReg(0)}), f.constInt(4095), cond(IrCondition::Lt), F::vmExit(3)});
        },
        "ldr w17,[x25];cmp w17,#4095;b.ge .L2"},
    {"CHECK_CMP_INT with a negative constant compares a register", true,
        [](F& f) {
            // cmp's immediate is unsigned, so -1 is built with movn and compared as a register.
            f.inst(IrCmd::CHECK_CMP_INT, {f.inst(IrCmd::LOAD_INT, {F::vmReg(0)}), f.constInt(-1), cond(IrCondition::Lt), F::vmExit(3)});
        },
        "ldr w17,[x25];movn w16,#0;cmp w17,w16;b.ge .L2"},
    {"CHECK_CMP_INT64 unsigned", true,
        [](F& f) {
            // The negation of unsigned less is unsigned higher or same, cs; a signed ge would
            // misjudge values with the top bit set.
            f.inst(IrCmd::CHECK_CMP_INT64, {f.inst(IrCmd::LOAD_INT64, {F::vmReg(0)}), f.constInt64(7), cond(IrCondition::ULt), F::vmExit(3)});
        },
        "ldr x17,[x25];cmp x17,#7;b.cs .L2"},
    {"CHECK_CMP_NUM fails on the negated condition", true,
        [](F& f) {
            // The branch is hi and not gt because an unordered compare satisfies hi. With NaN in
            // R0, less or equal is false and the guard must exit.
            f.inst(IrCmd::CHECK_CMP_NUM, {f.inst(IrCmd::LOAD_DOUBLE, {F::vmReg(0)}), f.constDouble(1.0), cond(IrCondition::Le), F::vmExit(3)});
        },
        "ldr d31,[x25];fmov d30,#1;fcmp d31,d30;b.hi .L2"},
    {"CHECK_TRUTHY of a constant false value always exits", true,
        [](F& f) {
            // Tag 0 is nil and exits at once. Tag 1 is a boolean, whose constant value 0 is false,
            // so it exits without a test; other tags are truthy and skip to .L3.
            f.inst(IrCmd::CHECK_TRUTHY, {f.inst(IrCmd::LOAD_TAG, {F::vmReg(0)}), f.constInt(0), F::vmExit(3)});
        },
        "ldr w17,[x25,#12];cbz w17,.L2;cmp w17,#1;b.ne .L3;b .L2;.L3:"},
    {"JUMP_CMP_PROTOID of 4095 compares an immediate", true,
        [](F& f) {
            // The closure is loaded before the helper runs, so the load precedes the terminator in
            // block 0. A nonzero byte at offset 3 goes to the other block without reading the id.
            // On a match, control falls through into .L3.
            IrOp closure = pointer(f, 0);
            endWithEmptyBlocks(f, [&](IrOp same, IrOp other) { f.inst(IrCmd::JUMP_CMP_PROTOID, {closure, f.constUint(4095), same, other}); });
        },
        "ldr x17,[x25];ldrb w16,[x17,#3];cbnz w16,.L2;ldr x16,[x17,#24];ldr w16,[x16,#188];cmp w16,#4095;b.ne .L2;.L3:;.L2:"},
    {"JUMP_CMP_PROTOID of 5000 compares a register", true,
        [](F& f) {
            IrOp closure = pointer(f, 0);
            // 5000 exceeds the immediate limit of 4095, so the id is compared with w15.
            endWithEmptyBlocks(f, [&](IrOp same, IrOp other) { f.inst(IrCmd::JUMP_CMP_PROTOID, {closure, f.constUint(5000), same, other}); });
        },
        "ldr x17,[x25];ldrb w16,[x17,#3];cbnz w16,.L2;ldr x16,[x17,#24];ldr w16,[x16,#188];movz w15,#5000;cmp w16,w15;b.ne .L2;.L3:;.L2:"},
    {"INVOKE_LIBM of ldexp passes the exponent in w0", true,
        [](F& f) {
            IrOp x = f.inst(IrCmd::LOAD_DOUBLE, {F::vmReg(0)});
            IrOp e = f.inst(IrCmd::LOAD_INT, {F::vmReg(1)});
            // Integer and floating-point arguments are numbered separately in the calling
            // convention: the exponent is the second argument but the first integer one, hence w0
            // beside d0. The call target uses x1, as x0 is taken.
            f.inst(IrCmd::INVOKE_LIBM, {f.constUint(VBF_MATH_LDEXP), x, e});
        },
        "ldr d31,[x25];ldr w17,[x25,#16];fmov d0,d31;mov w0,w17;ldr x1,[x20,#376];blr x1"},
    {"COVERAGE", true, [](F& f) { f.inst(IrCmd::COVERAGE, {f.constUint(5)}); },
        "movz x17,#20;ldr w16,[x24,x17];add w15,w16,#256;cmp w15,#0;csel w16,w16,w15,lt;str w16,[x24,x17]"},
    {"GET_UPVALUE reads through a reference", true,
        [](F& f) {
            // Upvalue 2 is at 32 + 2 * 16 = 64. Tag 16 marks a reference, whose object holds the
            // value's address at offset 8; other tags skip both loads. Either way x17 ends up at
            // the value to read.
            f.inst(IrCmd::GET_UPVALUE, {{IrOpKind::VmUpvalue, 2}});
        },
        "add x17,x23,#64;ldr w16,[x17,#12];cmp w16,#16;b.ne .L2;ldr x17,[x17];ldr x17,[x17,#8];.L2:;ldr q31,[x17]"},
    {"RETURN of no values", true,
        [](F& f) {
            // x1 is the address just past the last result and w2 the result count. Results start
            // in the function slot, 16 bytes below R0, so with none x1 stays at that slot.
            f.inst(IrCmd::RETURN, {F::vmReg(1), f.constInt(0)});
        },
        "sub x1,x25,#16;movz w2,#0;b .L2"},
    {"RETURN of one value copies it to the function slot", true,
        [](F& f) {
            // With a single value both addresses are fixed, so no running pointer is needed, and
            // x1 is simply R0's address.
            f.inst(IrCmd::RETURN, {F::vmReg(1), f.constInt(1)});
        },
        "ldr q0,[x25,#16];str q0,[x25,#-16];mov x1,x25;movz w2,#1;b .L2"},
    {"RETURN of three values is unrolled", true,
        [](F& f) {
            // Each store advances x1 by 16, so after three values it already points past the last
            // one.
            f.inst(IrCmd::RETURN, {F::vmReg(1), f.constInt(3)});
        },
        "sub x1,x25,#16;ldr q0,[x25,#16];str q0,[x1],#16;ldr q0,[x25,#32];str q0,[x1],#16;ldr q0,[x25,#48];str q0,[x1],#16;"
        "movz w2,#3;b .L2"},
    {"RETURN up to the top is a loop", true,
        [](F& f) {
            // A count of -1 means up to the stack top, read from the state at offset 8. The
            // compare ahead of the loop handles an empty range, leaving the count at 0; otherwise
            // w2 counts the copies.
            f.inst(IrCmd::RETURN, {F::vmReg(1), f.constInt(-1)});
        },
        "sub x1,x25,#16;movz w2,#0;add x3,x25,#16;ldr x4,[x19,#8];cmp x3,x4;b.cs .L2;.L3:;ldr q0,[x3],#16;str q0,[x1],#16;"
        "add w2,w2,#1;cmp x3,x4;b.cc .L3;.L2:;b .L4"},
    {"FORGLOOP with four variables clears two tags", true,
        [](F& f) { endWithEmptyBlocks(f, [&](IrOp body, IrOp exit) {
                       // The loop's state is in R2 to R4, so its variables start at R5. The third
                       // and fourth, R7 and R8, have their tags at 7 * 16 + 12 = 124 and 8 * 16 +
                       // 12 = 140, and these are set to nil before the call. A nonzero result
                       // continues with the body.
                       f.inst(IrCmd::FORGLOOP, {F::vmReg(2), f.constInt(4), body, exit});
                   }); },
        "str wzr,[x25,#124];str wzr,[x25,#140];mov x0,x19;ldr x1,[x25,#48];ldr w2,[x25,#64];add x3,x25,#32;ldr x4,[x20,#408];"
        "blr x4;cbnz w0,.L2;b .L3;.L2:;.L3:"},
};

// Depends on the table above being constructed already, which definition order within this source
// guarantees.
[[maybe_unused]] const bool kListingCasesRegistered = registerListingFixtures(kListingCases);

TEST(LoweringA64, ListingsOfTheVmCallsGuardsAndBitOperations)
{
    for (const ListingCase& c : kListingCases)
    {
        SCOPED_TRACE(c.title);
        // Set before the case is built and alive until the iteration ends, so it covers both ir
        // and lower.
        ScopedFlag<bool> fix(FFlag::VornCodegenFixBufferLenCheck, c.fixBufferLenCheck);
        F f;
        c.ir(f);
        AssemblyBuilderA64 build(nullptr, true, 0);
        ASSERT_TRUE(f.lower(build));
        // Block 0 is bound first
        EXPECT_EQ(f.body, Vorn::Test::listingText(".L1:") + Vorn::Test::listingText(c.listing));

        expectObjdumpAgrees(build, f.helpers);
    }
}

// Operand forms a command does not take must not pass as lowered code.
TEST(LoweringA64, UnsupportedOperandFormsAreErrors)
{
    // Each entry is a well-formed call of the fixture whose operands the lowering must reject.
    const std::function<void(F & f)> cases[] = {
        [](F& f) {
            // The key is a VM constant where a VM register is needed.
            f.inst(IrCmd::GET_TABLE, {F::vmReg(0), F::vmReg(1), F::vmConst(2)});
        },
        [](F& f) {
            f.inst(IrCmd::INVOKE_FASTCALL,
                {f.constUint(1), F::vmReg(0), F::vmReg(1), f.constInt(3), {IrOpKind::Undef, 0}, f.constInt(2), f.constInt(1)});
        },
        [](F& f) { f.inst(IrCmd::GET_TYPE, {F::vmReg(0)}); },
        [](F& f) {
            f.inst(IrCmd::FASTCALL, {f.constUint(VBF_MATH_ABS), F::vmReg(0), F::vmReg(1), f.constInt(1)});
        },
        [](F& f) {
            // The command itself is lowered for ldexp above; it is the function id that is refused
            // here.
            f.inst(IrCmd::INVOKE_LIBM, {f.constUint(VBF_MATH_ABS), f.constDouble(2.0)});
        },
        [](F& f) {
            // R1 is named as the index, without being loaded into a value first.
            f.inst(IrCmd::CHECK_ARRAY_SIZE, {pointer(f, 0), F::vmReg(1), F::vmExit(3)});
        },
    };
    for (size_t i = 0; i < std::size(cases); i++)
    {
        SCOPED_TRACE(i);
        F f;
        cases[i](f);
        AssemblyBuilderA64 build(nullptr, true, 0);
        // Fresh per case, so the count below belongs to this lowering alone.
        LoweringStats stats;
        EXPECT_FALSE(f.lower(build, nullptr, &stats));
        // Checks that the failure was counted as a lowering error, and once, not merely that lower
        // returned false.
        EXPECT_EQ(stats.loweringErrors, 1);
    }
}

} // namespace
