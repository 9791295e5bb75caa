// Compile-time values of expressions and of locals that are never assigned after their declaration.
#include "ConstantFolding.h"

#include "BuiltinFolding.h"

#include "Vorn/Common.h"
#include "Vorn/NumericRules.h"

#include <math.h>
#include <string.h>

#include <string>

// Evaluates expressions bottom-up and stores the values it can prove, together with those of
// locals that are never reassigned. buildTableConstantMap has to fill the table map before
// folding, because bindLocal consults it to decide whether a table's fields can be trusted at
// later reads. foldConstants and ModuleFolder then walk the tree in source order: analyze returns
// a Constant by value, records it, and bindLocal passes it on to later reads of the local.
// Type_Unknown means that nothing is known, and the folding helpers express failure by leaving
// their result untouched. Change logs, when supplied, let undoChanges put the maps back as they
// were before a pass.
VORN_FASTFLAG(VornIntegerType2)

namespace Vorn
{
namespace Compile
{

// longest string that concatenation and interpolation produce at compile time
static const size_t kMaxFoldedStringLength = 4096;

static bool isKnown(const Constant& c)
{
    return c.type != Constant::Type_Unknown;
}

// Values of different types are unequal, so 1 == "1" folds to false. Numbers use the
// floating-point comparison, which makes NaN unequal to itself and 0 equal to -0. Both arguments
// must be known, as foldBinary checks first.
static bool constantsEqual(const Constant& la, const Constant& ra)
{
    if (la.type != ra.type)
        return false;

    switch (la.type)
    {
    case Constant::Type_Nil:
        return true;
    case Constant::Type_Boolean:
        return la.valueBoolean == ra.valueBoolean;
    case Constant::Type_Number:
        return la.valueNumber == ra.valueNumber;
    case Constant::Type_Integer:
        return FFlag::VornIntegerType2.value && la.valueInteger == ra.valueInteger;
    case Constant::Type_Vector:
        for (int i = 0; i < 4; ++i)
            if (la.valueVector[i] != ra.valueVector[i])
                return false;
        return true;
    case Constant::Type_String:
        // The lengths are compared first so that memcmp reads no further than either string, and
        // strings with embedded zero bytes compare in full.
        return la.stringLength == ra.stringLength && memcmp(la.valueString, ra.valueString, la.stringLength) == 0;
    case Constant::Type_Table:
        // valueTable is an index into the visitor's tables, so this is identity, not content: two
        // separate constructors with the same fields are unequal.
        return la.valueTable == ra.valueTable;
    default:
        return false;
    }
}

// The caller passes a fresh unknown result; an operator that does not suit the operand's type
// leaves it unknown, and the operation stays for run time.
static void foldUnary(Constant& result, AstExprUnary::Op op, const Constant& arg)
{
    switch (op)
    {
    case AstExprUnary::Not:
        result = cbool(!arg.isTruthful());
        break;

    case AstExprUnary::Minus:
        if (arg.type == Constant::Type_Number)
        {
            result = cnumber(-arg.valueNumber);
        }
        else if (arg.type == Constant::Type_Vector)
        {
            // Copying the operand first keeps the vector type; the loop then negates the four
            // components in place, w included.
            result = arg;
            for (float& component : result.valueVector)
                component = -component;
        }
        break;

    case AstExprUnary::Len:
        if (arg.type == Constant::Type_String)
            result = cnumber(double(arg.stringLength));
        break;
    }
}

// Works in double precision without special cases: a division by zero follows floating-point
// rules, so 1 / 0 folds to infinity.
static double applyNumber(AstExprBinary::Op op, double a, double b)
{
    switch (op)
    {
    case AstExprBinary::Add:
        return a + b;
    case AstExprBinary::Sub:
        return a - b;
    case AstExprBinary::Mul:
        return a * b;
    case AstExprBinary::Div:
        return a / b;
    case AstExprBinary::FloorDiv:
        return floorDivide(a, b);
    case AstExprBinary::Mod:
        return floorModulo(a, b);
    default:
        VORN_ASSERT(op == AstExprBinary::Pow);
        return pow(a, b);
    }
}

// Covers just the operators that foldArith lets through for vectors; Mod and Pow are turned away
// there, which is what the assertion relies on.
static float applyFloat(AstExprBinary::Op op, float a, float b)
{
    switch (op)
    {
    case AstExprBinary::Add:
        return a + b;
    case AstExprBinary::Sub:
        return a - b;
    case AstExprBinary::Mul:
        return a * b;
    case AstExprBinary::Div:
        return a / b;
    default:
        VORN_ASSERT(op == AstExprBinary::FloorDiv);
        return floorDivide(a, b);
    }
}

// Componentwise vector arithmetic; a number operand applies to every component in single precision.
static void foldVectorArith(Constant& result, AstExprBinary::Op op, const Constant& la, const Constant& ra)
{
    bool leftVector = la.type == Constant::Type_Vector;
    bool rightVector = ra.type == Constant::Type_Vector;

    // Rejects unknown operands too, since foldArith sends everything here that is not a pair of
    // numbers. Past this test at least one operand is a vector.
    if (!(leftVector || la.type == Constant::Type_Number) || !(rightVector || ra.type == Constant::Type_Number))
        return;

    // adding or subtracting a plain number is no vector operation
    if ((op == AstExprBinary::Add || op == AstExprBinary::Sub) && !(leftVector && rightVector))
        return;

    Constant value;
    value.type = Constant::Type_Vector;

    for (int i = 0; i < 4; ++i)
    {
        float a = leftVector ? la.valueVector[i] : float(la.valueNumber);
        float b = rightVector ? ra.valueVector[i] : float(ra.valueNumber);
        value.valueVector[i] = applyFloat(op, a, b);
    }

    // a three-component vector keeps w at zero, so an operation that would change it is left to run time
    bool zeroW = (!leftVector || la.valueVector[3] == 0.0f) && (!rightVector || ra.valueVector[3] == 0.0f);

    // Dividing two vectors whose w is 0 gives 0 / 0, a NaN, which compares unequal to 0, so the
    // division is not folded. Multiplying such a vector by 2 keeps w at 0 and folds.
    if (zeroW && value.valueVector[3] != 0.0f)
        return;

    result = value;
}

static void foldArith(Constant& result, AstExprBinary::Op op, const Constant& la, const Constant& ra)
{
    // Two numbers are handled first, so foldVectorArith never has to consider a purely scalar
    // operation.
    if (la.type == Constant::Type_Number && ra.type == Constant::Type_Number)
        result = cnumber(applyNumber(op, la.valueNumber, ra.valueNumber));
    else if (op != AstExprBinary::Mod && op != AstExprBinary::Pow)
        foldVectorArith(result, op, la, ra);
}

// Folds two strings whose joined length is at most kMaxFoldedStringLength: 4096 bytes still fold,
// 4097 do not. Numbers are not converted to strings here, so such a concatenation stays unknown.
static void foldConcat(Constant& result, const Constant& la, const Constant& ra, AstNameTable& names)
{
    if (la.type != Constant::Type_String || ra.type != Constant::Type_String)
        return;

    size_t length = size_t(la.stringLength) + ra.stringLength;

    if (length > kMaxFoldedStringLength)
        return;

    // With one side empty the other side's bytes are the whole result, so its pointer is reused
    // and nothing is interned.
    if (la.stringLength == 0)
    {
        result = cstring(ra.valueString, ra.stringLength);
    }
    else if (ra.stringLength == 0)
    {
        result = cstring(la.valueString, la.stringLength);
    }
    else
    {
        std::string text(la.valueString, la.stringLength);
        text.append(ra.valueString, ra.stringLength);

        // The constant holds a pointer to its bytes while text dies at the end of this block, so
        // the pointer has to come from the name table. The length is passed separately, which
        // preserves embedded zero bytes.
        result = cstring(names.getOrAdd(text.data(), text.size()).value, text.size());
    }
}

// Each operator is evaluated directly instead of by negating another: with a NaN operand all four
// are false, so a >= b is not the same as !(a < b).
static bool compareNumbers(AstExprBinary::Op op, double a, double b)
{
    switch (op)
    {
    case AstExprBinary::CompareLt:
        return a < b;
    case AstExprBinary::CompareLe:
        return a <= b;
    case AstExprBinary::CompareGt:
        return a > b;
    default:
        VORN_ASSERT(op == AstExprBinary::CompareGe);
        return a >= b;
    }
}

// The left operand must be known, as analyzeValue ensures; the right one may be unknown, and the
// cases below have to allow for that.
static void foldBinary(Constant& result, AstExprBinary::Op op, const Constant& la, const Constant& ra, AstNameTable& names)
{
    switch (op)
    {
    case AstExprBinary::Add:
    case AstExprBinary::Sub:
    case AstExprBinary::Mul:
    case AstExprBinary::Div:
    case AstExprBinary::FloorDiv:
    case AstExprBinary::Mod:
    case AstExprBinary::Pow:
        foldArith(result, op, la, ra);
        break;

    case AstExprBinary::Concat:
        foldConcat(result, la, ra, names);
        break;

    case AstExprBinary::CompareNe:
    case AstExprBinary::CompareEq:
        // Comparing the equality with the operator's kind serves both operators. For NaN ~= NaN
        // constantsEqual gives false, the operator is not CompareEq, and false == false yields
        // true.
        if (isKnown(la) && isKnown(ra))
            result = cbool(constantsEqual(la, ra) == (op == AstExprBinary::CompareEq));
        break;

    case AstExprBinary::CompareLt:
    case AstExprBinary::CompareLe:
    case AstExprBinary::CompareGt:
    case AstExprBinary::CompareGe:
        if (la.type == Constant::Type_Number && ra.type == Constant::Type_Number)
            result = cbool(compareNumbers(op, la.valueNumber, ra.valueNumber));
        break;

    case AstExprBinary::And:
        // Yields one of the operands, not a boolean. A falsy left side decides the result even if
        // the right is unknown, so false and f() folds to false, while true and f() takes the
        // unknown value of f().
        result = la.isTruthful() ? ra : la;
        break;

    case AstExprBinary::Or:
        // The mirror image: true or f() folds to true without knowing f(), and nil or 5 folds to
        // 5.
        result = la.isTruthful() ? la : ra;
        break;
    }
}

// parts holds the string value of each of the node's expressions.
static void foldInterpString(Constant& result, AstExprInterpString* node, const Constant* parts, AstNameTable& names)
{
    // The full length is added up before anything is copied, so an oversized result costs no
    // allocation and the reserve below is exact.
    size_t length = 0;

    for (const AstArray<char>& piece : node->strings)
        length += piece.size;

    for (size_t i = 0; i < node->expressions.size; ++i)
        length += parts[i].stringLength;

    if (length > kMaxFoldedStringLength)
        return;

    if (length == 0)
    {
        // The literal has static storage, so its pointer stays valid without interning, and the
        // name table is not asked for an empty name.
        result = cstring("", 0);
        return;
    }

    std::string text;
    text.reserve(length);

    // Literal pieces and expressions alternate, starting with a piece. For pieces "a" and "b"
    // around a part "x", the loop appends a, x, b; the size check stops it from reading a part
    // after the final piece.
    for (size_t i = 0; i < node->strings.size; ++i)
    {
        text.append(node->strings.data[i].data, node->strings.data[i].size);

        if (i < node->expressions.size)
            text.append(parts[i].valueString, parts[i].stringLength);
    }

    result = cstring(names.getOrAdd(text.data(), text.size()).value, text.size());
}

// Only strings of at least one byte name a field; they are interned like the names in the source.
static bool isFieldKey(const Constant& key)
{
    return key.type == Constant::Type_String && key.stringLength > 0;
}

// Accepts one-letter names in either case, since setting bit 0x20 maps an upper-case ASCII letter
// to its lower-case form: Y becomes y and gives component 1. The fourth component has no name
// here, so reading w is not folded.
static bool isVectorComponent(AstName index, int& component)
{
    static const char kComponents[] = "xyz";

    if (!index.value || index.value[0] == 0 || index.value[1] != 0)
        return false;

    const char* found = strchr(kComponents, index.value[0] | 0x20);
    if (!found || *found == 0)
        return false;

    component = int(found - kComponents);
    return true;
}

// Does its own recursion through analyze, which is why the visit overrides return false: letting
// the base visitor descend as well would evaluate the children a second time. Statements without
// an override are walked by the base visitor, which reaches their expressions through
// visit(AstExpr*).
struct ConstantVisitor : AstVisitor
{
    ExprConstants& constants;
    DenseHashMap<AstLocal*, Variable>& variables;
    DenseHashMap<AstLocal*, Constant>& locals;

