#include "Vorn/Bytecode.h"

namespace Vorn
{

int getOpLength(VornOpcode op)
{
    switch (op)
    {
    case VOP_GETGLOBAL:
    case VOP_SETGLOBAL:
    case VOP_GETIMPORT:
    case VOP_GETTABLEKS:
    case VOP_SETTABLEKS:
    case VOP_NAMECALL:
    case VOP_JUMPIFEQ:
    case VOP_JUMPIFLE:
    case VOP_JUMPIFLT:
    case VOP_JUMPIFNOTEQ:
    case VOP_JUMPIFNOTLE:
    case VOP_JUMPIFNOTLT:
    case VOP_NEWTABLE:
    case VOP_SETLIST:
    case VOP_FORGLOOP:
    case VOP_FASTCALL3:
    case VOP_LOADKX:
    case VOP_FASTCALL2:
    case VOP_FASTCALL2K:
    case VOP_JUMPXEQKNIL:
    case VOP_JUMPXEQKB:
    case VOP_JUMPXEQKN:
    case VOP_JUMPXEQKS:
    case VOP_GETUDATAKS:
    case VOP_SETUDATAKS:
    case VOP_NAMECALLUDATA:
    case VOP_NEWCLASSMEMBER:
    case VOP_CALLFB:
    case VOP_CMPPROTO:
        return 2;

    default:
        return 1;
    }
}

int getJumpTarget(uint32_t insn, uint32_t pc)
{
    switch (INSN_OP(insn))
    {
    case VOP_FORNPREP:
    case VOP_FORNLOOP:
    case VOP_FORGLOOP:
    case VOP_FORGPREP_INEXT:
    case VOP_FORGPREP_NEXT:
    case VOP_FORGPREP:
    case VOP_JUMPXEQKNIL:
    case VOP_JUMPXEQKB:
    case VOP_JUMPXEQKN:
    case VOP_JUMPXEQKS:
    case VOP_CMPPROTO:
    case VOP_JUMP:
    case VOP_JUMPBACK:
    case VOP_JUMPIF:
    case VOP_JUMPIFNOT:
    case VOP_JUMPIFEQ:
    case VOP_JUMPIFLE:
    case VOP_JUMPIFLT:
    case VOP_JUMPIFNOTEQ:
    case VOP_JUMPIFNOTLE:
    case VOP_JUMPIFNOTLT:
        return int(pc) + INSN_D(insn) + 1;

    // the skip lands on the instruction after the fallback CALL
    case VOP_FASTCALL3:
    case VOP_FASTCALL:
    case VOP_FASTCALL1:
    case VOP_FASTCALL2:
    case VOP_FASTCALL2K:
        return int(pc) + int(INSN_C(insn)) + 2;

    case VOP_LOADB:
        return INSN_C(insn) ? int(pc) + int(INSN_C(insn)) + 1 : -1;

    case VOP_JUMPX:
        return int(pc) + INSN_E(insn) + 1;

    default:
        return -1;
    }
}

} // namespace Vorn
