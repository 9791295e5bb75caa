// Expressions: dispatch, constants, locals, globals, imports, field reads and assignable places.
#include "CompilerCore.h"

#include "Vorn/Common.h"

#include <math.h>

// Turns expression trees into register bytecode: a compile method leaves its value in a target
// register that the caller has picked. compileExpr tries a folded constant first, then peels off
// wrapper nodes, then hands the node to the method for its kind, which may call back into
// compileExpr for its operands. Assignable places work in two steps: compileLValueIndex describes
// an indexed place, and compileLValueUse later emits the read or the write for it. The methods
// share the builder's constant table and the register top, which RegScope restores, so a temporary
// register is valid just as long as the scope it was taken in.
VORN_FASTFLAG(VornExportValueSyntax)

namespace Vorn
{

using namespace Vorn::Compile;

static const char* const kConstantLimit = "Exceeded constant limit; simplify the code to compile";

// Loops until neither wrapper is outermost, so any nesting of the two is undone. Instantiation
// nodes are left in place here, unlike in compileExpr and getFunctionExpr.
static AstExpr* stripGroupsAndAssertions(AstExpr* node)
{
    for (;;)
    {
        if (AstExprGroup* expr = node->as<AstExprGroup>())
            node = expr->expr;
        else if (AstExprTypeAssertion* expr = node->as<AstExprTypeAssertion>())
            node = expr->expr;
        else
            return node;
    }
}

// False means "not known to be true": an expression without a folded value gives false too, so the
// result can't be negated to mean constant false.
bool Compiler::isConstantTrue(AstExpr* node) const
{
    std::optional<Constant> cv = getConstant(node);
    return cv && cv->isTruthful();
}

bool Compiler::isConstantFalse(AstExpr* node) const
{
    return Compile::isConstantFalse(constants, node);
}

// Gives null when the expression under the wrappers is not a plain local read.
AstExprLocal* Compiler::getExprLocal(AstExpr* node)
{
    return stripGroupsAndAssertions(node)->as<AstExprLocal>();
}

// Turns the builder's negative index into a compile error, so callers may use the result without a
// test of their own.
int32_t Compiler::addStringConstant(BytecodeBuilder::StringRef name, const Location& location)
{
    int32_t cid = bytecode.addConstantString(name);

    if (cid < 0)
        CompileError::raise(location, "%s", kConstantLimit);

    return cid;
}

// The builder reports failure when the distance doesn't fit the jump. Raising here keeps a jump
// with an unset target out of the finished function.
void Compiler::patchJump(AstNode* node, size_t label, size_t target)
{
    if (!bytecode.patchJumpD(label, target))
        CompileError::raise(node->location, "Exceeded jump distance limit; simplify the code to compile");
}

void Compiler::patchJumps(AstNode* node, const std::vector<size_t>& labels, size_t target)
{
    for (size_t label : labels)
        patchJump(node, label, target);
}

// targetTemp says that target may be used as scratch space before the result is ready. When it is
// false, target may be a local that the expression itself still reads, so operands need registers
// of their own. A call is told that its target is the topmost register only if target is temporary
// and equals regTop - 1: with regTop at 6, register 5 qualifies and register 4 does not.
void Compiler::compileExpr(AstExpr* node, uint8_t target, bool targetTemp)
{
    // Wrappers are peeled in a loop rather than by recursion. Each turn repeats the steps below
    // for the inner node, so the line, the coverage hit and the constant lookup apply to every
    // layer.
    for (;;)
    {
        // Source locations count lines from zero and the debug information from one.
        if (options.debugLevel >= 1)
            bytecode.setDebugLine(node->location.begin.line + 1);

        if (options.coverageLevel >= 2)
            bytecode.emitE(VOP_COVERAGE, 0);

        // Asked before the dispatch, so that a folded expression costs one load and none of its
        // operands are compiled.
        if (std::optional<Constant> cv = getConstant(node))
        {
            compileExprConstant(node, &*cv, target);
            return;
        }

        if (AstExprGroup* expr = node->as<AstExprGroup>())
            node = expr->expr;
        else if (AstExprTypeAssertion* expr = node->as<AstExprTypeAssertion>())
            node = expr->expr;
        else if (AstExprInstantiate* expr = node->as<AstExprInstantiate>())
            node = expr->expr;
        else
            break;
    }

    // the kinds are tested from the most frequent down; literals mostly arrive as folded constants
    if (AstExprLocal* expr = node->as<AstExprLocal>())
        compileExprLocal(expr, target);
    else if (AstExprCall* expr = node->as<AstExprCall>())
        compileExprCall(expr, target, 1, /* targetTop= */ targetTemp && target == regTop - 1);
    else if (AstExprIndexName* expr = node->as<AstExprIndexName>())
        compileExprIndexName(expr, target, targetTemp);
    else if (AstExprBinary* expr = node->as<AstExprBinary>())
        compileExprBinary(expr, target, targetTemp);
    else if (AstExprFunction* expr = node->as<AstExprFunction>())
        compileExprFunction(expr, target);
    else if (AstExprTable* expr = node->as<AstExprTable>())
        compileExprTable(expr, target, targetTemp);
    else if (AstExprGlobal* expr = node->as<AstExprGlobal>())
        compileExprGlobal(expr, target);
    else if (AstExprIndexExpr* expr = node->as<AstExprIndexExpr>())
        compileExprIndexExpr(expr, target);
    else if (AstExprConstantString* expr = node->as<AstExprConstantString>())
        emitLoadK(target, bytecode.addConstantString(toStringRef(expr->value)), node);
    else if (AstExprConstantNumber* expr = node->as<AstExprConstantNumber>())
        emitLoadK(target, bytecode.addConstantNumber(expr->value), node);
    else if (node->is<AstExprConstantNil>())
        bytecode.emitABC(VOP_LOADNIL, target, 0, 0);
    else if (AstExprConstantBool* expr = node->as<AstExprConstantBool>())
        bytecode.emitABC(VOP_LOADB, target, expr->value, 0);
    else if (AstExprUnary* expr = node->as<AstExprUnary>())
        compileExprUnary(expr, target);
    else if (node->is<AstExprVarargs>())
        compileExprVarargs(node, target, 1);
    else if (AstExprIfElse* expr = node->as<AstExprIfElse>())
        compileExprIfElse(expr, target, targetTemp);
    else if (AstExprConstantInteger* expr = node->as<AstExprConstantInteger>())
        emitLoadK(target, bytecode.addConstantInteger(expr->value), node);
    else if (AstExprInterpString* expr = node->as<AstExprInterpString>())
        compileExprInterpString(expr, target, targetTemp);
    // an error expression produces no code
}

// Takes the index just as the builder returned it. The failure test sits here so that the callers
// can pass an addConstant call straight in.
void Compiler::emitLoadK(uint8_t target, int32_t cid, AstNode* node)
{
    if (cid < 0)
        CompileError::raise(node->location, "%s", kConstantLimit);

    // LOADK holds the index in a signed 16-bit operand. Index 32767 is the last to fit; 32768 goes
    // into the extra word after LOADKX.
    if (cid <= 32767)
    {
        bytecode.emitAD(VOP_LOADK, target, int16_t(cid));
    }
    else
    {
        bytecode.emitAD(VOP_LOADKX, target, 0);
        bytecode.emitAux(cid);
    }
}

static bool isShortNumber(double value)
{
    // The range is tested first, which keeps the cast to int defined and rejects NaN, as it fails
    // both comparisons. The cast back rejects fractions: 2.5 becomes 2 and differs. Negative zero
    // equals its integer form but would lose its sign, hence the last test.
    return value >= -32768 && value <= 32767 && double(int(value)) == value && !(value == 0 && signbit(value));
}

// Loads a folded value without looking at the expression it came from; node serves just as the
// place for a limit error. A value of unknown type emits nothing and leaves target as it was, so
// callers must rule that type out.
void Compiler::compileExprConstant(AstExpr* node, const Constant* cv, uint8_t target)
{
    switch (cv->type)
    {
    case Constant::Type_Nil:
        bytecode.emitABC(VOP_LOADNIL, target, 0, 0);
        break;

    case Constant::Type_Boolean:
        bytecode.emitABC(VOP_LOADB, target, cv->valueBoolean, 0);
        break;

    case Constant::Type_Number:
        // Small whole numbers travel inside the instruction and take no constant slot: 100 becomes
        // a LOADN, while 40000 and 0.5 go through the constant table.
        if (isShortNumber(cv->valueNumber))
            bytecode.emitAD(VOP_LOADN, target, int16_t(cv->valueNumber));
        else
            emitLoadK(target, bytecode.addConstantNumber(cv->valueNumber), node);
        break;

    case Constant::Type_Integer:
        emitLoadK(target, bytecode.addConstantInteger(cv->valueInteger), node);
        break;

    case Constant::Type_Vector:
        emitLoadK(target, bytecode.addConstantVector(cv->valueVector[0], cv->valueVector[1], cv->valueVector[2], cv->valueVector[3]), node);
        break;

    case Constant::Type_String:
        emitLoadK(target, bytecode.addConstantString({cv->valueString, cv->stringLength}), node);
        break;

    default:
        break;
    }
}

// A local can be read from three places: a field of the export table, a register of this function,
// or an upvalue. The export case has to be settled first, because such a local's current value is
// the table field.
void Compiler::compileExprLocal(AstExprLocal* node, uint8_t target)
{
    // (tested inline first: hardly any local is exported)
    if (node->local->isExported && isExportedRead(node->local))
    {
        int32_t cid = addStringConstant(toStringRef(node->local->name), node->location);
        uint8_t hash = bytecode.getConstantHashByte(cid);
        int exportReg = getLocalReg(&exportLocal);

        if (exportReg >= 0)
        {
            bytecode.emitABC(VOP_GETTABLEKS, target, uint8_t(exportReg), hash);
        }
        else
        {
            // The table passes through target itself, which the second instruction then overwrites
            // with the field, so no extra register is needed.
            bytecode.emitABC(VOP_GETUPVAL, target, getUpval(&exportLocal), 0);
            bytecode.emitABC(VOP_GETTABLEKS, target, target, hash);
        }

        // Both branches end in GETTABLEKS, whose key index is the word right behind it. Nothing
        // may be emitted in between.
        bytecode.emitAux(cid);
        return;
    }

    int reg = getLocalReadReg(node);

    if (reg >= 0)
    {
        // at -O0 every read is a MOVE, so the listing mirrors the source
        if (reg != target || options.optimizationLevel == 0)
            bytecode.emitABC(VOP_MOVE, target, uint8_t(reg), 0);
    }
    else
    {
        bytecode.emitABC(VOP_GETUPVAL, target, getUpval(node->local), 0);
    }
}

// Prefers an import, which can be resolved ahead of the read, and falls back to a lookup by name
// when the optimization level, a write to the global or an operand limit rules that out.
void Compiler::compileExprGlobal(AstExprGlobal* node, uint8_t target)
{
    BytecodeBuilder::StringRef name = toStringRef(node->name);

    // Just a written global is kept off the import path here. tryCompileImportChain is stricter
    // and asks for Global::Default, since it also fixes the fields behind the name.
    if (options.optimizationLevel >= 1 && getGlobalState(globals, node->name) != Global::Written)
    {
        int32_t cid = addStringConstant(name, node->location);

        // An import id packs its name indices into 10-bit fields, so 1023 is the last index that
        // fits.
        if (cid < 1024)
        {
            uint32_t iid = BytecodeBuilder::getImportId(cid);
            int32_t kid = bytecode.addImport(iid);

            if (kid < 0)
                CompileError::raise(node->location, "%s", kConstantLimit);

            // The import's own index has to fit the signed 16-bit operand. Past that, control
            // falls through to GETGLOBAL instead of raising an error.
            if (kid <= 32767)
            {
                bytecode.emitAD(VOP_GETIMPORT, target, int16_t(kid));
                bytecode.emitAux(iid);
                return;
            }
        }
    }

    int32_t cid = addStringConstant(name, node->location);

    bytecode.emitABC(VOP_GETGLOBAL, target, 0, bytecode.getConstantHashByte(cid));
    bytecode.emitAux(cid);
}

void Compiler::compileExprVarargs(AstExpr* node, uint8_t target, uint8_t resultCount)
{
    if (options.debugLevel >= 1)
        bytecode.setDebugLine(node->location.begin.line + 1);

    // The count is stored plus one, because zero stands for "all values", as
    // compileExprTempMultRet uses it. One wanted value is thus encoded as 2.
    bytecode.emitABC(VOP_GETVARARGS, target, uint8_t(resultCount + 1), 0);
}

// Returns a register that holds the value, allocating one just when the value isn't in a local's
// register already. The result may therefore be a live local and must not be overwritten. The
// unused RegScope parameter makes callers show that they hold a scope which will free the
// temporary.
uint8_t Compiler::compileExprAuto(AstExpr* node, RegScope&)
{
    int reg = getExprLocalReg(node);
    if (reg >= 0)
        return uint8_t(reg);

    uint8_t target = allocReg(node, 1);
    compileExpr(node, target, true);

    return target;
}

// Fills exactly targetCount registers from one expression. Calls and varargs are asked for that
// many values; other kinds yield one value, and the rest is set to nil.
void Compiler::compileExprTempN(AstExpr* node, uint8_t target, uint8_t targetCount, bool targetTop)
{
    // Counts are encoded plus one in a byte, so 255 would wrap to 0 and ask for all values
    // instead.
    if (targetCount == 255)
        CompileError::raise(node->location, "Exceeded result count limit; simplify the code to compile");

    if (AstExprCall* expr = node->as<AstExprCall>())
    {
        compileExprCall(expr, target, targetCount, targetTop);
    }
    else if (node->is<AstExprVarargs>())
    {
        compileExprVarargs(node, target, targetCount);
    }
    else
    {
        compileExpr(node, target, true);

        // With target 4 and a count of 3, the value sits in register 4 and this loop clears 5 and
        // 6.
        for (size_t i = 1; i < targetCount; ++i)
            bytecode.emitABC(VOP_LOADNIL, uint8_t(target + i), 0, 0);
    }
}

// Returns true when the number of values is left open and runs up to the stack top. The consumer
// must then use its "up to top" form. False means that exactly one value was put into target.
bool Compiler::compileExprTempMultRet(AstExpr* node, uint8_t target)
{
    // Up to level 1 every call is treated as open. Above that, a call known to give one result
    // goes to compileExpr below, so that its user can work with a fixed count.
    if (AstExprCall* expr = node->as<AstExprCall>(); expr && (options.optimizationLevel <= 1 || isExprMultRet(node)))
    {
        // the call frame starts at the target, so that its results end at the stack top
        RegScope rs(this, target);
        compileExprCall(expr, target, 0, /* targetTop= */ true, /* multRet= */ true);
        return true;
    }

    if (node->is<AstExprVarargs>())
    {
        RegScope rs(this, target);

        if (options.debugLevel >= 1)
            bytecode.setDebugLine(node->location.begin.line + 1);

        bytecode.emitABC(VOP_GETVARARGS, target, 0, 0);
        return true;
    }

    compileExpr(node, target, true);
    return false;
}

// Spreads an expression list over a fixed number of registers by the language's rules: surplus
// expressions are still run, and a shortage is filled from the last expression. The registers from
// target on must already be allocated.
void Compiler::compileExprListTemp(const AstArray<AstExpr*>& list, uint8_t target, uint8_t targetCount, bool targetTop)
{
    if (list.size == targetCount)
    {
        for (size_t i = 0; i < list.size; ++i)
            compileExpr(list.data[i], uint8_t(target + i), true);
    }
    else if (list.size > targetCount)
    {
        for (size_t i = 0; i < targetCount; ++i)
            compileExpr(list.data[i], uint8_t(target + i), true);

        // Surplus values are dropped but their side effects are kept, in source order after the
        // stored ones.
        for (size_t i = targetCount; i < list.size; ++i)
            compileExprSide(list.data[i]);
    }
    else if (list.size == 0)
    {
        for (size_t i = 0; i < targetCount; ++i)
            bytecode.emitABC(VOP_LOADNIL, uint8_t(target + i), 0, 0);
    }
    else
    {
        // Just the last expression may expand. With two expressions, four registers and target 3,
        // the first goes to 3 and the second is asked for three values in 4, 5 and 6.
        size_t last = list.size - 1;

        for (size_t i = 0; i < last; ++i)
            compileExpr(list.data[i], uint8_t(target + i), true);

        compileExprTempN(list.data[last], uint8_t(target + last), uint8_t(targetCount - last), targetTop);
    }
}

// Handles a.b and a.b.c rooted at a global. For a.b.c.d the inner object is no global, so this
// returns false, and the caller then compiles a.b.c, which gets an import of its own. A false
// result means no instruction was emitted, so the caller can go on as if nothing had happened.
bool Compiler::tryCompileImportChain(AstExprIndexName* node, uint8_t target)
{
    AstExprGlobal* global = nullptr;
    AstName first;
    AstName second;

    if (AstExprIndexName* inner = node->expr->as<AstExprIndexName>())
    {
        global = inner->expr->as<AstExprGlobal>();
        first = inner->index;
        second = node->index;
    }
    else
    {
        global = node->expr->as<AstExprGlobal>();
        first = node->index;
    }

    // A global that the script may have changed can't be resolved ahead of time, so anything but
    // the default state is refused.
    if (!global || options.optimizationLevel < 1 || getGlobalState(globals, global->name) != Global::Default)
        return false;

    // every name is added before the limits are tested
    int32_t id0 = addStringConstant(toStringRef(global->name), node->location);
    int32_t id1 = addStringConstant(toStringRef(first), node->location);
    // With two names, second stays empty and the index becomes -1, which passes the limit test
    // below and is not used for the id.
    int32_t id2 = second.value ? addStringConstant(toStringRef(second), node->location) : -1;

    if (id0 >= 1024 || id1 >= 1024 || id2 >= 1024)
        return false;

    uint32_t iid = second.value ? BytecodeBuilder::getImportId(id0, id1, id2) : BytecodeBuilder::getImportId(id0, id1);
    int32_t cid = bytecode.addImport(iid);

    if (cid < 0)
        CompileError::raise(node->location, "%s", kConstantLimit);

    if (cid > 32767)
        return false;

    bytecode.emitAD(VOP_GETIMPORT, target, int16_t(cid));
    bytecode.emitAux(iid);
    return true;
}

// Picks the cheapest way to get at the object: an import for the whole chain, the local's own
// register, target as scratch, or a fresh temporary.
void Compiler::compileExprIndexName(AstExprIndexName* node, uint8_t target, bool targetTemp)
{
    if (options.debugLevel >= 1)
        bytecode.setDebugLine(node->location.begin.line + 1);

    if (tryCompileImportChain(node, target))
        return;

    RegScope rs(this);

    uint8_t reg;
    int localReg = getExprLocalReg(node->expr);

    if (localReg >= 0)
    {
        reg = uint8_t(localReg);
    }
    else if (targetTemp)
    {
        // Reusing target keeps a long chain such as a.b.c.d within a single register. That is
        // allowed just because nothing else reads target in the meantime.
        compileExpr(node->expr, target, true);
        reg = target;
    }
    else
    {
        reg = compileExprAuto(node->expr, rs);
    }

    // Moves to the line of the field name, so that a runtime error in a chain split over several
    // lines points at the failing link.
    if (options.debugLevel >= 1)
        bytecode.setDebugLine(node->indexLocation.begin.line + 1);

    BytecodeBuilder::StringRef name = toStringRef(node->index);
    int32_t cid = addStringConstant(name, node->location);

    bytecode.emitABC(VOP_GETTABLEKS, target, reg, bytecode.getConstantHashByte(cid));
    bytecode.emitAux(cid);

    // GETTABLEKS and its key index take two words, and the hint has to cover both.
    hintTemporaryExprRegType(node->expr, reg, VBT_TABLE, 2);
}

// 1 to 256 fit the N forms of table access, stored as the key minus one.
static bool isSmallIndex(const std::optional<Constant>& cv)
{
    // The range test comes before the cast to keep it defined, and bounds the key so that the key
    // minus one fits a byte: 256 is stored as 255. A fractional key such as 1.5 fails the last
    // comparison.
    return cv && cv->type == Constant::Type_Number && cv->valueNumber >= 1 && cv->valueNumber <= 256 &&
        double(int(cv->valueNumber)) == cv->valueNumber;
}

// The index's folded value decides the instruction. A constant key goes into the instruction or
// the constant table and costs no register; other keys are evaluated into one.
void Compiler::compileExprIndexExpr(AstExprIndexExpr* node, uint8_t target)
{
    RegScope rs(this);

    std::optional<Constant> cv = getConstant(node->index);

    if (isSmallIndex(cv))
    {
        uint8_t obj = compileExprAuto(node->expr, rs);

        if (options.debugLevel >= 1)
            bytecode.setDebugLine(node->index->location.begin.line + 1);

        // The stored key is one less than the source key, so t[1] is encoded as 0.
        bytecode.emitABC(VOP_GETTABLEN, target, obj, uint8_t(int(cv->valueNumber) - 1));

        hintTemporaryExprRegType(node->expr, obj, VBT_TABLE, 1);
    }
    else if (cv && cv->type == Constant::Type_String)
    {
        BytecodeBuilder::StringRef name = {cv->valueString, cv->stringLength};
        int32_t cid = addStringConstant(name, node->location);

        uint8_t obj = compileExprAuto(node->expr, rs);

        if (options.debugLevel >= 1)
            bytecode.setDebugLine(node->index->location.begin.line + 1);

        bytecode.emitABC(VOP_GETTABLEKS, target, obj, bytecode.getConstantHashByte(cid));
        bytecode.emitAux(cid);

        hintTemporaryExprRegType(node->expr, obj, VBT_TABLE, 2);
    }
    else
    {
        // The object is compiled before the key because the source order of side effects must be
        // kept.
        uint8_t obj = compileExprAuto(node->expr, rs);
        uint8_t key = compileExprAuto(node->index, rs);

        bytecode.emitABC(VOP_GETTABLE, target, obj, key);

        hintTemporaryExprRegType(node->expr, obj, VBT_TABLE, 1);
        hintTemporaryExprRegType(node->index, key, VBT_NUMBER, 1);
    }
}

// Describes the place without touching the table. A key that isn't constant is evaluated right
// here, so a place that is read and later written runs its key expression once. Its register
// belongs to rs, which must outlive the last use of the returned value.
Compiler::LValue Compiler::compileLValueIndex(uint8_t reg, AstExpr* index, RegScope& rs)
{
    LValue result;
    result.reg = reg;
    result.location = index->location;

    std::optional<Constant> cv = getConstant(index);

    if (isSmallIndex(cv))
    {
        result.kind = LValue::IndexNumber;
        result.number = uint8_t(int(cv->valueNumber) - 1);
    }
    else if (cv && cv->type == Constant::Type_String)
    {
        result.kind = LValue::IndexName;
        result.name = {cv->valueString, cv->stringLength};
    }
    else
    {
        result.kind = LValue::IndexExpr;
        result.index = compileExprAuto(index, rs);
    }

    return result;
}

// Emits one access to a described place. With set, reg is the source of the value; without it, reg
// receives the value. targetExpr is used for type hints alone and may be null.
void Compiler::compileLValueUse(const LValue& lv, uint8_t reg, bool set, AstExpr* targetExpr)
{
    if (options.debugLevel >= 1)
        bytecode.setDebugLine(lv.location.begin.line + 1);

    switch (lv.kind)
    {
    case LValue::Local:
        // MOVE takes its destination first, so the operands swap with the direction. The get and
        // set forms of the other kinds share one operand order.
        if (set)
            bytecode.emitABC(VOP_MOVE, lv.reg, reg, 0);
        else
            bytecode.emitABC(VOP_MOVE, reg, lv.reg, 0);
        break;

    case LValue::Upvalue:
        bytecode.emitABC(set ? VOP_SETUPVAL : VOP_GETUPVAL, reg, lv.upval, 0);
        break;

    case LValue::Global:
    {
        int32_t cid = addStringConstant(lv.name, lv.location);

        bytecode.emitABC(set ? VOP_SETGLOBAL : VOP_GETGLOBAL, reg, 0, bytecode.getConstantHashByte(cid));
        bytecode.emitAux(cid);
        break;
    }

    case LValue::IndexName:
    {
        int32_t cid = addStringConstant(lv.name, lv.location);

        bytecode.emitABC(set ? VOP_SETTABLEKS : VOP_GETTABLEKS, reg, lv.reg, bytecode.getConstantHashByte(cid));
        bytecode.emitAux(cid);

        // A place of this kind can also come from t["x"], which is an AstExprIndexExpr. The cast
        // then gives null and no hint is made.
        if (AstExprIndexName* expr = targetExpr ? targetExpr->as<AstExprIndexName>() : nullptr)
            hintTemporaryExprRegType(expr->expr, lv.reg, VBT_TABLE, 2);
        break;
    }

    case LValue::IndexNumber:
        bytecode.emitABC(set ? VOP_SETTABLEN : VOP_GETTABLEN, reg, lv.reg, lv.number);

        if (AstExprIndexExpr* expr = targetExpr ? targetExpr->as<AstExprIndexExpr>() : nullptr)
            hintTemporaryExprRegType(expr->expr, lv.reg, VBT_TABLE, 1);
        break;

    case LValue::IndexExpr:
        bytecode.emitABC(set ? VOP_SETTABLE : VOP_GETTABLE, reg, lv.reg, lv.index);

        if (AstExprIndexExpr* expr = targetExpr ? targetExpr->as<AstExprIndexExpr>() : nullptr)
        {
            hintTemporaryExprRegType(expr->expr, lv.reg, VBT_TABLE, 1);
            hintTemporaryExprRegType(expr->index, lv.index, VBT_NUMBER, 1);
        }
        break;
    }
}

// Returns -1 when the expression has no folded value, so that callers fall back to a register. A
// full constant table is an error instead, which keeps the two cases apart.
int32_t Compiler::getConstantIndex(AstExpr* node)
{
    std::optional<Constant> cv = getConstant(node);
    if (!cv)
        return -1;

    int32_t cid = -1;

    switch (cv->type)
    {
    case Constant::Type_Nil:
        cid = bytecode.addConstantNil();
        break;

    case Constant::Type_Boolean:
        cid = bytecode.addConstantBoolean(cv->valueBoolean);
        break;

    case Constant::Type_Number:
        cid = bytecode.addConstantNumber(cv->valueNumber);
        break;

    case Constant::Type_Integer:
        cid = bytecode.addConstantInteger(cv->valueInteger);
        break;

    case Constant::Type_Vector:
        cid = bytecode.addConstantVector(cv->valueVector[0], cv->valueVector[1], cv->valueVector[2], cv->valueVector[3]);
        break;

    case Constant::Type_String:
        cid = bytecode.addConstantString({cv->valueString, cv->stringLength});
        break;

    default:
        return -1;
    }

    if (cid < 0)
        CompileError::raise(node->location, "%s", kConstantLimit);

    return cid;
}

// The type is tested before the index is asked for, so a constant of another type isn't added to
// the table for nothing.
int32_t Compiler::getConstantNumber(AstExpr* node)
{
    std::optional<Constant> cv = getConstant(node);

    return cv && cv->type == Constant::Type_Number ? getConstantIndex(node) : -1;
}

// Tells whether an expression may give a number of values other than one. When in doubt the answer
// is true, since treating an open call as a single value would lose results.
bool Compiler::isExprMultRet(AstExpr* node)
{
    AstExprCall* expr = node->as<AstExprCall>();
    if (!expr)
        return node->is<AstExprVarargs>();

    if (options.optimizationLevel <= 1)
        return true;

    // A call folded to a constant has become a single value.
    if (isConstant(node))
        return false;

    if (const int* bfid = builtins.find(expr); bfid && *bfid != 0)
        return getBuiltinInfo(*bfid).results != 1;

    // returnsOne is worked out at the end of compileFunction, so a callee that can't be traced, or
    // was not yet measured, counts as open.
    AstExprFunction* func = getFunctionExpr(expr->func);
    const Function* f = func ? functions.find(func) : nullptr;

    return !f || !f->returnsOne;
}

// Traces a callee back to its function literal through wrappers, locals and fields of constant
// tables. It gives null as soon as the value could differ at run time.
AstExprFunction* Compiler::getFunctionExpr(AstExpr* node)
{
    while (node)
    {
        if (AstExprLocal* expr = node->as<AstExprLocal>())
        {
            const Variable* v = variables.find(expr->local);
            // A local leads to its initializer only if it is never reassigned. With local g = f, a
            // call of g is traced on to f and then to its function.
            node = v && !v->written ? v->init : nullptr;
        }
        else if (AstExprIndexName* expr = node->as<AstExprIndexName>())
            node = tryIndexConstantTable(expr);
        else if (AstExprGroup* expr = node->as<AstExprGroup>())
            node = expr->expr;
        else if (AstExprTypeAssertion* expr = node->as<AstExprTypeAssertion>())
            node = expr->expr;
        else if (AstExprInstantiate* expr = node->as<AstExprInstantiate>())
            node = expr->expr;
        else
            return node->as<AstExprFunction>();
    }

    return nullptr;
}

// Finds the value that a field of a constant table was built with. The result is null unless the
// table's local is unwritten, has a table literal as its initializer and is listed in
// tableConstants.
AstExpr* Compiler::tryIndexConstantTable(AstExprIndexName* node)
{
    AstExprLocal* object = stripGroupsAndAssertions(node->expr)->as<AstExprLocal>();
    if (!object)
        return nullptr;

    const Variable* v = variables.find(object->local);
    if (!v || v->written || !v->init || !tableConstants.contains(object->local))
        return nullptr;

    AstExprTable* table = stripGroupsAndAssertions(v->init)->as<AstExprTable>();
    if (!table || table->items.size == 0)
        return nullptr;

    AstExpr* result = nullptr;

    // The whole list is walked because the last entry for a key wins: in {x = f, x = g} the result
    // is g. Positional items have number keys, so they can neither supply nor hide a name.
    for (const AstExprTable::Item& item : table->items)
    {
        if (item.kind == AstExprTable::Item::List)
            continue;

        std::optional<Constant> key = getConstant(item.key);

        // a later field with an unknown key may overwrite the match
        if (!key)
            result = nullptr;
        else if (key->type == Constant::Type_String && key->stringLength > 0 && names.getOrAdd(key->valueString, key->stringLength) == node->index)
            result = item.value;
    }

    return result;
}

// Records a register's known type for the instruction just emitted, so it must be called right
// after that instruction. With the position at 20 and two words, the range is 18 to 20. A type
// equal to the expected one is not recorded, as it would tell nothing new.
void Compiler::hintTypedExprRegType(AstExpr* node, int reg, VornBytecodeType expected, int insnWords)
{
    // locals have type ranges of their own; most values hinted are locals, which need no lookup then
    if (stripGroupsAndAssertions(node)->is<AstExprLocal>())
        return;

    const ExprType* known = exprTypes.find(node);

    if (!known || known->type == expected)
        return;

    bytecode.pushLocalTypeInfo(known->type, uint8_t(reg), bytecode.getDebugPC() - insnWords, bytecode.getDebugPC());
}

// Creates a closure from a function that compileFunction has already finished. The captures are
// gathered before the closure instruction, because rebuilding a folded value emits code, and the
// CAPTURE instructions have to follow the closure instruction directly.
void Compiler::compileExprFunction(AstExprFunction* node, uint8_t target)
{
    RegScope rs(this);

    const Function* f = functions.find(node);
    VORN_ASSERT(f);

    int16_t child = int16_t(bytecode.addChildFunction(f->id));
    if (child < 0)
        CompileError::raise(node->location, "Exceeded closure limit; simplify the code to compile");

    // The list is a member reused from one closure to the next, so it must be emptied first.
    captures.clear();
    AstArray<AstLocal*> closureUpvals = getUpvals(*f);
    captures.reserve(closureUpvals.size);

    for (AstLocal* uv : closureUpvals)
    {
        int reg = getLocalReg(uv);

        if (reg >= 0)
        {
            // A local that is written somewhere is captured by reference, so that both functions
            // see later changes. An unwritten one can simply be copied.
            captures.push_back({isLocalWritten(uv) ? VCAP_REF : VCAP_VAL, uint8_t(reg)});
        }
        else if (const Constant* uc = localConstants.find(uv); uc && uc->type != Constant::Type_Unknown)
        {
            // the local was folded away in its own function, so its value is rebuilt here
            uint8_t reg = allocReg(node, 1);
            compileExprConstant(node, uc, reg);
            captures.push_back({VCAP_VAL, reg});
        }
        else
        {
            // Neither in a register nor folded, so the variable belongs to a function further out
            // and is passed on through this function's own upvalue list.
            captures.push_back({VCAP_UPVAL, getUpval(uv)});
        }
    }

    bool shared = false;

    // A shared closure may be the same object on each evaluation. It is ruled out once setfenv is
    // used, since changing one user's environment would then change it for all.
    if (options.optimizationLevel >= 1 && !setfenvUsed && shouldShareClosure(node, *f))
    {
        int32_t cid = bytecode.addConstantClosure(f->id);

        // Sharing is optional, so a full table or an index beyond the operand is no error here;
        // NEWCLOSURE takes over.
        if (cid >= 0 && cid <= 32767)
        {
            bytecode.emitAD(VOP_DUPCLOSURE, target, int16_t(cid));
            shared = true;
        }
    }

    if (!shared)
    {
        // asked first: formatting arguments for a call that keeps nothing costs more than the test
        if (bytecode.keepsRemarks())
            bytecode.addDebugRemark("allocation: closure with %d upvalues", int(captures.size()));
        bytecode.emitAD(VOP_NEWCLOSURE, target, child);
    }

    // One CAPTURE per upvalue, in the order of the function's own list: its position here is the
    // number the inner code reads it by.
    for (const Capture& c : captures)
        bytecode.emitABC(VOP_CAPTURE, uint8_t(c.type), c.data, 0);
}

} // namespace Vorn
