#pragma once

#include "Vorn/Ast.h"
#include "Vorn/Bytecode.h"
#include "Vorn/DenseHash.h"

#include "ValueTracking.h"

#include <string>

namespace Vorn
{

class BytecodeBuilder;

// Annotation nodes that the type maps compare annotations with.
struct BuiltinAstTypes
{
    explicit BuiltinAstTypes(const char* hostVectorType);

    AstTypeReference booleanType;
    AstTypeReference numberType;
    AstTypeReference integerType;
    AstTypeReference stringType;
    AstTypeReference vectorType;
    AstTypeReference hostVectorType;
};

namespace Compile
{

// What the type map knows of an expression: its type, and the annotation the type was resolved
// from, which the types of expressions built on it come from; a type known by its byte alone has none.
struct ExprType
{
    VornBytecodeType type = VBT_ANY;
    const AstType* annotation = nullptr;
};

void buildTypeMap(DenseHashMap<AstExprFunction*, std::string>& functionTypes, DenseHashMap<AstLocal*, VornBytecodeType>& localTypes,
    DenseHashMap<AstExpr*, ExprType>& exprTypes, AstNode* root, const char* vectorType, const DenseHashMap<AstName, uint8_t>& userdataTypes,
    const BuiltinAstTypes& builtinTypes, const DenseHashMap<AstExprCall*, int>& builtinCalls, const DenseHashMap<AstName, Global>& globals,
    int (*libraryMemberTypeCallback)(const char* library, const char* member), BytecodeBuilder& bytecode);

} // namespace Compile
} // namespace Vorn
