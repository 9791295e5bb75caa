#pragma once

#include "Builtins.h"
#include "ConstantFolding.h"
#include "TableShapes.h"
#include "TypeMap.h"
#include "ValueTracking.h"

#include "Vorn/Ast.h"
#include "Vorn/Bytecode.h"
#include "Vorn/BytecodeBuilder.h"
#include "Vorn/Compiler.h"
#include "Vorn/DenseHash.h"

#include <string.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Vorn
{

struct TableCounts;

template<typename Key, typename Value>
class InsertionOrderedMap;

// Turns one parsed module into bytecode; created by compileOrThrow for one module.
struct Compiler
{
    static constexpr uint8_t kInvalidReg = 255;
    static constexpr unsigned kMaxRegisterCount = 255;
    static constexpr unsigned kMaxUpvalueCount = 200;
    static constexpr unsigned kMaxLocalCount = 200;
    static constexpr unsigned kMaxInstructionCount = 1'000'000'000;
    // how many locals the map of locals keeps across functions before it is emptied: about 6 KB of slots
    static constexpr size_t kLocalsKeptAcrossFunctions = 128;

    struct Function
    {
        uint32_t id = 0;
        // the function's upvalues: a range of functionUpvals
        uint32_t upvalOffset = 0;
        uint32_t upvalCount = 0;

        uint64_t costModel = 0;
        unsigned int stackSize = 0;
        bool canInline = false;
        bool returnsOne = false;
    };

    struct Local
    {
        uint8_t reg = 0;
        bool allocated = false;
        bool captured = false; // captured by a closure and written, so it must be closed
        uint32_t debugpc = 0;
        uint32_t allocpc = 0;
    };

    struct LoopJump
    {
        enum Type
        {
            Break,
            Continue
        };

        Type type;
        size_t label;
    };

    struct Loop
    {
        size_t localOffset;
        size_t localOffsetContinue;

        AstStatContinue* continueUsed;
    };

    struct InlineFrame
    {
        AstExprFunction* func;

        size_t localOffset;

        uint8_t target;
        uint8_t targetCount;

        std::vector<size_t> returnJumps;
    };

    struct InlineArg
    {
        AstLocal* local;

        uint8_t reg; // kInvalidReg when the parameter is a constant
        Compile::Constant value; // Type_Unknown when the parameter has no constant
        uint32_t allocpc; // ~0u: the pc at binding time
        AstExpr* init; // what the parameter is known to equal, or null
    };

    struct Capture
    {
        VornCaptureType type;
        uint8_t data;
    };

    // A list of jump labels whose buffer is borrowed from spareJumpLists and given back, with its
    // capacity, at the end of the scope: every condition needs a few such lists, most hold one or
    // two labels, and allocating each would cost more than compiling the jumps.
    class JumpList
    {
    public:
        explicit JumpList(Compiler* self)
            : self(self)
        {
            if (!self->spareJumpLists.empty())
            {
                labels = std::move(self->spareJumpLists.back());
                self->spareJumpLists.pop_back();
            }
        }

        JumpList(const JumpList&) = delete;
        JumpList& operator=(const JumpList&) = delete;

        ~JumpList()
        {
            labels.clear();
            self->spareJumpLists.push_back(std::move(labels));
        }

        std::vector<size_t> labels;

    private:
        Compiler* self;
    };

    // Restores regTop when it goes out of scope, also during unwinding.
    struct RegScope
    {
        explicit RegScope(Compiler* self)
            : self(self)
            , oldTop(self->regTop)
        {
        }

        // also sets regTop for the scope's duration
        RegScope(Compiler* self, unsigned int top)
            : self(self)
            , oldTop(self->regTop)
        {
            VORN_ASSERT(top <= self->regTop);
            self->regTop = top;
        }

        RegScope(const RegScope&) = delete;
        RegScope& operator=(const RegScope&) = delete;

        ~RegScope()
        {
            self->regTop = oldTop;
        }

        Compiler* self;
        unsigned int oldTop;
    };

    Compiler(BytecodeBuilder& bytecode, const CompileOptions& options, AstNameTable& names);

    // ---- functions, registers, locals and upvalues
    uint32_t compileFunction(AstExprFunction* func, uint8_t& protoflags);
    uint8_t allocReg(AstNode* node, unsigned count);
    [[noreturn]] void raiseOutOfRegisters(AstNode* node, unsigned count);
    void pushLocal(AstLocal* local, uint8_t reg, unsigned allocpc);
    void markCaptured(AstLocal* local);
    bool isCaptured(AstLocal* local) const;
    void closeLocals(size_t start);
    void closeCapturedLocals(size_t start);
    void popLocals(size_t start);
    int getLocalReg(AstLocal* local);
    int getLocalReadReg(AstExprLocal* expr);
    uint8_t getUpval(AstLocal* local);
    // Valid until the next function is compiled, which may move the list.
    AstArray<AstLocal*> getUpvals(const Function& f);

    void compileExportTable();
    void ensureExportTable(AstNode* node);
    uint8_t getExportTableReg(AstNode* node);
    void checkExportedLocal(AstLocal* local, const Location& location);
    bool isExportedRead(AstLocal* local) const;

    // ---- statements
    void compileStat(AstStat* stat);
    void compileStatBlock(AstStatBlock* stat);
    void compileLoopJump(LoopJump::Type type, AstStatContinue* cont);
    size_t openLoop();
    void closeLoop(AstNode* node, size_t jumpsStart, size_t continueLabel, size_t endLabel);
    bool areLocalsCaptured(size_t start);
    void compileStatIf(AstStatIf* stat);
    bool tryCompileLoopJumpIf(AstStatIf* stat);
    void compileStatWhile(AstStatWhile* stat);
    void compileStatRepeat(AstStatRepeat* stat);
    void validateContinueUntil(AstStat* cont, AstExpr* condition, AstStatBlock* body, size_t start);
    void compileStatFor(AstStatFor* stat);
    bool tryCompileUnrolledFor(AstStatFor* stat, int thresholdBase, int thresholdMaxBoost);
    void compileUnrolledFor(AstStatFor* stat, int tripCount, double from, double step);
    void compileStatForIn(AstStatForIn* stat);
    VornOpcode getForInPrepOpcode(AstStatForIn* stat);
    bool isReturnInPlace(AstStatReturn* stat);
    void compileStatReturn(AstStatReturn* stat);
    void compileInlineReturn(AstStatReturn* stat);
    void compileExprSide(AstExpr* node);

    void compileStatLocal(AstStatLocal* stat);
    bool areLocalsRedundant(AstStatLocal* stat);
    bool tryAliasLocal(AstStatLocal* stat);
    void storeExported(AstLocal* local, uint8_t reg, AstNode* node);
    void compileStatLocalFunction(AstStatLocalFunction* stat);
    void compileStatAssign(AstStatAssign* stat);
    void compileStatCompoundAssign(AstStatCompoundAssign* stat);
    void compileStatFunction(AstStatFunction* stat);
    bool shouldShareClosure(AstExprFunction* func, const Function& f);
    void compileClassDeclaration(AstStatClass* stat);
    void collectExportedClasses(AstNode* root);

    // ---- expressions
    struct LValue
    {
        enum Kind
        {
            Local,
            Upvalue,
            Global,
            IndexName,
            IndexNumber,
            IndexExpr,
        };

        Kind kind = Local;
        uint8_t reg = 0; // register of a local, or of the table
        uint8_t upval = 0; // upvalue index
        uint8_t index = 0; // register of the key
        uint8_t number = 0; // constant key minus 1
        BytecodeBuilder::StringRef name = {nullptr, 0};
        Location location;
    };

    struct Assignment
    {
        LValue lvalue;
        uint8_t conflictReg = kInvalidReg;
        uint8_t valueReg = kInvalidReg;
    };

    void compileExpr(AstExpr* node, uint8_t target, bool targetTemp = false);
    uint8_t compileExprAuto(AstExpr* node, RegScope& rs);
    void compileExprTempN(AstExpr* node, uint8_t target, uint8_t targetCount, bool targetTop);
    bool compileExprTempMultRet(AstExpr* node, uint8_t target);
    void compileExprListTemp(const AstArray<AstExpr*>& list, uint8_t target, uint8_t targetCount, bool targetTop);
    void compileExprConstant(AstExpr* node, const Compile::Constant* cv, uint8_t target);
    void compileExprLocal(AstExprLocal* node, uint8_t target);
    void compileExprGlobal(AstExprGlobal* node, uint8_t target);
    void compileExprVarargs(AstExpr* node, uint8_t target, uint8_t resultCount);
    void compileExprIndexName(AstExprIndexName* node, uint8_t target, bool targetTemp);
    bool tryCompileImportChain(AstExprIndexName* node, uint8_t target);
    void compileExprIndexExpr(AstExprIndexExpr* node, uint8_t target);
    void compileExprFunction(AstExprFunction* node, uint8_t target);
    void compileExprTable(AstExprTable* node, uint8_t target, bool targetTemp);
    void compileExprInterpString(AstExprInterpString* node, uint8_t target, bool targetTemp);
    void emitLoadK(uint8_t target, int32_t cid, AstNode* node);
    uint8_t compileExprToNewOrLocalReg(AstExpr* node, AstNode* errorNode);

    TableCounts countTableItems(AstExprTable* node);
    void compileTableTemplate(AstExprTable* node, uint8_t reg, InsertionOrderedMap<int, int>& keys, const TableCounts& counts);
    void compileNewTable(AstExprTable* node, uint8_t reg, const TableCounts& counts);
    LValue compileTableItemPlace(uint8_t reg, const AstExprTable::Item& item, RegScope& rs);
    void emitSetList(uint8_t reg, uint8_t batchBase, unsigned int count, bool multRet, unsigned int index);

    LValue compileLValueIndex(uint8_t reg, AstExpr* index, RegScope& rs);
    LValue compileLValue(AstExpr* node, RegScope& rs);
    void compileLValueUse(const LValue& lv, uint8_t reg, bool set, AstExpr* targetExpr = nullptr);
    void resolveAssignConflicts(AstStat* stat, std::vector<Assignment>& vars, const AstArray<AstExpr*>& values);

    int32_t getConstantIndex(AstExpr* node);
    int32_t getConstantNumber(AstExpr* node);
    int32_t addStringConstant(BytecodeBuilder::StringRef name, const Location& location);
    std::optional<Compile::Constant> getConstant(AstExpr* node) const;
    bool isConstant(AstExpr* node) const;
    const Compile::BuiltinCandidates& getBuiltinCandidates();
    bool isConstantTrue(AstExpr* node) const;
    bool isConstantFalse(AstExpr* node) const;
    bool isExprMultRet(AstExpr* node);
    AstExprFunction* getFunctionExpr(AstExpr* node);
    AstExpr* tryIndexConstantTable(AstExprIndexName* node);
    AstExprLocal* getExprLocal(AstExpr* node);
    int getExprLocalReg(AstExpr* node);
    bool isLocalWritten(AstLocal* local) const;
    void hintTemporaryExprRegType(AstExpr* node, int reg, VornBytecodeType expected, int insnWords);
    void hintTypedExprRegType(AstExpr* node, int reg, VornBytecodeType expected, int insnWords);
    void patchJump(AstNode* node, size_t label, size_t target);
    void patchJumps(AstNode* node, const std::vector<size_t>& labels, size_t target);

    // ---- operators
    void compileExprUnary(AstExprUnary* node, uint8_t target);
    void compileExprBinary(AstExprBinary* node, uint8_t target, bool targetTemp);
    void compileExprArith(AstExprBinary* node, uint8_t target);
    void compileExprConcat(AstExprBinary* node, uint8_t target);
    void compileExprCompareValue(AstExprBinary* node, uint8_t target);
    void compileExprIfElse(AstExprIfElse* node, uint8_t target, bool targetTemp);
    bool tryCompileExprIfElseAndOr(AstExprIfElse* node, uint8_t target);
    void compileExprIfElseAndOr(bool and_, uint8_t creg, AstExpr* other, uint8_t target);
    static VornOpcode getBinaryOpArith(AstExprBinary::Op op, bool k = false);
    static void unrollConcats(std::vector<AstExpr*>& args);

    // ---- conditions
    void compileConditionValue(AstExpr* node, const uint8_t* target, std::vector<size_t>& jumps, bool jumpOnTruth);
    size_t compileCompareJump(AstExprBinary* node, bool not_ = false);
    void compileExprAndOr(AstExprBinary* node, uint8_t target, bool targetTemp);
    bool isConditionFast(AstExpr* node);

    // ---- calls
    void compileExprCall(AstExprCall* node, uint8_t target, uint8_t targetCount, bool targetTop = false, bool multRet = false);
    bool tryCompileFastcall(AstExprCall* node, uint8_t target, uint8_t targetCount, bool targetTop, bool multRet, uint8_t regs, int& builtinId);
    void compileExprFastcallN(
        AstExprCall* node, uint8_t target, uint8_t targetCount, bool targetTop, bool multRet, uint8_t regs, int bfid, int bfK = -1);
    void compileExprSelectVararg(AstExprCall* node, uint8_t target, uint8_t targetCount, bool targetTop, bool multRet, uint8_t regs);
    bool tryCompileInline(AstExprCall* node, uint8_t target, uint8_t targetCount, bool multRet);
    bool tryCompileInlinedCall(AstExprCall* node, AstExprFunction* func, uint8_t target, uint8_t targetCount, bool multRet, int thresholdBase,
        int thresholdMaxBoost, int depthLimit);
    uint64_t costModelInlinedCall(AstExprCall* node, AstExprFunction* func);
    void compileInlinedCall(AstExprCall* node, AstExprFunction* func, uint8_t target, uint8_t targetCount);
    std::vector<InlineArg> compileInlineArgs(AstExprCall* node, AstExprFunction* func);
    void compileInlineBody(AstExprFunction* func, uint8_t target, uint8_t targetCount);
    void addBuiltinRemark(AstExprCall* node);
    void compileCallee(AstExpr* callee, uint8_t regs);
    void patchSkip(AstExpr* callee, size_t label);
    void emitCallResults(uint8_t target, uint8_t targetCount, bool targetTop, uint8_t regs);

    BytecodeBuilder& bytecode;

    CompileOptions options;

    DenseHashMap<AstExprFunction*, Function> functions;
    // the locals of the function being compiled and of the calls inlined into it, and of a few functions compiled
    // before it: emptied every hundred or so locals, the map stays small enough for the caches
    DenseHashMap<AstLocal*, Local> locals;
    // written locals that closures capture; inner functions are compiled first, so a local's captures are all known
    // by the time the function that declares it pushes it. The filter spares nearly every push a probe.
    DenseHashSet<AstLocal*> capturedLocals{nullptr};
    Compile::LocalFilter<4096> capturedFilter;
    DenseHashMap<AstName, Compile::Global> globals;
    DenseHashMap<AstLocal*, Compile::Variable> variables;
    Compile::ExprConstants constants;
    DenseHashMap<AstLocal*, Compile::Constant> localConstants;
    DenseHashMap<AstLocal*, Compile::TableConstantKind> tableConstants;
    DenseHashMap<AstExprTable*, Compile::TableShape> tableShapes;
    DenseHashMap<AstExprCall*, int> builtins;
    std::optional<Compile::BuiltinCandidates> builtinCandidates; // resolved on first use, see getBuiltinCandidates
    DenseHashMap<AstName, uint8_t> userdataTypes;
    DenseHashMap<AstExprFunction*, std::string> functionTypes;
    DenseHashMap<AstLocal*, VornBytecodeType> localTypes;
    DenseHashMap<AstExpr*, Compile::ExprType> exprTypes;
    DenseHashMap<AstExprCall*, int> inlineBuiltins; // scratch of one inlined call

    BuiltinAstTypes builtinTypes;

    AstNameTable& names;

    // stands for the export table; lives in a register of the main function
    AstLocal exportLocal;

    const DenseHashMap<AstExprCall*, int>* builtinsFold = nullptr;
    bool builtinsFoldLibraryK = false;

    unsigned int regTop = 0;
    unsigned int stackSize = 0;
    size_t argCount = 0;
    bool hasLoops = false;
    bool hasMultRetReturn = false;

    AstExprFunction* currentFunction = nullptr;
    size_t blockDepth = 0;

    bool getfenvUsed = false;
    bool setfenvUsed = false;

    std::vector<AstLocal*> localStack;
    // how many locals in localStack are captured: closures are compiled before the functions
    // that create them, so a local is known to be captured before it is pushed, and scopes
    // without one, nearly all, close no upvalues without looking at their locals
    size_t capturedLocalCount = 0;
    std::vector<AstLocal*> upvals;
    // the upvalues of every compiled function, back to back, so that a function needs no list of its own
    std::vector<AstLocal*> functionUpvals;
    std::vector<LoopJump> loopJumps;
    std::vector<Loop> loops;
    std::vector<InlineFrame> inlineFrames;
    std::vector<Capture> captures;
    std::vector<std::vector<size_t>> spareJumpLists; // see JumpList
    std::vector<AstLocal*> exportedLocals;
    DenseHashMap<AstLocal*, uint8_t> exportedClasses;
    // known before any function is compiled, so that functions read these classes from their register too
    DenseHashSet<AstLocal*> exportedClassLocals{nullptr};

    // A folder over this compiler's maps; the logs, when given, record its changes so that they can be undone.
    std::unique_ptr<Compile::ModuleFolder> makeFolder(
        std::vector<Compile::ExprConstantChange>* exprChanges = nullptr, std::vector<Compile::LocalConstantChange>* localChanges = nullptr);
};

namespace Compile
{

// for a block or an if statement: whether every path through it ends in a return, break or continue
bool branchesTerminate(const ExprConstants& constants, AstStat* stat);

// Asked after every statement compiled; most statements are of kinds that never terminate, which
// is told inline.
inline bool alwaysTerminates(const ExprConstants& constants, AstStat* stat)
{
    if (stat->is<AstStatReturn>() || stat->is<AstStatBreak>() || stat->is<AstStatContinue>())
        return true;

    return (stat->is<AstStatBlock>() || stat->is<AstStatIf>()) && branchesTerminate(constants, stat);
}

bool isConstantFalse(const ExprConstants& constants, AstExpr* node);

// NEWTABLE's hash size operand: 0 for none, else k + 1 for 2^k slots
uint8_t getTableSizeCode(size_t count);

} // namespace Compile

} // namespace Vorn

