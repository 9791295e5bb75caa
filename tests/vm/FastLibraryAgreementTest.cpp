// Every math, bit32 and integer builtin's fast function against its library function over a grid of edge
// inputs: where the fast function answers, the library gives the same values to the bit.
#include "NumberArgs.h"
#include "StateFixture.h"

#include "lbuiltins.h"
#include "lualib.h"

#include "Vorn/BuiltinFunctions.h"

#include <gtest/gtest.h>

#include <math.h>
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

namespace
{

// Order matters, since longer tuples use only the front of the list: the first ten values run
// through -INFINITY, the first six end at -2.5. The later values sit around the int32 limits, past
// 2^53 and past 2^32; 4294967301 is 2^32 + 5, so cutting it to 32 bits leaves 5.
const std::vector<Arg> kNumbers = {N(0), N(-0.0), N(1), N(-1), N(0.5), N(-2.5), N(2.5), N(NAN), N(INFINITY), N(-INFINITY), N(2147483647.5),
    N(2147483648.5), N(-2147483648.5), N(9007199254740994.0), N(-9223372036854775808.0), N(31), N(32), N(4294967301.0), N(3), N(4)};

// The doubles at the end check how integer builtins treat arguments of the wrong type. 2^63 is one
// above INT64_MAX, while -2^63 still fits an int64.
const std::vector<Arg> kIntegers = {I(0), I(1), I(-1), I(2), I(-2), I(63), I(64), I(-64), I(INT64_MIN), I(INT64_MAX), I(7), I(-7), I(100), N(1.5),
    N(-9223372036854775808.0), N(9223372036854775808.0), N(NAN)};

// Tags and payloads equal; numbers bit for bit.
bool identical(const lua_TValue* a, const lua_TValue* b)
{
    // The tag decides which member of the value union may be read, so it is compared first.
    if (ttype(a) != ttype(b))
        return false;
    switch (ttype(a))
    {
    case LUA_TNIL:
        return true;
    case LUA_TBOOLEAN:
        return a->value.b == b->value.b;
    case LUA_TNUMBER:
        // Comparing bytes lets a NaN match the same NaN and tells -0.0 from 0.0; == would do the
        // opposite in both cases.
        return memcmp(&a->value.n, &b->value.n, sizeof(double)) == 0;
    case LUA_TINTEGER:
        return a->value.l == b->value.l;
    // Two values of any other type count as different, even when they are the same object.
    default:
        return false;
    }
}

std::string describe(const std::vector<Arg>& args)
{
    std::string s;
    // Integers get an "i" suffix, so I(7) and N(1.5) print as "7i 1.500000 ".
    for (const Arg& in : args)
        s += (in.integer ? std::to_string(in.i) + "i" : std::to_string(in.n)) + " ";
    return s;
}

class FastLibraryAgreement : public OpenState
{
protected:
    void SetUp() override
    {
        OpenState::SetUp();
        for (lua_CFunction open : {luaopen_math, luaopen_bit32, luaopen_integer})
        {
            lua_pushcfunction(L, open, nullptr);
            lua_call(L, 0, 0);
        }
    }

    // Runs the fast function and the library function on args; false with a note when they differ.
    bool agree(int id, const char* library, const char* name, int nresults, const std::vector<Arg>& args)
    {
        // The stack has to be empty here, because the slots below are addressed by their distance
        // from L->base.
        lua_settop(L, 0);
        // Result slots with a sentinel each, then the arguments in consecutive slots.
        const int kSlots = 2;
        for (int i = 0; i < kSlots; ++i)
            lua_pushlightuserdatatagged(L, this, 0);
        for (const Arg& in : args)
            pushArg(L, in);
        lua_TValue* res = L->base;
        lua_TValue* arg = L->base + kSlots;
        int nparams = int(args.size());
        // The first argument goes in by pointer and the rest through arg + 1, which is null when
        // there are fewer than two. A negative return means the function declined.
        int written = vornF_table[id](L, res, arg, nresults, nparams >= 2 ? arg + 1 : nullptr, nparams);
        if (written < 0)
        {
            // A decline must leave the result slots alone, so the sentinel's tag has to survive in
            // both.
            for (int i = 0; i < kSlots; ++i)
                if (ttype(res + i) != LUA_TLIGHTUSERDATA)
                    return note(name, args, "wrote a result although it declined");
            return true;
        }
        ++answered;
        // The library call may move the stack, so the fast results are taken out first.
        std::vector<lua_TValue> fast(res, res + written);

        // Removing the library table leaves just the function under the arguments, as lua_pcall
        // expects.
        lua_getglobal(L, library);
        lua_getfield(L, -1, name);
        lua_remove(L, -2);
        for (const Arg& in : args)
            pushArg(L, in);
        // Counts the slots below the function. With two arguments the top is 2 + 2 + 1 + 2 = 7, so
        // base is 4 and the first result lands at L->base + 4.
        int base = lua_gettop(L) - nparams - 1;
        if (lua_pcall(L, nparams, LUA_MULTRET, 0) != 0)
            return note(name, args, std::string("answered where the library raises ") + lua_tostring(L, -1));
        int count = lua_gettop(L) - base;
        if (count != written)
            return note(name, args, "gave " + std::to_string(written) + " results, the library " + std::to_string(count));
        for (int i = 0; i < count; ++i)
            if (!identical(&fast[i], L->base + base + i))
                return note(name, args, "result " + std::to_string(i + 1) + " differs");
        return true;
    }

