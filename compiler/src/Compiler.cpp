#include "Vorn/Compiler.h"

#include "CompilerCore.h"

#include "Vorn/Common.h"
#include "Vorn/Parser.h"
#include "Vorn/StringUtils.h"

#include <stdarg.h>
#include <stdlib.h>
#include <string.h>

#include <condition_variable>
#include <exception>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>

// Limits and switches read by the compiler.
VORN_FASTINTVARIABLE(VornCompileLoopUnrollThreshold, 25)
VORN_FASTINTVARIABLE(VornCompileLoopUnrollThresholdMaxBoost, 300)
VORN_FASTINTVARIABLE(VornCompileInlineThreshold, 25)
VORN_FASTINTVARIABLE(VornCompileInlineThresholdMaxBoost, 300)
VORN_FASTINTVARIABLE(VornCompileInlineDepth, 5)
VORN_FASTFLAGVARIABLE(VornCompileStringInterpTargetTop)
VORN_FASTFLAGVARIABLE(VornEmitCallFeedback)
VORN_FASTINTVARIABLE(VornCompileThreads, 8)

namespace Vorn
{

using namespace Vorn::Compile;

CompileError::CompileError(const Location& location, std::string message)
    : location(location)
    , message(std::move(message))
{
}

CompileError::~CompileError() throw() {}

const char* CompileError::what() const throw()
{
    return message.c_str();
}

const Location& CompileError::getLocation() const
{
    return location;
}

void CompileError::raise(const Location& location, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    std::string message = vformat(format, args);
    va_end(args);

    throw CompileError(location, std::move(message));
}

// What the module walk leaves to be done one top-level statement at a time; the items of each statement form one run
// of each list.
struct ModuleRuns
{
    std::vector<AstExprFunction*> functions; // innermost first
    std::vector<size_t> functionEnds;        // one past the last function of each statement

    // calls whose builtins are resolved right before their statement is folded; empty when the type map needs every
    // builtin first
    std::vector<AstExprCall*> calls;
    std::vector<size_t> callEnds;
};

// What the analyses of optimization level 1 and above gather during the module walk.
struct ModuleAnalyses
{
    TableMutationTracker escapes;
    ShapeVisitor shapes;
    std::vector<AstExprCall*> calls; // in walk order, resolved to builtins once every assignment is known
};

// The names of getfenv and setfenv, which the module walk looks for. The walk may run while the module is still
// parsed, so either name can first occur in any statement: until found, each is looked up again before a statement is
// walked.
struct FenvNames
{
    AstName getfenv;
    AstName setfenv;

    void resolve(const AstNameTable& names)
    {
        if (!getfenv.value)
            getfenv = names.get("getfenv");

        if (!setfenv.value)
            setfenv = names.get("setfenv");
    }
};

// The module's first walk, run before anything is compiled. Besides tracking values it lists every function
// expression innermost first, so each is compiled before the functions that create it, notes uses of the globals
// getfenv and setfenv and, when given the analyses, feeds them. One walk in place of six spares passes over a
// tree that, for a large module, is far bigger than the caches.
struct ModuleVisitor : ValueVisitor
{
    std::vector<AstExprFunction*>& functions;
    bool hasNativeFunction = false;

    FenvNames fenvNames;
    bool getfenvUsed = false;
    bool setfenvUsed = false;

    ModuleAnalyses* analyses;

    // walked alone, the shape visitor skips the targets of assignments, so it is kept blind inside them
    unsigned int shapeBlindDepth = 0;

    ModuleVisitor(Compiler& compiler, std::vector<AstExprFunction*>& functions, ModuleAnalyses* analyses)
        : ValueVisitor(compiler.globals, compiler.variables)
        , functions(functions)
        , analyses(analyses)
    {
        functions.reserve(16);
    }

    // the tracker only observes, so its answers are dropped and the value walk leads
    template<typename Node>
    bool trackEscapes(Node* node)
    {
        if (analyses)
            analyses->escapes.visit(node);

        return true;
    }

    ShapeVisitor* visibleShapes()
    {
        return analyses && shapeBlindDepth == 0 ? &analyses->shapes : nullptr;
    }

    using ValueVisitor::visit;

    // Leaves, a third of the tree, stop here: the defaults would forward each of them through two more calls.
    bool visit(AstExprLocal*) override
    {
        return false;
    }

    bool visit(AstExprConstantString*) override
    {
        return false;
    }

    bool visit(AstExprConstantNumber*) override
    {
        return false;
    }

