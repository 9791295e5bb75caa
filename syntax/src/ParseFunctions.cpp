/*
 * Parses function bodies together with what surrounds them: generics, parameters, return
 * annotations and the attributes written in front. Attributes are read first, checked against the
 * tables below and gathered into one flat array, which parseFunctionBody then receives. The body
 * parser keeps functionStack and the local scopes in step, entering both before the parameters are
 * declared and leaving both before "end" is matched. Errors are reported and parsing continues
 * with nameError, Unknown or null in place of what was missing. Positions for the concrete syntax
 * go into separate records, and those for attributes also depend on the VornCstAttr flag.
 */
#include "Vorn/Parser.h"

#include "Vorn/Common.h"
#include "Vorn/Cst.h"

#include <string.h>

VORN_FASTFLAG(DebugVornNoInline)
VORN_FASTFLAG(VornCstAttr)

namespace Vorn
{

using AttributeArgsValidator = std::vector<std::pair<Location, std::string>> (*)(Location, const AstArray<AstExpr*>&);

// One known attribute. A null argsValidator means that validateAttribute does not look at the
// arguments at all.
struct AttributeEntry
{
    const char* name;
    AstAttr::Type type;
    AttributeArgsValidator argsValidator;
};

// Like AttributeEntry, but the name is recognised only while the flag is on. The flag is held by
// pointer, so its value is read at each lookup and not when the table is built.
struct DebugAttributeEntry
{
    const char* name;
    AstAttr::Type type;
    AttributeArgsValidator argsValidator;
    FValue<bool>* flag;
};

// Declared ahead of its definition because the table below needs its address.
std::vector<std::pair<Location, std::string>> deprecatedArgsValidator(Location attrLoc, const AstArray<AstExpr*>& args);

// The entry with the null name ends the search in validateAttribute, so new attributes go before
// it. The type in that last entry is never used.
static const AttributeEntry kAttributeEntries[] = {
    {"checked", AstAttr::Checked, nullptr},
    {"native", AstAttr::Native, nullptr},
    {"deprecated", AstAttr::Deprecated, deprecatedArgsValidator},
    {nullptr, AstAttr::Checked, nullptr},
};

// validateAttribute reads the first element directly, so this table has no closing entry.
static const DebugAttributeEntry kDebugAttributeEntries[] = {
    {"debugnoinline", AstAttr::DebugNoinline, nullptr, &FFlag::DebugVornNoInline},
};

using AttributeProblem = std::pair<Location, std::string>;

// Returns the first problem of one table item, or nothing if the item is fine. Only items of the
// form use = "..." or reason = "..." pass.
static std::optional<AttributeProblem> deprecatedItemProblem(const AstExprTable::Item& item)
{
    // Items without a key, or with a key that is not a constant string, give null here and are
    // turned away before the key is read.
    const AstExprConstantString* key = item.key ? item.key->as<AstExprConstantString>() : nullptr;

    if (item.kind != AstExprTable::Item::Record || !key)
        return AttributeProblem(item.value->location, "Only constants keys 'use' and 'reason' are allowed for @deprecated attribute");

    const char* name = key->value.data;

    // The key is checked before the value, so {foo = 1} is reported once, for its unknown name,
    // and not for the number as well.
    if (strcmp(name, "use") != 0 && strcmp(name, "reason") != 0)
        return AttributeProblem(
            key->location, format("Unknown argument '%s' for @deprecated. Only string constants for 'use' and 'reason' are allowed", name));

    if (!item.value->is<AstExprConstantString>())
        return AttributeProblem(item.value->location, format("Only constant string allowed as value for '%s'", name));

    return std::nullopt;
}

// Accepts no argument or a single table, and returns the problems instead of reporting them;
// validateAttribute does the reporting. An empty result means the arguments are valid.
std::vector<AttributeProblem> deprecatedArgsValidator(Location attrLoc, const AstArray<AstExpr*>& args)
{
    std::vector<AttributeProblem> problems;

    // A bare "@deprecated" is valid, as is "@[deprecated]".
    if (args.size == 0)
        return problems;

    if (args.size > 1)
    {
        problems.emplace_back(attrLoc, "@deprecated can be parametrized only by 1 argument");
        return problems;
    }

    const AstExprTable* table = args[0]->as<AstExprTable>();
    if (!table)
    {
        problems.emplace_back(args[0]->location, "Unknown argument type for @deprecated");
        return problems;
    }

    // Checking goes on after a bad item, so a table with two wrong entries yields two problems in
    // one pass.
    for (const AstExprTable::Item& item : table->items)
        if (std::optional<AttributeProblem> problem = deprecatedItemProblem(item))
            problems.push_back(std::move(*problem));

    return problems;
}

// Parses everything from the generics to "end"; the caller has already consumed the "function"
// keyword and passes it as matchFunction. Returns the function node and, when localName is given,
// the local that was declared for it, otherwise null.
std::pair<AstExprFunction*, AstLocal*> Parser::parseFunctionBody(bool hasself, const Lexeme& matchFunction, const AstName& debugname,
    const Name* localName, const AstArray<AstAttr*>& attributes, bool isConst, const AstArray<CstAttrList*>& attributeLists)
{
    // With attributes the function begins at the first of them, not at the keyword.
    Location start = attributes.size ? attributes[0]->location : matchFunction.location;

    CstExprFunction* record = options.storeCstData ? allocator.alloc<CstExprFunction>() : nullptr;
    if (record && FFlag::VornCstAttr.value)
        record->attributeLists = attributeLists;

    // A function's own generics never take defaults.
    auto [generics, genericPacks] = record ? parseGenericTypeList(/* withDefaultValues= */ false, &record->genericsOpenPosition,
                                                 &record->genericsCommaPositions, &record->genericsClosePosition)
                                           : parseGenericTypeList(/* withDefaultValues= */ false);

    // Captured even if the token is not "(", since it must be read before expectAndConsume.
    // hasOpen remembers whether it really was one.
    MatchLexeme matchParen = lexer.current();
    Position openBegin = lexer.current().location.begin;
    bool hasOpen = lexer.current().type == '(';
    expectAndConsume('(', "function");

    TempVector<Binding> args(scratchBinding);

    bool vararg = false;
    Location varargLocation;
    AstTypePack* varargAnnotation = nullptr;
    std::optional<Location> argLocation;

    {
        // The inner braces end the lifetime of stopAtParen and of the comma list with the
        // parameter list, before the return annotation is read.
        RecoveryStop stopAtParen(recoveryStopTokens, Lexeme::Type(')'));

        TempVector<Position> commaPositions(scratchPosition);

        // An empty list is skipped, so vararg stays false and "()" is not reported as a missing
        // name.
        if (lexer.current().type != ')')
            std::tie(vararg, varargLocation, varargAnnotation) = parseBindingList(
                args, /* allowDot3= */ true, /* isConst= */ false, commasIfKept(commaPositions), record ? &record->varargColonPosition : nullptr);

        if (record)
            record->parameterCommaPositions = copy(commaPositions);

        bool hasClose = expectMatchAndConsume(')', matchParen);

        // The range from "(" through ")" is given only when both are present; otherwise
        // argLocation stays empty and does not point at unrelated tokens.
        if (hasOpen && hasClose)
            argLocation = Location(openBegin, lexer.previousLocation().end);
    }

    // Has to be read before parseFunctionReturnAnnotation consumes the token. "->" is accepted as
    // well, because that method reports it and then reads the type all the same.
    if (record && (lexer.current().type == ':' || lexer.current().type == Lexeme::Arrow))
        record->returnColonPosition = lexer.current().location.begin;

    AstTypePack* returnAnnotation = parseFunctionReturnAnnotation();

    // The bound name is visible in the body, so the function can call itself.
    AstLocal* funLocal = localName ? pushLocal(Binding(*localName, nullptr, Position::missing(), isConst)) : nullptr;

    unsigned int localsBegin = saveLocals();

    // Pushed before the parameters are declared, so that they are created with this function as
    // the innermost one. '...' in the body consults the vararg flag set here.
    Function fun;
    fun.vararg = vararg;
    functionStack.push_back(fun);

    auto [self, vars] = prepareFunctionArguments(start, hasself, args);

    unsigned int bodyLocalsBegin = saveLocals();

    AstStatBlock* body = parseBlockNoScope();

    // Scopes are left in the reverse order of entry: first the body's locals, then the function,
    // then its parameters. Changing the order would leave parameters visible after the function or
    // drop locals under the wrong function.
    restoreLocals(bodyLocalsBegin);
    functionStack.pop_back();
    restoreLocals(localsBegin);

    // Read while "end" is still current, so the node's location covers it.
    Location end = lexer.current().location;

    body->hasEnd = expectMatchEndAndConsume(Lexeme::ReservedEnd, matchFunction);

    // functionStack has been popped by now, so its size is the number of enclosing entries: with
    // one entry left the function gets depth 1, and one nested inside it gets 2.
    AstExprFunction* node = allocator.alloc<AstExprFunction>(Location(start, end), attributes, generics, genericPacks, self, vars, vararg,
        varargLocation, body, functionStack.size(), debugname, returnAnnotation, varargAnnotation, argLocation);

    if (record)
    {
        record->keywordPosition = matchFunction.location.begin;
        // The parameters come from the scratch list of bindings, which still holds the annotation
        // positions that the locals were made from.
        record->parameterColonPositions = extractAnnotationColonPositions(args);
        storeCst(node, record);
    }

    return {node, funLocal};
}

// Returns null when there is no annotation. "->" is reported but treated like ':', so the type
// after it is still read.
AstTypePack* Parser::parseFunctionReturnAnnotation()
{
    if (lexer.current().type == Lexeme::Arrow)
        report(lexer.current().location, "Function return type annotations are written after ':' instead of '->'");
    else if (lexer.current().type != ':')
        return nullptr;

    nextLexeme();

    unsigned int oldRecursionCount = recursionCounter;
    AstTypePack* returnType = parseReturnType();
    recursionCounter = oldRecursionCount;

    // In ": number, string" the list was meant to be in parentheses. The comma is reported and
    // skipped so that it does not cause a second error at the start of the body.
    if (lexer.current().type == ',')
    {
        report(lexer.current().location, "Expected a statement, got ','; did you forget to wrap the list of return types in parentheses?");
        nextLexeme();
    }

    return returnType;
}

// Turns the bindings into locals. The implicit self is declared first and returned apart from the
// written parameters, so vars holds only what stands in the parentheses.
std::pair<AstLocal*, AstArray<AstLocal*>> Parser::prepareFunctionArguments(const Location& start, bool hasself, const TempVector<Binding>& args)
{
    // There is no written token for self, so it gets the start of the function as its location.
    AstLocal* self = hasself ? pushLocal(Binding(Name(nameSelf, start))) : nullptr;

    TempVector<AstLocal*> vars(scratchLocal);

    for (const Binding& arg : args)
        vars.push_back(pushLocal(arg));

    return {self, copy(vars)};
}

// Reads "<T, U, V...>" and returns plain types and packs in two arrays. Without a '<' nothing is
// consumed and both are empty. The three position pointers are optional; openPosition and
// closePosition are written only when their bracket is found, while commaPositions is always
// filled if given.
std::pair<AstArray<AstGenericType*>, AstArray<AstGenericTypePack*>> Parser::parseGenericTypeList(
    bool withDefaultValues, Position* openPosition, AstArray<Position>* commaPositions, Position* closePosition)
{
    TempVector<AstGenericType*> names(scratchGenericTypes);
    TempVector<AstGenericTypePack*> namePacks(scratchGenericTypePacks);
    TempVector<Position> commas(scratchPosition);

    if (lexer.current().type == '<')
    {
        MatchLexeme begin = lexer.current();
        if (openPosition)
            *openPosition = begin.position;
        nextLexeme();

        bool seenPack = false;
        bool seenDefault = false;

        for (;;)
        {
            Location nameLocation = lexer.current().location;
            // Kept if no name follows, so an entry is still added and later entries are read as
            // usual.
            AstName name = nameError;

            if (lexer.current().type == Lexeme::Name)
            {
                name = AstName(lexer.current().getName());
                nextLexeme();
            }
            else
            {
                reportNameError(nullptr);
            }

            // Once a pack has been seen, the rest are packs too. In "<T..., U>" the U has no
            // ellipsis, so it is reported and still stored as a pack, which keeps the order of
            // types before packs.
            if (lexer.current().type == Lexeme::TripleDot || seenPack)
            {
                seenPack = true;

                Position ellipsisPosition = Position::missing();
                if (lexer.current().type == Lexeme::TripleDot)
                {
                    ellipsisPosition = lexer.current().location.begin;
                    nextLexeme();
                }
                else
                {
                    report(lexer.current().location, "Generic types come before generic type packs");
                }

                AstTypePack* defaultValue = nullptr;
                Position equalsPosition = Position::missing();

                // Where defaults are not allowed the '=' is left unread, and the check for the
                // closing '>' reports it.
                if (withDefaultValues && lexer.current().type == '=')
                {
                    seenDefault = true;
                    equalsPosition = lexer.current().location.begin;
                    nextLexeme();
                    defaultValue = parseGenericPackDefault();
                }
                else if (seenDefault)
                {
                    report(lexer.current().location, "Expected default type pack after type pack name");
                }

                AstGenericTypePack* pack = allocator.alloc<AstGenericTypePack>(nameLocation, name, defaultValue);
                namePacks.push_back(pack);

                if (options.storeCstData)
                    storeCst(pack, allocator.alloc<CstGenericTypePack>(ellipsisPosition, equalsPosition));
            }
            else
            {
                AstType* defaultValue = nullptr;
                Position equalsPosition = Position::missing();

                if (withDefaultValues && lexer.current().type == '=')
                {
                    seenDefault = true;
                    equalsPosition = lexer.current().location.begin;
                    nextLexeme();
                    defaultValue = parseType();
                }
                else if (seenDefault)
                {
                    report(lexer.current().location, "Expected default type after type name");
                }

                AstGenericType* type = allocator.alloc<AstGenericType>(nameLocation, name, defaultValue);
                names.push_back(type);

                if (options.storeCstData)
                    storeCst(type, allocator.alloc<CstGenericType>(equalsPosition));
            }

            if (lexer.current().type != ',')
                break;

            commas.push_back(lexer.current().location.begin);
            nextLexeme();

            // A trailing comma as in "<T,>" is reported once here. Leaving the loop with '>'
            // current lets it match below and avoids adding a nameless entry.
            if (lexer.current().type == '>')
            {
                report(lexer.current().location, "Expected type after ',' but got '>' instead");
                break;
            }
        }

        if (expectMatchAndConsume('>', begin) && closePosition)
            *closePosition = lexer.previousLocation().begin;
    }

    // Written even when there was no list, so the caller gets an empty array.
    if (commaPositions)
        *commaPositions = copy(commas);

    return {copy(names), copy(namePacks)};
}

// Reads the default after '=' in a pack entry. Two forms are known to be packs from their first
// tokens, "...T" and "T..."; otherwise a simple type is parsed with packs allowed, and the result
// shows which it was.
AstTypePack* Parser::parseGenericPackDefault()
{
    if (lexer.current().type == Lexeme::TripleDot || (lexer.current().type == Lexeme::Name && lexer.lookahead().type == Lexeme::TripleDot))
        return parseTypePack();

    unsigned int oldRecursionCount = recursionCounter;
    Location begin = lexer.current().location;

    auto [type, typePack] = parseSimpleType(/* allowPack= */ true, /* inDeclarationContext= */ false);

    // A plain type stands where a pack is needed. Its suffix is parsed too, so that the error
    // covers the whole type and no part of it is left for the caller.
    if (type)
    {
        recursionCounter = oldRecursionCount;
        type = parseTypeSuffix(type, begin);
        report(type->location, "Expected type pack after '=', got type");
    }

    return typePack;
}

// Parses attributes followed by an anonymous function. If no "function" follows, the result is an
// error node at the first attribute and the token found is left unread.
AstExpr* Parser::parseAttributedFunction(const Location& start)
{
    AstArray<CstAttrList*> attributeLists;
    AstArray<AstAttr*> attributes = parseAttributes(FFlag::VornCstAttr.value ? &attributeLists : nullptr);

    if (lexer.current().type != Lexeme::ReservedFunction)
        return reportExprError(
            start, AstArray<AstExpr*>(), "Expected 'function' declaration after attribute, but got %s instead", lexer.current().toString().c_str());

    // A copy, since parseFunctionBody uses it again at the end of the body, when the lexer is far
    // past it.
    Lexeme matchFunction = lexer.current();
    nextLexeme();

    return parseFunctionBody(false, matchFunction, AstName(), nullptr, attributes, false, attributeLists).first;
}

// Reads any mix of single attributes and lists, such as "@native @[deprecated]", in the order
// written, and returns an empty array if there are none. The methods called append to one shared
// vector, which lets a duplicate be found across separate lists.
AstArray<AstAttr*> Parser::parseAttributes(AstArray<CstAttrList*>* attributeLists)
{
    TempVector<AstAttr*> attributes(scratchAttr);
    TempVector<CstAttrList*> lists(scratchCstAttrList);

    for (;;)
    {
        if (lexer.current().type == Lexeme::Attribute)
            parseAttribute(attributes);
        else if (lexer.current().type == Lexeme::AttributeListOpen)
            // The lists are gathered with or without concrete syntax: an attributed statement
            // begins at its first "@[", and its location must not depend on the records.
            parseAttrList(attributes, attributeLists ? &lists : nullptr);
        else
            break;
    }

    if (attributeLists)
        *attributeLists = copy(lists);

    return copy(attributes);
}

void Parser::parseAttribute(TempVector<AstAttr*>& attributes)
{
    Location location = lexer.current().location;
    const char* written = lexer.current().getName();
    // The token may carry no name. The empty string stands in because validateAttribute compares
    // the text and reads its first character.
    const char* name = written ? written : "";

    // Checked before the attribute is appended, as it would otherwise be found as a duplicate of
    // itself.
    std::optional<AstAttr::Type> type = validateAttribute(location, name, attributes, AstArray<AstExpr*>());

    nextLexeme();

    AstName attributeName = *name ? AstName(written) : nameError;
    // An unrecognised attribute still gets a node, of type Unknown, so the tree keeps what was
    // written.
    AstAttr* attribute = allocator.alloc<AstAttr>(location, type.value_or(AstAttr::Unknown), AstArray<AstExpr*>(), attributeName);
    attributes.push_back(attribute);

    if (keepsAttributeRecords())
        storeCst(attribute, allocator.alloc<CstAttr>(/* ownToken= */ true));
}

// Reads one "@[...]" with the opening token current. Attributes go to the shared vector; the list
// itself is recorded only if attributeLists is not null.
void Parser::parseAttrList(TempVector<AstAttr*>& attributes, TempVector<CstAttrList*>* attributeLists)
{
    MatchLexeme open = lexer.current();
    Position openPosition = lexer.current().location.begin;
    nextLexeme();

    TempVector<Position> commaPositions(scratchPosition);

    // "@[]" is reported, and a placeholder covering the brackets is added, so the attributes are
    // not empty although something was written. Returning here also keeps the loop below from
    // reporting a missing name.
    if (lexer.current().type == ']')
    {
        Location location(openPosition, lexer.current().location.end);
        report(location, "Attribute list cannot be empty");

        AstAttr* placeholder = allocator.alloc<AstAttr>(location, AstAttr::Unknown, AstArray<AstExpr*>(), nameError);
        attributes.push_back(placeholder);
        if (keepsAttributeRecords())
            storeCst(placeholder, allocator.alloc<CstAttr>(/* ownToken= */ false));

        Position closePosition = lexer.current().location.begin;
        nextLexeme();

        if (attributeLists)
            attributeLists->push_back(allocator.alloc<CstAttrList>(openPosition, closePosition, AstArray<Position>()));
        return;
    }

    for (;;)
    {
        const Lexeme& current = lexer.current();

        AstName name = nameError;
        // An empty location at the current token, used when no name is found there.
        Location nameLocation(current.location.begin, current.location.begin);

        if (current.type == Lexeme::Name)
        {
            name = AstName(current.getName());
            nameLocation = current.location;
            nextLexeme();
        }
        else
        {
            reportNameError("attribute name");
        }

        Lexeme::Type next = lexer.current().type;

        // These four tokens start an argument list, and they are the ones parseCallList expects. A
        // string or table can thus follow the name without parentheses.
        if (next == Lexeme::QuotedString || next == Lexeme::LongString || next == '(' || next == '{')
        {
            Position openParen = next == '(' ? lexer.current().location.begin : Position::missing();
            // Stays missing unless parseCallList finds a closing parenthesis, so a string or table
            // argument leaves both positions missing.
            Position closeParen = Position::missing();
            TempVector<Position> argumentCommas(scratchPosition);

            auto [args, argsLocation, matchLocation] = parseCallList(keepsAttributeRecords() ? &argumentCommas : nullptr, &closeParen);

            // Each argument that is neither a constant nor a table of literals gives one report,
            // placed on the whole argument range.
            for (AstExpr* arg : args)
                if (!isConstantLiteral(arg) && !isLiteralTable(arg))
                    report(argsLocation, "Only literals can be passed as arguments for attributes");

            // As with single attributes, the check comes before push_back, so the vector holds
            // only earlier attributes, including those from the same list.
            std::optional<AstAttr::Type> type = validateAttribute(nameLocation, name.value, attributes, args);
            AstAttr* attribute =
                allocator.alloc<AstAttr>(Location(nameLocation.begin, argsLocation.end), type.value_or(AstAttr::Unknown), args, name);
            attributes.push_back(attribute);

            if (keepsAttributeRecords())
                storeCst(attribute, allocator.alloc<CstParametrizedAttr>(openParen, closeParen, copy(argumentCommas)));
        }
        else
        {
            std::optional<AstAttr::Type> type = validateAttribute(nameLocation, name.value, attributes, AstArray<AstExpr*>());
            AstAttr* attribute = allocator.alloc<AstAttr>(nameLocation, type.value_or(AstAttr::Unknown), AstArray<AstExpr*>(), name);
            attributes.push_back(attribute);

            if (keepsAttributeRecords())
                storeCst(attribute, allocator.alloc<CstAttr>(/* ownToken= */ false));
        }

        // After a comma another name is required: "@[native,]" goes round again and reports a
        // missing attribute name.
        if (lexer.current().type != ',')
            break;

        if (keepsAttributeRecords())
            commaPositions.push_back(lexer.current().location.begin);
        nextLexeme();
    }

    bool matched = expectMatchAndConsume(']', open);

    // previousLocation is the closing bracket only if it was matched; otherwise the position is
    // marked missing.
    if (attributeLists)
        attributeLists->push_back(
            allocator.alloc<CstAttrList>(openPosition, matched ? lexer.previousLocation().begin : Position::missing(), copy(commaPositions)));
}

// Returns the arguments, the range they cover and the range used for matching. The current token
// must be '{', "(" or a string; anything that is not one of the first two is passed to
// parseString.
std::tuple<AstArray<AstExpr*>, Location, Location> Parser::parseCallList(TempVector<Position>* commaPositions, Position* closePosition)
{
    if (lexer.current().type == '{')
    {
        Position argStart = lexer.current().location.end;
        AstExpr* table = parseTableConstructor();
        // A table or string is wrapped in an array of one, so callers see the same shape as with
        // parentheses.
        return {copy({table}), Location(argStart, lexer.previousLocation().end), table->location};
    }

    if (lexer.current().type == '(')
    {
        MatchLexeme matchParen = lexer.current();
        Position openBegin = lexer.current().location.begin;
        Position argStart = lexer.current().location.end;
        nextLexeme();

        TempVector<AstExpr*> args(scratchExpr);

        if (lexer.current().type != ')')
            parseExprList(args, commaPositions);

        // Read before ")" is consumed, because closePosition needs its beginning and the argument
        // range its end.
        Position argEnd = lexer.current().location.end;
        Position closeBegin = lexer.current().location.begin;

        if (expectMatchAndConsume(')', matchParen) && closePosition && FFlag::VornCstAttr.value)
            *closePosition = closeBegin;

        return {copy(args), Location(argStart, argEnd), Location(openBegin, lexer.previousLocation().begin)};
    }

    // Saved first, since parseString moves past the token.
    Location argLocation = lexer.current().location;
    AstExpr* string = parseString();
    return {copy({string}), argLocation, string->location};
}

// Looks up the name and reports what is wrong with the attribute. Only an unknown or missing name
// gives nullopt; a duplicate or one with bad arguments is reported but keeps its type. attributes
// must hold only the ones before this.
std::optional<AstAttr::Type> Parser::validateAttribute(
    const Location& loc, const char* attributeName, const TempVector<AstAttr*>& attributes, const AstArray<AstExpr*>& args)
{
    std::optional<AstAttr::Type> type;
    AttributeArgsValidator validator = nullptr;

    for (const AttributeEntry* entry = kAttributeEntries; entry->name; ++entry)
    {
        if (strcmp(attributeName, entry->name) == 0)
        {
            type = entry->type;
            validator = entry->argsValidator;
            break;
        }
    }

    const DebugAttributeEntry& debugEntry = kDebugAttributeEntries[0];
    // With the flag off the name is not found and is reported as invalid, like any misspelt one.
    if (!type && debugEntry.flag->value && strcmp(attributeName, debugEntry.name) == 0)
    {
        type = debugEntry.type;
        validator = debugEntry.argsValidator;
    }

    if (!type)
    {
        if (*attributeName == 0)
            report(loc, "Attribute name is missing");
        else
            report(loc, "Invalid attribute '@%s'", attributeName);

        return std::nullopt;
    }

    // Types are compared, not names. Unknown attributes never get this far, so two misspelt ones
    // are not also called duplicates.
    for (const AstAttr* attr : attributes)
        if (attr->type == *type)
            report(loc, "Cannot duplicate attribute '@%s'", attributeName);

    if (validator)
        for (const auto& [location, message] : validator(loc, args))
            report(location, "%s", message.c_str());

    return type;
}

// Older attribute parsing kept no records of them; the flag keeps them with the rest of the concrete syntax.
bool Parser::keepsAttributeRecords() const
{
    return options.storeCstData && FFlag::VornCstAttr.value;
}

// Strict order by line, then column: (3, 5) comes before (3, 9), (4, 0) does not, and equal
// positions give false.
static bool comesBefore(const Position& a, const Position& b)
{
    return a.line < b.line || (a.line == b.line && a.column < b.column);
}

// Finds where an attributed construct begins: at the first single attribute or the first list,
// whichever is earlier, or at fallback if there are neither.
Location Parser::getAttributeStartLocation(
    const AstArray<AstAttr*>& attributes, const AstArray<CstAttrList*>& attributeLists, const Location& fallback)
{
    if (attributeLists.size == 0)
        return attributes.size ? attributes[0]->location : fallback;

    Position listOpen = attributeLists[0]->openPosition;
    // An empty range at the "@[" token, marking where the list starts and not how far it reaches.
    Location atList(listOpen, listOpen);

    // A tie goes to the list: an attribute inside it begins after "@[" anyway.
    if (attributes.size && comesBefore(attributes[0]->location.begin, listOpen))
        return attributes[0]->location;

    return atList;
}

} // namespace Vorn
