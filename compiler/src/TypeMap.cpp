/*
 * Infers bytecode types for function signatures, locals and expressions in one walk over the
 * syntax tree, starting from annotations, literals, operators and known calls. Where a node's type
 * depends on its operands, they are visited first, because the node reads their entries in
 * exprTypes. An entry can carry the annotation node beside the type byte, which lets table fields
 * and indexers be followed through longer expressions. Aliases come into scope and leave it with
 * their block, so what an annotation means depends on where the walk stands.
 */
#include "TypeMap.h"

#include "Vorn/BuiltinFunctions.h"
#include "Vorn/BytecodeBuilder.h"
#include "Vorn/Common.h"

#include <string.h>

#include <utility>
#include <vector>

VORN_FASTFLAG(VornIntegerFastcalls)

namespace Vorn
{

// The node has no prefix and no type arguments, so getType reads it as a plain unqualified name.
static AstTypeReference makeTypeReference(const char* name)
{
    return AstTypeReference(Location(), std::nullopt, AstName(name), std::nullopt, Location());
}

BuiltinAstTypes::BuiltinAstTypes(const char* hostVectorType)
    : booleanType(makeTypeReference("boolean"))
    , numberType(makeTypeReference("number"))
    , integerType(makeTypeReference("integer"))
    , stringType(makeTypeReference("string"))
    , vectorType(makeTypeReference("vector"))
    , hostVectorType(makeTypeReference(hostVectorType))
{
}

namespace Compile
{

using TypeAliases = DenseHashMap<AstName, AstStatTypeAlias*>;

// Null covers two cases that callers treat alike: the name was never declared, or popTypeAliases
// put back a null entry when the declaring block ended.
static AstStatTypeAlias* findAlias(const TypeAliases& typeAliases, AstName name)
{
    AstStatTypeAlias* const* alias = typeAliases.find(name);
    return alias ? *alias : nullptr;
}

static bool isGenericParameter(const AstArray<AstGenericType*>& generics, AstName name)
{
    for (AstGenericType* generic : generics)
        if (generic->name == name)
            return true;

    return false;
}

// VBT_USERDATA doubles as the "not found" answer, so no row of the table may map to it; getType
// would take such a row for a miss and go on to the userdata tags.
static VornBytecodeType getBuiltinTypeByName(AstName name)
{
    static const std::pair<const char*, VornBytecodeType> kNames[] = {
        {"nil", VBT_NIL},
        {"boolean", VBT_BOOLEAN},
        {"number", VBT_NUMBER},
        {"integer", VBT_INTEGER},
        {"string", VBT_STRING},
        {"thread", VBT_THREAD},
        {"buffer", VBT_BUFFER},
        {"vector", VBT_VECTOR},
        {"any", VBT_ANY},
        {"unknown", VBT_ANY},
    };

    for (const auto& [text, type] : kNames)
        if (name == text)
            return type;

    return VBT_USERDATA; // not a builtin name
}

// What stays the same through one resolution. It holds references, so getTypeInScope builds one
// for each query instead of keeping it.
struct TypeContext
{
    const TypeAliases& typeAliases;
    const char* vectorType;
    const DenseHashMap<AstName, uint8_t>& userdataTypes;
    BytecodeBuilder& bytecode;
};

// Declared ahead because getType and getUnionType call each other. The generics are taken by value
// since expanding an alias replaces them.
static VornBytecodeType getType(
    const AstType* ty, AstArray<AstGenericType*> generics, const TypeContext& context, DenseHashSet<AstName>& expandedAliases);

// Members of differing types make the union untyped; nil members only make it optional.
static VornBytecodeType getUnionType(
    const AstTypeUnion* ty, const AstArray<AstGenericType*>& generics, const TypeContext& context, DenseHashSet<AstName>& expandedAliases)
{
    // `number | nil` gives VBT_NUMBER with the optional bit, `number | string` gives VBT_ANY, and
    // a union of nothing but nil also gives VBT_ANY.
    bool optional = false;
    bool fixed = false;
    VornBytecodeType type = VBT_ANY;

    for (const AstType* member : ty->types)
    {
        // A nested optional member comes back with its optional bit already set, so `number?` in
        // parentheses beside a plain `number` counts as a different type.
        VornBytecodeType memberType = getType(member, generics, context, expandedAliases);

        if (memberType == VBT_NIL)
            optional = true;
        else if (!fixed)
        {
            type = memberType;
            fixed = true;
        }
        else if (memberType != type)
            return VBT_ANY;
    }

    if (!fixed)
        return VBT_ANY;

    // VBT_ANY already admits nil, so `any | nil` stays plain VBT_ANY without the bit.
    return optional && type != VBT_ANY ? VornBytecodeType(type | VBT_OPTIONAL_BIT) : type;
}

// Reduces an annotation to one type byte. Aliases and groups are followed by looping with a new
// `ty`; only union members recurse. For a name the first match wins, in the order alias, generic
// parameter, host vector type, builtin name, registered userdata. A local alias called `number`
// therefore hides the builtin.
static VornBytecodeType getType(
    const AstType* ty, AstArray<AstGenericType*> generics, const TypeContext& context, DenseHashSet<AstName>& expandedAliases)
{
    for (;;)
    {
        if (const AstTypeReference* ref = ty->as<AstTypeReference>())
        {
            // typeAliases is keyed by bare names declared in this module, so a prefixed name must
            // not be looked up there: `m.Point` could otherwise match a local `Point`.
            if (ref->prefix)
                return VBT_ANY;

            if (AstStatTypeAlias* alias = findAlias(context.typeAliases, ref->name))
            {
                // a recursive alias has no finite expansion
                if (expandedAliases.contains(ref->name))
                {
                    expandedAliases.clear();
                    return VBT_ANY;
                }

                expandedAliases.insert(ref->name);
                ty = alias->type;
                // The alias body is read against the alias's own parameters. With `type Box<T> =
                // T`, the annotation `Box<number>` reaches T, finds it in this list and yields
                // VBT_ANY; the type arguments are not substituted.
                generics = alias->generics;
                continue;
            }

            if (isGenericParameter(generics, ref->name))
                return VBT_ANY;

            // Both pointers are tested first because strcmp must not be given null; a null
            // vectorType means that no host vector name is configured.
            if (context.vectorType && ref->name.value && strcmp(ref->name.value, context.vectorType) == 0)
                return VBT_VECTOR;

            if (VornBytecodeType builtin = getBuiltinTypeByName(ref->name); builtin != VBT_USERDATA)
                return builtin;

            if (const uint8_t* index = context.userdataTypes.find(ref->name))
            {
                // The builder is told of the tag whenever one is handed out. Index 3 becomes
                // VBT_TAGGED_USERDATA_BASE + 3.
                context.bytecode.useUserdataType(*index);
                return VornBytecodeType(VBT_TAGGED_USERDATA_BASE + *index);
            }

            // A name that matched nothing above is taken for a type provided by the host.
            return VBT_USERDATA;
        }

        if (const AstTypeGroup* group = ty->as<AstTypeGroup>())
        {
            ty = group->type;
            continue;
        }

        if (ty->is<AstTypeTable>())
            return VBT_TABLE;
        if (ty->is<AstTypeFunction>())
            return VBT_FUNCTION;
        // The optional marker counts as a nil member, which is how getUnionType comes to set the
        // optional bit.
        if (ty->is<AstTypeOptional>())
            return VBT_NIL;
        if (ty->is<AstTypeSingletonBool>())
            return VBT_BOOLEAN;
        if (ty->is<AstTypeSingletonString>())
            return VBT_STRING;
        if (const AstTypeUnion* u = ty->as<AstTypeUnion>())
            return u->types.size == 0 ? VBT_ANY : getUnionType(u, generics, context, expandedAliases);

        return VBT_ANY; // intersections, typeof and error types
    }
}

// The name alone is not enough: once the module assigns `pairs`, or the global is marked mutable,
// its state is no longer Default and the builtin meaning is not assumed. The globals map must
// therefore be filled before the type map is built.
static bool isDefaultGlobal(const DenseHashMap<AstName, Global>& globals, AstExpr* node, const char* name)
{
    AstExprGlobal* global = node->as<AstExprGlobal>();
    return global && global->name == name && getGlobalState(globals, global->name) == Global::Default;
}

static bool isMatchingGlobalMember(const DenseHashMap<AstName, Global>& globals, AstExprIndexName* expr, const char* library, const char* member)
{
    return isDefaultGlobal(globals, expr->expr, library) && expr->index == member;
}

// The type a builtin call's result is recorded with; VBT_ANY records nothing.
static VornBytecodeType getBuiltinResultType(int bfid)
{
    const BuiltinFunction& row = getBuiltinFunction(bfid);

    // the integer builtins exist for the type map only with the integer fast calls
    if (row.gate != BuiltinGate::Always && !FFlag::VornIntegerFastcalls.value)
        return VBT_ANY;

    return row.resultType;
}

// Walks the module once, trusting annotations as written; whatever cannot be told cheaply stays untyped.
struct TypeMapVisitor : AstVisitor
{
    using AstVisitor::visit;