    bool visit(AstExprGlobal* node) override
    {
        getfenvUsed |= node->name == fenvNames.getfenv;
        setfenvUsed |= node->name == fenvNames.setfenv;

        return false;
    }

    bool visit(AstExprFunction* node) override
    {
        ValueVisitor::visit(node);
        node->body->visit(this);

        functions.push_back(node);

        if (node->hasNativeAttribute())
            hasNativeFunction = true;

        return false;
    }

    bool visit(AstExprCall* node) override
    {
        if (analyses)
            analyses->calls.push_back(node);

        return trackEscapes(node);
    }

    bool visit(AstExprTable* node) override
    {
        return trackEscapes(node);
    }

    bool visit(AstExprUnary* node) override
    {
        return trackEscapes(node);
    }

    bool visit(AstExprBinary* node) override
    {
        return trackEscapes(node);
    }

    bool visit(AstExprIndexExpr* node) override
    {
        return trackEscapes(node);
    }

    bool visit(AstStatReturn* node) override
    {
        return trackEscapes(node);
    }

    bool visit(AstStatForIn* node) override
    {
        return trackEscapes(node);
    }

    bool visit(AstStatFor* node) override
    {
        if (ShapeVisitor* shapes = visibleShapes())
            shapes->visit(node);

        return true;
    }

    bool visit(AstStatLocal* node) override
    {
        if (ShapeVisitor* shapes = visibleShapes())
            shapes->visit(node);

        trackEscapes(node);
        return ValueVisitor::visit(node);
    }

    bool visit(AstStatAssign* node) override
    {
        if (ShapeVisitor* shapes = visibleShapes())
            shapes->assignTargets(node);

        trackEscapes(node);

        shapeBlindDepth++;
        assignTargets(node);
        shapeBlindDepth--;

        for (AstExpr* value : node->values)
            value->visit(this);

        return false;
    }

    bool visit(AstStatCompoundAssign* node) override
    {
        trackEscapes(node);
        return ValueVisitor::visit(node);
    }

