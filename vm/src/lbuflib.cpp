// The buffer library: typed reads and writes, strings, bit fields, copies and fills on fixed-size byte buffers.
#include "lualib.h"

#include "lbuffer.h"

#include "Vorn/Common.h"
#include "Vorn/NumericRules.h"

#include <math.h>
#include <string.h>

VORN_FASTFLAG(VornIntegerLibrary)

static const char* const kOutOfBounds = "buffer access out of bounds";

static void checkbounds(lua_State* L, size_t len, int offset, int64_t count)
{
    if (!luaB_inbounds(len, offset, count))
        luaL_errorL(L, "%s", kOutOfBounds);
}

// The first of the count bytes at offset, once they are known to lie inside the buffer.
static char* checkedrange(lua_State* L, void* data, size_t len, int offset, int64_t count)
{
    checkbounds(L, len, offset, count);
    return static_cast<char*>(data) + uint32_t(offset);
}

// The default count of a range: the bytes from offset to the end, or -1, which fails the bounds check, for an
// offset outside the buffer.
static int restfrom(size_t len, int offset)
{
    return luaB_inbounds(len, offset, 0) ? int(len - uint32_t(offset)) : -1;
}

// How each element type enters and leaves the language: the integer types keep the low bits of an unsigned
// value, the floating types go through numbers, and 64-bit integers through integer values.
template<typename T>
static T checkelement(lua_State* L, int narg)
{
    return T(luaL_checkunsigned(L, narg));
}

template<>
float checkelement<float>(lua_State* L, int narg)
{
    return float(luaL_checknumber(L, narg));
}

template<>
double checkelement<double>(lua_State* L, int narg)
{
    return luaL_checknumber(L, narg);
}

template<>
long long checkelement<long long>(lua_State* L, int narg)
{
    return luaL_checkinteger64(L, narg);
}

template<typename T>
static void pushelement(lua_State* L, T v)
{
    lua_pushnumber(L, double(v));
}

template<>
void pushelement<long long>(lua_State* L, long long v)
{
    lua_pushinteger64(L, v);
}

template<typename T>
static int buffer_read(lua_State* L)
{
    size_t len = 0;
    void* data = luaL_checkbuffer(L, 1, &len);
    int offset = luaL_checkinteger(L, 2);
    checkbounds(L, len, offset, sizeof(T));
    pushelement(L, luaB_readvalue<T>(data, offset));
    return 1;
}

// All three arguments are read before the bounds check, so a bad value is reported before a bad offset.
template<typename T>
static int buffer_write(lua_State* L)
{
    size_t len = 0;
    void* data = luaL_checkbuffer(L, 1, &len);
    int offset = luaL_checkinteger(L, 2);
    T value = checkelement<T>(L, 3);
    checkbounds(L, len, offset, sizeof(T));
    luaB_writevalue<T>(data, offset, value);
    return 0;
}

static int buffer_create(lua_State* L)
{
    int size = luaL_checkinteger(L, 1);
    if (size < 0)
        luaL_argerrorL(L, 1, "size");
    lua_newbuffer(L, size_t(size));
    return 1;
}

static int buffer_fromstring(lua_State* L)
{
    size_t len = 0;
    const char* s = luaL_checklstring(L, 1, &len);
    void* data = lua_newbuffer(L, len);
    memcpy(data, s, len);
    return 1;
}

static int buffer_tostring(lua_State* L)
{
    size_t len = 0;
    void* data = luaL_checkbuffer(L, 1, &len);
    lua_pushlstring(L, static_cast<const char*>(data), len);
    return 1;
}

static int buffer_readstring(lua_State* L)
{
    size_t len = 0;
    void* data = luaL_checkbuffer(L, 1, &len);
    int offset = luaL_checkinteger(L, 2);
    int count = luaL_checkinteger(L, 3);
    if (count < 0)
        luaL_argerrorL(L, 3, "size");
    lua_pushlstring(L, checkedrange(L, data, len, offset, count), size_t(count));
    return 1;
}

static int buffer_writestring(lua_State* L)
{
    size_t len = 0;
    void* data = luaL_checkbuffer(L, 1, &len);
    int offset = luaL_checkinteger(L, 2);
    size_t slen = 0;
    const char* s = luaL_checklstring(L, 3, &slen);
    int count = luaL_optinteger(L, 4, int(slen));
    if (count < 0)
        luaL_argerrorL(L, 4, "count");
    if (size_t(count) > slen)
        luaL_errorL(L, "string length overflow");
    memcpy(checkedrange(L, data, len, offset, count), s, size_t(count));
    return 0;
}

static int buffer_len(lua_State* L)
{
    size_t len = 0;
    luaL_checkbuffer(L, 1, &len);
    lua_pushnumber(L, double(len));
    return 1;
}

