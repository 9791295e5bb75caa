// Calls, method calls and fast calls of builtins.
#include "BuiltinFolding.h"
#include "CompilerCore.h"

#include "Vorn/Common.h"
#include "Vorn/NumericRules.h"

// Compiles a call by building a frame of consecutive registers: the function at regs, the object
// of a method call next, then the arguments. compileExprCall first tries inlining, then offers
// known builtins to tryCompileFastcall, which either emits the whole call or leaves it to the
// ordinary path. A fast call is an attempt placed in front of a complete ordinary call, and its
// success skips the code that prepares that call. The results are taken from regs in both cases,
// and emitCallResults copies them to the target where needed.
VORN_FASTFLAG(VornEmitCallFeedback)

namespace Vorn
{

using namespace Vorn::Compile;

// Produces text such as builtin math.max/2, or builtin math.max/1+ when the last argument can
// expand to several values.
void Compiler::addBuiltinRemark(AstExprCall* node)
{
    if (!bytecode.keepsRemarks())
        return;

    Builtin builtin = getBuiltin(node->func, globals, variables);
    const char* open = node->args.size > 0 && isExprMultRet(node->args.data[node->args.size - 1]) ? "+" : "";

    if (builtin.object.value)
        bytecode.addDebugRemark("builtin %s.%s/%d%s", builtin.object.value, builtin.method.value, int(node->args.size), open);
    else if (builtin.method.value)
        bytecode.addDebugRemark("builtin %s/%d%s", builtin.method.value, int(node->args.size), open);
}

// Lowers the register top to regs + 1, so temporaries of the callee can reuse the argument slots.
// This is valid only while those slots are still empty.
void Compiler::compileCallee(AstExpr* callee, uint8_t regs)
{
    RegScope rs(this, unsigned(regs + 1));
    compileExpr(callee, regs, true);
}

// Must run right before the CALL is emitted, because the skip distance is measured to the current
// end of the code. A distance that does not fit the instruction is a compile error.
void Compiler::patchSkip(AstExpr* callee, size_t label)
{
    if (!bytecode.patchSkipC(label, bytecode.emitLabel()))
        CompileError::raise(callee->location, "Exceeded jump distance limit; simplify the code to compile");
}

// With targetTop the frame starts at the target, so the results are already in place. A
// targetCount of 0 moves nothing.
void Compiler::emitCallResults(uint8_t target, uint8_t targetCount, bool targetTop, uint8_t regs)
{
    if (targetTop)
        return;

    for (size_t i = 0; i < targetCount; ++i)
        bytecode.emitABC(VOP_MOVE, uint8_t(target + i), uint8_t(regs + i), 0);
}

// Returns true once the complete call, fallback included, has been emitted. On false no
// instruction has been emitted, and builtinId tells the caller whether a generic fast call is
// still possible.
bool Compiler::tryCompileFastcall(AstExprCall* node, uint8_t target, uint8_t targetCount, bool targetTop, bool multRet, uint8_t regs, int& builtinId)
{
    addBuiltinRemark(node);

    if (builtinId == VBF_BIT32_EXTRACT && node->args.size == 3)
    {
        std::optional<Constant> fc = getConstant(node->args.data[1]);
        std::optional<Constant> wc = getConstant(node->args.data[2]);

        // constants such as 1e300 or NaN must not reach a plain conversion to int
        int32_t field = fc && fc->type == Constant::Type_Number ? saturateToInt32(fc->valueNumber) : -1;
        int32_t width = wc && wc->type == Constant::Type_Number ? saturateToInt32(wc->valueNumber) : -1;

        if (fc && wc && fieldFits(field, width, 32))
        {
            // Packs both numbers into one constant, with the field in the low five bits and width
            // - 1 above them. Field 4 and width 8 give 4 | (7 << 5) = 228. Storing width - 1 lets
            // a width of 32 fit in five bits.
            int32_t cid = bytecode.addConstantNumber(double(field | ((width - 1) << 5)));
            if (cid < 0)
                CompileError::raise(node->location, "Exceeded constant limit; simplify the code to compile");

            compileExprFastcallN(node, target, targetCount, targetTop, multRet, regs, VBF_BIT32_EXTRACTK, cid);
            return true;
        }
    }

    if (builtinId == VBF_SELECT)
    {
        if (targetCount == 1 && !multRet)
        {
            compileExprSelectVararg(node, target, targetCount, targetTop, multRet, regs);
            return true;
        }

        // Changed through the reference, so the caller emits an ordinary call with no fast call in
        // front.
        builtinId = VBF_NONE;
        return false;
    }

    size_t argCount = node->args.size;
    bool anyLocalArg = false;

    for (AstExpr* arg : node->args)
        anyLocalArg |= getExprLocalReg(arg) >= 0;

    // The three-argument form is used when at least one local can be read in place. Otherwise all
    // three values sit in the frame anyway, where the generic fast call finds them.
    size_t maxArgs = argCount == 3 && anyLocalArg ? 3 : 2;

    // The lower bound also keeps the index argCount - 1 valid for calls without arguments.
    if (argCount >= 1 && argCount <= maxArgs)
    {
        if (!isExprMultRet(node->args.data[argCount - 1]))
        {
            compileExprFastcallN(node, target, targetCount, targetTop, multRet, regs, builtinId);
            return true;
        }

        // the open last argument is cut to one value, which is safe when a missing argument reads as nil
        BuiltinInfo info = getBuiltinInfo(builtinId);

        if (options.optimizationLevel >= 2 && int(argCount) == info.params && (info.flags & BuiltinInfo::Flag_MissingAsNil))
        {
            compileExprFastcallN(node, target, targetCount, targetTop, multRet, regs, builtinId);
            return true;
        }
    }

    return false;
}

void Compiler::compileExprCall(AstExprCall* node, uint8_t target, uint8_t targetCount, bool targetTop, bool multRet)
{
    if (options.debugLevel >= 1)
        bytecode.setDebugLine(node->location.begin.line + 1);

    if (options.optimizationLevel >= 2 && !node->self && tryCompileInline(node, target, targetCount, multRet))
        return;

    RegScope rs(this);

    unsigned int selfCount = node->self ? 1 : 0;
    // Large enough for the frame or the results, whichever is bigger: f(a, b) with one result
    // needs 3 registers, f() with four results needs 4.
    unsigned int regCount = std::max(unsigned(targetCount), unsigned(selfCount + node->args.size + 1));

    uint8_t regs;

    if (targetTop)
    {
        // the frame starts at the target, so the results land in place
        allocReg(node, regCount - targetCount);
        // The targets already lie at the register top, so only the difference was allocated. With
        // one target and a regCount of 3, two registers are added and regTop - 3 is the target
        // again.
        regs = uint8_t(regTop - regCount);
        VORN_ASSERT(regs == target);
    }
    else
    {
        regs = allocReg(node, regCount);
    }

    int builtinId = VBF_NONE;

    if (options.optimizationLevel >= 1 && !node->self)
        if (const int* bfid = builtins.find(node); bfid && *bfid != 0)
            builtinId = *bfid;

    if (builtinId != VBF_NONE && tryCompileFastcall(node, target, targetCount, targetTop, multRet, regs, builtinId))
        return;

    // the remaining builtin calls get the generic fast call in front of the ordinary call
    bool fast = builtinId != VBF_NONE;

    uint8_t selfReg = 0;

    if (node->self)
    {
        AstExprIndexName* fi = node->func->as<AstExprIndexName>();
        VORN_ASSERT(fi);

        int objectReg = getExprLocalReg(fi->expr);

        // A local object is left in its own register, and NAMECALL reads it from there.
        if (objectReg >= 0)
        {
            selfReg = uint8_t(objectReg);
        }
        else
        {
            compileCallee(fi->expr, regs);
            selfReg = regs;
        }
    }
    else if (!fast)
    {
        // An ordinary callee is evaluated before its arguments. For a fast call it is loaded
        // later, inside the part that a success skips.
        compileCallee(node->func, regs);
    }

    bool openLastArg = false;

    for (size_t i = 0; i < node->args.size; ++i)
    {
        AstExpr* arg = node->args.data[i];
        // Slot 0 holds the function and slot 1 the object, if there is one, so x in o:m(x) goes to
        // regs + 2.
        uint8_t reg = uint8_t(regs + 1 + selfCount + i);

        if (i + 1 == node->args.size)
        {
            openLastArg = compileExprTempMultRet(arg, reg);
        }
        else
        {
            // Temporaries of this argument may use the slots of later arguments, which are still
            // empty.
            RegScope argScope(this, unsigned(reg + 1));
            compileExpr(arg, reg, true);
        }
    }

    if (options.debugLevel >= 1)
        bytecode.setDebugLine(node->func->location.end.line + 1);

    if (node->self)
    {
        AstExprIndexName* fi = node->func->as<AstExprIndexName>();

        if (options.debugLevel >= 1)
            bytecode.setDebugLine(fi->indexLocation.begin.line + 1);

        BytecodeBuilder::StringRef name = toStringRef(fi->index);
        int32_t cid = addStringConstant(name, fi->location);

        // Puts the method in regs and the object in regs + 1, so an object that was compiled into
        // regs is overwritten only now. This follows the arguments because nothing may disturb the
        // frame before the CALL.
        bytecode.emitABC(VOP_NAMECALL, regs, selfReg, bytecode.getConstantHashByte(cid));
        bytecode.emitAux(cid);

        hintTemporaryExprRegType(fi->expr, selfReg, VBT_TABLE, 2);
    }
    else if (fast)
    {
        size_t fastLabel = bytecode.emitLabel();
        bytecode.emitABC(VOP_FASTCALL, uint8_t(builtinId), 0, 0);

        // The arguments already fill the frame, so compileCallee must not be used here: it would
        // let temporaries overwrite them.
        compileExpr(node->func, regs, true);

        patchSkip(node->func, fastLabel);
    }

    // call-site feedback is collected outside the module's main function only
    bool feedback = builtinId == VBF_NONE && FFlag::VornEmitCallFeedback.value && !multRet && !openLastArg && currentFunction->functionDepth != 0;

    if (feedback)
    {
        uint32_t slot = bytecode.addFbSlot(VFT_CALL);

        // This form is given exact counts, so calls with open arguments or results use CALL
        // instead.
        bytecode.emitABC(VOP_CALLFB, regs, uint8_t(selfCount + node->args.size + 1), uint8_t(targetCount + 1));
        bytecode.emitAux(slot);
    }
    else
    {
        // Counts are stored plus one because 0 means open: f(a, b) with one result encodes 3 and
        // 2.
        bytecode.emitABC(VOP_CALL, regs, openLastArg ? 0 : uint8_t(selfCount + node->args.size + 1), multRet ? 0 : uint8_t(targetCount + 1));
    }

    emitCallResults(target, targetCount, targetTop, regs);
}

// Emits a fast call for one to three arguments, followed by its ordinary fallback. Locals are
// passed from their own registers and constants by index, and their frame slots are filled
// afterwards for the fallback alone. A bfK of 0 or more is a constant index that takes the place
// of the second argument in the aux word.
void Compiler::compileExprFastcallN(
    AstExprCall* node, uint8_t target, uint8_t targetCount, bool targetTop, bool multRet, uint8_t regs, int bfid, int bfK)
{
    size_t argCount = node->args.size;
    VORN_ASSERT(argCount >= 1 && argCount <= 3);

    VornOpcode opc;

    if (argCount == 1)
        opc = VOP_FASTCALL1;
    else if (bfK >= 0 || (argCount == 2 && isConstant(node->args.data[1])))
        opc = VOP_FASTCALL2K;
    else if (argCount == 2)
        opc = VOP_FASTCALL2;
    else
        opc = VOP_FASTCALL3;

    uint32_t args[3] = {};

    for (size_t i = 0; i < argCount; ++i)
    {
        AstExpr* arg = node->args.data[i];

        // The first argument goes to a register even if it is constant, since this form takes
        // constants only after it.
        if (i > 0 && opc == VOP_FASTCALL2K)
        {
            int32_t cid = getConstantIndex(arg);
            if (cid < 0)
                CompileError::raise(node->location, "Exceeded constant limit; simplify the code to compile");

            args[i] = uint32_t(cid);
        }
        else if (int localReg = getExprLocalReg(arg); localReg >= 0)
        {
            args[i] = uint32_t(localReg);
        }
        else
        {
            uint8_t reg = uint8_t(regs + 1 + i);

            RegScope argScope(this, unsigned(reg + 1));
            compileExpr(arg, reg, true);

            args[i] = reg;
        }
    }

    size_t fastLabel = bytecode.emitLabel();

    bytecode.emitABC(opc, uint8_t(bfid), uint8_t(args[0]), 0);

    // Two registers share the aux word: 2 and 5 give 2 | (5 << 8) = 1282.
    if (opc == VOP_FASTCALL3)
        bytecode.emitAux(args[1] | (args[2] << 8));
    else if (opc != VOP_FASTCALL1)
        bytecode.emitAux(bfK >= 0 ? uint32_t(bfK) : args[1]);

    // the ordinary call stays as the fallback
    if (opc == VOP_FASTCALL2K)
    {
        if (args[0] != uint32_t(regs + 1))
            bytecode.emitABC(VOP_MOVE, uint8_t(regs + 1), uint8_t(args[0]), 0);

        for (size_t i = 1; i < argCount; ++i)
            emitLoadK(uint8_t(regs + 1 + i), int32_t(args[i]), node);
    }
    else
    {
        for (size_t i = 0; i < argCount; ++i)
            if (args[i] != uint32_t(regs + 1 + i))
                bytecode.emitABC(VOP_MOVE, uint8_t(regs + 1 + i), uint8_t(args[i]), 0);
    }

    compileExpr(node->func, regs, true);

    patchSkip(node->func, fastLabel);

    bytecode.emitABC(VOP_CALL, regs, uint8_t(argCount + 1), multRet ? 0 : uint8_t(targetCount + 1));

    emitCallResults(target, targetCount, targetTop, regs);
}

// Compiles the shape select(n, ...), where the fast path is handed just the selector and the
// varargs need no copy. Arguments after the first are not looked at, as GETVARARGS takes their
// place in the fallback, so the call must have exactly this shape.
void Compiler::compileExprSelectVararg(AstExprCall* node, uint8_t target, uint8_t targetCount, bool targetTop, bool multRet, uint8_t regs)
{
    AstExpr* selector = node->args.data[0];

    uint8_t selectorReg;

    if (int reg = getExprLocalReg(selector); reg >= 0)
    {
        selectorReg = uint8_t(reg);
    }
    else
    {
        selectorReg = uint8_t(regs + 1);

        RegScope argScope(this, unsigned(regs + 2));
        compileExpr(selector, selectorReg, true);
    }

    size_t fastLabel = bytecode.emitLabel();
    bytecode.emitABC(VOP_FASTCALL1, VBF_SELECT, selectorReg, 0);

    compileExpr(node->func, regs, true);

    if (selectorReg != regs + 1)
        bytecode.emitABC(VOP_MOVE, uint8_t(regs + 1), selectorReg, 0);

    // A count of 0 copies all varargs, which is why the CALL below has an open argument count.
    bytecode.emitABC(VOP_GETVARARGS, uint8_t(regs + 2), 0, 0);

    patchSkip(node->func, fastLabel);

    bytecode.emitABC(VOP_CALL, regs, 0, multRet ? 0 : uint8_t(targetCount + 1));

    emitCallResults(target, targetCount, targetTop, regs);
}

} // namespace Vorn