    bool visit(AstStatFunction* node) override
    {
        if (ShapeVisitor* shapes = visibleShapes())
            shapes->assign(node->name);

        trackEscapes(node);
        return ValueVisitor::visit(node);
    }
};

static bool isNativeModule(const std::vector<HotComment>& hotcomments, CompileOptions& options)
{
    bool native = false;

    for (const HotComment& hc : hotcomments)
    {
        if (!hc.header)
            continue;

        if (hc.content.compare(0, 9, "optimize ") == 0)
            options.optimizationLevel = std::max(0, std::min(2, atoi(hc.content.c_str() + 9)));

        if (hc.content == "native")
        {
            native = true;
            options.optimizationLevel = 2;
            options.typeInfoLevel = 1;
        }
    }

    return native;
}

// One flag covers the members of every library, so it is on only while no library that occurs in
// the source was assigned or declared mutable: otherwise the members of a replaced library would
// fold to the values of the original one.
static bool canFoldLibraryConstants(const Compiler& compiler, const AstNameTable& names, const CompileOptions& options)
{
    bool anyOccurs = false;

    auto allowsFolding = [&](const char* library)
    {
        AstName name = names.get(library);
        if (!name.value)
            return true;

        anyOccurs = true;
        return getGlobalState(compiler.globals, name) == Global::Default;
    };

    if (!allowsFolding("math"))
        return false;

    if (options.knownMemberLibraries)
        for (const char* const* ptr = options.knownMemberLibraries; *ptr; ++ptr)
            if (!allowsFolding(*ptr))
                return false;

    return anyOccurs;
}

static void registerUserdataTypes(Compiler& compiler, BytecodeBuilder& bytecode, const AstNameTable& names, AstStatBlock* root)
{
    const char* const* typeNames = compiler.options.userdataTypeNames;
    if (!typeNames)
        return;

    size_t count = 0;

    for (const char* const* ptr = typeNames; *ptr; ++ptr, ++count)
        if (AstName name = names.get(*ptr); name.value)
            compiler.userdataTypes[name] = uint8_t(bytecode.addUserdataType(name.value));

    if (count > 32)
        CompileError::raise(root->location, "Exceeded userdata type limit in the compilation options");
}

// A large module fills its map of locals with tens of thousands of entries; sized from the source up
// front it skips the chain of doublings, each of which copies the map into fresh pages. Real programs
// bind a local about once every three or four lines. Folded values other than literals are a few per
// thousand lines, so their map grows as it needs.
static void presizeModuleMaps(Compiler& compiler, size_t lines)
{
    size_t perThreeLines = lines / 3;

    compiler.variables = DenseHashMap<AstLocal*, Compile::Variable>(nullptr, perThreeLines);
}

static void raiseToNative(CompileOptions& options)
{
    options.optimizationLevel = 2;
    options.typeInfoLevel = 1;
}

static bool needsTypeMap(const CompileOptions& options)
{
    return options.typeInfoLevel >= 1 || options.optimizationLevel >= 2;
}

static BuiltinVisitor makeBuiltinResolver(Compiler& compiler)
{
    return BuiltinVisitor(
        compiler.builtins, compiler.globals, compiler.variables, compiler.options, compiler.names, compiler.getBuiltinCandidates()
    );
}

// Brings top-level statement k into the caches ahead of a walk over it: its tree lies in the arena
// between the statement before it and its own node, which the parser makes last.
static void warmStatement(const Allocator* arena, AstStatBlock* root, size_t k)
{
    if (!arena || k >= root->body.size)
        return;

    AstStat* stat = root->body.data[k];
    const void* from = k > 0 ? static_cast<const void*>(root->body.data[k - 1]) : stat;
    arena->warm(from, stat + 1);
}

// Applies what the module walk found: a native function raises the optimization level, which below level 1 leaves
// the analyses of level 1 to walks of their own.
static void applyModuleWalk(
    Compiler& compiler,
    ModuleRuns& runs,
    ModuleAnalyses& analyses,
    const ModuleVisitor& visitor,
    bool walkedAnalyses,
    std::vector<size_t>& callEnds,
    AstStatBlock* root
)
{
    CompileOptions& options = compiler.options;

    // after the walk, as a name is only known once parsed; a global the module assigns stays written
    assignMutable(compiler.globals, compiler.names, options.mutableGlobalNames);

    if (visitor.hasNativeFunction)
        raiseToNative(options);

    if (options.optimizationLevel < 1)
        return;

    compiler.getfenvUsed = visitor.getfenvUsed;
    compiler.setfenvUsed = visitor.setfenvUsed;

    if (!walkedAnalyses)
    {
        root->visit(&analyses.escapes);
        root->visit(&analyses.shapes);
    }

    recordTableConstants(compiler.tableConstants, compiler.variables, analyses.escapes);

    // resolved later, each while its statement is in the caches for folding anyway
    if (walkedAnalyses && !needsTypeMap(options))
    {
        runs.calls = std::move(analyses.calls);
        runs.callEnds = std::move(callEnds);
        return;
    }

    BuiltinVisitor builtins = makeBuiltinResolver(compiler);

    if (walkedAnalyses)
        for (AstExprCall* call : analyses.calls)
            builtins.visit(call);
    else
        root->visit(&builtins);
}

// Everything that has to be known module-wide before the first function is compiled, after the module walk.
static void runAnalyses(Compiler& compiler, BytecodeBuilder& bytecode, AstNameTable& names, AstStatBlock* root, size_t lines)
{
    CompileOptions& options = compiler.options;

    if (options.optimizationLevel >= 2 && !compiler.getfenvUsed && !compiler.setfenvUsed)
    {
        compiler.builtinsFold = &compiler.builtins;
        compiler.builtinsFoldLibraryK = canFoldLibraryConstants(compiler, names, options);
    }

    registerUserdataTypes(compiler, bytecode, names, root);
    compiler.collectExportedClasses(root);

    if (needsTypeMap(options))
    {
        // the type map records a type about once every two lines, so a map of one slot per line skips its doublings
        compiler.exprTypes = DenseHashMap<AstExpr*, ExprType>(nullptr, lines);

        buildTypeMap(
            compiler.functionTypes,
            compiler.localTypes,
            compiler.exprTypes,
            root,
            options.vectorType,
            compiler.userdataTypes,
            compiler.builtinTypes,
            compiler.builtins,
            compiler.globals,
            options.libraryMemberTypeCallback,
            bytecode
        );
    }
}

std::unique_ptr<ModuleFolder> Compiler::makeFolder(std::vector<ExprConstantChange>* exprChanges, std::vector<LocalConstantChange>* localChanges)
{
    return std::make_unique<ModuleFolder>(
        constants,
        variables,
        localConstants,
        builtinsFold,
        builtinsFoldLibraryK,
        options.libraryMemberConstantCallback,
        names,
        tableConstants,
        exprChanges,
        localChanges
    );
}

// Below level 1 nothing is folded.
static std::unique_ptr<ModuleFolder> makeModuleFolder(Compiler& compiler)
{
    return compiler.options.optimizationLevel >= 1 ? compiler.makeFolder() : nullptr;
}

// Resolves the builtins of the calls that the walk listed for top-level statement k, from nextCall on, which is left
// at the first call of the statement after it.
static void resolveStatementCalls(BuiltinVisitor& builtins, const ModuleRuns& runs, size_t k, size_t& nextCall)
{
    for (; nextCall < runs.callEnds[k]; ++nextCall)
        builtins.visit(runs.calls[nextCall]);
}

// Readies the top-level statements, one after the other, for their functions to be compiled: resolves the builtins of
// each and folds it.
struct StatementPreparer
{
    const ModuleRuns& runs;
    const Allocator* arena;
    AstStatBlock* root;