    // The walk fills these first three maps. The references after them are inputs, apart from the
    // builder, which is told of used userdata types; all must outlive the visitor.
    DenseHashMap<AstExprFunction*, std::string>& functionTypes;
    DenseHashMap<AstLocal*, VornBytecodeType>& localTypes;
    DenseHashMap<AstExpr*, ExprType>& exprTypes;
    const char* vectorType;
    const DenseHashMap<AstName, uint8_t>& userdataTypes;
    const BuiltinAstTypes& builtinTypes;
    const DenseHashMap<AstExprCall*, int>& builtinCalls;
    const DenseHashMap<AstName, Global>& globals;
    // May be null, in which case members of global libraries are not asked about.
    int (*libraryMemberTypeCallback)(const char* library, const char* member);
    BytecodeBuilder& bytecode;

    TypeAliases typeAliases{AstName()};
    // Undo log for typeAliases: each entry holds a name and the alias it meant before, or null if
    // it meant none.
    std::vector<std::pair<AstName, AstStatTypeAlias*>> typeAliasStack;
    // The annotation that stands for a local's type, whether inferred from its initial value or
    // set for a loop variable. Written only through resolveLocal, which keeps the filter in step.
    DenseHashMap<AstLocal*, const AstType*> resolvedLocals{nullptr};
    // few locals get a type, so most reads of a local are answered without probing resolvedLocals
    LocalFilter<65536> resolvedLocalFilter;
    // The first declared return type of each local function that has one, used to type calls made
    // through the local.
    DenseHashMap<AstLocal*, const AstType*> localFunctionReturnTypes{nullptr};

