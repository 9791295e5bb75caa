#include "Vorn/Compiler.h"

#include "CompilerCore.h"

#include "Vorn/Common.h"
#include "Vorn/Parser.h"
#include "Vorn/StringUtils.h"

#include <stdarg.h>
#include <stdlib.h>
#include <string.h>

#include <limits>
#include <optional>

// Limits and switches read by the compiler.
VORN_FASTINTVARIABLE(VornCompileLoopUnrollThreshold, 25)
VORN_FASTINTVARIABLE(VornCompileLoopUnrollThresholdMaxBoost, 300)
VORN_FASTINTVARIABLE(VornCompileInlineThreshold, 25)
VORN_FASTINTVARIABLE(VornCompileInlineThresholdMaxBoost, 300)
VORN_FASTINTVARIABLE(VornCompileInlineDepth, 5)
VORN_FASTFLAGVARIABLE(VornCompileStringInterpTargetTop)
VORN_FASTFLAGVARIABLE(VornEmitCallFeedback)

namespace Vorn
{

using namespace Vorn::Compile;

CompileError::CompileError(const Location& location, std::string message)
    : location(location)
    , message(std::move(message))
{
}

CompileError::~CompileError() throw()
{
}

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
    std::vector<size_t> functionEnds; // one past the last function of each statement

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

// The module's first walk, run before anything is compiled. Besides tracking values it lists every function
// expression innermost first, so each is compiled before the functions that create it, notes uses of the globals
// getfenv and setfenv and, when given the analyses, feeds them. One walk in place of six spares passes over a
// tree that, for a large module, is far bigger than the caches.
struct ModuleVisitor : ValueVisitor
{
    std::vector<AstExprFunction*>& functions;
    bool hasNativeFunction = false;

    AstName getfenvName;
    AstName setfenvName;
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

    // The walk may run while the module is still parsed, so either name can first occur in any statement: until
    // found, each is looked up again before a statement is walked.
    void resolveFenvNames(const AstNameTable& names)
    {
        if (!getfenvName.value)
            getfenvName = names.get("getfenv");

        if (!setfenvName.value)
            setfenvName = names.get("setfenv");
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
        getfenvUsed |= node->name == getfenvName;
        setfenvUsed |= node->name == setfenvName;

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

    auto allowsFolding = [&](const char* library) {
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
    return BuiltinVisitor(compiler.builtins, compiler.globals, compiler.variables, compiler.options, compiler.names, compiler.getBuiltinCandidates());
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
static void applyModuleWalk(Compiler& compiler, ModuleRuns& runs, ModuleAnalyses& analyses, const ModuleVisitor& visitor, bool walkedAnalyses,
    std::vector<size_t>& callEnds, AstStatBlock* root)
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

        buildTypeMap(compiler.functionTypes, compiler.localTypes, compiler.exprTypes, root, options.vectorType, compiler.userdataTypes,
            compiler.builtinTypes, compiler.builtins, compiler.globals, options.libraryMemberTypeCallback, bytecode);
    }
}

std::unique_ptr<ModuleFolder> Compiler::makeFolder(std::vector<ExprConstantChange>* exprChanges, std::vector<LocalConstantChange>* localChanges)
{
    return std::make_unique<ModuleFolder>(constants, variables, localConstants, builtinsFold, builtinsFoldLibraryK,
        options.libraryMemberConstantCallback, names, tableConstants, exprChanges, localChanges);
}

// Below level 1 nothing is folded.
static std::unique_ptr<ModuleFolder> makeModuleFolder(Compiler& compiler)
{
    return compiler.options.optimizationLevel >= 1 ? compiler.makeFolder() : nullptr;
}

// Resolves the builtins of one top-level statement after the other, folds it and compiles its functions, so that the
// statement is read from memory once for all three. Returns the flags that the functions add to the main function.
static uint8_t compileModuleFunctions(Compiler& compiler, const ModuleRuns& runs, const Allocator* arena, AstStatBlock* root, uint8_t mainFlags)
{
    std::optional<BuiltinVisitor> builtins;
    if (!runs.callEnds.empty())
        builtins.emplace(makeBuiltinResolver(compiler));

    std::unique_ptr<ModuleFolder> folder = makeModuleFolder(compiler);
    size_t nextCall = 0;
    size_t nextFunction = 0;

    for (size_t k = 0; k < root->body.size; ++k)
    {
        warmStatement(arena, root, k);

        if (builtins)
            for (; nextCall < runs.callEnds[k]; ++nextCall)
                builtins->visit(runs.calls[nextCall]);

        if (folder)
            folder->fold(root->body.data[k]);

        for (; nextFunction < runs.functionEnds[k]; ++nextFunction)
        {
            uint8_t protoflags = 0;
            compiler.compileFunction(runs.functions[nextFunction], protoflags);

            // a native function marks the main function too, unless the whole module is native
            if ((protoflags & VPF_NATIVE_FUNCTION) && !(mainFlags & VPF_NATIVE_MODULE))
                mainFlags |= VPF_NATIVE_FUNCTION;
        }
    }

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

    Walk(BytecodeBuilder& bytecode, AstNameTable& names, const CompileOptions& options, uint8_t mainFlags, size_t expectedLines)
        : compiler(bytecode, options, names)
        , mainFlags(mainFlags)
        , walkedAnalyses(options.optimizationLevel >= 1)
        , analyses{TableMutationTracker{compiler.variables}, ShapeVisitor{&compiler.tableShapes}, {}}
        , visitor(compiler, runs.functions, walkedAnalyses ? &analyses : nullptr)
    {
        presizeModuleMaps(compiler, expectedLines);
    }

    void walk(AstStat* stat)
    {
        visitor.resolveFenvNames(compiler.names);
        stat->visit(&visitor);
        runs.functionEnds.push_back(runs.functions.size());

        if (walkedAnalyses)
            callEnds.push_back(analyses.calls.size());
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

    state->walk(stat);
}

void ModuleCompilation::finish(const ParseResult& parseResult)
{
    AstStatBlock* root = parseResult.root;

    if (!state)
        begin(parseResult.hotcomments);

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

    AstExprFunction main(root->location, AstArray<AstAttr*>(), AstArray<AstGenericType*>(), AstArray<AstGenericTypePack*>(), nullptr,
        AstArray<AstLocal*>(),
        /* vararg= */ true, Location(), root, /* functionDepth= */ 0, AstName());

    uint32_t mainid = compiler.compileFunction(&main, mainFlags);

    // The compiler's maps are done with; let go before the finished blob is built, so that the
    // peak holds the blob or the maps, not both.
    state.reset();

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