    // May be null, in which case no call is folded.
    const DenseHashMap<AstExprCall*, int>* builtins;
    bool foldLibraryConstants = false;
    LibraryMemberConstantCallback libraryMemberConstantCallback;
    AstNameTable& names;

    // Holds the fields of folded constructors; a Constant of Type_Table stores an index into it.
    // Such a constant means nothing outside this visitor, so it must not reach the maps that
    // outlive it.
    std::vector<DenseHashMap<AstName, Constant>> tables;

    // Set once in the constructor and not updated as entries are added, so it stays true for every
    // node that one folder processes.
    bool wasEmpty = false;

    // the values of the arguments of builtin calls and of the parts of interpolated strings being folded, of the
    // innermost last
    std::vector<Constant> partValues;

    const DenseHashMap<AstLocal*, TableConstantKind>& tableConstants;
    // Bindings of locals to entries of tables. They are kept apart from locals because that map
    // belongs to the caller and the indices are valid only here.
    DenseHashMap<AstLocal*, Constant> localTables{nullptr};

    // Both logs may be null, and then the changes of this pass cannot be undone.
    std::vector<ExprConstantChange>* exprChanges;
    std::vector<LocalConstantChange>* localChanges;

    // A first pass starts from empty maps, so only locals that it binds to a known value or a table have an entry;
    // they are few, and the filter spares nearly every other read two lookups that miss.
    LocalFilter<65536> boundLocals;

