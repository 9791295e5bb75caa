#include "Vorn/UnwindBuilderDwarf2.h"

#include "Vorn/Common.h"

#include <string.h>

namespace Vorn
{
namespace CodeGen
{

// Call frame instructions
constexpr uint8_t kCfaAdvanceLoc1 = 0x02;
constexpr uint8_t kCfaDefCfa = 0x0c;
constexpr uint8_t kCfaDefCfaOffset = 0x0e;
constexpr uint8_t kCfaOffset = 0x80; // with the register in the low six bits

constexpr uint8_t kDataAlignmentFactor = 0x78; // -8 as SLEB128

// DWARF register numbers
constexpr uint8_t kDwarfSpA64 = 31;
constexpr uint8_t kDwarfLinkRegisterA64 = 30;
constexpr uint8_t kDwarfRspX64 = 7;
constexpr uint8_t kDwarfRbpX64 = 6;
constexpr uint8_t kDwarfReturnAddressX64 = 16;

// By x64 register index: rax, rcx, rdx, rbx, rsp, rbp, rsi, rdi, then r8 to r15
constexpr uint8_t kDwarfRegisterX64[16] = {0, 2, 1, 3, 7, 6, 4, 5, 8, 9, 10, 11, 12, 13, 14, 15};

// Records are padded to this many bytes
constexpr size_t kRecordAlignment = 8;

// Writes bytes at p and returns the position after them; the records of the gates stay far below
// the buffer's size, so running past it is a fault of the caller.
static uint8_t* writeBytes(uint8_t* p, const uint8_t* limit, const void* bytes, size_t size)
{
    VORN_ASSERT(size <= size_t(limit - p));
    if (size > size_t(limit - p))
        return p;

    memcpy(p, bytes, size);
    return p + size;
}

static uint8_t* writeu8(uint8_t* p, const uint8_t* limit, uint8_t value)
{
    return writeBytes(p, limit, &value, 1);
}

static uint8_t* writeu32(uint8_t* p, const uint8_t* limit, uint32_t value)
{
    uint8_t bytes[4] = {uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16), uint8_t(value >> 24)};
    return writeBytes(p, limit, bytes, sizeof(bytes));
}

static void storeu64(uint8_t* p, uint64_t value)
{
    for (int i = 0; i < 8; i++)
        p[i] = uint8_t(value >> (8 * i));
}

static uint8_t* writeuleb128(uint8_t* p, const uint8_t* limit, uint64_t value)
{
    do
    {
        uint8_t byte = value & 0x7f;
        value >>= 7;
        p = writeu8(p, limit, value ? byte | 0x80 : byte);
    } while (value);
    return p;
}

void UnwindBuilderDwarf2::setBeginOffset(size_t offset)
{
    beginOffset = offset;
}

size_t UnwindBuilderDwarf2::getBeginOffset() const
{
    return beginOffset;
}

void UnwindBuilderDwarf2::startInfo(Arch arch)
{
    const uint8_t* limit = rawData + kRawDataLimit;
    uint8_t* cieStart = pos;

    pos = writeu32(pos, limit, 0); // length, known at the end
    pos = writeu32(pos, limit, 0); // CIE id
    pos = writeu8(pos, limit, 1);  // version
    pos = writeu8(pos, limit, 0);  // no augmentation: addresses are plain 64-bit values
    pos = writeuleb128(pos, limit, 1); // code alignment factor
    pos = writeu8(pos, limit, kDataAlignmentFactor);

    if (arch == Arch::A64)
    {
        pos = writeuleb128(pos, limit, kDwarfLinkRegisterA64);
        // The call leaves the return address in the link register: the CFA is sp as it stands
        const uint8_t initial[] = {kCfaDefCfa, kDwarfSpA64, 0};
        pos = writeBytes(pos, limit, initial, sizeof(initial));
    }
    else
    {
        pos = writeuleb128(pos, limit, kDwarfReturnAddressX64);
        // The call pushed the return address: the CFA is 8 above rsp, the return address at CFA - 8
        const uint8_t initial[] = {kCfaDefCfa, kDwarfRspX64, 8, uint8_t(kCfaOffset | kDwarfReturnAddressX64), 1};
        pos = writeBytes(pos, limit, initial, sizeof(initial));
    }

    while ((pos - cieStart) % kRecordAlignment != 0)
        pos = writeu8(pos, limit, 0); // DW_CFA_nop

    writeu32(cieStart, limit, uint32_t(pos - cieStart - 4));
}

void UnwindBuilderDwarf2::startFunction()
{
    const uint8_t* limit = rawData + kRawDataLimit;
    fdeEntryStart = pos;
    unwindFunctions.push_back({0, 0, uint32_t(fdeEntryStart - rawData)});

    pos = writeu32(pos, limit, 0); // length, known when the function is finished
    // Distance back to the common entry, which starts the buffer
    pos = writeu32(pos, limit, uint32_t(pos - rawData));
    const uint8_t range[16] = {}; // start address and length, set by finalize
    pos = writeBytes(pos, limit, range, sizeof(range));
}

void UnwindBuilderDwarf2::finishFunction(uint32_t functionBeginOffset, uint32_t functionEndOffset)
{
    const uint8_t* limit = rawData + kRawDataLimit;
    VORN_ASSERT(fdeEntryStart && !unwindFunctions.empty());

    unwindFunctions.back().beginOffset = functionBeginOffset;
    unwindFunctions.back().endOffset = functionEndOffset;

    while ((pos - fdeEntryStart) % kRecordAlignment != 0)
        pos = writeu8(pos, limit, 0);

    writeu32(fdeEntryStart, limit, uint32_t(pos - fdeEntryStart - 4));
    fdeEntryStart = nullptr;
}

void UnwindBuilderDwarf2::finishInfo()
{
    pos = writeu32(pos, rawData + kRawDataLimit, 0);
}

void UnwindBuilderDwarf2::prologueA64(uint32_t prologueSize, uint32_t stackSize, std::initializer_list<A64::RegisterA64> regs)
{
    const uint8_t* limit = rawData + kRawDataLimit;
    VORN_ASSERT(prologueSize >= 4 && prologueSize - 4 <= 0xff && stackSize % 8 == 0 && stackSize >= 8 * regs.size());

    // The first instruction lowers sp
    const uint8_t lowerSp[] = {kCfaAdvanceLoc1, 4, kCfaDefCfaOffset};
    pos = writeBytes(pos, limit, lowerSp, sizeof(lowerSp));
    pos = writeuleb128(pos, limit, stackSize);

    // The stores are done at the end of the prologue
    const uint8_t toEnd[] = {kCfaAdvanceLoc1, uint8_t(prologueSize - 4)};
    pos = writeBytes(pos, limit, toEnd, sizeof(toEnd));

    uint32_t slot = 0;
    for (A64::RegisterA64 reg : regs)
    {
        pos = writeu8(pos, limit, uint8_t(kCfaOffset | reg.index));
        pos = writeuleb128(pos, limit, (stackSize - 8 * slot) / 8);
        slot++;
    }
}

void UnwindBuilderDwarf2::prologueX64(
    uint32_t prologueSize, uint32_t stackSize, bool setupFrame, std::initializer_list<X64::RegisterX64> gprs, const std::vector<X64::RegisterX64>& simd)
{
    (void)prologueSize;
    (void)simd;
    const uint8_t* limit = rawData + kRawDataLimit;

    // The return address is all the call left
    uint32_t cfaOffset = 8;

    if (setupFrame)
    {
        // push rbp; mov rbp, rsp: the CFA stays on rsp
        const uint8_t frame[] = {kCfaAdvanceLoc1, 2, kCfaDefCfaOffset, 16, uint8_t(kCfaOffset | kDwarfRbpX64), 2, kCfaAdvanceLoc1, 3};
        pos = writeBytes(pos, limit, frame, sizeof(frame));
        cfaOffset = 16;
    }

    for (X64::RegisterX64 reg : gprs)
    {
        VORN_ASSERT(reg.index < 16);
        cfaOffset += 8;
        const uint8_t push[] = {kCfaAdvanceLoc1, 2, kCfaDefCfaOffset};
        pos = writeBytes(pos, limit, push, sizeof(push));
        pos = writeuleb128(pos, limit, cfaOffset);
        pos = writeu8(pos, limit, uint8_t(kCfaOffset | kDwarfRegisterX64[reg.index]));
        pos = writeuleb128(pos, limit, cfaOffset / 8);
    }

    // sub rsp, stackSize
    const uint8_t lowerRsp[] = {kCfaAdvanceLoc1, 4, kCfaDefCfaOffset};
    pos = writeBytes(pos, limit, lowerRsp, sizeof(lowerRsp));
    pos = writeuleb128(pos, limit, cfaOffset + stackSize);
}

size_t UnwindBuilderDwarf2::getUnwindInfoSize(size_t blockSize) const
{
    (void)blockSize;
    return size_t(pos - rawData);
}

size_t UnwindBuilderDwarf2::finalize(char* target, size_t offset, void* funcAddress, size_t blockSize) const
{
    memcpy(target, rawData, getUnwindInfoSize(blockSize));

    for (const UnwindFunctionDwarf2& function : unwindFunctions)
    {
        uint8_t* fde = reinterpret_cast<uint8_t*>(target) + function.fdeEntryStartPos;
        uint64_t begin = uint64_t(uintptr_t(funcAddress)) + offset + function.beginOffset;
        uint64_t range = function.endOffset == kFullBlockFunction ? blockSize - offset : function.endOffset - function.beginOffset;
        storeu64(fde + 8, begin);
        storeu64(fde + 16, range);
    }

    return unwindFunctions.size();
}

} // namespace CodeGen
} // namespace Vorn