    std::optional<BuiltinVisitor> builtins;
    std::unique_ptr<ModuleFolder> folder;
    size_t nextCall = 0;

    StatementPreparer(Compiler& compiler, const ModuleRuns& runs, const Allocator* arena, AstStatBlock* root)
        : runs(runs)
        , arena(arena)
        , root(root)
        , folder(makeModuleFolder(compiler))
    {
        if (!runs.callEnds.empty())
            builtins.emplace(makeBuiltinResolver(compiler));
    }

    void prepare(size_t k)
    {
        warmStatement(arena, root, k);

        if (builtins)
            resolveStatementCalls(*builtins, runs, k, nextCall);

        if (folder)
            folder->fold(root->body.data[k]);
    }
};

// the id of the first function of top-level statement k, as functions are numbered in the order they are compiled
static uint32_t firstFunctionOf(const ModuleRuns& runs, size_t k)
{
    return uint32_t(k > 0 ? runs.functionEnds[k - 1] : 0);
}

// Compiles the functions of top-level statement k; returns the flags they add to the main function.
static uint8_t compileStatementFunctions(Compiler& compiler, const ModuleRuns& runs, size_t k, uint8_t mainFlags)
{
    for (size_t next = firstFunctionOf(runs, k); next < runs.functionEnds[k]; ++next)
    {
        uint8_t protoflags = 0;
        compiler.compileFunction(runs.functions[next], protoflags);

        // a native function marks the main function too, unless the whole module is native
        if ((protoflags & VPF_NATIVE_FUNCTION) && !(mainFlags & VPF_NATIVE_MODULE))
            mainFlags |= VPF_NATIVE_FUNCTION;
    }

    return mainFlags;
}

// Compilers on several threads share the module's analyses, which none of them changes; they may not share what a
// single compiler would keep across functions: listings and remarks, an encoder, the type map, and the exports of the
// main function. Below level 2 what compiling a function finds out about it serves only the functions of the same
// top-level statement, which one thread compiles: inlining, and the results counted for its calls, are of level 2.
static bool canCompileInParallel(const Compiler& compiler, AstStatBlock* root)
{
    const CompileOptions& options = compiler.options;

    if (options.optimizationLevel > 1 || options.typeInfoLevel > 0 || !compiler.bytecode.writesBlobOnly())
        return false;

    if (compiler.userdataTypes.size() != 0 || compiler.exportedClassLocals.size() != 0)
        return false;

    for (AstStat* stat : root->body)
    {
        AstStatLocal* local = stat->as<AstStatLocal>();
        AstStatLocalFunction* function = stat->as<AstStatLocalFunction>();

        if ((local && local->isExported) || (function && function->name->isExported) || stat->is<AstStatClass>())
            return false;
    }

    return true;
}

// A thread's share of a large module's functions is worth starting the thread for from this many lines on.
static constexpr size_t kLinesPerThread = 4000;

static size_t statementLines(AstStat* stat)
{
    return stat->location.end.line - stat->location.begin.line + 1;
}

// The first statement of each run of top-level statements whose functions a thread of its own compiles, the runs about
// equally long; empty when the module is compiled on this thread alone.
static std::vector<size_t> findParallelRuns(const Compiler& compiler, AstStatBlock* root)
{
    size_t threads = std::min(size_t(std::max(FInt::VornCompileThreads.value, 1)), size_t(std::max(std::thread::hardware_concurrency(), 1u)));
    if (threads < 2 || root->body.size < 2 || !canCompileInParallel(compiler, root))
        return {};

    size_t totalLines = 0;
    for (AstStat* stat : root->body)
        totalLines += statementLines(stat);

    size_t runCount = std::min(threads, totalLines / kLinesPerThread);
    if (runCount < 2)
        return {};

    std::vector<size_t> starts = {0};
    size_t linesPerRun = totalLines / runCount;
    size_t lines = 0;

    for (size_t k = 0; k < root->body.size && starts.size() < runCount; ++k)
    {
        if (lines >= linesPerRun)
        {
            starts.push_back(k);
            lines = 0;
        }

        lines += statementLines(root->body.data[k]);
    }

    return starts.size() >= 2 ? starts : std::vector<size_t>();
}

// What a thread needs to resolve, fold and compile one run of statements into maps and a builder of its own. It is
// made on that thread, so that the runs start together and each fills memory of its own thread.
struct FunctionRunState
{
    FunctionRunAnalyses analyses;
    std::optional<BuiltinVisitor> builtins;
    std::unique_ptr<ModuleFolder> folder;

