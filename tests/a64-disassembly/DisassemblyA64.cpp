/*
 * Brings objdump's reading of A64 words and the code generator's text listing to one common form,
 * so the two can be compared instruction by instruction. On the objdump side, operands are split,
 * immediates made decimal and raw mnemonics turned into the aliases the listing uses. On the
 * listing side, labels are resolved by counting instructions. Both write a code target as "@" and
 * a word index, which makes branches comparable. For many modules, the class reads each distinct
 * word once: add the modules first, then disassemble, then ask for text by module and index.
 */
#include "DisassemblyA64.h"

#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <map>
#include <sstream>
#include <string_view>
#include <unordered_map>

namespace Vorn
{
namespace Test
{

namespace
{

using Operands = std::vector<std::string>;

std::string trim(const std::string& text)
{
    size_t begin = text.find_first_not_of(" \t");
    if (begin == std::string::npos)
        return "";
    size_t end = text.find_last_not_of(" \t\r\n");
    return text.substr(begin, end - begin + 1);
}

bool startsWith(const std::string& text, const char* prefix)
{
    return text.compare(0, strlen(prefix), prefix) == 0;
}

// The 0x prefix is optional and digits must be lower case, so this takes both objdump's line
// offsets ("c") and its targets ("0x10"). A bare "0x" fails.
bool isHexNumber(const std::string& text)
{
    size_t start = startsWith(text, "0x") ? 2 : 0;
    return text.size() > start && text.find_first_not_of("0123456789abcdef", start) == std::string::npos;
}

// objdump's operands split at the commas outside brackets.
Operands splitOperands(const std::string& text)
{
    Operands operands;
    std::string current;
    // Keeps an address in one piece: "x0, [x1, #8]" gives "x0" and "[x1, #8]", while "x0, [x1],
    // #8" gives three operands.
    int depth = 0;
    for (char c : text)
    {
        if (c == '[')
            depth++;
        else if (c == ']')
            depth--;

        if (c == ',' && depth == 0)
        {
            operands.push_back(trim(current));
            current.clear();
        }
        else
        {
            current += c;
        }
    }
    if (!trim(current).empty())
        operands.push_back(trim(current));
    return operands;
}

// "#0x1f" as "#31"; inside an address too.
std::string decimalImmediates(const std::string& text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); i++)
    {
        if (text[i] == '#' && text.compare(i + 1, 2, "0x") == 0)
        {
            size_t end = text.find_first_not_of("0123456789abcdef", i + 3);
            std::string digits = text.substr(i + 3, end == std::string::npos ? std::string::npos : end - (i + 3));
            out += "#" + std::to_string(strtoull(digits.c_str(), nullptr, 16));
            // The loop's own increment steps over the last character: for "#0x1f" at 0 this sets i
            // to 4, and the scan goes on at 5.
            i += 2 + digits.size();
        }
        else
        {
            out += text[i];
        }
    }
    return out;
}

std::string removeSpacesAfterCommas(const std::string& text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); i++)
        if (!(text[i] == ' ' && i > 0 && text[i - 1] == ','))
            out += text[i];
    return out;
}

bool isZeroRegister(const std::string& reg)
{
    return reg == "wzr" || reg == "xzr";
}

int registerSize(const std::string& reg)
{
    return reg[0] == 'x' || reg == "sp" ? 64 : 32;
}

// Skips the leading "#", which the operand must have. Base 0 reads both decimal and 0x numbers.
int immediate(const std::string& operand)
{
    return int(strtoll(operand.c_str() + 1, nullptr, 0));
}

// A shift or extension operand ("lsl #16", "uxtw") as the listing's suffix (" LSL #16", " UXTW #0").
bool isShiftOperand(const std::string& operand)
{
    return startsWith(operand, "lsl") || startsWith(operand, "lsr") || startsWith(operand, "uxtw");
}

std::string shiftSuffix(const std::string& operand)
{
    std::string kind = operand.substr(0, operand.find(' '));
    for (char& c : kind)
        c = char(toupper(c));
    std::string amount = operand.find('#') == std::string::npos ? "#0" : operand.substr(operand.find('#'));
    return " " + kind + " " + amount;
}

