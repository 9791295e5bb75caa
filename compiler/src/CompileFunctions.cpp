// Functions, registers, locals, upvalues and the export table.
#include "CompilerCore.h"

#include "CostModel.h"

#include "Vorn/Common.h"

// Compiles one function at a time from parameters to finished prototype, and keeps the records of
// which local sits in which register and which outer locals are reached as upvalues. Nested
// functions must be compiled before the ones that contain them: that marks written outer locals as
// captured before pushLocal records them, and leaves the ids and upvalue lists that closure
// creation reads. localStack, upvals and the other per-function fields are shared by the methods
// and reset when a function ends. A top-level function with exports ends by freezing and returning
// the export table.
VORN_FASTFLAG(VornExportValueSyntax)
VORN_FASTFLAG(DebugVornUserDefinedClasses)
VORN_FASTFLAG(DebugVornNoInline)
VORN_FASTFLAG(VornEmitCallFeedback)

namespace Vorn
{

using namespace Vorn::Compile;

// A made-up local stands for the export table, so that registers, captures and upvalues can treat
// it like a local from the source.
static AstLocal makeExportLocal(AstNameTable& names)
{
    return AstLocal(names.getOrAdd("__EXP"), Location(), nullptr, 0, 0, /* isConst= */ true, nullptr);
}

Compiler::Compiler(BytecodeBuilder& bytecode, const CompileOptions& options, AstNameTable& names)
    : bytecode(bytecode)
    , options(options)
    , functions(nullptr)
    , locals(nullptr)
    , globals(AstName())
    , variables(nullptr)
    , localConstants(nullptr)
    , tableConstants(nullptr)
    , tableShapes(nullptr)
    , builtins(nullptr)
    , userdataTypes(AstName())
    , functionTypes(nullptr)
    , localTypes(nullptr)
    , exprTypes(nullptr)
    , inlineBuiltins(nullptr)
    , builtinTypes(options.vectorType)
    , names(names)
    , exportLocal(makeExportLocal(names))
    , exportedClasses(nullptr)
{
    localStack.reserve(16);
    upvals.reserve(16);
}

// Collects the upvalues whose reads were folded, so that they stay in the debug information: the locals of enclosing
// functions read here or in a nested function, which reaches them through this one. Its own locals that nested
// functions read are no upvalues of its own.
struct ConstUpvalueVisitor : AstVisitor
{
    Compiler* self;
    size_t functionDepth;
    // May hold the same local several times; getUpval later gives each one a single slot.
    std::vector<AstLocal*> upvals;

    ConstUpvalueVisitor(Compiler* self, size_t functionDepth)
        : self(self)
        , functionDepth(functionDepth)
    {
    }

    bool visit(AstExprLocal* node) override
    {
        if (node->upvalue && node->local->functionDepth < functionDepth && self->isConstant(node))
            upvals.push_back(node->local);

        return false;
    }
};

struct ReturnVisitor : AstVisitor
{
    Compiler* self;
    // Starts out true and can just be cleared, so a body without any return would pass.
    // compileFunction runs this visitor only on bodies that always terminate.
    bool returnsOne = true;

    explicit ReturnVisitor(Compiler* self)
        : self(self)
    {
    }