    BytecodeBuilder bytecode;
    std::unique_ptr<Compiler> compiler;

    FunctionRunState(Compiler& module, const ModuleRuns& runs, const ModuleFolder* moduleFolder, size_t first, size_t end)
    {
        if (!runs.callEnds.empty())
            builtins.emplace(analyses.builtins, module.globals, module.variables, module.options, module.names, *module.builtinCandidates);

        if (moduleFolder)
            folder = moduleFolder->fork(analyses.constants, analyses.localConstants);

        bytecode.startFunctionIdsAt(firstFunctionOf(runs, first));
        compiler = std::make_unique<Compiler>(bytecode, module, analyses);

        // sized like the module's, from the run's functions
        size_t functionCount = firstFunctionOf(runs, end) - firstFunctionOf(runs, first);
        compiler->functions = DenseHashMap<AstExprFunction*, Compiler::Function>(nullptr, functionCount + functionCount / 3 + 1);
    }
};

// One run of statements and, once compiled, what its thread made of it.
struct FunctionRun
{
    size_t first = 0;
    size_t end = 0;

    std::unique_ptr<FunctionRunState> state;
    std::exception_ptr error;
};

// The tree is not read ahead here: the arena may be written meanwhile, as names are interned, and the threads
// together wait for memory no longer than a single one reading ahead.
static void compileRun(Compiler& module, const ModuleRuns& runs, AstStatBlock* root, const ModuleFolder* moduleFolder, FunctionRun& run)
{
    try
    {
        run.state = std::make_unique<FunctionRunState>(module, runs, moduleFolder, run.first, run.end);
        FunctionRunState& state = *run.state;

        size_t nextCall = state.builtins && run.first > 0 ? runs.callEnds[run.first - 1] : 0;

        for (size_t k = run.first; k < run.end; ++k)
        {
            if (state.builtins)
                resolveStatementCalls(*state.builtins, runs, k, nextCall);

            if (state.folder)
                state.folder->foldFunctionBodies(root->body.data[k]);

            compileStatementFunctions(*state.compiler, runs, k, 0);
        }
    }
    catch (...)
    {
        run.error = std::current_exception();
    }
}

// The error of the first run that failed, which compiling the runs one after the other would have reported.
static void rethrowFirstError(const std::vector<FunctionRun>& parts)
{
    for (const FunctionRun& part : parts)
        if (part.error)
            std::rethrow_exception(part.error);
}

// Takes over, in order, what the runs folded and found out about their functions, as compiling them on this thread
// would have left it. The builtins each resolved are its functions' own: those of the main function's code are
// resolved apart.
static void absorbAnalyses(Compiler& compiler, std::vector<FunctionRun>& parts)
{
    for (FunctionRun& part : parts)
    {
        FunctionRunState& state = *part.state;

        compiler.absorbCompiledFunctions(*state.compiler);
        compiler.constants.absorb(state.analyses.constants);

        for (const auto& [local, value] : state.analyses.localConstants)
            compiler.localConstants[local] = value;
    }
}

// Runs job(0) to job(count - 1), each but the first on a thread of its own; a job whose thread could not be started
// runs on this one. The jobs must not throw.
template<typename Job>
static void inParallel(size_t count, const Job& job)
{
    std::vector<std::thread> threads;
    threads.reserve(count);

    for (size_t i = 1; i < count; ++i)
    {
        try
        {
            threads.emplace_back(job, i);
        }
        catch (const std::system_error&)
        {
            job(i);
        }
    }

    job(0);

    for (std::thread& thread : threads)
        thread.join();
}

// Resolves, folds and compiles each run on a thread of its own, then takes the runs over in order, so that function
// and string ids come out as compiling them one after the other would give them. The error reported is the first in
// order. The folder has folded the main function's code of every statement.
static void compileInParallel(Compiler& compiler, const ModuleRuns& runs, AstStatBlock* root, const std::vector<size_t>& starts, const ModuleFolder* folder)
{
    std::vector<FunctionRun> parts(starts.size());

    for (size_t i = 0; i < parts.size(); ++i)
    {
        parts[i].first = starts[i];
        parts[i].end = i + 1 < starts.size() ? starts[i + 1] : root->body.size;
    }

    // resolved before the threads share them
    if (!runs.callEnds.empty())
        compiler.getBuiltinCandidates();

    {
        SharedNameTable sharedNames(compiler.names);
        inParallel(parts.size(), [&](size_t i) { compileRun(compiler, runs, root, folder, parts[i]); });
    }

    rethrowFirstError(parts);

    // The strings get the module's ids in order. Then each run's functions are rewritten with them on a thread each,
    // while this one takes over what the runs know of their functions.
    std::vector<std::vector<uint32_t>> stringIds;
    for (FunctionRun& part : parts)
        stringIds.push_back(compiler.bytecode.addStringsOf(part.state->bytecode));

    inParallel(
        parts.size() + 1,
        [&](size_t job)
        {
            if (job == 0)
                return absorbAnalyses(compiler, parts);

            FunctionRun& part = parts[job - 1];

            try
            {
                part.state->bytecode.renumberStrings(firstFunctionOf(runs, part.first), stringIds[job - 1]);
            }
            catch (...)
            {
                part.error = std::current_exception();
            }
        }
    );

    rethrowFirstError(parts);

    for (FunctionRun& part : parts)
        compiler.bytecode.takeFunctions(part.state->bytecode, firstFunctionOf(runs, part.first));
}

// Resolves the builtins of the calls in the main function's code, leaving those in function bodies.
struct MainFunctionCalls : AstVisitor
{
    BuiltinVisitor& builtins;