    ConstantVisitor(ExprConstants& constants, DenseHashMap<AstLocal*, Variable>& variables, DenseHashMap<AstLocal*, Constant>& locals,
        const DenseHashMap<AstExprCall*, int>* builtins, bool foldLibraryConstants, LibraryMemberConstantCallback libraryMemberConstantCallback,
        AstNameTable& names, const DenseHashMap<AstLocal*, TableConstantKind>& tableConstants, std::vector<ExprConstantChange>* exprChanges,
        std::vector<LocalConstantChange>* localChanges)
        : constants(constants)
        , variables(variables)
        , locals(locals)
        , builtins(builtins)
        , foldLibraryConstants(foldLibraryConstants)
        , libraryMemberConstantCallback(libraryMemberConstantCallback)
        , names(names)
        , tableConstants(tableConstants)
        , exprChanges(exprChanges)
        , localChanges(localChanges)
    {
        // the first pass over a module needs no bookkeeping for unknown values
        wasEmpty = constants.folded.empty() && locals.empty();
    }

    static void appendChange(std::vector<ExprConstantChange>& log, AstExpr* key, const Constant& previous, bool wasAbsent)
    {
        log.push_back({key, previous, wasAbsent});
    }

    static void appendChange(std::vector<LocalConstantChange>& log, AstLocal* key, const Constant& previous, bool wasAbsent)
    {
        log.push_back({key, previous, wasAbsent});
    }