    // Counts the calls that were not declined; the test resets it for each builtin.
    int answered = 0;

    bool note(const char* name, const std::vector<Arg>& args, const std::string& what)
    {
        ADD_FAILURE() << name << "(" << describe(args) << "): the fast function " << what;
        return false;
    }

    // Every tuple of count values from grid, the first ones varying fastest.
    template<typename F>
    void eachTuple(const std::vector<Arg>& grid, int count, F f)
    {
        // Works like an odometer: for a grid {x, y} and count 2 it gives (x, x), (y, x), (x, y),
        // (y, y).
        std::vector<size_t> index(count, 0);
        std::vector<Arg> args(count, grid[0]);
        for (;;)
        {
            for (int i = 0; i < count; ++i)
                args[i] = grid[index[i]];
            f(args);
            int i = 0;
            // A digit that reaches the grid's size wraps to 0 and carries into the next; when all
            // of them wrap, i equals count and the walk is done.
            while (i < count && ++index[i] == grid.size())
                index[i++] = 0;
            if (i == count)
                return;
        }
    }
};

// Three or more arguments take the grid's head, so the tuples stay in the thousands.
std::vector<Arg> head(const std::vector<Arg>& grid, int count)
{
    // The full number grid would give 20^3 = 8000 triples and 160000 quadruples; the heads give
    // 1000 and 1296.
    if (count < 3)
        return grid;
    return std::vector<Arg>(grid.begin(), grid.begin() + (count == 3 ? 10 : 6));
}

TEST_F(FastLibraryAgreement, MathBit32AndIntegerBuiltinsAgreeWithTheirLibraries)
{
    int builtins = 0;
    for (int id = 1; id < VBF_COUNT; ++id)
    {
        const Vorn::BuiltinFunction& b = Vorn::getBuiltinFunction(id);
        if (!b.name || !b.library)
            continue;
        std::string library = b.library;
        if (library != "math" && library != "bit32" && library != "integer")
            continue;
        lua_getglobal(L, b.library);
        bool opened = lua_type(L, -1) == LUA_TTABLE;
        lua_pop(L, 1);
        if (!opened)
            continue;
        ++builtins;
        const std::vector<Arg>& grid = library == "integer" ? kIntegers : kNumbers;
        int nresults = b.results < 0 ? 1 : b.results;
        // A negative parameter count marks a variadic builtin, which is tried with zero to four
        // arguments.
        std::vector<int> counts = b.params < 0 ? std::vector<int>{0, 1, 2, 3, 4} : std::vector<int>{b.params};
        int failures = 0;
        answered = 0;
        for (int count : counts)
        {
            if (count == 0)
            {
                failures += !agree(id, b.library, b.name, nresults, {});
                continue;
            }
            eachTuple(head(grid, count), count, [&](const std::vector<Arg>& args) {
                // After five failures the remaining tuples of this builtin are skipped to keep the
                // output readable.
                if (failures < 5)
                    failures += !agree(id, b.library, b.name, nresults, args);
            });
        }
        // agree also returns true for a decline, so a function that always declined would
        // otherwise pass unnoticed.
        EXPECT_GT(answered, 0) << b.name << ": the grid never reaches the fast path";
    }
    // 85 in all; a builtin dropped from the table, or a library that failed to open, changes the
    // sum.
    EXPECT_EQ(builtins, 33 + 15 + 37);
}

} // namespace
