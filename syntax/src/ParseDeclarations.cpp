/*
 * Parses type functions, the `declare` forms, class bodies and `export` in front of a value. The
 * entry methods start at the token after the keyword that led to them and return one AstStat. Most
 * errors are reported while parsing goes on; a statement that cannot be represented becomes an
 * error statement, which callers notice because an as<> cast fails. The methods share the lexer,
 * the locals and the sets classNames and exportedValues, so parse order decides which of two equal
 * names is kept.
 */
#include "Vorn/Parser.h"

#include "Vorn/Common.h"

#include <string.h>

#include <string>
#include <unordered_set>

// The first flag gates `class` after `export`. The other two decide whether `class` after
// `declare` opens a type or is read as the name of a global.
VORN_FASTFLAG(DebugVornUserDefinedClasses)
VORN_FASTFLAG(VornAllowGlobalDeclarationToBeCalledClass)
VORN_FASTFLAG(VornDisallowExternClassInTypeDefinitions)

namespace Vorn
{

// Operators a class may define for its instances.
static const std::unordered_set<std::string> kAllowedClassMetamethods = {"__call", "__concat", "__unm", "__add", "__sub", "__mul", "__div", "__mod",
    "__pow", "__tostring", "__eq", "__lt", "__le", "__iter", "__len", "__idiv"};

// Metamethods that would break the class object model if a class could replace them.
static const std::unordered_set<std::string> kDisallowedClassMetamethods = {"__index", "__newindex", "__mode", "__metatable", "__type"};

// Only names and reserved words carry a name; every other token answers null.
static const char* nameText(const Lexeme& l)
{
    return Lexeme::carriesName(l.type) ? l.getName() : nullptr;
}

// Matches reserved words as well as plain names, so a word like `extern` or `with` is found
// whichever token type it has. Use isWord where a reserved word must not match.
static bool hasNameText(const Lexeme& l, const char* word)
{
    const char* text = nameText(l);
    return text && strcmp(text, word) == 0;
}

static bool isWord(const Lexeme& l, const char* word)
{
    return l.type == Lexeme::Name && strcmp(l.getName(), word) == 0;
}

// What a message shows for a token where a word was expected: its name, or its usual description.
static std::string wordOrDescription(const Lexeme& l)
{
    const char* text = nameText(l);
    return text ? std::string(text) : l.toString();
}

// Index 1 is read only once index 0 is known to be '_', so an empty or one-character name stops at
// its terminator. `_x` fails the second test, `__add` passes both.
static bool startsWithTwoUnderscores(AstName name)
{
    return name.value[0] == '_' && name.value[1] == '_';
}

// When the current token is not a name, the result is nameError placed at missingLocation, so
// callers can go on building their node without a null check. nextLexeme is reached on success
// only.
Parser::Name Parser::parseDeclaredName(const char* context, const Location& missingLocation)
{
    if (lexer.current().type != Lexeme::Name)
    {
        reportNameError(context);
        return Name(nameError, missingLocation);
    }

    Name name(AstName(lexer.current().getName()), lexer.current().location);
    nextLexeme();
    return name;
}

// Type functions

AstStat* Parser::parseTypeFunction(const Location& start, bool exported, Position typeKeywordPosition)
{
    // The current token must be `function`. It is copied because parseFunctionBody and the CST
    // node need it after the lexer has moved on.
    Lexeme matchFunction = lexer.current();
    nextLexeme();

    // Compared with the count after the body, so an error in either the name or the body marks the
    // node: 2 before and 3 after gives true. Errors from earlier statements do not count.
    size_t errorsBefore = parseErrors.size();

    Name name = parseDeclaredName("type function name", lexer.current().location);

    AstExprFunction* body = nullptr;
    {
        RecoveryStop stopAtEnd(recoveryStopTokens, Lexeme::ReservedEnd);

        // Locals of the functions around the type function are out of its reach.
        SavedValue<size_t> savedDepth(typeFunctionDepth);
        // Must be set before the body is parsed, as names are resolved while parsing. At module
        // top level the stack holds one function, so the value is 1.
        typeFunctionDepth = functionStack.size();

        body = parseFunctionBody(/* hasself= */ false, matchFunction, name.name, nullptr, AstArray<AstAttr*>()).first;
    }

    AstStatTypeFunction* node = allocator.alloc<AstStatTypeFunction>(
        Location(start, body->location), name.name, name.location, body, exported, parseErrors.size() > errorsBefore);

    if (options.storeCstData)
        storeCst(node, allocator.alloc<CstStatTypeFunction>(typeKeywordPosition, matchFunction.location.begin));

    return node;
}

// Declarations

AstStat* Parser::parseDeclaration(const Location& start, const AstArray<AstAttr*>& attributes)
{
    const Lexeme& current = lexer.current();

    if (attributes.size && current.type != Lexeme::ReservedFunction)
        return reportStatError(current.location, AstArray<AstExpr*>(), AstArray<AstStat*>(),
            "Expected a function type declaration after attribute, but got %s instead", current.toString().c_str());

    if (current.type == Lexeme::ReservedFunction)
        return parseDeclaredFunction(start, attributes);

    bool externWord = hasNameText(current, "extern");
    // With the flag that allows a global called `class`, the next token decides: `declare class:
    // number` is a global, `declare class Foo` opens a type. With
    // VornDisallowExternClassInTypeDefinitions on, both take the global path.
    bool olderClassForm = !FFlag::VornDisallowExternClassInTypeDefinitions.value && hasNameText(current, "class") &&
        !(FFlag::VornAllowGlobalDeclarationToBeCalledClass.value && lexer.lookahead().type == ':');

    if (olderClassForm)
        return parseDeclaredExternType(/* olderClassForm= */ true);

    if (!externWord)
        return parseDeclaredGlobal(start);

    nextLexeme(); // extern

    // `extern` commits to an external type, so no global can have that name: `declare extern:
    // number` ends here at the ':'.
    if (!hasNameText(lexer.current(), "type"))
    {
        std::string got = wordOrDescription(lexer.current());
        return reportStatError(lexer.current().location, AstArray<AstExpr*>(), AstArray<AstStat*>(),
            "Expected `type` keyword after `extern`, but got %s instead", got.c_str());
    }

    return parseDeclaredExternType(/* olderClassForm= */ false);
}

// Reads the parameter list and return types for declared functions and for methods. Parameters
// land in the caller's args, the rest in the result. Missing annotations are left to the callers
// because their rules differ: a method's self must be untyped, while a declared function needs a
// type on every parameter.
Parser::DeclaredSignature Parser::parseDeclaredSignature(TempVector<Binding>& args, const char* openContext)
{
    DeclaredSignature signature = {false, Location(), nullptr, nullptr};

    MatchLexeme matchParen = lexer.current();
    expectAndConsume('(', openContext);

    // For `()` the binding list is skipped, and the signature keeps its initial value of no
    // vararg.
    if (lexer.current().type != ')')
        std::tie(signature.vararg, signature.varargLocation, signature.varargAnnotation) =
            parseBindingList(args, /* allowDot3= */ true, /* isConst= */ false);

    expectMatchAndConsume(')', matchParen);

    signature.returnTypes = parseFunctionReturnAnnotation();

    // A missing return annotation means that nothing is returned. It is stored as an explicit
    // empty pack, so callers can use returnTypes without a null check.
    if (!signature.returnTypes)
        signature.returnTypes = allocator.alloc<AstTypePackExplicit>(lexer.current().location, AstTypeList{});

    return signature;
}

// The whole signature is consumed before annotations are checked, so an error return leaves the
// lexer behind the declaration and not in the middle of it.
AstStat* Parser::parseDeclaredFunction(const Location& start, const AstArray<AstAttr*>& attributes)
{
    nextLexeme(); // function

    Name name = parseDeclaredName("global function name", lexer.current().location);

    auto [generics, genericPacks] = parseGenericTypeList(/* withDefaultValues= */ false);

    TempVector<Binding> args(scratchBinding);
    DeclaredSignature signature = parseDeclaredSignature(args, "global function declaration");

    Location location(start.begin, lexer.current().location.end);

    TempVector<AstType*> types(scratchType);
    TempVector<AstArgumentName> paramNames(scratchArgName);

    // A declaration describes a signature, so a parameter without a type leaves nothing to describe.
    for (const Binding& arg : args)
    {
        if (!arg.annotation)
            return reportStatError(location, AstArray<AstExpr*>(), AstArray<AstStat*>(), "All declaration parameters must be annotated");

        types.push_back(arg.annotation);
        paramNames.push_back(AstArgumentName(arg.name.name, arg.name.location));
    }

    // The vararg is kept apart from args, so the loop above does not see it: `(x: number, ...)`
    // passes the loop and is rejected here.
    if (signature.vararg && !signature.varargAnnotation)
        return reportStatError(location, AstArray<AstExpr*>(), AstArray<AstStat*>(), "All declaration parameters must be annotated");

    return allocator.alloc<AstStatDeclareFunction>(location, attributes, name.name, name.location, generics, genericPacks,
        AstTypeList{copy(types), signature.varargAnnotation}, copy(paramNames), signature.vararg, signature.varargLocation, signature.returnTypes);
}

// Also the fallback for any token after `declare` that starts no other form, which is why the
// message lists all the accepted ones.
AstStat* Parser::parseDeclaredGlobal(const Location& start)
{
    if (lexer.current().type != Lexeme::Name)
    {
        reportNameError("global variable name");
        return reportStatError(
            start, AstArray<AstExpr*>(), AstArray<AstStat*>(), "declare must be followed by an identifier, 'function', or 'extern type'");
    }

    Name name(AstName(lexer.current().getName()), lexer.current().location);
    nextLexeme();

    expectAndConsume(':', "global variable declaration");

    AstType* type = parseType(/* inDeclarationContext= */ true);

    return allocator.alloc<AstStatDeclareGlobal>(Location(start, type->location), name.name, name.location, type);
}

// Entered with `class` or `type` still current. The node's location starts at the type's name, not
// at `declare`.
AstStat* Parser::parseDeclaredExternType(bool olderClassForm)
{
    nextLexeme(); // "class" or "type"

    Position begin = lexer.current().location.begin;

    Name name = parseDeclaredName("type name", lexer.current().location);

    std::optional<AstName> superName;
    if (hasNameText(lexer.current(), "extends"))
    {
        nextLexeme();
        superName = parseDeclaredName("supertype name", lexer.current().location).name;
    }

    // Only the `extern type` form uses `with`. If it is missing, the error is reported without
    // skipping a token, because the current one may already be the first member.
    if (!olderClassForm)
    {
        if (hasNameText(lexer.current(), "with"))
        {
            nextLexeme();
        }
        else
        {
            std::string got = wordOrDescription(lexer.current());
            report(
                lexer.current().location, "Expected `with` keyword before listing properties of the external type, but got %s instead", got.c_str());
        }
    }

    TempVector<AstDeclaredExternTypeProperty> props(scratchDeclaredProp);
    AstTableIndexer* indexer = nullptr;
    bool membersEnded = false;

    // There is no test for the end of input here. At that point the member parser finds no name
    // and sets membersEnded, which stops the loop.
    while (lexer.current().type != Lexeme::ReservedEnd && !membersEnded)
    {
        if (lexer.current().type == Lexeme::Attribute || lexer.current().type == Lexeme::AttributeListOpen)
        {
            AstArray<AstAttr*> attributes = parseAttributes();

            // Only methods take attributes. Any other token after them gives up the whole type:
            // the members gathered so far are dropped and an error statement is returned.
            if (lexer.current().type != Lexeme::ReservedFunction)
                return reportStatError(lexer.current().location, AstArray<AstExpr*>(), AstArray<AstStat*>(),
                    "Expected a method type declaration after attribute, but got %s instead", lexer.current().toString().c_str());

            props.push_back(parseDeclaredExternTypeMethod(attributes));
        }
        else
        {
            parseDeclaredExternTypeMember(props, indexer, membersEnded);
        }
    }

    Location end = lexer.current().location;
    nextLexeme();

    return allocator.alloc<AstStatDeclareExternType>(Location(begin, end.end), name.name, superName, copy(props), indexer);
}

// Handles one member, trying a method, then a bracketed key, then a named property with an
// optional access word. The result goes into props or indexer.
void Parser::parseDeclaredExternTypeMember(TempVector<AstDeclaredExternTypeProperty>& props, AstTableIndexer*& indexer, bool& membersEnded)
{
    if (lexer.current().type == Lexeme::ReservedFunction)
    {
        props.push_back(parseDeclaredExternTypeMethod(AstArray<AstAttr*>()));
        return;
    }

    if (lexer.current().type == '[')
    {
        Lexeme openBracket = lexer.current();
        nextLexeme();

        // A string in brackets, as in `["my key"]: number`, names a property; `[number]: string`
        // is an indexer. A string key that yields no name adds no property, although its tokens
        // have been read.
        if (startsStringKey())
        {
            StringKeyedProperty prop = parseStringKeyedProperty(openBracket, "property type annotation");

            if (prop.name)
                props.push_back(AstDeclaredExternTypeProperty{
                    *prop.name, prop.keyLocation, prop.type, false, Location(openBracket.location, prop.type->location), AstTableAccess::ReadWrite});

            return;
        }

        TableIndexerResult result = parseTableIndexer(AstTableAccess::ReadWrite, std::nullopt, openBracket);

        // The first indexer is kept. A later one is parsed and reported but does not replace it.
        if (indexer)
            report(result.node->location, "Cannot have more than one indexer on an extern type");
        else
            indexer = result.node;

        return;
    }

    AstTableAccess access = AstTableAccess::ReadWrite;

    // One token of lookahead tells an access word from a property name. In `read x: number` the
    // token after `read` is `x`, so access becomes Read; in `read: number` it is ':', so `read` is
    // the property itself. An unknown word is reported and skipped, leaving ReadWrite.
    if (lexer.current().type == Lexeme::Name && lexer.lookahead().type != ':')
    {
        AstName word(lexer.current().getName());

        if (word == "read")
            access = AstTableAccess::Read;
        else if (word == "write")
            access = AstTableAccess::Write;
        else
            report(lexer.current().location, "Expected blank or 'read' or 'write' attribute, got '%s'", word.value);

        lexer.next();
    }

    if (lexer.current().type != Lexeme::Name)
    {
        reportNameError("property name");
        // This path does not advance the lexer, so without the flag the caller's loop could meet
        // the same token again and again.
        membersEnded = true;
        return;
    }

    Name name(AstName(lexer.current().getName()), lexer.current().location);
    nextLexeme();

    expectAndConsume(':', "property type annotation");
    AstType* type = parseType();

    props.push_back(AstDeclaredExternTypeProperty{name.name, name.location, type, false, Location(name.location, type->location), access});
}

// Problems in the signature become error types, not an error statement, so the other members of
// the type survive. Methods take no generic list: '(' must follow the name.
AstDeclaredExternTypeProperty Parser::parseDeclaredExternTypeMethod(const AstArray<AstAttr*>& attributes)
{
    Location start = lexer.current().location;
    nextLexeme(); // function

    Position nameBegin = lexer.current().location.begin;
    // A missing name gets a zero-width location at the spot where it was expected.
    Name name = parseDeclaredName("function name", Location(nameBegin, nameBegin));

    TempVector<Binding> args(scratchBinding);
    DeclaredSignature signature = parseDeclaredSignature(args, "function parameter list start");

    Location location(start.begin, lexer.previousLocation().end);

    // The empty test has to come first, as it guards args[0]. `(self, x: number)` passes; `()`,
    // `(x: number)` and `(self: Foo)` produce an error type.
    if (args.empty() || args[0].name.name != nameSelf || args[0].annotation)
    {
        AstType* error = reportTypeError(location, AstArray<AstType*>(), "'self' must be present as the unannotated first parameter");
        return AstDeclaredExternTypeProperty{name.name, name.location, error, true, Location(), AstTableAccess::ReadWrite};
    }

    TempVector<AstType*> types(scratchType);
    TempVector<std::optional<AstArgumentName>> paramNames(scratchOptArgName);

    // Starting at 1 leaves self out of the function type: `(self, x: number)` gives the types
    // [number] and the names [x]. Both vectors must grow together so that their indexes match,
    // which is why an unannotated parameter gets an error type instead of being skipped.
    for (size_t i = 1; i < args.size(); ++i)
    {
        const Binding& arg = args[i];
        paramNames.push_back(AstArgumentName(arg.name.name, arg.name.location));
        types.push_back(arg.annotation
                ? arg.annotation
                : reportTypeError(location, AstArray<AstType*>(), "All declaration parameters aside from 'self' must be annotated"));
    }

    if (signature.vararg && !signature.varargAnnotation)
        report(start, "All declaration parameters aside from 'self' must be annotated");

    AstTypeFunction* type = allocator.alloc<AstTypeFunction>(location, attributes, AstArray<AstGenericType*>(), AstArray<AstGenericTypePack*>(),
        AstTypeList{copy(types), signature.varargAnnotation}, copy(paramNames), signature.returnTypes);

    return AstDeclaredExternTypeProperty{name.name, name.location, type, true, location, AstTableAccess::ReadWrite};
}

// Class statements

AstStat* Parser::parseClassStat(const Location& start, bool exported)
{
    Name name = parseDeclaredName("type name", lexer.current().location);

    unsigned int localsBegin = saveLocals();
    // Pushed before the members are parsed, so that methods can refer to their class by name. On
    // success it stays in scope for the statements that follow.
    AstLocal* classLocal = pushLocal(Binding(name, nullptr, Position::missing(), /* isConst= */ true));

    TempVector<AstClassMember> members(scratchClassMember);
    DenseHashSet<AstName> memberNames{AstName()};

    // Every branch moves past at least one token, so malformed members cannot stall the loop. A
    // bad token after `public` is left for the next round, which reports and skips it.
    while (lexer.current().type != Lexeme::ReservedEnd && lexer.current().type != Lexeme::Eof)
    {
        if (lexer.current().type == Lexeme::ReservedFunction)
        {
            parseClassMethod(members, memberNames, std::nullopt);
        }
        else if (isWord(lexer.current(), "public"))
        {
            Location publicLocation = lexer.current().location;
            nextLexeme();

            if (lexer.current().type == Lexeme::ReservedFunction)
                parseClassMethod(members, memberNames, publicLocation);
            else if (lexer.current().type == Lexeme::Name)
                parseClassProperty(members, memberNames, publicLocation);
            else
                reportNameError("class property name");
        }
        else
        {
            report(lexer.current().location, "Only class properties and functions can be declared within a class");
            nextLexeme();
        }
    }

    Position end = lexer.current().location.end;

    if (lexer.current().type == Lexeme::ReservedEnd)
        nextLexeme();
    else
        expectAndConsumeFailWithLookahead(Lexeme::ReservedEnd, "class");

    // Classes are module-level definitions; the block itself counts as one level.
    if (recursionCounter > 1)
        report(classLocal->location, "Cannot declare class '%s' inside another statement or expression", name.name.value);

    AstStatClass* node = allocator.alloc<AstStatClass>(Location(start.begin, end), classLocal, copy(members), exported);

    // The repeated class has been parsed in full by now. Its local is removed so that it does not
    // hide the earlier class, and the node survives only inside the error statement. The cast in
    // parseExportValue then fails, which keeps the duplicate out of exportedValues.
    if (classNames.contains(name.name))
    {
        restoreLocals(localsBegin);
        return reportStatError(classLocal->location, AstArray<AstExpr*>(), copy<AstStat*>({node}),
            "A class named '%s' has already been declared in this module", name.name.value);
    }

    classNames.insert(name.name);
    return node;
}

// The body is parsed before the name is judged, so a rejected method still has all its tokens
// consumed. An empty publicLocation means that no `public` came before it.
void Parser::parseClassMethod(TempVector<AstClassMember>& members, DenseHashSet<AstName>& memberNames, std::optional<Location> publicLocation)
{
    Lexeme matchFunction = lexer.current();
    nextLexeme(); // function

    Position nameBegin = lexer.current().location.begin;
    Name name = parseDeclaredName("method name", Location(nameBegin, nameBegin));

    AstExprFunction* func = nullptr;
    {
        RecoveryStop stopAtEnd(recoveryStopTokens, Lexeme::ReservedEnd);
        func = parseFunctionBody(/* hasself= */ false, matchFunction, name.name, nullptr, AstArray<AstAttr*>()).first;
    }

    // With hasself false, self is an ordinary first parameter that may be absent; it just cannot
    // carry a type.
    if (func->args.size > 0 && func->args[0]->name == nameSelf && func->args[0]->annotation)
        report(func->args[0]->annotation->location, "The 'self' parameter cannot have a type annotation");

    // `__add` is accepted, `__index` is refused by name, and `__foo` gets the message about the
    // reserved prefix. These reports do not keep the method out of members.
    if (startsWithTwoUnderscores(name.name))
    {
        if (kDisallowedClassMetamethods.count(name.name.value))
            report(name.location, "Classes cannot define '%s' as a metamethod", name.name.value);
        else if (!kAllowedClassMetamethods.count(name.name.value))
            report(name.location, "Cannot use '%s' as a method name: names starting with '__' are reserved", name.name.value);
    }

    if (memberNames.contains(name.name))
    {
        report(name.location, "Duplicate class member '%s'", name.name.value);
        return;
    }

    memberNames.insert(name.name);
    members.push_back(AstClassMethod{publicLocation, matchFunction.location, name.name, name.location, func});
}

// The current token must be a Name, which parseClassStat checks, because it is read here without a
// test. Without a ':' both colonLocation and annotation stay empty.
void Parser::parseClassProperty(TempVector<AstClassMember>& members, DenseHashSet<AstName>& memberNames, const Location& publicLocation)
{
    Name name(AstName(lexer.current().getName()), lexer.current().location);
    nextLexeme();

    std::optional<Location> colonLocation;
    AstType* annotation = nullptr;

    if (lexer.current().type == ':')
    {
        colonLocation = lexer.current().location;
        nextLexeme();
        annotation = parseType();
    }

    if (startsWithTwoUnderscores(name.name))
        report(name.location, "Class properties cannot start with '__'");

    // Methods and properties share memberNames, so a property `x` after a method `x` is a
    // duplicate, and the first one stays.
    if (memberNames.contains(name.name))
    {
        report(name.location, "Duplicate class member '%s'", name.name.value);
        return;
    }

    memberNames.insert(name.name);
    members.push_back(AstClassProperty{publicLocation, name.name, name.location, colonLocation, annotation});
}

// Exported values

void Parser::recordExported(AstLocal* local, const char* duplicateMessage)
{
    // The first location recorded for a name is kept. A duplicate returns before isExported is
    // set, so callers that want the mark regardless set it themselves. duplicateMessage needs one
    // %s for the name.
    if (exportedValues.find(local->name))
    {
        report(local->location, duplicateMessage, local->name.value);
        return;
    }

    exportedValues[local->name] = local->location;
    local->isExported = true;
}

AstStat* Parser::exportLocalStat(AstStat* stat, const Location& keywordLocation)
{
    // Any other node, such as an error statement, is passed through unchanged and exports nothing.
    AstStatLocal* local = stat->as<AstStatLocal>();
    if (!local)
        return stat;

    local->isExported = true;

    // Variables are recorded one by one, so with `a, b` a duplicate `a` does not stop `b` from
    // being exported.
    for (AstLocal* var : local->vars)
        recordExported(var, "Duplicate exported identifier '%s'");

    local->localKeywordLocation = keywordLocation;
    return local;
}

AstStat* Parser::parseExportValue(
    const Location& start, Position keywordPosition, const AstArray<AstAttr*>& attributes, const AstArray<CstAttrList*>& attributeLists)
{
    // Top level means one function on the stack and a recursion count of one, which rules out
    // function bodies and nested blocks alike. The check only reports; the value is still parsed
    // and can be recorded.
    if (functionStack.size() != 1 || recursionCounter != 1)
        report(start, "'export' may only be applied to top-level statements");

    if (sawTopLevelReturn)
        report(start, "Exporting values is not compatible with top-level return (export/return conflict)");

    const Lexeme& current = lexer.current();

    // After this report the attributes are dropped, as none of the branches for other values
    // passes them on.
    if (attributes.size && current.type != Lexeme::ReservedFunction)
        report(current.location, "Expected 'function' after export declaration with attribute, but got %s instead", current.toString().c_str());

    if (current.type == Lexeme::ReservedFunction)
    {
        AstStat* stat = parseLocal(start, keywordPosition, attributes, /* isConst= */ true, attributeLists);

        if (AstStatLocalFunction* function = stat->as<AstStatLocalFunction>())
        {
            recordExported(function->name, "Duplicate exported identifier '%s'");
            // Exported functions stay exported and constant even when the name was taken.
            function->name->isConst = true;
            function->name->isExported = true;
        }

        return stat;
    }

    if (current.type == Lexeme::ReservedLocal)
    {
        Location keywordLocation = current.location;

        if (lexer.lookahead().type == Lexeme::ReservedFunction)
        {
            // The function is still parsed so that the parser can recover, but it bypasses
            // recordExported and is not entered as an export.
            report(start, "'export' must be followed by an identifier or 'function'; try removing 'local'");
            nextLexeme(); // local
            return parseLocal(start, keywordLocation.begin, AstArray<AstAttr*>(), /* isConst= */ true);
        }

        return exportLocalStat(parseLocal(start, keywordPosition, AstArray<AstAttr*>(), /* isConst= */ false), keywordLocation);
    }

    if (isWord(current, "const"))
    {
        Location keywordLocation = current.location;
        nextLexeme(); // const

        if (lexer.current().type == Lexeme::ReservedFunction)
        {
            report(start, "'export' must be followed by an identifier or 'function'");
            return parseLocal(start, keywordLocation.begin, AstArray<AstAttr*>(), /* isConst= */ true);
        }

        return exportLocalStat(parseLocal(start, keywordLocation.begin, AstArray<AstAttr*>(), /* isConst= */ true), keywordLocation);
    }

    // With the flag off, `export class` falls through to the error at the end.
    if (isWord(current, "class") && FFlag::DebugVornUserDefinedClasses.value)
    {
        nextLexeme(); // class
        AstStat* stat = parseClassStat(start, /* exported= */ true);

        if (AstStatClass* classStat = stat->as<AstStatClass>())
        {
            recordExported(classStat->local, "Duplicate exported class '%s'");
            classStat->local->isExported = true;
        }

        return stat;
    }

    return reportStatError(start, AstArray<AstExpr*>(), AstArray<AstStat*>(), "'export' must be followed by an identifier or 'function'");
}

} // namespace Vorn