    // The annotation nodes of the builtin types hold names that are not interned, so no alias can shadow them and
    // each resolves to the same type all walk long; most recorded types are theirs, and their types are looked up once.
    struct KnownType
    {
        const AstType* annotation;
        VornBytecodeType type;
    };

    KnownType knownTypes[5];

    TypeMapVisitor(DenseHashMap<AstExprFunction*, std::string>& functionTypes, DenseHashMap<AstLocal*, VornBytecodeType>& localTypes,
        DenseHashMap<AstExpr*, ExprType>& exprTypes, const char* vectorType, const DenseHashMap<AstName, uint8_t>& userdataTypes,
        const BuiltinAstTypes& builtinTypes, const DenseHashMap<AstExprCall*, int>& builtinCalls, const DenseHashMap<AstName, Global>& globals,
        int (*libraryMemberTypeCallback)(const char* library, const char* member), BytecodeBuilder& bytecode)
        : functionTypes(functionTypes)
        , localTypes(localTypes)
        , exprTypes(exprTypes)
        , vectorType(vectorType)
        , userdataTypes(userdataTypes)
        , builtinTypes(builtinTypes)
        , builtinCalls(builtinCalls)
        , globals(globals)
        , libraryMemberTypeCallback(libraryMemberTypeCallback)
        , bytecode(bytecode)
    {
        // Done in the constructor body because getTypeInScope reads the other members, and at a
        // point where typeAliases is still empty.
        knownTypes[0] = knownType(&builtinTypes.booleanType);
        knownTypes[1] = knownType(&builtinTypes.numberType);
        knownTypes[2] = knownType(&builtinTypes.integerType);
        knownTypes[3] = knownType(&builtinTypes.stringType);
        knownTypes[4] = knownType(&builtinTypes.vectorType);
    }

