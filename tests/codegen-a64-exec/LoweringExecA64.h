// Lowered IR run on a real VM state: each function is lowered into the harness's code, its blocks
// ending by leaving native code, and entered on the main function's frame.
#pragma once

#include "NativeHarnessA64.h"

#include "../codegen-a64/LoweringFixtureA64.h"

#include "Vorn/EmitCommonA64.h"

#include "lobject.h"
#include "lstate.h"

#include <gtest/gtest.h>

#include <string.h>

#include <memory>
#include <vector>

namespace Vorn
{
namespace CodeGen
{
namespace A64
{

using F = LoweringFixtureA64;

struct LoweringExecA64 : testing::Test
{
    NativeHarnessA64 h;
    Proto* proto = nullptr;
    std::vector<std::unique_ptr<F>> functions;

    LoweringExecA64()
    {
        // The main function stays at base[0]; the code works on the slots after it
        proto = h.load("return");
    }

    // Leaves native code with x0 = 0
    void emitLeave()
    {
        h.build.mov(x0, 0);
        h.build.ldr(x1, AddressA64(regNativeContext, offsetof(NativeContext, gateExit)));
        h.build.br(x1);
    }

    // A new function whose blocks each end by leaving native code
    F& function()
    {
        functions.push_back(std::make_unique<F>());
        F& f = *functions.back();
        f.helpers = h.helpers;
        f.onBlockEnd = [this](uint32_t) { emitLeave(); };
        return f;
    }

    // Lowers f into the harness's code; its entry is block 0's label.
    const Label& add(F& f)
    {
        EXPECT_TRUE(f.lower(h.build));
        return f.function.blocks[0].label;
    }

    lua_TValue* slot(int index)
    {
        return h.L->base + index;
    }

    // Slots 1 to 3 hold the given payloads
    void run(const Label& entry, uint64_t first, uint64_t second = 0)
    {
        lua_settop(h.L, 1);
        for (int i = 0; i < 3; i++)
            lua_pushnumber(h.L, 0);
        memcpy(&slot(1)->value, &first, sizeof(first));
        memcpy(&slot(2)->value, &second, sizeof(second));
        ASSERT_EQ(h.enter(proto, entry), 0u);
    }

    uint64_t payload(int index)
    {
        uint64_t value;
        memcpy(&value, &slot(index)->value, sizeof(value));
        return value;
    }
};

} // namespace A64
} // namespace CodeGen
} // namespace Vorn
