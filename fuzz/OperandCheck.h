#pragma once

// Checks that every register, upvalue and constant an instruction names lies inside its
// function, and that each new closure is followed by one capture per upvalue: the frame is
// maxstacksize registers wide, so an operand beyond it would read or write outside the frame
// when the code runs.

#include "FuzzSupport.h"

#include "BytecodeBlobReader.h"

#include "Vorn/Bytecode.h"

#include <cstdint>

namespace Vorn::Fuzz
{

class OperandCheck
{
public:
    OperandCheck(const BlobReader::Blob& blob, const BlobReader::Function& function)
        : blob(blob)
        , function(function)
    {
    }

    void checkAll() const
    {
        const std::vector<uint32_t>& code = function.code;
        require(function.numparams <= function.maxstacksize, "parameters fit the frame");

        for (size_t pc = 0; pc < code.size(); pc += getOpLength(VornOpcode(uint8_t(code[pc]))))
        {
            checkInstruction(code[pc], pc + 1 < code.size() ? code[pc + 1] : 0);
            checkCaptureCount(pc);
        }
    }

private:
    const BlobReader::Blob& blob;
    const BlobReader::Function& function;

    // Registers first ... first + count - 1.
    void registers(uint32_t first, uint32_t count = 1) const
    {
        require(count == 0 || first + count <= function.maxstacksize, "registers lie inside the frame");
    }

    // A count operand of CALL, RETURN, GETVARARGS or SETLIST: n - 1 values, 0 meaning up to the top.
    static uint32_t counted(uint32_t n)
    {
        return n == 0 ? 0 : n - 1;
    }

    void constant(uint32_t k) const
    {
        require(k < function.constants.size(), "constants lie inside the table");
    }

    void upvalue(uint32_t u) const
    {
        require(u < function.numupvalues, "upvalues lie inside the list");
    }

    void checkInstruction(uint32_t insn, uint32_t aux) const
    {
        uint32_t a = (insn >> 8) & 0xff, b = (insn >> 16) & 0xff, c = insn >> 24;

        switch (VornOpcode(uint8_t(insn)))
        {
        case VOP_LOADNIL: case VOP_LOADB: case VOP_LOADN: case VOP_LOADK: case VOP_GETGLOBAL: case VOP_SETGLOBAL:
        case VOP_GETIMPORT: case VOP_NEWCLOSURE: case VOP_JUMPIF: case VOP_JUMPIFNOT: case VOP_NEWTABLE: case VOP_DUPTABLE:
        case VOP_DUPCLOSURE: case VOP_LOADKX: case VOP_JUMPXEQKNIL: case VOP_JUMPXEQKB: case VOP_JUMPXEQKN: case VOP_JUMPXEQKS:
            registers(a);
            break;
        case VOP_GETUPVAL: case VOP_SETUPVAL:
            registers(a);
            upvalue(b);
            break;
        case VOP_MOVE: case VOP_NOT: case VOP_MINUS: case VOP_LENGTH: case VOP_GETTABLEKS: case VOP_SETTABLEKS:
        case VOP_GETTABLEN: case VOP_SETTABLEN:
            registers(a);
            registers(b);
            break;
        case VOP_GETTABLE: case VOP_SETTABLE: case VOP_ADD: case VOP_SUB: case VOP_MUL: case VOP_DIV: case VOP_MOD:
        case VOP_POW: case VOP_AND: case VOP_OR: case VOP_IDIV:
            registers(a);
            registers(b);
            registers(c);
            break;
        case VOP_ADDK: case VOP_SUBK: case VOP_MULK: case VOP_DIVK: case VOP_MODK: case VOP_POWK: case VOP_ANDK:
        case VOP_ORK: case VOP_IDIVK:
            registers(a);
            registers(b);
            constant(c);
            break;
        case VOP_SUBRK: case VOP_DIVRK:
            registers(a);
            constant(b);
            registers(c);
            break;
        case VOP_CONCAT:
            registers(a);
            require(b <= c, "a concatenation runs upwards");
            registers(b, c - b + 1);
            break;
        case VOP_NAMECALL:
            registers(a, 2);
            registers(b);
            break;
        case VOP_CALL: case VOP_CALLFB:
            registers(a, 1 + counted(b));
            registers(a, counted(c));
            break;
        case VOP_RETURN: case VOP_GETVARARGS:
            registers(a, counted(b));
            break;
        case VOP_JUMPIFEQ: case VOP_JUMPIFLE: case VOP_JUMPIFLT: case VOP_JUMPIFNOTEQ: case VOP_JUMPIFNOTLE: case VOP_JUMPIFNOTLT:
            registers(a);
            registers(aux);
            break;
        case VOP_SETLIST:
            registers(a);
            registers(b, counted(c));
            break;
        case VOP_FORNPREP: case VOP_FORNLOOP: case VOP_FORGPREP: case VOP_FORGPREP_INEXT: case VOP_FORGPREP_NEXT:
            registers(a, 3);
            break;
        case VOP_FORGLOOP:
            registers(a, 3 + (aux & 0xff));
            break;
        case VOP_FASTCALL1: case VOP_FASTCALL2K:
            registers(b);
            break;
        case VOP_FASTCALL2:
            registers(b);
            registers(aux);
            break;
        case VOP_FASTCALL3:
            registers(b);
            registers(aux & 0xff);
            registers((aux >> 8) & 0xff);
            break;
        case VOP_NEWCLASSMEMBER:
            registers(a);
            registers(c);
            break;
        case VOP_CAPTURE:
            checkCapture(a, b);
            break;
        default:
            break;
        }
    }

    // The function id of the closure that the instruction at pc creates, or -1.
    int64_t createdClosure(size_t pc) const
    {
        uint32_t insn = function.code[pc];
        uint32_t d = insn >> 16;

        if (uint8_t(insn) == VOP_NEWCLOSURE && d < function.children.size())
            return function.children[d];
        if (uint8_t(insn) == VOP_DUPCLOSURE && d < function.constants.size() && function.constants[d].tag == VCONST_CLOSURE)
            return function.constants[d].id;
        return -1;
    }

    void checkCaptureCount(size_t pc) const
    {
        int64_t child = createdClosure(pc);
        if (child < 0 || size_t(child) >= blob.functions.size())
            return;

        size_t captures = 0;
        while (pc + 1 + captures < function.code.size() && uint8_t(function.code[pc + 1 + captures]) == VOP_CAPTURE)
            ++captures;

        require(captures == blob.functions[child].numupvalues, "a new closure captures each of its upvalues");
    }

    // A capture names a register or an upvalue of the function that creates the closure.
    void checkCapture(uint32_t kind, uint32_t index) const
    {
        if (kind == VCAP_UPVAL)
            require(index < function.numupvalues, "a captured upvalue exists");
        else
            registers(index);
    }
};

inline void checkOperands(const BlobReader::Blob& blob)
{
    for (const BlobReader::Function& function : blob.functions)
        OperandCheck(blob, function).checkAll();
}

} // namespace Vorn::Fuzz
