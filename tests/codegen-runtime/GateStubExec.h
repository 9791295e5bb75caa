// A stub placed in a later block of a context's executable memory, after the block's unwind
// records, and entered through the context's entry gate: it calls gateStubCallee and leaves
// through the exit gate with 1 as the gate's result. Each target's execution tests build the stub
// in its own instructions.
#pragma once

#include "Vorn/CodeGenContext.h"

#include "lua.h"
#include "lualib.h"
#include "lobject.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace Vorn
{
namespace Test
{

inline int gateStubCalls = 0;
inline bool gateStubRaises = false;

// What the stub calls: an ordinary C++ function, which raises as the VM raises its errors.
inline void gateStubCallee()
{
    gateStubCalls++;
    if (gateStubRaises)
        throw std::runtime_error("raised below native code");
}

// Enters the stub twice: it returns 1 through the exit gate, then the exception its callee raises
// unwinds through it, in the gate's frame, to this caller.
inline void expectStubReturnsAndUnwinds(CodeGen::BaseCodeGenContext& context, const CodeGen::CodeAllocationData& stub)
{
    using GateEntry = uint64_t (*)(lua_State* L, Proto* proto, uintptr_t target, CodeGen::NativeContext* nativeContext);
    auto gateEntry = reinterpret_cast<GateEntry>(context.nativeContext.gateEntry);

    lua_State* L = luaL_newstate();
    Proto proto = {}; // the gate loads its constants and code

    gateStubCalls = 0;
    gateStubRaises = false;
    EXPECT_EQ(gateEntry(L, &proto, uintptr_t(stub.codeStart), &context.nativeContext), 1u);
    EXPECT_EQ(gateStubCalls, 1);

    gateStubRaises = true;
    try
    {
        gateEntry(L, &proto, uintptr_t(stub.codeStart), &context.nativeContext);
        ADD_FAILURE() << "the exception did not reach the gate's caller";
    }
    catch (const std::runtime_error& error)
    {
        EXPECT_STREQ(error.what(), "raised below native code");
    }
    EXPECT_EQ(gateStubCalls, 2);

    lua_close(L);
}

} // namespace Test
} // namespace Vorn
