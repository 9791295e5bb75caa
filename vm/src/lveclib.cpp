// The vector library: constructors, geometric and component-wise operations on three-component vectors, and
// the metatable through which scripts read the components by name.
#include "lualib.h"

#include "lvector.h"

#include <math.h>

// Copies the components out, so later pushes cannot disturb the operands.
static Vec3 checkvec(lua_State* L, int narg)
{
    const float* v = luaL_checkvector(L, narg);
    return {{v[0], v[1], v[2]}};
}

static int pushvec(lua_State* L, const Vec3& v)
{
    lua_pushvector(L, v.c[0], v.c[1], v.c[2]);
    return 1;
}

static int vector_create(lua_State* L)
{
    float x = float(luaL_checknumber(L, 1));
    float y = float(luaL_checknumber(L, 2));
    // The argument count decides, not nil: create(1, 2) gives z = 0, while create(1, 2, nil)
    // raises an error.
    float z = lua_gettop(L) >= 3 ? float(luaL_checknumber(L, 3)) : 0.0f;
    lua_pushvector(L, x, y, z);
    return 1;
}

static int vector_magnitude(lua_State* L)
{
    lua_pushnumber(L, vec_magnitude(checkvec(L, 1)));
    return 1;
}

static int vector_normalize(lua_State* L)
{
    return pushvec(L, vec_normalize(checkvec(L, 1)));
}

static int vector_cross(lua_State* L)
{
    return pushvec(L, vec_cross(checkvec(L, 1), checkvec(L, 2)));
}

static int vector_dot(lua_State* L)
{
    lua_pushnumber(L, vec_dot(checkvec(L, 1), checkvec(L, 2)));
    return 1;
}

// Without an axis the angle lies in 0..pi; an axis gives it the sign of the turn around that axis.
static int vector_angle(lua_State* L)
{
    Vec3 a = checkvec(L, 1);
    Vec3 b = checkvec(L, 2);
    const float* axis = luaL_optvector(L, 3, nullptr);
    Vec3 cross = vec_cross(a, b);
    // The cross product's length and the dot product carry the same factor |a||b|, so the inputs
    // need not be unit length. For (1,0,0) and (0,2,0) they are 2 and 0, which gives pi/2.
    double angle = atan2(double(vec_magnitude(cross)), double(vec_dot(a, b)));
    // With axis (0,0,-1) the example's cross product (0,0,2) gives -2, so the angle becomes -pi/2.
    // A product of zero leaves it positive.
    if (axis && vec_dot(cross, {{axis[0], axis[1], axis[2]}}) < 0)
        angle = -angle;
    lua_pushnumber(L, angle);
    return 1;
}

// The operation is a template argument because the registration table needs a plain function for
// each name.
template<float (*op)(float)>
static int vector_map(lua_State* L)
{
    return pushvec(L, vec_map<op>(checkvec(L, 1)));
}

static int vector_clamp(lua_State* L)
{
    static const char* const kBadBound[] = {
        "max.x must be greater than or equal to min.x",
        "max.y must be greater than or equal to min.y",
        "max.z must be greater than or equal to min.z",
    };
    Vec3 v = checkvec(L, 1);
    Vec3 lo = checkvec(L, 2);
    Vec3 hi = checkvec(L, 3);
    // Checked before clamping, since vec_clamp would quietly return the upper bound for a reversed
    // pair. Bounds (0,5,0) and (1,2,1) give 1, which selects the max.y message.
    int bad = vec_badclampbound(lo, hi);
    if (bad >= 0)
        luaL_argerrorL(L, 3, kBadBound[bad]);
    return pushvec(L, vec_clamp(v, lo, hi));
}

// Folds the arguments from left to right into the first one. A single vector comes back unchanged,
// and a call with none fails on argument 1.
template<void (*take)(Vec3&, const Vec3&)>
static int vector_extreme(lua_State* L)
{
    Vec3 r = checkvec(L, 1);
    int n = lua_gettop(L);
    for (int i = 2; i <= n; ++i)
        take(r, checkvec(L, i));
    return pushvec(L, r);
}

static int vector_lerp(lua_State* L)
{
    Vec3 a = checkvec(L, 1);
    Vec3 b = checkvec(L, 2);
    // Narrowed before vec_lerp compares it with 1, so a double that rounds to 1.0f yields b
    // exactly. It is not limited to 0..1: 1.5 between 0 and 10 gives 15.
    float t = float(luaL_checknumber(L, 3));
    return pushvec(L, vec_lerp(a, b, t));
}

// The components by name, in either case; any other key is an error.
static int vector_index(lua_State* L)
{
    // The interpreter answers constant x, y and z keys itself, so this serves other lookups, such
    // as a computed key.
    const float* v = luaL_checkvector(L, 1);
    size_t len = 0;
    const char* key = luaL_checklstring(L, 2, &len);
    if (len == 1)
    {
        // Setting bit 0x20 folds upper case to lower: 'X' (0x58) becomes 'x' (0x78), component 0,
        // and 'Z' gives 2. A key of 'w' gives -1 and falls through to the error.
        int component = (key[0] | 0x20) - 'x';
        if (component >= 0 && component < 3)
        {
            lua_pushnumber(L, v[component]);
            return 1;
        }
    }
    luaL_errorL(L, "attempt to index vector with '%s'", key);
}

static const luaL_Reg vectorlib[] = {
    {"create", vector_create},
    {"magnitude", vector_magnitude},
    {"normalize", vector_normalize},
    {"cross", vector_cross},
    {"dot", vector_dot},
    {"angle", vector_angle},
    {"floor", vector_map<floorf>},
    {"ceil", vector_map<ceilf>},
    {"abs", vector_map<fabsf>},
    {"sign", vector_map<vec_sign>},
    {"clamp", vector_clamp},
    {"max", vector_extreme<vec_takemax>},
    {"min", vector_extreme<vec_takemin>},
    {"lerp", vector_lerp},
    {nullptr, nullptr},
};

static void createmetatable(lua_State* L)
{
    lua_createtable(L, 0, 1);
    // Vectors share one metatable per type, so setting it on this throwaway value sets it for all
    // of them.
    lua_pushvector(L, 0.0f, 0.0f, 0.0f);
    lua_pushvalue(L, -2);
    lua_setmetatable(L, -2);
    lua_pop(L, 1);
    lua_pushcfunction(L, vector_index, nullptr);
    lua_setfield(L, -2, "__index");
    // Comes after "__index" is stored, since a read-only table refuses further writes.
    lua_setreadonly(L, -1, 1);
    lua_pop(L, 1);
}

int luaopen_vector(lua_State* L)
{
    luaL_register(L, "vector", vectorlib);
    lua_pushvector(L, 0.0f, 0.0f, 0.0f);
    lua_setfield(L, -2, "zero");
    lua_pushvector(L, 1.0f, 1.0f, 1.0f);
    lua_setfield(L, -2, "one");
    // Leaves the stack as it found it, so the library table is still on top to be returned.
    createmetatable(L);
    return 1;
}
