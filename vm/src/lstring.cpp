// Buffer strings and atoms come with the strings issue; creating and closing a state
// needs interning, the table's sizing and freeing.
#include "lstring.h"

#include "ldebug.h"
#include "lgc.h"
#include "lmem.h"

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

    for (size_t i = remaining; i > 0; --i)
        h ^= ((h << 5) + (h >> 2) + uint8_t(p[i - 1]));

    return h;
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

static TString* newlstr(lua_State* L, const char* str, size_t l, unsigned int h)
{
    if (l > MAXSSIZE)
        luaM_toobig(L);

    global_State* g = L->global;
    TString* ts = luaM_newgco(L, TString, sizestring(l), L->activememcat);
    ts->tt = LUA_TSTRING;
    ts->marked = luaC_white(g);
    ts->memcat = L->activememcat;
    ts->atom = -32768;
    ts->hash = h;
    ts->len = unsigned(l);
    memcpy(ts->data, str, l);
    ts->data[l] = '\0';

    stringtable* tb = &g->strings;
    h &= unsigned(tb->slotcount - 1);
    ts->next = tb->slots[h];
    tb->slots[h] = ts;
    tb->used++;
    if (tb->used > unsigned(tb->slotcount) && tb->slotcount < MAXSSIZE)
        luaS_resize(L, tb->slotcount * 2);

    return ts;
}

TString* luaS_newlstr(lua_State* L, const char* str, size_t l)
{
    global_State* g = L->global;
    unsigned int h = luaS_hash(str, l);
    for (TString* el = g->strings.slots[h & unsigned(g->strings.slotcount - 1)]; el != nullptr; el = el->next)
    {
        if (el->len == l && memcmp(str, getstr(el), l) == 0)
        {
            // A string the collector is about to free comes back to life.
            if (isdead(g, obj2gco(el)))
                changewhite(obj2gco(el));
            return el;
        }
    }
    return newlstr(L, str, l, h);
}

void luaS_free(lua_State* L, TString* ts, lua_Page* page)
{
    stringtable* tb = &L->global->strings;
    if (tb->slotcount > 0)
    {
        for (TString** p = &tb->slots[ts->hash & unsigned(tb->slotcount - 1)]; *p; p = &(*p)->next)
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
