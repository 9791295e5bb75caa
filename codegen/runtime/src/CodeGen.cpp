/*
 * Turns a Lua function, or IR a caller has built, into a listing or binary image returned as a
 * string. Both entry points choose a backend, emit the shared helpers once and reach
 * lowerFunction, which checks size limits, optimises the IR, orders the blocks and lowers them.
 * For a Lua function, the Protos gathered under the root go one at a time into the same assembler,
 * and one that can't be lowered is skipped while the rest go on. Log, assembler and ModuleHelpers
 * are shared by the whole run, so helpers come before the first function and finalize after the
 * last.
 */
#include "Vorn/CodeGen.h"

#include "Vorn/BackendFlags.h"
#include "Vorn/Bytecode.h"
#include "Vorn/BytecodeSummary.h"
#include "Vorn/CodeGenBackends.h"
#include "Vorn/CodeGenLowering.h"
#include "Vorn/IrAnalysis.h"
#include "Vorn/IrBuilder.h"
#include "Vorn/IrDump.h"
#include "Vorn/IrUtils.h"
#include "Vorn/OptimizeConstProp.h"
#include "Vorn/OptimizeDeadStore.h"

#include "lapi.h"
#include "lobject.h"
#include "lstate.h"
#include "lua.h"

#include <string.h>

#include <algorithm>

VORN_FASTINTVARIABLE(CodegenHeuristicsBlockLimit, 32768)
VORN_FASTINTVARIABLE(CodegenHeuristicsBlockInstructionLimit, 65536)
VORN_FASTINTVARIABLE(CodegenHeuristicsInstructionLimit, 1048576)
VORN_FASTFLAGVARIABLE(DebugCodegenOptSize)
VORN_FASTFLAGVARIABLE(DebugCodegenSkipNumbering)
VORN_FASTFLAGVARIABLE(VornCodegenNopPadding)

