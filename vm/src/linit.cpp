#include "lualib.h"

#include <stdlib.h>

static void* l_alloc(void*, void* ptr, size_t, size_t nsize)
{
    if (nsize == 0)
    {
        free(ptr);
        return nullptr;
    }
    return realloc(ptr, nsize);
}

lua_State* luaL_newstate()
{
    return lua_newstate(l_alloc, nullptr);
}