    // Saves the value a key had before it is overwritten, so it must run ahead of the write. A
    // caller that has already looked the entry up passes it as previous and spares the second
    // lookup.
    template<typename Key, typename Change>
    void logChange(DenseHashMap<Key, Constant>& map, std::vector<Change>* log, Key key, const Constant* previous)
    {
        if (!log)
            return;

        if (previous)
            appendChange(*log, key, *previous, false);
        else if (const Constant* current = map.find(key))
            appendChange(*log, key, *current, false);
        else
            appendChange(*log, key, Constant{}, true);
    }

    // Stores a known value, or marks an existing entry unknown. Unknown values do not create
    // entries, which keeps the map down to what was folded at some point.
    template<typename Key, typename Change>
    void recordConstant(DenseHashMap<Key, Constant>& map, std::vector<Change>* log, Key key, const Constant& value)
    {
        if (value.type == Constant::Type_Table)
            return;

        if (isKnown(value))
        {
            logChange(map, log, key, nullptr);
            map[key] = value;
        }
        else if (!wasEmpty && !map.empty())
        {
            // an earlier pass may have known this value; it must not survive
            if (Constant* entry = map.find(key))
            {
                logChange(map, log, key, entry);
                // The entry stays in the map with an unknown type, so finding a key is not proof
                // of a value; readers have to test isKnown as well, as analyzeLocal does.
                entry->type = Constant::Type_Unknown;
            }
        }
    }

    // Never inlined: with the map work out of the way the compiler folds analyze into its callers, and the
    // leaves, most of a module's expressions, are then analyzed without a call of their own.
    [[gnu::noinline]] void recordConstant(AstExpr* expr, const Constant& value);

    void recordConstant(AstLocal* local, const Constant& value)
    {
        recordConstant(locals, localChanges, local, value);
    }

    Constant analyzeLocal(AstExprLocal* expr)
    {
        // The filter can only rule a local out; a positive answer still needs the lookups below.
        // It is bypassed in later passes because boundLocals starts empty and knows nothing of
        // values already in locals.
        if (wasEmpty && !boundLocals.mayContain(expr->local))
            return {};

        if (const Constant* value = locals.find(expr->local); value && isKnown(*value))
            return *value;

        if (const Constant* table = localTables.find(expr->local))
            return *table;

        return {};
    }

    // The callee and the arguments are analyzed whether or not the call can be folded, because
    // that is how their own subexpressions get recorded.
    Constant analyzeCall(AstExprCall* expr)
    {
        analyze(expr->func);

        const int* bfid = builtins ? builtins->find(expr) : nullptr;

        if (!bfid || *bfid == 0)
        {
            for (AstExpr* arg : expr->args)
                analyze(arg);

            return {};
        }

        // partValues works as a stack shared by nested calls. In f(1, g(2, 3)) the outer call
        // starts at 0 and pushes 1; the inner one starts at 1, pushes 2 and 3, and cuts back to
        // size 1 before its result is pushed.
        size_t offset = partValues.size();
        bool allKnown = true;

        for (AstExpr* arg : expr->args)
        {
            Constant value = analyze(arg);

            if (allKnown && isKnown(value) && value.type != Constant::Type_Table)
                partValues.push_back(value);
            else
                allKnown = false;
        }

        Constant result;

        // The pointer is formed only now, since pushes made while analyzing the arguments may have
        // moved the vector's storage.
        if (allKnown)
            result = foldBuiltin(names, *bfid, partValues.data() + offset, expr->args.size);

        // Needed on failure too: in f(1, x) with x unknown, the 1 has already been pushed and
        // would otherwise be taken for an argument of the enclosing call.
        partValues.resize(offset);
        return result;
    }

    Constant analyzeLibraryMember(AstExprGlobal* library, AstName member)
    {
        Constant result;

        if (library->name == "math")
            result = foldBuiltinMath(member);

        // The callback is asked only if the built-in math lookup found nothing, and it writes
        // straight into result, which is still unknown at that point.
        if (!isKnown(result) && libraryMemberConstantCallback)
            libraryMemberConstantCallback(library->name.value, member.value, reinterpret_cast<CompileConstant*>(&result));

        return result;
    }

    // Returns null for a field that is absent, which callers report as unknown, not as nil. The
    // pointer leads into tables, so callers copy the value before analyzing anything else, which
    // could add a table and move the storage.
    const Constant* findField(const Constant& table, AstName key)
    {
        const Constant* field = tables[table.valueTable].find(key);
        return field && isKnown(*field) ? field : nullptr;
    }

