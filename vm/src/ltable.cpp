#include "ltable.h"

#include "ldebug.h"
#include "lgc.h"
#include "lmem.h"

const LuaNode luaH_dummynode = {{{nullptr}, 0, LUA_TNIL}, {{nullptr}, 0, LUA_TNIL, 0}};

#define dummynode (&luaH_dummynode)

static void setarrayvector(lua_State* L, LuaTable* t, int size)
{
    if (size > MAXSIZE)
        luaG_runerrorL(L, "table overflow");

    t->array = luaM_newarray(L, size, lua_TValue, t->memcat);
    for (int i = 0; i < size; i++)
        setnilvalue(&t->array[i]);
    t->sizearray = size;
}

static void setnodevector(lua_State* L, LuaTable* t, int size)
{
    int lsize = luaO_log2(unsigned(size - 1)) + 1;
    if (lsize > MAXBITS)
        luaG_runerrorL(L, "table overflow");

    size = 1 << lsize;
    t->node = luaM_newarray(L, size, LuaNode, t->memcat);
    for (int i = 0; i < size; i++)
    {
        LuaNode* n = &t->node[i];
        n->key = luaH_dummynode.key;
        setnilvalue(&n->val);
    }
    t->lsizenode = uint8_t(lsize);
    t->nodemask8 = uint8_t(size - 1);
    t->lastfree = size;
}

LuaTable* luaH_new(lua_State* L, int narray, int nhash)
{
    LuaTable* t = luaM_newgco(L, LuaTable, sizeof(LuaTable), L->activememcat);
    t->tt = LUA_TTABLE;
    t->marked = luaC_white(L->global);
    t->memcat = L->activememcat;
    t->tmcache = 0xFF;
    t->readonly = 0;
    t->safeenv = 0;
    t->lsizenode = 0;
    t->nodemask8 = 0;
    t->sizearray = 0;
    t->lastfree = 0;
    t->metatable = nullptr;
    t->array = nullptr;
    t->node = const_cast<LuaNode*>(dummynode);
    t->graynext = nullptr;

    if (narray > 0)
        setarrayvector(L, t, narray);
    if (nhash > 0)
        setnodevector(L, t, nhash);
    return t;
}

void luaH_free(lua_State* L, LuaTable* t, lua_Page* page)
{
    if (t->node != dummynode)
        luaM_freearray(L, t->node, sizenode(t), LuaNode, t->memcat);
    if (t->array)
        luaM_freearray(L, t->array, t->sizearray, lua_TValue, t->memcat);
    luaM_freegco(L, t, sizeof(LuaTable), t->memcat, page);
}

// A string key's chain starts at its hash's node; chains link by node offsets.
const lua_TValue* luaH_getstr(LuaTable* t, TString* key)
{
    const LuaNode* n = &t->node[key->hash & unsigned(sizenode(t) - 1)];
    for (;;)
    {
        if (n->key.tt == LUA_TSTRING && n->key.value.gc == obj2gco(key))
            return &n->val;
        if (n->key.next == 0)
            return luaO_nilobject;
        n += n->key.next;
    }
}
