/*
 * Sets up and tears down what the backends share. The constructor hooks unwind creation into the
 * code allocator before any block can be allocated and fills the function table; the gate code is
 * placed later and released by the destructor.
 */
#include "Vorn/CodeGenContext.h"

#include "Vorn/NativeFunctions.h"
#include "Vorn/UnwindBuilderDwarf2.h"

namespace Vorn
{
namespace CodeGen
{

BaseCodeGenContext::BaseCodeGenContext(
    size_t blockSize, size_t maxTotalSize, AllocationCallback* allocationCallback, void* allocationCallbackContext)
    : codeAllocator(blockSize, maxTotalSize, allocationCallback, allocationCallbackContext)
    , unwindBuilder(std::make_unique<UnwindBuilderDwarf2>())
{
    codeAllocator.context = unwindBuilder.get();
    codeAllocator.createBlockUnwindInfo = createBlockUnwindInfo;
    codeAllocator.destroyBlockUnwindInfo = destroyBlockUnwindInfo;

    initFunctions(nativeContext);
}

BaseCodeGenContext::~BaseCodeGenContext()
{
    codeAllocator.deallocate(gateAllocationData);
}

} // namespace CodeGen
} // namespace Vorn