    explicit MainFunctionCalls(BuiltinVisitor& builtins)
        : builtins(builtins)
    {
    }

    bool visit(AstExprCall* node) override
    {
        builtins.visit(node);
        return true;
    }

    bool visit(AstExprFunction*) override
    {
        return false;
    }
};

// Resolves the builtins of one top-level statement after the other, folds it and compiles its functions, so that the
// statement is read from memory once for all three; or, for a large module, folds the main function's code of every
// statement and leaves the rest to several threads. Returns the flags that the functions add to the main function.
static uint8_t compileModuleFunctions(Compiler& compiler, const ModuleRuns& runs, const Allocator* arena, AstStatBlock* root, uint8_t mainFlags)
{
    std::vector<size_t> starts = findParallelRuns(compiler, root);

    if (starts.empty())
    {
        StatementPreparer preparer(compiler, runs, arena, root);

        for (size_t k = 0; k < root->body.size; ++k)
        {
            preparer.prepare(k);
            mainFlags = compileStatementFunctions(compiler, runs, k, mainFlags);
        }

        return mainFlags;
    }

    // a statement's main function code is a few nodes at the end of its tree, which are not worth reading ahead
    std::optional<BuiltinVisitor> builtins;
    if (!runs.callEnds.empty())
        builtins.emplace(makeBuiltinResolver(compiler));

    std::unique_ptr<ModuleFolder> folder = makeModuleFolder(compiler);

    for (AstStat* stat : root->body)
    {
        if (builtins)
        {
            MainFunctionCalls calls(*builtins);
            stat->visit(&calls);
        }

        if (folder)
            folder->foldMainFunctionCode(stat);
    }

    // a module compiled in parallel has no native function, which would have raised it to level 2
    compileInParallel(compiler, runs, root, starts, folder.get());
    return mainFlags;
}

// The module walk, from the first statement on; made once the header hot comments, which may set the optimization
// level, are known.
struct ModuleCompilation::Walk
{
    Compiler compiler;
    uint8_t mainFlags;
    bool walkedAnalyses;

    ModuleRuns runs;
    ModuleAnalyses analyses;
    ModuleVisitor visitor;
    std::vector<size_t> callEnds;

    // A large module's statements are walked on a thread of its own, while the parser goes on. The parser's thread
    // alone reads the name table, so it resolves the names the walk compares and hands them over with each statement.
    struct HandedOver
    {
        AstStat* stat;
        FenvNames fenvNames;
    };

    bool walkerWanted;
    std::thread walker;
    std::mutex lock;
    std::condition_variable changed;
    std::vector<HandedOver> handedOver; // not yet taken by the walker
    bool walkerWaiting = false;
    bool closed = false;
    std::exception_ptr failure;
    // resolved on the parser's thread
    FenvNames handedFenvNames;

