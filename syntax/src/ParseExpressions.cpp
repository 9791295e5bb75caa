/*
 * Builds expression trees from tokens by precedence climbing. parseExpr reads one operand, then
 * folds in binary operators whose left priority exceeds its limit, calling itself with the
 * operator's right priority for the next operand. Operands descend through type assertions and
 * simple expressions to a name or a parenthesised expression, onto which a loop hangs indexes and
 * calls. The methods share the lexer's current token, so a position must be read before nextLexeme
 * moves on. They also share recursionCounter, raised as nesting or chains grow and put back on
 * return. Bad input is reported and still yields a node, so parsing continues.
 */
#include "Vorn/Parser.h"

#include "Vorn/Common.h"
#include "Vorn/Cst.h"

namespace Vorn
{

// Binding powers by AstExprBinary::Op; left above right makes "^" and ".." right-associative.
static const Parser::BinaryOpPriority binaryPriority[] = {
    {6, 6}, // Add
    {6, 6}, // Sub
    {7, 7}, // Mul
    {7, 7}, // Div
    {7, 7}, // FloorDiv
    {7, 7}, // Mod
    {10, 9}, // Pow
    {5, 4}, // Concat
    {3, 3}, // CompareNe
    {3, 3}, // CompareEq
    {3, 3}, // CompareLt
    {3, 3}, // CompareLe
    {3, 3}, // CompareGt
    {3, 3}, // CompareGe
    {2, 2}, // And
    {1, 1}, // Or
};

// The table is indexed by the enum value, so its rows must keep the order of AstExprBinary::Op.
// This catches a missing or extra row, but not two rows that were swapped.
static_assert(sizeof(binaryPriority) / sizeof(binaryPriority[0]) == AstExprBinary::Or + 1, "one priority per binary operator");

// "^" still binds inside the operand of a unary operator; every other binary operator applies to the whole.
static const unsigned int kUnaryPriority = 8;

// Only classifies the token and leaves it current; parseExpr consumes it after saving its
// position. A '-' counts as unary here because parseExpr asks only where an operand is due.
std::optional<AstExprUnary::Op> Parser::parseUnaryOp(const Lexeme& l)
{
    if (l.type == Lexeme::ReservedNot)
        return AstExprUnary::Not;
    else if (l.type == '-')
        return AstExprUnary::Minus;
    else if (l.type == '#')
        return AstExprUnary::Len;
    else
        return std::nullopt;
}

// The binary operator each token kind spells, looked up on every operand's follower.
class BinaryOpsByToken
{
public:
    // Being constexpr, the constructor lets the table be built at compile time. Entries start as
    // kNone, so a token kind that is not set below ends an expression.
    constexpr BinaryOpsByToken()
        : ops{}
    {
        for (unsigned char& op : ops)
            op = kNone;

        set('+', AstExprBinary::Add);
        set('-', AstExprBinary::Sub);
        set('*', AstExprBinary::Mul);
        set('/', AstExprBinary::Div);
        set(Lexeme::DoubleSlash, AstExprBinary::FloorDiv);
        set('%', AstExprBinary::Mod);
        set('^', AstExprBinary::Pow);
        set(Lexeme::DoubleDot, AstExprBinary::Concat);
        set(Lexeme::NotEqual, AstExprBinary::CompareNe);
        set(Lexeme::Equal, AstExprBinary::CompareEq);
        set('<', AstExprBinary::CompareLt);
        set(Lexeme::LessEqual, AstExprBinary::CompareLe);
        set('>', AstExprBinary::CompareGt);
        set(Lexeme::GreaterEqual, AstExprBinary::CompareGe);
        set(Lexeme::ReservedAnd, AstExprBinary::And);
        set(Lexeme::ReservedOr, AstExprBinary::Or);

        // None of these three characters is an operator in its own right, so marking them
        // overwrites nothing set above.
        for (char first : {'!', '&', '|'})
            ops[static_cast<unsigned char>(first)] = kLookAlike;
    }