namespace Vorn
{

// The helpers below run for nearly every expression, so they are inline.
inline uint8_t Compiler::allocReg(AstNode* node, unsigned int count)
{
    unsigned int top = regTop;

    if (top + count > kMaxRegisterCount)
        raiseOutOfRegisters(node, count);

    regTop = top + count;
    stackSize = std::max(stackSize, regTop);

    return uint8_t(top);
}

inline int Compiler::getLocalReg(AstLocal* local)
{
    const Local* l = locals.find(local);
    return l && l->allocated ? l->reg : -1;
}

// Asked at the end of every scope, while hardly any scope has a captured local.
inline void Compiler::closeLocals(size_t start)
{
    if (capturedLocalCount != 0)
        closeCapturedLocals(start);
}

inline void Compiler::markCaptured(AstLocal* local)
{
    capturedFilter.add(local);
    capturedLocals.insert(local);
}

inline bool Compiler::isCaptured(AstLocal* local) const
{
    return capturedFilter.mayContain(local) && capturedLocals.contains(local);
}

// Reads of an enclosing function's locals, about half of all local reads, find no register without
// a lookup: only inlined bodies read, as upvalues, locals that live in the registers being compiled.
inline int Compiler::getLocalReadReg(AstExprLocal* expr)
{
    if (expr->upvalue && inlineFrames.empty())
        return -1;

    return getLocalReg(expr->local);
}

// Asked for nearly every operand; groups and assertions around a local are rare, so they are stripped out of line.
inline int Compiler::getExprLocalReg(AstExpr* node)
{
    AstExprLocal* expr = node->as<AstExprLocal>();

    if (!expr && (node->is<AstExprGroup>() || node->is<AstExprTypeAssertion>()))
        expr = getExprLocal(node);

    return expr ? getLocalReadReg(expr) : -1;
}

// Asked after most table accesses, while the types it looks up are only known with type info on.
inline void Compiler::hintTemporaryExprRegType(AstExpr* node, int reg, VornBytecodeType expected, int insnWords)
{
    if (exprTypes.size() != 0)
        hintTypedExprRegType(node, reg, expected, insnWords);
}

inline std::optional<Compile::Constant> Compiler::getConstant(AstExpr* node) const
{
    return constants.find(node);
}

// Resolved once, for the module walk and every inlined body, and only when builtins are looked for.
inline const Compile::BuiltinCandidates& Compiler::getBuiltinCandidates()
{
    if (!builtinCandidates)
        builtinCandidates.emplace(options, names);

    return *builtinCandidates;
}

inline bool Compiler::isConstant(AstExpr* node) const
{
    return constants.find(node).has_value();
}

inline BytecodeBuilder::StringRef toStringRef(AstName name)
{
    return {name.value, strlen(name.value)};
}

inline BytecodeBuilder::StringRef toStringRef(const char* text)
{
    return {text, strlen(text)};
}

inline BytecodeBuilder::StringRef toStringRef(const AstArray<char>& text)
{
    return {text.data, text.size};
}

} // namespace Vorn
