/*
 * Defines plain data records that note where punctuation and keywords stood and how literals were
 * spelled. A record that derives from CstNode gets a kind index at construction, and code holding
 * only a CstNode pointer tests it with is() or recovers the concrete type with as(). The indices
 * come from one shared counter, advanced once for each kind whose index is used. Constructors take
 * positions and arrays already gathered, while CstExprFunction and the table items start with
 * absent positions and are filled in afterwards. Attribute lists and type instantiations have no
 * index, so they are reached only through the records that hold them.
 */
#pragma once

#include "Vorn/Allocator.h"
#include "Vorn/Location.h"

namespace Vorn
{

// Kind indices of the concrete-syntax records, numbered like the syntax tree's class
// indices but from a counter of their own.
extern int gCstRttiIndex;

// Maps a record type to its kind index. Each T gets its own `value`, and two types share one only
// if they are the same type.
template<typename T>
struct CstRtti
{
    static const int value;
};

// Runs during static initialisation, once per T whose value is used, in no fixed order between
// types. The numbers can therefore differ from build to build and must not be stored or written as
// literals in a switch. Until its initialiser has run, a value reads as 0, so records should not
// be built or tested from other static initialisers.
template<typename T>
const int CstRtti<T>::value = ++gCstRttiIndex;

// The head of every concrete-syntax record. Records keep the token positions and literal
// texts that the syntax tree drops; a token that is not there has Position::missing().
struct CstNode
{
    // The index has to be CstRtti<T>::value of the very type being constructed. as() relies on
    // that match alone for its static_cast, so a wrong index would yield a pointer to the wrong
    // type.
    explicit CstNode(int classIndex)
        : classIndex(classIndex)
    {
    }

    template<typename T>
    bool is() const
    {
        // An exact match, with no notion of related kinds: a CstExprTypeAssertion is not a
        // CstExprOp, although both hold just an operator position.
        return classIndex == CstRtti<T>::value;
    }

    template<typename T>
    T* as()
    {
        // CstNode has no virtual functions, so dynamic_cast cannot be used here; the index test
        // stands in for it. A mismatch gives null, but the call itself needs a non-null record.
        return is<T>() ? static_cast<T*>(this) : nullptr;
    }

    template<typename T>
    const T* as() const
    {
        return is<T>() ? static_cast<const T*>(this) : nullptr;
    }

    int classIndex;
};

// ---------------------------------------------------------------------------------------
// Parts of other records; they have no kind index.
// ---------------------------------------------------------------------------------------

// One "@[ ... ]" attribute list.
struct CstAttrList
{
    // Not a CstNode: is() and as() do not apply, and holders refer to it as CstAttrList directly.
    CstAttrList(Position openPosition, Position closePosition, const AstArray<Position>& commaPositions);

    Position openPosition;
    // Absent when "]" was not matched.
    Position closePosition;
    AstArray<Position> commaPositions;
};

// The "<<" ... ">>" of explicit type arguments; all absent when none were written.
struct CstTypeInstantiation
{
    // Two positions for "<<" because Lexeme::Type has no kind for it: each "<" arrives as a
    // one-character token. The same goes for ">>" below.
    Position firstLessPosition = Position::missing();
    Position secondLessPosition = Position::missing();
    AstArray<Position> commaPositions;
    Position firstGreaterPosition = Position::missing();
    Position secondGreaterPosition = Position::missing();
};

// ---------------------------------------------------------------------------------------
// Attributes
// ---------------------------------------------------------------------------------------

struct CstAttr : CstNode
{
    explicit CstAttr(bool ownToken);

    // False for an argument-less name inside a bracketed list and for the placeholder of an empty list.
    bool ownToken;
};

// A kind apart from CstAttr, so code that handles attributes has to test for both.
struct CstParametrizedAttr : CstNode
{
    CstParametrizedAttr(Position openParenPosition, Position closeParenPosition, const AstArray<Position>& commaPositions);

    Position openParenPosition;
    Position closeParenPosition;
    AstArray<Position> commaPositions;
};

// ---------------------------------------------------------------------------------------
// Expressions
// ---------------------------------------------------------------------------------------

struct CstExprGroup : CstNode
{
    // Records the closing parenthesis alone; the opening one cannot be had from this record.
    explicit CstExprGroup(Position closeParenPosition);

    Position closeParenPosition;
};

// The value cannot give back the spelling: `1000` and `1e3` are the same number but different
// source text.
struct CstExprConstantNumber : CstNode
{
    explicit CstExprConstantNumber(const AstArray<char>& sourceText);

    // The literal as written.
    AstArray<char> sourceText;
};

struct CstExprConstantInteger : CstNode
{
    explicit CstExprConstantInteger(const AstArray<char>& sourceText);

