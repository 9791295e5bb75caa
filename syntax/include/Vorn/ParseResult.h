#pragma once

#include "Vorn/DenseHash.h"
#include "Vorn/Lexer.h"
#include "Vorn/Location.h"
#include "Vorn/StringUtils.h"

#include <exception>
#include <string>
#include <vector>

namespace Vorn
{

class Allocator;
class AstNode;
class AstStatBlock;
class AstExpr;
class AstType;
struct CstNode;

class ParseError : public std::exception
{
public:
    ParseError(const Location& location, std::string message);

    virtual const char* what() const throw();

    const Location& getLocation() const;
    const std::string& getMessage() const;

    static void raise(const Location& location, const char* format, ...) VORN_PRINTF_ATTR(2, 3);

private:
    Location location;
    std::string message;
};

// Every error of one parse, thrown together by the parser's caller.
class ParseErrors : public std::exception
{
public:
    ParseErrors(std::vector<ParseError> errors);

    virtual const char* what() const throw();

    const std::vector<ParseError>& getErrors() const;

private:
    std::vector<ParseError> errors;
    std::string message;
};

// A directive comment: "--!" followed by its content.
struct HotComment
{
    // Stands before the first token of the text.
    bool header;
    Location location;
    std::string content;
};

struct Comment
{
    Lexeme::Type type; // Comment, LongComment or UnfinishedComment
    Location location;
};

using CstNodeMap = DenseHashMap<AstNode*, CstNode*>;

struct ParseResult
{
    AstStatBlock* root = nullptr;
    size_t lines = 0;
    // The arena that holds the tree, so that later walks can read it ahead (Allocator::warm).
    const Allocator* arena = nullptr;

    std::vector<HotComment> hotcomments;
    std::vector<ParseError> errors;

    std::vector<Comment> commentLocations;

    CstNodeMap cstNodeMap{nullptr};
};

struct ParseExprResult
{
    AstExpr* expr = nullptr;
    size_t lines = 0;

    std::vector<HotComment> hotcomments;
    std::vector<ParseError> errors;

    std::vector<Comment> commentLocations;

    CstNodeMap cstNodeMap{nullptr};
};

struct ParseTypeResult
{
    AstType* type = nullptr;
    size_t lines = 0;

    std::vector<HotComment> hotcomments;
    std::vector<ParseError> errors;

    std::vector<Comment> commentLocations;

    CstNodeMap cstNodeMap{nullptr};
};

} // namespace Vorn
