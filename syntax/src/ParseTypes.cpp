#include "Vorn/Parser.h"

#include "Vorn/Common.h"

namespace Vorn
{

// Type annotations, declarations, class statements and exported values are not parsed yet:
// each entry point below reports where one begins and leaves an error node there.

AstType* Parser::parseType(bool inDeclarationContext)
{
    unsigned int oldRecursionCount = recursionCounter;
    Location begin = lexer.current().location;

    AstType* type = nullptr;

    // A leading separator belongs to the union or intersection itself.
    if (lexer.current().type != '|' && lexer.current().type != '&')
    {
        type = parseSimpleType(/* allowPack= */ false, inDeclarationContext).first;
        recursionCounter = oldRecursionCount;
    }

    AstType* result = parseTypeSuffix(type, begin);
    recursionCounter = oldRecursionCount;

    return result;
}

std::pair<AstType*, AstTypePack*> Parser::parseSimpleType(bool, bool)
{
    return {reportTypeError(lexer.current().location, AstArray<AstType*>(), "Type annotations are not supported yet"), nullptr};
}

AstType* Parser::parseTypeSuffix(AstType* type, const Location& begin)
{
    if (type)
        return type;

    return reportTypeError(begin, AstArray<AstType*>(), "Type annotations are not supported yet");
}

AstArray<AstTypeOrPack> Parser::parseTypeParams()
{
    report(lexer.current().location, "Type annotations are not supported yet");
    return AstArray<AstTypeOrPack>();
}

AstTypePack* Parser::parseTypePack()
{
    report(lexer.current().location, "Type annotations are not supported yet");
    return nullptr;
}

AstTypePack* Parser::parseVariadicArgumentTypePack()
{
    report(lexer.current().location, "Type annotations are not supported yet");
    return nullptr;
}

AstTypePack* Parser::parseReturnType()
{
    report(lexer.current().location, "Type annotations are not supported yet");
    return nullptr;
}

AstStat* Parser::parseTypeFunction(const Location&, bool, Position)
{
    return reportStatError(lexer.current().location, AstArray<AstExpr*>(), AstArray<AstStat*>(), "Type functions are not supported yet");
}

AstStat* Parser::parseDeclaration(const Location&, const AstArray<AstAttr*>&)
{
    return reportStatError(lexer.current().location, AstArray<AstExpr*>(), AstArray<AstStat*>(), "Declarations are not supported yet");
}

AstStat* Parser::parseClassStat(const Location&, bool)
{
    return reportStatError(lexer.current().location, AstArray<AstExpr*>(), AstArray<AstStat*>(), "Class statements are not supported yet");
}

AstStat* Parser::parseExportValue(const Location&, Position, const AstArray<AstAttr*>&)
{
    return reportStatError(lexer.current().location, AstArray<AstExpr*>(), AstArray<AstStat*>(), "Exported values are not supported yet");
}

} // namespace Vorn
