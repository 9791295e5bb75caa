// The math library: the C library's elementary functions, a PCG32 generator kept in the global state, gradient
// noise and the small numeric helpers. The rules the builtins' fast paths share live in Vorn/NumericRules.h.
#include "lualib.h"

#include "lstate.h"

#include "Vorn/Common.h"
#include "Vorn/NumericRules.h"

#include <math.h>
#include <string.h>
#include <time.h>

// Lua calls enter through the table that luaopen_math registers; a function checks its arguments
// on the Lua stack, computes, pushes its results and returns how many it pushed. Random numbers
// share one state, L->global->randomstate: luaopen_math seeds it, math_randomseed restarts it and
// math_random advances it. Noise splits each coordinate into a lattice cell and a fraction, hashes
// the cells to pick corner gradients, then blends the eight corner values in float. The flag
// declared here changes only how a noise coordinate is reduced before the split.
VORN_FASTFLAGVARIABLE(FixMathNoisePrecision)

namespace
{

// The operation is a template argument, so each use in the table is its own plain C function and
// needs no upvalue to find it.
template<double (*op)(double)>
int unary(lua_State* L)
{
    lua_pushnumber(L, op(luaL_checknumber(L, 1)));
    return 1;
}

template<double (*op)(double, double)>
int binary(lua_State* L)
{
    lua_pushnumber(L, op(luaL_checknumber(L, 1), luaL_checknumber(L, 2)));
    return 1;
}

template<bool (*test)(double)>
int classify(lua_State* L)
{
    lua_pushboolean(L, test(luaL_checknumber(L, 1)));
    return 1;
}

double absolute(double x)
{
    return fabs(x);
}

int math_frexp(lua_State* L)
{
    int e = 0;
    // Fraction first, then exponent: 8 gives 0.5 and 4, since 8 is 0.5 * 2^4.
    lua_pushnumber(L, frexp(luaL_checknumber(L, 1), &e));
    lua_pushnumber(L, e);
    return 2;
}

int math_modf(lua_State* L)
{
    double integral = 0;
    double fraction = modf(luaL_checknumber(L, 1), &integral);
    // The whole part goes first although modf returns the fraction. Both keep the sign, so -3.7
    // gives -3 and about -0.7.
    lua_pushnumber(L, integral);
    lua_pushnumber(L, fraction);
    return 2;
}

int math_ldexp(lua_State* L)
{
    double x = luaL_checknumber(L, 1);
    lua_pushnumber(L, ldexp(x, luaL_checkinteger(L, 2)));
    return 1;
}

int math_log(lua_State* L)
{
    double x = luaL_checknumber(L, 1);
    lua_pushnumber(L, lua_isnoneornil(L, 2) ? log(x) : Vorn::logBase(x, luaL_checknumber(L, 2)));
    return 1;
}

// Argument 1 starts the running value, so a call without arguments fails its check. What happens
// on ties and NaN is decided by replace alone.
template<bool (*replace)(double, double)>
int extreme(lua_State* L)
{
    int n = lua_gettop(L);
    double running = luaL_checknumber(L, 1);
    for (int i = 2; i <= n; i++)
    {
        double x = luaL_checknumber(L, i);
        if (replace(running, x))
            running = x;
    }
    lua_pushnumber(L, running);
    return 1;
}

int math_clamp(lua_State* L)
{
    double x = luaL_checknumber(L, 1);
    double lo = luaL_checknumber(L, 2);
    double hi = luaL_checknumber(L, 3);
    // Written as a negation so that a NaN bound, which fails every ordered comparison, is refused
    // too.
    if (!(lo <= hi))
        luaL_argerrorL(L, 3, "max must be greater than or equal to min");
    lua_pushnumber(L, Vorn::numberClamp(x, lo, hi));
    return 1;
}

int math_map(lua_State* L)
{
    double x = luaL_checknumber(L, 1);
    double inmin = luaL_checknumber(L, 2);
    double inmax = luaL_checknumber(L, 3);
    double outmin = luaL_checknumber(L, 4);
    double outmax = luaL_checknumber(L, 5);
    // With 0..10 mapped to 0..100, x = 5 gives 0 + (5 * 100) / 10 = 50. Nothing is clamped, so x =
    // 15 gives 150.
    lua_pushnumber(L, outmin + ((x - inmin) * (outmax - outmin)) / (inmax - inmin));
    return 1;
}

int math_lerp(lua_State* L)
{
    double a = luaL_checknumber(L, 1);
    double b = luaL_checknumber(L, 2);
    double t = luaL_checknumber(L, 3);
    lua_pushnumber(L, Vorn::numberLerp(a, b, t));
    return 1;
}

// PCG32 with the XSH-RR output; one state per global state, so coroutines share the sequence.
constexpr uint64_t kPcgMultiplier = 6364136223846793005ull;
// Must stay odd: with a multiplier that is 1 modulo 4, the state then visits all 2^64 values
// before it repeats.
constexpr uint64_t kPcgIncrement = 105;

uint32_t pcg32_random(uint64_t* state)
{
    uint64_t old = *state;
    *state = old * kPcgMultiplier + kPcgIncrement;
    // The output comes from the state before the step. The cast keeps bits 27 to 58 of the mix,
    // and the top five bits of the old state choose the rotation.
    uint32_t x = uint32_t(((old >> 18) ^ old) >> 27);
    unsigned rot = unsigned(old >> 59);
    // A rotation of 0 is split off because shifting a 32-bit value left by 32 is undefined.
    return rot == 0 ? x : (x >> rot) | (x << (32 - rot));
}

void pcg32_seed(uint64_t* state, uint64_t seed)
{
    *state = 0;
    // This step from 0 leaves just the increment, 105. The seed is added to that and the second
    // step mixes it in; both outputs are dropped.
    pcg32_random(state);
    *state += seed;
    pcg32_random(state);
}

int math_random(lua_State* L)
{
    uint64_t* state = &L->global->randomstate;
    switch (lua_gettop(L))
    {
    case 0:
    {
        uint64_t r1 = pcg32_random(state);
        uint64_t r2 = pcg32_random(state);
        // r1 fills the low half and r2 the high half, and the scale divides by 2^64. With r1 = 0
        // and r2 = 2^31 the result is 0.5.
        lua_pushnumber(L, ldexp(double(r1 | (r2 << 32)), -64));
        return 1;
    }
    case 1:
    {
        int m = luaL_checkinteger(L, 1);
        if (m <= 0)
            luaL_argerrorL(L, 1, "interval is empty");
        uint64_t r = pcg32_random(state);
        // The product of two 32-bit values fits in 64 bits, and its high half lies in 0..m-1. For
        // m = 6 and r = 2^31 that half is 3, so the result is 4.
        lua_pushnumber(L, double((r * uint64_t(m)) >> 32) + 1);
        return 1;
    }
    case 2:
    {
        int l = luaL_checkinteger(L, 1);
        int u = luaL_checkinteger(L, 2);
        if (u < l)
            luaL_argerrorL(L, 2, "interval is empty");
        // The width wraps to 0 for the whole 32-bit range, which the product below cannot express.
        uint32_t d = uint32_t(u) - uint32_t(l) + 1;
        if (d == 0)
            luaL_argerrorL(L, 2, "interval is too large");
        uint64_t r = pcg32_random(state);
        // The offset is added in unsigned arithmetic, so a negative l wraps and the cast brings it
        // back. For -5..5, d is 11; r = 2^31 gives offset 5 and result 0.
        lua_pushnumber(L, double(int32_t(uint32_t(l) + uint32_t((r * d) >> 32))));
        return 1;
    }
    default:
        luaL_errorL(L, "wrong number of arguments");
    }
}

int math_randomseed(lua_State* L)
{
    int64_t seed = luaL_checkinteger(L, 1);
    // A negative seed is sign-extended first, so -1 seeds with all 64 bits set.
    pcg32_seed(&L->global->randomstate, uint64_t(seed));
    return 0;
}

// Perlin's improved-noise permutation, with its first entry repeated so that index 256 can be read.
constexpr unsigned char kPerlinHash[257] = {151, 160, 137, 91, 90, 15, 131, 13, 201, 95, 96, 53, 194, 233, 7, 225, 140, 36, 103, 30, 69, 142, 8, 99,
    37, 240, 21, 10, 23, 190, 6, 148, 247, 120, 234, 75, 0, 26, 197, 62, 94, 252, 219, 203, 117, 35, 11, 32, 57, 177, 33, 88, 237, 149, 56, 87, 174,
    20, 125, 136, 171, 168, 68, 175, 74, 165, 71, 134, 139, 48, 27, 166, 77, 146, 158, 231, 83, 111, 229, 122, 60, 211, 133, 230, 220, 105, 92, 41,
    55, 46, 245, 40, 244, 102, 143, 54, 65, 25, 63, 161, 1, 216, 80, 73, 209, 76, 132, 187, 208, 89, 18, 169, 200, 196, 135, 130, 116, 188, 159, 86,
    164, 100, 109, 198, 173, 186, 3, 64, 52, 217, 226, 250, 124, 123, 5, 202, 38, 147, 118, 126, 255, 82, 85, 212, 207, 206, 59, 227, 47, 16, 58, 17,
    182, 189, 28, 42, 223, 183, 170, 213, 119, 248, 152, 2, 44, 154, 163, 70, 221, 153, 101, 155, 167, 43, 172, 9, 129, 22, 39, 253, 19, 98, 108, 110,
    79, 113, 224, 232, 178, 185, 112, 104, 218, 246, 97, 228, 251, 34, 242, 193, 238, 210, 144, 12, 191, 179, 162, 241, 81, 51, 145, 235, 249, 14,
    239, 107, 49, 192, 214, 31, 181, 199, 106, 157, 184, 84, 204, 176, 115, 121, 50, 45, 127, 4, 150, 254, 138, 236, 205, 93, 222, 114, 67, 29, 24,
    72, 243, 141, 128, 195, 78, 66, 215, 61, 156, 180, 151};

// Sixteen rows let four hash bits index the table directly. The first twelve are distinct
// directions; the last four repeat rows 0, 9, 1 and 11.
constexpr float kPerlinGrad[16][3] = {{1, 1, 0}, {-1, 1, 0}, {1, -1, 0}, {-1, -1, 0}, {1, 0, 1}, {-1, 0, 1}, {1, 0, -1}, {-1, 0, -1}, {0, 1, 1},
    {0, -1, 1}, {0, 1, -1}, {0, -1, -1}, {1, 1, 0}, {0, -1, 1}, {-1, 1, 0}, {0, -1, -1}};

// This is 6t^5 - 15t^4 + 10t^3. Its slope is 0 at t = 0 and t = 1, so neighbouring cells join
// smoothly; 0.5 maps to 0.5.
float fade(float t)
{
    return (t * (t * t)) * fmaf(t, fmaf(t, 6, -15), 10);
}

float noiselerp(float t, float a, float b)
{
    return fmaf(t, b - a, a);
}

// Hashes are formed in unsigned arithmetic: only their low 8 bits are ever read, and a lattice coordinate
// near the 32-bit limit must not overflow.
unsigned perlinhash(unsigned h)
{
    return kPerlinHash[h & 255];
}

// Gives the same as perlinhash(h + 1): adding after the mask can reach index 256, which repeats
// entry 0, so the lattice wraps every 256 cells.
unsigned perlinhashnext(unsigned h)
{
    return kPerlinHash[(h & 255) + 1];
}

// The dot product of the chosen gradient and the offset from that corner to the point.
float corner(unsigned hashed, float dx, float dy, float dz)
{
    const float* g = kPerlinGrad[hashed & 15];
    return fmaf(g[2], dz, fmaf(g[0], dx, g[1] * dy));
}

struct LatticeCoordinate
{
    unsigned cell;
    float fraction;
};

LatticeCoordinate latticecoordinate(double c)
{
    // Reducing in double, before the narrowing to float, keeps the fraction of large inputs:
    // 100000000.5 becomes 0.5, while float alone would drop the half. The hash repeats every 256
    // cells, so the cell picked is the same.
    if (FFlag::FixMathNoisePrecision.value)
        c = fmod(c, 256);
    float f = float(c);
    float cell = floorf(f);
    // Saturation comes first because converting an out-of-range float to an integer is undefined.
    // For -0.25 the cell is -1, whose low 8 bits are 255, and the fraction is 0.75.
    return {unsigned(Vorn::saturateToInt32(cell)), f - cell};
}

float perlinnoise(double x, double y, double z)
{
    LatticeCoordinate cx = latticecoordinate(x), cy = latticecoordinate(y), cz = latticecoordinate(z);
    float fx = cx.fraction, fy = cy.fraction, fz = cz.fraction;
    float u = fade(fx), v = fade(fy), w = fade(fz);

    // Hashes chain x, then y, then z. Names starting with a belong to the cell's own x and those
    // with b to the next one; the second letter does the same for y.
    unsigned a = perlinhash(cx.cell) + cy.cell;
    unsigned aa = perlinhash(a) + cz.cell;
    unsigned ab = perlinhashnext(a) + cz.cell;
    unsigned b = perlinhashnext(cx.cell) + cy.cell;
    unsigned ba = perlinhash(b) + cz.cell;
    unsigned bb = perlinhashnext(b) + cz.cell;

    float nearplane = noiselerp(v, noiselerp(u, corner(perlinhash(aa), fx, fy, fz), corner(perlinhash(ba), fx - 1, fy, fz)),
        noiselerp(u, corner(perlinhash(ab), fx, fy - 1, fz), corner(perlinhash(bb), fx - 1, fy - 1, fz)));
    float farplane = noiselerp(v, noiselerp(u, corner(perlinhashnext(aa), fx, fy, fz - 1), corner(perlinhashnext(ba), fx - 1, fy, fz - 1)),
        noiselerp(u, corner(perlinhashnext(ab), fx, fy - 1, fz - 1), corner(perlinhashnext(bb), fx - 1, fy - 1, fz - 1)));
    // At whole coordinates the three weights and the first corner's offsets are 0, so the noise
    // there is 0.
    return noiselerp(w, nearplane, farplane);
}

// A coordinate must convert to a number; y and z may be left out or nil.
double noisecoordinate(lua_State* L, int narg, bool optional)
{
    if (optional && lua_isnoneornil(L, narg))
        return 0;
    // The separate success flag tells a failed conversion from a genuine 0.
    int isnum = 0;
    double c = lua_tonumberx(L, narg, &isnum);
    if (!isnum)
        luaL_typeerrorL(L, narg, "number");
    return c;
}

int math_noise(lua_State* L)
{
    double x = noisecoordinate(L, 1, false);
    double y = noisecoordinate(L, 2, true);
    double z = noisecoordinate(L, 3, true);
    lua_pushnumber(L, perlinnoise(x, y, z));
    return 1;
}

// The C++ overloads of names such as acos are settled by the template's double signature. The null
// pair ends the list.
const luaL_Reg mathlib[] = {
    {"abs", unary<absolute>},
    {"acos", unary<acos>},
    {"asin", unary<asin>},
    {"atan2", binary<atan2>},
    {"atan", unary<atan>},
    {"ceil", unary<ceil>},
    {"cosh", unary<cosh>},
    {"cos", unary<cos>},
    {"deg", unary<Vorn::toDegrees>},
    {"exp", unary<exp>},
    {"floor", unary<floor>},
    {"fmod", binary<fmod>},
    {"frexp", math_frexp},
    {"ldexp", math_ldexp},
    {"log10", unary<log10>},
    {"log", math_log},
    {"max", extreme<Vorn::maxReplaces>},
    {"min", extreme<Vorn::minReplaces>},
    {"modf", math_modf},
    {"pow", binary<pow>},
    {"rad", unary<Vorn::toRadians>},
    {"random", math_random},
    {"randomseed", math_randomseed},
    {"sinh", unary<sinh>},
    {"sin", unary<sin>},
    {"sqrt", unary<sqrt>},
    {"tanh", unary<tanh>},
    {"tan", unary<tan>},
    {"noise", math_noise},
    {"clamp", math_clamp},
    {"sign", unary<Vorn::numberSign>},
    {"round", unary<Vorn::numberRound>},
    {"map", math_map},
    {"lerp", math_lerp},
    {"isnan", classify<Vorn::isNan>},
    {"isinf", classify<Vorn::isInf>},
    {"isfinite", classify<Vorn::isFinite>},
    {nullptr, nullptr},
};

// The quiet NaN with no payload bits, whatever NAN the C library defines.
double quietnan()
{
    uint64_t bits = 0x7FF8000000000000ull;
    double x;
    memcpy(&x, &bits, sizeof(x));
    return x;
}

// Expects the library table on top of the stack and leaves it there; after the push it sits at -2.
void setconstant(lua_State* L, const char* name, double value)
{
    lua_pushnumber(L, value);
    lua_setfield(L, -2, name);
}

} // namespace

int luaopen_math(lua_State* L)
{
    // The encoded state address, wall clock and processor time are mixed so that states opened
    // close together can still start differently. Opening the library again reseeds the shared
    // generator.
    uint64_t seed = lua_encodepointer(L, uintptr_t(L)) ^ uint64_t(time(nullptr)) ^ uint64_t(clock());
    pcg32_seed(&L->global->randomstate, seed);

    luaL_register(L, "math", mathlib);
    setconstant(L, "pi", 3.141592653589793);
    setconstant(L, "huge", HUGE_VAL);
    setconstant(L, "nan", quietnan());
    setconstant(L, "e", 2.718281828459045);
    setconstant(L, "phi", 1.618033988749895);
    setconstant(L, "sqrt2", 1.4142135623730951);
    setconstant(L, "tau", 6.283185307179586);
    return 1;
}
