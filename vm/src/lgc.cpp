#include "lgc.h"

#include "lbuffer.h"
#include "lclass.h"
#include "lfunc.h"
#include "lmem.h"
#include "lstring.h"
#include "ltable.h"
#include "ludata.h"

#include "Vorn/Common.h"

GCObject* luaC_newobject(lua_State* L, size_t size, uint8_t tt)
{
    GCObject* o = luaM_newgco_(L, size, L->activememcat);
    o->gch.tt = tt;
    o->gch.marked = luaC_white(L->global);
    o->gch.memcat = L->activememcat;
    return o;
}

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
    case LUA_TPROTO:
        luaF_freeproto(L, gco2p(o), page);
        break;
    case LUA_TFUNCTION:
        luaF_freeclosure(L, gco2cl(o), page);
        break;
    case LUA_TUPVAL:
        luaF_freeupval(L, gco2uv(o), page);
        break;
    case LUA_TUSERDATA:
        luaU_freeudata(L, gco2u(o), page);
        break;
    case LUA_TBUFFER:
        luaB_freebuffer(L, gco2buf(o), page);
        break;
    case LUA_TCLASS:
        luaR_freeclass(L, gco2class(o), page);
        break;
    case LUA_TOBJECT:
        luaR_freeobject(L, gco2obj(o), page);
        break;
    default:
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
