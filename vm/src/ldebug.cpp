#include "ldebug.h"

#include "ldo.h"

#include <stdarg.h>

void luaG_runerrorL(lua_State* L, const char* fmt, ...)
{
    // The position prefix of a running Lua function comes with the calls and errors issue;
    // no Lua function can run yet.
    va_list argp;
    va_start(argp, fmt);
    luaO_pushvfstring(L, fmt, argp);
    va_end(argp);
    luaD_throw(L, LUA_ERRRUN);
}