    Walk(BytecodeBuilder& bytecode, AstNameTable& names, const CompileOptions& options, uint8_t mainFlags, size_t expectedLines)
        : compiler(bytecode, options, names)
        , mainFlags(mainFlags)
        , walkedAnalyses(options.optimizationLevel >= 1)
        , analyses{TableMutationTracker{compiler.variables}, ShapeVisitor{&compiler.tableShapes}, {}}
        , visitor(compiler, runs.functions, walkedAnalyses ? &analyses : nullptr)
        , walkerWanted(expectedLines >= kLinesForWalker)
    {
        presizeModuleMaps(compiler, expectedLines);
    }

    ~Walk()
    {
        stopWalker();
    }

    // A thread for the walk repays itself from this many lines on.
    static constexpr size_t kLinesForWalker = 20000;

    void walk(AstStat* stat)
    {
        visitor.fenvNames.resolve(compiler.names);
        walkResolved(stat);
    }

    void walkResolved(AstStat* stat)
    {
        stat->visit(&visitor);
        runs.functionEnds.push_back(runs.functions.size());

        if (walkedAnalyses)
            callEnds.push_back(analyses.calls.size());
    }

    // on the parser's thread
    void handOver(AstStat* stat)
    {
        if (walkerWanted && !walker.joinable())
            startWalker();

        if (!walker.joinable())
            return walk(stat);

        handedFenvNames.resolve(compiler.names);

        bool wake;
        {
            std::lock_guard<std::mutex> guard(lock);
            handedOver.push_back({stat, handedFenvNames});
            wake = walkerWaiting;
        }

        if (wake)
            changed.notify_one();
    }

    void startWalker()
    {
        walkerWanted = false;

        try
        {
            walker = std::thread(&Walk::runWalker, this);
        }
        catch (const std::system_error&)
        {
            // the statements are walked on the parser's thread
        }
    }

    void runWalker()
    {
        std::vector<HandedOver> taken;

        for (;;)
        {
            {
                std::unique_lock<std::mutex> guard(lock);
                walkerWaiting = true;
                changed.wait(guard, [this] { return !handedOver.empty() || closed; });
                walkerWaiting = false;

                if (handedOver.empty())
                    return;

                taken.swap(handedOver);
            }

            for (const HandedOver& item : taken)
            {
                if (failure)
                    break;

                try
                {
                    visitor.fenvNames = item.fenvNames;
                    walkResolved(item.stat);
                }
                catch (...)
                {
                    failure = std::current_exception();
                }
            }

            taken.clear();
        }
    }

    void stopWalker()
    {
        if (!walker.joinable())
            return;

        {
            std::lock_guard<std::mutex> guard(lock);
            closed = true;
        }

        changed.notify_one();
        walker.join();
    }

