#include "lstring.h"

#include "lgc.h"
#include "lmem.h"

#include "Vorn/StringHash.h"

static uint32_t rotl(uint32_t x, int s)
{
    return (x << s) | (x >> (32 - s));
}

unsigned int luaS_hash(const char* str, size_t len)
{
    uint32_t h = uint32_t(len);
    const char* p = str;
    size_t remaining = len;

    if (len >= 32)
    {
        uint32_t a = 0;
        uint32_t b = 0;
        while (remaining >= 32)
        {
            remaining -= 12;
            h += luaO_readword(p + 8);
            a = ((a + luaO_readword(p)) ^ h) - rotl(h, 18);
            b = (a ^ (luaO_readword(p + 4) + b)) - rotl(a, 21);
            h ^= b;
            h -= rotl(b, 7);
            p += 12;
        }
    }

    return Vorn::foldStringBytes(h, p, remaining);
}

void luaS_resize(lua_State* L, int newsize)
{
    if (newsize < 0)
        luaM_toobig(L);

    TString** newslots = luaM_newarray(L, newsize, TString*, 0);
    for (int i = 0; i < newsize; i++)
        newslots[i] = nullptr;

    stringtable* tb = &L->global->strings;
    for (int i = 0; i < tb->slotcount; i++)
    {
        TString* p = tb->slots[i];
        while (p)
        {
            TString* next = p->next;
            unsigned int h1 = p->hash & (newsize - 1);
            p->next = newslots[h1];
            newslots[h1] = p;
            p = next;
        }
    }
    luaM_freearray(L, tb->slots, tb->slotcount, TString*, 0);
    tb->slotcount = newsize;
    tb->slots = newslots;
}

static TString** chainof(stringtable* tb, unsigned int h)
{
    return &tb->slots[h & unsigned(tb->slotcount - 1)];
}

// The interned string with these bytes, or null. A string the collector is about to free
// comes back to life, since it is wanted again.
static TString* findstring(global_State* g, const char* str, size_t l, unsigned int h)
{
    for (TString* el = *chainof(&g->strings, h); el != nullptr; el = el->next)
    {
        if (el->len == l && memcmp(str, getstr(el), l) == 0)
        {
            if (isdead(g, obj2gco(el)))
                changewhite(obj2gco(el));
            return el;
        }
    }
    return nullptr;
}

static void checklength(lua_State* L, size_t l)
{
    if (l > MAXSSIZE)
        luaM_toobig(L);
}

// A block of l bytes and a NUL, in no chain yet.
static TString* newstring(lua_State* L, size_t l, unsigned int h)
{
    TString* ts = gco2ts(luaC_newobject(L, sizestring(l), LUA_TSTRING));
    ts->atom = ATOM_UNDEF;
    ts->next = nullptr;
    ts->hash = h;
    ts->len = unsigned(l);
    ts->data[l] = '\0';
    return ts;
}

// Heads its chain with the string; the table doubles once it holds more strings than slots.
static void linkstring(lua_State* L, TString* ts)
{
    stringtable* tb = &L->global->strings;
    TString** chain = chainof(tb, ts->hash);
    ts->next = *chain;
    *chain = ts;
    tb->used++;
    if (tb->used > unsigned(tb->slotcount) && tb->slotcount < MAXSSIZE)
        luaS_resize(L, tb->slotcount * 2);
}

TString* luaS_newlstr(lua_State* L, const char* str, size_t l)
{
    // No string this long exists, so the bytes need not be read to know it is not there.
    checklength(L, l);

    unsigned int h = luaS_hash(str, l);
    if (TString* existing = findstring(L->global, str, l, h))
        return existing;

    TString* ts = newstring(L, l, h);
    memcpy(ts->data, str, l);
    linkstring(L, ts);
    return ts;
}

TString* luaS_bufstart(lua_State* L, size_t len)
{
    checklength(L, len);
    return newstring(L, len, 0);
}

TString* luaS_buffinish(lua_State* L, TString* ts)
{
    unsigned int h = luaS_hash(ts->data, ts->len);
    // An equal string wins; the buffer is left for the collector.
    if (TString* existing = findstring(L->global, ts->data, ts->len, h))
        return existing;

    ts->hash = h;
    ts->data[ts->len] = '\0';
    ts->atom = ATOM_UNDEF;
    linkstring(L, ts);
    return ts;
}

int luaS_atom(lua_State* L, TString* ts)
{
    if (ts->atom == ATOM_UNDEF)
    {
        auto atomhook = L->global->cb.atomhook;
        ts->atom = atomhook ? atomhook(L, ts->data, ts->len) : int16_t(-1);
    }
    return ts->atom;
}

void luaS_free(lua_State* L, TString* ts, lua_Page* page)
{
    stringtable* tb = &L->global->strings;
    if (tb->slotcount > 0)
    {
        for (TString** p = chainof(tb, ts->hash); *p; p = &(*p)->next)
        {
            if (*p == ts)
            {
                *p = ts->next;
                tb->used--;
                break;
            }
        }
    }
    luaM_freegco(L, ts, sizestring(ts->len), ts->memcat, page);
}
