// Compiled programs run: any source that compiles is loaded and run with the libraries open,
// under an instruction budget (the interrupt stops the run) and a memory cap (allocations
// beyond it fail). Whatever the program does, the run must end with a status, and closing the
// state must give back every byte the state took.

#include "FuzzSupport.h"

#include "lualib.h"

#include "Vorn/Compiler.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

VORN_FASTFLAG(DebugVornUserDefinedClassesRuntime)

namespace
{

const size_t kMemoryCap = 64 << 20;
const int kInterruptBudget = 20000;

struct Heap
{
    size_t live = 0;
};

void* cappedAlloc(void* ud, void* ptr, size_t osize, size_t nsize)
{
    Heap* heap = static_cast<Heap*>(ud);
    if (nsize == 0)
    {
        if (ptr)
            heap->live -= osize;
        free(ptr);
        return nullptr;
    }
    size_t others = heap->live - (ptr ? osize : 0);
    if (nsize > kMemoryCap - others)
        return nullptr;

    void* block = realloc(ptr, nsize);
    if (block)
        heap->live = others + nsize;
    return block;
}

int interruptsLeft = 0;

// Called at loop edges and calls (-1) and by the collector; only the former spend the budget.
void spendBudget(lua_State* L, int gc)
{
    if (gc >= 0 || --interruptsLeft > 0)
        return;
    lua_pushstring(L, "instruction budget spent");
    lua_error(L);
}

int openLibraries(lua_State* L)
{
    luaL_openlibs(L);
    return 0;
}

void runOnce(const std::string& bytecode)
{
    Heap heap;
    lua_State* L = lua_newstate(cappedAlloc, &heap);
    Vorn::Fuzz::require(L != nullptr, "a state opens");

    if (lua_cpcall(L, openLibraries, nullptr) == 0)
    {
        interruptsLeft = kInterruptBudget;
        lua_callbacks(L)->interrupt = spendBudget;
        if (vorn_load(L, "=fuzz", bytecode.data(), bytecode.size(), 0) == 0)
        {
            int status = lua_pcall(L, 0, 0, 0);
            Vorn::Fuzz::require(status >= 0 && status <= 5, "a run ends with a status");
        }
    }

    lua_close(L);
    Vorn::Fuzz::require(heap.live == 0, "closing the state frees all it took");
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    Vorn::Fuzz::useCommandLineFlags();
    Vorn::Fuzz::allowClasses(true);
    FFlag::DebugVornUserDefinedClassesRuntime.value = true;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string bytecode = Vorn::compile(Vorn::Fuzz::toSource(data, size));
    // an error blob starts with 0: the program did not compile and says nothing about the VM
    if (bytecode.empty() || bytecode[0] == 0)
        return -1;

    runOnce(bytecode);
    return 0;
}
