// Text listings of the bytecode builder: per-function listings, single instructions,
// constants, the remarks listing and the type summary.
#include "Vorn/BytecodeBuilder.h"

#include "Vorn/BytecodeOps.h"

#include "Vorn/Common.h"
#include "Vorn/StringUtils.h"

#include <algorithm>

namespace Vorn
{

// Turns the state of a bytecode builder into readable text. Setting the dump flags installs
// dumpCurrentFunction as a hook, which lists the function being built from its constants,
// instructions, lines and debug data, and records where each instruction's text begins. The query
// methods later read stored listings back through findListing, and annotateInstruction uses the
// recorded offsets to cut out a single instruction. Source lines appear in code listings only if
// setDumpSource ran before the function was listed. Instruction text follows the operand roles in
// the opcode table, and constant values go through dumpConstant.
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
    // The hook is installed whatever the flags are; with neither DumpCode nor DumpConstants set,
    // it returns an empty string.
    dumpHook = &BytecodeBuilder::dumpCurrentFunction;
}

void BytecodeBuilder::setDumpSource(const std::string& source)
{
    // A second call replaces the earlier source instead of adding to it, so line n of the latest
    // text is at index n - 1.
    dumpSource.clear();

    size_t pos = 0;

    for (;;)
    {
        size_t end = source.find('\n', pos);
        std::string line = source.substr(pos, end == std::string::npos ? std::string::npos : end - pos);

        // Drops the carriage return of a CRLF ending, so listings built from these lines use plain
        // newlines throughout.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();

        dumpSource.push_back(std::move(line));

        // The test comes after the push, so the text behind the last newline counts as a line even
        // when it is empty: "a\nb\n" gives "a", "b" and "", and an empty source gives one empty
        // line. dumpSourceRemarks relies on this to reproduce a final newline.
        if (end == std::string::npos)
            break;

        pos = end + 1;
    }
}

