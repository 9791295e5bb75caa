#include "ludata.h"

#include "lgc.h"
#include "lmem.h"

Udata* luaU_newudata(lua_State* L, size_t len, int tag)
{
    if (len > LUAI_MAXUDATA)
        luaM_toobig(L);

    Udata* u = &luaC_newobject(L, sizeudata(len), LUA_TUSERDATA)->u;
    u->len = int(len);
    u->tag = uint8_t(tag);
    u->metatable = nullptr;
    return u;
}

// The destructor of a UTAG_IDTOR userdata sits in the last word of its payload.
static void callinlinedtor(Udata* u)
{
    typedef void (*InlineDestructor)(void* userdata);

    // A payload too short to hold the word has no destructor to read.
    if (size_t(u->len) < sizeof(InlineDestructor))
        return;

    InlineDestructor dtor;
    memcpy(&dtor, u->data + u->len - sizeof(dtor), sizeof(dtor));
    if (dtor)
        dtor(u->data);
}

void luaU_freeudata(lua_State* L, Udata* u, lua_Page* page)
{
    if (u->tag < LUA_UTAG_LIMIT)
    {
        lua_Destructor dtor = L->global->udatadtor[u->tag];
        if (dtor)
            dtor(L, u->data);
    }
    else if (u->tag == UTAG_IDTOR)
    {
        callinlinedtor(u);
    }
    luaM_freegco(L, u, sizeudata(u->len), u->memcat, page);
}
