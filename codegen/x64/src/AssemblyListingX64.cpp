// The listing lines of the x64 assembler, one per emitted instruction, bound label or padding.
#include "Vorn/AssemblyBuilderX64.h"

#include "Vorn/Common.h"

namespace Vorn
{
namespace CodeGen
{
namespace X64
{

namespace
{

// Indexed by the numeric value of SizeX64, so the order must follow the enumeration.
const char* const kSizeNames[] = {"none", "byte", "word", "dword", "qword", "xmmword", "ymmword"};

// By size, then index; size none names rip alone.
const char* const kRegisterNames[][16] = {
    {"rip"},
    {"al", "cl", "dl", "bl", "spl", "bpl", "sil", "dil", "r8b", "r9b", "r10b", "r11b", "r12b", "r13b", "r14b", "r15b"},
    {"ax", "cx", "dx", "bx", "sp", "bp", "si", "di", "r8w", "r9w", "r10w", "r11w", "r12w", "r13w", "r14w", "r15w"},
    {"eax", "ecx", "edx", "ebx", "esp", "ebp", "esi", "edi", "r8d", "r9d", "r10d", "r11d", "r12d", "r13d", "r14d", "r15d"},
    {"rax", "rcx", "rdx", "rbx", "rsp", "rbp", "rsi", "rdi", "r8", "r9", "r10", "r11", "r12", "r13", "r14", "r15"},
    {"xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9", "xmm10", "xmm11", "xmm12", "xmm13", "xmm14", "xmm15"},
    {"ymm0", "ymm1", "ymm2", "ymm3", "ymm4", "ymm5", "ymm6", "ymm7", "ymm8", "ymm9", "ymm10", "ymm11", "ymm12", "ymm13", "ymm14", "ymm15"},
};

// Catches a size added after ymmword's position without a name, but not names in the wrong order.
static_assert(sizeof(kSizeNames) / sizeof(kSizeNames[0]) == size_t(SizeX64::ymmword) + 1, "one name per size");
static_assert(sizeof(kRegisterNames) / sizeof(kRegisterNames[0]) == size_t(SizeX64::ymmword) + 1, "one row of names per size");

// Hexadecimal digits get a leading 0 so that a number cannot start with a letter: 5 gives +5, 255
// gives +0FFh and -16 gives -010h.
void appendDisplacement(std::string& out, int32_t disp)
{
    if (disp == 0)
        return;

    // Negating as unsigned keeps the smallest int32_t defined; its magnitude prints as 80000000.
    if (disp < 0)
        formatAppend(out, "-0%Xh", 0u - uint32_t(disp));
    else if (disp <= 9)
        formatAppend(out, "+%d", disp);
    else
        formatAppend(out, "+0%Xh", unsigned(disp));
}

} // namespace

const char* AssemblyBuilderX64::getSizeName(SizeX64 size)
{
    VORN_ASSERT(unsigned(size) < sizeof(kSizeNames) / sizeof(kSizeNames[0]));
    return kSizeNames[unsigned(size)];
}

const char* AssemblyBuilderX64::getRegisterName(RegisterX64 reg)
{
    VORN_ASSERT(unsigned(reg.size) < sizeof(kRegisterNames) / sizeof(kRegisterNames[0]));
    // The rip row has one entry and the rest are null, so other registers of size none, and
    // indexes of 16 or more, yield an empty string.
    const char* name = reg.index < 16 ? kRegisterNames[unsigned(reg.size)][reg.index] : nullptr;
    return name ? name : "";
}

void AssemblyBuilderX64::log(const char* opcode, std::initializer_list<OperandX64> operands)
{
    std::string out;
    for (OperandX64 op : operands)
    {
        if (!out.empty())
            out += ',';
        logOperand(out, op);
    }
    logLine(opcode, out);
}

void AssemblyBuilderX64::log(const char* opcode, RegisterX64 reg, Label label)
{
    // Labels print by id, so id 3 appears as .L3.
    logAppend(" %-12s%s,.L%d\n", opcode, getRegisterName(reg), label.id);
}

void AssemblyBuilderX64::logOperand(std::string& out, OperandX64 op)
{
    switch (op.cat)
    {
    case CategoryX64::reg:
        out += getRegisterName(op.base);
        break;
    case CategoryX64::imm:
        // The unsigned comparison sends negative values to the hexadecimal branch: -1 prints as
        // FFFFFFFFh, while 10 prints as Ah.
        if (uint32_t(op.imm) <= 9)
            formatAppend(out, "%d", op.imm);
        else
            formatAppend(out, "%Xh", unsigned(op.imm));
        break;
    case CategoryX64::mem:
        if (op.memSize != SizeX64::none)
            formatAppend(out, "%s ptr ", getSizeName(op.memSize));

        if (op.base == rip)
        {
            // The offset is shown with its sign relative to .start, and the break skips the base
            // and index formatting.
            formatAppend(out, "[.start%+d]", op.imm);
            break;
        }

        out += '[';
        if (op.base != noreg)
            out += getRegisterName(op.base);
        if (op.index != noreg)
        {
            // The plus sign is needed just when a base was printed; an address with index alone
            // starts with the index.
            if (op.base != noreg)
                out += '+';
            out += getRegisterName(op.index);
        }
        // Follows the index directly, as in qword ptr [rax+rcx*8+010h].
        if (op.scale != 1)
            formatAppend(out, "*%d", op.scale);
        appendDisplacement(out, op.imm);
        out += ']';
        break;
    }
}

} // namespace X64
} // namespace CodeGen
} // namespace Vorn