    Constant analyzeIndexName(AstExprIndexName* expr)
    {
        Constant object = analyze(expr->expr);
        int component = 0;

        // Components are stored in single precision and widened here, so a component written as
        // 0.1 reads back as the float nearest to 0.1, not as the double.
        if (object.type == Constant::Type_Vector && isVectorComponent(expr->index, component))
            return cnumber(double(object.valueVector[component]));

        if (object.type == Constant::Type_Table)
        {
            const Constant* field = findField(object, expr->index);
            return field ? *field : Constant{};
        }

        // Reached for a global because analyze gives globals no value, so the object is still
        // unknown; the library is recognized from the node itself.
        if (foldLibraryConstants)
            if (AstExprGlobal* library = expr->expr->as<AstExprGlobal>())
                return analyzeLibraryMember(library, expr->index);

        return {};
    }

    // Both operands are analyzed before any early return so that constants inside them are
    // recorded even if the access itself is not folded. A string key then behaves like a named
    // field: t["a"] finds what t.a finds.
    Constant analyzeIndexExpr(AstExprIndexExpr* expr)
    {
        Constant index = analyze(expr->index);
        Constant object = analyze(expr->expr);

        if (object.type != Constant::Type_Table || !isFieldKey(index))
            return {};

        const Constant* field = findField(object, names.getOrAdd(index.valueString, index.stringLength));
        return field ? *field : Constant{};
    }

    // Succeeds only if every item is a non-empty string key with a known, non-table value. An
    // empty constructor passes too and gives a table without fields.
    Constant analyzeTable(AstExprTable* expr)
    {
        DenseHashMap<AstName, Constant> fields{AstName()};

        for (const AstExprTable::Item& item : expr->items)
        {
            Constant key = item.key ? analyze(item.key) : Constant{};
            Constant value = analyze(item.value);

            if (item.key && isFieldKey(key) && isKnown(value) && value.type != Constant::Type_Table)
                fields[names.getOrAdd(key.valueString, key.stringLength)] = value;
        }

        // a positional item, a repeated key or an unknown value leaves fields unaccounted for
        if (fields.size() != expr->items.size)
            return {};

        Constant result;
        result.type = Constant::Type_Table;
        // The index is read before the push, so it names the slot that the push is about to fill.
        result.valueTable = tables.size();

        tables.push_back(std::move(fields));
        return result;
    }

    // Both branches are analyzed even when the condition decides between them, so expressions
    // inside the branch not taken are recorded as well.
    Constant analyzeIfElse(AstExprIfElse* expr)
    {
        Constant condition = analyze(expr->condition);
        Constant trueValue = analyze(expr->trueExpr);
        Constant falseValue = analyze(expr->falseExpr);

        if (!isKnown(condition))
            return {};

        return condition.isTruthful() ? trueValue : falseValue;
    }

    // Uses partValues the same way as analyzeCall. A part that is known but not a string, such as
    // a number, prevents folding because its text form is not computed here.
    Constant analyzeInterpString(AstExprInterpString* expr)
    {
        size_t offset = partValues.size();
        bool allStrings = true;

        for (AstExpr* part : expr->expressions)
        {
            Constant value = analyze(part);

            if (allStrings && value.type == Constant::Type_String)
                partValues.push_back(value);
            else
                allStrings = false;
        }

        Constant result;

        if (allStrings)
            foldInterpString(result, expr, partValues.data() + offset, names);

        partValues.resize(offset);
        return result;
    }

    // The kinds are tested roughly from the most frequent down; analyze answers the commonest leaves itself,
    // without the register saves that this function's many inlined cases cost on every entry.
    Constant analyzeValue(AstExpr* node)
    {
        if (AstExprCall* expr = node->as<AstExprCall>())
            return analyzeCall(expr);
        if (AstExprIndexName* expr = node->as<AstExprIndexName>())
            return analyzeIndexName(expr);
        if (AstExprBinary* expr = node->as<AstExprBinary>())
        {
            // Operands are held by value: analyzing the right side can insert into the maps and
            // move entries, which would leave a reference to the left one dangling.
            Constant la = analyze(expr->left);
            Constant ra = analyze(expr->right);
            Constant result;

            if (isKnown(la))
                foldBinary(result, expr->op, la, ra, names);

            return result;
        }
        if (AstExprFunction* expr = node->as<AstExprFunction>())
        {
            // A function has no constant value, but its body is folded now, with the outer locals
            // bound so far still visible to it.
            expr->body->visit(this);
            return {};
        }
        if (AstExprTable* expr = node->as<AstExprTable>())
            return analyzeTable(expr);
        if (AstExprUnary* expr = node->as<AstExprUnary>())
        {
            Constant arg = analyze(expr->expr);
            Constant result;

            if (isKnown(arg))
                foldUnary(result, expr->op, arg);

            return result;
        }
        if (AstExprIndexExpr* expr = node->as<AstExprIndexExpr>())
            return analyzeIndexExpr(expr);
        if (AstExprGroup* expr = node->as<AstExprGroup>())
            return analyze(expr->expr);
        if (AstExprIfElse* expr = node->as<AstExprIfElse>())
            return analyzeIfElse(expr);
        if (AstExprInterpString* expr = node->as<AstExprInterpString>())
            return analyzeInterpString(expr);
        if (AstExprTypeAssertion* expr = node->as<AstExprTypeAssertion>())
            return analyze(expr->expr);
        if (AstExprInstantiate* expr = node->as<AstExprInstantiate>())
            return analyze(expr->expr);

        // variable arguments and error nodes have no compile-time value
        return {};
    }