    // Both markers lie above the operator values, so one comparison rejects them: '+' gives Add,
    // while '&' and a name both give nothing.
    std::optional<AstExprBinary::Op> operator[](Lexeme::Type type) const
    {
        unsigned char op = entry(type);
        return op >= kLookAlike ? std::nullopt : std::optional<AstExprBinary::Op>(AstExprBinary::Op(op));
    }

    // Whether the token can begin two characters that read as an operator of another language.
    bool beginsLookAlike(Lexeme::Type type) const
    {
        return entry(type) == kLookAlike;
    }

private:
    // Or is the highest operator value, 15 by the size of the priority table, so the two markers
    // cannot collide with an operator.
    static constexpr unsigned char kLookAlike = 0xfe;
    static constexpr unsigned char kNone = 0xff;

    unsigned char entry(Lexeme::Type type) const
    {
        // The unsigned cast turns a negative kind into a huge number, so one test keeps both ends
        // of the array from being overrun.
        return unsigned(type) < Lexeme::TypeCount ? ops[type] : kNone;
    }

    // Single-character tokens are their byte value, so the kinds are taken as plain numbers.
    constexpr void set(unsigned int type, AstExprBinary::Op op)
    {
        ops[type] = op;
    }

    // Indexed by token kind. Its length is TypeCount rather than 256 so that multi-character
    // tokens and reserved words have entries as well.
    unsigned char ops[Lexeme::TypeCount];
};

static constexpr BinaryOpsByToken binaryOpsByToken;

std::optional<AstExprBinary::Op> Parser::parseBinaryOp(const Lexeme& l)
{
    return binaryOpsByToken[l.type];
}

// Reports '!' and then treats it as 'not', so "!x" still gives a Not node. The token stays
// current, because parseExpr consumes a mistaken operator exactly as it does a real one.
std::optional<AstExprUnary::Op> Parser::checkUnaryConfusables()
{
    const Lexeme& curr = lexer.current();

    if (curr.type != '!')
        return std::nullopt;

    report(curr.location, "Unexpected '!'; did you mean 'not'?");
    return AstExprUnary::Not;
}

// Recognises a two-character operator from another language and returns the operator that was
// meant. On success the second character is the current token; on failure nothing has been
// consumed.
std::optional<AstExprBinary::Op> Parser::checkBinaryConfusables(const BinaryOpPriority priorities[], unsigned int limit)
{
    const Lexeme& curr = lexer.current();
    // Saved now because nextLexeme below makes the second character current, and the report has to
    // cover both.
    const Location start = curr.location;
    Lexeme next = lexer.lookahead();

    // Only two characters that touch read as one operator of another language.
    if (curr.location.end != next.location.begin)
        return std::nullopt;

    // The characters can be compared with token kinds directly, since a single-character token has
    // its byte value as its kind.
    struct LookAlike
    {
        char first, second;
        AstExprBinary::Op op;
        const char* message;
    };

    static const LookAlike lookAlikes[] = {
        {'&', '&', AstExprBinary::And, "Unexpected '&&'; did you mean 'and'?"},
        {'|', '|', AstExprBinary::Or, "Unexpected '||'; did you mean 'or'?"},
        {'!', '=', AstExprBinary::CompareNe, "Unexpected '!='; did you mean '~='?"},
    };

    for (const LookAlike& candidate : lookAlikes)
    {
        if (curr.type != candidate.first || next.type != candidate.second)
            continue;

        // A level that would not take the operator leaves it for the outer one, which reports it.
        if (limit >= priorities[candidate.op].left)
            return std::nullopt;

        // Steps onto the second character. The caller consumes one token per operator, so its own
        // nextLexeme then moves past the pair.
        nextLexeme();
        report(Location(start, next.location), "%s", candidate.message);
        return candidate.op;
    }

    return std::nullopt;
}

// Finds the operator at the current token, real or mistaken. A real one is returned whatever its
// priority, so the caller must still compare it with the limit; only the look-alike path checks
// the limit itself.
std::optional<AstExprBinary::Op> Parser::parseBinaryOrConfusable(unsigned int limit)
{
    const Lexeme& curr = lexer.current();

    if (std::optional<AstExprBinary::Op> op = parseBinaryOp(curr))
        return op;

    // Most expressions end on a token that cannot begin a look-alike, and leave at once.
    if (!binaryOpsByToken.beginsLookAlike(curr.type))
        return std::nullopt;

    return checkBinaryConfusables(binaryPriority, limit);
}

// Parses an expression made of operators that bind tighter than limit. "a - b - c" reads b with
// limit 6; the second '-' has left priority 6, which is not greater, so the outer loop takes it
// and builds (a - b) - c. "a ^ b ^ c" reads b with limit 9; 10 is greater, so the inner call takes
// the second '^' and builds a ^ (b ^ c).
AstExpr* Parser::parseExpr(unsigned int limit)
{
    // Restored at the end, so that neighbouring expressions do not add up; only nesting and the
    // length of a single chain count.
    unsigned int oldRecursionCount = recursionCounter;

    incrementRecursionCounter("expression");

    // Each binary node folded below begins here, since its left operand is everything read so far.
    Position start = lexer.current().location.begin;

    AstExpr* expr;

    std::optional<AstExprUnary::Op> uop = parseUnaryOp(lexer.current());
    if (!uop)
        uop = checkUnaryConfusables();

    if (uop)
    {
        Position operatorPosition = lexer.current().location.begin;
        nextLexeme();

        // With limit 8, "-x ^ 2" becomes -(x ^ 2), as 10 > 8, while "-x * y" becomes (-x) * y, as
        // 7 is not. Stacked operators such as "not not x" are handled by the same recursion.
        AstExpr* subexpr = parseExpr(kUnaryPriority);

        expr = allocator.alloc<AstExprUnary>(Location(start, subexpr->location.end), *uop, subexpr);

        if (options.storeCstData)
            storeCst(expr, allocator.alloc<CstExprOp>(operatorPosition));
    }
    else
    {
        expr = parseAssertionExpr();
    }

    std::optional<AstExprBinary::Op> op = parseBinaryOrConfusable(limit);

    // An operator that fails the test stays the current token, so the calling level can take it
    // under its own lower limit.
    while (op && binaryPriority[*op].left > limit)
    {
        Position operatorPosition = lexer.current().location.begin;
        nextLexeme();

        AstExpr* next = parseExpr(binaryPriority[*op].right);

        // The tree so far becomes the left operand, which is what makes operators of equal
        // priority group to the left.
        expr = allocator.alloc<AstExprBinary>(Location(start, next->location.end), *op, expr, next);

        if (options.storeCstData)
            storeCst(expr, allocator.alloc<CstExprOp>(operatorPosition));

        // The right operand has consumed everything tighter than its own limit, so what follows is
        // either an operator for this level or for one further out.
        op = parseBinaryOrConfusable(limit);

        // A flat chain of operators counts toward the limit as nesting does.
        incrementRecursionCounter("expression");
    }

    recursionCounter = oldRecursionCount;

    return expr;
}

// Inlined into parseExpr, its one caller, as every operand passes through both.
[[gnu::always_inline]] inline AstExpr* Parser::parseAssertionExpr()
{
    Location start = lexer.current().location;
    AstExpr* expr = parseSimpleExpr();

    // The assertion is read as part of the operand, before any operator is considered, so "-x ::
    // T" asserts x and not the negated value. This is a plain test, not a loop: one operand takes
    // one assertion.
    if (lexer.current().type == Lexeme::DoubleColon)
    {
        Position operatorPosition = lexer.current().location.begin;
        nextLexeme();

        AstType* annotation = parseType();

        AstExpr* node = allocator.alloc<AstExprTypeAssertion>(Location(start, annotation->location), expr, annotation);

        if (options.storeCstData)
            storeCst(node, allocator.alloc<CstExprTypeAssertion>(operatorPosition));

        return node;
    }

    return expr;
}

// Inlined into parseAssertionExpr, its one caller.
[[gnu::always_inline]] inline AstExpr* Parser::parseSimpleExpr()
{
    Location start = lexer.current().location;

    // The cast to int lets character literals and named token kinds stand side by side as case
    // labels.
    switch (int(lexer.current().type))
    {
    case Lexeme::ReservedNil:
        nextLexeme();
        return allocator.alloc<AstExprConstantNil>(start);

    case Lexeme::ReservedTrue:
        nextLexeme();
        return allocator.alloc<AstExprConstantBool>(start, true);

    case Lexeme::ReservedFalse:
        nextLexeme();
        return allocator.alloc<AstExprConstantBool>(start, false);

    case Lexeme::ReservedFunction:
    {
        // Copied by value, because it is needed again to match the closing "end" long after the
        // lexer has moved on.
        Lexeme matchFunction = lexer.current();
        nextLexeme();

        // With no name passed there is no local to return, so the second half of the pair is null
        // and can be dropped.
        return parseFunctionBody(false, matchFunction, AstName(), nullptr, AstArray<AstAttr*>()).first;
    }

    case Lexeme::Attribute:
    case Lexeme::AttributeListOpen:
        return parseAttributedFunction(start);

    case Lexeme::Number:
        return parseNumber();

    case Lexeme::QuotedString:
    case Lexeme::LongString:
    case Lexeme::InterpolatedSimple:
        return parseString();

    case Lexeme::InterpolatedBegin:
        return parseInterpString();

    case Lexeme::MalformedString:
        // The bad token is consumed before the report; otherwise the next parsing step would meet
        // it again.
        nextLexeme();
        return reportExprError(start, AstArray<AstExpr*>(), "Malformed string; did you forget to finish it?");

    case Lexeme::DoubleBraceInInterpolation:
        nextLexeme();
        return reportExprError(start, AstArray<AstExpr*>(), "Double braces are not permitted within interpolated strings; did you mean '\\{'?");

    case Lexeme::TripleDot:
    {
        // Only the innermost function counts: '...' inside a plain function is an error even when
        // the function around it is vararg. functionStack must not be empty here.
        bool vararg = functionStack.back().vararg;
        nextLexeme();

        if (vararg)
            return allocator.alloc<AstExprVarargs>(start);

        return reportExprError(start, AstArray<AstExpr*>(), "Cannot use '...' outside of a vararg function");
    }

    case '{':
        return parseTableConstructor();

    case Lexeme::ReservedIf:
        return parseIfElseExpr();

    default:
        // Names, parentheses and also tokens that cannot start an expression end up here; the last
        // kind is reported by parseNameExpr with the context "expression".
        return parsePrimaryExpr(/* asStatement= */ false);
    }
}

// Inlined into its two callers here: every name read as an operand passes through it.
[[gnu::always_inline]] inline AstExpr* Parser::parseNameExpr(const char* context)
{
    if (lexer.current().type != Lexeme::Name)
    {
        reportNameError(context);
        // The node refers to its message by index, so it has to be made right after
        // reportNameError, while that error is the last in the list.
        return allocator.alloc<AstExprError>(lexer.current().location, AstArray<AstExpr*>(), unsigned(parseErrors.size() - 1));
    }

    AstName name(lexer.current().getName());
    Location location = lexer.current().location;

    nextLexeme();

    // A name can be present in the map with a null local, so both the entry and what it points to
    // are tested; a null one is read as a global.
    if (AstLocal* const* value = localMap.find(name); value && *value)
    {
        AstLocal* local = *value;

        // A local declared at a shallower depth than the current type function lies outside it and
        // may not be used there.
        if (local->functionDepth < typeFunctionDepth)
            return reportExprError(location, AstArray<AstExpr*>(), "Type function cannot reference outer local '%s'", local->name.value);

        // The last argument is true when the local belongs to an enclosing function. With three
        // entries on functionStack the innermost depth is 2, so a local of depth 1 gives true and
        // one of depth 2 gives false.
        return allocator.alloc<AstExprLocal>(location, local, local->functionDepth != functionStack.size() - 1);
    }

    return allocator.alloc<AstExprGlobal>(location, name);
}

// One ".name" or ":name" of a function statement's name, which becomes the function's debug name.
AstExpr* Parser::parseFunctionNamePart(AstExpr* expr, const char* context, AstName& debugname)
{
    // The callers have checked that this is '.' or ':', both single characters, so the kind fits a
    // char.
    char op = char(lexer.current().type);
    Position opPosition = lexer.current().location.begin;
    nextLexeme();

    Name name = parseName(context);
    // Overwritten for each part, so the last one wins: "a.b:c" ends with the debug name c.
    debugname = name.name;

    return allocator.alloc<AstExprIndexName>(Location(expr->location, name.location), expr, name.name, name.location, opPosition, op);
}

// Reads a name, then any number of ".name" parts, then at most one ":name". hasself is only ever
// set to true here, so the caller has to start it as false.
AstExpr* Parser::parseFunctionName(bool& hasself, AstName& debugname)
{
    // Taken before parseNameExpr, which consumes the token and returns only a node. If the token
    // is not a name, debugname keeps the caller's value.
    if (lexer.current().type == Lexeme::Name)
        debugname = AstName(lexer.current().getName());

    AstExpr* expr = parseNameExpr("function name");

    unsigned int oldRecursionCount = recursionCounter;

    while (lexer.current().type == '.')
    {
        expr = parseFunctionNamePart(expr, "field name", debugname);
        incrementRecursionCounter("function name");
    }

    recursionCounter = oldRecursionCount;

    if (lexer.current().type == ':')
    {
        expr = parseFunctionNamePart(expr, "method name", debugname);
        hasself = true;
    }

    return expr;
}

// Inlined into parsePrimaryExpr, its one caller.
[[gnu::always_inline]] inline AstExpr* Parser::parsePrefixExpr()
{
    if (lexer.current().type != '(')
        return parseNameExpr("expression");

    Position start = lexer.current().location.begin;

    MatchLexeme matchParen = lexer.current();
    nextLexeme();

    AstExpr* expr = parseExpr();

    // Read while the closing parenthesis is still current, so the group's location includes it.
    Position end = lexer.current().location.end;
    Position closePosition = Position::missing();

    if (lexer.current().type == ')')
    {
        closePosition = lexer.current().location.begin;
        nextLexeme();
    }
    else
    {
        // An '=' at this point suggests a table written with the wrong bracket, as in "(x = 1)",
        // so the error gets a hint.
        const char* extra = lexer.current().type == '=' ? "; did you mean to use '{' when defining a table?" : nullptr;
        expectMatchAndConsumeFail(Lexeme::Type(')'), matchParen, extra);
        // Without a closing parenthesis the group ends at the last token consumed, not at the
        // unexpected one.
        end = lexer.previousLocation().end;
    }

    AstExpr* node = allocator.alloc<AstExprGroup>(Location(start, end), expr);

    if (options.storeCstData)
        storeCst(node, allocator.alloc<CstExprGroup>(closePosition));

    return node;
}

// The tokens that can carry a primary expression on, tested at once: most expressions end at the first token after them.
static bool mayContinuePrimaryExpr(Lexeme::Type type)
{
    switch (int(type))
    {
    case '.':
    case '[':
    case ':':
    case '(':
    case '{':
    case '<':
    case Lexeme::QuotedString:
    case Lexeme::LongString:
        return true;
    default:
        return false;
    }
}

// Reads a prefix and then wraps it once per suffix, so "a.b(c)[d]" becomes an index of a call of
// an index. Each new node takes the previous one as its base, and the indexes and method names
// begin at the same start position.
AstExpr* Parser::parsePrimaryExpr(bool asStatement)
{
    Position start = lexer.current().location.begin;

    AstExpr* expr = parsePrefixExpr();

    unsigned int oldRecursionCount = recursionCounter;

    for (;;)
    {
        const Lexeme& current = lexer.current();

        if (!mayContinuePrimaryExpr(current.type))
            break;

        if (current.type == '.')
        {
            Position opPosition = current.location.begin;
            nextLexeme();

            Name index = parseIndexName(nullptr, opPosition);

            expr = allocator.alloc<AstExprIndexName>(Location(start, index.location.end), expr, index.name, index.location, opPosition, '.');
        }
        else if (current.type == '[')
        {
            expr = parseIndexExpr(start, expr);
        }
        else if (current.type == ':')
        {
            expr = parseMethodCall(start, expr);
        }
        else if (current.type == '(')
        {
            // In an expression, "(" on a later line starts a new statement rather than a call.
            if (!asStatement && expr->location.end.line != current.location.begin.line)
            {
                reportAmbiguousCallError();
                break;
            }

            expr = parseFunctionArgs(expr, /* self= */ false);
        }
        else if (current.type == '{' || current.type == Lexeme::QuotedString || current.type == Lexeme::LongString)
        {
            expr = parseFunctionArgs(expr, /* self= */ false);
        }
        else if (current.type == '<' && lexer.lookahead().type == '<')
        {
            expr = parseExplicitTypeInstantiationExpr(start, *expr);
        }
        else
        {
            break;
        }

        // Long suffix chains nest as deeply as parentheses do.
        incrementRecursionCounter("expression");
    }

    recursionCounter = oldRecursionCount;

    return expr;
}

// Reserved_BEGIN belongs to the range and Reserved_END does not.
static bool isReservedWord(Lexeme::Type type)
{
    return type >= Lexeme::Reserved_BEGIN && type < Lexeme::Reserved_END;
}

// Reads the name after '.' or ':'. A proper name is consumed silently; anything else is reported,
// with context allowed to be null. previous is the position of the operator, used to judge whether
// a reserved word belongs to it.
Parser::Name Parser::parseIndexName(const char* context, const Position& previous)
{
    const Lexeme& current = lexer.current();

    if (current.type == Lexeme::Name)
    {
        Name result(AstName(current.getName()), current.location);
        nextLexeme();
        return result;
    }

    reportNameError(context);

    // A reserved word right after the operator was most likely meant as the name.
    if (isReservedWord(current.type) && current.location.begin.line == previous.line)
    {
        Name result(AstName(current.getName()), current.location);
        nextLexeme();
        return result;
    }

    // Nothing is consumed, and the location is empty because there is no text to point at.
    return Name(nameError, Location(current.location.begin, current.location.begin));
}

AstExpr* Parser::parseIndexExpr(const Position& start, AstExpr* expr)
{
    MatchLexeme matchBracket = lexer.current();
    nextLexeme();

    AstExpr* index = parseExpr();

    Position closePosition = lexer.current().location.begin;
    // Both positions are read before the bracket is consumed, as they would otherwise describe the
    // token after it.
    Position end = lexer.current().location.end;

    if (lexer.current().type == ']')
    {
        nextLexeme();
    }
    else
    {
        expectMatchAndConsumeFail(Lexeme::Type(']'), matchBracket);
        if (!expectMatchAndConsumeRecover(']', matchBracket, false))
            closePosition = Position::missing();
    }

    AstExpr* node = allocator.alloc<AstExprIndexExpr>(Location(start, end), expr, index);

    if (options.storeCstData)
        storeCst(node, allocator.alloc<CstExprIndexExpr>(matchBracket.position, closePosition));

    return node;
}

// Parses ":name", optional explicit types and the arguments, as in "obj:name<<T>>(x)". The types
// come before the call node exists, so they are held aside and attached once parseFunctionArgs has
// returned.
AstExpr* Parser::parseMethodCall(const Position& start, AstExpr* expr)
{
    Position opPosition = lexer.current().location.begin;
    nextLexeme();

    Name index = parseIndexName("method name", opPosition);

    AstExpr* func = allocator.alloc<AstExprIndexName>(Location(start, index.location.end), expr, index.name, index.location, opPosition, ':');

    CstTypeInstantiation* typeRecord = options.storeCstData ? allocator.alloc<CstTypeInstantiation>() : nullptr;

    AstArray<AstTypeOrPack> typeArguments;
    if (lexer.current().type == '<' && lexer.lookahead().type == '<')
        typeArguments = parseTypeInstantiationExpr(typeRecord, nullptr);

    AstExpr* call = parseFunctionArgs(func, /* self= */ true);

    if (typeRecord)
    {
        // parseFunctionArgs may have returned an error node instead of a call, so the stored
        // record is looked up and its kind checked before the types are attached.
        if (CstNode** record = cstNodeMap.find(call); record && (*record)->is<CstExprCall>())
            (*record)->as<CstExprCall>()->typeArguments = typeRecord;
    }

    if (AstExprCall* node = call->as<AstExprCall>(); node && typeArguments.size != 0)
        node->typeArguments = typeArguments;

    return call;
}

// Picks the form of the arguments by the current token: a parenthesised list, one table or one
// string. Anything else is an error, which parseMethodCall can reach when no arguments follow the
// name.
AstExpr* Parser::parseFunctionArgs(AstExpr* func, bool self)
{
    const Lexeme& current = lexer.current();

    if (current.type == '(')
        return parseParenthesisedArgs(func, self);

    if (current.type == '{')
    {
        // The argument range starts after the opening brace, matching the parenthesised form,
        // which starts after "(".
        Position argStart = current.location.end;
        AstExpr* table = parseTableConstructor();
        Position argEnd = lexer.previousLocation().end;

        return withoutParentheses(allocator.alloc<AstExprCall>(
            Location(func->location, table->location), func, copy({table}), self, AstArray<AstTypeOrPack>(), Location(argStart, argEnd)));
    }

    if (current.type == Lexeme::QuotedString || current.type == Lexeme::LongString)
    {
        Location argLocation = current.location;
        AstExpr* string = parseString();

        return withoutParentheses(allocator.alloc<AstExprCall>(
            Location(func->location, string->location), func, copy({string}), self, AstArray<AstTypeOrPack>(), argLocation));
    }

    return reportFunctionArgsError(func, self);
}

// Records a call such as f"x" or f{...}: both parenthesis positions are marked missing and there
// are no commas.
AstExpr* Parser::withoutParentheses(AstExprCall* call)
{
    if (options.storeCstData)
        storeCst(call, allocator.alloc<CstExprCall>(Position::missing(), Position::missing(), AstArray<Position>()));

    return call;
}

AstExpr* Parser::parseParenthesisedArgs(AstExpr* func, bool self)
{
    Position argStart = lexer.current().location.end;

    if (func->location.end.line != lexer.current().location.begin.line)
        reportAmbiguousCallError();

    MatchLexeme matchParen = lexer.current();
    nextLexeme();

    TempVector<AstExpr*> args(scratchExpr);
    TempVector<Position> commaPositions(scratchPosition);

    // For "f()" this is already the end of the closing parenthesis. With arguments it is read
    // again after the list.
    Position argEnd = lexer.current().location.end;
    bool matched = true;

    if (lexer.current().type == ')')
    {
        nextLexeme();
    }
    else
    {
        parseExprList(args, commasIfKept(commaPositions));

        argEnd = lexer.current().location.end;
        matched = expectMatchAndConsume(')', matchParen);
    }

    AstExprCall* node = allocator.alloc<AstExprCall>(
        Location(func->location.begin, argEnd), func, copy(args), self, AstArray<AstTypeOrPack>(), Location(argStart, argEnd));

    // previousLocation is the closing parenthesis only because nothing has been consumed since it
    // was matched.
    if (options.storeCstData)
        storeCst(node,
            allocator.alloc<CstExprCall>(matchParen.position, matched ? lexer.previousLocation().begin : Position::missing(), copy(commaPositions)));

    return node;
}

// Handles "f<<T>>" where it is not part of a method call. The record is allocated first so that
// the type list can write its positions straight into it, and it is stored once the node exists.
AstExpr* Parser::parseExplicitTypeInstantiationExpr(const Position& start, AstExpr& basedOnExpr)
{
    CstExprExplicitTypeInstantiation* record =
        options.storeCstData ? allocator.alloc<CstExprExplicitTypeInstantiation>(CstTypeInstantiation()) : nullptr;

    Location endLocation;
    AstArray<AstTypeOrPack> typesOrPacks = parseTypeInstantiationExpr(record ? &record->instantiation : nullptr, &endLocation);

    AstExpr* node = allocator.alloc<AstExprInstantiate>(Location(start, endLocation.end), &basedOnExpr, typesOrPacks);

    if (record)
        storeCst(node, record);

    return node;
}

// Reads "<<T, U>>" with the first '<' current. That one is skipped here, parseTypeParams takes the
// inner "<T, U>", and the final '>' is matched here against the first '<'. Both pointers may be
// null when the caller does not need the positions.
AstArray<AstTypeOrPack> Parser::parseTypeInstantiationExpr(CstTypeInstantiation* record, Location* endLocation)
{
    MatchLexeme matchLt = lexer.current();

    // The second "<" opens the type parameter list itself.
    lexer.next();

    TempVector<Position> commaPositions(scratchPosition);

    AstArray<AstTypeOrPack> typesOrPacks =
        record ? parseTypeParams(&record->secondLessPosition, &commaPositions, &record->firstGreaterPosition) : parseTypeParams();

    if (record)
    {
        record->firstLessPosition = matchLt.position;
        record->commaPositions = copy(commaPositions);
        if (lexer.current().type == '>')
            record->secondGreaterPosition = lexer.current().location.begin;
    }

    // Read before the last '>' is consumed, so that the caller's node can end on it.
    if (endLocation)
        *endLocation = lexer.current().location;

    if (lexer.current().type == '>')
    {
        nextLexeme();
    }
    else
    {
        expectMatchAndConsumeFail(Lexeme::Type('>'), matchLt);
        expectMatchAndConsumeRecover('>', matchLt, false);
    }

    return typesOrPacks;
}

// Parses an if expression. An "elseif" becomes a nested node in the false branch: "if a then b
// elseif c then d else e" gives (a, b, (c, d, e)). The "else" is required, and there is no closing
// "end", so the node ends with its last branch.
AstExpr* Parser::parseIfElseExpr()
{
    Position start = lexer.current().location.begin;
    nextLexeme(); // if / elseif

    AstExpr* condition = parseExpr();

    bool hasThen = lexer.current().type == Lexeme::ReservedThen;
    Position thenPosition = hasThen ? lexer.current().location.begin : Position::missing();
    if (hasThen)
        nextLexeme();
    else
        expectAndConsumeFailWithLookahead(Lexeme::ReservedThen, "if then else expression");

    AstExpr* trueExpr = parseExpr();
    AstExpr* falseExpr = nullptr;
    bool hasElse = false;

    Position elsePosition = lexer.current().location.begin;
    bool isElseIf = lexer.current().type == Lexeme::ReservedElseif;

    if (isElseIf)
    {
        // The chain calls this method directly and so bypasses the counting in parseExpr; without
        // this step a long run of "elseif" could recurse without limit.
        unsigned int oldRecursionCount = recursionCounter;
        incrementRecursionCounter("expression");
        hasElse = true;
        falseExpr = parseIfElseExpr();
        recursionCounter = oldRecursionCount;
    }
    else
    {
        hasElse = lexer.current().type == Lexeme::ReservedElse;
        if (hasElse)
            nextLexeme();
        else
            expectAndConsumeFailWithLookahead(Lexeme::ReservedElse, "if then else expression");

        falseExpr = parseExpr();
    }

    AstExpr* node = allocator.alloc<AstExprIfElse>(Location(start, falseExpr->location.end), condition, hasThen, trueExpr, hasElse, falseExpr);

    if (options.storeCstData)
        storeCst(node, allocator.alloc<CstExprIfElse>(thenPosition, elsePosition, isElseIf));

    return node;
}

} // namespace Vorn
