// Lowered IR run on a real VM state, as the typed execution tests run it, with arm64 code beside.
#pragma once

#include "NativeHarnessA64.h"

#include "../codegen-a64/LoweringFixtureA64.h"
#include "../codegen-exec/LoweringExec.h"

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

struct LoweringExecA64 : testing::Test, LoweringExec<BackendA64>
{
    // Leaves native code with x0 = 0
    void emitLeave()
    {
        BackendA64::jump(h.build, h.helpers.exitNoContinueVm);
    }

    // Slots 1 to 3 hold numbers of the given payloads
    void run(const Label& entry, uint64_t first, uint64_t second = 0)
    {
        lua_settop(h.L, 1);
        for (int i = 0; i < 3; i++)
            lua_pushnumber(h.L, 0);
        memcpy(&slot(1)->value, &first, sizeof(first));
        memcpy(&slot(2)->value, &second, sizeof(second));
        ASSERT_EQ(h.enter(proto, entry), 0u);
    }
};

} // namespace A64
} // namespace CodeGen
} // namespace Vorn
