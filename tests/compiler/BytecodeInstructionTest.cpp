#include "Vorn/Bytecode.h"

#include <gtest/gtest.h>

#include <set>

using namespace Vorn;

namespace
{

uint32_t abc(int op, int a, int b, int c)
{
    return uint32_t(op) | (uint32_t(a) << 8) | (uint32_t(b) << 16) | (uint32_t(c) << 24);
}

uint32_t ad(int op, int a, int d)
{
    return uint32_t(op) | (uint32_t(a) << 8) | (uint32_t(uint16_t(d)) << 16);
}

uint32_t e(int op, int value)
{
    return uint32_t(op) | (uint32_t(value) << 8);
}

} // namespace

TEST(BytecodeInstruction, FieldsDecodeWithSignExtension)
{
    uint32_t word = abc(VOP_ADD, 1, 2, 250);
    EXPECT_EQ(INSN_OP(word), uint32_t(VOP_ADD));
    EXPECT_EQ(INSN_A(word), 1u);
    EXPECT_EQ(INSN_B(word), 2u);
    EXPECT_EQ(INSN_C(word), 250u);

    EXPECT_EQ(INSN_D(ad(VOP_JUMP, 0, -1)), -1);
    EXPECT_EQ(INSN_D(ad(VOP_JUMP, 0, -32768)), -32768);
    EXPECT_EQ(INSN_D(ad(VOP_JUMP, 7, 32767)), 32767);
    EXPECT_EQ(INSN_E(e(VOP_JUMPX, -8388608)), -8388608);
    EXPECT_EQ(INSN_E(e(VOP_JUMPX, 8388607)), 8388607);
}

TEST(BytecodeInstruction, OpLengthOfEveryOpcode)
{
    const std::set<int> twoWord = {7, 8, 12, 15, 16, 20, 27, 28, 29, 30, 31, 32, 53, 55, 58, 60, 66, 74, 75, 77, 78, 79, 80, 83, 84, 85, 86, 87, 88};

    for (int op = 0; op < 256; ++op)
    {
        SCOPED_TRACE(op);
        EXPECT_EQ(getOpLength(VornOpcode(op)), twoWord.count(op) ? 2 : 1);
    }
}

TEST(BytecodeInstruction, JumpTargets)
{
    struct Case
    {
        const char* name;
        uint32_t insn;
        uint32_t pc;
        int target;
    };

    const Case cases[] = {
        {"JUMP forward", ad(VOP_JUMP, 0, 5), 10, 16},
        {"JUMP backward", ad(VOP_JUMP, 0, -3), 10, 8},
        {"JUMPBACK", ad(VOP_JUMPBACK, 0, -11), 10, 0},
        {"JUMPIF", ad(VOP_JUMPIF, 3, 5), 10, 16},
        {"JUMPIFNOT", ad(VOP_JUMPIFNOT, 3, 5), 10, 16},
        {"JUMPIFEQ to the word after its AUX", ad(VOP_JUMPIFEQ, 1, 1), 0, 2},
        {"JUMPIFLE", ad(VOP_JUMPIFLE, 1, 5), 10, 16},
        {"JUMPIFLT", ad(VOP_JUMPIFLT, 1, 5), 10, 16},
        {"JUMPIFNOTEQ", ad(VOP_JUMPIFNOTEQ, 1, 5), 10, 16},
        {"JUMPIFNOTLE", ad(VOP_JUMPIFNOTLE, 1, 5), 10, 16},
        {"JUMPIFNOTLT", ad(VOP_JUMPIFNOTLT, 1, 5), 10, 16},
        {"FORNPREP", ad(VOP_FORNPREP, 1, 5), 10, 16},
        {"FORNLOOP", ad(VOP_FORNLOOP, 1, -5), 10, 6},
        {"FORGLOOP", ad(VOP_FORGLOOP, 1, -5), 10, 6},
        {"FORGPREP_INEXT", ad(VOP_FORGPREP_INEXT, 1, 5), 10, 16},
        {"FORGPREP_NEXT", ad(VOP_FORGPREP_NEXT, 1, 5), 10, 16},
        {"FORGPREP", ad(VOP_FORGPREP, 1, 5), 10, 16},
        {"JUMPXEQKNIL", ad(VOP_JUMPXEQKNIL, 1, 5), 10, 16},
        {"JUMPXEQKB", ad(VOP_JUMPXEQKB, 1, 5), 10, 16},
        {"JUMPXEQKN", ad(VOP_JUMPXEQKN, 1, 5), 10, 16},
        {"JUMPXEQKS", ad(VOP_JUMPXEQKS, 1, 5), 10, 16},
        {"CMPPROTO", ad(VOP_CMPPROTO, 1, 5), 10, 16},
        {"FASTCALL skips past the fallback CALL", abc(VOP_FASTCALL, 12, 0, 3), 4, 9},
        {"FASTCALL1", abc(VOP_FASTCALL1, 12, 7, 3), 4, 9},
        {"FASTCALL2", abc(VOP_FASTCALL2, 12, 7, 3), 4, 9},
        {"FASTCALL2K", abc(VOP_FASTCALL2K, 12, 7, 3), 4, 9},
        {"FASTCALL3", abc(VOP_FASTCALL3, 12, 7, 3), 4, 9},
        {"LOADB without skip", abc(VOP_LOADB, 1, 1, 0), 10, -1},
        {"LOADB with skip", abc(VOP_LOADB, 1, 1, 1), 10, 12},
        {"JUMPX backward", e(VOP_JUMPX, -50), 100, 51},
        {"JUMPX forward", e(VOP_JUMPX, 8388607), 0, 8388608},
    };

    std::set<int> jumping;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(getJumpTarget(c.insn, c.pc), c.target);
        jumping.insert(INSN_OP(c.insn));
    }

    // every other opcode has no target, whatever its operand fields hold
    for (int op = 0; op < 256; ++op)
    {
        if (jumping.count(op) && op != VOP_LOADB)
            continue;

        SCOPED_TRACE(op);
        uint32_t insn = op == VOP_LOADB ? abc(op, 5, 1, 0) : abc(op, 5, 6, 7);
        EXPECT_EQ(getJumpTarget(insn, 20), -1);
    }
}
