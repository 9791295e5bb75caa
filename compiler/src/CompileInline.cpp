// Calls of known local functions compiled in place, with the parameters bound to the arguments.
#include "CompilerCore.h"
#include "CostModel.h"
#include "FoldScope.h"

#include "Vorn/Common.h"

#include <utility>

VORN_FASTINT(VornCompileInlineThreshold)
VORN_FASTINT(VornCompileInlineThresholdMaxBoost)
VORN_FASTINT(VornCompileInlineDepth)

namespace Vorn
{

using namespace Vorn::Compile;

static constexpr size_t kMaxModelledParams = 8;

static Constant makeNil()
{
    Constant nil;
    nil.type = Constant::Type_Nil;
    return nil;
}

// Holds the bindings of one inlined call: the parameters' locals and constants, the frame, the builtins
// recognised under the bindings and the folded constants. All of it is undone when the scope ends, also
// when compiling the body throws, so other call sites and the rest of the function see the maps unchanged.
class InlineScope
{
public:
    InlineScope(Compiler& compiler, size_t oldLocals)
        : compiler(compiler)
        , oldLocals(oldLocals)
        , constants(compiler)
    {
    }

    ~InlineScope()
    {
        if (framePushed)
            compiler.inlineFrames.pop_back();

        // only an unwinding leaves locals behind; their debug ranges no longer matter then
        for (size_t i = oldLocals; i < compiler.localStack.size(); ++i)
            if (Compiler::Local* l = compiler.locals.find(compiler.localStack[i]))
            {
                l->allocated = false;
                compiler.capturedLocalCount -= l->captured;
            }

        compiler.localStack.resize(std::min(compiler.localStack.size(), oldLocals));

        // the entries exist since the scope set them, so restoring them allocates nothing
        for (auto it = builtinsBackup.rbegin(); it != builtinsBackup.rend(); ++it)
            *compiler.builtins.find(it->first) = it->second;

        for (auto it = initBackup.rbegin(); it != initBackup.rend(); ++it)
            compiler.variables.find(it->first)->init = it->second;
    }

    InlineScope(const InlineScope&) = delete;
    InlineScope& operator=(const InlineScope&) = delete;

    void bind(const std::vector<Compiler::InlineArg>& args)
    {
        for (const Compiler::InlineArg& arg : args)
        {
            if (arg.value.type != Constant::Type_Unknown)
            {
                constants.bind(arg.local, arg.value);
                continue;
            }

            compiler.pushLocal(arg.local, arg.reg, arg.allocpc);

            if (Variable* v = compiler.variables.find(arg.local); v && arg.init)
            {
                initBackup.push_back({arg.local, v->init});
                v->init = arg.init;
            }
        }
    }

    void pushFrame(AstExprFunction* func, uint8_t target, uint8_t targetCount)
    {
        compiler.inlineFrames.push_back({func, oldLocals, target, targetCount, {}});
        framePushed = true;
    }

    // the parameters may now be known functions, so calls in the body can be builtins they were not before
    void analyzeBuiltins(AstExprFunction* func)
    {
        DenseHashMap<AstExprCall*, int>& found = compiler.inlineBuiltins;
        BuiltinVisitor visitor(found, compiler.globals, compiler.variables, compiler.options, compiler.names, compiler.getBuiltinCandidates());
        func->body->visit(&visitor);

        for (auto [call, id] : found)
        {
            const int* old = compiler.builtins.find(call);
            int previous = old ? *old : 0;

            if (previous != id)
            {
                builtinsBackup.push_back({call, previous});
                compiler.builtins[call] = id;
            }
        }

        found.clear();
    }

    void fold(AstExprFunction* func)
    {
        constants.fold(func->body);
    }

private:
    Compiler& compiler;
    size_t oldLocals;

    FoldScope constants;

