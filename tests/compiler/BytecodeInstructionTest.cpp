/*
 * Pins the encoding rules of instructions: how a word splits into fields, which opcodes take a
 * second word, and where jumps lead. Words are put together by the BlobReader helpers and taken
 * apart by the INSN macros, getOpLength and getJumpTarget. The length and target tests sweep all
 * 256 opcode values, so an opcode that changes its length or gains a target shows up here.
 */
#include "Vorn/Bytecode.h"

#include "BytecodeBlobReader.h"

#include <gtest/gtest.h>

#include <set>

using namespace Vorn;

using BlobReader::wordABC;
using BlobReader::wordAD;
using BlobReader::wordE;

// C is 250 so that a signed reading of the top byte would show. D and E are signed, and the cases
// take both ends of their 16 and 24 bits.
TEST(BytecodeInstruction, FieldsDecodeWithSignExtension)
{
    uint32_t word = wordABC(VOP_ADD, 1, 2, 250);
    EXPECT_EQ(INSN_OP(word), uint32_t(VOP_ADD));
    EXPECT_EQ(INSN_A(word), 1u);
    EXPECT_EQ(INSN_B(word), 2u);
    EXPECT_EQ(INSN_C(word), 250u);

    EXPECT_EQ(INSN_D(wordAD(VOP_JUMP, 0, -1)), -1);
    EXPECT_EQ(INSN_D(wordAD(VOP_JUMP, 0, -32768)), -32768);
    EXPECT_EQ(INSN_D(wordAD(VOP_JUMP, 7, 32767)), 32767);
    EXPECT_EQ(INSN_E(wordE(VOP_JUMPX, -8388608)), -8388608);
    EXPECT_EQ(INSN_E(wordE(VOP_JUMPX, 8388607)), 8388607);
}

TEST(BytecodeInstruction, OpLengthOfEveryOpcode)
{
    // Opcodes are given by number, not by name, so renumbering the enum fails here as well. All
    // other values up to 255 count as one word.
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

    // Offsets count from the word after the instruction, and an AUX word is not skipped: 10 + 1 +
    // 5 = 16, and JUMPIFEQ at 0 with D = 1 gives 2. The FASTCALL forms add one more for the CALL:
    // 4 + 1 + 3 + 1 = 9.
    const Case cases[] = {
        {"JUMP forward", wordAD(VOP_JUMP, 0, 5), 10, 16},
        {"JUMP backward", wordAD(VOP_JUMP, 0, -3), 10, 8},
        {"JUMPBACK", wordAD(VOP_JUMPBACK, 0, -11), 10, 0},
        {"JUMPIF", wordAD(VOP_JUMPIF, 3, 5), 10, 16},
        {"JUMPIFNOT", wordAD(VOP_JUMPIFNOT, 3, 5), 10, 16},
        {"JUMPIFEQ to the word after its AUX", wordAD(VOP_JUMPIFEQ, 1, 1), 0, 2},
        {"JUMPIFLE", wordAD(VOP_JUMPIFLE, 1, 5), 10, 16},
        {"JUMPIFLT", wordAD(VOP_JUMPIFLT, 1, 5), 10, 16},
        {"JUMPIFNOTEQ", wordAD(VOP_JUMPIFNOTEQ, 1, 5), 10, 16},
        {"JUMPIFNOTLE", wordAD(VOP_JUMPIFNOTLE, 1, 5), 10, 16},
        {"JUMPIFNOTLT", wordAD(VOP_JUMPIFNOTLT, 1, 5), 10, 16},
        {"FORNPREP", wordAD(VOP_FORNPREP, 1, 5), 10, 16},
        {"FORNLOOP", wordAD(VOP_FORNLOOP, 1, -5), 10, 6},
        {"FORGLOOP", wordAD(VOP_FORGLOOP, 1, -5), 10, 6},
        {"FORGPREP_INEXT", wordAD(VOP_FORGPREP_INEXT, 1, 5), 10, 16},
        {"FORGPREP_NEXT", wordAD(VOP_FORGPREP_NEXT, 1, 5), 10, 16},
        {"FORGPREP", wordAD(VOP_FORGPREP, 1, 5), 10, 16},
        {"JUMPXEQKNIL", wordAD(VOP_JUMPXEQKNIL, 1, 5), 10, 16},
        {"JUMPXEQKB", wordAD(VOP_JUMPXEQKB, 1, 5), 10, 16},
        {"JUMPXEQKN", wordAD(VOP_JUMPXEQKN, 1, 5), 10, 16},
        {"JUMPXEQKS", wordAD(VOP_JUMPXEQKS, 1, 5), 10, 16},
        {"CMPPROTO", wordAD(VOP_CMPPROTO, 1, 5), 10, 16},
        {"FASTCALL skips past the fallback CALL", wordABC(VOP_FASTCALL, 12, 0, 3), 4, 9},
        {"FASTCALL1", wordABC(VOP_FASTCALL1, 12, 7, 3), 4, 9},
        {"FASTCALL2", wordABC(VOP_FASTCALL2, 12, 7, 3), 4, 9},
        {"FASTCALL2K", wordABC(VOP_FASTCALL2K, 12, 7, 3), 4, 9},
        {"FASTCALL3", wordABC(VOP_FASTCALL3, 12, 7, 3), 4, 9},
        {"LOADB without skip", wordABC(VOP_LOADB, 1, 1, 0), 10, -1},
        {"LOADB with skip", wordABC(VOP_LOADB, 1, 1, 1), 10, 12},
        {"JUMPX backward", wordE(VOP_JUMPX, -50), 100, 51},
        {"JUMPX forward", wordE(VOP_JUMPX, 8388607), 0, 8388608},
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
        // LOADB has a target only when C is not 0, so it is tried again here with C = 0.
        if (jumping.count(op) && op != VOP_LOADB)
            continue;

        SCOPED_TRACE(op);
        // The fields are nonzero, so an opcode wrongly taken for a jump would give a target other
        // than -1.
        uint32_t insn = op == VOP_LOADB ? wordABC(op, 5, 1, 0) : wordABC(op, 5, 6, 7);
        EXPECT_EQ(getJumpTarget(insn, 20), -1);
    }
}
