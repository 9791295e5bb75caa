// Records that the backends and the compile driver own but the IR already carries. They live at
// the bottom of the code generator, so every layer above sees the one definition.
#pragma once

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

// The VM's records as native code sees them: only their addresses travel through these headers.
struct lua_State;
struct lua_TValue;
struct LuaTable;
struct TString;
struct Closure;
struct Proto;
struct UpVal;
struct Udata;
union GCObject;
enum TMS : int;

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
using HostVectorAccessHandler = bool (*)(IrBuilder& builder, const char* member, size_t memberLength, int resultReg, int sourceReg, int pcpos);
using HostVectorNamecallHandler = bool (*)(
    IrBuilder& builder, const char* member, size_t memberLength, int argResReg, int sourceReg, int params, int results, int pcpos);
using HostUserdataAccessHandler = bool (*)(
    IrBuilder& builder, uint8_t type, const char* member, size_t memberLength, int resultReg, int sourceReg, int pcpos);
using HostUserdataMetamethodHandler = bool (*)(
    IrBuilder& builder, uint8_t lhsType, uint8_t rhsType, int resultReg, IrOp lhs, IrOp rhs, HostMetamethod method, int pcpos);
using HostUserdataNamecallHandler = bool (*)(
    IrBuilder& builder, uint8_t type, const char* member, size_t memberLength, int argResReg, int sourceReg, int params, int results, int pcpos);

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

enum class FunctionStatsFlags : uint32_t
{
    // One FunctionStats record per lowered function
    Enable = 1 << 0,
    // Each record also carries its bytecode operation counts
    BytecodeSummary = 1 << 1,
};

struct BlockLinearizationStats
{
    uint32_t constPropInstructionCount = 0;
    double timeSeconds = 0.0;
};

struct FunctionStats
{
    std::string name;
    int line = 0;
    uint32_t bcodeCount = 0;
    uint32_t irCount = 0;
    uint32_t asmCount = 0;
    uint32_t asmSize = 0;
    std::vector<std::vector<uint32_t>> bytecodeSummary;
};

struct LoweringStats
{
    uint32_t totalFunctions = 0;
    uint32_t skippedFunctions = 0;
    int32_t spillsToSlot = 0;
    int32_t spillsToRestore = 0;
    uint32_t maxSpillSlotsUsed = 0;
    uint32_t blocksPreOpt = 0;
    uint32_t blocksPostOpt = 0;
    uint32_t maxBlockInstructions = 0;

    int32_t regAllocErrors = 0;
    int32_t loweringErrors = 0;

    BlockLinearizationStats blockLinearizationStats;

    uint32_t functionStatsFlags = 0; // FunctionStatsFlags bits
    std::vector<FunctionStats> functions;
};

enum class CodeGenCompilationResult
{
    Success = 0,
    NothingToCompile = 1,
    NotNativeModule = 2,
    CodeGenNotInitialized = 3,
    CodeGenOverflowInstructionLimit = 4,
    CodeGenOverflowBlockLimit = 5,
    CodeGenOverflowBlockInstructionLimit = 6,
    CodeGenAssemblerFinalizationFailure = 7,
    CodeGenLoweringFailure = 8,
    AllocationFailed = 9,
    Count = 10,
};

// The enumerator's name; empty for a value outside the enumeration.
std::string toString(const CodeGenCompilationResult& result);

// Kinds of the execution counters the lowerings emit when asked to record them.
enum class CodeGenCounter : uint32_t
{
    BlockEntry = 1,
    FallbackBlockEntry = 2,
    VmExit = 3,
};

// The shared helper code of a module, emitted once and branched to by every function.
struct ModuleHelpers
{
    Label exitContinueVm;
    Label exitNoContinueVm;
    Label exitContinueVmClearNativeFlag;
    Label updatePcAndContinueInVm;
    Label return_;
    Label interrupt;
    Label continueCall; // arm64 only
};

// Out-of-line code a lowering collects while it lowers a function and emits after its last block.
// An interrupt check that fires jumps to self; the handler resumes native code at next.
struct InterruptHandler
{
    Label self;
    uint32_t pcpos = 0; // of the INTERRUPT instruction
    Label next;
};

// One per VM exit pc, shared by every guard that exits there.
struct ExitHandler
{
    Label self;
    uint32_t pcpos = 0; // where the interpreter resumes
};

// A builtin's fast function, as the VM's table by builtin id holds it.
using FastFunction = int (*)(lua_State* L, lua_TValue* res, lua_TValue* arg, int nresults, lua_TValue* args, int nparams);

