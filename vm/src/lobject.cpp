/*
 * Holds helpers for values that other parts of the VM share: raw equality, a whole-number
 * logarithm, text to number, formatted messages and readable chunk names. Both equality entry
 * points compare tags first and then share one payload comparison. The two number parsers return 0
 * on failure but may have written the result by then, so callers must check the return value
 * before using it.
 */
#include "lobject.h"

#include "ldo.h"
#include "lstate.h"
#include "lstring.h"

#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>

const lua_TValue luaO_nilobject_ = {{nullptr}, 0, LUA_TNIL};

// Entry i: the number of significant bits of i.
const uint8_t log_2[256] = {0, 1, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 4, 4, 4, 4, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 6, 6, 6, 6, 6, 6, 6, 6, 6,
    6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7,
    7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8,
    8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8,
    8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8,
    8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8};

int luaO_log2(unsigned int x)
{
    // Starting at -1 turns a bit count into the floor of the logarithm. For 1000, one shift leaves
    // 3 and l = 7, and log_2[3] = 2 gives 9; for 0 the result is -1.
    int l = -1;
    while (x >= 256)
    {
        l += 8;
        x >>= 8;
    }
    return l + log_2[x];
}

// Equality of two payloads of the same tag, without metamethods.
static int rawequalPayload(int tt, const Value& a, int aextra, const Value& b, int bextra)
{
    switch (tt)
    {
    case LUA_TNIL:
        return 1;
    case LUA_TBOOLEAN:
        return a.b == b.b;
    case LUA_TLIGHTUSERDATA:
        return a.p == b.p && aextra == bextra;
    case LUA_TNUMBER:
        // Floating-point comparison makes 0 equal to -0 and NaN unequal to itself.
        return a.n == b.n;
    case LUA_TVECTOR:
    {
        // The third component sits in the integer extra field. Comparing it as a float rather than
        // as bits keeps 0 equal to -0, as for the other two.
        float az, bz;
        memcpy(&az, &aextra, sizeof(az));
        memcpy(&bz, &bextra, sizeof(bz));
        return a.v[0] == b.v[0] && a.v[1] == b.v[1] && az == bz;
    }
    default:
        return a.l == b.l;
    }
}

int luaO_rawequalObj(const lua_TValue* t1, const lua_TValue* t2)
{
    if (ttype(t1) != ttype(t2))
        return 0;
    return rawequalPayload(ttype(t1), t1->value, t1->extra, t2->value, t2->extra);
}

int luaO_rawequalKey(const TKey* t1, const lua_TValue* t2)
{
    if (int(t1->tt) != ttype(t2))
        return 0;
    return rawequalPayload(ttype(t2), t1->value, t1->extra, t2->value, t2->extra);
}

// Success when nothing but white space follows the converted text.
static int onlySpaceFrom(const char* endptr)
{
    // The cast matters because isspace is undefined for negative values, which a plain char above
    // 127 may have.
    while (isspace(uint8_t(*endptr)))
        endptr++;
    return *endptr == '\0';
}

static bool stoppedAtHexMark(const char* endptr)
{
    return *endptr == 'x' || *endptr == 'X';
}

int luaO_str2d(const char* s, double* result)
{
    char* endptr;
    *result = strtod(s, &endptr);
    if (endptr == s)
        return 0;
    // A second pass in base 16 takes over when the first stopped at an x. It gives no free pass to
    // bad text: "1x" stops at the same x again and fails.
    if (stoppedAtHexMark(endptr))
        *result = double(strtoul(s, &endptr, 16));
    return onlySpaceFrom(endptr);
}

int luaO_str2l(const char* s, long long* result, int base)
{
    char* endptr;
    if (base == 10)
    {
        *result = strtoll(s, &endptr, 10);
        if (endptr == s)
            return 0;
        // The unsigned conversion accepts all 64 bits, so 0xffffffffffffffff comes out as -1.
        // Plain decimal text beyond the range is clamped by strtoll instead.
        if (stoppedAtHexMark(endptr))
            *result = (long long)strtoull(s, &endptr, 16);
    }
    else
    {
        *result = (long long)strtoull(s, &endptr, base);
        if (endptr == s)
            return 0;
    }
    return onlySpaceFrom(endptr);
}

const char* luaO_pushvfstring(lua_State* L, const char* fmt, va_list argp)
{
    // Messages longer than 511 characters are cut, since vsnprintf keeps one byte for the
    // terminator.
    char result[512];
    vsnprintf(result, sizeof(result), fmt, argp);

    if (L->top >= L->stack_last)
        luaD_growstack(L, 1);

    TString* ts = luaS_new(L, result);
    setsvalue(L->top, ts);
    L->top++;
    // The text belongs to the string just pushed, so the pointer is good only while that string
    // stays reachable.
    return getstr(ts);
}

const char* luaO_pushfstring(lua_State* L, const char* fmt, ...)
{
    va_list argp;
    va_start(argp, fmt);
    const char* msg = luaO_pushvfstring(L, fmt, argp);
    va_end(argp);
    return msg;
}

static const char* chunkidNamed(char* out, size_t bufflen, const char* source, size_t srclen)
{
    // The length counts the leading mark, whose place the terminator takes, so equality still
    // fits. The result then points into source, not out, and lives only as long as source does.
    if (srclen <= bufflen)
        return source + 1;
    memcpy(out, source + 1, bufflen - 1);
    out[bufflen - 1] = '\0';
    return out;
}

static const char* chunkidPath(char* out, size_t bufflen, const char* source, size_t srclen)
{
    if (srclen <= bufflen)
        return source + 1;
    // The end of a path tells more than its start, so that is kept: three dots, the tail and the
    // terminator fill the buffer exactly.
    size_t tail = bufflen - 4;
    memcpy(out, "...", 3);
    memcpy(out + 3, source + srclen - tail, tail);
    out[bufflen - 1] = '\0';
    return out;
}

static const char* chunkidString(char* out, size_t bufflen, const char* source, size_t srclen)
{
    static const char kPrefix[] = "[string \"";
    static const char kEllipsis[] = "...";
    static const char kSuffix[] = "\"]";

    size_t len = 0;
    while (len < srclen && source[len] != '\n' && source[len] != '\r')
        len++;
    // The 15 bytes are 9 for the prefix, 3 for the dots, 2 for the suffix and 1 for the
    // terminator. The buffer must be at least that large, or the subtraction wraps.
    size_t room = bufflen - 15;
    if (len > room)
        len = room;

    char* p = out;
    memcpy(p, kPrefix, sizeof(kPrefix) - 1);
    p += sizeof(kPrefix) - 1;
    memcpy(p, source, len);
    p += len;
    // Dots mark text lost to the length limit or to a line break: "a = 1" followed by a second
    // line gives [string "a = 1..."].
    if (len < srclen)
    {
        memcpy(p, kEllipsis, sizeof(kEllipsis) - 1);
        p += sizeof(kEllipsis) - 1;
    }
    memcpy(p, kSuffix, sizeof(kSuffix));
    return out;
}

const char* luaO_chunkid(char* buf, size_t buflen, const char* source, size_t srclen)
{
    if (*source == '=')
        return chunkidNamed(buf, buflen, source, srclen);
    if (*source == '@')
        return chunkidPath(buf, buflen, source, srclen);
    return chunkidString(buf, buflen, source, srclen);
}
