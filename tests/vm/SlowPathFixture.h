// Values, tables with metatables and C metamethods for driving the interpreter's slow paths
// from C. Everything made here is kept reachable from the registry, so a collection during a
// metamethod call cannot take it.
#pragma once

#include "CallFixture.h"
#include "TestValues.h"

#include "lfunc.h"
#include "ltable.h"
#include "lvm.h"

#include <string>

class SlowPathFixture : public CallFixture
{
protected:
    lua_TValue str(const std::string& s)
    {
        lua_TValue v;
        setsvalue(&v, luaS_newlstr(L, s.data(), s.size()));
        anchor(v);
        return v;
    }

    lua_TValue table()
    {
        lua_TValue v;
        sethvalue(&v, luaH_new(L, 0, 0));
        anchor(v);
        return v;
    }

    lua_TValue cfunc(lua_CFunction f)
    {
        Closure* cl = luaF_newCclosure(L, 0, L->globals);
        cl->c.f = f;
        lua_TValue v;
        setclvalue(&v, cl);
        anchor(v);
        return v;
    }

    void set(const lua_TValue& t, const std::string& key, const lua_TValue& value)
    {
        *luaH_setstr(L, hvalue(&t), luaS_newlstr(L, key.data(), key.size())) = value;
    }

    // A table whose metatable holds event = handler.
    lua_TValue withmeta(const std::string& event, const lua_TValue& handler)
    {
        lua_TValue t = table();
        lua_TValue mt = table();
        set(mt, event, handler);
        hvalue(&t)->metatable = hvalue(&mt);
        return t;
    }

    // A stack slot holding v.
    StkId slot(const lua_TValue& v)
    {
        setobj(L->top, &v);
        return L->top++;
    }

    // The message of the runtime error that body raises, or "<no error>".
    std::string errorOf(const std::function<void()>& body)
    {
        StkId oldtop = L->top;
        int status = pcall(body);
        std::string message = status == LUA_ERRRUN ? text(L->top - 1) : status == 0 ? "<no error>" : "<status>";
        L->top = oldtop;
        return message;
    }

private:
    void anchor(const lua_TValue& v)
    {
        *luaH_setnum(L, hvalue(&L->global->registry), ++anchors) = v;
    }

    int anchors = 0;
};
