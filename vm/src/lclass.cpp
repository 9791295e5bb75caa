#include "lclass.h"

#include "lmem.h"

// The member table and both metatables are objects of their own, collected separately.
void luaR_freeclass(lua_State* L, VornClass* cls, lua_Page* page)
{
    luaM_freearray(L, cls->values, cls->membercount - cls->instancecount, lua_TValue, cls->memcat);
    luaM_freearray(L, cls->names, cls->membercount, TString*, cls->memcat);
    luaM_freegco(L, cls, sizeof(VornClass), cls->memcat, page);
}

void luaR_freeobject(lua_State* L, VornObject* obj, lua_Page* page)
{
    luaM_freegco(L, obj, sizeobject(obj->count), obj->memcat, page);
}
