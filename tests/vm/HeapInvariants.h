// Checks over the allocator's page walk that the collector's colour invariants hold. The
// references of each kind of object are listed here independently of the collector's own
// traversals, so a traversal that forgets a field shows up as a broken invariant.
#pragma once

#include "lfunc.h"
#include "lgc.h"
#include "lmem.h"
#include "ltable.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

using ObjectVisitor = std::function<void(GCObject*)>;

inline void visitValue(const lua_TValue* v, const ObjectVisitor& visit)
{
    // Numbers, booleans and nil hold no heap pointer, so only collectable values reach the
    // visitor.
    if (iscollectable(v))
        visit(gcvalue(v));
}

template<typename T>
void visitObject(T* o, const ObjectVisitor& visit)
{
    // Null is accepted, so optional links such as a metatable or a closure's env can be passed
    // without a test at each call.
    if (o)
        visit(obj2gco(o));
}

// Every object o refers to. Weak tables are skipped by the callers, since they stay gray.
inline void visitReferences(GCObject* o, const ObjectVisitor& visit)
{
    // A tag without a case counts as having no references. A new kind of object that holds
    // references needs a case here, or its links go unchecked.
    switch (o->gch.tt)
    {
    case LUA_TTABLE:
    {
        LuaTable* h = gco2h(o);
        visitObject(h->metatable, visit);
        for (int i = 0; i < h->sizearray; i++)
            visitValue(&h->array[i], visit);
        for (int i = 0; i < sizenode(h); i++)
        {
            // An entry whose value is nil is skipped together with its key, since such a key may
            // name an object that is already gone.
            LuaNode* n = gnode(h, i);
            if (ttisnil(gval(n)))
                continue;
            // The key is judged by its raw tag: from LUA_TSTRING upwards it holds a heap pointer,
            // except for LUA_TDEADKEY, whose pointer must not be followed.
            if (gkey(n)->tt >= LUA_TSTRING && gkey(n)->tt != LUA_TDEADKEY)
                visit(gkey(n)->value.gc);
            visitValue(gval(n), visit);
        }
        break;
    }
    case LUA_TFUNCTION:
    {
        Closure* cl = gco2cl(o);
        visitObject(cl->env, visit);
        if (cl->isC)
        {
            for (int i = 0; i < cl->nupvalues; i++)
                visitValue(&cl->c.upvals[i], visit);
        }
        else
        {
            visitObject(cl->l.p, visit);
            for (int i = 0; i < cl->nupvalues; i++)
                visitValue(&cl->l.uprefs[i], visit);
        }
        break;
    }
    case LUA_TUSERDATA:
        visitObject(gco2u(o)->metatable, visit);
        break;
    case LUA_TTHREAD:
    {
        lua_State* th = gco2th(o);
        visitObject(th->globals, visit);
        visitObject(th->namecall, visit);
        // Only slots below top count as references; whatever lies above it is left over and may
        // point to freed objects.
        for (StkId v = th->stack; v < th->top; v++)
            visitValue(v, visit);
        for (UpVal* uv = th->openupval; uv; uv = uv->threadnext)
            visit(obj2gco(uv));
        break;
    }
    case LUA_TPROTO:
    {
        Proto* p = gco2p(o);
        visitObject(p->source, visit);
        visitObject(p->debugname, visit);
        for (int i = 0; i < p->sizek; i++)
            visitValue(&p->k[i], visit);
        for (int i = 0; i < p->sizep; i++)
            visitObject(p->p[i], visit);
        for (int i = 0; i < p->sizeupvalues; i++)
            visitObject(p->upvalues[i], visit);
        for (int i = 0; i < p->sizelocvars; i++)
            visitObject(p->locvars[i].varname, visit);
        visitObject(p->promoted, visit);
        visitObject(p->promotedref, visit);
        break;
    }
    case LUA_TUPVAL:
        // Reading through v reaches the current value wherever it is stored.
        visitValue(gco2uv(o)->v, visit);
        break;
    case LUA_TCLASS:
    {
        VornClass* cls = gco2class(o);
        visitObject(cls->name, visit);
        visitObject(cls->members, visit);
        for (int i = 0; i < cls->membercount; i++)
            visitObject(cls->names[i], visit);
        // All names are visited, but values has entries only for members that are not per
        // instance: with membercount 5 and instancecount 2, values[0] to values[2] are read.
        for (int i = 0; i < cls->membercount - cls->instancecount; i++)
            visitValue(&cls->values[i], visit);
        visitObject(cls->metatable, visit);
        visitObject(cls->instancemt, visit);
        break;
    }
    case LUA_TOBJECT:
    {
        VornObject* obj = gco2obj(o);
        visitObject(obj->cls, visit);
        for (int i = 0; i < obj->count; i++)
            visitValue(&obj->fields[i], visit);
        break;
    }
    default:
        break;
    }
}

inline std::vector<GCObject*> allObjects(lua_State* L)
{
    std::vector<GCObject*> objects;
    luaM_visitgco(L, &objects, [](void* context, lua_Page*, GCObject* gco) {
        static_cast<std::vector<GCObject*>*>(context)->push_back(gco);
        return false;
    });
    // The main thread is appended by hand because the page walk does not deliver it; without it,
    // its stack and globals would go unchecked.
    objects.push_back(obj2gco(L->global->mainthread));
    return objects;
}

// While marking, no black object refers to a white one; after the atomic step, none to a dead one.
inline void expectColourInvariant(lua_State* L)
{
    global_State* g = L->global;
    // The state picks the test: during the sweep a reference must not be dead, and while
    // keepinvariant holds it must not be white. In other states nothing is checked.
    bool swept = g->gcstate == GC_SWEEP;
    if (!keepinvariant(g) && !swept)
        return;
    for (GCObject* o : allObjects(L))
    {
        // Skipping objects that are not black also keeps weak tables away from visitReferences,
        // which relies on its callers for that.
        if (!isblack(o))
            continue;
        // EXPECT lets the walk go on, so one run reports each broken reference and not just the
        // first.
        visitReferences(o, [&](GCObject* ref) {
            bool broken = swept ? isdead(g, ref) : iswhite(ref);
            EXPECT_FALSE(broken) << "a black object of tag " << int(o->gch.tt) << " refers to a " << (swept ? "dead" : "white") << " object of tag "
                                 << int(ref->gch.tt) << " in state " << luaC_statename(g->gcstate);
        });
    }
}
