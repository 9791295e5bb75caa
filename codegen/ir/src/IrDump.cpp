/*
 * Turns the code generator's intermediate representation into text, either as a listing of blocks
 * and instructions or as a Graphviz dot graph. Nearly all output is formatted by append and
 * collects in one string that an IrToStringContext refers to, next to the block, constant and flow
 * tables needed to name operands. The whole-function entry points set up a FunctionContext, walk
 * the blocks in index order, and hand blocks, instructions and operands down through the toString
 * overloads. Flow information is optional: a block outside the computed tables is printed without
 * it. Nothing here changes the function being printed.
 */
#include "Vorn/IrDump.h"

#include "Vorn/IrUtils.h"

#include "lstate.h"

#include <math.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>

namespace Vorn
{
namespace CodeGen
{

namespace
{

// Instruction lines pad their use information to this column past their start.
constexpr size_t kDetailsAlignColumn = 60;

// Indexed by a bytecode type value once its optional bit is cleared, so the order has to follow
// the type values from zero up to VBT_INTEGER. getBytecodeTypeName checks that upper bound before
// it reads.
const char* const kBytecodeTypeNames[] = {
    "nil", "boolean", "number", "string", "table", "function", "thread", "userdata", "vector", "buffer", "integer"};

// The names are looked up by tag value, so a tag added or moved in the runtime needs the same
// change here. The assertion catches a wrong number of names but not two that are swapped.
const char* getTagName(uint8_t tag)
{
    static const char* const names[] = {"tnil", "tboolean", "tlightuserdata", "tnumber", "tinteger", "tvector", "tstring", "ttable", "tfunction",
        "tuserdata", "tthread", "tbuffer", "tclass", "tobject", "tdeadkey", "tproto", "tupval"};
    static_assert(LUA_TUPVAL + 1 == sizeof(names) / sizeof(names[0]), "one name per tag");

    // A tag beyond the table prints as a word rather than reading past the array, so a listing
    // still works for a bad tag constant.
    return tag < sizeof(names) / sizeof(names[0]) ? names[tag] : "tunknown";
}

// Gives null when no set was computed for the block, as when the vector is empty or shorter than
// the block list. Callers take null to mean that there is nothing to print.
const RegisterSet* blockRegSet(const std::vector<RegisterSet>& sets, uint32_t blockIdx)
{
    return blockIdx < sets.size() ? &sets[blockIdx] : nullptr;
}

// A vararg tail alone makes a set non-empty, even though it sets no bit in regs.
bool isEmpty(const RegisterSet& rs)
{
    return rs.regs.none() && !rs.hasVarargTail;
}

// Writes registers in ascending order and the vararg tail last. With registers 1 and 4, a tail
// starting at 6 and a comma separator, the text is R1, R4, R6... with the dots marking an open
// end.
void appendRegisterSet(IrToStringContext& ctx, const RegisterSet& rs, const char* separator)
{
    bool printed = false;

    for (int reg = 0; reg < 256; reg++)
    {
        if (rs.regs.test(size_t(reg)))
        {
            append(ctx.result, "%sR%d", printed ? separator : "", reg);
            printed = true;
        }
    }

    // The printed flag still matters here: a set that holds just a tail must not begin with a
    // separator.
    if (rs.hasVarargTail)
        append(ctx.result, "%sR%d...", printed ? separator : "", rs.varargTailStart);
}

// Appends the value of one entry of the proto's constant table. The index is not checked, so it
// has to come from an operand or import id that belongs to this proto. Kinds without a case append
// nothing, which leaves empty parentheses in the operand text.
void appendVmConstant(std::string& result, Proto* proto, uint32_t index)
{
    const lua_TValue& k = proto->k[index];

    switch (k.tt)
    {
    case LUA_TNIL:
        append(result, "nil");
        break;
    case LUA_TBOOLEAN:
        append(result, k.value.b ? "true" : "false");
        break;
    case LUA_TNUMBER:
        // The C library may spell NaN differently from platform to platform, so it gets a fixed
        // word. Other values use 17 significant digits, enough to tell any two doubles apart; 0.1
        // therefore prints as 0.10000000000000001.
        if (isnan(k.value.n))
            append(result, "nan");
        else
            append(result, "%.17g", k.value.n);
        break;
    case LUA_TINTEGER:
        append(result, "%lldi", k.value.l);
        break;
    case LUA_TVECTOR:
    {
        // Only two components are read from the value itself; the third one's bits lie in the
        // extra field. Copying them with memcpy reads them as a float without breaking the
        // aliasing rules.
        float z;
        memcpy(&z, &k.extra, sizeof(z));
        append(result, "%.9g, %.9g, %.9g", k.value.v[0], k.value.v[1], z);
        break;
    }
    case LUA_TSTRING:
    {
        const TString* str = tsvalue(&k);
        const char* data = getstr(str);

        // A string with a control character is left out entirely, so a line break inside a
        // constant cannot split a line of the listing. The cast matters where char is signed:
        // bytes above 127 would otherwise be negative and count as control characters.
        for (unsigned i = 0; i < str->len; i++)
        {
            if (uint8_t(data[i]) < 32)
                return;
        }

        // Up to 15 bytes are shown whole; anything longer shows its first 16 bytes followed by
        // dots. The precision thus stays within the string's length, and the text stays short
        // enough for append's buffer.
        if (str->len <= 15)
            append(result, "'%.*s'", int(str->len), data);
        else
            append(result, "'%.*s'...", 16, data);
        break;
    }
    }
}

// The first Block operand, which the extra-in registers of a guard are reckoned against.
const IrOp* findBlockOperand(const IrInst& inst)
{
    for (const IrOp& op : inst.ops)
    {
        if (op.kind == IrOpKind::Block)
            return &op;
    }
    return nullptr;
}

// The registers the guard's target needs beyond what the current block already has live on entry.
RegisterSet getExtraInRegs(IrToStringContext& ctx, uint32_t blockIdx, const IrInst& inst)
{
    RegisterSet extra;

    const IrOp* target = findBlockOperand(inst);
    // The result stays empty when the live-in sets do not cover both blocks or when the guard has
    // no block operand to compare with.
    if (blockIdx >= ctx.cfg.in.size() || !target || target->index >= ctx.cfg.in.size())
        return extra;

    const RegisterSet& current = ctx.cfg.in[blockIdx];
    const RegisterSet& targetIn = ctx.cfg.in[target->index];

    // If the target needs R1, R2 and R5 and the current block already has R1 and R2 live on entry,
    // only R5 remains.
    extra.regs = targetIn.regs & ~current.regs;

    // A tail is not recorded in the register bits, so the subtraction above misses it and it has
    // to be added separately.
    if (targetIn.hasVarargTail)
        requireVariadicSequence(extra, current, targetIn.varargTailStart);

    return extra;
}

// Ends an instruction line in one of three ways. A command that is used, is a pseudo command or
// yields a value shows its use count and last use; a guard shows its number and the extra
// registers its target needs; the rest show just their number. That number is needed because a
// command without a value has no result name at the start of its line.
void appendUseInfo(IrToStringContext& ctx, uint32_t blockIdx, const IrInst& inst, uint32_t index)
{
    if (inst.useCount != 0 || isPseudoCmd(inst.cmd) || getCmdValueKind(inst.cmd) != IrValueKind::None)
    {
        append(ctx.result, "; useCount: %d, lastUse: %%%u\n", inst.useCount, inst.lastUse);
        return;
    }

    if (isGuardCmd(inst.cmd))
    {
        RegisterSet extra = getExtraInRegs(ctx, blockIdx, inst);
        // A guard that needs no extra registers falls through to the plain ending below.
        if (!isEmpty(extra))
        {
            append(ctx.result, "; %%%u, extra in: ", index);
            appendRegisterSet(ctx, extra, ", ");
            ctx.result.append("\n");
            return;
        }
    }

    append(ctx.result, "; %%%u\n", index);
}

// Adds a second line for an instruction with recorded exit stores: first the registers, then the
// values used, as in R2, R3, {%7, %9}. An instruction without a record, or whose record has no
// stores, gets no such line.
void appendExitSync(IrToStringContext& ctx, uint32_t index)
{
    const VmExitSyncInfo* sync = ctx.exitSyncInfo.find(index);
    if (!sync || sync->stores.empty())
        return;

    append(ctx.result, "   ; exit sync: ");
    for (size_t i = 0; i < sync->stores.size(); i++)
        append(ctx.result, "%sR%d", i ? ", " : "", sync->stores[i].reg);

    append(ctx.result, ", {");
    for (size_t i = 0; i < sync->usedValues.size(); i++)
    {
        if (i)
            append(ctx.result, ", ");
        toString(ctx, sync->usedValues[i]);
    }
    append(ctx.result, "}\n");
}

// The column is a size of the whole string, not of the current line, so callers add the position
// where their line began. Text already at or past the column is left as it is.
void padTo(std::string& result, size_t column)
{
    if (result.size() < column)
        result.append(column - result.size(), ' ');
}

// Pseudo commands appear only while something still uses them; all other commands are listed even
// when unused.
bool isListed(const IrInst& inst)
{
    return !isPseudoCmd(inst.cmd) || inst.useCount != 0;
}

// The instructions of a block that was begun, up to the end of the instruction vector.
template<typename Visit>
void forEachListedInst(const IrFunction& function, const IrBlock& block, Visit visit)
{
    if (block.start == kNoIndex)
        return;

    // The finish index belongs to the block, so equal start and finish visit one instruction. The
    // second condition ends the walk when finish lies beyond the vector.
    for (uint32_t index = block.start; index <= block.finish && index < function.instructions.size(); index++)
    {
        if (isListed(function.instructions[index]))
            visit(function.instructions[index], index);
    }
}

// Keeps the output string together with the context that writes into it. Because ctx refers to
// result, a copy of this struct would go on writing into the original's string; the entry points
// keep it as a local and return result at the end.
struct FunctionContext
{
    explicit FunctionContext(const IrFunction& function)
        : ctx{result, function.blocks, function.constants, function.cfg, function.exitSyncInfo, function.proto}
    {
    }