    Constant analyze(AstExpr* node)
    {
        Constant result;

        // literals are answered from their nodes, so they are not recorded; globals have no compile-time value
        if (AstExprLocal* expr = node->as<AstExprLocal>())
            result = analyzeLocal(expr);
        else if (Constant literal = literalValue(node); isKnown(literal))
            return literal;
        else if (!node->is<AstExprGlobal>())
            result = analyzeValue(node);

        // most values are unknown, and in a first pass they have nothing to record or clear
        if (isKnown(result) || !wasEmpty)
            recordConstant(node, result);

        return result;
    }

    // Makes a local's initial value available to later reads. It relies on written being final in
    // variables before folding starts, as a later assignment would invalidate what is stored here.
    void bindLocal(AstLocal* local, const Constant& value)
    {
        // a first pass finds every local unbound and not constant, so an unknown value changes nothing; most locals
        // hold one, and skipping their lookup spares a probe of a map far larger than the caches
        if (wasEmpty && !isKnown(value))
            return;

        Variable* v = variables.find(local);

        // an assigned local has no single value
        if (!v || v->written)
            return;

        if (value.type == Constant::Type_Table)
        {
            // A table does not count as a constant of the local, even when its fields can be read
            // at compile time.
            v->constant = false;

            const TableConstantKind* kind = tableConstants.find(local);

            if (kind && *kind == TableConstant_NeverEscapes)
            {
                boundLocals.add(local);
                localTables[local] = value;
            }
            else
                recordConstant(local, Constant{});
        }
        else
        {
            v->constant = isKnown(value);

            // an unknown value is recorded only where an earlier pass may have left a known one
            if (v->constant)
                boundLocals.add(local);

            recordConstant(local, value);
        }
    }

    bool visit(AstExpr* node) override
    {
        analyze(node);
        return false;
    }

    // The commonest statements analyze their expressions in the tree's order without dispatching to each first.
    void analyzeAll(const AstArray<AstExpr*>& list)
    {
        for (AstExpr* expr : list)
            analyze(expr);
    }

    bool visit(AstStatExpr* node) override
    {
        analyze(node->expr);
        return false;
    }

    bool visit(AstStatReturn* node) override
    {
        analyzeAll(node->list);
        return false;
    }

    bool visit(AstStatAssign* node) override
    {
        analyzeAll(node->vars);
        analyzeAll(node->values);
        return false;
    }

    bool visit(AstStatIf* node) override
    {
        analyze(node->condition);
        node->thenBody->visit(this);

        if (node->elseBody)
            node->elseBody->visit(this);

        return false;
    }