// Both ranges are checked before any byte moves; the ranges may overlap within one buffer.
static int buffer_copy(lua_State* L)
{
    size_t targetlen = 0;
    void* target = luaL_checkbuffer(L, 1, &targetlen);
    int targetoffset = luaL_checkinteger(L, 2);
    size_t sourcelen = 0;
    void* source = luaL_checkbuffer(L, 3, &sourcelen);
    int sourceoffset = luaL_optinteger(L, 4, 0);
    int count = luaL_optinteger(L, 5, restfrom(sourcelen, sourceoffset));
    const char* from = checkedrange(L, source, sourcelen, sourceoffset, count);
    memmove(checkedrange(L, target, targetlen, targetoffset, count), from, size_t(count));
    return 0;
}

static int buffer_fill(lua_State* L)
{
    size_t len = 0;
    void* data = luaL_checkbuffer(L, 1, &len);
    int offset = luaL_checkinteger(L, 2);
    unsigned value = luaL_checkunsigned(L, 3);
    int count = luaL_optinteger(L, 4, restfrom(len, offset));
    memset(checkedrange(L, data, len, offset, count), int(value & 0xFF), size_t(count));
    return 0;
}

constexpr unsigned kMaxBitCount = 32;

// The bytes that hold a bit field, gathered into one little-endian word: a field of up to 32 bits starting
// anywhere in its first byte spans at most five bytes.
struct BitField
{
    char* bytes;
    size_t size;
    unsigned shift;
    uint64_t mask;
};

// The bit offset is a number truncated toward zero; NaN and the infinities address no bit, and the sum with
// the count is formed in 64 unsigned bits, where it cannot wrap.
static BitField checkbitfield(lua_State* L)
{
    size_t len = 0;
    void* data = luaL_checkbuffer(L, 1, &len);
    double position = luaL_checknumber(L, 2);
    unsigned bitcount = unsigned(luaL_checkinteger(L, 3));
    int64_t truncated = Vorn::saturateToInt64(position);
    if (!isfinite(position) || truncated < 0)
        luaL_errorL(L, "%s", kOutOfBounds);
    if (bitcount > kMaxBitCount)
        luaL_errorL(L, "bit count is out of range of [0; 32]");
    uint64_t bitoffset = uint64_t(truncated);
    if (bitoffset + bitcount > uint64_t(len) * 8)
        luaL_errorL(L, "%s", kOutOfBounds);

    uint64_t first = bitoffset / 8;
    uint64_t end = (bitoffset + bitcount + 7) / 8;
    uint64_t mask = bitcount == 0 ? 0 : ~uint64_t(0) >> (64 - bitcount);
    return {static_cast<char*>(data) + first, size_t(end - first), unsigned(bitoffset % 8), mask};
}

static uint64_t loadword(const BitField& field)
{
    uint64_t word = 0;
    memcpy(&word, field.bytes, field.size);
    return word;
}

static int buffer_readbits(lua_State* L)
{
    BitField field = checkbitfield(L);
    lua_pushnumber(L, double((loadword(field) >> field.shift) & field.mask));
    return 1;
}

static int buffer_writebits(lua_State* L)
{
    BitField field = checkbitfield(L);
    uint64_t value = luaL_checkunsigned(L, 4);
    uint64_t word = loadword(field) & ~(field.mask << field.shift);
    word |= (value & field.mask) << field.shift;
    memcpy(field.bytes, &word, field.size);
    return 0;
}

// A signed write stores the same low bits as the unsigned one of its size.
#define BUFFER_FUNCTIONS \
    {"create", buffer_create}, {"fromstring", buffer_fromstring}, {"tostring", buffer_tostring}, {"readi8", buffer_read<int8_t>}, \
        {"readu8", buffer_read<uint8_t>}, {"readi16", buffer_read<int16_t>}, {"readu16", buffer_read<uint16_t>}, {"readi32", buffer_read<int32_t>}, \
        {"readu32", buffer_read<uint32_t>}, {"readf32", buffer_read<float>}, {"readf64", buffer_read<double>}, {"writei8", buffer_write<uint8_t>}, \
        {"writeu8", buffer_write<uint8_t>}, {"writei16", buffer_write<uint16_t>}, {"writeu16", buffer_write<uint16_t>}, \
        {"writei32", buffer_write<uint32_t>}, {"writeu32", buffer_write<uint32_t>}, {"writef32", buffer_write<float>}, \
        {"writef64", buffer_write<double>}, {"readstring", buffer_readstring}, {"writestring", buffer_writestring}, {"len", buffer_len}, \
        {"copy", buffer_copy}, {"fill", buffer_fill}, {"readbits", buffer_readbits}, \
    { \
        "writebits", buffer_writebits \
    }

static const luaL_Reg bufferlib[] = {
    BUFFER_FUNCTIONS,
    {"readinteger", buffer_read<long long>},
    {"writeinteger", buffer_write<long long>},
    {nullptr, nullptr},
};

static const luaL_Reg bufferlib_NOINTEGER[] = {
    BUFFER_FUNCTIONS,
    {nullptr, nullptr},
};

#undef BUFFER_FUNCTIONS

int luaopen_buffer(lua_State* L)
{
    luaL_register(L, "buffer", FFlag::VornIntegerLibrary.value ? bufferlib : bufferlib_NOINTEGER);
    return 1;
}