    // Waits until everything handed over is walked.
    void finishHandedOver()
    {
        stopWalker();

        if (failure)
            std::rethrow_exception(failure);
    }
};

ModuleCompilation::ModuleCompilation(BytecodeBuilder& bytecode, AstNameTable& names, const CompileOptions& options, size_t expectedLines)
    : bytecode(bytecode)
    , names(names)
    , options(options)
    , expectedLines(expectedLines)
{
}

ModuleCompilation::~ModuleCompilation() = default;

void ModuleCompilation::begin(const std::vector<HotComment>& hotcomments)
{
    CompileOptions moduleOptions = options;
    uint8_t mainFlags = isNativeModule(hotcomments, moduleOptions) ? VPF_NATIVE_MODULE : 0;

    state = std::make_unique<Walk>(bytecode, names, moduleOptions, mainFlags, expectedLines);
}

void ModuleCompilation::walk(AstStat* stat, const std::vector<HotComment>& hotcomments)
{
    if (!state)
        begin(hotcomments);

    state->handOver(stat);
}

void ModuleCompilation::finish(const ParseResult& parseResult)
{
    AstStatBlock* root = parseResult.root;

    if (!state)
        begin(parseResult.hotcomments);

    state->finishHandedOver();

    // the statements not handed over are walked now, each read ahead from the arena
    for (size_t k = state->runs.functionEnds.size(); k < root->body.size; ++k)
    {
        warmStatement(parseResult.arena, root, k);
        state->walk(root->body.data[k]);
    }

    VORN_ASSERT(state->runs.functionEnds.size() == root->body.size);

    Compiler& compiler = state->compiler;
    ModuleRuns& runs = state->runs;
    applyModuleWalk(compiler, runs, state->analyses, state->visitor, state->walkedAnalyses, state->callEnds, root);

    // sized like the maps above, from the function list and the main function
    size_t functionCount = runs.functions.size() + 1;
    compiler.functions = DenseHashMap<AstExprFunction*, Compiler::Function>(nullptr, functionCount + functionCount / 3 + 1);

    runAnalyses(compiler, bytecode, names, root, parseResult.lines);
    uint8_t mainFlags = compileModuleFunctions(compiler, runs, parseResult.arena, root, state->mainFlags);

    AstExprFunction main(
        root->location, AstArray<AstAttr*>(), AstArray<AstGenericType*>(), AstArray<AstGenericTypePack*>(), nullptr, AstArray<AstLocal*>(),
        /* vararg= */ true, Location(), root, /* functionDepth= */ 0, AstName()
    );

    uint32_t mainid = compiler.compileFunction(&main, mainFlags);

    bytecode.setMainFunction(mainid);
    bytecode.finalize();
}

void compileOrThrow(BytecodeBuilder& bytecode, const ParseResult& parseResult, AstNameTable& names, const CompileOptions& options)
{
    ModuleCompilation compilation(bytecode, names, options, parseResult.lines);
    compilation.finish(parseResult);
}

void compileOrThrow(BytecodeBuilder& bytecode, const std::string& source, const CompileOptions& options, const ParseOptions& parseOptions)
{
    Allocator allocator;
    AstNameTable names(allocator);
    ParseResult result = Parser::parse(source.c_str(), source.size(), names, allocator, parseOptions);

    if (!result.errors.empty())
        throw ParseErrors(result.errors);

    compileOrThrow(bytecode, result, names, options);
}

std::string compile(const std::string& source, const CompileOptions& options, const ParseOptions& parseOptions, BytecodeEncoder* encoder)
{
    Allocator allocator;
    AstNameTable names(allocator);
    ParseResult result = Parser::parse(source.c_str(), source.size(), names, allocator, parseOptions);

    if (!result.errors.empty())
    {
        // only the first error is reported
        const ParseError& error = result.errors.front();
        return BytecodeBuilder::getError(format(":%d: %s", int(error.getLocation().begin.line + 1), error.what()));
    }

    try
    {
        BytecodeBuilder bcb(encoder);
        compileOrThrow(bcb, result, names, options);

        return bcb.getBytecode();
    }
    catch (CompileError& e)
    {
        return BytecodeBuilder::getError(format(":%d: %s", int(e.getLocation().begin.line + 1), e.what()));
    }
}

static Constant* toConstant(CompileConstant* constant)
{
    return reinterpret_cast<Constant*>(constant);
}

void setCompileConstantNil(CompileConstant* constant)
{
    toConstant(constant)->type = Constant::Type_Nil;
}

void setCompileConstantBoolean(CompileConstant* constant, bool b)
{
    Constant* target = toConstant(constant);
    target->type = Constant::Type_Boolean;
    target->valueBoolean = b;
}

void setCompileConstantNumber(CompileConstant* constant, double n)
{
    Constant* target = toConstant(constant);
    target->type = Constant::Type_Number;
    target->valueNumber = n;
}

void setCompileConstantInteger64(CompileConstant* constant, int64_t l)
{
    Constant* target = toConstant(constant);
    target->type = Constant::Type_Integer;
    target->valueInteger = l;
}

void setCompileConstantVector(CompileConstant* constant, float x, float y, float z, float w)
{
    Constant* target = toConstant(constant);
    target->type = Constant::Type_Vector;
    target->valueVector[0] = x;
    target->valueVector[1] = y;
    target->valueVector[2] = z;
    target->valueVector[3] = w;
}

void setCompileConstantString(CompileConstant* constant, const char* s, size_t l)
{
    if (l > std::numeric_limits<unsigned int>::max())
        CompileError::raise({}, "Exceeded custom string constant length limit");

    // the caller keeps the text alive
    Constant* target = toConstant(constant);
    target->type = Constant::Type_String;
    target->stringLength = unsigned(l);
    target->valueString = s;
}

void escapeAndAppend(std::string& buffer, const char* text, size_t length)
{
    if (memchr(text, '%', length) == nullptr)
    {
        buffer.append(text, length);
        return;
    }

    for (size_t i = 0; i < length; ++i)
    {
        buffer.push_back(text[i]);

        if (text[i] == '%')
            buffer.push_back('%');
    }
}

} // namespace Vorn
