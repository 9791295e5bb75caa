// Unwind records in the .eh_frame form: one common entry, one frame description per function and
// a zero terminator, copied to the start of every executable block.
#pragma once

#include "Vorn/UnwindBuilder.h"

#include <vector>

namespace Vorn
{
namespace CodeGen
{

struct UnwindFunctionDwarf2
{
    uint32_t beginOffset = 0;
    uint32_t endOffset = 0;
    uint32_t fdeEntryStartPos = 0;
};

class UnwindBuilderDwarf2 : public UnwindBuilder
{
public:
    static constexpr size_t kRawDataLimit = 1024;

    UnwindBuilderDwarf2() = default;
    // The write positions point into the builder's own buffer
    UnwindBuilderDwarf2(const UnwindBuilderDwarf2&) = delete;
    UnwindBuilderDwarf2& operator=(const UnwindBuilderDwarf2&) = delete;

    void setBeginOffset(size_t beginOffset) override;
    size_t getBeginOffset() const override;

    void startInfo(Arch arch) override;
    void startFunction() override;
    void finishFunction(uint32_t beginOffset, uint32_t endOffset) override;
    void finishInfo() override;

    void prologueA64(uint32_t prologueSize, uint32_t stackSize, std::initializer_list<A64::RegisterA64> regs) override;
    void prologueX64(uint32_t prologueSize, uint32_t stackSize, bool setupFrame, std::initializer_list<X64::RegisterX64> gprs,
        const std::vector<X64::RegisterX64>& simd) override;

    size_t getUnwindInfoSize(size_t blockSize) const override;
    size_t finalize(char* target, size_t offset, void* funcAddress, size_t blockSize) const override;

private:
    size_t beginOffset = 0;

    std::vector<UnwindFunctionDwarf2> unwindFunctions;

    uint8_t rawData[kRawDataLimit] = {};
    uint8_t* pos = rawData;

    uint8_t* fdeEntryStart = nullptr;
};

} // namespace CodeGen
} // namespace Vorn
