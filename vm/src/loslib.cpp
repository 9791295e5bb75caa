// The os library: time functions only, with no access to files, processes or the environment.
#include "lualib.h"

#include "Vorn/NumericRules.h"

#include <stdint.h>
#include <string.h>
#include <time.h>

namespace
{

int os_clock(lua_State* L)
{
    lua_pushnumber(L, lua_clock());
    return 1;
}

time_t totime(double t)
{
    return time_t(Vorn::saturateToInt64(t));
}

int os_difftime(lua_State* L)
{
    double t2 = luaL_checknumber(L, 1);
    double t1 = luaL_optnumber(L, 2, 0);
    lua_pushnumber(L, difftime(totime(t2), totime(t1)));
    return 1;
}

// A date field read raw; a required one (no default) that is not a number is an error.
int64_t datefield(lua_State* L, const char* key, const int* def)
{
    lua_rawgetfield(L, 1, key);
    int isnum = 0;
    int value = lua_tointegerx(L, -1, &isnum);
    lua_pop(L, 1);
    if (isnum)
        return value;
    if (!def)
        luaL_errorL(L, "field '%s' missing in date table", key);
    return *def;
}

constexpr int64_t kUnixEpochDay = 2472633; // the day count J of 1970-01-01
constexpr int64_t kSecondsBeforeEpoch = 210866803200; // from the start of the Julian day count to 1970-01-01

bool fitsint32(int64_t x)
{
    return x >= INT32_MIN && x <= INT32_MAX;
}

// Seconds since 1970-01-01 00:00 UTC of the fields, normalised arithmetically (month 13 is January of the next
// year, day 0 the last day of the month before). Everything is computed in 64 bits; a date whose day count
// leaves the 32-bit range is a time the library does not represent, and like a date before 1970 it has none.
bool utcseconds(int64_t year, int64_t month, int64_t day, int64_t hour, int64_t min, int64_t sec, int64_t* seconds)
{
    // Floored, so that m0 is 0 to 11: a truncated m0 of -11 would make the February of an earlier year
    // (month -10, -22, ...) a month the day formula does not know.
    int64_t q = (month - 1) / 12 - ((month - 1) % 12 < 0 ? 1 : 0);
    int64_t m0 = month - 1 - 12 * q;
    int64_t a = m0 < 2 ? 1 : 0;
    int64_t y = year + q - a;
    int64_t m = m0 + 1 + 12 * a;
    int64_t years = 365 * y;
    int64_t j = day + (153 * m - 457) / 5 + years + (y + 4800) / 4 - (y + 4800) / 100 + (y + 4800) / 400 + 1752000;
    if (!fitsint32(years) || !fitsint32(j) || j < kUnixEpochDay)
        return false;
    *seconds = (j - 32045) * 86400 + hour * 3600 + min * 60 + sec - kSecondsBeforeEpoch;
    return *seconds >= 0;
}

int os_time(lua_State* L)
{
    if (lua_isnoneornil(L, 1))
    {
        time_t now = time(nullptr);
        if (now == time_t(-1))
            lua_pushnil(L);
        else
            lua_pushnumber(L, double(now));
        return 1;
    }
    luaL_checktype(L, 1, LUA_TTABLE);
    const int zero = 0, noon = 12;
    int64_t sec = datefield(L, "sec", &zero);
    int64_t min = datefield(L, "min", &zero);
    int64_t hour = datefield(L, "hour", &noon);
    int64_t day = datefield(L, "day", nullptr);
    int64_t month = datefield(L, "month", nullptr);
    int64_t year = datefield(L, "year", nullptr);
    int64_t seconds = 0;
    if (utcseconds(year, month, day, hour, min, sec, &seconds))
        lua_pushnumber(L, double(seconds));
    else
        lua_pushnil(L);
    return 1;
}

void setfield(lua_State* L, const char* key, double value)
{
    lua_pushnumber(L, value);
    lua_setfield(L, -2, key);
}

void pushdatetable(lua_State* L, const tm& stm)
{
    lua_createtable(L, 0, 9);
    setfield(L, "sec", stm.tm_sec);
    setfield(L, "min", stm.tm_min);
    setfield(L, "hour", stm.tm_hour);
    setfield(L, "day", stm.tm_mday);
    setfield(L, "month", stm.tm_mon + 1.0);
    // In doubles: a tm_year near the int limit must not overflow.
    setfield(L, "year", stm.tm_year + 1900.0);
    setfield(L, "wday", stm.tm_wday + 1.0);
    setfield(L, "yday", stm.tm_yday + 1.0);
    if (stm.tm_isdst >= 0)
    {
        lua_pushboolean(L, stm.tm_isdst);
        lua_setfield(L, -2, "isdst");
    }
}

constexpr char kConversions[] = "aAbBcdHIjmMpSUwWxXyYzZ%";

void pushformatted(lua_State* L, const char* s, const char* end, const tm& stm)
{
    luaL_Strbuf b;
    luaL_buffinit(L, &b);
    while (s < end)
    {
        if (*s != '%')
            luaL_addchar(&b, *s++);
        else if (s + 1 == end)
            luaL_addchar(&b, *s++); // a '%' that ends the format is kept as it is
        else
        {
            char conversion = s[1];
            if (conversion == 0 || !strchr(kConversions, conversion))
                luaL_argerrorL(L, 1, "invalid conversion specifier");
            const char format[3] = {'%', conversion, 0};
            char expanded[200];
            size_t len = strftime(expanded, sizeof(expanded), format, &stm);
            luaL_addlstring(&b, expanded, len);
            s += 2;
        }
    }
    luaL_pushresult(&b);
}

static_assert(sizeof(time_t) >= sizeof(int64_t), "every 64-bit time converts to time_t");

bool broken(int64_t t, bool utc, tm* stm)
{
    time_t tt = time_t(t);
    return utc ? gmtime_r(&tt, stm) != nullptr : localtime_r(&tt, stm) != nullptr;
}

int os_date(lua_State* L)
{
    size_t len = 0;
    const char* s = luaL_optlstring(L, 1, "%c", &len);
    const char* end = s + len;
    int64_t t = lua_isnoneornil(L, 2) ? int64_t(time(nullptr)) : Vorn::saturateToInt64(luaL_checknumber(L, 2));
    bool utc = s < end && *s == '!';
    if (utc)
        s++;
    tm stm;
    if ((!utc && t < 0) || !broken(t, utc, &stm))
    {
        lua_pushnil(L);
        return 1;
    }
    if (end - s == 2 && s[0] == '*' && s[1] == 't')
        pushdatetable(L, stm);
    else
        pushformatted(L, s, end, stm);
    return 1;
}

const luaL_Reg oslib[] = {
    {"clock", os_clock},
    {"date", os_date},
    {"difftime", os_difftime},
    {"time", os_time},
    {nullptr, nullptr},
};

} // namespace

int luaopen_os(lua_State* L)
{
    luaL_register(L, "os", oslib);
    return 1;
}