    AstArray<char> sourceText;
};

struct CstExprConstantString : CstNode
{
    // Not interchangeable with Lexeme::QuoteStyle, which knows only single and double quotes. Long
    // and interpolated strings are lexeme kinds of their own, so the style has to be chosen from
    // the kind as well.
    enum QuoteStyle
    {
        SingleQuotes = 0,
        DoubleQuotes = 1,
        LongBrackets = 2,
        // Also used for text that is not a quoted string.
        BackQuotes = 3,
    };

    // Escapes stay undecoded: the source `"a\n"` has three characters of text, namely a, a
    // backslash and n. For `[==[x]==]` the text is `x` and the depth 2.
    CstExprConstantString(const AstArray<char>& sourceText, QuoteStyle quoteStyle, unsigned blockDepth);

    // The text between the quotes as written.
    AstArray<char> sourceText;
    // Check this before blockDepth: a depth of 0 fits both `[[x]]` and an ordinary quoted string.
    QuoteStyle quoteStyle;
    // The number of "=" between long brackets; 0 otherwise.
    unsigned blockDepth;
};

struct CstExprCall : CstNode
{
    // Leaves typeArguments null; a call with explicit type arguments needs it set after
    // construction.
    CstExprCall(Position openParenPosition, Position closeParenPosition, const AstArray<Position>& argumentCommaPositions);

    Position openParenPosition;
    Position closeParenPosition;
    AstArray<Position> argumentCommaPositions;
    // Null unless explicit type arguments were written.
    CstTypeInstantiation* typeArguments = nullptr;
};

struct CstExprIndexExpr : CstNode
{
    CstExprIndexExpr(Position openBracketPosition, Position closeBracketPosition);

    Position openBracketPosition;
    Position closeBracketPosition;
};

// Built empty and filled in field by field as the function is parsed.
struct CstExprFunction : CstNode
{
    // Positions start as missing(), so a function whose parsing stops early still reads as having
    // those tokens absent.
    CstExprFunction();

    AstArray<CstAttrList*> attributeLists;
    Position keywordPosition = Position::missing();
    Position genericsOpenPosition = Position::missing();
    AstArray<Position> genericsCommaPositions;
    Position genericsClosePosition = Position::missing();
    AstArray<Position> parameterColonPositions;
    AstArray<Position> parameterCommaPositions;
    Position varargColonPosition = Position::missing();
    Position returnColonPosition = Position::missing();
};

struct CstExprTable : CstNode
{
    // For `{1, 2; 3}` the items carry Comma, Semicolon and None in turn. None belongs to an item
    // with nothing after it, whose separatorPosition stays absent.
    enum ItemSeparator
    {
        Comma = 0,
        Semicolon = 1,
        None = 2,
    };

    // Positions that do not apply to the item's kind are absent.
    struct Item
    {
        // "[" and "]" of a general item.
        Position openBracketPosition = Position::missing();
        Position closeBracketPosition = Position::missing();
        // "=" of a record or general item.
        Position equalsPosition = Position::missing();
        ItemSeparator separator = None;
        Position separatorPosition = Position::missing();
    };

    // An item left at its defaults is a bare value. In `{[k] = v, x = 1}` the first item has
    // brackets, "=" and a Comma, the second only "=".
    explicit CstExprTable(const AstArray<Item>& items);

    AstArray<Item> items;
};

// For unary and binary operators.
struct CstExprOp : CstNode
{
    explicit CstExprOp(Position operatorPosition);

    Position operatorPosition;
};

struct CstExprTypeAssertion : CstNode
{
    explicit CstExprTypeAssertion(Position operatorPosition);

    // The "::".
    Position operatorPosition;
};

struct CstExprIfElse : CstNode
{
    CstExprIfElse(Position thenPosition, Position elsePosition, bool isElseIf);

    Position thenPosition;
    Position elsePosition;
    // `elseif` is a single token (ReservedElseif) while `else if` is two, so a position alone
    // could not show which was written.
    bool isElseIf;
};

struct CstExprInterpString : CstNode
{
    // The two arrays run in parallel, one entry per string section. A string with two embedded
    // expressions is read as InterpolatedBegin, InterpolatedMid and InterpolatedEnd, which makes
    // three pieces.
    CstExprInterpString(const AstArray<AstArray<char>>& pieceTexts, const AstArray<Position>& piecePositions);

    // Each piece as written.
    AstArray<AstArray<char>> pieceTexts;
    AstArray<Position> piecePositions;
};

struct CstExprExplicitTypeInstantiation : CstNode
{
    explicit CstExprExplicitTypeInstantiation(const CstTypeInstantiation& instantiation);

