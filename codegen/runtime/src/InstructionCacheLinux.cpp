#if defined(__linux__)

#include "ExecutableMemory.h"

namespace Vorn
{
namespace CodeGen
{

void flushInstructionCache(uint8_t* start, size_t size)
{
#if defined(__aarch64__)
    __builtin___clear_cache(reinterpret_cast<char*>(start), reinterpret_cast<char*>(start + size));
#else
    // x86-64 keeps its instruction cache coherent with stores
    (void)start;
    (void)size;
#endif
}

} // namespace CodeGen
} // namespace Vorn

#endif
