// The debug library: what scripts may learn about call levels and functions, and stack traces.
#include "lualib.h"

// Another thread than the caller's, whose stack top must come back as it was when an option fails.
struct InfoTarget
{
    lua_State* L1;
    int savedtop;
};

[[noreturn]] static void optionerror(lua_State* L, const InfoTarget& target, int narg, const char* message)
{
    if (target.L1 != L)
        lua_settop(target.L1, target.savedtop);
    luaL_argerror(L, narg, message);
}

static int checklevel(lua_State* L, int narg)
{
    int level = luaL_checkinteger(L, narg);
    if (level < 0)
        luaL_argerror(L, narg, "level can't be negative");
    return level;
}

// Pushes the values that one option letter stands for; gives their number.
static int pushoption(lua_State* L, const InfoTarget& target, char option, const lua_Debug& ar, int pushed, int narg)
{
    switch (option)
    {
    case 'a':
        lua_pushinteger(L, ar.paramcount);
        lua_pushboolean(L, ar.isvararg);
        return 2;
    case 'f':
        // lua_getinfo left the function on the top of the target's stack, below what came since.
        if (target.L1 == L)
            lua_pushvalue(L, -1 - pushed);
        else
            lua_xmove(target.L1, L, 1);
        return 1;
    case 'l':
        lua_pushinteger(L, ar.currentline);
        return 1;
    case 'n':
        lua_pushstring(L, ar.name ? ar.name : "");
        return 1;
    case 's':
        lua_pushstring(L, ar.shortsource);
        return 1;
    default:
        optionerror(L, target, narg, "invalid option");
    }
}

static int db_info(lua_State* L)
{
    InfoTarget target = {L, 0};
    int arg = 0;
    if (lua_isthread(L, 1))
    {
        target.L1 = lua_tothread(L, 1);
        arg = 1;
        if (target.L1 != L)
        {
            lua_rawcheckstack(target.L1, 1);
            target.savedtop = lua_gettop(target.L1);
        }
    }

    int level;
    if (lua_isnumber(L, arg + 1))
        level = checklevel(L, arg + 1);
    else if (arg == 0 && lua_isfunction(L, 1))
        level = -lua_gettop(L); // the function at the bottom of the arguments
    else
        luaL_argerror(L, arg + 1, "function or level expected");

    const char* options = luaL_checkstring(L, arg + 2);
    lua_Debug ar;
    if (!lua_getinfo(target.L1, level, options, &ar) || !*options)
        return 0;

    int pushed = 0;
    bool given['z' - 'a' + 1] = {};
    for (const char* option = options; *option; option++)
    {
        char letter = *option;
        if (letter >= 'a' && letter <= 'z')
        {
            if (given[letter - 'a'])
                optionerror(L, target, arg + 2, "duplicate option");
            given[letter - 'a'] = true;
        }
        pushed += pushoption(L, target, letter, ar, pushed, arg + 2);
    }
    return pushed;
}

static int db_traceback(lua_State* L)
{
    lua_State* L1 = L;
    int arg = 0;
    if (lua_isthread(L, 1))
    {
        L1 = lua_tothread(L, 1);
        arg = 1;
    }
    const char* message = luaL_optstring(L, arg + 1, nullptr);
    int level = luaL_optinteger(L, arg + 2, L1 == L ? 1 : 0);
    if (level < 0)
        luaL_argerror(L, arg + 2, "level can't be negative");
    luaL_traceback(L, L1, message, level);
    return 1;
}

static const luaL_Reg dblib[] = {
    {"info", db_info},
    {"traceback", db_traceback},
    {nullptr, nullptr},
};

int luaopen_debug(lua_State* L)
{
    luaL_register(L, "debug", dblib);
    return 1;
}
