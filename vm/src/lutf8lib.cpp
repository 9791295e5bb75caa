// The utf8 library: encoding code points, and strict decoding, counting and walking of UTF-8 byte strings.
#include "lualib.h"

#include <stdint.h>

constexpr unsigned kMaxUnicode = 0x10FFFF;
constexpr int kMaxContinuations = 3;
constexpr int kMaxSequence = 8;

static bool iscont(const char* p)
{
    return (static_cast<unsigned char>(*p) & 0xC0) == 0x80;
}

// A position counted from the end when negative; one before the start stays out of the string.
static int64_t u_posrelat(int pos, size_t len)
{
    if (pos >= 0)
        return pos;
    if (-int64_t(pos) > int64_t(len))
        return 0;
    return int64_t(len) + pos + 1;
}

// Decodes the sequence at s, which the terminating zero byte of its string follows. Overlong forms, surrogates,
// values past the last code point and misplaced continuation bytes are invalid: the result is then null,
// otherwise the byte after the sequence.
static const char* utf8_decode(const char* s, unsigned* code)
{
    static const unsigned kOverlongLimit[] = {0xFF, 0x7F, 0x7FF, 0xFFFF};
    const unsigned char* p = reinterpret_cast<const unsigned char*>(s);
    unsigned c = p[0];
    if (c < 0x80)
    {
        *code = c;
        return s + 1;
    }

    unsigned value = 0;
    int count = 0;
    for (; c & 0x40; c = (c << 1) & 0xFF)
    {
        unsigned next = p[++count];
        if ((next & 0xC0) != 0x80)
            return nullptr;
        value = (value << 6) | (next & 0x3F);
    }
    // A lead byte with more than three continuations would shift its payload past the word.
    if (count > kMaxContinuations)
        return nullptr;
    value |= (c & 0x3F) << (5 * count);
    if (value > kMaxUnicode || value <= kOverlongLimit[count] || (value >= 0xD800 && value <= 0xDFFF))
        return nullptr;
    *code = value;
    return s + count + 1;
}

// Writes the encoding of x at the end of buff and returns its length; surrogates are encoded like any value.
static int utf8_encode(char (&buff)[kMaxSequence], unsigned x)
{
    int n = 1;
    if (x < 0x80)
    {
        buff[kMaxSequence - 1] = char(x);
        return n;
    }
    unsigned mfb = 0x3F;
    do
    {
        buff[kMaxSequence - n++] = char(0x80 | (x & 0x3F));
        x >>= 6;
        mfb >>= 1;
    } while (x > mfb);
    buff[kMaxSequence - n] = char((~mfb << 1) | x);
    return n;
}

static int utf8_len(lua_State* L)
{
    size_t len = 0;
    const char* s = luaL_checklstring(L, 1, &len);
    int64_t posi = u_posrelat(luaL_optinteger(L, 2, 1), len);
    int64_t posj = u_posrelat(luaL_optinteger(L, 3, -1), len);
    if (posi < 1 || posi - 1 > int64_t(len))
        luaL_argerrorL(L, 2, "initial position out of string");
    if (posj > int64_t(len))
        luaL_argerrorL(L, 3, "final position out of string");

    int count = 0;
    for (const char* p = s + (posi - 1); p < s + posj; ++count)
    {
        unsigned code = 0;
        const char* next = utf8_decode(p, &code);
        if (!next)
        {
            lua_pushnil(L);
            lua_pushinteger(L, int(p - s) + 1);
            return 2;
        }
        p = next;
    }
    lua_pushinteger(L, count);
    return 1;
}

static int utf8_codepoint(lua_State* L)
{
    size_t len = 0;
    const char* s = luaL_checklstring(L, 1, &len);
    int64_t posi = u_posrelat(luaL_optinteger(L, 2, 1), len);
    int64_t pose = u_posrelat(luaL_optinteger(L, 3, int(posi)), len);
    if (posi < 1)
        luaL_argerrorL(L, 2, "out of range");
    if (pose > int64_t(len))
        luaL_argerrorL(L, 3, "out of range");
    if (posi > pose)
        return 0;

    luaL_checkstack(L, int(pose - posi + 1), "string slice too long");
    int n = 0;
    for (const char* p = s + (posi - 1); p < s + pose; ++n)
    {
        unsigned code = 0;
        p = utf8_decode(p, &code);
        if (!p)
            luaL_errorL(L, "invalid UTF-8 code");
        lua_pushinteger(L, int(code));
    }
    return n;
}