namespace Vorn
{
namespace CodeGen
{

constexpr uint64_t kRngMultiplier = 6364136223846793005ull;
constexpr uint64_t kRngIncrement = 105;

// Steps a 64-bit linear congruential state and returns 32 bits mixed from the state before the
// step. The top five bits of that old state choose how far the result is rotated right.
uint32_t jitRngRandom(uint64_t& state)
{
    uint64_t old = state;
    state = old * kRngMultiplier + kRngIncrement;
    uint32_t x = uint32_t(((old >> 18) ^ old) >> 27);
    uint32_t rot = uint32_t(old >> 59);
    // The mask keeps the left shift below 32: for rot 0 it gives (32 - 0) & 31 = 0 and the result
    // is x itself, where a shift by 32 would be undefined.
    return (x >> rot) | (x << ((32 - rot) & 31));
}

// The first step takes the zero state to kRngIncrement, so the result is (105 + value) *
// kRngMultiplier + 105 modulo 2^64. The second step spreads nearby seeds apart before the first
// number is drawn; both outputs are dropped.
uint64_t jitRngSeed(uint64_t value)
{
    uint64_t state = 0;
    jitRngRandom(state);
    state += value;
    jitRngRandom(state);
    return state;
}

// A register can hold different locals over time, so the pc decides which one is meant. Scopes are
// half open: a local with startpc 4 and endpc 9 matches pc 4 to 8. Null means no local matched or
// the match has no name. The returned text belongs to the Lua string and isn't copied.
const char* tryFindLocalName(const Proto* proto, int reg, int pc)
{
    for (int i = 0; i < proto->sizelocvars; i++)
    {
        const LocVar& local = proto->locvars[i];
        if (local.reg == reg && local.startpc <= pc && pc < local.endpc)
            return local.varname ? getstr(local.varname) : nullptr;
    }
    return nullptr;
}

// Null covers both a Proto without an upvalue name array and a single unnamed entry. The index
// itself isn't checked, so it must be one of the Proto's own upvalues.
const char* tryFindUpvalueName(const Proto* proto, int upval)
{
    if (!proto->upvalues)
        return nullptr;
    TString* name = proto->upvalues[upval];
    return name ? getstr(name) : nullptr;
}

uint32_t getInstructionCount(const uint32_t* code, unsigned size)
{
    uint32_t count = 0;
    // An instruction can take more than one word, with its opcode in the low byte of the first.
    // Stepping by the opcode's length keeps operand words from being read as opcodes: a two-word
    // instruction followed by a one-word one gives 2 for size 3.
    for (unsigned pos = 0; pos < size; pos += getOpLength(VornOpcode(uint8_t(code[pos]))))
        count++;
    return count;
}

void logFunctionHeader(LogBuilder& log, Proto* proto)
{
    if (proto->debugname)
        log.formatAppend("; function %s(", getstr(proto->debugname));
    else
        log.formatAppend("; function(");

    for (int i = 0; i < proto->numparams; i++)
    {
        const char* separator = i == 0 ? "" : ", ";
        if (const char* name = tryFindLocalName(proto, i, 0))
            log.formatAppend("%s%s", separator, name);
        else
            log.formatAppend("%s$arg%d", separator, i);
    }

    log.formatAppend(proto->numparams > 0 && proto->is_vararg ? ", ...)" : ")");

    if (proto->linedefined >= 0)
        log.formatAppend(" line %d\n", proto->linedefined);
    else
        log.formatAppend("\n");
}

// Entries of type VBT_ANY are left out for arguments and upvalues, as they tell the reader
// nothing; register ranges are printed whatever their type. An optional type gets a "?" after its
// name.
void logFunctionTypes(LogBuilder& log, const IrFunction& function, const char* const* userdataTypes)
{
    const BytecodeTypeInfo& typeInfo = function.typeInfo;
    const Proto* proto = function.proto;

    auto typeName = [&](uint8_t type) { return getBytecodeTypeName(type, userdataTypes); };
    auto optionalMark = [](uint8_t type) { return (type & VBT_OPTIONAL_BIT) ? "?" : ""; };

    for (size_t i = 0; i < typeInfo.argTypes.size(); i++)
    {
        uint8_t type = typeInfo.argTypes[i];
        if (type == VBT_ANY)
            continue;
        if (const char* name = tryFindLocalName(proto, int(i), 0))
            log.formatAppend("; R%d: %s%s [argument '%s']\n", int(i), typeName(type), optionalMark(type), name);
        else
            log.formatAppend("; R%d: %s%s [argument]\n", int(i), typeName(type), optionalMark(type));
    }

    for (size_t j = 0; j < typeInfo.upvalTypes.size(); j++)
    {
        uint8_t type = typeInfo.upvalTypes[j];
        if (type == VBT_ANY)
            continue;
        if (const char* name = tryFindUpvalueName(proto, int(j)))
            log.formatAppend("; U%d: %s%s ['%s']\n", int(j), typeName(type), optionalMark(type), name);
        else
            log.formatAppend("; U%d: %s%s\n", int(j), typeName(type), optionalMark(type));
    }

    for (const BytecodeRegTypeInfo& range : typeInfo.regTypes)
    {
        // endpc is the first pc after the range, so the name is looked up one before it, at the
        // last pc the type still covers.
        const char* name = tryFindLocalName(proto, range.reg, range.endpc - 1);
        if (name)
            log.formatAppend("; R%d: %s%s from %d to %d [local '%s']\n", range.reg, typeName(range.type), optionalMark(range.type), range.startpc,
                range.endpc, name);
        else
            log.formatAppend("; R%d: %s%s from %d to %d\n", range.reg, typeName(range.type), optionalMark(range.type), range.startpc, range.endpc);
    }
}

template<typename Backend>
static bool lowerIr(LogBuilder* log, typename Backend::Assembler& build, IrBuilder& ir, const std::vector<uint32_t>& sortedBlocks,
    ModuleHelpers& helpers, Proto* proto, AssemblyOptions options, LoweringStats* stats)
{
    // Runs before the Lowering is constructed, so that the Lowering is built over the function in
    // its prepared form.
    Backend::prepareIr(ir.function);
    typename Backend::Lowering lowering(log, build, helpers, ir.function, stats);
    return lowerImpl<Backend>(log, build, lowering, ir.function, sortedBlocks, proto ? proto->bytecodeid : 0, options);
}

static uint32_t countSubstitutions(const IrFunction& function)
{
    uint32_t count = 0;
    for (const IrInst& inst : function.instructions)
        count += inst.cmd == IrCmd::SUBSTITUTE;
    return count;
}

static uint32_t countLiveBlocks(const IrFunction& function)
{
    uint32_t count = 0;
    for (const IrBlock& block : function.blocks)
        count += block.kind != IrBlockKind::Dead;
    return count;
}

// Does the same work with or without stats; only the timing and counting are optional.
static void createLinearBlocksMeasured(IrBuilder& ir, LoweringStats* stats)
{
    if (!stats)
        return createLinearBlocks(ir);

    // Earlier passes may already have left SUBSTITUTE instructions, so only the growth is credited
    // to this pass: 40 before and 55 after adds 15.
    uint32_t before = countSubstitutions(ir.function);
    double start = lua_clock();
    createLinearBlocks(ir);
    stats->blockLinearizationStats.timeSeconds += lua_clock() - start;
    stats->blockLinearizationStats.constPropInstructionCount += countSubstitutions(ir.function) - before;
}

// Optimises ir.function in place and then emits it into build. On false, result holds the reason;
// on true it is left as the caller set it. proto may be null for IR that has no Proto behind it,
// and stats may be null too.
template<typename Backend>
bool lowerFunction(IrBuilder& ir, LogBuilder* log, typename Backend::Assembler& build, ModuleHelpers& helpers, Proto* proto, AssemblyOptions options,
    LoweringStats* stats, CodeGenCompilationResult& result)
{
    IrFunction& function = ir.function;
    function.stats = stats;
    function.recordCounters = options.compilationOptions.recordCounters;

    // Seeding from the Proto's address gives different functions different padding sequences.
    // Without a Proto the state keeps the value it already had.
    if (proto && options.compilationOptions.randomNopPadding)
        function.jitRngState = jitRngSeed(uint64_t(uintptr_t(proto)));

    // Comes before the counting below, so that unreachable blocks don't use up the block limit.
    killUnusedBlocks(function);

    uint32_t liveBlocks = countLiveBlocks(function);
    uint32_t maxBlockInstructions = 0;
    for (const IrBlock& block : function.blocks)
        maxBlockInstructions = std::max(maxBlockInstructions, block.finish - block.start);

    if (stats)
    {
        stats->blocksPreOpt += liveBlocks;
        stats->maxBlockInstructions = maxBlockInstructions;
    }

    // Both limits are checked before the costly passes and before code is emitted. They are
    // exclusive: with the default of 32768, 32767 live blocks go on and 32768 are refused.
    if (liveBlocks >= unsigned(FInt::CodegenHeuristicsBlockLimit.value))
    {
        result = CodeGenCompilationResult::CodeGenOverflowBlockLimit;
        return false;
    }

    if (maxBlockInstructions >= unsigned(FInt::CodegenHeuristicsBlockInstructionLimit.value))
    {
        result = CodeGenCompilationResult::CodeGenOverflowBlockInstructionLimit;
        return false;
    }

    computeCfgInfo(function);
    constPropInBlockChains(ir);

    if (!FFlag::DebugCodegenOptSize.value)
        createLinearBlocksMeasured(ir, stats);

    markDeadStoresInBlockChains(ir);

    // The passes above can change jumps and kill blocks, so the edges are computed again here. The
    // block order follows from that, and last uses are positions in this order, which is why the
    // three steps can't be swapped.
    computeCfgBlockEdges(function);
    std::vector<uint32_t> sortedBlocks = getSortedBlockOrder(function);
    updateLastUseLocations(function, sortedBlocks);

    if (stats)
        stats->blocksPostOpt += countLiveBlocks(function);

    // saturated use counts would let the lowering free values still in use
    if (function.useCountOverflow || !lowerIr<Backend>(log, build, ir, sortedBlocks, helpers, proto, options, stats))
    {
        result = CodeGenCompilationResult::CodeGenLoweringFailure;
        return false;
    }
    return true;
}

// The template's body is in this source file, so other files can link against it only through an
// explicit instantiation. A further backend needs its own one here.
template bool lowerFunction<BackendA64>(IrBuilder&, LogBuilder*, BackendA64::Assembler&, ModuleHelpers&, Proto*, AssemblyOptions, LoweringStats*,
    CodeGenCompilationResult&);

// Call after finalize. A binary result is the code followed directly by the data, with no header:
// 10 four-byte code units and 16 data bytes give a string of 56 bytes, which may contain zeros.
template<typename AssemblyBuilder>
static std::string getFinalizedResult(LogBuilder& log, AssemblyBuilder& build, const AssemblyOptions& options)
{
    if (!options.outputBinary)
        return FFlag::VornCodegenSharedLog.value ? log.text : build.text;

    const char* code = reinterpret_cast<const char*>(build.code.data());
    size_t codeBytes = build.code.size() * sizeof(build.code[0]);

    // sized once: growing for the data would hold a second, doubled copy of the code
    std::string result;
    result.reserve(codeBytes + build.data.size());
    result.append(code, codeBytes);
    result.append(build.data.begin(), build.data.end());
    return result;
}

// The helpers are assembled even when the listing hides them, because they are part of the
// module's code. Only their text is replaced by a one-line note.
template<typename Backend>
static void assembleModuleHelpers(LogBuilder& log, typename Backend::Assembler& build, ModuleHelpers& helpers, const AssemblyOptions& options)
{
    Backend::assembleHelpers(options.includeAssembly ? &log : nullptr, build, helpers);

    if (!options.includeOutlinedCode && options.includeAssembly)
    {
        std::string& text = FFlag::VornCodegenSharedLog.value ? log.text : build.text;
        // This drops everything logged so far, so the function must run before any function is
        // listed. The same order makes getCodeSize the size of the helpers alone.
        text.clear();
        append(text, "; skipping %u bytes of outlined helpers\n", unsigned(build.getCodeSize() * Backend::kCodeUnitBytes));
    }
}

static std::string getFunctionName(Proto* proto, Proto* root)
{
    if (proto->debugname)
        return getstr(proto->debugname);
    // Whichever function was passed as the root is reported as top level, even if it was nested in
    // its source.
    return proto->bytecodeid == root->bytecodeid ? "[top level]" : "[anonymous]";
}

// Handles one Proto from start to end: build the IR, log the header, lower, record stats. A
// failure stays local to the Proto, so the caller's loop needs no result.
template<typename Backend>
static void lowerGatheredFunction(
    LogBuilder& log, typename Backend::Assembler& build, ModuleHelpers& helpers, Proto* proto, Proto* root, const AssemblyOptions& options, LoweringStats* stats)
{
    IrBuilder ir(options.compilationOptions.hooks);

    // The assembler already holds the helpers and earlier functions, so this function's share is
    // found by subtracting these starting positions.
    uint32_t codeStart = build.getCodeSize();
    uint32_t instStart = build.getInstructionCount();

    // a patched breakpoint leaves code the IR cannot be built from
    bool buildable = irBuildable(proto);
    if (buildable)
        ir.buildFunctionIr(proto);

    if (options.includeAssembly || options.includeIr)
        logFunctionHeader(log, proto);

    if (buildable && options.includeIrTypes)
        logFunctionTypes(log, ir.function, options.compilationOptions.userdataTypes);

    CodeGenCompilationResult result = CodeGenCompilationResult::Success;
    bool lowered = buildable && lowerFunction<Backend>(ir, &log, build, helpers, proto, options, stats, result);

    // A lowering that fails midway may already have emitted code, so a skipped function reports
    // zero instead of the difference.
    uint32_t asmCount = lowered ? build.getInstructionCount() - instStart : 0;
    uint32_t asmSize = lowered ? (build.getCodeSize() - codeStart) * Backend::kCodeUnitBytes : 0;

    if (!lowered)
    {
        if (options.includeAssembly)
            log.formatAppend("; skipping (can't lower)\n");
        if (stats)
            stats->skippedFunctions++;
    }

    // Skipped functions get an entry too, with zero native counts. The bytecode summary is
    // considered only when Enable is set as well.
    if (stats && (stats->functionStatsFlags & uint32_t(FunctionStatsFlags::Enable)))
    {
        FunctionStats functionStats;
        functionStats.name = getFunctionName(proto, root);
        functionStats.line = proto->linedefined;
        functionStats.bcodeCount = getInstructionCount(proto->code, unsigned(proto->sizecode));
        functionStats.irCount = uint32_t(ir.function.instructions.size());
        functionStats.asmCount = asmCount;
        functionStats.asmSize = asmSize;
        if (stats->functionStatsFlags & uint32_t(FunctionStatsFlags::BytecodeSummary))
        {
            FunctionBytecodeSummary summary = FunctionBytecodeSummary::fromProto(proto, 0);
            const std::vector<unsigned>& counts = summary.getCounts(0);
            functionStats.bytecodeSummary.emplace_back(counts.begin(), counts.end());
        }
        stats->functions.push_back(std::move(functionStats));
    }

    if (options.includeAssembly)
        log.formatAppend("\n");
}

// Masks tested against the root's flags, not bit positions.
constexpr uint8_t kProtoNativeModule = 1;
constexpr uint8_t kProtoNativeFunction = 4;

// An empty string means there was nothing to compile; nullopt means that finalize failed. Callers
// that need to tell the two apart must use the optional.
template<typename Backend>
static std::optional<std::string> getAssemblyImpl(LogBuilder& log, typename Backend::Assembler& build, Proto* root, AssemblyOptions options, LoweringStats* stats)
{
    uint32_t flags = options.compilationOptions.flags;

    if ((flags & uint32_t(CodeGenFlags::OnlyNativeModules)) && !(root->flags & kProtoNativeModule))
    {
        build.finalize();
        return std::string();
    }

    std::vector<Proto*> protos;
    gatherFunctionsHelper(protos, root, flags, (root->flags & kProtoNativeFunction) != 0, true);
    // The gathered list can have null slots. They are removed first so that totalFunctions, the
    // empty check and the loop see real functions only.
    protos.erase(std::remove(protos.begin(), protos.end(), nullptr), protos.end());

    if (stats)
        stats->totalFunctions += uint32_t(protos.size());

    if (protos.empty())
    {
        build.finalize();
        return std::string();
    }

    ModuleHelpers helpers;
    assembleModuleHelpers<Backend>(log, build, helpers, options);

    for (Proto* proto : protos)
        lowerGatheredFunction<Backend>(log, build, helpers, proto, root, options, stats);

    if (!build.finalize())
        return std::nullopt;

    return getFinalizedResult(log, build, options);
}

// There is no Proto here, so lowering uses bytecode id 0 and the padding state isn't seeded. The
// caller's IR is changed by the passes. A failed finalize gives an empty string.
template<typename Backend>
static std::string getAssemblyFromIrImpl(LogBuilder& log, typename Backend::Assembler& build, IrBuilder& ir, AssemblyOptions options, LoweringStats* stats)
{
    ModuleHelpers helpers;
    assembleModuleHelpers<Backend>(log, build, helpers, options);

    CodeGenCompilationResult result = CodeGenCompilationResult::Success;
    if (!lowerFunction<Backend>(ir, &log, build, helpers, nullptr, options, stats, result) && options.includeAssembly)
        log.formatAppend("; skipping (can't lower)\n");

    if (options.includeAssembly)
        log.formatAppend("\n");

    if (!build.finalize())
        return std::string();

    return getFinalizedResult(log, build, options);
}

// run(Backend{}) with the traits of the target's backend; an empty result for a target without one.
template<typename Result, typename Run>
static Result withBackend(AssemblyOptions::Target target, Run run)
{
    // The backend object is only a tag: the callbacks take its type with decltype and use its
    // static members. For an optional Result, the fallthrough return is an engaged empty string,
    // not nullopt.
    switch (target)
    {
    case AssemblyOptions::Host:
    case AssemblyOptions::A64:
    case AssemblyOptions::A64_NoFeatures:
        return run(BackendA64{});
    case AssemblyOptions::X64_Windows:
    case AssemblyOptions::X64_SystemV:
        // x64 targets list nothing until that backend exists
        break;
    }
    return std::string();
}

std::optional<std::string> tryGetAssembly(lua_State* L, int idx, AssemblyOptions options, LoweringStats* stats)
{
    // A C function has no Proto, so the read of l.p below is valid for Lua functions only.
    VORN_ASSERT(lua_isLfunction(L, idx));
    Proto* root = clvalue(luaA_toobject(L, idx))->l.p;

    return withBackend<std::optional<std::string>>(options.target, [&](auto backend) {
        using Backend = decltype(backend);
        // The log is declared before the assembler, which may keep a pointer to it, so it is
        // destroyed after it. It points in turn at this call's own copy of the options.
        LogBuilder log;
        log.options = &options;
        typename Backend::Assembler build = Backend::makeAssembler(options.includeAssembly ? &log : nullptr, options.includeAssembly, options.target);
        return getAssemblyImpl<Backend>(log, build, root, options, stats);
    });
}

// Folds a failed finalize into the empty string, the same answer as for nothing to compile.
std::string getAssembly(lua_State* L, int idx, AssemblyOptions options, LoweringStats* stats)
{
    return tryGetAssembly(L, idx, options, stats).value_or(std::string());
}

std::string getAssemblyFromIr(IrBuilder& ir, AssemblyOptions options, LoweringStats* stats)
{
    return withBackend<std::string>(options.target, [&](auto backend) {
        using Backend = decltype(backend);
        LogBuilder log;
        log.options = &options;
        typename Backend::Assembler build = Backend::makeAssembler(options.includeAssembly ? &log : nullptr, options.includeAssembly, options.target);
        return getAssemblyFromIrImpl<Backend>(log, build, ir, options, stats);
    });
}

} // namespace CodeGen
} // namespace Vorn