    bool visit(AstStatLocal* node) override
    {
        size_t pairs = std::min(node->vars.size, node->values.size);

        // Binding a local before the next value is analyzed is harmless: in local a, b = 1, a the
        // second a is a different AstLocal, as the new one is not yet in scope there.
        for (size_t i = 0; i < pairs; ++i)
            bindLocal(node->vars.data[i], analyze(node->values.data[i]));

        if (node->vars.size > node->values.size)
        {
            AstExpr* last = node->values.size ? node->values.data[node->values.size - 1] : nullptr;

            // the missing values come from a call or the variable arguments, unknown here
            if (!(last && (last->is<AstExprCall>() || last->is<AstExprVarargs>())))
            {
                Constant nil;
                nil.type = Constant::Type_Nil;

                // Locals without a value start as nil. A group counts as a single value, so local
                // a, b = (f()) binds b to nil, while local a, b = f() leaves b alone.
                for (size_t i = node->values.size; i < node->vars.size; ++i)
                    bindLocal(node->vars.data[i], nil);
            }
        }

        // Surplus values bind to nothing but are still evaluated at run time, so their
        // subexpressions are folded too.
        for (size_t i = node->vars.size; i < node->values.size; ++i)
            analyze(node->values.data[i]);

        return false;
    }
};

void ConstantVisitor::recordConstant(AstExpr* expr, const Constant& value)
{
    // only a known value makes an entry; any other has nothing to clear where there is none
    if (isKnown(value) && value.type != Constant::Type_Table)
        constants.markFolded(expr);
    else if (!constants.findFolded(expr))
        return;

    recordConstant(constants.folded, exprChanges, expr, value);
}

void foldConstants(ExprConstants& constants, DenseHashMap<AstLocal*, Variable>& variables, DenseHashMap<AstLocal*, Constant>& locals,
    const DenseHashMap<AstExprCall*, int>* builtins, bool foldLibraryConstants, LibraryMemberConstantCallback libraryMemberConstantCallback,
    AstNode* root, AstNameTable& names, const DenseHashMap<AstLocal*, TableConstantKind>& tableConstants,
    std::vector<ExprConstantChange>* exprChanges, std::vector<LocalConstantChange>* localChanges)
{
    ModuleFolder folder(constants, variables, locals, builtins, foldLibraryConstants, libraryMemberConstantCallback, names, tableConstants,
        exprChanges, localChanges);
    folder.fold(root);
}

// The visitor keeps references to the maps, so they must outlive the folder. One visitor serves
// all calls of fold, which lets a later node see locals and tables bound by an earlier one.
ModuleFolder::ModuleFolder(ExprConstants& constants, DenseHashMap<AstLocal*, Variable>& variables, DenseHashMap<AstLocal*, Constant>& locals,
    const DenseHashMap<AstExprCall*, int>* builtins, bool foldLibraryConstants, LibraryMemberConstantCallback libraryMemberConstantCallback,
    AstNameTable& names, const DenseHashMap<AstLocal*, TableConstantKind>& tableConstants, std::vector<ExprConstantChange>* exprChanges,
    std::vector<LocalConstantChange>* localChanges)
    : visitor(new ConstantVisitor{
          constants,
          variables,
          locals,
          builtins,
          foldLibraryConstants,
          libraryMemberConstantCallback,
          names,
          tableConstants,
          exprChanges,
          localChanges,
      })
{
    // code generation asks about each statement's literals only once the statement is folded
    constants.foldingRan = true;
}

// Defined here, where ConstantVisitor is a complete type, as deleting it requires.
ModuleFolder::~ModuleFolder() = default;

void ModuleFolder::fold(AstNode* node)
{
    node->visit(visitor.get());
}

template<typename Key, typename Change>
static void undoLog(DenseHashMap<Key, Constant>& map, const std::vector<Change>& changes, Key Change::*key)
{
    // Runs backwards because a key can be logged more than once. If a value went from absent to 1
    // to 2, the log holds "absent" then "1"; the reverse order restores 1 and then unknown, while
    // the forward order would end at 1.
    for (auto it = changes.rbegin(); it != changes.rend(); ++it)
    {
        if (!it->wasAbsent)
            map[(*it).*key] = it->previous;
        else if (Constant* entry = map.find((*it).*key))
            entry->type = Constant::Type_Unknown;
    }
}

void undoChanges(ExprConstants& constants, std::vector<ExprConstantChange>& changes)
{
    undoLog(constants.folded, changes, &ExprConstantChange::expr);
}

void undoChanges(DenseHashMap<AstLocal*, Constant>& locals, std::vector<LocalConstantChange>& changes)
{
    undoLog(locals, changes, &LocalConstantChange::local);
}

// Looks through parentheses and type assertions, which hand on the same table; any other wrapper
// makes the result null.
static AstExprTable* getTableInit(AstExpr* init)
{
    for (;;)
    {
        if (AstExprGroup* group = init->as<AstExprGroup>())
            init = group->expr;
        else if (AstExprTypeAssertion* assertion = init->as<AstExprTypeAssertion>())
            init = assertion->expr;
        else
            return init->as<AstExprTable>();
    }
}

TableMutationTracker::TableMutationTracker(const DenseHashMap<AstLocal*, Variable>& variables)
    : variables(variables)
{
}

// Kept apart from markEscaped, which most operands leave at once, so that path stays short.
[[gnu::noinline]] void TableMutationTracker::markTableEscaped(AstLocal* local)
{
    // Locals not declared with a constructor have no entry, and none is created for them.
    if (bool* escaped = tables.find(local))
        *escaped = true;
}

// Marks the tables whose identity the expression's value may carry, since whoever receives that
// value could change them. A field read such as t.a passes on the field, not t, so it marks
// nothing.
void TableMutationTracker::markEscaped(AstExpr* expr)
{
    for (;;)
    {
        if (AstExprLocal* local = expr->as<AstExprLocal>())
        {
            if (tableFilter.mayContain(local->local))
                markTableEscaped(local->local);

            return;
        }

        if (AstExprGroup* group = expr->as<AstExprGroup>())
            expr = group->expr;
        else if (AstExprTypeAssertion* assertion = expr->as<AstExprTypeAssertion>())
            expr = assertion->expr;
        else if (AstExprInstantiate* instantiate = expr->as<AstExprInstantiate>())
            expr = instantiate->expr;
        else
            break;
    }

    if (AstExprIfElse* ifElse = expr->as<AstExprIfElse>())
    {
        // Either branch can be the value; the condition is only tested and does not hand its table
        // on.
        markEscaped(ifElse->trueExpr);
        markEscaped(ifElse->falseExpr);
    }
    else if (AstExprBinary* binary = expr->as<AstExprBinary>(); binary && (binary->op == AstExprBinary::And || binary->op == AstExprBinary::Or))
    {
        markEscaped(binary->left);
        markEscaped(binary->right);
    }
}

void TableMutationTracker::markEscaped(const AstArray<AstExpr*>& list)
{
    for (AstExpr* expr : list)
        markEscaped(expr);
}

// Writing through an index changes the table, so its fields are no longer those of the
// constructor. In t.a.b = 1 only the table held in t.a changes, so t is not marked; analyzeTable
// does not fold constructors with nested tables anyway. A plain local as target is covered by its
// written flag.
void TableMutationTracker::markTarget(AstExpr* target)
{
    if (AstExprIndexName* index = target->as<AstExprIndexName>())
    {
        markEscaped(index->expr);
    }
    else if (AstExprIndexExpr* index = target->as<AstExprIndexExpr>())
    {
        markEscaped(index->expr);
        // The key can be passed to a metamethod of the indexed object, so a table used as key
        // escapes.
        markEscaped(index->index);
    }
}

bool TableMutationTracker::visit(AstExprCall* node)
{
    markEscaped(node->args);

    // A method call passes the object as an implicit argument that is not in args: t:f() hands t
    // to f, whereas t.f() does not.
    if (node->self)
        if (AstExprIndexName* method = node->func->as<AstExprIndexName>())
            markEscaped(method->expr);

    return true;
}

bool TableMutationTracker::visit(AstExprTable* node)
{
    for (const AstExprTable::Item& item : node->items)
    {
        if (item.key)
            markEscaped(item.key);

        markEscaped(item.value);
    }

    // Returning true lets the walk continue into the items, so escapes in nested expressions are
    // seen as well.
    return true;
}

// Operands of operators and keys of reads reach metamethods, which may change the table.
bool TableMutationTracker::visit(AstExprUnary* node)
{
    markEscaped(node->expr);
    return true;
}

bool TableMutationTracker::visit(AstExprBinary* node)
{
    // And and Or invoke no metamethod and merely pass an operand on; whether it escapes depends on
    // where the result goes, which markEscaped follows.
    if (node->op != AstExprBinary::And && node->op != AstExprBinary::Or)
    {
        markEscaped(node->left);
        markEscaped(node->right);
    }

    return true;
}

bool TableMutationTracker::visit(AstExprIndexExpr* node)
{
    markEscaped(node->index);
    return true;
}

bool TableMutationTracker::visit(AstStatReturn* node)
{
    markEscaped(node->list);
    return true;
}

bool TableMutationTracker::visit(AstStatLocal* node)
{
    for (size_t i = 0; i < node->vars.size && i < node->values.size; ++i)
    {
        // Copying a table into another local creates an alias that is not tracked, so after local
        // b = a the table in a counts as escaped.
        markEscaped(node->values.data[i]);

        if (getTableInit(node->values.data[i]))
        {
            // A local's declaration is visited before its uses, so the entry exists by the time
            // something could mark it. Starting at false means that no escape has been found yet.
            tables[node->vars.data[i]] = false;
            tableFilter.add(node->vars.data[i]);
        }
    }

    return true;
}

bool TableMutationTracker::visit(AstStatForIn* node)
{
    // The values go to the loop's iteration, which may pass them to code that changes them.
    markEscaped(node->values);
    return true;
}

bool TableMutationTracker::visit(AstStatAssign* node)
{
    for (AstExpr* var : node->vars)
        markTarget(var);

    markEscaped(node->values);
    return true;
}

bool TableMutationTracker::visit(AstStatCompoundAssign* node)
{
    markTarget(node->var);

    // the value is an operand of the operator, so its metamethod receives it
    markEscaped(node->value);
    return true;
}

bool TableMutationTracker::visit(AstStatFunction* node)
{
    // Declaring function t.f() stores a field into t, just like an assignment to t.f.
    markTarget(node->name);
    return true;
}

// The whole root has to be walked before anything is recorded, because an escape near the end of
// the module also rules out reads that come earlier.
void buildTableConstantMap(
    DenseHashMap<AstLocal*, TableConstantKind>& tableConstants, const DenseHashMap<AstLocal*, Variable>& variables, AstNode* root)
{
    TableMutationTracker tracker{variables};
    root->visit(&tracker);

    recordTableConstants(tableConstants, variables, tracker);
}

void recordTableConstants(DenseHashMap<AstLocal*, TableConstantKind>& tableConstants, const DenseHashMap<AstLocal*, Variable>& variables,
    const TableMutationTracker& tracker)
{
    // the tracker's tables are the locals declared with a constructor, a few of the module's locals; an exported
    // table is reachable from every module that imports this one, which may change it
    for (auto [local, escaped] : tracker.tables)
    {
        const Variable* v = variables.find(local);

        // A written local may hold another table at the time of a read, so it is excluded even if
        // its constructor never escapes. Locals left out get no entry, and bindLocal treats a
        // missing entry as not foldable.
        if (v && !v->written && !local->isExported && !escaped)
            tableConstants[local] = TableConstant_NeverEscapes;
    }
}

} // namespace Compile
} // namespace Vorn