    // Held by value, unlike the pointer in CstExprCall, since here the type arguments are the
    // reason for the record.
    CstTypeInstantiation instantiation;
};

// ---------------------------------------------------------------------------------------
// Statements
// ---------------------------------------------------------------------------------------

// Describes the block of a do statement.
struct CstStatDo : CstNode
{
    CstStatDo(Position bodyStartPosition, Position endPosition);

    Position bodyStartPosition;
    Position endPosition;
};

struct CstStatRepeat : CstNode
{
    explicit CstStatRepeat(Position untilPosition);

    Position untilPosition;
};

struct CstStatReturn : CstNode
{
    explicit CstStatReturn(const AstArray<Position>& commaPositions);

    AstArray<Position> commaPositions;
};

struct CstStatLocal : CstNode
{
    // All three arrays have the same type, so swapped arguments still compile; keep the order
    // colons, name commas, value commas. The comma counts are independent: `local a, b = f()` has
    // one between names and none between values.
    CstStatLocal(
        const AstArray<Position>& colonPositions, const AstArray<Position>& nameCommaPositions, const AstArray<Position>& valueCommaPositions);

    // The ":" before each variable's annotation.
    AstArray<Position> colonPositions;
    AstArray<Position> nameCommaPositions;
    AstArray<Position> valueCommaPositions;
};

struct CstStatFor : CstNode
{
    // Arguments follow source order. In `for i = 1, 10 do` the colon and the step comma are
    // absent; `for i = 1, 10, 2 do` has both commas.
    CstStatFor(Position colonPosition, Position equalsPosition, Position firstCommaPosition, Position stepCommaPosition);

    Position colonPosition;
    Position equalsPosition;
    Position firstCommaPosition;
    Position stepCommaPosition;
};

struct CstStatForIn : CstNode
{
    // Takes its arrays in the same order as CstStatLocal, with the same risk of a silent swap.
    CstStatForIn(
        const AstArray<Position>& colonPositions, const AstArray<Position>& nameCommaPositions, const AstArray<Position>& valueCommaPositions);

    AstArray<Position> colonPositions;
    AstArray<Position> nameCommaPositions;
    AstArray<Position> valueCommaPositions;
};

struct CstStatAssign : CstNode
{
    CstStatAssign(const AstArray<Position>& targetCommaPositions, Position equalsPosition, const AstArray<Position>& valueCommaPositions);

    AstArray<Position> targetCommaPositions;
    Position equalsPosition;
    AstArray<Position> valueCommaPositions;
};

struct CstStatCompoundAssign : CstNode
{
    // One position is enough, as the lexer reads an operator such as `+=` as a single token.
    explicit CstStatCompoundAssign(Position operatorPosition);

    Position operatorPosition;
};

struct CstStatFunction : CstNode
{
    explicit CstStatFunction(Position functionKeywordPosition);
    CstStatFunction(const AstArray<CstAttrList*>& attributeLists, Position functionKeywordPosition);

    AstArray<CstAttrList*> attributeLists;
    Position functionKeywordPosition;
};

struct CstStatLocalFunction : CstNode
{
    // Both parameters are positions, so the compiler will not notice them reversed: `local` comes
    // first, then `function`.
    CstStatLocalFunction(Position localKeywordPosition, Position functionKeywordPosition);
    CstStatLocalFunction(const AstArray<CstAttrList*>& attributeLists, Position localKeywordPosition, Position functionKeywordPosition);

    AstArray<CstAttrList*> attributeLists;
    Position localKeywordPosition;
    Position functionKeywordPosition;
};

struct CstGenericType : CstNode
{
    explicit CstGenericType(Position defaultEqualsPosition);

    // Absent when the parameter has no default.
    Position defaultEqualsPosition;
};

struct CstGenericTypePack : CstNode
{
    CstGenericTypePack(Position ellipsisPosition, Position defaultEqualsPosition);

    Position ellipsisPosition;
    Position defaultEqualsPosition;
};

struct CstStatTypeAlias : CstNode
{
    CstStatTypeAlias(Position typeKeywordPosition, Position genericsOpenPosition, const AstArray<Position>& genericsCommaPositions,
        Position genericsClosePosition, Position equalsPosition);

    // `type` has no reserved kind in Lexeme::Type, so this is the position of an ordinary Name
    // token.
    Position typeKeywordPosition;
    Position genericsOpenPosition;
    AstArray<Position> genericsCommaPositions;
    Position genericsClosePosition;
    Position equalsPosition;
};

struct CstStatTypeFunction : CstNode
{
    CstStatTypeFunction(Position typeKeywordPosition, Position functionKeywordPosition);

