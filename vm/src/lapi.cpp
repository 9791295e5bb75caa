// The C API. The stack, value and table functions come with the C API issues.
#include "lua.h"

#include "lstate.h"

lua_Callbacks* lua_callbacks(lua_State* L)
{
    return &L->global->cb;
}