std::string BytecodeBuilder::dumpFunction(uint32_t id) const
{
    VORN_ASSERT(id < functions.size());
    const FunctionListing* listing = findListing(id);
    // A function without a listing yields an empty string, which a caller can't tell from a
    // listing that is itself empty.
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
    // Sorts a copy, because the method is const. Pairs order by line and then by text, which lets
    // one forward pass over the source match them and puts identical remarks side by side.
    std::sort(remarks.begin(), remarks.end());

    size_t nextRemark = 0;

    for (size_t i = 0; i < dumpSource.size(); ++i)
    {
        const std::string& line = dumpSource[i];
        size_t indent = line.find_first_not_of(" \t");
        // A blank line has no first visible character, so its whole width serves as the indent.
        if (indent == std::string::npos)
            indent = line.size();

        // a remark is printed only on its own line, so remarks at line 0 hold back the rest
        while (nextRemark < remarks.size() && remarks[nextRemark].first == int(i + 1))
        {
            // Repeats the indent of the source line, so the remark lines up with the code it
            // precedes.
            result.append(line, 0, indent);
            result += "-- remark: ";
            result += remarks[nextRemark].second;
            result += "\n";

            nextRemark++;
            // Prints identical remarks for one line once. Comparing with the previous entry is
            // enough because the list is sorted.
            while (nextRemark < remarks.size() && remarks[nextRemark] == remarks[nextRemark - 1])
                nextRemark++;
        }

        result += line;

        // Leaves out the newline after the last line, so the output ends the way the source did.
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
        // Functions without type information are skipped, but the printed index is still the
        // function id, so the ids in the summary can have gaps.
        if (typeinfo.empty())
            continue;

        formatAppend(result, "%zu: function(", i);

        // the first two bytes are the function tag and the parameter count
        for (size_t j = 2; j < typeinfo.size(); ++j)
        {
            uint8_t type = uint8_t(typeinfo[j]);
            // Parameter bytes 2 and 3 | VBT_OPTIONAL_BIT come out as "number, string?".
            // getTypeName ignores the optional bit, so the question mark has to be added here.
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

    // Entry i is the offset in the listing where the text of word i starts, or -1 for an AUX word.
    // One more entry at the end holds the length of the whole listing.
    const std::vector<int>& offsets = listing->dumpinstoffs;

    // an AUX word or a position past the code has no text of its own
    if (instpos + 1 >= offsets.size() || offsets[instpos] < 0)
        return;

    // Skips the AUX words to reach the start of the next instruction. The loop needs no bounds
    // check because dumpCode fills the final entry with a non-negative offset. With offsets 0, 20,
    // -1, 45, position 1 copies the 25 characters from 20 up to 45.
    size_t next = instpos + 1;
    while (offsets[next] < 0)
        next++;

    // The copied range includes any remark, source line, line number and label printed ahead of
    // the instruction, since dumpCode records the offset before writing them.
    result.append(listing->dump, size_t(offsets[instpos]), size_t(offsets[next] - offsets[instpos]));
}

const char* BytecodeBuilder::getTypeName(uint8_t type) const
{
    // Clears the optional bit first; otherwise an optional type would miss the table and the
    // comparisons below.
    uint8_t tag = type & ~VBT_OPTIONAL_BIT;

    // The tag is a direct index into the table, so the order of its names must match the numeric
    // type tags. Tags beyond its end fall through to the checks below.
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

    // Ids start at 1, so id 1 is the first entry, and 0 stands for no string.
    return debugStrings[id - 1];
}

int BytecodeBuilder::getLine(size_t pc) const
{
    // Returns 0 for a pc past the recorded lines, which lets the locals listing ask about range
    // ends without a check of its own.
    return pc < lines.size() ? lines[pc] : 0;
}

std::string BytecodeBuilder::dumpCurrentFunction(std::vector<int>& dumpinstoffs) const
{
    // Locals and types only accompany a code or constant listing; asking for them alone produces
    // nothing.
    if (!(dumpFlags & (DumpCode | DumpConstants)))
        return std::string();

    std::string result;

    if (dumpFlags & DumpLocals)
        dumpDebugLocals(result);

    if (dumpFlags & DumpTypes)
        dumpTypes(result);

    if (dumpFlags & DumpConstants)
        dumpConstants(result);

    // Has to append to the same string as the sections above, because the offsets it records count
    // from the start of the whole listing. Without DumpCode, dumpinstoffs is left as it was passed
    // in.
    if (dumpFlags & DumpCode)
        dumpCode(result, dumpinstoffs);

    return result;
}

void BytecodeBuilder::dumpDebugLocals(std::string& result) const
{
    for (size_t i = 0; i < debugLocals.size(); ++i)
    {
        const DebugLocal& l = debugLocals[i];

        // endpc is exclusive, so the other branch prints endpc - 1 as the last live pc: a range
        // from 2 to 5 shows end pc 4. An empty range has no last pc and would show an end before
        // its start, hence the separate text.
        if (l.startpc == l.endpc)
            formatAppend(result, "local %d: reg %d, start pc %d line %d, no live range\n", int(i), l.reg, int(l.startpc), getLine(l.startpc));
        else
            formatAppend(result, "local %d: reg %d, start pc %d line %d, end pc %d line %d\n", int(i), l.reg, int(l.startpc), getLine(l.startpc),
                int(l.endpc - 1), getLine(l.endpc - 1));
    }
}

void BytecodeBuilder::dumpTypes(std::string& result) const
{
    const std::string& typeinfo = getTypeInfo(currentFunction);

    for (size_t i = 2; i < typeinfo.size(); ++i)
    {
        uint8_t type = uint8_t(typeinfo[i]);
        // Parameters occupy the registers from R0 upward, so byte 2 of the type information
        // describes R0 and byte 3 describes R1.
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
        // Unlike the debug locals listing, this prints the stored endpc unchanged.
        formatAppend(
            result, "R%d: %s%s from %d to %d\n", l.reg, getTypeName(type), (type & VBT_OPTIONAL_BIT) ? "?" : "", int(l.startpc), int(l.endpc));
    }
}

void BytecodeBuilder::dumpConstants(std::string& result) const
{
    for (size_t k = 0; k < constants.size(); ++k)
    {
        formatAppend(result, "K%d: ", int(k));
        // Tables are expanded here, where a constant has a line to itself; dumpInstruction asks
        // for the short form.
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

    // Steps by whole instructions, so that an AUX word is never decoded as an opcode.
    auto nextPc = [&](size_t pc) { return pc + getOpLength(VornOpcode(INSN_OP(insns[pc]))); };

    // -1 means that no jump lands on this pc. The first pass marks targets with 0, and the second
    // replaces the marks with label numbers.
    std::vector<int> labels(size, -1);

    for (size_t i = 0; i < size; i = nextPc(i))
        if (int target = targetOf(i); target >= 0)
            labels[target] = 0;

    // Numbers labels in code order and not in the order the jumps are met: jumps to pc 7 and then
    // to pc 2 give L0 at 2 and L1 at 7. This needs a pass of its own, because a backward or
    // forward jump can reveal a target at any point.
    int labelCount = 0;
    for (int& label : labels)
        if (label == 0)
            label = labelCount++;

    dumpinstoffs.assign(size + 1, -1);

    size_t nextRemark = 0;
    int lastSourceLine = -1;

    for (size_t i = 0; i < size; i = nextPc(i))
    {
        // Recorded before the PREPVARARGS check, so that instruction gets an empty range and not
        // the -1 of an AUX word.
        dumpinstoffs[i] = int(result.size());

        if (INSN_OP(insns[i]) == VOP_PREPVARARGS)
            continue;

        if (dumpFlags & DumpRemarks)
        {
            // One pc can have several remarks. The single cursor works only while debugRemarks is
            // ordered by pc; each entry's second value is the start of a zero-terminated text in
            // debugRemarkBuffer.
            while (nextRemark < debugRemarks.size() && debugRemarks[nextRemark].first == i)
            {
                formatAppend(result, "REMARK %s\n", debugRemarkBuffer.c_str() + debugRemarks[nextRemark].second);
                nextRemark++;
            }
        }

        // Indexed without a check, so lines must have an entry for each instruction position.
        int line = lines[i];

        // A source line is printed when the line number changes, not for each instruction, and
        // appears again if the code later returns to it. Lines are counted from 1, so the range
        // test also keeps dumpSource[line - 1] in bounds.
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
        // Passes the label number, not the pc; -1 means the instruction has no jump target inside
        // the code.
        dumpInstruction(&insns[i], result, target >= 0 ? labels[target] : -1);
    }

    // The closing offset gives the last instruction an end and stops the search in
    // annotateInstruction.
    dumpinstoffs[size] = int(result.size());
}

// Operands that the listing writes after a constant's value rather than before it.
static bool followsConstantValue(OpRole role)
{
    switch (role)
    {
    case OpRole::Jump:
    case OpRole::Inverted:
    case OpRole::InextLoop:
    case OpRole::HashHint:
    case OpRole::ImportPath:
        return true;
    default:
        return false;
    }
}

// Whether the listing shows the constant's value after the operand.
static bool showsConstantValue(OpRole role)
{
    // A table template is left out, so its instruction shows just the constant's index.
    return isConstantRole(role) && role != OpRole::TableConstant;
}

static const char* captureKindName(int kind)
{
    switch (kind)
    {
    case VCAP_VAL:
        return "VAL";
    case VCAP_REF:
        return "REF";
    case VCAP_UPVAL:
        return "UPVAL";
    default:
        return "";
    }
}

// The text of one operand with its leading space; flags and a zero skip write nothing.
static void appendOperand(std::string& result, OpRole role, int value, int targetLabel, int captureKind)
{
    switch (role)
    {
    case OpRole::Register:
    case OpRole::RegisterPair:
    case OpRole::LoopRegisters:
    case OpRole::RangeStart:
    case OpRole::RangeEnd:
        formatAppend(result, " R%d", value);
        break;
    case OpRole::ValueCount:
    case OpRole::ArgumentCount:
        // Counts are stored one higher than their real value, so a stored 3 prints 2 and a stored
        // 0 prints -1.
        formatAppend(result, " %d", value - 1);
        break;
    case OpRole::ArrayIndex:
        // The stored index counts from 0 and the listing from 1: a stored 0 prints 1.
        formatAppend(result, " %d", value + 1);
        break;
    case OpRole::HashSizeLog:
        // The field holds the base-two logarithm plus one, with 0 kept for an empty hash part: 1
        // prints 1 and 4 prints 8. The zero case is separate because the shift would otherwise be
        // by -1.
        formatAppend(result, " %d", value == 0 ? 0 : 1 << (value - 1));
        break;
    case OpRole::Constant:
    case OpRole::StringConstant:
    case OpRole::NumberConstant:
    case OpRole::ClosureConstant:
        formatAppend(result, " K%d", value);
        break;
    case OpRole::LoopVariables:
    case OpRole::ImportConstant:
    case OpRole::TableConstant:
    case OpRole::Upvalue:
    case OpRole::Integer:
    case OpRole::Boolean:
    case OpRole::ArraySize:
    case OpRole::Builtin:
        formatAppend(result, " %d", value);
        break;
    case OpRole::ListIndex:
    case OpRole::FeedbackSlot:
        formatAppend(result, " [%d]", value);
        break;
    case OpRole::Child:
        formatAppend(result, " P%d", value);
        break;
    case OpRole::Prototype:
        formatAppend(result, " #%d", value);
        break;
    case OpRole::Jump:
        formatAppend(result, " L%d", targetLabel);
        break;
    case OpRole::Skip:
        if (value)
            formatAppend(result, " +%d", value);
        break;
    case OpRole::Inverted:
        result += value ? " NOT" : "";
        break;
    case OpRole::InextLoop:
        result += value ? " [inext]" : "";
        break;
    case OpRole::CaptureKind:
        formatAppend(result, " %s", captureKindName(value));
        break;
    case OpRole::Captured:
        // The letter depends on the capture kind read earlier in the same instruction: U3 for an
        // upvalue, R3 for the other kinds.
        formatAppend(result, " %c%d", captureKind == VCAP_UPVAL ? 'U' : 'R', value);
        break;
    case OpRole::MemberName:
    case OpRole::HashHint:
    case OpRole::ImportPath:
    case OpRole::FixedParams:
    case OpRole::Counter:
        break;
    }
}

void BytecodeBuilder::dumpInstruction(const uint32_t* code, std::string& result, int targetLabel) const
{
    uint32_t insn = *code;
    const OpInfo& info = getOpInfo(uint8_t(INSN_OP(insn)));

    // NOP, NATIVECALL, PREPVARARGS and unknown opcodes print nothing
    if (!info.name)
        return;

    // AUX is the last word of a two-word instruction. For a one-word instruction this rereads the
    // instruction itself, so the access never goes past its end.
    uint32_t aux = code[info.length - 1];
    int captureKind = -1;
    bool constantPending = false;
    int shownConstant = 0;

    auto appendConstantValue = [&]() {
        result += " [";
        dumpConstant(result, shownConstant, false);
        result += "]";
        constantPending = false;
    };

    result += info.name;

    for (int i = 0; i < info.operandCount; ++i)
    {
        const OpOperand& operand = info.operands[i];
        int value = getOperandValue(operand.field, insn, aux);

        // A constant's value is held back while the operands accepted by followsConstantValue are
        // written, so these come before it: constant 3 with the value 5, label 1 and a set
        // inverted flag give " K3 L1 NOT [5]". Other operands make the value print first.
        if (constantPending && !followsConstantValue(operand.role))
            appendConstantValue();

        appendOperand(result, operand.role, value, targetLabel, captureKind);

        // Set after the operand is printed, for use by a later Captured operand; the opcode table
        // must therefore list the kind ahead of the captured slot.
        if (operand.role == OpRole::CaptureKind)
            captureKind = value;
        if (showsConstantValue(operand.role))
        {
            shownConstant = value;
            constantPending = true;
        }
    }

    // Writes the value when no later operand has forced it out, as when the constant is the last
    // operand.
    if (constantPending)
        appendConstantValue();

    result += "\n";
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
        // 17 significant digits are enough to tell any two doubles apart; the floats of a vector
        // need only 9.
        formatAppend(result, "%.17g", data.valueNumber);
        break;

    case Constant::Type_Integer:
        formatAppend(result, "%lld", (long long)data.valueInteger);
        break;

    case Constant::Type_Vector:
    {
        const float* v = data.valueVector;

        // The fourth component is shown only when it isn't zero, so three-component vectors stay
        // short.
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
        // An import packs a dotted path of up to three constant indices; each must refer to a
        // string constant, since valueString is read without a type check. Names "math" and "max"
        // print as math.max.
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

        // An unnamed closure adds no text, so an instruction using it shows empty brackets.
        if (listing && !listing->dumpname.empty())
            formatAppend(result, "'%s'", listing->dumpname.c_str());
        break;
    }

    case Constant::Type_ClassShape:
    {
        const ClassShape& shape = classShapes[data.valueClassShape];
        VORN_ASSERT(unsigned(shape.name) < constants.size());
        StringRef name = getDebugString(constants[shape.name].valueString);

        formatAppend(result, "class %.*s (props: %zu, methods: %zu)", int(name.length), name.data, shape.properties.size(), shape.methods.size());
        break;
    }
    }
}

void BytecodeBuilder::dumpStringConstant(std::string& result, StringRef str) const
{
    // listings show at most the first 32 bytes of a string
    const size_t kMaxShown = 32;

    // The cast matters where char is signed: bytes from 128 up would be negative and count as
    // control bytes. The whole string is scanned, including the part that won't be shown.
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
    // The short form keeps instructions to one line. Keys and values below are also printed with
    // false, so expansion never goes deeper than one level.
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
        // Rounds up to a power of two, so 5 keys give 8 slots and 1 key gives 1. The mask used for
        // the slots depends on this.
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
        // With a power-of-two size, the mask keeps the low bits of the hash: for 8 slots, a hash
        // of 29 lands in slot 5. Keys that aren't strings, or have no text available, are given
        // slot 0.
        slots[i] = sizenode == 0 || name.length == 0 ? 0 : getStringHash(name) & (sizenode - 1);

        if (i > 0)
            result += ", ";

        result += "[";
        dumpConstant(result, shape.keys[i], false);
        result += "]";

        // -1 marks a key without a constant value, and then only the key is shown.
        if (shape.hasConstants && shape.constants[i] != -1)
        {
            result += " = ";
            dumpConstant(result, shape.constants[i], false);
        }

        formatAppend(result, " #%u", slots[i]);

        // Looks only at the keys before this one, so the first key in a slot is unmarked: slots 1,
        // 3, 1 flag just the third key.
        if (std::find(slots.begin(), slots.begin() + i, slots[i]) != slots.begin() + i)
            result += " (conflict)";
    }

    formatAppend(result, "} sizenode=%u", sizenode);
}

} // namespace Vorn