// "v12.4s" gives "12". Without a dot the count runs past the end and substr stops at the end of
// the name.
std::string vectorIndex(const std::string& reg)
{
    return reg.substr(1, reg.find('.') - 1);
}

bool isVector(const std::string& operand, const char* arrangement)
{
    // The size test comes before the subtraction, which would otherwise wrap for an operand
    // shorter than the arrangement.
    return operand[0] == 'v' && operand.size() > strlen(arrangement) &&
        operand.compare(operand.size() - strlen(arrangement), std::string::npos, arrangement) == 0;
}

// In the order of their A64 encoding, where a condition and its opposite differ only in the lowest
// bit. The order must stay, as invertedCondition flips that bit: "ge" at 10 pairs with "lt" at 11.
const char* const kConditions[] = {"eq", "ne", "cs", "cc", "mi", "pl", "vs", "vc", "hi", "ls", "ge", "lt", "gt", "le", "al", "nv"};

std::string invertedCondition(const std::string& cond)
{
    for (int i = 0; i < 16; i++)
        if (cond == kConditions[i])
            return kConditions[i ^ 1];
    return cond;
}

// Writes a shift after the operand before it without a comma: add with x0, x1, x2 and "lsl #3"
// gives "add x0,x1,x2 LSL #3".
std::string join(const std::string& mnemonic, const Operands& operands)
{
    std::string out = mnemonic;
    for (size_t i = 0; i < operands.size(); i++)
    {
        if (i > 0 && isShiftOperand(operands[i]))
            out += shiftSuffix(operands[i]);
        else
            out += (i == 0 ? " " : ",") + operands[i];
    }
    return out;
}

// The bitfield moves as the listing names them, with lsb and width packed as lsb * 100 + width.
std::string bitfieldMove(bool isSigned, const Operands& operands)
{
    int size = registerSize(operands[0]);
    int immr = immediate(operands[2]);
    int imms = immediate(operands[3]);
    Operands regs = {operands[0], operands[1]};

    // A width is at most 64, so it never spills into the hundreds: lsb 8 and width 8 give #808.
    auto packed = [&](const char* name, int lsb, int width) { return join(name, regs) + ",#" + std::to_string(lsb * 100 + width); };

    // A field that reaches the top bit is a plain right shift by immr. This has to come before the
    // general extract at the end, which would match it too.
    if (imms == size - 1)
        return join(isSigned ? "asr" : "lsr", regs) + ",#" + std::to_string(immr);
    // On w registers, immr 28 and imms 27 are a left shift by 31 - 27 = 4. Such a pair also has
    // imms < immr, so this test must precede the ubfiz one; the signed move has no left shift
    // alias and falls through.
    if (!isSigned && imms + 1 == immr)
        return join("lsl", regs) + ",#" + std::to_string(size - 1 - imms);
    // The low imms + 1 bits are placed at size - immr: on w registers, immr 28 and imms 7 give lsb
    // 4 and width 8, written #408.
    if (imms < immr)
        return packed(isSigned ? "sbfiz" : "ubfiz", size - immr, imms + 1);
    return packed(isSigned ? "sbfx" : "ubfx", immr, imms - immr + 1);
}

std::string floatImmediate(const std::string& operand)
{
    char buffer[64];
    // 17 significant digits are enough to tell any two doubles apart, and %g drops trailing zeros,
    // so "#1.000000000000000000e+00" becomes "#1".
    snprintf(buffer, sizeof(buffer), "#%.17g", strtod(operand.c_str() + 1, nullptr));
    return buffer;
}