// Everything native code calls out to. Generated code keeps the record's address in a register and
// loads each entry at its fixed offset, so the order below is part of the interface with both
// backends.
struct NativeContext
{
    // Written by the target once its entry and exit gates are placed
    uint8_t* gateEntry = nullptr;
    uint8_t* gateExit = nullptr;

    // VM slow paths
    int (*luaV_lessthan)(lua_State* L, const lua_TValue* l, const lua_TValue* r) = nullptr;
    int (*luaV_lessequal)(lua_State* L, const lua_TValue* l, const lua_TValue* r) = nullptr;
    int (*luaV_equalval)(lua_State* L, const lua_TValue* t1, const lua_TValue* t2) = nullptr;
    void (*luaV_doarithadd)(lua_State* L, lua_TValue* ra, const lua_TValue* rb, const lua_TValue* rc) = nullptr;
    void (*luaV_doarithsub)(lua_State* L, lua_TValue* ra, const lua_TValue* rb, const lua_TValue* rc) = nullptr;
    void (*luaV_doarithmul)(lua_State* L, lua_TValue* ra, const lua_TValue* rb, const lua_TValue* rc) = nullptr;
    void (*luaV_doarithdiv)(lua_State* L, lua_TValue* ra, const lua_TValue* rb, const lua_TValue* rc) = nullptr;
    void (*luaV_doarithidiv)(lua_State* L, lua_TValue* ra, const lua_TValue* rb, const lua_TValue* rc) = nullptr;
    void (*luaV_doarithmod)(lua_State* L, lua_TValue* ra, const lua_TValue* rb, const lua_TValue* rc) = nullptr;
    void (*luaV_doarithpow)(lua_State* L, lua_TValue* ra, const lua_TValue* rb, const lua_TValue* rc) = nullptr;
    void (*luaV_doarithunm)(lua_State* L, lua_TValue* ra, const lua_TValue* rb, const lua_TValue* rc) = nullptr;
    void (*luaV_dolen)(lua_State* L, lua_TValue* ra, const lua_TValue* rb) = nullptr;
    void (*luaV_gettable)(lua_State* L, const lua_TValue* t, const lua_TValue* key, lua_TValue* val) = nullptr;
    void (*luaV_settable)(lua_State* L, const lua_TValue* t, const lua_TValue* key, lua_TValue* val) = nullptr;
    void (*luaV_concat)(lua_State* L, int total, int last) = nullptr;

    // Tables, the collector, upvalues and closures, metamethods
    int (*luaH_getn)(LuaTable* t) = nullptr;
    LuaTable* (*luaH_new)(lua_State* L, int narray, int lnhash) = nullptr;
    LuaTable* (*luaH_clone)(lua_State* L, LuaTable* tt) = nullptr;
    void (*luaH_resizearray)(lua_State* L, LuaTable* t, int nasize) = nullptr;
    lua_TValue* (*luaH_setnum)(lua_State* L, LuaTable* t, int key) = nullptr;

    void (*luaC_barriertable)(lua_State* L, LuaTable* t, GCObject* v) = nullptr;
    void (*luaC_barrierf)(lua_State* L, GCObject* o, GCObject* v) = nullptr;
    void (*luaC_barrierback)(lua_State* L, GCObject* o, GCObject** gclist) = nullptr;
    size_t (*luaC_step)(lua_State* L, bool assist) = nullptr;

    void (*luaF_close)(lua_State* L, lua_TValue* level) = nullptr;
    UpVal* (*luaF_findupval)(lua_State* L, lua_TValue* level) = nullptr;
    Closure* (*luaF_newLclosure)(lua_State* L, int nelems, LuaTable* e, Proto* p) = nullptr;

    const lua_TValue* (*luaT_gettm)(LuaTable* events, TMS event, TString* ename) = nullptr;
    TString* (*luaT_objtypenamestr)(lua_State* L, const lua_TValue* o) = nullptr;