    std::string result;
    IrToStringContext ctx;
};

// Escapes what the record syntax of dot reserves, so no constant text can break the graph.
void appendRecordText(std::string& result, const std::string& text)
{
    for (char c : text)
    {
        // strchr also finds the terminating zero of its search string, so without the first test a
        // zero byte would be given a backslash.
        if (c != 0 && strchr("\"\\|{}<>", c))
            result.push_back('\\');
        result.push_back(c);
    }
}

// Adds a nested field such as |{in|R0|R1} to an open record label. In a dot record, inner braces
// turn the layout direction, so the registers sit in a row beside their title while the block's
// fields stack.
void appendLabelRegset(IrToStringContext& ctx, const std::vector<RegisterSet>& sets, uint32_t blockIdx, const char* title)
{
    const RegisterSet* rs = blockRegSet(sets, blockIdx);
    if (!rs || isEmpty(*rs))
        return;

    append(ctx.result, "|{%s|", title);
    appendRegisterSet(ctx, *rs, "|");
    append(ctx.result, "}");
}

// Each non-empty style ends in a semicolon because the label attribute is written straight after
// it.
const char* getBlockFillStyle(IrBlockKind kind)
{
    switch (kind)
    {
    case IrBlockKind::Fallback:
        return "style=filled;fillcolor=salmon;";
    case IrBlockKind::Bytecode:
        return "style=filled;fillcolor=palegreen;";
    default:
        return "";
    }
}

// The node's name, its fill and the start of its label up to the block's name.
void appendNodeHead(IrToStringContext& ctx, const IrBlock& block, uint32_t index, const char* labelOpen)
{
    // The label's quote and the attribute list stay open so that callers can add fields. Each
    // caller must close them, together with any brace it passed in labelOpen.
    append(ctx.result, "b%u [", index);
    append(ctx.result, "%s", getBlockFillStyle(block.kind));
    append(ctx.result, "label=\"%s", labelOpen);
    toString(ctx, block, index);
}

// Writes a node for every block, dead ones included, so that edges written afterwards refer to
// nodes that already have a label and a fill.
void appendBlocks(IrToStringContext& ctx, const IrFunction& function, bool includeInst, bool includeIn, bool includeOut)
{
    for (uint32_t i = 0; i < function.blocks.size(); i++)
    {
        const IrBlock& block = function.blocks[i];

        appendNodeHead(ctx, block, i, "{");

        if (includeIn)
            appendLabelRegset(ctx, function.cfg.in, i, "in");

        if (includeInst)
        {
            forEachListedInst(function, block, [&](const IrInst& inst, uint32_t index) {
                std::string text;
                // The instruction is first written to a string of its own so that it alone is
                // escaped. Escaping the shared result would also hit the braces and bars that
                // build the record.
                IrToStringContext instCtx{text, ctx.blocks, ctx.constants, ctx.cfg, ctx.exitSyncInfo, ctx.proto};
                toString(instCtx, inst, index);

                ctx.result.append("|");
                appendRecordText(ctx.result, text);
            });
        }

        appendLabelRegset(ctx, function.cfg.def, i, "def");

        if (includeOut)
            appendLabelRegset(ctx, function.cfg.out, i, "out");

        append(ctx.result, "}\"];\n");
    }
}

} // namespace

// One call adds at most 255 characters, since vsnprintf cuts longer text to fit the buffer. Text
// of unknown length should go through the string's own append, as appendRecordText does.
void append(std::string& result, const char* fmt, ...)
{
    char buffer[256];
    va_list args;
    va_start(args, fmt);
    vsnprintf(buffer, sizeof(buffer), fmt, args);
    va_end(args);
    result.append(buffer);
}

// Writes one operand in a form that shows its kind: %5 for an instruction's result, R3 for a
// register, K2 for a constant table entry, U1 for an upvalue. Constant and block operands are
// looked up in the context's tables, so their indexes must be valid there.
void toString(IrToStringContext& ctx, IrOp op)
{
    switch (op.kind)
    {
    case IrOpKind::None:
        break;
    case IrOpKind::Undef:
        append(ctx.result, "undef");
        break;
    case IrOpKind::Constant:
        toString(ctx.result, ctx.proto, ctx.constants[op.index]);
        break;
    case IrOpKind::Condition:
        // For this kind the index is the condition's enum value, which picks the text from a
        // table.
        VORN_ASSERT(op.index < uint32_t(IrCondition::Count));
        append(ctx.result, "%s", textForCondition[op.index]);
        break;
    case IrOpKind::Inst:
        append(ctx.result, "%%%u", op.index);
        break;
    case IrOpKind::Block:
        append(ctx.result, "%s_%u", getBlockKindName(ctx.blocks[op.index].kind), op.index);
        break;
    case IrOpKind::VmReg:
        append(ctx.result, "R%d", op.index);
        break;
    case IrOpKind::VmConst:
        append(ctx.result, "K%d", op.index);
        // Without a proto there is no constant table to read, so just the K number is printed.
        if (ctx.proto)
        {
            append(ctx.result, " (");
            appendVmConstant(ctx.result, ctx.proto, op.index);
            append(ctx.result, ")");
        }
        break;
    case IrOpKind::VmUpvalue:
        append(ctx.result, "U%d", op.index);
        break;
    case IrOpKind::VmExit:
        if (op.index == kVmExitEntryGuardPc)
            append(ctx.result, "exit(entry)");
        else
            append(ctx.result, "exit(%d)", op.index);
        break;
    }
}

// Suffixes keep the kinds apart: a signed 5 prints as 5i, an unsigned one as 5u and a double as
// plain 5. Both signed widths share the same suffix.
void toString(std::string& result, Proto* proto, IrConst constant)
{
    switch (constant.kind)
    {
    case IrConstKind::Int:
        append(result, "%di", constant.valueInt);
        break;
    case IrConstKind::Int64:
        append(result, "%lldi", constant.valueInt64);
        break;
    case IrConstKind::Uint:
        append(result, "%uu", constant.valueUint);
        break;
    case IrConstKind::Double:
        if (isnan(constant.valueDouble))
            append(result, "nan");
        else
            append(result, "%.17g", constant.valueDouble);
        break;
    case IrConstKind::Tag:
        append(result, "%s", getTagName(constant.valueTag));
        break;
    case IrConstKind::Import:
    {
        unsigned id = constant.valueUint;
        append(result, "%uu", id);

        if (proto)
        {
            // An import id packs a count in its top two bits and then up to three constant indexes
            // of ten bits each. Id 2150634496 has count 2 and indexes 3 and 5, so constants 3 and
            // 5 are printed with a dot between them.
            unsigned count = id >> 30;
            append(result, " (");
            if (count >= 1)
                appendVmConstant(result, proto, (id >> 20) & 1023);
            if (count >= 2)
            {
                append(result, ".");
                appendVmConstant(result, proto, (id >> 10) & 1023);
            }
            if (count == 3)
            {
                append(result, ".");
                appendVmConstant(result, proto, id & 1023);
            }
            append(result, ")");
        }
        break;
    }
    }
}

// Writes the indent, the result name if the command yields a value, the command's name and its
// operands. No line end is added, because callers either pad the line and add details or put the
// text into a graph label.
void toString(IrToStringContext& ctx, const IrInst& inst, uint32_t index)
{
    append(ctx.result, "  ");

    if (getCmdValueKind(inst.cmd) != IrValueKind::None)
        append(ctx.result, "%%%u = ", index);

    append(ctx.result, "%s", getCmdName(inst.cmd));

    for (size_t i = 0; i < inst.ops.size(); i++)
    {
        if (inst.ops[i].kind == IrOpKind::None)
            continue;

        append(ctx.result, i == 0 ? " " : ", ");
        toString(ctx, inst.ops[i]);
    }
}

// Uses the same spelling as a block operand, so a jump target can be searched for in the listing
// to find its block.
void toString(IrToStringContext& ctx, const IrBlock& block, uint32_t index)
{
    append(ctx.result, "%s_%u", getBlockKindName(block.kind), index);
}

void toStringDetailed(
    IrToStringContext& ctx, const IrBlock& block, uint32_t blockIdx, const IrInst& inst, uint32_t instIdx, IncludeUseInfo includeUseInfo)
{
    // The addresses are compared, so the block has to be the element of the context's list and not
    // a copy of it.
    VORN_ASSERT(&ctx.blocks[blockIdx] == &block);
    (void)block;

    // The string already holds everything printed before, so the start of this line is needed to
    // pad to a column within it.
    size_t lineStart = ctx.result.size();
    toString(ctx, inst, instIdx);

    if (includeUseInfo == IncludeUseInfo::No)
    {
        ctx.result.append("\n");
    }
    else
    {
        padTo(ctx.result, lineStart + kDetailsAlignColumn);
        appendUseInfo(ctx, blockIdx, inst, instIdx);
    }

    appendExitSync(ctx, instIdx);
}

// Prints a block's heading and its flow information, but not its instructions, which the caller
// adds. Everything except the name line starts with a semicolon, and sets or edge lists that are
// empty leave no line behind.
void toStringDetailed(IrToStringContext& ctx, const IrBlock& block, uint32_t blockIdx, IncludeUseInfo includeUseInfo, IncludeCfgInfo includeCfgInfo,
    IncludeRegFlowInfo includeRegFlowInfo)
{
    // Captured registers are kept once for the whole function, so they are printed once, ahead of
    // the entry block.
    if (includeRegFlowInfo == IncludeRegFlowInfo::Yes && isEntryBlock(block) && ctx.cfg.captured.regs.any())
    {
        append(ctx.result, "; captured regs: ");
        appendRegisterSet(ctx, ctx.cfg.captured, ", ");
        append(ctx.result, "\n\n");
    }

    size_t headerStart = ctx.result.size();
    toString(ctx, block, blockIdx);
    append(ctx.result, ":");

    if (includeUseInfo == IncludeUseInfo::Yes)
    {
        padTo(ctx.result, headerStart + kDetailsAlignColumn);
        append(ctx.result, "; useCount: %d\n", block.useCount);
    }
    else
    {
        append(ctx.result, "\n");
    }

    if (includeCfgInfo == IncludeCfgInfo::Yes)
    {
        // The edge tables may cover fewer blocks than the function has, or none, so the index is
        // tested before the edges are asked for.
        if (blockIdx < ctx.cfg.predecessorStarts.size())
        {
            if (BlockIndexSpan preds = predecessors(ctx.cfg, blockIdx); !preds.empty())
            {
                append(ctx.result, "; predecessors: ");
                appendBlockSet(ctx, preds);
                append(ctx.result, "\n");
            }
        }

        if (blockIdx < ctx.cfg.successorStarts.size())
        {
            if (BlockIndexSpan succs = successors(ctx.cfg, blockIdx); !succs.empty())
            {
                append(ctx.result, "; successors: ");
                appendBlockSet(ctx, succs);
                append(ctx.result, "\n");
            }
        }
    }

    if (includeRegFlowInfo == IncludeRegFlowInfo::Yes)
    {
        if (const RegisterSet* in = blockRegSet(ctx.cfg.in, blockIdx); in && !isEmpty(*in))
        {
            append(ctx.result, "; in regs: ");
            appendRegisterSet(ctx, *in, ", ");
            append(ctx.result, "\n");
        }

        if (const RegisterSet* out = blockRegSet(ctx.cfg.out, blockIdx); out && !isEmpty(*out))
        {
            append(ctx.result, "; out regs: ");
            appendRegisterSet(ctx, *out, ", ");
            append(ctx.result, "\n");
        }
    }
}

void appendBlockSet(IrToStringContext& ctx, BlockIndexSpan blocks)
{
    for (size_t i = 0; i < blocks.size(); i++)
    {
        if (i)
            append(ctx.result, ", ");
        toString(ctx, ctx.blocks[blocks[i]], blocks[i]);
    }
}

// Produces the full listing. Dead blocks are skipped without renumbering, so gaps can appear in
// the numbers but each name still matches the operands that refer to it.
std::string toString(const IrFunction& function, IncludeUseInfo includeUseInfo)
{
    FunctionContext fc(function);
    IrToStringContext& ctx = fc.ctx;

    for (uint32_t i = 0; i < function.blocks.size(); i++)
    {
        const IrBlock& block = function.blocks[i];

        if (block.kind == IrBlockKind::Dead)
            continue;

        toStringDetailed(ctx, block, i, includeUseInfo, IncludeCfgInfo::Yes, IncludeRegFlowInfo::Yes);

        // A block that was never begun has no instruction range to walk, so its heading is
        // followed by a marker instead.
        if (block.start == kNoIndex)
        {
            append(ctx.result, " *empty*\n\n");
            continue;
        }

        // This check is a flag on the block, not an instruction, so it would not show up in the
        // walk below.
        if (block.flags & kBlockFlagImplicitSafeEnvCheck)
            append(ctx.result, "   implicit CHECK_SAFE_ENV exit(%u)\n", block.startPc);

        forEachListedInst(function, block, [&](const IrInst& inst, uint32_t index) {
            // With the two spaces from toString this makes an indent of three, the same as the
            // implicit check and exit sync lines have.
            append(ctx.result, " ");
            toStringDetailed(ctx, block, i, inst, index, includeUseInfo);
        });

        if (block.gluedTo != kNoIndex)
        {
            append(ctx.result, "; glued to: ");
            toString(ctx, function.blocks[block.gluedTo], block.gluedTo);
            append(ctx.result, "\n");
        }

        append(ctx.result, "\n");
    }

    return fc.result;
}

void dump(const IrFunction& function)
{
    puts(toString(function, IncludeUseInfo::Yes).c_str());
}

// Bits 5 and 6 mark tagged userdata, and the low five bits then index the caller's names, so that
// array needs an entry for each tag in use, up to 32. Without an array the general name is
// returned.
const char* getBytecodeTypeName(uint8_t type, const char* const* userdataTypeNames)
{
    if ((type & 0x60) == VBT_TAGGED_USERDATA_BASE)
        return userdataTypeNames ? userdataTypeNames[type & 0x1f] : "userdata";

    uint8_t base = type & ~VBT_OPTIONAL_BIT;
    if (base <= VBT_INTEGER)
        return kBytecodeTypeNames[base];
    if (base == VBT_ANY)
        return "any";

    // Values without a type of their own.
    return "unknown";
}

// Writes the result type, an arrow and the operand types, as in number <- number, number? where
// the question mark shows the optional bit. The third operand is left out when it is any; the
// first two are always shown.
void toString(std::string& result, const BytecodeTypes& types, const char* const* userdataTypeNames)
{
    auto appendType = [&](uint8_t type) {
        append(result, "%s%s", getBytecodeTypeName(type, userdataTypeNames), (type & VBT_OPTIONAL_BIT) ? "?" : "");
    };

    appendType(types.result);
    append(result, " <- ");
    appendType(types.a);
    append(result, ", ");
    appendType(types.b);

    if (types.c != VBT_ANY)
    {
        append(result, ", ");
        appendType(types.c);
    }
}

std::string toDot(const IrFunction& function, bool includeInst)
{
    FunctionContext fc(function);
    IrToStringContext& ctx = fc.ctx;

    append(ctx.result, "digraph CFG {\n");
    append(ctx.result, "node[shape=record]\n");

    appendBlocks(ctx, function, includeInst, /* includeIn */ true, /* includeOut */ true);

    for (uint32_t i = 0; i < function.blocks.size(); i++)
    {
        const IrBlock& block = function.blocks[i];
        if (block.start == kNoIndex)
            continue;

        for (uint32_t index = block.start; index <= block.finish && index < function.instructions.size(); index++)
        {
            for (const IrOp& op : function.instructions[index].ops)
            {
                if (op.kind != IrOpKind::Block)
                    continue;

                // Dot tries harder to keep heavier edges short and straight, so the main path runs
                // down the graph and edges to fallback blocks bend around it.
                if (function.blocks[op.index].kind == IrBlockKind::Fallback)
                    append(ctx.result, "b%u -> b%u;\n", i, op.index);
                else
                    append(ctx.result, "b%u -> b%u [weight=10];\n", i, op.index);
            }
        }
    }

    append(ctx.result, "}\n");
    return fc.result;
}

std::string toDotCfg(const IrFunction& function)
{
    FunctionContext fc(function);
    IrToStringContext& ctx = fc.ctx;

    append(ctx.result, "digraph CFG {\n");
    append(ctx.result, "node[shape=record]\n");

    appendBlocks(ctx, function, /* includeInst */ false, /* includeIn */ false, /* includeOut */ false);

    // Both bounds are needed: without computed successors the graph has nodes but no edges.
    for (uint32_t i = 0; i < function.blocks.size() && i < function.cfg.successorStarts.size(); i++)
    {
        for (uint32_t succ : successors(function.cfg, i))
            append(ctx.result, "b%u -> b%u;\n", i, succ);
    }

    append(ctx.result, "}\n");
    return fc.result;
}

// Draws the dominator tree with solid edges and the remaining control flow edges dotted, which
// together form a DJ graph. The nodes keep dot's default shape, so their labels need no record
// braces.
std::string toDotDjGraph(const IrFunction& function)
{
    FunctionContext fc(function);
    IrToStringContext& ctx = fc.ctx;
    const CfgInfo& cfg = function.cfg;

    append(ctx.result, "digraph CFG {\n");

    for (uint32_t i = 0; i < function.blocks.size(); i++)
    {
        appendNodeHead(ctx, function.blocks[i], i, "");
        append(ctx.result, "\"];\n");
    }

    // One rank per depth of the dominator tree, down to the first depth that holds no block.
    for (uint32_t depth = 0;; depth++)
    {
        bool found = false;

        append(ctx.result, "{rank = same;");
        // The position in domOrdering is the block's index, not its place in an order. Each depth
        // takes a full pass, and the loop ends because a pass that finds no block leaves it.
        for (uint32_t i = 0; i < cfg.domOrdering.size(); i++)
        {
            if (cfg.domOrdering[i].depth == depth)
            {
                append(ctx.result, "b%u;", i);
                found = true;
            }
        }
        append(ctx.result, "}\n");

        if (!found)
            break;
    }

    for (uint32_t k = 0; k < cfg.domChildrenStarts.size(); k++)
    {
        BlockIndexSpan children = domChildren(cfg, k);

        for (uint32_t child : children)
            append(ctx.result, "b%u -> b%u;\n", k, child);

        if (k >= cfg.successorStarts.size())
            continue;

        for (uint32_t succ : successors(cfg, k))
        {
            // A successor that is also a child in the dominator tree already has its solid edge.
            if (std::find(children.begin(), children.end(), succ) == children.end())
                append(ctx.result, "b%u -> b%u [style=dotted];\n", k, succ);
        }
    }

    append(ctx.result, "}\n");
    return fc.result;
}

void dumpDot(const IrFunction& function, bool includeInst)
{
    puts(toDot(function, includeInst).c_str());
}

// The suffix brings its own leading space, and other commands give an empty string rather than
// null, so the result can be appended without a test.
const char* getConversionCmdSuffix(IrCmd cmd)
{
    if (cmd == IrCmd::INT_TO_NUM)
        return " as int";
    if (cmd == IrCmd::UINT_TO_NUM)
        return " as uint";
    return "";
}

} // namespace CodeGen
} // namespace Vorn
