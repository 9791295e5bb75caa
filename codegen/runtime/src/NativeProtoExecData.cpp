/*
 * Keeps a function's native execution data in one block of 32-bit words: a header, one word per
 * bytecode instruction, then the extra data. The pointer handed out, which proto->execdata holds,
 * lies just past the header, so the instruction words index from zero and the functions here step
 * back kHeaderWords to reach the header or the start of the block.
 */
#include "Vorn/NativeProtoExecData.h"

#include "lobject.h"

#include <new>

namespace Vorn
{
namespace CodeGen
{

// The header takes the first words of the block.
static constexpr size_t kHeaderWords = sizeof(NativeProtoExecDataHeader) / sizeof(uint32_t);
static_assert(sizeof(NativeProtoExecDataHeader) % sizeof(uint32_t) == 0, "the offsets follow the header directly");

void NativeProtoExecDataDeleter::operator()(const uint32_t* data) const noexcept
{
    destroyNativeProtoExecData(data);
}

NativeProtoExecDataPtr createNativeProtoExecData(uint32_t bytecodeInstructionCount, uint32_t extraDataCount)
{
    // Widening before adding keeps two large 32-bit counts from wrapping. Neither count is written
    // to the header here, so both must be set there before getMemorySize or getCounterData reads
    // them.
    size_t words = kHeaderWords + size_t(bytecodeInstructionCount) + size_t(extraDataCount);
    uint32_t* block = new uint32_t[words]();
    new (block) NativeProtoExecDataHeader();
    return NativeProtoExecDataPtr(block + kHeaderWords);
}

void destroyNativeProtoExecData(const uint32_t* data) noexcept
{
    // delete[] needs the address that new[] returned, which is the header's.
    delete[](data - kHeaderWords);
}

NativeProtoExecDataHeader& getNativeProtoExecDataHeader(uint32_t* data) noexcept
{
    return *reinterpret_cast<NativeProtoExecDataHeader*>(data - kHeaderWords);
}

const NativeProtoExecDataHeader& getNativeProtoExecDataHeader(const uint32_t* data) noexcept
{
    return *reinterpret_cast<const NativeProtoExecDataHeader*>(data - kHeaderWords);
}

size_t getMemorySize(lua_State* L, Proto* proto)
{
    (void)L;
    const NativeProtoExecDataHeader& header = getNativeProtoExecDataHeader(static_cast<const uint32_t*>(proto->execdata));
    return header.nativeCodeSize + sizeof(uint32_t) * header.bytecodeInstructionCount + sizeof(NativeProtoExecDataHeader);
}

void* getCounterData(lua_State* L, Proto* proto, size_t* count)
{
    (void)L;
    uint32_t* data = static_cast<uint32_t*>(proto->execdata);
    *count = getNativeProtoExecDataHeader(data).extraDataCount / 4;
    // The extra data follows the instruction words: with sizecode 10 it starts at data + 10.
    return data + proto->sizecode;
}

} // namespace CodeGen
} // namespace Vorn
