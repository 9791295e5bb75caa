/*
 * Maps private, zero-filled pages that start out writable, then switches them with mprotect
 * between read-write, read-only and read-execute, so no protection set here is both writable and
 * executable.
 */
#if defined(__linux__)

#include "ExecutableMemory.h"

#include <sys/mman.h>
#include <unistd.h>

namespace Vorn
{
namespace CodeGen
{

size_t getPageSize()
{
    static const size_t pageSize = size_t(sysconf(_SC_PAGESIZE));
    return pageSize;
}

uint8_t* mapPages(size_t size)
{
    void* pointer = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    // mmap reports failure as MAP_FAILED, which is not null; callers get null instead.
    return pointer == MAP_FAILED ? nullptr : static_cast<uint8_t*>(pointer);
}

void unmapPages(uint8_t* pointer, size_t size)
{
    munmap(pointer, size);
}

bool makePagesReadExecute(uint8_t* pointer, size_t size)
{
    return mprotect(pointer, size, PROT_READ | PROT_EXEC) == 0;
}

bool makePagesReadOnly(uint8_t* pointer, size_t size)
{
    return mprotect(pointer, size, PROT_READ) == 0;
}

bool makePagesReadWrite(uint8_t* pointer, size_t size)
{
    return mprotect(pointer, size, PROT_READ | PROT_WRITE) == 0;
}

} // namespace CodeGen
} // namespace Vorn

#endif
