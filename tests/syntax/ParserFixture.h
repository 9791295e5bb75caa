#pragma once

#include "Vorn/Allocator.h"
#include "Vorn/Ast.h"
#include "Vorn/Common.h"
#include "Vorn/Lexer.h"
#include "Vorn/Parser.h"

#include "../common/ScopedFlag.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace Vorn
{
namespace ParserTest
{

// One arena and name table per test, as the driver has per file.
class ParserFixture : public ::testing::Test
{
protected:
    Allocator allocator;
    AstNameTable names{allocator};

    ParseResult parse(const std::string& source, ParseOptions options = ParseOptions())
    {
        // The tree keeps copies of what it needs from the text, in the arena.
        return Parser::parse(source.data(), source.size(), names, allocator, options);
    }

    // Parses a source that must be free of errors.
    AstStatBlock* parseClean(const std::string& source)
    {
        ParseResult result = parse(source);
        EXPECT_TRUE(result.errors.empty()) << source << "\n first error: " << (result.errors.empty() ? "" : result.errors[0].what());
        return result.root;
    }

    // The messages of all errors, in order.
    std::vector<std::string> errorsOf(const std::string& source)
    {
        std::vector<std::string> messages;
        for (const ParseError& error : parse(source).errors)
            messages.push_back(error.getMessage());
        return messages;
    }

    std::string firstError(const std::string& source)
    {
        std::vector<std::string> messages = errorsOf(source);
        return messages.empty() ? std::string() : messages.front();
    }

    // The value expression of the first statement of "return <expr>".
    AstExpr* parseReturned(const std::string& expression)
    {
        AstStatBlock* root = parseClean("return " + expression);
        if (!root || root->body.size != 1 || !root->body[0]->is<AstStatReturn>())
            return nullptr;
        AstStatReturn* ret = root->body[0]->as<AstStatReturn>();
        return ret->list.size == 1 ? ret->list[0] : nullptr;
    }
};

// A compact rendering of an expression tree: operators by name with their operands,
// names as written, numbers in the shortest form.
std::string shape(AstExpr* expr);

} // namespace ParserTest
} // namespace Vorn
