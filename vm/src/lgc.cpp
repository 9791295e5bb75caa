#include "lgc.h"

#include "lmem.h"
#include "lstring.h"
#include "ltable.h"

#include "Vorn/Common.h"

static void freeobj(lua_State* L, GCObject* o, lua_Page* page)
{
    switch (o->gch.tt)
    {
    case LUA_TSTRING:
        luaS_free(L, gco2ts(o), page);
        break;
    case LUA_TTABLE:
        luaH_free(L, gco2h(o), page);
        break;
    case LUA_TTHREAD:
        luaE_freethread(L, gco2th(o), page);
        break;
    default:
        // Closures, prototypes, upvalues, userdata, buffers and classes get their free
        // functions with the issues that build them; nothing can create them yet.
        VORN_ASSERT(!"object kind without a free function");
    }
}

// Reports every free: the page walk must know when the last object of a page went,
// since the page itself is released then.
static bool deletegco(void* context, lua_Page* page, GCObject* gco)
{
    freeobj(static_cast<lua_State*>(context), gco, page);
    return true;
}

void luaC_freeall(lua_State* L)
{
    luaM_visitgco(L, L, deletegco);
}
