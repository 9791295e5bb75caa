// The parser over any bytes, with and without concrete-syntax records and declaration
// syntax: it must return (errors are collected, never thrown) with a tree that can be walked
// from end to end, and so must the expression and type entry points.

#include "FuzzSupport.h"

#include "Vorn/Ast.h"
#include "Vorn/Cst.h"

#include <cstddef>
#include <cstdint>

using namespace Vorn;
using Vorn::Fuzz::require;

namespace
{

// Touches every node, so a dangling or half-built child shows under the address sanitizer.
struct WalkEverything : AstVisitor
{
    bool visit(AstNode* node) override
    {
        require(node->classIndex > 0, "every node has a class index");
        return true;
    }
};

void walk(AstNode* node)
{
    WalkEverything everything;
    if (node)
        node->visit(&everything);
}

void checkErrors(const std::vector<ParseError>& errors)
{
    for (const ParseError& error : errors)
        require(error.getMessage() == error.what(), "an error's text is its message");

    if (!errors.empty())
        ParseErrors(errors).what();
}

void checkChunk(const std::string& source, const ParseOptions& options)
{
    Fuzz::ParsedSource parsed(source, options);
    const ParseResult& result = parsed.result;

    checkErrors(result.errors);
    if (!result.root)
    {
        require(!result.errors.empty(), "a parse without a tree says why");
        return;
    }

    walk(result.root);

    require(options.storeCstData || result.cstNodeMap.empty(), "concrete syntax only when asked for");
    for (const auto& [node, cst] : result.cstNodeMap)
        require(node->classIndex > 0 && cst->classIndex > 0, "concrete-syntax records have kind indices");

    require(options.captureComments || result.commentLocations.empty(), "comments only when asked for");
}

void checkExpressionAndType(const std::string& source)
{
    Allocator allocator;
    AstNameTable names(allocator);

    ParseExprResult expr = Parser::parseExpr(source.data(), source.size(), names, allocator);
    checkErrors(expr.errors);
    require(expr.expr || !expr.errors.empty(), "an expression parse without a tree says why");
    walk(expr.expr);

    ParseTypeResult type = Parser::parseType(source.data(), source.size(), names, allocator);
    checkErrors(type.errors);
    require(type.type || !type.errors.empty(), "a type parse without a tree says why");
    walk(type.type);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    Fuzz::useCommandLineFlags();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string source = Fuzz::toSource(data, size);

    for (bool cst : {false, true})
        for (bool declarations : {false, true})
        {
            ParseOptions options;
            options.storeCstData = cst;
            options.captureComments = cst;
            options.allowDeclarationSyntax = declarations;
            checkChunk(source, options);
        }

    checkExpressionAndType(source);
    return 0;
}
