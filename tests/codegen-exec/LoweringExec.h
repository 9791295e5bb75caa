// Lowered IR run on a real VM state: each function is lowered into one module of the harness,
// its blocks ending by leaving native code, and entered on the main function's frame, whose
// slots 1 onwards hold the inputs and outputs.
#pragma once

#include "Vorn/Test/LoweringFixture.h"
#include "Vorn/Test/NativeHarness.h"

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

template<typename Backend>
struct LoweringExec
{
    using Function = LoweringFixture<Backend>;

    NativeHarness<Backend> h;
    // The main function stays at base[0]; the code works on the slots after it
    Proto* proto = h.load("return");
    std::vector<std::unique_ptr<Function>> functions;

    // A new function whose blocks each end by leaving native code with 0
    Function& function()
    {
        functions.push_back(std::make_unique<Function>());
        Function& f = *functions.back();
        f.helpers = h.helpers;
        f.onBlockEnd = [this](uint32_t) { Backend::jump(h.build, h.helpers.exitNoContinueVm); };
        return f;
    }

    // Lowers f into the module; its entry is block 0's label.
    const Label& add(Function& f)
    {
        EXPECT_TRUE(f.lower(h.build));
        return f.function.blocks[0].label;
    }

    lua_TValue* slot(int index)
    {
        return h.L->base + index;
    }

    // Slots 1 to 8 nil, but for the payloads given from slot 1 on; false when the code did not
    // leave with 0.
    bool run(const Label& entry, const std::vector<uint64_t>& payloads)
    {
        lua_settop(h.L, 1);
        for (int i = 1; i <= 8; i++)
            lua_pushnil(h.L);
        for (size_t i = 0; i < payloads.size(); i++)
            memcpy(&slot(int(i) + 1)->value, &payloads[i], sizeof(payloads[i]));
        return h.enter(proto, entry) == 0;
    }

    uint64_t payload(int index)
    {
        uint64_t value;
        memcpy(&value, &slot(index)->value, sizeof(value));
        return value;
    }
};

// The fixture of tests on slots of numbers: each test lowers its functions, places them once and
// runs them.
template<typename Backend>
struct LoweringExecTest : testing::Test, LoweringExec<Backend>
{
    // Leaves native code with 0
    void emitLeave()
    {
        Backend::jump(this->h.build, this->h.helpers.exitNoContinueVm);
    }

    // Slots 1 to 3 hold numbers of the given payloads
    void run(const Label& entry, uint64_t first, uint64_t second = 0)
    {
        lua_State* L = this->h.L;
        lua_settop(L, 1);
        for (int i = 0; i < 3; i++)
            lua_pushnumber(L, 0);
        memcpy(&this->slot(1)->value, &first, sizeof(first));
        memcpy(&this->slot(2)->value, &second, sizeof(second));
        ASSERT_EQ(this->h.enter(this->proto, entry), 0u);
    }
};

} // namespace CodeGen
} // namespace Vorn