// Instructions the listing names by an alias, or whose operands it writes in its own way.
std::string listingForm(const std::string& mnemonic, Operands ops)
{
    static const std::map<std::string, std::string> kRenamed = {{"lslv", "lsl"}, {"lsrv", "lsr"}, {"asrv", "asr"}, {"rorv", "ror"}, {"ldur", "ldr"},
        {"ldurb", "ldrb"}, {"ldurh", "ldrh"}, {"ldursb", "ldrsb"}, {"ldursh", "ldrsh"}, {"ldursw", "ldrsw"}, {"stur", "str"}, {"sturb", "strb"},
        {"sturh", "strh"}};

    // No new name is itself a key, so this recurses once at most, and the rules below then see the
    // new name.
    if (auto it = kRenamed.find(mnemonic); it != kRenamed.end())
        return listingForm(it->second, ops);

    for (std::string& op : ops)
        if (op == "wsp")
            op = "sp";

    // The listing shows logical masks as signed 32-bit numbers, the same pattern in both halves of x.
    bool logical = mnemonic == "and" || mnemonic == "orr" || mnemonic == "eor" || mnemonic == "ands";
    // 0xfffffff8 arrives as "#4294967288" and leaves as "#-8". For an x register the cast to 32
    // bits drops the upper half, which repeats the lower one.
    if (logical && !ops.empty() && ops.back()[0] == '#')
        ops.back() = "#" + std::to_string(int32_t(uint32_t(strtoull(ops.back().c_str() + 1, nullptr, 0))));

    size_t n = ops.size();
    // Exactly three operands, the last not an immediate. A shifted register adds a fourth operand,
    // so such an orr or sub keeps its own name.
    bool plainRegisters = n == 3 && ops[2][0] != '#';

    if (mnemonic == "hint" && n == 1 && ops[0] == "#0")
        return "nop";
    if (mnemonic == "udf")
        return "udf";
    if (mnemonic == "orr" && plainRegisters && isZeroRegister(ops[1]))
        return join("mov", {ops[0], ops[2]});
    if (mnemonic == "orr" && n == 3 && isVector(ops[0], ".16b") && ops[1] == ops[2])
        return join("mov", {"q" + vectorIndex(ops[0]), "q" + vectorIndex(ops[1])});
    // Register 31 means sp in this form of add but the zero register in orr, so a move to or from
    // sp is encoded as adding 0. Without sp, adding 0 stays an add.
    if (mnemonic == "add" && n == 3 && ops[2] == "#0" && (ops[0] == "sp" || ops[1] == "sp"))
        return join("mov", {ops[0], ops[1]});
    // Only the flags are kept when the result goes to the zero register, so the alias drops that
    // operand: "subs xzr, x1, #5" becomes "cmp x1,#5".
    if ((mnemonic == "subs" || mnemonic == "adds" || mnemonic == "ands") && isZeroRegister(ops[0]))
    {
        const char* alias = mnemonic == "subs" ? "cmp" : mnemonic == "adds" ? "cmn" : "tst";
        return join(alias, Operands(ops.begin() + 1, ops.end()));
    }
    if ((mnemonic == "orn" || mnemonic == "sub") && plainRegisters && isZeroRegister(ops[1]))
        return join(mnemonic == "orn" ? "mvn" : "neg", {ops[0], ops[2]});
    if (mnemonic == "madd" && n == 4 && isZeroRegister(ops[3]))
        return join("mul", {ops[0], ops[1], ops[2]});
    // csinc gives its first source when the condition holds and the second plus one when it fails.
    // With both zero, the result is 1 on failure, so cset names the opposite condition: csinc with
    // "ne" is cset with "eq".
    if (mnemonic == "csinc" && n == 4 && isZeroRegister(ops[1]) && isZeroRegister(ops[2]))
        return join("cset", {ops[0], invertedCondition(ops[3])});
    if ((mnemonic == "ubfm" || mnemonic == "sbfm") && n == 4)
        return bitfieldMove(mnemonic == "sbfm", ops);
    // Extracting from a register paired with itself is a rotation by the last operand.
    if (mnemonic == "extr" && n == 4 && ops[1] == ops[2])
        return join("ror", {ops[0], ops[1], ops[3]});
    if (mnemonic == "fmov" && n == 2 && ops[1][0] == '#')
    {
        if (isVector(ops[0], ".4s"))
            return join("fmov.4s", {"q" + vectorIndex(ops[0]), floatImmediate(ops[1])});
        return join("fmov", {ops[0], floatImmediate(ops[1])});
    }
    if (mnemonic == "movi" && n == 2)
    {
        if (isVector(ops[0], ".4s"))
            return join("movi.4s", {"q" + vectorIndex(ops[0]), ops[1]});
        return join("movi", ops);
    }
    // The listing writes the compared zero without a fraction.
    if (mnemonic == "fcmp" && n == 2 && ops[1] == "#0.0")
        return join("fcmp", {ops[0], "#0"});
    // The scalar multiply-adds go through the two-lane forms, which the listing names as scalars.
    if (mnemonic == "fmla" && (isVector(ops[0], ".2s") || isVector(ops[0], ".2d")))
    {
        std::string kind = isVector(ops[0], ".2s") ? "s" : "d";
        // "fmla v0.2d, v1.2d, v2.2d" becomes "fmla d0,d1,d2".
        return join("fmla", {kind + vectorIndex(ops[0]), kind + vectorIndex(ops[1]), kind + vectorIndex(ops[2])});
    }
    if (mnemonic == "faddp" && n == 2)
        return join("faddp", {ops[0], "q" + vectorIndex(ops[1])});
    // Two-operand vector forms name their registers as q.
    if (n == 2 && isVector(ops[0], ".4s") && isVector(ops[1], ".4s"))
        return join(mnemonic, {"q" + vectorIndex(ops[0]), "q" + vectorIndex(ops[1])});

    return join(mnemonic, ops);
}

} // namespace

