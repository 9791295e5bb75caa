// Finished code of an assembler in a fresh mapping of its own, its data right before it where the
// code's references expect it: written while the pages are read-write, then made read-execute.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <vector>

namespace Vorn
{
namespace Test
{

class ExecutableCode
{
public:
    ExecutableCode(const std::vector<uint8_t>& data, const void* code, size_t codeSize)
    {
        size_t page = size_t(sysconf(_SC_PAGESIZE));
        size = (data.size() + codeSize + page - 1) / page * page;

        void* mapped = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (mapped == MAP_FAILED)
            return;

        memory = static_cast<uint8_t*>(mapped);
        if (!data.empty())
            memcpy(memory, data.data(), data.size());
        codeStart = memory + data.size();
        memcpy(codeStart, code, codeSize);

        if (mprotect(memory, size, PROT_READ | PROT_EXEC) != 0)
            codeStart = nullptr;
        else
            __builtin___clear_cache(reinterpret_cast<char*>(codeStart), reinterpret_cast<char*>(codeStart + codeSize));
    }

    ~ExecutableCode()
    {
        if (memory)
            munmap(memory, size);
    }

    ExecutableCode(const ExecutableCode&) = delete;
    ExecutableCode& operator=(const ExecutableCode&) = delete;

    bool placed() const
    {
        return codeStart != nullptr;
    }

    // The function starting offset bytes into the code
    template<typename Function>
    Function at(uint32_t offset) const
    {
        return reinterpret_cast<Function>(codeStart + offset);
    }

private:
    uint8_t* memory = nullptr;
    uint8_t* codeStart = nullptr;
    size_t size = 0;
};

} // namespace Test
} // namespace Vorn
