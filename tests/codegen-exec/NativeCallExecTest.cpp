// Functions lowered by the per-function pipeline call each other natively: the interpreter enters
// the caller through the gate, and the callee's native code is entered at its own entry.
#include "ExecBackends.h"

#include "Vorn/Test/NativeHarness.h"

#include <gtest/gtest.h>

#include <vector>

using namespace Vorn;
using namespace Vorn::CodeGen;

namespace
{

template<typename Backend>
struct NativeCallExec : testing::Test
{
};

TYPED_TEST_SUITE(NativeCallExec, ExecBackends);

TYPED_TEST(NativeCallExec, ACalleeWithNativeCodeStartsAtItsEntry)
{
    struct Case
    {
        const char* source;
        double result;
    };
    const Case cases[] = {
        {"local function g() end\ng()\nreturn 7", 7},
        {"local function g(a) return a + 1 end\nreturn g(40) + 1", 42},
    };

    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.source);
        NativeHarness<TypeParam> h;
        Proto* main = h.load(c.source);
        ASSERT_TRUE(h.lower(main));
        ASSERT_TRUE(h.lower(main->p[0]));
        h.place();

        ASSERT_EQ(lua_pcall(h.L, 0, 1, 0), 0) << lua_tostring(h.L, -1);
        EXPECT_EQ(lua_tonumber(h.L, -1), c.result);
        // Only the main function came in through the gate, and left native code once it returned
        EXPECT_EQ(h.gateResults, std::vector<uint64_t>{0});
    }
}

} // namespace