// Gives one word per encoding line, in source order. A single encoding that isn't four plain hex
// bytes fails the whole call, since skipping it would shift the index of each later word.
std::optional<std::vector<uint32_t>> encodeWithLlvmMcA64(const std::string& source)
{
    // fjcvtzs is an extension instruction
    std::optional<std::string> out = runOnFile(source.data(), source.size(), "llvm-mc -triple=aarch64 -mattr=+jsconv -show-encoding ");
    if (!out)
        return std::nullopt;

    // "\tadd\tx0, x1, x2  // encoding: [0x20,0x00,0x02,0x8b]"
    std::vector<uint32_t> words;
    std::istringstream lines(*out);
    std::string line;
    while (std::getline(lines, line))
    {
        size_t at = line.find("encoding: [");
        if (at == std::string::npos)
            continue;

        unsigned b[4] = {};
        if (sscanf(line.c_str() + at, "encoding: [0x%x,0x%x,0x%x,0x%x]", &b[0], &b[1], &b[2], &b[3]) != 4)
            return std::nullopt;
        // The bytes are in memory order, lowest first, so the example above gives 0x8b020020.
        words.push_back(b[0] | b[1] << 8 | b[2] << 16 | b[3] << 24);
    }
    return words;
}

std::optional<std::vector<DisassembledWord>> disassembleA64(const std::vector<uint32_t>& code)
{
    // A64 words are little-endian, as this host stores them.
    std::optional<std::string> out =
        runOnFile(code.data(), code.size() * sizeof(uint32_t), "aarch64-linux-gnu-objdump -D -b binary -m aarch64 -M no-aliases ");
    if (!out)
        return std::nullopt;

    // "   c:\tb6000020 \ttbz\tx0, #32, 0x10"
    std::vector<DisassembledWord> words;
    std::istringstream lines(*out);
    std::string line;
    while (std::getline(lines, line))
    {
        size_t colon = line.find(":\t");
        // Keeps only lines that open with a hex offset and a colon, which passes over objdump's
        // headings.
        if (colon == std::string::npos || !isHexNumber(trim(line.substr(0, colon))))
            continue;

        size_t wordEnd = line.find('\t', colon + 2);
        if (wordEnd == std::string::npos)
            continue;

        std::string text = line.substr(wordEnd + 1);
        // objdump adds remarks after "//", which are not part of the instruction.
        if (size_t comment = text.find("//"); comment != std::string::npos)
            text = text.substr(0, comment);

        for (char& c : text)
            if (c == '\t')
                c = ' ';

        // The word is the eight hex digits right after the colon and tab.
        words.push_back({uint32_t(strtoul(line.substr(colon + 2, 8).c_str(), nullptr, 16)), trim(text)});
    }
    return words;
}