static unsigned checkcodepoint(lua_State* L, int narg)
{
    unsigned code = unsigned(luaL_checkinteger(L, narg));
    if (code > kMaxUnicode)
        luaL_argerrorL(L, narg, "value out of range");
    return code;
}

static int utf8_char(lua_State* L)
{
    char buff[kMaxSequence];
    int n = lua_gettop(L);
    if (n == 1)
    {
        int len = utf8_encode(buff, checkcodepoint(L, 1));
        lua_pushlstring(L, buff + kMaxSequence - len, size_t(len));
        return 1;
    }
    luaL_Strbuf b;
    luaL_buffinit(L, &b);
    for (int i = 1; i <= n; ++i)
    {
        int len = utf8_encode(buff, checkcodepoint(L, i));
        luaL_addlstring(&b, buff + kMaxSequence - len, size_t(len));
    }
    luaL_pushresult(&b);
    return 1;
}

// The start of the n-th character counted from byte i: n = 0 finds the start of the character holding byte i.
static int utf8_offset(lua_State* L)
{
    size_t len = 0;
    const char* s = luaL_checklstring(L, 1, &len);
    int n = luaL_checkinteger(L, 2);
    int64_t i = luaL_optinteger(L, 3, n >= 0 ? 1 : int(len) + 1);
    if (i < 0)
    {
        if (-i > int64_t(len))
            luaL_argerrorL(L, 3, "position out of range");
        i = int64_t(len) + i + 1;
    }
    if (i < 1 || i > int64_t(len) + 1)
        luaL_argerrorL(L, 3, "position out of range");

    int64_t q = i - 1;
    if (n == 0)
    {
        while (q > 0 && iscont(s + q))
            --q;
        lua_pushinteger(L, int(q + 1));
        return 1;
    }
    if (iscont(s + q))
        luaL_errorL(L, "initial position is a continuation byte");
    if (n < 0)
    {
        for (; n < 0 && q > 0; ++n)
        {
            do
                --q;
            while (q > 0 && iscont(s + q));
        }
    }
    else
    {
        for (--n; n > 0 && q < int64_t(len); --n)
        {
            do
                ++q;
            while (iscont(s + q));
        }
    }
    if (n == 0)
        lua_pushinteger(L, int(q + 1));
    else
        lua_pushnil(L);
    return 1;
}

// The iterator of codes: called with the string and the position of the previous character (0 at the start).
static int iter_aux(lua_State* L)
{
    size_t len = 0;
    const char* s = luaL_checklstring(L, 1, &len);
    int64_t i = lua_tointegerx(L, 2, nullptr);
    if (i > int64_t(len))
        return 0;
    int64_t n = i <= 0 ? 0 : i;
    if (n > 0)
        while (iscont(s + n))
            ++n;
    if (n >= int64_t(len))
        return 0;
    unsigned code = 0;
    const char* next = utf8_decode(s + n, &code);
    if (!next || iscont(next))
        luaL_errorL(L, "invalid UTF-8 code");
    lua_pushinteger(L, int(n + 1));
    lua_pushinteger(L, int(code));
    return 2;
}

static int utf8_codes(lua_State* L)
{
    luaL_checkstring(L, 1);
    lua_pushcfunction(L, iter_aux, nullptr);
    lua_pushvalue(L, 1);
    lua_pushinteger(L, 0);
    return 3;
}

static const luaL_Reg utf8lib[] = {
    {"offset", utf8_offset},
    {"codepoint", utf8_codepoint},
    {"char", utf8_char},
    {"len", utf8_len},
    {"codes", utf8_codes},
    {nullptr, nullptr},
};

// One UTF-8 sequence as a pattern; it holds a zero byte, so it is pushed with its length.
static const char kCharPattern[] = {'[', 0, '-', 0x7F, char(0xC2), '-', char(0xF4), ']', '[', char(0x80), '-', char(0xBF), ']', '*'};

int luaopen_utf8(lua_State* L)
{
    luaL_register(L, "utf8", utf8lib);
    lua_pushlstring(L, kCharPattern, sizeof(kCharPattern));
    lua_setfield(L, -2, "charpattern");
    return 1;
}
