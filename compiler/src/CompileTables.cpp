// Table constructors and interpolated strings.
#include "CompilerCore.h"

#include "Vorn/Common.h"
#include "Vorn/InsertionOrderedMap.h"

// Emits the instructions that build a table from its constructor and a string from its
// interpolated form. For a table, the items are counted first, and the counts pick either a cloned
// template or a new table with preset sizes; one loop then stores, in source order, what the
// template does not hold. That loop and the template step share a key map, and an empty map means
// that no item may be skipped. An interpolated string becomes a format string with its constant
// parts merged in, on which the format method is called with the remaining expressions.
VORN_FASTFLAG(VornCompileStringInterpTargetTop)

namespace Vorn
{

using namespace Vorn::Compile;

struct TableCounts
{
    unsigned int arraySize = 0;
    unsigned int hashSize = 0;
    unsigned int recordSize = 0;
    unsigned int indexSize = 0;
};

// Sorts the items into the sizes from which compileExprTable picks its strategy. Records are
// counted in both hashSize and recordSize, so the difference between the two is the number of
// items with a bracketed key.
TableCounts Compiler::countTableItems(AstExprTable* node)
{
    TableCounts counts;

    for (const AstExprTable::Item& item : node->items)
    {
        counts.arraySize += item.kind == AstExprTable::Item::List;
        counts.hashSize += item.kind != AstExprTable::Item::List;
        counts.recordSize += item.kind == AstExprTable::Item::Record;
    }

    // [1] = ..., [2] = ... keys belong in the array part
    if (counts.arraySize == 0 && counts.hashSize != 0)
    {
        // Keys must count up from 1 in source order to qualify. {[1] = a, [2] = b, x = c} gives
        // indexSize 2, recordSize 1 and hashSize 3, so hashSize drops to 1. In {[2] = a, [1] = b}
        // only the second key matches, 2 differs from 0 + 1, and both items stay in the hash part.
        for (const AstExprTable::Item& item : node->items)
        {
            std::optional<Constant> cv = item.key ? getConstant(item.key) : std::nullopt;

            if (cv && cv->type == Constant::Type_Number && cv->valueNumber == double(counts.indexSize + 1))
                counts.indexSize++;
        }

        if (counts.hashSize == counts.recordSize + counts.indexSize)
            counts.hashSize = counts.recordSize;
        else
            counts.indexSize = 0;
    }

    return counts;
}

// Clones a template of the record fields; the key map then tells which fields the template already holds.
void Compiler::compileTableTemplate(AstExprTable* node, uint8_t reg, InsertionOrderedMap<int, int>& keys, const TableCounts& counts)
{
    // Only records may come here, since every key is cast to a string constant. {a = 1, a = 2}
    // leaves the index of 2 in the map and neither item is stored again, while {a = 1, a = f()}
    // ends at -1, so both stores are emitted in order.
    for (const AstExprTable::Item& item : node->items)
    {
        AstExprConstantString* key = item.key->as<AstExprConstantString>();
        VORN_ASSERT(key);

        int32_t kid = addStringConstant(toStringRef(key->value), key->location);
        int32_t vid = getConstantIndex(item.value);

        // a field that is stored explicitly once must stay so, or the later store would win out of order
        if (int* existing = keys.get(kid))
        {
            if (*existing != -1)
                *existing = vid;
        }
        else
        {
            keys[kid] = vid;
        }
    }

    BytecodeBuilder::TableShape shape;

    for (const auto& [kid, vid] : keys)
    {
        // compileExprTable admits at most 32 records, which bounds the entries written here.
        shape.keys[shape.length] = kid;
        shape.constants[shape.length] = vid;
        shape.length++;
        shape.hasConstants |= vid >= 0;
    }

    int32_t tid = bytecode.addConstantTable(shape);
    if (tid < 0)
        CompileError::raise(node->location, "Exceeded constant limit; simplify the code to compile");

    if (bytecode.keepsRemarks())
        bytecode.addDebugRemark("allocation: table template %d", int(counts.recordSize));

    // The template index travels in a signed 16-bit operand, whose largest value is 32767.
    if (tid <= 32767)
    {
        bytecode.emitAD(VOP_DUPTABLE, reg, int16_t(tid));
        return;
    }

    // DUPTABLE can't address the template, so every field is stored explicitly
    keys.clear();

    bytecode.emitABC(VOP_NEWTABLE, reg, getTableSizeCode(counts.hashSize), 0);
    bytecode.emitAux(0);
}

void Compiler::compileNewTable(AstExprTable* node, uint8_t reg, const TableCounts& counts)
{
    // At most one of the two is nonzero, because countTableItems looks for index keys only when
    // there are no list items.
    unsigned int arrayPart = counts.arraySize + counts.indexSize;

    // trailing varargs are not counted, a trailing call is
    const AstExprTable::Item& last = node->items.data[node->items.size - 1];
    // {1, 2, ...} has arraySize 3 but reserves 2 slots. Reading the last item needs a non-empty
    // table; compileExprTable handles the empty one itself.
    if (last.kind == AstExprTable::Item::List && last.value->is<AstExprVarargs>())
        arrayPart--;

    if (bytecode.keepsRemarks())
    {
        if (counts.hashSize != 0 && arrayPart != 0)
            bytecode.addDebugRemark("allocation: table hash %d array %d", int(counts.hashSize), int(arrayPart));
        else if (counts.hashSize != 0)
            bytecode.addDebugRemark("allocation: table hash %d", int(counts.hashSize));
        else
            bytecode.addDebugRemark("allocation: table array %d", int(arrayPart));
    }

    bytecode.emitABC(VOP_NEWTABLE, reg, getTableSizeCode(counts.hashSize), 0);
    bytecode.emitAux(arrayPart);
}

void Compiler::emitSetList(uint8_t reg, uint8_t batchBase, unsigned int count, bool multRet, unsigned int index)
{
    // The count operand is one above the number of values, so a full batch of 16 gives 17; that
    // leaves 0 free to mark a batch whose last expression yields an open number of values.
    bytecode.emitABC(VOP_SETLIST, reg, batchBase, multRet ? 0 : uint8_t(count + 1));
    bytecode.emitAux(index);
}

// A record key is the field's name, so it is a string key whether or not constants were folded.
Compiler::LValue Compiler::compileTableItemPlace(uint8_t reg, const AstExprTable::Item& item, RegScope& rs)
{
    if (item.kind != AstExprTable::Item::Record)
        return compileLValueIndex(reg, item.key, rs);

    AstExprConstantString* key = item.key->as<AstExprConstantString>();
    VORN_ASSERT(key);

    LValue place;
    place.kind = LValue::IndexName;
    place.reg = reg;
    place.name = toStringRef(key->value);
    place.location = key->location;

    return place;
}

void Compiler::compileExprTable(AstExprTable* node, uint8_t target, bool targetTemp)
{
    if (node->items.size == 0)
    {
        // The shape is predicted by the ShapeVisitor walk, which runs from optimization level 1
        // on; a table without an entry falls back to a default TableShape.
        const TableShape* shape = tableShapes.find(node);
        TableShape predicted = shape ? *shape : TableShape{};

        if (bytecode.keepsRemarks())
            bytecode.addDebugRemark("allocation: table hash %d", int(predicted.hashSize));

        bytecode.emitABC(VOP_NEWTABLE, target, getTableSizeCode(predicted.hashSize), 0);
        bytecode.emitAux(predicted.arraySize);
        return;
    }

    TableCounts counts = countTableItems(node);

    RegScope rs(this);

    // a live local target may be read by the items, so the table is built elsewhere
    uint8_t reg = targetTemp ? target : allocReg(node, 1);

    // Stays empty for a table without a template, which turns off the skip test in the item loop.
    InsertionOrderedMap<int, int> templateKeys;

    // The test on indexSize is not redundant: {[1] = a, x = 1} has its hashSize lowered to 1,
    // equal to recordSize, yet its numeric key would fail the string cast in compileTableTemplate.
    bool templated =
        counts.arraySize == 0 && counts.indexSize == 0 && counts.recordSize >= 1 && counts.recordSize <= 32 && counts.recordSize == counts.hashSize;

    if (templated)
        compileTableTemplate(node, reg, templateKeys, counts);
    else
        compileNewTable(node, reg, counts);

    // positional values go in batches of up to 16 registers
    unsigned int batchSize = std::min(counts.arraySize, 16u);
    uint8_t batchBase = allocReg(node, batchSize);

    // Table index of the first value in the pending batch. With 20 positional values, the first
    // SETLIST stores 16 from index 1 and the second stores 4 from index 17.
    unsigned int nextIndex = 1;
    unsigned int batchCount = 0;
    bool multRet = false;

    for (size_t i = 0; i < node->items.size; ++i)
    {
        const AstExprTable::Item& item = node->items.data[i];

        if (!templateKeys.empty())
        {
            if (AstExprConstantString* key = item.key ? item.key->as<AstExprConstantString>() : nullptr)
            {
                // The lookup relies on a field name getting the same constant id here as in
                // compileTableTemplate.
                const int* vid = templateKeys.get(addStringConstant(toStringRef(key->value), key->location));

                if (vid && *vid >= 0)
                    continue;
            }
        }

        if (options.debugLevel >= 1)
            bytecode.setDebugLine(item.value->location.begin.line + 1);

        if (options.coverageLevel >= 2)
            bytecode.emitE(VOP_COVERAGE, 0);

        // Flushing before a keyed item keeps the stores in source order: {10, [1] = 20} ends with
        // 20 at index 1.
        if (batchCount != 0 && (item.key || batchCount == batchSize))
        {
            emitSetList(reg, batchBase, batchCount, false, nextIndex);

            nextIndex += batchCount;
            batchCount = 0;
        }

        if (item.key)
        {
            RegScope itemScope(this);

            LValue place = compileTableItemPlace(reg, item, itemScope);
            uint8_t value = compileExprAuto(item.value, itemScope);

            compileLValueUse(place, value, /* set= */ true);
        }
        else
        {
            uint8_t r = uint8_t(batchBase + batchCount);

            // Only the last item may expand to several values, so its batch is the one emitted
            // after the loop with multRet.
            if (i + 1 == node->items.size)
            {
                multRet = compileExprTempMultRet(item.value, r);
            }
            else
            {
                // With r + 1 as the register top, r is the topmost register, which
                // compileExprInterpString, for one, requires before it builds in place.
                RegScope valueScope(this, unsigned(r + 1));
                compileExpr(item.value, r, true);
            }

            batchCount++;
        }
    }

    if (batchCount != 0)
        emitSetList(reg, batchBase, batchCount, multRet, nextIndex);

    // A live local target is overwritten only here, after every item has been evaluated.
    if (reg != target)
        bytecode.emitABC(VOP_MOVE, target, reg, 0);
}

static size_t countPercents(const char* text, size_t length)
{
    size_t count = 0;

    for (size_t i = 0; i < length; ++i)
        count += text[i] == '%';

    return count;
}

void Compiler::compileExprInterpString(AstExprInterpString* node, uint8_t target, bool targetTemp)
{
    // Percent signs in constant text are doubled, and each run-time expression takes the two
    // characters %*. The text "100% of " followed by one such expression needs 8 + 1 + 2 = 11.
    size_t formatCapacity = 0;

    for (const AstArray<char>& piece : node->strings)
        formatCapacity += piece.size + countPercents(piece.data, piece.size);

    for (AstExpr* expr : node->expressions)
    {
        std::optional<Constant> cv = getConstant(expr);

        if (cv && cv->type == Constant::Type_String)
            formatCapacity += cv->stringLength + countPercents(cv->valueString, cv->stringLength);
        else
            formatCapacity += 2;
    }

    std::string formatString;
    formatString.reserve(formatCapacity);

    std::vector<AstExpr*> formatted;

    for (size_t i = 0; i < node->strings.size; ++i)
    {
        escapeAndAppend(formatString, node->strings.data[i].data, node->strings.data[i].size);

        if (i < node->expressions.size)
        {
            AstExpr* expr = node->expressions.data[i];
            std::optional<Constant> cv = getConstant(expr);

            // string constants become part of the format; everything else is formatted at run time
            if (cv && cv->type == Constant::Type_String)
            {
                escapeAndAppend(formatString, cv->valueString, cv->stringLength);
            }
            else
            {
                formatString += "%*";
                formatted.push_back(expr);
            }
        }
    }

    int32_t formatK;

    if (formatString.empty())
    {
        formatK = bytecode.addConstantString({"", 0});
    }
    else
    {
        // interned, so that the constant outlives this function
        AstName interned = names.getOrAdd(formatString.c_str(), formatString.size());
        formatK = bytecode.addConstantString({interned.value, formatString.size()});
    }

    if (formatK < 0)
        CompileError::raise(node->location, "Exceeded constant limit; simplify the code to compile");

    RegScope rs(this);

    unsigned int argCount = unsigned(formatted.size());
    // The format string is loaded into base before the expressions are evaluated, so a live local
    // must not serve as base: an expression that reads it would see the format. The target must
    // also be the topmost register, because the call needs consecutive registers after it.
    bool inPlace = targetTemp && FFlag::VornCompileStringInterpTargetTop.value && target == regTop - 1;

    uint8_t base;

    if (inPlace)
    {
        allocReg(node, argCount + 1);
        base = target;
    }
    else
    {
        base = allocReg(node, argCount + 2);
    }

    emitLoadK(base, formatK, node);

    for (size_t j = 0; j < formatted.size(); ++j)
    {
        // Arguments start at base + 2, leaving base + 1 for the format string that NAMECALL passes
        // as self. The scope makes each argument's register the topmost one, so a nested
        // interpolated string can qualify for building in place.
        RegScope argScope(this, unsigned(base + 3 + j));
        compileExpr(formatted[j], uint8_t(base + 2 + j), true);
    }

    int32_t methodK = addStringConstant(toStringRef("format"), node->location);

    bytecode.emitABC(VOP_NAMECALL, base, base, bytecode.getConstantHashByte(methodK));
    bytecode.emitAux(methodK);
    // Self and argCount values are passed and one result is kept, each operand being one above its
    // count: two expressions give 4 and 2.
    bytecode.emitABC(VOP_CALL, base, uint8_t(argCount + 2), 2);

    if (base != target)
        bytecode.emitABC(VOP_MOVE, target, base, 0);
}

} // namespace Vorn