// The normalised text of a word objdump read `shift` bytes before where it stands in the code;
// movesWithCode tells whether the text names a code address, and so depends on the word's place.
static std::string normaliseAt(const std::string& text, int64_t shift, bool& movesWithCode)
{
    size_t space = text.find(' ');
    std::string mnemonic = text.substr(0, space);
    Operands ops = space == std::string::npos ? Operands() : splitOperands(text.substr(space + 1));

    movesWithCode = false;
    for (std::string& op : ops)
    {
        // A code address, printed bare: a branch or adr target.
        std::string address = op.substr(0, op.find(' '));
        // isHexNumber alone would also accept a register such as "d0" or the condition "cc", so
        // the prefix is required as well.
        if (isHexNumber(address) && startsWith(address, "0x"))
        {
            movesWithCode = true;
            // A target before the first word is printed as a huge unsigned number. The cast makes
            // it negative again: 0xfffffffffffffffc is -4, which gives "@-1" when shift is 0.
            int64_t target = int64_t(strtoull(address.c_str(), nullptr, 16)) + shift;
            // An adr target before the start of the code is no instruction, so only the register
            // is kept.
            if (mnemonic == "adr" && target < 0)
                return "adr " + ops[0];
            // Bytes to words, as labels are counted in instructions: 0x10 becomes "@4".
            op = "@" + std::to_string(target / 4);
        }
        else
        {
            op = removeSpacesAfterCommas(decimalImmediates(op));
        }
    }

    return listingForm(mnemonic, ops);
}

// With no shift, targets count from the start of the code that objdump was given, so the text must
// come from a disassembly of the code at its own place.
std::string normaliseDisassemblyA64(const std::string& text)
{
    bool movesWithCode = false;
    return normaliseAt(text, 0, movesWithCode);
}

// Stores the module as indices into the list of distinct words and returns the number by which
// at() finds it. Forms exist only for the words known when disassemble runs, so modules are added
// before that.
size_t NormalisedDisassemblyA64::add(const std::vector<uint32_t>& code)
{
    std::vector<uint32_t>& indices = modules.emplace_back(code.size());
    for (size_t i = 0; i < code.size(); i++)
    {
        // The candidate index is the list's current size. If the word is already known, emplace
        // changes nothing and returns the existing entry.
        auto [it, added] = distinctIndex.emplace(code[i], uint32_t(distinct.size()));
        if (added)
            distinct.push_back(code[i]);
        indices[i] = it->second;
    }
    return modules.size() - 1;
}

bool NormalisedDisassemblyA64::disassemble()
{
    std::optional<std::vector<DisassembledWord>> words = disassembleA64(distinct);
    // Words and texts are paired by position, so a differing count means the pairing can't be
    // relied on.
    if (!words || words->size() != distinct.size())
        return false;

    // objdump read distinct word j at byte 4 * j
    forms.resize(distinct.size());
    for (size_t j = 0; j < distinct.size(); j++)
    {
        Form& form = forms[j];
        form.objdumpText = std::move((*words)[j].text);
        form.text = normaliseAt(form.objdumpText, 0, form.movesWithCode);

        // Elsewhere a branch names a target as many words further; an adr may address a constant
        // at one place and code at another, so it is read again at each place.
        size_t at = form.text.rfind('@');
        form.patched = form.movesWithCode && !startsWith(form.text, "adr ") && at != std::string::npos;
        if (form.patched)
        {
            char* end = nullptr;
            // For "tbz w0,#3,@7" the text is cut to "tbz w0,#3,@", the target is 7 and the suffix
            // is empty.
            form.target = strtoll(form.text.c_str() + at + 1, &end, 10);
            // end points into form.text, so the suffix is copied before the resize below cuts that
            // string.
            form.suffix = end;
            form.text.resize(at + 1);
        }
    }
    return true;
}

// Needs a successful disassemble first, and indices within range, as nothing is checked here.
std::string NormalisedDisassemblyA64::at(size_t module, size_t index) const
{
    uint32_t j = modules[module][index];
    const Form& form = forms[j];
    // Counted in words. If distinct word 2 was read as branching to @5 and stands at index 10
    // here, the shift is 8 and the target becomes @13.
    int64_t shift = int64_t(index) - int64_t(j);

    if (form.patched)
        return form.text + std::to_string(form.target + shift) + form.suffix;
    if (form.movesWithCode)
    {
        bool movesWithCode = false;
        // normaliseAt takes bytes, hence the factor 4. The stored objdump text is used because the
        // normalised one may already have lost an adr's address.
        return normaliseAt(form.objdumpText, shift * 4, movesWithCode);
    }
    return form.text;
}

