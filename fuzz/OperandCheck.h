#pragma once

// Checks that every register, upvalue and constant an instruction names lies inside its
// function, and that each new closure is followed by one capture per upvalue: the frame is
// maxstacksize registers wide, so an operand beyond it would read or write outside the frame
// when the code runs.

#include "FuzzSupport.h"

#include "BytecodeBlobReader.h"

#include "Vorn/Bytecode.h"
#include "Vorn/BytecodeOps.h"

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
        const BlobWords& code = function.code;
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

    void checkInstruction(uint32_t insn, uint32_t aux) const
    {
        const OpInfo& info = getOpInfo(uint8_t(insn));
        uint32_t base = 0;
        uint32_t captureKind = 0;

        for (int i = 0; i < info.operandCount; ++i)
        {
            OpRole role = info.operands[i].role;
            uint32_t value = uint32_t(getOperandValue(info.operands[i].field, insn, aux));

            checkOperand(role, value, base, captureKind);

            if (isRegisterRole(role))
                base = value;
            if (role == OpRole::CaptureKind)
                captureKind = value;
        }
    }

    // `base` is the register that counts start from, `captureKind` the kind of a capture.
    void checkOperand(OpRole role, uint32_t value, uint32_t base, uint32_t captureKind) const
    {
        switch (role)
        {
        case OpRole::Register:
            registers(value);
            break;
        case OpRole::RegisterPair:
            registers(value, 2);
            break;
        case OpRole::LoopRegisters:
            registers(value, 3);
            break;
        case OpRole::RangeEnd:
            require(base <= value, "a register range runs upwards");
            registers(value);
            break;
        case OpRole::ValueCount:
            registers(base, counted(value));
            break;
        case OpRole::ArgumentCount:
            registers(base + 1, counted(value));
            break;
        case OpRole::LoopVariables:
            registers(base + 3, value);
            break;
        case OpRole::Upvalue:
            require(value < function.numupvalues, "upvalues lie inside the list");
            break;
        case OpRole::Child:
            require(value < function.children.size(), "children lie inside the list");
            break;
        case OpRole::Captured:
            // A capture names a register or an upvalue of the function that creates the closure.
            if (captureKind == VCAP_UPVAL)
                require(value < function.numupvalues, "a captured upvalue exists");
            else
                registers(value);
            break;
        default:
            // a range start is checked with the count that follows it
            if (isConstantRole(role))
                require(value < function.constants.size(), "constants lie inside the table");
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
};

inline void checkOperands(const BlobReader::Blob& blob)
{
    for (const BlobReader::Function& function : blob.functions)
        OperandCheck(blob, function).checkAll();
}

} // namespace Vorn::Fuzz