    std::vector<std::pair<AstLocal*, AstExpr*>> initBackup;
    std::vector<std::pair<AstExprCall*, int>> builtinsBackup;
    bool framePushed = false;
};

bool Compiler::tryCompileInline(AstExprCall* node, uint8_t target, uint8_t targetCount, bool multRet)
{
    AstExprFunction* func = getFunctionExpr(node->func);
    if (!func)
        return false;

    const Function* f = functions.find(func);

    if (!f)
    {
        // the callee is the function being compiled, or one that encloses it
        bytecode.addDebugRemark(func->vararg ? "inlining failed: function is variadic" : "inlining failed: can't inline recursive calls");
        return false;
    }

    if (f->canInline)
        return tryCompileInlinedCall(node, func, target, targetCount, multRet, FInt::VornCompileInlineThreshold.value,
            FInt::VornCompileInlineThresholdMaxBoost.value, FInt::VornCompileInlineDepth.value);

    if (func->vararg)
        bytecode.addDebugRemark("inlining failed: function is variadic");
    else if (getfenvUsed || setfenvUsed)
        bytecode.addDebugRemark("inlining failed: module uses getfenv/setfenv");

    return false;
}

bool Compiler::tryCompileInlinedCall(AstExprCall* node, AstExprFunction* func, uint8_t target, uint8_t targetCount, bool multRet, int thresholdBase,
    int thresholdMaxBoost, int depthLimit)
{
    const Function* fi = functions.find(func);
    VORN_ASSERT(fi);

    if (regTop > 128 || fi->stackSize > 32)
    {
        bytecode.addDebugRemark("inlining failed: high register pressure");
        return false;
    }

    if (inlineFrames.size() >= size_t(std::max(depthLimit, 0)))
    {
        bytecode.addDebugRemark("inlining failed: too many inlined frames");
        return false;
    }

    for (const InlineFrame& frame : inlineFrames)
        if (frame.func == func)
        {
            bytecode.addDebugRemark("inlining failed: can't inline recursive calls");
            return false;
        }

    if (multRet)
    {
        bytecode.addDebugRemark("inlining failed: can't convert fixed returns to multret");
        return false;
    }

    size_t argCount = node->args.size;
    size_t paramCount = std::min(func->args.size, kMaxModelledParams);

    bool varc[kMaxModelledParams] = {};
    bool anyConstant = false;

    for (size_t i = 0; i < paramCount && i < argCount; ++i)
        if (isConstant(node->args.data[i]))
            varc[i] = anyConstant = true;

    uint64_t model = fi->costModel;

    // missing arguments are nil, which is a constant too
    if (argCount != 0 && !isExprMultRet(node->args.data[argCount - 1]) && paramCount > argCount)
    {
        for (size_t i = argCount; i < paramCount; ++i)
            varc[i] = true;

        model = costModelInlinedCall(node, func);
    }
    else if (anyConstant)
    {
        model = costModelInlinedCall(node, func);
    }

    int cost = computeCost(model, varc, paramCount);
    int baseline = computeCost(fi->costModel, nullptr, 0);

    int boost = thresholdMaxBoost;

    if (cost != 0)
        boost = std::min(boost, (baseline * 100 + 300) / cost);

    int64_t threshold = int64_t(thresholdBase) * boost / 100;
    double profit = double(boost) / 100;

    if (cost > threshold)
    {
        bytecode.addDebugRemark("inlining failed: too expensive (cost %d, profit %.2fx)", cost, profit);
        return false;
    }

    bytecode.addDebugRemark("inlining succeeded (cost %d, profit %.2fx, depth %d)", cost, profit, int(inlineFrames.size()));

    compileInlinedCall(node, func, target, targetCount);
    return true;
}

uint64_t Compiler::costModelInlinedCall(AstExprCall* node, AstExprFunction* func)
{
    FoldScope scope(*this);

    size_t argCount = node->args.size;

    for (size_t i = 0; i < func->args.size; ++i)
    {
        AstLocal* param = func->args.data[i];
        AstExpr* arg = i < argCount ? node->args.data[i] : nullptr;

        // an open last argument leaves the remaining parameters without constants
        if (arg && i + 1 == argCount && func->args.size > argCount && isExprMultRet(arg))
            break;

        if (isLocalWritten(param))
            continue;

        if (!arg)
            scope.bind(param, makeNil());
        else if (std::optional<Constant> cv = getConstant(arg))
            scope.bind(param, *cv);
    }

    scope.fold(func->body);

    return modelCost(func->body, func->args.data, func->args.size, builtins, constants);
}

std::vector<Compiler::InlineArg> Compiler::compileInlineArgs(AstExprCall* node, AstExprFunction* func)
{
    std::vector<InlineArg> args;

    size_t argCount = node->args.size;
    size_t paramCount = func->args.size;

    for (size_t i = 0; i < paramCount; ++i)
    {
        AstLocal* param = func->args.data[i];
        AstExpr* arg = i < argCount ? node->args.data[i] : nullptr;

        // an open last argument is expanded into the registers of all remaining parameters
        if (arg && i + 1 == argCount && paramCount > argCount && isExprMultRet(arg))
        {
            unsigned int count = unsigned(paramCount - argCount + 1);
            uint8_t base = allocReg(arg, count);
            uint32_t pc = bytecode.getDebugPC();

            if (AstExprCall* call = arg->as<AstExprCall>())
            {
                compileExprCall(call, base, uint8_t(count), true, false);
            }
            else
            {
                if (options.debugLevel >= 1)
                    bytecode.setDebugLine(arg->location.begin.line + 1);

                bytecode.emitABC(VOP_GETVARARGS, base, uint8_t(count + 1), 0);
            }

            for (size_t j = i; j < paramCount; ++j)
                args.push_back({func->args.data[j], uint8_t(base + j - i), Constant{}, pc, nullptr});

            break;
        }

        if (isLocalWritten(param))
        {
            // the body assigns the parameter, so it needs a register of its own
            uint8_t reg = allocReg(arg ? static_cast<AstNode*>(arg) : node, 1);
            uint32_t pc = bytecode.getDebugPC();

            if (arg)
                compileExpr(arg, reg, true);
            else
                bytecode.emitABC(VOP_LOADNIL, reg, 0, 0);

            args.push_back({param, reg, Constant{}, pc, nullptr});
        }
        else if (!arg)
        {
            args.push_back({param, kInvalidReg, makeNil(), 0, nullptr});
        }
        else if (std::optional<Constant> cv = getConstant(arg))
        {
            args.push_back({param, kInvalidReg, *cv, 0, nullptr});
        }
        else if (AstExprLocal* le = getExprLocal(arg); le && getLocalReg(le->local) >= 0 && !isLocalWritten(le->local))
        {
            // the parameter shares the argument's register
            const Variable* v = variables.find(le->local);
            args.push_back({param, uint8_t(getLocalReg(le->local)), Constant{}, ~0u, v ? v->init : nullptr});
        }
        else
        {
            uint8_t reg = allocReg(arg, 1);
            uint32_t pc = bytecode.getDebugPC();

            compileExpr(arg, reg, true);

            args.push_back({param, reg, Constant{}, pc, arg});
        }
    }

    // arguments without a parameter are still evaluated, after all the others
    for (size_t i = paramCount; i < argCount; ++i)
        compileExprSide(node->args.data[i]);

    return args;
}

void Compiler::compileInlineBody(AstExprFunction* func, uint8_t target, uint8_t targetCount)
{
    size_t oldLocals = inlineFrames.back().localOffset;

    for (AstStat* stat : func->body->body)
    {
        compileStat(stat);

        if (alwaysTerminates(constants, stat))
        {
            // the last return can fall through into the code after the call
            std::vector<size_t>& returnJumps = inlineFrames.back().returnJumps;

            if (!returnJumps.empty() && returnJumps.back() + 1 == bytecode.emitLabel())
            {
                bytecode.undoEmit(VOP_JUMP);
                returnJumps.pop_back();
            }

            return;
        }
    }

    for (size_t i = 0; i < targetCount; ++i)
        bytecode.emitABC(VOP_LOADNIL, uint8_t(target + i), 0, 0);

    closeLocals(oldLocals);
}

void Compiler::compileInlinedCall(AstExprCall* node, AstExprFunction* func, uint8_t target, uint8_t targetCount)
{
    RegScope rs(this);

    size_t oldLocals = localStack.size();

    std::vector<InlineArg> args = compileInlineArgs(node, func);

    InlineScope scope(*this, oldLocals);

    scope.bind(args);
    scope.pushFrame(func, target, targetCount);
    scope.analyzeBuiltins(func);
    scope.fold(func);

    compileInlineBody(func, target, targetCount);

    popLocals(oldLocals);

    patchJumps(node, inlineFrames.back().returnJumps, bytecode.emitLabel());

    // the caller's code that uses the results carries the line the call instruction would have had,
    // not the line the body ended on
    if (options.debugLevel >= 1)
        bytecode.setDebugLine(node->func->location.end.line + 1);
}

void Compiler::compileInlineReturn(AstStatReturn* stat)
{
    if (options.debugLevel >= 1)
        bytecode.setDebugLine(stat->location.begin.line + 1);

    // an index, since calls inlined while compiling the values push frames of their own
    size_t frame = inlineFrames.size() - 1;

    RegScope rs(this);
    compileExprListTemp(stat->list, inlineFrames[frame].target, inlineFrames[frame].targetCount, false);

    closeLocals(inlineFrames[frame].localOffset);

    size_t jumpLabel = bytecode.emitLabel();
    bytecode.emitAD(VOP_JUMP, 0, 0);

    inlineFrames[frame].returnJumps.push_back(jumpLabel);
}

} // namespace Vorn
