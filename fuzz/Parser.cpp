// The parser over any bytes, with and without concrete-syntax records and declaration
// syntax: it must return (errors are collected, never thrown) with a tree that can be walked
// from end to end, and so must the expression and type entry points.

#include "FuzzSupport.h"

#include "Vorn/Ast.h"
#include "Vorn/Cst.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

using namespace Vorn;
using Vorn::Fuzz::require;

namespace
{

struct NodeRecord
{
    int classIndex;
    Location location;

    bool operator==(const NodeRecord& other) const
    {
        return classIndex == other.classIndex && location == other.location;
    }
};

// Touches every node, so a dangling or half-built child shows under the address sanitizer,
// and lists them in walk order.
struct WalkEverything : AstVisitor
{
    std::vector<NodeRecord> nodes;

    bool visit(AstNode* node) override
    {
        require(node->classIndex > 0, "every node has a class index");
        nodes.push_back({node->classIndex, node->location});
        return true;
    }
};

std::vector<NodeRecord> walk(AstNode* node)
{
    WalkEverything everything;
    if (node)
        node->visit(&everything);
    return std::move(everything.nodes);
}

struct ChunkSummary
{
    std::vector<NodeRecord> nodes;
    std::vector<std::string> errors;
};

void checkErrors(const std::vector<ParseError>& errors)
{
    for (const ParseError& error : errors)
        require(error.getMessage() == error.what(), "an error's text is its message");

    if (!errors.empty())
        ParseErrors(errors).what();
}

size_t countLines(const std::string& source)
{
    size_t lineFeeds = std::count(source.begin(), source.end(), '\n');
    return lineFeeds + (!source.empty() && source.back() != '\n');
}

ChunkSummary checkChunk(const std::string& source, const ParseOptions& options)
{
    Fuzz::ParsedSource parsed(source, options);
    const ParseResult& result = parsed.result;

    ChunkSummary summary;
    checkErrors(result.errors);
    for (const ParseError& error : result.errors)
        summary.errors.push_back(error.getMessage());

    if (!result.root)
    {
        require(!result.errors.empty(), "a parse without a tree says why");
        return summary;
    }

    summary.nodes = walk(result.root);

    // A clean parse has read every line; a zero byte ends the text early.
    if (result.errors.empty() && source.find('\0') == std::string::npos)
        require(result.lines == countLines(source), "the line count is the number of lines");

    require(options.storeCstData || result.cstNodeMap.empty(), "concrete syntax only when asked for");
    for (const auto& [node, cst] : result.cstNodeMap)
        require(node->classIndex > 0 && cst->classIndex > 0, "concrete-syntax records have kind indices");

    require(options.captureComments || result.commentLocations.empty(), "comments only when asked for");
    return summary;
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

    // Once as vornc parses, once with declarations and classes as well.
    for (bool extended : {false, true})
    {
        Fuzz::allowClasses(extended);

        ParseOptions plain;
        plain.allowDeclarationSyntax = extended;

        // Concrete-syntax records and comments are kept beside the tree; they change nothing in it.
        ParseOptions concrete = plain;
        concrete.storeCstData = true;
        concrete.captureComments = true;

        ChunkSummary withoutRecords = checkChunk(source, plain);
        ChunkSummary withRecords = checkChunk(source, concrete);
        require(withoutRecords.nodes == withRecords.nodes, "concrete-syntax records leave the tree as it is");
        require(withoutRecords.errors == withRecords.errors, "concrete-syntax records leave the errors as they are");
    }

    checkExpressionAndType(source);
    return 0;
}
