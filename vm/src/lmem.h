// The size-class allocator: small blocks come from pages of one block size, larger ones
// straight from the host allocator. Collectable objects live in pages of their own that
// the collector walks block by block.
#pragma once

#include "lstate.h"

#define LUA_SMALLSIZELIMIT 1024
#define LUA_PAGEHEADERSIZE 64

struct lua_Page
{
    // in its class's list of pages with free blocks
    lua_Page* prev;
    lua_Page* next;

    // in the list of all pages of collectable objects
    lua_Page* gcolistprev;
    lua_Page* gcolistnext;

    int pageSize;
    int blockSize;

    void* freeList;
    int freeNext; // offset of the next never-used block; negative when all were handed out once

    int busyBlocks;
};

static_assert(offsetof(lua_Page, prev) == 0 && offsetof(lua_Page, next) == 8 && offsetof(lua_Page, gcolistprev) == 16 &&
        offsetof(lua_Page, gcolistnext) == 24 && offsetof(lua_Page, pageSize) == 32 && offsetof(lua_Page, blockSize) == 36 &&
        offsetof(lua_Page, freeList) == 40 && offsetof(lua_Page, freeNext) == 48 && offsetof(lua_Page, busyBlocks) == 52 &&
        sizeof(lua_Page) <= LUA_PAGEHEADERSIZE,
    "page header layout");

struct SizeClassConfig
{
    int sizeOfClass[LUA_SIZECLASSES];
    int8_t classForSize[LUA_SMALLSIZELIMIT + 1];
    int classCount;
};

extern const SizeClassConfig kSizeClassConfig;

// Returns true when it freed the object.
typedef bool (*lua_GCObjectVisitor)(void* context, lua_Page* page, GCObject* gco);

void* luaM_new_(lua_State* L, size_t nsize, uint8_t memcat);
GCObject* luaM_newgco_(lua_State* L, size_t nsize, uint8_t memcat);
void luaM_free_(lua_State* L, void* block, size_t osize, uint8_t memcat);
void luaM_freegco_(lua_State* L, GCObject* block, size_t osize, uint8_t memcat, lua_Page* page);
void* luaM_realloc_(lua_State* L, void* block, size_t osize, size_t nsize, uint8_t memcat);

[[noreturn]] void luaM_toobig(lua_State* L);

void luaM_getpagewalkinfo(lua_Page* page, char** start, char** end, int* busyBlocks, int* blockSize);
void luaM_getpageinfo(lua_Page* page, int* pageBlocks, int* busyBlocks, int* blockSize, int* pageSize);
lua_Page* luaM_getnextpage(lua_Page* page);

void luaM_visitpage(lua_Page* page, void* context, lua_GCObjectVisitor visitor);
void luaM_visitgco(lua_State* L, void* context, lua_GCObjectVisitor visitor);

// Typed helpers over the raw routines.
#define luaM_freegco(L, p, size, memcat, page) luaM_freegco_(L, obj2gco(p), size, memcat, page)

#define luaM_arraysize_(L, n, e) ((size_t(n) <= SIZE_MAX / (e)) ? size_t(n) * (e) : (luaM_toobig(L), SIZE_MAX))

#define luaM_newarray(L, n, t, memcat) static_cast<t*>(luaM_new_(L, luaM_arraysize_(L, n, sizeof(t)), memcat))
#define luaM_freearray(L, b, n, t, memcat) luaM_free_(L, (b), size_t(n) * sizeof(t), memcat)
#define luaM_reallocarray(L, v, oldn, n, t, memcat) \
    ((v) = static_cast<t*>(luaM_realloc_(L, v, size_t(oldn) * sizeof(t), luaM_arraysize_(L, n, sizeof(t)), memcat)))
