#pragma once

#include "Vorn/Allocator.h"
#include "Vorn/Ast.h"
#include "Vorn/Cst.h"
#include "Vorn/DenseHash.h"
#include "Vorn/Lexer.h"
#include "Vorn/ParseOptions.h"
#include "Vorn/ParseResult.h"
#include "Vorn/StringUtils.h"
#include "Vorn/TempVector.h"

#include <initializer_list>
#include <optional>
#include <stdarg.h>
#include <string.h>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace Vorn
{

class Parser
{
public:
    static ParseResult parse(
        const char* buffer, std::size_t bufferSize, AstNameTable& names, Allocator& allocator, ParseOptions options = ParseOptions());
    static ParseExprResult parseExpr(
        const char* buffer, std::size_t bufferSize, AstNameTable& names, Allocator& allocator, ParseOptions options = ParseOptions());
    static ParseTypeResult parseType(
        const char* buffer, std::size_t bufferSize, AstNameTable& names, Allocator& allocator, ParseOptions options = ParseOptions());

    // Binding powers of one binary operator.
    struct BinaryOpPriority
    {
        unsigned char left, right;
    };

private:
    struct Function
    {
        bool vararg;
        unsigned int loopDepth;

        Function()
            : vararg(false)
            , loopDepth(0)
        {
        }
    };

    struct Name
    {
        AstName name;
        Location location;

        Name(const AstName& name, const Location& location)
            : name(name)
            , location(location)
        {
        }
    };

    struct Binding
    {
        Name name;
        AstType* annotation;
        Position colonPosition;
        bool isConst;

        explicit Binding(const Name& name, AstType* annotation = nullptr, Position colonPosition = Position::missing(), bool isConst = false)
            : name(name)
            , annotation(annotation)
            , colonPosition(colonPosition)
            , isConst(isConst)
        {
        }
    };

    struct MatchLexeme
    {
        Lexeme::Type type;
        Position position;

        MatchLexeme(const Lexeme& l)
            : type(l.type)
            , position(l.location.begin)
        {
        }
    };

    // Raises the recovery-stop counter of one token kind for the lifetime of the guard.
    class RecoveryStop
    {
    public:
        RecoveryStop(std::vector<unsigned int>& counters, Lexeme::Type type)
            : counter(counters[type])
        {
            ++counter;
        }

        ~RecoveryStop()
        {
            --counter;
        }

        RecoveryStop(const RecoveryStop&) = delete;
        RecoveryStop& operator=(const RecoveryStop&) = delete;

    private:
        unsigned int& counter;
    };

    Parser(const char* buffer, std::size_t bufferSize, AstNameTable& names, Allocator& allocator, const ParseOptions& options);

    // Everything the entry points move out of the parser once it has finished.
    template<typename Result>
    void moveResultInto(Result& result, const char* buffer, std::size_t bufferSize);
    template<typename Result>
    void moveFatalResultInto(Result& result, const ParseError& error);
    size_t countLines(const char* buffer, std::size_t bufferSize) const;
    // The whole text must have been used; otherwise trailing input is an error.
    bool requireEndOfFile();
    // The current token is the end of the text, not a zero byte that ends the tokens before it.
    bool atEndOfText() const;

    // chunk ::= block
    AstStatBlock* parseChunk();

    // Statements (ParseStatements.cpp)
    static bool blockFollow(const Lexeme& l);
    AstStatBlock* parseBlock();
    AstStatBlock* parseBlockNoScope();
    // Counts one level of nesting; past the limit the whole parse fails.
    void incrementRecursionCounter(const char* context)
    {
        if (++recursionCounter > recursionLimit)
            reportRecursionLimit(context);
    }
    void reportRecursionLimit(const char* context);
    AstStat* parseStat();
    AstStat* parseIf();
    AstStat* parseWhile();
    AstStat* parseRepeat();
    AstStat* parseDo();
    AstStat* parseFor();
    AstStat* parseNumericFor(const Position& start, const Binding& var);
    AstStat* parseGenericFor(const Position& start, const Binding& first);
    AstStat* parseReturn();
    AstStat* parseBreak();
    AstStat* parseContinue(const Location& start);
    AstStat* parseFunctionStat(const Location& start, const AstArray<AstAttr*>& attributes, const AstArray<CstAttrList*>& attributeLists = {});
    AstStat* parseExpressionStat();
    AstStat* parseContextualStat(const Location& start, AstName word, AstExpr* expr);
    AstStat* parseAttributeStat();
    AstStat* parseTypeAlias(const Location& start, bool exported, Position typeKeywordPosition);
    // A loop body: its locals leave scope at its end, and it counts as one loop level.
    AstStatBlock* parseLoopBody();

    // Locals, bindings and assignments (ParseStatements.cpp)
    unsigned int saveLocals() const;
    // Inline: about half the scopes closed declared no local.
    void restoreLocals(unsigned int offset)
    {
        if (localStack.size() > offset)
            unbindLocalsAbove(offset);
    }
    void unbindLocalsAbove(unsigned int offset);
    AstLocal* pushLocal(const Binding& binding);
    AstStat* parseLocal(const Location& start, Position keywordPosition, const AstArray<AstAttr*>& attributes, bool isConst,
        const AstArray<CstAttrList*>& attributeLists = {});
    AstStat* parseLocalFunction(const Location& start, Position keywordPosition, const AstArray<AstAttr*>& attributes, bool isConst,
        const AstArray<CstAttrList*>& attributeLists);
    Binding parseBinding(bool isConst);
    // Returns whether "..." ended the list, its location and its annotation.
    std::tuple<bool, Location, AstTypePack*> parseBindingList(TempVector<Binding>& result, bool allowDot3, bool isConst,
        TempVector<Position>* commaPositions = nullptr, Position* varargColonPosition = nullptr);
    AstArray<Position> extractAnnotationColonPositions(const TempVector<Binding>& bindings);
    void parseExprList(TempVector<AstExpr*>& result, TempVector<Position>* commaPositions = nullptr);
    // The comma positions to gather, when concrete syntax is kept.
    TempVector<Position>* commasIfKept(TempVector<Position>& commaPositions);
    Name parseName(const char* context);
    // An assignable target, or an error expression holding the one that is not.
    AstExpr* checkAssignable(AstExpr* expr);
    AstStat* parseAssignment(AstExpr* initial);
    static std::optional<AstExprBinary::Op> parseCompoundOp(const Lexeme& l);
    AstStat* parseCompoundAssignment(AstExpr* initial, AstExprBinary::Op op);

    // Expressions (ParseExpressions.cpp)
    AstExpr* parseExpr(unsigned int limit = 0);
    static std::optional<AstExprUnary::Op> parseUnaryOp(const Lexeme& l);
    static std::optional<AstExprBinary::Op> parseBinaryOp(const Lexeme& l);
    std::optional<AstExprUnary::Op> checkUnaryConfusables();
    // Only for a current token of '!', '&' or '|'.
    std::optional<AstExprBinary::Op> checkBinaryConfusables(const BinaryOpPriority binaryPriority[], unsigned int limit);
    std::optional<AstExprBinary::Op> parseBinaryOrConfusable(unsigned int limit);
    AstExpr* parseAssertionExpr();
    AstExpr* parseSimpleExpr();
    AstExpr* parseNameExpr(const char* context);
    AstExpr* parseFunctionName(bool& hasself, AstName& debugname);
    AstExpr* parseFunctionNamePart(AstExpr* expr, const char* context, AstName& debugname);
    AstExpr* parsePrefixExpr();
    AstExpr* parsePrimaryExpr(bool asStatement);
    Name parseIndexName(const char* context, const Position& previous);
    AstExpr* parseIndexExpr(const Position& start, AstExpr* expr);
    AstExpr* parseMethodCall(const Position& start, AstExpr* expr);
    AstExpr* parseFunctionArgs(AstExpr* func, bool self);
    AstExpr* parseParenthesisedArgs(AstExpr* func, bool self);
    // A call whose one argument is a string or a table.
    AstExpr* withoutParentheses(AstExprCall* call);
    AstExpr* parseExplicitTypeInstantiationExpr(const Position& start, AstExpr& basedOnExpr);
    AstArray<AstTypeOrPack> parseTypeInstantiationExpr(CstTypeInstantiation* record, Location* endLocation);
    AstExpr* parseIfElseExpr();

    // Literals (ParseLiterals.cpp)
    AstExpr* parseNumber();
    // Steps over the number and builds its node, or reports it malformed.
    AstExpr* finishNumber(const Location& location, double value, ConstantNumberParseResult result, const AstArray<char>& written);
    AstExpr* parseString();
    std::optional<AstArray<char>> parseCharArray();
    AstExpr* parseInterpString();
    // Builds the node; an unterminated string also reports what is missing.
    AstExpr* interpString(const Location& location, const TempVector<AstArray<char>>& strings, const TempVector<AstExpr*>& expressions,
        const TempVector<AstArray<char>>& writtenStrings, const TempVector<Position>& piecePositions, bool unterminated);
    CstExprConstantString* backquotedAsWritten(const Lexeme& string);
    AstExpr* parseTableConstructor();
    // Returns the item's positions; its separator is filled in by the caller.
    CstExprTable::Item parseTableItem(TempVector<AstExprTable::Item>& items);

    // Function bodies, generics and attributes (ParseFunctions.cpp)
    std::pair<AstExprFunction*, AstLocal*> parseFunctionBody(bool hasself, const Lexeme& matchFunction, const AstName& debugname,
        const Name* localName, const AstArray<AstAttr*>& attributes, bool isConst = false, const AstArray<CstAttrList*>& attributeLists = {});
    std::pair<AstLocal*, AstArray<AstLocal*>> prepareFunctionArguments(const Location& start, bool hasself, const TempVector<Binding>& args);
    AstTypePack* parseFunctionReturnAnnotation();
    std::pair<AstArray<AstGenericType*>, AstArray<AstGenericTypePack*>> parseGenericTypeList(
        bool withDefaultValues, Position* openPosition = nullptr, AstArray<Position>* commaPositions = nullptr, Position* closePosition = nullptr);
    AstTypePack* parseGenericPackDefault();
    AstExpr* parseAttributedFunction(const Location& start);
    // Attribute lists are gathered into `attributeLists` when it is given (their commas only when concrete syntax is kept).
    AstArray<AstAttr*> parseAttributes(AstArray<CstAttrList*>* attributeLists = nullptr);
    bool keepsAttributeRecords() const;
    void parseAttribute(TempVector<AstAttr*>& attributes);
    void parseAttrList(TempVector<AstAttr*>& attributes, TempVector<CstAttrList*>* attributeLists);
    std::tuple<AstArray<AstExpr*>, Location, Location> parseCallList(TempVector<Position>* commaPositions, Position* closePosition);
    std::optional<AstAttr::Type> validateAttribute(
        const Location& loc, const char* attributeName, const TempVector<AstAttr*>& attributes, const AstArray<AstExpr*>& args);
    static Location getAttributeStartLocation(
        const AstArray<AstAttr*>& attributes, const AstArray<CstAttrList*>& attributeLists, const Location& fallback);

    // Type annotations, declarations, classes and exports (ParseTypes.cpp, ParseDeclarations.cpp)

    // Puts a value back when the scope ends, so a fatal error cannot leave it raised.
    template<typename T>
    class SavedValue
    {
    public:
        explicit SavedValue(T& value)
            : value(value)
            , saved(value)
        {
        }

        ~SavedValue()
        {
            restore();
        }

        void restore()
        {
            value = saved;
        }

        SavedValue(const SavedValue&) = delete;
        SavedValue& operator=(const SavedValue&) = delete;

    private:
        T& value;
        T saved;
    };

    // An indexer with the positions of its brackets and colon.
    struct TableIndexerResult
    {
        AstTableIndexer* node;
        Position openBracketPosition;
        Position closeBracketPosition;
        Position colonPosition;
    };

    // A type list in parentheses: its tail pack, the token where ")" was expected, and whether it was found.
    struct ParenthesisedTypeList
    {
        AstTypePack* tail;
        Location closeLocation;
        bool matched;
    };

    // A property keyed by a string in brackets; no name when the key cannot be one.
    struct StringKeyedProperty
    {
        std::optional<AstName> name;
        Location keyLocation;
        CstExprConstantString* written = nullptr;
        Position closeBracketPosition;
        Position colonPosition;
        AstType* type = nullptr;
    };

    // What a declared function or method has after its name and generics.
    struct DeclaredSignature
    {
        bool vararg;
        Location varargLocation;
        AstTypePack* varargAnnotation;
        AstTypePack* returnTypes;
    };

    AstType* parseType(bool inDeclarationContext = false);
    std::pair<AstType*, AstTypePack*> parseSimpleType(bool allowPack, bool inDeclarationContext);
    AstType* parseTypeSuffix(AstType* type, const Location& begin);
    AstArray<AstTypeOrPack> parseTypeParams(
        Position* openPosition = nullptr, TempVector<Position>* commaPositions = nullptr, Position* closePosition = nullptr);
    AstType* parseNamedType(const Location& begin);
    AstType* parseTypeofType(const Location& begin);
    AstType* parseSingletonStringType(const Location& begin);
    CstExprConstantString* stringAsWritten(const Lexeme& string);
    std::pair<AstType*, AstTypePack*> parseFunctionType(bool allowPack, const AstArray<AstAttr*>& attributes);
    AstType* parseFunctionTypeTail(const Lexeme& begin, const AstArray<AstAttr*>& attributes, const AstArray<AstGenericType*>& generics,
        const AstArray<AstGenericTypePack*>& genericPacks, const AstArray<AstType*>& params,
        const AstArray<std::optional<AstArgumentName>>& paramNames, AstTypePack* varargAnnotation);
    ParenthesisedTypeList parseParenthesisedTypeList(const Lexeme& open, TempVector<AstType*>& types,
        TempVector<std::optional<AstArgumentName>>& names, TempVector<Position>& commaPositions, TempVector<Position>& nameColonPositions);
    AstTypePack* parseTypeList(TempVector<AstType*>& types, TempVector<std::optional<AstArgumentName>>& names, TempVector<Position>* commaPositions,
        TempVector<Position>* nameColonPositions);
    AstTypePack* parseTypePack();
    AstTypePack* parseGenericTypePack();
    AstTypePack* parseVariadicArgumentTypePack();
    AstTypePack* parseReturnType();
    AstTypePackExplicit* singleTypePack(const Location& location, AstType* type, AstTypePack* tail = nullptr);
    AstType* parseTableType(bool inDeclarationContext);
    std::pair<AstTableAccess, std::optional<Location>> parseTableAccess();
    std::optional<CstTypeTable::Item> parseTableTypeBracketItem(
        AstTableAccess access, std::optional<Location> accessLocation, TempVector<AstTableProp>& props, AstTableIndexer*& indexer);
    CstTypeTable::Item parseTableTypeProperty(
        AstTableAccess access, std::optional<Location> accessLocation, bool inDeclarationContext, TempVector<AstTableProp>& props);
    AstTableIndexer* parseArrayShorthand(const Position& start, AstTableAccess access, std::optional<Location> accessLocation);
    Position closeTableType(const MatchLexeme& matchBrace);
    bool startsStringKey();
    StringKeyedProperty parseStringKeyedProperty(const Lexeme& openBracket, const char* colonContext);
    TableIndexerResult parseTableIndexer(AstTableAccess access, std::optional<Location> accessLocation, const Lexeme& openBracket);
    CstExprTable::ItemSeparator tableSeparator() const;
    Position consumeClosingBracket(const MatchLexeme& openBracket);
    Position consumeColon(const char* context);
    void storeCst(AstNode* node, CstNode* record);

    AstStat* parseTypeFunction(const Location& start, bool exported, Position typeKeywordPosition);
    AstStat* parseDeclaration(const Location& start, const AstArray<AstAttr*>& attributes);
    AstStat* parseDeclaredFunction(const Location& start, const AstArray<AstAttr*>& attributes);
    AstStat* parseDeclaredGlobal(const Location& start);
    AstStat* parseDeclaredExternType(bool olderClassForm);
    AstDeclaredExternTypeProperty parseDeclaredExternTypeMethod(const AstArray<AstAttr*>& attributes);
    void parseDeclaredExternTypeMember(TempVector<AstDeclaredExternTypeProperty>& props, AstTableIndexer*& indexer, bool& membersEnded);
    DeclaredSignature parseDeclaredSignature(TempVector<Binding>& args, const char* openContext);
    Name parseDeclaredName(const char* context, const Location& missingLocation);
    AstStat* parseClassStat(const Location& start, bool exported);
    void parseClassMethod(TempVector<AstClassMember>& members, DenseHashSet<AstName>& memberNames, std::optional<Location> publicLocation);
    void parseClassProperty(TempVector<AstClassMember>& members, DenseHashSet<AstName>& memberNames, const Location& publicLocation);
    AstStat* parseExportValue(
        const Location& start, Position keywordPosition, const AstArray<AstAttr*>& attributes, const AstArray<CstAttrList*>& attributeLists = {});
    AstStat* exportLocalStat(AstStat* stat, const Location& keywordLocation);
    void recordExported(AstLocal* local, const char* duplicateMessage);

    // Scratch storage of type and declaration parsing; comma and name-colon positions are
    // gathered side by side, so they need storage of their own.
    std::vector<AstType*> scratchType;
    std::vector<AstTypeOrPack> scratchTypeOrPack;
    std::vector<Position> scratchPosition;
    std::vector<Position> scratchNameColonPosition;
    std::vector<std::optional<AstArgumentName>> scratchOptArgName;
    std::vector<AstArgumentName> scratchArgName;
    std::vector<AstTableProp> scratchTableProp;
    std::vector<CstTypeTable::Item> scratchCstTableItem;
    std::vector<AstDeclaredExternTypeProperty> scratchDeclaredProp;
    std::vector<AstClassMember> scratchClassMember;

    // Token expectations and error reporting (Parser.cpp)
    bool expectAndConsume(char value, const char* context = nullptr);
    bool expectAndConsume(Lexeme::Type type, const char* context = nullptr);
    void expectAndConsumeFail(Lexeme::Type type, const char* context);
    bool expectAndConsumeFailWithLookahead(Lexeme::Type type, const char* context);

    // Inline, as nearly every closing bracket matches: the mismatch path is out of line.
    bool expectMatchAndConsume(char value, const MatchLexeme& begin, bool searchForMissing = false)
    {
        if (lexer.current().type == Lexeme::Type(static_cast<unsigned char>(value)))
        {
            nextLexeme();
            return true;
        }
        return expectMatchAndConsumeMismatch(value, begin, searchForMissing);
    }
    bool expectMatchAndConsumeMismatch(char value, const MatchLexeme& begin, bool searchForMissing);
    void expectMatchAndConsumeFail(Lexeme::Type type, const MatchLexeme& begin, const char* extra = nullptr);
    bool expectMatchAndConsumeRecover(char value, const MatchLexeme& begin, bool searchForMissing);

    bool expectMatchEndAndConsume(Lexeme::Type type, const MatchLexeme& begin);
    bool expectMatchEndAndConsumeFailWithLookahead(Lexeme::Type type, const MatchLexeme& begin);

    template<typename T>
    AstArray<T> copy(const T* data, std::size_t size);
    template<typename T>
    AstArray<T> copy(const TempVector<T>& data);
    template<typename T>
    AstArray<T> copy(std::initializer_list<T> data);
    AstArray<char> copy(const std::string& data);
    // A zero-terminated copy of the text, which the terminator does not count in.
    AstArray<char> copyText(const char* data, std::size_t size);

    void report(const Location& location, const char* format, va_list args) VORN_PRINTF_ATTR(3, 0);
    bool lastErrorEndsAt(const Position& position) const;
    void report(const Location& location, const char* format, ...) VORN_PRINTF_ATTR(3, 4);

    void reportNameError(const char* context);

    AstStatError* reportStatError(const Location& location, const AstArray<AstExpr*>& expressions, const AstArray<AstStat*>& statements,
        const char* format, ...) VORN_PRINTF_ATTR(5, 6);
    AstExprError* reportExprError(const Location& location, const AstArray<AstExpr*>& expressions, const char* format, ...) VORN_PRINTF_ATTR(4, 5);
    AstTypeError* reportTypeError(const Location& location, const AstArray<AstType*>& types, const char* format, ...) VORN_PRINTF_ATTR(4, 5);
    AstTypeError* reportMissingTypeError(const Location& parseErrorLocation, const Location& astErrorLocation, const char* format, ...)
        VORN_PRINTF_ATTR(4, 5);

    AstExpr* reportFunctionArgsError(AstExpr* func, bool self);
    void reportAmbiguousCallError();

    // Inline, as the parser reads every token through here: its common path is a call and a test.
    void nextLexeme()
    {
        if (isCommentLexeme(lexer.next(/* skipComments= */ false, /* updatePrevLocation= */ true).type))
            readPastComments();
    }
    static bool isCommentLexeme(Lexeme::Type type)
    {
        return type == Lexeme::Comment || type == Lexeme::LongComment || type == Lexeme::UnfinishedComment;
    }
    // Records the comments from the current token on and steps over them; an unfinished one stays current.
    void readPastComments();

    // The text of a token kind, as messages print an expected token.
    static std::string describe(Lexeme::Type type);

    ParseOptions options;

    Lexer lexer;
    Allocator& allocator;

    std::vector<Comment> commentLocations;
    std::vector<HotComment> hotcomments;

    bool beforeFirstToken = true;

    unsigned int recursionCounter;
    // The recursion limit flag as the parse began.
    const unsigned int recursionLimit;

    AstName nameSelf;
    AstName nameNumber;
    AstName nameError;
    AstName nameNil;

    MatchLexeme unclosedSuspect;

    std::vector<Function> functionStack;
    size_t typeFunctionDepth = 0;

    DenseHashMap<AstName, AstLocal*> localMap;
    std::vector<AstLocal*> localStack;

    DenseHashSet<AstName> classNames;

    std::vector<ParseError> parseErrors;

    std::vector<unsigned int> recoveryStopTokens;

    DenseHashMap<AstName, Location> exportedValues;
    bool sawTopLevelReturn = false;

    std::vector<AstStat*> scratchStat;
    std::vector<AstArray<char>> scratchString;
    std::vector<AstExpr*> scratchExpr;
    std::vector<AstExprTable::Item> scratchItem;
    std::vector<AstLocal*> scratchLocal;
    std::vector<Binding> scratchBinding;
    std::vector<AstAttr*> scratchAttr;
    std::vector<AstGenericType*> scratchGenericTypes;
    std::vector<AstGenericTypePack*> scratchGenericTypePacks;
    std::vector<CstExprTable::Item> scratchCstItem;
    std::vector<CstAttrList*> scratchCstAttrList;
    // Interpolated pieces as written, gathered beside the decoded ones.
    std::vector<AstArray<char>> scratchWrittenString;

    std::string scratchText;

    CstNodeMap cstNodeMap;
};

template<typename T>
inline AstArray<T> Parser::copy(const T* data, size_t size)
{
    AstArray<T> result;
    result.data = size ? static_cast<T*>(allocator.allocate(sizeof(T) * size)) : nullptr;
    result.size = size;

    // Arena objects are trivially destructible, so copy-construction is all they need.
    if constexpr (std::is_trivially_copyable_v<T>)
    {
        // Most lists hold one or two items: a copy of known size is a move or two, not a call.
        if (size == 1)
            memcpy(result.data, data, sizeof(T));
        else if (size == 2)
            memcpy(result.data, data, sizeof(T) * 2);
        else if (size)
            memcpy(result.data, data, sizeof(T) * size);
    }
    else
    {
        for (size_t i = 0; i < size; ++i)
            new (result.data + i) T(data[i]);
    }

    return result;
}

template<typename T>
inline AstArray<T> Parser::copy(const TempVector<T>& data)
{
    return copy(data.empty() ? nullptr : &data[0], data.size());
}

template<typename T>
inline AstArray<T> Parser::copy(std::initializer_list<T> data)
{
    return copy(data.size() ? data.begin() : nullptr, data.size());
}

} // namespace Vorn