    bool visit(AstStatReturn* node) override
    {
        // return, return a, b and return ... all clear the flag, since they don't give exactly one
        // value for certain.
        if (node->list.size != 1 || self->isExprMultRet(node->list.data[0]))
            returnsOne = false;

        return false;
    }
};

// Stops after the first statement that ends control flow, as those behind it can't be reached. The
// result tells the caller whether a final return is still needed.
static bool compileBody(Compiler& compiler, AstStatBlock* body)
{
    bool terminates = false;

    for (AstStat* stat : body->body)
    {
        compiler.compileStat(stat);

        if (alwaysTerminates(compiler.constants, stat))
        {
            terminates = true;
            break;
        }
    }

    return terminates;
}

// Emits the whole function between beginFunction and endFunction, then stores its id, its upvalues
// and the facts that inlining needs. Flags are added to protoflags, so those set by the caller are
// kept. The returned id is what closures refer to.
uint32_t Compiler::compileFunction(AstExprFunction* func, uint8_t& protoflags)
{
    if (FFlag::VornExportValueSyntax.value)
        currentFunction = func;

    RegScope rs(this);

    bool self = func->self != nullptr;
    unsigned int selfCount = self ? 1 : 0;
    // The implicit self takes the first parameter register: function t:m(a, b) has three
    // parameters, with a at args + 1.
    unsigned int numparams = unsigned(func->args.size) + selfCount;

    // checked before the count is narrowed to the builder's 8-bit field
    if (regTop + numparams > kMaxRegisterCount)
        raiseOutOfRegisters(func, numparams);

    uint32_t fid = bytecode.beginFunction(uint8_t(numparams), func->vararg);

    if (options.debugLevel >= 1)
        bytecode.setDebugLine(func->location.begin.line + 1);

    if (func->vararg)
        bytecode.emitABC(VOP_PREPVARARGS, uint8_t(numparams), 0, 0);

    uint8_t args = allocReg(func, numparams);

    if (func->self)
        pushLocal(func->self, args, ~0u);

    for (size_t i = 0; i < func->args.size; ++i)
        pushLocal(func->args.data[i], uint8_t(args + selfCount + i), ~0u);

    // Marks where the parameters end on the local stack. popLocals uses it to leave them out of
    // the local type ranges.
    argCount = localStack.size();
    currentFunction = func;

    bool terminates = compileBody(*this, func->body);

    bool exportsValues = !exportedLocals.empty() || exportedClasses.size() != 0;

    if (FFlag::VornExportValueSyntax.value)
    {
        if (options.debugLevel >= 1)
            bytecode.setDebugLine(func->body->location.end.line + 1);

        // compileExportTable emits its own return, so this branch adds none.
        if (exportsValues && func->functionDepth == 0 && blockDepth == 0 && loops.empty())
            compileExportTable();
        else if (!terminates)
        {
            // Captured locals are closed before RETURN, while their registers still hold the
            // values. The operand 1 encodes zero returned values, as counts are stored plus one.
            closeLocals(0);
            bytecode.emitABC(VOP_RETURN, 0, 1, 0);
        }
    }
    else if (!terminates)
    {
        if (options.debugLevel >= 1)
            bytecode.setDebugLine(func->body->location.end.line + 1);

        closeLocals(0);
        bytecode.emitABC(VOP_RETURN, 0, 1, 0);
    }

    // Folded reads emit no upvalue access, so these locals would be missing from upvals. They must
    // be added before the names, the types and the upvalue count are written below.
    if (options.optimizationLevel >= 1 && options.debugLevel >= 2)
    {
        ConstUpvalueVisitor cuv(this, func->functionDepth);
        func->body->visit(&cuv);

        for (AstLocal* local : cuv.upvals)
            getUpval(local);
    }

    bytecode.setDebugFunctionLineDefined(func->location.begin.line + 1);

    if (options.debugLevel >= 1 && func->debugName.value)
        bytecode.setDebugFunctionName(BytecodeBuilder::StringRef{func->debugName.value, strlen(func->debugName.value)});

    // Names are written in upvalue order, since the position is what links a name to its slot.
    if (options.debugLevel >= 2)
        for (AstLocal* l : upvals)
            bytecode.pushDebugUpval(BytecodeBuilder::StringRef{l->name.value, strlen(l->name.value)});

    if (options.typeInfoLevel >= 1)
        for (AstLocal* l : upvals)
        {
            const VornBytecodeType* type = localTypes.find(l);
            bytecode.pushUpvalTypeInfo(type ? *type : VBT_ANY);
        }

    // the ranges of the top-level locals end before the jumps are expanded, so that expansion remaps them
    popLocals(0);

    if (options.optimizationLevel >= 1)
        bytecode.foldJumps();

    if (!bytecode.expandJumps())
        CompileError::raise(func->location, "Exceeded jump distance limit; simplify the code to compile");

    // Counted after the expansion, which can add instructions.
    if (bytecode.getInstructionCount() > kMaxInstructionCount)
        CompileError::raise(func->location, "Exceeded function instruction limit; split the function into parts to compile");

    if (std::string* typeInfo = functionTypes.find(func))
        bytecode.setFunctionTypeInfo(*typeInfo);

    // Top-level code without a loop runs straight through once, so compiling it to native code
    // would hardly pay.
    if (func->functionDepth == 0 && !hasLoops)
        protoflags |= VPF_NATIVE_COLD;

    if (func->hasNativeAttribute())
        protoflags |= VPF_NATIVE_FUNCTION;

    // Zero means that no cost was worked out; the inlining part below then computes it.
    uint64_t cost = 0;

    if (!hasMultRetReturn && !getfenvUsed && !setfenvUsed && FFlag::VornEmitCallFeedback.value && upvals.empty())
    {
        protoflags |= VPF_HAS_COST;
        cost = modelCost(func->body, func->args.data, func->args.size, builtins, constants);
    }

    bytecode.endFunction(uint8_t(stackSize), uint8_t(upvals.size()), protoflags, cost);

    // The upvalue list is appended to one shared array, and the function keeps an offset and a
    // count. If the array holds 5 entries and this function has 2, it owns entries 5 and 6.
    Function& f = functions[func];
    f.id = fid;
    f.upvalOffset = uint32_t(functionUpvals.size());
    f.upvalCount = uint32_t(upvals.size());
    functionUpvals.insert(functionUpvals.end(), upvals.begin(), upvals.end());

    if (options.optimizationLevel >= 2 && !func->vararg && !func->self && !getfenvUsed && !setfenvUsed)
    {
        f.canInline = !(FFlag::DebugVornNoInline.value && func->hasAttribute(AstAttr::Type::DebugNoinline));
        f.stackSize = stackSize;
        f.costModel = cost ? cost : modelCost(func->body, func->args.data, func->args.size, builtins, constants);

        // A body that can run off its end returns nothing on that path, so it can't be said to
        // return one value.
        if (alwaysTerminates(constants, func->body))
        {
            ReturnVisitor returnVisitor(this);
            func->body->visit(&returnVisitor);
            f.returnsOne = returnVisitor.returnsOne;
        }
    }

    // finished functions leave their locals behind; emptied now and then, in place, the map stays small
    if (locals.size() >= kLocalsKeptAcrossFunctions)
        locals.clear(/* thresholdToDestroy= */ locals.slotCount());

    // Clears the per-function state for the next function.
    upvals.clear();
    stackSize = 0;
    argCount = 0;
    hasLoops = false;
    hasMultRetReturn = false;
    currentFunction = nullptr;

    return fid;
}

void Compiler::raiseOutOfRegisters(AstNode* node, unsigned int count)
{
    CompileError::raise(node->location, "Out of registers when trying to allocate %d registers: exceeded limit %d", int(count), kMaxRegisterCount);
}

// Ties a local to a register that is already allocated. Passing ~0u as allocpc means that the
// register became live at the current position. A local may be pushed again after it was popped,
// but not while it is still allocated.
void Compiler::pushLocal(AstLocal* local, uint8_t reg, unsigned int allocpc)
{
    if (localStack.size() >= kMaxLocalCount)
        CompileError::raise(
            local->location, "Out of local registers when trying to allocate %s: exceeded limit %d", local->name.value, kMaxLocalCount);

    localStack.push_back(local);

    Local& l = locals[local];
    VORN_ASSERT(!l.allocated);

    l.reg = reg;
    l.allocated = true;
    // The capture state is copied at this moment, and popLocals subtracts the same copy, so the
    // running count stays balanced.
    l.captured = isCaptured(local);
    capturedLocalCount += l.captured;
    l.debugpc = bytecode.getDebugPC();
    l.allocpc = allocpc == ~0u ? l.debugpc : allocpc;
}

// One instruction closes the given register and those above it, so the lowest captured one is
// enough: with captures in 7 and 4 it is emitted for 4. Nothing is emitted when no local from
// start on is captured.
void Compiler::closeCapturedLocals(size_t start)
{
    bool captured = false;
    uint8_t captureReg = kInvalidReg;

    for (size_t i = start; i < localStack.size(); ++i)
    {
        const Local* l = locals.find(localStack[i]);
        VORN_ASSERT(l);

        if (l->captured)
        {
            captured = true;
            captureReg = std::min(captureReg, l->reg);
        }
    }

    if (captured)
        bytecode.emitABC(VOP_CLOSEUPVALS, captureReg, 0, 0);
}

// Ends the records of the locals from start on and writes their debug and type ranges up to the
// current position. It emits no code, so captured locals have to be closed separately beforehand.
void Compiler::popLocals(size_t start)
{
    if (start >= localStack.size())
        return;

    for (size_t i = start; i < localStack.size(); ++i)
    {
        AstLocal* local = localStack[i];
        Local* l = locals.find(local);
        VORN_ASSERT(l && l->allocated);

        l->allocated = false;
        capturedLocalCount -= l->captured;

        if (options.debugLevel >= 2)
            bytecode.pushDebugLocal(
                BytecodeBuilder::StringRef{local->name.value, strlen(local->name.value)}, l->reg, l->debugpc, bytecode.getDebugPC());

        // i is a position on the stack, so positions below argCount are parameters.
        if (options.typeInfoLevel >= 1 && i >= argCount)
        {
            const VornBytecodeType* type = localTypes.find(local);
            bytecode.pushLocalTypeInfo(type ? *type : VBT_ANY, l->reg, l->allocpc, bytecode.getDebugPC());
        }
    }

    localStack.resize(start);
}

// Returns the local's slot in the current function and adds it on first use. The slot is the
// position in upvals, so entries must not be reordered while the function is being compiled.
uint8_t Compiler::getUpval(AstLocal* local)
{
    for (size_t uid = 0; uid < upvals.size(); ++uid)
        if (upvals[uid] == local)
            return uint8_t(uid);

    if (upvals.size() >= kMaxUpvalueCount)
        CompileError::raise(
            local->location, "Out of upvalue registers when trying to allocate %s: exceeded limit %d", local->name.value, kMaxUpvalueCount);

    // a written local is shared by reference, so its register has to be closed when it leaves scope
    if (isLocalWritten(local))
    {
        // the local belongs to a function compiled later, so it is counted as captured when pushed there
        VORN_ASSERT(getLocalReg(local) < 0); // see capturedLocalCount
        markCaptured(local);
    }

    upvals.push_back(local);

    return uint8_t(upvals.size() - 1);
}

// The result points into functionUpvals and is valid until the next finished function is appended
// there.
AstArray<AstLocal*> Compiler::getUpvals(const Function& f)
{
    return {functionUpvals.data() + f.upvalOffset, f.upvalCount};
}

// A local without an entry counts as unwritten.
bool Compiler::isLocalWritten(AstLocal* local) const
{
    const Variable* v = variables.find(local);
    return v && v->written;
}

// Records an exported local once its position is accepted. A non-empty list makes compileFunction
// end the top-level function with the export table.
void Compiler::checkExportedLocal(AstLocal* local, const Location& location)
{
    if (!local->isExported)
        return;

    if (!currentFunction || currentFunction->functionDepth != 0 || blockDepth != 0 || !loops.empty())
        CompileError::raise(location, "'export' may only be applied to top-level statements");

    exportedLocals.push_back(local);
}

// Exported class locals are left out, so they are read from their register or upvalue like
// ordinary locals.
bool Compiler::isExportedRead(AstLocal* local) const
{
    return FFlag::VornExportValueSyntax.value && local->isExported && !exportedClassLocals.contains(local);
}

void Compiler::ensureExportTable(AstNode* node)
{
    if (locals.contains(&exportLocal))
        return;

    uint8_t reg = allocReg(node, 1);

    bytecode.emitABC(VOP_NEWTABLE, reg, 0, 0);
    bytecode.emitAux(0);

    pushLocal(&exportLocal, reg, ~0u);
}

// In the function that owns the table this is its home register. Elsewhere it is a temporary copy
// of the reference, which lasts as long as the caller's register scope.
uint8_t Compiler::getExportTableReg(AstNode* node)
{
    int reg = getLocalReg(&exportLocal);
    if (reg >= 0)
        return uint8_t(reg);

    uint8_t uid = getUpval(&exportLocal);
    uint8_t target = allocReg(node, 1);

    bytecode.emitABC(VOP_GETUPVAL, target, uid, 0);

    return target;
}

// Emits the equivalent of return table.freeze(exports). The table may already exist through
// ensureExportTable; otherwise it is created here, sized for the known exports.
void Compiler::compileExportTable()
{
    if (!locals.contains(&exportLocal))
    {
        uint8_t reg = allocReg(currentFunction, 1);

        bytecode.emitABC(VOP_NEWTABLE, reg, getTableSizeCode(exportedClasses.size() + exportedLocals.size()), 0);
        bytecode.emitAux(0);

        pushLocal(&exportLocal, reg, ~0u);
    }

    int exportReg = getLocalReg(&exportLocal);
    uint8_t table = exportReg >= 0 ? uint8_t(exportReg) : kInvalidReg;

    if (FFlag::DebugVornUserDefinedClasses.value)
        for (auto& [local, reg] : exportedClasses)
        {
            int32_t cid = addStringConstant(toStringRef(local->name), currentFunction->location);
            bytecode.emitABC(VOP_SETTABLEKS, reg, table, bytecode.getConstantHashByte(cid));
            bytecode.emitAux(cid);
        }

    // A call needs consecutive registers: the function in reg and its argument in reg + 1.
    uint8_t reg = allocReg(currentFunction, 2);

    int32_t freezeK = bytecode.addConstantString(toStringRef("freeze"));
    int32_t tableK = bytecode.addConstantString(toStringRef("table"));

    if (freezeK < 0 || tableK < 0)
        CompileError::raise(currentFunction->location, "Exceeded constant limit; simplify the code to compile");

    // the import needs both names within the import id's 10-bit fields, like every other import
    bool imported = false;

    if (tableK < 1024 && freezeK < 1024)
    {
        uint32_t iid = BytecodeBuilder::getImportId(tableK, freezeK);
        int32_t cid = bytecode.addImport(iid);

        if (cid < 0)
            CompileError::raise(currentFunction->location, "Exceeded constant limit; simplify the code to compile");

        if (cid <= 32767)
        {
            bytecode.emitAD(VOP_GETIMPORT, reg, int16_t(cid));
            bytecode.emitAux(iid);
            imported = true;
        }
    }

    if (!imported)
    {
        // The fallback does the same lookup in two steps: reg first holds the global table and is
        // then overwritten by its freeze field.
        bytecode.emitABC(VOP_GETGLOBAL, reg, 0, bytecode.getConstantHashByte(tableK));
        bytecode.emitAux(tableK);
        bytecode.emitABC(VOP_GETTABLEKS, reg, reg, bytecode.getConstantHashByte(freezeK));
        bytecode.emitAux(freezeK);
    }

    bytecode.emitABC(VOP_MOVE, uint8_t(reg + 1), table, 0);
    // Both counts are stored plus one, so this passes one argument and keeps one result, which
    // replaces the function in reg and is returned from there.
    bytecode.emitABC(VOP_CALL, reg, 2, 2);

    closeLocals(0);
    bytecode.emitABC(VOP_RETURN, reg, 2, 0);
}

namespace Compile
{

// Encodes a size as its power of two, rounded up, plus one, which leaves 0 free for an empty
// table. A count of 1 gives 1, 2 gives 2, 3 and 4 give 3, and 5 gives 4.
uint8_t getTableSizeCode(size_t count)
{
    if (count == 0)
        return 0;

    uint8_t k = 0;
    while ((size_t(1) << k) < count)
        ++k;

    return uint8_t(k + 1);
}

// Handles blocks and conditionals; any other statement gives false. The contained statements are
// judged by alwaysTerminates.
bool branchesTerminate(const ExprConstants& constants, AstStat* node)
{
    if (AstStatBlock* stat = node->as<AstStatBlock>())
    {
        for (AstStat* item : stat->body)
            if (alwaysTerminates(constants, item))
                return true;

        return false;
    }

    if (AstStatIf* stat = node->as<AstStatIf>())
    {
        // With a folded condition just the branch that is taken matters: if true then return end
        // terminates even without an else.
        if (std::optional<Constant> cv = constants.find(stat->condition))
        {
            if (cv->isTruthful())
                return alwaysTerminates(constants, stat->thenBody);

            return stat->elseBody && alwaysTerminates(constants, stat->elseBody);
        }

        // With an unknown condition both branches must terminate, and a missing else lets control
        // fall through.
        return stat->elseBody && alwaysTerminates(constants, stat->thenBody) && alwaysTerminates(constants, stat->elseBody);
    }

    return false;
}

} // namespace Compile

} // namespace Vorn
