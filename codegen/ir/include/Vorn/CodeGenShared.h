// Records that the backends and the compile driver own but the IR already carries. They live at
// the bottom of the code generator, so every layer above sees the one definition.
#pragma once

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#include <string>

namespace Vorn
{
namespace CodeGen
{

enum class CodeGenFlags : uint32_t
{
    // Only modules marked native are compiled
    OnlyNativeModules = 1 << 0,
    // Functions marked cold are compiled as well
    ColdFunctions = 1 << 1,
};

// A branch target of the assemblers: its id and, once bound, its location in the code.
struct Label
{
    uint32_t id = 0;
    uint32_t location = ~0u;
};

// The operator kind that the host's userdata hooks receive.
enum class HostMetamethod
{
    Add,
    Sub,
    Mul,
    Div,
    Idiv,
    Mod,
    Pow,
    Unm,
    Eq,
    Lt,
    Le,
    Len,
    Concat,
};

struct IrBuilder;
struct IrOp;

// The host's questions about its vector and userdata members: each returns a bytecode type byte
// (VBT_ANY when it knows nothing).
using HostVectorOperationBytecodeType = uint8_t (*)(const char* member, size_t memberLength);
using HostUserdataOperationBytecodeType = uint8_t (*)(uint8_t type, const char* member, size_t memberLength);
using HostUserdataMetamethodBytecodeType = uint8_t (*)(uint8_t lhsType, uint8_t rhsType, HostMetamethod method);

// The host's translations: each returns true when it emitted the whole operation through the builder.
using HostVectorAccessHandler = bool (*)(
    IrBuilder& builder, const char* member, size_t memberLength, int resultReg, int sourceReg, int pcpos);
using HostVectorNamecallHandler = bool (*)(IrBuilder& builder, const char* member, size_t memberLength, int argResReg,
    int sourceReg, int params, int results, int pcpos);
using HostUserdataAccessHandler = bool (*)(IrBuilder& builder, uint8_t type, const char* member, size_t memberLength,
    int resultReg, int sourceReg, int pcpos);
using HostUserdataMetamethodHandler = bool (*)(IrBuilder& builder, uint8_t lhsType, uint8_t rhsType, int resultReg,
    IrOp lhs, IrOp rhs, HostMetamethod method, int pcpos);
using HostUserdataNamecallHandler = bool (*)(IrBuilder& builder, uint8_t type, const char* member, size_t memberLength,
    int argResReg, int sourceReg, int params, int results, int pcpos);

// What the host tells the code generator about its vector and userdata types; null: nothing.
struct HostIrHooks
{
    HostVectorOperationBytecodeType vectorFieldBytecodeType = nullptr;
    HostVectorOperationBytecodeType vectorNamecallBytecodeType = nullptr;
    HostVectorAccessHandler translateVectorField = nullptr;
    HostVectorNamecallHandler translateVectorNamecall = nullptr;

    HostUserdataOperationBytecodeType userdataFieldBytecodeType = nullptr;
    HostUserdataMetamethodBytecodeType userdataMetamethodBytecodeType = nullptr;
    HostUserdataOperationBytecodeType userdataNamecallBytecodeType = nullptr;
    HostUserdataAccessHandler translateUserdataField = nullptr;
    HostUserdataMetamethodHandler translateUserdataMetamethod = nullptr;
    HostUserdataNamecallHandler translateUserdataNamecall = nullptr;
};

enum class IncludeIrPrefix : uint32_t
{
    No,
    Yes,
};

enum class IncludeUseInfo : uint32_t
{
    No,
    Yes,
};

enum class IncludeCfgInfo : uint32_t
{
    No,
    Yes,
};

enum class IncludeRegFlowInfo : uint32_t
{
    No,
    Yes,
};

struct CompilationOptions
{
    uint32_t flags = 0; // CodeGenFlags bits
    HostIrHooks hooks;
    const char* const* userdataTypes = nullptr; // null-terminated
    bool recordCounters = false;
    bool randomNopPadding = false;
};

struct AssemblyOptions
{
    enum Target : uint32_t
    {
        Host,
        A64,
        A64_NoFeatures,
        X64_Windows,
        X64_SystemV,
    };

    Target target = Host;
    CompilationOptions compilationOptions;

    bool outputBinary = false;

    bool includeAssembly = false;
    bool includeIr = false;
    bool includeOutlinedCode = false;
    bool includeIrTypes = false;
    bool includeRegSpills = false;

    IncludeIrPrefix includeIrPrefix = IncludeIrPrefix::No;
    IncludeUseInfo includeUseInfo = IncludeUseInfo::No;
    IncludeCfgInfo includeCfgInfo = IncludeCfgInfo::No;
    IncludeRegFlowInfo includeRegFlowInfo = IncludeRegFlowInfo::No;

    // Called before the native code of each bytecode instruction
    void (*annotator)(void* context, std::string& text, int fid, int instpos) = nullptr;
    void* annotatorContext = nullptr;
};

// The single text sink of a native listing: function headers, IR lines, allocator and
// value-location comments and, when shared, the assemblers' own lines append to it in the order
// the code generator works.
struct LogBuilder
{
    const AssemblyOptions* options = nullptr;
    std::string text;

    void formatAppend(const char* fmt, ...);
    // Lines that belong to an IR line carry the same "# " prefix when the listing asks for it.
    void formatAppendWithPrefix(const char* fmt, ...);
};

} // namespace CodeGen
} // namespace Vorn
