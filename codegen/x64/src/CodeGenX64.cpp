/*
 * Emits the gate through which ordinary native code enters generated code and comes back. The
 * entry part saves callee-saved registers, reserves the stack frame and loads the VM registers
 * from its arguments, then jumps to the given address. Generated code leaves through the exit
 * label, where the same frame is undone in reverse, so both halves must agree on stack size, save
 * slots and push order.
 */
#include "Vorn/CodeGenX64.h"

#include "Vorn/AssemblyBuilderX64.h"
#include "Vorn/BackendFlags.h"
#include "Vorn/EmitCommonX64.h"

#include "lobject.h"
#include "lstate.h"

#include <stddef.h>

namespace Vorn
{
namespace CodeGen
{
namespace X64
{

constexpr int kStateBase = offsetof(lua_State, base);
constexpr int kStateCi = offsetof(lua_State, ci);
constexpr int kCallInfoFunc = offsetof(CallInfo, func);
constexpr int kProtoConstants = offsetof(Proto, k);
constexpr int kProtoCode = offsetof(Proto, code);

unsigned getFullStackSize(ABIX64 abi)
{
    unsigned size = FFlag::VornCodegenNoEcbData.value ? kStackBaseAreaNoEcbData : kStackBaseArea;
    if (abi == ABIX64::Windows)
        size += 16 * kWindowsSavedVectorRegisters;
    // The return address and an even number of pushes, six or eight on Windows, leave rsp 8 bytes
    // off a 16-byte boundary. Adding 8 to a size that is a multiple of 16 realigns it.
    return size | 8;
}

unsigned getWindowsVectorSaveOffset(unsigned i)
{
    // Slots start right above the base area, 16 bytes apart. The flag test must match
    // getFullStackSize, or the slots would miss the space reserved for them.
    unsigned base = FFlag::VornCodegenNoEcbData.value ? kStackBaseAreaNoEcbData : kStackBaseArea;
    return base + 16 * i;
}

constexpr RegisterX64 kWindowsSavedVectors[kWindowsSavedVectorRegisters] = {xmm6, xmm7, xmm8, xmm9};

// The first four integer argument registers of the convention
static void getArgumentRegisters(ABIX64 abi, RegisterX64 (&args)[4])
{
    if (abi == ABIX64::Windows)
    {
        args[0] = rcx, args[1] = rdx, args[2] = r8, args[3] = r9;
    }
    else
    {
        args[0] = rdi, args[1] = rsi, args[2] = rdx, args[3] = rcx;
    }
}

GateLabels assembleGates(AssemblyBuilderX64& build)
{
    const bool windows = build.abi == ABIX64::Windows;
    const unsigned stackSize = getFullStackSize(build.abi);

    GateLabels labels;
    build.align(32, AlignmentDataX64::Ud2);
    labels.start = build.setLabel();

    if (!windows)
    {
        build.push(rbp);
        build.mov(rbp, rsp);
    }
    for (RegisterX64 reg : {rbx, r12, r13, r14, r15})
        build.push(reg);
    if (windows)
    {
        for (RegisterX64 reg : {rdi, rsi, rbp})
            build.push(reg);
    }
    build.sub(rsp, int32_t(stackSize));
    if (windows)
    {
        // An aligned store, which depends on the rounding in getFullStackSize.
        for (unsigned i = 0; i < kWindowsSavedVectorRegisters; i++)
            build.vmovaps(xmmword[rsp + int32_t(getWindowsVectorSaveOffset(i))], kWindowsSavedVectors[i]);
    }

    labels.body = build.setLabel();

    // (L, proto, native code address, native context)
    RegisterX64 args[4];
    getArgumentRegisters(build.abi, args);

    // rax serves as scratch so that args[1] and args[2] survive until their last use.
    build.mov(regState, args[0]);
    build.mov(regNativeContext, args[3]);
    build.mov(regBase, qword[regState + kStateBase]);
    build.mov(rax, qword[regState + kStateCi]);
    build.mov(rax, qword[rax + kCallInfoFunc]);
    build.mov(rax, qword[rax]); // the closure held in that stack slot
    build.mov(qword[rsp + kStackClosureOffset], rax);
    build.mov(regConstants, qword[args[1] + kProtoConstants]);
    build.mov(rax, qword[args[1] + kProtoCode]);
    build.mov(qword[rsp + kStackCodeOffset], rax);
    // A jump pushes no return address, so rsp at the exit must be what it is here.
    build.jmp(args[2]);

    labels.exit = build.setLabel();

    // eax, what the exits put there, passes through to the gate's caller
    if (windows)
    {
        for (unsigned i = 0; i < kWindowsSavedVectorRegisters; i++)
            build.vmovaps(kWindowsSavedVectors[i], xmmword[rsp + int32_t(getWindowsVectorSaveOffset(i))]);
    }
    // Must follow the vector restores, whose slots are addressed from the lowered rsp.
    build.add(rsp, int32_t(stackSize));
    if (windows)
    {
        for (RegisterX64 reg : {rbp, rsi, rdi})
            build.pop(reg);
    }
    for (RegisterX64 reg : {r15, r14, r13, r12, rbx})
        build.pop(reg);
    // Pushed first, so popped last.
    if (!windows)
        build.pop(rbp);
    build.ret();

    return labels;
}

} // namespace X64
} // namespace CodeGen
} // namespace Vorn
