/*
 * Flattens type trees into short strings, so that a test can check a whole type with one
 * comparison. typeShape and packShape are the entry points and call each other and the static
 * helpers recursively, since function types hold packs and packs hold types. A null pointer gives
 * "null" and a node of an unhandled class gives "?unknown", so a surprise shows up in the compared
 * text.
 */
#include "ParseTypesShape.h"

namespace Vorn
{
namespace ParserTest
{

// The separator goes before every entry but the first, so an empty list gives an empty string.
static std::string joined(const AstArray<AstType*>& types)
{
    std::string result;
    for (size_t i = 0; i < types.size; ++i)
        result += (i ? ", " : "") + typeShape(types.data[i]);
    return result;
}

// The word carries its own trailing space so that callers can append a name directly. Read-write
// access adds nothing.
static std::string accessPrefix(AstTableAccess access)
{
    if (access == AstTableAccess::Read)
        return "read ";
    if (access == AstTableAccess::Write)
        return "write ";
    return "";
}

static std::string referenceShape(AstTypeReference* ref)
{
    std::string result = ref->prefix ? std::string(ref->prefix->value) + "." : "";
    result += ref->name.value;

    // The flag is tested, not the count, so an empty list still prints "<>" and differs from no
    // list.
    if (!ref->hasParameterList)
        return result;

    result += "<";
    for (size_t i = 0; i < ref->parameters.size; ++i)
    {
        // A parameter is a type or a pack; a null type means the pack is printed.
        const AstTypeOrPack& parameter = ref->parameters.data[i];
        result += (i ? ", " : "") + (parameter.type ? typeShape(parameter.type) : packShape(parameter.typePack));
    }
    return result + ">";
}

static std::string tableShape(AstTypeTable* table)
{
    std::string result = "Table{";
    bool first = true;

    for (const AstTableProp& prop : table->props)
    {
        result += (first ? "" : ", ") + accessPrefix(prop.access) + prop.name.value + ": " + typeShape(prop.type);
        first = false;
    }

    // The indexer is printed after the properties wherever it stood in the source, as in "Table{x:
    // number, [string]: number}".
    if (AstTableIndexer* indexer = table->indexer)
        result += (first ? "" : ", ") + accessPrefix(indexer->access) + "[" + typeShape(indexer->indexType) + "]: " + typeShape(indexer->resultType);

    return result + "}";
}

static std::string functionShape(AstTypeFunction* function)
{
    std::string result = "Fn";

    if (function->generics.size || function->genericPacks.size)
    {
        result += "<";
        // Shared by both loops, so a comma also separates the last type from the first pack: "<T,
        // U...>".
        bool first = true;
        for (AstGenericType* generic : function->generics)
        {
            result += (first ? "" : ", ") + std::string(generic->name.value);
            first = false;
        }
        for (AstGenericTypePack* pack : function->genericPacks)
        {
            result += (first ? "" : ", ") + std::string(pack->name.value) + "...";
            first = false;
        }
        result += ">";
    }

    result += "(";
    const AstTypeList& args = function->argTypes;
    for (size_t i = 0; i < args.types.size; ++i)
    {
        result += i ? ", " : "";
        // Names may be fewer than the types or unset for some; those arguments print as the bare
        // type.
        if (i < function->argNames.size && function->argNames.data[i])
            result += std::string(function->argNames.data[i]->first.value) + ": ";
        result += typeShape(args.types.data[i]);
    }
    if (args.tailType)
        result += (args.types.size ? ", " : "") + packShape(args.tailType);

    return result + ") -> " + packShape(function->returnTypes);
}

std::string typeShape(AstType* type)
{
    if (!type)
        return "null";
    if (AstTypeReference* t = type->as<AstTypeReference>())
        return referenceShape(t);
    // Prints only the mark, so a union of number and an optional prints as "Union(number, ?)".
    if (type->is<AstTypeOptional>())
        return "?";
    if (AstTypeUnion* t = type->as<AstTypeUnion>())
        return "Union(" + joined(t->types) + ")";
    if (AstTypeIntersection* t = type->as<AstTypeIntersection>())
        return "Inter(" + joined(t->types) + ")";
    if (AstTypeGroup* t = type->as<AstTypeGroup>())
        return "Group(" + typeShape(t->type) + ")";
    if (type->is<AstTypeTypeof>())
        return "typeof";
    if (AstTypeSingletonBool* t = type->as<AstTypeSingletonBool>())
        return t->value ? "true" : "false";
    // Built from pointer and size, so a zero byte inside the value does not cut it short.
    if (AstTypeSingletonString* t = type->as<AstTypeSingletonString>())
        return "'" + std::string(t->value.data, t->value.size) + "'";
    if (AstTypeTable* t = type->as<AstTypeTable>())
        return tableShape(t);
    if (AstTypeFunction* t = type->as<AstTypeFunction>())
        return functionShape(t);
    if (AstTypeError* t = type->as<AstTypeError>())
        return t->isMissing ? "Missing" : "Error(" + joined(t->types) + ")";
    return "?unknown";
}

std::string packShape(AstTypePack* pack)
{
    if (!pack)
        return "null";
    if (AstTypePackExplicit* p = pack->as<AstTypePackExplicit>())
    {
        std::string result = "(" + joined(p->typeList.types);
        // The tail follows the listed types inside the parentheses, as in "(boolean, ...number)",
        // and stands without a comma when there are none.
        if (p->typeList.tailType)
            result += (p->typeList.types.size ? ", " : "") + packShape(p->typeList.tailType);
        return result + ")";
    }
    if (AstTypePackVariadic* p = pack->as<AstTypePackVariadic>())
        return "..." + typeShape(p->variadicType);
    if (AstTypePackGeneric* p = pack->as<AstTypePackGeneric>())
        return std::string(p->genericName.value) + "...";
    return "?unknown";
}

} // namespace ParserTest
} // namespace Vorn
