#include "lfunc.h"

#include "lgc.h"

static void unlinkupval(UpVal* uv)
{
    uv->u.open.next->u.open.prev = uv->u.open.prev;
    uv->u.open.prev->u.open.next = uv->u.open.next;
}

void luaF_close(lua_State* L, StkId level)
{
    while (L->openupval != nullptr && L->openupval->v >= level)
    {
        UpVal* uv = L->openupval;
        L->openupval = uv->threadnext;
        unlinkupval(uv);
        setobj(&uv->u.value, uv->v);
        uv->v = &uv->u.value;
        luaC_upvalclosed(L, uv);
    }
}
