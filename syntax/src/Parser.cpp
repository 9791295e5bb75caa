/*
 * Turns a text buffer into a syntax tree for a chunk, a single expression or a single type, and
 * gathers the errors met on the way. Each static entry point builds a Parser, whose constructor
 * already reads the first token, runs one grammar rule and then moves the collected data into the
 * result. Errors go through report into parseErrors and parsing continues; a thrown ParseError
 * ends the parse, and the entry point returns the errors without a tree. The expect helpers check
 * the lexer's current token and, on a mismatch, report first and then try to resynchronise.
 */
#include "Vorn/Parser.h"

#include "Vorn/Common.h"
#include "Vorn/StringUtils.h"

#include <string.h>

// VornRecursionLimit is sampled once for each Parser, in its constructor, while
// VornParseErrorLimit is read again on every report, so a change to the latter takes effect in the
// middle of a parse.
VORN_FASTINTVARIABLE(VornRecursionLimit, 1000)
VORN_FASTINTVARIABLE(VornTypeLengthLimit, 1000)
VORN_FASTINTVARIABLE(VornParseErrorLimit, 100)
VORN_FASTFLAGVARIABLE(VornSolverV2)
VORN_DYNAMIC_FASTFLAGVARIABLE(DebugVornReportReturnTypeVariadicWithTypeSuffix, false)
VORN_FASTFLAGVARIABLE(VornIntegerType2)
VORN_FASTFLAGVARIABLE(VornExportValueSyntax)
VORN_FASTFLAGVARIABLE(DebugVornNoInline)
VORN_FASTFLAGVARIABLE(DebugVornUserDefinedClasses)
VORN_FASTFLAGVARIABLE(VornAllowGlobalDeclarationToBeCalledClass)
VORN_FASTFLAGVARIABLE(VornDisallowExternClassInTypeDefinitions)
VORN_FASTFLAGVARIABLE(VornTableEntriesDontNeedToMatchIndent)
VORN_FASTFLAGVARIABLE(VornCstAttr)
VORN_FASTFLAGVARIABLE(VornStoreConstKeywordBegin)
VORN_FASTFLAGVARIABLE(VornNoDuplicateBinaryPrefix)
VORN_FASTFLAGVARIABLE(VornTrackPrefixLocal)

namespace
{

// Walks the linked list of registered flags of one value type. The walk does not stop at a match,
// so each flag with that name gets the version, and a list without the name is left as it was.
template<typename T>
void setVersionByName(const char* name, uint32_t version)
{
    for (Vorn::FValue<T>* flag = Vorn::FValue<T>::list; flag; flag = flag->next)
        if (strcmp(flag->name, name) == 0)
            flag->version = version;
}

// Settings written with the older spelling "VornExportValueSyntax3" still reach the flag.
// This runs after the flag definitions above, which are in the same file.
const bool exportValueSyntaxVersioned = [] {
    // Flags of different value types sit in separate lists, so the name is looked up in both.
    setVersionByName<bool>("VornExportValueSyntax", 3);
    setVersionByName<int>("VornExportValueSyntax", 3);
    // The value carries no information; it gives the constant an initialiser, which is what makes
    // the two calls run during static initialisation.
    return true;
}();

} // namespace