    // The C math library
    double (*libm_exp)(double) = nullptr;
    double (*libm_pow)(double, double) = nullptr;
    double (*libm_fmod)(double, double) = nullptr;
    double (*libm_asin)(double) = nullptr;
    double (*libm_sin)(double) = nullptr;
    double (*libm_sinh)(double) = nullptr;
    double (*libm_acos)(double) = nullptr;
    double (*libm_cos)(double) = nullptr;
    double (*libm_cosh)(double) = nullptr;
    double (*libm_atan)(double) = nullptr;
    double (*libm_atan2)(double, double) = nullptr;
    double (*libm_tan)(double) = nullptr;
    double (*libm_tanh)(double) = nullptr;
    double (*libm_log)(double) = nullptr;
    double (*libm_log2)(double) = nullptr;
    double (*libm_log10)(double) = nullptr;
    double (*libm_ldexp)(double, int) = nullptr;
    double (*libm_round)(double) = nullptr;
    double (*libm_frexp)(double, int*) = nullptr;
    double (*libm_modf)(double, double*) = nullptr;

    // The runtime helpers of the code generator
    bool (*forgLoopTableIter)(lua_State* L, LuaTable* h, int index, lua_TValue* ra) = nullptr;
    bool (*forgLoopNodeIter)(lua_State* L, LuaTable* h, int index, lua_TValue* ra) = nullptr;
    int (*forgLoopNonTableFallback)(lua_State* L, int insnA, int aux) = nullptr;
    bool (*forgLoopNonTableFallback_DEPRECATED)(lua_State* L, int insnA, int aux) = nullptr;
    void (*forgPrepXnextFallback)(lua_State* L, lua_TValue* ra, int pc) = nullptr;
    Closure* (*callProlog)(lua_State* L, lua_TValue* ra, lua_TValue* argtop, int nresults) = nullptr;
    void (*callEpilogC)(lua_State* L, int nresults, int n) = nullptr;
    Udata* (*newUserdata)(lua_State* L, size_t s, int tag) = nullptr;
    void (*getImport)(lua_State* L, lua_TValue* res, unsigned id, unsigned pc) = nullptr;

    Closure* (*callFallback)(lua_State* L, lua_TValue* ra, lua_TValue* argtop, int nresults) = nullptr;

    // Whole instructions, performed as the interpreter performs them
    const uint32_t* (*executeGETGLOBAL)(lua_State* L, const uint32_t* pc, lua_TValue* base, lua_TValue* k) = nullptr;
    const uint32_t* (*executeSETGLOBAL)(lua_State* L, const uint32_t* pc, lua_TValue* base, lua_TValue* k) = nullptr;
    const uint32_t* (*executeGETTABLEKS)(lua_State* L, const uint32_t* pc, lua_TValue* base, lua_TValue* k) = nullptr;
    const uint32_t* (*executeSETTABLEKS)(lua_State* L, const uint32_t* pc, lua_TValue* base, lua_TValue* k) = nullptr;
    const uint32_t* (*executeNAMECALL)(lua_State* L, const uint32_t* pc, lua_TValue* base, lua_TValue* k) = nullptr;
    const uint32_t* (*executeSETLIST)(lua_State* L, const uint32_t* pc, lua_TValue* base, lua_TValue* k) = nullptr;
    const uint32_t* (*executeFORGPREP)(lua_State* L, const uint32_t* pc, lua_TValue* base, lua_TValue* k) = nullptr;
    void (*executeGETVARARGSMultRet)(lua_State* L, const uint32_t* pc, lua_TValue* base, int rai) = nullptr;
    void (*executeGETVARARGSConst)(lua_State* L, lua_TValue* base, int rai, int count) = nullptr;
    const uint32_t* (*executeDUPCLOSURE)(lua_State* L, const uint32_t* pc, lua_TValue* base, lua_TValue* k) = nullptr;
    const uint32_t* (*executePREPVARARGS)(lua_State* L, const uint32_t* pc, lua_TValue* base, lua_TValue* k) = nullptr;

    // A copy of the VM's fast functions, entry i for builtin id i
    FastFunction vornF_table[256] = {};
};

static_assert(offsetof(NativeContext, gateEntry) == 0 && offsetof(NativeContext, gateExit) == 8 && offsetof(NativeContext, luaV_lessthan) == 16 &&
        offsetof(NativeContext, luaV_lessequal) == 24 && offsetof(NativeContext, luaV_equalval) == 32 &&
        offsetof(NativeContext, luaV_doarithadd) == 40 && offsetof(NativeContext, luaV_doarithsub) == 48 &&
        offsetof(NativeContext, luaV_doarithmul) == 56 && offsetof(NativeContext, luaV_doarithdiv) == 64 &&
        offsetof(NativeContext, luaV_doarithidiv) == 72 && offsetof(NativeContext, luaV_doarithmod) == 80 &&
        offsetof(NativeContext, luaV_doarithpow) == 88 && offsetof(NativeContext, luaV_doarithunm) == 96 &&
        offsetof(NativeContext, luaV_dolen) == 104 && offsetof(NativeContext, luaV_gettable) == 112 &&
        offsetof(NativeContext, luaV_settable) == 120 && offsetof(NativeContext, luaV_concat) == 128,
    "native context layout: gates and VM slow paths");
