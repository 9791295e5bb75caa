// Arm64 code checked against the platform's own tools: the assembler's words and listing lines
// are compared with what llvm-mc and the aarch64 objdump make of them.
#pragma once

#include "../external-tools/ExternalTools.h"

#include <stdint.h>

#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace Vorn
{
namespace Test
{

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

// objdump's reading of modules' code, word by word, in the form of normaliseDisassemblyA64. Each
// distinct word of all the modules goes to objdump once, in one run, so the modules cost what their
// distinct words cost; a word that names a code address reads it from its own place.
class NormalisedDisassemblyA64
{
public:
    // Adds a module's code, which starts at address 0; returns the module's number.
    size_t add(const std::vector<uint32_t>& code);

    // Reads the words of every module added; false when objdump fails.
    bool disassemble();

    // The text of the word at that index of the module's code.
    std::string at(size_t module, size_t index) const;

private:
    struct Form
    {
        std::string objdumpText;
        // Up to and with the "@" of a patched target
        std::string text;
        bool movesWithCode = false;
        bool patched = false;
        int64_t target = 0;
        std::string suffix;
    };

    std::unordered_map<uint32_t, uint32_t> distinctIndex;
    std::vector<uint32_t> distinct;
    // Each module's words as indices into distinct
    std::vector<std::vector<uint32_t>> modules;
    std::vector<Form> forms;
};

// The instruction lines of a listing, trimmed, with each ".Ln" operand replaced by "@" and the
// word index its label line stands at (a label the listing does not show is looked up in
// otherLabels); label lines themselves are left out. Two listing forms are the same word as another
// one and are named as that: a bit test of an x register below bit 32 (the w register) and the
// zeroing of an s register (its d register).
std::vector<std::string> listingInstructionsA64(const std::string& listing, const std::map<std::string, uint32_t>& otherLabels = {});

// The labels of a listing and the word index each stands at.
std::map<std::string, uint32_t> listingLabelsA64(const std::string& listing);

} // namespace Test
} // namespace Vorn
