/*
 * Runs x64 machine code through objdump and checks an assembler's textual listing against what
 * came back; it can also assemble source with llvm-mc to get reference bytes. The comparison works
 * in two passes: the first pairs instruction lines with decoded instructions and records label
 * addresses, the second turns both sides of each pair into an Instruction and compares them. The
 * passes can't be merged, since a forward branch needs a label that stands further down. Addresses
 * count from the start of an image holding the data and then the code, so the code begins at
 * dataSize.
 */
#include "DisassemblyX64.h"

#include "Vorn/StringUtils.h"

#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <map>
#include <sstream>

namespace Vorn
{
namespace Test
{

namespace
{

// The size word is kept apart from the body so that an operand which leaves it out can still be
// compared by its body.
struct Operand
{
    std::string size; // "" when the text gives none
    std::string body;
};

struct Instruction
{
    std::string mnemonic;
    std::vector<Operand> operands;
};

std::string trim(const std::string& text)
{
    return std::string(strip(text));
}

// The length is checked first, since size() - length would wrap around for a text shorter than the
// suffix.
bool endsWith(const std::string& text, const char* suffix)
{
    size_t length = strlen(suffix);
    return text.size() >= length && text.compare(text.size() - length, length, suffix) == 0;
}

// Blanks go even inside an operand: "QWORD PTR [rbp + 8]" becomes "qwordptr[rbp+8]". The size
// prefixes, number tests and label lookups all expect this spelling.
std::string lowerWithoutBlanks(const std::string& text)
{
    std::string out;
    for (char c : text)
        if (c != ' ' && c != '\t')
            out += char(tolower((unsigned char)c));
    return out;
}

// Splits at commas outside brackets and drops the commas. An empty text gives no operands, and a
// trailing comma adds no empty one.
std::vector<std::string> splitOperands(const std::string& text)
{
    std::vector<std::string> operands;
    std::string current;
    int depth = 0;
    for (char c : text)
    {
        if (c == '[')
            depth++;
        else if (c == ']')
            depth--;

        if (c == ',' && depth == 0)
        {
            operands.push_back(current);
            current.clear();
        }
        else
        {
            current += c;
        }
    }
    if (!current.empty())
        operands.push_back(current);
    return operands;
}

// Register names and their widths in bits
int registerWidth(const std::string& name)
{
    // Built once, on the first call. The lookup below gives 0 for an unknown name, which callers
    // use as the test for "not a register".
    static const std::map<std::string, int> widths = [] {
        std::map<std::string, int> table;
        const char* const byteNames[] = {"al", "cl", "dl", "bl", "spl", "bpl", "sil", "dil"};
        const char* const wordNames[] = {"ax", "cx", "dx", "bx", "sp", "bp", "si", "di"};
        const char* const dwordNames[] = {"eax", "ecx", "edx", "ebx", "esp", "ebp", "esi", "edi"};
        const char* const qwordNames[] = {"rax", "rcx", "rdx", "rbx", "rsp", "rbp", "rsi", "rdi"};
        for (int i = 0; i < 8; i++)
        {
            table[byteNames[i]] = 8;
            table[wordNames[i]] = 16;
            table[dwordNames[i]] = 32;
            table[qwordNames[i]] = 64;
        }
        for (int i = 8; i < 16; i++)
        {
            table["r" + std::to_string(i) + "b"] = 8;
            table["r" + std::to_string(i) + "w"] = 16;
            table["r" + std::to_string(i) + "d"] = 32;
            table["r" + std::to_string(i)] = 64;
        }
        for (int i = 0; i < 16; i++)
        {
            table["xmm" + std::to_string(i)] = 128;
            table["ymm" + std::to_string(i)] = 256;
        }
        return table;
    }();

    auto it = widths.find(name);
    return it == widths.end() ? 0 : it->second;
}

int sizeWidth(const std::string& size)
{
    static const std::map<std::string, int> widths = {{"byte", 8}, {"word", 16}, {"dword", 32}, {"qword", 64}, {"xmmword", 128}, {"ymmword", 256}};
    auto it = widths.find(size);
    return it == widths.end() ? 0 : it->second;
}

// Expects lower-case text without a sign, so "-8" is no number here; addressForm takes signs off
// before it asks.
bool isNumber(const std::string& text)
{
    if (text.empty())
        return false;
    if (startsWith(text, "0x"))
        return text.size() > 2 && text.find_first_not_of("0123456789abcdef", 2) == std::string::npos;
    // The suffix form passes when the first character that is no hexadecimal digit is the last
    // one: in "10h" that is index 2 of three characters.
    if (text.back() == 'h')
        return text.size() > 1 && text.find_first_not_of("0123456789abcdef") == text.size() - 1;
    return text.find_first_not_of("0123456789") == std::string::npos;
}

// "0x..", "..h" or decimal. The listing's hexadecimal immediates of up to eight digits are 32-bit
// values, sign-extended as the instruction extends them.
int64_t parseNumber(const std::string& text, bool signExtend32)
{
    // A 0x number keeps its full 64 bits, whatever signExtend32 says.
    if (startsWith(text, "0x"))
        return int64_t(strtoull(text.c_str() + 2, nullptr, 16));

    if (text.back() == 'h')
    {
        std::string digits = text.substr(0, text.size() - 1);
        uint64_t value = strtoull(digits.c_str(), nullptr, 16);
        // Leading zeros don't count towards the eight digits. "0fffffff0h" has nine digits but
        // eight significant ones, so it becomes -16. For all zeros the search finds nothing, and
        // the min brings the count to 0.
        size_t significant = digits.size() - std::min(digits.find_first_not_of('0'), digits.size());
        if (signExtend32 && significant <= 8)
            return int64_t(int32_t(uint32_t(value)));
        return int64_t(value);
    }

    return strtoll(text.c_str(), nullptr, 10);
}

// Gives a value one unsigned spelling per width, so that both sides agree on negative numbers: -16
// at 32 bits is "4294967280", the same text that 0xfffffff0 gives.
std::string atWidth(int64_t value, int width)
{
    uint64_t bits = uint64_t(value);
    // Width 0 and widths from 64 up keep all 64 bits; shifting by 64 or more would be undefined.
    if (width > 0 && width < 64)
        bits &= (uint64_t(1) << width) - 1;
    return std::to_string(bits);
}

// "[base+index*scale+disp]" with the terms present, a scale of 1 left out; the displacement in
// decimal.
std::string addressForm(const std::string& inside, int64_t ripTarget, bool& ok)
{
    std::string base, index;
    std::string scale = "1";
    int64_t disp = 0;
    bool relative = false;

    size_t i = 0;
    // Each round takes an optional sign and the term up to the next sign. "rbp+rax*8-10h" gives
    // base rbp, index rax, scale 8 and displacement -16, and comes out as "[rbp+rax*8-16]".
    while (i < inside.size())
    {
        bool negative = false;
        if (inside[i] == '+' || inside[i] == '-')
        {
            negative = inside[i] == '-';
            i++;
        }
        size_t end = inside.find_first_of("+-", i);
        std::string term = inside.substr(i, end == std::string::npos ? std::string::npos : end - i);
        i = end == std::string::npos ? inside.size() : end;

        size_t star = term.find('*');
        // Both names mark an address relative to the code: rip in objdump's text, .start in the
        // listing's.
        if (term == "rip" || term == ".start")
        {
            relative = true;
        }
        else if (star != std::string::npos)
        {
            // A scaled register is the index even when no base stands before it. Of the plain
            // registers, the first becomes the base and the next the index.
            index = term.substr(0, star);
            scale = term.substr(star + 1);
        }
        else if (registerWidth(term) != 0)
        {
            (base.empty() ? base : index) = term;
        }
        else if (isNumber(term))
        {
            int64_t value = parseNumber(term, false);
            // Displacements add up, so several numeric terms fold into one.
            disp += negative ? -value : value;
        }
        else
        {
            // An unknown term only clears the flag and the walk goes on. Nothing here sets the
            // flag back to true, so the caller must do that before each pair.
            ok = false;
        }
    }

    // Addresses from the end of the instruction name what they point at.
    if (relative)
        return "[@" + std::to_string(ripTarget == INT64_MIN ? disp : ripTarget) + "]";

    std::string out = "[" + base;
    // The plus is needed only after a base; "[rax*8]" has none. Leaving out a scale of 1 makes
    // "rax*1" and a plain "rax" in the index place equal.
    if (!index.empty())
        out += (base.empty() ? "" : "+") + index + (scale == "1" ? "" : "*" + scale);
    // A zero displacement is dropped unless it is the whole address, which then reads "[0]". The
    // size test sees whether anything follows the bracket, so an absolute address gets no leading
    // plus.
    if (disp != 0 || (base.empty() && index.empty()))
        out += (disp < 0 ? "-" : (out.size() > 1 ? "+" : "")) + std::to_string(disp < 0 ? -disp : disp);
    return out + "]";
}

// One operand in the common form; numbers at width bits (0: as they are).
Operand operandForm(std::string text, int width, int64_t ripTarget, bool& ok)
{
    Operand operand;
    // The blank before "ptr" is already gone, so the prefix to look for is "dwordptr". It is cut
    // off and only the size word is kept.
    static const char* const sizes[] = {"xmmword", "ymmword", "qword", "dword", "word", "byte"};
    for (const char* size : sizes)
    {
        std::string prefix = std::string(size) + "ptr";
        if (startsWith(text, prefix.c_str()))
        {
            operand.size = size;
            text = text.substr(prefix.size());
            break;
        }
    }

    // An absolute address after the segment name is put in brackets, so that it takes the same
    // path as other memory operands: "ds:0x10" ends as "[16]".
    if (startsWith(text, "ds:"))
        text = "[" + text.substr(3) + "]";

    if (!text.empty() && text[0] == '[' && text.back() == ']')
        operand.body = addressForm(text.substr(1, text.size() - 2), ripTarget, ok);
    else if (isNumber(text))
        operand.body = atWidth(parseNumber(text, true), width);
    else
        operand.body = text;
    return operand;
}

// Maps a condition suffix to the one spelling used for comparison. Suffixes that are already in
// that spelling have no entry.
const std::map<std::string, std::string>& conditionSynonyms()
{
    static const std::map<std::string, std::string> synonyms = {{"c", "b"}, {"nae", "b"}, {"nb", "ae"}, {"nc", "ae"}, {"z", "e"}, {"nz", "ne"},
        {"na", "be"}, {"nbe", "a"}, {"nge", "l"}, {"nl", "ge"}, {"ng", "le"}, {"nle", "g"}, {"pe", "p"}, {"po", "np"}};
    return synonyms;
}

std::string mnemonicForm(const std::string& mnemonic)
{
    if (mnemonic == "movabs")
        return "mov";
    if (mnemonic == "sal")
        return "shl";
    if (mnemonic == "vpshufps")
        return "vshufps";

    // Conditional moves, sets and jumps share one suffix table: "cmovz" becomes "cmove", "setc"
    // becomes "setb" and "jnz" becomes "jne". A suffix without an entry leaves the mnemonic as it
    // is.
    for (const char* prefix : {"cmov", "set", "j"})
    {
        if (!startsWith(mnemonic, prefix) || mnemonic == "jmp")
            continue;

        auto it = conditionSynonyms().find(mnemonic.substr(strlen(prefix)));
        if (it != conditionSynonyms().end())
            return prefix + it->second;
    }
    return mnemonic;
}

bool isBranch(const std::string& mnemonic)
{
    return mnemonic == "call" || (mnemonic[0] == 'j');
}

// The width the immediates of the instruction are read at: the first operand's.
int immediateWidth(const std::vector<std::string>& operands)
{
    // A result of 0 makes atWidth leave numbers at 64 bits. That happens without operands and when
    // the first one is neither a register nor memory with a size word, as for a lone immediate.
    if (operands.empty())
        return 0;
    if (int width = registerWidth(operands[0]))
        return width;
    for (const char* size : {"xmmword", "ymmword", "qword", "dword", "word", "byte"})
        if (startsWith(operands[0], (std::string(size) + "ptr").c_str()))
            return sizeWidth(size);
    return 0;
}

// objdump shows no size for lea's address, and test's register and memory operands in the order of
// its encoding's fields, which commutes.
void commonOrder(Instruction& instruction)
{
    std::vector<Operand>& ops = instruction.operands;
    if (instruction.mnemonic == "lea")
        for (Operand& op : ops)
            op.size.clear();

    // Immediates are already unsigned decimal text at this point, so a leading digit identifies
    // them. This is why the function must run after the operands are converted.
    bool immediate = ops.size() == 2 && isdigit((unsigned char)ops[1].body[0]);
    if (instruction.mnemonic == "test" && ops.size() == 2 && !immediate)
    {
        bool memoryFirst = ops[0].body[0] == '[';
        bool memorySecond = ops[1].body[0] == '[';
        // Memory goes first; two registers are put in alphabetical order, so "test ecx,eax"
        // becomes "test eax,ecx". The swap moves whole operands, and each size word stays with its
        // body.
        if (memorySecond || (!memoryFirst && ops[1].body < ops[0].body))
            std::swap(ops[0], ops[1]);
    }
}

// Predicates of the comparisons that objdump names in the mnemonic
const char* const kComparePredicates[] = {"eq", "lt", "le", "unord", "neq", "nlt", "nle", "ord"};

Instruction objdumpForm(const std::string& text, bool& ok)
{
    // "mov    eax,DWORD PTR [rip+0x10]        # 0x1234"
    std::string body = text;
    // INT64_MIN stands for "no target given". When objdump adds a comment, its address replaces
    // the displacement, which counts from the end of the instruction and can't be resolved from
    // the operand text alone.
    int64_t ripTarget = INT64_MIN;
    if (size_t comment = body.find('#'); comment != std::string::npos)
    {
        ripTarget = int64_t(strtoull(trim(body.substr(comment + 1)).c_str(), nullptr, 16));
        body = body.substr(0, comment);
    }

    body = trim(body);
    if (startsWith(body, "rex"))
        body = trim(body.substr(body.find(' ')));

    size_t space = body.find(' ');
    Instruction result;
    result.mnemonic = body.substr(0, space);
    std::vector<std::string> operands = splitOperands(space == std::string::npos ? "" : lowerWithoutBlanks(body.substr(space)));

    // vcmpeqsd: the predicate is the listing's last operand.
    if (startsWith(result.mnemonic, "vcmp") && operands.size() == 3)
    {
        // Cuts "vcmp" from the front and the two-letter type from the back. "vcmpltsd" leaves
        // "lt", at index 1, so the operand "1" is appended.
        std::string rest = result.mnemonic.substr(4, result.mnemonic.size() - 6);
        for (size_t i = 0; i < std::size(kComparePredicates); i++)
            if (rest == kComparePredicates[i])
                operands.push_back(std::to_string(i));
    }

    // The blend mask register travels in the immediate's upper half.
    if (startsWith(result.mnemonic, "vblendv") && operands.size() == 4 && registerWidth(operands[3]) >= 128)
        operands[3] = std::to_string(atoi(operands[3].c_str() + 3) << 4);

    // vmovq into a general register: the listing names the vector register first.
    if (result.mnemonic == "vmovq" && operands.size() == 2 && registerWidth(operands[0]) == 64)
        std::swap(operands[0], operands[1]);

    // Read after the operands have been added and swapped, since the width comes from whichever
    // stands first.
    int width = immediateWidth(operands);
    for (const std::string& operand : operands)
    {
        // A direct branch target becomes "@" and the address, the form listingForm gives a label.
        // Branches through a register or memory take the ordinary path.
        if (isBranch(result.mnemonic) && startsWith(operand, "0x"))
            result.operands.push_back({"", "@" + std::to_string(parseNumber(operand, false))});
        else
            result.operands.push_back(operandForm(operand, width, ripTarget, ok));
    }
    result.mnemonic = mnemonicForm(result.mnemonic);
    commonOrder(result);
    return result;
}

Instruction listingForm(const std::string& line, const std::map<std::string, uint64_t>& labels, size_t dataSize, bool& ok)
{
    std::string body = line;
    if (size_t comment = body.find(';'); comment != std::string::npos)
        body = body.substr(0, comment);

    body = trim(body);
    size_t space = body.find(' ');
    Instruction result;
    result.mnemonic = body.substr(0, space);
    std::vector<std::string> operands = splitOperands(space == std::string::npos ? "" : lowerWithoutBlanks(body.substr(space)));

    int width = immediateWidth(operands);
    for (const std::string& operand : operands)
    {
        // Operands are lower-case by now, so ".L3" arrives as ".l3", and the label map uses
        // lower-case keys to match.
        if (startsWith(operand, ".l"))
        {
            auto it = labels.find(operand);
            // An undefined label turns into "?", which equals no decoded address, so the line is
            // reported as a disagreement.
            std::string target = it == labels.end() ? "?" : std::to_string(it->second);
            // lea reads a label as a memory address relative to rip, so its target needs the
            // brackets that a branch target lacks.
            result.operands.push_back({"", result.mnemonic == "lea" ? "[@" + target + "]" : "@" + target});
            continue;
        }

        Operand form = operandForm(operand, width, INT64_MIN, ok);
        // "[.start-16]" is the constant 16 bytes before the code.
        if (startsWith(form.body, "[@"))
            form.body = "[@" + std::to_string(int64_t(dataSize) + strtoll(form.body.c_str() + 2, nullptr, 10)) + "]";
        result.operands.push_back(form);
    }
    result.mnemonic = mnemonicForm(result.mnemonic);
    commonOrder(result);
    return result;
}

// Shows the converted form in messages, so that a reader sees the texts that were really compared.
std::string describe(const Instruction& instruction)
{
    std::string out = instruction.mnemonic;
    for (size_t i = 0; i < instruction.operands.size(); i++)
    {
        out += i == 0 ? " " : ",";
        if (!instruction.operands[i].size.empty())
            out += instruction.operands[i].size + " ";
        out += instruction.operands[i].body;
    }
    return out;
}

// A listing operand without a size word leaves the size to the instruction.
bool sameInstruction(const Instruction& listed, const Instruction& read)
{
    if (listed.mnemonic != read.mnemonic || listed.operands.size() != read.operands.size())
        return false;

    for (size_t i = 0; i < listed.operands.size(); i++)
    {
        const Operand& a = listed.operands[i];
        const Operand& b = read.operands[i];
        if (a.body != b.body || (!a.size.empty() && a.size != b.size))
            return false;
    }
    return true;
}

enum class LineKind
{
    Instruction,
    Label,
    Filler,
    Other,
};

// Decides by the start of the line: labels and alignment notes begin in the first column,
// instructions are indented. Blank lines and indented lines that open with ';' or '#' fall through
// to Other.
LineKind kindOf(const std::string& line)
{
    if (startsWith(line, ".L") && endsWith(trim(line), ":"))
        return LineKind::Label;
    if (startsWith(line, "; align") && line.find(" using ") != std::string::npos)
        return LineKind::Filler;
    if (startsWith(line, " ") && !trim(line).empty() && trim(line)[0] != ';' && trim(line)[0] != '#')
        return LineKind::Instruction;
    return LineKind::Other;
}

} // namespace

std::optional<std::vector<DecodedInstructionX64>> disassembleX64(const std::vector<uint8_t>& data, const std::vector<uint8_t>& code)
{
    // The data goes in front so that references from code to data keep their distance and get
    // addresses inside the image. Decoding still starts at the first code byte.
    std::vector<uint8_t> image = data;
    image.insert(image.end(), code.begin(), code.end());

    // -D is needed because a raw binary has no sections marked as code. -w keeps each instruction
    // on one line; otherwise the bytes of a long one would continue on a second line and be read
    // as another instruction.
    std::string command = "objdump -D -w -b binary -m i386:x86-64 -M intel --start-address=" + std::to_string(data.size()) + " ";
    std::optional<std::string> out = runOnFile(image.data(), image.size(), command);
    if (!out)
        return std::nullopt;

    // "  1a:\t48 8b 45 00          \tmov    rax,QWORD PTR [rbp+0x0]"
    std::vector<DecodedInstructionX64> instructions;
    std::istringstream lines(*out);
    std::string line;
    while (std::getline(lines, line))
    {
        // Headings are skipped in two steps: a line needs a colon followed by a tab, and only
        // hexadecimal digits before the colon.
        size_t colon = line.find(":\t");
        if (colon == std::string::npos)
            continue;

        std::string address = trim(line.substr(0, colon));
        if (address.empty() || address.find_first_not_of("0123456789abcdef") != std::string::npos)
            continue;

        size_t bytesEnd = line.find('\t', colon + 2);
        std::string bytes = line.substr(colon + 2, bytesEnd == std::string::npos ? std::string::npos : bytesEnd - colon - 2);
        std::string text = bytesEnd == std::string::npos ? "" : line.substr(bytesEnd + 1);
        // The conversion later looks for a blank after the mnemonic, so tabs must not survive.
        for (char& c : text)
            if (c == '\t')
                c = ' ';

        // Each byte takes two digits and a blank, except that trimming removes the last blank: "48
        // 8b 45 00" has 11 characters, and (11 + 1) / 3 gives 4.
        uint32_t length = uint32_t((trim(bytes).size() + 1) / 3);
        instructions.push_back({strtoull(address.c_str(), nullptr, 16), length, trim(text)});
    }
    return instructions;
}

std::optional<std::vector<uint8_t>> encodeWithLlvmMcX64(const std::string& source)
{
    char object[] = "/tmp/vorn-x64-object-XXXXXX";
    char text[] = "/tmp/vorn-x64-text-XXXXXX";
    // mkstemp writes the unique name into the array and creates the file. The descriptors are
    // closed at once because the tools open the files by name.
    int objectFd = mkstemp(object);
    int textFd = mkstemp(text);
    if (objectFd >= 0)
        close(objectFd);
    if (textFd >= 0)
        close(textFd);

    std::optional<std::vector<uint8_t>> bytes;
    if (objectFd >= 0 && textFd >= 0)
    {
        std::string program = ".intel_syntax noprefix\n" + source;
        std::string assemble = "llvm-mc -triple=x86_64 -x86-asm-syntax=intel -mattr=+avx,+avx2,+fma -filetype=obj -o " + std::string(object) + " ";
        std::string extract = "llvm-objcopy -O binary --only-section=.text " + std::string(object) + " " + std::string(text);
        // Extraction runs only after assembling has succeeded. The first call's result is tested
        // for presence, so empty output still counts as success.
        if (runOnFile(program.data(), program.size(), assemble) && runCommand(extract))
        {
            if (FILE* file = fopen(text, "rb"))
            {
                // Set before reading, so an empty text section gives an empty vector and not the
                // "nothing" that means failure.
                bytes.emplace();
                // Must be an int: in a char, the byte 0xff could be mistaken for EOF.
                int c;
                while ((c = fgetc(file)) != EOF)
                    bytes->push_back(uint8_t(c));
                fclose(file);
            }
        }
    }

    // Runs on success and failure alike, and removes just the files that were created.
    if (objectFd >= 0)
        unlink(object);
    if (textFd >= 0)
        unlink(text);
    return bytes;
}

std::vector<std::string> compareWithDisassemblyX64(
    const std::string& listing, const std::vector<DecodedInstructionX64>& decoded, size_t dataSize, size_t codeSize)
{
    std::vector<std::string> lines;
    std::istringstream stream(listing);
    for (std::string line; std::getline(stream, line);)
        lines.push_back(line);

    // The instruction each line stands for and the address of every label
    std::map<std::string, uint64_t> labels;
    std::vector<std::pair<size_t, size_t>> pairs;
    std::vector<std::string> messages;
    // Index of the decoded instruction that the next instruction line stands for. Filler moves it
    // forward without making a pair.
    size_t next = 0;
    // A label after the last instruction has nothing to point at and gets the end of the code.
    auto addressAt = [&](size_t index) { return index < decoded.size() ? decoded[index].address : uint64_t(dataSize + codeSize); };

    for (size_t i = 0; i < lines.size(); i++)
    {
        switch (kindOf(lines[i]))
        {
        case LineKind::Label:
            // The colon is cut off and the name lower-cased, to give the key that listingForm
            // looks up.
            labels[lowerWithoutBlanks(trim(lines[i]).substr(0, trim(lines[i]).size() - 1))] = addressAt(next);
            break;
        case LineKind::Filler:
        {
            uint64_t alignment = strtoull(lines[i].c_str() + strlen("; align"), nullptr, 10);
            // Skips decoded filler up to the next multiple of the alignment, counted from the
            // start of the code. With alignment 16 and the next instruction at offset 9, it stops
            // at offset 16. Zero skips nothing, since the remainder would be undefined.
            while (next < decoded.size() && alignment != 0 && (decoded[next].address - dataSize) % alignment != 0)
                next++;
            break;
        }
        case LineKind::Instruction:
            if (next < decoded.size())
                pairs.push_back({i, next});
            else
                messages.push_back("line " + std::to_string(i + 1) + " \"" + trim(lines[i]) + "\": objdump read no instruction there");
            // Advances even past the last decoded instruction, so each surplus line gets its own
            // message.
            next++;
            break;
        case LineKind::Other:
            break;
        }
    }

    for (auto [lineIndex, instructionIndex] : pairs)
    {
        // One flag serves both conversions, so an address term that either side can't read is
        // reported even if the texts agree.
        bool ok = true;
        Instruction listed = listingForm(lines[lineIndex], labels, dataSize, ok);
        Instruction read = objdumpForm(decoded[instructionIndex].text, ok);
        if (!ok || !sameInstruction(listed, read))
            messages.push_back("line " + std::to_string(lineIndex + 1) + " \"" + trim(lines[lineIndex]) + "\" as \"" + describe(listed) +
                "\"; objdump at " + std::to_string(decoded[instructionIndex].address - dataSize) + ": \"" + decoded[instructionIndex].text +
                "\" as \"" + describe(read) + "\"");
    }

    // The instructions must follow one another and end with the code.
    uint64_t end = dataSize;
    for (const DecodedInstructionX64& instruction : decoded)
    {
        // Stops at the first gap or overlap, because later positions would repeat the same fault.
        // end then stays where the unbroken run stopped, so the check below may add a second
        // message.
        if (instruction.address != end)
        {
            messages.push_back("objdump's instruction at " + std::to_string(instruction.address) + " does not follow the one before");
            break;
        }
        end += instruction.length;
    }
    if (end != dataSize + codeSize)
        messages.push_back("objdump's instructions end at " + std::to_string(end - dataSize) + ", the code at " + std::to_string(codeSize));
    // Compares counts: decoded instructions that neither a line nor filler has used up are
    // reported once, not one by one.
    if (next < decoded.size())
        messages.push_back("the listing stops at instruction " + std::to_string(next) + " of " + std::to_string(decoded.size()));

    return messages;
}

} // namespace Test
} // namespace Vorn