    // Resolves against the aliases visible at this point of the walk, so the same annotation can
    // give different types in different blocks.
    VornBytecodeType getTypeInScope(const AstType* ty, const AstArray<AstGenericType*>& generics)
    {
        DenseHashSet<AstName> expandedAliases{AstName()};
        return getType(ty, generics, TypeContext{typeAliases, vectorType, userdataTypes, bytecode}, expandedAliases);
    }

    // An alias named directly is replaced by its type, so that table types behind aliases are seen.
    const AstType* expandAliasOnce(const AstType* ty)
    {
        // Only one level is replaced. With `type A = B` and `type B = {x: number}`, a value
        // annotated A keeps the reference to B as its annotation, so findResolvedTable finds no
        // table there, although the type byte is still VBT_TABLE.
        if (const AstTypeReference* ref = ty->as<AstTypeReference>(); ref && !ref->prefix)
            if (AstStatTypeAlias* alias = findAlias(typeAliases, ref->name))
                return alias->type;

        return ty;
    }

    KnownType knownType(const AstType* annotation)
    {
        return {annotation, getTypeInScope(annotation, {})};
    }

    // The annotation to record for ty, with an alias named directly expanded, and its type.
    std::pair<const AstType*, VornBytecodeType> resolve(const AstType* ty)
    {
        // Compared by node address, not by name, so a `number` written in the source takes the
        // longer path below, where an alias may hide it.
        for (const KnownType& known : knownTypes)
            if (known.annotation == ty)
                return {ty, known.type};

        ty = expandAliasOnce(ty);
        return {ty, getTypeInScope(ty, {})};
    }

    VornBytecodeType recordResolvedType(AstExpr* expr, const AstType* ty)
    {
        auto [resolved, type] = resolve(ty);

        // Stored even when the type is VBT_ANY, so that enclosing expressions can still reach the
        // annotation.
        exprTypes[expr] = {type, resolved};
        return type;
    }

    VornBytecodeType recordResolvedType(AstLocal* local, const AstType* ty)
    {
        auto [resolved, type] = resolve(ty);

        // The annotation is kept whatever the type, while localTypes gets an entry only for a type
        // that says something.
        resolveLocal(local, resolved);
        if (type != VBT_ANY)
            localTypes[local] = type;
        return type;
    }

    // Map and filter have to change together: findResolved would report a local missing from the
    // filter as unresolved without looking in the map.
    void resolveLocal(AstLocal* local, const AstType* ty)
    {
        resolvedLocals[local] = ty;
        resolvedLocalFilter.add(local);
    }

    const AstType* findResolved(AstLocal* local) const
    {
        if (!resolvedLocalFilter.mayContain(local))
            return nullptr;

        // The filter can say yes for a local that was never added, so the map has the last word.
        const AstType* const* ty = resolvedLocals.find(local);
        return ty ? *ty : nullptr;
    }

    // Null means either that nothing was recorded for the expression or that its type is known by
    // the byte alone.
    const AstType* findResolved(AstExpr* expr) const
    {
        const ExprType* known = exprTypes.find(expr);
        return known ? known->annotation : nullptr;
    }

    // The result points into exprTypes. Callers finish reading it before they record anything,
    // since recording can insert into the same map.
    const VornBytecodeType* findExprType(AstExpr* expr) const
    {
        const ExprType* known = exprTypes.find(expr);
        return known ? &known->type : nullptr;
    }

    // Succeeds only if the annotation is itself a table type. An optional table such as `{x:
    // number}?` is a union and gives null, so its fields stay untyped.
    const AstTypeTable* findResolvedTable(AstExpr* expr) const
    {
        const AstType* ty = findResolved(expr);
        return ty ? ty->as<AstTypeTable>() : nullptr;
    }

    AstTableIndexer* tryGetTableIndexer(AstExpr* expr) const
    {
        const AstTypeTable* table = findResolvedTable(expr);
        return table ? table->indexer : nullptr;
    }

