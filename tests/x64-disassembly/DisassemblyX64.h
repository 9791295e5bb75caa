// X64 code checked against the platform's own tools: the assembler's bytes and listing lines are
// compared with what llvm-mc and objdump make of them.
#pragma once

#include "../external-tools/ExternalTools.h"

#include <stddef.h>
#include <stdint.h>

#include <optional>
#include <string>
#include <vector>

namespace Vorn
{
namespace Test
{

struct DecodedInstructionX64
{
    uint64_t address; // in the image of data followed by code
    uint32_t length;
    std::string text; // objdump's mnemonic and operands, with its comment
};

// The code as objdump reads it in the image of data followed by code, from the first code byte;
// nothing when objdump fails.
std::optional<std::vector<DecodedInstructionX64>> disassembleX64(const std::vector<uint8_t>& data, const std::vector<uint8_t>& code);

// llvm-mc's bytes for Intel-syntax source (AVX, AVX2 and FMA allowed), labels resolved; nothing when
// llvm-mc or llvm-objcopy fails.
std::optional<std::vector<uint8_t>> encodeWithLlvmMcX64(const std::string& source);

// Each instruction line of the listing against the decoded instruction at its place, both put in
// one form: case and blanks; numbers as integers at the first operand's width (the listing's
// 32-bit immediates sign-extended); data references and labels as the addresses they name; and the
// spellings that differ between the two: condition synonyms, movabs, sal, vpshufps, the REX prefix
// objdump shows on push and pop, a scale of 1 and a zero displacement, the no-op lines, vmovq into
// a general register, the predicate in objdump's vcmp mnemonics, the blend mask register in the
// immediate, lea's address without a size, and test's operands in either order. A listing operand
// without a size word takes the instruction's. Label, comment and IR lines stand for no
// instruction; the filler after an alignment line with int3 or ud2 is skipped. Returns one message
// per disagreement, and one when the instructions do not cover the code exactly.
std::vector<std::string> compareWithDisassemblyX64(
    const std::string& listing, const std::vector<DecodedInstructionX64>& decoded, size_t dataSize, size_t codeSize);

} // namespace Test
} // namespace Vorn
