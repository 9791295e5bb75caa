// What the arm64 lowering's files share: the reach of immediates, the layout of a VM value and
// the sequences that call into the VM.
#pragma once

#include "Vorn/AssemblyBuilderA64.h"
#include "Vorn/EmitCommonA64.h"

#include "lobject.h"
#include "lstate.h"

#include <stddef.h>
#include <stdint.h>

namespace Vorn
{
namespace CodeGen
{
namespace A64
{

// The largest unsigned 12-bit immediate of add, sub and cmp, and of scaled load offsets
constexpr uint64_t kMaxImm12 = 4095;

constexpr int kValueSize = sizeof(lua_TValue);
constexpr int kTValueTagOffset = offsetof(lua_TValue, tt);

inline AddressA64 vmRegAddress(int reg, int offset = 0)
{
    return AddressA64(regBase, reg * kValueSize + offset);
}

// Calls the NativeContext entry at slot through callee.
inline void emitCall(AssemblyBuilderA64& build, RegisterA64 callee, size_t slot)
{
    build.ldr(callee, AddressA64(regNativeContext, int(slot)));
    build.blr(callee);
}

// After a call that may have moved the VM stack.
inline void emitReloadBase(AssemblyBuilderA64& build)
{
    build.ldr(regBase, AddressA64(regState, offsetof(lua_State, base)));
}

} // namespace A64
} // namespace CodeGen
} // namespace Vorn