    // Every alias of the block is entered before any statement is walked, so a type can be used
    // above its declaration and aliases can refer to each other. The returned stack size must go
    // to the matching popTypeAliases.
    size_t pushTypeAliases(AstStatBlock* block)
    {
        size_t oldSize = typeAliasStack.size();

        for (AstStat* stat : block->body)
            if (AstStatTypeAlias* alias = stat->as<AstStatTypeAlias>())
            {
                // The old meaning has to be saved before the next line overwrites it.
                typeAliasStack.emplace_back(alias->name, findAlias(typeAliases, alias->name));
                typeAliases[alias->name] = alias;
            }

        return oldSize;
    }

    // Undoes entries newest first, which matters when a block declares a name twice. If A meant A0
    // outside and the block declares A1 and A2, the stack holds A0 then A1; popping restores A1,
    // then A0.
    void popTypeAliases(size_t oldSize)
    {
        while (typeAliasStack.size() > oldSize)
        {
            auto [name, shadowed] = typeAliasStack.back();
            typeAliases[name] = shadowed;
            typeAliasStack.pop_back();
        }
    }

    // Turns a type byte back into one of the shared annotation nodes, so that the call can take
    // part in further inference. A type without such a node records nothing.
    void recordBuiltinResult(AstExpr* expr, VornBytecodeType type)
    {
        switch (type)
        {
        case VBT_BOOLEAN:
            recordResolvedType(expr, &builtinTypes.booleanType);
            break;
        case VBT_NUMBER:
            recordResolvedType(expr, &builtinTypes.numberType);
            break;
        case VBT_INTEGER:
            recordResolvedType(expr, &builtinTypes.integerType);
            break;
        case VBT_STRING:
            recordResolvedType(expr, &builtinTypes.stringType);
            break;
        case VBT_VECTOR:
            recordResolvedType(expr, &builtinTypes.vectorType);
            break;
        default:
            break;
        }
    }

    bool visit(AstStatBlock* node) override
    {
        size_t oldSize = pushTypeAliases(node);

        // Walked by hand so that the aliases can be dropped right after the last statement;
        // returning false keeps the statements from being walked twice.
        for (AstStat* stat : node->body)
            stat->visit(this);

        popTypeAliases(oldSize);
        return false;
    }

    // The condition sees the aliases of the body.
    bool visit(AstStatRepeat* node) override
    {
        // The statements are walked here instead of through the block's own visit, which would
        // drop the aliases before the condition is reached.
        size_t oldSize = pushTypeAliases(node->body);

        for (AstStat* stat : node->body->body)
            stat->visit(this);

        node->condition->visit(this);

        popTypeAliases(oldSize);
        return false;
    }

    bool visit(AstStatLocal* node) override
    {
        // The values go first, because the loop below reads the entries their visits leave behind.
        for (AstExpr* value : node->values)
            value->visit(this);

        // Pairs variables with values by position. In `local a, b = f()` only `a` can take a type
        // from the call; `b` has no value of its own and stays unresolved.
        for (size_t i = 0; i < node->vars.size && i < node->values.size; ++i)
        {
            AstLocal* local = node->vars.data[i];

            // An annotated local needs no entry, since each use of it is typed from the annotation
            // directly.
            if (!local->annotation)
                if (const AstType* ty = findResolved(node->values.data[i]))
                    resolveLocal(local, ty);
        }

        return false;
    }

    bool visit(AstStatFor* node) override
    {
        // Recorded before the walk goes on into the loop, so uses of the variable in the body find
        // it.
        recordResolvedType(node->var, &builtinTypes.numberType);
        return true;
    }

    // Needs at least two loop variables; the caller has checked that there are exactly two.
    void typeForInFromIndexer(AstStatForIn* node, const AstTableIndexer* indexer)
    {
        recordResolvedType(node->vars.data[0], indexer->indexType);
        recordResolvedType(node->vars.data[1], indexer->resultType);
    }

