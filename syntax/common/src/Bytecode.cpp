/*
 * Answers two questions about an instruction from its opcode's table entry: how long it is and
 * where it may jump.
 */
#include "Vorn/Bytecode.h"

#include "Vorn/BytecodeOps.h"

namespace Vorn
{

int getOpLength(VornOpcode op)
{
    return getOpInfo(op).length;
}

int getJumpTarget(uint32_t insn, uint32_t pc)
{
    OpJump jump = getOpInfo(uint8_t(INSN_OP(insn))).jump;
    int offset = getOperandValue(getJumpField(jump), insn, 0);

    // Offsets count from the following word: at pc 10 an offset of 3 gives 14, or 15 for
    // PastFallback. For SkipC a zero offset means no jump, reported as -1.
    switch (jump)
    {
    case OpJump::None:
        return -1;
    case OpJump::OffsetD:
    case OpJump::OffsetE:
        return int(pc) + offset + 1;
    case OpJump::PastFallback:
        return int(pc) + offset + 2;
    case OpJump::SkipC:
        return offset ? int(pc) + offset + 1 : -1;
    }
    return -1;
}

} // namespace Vorn
