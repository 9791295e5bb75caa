// Text listings of the bytecode builder: per-function listings, single instructions,
// constants, the remarks listing and the type summary.
#include "Vorn/BytecodeBuilder.h"

#include "Vorn/Common.h"
#include "Vorn/StringUtils.h"

#include <algorithm>

namespace Vorn
{

static const char* const kBuiltinTypeNames[] = {
    "nil",
    "boolean",
    "number",
    "string",
    "table",
    "function",
    "thread",
    "userdata",
    "vector",
    "buffer",
    "integer",
};

void BytecodeBuilder::setDumpFlags(uint32_t flags)
{
    dumpFlags = flags;
    dumpHook = &BytecodeBuilder::dumpCurrentFunction;
}

void BytecodeBuilder::setDumpSource(const std::string& source)
{
    dumpSource.clear();

    size_t pos = 0;

    for (;;)
    {
        size_t end = source.find('\n', pos);
        std::string line = source.substr(pos, end == std::string::npos ? std::string::npos : end - pos);

        if (!line.empty() && line.back() == '\r')
            line.pop_back();

        dumpSource.push_back(std::move(line));

        if (end == std::string::npos)
            break;

        pos = end + 1;
    }
}

std::string BytecodeBuilder::dumpFunction(uint32_t id) const
{
    VORN_ASSERT(id < functions.size());
    const FunctionListing* listing = findListing(id);
    return listing ? listing->dump : std::string();
}

std::string BytecodeBuilder::dumpEverything() const
{
    std::string result;

    for (size_t i = 0; i < functions.size(); ++i)
    {
        const FunctionListing* listing = findListing(uint32_t(i));
        bool named = listing && !listing->dumpname.empty();

        formatAppend(result, "Function %d (%s):\n", int(i), named ? listing->dumpname.c_str() : "??");
        if (listing)
            result += listing->dump;
        result += "\n";
    }

    return result;
}

std::string BytecodeBuilder::dumpSourceRemarks() const
{
    std::string result;

    std::vector<std::pair<int, std::string>> remarks = dumpRemarks;
    std::sort(remarks.begin(), remarks.end());

    size_t nextRemark = 0;

    for (size_t i = 0; i < dumpSource.size(); ++i)
    {
        const std::string& line = dumpSource[i];
        size_t indent = line.find_first_not_of(" \t");
        if (indent == std::string::npos)
            indent = line.size();

        // a remark is printed only on its own line, so remarks at line 0 hold back the rest
        while (nextRemark < remarks.size() && remarks[nextRemark].first == int(i + 1))
        {
            result.append(line, 0, indent);
            result += "-- remark: ";
            result += remarks[nextRemark].second;
            result += "\n";

            nextRemark++;
            while (nextRemark < remarks.size() && remarks[nextRemark] == remarks[nextRemark - 1])
                nextRemark++;
        }

        result += line;

        if (i + 1 < dumpSource.size())
            result += "\n";
    }

    return result;
}

std::string BytecodeBuilder::dumpTypeInfo() const
{
    std::string result;

    for (size_t i = 0; i < functions.size(); ++i)
    {
        const std::string& typeinfo = getTypeInfo(uint32_t(i));
        if (typeinfo.empty())
            continue;

        formatAppend(result, "%zu: function(", i);

        // the first two bytes are the function tag and the parameter count
        for (size_t j = 2; j < typeinfo.size(); ++j)
        {
            uint8_t type = uint8_t(typeinfo[j]);
            formatAppend(result, "%s%s", getTypeName(type), (type & VBT_OPTIONAL_BIT) ? "?" : "");

            if (j + 1 < typeinfo.size())
                result += ", ";
        }

        result += ")\n";
    }

    return result;
}

void BytecodeBuilder::annotateInstruction(std::string& result, uint32_t fid, uint32_t instpos) const
{
    if (!(dumpFlags & DumpCode))
        return;

    VORN_ASSERT(fid < functions.size());

    const FunctionListing* listing = findListing(fid);
    if (!listing)
        return;

    const std::vector<int>& offsets = listing->dumpinstoffs;

    // an AUX word or a position past the code has no text of its own
    if (instpos + 1 >= offsets.size() || offsets[instpos] < 0)
        return;

    size_t next = instpos + 1;
    while (offsets[next] < 0)
        next++;

    result.append(listing->dump, size_t(offsets[instpos]), size_t(offsets[next] - offsets[instpos]));
}

const char* BytecodeBuilder::getTypeName(uint8_t type) const
{
    uint8_t tag = type & ~VBT_OPTIONAL_BIT;

    if (tag < sizeof(kBuiltinTypeNames) / sizeof(kBuiltinTypeNames[0]))
        return kBuiltinTypeNames[tag];

    if (tag == VBT_ANY)
        return "any";

    if (const char* name = tryGetUserdataTypeName(VornBytecodeType(tag)))
        return name;

    return "unknown";
}

BytecodeBuilder::StringRef BytecodeBuilder::getDebugString(uint32_t id) const
{
    // strings are kept for listings only once dump flags are set
    if (id == 0 || id > debugStrings.size())
        return {"", 0};

    return debugStrings[id - 1];
}

int BytecodeBuilder::getLine(size_t pc) const
{
    return pc < lines.size() ? lines[pc] : 0;
}

std::string BytecodeBuilder::dumpCurrentFunction(std::vector<int>& dumpinstoffs) const
{
    if (!(dumpFlags & (DumpCode | DumpConstants)))
        return std::string();

    std::string result;

    if (dumpFlags & DumpLocals)
        dumpDebugLocals(result);

    if (dumpFlags & DumpTypes)
        dumpTypes(result);

    if (dumpFlags & DumpConstants)
        dumpConstants(result);

    if (dumpFlags & DumpCode)
        dumpCode(result, dumpinstoffs);

    return result;
}

void BytecodeBuilder::dumpDebugLocals(std::string& result) const
{
    for (size_t i = 0; i < debugLocals.size(); ++i)
    {
        const DebugLocal& l = debugLocals[i];

        if (l.startpc == l.endpc)
            formatAppend(result, "local %d: reg %d, start pc %d line %d, no live range\n", int(i), l.reg, int(l.startpc),
                getLine(l.startpc));
        else
            formatAppend(result, "local %d: reg %d, start pc %d line %d, end pc %d line %d\n", int(i), l.reg, int(l.startpc),
                getLine(l.startpc), int(l.endpc - 1), getLine(l.endpc - 1));
    }
}

void BytecodeBuilder::dumpTypes(std::string& result) const
{
    const std::string& typeinfo = getTypeInfo(currentFunction);

    for (size_t i = 2; i < typeinfo.size(); ++i)
    {
        uint8_t type = uint8_t(typeinfo[i]);
        formatAppend(result, "R%d: %s%s [argument]\n", int(i - 2), getTypeName(type), (type & VBT_OPTIONAL_BIT) ? "?" : "");
    }

    for (size_t i = 0; i < typedUpvals.size(); ++i)
    {
        uint8_t type = typedUpvals[i].type;
        formatAppend(result, "U%d: %s%s\n", int(i), getTypeName(type), (type & VBT_OPTIONAL_BIT) ? "?" : "");
    }

    for (const TypedLocal& l : typedLocals)
    {
        uint8_t type = l.type;
        formatAppend(result, "R%d: %s%s from %d to %d\n", l.reg, getTypeName(type), (type & VBT_OPTIONAL_BIT) ? "?" : "", int(l.startpc),
            int(l.endpc));
    }
}

void BytecodeBuilder::dumpConstants(std::string& result) const
{
    for (size_t k = 0; k < constants.size(); ++k)
    {
        formatAppend(result, "K%d: ", int(k));
        dumpConstant(result, int(k), true);
        result += "\n";
    }
}

void BytecodeBuilder::dumpCode(std::string& result, std::vector<int>& dumpinstoffs) const
{
    size_t size = insns.size();

    auto targetOf = [&](size_t pc) -> int {
        int target = getJumpTarget(insns[pc], uint32_t(pc));
        // a malformed offset must not mark a label outside the code
        return target >= 0 && size_t(target) < size ? target : -1;
    };

    auto nextPc = [&](size_t pc) { return pc + getOpLength(VornOpcode(INSN_OP(insns[pc]))); };

    std::vector<int> labels(size, -1);

    for (size_t i = 0; i < size; i = nextPc(i))
        if (int target = targetOf(i); target >= 0)
            labels[target] = 0;

    int labelCount = 0;
    for (int& label : labels)
        if (label == 0)
            label = labelCount++;

    dumpinstoffs.assign(size + 1, -1);

    size_t nextRemark = 0;
    int lastSourceLine = -1;

    for (size_t i = 0; i < size; i = nextPc(i))
    {
        dumpinstoffs[i] = int(result.size());

        if (INSN_OP(insns[i]) == VOP_PREPVARARGS)
            continue;

        if (dumpFlags & DumpRemarks)
        {
            while (nextRemark < debugRemarks.size() && debugRemarks[nextRemark].first == i)
            {
                formatAppend(result, "REMARK %s\n", debugRemarkBuffer.c_str() + debugRemarks[nextRemark].second);
                nextRemark++;
            }
        }

        int line = lines[i];

        if ((dumpFlags & DumpSource) && line > 0 && size_t(line) <= dumpSource.size() && line != lastSourceLine)
        {
            formatAppend(result, "%5d: %s\n", line, dumpSource[line - 1].c_str());
            lastSourceLine = line;
        }

        if (dumpFlags & DumpLines)
            formatAppend(result, "%d: ", line);

        if (labels[i] >= 0)
            formatAppend(result, "L%d: ", labels[i]);

        int target = targetOf(i);
        dumpInstruction(&insns[i], result, target >= 0 ? labels[target] : -1);
    }

    dumpinstoffs[size] = int(result.size());
}

void BytecodeBuilder::dumpInstruction(const uint32_t* code, std::string& result, int targetLabel) const
{
    uint32_t insn = *code;
    uint32_t aux = code[getOpLength(VornOpcode(INSN_OP(insn))) - 1];

    int a = int(INSN_A(insn));
    int b = int(INSN_B(insn));
    int c = int(INSN_C(insn));
    int d = INSN_D(insn);
    int l = targetLabel;
    const char* inverted = (aux & 0x80000000) ? " NOT" : "";

    // closes a "[" that the format left open with the constant and the line end
    auto constant = [&](uint32_t k) {
        dumpConstant(result, int(k), false);
        result += "]\n";
    };

    switch (INSN_OP(insn))
    {
    case VOP_BREAK:
        result += "BREAK\n";
        break;

    case VOP_COVERAGE:
        result += "COVERAGE\n";
        break;

    case VOP_LOADNIL:
        formatAppend(result, "LOADNIL R%d\n", a);
        break;

    case VOP_CLOSEUPVALS:
        formatAppend(result, "CLOSEUPVALS R%d\n", a);
        break;

    case VOP_LOADB:
        if (c)
            formatAppend(result, "LOADB R%d %d +%d\n", a, b, c);
        else
            formatAppend(result, "LOADB R%d %d\n", a, b);
        break;

    case VOP_LOADN:
        formatAppend(result, "LOADN R%d %d\n", a, d);
        break;

    case VOP_LOADK:
        formatAppend(result, "LOADK R%d K%d [", a, d);
        constant(d);
        break;

    case VOP_DUPCLOSURE:
        formatAppend(result, "DUPCLOSURE R%d K%d [", a, d);
        constant(d);
        break;

    case VOP_LOADKX:
        formatAppend(result, "LOADKX R%d K%d [", a, int(aux));
        constant(aux);
        break;

    case VOP_GETGLOBAL:
        formatAppend(result, "GETGLOBAL R%d K%d [", a, int(aux));
        constant(aux);
        break;

    case VOP_SETGLOBAL:
        formatAppend(result, "SETGLOBAL R%d K%d [", a, int(aux));
        constant(aux);
        break;

    case VOP_GETIMPORT:
        formatAppend(result, "GETIMPORT R%d %d [", a, d);
        constant(d);
        break;

    case VOP_MOVE:
        formatAppend(result, "MOVE R%d R%d\n", a, b);
        break;

    case VOP_NOT:
        formatAppend(result, "NOT R%d R%d\n", a, b);
        break;

    case VOP_MINUS:
        formatAppend(result, "MINUS R%d R%d\n", a, b);
        break;

    case VOP_LENGTH:
        formatAppend(result, "LENGTH R%d R%d\n", a, b);
        break;

    case VOP_GETUPVAL:
        formatAppend(result, "GETUPVAL R%d %d\n", a, b);
        break;

    case VOP_SETUPVAL:
        formatAppend(result, "SETUPVAL R%d %d\n", a, b);
        break;

    case VOP_GETTABLE:
        formatAppend(result, "GETTABLE R%d R%d R%d\n", a, b, c);
        break;

    case VOP_SETTABLE:
        formatAppend(result, "SETTABLE R%d R%d R%d\n", a, b, c);
        break;

    case VOP_ADD:
        formatAppend(result, "ADD R%d R%d R%d\n", a, b, c);
        break;

    case VOP_SUB:
        formatAppend(result, "SUB R%d R%d R%d\n", a, b, c);
        break;

    case VOP_MUL:
        formatAppend(result, "MUL R%d R%d R%d\n", a, b, c);
        break;

    case VOP_DIV:
        formatAppend(result, "DIV R%d R%d R%d\n", a, b, c);
        break;

    case VOP_MOD:
        formatAppend(result, "MOD R%d R%d R%d\n", a, b, c);
        break;

    case VOP_POW:
        formatAppend(result, "POW R%d R%d R%d\n", a, b, c);
        break;

    case VOP_AND:
        formatAppend(result, "AND R%d R%d R%d\n", a, b, c);
        break;

    case VOP_OR:
        formatAppend(result, "OR R%d R%d R%d\n", a, b, c);
        break;

    case VOP_CONCAT:
        formatAppend(result, "CONCAT R%d R%d R%d\n", a, b, c);
        break;

    case VOP_IDIV:
        formatAppend(result, "IDIV R%d R%d R%d\n", a, b, c);
        break;

    case VOP_ADDK:
        formatAppend(result, "ADDK R%d R%d K%d [", a, b, c);
        constant(c);
        break;

    case VOP_SUBK:
        formatAppend(result, "SUBK R%d R%d K%d [", a, b, c);
        constant(c);
        break;

    case VOP_MULK:
        formatAppend(result, "MULK R%d R%d K%d [", a, b, c);
        constant(c);
        break;

    case VOP_DIVK:
        formatAppend(result, "DIVK R%d R%d K%d [", a, b, c);
        constant(c);
        break;

    case VOP_MODK:
        formatAppend(result, "MODK R%d R%d K%d [", a, b, c);
        constant(c);
        break;

    case VOP_POWK:
        formatAppend(result, "POWK R%d R%d K%d [", a, b, c);
        constant(c);
        break;

    case VOP_ANDK:
        formatAppend(result, "ANDK R%d R%d K%d [", a, b, c);
        constant(c);
        break;

    case VOP_ORK:
        formatAppend(result, "ORK R%d R%d K%d [", a, b, c);
        constant(c);
        break;

    case VOP_IDIVK:
        formatAppend(result, "IDIVK R%d R%d K%d [", a, b, c);
        constant(c);
        break;

    case VOP_SUBRK:
        formatAppend(result, "SUBRK R%d K%d [", a, b);
        dumpConstant(result, b, false);
        formatAppend(result, "] R%d\n", c);
        break;

    case VOP_DIVRK:
        formatAppend(result, "DIVRK R%d K%d [", a, b);
        dumpConstant(result, b, false);
        formatAppend(result, "] R%d\n", c);
        break;

    case VOP_GETTABLEKS:
        formatAppend(result, "GETTABLEKS R%d R%d K%d [", a, b, int(aux));
        constant(aux);
        break;

    case VOP_SETTABLEKS:
        formatAppend(result, "SETTABLEKS R%d R%d K%d [", a, b, int(aux));
        constant(aux);
        break;

    case VOP_NAMECALL:
        formatAppend(result, "NAMECALL R%d R%d K%d [", a, b, int(aux));
        constant(aux);
        break;

    case VOP_GETUDATAKS:
        formatAppend(result, "GETUDATAKS R%d R%d K%d [", a, b, int(aux & 0xffff));
        constant(aux & 0xffff);
        break;

    case VOP_SETUDATAKS:
        formatAppend(result, "SETUDATAKS R%d R%d K%d [", a, b, int(aux & 0xffff));
        constant(aux & 0xffff);
        break;

    case VOP_NAMECALLUDATA:
        formatAppend(result, "NAMECALLUDATA R%d R%d K%d [", a, b, int(aux & 0xffff));
        constant(aux & 0xffff);
        break;

    case VOP_GETTABLEN:
        formatAppend(result, "GETTABLEN R%d R%d %d\n", a, b, c + 1);
        break;

    case VOP_SETTABLEN:
        formatAppend(result, "SETTABLEN R%d R%d %d\n", a, b, c + 1);
        break;

    case VOP_NEWCLOSURE:
        formatAppend(result, "NEWCLOSURE R%d P%d\n", a, d);
        break;

    case VOP_CALL:
        formatAppend(result, "CALL R%d %d %d\n", a, b - 1, c - 1);
        break;

    case VOP_CALLFB:
        formatAppend(result, "CALLFB R%d %d %d [%d]\n", a, b - 1, c - 1, int(aux));
        break;

    case VOP_RETURN:
        formatAppend(result, "RETURN R%d %d\n", a, b - 1);
        break;

    case VOP_GETVARARGS:
        formatAppend(result, "GETVARARGS R%d %d\n", a, b - 1);
        break;

    case VOP_JUMP:
        formatAppend(result, "JUMP L%d\n", l);
        break;

    case VOP_JUMPBACK:
        formatAppend(result, "JUMPBACK L%d\n", l);
        break;

    case VOP_JUMPX:
        formatAppend(result, "JUMPX L%d\n", l);
        break;

    case VOP_JUMPIF:
        formatAppend(result, "JUMPIF R%d L%d\n", a, l);
        break;

    case VOP_JUMPIFNOT:
        formatAppend(result, "JUMPIFNOT R%d L%d\n", a, l);
        break;

    case VOP_FORNPREP:
        formatAppend(result, "FORNPREP R%d L%d\n", a, l);
        break;

    case VOP_FORNLOOP:
        formatAppend(result, "FORNLOOP R%d L%d\n", a, l);
        break;

    case VOP_FORGPREP_INEXT:
        formatAppend(result, "FORGPREP_INEXT R%d L%d\n", a, l);
        break;

    case VOP_FORGPREP_NEXT:
        formatAppend(result, "FORGPREP_NEXT R%d L%d\n", a, l);
        break;

    case VOP_FORGPREP:
        formatAppend(result, "FORGPREP R%d L%d\n", a, l);
        break;

    case VOP_JUMPIFEQ:
        formatAppend(result, "JUMPIFEQ R%d R%d L%d\n", a, int(aux), l);
        break;

    case VOP_JUMPIFLE:
        formatAppend(result, "JUMPIFLE R%d R%d L%d\n", a, int(aux), l);
        break;

    case VOP_JUMPIFLT:
        formatAppend(result, "JUMPIFLT R%d R%d L%d\n", a, int(aux), l);
        break;

    case VOP_JUMPIFNOTEQ:
        formatAppend(result, "JUMPIFNOTEQ R%d R%d L%d\n", a, int(aux), l);
        break;

    case VOP_JUMPIFNOTLE:
        formatAppend(result, "JUMPIFNOTLE R%d R%d L%d\n", a, int(aux), l);
        break;

    case VOP_JUMPIFNOTLT:
        formatAppend(result, "JUMPIFNOTLT R%d R%d L%d\n", a, int(aux), l);
        break;

    case VOP_NEWTABLE:
        formatAppend(result, "NEWTABLE R%d %d %d\n", a, b == 0 ? 0 : 1 << (b - 1), int(aux));
        break;

    case VOP_DUPTABLE:
        formatAppend(result, "DUPTABLE R%d %d\n", a, d);
        break;

    case VOP_SETLIST:
        formatAppend(result, "SETLIST R%d R%d %d [%d]\n", a, b, c - 1, int(aux));
        break;

    case VOP_FORGLOOP:
        formatAppend(result, "FORGLOOP R%d L%d %d%s\n", a, l, int(aux & 0xff), (aux & 0x80000000) ? " [inext]" : "");
        break;

    case VOP_FASTCALL:
        formatAppend(result, "FASTCALL %d L%d\n", a, l);
        break;

    case VOP_FASTCALL1:
        formatAppend(result, "FASTCALL1 %d R%d L%d\n", a, b, l);
        break;

    case VOP_FASTCALL2:
        formatAppend(result, "FASTCALL2 %d R%d R%d L%d\n", a, b, int(aux), l);
        break;

    case VOP_FASTCALL2K:
        formatAppend(result, "FASTCALL2K %d R%d K%d L%d [", a, b, int(aux), l);
        constant(aux);
        break;

    case VOP_FASTCALL3:
        formatAppend(result, "FASTCALL3 %d R%d R%d R%d L%d\n", a, b, int(aux & 0xff), int((aux >> 8) & 0xff), l);
        break;

    case VOP_CAPTURE:
        formatAppend(result, "CAPTURE %s %c%d\n", a == VCAP_VAL ? "VAL" : a == VCAP_REF ? "REF" : a == VCAP_UPVAL ? "UPVAL" : "",
            a == VCAP_UPVAL ? 'U' : 'R', b);
        break;

    case VOP_JUMPXEQKNIL:
        formatAppend(result, "JUMPXEQKNIL R%d L%d%s\n", a, l, inverted);
        break;

    case VOP_JUMPXEQKB:
        formatAppend(result, "JUMPXEQKB R%d %d L%d%s\n", a, int(aux & 1), l, inverted);
        break;

    case VOP_JUMPXEQKN:
        formatAppend(result, "JUMPXEQKN R%d K%d L%d%s [", a, int(aux & 0xffffff), l, inverted);
        constant(aux & 0xffffff);
        break;

    case VOP_JUMPXEQKS:
        formatAppend(result, "JUMPXEQKS R%d K%d L%d%s [", a, int(aux & 0xffffff), l, inverted);
        constant(aux & 0xffffff);
        break;

    case VOP_NEWCLASSMEMBER:
        formatAppend(result, "NEWCLASSMEMBER R%d R%d [", a, c);
        constant(aux);
        break;

    case VOP_CMPPROTO:
        formatAppend(result, "CMPPROTO R%d #%d L%d\n", a, int(aux), l);
        break;

    default:
        // NOP, NATIVECALL, PREPVARARGS and unknown opcodes print nothing
        break;
    }
}

void BytecodeBuilder::dumpConstant(std::string& result, int k, bool formatTables) const
{
    VORN_ASSERT(unsigned(k) < constants.size());
    const Constant& data = constants[k];

    switch (data.type)
    {
    case Constant::Type_Nil:
        result += "nil";
        break;

    case Constant::Type_Boolean:
        result += data.valueBoolean ? "true" : "false";
        break;

    case Constant::Type_Number:
        formatAppend(result, "%.17g", data.valueNumber);
        break;

    case Constant::Type_Integer:
        formatAppend(result, "%lld", (long long)data.valueInteger);
        break;

    case Constant::Type_Vector:
    {
        const float* v = data.valueVector;

        if (v[3] != 0)
            formatAppend(result, "%.9g, %.9g, %.9g, %.9g", double(v[0]), double(v[1]), double(v[2]), double(v[3]));
        else
            formatAppend(result, "%.9g, %.9g, %.9g", double(v[0]), double(v[1]), double(v[2]));
        break;
    }

    case Constant::Type_String:
        dumpStringConstant(result, getDebugString(data.valueString));
        break;

    case Constant::Type_Import:
    {
        int32_t ids[3];
        int32_t count = decomposeImportId(data.valueImport, ids[0], ids[1], ids[2]);

        for (int32_t i = 0; i < count; ++i)
        {
            VORN_ASSERT(unsigned(ids[i]) < constants.size());
            StringRef name = getDebugString(constants[ids[i]].valueString);
            formatAppend(result, i == 0 ? "%.*s" : ".%.*s", int(name.length), name.data);
        }
        break;
    }

    case Constant::Type_Table:
        dumpTableConstant(result, tableShapes[data.valueTable], formatTables);
        break;

    case Constant::Type_Closure:
    {
        const FunctionListing* listing = findListing(data.valueClosure);

        if (listing && !listing->dumpname.empty())
            formatAppend(result, "'%s'", listing->dumpname.c_str());
        break;
    }

    case Constant::Type_ClassShape:
    {
        const ClassShape& shape = classShapes[data.valueClassShape];
        VORN_ASSERT(unsigned(shape.name) < constants.size());
        StringRef name = getDebugString(constants[shape.name].valueString);

        formatAppend(result, "class %.*s (props: %zu, methods: %zu)", int(name.length), name.data, shape.properties.size(),
            shape.methods.size());
        break;
    }
    }
}

void BytecodeBuilder::dumpStringConstant(std::string& result, StringRef str) const
{
    // listings show at most the first 32 bytes of a string
    const size_t kMaxShown = 32;

    bool hasControlBytes = std::any_of(str.data, str.data + str.length, [](char ch) { return uint8_t(ch) < 32; });

    if (hasControlBytes)
    {
        result += '\'';

        for (size_t i = 0; i < str.length && i < kMaxShown; ++i)
        {
            uint8_t ch = uint8_t(str.data[i]);

            if (ch > 31)
                formatAppend(result, "%c", ch);
            else
                formatAppend(result, "\\x%02X", ch);
        }

        result += str.length >= kMaxShown ? "'..." : "'";
    }
    else if (str.length < kMaxShown)
    {
        formatAppend(result, "'%.*s'", int(str.length), str.data);
    }
    else
    {
        formatAppend(result, "'%.*s'...", int(kMaxShown), str.data);
    }
}

void BytecodeBuilder::dumpTableConstant(std::string& result, const TableShape& shape, bool formatTables) const
{
    if (!formatTables)
    {
        result += "{...}";
        return;
    }

    // the slot each key would take in a hash part of the template's size, to show collisions
    unsigned int sizenode = 0;
    if (shape.length > 0)
    {
        sizenode = 1;
        while (sizenode < shape.length)
            sizenode *= 2;
    }

    std::vector<uint32_t> slots(shape.length);

    result += "{";

    for (unsigned int i = 0; i < shape.length; ++i)
    {
        VORN_ASSERT(unsigned(shape.keys[i]) < constants.size());
        const Constant& key = constants[shape.keys[i]];

        StringRef name = key.type == Constant::Type_String ? getDebugString(key.valueString) : StringRef{"", 0};
        slots[i] = sizenode == 0 || name.length == 0 ? 0 : getStringHash(name) & (sizenode - 1);

        if (i > 0)
            result += ", ";

        result += "[";
        dumpConstant(result, shape.keys[i], false);
        result += "]";

        if (shape.hasConstants && shape.constants[i] != -1)
        {
            result += " = ";
            dumpConstant(result, shape.constants[i], false);
        }

        formatAppend(result, " #%u", slots[i]);

        if (std::find(slots.begin(), slots.begin() + i, slots[i]) != slots.begin() + i)
            result += " (conflict)";
    }

    formatAppend(result, "} sizenode=%u", sizenode);
}

} // namespace Vorn