    // Handles `ipairs(t)`, `pairs(t)` and plain `t`, each only if t's type has an indexer. For
    // ipairs the key is a number whatever the indexer declares. A call to a reassigned `pairs`
    // falls to the last case, where the type of the call's own result decides.
    void typeForInVariables(AstStatForIn* node)
    {
        AstExpr* value = node->values.data[0];
        AstExprCall* call = value->as<AstExprCall>();

        if (call && call->args.size == 1 && isDefaultGlobal(globals, call->func, "ipairs"))
        {
            if (AstTableIndexer* indexer = tryGetTableIndexer(call->args.data[0]))
            {
                recordResolvedType(node->vars.data[0], &builtinTypes.numberType);
                recordResolvedType(node->vars.data[1], indexer->resultType);
            }
        }
        else if (call && call->args.size == 1 && isDefaultGlobal(globals, call->func, "pairs"))
        {
            if (AstTableIndexer* indexer = tryGetTableIndexer(call->args.data[0]))
                typeForInFromIndexer(node, indexer);
        }
        else if (AstTableIndexer* indexer = tryGetTableIndexer(value))
            typeForInFromIndexer(node, indexer);
    }

    bool visit(AstStatForIn* node) override
    {
        for (AstExpr* value : node->values)
            value->visit(this);

        if (node->vars.size == 2 && node->values.size == 1)
            typeForInVariables(node);

        // Comes after the inference so that a written annotation replaces the inferred one in
        // resolvedLocals, and before the body, whose uses depend on it.
        for (AstLocal* var : node->vars)
            if (var->annotation)
                recordResolvedType(var, var->annotation);

        node->body->visit(this);
        return false;
    }

    bool visit(AstStatLocalFunction* node) override
    {
        // Noted before the function body is walked, so recursive calls are typed too. Only the
        // first type of an explicit list is kept: `(number, string)` types a call as number.
        if (AstTypePackExplicit* pack = node->func->returnAnnotation ? node->func->returnAnnotation->as<AstTypePackExplicit>() : nullptr)
            if (pack->typeList.types.size != 0)
                localFunctionReturnTypes[node->name] = pack->typeList.types.data[0];

        return true;
    }

    // Literals point at the shared builtin nodes, which resolve answers from knownTypes without a
    // name lookup.
    bool visit(AstExprConstantBool* node) override
    {
        recordResolvedType(node, &builtinTypes.booleanType);
        return false;
    }

    bool visit(AstExprConstantNumber* node) override
    {
        recordResolvedType(node, &builtinTypes.numberType);
        return false;
    }

    bool visit(AstExprConstantInteger* node) override
    {
        recordResolvedType(node, &builtinTypes.integerType);
        return false;
    }

    bool visit(AstExprConstantString* node) override
    {
        recordResolvedType(node, &builtinTypes.stringType);
        return false;
    }

    bool visit(AstExprInterpString* node) override
    {
        recordResolvedType(node, &builtinTypes.stringType);
        return false;
    }

    bool visit(AstExprGroup* node) override
    {
        node->expr->visit(this);

        // Parentheses pass the inner annotation on. An inner type known by its byte alone has
        // none, so the group stays untyped.
        if (const AstType* ty = findResolved(node->expr))
            recordResolvedType(node, ty);

        return false;
    }

    bool visit(AstExprTypeAssertion* node) override
    {
        // The inner expression is walked for its own entries; the asserted type is recorded
        // whatever was found there.
        node->expr->visit(this);
        recordResolvedType(node, node->annotation);
        return false;
    }

    bool visit(AstExprLocal* node) override
    {
        AstLocal* local = node->local;

        // Apart from loop variables, a local enters localTypes only when a use of it is walked, so
        // an annotated local that is never mentioned gets no entry.
        if (local->annotation)
        {
            VornBytecodeType type = recordResolvedType(node, local->annotation);
            if (type != VBT_ANY)
                localTypes[local] = type;
        }
        else if (const AstType* ty = findResolved(local))
            localTypes[local] = recordResolvedType(node, ty);

        return false;
    }

    bool visit(AstExprCall* node) override
    {
        // A recognised builtin call is typed by its table row alone; return annotations are
        // consulted only for the rest. Neither needs the arguments, so the walk may reach them
        // afterwards.
        if (const int* bfid = builtinCalls.find(node))
            recordBuiltinResult(node, getBuiltinResultType(*bfid));
        else if (AstExprLocal* callee = node->func->as<AstExprLocal>())
            if (const AstType* const* ty = localFunctionReturnTypes.find(callee->local))
                recordResolvedType(node, *ty);

        return true;
    }

