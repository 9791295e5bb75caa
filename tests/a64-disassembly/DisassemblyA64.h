// Arm64 code checked against the platform's own tools: the assembler's words and listing lines
// are compared with what llvm-mc and the aarch64 objdump make of them.
#pragma once

#include <stdint.h>

#include <optional>
#include <string>
#include <vector>

namespace Vorn
{
namespace Test
{

// Whether the shell finds the program.
bool hasTool(const char* name);

// The standard output of a shell command; nothing when it fails.
std::optional<std::string> runCommand(const std::string& command);

struct DisassembledWord
{
    uint32_t word;
    std::string text; // objdump's mnemonic and operands
};

// The words as the aarch64 objdump reads them without aliases; nothing when it fails.
std::optional<std::vector<DisassembledWord>> disassembleA64(const std::vector<uint32_t>& code);

// llvm-mc's words for standard assembly, one instruction a line (extension instructions allowed);
// nothing when llvm-mc fails.
std::optional<std::vector<uint32_t>> encodeWithLlvmMcA64(const std::string& source);

// objdump's text of the word at that index in the listing's form: listing mnemonics for the
// instructions the listing names by an alias, decimal immediates, operands joined by "," and a
// code target as "@" and its word index. An adr whose target lies before the code addresses a
// constant and keeps only its register.
std::string normaliseDisassemblyA64(const std::string& text);

// normaliseDisassemblyA64 of every word as objdump reads it at its place in the code. Each distinct
// word goes to objdump once, so a large module costs what its distinct words cost; nothing when
// objdump fails.
std::optional<std::vector<std::string>> disassembleNormalisedA64(const std::vector<uint32_t>& code);

// The instruction lines of a listing, trimmed, with each ".Ln" operand replaced by "@" and the
// word index its label line stands at; label lines themselves are left out. Two listing forms
// are the same word as another one and are named as that: a bit test of an x register below
// bit 32 (the w register) and the zeroing of an s register (its d register).
std::vector<std::string> listingInstructionsA64(const std::string& listing);

} // namespace Test
} // namespace Vorn