// Returns a view into the caller's text, which must outlive it.
static std::string_view trimmed(std::string_view text)
{
    size_t begin = text.find_first_not_of(" \t");
    if (begin == std::string_view::npos)
        return {};
    return text.substr(begin, text.find_last_not_of(" \t\r\n") - begin + 1);
}

static bool isLabelLine(std::string_view line)
{
    // back() is reached only after the prefix has matched, so an empty line is no problem.
    return line.substr(0, 2) == ".L" && line.back() == ':';
}

static bool isInstructionLine(std::string_view line)
{
    // Exactly one space and then a lower-case letter. The count of these lines serves as the word
    // index, so each must stand for one word.
    return line.size() > 1 && line[0] == ' ' && islower(uint8_t(line[1]));
}

// One walk over the listing's lines: its labels and, when asked for, its instruction lines with
// one blank between mnemonic and operands (" %-12s" pads the mnemonic).
static std::map<std::string, uint32_t> scanListing(const std::string& listing, std::vector<std::string>* instructions)
{
    std::map<std::string, uint32_t> labels;
    uint32_t count = 0;

    for (size_t start = 0; start < listing.size();)
    {
        // The last line may lack a newline; find then gives npos and min turns it into the
        // listing's end.
        size_t end = std::min(listing.find('\n', start), listing.size());
        std::string_view line = std::string_view(listing).substr(start, end - start);
        start = end + 1;

        if (isLabelLine(line))
        {
            // The number of instructions so far is the index of the next one, so a label before
            // the first instruction gets 0. A repeated label keeps its last place.
            labels[std::string(line.substr(0, line.size() - 1))] = count;
        }
        else if (isInstructionLine(line))
        {
            // Counted even when no texts are wanted, since the label positions depend on it.
            count++;
            if (!instructions)
                continue;

            std::string_view instruction = trimmed(line);
            size_t space = instruction.find(' ');
            if (space == std::string_view::npos)
                instructions->emplace_back(instruction);
            else
                instructions->push_back(std::string(instruction.substr(0, space)) + " " + std::string(trimmed(instruction.substr(space))));
        }
    }
    return labels;
}

std::map<std::string, uint32_t> listingLabelsA64(const std::string& listing)
{
    return scanListing(listing, nullptr);
}

// Returns the listing's instructions in the form that normalised objdump text has. otherLabels
// supplies the word indices of labels that this listing doesn't define itself.
std::vector<std::string> listingInstructionsA64(const std::string& listing, const std::map<std::string, uint32_t>& otherLabels)
{
    std::vector<std::string> lines;
    std::map<std::string, uint32_t> labels = scanListing(listing, &lines);

    for (std::string& instruction : lines)
    {
        // A bit test below bit 32 is the same word on an x register as on its w register, and
        // zeroing s clears the whole d register.
        if ((startsWith(instruction, "tbz x") || startsWith(instruction, "tbnz x")) && atoi(instruction.c_str() + instruction.find('#') + 1) < 32)
            instruction[instruction.find(' ') + 1] = 'w';
        if (startsWith(instruction, "movi s"))
            instruction[strlen("movi ")] = 'd';

        size_t at = instruction.find(".L");
        if (at == std::string::npos)
            continue;

        // The label is taken to run to the end of the line, so it has to be the last operand.
        std::string label = instruction.substr(at);
        // The listing's own label wins over one of the same name in otherLabels. A label found in
        // neither keeps its name.
        const std::map<std::string, uint32_t>& known = labels.count(label) ? labels : otherLabels;
        if (auto it = known.find(label); it != known.end())
            instruction = instruction.substr(0, at) + "@" + std::to_string(it->second);
    }
    return lines;
}

} // namespace Test
} // namespace Vorn