    static bool isVectorComponent(AstName index)
    {
        const char* name = index.value;
        // The test for an empty name is needed because strchr also finds the terminating zero, so
        // "" would pass as a component. "x" and "Z" pass, "xy" and "w" do not.
        return name && name[0] != 0 && name[1] == 0 && strchr("XYZxyz", name[0]);
    }

    void recordLibraryMemberType(AstExprIndexName* node, AstExprGlobal* library)
    {
        int type = libraryMemberTypeCallback(library->name.value, node->index.value);

        switch (type)
        {
        case VBT_BOOLEAN:
            recordResolvedType(node, &builtinTypes.booleanType);
            break;
        case VBT_NUMBER:
            recordResolvedType(node, &builtinTypes.numberType);
            break;
        case VBT_STRING:
            recordResolvedType(node, &builtinTypes.stringType);
            break;
        case VBT_VECTOR:
            recordResolvedType(node, &builtinTypes.vectorType);
            break;
        case VBT_INTEGER:
            recordResolvedType(node, &builtinTypes.integerType);
            break;
        case VBT_ANY:
            break;
        default:
            // a type without an annotation node, such as a userdata tag, is known by its byte alone
            exprTypes[node].type = VornBytecodeType(type);
            break;
        }
    }

    bool visit(AstExprIndexName* node) override
    {
        node->expr->visit(this);

        // A declared field decides first and ends the visit. The table's indexer is not consulted
        // for a named field, so `t.name` on a table with only an indexer gets no type here.
        if (const AstTypeTable* table = findResolvedTable(node->expr))
            for (const AstTableProp& prop : table->props)
                if (prop.name == node->index)
                {
                    recordResolvedType(node, prop.type);
                    return false;
                }

        const VornBytecodeType* objectType = findExprType(node->expr);

        // An exact match is required, so a vector that may be nil does not give its components a
        // type.
        if (objectType && *objectType == VBT_VECTOR && isVectorComponent(node->index))
            recordResolvedType(node, &builtinTypes.numberType);
        else if (isMatchingGlobalMember(globals, node, "vector", "zero") || isMatchingGlobalMember(globals, node, "vector", "one"))
            recordResolvedType(node, &builtinTypes.vectorType);
        else if (AstExprGlobal* library = node->expr->as<AstExprGlobal>(); library && libraryMemberTypeCallback)
            recordLibraryMemberType(node, library);

        return false;
    }

    bool visit(AstExprIndexExpr* node) override
    {
        node->expr->visit(this);
        node->index->visit(this);

        // Any key yields the indexer's result type, without comparing the key's type with the
        // declared index type.
        if (AstTableIndexer* indexer = tryGetTableIndexer(node->expr))
            recordResolvedType(node, indexer->resultType);

        return false;
    }

    bool visit(AstExprFunction* node) override
    {
        // Layout: the function tag, the parameter count including self, a table byte for self if
        // present, then one byte per argument. `function(a: number, b)` gives VBT_FUNCTION, 2,
        // VBT_NUMBER, VBT_ANY; as a method the count is 3 and VBT_TABLE comes before VBT_NUMBER.
        std::string signature;
        signature.push_back(char(VBT_FUNCTION));
        signature.push_back(char(uint8_t(node->args.size + (node->self ? 1 : 0))));

        if (node->self)
            signature.push_back(char(VBT_TABLE));

        bool typed = false;

        for (AstLocal* arg : node->args)
        {
            // The function's generics are passed along so that a parameter annotated with `T`
            // becomes VBT_ANY and is not taken for a host type.
            VornBytecodeType type = arg->annotation ? getTypeInScope(arg->annotation, node->generics) : VBT_ANY;

            signature.push_back(char(type));
            typed |= type != VBT_ANY;
        }

        // Kept only if at least one argument has a known type; self alone does not count.
        if (typed)
            functionTypes[node] = std::move(signature);

        return true;
    }

