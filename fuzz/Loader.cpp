// The bytecode loader over any bytes: mutated compiler blobs (scripts/fuzz.sh seeds it with
// them) and raw input alike must load or fail with status 1 and a message, and closing the
// state must give back every byte the state took.

#include "FuzzSupport.h"

#include "lstate.h"
#include "lobject.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

VORN_FASTFLAG(VornUdataDirectAccess6)

namespace
{

struct Balance
{
    size_t live = 0;
};

void* countingAlloc(void* ud, void* ptr, size_t osize, size_t nsize)
{
    Balance* balance = static_cast<Balance*>(ud);
    if (nsize == 0)
    {
        if (ptr)
            balance->live -= osize;
        free(ptr);
        return nullptr;
    }

    void* block = realloc(ptr, nsize);
    if (block)
        balance->live += nsize - (ptr ? osize : 0);
    return block;
}

int16_t atomOfShortNames(lua_State*, const char*, size_t length)
{
    return length < 4 ? int16_t(length) : int16_t(-1);
}

uint8_t remapEveryOther(lua_State*, const char*, size_t length)
{
    return length % 2 ? uint8_t(64 + length % 32) : uint8_t(7);
}

// The second run takes every road that depends on the state: imports resolved ahead from a
// safe environment, host atoms turning field accesses into userdata accesses, remapped types.
void loadOnce(const uint8_t* data, size_t size, bool hostRoads)
{
    Balance balance;
    lua_State* L = lua_newstate(countingAlloc, &balance);
    Vorn::Fuzz::require(L != nullptr, "a state opens");

    if (hostRoads)
    {
        lua_callbacks(L)->atomhook = atomOfShortNames;
        L->global->ecb.userdataremap = remapEveryOther;
        L->globals->safeenv = 1;
    }
    FFlag::VornUdataDirectAccess6.value = hostRoads;

    int status = vorn_load(L, "=fuzz", reinterpret_cast<const char*>(data), size, 0);
    Vorn::Fuzz::require(status == 0 || status == 1, "the load gives 0 or 1");
    Vorn::Fuzz::require(L->top == L->base + 1, "the load pushes one value");
    Vorn::Fuzz::require(L->top[-1].tt == (status == 0 ? LUA_TFUNCTION : LUA_TSTRING), "a function, or the message of a failure");

    lua_close(L);
    Vorn::Fuzz::require(balance.live == 0, "closing the state frees all it took");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    loadOnce(data, size, false);
    loadOnce(data, size, true);
    return 0;
}