    Position typeKeywordPosition;
    Position functionKeywordPosition;
};

// ---------------------------------------------------------------------------------------
// Type annotations and type packs
// ---------------------------------------------------------------------------------------

struct CstTypeReference : CstNode
{
    // For `m.T<A, B>` the dot, both angle brackets and one comma are present; for a plain `T` the
    // three positions are absent.
    CstTypeReference(Position prefixDotPosition, Position parametersOpenPosition, const AstArray<Position>& parameterCommaPositions,
        Position parametersClosePosition);

    Position prefixDotPosition;
    Position parametersOpenPosition;
    AstArray<Position> parameterCommaPositions;
    Position parametersClosePosition;
};

struct CstTypeTable : CstNode
{
    // Brackets do not settle the kind: `[string]: number` is an indexer and `["a b"]: number` a
    // string-keyed property, so test `kind` itself.
    enum ItemKind
    {
        IndexerEntry = 0,
        NamedProperty = 1,
        StringKeyProperty = 2,
    };

    using ItemSeparator = CstExprTable::ItemSeparator;

    struct Item
    {
        ItemKind kind = NamedProperty;
        Position openBracketPosition = Position::missing();
        Position closeBracketPosition = Position::missing();
        Position colonPosition = Position::missing();
        // The alias brings in the type's name but not its enumerators, hence the qualification
        // with CstExprTable.
        ItemSeparator separator = CstExprTable::None;
        Position separatorPosition = Position::missing();
        // The key of a string-keyed property; null otherwise.
        CstExprConstantString* keyString = nullptr;
        // Where that key's string token begins; absent otherwise.
        Position keyStringPosition = Position::missing();
    };

    CstTypeTable(const AstArray<Item>& items, bool arrayShorthand);

    AstArray<Item> items;
    // Braces around a single type.
    bool arrayShorthand;
};

struct CstTypeFunction : CstNode
{
    // Arguments follow source order. `<T>(x: T, y: T) -> T` has no generics comma, two parameter
    // colons and one parameter comma.
    CstTypeFunction(Position genericsOpenPosition, const AstArray<Position>& genericsCommaPositions, Position genericsClosePosition,
        Position parametersOpenPosition, const AstArray<Position>& parameterColonPositions, const AstArray<Position>& parameterCommaPositions,
        Position parametersClosePosition, Position arrowPosition);

    Position genericsOpenPosition;
    AstArray<Position> genericsCommaPositions;
    Position genericsClosePosition;
    Position parametersOpenPosition;
    AstArray<Position> parameterColonPositions;
    AstArray<Position> parameterCommaPositions;
    Position parametersClosePosition;
    Position arrowPosition;
};

struct CstTypeTypeof : CstNode
{
    CstTypeTypeof(Position openParenPosition, Position closeParenPosition);

    Position openParenPosition;
    Position closeParenPosition;
};

struct CstTypeUnion : CstNode
{
    // `| A | B` has a leading separator and one more in the array; `A | B` has the same single
    // array entry and an absent leading position.
    CstTypeUnion(Position leadingSeparatorPosition, const AstArray<Position>& separatorPositions);

    // A separator written before the first member.
    Position leadingSeparatorPosition;
    AstArray<Position> separatorPositions;
};

struct CstTypeIntersection : CstNode
{
    CstTypeIntersection(Position leadingSeparatorPosition, const AstArray<Position>& separatorPositions);

    Position leadingSeparatorPosition;
    AstArray<Position> separatorPositions;
};

// Same fields and text rules as CstExprConstantString but a different kind, so
// as<CstExprConstantString>() gives null for it.
struct CstTypeSingletonString : CstNode
{
    CstTypeSingletonString(const AstArray<char>& sourceText, CstExprConstantString::QuoteStyle quoteStyle, unsigned blockDepth);

    AstArray<char> sourceText;
    CstExprConstantString::QuoteStyle quoteStyle;
    unsigned blockDepth;
};

struct CstTypeGroup : CstNode
{
    explicit CstTypeGroup(Position closeParenPosition);

    Position closeParenPosition;
};

struct CstTypePackExplicit : CstNode
{
    // Both positions absent and no commas.
    CstTypePackExplicit();
    CstTypePackExplicit(Position openParenPosition, Position closeParenPosition, const AstArray<Position>& commaPositions);

    // These two have no default initialiser, so any constructor added here must set both, with
    // missing() for a pack written without parentheses.
    Position openParenPosition;
    Position closeParenPosition;
    AstArray<Position> commaPositions;
};

struct CstTypePackGeneric : CstNode
{
    explicit CstTypePackGeneric(Position ellipsisPosition);

    Position ellipsisPosition;
};

} // namespace Vorn
