// Fixed-size byte buffers.
#pragma once

#include "lstate.h"

#include <stdint.h>
#include <string.h>

VornBuffer* luaB_newbuffer(lua_State* L, size_t len);
void luaB_freebuffer(lua_State* L, VornBuffer* b, lua_Page* page);

// The one bounds rule of every buffer access, library and fast path alike. An offset is a 32-bit signed integer
// taken as unsigned, so a negative one lies beyond any buffer; the sum is formed in 64 bits, so it cannot wrap.
inline bool luaB_inbounds(size_t len, int offset, int64_t count)
{
    return count >= 0 && uint64_t(uint32_t(offset)) + uint64_t(count) <= len;
}

// Values are kept in the machine's little-endian order at any offset; the caller has checked the bounds.
template<typename T>
T luaB_readvalue(const void* data, int offset)
{
    T v;
    memcpy(&v, static_cast<const char*>(data) + uint32_t(offset), sizeof(T));
    return v;
}

template<typename T>
void luaB_writevalue(void* data, int offset, T v)
{
    memcpy(static_cast<char*>(data) + uint32_t(offset), &v, sizeof(T));
}
