// The registers every piece of arm64 native code keeps fixed, and the native frame the entry gate
// builds. The register allocator never hands out any of these registers.
#pragma once

#include "Vorn/AddressA64.h"
#include "Vorn/RegisterA64.h"

namespace Vorn
{
namespace CodeGen
{
namespace A64
{

// Callee-saved under the platform convention, so calls out of native code keep them.
constexpr RegisterA64 regState = x19; // lua_State*
constexpr RegisterA64 regNativeContext = x20; // NativeContext*
constexpr RegisterA64 regGlobalState = x21; // lua_State::global
constexpr RegisterA64 regConstants = x22; // Proto::k of the running function
constexpr RegisterA64 regClosure = x23; // the running closure
constexpr RegisterA64 regCode = x24; // Proto::code of the running function
constexpr RegisterA64 regBase = x25; // lua_State::base, reloaded after calls that may move the stack

// The native frame: x29 and x30 at sp, then x19..x25, one scratch slot and the spill slots.
constexpr int kStackSize = 256;
constexpr int kStackTemporaryOffset = 72;
constexpr int kStackSpillAreaOffset = 80;
constexpr unsigned kSpillSlots = 22;
static_assert(kStackSpillAreaOffset + 8 * int(kSpillSlots) == kStackSize, "the spill slots end the frame");
static_assert(kStackSize % 16 == 0, "sp stays 16-byte aligned");

// Scratch for a register the allocator must keep around a sequence, and out-parameters of calls.
inline const AddressA64 stackTemporarySlot{sp, kStackTemporaryOffset};
inline const AddressA64 stackSpillArea{sp, kStackSpillAreaOffset};

} // namespace A64
} // namespace CodeGen
} // namespace Vorn
