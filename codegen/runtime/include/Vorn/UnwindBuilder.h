// Call-frame records for the system unwinder: native code runs in the frame the entry gate builds,
// and errors raised by the VM are C++ exceptions that must travel through that frame.
#pragma once

#include "Vorn/RegisterA64.h"
#include "Vorn/RegisterX64.h"

#include <stddef.h>
#include <stdint.h>

#include <initializer_list>
#include <vector>

namespace Vorn
{
namespace CodeGen
{

class UnwindBuilder
{
public:
    enum class Arch
    {
        X64,
        A64,
    };

    // The end offset of a function that covers the rest of its block
    static constexpr uint32_t kFullBlockFunction = ~0u;

    virtual ~UnwindBuilder() = default;

    // Distance from the end of the records to the first code byte a block's code may use
    virtual void setBeginOffset(size_t beginOffset) = 0;
    virtual size_t getBeginOffset() const = 0;

    virtual void startInfo(Arch arch) = 0;
    virtual void startFunction() = 0;
    virtual void finishFunction(uint32_t beginOffset, uint32_t endOffset) = 0;
    virtual void finishInfo() = 0;

    // A prologue that lowers sp by stackSize in its first instruction, then stores regs in order
    // at sp + 0, sp + 8, ...
    virtual void prologueA64(uint32_t prologueSize, uint32_t stackSize, std::initializer_list<A64::RegisterA64> regs) = 0;

    // A prologue that pushes rbp and makes it the frame pointer when setupFrame, pushes gprs in
    // order, then lowers rsp by stackSize. Vector registers saved in the frame are restored by the
    // code itself and not described.
    virtual void prologueX64(uint32_t prologueSize, uint32_t stackSize, bool setupFrame, std::initializer_list<X64::RegisterX64> gprs,
        const std::vector<X64::RegisterX64>& simd) = 0;

    virtual size_t getUnwindInfoSize(size_t blockSize) const = 0;

    // Copies the records to target; their functions start offset bytes after funcAddress. Returns
    // the number of functions described.
    virtual size_t finalize(char* target, size_t offset, void* funcAddress, size_t blockSize) const = 0;
};

} // namespace CodeGen
} // namespace Vorn
