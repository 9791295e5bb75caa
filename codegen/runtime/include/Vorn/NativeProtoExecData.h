// The execution data native compilation attaches to a prototype, in one allocation: a header,
// then one code offset per bytecode instruction, then the execution counters. The pointer handed
// around, and kept in the prototype, is that of the first offset.
#pragma once

#include "Vorn/CodeGenShared.h"

#include <stddef.h>
#include <stdint.h>

#include <memory>

namespace Vorn
{
namespace CodeGen
{

class NativeModule;

struct NativeProtoExecDataHeader
{
    // The module that owns the code, set when the module is built
    NativeModule* nativeModule = nullptr;
    // The entry's offset in the module's code while compiling, its address once the module is built
    uintptr_t entryOffsetOrAddress = 0;
    uint32_t bytecodeId = 0;
    // Number of offset words: word i is the distance from the entry to the code of instruction i
    uint32_t bytecodeInstructionCount = 0;
    // Number of words after the offsets: counter records of four words each
    uint32_t extraDataCount = 0;
    // Bytes of native code up to the next function's entry, or to the end of the module's code
    size_t nativeCodeSize = 0;
};

static_assert(offsetof(NativeProtoExecDataHeader, nativeModule) == 0 && offsetof(NativeProtoExecDataHeader, entryOffsetOrAddress) == 8 &&
        offsetof(NativeProtoExecDataHeader, bytecodeId) == 16 && offsetof(NativeProtoExecDataHeader, bytecodeInstructionCount) == 20 &&
        offsetof(NativeProtoExecDataHeader, extraDataCount) == 24 && offsetof(NativeProtoExecDataHeader, nativeCodeSize) == 32 &&
        sizeof(NativeProtoExecDataHeader) == 40,
    "execution data header layout");

struct NativeProtoExecDataDeleter
{
    void operator()(const uint32_t* data) const noexcept;
};

using NativeProtoExecDataPtr = std::unique_ptr<uint32_t[], NativeProtoExecDataDeleter>;

// A zeroed block with room for the given numbers of offset and extra words.
NativeProtoExecDataPtr createNativeProtoExecData(uint32_t bytecodeInstructionCount, uint32_t extraDataCount);
void destroyNativeProtoExecData(const uint32_t* data) noexcept;

NativeProtoExecDataHeader& getNativeProtoExecDataHeader(uint32_t* data) noexcept;
const NativeProtoExecDataHeader& getNativeProtoExecDataHeader(const uint32_t* data) noexcept;

// What the execution callbacks report of a prototype with execution data: the memory it holds
// (code, offsets and header; counters are not counted), and its counter records with their number.
size_t getMemorySize(lua_State* L, Proto* proto);
void* getCounterData(lua_State* L, Proto* proto, size_t* count);

} // namespace CodeGen
} // namespace Vorn