    bool visit(AstExprUnary* node) override
    {
        node->expr->visit(this);

        switch (node->op)
        {
        case AstExprUnary::Not:
            recordResolvedType(node, &builtinTypes.booleanType);
            break;
        case AstExprUnary::Len:
            recordResolvedType(node, &builtinTypes.numberType);
            break;
        case AstExprUnary::Minus:
        {
            const AstType* ty = findResolved(node->expr);
            const VornBytecodeType* type = findExprType(node->expr);

            // Negation keeps the operand's type for exactly numbers and vectors. Anything else,
            // including an optional number, is left untyped.
            if (ty && type && (*type == VBT_NUMBER || *type == VBT_VECTOR))
                recordResolvedType(node, ty);
            break;
        }
        }

        return false;
    }

    static bool isComparison(AstExprBinary::Op op)
    {
        // Relies on the enum order: the comparison operators must stay contiguous from CompareNe
        // to CompareGe.
        return op >= AstExprBinary::CompareNe && op <= AstExprBinary::CompareGe;
    }

    static bool isArithmetic(AstExprBinary::Op op)
    {
        // Likewise relies on Add to Pow being contiguous.
        return op >= AstExprBinary::Add && op <= AstExprBinary::Pow;
    }

    // Vector operands win, so that scaling a vector by a number stays a vector.
    void recordArithmeticType(AstExprBinary* node)
    {
        const AstType* leftType = findResolved(node->left);
        const AstType* rightType = findResolved(node->right);
        const VornBytecodeType* left = findExprType(node->left);
        const VornBytecodeType* right = findExprType(node->right);

        // Both operands need an annotation as well as a type, so an operand known by its byte
        // alone leaves the result untyped.
        if (!leftType || !rightType || !left || !right)
            return;

        // `v * 2` takes the left type and `2 * v` the right one. Without a vector both sides must
        // be plain numbers; two integers record nothing.
        if (*left == VBT_VECTOR)
            recordResolvedType(node, leftType);
        else if (*right == VBT_VECTOR)
            recordResolvedType(node, rightType);
        else if (*left == VBT_NUMBER && *right == VBT_NUMBER)
            recordResolvedType(node, leftType);
    }

    bool visit(AstExprBinary* node) override
    {
        node->left->visit(this);
        node->right->visit(this);

        if (isComparison(node->op))
            recordResolvedType(node, &builtinTypes.booleanType);
        else if (isArithmetic(node->op))
            recordArithmeticType(node);

        return false;
    }

    bool visit(AstExprIfElse* node) override
    {
        node->condition->visit(this);
        node->trueExpr->visit(this);
        node->falseExpr->visit(this);

        const AstType* ty = findResolved(node->trueExpr);
        const VornBytecodeType* trueType = findExprType(node->trueExpr);
        const VornBytecodeType* falseType = findExprType(node->falseExpr);

        // `if c then 1 else 2` is a number, while `if c then 1 else "a"` records nothing, as does
        // a branch whose type is unknown.
        if (ty && trueType && falseType && *trueType == *falseType)
            recordResolvedType(node, ty);

        return false;
    }
};

// Expects globals and builtinCalls to be filled already. The entries in exprTypes point at
// annotation nodes of the syntax tree and of builtinTypes, so both must live as long as the
// entries are used. vectorType and libraryMemberTypeCallback may be null.
void buildTypeMap(DenseHashMap<AstExprFunction*, std::string>& functionTypes, DenseHashMap<AstLocal*, VornBytecodeType>& localTypes,
    DenseHashMap<AstExpr*, ExprType>& exprTypes, AstNode* root, const char* vectorType, const DenseHashMap<AstName, uint8_t>& userdataTypes,
    const BuiltinAstTypes& builtinTypes, const DenseHashMap<AstExprCall*, int>& builtinCalls, const DenseHashMap<AstName, Global>& globals,
    int (*libraryMemberTypeCallback)(const char* library, const char* member), BytecodeBuilder& bytecode)
{
    TypeMapVisitor visitor(
        functionTypes, localTypes, exprTypes, vectorType, userdataTypes, builtinTypes, builtinCalls, globals, libraryMemberTypeCallback, bytecode);

    root->visit(&visitor);
}

} // namespace Compile
} // namespace Vorn