static_assert(offsetof(NativeContext, luaH_getn) == 136 && offsetof(NativeContext, luaH_new) == 144 && offsetof(NativeContext, luaH_clone) == 152 &&
        offsetof(NativeContext, luaH_resizearray) == 160 && offsetof(NativeContext, luaH_setnum) == 168 &&
        offsetof(NativeContext, luaC_barriertable) == 176 && offsetof(NativeContext, luaC_barrierf) == 184 &&
        offsetof(NativeContext, luaC_barrierback) == 192 && offsetof(NativeContext, luaC_step) == 200 && offsetof(NativeContext, luaF_close) == 208 &&
        offsetof(NativeContext, luaF_findupval) == 216 && offsetof(NativeContext, luaF_newLclosure) == 224 &&
        offsetof(NativeContext, luaT_gettm) == 232 && offsetof(NativeContext, luaT_objtypenamestr) == 240,
    "native context layout: tables, collector, upvalues and metamethods");
static_assert(offsetof(NativeContext, libm_exp) == 248 && offsetof(NativeContext, libm_pow) == 256 && offsetof(NativeContext, libm_fmod) == 264 &&
        offsetof(NativeContext, libm_asin) == 272 && offsetof(NativeContext, libm_sin) == 280 && offsetof(NativeContext, libm_sinh) == 288 &&
        offsetof(NativeContext, libm_acos) == 296 && offsetof(NativeContext, libm_cos) == 304 && offsetof(NativeContext, libm_cosh) == 312 &&
        offsetof(NativeContext, libm_atan) == 320 && offsetof(NativeContext, libm_atan2) == 328 && offsetof(NativeContext, libm_tan) == 336 &&
        offsetof(NativeContext, libm_tanh) == 344 && offsetof(NativeContext, libm_log) == 352 && offsetof(NativeContext, libm_log2) == 360 &&
        offsetof(NativeContext, libm_log10) == 368 && offsetof(NativeContext, libm_ldexp) == 376 && offsetof(NativeContext, libm_round) == 384 &&
        offsetof(NativeContext, libm_frexp) == 392 && offsetof(NativeContext, libm_modf) == 400,
    "native context layout: math library");
static_assert(offsetof(NativeContext, forgLoopTableIter) == 408 && offsetof(NativeContext, forgLoopNodeIter) == 416 &&
        offsetof(NativeContext, forgLoopNonTableFallback) == 424 && offsetof(NativeContext, forgLoopNonTableFallback_DEPRECATED) == 432 &&
        offsetof(NativeContext, forgPrepXnextFallback) == 440 && offsetof(NativeContext, callProlog) == 448 &&
        offsetof(NativeContext, callEpilogC) == 456 && offsetof(NativeContext, newUserdata) == 464 && offsetof(NativeContext, getImport) == 472 &&
        offsetof(NativeContext, callFallback) == 480 && offsetof(NativeContext, executeGETGLOBAL) == 488 &&
        offsetof(NativeContext, executeSETGLOBAL) == 496 && offsetof(NativeContext, executeGETTABLEKS) == 504 &&
        offsetof(NativeContext, executeSETTABLEKS) == 512 && offsetof(NativeContext, executeNAMECALL) == 520 &&
        offsetof(NativeContext, executeSETLIST) == 528 && offsetof(NativeContext, executeFORGPREP) == 536 &&
        offsetof(NativeContext, executeGETVARARGSMultRet) == 544 && offsetof(NativeContext, executeGETVARARGSConst) == 552 &&
        offsetof(NativeContext, executeDUPCLOSURE) == 560 && offsetof(NativeContext, executePREPVARARGS) == 568,
    "native context layout: runtime helpers");
static_assert(
    offsetof(NativeContext, vornF_table) == 576 && sizeof(NativeContext) == 2624, "native context layout: 72 slots, then the fast functions");

// The routine id of INVOKE_LIBM for log2, which has no builtin id of its own.
constexpr int kLibmLog2 = 256;

// Byte offset of the native context slot of the C math routine of a math builtin id (or
// kLibmLog2); 0 for any other id.
uint32_t getNativeContextOffset(int bfid);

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
