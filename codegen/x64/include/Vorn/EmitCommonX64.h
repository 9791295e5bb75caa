// The fixed registers of x64 native code and the frame the entry gate builds for it.
#pragma once

#include "Vorn/AssemblyBuilderX64.h"
#include "Vorn/RegisterX64.h"

namespace Vorn
{
namespace CodeGen
{
namespace X64
{

constexpr RegisterX64 regState = r15;         // lua_State*
constexpr RegisterX64 regNativeContext = r13; // NativeContext*
constexpr RegisterX64 regBase = r14;          // lua_State::base: VM register i at 16 * i
constexpr RegisterX64 regConstants = r12;     // Proto::k: constant i at 16 * i

// Frame slots, from rsp after the prologue; below them the callee's shadow area and the fifth and
// sixth call arguments on Windows.
constexpr int kStackClosureOffset = 48; // the running closure
constexpr int kStackCodeOffset = 56;    // Proto::code of the running function
constexpr int kStackTemporaryOffset = 64; // 8 bytes of scratch
constexpr int kStackSpillAreaOffset = 72; // spill slots of 4 bytes
inline const OperandX64 stackTemporarySlot = qword[rsp + kStackTemporaryOffset];

// The spill slots the frame holds, with and without callback data in the global state
constexpr unsigned kSpillSlots = 26;
constexpr unsigned kSpillSlotsNoEcbData = 46;

// The slots and spill area; more spill room when the global state keeps no callback data.
constexpr unsigned kStackBaseArea = 176;
constexpr unsigned kStackBaseAreaNoEcbData = 256;
static_assert(kStackSpillAreaOffset + 4 * kSpillSlots == kStackBaseArea, "the spill slots end the base area");
static_assert(kStackSpillAreaOffset + 4 * kSpillSlotsNoEcbData == kStackBaseAreaNoEcbData, "the spill slots end the base area");

// Windows saves the vector registers it may use beyond its volatile ones
constexpr unsigned kWindowsSavedVectorRegisters = 4;

// The base area, the saved vector registers on Windows, and 8 more so that rsp is 16-byte aligned
// after the pushes: what the prologue's sub rsp takes.
unsigned getFullStackSize(ABIX64 abi);

// Where the prologue of the Windows gate saves xmm6 + i.
unsigned getWindowsVectorSaveOffset(unsigned i);

} // namespace X64
} // namespace CodeGen
} // namespace Vorn
