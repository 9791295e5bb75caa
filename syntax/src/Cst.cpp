/*
 * Builds the records that keep token positions and literal source text beside a syntax tree, such
 * as where a comma, bracket or keyword stood. Each record built on CstNode hands the index of its
 * own type, CstRtti of that type, to the base, and then stores what the caller measured. The
 * constructor bodies are empty: counts, order and presence of tokens are not checked here, so the
 * caller answers for them. Many parameters share the type Position or an array of it, so two
 * swapped arguments still compile.
 */
#include "Vorn/Cst.h"

namespace Vorn
{

// The constant initialiser sets this to zero before any dynamic initialisation in the program
// runs, so start-up code in other translation units can already read it.
int gCstRttiIndex = 0;

// Instantiated here so that every record kind has its index, used anywhere or not.
template struct CstRtti<CstAttr>;
// An explicit instantiation also instantiates the static data members of the template, which
// merely naming the type would not do. A new record kind needs its own line in this list, and only
// one, since a second definition for the same type is ill-formed.
template struct CstRtti<CstParametrizedAttr>;
template struct CstRtti<CstExprGroup>;
template struct CstRtti<CstExprConstantNumber>;
template struct CstRtti<CstExprConstantInteger>;
template struct CstRtti<CstExprConstantString>;
template struct CstRtti<CstExprCall>;
template struct CstRtti<CstExprIndexExpr>;
template struct CstRtti<CstExprFunction>;
template struct CstRtti<CstExprTable>;
template struct CstRtti<CstExprOp>;
template struct CstRtti<CstExprTypeAssertion>;
template struct CstRtti<CstExprIfElse>;
template struct CstRtti<CstExprInterpString>;
template struct CstRtti<CstExprExplicitTypeInstantiation>;
template struct CstRtti<CstStatDo>;
template struct CstRtti<CstStatRepeat>;
template struct CstRtti<CstStatReturn>;
template struct CstRtti<CstStatLocal>;
template struct CstRtti<CstStatFor>;
template struct CstRtti<CstStatForIn>;
template struct CstRtti<CstStatAssign>;
template struct CstRtti<CstStatCompoundAssign>;
template struct CstRtti<CstStatFunction>;
template struct CstRtti<CstStatLocalFunction>;
template struct CstRtti<CstGenericType>;
template struct CstRtti<CstGenericTypePack>;
template struct CstRtti<CstStatTypeAlias>;
template struct CstRtti<CstStatTypeFunction>;
template struct CstRtti<CstTypeReference>;
template struct CstRtti<CstTypeTable>;
template struct CstRtti<CstTypeFunction>;
template struct CstRtti<CstTypeTypeof>;
template struct CstRtti<CstTypeUnion>;
template struct CstRtti<CstTypeIntersection>;
template struct CstRtti<CstTypeSingletonString>;
template struct CstRtti<CstTypeGroup>;
template struct CstRtti<CstTypePackExplicit>;
template struct CstRtti<CstTypePackGeneric>;

// Unlike the records below, this one passes no kind index to a CstNode base and has no entry in
// the list above. The function statements refer to it through arrays of pointers. In each
// initialiser the outer name is the field and the inner one the parameter that hides it.
CstAttrList::CstAttrList(Position openPosition, Position closePosition, const AstArray<Position>& commaPositions)
    : openPosition(openPosition)
    , closePosition(closePosition)
    , commaPositions(commaPositions)
{
}

CstAttr::CstAttr(bool ownToken)
    : CstNode(CstRtti<CstAttr>::value)
    , ownToken(ownToken)
{
}

// The commas are kept apart from the parentheses. Their number is not compared with the number of
// arguments, which this constructor never sees.
CstParametrizedAttr::CstParametrizedAttr(Position openParenPosition, Position closeParenPosition, const AstArray<Position>& commaPositions)
    : CstNode(CstRtti<CstParametrizedAttr>::value)
    , openParenPosition(openParenPosition)
    , closeParenPosition(closeParenPosition)
    , commaPositions(commaPositions)
{
}

CstExprGroup::CstExprGroup(Position closeParenPosition)
    : CstNode(CstRtti<CstExprGroup>::value)
    , closeParenPosition(closeParenPosition)
{
}

CstExprConstantNumber::CstExprConstantNumber(const AstArray<char>& sourceText)
    : CstNode(CstRtti<CstExprConstantNumber>::value)
    , sourceText(sourceText)
{
}

// The payload is the same as for CstExprConstantNumber, so the kind index is what tells the two
// records apart.
CstExprConstantInteger::CstExprConstantInteger(const AstArray<char>& sourceText)
    : CstNode(CstRtti<CstExprConstantInteger>::value)
    , sourceText(sourceText)
{
}

// blockDepth is stored whatever the quote style is, so a reader should look at quoteStyle before
// giving the depth a meaning.
CstExprConstantString::CstExprConstantString(const AstArray<char>& sourceText, QuoteStyle quoteStyle, unsigned blockDepth)
    : CstNode(CstRtti<CstExprConstantString>::value)
    , sourceText(sourceText)
    , quoteStyle(quoteStyle)
    , blockDepth(blockDepth)
{
}

CstExprCall::CstExprCall(Position openParenPosition, Position closeParenPosition, const AstArray<Position>& argumentCommaPositions)
    : CstNode(CstRtti<CstExprCall>::value)
    , openParenPosition(openParenPosition)
    , closeParenPosition(closeParenPosition)
    , argumentCommaPositions(argumentCommaPositions)
{
}

CstExprIndexExpr::CstExprIndexExpr(Position openBracketPosition, Position closeBracketPosition)
    : CstNode(CstRtti<CstExprIndexExpr>::value)
    , openBracketPosition(openBracketPosition)
    , closeBracketPosition(closeBracketPosition)
{
}

// Only the kind index is set here. Any field of this record starts from its default initialisation
// and has to be filled in after construction.
CstExprFunction::CstExprFunction()
    : CstNode(CstRtti<CstExprFunction>::value)
{
}

// Item is looked up in the scope of CstExprTable because it follows the qualified constructor
// name. The constructor of CstTypeTable finds its own Item in the same way.
CstExprTable::CstExprTable(const AstArray<Item>& items)
    : CstNode(CstRtti<CstExprTable>::value)
    , items(items)
{
}

// Keeps where the operator stands, not which operator it is.
CstExprOp::CstExprOp(Position operatorPosition)
    : CstNode(CstRtti<CstExprOp>::value)
    , operatorPosition(operatorPosition)
{
}

CstExprTypeAssertion::CstExprTypeAssertion(Position operatorPosition)
    : CstNode(CstRtti<CstExprTypeAssertion>::value)
    , operatorPosition(operatorPosition)
{
}

CstExprIfElse::CstExprIfElse(Position thenPosition, Position elsePosition, bool isElseIf)
    : CstNode(CstRtti<CstExprIfElse>::value)
    , thenPosition(thenPosition)
    , elsePosition(elsePosition)
    , isElseIf(isElseIf)
{
}

// The texts and the positions arrive as two separate arrays whose lengths are not compared, so
// code that walks them in step relies on the caller to have filled both alike.
CstExprInterpString::CstExprInterpString(const AstArray<AstArray<char>>& pieceTexts, const AstArray<Position>& piecePositions)
    : CstNode(CstRtti<CstExprInterpString>::value)
    , pieceTexts(pieceTexts)
    , piecePositions(piecePositions)
{
}

CstExprExplicitTypeInstantiation::CstExprExplicitTypeInstantiation(const CstTypeInstantiation& instantiation)
    : CstNode(CstRtti<CstExprExplicitTypeInstantiation>::value)
    , instantiation(instantiation)
{
}

CstStatDo::CstStatDo(Position bodyStartPosition, Position endPosition)
    : CstNode(CstRtti<CstStatDo>::value)
    , bodyStartPosition(bodyStartPosition)
    , endPosition(endPosition)
{
}

CstStatRepeat::CstStatRepeat(Position untilPosition)
    : CstNode(CstRtti<CstStatRepeat>::value)
    , untilPosition(untilPosition)
{
}

CstStatReturn::CstStatReturn(const AstArray<Position>& commaPositions)
    : CstNode(CstRtti<CstStatReturn>::value)
    , commaPositions(commaPositions)
{
}

// Commas between names and commas between values go into separate arrays: "local a, b = 1, 2, 3"
// has one on the left and two on the right. All three parameters have the same type, so their
// order matters at every call.
CstStatLocal::CstStatLocal(
    const AstArray<Position>& colonPositions, const AstArray<Position>& nameCommaPositions, const AstArray<Position>& valueCommaPositions)
    : CstNode(CstRtti<CstStatLocal>::value)
    , colonPositions(colonPositions)
    , nameCommaPositions(nameCommaPositions)
    , valueCommaPositions(valueCommaPositions)
{
}

// The parameters follow source order. In "for i = 1, 10, 2", counting columns from 0, the equals
// sign is at 6, the first comma at 9 and the step comma at 13. A part the source lacks, like the
// colon here, still needs an argument.
CstStatFor::CstStatFor(Position colonPosition, Position equalsPosition, Position firstCommaPosition, Position stepCommaPosition)
    : CstNode(CstRtti<CstStatFor>::value)
    , colonPosition(colonPosition)
    , equalsPosition(equalsPosition)
    , firstCommaPosition(firstCommaPosition)
    , stepCommaPosition(stepCommaPosition)
{
}

CstStatForIn::CstStatForIn(
    const AstArray<Position>& colonPositions, const AstArray<Position>& nameCommaPositions, const AstArray<Position>& valueCommaPositions)
    : CstNode(CstRtti<CstStatForIn>::value)
    , colonPositions(colonPositions)
    , nameCommaPositions(nameCommaPositions)
    , valueCommaPositions(valueCommaPositions)
{
}

// The equals sign divides the two comma arrays. In "a, b = 1, 2", counting columns from 0, the
// target comma is at 1, the equals sign at 5 and the value comma at 8.
CstStatAssign::CstStatAssign(const AstArray<Position>& targetCommaPositions, Position equalsPosition, const AstArray<Position>& valueCommaPositions)
    : CstNode(CstRtti<CstStatAssign>::value)
    , targetCommaPositions(targetCommaPositions)
    , equalsPosition(equalsPosition)
    , valueCommaPositions(valueCommaPositions)
{
}

CstStatCompoundAssign::CstStatCompoundAssign(Position operatorPosition)
    : CstNode(CstRtti<CstStatCompoundAssign>::value)
    , operatorPosition(operatorPosition)
{
}

// Delegates with an empty attribute array, so that both ways of building the record share one set
// of initialisers. A field added later needs setting only in the constructor below.
CstStatFunction::CstStatFunction(Position functionKeywordPosition)
    : CstStatFunction(AstArray<CstAttrList*>{}, functionKeywordPosition)
{
}

// The array holds pointers to lists built elsewhere, and nothing here creates or frees them. They
// must stay alive as long as this record's lists are read.
CstStatFunction::CstStatFunction(const AstArray<CstAttrList*>& attributeLists, Position functionKeywordPosition)
    : CstNode(CstRtti<CstStatFunction>::value)
    , attributeLists(attributeLists)
    , functionKeywordPosition(functionKeywordPosition)
{
}

// Delegates with no attributes, as CstStatFunction does. The two keyword positions must keep their
// order in the call, since a swap would compile.
CstStatLocalFunction::CstStatLocalFunction(Position localKeywordPosition, Position functionKeywordPosition)
    : CstStatLocalFunction(AstArray<CstAttrList*>{}, localKeywordPosition, functionKeywordPosition)
{
}

CstStatLocalFunction::CstStatLocalFunction(
    const AstArray<CstAttrList*>& attributeLists, Position localKeywordPosition, Position functionKeywordPosition)
    : CstNode(CstRtti<CstStatLocalFunction>::value)
    , attributeLists(attributeLists)
    , localKeywordPosition(localKeywordPosition)
    , functionKeywordPosition(functionKeywordPosition)
{
}

CstGenericType::CstGenericType(Position defaultEqualsPosition)
    : CstNode(CstRtti<CstGenericType>::value)
    , defaultEqualsPosition(defaultEqualsPosition)
{
}

CstGenericTypePack::CstGenericTypePack(Position ellipsisPosition, Position defaultEqualsPosition)
    : CstNode(CstRtti<CstGenericTypePack>::value)
    , ellipsisPosition(ellipsisPosition)
    , defaultEqualsPosition(defaultEqualsPosition)
{
}

CstStatTypeAlias::CstStatTypeAlias(Position typeKeywordPosition, Position genericsOpenPosition, const AstArray<Position>& genericsCommaPositions,
    Position genericsClosePosition, Position equalsPosition)
    : CstNode(CstRtti<CstStatTypeAlias>::value)
    , typeKeywordPosition(typeKeywordPosition)
    , genericsOpenPosition(genericsOpenPosition)
    , genericsCommaPositions(genericsCommaPositions)
    , genericsClosePosition(genericsClosePosition)
    , equalsPosition(equalsPosition)
{
}

// The two keywords are separate tokens, so the spacing between them can be restored only if both
// positions are kept.
CstStatTypeFunction::CstStatTypeFunction(Position typeKeywordPosition, Position functionKeywordPosition)
    : CstNode(CstRtti<CstStatTypeFunction>::value)
    , typeKeywordPosition(typeKeywordPosition)
    , functionKeywordPosition(functionKeywordPosition)
{
}

CstTypeReference::CstTypeReference(
    Position prefixDotPosition, Position parametersOpenPosition, const AstArray<Position>& parameterCommaPositions, Position parametersClosePosition)
    : CstNode(CstRtti<CstTypeReference>::value)
    , prefixDotPosition(prefixDotPosition)
    , parametersOpenPosition(parametersOpenPosition)
    , parameterCommaPositions(parameterCommaPositions)
    , parametersClosePosition(parametersClosePosition)
{
}

CstTypeTable::CstTypeTable(const AstArray<Item>& items, bool arrayShorthand)
    : CstNode(CstRtti<CstTypeTable>::value)
    , items(items)
    , arrayShorthand(arrayShorthand)
{
}

// The parameters run from left to right through the source. In "(a: T, b: U) -> T", counting
// columns from 0, the parameters open at 0, the colons are at 2 and 8, the comma at 5, the closing
// parenthesis at 11 and the arrow at 13.
CstTypeFunction::CstTypeFunction(Position genericsOpenPosition, const AstArray<Position>& genericsCommaPositions, Position genericsClosePosition,
    Position parametersOpenPosition, const AstArray<Position>& parameterColonPositions, const AstArray<Position>& parameterCommaPositions,
    Position parametersClosePosition, Position arrowPosition)
    : CstNode(CstRtti<CstTypeFunction>::value)
    , genericsOpenPosition(genericsOpenPosition)
    , genericsCommaPositions(genericsCommaPositions)
    , genericsClosePosition(genericsClosePosition)
    , parametersOpenPosition(parametersOpenPosition)
    , parameterColonPositions(parameterColonPositions)
    , parameterCommaPositions(parameterCommaPositions)
    , parametersClosePosition(parametersClosePosition)
    , arrowPosition(arrowPosition)
{
}

CstTypeTypeof::CstTypeTypeof(Position openParenPosition, Position closeParenPosition)
    : CstNode(CstRtti<CstTypeTypeof>::value)
    , openParenPosition(openParenPosition)
    , closeParenPosition(closeParenPosition)
{
}

// A separator before the first member is passed on its own, not as an element of the array. In "|
// A | B" the leading one is at column 0 and the array holds the one at column 4.
CstTypeUnion::CstTypeUnion(Position leadingSeparatorPosition, const AstArray<Position>& separatorPositions)
    : CstNode(CstRtti<CstTypeUnion>::value)
    , leadingSeparatorPosition(leadingSeparatorPosition)
    , separatorPositions(separatorPositions)
{
}

// Has the same fields as CstTypeUnion and differs from it by its kind index.
CstTypeIntersection::CstTypeIntersection(Position leadingSeparatorPosition, const AstArray<Position>& separatorPositions)
    : CstNode(CstRtti<CstTypeIntersection>::value)
    , leadingSeparatorPosition(leadingSeparatorPosition)
    , separatorPositions(separatorPositions)
{
}

// Shares the QuoteStyle of CstExprConstantString, so a change to that enumeration affects string
// types as well as string expressions.
CstTypeSingletonString::CstTypeSingletonString(const AstArray<char>& sourceText, CstExprConstantString::QuoteStyle quoteStyle, unsigned blockDepth)
    : CstNode(CstRtti<CstTypeSingletonString>::value)
    , sourceText(sourceText)
    , quoteStyle(quoteStyle)
    , blockDepth(blockDepth)
{
}

CstTypeGroup::CstTypeGroup(Position closeParenPosition)
    : CstNode(CstRtti<CstTypeGroup>::value)
    , closeParenPosition(closeParenPosition)
{
}

// Stands for a pack with no parentheses recorded: both positions are Position::missing() and there
// are no commas. Readers have to test for the missing value before using either position as a
// place in the source.
CstTypePackExplicit::CstTypePackExplicit()
    : CstTypePackExplicit(Position::missing(), Position::missing(), AstArray<Position>{})
{
}

CstTypePackExplicit::CstTypePackExplicit(Position openParenPosition, Position closeParenPosition, const AstArray<Position>& commaPositions)
    : CstNode(CstRtti<CstTypePackExplicit>::value)
    , openParenPosition(openParenPosition)
    , closeParenPosition(closeParenPosition)
    , commaPositions(commaPositions)
{
}

CstTypePackGeneric::CstTypePackGeneric(Position ellipsisPosition)
    : CstNode(CstRtti<CstTypePackGeneric>::value)
    , ellipsisPosition(ellipsisPosition)
{
}

} // namespace Vorn
