// What running native code needs: executable memory, the unwind records of the native frame, the
// entry and exit gates and the table native code calls out through.
#pragma once

#include "Vorn/CodeAllocator.h"
#include "Vorn/CodeGenShared.h"
#include "Vorn/UnwindBuilder.h"

#include <memory>

namespace Vorn
{
namespace CodeGen
{

class BaseCodeGenContext
{
public:
    BaseCodeGenContext(size_t blockSize, size_t maxTotalSize, AllocationCallback* allocationCallback, void* allocationCallbackContext);
    ~BaseCodeGenContext();

    BaseCodeGenContext(const BaseCodeGenContext&) = delete;
    BaseCodeGenContext& operator=(const BaseCodeGenContext&) = delete;

    CodeAllocator codeAllocator;
    std::unique_ptr<UnwindBuilder> unwindBuilder;

    // The gate code, placed by the target's initHeaderFunctions
    CodeAllocationData gateAllocationData;

    NativeContext nativeContext;
};

namespace A64
{

// Places the entry and exit gates, with the unwind records of their frame, in the context's
// executable memory and stores their addresses in its native context; false when no memory was
// given.
bool initHeaderFunctions(BaseCodeGenContext& context);

} // namespace A64

namespace X64
{

// The same for x64 native code, with the gates of the System V convention.
bool initHeaderFunctions(BaseCodeGenContext& context);

} // namespace X64

} // namespace CodeGen
} // namespace Vorn
