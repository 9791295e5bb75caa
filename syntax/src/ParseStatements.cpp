/*
 * Parses the statements of a block by recursive descent into nodes from the allocator. parseBlock
 * opens a scope, and parseBlockNoScope loops over parseStat, which picks a parser by the current
 * token; text without a leading statement keyword goes to parseExpressionStat, which sorts out
 * calls, assignments and words such as "type". The parsers share the lexer, the local stack with
 * its name map, the function stack with its loop depth and the recursion counter. Values are
 * parsed before the names they initialise are pushed, and locals are unwound to a saved count when
 * a scope closes.
 */
#include "Vorn/Parser.h"

#include "Vorn/Common.h"
#include "Vorn/Cst.h"

VORN_FASTFLAG(VornCstAttr)
VORN_FASTFLAG(VornExportValueSyntax)
VORN_FASTFLAG(DebugVornUserDefinedClasses)
VORN_FASTFLAG(VornStoreConstKeywordBegin)

namespace Vorn
{

// Words such as "const" and "export" reach the parser as plain names, so they are told apart by
// their text. The type test comes first so that getName is asked of a name token and nothing else.
static bool isName(const Lexeme& l, const char* word)
{
    return l.type == Lexeme::Name && strcmp(l.getName(), word) == 0;
}

// A token listed here ends a block without being consumed: whoever opened the block matches it
// against its own opening keyword. Eof is in the list so that the loop in parseBlockNoScope stops
// at the end of the input when a closing keyword is missing. parseReturn asks the same question to
// recognise a return without values.
bool Parser::blockFollow(const Lexeme& l)
{
    return l.type == Lexeme::Eof || l.type == Lexeme::ReservedElse || l.type == Lexeme::ReservedElseif || l.type == Lexeme::ReservedEnd ||
        l.type == Lexeme::ReservedUntil;
}

void Parser::reportRecursionLimit(const char* context)
{
    ParseError::raise(lexer.current().location, "Exceeded allowed recursion depth; simplify your %s to make the code compile", context);
}

AstStatBlock* Parser::parseBlock()
{
    // Locals are pushed in order, so those declared inside the block lie above this count. Going
    // back to it drops exactly them and leaves the outer ones in place.
    unsigned int localsBegin = saveLocals();
    AstStatBlock* result = parseBlockNoScope();
    restoreLocals(localsBegin);
    return result;
}

// A statement written behind one of these is not parsed as part of the block, so the caller meets
// it where it wants its closing keyword. A break or continue outside a loop comes back from its
// parser as an error statement instead, so it does not match here and the block goes on.
static bool endsBlock(const AstStat* stat)
{
    return stat->is<AstStatBreak>() || stat->is<AstStatContinue>() || stat->is<AstStatReturn>();
}

AstStatBlock* Parser::parseBlockNoScope()
{
    TempVector<AstStat*> body(scratchStat);

    // The block begins where the preceding token ends, such as "then" or "do", and closes where
    // the following token begins. Blanks and comments around the statements therefore fall inside
    // its location, and an empty block still has a sensible one.
    const Position begin = lexer.previousLocation().end;

    while (!blockFollow(lexer.current()))
    {
        // The counter is put back after each statement, so it measures nesting and not length: a
        // thousand plain statements in a row do not add up, whereas a thousand nested "do" blocks
        // do and can reach the limit.
        unsigned int oldRecursionCount = recursionCounter;
        incrementRecursionCounter("block");
        AstStat* stat = parseStat();
        recursionCounter = oldRecursionCount;

        // The semicolon is folded into the statement before the callback below runs, so the
        // callback receives the final location and the hasSemicolon mark.
        if (lexer.current().type == ';')
        {
            nextLexeme();
            stat->hasSemicolon = true;
            stat->location.end = lexer.previousLocation().end;
        }

        body.push_back(stat);

        // only the chunk's own block is entered with no recursion counted
        if (oldRecursionCount == 0 && options.onTopLevelStatement && parseErrors.empty())
            options.onTopLevelStatement(stat, hotcomments);

        // What follows is left to the caller, which reports its missing closing keyword.
        if (endsBlock(stat))
            break;
    }

    return allocator.alloc<AstStatBlock>(Location(begin, lexer.current().location.begin), copy(body));
}

// parseFunctionStat and parseLocal are handed a start because parseAttributeStat uses them too,
// and there the statement begins at the attribute instead of the keyword. On this path both are
// the same place.
AstStat* Parser::parseStat()
{
    // A copy: the statement parsers advance past the token.
    Location start = lexer.current().location;

    switch (lexer.current().type)
    {
    case Lexeme::Attribute:
    case Lexeme::AttributeListOpen:
        return parseAttributeStat();
    case Lexeme::ReservedBreak:
        return parseBreak();
    case Lexeme::ReservedDo:
        return parseDo();
    case Lexeme::ReservedFor:
        return parseFor();
    case Lexeme::ReservedFunction:
        return parseFunctionStat(start, AstArray<AstAttr*>());
    case Lexeme::ReservedIf:
        return parseIf();
    case Lexeme::ReservedLocal:
        return parseLocal(start, start.begin, AstArray<AstAttr*>(), false);
    case Lexeme::ReservedRepeat:
        return parseRepeat();
    case Lexeme::ReservedReturn:
        return parseReturn();
    case Lexeme::ReservedWhile:
        return parseWhile();
    default:
        return parseExpressionStat();
    }
}

// The order of the tests keeps contextual words usable as ordinary names. By the time the word
// itself is looked at, "type(x)" has been taken as a call, "type = 1" as an assignment and "type
// += 1" as a compound assignment, so parseContextualStat is reached when none of these follow.
AstStat* Parser::parseExpressionStat()
{
    Location start = lexer.current().location;

    AstExpr* expr = parsePrimaryExpr(/* asStatement= */ true);

    if (expr->is<AstExprCall>())
        return allocator.alloc<AstStatExpr>(expr->location, expr);

    if (lexer.current().type == ',' || lexer.current().type == '=')
        return parseAssignment(expr);

    if (std::optional<AstExprBinary::Op> op = parseCompoundOp(lexer.current()))
        return parseCompoundAssignment(expr, *op);

    AstName ident = getIdentifier(expr);
    if (ident.value)
    {
        if (AstStat* stat = parseContextualStat(start, ident, expr))
            return stat;
    }

    // Make sure the parse moves on even when the expression consumed nothing.
    if (lexer.current().location == start)
        nextLexeme();

    return reportStatError(expr->location, copy({expr}), AstArray<AstStat*>(), "Incomplete statement: expected assignment or a function call");
}

// The word has already been consumed as an expression, so the current token is the one behind it,
// and the parsers called here start from there. A null result means that the word opens no
// statement under the present flags and options; parseExpressionStat then reports an incomplete
// statement.
AstStat* Parser::parseContextualStat(const Location& start, AstName word, AstExpr* expr)
{
    const Lexeme& current = lexer.current();

    if (word == "type")
        return parseTypeAlias(expr->location, /* exported= */ false, expr->location.begin);

    if (word == "class" && FFlag::DebugVornUserDefinedClasses.value)
        return parseClassStat(start, /* exported= */ false);

    if (word == "export")
    {
        // With the value export flag on, parseExportValue handles "export class" along with
        // functions, locals and constants. With it off, the class goes straight to parseClassStat,
        // which starts behind the word "class"; that is why the branch below steps over it first,
        // as the plain "class" statement above has done by being read as an expression.
        bool classFollows = FFlag::DebugVornUserDefinedClasses.value && isName(current, "class");

        if (FFlag::VornExportValueSyntax.value &&
            (current.type == Lexeme::ReservedFunction || current.type == Lexeme::ReservedLocal || isName(current, "const") || classFollows))
            return parseExportValue(expr->location, expr->location.begin, AstArray<AstAttr*>());

        if (!FFlag::VornExportValueSyntax.value && classFollows)
        {
            nextLexeme();
            return parseClassStat(start, /* exported= */ true);
        }

        if (isName(current, "type"))
        {
            // current refers to the lexer's own token, so the position is saved before nextLexeme
            // replaces it. In "export type T" the statement starts at "export" while this position
            // points at "type".
            Position typeKeywordPosition = current.location.begin;
            nextLexeme();
            return parseTypeAlias(expr->location, /* exported= */ true, typeKeywordPosition);
        }
    }

    if (word == "continue")
        return parseContinue(expr->location);

    if (word == "const")
        return parseLocal(expr->location, expr->location.begin, AstArray<AstAttr*>(), /* isConst= */ true);

    if (word == "declare" && options.allowDeclarationSyntax)
        return parseDeclaration(expr->location, AstArray<AstAttr*>());

    return nullptr;
}

// The name comes first because parsing it fills hasself and debugname, which the body needs. If
// the target is a constant local, checkAssignable puts an error expression in its place and the
// body is still parsed, so one bad name does not derail what follows.
AstStat* Parser::parseFunctionStat(const Location& start, const AstArray<AstAttr*>& attributes, const AstArray<CstAttrList*>& attributeLists)
{
    Lexeme matchFunction = lexer.current();
    nextLexeme();

    bool hasself = false;
    AstName debugname;
    AstExpr* expr = checkAssignable(parseFunctionName(hasself, debugname));

    // While the body is parsed, a search for some missing token stops at "end" instead of running
    // past it, which leaves that "end" available to close the function.
    RecoveryStop stopAtEnd(recoveryStopTokens, Lexeme::ReservedEnd);

    AstExprFunction* body = parseFunctionBody(hasself, matchFunction, debugname, nullptr, attributes, false, attributeLists).first;

    AstStatFunction* node = allocator.alloc<AstStatFunction>(Location(start, body->location), expr, body);

    if (options.storeCstData)
        storeCst(node, allocator.alloc<CstStatFunction>(attributeLists, matchFunction.location.begin));

    return node;
}

// An "elseif" is parsed by calling parseIf again with that token current, and the nested statement
// becomes the else body. In "if a then elseif b then else end" the inner call consumes the one
// "end", so the outer call must not ask for another and takes its end location from the inner
// statement.
AstStat* Parser::parseIf()
{
    Location start = lexer.current().location;

    nextLexeme(); // if / elseif

    AstExpr* cond = parseExpr();

    // Serves as the opener that a missing "end" is reported against, even when some other token
    // stands in the place of "then". Once an "else" has been read, that token takes over the role.
    // thenLocation stays empty if "then" was not written.
    Lexeme matchThenElse = lexer.current();
    std::optional<Location> thenLocation;
    if (lexer.current().type == Lexeme::ReservedThen)
    {
        thenLocation = lexer.current().location;
        nextLexeme();
    }
    else
    {
        expectAndConsumeFailWithLookahead(Lexeme::ReservedThen, "if statement");
    }

    AstStatBlock* thenbody = parseBlock();

    AstStat* elsebody = nullptr;
    Location end = start;
    std::optional<Location> elseLocation;

    if (lexer.current().type == Lexeme::ReservedElseif)
    {
        thenbody->hasEnd = true;
        // A long elseif chain looks flat in the source but is a real chain of calls here, so each
        // link is counted like a nested block. The old value is put back once the whole chain has
        // been parsed.
        unsigned int oldRecursionCount = recursionCounter;
        incrementRecursionCounter("elseif");
        elseLocation = lexer.current().location;
        elsebody = parseIf();
        end = elsebody->location;
        recursionCounter = oldRecursionCount;
    }
    else
    {
        AstStatBlock* elseBlock = nullptr;

        if (lexer.current().type == Lexeme::ReservedElse)
        {
            thenbody->hasEnd = true;
            elseLocation = lexer.current().location;
            matchThenElse = lexer.current();
            nextLexeme();

            elseBlock = parseBlock();
            elseBlock->location.begin = matchThenElse.location.end;
            elsebody = elseBlock;
        }

        // Read before the match below consumes the token. If "end" is missing, the location runs
        // to the token found in its place.
        end = lexer.current().location;

        bool hasEnd = expectMatchEndAndConsume(Lexeme::ReservedEnd, matchThenElse);

        // The flag belongs to the block that "end" closes, which is the else block if there is
        // one. A then block followed by "else" or "elseif" was already marked as closed when that
        // keyword was met.
        if (elseBlock)
            elseBlock->hasEnd = hasEnd;
        else
            thenbody->hasEnd = hasEnd;
    }

    return allocator.alloc<AstStatIf>(Location(start, end), cond, thenbody, elsebody, thenLocation, elseLocation);
}

AstStat* Parser::parseWhile()
{
    Location start = lexer.current().location;

    nextLexeme(); // while

    AstExpr* cond = parseExpr();

    // The token is kept even if it is not "do": it is the opener for matching "end", and hasDo
    // tells readers of the node whether the stored location is really that of a "do".
    Lexeme matchDo = lexer.current();
    bool hasDo = expectAndConsume(Lexeme::ReservedDo, "while loop");

    // The depth is kept in the top entry of the function stack. parseBreak and parseContinue read
    // it to see whether a loop is open in the current function, and pushLocal stores it with the
    // locals declared in the body.
    functionStack.back().loopDepth++;
    AstStatBlock* body = parseBlock();
    functionStack.back().loopDepth--;

    Location end = lexer.current().location;

    body->hasEnd = expectMatchEndAndConsume(Lexeme::ReservedEnd, matchDo);

    return allocator.alloc<AstStatWhile>(Location(start, end), cond, body, hasDo, matchDo.location);
}

AstStat* Parser::parseRepeat()
{
    Location start = lexer.current().location;

    Lexeme matchRepeat = lexer.current();
    nextLexeme(); // repeat

    // The scope is opened by hand around parseBlockNoScope. parseBlock would drop the body's
    // locals on its way out, and in "repeat local x = f() until x" the last x would then be
    // resolved to an outer name.
    unsigned int localsBegin = saveLocals();

    functionStack.back().loopDepth++;
    AstStatBlock* body = parseBlockNoScope();
    functionStack.back().loopDepth--;

    bool hasUntil = expectMatchEndAndConsume(Lexeme::ReservedUntil, matchRepeat);
    body->hasEnd = hasUntil;
    // Must be read right after the match, while "until" is still the previous token; the parseExpr
    // below moves previousLocation on.
    Position untilPosition = hasUntil ? lexer.previousLocation().begin : Position::missing();

    // The condition still sees the locals of the body.
    AstExpr* cond = parseExpr();

    restoreLocals(localsBegin);

    AstStatRepeat* node = allocator.alloc<AstStatRepeat>(Location(start, cond->location), cond, body, hasUntil);

    if (options.storeCstData)
        storeCst(node, allocator.alloc<CstStatRepeat>(untilPosition));

    return node;
}

// The block itself is the statement, with no node around it, so its location is widened to take in
// "do" and, if present, "end". bodyStart keeps the place where the content begins. Without an
// "end" the location closes where parseBlock left it, and the record gets a missing position.
AstStat* Parser::parseDo()
{
    Location start = lexer.current().location;

    Lexeme matchDo = lexer.current();
    nextLexeme(); // do

    Position bodyStart = lexer.current().location.begin;

    AstStatBlock* body = parseBlock();

    body->location.begin = start.begin;

    body->hasEnd = expectMatchEndAndConsume(Lexeme::ReservedEnd, matchDo);
    if (body->hasEnd)
        body->location.end = lexer.previousLocation().end;

    if (options.storeCstData)
        storeCst(body, allocator.alloc<CstStatDo>(bodyStart, body->hasEnd ? lexer.previousLocation().begin : Position::missing()));

    return body;
}

// Both loop forms begin with a name, so one binding is read before they can be told apart. An "="
// makes the loop numeric; any other token, even a wrong one, leads to parseGenericFor, which
// reports the lack of "in".
AstStat* Parser::parseFor()
{
    Position start = lexer.current().location.begin;

    nextLexeme(); // for

    Binding varname = parseBinding(/* isConst= */ false);

    if (lexer.current().type == '=')
        return parseNumericFor(start, varname);

    return parseGenericFor(start, varname);
}

AstStat* Parser::parseNumericFor(const Position& start, const Binding& var)
{
    Position equalsPosition = lexer.current().location.begin;
    nextLexeme(); // =

    AstExpr* from = parseExpr();

    // The position is noted before expectAndConsume moves the lexer. If the comma is missing, the
    // error is reported, the marker stays, and the upper bound is still parsed from the current
    // token.
    Position firstCommaPosition = lexer.current().type == ',' ? lexer.current().location.begin : Position::missing();
    expectAndConsume(',', "index range");

    AstExpr* to = parseExpr();

    // Stays null when no second comma is written, so the node tells an omitted step from a written
    // one.
    AstExpr* step = nullptr;
    Position stepCommaPosition = Position::missing();
    if (lexer.current().type == ',')
    {
        stepCommaPosition = lexer.current().location.begin;
        nextLexeme();
        step = parseExpr();
    }

    Lexeme matchDo = lexer.current();
    bool hasDo = expectAndConsume(Lexeme::ReservedDo, "for loop");

    unsigned int localsBegin = saveLocals();

    // The variable is pushed only now, so from, to and step name the outer one.
    functionStack.back().loopDepth++;
    AstLocal* local = pushLocal(var);
    AstStatBlock* body = parseBlock();
    functionStack.back().loopDepth--;

    restoreLocals(localsBegin);

    Location end = lexer.current().location;

    body->hasEnd = expectMatchEndAndConsume(Lexeme::ReservedEnd, matchDo);

    AstStatFor* node = allocator.alloc<AstStatFor>(Location(start, end.end), local, from, to, step, body, hasDo, matchDo.location);

    if (options.storeCstData)
        storeCst(node, allocator.alloc<CstStatFor>(var.colonPosition, equalsPosition, firstCommaPosition, stepCommaPosition));

    return node;
}

// The first name was read by parseFor, so it is put at the front and parseBindingList adds the
// others after a comma. Names, variables and colon positions are built from the same list in the
// same order, which lets index i mean the same variable in the node and in its record.
AstStat* Parser::parseGenericFor(const Position& start, const Binding& first)
{
    TempVector<Binding> names(scratchBinding);
    names.push_back(first);

    TempVector<Position> nameCommas(scratchPosition);
    if (lexer.current().type == ',')
    {
        if (options.storeCstData)
            nameCommas.push_back(lexer.current().location.begin);
        nextLexeme();
        parseBindingList(names, /* allowDot3= */ false, /* isConst= */ false, commasIfKept(nameCommas));
    }

    Location inLocation = lexer.current().location;
    bool hasIn = expectAndConsume(Lexeme::ReservedIn, "for loop");

    TempVector<AstExpr*> values(scratchExpr);
    TempVector<Position> valueCommas(scratchPosition);
    parseExprList(values, commasIfKept(valueCommas));

    Lexeme matchDo = lexer.current();
    bool hasDo = expectAndConsume(Lexeme::ReservedDo, "for loop");

    // The value list has been parsed by now, so "for x in x do" reads the outer x in its list.
    // This count lies below the loop variables while parseBlock takes its own above them, so the
    // body's locals go first and the loop variables after.
    unsigned int localsBegin = saveLocals();

    functionStack.back().loopDepth++;

    TempVector<AstLocal*> vars(scratchLocal);
    for (const Binding& name : names)
        vars.push_back(pushLocal(name));

    AstStatBlock* body = parseBlock();

    functionStack.back().loopDepth--;

    restoreLocals(localsBegin);

    Location end = lexer.current().location;

    body->hasEnd = expectMatchEndAndConsume(Lexeme::ReservedEnd, matchDo);

    AstStatForIn* node =
        allocator.alloc<AstStatForIn>(Location(start, end.end), copy(vars), copy(values), body, hasIn, inLocation, hasDo, matchDo.location);

    if (options.storeCstData)
        storeCst(node, allocator.alloc<CstStatForIn>(extractAnnotationColonPositions(names), copy(nameCommas), copy(valueCommas)));

    return node;
}

// The value list is optional: a token that closes the block, or a ";", means there is none, and
// the location then covers just the keyword. With values it extends to the end of the last one.
AstStat* Parser::parseReturn()
{
    Location start = lexer.current().location;

    nextLexeme(); // return

    TempVector<AstExpr*> list(scratchExpr);
    TempVector<Position> commaPositions(scratchPosition);

    if (!blockFollow(lexer.current()) && lexer.current().type != ';')
        parseExprList(list, commasIfKept(commaPositions));

    Location end = list.empty() ? start : list.back()->location;

    AstStatReturn* node = allocator.alloc<AstStatReturn>(Location(start, end), copy(list));

    if (options.storeCstData)
        storeCst(node, allocator.alloc<CstStatReturn>(copy(commaPositions)));

    // One entry on the function stack means the return belongs to the chunk and not to a function
    // inside it. Exports seen earlier are reported here; the flag is set with or without such a
    // conflict, so the return stays on record for the rest of the parse.
    if (FFlag::VornExportValueSyntax.value && functionStack.size() == 1)
    {
        if (!exportedValues.empty())
            report(node->location, "Exporting values is not compatible with top-level return (export/return conflict)");

        sawTopLevelReturn = true;
    }

    return node;
}

// The node is built before the loop check so that the error statement can keep it as a child when
// no loop is open in the current function.
AstStat* Parser::parseBreak()
{
    Location start = lexer.current().location;

    nextLexeme(); // break

    AstStat* node = allocator.alloc<AstStatBreak>(start);

    if (functionStack.back().loopDepth == 0)
        return reportStatError(start, AstArray<AstExpr*>(), copy({node}), "break statement must be inside a loop");

    return node;
}

// Entered after "continue" has been consumed as a name, hence the start passed in and no lexer
// step here, unlike parseBreak.
AstStat* Parser::parseContinue(const Location& start)
{
    AstStat* node = allocator.alloc<AstStatContinue>(start);

    if (functionStack.back().loopDepth == 0)
        return reportStatError(start, AstArray<AstExpr*>(), copy({node}), "continue statement must be inside a loop");

    return node;
}

// Attributes come before the thing they apply to, so they are collected first and handed on once
// the next token shows what it is. The statement starts at the attributes, while the position of
// its keyword travels as a separate argument.
AstStat* Parser::parseAttributeStat()
{
    Location fallback = lexer.current().location;

    AstArray<CstAttrList*> attributeLists;
    // With the flag off no lists are asked for, so attributeLists stays empty; the start is then
    // that of the first attribute or, if none came out, of the token now current.
    AstArray<AstAttr*> attributes = parseAttributes(FFlag::VornCstAttr.value ? &attributeLists : nullptr);

    Location start = FFlag::VornCstAttr.value ? getAttributeStartLocation(attributes, attributeLists, fallback)
                                              : (attributes.size ? attributes[0]->location : lexer.current().location);

    const Lexeme& current = lexer.current();

    if (isName(current, "export") && FFlag::VornExportValueSyntax.value)
    {
        Position exportPosition = current.location.begin;
        nextLexeme();
        return parseExportValue(start, exportPosition, attributes, attributeLists);
    }

    if (isName(current, "const"))
    {
        Position constPosition = current.location.begin;
        nextLexeme();
        return parseLocal(start, constPosition, attributes, /* isConst= */ true, attributeLists);
    }

    if (isName(current, "declare") && options.allowDeclarationSyntax)
    {
        // Consumes the word the way parseExpressionStat does, so parseDeclaration starts at the
        // token behind it on both paths.
        AstExpr* word = parsePrimaryExpr(/* asStatement= */ true);
        return parseDeclaration(word->location, attributes);
    }

    switch (current.type)
    {
    case Lexeme::ReservedFunction:
        return parseFunctionStat(start, attributes, attributeLists);
    case Lexeme::ReservedLocal:
        return parseLocal(start, current.location.begin, attributes, /* isConst= */ false, attributeLists);
    default:
        return reportStatError(current.location, AstArray<AstExpr*>(), AstArray<AstStat*>(),
            "Expected 'function', 'local function', 'const function', 'declare function' or a function type declaration after attribute, but "
            "got %s instead",
            current.toString().c_str());
    }
}

// Entered behind the word "type". If the name is missing, the error is reported and nameError
// stands in for it, so the generics, the "=" and the type are still parsed and the caller gets a
// complete node.
AstStat* Parser::parseTypeAlias(const Location& start, bool exported, Position typeKeywordPosition)
{
    if (lexer.current().type == Lexeme::ReservedFunction)
        return parseTypeFunction(start, exported, typeKeywordPosition);

    Name name(nameError, lexer.current().location);
    if (lexer.current().type == Lexeme::Name)
    {
        name = Name(AstName(lexer.current().getName()), lexer.current().location);
        nextLexeme();
    }
    else
    {
        reportNameError("type name");
    }

    Position genericsOpen = Position::missing();
    AstArray<Position> genericsCommas;
    Position genericsClose = Position::missing();
    auto [generics, genericPacks] = parseGenericTypeList(/* withDefaultValues= */ true, &genericsOpen, &genericsCommas, &genericsClose);

    Position equalsPosition = lexer.current().type == '=' ? lexer.current().location.begin : Position::missing();
    expectAndConsume('=', "type alias");

    AstType* type = parseType();

    AstStatTypeAlias* node =
        allocator.alloc<AstStatTypeAlias>(Location(start, type->location), name.name, name.location, generics, genericPacks, type, exported);

    if (options.storeCstData)
        storeCst(node, allocator.alloc<CstStatTypeAlias>(typeKeywordPosition, genericsOpen, genericsCommas, genericsClose, equalsPosition));

    return node;
}

// Locals, bindings and assignments

unsigned int Parser::saveLocals() const
{
    return unsigned(localStack.size());
}

// Works from the newest local down, which matters when a name was declared twice. With x0 outside
// and x1 and x2 above the offset, the slot for x goes from x2 to x1 and then to x0. Walking upward
// would leave it at x1, which is no longer on the stack.
void Parser::unbindLocalsAbove(unsigned int offset)
{
    // Every local above the offset was entered by pushLocal, so its name has a slot already.
    for (size_t i = localStack.size(); i > offset; --i)
    {
        AstLocal* l = localStack[i - 1];
        *localMap.find(l->name) = l->shadow;
    }

    localStack.resize(offset);
}

AstLocal* Parser::pushLocal(const Binding& binding)
{
    const Name& name = binding.name;
    // This refers to the map slot itself. Its old content is passed on as the new local's shadow
    // before the assignment overwrites it, and unbindLocalsAbove needs that link to bring the
    // outer local back. The function stack must not be empty: with one entry the stored function
    // depth is 1 - 1 = 0.
    AstLocal*& local = localMap[name.name];

    local = allocator.alloc<AstLocal>(
        name.name, name.location, local, functionStack.size() - 1, functionStack.back().loopDepth, binding.isConst, binding.annotation);

    localStack.push_back(local);

    return local;
}

// Nothing is declared here. The name, its type and the colon are carried in the Binding until the
// caller passes it to pushLocal, which lets values be parsed in between. A missing name is
// reported and replaced by nameError, and a type behind it is still read.
Parser::Binding Parser::parseBinding(bool isConst)
{
    Name name(nameError, lexer.current().location);
    if (lexer.current().type == Lexeme::Name)
    {
        name = Name(AstName(lexer.current().getName()), lexer.current().location);
        nextLexeme();
    }
    else
    {
        reportNameError("variable name");
    }

    AstType* annotation = nullptr;
    Position colonPosition = Position::missing();

    if (lexer.current().type == ':')
    {
        if (options.storeCstData)
            colonPosition = lexer.current().location.begin;
        nextLexeme();
        annotation = parseType();
    }

    return Binding(name, annotation, colonPosition, isConst);
}

// Appends to result until a binding has no comma behind it. With allowDot3 a "..." is accepted
// too, but it is returned through the tuple instead of being appended, and it ends the list at
// once, so a comma behind it is left to the caller. Both position pointers may be null.
std::tuple<bool, Location, AstTypePack*> Parser::parseBindingList(
    TempVector<Binding>& result, bool allowDot3, bool isConst, TempVector<Position>* commaPositions, Position* varargColonPosition)
{
    for (;;)
    {
        if (allowDot3 && lexer.current().type == Lexeme::TripleDot)
        {
            Location varargLocation = lexer.current().location;
            nextLexeme();

            AstTypePack* tailAnnotation = nullptr;
            if (lexer.current().type == ':')
            {
                if (varargColonPosition)
                    *varargColonPosition = lexer.current().location.begin;
                nextLexeme();
                tailAnnotation = parseVariadicArgumentTypePack();
            }

            return {true, varargLocation, tailAnnotation};
        }

        result.push_back(parseBinding(isConst));

        if (lexer.current().type != ',')
            break;

        if (commaPositions)
            commaPositions->push_back(lexer.current().location.begin);
        nextLexeme();
    }

    return {false, Location(), nullptr};
}

// A binding without a type gets an entry as well, holding the missing marker, so the array has one
// entry per name and can be read by the same index.
AstArray<Position> Parser::extractAnnotationColonPositions(const TempVector<Binding>& bindings)
{
    TempVector<Position> positions(scratchPosition);
    for (const Binding& binding : bindings)
        positions.push_back(binding.colonPosition);
    return copy(positions);
}

// A null pointer tells the list parsers not to note commas, so the vector stays empty unless
// positions are to be kept.
TempVector<Position>* Parser::commasIfKept(TempVector<Position>& commaPositions)
{
    return options.storeCstData ? &commaPositions : nullptr;
}

// Adds at least one expression, because parseExpr runs before the first comma is looked for;
// parseAssignment relies on this when it calls values.back(). A ")" straight after a comma is
// reported but not consumed, so whoever opened the parenthesis can still match it.
void Parser::parseExprList(TempVector<AstExpr*>& result, TempVector<Position>* commaPositions)
{
    result.push_back(parseExpr());

    while (lexer.current().type == ',')
    {
        if (commaPositions)
            commaPositions->push_back(lexer.current().location.begin);
        nextLexeme();

        if (lexer.current().type == ')')
        {
            report(lexer.current().location, "Expected expression after ',' but got ')' instead");
            break;
        }

        result.push_back(parseExpr());
    }
}

// At the end of a value list a call or "..." can supply several values, and how many is not known
// while parsing.
static bool yieldsManyValues(const AstExpr* expr)
{
    return expr->is<AstExprCall>() || expr->is<AstExprVarargs>();
}

AstStat* Parser::parseLocal(
    const Location& start, Position keywordPosition, const AstArray<AstAttr*>& attributes, bool isConst, const AstArray<CstAttrList*>& attributeLists)
{
    // "const" was consumed by the caller, which had to read it as a name first.
    if (!isConst)
        nextLexeme();

    if (lexer.current().type == Lexeme::ReservedFunction)
        return parseLocalFunction(start, keywordPosition, attributes, isConst, attributeLists);

    if (attributes.size != 0)
        return reportStatError(lexer.current().location, AstArray<AstExpr*>(), AstArray<AstStat*>(),
            "Expected 'function' after local declaration with attribute, but got %s instead", lexer.current().toString().c_str());

    TempVector<Binding> names(scratchBinding);
    TempVector<Position> nameCommas(scratchPosition);
    {
        // An error among the names or their types must not swallow the values, so recovery stops
        // at "=". The inner braces end this before the values are parsed.
        RecoveryStop stopAtEquals(recoveryStopTokens, Lexeme::Type('='));
        parseBindingList(names, /* allowDot3= */ false, isConst, commasIfKept(nameCommas));
    }

    TempVector<AstExpr*> values(scratchExpr);
    TempVector<Position> valueCommas(scratchPosition);
    std::optional<Location> equalsSignLocation;

    if (lexer.current().type == '=')
    {
        equalsSignLocation = lexer.current().location;
        nextLexeme();
        parseExprList(values, commasIfKept(valueCommas));
    }

    // Only now do the new names come into scope: the values see the outer ones.
    TempVector<AstLocal*> vars(scratchLocal);
    for (const Binding& name : names)
        vars.push_back(pushLocal(name));

    // Without values the statement ends at the last token consumed, which is the last name or the
    // end of its type.
    Location end = values.empty() ? lexer.previousLocation() : values.back()->location;

    AstStatLocal* node = allocator.alloc<AstStatLocal>(Location(start, end), copy(vars), copy(values), equalsSignLocation, isConst);

    if (options.storeCstData)
        storeCst(node, allocator.alloc<CstStatLocal>(extractAnnotationColonPositions(names), copy(nameCommas), copy(valueCommas)));

    // With a call or "..." in last place the counts are not compared; otherwise they must be
    // equal. "const a, b = f()" passes, while "const a, b = 1" has one value for two names and is
    // reported. The node is returned either way.
    if (isConst && (values.empty() || (!yieldsManyValues(values.back()) && values.size() != names.size())))
        report(node->location, "Missing initializer in const declaration");

    return node;
}

// The local comes back from parseFunctionBody, which is given the address of the name for it.
// parseFunctionStat passes null there, because its target is an expression parsed beforehand.
AstStat* Parser::parseLocalFunction(
    const Location& start, Position keywordPosition, const AstArray<AstAttr*>& attributes, bool isConst, const AstArray<CstAttrList*>& attributeLists)
{
    // A missing "end" is reported against the column where the statement begins.
    Lexeme matchFunction = lexer.current();
    // The true position is saved before the column in the copied token is changed. With "local" at
    // column 4 and "function" at column 10 of the same line, the copy is moved to column 4; on
    // different lines it is left alone.
    Position functionKeywordPosition = matchFunction.location.begin;
    if (matchFunction.location.begin.line == start.begin.line)
        matchFunction.location.begin.column = start.begin.column;

    nextLexeme(); // function

    Name name(nameError, Location(lexer.current().location.begin, lexer.current().location.begin));
    if (lexer.current().type == Lexeme::Name)
    {
        name = Name(AstName(lexer.current().getName()), lexer.current().location);
        nextLexeme();
    }
    else
    {
        reportNameError("variable name");
    }

    RecoveryStop stopAtEnd(recoveryStopTokens, Lexeme::ReservedEnd);

    auto [body, var] = parseFunctionBody(false, matchFunction, name.name, &name, attributes, isConst, attributeLists);

    Position constKeywordBegin = isConst && FFlag::VornStoreConstKeywordBegin.value ? keywordPosition : Position::missing();

    AstStatLocalFunction* node = allocator.alloc<AstStatLocalFunction>(Location(start, body->location), var, body, isConst, constKeywordBegin);

    if (options.storeCstData)
        storeCst(node, allocator.alloc<CstStatLocalFunction>(attributeLists, keywordPosition, functionKeywordPosition));

    return node;
}

// If no name is found, the result is nameError with an empty location at the current token, so a
// caller can go on building its node without a check of its own.
Parser::Name Parser::parseName(const char* context)
{
    if (lexer.current().type == Lexeme::Name)
    {
        Name result(AstName(lexer.current().getName()), lexer.current().location);
        nextLexeme();
        return result;
    }

    reportNameError(context);

    return Name(nameError, Location(lexer.current().location.begin, lexer.current().location.begin));
}

// Globals, fields, indexed elements and locals that are not constant pass unchanged. Anything else
// becomes the child of an error expression that takes its place, so an assignment keeps as many
// targets as were written.
AstExpr* Parser::checkAssignable(AstExpr* expr)
{
    if (expr->is<AstExprGlobal>() || expr->is<AstExprIndexName>() || expr->is<AstExprIndexExpr>())
        return expr;

    AstExprLocal* local = expr->as<AstExprLocal>();
    if (local && !local->local->isConst)
        return expr;

    if (local && FFlag::VornExportValueSyntax.value)
        return reportExprError(expr->location, copy({expr}), "Variable '%s' is constant and may not be reassigned", local->local->name.value);

    return reportExprError(expr->location, copy({expr}), "Assigned expression must be a variable or a field");
}

// The first target was parsed by parseExpressionStat; the others are read here in the same way and
// checked one by one. The numbers of targets and values are not compared: "a, b.c = 1" gives a
// node with two targets and one value.
AstStat* Parser::parseAssignment(AstExpr* initial)
{
    TempVector<AstExpr*> vars(scratchExpr);
    TempVector<Position> targetCommas(scratchPosition);
    vars.push_back(checkAssignable(initial));

    while (lexer.current().type == ',')
    {
        if (options.storeCstData)
            targetCommas.push_back(lexer.current().location.begin);
        nextLexeme();
        vars.push_back(checkAssignable(parsePrimaryExpr(/* asStatement= */ true)));
    }

    Position equalsPosition = lexer.current().type == '=' ? lexer.current().location.begin : Position::missing();
    expectAndConsume('=', "assignment");

    TempVector<AstExpr*> values(scratchExpr);
    TempVector<Position> valueCommas(scratchPosition);
    parseExprList(values, commasIfKept(valueCommas));

    AstStatAssign* node = allocator.alloc<AstStatAssign>(Location(initial->location, values.back()->location), copy(vars), copy(values));

    if (options.storeCstData)
        storeCst(node, allocator.alloc<CstStatAssign>(copy(targetCommas), equalsPosition, copy(valueCommas)));

    return node;
}

// Looks at the token without consuming it, so when the result is empty parseExpressionStat can go
// on testing the same position.
std::optional<AstExprBinary::Op> Parser::parseCompoundOp(const Lexeme& l)
{
    switch (l.type)
    {
    case Lexeme::PlusAssign:
        return AstExprBinary::Add;
    case Lexeme::MinusAssign:
        return AstExprBinary::Sub;
    case Lexeme::StarAssign:
        return AstExprBinary::Mul;
    case Lexeme::SlashAssign:
        return AstExprBinary::Div;
    case Lexeme::DoubleSlashAssign:
        return AstExprBinary::FloorDiv;
    case Lexeme::PercentAssign:
        return AstExprBinary::Mod;
    case Lexeme::CaretAssign:
        return AstExprBinary::Pow;
    case Lexeme::DoubleDotAssign:
        return AstExprBinary::Concat;
    default:
        return std::nullopt;
    }
}

// The operator is still the current token on entry, although op was derived from it. There is one
// target and one value: unlike parseAssignment, no comma is looked for on either side.
AstStat* Parser::parseCompoundAssignment(AstExpr* initial, AstExprBinary::Op op)
{
    initial = checkAssignable(initial);

    Position operatorPosition = lexer.current().location.begin;
    nextLexeme();

    AstExpr* value = parseExpr();

    AstStatCompoundAssign* node = allocator.alloc<AstStatCompoundAssign>(Location(initial->location, value->location), op, initial, value);

    if (options.storeCstData)
        storeCst(node, allocator.alloc<CstStatCompoundAssign>(operatorPosition));

    return node;
}

} // namespace Vorn
