// The math library where bit patterns and the generator's state matter; the rest is in scripts/mathlib.lua.
#include "DoubleBits.h"
#include "StateFixture.h"

#include "lualib.h"

#include "Vorn/Common.h"

#include <gtest/gtest.h>

#include <math.h>
#include <stdint.h>

#include <initializer_list>

VORN_FASTFLAG(FixMathNoisePrecision)

namespace
{

class MathLib : public OpenState
{
protected:
    void SetUp() override
    {
        OpenState::SetUp();
        lua_pushcfunction(L, luaopen_math, nullptr);
        lua_call(L, 0, 1);
        lua_setglobal(L, "M");
    }

    // math.<name>(args...) with one result, which must be a number.
    double call(const char* name, std::initializer_list<double> args)
    {
        lua_getglobal(L, "M");
        lua_getfield(L, -1, name);
        for (double a : args)
            lua_pushnumber(L, a);
        EXPECT_EQ(lua_pcall(L, int(args.size()), 1, 0), 0) << lua_tostring(L, -1);
        double r = lua_tonumberx(L, -1, nullptr);
        lua_settop(L, 0);
        return r;
    }

    double field(const char* name)
    {
        lua_getglobal(L, "M");
        lua_getfield(L, -1, name);
        double r = lua_tonumberx(L, -1, nullptr);
        lua_settop(L, 0);
        return r;
    }
};

TEST_F(MathLib, SeedingSetsTheStateAndRandomTakesTwoOutputs)
{
    call("randomseed", {0});
    EXPECT_EQ(g->randomstate, 0x399D2694695129DEull);

    const uint64_t multiplier = 6364136223846793005ull;
    uint64_t seeded = g->randomstate;
    call("random", {});
    EXPECT_EQ(g->randomstate, (seeded * multiplier + 105) * multiplier + 105);
    call("random", {10});
    EXPECT_EQ(g->randomstate, ((seeded * multiplier + 105) * multiplier + 105) * multiplier + 105);

    // The seed is a 32-bit integer sign-extended: -1 seeds with all ones.
    call("randomseed", {-1});
    EXPECT_EQ(g->randomstate, ~0ull * multiplier + 0x399D2694695129DEull);
}

TEST_F(MathLib, ConstantsAndSignBitsAreExact)
{
    EXPECT_EQ(toBits(field("nan")), 0x7FF8000000000000ull);
    EXPECT_EQ(field("pi"), 3.141592653589793);
    EXPECT_EQ(field("huge"), INFINITY);

    // abs clears the sign bit and nothing else, so a NaN keeps its payload.
    EXPECT_EQ(toBits(call("abs", {fromBits(0xFFF8000000000123ull)})), 0x7FF8000000000123ull);
    EXPECT_EQ(toBits(call("abs", {-0.0})), 0u);
    EXPECT_EQ(toBits(call("round", {-0.4})), toBits(-0.0));
    EXPECT_EQ(toBits(call("sign", {-0.0})), 0u);
    EXPECT_EQ(toBits(call("clamp", {-0.0, -0.0, 0.0})), toBits(-0.0));

    // lerp is one fused operation: 0.1 + (0.7 - 0.1) * 0.3 rounded once.
    EXPECT_EQ(call("lerp", {0.1, 0.7, 0.3}), fma(0.7 - 0.1, 0.3, 0.1));
    EXPECT_EQ(call("map", {0.1, 0, 0.3, 0, 1}), (0.1 - 0) * (1 - 0) / (0.3 - 0));
}

TEST_F(MathLib, NoisePrecisionFlagReducesCoordinatesFirst)
{
    const double x = 16777216.25; // 2^24 + 0.25: a float keeps no fraction here
    EXPECT_EQ(call("noise", {x, 0.5, 0.5}), 0.0);
    EXPECT_EQ(call("noise", {-x, 0.5, 0.5}), 0.0);

    FFlag::FixMathNoisePrecision.value = true;
    double reduced = call("noise", {x, 0.5, 0.5});
    double negative = call("noise", {-x, 0.5, 0.5});
    double small = call("noise", {0.25, 0.5, 0.5});
    double mirrored = call("noise", {-0.25, 0.5, 0.5});
    FFlag::FixMathNoisePrecision.value = false;

    EXPECT_EQ(reduced, -0.064697265625);
    EXPECT_EQ(reduced, small);
    EXPECT_EQ(negative, mirrored);
}

} // namespace
