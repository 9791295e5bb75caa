#include "TypeMap.h"

namespace Vorn
{

static AstTypeReference makeTypeReference(const char* name)
{
    return AstTypeReference(Location(), std::nullopt, AstName(name), std::nullopt, Location());
}

BuiltinAstTypes::BuiltinAstTypes(const char* hostVectorType)
    : booleanType(makeTypeReference("boolean"))
    , numberType(makeTypeReference("number"))
    , integerType(makeTypeReference("integer"))
    , stringType(makeTypeReference("string"))
    , vectorType(makeTypeReference("vector"))
    , hostVectorType(makeTypeReference(hostVectorType))
{
}

namespace Compile
{

// No annotation is turned into type information yet: functions, locals and expressions stay untyped.
void buildTypeMap(
    DenseHashMap<AstExprFunction*, std::string>&,
    DenseHashMap<AstLocal*, VornBytecodeType>&,
    DenseHashMap<AstExpr*, VornBytecodeType>&,
    AstNode*,
    const char*,
    const DenseHashMap<AstName, uint8_t>&,
    const BuiltinAstTypes&,
    const DenseHashMap<AstExprCall*, int>&,
    const DenseHashMap<AstName, Global>&,
    int (*)(const char*, const char*),
    BytecodeBuilder&
)
{
}

} // namespace Compile
} // namespace Vorn