namespace Vorn
{

ParseError::ParseError(const Location& location, std::string message)
    : location(location)
    , message(std::move(message))
{
}

const char* ParseError::what() const throw()
{
    // The pointer refers to the member string, so it is valid only as long as this exception
    // object lives.
    return message.c_str();
}

const Location& ParseError::getLocation() const
{
    return location;
}

const std::string& ParseError::getMessage() const
{
    return message;
}

// Formats printf-style arguments into the message and throws; it never returns to the caller.
void ParseError::raise(const Location& location, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    std::string message = vformat(format, args);
    va_end(args);

    throw ParseError(location, std::move(message));
}

ParseErrors::ParseErrors(std::vector<ParseError> errors)
    : errors(std::move(errors))
{
    // The parameter has the same name as the member and was just moved from, so this-> is needed
    // to look at the filled vector. One error lends its own text; any other number gives a count,
    // such as "3 parse errors".
    if (this->errors.size() == 1)
        message = this->errors.front().what();
    else
        message = format("%d parse errors", int(this->errors.size()));
}

const char* ParseErrors::what() const throw()
{
    return message.c_str();
}

const std::vector<ParseError>& ParseErrors::getErrors() const
{
    return errors;
}

size_t Parser::countLines(const char* buffer, std::size_t bufferSize) const
{
    size_t lines = lexer.current().location.end.line;
    if (bufferSize > 0 && buffer[bufferSize - 1] != '\n')
        lines++;
    return lines;
}

template<typename Result>
void Parser::moveResultInto(Result& result, const char* buffer, std::size_t bufferSize)
{
    // The collected members are moved out below, so the Parser is finished after this call, and
    // any last error must be recorded before it.
    result.lines = countLines(buffer, bufferSize);
    result.hotcomments = std::move(hotcomments);
    result.errors = std::move(parseErrors);
    result.commentLocations = std::move(commentLocations);
    result.cstNodeMap = std::move(cstNodeMap);
}

// Used when a ParseError was thrown. The thrown error goes after those already recorded, so with a
// limit of 100 the result holds 101: the hundredth error and then the "Reached error limit"
// message. Line count and comments are not filled in.
template<typename Result>
void Parser::moveFatalResultInto(Result& result, const ParseError& error)
{
    parseErrors.push_back(error);
    result.errors = parseErrors;
    result.cstNodeMap = std::move(cstNodeMap);
}

// A returned root does not mean the text had no errors, since recorded errors leave the tree in
// place. The nodes live in the caller's allocator, which the result only points to, so it must
// outlive the result.
ParseResult Parser::parse(const char* buffer, size_t bufferSize, AstNameTable& names, Allocator& allocator, ParseOptions options)
{
    Parser p(buffer, bufferSize, names, allocator, options);
    ParseResult result;

    try
    {
        AstStatBlock* root = p.parseChunk();
        p.moveResultInto(result, buffer, bufferSize);
        result.root = root;
        result.arena = &allocator;
    }
    catch (ParseError& error)
    {
        p.moveFatalResultInto(result, error);
    }

    return result;
}

// A zero byte ends the tokens too, but only a zero byte that nothing but padding follows ends the text.
bool Parser::atEndOfText() const
{
    const Lexeme& current = lexer.current();
    return current.type == Lexeme::Eof && !current.getData();
}

// Writes to parseErrors directly instead of calling report, so it neither drops a repeated
// location nor throws at the error limit. The caller learns of leftover text from the false
// result.
bool Parser::requireEndOfFile()
{
    if (atEndOfText())
        return true;

    parseErrors.push_back(ParseError(lexer.current().location, "Expected end of file"));
    return false;
}

ParseExprResult Parser::parseExpr(const char* buffer, size_t bufferSize, AstNameTable& names, Allocator& allocator, ParseOptions options)
{
    Parser p(buffer, bufferSize, names, allocator, options);
    ParseExprResult result;

    try
    {
        AstExpr* expr = p.parseExpr(0);
        // This has to come before moveResultInto, which moves parseErrors away; an error added
        // later would not reach the result.
        bool complete = p.requireEndOfFile();
        p.moveResultInto(result, buffer, bufferSize);
        // An expression followed by leftover text is not handed out, even though it parsed; only
        // the errors tell what happened.
        result.expr = complete ? expr : nullptr;
    }
    catch (ParseError& error)
    {
        p.moveFatalResultInto(result, error);
    }

    return result;
}

ParseTypeResult Parser::parseType(const char* buffer, size_t bufferSize, AstNameTable& names, Allocator& allocator, ParseOptions options)
{
    Parser p(buffer, bufferSize, names, allocator, options);
    ParseTypeResult result;

    try
    {
        AstType* type = p.parseType(false);
        // Same order as in parseExpr: check the end first, then move the errors out.
        bool complete = p.requireEndOfFile();
        p.moveResultInto(result, buffer, bufferSize);
        result.type = complete ? type : nullptr;
    }
    catch (ParseError& error)
    {
        p.moveFatalResultInto(result, error);
    }

    return result;
}

// A fragment starts at its resume position, so locations match the surrounding document. An
// unclosedSuspect of type Eof stands for "no suspect yet", and recoveryStopTokens has one entry
// per token type so it can be indexed by type directly.
Parser::Parser(const char* buffer, size_t bufferSize, AstNameTable& names, Allocator& allocator, const ParseOptions& options)
    : options(options)
    , lexer(buffer, bufferSize, names, options.parseFragment ? options.parseFragment->resumePosition : Position(0, 0))
    , allocator(allocator)
    , recursionCounter(0)
    , recursionLimit(unsigned(FInt::VornRecursionLimit.value))
    , unclosedSuspect(Lexeme(Location(), Lexeme::Eof))
    , localMap(AstName())
    , classNames(AstName())
    , recoveryStopTokens(Lexeme::TypeCount, 0)
    , exportedValues(AstName())
    , cstNodeMap(nullptr)
{
    // The function stack starts with an entry for the top level, which accepts varargs, so there
    // is an enclosing function even outside any function body.
    functionStack.reserve(8);
    Function top;
    top.vararg = true;
    functionStack.push_back(top);

    nameSelf = names.getOrAdd("self");
    nameNumber = names.getOrAdd("number");
    nameError = names.getOrAdd("%error-id%");
    nameNil = names.getOrAdd("nil");

    // End of input is a permanent stop; without it, the search in expectMatchAndConsumeRecover
    // could keep asking for tokens at the end of the last line.
    recoveryStopTokens[Lexeme::Eof] = 1;

    // Lookahead steps over comments; nextLexeme reads them one by one, so they can be recorded.
    lexer.setSkipComments(true);
    // The flag is cleared only after this read, so hot comments ahead of the first token are
    // recorded with beforeFirstToken set and later ones without it.
    nextLexeme();
    beforeFirstToken = false;

    localStack.reserve(16);
    scratchStat.reserve(16);
    scratchExpr.reserve(16);
    scratchLocal.reserve(16);
    scratchBinding.reserve(16);

    // Seeds the locals known at the resume point, so that the fragment can refer to them. This
    // happens before parseChunk saves its mark, so restoring to that mark keeps them.
    if (options.parseFragment)
    {
        localMap = options.parseFragment->localMap;
        localStack = options.parseFragment->localStack;
    }
}

// Leftover tokens are reported but the tree is still returned, unlike parseExpr and parseType,
// which then give null.
AstStatBlock* Parser::parseChunk()
{
    unsigned int locals = saveLocals();
    AstStatBlock* root = parseBlockNoScope();
    restoreLocals(locals);

    // The text after a zero byte is refused rather than dropped, except where the error of the string
    // or comment the zero byte cut short already ends at it.
    if (!atEndOfText() && !lastErrorEndsAt(lexer.current().location.begin))
        expectAndConsumeFail(Lexeme::Eof, nullptr);

    return root;
}

// Trims only the end: "strict \r" becomes "strict", while leading blanks stay. strchr also matches
// the terminator of its search string, so trailing zero bytes are trimmed as well.
static std::string hotCommentContent(const char* text, size_t length)
{
    while (length > 0 && strchr(" \t\n\v\f\r", text[length - 1]))
        length--;
    return std::string(text, length);
}

// Kept apart from nextLexeme, so that its common path (a token that is no comment) stays small.
void Parser::readPastComments()
{
    const Lexeme* lexeme = &lexer.current();

    while (isCommentLexeme(lexeme->type))
    {
        // Locations are kept only on request, but hot comments are gathered whatever the option
        // says.
        if (options.captureComments)
            commentLocations.push_back(Comment{lexeme->type, lexeme->location});

        // The length test guards the read of the first character in an empty comment. The '!'
        // itself is left out of the stored content.
        if (lexeme->type == Lexeme::Comment && lexeme->getLength() > 0 && lexeme->getData()[0] == '!')
            hotcomments.push_back(HotComment{beforeFirstToken, lexeme->location, hotCommentContent(lexeme->getData() + 1, lexeme->getLength() - 1)});

        // An unfinished comment is left as the current token, to be reported as such.
        if (lexeme->type == Lexeme::UnfinishedComment)
            return;

        // The previous location must stay that of the last real token, because
        // expectMatchAndConsumeRecover takes its line from there. Comments are not skipped, so a
        // run of them is visited one at a time.
        lexeme = &lexer.next(/* skipComments= */ false, /* updatePrevLocation= */ false);
    }
}

// Error reporting

bool Parser::lastErrorEndsAt(const Position& position) const
{
    // Looks at the most recent error only.
    return !parseErrors.empty() && parseErrors.back().getLocation().end == position;
}

// Builds a throwaway token with an empty location just to obtain the display text of its type.
std::string Parser::describe(Lexeme::Type type)
{
    return Lexeme(Location(), type).toString();
}

// Returns normally both when the error is recorded and when it is suppressed as a repeat, but
// throws at the limit. On return parseErrors is therefore never empty, which the callers that
// store size() - 1 depend on.
void Parser::report(const Location& location, const char* format, va_list args)
{
    // Several rules may notice the same fault at one place; only the first says so.
    if (!parseErrors.empty() && location == parseErrors.back().getLocation())
        return;

    std::string message = vformat(format, args);

    // With a limit of 1 the first error is thrown itself, without a limit message after it. This
    // applies even when noErrorLimit is set.
    if (FInt::VornParseErrorLimit.value == 1)
        throw ParseError(location, std::move(message));

    parseErrors.push_back(ParseError(location, std::move(message)));

    // The error is recorded before the count is tested, so with a limit of 100 the hundredth is
    // kept and then parsing is abandoned.
    if (parseErrors.size() >= unsigned(FInt::VornParseErrorLimit.value) && !options.noErrorLimit)
        ParseError::raise(location, "Reached error limit (%d)", int(FInt::VornParseErrorLimit.value));
}

void Parser::report(const Location& location, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    report(location, format, args);
    va_end(args);
}

void Parser::reportNameError(const char* context)
{
    std::string got = lexer.current().toString();

    if (context)
        report(lexer.current().location, "Expected identifier when parsing %s, got %s", context, got.c_str());
    else
        report(lexer.current().location, "Expected identifier, got %s", got.c_str());
}

AstStatError* Parser::reportStatError(
    const Location& location, const AstArray<AstExpr*>& expressions, const AstArray<AstStat*>& statements, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    report(location, format, args);
    va_end(args);

    // The node stores the index of its message in parseErrors. If report suppressed a repeat, this
    // is the index of the earlier error at the same location.
    return allocator.alloc<AstStatError>(location, expressions, statements, unsigned(parseErrors.size() - 1));
}

AstExprError* Parser::reportExprError(const Location& location, const AstArray<AstExpr*>& expressions, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    report(location, format, args);
    va_end(args);

    return allocator.alloc<AstExprError>(location, expressions, unsigned(parseErrors.size() - 1));
}

AstTypeError* Parser::reportTypeError(const Location& location, const AstArray<AstType*>& types, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    report(location, format, args);
    va_end(args);

    return allocator.alloc<AstTypeError>(location, types, false, unsigned(parseErrors.size() - 1));
}

// Takes two locations, since the place to show the message can differ from the place the node
// occupies in the tree. The true flag sets this node apart from those of reportTypeError, which
// pass false.
AstTypeError* Parser::reportMissingTypeError(const Location& parseErrorLocation, const Location& astErrorLocation, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    report(parseErrorLocation, format, args);
    va_end(args);

    return allocator.alloc<AstTypeError>(astErrorLocation, AstArray<AstType*>{}, true, unsigned(parseErrors.size() - 1));
}

// The called expression is placed inside the error node, so the tree keeps what was parsed before
// the fault.
AstExpr* Parser::reportFunctionArgsError(AstExpr* func, bool self)
{
    const Lexeme& current = lexer.current();

    // For a self call whose next token is on a later line, that token probably belongs to the next
    // statement, so the error is put on the callee instead of on the unrelated token.
    if (self && current.location.begin.line != func->location.end.line)
        return reportExprError(func->location, copy({func}), "Expected function call arguments after '('");

    std::string got = current.toString();
    return reportExprError(Location(func->location.begin, current.location.begin), copy({func}),
        "Expected '(', '{' or <string> when parsing function call, got %s", got.c_str());
}

void Parser::reportAmbiguousCallError()
{
    report(lexer.current().location,
        "Ambiguous syntax: this looks like an argument list for a function call, but could also be a start of new statement; use ';' to "
        "separate statements");
}

// Token expectations

bool Parser::expectAndConsume(char value, const char* context)
{
    // A single-character token uses its character code as its type. Going through unsigned char
    // keeps codes above 127 from turning negative where char is signed.
    return expectAndConsume(static_cast<Lexeme::Type>(static_cast<unsigned char>(value)), context);
}

bool Parser::expectAndConsume(Lexeme::Type type, const char* context)
{
    if (lexer.current().type != type)
        return expectAndConsumeFailWithLookahead(type, context);

    nextLexeme();
    return true;
}

// Only reports; no token is consumed, whatever the name suggests.
void Parser::expectAndConsumeFail(Lexeme::Type type, const char* context)
{
    std::string expected = describe(type);
    std::string got = lexer.current().toString();

    if (context)
        report(lexer.current().location, "Expected %s when parsing %s, got %s", expected.c_str(), context, got.c_str());
    else
        report(lexer.current().location, "Expected %s, got %s", expected.c_str(), got.c_str());
}

// Returns false even if the expected token was found and consumed after a stray one. With '='
// expected and "x =" ahead, both tokens are dropped; if the second is not '=', neither is.
bool Parser::expectAndConsumeFailWithLookahead(Lexeme::Type type, const char* context)
{
    expectAndConsumeFail(type, context);

    // One stray token before the expected one is dropped together with it.
    if (lexer.lookahead().type == type)
    {
        nextLexeme();
        nextLexeme();
    }

    return false;
}

// To be called when the current token is not the closer. The report comes first because recovery
// moves the lexer on and would lose the offending token.
bool Parser::expectMatchAndConsumeMismatch(char value, const MatchLexeme& begin, bool searchForMissing)
{
    Lexeme::Type type = static_cast<Lexeme::Type>(static_cast<unsigned char>(value));

    expectMatchAndConsumeFail(type, begin);
    return expectMatchAndConsumeRecover(value, begin, searchForMissing);
}

void Parser::expectMatchAndConsumeFail(Lexeme::Type type, const MatchLexeme& begin, const char* extra)
{
    std::string expected = describe(type);
    std::string opener = describe(begin.type);
    std::string got = lexer.current().toString();
    const char* suffix = extra ? extra : "";

    if (lexer.current().location.begin.line == begin.position.line)
        report(lexer.current().location, "Expected %s (to close %s at column %d), got %s%s", expected.c_str(), opener.c_str(),
            int(begin.position.column + 1), got.c_str(), suffix);
    else
        report(lexer.current().location, "Expected %s (to close %s at line %d), got %s%s", expected.c_str(), opener.c_str(),
            int(begin.position.line + 1), got.c_str(), suffix);
}

// True means that the closer was found and consumed. Without searchForMissing only one stray token
// may stand before it.
bool Parser::expectMatchAndConsumeRecover(char value, const MatchLexeme&, bool searchForMissing)
{
    Lexeme::Type type = static_cast<Lexeme::Type>(static_cast<unsigned char>(value));

    if (!searchForMissing)
    {
        if (lexer.lookahead().type != type)
            return false;

        nextLexeme();
        nextLexeme();
        return true;
    }

    // Look for the closer on the rest of the line that ended the construct.
    unsigned int currentLine = lexer.previousLocation().end.line;

    // The closer is tested before the stop conditions, so it is accepted even on another line or
    // when marked as a stop token. For "(a b c)" failing at b, the loop skips b and c, then ')' is
    // consumed. On failure the skipped tokens stay consumed.
    while (lexer.current().type != type)
    {
        if (lexer.current().location.begin.line != currentLine || recoveryStopTokens[lexer.current().type] != 0)
            return false;

        nextLexeme();
    }

    nextLexeme();
    return true;
}

bool Parser::expectMatchEndAndConsume(Lexeme::Type type, const MatchLexeme& begin)
{
    if (lexer.current().type != type)
        return expectMatchEndAndConsumeFailWithLookahead(type, begin);

    // A misaligned closer hints at the block that was really left open, should one be missing later.
    const Position& closer = lexer.current().location.begin;
    if (closer.line != begin.position.line && closer.column != begin.position.column && unclosedSuspect.position.line < begin.position.line)
        unclosedSuspect = begin;

    nextLexeme();
    return true;
}

bool Parser::expectMatchEndAndConsumeFailWithLookahead(Lexeme::Type type, const MatchLexeme& begin)
{
    if (unclosedSuspect.type != Lexeme::Eof && begin.position.line < unclosedSuspect.position.line)
    {
        std::string suspect = describe(unclosedSuspect.type);
        std::string extra = format("; did you forget to close %s at line %d?", suspect.c_str(), int(unclosedSuspect.position.line + 1));
        expectMatchAndConsumeFail(type, begin, extra.c_str());
    }
    else
    {
        expectMatchAndConsumeFail(type, begin);
    }

    // Skips one stray token if the closer follows, and unlike expectAndConsumeFailWithLookahead
    // counts that as success.
    if (lexer.lookahead().type != type)
        return false;

    nextLexeme();
    nextLexeme();
    return true;
}

// Arena copies

AstArray<char> Parser::copy(const std::string& data)
{
    // The size is passed along, so zero bytes inside the string survive.
    return copyText(data.c_str(), data.size());
}

// Allocates one byte more for a final zero, so the data also works as a C string, but size does
// not count it. The memory comes from the parser's allocator and is not freed here.
AstArray<char> Parser::copyText(const char* data, size_t size)
{
    AstArray<char> result;
    result.data = static_cast<char*>(allocator.allocate(size + 1));
    result.size = size;
    memcpy(result.data, data, size);
    result.data[size] = 0;
    return result;
}

} // namespace Vorn
