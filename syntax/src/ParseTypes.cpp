/*
 * Parses type annotations into nodes and, when storeCstData is set, maps nodes to records of token
 * positions they lack. parseType reads one simple type and passes it to parseTypeSuffix, which
 * gathers "|", "&" and "?" into a union or intersection; parseSimpleType branches to names,
 * strings, tables and functions, which lead back into parseType. What a parenthesis opens is not
 * known at once, so its list is read first and the text behind it decides between group, pack and
 * parameters. A shared recursion counter bounds the depth, and lists gathered in scratch vectors
 * are copied before a node keeps them.
 */
#include "Vorn/Parser.h"

#include "Vorn/Common.h"

#include <string.h>

VORN_FASTINT(VornTypeLengthLimit)
VORN_FASTFLAG(VornTrackPrefixLocal)
VORN_DYNAMIC_FASTFLAG(DebugVornReportReturnTypeVariadicWithTypeSuffix)

// Set once a return list with a variadic tail had a union or intersection applied to its first type.
bool vorn_telemetry_parsed_return_type_variadic_with_type_suffix = false;

namespace Vorn
{

// "T" alone is a type and "T..." a generic pack, so a name needs one token of lookahead before
// either parser is chosen. A leading "..." settles it without looking further.
static bool startsTypePack(const Lexeme& current, Lexer& lexer)
{
    return current.type == Lexeme::TripleDot || (current.type == Lexeme::Name && lexer.lookahead().type == Lexeme::TripleDot);
}

// Records mark a token that was not written with the missing position; this joins the flag and the
// place where the token was expected.
static Position positionIf(bool present, const Position& position)
{
    return present ? position : Position::missing();
}

// A node has one record, so storing again replaces the earlier one. The map is also read during
// the parse: parseTypeParams gets the closing parenthesis of a pack back from it.
void Parser::storeCst(AstNode* node, CstNode* record)
{
    cstNodeMap[node] = record;
}

// begin is taken before a leading separator, so "| A | B" starts at its first "|". type is then
// still null, which is how parseTypeSuffix knows that nothing precedes that separator.
// inDeclarationContext reaches the first simple type alone; members behind a separator are parsed
// without it.
AstType* Parser::parseType(bool inDeclarationContext)
{
    // parseSimpleType raises the counter and leaves it raised for its caller to put back.
    // Restoring it before the suffix is parsed keeps the depth of the first type from being
    // charged to the members that follow.
    SavedValue<unsigned int> savedRecursion(recursionCounter);
    Location begin = lexer.current().location;

    AstType* type = nullptr;

    // A leading separator belongs to the union or intersection itself.
    if (lexer.current().type != '|' && lexer.current().type != '&')
    {
        type = parseSimpleType(/* allowPack= */ false, inDeclarationContext).first;
        savedRecursion.restore();
    }

    return parseTypeSuffix(type, begin);
}

// One half of the result is null. A pack can come back only with allowPack set, by way of
// parseFunctionType; other callers can take the first half without a check. Errors yield an error
// type and not null, so the caller has something to put in its node.
std::pair<AstType*, AstTypePack*> Parser::parseSimpleType(bool allowPack, bool inDeclarationContext)
{
    incrementRecursionCounter("type annotation");

    // current follows the lexer and changes with each step, whereas begin is a copy that stays at
    // the first token. For the same reason the boolean below is read before nextLexeme.
    const Lexeme& current = lexer.current();
    Location begin = current.location;

    if (current.type == '(' || current.type == '<')
        return parseFunctionType(allowPack, AstArray<AstAttr*>());

    if (current.type == '{')
        return {parseTableType(inDeclarationContext), nullptr};

    switch (current.type)
    {
    case Lexeme::InterpolatedBegin:
    case Lexeme::InterpolatedSimple:
        parseInterpString();
        return {reportTypeError(begin, AstArray<AstType*>(), "Interpolated string literals cannot be used as types"), nullptr};
    case Lexeme::QuotedString:
    case Lexeme::LongString:
        return {parseSingletonStringType(begin), nullptr};
    case Lexeme::Name:
        return {parseNamedType(begin), nullptr};
    case Lexeme::Attribute:
    case Lexeme::AttributeListOpen:
        if (inDeclarationContext)
            return parseFunctionType(allowPack, parseAttributes());
        return {reportTypeError(begin, AstArray<AstType*>(), "attributes are not allowed in declaration context"), nullptr};
    case Lexeme::MalformedString:
        nextLexeme();
        return {reportTypeError(begin, AstArray<AstType*>(), "Malformed string; did you forget to finish it?"), nullptr};
    case Lexeme::ReservedTrue:
    case Lexeme::ReservedFalse:
    {
        bool value = current.type == Lexeme::ReservedTrue;
        nextLexeme();
        return {allocator.alloc<AstTypeSingletonBool>(begin, value), nullptr};
    }
    // nil is represented as a reference to the name nil, not as a singleton like true and false.
    // parseFunctionTypeTail builds the same kind of node.
    case Lexeme::ReservedNil:
        nextLexeme();
        return {allocator.alloc<AstTypeReference>(begin, std::nullopt, nameNil, std::nullopt, begin), nullptr};
    case Lexeme::ReservedFunction:
        nextLexeme();
        return {reportTypeError(begin, AstArray<AstType*>(),
                    "Using 'function' as a type annotation is not supported, consider replacing with a function type annotation e.g. "
                    "'(...any) -> ...any'"),
            nullptr};
    default:
    {
        // The token is not consumed, so a closing bracket found here can still be matched by
        // whoever opened it. One location reaches through the token found, the other covers the
        // gap in front of it where the type belonged. got keeps the text alive while the message
        // is formatted.
        Position previousEnd = lexer.previousLocation().end;
        std::string got = current.toString();
        return {reportMissingTypeError(Location(previousEnd, begin.end), Location(previousEnd, begin.begin), "Expected type, got %s", got.c_str()),
            nullptr};
    }
    }
}

// "typeof" has its special meaning only when it stands bare. In "m.typeof" the first name is
// followed by a dot, so that branch is taken and an ordinary reference results.
AstType* Parser::parseNamedType(const Location& begin)
{
    Name name(AstName(lexer.current().getName()), lexer.current().location);
    nextLexeme();

    std::optional<AstName> prefix;
    std::optional<Location> prefixLocation;
    AstLocal* prefixLocal = nullptr;
    Position dotPosition = Position::missing();

    if (lexer.current().type == Lexeme::TripleDot)
    {
        report(lexer.current().location, "Unexpected '...' after type name; type pack is not allowed in this context");
        nextLexeme();
    }
    else if (lexer.current().type == '.')
    {
        dotPosition = lexer.current().location.begin;
        nextLexeme();

        prefix = name.name;
        prefixLocation = name.location;

        // Looks up the local that is in scope at this point of the parse; a later declaration of
        // the same name must not be picked up. A slot may be found and yet hold null, since
        // unbindLocalsAbove writes the shadow back even if there was no outer local.
        if (FFlag::VornTrackPrefixLocal.value)
            if (AstLocal* const* local = localMap.find(name.name))
                prefixLocal = *local;

        name = parseIndexName("field name", dotPosition);
    }
    else if (name.name == "typeof")
    {
        return parseTypeofType(begin);
    }

    // Kept apart from the list itself: "A" and "A<>" both have no parameters, but the second sets
    // this flag.
    bool hasParameters = lexer.current().type == '<';
    Position openPosition = Position::missing();
    Position closePosition = Position::missing();
    TempVector<Position> commaPositions(scratchPosition);
    AstArray<AstTypeOrPack> parameters;

    if (hasParameters)
    {
        if (options.storeCstData)
            parameters = parseTypeParams(&openPosition, &commaPositions, &closePosition);
        else
            parameters = parseTypeParams();
    }

    // Ending at the last consumed token takes in a field name behind a dot and the closing ">"
    // without a separate case for each.
    Location location(begin.begin, lexer.previousLocation().end);
    AstTypeReference* node =
        allocator.alloc<AstTypeReference>(location, prefix, name.name, prefixLocation, name.location, hasParameters, parameters, prefixLocal);

    if (options.storeCstData)
        storeCst(node, allocator.alloc<CstTypeReference>(dotPosition, openPosition, copy(commaPositions), closePosition));

    return node;
}

// Entered after the word "typeof" has been consumed. The opening and closing tokens are noted
// before each match; if one is missing, its position in the record is marked so, while the node
// still extends to the token found where ")" was expected.
AstType* Parser::parseTypeofType(const Location& begin)
{
    MatchLexeme matchParen = lexer.current();
    bool hasOpen = expectAndConsume('(', "typeof type");

    AstExpr* expr = parseExpr();

    Location closeLocation = lexer.current().location;
    bool hasClose = expectMatchAndConsume(')', matchParen);

    AstTypeTypeof* node = allocator.alloc<AstTypeTypeof>(Location(begin, closeLocation), expr);

    if (options.storeCstData)
        storeCst(node, allocator.alloc<CstTypeTypeof>(positionIf(hasOpen, matchParen.position), positionIf(hasClose, closeLocation.begin)));

    return node;
}

// Keeps the text and the kind of quotes, which the string's value alone does not show. It has to
// run while the string is the current token, before parseCharArray takes it. Only long strings
// have a block depth of their own; quoted ones are given 0.
CstExprConstantString* Parser::stringAsWritten(const Lexeme& string)
{
    AstArray<char> sourceText = copy(std::string(string.getData(), string.getLength()));

    if (string.type == Lexeme::LongString)
        return allocator.alloc<CstExprConstantString>(sourceText, CstExprConstantString::LongBrackets, string.getBlockDepth());

    bool single = string.getQuoteStyle() == Lexeme::QuoteStyle::Single;
    return allocator.alloc<CstExprConstantString>(sourceText, single ? CstExprConstantString::SingleQuotes : CstExprConstantString::DoubleQuotes, 0);
}

// The written form is noted first because parseCharArray takes the token. If the escapes cannot be
// decoded, no value comes back; an error type then stands in for the string and the noted form
// goes unused.
AstType* Parser::parseSingletonStringType(const Location& begin)
{
    CstExprConstantString* written = options.storeCstData ? stringAsWritten(lexer.current()) : nullptr;

    std::optional<AstArray<char>> value = parseCharArray();
    if (!value)
        return reportTypeError(begin, AstArray<AstType*>(), "String literal contains malformed escape sequence");

    AstTypeSingletonString* node = allocator.alloc<AstTypeSingletonString>(begin, *value);

    if (written)
        storeCst(node, allocator.alloc<CstTypeSingletonString>(written->sourceText, written->quoteStyle, written->blockDepth));

    return node;
}

// type is the part already parsed, or null if the text starts with a separator. Parts are
// collected in one flat list, so "A | B | C" becomes a single union of three and not a nested
// pair. A "?" adds a part of its own: "A?" is a union of A and an optional mark.
AstType* Parser::parseTypeSuffix(AstType* type, const Location& begin)
{
    TempVector<AstType*> parts(scratchType);
    TempVector<Position> separatorPositions(scratchPosition);

    if (type)
        parts.push_back(type);

    incrementRecursionCounter("type annotation");

    bool isUnion = false;
    bool isIntersection = false;
    // Counted so that the length check below can leave the marks out. With a limit of 2, "A | B?"
    // has 3 parts and one mark, and 3 > 2 + 1 is false; a further "| C" makes 4 parts, 4 > 3
    // holds, and the parse is stopped.
    unsigned int optionalCount = 0;
    Position leadingPosition = Position::missing();

    for (;;)
    {
        const Lexeme& current = lexer.current();

        if (current.type == '|' || current.type == '&')
        {
            bool unionSeparator = current.type == '|';
            Position separator = current.location.begin;
            nextLexeme();

            AstType* member = nullptr;
            {
                // Each member starts from the same count, so the counter shows how deep a member
                // nests and not how many stand side by side. Their number is bounded by the length
                // check instead.
                SavedValue<unsigned int> savedRecursion(recursionCounter);
                member = parseSimpleType(/* allowPack= */ false, /* inDeclarationContext= */ false).first;
            }
            parts.push_back(member);

            (unionSeparator ? isUnion : isIntersection) = true;

            if (options.storeCstData)
            {
                // A separator in front of the first part is stored apart from those between parts.
                // "| A | B" gives a leading position and one separator, "A | B" just one
                // separator.
                if (type || leadingPosition != Position::missing())
                    separatorPositions.push_back(separator);
                else
                    leadingPosition = separator;
            }
        }
        else if (current.type == '?')
        {
            // The mark has its own location but adds no separator position, so the number of
            // separators cannot be worked out from the number of parts.
            parts.push_back(allocator.alloc<AstTypeOptional>(current.location));
            nextLexeme();
            ++optionalCount;
            isUnion = true;
        }
        else if (current.type == Lexeme::TripleDot)
        {
            report(current.location, "Unexpected '...' after type annotation");
            nextLexeme();
        }
        else
        {
            break;
        }

        // Optional marks are free: only real members count toward the limit.
        if (parts.size() > unsigned(FInt::VornTypeLengthLimit.value) + optionalCount)
            ParseError::raise(parts.back()->location, "Exceeded allowed type length; simplify your type annotation to make the code compile");
    }

    // A single type without any operator is passed through unchanged. "| A" does not qualify,
    // because its separator has set isUnion: it becomes a union with one part, and the leading
    // position is kept with it.
    if (parts.size() == 1 && !isUnion && !isIntersection)
        return parts[0];

    if (parts.empty())
        ParseError::raise(begin, "Composite type was not an intersection or union.");

    Location location(begin, parts.back()->location);

    // A "?" counts as a union, so "A & B?" is mixed as well and needs parentheses. The error type
    // takes over the parts that were parsed.
    if (isUnion && isIntersection)
        return reportTypeError(location, copy(parts), "Mixing union and intersection types is not allowed; consider wrapping in parentheses.");

    if (isUnion)
    {
        AstTypeUnion* node = allocator.alloc<AstTypeUnion>(location, copy(parts));
        if (options.storeCstData)
            storeCst(node, allocator.alloc<CstTypeUnion>(leadingPosition, copy(separatorPositions)));
        return node;
    }

    AstTypeIntersection* node = allocator.alloc<AstTypeIntersection>(location, copy(parts));
    if (options.storeCstData)
        storeCst(node, allocator.alloc<CstTypeIntersection>(leadingPosition, copy(separatorPositions)));
    return node;
}

// The position pointers may be null and are tested before they are written. An empty result can
// mean that no "<" stands here or that "<>" was written; parseNamedType tells the two apart by
// looking at the token beforehand.
AstArray<AstTypeOrPack> Parser::parseTypeParams(Position* openPosition, TempVector<Position>* commaPositions, Position* closePosition)
{
    TempVector<AstTypeOrPack> parameters(scratchTypeOrPack);

    if (lexer.current().type != '<')
        return AstArray<AstTypeOrPack>();

    if (openPosition)
        *openPosition = lexer.current().location.begin;

    MatchLexeme begin = lexer.current();
    nextLexeme();

    bool matched = false;

    for (;;)
    {
        const Lexeme& current = lexer.current();

        // "<>" is accepted as an empty list. Asking for empty parameters keeps "<A, >" from ending
        // here: behind a comma a parameter is due, and parseType reports the ">" without consuming
        // it.
        if (current.type == '>' && parameters.empty())
        {
            nextLexeme();
            matched = true;
            break;
        }

        AstTypeOrPack parameter;

        if (startsTypePack(current, lexer))
        {
            parameter.typePack = parseTypePack();
        }
        else if (current.type == '(')
        {
            // A parenthesis may open a pack, a group or a function type, so a pack is allowed and
            // the next token settles the matter. "T<(A)>" passes a pack of one type, in "T<(A)?>"
            // the parentheses turn out to be a group, and "T<(A) -> B>" comes back as a type at
            // once.
            Location typeLocation = current.location;
            SavedValue<unsigned int> savedRecursion(recursionCounter);

            auto [type, typePack] = parseSimpleType(/* allowPack= */ true, /* inDeclarationContext= */ false);
            savedRecursion.restore();

            AstTypePackExplicit* explicitPack = typePack ? typePack->as<AstTypePackExplicit>() : nullptr;
            Lexeme::Type next = lexer.current().type;
            bool suffixFollows = next == '&' || next == '?' || next == '|';

            if (explicitPack && explicitPack->typeList.types.size == 1 && !explicitPack->typeList.tailType && suffixFollows)
            {
                // The parentheses only grouped a type that a suffix now extends.
                AstType* inner = explicitPack->typeList.types.data[0];
                AstTypeGroup* group = allocator.alloc<AstTypeGroup>(inner->location, inner);

                // The pack node is given up in favour of the group, so the closing parenthesis has
                // to be carried over from the pack's record.
                if (options.storeCstData)
                    if (CstNode* const* record = cstNodeMap.find(explicitPack))
                        if (CstTypePackExplicit* packRecord = (*record)->as<CstTypePackExplicit>())
                            storeCst(group, allocator.alloc<CstTypeGroup>(packRecord->closeParenPosition));

                parameter.type = parseTypeSuffix(group, typeLocation);
            }
            else if (typePack)
            {
                parameter.typePack = typePack;
            }
            else
            {
                parameter.type = parseTypeSuffix(type, typeLocation);
            }
        }
        else
        {
            parameter.type = parseType();
        }

        parameters.push_back(parameter);

        if (lexer.current().type != ',')
            break;

        if (commaPositions)
            commaPositions->push_back(lexer.current().location.begin);
        nextLexeme();
    }

    // Three cases remain after the loop: "<>" has been closed already, a ">" is current, or it is
    // missing. In the last case the error is reported first, and the recovery then tells whether a
    // ">" was consumed after all. closePosition is written from the previous token and stays
    // untouched if there was none.
    if (!matched)
    {
        if (lexer.current().type == '>')
        {
            nextLexeme();
            matched = true;
        }
        else
        {
            expectMatchAndConsumeFail(Lexeme::Type('>'), begin);
            matched = expectMatchAndConsumeRecover('>', begin, /* searchForMissing= */ false);
        }
    }

    if (matched && closePosition)
        *closePosition = lexer.previousLocation().begin;

    return copy(parameters);
}

// Function types, type lists, packs and return types

std::pair<AstType*, AstTypePack*> Parser::parseFunctionType(bool allowPack, const AstArray<AstAttr*>& attributes)
{
    incrementRecursionCounter("type annotation");

    // A copy, because it is looked at again behind the parameter list to see whether the type
    // began with "<".
    Lexeme begin = lexer.current();

    Position genericsOpen = Position::missing();
    AstArray<Position> genericsCommas;
    Position genericsClose = Position::missing();

    auto [generics, genericPacks] = options.storeCstData
        ? parseGenericTypeList(/* withDefaultValues= */ false, &genericsOpen, &genericsCommas, &genericsClose)
        : parseGenericTypeList(/* withDefaultValues= */ false);

    Lexeme parameterStart = lexer.current();
    bool hasOpen = parameterStart.type == '(';

    if (hasOpen)
        nextLexeme();
    else
        expectAndConsumeFailWithLookahead(Lexeme::Type('('), "function parameters");

    TempVector<AstType*> params(scratchType);
    TempVector<std::optional<AstArgumentName>> names(scratchOptArgName);
    TempVector<Position> commaPositions(scratchPosition);
    // Colons and commas are pushed in turn while the list is read, so they are gathered in
    // different scratch storage.
    TempVector<Position> colonPositions(scratchNameColonPosition);

    ParenthesisedTypeList list = parseParenthesisedTypeList(parameterStart, params, names, commaPositions, colonPositions);
    AstTypePack* varargAnnotation = list.tail;
    Location closeLocation = list.closeLocation;
    Position closePosition = positionIf(list.matched, closeLocation.begin);
    Lexeme::Type next = lexer.current().type;
    // An arrow, a ":" that will be reported, a named parameter or a leading generic list each show
    // that a function type was meant. "(A)" has none of these. "(x: A)" counts as a function type
    // even without "->", and parseFunctionTypeTail then reports that the arrow is missing.
    bool functionType = next == Lexeme::Arrow || next == ':' || !names.empty() || begin.type == '<';

    // With allowPack, "()" and "(A, B)" are packs. Without it, a single type and no variadic tail
    // make a group, while anything else falls through to parseFunctionTypeTail, which reports the
    // missing arrow.
    if (!functionType && (allowPack || (params.size() == 1 && !varargAnnotation)))
    {
        if (allowPack)
        {
            AstTypePackExplicit* pack = allocator.alloc<AstTypePackExplicit>(begin.location, AstTypeList{copy(params), varargAnnotation});
            if (options.storeCstData)
                storeCst(pack,
                    allocator.alloc<CstTypePackExplicit>(positionIf(hasOpen, parameterStart.location.begin), closePosition, copy(commaPositions)));
            return {nullptr, pack};
        }

        AstTypeGroup* group = allocator.alloc<AstTypeGroup>(Location(parameterStart.location.begin, closeLocation.end), params[0]);
        if (options.storeCstData)
            storeCst(group, allocator.alloc<CstTypeGroup>(closePosition));
        return {group, nullptr};
    }

    // Noted before the tail consumes the token, which is normally the "->".
    Position tailPosition = lexer.current().location.begin;
    AstType* type = parseFunctionTypeTail(begin, attributes, generics, genericPacks, copy(params), copy(names), varargAnnotation);

    // The tail can return a reference to nil in place of a function type, and that gets no
    // function record.
    if (options.storeCstData && type->is<AstTypeFunction>())
        storeCst(type,
            allocator.alloc<CstTypeFunction>(genericsOpen, genericsCommas, genericsClose, positionIf(hasOpen, parameterStart.location.begin),
                copy(colonPositions), copy(commaPositions), closePosition, tailPosition));

    return {type, nullptr};
}

// The types, names and positions go into the caller's vectors; the variadic tail and the state of
// the ")" come back in the result. For "()" nothing is added and the tail stays null.
// closeLocation is where ")" was expected, even if recovery went further to find one.
Parser::ParenthesisedTypeList Parser::parseParenthesisedTypeList(const Lexeme& open, TempVector<AstType*>& types,
    TempVector<std::optional<AstArgumentName>>& names, TempVector<Position>& commaPositions, TempVector<Position>& nameColonPositions)
{
    // A missing ")" is looked for on the rest of the line, but never beyond the "->" of a function type.
    RecoveryStop stopAtArrow(recoveryStopTokens, Lexeme::Arrow);

    ParenthesisedTypeList list = {nullptr, Location(), false};

    if (lexer.current().type != ')')
        list.tail =
            parseTypeList(types, names, options.storeCstData ? &commaPositions : nullptr, options.storeCstData ? &nameColonPositions : nullptr);

    list.closeLocation = lexer.current().location;
    MatchLexeme matchParen = open;

    if (lexer.current().type == ')')
    {
        nextLexeme();
        list.matched = true;
    }
    else
    {
        expectMatchAndConsumeFail(Lexeme::Type(')'), matchParen);
        list.matched = expectMatchAndConsumeRecover(')', matchParen, /* searchForMissing= */ true);
    }

    return list;
}

// Shared by parseFunctionType and parseReturnType once the list has been closed. A ":" is reported
// but treated like "->", so the return type is still read. Otherwise an arrow is asked for if one
// is present or if there are generics or parameters; with none of these the error is reported and
// a reference to nil is returned.
AstType* Parser::parseFunctionTypeTail(const Lexeme& begin, const AstArray<AstAttr*>& attributes, const AstArray<AstGenericType*>& generics,
    const AstArray<AstGenericTypePack*>& genericPacks, const AstArray<AstType*>& params, const AstArray<std::optional<AstArgumentName>>& paramNames,
    AstTypePack* varargAnnotation)
{
    incrementRecursionCounter("type annotation");

    if (lexer.current().type == ':')
    {
        report(lexer.current().location, "Return types in function type annotations are written after '->' instead of ':'");
        lexer.next();
    }
    else if (lexer.current().type == Lexeme::Arrow || generics.size || genericPacks.size || params.size)
    {
        expectAndConsume(Lexeme::Arrow, "function type");
    }
    else
    {
        report(
            Location(begin.location.begin, lexer.previousLocation().end), "Expected '->' after '()' when parsing function type; did you mean 'nil'?");
        return allocator.alloc<AstTypeReference>(begin.location, std::nullopt, nameNil, std::nullopt, begin.location);
    }

    AstTypePack* returnTypes = parseReturnType();

    return allocator.alloc<AstTypeFunction>(Location(begin.location, returnTypes->location), attributes, generics, genericPacks,
        AstTypeList{params, varargAnnotation}, paramNames, returnTypes);
}

// names stays empty until a named parameter is met, and callers test it to learn whether there was
// one. In "A, y: B" types holds one entry when y is reached, so one empty entry is added and y
// lands at index 1. From then on unnamed types add an empty entry too, which keeps both lists
// equally long.
AstTypePack* Parser::parseTypeList(TempVector<AstType*>& types, TempVector<std::optional<AstArgumentName>>& names,
    TempVector<Position>* commaPositions, TempVector<Position>* nameColonPositions)
{
    for (;;)
    {
        const Lexeme& current = lexer.current();

        // A pack closes the list. It is returned as the tail without looking for a comma, so
        // further text behind it is left to the caller, which wants a ")" next.
        if (startsTypePack(current, lexer))
            return parseTypePack();

        if (current.type == Lexeme::Name && lexer.lookahead().type == ':')
        {
            // Names stand at their parameter's index, so earlier unnamed ones get empty entries.
            while (names.size() < types.size())
                names.push_back(std::nullopt);
            if (nameColonPositions)
                while (nameColonPositions->size() < types.size())
                    nameColonPositions->push_back(Position::missing());

            names.push_back(AstArgumentName(AstName(current.getName()), current.location));
            nextLexeme();

            if (nameColonPositions)
                nameColonPositions->push_back(lexer.current().location.begin);
            expectAndConsume(':');
        }
        else if (!names.empty())
        {
            names.push_back(std::nullopt);
            if (nameColonPositions)
                nameColonPositions->push_back(Position::missing());
        }

        types.push_back(parseType());

        if (lexer.current().type != ',')
            return nullptr;

        if (commaPositions)
            commaPositions->push_back(lexer.current().location.begin);
        nextLexeme();

        // The ")" is reported but left in place, so the caller closes the list in the normal way
        // and the types read so far are kept.
        if (lexer.current().type == ')')
        {
            report(lexer.current().location, "Expected type after ',' but got ')' instead");
            return nullptr;
        }
    }
}

// "...T" stands for any number of values of type T, "T..." for a generic pack named T. If neither
// stands here, null is returned and nothing has been consumed.
AstTypePack* Parser::parseTypePack()
{
    if (lexer.current().type == Lexeme::TripleDot)
    {
        Position begin = lexer.current().location.begin;
        nextLexeme();
        AstType* type = parseType();
        return allocator.alloc<AstTypePackVariadic>(Location(begin, type->location.end), type);
    }

    if (lexer.current().type == Lexeme::Name && lexer.lookahead().type == Lexeme::TripleDot)
        return parseGenericTypePack();

    return nullptr;
}

AstTypePack* Parser::parseGenericTypePack()
{
    // Both callers have seen a name followed by "...".
    VORN_ASSERT(lexer.current().type == Lexeme::Name);

    AstName name(lexer.current().getName());
    Position begin = lexer.current().location.begin;
    nextLexeme();

    // The location is copied before the match, because both the end of the node and the position
    // in the record come from this token.
    Location ellipsis = lexer.current().location;
    expectAndConsume(Lexeme::TripleDot, "generic type pack annotation");

    AstTypePackGeneric* node = allocator.alloc<AstTypePackGeneric>(Location(begin, ellipsis.end), name);

    if (options.storeCstData)
        storeCst(node, allocator.alloc<CstTypePackGeneric>(ellipsis.begin));

    return node;
}

// Used for the type behind "...:" in a parameter list. The dots have been written there already,
// so a plain T means any number of values of type T, while "T..." is still a generic pack.
AstTypePack* Parser::parseVariadicArgumentTypePack()
{
    if (lexer.current().type == Lexeme::Name && lexer.lookahead().type == Lexeme::TripleDot)
        return parseGenericTypePack();

    AstType* type = parseType();
    return allocator.alloc<AstTypePackVariadic>(type->location, type);
}

// Return types are packs even when they consist of one type, and this makes that wrapper. Its
// record is created without positions.
AstTypePackExplicit* Parser::singleTypePack(const Location& location, AstType* type, AstTypePack* tail)
{
    AstTypePackExplicit* pack = allocator.alloc<AstTypePackExplicit>(location, AstTypeList{copy({type}), tail});

    if (options.storeCstData)
        storeCst(pack, allocator.alloc<CstTypePackExplicit>());

    return pack;
}

// Without a "(" this is a variadic or generic pack, or one type. With it the list is read first: a
// "->" or a named entry makes it the parameters of a returned function, as "(A) -> B" is in "(X)
// -> (A) -> B"; a single type may take a suffix; the rest, "()" included, is a plain pack.
AstTypePack* Parser::parseReturnType()
{
    incrementRecursionCounter("type annotation");

    Lexeme begin = lexer.current();

    if (begin.type == Lexeme::TripleDot || (begin.type == Lexeme::Name && lexer.lookahead().type == Lexeme::TripleDot))
        return parseTypePack();

    if (begin.type != '(')
    {
        AstType* type = parseType();
        return singleTypePack(type->location, type);
    }

    nextLexeme();

    TempVector<AstType*> types(scratchType);
    TempVector<std::optional<AstArgumentName>> names(scratchOptArgName);
    TempVector<Position> commaPositions(scratchPosition);
    TempVector<Position> colonPositions(scratchNameColonPosition);

    ParenthesisedTypeList list = parseParenthesisedTypeList(begin, types, names, commaPositions, colonPositions);
    AstTypePack* varargAnnotation = list.tail;
    Location innerLocation(begin.location.begin, list.closeLocation.end);

    // Here the recorded ")" is the one found by recovery, should it have skipped to it.
    Position closePosition = positionIf(list.matched, lexer.previousLocation().begin);

    // The list was the parameter list of a function type returned by this one.
    if (lexer.current().type == Lexeme::Arrow || !names.empty())
    {
        // Named entries lead here even without an arrow, so this may be the position of another
        // token; parseFunctionTypeTail reports that case.
        Position tailPosition = lexer.current().location.begin;
        AstType* type = parseFunctionTypeTail(
            begin, AstArray<AstAttr*>(), AstArray<AstGenericType*>(), AstArray<AstGenericTypePack*>(), copy(types), copy(names), varargAnnotation);

        if (options.storeCstData && type->is<AstTypeFunction>())
            storeCst(type,
                allocator.alloc<CstTypeFunction>(Position::missing(), AstArray<Position>(), Position::missing(), begin.location.begin,
                    copy(colonPositions), copy(commaPositions), closePosition, tailPosition));

        return singleTypePack(Location(begin.location, type->location), type);
    }

    // In "(A)?" the parentheses become a group, the group a part of a union, and the pack holds
    // that union. In "(A, ...B)" there is one type as well, but also a tail, so no group is made
    // and the tail is passed on into the pack.
    if (types.size() == 1)
    {
        AstType* inner = types[0];

        if (!varargAnnotation)
        {
            inner = allocator.alloc<AstTypeGroup>(innerLocation, inner);
            if (options.storeCstData)
                storeCst(inner, allocator.alloc<CstTypeGroup>(closePosition));
        }

        // A suffix written after ")" applies to the single type.
        AstType* member = parseTypeSuffix(inner, begin.location);

        if (varargAnnotation && DFFlag::DebugVornReportReturnTypeVariadicWithTypeSuffix.value &&
            (member->is<AstTypeUnion>() || member->is<AstTypeIntersection>()))
            vorn_telemetry_parsed_return_type_variadic_with_type_suffix = true;

        return singleTypePack(Location(begin.location, innerLocation), member, varargAnnotation);
    }

    AstTypePackExplicit* pack = allocator.alloc<AstTypePackExplicit>(innerLocation, AstTypeList{copy(types), varargAnnotation});

    if (options.storeCstData)
        storeCst(pack, allocator.alloc<CstTypePackExplicit>(begin.location.begin, closePosition, copy(commaPositions)));

    return pack;
}

// Table types

CstExprTable::ItemSeparator Parser::tableSeparator() const
{
    // Looks without consuming: parseTableType still needs the position of the separator before it
    // steps over it.
    if (lexer.current().type == ',')
        return CstExprTable::Comma;
    if (lexer.current().type == ';')
        return CstExprTable::Semicolon;
    return CstExprTable::None;
}

// Gives the position of the bracket that was consumed, or the missing marker after reporting an
// error. When recovery succeeds, the bracket is the previous token by then, so the position is
// taken from there.
Position Parser::consumeClosingBracket(const MatchLexeme& openBracket)
{
    if (lexer.current().type == ']')
    {
        nextLexeme();
        return lexer.previousLocation().begin;
    }

    expectMatchAndConsumeFail(Lexeme::Type(']'), openBracket);

    if (expectMatchAndConsumeRecover(']', openBracket, /* searchForMissing= */ false))
        return lexer.previousLocation().begin;

    return Position::missing();
}

// After a missing colon is reported, callers carry on and parse the type from the current token,
// so one omission does not lose the whole entry.
Position Parser::consumeColon(const char* context)
{
    if (lexer.current().type == ':')
    {
        Position colon = lexer.current().location.begin;
        nextLexeme();
        return colon;
    }

    expectAndConsumeFailWithLookahead(Lexeme::Type(':'), context);
    return Position::missing();
}

// Entered behind the "[", which is passed in so that the node can start there and a missing "]"
// can be reported against it. The positions are returned beside the node because the caller builds
// the record and may still reject the indexer.
Parser::TableIndexerResult Parser::parseTableIndexer(AstTableAccess access, std::optional<Location> accessLocation, const Lexeme& openBracket)
{
    AstType* indexType = parseType();
    Position closePosition = consumeClosingBracket(openBracket);
    Position colonPosition = consumeColon("table field");
    AstType* resultType = parseType();

    AstTableIndexer* node = allocator.alloc<AstTableIndexer>(
        AstTableIndexer{indexType, resultType, Location(openBracket.location, resultType->location), access, accessLocation});

    return {node, openBracket.location.begin, closePosition, colonPosition};
}

// Bracket, colon and type are read even if the key is malformed, so the parse resumes behind the
// entry. name is then left unset, which tells the caller to drop the property. The key's location
// and written form are taken first, before parseCharArray moves on.
Parser::StringKeyedProperty Parser::parseStringKeyedProperty(const Lexeme& openBracket, const char* colonContext)
{
    StringKeyedProperty result;
    result.keyLocation = lexer.current().location;
    result.written = options.storeCstData ? stringAsWritten(lexer.current()) : nullptr;

    std::optional<AstArray<char>> key = parseCharArray();
    result.closeBracketPosition = consumeClosingBracket(openBracket);
    result.colonPosition = consumeColon(colonContext);
    result.type = parseType();

    // Keys are used as names, which end at the first zero byte.
    if (key && !memchr(key->data, 0, key->size))
        result.name = AstName(key->data);
    else
        report(openBracket.location, "String literal contains malformed escape sequence or \\0");

    return result;
}

// The "]" behind the string decides. In a table type ["a"] names a property, while ["a" | "b"] is
// an indexer whose key type merely begins with a string.
bool Parser::startsStringKey()
{
    Lexeme::Type type = lexer.current().type;
    return (type == Lexeme::QuotedString || type == Lexeme::LongString) && lexer.lookahead().type == ']';
}

std::pair<AstTableAccess, std::optional<Location>> Parser::parseTableAccess()
{
    // A name followed by ":" is a property that happens to be called read or write.
    if (lexer.current().type != Lexeme::Name || lexer.lookahead().type == ':')
        return {AstTableAccess::ReadWrite, std::nullopt};

    AstName word(lexer.current().getName());
    if (word != "read" && word != "write")
        return {AstTableAccess::ReadWrite, std::nullopt};

    // Copied before the word is consumed. Returning it lets a node tell a written modifier from
    // the default, which has no location.
    Location location = lexer.current().location;
    lexer.next();
    return {word == "read" ? AstTableAccess::Read : AstTableAccess::Write, location};
}

// An empty result means that the entry was read to its end and reported but not kept: the key was
// unusable, or the table already has an indexer, in which case the first one stays. The lexer
// stands behind the entry either way, so the loop in parseTableType goes on.
std::optional<CstTypeTable::Item> Parser::parseTableTypeBracketItem(
    AstTableAccess access, std::optional<Location> accessLocation, TempVector<AstTableProp>& props, AstTableIndexer*& indexer)
{
    Lexeme openBracket = lexer.current();
    nextLexeme();

    if (startsStringKey())
    {
        StringKeyedProperty prop = parseStringKeyedProperty(openBracket, "table field");
        if (!prop.name)
            return std::nullopt;

        props.push_back(AstTableProp{*prop.name, openBracket.location, prop.type, access, accessLocation});
        return CstTypeTable::Item{CstTypeTable::StringKeyProperty, openBracket.location.begin, prop.closeBracketPosition, prop.colonPosition,
            CstExprTable::None, Position::missing(), prop.written, prop.keyLocation.begin};
    }

    TableIndexerResult result = parseTableIndexer(access, accessLocation, openBracket);

    if (indexer)
    {
        report(result.node->location, "Cannot have more than one table indexer");
        return std::nullopt;
    }

    indexer = result.node;
    return CstTypeTable::Item{CstTypeTable::IndexerEntry, result.openBracketPosition, result.closeBracketPosition, result.colonPosition,
        CstExprTable::None, Position::missing(), nullptr, Position::missing()};
}

// The name need not be followed by a ":". Once the table has an entry, parseTableType sends any
// name here, so for "{ a: A, B }" it is consumeColon that reports the missing colon behind B.
CstTypeTable::Item Parser::parseTableTypeProperty(
    AstTableAccess access, std::optional<Location> accessLocation, bool inDeclarationContext, TempVector<AstTableProp>& props)
{
    Name name(AstName(lexer.current().getName()), lexer.current().location);
    nextLexeme();

    Position colonPosition = consumeColon("table field");

    // A full type, so a leading "|" or "&" is accepted here as at every other annotation site.
    AstType* type = parseType(inDeclarationContext);

    props.push_back(AstTableProp{name.name, name.location, type, access, accessLocation});
    return CstTypeTable::Item{CstTypeTable::NamedProperty, Position::missing(), Position::missing(), colonPosition, CstExprTable::None,
        Position::missing(), nullptr, Position::missing()};
}

// "{T}" is stored as an indexer from number to T, so later readers meet the same node as for a
// written "[number]: T". An access word in front of the element applies to that indexer.
AstTableIndexer* Parser::parseArrayShorthand(const Position& start, AstTableAccess access, std::optional<Location> accessLocation)
{
    AstType* element = parseType();

    // The key type stands for nothing written, so it takes no room at the start of the table.
    Location keyLocation(start, start);
    AstType* key = allocator.alloc<AstTypeReference>(keyLocation, std::nullopt, nameNumber, std::nullopt, keyLocation);

    return allocator.alloc<AstTableIndexer>(AstTableIndexer{key, element, element->location, access, accessLocation});
}

// The end is read from the token standing where "}" belongs, before it is consumed. If recovery
// finds no brace, the table ends with the last token consumed instead.
Position Parser::closeTableType(const MatchLexeme& matchBrace)
{
    Position end = lexer.current().location.end;

    if (lexer.current().type == '}')
    {
        nextLexeme();
        return end;
    }

    expectMatchAndConsumeFail(Lexeme::Type('}'), matchBrace);
    if (!expectMatchAndConsumeRecover('}', matchBrace, /* searchForMissing= */ true))
        end = lexer.previousLocation().end;

    return end;
}

// Each round takes an optional access word, one entry and its separator. The loop tests for "}"
// again after a separator, so a trailing one is allowed; without a separator the loop is left and
// closeTableType reports whatever is not a "}".
AstType* Parser::parseTableType(bool inDeclarationContext)
{
    incrementRecursionCounter("type annotation");

    TempVector<AstTableProp> props(scratchTableProp);
    TempVector<CstTypeTable::Item> cstItems(scratchCstTableItem);
    AstTableIndexer* indexer = nullptr;
    bool arrayShorthand = false;

    Position start = lexer.current().location.begin;
    MatchLexeme matchBrace = lexer.current();
    expectAndConsume('{', "table type");

    while (lexer.current().type != '}')
    {
        auto [access, accessLocation] = parseTableAccess();

        std::optional<CstTypeTable::Item> item;
        // Tested after parseTableAccess has taken a "read" or "write", so in "{ read x: T }" it is
        // x and the colon behind it that are seen here.
        bool propertyNext = lexer.current().type == Lexeme::Name && lexer.lookahead().type == ':';

        if (lexer.current().type == '[')
        {
            item = parseTableTypeBracketItem(access, accessLocation, props, indexer);
        }
        else if (props.empty() && !indexer && !propertyNext)
        {
            // Taken when nothing has been stored yet and no "name:" follows. The element is the
            // whole table, so the loop is left at once, and in "{A, B}" the comma is reported by
            // closeTableType. No item is recorded; arrayShorthand tells the record how the indexer
            // was written.
            indexer = parseArrayShorthand(start, access, accessLocation);
            arrayShorthand = true;
            break;
        }
        else if (lexer.current().type == Lexeme::Name)
        {
            item = parseTableTypeProperty(access, accessLocation, inDeclarationContext, props);
        }
        else
        {
            reportNameError("table field");
            break;
        }

        CstExprTable::ItemSeparator separator = tableSeparator();

        // An entry that was dropped has no item, so its separator is not recorded either. The
        // position is read while the separator is still current.
        if (item && options.storeCstData)
        {
            item->separator = separator;
            item->separatorPosition = positionIf(separator != CstExprTable::None, lexer.current().location.begin);
            cstItems.push_back(*item);
        }

        if (separator == CstExprTable::None)
            break;

        nextLexeme();
    }

    Position end = closeTableType(matchBrace);

    AstTypeTable* node = allocator.alloc<AstTypeTable>(Location(start, end), copy(props), indexer);

    if (options.storeCstData)
        storeCst(node, allocator.alloc<CstTypeTable>(copy(cstItems), arrayShorthand));

    return node;
}

} // namespace Vorn
